// Reminders: a timed rule attached to a message. The message carries the
// due date-time (attribute 65), the id of its reminder rule (66) and a note
// (67); the rule sits in the standard set with a timer trigger and one item
// whose code files the message back into a folder; the event manager holds
// one timer event for the rule, bound to the message, which waits in
// built-in folder 7 until then.
//
// Setting a reminder changes all three places; when a step fails, what was
// changed is put back as it was: attributes, the rule's item, the pending
// timer and the message's folder. A rule this call created is deleted, a
// rule it rewrote keeps its former item.
#include <cstring>
#include <string>
#include <vector>

#include "evt.h"
#include "log.h"
#include "rulmsgint.h"
#include "ruleint.h"

using rulint::gCurrent;

namespace {

constexpr FolderId kFolderReminders = 7;
constexpr int16_t kRuleTexts = 268, kTickleItemName = 4, kTickleAction = 7;
constexpr int16_t kTicklePrefixList = 2559, kTicklePrefix = 15;
constexpr int16_t kStandardNames = 2568;

// Test hook: the step whose call fails, and with what.
int gFailStep = 0;
StatusCode gFailStatus = 0;
StatusCode injected(int step) { return step == gFailStep ? gFailStatus : 0; }

bool isEmpty(const AttrValue* v) { return !v || v->type == kValEmpty; }

void pack26(const RuleMessageIdentity& m, uint8_t* out) {
  valPut32(out, m.folder.id);
  valPut32(out + 4, m.folder.second);
  std::memcpy(out + 8, m.id.bytes.data(), kMsgIdSize);
}

StatusCode copyHandle(MemHandle from, MemHandle* out) {
  *out = from;
  if (!from) return 0;
  StatusCode st = memHandToHand(out);
  if (st) *out = nullptr;
  return st;
}

// The pending timer events of a rule, as they are now.
std::vector<EventRecord> timersOf(uint32_t rule) {
  std::vector<EventRecord> out;
  for (uint16_t i = 0; i < evtCount(); ++i) {
    EventRecord e;
    if (evtEntryAt(i, &e, nullptr) && e.typeWord == kEvtTimer && evtGetU32(e, kEvtOffTimerId) == rule)
      out.push_back(e);
  }
  return out;
}

// The reminder attributes of the current message before this call.
struct Before {
  AttrValue due, rule, note;
  ~Before() {
    valFree(&due);
    valFree(&rule);
    valFree(&note);
  }
};

StatusCode setAttr(uint16_t attr, const AttrValue* value, int step) {
  if (StatusCode st = injected(step)) return st;
  AttrValue copy;
  StatusCode st = isEmpty(value) ? 0 : valCopy(value, &copy);
  if (st == 0) st = rulSetMessageAttr(gCurrent ? gCurrent->message : nullptr, attr, isEmpty(value) ? nullptr : &copy);
  valFree(&copy);
  return st;
}

void restoreAttrs(const Before& b, bool due, bool rule, bool note) {
  if (due) setAttr(kRulAttrDue, &b.due, -1);
  if (rule) setAttr(kRulAttrReminderRule, &b.rule, -1);
  if (note) setAttr(kRulAttrNote, &b.note, -1);
}

struct TickleArgs {
  const AttrValue* due = nullptr;
  const AttrValue* note = nullptr;
  MemHandle action = nullptr;
};

StatusCode tickleSelectedCb(void* argument) {
  const TickleArgs& a = *static_cast<const TickleArgs*>(argument);
  AttrValue note;
  valSetEmpty(&note);
  if (!isEmpty(a.note)) {
    if (StatusCode st = valCopy(a.note, &note)) return st;
  }
  AttrValue due;
  if (StatusCode st = valCopy(a.due, &due)) {
    valFree(&note);
    return st;
  }
  StatusCode st = rulSetTickle(&due, &note, a.action);
  valFree(&due);
  return st;
}

}  // namespace

namespace rulint {
void setTickleFailureForTest(int step, StatusCode status) {
  gFailStep = step;
  gFailStatus = status;
}
}  // namespace rulint

StatusCode rulTickleActionText(const uint8_t* folderName, MemHandle* text) {
  *text = nullptr;
  size_t count = 0;
  const uint8_t* punct = rulPunctuation(&count);
  const char quote = char(count > 4 ? punct[4] : '"');
  // The name becomes one text literal: each quote character doubled, so
  // that no name can end the literal and add code of its own.
  std::string literal(1, quote);
  for (int i = 1; i <= folderName[0]; ++i) {
    literal += char(folderName[i]);
    if (char(folderName[i]) == quote) literal += quote;
  }
  literal += quote;
  uint8_t tmpl[256] = {};
  intlGetIndString(tmpl, kRuleTexts, kTickleAction);
  std::string source;
  const std::string t(reinterpret_cast<const char*>(tmpl + 1), tmpl[0]);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '^' && i + 1 < t.size() && t[i + 1] == '0') {
      source += literal;
      ++i;
    } else {
      source += t[i];
    }
  }
  return memPtrToHand(source.data(), text, int16_t(source.size()));
}

StatusCode rulCompileWithPrefix(MemHandle text, MemHandle* code, RuleCompileResult* result) {
  *code = nullptr;
  uint8_t prefix[256] = {};
  intlGetIndString(prefix, kTicklePrefixList, kTicklePrefix);
  const int16_t size = memGetHandleSize(text);
  std::vector<uint8_t> whole(prefix + 1, prefix + 1 + prefix[0]);
  const size_t at = whole.size();
  whole.resize(at + size_t(size > 0 ? size : 0));
  if (size > 0) memCopyOut(text, whole.data() + at, size);
  MemHandle joined = nullptr;
  if (StatusCode st = memPtrToHand(whole.data(), &joined, int16_t(whole.size()))) return st;
  StatusCode st = rulCompile(joined, code, result);
  memDisposeHandle(joined);
  return st;
}

StatusCode rulStmtTickle(AttrValue* message, AttrValue* folder, AttrValue* due, AttrValue* note) {
  StatusCode st = 0;
  if (isEmpty(folder)) {
    *folder = AttrValue{};
    folder->type = kValFolderRef;
    valPut32(folder->payload.data(), kFolderInbox);
  }
  st = rulValueToPlainText(folder);
  if (st == kValCut) st = 0;
  if (st == 0) st = valToDateTime(due);
  MemHandle action = nullptr;
  if (st == 0) {
    MemHandle text = nullptr;
    st = rulTickleActionText(folder->payload.data(), &text);
    RuleCompileResult result;
    if (st == 0) st = rulCompileWithPrefix(text, &action, &result);
    memDisposeHandle(text);
  }
  if (st == 0 && !isEmpty(message)) st = kStubNotAvailable;
  if (st == 0) {
    if (gCurrent && gCurrent->selection) {
      TickleArgs a{due, note, action};
      st = rulForEachSelected(tickleSelectedCb, nullptr, &a);
    } else if (gCurrent && gCurrent->message) {
      st = rulSetTickle(due, note, action);
    } else {
      st = kRulNoCurrentMessage;
    }
  }
  memDisposeHandle(action);
  valFree(message);
  valFree(folder);
  valFree(due);
  valFree(note);
  return st;
}

StatusCode rulSetTickle(AttrValue* due, AttrValue* note, MemHandle action) {
  if (!gCurrent || !gCurrent->message) {
    valFree(note);
    return kRulNoCurrentMessage;
  }
  RuleEngineContext* c = gCurrent;
  Before b;
  StatusCode st = rulGetMessageAttr(c->message, kRulAttrDue, 0, &b.due);
  if (st == 0) st = rulGetMessageAttr(c->message, kRulAttrReminderRule, 0, &b.rule);
  if (st == 0) st = rulGetMessageAttr(c->message, kRulAttrNote, 0, &b.note);
  bool setNote = false, setDue = false, setRule = false;
  if (st == 0 && !isEmpty(note)) {
    st = setAttr(kRulAttrNote, note, 1);
    setNote = st == 0;
  }
  valFree(note);
  if (st == 0) {
    st = setAttr(kRulAttrDue, due, 2);
    setDue = st == 0;
  }
  const TimeInterval when = valTimeOf(*due);
  const uint32_t existing = b.rule.type == kValLong ? uint32_t(valLongOf(b.rule)) : 0;
  if (st == 0 && existing) {
    // A second reminder: the rule's action and timer are replaced.
    RuleItem item;
    MemHandle oldCode = nullptr;
    st = injected(3);
    if (st == 0) st = rdbGetItemAt(existing, 0, &item);
    bool rewritten = false;
    if (st == 0) {
      oldCode = item.code;
      item.code = nullptr;
      st = copyHandle(action, &item.code);
      if (st == 0) st = injected(4);
      if (st == 0) st = rdbPutItemAt(existing, 0, &item);
      rewritten = st == 0;
    }
    const std::vector<EventRecord> pending = timersOf(existing);
    bool removed = false;
    if (st == 0) st = injected(7);
    if (st == 0) st = evtRemoveMatching(nullptr, existing, nullptr);
    removed = st == 0;
    if (st == 0) {
      uint8_t ref[26];
      pack26(c->current, ref);
      st = injected(8);
      if (st == 0) st = evtAddTimer(when, existing, ref);
    }
    if (st) {
      if (removed) {
        evtRemoveMatching(nullptr, existing, nullptr);
        for (const EventRecord& e : pending) evtAdd(&e);
      }
      if (rewritten) {
        memDisposeHandle(item.code);
        item.code = oldCode;
        oldCode = nullptr;
        rdbPutItemAt(existing, 0, &item);
      }
    }
    memDisposeHandle(oldCode);
    rdbFreeItem(&item);
  } else if (st == 0) {
    // A first reminder: a new timer rule, the message filed into folder 7.
    const RuleMessageIdentity home = c->current;
    uint8_t setName[256] = {};
    intlGetIndString(setName, kStandardNames, 1);
    RuleIndexEntry set;
    uint32_t rule = 0;
    st = injected(3);
    if (st == 0) st = rdbFindSet(setName, &set);
    if (st == 0) {
      RuleRecord r;
      r.trigger.type = kEvtTimer;
      st = rdbAddRule(set.tableId, &r, &rule);
    }
    if (st == 0) {
      RuleItem item;
      intlGetIndString(item.name, kRuleTexts, kTickleItemName);
      st = copyHandle(action, &item.code);
      if (st == 0) st = injected(4);
      if (st == 0) st = rdbInsertItemAt(rule, 0, &item);
      rdbFreeItem(&item);
    }
    if (st == 0) {
      AttrValue id;
      valSetLong(&id, int32_t(rule));
      st = setAttr(kRulAttrReminderRule, &id, 5);
      setRule = st == 0;
    }
    AttrValue filed;
    bool moved = false;
    if (st == 0) {
      FolderRef seven;
      seven.id = kFolderReminders;
      st = injected(6);
      if (st == 0) st = rulStmtFileMessage(&filed, seven);
      moved = st == 0 && filed.type == kValMessageRef && home.folder.id != kFolderReminders;
    }
    RuleMessageIdentity there = home;
    if (st == 0 && moved) rulint::identityOfRef(filed, &there);
    if (st == 0 && moved) st = rulOpenMessageRef(&there);
    if (st == 0) {
      uint8_t ref[26];
      pack26(there, ref);
      st = injected(8);
      if (st == 0) st = evtAddTimer(when, rule, ref);
    }
    if (st) {
      // Back as it was: the message's attributes, then its folder.
      if (moved && (!c->message || msjIsNullId(c->current.id))) rulOpenMessageRef(&there);
      restoreAttrs(b, setDue, setRule, setNote);
      if (moved && c->message) {
        AttrValue back;
        if (rulStmtFileMessage(&back, home.folder) == 0 && back.type == kValMessageRef) {
          RuleMessageIdentity again;
          rulint::identityOfRef(back, &again);
          rulOpenMessageRef(&again);
        }
      }
      if (rule) rdbDeleteRule(rule, true);
      setDue = setRule = setNote = false;
    }
  }
  if (st) restoreAttrs(b, setDue, setRule, setNote);
  return st;
}
