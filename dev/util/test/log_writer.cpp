// A program that writes lines to a log, for the tests of several programs
// sharing one log and of programs ended by a signal.
//
//   log_writer PATH TAG COUNT barrier   one line, "ready", waits for the end
//                                        of its input, then the other lines
//   log_writer PATH TAG COUNT hold      every line, "ready", then waits for
//                                        the end of its input
// Line i reads "TAG line iiii" and some filler, so that the lines of a few
// programs fill the log buffer several times. Built with
// LOG_WRITER_THROUGH_FIL it writes as the programs do, through the file
// manager and the DOS layer (PATH is then a DOS path).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "log.h"
#ifdef LOG_WRITER_THROUGH_FIL
#include "fil.h"
#endif

namespace {

const char kSrc[] = "\\dev\\util\\test\\log_writer.cpp";

void line(const char* tag, int i) {
  logAt(kSrc, __LINE__)(1, "Line", "%s line %04d ................................................", tag, i);
}

void ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

void waitForEndOfInput() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: log_writer PATH TAG COUNT barrier|hold\n", stderr);
    return 2;
  }
  const char* tag = argv[2];
  int count = std::atoi(argv[3]);
  bool hold = std::strcmp(argv[4], "hold") == 0;
#ifdef LOG_WRITER_THROUGH_FIL
  if (filInit() != 0) return 4;
#endif
  if (logSetPath(argv[1]) != 0) return 3;
  logSetProgramName("log_writer %s", tag);
  int i = 0;
  if (!hold) {
    line(tag, i++);
    ready();
    waitForEndOfInput();
  }
  for (; i < count; ++i) line(tag, i);
  if (hold) {
    ready();
    waitForEndOfInput();
  }
  return 0;
}
