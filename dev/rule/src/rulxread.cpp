// Reading rule export files: the record loop with its states (none, set,
// rule, item), storing each object when the next one starts, finding the
// stored rule an imported one replaces, re-pointing reminders at the
// messages of the running import and arming timers and schedules. The
// format is described in rulxfile.cpp.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "ruleint.h"
#include "rulxfileint.h"
#include "tm.h"
#include "txv.h"

// Turns a tagged text stream into rule sets, rules and items in the rule database. The entry
// points at the end call begin, set the options in the shared Transfer and run importOn, whose
// loop hands each record to readRecord. A record either fills the open object or opens a new one,
// and opening one first writes the previous one through storeOpen. Storing therefore runs set,
// then rule, then items, with setId and ruleId passing the new ids down; a zero id makes
// everything below it be skipped. The same Transfer caches the set's stored rules, which every
// add, update and delete here must keep in step.
static const char kSrc[] = "\\dev\\rule\\src\\rulxread.cpp";

using namespace rulxfile;

namespace {

Transfer& X() { return transfer(); }

// Shows the numbered message at once, then returns the logged status that makes importLoop stop at
// this record.
StatusCode misplaced(int16_t message) {
  rulShowError(message);
  return logErrorAt(kSrc, __LINE__)(kRulRecordMisplaced, nullptr);
}

StatusCode badValue() { return logErrorAt(kSrc, __LINE__)(kRulRecordBadValue, nullptr); }

// The kinds whose trigger is a text. Both the trigger text record and the match in findStoredRule
// depend on this one test, so a new text kind must be added here.
bool isTextKind(uint16_t k) { return (k >= 1 && k <= 3) || (k >= 11 && k <= 15); }

// Converts a length-prefixed string: the bytes 3, 'a', 'b', 'c' give "abc".
std::string str(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Resets all that belongs to one rule, not just the record: a reminderFolder or messageText left
// from the rule before would make the next reminder look as if it pointed at a message. The record
// is freed before it is overwritten, while its handles are still known.
void clearRule() {
  rdbFreeRule(&X().rule);
  X().rule = RuleRecord{};
  X().firstItem[0] = 0;
  X().messageText[0] = 0;
  X().reminderFolder = false;
  X().ddeService = false;
  X().nameCursor = 0;
}

// The timer and schedule events of a stored rule.
void removeEvents(uint32_t ruleId, uint16_t kind) {
  if (kind == kEvtTimer || kind == kEvtSchedule) evtRemoveMatching(nullptr, ruleId, nullptr);
}

// The pointer leads into the cache's vector, so it is good only until the next push_back or erase.
// Null means that the rule is not in the cached set.
StoredRule* storedRule(uint32_t ruleId) {
  for (StoredRule& r : X().stored.rules)
    if (r.id == ruleId) return &r;
  return nullptr;
}

// Removes a rule from all three places that know it: its events, the import's cache and the
// database. Calling rdbDeleteRule alone would let a later imported rule match a cache entry whose
// rule is gone.
StatusCode deleteRule(uint32_t ruleId, uint16_t kind) {
  removeEvents(ruleId, kind);
  auto& rules = X().stored.rules;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].id == ruleId) {
      rules.erase(rules.begin() + std::ptrdiff_t(i));
      break;
    }
  }
  return rdbDeleteRule(ruleId, true);
}

// ---- storing the open object ---------------------------------------------------------------

StatusCode storeSet() {
  Transfer& t = X();
  // Stays 0 on the paths that skip the set, and storeRule and storeItem then pass over its
  // contents while the records are still read.
  t.setId = 0;
  RuleSetHeader& h = t.set;
  const bool standard = (h.flags & (kRdbSetFirst | kRdbSetBuiltins)) != 0;
  // A standard set needs the standard scope. The one exception is the first standard set,
  // recognised by name, which the reminders scope also lets in.
  if (standard && !(t.scope & kRulScopeStandard) && !((t.scope & kRulScopeReminders) && isFirstStandard(h.name)))
    return 0;
  // Outside a stream-scope import the set is stored as an ordinary one, whatever its flags record
  // said.
  if (!(t.scope & kRulScopeStream)) h.flags &= ~kRdbSetBuiltins;
  RuleIndexEntry existing;
  if (rdbFindSet(h.name, &existing) == 0) {
    if (existing.setFlags & kRdbSetBuiltins) {
      if (!(t.scope & kRulScopeStream)) {
        rulShowInfo(3, {str(h.name).c_str()});
        return 0;
      }
      // A protected set is replaced whole: first the events of its rules.
      uint16_t rules = 0;
      // The entries must be walked before the set is deleted, since they are the only source here
      // of the rule ids whose events have to go.
      if (rdbCountEntries(existing.tableId, &rules) == 0) {
        for (uint16_t i = 0; i < rules; ++i) {
          RuleIndexEntry r;
          if (rdbGetRuleEntryAt(existing.tableId, i, &r) == 0) removeEvents(r.tableId, r.trigger.type);
        }
      }
      if (StatusCode st = rdbForceDeleteSet(existing.tableId, true)) return st;
      // The cache may describe the set just deleted. With its setId back at 0, the next storeRule
      // reads the rules afresh even if the new set gets the same id.
      t.stored = StoredRules{};
    } else {
      if (StatusCode st = rdbUpdateSet(existing.tableId, &h)) return st;
      t.setId = existing.tableId;
      return 0;
    }
  }
  // New sets flagged as first go to the front in file order: with nextStandard at 0, two of them
  // take positions 0 and 1. Other new sets are appended.
  const uint16_t position = (h.flags & kRdbSetFirst) ? t.nextStandard++ : kRdbAppend;
  return rdbAddSet(position, &h, &t.setId);
}

void idText(const uint8_t* msgId, char* out, size_t size) {
  MsgId id;
  std::memcpy(id.bytes.data(), msgId, kMsgIdSize);
  out[0] = 0;
  if (mtl_MsgUid2Str(&id, out, size) != 0) out[0] = 0;
}

// Sets up the event that fires a stored rule: a timer for a reminder, a schedule entry for a
// scheduled rule, nothing for other kinds. Any old events must be gone by now, which storeRule
// ensures through removeEvents or deleteRule.
StatusCode armTrigger(uint32_t ruleId, const TriggerValue& tr) {
  if (tr.type == kEvtTimer) {
    TimeInterval now = 0;
    if (StatusCode st = tmNowValue(&now)) return st;
    if (tr.due < now) return 0;  // a reminder that has passed stays without a timer
    // The folder id fills bytes 0 to 3 and the message id starts at byte 8; bytes 4 to 7 stay
    // zero. A reminder that named no folder leaves the block blank and passes null to evtAddTimer.
    uint8_t ref[26] = {};
    const bool withFolder = X().reminderFolder;
    if (withFolder) {
      valPut32(ref, tr.folderId);
      std::memcpy(ref + 8, tr.msgId, kMsgIdSize);
    }
    if (StatusCode st = evtAddTimer(tr.due, ruleId, withFolder ? ref : nullptr)) return st;
    // The cache takes over what the event table now holds, so a later reminder in the same import
    // can match this timer.
    if (StoredRule* r = storedRule(ruleId)) {
      r->timer = true;
      r->timerFolder = withFolder ? tr.folderId : 0;
      std::memcpy(r->timerMessage, ref + 8, kEvtMsgIdBytes);
    }
    return 0;
  }
  if (tr.type == kEvtSchedule) return evtSchedule(tr.kind, uint32_t(tr.base), ruleId);
  return 0;
}

// Writes the open rule, either over a matching stored one or as a new one, then settles its
// message and arms it. It runs when the next object starts, so all trigger records and the first
// item's name are known. Any return with ruleId still 0 makes storeItem skip the rule's items.
StatusCode storeRule() {
  Transfer& t = X();
  t.ruleId = 0;
  if (!t.setId) return 0;
  RuleRecord& r = t.rule;
  const uint16_t kind = r.trigger.type;
  const bool withFolder = kind == kEvtTimer && t.reminderFolder;
  // Read once for each change of set; later rules of the same set use the cache, which the code
  // below keeps current.
  if (t.stored.setId != t.setId)
    if (StatusCode st = readStoredRules(t.setId, &t.stored)) return st;
  RuleIndexEntry found;
  StatusCode st = 0;
  // A named rule is matched by name alone. An unnamed one is matched by its trigger, and the id
  // found comes from the cache, so storedRule cannot return null on the line that copies the
  // trigger.
  if (r.name[0]) {
    st = rdbFindRuleByName(t.setId, r.name, &found);
  } else {
    st = findStoredRule(&t.stored, &r, t.firstItem, withFolder, &found.tableId);
    if (st == 0) found.trigger = storedRule(found.tableId)->trigger;
  }
  bool add = st == kStatusNotFound;
  if (st && !add) return st;
  if (!add) {
    const uint16_t oldKind = found.trigger.type;
    // Updating in place keeps the rule's id and its stored items, which storeItem then replaces by
    // name or adds to. Timed rules take this path only with overwrite set; otherwise they are
    // asked about and replaced by delete and add.
    if (t.overwrite || (kind != kEvtTimer && kind != kEvtSchedule)) {
      removeEvents(found.tableId, oldKind);
      if ((st = rdbUpdateRule(found.tableId, &r)) != 0) return st;
      t.ruleId = found.tableId;
      if (StoredRule* s = storedRule(found.tableId)) {
        // The events were just removed, so the cached timer no longer holds until armTrigger sets
        // it again. The first item may change with the items that follow, so its name is read anew
        // when next needed.
        s->trigger = r.trigger;
        s->timer = false;
        s->itemRead = false;
      }
    } else if (!withFolder) {
      // Answering no keeps the stored rule and leaves ruleId at 0, so the imported items are
      // dropped too.
      if (!rulAskYesNo(4, {str(t.firstItem).c_str()})) return 0;
      if ((st = deleteRule(found.tableId, oldKind)) != 0) return st;
      add = true;
    } else {
      // The stored reminder's message, by its timer.
      TriggerValue timer;
      char text[64] = {};
      if (evtFindTimer(found.tableId, &timer) == 0) idText(timer.msgId, text, sizeof text);
      StatusCode seen = 0;
      // The outcome decides what becomes of the stored reminder. With no message text it is
      // deleted without a question; with 17 the user is asked first; with not found it is deleted
      // and the imported one is not added either. Any other result leaves it in place and the
      // imported rule is added beside it.
      if (text[0]) seen = resolveMessageRef(timer.folderId, text, found.tableId, nullptr);
      if (!text[0] || seen == 17) {
        if (text[0] && !rulAskYesNo(45)) return 0;
        if ((st = deleteRule(found.tableId, oldKind)) != 0) return st;
      } else if (seen == kStatusNotFound) {
        rulShowInfo(16);
        return deleteRule(found.tableId, oldKind);
      }
      add = true;
    }
  }
  if (add) {
    if ((st = rdbAddRule(t.setId, &r, &t.ruleId)) != 0) return st;
    StoredRule added;
    added.id = t.ruleId;
    added.trigger = r.trigger;
    // The name is taken from the file because the new rule has no items in the database yet;
    // reading it there now would give an empty name.
    added.itemRead = true;
    added.firstItem = str(t.firstItem);
    t.stored.rules.push_back(added);
  }
  // The message can be resolved only now, as the call needs the id of the stored rule. On success
  // the trigger takes the folder and message that came back, and the rule is written again before
  // armTrigger copies them into the timer.
  if (withFolder && t.messageText[0]) {
    RulMessageRef ref;
    ref.folderId = r.trigger.folderId;
    std::memcpy(ref.id.bytes.data(), r.trigger.msgId, kMsgIdSize);
    ref.due = r.trigger.due;
    const StatusCode seen = resolveMessageRef(r.trigger.folderId, t.messageText, t.ruleId, &ref);
    if (seen == kStatusNotFound) {
      rulShowInfo(16);
      const uint32_t gone = t.ruleId;
      // Cleared before the delete so that the item records that follow find no rule to go into.
      t.ruleId = 0;
      return deleteRule(gone, kind);
    }
    if (seen == 0) {
      r.trigger.folderId = ref.folderId;
      std::memcpy(r.trigger.msgId, ref.id.bytes.data(), kMsgIdSize);
    }
    if ((st = rdbUpdateRule(t.ruleId, &r)) != 0) return st;
    if (StoredRule* s = storedRule(t.ruleId)) s->trigger = r.trigger;
  }
  return armTrigger(t.ruleId, r.trigger);
}

StatusCode storeItem() {
  Transfer& t = X();
  RuleItem& item = t.item;
  StatusCode st = 0;
  if (t.setId && t.ruleId) {
    // An item with neither compiled text nor data has nothing to run: message 5 names it and it is
    // not stored.
    if (!item.code && !item.data) {
      rulShowInfo(5, {str(item.name).c_str()});
    } else {
      uint16_t position = 0;
      const uint16_t kind = t.rule.trigger.type;
      if (rdbFindItem(t.ruleId, item.name, &position) == 0) {
        // Timed rules raise no question here, because storeRule has already settled whether to
        // replace them. For other kinds, answering no keeps the stored item and the import goes
        // on.
        if (t.overwrite || kind == kEvtTimer || kind == kEvtSchedule || rulAskYesNo(4, {str(item.name).c_str()}))
          st = rdbPutItemAt(t.ruleId, position, &item);
      } else {
        uint16_t count = 0;
        st = rdbCountEntries(t.ruleId, &count);
        if (st == 0) st = rdbInsertItemAt(t.ruleId, count, &item);
      }
    }
  }
  // Skipped and refused items count too, which keeps this total in line with that of a count-only
  // run over the same data.
  countItem();
  return st;
}

// Writes the object that the current state says is open. Callers must run it before they change
// the state or clear the fields of the old object. The set and the rule stay in the Transfer
// afterwards, since later items still use the rule's kind and the set's name; an item is freed
// even when storing it failed.
StatusCode storeOpen() {
  Transfer& t = X();
  fstrSelect(nullptr);
  StatusCode st = 0;
  switch (t.state) {
    case State::None: break;
    case State::Set: st = t.countOnly ? 0 : storeSet(); break;
    case State::Rule: st = t.countOnly ? 0 : storeRule(); break;
    case State::Item:
      if (t.countOnly) countItem();
      else st = storeItem();
      rdbFreeItem(&t.item);
      t.item = RuleItem{};
      break;
  }
  return st;
}

// ---- reading values ------------------------------------------------------------------------------

// A name or text line; a line over 255 characters is message 1 and 103.
StatusCode readLine(uint8_t* out, bool emptyOk) {
  StatusCode st = txvReadLine(X().stream, out, 256);
  if (st == kTxvTooLong) {
    rulShowError(1);
    return st;
  }
  // With emptyOk, a missing value becomes an empty string. Without it, the line end or data end
  // status goes back to the caller as an error.
  if (emptyOk && (st == kTxvLineEnd || st == kTxvDataEnd)) {
    out[0] = 0;
    return 0;
  }
  return st;
}

// The position of the text in the list is itself the kind number, so the order of the list
// resource matters. "Auto-Tickle" is a second name for a timer, tried only if the list lacks it.
StatusCode kindOf(MemHandle list, const uint8_t* text, bool autoTickle, uint16_t* kind) {
  const std::string s = str(text);
  const int16_t at = rulFindCStringInHandle(list, s.c_str());
  if (at >= 0) {
    *kind = uint16_t(at);
    return 0;
  }
  if (autoTickle && s == "Auto-Tickle") {
    *kind = kEvtTimer;
    return 0;
  }
  return badValue();
}

// An item's body: every byte up to a "%" that begins a line, or the end.
StatusCode readBody(MemHandle* out) {
  *out = nullptr;
  MemHandle h = memNewHandleLong(1024);
  if (!h) return memError();
  int32_t size = 1024, used = 0;
  bool lineStart = true;
  for (;;) {
    const int16_t c = fstrGetc(X().stream);
    if (c < 0) break;
    // The stop byte is put back so that the next section read sees it. In "a%b", newline, "%c",
    // the first percent sign is body text and the second ends the body. Byte 26 ends it anywhere
    // in a line.
    if (c == 26 || (c == '%' && lineStart)) {
      fstrUngetc(X().stream);
      break;
    }
    if (used == size) {
      if (memSetHandleSizeLong(h, size + 1024) != 0) {
        memDisposeHandle(h);
        return logErrorAt(kSrc, __LINE__)(kRulCompileLimit, "no memory for an item's text");
      }
      size += 1024;
    }
    // Locked for one byte at a time, so the handle is never locked when the code above resizes it.
    uint8_t* p = memLockHandle(h);
    if (!p) {
      memDisposeHandle(h);
      return memError();
    }
    p[used++] = uint8_t(c);
    memUnlockHandle(h);
    lineStart = c == '\n' || c == '\r';
  }
  // Trimmed to the bytes used, because the handle's size is the only length that the compiler and
  // compileErrorBox are given.
  if (memSetHandleSizeLong(h, used) != 0) {
    memDisposeHandle(h);
    return kRulCompileLimit;
  }
  *out = h;
  return 0;
}

// Shows the line with the error, a marker standing at the error position. Nothing is shown for
// stream calls or quiet imports; the status reaches the caller either way.
void compileErrorBox(MemHandle body, StatusCode status, const RuleCompileResult& result) {
  Transfer& t = X();
  if (t.streamCall || t.quiet) return;
  const int32_t size = memGetHandleSizeLong(body);
  const uint8_t* p = memLockHandle(body);
  if (!p) return;
  const int32_t at = std::min<int32_t>(std::max<int32_t>(result.errorPosition, 0), size);
  int32_t line = 1, start = 0;
  for (int32_t i = 0; i < at; ++i) {
    if (p[i] == '\n' || (p[i] == '\r' && (i + 1 >= size || p[i + 1] != '\n'))) {
      ++line;
      start = i + 1;
    }
  }
  int32_t stop = at;
  while (stop < size && p[stop] != '\r' && p[stop] != '\n') ++stop;
  const std::string before(reinterpret_cast<const char*>(p + start), size_t(at - start));
  const std::string after(reinterpret_cast<const char*>(p + at), size_t(stop - at));
  memUnlockHandle(body);
  uint8_t tmpl[256] = {}, statusText[256] = {}, text[256] = {};
  intlMessageText(1305, tmpl);
  intlMessageText(status, statusText);
  const int32_t code = status, number = line;
  pstrFormat(text, tmpl, {t.set.name, t.item.name, &code, &number, statusText});
  char marker[64] = {};
  rulint::messageString(2, marker, sizeof marker);
  std::string shown = str(text) + before + marker + after;
  if (shown.size() > 255) shown.resize(255);
  rulShowWarning(shown.c_str());
}

// ---- the records ------------------------------------------------------------------------------------

StatusCode readRecord(uint16_t tag, bool* done) {
  Transfer& t = X();
  StreamHandle* s = t.stream;
  uint8_t text[256] = {};
  RuleRecord& r = t.rule;
  const bool inRule = t.state == State::Rule;
  switch (tag) {
    case kTagEnd: {
      *done = true;
      return storeOpen();
    }
    case kTagSetFlags: {
      int32_t n = 0;
      if (StatusCode st = txvReadNumber(s, &n)) return st;
      // Flags count only between the set's name and its first rule: once a rule starts, the set
      // has been stored.
      if (t.state != State::Set) return misplaced(19);
      t.set.flags = uint32_t(n);
      return 0;
    }
    case kTagSetName: {
      if (StatusCode st = readLine(text, false)) return st;
      if (StatusCode st = storeOpen()) return st;
      t.state = State::Set;
      rdbFreeSetHeader(&t.set);
      t.set = RuleSetHeader{};
      std::memcpy(t.set.name, text, size_t(text[0]) + 1);
      t.setId = t.ruleId = 0;
      clearRule();
      return 0;
    }
    case kTagData: {
      int32_t n = 0;
      if (StatusCode st = txvReadNumber(s, &n)) return st;
      // The length is passed on as 16 bits, so a larger number would be cut: 65536 would become 0.
      if (n < 0 || n > 0xFFFF) return badValue();
      MemHandle h = nullptr;
      if (StatusCode st = txvReadHexBytes(s, &h, 0, uint16_t(n))) return st;
      // The data belongs to the innermost open object. A second data record for the same object
      // replaces the first.
      MemHandle* slot = t.state == State::Item   ? &t.item.data
                        : t.state == State::Rule ? &r.data
                        : t.state == State::Set  ? &t.set.data
                                                 : nullptr;
      if (!slot) {
        memDisposeHandle(h);
        return misplaced(20);
      }
      memDisposeHandle(*slot);
      *slot = h;
      return 0;
    }
    case kTagItem: {
      // A reminder that points at a folder may have an item without a name. This also holds for
      // its later items, since t.rule stays in place while items are read.
      const bool emptyOk = r.trigger.type == kEvtTimer && t.reminderFolder &&
                           (t.state == State::Rule || t.state == State::Item);
      if (StatusCode st = readLine(text, emptyOk)) return st;
      if (t.state == State::None || t.state == State::Set || r.trigger.type == 0) return misplaced(8);
      // Must come before storeOpen: the rule is stored by that call, and storeRule matches unnamed
      // timers and schedules by the first item's name.
      if (t.state == State::Rule) std::memcpy(t.firstItem, text, size_t(text[0]) + 1);
      if (StatusCode st = storeOpen()) return st;
      t.state = State::Item;
      rdbFreeItem(&t.item);
      t.item = RuleItem{};
      std::memcpy(t.item.name, text, size_t(text[0]) + 1);
      int16_t next = -1;
      // A percent sign right after the name means that there is no body, so the item waits for a
      // data record. Anything else is text to compile.
      if (fstrPeekc(s, &next) == 0 && next == '%') return 0;
      MemHandle body = nullptr;
      if (StatusCode st = readBody(&body)) return st;
      fstrSelect(nullptr);
      RuleCompileResult result;
      StatusCode st = rulCompile(body, &t.item.code, &result);
      if (st) {
        compileErrorBox(body, st, result);
        st = 105;
      }
      memDisposeHandle(body);
      return st;
    }
    case kTagRuleName: {
      if (StatusCode st = readLine(text, false)) return st;
      if (t.state == State::None) return misplaced(6);
      if (StatusCode st = storeOpen()) return st;
      t.state = State::Rule;
      clearRule();
      std::memcpy(r.name, text, size_t(text[0]) + 1);
      return 0;
    }
    case kTagTriggerKind: {
      if (StatusCode st = readLine(text, false)) return st;
      if (t.state == State::None) return misplaced(7);
      // Right after a rule name this record completes that rule. In a set or after an item it
      // opens a new rule without a name.
      if (!inRule) {
        if (StatusCode st = storeOpen()) return st;
        t.state = State::Rule;
        clearRule();
      }
      uint16_t kind = 0;
      if (StatusCode st = kindOf(t.kinds, text, true, &kind)) return st;
      r.trigger.type = kind;
      // Folder 1 is the default for these kinds; a folder record after this one replaces it, so
      // the kind must come first.
      if (kind >= 1 && kind <= 3) r.trigger.folderId = 1;
      return 0;
    }
    case kTagTriggerText: {
      if (StatusCode st = readLine(text, false)) return st;
      if (!inRule || !isTextKind(r.trigger.type)) return misplaced(12);
      if (text[0] > kEvtTriggerTextMax) return badValue();
      std::memcpy(r.trigger.text, text, size_t(text[0]) + 1);
      return 0;
    }
    case kTagTriggerFolder: {
      if (StatusCode st = readLine(text, true)) return st;
      const uint16_t k = r.trigger.type;
      if (!inRule || k == 0 || !(k <= 3 || k == kEvtTimer)) return misplaced(13);
      uint32_t id = 1;
      if (!text[0]) {
        rulShowInfo(14);
      } else {
        FolderRef ref;
        StatusCode st = fdrFindByName(text, &ref);
        if (st == kStatusNotFound) {
          st = 0;
          ref = FolderRef{};
          // A count-only run must not change anything, so it creates no folder and goes on with
          // the id of a blank FolderRef.
          if (!t.countOnly) {
            FolderHandle folder = nullptr;
            st = fdrCreate(text, &folder);
            if (st == 0) st = fdrGetId(folder, &ref);
            if (folder) fdrRelease(folder);
          }
        }
        if (st) return st;
        id = ref.id;
      }
      r.trigger.folderId = id;
      if (k == kEvtTimer) t.reminderFolder = true;
      return 0;
    }
    case kTagScheduleKind: {
      if (StatusCode st = readLine(text, false)) return st;
      if (!inRule || r.trigger.type != kEvtSchedule) return misplaced(17);
      uint16_t kind = 0;
      if (StatusCode st = kindOf(t.schedules, text, false, &kind)) return st;
      r.trigger.kind = kind;
      return 0;
    }
    case kTagTriggerTime: {
      const uint16_t k = r.trigger.type;
      // A reminder whose timer had gone is written with an empty time.
      if (StatusCode st = readLine(text, k == kEvtTimer)) return st;
      if (!inRule || (k != kEvtTimer && k != kEvtSchedule)) return misplaced(18);
      if (k == kEvtTimer) {
        if (!text[0]) {
          // A due time of 0 lies before the current time, so armTrigger stores the reminder
          // without a timer.
          r.trigger.due = 0;
          return 0;
        }
        AttrValue v;
        valSetText(&v, text);
        if (valToDateTime(&v) != 0) return badValue();
        // The schedule kind must have been read by now, as it decides how the text is understood.
        // An interval is in whole minutes above zero, so "90" gives 5400 seconds.
        r.trigger.due = valTimeOf(v);
      } else if (r.trigger.kind == kEvtScheduleInterval) {
        int32_t minutes = 0;
        if (intlStrToLong(text, &minutes) != 0 || minutes <= 0) return badValue();
        r.trigger.base = TimeInterval(minutes) * 60;
      } else {
        // The event manager's own form (hours and minutes), else the time of
        // day as the international settings write it ("8:30 AM").
        TimeInterval seconds = 0;
        if (evtParseTime(text, &seconds, false) != 0) {
          AttrValue v;
          valSetText(&v, text);
          if (valToTime(&v) != 0 || v.type != kValTime) return badValue();
          TimeInterval midnight = 0;
          if (tmStartOfDay(valTimeOf(v), &midnight) != 0) return badValue();
          // Only the distance from midnight is kept: "8:30 AM" gives 30600 seconds. An hourly
          // schedule takes it as an offset within the hour, so 3600 and above is refused.
          seconds = valTimeOf(v) - midnight;
        }
        if (r.trigger.kind == kEvtScheduleHourly && seconds >= 3600) return badValue();
        r.trigger.base = seconds;
      }
      return 0;
    }
    case kTagTriggerMessage: {
      if (StatusCode st = readLine(text, false)) return st;
      if (!inRule || r.trigger.type != kEvtTimer) return misplaced(15);
      std::snprintf(t.messageText, sizeof t.messageText, "%s", str(text).c_str());
      MsgId id;
      // The id goes into the trigger for matching against stored timers, and the text is kept for
      // resolveMessageRef after the rule is stored. A text that cannot be converted gives a blank
      // id and is not an error.
      if (mtl_MsgStr2Uid(t.messageText, &id) != 0) id = MsgId{};
      std::memcpy(r.trigger.msgId, id.bytes.data(), kMsgIdSize);
      return 0;
    }
    case kTagDdeService:
    case kTagDdeTopic:
    case kTagDdeItem: {
      if (StatusCode st = readLine(text, true)) return st;
      if (!inRule || r.trigger.type != kEvtExchange) return misplaced(46);
      if (tag == kTagDdeService) {
        t.nameCursor = 0;
        t.ddeService = true;
        std::memset(r.trigger.names, 0, sizeof r.trigger.names);
      } else {
        if (!t.ddeService) return misplaced(46);
        // Steps over the name at the cursor and its length byte. With names of 5, 6 and 4
        // characters the cursor goes 0, 6, 13 and the field uses 18 bytes. The service record
        // clears the field and restarts the cursor, so it has to come first.
        t.nameCursor = uint16_t(t.nameCursor + 1 + r.trigger.names[t.nameCursor]);
      }
      // The three names with their length bytes share the 131-byte field.
      if (size_t(t.nameCursor) + 1 + text[0] > kEvtTriggerNameBytes) return badValue();
      std::memcpy(r.trigger.names + t.nameCursor, text, size_t(text[0]) + 1);
      return 0;
    }
    default: return logErrorAt(kSrc, __LINE__)(kRulRecordUnknown, nullptr);
  }
}

// The import proper, on an open stream; the caller has called begin().
StatusCode importOn(StreamHandle* stream) {
  Transfer& t = X();
  t.stream = stream;
  StatusCode st = importLoop();
  if (st) {
    uint8_t text[256] = {};
    if (const uint8_t* e = txvLastErrorText()) std::memcpy(text, e, size_t(e[0]) + 1);
    else intlMessageText(st, text);
    if (text[0]) {
      if (!(t.streamCall && t.quiet)) {
        RuleEngineContext* was = rulCurrentContext();
        shlAlert(text);
        // Another rule context may be current when the alert returns, and the import must go on in
        // its own.
        if (rulCurrentContext() != was) rulSwitchContext(was);
      }
      st = 105;
    }
  }
  return st;
}

}  // namespace

namespace rulxfile {

// Reads records until the end tag or the first error. Running out of data counts as the end tag,
// so the last open object is still stored when a file has no end record.
StatusCode importLoop() {
  Transfer& t = X();
  t.state = State::None;
  t.setId = t.ruleId = 0;
  for (;;) {
    uint16_t tag = 0;
    StatusCode st = txvReadSection(t.stream, t.keywords, &tag);
    if (st == kTxvDataEnd) {
      st = 0;
      tag = kTagEnd;
    }
    if (st == 0 && tag >= kTagCount) st = kRulRecordUnknown;
    bool done = false;
    if (st == 0) st = readRecord(tag, &done);
    if (st) {
      fstrSelect(nullptr);
      // Keyword numbers start at 1, so tag 3 is reported as keyword 4; 0 stands for a tag outside
      // the list.
      return txvParseError(t.stream, st, kKeywordList, int16_t(tag < kTagCount ? tag + 1 : 0));
    }
    if (done) return 0;
  }
}

}  // namespace rulxfile

namespace rulxfile {

// The set id is written last, so a read that fails leaves 0 and storeRule will not take a partial
// list for the set. Entries that cannot be read are left out. One pass over the event table then
// fills in the timers of all the rules.
StatusCode readStoredRules(uint32_t setId, StoredRules* out) {
  out->setId = 0;
  out->rules.clear();
  uint16_t count = 0;
  if (StatusCode st = rdbCountEntries(setId, &count)) return st;
  for (uint16_t i = 0; i < count; ++i) {
    RuleIndexEntry e;
    if (rdbGetRuleEntryAt(setId, i, &e) != 0) continue;
    StoredRule r;
    r.id = e.tableId;
    r.trigger = e.trigger;
    out->rules.push_back(r);
  }
  EventRecord e;
  for (uint16_t i = 0; evtEntryAt(i, &e, nullptr); ++i) {
    if (e.typeWord != kEvtTimer) continue;
    const uint32_t id = evtGetU32(e, kEvtOffTimerId);
    for (StoredRule& r : out->rules) {
      if (r.id != id) continue;
      r.timer = true;
      r.timerFolder = evtGetU32(e, kEvtOffFolder);
      std::memcpy(r.timerMessage, e.data + kEvtOffMsgId, kEvtMsgIdBytes);
    }
  }
  out->setId = setId;
  return 0;
}

// Returns the first rule in set order with the same kind whose trigger matches by that kind's own
// test. Text and exchange triggers are compared as a whole; timers without a folder and schedules
// go by first item name, which is read once and kept in the cache. For the remaining kinds the
// kind alone is enough.
StatusCode findStoredRule(StoredRules* stored, const RuleRecord* rule, const uint8_t* firstItem,
                          bool reminderFolder, uint32_t* found) {
  const uint16_t kind = rule->trigger.type;
  const std::string first = firstItem ? str(firstItem) : std::string();
  for (StoredRule& r : stored->rules) {
    if (r.trigger.type != kind) continue;
    bool same = false;
    if (isTextKind(kind) || kind == kEvtExchange) {
      same = evtCompareTriggers(r.trigger, rule->trigger) == 0;
    } else if (kind == kEvtTimer && reminderFolder) {
      // The folder and message of its timer: the 22 bytes the reminder points at.
      same = r.timer && r.timerFolder == rule->trigger.folderId &&
             std::memcmp(r.timerMessage, rule->trigger.msgId, kEvtMsgIdBytes) == 0;
    } else if (kind == kEvtTimer || kind == kEvtSchedule) {
      if (!r.itemRead) {
        uint8_t name[256] = {};
        r.firstItem = rdbGetItemName(r.id, 0, name) == 0 ? str(name) : std::string();
        r.itemRead = true;
      }
      same = r.firstItem == first;
    } else {
      same = true;
    }
    if (same) {
      *found = r.id;
      return 0;
    }
  }
  return kStatusNotFound;
}

}  // namespace rulxfile

// The same search outside a running import, with a cache of its own. For an unnamed rule only the
// id and the trigger are filled in; when nothing matches, found is left as it was.
StatusCode rulImportFindRule(uint32_t setId, const RuleRecord* rule, const uint8_t* firstItem, bool reminderFolder,
                             RuleIndexEntry* found) {
  if (rule->name[0]) return rdbFindRuleByName(setId, rule->name, found);
  StoredRules stored;
  if (StatusCode st = readStoredRules(setId, &stored)) return st;
  uint32_t id = 0;
  if (StatusCode st = findStoredRule(&stored, rule, firstItem, reminderFolder, &id)) return st;
  for (const StoredRule& r : stored.rules) {
    if (r.id != id) continue;
    *found = RuleIndexEntry{};
    found->tableId = id;
    found->trigger = r.trigger;
  }
  return 0;
}

// The options are set after begin, which resets the transfer's counts, and each successful begin
// is paired with one end. The stream stays open for the caller.
StatusCode rulImportFromStream(StreamHandle* stream, uint8_t overwrite, uint8_t quiet, uint16_t scope) {
  if (StatusCode st = begin(quiet)) return st;
  X().overwrite = overwrite;
  X().scope = scope;
  X().streamCall = true;
  StatusCode st = importOn(stream);
  end();
  return st;
}

StatusCode rulImport(const char* path, uint8_t overwrite, uint8_t quiet, uint16_t scope) {
  std::string p;
  if (path && *path) {
    p = path;
    // Only the letters a to z are raised; other bytes of the path are kept as they are.
    for (char& c : p)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  } else {
    char target[260];
    uint8_t kind = 0;
    rulExportTarget(nullptr, target, sizeof target, &kind);
    p = target;
  }
  if (StatusCode st = begin(quiet)) return st;
  X().overwrite = overwrite;
  // The stream scope is removed for files, so a protected set already stored is reported and kept,
  // and imported sets lose their built-in flag.
  X().scope = scope & uint16_t(~kRulScopeStream);
  StreamHandle stream = 0;
  StatusCode st = fstrOpen(p.c_str(), "r", "", &stream);
  if (st == kStatusNotFound) {
    rulShowError(21, {p.c_str()});
  } else if (st) {
    rulShowError(22, {int32_t(st), p.c_str()});
  } else {
    st = importOn(&stream);
    fstrClose(&stream);
  }
  end();
  return st;
}

// With countOnly set, records are read and item texts compiled, but no set, rule or item is
// stored, so a text that does not compile still ends the run with an error.
StatusCode rulImportWithProgress(StreamHandle* stream, uint8_t countOnly, uint8_t overwrite, uint16_t* items,
                                 RulTransferProgress progress) {
  if (StatusCode st = begin(0)) return st;
  X().overwrite = overwrite;
  X().scope = kRulScopeAll;
  X().countOnly = countOnly;
  X().progress = progress;
  StatusCode st = importOn(stream);
  // Read before end releases the transfer, and written even after a failure, when it holds the
  // items counted up to that point.
  if (items) *items = X().items;
  end();
  return st;
}
