// The run's accelerated form against the general loop alone: every program
// runs both ways from the same start, and everything a caller, a seam or
// a later statement can see must be the same: the status and the result,
// every variable's stored bytes, the stack as the built-ins and the trace
// find it, the polls (and the user's stop at any of them), the trace
// lines, and the multiplications of a long power.
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "rule_run_util.h"

using namespace ruletest;

namespace {

struct Seen {
  std::vector<std::string> events;  // polls, trace lines, built-in calls, in order
};
Seen* gSeen = nullptr;
int gPolls = 0;
int gStopAtPoll = 0;      // 0: never
int gPollBudget = 5000;   // an endless program is asked to stop
StatusCode gTraceAnswer = 0;
int32_t gProbeCount = 0;

std::string stackBytes() {
  RuleEngineContext* c = rulCurrentContext();
  if (!c || !c->stackTop) return "-";
  const size_t used = kRulStackBytes - c->stackFree;
  std::ostringstream s;
  for (const uint8_t* p = c->stackTop - used; p < c->stackTop; ++p) s << int(*p) << '.';
  return s.str();
}

// Every variable of every list, number, type and payload bytes.
std::string variables() {
  std::ostringstream s;
  RuleEngineContext* c = rulCurrentContext();
  for (ListHandle list : {c ? c->localVariables : nullptr, c ? c->contextVariables : nullptr, rulint::gGlobals}) {
    s << '[';
    uint16_t n = 0;
    if (list) lstCount(list, &n);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t e[2 + kRulSlotBytes] = {};
      lstGet(list, i, e);
      for (uint8_t b : e) s << int(b) << ',';
      s << ';';
    }
    s << ']';
  }
  return s.str();
}

bool poll() {
  ++gPolls;
  if (gSeen) gSeen->events.push_back("poll " + std::to_string(gPolls));
  return gPolls == gStopAtPoll || gPolls > gPollBudget;
}

StatusCode trace(uint16_t offset, MemHandle) {
  if (gSeen) gSeen->events.push_back("trace " + std::to_string(offset) + " " + stackBytes() + " " + variables());
  return gPolls > gPollBudget ? kRulTraceStopped : gTraceAnswer;
}

// Built-in 5 (now) replaced: it notes the stack and the variables and gives 1, 2, 3, ...
StatusCode probe(uint16_t, AttrValue* result) {
  if (gSeen) gSeen->events.push_back("probe " + stackBytes() + " " + variables());
  valSetLong(result, ++gProbeCount);
  return 0;
}

struct Outcome {
  StatusCode status = 0;
  std::string result;
  std::string vars;
  std::vector<std::string> events;
  uint32_t multiplications = 0;
  uint8_t traceFlags = 0;
  uint16_t depth = 0;
  uint16_t loops = 0;
  uint32_t stretches = 0;  // of the accelerated form
};

class Fast : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(tmInit(), 0);
    RulSeams rs;
    rs.attrType = attrType;
    rs.saveSelection = saveSelection;
    rs.restoreSelection = restoreSelection;
    rs.showStatus = showStatus;
    rs.pollUi = poll;
    rulSetSeams(&rs);
    RulRunSeams run;
    run.traceLine = trace;
    rulSetRunSeams(&run);
    rulint::setBuiltinOverride(5, probe);
  }
  void TearDown() override {
    rulint::setFastRuns(true);
    rulint::setBuiltinOverride(5, nullptr);
    rulSetRunSeams(nullptr);
    tmTerm();
    Engine::TearDown();
  }

  static void forgetVariables() {
    RuleEngineContext* c = rulCurrentContext();
    rulFreeVariables(c->contextVariables);
    c->contextVariables = nullptr;
    rulFreeVariables(c->localVariables);
    c->localVariables = nullptr;
    rulFreeVariables(rulint::gGlobals);
    rulint::gGlobals = nullptr;
  }

  Outcome runOnce(MemHandle program, uint16_t mode, bool fast, uint8_t traceFlags) {
    forgetVariables();
    RuleEngineContext* c = rulCurrentContext();
    c->traceFlags = traceFlags;
    gPolls = 0;
    gProbeCount = 0;
    Seen seen;
    gSeen = &seen;
    rulint::setFastRuns(fast);
    const uint32_t stretches = rulint::fastStretches();
    Outcome o;
    AttrValue result;
    o.status = rulRun(program, mode, &result);
    rulint::setFastRuns(true);
    o.stretches = rulint::fastStretches() - stretches;
    gSeen = nullptr;
    std::ostringstream r;
    r << result.type << ':';
    AttrValue copy;
    if (valCopy(&result, &copy) == 0) {
      valToText(&copy);
      r << S(copy.payload.data());
      valFree(&copy);
    }
    const uint16_t size = valPayloadSize(&result);
    for (uint16_t i = 0; i < size && i < kValPayloadMax; ++i) r << ' ' << int(result.payload[i]);
    rulFreeRunValue(&result);
    o.result = r.str();
    o.vars = variables();
    o.events = seen.events;
    o.multiplications = rulint::powerMultiplications();
    o.traceFlags = c->traceFlags;
    o.depth = c->depth;
    o.loops = rulLoopCount();
    c->traceFlags = 0;
    forgetVariables();
    return o;
  }

  // Runs the program both ways and compares; the general loop's outcome.
  Outcome both(MemHandle program, uint16_t mode, const std::string& what, uint8_t traceFlags = 0) {
    const Outcome general = runOnce(program, mode, false, traceFlags);
    const Outcome fast = runOnce(program, mode, true, traceFlags);
    EXPECT_EQ(general.stretches, 0u) << what;
    lastFastStretches_ = fast.stretches;
    EXPECT_EQ(fast.status, general.status) << what;
    EXPECT_EQ(fast.result, general.result) << what;
    EXPECT_EQ(fast.vars, general.vars) << what;
    EXPECT_EQ(fast.events, general.events) << what;
    EXPECT_EQ(fast.multiplications, general.multiplications) << what;
    EXPECT_EQ(fast.traceFlags, general.traceFlags) << what;
    EXPECT_EQ(fast.depth, 0) << what;
    EXPECT_EQ(fast.loops, general.loops) << what;
    EXPECT_EQ(rulStackFree(), kRulStackBytes) << what;
    return general;
  }

  uint32_t lastFastStretches_ = 0;
  uint32_t plainStretches_ = 0;

  // Every stop the user could ask for, at each of the first polls, with the
  // trace going on or stopping the run.
  void everyWay(const std::string& text, uint16_t mode) {
    StatusCode compiled = 0;
    MemHandle program = compileToHandle(text, &compiled);
    ASSERT_EQ(compiled, 0) << text;
    gStopAtPoll = 0;
    gTraceAnswer = 0;
    const Outcome plain = both(program, mode, text);
    plainStretches_ = lastFastStretches_;
    const int polls = int(std::count_if(plain.events.begin(), plain.events.end(),
                                        [](const std::string& e) { return e.rfind("poll", 0) == 0; }));
    for (int stop : {1, 2, 3, 7, polls}) {
      if (stop < 1 || stop > polls) continue;
      for (StatusCode answer : {StatusCode(0), kRulTraceStopped}) {
        gStopAtPoll = stop;
        gTraceAnswer = answer;
        both(program, mode, text + " / stop at poll " + std::to_string(stop) + " answer " + std::to_string(answer));
      }
    }
    // Tracing on from the start takes the general loop throughout.
    gStopAtPoll = 0;
    gTraceAnswer = 0;
    both(program, mode, text + " / traced", 1);
    gStopAtPoll = 0;
    gTraceAnswer = 0;
    memDisposeHandle(program);
  }
};

TEST_F(Fast, ProgramsRunAsTheGeneralLoopRunsThem) {
  const char* programs[] = {
      "n := 0; for i = 1 to 30 do if i + 1 < 0 then beep; end; n := n + 1; end;",
      "n := 0; for i = 1 to 20 do if i + 1 < 0 then beep; end; n := n + i; end;",
      "i := 0; while i < 25 do i := i + 1; end;",
      "n := 0; for i = 1 to 4 do for j = i to 5 do n := n * 3 + j - i; end; end;",
      "n := 0; for i = 1 to 9 do if i > 2 and i < 6 then n := n + 1; end; if i = 1 or i = 9 then n := n + 100; end; end;",
      "n := 0; for i = 1 to 6 do if not (i = 3) then n := n - i; end; end;",
      "n := 0; for i = -2 to 2 do n := 10 / i; end;",
      "n := 1; for i = 0 to 12 do n := 2 ^ i + n; end;",
      "n := 0; for i = 1 to 3 do n := 2 ^ (0 - i); end;",
      "n := 2147483640; for i = 1 to 20 do n := n + i; end;",
      "n := 0 - 2147483647 - 1; m := n / -1; k := n * -1; j := -n;",
      "n := 1; n := n > 0; if n then m := 5; end; m := not n;",
      "s := \"a\"; for i = 1 to 3 do s := s & \"b\"; end;",
      "n := 0; for i = 1 to 5 do n := n + now(); end;",
      "n := 0; for i = 1 to 10 do n := n + i; exit if n > 20; end;",
      "n := 0; for i = 1 to 10 do n := -i; end;",
      "local n; n := 0; for i = 1 to 7 do n := n + i * i; end;",
      "n := 1; N := n + 1; for i = 1 to 3 do N := N + n; end;",
      "n := 0; for i = 10 to 1 step -2 do n := n + i; end; for i = 1 to 10 step 3 do n := n * 2 + i; end;",
      "for i = 1 to 3 do status i; end;",
      "n := 0; for i = 1 to 5 do n := n + 1; status n; n := n * 2; end;",
      "global g; g := 3; for i = 1 to 4 do g := g * g - i; end;",
      "n := 0; while n < 10 do n := n + 3; if n = 6 then n := n + 1; end; end;",
      "n := 0; repeat n := n + 2; until n > 9;",
      "n := 5; m := n; m := m + 1; k := m = 6; if k and true then n := 0; end;",
      "for i = 1 to 3 do n := i + now() * 2; end;",
      "n := 0; for i = 1 to 3 do n := n + i; leave; end;",
      "x := 1; for i = 1 to 3 do x := x + y; end;",
      "n := 7; while n > 0 do n := n - 2; end; exit;",
      "n := 1; while true do n := n + 1; exit if n = 40; end;",
      "n := 0; for i = 1 to 2147483647 do n := n + 1; exit if n > 5; end;",
  };
  for (const char* p : programs) everyWay(p, 0);
  // The loops did take the accelerated form: one stretch for the whole
  // first loop, one per turn where a built-in call interrupts it.
  everyWay(programs[0], 0);
  EXPECT_LE(plainStretches_, 3u);
  EXPECT_GE(plainStretches_, 1u);
  everyWay("n := 0; for i = 1 to 5 do n := n + now(); end;", 0);
  EXPECT_GE(plainStretches_, 5u);
}

// Loops whose bodies are only steps of a variable by a constant, comparisons
// of a variable (or of it plus or minus a constant) with a constant, and
// jumps: they run laid out flat once their variables hold longs, and every
// way out of them (a stop at any poll, a loop's end, a branch into code
// they do not hold, a variable that stops holding a long, a wrap) must
// match the general loop.
TEST_F(Fast, QuickLoopsStopAndLeaveAsTheGeneralLoopDoes) {
  const char* programs[] = {
      "n := 0; for i = 1 to 12 do if i + 1 < 0 then beep; end; n := n + 1; end;",
      "n := 0; for i = 1 to 12 do if i - 3 > 6 then n := n + 100; end; n := n - 1; end;",
      "n := 0; for i = 1 to 12 do if i >= 9 then n := n + 100; end; n := n + 2; end;",
      "n := 0; for i = 1 to 12 do if i - 1 = 5 then status n; end; n := n + 1; end;",
      "i := 0; while i < 12 do i := i + 1; end;",
      "i := 20; while i - 2 <> 4 do i := i - 1; end;",
      "n := 2147483640; for i = 1 to 12 do n := n + 1; end;",
      "n := 0 - 2147483640; for i = 1 to 12 do n := n - 1; end;",
      "n := 0; for i = 1 to 12 do for j = 1 to 3 do n := n + 1; end; end;",
      "for i = 1 to 12 do i := i + 5; end;",
      "n := 0; m := 0; for i = 1 to 12 do m := n + 7; n := m - 6; end;",
      "n := 0; for i = 1 to 12 do n := n + 1; if i = 6 then n := \"x\"; end; end;",
      "n := 0; for i = 1 to 12 do n := n + 1; if i = 6 then n := true; end; end;",
      // A loop stepping down: compared, whichever form takes it.
      "n := 0; for i = 30 to 1 step -3 do if i < 5 then n := n + 10; end; n := n + 1; end;",
      "n := 0; for i = 2147483630 to 2147483647 do n := n + 1; end;",
      "n := 0; repeat n := n + 1; until n > 11;",
  };
  for (const char* text : programs) {
    StatusCode compiled = 0;
    MemHandle program = compileToHandle(text, &compiled);
    ASSERT_EQ(compiled, 0) << text;
    gStopAtPoll = 0;
    gTraceAnswer = 0;
    const uint32_t chains = rulint::fastChains();
    const Outcome plain = both(program, 0, text);
    if (std::strstr(text, "step -") == nullptr) {
      EXPECT_GT(rulint::fastChains(), chains) << text;
    }
    const int polls = int(std::count_if(plain.events.begin(), plain.events.end(),
                                        [](const std::string& e) { return e.rfind("poll", 0) == 0; }));
    for (int stop = 1; stop <= polls; ++stop) {
      for (StatusCode answer : {StatusCode(0), kRulTraceStopped}) {
        gStopAtPoll = stop;
        gTraceAnswer = answer;
        both(program, 0, std::string(text) + " / stop at poll " + std::to_string(stop) + " answer " +
                             std::to_string(answer));
      }
    }
    gStopAtPoll = 0;
    gTraceAnswer = 0;
    memDisposeHandle(program);
  }
}

TEST_F(Fast, ExpressionsGiveTheSameResult) {
  const char* expressions[] = {
      "1 + 2 * 3 < 10 and true",
      "(7 - 9) * 3 / 2",
      "2 ^ 2000000000",
      "3 ^ 2000000001",
      "7 / 0",
      "not (1 = 1) or 2 > 1",
      "-(0 - 2147483647 - 1)",
      "1 = 1 and 2 = 3",
      "now() + now() * 10",
      "65536 * 65536",
      "true",
      "null",
  };
  for (const char* e : expressions) everyWay(e, 4);
}

// Hand-made bytes: operators with too few operands, jumps out of the block,
// a name table lookup, endless jumps.
TEST_F(Fast, BadProgramsEndAsTheGeneralLoopEndsThem) {
  const std::vector<std::vector<uint8_t>> bodies = {
      {opLong, 0, 0, 0, 5, opAdd, opEnd},
      {opAdd, opEnd},
      {opLong, 0, 0, 0, 1, opJumpIfFalse, 0x7F, 0x00, opEnd},
      {opTrue, opJumpIfTrue, 0xFF, 0xF0, opEnd},
      {opJump, 0xFF, 0xFF, opEnd},
      {opTrue, opNot, opJumpIfFalseKeep, 0, 1, opPop, opEnd},
      {opLong, 0, 0, 0, 2, opTrue, opAnd, opEnd},
      {opTrue, opLong, 0, 0, 0, 2, opOr, opEnd},
      {opPop, opEnd},
      {opLong, 0, 0, 0, 3, opLong, 0, 0, 0, 4, opLess, opLong, 0, 0, 0, 1, opAdd, opEnd},
      {opTypedText, kNmtVariableName, 1, 'q', opLong, 0, 0, 0, 1, opAdd, opEnd},
      {opTypedText, kNmtVariableName, 1, 'q', opNull, opLong, 0, 0, 0, 9, opAssign, opTypedText, kNmtVariableName,
       1, 'q', opTypedText, kNmtVariableName, 1, 'q', opMultiply, opEnd},
      {opTrue, opJumpIfTrue, 0xFF, 0xFE, opEnd},
      {opJump, 0xFF, 0xFF},
      {opLong, 0, 0, 0, 1, opLong, 0, 0, 0, 2, opForEachNext, opEnd},
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    gStopAtPoll = 0;
    gTraceAnswer = 0;
    MemHandle program = programBytes(bodies[i]);
    both(program, 4, "bytes " + std::to_string(i));
    gStopAtPoll = 2;
    both(program, 4, "bytes " + std::to_string(i) + " stopped");
    gStopAtPoll = 0;
    memDisposeHandle(program);
  }
}

// A program changed in place between runs (same handle, same length) is
// decoded again.
TEST_F(Fast, AChangedBlockIsDecodedAgain) {
  MemHandle program = compileToHandle("n := 0; for i = 1 to 5 do n := n + 2; end;");
  both(program, 0, "first");
  uint8_t* bytes = memLockHandleB(program);
  const int32_t size = memGetHandleSizeLong(program);
  bool changed = false;
  for (int32_t k = 8; k + 4 < size; ++k) {
    if (bytes[k] == opLong && bytes[k + 1] == 0 && bytes[k + 2] == 0 && bytes[k + 3] == 0 && bytes[k + 4] == 2) {
      bytes[k + 4] = 7;
      changed = true;
    }
  }
  memUnlockHandleB(program);
  ASSERT_TRUE(changed);
  const Outcome o = both(program, 0, "changed");
  RuleEngineContext* c = rulCurrentContext();
  (void)c;
  memDisposeHandle(program);
  // The second outcome's n is 35 (5 x 7), the same both ways.
  EXPECT_NE(o.vars.find("35,0,0,0"), std::string::npos);
}

// Generated programs: loops, conditions and arithmetic over a few
// variables, with values that overflow, divide by zero and change type.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}
  std::string program() {
    std::string s = "a := " + number() + "; b := " + number() + "; c := 0; ";
    const int n = pick(1, 4);
    for (int i = 0; i < n; ++i) s += statement(2);
    return s;
  }

 private:
  std::mt19937 rng_;
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string number() {
    switch (pick(0, 5)) {
      case 0: return "0";
      case 1: return std::to_string(pick(1, 9));
      case 2: return "2147483647";
      case 3: return "(0 - " + std::to_string(pick(1, 100)) + ")";
      default: return std::to_string(pick(0, 1000));
    }
  }
  std::string var() {
    const char* names[] = {"a", "b", "c", "i"};
    return names[pick(0, 3)];
  }
  std::string expr(int depth) {
    if (depth <= 0 || pick(0, 2) == 0) return pick(0, 1) ? var() : number();
    static const char* ops[] = {" + ", " - ", " * ", " / ", " ^ "};
    const int op = pick(0, 9) < 8 ? pick(0, 2) : pick(3, 4);
    if (pick(0, 6) == 0) return "-" + expr(depth - 1);
    if (pick(0, 12) == 0) return "now()";
    return "(" + expr(depth - 1) + ops[op] + expr(depth - 1) + ")";
  }
  std::string cond(int depth) {
    static const char* cmps[] = {" < ", " > ", " = ", " <= ", " >= ", " <> "};
    if (depth > 0 && pick(0, 3) == 0)
      return "(" + cond(depth - 1) + (pick(0, 1) ? " and " : " or ") + cond(depth - 1) + ")";
    if (depth > 0 && pick(0, 5) == 0) return "not " + cond(depth - 1);
    if (pick(0, 9) == 0) return pick(0, 1) ? "true" : "false";
    return expr(1) + cmps[pick(0, 5)] + expr(1);
  }
  std::string statement(int depth) {
    switch (depth > 0 ? pick(0, 6) : pick(0, 1)) {
      case 0: case 1: return var() + " := " + expr(2) + "; ";
      case 2: return "if " + cond(1) + " then " + statement(depth - 1) + "end; ";
      case 3:
        return "for i = " + std::to_string(pick(-3, 3)) + " to " + std::to_string(pick(-3, 12)) + " do " +
               statement(depth - 1) + statement(depth - 1) + "end; ";
      case 4: return "c := 0; while c < " + std::to_string(pick(0, 9)) + " do c := c + 1; " + statement(depth - 1) + "end; ";
      case 5: return "exit if " + cond(1) + "; ";
      default: return pick(0, 1) ? "a := " + cond(1) + "; " : "status " + var() + "; ";
    }
  }
};

TEST_F(Fast, GeneratedProgramsRunAsTheGeneralLoopRunsThem) {
  Generator g(20261227);
  int compiled = 0;
  for (int k = 0; k < 300; ++k) {
    const std::string text = g.program();
    StatusCode st = 0;
    MemHandle program = compileToHandle(text, &st);
    if (st) {
      memDisposeHandle(program);
      continue;
    }
    ++compiled;
    gStopAtPoll = 0;
    gTraceAnswer = 0;
    const Outcome o = both(program, 0, text);
    if (k % 10 == 0 && !o.events.empty()) {
      gStopAtPoll = 1 + k % 5;
      gTraceAnswer = k % 20 == 0 ? kRulTraceStopped : 0;
      both(program, 0, text + " / stopped");
      gStopAtPoll = 0;
      gTraceAnswer = 0;
    }
    memDisposeHandle(program);
  }
  EXPECT_GT(compiled, 250);
}

}  // namespace
