// Address texts: a text of names divided by the list separator scanned into
// an address list, and an address list joined back into such a text.
#include <cstring>
#include <string>
#include <vector>

#include "intl.h"
#include "log.h"
#include "mem.h"
#include "pelkoint.h"

namespace {

// Turns a separated text into a list of names and back. pnamScanAddrText moves one cursor and one
// remaining count through the locked text, calling pnamScanAddrName until nothing is left, and
// hands out the list only when the whole text has scanned. pnamAddrListToText goes the other way
// through joinedName, which tries each candidate on that same scanner and falls back to
// backslashes when the name does not read back. The two directions are tied: a character given a
// new meaning in the scanner must also be covered by escaped.
const char kSrc[] = "\\dev\\pelko\\src\\pscnaddr.cpp";

constexpr size_t kAddrNameMax = 255;
// The joined size is cast to int16_t for memPtrToHand, and this is the largest value that type
// holds.
constexpr size_t kAddrTextMax = 32767;

struct QuotePair {
  uint8_t open;
  uint8_t close;
  // With dropped marks "a,b" scans to a,b, while [a,b] keeps its brackets as part of the name.
  bool marksDropped;
  bool nests;
};
const QuotePair kQuotes[] = {
    {'"', '"', true, false},
    {'[', ']', false, true},
    {'<', '>', false, false},
};

bool skippable(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == 0; }

StatusCode logCode(int line, StatusCode st) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}

// The names a text scans to with the given separator (tests of the joiner).
bool scansBackTo(const std::string& text, uint8_t separator, const std::string& name) {
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text.data());
  int32_t left = static_cast<int32_t>(text.size());
  PStrByte got[256];
  if (pnamScanAddrName(&cursor, &left, separator, got) != 0) return false;
  if (pelkoint::fromPStr(got) != name) return false;
  // Nothing but skipped characters may follow.
  for (; left > 0; ++cursor, --left)
    if (!skippable(*cursor)) return false;
  return true;
}

// Every character the scanner gives a meaning to, behind a backslash; a
// leading character the scanner would skip is escaped too.
std::string escaped(const std::string& name, uint8_t separator) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(name[i]);
    const bool special = c == '\\' || c == separator || c == ',' || c == '\n' || c == '\r' ||
                         pnamFindQuote(c) >= 0 || c == ']' || c == '>' || (out.empty() && skippable(c));
    if (special) out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

// A comma counts even when the list separator is another character, matching what escaped treats
// as special.
bool holdsSeparator(const std::string& part, uint8_t separator) {
  return part.find(',') != std::string::npos || part.find(static_cast<char>(separator)) != std::string::npos;
}

// The text one name is joined as.
StatusCode joinedName(const PStrByte* element, uint8_t separator, std::string& out) {
  const std::string name = pelkoint::fromPStr(element);
  NameParts parts;
  int16_t nameLength = 0;
  const StatusCode st = pnamParseName(element, &parts, &nameLength, 0);
  out = name;
  if (st == kPkoInvalidName) {
    // Not a network name: quoted whole when it holds a separator, so that
    // the next scan does not split it.
    if (holdsSeparator(name, separator) && (name.empty() || name[0] != '"')) out = "\"" + name + "\"";
  } else if (st) {
    return st;
  } else {
    const std::string item = pnamSlotText(parts, kNameSlotItem);
    // A leading blank in the item also calls for quotes, since the scanner would otherwise skip
    // it.
    const bool quote = holdsSeparator(item, separator) || holdsSeparator(pnamSlotText(parts, kNameSlotGroup), separator) ||
                       holdsSeparator(pnamSlotText(parts, kNameSlotOrg), separator) ||
                       (!item.empty() && (item[0] == ' ' || item[0] == '\t'));
    if (quote && (name.empty() || name[0] != '"')) {
      // Only the parsed part goes inside the quotes and the rest follows the closing mark: with a
      // parsed length of 5, A,B@C[x] becomes "A,B@C"[x]. The length is capped at the name's size
      // so that substr stays in range.
      const size_t n = static_cast<size_t>(nameLength) < name.size() ? static_cast<size_t>(nameLength) : name.size();
      out = "\"" + name.substr(0, n) + "\"" + name.substr(n);
    }
  }
  // A name holding quote marks, brackets or backslashes of its own would not
  // scan back as it is: every such character then goes behind a backslash.
  if (!scansBackTo(out, separator, name)) out = escaped(name, separator);
  return 0;
}

}  // namespace

int pnamFindQuote(uint8_t c) {
  for (size_t k = 0; k < sizeof kQuotes / sizeof kQuotes[0]; ++k)
    if (kQuotes[k].open == c) return static_cast<int>(k);
  return -1;
}

// Takes one name off the front of the text. The cursor and count move past the name and its
// separator on success and also on kPkoNotFound, which means an empty field; on the other errors
// they stay where they were. A null out scans without storing, otherwise it needs room for 256
// bytes.
StatusCode pnamScanAddrName(const uint8_t** cursor, int32_t* left, uint8_t separator, PStrByte* out) {
  const uint8_t* p = *cursor;
  int32_t n = *left;
  while (n > 0 && skippable(*p)) {
    ++p;
    --n;
  }
  std::string name;
  bool escape = false;
  int quote = -1;
  int depth = 0;
  bool tooLong = false;
  while (n > 0) {
    const uint8_t c = *p++;
    --n;
    // Tested before the quotes, so a backslash also takes the next character literally inside
    // them.
    if (escape) {
      escape = false;
      name += static_cast<char>(c);
    } else if (c == '\\') {
      escape = true;
      continue;
    } else if (quote < 0 && pnamFindQuote(c) >= 0) {
      quote = pnamFindQuote(c);
      depth = 1;
      if (!kQuotes[quote].marksDropped) name += static_cast<char>(c);
    } else if (quote >= 0) {
      // The closing mark is tested first, which lets '"' end its own quote. Depth counts nested
      // brackets: [a[b]c] goes 1, 2, 1, 0 and ends at the last one, whereas <a<b> ends at its
      // first '>'.
      const QuotePair& q = kQuotes[quote];
      if (c == q.close) {
        if (--depth == 0) quote = -1;
        if (!q.marksDropped) name += static_cast<char>(c);
      } else {
        if (q.nests && c == q.open) ++depth;
        name += static_cast<char>(c);
      }
    } else if (c == separator || c == '\n') {
      break;
    } else if (c == '\r') {
      continue;
    } else {
      name += static_cast<char>(c);
    }
    // Stops at the 256th character, as a length byte cannot count further. This takes precedence
    // over a quote still open at that point.
    if (name.size() > kAddrNameMax) {
      tooLong = true;
      break;
    }
  }
  if (quote >= 0 && !tooLong) return kPkoInvalidName;
  if (tooLong) return 103;
  while (!name.empty() && name.back() == ' ') name.pop_back();
  *cursor = p;
  *left = n;
  if (name.empty()) {
    if (out) out[0] = 0;
    return kPkoNotFound;
  }
  if (out) pelkoint::toPStr(name, out);
  return 0;
}

// The separator is a counted string: null or empty means the international list separator, one
// character replaces it, and a longer one gives 22. A null text yields an empty list. On failure
// *out stays null.
StatusCode pnamScanAddrText(MemHandle text, ListHandle* out, const PStrByte* separator) {
  *out = nullptr;
  uint8_t sep = intlListSeparator();
  if (separator) {
    if (separator[0] > 1) return logCode(__LINE__, 22);
    if (separator[0] == 1) sep = separator[1];
  }
  ListHandle list = nullptr;
  if (StatusCode st = lstCreate(kAddressListType, kLstVariable, 0, &list)) {
    logCode(__LINE__, st);
    return st;
  }
  StatusCode result = 0;
  if (text) {
    const int32_t size = memGetHandleSizeLong(text);
    const uint8_t* start = memLockHandle(text);
    const uint8_t* cursor = start;
    int32_t left = start ? size : 0;
    while (left > 0) {
      PStrByte name[256];
      const StatusCode st = pnamScanAddrName(&cursor, &left, sep, name);
      // An empty field, as between the separators in a,,b, adds nothing. The scan has consumed at
      // least one character, so the loop still ends.
      if (st == kPkoNotFound) continue;
      if (st) {
        result = st;
        break;
      }
      if (StatusCode add = lstInsertPStr(list, -1, name)) {
        result = logInternalErrorAt(kSrc, __LINE__)(add, nullptr);
        break;
      }
    }
    // Reached after a failed scan or insert too, because both leave the loop by break.
    memUnlockHandle(text);
  }
  if (result) {
    memDisposeHandle(list);
    return result;
  }
  *out = list;
  return 0;
}

StatusCode pnamParseAddrText(MemHandle text, ListHandle* out) { return pnamScanAddrText(text, out, nullptr); }

StatusCode pnamAddrListToText(ListHandle list, MemHandle* out) {
  *out = nullptr;
  const uint8_t sep = intlListSeparator();
  uint16_t count = 0;
  if (StatusCode st = lstCount(list, &count)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  // The caller's list is only read; the joined text is built beside it.
  std::string text;
  for (uint16_t k = 0; k < count; ++k) {
    PStrByte element[258] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(list, k, element, sizeof element, &full))
      return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
    if (full == 0) element[0] = 0;
    // The stored size includes the length byte, so a length claiming more than was stored is cut
    // back: 4 stored bytes with a length of 9 give 3.
    if (element[0] + 1u > full) element[0] = static_cast<uint8_t>(full ? full - 1 : 0);
    std::string joined;
    if (StatusCode st = joinedName(element, sep, joined)) return st;
    if (k) text += static_cast<char>(sep);
    text += joined;
    if (text.size() > kAddrTextMax) return logCode(__LINE__, 103);
  }
  MemHandle h = nullptr;
  if (StatusCode st = memPtrToHand(text.data(), &h, static_cast<int16_t>(text.size())))
    return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  *out = h;
  return 0;
}
