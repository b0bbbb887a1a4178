// Membership: whether a name belongs to a list, by equal names, equal
// canonical forms, the naming service's answer (cached) or a pattern.
#include <cstring>

#include "intl.h"
#include "log.h"
#include "pelkoint.h"

namespace {

// Answers 0 when a name belongs to a list and kPkoNotFound when it doesn't; other codes are
// failures passed on. The flags choose the tests, which run from cheap to costly: equal names,
// equal canonical forms, then the caches and the naming service. A member with wildcards skips
// those three and has only the pattern test. Apart from the equal-name test, each needs the API to
// be ready.
const char kSrc[] = "\\dev\\pelko\\src\\plstmem.cpp";

constexpr size_t kPartsMax = 63;

std::string expanded(const PStrByte* name) {
  PStrByte p[256];
  std::memcpy(p, name, static_cast<size_t>(name[0]) + 1);
  pnamExpandName(p);
  return pelkoint::fromPStr(p);
}

// Copies at most max bytes into a zeroed buffer, so the text stays terminated as long as max is
// below 256: with 63, a name of 70 characters is cut to its first 63.
StatusCode canonical(const std::string& name, std::string& out, size_t max) {
  char buffer[256] = {};
  const size_t n = name.size() < max ? name.size() : max;
  std::memcpy(buffer, name.data(), n);
  if (StatusCode st = pnamCanonicalName(buffer)) return st;
  out = buffer;
  return 0;
}

// The three parts of a pattern found in those of a name.
StatusCode patternMatches(const std::string& pattern, const std::string& name) {
  PStrByte pp[256], pn[256];
  pelkoint::toPStr(pattern, pp);
  pelkoint::toPStr(name, pn);
  NameParts a, b;
  if (StatusCode st = pnamSplitName(pp, &a)) return st;
  if (StatusCode st = pnamSplitName(pn, &b)) return st;
  // Slots are length-prefixed, hence the text from byte 1 and its length from byte 0. The first
  // slot without a match ends the test with the search's status, so all three must match.
  for (int slot : {kNameSlotOrg, kNameSlotGroup, kNameSlotItem}) {
    size_t offset = 0;
    const auto& text = b.slots[static_cast<size_t>(slot)];
    if (StatusCode st = intlPatternSearch(text.data() + 1, text[0], a.slots[static_cast<size_t>(slot)].data(), &offset))
      return st;
  }
  return 0;
}

}  // namespace

StatusCode plstmem(const PStrByte* member, const PStrByte* list, uint16_t flags) {
  const PkoSessionState& s = pkoState();
  const std::string mx = expanded(member), lx = expanded(list);
  if (pelkoint::hasWildcard(lx)) return logInternalErrorAt(kSrc, __LINE__)(kPkoNotFound, nullptr);
  if (pnamValidate(mx.c_str(), 1, nullptr) != 0) return logInternalErrorAt(kSrc, __LINE__)(kPkoNotFound, nullptr);
  if (StatusCode st = pnamValidate(lx.c_str(), 1, nullptr)) return st;
  const bool pattern = pelkoint::hasWildcard(mx);

  // Equal names alone settle it just when the API isn't ready; otherwise the status of the
  // classification is the answer.
  if (!pattern && (flags & kMemberSelf) && pelkoint::equalNoCase(mx, lx)) {
    if (!s.apiReady) return 0;
    PStrByte p[256];
    pelkoint::toPStr(lx, p);
    return pnamClassifyName(p, 1);
  }
  if (!pattern && (flags & kMemberCanonical) && s.apiReady) {
    std::string cm, cl;
    if (StatusCode st = canonical(pelkoint::fromPStr(member), cm, kPStrMax)) return st;
    if (StatusCode st = canonical(pelkoint::fromPStr(list), cl, kPStrMax)) return st;
    if (pelkoint::equalNoCase(cm, cl)) return 0;
  }
  if (!pattern && (flags & kMemberAsk) && s.apiReady) {
    bool ask = true;
    uint8_t cls = 0;
    // A cached pair is final either way: the list class means member, any other class leads to the
    // kPkoNotFound at the end. Any failure of the lookup counts as not cached.
    StatusCode st = pnamCacheFindPair(lx.c_str(), mx.c_str(), &cls);
    if (st == 0) {
      if (cls == kNameClassList) return 0;
      ask = false;  // cached: not a member
    }
    if (ask) {
      char text[kNameCacheTextMax + 1] = {};
      st = pnamCacheClass(mx.c_str(), text, &cls);
      if (st != 0 && st != kPkoNotFound) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
      // Membership is asked about only for a member that may itself be a list or whose class is
      // still open; another cached class rules it out.
      if (st == 0 && cls != kNameClassList && cls != kNameClassCanonical) ask = false;
      if (st == kPkoNotFound) {
        st = pnamVerifyNcda(mx.c_str(), &cls, kVerifyNcda, text);
        if (st != 0 && st != kPkoNotFound) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
        // A name the service doesn't know, or reports as class none or canonical, isn't cached
        // here and is still asked about. Other classes are cached, an inclusion under its
        // shortened name, and of these only a list goes on to the question.
        if (st == 0 && cls != kNameClassNone && cls != kNameClassCanonical) {
          std::string key = mx;
          if (cls == kNameClassInclusion) {
            PStrByte p[256];
            pelkoint::toPStr(mx, p);
            pnamShortenName(p, 1);
            key = pelkoint::fromPStr(p);
          }
          pnamCacheMapName(key.c_str(), text, cls);
          if (cls != kNameClassList) ask = false;
        }
      }
    }
    if (ask) {
      // Only the naming service's own answer is cached: a failed test is
      // returned, so that a member is asked about again.
      bool answered = false;
      st = pelkoint::testMembership(lx.c_str(), mx.c_str(), &answered);
      if (st == 0) {
        pnamCacheMapList(lx.c_str(), mx.c_str(), kNameClassList);
        return 0;
      }
      if (!answered) return st;
      pnamCacheMapList(lx.c_str(), mx.c_str(), kNameClassNone);
      return kPkoNotFound;
    }
  }
  // The pattern is held against the canonical name of the list itself, not against its members. A
  // name cached as a list, an inclusion or class none is refused first; one that isn't cached goes
  // on to the comparison.
  if (pattern && (flags & kMemberPattern) && s.apiReady) {
    std::string cl;
    if (StatusCode st = canonical(pelkoint::fromPStr(list), cl, kPartsMax)) return st;
    char text[kNameCacheTextMax + 1] = {};
    uint8_t cls = 0;
    const std::string given = pelkoint::fromPStr(list).substr(0, kPartsMax);
    if (pnamCacheClass(given.c_str(), text, &cls) == 0 &&
        (cls == kNameClassList || cls == kNameClassInclusion || cls == kNameClassNone))
      return logInternalErrorAt(kSrc, __LINE__)(kPkoNotFound, nullptr);
    return patternMatches(mx, cl);
  }
  // Also reached when the flags select no test that applies or the API isn't ready, so an untested
  // name counts as no member.
  return kPkoNotFound;
}
