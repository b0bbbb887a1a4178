// RIZADAD, the laptop mail synchroniser.
//
// Until the synchroniser's own main lands here, the program brings the mail
// core up through the real modules (wprogboot.cpp joins them) and takes it
// down again, with the console output and the log file "omail.log" in the
// user's mail directory that a real run has. The exit status is 0 when the
// core came up and went down cleanly, 1 otherwise.
#include <cstdio>

#include "core.h"
#include "env.h"
#include "log.h"
#include "net.h"
#include "wprogboot.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\main.cpp";

const char* orNone(const char* text) { return text && *text ? text : "(none)"; }

// What the core found: printed and logged, so a run shows where it works.
void showSetUp() {
  char netUser[64] = "";
  bool vendor = (netGetKinds() & kNetVendor) && netGetPkoUserName(netUser, sizeof netUser);
  std::printf("RIZADAD: program directory %s\n", orNone(envProgramDirText()));
  std::printf("RIZADAD: user mail directory %s\n", orNone(envUserMailDir()));
  std::printf("RIZADAD: user %s\n", orNone(envUserName()));
  std::printf("RIZADAD: network %s%s\n", vendor ? "user " : "", vendor ? netUser : "not found");
  logAt(kSrc, __LINE__)(1, "Start-up", "program directory %s, user mail directory %s, user %s, network user %s",
                        orNone(envProgramDirText()), orNone(envUserMailDir()), orNone(envUserName()),
                        vendor ? netUser : "(none)");
}

}  // namespace

int main(int, char**) {
  wprogInstallCore();

  std::printf("RIZADAD: starting the mail core\n");
  char user[256] = "";
  StatusCode st = coreStartup(user, sizeof user, false, false);
  if (st) {
    std::printf("RIZADAD: start-up failed with status %u\n", unsigned{st});
    logAt(kSrc, __LINE__)(1, "Start-up", "failed with status %u", unsigned{st});
    logClose();
    wprogReleaseCore();
    return 1;
  }
  std::printf("RIZADAD: mail core up (level %d)\n", int{coreStartupLevel()});
  logAt(kSrc, __LINE__)(1, "Start-up", "mail core up at level %d", int{coreStartupLevel()});
  showSetUp();
  coreShutdown();
  logAt(kSrc, __LINE__)(1, "Shut-down", "mail core down");
  std::printf("RIZADAD: mail core down\n");
  StatusCode closed = logClose();
  wprogReleaseCore();
  return closed == 0 ? 0 : 1;
}
