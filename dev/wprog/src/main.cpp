// RIZADAD, the laptop mail synchroniser: the program's entry hands the
// command line to the monitor window, which runs one synchronisation.
//
// The exit status tells a shell how the run went: 0 when it succeeded, 1
// after a failed run (or an option, configuration or start-up error), 2 when
// nothing ran (the start was cancelled).
#include <string>

#include "exim.h"
#include "vavuzo.h"
#include "wincon.h"
#include "winuser.h"
#include "wprogboot.h"

int main(int argc, char** argv) {
  win::ConsoleArgs(argc, argv);  // console text is Windows-1252
  wprogInstallCore(false);  // the run takes the DOS transfer buffer itself
  impInstallPhases();  // the synchroniser's import entries
  vavuzoInstallPartners();  // the folder search and the names library
  vavuzoSetArguments(argc, argv);
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  int status = vavuzoRunWindow(1, 0, commandLine.c_str(), win::SW_SHOWNORMAL);
  wprogReleaseCore();
  return status;
}
