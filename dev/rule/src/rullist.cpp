// The program lister: turns a rule program back into source text that
// compiles to the same code, with a map from statements' code offsets to
// their text offsets for tracing. The code is postfix and keeps its
// parentheses, blocks and branch markers, so one walk over section 0 with
// a stack of operand texts rebuilds the statements; no precedence is
// guessed. Every operand read is checked against the block's end.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "tm.h"

#include "rulcompint.h"
#include "rulgram.h"
#include "ruleint.h"

namespace {

constexpr StatusCode kBadCode = 1276;
constexpr uint16_t kExportWidth = 74;

struct Piece {
  std::vector<std::string> items;  // written with one blank between
  int32_t start = 0;               // code offset of its first instruction
  bool empty = false;              // an omitted optional operand (op 1)
  bool reverse = false;            // op 98 of a for-each
};

struct Lister {
  const uint8_t* code = nullptr;
  int32_t length = 0;
  uint8_t options = 0;
  std::vector<Piece> stack;
  std::string text;
  int32_t lineStart = 0;  // offset in text of the current line
  int32_t lastBreak = 0;  // offset of the last line end written
  int indent = 0;
  std::vector<std::pair<uint16_t, uint16_t>> map;
  std::set<int32_t> whileTops, repeatTops;
};

[[noreturn]] void fail(StatusCode st) { rulOutFail(st); }

uint8_t u8(const Lister& l, int32_t at) {
  if (at < 0 || at >= l.length) fail(kBadCode);
  return l.code[at];
}
uint16_t u16(const Lister& l, int32_t at) { return uint16_t((u8(l, at) << 8) | u8(l, at + 1)); }
int32_t i32(const Lister& l, int32_t at) {
  return int32_t((uint32_t(u16(l, at)) << 16) | u16(l, at + 2));
}

int32_t lengthAt(const Lister& l, int32_t at) {
  StatusCode st = 0;
  const uint16_t n = rulInstrLength(l.code + at, l.code + l.length, false, &st);
  if (st || at + n > l.length) fail(kBadCode);
  return n;
}

int32_t jumpTarget(const Lister& l, int32_t at) { return int32_t(uint16_t(at + 1 + u16(l, at + 1))); }

Piece pop(Lister& l) {
  if (l.stack.empty()) fail(kBadCode);
  Piece p = std::move(l.stack.back());
  l.stack.pop_back();
  return p;
}

std::vector<uint8_t> pstrOf(const std::string& s) {
  std::vector<uint8_t> p(256, 0);
  p[0] = uint8_t(std::min<size_t>(s.size(), 255));
  std::memcpy(p.data() + 1, s.data(), p[0]);
  return p;
}

std::string pstrText(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

std::string quoted(const std::string& s) {
  size_t count = 0;
  const uint8_t* punct = rulPunctuation(&count);
  const char q = char(count > 4 ? punct[4] : '"');
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  return out + q;
}

std::string fieldName(const std::string& s) {
  size_t count = 0;
  const uint8_t* punct = rulPunctuation(&count);
  // Written whole: a name cut short would compile as another name.
  return std::string(1, char(count > 2 ? punct[2] : '[')) + s + char(count > 3 ? punct[3] : ']');
}

std::string nameText(uint8_t kind, const std::string& name) { return kind == kNmtAttrName ? fieldName(name) : name; }

std::string numberName(uint16_t number) {
  uint8_t name[256] = {0};
  NameKind kind = 0;
  if (nmtGetName(number, name, &kind) || name[0] == 0) {
    intlGetIndString(name, 268, 17);
    return pstrText(name);
  }
  return nameText(kind, pstrText(name));
}

std::string valueText(AttrValue v) {
  if (valToText(&v)) return std::string();
  std::string s = pstrText(v.payload.data());
  valFree(&v);
  return s;
}

// A date's text that the lexer reads back as the same value: the
// conversion's own text first, then forms with the year in full (the
// conversion writes two digits, which read back in another century).
std::string readableDate(const std::string& text, uint8_t op, TimeInterval t) {
  const AttrType kind = op == opDate ? kValDate : op == opTime ? kValTime : kValDateTime;
  auto readsBack = [&](const std::string& s) {
    TimeInterval got = 0;
    AttrType k = kValEmpty;
    size_t used = 0;
    const StatusCode st =
        valParseDateTime(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0, &got, &k, &used);
    return st == 0 && used == s.size() && got == t && k == kind;
  };
  if (op == opTime || readsBack(text)) return text;
  DateRecord d;
  if (tmToDate(t, &d)) return text;
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  char clock[24] = "";
  if (op == opDateTime) snprintf(clock, sizeof clock, " %d:%02d:%02d", d.f.hour, d.f.minute, d.f.second);
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%d/%d/%d%s", d.f.month, d.f.day, d.f.year, clock);
  if (readsBack(buffer)) return buffer;
  if (d.f.month >= 1 && d.f.month <= 12) {
    snprintf(buffer, sizeof buffer, "%d %s %d%s", d.f.day, kMonths[d.f.month - 1], d.f.year, clock);
    if (readsBack(buffer)) return buffer;
  }
  return text;
}

// ---- output ---------------------------------------------------------------------------

void newLine(Lister& l) {
  l.lastBreak = int32_t(l.text.size());
  if (l.options & 0x80) {
    const uint8_t* end = rulLineEnd();
    l.text.append(reinterpret_cast<const char*>(end + 1), std::min<size_t>(end[0], 3));
  } else {
    size_t count = 0;
    const uint8_t* punct = rulPunctuation(&count);
    l.text += char(count > 1 ? punct[1] : '\n');
  }
  rulCountLine();
  l.lineStart = int32_t(l.text.size());
  l.text.append(size_t(std::max(0, l.indent) * 2), ' ');
}

// The current (empty) line's indentation again, after the level changed.
void reindent(Lister& l) {
  if (size_t(l.lineStart) <= l.text.size()) l.text.resize(size_t(l.lineStart));
  l.text.append(size_t(std::max(0, l.indent)) * 2, ' ');
}

bool lineEmpty(const Lister& l) { return int32_t(l.text.size()) == l.lineStart + std::max(0, l.indent) * 2; }

void item(Lister& l, const std::string& s) {
  if (s.empty()) return;
  const bool empty = lineEmpty(l);
  if ((l.options & 0x80) && !empty &&
      int32_t(l.text.size()) - l.lineStart + 1 + int32_t(s.size()) > kExportWidth)
    newLine(l);
  if (!lineEmpty(l)) l.text += ' ';
  l.text += s;
}

void statement(Lister& l, const std::vector<std::string>& items, int32_t start, bool separator = true) {
  if (!lineEmpty(l)) newLine(l);
  l.map.emplace_back(uint16_t(start - kRulHeaderSize), uint16_t(l.text.size()));
  for (const std::string& s : items) item(l, s);
  if (separator) {
    size_t count = 0;
    const uint8_t* punct = rulPunctuation(&count);
    l.text += char(count > 0 ? punct[0] : ';');
  }
  newLine(l);
}

void pushText(Lister& l, std::vector<std::string> items, int32_t start) {
  Piece p;
  p.items = std::move(items);
  p.start = start;
  l.stack.push_back(std::move(p));
}

// The statement built from the top values: `before` value `after`...
void statementOf(Lister& l, int32_t at, const char* keyword, int operands) {
  std::vector<Piece> args;
  for (int i = 0; i < operands; ++i) args.insert(args.begin(), pop(l));
  std::vector<std::string> items;
  if (keyword) items.push_back(keyword);
  int32_t start = at;
  for (Piece& a : args) {
    items.insert(items.end(), a.items.begin(), a.items.end());
    start = std::min(start, a.start);
  }
  statement(l, items, start);
}

void infix(Lister& l, const char* op) {
  Piece b = pop(l), a = pop(l);
  a.items.push_back(op);
  a.items.insert(a.items.end(), b.items.begin(), b.items.end());
  l.stack.push_back(std::move(a));
}


std::string keyword(uint16_t token) {
  uint8_t w[256] = {0};
  intlGetIndString(w, 258, token - 269);
  return pstrText(w);
}

// ---- the opcode descriptors ("HEXA" 257) ------------------------------------------------
// Word 0 (little-endian) n: the descriptors begin at word n; word 1 the byte
// offset of the keyword list (a big-endian count, then length-prefixed
// texts). Each descriptor is 11 bytes: flags, the number of values the
// instruction takes, a template of keyword numbers, operand slots (255),
// optional parts (253, keywords, 255), the named constant's words (120),
// ended by 254.
constexpr size_t kDescSize = 11;
constexpr uint8_t kDescKeywords = 0x01, kDescStatement = 0x80;
constexpr uint8_t kTplSlot = 255, kTplOptional = 253, kTplEnd = 254, kTplConstant = 120;

struct OpcodeTable {
  std::vector<uint8_t> bytes;
  size_t descriptors = 0;
  std::vector<std::string> keywords;
  int locks = 0;
  bool loaded = false;
};
OpcodeTable gOpcodes;

const uint8_t kNoDescriptor[kDescSize] = {0, 0, kTplEnd, kTplEnd, kTplEnd, kTplEnd, kTplEnd,
                                          kTplEnd, kTplEnd, kTplEnd, kTplEnd};

const uint8_t* descriptor(uint8_t op) {
  if (!gOpcodes.loaded || op >= kRulOpcodeCount) return kNoDescriptor;
  return gOpcodes.bytes.data() + gOpcodes.descriptors + size_t(op) * kDescSize;
}

// Items of the statement or value being built from a template.
std::vector<std::string>* gItems = nullptr;

void listByDescriptor(Lister& l, int32_t at, uint8_t op) {
  const uint8_t* d = descriptor(op);
  const uint8_t taken = d[1];
  std::vector<Piece> args(taken);
  int32_t start = at;
  for (int i = int(taken) - 1; i >= 0; --i) {
    args[size_t(i)] = pop(l);
    start = std::min(start, args[size_t(i)].start);
  }
  std::vector<std::string> items;
  gItems = &items;
  size_t slot = 0;
  auto operand = [&](size_t k) -> const Piece& {
    if (k >= args.size()) fail(kBadCode);
    return args[k];
  };
  for (size_t b = 2; b < kDescSize && d[b] != kTplEnd; ++b) {
    const uint8_t t = d[b];
    if (t == kTplSlot) {
      const Piece& a = operand(slot++);
      items.insert(items.end(), a.items.begin(), a.items.end());
    } else if (t == kTplOptional) {
      size_t e = b + 1;
      while (e < kDescSize && d[e] != kTplSlot && d[e] != kTplEnd) ++e;
      if (e >= kDescSize || d[e] != kTplSlot) fail(kBadCode);
      const Piece& a = operand(slot++);
      if (!a.empty) {
        for (size_t k = b + 1; k < e; ++k) rulListKeyword(d[k]);
        items.insert(items.end(), a.items.begin(), a.items.end());
      }
      b = e;
    } else if (t == kTplConstant && (op == opNamedConst || op == opNamedConst2)) {
      std::string words;
      if (!rulNamedConstantWords(u16(l, at + 1), &words)) fail(kBadCode);
      items.push_back(words);
    } else {
      rulListKeyword(t);
    }
  }
  gItems = nullptr;
  if (d[0] & kDescStatement) {
    statement(l, items, start);
  } else {
    pushText(l, std::move(items), start);
  }
}

// Marks the loop tops that only the loop's end names.
void prescan(Lister& l) {
  for (int32_t at = kRulHeaderSize; at < l.length && l.code[at] != opEnd; at += lengthAt(l, at)) {
    const uint8_t op = l.code[at];
    if (op == opJump || op == opJumpIfFalse) {
      const int32_t target = jumpTarget(l, at);
      const int32_t next = at + 3;
      if (op == opJumpIfFalse && next < l.length && l.code[next] == opRepeatEnd) l.repeatTops.insert(target);
      if (op == opJump && next + 3 < l.length && l.code[next] == opLoopEndMark && l.code[next + 3] == opWhileEnd)
        l.whileTops.insert(target);
    }
  }
}

void walk(Lister& l) {
  prescan(l);
  int32_t at = kRulHeaderSize;
  uint8_t lastOp = opEnd;
  for (;;) {
    if (at >= l.length) fail(kBadCode);
    const uint8_t op = l.code[at];
    if (op >= kRulOpcodeCount) fail(kBadCode);
    if (op == opEnd) break;
    const uint8_t prevOp = lastOp;
    lastOp = op;
    const int32_t n = lengthAt(l, at);
    if (l.repeatTops.count(at)) {
      statement(l, {keyword(kTokRepeat)}, at, false);
      ++l.indent;
      reindent(l);
    }
    const int32_t next = at + n;
    const uint8_t nextOp = next < l.length ? l.code[next] : uint8_t(opEnd);
    switch (op) {
      case opLong: pushText(l, {std::to_string(i32(l, at + 1))}, at); break;
      case opNull: {
        Piece p;
        p.start = at;
        p.empty = true;
        l.stack.push_back(p);
        break;
      }
      case opKeyTrue105: case opKeyFalse106: case opKeyTrue157: case opKeyFalse158: case opKeyTrue155:
      case opKeyFalse156: {
        static const std::pair<uint8_t, uint16_t> kWords[] = {
            {opKeyTrue105, kTokMinimized}, {opKeyFalse106, kTokVisible}, {opKeyTrue157, kTokWait},
            {opKeyFalse158, kTokNowait},   {opKeyTrue155, kTokMaximized}, {opKeyFalse156, kTokNormal}};
        for (const auto& [o, w] : kWords)
          if (o == op) pushText(l, {keyword(w)}, at);
        break;
      }
      case opLaunch: case opLaunchKeys: case opLaunchEx: case opLaunchKeysEx: case opLaunchKeys2: {
        const bool extended = op == opLaunchEx || op == opLaunchKeysEx || op == opLaunchKeys2;
        std::vector<Piece> options;
        for (int i = 0; i < (extended ? 3 : 1); ++i) options.insert(options.begin(), pop(l));
        Piece second;
        second.empty = true;
        if (op != opLaunchKeys) second = pop(l);
        Piece program = pop(l);
        std::vector<std::string> items = {keyword(kTokLaunch)};
        if (op == opLaunchKeys || op == opLaunchKeysEx) items.push_back(keyword(kTokKeys));
        if (op == opLaunchKeys2) items.push_back(keyword(kTokDocument));
        items.insert(items.end(), program.items.begin(), program.items.end());
        if (!second.empty) {
          items.back() += ",";
          items.insert(items.end(), second.items.begin(), second.items.end());
        }
        for (const Piece& o : options) items.insert(items.end(), o.items.begin(), o.items.end());
        statement(l, items, program.start);
        break;
      }
      case opKeyTrue98: {
        Piece p;
        p.start = at;
        p.reverse = true;
        p.items = {keyword(kTokReverse)};
        l.stack.push_back(p);
        break;
      }
      case opDate: case opDateTime: case opTime: {
        AttrValue v;
        TimeInterval t = 0;
        for (int i = 0; i < 8; ++i) t = TimeInterval((uint64_t(t) << 8) | u8(l, at + 2 + i));
        valSetTime(&v, op == opDate ? kValDate : op == opTime ? kValTime : kValDateTime, t);
        std::string text = valueText(v);
        // The conversion leaves out seconds; a time that has them is written
        // with them, in the 24-hour form the lexer reads back.
        DateRecord d;
        if (op != opDate && tmToDate(t, &d) == 0 && d.f.second != 0) {
          char clock[24];
          snprintf(clock, sizeof clock, "%d:%02d:%02d", d.f.hour, d.f.minute, d.f.second);
          text = clock;
          if (op == opDateTime) {
            DateRecord day = d;
            day.f.hour = day.f.minute = day.f.second = 0;
            TimeInterval dayValue = 0;
            AttrValue dv;
            if (tmFromDate(&day, &dayValue) == 0) {
              valSetTime(&dv, kValDate, dayValue);
              text = valueText(dv) + " " + clock;
            }
          }
        }
        pushText(l, {readableDate(text, op, t)}, at);
        break;
      }
      case opDecimal: {
        AttrValue v;
        v.type = kValDecimal;
        for (int i = 0; i < 14; ++i) v.payload[size_t(i)] = u8(l, at + 1 + i);
        // Digits alone would read back as a long: the point keeps it a decimal.
        std::string t = valueText(v);
        const bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
        AttrValue asLong;
        valSetText(&asLong, pstrOf(t).data());
        if (digits && valToLong(&asLong) == 0) t += '.';
        pushText(l, {t}, at);
        break;
      }
      case opText: {
        const uint8_t len = u8(l, at + 2);
        pushText(l, {quoted(std::string(reinterpret_cast<const char*>(l.code + at + 3), len))}, at);
        break;
      }
      case opTypedText: {
        const uint8_t kind = u8(l, at + 1), len = u8(l, at + 2);
        const std::string s(reinterpret_cast<const char*>(l.code + at + 3), len);
        pushText(l, {kind == 5 || kind == 12 ? nameText(kind, s) : quoted(s)}, at);
        break;
      }
      case opAttrRef: pushText(l, {numberName(u16(l, at + 1))}, at); break;
      case opAnd: infix(l, keyword(kTokAnd).c_str()); break;
      case opOr: infix(l, keyword(kTokOr).c_str()); break;
      case opJumpIfTrueKeep: case opJumpIfFalseKeep:
        break;  // the and/or and the conditional function list at their end
      case opPop: {
        const bool ofChoose = prevOp == opJumpIfFalseKeep || prevOp == opJump;
        if (!ofChoose) statementOf(l, at, nullptr, 1);
        break;
      }
      case opCallBuiltin: case opCallAddIn: {
        const uint8_t argc = u8(l, at + 1), kind = u8(l, at + 2);
        const uint16_t number = u16(l, at + 3);
        std::vector<Piece> args;
        for (int i = 0; i < argc; ++i) args.insert(args.begin(), pop(l));
        std::vector<std::string> items;
        int32_t start = at;
        if (op == opCallAddIn) {
          Piece fn = pop(l), lib = pop(l);
          items.push_back(keyword(kTokCall));
          items.insert(items.end(), lib.items.begin(), lib.items.end());
          items.insert(items.end(), fn.items.begin(), fn.items.end());
          start = lib.start;
        } else if (kind == 1) {
          items.push_back(numberName(number));
        } else {
          uint8_t name[256] = {0};
          rulBuiltinName(number, name);
          items.push_back(pstrText(name));
        }
        items.push_back("(");
        for (size_t i = 0; i < args.size(); ++i) {
          if (i) items.back() += ",";
          items.insert(items.end(), args[i].items.begin(), args[i].items.end());
          start = std::min(start, args[i].start);
        }
        items.push_back(")");
        pushText(l, items, start);
        break;
      }
      case opDeclareLocal: case opDeclareContext: case opDeclareGlobal: {
        const uint8_t count = u8(l, at + 1);
        std::vector<Piece> names;
        for (int i = 0; i < count; ++i) names.insert(names.begin(), pop(l));
        std::vector<std::string> items = {
            keyword(op == opDeclareLocal ? kTokLocal : op == opDeclareContext ? kTokContext : kTokGlobal)};
        int32_t start = at;
        for (size_t i = 0; i < names.size(); ++i) {
          if (i) items.back() += ",";
          items.insert(items.end(), names[i].items.begin(), names[i].items.end());
          start = std::min(start, names[i].start);
        }
        statement(l, items, start);
        break;
      }
      case opComment: {
        const uint8_t len = u8(l, at + 1);
        if (at + 2 + len > l.length) fail(kBadCode);
        statement(l, {"--" + std::string(reinterpret_cast<const char*>(l.code + at + 2), len)}, at, false);
        break;
      }
      case opSectionMark: {
        Piece c = pop(l);
        std::vector<std::string> items = {keyword(kTokWhen)};
        items.insert(items.end(), c.items.begin(), c.items.end());
        items.push_back(keyword(kTokDo));
        statement(l, items, c.start, false);
        ++l.indent;
        reindent(l);
        at = next + (nextOp == opJumpIfFalseKeep ? 3 : 0);
        continue;
      }
      case opJumpIfFalse: {
        // Jump targets moved by the final jump pass: the markers tell the forms.
        if (nextOp == opRepeatEnd) {  // the end of a repeat loop
          Piece c = pop(l);
          --l.indent;
          reindent(l);
          std::vector<std::string> items = {keyword(kTokUntil)};
          items.insert(items.end(), c.items.begin(), c.items.end());
          statement(l, items, c.start);
          at = next + (nextOp == opRepeatEnd ? 1 : 0);
          continue;
        }
        Piece c = pop(l);
        const bool isWhile = l.whileTops.count(c.start) > 0;
        std::vector<std::string> items = {keyword(isWhile ? kTokWhile : kTokIf)};
        items.insert(items.end(), c.items.begin(), c.items.end());
        items.push_back(keyword(isWhile ? kTokDo : kTokThen));
        statement(l, items, c.start, false);
        ++l.indent;
        reindent(l);
        break;
      }
      case opForEachBegin: {
        const uint8_t kind = u8(l, at + 1);
        std::vector<std::string> items = {keyword(kTokFor)};
        Piece last = pop(l);
        int32_t start = last.start;
        if (kind == 3) {
          Piece end = pop(l), first = pop(l), var = pop(l);
          items.insert(items.end(), var.items.begin(), var.items.end());
          items.push_back("=");
          items.insert(items.end(), first.items.begin(), first.items.end());
          items.push_back(keyword(kTokTo));
          items.insert(items.end(), end.items.begin(), end.items.end());
          if (!last.empty) {
            items.push_back(keyword(kTokStep));
            items.insert(items.end(), last.items.begin(), last.items.end());
          }
          start = var.start;
        } else {
          Piece what;
          if (kind != 0) what = pop(l);
          Piece var = pop(l);
          items.push_back(keyword(kTokEach));
          if (kind <= 1) items.push_back(keyword(kTokMessage));
          items.insert(items.end(), var.items.begin(), var.items.end());
          if (kind >= 1) {
            items.push_back(keyword(kTokIn));
            if (kind == 1) items.push_back(keyword(kTokFolder));
            items.insert(items.end(), what.items.begin(), what.items.end());
          }
          if (!last.empty) items.insert(items.end(), last.items.begin(), last.items.end());
          start = var.start;
        }
        if (kind > 3) fail(kBadCode);
        items.push_back(keyword(kTokDo));
        statement(l, items, start, false);
        ++l.indent;
        reindent(l);
        // The next step and its jump belong to the loop's head.
        at = next;
        if (at < l.length && l.code[at] == opForEachNext) ++at;
        if (at < l.length && l.code[at] == opJumpIfFalse) at += 3;
        continue;
      }
      case opJump: {
        if (nextOp == opExitLoopMark) {
          statement(l, {keyword(kTokLeave)}, at);
          at = next + 1;
          continue;
        }
        if (nextOp == opElseMark) {
          --l.indent;
          reindent(l);
          statement(l, {keyword(kTokElse)}, at, false);
          ++l.indent;
          reindent(l);
          at = next + 3;
          continue;
        }
        if (nextOp == opLoopEndMark) {  // the end of a while or for-each loop
          --l.indent;
          reindent(l);
          statement(l, {keyword(kTokEnd)}, at);
          at = next + 3;
          if (at < l.length && l.code[at] != opEnd) at += 1;  // the loop's end or leave instruction
          continue;
        }
        break;  // a branch of the conditional function
      }
      case opEndIfMark:
        --l.indent;
        reindent(l);
        statement(l, {keyword(kTokEnd)}, at);
        break;
      case opBlockEnd: case opBlockEndLong: case opElseMark: case opLoopEndMark: case opExitLoopMark:
      case opWhileEnd: case opRepeatEnd: case opForEachNext:
        break;
      case opMarker70: statement(l, {keyword(kTokEntry)}, at, false); break;
      case opRemoteMhs: {
        const uint8_t count = u8(l, at + 1);
        std::vector<Piece> values;
        for (int i = 0; i < 2 * count; ++i) values.insert(values.begin(), pop(l));
        std::vector<std::string> items = {keyword(kTokMhs)};
        int32_t start = at;
        for (size_t i = 0; i < values.size(); ++i) {
          if (i && i % 2 == 0) items.back() += ",";
          if (i % 2) items.push_back(":");
          items.insert(items.end(), values[i].items.begin(), values[i].items.end());
          start = std::min(start, values[i].start);
        }
        statement(l, items, start);
        break;
      }
      default:
        if (descriptor(op)[0] & kDescKeywords) {
          listByDescriptor(l, at, op);
        } else if (!(OpcodeAttributes[op][0] & kOpMarker)) {
          fail(kBadCode);
        }
    }
    at = next;
  }
  // An expression program lists as the expression alone.
  if (!l.stack.empty()) {
    Piece p = pop(l);
    if (!l.stack.empty()) fail(kBadCode);
    if (!lineEmpty(l)) newLine(l);
    l.map.emplace_back(uint16_t(p.start - kRulHeaderSize), uint16_t(l.text.size()));
    for (const std::string& s : p.items) item(l, s);
  }
  // No trailing line end or indentation; a comment's own blanks stay.
  if (lineEmpty(l) && l.lastBreak <= int32_t(l.text.size())) l.text.resize(size_t(l.lastBreak));
}

struct ListRun {
  const uint8_t* code;
  int32_t length;
  uint8_t options;
  std::string* text;
  std::vector<std::pair<uint16_t, uint16_t>>* map;
};

StatusCode listWork(void* context) {
  ListRun& run = *static_cast<ListRun*>(context);
  uint16_t start = 0;
  if (rulSectionStart(run.code, size_t(run.length), 0, &start)) return kBadCode;
  Lister l;
  l.code = run.code;
  l.length = run.length;
  l.options = run.options;
  walk(l);
  *run.text = std::move(l.text);
  *run.map = std::move(l.map);
  return 0;
}

MemHandle toHandle(const void* data, size_t n, StatusCode* st) {
  MemHandle h = nullptr;
  if (n > size_t(kRulProgramLimit)) {
    *st = kRulLimit;
    return nullptr;
  }
  *st = memPtrToHand(data, &h, int16_t(n));
  if (*st == 0 && !h) *st = 12;
  return h;
}

StatusCode listToText(MemHandle program, uint8_t options, std::string* text,
                      std::vector<std::pair<uint16_t, uint16_t>>* map) {
  if (!program) return 1297;
  const int32_t n = memGetHandleSizeLong(program);
  std::vector<uint8_t> code(size_t(std::max(0, n)));
  if (n > 0 && memCopyOut(program, code.data(), int16_t(n))) return kBadCode;
  RuleEngineContext* ctx = rulCurrentContext();
  if (!ctx) return 22;
  IntlCatchBuffer* buffer = nullptr;
  if (StatusCode st = intlNewCatchBuffer(&buffer, nullptr, nullptr)) return st;
  IntlCatchBuffer* previous = ctx->catchBuffer;
  ctx->catchBuffer = buffer;
  rulResetLines();
  ListRun run{code.data(), n, options, text, map};
  StatusCode st = rulLoadOpcodeTable();
  if (st == 0) {
    st = intlCatch(buffer, listWork, &run);
    rulUnloadOpcodeTable();
  }
  gItems = nullptr;
  rulResetLines();
  ctx->catchBuffer = previous;
  intlDisposeCatchBuffer(buffer);
  return st;
}

}  // namespace

StatusCode rulLoadOpcodeTable() {
  if (!gOpcodes.loaded) {
    OpcodeTable t;
    if (StatusCode st = rulint::loadResource("HEXA", 257, &t.bytes)) return st;
    const std::vector<uint8_t>& b = t.bytes;
    if (b.size() < 4) return kBadCode;
    t.descriptors = size_t(b[0] | (b[1] << 8)) * 2;
    size_t at = size_t(b[2] | (b[3] << 8));
    if (t.descriptors + kRulOpcodeCount * kDescSize > b.size() || at + 2 > b.size()) return kBadCode;
    const size_t count = size_t((b[at] << 8) | b[at + 1]);
    at += 2;
    for (size_t i = 0; i < count; ++i) {
      if (at >= b.size() || at + 1 + b[at] > b.size()) return kBadCode;
      t.keywords.emplace_back(reinterpret_cast<const char*>(b.data() + at + 1), b[at]);
      at += 1 + size_t(b[at]);
    }
    t.loaded = true;
    gOpcodes = std::move(t);
  }
  ++gOpcodes.locks;
  return 0;
}

void rulUnloadOpcodeTable() {
  if (gOpcodes.locks > 0) --gOpcodes.locks;
}

// Keyword k of the lister's list (an empty text past its end) joins the
// items of the statement or value being built; a "," closes the item before
// it. The line-steering keywords (28, 32, 35, 49, 88, 110, 117) appear in no
// template: the walk writes those lines itself, with their indentation.
void rulListKeyword(uint16_t k) {
  const std::string text = k < gOpcodes.keywords.size() ? gOpcodes.keywords[k] : std::string();
  if (!gItems || text.empty()) return;
  if (text == "," && !gItems->empty()) {
    gItems->back() += text;
  } else {
    gItems->push_back(text);
  }
}

StatusCode rulListProgram(MemHandle program, uint8_t options, MemHandle* text) {
  if (text) *text = nullptr;
  std::string out;
  std::vector<std::pair<uint16_t, uint16_t>> map;
  StatusCode st = listToText(program, options, &out, &map);
  if (st) return st;
  if (text) *text = toHandle(out.data(), out.size(), &st);
  return st;
}

StatusCode rulAnalyze(MemHandle program, uint8_t options, RuleAnalysis* analysis) {
  *analysis = RuleAnalysis{};
  std::string out;
  std::vector<std::pair<uint16_t, uint16_t>> map;
  StatusCode st = listToText(program, options, &out, &map);
  if (st) return st;
  if (!out.empty()) {
    analysis->sections[1].text = toHandle(out.data(), out.size(), &st);
    if (st) return st;
  }
  if (options & 0x20) {
    std::vector<uint8_t> bytes;
    map.emplace_back(uint16_t(0xFFFF), uint16_t(out.size()));
    for (const auto& [codeAt, textAt] : map) {
      bytes.push_back(uint8_t(codeAt >> 8));
      bytes.push_back(uint8_t(codeAt));
      bytes.push_back(uint8_t(textAt >> 8));
      bytes.push_back(uint8_t(textAt));
    }
    analysis->lineMap = toHandle(bytes.data(), bytes.size(), &st);
    if (st) {
      rulFreeAnalysis(analysis);
      return st;
    }
  }
  return 0;
}

StatusCode rulFreeAnalysis(RuleAnalysis* analysis) {
  for (RuleAnalysisSection& s : analysis->sections) {
    memDisposeHandle(s.text);
    memDisposeHandle(s.map);
    s = RuleAnalysisSection{};
  }
  memDisposeHandle(analysis->lineMap);
  analysis->lineMap = nullptr;
  analysis->criteriaCount = 0;
  return 0;
}

StatusCode rulAnalyzeForTrace(MemHandle code, uint16_t options, MemHandle* text, MemHandle* lineMap) {
  RuleAnalysis a;
  StatusCode st = rulAnalyze(code, uint8_t(options), &a);
  *text = a.sections[1].text;
  *lineMap = a.lineMap;
  a.sections[1].text = nullptr;
  a.lineMap = nullptr;
  rulFreeAnalysis(&a);
  return st;
}
