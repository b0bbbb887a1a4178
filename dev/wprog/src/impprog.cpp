// IMPORT, the message and rule import tool: reads a file in the export text
// format into the user's message store. The exit status is the import's
// status (0 success, 1 for a command-line error).
#include "exim.h"
#include "wincon.h"
#include "wprogboot.h"

int main(int argc, char** argv) {
  // A DOS tool: its console text is code page 850 (the folder table's rules).
  win::ConsoleSetCharset(win::ConsoleCharset::Cp850);
  win::ConsoleArgs(argc, argv);
  wprogInstallCore();
  const int status = impMain(argc, argv);
  wprogReleaseCore();
  return status;
}
