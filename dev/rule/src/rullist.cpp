// The program lister: turns a rule program back into source text that
// compiles to the same code, with a map from statements' code offsets to
// their text offsets for tracing. The code is postfix and keeps its
// parentheses, blocks and branch markers, so no syntax tree is needed: one
// walk over section 0 writes each instruction's keywords from its opcode
// descriptor ("HEXA" 257), and before an instruction's first text a look
// ahead finds the later instructions that take its value and stacks the
// keywords that stand before it. Every operand read is checked against the
// block's end.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "tm.h"

#include "rulcompint.h"
#include "rulgram.h"
#include "ruleint.h"

namespace {

constexpr StatusCode kBadCode = 1276;
constexpr uint16_t kExportWidth = 74;

// Opcode descriptors ("HEXA" 257): word 0 (little-endian) n, the descriptors
// begin at word n; word 1 the byte offset of the keyword list (a big-endian
// count, then length-prefixed texts). One 11-byte descriptor per opcode and
// per context form (rulgram.h): flags, the number of values the instruction
// takes, and a template of keyword numbers or characters with 255 for an
// operand, 120 for a named constant's words and 254 at its end.
constexpr size_t kDescSize = 11;
constexpr uint8_t kDescKeywords = 0x01, kDescNoBlank = 0x02, kDescSeparator = 0x04, kDescHidden = 0x08,
                  kDescCount8 = 0x20, kDescCount16 = 0x40, kDescStatement = 0x80;
constexpr uint8_t kTplSlot = 255, kTplEnd = 254, kTplConstant = 120;

// Keywords that steer lines.
constexpr uint16_t kKwThen = 28, kKwElse = 32, kKwEnd = 35, kKwEntry = 49, kKwDo = 88, kKwRepeat = 110,
                   kKwUntil = 117;

// The piece stack: what stands before an item's text, popped in order.
constexpr size_t kPieceLimit = 32, kPieceChars = 512;
constexpr uint8_t kPieceBreak = 0x01,  // a statement starts here (and a line-map entry)
    kPieceNewLine = 0x02,              // the keyword starts a new line
    kPieceOpens = 0x04,                // the keyword opens an indented block
    kPieceCloses = 0x08;               // the keyword closes one

struct Piece {
  std::string text;
  uint8_t flags = 0;
  bool separator = false;  // the statement separator alone
};

// The form an instruction lists as, when not its opcode's own.
constexpr uint16_t kNotListed = 0xFFFF;

struct Lister {
  const uint8_t* code = nullptr;
  int32_t length = 0;
  int32_t start = 0;  // section 0
  uint8_t options = 0;
  std::string text;
  size_t lineStart = 0;
  size_t lastBreak = 0;  // where the last line end was written
  int indent = 0;
  bool blank = false;          // a blank is due before the next item on the line
  bool statementOnLine = false;  // a statement's text stands and waits for its separator
  bool lastComment = false;    // the last statement written was a comment
  bool commentOnLine = false;  // the line ends in a comment: nothing more may follow on it
  std::vector<Piece> pieces;
  size_t pieceChars = 0;
  int32_t current = 0;  // the instruction being listed
  std::vector<std::pair<uint16_t, uint16_t>> map;
  // From the first pass: the form each instruction lists as, operand counts
  // the code does not carry, and the tops of repeat loops.
  std::vector<uint16_t> form;
  std::vector<int32_t> count;
  std::vector<uint8_t> repeatTop;
  // The number of values standing after each instruction (a repeat loop's
  // head included), and the least of them from each instruction on: a look
  // ahead ends where no later instruction comes down to its value.
  std::vector<int32_t> depthAfter, leastAfter;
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


// ---- the opcode descriptors ------------------------------------------------------------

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

const uint8_t* descriptor(uint16_t form) {
  if (!gOpcodes.loaded || form >= kRulListDescriptors) return kNoDescriptor;
  return gOpcodes.bytes.data() + gOpcodes.descriptors + size_t(form) * kDescSize;
}

const std::string& keywordText(uint16_t k) {
  static const std::string none;
  return k < gOpcodes.keywords.size() ? gOpcodes.keywords[k] : none;
}

// The template's bytes (up to its end mark or its ninth byte).
std::vector<uint8_t> templateOf(const uint8_t* d) {
  std::vector<uint8_t> t;
  for (size_t b = 2; b < kDescSize && d[b] != kTplEnd; ++b) t.push_back(d[b]);
  return t;
}

// The template bytes after operand slot `from` (0: from the start) up to slot
// `from` + 1, or to the end when `toEnd`, leaving out further slots.
std::vector<uint8_t> templatePart(const uint8_t* d, int32_t from, bool toEnd) {
  std::vector<uint8_t> part;
  int32_t slot = 0;
  for (uint8_t b : templateOf(d)) {
    if (b == kTplSlot) {
      ++slot;
      if (slot > from && !toEnd) break;
      continue;
    }
    if (slot >= from) part.push_back(b);
  }
  return part;
}

int32_t slotCount(const uint8_t* d) {
  int32_t n = 0;
  for (uint8_t b : templateOf(d)) n += b == kTplSlot;
  return n;
}

Lister* gList = nullptr;  // the listing that rulListKeyword writes into

// ---- output ---------------------------------------------------------------------------

bool lineEmpty(const Lister& l) {
  return l.lineStart >= l.text.size() || l.text.find_first_not_of(' ', l.lineStart) == std::string::npos;
}

void indentLine(Lister& l) {
  l.text.resize(l.lineStart);
  l.text.append(size_t(std::max(0, l.indent)) * 2, ' ');
}

void newLine(Lister& l) {
  l.blank = false;
  l.lastBreak = l.text.size();
  l.commentOnLine = false;
  if (l.options & 0x80) {
    const uint8_t* end = rulLineEnd();
    l.text.append(reinterpret_cast<const char*>(end + 1), std::min<size_t>(end[0], 3));
  } else {
    size_t count = 0;
    const uint8_t* punct = rulPunctuation(&count);
    l.text += char(count > 1 ? punct[1] : '\n');
  }
  rulCountLine();
  l.lineStart = l.text.size();
  indentLine(l);
}

// A new line unless the current one is still empty (then only its indentation
// is set again, the level may have changed).
void freshLine(Lister& l) {
  if (lineEmpty(l)) {
    indentLine(l);
    l.blank = false;
  } else {
    newLine(l);
  }
}

// One item: in the export form it starts a new line when it does not fit on a
// line that holds something already. A comma stands right after its item.
void item(Lister& l, const std::string& s) {
  if (s.empty()) return;
  if (l.commentOnLine) newLine(l);
  if (s == ",") l.blank = false;
  const bool empty = lineEmpty(l);
  const size_t need = (l.blank && !empty ? 1 : 0) + s.size();
  if ((l.options & 0x80) && !empty && l.text.size() - l.lineStart + need > kExportWidth) newLine(l);
  if (l.blank && !lineEmpty(l)) l.text += ' ';
  l.text += s;
  l.blank = false;
}

void separator(Lister& l) {
  if (l.statementOnLine && !l.lastComment) {
    size_t count = 0;
    const uint8_t* punct = rulPunctuation(&count);
    l.blank = false;
    item(l, std::string(1, char(count > 0 ? punct[0] : ';')));
  }
  l.statementOnLine = false;
}

// Keyword k with its line control, followed by a blank.
void keyword(Lister& l, uint16_t k) {
  if (k == kKwElse || k == kKwEnd || k == kKwUntil) l.indent = std::max(0, l.indent - 1);
  if (k == kKwElse || k == kKwEnd || k == kKwEntry || k == kKwUntil) {
    separator(l);
    freshLine(l);
  }
  item(l, keywordText(k));
  l.blank = true;
  if (k == kKwThen || k == kKwElse || k == kKwDo || k == kKwRepeat) {
    ++l.indent;
    l.statementOnLine = false;
  }
}

void lineMapEntry(Lister& l) {
  l.map.emplace_back(uint16_t(l.current - kRulHeaderSize), uint16_t(l.text.size()));
}

// ---- the piece stack ---------------------------------------------------------------------

void push(Lister& l, Piece p) {
  if (l.pieces.size() >= kPieceLimit || l.pieceChars + p.text.size() > kPieceChars) fail(kRulLimit);
  l.pieceChars += p.text.size();
  l.pieces.push_back(std::move(p));
}

Piece keywordPiece(uint16_t k) {
  Piece p;
  p.text = keywordText(k);
  if (k == kKwThen || k == kKwDo || k == kKwRepeat) p.flags = kPieceOpens;
  if (k == kKwElse) p.flags = kPieceNewLine | kPieceOpens;
  if (k == kKwUntil) p.flags = kPieceCloses;
  return p;
}

// Pushes template bytes in reverse, so that they pop in order; the first
// one (or an empty piece standing for none) carries `flags` as well.
void pushPart(Lister& l, const uint8_t* d, const std::vector<uint8_t>& part, uint8_t flags) {
  if (part.empty()) {
    if (flags) {
      Piece p;
      p.flags = flags;
      push(l, p);
    }
    return;
  }
  for (size_t i = part.size(); i-- > 0;) {
    Piece p;
    if (d[0] & kDescKeywords) {
      p = keywordPiece(part[i]);
    } else {
      p.text = std::string(1, char(part[i]));
    }
    if (i == 0) p.flags |= flags;
    push(l, p);
  }
}

void popPieces(Lister& l) {
  while (!l.pieces.empty()) {
    Piece p = std::move(l.pieces.back());
    l.pieces.pop_back();
    l.pieceChars -= p.text.size();
    if (p.separator) {  // not after a comment; a new line follows it
      separator(l);
      freshLine(l);
      continue;
    }
    if (p.flags & (kPieceNewLine | kPieceCloses)) {
      l.indent = std::max(0, l.indent - 1);
      l.blank = false;
      separator(l);
      freshLine(l);
    }
    if (p.flags & kPieceBreak) {
      separator(l);
      freshLine(l);
      lineMapEntry(l);
    }
    item(l, p.text);
    if (!p.text.empty()) l.blank = true;
    if (p.flags & kPieceOpens) {
      ++l.indent;
      l.statementOnLine = false;
    }
  }
  l.pieceChars = 0;
}

// ---- instructions ----------------------------------------------------------------------

uint16_t formAt(const Lister& l, int32_t at) { return l.form[size_t(at)]; }

bool listed(const Lister& l, int32_t at) {
  const uint16_t f = formAt(l, at);
  return f != kNotListed && !(descriptor(f)[0] & kDescHidden);
}

bool counted(const uint8_t* d) { return (d[0] & (kDescCount8 | kDescCount16)) != 0; }

int32_t countAt(const Lister& l, int32_t at, const uint8_t* d) {
  if (l.count[size_t(at)] >= 0) return l.count[size_t(at)];
  return (d[0] & kDescCount16) ? u16(l, at + 1) : u8(l, at + 1);
}

// The values an instruction takes: its descriptor's, or with a count operand
// count + (descriptor's) - 1.
int32_t takes(const Lister& l, int32_t at) {
  const uint8_t* d = descriptor(formAt(l, at));
  return counted(d) ? countAt(l, at, d) + d[1] - 1 : d[1];
}

std::string callName(const Lister& l, int32_t at) {
  if (u8(l, at + 2) == 1) return numberName(u16(l, at + 3));
  uint8_t name[256] = {0};
  rulBuiltinName(u16(l, at + 3), name);
  return pstrText(name);
}

// Look-ahead from `from` for the instructions that take the value that starts
// at the current instruction: each that takes it as its first operand puts its
// leading keywords before it and passes its own value on; the one that takes
// it as a later operand puts the keywords (or separator) before that operand
// and ends the walk. An omitted operand (op 1) has no keywords of its own.
// `heads` of the repeat loops' heads at `from` are this value or stand before it.
void lookAhead(Lister& l, int32_t from, int32_t depth, bool omitted, int heads) {
  int32_t d = 0;
  for (int32_t at = from; d >= 0;) {
    if (at >= l.length) fail(kBadCode);
    const uint8_t op = l.code[at];
    if (op >= kRulOpcodeCount) fail(kBadCode);
    if (op == opEnd || l.leastAfter[size_t(at)] > depth) break;
    const int32_t n = lengthAt(l, at);
    d += l.repeatTop[size_t(at)] - (at == from ? heads : 0);  // the loops' heads before it
    if (!listed(l, at)) {
      at += n;
      continue;
    }
    const uint8_t* desc = descriptor(formAt(l, at));
    const int32_t c = desc[1];
    d = d - takes(l, at) + 1;
    if (d == 0) {
      pushPart(l, desc, templatePart(desc, 0, false), (desc[0] & kDescStatement) ? kPieceBreak : 0);
      if (op == opCallBuiltin) {
        Piece name;
        name.text = callName(l, at);
        push(l, name);
      }
    } else if (d < 0 && !omitted) {
      const int32_t operand = 1 - d;  // from 1
      if (counted(desc) && d < 1 - c) {
        Piece p;
        if (op == opRemoteMhs) {
          p.text = operand % 2 ? "," : ":";
        } else if (desc[0] & kDescSeparator) {
          p.separator = true;
        } else {
          p.text = ",";
        }
        push(l, p);
      } else {
        pushPart(l, desc, templatePart(desc, operand - 1, false), 0);
      }
    }
    at += n;
  }
  popPieces(l);
}

// The text of a literal other than a keyword constant.
bool literalText(const Lister& l, int32_t at, uint8_t op, std::string* out) {
  switch (op) {
    case opLong: *out = std::to_string(i32(l, at + 1)); return true;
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
      *out = readableDate(text, op, t);
      return true;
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
      *out = t;
      return true;
    }
    case opText: {
      const uint8_t len = u8(l, at + 2);
      if (at + 3 + len > l.length) fail(kBadCode);
      *out = quoted(std::string(reinterpret_cast<const char*>(l.code + at + 3), len));
      return true;
    }
    case opTypedText: {
      const uint8_t kind = u8(l, at + 1), len = u8(l, at + 2);
      if (at + 3 + len > l.length) fail(kBadCode);
      const std::string s(reinterpret_cast<const char*>(l.code + at + 3), len);
      // A function name of an add-in call reads back as a text.
      *out = kind == 5 || kind == 12 ? nameText(kind, s) : quoted(s);
      return true;
    }
    case opAttrRef: *out = numberName(u16(l, at + 1)); return true;
    default: return false;
  }
}

// The template's bytes after the instruction's last operand.
void trailingPart(Lister& l, int32_t at, uint8_t op, const uint8_t* d, int32_t operands) {
  if (op == opCallBuiltin && operands == 0) {
    item(l, callName(l, at));
    l.blank = true;
  }
  const std::vector<uint8_t> part = templatePart(d, operands, true);
  const size_t whole = templateOf(d).size();
  for (size_t i = 0; i < part.size(); ++i) {
    const uint8_t b = part[i];
    if (!(d[0] & kDescKeywords)) {
      if ((d[0] & kDescNoBlank) && !(i == 0 && operands == 0 && whole > 1)) l.blank = false;
      item(l, std::string(1, char(b)));
      l.blank = true;
    } else if (b == kTplConstant && (op == opNamedConst || op == opNamedConst2)) {
      std::string words;
      if (!rulNamedConstantWords(u16(l, at + 1), &words)) fail(kBadCode);
      item(l, words);
      l.blank = true;
    } else {
      keyword(l, b);
    }
  }
  if (!(d[0] & kDescKeywords)) l.blank = false;
  if (op == opComment) {
    const uint8_t len = u8(l, at + 1);
    if (at + 2 + len > l.length) fail(kBadCode);
    // The comment's text as it was, to the end of its line.
    l.text.append(reinterpret_cast<const char*>(l.code + at + 2), len);
    l.blank = false;
    l.commentOnLine = true;
  }
}

// ---- the first pass ----------------------------------------------------------------------
// Finds what the code tells only by its shape: an op 76 heads an if, a while
// or ends a repeat loop, or belongs to a for-each step; the pops and jumps of
// the conditional function; the tops of repeat loops (the target of their
// closing jump) and the number of values a repeat loop and a remote MHS
// statement take. It also checks that every instruction finds its operands.
// The top of the repeat loop closed by the jump at `end`: the jump's target,
// unless the loop's body starts with a loop exit, whose jump the final jump
// pass followed: then the closing jump shares the exit's target (past the
// loop's end, or back at an enclosing loop's top), and the top is the first
// such exit that lies in no block closing before this loop and in no repeat
// loop found before (else, when the target is no earlier instruction, one
// that opens such a loop too: loops nested at one top).
int32_t repeatTop(const Lister& l, const std::vector<uint8_t>& starts,
                  const std::vector<std::pair<int32_t, int32_t>>& blocks,
                  const std::vector<std::pair<int32_t, int32_t>>& loops, int32_t end) {
  const int32_t target = jumpTarget(l, end);
  int32_t shared = -1;
  for (int32_t p = l.start; p + 3 < end; ++p) {
    // An exit before the target that lands on it leaves an earlier loop
    // whose end the target follows: the target is the top then.
    if (!starts[size_t(p)] || l.code[p] != opJump || l.code[p + 3] != opExitLoopMark || jumpTarget(l, p) != target ||
        (p < target && target < end))
      continue;
    bool inside = false;
    // Not inside a block that closes before this loop does.
    for (const auto& [head, last] : blocks) {
      if (head < p && p <= last && last < end) inside = true;
    }
    for (const auto& [top, last] : loops) {
      if (top <= p && p <= last) inside = true;
      if (top == p && shared < 0) shared = p;
    }
    if (!inside) return p;
  }
  if (target >= l.start && target < end && starts[size_t(target)]) return target;
  if (shared < 0) fail(kBadCode);
  return shared;
}

void firstPass(Lister& l) {
  const size_t n = size_t(l.length);
  l.form.assign(n, kNotListed);
  l.count.assign(n, -1);
  l.repeatTop.assign(n, 0);
  l.depthAfter.assign(n, 0);
  l.leastAfter.assign(n, 0);
  std::vector<uint8_t> starts(n, 0);
  std::vector<int32_t> repeatEnds, ifHeads, forHeads;
  std::vector<std::pair<int32_t, int32_t>> blocks;  // {head, end} of the ifs and while and for-each loops
  uint8_t before = opEnd;
  for (int32_t at = l.start;;) {
    if (at >= l.length) fail(kBadCode);
    const uint8_t op = l.code[at];
    if (op >= kRulOpcodeCount) fail(kBadCode);
    if (op == opEnd) break;
    starts[size_t(at)] = 1;
    const int32_t next = at + lengthAt(l, at);
    const uint8_t nextOp = next < l.length ? l.code[next] : uint8_t(opEnd);
    if (op == opJumpIfFalse && nextOp == opRepeatEnd) {
      repeatEnds.push_back(at);
    } else if (op == opJumpIfFalse && before != opForEachNext) {
      ifHeads.push_back(at);
    } else if (op == opForEachBegin) {
      forHeads.push_back(at);
    } else if (op == opEndIfMark || op == opEndIfMarkShort || op == opLoopEndMark || op == opLoopEndMarkShort) {
      std::vector<int32_t>& open = (op == opLoopEndMark || op == opLoopEndMarkShort) && nextOp != opWhileEnd
                                       ? forHeads : ifHeads;
      if (!open.empty()) {
        blocks.emplace_back(open.back(), at);
        open.pop_back();
      }
    }
    before = op;
    at = next;
  }
  std::vector<std::pair<int32_t, int32_t>> loops;  // {top, end} of the repeat loops found
  for (int32_t at : repeatEnds) {
    const int32_t top = repeatTop(l, starts, blocks, loops, at);
    if (l.repeatTop[size_t(top)] == 255) fail(kBadCode);
    ++l.repeatTop[size_t(top)];
    loops.emplace_back(top, at);
  }
  std::vector<int32_t> heads, repeatDepths, order;
  int32_t depth = 0;
  uint8_t previous = opEnd;
  for (int32_t at = l.start; l.code[at] != opEnd;) {
    const uint8_t op = l.code[at];
    const int32_t next = at + lengthAt(l, at);
    const uint8_t nextOp = next < l.length ? l.code[next] : uint8_t(opEnd);
    for (int i = 0; i < l.repeatTop[size_t(at)]; ++i) repeatDepths.push_back(depth++);
    uint16_t form = op;
    switch (op) {
      case opPop:
        if (previous == opJumpIfFalseKeep || previous == opJump) form = kNotListed;  // the conditional function's
        break;
      case opJumpIfFalse:
        if (previous == opForEachNext) {
          form = kNotListed;
        } else if (nextOp == opRepeatEnd) {
          form = kRulListFormUntil;
        } else {
          heads.push_back(at);
        }
        break;
      case opRepeatEnd:
        if (repeatDepths.empty() || depth - repeatDepths.back() < 2) fail(kBadCode);
        l.count[size_t(at)] = depth - repeatDepths.back() - 1;
        repeatDepths.pop_back();
        break;
      case opRemoteMhs: l.count[size_t(at)] = 2 * u8(l, at + 1); break;
      case opForEachBegin: {
        const uint8_t kind = u8(l, at + 1);
        if (kind > 3) fail(kBadCode);
        if (kind) form = uint16_t(kRulListFormForFolder + kind - 1);
        break;
      }
      case opElseMark: case opElseMarkShort:
        if (heads.empty()) fail(kBadCode);
        break;
      case opEndIfMark: case opEndIfMarkShort:
        if (heads.empty()) fail(kBadCode);
        heads.pop_back();
        break;
      case opLoopEndMark: case opLoopEndMarkShort:
        if (nextOp == opWhileEnd) {
          if (heads.empty()) fail(kBadCode);
          l.form[size_t(heads.back())] = kRulListFormWhile;
          heads.pop_back();
        }
        break;
      default: break;
    }
    // Instructions without a descriptor: markers are passed over, anything
    // else cannot be listed.
    if (form != kNotListed && descriptor(form)[0] == 0 && !(OpcodeAttributes[op][0] & kOpLiteral)) {
      if (!(OpcodeAttributes[op][0] & kOpMarker)) fail(kBadCode);
      form = kNotListed;
    }
    l.form[size_t(at)] = form;
    if (listed(l, at)) {
      const int32_t t = takes(l, at);
      if (t > depth) fail(kBadCode);
      depth = depth - t + 1;
    }
    l.depthAfter[size_t(at)] = depth;
    order.push_back(at);
    previous = op;
    at = next;
  }
  int32_t least = std::numeric_limits<int32_t>::max();
  for (size_t i = order.size(); i-- > 0;) {
    least = std::min(least, l.depthAfter[size_t(order[i])]);
    l.leastAfter[size_t(order[i])] = least;
  }
}

// ---- the walk ----------------------------------------------------------------------------

// `head` counts the repeat loops' heads at this instruction already listed.
void listInstruction(Lister& l, int32_t at, uint16_t form, int head) {
  const uint8_t* d = descriptor(form);
  const uint8_t op = l.code[at];
  l.current = at;
  const bool isHead = form == kRulListFormRepeat;
  const int32_t next = isHead ? at : at + lengthAt(l, at);
  // The values standing once this one is written.
  const int32_t depth = isHead ? l.depthAfter[size_t(at)] - (listed(l, at) ? 1 - takes(l, at) : 0) -
                                     (l.repeatTop[size_t(at)] - 1 - head)
                               : l.depthAfter[size_t(at)];
  std::string text;
  if (!isHead && (OpcodeAttributes[op][0] & kOpLiteral) && literalText(l, at, op, &text)) {
    lookAhead(l, next, depth, false, 0);
    item(l, text);
  } else {
    if (isHead || (OpcodeAttributes[op][0] & kOpLiteral) || takes(l, at) == 0) {
      if (d[0] & kDescStatement || isHead) {
        Piece own;
        own.flags = kPieceBreak;
        push(l, own);
      }
      lookAhead(l, next, depth, op == opNull && !isHead, isHead ? head + 1 : 0);
    }
    trailingPart(l, at, isHead ? uint8_t(opEnd) : op, d, isHead ? 0 : std::min(takes(l, at), slotCount(d)));
  }
  if (!lineEmpty(l) && !l.commentOnLine) l.blank = true;
  if (d[0] & kDescStatement) {
    l.statementOnLine = true;
    l.lastComment = op == opComment;
  }
}

void walk(Lister& l) {
  firstPass(l);
  for (int32_t at = l.start;;) {
    const uint8_t op = l.code[at];
    if (op == opEnd) break;
    for (int i = 0; i < l.repeatTop[size_t(at)]; ++i) listInstruction(l, at, kRulListFormRepeat, i);
    if (listed(l, at)) listInstruction(l, at, formAt(l, at), 0);
    at += lengthAt(l, at);
  }
  l.blank = false;
  separator(l);
  // No line end or indentation after the last item.
  if (lineEmpty(l)) l.text.resize(std::min(l.text.size(), l.lastBreak));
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
  l.start = start;
  l.options = run.options;
  gList = &l;
  walk(l);
  gList = nullptr;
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
  gList = nullptr;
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
    if (t.descriptors + kRulListDescriptors * kDescSize > b.size() || at + 2 > b.size()) return kBadCode;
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

// Keyword k of the lister's list (an empty text past its end) with its line
// control, into the listing being written.
void rulListKeyword(uint16_t k) {
  if (gList) keyword(*gList, k);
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
