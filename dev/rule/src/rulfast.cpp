// The accelerated form of a run: a program block decoded once into
// straight-line stretches over native longs and booleans, run beside the
// general loop of rulrun.cpp and never instead of it.
//
// A decoded block starts at an instruction offset and runs, through
// unconditional jumps, to a conditional jump, a cut, or the first
// instruction it does not take (anything but long and
// boolean literals, variable names, the long operators, comparisons of two
// longs, not, and, or, discard, the step of a range loop and assignment to
// a variable). What the general loop would keep on the value stack is kept
// in registers while the stretch runs; every point where the stretch may
// hand back to the general loop carries the stack as the general loop
// would have it there, and it is pushed byte for byte before the general
// loop goes on at that very instruction. The variables a stretch reads or
// writes are taken from their lists once and written back with
// rulSetVariable before the general loop, a trace line or the end of the
// run can look at them. The poll is asked where the general loop asks it
// (before every statement, every unconditional jump and every backward
// jump taken); a poll that asks to stop ends the stretch.
//
// Blocks of only the commonest shapes (a variable stepped by a constant,
// a variable or such a step compared with a constant, a range loop's step,
// unconditional jumps) have a quick form without the general op's checks,
// run while their variables hold longs; the quick blocks reached from one
// are laid out flat as one sequence whose ends lead straight to the next
// step, so a loop of them runs without going back through the blocks.
//
// Decoded blocks are kept per program, keyed by the handle and compared
// byte for byte with the program before they are used after anything may
// have changed it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "nmt.h"
#include "rulrunint.h"

using rulint::gCurrent;

namespace {

// What the decoded stack holds in place of an entry.
enum Kind : uint8_t { kConst, kTemp, kVar, kEmpty };
constexpr uint8_t kLong = uint8_t(kValLong), kBool = uint8_t(kValBool);
// A variable's cell before it is taken from its list, when no list holds
// it, and when it holds anything but a plain long or boolean.
constexpr uint8_t kUnloaded = 0xFE, kAbsent = 0xFD, kUnsuitable = 0xFC;

struct Operand {
  uint8_t kind = kConst;
  uint8_t type = kLong;  // of a constant or a temporary
  uint16_t reg = 0;      // a variable: its name index; a temporary: its register
  int32_t value = 0;     // a constant
};
using Snapshot = std::vector<Operand>;

enum IrCode : uint8_t {
  irName,     // a variable name: its id found (added to the name table as the literal does)
  irArith,    // dst = a (sub) b on longs
  irCompare,  // dst = a (sub) b, two longs compared
  irNegate,
  irPlus,
  irNot,
  irLogical,  // and, or: the right operand as a boolean
  irPopLong,  // the stack's top entry, a plain long
  irPopBool,
  irDrop,     // the stack's top entry popped and freed
  irForNext,  // the next step of the innermost range loop
  irAssign,   // variable a := b
  irJump,     // an unconditional jump, its target decoded on in the same block (next)
};

// Checks of a variable operand: it must hold a long, a boolean, or either.
enum Check : uint8_t { cNone, cLong, cBool, cPlain };

struct Op {
  uint8_t code = 0;
  uint8_t sub = 0;  // the opcode of an operator
  uint8_t ca = cNone, cb = cNone;
  uint8_t ka = 0, kb = 0;  // 1: the operand is the constant ia or ib (irJump ka: spill first)
  uint8_t tb = kLong;      // the static type of operand b (assignment)
  uint16_t dst = 0, a = 0, b = 0;
  int32_t ia = 0, ib = 0;
  uint16_t at = 0, next = 0;     // the instruction and the one after it
  uint32_t snap = 0, after = 0;  // the stack before and after it
  // An addition, subtraction or multiplication just before, whose result
  // only this op takes, done first by this op (fused): its operands, its
  // result's register, its instruction and stack.
  uint8_t fused = 0, fsub = 0, fka = 0, fkb = 0, fca = cNone, fcb = cNone;
  uint16_t fa = 0, fb = 0, fdst = 0, fat = 0;
  int32_t fia = 0, fib = 0;
  uint32_t fsnap = 0;
};

// An op of a block's quick form: an assignment v := w + add (its op for
// the way out) or an unconditional jump.
struct QuickOp {
  uint8_t jump = 0;
  uint16_t var = 0, from = 0;
  int64_t add = 0;
  const Op* op = nullptr;
};

struct Block;

// Quick blocks laid out one after another as one sequence of steps: an
// end's two ways lead to a step of the sequence or out of it (a block, or
// an offset whose block is not decoded yet). Built once a block's quick
// form has run, of the blocks already decoded.
enum ChainCode : uint8_t { kcStep, kcJump, kcCompareStep, kcCompareVar, kcLoop };
struct ChainStep;
struct ChainWay {
  const ChainStep* step = nullptr;  // the step it goes on at; null: out of the sequence
  int32_t index = -1;               // the same as an index, while the chain is built
  Block* block = nullptr;
  uint16_t at = 0;
  bool poll = false;  // a backward jump taken: the poll is asked
};
struct ChainStep {
  uint8_t code = kcStep;
  uint8_t outcomes = 0;
  uint16_t var = 0, from = 0;
  int64_t add = 0;
  int32_t bound = 0;  // a comparison's constant
  uint16_t termAt = 0;
  const Op* op = nullptr;
  const Block* block = nullptr;  // whose snapshots the way out takes
  ChainWay ways[2];  // an end's ways by its value: false, true
};
struct Chain {
  std::vector<ChainStep> steps;
  uint32_t guards = 0;
  uint32_t peak = 0;  // the most stack room the general loop would need in any of its blocks
};

// How a block ends: the general loop's instruction, a conditional jump
// (which may carry the comparison or the loop step that gives its operand:
// tCompare, tForNext), or a cut where the next block goes on.
enum Term : uint8_t { tExit, tCond, tFall, tCompare, tForNext };

constexpr int kNames = kRulFastNames;
constexpr uint8_t kSettled = 0xFF;  // the end's value found by its quick shape
constexpr uint32_t kLoopHeld = 1u << kNames;
static_assert(kNames < 32, "the names' bits and the loop's fit in one mask");
constexpr size_t kGoOn = ~size_t(0);  // a stretch's resume while it runs
uint32_t gStretches = 0;
uint32_t gChains = 0;
constexpr uint16_t kMaxRegs = 256;
constexpr int kMaxInstructions = 64;

struct Block {
  std::vector<Op> ops;
  std::vector<Op> resolved;  // ops without the name lookups, once every name has its id
  uint32_t nameMask = 0;     // the names whose ids the lookups find
  std::vector<Snapshot> snaps;
  uint16_t regs = kNames;
  uint32_t peak = 0;  // bytes the stretch's own entries may take on the stack
  uint8_t term = tExit;
  uint8_t jump = 0;  // the jump opcode
  uint8_t condCheck = cNone;
  Operand cond;
  Op fused;  // tCompare, tForNext
  uint16_t termAt = 0, target = 0, next = 0;
  uint32_t termSnap = 0;  // the stack at the jump, its operand taken (before it: condSnap)
  uint32_t condSnap = 0;
  Block* targetBlock = nullptr;  // found on the first jump
  Block* nextBlock = nullptr;
  bool spillTerm = false, keep = false, onTrue = false, backward = false;
  // The common shapes of the resolved ops and of the end, run without the
  // general op's flags once their variables are seen to hold longs (quick
  // per op, quickTerm); qNone: the general form.
  std::vector<uint8_t> quick;
  uint8_t quickTerm = 0;
  uint8_t outcomes = 0;  // of the end's comparison
  // Every op and the end quick, nothing to push: the whole block runs in
  // its quick form once the variables of `guards` hold longs (and, ending
  // in a loop step, the loop's variable is held here).
  bool pure = false;
  std::vector<QuickOp> steps;
  uint32_t guards = 0;  // by name index; kLoopHeld: the loop step's variable
  std::unique_ptr<Chain> chain;  // the quick blocks reached from here, laid out flat
  bool chained = false;          // chain tried
};

// The quick shapes.
enum Quick : uint8_t {
  qNone,
  qAssignStep,  // v := w + c or v := w - c (a long constant)
  qJump,        // an unconditional jump with nothing to spill
  qCompareVar,  // a long variable against a constant (tCompare)
  qCompareStep, // w + c or w - c against a constant (tCompare)
};

}  // namespace

struct RulFastProgram {
  MemHandle handle = nullptr;
  std::vector<uint8_t> bytes;
  std::vector<int32_t> blockAt;  // per offset: the block starting there, -1 none yet
  std::vector<uint8_t> noStart;
  std::vector<std::unique_ptr<Block>> blocks;
  std::vector<std::vector<uint8_t>> names;  // name instructions' kind, length and name
  std::vector<std::vector<uint8_t>> spellings;  // the same names as PStrs
};

namespace {

// ---- decoding ----------------------------------------------------------------------------

uint32_t entryBytes(const Operand& o) {
  if (o.kind == kEmpty) return 4;
  if (o.kind == kVar) return 6;
  return o.type == kBool ? 6 : 8;
}

bool isTrueLiteral(uint8_t op) {
  switch (op) {
    case opTrue: case opKeyTrue9: case opKeyTrue98: case opKeyTrue101: case opKeyTrue105: case opKeyTrue107:
    case opKeyTrue108: case opKeyTrue111: case opKeyTrue155: case opKeyTrue157: case opKeyTrue161:
    case opKeyTrue162:
      return true;
    default: return false;
  }
}

bool isFalseLiteral(uint8_t op) {
  switch (op) {
    case opFalse: case opKeyFalse10: case opKeyFalse99: case opKeyFalse100: case opKeyFalse102:
    case opKeyFalse106: case opKeyFalse109: case opKeyFalse110: case opKeyFalse156: case opKeyFalse158:
    case opKeyFalse160:
      return true;
    default: return false;
  }
}

// The name index of a variable-name instruction; -1 when the table is full.
int nameIndex(RulFastProgram& p, const uint8_t* ip) {
  const size_t n = size_t(2) + ip[2];
  for (size_t i = 0; i < p.names.size(); ++i) {
    if (p.names[i].size() == n && std::memcmp(p.names[i].data(), ip + 1, n) == 0) return int(i);
  }
  if (p.names.size() >= size_t(kNames)) return -1;
  p.names.emplace_back(ip + 1, ip + 1 + n);
  std::vector<uint8_t> spelling(256, 0);
  spelling[0] = ip[2];
  std::memcpy(spelling.data() + 1, ip + 3, ip[2]);
  p.spellings.push_back(spelling);
  return int(p.names.size() - 1);
}

class Decoder {
 public:
  Decoder(RulFastProgram& p, Block& b) : p_(p), b_(b) {}

  void decode(size_t start) {
    const uint8_t* base = p_.bytes.data();
    const uint8_t* end = base + p_.bytes.size();
    size_t at = start;
    for (int count = 0;; ++count) {
      if (at >= p_.bytes.size()) return exitAt(at);
      const uint8_t op = base[at];
      if (op >= kRulOpcodeCount) return exitAt(at);
      StatusCode st = 0;
      const uint16_t n = rulInstrLength(base + at, end, true, &st);
      const uint8_t a0 = OpcodeAttributes[op][0], a1 = OpcodeAttributes[op][1];
      if (st || (n == 0 && op != opEnd)) return exitAt(at);
      if (a0 & kOpMarker) {
        at += n;
        continue;
      }
      if (count >= kMaxInstructions || b_.regs + 4 > kMaxRegs) return fallTo(at);
      size_t next = at + n;
      if (!instruction(op, a0, a1, at, &next)) return;
      at = next;
    }
  }

 private:
  RulFastProgram& p_;
  Block& b_;
  Snapshot st_;
  uint32_t depth_ = 0;

  uint32_t snap() {
    b_.snaps.push_back(st_);
    return uint32_t(b_.snaps.size() - 1);
  }
  void push(Operand o) {
    st_.push_back(o);
    depth_ += entryBytes(o);
    b_.peak = std::max(b_.peak, depth_);
  }
  Operand pop() {
    Operand o = st_.back();
    st_.pop_back();
    depth_ -= entryBytes(o);
    return o;
  }
  uint16_t reg() { return b_.regs++; }
  static Operand constant(uint8_t type, int32_t value) { return Operand{kConst, type, 0, value}; }
  static void operandA(Op& o, const Operand& v) {
    o.a = v.reg;
    o.ka = v.kind == kConst;
    o.ia = v.value;
  }
  static void operandB(Op& o, const Operand& v) {
    o.b = v.reg;
    o.kb = v.kind == kConst;
    o.ib = v.value;
  }
  // Takes the arithmetic op just emitted into o when o is what takes its result.
  void fuseArith(Op& o, bool intoA, bool intoB) {
    if (b_.ops.empty()) return;
    const Op& last = b_.ops.back();
    if (last.code != irArith || last.fused || (last.sub != opAdd && last.sub != opSubtract && last.sub != opMultiply))
      return;
    const bool a = intoA && !o.ka && o.ca == cNone && o.a == last.dst;
    const bool b = intoB && !o.kb && o.cb == cNone && o.b == last.dst;
    if (!a && !b) return;
    o.fused = 1;
    o.fsub = last.sub;
    o.fka = last.ka;
    o.fkb = last.kb;
    o.fca = last.ca;
    o.fcb = last.cb;
    o.fa = last.a;
    o.fb = last.b;
    o.fia = last.ia;
    o.fib = last.ib;
    o.fdst = last.dst;
    o.fat = last.at;
    o.fsnap = last.snap;
    b_.ops.pop_back();
  }
  void exitAt(size_t at) {
    b_.term = tExit;
    b_.termAt = uint16_t(at);
    b_.termSnap = snap();
  }
  void fallTo(size_t at) {
    b_.term = tFall;
    b_.termAt = b_.next = uint16_t(at);
    b_.termSnap = snap();
  }
  // Brings `count` operands onto the decoded stack, taking what it lacks from
  // the stack below as plain values of `type`.
  bool operands(size_t count, uint8_t popCode, size_t at) {
    while (st_.size() < count) {
      Op o;
      o.code = popCode;
      o.at = uint16_t(at);
      o.snap = snap();
      o.dst = reg();
      b_.ops.push_back(o);
      const Operand t{kTemp, uint8_t(popCode == irPopLong ? kLong : kBool), o.dst, 0};
      st_.insert(st_.begin(), t);
      depth_ += entryBytes(t);
      b_.peak = std::max(b_.peak, depth_);
    }
    return true;
  }
  // The check a long (or boolean) operand needs; false when it cannot be one.
  static bool checkFor(const Operand& o, uint8_t type, uint8_t* check) {
    *check = cNone;
    if (o.kind == kEmpty) return false;
    if (o.kind == kVar) {
      *check = type == kLong ? cLong : cBool;
      return true;
    }
    return o.type == type;
  }
  uint16_t jumpTarget(size_t at, bool* ok) {
    const uint8_t* ip = p_.bytes.data() + at;
    const uint16_t offset = uint16_t((ip[1] << 8) | ip[2]);
    const uint16_t to = uint16_t(uint32_t(at + 1) + offset);
    *ok = to >= kRulHeaderSize && to < p_.bytes.size();
    return to;
  }

  bool instruction(uint8_t op, uint8_t a0, uint8_t a1, size_t at, size_t* nextAt) {
    const size_t next = *nextAt;
    const uint8_t* ip = p_.bytes.data() + at;
    if (op == opLong) {
      push(constant(kLong, int32_t((uint32_t(ip[1]) << 24) | (uint32_t(ip[2]) << 16) | (uint32_t(ip[3]) << 8) | ip[4])));
      return true;
    }
    if (op == opNamedConst || op == opNamedConst2) {
      push(constant(kLong, int16_t(uint16_t((ip[1] << 8) | ip[2]))));
      return true;
    }
    if (isTrueLiteral(op) || isFalseLiteral(op)) {
      push(constant(kBool, isTrueLiteral(op) ? 1 : 0));
      return true;
    }
    if (op == opNull || op == opKeyNull8 || op == opKeyNull96 || op == opKeyNull97) {
      push(Operand{kEmpty, 0, 0, 0});
      return true;
    }
    if (op == opTypedText && ip[1] == kNmtVariableName) {
      const int k = nameIndex(p_, ip);
      if (k < 0) {
        exitAt(at);
        return false;
      }
      Op o;
      o.code = irName;
      o.a = uint16_t(k);
      o.at = uint16_t(at);
      o.snap = snap();
      b_.ops.push_back(o);
      b_.nameMask |= 1u << k;
      push(Operand{kVar, 0, uint16_t(k), 0});
      return true;
    }
    if (a0 & kOpLiteral) {
      exitAt(at);
      return false;
    }
    if (a0 & kOpInfix) {
      const bool arith = op == opAdd || op == opSubtract || op == opMultiply || op == opDivide || op == opPower;
      const bool compare = op >= opEqual && op <= opGreaterEqual;
      if (!arith && !compare) {
        exitAt(at);
        return false;
      }
      operands(2, irPopLong, at);
      Op o;
      o.code = arith ? irArith : irCompare;
      o.sub = op;
      if (!checkFor(st_[st_.size() - 2], kLong, &o.ca) || !checkFor(st_.back(), kLong, &o.cb)) {
        exitAt(at);
        return false;
      }
      o.at = uint16_t(at);
      o.snap = snap();
      operandB(o, pop());
      operandA(o, pop());
      o.dst = reg();
      if (!arith) fuseArith(o, true, true);
      b_.ops.push_back(o);
      push(Operand{kTemp, uint8_t(arith ? kLong : kBool), o.dst, 0});
      return true;
    }
    if (a1 & kOpJump) return jump(op, at, nextAt);
    if (a0 & kOpPrefix) {
      if (op != opPlus && op != opNegate && op != opNot) {
        exitAt(at);
        return false;
      }
      const uint8_t want = op == opNot ? kBool : kLong;
      operands(1, want == kLong ? irPopLong : irPopBool, at);
      Op o;
      o.code = op == opNot ? irNot : op == opPlus ? irPlus : irNegate;
      if (!checkFor(st_.back(), want, &o.ca)) {
        exitAt(at);
        return false;
      }
      o.at = uint16_t(at);
      o.snap = snap();
      operandA(o, pop());
      o.dst = reg();
      b_.ops.push_back(o);
      push(Operand{kTemp, want, o.dst, 0});
      return true;
    }
    if (a0 & kOpLogical) {
      if (op != opAnd && op != opOr) {
        exitAt(at);
        return false;
      }
      // The right operand as a boolean, then the left dropped unresolved.
      operands(1, irPopBool, at);
      Op o;
      o.code = irLogical;
      if (!checkFor(st_.back(), kBool, &o.ca)) {
        exitAt(at);
        return false;
      }
      o.at = uint16_t(at);
      o.snap = snap();
      operandA(o, pop());
      o.dst = reg();
      b_.ops.push_back(o);
      if (!st_.empty()) {
        pop();
      } else {
        // The left operand lies below: it goes as the general loop drops it.
        Op d;
        d.code = irDrop;
        d.at = uint16_t(at);
        d.snap = snap();
        b_.ops.push_back(d);
      }
      push(Operand{kTemp, kBool, o.dst, 0});
      return true;
    }
    if (op == opPop) {
      if (!st_.empty()) {
        pop();
        return true;
      }
      Op o;
      o.code = irDrop;
      o.at = uint16_t(at);
      o.snap = snap();
      b_.ops.push_back(o);
      return true;
    }
    if (op == opForEachNext) {
      Op o;
      o.code = irForNext;
      o.at = uint16_t(at);
      o.snap = snap();
      o.dst = reg();
      b_.ops.push_back(o);
      push(Operand{kTemp, kBool, o.dst, 0});
      return true;
    }
    if (op == opAssign && st_.size() >= 3 && st_[st_.size() - 3].kind == kVar && st_[st_.size() - 2].kind == kEmpty &&
        st_.back().kind != kEmpty) {
      Op o;
      o.code = irAssign;
      o.at = uint16_t(at);
      o.next = uint16_t(next);
      o.snap = snap();
      const Operand value = pop();
      pop();
      o.a = pop().reg;
      operandB(o, value);
      o.cb = value.kind == kVar ? cPlain : cNone;
      o.tb = value.type;
      o.after = snap();
      fuseArith(o, false, true);
      b_.ops.push_back(o);
      return true;
    }
    exitAt(at);
    return false;
  }

  bool jump(uint8_t op, size_t at, size_t* nextAt) {
    const size_t next = *nextAt;
    bool ok = false;
    const uint16_t target = jumpTarget(at, &ok);
    if (!ok || (op != opJump && (op < opJumpIfTrueKeep || op > opJumpIfFalse))) {
      exitAt(at);
      return false;
    }
    b_.jump = op;
    b_.termAt = uint16_t(at);
    b_.target = target;
    b_.next = uint16_t(next);
    if (op == opJump) {
      // The stack goes down as the general loop has it, the poll is asked,
      // and the target's instructions follow in this block.
      Op o;
      o.code = irJump;
      o.at = uint16_t(at);
      o.next = target;
      o.snap = snap();
      o.ka = !st_.empty();
      b_.ops.push_back(o);
      st_.clear();
      *nextAt = target;
      return true;
    }
    operands(1, irPopBool, at);
    if (!checkFor(st_.back(), kBool, &b_.condCheck)) {
      exitAt(at);
      return false;
    }
    b_.term = tCond;
    b_.condSnap = snap();
    b_.cond = pop();
    b_.termSnap = snap();
    if (op == opJumpIfTrueKeep || op == opJumpIfFalseKeep) b_.peak = std::max(b_.peak, depth_ + 6);
    // The comparison or loop step just before, whose result only the jump
    // takes, goes into the jump.
    if (b_.cond.kind == kTemp && !b_.ops.empty() && b_.ops.back().dst == b_.cond.reg &&
        (b_.ops.back().code == irCompare || b_.ops.back().code == irForNext)) {
      b_.fused = b_.ops.back();
      b_.ops.pop_back();
      b_.term = b_.fused.code == irCompare ? tCompare : tForNext;
    }
    return false;
  }
};

// ---- the cache of decoded programs ---------------------------------------------------------

constexpr size_t kCachedPrograms = 8;
std::vector<std::shared_ptr<RulFastProgram>> gPrograms;

bool sameBytes(const RulFastProgram& p, const RuleCodeRecord* code) {
  return p.bytes.size() == code->length && std::memcmp(p.bytes.data(), code->base, code->length) == 0;
}

std::shared_ptr<RulFastProgram> programFor(const RuleCodeRecord* code) {
  for (size_t i = 0; i < gPrograms.size(); ++i) {
    if (gPrograms[i]->handle == code->handle && sameBytes(*gPrograms[i], code)) {
      std::shared_ptr<RulFastProgram> p = gPrograms[i];
      // The most recent first.
      gPrograms.erase(gPrograms.begin() + long(i));
      gPrograms.insert(gPrograms.begin(), p);
      return p;
    }
  }
  auto p = std::make_shared<RulFastProgram>();
  p->handle = code->handle;
  p->bytes.assign(code->base, code->base + code->length);
  p->blockAt.assign(code->length, -1);
  p->noStart.assign(code->length, 0);
  gPrograms.insert(gPrograms.begin(), p);
  if (gPrograms.size() > kCachedPrograms) gPrograms.pop_back();
  return p;
}

// The run's program, its bytes compared again when anything may have
// changed them.
bool ensureProgram(RulFastRun* f, const RuleCodeRecord* code) {
  const uint32_t unlocks = rulCodeUnlocks();
  if (f->program && !f->stale && f->checkedAt == unlocks) return true;
  if (!code->base || code->length < kRulHeaderSize || code->length > 0xFFFF) return false;
  if (!f->program || !sameBytes(*f->program, code)) {
    f->program = programFor(code);
    for (NameId& n : f->names) n = 0;
  }
  f->noStart = f->program->noStart.data();
  f->length = f->program->noStart.size();
  f->checkedAt = unlocks;
  f->stale = false;
  return true;
}

uint8_t outcomesOf(uint8_t op) {
  // The operator's outcomes by the order of its operands: bit 0 less, 1
  // equal, 2 greater.
  switch (op) {
    case opEqual: return 2;
    case opNotEqual: return 5;
    case opLess: return 1;
    case opLessEqual: return 3;
    case opGreater: return 4;
    default: return 6;
  }
}

// A variable plus or minus a constant, fused into o, whose result o takes
// as operand b (intoB) or a.
bool isStep(const Op& o, bool intoB) {
  if (!o.fused || (o.fsub != opAdd && o.fsub != opSubtract)) return false;
  if (o.fka || o.fca != cLong || !o.fkb || o.fcb != cNone) return false;
  return intoB ? (!o.kb && o.cb == cNone && o.b == o.fdst) : (!o.ka && o.ca == cNone && o.a == o.fdst);
}

void lower(Block& b) {
  b.quick.assign(b.resolved.size(), qNone);
  for (size_t i = 0; i < b.resolved.size(); ++i) {
    const Op& o = b.resolved[i];
    if (o.code == irAssign && o.tb == kLong && isStep(o, true)) b.quick[i] = qAssignStep;
    if (o.code == irJump && !o.ka) b.quick[i] = qJump;
  }
  if (b.term == tCompare) {
    const Op& o = b.fused;
    b.outcomes = outcomesOf(o.sub);
    if (!o.fused && !o.ka && o.ca == cLong && o.kb) b.quickTerm = qCompareVar;
    if (o.kb && isStep(o, false)) b.quickTerm = qCompareStep;
  }
  if (b.spillTerm || b.keep || (b.quickTerm == qNone && b.term != tForNext)) return;
  if (std::find(b.quick.begin(), b.quick.end(), qNone) != b.quick.end()) return;
  // A long in a variable implies its name found: the names are guarded too.
  b.guards = b.nameMask;
  auto guard = [&b](uint16_t k) { b.guards |= 1u << k; };
  for (size_t i = 0; i < b.resolved.size(); ++i) {
    const Op& o = b.resolved[i];
    QuickOp q;
    q.op = &o;
    if (b.quick[i] == qJump) {
      q.jump = 1;
    } else {
      q.var = o.a;
      q.from = o.fa;
      q.add = o.fsub == opAdd ? int64_t(o.fib) : -int64_t(o.fib);
      guard(o.a);
      guard(o.fa);
    }
    b.steps.push_back(q);
  }
  if (b.quickTerm == qCompareStep) guard(b.fused.fa);
  if (b.quickTerm == qCompareVar) guard(b.fused.a);
  if (b.term == tForNext) b.guards |= kLoopHeld;
  b.pure = true;
}

Block* decodedAt(RulFastProgram& p, size_t at) {
  if (at >= p.blockAt.size() || p.blockAt[at] < 0) return nullptr;
  return p.blocks[size_t(p.blockAt[at])].get();
}

// The chain of the quick blocks reached from `start` that are decoded now.
std::unique_ptr<Chain> buildChain(RulFastProgram& p, Block* start) {
  auto chain = std::make_unique<Chain>();
  std::vector<Block*> order{start};
  std::vector<int32_t> first;  // per block of order: its first step
  constexpr size_t kMaxBlocks = 16;
  for (size_t i = 0; i < order.size(); ++i) {
    Block* b = order[i];
    chain->guards |= b->guards;
    chain->peak = std::max(chain->peak, b->peak);
    for (uint16_t at : {b->next, b->target}) {
      Block* to = decodedAt(p, at);
      if (to && to->pure && order.size() < kMaxBlocks && std::find(order.begin(), order.end(), to) == order.end())
        order.push_back(to);
    }
  }
  for (Block* b : order) {
    first.push_back(int32_t(chain->steps.size()));
    for (const QuickOp& q : b->steps) {
      ChainStep c;
      c.code = q.jump ? kcJump : kcStep;
      c.var = q.var;
      c.from = q.from;
      c.add = q.add;
      c.op = q.op;
      c.block = b;
      chain->steps.push_back(c);
    }
    ChainStep e;
    e.block = b;
    e.termAt = b->termAt;
    e.outcomes = b->outcomes;
    e.bound = b->fused.ib;
    if (b->quickTerm == qCompareStep) {
      e.code = kcCompareStep;
      e.from = b->fused.fa;
      e.add = b->fused.fsub == opAdd ? int64_t(b->fused.fib) : -int64_t(b->fused.fib);
    } else if (b->quickTerm == qCompareVar) {
      e.code = kcCompareVar;
      e.from = b->fused.a;
    } else {
      e.code = kcLoop;
    }
    // The jump is taken when the value is onTrue.
    ChainWay& taken = e.ways[b->onTrue ? 1 : 0];
    ChainWay& other = e.ways[b->onTrue ? 0 : 1];
    taken.at = b->target;
    taken.poll = b->backward;
    other.at = b->next;
    chain->steps.push_back(e);
  }
  for (ChainStep& c : chain->steps) {
    if (c.code == kcStep || c.code == kcJump) continue;
    for (ChainWay& w : c.ways) {
      w.block = decodedAt(p, w.at);
      const auto it = std::find(order.begin(), order.end(), w.block);
      if (w.block && it != order.end()) w.index = first[size_t(it - order.begin())];
    }
  }
  // The steps do not move from here on.
  for (ChainStep& c : chain->steps) {
    for (ChainWay& w : c.ways) {
      if (w.index >= 0) w.step = chain->steps.data() + w.index;
    }
  }
  return chain;
}

Block* blockAt(RulFastProgram& p, size_t at) {
  if (at >= p.blockAt.size()) return nullptr;
  int32_t i = p.blockAt[at];
  if (i < 0) {
    auto b = std::make_unique<Block>();
    Decoder(p, *b).decode(at);
    for (const Op& o : b->ops) {
      if (o.code != irName) b->resolved.push_back(o);
    }
    b->spillTerm = !b->snaps[b->termSnap].empty();
    b->keep = b->jump == opJumpIfTrueKeep || b->jump == opJumpIfFalseKeep;
    b->onTrue = b->jump == opJumpIfTrueKeep || b->jump == opJumpIfTrue;
    b->backward = b->target <= b->termAt;
    lower(*b);
    p.blocks.push_back(std::move(b));
    i = int32_t(p.blocks.size() - 1);
    p.blockAt[at] = i;
  }
  return p.blocks[size_t(i)].get();
}

// ---- running -----------------------------------------------------------------------------

int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

class Runner {
 public:
  Runner(RulFastRun* f, RuleEngineContext* c, RulFastExit* x) : f_(f), p_(*f->program), c_(c), x_(x) {
    std::memset(type_, kUnloaded, sizeof type_);
  }

  StatusCode run(size_t at) {
    const RulSeams& seams = rulint::seams();
    Block* b = blockAt(p_, at);
    if (!b) return 0;
    if (b->ops.empty() && b->term == tExit && b->termAt == at) {
      // Nothing to take here: the general loop's instruction.
      p_.noStart[at] = 1;
      return 0;
    }
    x_->ran = true;
    ++gStretches;
    resolvedMask_ = 0;
    for (int k = 0; k < kNames; ++k) {
      if (f_->names[k]) resolvedMask_ |= 1u << k;
    }
    auto poll = [&seams] { return seams.pollUi(); };
    for (;;) {
      // Whole quick blocks, one after another, while their guards hold.
      // They write only longs and find no names: what holds at the first
      // holds until the last. The stack room the general loop would need
      // is checked as for a block: without it the general loop takes the
      // block and fails there.
      const uint32_t held = b->pure ? heldMask() : 0;
      if (b->pure && (b->guards & ~held) == 0) {
        if (!b->chained) {
          b->chained = true;
          b->chain = buildChain(p_, b);
        }
        if ((b->chain->guards & ~held) == 0 && freeBytes() > b->chain->peak + 2) {
          const ChainWay* out = nullptr;
          ++gChains;
          if (StatusCode st = runChain(*b->chain, seams, &out); st || !out) return st;
          at = out->at;
          b = out->block ? out->block : blockAt(p_, at);
          if (!b) return leave(at, nullptr);
          continue;
        }
      }
      while (b->pure && (b->guards & ~held) == 0 && freeBytes() > b->peak + 2) {
        for (const QuickOp& q : b->steps) {
          const Op& o = *q.op;
          if (q.jump) {
            if (poll()) return stopAt(o.at, o.next);
            if (!stillFast()) return leave(o.next, nullptr);
            continue;
          }
          const int32_t v = wrap(reg_[q.from] + q.add);
          // The statement's poll, as the general loop asks it.
          const bool stop = poll();
          if (stop) c_->traceFlags |= 1;
          x_->statement = true;
          reg_[q.var] = v;
          dirty_[q.var] = true;
          if (stop || !stillFast()) return leave(o.next, &b->snaps[o.after]);
        }
        bool value;
        if (b->quickTerm == qCompareStep) {
          value = (b->outcomes >> order(step(b->fused), b->fused.ib)) & 1;
        } else if (b->quickTerm == qCompareVar) {
          value = (b->outcomes >> order(reg_[b->fused.a], b->fused.ib)) & 1;
        } else {
          const int k = loopCell_;
          position_ += loop_.step;
          value = position_ >= loop_.start && position_ <= loop_.end;
          if (value) {
            reg_[k] = int32_t(position_);
            dirty_[k] = true;
          }
        }
        if (value != b->onTrue) {
          at = b->next;
        } else {
          at = b->target;
          if (b->backward) {
            if (poll()) return stopAt(b->termAt, at);
            if (!stillFast()) return leave(at, nullptr);
          }
        }
        b = follow(value != b->onTrue ? b->nextBlock : b->targetBlock, at);
        if (!b) return leave(at, nullptr);
      }
      if (freeBytes() <= b->peak + 2) return leave(at, nullptr);
      const bool resolved = !(b->nameMask & ~resolvedMask_);
      const std::vector<Op>& ops = resolved ? b->resolved : b->ops;
      const size_t count = ops.size();
      size_t first = 0;
      if (resolved) {
        // The quick shapes while their variables hold longs; the first op
        // that is not one (or whose variables do not) goes the general way.
        const uint8_t* quick = b->quick.data();
        for (; first < count; ++first) {
          const Op& o = ops[first];
          if (quick[first] == qAssignStep) {
            if (type_[o.fa] != kLong || type_[o.a] != kLong) break;
            const int32_t v = step(o);
            reg_[o.fdst] = v;
            // The statement's poll, as the general loop asks it.
            const bool stop = poll();
            if (stop) c_->traceFlags |= 1;
            x_->statement = true;
            reg_[o.a] = v;
            dirty_[o.a] = true;
            if (stop || !stillFast()) return leave(o.next, &b->snaps[o.after]);
          } else if (quick[first] == qJump) {
            if (poll()) return stopAt(o.at, o.next);
            if (!stillFast()) return leave(o.next, nullptr);
          } else {
            break;
          }
        }
      }
      for (size_t i = first; i < count; ++i) {
        const Op& o = ops[i];
        switch (o.code) {
          case irName:
            if (!f_->names[o.a]) {
              NameId id = 0;
              if (nmtLookup(p_.spellings[o.a].data(), kNmtVariableName, 0, 0, &id) || !id)
                return leave(o.at, &b->snaps[o.snap]);
              for (int k = 0; k < kNames; ++k) {
                if (k != o.a && f_->names[k] == id) {
                  // Two spellings of one variable: left to the general loop.
                  f_->off = true;
                  return leave(o.at, &b->snaps[o.snap]);
                }
              }
              f_->names[o.a] = id;
              resolvedMask_ |= 1u << o.a;
            }
            break;
          case irArith: {
            if (!longs(o)) return leave(o.at, &b->snaps[o.snap]);
            const int32_t l = left(o), r = right(o);
            int32_t v = 0;
            switch (o.sub) {
              case opAdd: v = wrap(int64_t(l) + r); break;
              case opSubtract: v = wrap(int64_t(l) - r); break;
              case opMultiply: v = wrap(int64_t(l) * r); break;
              case opDivide:
                if (r == 0) return leave(o.at, &b->snaps[o.snap]);  // its status from the general loop
                v = wrap(int64_t(l) / r);
                break;
              default:
                if (r < 0) return leave(o.at, &b->snaps[o.snap]);  // a decimal result
                v = rulLongPower(l, r);
                break;
            }
            reg_[o.dst] = v;
            break;
          }
          case irCompare:
            if (o.fused && !fusedArith(o)) return leave(o.fat, &b->snaps[o.fsnap]);
            if (!longs(o)) return leave(o.at, &b->snaps[o.snap]);
            reg_[o.dst] = compare(o) ? 1 : 0;
            break;
          case irNegate:
            if (o.ca && !holds(o.a, kLong)) return leave(o.at, &b->snaps[o.snap]);
            reg_[o.dst] = wrap(-int64_t(left(o)));
            break;
          case irPlus:
            if (o.ca && !holds(o.a, kLong)) return leave(o.at, &b->snaps[o.snap]);
            reg_[o.dst] = left(o);
            break;
          case irNot:
            if (o.ca && !holds(o.a, kBool)) return leave(o.at, &b->snaps[o.snap]);
            reg_[o.dst] = left(o) == 0 ? 1 : 0;
            break;
          case irLogical:
            if (o.ca && !holds(o.a, kBool)) return leave(o.at, &b->snaps[o.snap]);
            reg_[o.dst] = left(o) != 0 ? 1 : 0;
            break;
          case irPopLong: case irPopBool: {
            uint8_t bytes[4] = {};
            const bool isLong = o.code == irPopLong;
            if (!rulPopPlain(isLong ? kValLong : kValBool, bytes, isLong ? 4 : 1))
              return leave(o.at, &b->snaps[o.snap]);
            reg_[o.dst] = isLong ? int32_t(valGet32(bytes)) : bytes[0];
            break;
          }
          case irDrop: {
            AttrValue v;
            const StatusCode st = rulPopRaw(&v);
            rulFreeRunValue(&v);
            if (st) return fail(st);
            break;
          }
          case irForNext: {
            bool produced = false, bailed = false;
            if (StatusCode st = forNext(o, *b, &produced, &bailed)) return st;
            if (bailed) return 0;
            reg_[o.dst] = produced ? 1 : 0;
            break;
          }
          case irAssign: {
            if (o.fused && !fusedArith(o)) return leave(o.fat, &b->snaps[o.fsnap]);
            if (o.cb && !holds(o.b, kLong) && !holds(o.b, kBool)) return leave(o.at, &b->snaps[o.snap]);
            if (type_[o.a] == kUnloaded) load(o.a);
            if (type_[o.a] == kUnsuitable) return leave(o.at, &b->snaps[o.snap]);
            const uint8_t t = o.cb ? type_[o.b] : o.tb;
            const int32_t v = right(o);
            // The statement's poll, as the general loop asks it.
            const bool stop = seams.pollUi();
            if (stop) c_->traceFlags |= 1;
            x_->statement = true;
            if (type_[o.a] == kLong || type_[o.a] == kBool) {
              reg_[o.a] = v;
              type_[o.a] = t;
              dirty_[o.a] = true;
            } else {
              // A new variable goes into its list now, as the statement puts it.
              AttrValue value;
              value.type = t;
              put(&value, t, v);
              if (StatusCode st = rulSetVariable(f_->names[o.a], &value)) return fail(st);
              type_[o.a] = kUnloaded;
            }
            if (stop || !stillFast()) return leave(o.next, &b->snaps[o.after]);
            break;
          }
          case irJump:
            if (o.ka) {
              if (StatusCode st = spill(b->snaps[o.snap])) return fail(st);
            }
            if (seams.pollUi()) return stopAt(o.at, o.next);
            if (!stillFast()) return leave(o.next, nullptr);
            break;
          default: return leave(o.at, &b->snaps[o.snap]);
        }
      }
      bool value = false;
      uint8_t term = b->term;
      if (b->quickTerm == qCompareStep && type_[b->fused.fa] == kLong) {
        const int32_t l = step(b->fused);
        reg_[b->fused.fdst] = l;
        value = (b->outcomes >> order(l, b->fused.ib)) & 1;
        term = kSettled;
      } else if (b->quickTerm == qCompareVar && type_[b->fused.a] == kLong) {
        value = (b->outcomes >> order(reg_[b->fused.a], b->fused.ib)) & 1;
        term = kSettled;
      }
      switch (term) {
        case kSettled: break;
        case tExit: return leave(b->termAt, &b->snaps[b->termSnap]);
        case tFall:
          if (StatusCode st = spill(b->snaps[b->termSnap])) return fail(st);
          at = b->next;
          b = follow(b->nextBlock, at);
          if (!b) return leave(at, nullptr);
          continue;
        case tCompare:
          if (b->fused.fused && !fusedArith(b->fused)) return leave(b->fused.fat, &b->snaps[b->fused.fsnap]);
          if (!longs(b->fused)) return leave(b->fused.at, &b->snaps[b->fused.snap]);
          value = compare(b->fused);
          break;
        case tForNext: {
          const int k = loopCell_;
          if (loopDirty_ && k >= 0 && type_[k] == kLong) {
            // A later step of a loop whose variable is held here.
            position_ += loop_.step;
            value = position_ >= loop_.start && position_ <= loop_.end;
            if (value) {
              reg_[k] = int32_t(position_);
              dirty_[k] = true;
            }
            break;
          }
          bool bailed = false, produced = false;
          if (StatusCode st = forNext(b->fused, *b, &produced, &bailed)) return st;
          if (bailed) return 0;
          value = produced;
          break;
        }
        default:
          if (b->condCheck && !holds(b->cond.reg, kBool)) return leave(b->termAt, &b->snaps[b->condSnap]);
          value = (b->cond.kind == kConst ? b->cond.value : reg_[b->cond.reg]) != 0;
          break;
      }
      // A conditional jump.
      if (b->spillTerm) {
        if (StatusCode st = spill(b->snaps[b->termSnap])) return fail(st);
      }
      if (b->keep) {
        if (rulPushBoolQuick(value)) return fail(kRulCannotPush);
      }
      if (value != b->onTrue) {
        at = b->next;
        b = follow(b->nextBlock, at);
        if (!b) return leave(at, nullptr);
        continue;
      }
      const size_t target = b->target;
      if (b->backward) {
        // A backward jump taken asks the user too.
        if (seams.pollUi()) return stopAt(b->termAt, target);
        if (!stillFast()) return leave(target, nullptr);
      }
      b = follow(b->targetBlock, target);
      at = target;
      if (!b) return leave(at, nullptr);
    }
  }

 private:
  RulFastRun* f_;
  RulFastProgram& p_;
  RuleEngineContext* c_;
  RulFastExit* x_;
  int32_t reg_[kMaxRegs] = {};
  uint8_t type_[kNames];
  bool dirty_[kNames] = {};

  bool stillFast() const { return gCurrent == c_ && !(c_->traceFlags & 3); }

  // Runs a chain whose guards hold, from its first step; *out: the way
  // out of it where the run goes on, null when the stretch ended (with the
  // status returned).
  StatusCode runChain(const Chain& chain, const RulSeams& seams, const ChainWay** out) {
    auto poll = [&seams] { return seams.pollUi(); };
    const ChainStep* c = chain.steps.data();
    // The loop's position and bounds in locals: the polls cannot change them.
    int64_t position = position_;
    const int64_t start = loop_.start, end = loop_.end, by = loop_.step;
    const int cell = loopCell_;
    for (;;) {
      bool value;
      switch (c->code) {
        case kcStep: {
          const int32_t v = wrap(reg_[c->from] + c->add);
          // The statement's poll, as the general loop asks it.
          const bool stop = poll();
          if (stop) c_->traceFlags |= 1;
          x_->statement = true;
          reg_[c->var] = v;
          dirty_[c->var] = true;
          if (stop || !stillFast()) {
            position_ = position;
            return leave(c->op->next, &c->block->snaps[c->op->after]);
          }
          ++c;
          continue;
        }
        case kcJump:
          if (poll()) {
            position_ = position;
            return stopAt(c->op->at, c->op->next);
          }
          if (!stillFast()) {
            position_ = position;
            return leave(c->op->next, nullptr);
          }
          ++c;
          continue;
        case kcCompareStep:
          value = (c->outcomes >> order(wrap(reg_[c->from] + c->add), c->bound)) & 1;
          break;
        case kcCompareVar:
          value = (c->outcomes >> order(reg_[c->from], c->bound)) & 1;
          break;
        case kcLoop:
          position += by;
          value = position >= start && position <= end;
          if (value) {
            reg_[cell] = int32_t(position);
            dirty_[cell] = true;
          }
          break;
        default: __builtin_unreachable();
      }
      // A branch on the value, not an index by it: the processor runs on
      // ahead along the way it expects.
      const ChainWay* way;
      if (value) {
        way = &c->ways[1];
        if (!way->poll && way->step) {
          c = way->step;
          continue;
        }
      } else {
        way = &c->ways[0];
        if (!way->poll && way->step) {
          c = way->step;
          continue;
        }
      }
      if (way->poll) {
        // A backward jump taken asks the user too.
        if (poll()) {
          position_ = position;
          return stopAt(c->termAt, way->at);
        }
        if (!stillFast()) {
          position_ = position;
          return leave(way->at, nullptr);
        }
      }
      if (!way->step) {
        position_ = position;
        *out = way;
        return 0;
      }
      c = way->step;
    }
  }

  // The names found whose variables hold longs, and kLoopHeld when the
  // innermost range loop's variable is one of them and its step is held here.
  uint32_t heldMask() const {
    uint32_t m = 0;
    for (int k = 0; k < kNames; ++k) {
      if (type_[k] == kLong && (resolvedMask_ >> k & 1)) m |= 1u << k;
    }
    if (loopDirty_ && loopCell_ >= 0 && type_[loopCell_] == kLong) m |= kLoopHeld;
    return m;
  }

  static void put(AttrValue* v, uint8_t type, int32_t n) {
    if (type == kLong) valPut32(v->payload.data(), uint32_t(n));
    else v->payload[0] = uint8_t(n);
  }

  // The variable's cell taken from its list: a plain long or boolean of a
  // variable name, nothing behind its payload.
  void load(uint16_t k) {
    type_[k] = kUnsuitable;
    const NameId id = f_->names[k];
    if (id < 256) return;  // the special numbers go to their services
    uint8_t spelling[256];
    NameKind kind = 0;
    if (nmtGetName(id, spelling, &kind) || kind != kNmtVariableName) return;
    AttrValue v;
    const StatusCode st = rulFindVariable(id, &v, nullptr, nullptr);
    if (st == kStatusNotFound) {
      type_[k] = kAbsent;
      return;
    }
    if (st || (v.type != kValLong && v.type != kValBool)) return;
    const size_t used = v.type == kValLong ? 4 : 1;
    for (size_t i = used; i < kValPayloadMax; ++i) {
      if (v.payload[i]) return;
    }
    reg_[k] = v.type == kValLong ? int32_t(valGet32(v.payload.data())) : v.payload[0];
    type_[k] = uint8_t(v.type);
  }

  bool holds(uint16_t k, uint8_t type) {
    if (type_[k] == kUnloaded) load(k);
    return type_[k] == type;
  }

  // Writes every changed variable back to its list.
  StatusCode sync() {
    syncLoop();
    StatusCode first = 0;
    for (int k = 0; k < kNames; ++k) {
      if (!dirty_[k]) continue;
      dirty_[k] = false;
      AttrValue v;
      v.type = type_[k];
      put(&v, type_[k], reg_[k]);
      if (StatusCode st = rulSetVariable(f_->names[k], &v); st && !first) first = st;
    }
    return first;
  }

  // The decoded entries pushed as the general loop would have pushed them.
  StatusCode spill(const Snapshot& s) {
    for (const Operand& o : s) {
      StatusCode st = 0;
      switch (o.kind) {
        case kVar: {
          uint8_t ref[2];
          valPut16(ref, f_->names[o.reg]);
          st = rulPushSmall(kValAttrRef, ref, 2);
          break;
        }
        case kEmpty: {
          AttrValue e;
          valSetEmpty(&e);
          st = rulPushValue(&e);
          break;
        }
        default: {
          const int32_t v = o.kind == kConst ? o.value : reg_[o.reg];
          st = o.type == kLong ? rulPushLongQuick(v) : rulPushBoolQuick(v != 0);
        }
      }
      if (st) return kRulCannotPush;
    }
    return 0;
  }

  // The general loop goes on at `at` with the stack of `s`.
  StatusCode leave(size_t at, const Snapshot* s) {
    StatusCode st = sync();
    if (st == 0 && s) st = spill(*s);
    x_->resume = at;
    return st;
  }

  StatusCode fail(StatusCode st) {
    const StatusCode synced = sync();
    return st ? st : synced;
  }

  // The user asked to stop at a jump: its line is shown, then the target.
  StatusCode stopAt(size_t jumpAt, size_t target) {
    c_->traceFlags |= 1;
    x_->traceAt = true;
    x_->jumpAt = jumpAt;
    return leave(target, nullptr);
  }

  // A step of the innermost range loop, as rulForEachNext takes it; with
  // *bailed the general loop takes the instruction.
  StatusCode forNext(const Op& o, const Block& b, bool* produced, bool* bailed) {
    *produced = false;
    if (!haveLoop_) {
      if (!rulInnermostRange(&loop_)) {
        *bailed = true;
        return leave(o.at, &b.snaps[o.snap]);
      }
      haveLoop_ = true;
      loopCell_ = -1;
      if (loop_.variable) {
        for (int i = 0; i < kNames; ++i) {
          if (f_->names[i] == loop_.variable) loopCell_ = i;
        }
      }
    }
    const int k = loopCell_;
    if (k >= 0 && type_[k] == kUnloaded) load(uint16_t(k));
    // The frame's position is held here and written back with the variables.
    if (!loopDirty_) {
      position_ = *loop_.position;
      listPosition_ = *loop_.listPosition;
      loopDirty_ = true;
    }
    if (listPosition_ >= 0) position_ += loop_.step;
    listPosition_ = 0;
    const int64_t position = position_;
    if (position < loop_.start || position > loop_.end) return 0;
    if (!loop_.variable) {
      *produced = true;
    } else if (k >= 0 && (type_[k] == kLong || type_[k] == kBool)) {
      reg_[k] = int32_t(position);
      type_[k] = kLong;
      dirty_[k] = true;
      *produced = true;
    } else {
      AttrValue item;
      valPut32(item.payload.data(), uint32_t(int32_t(position)));
      if (StatusCode st = rulSetVariable(loop_.variable, &item)) return fail(st);
      if (k >= 0) type_[k] = kUnloaded;
      // A name found since may be the loop's variable.
      syncLoop();
      haveLoop_ = false;
      *produced = true;
    }
    return 0;
  }

  uint16_t freeBytes() const { return c_->stackTop ? c_->stackFree : 0; }
  int32_t left(const Op& o) const { return o.ka ? o.ia : reg_[o.a]; }
  // The fused arithmetic's result into its register; false when a variable
  // operand holds no long.
  bool fusedArith(const Op& o) {
    if ((o.fca && !holds(o.fa, kLong)) || (o.fcb && !holds(o.fb, kLong))) return false;
    const int64_t l = o.fka ? o.fia : reg_[o.fa], r = o.fkb ? o.fib : reg_[o.fb];
    reg_[o.fdst] = wrap(o.fsub == opAdd ? l + r : o.fsub == opSubtract ? l - r : l * r);
    return true;
  }
  int32_t right(const Op& o) const { return o.kb ? o.ib : reg_[o.b]; }
  // The fused step of a quick shape: a long variable plus or minus a constant.
  int32_t step(const Op& o) const {
    const int64_t l = reg_[o.fa];
    return wrap(o.fsub == opAdd ? l + o.fib : l - o.fib);
  }
  static int order(int32_t l, int32_t r) { return (l > r) - (l < r) + 1; }
  bool longs(const Op& o) { return (!o.ca || holds(o.a, kLong)) && (!o.cb || holds(o.b, kLong)); }
  // The operator's outcomes by the order of its operands: bit 0 less, 1
  // equal, 2 greater.
  static uint8_t outcomes(uint8_t op) {
    switch (op) {
      case opEqual: return 2;
      case opNotEqual: return 5;
      case opLess: return 1;
      case opLessEqual: return 3;
      case opGreater: return 4;
      default: return 6;
    }
  }
  bool compare(const Op& o) const {
    const int32_t l = left(o), r = right(o);
    const int order = (l > r) - (l < r) + 1;
    return (outcomes(o.sub) >> order) & 1;
  }
  Block* follow(Block*& cached, size_t at) {
    if (!cached) cached = blockAt(p_, at);
    return cached;
  }

  void syncLoop() {
    if (!loopDirty_) return;
    *loop_.firstPending = 0;
    *loop_.position = position_;
    *loop_.listPosition = listPosition_;
    loopDirty_ = false;
  }

  uint32_t resolvedMask_ = 0;
  bool loopDirty_ = false;
  int64_t position_ = 0;
  int32_t listPosition_ = 0;
  bool haveLoop_ = false;
  RulRangeLoop loop_{};
  int loopCell_ = -1;
};

}  // namespace

namespace rulint {
uint32_t fastStretches() { return gStretches; }
uint32_t fastChains() { return gChains; }
}  // namespace rulint

StatusCode rulFastRun(RulFastRun* f, RuleCodeRecord* code, size_t offset, RulFastExit* x) {
  *x = RulFastExit{};
  RuleEngineContext* c = gCurrent;
  if (!c || !code->locked || f->off) return 0;
  if (!ensureProgram(f, code)) {
    f->off = true;
    return 0;
  }
  if (offset >= f->length || f->noStart[offset]) return 0;
  Runner runner(f, c, x);
  x->resume = kGoOn;
  const StatusCode st = runner.run(offset);
  if (!x->ran) x->resume = offset;
  return st;
}
