// Recipient names as the transmit side hands them to the mail service: the
// blanks before a bracketed suffix dropped, a name part that the service
// would split or trim put in double quotes; address lists as network
// names, lists expanded through the address books and inclusions through
// the name cache.
#include <string>
#include <vector>

#include "dir.h"
#include "log.h"
#include "mem.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "val.h"

void pkoxmitTrimBeforeBracket(std::string& name) {
  const size_t bracket = name.find('[');
  if (bracket == std::string::npos || bracket == 0) return;
  size_t from = bracket;
  while (from > 0 && name[from - 1] == ' ') --from;
  if (from == 0) return;  // only blanks before it
  name.erase(from, bracket - from);
}

void pkoxmitQuoteName(std::string& name) {
  int16_t length = 0;
  if (pnamValidate(name.c_str(), 1, &length) != 0) return;
  if (length <= 0 || size_t(length) > name.size()) return;
  const std::string part = name.substr(0, size_t(length));
  if (part.find(',') == std::string::npos && part[0] != ' ' && part[0] != '\t') return;
  name = "\"" + part + "\"" + name.substr(size_t(length));
}

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pkoxname.cpp";

StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// The names of a cached inclusion's text: an address text of names
// separated by commas or semicolons.
std::vector<std::string> inclusionNames(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    const size_t a = cur.find_first_not_of(" \t");
    const size_t b = cur.find_last_not_of(" \t");
    if (a != std::string::npos) out.push_back(cur.substr(a, b - a + 1));
    cur.clear();
  };
  for (const char* c = text; *c; ++c) {
    if (*c == ',' || *c == ';') flush();
    else cur += *c;
  }
  flush();
  return out;
}

StatusCode appendName(ListHandle list, const std::string& name) {
  PStrByte p[256];
  pelkoint::toPStr(name, p);
  return lstInsertPStr(list, -1, p);
}

// One name as it goes out: an inclusion (class 6) stands for the names of
// its text; any other name goes as it is.
StatusCode expandName(const PStrByte* name, ListHandle out) {
  const std::string text = pelkoint::fromPStr(name);
  char cached[kNameCacheTextMax + 1] = {};
  uint8_t nameClass = 0;
  if (pnamCacheClass(text.c_str(), cached, &nameClass) != 0) {
    // Not cached: the naming service classifies it once (an unknown name
    // is no failure of the send: the service reports it undelivered).
    pnamClassifyName(name, 0);
    if (pnamCacheClass(text.c_str(), cached, &nameClass) != 0) nameClass = kNameClassNone;
  }
  if (nameClass == kNameClassInclusion && cached[0]) {
    for (const std::string& n : inclusionNames(cached))
      if (StatusCode st = appendName(out, n)) return st;
    return 0;
  }
  return appendName(out, text);
}

}  // namespace

StatusCode pkoxmitAddrToNames(ListHandle list, ListHandle* out, uint8_t expand) {
  *out = nullptr;
  ListHandle made = nullptr;
  if (StatusCode st = lstCreate(int16_t(kValAddress), kLstVariable, 0, &made)) return internal(st, __LINE__);
  uint16_t count = 0;
  if (list && lstCount(list, &count) != 0) count = 0;
  if (count == 0) {
    *out = made;
    return 0;
  }
  EntryHandle temp = nullptr;
  StatusCode st = dirTempListFromAddresses(list, &temp);
  if (st) {
    memDisposeHandle(made);
    return internal(st, __LINE__);
  }
  ExpandCursor cursor;
  st = dirExpandOpen(temp, 1, &cursor);
  const bool opened = st == 0 || st == kDirLoop;
  if (st == kDirLoop) st = 0;  // a list met twice is expanded once
  if (st) st = internal(st, __LINE__);
  while (st == 0) {
    PStrByte name[256] = {};
    uint8_t recipient = 0;
    st = dirExpandName(&cursor, name, &recipient);
    if (st == kDirEndOfFile) {
      st = 0;
      break;
    }
    if (st) {
      st = internal(st, __LINE__);
      break;
    }
    if (name[0] == 0) continue;
    st = expand ? expandName(name, made) : appendName(made, pelkoint::fromPStr(name));
    if (st) st = internal(st, __LINE__);
  }
  if (opened) dirExpandFree(&cursor);
  dirRelease(temp);
  if (st) {
    memDisposeHandle(made);
    return st;
  }
  *out = made;
  return 0;
}

StatusCode pkoxmitAddrAttrText(uint16_t /*attr*/, AttrValue* value, uint8_t /*flag*/, bool* madeList) {
  *madeList = false;
  const bool single = (value->type & kValListBit) == 0;
  ListHandle in = nullptr;
  if (single) {
    if ((value->type & kValTypeBits) != kValAddress) return 0;
    if (StatusCode st = lstCreate(int16_t(kValAddress), kLstVariable, 0, &in)) return internal(st, __LINE__);
    if (StatusCode st = lstInsertPStr(in, -1, value->payload.data())) {
      memDisposeHandle(in);
      return internal(st, __LINE__);
    }
  } else {
    in = valGetHandle(value->payload.data());
  }
  ListHandle names = nullptr;
  StatusCode st = pkoxmitAddrToNames(in, &names, 0);
  if (single) memDisposeHandle(in);
  if (st) return st;
  uint16_t n = 0;
  lstCount(names, &n);
  if (single) {
    // One name stays a single address text; anything else keeps the value.
    if (n == 1) {
      PStrByte name[256] = {};
      uint16_t length = 0;
      if (lstGetEx(names, 0, name, sizeof name, &length) == 0) valSetText(value, name, kValAddress);
    }
    memDisposeHandle(names);
    return 0;
  }
  AttrValue converted;
  if ((st = valSetList(&converted, names))) {
    memDisposeHandle(names);
    return internal(st, __LINE__);
  }
  *value = converted;
  *madeList = true;
  return 0;
}

StatusCode pkoxmitResolveAddrList(AttrValue* list, bool* changed) {
  *changed = false;
  ListHandle in = nullptr, single = nullptr;
  if (list->type & kValListBit) {
    in = valGetHandle(list->payload.data());
  } else {
    if ((list->type & kValTypeBits) != kValAddress) return 0;
    if (StatusCode st = lstCreate(int16_t(kValAddress), kLstVariable, 0, &single)) return internal(st, __LINE__);
    if (StatusCode st = lstInsertPStr(single, -1, list->payload.data())) {
      memDisposeHandle(single);
      return internal(st, __LINE__);
    }
    in = single;
  }
  ListHandle names = nullptr;
  StatusCode st = pkoxmitAddrToNames(in, &names, 1);
  if (single) memDisposeHandle(single);
  if (st) return st;
  uint16_t n = 0;
  lstCount(names, &n);
  // A name longer than its normal form holds text the plain form keeps.
  for (uint16_t i = 0; i < n && !*changed; ++i) {
    PStrByte name[256] = {};
    uint16_t length = 0;
    if (lstGetEx(names, i, name, sizeof name, &length) != 0) continue;
    const uint8_t full = name[0];
    int16_t normalised = 0;
    if (pnamNormalise(name, &normalised) == 0 && normalised >= 0 && full > uint8_t(normalised)) *changed = true;
  }
  memDisposeHandle(names);
  return 0;
}
