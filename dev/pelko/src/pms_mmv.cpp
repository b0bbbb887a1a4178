// Deleting a message on the server: shredded for good where the service
// can (extended mode from mail revision 9), otherwise moved into
// "Wastebasket", which is made when the mailbox has none.
#include <string>

#include "log.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_mmv.cpp";
const char kWastebasket[] = "Wastebasket";
constexpr uint16_t kShredRevision = 9;

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}

}  // namespace

bool pmsCanShred() {
  const PkoSessionState& s = pkoState();
  return s.extended && s.mailRevision >= kShredRevision;
}

StatusCode pmsMoveToWastebasket(const std::string& id, const std::string& folder) {
  const PkoSessionState& s = pkoState();
  StatusCode st = pkoapiMoveMailMsg(s.session, s.savedLogin, folder, id, kWastebasket);
  if (st == kPkoNotFound) {
    // No wastebasket on the server yet: it is made and the move made again.
    if ((st = pkoapiCreateMailFolder(s.session, s.savedLogin, kWastebasket)) == 0)
      st = pkoapiMoveMailMsg(s.session, s.savedLogin, folder, id, kWastebasket);
  }
  return st ? logCode(st, __LINE__) : 0;
}

StatusCode pmsDeleteNetMsg(const std::string& id, const std::string& folder) {
  const PkoSessionState& s = pkoState();
  if (!s.mailAlive && pelko_try_mail_reconnect() != 0) return logErrorAt(kSrc, __LINE__)(kPkoMailUnreachable, nullptr);
  if (pmsCanShred()) {
    if (StatusCode st = pkoapiShredMailMsg(s.session, s.savedLogin, folder, id)) return logCode(st, __LINE__);
    return 0;
  }
  return pmsMoveToWastebasket(id, folder);
}
