// The compile driver and the table-driven LALR(1) parser: the grammar's
// tables come from "HEXA" 256 (written by res/tools/make_rulegrammar.py), and
// each reduction runs one action that writes code through the emitter.
#include <cstring>

#include "rulcompint.h"
#include "rulgram.h"
#include "ruleint.h"

namespace {

constexpr uint16_t kParseDepth = 150;

struct Tables {
  std::vector<uint8_t> grammar, second, keywords, builtins;
  bool loaded = false;
  bool located = false;
  // Thresholds and sub-table starts, read from the table.
  int32_t D = 0, S = 0, B = 0, lastAction = 0, rules = 0, actions = 0;
  int32_t sub[7] = {};
};
Tables gTables;

int16_t word(int32_t i) {
  const std::vector<uint8_t>& g = gTables.grammar;
  if (i < 0 || size_t(i) * 2 + 1 >= g.size()) rulOutFail(kRulBadProgram);
  return int16_t(uint16_t(g[size_t(i) * 2] | (g[size_t(i) * 2 + 1] << 8)));
}

StatusCode locate() {
  const std::vector<uint8_t>& g = gTables.grammar;
  auto at = [&](int32_t i) -> int32_t {
    if (i < 0 || size_t(i) * 2 + 1 >= g.size()) return -1;
    return int16_t(uint16_t(g[size_t(i) * 2] | (g[size_t(i) * 2 + 1] << 8)));
  };
  const int32_t n = at(0);
  if (n < 7 || at(n + 6) < 0) return kRulBadProgram;
  gTables.D = at(1);
  gTables.S = at(2);
  gTables.B = at(3);
  gTables.lastAction = at(4);
  gTables.rules = at(5);
  gTables.actions = n + at(6);
  for (int k = 0; k < 7; ++k) gTables.sub[k] = n + at(n + k);
  if (gTables.D < 1 || gTables.S < gTables.D || gTables.B < 0 || gTables.B > gTables.S || gTables.rules < 1)
    return kRulBadProgram;
  gTables.located = true;
  return 0;
}

// ---- the parser -----------------------------------------------------------------------------

struct Parser {
  int16_t states[kParseDepth];
  int32_t values[kParseDepth];
  uint16_t depth = 0;
  int32_t token = -1;  // none waiting
  int32_t tokenValue = -1;
};

void push(Parser& p, int32_t state, int32_t value) {
  if (p.depth >= kParseDepth) rulOutFail(kRulLimit);
  p.states[p.depth] = int16_t(state);
  p.values[p.depth] = value;
  ++p.depth;
}

void readToken(Parser& p) {
  if (p.token >= 0) return;
  const int32_t t = rulNextToken();
  p.token = t < 0 ? 0 : t;
  p.tokenValue = rulTokenValue();
}

void blockEndMarker() {
  const RulBlock* b = rulTopBlock();
  const uint16_t count = b ? b->count : 0;
  if (count > 255) {
    rulEmitByte(opBlockEndLong);
    rulEmitU16(count);
    rulRaiseLevel(2);
  } else {
    rulEmitByte(opBlockEnd);
    rulEmitByte(uint8_t(count));
  }
}

uint16_t topCount() {
  const RulBlock* b = rulTopBlock();
  return b ? b->count : 0;
}

// Runs the action of a reduction; v[0] is $1. The result is the new value.
int32_t act(uint16_t action, int32_t arg, const int32_t* v, uint16_t n, int32_t value) {
  auto $ = [&](uint16_t k) { return k >= 1 && k <= n ? v[k - 1] : -1; };
  switch (action) {
    case kActNone: return value;
    case kActEnd: rulEmitByte(opEnd); return -1;
    case kActCondStart:
      rulEmitByte(opSectionMark);
      rulSetSectionStart(4);
      rulEmitJumpForward(opJumpIfFalseKeep);
      rulPushBlock(opSectionMark);
      return -1;
    case kActCondEnd:
      blockEndMarker();
      rulPopBlock();
      rulSetSectionStart(6);
      rulPatchJump(0);
      rulEmitByte(opEnd);
      return -1;
    case kActCount: rulCountStatement(); return value;
    case kActComment: {
      const uint8_t* text = rulCommentText();
      rulEmitByte(opComment);
      rulEmitPString(text);
      rulRaiseLevel(2);
      rulCountStatement();
      return -1;
    }
    case kActOp: rulEmitByte(uint8_t(arg)); return -1;
    case kActQuit: rulEmitByte(opQuit); rulRaiseLevel(3); return -1;
    case kActLeave:
      rulEmitExitLoop();
      rulEmitByte(opExitLoopMark);
      rulRaiseLevel(3);
      return -1;
    case kActDeclare: {
      const RulCallFrame* f = rulTopCallFrame();
      const uint8_t count = f ? f->argc : 0;
      rulPopCallFrame();
      rulEmitByte(uint8_t(arg));
      rulEmitByte(count);
      rulRaiseLevel(2);
      return -1;
    }
    case kActListStart: rulListCount(true); return value;
    case kActListNext: rulListCount(false); return value;
    case kActIfStart:
      rulEmitJumpForward(opJumpIfFalse);
      rulPushBlock(opIfMark);
      return -1;
    case kActElse:
      rulPatchJump(6);
      rulEmitJumpForward(opJump);
      rulEmitByte(opElseMark);
      rulEmitU16(topCount());
      if (RulBlock* b = rulTopBlock()) b->count = 0;
      return -1;
    case kActIfEnd:
      rulEmitByte(opEndIfMark);
      rulEmitU16(topCount());
      rulPatchJump(0);
      rulPopBlock();
      return -1;
    case kActPosition: return rulOutPos();
    case kActWhileStart:
      rulEmitJumpForward(opJumpIfFalse);
      rulPushBlock(opWhileEnd);
      return value;
    case kActWhileEnd:
      rulPatchJump(7);
      rulPatchExits(7);
      rulEmitJumpBack(opJump, $(1));
      rulEmitByte(opLoopEndMark);
      rulEmitU16(topCount());
      rulEmitByte(opWhileEnd);
      rulPopBlock();
      rulRaiseLevel(2);
      return -1;
    case kActRepeatStart:
      rulPushBlock(opRepeatEnd);
      return rulOutPos();
    case kActRepeatEnd:
      rulPatchExits(4);
      rulEmitJumpBack(opJumpIfFalse, $(1));
      rulEmitByte(opRepeatEnd);
      rulPopBlock();
      rulRaiseLevel(3);
      return -1;
    case kActForBegin: {
      static const uint8_t kLeave[4] = {uint8_t(opEndForEachMessage), uint8_t(opEndForEachFolder),
                                        uint8_t(opEndForEachElement),
                                        uint8_t(opEndForEachNumber)};
      rulEmitForEachBegin(kLeave[arg & 3], uint8_t(arg & 3));
      return -1;
    }
    case kActForEnd: {
      const RulBlock* b = rulTopBlock();
      rulEmitForEachEnd(b ? b->kind : uint8_t(opEndForEachMessage));
      return -1;
    }
    case kActLogic:
      rulEmitByte(uint8_t(arg));
      rulPatchJump(0);
      return -1;
    case kActJumpKeep: rulEmitJumpForward(uint8_t(arg)); return -1;
    case kActCall: rulEmitBuiltinCall(); return -1;
    case kActAddInStart: {
      rulTagLiteral($(2), 15);
      rulTagLiteral($(3), 13);
      rulPushCallFrame();
      RulCallFrame* f = rulTopCallFrame();
      f->kind = 1;
      f->number = 0xFFFF;
      rulRaiseLevel(2);
      return -1;
    }
    case kActAddIn: rulEmitAddInCall(); return -1;
    case kActValue: return arg;
    case kActOrValue: return $(1) | $(2);
    case kActLaunch: rulEmitLaunch(uint8_t(arg), $(n - 1), uint8_t($(n))); return -1;
    case kActArgument: {
      RulCallFrame* f = rulTopCallFrame();
      if (!f) rulOutFail(kRulBadProgram);
      if (f->kind == 0 && f->number == 0) rulEmitCondArg();
      if (f->argc == 255) rulOutFail(kRulLimit);
      ++f->argc;
      return -1;
    }
    default: rulOutFail(kRulBadProgram);
  }
}

// ---- the compile --------------------------------------------------------------------------------

struct CompileRun {
  MemHandle source = nullptr;
  MemHandle program = nullptr;
  RuleCompileResult* result = nullptr;
  int32_t sourceSize = 0;
};

StatusCode compileWork(void* context) {
  CompileRun& run = *static_cast<CompileRun*>(context);
  if (StatusCode st = rulLockCompilerTables()) return st;
  if (StatusCode st = rulOutOpen(0)) return st;
  rulOutSetByteAt(1, kRulHeaderSize);
  if (StatusCode st = rulParse()) return st;
  rulOutFlush(true);
  std::vector<uint8_t> code = rulOutBlock();
  rulFixJumps(code.data(), code.size());
  if (code.size() > 512 || run.sourceSize > 1024) rulRaiseLevel(2);
  MemHandle h = nullptr;
  if (StatusCode st = memPtrToHand(code.data(), &h, int16_t(code.size()))) rulOutFail(st == 101 ? kRulLimit : st);
  run.program = h;
  run.result->length = uint16_t(code.size());
  return 0;
}

}  // namespace

// 0 when the source is a sentence of the grammar, 1166 at the first error.
StatusCode rulParse() {
  const Tables& t = gTables;
  Parser p;
  push(p, 0, -1);
  for (;;) {
    const int32_t state = p.states[p.depth - 1];
    int32_t rule = -1;
    if (state >= t.S) {
      rule = state - t.B;
    } else {
      const int32_t start = word(t.sub[3] + state);
      if (word(t.sub[2] + start) >= 0) {
        readToken(p);
        int32_t target = -1;
        for (int32_t i = 0;; ++i) {
          const int32_t tok = word(t.sub[2] + start + i);
          if (tok < 0 || tok < p.token) break;
          if (tok == p.token) {
            target = ~word(t.sub[2] + start - 1 - i);
            break;
          }
        }
        if (target >= 0) {
          const int32_t value = p.tokenValue;
          p.token = -1;
          push(p, target, value);
          continue;
        }
      }
      if (state >= t.D) return kRulSyntax;
      const int32_t d = word(t.sub[0] + state);
      if (d >= 0) {
        rule = d;
      } else {
        readToken(p);
        const int32_t list = t.sub[1] + ~d;
        for (int32_t k = 0;; k += 2) {
          const int32_t tok = word(list + k);
          if (tok < 0 || tok == p.token) {
            rule = word(list + k + 1);
            break;
          }
        }
      }
    }
    if (rule < 0 || rule >= t.rules) rulOutFail(kRulBadProgram);
    if (rule == 0) return 0;
    const int32_t n = word(t.sub[6] + rule);
    if (n < 0 || n >= p.depth) rulOutFail(kRulBadProgram);
    const int32_t* v = p.values + (p.depth - n);
    int32_t value = n > 0 ? v[0] : -1;
    if (rule <= t.lastAction) {
      const uint16_t action = uint16_t(word(t.actions + 2 * rule));
      value = act(action, word(t.actions + 2 * rule + 1), v, uint16_t(n), value);
    }
    p.depth = uint16_t(p.depth - n);
    const int32_t from = p.states[p.depth - 1];
    const int32_t g = t.sub[4] + word(t.sub[5] + rule);
    int32_t target = ~word(g);
    for (int32_t i = 0;; ++i) {
      const int32_t f = word(g + 1 + i);
      if (f < 0 || f < from) break;
      if (f == from) {
        target = ~word(g - 1 - i);
        break;
      }
    }
    if (target < 0) rulOutFail(kRulBadProgram);
    push(p, target, value);
  }
}


StatusCode rulLoadCompilerTables() {
  if (gTables.loaded) return 0;
  Tables t;
  if (StatusCode st = rulint::loadResource("HEXA", 256, &t.grammar)) return st;
  if (StatusCode st = rulint::loadResource("HEXA", 270, &t.second)) return st;
  if (StatusCode st = rulint::loadResource("STR#", 258, &t.keywords)) return st;
  if (StatusCode st = rulint::loadResource("STR#", 272, &t.builtins)) return st;
  t.loaded = true;
  gTables = std::move(t);
  return 0;
}

StatusCode rulLockCompilerTables() {
  if (StatusCode st = rulLoadCompilerTables()) return st;
  if (!gTables.located) return locate();
  return 0;
}

int16_t rulFindKeywordIndex(const uint8_t* name) {
  const std::vector<uint8_t>& k = gTables.keywords;
  return k.empty() ? int16_t(intlFindIndString(name, 258)) : int16_t(intlFindIndStringBlock(name, k.data(), k.size()));
}

int16_t rulFindBuiltinNumber(const uint8_t* name) {
  const std::vector<uint8_t>& b = gTables.builtins;
  if (b.empty()) return rulLookupKeyword(name);
  const int index = intlFindIndStringBlock(name, b.data(), b.size());
  if (index <= 0 || index > kRulBuiltinCount) return -1;
  const int16_t number = int16_t(index - 1);
  rulRaiseLevel(number > 88 ? 4 : number > 64 ? 2 : 0);
  return number;
}

// The tables are the compiler's own copies: nothing moves under a lock, so
// only the bookkeeping of the levels remains.
void rulUnlockCompilerTables(int16_t level) { (void)level; }

StatusCode rulCompile(MemHandle source, MemHandle* program, RuleCompileResult* result) {
  RuleCompileResult scratch;
  RuleCompileResult& r = result ? *result : scratch;
  r = RuleCompileResult{};
  r.errorPosition = -1;
  r.spare1 = -1;
  if (program) *program = nullptr;
  RuleEngineContext* ctx = rulCurrentContext();
  if (!program || !ctx) return 22;

  CompileRun run;
  run.source = source;
  run.result = &r;
  run.sourceSize = source ? memGetHandleSizeLong(source) : 0;

  IntlCatchBuffer* buffer = nullptr;
  if (StatusCode st = intlNewCatchBuffer(&buffer, nullptr, nullptr)) return st;
  IntlCatchBuffer* previous = ctx->catchBuffer;
  const uint8_t previousLevel = ctx->compileLevel;
  ctx->catchBuffer = buffer;
  ctx->compileLevel = 0;
  rulEmitterReset();
  StatusCode st = rulLexOpen(source);
  if (st == 0) st = intlCatch(buffer, compileWork, &run);
  const uint8_t level = std::max(rulRequiredLevel(), ctx->compileLevel);
  if (st) {
    r.errorPosition = int16_t(rulErrorPosition());
    memDisposeHandle(run.program);
    run.program = nullptr;
    r.length = 0;
  } else {
    r.level = level;
    *program = run.program;
  }
  rulUnlockCompilerTables(-1);
  ctx->catchBuffer = previous;
  ctx->compileLevel = st ? previousLevel : level;
  intlDisposeCatchBuffer(buffer);
  rulLexClose();
  rulOutClose();
  rulEmitterReset();
  return st;
}

StatusCode rulCompileToBuffer(const uint8_t* text, uint16_t length, uint8_t* buffer, uint16_t size,
                              RuleCompileResult* result) {
  MemHandle source = nullptr;
  if (StatusCode st = memPtrToHand(text, &source, int16_t(length))) return st;
  MemHandle program = nullptr;
  StatusCode st = rulCompile(source, &program, result);
  if (st == 0) {
    const int32_t n = memGetHandleSizeLong(program);
    if (n > size) {
      st = kRulLimit;
    } else {
      st = memCopyOut(program, buffer, int16_t(n));
    }
  }
  memDisposeHandle(program);
  memDisposeHandle(source);
  return st;
}

int16_t rulFindCStringInHandle(MemHandle list, const char* text) {
  if (!list) return -1;
  const uint8_t* block = memLockHandle(list);
  if (!block) return -1;
  const int index = intlFindIndCStringBlock(text, block, size_t(memGetHandleSizeLong(list)));
  memUnlockHandle(list);
  return int16_t(index > 0 ? index - 1 : -1);
}
