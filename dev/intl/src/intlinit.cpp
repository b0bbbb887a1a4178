// International settings: the locale records, the character table, the
// WIN.INI [intl] overrides, character classes, case maps and the locale
// comparison.
#include <cstring>
#include <string>

#include "intlint.h"
#include "log.h"
#include "rsc.h"
#include "winkbd.h"
#include "winprofile.h"

static const char kSrc[] = "\\dev\\intl\\src\\intlinit.cpp";

namespace intlint {

State& state() {
  static State s;
  return s;
}

namespace {

// Until intlInit: ASCII letters fold to upper case, weights are the bytes.
struct Builtin {
  // Two unused bytes plus four maps of 256 make the 1026 bytes; {} leaves the unused pair zero.
  std::array<uint8_t, 1026> chars{};
  Builtin() {
    for (int b = 0; b < 256; ++b) {
      uint8_t up = (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 32) : static_cast<uint8_t>(b);
      chars[2 + b] = up;
      chars[258 + b] = static_cast<uint8_t>(b);
      // Bytes above 127 match no test below and stay kind 3, other.
      uint8_t kind = 3;
      if (b == ' ' || b == '\t' || b == '\r' || b == '\n') kind = 0;
      else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) kind = 1;
      else if (b >= '0' && b <= '9') kind = 2;
      // For example 'A' gets 1 | 0x04 | 0x40 = 0x45, a blank 0x04 and a tab 0. No byte gets the
      // lead-byte bit here, so intlNextChar moves one byte at a time under this table.
      uint8_t bits = kind;
      if (b >= 32 && b != 127) bits |= kIntlPrintable;
      if (b >= 'A' && b <= 'Z') bits |= kIntlUpper;
      chars[514 + b] = bits;
      chars[770 + b] = up;
    }
  }
};
const Builtin& builtin() {
  static const Builtin table;
  return table;
}
// The choice is made on each call, so setting or restoring State::loaded takes effect at once.
const uint8_t* table() { return state().loaded ? state().chars.data() : builtin().chars.data(); }

IntlResourceOps gOps;

// The copies stay loaded in the resource manager: other modules may hold
// the same items.
StatusCode rscLoad(const char* type, int16_t id, std::vector<uint8_t>* out) { return rscCopyResource(type, id, out); }

// An id of 0 from the resource manager means no mapping, and the plain id is then copied. The
// returned status is that of the copy.
StatusCode rscLoadMapped(const char* type, int16_t id, std::vector<uint8_t>* out, bool* wasMapped) {
  int16_t used = 0;
  rscGetMappedResource(type, id, &used);
  *wasMapped = used != 0;
  return rscCopyResource(type, used != 0 ? used : id, out);
}

}  // namespace

const uint8_t* caseMap() { return table() + 2; }
const uint8_t* weights() { return table() + 258; }
const uint8_t* classes() { return table() + 514; }
const uint8_t* foldMap() { return table() + 770; }

// Clearing first matters because intlInit reuses one vector for several loads, and bytes of the
// previous resource must not survive a failed one.
StatusCode loadResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
  out->clear();
  return (gOps.load ? gOps.load : rscLoad)(type, id, out);
}

StatusCode loadMapped(const char* type, int16_t id, std::vector<uint8_t>* out, bool* wasMapped) {
  out->clear();
  *wasMapped = false;
  return (gOps.loadMapped ? gOps.loadMapped : rscLoadMapped)(type, id, out, wasMapped);
}

}  // namespace intlint

using namespace intlint;

// The struct is copied, so the caller's need not outlive the call. A null member falls back to the
// resource manager on its own, independently of the other.
void intlSetResourceOps(const IntlResourceOps* ops) { gOps = ops ? *ops : IntlResourceOps{}; }

namespace {

// The position here is the country index, and intlCountryCode and intlCountryIndex convert between
// the two. Reordering the table changes the meaning of indexes callers hold.
const int16_t kCountryCodes[30] = {0,  1,  2,  3,  31, 32, 33, 34, 36, 38, 39,  41,  42,  43,  44,
                                   45, 46, 47, 48, 49, 52, 55, 61, 64, 82, 351, 358, 785, 886, 972};
// Indexed by the date order number 0 to 5 read from WIN.INI.
const uint8_t kLongDateOrder[6] = {0xC9, 0xE1, 0x2D, 0x39, 0xB1, 0x8D};

// One setting to overlay: the key name is entry keyEntry of CST# 1536, and the value goes to byte
// offset of format record 0 or 1. A positive length is a text field of that many bytes.
struct OverrideRow {
  int record;
  int keyEntry;
  size_t offset;
  int length;  // -1: an integer key
};
// A key may feed two places: key 13 sets the order byte in both records, and key 11 fills 3 bytes
// at offset 17 and 7 bytes at offset 22.
const OverrideRow kOverrides[21] = {
    {0, 19, 0, 1},   {0, 18, 1, 1},   {0, 6, 2, 1},    {0, 13, 7, -1},  {0, 14, 9, 1},   {0, 8, 10, -1},
    {0, 12, 11, -1}, {0, 10, 13, 3},  {0, 11, 17, 3},  {0, 9, 20, 1},   {0, 11, 22, 7},  {0, 7, 29, -1},
    {0, 15, 41, 32}, {0, 17, 74, 7},  {0, 20, 6, -1},  {0, 21, 81, -1}, {0, 22, 82, -1}, {0, 23, 83, -1},
    {0, 24, 84, -1}, {1, 16, 330, 32}, {1, 13, 305, -1},
};

// Entry n of a "CST#" block as a string ("" when absent).
std::string cstEntry(const std::vector<uint8_t>& list, int n) {
  char buf[256];
  intlCStringFromBlock(buf, sizeof buf, list.data(), list.size(), n);
  return buf;
}

// Both resource lists are loaded before anything in s changes, and they are the only source of
// failure: a missing WIN.INI key just leaves the value from the record. The character table must
// already be in place, since intlCompareN is used below.
StatusCode applyWinIni(State& s) {
  std::vector<uint8_t> keys, numbers;
  if (StatusCode st = loadResource("CST#", 1536, &keys))
    return logErrorAt(kSrc, __LINE__)(st, "CST# 1536");
  if (StatusCode st = loadResource("NUM#", 1537, &numbers))
    return logErrorAt(kSrc, __LINE__)(st, "NUM# 1537");
  const std::string section = cstEntry(keys, 1);

  int code = win::GetProfileInt(section.c_str(), cstEntry(keys, 2).c_str(), s.country);
  s.country = intlCountryIndex(static_cast<int16_t>(code));

  char text[256];
  win::GetProfileString(section.c_str(), cstEntry(keys, 4).c_str(), "", text, sizeof text);
  if (std::strlen(text) == 3) {
    const std::string codes = cstEntry(keys, 5);
    // The codes stand packed in threes, and the position selects the number: a match at p = 6
    // takes entry 3 of NUM# 1537. An incomplete group at the end is ignored, and without a match
    // userLanguage keeps its loaded value.
    for (size_t p = 0; p + 3 <= codes.size(); p += 3) {
      // With equal lengths the result is 0 exactly when the folded bytes agree.
      if (intlCompareN(reinterpret_cast<const uint8_t*>(codes.data() + p), reinterpret_cast<const uint8_t*>(text),
                       3, 3, nullptr) == 0) {
        s.userLanguage = static_cast<uint16_t>(intlNumberAt(numbers.data(), numbers.size(), int(p / 3) + 1));
        break;
      }
    }
  }

  for (const OverrideRow& row : kOverrides) {
    std::vector<uint8_t>& rec = s.record[row.record];
    const std::string key = cstEntry(keys, row.keyEntry);
    if (row.length < 0) {
      if (row.offset >= rec.size()) continue;
      // -1 is the default that marks an absent key, so a setting of -1 counts as absent too.
      int n = win::GetProfileInt(section.c_str(), key.c_str(), -1);
      if (n == -1) continue;
      uint8_t stored;
      if (row.keyEntry == 13) {
        // The date order is an index: a value outside its table is ignored.
        if (row.record == 0) {
          if (n < 0 || n > 2) continue;
          stored = static_cast<uint8_t>(n);
        } else {
          // For the long date the same key is a table index: 2 stores 0x2D.
          if (n < 0 || n > 5) continue;
          stored = kLongDateOrder[n];
        }
      } else if (row.keyEntry == 7 || row.keyEntry == 8) {
        // Stored one lower, including the wrap: 1 becomes 0, and 0 becomes 255 in the byte.
        stored = static_cast<uint8_t>(n - 1);
      } else if (row.keyEntry == 12) {
        // The two values differ just in the top bit, 0x80.
        stored = n != 0 ? 0xE0 : 0x60;
      } else {
        stored = static_cast<uint8_t>(n);
      }
      rec[row.offset] = stored;
    } else {
      std::memset(text, 0, sizeof text);
      win::GetProfileString(section.c_str(), key.c_str(), "", text, sizeof text);
      size_t len = std::strlen(text);
      // An empty or absent setting leaves the record alone, and a field that would not fit in the
      // record is skipped whole.
      if (len == 0 || row.offset + static_cast<size_t>(row.length) > rec.size()) continue;
      // The whole field is rewritten, so nothing of the old value remains: longer text is cut,
      // shorter text is padded with zeros. A one-byte symbol in the 7-byte field is followed by
      // six zeros.
      for (int i = 0; i < row.length; ++i)
        rec[row.offset + i] = i < static_cast<int>(len) ? static_cast<uint8_t>(text[i]) : 0;
      if (row.keyEntry == 6) s.keptList = static_cast<uint8_t>(text[0]);
      if (row.keyEntry == 19) s.keptDecimal = static_cast<uint8_t>(text[0]);
      // Key 17 is the currency symbol at offset 74, and its length byte sits just before it at 73.
      // It must change with the text because intlCurrencyChars trusts it for the number of bytes
      // to read.
      if (row.keyEntry == 17) rec[row.offset - 1] = static_cast<uint8_t>(len < 7 ? len : 7);
    }
  }
  return 0;
}

// Callback for the resource manager; it reads the shared State, so it reports the language current
// at the time of the call.
uint16_t languageSource() { return intlGetLanguage(); }

}  // namespace

// Loads into fresh so that a failing resource leaves the previous records and tables in use. Two
// things do change before the swap: the translation state is reset, and the shared language number
// is replaced because the mapped loads need it.
StatusCode intlInit() {
  State& s = state();
  resetTranslation();
  State fresh;
  // Country and store character set are not read from resources here, so they are carried over
  // from the previous state.
  fresh.country = s.country;
  fresh.storeCharSet = s.storeCharSet;

  static const int16_t kRecordIds[2] = {1536, 1537};
  for (int k = 0; k < 2; ++k) {
    if (StatusCode st = loadResource("INTL", kRecordIds[k], &fresh.record[k]))
      return logErrorAt(kSrc, __LINE__)(st, "INTL %d", kRecordIds[k]);
  }
  std::vector<uint8_t> data;
  // A failure is tolerated at this point and leaves the default language; the mapped load of the
  // same list further down is the one that must succeed.
  if (loadResource("NUM#", 1536, &data) == 0)
    fresh.language = static_cast<uint16_t>(intlNumberAt(data.data(), data.size(), 2));
  // The language map depends on the language number just read.
  s.language = fresh.language;
  // The callback sees the shared State and not fresh, so it has to be installed after the language
  // is stored there and before the first loadMapped.
  rscSetLanguageSource(languageSource);

  StatusCode result = 0;
  bool mapped = false;
  if (StatusCode st = loadMapped("CHAR", 1536, &data, &mapped))
    return logErrorAt(kSrc, __LINE__)(st, "CHAR 1536");
  // Not a failure: initialization runs to its end and this status is returned then, unless a later
  // step fails.
  if (!mapped) result = kIntlUnmappedTable;
  // A longer resource is accepted and its extra bytes are ignored.
  if (data.size() < fresh.chars.size())
    return logErrorAt(kSrc, __LINE__)(kIntlBadResource, "CHAR 1536 of %u bytes", unsigned(data.size()));
  std::memcpy(fresh.chars.data(), data.data(), fresh.chars.size());

  // The sizes are the copy limits for the arrays in fresh, so a size must not exceed its array.
  struct Slot {
    uint8_t* at;
    size_t size;
    int16_t id;
  } slots[4] = {{fresh.specials.data(), 29, 1537},
                {fresh.blank.data(), 2, 1538},
                {fresh.digits.data(), 10, 1539},
                {fresh.slot1542.data(), 2, 1542}};
  for (const Slot& slot : slots) {
    if (StatusCode st = loadMapped("HEXA", slot.id, &data, &mapped))
      return logErrorAt(kSrc, __LINE__)(st, "HEXA %d", slot.id);
    // A short table fills what it holds; the rest keeps its default.
    if (!data.empty()) std::memcpy(slot.at, data.data(), data.size() < slot.size ? data.size() : slot.size);
  }
  // The same list as above, this time through the language map, so entry 3 can come from another
  // resource than entry 2 did.
  if (StatusCode st = loadMapped("NUM#", 1536, &data, &mapped))
    return logErrorAt(kSrc, __LINE__)(st, "NUM# 1536");
  fresh.userLanguage = static_cast<uint16_t>(intlNumberAt(data.data(), data.size(), 3));
  // Starting values from the record; applyWinIni replaces them when WIN.INI has its own
  // separators.
  if (fresh.record[0].size() > 2) fresh.keptList = fresh.record[0][2];
  if (!fresh.record[0].empty()) fresh.keptDecimal = fresh.record[0][0];

  // The overrides compare with the new table.
  fresh.loaded = true;
  // applyWinIni edits the shared State in place, because the comparison it calls reads the table
  // from there. The copy undoes the swap if it fails.
  State old = s;
  s = fresh;
  if (StatusCode st = applyWinIni(s)) {
    s = old;
    return st;
  }
  return result;
}

// The records, the character table and the loaded flag stay as they are, so character and format
// lookups still work afterwards.
void intlReset() {
  State& s = state();
  resetTranslation();
  resetPatterns();
  s.specials.fill(0);
}

// The pointer goes into the State's own vector, so fetch it again after an intlInit. An empty
// record gives nullptr as well.
const uint8_t* intlFormatRecord(int k, size_t* size) {
  State& s = state();
  if ((k != 0 && k != 1) || !s.loaded || s.record[k].empty()) return nullptr;
  if (size) *size = s.record[k].size();
  return s.record[k].data();
}

uint16_t intlGetLanguage() { return state().language; }
const uint8_t* intlBuiltinCharTable() { return builtin().chars.data(); }
uint16_t intlGetUserLanguage() { return state().userLanguage; }
int16_t intlGetSystemKind() { return 2; }
int16_t intlGetCountry() { return state().country; }
// -1 outside the table, so the "not found" index of intlCountryIndex passes through as -1.
int16_t intlCountryCode(int16_t index) { return index >= 0 && index < 30 ? kCountryCodes[index] : -1; }
int16_t intlCountryIndex(int16_t code) {
  for (int16_t i = 0; i < 30; ++i)
    if (kCountryCodes[i] == code) return i;
  return -1;
}
uint16_t intlKbCodePage() { return static_cast<uint16_t>(win::GetKBCodePage()); }

// Callers count from 0 and list entries from 1: month 0 reads entry 1.
void intlMonthName(uint8_t* out, int16_t month) { intlGetIndString(out, 1538, month + 1); }
void intlDayName(uint8_t* out, int16_t day) { intlGetIndString(out, 1539, day + 1); }
void intlCountryName(uint8_t* out, int16_t index) { intlGetIndString(out, 1540, index + 1); }
// An unknown name gives 0, the same as the first month, so a caller cannot tell the two apart.
int16_t intlMonthFromName(const uint8_t* name) {
  int n = intlFindIndString(name, 1538);
  return static_cast<int16_t>(n > 0 ? n - 1 : 0);
}
int16_t intlDayFromName(const uint8_t* name) {
  int n = intlFindIndString(name, 1539);
  return static_cast<int16_t>(n > 0 ? n - 1 : 0);
}
// Unlike months and days, a lookup result of 0 becomes -1 here and stays distinct from the first
// country.
int16_t intlCountryFromName(const uint8_t* name) { return static_cast<int16_t>(intlFindIndString(name, 1540) - 1); }

namespace {
// The default serves both before a record is loaded and when the record is too short for the
// offset.
uint8_t recordByte(int k, size_t offset, uint8_t def) {
  size_t size = 0;
  const uint8_t* r = intlFormatRecord(k, &size);
  return r && offset < size ? r[offset] : def;
}
}  // namespace

uint8_t intlListSeparator() { return recordByte(0, 2, ','); }
uint8_t intlKeptListSeparator() { return state().keptList; }
uint8_t intlKeptDecimalSeparator() { return state().keptDecimal; }

// A null output pointer skips that value.
void intlNumberChars(uint8_t* digits, uint8_t* leadingZero, uint8_t* decimal, uint8_t* thousands) {
  if (digits) *digits = recordByte(0, 83, 2);
  if (leadingZero) *leadingZero = recordByte(0, 84, 1);
  if (decimal) *decimal = recordByte(0, 0, '.');
  if (thousands) *thousands = recordByte(0, 1, ',');
}

// Null pointers are skipped here too. symbol receives a length byte and up to 7 characters, so it
// needs room for 8 bytes.
void intlCurrencyChars(uint8_t* format, uint8_t* negativeFormat, uint8_t* digits, uint8_t* symbol) {
  if (format) *format = recordByte(0, 81, 0);
  if (negativeFormat) *negativeFormat = recordByte(0, 6, 0);
  if (digits) *digits = recordByte(0, 82, 2);
  if (symbol) {
    uint8_t n = recordByte(0, 73, 0);
    // The symbol field is bytes 74 to 80; a larger length would run into the currency format at
    // 81.
    if (n > 7) n = 7;
    symbol[0] = n;
    for (uint8_t i = 0; i < n; ++i) symbol[1 + i] = recordByte(0, 74 + i, 0);
  }
}

uint8_t intlBlankChar() { return state().blank[0]; }
uint8_t intlBlankSecond() { return state().blank[1]; }
uint8_t intlZeroDigit() { return state().digits[0]; }

uint32_t intlNumberAt(const uint8_t* block, size_t size, int n) {
  if (!block || size < 2 || n < 1) return 0;
  uint16_t count = be16(block);
  // Both the stored count and the real size limit n. In a block of 10 bytes n = 2 needs 2 + 8 = 10
  // and passes, while n = 3 needs 14 and gives 0 whatever the count says.
  if (n > count || 2 + static_cast<size_t>(n) * 4 > size) return 0;
  const uint8_t* p = block + 2 + (static_cast<size_t>(n) - 1) * 4;
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// 0 also stands for a failed load, so it cannot be told from a stored 0.
uint32_t intlNumberOf(int16_t id, int n) {
  std::vector<uint8_t> data;
  if (loadResource("NUM#", id, &data)) return 0;
  return intlNumberAt(data.data(), data.size(), n);
}

// ---- classes and maps ----------------------------------------------------------

uint8_t intlCharClass(const uint8_t* c) { return classes()[*c]; }
// These tests look at one byte, so a double-byte character is classed by its lead byte.
bool intlIsSpace(const uint8_t* c) { return (classes()[*c] & kIntlKindMask) == 0; }
bool intlIsLetter(const uint8_t* c) { return (classes()[*c] & kIntlKindMask) == 1; }
bool intlIsDigit(const uint8_t* c) { return (classes()[*c] & kIntlKindMask) == 2; }
bool intlIsOther(const uint8_t* c) { return (classes()[*c] & kIntlKindMask) == 3; }
bool intlIsPrintable(const uint8_t* c) { return (classes()[*c] & kIntlPrintable) != 0; }
bool intlIsUpper(const uint8_t* c) { return (classes()[*c] & kIntlUpper) != 0; }
bool intlIsNotUpper(const uint8_t* c) { return (classes()[*c] & kIntlUpper) == 0; }
bool intlIsLeadByte(uint8_t c) { return (classes()[c] & kIntlLeadByte) != 0; }
uint8_t intlCaseOf(uint8_t c) { return caseMap()[c]; }
uint8_t intlFoldOf(uint8_t c) { return foldMap()[c]; }

// The lead byte alone decides, and no end of text is checked; the caller must know that the
// follower exists.
const uint8_t* intlNextChar(const uint8_t* c) { return intlIsLeadByte(*c) ? c + 2 : c + 1; }

// A double-byte pair counts once: lead byte, follower and 'A' are three bytes but 2 characters.
size_t intlCharCount(const uint8_t* text, size_t count) {
  size_t n = 0, i = 0;
  while (i < count) {
    if (intlIsLeadByte(text[i])) {
      if (i + 1 >= count) break;  // a lead byte without its follower ends the count
      i += 2;
    } else {
      ++i;
    }
    ++n;
  }
  return n;
}

size_t intlCharCountP(const uint8_t* pstr) { return intlCharCount(pstr + 1, pstr[0]); }

namespace {
// Works forward one byte at a time, which is what lets source and destination be the same buffer.
// Followers of lead bytes go through the map like other bytes.
StatusCode mapThrough(const uint8_t* map, const uint8_t* src, size_t count, uint8_t* dst, size_t* capacity) {
  size_t n = count < *capacity ? count : *capacity;
  for (size_t i = 0; i < n; ++i) dst[i] = map[src[i]];
  *capacity = n;
  return n < count ? kIntlCut : 0;
}
}  // namespace

StatusCode intlMapCase(const uint8_t* src, size_t count, uint8_t* dst, size_t* capacity) {
  return mapThrough(caseMap(), src, count, dst, capacity);
}
StatusCode intlMapCaseP(const uint8_t* src, uint8_t* dst) {
  size_t cap = kPStrMax;
  StatusCode st = intlMapCase(src + 1, src[0], dst + 1, &cap);
  // The length is the number of bytes really mapped, so it is right even when the text was cut.
  dst[0] = static_cast<uint8_t>(cap);
  return st;
}
StatusCode intlFoldCase(const uint8_t* src, size_t count, uint8_t* dst, size_t* capacity) {
  return mapThrough(foldMap(), src, count, dst, capacity);
}
StatusCode intlFoldCaseP(const uint8_t* src, uint8_t* dst) {
  size_t cap = kPStrMax;
  StatusCode st = intlFoldCase(src + 1, src[0], dst + 1, &cap);
  dst[0] = static_cast<uint8_t>(cap);
  return st;
}

// ---- comparison ---------------------------------------------------------------

int intlCompare(const uint8_t* a, const uint8_t* b, size_t la, size_t lb, int flags, bool* prefix) {
  const uint8_t* w = weights();
  const uint8_t* f = foldMap();
  int foldDiff = 0, weightDiff = 0;
  bool haveFold = false, haveWeight = false;
  size_t n = la < lb ? la : lb;
  int result = 0;
  bool primary = false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = a[i], y = b[i];
    if (x == y) continue;
    int d = int(w[f[x]]) - int(w[f[y]]);
    if (d != 0) {
      result = d;
      primary = true;
      break;
    }
    // The first fold and weight differences are just remembered, because a primary difference
    // further on overrides them.
    if (!haveFold && f[x] != f[y]) {
      foldDiff = int(f[x]) - int(f[y]);
      haveFold = true;
    }
    if (!haveWeight && w[x] != w[y]) {
      weightDiff = int(w[x]) - int(w[y]);
      haveWeight = true;
    }
  }
  if (!primary) {
    // Length goes before the tie-breaks, and a fold difference before a weight difference, even if
    // the weight difference came earlier in the text.
    if (la != lb) result = la < lb ? -1 : 1;
    else if ((flags & kIntlTieFold) && haveFold) result = foldDiff;
    else if ((flags & kIntlTieWeight) && haveWeight) result = weightDiff;
  }
  if (prefix) {
    // Differences that the flags do not select are ignored here too. An empty a is therefore a
    // prefix of whatever b holds.
    bool selected = ((flags & kIntlTieFold) && haveFold) || ((flags & kIntlTieWeight) && haveWeight);
    *prefix = !primary && la <= lb && !selected;
  }
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// The usual order: bytes of equal weight but different fold are told apart, while a difference
// that folding removes is ignored.
int intlCompareN(const uint8_t* a, const uint8_t* b, size_t la, size_t lb, bool* prefix) {
  return intlCompare(a, b, la, lb, kIntlTieFold, prefix);
}
int intlCompareP(const uint8_t* a, const uint8_t* b) { return intlCompareN(a + 1, b + 1, a[0], b[0], nullptr); }
int intlCompareC(const char* a, const char* b) {
  return intlCompareN(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), std::strlen(a),
                      std::strlen(b), nullptr);
}
int intlComparePFlags(const uint8_t* a, const uint8_t* b, int flags) {
  return intlCompare(a + 1, b + 1, a[0], b[0], flags, nullptr);
}
int intlCompareCFlags(const char* a, const char* b, int flags) {
  return intlCompare(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), std::strlen(a),
                     std::strlen(b), flags, nullptr);
}
// Without exact both tie-breaks are off, which is looser than intlCompareN: texts whose folded
// bytes differ but weigh the same compare equal.
int intlCompareFlagsN(const uint8_t* a, const uint8_t* b, size_t la, size_t lb, bool exact, bool* prefix) {
  return intlCompare(a, b, la, lb, exact ? kIntlTieAll : 0, prefix);
}
int intlCompareFlagsP(const uint8_t* a, const uint8_t* b, bool exact) {
  return intlCompareFlagsN(a + 1, b + 1, a[0], b[0], exact, nullptr);
}
int intlCompareFlagsC(const char* a, const char* b, bool exact) {
  return intlCompareFlagsN(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), std::strlen(a),
                           std::strlen(b), exact, nullptr);
}
// Returns the comparison result, so 0 means equal and -1 or 1 different.
int intlEqualPExact(const uint8_t* a, const uint8_t* b) { return intlCompareFlagsP(a, b, true); }
// 0 when equal without tie-breaks, otherwise 1; the direction is dropped.
int intlCompareAbs(const uint8_t* a, const uint8_t* b) {
  int r = intlCompare(a + 1, b + 1, a[0], b[0], 0, nullptr);
  return r < 0 ? -r : r;
}
// Uses the fold tie-break, so a fold difference within a's length makes the answer false even
// where the weights agree.
bool intlIsPrefixP(const uint8_t* a, const uint8_t* b) {
  bool prefix = false;
  intlCompareN(a + 1, b + 1, a[0], b[0], &prefix);
  return prefix;
}
uint16_t intlComparePrefixP(const uint8_t* a, const uint8_t* b, bool exact) {
  bool prefix = false;
  int r = intlCompareFlagsN(a + 1, b + 1, a[0], b[0], exact, &prefix);
  // The cast to uint8_t before the shift keeps the sign bits of -1 out of the rest of the word:
  // below with a prefix gives 0xFF01, above 0x0100, equal 0x0001.
  return static_cast<uint16_t>(static_cast<uint8_t>(static_cast<int8_t>(r)) << 8 | (prefix ? 1 : 0));
}
