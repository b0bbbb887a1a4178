// Settings layer files: each layer is a tiny-database file whose root table
// holds, by position,
//
//   0       u32 1, the format mark
//   1       u32 blob number of the profile list (a list of PStr names)
//   2 + 4k  u32 blob of profile k's numbered id list (u16 SettingIds)
//   3 + 4k  u32 blob of profile k's numbered value list (PStr values)
//   4 + 4k  u32 blob of profile k's named key list (PStr "section.key")
//   5 + 4k  u32 blob of profile k's named value list
//
// A blob holds a list's block as the list manager keeps it, in its portable
// byte order; an empty blob is an empty list. User files hold profile 0 only.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "env.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "stg.h"
#include "stgint.h"
#include "tdb.h"
#include "fil.h"
#include "win.h"

namespace {

// Moves a settings layer between its lists in memory and a tiny-database file. Loads and saves
// work out the path, open the file (creating it when absent), find the profile's first record,
// then read or write the list blobs that the following records point to. An id or key and its
// value are tied together just by having the same place in two parallel lists, so both are built
// and read in one order. The time of the user file is kept between calls, so that a save can tell
// when another session has changed the file. The path source and the opener are function pointers
// that can be replaced.
const char kSrc[] = "\\dev\\stg\\src\\stgfile.cpp";

// Admin and system share product file 35; user and directory share 34. With a directory given, the
// directory layer takes just the file name of 34, cut after the last backslash or colon, and puts
// it straight behind the directory: "D:\DB\" and "C:\P\SET.DAT" give "D:\DB\SET.DAT". The
// directory must therefore end in a separator, as none is added.
void defaultLayerPath(uint8_t layer, const char* directory, char* out, size_t size) {
  if (layer == kStgDir && directory && *directory) {
    std::string name = envProductPathString(34);
    size_t slash = name.find_last_of("\\:");
    std::snprintf(out, size, "%s%s", directory, name.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
    return;
  }
  envProductPath(layer == kStgAdmin || layer == kStgSystem ? 35 : 34, out, size);
}
void (*gLayerPath)(uint8_t, const char*, char*, size_t) = defaultLayerPath;

// A length byte followed by the characters, without a closing zero: "C:\A" becomes 4, 'C', ':',
// '\', 'A'. The length has to fit one byte, so anything past 255 characters is cut.
std::vector<uint8_t> pstrPath(const char* path) {
  const size_t n = std::min<size_t>(std::strlen(path), 255);
  std::vector<uint8_t> p(n + 1, uint8_t(n));
  std::memcpy(p.data() + 1, path, n);
  return p;
}

// Lowest byte first, whatever the machine's own order: bytes 1, 2, 0, 0 give 0x0201, or 513. put32
// is the exact reverse, so the numbers in the root table read the same everywhere.
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void storeStamp(const char* path);

// A record of any length but four counts as a read failure, and *value is then left as it was.
StatusCode readNumber(const StgLayerFile& f, uint32_t position, uint32_t* value) {
  uint8_t b[4] = {};
  uint16_t len = 0;
  if (tdbReadRecord(f.file, f.table, position, 4, &len, b) != 0 || len != 4) {
    return logErrorAt(kSrc, __LINE__)(1318, "record %u", unsigned(position));
  }
  *value = u32(b);
  return 0;
}

// The new record's position is not reported: it follows from the number of records already there.
// Callers must append in the order of the layout.
StatusCode appendNumber(StgLayerFile& f, uint32_t value) {
  uint8_t b[4];
  put32(b, value);
  return tdbInsertRecordAt(f.file, f.table, kTdbAppend, b, 4);
}

// A list's block in portable order, or empty for an empty list.
StatusCode listBytes(ListHandle list, std::vector<uint8_t>* out) {
  out->clear();
  uint16_t n = 0;
  // The empty case returns before any conversion, which gives the zero-length blob that readers
  // take as an empty list.
  if (StatusCode st = lstCount(list, &n)) return st;
  if (n == 0) return 0;
  // The conversion works on the list itself, so the bytes are copied between two calls: 1 turns
  // the elements to portable order, 0 turns them back. Without the second call the caller's list
  // would stay in file order.
  if (StatusCode st = lstConvertElements(1, list)) return st;
  const int32_t size = memGetHandleSizeLong(list);
  const uint8_t* p = memLockHandle(list);
  out->assign(p, p + size);
  memUnlockHandle(list);
  return lstConvertElements(0, list);
}

// After a failed insert *list still holds the partly filled list, so the caller has to dispose of
// it on failure as well as on success. Texts are cut to 255 bytes to fit their length byte.
StatusCode pstrList(const std::vector<std::string>& texts, int16_t type, ListHandle* list) {
  if (StatusCode st = lstCreate(type, kLstVariable, 0, list)) return st;
  for (const std::string& t : texts) {
    const size_t n = std::min<size_t>(t.size(), 255);
    std::vector<uint8_t> p(n + 1, uint8_t(n));
    std::memcpy(p.data() + 1, t.data(), n);
    // The order of texts must survive in the list, since both the record arithmetic for profiles
    // and the pairing of keys with values go by position.
    if (StatusCode st = lstInsertPStr(*list, -1, p.data())) return st;
  }
  return 0;
}

// The texts of a PStr list block read from a blob; the block is checked
// through the list manager, never walked here.
StatusCode textsOf(MemHandle block, std::vector<std::string>* out) {
  out->clear();
  if (!block) return 0;
  // Converts the block in place from portable order, which has to come before the count or any
  // element is read. The caller keeps ownership of the handle.
  if (StatusCode st = lstConvertElements(0, block)) return st;
  uint16_t n = 0;
  if (StatusCode st = lstCount(block, &n)) return st;
  for (uint16_t i = 0; i < n; ++i) {
    // A PStr is at most 256 bytes, the length byte and 255 characters, so the buffer holds the
    // longest one. With 3, 'a', 'b', 'c' in it the text taken is "abc".
    uint8_t buf[258] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(block, i, buf, sizeof buf, &full)) return st;
    out->push_back(std::string(reinterpret_cast<const char*>(buf + 1), std::min<size_t>(buf[0], 256)));
  }
  return 0;
}

// Follows the root table record to its blob and the blob to its texts. An empty blob leaves *out
// untouched rather than clearing it, so callers pass in an empty vector.
StatusCode readBlobTexts(StgLayerFile& f, uint32_t position, std::vector<std::string>* out) {
  uint32_t blob = 0;
  if (StatusCode st = readNumber(f, position, &blob)) return st;
  MemHandle h = nullptr;
  if (tdbReadBlob(f.file, blob, &h) != 0) return logErrorAt(kSrc, __LINE__)(1318, "blob %u", unsigned(blob));
  StatusCode st = (h && memGetHandleSizeLong(h) > 0) ? textsOf(h, out) : 0;
  // The handle from tdbReadBlob belongs to this function and is released whether or not the texts
  // could be read.
  if (h) memDisposeHandle(h);
  return st;
}

// Rewrites the blob under the number it already has, so the root table record that points to it
// needs no change. The list stays the caller's.
StatusCode writeBlob(StgLayerFile& f, uint32_t position, ListHandle list) {
  uint32_t blob = 0;
  if (StatusCode st = readNumber(f, position, &blob)) return st;
  std::vector<uint8_t> bytes;
  if (StatusCode st = listBytes(list, &bytes)) return st;
  if (tdbRewriteBlob(f.file, blob, uint16_t(bytes.size()), bytes.data()) != 0) {
    return logErrorAt(kSrc, __LINE__)(1319, "blob %u", unsigned(blob));
  }
  return 0;
}

// Adds the four records of the next profile. Nothing here checks the position: the table must end
// right after the previous profile, so profile 0 lands on records 2 to 5 and profile 1 on 6 to 9.
StatusCode appendEmptyProfile(StgLayerFile& f) {
  for (int i = 0; i < 4; ++i) {
    uint32_t blob = 0;
    if (tdbCreateBlob(f.file, 0, nullptr, &blob) != 0 || appendNumber(f, blob) != 0) {
      return logErrorAt(kSrc, __LINE__)(1313, nullptr);
    }
  }
  return 0;
}

StatusCode defaultOpener(TdbFile* file, uint32_t* root, const uint8_t* path, uint8_t mode) {
  return tdbOpenFile(file, root, path, mode, 0, 0, 0);
}
// Replaceable through stgSetLayerOpener; a null pointer there brings this default back.
StgLayerOpenFn gOpener = defaultOpener;

// Time of the user layer file when this program last read or wrote it.
uint32_t gUserStamp = 0;
// While false, a save does not compare file times. It is false at start, after stgForgetUserStamp
// and when the file's time could not be read.
bool gStampKnown = false;

void storeStamp(const char* path) {
  TimeValue t = 0;
  gStampKnown = filGetPathTime(path, &t) == 0;
  gUserStamp = t;
}

}  // namespace

// The table is closed before the file that holds it. The time is taken last, after closing, so
// that this program's own writes are included and the next save does not mistake them for another
// session's.
StgLayerFile::~StgLayerFile() {
  if (table) tdbCloseTable(file, table);
  if (file) tdbCloseFile(file);
  if (file && user) storeStamp(path);
}

// Works out the path without opening anything. Only a directory layer with a non-empty directory
// is checked for existence (1316); with none given, the default path is used.
StatusCode stgGetFileInfo(uint8_t layer, const char* directory, char* path, size_t size) {
  if (layer != kStgUser && layer != kStgAdmin && layer != kStgDir && layer != kStgSystem) {
    return logErrorAt(kSrc, __LINE__)(kStgNoLayer, "layer %u", unsigned(layer));
  }
  if (layer == kStgDir && directory && *directory && !filDirExists(directory)) {
    return logErrorAt(kSrc, __LINE__)(1316, "%s", directory);
  }
  gLayerPath(layer, directory, path, size);
  return 0;
}

StatusCode stgOpenLayerFile(uint8_t layer, bool write, const char* directory, StgLayerFile* f) {
  if (f->file) return 0;  // already open
  char path[260];
  if (StatusCode st = stgGetFileInfo(layer, directory, path, sizeof path)) return st;
  if (layer == kStgUser && filExists(path)) {
    TimeValue now = 0;
    filGetPathTime(path, &now);
    // Only a save is refused, and only when an earlier time is known to compare with. A load
    // simply takes the file as it now is.
    if (write && gStampKnown && now != gUserStamp) {
      // Another session wrote the file since we read it: take its settings
      // rather than overwrite them.
      logErrorAt(kSrc, __LINE__)(1329, "%s", path);
      shlError(1329);
      logShownError(1329);
      gStampKnown = false;
      // This replaces the user settings in memory with those of the file, so changes not yet saved
      // are dropped. The nested load opens for reading and records the file's new time, which lets
      // a later save through.
      stgLoadLayerFile(kStgUser, directory, std::string());
      // The user has already been told, and this status is one that the caller's reporting passes
      // on without a second message.
      return kStgNotFound;
    }
    // A write with a known time keeps the old one; it was just found equal.
    if (!write || !gStampKnown) {
      gUserStamp = now;
      gStampKnown = true;
    }
  }
  // Creation closes its own handle before returning, and the file is then opened again below like
  // any other. Failures other than 1324 are not returned here: the second existence check decides
  // what they mean for the layer.
  if (!filExists(path)) {
    std::string profile;
    stgDirProfile(&profile, directory);
    const StatusCode made = stgCreateLayerFile(layer, directory, profile);
    if (made == 1324) return made;
  }
  if (!filExists(path)) {
    if (layer == kStgAdmin) {
      stgSetAdminFileAvailable(false);
      return logErrorAt(kSrc, __LINE__)(1324, "%s", path);
    }
    return kStgNotFound;
  }
  const std::vector<uint8_t> p = pstrPath(path);
  uint32_t root = 0;
  // Repeats only for status 1169 answered with Retry. Cancel gives 104, and other failures leave
  // at once.
  for (;;) {
    const StatusCode st = gOpener(&f->file, &root, p.data(), write ? kTdbModeReadWrite : kTdbModeRead);
    if (st == 0) break;
    f->file = nullptr;
    if (st == 1169) {
      // In use by another session: the user chooses between waiting and giving up.
      std::string text;
      stgLoadString(layer == kStgAdmin || layer == kStgSystem ? 292 : 293, &text);
      std::string caption;
      stgLoadString(kStgDefaultCaption, &caption);
      if (win::MessageBox(0, text.c_str(), caption.c_str(),
                          uint16_t(win::MB_TASKMODAL | win::MB_ICONQUESTION | win::MB_RETRYCANCEL)) == win::IDRETRY) {
        continue;
      }
      return 104;
    }
    // A failed open for writing marks the administrator file unavailable, which also stops
    // stgCreateLayerFile from trying to create it. A failed read leaves that mark alone.
    if (layer == kStgAdmin && write) {
      stgSetAdminFileAvailable(false);
      return logErrorAt(kSrc, __LINE__)(1324, "%s", path);
    }
    return logErrorAt(kSrc, __LINE__)(1315, "%s", path);
  }
  // Set before the table is opened, so that the destructor has what it needs even if a later step
  // fails. From here on errors leave the file open in f, and the owner of f closes it.
  f->user = layer == kStgUser;
  std::snprintf(f->path, sizeof f->path, "%s", path);
  if (tdbOpenTable(f->file, root, &f->table, 0) != 0) {
    f->table = nullptr;
    return logErrorAt(kSrc, __LINE__)(1315, "%s", path);
  }
  uint32_t mark = 0;
  // Record 0 must be readable and hold 1. Loads treat 1333 apart from other open failures: the
  // layer is emptied as usual, but the status is passed on.
  if (readNumber(*f, 0, &mark) != 0 || mark != 1) return logErrorAt(kSrc, __LINE__)(1333, "%s", path);
  return 0;
}

void stgSetLayerPathSource(void (*path)(uint8_t layer, const char* directory, char* out, size_t size)) {
  gLayerPath = path ? path : defaultLayerPath;
}
void stgSetLayerOpener(StgLayerOpenFn open) { gOpener = open ? open : defaultOpener; }
void stgForgetUserStamp() { gStampKnown = false; }

// Builds the records strictly in order: the mark in 0, the one-name profile list in 1, then the
// four empty lists of profile 0 in 2 to 5. The local f closes the file on every way out.
StatusCode stgCreateLayerFile(uint8_t layer, const char* directory, const std::string& profile) {
  char path[260];
  if (StatusCode st = stgGetFileInfo(layer, directory, path, sizeof path)) return st;
  // Opening a missing administrator file then finds it still missing and reports 1324.
  if (layer == kStgAdmin && !stgAdminFileAvailable()) return kStgNotFound;  // nothing to create
  const std::vector<uint8_t> p = pstrPath(path);
  StgLayerFile f;
  uint32_t root = 0;
  if (StatusCode st = tdbCreateFile(&f.file, &root, p.data(), kTdbModeReadWrite, 0, 512, 0, 0)) {
    f.file = nullptr;
    if (layer == kStgAdmin) {
      stgSetAdminFileAvailable(false);
      return logErrorAt(kSrc, __LINE__)(1324, "%s", path);
    }
    return st;
  }
  f.user = layer == kStgUser;
  std::snprintf(f.path, sizeof f.path, "%s", path);
  if (StatusCode st = tdbOpenTable(f.file, root, &f.table, 0)) {
    f.table = nullptr;
    return st;
  }
  ListHandle names = nullptr;
  StatusCode st = pstrList({profile}, 4, &names);
  std::vector<uint8_t> bytes;
  if (!st) st = listBytes(names, &bytes);
  // The list is no longer needed once its bytes are copied, and it may exist even when building it
  // failed.
  if (names) memDisposeHandle(names);
  uint32_t blob = 0;
  uint8_t mark[4];
  put32(mark, 1);
  // A new root table starts with an empty record 0: the mark replaces it.
  if (!st) st = tdbReplaceRecord(f.file, f.table, 0, mark, 4);
  // The blob has to exist before its number can be appended as record 1.
  if (!st) st = tdbCreateBlob(f.file, uint16_t(bytes.size()), bytes.data(), &blob);
  if (!st) st = appendNumber(f, blob);
  if (st) return logErrorAt(kSrc, __LINE__)(1313, "%s", path);
  return appendEmptyProfile(f);
}

// First record of the profile in an open layer file; with add a missing
// profile is appended with four empty lists.
StatusCode stgFindProfile(StgLayerFile& f, const std::string& profile, bool add, uint32_t* first) {
  std::vector<std::string> names;
  // The place in this list is the profile's k, and records follow from it: the second name has k =
  // 1 and starts at record 6. Names are compared exactly, including case.
  if (readBlobTexts(f, 1, &names) != 0) return logErrorAt(kSrc, __LINE__)(1319, "profile list");
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == profile) {
      *first = uint32_t(2 + 4 * k);
      return 0;
    }
  }
  // Not logged, as a missing profile can be an ordinary answer for the caller.
  if (!add) return 1320;
  // The new name must go last and existing names must keep their places, because the four new
  // records are appended at the end of the table. With one profile present the new one gets k = 1
  // and record 6.
  names.push_back(profile);
  ListHandle list = nullptr;
  StatusCode st = pstrList(names, 4, &list);
  if (!st) st = writeBlob(f, 1, list);
  if (list) memDisposeHandle(list);
  if (st) return 1321;
  if (appendEmptyProfile(f) != 0) return 1321;
  *first = uint32_t(2 + 4 * (names.size() - 1));
  return 0;
}

// The add flag also picks the open mode, since adding a profile writes to the file. The file is
// closed again on return; just the record number is handed back.
StatusCode stgFindProfileRecord(uint8_t layer, const char* directory, const std::string& profile, bool add,
                                uint32_t* first) {
  StgLayerFile f;
  if (StatusCode st = stgOpenLayerFile(layer, add, directory, &f)) return st;
  return stgFindProfile(f, profile, add, first);
}

StatusCode stgReadProfileList(uint8_t layer, const char* directory, std::vector<std::string>* names) {
  names->clear();
  // The other layers keep a single profile, so a list of names is refused for them.
  if (layer != kStgAdmin && layer != kStgSystem) return logErrorAt(kSrc, __LINE__)(kStgNoLayer, nullptr);
  StgLayerFile f;
  if (StatusCode st = stgOpenLayerFile(layer, false, directory, &f)) return st;
  return readBlobTexts(f, 1, names);
}

namespace {

// A kind's two lists as stored: numbered ids (u16) with their values, or
// named keys with their values.
struct KindLists {
  std::vector<SettingId> ids;
  std::vector<std::string> keys;  // named keys; numbered: unused
  std::vector<std::string> values;
};

// Called before a file is opened, so a bad kind cannot cause one to be created.
StatusCode checkKind(uint8_t kind) {
  if (kind == kStgKindNumbered || kind == kStgKindNamed) return 0;
  return logErrorAt(kSrc, __LINE__)(kStgBadKind, "kind %u", unsigned(kind));
}

// The first of the kind's two records: numbered at the profile's first
// record, named two records later.
uint32_t kindRecord(uint32_t first, uint8_t kind) { return kind == kStgKindNumbered ? first : first + 2; }

StatusCode readIds(StgLayerFile& f, uint32_t position, std::vector<SettingId>* ids) {
  uint32_t blob = 0;
  if (StatusCode st = readNumber(f, position, &blob)) return st;
  MemHandle h = nullptr;
  if (tdbReadBlob(f.file, blob, &h) != 0) return logErrorAt(kSrc, __LINE__)(1318, "blob %u", unsigned(blob));
  StatusCode st = 0;
  if (h && memGetHandleSizeLong(h) > 0) {
    st = lstConvertElements(0, h);
    uint16_t n = 0;
    if (!st) st = lstCount(h, &n);
    for (uint16_t i = 0; !st && i < n; ++i) {
      uint8_t w[2] = {};
      uint16_t full = 0;
      st = lstGetEx(h, i, w, 2, &full);
      // Low byte first: 0x41, 0x01 gives id 0x0141. An id added by a failing read does no harm, as
      // the loop ends and the whole result is reported as an error.
      ids->push_back(SettingId(w[0] | (w[1] << 8)));
    }
  }
  if (h) memDisposeHandle(h);
  if (st) return logErrorAt(kSrc, __LINE__)(1318, "id list");
  return 0;
}

// The values are in the record right after the ids or keys. For a profile starting at 6, numbered
// lists are in 6 and 7, named ones in 8 and 9.
StatusCode readKind(StgLayerFile& f, uint32_t first, uint8_t kind, KindLists* out) {
  const uint32_t at = kindRecord(first, kind);
  StatusCode st = kind == kStgKindNumbered ? readIds(f, at, &out->ids) : readBlobTexts(f, at, &out->keys);
  if (!st) st = readBlobTexts(f, at + 1, &out->values);
  if (st) return st;
  const size_t n = kind == kStgKindNumbered ? out->ids.size() : out->keys.size();
  // Entry i of one list belongs to entry i of the other, so with unequal lengths the pairs cannot
  // be trusted and nothing is handed on.
  if (out->values.size() != n) return logErrorAt(kSrc, __LINE__)(1318, "lists of unequal length");
  return 0;
}

// Replaces the kind's stored lists as a whole with what the layer holds in memory. Both lists are
// built before the first blob is written, so a failure while building leaves the file's lists as
// they were.
StatusCode writeKind(StgLayerFile& f, uint8_t layer, uint32_t first, uint8_t kind) {
  ListHandle keys = nullptr, values = nullptr;
  std::vector<std::string> vals;
  StatusCode st = 0;
  if (kind == kStgKindNumbered) {
    st = lstCreate(7, 2, 0, &keys);
    for (const StgEntry& e : stgLayerEntries(layer)) {
      uint8_t w[2] = {uint8_t(e.id), uint8_t(e.id >> 8)};
      // After a failure the loop runs on without inserting; the status stops the writes further
      // down.
      if (!st) st = lstInsert(keys, -1, w, 2);
      vals.push_back(e.value);
    }
  } else {
    std::vector<std::string> names;
    for (const StgNamedEntry& e : stgLayerNamedEntries(layer)) {
      names.push_back(e.name);
      vals.push_back(e.value);
    }
    st = pstrList(names, 4, &keys);
  }
  if (!st) st = pstrList(vals, 4, &values);
  const uint32_t at = kindRecord(first, kind);
  if (!st) st = writeBlob(f, at, keys);
  if (!st) st = writeBlob(f, at + 1, values);
  for (ListHandle l : {keys, values})
    if (l) memDisposeHandle(l);
  return st ? 1319 : 0;
}

bool hasProfiles(uint8_t layer) { return layer == kStgAdmin || layer == kStgSystem; }

// The open file and the profile's first record for a save (a missing
// profile of layers 3 and 6 is added) or a load.
StatusCode openForProfile(uint8_t layer, const char* directory, const std::string& profile, bool write,
                          StgLayerFile* f, uint32_t* first) {
  *first = 2;
  if (StatusCode st = stgOpenLayerFile(layer, write, directory, f)) return st;
  // For a save, write doubles as the permission to add the profile.
  if (hasProfiles(layer)) return stgFindProfile(*f, profile, write, first);
  return 0;
}

}  // namespace

StatusCode stgSaveLayer(uint8_t layer, uint8_t kind, const std::string& profile, const char* directory) {
  if (StatusCode st = checkKind(kind)) return st;
  StgLayerFile f;
  uint32_t first = 2;
  if (StatusCode st = openForProfile(layer, directory, profile, true, &f, &first)) return st;
  return writeKind(f, layer, first, kind);
}

StatusCode stgLoadLayer(uint8_t layer, uint8_t kind, const std::string& profile, const char* directory) {
  if (StatusCode st = checkKind(kind)) return st;
  std::string name = profile;
  // Done before the layer's file is opened, because validation opens and closes the administrator
  // file itself. An unknown name has become the default profile by the time this returns, so the
  // status is not needed.
  if (hasProfiles(layer)) stgValidateProfile(&name, directory);
  StgLayerFile f;
  uint32_t first = 2;
  if (StatusCode st = stgOpenLayerFile(layer, false, directory, &f)) {
    // A missing directory or a wrong layer number is the caller's mistake and leaves the lists in
    // memory as they are.
    if (st == 1316 || st == kStgNoLayer) return st;
    // A file that cannot be opened gives empty lists.
    if (kind == kStgKindNumbered) stgSetLayerNumbered(layer, {}, {});
    else stgSetLayerNamed(layer, {}, {});
    return st == 1333 ? st : 0;
  }
  if (hasProfiles(layer)) {
    // A profile missing from the file gives 1320 here, and the layer keeps its present contents.
    if (StatusCode st = stgFindProfile(f, name, false, &first)) return st;
  }
  KindLists lists;
  if (StatusCode st = readKind(f, first, kind, &lists)) return st;
  return kind == kStgKindNumbered ? stgSetLayerNumbered(layer, lists.ids, lists.values)
                                  : stgSetLayerNamed(layer, lists.keys, lists.values);
}

// Both kinds in one opening of the file.
StatusCode stgSaveLayerFile(uint8_t layer, const char* directory, const std::string& profile) {
  StgLayerFile f;
  uint32_t first = 2;
  // One opening means one time check and one Retry question for both kinds, and the user file's
  // time is recorded once, after both are written.
  if (StatusCode st = openForProfile(layer, directory, profile, true, &f, &first)) return st;
  if (StatusCode st = writeKind(f, layer, first, kStgKindNumbered)) return st;
  return writeKind(f, layer, first, kStgKindNamed);
}

// Both kinds; the layer changes only when both were read.
StatusCode stgLoadLayerFile(uint8_t layer, const char* directory, const std::string& profile) {
  std::string name = profile;
  if (hasProfiles(layer)) stgValidateProfile(&name, directory);
  StgLayerFile f;
  uint32_t first = 2;
  if (StatusCode st = stgOpenLayerFile(layer, false, directory, &f)) {
    // These two return before the layer is emptied; the other open failures go on to clear it.
    if (st == 1316 || st == kStgNoLayer) return st;
    stgNewLayerLists(layer);  // a file that cannot be opened gives empty lists
    return st == 1333 ? st : 0;
  }
  if (hasProfiles(layer)) {
    if (StatusCode st = stgFindProfile(f, name, false, &first)) return st;
  }
  // Both kinds are collected in locals first, so an error in the named lists cannot leave the
  // layer with new numbered values and old named ones.
  KindLists numbered, named;
  if (StatusCode st = readKind(f, first, kStgKindNumbered, &numbered)) return st;
  if (StatusCode st = readKind(f, first, kStgKindNamed, &named)) return st;
  return stgSetLayerContents(layer, numbered.ids, numbered.values, named.keys, named.values);
}
