// The log shared by programs running at once, and the log of a program
// ended by a signal: real processes (log_writer) on a real file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "logint.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How a writer names the log: a host path, or the DOS path of the file
// manager's writer (drive C is the host's root).
struct WriterKind {
  const char* program;
  bool dosPath;
};
const WriterKind kWriters[] = {
    {LOG_WRITER, false},
#ifdef LOG_WRITER_FIL
    {LOG_WRITER_FIL, true},
#endif
};

std::string logPathFor(const WriterKind& kind, const std::string& dir) {
  if (!kind.dosPath) return dir + "/omail.log";
  std::string p = "C:" + dir + "/omail.log";
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// The one file the writers made in dir (the DOS layer may spell its name
// otherwise).
std::string theLogIn(const std::string& dir) {
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') found = dir + "/" + e->d_name;
    closedir(d);
  }
  return found;
}

class TempDir {
 public:
  TempDir() {
    // Short names, valid for the DOS layer as well.
    std::string tmpl = "/tmp/lpXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One log_writer, its input held open by the test until release().
struct Writer {
  pid_t pid = -1;
  int input = -1;   // its standard input (write end)
  int output = -1;  // its standard output (read end)

  bool start(const char* program, const std::string& log, const std::string& tag, int count, const char* mode) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    std::string countText = std::to_string(count);
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      // The program starts with the default actions, whatever the test runner set.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      setenv("OMAIL_DRIVES", "C=/", 1);
      execl(program, program, log.c_str(), tag.c_str(), countText.c_str(), mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = out[0];
    return true;
  }
  // Its "ready" line (false when it ended first).
  bool ready() {
    std::string got;
    char c;
    while (got.size() < 6 && read(output, &c, 1) == 1) got += c;
    return got == "ready\n";
  }
  void release() {
    if (input >= 0) close(input);
    input = -1;
  }
  int wait() {
    release();
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (output >= 0) close(output);
    output = -1;
    pid = -1;
    return status;
  }
  ~Writer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait();
    }
  }
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));  // a line without its end
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::string tagOf(int k) {
  char tag[8];
  std::snprintf(tag, sizeof tag, "w%02d", k);
  return tag;
}

std::string bodyOf(const std::string& tag, int i) {
  char text[128];
  std::snprintf(text, sizeof text, "    %s line %04d ................................................", tag.c_str(), i);
  return text;
}

const std::regex kHead(R"(\d\d-[A-Z][a-z][a-z]-\d\d \d\d:\d\d:\d\d \[\d+\] (log_writer|log)\(\d+\) )"
                       R"((Opening log file|Line|Closing log file):)");

TEST(LogProcesses, TwentyProgramsAtOnceKeepEveryLineWhole) {
  for (const WriterKind& kind : kWriters) {
  SCOPED_TRACE(kind.program);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string log = logPathFor(kind, dir.path());
  constexpr int kPrograms = 20;
  constexpr int kLines = 100;
  std::vector<Writer> writers(kPrograms);
  for (int k = 0; k < kPrograms; ++k) ASSERT_TRUE(writers[k].start(kind.program, log, tagOf(k), kLines, "barrier"));
  // Every program has its log open before any of them goes on.
  for (auto& w : writers) ASSERT_TRUE(w.ready());
  for (auto& w : writers) w.release();
  for (auto& w : writers) {
    int status = w.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::string text = readFile(theLogIn(dir.path()));
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::map<std::string, int> seen;
  for (int k = 0; k < kPrograms; ++k)
    for (int i = 0; i < kLines; ++i) seen[bodyOf(tagOf(k), i)] = 0;
  int heads = 0, opening = 0, closing = 0;
  std::vector<std::string> stray;
  for (const std::string& l : splitLines(text)) {
    if (std::regex_match(l, kHead)) {
      ++heads;
      opening += l.find("Opening log file:") != std::string::npos;
      closing += l.find("Closing log file:") != std::string::npos;
      continue;
    }
    auto it = seen.find(l);
    if (it != seen.end()) {
      ++it->second;
    } else if (!(l.rfind("    Program: log_writer w", 0) == 0 || l.rfind("    Program date/time: ", 0) == 0 ||
                 l == "    *** Logging Terminated ***" || l.empty())) {
      stray.push_back(l);
    }
  }
  EXPECT_EQ(opening, kPrograms);
  EXPECT_EQ(closing, kPrograms);
  EXPECT_EQ(heads, kPrograms * (kLines + 2));
  int missing = 0, doubled = 0;
  for (const auto& [body, n] : seen) {
    missing += n == 0;
    doubled += n > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_TRUE(stray.empty()) << stray.size() << " stray lines, first: '" << stray.front() << "'";
  }
}

TEST(LogProcesses, EndingSignalsWriteTheBufferedLines) {
  for (const WriterKind& kind : kWriters)
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(testing::Message() << kind.program << " signal " << sig);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string log = logPathFor(kind, dir.path());
    Writer w;
    // Ten lines stay in the buffer: without the signal's flush the file is empty.
    ASSERT_TRUE(w.start(kind.program, log, "sig", 10, "hold"));
    ASSERT_TRUE(w.ready());
    ASSERT_EQ(kill(w.pid, sig), 0);
    int status = w.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    std::vector<std::string> lines = splitLines(readFile(theLogIn(dir.path())));
    int found = 0;
    for (int i = 0; i < 10; ++i)
      for (const std::string& l : lines) found += l == bodyOf("sig", i);
    EXPECT_EQ(found, 10);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], kHead)) << lines[0];
  }
}

// A sink over a real file whose first append raises SIGINT half way, so
// that the signal comes in the middle of a log call.
int gSinkFd = -1;
bool gRaised = false;
const LogFileSink kRaisingSink = {
    [](const char* path, uint16_t* number) -> StatusCode {
      gSinkFd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      *number = 1;
      return gSinkFd < 0 ? StatusCode{82} : StatusCode{0};
    },
    [](uint16_t*, uint32_t* size) -> StatusCode { return *size = 0, StatusCode{0}; },
    [](uint16_t*) -> StatusCode { return 0; },
    [](uint16_t*, const void* data, uint16_t count) -> StatusCode {
      return write(gSinkFd, data, count) == count ? StatusCode{0} : StatusCode{1167};
    },
    [](uint16_t*) -> StatusCode { return 0; },
    [](uint16_t*) -> StatusCode { return close(gSinkFd) == 0 ? StatusCode{0} : StatusCode{1167}; },
    [](uint16_t*, const void* data, uint16_t count) -> StatusCode {
      // The first append is half written when the signal comes.
      uint16_t half = gRaised ? 0 : count / 2;
      if (write(gSinkFd, data, half) != half) return 1167;
      if (!gRaised) {
        gRaised = true;
        raise(SIGINT);
      }
      uint16_t rest = static_cast<uint16_t>(count - half);
      return write(gSinkFd, static_cast<const char*>(data) + half, rest) == rest ? StatusCode{0} : StatusCode{1167};
    },
    nullptr,
    [](uint16_t*) { return gSinkFd; },
};

const char kTestSrc[] = "\\dev\\util\\test\\log_process_test.cpp";

void logUntilStopped(const std::string& path) {
  signal(SIGINT, SIG_DFL);
  logTestReset();
  logSetFileSink(&kRaisingSink);
  logSetPath(path.c_str());
  for (int i = 0; i < 200; ++i)
    logAt(kTestSrc, __LINE__)(1, "Line", "%s", bodyOf("in", i).substr(4).c_str());
  _exit(0);  // not reached when the signal ends the program
}

TEST(LogProcesses, SignalInsideALogCallEndsTheProgramAfterIt) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/omail.log";
  EXPECT_EXIT(logUntilStopped(path), testing::KilledBySignal(SIGINT), "");
  // The buffer that was being written, and then the line whose logging
  // filled it: every line up to that one, and none after.
  std::vector<std::string> lines = splitLines(readFile(path));
  int last = -1;
  bool inOrder = true;
  for (const std::string& l : lines) {
    for (int i = 0; i < 200; ++i)
      if (l == bodyOf("in", i)) {
        inOrder = inOrder && i == last + 1;
        last = i;
      }
  }
  EXPECT_TRUE(inOrder);
  EXPECT_GT(last, 10);
  EXPECT_LT(last, 199);
}

}  // namespace
