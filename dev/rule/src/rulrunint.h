// Private to the interpreter's sources and their tests: the code record of
// a run, the operators' helpers, the loop frames and the criteria values.
#pragma once

#include <cstdint>
#include <memory>

#include "rule.h"
#include "ruleint.h"

// The program of a run: its handle, its bytes while locked and the
// instruction pointer (kept as an offset while the code is unlocked).
struct RuleCodeRecord {
  MemHandle handle = nullptr;
  const uint8_t* base = nullptr;  // null while unlocked
  size_t length = 0;
  const uint8_t* ip = nullptr;
  size_t offset = 0;
  bool locked = false;
};

// Counts every unlock of a run's code: a handler that ran with the code
// unlocked may have changed its bytes.
uint32_t rulCodeUnlocks();
StatusCode rulCodeUnlock(RuleCodeRecord* code);
StatusCode rulCodeRelock(RuleCodeRecord* code);
inline const uint8_t* rulCodeEnd(const RuleCodeRecord* code) { return code->base + code->length; }

// Statement dispatch: the three slots belong to the run and are freed by it.
StatusCode rulStatement(uint8_t opcode, const uint8_t* ip, RuleCodeRecord* code, AttrValue* first, AttrValue* second,
                        AttrValue* third);

// The stack's quick forms for small plain values (longs and booleans).
// rulPushSmall pushes the value of `type` whose first `have` payload bytes
// are given and whose others are zero, as rulPushValue would; 95 when it
// does not fit. rulPopPlain takes the top entry only when it is a value of
// `type` pushed at that type's size, giving its first `count` payload bytes;
// false (the stack untouched) for anything else.
StatusCode rulPushSmall(uint16_t type, const uint8_t* payload, uint16_t have);
bool rulPopPlain(uint16_t type, uint8_t* payload, uint16_t count);
inline StatusCode rulPushLongQuick(int32_t n) {
  uint8_t b[4];
  valPut32(b, uint32_t(n));
  return rulPushSmall(kValLong, b, 4);
}
inline StatusCode rulPushBoolQuick(bool v) {
  const uint8_t b = v ? 1 : 0;
  return rulPushSmall(kValBool, &b, 1);
}

// Operators (normal mode and criteria mode).
StatusCode rulPushLiteral(uint8_t opcode, const uint8_t* instruction, const uint8_t* end, AttrValue* out);
StatusCode rulBinaryOp(uint8_t opcode, AttrValue* out, bool criteria, RuleCodeRecord* code);
// rulBinaryOp of normal mode; a result of two longs goes onto the stack
// itself (*pushed true), any other is left in *out.
StatusCode rulBinaryOpQuick(uint8_t opcode, AttrValue* out, bool* pushed);
StatusCode rulUnaryOp(uint8_t opcode, AttrValue* out, bool criteria);
StatusCode rulArith(uint8_t opcode, AttrValue* left, AttrValue* right);
StatusCode rulBetween(AttrValue* out);
StatusCode rulCompareOp(uint8_t opcode, AttrValue* left, AttrValue* right, AttrValue* out);
StatusCode rulCompareValues(AttrValue* left, AttrValue* right, uint8_t opcode);
StatusCode rulMatchOrConcat(AttrValue* left, AttrValue* right, uint8_t opcode);
StatusCode rulMemberOp(AttrValue* left, AttrValue* right, bool* out);
StatusCode rulIsMember(const AttrValue* candidate, const AttrValue* container, bool* out);
// The opcode after the instruction at ip (markers stepped over when asked).
uint8_t rulPeekNextOp(bool skipMarkers, const uint8_t* ip, const uint8_t* end);

// A criteria run whose condition the store cannot take ends with status 0
// and no result; handlers give this internal code for it.
inline constexpr StatusCode kRulEndEmpty = 0xFFFE;

// Criteria values (type 27): the store's criteria object kept in the
// payload's first 8 bytes. rulFreeRunValue frees a criteria object with the
// store and any other value with valFree.
void rulSetCriteriaValue(AttrValue* v, CriteriaHandle criteria);
CriteriaHandle rulCriteriaOf(const AttrValue& v);
StatusCode rulFreeRunValue(AttrValue* v);
StatusCode rulCriteriaBinary(uint8_t opcode, AttrValue* out, RuleCodeRecord* code);
StatusCode rulCriteriaLogical(uint8_t opcode, AttrValue* left, AttrValue* right, AttrValue* out);
StatusCode rulCriteriaNot(AttrValue* operand, AttrValue* out);
StatusCode rulCriteriaBetween(AttrValue* out);
StatusCode rulCriteriaPresence(NameId attr, RuleCodeRecord* code, AttrValue* out);

// The long power of two longs (exponent not negative), square and multiply,
// counted for powerMultiplications.
int32_t rulLongPower(int32_t base, int32_t exponent);

// Loop frames.
StatusCode rulForEachBegin(uint16_t kind);
StatusCode rulForEachNext(AttrValue* out);
// rulForEachNext's answer as a flag (false when it fails).
StatusCode rulForEachNextQuick(bool* produced);
StatusCode rulForEachLeave();
uint16_t rulLoopCount();
StatusCode rulLoopPopTo(uint16_t count);
// The innermost loop's fields that a step of a range loop (kind 3) uses;
// null when no loop is open or the innermost one is of another kind.
struct RulRangeLoop {
  uint8_t* firstPending;
  int64_t* position;
  int32_t* listPosition;
  int32_t start, end, step;
  uint16_t variable;
};
bool rulInnermostRange(RulRangeLoop* out);

// ---- the accelerated form of a run (rulfast.cpp) ------------------------------------------
// A block's instructions decoded once into straight-line stretches over
// native longs and booleans, with the variables they use held natively for
// the stretch and written back to their lists before the general loop goes
// on. The general loop hands over at an instruction; the stretch ends where
// anything else would run, with the stack as the general loop would have it.
inline constexpr int kRulFastNames = 16;
struct RulFastProgram;
struct RulFastRun {
  std::shared_ptr<RulFastProgram> program;
  const uint8_t* noStart = nullptr;  // per offset: 1 where no stretch can start
  size_t length = 0;
  uint32_t checkedAt = 0;  // rulCodeUnlocks() when the bytes were last compared
  bool stale = true;       // compare the bytes again before the next stretch
  bool off = false;        // given up for this run
  NameId names[kRulFastNames] = {};
};
// How a stretch ended: the general loop goes on at `resume`; with traceAt
// the user asked to stop at the jump at `jumpAt`, whose line is shown first.
struct RulFastExit {
  size_t resume = 0;
  size_t jumpAt = 0;
  bool traceAt = false;
  bool statement = false;  // a statement ran (the trace-next flag is set)
  bool ran = false;        // false: nothing done, the general loop takes the instruction
};
inline bool rulFastMayStart(const RulFastRun& f, size_t offset) {
  return !f.off && (!f.noStart || (offset < f.length && !f.noStart[offset]));
}
StatusCode rulFastRun(RulFastRun* run, RuleCodeRecord* code, size_t offset, RulFastExit* exit);

// Printing: the statements 38, 71 and 72, printing into a file for ops 53
// and 54 (the run seam's default), their supporting operations and the
// question and input built-ins 14, 15, 70 and 71.
StatusCode rulSelectPrinter(AttrValue* name, AttrValue* toFile, AttrValue* portOrFile);
StatusCode rulStmtPrint(AttrValue* summary);
StatusCode rulStmtPrintFolder(AttrValue* summary, AttrValue* skipRead, AttrValue* folder);
StatusCode rulPrintCurrent();
StatusCode rulPrintIntoFile(const uint8_t* file, bool append);
StatusCode rulValueToLine(AttrValue* value);
StatusCode rulPrintOneMessage(MsgHandle message, bool summary, bool skipRead);
StatusCode rulPrintSummaryHeader(FolderHandle folder, bool summary, bool skipRead);
StatusCode rulPrintFolderMessages(FolderHandle folder, bool summary, bool skipRead);
StatusCode rulPrintSummaryLine(FolderHandle folder, const MsgId& id);
StatusCode rulBiAsk2(uint16_t argc, AttrValue* result);
StatusCode rulBiAsk3(uint16_t argc, AttrValue* result);
StatusCode rulBiInput(uint16_t argc, AttrValue* result);
StatusCode rulBiInput2(uint16_t argc, AttrValue* result);

namespace rulint {
// The interpreter's seams (rulSetRunSeams), defaults filled in.
const RulRunSeams& runSeams();
// Multiplications made by the last long power (for tests).
uint32_t powerMultiplications();
// Test hook: the accelerated form on (the start) or off.
void setFastRuns(bool on);
bool fastRuns();
// Stretches the accelerated form has run, and runs of its flat sequences
// of quick blocks (for tests).
uint32_t fastStretches();
uint32_t fastChains();
}  // namespace rulint
