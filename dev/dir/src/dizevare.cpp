// dizevare, the directory administration tool: the program's wiring around
// the tool's run.
#include "dau.h"
#include "wincon.h"
#include "wprogboot.h"

int main(int argc, char** argv) {
  // A DOS tool: its console text is code page 850.
  win::ConsoleSetCharset(win::ConsoleCharset::Cp850);
  win::ConsoleArgs(argc, argv);
  wprogInstallCore();
  const int status = dadmMain(argv, argc);
  wprogReleaseCore();
  return dadmExitCode(status);
}
