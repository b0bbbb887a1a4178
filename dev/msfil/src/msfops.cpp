// The file store's table of store operations, for the store dispatch.
// Entries left empty answer 98 through the dispatch.
#include <cstdio>
#include <cstring>

#include "intl.h"
#include "lst.h"
#include "msfint.h"
#include "msjmp.h"
#include "xfer.h"

namespace {

// Both arguments are ignored because msfInit takes none. Calling this on an open store is allowed,
// since msfInit then shuts the store down before loading it again.
StatusCode opInit(uint16_t, uint16_t) { return msfInit(); }
StatusCode opTerm() { return msfTerm(); }
// The block is reset to its defaults first, so a field not set here never carries over what the
// caller had in it.
StatusCode opGetStoreInfo(StoreInfo* out) {
    *out = StoreInfo{};
    out->kind = kStoreFile;
    out->word1 = 255;
    out->word2 = 1;
    out->word3 = 1;
    out->attachmentsPerMessage = 62;
    return 0;
}
StatusCode opGetChangeStamp(uint32_t* out) { return msfGetChangeStamp(out); }
StatusCode opIsSummaryAttribute(uint16_t attr, FolderRef, bool* out) {
    *out = msfIsSummaryAttribute(attr);
    return 0;
}
}  // namespace

// Two ids count as the same message when msfUidOf gives the same number for both. Nothing else the
// ids may hold is compared, and the status is 0 for equal and unequal alike.
StatusCode msfCompareMsgIds(MsgId a, MsgId b, bool* out) {
    *out = msfUidOf(a) == msfUidOf(b);
    return 0;
}
// Works on a copy of the root entry, so no folder index is opened. When the id is unknown the
// status is returned and *out stays as it was.
StatusCode msfGetFolderInfo(FolderRef folder, FolderInfo* out) {
    MsfFolderEntry e;
    if (StatusCode st = msfGetFolderEntry(folder.id, &e)) return st;
    *out = FolderInfo{};
    out->ref = FolderRef{e.folderId, folder.second};  // the caller's reference as given
    out->messageCount = e.messageCount;
    out->unreadCount = e.unreadCount;
    // The type reported is the entry's changeCount, the same value msfGetFolderType returns, so it
    // is not a fixed property of the folder.
    out->type = e.changeCount;
    // The first byte of the name is its length, so a five-character name copies six bytes.
    std::memcpy(out->name.data(), e.name, size_t(e.name[0]) + 1);
    return 0;
}
namespace {
// These entries are filled so that a call answers kMsjLocked; left empty they would answer 98
// instead.
StatusCode opReserved1(const uint8_t*) { return kMsjLocked; }
StatusCode opReserved() { return kMsjLocked; }
}  // namespace

// The caller's buffer must hold the length byte and the characters after it, which the length byte
// caps at 256 bytes together. It is not touched when the folder is unknown.
StatusCode msfGetFolderName(FolderRef folder, uint8_t* name) {
    MsfFolderEntry e;
    if (StatusCode st = msfGetFolderEntry(folder.id, &e)) return st;
    std::memcpy(name, e.name, size_t(e.name[0]) + 1);
    return 0;
}
StatusCode msfGetFolderType(FolderRef folder, uint32_t* type) {
    MsfFolderEntry e;
    if (StatusCode st = msfGetFolderEntry(folder.id, &e)) return st;
    *type = e.changeCount;
    return 0;
}
namespace {
// The folder is opened before the block is allocated, so a failed open has nothing to free and
// leaves *out unchanged. msfFillFolderBlock then fills the new block from the opened folder.
StatusCode opOpenFolder(FolderHandle* out, FolderRef folder) {
    MsfFolder* f = nullptr;
    if (StatusCode st = msfOpenFolder(folder.id, &f)) return st;
    *out = new FolderBlock;
    msfFillFolderBlock(*out, f);
    return 0;
}
StatusCode opCloseFolder(FolderHandle) { return 0; }
StatusCode opDeleteMessage(FolderRef folder, MsgId id) { return msfDeleteMessage(msfUidOf(id), folder.id); }
// Only looks the folder up with msfCachedFolder and does not open it, so a folder absent there
// gives kStatusNotFound even if the root lists it.
StatusCode opValidateMessage(FolderHandle folder, MsgId id) {
    MsfFolder* f = msfCachedFolder(folder->ref.id);
    if (!f) return kStatusNotFound;
    return msfValidateMessage(msfUidOf(id), f);
}
StatusCode opNewMessageId(FolderRef folder, MsgId* out, uint16_t) {
    uint32_t uid = 0;
    if (StatusCode st = msfNewMessageId(folder.id, &uid)) return st;
    *out = msfIdOf(uid);
    return 0;
}
}  // namespace

// Always answers kStatusNotFound and leaves the value untouched.
StatusCode msfFillFromSummary(FolderRef, MsgId, uint16_t, AttrValue*) { return kStatusNotFound; }
namespace {
// Null means no conversion, and converted then answers 0. It is set through msfSetReadConverter
// and applies to every later read that loads a whole message.
MsfReadConverter gReadConverter = nullptr;

// The converter sees the block only once the attributes are back in it.
StatusCode converted(MsgHandle msg) { return gReadConverter ? gReadConverter(msg) : 0; }

// The inner braces end the loan before converted runs. If the converter were called inside them,
// it would work on a block whose attributes are still lent out. A failed read returns at once and
// is not converted.
StatusCode readWhole(MsgHandle msg) {
    {
        MsfLent l(msg);
        if (StatusCode st = msfReadMessage(&l.m)) return st;
    }
    return converted(msg);
}
// Conversion depends on what was really loaded. If only the header was filled in, the message is
// left unconverted, and a later opReadMessage or opWriteMessage converts it when it reads the
// whole. The flag is copied to a local because l is gone by the time it is tested.
StatusCode opReadMessageHeader(MsgHandle msg) {
    bool whole = false;
    {
        MsfLent l(msg);
        if (StatusCode st = msfReadMessageHeader(&l.m)) return st;
        whole = (l.m.flags & kMsfMsgAllLoaded) != 0;  // the folder was not open: the file was read
    }
    return whole ? converted(msg) : 0;
}
StatusCode opReadMessage(MsgHandle msg) { return readWhole(msg); }
StatusCode opWriteMessage(MsgHandle msg) {
    // A message known only by its summary is read whole first, converted as
    // any read is, so that the file is not written back in two code pages.
    if (!(msg->flags & kMsgAllLoaded) && !(msg->flags & kMsgNew))
        if (StatusCode st = readWhole(msg)) return st;
    // Taken only now because readWhole makes its own loan of the same message, and the two must
    // not overlap.
    MsfLent l(msg);
    return msfWriteMessage(&l.m);
}
}  // namespace

// The file store keeps no state of its own with a message block.
StatusCode msfInitMessage(MsgHandle) { return 0; }
StatusCode msfFreeMessage(MsgHandle) { return 0; }

namespace {
// A text longer than the buffer is cut to size - 1 characters and still ends in a zero byte; the
// status is 0 either way.
StatusCode opMsgIdToText(const MsgId* id, char* text, size_t size) {
    std::snprintf(text, size, "%s", msfMsgIdToText(msfUidOf(*id)).c_str());
    return 0;
}
StatusCode opTextToMsgId(const char* text, MsgId* out) {
    uint32_t uid = 0;
    msfTextToMsgId(text, &uid);
    *out = msfIdOf(uid);
    return 0;
}
StatusCode opDiscardMessageFiles(MsgHandle msg) {
    MsfLent l(msg);
    return msfDiscardMessageFiles(&l.m);
}
// *out is written even when the lookup fails, which is why t starts at 0.
StatusCode opGetAttachmentTime(MsgHandle msg, const uint8_t* name, TimeInterval* out) {
    MsfLent l(msg);
    uint32_t t = 0;
    StatusCode st = msfGetAttachmentTime(&l.m, name, &t);
    *out = t;
    return st;
}
StatusCode opSaveAttachmentByName(MsgHandle msg, const uint8_t* name, const char* target) {
    MsfLent l(msg);
    return msfSaveAttachmentByName(&l.m, name, target);
}
StatusCode opSaveAttachment(MsgHandle msg, uint16_t index, const char* target) {
    MsfLent l(msg);
    return msfSaveAttachment(&l.m, index, target);
}
StatusCode opGetAttachmentSize(MsgHandle msg, const uint8_t* name, uint32_t* out) {
    MsfLent l(msg);
    return msfGetAttachmentSize(&l.m, name, out);
}
StatusCode opOpenAttachment(MsgHandle msg, const uint8_t* name, StreamHandle* out) {
    MsfLent l(msg);
    return msfOpenAttachment(&l.m, name, out);
}
// The null test comes before the loan, so a refused call leaves the message alone. The time is
// narrowed to 32 bits, the width msfSetAttachmentInfo takes.
StatusCode opSetAttachmentInfo(MsgHandle msg, const uint8_t* name, const AttachmentInfo* info) {
    if (!info) return kMsfBadArgument;
    MsfLent l(msg);
    return msfSetAttachmentInfo(&l.m, name, static_cast<uint32_t>(info->dateTime));
}
// Carries the caller's callback and its context through the single state pointer that
// msfWriteAttachment offers.
struct Producing {
    AttachProducerFn fn;
    uintptr_t context;
};
// Adapts the argument order: the store passes its state last, while the caller's function wants
// its context first.
StatusCode produce(uint8_t* buffer, uint16_t size, uint16_t* count, void* state) {
    auto* p = static_cast<Producing*>(state);
    return p->fn(p->context, buffer, size, count);
}
// The record is both input and output: context and dateTime are read from it, and the address of
// its size field is handed on for the result. p lives on this stack frame, so the producer can be
// called only until msfWriteAttachment returns.
StatusCode opWriteAttachment(MsgHandle msg, const uint8_t* name, AttachProducerFn producer, AttachmentInfo* record) {
    if (!record || !producer) return kMsfBadArgument;
    MsfLent l(msg);
    Producing p{producer, record->context};
    return msfWriteAttachment(&l.m, name, produce, &p, static_cast<uint32_t>(record->dateTime), &record->size);
}
// The first unnamed 16-bit argument is not used; the object is found by source folder, message uid
// and number.
StatusCode opCopyObject(MsgHandle target, FolderRef source, MsgId sourceId, uint16_t, uint16_t number,
                        uint16_t* newNumber) {
    MsfLent l(target);
    return msfCopyObject(&l.m, source.id, msfUidOf(sourceId), number, newNumber);
}
// Source and target must differ, because both are lent out at the same time and one block cannot
// be lent twice. msfCopyAttachments takes the target first, the reverse of the order here.
StatusCode opCopyAttachments(MsgHandle source, MsgHandle target, uint16_t flag) {
    if (!source || !target || source == target) return kMsfBadArgument;
    MsfLent from(source);
    MsfLent to(target);
    return msfCopyAttachments(flag != 0, &to.m, &from.m);
}
StatusCode opStoreNewAttachments(MsgHandle msg) {
    MsfLent l(msg);
    return msfStoreNewAttachments(&l.m);
}
// The handle arrives by value, so msfCloseAttachment works on this local copy and the caller's own
// variable keeps its old value.
StatusCode opCloseAttachment(MsgHandle, StreamHandle stream) { return msfCloseAttachment(&stream); }
StatusCode opGetAccessRights(ListHandle*, uint16_t, const uint8_t*) { return kMsjLocked; }
StatusCode opSetAccessRights(ListHandle, uint16_t, const uint8_t*) { return kMsjLocked; }
}  // namespace

// Searching is not offered by the file store.
StatusCode msfOpenSearchOrder(OrderHandle*, FolderHandle, uint16_t, uint16_t, CriteriaHandle, uint8_t*, ListHandle*) {
    return kMsjNoSearch;
}
StatusCode msfNewSearchCriterion(uint16_t, const AttrValue*, const AttrValue*, CriteriaHandle*, uint32_t) {
  return kMsjNoSearch;
}
StatusCode msfCombineSearchCriteria(uint16_t, CriteriaHandle, CriteriaHandle, CriteriaHandle*) { return kMsjNoSearch; }
// Succeeds because neither function above ever creates a criterion, so there is nothing to
// release.
StatusCode msfFreeSearchCriteria(CriteriaHandle) { return 0; }

namespace {
// The value-initialised table starts with every entry empty, so an operation that is not assigned
// here or by the fill functions stays empty.
StoreOps makeOps() {
    StoreOps o{};
    o.Init = opInit;
    o.Term = opTerm;
    o.GetStoreInfo = opGetStoreInfo;
    o.GetChangeStamp = opGetChangeStamp;
    o.IsSummaryAttribute = opIsSummaryAttribute;
    o.CompareMsgIds = msfCompareMsgIds;
    o.GetFolderInfo = msfGetFolderInfo;
    o.Reserved1 = opReserved1;
    o.GetFolderName = msfGetFolderName;
    o.GetFolderType = msfGetFolderType;
    o.OpenFolder = opOpenFolder;
    o.CloseFolder = opCloseFolder;
    o.Reserved2 = opReserved;
    o.Reserved3 = opReserved;
    o.DeleteMessage = opDeleteMessage;
    o.ValidateMessage = opValidateMessage;
    o.NewMessageId = opNewMessageId;
    o.FillFromSummary = msfFillFromSummary;
    o.ReadMessageHeader = opReadMessageHeader;
    o.ReadMessage = opReadMessage;
    o.WriteMessage = opWriteMessage;
    o.InitMessage = msfInitMessage;
    o.FreeMessage = msfFreeMessage;
    o.MsgIdToText = opMsgIdToText;
    o.TextToMsgId = opTextToMsgId;
    o.DiscardMessageFiles = opDiscardMessageFiles;
    o.GetAttachmentTime = opGetAttachmentTime;
    o.SaveAttachmentByName = opSaveAttachmentByName;
    o.SaveAttachment = opSaveAttachment;
    o.GetAttachmentSize = opGetAttachmentSize;
    o.OpenAttachment = opOpenAttachment;
    o.SetAttachmentInfo = opSetAttachmentInfo;
    o.CloseAttachment = opCloseAttachment;
    o.WriteAttachment = opWriteAttachment;
    o.CopyObject = opCopyObject;
    o.CopyAttachments = opCopyAttachments;
    o.StoreNewAttachments = opStoreNewAttachments;
    o.GetAccessRights = opGetAccessRights;
    o.SetAccessRights = opSetAccessRights;
    o.OpenSearchOrder = msfOpenSearchOrder;
    o.NewSearchCriterion = msfNewSearchCriterion;
    o.CombineSearchCriteria = msfCombineSearchCriteria;
    o.FreeSearchCriteria = msfFreeSearchCriteria;
    // These run after the assignments above, so an entry set in both places ends up with the fill
    // function's choice.
    msfFillSummaryOps(&o);
    msfFillFolderOps(&o);
    msfFillAttachmentOps(&o);
    msfFillCryptOps(&o);
    return o;
}
// Built by a function call during static initialisation. Static initialisers in other source files
// must therefore not rely on its entries, since the order between files is not fixed.
const StoreOps kOps = makeOps();

}  // namespace

// Passing null switches conversion off again. Messages already read are not converted afterwards.
void msfSetReadConverter(MsfReadConverter fn) { gReadConverter = fn; }

const StoreOps* msfStoreOps() { return &kOps; }
// Registers the address, not a copy, which works because kOps lasts as long as the program.
StatusCode msfRegisterStore() { return msjRegisterStore(kStoreFile, &kOps); }
