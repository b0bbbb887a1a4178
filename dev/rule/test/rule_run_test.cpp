// The interpreter: runs and their modes, arithmetic per type pair, dates
// against the zone tables (expected midnights from fixtures/make_dates.py),
// comparisons, lists as sets, between, jumps and bad programs, nesting and
// the error exit, the for-each loops and the engine's statements.
#include <fstream>
#include <sstream>

#include "dosfs.h"
#include "fil.h"
#include "intl.h"
#include "rule_run_util.h"
#include "win.h"

using namespace ruletest;

namespace {

// Kept in a function-local static so that the plain-function print seam and the tests share one
// list; SetUp empties it, since it outlives a single test.
std::vector<std::string>& printed() {
  static std::vector<std::string> p;
  return p;
}
// What the print seam returns to the interpreter. A test sets it before its run, and SetUp puts it
// back to 0 so that a refusal does not carry over into the next test.
StatusCode gPrintAnswer = 0;
// Stands in for printing to a file: nothing is written. The entry is made before the answer is
// returned, so a print that is then refused still shows in the list.
StatusCode recordPrint(const uint8_t* file, bool append) {
  printed().push_back(S(file) + (append ? " append" : " new"));
  return gPrintAnswer;
}

class Run : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(tmInit(), 0);
    RulRunSeams s;
    s.printToFile = recordPrint;
    rulSetRunSeams(&s);
    printed().clear();
    gPrintAnswer = 0;
    // Called for its side effect: taking the beeps also empties the record, so a test counts from
    // zero.
    win::test::TakeBeeps();
  }
  void TearDown() override {
    rulSetRunSeams(nullptr);
    // Tests replace built-ins 5 and 17 and leave them replaced; clearing the whole range here
    // keeps a replacement from reaching the next test.
    for (int slot = 0; slot < kRulBuiltinCount; ++slot) rulint::setBuiltinOverride(uint16_t(slot), nullptr);
    tmTerm();
    Engine::TearDown();
  }
  // A long result, or the status when the run failed.
  void expectLong(const std::string& text, int32_t expected) {
    RunResult r;
    runText(text, &r);
    EXPECT_EQ(r.status, 0) << text;
    EXPECT_EQ(r.value.type, kValLong) << text;
    EXPECT_EQ(valLongOf(r.value), expected) << text;
  }
  void expectBool(const std::string& text, bool expected) {
    RunResult r;
    runText(text, &r);
    EXPECT_EQ(r.status, 0) << text;
    // Fatal, unlike the status check, because the payload byte means true or false only for a
    // bool. It leaves this helper, not the calling test.
    ASSERT_EQ(r.value.type, kValBool) << text;
    EXPECT_EQ(r.value.payload[0] != 0, expected) << text;
  }
  // Takes the value by copy because rulSetVariable wants a pointer to one it may work on. A list's
  // handle is not freed here afterwards.
  void setVariable(const char* name, AttrValue v) { ASSERT_EQ(rulSetVariable(variableId(name), &v), 0); }
};

// Mode 4 hands back the value left by the program, here empty. Mode 0 hands back an error value
// even on success, with code 0 in its payload, so its type alone does not tell that a run failed.
TEST_F(Run, AProgramOfTheEndAlone) {
  {
    RunResult r;
    runProgram(programBytes({opEnd}), 4, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.value.type, kValEmpty);
  }
  {
    RunResult r;
    runProgram(programBytes({opEnd}), 0, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.value.type, kRulErrorValue);
    EXPECT_EQ(valGet16(r.value.payload.data()), 0);
  }
  EXPECT_EQ(rulCurrentContext()->depth, 0);
}

// Longs wrap at 32 bits: 65536 * 65536 is 2^32, whose low 32 bits are 0. Division drops the
// fraction, so -7 / 2 is -3 and not -4. The smallest long is written 0 - 2147483647 - 1 because
// 2147483648 does not fit in a long. Dividing it by -1 must wrap to itself, where a plain C++
// division would be undefined.
TEST_F(Run, ArithmeticOnLongs) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"3 * 4 - 5", 7},
      {"2 ^ 0", 1},
      {"2 ^ 10", 1024},
      {"7 / 2", 3},
      {"-7 / 2", -3},
      {"2147483647 + 1", INT32_MIN},
      {"(0 - 2147483647 - 1) / -1", INT32_MIN},
      {"(0 - 2147483647 - 1) * -1", INT32_MIN},
      {"65536 * 65536", 0},
      {"2 ^ 31", INT32_MIN},
      {"3 ^ 2000000001", 1897082883},
      {"-(0 - 2147483647 - 1)", INT32_MIN},
  };
  for (const Case& c : cases) expectLong(c.text, c.value);
}

TEST_F(Run, DivisionByZeroAndAHugeExponent) {
  RunResult r;
  runText("7 / 0", &r);
  EXPECT_EQ(r.status, 1048);
  EXPECT_EQ(r.value.type, kRulErrorValue);
  EXPECT_EQ(valGet16(r.value.payload.data()), 1048);
  // From 2 ^ 32 on, the low 32 bits of a power of two are all zero. The exponent fits in 31 bits,
  // and one squaring and one multiplication per bit give the bound of 62 below.
  expectLong("2 ^ 2000000000", 0);
  // Square and multiply: the huge exponent costs a few dozen multiplications.
  EXPECT_LE(rulint::powerMultiplications(), 62u);
  // A negative exponent leaves the longs: the result is a decimal. Its type is checked, its value
  // is not.
  RunResult half;
  runText("2 ^ -1", &half);
  EXPECT_EQ(half.status, 0);
  EXPECT_EQ(half.value.type, kValDecimal);
}

// Both bounds of between belong to the range: 1 and 10 pass, 0 and 11 do not. The test for "bc" in
// "ABCD" holds because letter case is ignored, and contains is the same test with its operands
// swapped.
TEST_F(Run, ComparisonsAndBetween) {
  struct Case {
    const char* text;
    bool value;
  } cases[] = {
      {"1 < 2", true},         {"2 <= 2", true},         {"3 > 4", false},
      {"\"abc\" = \"abc\"", true}, {"1 <> 1", false},      {"5 between 1 and 10", true},
      {"1 between 1 and 10", true}, {"10 between 1 and 10", true}, {"11 between 1 and 10", false},
      {"0 between 1 and 10", false}, {"not (1 = 1)", false}, {"1 = 1 and 2 = 3", false},
      {"1 = 2 or 2 = 2", true}, {"\"bc\" in \"ABCD\"", true}, {"\"ABCD\" contains \"bc\"", true},
      {"\"hello\" match \"h*o\"", true}, {"\"hello\" match \"x*\"", false},
  };
  for (const Case& c : cases) expectBool(c.text, c.value);
  RunResult r;
  runText("\"ab\" & \"cd\"", &r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(shownText(r.value), "abcd");
}

// Order of elements does not count: a and b hold the same three, so they are equal, and a < b is
// false because < asks for a proper subset. c lacks "z", which makes c < a true.
TEST_F(Run, ListsCompareAsSets) {
  setVariable("a", textList({"x", "y", "z"}));
  setVariable("b", textList({"z", "x", "y"}));
  setVariable("c", textList({"x", "y"}));
  struct Case {
    const char* text;
    bool value;
  } cases[] = {
      {"a = b", true}, {"a <> b", false}, {"c < a", true}, {"c <= a", true}, {"a < b", false},
      {"a <= b", true}, {"a > c", true}, {"a >= b", true}, {"c > a", false},
  };
  for (const Case& c : cases) expectBool(c.text, c.value);
  RunResult sum;
  runText("c + b", &sum);
  EXPECT_EQ(sum.status, 0);
  // Only the list bit is checked; which elements the sum holds, and whether repeated ones stay, is
  // left open here.
  EXPECT_TRUE(sum.value.type & kValListBit);
  RunResult bad;
  runText("a * b", &bad);
  EXPECT_EQ(bad.status, kValNoConversion);
}

TEST_F(Run, DatesFollowTheZone) {
  std::ifstream in(std::string(OMAIL_RULE_FIXTURES) + "/dates.txt");
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    int y = 0, m = 0, d = 0;
    int64_t seconds = 0, next = 0;
    // A row holds a date, the seconds of its local midnight and those of the following midnight.
    // Adding 1 to the date must give the latter, even where the day between them is not 86400
    // seconds long.
    f >> y >> m >> d >> seconds >> next;
    DateRecord rec;
    rec.f.year = int16_t(y);
    rec.f.month = int16_t(m);
    rec.f.day = int16_t(d);
    TimeInterval local = 0;
    ASSERT_EQ(tmFromDate(&rec, &local), 0);
    EXPECT_EQ(local, seconds) << line;
    AttrValue day, following;
    valSetTime(&day, kValDate, local);
    valSetTime(&following, kValDate, next);
    setVariable("d", day);
    setVariable("e", following);
    RunResult plus;
    runText("d + 1", &plus);
    EXPECT_EQ(plus.status, 0);
    EXPECT_EQ(plus.value.type, kValDate);
    EXPECT_EQ(valTimeOf(plus.value), next) << line;
    RunResult back;
    runText("e - 1", &back);
    EXPECT_EQ(valTimeOf(back.value), seconds) << line;
    expectLong("e - d", 1);
    ++rows;
  }
  // A fixture file that cannot be opened would give no rows and let the loop pass without a check;
  // the count catches that.
  EXPECT_EQ(rows, 7);
  AttrValue a, b;
  // These midnights are 169200 seconds apart, 47 hours, because the clocks go forward between
  // them. Dividing by 86400 would give 1; the calendar difference is 2.
  valSetTime(&a, kValDate, 1772870400);  // 2026-03-07
  valSetTime(&b, kValDate, 1773039600);  // 2026-03-09
  setVariable("a", a);
  setVariable("b", b);
  expectLong("b - a", 2);
  RunResult bad;
  runText("a * 2", &bad);
  EXPECT_EQ(bad.status, kValDateKind);
}

// The unit follows the type: a number added to a date-time or a time counts seconds, while one
// added to a date counts days.
TEST_F(Run, DateTimesAndTimes) {
  AttrValue t, dt;
  valSetTime(&dt, kValDateTime, 1781506800 + 3600);  // 2026-06-15 01:00
  setVariable("t", dt);
  RunResult later;
  runText("t + 60", &later);
  EXPECT_EQ(later.value.type, kValDateTime);
  EXPECT_EQ(valTimeOf(later.value), 1781506800 + 3660);
  expectLong("(t + 90) - t", 90);
  // A time is stored as a full moment whose day is ignored. Joined to a date, its 7200 seconds
  // since midnight are added to that date's midnight.
  valSetTime(&t, kValTime, 1781506800 + 7200);  // 02:00 on some day
  setVariable("h", t);
  AttrValue day;
  valSetTime(&day, kValDate, 1781506800);
  setVariable("d", day);
  RunResult joined;
  runText("d + h", &joined);
  EXPECT_EQ(joined.value.type, kValDateTime);
  EXPECT_EQ(valTimeOf(joined.value), 1781506800 + 7200);
  expectLong("h - h", 0);
  RunResult shifted;
  runText("h + 60", &shifted);
  EXPECT_EQ(shifted.value.type, kValTime);
  int32_t tod = 0;
  // Compared as time of day, 7200 + 60 = 7260, since the day inside a time value carries no
  // meaning.
  ASSERT_EQ(tmTimeOfDay(valTimeOf(shifted.value), &tod), 0);
  EXPECT_EQ(tod, 7260);
}

// The statuses of exit and quit come back the same way as real errors: as the run's status and
// again as the code in the error value. A jump's operand is a signed 16-bit distance, high byte
// first, so 0xFFF0 is 16 back.
TEST_F(Run, BadProgramsGiveTheirStatus) {
  struct Case {
    std::vector<uint8_t> body;
    uint16_t mode;
    StatusCode status;
  } cases[] = {
      {{opStatement126, opEnd}, 0, kRulBadProgram},
      {{opStatement127, opEnd}, 0, kRulBadProgram},
      {{opSpecial77, opEnd}, 0, kRulBadProgram},
      {{opClientOnly136, opEnd}, 0, kRulOpNoClass},
      {{opJump, 0x7F, 0x00, opEnd}, 0, kRulBadProgram},        // target past the block
      {{opJump, 0xFF, 0xF0, opEnd}, 0, kRulBadProgram},        // target before the header
      {{opLong, 0, 0}, 4, kRulBadProgram},                     // operand past the end
      {{opTrue}, 4, kRulBadProgram},                           // no end
      {{opEnd}, 1, kRulBadProgram},                            // no section 1
      {{opTypedText, kNmtAttrName, 2, 'Z', 'z', opEnd}, 4, kValUnknownName},
      {{opEndForEachNumber, opEnd}, 0, 79},
      {{opForEachNext, opEnd}, 0, 79},
      {{opExit, opEnd}, 0, kRulExit},
      {{opQuit, opEnd}, 0, kRulQuit},
      {{176, opEnd}, 0, kRulBadProgram},
  };
  for (const Case& c : cases) {
    RunResult r;
    runProgram(programBytes(c.body), c.mode, &r);
    EXPECT_EQ(r.status, c.status) << int(c.body[0]);
    EXPECT_EQ(r.value.type, kRulErrorValue);
    EXPECT_EQ(valGet16(r.value.payload.data()), c.status);
  }
  // A block shorter than its header.
  RunResult r;
  // With false the bytes are the whole block and get no header put before them.
  runProgram(programBytes({0, 8, 0}, false), 0, &r);
  EXPECT_EQ(r.status, kRulBadProgram);
}

// The first beep runs and the exit stops the second, hence exactly one entry. A false condition
// falls through to the next statement and the run ends with 0.
TEST_F(Run, ExitIfAndBeep) {
  RunResult r;
  runText("beep; exit if 1 = 1; beep;", &r, 0);
  EXPECT_EQ(r.status, kRulExit);
  EXPECT_EQ(win::test::TakeBeeps(), std::vector<uint16_t>({0}));
  RunResult go;
  runText("exit if 1 = 2; beep;", &go, 0);
  EXPECT_EQ(go.status, 0);
  EXPECT_EQ(win::test::TakeBeeps().size(), 1u);
}

// The print statement's kRulCancelled is swallowed: the beep after it still runs and the final
// status is 0.
TEST_F(Run, ACancelledStatementDoesNotStopTheRun) {
  gPrintAnswer = kRulCancelled;
  RunResult r;
  runText("print to \"out.txt\"; beep;", &r, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(win::test::TakeBeeps().size(), 1u);
  EXPECT_EQ(printed(), std::vector<std::string>({"out.txt new"}));
}

// Built-in 5 (now) replaced: a nested run of its own, leaving 40.
StatusCode nestedBuiltin(uint16_t, AttrValue* result) {
  // Runs while the outer program's operands wait on the stack, and passes the inner status on once
  // the handle is disposed of.
  MemHandle inner = compileToHandle("30 + 10");
  StatusCode st = rulRun(inner, 4, result);
  memDisposeHandle(inner);
  return st;
}

// With now() giving 40, the first sum is 1 + 2 * 40 = 81, which needs the outer 1 and 2 to survive
// the inner pushes of 30 and 10. In the second, -35 waits on the stack during another nested run.
TEST_F(Run, ANestedRunLeavesTheOuterStackAlone) {
  rulint::setBuiltinOverride(5, nestedBuiltin);
  expectLong("1 + 2 * now()", 81);
  expectLong("(5 - now()) + now()", 5);
  EXPECT_EQ(rulCurrentContext()->depth, 0);
}

// Built-in 5 replaced: a list made and pushed, then a throw.
StatusCode throwingBuiltin(uint16_t, AttrValue* result) {
  // The list is on the stack when the throw comes, so the run's clean-up has a handle to free.
  // intlThrow does not come back, which is why no status is returned.
  AttrValue list = textList({"a", "b"});
  rulPushValue(&list);
  valSetEmpty(result);
  intlThrow(77, rulCurrentContext()->catchBuffer);
}

TEST_F(Run, AThrowEndsTheRunAfterTheCleanUp) {
  rulint::setBuiltinOverride(5, throwingBuiltin);
  IntlCatchBuffer* before = rulCurrentContext()->catchBuffer;
  RunResult r;
  runText("1 + now()", &r);
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(r.value.type, kRulErrorValue);
  EXPECT_EQ(rulCurrentContext()->depth, 0);
  // The run puts its own catch buffer in the context and must restore the former one; otherwise a
  // later throw would jump into a frame that has ended.
  EXPECT_EQ(rulCurrentContext()->catchBuffer, before);
  // The outer stack is the test's again.
  EXPECT_EQ(rulStackFree(), kRulStackBytes);
}

// Built-in 17 replaced: its argument popped, a list pushed as the result.
StatusCode listBuiltin(uint16_t, AttrValue* result) {
  AttrValue arg;
  rulPop(&arg);
  valFree(&arg);
  *result = textList({"left", "over"});
  return 0;
}

TEST_F(Run, ValuesLeftOnTheStackAreFreed) {
  rulint::setBuiltinOverride(17, listBuiltin);
  // Two results never taken, then the end: mode 0 drops both.
  RunResult r;
  // Each call takes the long before it and leaves a list, so two lists that own handles lie on the
  // stack at the end. Mode 0 answers with code 0 and passes neither to the caller.
  runProgram(programBytes({opLong, 0, 0, 0, 1, opCallBuiltin, 1, 0, 0, 17, opLong, 0, 0, 0, 2, opCallBuiltin, 1,
                           0, 0, 17, opEnd}),
             0, &r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(valGet16(r.value.payload.data()), 0);
}

// The end value belongs to the range: step 3 shows 1, 4 and 7, and 10 is past it. A start beyond
// the end gives no pass. With step -1 from 1 to 3 the body runs once, then 0 ends the loop.
TEST_F(Run, RangeLoops) {
  struct Case {
    const char* text;
    std::vector<std::string> shown;
  } cases[] = {
      {"for i = 1 to 3 do status i; end;", {"1", "2", "3"}},
      {"for i = 3 to 1 do status i; end;", {}},
      {"for i = 1 to 7 step 3 do status i; end;", {"1", "4", "7"}},
      {"for i = 1 to 3 step -1 do status i; end;", {"1"}},
      {"for i = 2 to 2 do status i; end;", {"2"}},
  };
  for (const Case& c : cases) {
    statusLines().clear();
    RunResult r;
    runText(c.text, &r, 0);
    EXPECT_EQ(r.status, 0) << c.text;
    EXPECT_EQ(statusLines(), c.shown) << c.text;
  }
  EXPECT_EQ(rulLoopCount(), 0);
}

TEST_F(Run, ListLoops) {
  setVariable("l", textList({"one", "two", "three"}));
  struct Case {
    const char* text;
    std::vector<std::string> shown;
  } cases[] = {
      {"for each e in l do status e; end;", {"one", "two", "three"}},
      {"for each e in l reverse do status e; end;", {"three", "two", "one"}},
  };
  for (const Case& c : cases) {
    statusLines().clear();
    RunResult r;
    runText(c.text, &r, 0);
    EXPECT_EQ(r.status, 0) << c.text;
    EXPECT_EQ(statusLines(), c.shown) << c.text;
  }
  // Neither loop can start: a long is not a list, and there is no current message. The loop count
  // must be 0 after these failures too.
  setVariable("n", longValue(5));
  RunResult bad;
  runText("for each e in n do status e; end;", &bad, 0);
  EXPECT_EQ(bad.status, kRulBadArgument);
  RunResult none;
  runText("for each message m do beep; end;", &none, 0);
  EXPECT_EQ(none.status, kRulNoCurrentMessage);
  EXPECT_EQ(rulLoopCount(), 0);
}

// The exit comes in the second pass, with the loop still open. Both the count and the context's
// chain of frames must be cleared, or the next run would find a stale loop.
TEST_F(Run, ALoopLeftByExitIsUndone) {
  RunResult r;
  runText("for i = 1 to 5 do status i; exit if i = 2; end;", &r, 0);
  EXPECT_EQ(r.status, kRulExit);
  EXPECT_EQ(rulLoopCount(), 0);
  EXPECT_EQ(rulCurrentContext()->loopFrames, nullptr);
}

TEST_F(Run, AlertsShowTheirTextAndCode) {
  win::test::RecordBoxes({});
  RunResult r;
  runText("alert \"plain\"; alert \"coded\", 7; alert \"zero\", 0;", &r, 0);
  EXPECT_EQ(r.status, 0);
  const auto& boxes = win::test::RecordedBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_NE(boxes[0].text.find("plain"), std::string::npos);
  EXPECT_NE(boxes[1].text.find("coded"), std::string::npos);
  // The expected text is built from the first box: whatever stands before "plain", then "zero".
  // The exact comparison shows that code 0 is displayed as if no code were given.
  EXPECT_EQ(boxes[2].text, boxes[0].text.substr(0, boxes[0].text.find("plain")) + "zero");
}

// Append becomes a new file when the target is missing, and print starts anew even when it exists.
// The seam creates nothing, so THERE.PRN is the one file to remove before rmdir, which needs an
// empty directory.
TEST_F(Run, PrintingIntoAFileAppendsWhenItExists) {
  char tmpl[] = "/tmp/rulprintXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(dos::configure((std::string("T=") + tmpl).c_str(), ""), 0);
  std::ofstream(std::string(tmpl) + "/THERE.PRN") << "x";
  RunResult r;
  runText("append to \"T:\\THERE.PRN\"; append to \"T:\\MISSING.PRN\"; print to \"T:\\THERE.PRN\";", &r, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(printed(), std::vector<std::string>({"T:\\THERE.PRN append", "T:\\MISSING.PRN new", "T:\\THERE.PRN new"}));
  dos::configure("C=/", "");
  std::remove((std::string(tmpl) + "/THERE.PRN").c_str());
  rmdir(tmpl);
}

TEST_F(Run, StatementsOfLaterModulesAnswerUnavailable) {
  // Every statement has its handler now; the built-in slots kept free still
  // answer 1295.
  RunResult r;
  runProgram(programBytes({opCallBuiltin, 0, 0, 0, 73, opEnd}), 0, &r);
  EXPECT_EQ(r.status, kRulUnavailable);
}

}  // namespace

namespace {

// kStatusShown stands for an error already shown and adds no line. Another code gives one line
// that carries both texts looked for.
TEST_F(Run, TheErrorReportShowsTheMappedCode) {
  statusLines().clear();
  rulReportError(kStatusShown);
  EXPECT_TRUE(statusLines().empty());
  rulReportError(kRulBadProgram);
  ASSERT_EQ(statusLines().size(), 1u);
  EXPECT_NE(statusLines()[0].find("Rule error"), std::string::npos);
  EXPECT_NE(statusLines()[0].find("Rule set"), std::string::npos);
}

}  // namespace
