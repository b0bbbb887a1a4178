// The transport driver's hooks and stubs: entry points DEROZ and the
// address library call that have nothing to do for the network driver.
#include "log.h"
#include "pelkoint.h"

namespace {
const char kSrc[] = "\\dev\\pelko\\src\\pstubs.cpp";
}  // namespace

StatusCode pkoPutAddrHook(uint16_t, uint16_t) { return 0; }
StatusCode pkoPendingXmitHook() { return 0; }
StatusCode pkoLogoutHook() { return 0; }
// DEROZ's termination ends the run, as unloading the driver did: whatever
// a session still holds is released and what the run learned (the network
// probe, the once-per-run check, the cached names, the browse position,
// the network time) is forgotten, so a later start in the same process
// probes the network afresh.
StatusCode pkoTermHook() {
  PkoSessionState& s = pkoState();
  if (s.apiReady || s.mailAlive || s.ncdaAlive) pkoMtaTerm();
  s = PkoSessionState{};
  pnamCacheTerm();
  pnamBrowseReset();
  pelkoint::resetTimeState();
  return 0;
}
bool pkoStubFalse(uint16_t, uint16_t) { return false; }

StatusCode pkoStubUnsupported(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) {
  return logErrorAt(kSrc, __LINE__)(kPkoNotBuilt, nullptr);
}

StatusCode pkoCompareAddrStub(uint16_t, uint16_t, uint16_t, uint16_t) {
  return logErrorAt(kSrc, __LINE__)(kPkoNotBuilt, nullptr);
}

StatusCode pkoMoveMsgStub(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) {
  return logErrorAt(kSrc, __LINE__)(kPkoNotBuilt, nullptr);
}

StatusCode pkoStubNotFoundA(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) { return kPkoNotFound; }
StatusCode pkoStubNotFoundB(uint16_t, uint16_t, uint16_t, uint16_t) { return kPkoNotFound; }
