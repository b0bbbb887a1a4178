// The interpreter's main loop: a run's own stack, slots and error exit, the
// dispatch by instruction class, jumps and the logical operators, the
// special instructions, tracing and the end-of-run clean-up; the exit,
// quit and beep statements and the engine's error report.
#include <cstring>

#include "log.h"
#include "rulddeint.h"
#include "rulrunint.h"
#include "stub.h"
#include "win.h"

static const char kSrc[] = "\\dev\\rule\\src\\rulrun.cpp";

using rulint::gCurrent;

namespace {

// ---- seams ----------------------------------------------------------------------------
StatusCode ddeDefault(uint8_t op) { return rulDdeStatement(op); }
StatusCode findNameDefault(const uint8_t*) {
  rulint::notBuilt("dirRuleFind");
  return kStatusNotFound;
}
StatusCode reachableDefault(const uint8_t*, const uint8_t*) {
  rulint::notBuilt("dirRuleIsReachable");
  return kStatusNotFound;
}

RulRunSeams gRunSeams;
bool gRunFilled = false;
bool gFastRuns = true;
uint32_t gCodeUnlocks = 0;

void fillRun(RulRunSeams& s) {
  if (!s.traceLine) s.traceLine = rulTraceLine;
  if (!s.addInCall) s.addInCall = rulCallAddInOp;
  if (!s.ddeStatement) s.ddeStatement = ddeDefault;
  if (!s.printToFile) s.printToFile = rulPrintIntoFile;
  if (!s.findName) s.findName = findNameDefault;
  if (!s.isReachable) s.isReachable = reachableDefault;
}

// ---- one run ----------------------------------------------------------------------------

// Names of attributes and variables a run has looked up, by the bytes of the
// instruction that named them (kind, length, name): a loop names the same
// variable at every turn, and a name once in the table keeps its id.
struct NameSlot {
  bool used = false;
  NameId id = 0;
  uint8_t bytes[2 + 255];
};
constexpr size_t kNameSlots = 4;

// The slot of a name instruction whose length byte is in the program.
size_t nameSlotOf(const uint8_t* ip) { return (ip[2] + (ip[2] ? ip[3] : 0)) % kNameSlots; }

struct Run {
  RuleCodeRecord code;
  uint16_t mode = 0;
  uint16_t section2 = 0;
  bool criteria = false;
  bool nested = false;
  AttrValue slots[3];
  AttrValue result;
  bool haveResult = false;
  bool traceNext = true;
  NameSlot names[kNameSlots];
  bool fastOk = false;  // the accelerated form may take stretches of this run
  RulFastRun fast;
};

// A name instruction (opTypedText of an attribute or variable name) whose id
// the run already has: the id of the attribute reference it pushes.
bool knownName(Run& r, const uint8_t* ip, NameId* id) {
  const uint8_t* end = rulCodeEnd(&r.code);
  if (end - ip < 3) return false;
  const uint8_t kind = ip[1];
  if (kind != kNmtAttrName && kind != kNmtVariableName) return false;
  const size_t n = size_t(2) + ip[2];
  if (size_t(end - ip) < 1 + n) return false;
  NameSlot& slot = r.names[nameSlotOf(ip)];
  if (!slot.used || std::memcmp(slot.bytes, ip + 1, n) != 0) return false;
  *id = slot.id;
  return true;
}

// Keeps the id a name instruction gave.
void rememberName(Run& r, const uint8_t* ip, const AttrValue& pushed) {
  const uint8_t kind = ip[1];
  if ((kind != kNmtAttrName && kind != kNmtVariableName) || pushed.type != kValAttrRef) return;
  NameSlot& slot = r.names[nameSlotOf(ip)];
  std::memcpy(slot.bytes, ip + 1, size_t(2) + ip[2]);
  slot.id = valGet16(pushed.payload.data());
  slot.used = true;
}

constexpr size_t kOperand = 1;  // operands start after the opcode byte

// A jump's target: the operand's own position plus the 16-bit offset, modulo
// 65536; a target outside the block is a bad program.
StatusCode jumpTarget(Run& r, const uint8_t* ip, const uint8_t** target) {
  uint16_t offset = 0;
  if (StatusCode st = rulReadU16(ip + kOperand, rulCodeEnd(&r.code), &offset)) return st;
  const uint32_t from = uint32_t((ip + kOperand) - r.code.base);
  const uint16_t to = uint16_t(from + offset);
  if (to < kRulHeaderSize || to >= r.code.length) return kRulBadProgram;
  *target = r.code.base + to;
  return 0;
}

StatusCode showTrace(Run& r, const uint8_t* ip) {
  r.code.ip = ip;
  const uint16_t offset = uint16_t(ip - r.code.base);
  if (StatusCode st = rulCodeUnlock(&r.code)) return st;
  StatusCode st = rulint::runSeams().traceLine(offset, r.code.handle);
  if (StatusCode re = rulCodeRelock(&r.code); re && !st) st = re;
  return st;
}

StatusCode popBool(bool* out) {
  *out = false;
  uint8_t b = 0;
  if (rulPopPlain(kValBool, &b, 1)) {
    // A boolean as a comparison left it.
    *out = b != 0;
    return 0;
  }
  if (StatusCode st = rulPopBool(&b)) return st;
  *out = b != 0;
  return 0;
}

// Built-in 62's presence test: the attribute name is on the stack.
StatusCode presenceTest(Run& r, AttrValue* out) {
  AttrValue name;
  if (StatusCode st = rulPopText(&name, true)) return st;
  NameId id = 0;
  StatusCode st = nmtLookup(name.payload.data(), kNmtAttrName, kNmtLookupOnly, 0, &id);
  valFree(&name);
  if (st) return st;
  if (r.criteria) return rulCriteriaPresence(id, &r.code, out);
  AttrValue v;
  st = rulGetCurrentMessageAttr(id, 0, &v);
  const bool present = st == 0 && v.type != kValEmpty;
  valFree(&v);
  if (st) return st;
  valSetBool(out, present);
  return 0;
}

StatusCode special(Run& r, uint8_t op, const uint8_t* ip, bool* push, bool* done) {
  AttrValue& out = r.slots[2];
  switch (op) {
    case opEnd: {
      // The value left on top is the result, taken as it stands.
      if (rulStackFree() < kRulStackBytes) {
        if (StatusCode st = rulPopRaw(&r.result)) return st;
        r.haveResult = true;
      }
      *push = false;
      *done = true;
      return 0;
    }
    case opCallBuiltin: {
      uint8_t operand[4] = {};
      for (int i = 0; i < 4; ++i) {
        if (StatusCode st = rulReadU8(ip + 1 + i, rulCodeEnd(&r.code), &operand[i])) return st;
      }
      if (StatusCode st = rulCodeUnlock(&r.code)) return st;
      StatusCode st = rulCallBuiltin(operand, &out);
      if (StatusCode re = rulCodeRelock(&r.code); re && (!st || st == kRulPresenceTest)) st = re;
      if (st == kRulPresenceTest) {
        valFree(&out);
        return presenceTest(r, &out);
      }
      return st;
    }
    case opBetween: return r.criteria ? rulCriteriaBetween(&out) : rulBetween(&out);
    case opPop: {
      AttrValue v;
      StatusCode st = rulPopRaw(&v);
      rulFreeRunValue(&v);
      *push = false;
      return st;
    }
    case opCallAddIn: {
      uint8_t argc = 0;
      if (StatusCode st = rulReadU8(ip + 1, rulCodeEnd(&r.code), &argc)) return st;
      if (StatusCode st = rulCodeUnlock(&r.code)) return st;
      StatusCode st = rulint::runSeams().addInCall(argc, &out);
      if (StatusCode re = rulCodeRelock(&r.code); re && !st) st = re;
      return st;
    }
    case opForEachBegin: {
      uint8_t kind = 0;
      if (StatusCode st = rulReadU8(ip + 1, rulCodeEnd(&r.code), &kind)) return st;
      *push = false;
      return rulForEachBegin(kind);
    }
    case opForEachNext: return rulForEachNext(&out);
    case opEndForEachMessage: case opEndForEachFolder: case opEndForEachElement: case opEndForEachNumber:
      *push = false;
      return rulForEachLeave();
    default: return kRulBadProgram;
  }
}

StatusCode jump(Run& r, uint8_t op, const uint8_t** ip, bool* push, bool* advance) {
  *push = false;
  // Criteria mode takes no jump: every part of a condition is evaluated once.
  if (r.criteria) return 0;
  const uint8_t* target = nullptr;
  if (op == opJump) {
    if (rulPollUi()) {
      if (gCurrent) gCurrent->traceFlags |= 1;
      if (StatusCode st = showTrace(r, *ip)) return st;
      *ip = r.code.ip;
    }
    if (StatusCode st = jumpTarget(r, *ip, &target)) return st;
    *ip = target;
    *advance = false;
    return 0;
  }
  if (op < opJumpIfTrueKeep || op > opJumpIfFalse) return kRulBadProgram;
  if (StatusCode st = jumpTarget(r, *ip, &target)) return st;
  bool value = false;
  if (StatusCode st = popBool(&value)) return st;
  if (op == opJumpIfTrueKeep || op == opJumpIfFalseKeep) {
    AttrValue b;
    valSetBool(&b, value);
    if (rulPushValue(&b)) return kRulCannotPush;
  }
  const bool onTrue = op == opJumpIfTrueKeep || op == opJumpIfTrue;
  if (value == onTrue) {
    // A program from outside may loop on a conditional jump alone: a
    // backward one asks the user too, so that every loop can be stopped.
    if (target <= *ip && rulPollUi()) {
      const size_t to = size_t(target - r.code.base);
      if (gCurrent) gCurrent->traceFlags |= 1;
      if (StatusCode st = showTrace(r, *ip)) return st;
      target = r.code.base + to;
    }
    *ip = target;
    *advance = false;
  }
  return 0;
}

StatusCode logical(Run& r, uint8_t op, AttrValue* out) {
  if (r.criteria) {
    AttrValue right, left;
    if (StatusCode st = rulPopRaw(&right)) return st;
    if (StatusCode st = rulPopRaw(&left)) {
      rulFreeRunValue(&right);
      return st;
    }
    return rulCriteriaLogical(op, &left, &right, out);
  }
  if (op != opAnd && op != opOr) return kRulBadProgram;
  // The left operand was already tested by the jump placed before the right.
  bool right = false;
  if (StatusCode st = popBool(&right)) return st;
  AttrValue left;
  StatusCode st = rulPopRaw(&left);
  rulFreeRunValue(&left);
  if (st) return st;
  valSetBool(out, right);
  return 0;
}


StatusCode loop(void* context) {
  Run& r = *static_cast<Run*>(context);
  const uint8_t* ip = r.code.ip;
  bool tryFast = r.fastOk;
  for (;;) {
    if (tryFast && gCurrent && !(gCurrent->traceFlags & 3) && rulFastMayStart(r.fast, size_t(ip - r.code.base))) {
      // A stretch of plain longs and booleans runs in the accelerated form;
      // it ends at an instruction the general loop takes next.
      RulFastExit x;
      const StatusCode fst = rulFastRun(&r.fast, &r.code, size_t(ip - r.code.base), &x);
      if (x.statement) r.traceNext = true;
      if (fst) return fst;
      if (x.ran) {
        if (x.traceAt) {
          if (StatusCode t = showTrace(r, r.code.base + x.jumpAt)) return t;
        }
        ip = r.code.base + x.resume;
      }
    }
    tryFast = r.fastOk;
    StatusCode st = 0;
    const uint8_t op = rulPeekInstr(ip, rulCodeEnd(&r.code), &st);
    if (st) return st;
    const uint8_t a0 = OpcodeAttributes[op][0], a1 = OpcodeAttributes[op][1];
    // quick: the instruction's result went onto the stack without the slot.
    bool push = true, advance = true, done = false, quick = false;
    AttrValue& out = r.slots[2];
    if (a0 & kOpMarker) {
      push = false;
    } else {
      // Only the action part of a program with a condition is traced.
      if (!r.nested && r.traceNext && gCurrent && (gCurrent->traceFlags & 3) &&
          uint16_t(ip - r.code.base) > r.section2 && !(a1 & kOpJump) && op != opEnd) {
        r.code.ip = ip;
        if (StatusCode t = showTrace(r, ip)) return t;
        ip = r.code.ip;
        r.traceNext = false;
      }
      if (op == opLong && rulCodeEnd(&r.code) - ip >= 5) {
        // A long literal goes onto the stack as it stands.
        int32_t n = 0;
        st = rulReadI32(ip + 1, rulCodeEnd(&r.code), &n);
        if (st == 0 && rulPushLongQuick(n)) st = kRulCannotPush;
        quick = true;
      } else if (a0 & kOpLiteral) {
        if (op != opTypedText) {
          st = rulPushLiteral(op, ip, rulCodeEnd(&r.code), &out);
        } else if (NameId id = 0; knownName(r, ip, &id)) {
          uint8_t ref[2];
          valPut16(ref, id);
          if (rulPushSmall(kValAttrRef, ref, 2)) st = kRulCannotPush;
          quick = true;
        } else {
          st = rulPushLiteral(op, ip, rulCodeEnd(&r.code), &out);
          if (st == 0) rememberName(r, ip, out);
        }
      } else if (op == opForEachNext) {
        // Its boolean goes onto the stack as it stands (false when it failed
        // with a cancel, as the slot would hold).
        bool produced = false;
        st = rulForEachNextQuick(&produced);
        if ((st == 0 || st == kRulCancelled) && rulPushBoolQuick(st == 0 && produced)) st = kRulCannotPush;
        quick = true;
      } else if ((a0 & kOpInfix) && !r.criteria) {
        st = rulBinaryOpQuick(op, &out, &quick);
      } else if (a0 & kOpInfix) {
        r.code.ip = ip;
        st = rulBinaryOp(op, &out, r.criteria, &r.code);
        if (r.code.ip != ip) {
          // A consumed not moves the pointer on to it.
          ip = r.code.ip;
        }
      } else if (a1 & kOpJump) {
        // A jump leaves the slot as it was.
        st = jump(r, op, &ip, &push, &advance);
        quick = true;
      } else if (a0 & kOpPrefix) {
        st = rulUnaryOp(op, &out, r.criteria);
      } else if (a0 & kOpLogical) {
        st = logical(r, op, &out);
      } else if (a1 & kOpSpecial) {
        r.fast.stale = true;
        r.code.ip = ip;
        st = special(r, op, ip, &push, &done);
        ip = r.code.ip;
      } else if (a1 & kOpStatement) {
        push = false;
        r.fast.stale = true;
        if (rulPollUi() && gCurrent) gCurrent->traceFlags |= 1;
        r.traceNext = true;
        r.code.ip = ip;
        st = rulStatement(op, ip, &r.code, &r.slots[0], &r.slots[1], &r.slots[2]);
        ip = r.code.ip;
      } else if (a1 & kOpDde) {
        push = false;
        r.fast.stale = true;
        r.traceNext = true;
        r.code.ip = ip;
        if ((st = rulCodeUnlock(&r.code)) == 0) {
          st = rulint::runSeams().ddeStatement(op);
          if (StatusCode re = rulCodeRelock(&r.code); re && !st) st = re;
        }
        ip = r.code.ip;
      } else {
        st = kRulOpNoClass;
      }
    }
    if (st == kRulEndEmpty) {
      rulFreeRunValue(&out);
      return 0;
    }
    if (st && st != kRulCancelled) {
      rulFreeRunValue(&out);
      return st;
    }
    if (done) return 0;
    if (quick) {
      // Nothing in the slot to push or free.
    } else if (push) {
      if (rulPushValue(&out)) {
        rulFreeRunValue(&out);
        return kRulCannotPush;
      }
      valSetEmpty(&out);  // the stack owns it now
    } else {
      rulFreeRunValue(&out);
    }
    if (advance) {
      StatusCode at = 0;
      const uint16_t n = rulInstrLength(ip, rulCodeEnd(&r.code), true, &at);
      if (at) return at;
      if (n == 0) return kRulBadProgram;  // an end is handled above
      ip += n;
    }
  }
}

}  // namespace

namespace rulint {
void setFastRuns(bool on) { gFastRuns = on; }
bool fastRuns() { return gFastRuns; }

const RulRunSeams& runSeams() {
  if (!gRunFilled) {
    fillRun(gRunSeams);
    gRunFilled = true;
  }
  return gRunSeams;
}
}  // namespace rulint

void rulSetRunSeams(const RulRunSeams* seams) {
  gRunSeams = seams ? *seams : RulRunSeams{};
  fillRun(gRunSeams);
  gRunFilled = true;
}

uint32_t rulCodeUnlocks() { return gCodeUnlocks; }

StatusCode rulCodeUnlock(RuleCodeRecord* code) {
  if (!code->locked) return 0;
  ++gCodeUnlocks;
  code->offset = size_t(code->ip - code->base);
  memUnlockHandleB(code->handle);
  code->base = nullptr;
  code->ip = nullptr;
  code->locked = false;
  return 0;
}

StatusCode rulCodeRelock(RuleCodeRecord* code) {
  if (code->locked) return 0;
  const int32_t size = memGetHandleSizeLong(code->handle);
  uint8_t* p = memLockHandleB(code->handle);
  if (!p || size <= 0) {
    StatusCode st = memError();
    return st ? st : kRulBadProgram;
  }
  // A handler that changed the program's length leaves the pointer inside it.
  code->length = size_t(size);
  if (code->offset >= code->length) {
    memUnlockHandleB(code->handle);
    return kRulBadProgram;
  }
  code->base = p;
  code->ip = p + code->offset;
  code->locked = true;
  return 0;
}

uint8_t rulPeekNextOp(bool skipMarkers, const uint8_t* ip, const uint8_t* end) {
  StatusCode st = 0;
  const uint16_t n = rulInstrLength(ip, end, skipMarkers, &st);
  if (st || n == 0) return opEnd;
  return rulPeekInstr(ip + n, end, &st);
}

namespace {

// The run's start inside its error exit: the code locked, the entry found.
StatusCode body(void* context) {
  Run& r = *static_cast<Run*>(context);
  uint8_t* base = memLockHandleB(r.code.handle);
  const int32_t size = memGetHandleSizeLong(r.code.handle);
  if (!base || size <= 0) {
    StatusCode st = memError();
    intlThrow(st ? st : kRulBadProgram, gCurrent ? gCurrent->catchBuffer : nullptr);
  }
  r.code.base = base;
  r.code.length = size_t(size);
  r.code.locked = true;
  const int section = r.mode == 1 ? 1 : r.mode == 2 ? 2 : 0;
  uint16_t entry = 0;
  if (StatusCode st = rulSectionStart(base, r.code.length, section, &entry)) return st;
  if (entry == 0) return kRulBadProgram;
  if (StatusCode st = rulSectionStart(base, r.code.length, 2, &r.section2)) return st;
  r.code.ip = base + entry;
  return loop(&r);
}

// Ends whatever progress display the run started (the kinds the engine uses).
void endProgress() {
  for (uint16_t kind : {2, 3, 22, 23, 24, 25}) rulProgressEnd(kind);
}

}  // namespace

StatusCode rulRun(MemHandle code, uint16_t mode, AttrValue* result) {
  valSetEmpty(result);
  RuleEngineContext* c = gCurrent;
  if (!c) {
    rulSetErrorValue(result, 22);
    return 22;
  }
  if (!code) {
    rulSetErrorValue(result, kRulBadProgram);
    return kRulBadProgram;
  }
  Run r;
  r.mode = mode;
  r.code.handle = code;
  IntlCatchBuffer* savedCatch = c->catchBuffer;
  const uint16_t savedCriteria = c->criteriaMode;
  // This run is in criteria mode when its caller set the flag; runs it
  // starts (built-ins, statements) are not.
  r.criteria = savedCriteria != 0;
  // Criteria mode takes no jumps and builds criteria: the general loop only.
  r.fastOk = gFastRuns && !r.criteria;
  c->criteriaMode = 0;
  r.nested = c->depth >= 1;
  ++c->depth;
  IntlCatchBuffer* buffer = nullptr;
  StatusCode st = intlNewCatchBuffer(&buffer, nullptr, nullptr);
  const uint16_t loopMark = rulLoopCount();
  const bool progressWasActive = rulProgressActive();
  RuleValueStack stack;
  RuleStackSave stackSave;
  bool stackBegun = false;
  // The clean-up of every ending, a throw meant for an outer run included.
  auto cleanUp = [&]() {
    if (stackBegun) {
      // Everything still on the stack, criteria objects included.
      while (rulStackFree() < kRulStackBytes) {
        AttrValue v;
        if (rulPopRaw(&v)) break;
        rulFreeRunValue(&v);
      }
      rulStackEnd(&stackSave);
    }
    for (AttrValue& slot : r.slots) rulFreeRunValue(&slot);
    if (r.code.locked) memUnlockHandleB(code);
    r.code.locked = false;
    rulLoopPopTo(loopMark);
    if (buffer) intlDisposeCatchBuffer(buffer);
    c->catchBuffer = savedCatch;
    c->criteriaMode = savedCriteria;
    if (c->depth) --c->depth;
    if (!r.nested) {
      if (c->traceFlags & 3) {
        memDisposeHandle(c->listingText);
        memDisposeHandle(c->listingMap);
        c->listingText = nullptr;
        c->listingMap = nullptr;
      }
      if (c->localVariables) {
        rulFreeVariables(c->localVariables);
        c->localVariables = nullptr;
      }
    }
  };
  if (st == 0) {
    c->catchBuffer = buffer;
    rulStackBegin(&stack, &stackSave);
    stackBegun = true;
    try {
      st = intlCatch(buffer, body, &r);
    } catch (...) {
      cleanUp();
      rulFreeRunValue(&r.result);
      throw;
    }
  }
  cleanUp();
  if (st != 0 || mode != 4) {
    rulFreeRunValue(&r.result);
    rulSetErrorValue(result, st);
  } else if (r.haveResult) {
    *result = r.result;
  }
  if (!progressWasActive) endProgress();
  return st;
}

StatusCode rulStmtExit() { return kRulExit; }

StatusCode rulStmtExitIf(AttrValue* value) {
  StatusCode st = valToBool(value);
  const bool on = st == 0 && value->payload[0] != 0;
  valFree(value);
  if (st) return st;
  return on ? kRulExit : 0;
}

StatusCode rulStmtQuit() { return kRulQuit; }

StatusCode rulStmtBeep() {
  win::MessageBeep(0);
  return 0;
}

// ---- the error report ----------------------------------------------------------------

void rulDescribeLocation(uint8_t* out) {
  out[0] = 0;
  RuleSelection sel;
  const bool known = rulint::seams().saveSelection(&sel) == 0 && (sel.setId != 0 || sel.ruleId != 0);
  uint8_t setName[256] = {}, itemName[256] = {};
  auto fallback = [](uint8_t* name, StatusCode st) {
    if (st) intlGetIndString(name, 268, 17);
    else if (name[0] == 0) intlGetIndString(name, 268, 16);
  };
  RuleSetHeader header;
  StatusCode st = known ? rdbGetSetHeader(sel.setId, &header) : StatusCode(kStatusNotFound);
  if (st == 0) std::memcpy(setName, header.name, size_t(header.name[0]) + 1);
  memDisposeHandle(header.data);
  fallback(setName, st);
  st = known ? rdbGetItemName(sel.ruleId, sel.itemPosition, itemName) : StatusCode(kStatusNotFound);
  fallback(itemName, st);
  uint8_t tmpl[256] = {};
  const int16_t text = gCurrent && gCurrent == rulMainContext() ? 18 : known ? 30 : 31;
  intlGetIndString(tmpl, 268, text);
  pstrFormat(out, tmpl, {setName, itemName});
}

void rulReportError(StatusCode status) {
  logShownError(status);
  StatusCode code = status;
  switch (status) {
    case kRulBadProgram: code = 1096; break;
    case 101: case 103: code = 1135; break;
    case 148: code = 1139; break;
    case 1166: code = 1172; break;
    case 104: case kStatusShown: return;
    case 28: case 1193: code = 1237; break;
    default: code = stubMapStatus(status); break;
  }
  uint8_t title[256] = {}, location[256] = {}, message[256] = {}, tmpl[256] = {}, body[256] = {};
  intlGetIndString(title, 268, 9);
  rulDescribeLocation(location);
  intlMessageText(code, message);
  if (message[0]) {
    intlGetIndString(tmpl, 268, 20);
    pstrFormat(body, tmpl, {location, message});
  } else {
    intlGetIndString(tmpl, 268, 19);
    const int32_t number = code;
    pstrFormat(body, tmpl, {location, &number});
  }
  // The client's dialogs show nothing in this program: the text goes to the log too.
  char shown[256];
  pstrToC(body, shown);
  logAt(kSrc, __LINE__)(1, "Rules", "%s", shown);
  RuleEngineContext* was = rulCurrentContext();
  if (code < 1024) rulDialogMessage(title, body, nullptr);
  else rulDialogError(title, body, nullptr, 0, code);
  if (rulCurrentContext() != was) rulSwitchContext(was);
}
