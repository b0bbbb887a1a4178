// Network names item@group@org: validation, normalisation, parsing,
// completion to the full form, gateway addresses and address-list lengths.
#include <cstring>

#include "log.h"
#include "pelkoint.h"

namespace {

// Takes typed names apart into length-prefixed slots and joins them again in full form.
// pnamValidate checks the typed text and then a normalised copy, pnamParseName builds on both, and
// fullForm joins its slots for pnamExpandName and pnamFormatFull. Two lengths run through the
// code: the typed one cuts the caller's text at its suffix, the normalised one cuts the normalised
// copy, and they must not be exchanged. The user's own group and org come from the session state.
const char kSrc[] = "\\dev\\pelko\\src\\pnamval.cpp";

constexpr size_t kNamePartMax = 64;
constexpr size_t kSuffixTextMax = 512;
constexpr size_t kListTextMax = 1000;

// Characters a name may not hold, ended by 0xFF: none.
const uint8_t kRejected[] = {0xFF};

// A character added to the table before the end mark takes effect in pnamValidate at once; 0xFF
// itself cannot be listed, since it ends the scan.
bool rejected(uint8_t c) {
  for (const uint8_t* p = kRejected; *p != 0xFF; ++p)
    if (*p == c) return true;
  return false;
}

bool blank(char c) { return c == ' '; }

// The three parts of a normalised name part (no suffix).
struct Split {
  std::string item, group, org;
  // Number of '@' found, at most 2. It tells "A@", whose group is given but empty, from "A", which
  // has none.
  int ats = 0;
};
Split splitParts(std::string_view name) {
  Split s;
  const size_t a = name.find('@');
  if (a == std::string_view::npos) {
    s.item = std::string(name);
    return s;
  }
  s.ats = 1;
  s.item = std::string(name.substr(0, a));
  const size_t b = name.find('@', a + 1);
  if (b == std::string_view::npos) {
    s.group = std::string(name.substr(a + 1));
    return s;
  }
  s.ats = 2;
  s.group = std::string(name.substr(a + 1, b - a - 1));
  s.org = std::string(name.substr(b + 1));
  return s;
}

// The slot holds a length byte, the text and a zero: "Bob" becomes 3, 'B', 'o', 'b', 0. A text
// longer than kPStrMax - 1 is cut to that length.
void setSlot(NameParts* parts, int slot, std::string_view text) {
  auto& s = parts->slots[static_cast<size_t>(slot)];
  s.fill(0);
  const size_t n = text.size() < kPStrMax - 1 ? text.size() : kPStrMax - 1;
  s[0] = static_cast<uint8_t>(n);
  std::memcpy(s.data() + 1, text.data(), n);
  s[n + 1] = 0;
}

// The normalised form of a text (name part and kept suffix), the length of
// its name part, or false for 1049.
bool normalise(std::string_view text, std::string& out, size_t& nameLength) {
  const size_t bracket = text.find('[');
  size_t nameEnd = bracket == std::string_view::npos ? text.size() : bracket;
  std::string_view suffix;
  if (bracket != std::string_view::npos) {
    while (nameEnd > 0 && blank(text[nameEnd - 1])) --nameEnd;
    if (nameEnd == 0) return false;
    // The suffix starts at the blanks before the bracket, so they are kept: "Ann [x]" splits into
    // "Ann" and " [x]".
    suffix = text.substr(nameEnd);
  }
  const std::string_view name = text.substr(0, nameEnd);
  std::string n;
  for (size_t i = 0; i < name.size();) {
    if (!blank(name[i])) {
      n += name[i++];
      continue;
    }
    // A run of blanks is judged as a whole by what stands on either side: "Ann  Lee @ Sales "
    // becomes "Ann  Lee@Sales", with both inner blanks kept.
    size_t j = i;
    while (j < name.size() && blank(name[j])) ++j;
    // Blanks at the end, before an '@' or behind one go; the others stay.
    const bool drop = j == name.size() || name[j] == '@' || (!n.empty() && n.back() == '@');
    if (!drop) n.append(name.substr(i, j - i));
    i = j;
  }
  nameLength = n.size();
  out = n + std::string(suffix);
  return true;
}

}  // namespace

std::string pnamSlotText(const NameParts& parts, int slot) {
  const auto& s = parts.slots[static_cast<size_t>(slot)];
  return std::string(reinterpret_cast<const char*>(s.data() + 1), s[0]);
}

StatusCode pnamValidate(const char* name, int allowSuffix, int16_t* nameLength) {
  if (!name) return kPkoInvalidName;
  // Reading stops one character past the limit, which is enough to see that a text is too long
  // without scanning the rest.
  const std::string_view text(name, ::strnlen(name, kSuffixTextMax + 1));
  size_t partEnd = text.size();
  bool suffix = false;
  if (allowSuffix == 1) {
    const size_t bracket = text.find('[');
    if (bracket != std::string_view::npos) {
      suffix = true;
      partEnd = bracket;
      while (partEnd > 0 && blank(text[partEnd - 1])) --partEnd;
    }
  }
  // The limit applies to the name as typed, inner blanks included, and without its suffix.
  if (partEnd < 1 || partEnd > kNamePartMax) return kPkoInvalidName;
  if (suffix && text.size() > kSuffixTextMax) return kPkoInvalidName;
  const std::string_view part = text.substr(0, partEnd);
  int ats = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '@') {
      // An '@' may not come first, directly follow another or be the third; one at the end passes,
      // so "A@" is accepted here.
      if (i == 0 || part[i - 1] == '@' || ++ats > 2) return kPkoInvalidName;
    }
    if (rejected(static_cast<uint8_t>(part[i]))) return kPkoInvalidName;
  }
  if (suffix) {
    // Only the numbers of brackets have to agree; their nesting is not looked at.
    size_t open = 0, close = 0;
    for (char c : text.substr(partEnd)) {
      open += c == '[';
      close += c == ']';
    }
    if (open != close) return kPkoInvalidName;
  }
  PStrByte p[256];
  pelkoint::toPStr(text, p);
  int16_t normalised = 0;
  if (StatusCode st = pnamNormalise(p, &normalised)) return st;
  const std::string n = pelkoint::fromPStr(p).substr(0, static_cast<size_t>(normalised));
  Split s = splitParts(n);
  // Missing parts count as the user's own, whether or not the API is ready.
  const PkoSessionState& state = pkoState();
  // The limit applies to the completed name without its '@' signs: "Ann@Sales" with the own org
  // "HQ" counts 3 + 5 + 2 = 10. The number of '@' decides what is filled in, so a group given as
  // empty counts as 0.
  if (s.ats == 0) s.group = state.ownGroup;
  if (s.ats <= 1) s.org = state.ownOrg;
  if (s.item.size() + s.group.size() + s.org.size() > kNamePartMax) return kPkoInvalidName;
  // This is the length before normalising, which lets the caller cut its own text.
  if (nameLength) *nameLength = static_cast<int16_t>(partEnd);
  return 0;
}

// Works in place; on failure the name is left as it was, because it is written only after
// normalise succeeds.
StatusCode pnamNormalise(PStrByte name[256], int16_t* normalisedLength) {
  std::string out;
  size_t n = 0;
  if (!normalise(pelkoint::fromPStr(name), out, n)) return kPkoInvalidName;
  pelkoint::toPStr(out, name);
  if (normalisedLength) *normalisedLength = static_cast<int16_t>(n);
  return 0;
}

StatusCode pnamParseName(const PStrByte* name, NameParts* out, int16_t* nameLength, int fill) {
  const std::string text = pelkoint::fromPStr(name);
  int16_t typed = 0;
  if (StatusCode st = pnamValidate(text.c_str(), 1, &typed)) return st;
  PStrByte copy[256];
  pelkoint::toPStr(text, copy);
  int16_t n = 0;
  if (StatusCode st = pnamNormalise(copy, &n)) return st;
  const Split s = splitParts(pelkoint::fromPStr(copy).substr(0, static_cast<size_t>(n)));
  const PkoSessionState& state = pkoState();
  // Own parts are filled in only on request and with the API ready; otherwise missing parts stay
  // empty. On an error above, out has not been touched.
  const bool own = fill == 1 && state.apiReady;
  *out = NameParts{};
  out->slots[0][0] = 0;
  setSlot(out, kNameSlotOrg, s.org.empty() && own ? state.ownOrg : s.org);
  setSlot(out, kNameSlotGroup, s.group.empty() && own ? state.ownGroup : s.group);
  setSlot(out, kNameSlotItem, s.item);
  if (nameLength) *nameLength = typed;
  return 0;
}

StatusCode pnamSplitName(const PStrByte* name, NameParts* out) { return pnamParseName(name, out, nullptr, 1); }

namespace {
// The full form item@group@org, and the length of the name part as typed.
bool fullForm(const PStrByte* name, std::string& full, int16_t& typed) {
  // Without the API the own group and org would stay empty and the joined name would be
  // incomplete, so there is no full form then.
  if (!pkoState().apiReady) return false;
  NameParts parts;
  if (pnamParseName(name, &parts, &typed, 1) != 0) return false;
  full = pnamSlotText(parts, kNameSlotItem) + "@" + pnamSlotText(parts, kNameSlotGroup) + "@" +
         pnamSlotText(parts, kNameSlotOrg);
  return true;
}
}  // namespace

void pnamExpandName(PStrByte name[256]) {
  std::string full;
  int16_t typed = 0;
  if (!fullForm(name, full, typed)) return;
  const std::string text = pelkoint::fromPStr(name);
  // Everything behind the typed name part is put back, blanks before the bracket included.
  // pnamFormatFull differs in dropping it. Both leave the name alone if no full form can be made.
  if (text.size() > static_cast<size_t>(typed)) full += text.substr(static_cast<size_t>(typed));
  pelkoint::toPStr(full, name);
}

void pnamFormatFull(PStrByte name[256]) {
  std::string full;
  int16_t typed = 0;
  if (fullForm(name, full, typed)) pelkoint::toPStr(full, name);
}

// Works on a copy: the caller's text is never written.
bool pnamIsForeignAddress(const PStrByte* address) {
  const std::string text = pelkoint::fromPStr(address);
  int16_t typed = 0;
  // A text that is not a valid name counts as foreign.
  if (pnamValidate(text.c_str(), 1, &typed) != 0) return true;
  const std::string part = text.substr(0, static_cast<size_t>(typed));
  // Both an '@' in the name part and a bracket behind it are needed: "Ann@Sales [x]" is foreign,
  // "Ann [x]" is not.
  return part.find('@') != std::string::npos && text.find('[', static_cast<size_t>(typed)) != std::string::npos;
}

StatusCode pnamListTextLength(ListHandle names, uint8_t* tooLong) {
  *tooLong = 0;
  uint16_t count = 0;
  if (StatusCode st = lstCount(names, &count)) return st;
  size_t total = 0;
  for (uint16_t i = 0; i < count; ++i) {
    PStrByte p[256] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(names, i, p, sizeof p, &full)) return st;
    // The first byte of each name is its length. A total of exactly 1000 still passes, and an
    // empty list gives 0.
    total += p[0];
    if (total > kListTextMax) {
      *tooLong = 1;
      break;
    }
  }
  return 0;
}

StatusCode pnamCheckListLength(ListHandle names) {
  uint8_t tooLong = 0;
  if (StatusCode st = pnamListTextLength(names, &tooLong)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  return tooLong ? kPkoListTooLong : 0;
}
