// The network connection's reconnect: the client library is asked whether
// the network can be reached again.
#include "log.h"
#include "pelkoint.h"

namespace {
const char kSrc[] = "\\dev\\pelko\\src\\preconn.cpp";
}  // namespace

StatusCode pelko_try_network_reconnect() {
  PkoSessionState& s = pkoState();
  std::string out;
  if (pko::PkoNetConnectionBack(15, out) == 0) {
    s.apiReady = true;
    logAt(kSrc, __LINE__)(1, nullptr, "pelko_try_network_reconnect success");
    return 0;
  }
  s.ncdaAlive = false;
  s.mailAlive = false;
  s.apiReady = false;
  return kPkoNoLoginName;
}
