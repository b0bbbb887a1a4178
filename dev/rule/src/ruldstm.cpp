// The DDE statements (ops 128-135), "ddeErrorLevel", the default topic and
// item, the advise event built-ins and the one-call request, and the run of
// a program for an event.
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "rulddeint.h"
#include "ruleint.h"

// Carries out the rule language's DDE operations and runs a program with an event in the context.
// A statement goes from rulDdeStatement to statement(), which pops its operands, last pushed
// first, and turns them into a conversation handle and plain texts for the dde calls. The status
// then passes through record(), which decides whether the rule goes on. Statements share the
// context's ddeConversation, used when no conversation is named, and the default topic and item
// variables. Conversations travel through rule values as longs holding the handle.
static const char kSrc[] = "\\dev\\rule\\src\\ruldstm.cpp";

using rulint::gCurrent;

namespace {

// Owns one popped operand, so each early return after a pop still frees it. Copying is deleted
// because two owners would free the same contents.
struct Value {
  AttrValue v;
  Value() { valSetEmpty(&v); }
  ~Value() { valFree(&v); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  // An empty list is not null: its list bit keeps it from being replaced by a default.
  bool isNull() const { return (v.type & kValTypeBits) == kValEmpty && !(v.type & kValListBit); }
};

// A value as the text handed to DDEML (up to its first NUL, as DDEML reads it).
StatusCode textOf(AttrValue* v, std::string* out) {
  // The operand itself is converted to long text in place, so it no longer has its old type
  // afterwards.
  out->clear();
  if (StatusCode st = valToLongText(v)) return st;
  const std::vector<uint8_t> bytes = valBytesOf(*v);
  for (uint8_t b : bytes) {
    if (!b) break;
    out->push_back(char(b));
  }
  return 0;
}

// A null operand takes the value of the default variable.
StatusCode withDefault(Value& operand, uint16_t variable) {
  if (!operand.isNull()) return 0;
  valFree(&operand.v);
  return rulGetVariable(variable, &operand.v);
}

MemHandle currentConversation() { return gCurrent ? gCurrent->ddeConversation : nullptr; }

// A conversation operand: null the current conversation, a long its handle.
StatusCode conversationOf(const Value& operand, MemHandle* out) {
  *out = nullptr;
  // A null operand without a context, and a long holding 0, both end as 3247. record() stores
  // that, so the rule goes on.
  if (operand.isNull()) {
    *out = currentConversation();
  } else if (operand.v.type == kValLong) {
    *out = valGetHandle(operand.v.payload.data());
  } else {
    return kDdeNoConversation;
  }
  return *out ? 0 : kDdeNoConversation;
}

// *id is written for any attribute reference, even when the name turns out not to be a variable,
// so use it only after a true result.
bool isVariableRef(const AttrValue& v, NameId* id) {
  if (v.type != kValAttrRef) return false;
  *id = valGet16(v.payload.data());
  NameKind kind = 0;
  return nmtGetName(*id, nullptr, &kind) == 0 && kind == kNmtVariableName;
}

// valSetLong comes first to give the value its type and size; the handle then overwrites the
// payload in the form valGetHandle reads back.
StatusCode longOfHandle(MemHandle h, AttrValue* out) {
  valSetLong(out, 0);
  valPutHandle(out->payload.data(), h);
  return 0;
}

// Hands a new conversation to a connect's target.
StatusCode giveConversation(Value& target, MemHandle conv) {
  NameId id = 0;
  if (target.isNull()) {
    if (!gCurrent) return 22;
    gCurrent->ddeConversation = conv;
    return 0;
  }
  if (isVariableRef(target.v, &id)) {
    AttrValue v;
    longOfHandle(conv, &v);
    return rulSetVariable(id, &v);
  }
  // A long is rewritten in place, which is how rulBiDdeRequest gets its handle back.
  if (target.v.type == kValLong) {
    longOfHandle(conv, &target.v);
    return 0;
  }
  return kRulBadArgument;
}

// After every statement: 0 and 3229-3247 go to "ddeErrorLevel"; the
// statement then succeeds. Any other status stops the rule.
StatusCode record(StatusCode st) {
  // For example, 3240 is stored and 0 returned, while 93 is returned as it is and leaves the
  // variable untouched.
  if (st != 0 && (st < kDdeErrorBase || st > kDdeNoConversation)) return st;
  // A length-prefixed name of 13 characters. The literal is split because the letters "dde" are
  // hex digits and would otherwise be read as part of the \x escape.
  static const uint8_t kName[] = "\x0d" "ddeErrorLevel";
  NameId id = 0;
  if (StatusCode found = nmtLookup(kName, kNmtVariableName, 0, 0, &id)) return found;
  AttrValue v;
  valSetLong(&v, int32_t(st));
  return rulSetVariable(id, &v);
}

StatusCode doConnect(Value& service, Value& topic, Value& target) {
  if (StatusCode st = withDefault(topic, kRulVarDdeTopic)) return st;
  std::string s, t;
  if (StatusCode st = textOf(&service.v, &s)) return st;
  if (StatusCode st = textOf(&topic.v, &t)) return st;
  NameId id = 0;
  // Checked before connecting, so an unusable target opens no conversation that would have to be
  // closed again.
  if (!target.isNull() && target.v.type != kValLong && !isVariableRef(target.v, &id)) return kRulBadArgument;
  MemHandle conv = nullptr;
  if (StatusCode st = ddeConnect(s.c_str(), t.c_str(), &conv)) return st;
  StatusCode st = giveConversation(target, conv);
  // The handle reached no owner, so the conversation is closed here; the hand-over's status is the
  // one returned.
  if (st) ddeDisconnect(&conv);
  return st;
}

StatusCode doDisconnect(Value& operand) {
  MemHandle conv = nullptr;
  NameId id = 0;
  bool variable = false;
  if (operand.isNull()) {
    conv = currentConversation();
  } else if (operand.v.type == kValLong) {
    conv = valGetHandle(operand.v.payload.data());
  } else if (isVariableRef(operand.v, &id)) {
    Value held;
    // The operand was popped raw, so the handle must be fetched from the variable, and the
    // variable's id is kept for clearing it below.
    if (StatusCode st = rulGetVariable(id, &held.v)) return st;
    if (held.v.type != kValLong) return kDdeNoConversation;
    conv = valGetHandle(held.v.payload.data());
    variable = true;
  } else {
    return kDdeNoConversation;
  }
  if (!conv) return kDdeNoConversation;
  // ddeDisconnect gets the address of conv and may change it; this copy is what the context's
  // handle is compared with afterwards.
  MemHandle was = conv;
  StatusCode st = ddeDisconnect(&conv);
  if (st == kDdeNoConversation) return st;
  // The record is gone whatever DDEML said: nothing may name it again.
  if (variable) {
    AttrValue cleared;
    valSetEmpty(&cleared);
    // The first failure wins: an error from clearing the variable is reported only when the
    // disconnect itself gave 0.
    if (StatusCode set = rulSetVariable(id, &cleared); set && !st) st = set;
  }
  // A conversation named by a long or a variable can also be the current one, so this is compared
  // in every case.
  if (gCurrent && gCurrent->ddeConversation == was) gCurrent->ddeConversation = nullptr;
  return st;
}

StatusCode doRequest(Value& item, MemHandle conv, AttrValue* into) {
  if (StatusCode st = withDefault(item, kRulVarDdeItem)) return st;
  std::string i;
  if (StatusCode st = textOf(&item.v, &i)) return st;
  MemHandle text = nullptr;
  if (StatusCode st = ddeRequest(conv, i.c_str(), &text)) return st;
  // An empty answer gives no bytes and becomes an empty long text, not an error.
  const int32_t n = memGetHandleSizeLong(text);
  std::vector<uint8_t> bytes(size_t(n > 0 ? n : 0));
  if (!bytes.empty()) memCopyOut(text, bytes.data(), int16_t(n));
  memDisposeHandle(text);
  return valSetLongText(into, bytes.data(), bytes.size());
}

StatusCode statement(uint8_t op) {
  Value a, b, c;
  switch (op) {
    case opDdeInitiate: {
      // The target is popped raw so that a variable reference stays a reference to store into;
      // topic and service are wanted as values.
      if (StatusCode st = rulPopRaw(&a.v)) return st;
      if (StatusCode st = rulPop(&b.v)) return st;
      if (StatusCode st = rulPop(&c.v)) return st;
      return doConnect(c, b, a);
    }
    case opDdeTerminate:
      if (StatusCode st = rulPopRaw(&a.v)) return st;
      return doDisconnect(a);
    case opDdeExecute: {
      if (StatusCode st = rulPop(&a.v)) return st;
      if (StatusCode st = rulPop(&b.v)) return st;
      MemHandle conv = nullptr;
      if (StatusCode st = conversationOf(a, &conv)) return st;
      std::string command;
      if (StatusCode st = textOf(&b.v, &command)) return st;
      return ddeExecute(conv, command.c_str());
    }
    case opDdePoke: {
      if (StatusCode st = rulPop(&a.v)) return st;  // data
      if (StatusCode st = rulPop(&b.v)) return st;  // conversation
      if (StatusCode st = rulPop(&c.v)) return st;  // item
      MemHandle conv = nullptr;
      if (StatusCode st = conversationOf(b, &conv)) return st;
      if (StatusCode st = withDefault(c, kRulVarDdeItem)) return st;
      std::string item, data;
      if (StatusCode st = textOf(&c.v, &item)) return st;
      if (StatusCode st = textOf(&a.v, &data)) return st;
      MemHandle h = nullptr;
      if (StatusCode st = memPtrToHand(data.data(), &h, int16_t(data.size()))) return st;
      const StatusCode st = ddePoke(conv, item.c_str(), h);
      memDisposeHandle(h);
      return st;
    }
    case opDdeRequest: {
      if (StatusCode st = rulPopRaw(&a.v)) return st;  // target
      if (StatusCode st = rulPop(&b.v)) return st;     // conversation
      if (StatusCode st = rulPop(&c.v)) return st;     // item
      NameId id = 0;
      const bool variable = isVariableRef(a.v, &id);
      // Refused before any exchange takes place. This status lies outside the DDE range, so it
      // stops the rule.
      if (!a.isNull() && !variable) return kRulBadArgument;
      MemHandle conv = nullptr;
      if (StatusCode st = conversationOf(b, &conv)) return st;
      AttrValue data;
      valSetEmpty(&data);
      StatusCode st = doRequest(c, conv, &data);
      // Storing hands the data over to the variable. With a null target the request is still made,
      // and its data is freed below while its status counts.
      if (st == 0 && variable) return rulSetVariable(id, &data);
      valFree(&data);
      return st;
    }
    case opDdeAdviseStart:
    case opDdeAdviseStop: {
      if (StatusCode st = rulPop(&a.v)) return st;
      if (StatusCode st = rulPop(&b.v)) return st;
      MemHandle conv = nullptr;
      if (StatusCode st = conversationOf(a, &conv)) return st;
      if (op == opDdeAdviseStop) {
        if (StatusCode st = withDefault(b, kRulVarDdeItem)) return st;
      }
      std::string item;
      if (StatusCode st = textOf(&b.v, &item)) return st;
      return op == opDdeAdviseStart ? ddeAdviseStart(conv, item.c_str()) : ddeAdviseStop(conv, item.c_str());
    }
    default: return kRulBadProgram;
  }
}

}  // namespace

StatusCode rulDdeStatement(uint8_t opcode) {
  // Opcodes 128 to 134 pass. Any other is logged and gives 93 without touching the stack or
  // "ddeErrorLevel".
  if (opcode < opDdeInitiate || opcode > opDdeAdviseStop)
    return logErrorAt(kSrc, __LINE__)(kRulBadProgram, "DDE opcode %u", unsigned(opcode));
  return record(statement(opcode));
}

// The last argument picks the part of the event: 0 service, 1 topic, 2 item, -1 the data.
StatusCode rulBiEventService(uint16_t argc, AttrValue* result) { return rulGetEventArg(argc != 0, result, 0); }
StatusCode rulBiEventTopic(uint16_t argc, AttrValue* result) { return rulGetEventArg(argc != 0, result, 1); }
StatusCode rulBiEventItem(uint16_t argc, AttrValue* result) { return rulGetEventArg(argc != 0, result, 2); }
StatusCode rulBiEventData(uint16_t argc, AttrValue* result) { return rulGetEventArg(argc != 0, result, -1); }

StatusCode rulBiDdeRequest(uint16_t argc, AttrValue* result) {
  valSetEmpty(result);
  // Checked before any pop, since the three pops below rely on exactly three arguments being on
  // the stack.
  if (argc != 3) return kRulWrongArgCount;
  Value item, topic, service;
  if (StatusCode st = rulPop(&item.v)) return st;
  if (StatusCode st = rulPop(&topic.v)) return st;
  if (StatusCode st = rulPop(&service.v)) return st;
  // The conversation goes to a long of its own: the current one stays.
  Value target;
  valSetLong(&target.v, 0);
  // A connect that fails with a DDE status is recorded and gives 0 here; target then still holds
  // 0, so conv is null below and no request is made.
  if (StatusCode st = record(doConnect(service, topic, target))) return st;
  MemHandle conv = valGetHandle(target.v.payload.data());
  StatusCode st = conv ? doRequest(item, conv, result) : kDdeNoConversation;
  if (st) {
    valFree(result);
    valSetEmpty(result);
  }
  if (StatusCode r = record(st)) return r;
  st = conv ? ddeDisconnect(&conv) : kDdeNoConversation;
  return record(st);
}

StatusCode rulRunForEvent(MemHandle code, EventRecord* event, AttrValue* result) {
  RuleEngineContext* c = gCurrent;
  if (!c) return 22;
  // Runs nest, so the outer event's fields are kept here and put back after the run, whether it
  // succeeds or fails.
  EventRecord* oldEvent = c->event;
  MemHandle oldNames = c->eventNames, oldData = c->eventData;
  c->event = event;
  // Cleared first so that a run for another kind of event, or for none, cannot read the outer
  // event's names or data.
  c->eventNames = nullptr;
  c->eventData = nullptr;
  if (event && (event->typeWord & 0xFF) == kEvtExchange) {
    uint8_t w[4];
    // The event record holds the handle as a number, while valGetHandle reads payload bytes, hence
    // the detour through w. The handles are only lent to the context; nothing here frees them.
    valPut32(w, evtGetU32(*event, kDdeOffNames));
    c->eventNames = valGetHandle(w);
    valPut32(w, evtGetU32(*event, kDdeOffData));
    c->eventData = valGetHandle(w);
  }
  const StatusCode st = rulRun(code, 0, result);
  c->event = oldEvent;
  c->eventNames = oldNames;
  c->eventData = oldData;
  return st;
}
