// Settings store: layers in memory, lookup by scope, locks, accessors and
// named settings. The id and layer rules are drawn in stg.h.
#include "stg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "intl.h"
#include "log.h"
#include "stgint.h"

namespace {

const char kSrc[] = "\\dev\\stg\\src\\stg.cpp";

// One layer in two independent halves: ids with values, and keys with keyValues. Each pair is
// parallel, so index i in one list belongs to index i in the other, and both must be inserted into
// or replaced together. ids stay ascending and keys stay in intlCompareC order, because lookups
// are binary searches. An empty text marks a deleted entry, which keeps its place but reads as not
// found.
struct Layer {
  bool loaded = false;
  std::vector<SettingId> ids;
  std::vector<std::string> values;
  // Separate from loaded, since stgSetLayerNumbered and stgSetLayerNamed each fill one half and
  // raise just their own flag.
  bool namedLoaded = false;
  std::vector<std::string> keys;
  std::vector<std::string> keyValues;
};

// Indexed by the layer number itself, hence seven elements for numbers up to 6. Elements 0, 1 and
// 4 hold nothing: 0 and 1 are scopes, and 4 is answered from the string source.
Layer gLayers[7];
// The two dirty flags are shared by all layers: a put into layer 5 raises them just as one into
// the user layer does, so they don't tell which layer changed.
bool gNumberedDirty = false;
bool gNamedDirty = false;
// Silences post() alone; stgNotifyGroup sends whatever this flag says.
bool gNotify = true;
bool gAdminFile = false;
bool gAdminEditing = false;
StgNotifyFn gSink = nullptr;

// The store's own texts: this program's module has no string table of its own.
bool builtinString(uint16_t id, std::string* out) {
  switch (id) {
    case kStgTextFileName: *out = "OMSET.TXT"; return true;
    case kStgMsgSection: *out = "Message"; return true;
    case kStgMsgText: *out = "Text"; return true;
    case kStgMsgType: *out = "Type"; return true;
    case kStgMsgCaption: *out = "Caption"; return true;
    case kStgMsgDelete: *out = "Delete"; return true;
    case kStgNumberedSection: *out = "Settings"; return true;
    case kStgDefaultText: *out = "Import the settings of the settings file?"; return true;
    case kStgDefaultCaption: *out = "Settings"; return true;
    case kStgDeleteText: *out = "Delete the settings file?"; return true;
    case kStgDeleteCaption: *out = "Settings"; return true;
    // 16482 is 0x4062, which is stgDefaultId of kStgProfile (0x4042), so this entry is also the
    // built-in default that a lookup of the profile setting ends with.
    case kStgDefaultProfile: *out = "Default"; return true;
    case kStgAdminBusyText: *out = "The administrator settings are in use. Try again?"; return true;
    case kStgUserBusyText: *out = "Your settings file is in use. Try again?"; return true;
    default: return false;
  }
}
StgStringFn gStrings = builtinString;

// Gate for layer numbers coming from callers: it gives null for scopes 0 and 1, for the defaults
// layer 4, which has no lists, and for numbers past the array.
Layer* slot(uint8_t layer) {
  if (layer == kStgUser || layer == kStgAdmin || layer == kStgDir || layer == kStgSystem) return &gLayers[layer];
  return nullptr;
}

// A value id is answered from its kind 2 entry, e.g. 0x4041 from string 0x4061, because string
// 0x4041 holds the setting's name. Other kinds, lock records among them, are read under their own
// number. A missing string gives an empty text.
std::string builtIn(SettingId id) {
  std::string s;
  stgLoadString(stgIsValueId(id) ? stgDefaultId(id) : id, &s);
  return s;
}

// Position of id, or the place where it must be inserted to keep ids ascending when found is
// false.
size_t findIndex(const Layer& l, SettingId id, bool* found) {
  auto it = std::lower_bound(l.ids.begin(), l.ids.end(), id);
  *found = it != l.ids.end() && *it == id;
  return size_t(it - l.ids.begin());
}

// First character of the lock record in force for the scope, or 0 when there is none. The
// comparisons made with it are case-sensitive.
char lockLetter(uint8_t scope, SettingId id) {
  std::string v;
  uint8_t used = 0;
  if (stgGet(scope, kStgKindLock, id, &v, &used) != 0 || v.empty()) return 0;
  return v[0];
}

// Reads one layer without falling through to another. Deleted entries and layers that are not
// loaded give kStgNotFound, which makes stgGet go on to the next layer of the scope.
StatusCode getFromLayer(uint8_t layer, SettingId id, std::string* out) {
  if (layer == kStgDefaults) {
    *out = builtIn(id);
    // Success even when no string exists and the text is empty, so a scope lookup in stgGet ends
    // here at the latest.
    return 0;
  }
  Layer* l = slot(layer);
  if (!l) return logErrorAt(kSrc, __LINE__)(kStgNoLayer, "layer %u", unsigned(layer));
  if (!l->loaded) return kStgNotFound;
  // Only value ids are checked for a lock. lockLetter comes back into this function with a lock
  // id, which skips the block, so the recursion stops after one step.
  if (stgIsValueId(id)) {
    // Letter 'D' hides the user's value even when layer 2 is asked for by number. The letter may
    // come from the built-in default if the administrator layer has none.
    if (layer == kStgUser && lockLetter(kStgScopeUser, id) == 'D') return kStgNotFound;
    // Unlike the user case, the lock counts only while the system layer is loaded; without it a
    // default letter 'D' does not hide the per-directory value.
    if (layer == kStgDir && gLayers[kStgSystem].loaded && lockLetter(kStgScopeDir, id) == 'D') return kStgNotFound;
  }
  bool found = false;
  size_t i = findIndex(*l, id, &found);
  if (!found || l->values[i].empty()) return kStgNotFound;
  *out = l->values[i];
  return 0;
}

// Tells the sink which item changed as group base and bit mask: id 0x4043 gives base 0x4040 and
// mask 1 << 3 = 8. The mask shift uses the item bits alone, so the id should be a value id.
void post(SettingId id) {
  if (gNotify && gSink) gSink(kStgChangeMessage, uint16_t(id & 0xFFC0), uint32_t(1) << (id & 15), false);
}

// Reads blanks, one optional sign and then digits, stopping at the first other character: "-12x"
// gives -12, and an empty or non-numeric text gives 0.
int32_t toLong(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // Summed unsigned so that too many digits wrap modulo 2^32 instead of overflowing a signed type:
  // "4294967295" comes out as -1.
  uint32_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + uint32_t(s[i] - '0');
  return int32_t(neg ? 0u - v : v);
}

// Length-prefixed texts of the PString accessors (at most 255 characters).
void toPString(const std::string& text, uint8_t* out) {
  // The length has to fit the single leading byte. No terminator is written, so a reader must go
  // by out[0].
  const size_t n = std::min<size_t>(text.size(), 255);
  out[0] = uint8_t(n);
  std::memcpy(out + 1, text.data(), n);
}
std::string fromPString(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Text behind the typed getters. Not found quietly becomes an empty text, which they turn into 0
// or an empty string; any other failure is logged and reported as well.
std::string readText(uint8_t scope, SettingId id) {
  std::string v;
  uint8_t used = 0;
  StatusCode st = stgGet(scope, kStgKindValue, id, &v, &used);
  if (st != 0 && st != kStgNotFound) {
    logErrorAt(kSrc, __LINE__)(kStgReadFailed, "setting %04X status %u", unsigned(id), unsigned(st));
    shlError(kStgReadFailed);
    return std::string();
  }
  return v;
}

bool writeText(uint8_t layer, SettingId id, const std::string& v) {
  StatusCode st = stgPut(layer, kStgKindValue, id, v);
  if (st == 0) return true;
  // kStgNotFound from stgPut means the layer is not loaded. The caller then gets false without a
  // log entry or an error report.
  if (st != kStgNotFound) {
    logErrorAt(kSrc, __LINE__)(kStgWriteFailed, "setting %04X status %u", unsigned(id), unsigned(st));
    shlError(kStgWriteFailed);
  }
  return false;
}

// Folds ASCII letters only, so bytes from 0x80 up must match exactly and the result does not
// depend on the locale.
bool eqNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = uint8_t(x - 32);
    if (y >= 'a' && y <= 'z') y = uint8_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool prefixNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && eqNoCase(text.substr(0, prefix.size()), prefix);
}

// Named keys are kept in the order of the locale comparison.
size_t namedIndex(const Layer& l, const std::string& name, bool* found) {
  auto it = std::lower_bound(l.keys.begin(), l.keys.end(), name, [](const std::string& a, const std::string& b) {
    return intlCompareC(a.c_str(), b.c_str()) < 0;
  });
  *found = it != l.keys.end() && intlCompareC(it->c_str(), name.c_str()) == 0;
  return size_t(it - l.keys.begin());
}

bool namedLookup(const Layer& l, const std::string& name, std::string* out) {
  if (!l.namedLoaded) return false;
  bool found = false;
  size_t i = namedIndex(l, name, &found);
  if (!found || l.keyValues[i].empty()) return false;
  *out = l.keyValues[i];
  return true;
}

// Tries the layer's own key, then for the user layer perhaps the administrator's, then def, where
// null counts as empty. The result is the length of whatever text was chosen.
size_t namedGet(uint8_t layer, const std::string& section, const std::string& key, const char* def,
                std::string* out) {
  const std::string name = stgJoinName(section, key.c_str());
  const Layer& l = gLayers[layer];
  if (namedLookup(l, name, out)) return out->size();
  // The administrator's value applies only while the user has no key of
  // the section at all.
  bool userHasSection = false;
  // The full stop belongs to the prefix so that section "Mail" does not match a key such as
  // "MailBox.x".
  const std::string prefix = section + ".";
  // Looks at the names alone: a key whose text was cleared is still in the list and still counts
  // as the user having the section.
  for (const std::string& k : l.keys) userHasSection = userHasSection || prefixNoCase(k, prefix);
  // Layer 5 gets no such fallback; a key missing there goes straight to def and layer 6 is not
  // asked.
  if (layer == kStgUser && !userHasSection && namedLookup(gLayers[kStgAdmin], name, out)) return out->size();
  *out = def ? def : "";
  return out->size();
}

bool namedPut(uint8_t layer, const std::string& name, const std::string& text) {
  Layer& l = gLayers[layer];
  if (!l.namedLoaded) return false;
  // The limit for the name covers section, full stop and key together.
  if (name.size() > 255 || text.size() > 255) {
    logErrorAt(kSrc, __LINE__)(kStgWriteFailed, "named setting '%s' too long", name.c_str());
    return false;
  }
  bool found = false;
  size_t i = namedIndex(l, name, &found);
  if (found) {
    l.keyValues[i] = text;
  } else {
    // Both lists take the new element at the same index, which keeps them parallel and the keys in
    // search order.
    l.keys.insert(l.keys.begin() + long(i), name);
    l.keyValues.insert(l.keyValues.begin() + long(i), text);
  }
  gNamedDirty = true;
  return true;
}

}  // namespace

// ---- private interface of the module ---------------------------------------------------------
bool stgNamedPutLayer(uint8_t layer, const std::string& name, const std::string& text) {
  return slot(layer) && namedPut(layer, name, text);
}
void stgNamedDeleteSectionLayer(uint8_t layer, const std::string& section) {
  Layer* l = slot(layer);
  if (!l) return;
  const std::string prefix = section + ".";
  // Clears the texts and leaves the keys in place, so indexes don't shift during the loop. The
  // whole list is scanned because the prefix test ignores case in its own way, apart from the
  // list's locale order.
  for (size_t i = 0; i < l->keys.size(); ++i) {
    if (prefixNoCase(l->keys[i], prefix)) l->keyValues[i].clear();
  }
  gNamedDirty = true;
}
void stgSetDirty() {
  gNumberedDirty = true;
  gNamedDirty = true;
}

// ---- public ----------------------------------------------------------------------------------
void stgNotifyGroup(uint16_t base, uint32_t mask) {
  // The last argument true marks a sent message, where post() passes false for a posted one.
  if (gSink) gSink(kStgChangeMessage, base, mask, true);
}
void stgSetStringSource(StgStringFn fn) { gStrings = fn ? fn : builtinString; }
bool stgLoadString(uint16_t id, std::string* out) {
  out->clear();
  if (!gStrings(id, out)) {
    // Drops anything the source may have written before it returned false, so failure means an
    // empty text.
    out->clear();
    return false;
  }
  // Keeps string-table texts within the same 255 characters that stgPut accepts and a PString can
  // hold.
  if (out->size() > 255) out->resize(255);
  return true;
}
void stgSetNotifySink(StgNotifyFn fn) { gSink = fn; }

size_t stgLoadName(SettingId id, std::string* out) {
  stgLoadString(id, out);
  return out->size();
}

// Turns a name from the string table back into an id, or 0 if none fits. The prefix "P_" is
// matched exactly and selects the lock record: if "X" names 0x4041, "P_X" gives 0x4051. The rest
// of the name ignores ASCII case.
SettingId stgFindIdByName(const std::string& given) {
  const bool lock = given.size() >= 2 && given[0] == 'P' && given[1] == '_';
  const std::string name = lock ? given.substr(2) : given;
  if (name.empty()) return 0;
  for (unsigned group = 0; group <= 53; ++group) {
    SettingId match = 0;
    for (unsigned item = 0; item < 16; ++item) {
      SettingId id = SettingId(0x4000 + group * 64 + item);
      std::string n;
      // No early exit here: of equal names within a group the highest item wins, while between
      // groups the lowest group wins.
      if (stgLoadName(id, &n) && eqNoCase(n, name)) match = id;
    }
    if (match) return lock ? stgLockId(match) : match;
  }
  return 0;
}

// The first argument is a scope (0 or 1), searched layer by layer, or a layer number, read alone.
// layerUsed may be null and is written only on success.
StatusCode stgGet(uint8_t scopeOrLayer, uint8_t kind, SettingId id, std::string* value, uint8_t* layerUsed) {
  value->clear();
  if (kind != kStgKindValue && kind != kStgKindLock) return kStgNotFound;
  // kStgKindValue leaves the id as it is, so a lock id passed with that kind still reads the lock
  // record.
  if (kind == kStgKindLock) id = stgLockId(id);
  if (scopeOrLayer > kStgScopeDir) {
    StatusCode st = getFromLayer(scopeOrLayer, id, value);
    if (st == 0 && layerUsed) *layerUsed = scopeOrLayer;
    return st;
  }
  // Lock records count only from the administrator's layer of the scope.
  static const uint8_t kValueOrder[2][3] = {{kStgUser, kStgAdmin, kStgDefaults}, {kStgDir, kStgSystem, kStgDefaults}};
  static const uint8_t kLockOrder[2][2] = {{kStgAdmin, kStgDefaults}, {kStgSystem, kStgDefaults}};
  const bool isLock = stgIsLockId(id);
  // Chosen by the id and not by kind, so lock records skip the user's layers whichever way they
  // were asked for.
  const uint8_t* order = isLock ? kLockOrder[scopeOrLayer] : kValueOrder[scopeOrLayer];
  const int n = isLock ? 2 : 3;
  StatusCode st = kStgNotFound;
  for (int i = 0; i < n; ++i) {
    st = getFromLayer(order[i], id, value);
    if (st == 0) {
      if (layerUsed) *layerUsed = order[i];
      return 0;
    }
  }
  return st;
}

// Replaces or inserts one entry in a loaded layer and raises the numbered dirty flag; nothing is
// written to a file here. An empty value is stored, but reads back as not found, just like a
// deleted one.
StatusCode stgPut(uint8_t layer, uint8_t kind, SettingId id, const std::string& value) {
  if (kind != kStgKindValue && kind != kStgKindLock) return kStgNotFound;
  if (kind == kStgKindLock) id = stgLockId(id);
  Layer* l = slot(layer);
  if (!l) return logErrorAt(kSrc, __LINE__)(kStgNoLayer, "layer %u", unsigned(layer));
  // Tested on the final id, after kind has been applied, so a lock id passed as kStgKindValue is
  // refused too.
  if (layer == kStgUser && stgIsLockId(id)) {
    return logErrorAt(kSrc, __LINE__)(kStgRefused, "lock record %04X in the user layer", unsigned(id));
  }
  if (!l->loaded) return kStgNotFound;
  if (value.size() > 255) return logErrorAt(kSrc, __LINE__)(kStgWriteFailed, "setting %04X too long", unsigned(id));
  bool found = false;
  size_t i = findIndex(*l, id, &found);
  if (found) {
    l->values[i] = value;
  } else {
    l->ids.insert(l->ids.begin() + long(i), id);
    l->values.insert(l->values.begin() + long(i), value);
  }
  gNumberedDirty = true;
  // Posted after the lists are updated, so a sink that reads the setting at once sees the new
  // state. Other layers change without a message.
  if (layer == kStgUser && stgIsValueId(id)) post(id);
  return 0;
}

// Empties the text and keeps the id, so the next layer of the scope shows through again. Deleting
// an entry that isn't there also gives 0, and no change message is posted.
StatusCode stgDelete(uint8_t layer, uint8_t kind, SettingId id) {
  if (kind != kStgKindValue && kind != kStgKindLock) return kStgAbsent;
  if (kind == kStgKindLock) id = stgLockId(id);
  Layer* l = slot(layer);
  if (!l) return logErrorAt(kSrc, __LINE__)(kStgNoLayer, "layer %u", unsigned(layer));
  if (!l->loaded) return 0;
  bool found = false;
  size_t i = findIndex(*l, id, &found);
  if (found) l->values[i].clear();
  gNumberedDirty = true;
  return 0;
}

// Clears all 16 items of one kind in the group. For kStgKindLock and id 0x4045 the base is 0x4050
// and the run is 0x4050 to 0x405F.
StatusCode stgDeleteBlock(uint8_t layer, uint8_t kind, SettingId id) {
  const SettingId base = SettingId((kind == kStgKindLock ? stgLockId(id) : id) & ~0x0F);
  // The kind is already in the base, so kStgKindValue is passed to leave the ids untouched.
  // Results of the single deletes are not collected, and the block delete returns 0.
  for (unsigned item = 0; item < 16; ++item) stgDelete(layer, kStgKindValue, SettingId(base + item));
  return 0;
}

// Hands back the old state so that a caller can switch messages off for a while and then restore
// what was set before.
bool stgSetNotify(bool on) {
  bool old = gNotify;
  gNotify = on;
  return old;
}
bool stgAdminMode() { return gAdminFile && gAdminEditing; }
bool stgAdminFileAvailable() { return gAdminFile; }
void stgSetAdminFileAvailable(bool on) { gAdminFile = on; }
void stgSetAdminEditing(bool on) { gAdminEditing = on; }
bool stgNumberedDirty() { return gNumberedDirty; }
bool stgNamedDirty() { return gNamedDirty; }
void stgClearDirty() { gNumberedDirty = gNamedDirty = false; }

static bool foundIn(uint8_t scope, SettingId id, uint8_t a, uint8_t b) {
  std::string v;
  uint8_t used = 0;
  // Status 0 alone proves nothing, since the defaults layer answers every id; the layer that
  // supplied the value decides.
  return stgGet(scope, kStgKindValue, stgValueId(id), &v, &used) == 0 && (used == a || used == b);
}
bool stgFromUserLayer(SettingId id) { return foundIn(kStgScopeUser, id, kStgUser, kStgUser); }
bool stgFromAdminLayer(SettingId id) {
  std::string v;
  // Asks layer 3 directly, because a scope lookup would stop at the user's value and never show
  // that the administrator has one too.
  return getFromLayer(kStgAdmin, stgValueId(id), &v) == 0;
}
bool stgHasUserValue(SettingId id) { return foundIn(kStgScopeUser, id, kStgUser, kStgDir); }
bool stgHasDirUserValue(SettingId id) { return foundIn(kStgScopeDir, id, kStgDir, kStgDir); }

StatusCode stgNewLayerLists(uint8_t layer) {
  Layer* l = slot(layer);
  if (!l) return logErrorAt(kSrc, __LINE__)(kStgNoLayer, "layer %u", unsigned(layer));
  *l = Layer();
  // Without these flags the empty lists would count as not loaded, and stgPut and namedPut would
  // turn every write away.
  l->loaded = l->namedLoaded = true;
  return 0;
}
void stgFreeLayerLists(uint8_t layer) {
  if (Layer* l = slot(layer)) *l = Layer();
}
bool stgLayerLoaded(uint8_t layer) {
  Layer* l = slot(layer);
  return l && l->loaded;
}
// A copy of the raw list: deleted entries appear with an empty value, and values hidden by a 'D'
// lock are included.
std::vector<StgEntry> stgLayerEntries(uint8_t layer) {
  std::vector<StgEntry> out;
  if (Layer* l = slot(layer)) {
    for (size_t i = 0; i < l->ids.size(); ++i) out.push_back({l->ids[i], l->values[i]});
  }
  return out;
}
std::vector<StgNamedEntry> stgLayerNamedEntries(uint8_t layer) {
  std::vector<StgNamedEntry> out;
  if (Layer* l = slot(layer)) {
    for (size_t i = 0; i < l->keys.size(); ++i) out.push_back({l->keys[i], l->keyValues[i]});
  }
  return out;
}

// ---- accessors -------------------------------------------------------------------------------
int32_t stgGetLong(SettingId id) { return toLong(readText(kStgScopeUser, id)); }
char stgGetChar(SettingId id) {
  std::string v = readText(kStgScopeUser, id);
  return v.empty() ? 0 : v[0];
}
// Keeps the low 16 bits, so a stored 40000 is returned as -25536.
int16_t stgGetInt(SettingId id) { return int16_t(uint16_t(uint32_t(stgGetLong(id)))); }
std::string stgGetString(SettingId id, size_t size) { return readText(kStgScopeUser, id).substr(0, size); }
bool stgPutInt(SettingId id, int16_t value) { return writeText(kStgUser, id, std::to_string(value)); }
bool stgPutChar(SettingId id, char value) { return writeText(kStgUser, id, std::string(1, value)); }
bool stgPutLong(SettingId id, int32_t value) { return writeText(kStgUser, id, std::to_string(value)); }
bool stgPutString(SettingId id, const std::string& value) { return writeText(kStgUser, id, value); }
bool stgDeleteSetting(SettingId id) { return stgDelete(kStgUser, kStgKindValue, id) == 0; }
int32_t stgGetDirLong(SettingId id) { return toLong(readText(kStgScopeDir, id)); }
char stgGetDirChar(SettingId id) {
  std::string v = readText(kStgScopeDir, id);
  return v.empty() ? 0 : v[0];
}
std::string stgGetDirString(SettingId id, size_t size) { return readText(kStgScopeDir, id).substr(0, size); }
bool stgPutDirInt(SettingId id, int16_t value) { return writeText(kStgDir, id, std::to_string(value)); }
bool stgPutDirLong(SettingId id, int32_t value) { return writeText(kStgDir, id, std::to_string(value)); }
bool stgPutDirString(SettingId id, const std::string& value) { return writeText(kStgDir, id, value); }
bool stgDeleteDirSetting(SettingId id) { return stgDelete(kStgDir, kStgKindValue, id) == 0; }
int32_t stgGetDirLongB(SettingId id) { return stgGetDirLong(id); }
bool stgPutDirChar(SettingId id, char value) { return writeText(kStgDir, id, std::string(1, value)); }
void stgGetPString(SettingId id, uint8_t* buffer) { toPString(readText(kStgScopeUser, id), buffer); }
void stgGetDirPString(SettingId id, uint8_t* buffer) { toPString(readText(kStgScopeDir, id), buffer); }
// Reads p[0] characters after the length byte, so the buffer must really hold that many.
bool stgPutPString(SettingId id, const uint8_t* value) { return writeText(kStgUser, id, fromPString(value)); }
bool stgPutDirPString(SettingId id, const uint8_t* value) { return writeText(kStgDir, id, fromPString(value)); }

// Skips the system layer on purpose of its contract: layer 5 or the built-in default, nothing
// between. fromDefault must not be null, and it is also true after a read failure, when the text
// is empty.
std::string stgGetDirDefString(SettingId id, bool* fromDefault) {
  std::string v;
  StatusCode st = getFromLayer(kStgDir, id, &v);
  *fromDefault = st != 0;
  if (st == 0) return v;
  if (st != kStgNotFound) {
    shlError(kStgReadFailed);
    return std::string();
  }
  return builtIn(id);
}
int16_t stgGetDirDefInt(SettingId id, bool* fromDefault) {
  return int16_t(uint16_t(uint32_t(toLong(stgGetDirDefString(id, fromDefault)))));
}
char stgGetDirDefChar(SettingId id, bool* fromDefault) {
  const std::string v = stgGetDirDefString(id, fromDefault);
  return v.empty() ? 0 : v[0];
}
int16_t stgGetDirDefIntL(SettingId id, bool* fromDefault) {
  return int16_t(uint16_t(uint32_t(toLong(stgGetDirDefString(id, fromDefault)))));
}
void stgGetDirDefPString(SettingId id, uint8_t* buffer, bool* fromDefault) {
  toPString(stgGetDirDefString(id, fromDefault), buffer);
}

// Administrator mode answers true before any lock is read, here and in the tests below, so true
// does not by itself mean that a 'D' record exists.
bool stgIsLocked(SettingId id) { return stgAdminMode() || lockLetter(kStgScopeUser, id) == 'D'; }
bool stgUserMayChange(SettingId id) {
  char c = lockLetter(kStgScopeUser, id);
  // With no lock record c is 0 and the change is allowed. 'R' is the one letter that separates
  // this test from stgUserMaySee, which lets it pass.
  return stgAdminMode() || (c != 'D' && c != 'I' && c != 'R');
}
bool stgUserMaySee(SettingId id) {
  char c = lockLetter(kStgScopeUser, id);
  return stgAdminMode() || (c != 'D' && c != 'I');
}
bool stgIsDirLocked(SettingId id) { return stgAdminMode() || lockLetter(kStgScopeDir, id) == 'D'; }
bool stgUserMayChangeDir(SettingId id) {
  char c = lockLetter(kStgScopeDir, id);
  return stgAdminMode() || (c != 'D' && c != 'I' && c != 'R');
}
bool stgUserMaySeeDir(SettingId id) {
  char c = lockLetter(kStgScopeDir, id);
  return stgAdminMode() || (c != 'D' && c != 'I');
}

// ---- named settings --------------------------------------------------------------------------
std::string stgJoinName(const std::string& section, const char* key) { return section + "." + (key ? key : ""); }
void stgSplitName(const std::string& name, std::string* section, std::string* key) {
  // Splits at the first full stop, so "a.b.c" becomes section "a" and key "b.c". A section name
  // that itself contains one does not survive joining and splitting.
  size_t dot = name.find('.');
  *section = dot == std::string::npos ? name : name.substr(0, dot);
  *key = dot == std::string::npos ? std::string() : name.substr(dot + 1);
}
int16_t stgNamedGetInt(const std::string& section, const std::string& key, int16_t def) {
  std::string v;
  namedGet(kStgUser, section, key, nullptr, &v);
  // def stands in only for a missing or empty text; a text without leading digits is converted and
  // gives 0.
  return v.empty() ? def : int16_t(uint16_t(uint32_t(toLong(v))));
}
size_t stgNamedGetString(const std::string& section, const std::string& key, const char* def, std::string* out) {
  return namedGet(kStgUser, section, key, def, out);
}
bool stgNamedPutInt(const std::string& section, const std::string& key, int16_t value) {
  return namedPut(kStgUser, stgJoinName(section, key.c_str()), std::to_string(value));
}
bool stgNamedPutString(const std::string& section, const std::string& key, const std::string& text) {
  return namedPut(kStgUser, stgJoinName(section, key.c_str()), text);
}
StatusCode stgNamedDeleteKey(const std::string& section, const std::string& key) {
  Layer& l = gLayers[kStgUser];
  bool found = false;
  size_t i = namedIndex(l, stgJoinName(section, key.c_str()), &found);
  if (found) l.keyValues[i].clear();
  // Raised even when the key was not there, as in the section delete.
  gNamedDirty = true;
  return 0;
}
StatusCode stgNamedDeleteSection(const std::string& section) {
  stgNamedDeleteSectionLayer(kStgUser, section);
  return 0;
}
size_t stgDirNamedGetString(const std::string& section, const std::string& key, const char* def, std::string* out) {
  return namedGet(kStgDir, section, key, def, out);
}
bool stgDirNamedPutString(const std::string& section, const std::string& key, const std::string& text) {
  return namedPut(kStgDir, stgJoinName(section, key.c_str()), text);
}

// Replaces the numbered half of a layer and leaves its named half alone. All checks come before
// the first change, so a refused call keeps the old lists. The dirty flags are not touched.
StatusCode stgSetLayerNumbered(uint8_t layer, const std::vector<uint16_t>& ids,
                               const std::vector<std::string>& values) {
  Layer* l = slot(layer);
  if (!l) return logErrorAt(kSrc, __LINE__)(kStgNoLayer, "layer %u", unsigned(layer));
  if (values.size() != ids.size()) return logErrorAt(kSrc, __LINE__)(1318, "lists of unequal length");
  // findIndex depends on this order. Equal neighbours pass the check, and lookups then use the
  // first of them.
  if (!std::is_sorted(ids.begin(), ids.end())) return logErrorAt(kSrc, __LINE__)(1318, "ids out of order");
  l->ids.clear();
  l->values.clear();
  l->loaded = true;
  for (size_t i = 0; i < ids.size(); ++i) {
    // A lock record never counts in the user's own layer, whoever wrote the file.
    if (layer == kStgUser && stgIsLockId(ids[i])) continue;
    l->ids.push_back(ids[i]);
    l->values.push_back(values[i]);
  }
  return 0;
}

// The keys must already be in intlCompareC order, since they are stored as given and namedIndex
// searches them by halves.
StatusCode stgSetLayerNamed(uint8_t layer, const std::vector<std::string>& keys,
                            const std::vector<std::string>& keyValues) {
  Layer* l = slot(layer);
  if (!l) return logErrorAt(kSrc, __LINE__)(kStgNoLayer, "layer %u", unsigned(layer));
  if (keys.size() != keyValues.size()) return logErrorAt(kSrc, __LINE__)(1318, "lists of unequal length");
  l->keys = keys;
  l->keyValues = keyValues;
  l->namedLoaded = true;
  return 0;
}

StatusCode stgSetLayerContents(uint8_t layer, const std::vector<uint16_t>& ids, const std::vector<std::string>& values,
                               const std::vector<std::string>& keys, const std::vector<std::string>& keyValues) {
  Layer* l = slot(layer);
  if (!l) return logErrorAt(kSrc, __LINE__)(kStgNoLayer, "layer %u", unsigned(layer));
  // Both pairs are checked before either replaces what the layer holds.
  if (values.size() != ids.size() || keys.size() != keyValues.size()) {
    return logErrorAt(kSrc, __LINE__)(1318, "lists of unequal length");
  }
  if (!std::is_sorted(ids.begin(), ids.end())) return logErrorAt(kSrc, __LINE__)(1318, "ids out of order");
  *l = Layer();
  // Both setters repeat checks that were passed above, so after the reset neither can stop
  // halfway. Going through stgSetLayerNumbered also drops lock records meant for the user layer.
  stgSetLayerNumbered(layer, ids, values);
  return stgSetLayerNamed(layer, keys, keyValues);
}
