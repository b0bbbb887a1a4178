// The once-per-run network check for callers outside the mail session, the
// naming service's membership test and the administrator test of the
// secure mailbox.
#include <cstring>

#include "intl.h"
#include "log.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {
const char kSrc[] = "\\dev\\pelko\\src\\pinit.cpp";
}  // namespace

StatusCode pkoInitCheck(PStrByte out[256]) {
  PkoSessionState& s = pkoState();
  if (s.networkChecked) {
    pelkoint::toPStr(s.savedLogin, out);
    return 0;
  }
  if (StatusCode st = mtd_mta_setup()) {
    logAt(kSrc, __LINE__)(1, nullptr, "Init mtd_mta_setup() %d", static_cast<int>(st));
    return st;
  }
  if (!s.driverPresent) {
    logAt(kSrc, __LINE__)(1, nullptr, "Init no network loaded");
    return kPkoNoDriver;
  }
  if (StatusCode st = mtd_mtl_getuser(out)) {
    logAt(kSrc, __LINE__)(1, nullptr, "Init mtd_mtl_getuser %d", static_cast<int>(st));
    return st == kPkoNotFound ? kPkoNotLoggedIn : st;
  }
  s.networkChecked = true;
  return 0;
}

namespace pelkoint {
StatusCode testMembership(const char* list, const char* member, bool* answered) {
  *answered = false;
  if (!pkoState().apiReady) return kPkoNotFound;
  uint16_t isMember = 0;
  const pko::Result r = pko::PkoTestNcMembership(member ? member : "", list ? list : "", 1, isMember);
  switch (r) {
    case 0:
      *answered = true;
      return isMember == 1 ? 0 : kPkoNotAMember;
    case 1001: case 1005: case 1007: case 1009: case 1011: case 1012: case 1037:
      return kPkoNotFound;
    case 1013: case 1023:
      return kPkoNotAList;
    case pko::kBusy:
      logAt(kSrc, __LINE__)(1, nullptr, "PkoTestNcMembership %d", static_cast<int>(r));
      return kPkoNotLoggedIn;
    default:
      logAt(kSrc, __LINE__)(1, nullptr, "PkoTestNcMembership %d", static_cast<int>(r));
      return logInternalErrorAt(kSrc, __LINE__)(kPkoNotAMember, nullptr);
  }
}
}  // namespace pelkoint

StatusCode pkoTestMembership(const char* list, const char* member) {
  bool answered = false;
  return pelkoint::testMembership(list, member, &answered);
}

namespace {
// The mailbox name of another user's directory profile, without a session.
StatusCode defaultOtherMailbox(const std::string& user, std::string& mailbox) {
  return pmsOpenOtherMailbox(nullptr, user.c_str(), &mailbox, nullptr, nullptr);
}
StatusCode (*gOtherMailbox)(const std::string&, std::string&) = defaultOtherMailbox;
}  // namespace

namespace pelkoint {
void setOtherMailboxSource(StatusCode (*source)(const std::string& user, std::string& mailbox)) {
  gOtherMailbox = source ? source : defaultOtherMailbox;
}
}  // namespace pelkoint

// Fails closed: when the network cannot tell, nobody but oneself counts as
// an administrator (-1). The current user is compared in the full name form
// (the check's first answer of a run is the short form).
int pkoAdministratorCheck(const char* user) {
  PStrByte current[256] = {};
  if (pkoInitCheck(current) != 0) return -1;
  if (!pkoState().savedLogin.empty()) pelkoint::toPStr(pkoState().savedLogin, current);
  pnamExpandName(current);
  PStrByte name[256];
  if (user && *user) pelkoint::toPStr(user, name);
  else std::memcpy(name, current, static_cast<size_t>(current[0]) + 1);
  pnamExpandName(name);
  if (intlCompareP(name, current) == 0) return 1;
  std::string mailbox;
  if (gOtherMailbox(pelkoint::fromPStr(name), mailbox) != 0) return -1;
  PStrByte box[256];
  pelkoint::toPStr(mailbox, box);
  NameParts parts;
  if (pnamSplitName(box, &parts) != 0) return -1;
  const std::string list =
      "AdminList@" + pnamSlotText(parts, kNameSlotGroup) + "@" + pnamSlotText(parts, kNameSlotOrg);
  if (pnamValidate(list.c_str(), 0, nullptr) != 0) return -1;
  const std::string me = pelkoint::fromPStr(current);
  bool answered = false;
  const StatusCode st = pelkoint::testMembership(list.c_str(), me.c_str(), &answered);
  if (st == 0) return 1;
  return answered ? 0 : -1;
}

bool pkoIsAdministrator(const char* user) { return pkoAdministratorCheck(user) == 1; }
