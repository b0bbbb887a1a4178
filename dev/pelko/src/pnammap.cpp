// Name mapping and classification: what a name is (user, list, nickname,
// service, directory-assistance inclusion, server or pattern) and its
// canonical form, asked of directory assistance first and of the naming
// service second; every answer goes into the name cache.
#include <cstring>

#include "deroz.h"
#include "intl.h"
#include "log.h"
#include "pelkoint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pnammap.cpp";

// Longer names are answered with kPkoNotFound and are not sent to either service.
constexpr size_t kPartsMax = 63;
// A given spelling above this length is not asked for as typed; askNcda goes straight to the full
// form.
constexpr size_t kNcdaGivenMax = 64;

// Hands the code back so that it can be logged and returned in one statement.
StatusCode logged(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}

// A null out is allowed, for callers that want only the class. Otherwise the buffer needs
// kNameCacheTextMax + 1 bytes, and longer text is cut to fit.
void setText(char* out, std::string_view text) {
  if (!out) return;
  const size_t n = text.size() < kNameCacheTextMax ? text.size() : kNameCacheTextMax;
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// pnamFormatFull edits a length-prefixed name in place, hence the conversion both ways. The caller
// must first make sure that the name fits such a string.
std::string fullForm(std::string_view name) {
  PStrByte p[256];
  pelkoint::toPStr(name, p);
  pnamFormatFull(p);
  return pelkoint::fromPStr(p);
}

// One pattern part: holds a wildcard; its wildcard is a '*' that ends a
// leading text ("sales*", "*"): nothing follows it, no '?' comes first.
struct PatternPart {
  bool pattern = false;
  bool leadingStar = false;
};
PatternPart patternPart(std::string_view part) {
  PatternPart p;
  const size_t w = part.find_first_of("*?");
  p.pattern = w != std::string_view::npos;
  // Looking at the first wildcard is enough, since a '*' in last place can have no other after it.
  // "sales*" passes; "sa*es", "s?les" and "a?*" are patterns without a leading star.
  p.leadingStar = p.pattern && part[w] == '*' && w + 1 == part.size();
  return p;
}

// The group and organisation checks of a pattern, retried as the call
// layer retries.
struct GroupCall {
  std::string text;
  std::string copy;
};
pko::Result callGroup(void* context) {
  auto* c = static_cast<GroupCall*>(context);
  // Each attempt starts from a fresh copy, so that a retry does not work on text that the call
  // before may have rewritten.
  c->copy = c->text;
  return pko::PkoFormatNcGroup(c->copy);
}
pko::Result callOrg(void* context) { return pko::PkoCheckNcOrg(static_cast<GroupCall*>(context)->text); }

// The directory-assistance questions of a name (its full form `full`):
// 0 found, 82 not there, 1217 when the session failed.
StatusCode askNcda(const std::string& given, const std::string& full, uint8_t* nameClass, std::string& text) {
  PkoSessionState& s = pkoState();
  bool retried = false;
  // Runs at most twice: once, and once more after a reconnect.
  for (;;) {
    uint16_t found = 0;
    std::string answer;
    pko::Result r = 0;
    // Tells the failure handling below which group of questions was being asked.
    bool users = true;
    if (given.size() <= kNcdaGivenMax) {
      r = pko::PkoVerifyNcdaName(s.ncdaSession, given, 0, found, answer);
      // Here only a text in the answer counts; found alone is not enough. Whether the name is a
      // user is decided by its full form.
      if (r == 0 && !answer.empty()) {
        *nameClass = kNameClassInclusion;
        text = answer;
        return 0;
      }
    }
    if (r == 0) {
      r = pko::PkoVerifyNcdaName(s.ncdaSession, full, 0, found, answer);
      if (r == 0 && !answer.empty()) {
        *nameClass = kNameClassInclusion;
        text = answer;
        return 0;
      }
      if (r == 0 && found) {
        *nameClass = kNameClassUser;
        text = full;
        return 0;
      }
    }
    if (r == 0) {
      users = false;
      const std::pair<uint16_t, uint8_t> others[] = {
          {1, kNameClassList}, {5, kNameClassNickname}, {4, kNameClassService}};
      // The order decides when a name exists in several classes: list before nickname before
      // service.
      for (auto [selector, cls] : others) {
        r = pko::PkoVerifyNcdaName(s.ncdaSession, full, selector, found, answer);
        if (r != 0) break;
        if (found) {
          *nameClass = cls;
          // Directory assistance does not say what the nickname stands for. The empty text is the
          // signal for pnamCanonicalName to ask the naming service.
          text = cls == kNameClassNickname ? std::string() : full;
          return 0;
        }
      }
    }
    if (r == 0) return kPkoNotFound;  // not in directory assistance
    logAt(kSrc, __LINE__)(1, nullptr, "PkoVerifyNcdaName %d", static_cast<int>(r));
    // Only a failure in the user questions is worth one reconnect, after which all questions are
    // asked again from the start.
    if (users && !retried) {
      retried = true;
      pelko_try_ncda_reconnect();
      continue;
    }
    // A second failure marks the session dead. A failure among the other classes leaves the flag
    // alone, though this lookup still ends as unreachable.
    if (users) s.ncdaAlive = false;
    *nameClass = kNameClassNone;
    return kPkoNcdaUnreachable;
  }
}

}  // namespace

// Gives each class its own bit so that masks can be combined. A server has no bit and yields 0, as
// does a name without a class.
uint8_t pnamClassMask(uint8_t nameClass) {
  switch (nameClass) {
    case kNameClassUser: return 1;
    case kNameClassList: return 2;
    case kNameClassNickname: return 4;
    case kNameClassCanonical: return 16;
    case kNameClassService: return 64;
    case kNameClassInclusion: return 128;
    default: return 0;
  }
}

// Tries the wanted steps in a fixed order: directory assistance, the canonical form, the
// association record. The format step always returns, so kVerifyAssoc has an effect only when
// kVerifyFormat is not given. A null text is allowed; nameClass must point to a byte.
StatusCode pnamVerifyNcda(const char* name, uint8_t* nameClass, uint8_t steps, char* text) {
  PkoSessionState& s = pkoState();
  *nameClass = kNameClassNone;
  setText(text, "");
  if (!s.namingPresent) return kPkoNotFound;
  const StatusCode opened = pkoNcdaOpen();
  if (mtlIsMessageError(opened)) return opened;
  // Reconnects only a session that was once open; if none ever was, the naming service does the
  // work alone.
  if (!s.ncdaAlive && s.ncdaOpened) pelko_try_ncda_reconnect();
  if (!s.apiReady && pelko_try_network_reconnect() != 0) return kPkoNotFound;
  const std::string given = name ? std::string(name, ::strnlen(name, 256)) : std::string();
  // An overlong name is not passed to fullForm, whose buffer could not hold it; the next line
  // turns it away.
  const std::string full = given.size() > kPStrMax ? std::string() : fullForm(given);
  if (given.size() > kPStrMax || full.size() > kPartsMax) return logged(kPkoNotFound, __LINE__);

  std::string answer;
  if ((steps & kVerifyNcda) && s.ncdaAlive) {
    const StatusCode st = askNcda(given, full, nameClass, answer);
    if (st == 0) {
      setText(text, answer);
      return 0;
    }
    // A failed session ends the lookup here, while a plain "not there" goes on to the next step.
    if (st == kPkoNcdaUnreachable) return kPkoNotFound;
  }
  if (steps & kVerifyFormat) {
    std::string formatted = full;
    const pko::Result r = pko::PkoFormatNcName(formatted);
    // Kept apart from "not found", because pnamClassifyName stores a not-found answer in the cache
    // and a busy service must not make a name unknown.
    if (r == pko::kBusy) {
      logAt(kSrc, __LINE__)(1, nullptr, "PkoFormatNcName %d", static_cast<int>(r));
      return kPkoNotLoggedIn;
    }
    if (r == 0) {
      *nameClass = pelkoint::equalNoCase(formatted, full) ? kNameClassCanonical : kNameClassNickname;
      setText(text, formatted);
      return 0;
    }
    // Not a directory name: perhaps one of the network's servers.
    PStrByte shortName[256];
    pelkoint::toPStr(full, shortName);
    pnamShortenName(shortName, 1);
    const std::string server = pelkoint::fromPStr(shortName);
    // A server is recognised by a group under its short name: "NY1" is checked as "NY1@Servers".
    // The caller gets the short name, not the group.
    std::string group = server + "@Servers";
    if (pko::PkoFormatNcGroup(group) == 0) {
      *nameClass = kNameClassServer;
      setText(text, server);
      return 0;
    }
    return kPkoNotFound;
  }
  if (steps & kVerifyAssoc) {
    std::string record;
    uint16_t type = 0;
    const pko::Result r = pko::PkoGetNcAssocRecord(pko::kAssocOwnRecord, full, 1, record, 512, &type);
    if (r == pko::kBusy) {
      logAt(kSrc, __LINE__)(1, nullptr, "PkoGetNcAssocRecord %d", static_cast<int>(r));
      // Both flags go down, so the next lookup first tries to reconnect to the network.
      s.ncdaAlive = false;
      s.apiReady = false;
      return kPkoNotLoggedIn;
    }
    if (r != 0) return kPkoNotFound;
    std::string result = full;
    switch (type) {
      case pko::kRecordUser: *nameClass = kNameClassUser; break;
      case pko::kRecordList: *nameClass = kNameClassList; break;
      case pko::kRecordService: *nameClass = kNameClassService; break;
      case pko::kRecordNickname: {
        std::string formatted = full;
        // The record shows only that the name is a nickname; the format call supplies the name it
        // stands for.
        const pko::Result f = pko::PkoFormatNcName(formatted);
        if (f == pko::kBusy) return kPkoNotLoggedIn;
        if (f != 0) return kPkoNotFound;
        *nameClass = kNameClassNickname;
        result = formatted;
        break;
      }
      // An unfamiliar record type leaves the name canonical, so pnamMapName sees no change and
      // keeps its cache entry.
      default: *nameClass = kNameClassCanonical; break;
    }
    setText(text, result);
    return 0;
  }
  return kPkoNotFound;
}

// Looks in the cache first, then asks the services about a plain name, or checks the fixed parts
// of a pattern. Accepted names are entered in the cache, where pnamCanonicalName and the other
// callers fetch the text and class. strict matters only for patterns that cannot be accepted.
StatusCode pnamClassifyName(const PStrByte* name, int strict) {
  const PkoSessionState& s = pkoState();
  NameParts parts;
  if (StatusCode st = pnamSplitName(name, &parts)) return st;
  const std::string item = pnamSlotText(parts, kNameSlotItem);
  const std::string group = pnamSlotText(parts, kNameSlotGroup);
  const std::string org = pnamSlotText(parts, kNameSlotOrg);
  // The limit is applied to the three parts without the two '@' that join them in full.
  if (item.size() + group.size() + org.size() > kPartsMax) return logged(kPkoNotFound, __LINE__);
  const std::string full = item + "@" + group + "@" + org;
  const std::string given = pelkoint::fromPStr(name);

  char text[kNameCacheTextMax + 1] = {};
  uint8_t cls = 0;
  StatusCode st = pnamCacheClass(given.c_str(), text, &cls);
  if (st != 0 && st != kPkoNotFound) return st;
  // Unknown names are cached too, with no class, so asking again costs no network call.
  if (st == 0) return cls == kNameClassNone ? kPkoNotFound : 0;

  const PatternPart pi = patternPart(item), pg = patternPart(group), po = patternPart(org);
  if (!pi.pattern && !pg.pattern && !po.pattern) {
    st = pnamVerifyNcda(given.c_str(), &cls, kVerifyNcda | kVerifyFormat, text);
    if (st != 0 && st != kPkoNotFound) return st;
    if (st == kPkoNotFound) cls = kNameClassNone;
    if (cls == kNameClassNone) {
      char empty[1] = {0};
      pnamCacheMapName(full.c_str(), empty, kNameClassNone);
      return kPkoNotFound;
    }
    // The key depends on the class: an inclusion is kept under the spelling given, a server under
    // its short name and everything else under the full form.
    const std::string key = cls == kNameClassInclusion ? given : cls == kNameClassServer ? std::string(text) : full;
    return pnamCacheMapName(key.c_str(), text, cls);
  }

  if (po.pattern && !s.mailPermission) return kPkoOrgPatternRefused;
  bool accepted = false;
  const bool odd = (pi.pattern && !pi.leadingStar) || (pg.pattern && !pg.leadingStar) ||
                   (po.pattern && !po.leadingStar);
  // A wildcard in the item alone leaves a group and organisation that can be checked; the user's
  // own need no call. With a wildcard in the group, only the organisation is left to check. One in
  // the organisation is never accepted here.
  if (!odd && pi.pattern && !pg.pattern && !po.pattern) {
    if (pelkoint::equalNoCase(group, s.ownGroup) && pelkoint::equalNoCase(org, s.ownOrg)) {
      accepted = true;
    } else {
      GroupCall call{group + "@" + org, {}};
      const pko::Result r = pkoapiRetry(callGroup, &call, __LINE__);
      if (r == 1007 || r == 1011) return kPkoNoPatternGroup;
      if (r != 0) return kPkoBadPatternGroup;
      accepted = true;
    }
  } else if (!odd && pg.pattern && !po.pattern) {
    if (pelkoint::equalNoCase(org, s.ownOrg)) {
      accepted = true;
    } else {
      GroupCall call{org, {}};
      if (pkoapiRetry(callOrg, &call, __LINE__) != 0) return kPkoNoPatternGroup;
      accepted = true;
    }
  }
  // A lenient caller gets 0 for such a pattern, but nothing is cached, so a cache lookup
  // afterwards will not find it.
  if (!accepted) return strict ? kPkoPatternRefused : 0;
  std::vector<char> t(full.begin(), full.end());
  t.push_back(0);
  // An accepted pattern is its own canonical form, so it serves as both key and text.
  return pnamCacheMapName(full.c_str(), t.data(), kNameClassCanonical);
}

// Replaces the name in place, so the buffer must have room for 256 bytes. The answer is read back
// from the cache that pnamClassifyName has just filled; on failure the buffer is unchanged.
StatusCode pnamCanonicalName(char name[256]) {
  if (!pkoState().namingPresent) return kPkoNotFound;
  const std::string given(name, ::strnlen(name, 256));
  if (given.size() > kPartsMax) return logged(kPkoNotFound, __LINE__);
  PStrByte p[256];
  pelkoint::toPStr(given, p);
  if (StatusCode st = pnamClassifyName(p, 1)) return st;
  char text[kNameCacheTextMax + 1] = {};
  uint8_t cls = 0;
  if (pnamCacheClass(given.c_str(), text, &cls) != 0 || cls == kNameClassNone) return kPkoNotFound;
  if (cls == kNameClassNickname && text[0] == 0) {
    // A nickname only directory assistance knew: the naming service names
    // what it stands for.
    uint8_t again = 0;
    char target[kNameCacheTextMax + 1] = {};
    if (pnamVerifyNcda(given.c_str(), &again, kVerifyFormat, target) != 0 || again != kNameClassNickname ||
        target[0] == 0)
      return logged(kPkoNotFound, __LINE__);
    // Storing the target spares the next lookup this second question.
    pnamCacheUpdate(fullForm(given).c_str(), target, kNameClassNickname);
    std::memcpy(text, target, sizeof text);
  }
  const size_t n = ::strnlen(text, kPStrMax);
  std::memcpy(name, text, n);
  name[n] = 0;
  return 0;
}

StatusCode pnamLookupMapped(const PStrByte* name, PStrByte out[256]) {
  if (!pkoState().namingPresent) return kPkoNotFound;
  const std::string given = pelkoint::fromPStr(name);
  char copy[256];
  std::memcpy(copy, given.c_str(), given.size() + 1);
  const StatusCode st = pnamCanonicalName(copy);
  // For this caller a malformed or refused name is simply one that does not exist. Other errors,
  // such as a lost log-in, are passed on.
  if (st == kPkoInvalidName || st == kPkoBadPatternGroup || st == kPkoNoPatternGroup || st == kPkoPatternRefused)
    return kPkoNotFound;
  if (st) return st;
  char text[kNameCacheTextMax + 1] = {};
  uint8_t cls = 0;
  // Looks up the original spelling, since copy now holds the canonical name.
  if (pnamCacheClass(given.c_str(), text, &cls) != 0 || cls == kNameClassNone) return kPkoNotFound;
  pelkoint::toPStr(copy, out);
  return 0;
}

StatusCode pnamMapName(const PStrByte* name, PStrByte out[256], uint8_t* mask) {
  const std::string given = pelkoint::fromPStr(name);
  if (given.size() > kPartsMax) return logged(kPkoNotFound, __LINE__);
  PStrByte mapped[256];
  if (StatusCode st = pnamLookupMapped(name, mapped)) return st;
  char text[kNameCacheTextMax + 1] = {};
  uint8_t cls = 0;
  if (pnamCacheClass(given.c_str(), text, &cls) != 0 || cls == kNameClassNone) return kPkoNotFound;
  // The naming service confirms a canonical name without telling its kind, so the class is refined
  // before the mask is built.
  if (cls == kNameClassCanonical) {
    // Its own canonical form: the association record tells what it is.
    uint8_t refined = 0;
    char record[kNameCacheTextMax + 1] = {};
    if (StatusCode st = pnamVerifyNcda(given.c_str(), &refined, kVerifyAssoc, record)) return st;
    if (refined != cls) {
      // Caches the refined class, so that the association record is not read again for this name.
      pnamCacheUpdate(fullForm(given).c_str(), record, refined);
      cls = refined;
    }
  }
  if (mask) *mask = pnamClassMask(cls);
  // Written last, so out is untouched when any step fails.
  std::memcpy(out, mapped, static_cast<size_t>(mapped[0]) + 1);
  return 0;
}

// Works in place, which is possible because the write position never passes the read position. "A
// B C" of length 5 becomes "ABC" of length 3.
void pnamSqueeze(PStrByte text[256]) {
  size_t n = 0;
  for (size_t i = 1; i <= text[0]; ++i)
    if (!intlIsSpace(&text[i])) text[++n] = text[i];
  text[0] = static_cast<PStrByte>(n);
}

// Compares the three name parts without regard to case, then whatever follows the parsed part.
// Blanks in that rest are ignored, but its case counts.
StatusCode pnamCompareNames(const PStrByte* a, const PStrByte* b) {
  NameParts pa, pb;
  int16_t la = 0, lb = 0;
  if (StatusCode st = pnamParseName(a, &pa, &la, 1)) return st;
  if (StatusCode st = pnamParseName(b, &pb, &lb, 1)) return st;
  for (int slot : {kNameSlotOrg, kNameSlotGroup, kNameSlotItem})
    if (!pelkoint::equalNoCase(pnamSlotText(pa, slot), pnamSlotText(pb, slot))) return kPkoNamesDiffer;
  PStrByte ra[256], rb[256];
  pelkoint::toPStr(pelkoint::fromPStr(a).substr(static_cast<size_t>(la)), ra);
  pelkoint::toPStr(pelkoint::fromPStr(b).substr(static_cast<size_t>(lb)), rb);
  pnamSqueeze(ra);
  pnamSqueeze(rb);
  return pelkoint::fromPStr(ra) == pelkoint::fromPStr(rb) ? 0 : kPkoNamesDiffer;
}

StatusCode pnamCheckName(const PStrByte* name) {
  if (pkoState().namingPresent) {
    // Lenient mode, so a pattern with wildcards in unusual places passes here although
    // pnamCanonicalName refuses it.
    const StatusCode st = pnamClassifyName(name, 0);
    return st == kPkoNotFound ? kPkoUnknownName : st;
  }
  const std::string text = pelkoint::fromPStr(name);
  // Without the naming service only the form of the name can be checked.
  return pnamValidate(text.c_str(), 1, nullptr);
}
