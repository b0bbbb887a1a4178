// The names of one class that directory assistance holds under a pair of
// patterns, as an address list (the rule language's and the address book's
// search).
#include "log.h"
#include "mem.h"
#include "pelkoint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pnammtch.cpp";

constexpr size_t kMatchPatternMax = 31;
// A page with fewer names than this is taken as the last.
constexpr uint8_t kPageNames = 7;

StatusCode logCode(int line, StatusCode st) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}

std::string cut(std::string text) {
  if (text.size() > kMatchPatternMax) text.resize(kMatchPatternMax);
  return text;
}

}  // namespace

// Adds to the caller's list, or creates one if *list is null. A list created here is disposed of
// on failure; the caller's own stays and keeps the names already added.
StatusCode pnammtch(const PStrByte* itemPattern, const PStrByte* groupPattern, uint8_t classMask, ListHandle* list) {
  PkoSessionState& s = pkoState();
  if (!s.apiReady) return logCode(__LINE__, kPkoNotFound);
  const StatusCode ready = pnamNcdaReady();
  if (ready || !s.ncdaAlive) return logCode(__LINE__, kPkoNotFound);
  uint8_t selector = 0;
  // The mask must name exactly one class; two combined bits end in the default branch.
  switch (classMask) {
    case kMaskUser:
    case kMaskTypedUser: selector = kNcdaUsers; break;
    case kMaskList: selector = kNcdaLists; break;
    case kMaskNickname: selector = kNcdaNicknames; break;
    case kMaskService: selector = kNcdaServices; break;
    default: return logCode(__LINE__, 22);
  }
  std::string item = itemPattern ? pelkoint::fromPStr(itemPattern) : std::string();
  if (item.empty()) {
    item = "*";
  } else if (classMask != kMaskTypedUser) {
    PStrByte p[256];
    pelkoint::toPStr(item, p);
    pnamExpandName(p);
    item = pelkoint::fromPStr(p);
  }
  item = cut(item);
  const std::string group = cut(groupPattern && groupPattern[0] ? pelkoint::fromPStr(groupPattern) : "*");

  bool made = false;
  if (!*list) {
    if (StatusCode st = lstCreate(kAddressListType, kLstVariable, 0, list)) return st;
    made = true;
  }
  StatusCode result = 0;
  uint16_t added = 0;
  uint16_t mode = pko::kNcdaFirstPage;
  for (;;) {
    pko::NcdaNamesPage page;
    // Holds the number wanted before the call and the number received after it.
    uint8_t got = kPageNames;
    result = pnamGetNcdaPage(mode, selector, &got, item, group, "", &page);
    if (result) break;
    bool full = false;
    for (uint8_t k = 0; k < got && !full; ++k) {
      PStrByte name[256];
      pelkoint::toPStr(page.names[k].name, name);
      pnamShortenNameDefault(name);
      const StatusCode st = lstInsertPStr(*list, -1, name);
      // A full list is not a failure: the search stops and result stays 0.
      if (st == 12 || st == 101) full = true;  // what was collected stands
      else if (st) result = logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
      else ++added;
      if (result) break;
    }
    // Sixteen matches arrive as 7, 7 and 2, and the short page ends the loop; fourteen need a
    // third, empty page.
    if (result || full || got < kPageNames) break;
    mode = pko::kNcdaNextPage;
  }
  // Counts this call's names only, so a list that already had entries can still give "not found".
  if (!result && added == 0) result = logCode(__LINE__, kPkoNotFound);
  if (result && made) {
    memDisposeHandle(*list);
    *list = nullptr;
  }
  return result;
}
