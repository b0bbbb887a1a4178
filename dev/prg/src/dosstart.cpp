// DOSSTART: the DOS starter.  Windows runs it from the launch PIF with the
// path of a launch file as its one argument.  It reads the command line from
// the file, runs the program (an argument vector, never a shell), and writes
// the program's exit code into the file's result word (high byte; low byte
// 0), which the waiting launcher reads.
//
// Launch file: u16 result word (0xFFFF while pending), the NUL-terminated
// command line, then the keystroke codes, which this starter cannot type
// into a program and leaves alone.
//
// The program must be given with its path: a bare name is refused rather
// than looked for in the current directory.
// A program that cannot be started is reported on standard error and gets
// the exit code 255.  The starter's own exit status is 0 when it wrote the
// result word, 2 when the launch file was missing or damaged (it then
// writes nothing).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dosfs.h"
#include "proc.h"

namespace {

constexpr size_t kMaxFile = 4096;
constexpr int kCannotStart = 255;

bool readLaunchFile(const char* path, std::string* commandLine) {
  uint16_t h = 0;
  if (dos::open(path, dos::kAccessRead | dos::kShareDenyNone, &h) != 0) return false;
  std::vector<char> bytes(kMaxFile);
  uint16_t got = 0;
  uint16_t e = dos::read(h, bytes.data(), static_cast<uint16_t>(bytes.size()), &got);
  dos::close(h);
  if (e != 0 || got < 3) return false;
  const char* start = bytes.data() + 2;
  const void* nul = std::memchr(start, 0, got - 2);
  if (!nul) return false;
  commandLine->assign(start, static_cast<const char*>(nul));
  return true;
}


int run(const std::vector<std::string>& words) {
  std::string host;
  // The launcher hands over a path; a bare name would run whatever lies in
  // the current directory.
  if (words.empty() || words[0].find_first_of(":\\/") == std::string::npos ||
      dos::hostPath(words[0].c_str(), &host) != 0) {
    std::fprintf(stderr, "DOSSTART: program not found: %s\n", words.empty() ? "" : words[0].c_str());
    return kCannotStart;
  }
  std::vector<std::string> argv = words;
  argv[0] = host;
  proc::RunResult r = proc::RunAndWait(argv);
  if (!r.started) {
    std::fprintf(stderr, "DOSSTART: cannot start %s: %s\n", words[0].c_str(), std::strerror(r.error));
    return kCannotStart;
  }
  return r.exitCode;
}

bool writeResult(const char* path, int code) {
  uint16_t h = 0;
  if (dos::open(path, dos::kAccessReadWrite | dos::kShareDenyNone, &h) != 0) return false;
  uint8_t word[2] = {0, static_cast<uint8_t>(code & 0xFF)};
  uint16_t written = 0;
  uint32_t at = 0;
  bool ok = dos::seek(h, 0, 0, &at) == 0 && dos::write(h, word, 2, &written) == 0 && written == 2 &&
            dos::commit(h) == 0;
  dos::close(h);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: DOSSTART launch-file\n");
    return 2;
  }
  std::string commandLine;
  if (!readLaunchFile(argv[1], &commandLine)) {
    std::fprintf(stderr, "DOSSTART: the launch file %s is missing or damaged\n", argv[1]);
    return 2;
  }
  int code = run(proc::SplitBlanks(commandLine));
  if (!writeResult(argv[1], code)) {
    std::fprintf(stderr, "DOSSTART: cannot write the result into %s\n", argv[1]);
    return 2;
  }
  return 0;
}
