// The network store's start and stop and its folder operations: what a
// folder is for the store framework, and how creating, renaming, emptying
// and deleting one is carried out on the mail service and in the folders
// database.
#include <cstdio>
#include <cstring>

#include "intl.h"
#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

// Log entries carry one of these two paths: start and stop report under the first, the folder
// operations under the second.
const char kSrcInit[] = "\\dev\\pelko\\src\\pms_init.cpp";
const char kSrc[] = "\\dev\\pelko\\src\\pms_flop.cpp";

// Set as the last step of a successful pmsInit and cleared by every pmsTerm, which reads it so
// that stopping a store that never started touches nothing.
bool gInitialised = false;

// Hands back the status it logs, so a caller can log and leave in one return statement. The caller
// passes its own __LINE__, which makes the entry point at the failing check and not at this
// helper.
StatusCode logCodeAt(const char* src, StatusCode st, int line) {
  logAt(src, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// ---- the seams of the server queries and folder views ------------------------------------
StatusCode defQueryStart() { return pmsQueryCacheInit(); }
StatusCode defQueryStop() { return pmsQueryCacheTerm(); }
StatusCode defPendingTerm() { return pmsPendingTerm(); }
StatusCode defViewCreate(uint16_t kind, const std::string& shortName, ListHandle sortKeys, ListHandle columns,
                         void** out) {
  return pmsFolderViewCreate(kind, shortName, sortKeys, columns, out);
}
StatusCode defViewFree(void* view) { return pmsFolderViewFree(view); }
StatusCode defViewRename(void* view, const std::string& shortName) { return pmsViewRename(view, shortName); }
// The count comes from the folder's first view, the one pmsFolderBuild creates with kind 3. A null
// handle, another store's folder or one already closed gives kPkoNotFound.
StatusCode defCachedCount(FolderHandle folder, uint32_t* count) {
  PmsFolderObject* o = pmsFolderObject(folder);
  if (!o) return kPkoNotFound;
  return pmsViewTotal(static_cast<const PmsFolderView*>(o->views[0]), count);
}

const PmsViewHooks kDefaults{defQueryStart, defQueryStop, defPendingTerm, defViewCreate,
                             defViewFree,   defViewRename, defCachedCount};
// Every query and view call in this file goes through this table and is looked up at the moment of
// the call. A view is therefore freed by whichever viewFree is installed then, not by the one that
// was in place when it was created.
PmsViewHooks gHooks = kDefaults;

using PName = std::array<uint8_t, kPStrMax + 1>;

// Copies the length byte and the text after it, so a name of 3 characters takes 4 bytes. The array
// starts zeroed, which turns a null pointer into an empty name.
PName copyOf(const uint8_t* p) {
  PName c{};
  if (p) std::memcpy(c.data(), p, size_t(p[0]) + 1);
  return c;
}
std::string textOf(const uint8_t* p) { return pelkoint::fromPStr(p); }

// Operations that change folders bring a lost mail session back first.
StatusCode reconnectGuard() {
  if (pkoState().mailAlive) return 0;
  // Whatever the reason the reconnect failed, the caller sees the single status
  // kPkoMailUnreachable.
  return pelko_try_mail_reconnect() == 0 ? 0 : kPkoMailUnreachable;
}

// Gives running out of memory while changing folders its folder-specific status; other codes, 0
// included, pass through unchanged.
StatusCode tablesFull(StatusCode st) { return st == kPmsNoMemory ? kPmsFolderTablesFull : st; }

// Accepts a partly filled object, because pmsFolderBuild calls it after a failure at any step, and
// skips whatever is null. The status of viewFree is dropped here, so pmsCloseFolder frees the
// views itself beforehand to be able to report it.
void freeObject(PmsFolderObject* o) {
  if (!o) return;
  if (o->sortKeys) memDisposeHandle(o->sortKeys);
  if (o->columns) memDisposeHandle(o->columns);
  if (o->entries) memDisposeHandle(o->entries);
  for (void*& v : o->views) {
    if (v) gHooks.viewFree(v);
    v = nullptr;
  }
  delete o;
}

}  // namespace

// The store kind is checked before the cast, since storeData of another store's folder is not a
// PmsFolderObject. The result can still be null for a network folder, as pmsCloseFolder clears
// storeData.
PmsFolderObject* pmsFolderObject(FolderHandle folder) {
  return folder && folder->ref.second == kPmsStoreKind ? static_cast<PmsFolderObject*>(folder->storeData) : nullptr;
}

void pmsSetViewHooks(const PmsViewHooks* hooks) {
  // Each call starts again from the defaults, so replacements from an earlier call do not add up.
  // A null entry keeps its default, and a null table restores them all.
  gHooks = kDefaults;
  if (!hooks) return;
  if (hooks->queryCacheStart) gHooks.queryCacheStart = hooks->queryCacheStart;
  if (hooks->queryCacheStop) gHooks.queryCacheStop = hooks->queryCacheStop;
  if (hooks->pendingTerm) gHooks.pendingTerm = hooks->pendingTerm;
  if (hooks->viewCreate) gHooks.viewCreate = hooks->viewCreate;
  if (hooks->viewFree) gHooks.viewFree = hooks->viewFree;
  if (hooks->viewRename) gHooks.viewRename = hooks->viewRename;
  if (hooks->cachedMessageCount) gHooks.cachedMessageCount = hooks->cachedMessageCount;
}
const PmsViewHooks& pmsViewHooks() { return gHooks; }

// ---- start and stop ------------------------------------------------------------------------
StatusCode pmsInit(uint16_t, uint16_t) {
  const PkoSessionState& s = pkoState();
  // The session must be usable before the database is opened, because the open below takes its
  // session, mailbox and login from this state.
  if (!s.driverPresent || !s.apiReady || !s.mailAlive) return logCodeAt(kSrcInit, kPmsNetworkNotReady, __LINE__);
  if (!s.newerSessionCall) return logCodeAt(kSrcInit, kPmsNoNewerSession, __LINE__);
  if (!s.extended) return logCodeAt(kSrcInit, kPmsNotExtended, __LINE__);
  const StatusCode db = pmsFolderDbOpen(s.session, s.mailbox, s.savedLogin);
  // kPmsTablesFull does not stop the start: the remaining steps run, the store counts as
  // initialised, and the code is returned at the end. A caller must not read that status as a
  // failed start.
  if (db && db != kPmsTablesFull) return logCodeAt(kSrcInit, db, __LINE__);
  StatusCode st = gHooks.queryCacheStart();
  if (!st) st = pmsPendingInit();
  if (st) {
    pmsFolderDbClose();
    return logInternalErrorAt(kSrcInit, __LINE__)(st, nullptr);
  }
  gInitialised = true;
  return db;
}

StatusCode pmsTerm() {
  StatusCode st = 0;
  if (gInitialised) {
    // Stops in the reverse of the start order: pending work, then the query cache, then the
    // database beneath them.
    st = gHooks.pendingTerm();
    if (!st) st = gHooks.queryCacheStop();
    if (!st) st = pmsFolderDbClose();
    if (st) logInternalErrorAt(kSrcInit, __LINE__)(st, nullptr);
  }
  // Cleared even when a step failed, so a second call returns 0 without repeating any of them.
  gInitialised = false;
  return st;
}

bool pmsIsInitialised() { return gInitialised; }

// ---- short names -------------------------------------------------------------------------------
StatusCode pmsFolderShortName(const PStrByte* longName, PStrByte shortName[256]) {
  std::string name = textOf(longName);
  // A name over the limit is cut at its last space among characters 3 to 11, or to 10 characters
  // if there is none. "A Big Reorganisation" has spaces at characters 2 and 6; the first is too
  // early to count, so "A Big" remains.
  if (name.size() > kPmsFolderShortMax) {
    size_t cut = 0;
    for (size_t pos = 3; pos <= 11 && pos <= name.size(); ++pos)
      if (name[pos - 1] == ' ') cut = pos - 1;
    name.resize(cut ? cut : 10);
  }
  // Slashes are replaced before the conversion to the network form, so the uniqueness tests below
  // see the name as it will really be used.
  for (char& c : name)
    if (c == '/') c = '*';
  PName net{};
  pelkoint::toPStr(name, net.data());
  if (StatusCode st = pmsFolderNameToNet(net.data())) return internal(st, __LINE__);
  name = textOf(net.data());
  // "Wastebasket" is refused in any letter case even when no folder holds it, and goes on to the
  // numbered names like a name already taken.
  if (!pmsFolderShortNameUsed(net.data()) && !pelkoint::equalNoCase(name, "Wastebasket")) {
    std::memcpy(shortName, net.data(), size_t(net[0]) + 1);
    return 0;
  }
  // The stem leaves room for three digits, so a candidate has at most 13 characters and fits the
  // buffer with its terminator. "Wastebasket" gives the stem "Wastebaske" and is tried as
  // "Wastebaske000", then "Wastebaske001". After 999 the result is kPmsFull.
  const std::string stem = name.substr(0, 10);
  for (int n = 0; n <= 999; ++n) {
    char candidate[16];
    std::snprintf(candidate, sizeof candidate, "%s%3.3d", stem.c_str(), n);
    PName c{};
    pelkoint::toPStr(candidate, c.data());
    if (!pmsFolderShortNameUsed(c.data())) {
      std::memcpy(shortName, c.data(), size_t(c[0]) + 1);
      return 0;
    }
  }
  return logCodeAt(kSrc, kPmsFull, __LINE__);
}

// ---- open folders ------------------------------------------------------------------------------
StatusCode pmsFolderBuild(FolderRef folder, FolderHandle* out) {
  *out = nullptr;
  // Each step below runs only while the status is still 0, so the first failure falls through to
  // one cleanup. The views come last because they are created from the short name, sort keys and
  // columns fetched before them. The finished folder is not entered in the framework's table here;
  // pmsOpenFolder does that.
  auto* o = new PmsFolderObject;
  FolderInfo info;
  PName shortName{};
  uint32_t messages = 0, unread = 0, flag2 = 0;
  StatusCode st = pmsFolderDbType(folder, &o->updates);
  if (!st) st = pmsFolderDbInfo(folder, &info);
  if (!st) st = pmsFolderCounts(folder, &messages, &unread, &flag2);
  if (!st) st = pmsFolderColumns(folder, &o->columns);
  if (!st) st = pmsFolderSortKeys(folder, &o->sortKeys);
  if (!st) st = pmsFolderGetNames(folder, nullptr, shortName.data());
  if (!st) st = lstCreate(kLstRawType, 29, 0, &o->entries);
  if (!st) st = gHooks.viewCreate(3, textOf(shortName.data()), o->sortKeys, o->columns, &o->views[0]);
  if (!st) st = gHooks.viewCreate(1, textOf(shortName.data()), o->sortKeys, o->columns, &o->views[1]);
  if (st) {
    freeObject(o);
    return internal(st, __LINE__);
  }
  o->ref = info.ref;
  o->messages = uint16_t(messages);
  o->unread = uint16_t(unread);
  o->flag2 = uint16_t(flag2);
  o->longName = info.name;
  // The framework's block repeats the name and counts held in the store's object, so code that
  // changes one must change the other, as pmsRenameFolder does with the name.
  auto* f = new FolderBlock;
  f->ref = info.ref;
  f->messageCount = o->messages;
  f->counterA = o->unread;
  f->counterB = o->flag2;
  f->storeWord = 1;
  f->entries = o->entries;
  o->entries = nullptr;  // the framework frees the block's entry list
  f->name = info.name;
  f->storeData = o;
  *out = f;
  return 0;
}

StatusCode pmsOpenFolder(FolderHandle* out, FolderRef folder) {
  if (StatusCode st = pmsFolderBuild(folder, out)) return st;
  // Only a folder opened through here joins the table. pmsCreateFolder calls pmsFolderBuild
  // directly and may therefore delete the block itself.
  fdrTableAdd(*out);
  return 0;
}

// Releases only the store's part. The block and its entry list stay with the caller, and closing
// the same block again returns 0 because storeData is already null.
StatusCode pmsCloseFolder(FolderHandle folder) {
  if (!folder) return 0;
  auto* o = static_cast<PmsFolderObject*>(folder->storeData);
  folder->storeData = nullptr;
  if (!o) return 0;
  StatusCode failed = 0;
  for (void*& v : o->views) {
    if (v) {
      StatusCode st = gHooks.viewFree(v);
      // A failing view does not end the loop: the rest is still released, and the first failure is
      // what the caller gets.
      if (st && !failed) failed = internal(st, __LINE__);
    }
    v = nullptr;
  }
  freeObject(o);
  return failed;
}

// ---- the simple operations ------------------------------------------------------------------
StatusCode pmsGetChangeStamp(uint32_t* out) { return pmsStoreStamp(out); }

StatusCode pmsGetFolderInfo(FolderRef folder, FolderInfo* out) {
  if (StatusCode st = pmsFolderDbInfo(folder, out)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsListFolders(ListHandle* out, uint16_t) {
  if (StatusCode st = pmsFolderIdList(out)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsGetFolderName(FolderRef folder, uint8_t* name) {
  if (StatusCode st = pmsFolderGetNames(folder, name, nullptr)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsGetFolderType(FolderRef folder, uint32_t* type) {
  if (StatusCode st = pmsFolderDbType(folder, type)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsFindFolderByName(const uint8_t* name, FolderRef* out) {
  const StatusCode st = pmsFolderIdByName(name, out);
  // Not finding the name is an ordinary answer to a lookup, so it is returned without a log entry.
  if (st && st != kPkoNotFound) return logCodeAt(kSrc, st, __LINE__);
  return st;
}

StatusCode pmsReserved1(const uint8_t*) { return kPkoNotBuilt; }
StatusCode pmsReserved2() { return kPkoNotBuilt; }
StatusCode pmsReserved3() { return kPkoNotBuilt; }

// ---- changing folders ------------------------------------------------------------------------
StatusCode pmsCreateFolder(const uint8_t* name, FolderInfo* info, FolderHandle* out) {
  if (out) *out = nullptr;
  if (StatusCode st = reconnectGuard()) return st;
  const PName longName = copyOf(name);
  // The long name must be unique. This is tested before anything is created, so kPmsExists leaves
  // nothing to undo.
  if (pmsFolderExists(longName.data())) return kPmsExists;
  PName shortName{};
  if (StatusCode st = pmsFolderShortName(longName.data(), shortName.data())) return st;
  const PkoSessionState& s = pkoState();
  const std::string shortText = textOf(shortName.data());
  if (StatusCode st = pkoapiCreateMailFolder(s.session, s.savedLogin, shortText)) return internal(st, __LINE__);
  FolderRef ref;
  // Records whether the database took the folder, so the cleanup removes a record only if this
  // call added it.
  bool added = false;
  StatusCode st = pmsSetNetFolderName(s.session, s.savedLogin, shortText, longName.data());
  if (!st) {
    st = pmsFolderDbAdd(longName.data(), shortName.data(), &ref);
    added = st == 0;
  }
  FolderHandle f = nullptr;
  // The folder is built even if the caller wants no handle, so a folder that cannot be opened
  // counts as a failed creation and is undone.
  if (!st) st = pmsFolderBuild(ref, &f);
  if (!st && info) st = pmsFolderDbInfo(ref, info);
  if (st) {
    // Nothing of a half-made folder stays: the handle, the record and the
    // network folder go again.
    if (f) {
      pmsCloseFolder(f);
      if (f->entries) memDisposeHandle(f->entries);
      delete f;
    }
    if (added) pmsFolderDbRemove(ref);
    pkoapiDeleteMailFolder(s.session, s.savedLogin, shortText);
    return tablesFull(st);
  }
  if (out) *out = f;
  else {
    // Without an out pointer nobody would own the block, so it is taken apart here: the store's
    // part first, then the entry list and the block, which pmsCloseFolder leaves alone. The folder
    // itself stays on the service and in the database.
    pmsCloseFolder(f);
    if (f->entries) memDisposeHandle(f->entries);
    delete f;
  }
  return 0;
}

StatusCode pmsDeleteFolder(FolderHandle folder) {
  if (StatusCode st = reconnectGuard()) return st;
  const FolderRef ref = folder->ref;
  PName shortName{};
  if (StatusCode st = pmsFolderGetNames(ref, nullptr, shortName.data())) return st;
  const PkoSessionState& s = pkoState();
  // The network folder goes first; if the service refuses, the record remains and the folder can
  // still be found and deleted later.
  if (StatusCode st = pkoapiDeleteMailFolder(s.session, s.savedLogin, textOf(shortName.data())))
    return internal(st, __LINE__);
  if (StatusCode st = pmsFolderDbRemove(ref)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsEmptyFolder(FolderHandle folder) {
  if (StatusCode st = reconnectGuard()) return st;
  const FolderRef ref = folder->ref;
  PName longName{}, shortName{};
  if (StatusCode st = pmsFolderGetNames(ref, longName.data(), shortName.data())) return st;
  const PkoSessionState& s = pkoState();
  const std::string shortText = textOf(shortName.data());
  // Emptying means deleting the network folder and creating it again under the same short name.
  // The database record is kept throughout, so the folder's reference stays valid.
  if (StatusCode st = pkoapiDeleteMailFolder(s.session, s.savedLogin, shortText)) return internal(st, __LINE__);
  if (StatusCode st = pkoapiCreateMailFolder(s.session, s.savedLogin, shortText)) return internal(st, __LINE__);
  // The recreated folder has lost its long name, so it is set again from the copy read before the
  // deletion.
  if (StatusCode st = pmsSetNetFolderName(s.session, s.savedLogin, shortText, longName.data()))
    return internal(st, __LINE__);
  if (StatusCode st = pmsFolderUpdateCounts(ref, 4, 0, 0)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsRenameFolder(FolderRef folder, const uint8_t* name) {
  if (StatusCode st = reconnectGuard()) return st;
  const PName newLong = copyOf(name);
  PName oldLong{}, oldShort{};
  if (StatusCode st = pmsFolderGetNames(folder, oldLong.data(), oldShort.data())) return st;
  // Returns before the service is contacted if the name is unchanged. The lengths must match as
  // well as the comparison.
  if (intlCompareFlagsP(newLong.data(), oldLong.data(), true) == 0 && newLong[0] == oldLong[0]) return 0;
  PName newShort{};
  if (StatusCode st = pmsFolderShortName(newLong.data(), newShort.data())) return st;
  const PkoSessionState& s = pkoState();
  const std::string oldText = textOf(oldShort.data()), newText = textOf(newShort.data());
  if (StatusCode st = pkoapiRenameMailFolder(s.session, s.savedLogin, oldText, newText))
    return internal(st, __LINE__);
  // These note how far the rename got, so that the undo at the end reverses only steps that
  // succeeded.
  bool displaySet = false, dbRenamed = false;
  StatusCode st = pmsSetNetFolderName(s.session, s.savedLogin, newText, newLong.data());
  displaySet = st == 0;
  if (!st) {
    st = pmsFolderDbRename(folder, newLong.data(), newShort.data());
    dbRenamed = st == 0;
  }
  if (!st) {
    FolderHandle open = nullptr;
    // A folder that is not open needs nothing more, since its name will come from the database
    // when it is next built. An open one has to have its views, its object and its block renamed
    // too.
    if (fdrCacheFind(folder, &open) == 0 && open) {
      if (auto* o = static_cast<PmsFolderObject*>(open->storeData)) {
        for (void* v : o->views)
          if (!st && v) st = gHooks.viewRename(v, newText);
        if (!st) o->longName = newLong;
      }
      if (!st) open->name = newLong;
      // Balances the successful fdrCacheFind and is reached whether or not the views could be
      // renamed.
      fdrRelease(open);
    }
  }
  if (st) {
    // The network folder and its record keep agreeing: both go back.
    if (dbRenamed) pmsFolderDbRename(folder, oldLong.data(), oldShort.data());
    pkoapiRenameMailFolder(s.session, s.savedLogin, newText, oldText);
    // The long name is attached to a folder addressed by its short name, so this has to follow the
    // rename back to oldText.
    if (displaySet) pmsSetNetFolderName(s.session, s.savedLogin, oldText, oldLong.data());
    return tablesFull(internal(st, __LINE__));
  }
  return 0;
}
