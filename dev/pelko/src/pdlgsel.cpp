// The address dialogs' side of the driver: directory-assistance readiness
// and name pages, browsing page by page, a name's class and description,
// the resolution of a name for the dialog and of a typed text.
#include <algorithm>
#include <cstring>
#include <memory>

#include "log.h"
#include "mem.h"
#include "pelkoint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pdlgsel.cpp";

constexpr uint8_t kPageNames = 7;
constexpr size_t kBrowseOrgMax = 31;
constexpr size_t kBrowsePatternMax = 63;
constexpr size_t kEntryTextMax = 100;
constexpr size_t kAssocNameMax = 63;

// Logs a status and hands it back, so a caller can do both in its return statement. The caller
// passes its own line for the log to point at.
StatusCode logCode(int line, StatusCode st) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}

// What the dialogs' browsing keeps between calls.
struct BrowseState {
  // Null until a browse starts and again after a failed query; requests other than 0 are then
  // refused.
  std::unique_ptr<pko::NcdaNamesPage> page;
  // Index in the page in hand where a forward walk resumes; -1 means that a new page must be
  // fetched first.
  int next = -1;
  // The same for a backward walk.
  int previous = -1;
  bool atStart = false;
  bool atEnd = false;
  // Set when the completed name found nothing but the typed one did, so that later requests of the
  // same browse go on with the typed pattern.
  bool asTyped = false;
  bool lastForwards = false;   // the page in hand has no page after it
  bool lastBackwards = false;  // ... none before it
};
BrowseState gBrowse;

std::string textOf(const PStrByte* p, size_t max) {
  if (!p) return {};
  std::string t = pelkoint::fromPStr(p);
  if (t.size() > max) t.resize(max);
  return t;
}

// The full form of a name (the name itself when it does not parse).
std::string fullName(const std::string& name) {
  PStrByte p[256];
  pelkoint::toPStr(name, p);
  pnamExpandName(p);
  return pelkoint::fromPStr(p);
}

// Cuts the text to max, which must not exceed 255 because the length goes into one byte; out needs
// max + 1 bytes.
void setPStr(PStrByte* out, const std::string& text, size_t max) {
  const size_t n = std::min(text.size(), max);
  out[0] = static_cast<PStrByte>(n);
  std::memcpy(out + 1, text.data(), n);
}

// Bundles the arguments of a library call, since pkoapiRetry passes its callback a single pointer.
// The object must outlive the retries, which is why callers keep it on their stack.
struct CheckCall {
  std::string name;
  std::string text;
};
pko::Result callCheck(void* context) {
  auto* c = static_cast<CheckCall*>(context);
  return pko::PkoCheckNcName(c->name, c->text);
}

struct AssocCall {
  std::string name;
  std::string record;
  uint16_t type = 0;
};
pko::Result callAssoc(void* context) {
  auto* c = static_cast<AssocCall*>(context);
  return pko::PkoGetNcAssocRecord(pko::kAssocOwnRecord, c->name, 1, c->record, 512, &c->type);
}

}  // namespace

StatusCode pnamNcdaReady() {
  PkoSessionState& s = pkoState();
  const StatusCode opened = pkoNcdaOpen();
  // Only a failure that concerns the message alone is returned here. Other open failures fall
  // through and are judged by the session flags.
  if (opened && mtlIsMessageError(opened)) return opened;
  if (!s.ncdaAlive) {
    // A session that was never opened cannot be reconnected.
    if (!s.ncdaOpened) return kPkoNcdaUnreachable;
    // When this reconnect fails, the network reconnect only decides which error is reported; the
    // call fails either way.
    if (pelko_try_ncda_reconnect() != 0)
      return pelko_try_network_reconnect() == kPkoNoLoginName ? kPkoNotLoggedIn : kPkoNcdaUnreachable;
  }
  // The flag may be out of date, so the session is probed and gets one more reconnect.
  if (!Verify_ncda_alive() && pelko_try_ncda_reconnect() != 0) return kPkoNcdaUnreachable;
  return 0;
}

// Asks at most twice, with a reconnect between the tries. On failure *count is 0, so a caller
// never takes entries from a failed page.
StatusCode pnamGetNcdaPage(uint16_t mode, uint8_t selector, uint8_t* count, const std::string& item,
                           const std::string& group, const std::string& organisation, pko::NcdaNamesPage* page) {
  PkoSessionState& s = pkoState();
  // The query overwrites *count, so the wanted number is kept and put back before each try.
  const uint8_t wanted = *count;
  pko::Result r = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    *count = wanted;
    // The session number is read from the shared state on each try, so one changed by the
    // reconnect is picked up.
    r = pko::PkoGetNcdaNames(s.ncdaSession, mode, selector, *count, std::string_view("\x01", 1), item, group,
                             organisation, "", *page);
    if (r == 0) return 0;
    logAt(kSrc, __LINE__)(1, nullptr, "PkoGetNcdaNames %d", static_cast<int>(r));
    if (!s.ncdaOpened || attempt > 0) break;
    pelko_try_ncda_reconnect();
  }
  *count = 0;
  // These results leave the session marked alive; any other failure marks it down, which makes the
  // next pnamNcdaReady reconnect.
  if (r == 1909 || r == 1950 || r == 1951 || r == 1952) return logInternalErrorAt(kSrc, __LINE__)(kPkoNotBuilt, nullptr);
  s.ncdaAlive = false;
  return pelko_try_network_reconnect() == kPkoNoLoginName ? kPkoNotLoggedIn : kPkoNcdaUnreachable;
}

// The index is not checked and must lie within the page. The entry gets both a shortened name and
// the full one, each cut to its own limit.
void pnamBrowseEntry(const pko::NcdaNamesPage& page, int index, NcdaBrowseEntry* out, uint8_t classMask) {
  const pko::NcdaName& n = page.names[static_cast<size_t>(index)];
  *out = NcdaBrowseEntry{};
  out->classMask = classMask;
  PStrByte shortName[256];
  pelkoint::toPStr(n.name, shortName);
  pnamShortenName(shortName, 0);
  setPStr(out->name.data(), pelkoint::fromPStr(shortName), kEntryTextMax);
  setPStr(out->description.data(), n.description, kEntryTextMax);
  setPStr(out->fullName.data(), n.name, kPStrMax);
}

void pnamBrowseReset() { gBrowse = BrowseState{}; }

// Hands out up to wanted entries, first from the page left over by the previous call, then from
// new pages. With wanted 5 and a page of 7, the first call gives indexes 0 to 4 and leaves next at
// 5; the next call gives 5 and 6 before it fetches again. The entries array must have room for
// wanted elements even if fewer are found.
StatusCode pnamBrowseNcda(uint16_t request, uint8_t classMask, const PStrByte* itemPattern,
                          const PStrByte* groupPattern, const PStrByte* organisation, NcdaBrowseEntry* entries,
                          uint16_t wanted, uint16_t* filled, NcdaBrowseEntry** first) {
  *filled = 0;
  *first = entries;
  if (StatusCode st = pnamNcdaReady()) return st;
  uint8_t selector = kNcdaServices;
  // An unlisted mask is turned into the service mask, because the entries carry classMask back to
  // the caller.
  switch (classMask) {
    case kMaskUser: selector = kNcdaUsers; break;
    case kMaskNickname: selector = kNcdaNicknames; break;
    case kMaskList: selector = kNcdaLists; break;
    default: classMask = kMaskService; break;
  }
  BrowseState& b = gBrowse;
  if (request > 3) return logCode(__LINE__, 22);
  // Only request 0 can start a browse; the others continue one.
  if (!b.page) {
    if (request != 0) return logCode(__LINE__, 22);
    b.page = std::make_unique<pko::NcdaNamesPage>();
  }
  if (request == 0) b.asTyped = false;
  const std::string org = textOf(organisation, kBrowseOrgMax);
  const std::string typedItem = itemPattern && itemPattern[0] ? textOf(itemPattern, kBrowsePatternMax) : "*";
  std::string item = typedItem;
  bool completed = false;
  // A name without wildcards is looked up in its full form. The patterns are taken from the
  // arguments on each call, and the state remembers only whether the typed form won.
  if (itemPattern && itemPattern[0] && !pelkoint::hasWildcard(typedItem) && !b.asTyped) {
    item = fullName(pelkoint::fromPStr(itemPattern)).substr(0, kBrowsePatternMax);
    completed = true;
  }
  const std::string group = groupPattern && groupPattern[0] ? textOf(groupPattern, kBrowsePatternMax) : "*";

  uint16_t mode = 0;
  bool forwards = true;
  switch (request) {
    case 0:
      mode = org.empty() ? pko::kNcdaFirstPage : pko::kNcdaFirstInOrg;
      // Dropping both positions makes the loop below fetch a page instead of serving entries of
      // the old one.
      b.next = b.previous = -1;
      b.atStart = org.empty();
      b.atEnd = false;
      b.lastForwards = b.lastBackwards = false;
      break;
    case 1:
      // Nothing lies beyond this end, so the call succeeds with no entries and sends no query.
      if (b.atEnd) return 0;
      mode = pko::kNcdaNextPage;
      b.atStart = b.atEnd = false;
      break;
    case 2:
      if (b.atStart) return 0;
      mode = pko::kNcdaPreviousPage;
      forwards = false;
      b.atStart = b.atEnd = false;
      break;
    case 3:
      // The last page is walked from its end, hence the backward direction.
      mode = pko::kNcdaLastPage;
      forwards = false;
      b.next = b.previous = -1;
      b.atEnd = true;
      b.atStart = false;
      b.lastForwards = b.lastBackwards = false;
      break;
  }

  StatusCode result = 0;
  uint16_t count = 0;
  // Each pass first uses up the page in hand, then fetches another only if entries are still
  // wanted and that direction has not ended.
  while (count < wanted) {
    pko::NcdaNamesPage& page = *b.page;
    if (forwards) {
      while (b.next >= 0 && b.next < page.count && count < wanted) {
        pnamBrowseEntry(page, b.next, &entries[count++], classMask);
        b.previous = b.next;
        if (++b.next >= page.count) b.next = -1;
      }
    } else {
      while (b.previous >= 0 && count < wanted) {
        // Fills the array from its end so the entries stay in page order. With wanted 7 and 3
        // found, they occupy elements 4 to 6 and *first points at element 4.
        pnamBrowseEntry(page, b.previous, &entries[wanted - 1 - count++], classMask);
        b.next = b.previous;
        if (--b.previous < 0) b.previous = -1;
      }
    }
    if (count >= wanted) break;
    if (forwards ? b.lastForwards : b.lastBackwards) break;
    uint8_t got = kPageNames;
    result = pnamGetNcdaPage(mode, selector, &got, item, group, org, &page);
    // The fallback applies only to a first page of users without an organisation, when the name
    // had been completed.
    if (result == 0 && got == 0 && selector == kNcdaUsers && mode == pko::kNcdaFirstPage && completed) {
      // Nothing under the completed name: perhaps directory assistance
      // knows the name as typed.
      got = kPageNames;
      // Only the result of this query counts: the page is overwritten by the typed query that
      // follows, and a failure here ends the browse.
      result = pnamGetNcdaPage(mode, selector, &got, "*", group, org, &page);
      if (result == 0) {
        got = kPageNames;
        result = pnamGetNcdaPage(mode, selector, &got, typedItem, group, org, &page);
        if (result == 0 && got > 0) {
          b.asTyped = true;
          // Later pages fetched within this call must use the pattern that matched.
          item = typedItem;
        }
      }
    }
    if (result) break;
    // An empty page is not an error: it ends this direction, and the entries gathered so far are
    // returned.
    if (got == 0) {
      if (forwards) b.lastForwards = true;
      else b.lastBackwards = true;
      break;
    }
    const bool firstMode = mode == pko::kNcdaFirstPage || mode == pko::kNcdaFirstInOrg;
    if (forwards) {
      // A short page is the last one: 3 names end the walk, while a full 7 cost one more query,
      // which may come back empty.
      b.lastForwards = got < kPageNames;
      b.lastBackwards = firstMode;
      b.next = 0;
    } else {
      b.lastBackwards = got < kPageNames;
      b.lastForwards = mode == pko::kNcdaLastPage;
      // A backward walk starts at the last name, index 6 for a full page.
      b.previous = got - 1;
    }
    // Without this step the next pass would fetch the same first or last page again.
    if (firstMode) mode = pko::kNcdaNextPage;
    else if (mode == pko::kNcdaLastPage) mode = pko::kNcdaPreviousPage;
  }
  if (result) {
    // Without a page the browse must restart with request 0. Entries already written are not
    // reported, as *filled is still 0.
    b.page.reset();
    return result;
  }
  *filled = count;
  *first = forwards ? entries : entries + (wanted - count);
  return 0;
}

// Expands the name, makes it canonical and shortens the result for display. If no canonical form
// is found, out stays an empty string.
StatusCode pnamResolveForDialog(const PStrByte* name, PStrByte out[256]) {
  out[0] = 0;
  if (!pkoState().namingPresent) return logCode(__LINE__, kPkoNotFound);
  char canonical[256] = {};
  const std::string full = fullName(pelkoint::fromPStr(name));
  // At most 255 characters are copied, so the zeroed buffer keeps its closing NUL.
  std::memcpy(canonical, full.data(), std::min<size_t>(full.size(), 255));
  if (StatusCode st = pnamCanonicalName(canonical)) return st;
  pelkoint::toPStr(canonical, out);
  return pnamShortenNameDefault(out);
}

// On success the caller owns the list and must dispose of it; a null list with status 0 means
// there are no members.
StatusCode pnamExpandForDialog(const PStrByte* name, ListHandle* out) {
  *out = nullptr;
  if (!pkoState().apiReady) return kPkoNotFound;
  ListHandle list = nullptr;
  const StatusCode st = pnamExpandListByName(name, 0, &list);
  if (st) {
    // The expansion can fail with a list already made, which would leak here.
    if (list) memDisposeHandle(list);
    return st;
  }
  uint16_t count = 0;
  // A list that cannot be counted is treated like an empty one.
  if (list && (lstCount(list, &count) != 0 || count == 0)) {
    memDisposeHandle(list);
    list = nullptr;
  }
  *out = list;
  return 0;
}

// Looks in directory assistance first and falls back to the association record when nothing
// matches there or the session is down. On success *classMask must be read too, since 0 is also
// returned for a record of another class.
StatusCode pnamGetAssocRecord(const PStrByte* name, uint8_t* classMask, PStrByte outName[256],
                              PStrByte description[256]) {
  PkoSessionState& s = pkoState();
  outName[0] = 0;
  description[0] = 0;
  if (!s.apiReady) return logCode(__LINE__, kPkoNotFound);
  // The result is not needed: ncdaAlive tells below whether the session can be used.
  pkoNcdaOpen();
  const std::string given = pelkoint::fromPStr(name);
  const std::string full = fullName(given);
  if (given.size() > kAssocNameMax || full.size() > kAssocNameMax) return logCode(__LINE__, kPkoNotFound);
  const uint8_t asked = *classMask;
  // Asking for 0 or kMaskAny admits each step; any other mask admits only the step with that same
  // mask.
  auto wants = [asked](uint8_t own) { return asked == own || asked == 0 || asked == kMaskAny; };
  if (s.ncdaAlive) {
    struct Step {
      uint8_t mask, selector, found;
      bool typed;
    } steps[] = {
        {kMaskUser, kNcdaUsers, kMaskUser, false},
        {kMaskList, kNcdaLists, kMaskList, false},
        {kMaskNickname, kNcdaNicknames, kMaskNickname, false},
        // A service found keeps the service class, as the association
        // record gives it.
        {kMaskService, kNcdaServices, kMaskService, false},
        {kMaskTypedUser, kNcdaUsers, kMaskUser, true},
    };
    // The order of the table is the precedence: the first step with exactly one match wins. The
    // last step alone searches for the name as typed and reports it as a plain user.
    for (const Step& step : steps) {
      if (!wants(step.mask)) continue;
      pko::NcdaNamesPage page;
      uint8_t got = kPageNames;
      // A failed query ends the search without trying the association record.
      if (StatusCode st = pnamGetNcdaPage(pko::kNcdaFirstPage, step.selector, &got, step.typed ? given : full, "*",
                                          "", &page))
        return st;
      // Several matches are refused at once instead of picking one or trying the next class.
      if (got > 1) {
        logAt(kSrc, __LINE__)(1, nullptr, "ambiguous name %s", given.c_str());
        return logCode(__LINE__, kPkoNotFound);
      }
      if (got == 1) {
        setPStr(description, page.names[0].description, kPStrMax);
        pelkoint::toPStr(step.typed ? given : full, outName);
        *classMask = step.found;
        return 0;
      }
    }
  }
  if (!s.apiReady) return logCode(__LINE__, kPkoNotFound);
  AssocCall call{full, {}, 0};
  const pko::Result r = pkoapiRetry(callAssoc, &call, __LINE__);
  if (r == 0) {
    uint8_t found = kMaskAny;
    switch (call.type) {
      // A record of a class not asked for becomes kMaskAny: asking for kMaskUser and finding a
      // list gives 16, while asking for 0 gives the list mask.
      case pko::kRecordUser: found = asked == kMaskUser || asked == 0 ? kMaskUser : kMaskAny; break;
      case pko::kRecordList: found = asked == kMaskList || asked == 0 ? kMaskList : kMaskAny; break;
      case pko::kRecordNickname: found = asked == kMaskNickname || asked == 0 ? kMaskNickname : kMaskAny; break;
      case pko::kRecordService: found = asked == kMaskService || asked == 0 ? kMaskService : kMaskAny; break;
      default: break;
    }
    *classMask = found;
    // Both output texts are still empty here.
    if (found == kMaskAny) return 0;
    if (found != kMaskNickname) setPStr(description, call.record, kPStrMax);
    pelkoint::toPStr(full, outName);
    return 0;
  }
  logAt(kSrc, __LINE__)(1, nullptr, "PkoGetNcAssocRecord %d", static_cast<int>(r));
  // Still busy after the retries: the session is marked down so that later calls reconnect.
  if (r == pko::kBusy) {
    s.ncdaAlive = false;
    return kPkoNotLoggedIn;
  }
  return logCode(__LINE__, kPkoNotFound);
}

StatusCode pnamGetAssocForDialog(const PStrByte* name, uint8_t* classMask, PStrByte outName[256],
                                 PStrByte description[256]) {
  // Returns success with the outputs untouched, so callers must set them beforehand.
  if (!pkoState().namingPresent) return 0;
  PStrByte copy[256];
  // pnamGetAssocRecord empties its outputs before it reads the name; the copy lets a caller pass
  // the same buffer for both.
  std::memcpy(copy, name, static_cast<size_t>(name[0]) + 1);
  return pnamGetAssocRecord(copy, classMask, outName, description);
}

// Turns the typed text into one or more names and checks each with the library. Only the status
// comes back.
StatusCode pnamResolveTyped(const PStrByte* typed, ListHandle*) {
  PkoSessionState& s = pkoState();
  if (!s.apiReady) return logInternalErrorAt(kSrc, __LINE__)(kPkoNotBuilt, nullptr);
  const std::string text = pelkoint::fromPStr(typed);
  if (StatusCode st = pnamValidate(text.c_str(), 0, nullptr)) return st;
  const std::string full = fullName(text);
  std::vector<std::string> names;
  ListHandle list = nullptr;
  StatusCode result = 0;
  if (!pelkoint::hasWildcard(text)) {
    PStrByte p[256], mapped[256] = {};
    pelkoint::toPStr(full, p);
    uint8_t mask = 0;
    const StatusCode st = pnamMapName(p, mapped, &mask);
    // An unknown name is not reported as an error; it just leaves nothing to check.
    if (st == kPkoNotFound) return 0;
    if (st) return st;
    // A user is checked under the full name, a nickname under the name it maps to, and a list
    // through its expanded members. Other classes add no name and end with 0.
    if (mask == kMaskUser) {
      names.push_back(full);
    } else if (mask == kMaskNickname) {
      names.push_back(pelkoint::fromPStr(mapped));
    } else if (mask == kMaskList) {
      if (StatusCode e = pnamExpandListByName(p, 1, &list)) return e;
    }
  } else if (s.ncdaAlive) {
    // A length byte followed by the text: a group pattern of one star.
    static const PStrByte kStar[2] = {1, '*'};
    const StatusCode st = pnammtch(typed, kStar, kMaskUser, &list);
    if (st == kPkoNotFound) return 0;
    if (st) return st;
  }
  uint16_t count = 0;
  if (list && lstCount(list, &count) == 0) {
    for (uint16_t k = 0; k < count; ++k) {
      PStrByte e[258] = {};
      uint16_t length = 0;
      // Entries that cannot be read are skipped.
      if (lstGetEx(list, k, e, sizeof e, &length) == 0) names.push_back(pelkoint::fromPStr(e));
    }
  }
  // The names have been copied out, so the list can go before the checks begin.
  if (list) memDisposeHandle(list);
  for (const std::string& n : names) {
    CheckCall call{fullName(n), {}};
    const pko::Result r = pkoapiRetry(callCheck, &call, __LINE__);
    // The loop goes on after a failure, so each refused name gets its own log line.
    if (r != 0) {
      logAt(kSrc, __LINE__)(1, nullptr, "PkoCheckNcName %s %d", call.name.c_str(), static_cast<int>(r));
      result = logInternalErrorAt(kSrc, __LINE__)(kPkoNotFound, nullptr);
    }
  }
  return result;
}
