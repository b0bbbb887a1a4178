// Length-prefixed string tools, number text, the template formatter, user
// message texts, the white-space cleaners, resource string lists, boolean
// words and bit sets.
#include <cstring>
#include <string>

#include "intlint.h"
#include "log.h"

// Handles strings that start with a length byte, and the texts, numbers and resource lists built
// on them. The append calls share one bounded routine, which the formatter and the message texts
// also use, so output is cut at 255 bytes instead of overrunning. List lookups load a resource or
// copy a handle into a vector and then walk that block with bounds checks; message texts and
// boolean words are fetched through the same walkers. Entry numbers count from 1, and 0 from a
// find call means no match. The bit-set helpers at the end stand alone.
static const char kSrc[] = "\\dev\\intl\\src\\intlstr.cpp";

using namespace intlint;

// ---- PStr basics ----------------------------------------------------------------

char* pstrToC(const uint8_t* pstr, char* buffer) {
  // The length is read before the move because buffer may be the same memory as pstr. The buffer
  // needs room for the text and the NUL, up to 256 bytes.
  size_t n = pstr[0];
  std::memmove(buffer, pstr + 1, n);
  buffer[n] = 0;
  return buffer;
}

uint8_t* pstrFromC(const char* text, uint8_t* buffer) {
  size_t n = 0;
  while (n < kPStrMax && text[n]) ++n;
  // The bytes move up by one before the length is stored; in a conversion in place, storing it
  // first would overwrite the first character.
  std::memmove(buffer + 1, text, n);
  buffer[0] = static_cast<uint8_t>(n);
  return buffer;
}

// Returns the bytes copied including the length byte, so "abc" gives 4. The two areas may overlap.
size_t pstrCopy(const uint8_t* src, uint8_t* dst) {
  size_t n = size_t(src[0]) + 1;
  std::memmove(dst, src, n);
  return n;
}

// Appends as much as fits and returns 1 when something was left out. With 250 bytes present, 10
// more and a maximum of 255, five are added and the result is 1. A string already at or over the
// maximum stays unchanged.
int pstrAppendBytesMax(uint8_t* dst, const void* bytes, size_t count, size_t maximum) {
  if (maximum > kPStrMax) maximum = kPStrMax;
  size_t have = dst[0];
  size_t room = have < maximum ? maximum - have : 0;
  size_t n = count < room ? count : room;
  if (n) std::memmove(dst + 1 + have, bytes, n);
  dst[0] = static_cast<uint8_t>(have + n);
  return n < count ? 1 : 0;
}
int pstrAppendBytes(uint8_t* dst, const void* bytes, size_t count) {
  return pstrAppendBytesMax(dst, bytes, count, kPStrMax);
}
int pstrAppendMax(uint8_t* dst, const uint8_t* src, size_t maximum) {
  return pstrAppendBytesMax(dst, src + 1, src[0], maximum);
}
int pstrAppend(uint8_t* dst, const uint8_t* src) { return pstrAppendMax(dst, src, kPStrMax); }

void pstrPad(uint8_t* pstr, uint8_t fill, size_t length) {
  // Without this limit the fill loop would not end, since a length byte cannot reach 256. A string
  // that is already longer is not shortened.
  if (length > kPStrMax) length = kPStrMax;
  while (pstr[0] < length) pstr[1 + pstr[0]++] = fill;
}

// Strings packed one after another start at even offsets from base. At offset 0, a length of 3
// ends at 4 and the next starts there; a length of 4 ends at 5 and the next starts at 6.
const uint8_t* pstrSkip(const uint8_t* base, const uint8_t* pstr) {
  size_t end = static_cast<size_t>(pstr - base) + 1 + pstr[0];
  return base + ((end + 1) & ~size_t(1));
}

StatusCode pstrFromHandle(MemHandle handle, uint8_t* out) {
  out[0] = 0;
  uint8_t* p = memLockHandle(handle);
  if (!p) return memError() ? memError() : kIntlBadResource;
  int32_t size = memGetHandleSizeLong(handle);
  size_t n = size > 0 ? p[0] : 0;
  // A length byte larger than the block is held to the bytes behind it: a 10-byte handle that
  // claims 20 gives 9. An empty handle gives an empty string.
  if (n + 1 > static_cast<size_t>(size > 0 ? size : 0)) n = size > 0 ? static_cast<size_t>(size) - 1 : 0;
  std::memcpy(out + 1, p + 1, n);
  out[0] = static_cast<uint8_t>(n);
  memUnlockHandle(handle);
  return 0;
}

// The handle is resized first so that the length byte and the text both fit, at most 256 bytes.
StatusCode pstrSetHandle(MemHandle handle, const uint8_t* pstr) {
  if (StatusCode st = memSetHandleSize(handle, static_cast<int16_t>(pstr[0] + 1))) return st;
  return memSetHandleData(pstr, handle, static_cast<int16_t>(pstr[0] + 1));
}

StatusCode pstrTextToHandle(const uint8_t* pstr, MemHandle* handle) {
  *handle = nullptr;
  // Only the text goes into the new handle; the length byte is left out.
  return memPtrToHand(pstr + 1, handle, pstr[0]);
}

// Writes up to 12 bytes: the length, a sign and ten digits. The digits are produced lowest first
// and then copied out in reverse.
size_t pstrFromLong(int32_t value, uint8_t* out) {
  char digits[16];
  // In 64 bits the lowest value, -2147483648, can be negated without overflow.
  int64_t v = value;
  bool negative = v < 0;
  if (negative) v = -v;
  size_t n = 0;
  // The body runs at least once, so zero is written as "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  size_t len = 0;
  if (negative) out[1 + len++] = '-';
  while (n) out[1 + len++] = static_cast<uint8_t>(digits[--n]);
  out[0] = static_cast<uint8_t>(len);
  return len;
}

// Accepts spaces around an optional sign and ASCII digits, and nothing else. *value is 0 after any
// failure.
StatusCode intlStrToLong(const uint8_t* pstr, int32_t* value) {
  size_t n = pstr[0], i = 0;
  const uint8_t* s = pstr + 1;
  *value = 0;
  while (i < n && intlIsSpace(s + i)) ++i;
  bool negative = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    // Checking after each digit keeps v far from the 64-bit limit. 2147483648 passes here because
    // it is valid with a minus sign; the check after the loop rejects it without one.
    if (v > int64_t(0x80000000LL)) return logErrorAt(kSrc, __LINE__)(kIntlOverflow, nullptr);
    ++i;
    ++digits;
  }
  if (!negative && v > 0x7FFFFFFF) return logErrorAt(kSrc, __LINE__)(kIntlOverflow, nullptr);
  while (i < n && intlIsSpace(s + i)) ++i;
  // A lone sign has no digits, and "12x" leaves a byte over; both give kIntlNotNumber.
  if (digits == 0 || i < n) return logErrorAt(kSrc, __LINE__)(kIntlNotNumber, nullptr);
  *value = static_cast<int32_t>(negative ? -v : v);
  return 0;
}

// ---- template formatter -----------------------------------------------------------

void pstrFormat(uint8_t* out, const uint8_t* tmpl, const void* const* args, size_t argCount) {
  // The text is built aside, so out may be the template or one of the arguments.
  uint8_t result[256];
  result[0] = 0;
  const size_t n = tmpl[0];
  const uint8_t* t = tmpl + 1;
  const uint8_t zero = intlZeroDigit();
  auto isDigit = [zero](uint8_t c) { return c >= zero && c - zero < 10; };
  size_t i = 0;
  while (i < n && result[0] < kPStrMax) {
    uint8_t c = t[i];
    if ((c == '^' || c == '#') && i + 1 < n) {
      size_t j = i + 1;
      bool cString = false;
      if (c == '^' && t[j] == 's' && j + 1 < n && isDigit(t[j + 1])) {
        cString = true;
        ++j;
      }
      if (isDigit(t[j])) {
        size_t index = t[j] - zero;
        ++j;
        // At most two digits are taken: "^12" means argument 12, while "^012" is argument 1
        // followed by a plain 2.
        if (j < n && isDigit(t[j])) index = index * 10 + (t[j++] - zero);
        // A placeholder naming an argument that was not given stays as written.
        if (index < argCount && args[index]) {
          const void* arg = args[index];
          if (c == '#') {
            int32_t v;
            // Copying the bytes means the argument need not be aligned for int32_t.
            std::memcpy(&v, arg, sizeof v);
            uint8_t num[16];
            pstrFromLong(v, num);
            pstrAppend(result, num);
          } else if (cString) {
            const char* s = static_cast<const char*>(arg);
            pstrAppendBytes(result, s, std::strlen(s));
          } else {
            pstrAppend(result, static_cast<const uint8_t*>(arg));
          }
          // Scanning resumes behind the placeholder in the template, so marks inside an inserted
          // argument are not expanded.
          i = j;
          continue;
        }
        pstrAppendBytes(result, t + i, j - i);
        i = j;
        continue;
      }
    }
    result[1 + result[0]++] = c;
    ++i;
  }
  pstrCopy(result, out);
}

void pstrFormat(uint8_t* out, const uint8_t* tmpl, std::initializer_list<const void*> args) {
  pstrFormat(out, tmpl, args.begin(), args.size());
}

// ---- message texts -------------------------------------------------------------------

namespace {

// Formats one integer conversion of a message text: flags "-+ #0", a width,
// an optional 'h' or 'l', then d, i, u, x, X or o. Returns the bytes used of
// the text, 0 when this is no such conversion (it is then printed as it stands).
size_t formatConversion(const uint8_t* s, size_t n, int32_t value, std::string* out) {
  // The output is appended to only at the very end, so a return of 0 leaves it untouched for the
  // caller to print the '%' itself.
  size_t i = 1;  // past '%'
  bool left = false, plus = false, space = false, alt = false, zeroPad = false;
  for (; i < n; ++i) {
    if (s[i] == '-') left = true;
    else if (s[i] == '+') plus = true;
    else if (s[i] == ' ') space = true;
    else if (s[i] == '#') alt = true;
    else if (s[i] == '0') zeroPad = true;
    else break;
  }
  size_t width = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    width = width * 10 + (s[i] - '0');
    // The limit keeps the width from overflowing and the padding small.
    if (width > 255) return 0;
    ++i;
  }
  bool isShort = false;
  if (i < n && (s[i] == 'l' || s[i] == 'h')) isShort = s[i++] == 'h';
  if (i >= n) return 0;
  char conv = static_cast<char>(s[i]);
  std::string digits, sign;
  uint32_t u = static_cast<uint32_t>(value);
  // With 'h' only the low 16 bits count: 65535 prints as -1 with %hd and as 65535 with %hu. An 'l'
  // changes nothing, as the value already has 32 bits.
  if (isShort) u &= 0xFFFF;
  switch (conv) {
    case 'd':
    case 'i': {
      int64_t v = isShort ? int16_t(u) : value;
      if (v < 0) sign = "-";
      else if (plus) sign = "+";
      else if (space) sign = " ";
      uint64_t m = v < 0 ? uint64_t(-v) : uint64_t(v);
      do { digits.insert(digits.begin(), char('0' + m % 10)); m /= 10; } while (m);
      break;
    }
    case 'u':
      do { digits.insert(digits.begin(), char('0' + u % 10)); u /= 10; } while (u);
      break;
    case 'x':
    case 'X': {
      const char* hex = conv == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      bool nonZero = u != 0;
      do { digits.insert(digits.begin(), hex[u & 15]); u >>= 4; } while (u);
      // The prefix is kept with the sign so that zero padding falls behind it: 255 with "%#06x"
      // gives "0x00ff".
      if (alt && nonZero) sign = conv == 'x' ? "0x" : "0X";
      break;
    }
    case 'o':
      do { digits.insert(digits.begin(), char('0' + (u & 7))); u >>= 3; } while (u);
      if (alt && digits[0] != '0') digits.insert(digits.begin(), '0');
      break;
    default:
      return 0;
  }
  size_t len = sign.size() + digits.size();
  // Left alignment overrides the '0' flag, since zeros behind the digits would change the number.
  std::string pad = width > len ? std::string(width - len, zeroPad && !left ? '0' : ' ') : std::string();
  if (left) *out += sign + digits + pad;
  else if (zeroPad) *out += sign + pad + digits;
  else *out += pad + sign + digits;
  return i + 1;
}

}  // namespace

void intlMessageText(StatusCode code, uint8_t* out) {
  out[0] = 0;
  // The sub code is read and cleared before any return, so it cannot turn up in the text of a
  // later message.
  int32_t pending = shlSubCode();
  shlSetSubCode(0);
  if (code < kFirstMessageCode) return;
  // One list serves 32 codes. The entry is the code's remainder by 32 plus one, because entries
  // count from 1; a remainder of 5 selects entry 6.
  intlGetIndString(out, static_cast<int16_t>(512 + (code - kFirstMessageCode) / 32), (code % 32) + 1);
  if (pending == 0 || out[0] == 0) return;
  // The text is a resource: only one integer conversion takes the argument;
  // anything else is printed as written.
  std::string result;
  bool used = false;
  const uint8_t* s = out + 1;
  size_t n = out[0];
  for (size_t i = 0; i < n;) {
    if (s[i] == '%' && i + 1 < n && s[i + 1] == '%') {
      result += '%';
      i += 2;
      continue;
    }
    if (s[i] == '%' && !used) {
      // A zero return leaves the conversion unused, so a later one in the same text can still take
      // the argument.
      size_t k = formatConversion(s + i, n - i, pending, &result);
      if (k) {
        used = true;
        i += k;
        continue;
      }
    }
    result += static_cast<char>(s[i++]);
  }
  out[0] = 0;
  // Substitution can lengthen the text past a PStr, and the append cuts it at 255 bytes.
  pstrAppendBytes(out, result.data(), result.size());
}

// ---- cleaners -------------------------------------------------------------------------

size_t intlSqueezeSpaces(const uint8_t* src, size_t length, uint8_t* dst, size_t* outLength) {
  const uint8_t blank = intlBlankChar(), second = intlBlankSecond();
  const bool wideBlank = intlIsLeadByte(blank);
  size_t w = 0;
  bool pending = false;
  size_t i = 0;
  // Works in place: w never passes i (a double-byte blank is written only
  // where the run it replaces had room for it).
  while (i < length) {
    uint8_t c = src[i];
    // Pairs are copied before the space test, so a second byte is not examined as a character of
    // its own.
    if (intlIsLeadByte(c) && i + 1 < length) {
      if (pending && w > 0) {
        dst[w++] = blank;
        if (wideBlank && w < i) dst[w++] = second;
      }
      pending = false;
      uint8_t c2 = src[i + 1];
      dst[w++] = c;
      dst[w++] = c2;
      i += 2;
      continue;
    }
    if (intlIsSpace(&src[i])) {
      pending = true;
      ++i;
      continue;
    }
    if (pending && w > 0) {
      dst[w++] = blank;
      if (wideBlank && w < i) dst[w++] = second;
    }
    pending = false;
    dst[w++] = c;
    ++i;
  }
  if (outLength) *outLength = w;
  return w;
}

// The temporary buffer allows src and dst to be the same string, as finishWord in the word lists
// relies on.
void intlSqueezeSpacesP(const uint8_t* src, uint8_t* dst) {
  uint8_t tmp[256];
  size_t n = intlSqueezeSpaces(src + 1, src[0], tmp + 1, nullptr);
  tmp[0] = static_cast<uint8_t>(n);
  pstrCopy(tmp, dst);
}

// Copies text while turning dropped characters into single blanks between words: with no flags,
// "a\r\nb" becomes "a b". On entry *count is the capacity, read only with kIntlBounded; on return
// it is the number of bytes written. Returns 1 when the capacity ended the copy.
int intlNormalizeSpace(size_t* count, uint8_t* dst, uint16_t flags, size_t length, const uint8_t* src) {
  const size_t capacity = (flags & kIntlBounded) ? *count : SIZE_MAX;
  const uint8_t blank = intlBlankChar(), second = intlBlankSecond();
  const bool wideBlank = intlIsLeadByte(blank);
  size_t w = 0;
  bool pending = false, lastBlank = true;  // nothing is pending at the start
  int stopped = 0;
  auto writeBlank = [&]() -> bool {
    size_t need = wideBlank ? 2 : 1;
    // A double-byte blank is written whole or not at all.
    if (w + need > capacity) return false;
    dst[w++] = blank;
    if (wideBlank) dst[w++] = second;
    lastBlank = true;
    return true;
  };
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = src[i];
    bool copy = false, asBlank = false;
    if (c == '\r' || c == '\n') {
      // Stopping at a line end is a normal finish and returns 0.
      if (flags & kIntlStopAtLine) break;
      copy = (c == '\r' && (flags & kIntlKeepCr)) || (c == '\n' && (flags & kIntlKeepLf));
    } else if (c == '\t') {
      if (flags & kIntlKeepTab) copy = true;
      else asBlank = true;
    } else if (intlIsPrintable(&src[i]) || intlIsLeadByte(c)) {
      copy = true;
    } else if ((flags & kIntlKeepControls) && c != 0 && c != 0xFF) {
      copy = true;
    }
    if (asBlank) {
      // A tab that is not kept writes its blank at once and absorbs a pending one, so two tabs
      // give two blanks.
      if (!writeBlank()) { stopped = 1; break; }
      pending = false;
      continue;
    }
    if (!copy) {
      // Dropped characters only mark a blank as due. It is written before the next copied
      // character, so a run at the end leaves nothing.
      if (!lastBlank) pending = true;
      continue;
    }
    if (pending) {
      if (!writeBlank()) { stopped = 1; break; }
      pending = false;
    }
    if (intlIsLeadByte(c) && i + 1 < length) {
      if (w + 2 > capacity) { stopped = 1; break; }  // half a pair is not written
      dst[w++] = c;
      dst[w++] = src[++i];
      lastBlank = false;
      continue;
    }
    if (w + 1 > capacity) { stopped = 1; break; }
    dst[w++] = c;
    // A copied character of kind 0 counts as a blank, so characters dropped right after it add no
    // other.
    lastBlank = (classes()[c] & kIntlKindMask) == 0;
  }
  *count = w;
  return stopped;
}

// ---- resource lists -----------------------------------------------------------------------

bool intlIndStringFromBlock(uint8_t* out, const uint8_t* block, size_t size, int n) {
  out[0] = 0;
  if (!block || size < 2 || n < 1 || n > be16(block)) return false;
  size_t at = 2;
  for (int k = 1; k < n; ++k) {
    if (at >= size) return false;
    at += size_t(block[at]) + 1;
  }
  if (at >= size || at + 1 + block[at] > size) return false;  // a damaged list gives ""
  pstrCopy(block + at, out);
  return true;
}

void intlGetIndString(uint8_t* out, int16_t id, int n) {
  std::vector<uint8_t> data;
  // A failed load is not reported; the caller sees an empty string.
  out[0] = 0;
  if (loadResource("STR#", id, &data) == 0) intlIndStringFromBlock(out, data.data(), data.size(), n);
}

namespace {
// Returns a copy so the handle is unlocked again before the list is searched. A null or empty
// handle gives an empty vector, which the block routines reject by its size.
std::vector<uint8_t> handleBytes(MemHandle h) {
  std::vector<uint8_t> v;
  if (!h) return v;
  uint8_t* p = memLockHandle(h);
  int32_t size = memGetHandleSizeLong(h);
  if (p && size > 0) v.assign(p, p + size);
  if (p) memUnlockHandle(h);
  return v;
}
}  // namespace

void intlIndStringFromHandle(uint8_t* out, MemHandle list, int n) {
  std::vector<uint8_t> v = handleBytes(list);
  intlIndStringFromBlock(out, v.data(), v.size(), n);
}

// Entries here end in NUL instead of starting with a length. An n below 1 is read as 1, unlike in
// the PStr lists, and the result is cut to capacity - 1 bytes plus the NUL.
void intlCStringFromBlock(char* out, size_t capacity, const uint8_t* block, size_t size, int n) {
  if (!out || capacity == 0) return;
  out[0] = 0;
  if (!block || size < 2 || n > be16(block)) return;
  if (n < 1) n = 1;
  size_t at = 2;
  for (int k = 1; k < n; ++k) {
    while (at < size && block[at]) ++at;
    ++at;
  }
  size_t len = 0;
  while (at + len < size && block[at + len]) ++len;
  if (len > capacity - 1) len = capacity - 1;
  if (at < size) std::memcpy(out, block + at, len);
  // The walk can step past the end of a short block; the result is then empty.
  out[at < size ? len : 0] = 0;
}

void intlGetIndCString(char* out, size_t capacity, int16_t id, int n) {
  std::vector<uint8_t> data;
  if (capacity) out[0] = 0;
  if (loadResource("CST#", id, &data) == 0) intlCStringFromBlock(out, capacity, data.data(), data.size(), n);
}

void intlGetIndCStringH(char* out, size_t capacity, MemHandle list, int n) {
  std::vector<uint8_t> v = handleBytes(list);
  intlCStringFromBlock(out, capacity, v.data(), v.size(), n);
}

// Returns the number of the first equal entry. An entry that runs past the block ends the search
// with 0, even if the count promises more.
int intlFindIndStringBlock(const uint8_t* pstr, const uint8_t* block, size_t size) {
  if (!block || size < 2) return 0;
  uint16_t count = be16(block);
  size_t at = 2;
  for (int k = 1; k <= count; ++k) {
    if (at >= size || at + 1 + block[at] > size) return 0;
    if (intlCompareP(pstr, block + at) == 0) return k;
    at += size_t(block[at]) + 1;
  }
  return 0;
}

int intlFindIndString(const uint8_t* pstr, int16_t id) {
  std::vector<uint8_t> data;
  if (loadResource("STR#", id, &data)) return 0;
  return intlFindIndStringBlock(pstr, data.data(), data.size());
}

int intlFindIndStringH(const uint8_t* pstr, MemHandle list) {
  std::vector<uint8_t> v = handleBytes(list);
  return intlFindIndStringBlock(pstr, v.data(), v.size());
}

int intlFindIndCStringBlock(const char* text, const uint8_t* block, size_t size) {
  if (!block || size < 2) return 0;
  uint16_t count = be16(block);
  size_t at = 2, tl = std::strlen(text);
  for (int k = 1; k <= count && at < size; ++k) {
    size_t len = 0;
    while (at + len < size && block[at + len]) ++len;
    if (intlCompareN(reinterpret_cast<const uint8_t*>(text), block + at, tl, len, nullptr) == 0) return k;
    at += len + 1;
  }
  return 0;
}

int intlFindIndCString(const char* text, int16_t id) {
  std::vector<uint8_t> data;
  if (loadResource("CST#", id, &data)) return 0;
  return intlFindIndCStringBlock(text, data.data(), data.size());
}

int intlFindIndCStringH(const char* text, MemHandle list) {
  std::vector<uint8_t> v = handleBytes(list);
  return intlFindIndCStringBlock(text, v.data(), v.size());
}

void intlGetStdText(int n, uint8_t* out) { intlGetIndString(out, 1031, n); }

// In list 1537 entries 1 and 2 are the texts intlBooleanToText writes; the words accepted as input
// start at entry 3. Each has a leading byte of value plus one, so 1 means false and 2 means true.
// *value is left alone when nothing matches.
StatusCode intlBooleanFromText(const uint8_t* pstr, uint8_t* value) {
  uint8_t text[256];
  intlMapCaseP(pstr, text);
  std::vector<uint8_t> data;
  if (loadResource("STR#", 1537, &data) == 0) {
    for (int n = 3;; ++n) {
      uint8_t entry[256];
      intlIndStringFromBlock(entry, data.data(), data.size(), n);
      // Reading past the last entry also gives an empty string, which ends the loop.
      if (entry[0] == 0) break;
      const uint8_t* word = entry + 2;
      size_t wl = entry[0] - 1u;
      bool prefix = false;
      bool equal = intlCompareN(text + 1, word, text[0], wl, &prefix) == 0;
      // A text of one byte is also accepted when the comparison reports a prefix; the first such
      // word in list order decides.
      if (equal || (text[0] == 1 && prefix)) {
        *value = static_cast<uint8_t>(entry[1] - 1);
        return 0;
      }
    }
  }
  return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
}

void intlBooleanToText(bool value, uint8_t* out) { intlGetIndString(out, 1537, value ? 2 : 1); }

// ---- bit sets ----------------------------------------------------------------------------

void bitSet(uint8_t* set, int32_t k) {
  // Bit 0 is the lowest bit of byte 0, so k = 10 sets the value 4 in byte 1. Negative numbers are
  // ignored, but there is no upper check: the set must be large enough.
  if (k >= 0) set[k / 8] = static_cast<uint8_t>(set[k / 8] | (1u << (k % 8)));
}
void bitClearAll(uint8_t* set, int32_t n) {
  // Whole bytes are cleared: n = 10 clears two, bits 10 to 15 included.
  if (n > 0) std::memset(set, 0, (static_cast<size_t>(n) + 7) / 8);
}
// Looks at bits start to n - 1 and returns the bit number, or -1 when none is clear. A negative
// start counts as 0.
int32_t bitFindClear(const uint8_t* set, int32_t n, int32_t start) {
  for (int32_t k = start < 0 ? 0 : start; k < n; ++k)
    if (!(set[k / 8] & (1u << (k % 8)))) return k;
  return -1;
}
int32_t bitFindSet(const uint8_t* set, int32_t n, int32_t start) {
  for (int32_t k = start < 0 ? 0 : start; k < n; ++k)
    if (set[k / 8] & (1u << (k % 8))) return k;
  return -1;
}
