// Folder handles: the folder table with its least-recently-used eviction,
// and the folder operations.
#include <cstring>

#include "intl.h"
#include "log.h"
#include "msint.h"

namespace {

const char kSrc[] = "\\dev\\ms\\src\\msfdr.cpp";

// Slots in no particular order; a null slot is free and is filled again by fdrTableAdd. A block
// stays here after its last release, so an entry does not mean that someone holds the folder:
// refCount tells that.
std::vector<FolderHandle> gTable;
uint16_t gLimit = kFdrInitialLimit;

// Sets the age by which makeRoom chooses. The default clock counts whole seconds, so two folders
// can carry the same stamp; the one in the lower slot then goes first.
void stamp(FolderHandle f) { f->lastUse = msHooks()->now(); }

// Compares pointers only and never reads the block, so it can be asked about a handle already
// freed. A null argument would match a free slot, which is why callers test for null first.
int slotOf(FolderHandle f) {
  for (size_t i = 0; i < gTable.size(); ++i)
    if (gTable[i] == f) return static_cast<int>(i);
  return -1;
}

void clearSlot(FolderHandle f) {
  int i = slotOf(f);
  if (i >= 0) gTable[static_cast<size_t>(i)] = nullptr;
}

// Before a new handle enters the table: evict the least recently used
// unreferenced folder once the limit is reached; when every folder is held
// the limit grows instead.
StatusCode makeRoom() {
  size_t used = 0;
  FolderHandle oldest = nullptr;
  for (FolderHandle f : gTable) {
    if (f == nullptr) continue;
    ++used;
    // Only a folder nobody holds may go, since holders keep bare pointers to the block.
    if (f->refCount <= 0 && (oldest == nullptr || f->lastUse < oldest->lastUse)) oldest = f;
  }
  // With limit 10 and ten folders all held, the limit becomes 11 and the new folder goes in. With
  // ten folders of which one is unheld, that one is evicted and the count is back at ten once the
  // caller adds its own.
  if (used < gLimit || oldest == nullptr) {
    if (oldest == nullptr && used > 9) ++gLimit;
    return 0;
  }
  StatusCode st = fdrReleaseHandle(oldest, 0);
  // The slot is emptied before the block is freed, so the table never points at freed memory. The
  // folder has left the cache even when an error is returned.
  clearSlot(oldest);
  StatusCode fs = fdrFree(oldest);
  if (st == 0) st = fs;
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "evict folder");
  return 0;
}

}  // namespace

StatusCode fdrTableCreate() {
  gTable.assign(5, nullptr);
  gLimit = kFdrInitialLimit;
  return 0;
}

// Neither counts a reference nor checks the limit; callers run makeRoom first and set refCount and
// lastUse afterwards.
StatusCode fdrTableAdd(FolderHandle folder) {
  if (folder == nullptr) return kMsBadArgument;
  if (slotOf(folder) >= 0) return 0;
  for (FolderHandle& slot : gTable)
    if (slot == nullptr) {
      slot = folder;
      return 0;
    }
  // No free slot: grow by five and use the first new one. A full table of 5 becomes 10, with the
  // folder at index 5.
  size_t at = gTable.size();
  gTable.resize(at + 5, nullptr);
  gTable[at] = folder;
  return 0;
}

bool fdrInTable(FolderHandle folder) { return folder != nullptr && slotOf(folder) >= 0; }

size_t fdrCachedCount() {
  size_t n = 0;
  for (FolderHandle f : gTable)
    if (f) ++n;
  return n;
}

uint16_t fdrLimit() { return gLimit; }

StatusCode fdrTerm() {
  StatusCode first = 0;
  std::vector<FolderHandle> cached;
  for (FolderHandle f : gTable)
    if (f) cached.push_back(f);
  for (FolderHandle f : cached) {
    // The flush frees the block whatever its reference count, so no folder handle may be used
    // after this. An error does not stop the loop; the first one is kept.
    StatusCode st = fdrReleaseHandle(f, 1);
    if (first == 0) first = st;
  }
  gTable.clear();
  gLimit = kFdrInitialLimit;
  return first;
}

// A hit counts a reference that the caller must release. Only the id is compared, and the time
// stamp is left to the caller.
StatusCode fdrCacheFind(FolderRef folder, FolderHandle* out) {
  *out = nullptr;
  for (FolderHandle f : gTable)
    if (f && f->ref.id == folder.id) {
      ++f->refCount;
      *out = f;
      return 0;
    }
  return kMsNotFound;
}

StatusCode fdrGetHandle(FolderRef folder, FolderHandle* out) {
  *out = nullptr;
  if (folder.id == 0) return logErrorAt(kSrc, __LINE__)(kMsBadArgument, "folder 0");
  if (fdrCacheFind(folder, out) == 0) {
    stamp(*out);
    return 0;
  }
  // Room is made before the store opens the folder, so the new block cannot be chosen for
  // eviction. An open that fails afterwards may still have cost a cached folder.
  StatusCode st = makeRoom();
  if (st != 0) return st;
  FolderHandle f = nullptr;
  st = msjOpenFolder(&f, folder);
  if (st != 0) return st;
  if (f == nullptr) return logInternalErrorAt(kSrc, __LINE__)(kMsBadArgument, "open folder %08X gave no handle",
                                                             static_cast<unsigned>(folder.id));
  fdrTableAdd(f);
  // A block that comes with a count of its own keeps it; otherwise the caller's reference is the
  // first.
  if (f->refCount < 1) f->refCount = 1;
  stamp(f);
  *out = f;
  return 0;
}

// Turns the name into a reference, then goes through the cache like any other request; the handle
// must be released.
StatusCode fdrLookupHandle(const uint8_t* name, FolderHandle* out) {
  *out = nullptr;
  if (name == nullptr || name[0] == 0) return kMsBadArgument;
  FolderRef ref;
  StatusCode st = msjFindFolderByName(name, &ref);
  if (st != 0) return st;
  return fdrGetHandle(ref, out);
}

StatusCode fdrRelease(FolderHandle folder) { return fdrReleaseHandle(folder, 0); }

StatusCode fdrReleaseHandle(FolderHandle folder, uint8_t flush) {
  if (folder == nullptr) return 0;
  // A handle already evicted or freed is normally refused here, before anything in the block is
  // read.
  if (slotOf(folder) < 0) return logErrorAt(kSrc, __LINE__)(kMsBadArgument, "release of a folder not open");
  // The count stops at zero, so an extra release cannot make it negative.
  if (folder->refCount > 0) --folder->refCount;
  if (flush) {
    clearSlot(folder);
    return fdrFree(folder);
  }
  // Idle time runs from the last release, not from the opening.
  stamp(folder);
  return 0;
}

// Leaves the table alone: the caller must have cleared the slot. The store closes the folder while
// the block is still whole, and the memory goes even if that close fails.
StatusCode fdrFree(FolderHandle folder) {
  if (folder == nullptr) return 0;
  StatusCode st = msjCloseFolder(folder);
  if (st == kMsjLocked) st = 0;  // nothing of the store's to free
  if (folder->entries) memDisposeHandle(folder->entries);
  if (folder->idList) memDisposeHandle(folder->idList);
  delete folder;
  return st;
}

StatusCode fdrCreate(const uint8_t* name, FolderHandle* out) {
  *out = nullptr;
  if (name == nullptr || name[0] == 0) return kMsBadArgument;
  FolderInfo info;
  FolderHandle f = nullptr;
  StatusCode st = msjCreateFolder(name, &info, &f);
  if (st != 0) return st;
  if (f == nullptr) return logInternalErrorAt(kSrc, __LINE__)(kMsBadArgument, "create folder gave no handle");
  // The store may have entered the block itself. If not, room is made before it is added, and on
  // failure it is freed here because no slot owns it yet.
  if (!fdrInTable(f)) {
    st = makeRoom();
    if (st != 0) {
      fdrFree(f);
      return st;
    }
    fdrTableAdd(f);
  }
  if (f->refCount < 1) f->refCount = 1;
  stamp(f);
  *out = f;
  return 0;
}

namespace {

// The folder's message count now: the block holds the count of its opening,
// and messages stored or removed since through another handle, or written
// by a message release, leave it behind. The store's own count is taken
// when it answers; the higher of the two counts, so that no store message
// is taken for none.
uint16_t currentCount(FolderHandle folder) {
  FolderInfo info;
  if (msjGetFolderInfo(folder->ref, &info) == 0 && info.messageCount > folder->messageCount)
    folder->messageCount = info.messageCount;
  return folder->messageCount;
}

}  // namespace

StatusCode fdrDelete(FolderHandle folder) {
  if (folder == nullptr) return kMsBadArgument;
  if (fdrIsBuiltIn(folder->ref.id)) return logErrorAt(kSrc, __LINE__)(kMsBadArgument, "delete built-in folder");
  // The caller's own reference is allowed: a count of 1 passes, 2 is refused.
  if (folder->refCount - 1 > 0) return logErrorAt(kSrc, __LINE__)(kMsHeld, "delete of a folder held elsewhere");
  if (currentCount(folder) > 0) return logErrorAt(kSrc, __LINE__)(kMsNotEmpty, "delete of a folder with messages");
  StatusCode st = msjDeleteFolder(folder);
  if (st != 0) return st;
  // Keys go only after the store has deleted the folder. The handle is freed below, so after
  // success the caller must not release it; after an error it is still held.
  msint::keyDropFolder(folder->ref.id);
  clearSlot(folder);
  return fdrFree(folder);
}

StatusCode fdrEmpty(FolderHandle folder) {
  if (folder == nullptr) return kMsBadArgument;
  if (currentCount(folder) == 0) return 0;
  StatusCode st = msjEmptyFolder(folder);
  if (st != 0) return st;
  msint::keyDropFolder(folder->ref.id);
  folder->counterA = folder->counterB = folder->messageCount = 0;
  // The lists are cleared, not disposed of, because the block stays in use and still owns them.
  if (folder->entries) lstClear(folder->entries);
  if (folder->idList) lstClear(folder->idList);
  return 0;
}

StatusCode fdrSetName(FolderHandle folder, const uint8_t* name) {
  if (folder == nullptr || name == nullptr || name[0] == 0 || fdrIsBuiltIn(folder->ref.id))
    return logErrorAt(kSrc, __LINE__)(kMsBadArgument, "rename");
  if (intlCompareFlagsP(folder->name.data(), name, true) == 0) return 0;
  FolderHandle other = nullptr;
  // The caller must hold a reference to the folder: this lookup can evict an unheld one. Not found
  // is the good answer, as the name is then free.
  StatusCode st = fdrLookupHandle(name, &other);
  if (st == 0) {
    // The lookup found this folder under a change of case or accent, or a
    // different folder.
    bool different = other != folder && intlCompareFlagsP(other->name.data(), folder->name.data(), false) != 0;
    // Gives back the lookup's reference, which was counted even when it found this same folder.
    fdrRelease(other);
    if (different) return logErrorAt(kSrc, __LINE__)(kMsExists, "rename to an existing name");
  } else if (st != kMsNotFound) {
    return st;
  }
  std::array<uint8_t, kPStrMax + 1> old = folder->name;
  msint::copyPStr(folder->name.data(), name);
  st = msjRenameFolder(folder->ref, name);
  if (st != 0) folder->name = old;  // the store kept the old name
  return st;
}

StatusCode fdrGetId(FolderHandle folder, FolderRef* out) {
  *out = folder->ref;
  return 0;
}
StatusCode fdrGetName(FolderHandle folder, uint8_t* out) {
  msint::copyPStr(out, folder->name.data());
  return 0;
}
StatusCode fdrGetCounterA(FolderHandle folder, uint16_t* out) {
  *out = folder->counterA;
  return 0;
}
StatusCode fdrGetCounterB(FolderHandle folder, uint16_t* out) {
  *out = folder->counterB;
  return 0;
}
StatusCode fdrGetTypeOf(FolderHandle folder, uint32_t* out) { return msjGetFolderType(folder->ref, out); }
StatusCode fdrGetType(FolderRef folder, uint32_t* out) { return msjGetFolderType(folder, out); }
StatusCode fdrGetInfo(FolderRef folder, FolderInfo* out) { return msjGetFolderInfo(folder, out); }
StatusCode fdrGetNameById(FolderRef folder, uint8_t* out) { return msjGetFolderName(folder, out); }

StatusCode fdrFindByName(const uint8_t* name, FolderRef* out) {
  if (name == nullptr || name[0] == 0) return logErrorAt(kSrc, __LINE__)(kMsNoFolderName, "find by empty name");
  return msjFindFolderByName(name, out);
}

StatusCode fdrListFolders(ListHandle* out, uint16_t flag) { return msjListFolders(out, flag); }

StatusCode fdrGetMessageIdList(FolderHandle folder, ListHandle* out) {
  // The caller gets a copy, so disposing of it leaves the block's list intact.
  if (folder->idList) return lstDuplicate(out, folder->idList);
  return msjGetMessageIdList(folder, out);
}

StatusCode fdrOpenOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending, ListHandle* ids) {
  return msjOpenOrder(order, folder, attr, ascending, ids);
}
StatusCode fdrCloseOrder(OrderHandle order) { return msjCloseOrder(order); }

// Null stands for any failure, and the status is lost. A handle returned carries a reference to
// release.
FolderHandle fdrHandleFromId(FolderId id) {
  FolderHandle f = nullptr;
  FolderRef ref;
  ref.id = id;
  return fdrGetHandle(ref, &f) == 0 ? f : nullptr;
}
