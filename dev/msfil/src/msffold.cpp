// Folder operations of the file store: create, delete, empty, rename, list; moving and copying messages.
#include <algorithm>
#include <cstring>
#include <set>

#include "attr.h"
#include "dosfs.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "msfint.h"
#include "xfer.h"

namespace {
const char kSrc[] = "\\dev\\msfil\\src\\msffold.cpp";

// ---- layer hooks and their defaults ----------------------------------------------------
StatusCode defCacheFind(FolderRef, MsgId, MsgBlock** out) {
    *out = nullptr;
    return kStatusNotFound;
}

// Blocks the defaults opened themselves; blocks of the message store layer
// are never freed here.
std::set<MsgBlock*> gOwnBlocks;

void freeBlock(MsgBlock* b) {
    gOwnBlocks.erase(b);
    for (auto& a : b->attrs) valFree(&a.value);
    delete b;
}

StatusCode defGetHandle(MsgBlock** out, MsgId id, FolderRef folder) {
    *out = nullptr;
    auto* b = new MsgBlock;
    b->id = id;
    b->folder = folder;
    b->useCount = 1;
    b->flags = kMsgHeaderUnread;
    StatusCode st = 0;
    {
        MsfLent l(b);
        st = msfReadMessageHeader(&l.m);
    }
    gOwnBlocks.insert(b);
    if (st) {
        freeBlock(b);
        return st;
    }
    *out = b;
    return 0;
}

StatusCode defRelease(MsgBlock* b) {
    if (!b) return 0;
    if (b->useCount > 1 || !gOwnBlocks.count(b)) {
        if (b->useCount > 0) --b->useCount;
        return 0;
    }
    StatusCode st = 0;
    if (b->flags & kMsgDeleteOnRelease) st = msfDeleteMessage(msfUidOf(b->id), b->folder.id);
    freeBlock(b);
    return st;
}

StatusCode defDelete(MsgBlock* b) {
    if (!b) return 0;
    b->flags |= kMsgDeleteOnRelease;
    return msfLayerHooks().release(b);
}

StatusCode defCopy(MsgId* newId, FolderRef target, MsgBlock* b) { return msfCopyMessage(b, target, newId); }

StatusCode defHasObjects(MsgBlock* b, uint8_t* out) {
    *out = 0;
    for (const auto& a : b->attrs)
        if (a.attr == kMsfAttrObjectTop && a.value.type != kValEmpty && valLongOf(a.value) >= kMsfFirstObject) *out = 1;
    return 0;
}

StatusCode defRetarget(MsgBlock*, FolderRef, MsgId) { return 0; }

StatusCode defAttrType(uint16_t attr, uint16_t* type) {
    AttrDef d;
    StatusCode st = attrGetDefinition(attr, &d);
    if (!st) *type = d.valueType;
    return st;
}

StatusCode defUserName(uint8_t* out) {
    out[0] = 0;
    return kStatusNotFound;
}

MsfLayerHooks gHooks;

void fillDefaults(MsfLayerHooks* h) {
    if (!h->cacheFind) h->cacheFind = defCacheFind;
    if (!h->getHandle) h->getHandle = defGetHandle;
    if (!h->release) h->release = defRelease;
    if (!h->deleteMessage) h->deleteMessage = defDelete;
    if (!h->copyMessage) h->copyMessage = defCopy;
    if (!h->hasObjects) h->hasObjects = defHasObjects;
    if (!h->retargetObjects) h->retargetObjects = defRetarget;
    if (!h->attrType) h->attrType = defAttrType;
    if (!h->userName) h->userName = defUserName;
}


// ---- helpers ---------------------------------------------------------------------------
void removeUid(std::vector<MsfMsgElement>* list, uint32_t uid) {
    size_t i = 0;
    if (msfFindMessageEntry(*list, uid, &i) == 0) list->erase(list->begin() + static_cast<ptrdiff_t>(i));
}

bool attrTrue(const MsfMessage& m, uint16_t id) {
    const MsfAttrEntry* a = msfMsgFind(m, id);
    return a && msfIsTrue(&a->value);
}

// The name field of an index: the name and zeros up to 256 bytes.  Only
// the name's own bytes are read: the caller's buffer may end with the name,
// and whatever lies beyond it is not ours to store.
void nameField(const uint8_t* name, uint8_t* field) {
    std::memset(field, 0, kMsfIndexNameSize);
    std::memcpy(field, name, size_t(name[0]) + 1);
}

// Position of a name in the root list (first not ordered before it).
std::vector<MsfFolderEntry>::iterator namePlace(const uint8_t* name) {
    auto& v = msfState().folders;
    return std::lower_bound(v.begin(), v.end(), name,
                            [](const MsfFolderEntry& e, const uint8_t* n) { return intlCompareP(e.name, n) < 0; });
}

bool findByName(const uint8_t* name, FolderId* id) {
    auto it = namePlace(name);
    if (it == msfState().folders.end() || intlCompareP(it->name, name) != 0) return false;
    *id = it->folderId;
    return true;
}

void insertByName(const MsfFolderEntry& e) {
    auto& v = msfState().folders;
    auto it = std::upper_bound(v.begin(), v.end(), e, [](const MsfFolderEntry& a, const MsfFolderEntry& b) {
        return msfCompareFolderNames(a, b) < 0;
    });
    v.insert(it, e);
}

void eraseById(FolderId id) {
    auto& v = msfState().folders;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const MsfFolderEntry& e) { return e.folderId == id; }), v.end());
}

std::vector<std::string> filesOf(const std::string& pattern) {
    FileFindRecord r;
    std::vector<std::string> names;
    for (StatusCode fs = filFindFirst(pattern.c_str(), 0, &r); fs == 0; fs = filFindNext(&r)) names.push_back(r.name);
    filFindClose(&r);
    return names;
}

// Removes a folder directory made by a create that failed: the index it
// may hold is ours, nothing else is in it.
void dropNewFolder(FolderId id) {
    msfCloseFolderIndex(id);
    filDelete(msfIndexPath(id).c_str());
    dos::rmdir(msfFolderDirPath(id).c_str());
}

}  // namespace

// A kind-1 delta for message m as `uid` of folder t, with the element put
// into t's lists when t is cached.
StatusCode msfAddMessageEntry(FolderId t, const MsfMessage* m, uint32_t uid) {
    MsfFolder* f = msfCachedFolder(t);
    uint16_t unreadBefore = f ? f->unreadCount : 0;
    MsfEntryHeader e;
    e.uid = uid;
    e.kind = kMsfAdd;
    uint32_t pos = 0;
    uint16_t length = 0;
    StatusCode st = msfFolderDelta(t, &e, &pos, &length, m);
    if (st) return st;
    f = msfCachedFolder(t);
    if (f) {
        MsfMsgElement el{uid, pos, length, e.sortKey, 0};
        msfInsertSorted(&f->messages, el);
        if (f->unreadCount > unreadBefore || attrTrue(*m, kMsfAttrMarked)) msfInsertSorted(&f->attention, el);
    }
    return 0;
}

namespace {
// A kind-3 delta for `uid` of folder `folder` (m gives the counts), and
// the element out of the cached lists.
StatusCode removeEntry(FolderId folder, const MsfMessage* m, uint32_t uid) {
    MsfEntryHeader e;
    e.uid = uid;
    e.kind = kMsfDelete;
    StatusCode st = msfFolderDelta(folder, &e, nullptr, nullptr, m);
    if (st) return st;
    if (MsfFolder* f = msfCachedFolder(folder)) {
        removeUid(&f->messages, uid);
        removeUid(&f->attention, uid);
    }
    return 0;
}

MsgAttrEntry* blockAttr(MsgBlock* b, uint16_t id) {
    for (auto& a : b->attrs)
        if (a.attr == id) return &a;
    return nullptr;
}

bool blockTrue(MsgBlock* b, uint16_t id) {
    const MsgAttrEntry* a = blockAttr(b, id);
    return a && msfIsTrue(&a->value);
}

// A read message asking for a receipt that is not waiting to be sent no
// longer asks for one (an empty entry stands for a removed attribute).
void dropAnsweredReceipt(MsgBlock* b) {
    if (!blockTrue(b, kMsfAttrRead) || !blockTrue(b, kMsfAttrReceipt) || blockTrue(b, kMsfAttrPending)) return;
    MsgAttrEntry* a = blockAttr(b, kMsfAttrReceipt);
    valFree(&a->value);
    valSetEmpty(&a->value);
    a->changed = 1;
    b->flags |= kMsgChanged;
}

// Loads every attribute, for the summary of the new entry and the
// attachment lists; through the table, so that texts are converted as on
// any read.
StatusCode loadAll(MsgBlock* b) {
    if ((b->flags & kMsgAllLoaded) || (b->flags & kMsgNew)) return 0;
    StatusCode st = msfStoreOps()->ReadMessage(b);
    return st ? logErrorAt(kSrc, __LINE__)(st, nullptr) : 0;
}

bool hasSideFiles(const MsfMessage& m) {
    if (msfMsgFind(m, kMsfAttrAttachCount)) return true;
    const MsfAttrEntry* a = msfMsgFind(m, kMsfAttrAttachRecords);
    return a && (a->value.type & kValListBit);
}

// A record of message `uid` in `folder` carrying m's attribute 43, to move
// object files back.
StatusCode objectsRecord(const MsfMessage& m, FolderId folder, uint32_t uid, MsfMessage* out) {
    out->folder = folder;
    out->uid = uid;
    const MsfAttrEntry* a = msfMsgFind(m, kMsfAttrObjectTop);
    if (!a) return 0;
    AttrValue v;
    StatusCode st = valCopy(&a->value, &v);
    if (!st) out->attrs.push_back(MsfAttrEntry{kMsfAttrObjectTop, 0, v});
    return st;
}

// Whether folder f's index on disk lists uid; the folder is read again.
bool liveOnDisk(FolderId f, uint32_t uid) {
    msfCloseFolderIndex(f);
    MsfFolder* x = nullptr;
    size_t i = 0;
    return msfOpenFolder(f, &x) == 0 && msfFindMessageEntry(x->messages, uid, &i) == 0;
}

// Removes what a failed copy left of message uid in folder t: its entry,
// when it reached the index on disk, and its files.
void dropCopy(FolderId t, uint32_t uid) {
    if (liveOnDisk(t, uid)) msfDeleteMessage(uid, t);
    std::string path = msfMessagePath(t, uid), dir = msfFolderDirPath(t);
    filDelete(path.c_str());
    for (const auto& n : filesOf(path + ".*")) filDelete((dir + "\\" + n).c_str());
}

// Moves the files and the index entries of message m to `uid` of the target.  Each
// step that fails undoes the ones before it, so the message is either
// complete in the target or still complete in the source.
StatusCode moveFiles(MsfMessage* m, FolderId target, uint32_t uid, bool objects) {
    const FolderId source = m->folder;
    const uint32_t oldUid = m->uid;
    const std::string from = msfMessagePath(source, oldUid), to = msfMessagePath(target, uid);
    MsfMessage t;
    t.folder = target;
    t.uid = uid;
    if (filExists(to.c_str())) return logErrorAt(kSrc, __LINE__)(kMsfRefused, nullptr);
    StatusCode st = filRename(from.c_str(), to.c_str());
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    const bool side = hasSideFiles(*m);
    int done = 1;  // 1 file, 2 attachments, 3 objects, 4 target entry
    if (side && (st = msfMoveAttachments(m, &t))) logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (!st) ++done;
    if (!st && objects && (st = msfMoveObjectFiles(m, target, uid))) logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (!st) ++done;
    if (!st && (st = msfAddMessageEntry(target, m, uid))) logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (!st) ++done;
    if (!st && (st = removeEntry(source, m, oldUid))) logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (!st) return 0;

    // An index change that failed may still have reached the disk: what the
    // indexes hold on disk decides whether the move happened.
    if (done >= 3) {
        bool inTarget = liveOnDisk(target, uid), inSource = liveOnDisk(source, oldUid);
        if (inTarget && !inSource) {
            logAt(kSrc, __LINE__)(1, "Moving message", "Error %u after message %08X reached folder %08X",
                                  static_cast<unsigned>(st), static_cast<unsigned>(uid), static_cast<unsigned>(target));
            return 0;
        }
        if (inTarget) {
            MsfEntryHeader e;
            e.uid = uid;
            e.kind = kMsfDelete;
            msfFolderDelta(target, &e, nullptr, nullptr, m);
            if (liveOnDisk(target, uid)) {
                // Its files stay with the target's entry: the message is whole there.
                logAt(kSrc, __LINE__)(1, "Moving message", "Message %08X kept in folder %08X",
                                      static_cast<unsigned>(uid), static_cast<unsigned>(target));
                return st;
            }
        }
    }
    if (done >= 3 && objects) {
        MsfMessage back;
        if (objectsRecord(*m, target, uid, &back) == 0) msfMoveObjectFiles(&back, source, oldUid);
    }
    if (done >= 2 && side) {
        MsfMessage back;  // takes the list copies, which m still has
        back.folder = source;
        back.uid = oldUid;
        msfMoveAttachments(&t, &back);
    }
    filRename(to.c_str(), from.c_str());
    return st;
}
}  // namespace

void msfSetLayerHooks(const MsfLayerHooks* hooks) {
    gHooks = hooks ? *hooks : MsfLayerHooks{};
    fillDefaults(&gHooks);
}

const MsfLayerHooks& msfLayerHooks() {
    if (!gHooks.getHandle) fillDefaults(&gHooks);
    return gHooks;
}

// ---- folders ---------------------------------------------------------------------------
StatusCode msfFindFolderByName(const uint8_t* name, FolderId* id) {
    if (!name || name[0] == 0) return logErrorAt(kSrc, __LINE__)(kMsfBadArgument, nullptr);
    if (!findByName(name, id)) return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
    return 0;
}

StatusCode msfCreateFolder(const uint8_t* name, FolderRef* ref, FolderBlock** block) {
    if (block) *block = nullptr;
    if (!name || name[0] == 0) return logErrorAt(kSrc, __LINE__)(kMsfBadArgument, nullptr);
    FolderId id = 0;
    if (findByName(name, &id)) return logErrorAt(kSrc, __LINE__)(kMsfExists, nullptr);
    if (msfNewFolderId(&id)) return logErrorAt(kSrc, __LINE__)(kMsfNoFolder, nullptr);
    StreamHandle s = 0;
    if (msfOpenFolderIndex(id, &s, 1)) {
        dropNewFolder(id);
        return logErrorAt(kSrc, __LINE__)(kMsfNoFolder, nullptr);
    }
    MsfIndexHeader h;
    uint8_t field[kMsfIndexNameSize];
    nameField(name, field);
    uint32_t end = 0;
    StatusCode st = msfXferIndexHeader(&s, &h, kXferWrite);
    if (!st) st = xferFileBytes(&s, field, kMsfIndexNameSize, kXferWrite, nullptr);
    if (!st) st = fstrTell(&s, &end);
    if (!st) {
        h.endOffset = end;
        st = fstrSeek(&s, 0, 0);
    }
    if (!st) st = msfXferIndexHeader(&s, &h, kXferWrite);
    StatusCode r = msfReleaseFolderIndex(s);
    if (!st) st = r;
    if (st) {
        dropNewFolder(id);
        return logErrorAt(kSrc, __LINE__)(kMsfNoFolder, nullptr);
    }
    MsfFolderEntry e;
    e.folderId = id;
    e.nextUid = 1;
    e.changeCount = 1;
    std::memcpy(e.name, name, size_t(name[0]) + 1);
    if ((st = msfAppendRootRecord(kMsfAdd, &e))) {
        dropNewFolder(id);
        return logErrorAt(kSrc, __LINE__)(st, nullptr);
    }
    insertByName(e);
    std::unique_ptr<MsfFolder> f;
    msfAllocFolderLists(&f, field, id, 0, 0, 0, 0);
    MsfFolder* p = f.get();
    msfState().openFolders[id] = std::move(f);
    if (ref) *ref = FolderRef{id, 0};
    if (block) {
        *block = new FolderBlock;
        msfFillFolderBlock(*block, p);
    }
    return 0;
}

StatusCode msfDeleteFolder(FolderId id) {
    StatusCode st = msfCloseFolderIndex(id);
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    MsfFolderEntry e;
    bool had = msfGetFolderEntry(id, &e) == 0;
    if (!had) e.folderId = id;
    if ((st = msfAppendRootRecord(kMsfDelete, &e))) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    eraseById(id);
    msfState().openFolders.erase(id);
    std::string dir = msfFolderDirPath(id);
    for (const auto& n : filesOf(dir + "\\*.*")) filDelete((dir + "\\" + n).c_str());
    if (dos::rmdir(dir.c_str()) != 0) return logErrorAt(kSrc, __LINE__)(kMsfNotRemovable, nullptr);
    return 0;
}

StatusCode msfEmptyFolder(FolderId id) {
    MsfFolder* f = nullptr;
    StatusCode st = msfFolderOf(id, &f);
    if (st) return st;
    std::vector<uint32_t> uids;
    for (const auto& e : f->messages) uids.push_back(e.uid);
    MsfEntryHeader e;
    e.kind = kMsfClear;
    if ((st = msfFolderDelta(id, &e, nullptr, nullptr, nullptr))) return st;
    const MsfLayerHooks& h = msfLayerHooks();
    for (uint32_t uid : uids) {
        MsgBlock* open = nullptr;
        if (h.cacheFind(FolderRef{id, 0}, msfIdOf(uid), &open) == 0 && open) h.deleteMessage(open);
    }
    return 0;
}

namespace {
StatusCode writeIndexName(FolderId id, const uint8_t* field) {
    StreamHandle s = 0;
    StatusCode st = msfOpenFolderIndex(id, &s, 0);
    if (st) return st;
    st = fstrSeek(&s, static_cast<int32_t>(kMsfIndexHeaderSize), 0);
    if (!st) st = xferFileBytes(&s, const_cast<uint8_t*>(field), kMsfIndexNameSize, kXferWrite, nullptr);
    StatusCode r = msfReleaseFolderIndex(s);
    return st ? st : r;
}
}  // namespace

StatusCode msfRenameFolder(FolderId id, const uint8_t* name) {
    if (!name || name[0] == 0) return logErrorAt(kSrc, __LINE__)(kMsfBadArgument, nullptr);
    MsfFolderEntry e;
    if (msfGetFolderEntry(id, &e)) return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
    uint8_t field[kMsfIndexNameSize], oldField[kMsfIndexNameSize];
    nameField(name, field);
    nameField(e.name, oldField);
    // The index first: when the root record cannot be written the index
    // gets its old name back, and the root file keeps the folder's name.
    StatusCode st = writeIndexName(id, field);
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    std::memset(e.name, 0, sizeof e.name);
    std::memcpy(e.name, name, size_t(name[0]) + 1);
    ++e.changeCount;
    if ((st = msfAppendRootRecord(kMsfReplace, &e))) {
        writeIndexName(id, oldField);
        return logErrorAt(kSrc, __LINE__)(st, nullptr);
    }
    eraseById(id);
    insertByName(e);
    if (MsfFolder* f = msfCachedFolder(id)) std::memcpy(f->name, field, sizeof field);
    return 0;
}

StatusCode msfListFolders(ListHandle* out) {
    *out = nullptr;
    ListHandle l = nullptr;
    StatusCode st = lstCreate(kLstRawType, kLstVariable, 0, &l);
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    for (const auto& e : msfState().folders) {
        uint8_t b[kMsfFolderElementFixed + 256] = {};
        lePutU32(b, e.folderId);
        lePutU32(b + 4, 0);
        lePutU16(b + 8, e.messageCount);
        lePutU16(b + 10, e.unreadCount);
        lePutU16(b + 12, e.markedCount);
        std::memcpy(b + kMsfFolderElementFixed, e.name, size_t(e.name[0]) + 1);
        if (lstInsert(l, -1, b, static_cast<uint16_t>(kMsfFolderElementFixed + 1 + e.name[0]))) {
            AttrValue v;
            valSetList(&v, l);
            valFree(&v);
            return logErrorAt(kSrc, __LINE__)(kMsfNoList, nullptr);
        }
    }
    *out = l;
    return 0;
}

// ---- moving and copying messages ---------------------------------------------------------
StatusCode msfMoveMessage(MsgBlock* msg, FolderRef target, MsgId* newId) {
    if (!msg || !newId) return kMsfBadArgument;
    const MsfLayerHooks& h = msfLayerHooks();
    const FolderId source = msg->folder.id;
    MsfFolder* f = nullptr;
    StatusCode st = msfFolderOf(source, &f);
    if (!st) st = msfFolderOf(target.id, &f);
    if (st) return st;
    if (msfIsFolderIdValid(target.id)) return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
    // Held elsewhere: the holders keep their handle, so the message is copied
    // and the original deleted at its last release.
    if (msg->useCount > 1) {
        MsgId copy;
        if ((st = h.copyMessage(&copy, target, msg))) return st;
        *newId = copy;
        return h.deleteMessage(msg);
    }
    uint32_t uid = 0;
    if ((st = msfNewMessageId(target.id, &uid))) return st;
    // Loaded before the question about embedded objects: a message known
    // only by its header does not show its object attributes.
    if ((st = loadAll(msg))) return st;
    uint8_t objects = 0;
    if ((st = h.hasObjects(msg, &objects))) return st;
    const MsgId oldId = msg->id;
    if (objects && (st = h.retargetObjects(msg, target, msfIdOf(uid)))) return st;
    dropAnsweredReceipt(msg);
    if (msg->flags & kMsgChanged) st = msfStoreOps()->WriteMessage(msg);
    if (!st) {
        MsfLent l(msg);
        MsfMessage& m = l.m;
        st = moveFiles(&m, target.id, uid, objects != 0);
        if (!st) {
            msfMsgClear(&m);
            m.flags = static_cast<uint8_t>(m.flags & ~(kMsfMsgChanged | kMsfMsgNeverStored));
        }
    }
    if (st) {
        if (objects) h.retargetObjects(msg, msg->folder, oldId);  // the references name the source again
        return st;
    }
    *newId = msfIdOf(uid);
    return h.release(msg);
}

StatusCode msfMoveMessageById(FolderRef source, MsgId id, FolderRef target, MsgId* newId) {
    const MsfLayerHooks& h = msfLayerHooks();
    MsgBlock* m = nullptr;
    // An open message keeps the reference the search took: its holders keep
    // a valid handle and the move goes as a copy and a deletion.
    if (h.cacheFind(source, id, &m) != 0 || !m) {
        StatusCode st = h.getHandle(&m, id, source);
        if (st) return st;
    }
    StatusCode st = msfMoveMessage(m, target, newId);
    if (st) h.release(m);
    return st;
}

namespace {
StatusCode copyMessage(MsgBlock* msg, FolderRef target, MsgId* newId) {
    MsfFolder* f = nullptr;
    StatusCode st = msfFolderOf(target.id, &f);
    if (st) return st;
    if (msfIsFolderIdValid(target.id)) return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
    uint32_t uid = 0;
    if ((st = msfNewMessageId(target.id, &uid))) return st;
    if ((st = msfFolderOf(msg->folder.id, &f))) return st;
    st = loadAll(msg);
    if (!st) dropAnsweredReceipt(msg);
    if (!st) {
        MsfLent l(msg);
        MsfMessage& m = l.m;
        // Side files first: the entry, added last, makes the copy visible.
        MsfMessage t;
        t.folder = target.id;
        t.uid = uid;
        st = msfCopyAttachmentFiles(&t, &m);
        if (!st && (m.flags & kMsfMsgChanged)) {
            // Written under the target identity; m keeps its own afterwards.
            const FolderId folder = m.folder;
            const uint32_t own = m.uid;
            const uint8_t flags = m.flags;
            std::vector<uint8_t> marks;
            for (const auto& a : m.attrs) marks.push_back(a.changed);
            m.folder = target.id;
            m.uid = uid;
            m.flags |= kMsfMsgNeverStored | kMsfMsgChanged | kMsfMsgAllLoaded;
            st = msfWriteMessage(&m);
            m.folder = folder;
            m.uid = own;
            m.flags = flags;
            for (size_t i = 0; i < m.attrs.size() && i < marks.size(); ++i) m.attrs[i].changed = marks[i];
        } else if (!st) {
            st = filCopy(msfMessagePath(m.folder, m.uid).c_str(), msfMessagePath(target.id, uid).c_str());
            if (!st && (st = msfAddMessageEntry(target.id, &m, uid))) logErrorAt(kSrc, __LINE__)(st, nullptr);
        }
        if (st) dropCopy(target.id, uid);
    }
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    *newId = msfIdOf(uid);
    return 0;
}
}  // namespace

StatusCode msfCopyMessage(MsgBlock* msg, FolderRef target, MsgId* newId) {
    if (!msg || !newId) return kMsfBadArgument;
    StatusCode st = copyMessage(msg, target, newId);
    return st == kMsfShortWrite ? kMsfDiskFull : st;
}

// ---- the store table's entries ----------------------------------------------------------
namespace {
StatusCode opListFolders(ListHandle* out, uint16_t) { return out ? msfListFolders(out) : kMsfBadArgument; }
StatusCode opCreateFolder(const uint8_t* name, FolderInfo* info, FolderHandle* out) {
    FolderRef ref;
    StatusCode st = msfCreateFolder(name, &ref, out);
    if (st || !info) return st;
    MsfFolderEntry e;
    msfGetFolderEntry(ref.id, &e);
    *info = FolderInfo{};
    info->ref = ref;
    info->type = e.changeCount;
    std::memcpy(info->name.data(), e.name, size_t(e.name[0]) + 1);
    return 0;
}
StatusCode opDeleteFolder(FolderHandle folder) { return folder ? msfDeleteFolder(folder->ref.id) : kMsfBadArgument; }
StatusCode opEmptyFolder(FolderHandle folder) { return folder ? msfEmptyFolder(folder->ref.id) : kMsfBadArgument; }
StatusCode opRenameFolder(FolderRef folder, const uint8_t* name) { return msfRenameFolder(folder.id, name); }
StatusCode opFindFolderByName(const uint8_t* name, FolderRef* out) {
    if (!out) return kMsfBadArgument;
    FolderId id = 0;
    StatusCode st = msfFindFolderByName(name, &id);
    if (!st) *out = FolderRef{id, 0};
    return st;
}
StatusCode opMoveMessage(MsgHandle msg, FolderRef target, MsgId* newId) { return msfMoveMessage(msg, target, newId); }
StatusCode opMoveMessageById(FolderRef source, MsgId id, FolderRef target, MsgId* newId) {
    return msfMoveMessageById(source, id, target, newId);
}
StatusCode opCopyMessage(MsgHandle msg, FolderRef target, MsgId* newId) { return msfCopyMessage(msg, target, newId); }
}  // namespace

void msfFillFolderOps(StoreOps* o) {
    o->ListFolders = opListFolders;
    o->CreateFolder = opCreateFolder;
    o->DeleteFolder = opDeleteFolder;
    o->EmptyFolder = opEmptyFolder;
    o->RenameFolder = opRenameFolder;
    o->FindFolderByName = opFindFolderByName;
    o->MoveMessage = opMoveMessage;
    o->MoveMessageById = opMoveMessageById;
    o->CopyMessage = opCopyMessage;
}
