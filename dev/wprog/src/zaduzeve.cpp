// ZADUZEVE, the network mailbox import tool: the program's wiring around
// the tool's run. The exit status is the run's status.
#include "prgimppk.h"
#include "wincon.h"
#include "wprogboot.h"

int main(int argc, char** argv) {
  // A DOS tool: its console text is code page 850.
  win::ConsoleSetCharset(win::ConsoleCharset::Cp850);
  win::ConsoleArgs(argc, argv);
  wprogInstallCore();
  const int status = ipkMain(argc, argv);
  wprogReleaseCore();
  return status;
}
