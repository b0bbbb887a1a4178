// Rule export files: sets, rules and items of the rule database as tagged
// text records, written to a file, a device or the caller's stream (the
// message export's exchange files carry them), and the state the one
// transfer of a run keeps. The reader is in rulxread.cpp.
//
// The records (lines end CR LF; "%" in column 1, then the tag's keyword,
// entry tag + 1 of "STR#" 262, one blank and the value):
//
//   tag  value                      belongs to
//   0    none (keyword, line end)   ends the records
//   1    number: the set's flags    the current set
//   2    name: starts a set         -
//   3    count, then hex lines      the current set, rule or item
//   4    name: starts an item,      the current rule
//        its source lines follow
//        up to the next "%" line
//   5    name: starts a rule        the current set
//   6    trigger kind ("CST#" 261)  the current rule (an unnamed rule when none)
//   7    trigger text (<= 127)      kinds 1-3, 11-15
//   8    folder name                kinds 1-3 (watched folder), 4 (message's folder)
//   9    schedule kind ("CST#" 2554) kind 7
//   10   due date-time / time /     kinds 4 and 7
//        minutes
//   11   message identifier text    kind 4
//   12-14 DDE service, topic, item  kind 9
//
// A data block: "%DATA 21" then "0A 0B ... (20 pairs)" and "FF", every line
// ended; a block of 0 bytes is the record line alone. Written order: per set
// 2, 1, 3; per rule with items 5 (named), 6, its kind's fields, 3; per item
// 4, its regenerated source and a line end, 3; finally 0 unless the stream
// is the caller's.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "rsc.h"
#include "ruleint.h"
#include "rulxfileint.h"
#include "txv.h"

static const char kSrc[] = "\\dev\\rule\\src\\rulxfile.cpp";

using namespace rulxfile;

namespace {

// ---- seams ------------------------------------------------------------------------------
uint8_t wasExportedDefault(FolderRef, const MsgId&) {
  rulint::notBuilt("expWasExported");
  return 0;
}
StatusCode resolveDefault(uint32_t, const char*, uint32_t, RulMessageRef*) {
  return rulint::notBuilt("impResolveMessageRef");
}
RulExchangeSeams gExchange{wasExportedDefault, resolveDefault};

Transfer gTransfer;

StatusCode listHandle(const char* type, int16_t id, MemHandle* out) {
  *out = nullptr;
  std::vector<uint8_t> bytes;
  if (StatusCode st = rulint::loadResource(type, id, &bytes)) {
    StatusCode last = rscLastError();
    return last ? last : st;
  }
  if (bytes.empty() || bytes.size() > 32000) return kStatusNotFound;
  return memPtrToHand(bytes.data(), out, int16_t(bytes.size()));
}

// ---- writing records ------------------------------------------------------------------
struct Writer {
  StreamHandle* s;
  MemHandle keywords;
  StatusCode tag(uint16_t t) const { return txvWriteSection(s, keywords, t, 0); }
  StatusCode text(uint16_t t, const uint8_t* pstr) const {
    // A line end or Ctrl-Z inside a name would end the record early.
    for (size_t i = 1; i <= pstr[0]; ++i)
      if (pstr[i] == '\r' || pstr[i] == '\n' || pstr[i] == 26)
        return logErrorAt(kSrc, __LINE__)(kRulRecordBadValue, "a name holds a line end");
    if (StatusCode st = tag(t)) return st;
    return txvWriteString(s, pstr, '\n');
  }
  StatusCode text(uint16_t t, const char* c) const {
    uint8_t p[256];
    const size_t n = std::min<size_t>(std::strlen(c), 255);
    p[0] = uint8_t(n);
    std::memcpy(p + 1, c, n);
    return text(t, p);
  }
  StatusCode number(uint16_t t, int32_t n) const {
    if (StatusCode st = tag(t)) return st;
    return txvWriteNumber(s, n, '\n');
  }
  StatusCode data(MemHandle h) const {
    if (!h) return 0;
    const int32_t size = memGetHandleSizeLong(h);
    if (size < 0) return memError();
    if (size > 0xFFFF) return kRulRecordBadValue;
    if (StatusCode st = number(kTagData, size)) return st;
    return txvWriteHexBytes(s, h, 0, uint16_t(size));
  }
  StatusCode end() const { return txvWriteSection(s, keywords, kTagEnd, 1); }
};

void readFailed(StatusCode st) {
  if (st) rulShowInfo(44, {int32_t(st)});
}

bool folderName(uint32_t folderId, uint8_t* out) {
  out[0] = 0;
  FolderRef ref;
  ref.id = folderId;
  return fdrGetNameById(ref, out) == 0 && out[0] != 0;
}

// The trigger's fields of its kind, in the order of the format.
StatusCode writeTrigger(const Writer& w, uint32_t ruleId, const TriggerValue& t) {
  char kind[256] = {};
  intlGetIndCStringH(kind, sizeof kind, gTransfer.kinds, t.type + 1);
  if (!kind[0]) {
    rulShowInfo(23, {int32_t(kStatusNotFound)});
    return 0;
  }
  if (StatusCode st = w.text(kTagTriggerKind, kind)) return st;
  const uint16_t k = t.type;
  if ((k >= 1 && k <= 3) || (k >= 11 && k <= 15)) {
    if (t.text[0])
      if (StatusCode st = w.text(kTagTriggerText, t.text)) return st;
    uint8_t name[256];
    if (k <= 3 && t.folderId != 1 && folderName(t.folderId, name))
      if (StatusCode st = w.text(kTagTriggerFolder, name)) return st;
  } else if (k == kEvtTimer) {
    TriggerValue timer;
    const StatusCode found = evtFindTimer(ruleId, &timer);
    if (found) return w.text(kTagTriggerTime, "");  // the timer has gone: the due time is unknown
    uint8_t name[256];
    if (folderName(timer.folderId, name)) {
      MsgId id;
      std::memcpy(id.bytes.data(), timer.msgId, kMsgIdSize);
      char idText[64] = {};
      mtl_MsgUid2Str(&id, idText, sizeof idText);
      if (StatusCode st = w.text(kTagTriggerFolder, name)) return st;
      if (StatusCode st = w.text(kTagTriggerMessage, idText)) return st;
    }
    AttrValue due;
    valSetTime(&due, kValDateTime, timer.due);
    if (valToText(&due) != 0) {
      rulShowInfo(23, {int32_t(kRulRecordBadValue)});
      return w.text(kTagTriggerTime, "");
    }
    return w.text(kTagTriggerTime, due.payload.data());
  } else if (k == kEvtSchedule) {
    char schedule[256] = {};
    intlGetIndCStringH(schedule, sizeof schedule, gTransfer.schedules, t.kind + 1);
    uint8_t time[256] = {};
    StatusCode st = schedule[0] ? 0 : kStatusNotFound;
    if (st == 0) {
      if (t.kind == kEvtScheduleInterval) time[0] = uint8_t(pstrFromLong(int32_t(t.base / 60), time));
      else st = evtScheduleTimeText(uint32_t(t.base), time, t.kind == kEvtScheduleHourly);
    }
    if (st) {
      rulShowInfo(23, {int32_t(st)});
      return 0;
    }
    if ((st = w.text(kTagScheduleKind, schedule)) != 0) return st;
    return w.text(kTagTriggerTime, time);
  } else if (k == kEvtExchange) {
    size_t at = 0;
    for (uint16_t tag : {kTagDdeService, kTagDdeTopic, kTagDdeItem}) {
      uint8_t part[256] = {};
      if (at < kEvtTriggerNameBytes) {
        const size_t n = std::min<size_t>(t.names[at], kEvtTriggerNameBytes - at - 1);
        part[0] = uint8_t(n);
        std::memcpy(part + 1, t.names + at + 1, n);
        at += 1 + t.names[at];
      }
      if (StatusCode st = w.text(tag, part)) return st;
    }
  }
  return 0;
}

StatusCode writeItem(const Writer& w, uint32_t ruleId, uint16_t position) {
  uint8_t name[256] = {};
  if (StatusCode st = rdbGetItemName(ruleId, position, name)) {
    readFailed(st);
    return st;
  }
  if (!gTransfer.countOnly) {
    if (StatusCode st = w.text(kTagItem, name)) return st;
    RuleItem item;
    if (StatusCode st = rdbGetItemAt(ruleId, position, &item)) {
      readFailed(st);
      return st;
    }
    fstrSelect(nullptr);
    StatusCode st = 0;
    if (item.code) {
      RuleAnalysis a;
      st = rulAnalyze(item.code, 0x80, &a);
      if (st == 0 && a.sections[1].text) {
        const int32_t n = memGetHandleSizeLong(a.sections[1].text);
        const uint8_t* p = memLockHandle(a.sections[1].text);
        uint16_t put = 0;
        for (int32_t at = 0; st == 0 && p && at < n; at += put) {
          const uint16_t piece = uint16_t(std::min<int32_t>(n - at, 16384));
          st = fstrWrite(w.s, p + at, piece, &put);
          if (st == 0 && put != piece) st = kFstrShortWrite;
        }
        memUnlockHandle(a.sections[1].text);
      }
      rulFreeAnalysis(&a);
      if (st == 0) st = txvPutc('\n', w.s);
    }
    if (st == 0) st = w.data(item.data);
    rdbFreeItem(&item);
    if (st) return st;
  }
  countItem();
  return 0;
}

StatusCode writeRule(const Writer& w, uint32_t ruleId, int16_t onlyItem) {
  uint16_t count = 0;
  if (StatusCode st = rdbCountEntries(ruleId, &count)) {
    readFailed(st);
    return st;
  }
  if (count == 0) return 0;
  RuleRecord rule;
  if (StatusCode st = rdbGetRule(ruleId, &rule)) {
    readFailed(st);
    return st;
  }
  StatusCode st = 0;
  if (!gTransfer.countOnly) {
    if (rule.name[0]) st = w.text(kTagRuleName, rule.name);
    if (st == 0) st = writeTrigger(w, ruleId, rule.trigger);
    if (st == 0) st = w.data(rule.data);
  }
  rdbFreeRule(&rule);
  if (onlyItem >= 0) return st ? st : onlyItem < count ? writeItem(w, ruleId, uint16_t(onlyItem)) : kStatusNotFound;
  for (uint16_t i = 0; i < count && st == 0; ++i) st = writeItem(w, ruleId, i);
  return st;
}

// A rule of a standard set under the reminders scope: a reminder only with
// its exported message, the others only with the standard scope too.
bool ruleChosen(const RuleIndexEntry& set, const RuleIndexEntry& rule) {
  if (!(gTransfer.scope & kRulScopeReminders) || !(set.setFlags & kRdbSetFirst)) return true;
  if (rule.trigger.type != kEvtTimer) return (gTransfer.scope & kRulScopeStandard) != 0;
  TriggerValue timer;
  const StatusCode found = evtFindTimer(rule.tableId, &timer);
  if (found) return false;
  FolderRef ref;
  ref.id = timer.folderId;
  MsgId id;
  std::memcpy(id.bytes.data(), timer.msgId, kMsgIdSize);
  return gExchange.wasExported(ref, id) != 0;
}

StatusCode writeSet(const Writer& w, const RuleIndexEntry& set, uint32_t ruleId, int16_t onlyItem) {
  if (!gTransfer.countOnly) {
    RuleSetHeader h;
    if (StatusCode st = rdbGetSetHeader(set.tableId, &h)) {
      readFailed(st);
      return st;
    }
    StatusCode st = w.text(kTagSetName, h.name);
    if (st == 0) st = w.number(kTagSetFlags, int32_t(h.flags));
    if (st == 0) st = w.data(h.data);
    rdbFreeSetHeader(&h);
    if (st) return st;
  }
  if (ruleId) return writeRule(w, ruleId, onlyItem);
  uint16_t count = 0;
  if (StatusCode st = rdbCountEntries(set.tableId, &count)) {
    readFailed(st);
    return st;
  }
  for (uint16_t i = 0; i < count; ++i) {
    RuleIndexEntry rule;
    if (StatusCode st = rdbGetRuleEntryAt(set.tableId, i, &rule)) {
      readFailed(st);
      if (i + 1 == count) return st;
      continue;
    }
    if (!ruleChosen(set, rule)) continue;
    if (StatusCode st = writeRule(w, rule.tableId, -1)) return st;
  }
  return 0;
}

StatusCode walk(const Writer& w, uint32_t setId, uint32_t ruleId, int16_t onlyItem) {
  uint16_t sets = 0;
  if (StatusCode st = rdbCountSets(&sets)) {
    readFailed(st);
    return st;
  }
  // Pass 0: user sets; pass 1: standard and protected sets.
  for (int pass = 0; pass < 2; ++pass) {
    if (!setId) {
      if (pass == 0 && !(gTransfer.scope & kRulScopeUser)) continue;
      if (pass == 1 && !(gTransfer.scope & (kRulScopeStandard | kRulScopeReminders))) continue;
    } else if (pass == 1) {
      break;
    }
    for (uint16_t i = 0; i < sets; ++i) {
      RuleIndexEntry set;
      if (StatusCode st = rdbGetSetAt(i, &set)) {
        readFailed(st);
        if (i + 1 == sets) return st;
        continue;
      }
      if (setId) {
        if (set.tableId != setId) continue;
      } else {
        const bool standard = (set.setFlags & (kRdbSetFirst | kRdbSetBuiltins)) != 0;
        if (standard != (pass == 1)) continue;
        if (pass == 1 && !(gTransfer.scope & kRulScopeStandard) && !isFirstStandard(set.name)) continue;
      }
      if (StatusCode st = writeSet(w, set, ruleId, onlyItem)) return st;
      if (setId) return 0;
    }
  }
  return setId ? kStatusNotFound : 0;
}

// The export proper, on an open stream; the caller has called begin().
StatusCode exportOn(StreamHandle* stream, uint32_t setId, uint32_t ruleId, int16_t item) {
  gTransfer.stream = stream;
  Writer w{stream, gTransfer.keywords};
  StatusCode st = walk(w, setId, ruleId, item);
  if (st == 0 && !gTransfer.countOnly && !(gTransfer.scope & kRulScopeStream)) st = w.end();
  return st;
}

void warnFailure(StatusCode st) {
  uint8_t text[256] = {};
  intlMessageText(st, text);
  if (text[0]) rulShowWarning(std::string(reinterpret_cast<const char*>(text + 1), text[0]).c_str());
}

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

// ---- the transfer's state ---------------------------------------------------------------

namespace rulxfile {

Transfer& transfer() { return gTransfer; }

StatusCode begin(uint8_t quiet) {
  Transfer& t = gTransfer;
  rdbFreeSetHeader(&t.set);
  rdbFreeRule(&t.rule);
  rdbFreeItem(&t.item);
  t = Transfer{};
  RuleEngineContext* c = rulCurrentContext();
  if (c) t.savedQuiet = c->quiet;
  if (StatusCode st = evtLoadTriggerTexts()) return st;
  StatusCode st = listHandle("STR#", kKeywordList, &t.keywords);
  if (st == 0) st = listHandle("CST#", 261, &t.kinds);
  if (st == 0) st = listHandle("CST#", 2554, &t.schedules);
  if (st) {
    end();
    return st;
  }
  t.quiet = quiet;
  if (c && quiet) c->quiet = 1;
  return 0;
}

void end() {
  Transfer& t = gTransfer;
  memDisposeHandle(t.keywords);
  memDisposeHandle(t.kinds);
  memDisposeHandle(t.schedules);
  t.keywords = t.kinds = t.schedules = nullptr;
  rdbFreeSetHeader(&t.set);
  rdbFreeRule(&t.rule);
  rdbFreeItem(&t.item);
  if (RuleEngineContext* c = rulCurrentContext()) c->quiet = t.savedQuiet;
  evtFreeTriggerTexts();
}

void firstStandardName(uint8_t* out) {
  out[0] = 0;
  std::vector<uint8_t> list;
  if (rulint::loadResource("STR#", 2568, &list) != 0 || list.size() < 3 || list[0] * 256 + list[1] < 1) return;
  const size_t n = std::min<size_t>(list[2], list.size() - 3);
  out[0] = uint8_t(n);
  std::memcpy(out + 1, list.data() + 3, n);
}

bool isFirstStandard(const uint8_t* name) {
  uint8_t first[256];
  firstStandardName(first);
  return first[0] && intlCompareP(first, name) == 0;
}

void countItem() {
  ++gTransfer.items;
  if (gTransfer.progress) gTransfer.progress(gTransfer.countOnly, gTransfer.items);
}

uint8_t wasExported(uint32_t folderId, const uint8_t* msgId) {
  FolderRef ref;
  ref.id = folderId;
  MsgId id;
  std::memcpy(id.bytes.data(), msgId, kMsgIdSize);
  return gExchange.wasExported(ref, id);
}

StatusCode resolveMessageRef(uint32_t folderId, const char* text, uint32_t ruleId, RulMessageRef* trigger) {
  return gExchange.resolveMessageRef(folderId, text, ruleId, trigger);
}

}  // namespace rulxfile

void rulSetExchangeSeams(const RulExchangeSeams* seams) {
  gExchange = RulExchangeSeams{wasExportedDefault, resolveDefault};
  if (!seams) return;
  if (seams->wasExported) gExchange.wasExported = seams->wasExported;
  if (seams->resolveMessageRef) gExchange.resolveMessageRef = seams->resolveMessageRef;
}

// ---- export entry points -----------------------------------------------------------------

void rulExportTarget(const char* path, char* out, size_t size, uint8_t* kind) {
  std::string p;
  if (path && *path) {
    p = path;
  } else {
    char db[260] = {};
    envProductPath(4, db, sizeof db);
    p = db;
    const size_t slash = p.find_last_of("\\/");
    const size_t dot = p.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.erase(dot);
    p += ".RUL";
  }
  for (char& c : p) c = upperAscii(c);
  const size_t slash = p.find_last_of("\\/");
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  std::string base = last.substr(0, last.find('.'));
  if (!base.empty() && base.back() == ':') base.pop_back();
  *kind = 0;
  if (base == "CON") {
    *kind = 1;
  } else if (base.size() == 4 && (base.compare(0, 3, "LPT") == 0 || base.compare(0, 3, "COM") == 0) &&
             base[3] >= '1' && base[3] <= '9') {
    *kind = 2;
  }
  if (*kind) {
    // The DOS layer knows a device by its bare name.
    if (!p.empty() && p.back() == ':') p.pop_back();
  } else if (last.find('.') == std::string::npos) {
    p += ".RUL";
  }
  std::snprintf(out, size, "%s", p.c_str());
}

StatusCode rulExport(uint32_t setId, uint32_t ruleId, int16_t item, const char* path, uint8_t quiet,
                     uint16_t scope) {
  char target[260];
  uint8_t kind = 0;
  rulExportTarget(path, target, sizeof target, &kind);
  if (kind == 1) quiet = 1;
  if (StatusCode st = begin(quiet)) return st;
  gTransfer.scope = scope & uint16_t(~kRulScopeStream);
  // A file is written beside its target and put in its place when whole, so
  // a failed export leaves the previous file as it was.
  char temp[260] = {};
  StreamHandle stream = 0;
  StatusCode st = 0;
  if (kind == 0) {
    char dir[260] = {}, name[260] = {};
    st = filSplitPath(target, dir, sizeof dir, name, sizeof name);
    FileNumber file = 0;
    if (st == 0) st = filCreateUnique(dir, 0, sizeof temp, temp, &file);
    if (st == 0) {
      st = fstrAttach(&file, &stream);
      if (st) {
        filClose(&file);
        filDelete(temp);
      }
    }
  } else {
    st = fstrOpen(target, "w", "", &stream);
  }
  if (st) {
    rulShowError(22, {int32_t(st), target});
    end();
    return st;
  }
  st = exportOn(&stream, setId, ruleId, item);
  if (st == 0 && kind == 2) st = txvPutc(12, &stream);
  StatusCode closed = fstrClose(&stream);
  if (st == 0) st = closed;
  if (kind == 0) {
    if (st == 0) st = filReplace(temp, target);
    if (st) filDelete(temp);
  }
  if (st) warnFailure(st);
  end();
  return st;
}

StatusCode rulExportToStream(uint32_t setId, uint32_t ruleId, int16_t item, StreamHandle* stream, uint8_t quiet,
                             uint16_t scope) {
  if (StatusCode st = begin(quiet)) return st;
  gTransfer.scope = scope;
  gTransfer.streamCall = true;
  StatusCode st = exportOn(stream, setId, ruleId, item);
  if (st) warnFailure(st);
  end();
  return st;
}

StatusCode rulExportWithProgress(StreamHandle* stream, uint32_t setId, uint8_t countOnly, uint8_t writeEnd,
                                 uint16_t* items, RulTransferProgress progress) {
  if (StatusCode st = begin(0)) return st;
  gTransfer.scope = kRulScopeAll;
  gTransfer.countOnly = countOnly;
  gTransfer.progress = progress;
  gTransfer.items = items ? *items : 0;
  StatusCode st = exportOn(stream, setId, 0, -1);
  if (st == 0 && writeEnd && !countOnly) st = Writer{stream, gTransfer.keywords}.end();
  if (items) *items = gTransfer.items;
  if (st) warnFailure(st);
  end();
  return st;
}
