// The user's identity: the own group and organisation taken from the login
// name, the driver's user question, and the short forms of names.
#include <cstring>

#include "env.h"
#include "log.h"
#include "pelkoint.h"

namespace {
// Keeps the user's own group and organisation in the session state and uses them to shorten names.
// pkoSaveUserGroupOrg fills them from the saved login, mtd_mtl_getuser calls it while either is
// empty, and pnamShortenName compares other names with them.
const char kSrc[] = "\\dev\\pelko\\src\\pusname.cpp";
}  // namespace

StatusCode pkoSaveUserGroupOrg() {
  PkoSessionState& s = pkoState();
  if (!s.apiReady) {
    logAt(kSrc, __LINE__)(1, nullptr, "Error Code %d", static_cast<int>(kPkoNotBuilt));
    return kPkoNotBuilt;
  }
  PStrByte name[256];
  pelkoint::toPStr(s.savedLogin, name);
  NameParts parts;
  if (StatusCode st = pnamSplitName(name, &parts)) return st;
  // Stored only after the split succeeds, so a failure leaves the earlier values in place.
  s.ownOrg = pnamSlotText(parts, kNameSlotOrg).substr(0, kPkoNameMax);
  s.ownGroup = pnamSlotText(parts, kNameSlotGroup).substr(0, kPkoNameMax);
  return 0;
}

StatusCode mtd_mtl_getuser(PStrByte* out) {
  PkoSessionState& s = pkoState();
  if (!s.apiReady && mtd_mtl_net_loaded() != 0) return kPkoNotFound;
  if (s.ownGroup.empty() || s.ownOrg.empty()) {
    if (StatusCode st = pkoSaveUserGroupOrg()) return st;
  }
  // A null out still makes sure that the group and organisation are filled in.
  if (out) {
    pelkoint::toPStr(s.savedLogin, out);
    pnamShortenName(out, 1);
  }
  return 0;
}

StatusCode pkoGetUserIfReady(PStrByte* out) {
  // Returns 0 with out untouched, so the status alone does not tell whether a name was written.
  if (!pkoState().apiReady) return 0;
  return mtd_mtl_getuser(out);
}

// Rewrites the name in place and returns 0 on every path, even when nothing changed. For a user in
// Sales@Acme, Bob@Sales@Acme becomes Bob with a nonzero flag and Bob@Sales with 0; Carol@Ops@Acme
// becomes Carol@Ops either way.
StatusCode pnamShortenName(PStrByte name[256], int flag) {
  const PkoSessionState& s = pkoState();
  if (!s.apiReady) return 0;
  NameParts parts;
  int16_t n = 0;
  if (pnamParseName(name, &parts, &n, 0) != 0) return 0;
  const std::string item = pnamSlotText(parts, kNameSlotItem);
  const std::string group = pnamSlotText(parts, kNameSlotGroup);
  const std::string org = pnamSlotText(parts, kNameSlotOrg);
  bool ownGroup = !group.empty() && pelkoint::equalNoCase(group, s.ownGroup);
  const bool ownOrg = !org.empty() && pelkoint::equalNoCase(org, s.ownOrg);
  // The same group name in another organisation is a different group, so Bob@Sales@Other stays
  // whole.
  if (ownGroup && !org.empty() && !ownOrg) return 0;
  if (flag == 0) ownGroup = false;
  if (!ownGroup && !ownOrg) return 0;
  std::string out = ownGroup ? item : item + "@" + group;
  const std::string text = pelkoint::fromPStr(name);
  // Text after the parsed name is carried over unchanged.
  if (text.size() > static_cast<size_t>(n)) out += text.substr(static_cast<size_t>(n));
  pelkoint::toPStr(out, name);
  return 0;
}

StatusCode pnamShortenNameDefault(PStrByte name[256]) { return pnamShortenName(name, 0); }

StatusCode pnamDisplayName(const PStrByte* in, PStrByte out[256]) {
  const std::string text = pelkoint::fromPStr(in);
  if (envNameDisplay() == 1) {
    pelkoint::toPStr(text.substr(0, text.find_first_of("@[")), out);
    return 0;
  }
  pelkoint::toPStr(text, out);
  pnamShortenName(out, 1);
  return 0;
}
