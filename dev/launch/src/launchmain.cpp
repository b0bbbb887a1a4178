// A launcher: starts the utility program OMAILUTL.EXE with its switch ("~Q",
// "~U", "~P" or "~A", chosen when it is built) before the user's arguments,
// and ends with the program's exit code.
//
// OMAILUTL.EXE is looked for beside the launcher's own file, then in the
// directory above.  The launcher's directory comes from the absolute path of
// the running file (/proc/self/exe), never from argv[0] or the current
// directory, so a program planted where the user happens to stand is never
// run.  Names match as DOS names do: exact, else the one entry equal to the
// name ignoring case.
//
// Failures print their message on standard output, CR LF and all, and end
// with 1; nothing else is ever printed.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dosfs.h"
#include "launch.h"
#include "proc.h"

#ifndef LAUNCH_LETTER
#error "LAUNCH_LETTER names the switch letter of the launcher"
#endif

namespace {

const char kNeedDos3[] = "\r\nThis program requires DOS 3.0 or higher.\r\n";
const char kLineTooLong[] = "\r\nCommand line is too long.\r\n";
const char kPathTooLong[] = "\r\nPath of .EXE file is too long.\r\n";
const char kUnableBefore[] = "\r\nUnable to execute \"";
const char kUnableAfter[] = "\"\r\n";

const char kProgram[] = "OMAILUTL.EXE";
const char kAbove[] = "../";

constexpr int kFailed = 1;

void say(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to say it
    done += static_cast<size_t>(n);
  }
}

int unable(const std::string& path) {
  say(kUnableBefore + path + kUnableAfter);
  return kFailed;
}

enum class Found { Yes, No, TooLong };

// Directory part of the running file, with its final '/'.
Found ownDirectory(std::string* dir) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errno == ENAMETOOLONG ? Found::TooLong : Found::No;
  if (static_cast<size_t>(n) >= PATH_MAX) return Found::TooLong;
  std::string self(buf.data(), static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) return Found::No;  // not an absolute path: no directory to trust
  *dir = self.substr(0, slash + 1);
  return Found::Yes;
}

// Beside the launcher, then above it.  *path is the program found, else the
// last path tried.
Found findProgram(const std::string& dir, std::string* path) {
  for (const char* prefix : {"", kAbove}) {
    std::string tried = dir + prefix + kProgram;
    if (tried.size() > PATH_MAX - 1) return Found::TooLong;
    *path = tried;
    std::string spelled;
    if (proc::FindInDirectory(dir + prefix, kProgram, &spelled) == 0) {
      *path = dir + prefix + spelled;
      return Found::Yes;
    }
  }
  return Found::No;
}

}  // namespace

int main(int argc, char** argv) {
  // An ignored SIGCHLD handed down by our parent would lose the child's code.
  ::signal(SIGCHLD, SIG_DFL);

  if ((dos::getVersion() & 0xFF) < 3) {
    say(kNeedDos3);
    return kFailed;
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string childTail;
  if (!launchChildTail(launchTail(args), LAUNCH_LETTER, &childTail)) {
    say(kLineTooLong);
    return kFailed;
  }

  std::string dir;
  switch (ownDirectory(&dir)) {
    case Found::Yes: break;
    case Found::TooLong: say(kPathTooLong); return kFailed;
    case Found::No: return unable(kProgram);  // nothing was tried
  }
  std::string path;
  switch (findProgram(dir, &path)) {
    case Found::Yes: break;
    case Found::TooLong: say(kPathTooLong); return kFailed;
    case Found::No: return unable(path);
  }

  std::vector<std::string> childArgs{path, std::string{'~', LAUNCH_LETTER}};
  childArgs.insert(childArgs.end(), args.begin(), args.end());
  proc::RunResult r = proc::RunAndWait(childArgs);
  if (!r.started) return unable(path);
  return r.exitCode;
}
