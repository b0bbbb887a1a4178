// The transport driver's probe of the network: is the client's software
// interrupt there, and does the client API answer with a user and a mail
// service.
#include "dpmi.h"
#include "log.h"
#include "pelkoint.h"

namespace {
// Looks for the network driver once and then, until the API is ready, asks on each call for a user
// name and a service. The outcome is kept in the session state, where apiReady lets later calls
// skip the questions.
const char kSrc[] = "\\dev\\pelko\\src\\pnetload.cpp";

void notReady(PkoSessionState& s) {
  s.ncdaAlive = false;
  s.mailAlive = false;
  s.apiReady = false;
}
}  // namespace

StatusCode mtd_mta_setup() {
  PkoSessionState& s = pkoState();
  StatusCode result = 0;
  if (!s.setupDone) {
    // Set before the probe, so that the driver is looked for once even if the probe fails; later
    // calls go by driverPresent as it stands.
    s.setupDone = true;
    const StatusCode st = dpmiFindNetInterrupt();
    if (st == 0) {
      s.driverPresent = true;
    } else if (st == kPkoNotLoggedIn) {
      s.driverPresent = false;
    } else {
      return st;
    }
  }
  if (s.driverPresent && mtd_mtl_net_loaded() == 0) mtd_mtl_getuser(nullptr);
  return result;
}

StatusCode mtd_mtl_net_loaded() {
  PkoSessionState& s = pkoState();
  if (s.apiReady) {
    pko::PkoClientReady(1);
    return 0;
  }
  // The old setting is put back just before the return at the end, so the code in between must not
  // leave early.
  const bool oldFlush = logSetFlushEach(true);
  StatusCode result = 0;
  if (!s.driverPresent) {
    logAt(kSrc, __LINE__)(1, nullptr, "mtd_mtl_net_loaded no network driver");
    notReady(s);
    result = kPkoNoDriver;
  } else {
    std::string name;
    const bool keep = !s.savedLogin.empty();
    if (pkoapiGetUserName(name) != 0 || name.empty()) {
      result = kPkoNoLoginName;
    } else {
      // A login saved earlier is kept. A new one is saved before the service is looked for, and so
      // remains even if that fails.
      if (!keep) s.savedLogin = name.substr(0, kPkoNameMax);
      std::string service;
      if (StatusCode st = pkoapiFindSvc(15, service)) {
        logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
        result = kPkoNoLoginName;
      }
    }
    if (result == kPkoNoLoginName) {
      notReady(s);
      pko::PkoClientCleanup();
    } else {
      s.apiReady = true;
    }
  }
  if (s.apiReady) pko::PkoClientReady(1);
  logSetFlushEach(oldFlush);
  return result;
}
