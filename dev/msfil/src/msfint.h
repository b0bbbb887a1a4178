// Private state shared by the file store's source files.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "msf.h"
#include "msjmp.h"
#include "xfer.h"

struct MsfState {
    bool open = false;
    StreamHandle root = 0;
    bool rootOpen = false;
    std::vector<MsfFolderEntry> folders;  // name order
    uint32_t nextFolderId = 1;
    uint32_t changeStamp = 0;
    std::vector<uint8_t> summary;
    std::map<FolderId, std::unique_ptr<MsfFolder>> openFolders;
};
MsfState& msfState();

// Finds a root entry by id; null when absent.
MsfFolderEntry* msfRootEntry(FolderId id);
// Closes every cached folder block and index stream.
void msfDropFolders();
// True when a value is a true flag (absent, empty or false: false).
bool msfIsTrue(const AttrValue* v);
// Inserts an element at its place in a list of descending sort keys (after
// the elements of equal key).
void msfInsertSorted(std::vector<MsfMsgElement>* list, const MsfMsgElement& e);
// Coerces a list made for attribute `attr` to the attribute's defined type
// (msfSetAttrTypeSource); the list may be replaced by a converted one.
StatusCode msfCoerceToDefinedType(uint16_t attr, ListHandle* list);
// The cached folder, opened (and cached) when it is not.
StatusCode msfFolderOf(FolderId id, MsfFolder** f);
// Reads one value, dropping CR and LF from type-4 texts.
StatusCode msfReadValue(StreamHandle* s, AttrValue* v);

// ---- steps of the operations, each a routine of its own ------------------------
// Reads and applies one record of the root file (base: among the records
// the last compaction wrote).
StatusCode msfReadRootRecord(StreamHandle* s, bool base);
// A new folder block with the given name field (256 bytes), counts and use
// stamp, its lists empty.
StatusCode msfAllocFolderLists(std::unique_ptr<MsfFolder>* out, const uint8_t* name, FolderId id, uint32_t useStamp,
                               uint16_t unread, uint16_t marked, uint16_t count);
// The order of the message lists: < 0 when key a comes first (the larger).
int msfCompareSortKeys(uint32_t a, uint32_t b);
// One index record read into the lists of the folder being opened, and the
// attention test of an entry's summary flags.
struct MsfReadState;
StatusCode msfReadIndexEntry(StreamHandle* s, bool base, uint32_t i, MsfReadState* rs, MsfFolder* f);
void msfScanSummaryFlags(StreamHandle* s, MsfReadState* rs, MsfFolder* f, const MsfMsgElement& e);
// A kind-1 delta for m as `uid` of folder t, the element put into t's lists
// when t is cached.
StatusCode msfAddMessageEntry(FolderId t, const MsfMessage* m, uint32_t uid);
// One item of a message file: the attribute reference, then the value.
StatusCode msfPutItem(StreamHandle* s, uint16_t id, AttrValue* v, uint16_t* count);
StatusCode msfGetItem(StreamHandle* s, uint16_t* id, AttrValue* v);
// The whole message into the temporary file tmpPath, committed.
StatusCode msfWriteMessageFile(MsfMessage* m, const std::string& tmpPath);
// In a list of attachment records: the record named `name` replaced by r,
// else r appended; 1150 when the list is full.
StatusCode msfSetAttachmentRecord(ListHandle list, const uint8_t* name, const MsfAttachRecord* r);
// A summary filled from the element's index entry; an order's ids sorted by
// its attribute.
StatusCode msfFillSummary(StreamHandle* s, const MsfMsgElement& e, MessageSummary* out);
StatusCode msfSortOrder(MsfOrder* o);

// Entries of the store table that answer without a step of their own.
StatusCode msfCompareMsgIds(MsgId a, MsgId b, bool* out);  // equal uids
StatusCode msfGetFolderInfo(FolderRef folder, FolderInfo* out);
StatusCode msfGetFolderName(FolderRef folder, uint8_t* name);
StatusCode msfGetFolderType(FolderRef folder, uint32_t* type);  // the folder's change count
StatusCode msfFillFromSummary(FolderRef folder, MsgId id, uint16_t attr, AttrValue* out);  // 82 always
StatusCode msfInitMessage(MsgHandle msg);
StatusCode msfFreeMessage(MsgHandle msg);
StatusCode msfGetObjectSize(MsgHandle msg, StreamHandle stream, uint32_t* out);
StatusCode msfCloseObject(MsgHandle msg, StreamHandle stream);
StatusCode msfOpenSearchOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                              CriteriaHandle criteria, uint8_t* flag, ListHandle* ids);
StatusCode msfNewSearchCriterion(uint16_t comparison, const AttrValue* attribute, const AttrValue* value,
                                 CriteriaHandle* out, uint32_t reserved);
StatusCode msfCombineSearchCriteria(uint16_t op, CriteriaHandle a, CriteriaHandle b, CriteriaHandle* out);
StatusCode msfFreeSearchCriteria(CriteriaHandle c);

// ---- the store dispatch's records and the file store's own -------------------
inline uint32_t msfUidOf(const MsgId& id) { return leGetU32(id.bytes.data()); }
inline MsgId msfIdOf(uint32_t uid) {
    MsgId id;
    lePutU32(id.bytes.data(), uid);
    return id;
}

// Lends a message block's attributes to the file store's message record
// and gives them back, with the new flags, when it goes out of scope.
struct MsfLent {
    MsgBlock* b;
    MsfMessage m;
    explicit MsfLent(MsgBlock* block) : b(block) {
        m.folder = b->folder.id;
        m.uid = msfUidOf(b->id);
        m.flags = b->flags;
        for (auto& a : b->attrs) m.attrs.push_back(MsfAttrEntry{a.attr, a.changed, a.value});
        b->attrs.clear();
    }
    ~MsfLent() {
        b->flags = m.flags;
        for (auto& a : m.attrs) b->attrs.push_back(MsgAttrEntry{a.id, a.changed, a.value});
        m.attrs.clear();
    }
    MsfLent(const MsfLent&) = delete;
    MsfLent& operator=(const MsfLent&) = delete;
};

// A folder block of the dispatch describing an open file-store folder.
inline void msfFillFolderBlock(FolderBlock* b, const MsfFolder* f) {
    b->ref = FolderRef{f->id, 0};
    b->lastUse = f->useStamp;
    b->counterA = f->unreadCount;
    b->counterB = f->markedCount;
    b->messageCount = f->messageCount;
    b->refCount = 1;
    b->storeData = const_cast<MsfFolder*>(f);
    std::memcpy(b->name.data(), f->name, size_t(f->name[0]) + 1);
}

// The layer hooks in force, every entry filled (defaults included).
const MsfLayerHooks& msfLayerHooks();

// Each family of operations fills its own entries of the store table.
void msfFillSummaryOps(StoreOps* o);     // summaries and message orders
void msfFillFolderOps(StoreOps* o);      // folder operations, message moves and copies
void msfFillAttachmentOps(StoreOps* o);  // attachments and embedded objects
void msfFillCryptOps(StoreOps* o);       // message encryption
