// Variables 40 and 42 (the clipboard and the current directory) and tracing:
// the status display, the stepping question, the listing's lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dos_test_util.h"
#include "fil.h"
#include "rule_run_util.h"

using namespace ruletest;

namespace {

std::string clipboardBytes() {
  EXPECT_TRUE(win::OpenClipboard(0));
  std::string s = "<none>";
  const win::HGLOBAL h = win::GetClipboardData(win::CF_TEXT);
  if (const uint8_t* p = h ? win::GlobalLock(h) : nullptr) {
    s.assign(reinterpret_cast<const char*>(p), win::GlobalSize(h));
    win::GlobalUnlock(h);
  }
  win::CloseClipboard();
  return s;
}

// Plays the part of another program: the bytes go on the clipboard without passing through
// rulSetVariable, so its line-end conversion does not touch them.
void putOnClipboard(const std::string& bytes) {
  ASSERT_TRUE(win::OpenClipboard(0));
  win::EmptyClipboard();
  win::SetClipboardData(win::CF_TEXT,
                        win::ClipboardTextFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  win::CloseClipboard();
}

// The length is passed along, so the text is not measured by a NUL. EXPECT is used because gtest's
// ASSERT macros need a function that returns void.
AttrValue longText(const std::string& s) {
  AttrValue v;
  EXPECT_EQ(valSetLongText(&v, s.data(), s.size()), 0);
  return v;
}

// Only reads the value; a test that got it from rulGetVariable still has to release it with
// valFree.
std::string bytesOf(const AttrValue& v) {
  std::vector<uint8_t> b = valBytesOf(v);
  return std::string(b.begin(), b.end());
}

// Runs the engine on the test drive with the real clipboard, directory and trace functions plugged
// into its seams. The stack, the saved state and the file number are members because engineUp and
// engineDown work on them by address across the whole test.
class EngineServices : public DosDrive {
 protected:
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;
  std::string savedCwd_;
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Noted before the drive and the engine come up, so that TearDown can return to it whatever a
    // test sets variable 42 to.
    savedCwd_ = cwd;
    DosDrive::SetUp();
    ASSERT_EQ(filInit(), 0);
    // With these four functions in the seams, reading or setting variables 40 and 42 ends in the
    // code under test.
    engineUp(true, [](RulSeams& s) {
      s.clipboardGetText = rulClipboardGetText;
      s.clipboardSetText = rulClipboardSetText;
      s.getCurrentDir = rulGetCurrentDir;
      s.setCurrentDir = rulSetCurrentDir;
    }, &stack_, &saved_, &file_);
    RulRunSeams rs;
    rs.traceLine = rulTraceLine;
    rulSetRunSeams(&rs);
    ::unsetenv("OMAIL_CLIPBOARD");
    // OMAIL_CLIPBOARD is dropped first because, when set, it turns the clipboard into a file, as
    // ThePersonsClipboardFile shows. The reset then removes what an earlier test left.
    win::test::ResetClipboard();
  }
  // The failure switches are cleared here as well as in the tests, because a failed ASSERT leaves
  // a test before its own clearing line. The hooks go before the engine, and the working directory
  // is restored before the base class takes the drive down.
  void TearDown() override {
    win::test::FailClipboardOpen(false);
    win::test::FailClipboardLock(false);
    win::test::ResetClipboard();
    ::unsetenv("OMAIL_CLIPBOARD");
    rulint::setTraceAskForTest(nullptr);
    rulSetRunSeams(nullptr);
    engineDown(&saved_);
    // Setting variable 42 moves the process's working directory.
    if (::chdir(savedCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << savedCwd_;
    DosDrive::TearDown();
  }
  // Takes the value by copy so that a temporary such as text("short") can be passed although
  // rulSetVariable wants an address. The status is returned unchecked, since some tests expect a
  // failure.
  StatusCode setClipboard(AttrValue v) { return rulSetVariable(kRulVarClipboard, &v); }
  StatusCode setDir(AttrValue v) { return rulSetVariable(kRulVarCurrentDir, &v); }
};

TEST_F(EngineServices, TheClipboardHoldsCrLfTextAndGivesLfText) {
  struct Case {
    std::string written, onClipboard, readBack;
  };
  // The expected bytes are given with their length because a plain literal would stop at the NUL.
  // "one\ntwo\n" has 8 characters; two carriage returns and the terminator make 11.
  const Case cases[] = {
      {"one\ntwo\n", std::string("one\r\ntwo\r\n\0", 11), "one\ntwo\n"},
      {"no line end", std::string("no line end\0", 12), "no line end"},
      {"\n\n", std::string("\r\n\r\n\0", 5), "\n\n"},
      {"tab\tkept\n", std::string("tab\tkept\r\n\0", 11), "tab\tkept\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(setClipboard(longText(c.written)), 0) << c.written;
    EXPECT_EQ(clipboardBytes(), c.onClipboard) << c.written;
    AttrValue back;
    ASSERT_EQ(rulGetVariable(kRulVarClipboard, &back), 0);
    EXPECT_EQ(back.type, kValLongText);
    EXPECT_EQ(bytesOf(back), c.readBack) << c.written;
    valFree(&back);
  }
  // A short text is made a long one.
  ASSERT_EQ(setClipboard(text("short")), 0);
  // Five characters and the NUL make 6 bytes, the same form a long text takes.
  EXPECT_EQ(clipboardBytes(), std::string("short\0", 6));
  // Text from another program: CR LF lines, control characters dropped.
  putOnClipboard("from\r\nthere\x01\r\n");
  AttrValue other;
  ASSERT_EQ(rulGetVariable(kRulVarClipboard, &other), 0);
  // Of the 14 bytes put there, the two carriage returns go and \x01 turns into a space, which
  // leaves 12. A tab is no such case: the table above keeps it.
  EXPECT_EQ(bytesOf(other), "from\nthere \n");  // a dropped character leaves a blank
  valFree(&other);
  // The empty value empties it; an empty clipboard reads as empty.
  AttrValue empty;
  valSetEmpty(&empty);
  ASSERT_EQ(setClipboard(empty), 0);
  // There is no block at all now, not even one with a lone NUL.
  EXPECT_EQ(clipboardBytes(), "<none>");
  AttrValue none;
  ASSERT_EQ(rulGetVariable(kRulVarClipboard, &none), 0);
  EXPECT_EQ(none.type, kValEmpty);
}

// Each kind of failure is told in its own way: a clipboard that cannot be opened gives 3262 for
// reading and writing, a block that cannot be locked gives status 0 with an empty value, and
// missing memory gives 12.
TEST_F(EngineServices, TheClipboardsFailures) {
  ASSERT_EQ(setClipboard(text("kept")), 0);
  win::test::FailClipboardOpen(true);
  AttrValue v;
  EXPECT_EQ(rulGetVariable(kRulVarClipboard, &v), 3262);
  EXPECT_EQ(v.type, kValEmpty);
  EXPECT_EQ(setClipboard(text("lost")), 3262);
  win::test::FailClipboardOpen(false);
  // The refused set left the old text alone. Opening has to work again before this check, since
  // clipboardBytes opens the clipboard itself.
  EXPECT_EQ(clipboardBytes(), std::string("kept\0", 5));
  // A block that cannot be locked reads as nothing.
  win::test::FailClipboardLock(true);
  EXPECT_EQ(rulGetVariable(kRulVarClipboard, &v), 0);
  EXPECT_EQ(v.type, kValEmpty);
  win::test::FailClipboardLock(false);
  // Without global memory the clipboard is left empty and the caller told.
  win::test::FailNextAllocations(1);
  EXPECT_EQ(setClipboard(text("no room")), 12);
  // Unlike the set that could not open the clipboard, this one has already lost "kept": the old
  // contents go before the new block is in place.
  EXPECT_EQ(clipboardBytes(), "<none>");
}

TEST_F(EngineServices, ThePersonsClipboardFile) {
  const std::string file = host("CLIP.TXT");
  ::setenv("OMAIL_CLIPBOARD", file.c_str(), 1);
  put("CLIP.TXT", "typed in\r\nan editor");
  AttrValue v;
  ASSERT_EQ(rulGetVariable(kRulVarClipboard, &v), 0);
  EXPECT_EQ(bytesOf(v), "typed in\nan editor");
  valFree(&v);
  ASSERT_EQ(setClipboard(longText("from a rule\n")), 0);
  // The file gets CR LF line ends like the clipboard block, but no NUL at the end.
  EXPECT_EQ(get("CLIP.TXT"), "from a rule\r\n");
}

// A path whose directory exists but which, whole, is longer than 128.
std::string tooLong(const std::string& root) {
  std::string host = root, p = "T:";
  for (int i = 0; i < 14; ++i) {
    host += "/ABCDEFGH";
    p += "\\ABCDEFGH";
  }
  // Fourteen levels of 9 characters after "T:" make 128, and these directories are created. The
  // name added on return brings the path to 137 characters.
  std::filesystem::create_directories(host);
  return p + "\\ABCDEFGH";
}

TEST_F(EngineServices, TheCurrentDirectory) {
  std::filesystem::create_directories(host("SUB/DEEP"));
  ASSERT_EQ(filSetDir("T:\\"), 0);
  AttrValue v;
  ASSERT_EQ(rulGetVariable(kRulVarCurrentDir, &v), 0);
  EXPECT_EQ(v.type, kValText);
  EXPECT_EQ(S(v.payload.data()), "T:\\");
  struct Case {
    std::string written;
    StatusCode status;
    std::string after;
  };
  // The order matters, as each case starts in the directory the one before it left: "DEEP" is
  // relative and resolves under T:\SUB. The two refused paths must leave the directory where it
  // was.
  const Case cases[] = {
      {"T:\\SUB", 0, "T:\\SUB"},
      {"DEEP", 0, "T:\\SUB\\DEEP"},
      {"T:\\NOPE", kRulBadArgument, "T:\\SUB\\DEEP"},
      {tooLong(root), kRulTextTooLong, "T:\\SUB\\DEEP"},
      {"T:\\", 0, "T:\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setDir(text(c.written)), c.status) << c.written;
    ASSERT_EQ(rulGetVariable(kRulVarCurrentDir, &v), 0);
    EXPECT_EQ(S(v.payload.data()), c.after) << c.written;
  }
  AttrValue empty;
  valSetEmpty(&empty);
  EXPECT_EQ(setDir(empty), 1285);
  // Called directly with null, the function gives the same status as the empty value set through
  // the variable.
  EXPECT_EQ(rulSetCurrentDir(nullptr), 1285);
}

// ---- tracing ----------------------------------------------------------------------------

std::vector<std::string>& asked() {
  // The question hook is a plain function and carries no state of its own, so its records live in
  // statics. They outlast a test, which is why they are cleared before use.
  static std::vector<std::string> a;
  return a;
}
std::vector<int16_t>& answers() {
  static std::vector<int16_t> a;
  return a;
}
// Takes the place of the stepping question: notes the text and the number of answers offered as
// "text /3", then hands out the prepared answers from the front. When they run out it answers 1,
// go on, so an unexpected question shows up in the count and does not stop the run.
int16_t ask(const uint8_t* text, int offered) {
  asked().push_back(S(text) + " /" + std::to_string(offered));
  if (answers().empty()) return 1;
  const int16_t a = answers().front();
  answers().erase(answers().begin());
  return a;
}

TEST_F(EngineServices, TracingShowsEachLine) {
  statusLines().clear();
  RunResult r;
  runText("trace 2; status \"a\"; beep; status \"b\";", &r, 0);
  EXPECT_EQ(r.status, 0);
  // A line is shown before its statement runs, so "Rule line" comes ahead of the status text. The
  // trace statement itself is missing because tracing was still off when it was reached.
  const std::vector<std::string> shown = {"Rule line: status \"a\"", "a", "Rule line: beep",
                                          "Rule line: status \"b\"", "b"};
  EXPECT_EQ(statusLines(), shown);
  // The run's end drops its listing.
  EXPECT_EQ(rulCurrentContext()->listingText, nullptr);
  // Tracing off frees a listing kept.
  MemHandle program = compileToHandle("beep; beep;");
  statusLines().clear();
  // Called outside a run, whose end would drop the listing, so that the kept text and map can be
  // looked at. The offset is that of the first instruction after the header.
  ASSERT_EQ(rulTraceLine(kRulHeaderSize, program), 0);
  EXPECT_EQ(statusLines(), std::vector<std::string>{"Rule line: beep"});
  EXPECT_NE(rulCurrentContext()->listingText, nullptr);
  EXPECT_NE(rulCurrentContext()->listingMap, nullptr);
  AttrValue zero = longValue(0);
  EXPECT_EQ(rulStmtSetTrace(&zero), 0);
  EXPECT_EQ(rulCurrentContext()->listingText, nullptr);
  EXPECT_EQ(rulCurrentContext()->listingMap, nullptr);
  EXPECT_EQ(rulCurrentContext()->traceFlags, 0);
  memDisposeHandle(program);
}

TEST_F(EngineServices, SteppingAsksAtEachStatement) {
  rulint::setTraceAskForTest(ask);
  struct Case {
    const char* program;
    std::vector<int16_t> answers;
    StatusCode status;
    size_t questions;
    std::vector<std::string> shown;
  };
  // Bit 0 asks, bit 1 shows lines, and bit 7 adds the third answer: 129 is 128 + 1, and 3 is 2 +
  // 1. In the last case the question takes the place of the line for "a"; answer 1 then ends the
  // asking and leaves bit 1, so "b" gets its line.
  const Case cases[] = {
      // Answer 1 goes on without further questions.
      {"trace 1; status \"a\"; status \"b\";", {1}, 0, 1, {"a", "b"}},
      // Answer 2 ends the run.
      {"trace 1; status \"a\"; status \"b\";", {2}, kRulTraceStopped, 1, {}},
      // Answer 3 (offered with bit 7) asks again at the next statement.
      {"trace 129; status \"a\"; status \"b\";", {3, 3}, 0, 2, {"a", "b"}},
      // Going on with bit 1 set keeps showing the lines.
      {"trace 3; status \"a\"; status \"b\";", {1}, 0, 1, {"a", "Rule line: status \"b\"", "b"}},
  };
  for (const Case& c : cases) {
    asked().clear();
    answers() = c.answers;
    statusLines().clear();
    RunResult r;
    runText(c.program, &r, 0);
    EXPECT_EQ(r.status, c.status) << c.program;
    EXPECT_EQ(asked().size(), c.questions) << c.program;
    EXPECT_EQ(statusLines(), c.shown) << c.program;
    RunResult off;
    // Puts the flags back to zero so that the next case does not begin with tracing left on.
    runText("trace 0;", &off, 0);
  }
  asked().clear();
  answers() = {3};
  RunResult r;
  runText("trace 129; status \"a\";", &r, 0);
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0], "\nstatus \"a\"\n\nStop the rule here? /3");
  RunResult off;
  runText("trace 0;", &off, 0);
}

TEST_F(EngineServices, TheSetTraceValueMustBeANumber) {
  AttrValue v = text("many");
  EXPECT_NE(rulStmtSetTrace(&v), 0);
  valFree(&v);
  v = longValue(0x102);  // the low byte counts
  // 0x102 has the low byte 2, so the flags become 2 and the high byte is ignored.
  EXPECT_EQ(rulStmtSetTrace(&v), 0);
  EXPECT_EQ(rulCurrentContext()->traceFlags, 2);
  v = longValue(0);
  EXPECT_EQ(rulStmtSetTrace(&v), 0);
}

TEST_F(EngineServices, ListingLinesFromTheMap) {
  const std::string text = "beep;\r\nstatus   \"x\";\r\nbeep\r\n";
  // A map entry is 4 bytes, high byte first: the code offset, then where its line starts in the
  // text.
  auto entry = [](uint16_t code, uint16_t at) {
    return std::vector<uint8_t>{uint8_t(code >> 8), uint8_t(code), uint8_t(at >> 8), uint8_t(at)};
  };
  std::vector<uint8_t> map;
  // The first line takes 7 characters with its CR LF and the second 15, so the lines start at 0, 7
  // and 22. The 0xFFFF entry marks the end and holds the text's length, 28.
  for (auto e : {entry(0, 0), entry(2, 7), entry(9, 22), entry(0xFFFF, uint16_t(text.size()))})
    map.insert(map.end(), e.begin(), e.end());
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  struct Case {
    uint16_t offset;
    std::string line;
  };
  // An offset belongs to the last entry that does not lie beyond it, so 8 still gives the line of
  // 2, and 400 the line of 9. The line comes back without its semicolon and line end, and with
  // runs of blanks made one.
  const Case cases[] = {{0, "beep"}, {1, "beep"}, {2, "status \"x\""}, {8, "status \"x\""}, {9, "beep"}, {400, "beep"}};
  for (const Case& c : cases) {
    uint8_t line[256] = {};
    rulListingLine(c.offset, map.data(), map.size(), t, text.size(), line);
    EXPECT_EQ(S(line), c.line) << c.offset;
  }
  // A map whose first line starts later, one without its end marker, a cut text.
  uint8_t line[256] = {};
  std::vector<uint8_t> late = entry(5, 0);
  auto end = entry(0xFFFF, 5);
  late.insert(late.end(), end.begin(), end.end());
  rulListingLine(2, late.data(), late.size(), t, text.size(), line);
  EXPECT_EQ(S(line), "");
  // Eight bytes hold just the entries for 0 and 2. The line of 2 has no following entry to tell
  // where it ends, so it comes back empty.
  rulListingLine(2, map.data(), 8, t, text.size(), line);
  EXPECT_EQ(S(line), "");
  // The third line starts at 22 and the text now stops at 24, which leaves two characters.
  rulListingLine(9, map.data(), map.size(), t, 24, line);
  EXPECT_EQ(S(line), "be");
  // The buffer still holds "be" from the call before, so this also checks that an empty line is
  // really written when there is no map.
  rulListingLine(0, nullptr, 0, t, text.size(), line);
  EXPECT_EQ(S(line), "");
  // A line longer than a text is cut at 255 characters.
  const std::string longLine(300, 'x');
  std::vector<uint8_t> one = entry(0, 0);
  auto stop = entry(0xFFFF, 300);
  one.insert(one.end(), stop.begin(), stop.end());
  rulListingLine(0, one.data(), one.size(), reinterpret_cast<const uint8_t*>(longLine.data()), 300, line);
  EXPECT_EQ(line[0], 255);
}

}  // namespace
