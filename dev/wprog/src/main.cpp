// RIZADAD, the laptop mail synchroniser.
//
// Until the synchroniser's own main lands here, the program brings the mail
// core up and takes it down again in the current directory (the mailbox
// directory of the run), with the console output and the log file
// "omail.log" that a real run has. The exit status is 0 when the core came
// up, 1 when start-up failed.
#include <cstdio>

#include "core.h"
#include "log.h"
#include "win.h"

#if defined(OMAIL_HAVE_LST)
#include "lst.h"
#endif

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\main.cpp";

// The core steps of the modules linked into this program.
void installCoreSteps() {
  CoreHooks& h = coreHooks();
#if defined(OMAIL_HAVE_LST)
  h.lstInit = lstInit;
  h.lstTerm = lstTerm;
#endif
  (void)h;
}

}  // namespace

int main(int, char**) {
  win::SetBoxNotice(logBoxNotice);
  logSetProgramName("RIZADAD");
  installCoreSteps();

  std::printf("RIZADAD: starting the mail core\n");
  char user[256] = "";
  StatusCode st = coreStartup(user, sizeof user, false, false);
  if (st) {
    std::printf("RIZADAD: start-up failed with status %u\n", unsigned{st});
    logAt(kSrc, __LINE__)(1, "Start-up", "failed with status %u", unsigned{st});
    return 1;
  }
  std::printf("RIZADAD: mail core up (level %d)\n", int{coreStartupLevel()});
  logAt(kSrc, __LINE__)(1, "Start-up", "mail core up at level %d", int{coreStartupLevel()});
  coreShutdown();
  logAt(kSrc, __LINE__)(1, "Shut-down", "mail core down");
  std::printf("RIZADAD: mail core down\n");
  return logClose() == 0 ? 0 : 1;
}
