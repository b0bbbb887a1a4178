// EXPORT, the message and rule export tool: writes folders, messages,
// attachments and rules of the user's message store into a file in the
// export text format. The exit status is the export's status (0 success,
// 1 for a command-line error).
#include "exim.h"
#include "wincon.h"
#include "wprogboot.h"

int main(int argc, char** argv) {
  // A DOS tool: its console text is code page 850 (the folder table's rules).
  win::ConsoleSetCharset(win::ConsoleCharset::Cp850);
  win::ConsoleArgs(argc, argv);
  wprogInstallCore();
  const int status = expMain(argc, argv);
  wprogReleaseCore();
  return status;
}
