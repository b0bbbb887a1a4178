// The log: line layout, buffering, the size rule, the path choice, failure
// of the log's own file, and error recording.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "log.h"
#include "logint.h"
#include "win.h"

namespace {

// Checks what the log writes, byte for byte, and what it returns and records when things fail. The
// LogTest fixture resets the log around each test and replaces its clocks, so that time stamps and
// elapsed times are predictable. Most tests also plug in an in-memory file sink that can refuse
// opens, writes or closes on demand; the others write a real file in a temporary directory. Since
// lines are buffered, a test has to flush or close the log, or switch on flushing after each line,
// before it looks for them in the file.
uint32_t gTick = 0;
uint32_t gStep = 0;
// Advances by gStep after each reading, so with a step of 10 two readings in a row differ by 10
// ms; with 0 the time stands still.
uint32_t testTick() {
  uint32_t t = gTick;
  gTick += gStep;
  return t;
}

// Single-digit day, hour, minute and second, so the expected stamp "07-Mar-94 09:05:03" also
// proves the zero padding.
void fixedClock(LogDateTime* now) { *now = LogDateTime{1994, 3, 7, 9, 5, 3}; }

// Binary mode keeps each "\r\n" as written. A missing file reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An in-memory file system for the log, with failures on demand.
struct FakeFiles {
  std::map<std::string, std::string> files;
  std::vector<std::string> opened;  // every open attempt
  std::string current;
  int failOpens = 0;   // the next n opens fail
  std::vector<std::string> refuse;  // paths that never open
  int failWrites = 0;
  int failCloses = 0;
  int truncations = 0;
};
// The sink's entries are plain function pointers and cannot capture, so they reach the current
// test's FakeFiles through this pointer. It must be set while the log can call the sink.
FakeFiles* gFake = nullptr;

// Leaves out the last three entries, which stay nullptr, so the log uses writeExact, size and
// truncateAll here.
const LogFileSink kFakeSink = {
    [](const char* path, uint16_t* number) -> StatusCode {
      gFake->opened.push_back(path);
      // Checked before failOpens, so a refused path does not use up one of the counted failures.
      for (const auto& r : gFake->refuse)
        if (r == path) return 82;
      if (gFake->failOpens > 0) return --gFake->failOpens, StatusCode{1169};
      gFake->current = path;
      // Creates the entry when it is missing and keeps existing content, as opening for append
      // does.
      gFake->files[path];
      *number = 7;
      return 0;
    },
    [](uint16_t*, uint32_t* size) -> StatusCode {
      *size = static_cast<uint32_t>(gFake->files[gFake->current].size());
      return 0;
    },
    [](uint16_t*) -> StatusCode {
      gFake->files[gFake->current].clear();
      ++gFake->truncations;
      return 0;
    },
    [](uint16_t*, const void* data, uint16_t count) -> StatusCode {
      if (gFake->failWrites > 0) return --gFake->failWrites, StatusCode{1167};
      gFake->files[gFake->current].append(static_cast<const char*>(data), count);
      return 0;
    },
    [](uint16_t*) -> StatusCode { return 0; },
    [](uint16_t* number) -> StatusCode {
      // A failed close leaves the number as it was, so that the log can close the same file again.
      if (gFake->failCloses > 0) return --gFake->failCloses, StatusCode{1167};
      *number = 0;
      return 0;
    },
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logTestReset();
    gTick = 1000;
    gStep = 0;
    win::test::SetClock(testTick);
    // No such file exists, so the header shows its date and size as "(unknown)".
    win::test::SetModuleFileName("/nonexistent/RIZADAD");
    logSetClock(fixedClock);
    logSetProgramName("RIZADAD");
  }
  void TearDown() override {
    // Must come before gFake is cleared: the reset closes an open log through the sink, which uses
    // gFake.
    logTestReset();
    win::test::SetClock(nullptr);
    win::test::SetModuleFileName("");
    gFake = nullptr;
  }
  void useFake() {
    gFake = &fake;
    logSetFileSink(&kFakeSink);
  }
  FakeFiles fake;
};

// Makes a fresh directory and removes it with its content at the end. The path stays empty when
// mkdtemp fails.
class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/logtestXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

// A regular expression, not plain text: the source line inside "log(...)" may change with any edit
// of the log module, so any number matches.
const char kOpenLine[] =
    "07-Mar-94 09:05:03 \\[0\\] log\\(\\d+\\) Opening log file:\r\n"
    "    Program file: 'RIZADAD'\n    Program date/time: \\(unknown\\), Program size: \\(unknown\\)\r\n";
const char kCloseLine[] =
    "07-Mar-94 09:05:03 \\[\\d+\\] log\\(\\d+\\) Closing log file:\r\n    \\*\\*\\* Logging Terminated \\*\\*\\*\r\n\r\n";

TEST_F(LogTest, LinesMatchTheFixture) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string path = dir.path + "/omail.log";
  ASSERT_EQ(logSetPath(path.c_str()), 0);
  ASSERT_EQ(logOpen(), 0);
  gTick = 1250;
  gStep = 10;  // this line takes 10 ms: later lines do not count them
  EXPECT_EQ(logAt("\\dev\\fil\\src\\filopen.c", 123)(1, "Write", "%s", "50% of 'a.txt'"), 0);
  gTick = 2000;
  gStep = 0;
  EXPECT_EQ(logAt("\\dev\\core\\src\\core.cpp", 9)(1, "Count", "n=%d s=%s", 42, "abc"), 0);
  // The "%d" inside the argument must come out unchanged, which shows that finished text is not
  // used as a format again.
  EXPECT_EQ(logInternalErrorAt("\\dev\\fil\\src\\filopen.c", 77)(1167, "write '%s'", "50%d.txt"), 1167);
  EXPECT_EQ(logAt("x.c", 5)(1, nullptr, "plain"), 0);
  EXPECT_EQ(logAt("noslash", 6)(2, "Hidden", "level 2 is above the threshold"), 0);
  EXPECT_EQ(logInternalErrorAt("noslash", 6)(22, nullptr), 22);
  ASSERT_EQ(logClose(), 0);

  std::string got = readFile(path);
  std::string want = readFile(OMAIL_TEST_DIR "/fixtures/log_lines.bin");
  ASSERT_FALSE(want.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, std::regex(std::string("^") + kOpenLine))) << got;
  // The fixture holds just the lines between the opening and the closing one, so the opening is
  // cut off here and the remainder after the fixture must match the closing.
  std::string rest = got.substr(static_cast<size_t>(m.length(0)));
  ASSERT_GE(rest.size(), want.size());
  EXPECT_EQ(rest.substr(0, want.size()), want);
  EXPECT_TRUE(std::regex_match(rest.substr(want.size()), std::regex(kCloseLine))) << rest.substr(want.size());
}

TEST_F(LogTest, HeaderNamesTheProgramFile) {
  useFake();
  // Drops the name given in SetUp, so that the header names the module file instead.
  logSetProgramName(nullptr);
  TempDir dir;
  std::string prog = dir.path + "/PROG.EXE";
  // The temporary stream closes at the end of this statement, so all 5 bytes are on disk before
  // logOpen asks for the size.
  std::ofstream(prog) << "12345";
  win::test::SetModuleFileName(prog);
  // Ends in a line break on purpose: the expected header has ", Program size" directly after the
  // year.
  logSetDateText([](time_t, char* out, size_t cap) { std::snprintf(out, cap, "Mon Mar  7 09:05:03 1994\n"); });
  ASSERT_EQ(logOpen(), 0);
  ASSERT_EQ(logFlushBuffer(), 0);
  std::string got = fake.files["omail.log"];
  EXPECT_NE(got.find(" Opening log file:\r\n    Program: " + prog +
                     "\r\n    Program date/time: Mon Mar  7 09:05:03 1994, Program size: 5\r\n"),
            std::string::npos)
      << got;
}

TEST_F(LogTest, LogPathChoice) {
  struct Case {
    const char* explicitPath;
    const char* mailDir;
    std::vector<std::string> refuse;
    std::vector<std::string> opened;
  };
  // Static, because the lambda handed to logSetUserMailDir becomes a plain function pointer and
  // cannot capture a local.
  static std::string mailDir;
  const std::string longDir(119, 'D');  // 119 + 9 = 128: too long
  // With the backslash and "omail.log" this makes 118 + 1 + 9 = 128 characters, the longest path
  // still taken. One more character and the log goes to plain "omail.log".
  const std::string fitDir(118, 'D');
  const Case cases[] = {
      {nullptr, nullptr, {}, {"omail.log"}},
      {nullptr, "M:\\MAIL", {}, {"M:\\MAIL\\omail.log"}},
      {nullptr, "M:\\MAIL\\", {}, {"M:\\MAIL\\omail.log"}},
      {"C:\\LOGS\\my.log", "M:\\MAIL", {}, {"C:\\LOGS\\my.log"}},
      {nullptr, longDir.c_str(), {}, {"omail.log"}},
      {nullptr, fitDir.c_str(), {}, {fitDir + "\\omail.log"}},
      {nullptr, "M:\\GONE", {"M:\\GONE\\omail.log"}, {"M:\\GONE\\omail.log", "omail.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mailDir ? c.mailDir : "(none)");
    // Comes before the new FakeFiles and useFake, since it closes the previous case's log and also
    // puts the file sink back to its default.
    logTestReset();
    logSetClock(fixedClock);
    fake = FakeFiles{};
    fake.refuse = c.refuse;
    useFake();
    mailDir = c.mailDir ? c.mailDir : "";
    logSetUserMailDir([]() -> const char* { return mailDir.empty() ? nullptr : mailDir.c_str(); });
    if (c.explicitPath) {
      ASSERT_EQ(logSetPath(c.explicitPath), 0);
    }
    EXPECT_EQ(logOpen(), 0);
    EXPECT_EQ(fake.opened, c.opened);
  }
  EXPECT_EQ(logSetPath(std::string(129, 'p').c_str()), 101);
}

TEST_F(LogTest, OldLogLargerThan51200IsEmptied) {
  struct Case {
    size_t size;
    bool emptied;
  };
  // The limit itself is still kept: 51200 bytes stay, 51201 are emptied.
  for (Case c : {Case{51200, false}, Case{51201, true}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    logTestReset();
    logSetClock(fixedClock);
    fake = FakeFiles{};
    fake.files["omail.log"] = std::string(c.size, 'x');
    useFake();
    ASSERT_EQ(logOpen(), 0);
    EXPECT_EQ(fake.truncations, c.emptied ? 1 : 0);
    ASSERT_EQ(logFlushBuffer(), 0);
    const std::string& f = fake.files["omail.log"];
    // An "x" in front means that the old content survived. The empty file was not truncated
    // either, but it starts with the header, hence the size condition.
    EXPECT_EQ(f.compare(0, 1, "x") == 0, !c.emptied && c.size > 0);
  }
}

TEST_F(LogTest, SurvivesFailuresOfItsOwnFile) {
  useFake();
  logSetUserMailDir([]() -> const char* { return "M:\\MAIL"; });
  // Neither the log path nor the fallback opens: each line tries again.
  fake.failOpens = 4;
  // Each line tries the mail directory and then the fallback, so two lines use up the four
  // failures and the third line opens the first path.
  EXPECT_EQ(logAt("a.c", 1)(1, "t", "one"), 1169);
  EXPECT_EQ(logAt("a.c", 2)(1, "t", "two"), 1169);
  EXPECT_FALSE(logIsOpen());
  EXPECT_EQ(fake.opened, (std::vector<std::string>{"M:\\MAIL\\omail.log", "omail.log", "M:\\MAIL\\omail.log",
                                                   "omail.log"}));
  EXPECT_EQ(logAt("a.c", 3)(1, "t", "three"), 0);
  EXPECT_TRUE(logIsOpen());

  // Writes fail: lines stay buffered until the file takes them.
  std::string detail(200, 'd');
  // More failures than this test can use up, so writing fails until the count is set back to 0.
  fake.failWrites = 1000;
  StatusCode st = 0;
  int lines = 0;
  while ((st = logAt("a.c", 4)(1, "t", "%s", detail.c_str())) == 0) ++lines;
  // A line takes about 238 bytes, so some 16 of them fit into the 4096-byte buffer before a flush
  // is needed and its failure comes back.
  EXPECT_EQ(st, 1167);
  EXPECT_GT(lines, 10);
  EXPECT_TRUE(fake.files["M:\\MAIL\\omail.log"].empty());
  EXPECT_EQ(logFlush(), 1167);
  fake.failWrites = 0;
  EXPECT_EQ(logAt("a.c", 5)(1, "t", "after"), 0);
  EXPECT_EQ(logFlush(), 0);
  const std::string& f = fake.files["M:\\MAIL\\omail.log"];
  // Line "three" was logged before the writes failed; finding it shows that a failed flush does
  // not drop the buffer.
  EXPECT_NE(f.find("a(3) t:\r\n    three\r\n"), std::string::npos);
  EXPECT_NE(f.find("a(5) t:\r\n    after\r\n"), std::string::npos);

  // A failing close leaves the log open; the next close finishes.
  fake.failCloses = 1;
  EXPECT_EQ(logClose(), 1167);
  EXPECT_TRUE(logIsOpen());
  EXPECT_EQ(logClose(), 0);
  EXPECT_FALSE(logIsOpen());
}

TEST_F(LogTest, FlushAfterEachLineAndBuffering) {
  useFake();
  ASSERT_EQ(logOpen(), 0);
  EXPECT_TRUE(fake.files["omail.log"].empty());  // header still buffered
  EXPECT_FALSE(logSetFlushEach(true));
  EXPECT_EQ(logAt("a.c", 1)(1, "t", "x"), 0);
  EXPECT_NE(fake.files["omail.log"].find("a(1) t:\r\n    x\r\n"), std::string::npos);
  // Switched off: nothing written, the file stays open.
  EXPECT_TRUE(logSetEnabled(false));
  EXPECT_EQ(logAt("a.c", 2)(1, "t", "y"), 0);
  EXPECT_EQ(fake.files["omail.log"].find("a(2)"), std::string::npos);
  EXPECT_TRUE(logIsOpen());
  logSetEnabled(true);
  // A line longer than the line buffer is cut and still ends its line.
  std::string big(600, 'z');
  EXPECT_EQ(logAt("a.c", 3)(1, "t", "%s", big.c_str()), 0);
  const std::string& f = fake.files["omail.log"];
  size_t at = f.find("a(3) t:");
  ASSERT_NE(at, std::string::npos);
  // The last line break before the title ends the previous line, so the text after it is this
  // line's own start.
  size_t start = f.rfind("\r\n", at);
  std::string line = f.substr(start + 2);
  // The limit covers the whole entry: 36 bytes up to the text, 218 of the 600 letters and the
  // final "\r\n" make 256. As the text runs to the end of the file, nothing may follow it either.
  EXPECT_EQ(line.size(), 256u);
  EXPECT_EQ(line.substr(254), "\r\n");
}

TEST_F(LogTest, RecordingRules) {
  useFake();
  struct Case {
    bool internal;
    StatusCode status;
    bool recorded;
    bool logged;
  };
  // Plain errors skip user messages (1200) except 1167, and reach no log line; internal errors are
  // recorded and logged whatever their nonzero code. Status 0 does neither.
  const Case cases[] = {
      {false, 0, false, false},   {false, 1200, false, false}, {false, 1167, true, false},
      {false, 82, true, false},   {true, 0, false, false},     {true, 1200, true, true},
      {true, 22, true, true},
  };
  int line = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.internal << " " << c.status);
    // Plants a known record, so a case that must not record is recognised by the 99 still standing
    // there.
    logErrorAt("\\dev\\x\\src\\prev.c", 1)(99, "before");
    // The search starts here, so output of earlier cases cannot match.
    size_t sizeBefore = fake.files["omail.log"].size();
    ++line;
    StatusCode got = c.internal ? logInternalErrorAt("\\dev\\x\\src\\site.c", line)(c.status, "d=%d", 7)
                                : logErrorAt("\\dev\\x\\src\\site.c", line)(c.status, "d=%d", 7);
    EXPECT_EQ(got, c.status);
    const LogRecordedError* r = logRecorded();
    if (c.recorded) {
      EXPECT_EQ(r->code, c.status);
      EXPECT_EQ(r->line, line);
      EXPECT_STREQ(r->detail, "d=7");
      EXPECT_STREQ(r->sourcePath, "\\dev\\x\\src\\site.c");
    } else {
      EXPECT_EQ(r->code, 99);
    }
    logFlushBuffer();
    const std::string& f = fake.files["omail.log"];
    std::string expect = "site(" + std::to_string(line) + ") Internal error " + std::to_string(c.status) +
                         ":\r\n    d=7\r\n";
    EXPECT_EQ(f.find(expect, sizeBefore) != std::string::npos, c.logged);
  }
  // Shown to the user: logged once, then forgotten.
  logErrorAt("\\dev\\x\\src\\site.c", 300)(44, nullptr);
  // Another code than the recorded 44 passes through and leaves the record for the next call.
  EXPECT_EQ(logShownError(45), 45);
  EXPECT_EQ(logShownError(44), 0);
  EXPECT_EQ(logRecorded()->code, 0);
  // The record is gone after the first report, so the same code now comes back unchanged and
  // writes nothing.
  EXPECT_EQ(logShownError(44), 44);
  logFlushBuffer();
  const std::string& f = fake.files["omail.log"];
  size_t first = f.find("site(300) Internal error 44:\r\n    Displayed to user.\r\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(f.find("site(300)", first + 1), std::string::npos);
}

TEST_F(LogTest, UnansweredBoxesReachTheLog) {
  useFake();
  logBoxNotice("MessageBox \"Q\": no scripted answer, answered Cancel");
  logFlushBuffer();
  EXPECT_NE(fake.files["omail.log"].find("Message box:\r\n    MessageBox \"Q\": no scripted answer, answered Cancel\r\n"),
            std::string::npos);
}

}  // namespace
