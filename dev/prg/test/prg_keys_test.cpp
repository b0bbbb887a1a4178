// Launch macros and keystrokes: macro expansion, the DOS key codes, and the
// keys typed into a started Windows program (recorded by the process layer).
#include "prg_test_util.h"
#include "winkbd.h"

using prgtest::Drive;

namespace {

// Adds to the Drive fixture the two things the key tests depend on: an empty DOS key buffer and
// code page 850 for turning ANSI characters into DOS ones. TearDown sets the page back to 0 before
// the drive is taken down.
class Keys : public Drive {
 protected:
  void SetUp() override {
    Drive::SetUp();
    prgKeyBufferReset();
    win::test::SetKBCodePage(850);
  }
  void TearDown() override {
    win::test::SetKBCodePage(0);
    Drive::TearDown();
  }
};

// Builds a length-prefixed string: the count goes in byte 0 and the text follows without a NUL, so
// "\TOOL" becomes 5 and five characters. The count is one byte, so the text may have at most 255
// characters, and the buffer needs one byte more than the text. The buffer is returned so that the
// call can stand as an argument.
uint8_t* pstr(const char* text, uint8_t* buffer) {
  size_t n = std::strlen(text);
  buffer[0] = static_cast<uint8_t>(n);
  std::memcpy(buffer + 1, text, n);
  return buffer;
}

TEST_F(Keys, MacrosExpandToPartsOfThePath) {
  struct Case {
    const char* text;
    // With keepUnknown "a[Foo]b" passes through as it is; without it the expansion stops at
    // position 1, the opening bracket. With allowDelimiters "[[]" gives "[" and "[]]" gives "]";
    // without it "[[]" stays as typed.
    bool keepUnknown, allowDelimiters;
    StatusCode status;
    const char* out;
    size_t errorPos;
  };
  const Case cases[] = {
      {"[Path]", true, false, 0, "C:\\DIR\\SUB\\FILE.TXT", 0},
      {"<[None]>", true, false, 0, "<>", 0},
      {"cd [Dir]{Enter}", true, false, 0, "cd C:\\DIR\\SUB{Enter}", 0},
      {"[Dir\\]x", true, false, 0, "C:\\DIR\\SUB\\x", 0},
      {"[File] [Ext] [Name]", true, false, 0, "FILE.TXT TXT FILE", 0},
      {"[[]", true, false, 0, "[[]", 0},
      {"[[]", true, true, 0, "[", 0},
      {"[]]x", true, true, 0, "]x", 0},
      {"a[Foo]b", true, false, 0, "a[Foo]b", 0},
      {"a[Foo]b", false, false, kPrgUnknownKeyword, "", 1},
      {"ab[Path", true, false, kPrgNoClosing, "", 2},
      {"ab[Pa", true, false, kPrgNoClosing, "", 2},
      {"no macros", false, false, 0, "no macros", 0},
  };
  uint8_t path[256];
  pstr("C:\\DIR\\SUB\\FILE.TXT", path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Neither "unchanged" nor 99 is an expected result in the table, so a call that leaves its
    // outputs alone fails the checks.
    char out[128] = "unchanged";
    size_t pos = 99;
    ASSERT_EQ(prgExpandMacros(c.text, path, sizeof out, c.keepUnknown, c.allowDelimiters, out, &pos), c.status);
    if (c.status == 0) {
      EXPECT_STREQ(out, c.out);
    } else {
      EXPECT_EQ(pos, c.errorPos);
    }
  }
}

TEST_F(Keys, MacroPathEdgesAndLimits) {
  uint8_t path[256];
  char out[128];
  size_t pos = 0;
  // A directory of one character keeps its backslash; a name without
  // extension still joins with a dot.
  ASSERT_EQ(prgExpandMacros("[Dir]|[File]", pstr("\\TOOL", path), sizeof out, true, false, out, &pos), 0);
  EXPECT_STREQ(out, "\\|TOOL.");
  // Without a path the macro expands to nothing, and that is not an error.
  ASSERT_EQ(prgExpandMacros("x[Path]y", nullptr, sizeof out, true, false, out, &pos), 0);
  EXPECT_STREQ(out, "xy");
  // The limit counts the NUL.
  EXPECT_EQ(prgExpandMacros("abcd", nullptr, 5, true, false, out, &pos), 0);
  EXPECT_EQ(prgExpandMacros("abcde", nullptr, 5, true, false, out, &pos), kPrgCut);
  // The expansion would need 1 + 9 characters and the NUL, 11 bytes against a limit of 6. The
  // limit covers the expanded text, not just the macro text.
  EXPECT_EQ(prgExpandMacros("a[Path]", pstr("C:\\LONGER", path), 6, true, false, out, &pos), kPrgCut);
  // Hides a string resource from the loader. The text "x" holds no macro and still fails, so the
  // resource is needed for plain text as well.
  prgtest::hidden().push_back({"CST#", 2566});
  EXPECT_EQ(prgExpandMacros("x", nullptr, sizeof out, true, false, out, &pos), kPrgNoResource);
}

// A plain character is stored with a zero high byte, while a named key has its scan code there:
// Enter is 0x1C over 0x0D. A pause keeps its length in the high byte over 0xFE, so 3 gives 0x03FE
// and 255 gives 0xFFFE. Lengths 0 and 300 are refused, and the error position is that of the
// opening brace.
TEST_F(Keys, DosKeyCodes) {
  struct Case {
    const char* text;
    StatusCode status;
    std::vector<uint16_t> codes;
    size_t errorPos;
  };
  const Case cases[] = {
      {"ab", 0, {0x61, 0x62}, 0},
      {"{Enter}{tab}{ESC}", 0, {0x1C0D, 0x0F09, 0x011B}, 0},
      {"x~", 0, {0x78, 0x1C0D}, 0},
      {"{WAIT 3}", 0, {0x03FE}, 0},
      {"{wait 255}", 0, {0xFFFE}, 0},
      {"\xE9", 0, {0x82}, 0},  // e acute: ANSI 0xE9 is 0x82 in code page 850
      {"a{Wait 0}", kPrgBadToken, {}, 1},
      {"a{Wait 300}", kPrgBadToken, {}, 1},
      {"ab{Wait 3", kPrgBadToken, {}, 2},
      {"ab{Wait x}", kPrgBadToken, {}, 2},
      {"abc{Nope}", kPrgBadToken, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The whole buffer is compared below, so it must hold the codes of this case alone.
    prgKeyBufferReset();
    size_t pos = 99;
    ASSERT_EQ(prgParseKeys(c.text, &pos), c.status);
    if (c.status == 0) {
      EXPECT_EQ(prgKeyBuffer(), c.codes);
    } else {
      EXPECT_EQ(pos, c.errorPos);
    }
  }
}

TEST_F(Keys, TheDosKeyBufferHolds127Codes) {
  size_t pos = 0;
  ASSERT_EQ(prgParseKeys(std::string(127, 'k').c_str(), &pos), 0);
  EXPECT_EQ(prgKeyBuffer().size(), 127u);
  prgKeyBufferReset();
  EXPECT_EQ(prgParseKeys(std::string(128, 'k').c_str(), &pos), kPrgCut);
  // The position is the zero-based index of the first key that did not fit, with 127 codes already
  // stored.
  EXPECT_EQ(pos, 127u);
  prgKeyBufferReset();
  EXPECT_TRUE(prgKeyBuffer().empty());
  prgtest::hidden().push_back({"HEXA", 2563});
  EXPECT_EQ(prgParseKeys("a", &pos), kPrgNoResource);
}

// A tick clock the tests move: every reading advances it by a step.
uint32_t gNow = 0;
// Milliseconds added by each reading. Larger steps let a test pass long waits in a few readings
// without real sleeping.
uint32_t gStep = 0;
uint32_t steppingClock() { return gNow += gStep; }

struct Typed {
  uint16_t message;
  uint16_t key;
  bool release;
  bool alt;
};
// Reduces the recorded messages to what the tests compare. In lParam bit 31 marks a release and
// bit 29 says that Alt is down.
std::vector<Typed> typed() {
  std::vector<Typed> out;
  for (const proc::test::PostedKey& k : proc::test::PostedKeys())
    out.push_back({k.message, k.key, (k.lParam & 0x80000000u) != 0, (k.lParam & (1u << 29)) != 0});
  return out;
}
bool operator==(const Typed& a, const Typed& b) {
  return a.message == b.message && a.key == b.key && a.release == b.release && a.alt == b.alt;
}
void PrintTo(const Typed& t, std::ostream* os) { *os << t.message << "/" << t.key << (t.release ? "^" : "v"); }

constexpr uint16_t D = proc::WM_KEYDOWN, U = proc::WM_KEYUP, SD = proc::WM_SYSKEYDOWN, SU = proc::WM_SYSKEYUP;

class Typing : public Keys {
 protected:
  // The copied file supplies the Windows header the launcher looks for, and the same path is
  // registered as a fake program, so no real child runs. Clock and step are set anew because tests
  // change them.
  void SetUp() override {
    Keys::SetUp();
    copyFixture("win30.exe", "WIN/APP.EXE");
    proc::test::AddFakeProgram("T:\\WIN\\APP.EXE");
    gNow = 1000;
    gStep = 1;
    win::test::SetClock(steppingClock);
  }
};

TEST_F(Typing, AMacrosKeystrokesAreTypedInOrder) {
  proc::test::RecordKeys(true, 3);
  // [Name] becomes the upper-case APP, so each of its letters is wrapped in a press and release of
  // Shift (0x10), while the lower-case "a" needs none.
  EXPECT_EQ(prgLaunchText("APP", false, "a[Name]{Enter}", false, false, false), 0);
  // Keystrokes show the program normally.
  EXPECT_EQ(proc::test::LastStart().show, proc::SW_SHOWNORMAL);
  std::vector<Typed> expected = {
      {D, 'A', false, false},  {U, 'A', true, false},                              // a
      {D, 0x10, false, false}, {D, 'A', false, false}, {U, 'A', true, false},  {U, 0x10, true, false},  // A
      {D, 0x10, false, false}, {D, 'P', false, false}, {U, 'P', true, false},  {U, 0x10, true, false},  // P
      {D, 0x10, false, false}, {D, 'P', false, false}, {U, 'P', true, false},  {U, 0x10, true, false},  // P
      {D, 0x0D, false, false}, {U, 0x0D, true, false},                                                  // Enter
  };
  EXPECT_EQ(typed(), expected);
  // Every event carries its scan code and a repeat count of 1.
  for (const proc::test::PostedKey& k : proc::test::PostedKeys()) {
    // The low word of lParam is the repeat count and bits 16 to 23 are the scan code. The expected
    // scan code is the key with bit 7 cleared, so Enter has 0x0D here and not the 0x1C of the DOS
    // codes.
    EXPECT_EQ(k.lParam & 0xFFFF, 1u);
    EXPECT_EQ((k.lParam >> 16) & 0xFF, static_cast<uint32_t>(k.key & 0x7F));
  }
}

// The character 0xE9 is 233, typed as 0, 2, 3, 3 on the keypad while Alt is held. The leading zero
// makes Windows take the number as an ANSI code. Alt must go down first and come up last, since
// its release completes the character.
TEST_F(Typing, CharactersWithoutAKeyAreTypedOnTheKeypad) {
  proc::test::RecordKeys(true, 0);
  proc::test::SetUntypable("\xE9");
  EXPECT_EQ(prgLaunchText("APP", false, "\xE9", false, false, false), 0);
  std::vector<Typed> expected = {
      {SD, 0x12, false, true}, {SD, 0x60, false, true}, {SU, 0x60, true, true},  // Alt, keypad 0
      {SD, 0x62, false, true}, {SU, 0x62, true, true},                           // 2
      {SD, 0x63, false, true}, {SU, 0x63, true, true},                           // 3
      {SD, 0x63, false, true}, {SU, 0x63, true, true},                           // 3
      {SU, 0x12, true, true},
  };
  EXPECT_EQ(typed(), expected);
}

TEST_F(Typing, PausesWaitWhilePumping) {
  proc::test::RecordKeys(true, 0);
  // At 100 ms a reading, the three seconds pass after about 30 readings.
  gStep = 100;
  PrgPostState state;
  state.instance = proc::LoadModule("T:\\WIN\\APP.EXE", nullptr);
  uint32_t before = gNow;
  EXPECT_EQ(prgSendKeys(&state, "{WAIT 3}x"), 0);
  EXPECT_GE(gNow - before, 3000u);
  // The press and release of "x"; the pause itself posts nothing.
  EXPECT_EQ(typed().size(), 2u);
  for (const char* bad : {"{Wait 0}", "{Wait 300}", "{Nope}", "{Wait 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(prgSendKeys(&state, bad), kPrgExpandFailed);
  }
  // Typing into a Windows program needs resource 2565, where the DOS parser fails without 2563.
  prgtest::hidden().push_back({"HEXA", 2565});
  EXPECT_EQ(prgSendKeys(&state, "x"), kPrgNoResource);
}

TEST_F(Typing, AKeyThatIsNeverTakenStopsTheTyping) {
  proc::test::RecordKeys(true, -1);  // the focus stays elsewhere
  gStep = 1000;
  PrgPostState state;
  state.instance = proc::LoadModule("T:\\WIN\\APP.EXE", nullptr);
  uint32_t before = gNow;
  // The first key is waited for until the deadline and then ends the whole call, so "b" is not
  // tried.
  EXPECT_EQ(prgSendKeys(&state, "ab"), kPrgKeysInvalid);
  EXPECT_GE(gNow - before, kPrgKeyDeadlineMs);
  EXPECT_TRUE(typed().empty());
  // A release with the focus elsewhere counts as done.
  EXPECT_EQ(prgPostKey(&state, 'A', false, false), 0);
}

TEST_F(Typing, HostProgramsCannotTakeKeys) {
  script("BIN/JOB.EXE", "exit 0");
  proc::test::RecordKeys(true, 0);
  PrgPostState state;
  state.instance = proc::WinExec("T:\\BIN\\JOB.EXE", 1);
  // Values below 32 are start errors, not instances, and would make the checks below meaningless.
  ASSERT_GE(state.instance, 32);
  EXPECT_EQ(prgSendKeys(&state, "a"), kPrgKeysInvalid);
  EXPECT_TRUE(typed().empty());
}

// Ends at once with a nonzero result and without asking the condition, which the waiting code must
// treat as an abnormal end.
uint16_t failingPump(PumpCondition, uint16_t, uint16_t, void*) { return 1; }

TEST_F(Typing, AnAbnormalPumpEndsTheTyping) {
  proc::test::RecordKeys(true, 0);
  PrgPostState state;
  state.instance = proc::LoadModule("T:\\WIN\\APP.EXE", nullptr);
  procSetPump(failingPump);
  EXPECT_EQ(prgSendKeys(&state, "a"), kPrgKeyWaitAbnormal);
  // A pause waits through the same pump as a key does, so it ends with the same status.
  EXPECT_EQ(prgSendKeys(&state, "{Wait 1}"), kPrgKeyWaitAbnormal);
}

}  // namespace
