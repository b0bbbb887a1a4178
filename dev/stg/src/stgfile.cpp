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

const char kSrc[] = "\\dev\\stg\\src\\stgfile.cpp";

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

std::vector<uint8_t> pstrPath(const char* path) {
  const size_t n = std::min<size_t>(std::strlen(path), 255);
  std::vector<uint8_t> p(n + 1, uint8_t(n));
  std::memcpy(p.data() + 1, path, n);
  return p;
}

uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void storeStamp(const char* path);

// An open layer file; closing the user layer's file remembers its time.
struct OpenLayer {
  TdbFile file = nullptr;
  TdbTable table = nullptr;
  bool user = false;
  char path[260] = {};
  ~OpenLayer() {
    if (table) tdbCloseTable(file, table);
    if (file) tdbCloseFile(file);
    if (file && user) storeStamp(path);
  }
};

StatusCode readNumber(const OpenLayer& f, uint32_t position, uint32_t* value) {
  uint8_t b[4] = {};
  uint16_t len = 0;
  if (tdbReadRecord(f.file, f.table, position, 4, &len, b) != 0 || len != 4) {
    return logErrorAt(kSrc, __LINE__)(1318, "record %u", unsigned(position));
  }
  *value = u32(b);
  return 0;
}

StatusCode appendNumber(OpenLayer& f, uint32_t value) {
  uint8_t b[4];
  put32(b, value);
  return tdbInsertRecordAt(f.file, f.table, kTdbAppend, b, 4);
}

// A list's block in portable order, or empty for an empty list.
StatusCode listBytes(ListHandle list, std::vector<uint8_t>* out) {
  out->clear();
  uint16_t n = 0;
  if (StatusCode st = lstCount(list, &n)) return st;
  if (n == 0) return 0;
  if (StatusCode st = lstConvertElements(1, list)) return st;
  const int32_t size = memGetHandleSizeLong(list);
  const uint8_t* p = memLockHandle(list);
  out->assign(p, p + size);
  memUnlockHandle(list);
  return lstConvertElements(0, list);
}

StatusCode pstrList(const std::vector<std::string>& texts, int16_t type, ListHandle* list) {
  if (StatusCode st = lstCreate(type, kLstVariable, 0, list)) return st;
  for (const std::string& t : texts) {
    const size_t n = std::min<size_t>(t.size(), 255);
    std::vector<uint8_t> p(n + 1, uint8_t(n));
    std::memcpy(p.data() + 1, t.data(), n);
    if (StatusCode st = lstInsertPStr(*list, -1, p.data())) return st;
  }
  return 0;
}

// The texts of a PStr list block read from a blob; the block is checked
// through the list manager, never walked here.
StatusCode textsOf(MemHandle block, std::vector<std::string>* out) {
  out->clear();
  if (!block) return 0;
  if (StatusCode st = lstConvertElements(0, block)) return st;
  uint16_t n = 0;
  if (StatusCode st = lstCount(block, &n)) return st;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t buf[258] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(block, i, buf, sizeof buf, &full)) return st;
    out->push_back(std::string(reinterpret_cast<const char*>(buf + 1), std::min<size_t>(buf[0], 256)));
  }
  return 0;
}

StatusCode readBlobTexts(OpenLayer& f, uint32_t position, std::vector<std::string>* out) {
  uint32_t blob = 0;
  if (StatusCode st = readNumber(f, position, &blob)) return st;
  MemHandle h = nullptr;
  if (tdbReadBlob(f.file, blob, &h) != 0) return logErrorAt(kSrc, __LINE__)(1318, "blob %u", unsigned(blob));
  StatusCode st = (h && memGetHandleSizeLong(h) > 0) ? textsOf(h, out) : 0;
  if (h) memDisposeHandle(h);
  return st;
}

StatusCode writeBlob(OpenLayer& f, uint32_t position, ListHandle list) {
  uint32_t blob = 0;
  if (StatusCode st = readNumber(f, position, &blob)) return st;
  std::vector<uint8_t> bytes;
  if (StatusCode st = listBytes(list, &bytes)) return st;
  if (tdbRewriteBlob(f.file, blob, uint16_t(bytes.size()), bytes.data()) != 0) {
    return logErrorAt(kSrc, __LINE__)(1319, "blob %u", unsigned(blob));
  }
  return 0;
}

StatusCode appendEmptyProfile(OpenLayer& f) {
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
StgLayerOpenFn gOpener = defaultOpener;

// Time of the user layer file when this program last read or wrote it.
uint32_t gUserStamp = 0;
bool gStampKnown = false;

void storeStamp(const char* path) {
  TimeValue t = 0;
  gStampKnown = filGetPathTime(path, &t) == 0;
  gUserStamp = t;
}

StatusCode layerPath(uint8_t layer, const char* directory, char* path, size_t size) {
  if (layer != kStgUser && layer != kStgAdmin && layer != kStgDir && layer != kStgSystem) {
    return logErrorAt(kSrc, __LINE__)(kStgNoLayer, "layer %u", unsigned(layer));
  }
  if (layer == kStgDir && directory && *directory && !filDirExists(directory)) {
    return logErrorAt(kSrc, __LINE__)(1316, "%s", directory);
  }
  gLayerPath(layer, directory, path, size);
  return 0;
}

StatusCode openLayer(uint8_t layer, const char* directory, bool write, OpenLayer* f) {
  char path[260];
  if (StatusCode st = layerPath(layer, directory, path, sizeof path)) return st;
  if (layer == kStgUser && filExists(path)) {
    TimeValue now = 0;
    filGetPathTime(path, &now);
    if (write && gStampKnown && now != gUserStamp) {
      // Another session wrote the file since we read it: take its settings
      // rather than overwrite them.
      logErrorAt(kSrc, __LINE__)(1329, "%s", path);
      shlError(1329);
      logShownError(1329);
      gStampKnown = false;
      stgLoadLayerFile(kStgUser, directory, std::string());
      return kStgNotFound;
    }
    if (!write || !gStampKnown) {
      gUserStamp = now;
      gStampKnown = true;
    }
  }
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
    if (layer == kStgAdmin && write) {
      stgSetAdminFileAvailable(false);
      return logErrorAt(kSrc, __LINE__)(1324, "%s", path);
    }
    return logErrorAt(kSrc, __LINE__)(1315, "%s", path);
  }
  f->user = layer == kStgUser;
  std::snprintf(f->path, sizeof f->path, "%s", path);
  if (tdbOpenTable(f->file, root, &f->table, 0) != 0) {
    f->table = nullptr;
    return logErrorAt(kSrc, __LINE__)(1315, "%s", path);
  }
  uint32_t mark = 0;
  if (readNumber(*f, 0, &mark) != 0 || mark != 1) return logErrorAt(kSrc, __LINE__)(1333, "%s", path);
  return 0;
}

}  // namespace

void stgSetLayerPathSource(void (*path)(uint8_t layer, const char* directory, char* out, size_t size)) {
  gLayerPath = path ? path : defaultLayerPath;
}
void stgSetLayerOpener(StgLayerOpenFn open) { gOpener = open ? open : defaultOpener; }
void stgForgetUserStamp() { gStampKnown = false; }

StatusCode stgLayerFilePath(uint8_t layer, const char* directory, char* out, size_t size) {
  return layerPath(layer, directory, out, size);
}

StatusCode stgCreateLayerFile(uint8_t layer, const char* directory, const std::string& profile) {
  char path[260];
  if (StatusCode st = layerPath(layer, directory, path, sizeof path)) return st;
  if (layer == kStgAdmin && !stgAdminFileAvailable()) return kStgNotFound;  // nothing to create
  const std::vector<uint8_t> p = pstrPath(path);
  OpenLayer f;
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
  if (names) memDisposeHandle(names);
  uint32_t blob = 0;
  uint8_t mark[4];
  put32(mark, 1);
  // A new root table starts with an empty record 0: the mark replaces it.
  if (!st) st = tdbReplaceRecord(f.file, f.table, 0, mark, 4);
  if (!st) st = tdbCreateBlob(f.file, uint16_t(bytes.size()), bytes.data(), &blob);
  if (!st) st = appendNumber(f, blob);
  if (st) return logErrorAt(kSrc, __LINE__)(1313, "%s", path);
  return appendEmptyProfile(f);
}

namespace {

// First record of the profile in an open layer file; with add a missing
// profile is appended with four empty lists.
StatusCode findProfile(OpenLayer& f, const std::string& profile, bool add, uint32_t* first) {
  std::vector<std::string> names;
  if (readBlobTexts(f, 1, &names) != 0) return logErrorAt(kSrc, __LINE__)(1319, "profile list");
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == profile) {
      *first = uint32_t(2 + 4 * k);
      return 0;
    }
  }
  if (!add) return 1320;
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

}  // namespace

StatusCode stgFindProfileRecord(uint8_t layer, const char* directory, const std::string& profile, bool add,
                                uint32_t* first) {
  OpenLayer f;
  if (StatusCode st = openLayer(layer, directory, add, &f)) return st;
  return findProfile(f, profile, add, first);
}

StatusCode stgReadProfileList(uint8_t layer, const char* directory, std::vector<std::string>* names) {
  names->clear();
  if (layer != kStgAdmin && layer != kStgSystem) return logErrorAt(kSrc, __LINE__)(kStgNoLayer, nullptr);
  OpenLayer f;
  if (StatusCode st = openLayer(layer, directory, false, &f)) return st;
  return readBlobTexts(f, 1, names);
}

StatusCode stgSaveLayerFile(uint8_t layer, const char* directory, const std::string& profile) {
  uint32_t first = 2;
  OpenLayer f;
  if (StatusCode st = openLayer(layer, directory, true, &f)) return st;
  if (layer == kStgAdmin || layer == kStgSystem) {
    if (StatusCode st = findProfile(f, profile, true, &first)) return st;
  }
  ListHandle ids = nullptr, values = nullptr, keys = nullptr, keyValues = nullptr;
  std::vector<std::string> vals, ks, kvs;
  StatusCode st = lstCreate(7, 2, 0, &ids);
  for (const StgEntry& e : stgLayerEntries(layer)) {
    uint8_t w[2] = {uint8_t(e.id), uint8_t(e.id >> 8)};
    if (!st) st = lstInsert(ids, -1, w, 2);
    vals.push_back(e.value);
  }
  for (const StgNamedEntry& e : stgLayerNamedEntries(layer)) {
    ks.push_back(e.name);
    kvs.push_back(e.value);
  }
  if (!st) st = pstrList(vals, 4, &values);
  if (!st) st = pstrList(ks, 4, &keys);
  if (!st) st = pstrList(kvs, 4, &keyValues);
  if (!st) st = writeBlob(f, first, ids);
  if (!st) st = writeBlob(f, first + 1, values);
  if (!st) st = writeBlob(f, first + 2, keys);
  if (!st) st = writeBlob(f, first + 3, keyValues);
  for (ListHandle l : {ids, values, keys, keyValues})
    if (l) memDisposeHandle(l);
  return st ? 1319 : 0;
}

StatusCode stgLoadLayerFile(uint8_t layer, const char* directory, const std::string& profile) {
  uint32_t first = 2;
  std::string name = profile;
  if (layer == kStgAdmin || layer == kStgSystem) stgValidateProfile(&name, directory);
  OpenLayer f;
  if (StatusCode st = openLayer(layer, directory, false, &f)) {
    if (st == 1316 || st == kStgNoLayer) return st;
    stgNewLayerLists(layer);  // a file that cannot be opened gives empty lists
    return st == 1333 ? st : 0;
  }
  if (layer == kStgAdmin || layer == kStgSystem) {
    if (StatusCode st = findProfile(f, name, false, &first)) return st;
  }
  std::vector<SettingId> ids;
  uint32_t blob = 0;
  if (StatusCode st = readNumber(f, first, &blob)) return st;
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
      ids.push_back(SettingId(w[0] | (w[1] << 8)));
    }
  }
  if (h) memDisposeHandle(h);
  if (st) return logErrorAt(kSrc, __LINE__)(1318, "id list");
  std::vector<std::string> values, keys, keyValues;
  if ((st = readBlobTexts(f, first + 1, &values)) != 0) return st;
  if ((st = readBlobTexts(f, first + 2, &keys)) != 0) return st;
  if ((st = readBlobTexts(f, first + 3, &keyValues)) != 0) return st;
  if (values.size() != ids.size() || keys.size() != keyValues.size()) {
    return logErrorAt(kSrc, __LINE__)(1318, "lists of unequal length");
  }
  return stgSetLayerContents(layer, ids, values, keys, keyValues);
}
