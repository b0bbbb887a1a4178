// Settings store: start-up and shut-down, administrator profiles and the
// operations that move whole layers between the user, per-directory and
// system slots.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "stg.h"
#include "stgint.h"

namespace {

// Decides which layer is loaded, saved or copied, and when, and leaves the file format to the
// layer file functions. Start-up loads the user layer first, since its profile setting selects
// what is read from the administrator file; in the same way the directory layer names the profile
// for the system layer. Copies between layers go through one helper that replaces the target's
// lists entirely. Load and save failures pass through one reporting step, so the user sees a
// message once and callers get a single status.
const char kSrc[] = "\\dev\\stg\\src\\stglife.cpp";

void defaultProductPath(uint16_t file, char* out, size_t size) { envProductPath(ProductFileId(file), out, size); }
// Replaceable through stgSetProductPathSource; null restores the default.
void (*gProductPath)(uint16_t, char*, size_t) = defaultProductPath;
bool gCached40C3 = false;

std::string defaultProfile() {
  std::string s;
  stgLoadString(kStgDefaultProfile, &s);
  return s;
}

// A failure is recorded, shown to the user once here, and logged as shown;
// callers see 105.
StatusCode reported(StatusCode st, int line, const char* what) {
  // kStgNotFound passes silently: in the case of a user file changed by another session, the
  // message has already been shown.
  if (st == 0 || st == kStgNotFound) return st;
  logErrorAt(kSrc, line)(st, "%s", what);
  shlError(st);
  logShownError(st);
  return kStgNotFound;
}

bool sameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because toupper is undefined for negative values, which a plain
           // char above 127 can have.
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

std::string userProfile() {
  std::string p;
  uint8_t used = 0;
  // An absent and an empty profile setting both mean the default profile.
  if (stgGet(kStgUser, kStgKindValue, kStgProfile, &p, &used) != 0 || p.empty()) p = defaultProfile();
  return p;
}

// Per group base id, the items whose numbered values differ between two entry lists.
std::vector<std::pair<SettingId, uint32_t>> changedGroups(const std::vector<StgEntry>& a,
                                                          const std::vector<StgEntry>& b) {
  std::vector<std::pair<SettingId, uint32_t>> groups;
  auto note = [&](SettingId id) {
    // The base drops the low six bits and the mask bit comes from the low four: id 0x43 gives base
    // 0x40 and mask 0x8. Bits 4 and 5 enter neither, so 0x53 marks the same item of the same
    // group.
    const SettingId base = SettingId(id & 0xFFC0);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == base; });
    if (it == groups.end()) it = groups.insert(groups.end(), {base, 0});
    it->second |= uint32_t(1) << (id & 15);
  };
  // This pass finds changed and removed ids; the second needs to look just for ids new in b.
  for (const StgEntry& e : a) {
    auto it = std::find_if(b.begin(), b.end(), [&](const StgEntry& x) { return x.id == e.id; });
    if (it == b.end() || it->value != e.value) note(e.id);
  }
  for (const StgEntry& e : b) {
    if (std::none_of(a.begin(), a.end(), [&](const StgEntry& x) { return x.id == e.id; })) note(e.id);
  }
  return groups;
}

// Both source lists are copied before the target is freed. Entries keep their order, which
// preserves the ascending ids that stgSetLayerContents requires. The source layer is left as it
// is; the move functions free it afterwards.
void copyLayer(uint8_t from, uint8_t to, bool skipDeleted) {
  const std::vector<StgEntry> entries = stgLayerEntries(from);
  const std::vector<StgNamedEntry> named = stgLayerNamedEntries(from);
  std::vector<uint16_t> ids;
  std::vector<std::string> values, keys, keyValues;
  for (const StgEntry& e : entries) {
    if (skipDeleted && e.value.empty()) continue;  // a deleted setting
    ids.push_back(e.id);
    values.push_back(e.value);
  }
  for (const StgNamedEntry& e : named) {
    if (skipDeleted && e.value.empty()) continue;
    keys.push_back(e.name);
    keyValues.push_back(e.value);
  }
  stgFreeLayerLists(to);
  stgSetLayerContents(to, ids, values, keys, keyValues);
}

}  // namespace

void stgSetProductPathSource(void (*path)(uint16_t, char*, size_t)) {
  gProductPath = path ? path : defaultProductPath;
}
bool stgCachedFlag() { return gCached40C3; }

void stgDirProfile(std::string* out, const char* directory) {
  *out = defaultProfile();
  std::string dir;
  // Without a directory the user directory is looked up instead, or an empty text if there is
  // none.
  if (directory && *directory) {
    dir = directory;
  } else {
    const char* user = envDirectories().entry[kDirUser];
    dir = user ? user : "";
  }
  char path[260];
  gProductPath(42, path, sizeof path);
  StreamHandle s = 0;
  if (fstrOpen(path, "r", "r", &s) != 0) return;  // no assignments: the default
  std::string text;
  uint8_t buf[512];
  for (;;) {
    uint16_t got = 0;
    if (fstrRead(&s, buf, sizeof buf, &got) != 0 || got == 0) break;
    // The whole file is gathered before it is split, because a line may run across two 512-byte
    // reads.
    text.append(reinterpret_cast<const char*>(buf), got);
  }
  fstrClose(&s);
  size_t start = 0;
  while (start < text.size()) {
    // Either character ends a line, so "\r\n" yields an extra empty line, which the field check
    // below skips.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > 280) continue;  // longer than a line may be
    std::vector<std::string> fields;
    size_t f = 0;
    for (;;) {
      const size_t comma = line.find(',', f);
      fields.push_back(line.substr(f, comma == std::string::npos ? std::string::npos : comma - f));
      if (comma == std::string::npos) break;
      f = comma + 1;
    }
    // The second field is the profile and the third the directory; the first must merely be
    // present, and further fields are ignored. "x,Sales,C:\DB" assigns Sales to "C:\DB\".
    if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty()) continue;
    std::string where = fields[2];
    // Only the file's side gets a missing backslash, so dir has to come with one to match. The
    // first matching line wins.
    if (where.back() != '\\') where += '\\';
    if (sameNoCase(where, dir)) {
      *out = fields[1];
      return;
    }
  }
}

StatusCode stgValidateProfile(std::string* name, const char* directory) {
  const std::string def = defaultProfile();
  // The default profile is valid without a look at the administrator file.
  if (*name == def) return 0;
  std::vector<std::string> names;
  // An unreadable list counts the same as an unknown name: the name is replaced by the default, so
  // callers may ignore the status and still go on with a usable profile.
  if (stgReadProfileList(kStgAdmin, directory, &names) == 0 &&
      std::find(names.begin(), names.end(), *name) != names.end()) {
    return 0;
  }
  *name = def;
  return kStgUnknownProfile;
}

StatusCode stgLoadDirProfile(const char* directory, std::string* out) {
  // A file that cannot be opened usually still gives 0 with an empty layer, and then leads to the
  // default profile below. The assignments are consulted for the errors the load does report, such
  // as a missing directory.
  if (stgLoadLayerFile(kStgDir, directory, std::string()) != 0) {
    stgDirProfile(out, directory);
    return 0;
  }
  std::string p;
  uint8_t used = 0;
  if (stgGet(kStgDir, kStgKindValue, kStgProfile, &p, &used) != 0 || p.empty()) p = defaultProfile();
  StatusCode st = stgValidateProfile(&p, directory);
  *out = p;
  return st;
}

StatusCode stgLoadUserLayer() {
  return reported(stgLoadLayerFile(kStgUser, nullptr, std::string()), __LINE__, "user settings");
}

StatusCode stgLoadAdminLayer() {
  // Reads the profile from the user layer in memory, so that layer must be loaded before this is
  // called.
  std::string profile = userProfile();
  stgValidateProfile(&profile);
  return reported(stgLoadLayerFile(kStgAdmin, nullptr, profile), __LINE__, "administrator settings");
}

StatusCode stgSaveUserLayer() {
  // Nothing is written while neither kind has changed. The marks are cleared only after a
  // successful save, so a failed one is tried again by the next call.
  if (!stgNumberedDirty() && !stgNamedDirty()) return 0;
  StatusCode st = reported(stgSaveLayerFile(kStgUser, nullptr, std::string()), __LINE__, "saving user settings");
  if (st == 0) stgClearDirty();
  return st;
}

StatusCode stgLoadDirLayer(const char* directory) {
  return reported(stgLoadLayerFile(kStgDir, directory, std::string()), __LINE__, "directory settings");
}

StatusCode stgSaveDirLayer(const char* directory) {
  // Saves without asking for changes first, unlike the user layer.
  return reported(stgSaveLayerFile(kStgDir, directory, std::string()), __LINE__, "saving directory settings");
}

StatusCode stgLoadDirAndSystem(const char* directory) {
  // The directory layer has to be in memory before its profile setting can be read; if loading it
  // fails, the system layer is not touched.
  if (StatusCode st = stgLoadDirLayer(directory)) return st;
  std::string profile;
  uint8_t used = 0;
  if (stgGet(kStgDir, kStgKindValue, kStgProfile, &profile, &used) != 0 || profile.empty()) {
    profile = defaultProfile();
  }
  return reported(stgLoadLayerFile(kStgSystem, directory, profile), __LINE__, "system settings");
}

StatusCode stgSystemIntoDir(const std::string& profile, const char* directory) {
  if (StatusCode st = reported(stgLoadLayerFile(kStgSystem, directory, profile), __LINE__, "system settings")) {
    return st;
  }
  stgMoveSystemToDir();
  return 0;
}

void stgCopyDirToSystem() { copyLayer(kStgDir, kStgSystem, false); }
// Leaves out entries with empty values, which stand for deleted settings; the other layer copies
// keep them.
void stgCopyUserToDir() { copyLayer(kStgUser, kStgDir, true); }
void stgMoveDirToSystem() {
  copyLayer(kStgDir, kStgSystem, false);
  stgFreeLayerLists(kStgDir);
}
void stgMoveSystemToDir() {
  copyLayer(kStgSystem, kStgDir, false);
  stgFreeLayerLists(kStgSystem);
}
void stgNewDirAndSystemLists() {
  stgNewLayerLists(kStgDir);
  stgNewLayerLists(kStgSystem);
}
void stgFreeDirAndSystem() {
  stgFreeLayerLists(kStgDir);
  stgFreeLayerLists(kStgSystem);
}

StatusCode stgPromoteDirToUser() {
  // A real copy, taken before the user layer is replaced, since the notifications need both states
  // to compare.
  const std::vector<StgEntry> before = stgLayerEntries(kStgUser);
  copyLayer(kStgDir, kStgUser, false);
  stgFreeLayerLists(kStgDir);
  const std::vector<StgEntry> after = stgLayerEntries(kStgUser);
  for (const auto& g : changedGroups(before, after)) stgNotifyGroup(g.first, g.second);
  // stgSaveUserLayer returns without writing unless a change is marked.
  stgSetDirty();
  return stgSaveUserLayer();
}

StatusCode stgInit() {
  char path[260];
  gProductPath(18, path, sizeof path);
  // Checked before any state is reset, so a missing product file leaves the store as it was.
  if (!filExists(path)) return logErrorAt(kSrc, __LINE__)(kStgNoProductFile, "%s", path);
  for (uint8_t layer : {kStgUser, kStgAdmin, kStgDir, kStgSystem}) stgFreeLayerLists(layer);
  stgClearDirty();
  stgSetAdminEditing(false);
  stgForgetUserStamp();

  // The administrator file is available when it can be opened for update,
  // or when one could be created where it belongs.
  char admin[260];
  bool available = false;
  if (stgGetFileInfo(kStgAdmin, nullptr, admin, sizeof admin) == 0) {
    StreamHandle s = 0;
    // Opened for update just to see whether that works, and closed at once.
    if (filExists(admin) && fstrOpen(admin, "r+", "rw", &s) == 0) {
      fstrClose(&s);
      available = true;
    } else if (!filExists(admin)) {
      const char* shared = envDirectories().entry[kDirShared];
      char probe[260];
      FileNumber n = 0;
      // With no administrator file yet, a uniquely named file is created in the shared directory
      // and deleted again to show that one could be written there.
      if (shared && filCreateUnique(shared, 0, sizeof probe, probe, &n) == 0) {
        filClose(&n);
        filDelete(probe);
        available = true;
      }
    }
  }
  // Must come before the loads: creating a missing administrator file is refused while this is
  // false.
  stgSetAdminFileAvailable(available);

  StatusCode result = stgLoadUserLayer();
  // A failure does not end start-up; the remaining steps still run, and the last failure is the
  // one returned.
  if (StatusCode st = stgLoadAdminLayer()) result = st;
  stgReimportIfChanged();
  std::string flag;
  uint8_t used = 0;
  // True for text that starts with a non-zero number: "1" sets it, while "0", "abc" and an empty
  // text do not.
  gCached40C3 = stgGet(kStgScopeUser, kStgKindValue, kStgCachedFlag, &flag, &used) == 0 && !flag.empty() &&
                std::strtol(flag.c_str(), nullptr, 10) != 0;
  if (StatusCode st = stgSaveUserLayer()) result = st;
  return result;
}

StatusCode stgTerm() {
  // Saving has to come before the lists are freed. They are freed whatever the save returned, and
  // its status is passed back.
  StatusCode st = stgSaveUserLayer();
  stgFreeLayerLists(kStgUser);
  stgFreeLayerLists(kStgAdmin);
  return st;
}
