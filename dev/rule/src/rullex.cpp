// The rule language's lexer: cuts the source into tokens for the parser,
// writing each literal into the program as it is read, opening a call frame
// for a built-in's name followed by "(", and counting lines for progress.
#include <cstring>

#include "rulcompint.h"
#include "rulgram.h"
#include "ruleint.h"

namespace {

std::vector<uint8_t> gSource;
size_t gPos = 0;
size_t gCountedTo = 0;  // line ends before this offset are counted
int32_t gPrevToken = -1;
int32_t gErrorPos = 0;
int32_t gValue = -1;
uint8_t gComment[256] = {0};

constexpr uint16_t kNameMax = 255;
constexpr uint16_t kNumberMax = 254;
constexpr uint16_t kTextMax = 255;

uint8_t punct(size_t i, uint8_t fallback) {
  size_t count = 0;
  const uint8_t* p = rulPunctuation(&count);
  return i < count ? p[i] : fallback;
}

// Next character; 0 at the end; a NUL inside reads as a blank.
uint8_t getc() {
  if (gPos >= gSource.size()) {
    ++gPos;  // a put-back after the end steps back over nothing
    return 0;
  }
  const uint8_t c = gSource[gPos++];
  if (c == '\n' && gPos > gCountedTo) {
    gCountedTo = gPos;
    rulCountLine();
  }
  return c == 0 ? uint8_t(' ') : c;
}

void ungetc() {
  if (gPos == 0) rulOutFail(kRulStackFull);
  --gPos;
}

bool isBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || intlIsSpace(&c); }
bool isLetter(uint8_t c) { return c == '_' || intlIsLetter(&c); }
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

uint8_t skipBlanks() {
  for (;;) {
    const uint8_t c = getc();
    if (c == 0 && gPos > gSource.size()) return 0;
    if (!isBlank(c)) return c;
  }
}

bool atEnd() { return gPos > gSource.size(); }

// The next non-blank character, nothing consumed.
uint8_t peekNonBlank() {
  const size_t mark = gPos;
  const uint8_t c = skipBlanks();
  gPos = mark;
  return c;
}

// A date, time or date-time at the read position: written and 259 when
// one is there, 0 when not (1069); other failures end the compile.
uint16_t tryDate() {
  const size_t rest = gSource.size() - std::min(gPos, gSource.size());
  TimeInterval t = 0;
  AttrType kind = kValEmpty;
  size_t used = 0;
  // The date parser takes any punctuation as a date separator: the text it
  // sees ends before the first character that no date is written with (the
  // statement separator, an operator, a quote, a bracket), so "1;2;" stays
  // two numbers and a listed date cannot run into the literal after it. It
  // also reads a NUL as the blank the scanner reads.
  size_t length = std::min<size_t>(rest, kRulOutBuffer);
  uint8_t at[kRulOutBuffer];
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = gSource[gPos + i];
    if (c == 0) c = ' ';
    const bool dateChar = isLetter(c) || isDigit(c) || isBlank(c) || c == '/' || c == ':' || c == '.' ||
                          c == '-' || c == ',';
    if (!dateChar) {
      length = i;
      break;
    }
    at[i] = c;
  }
  rulUnlockCompilerTables(3);
  const StatusCode st = valParseDateTime(at, length, 0, &t, &kind, &used);
  if (StatusCode lk = rulLockCompilerTables()) rulOutFail(lk);
  if (st == kValNoDate || (st == 0 && used == 0)) return 0;
  if (st) rulOutFail(st);
  for (size_t i = 0; i < used; ++i) getc();
  AttrValue v;
  valSetTime(&v, kind, t);
  gValue = rulOutPos();
  rulEmitLiteral(&v, 255);
  return 259;
}

void emitName(uint8_t kind, const uint8_t* pstr, bool create) {
  NameId id = 0;
  const StatusCode st = nmtLookup(pstr, kind, create ? 0 : kNmtLookupOnly, 0, &id);
  if (st) rulOutFail(create ? st : kRulNoEmptyValue);
  gValue = rulOutPos();
  rulEmitName(kind, id, pstr);
}

uint16_t readName(uint8_t first) {
  const size_t start = gPos - 1;
  uint8_t name[256] = {0};
  name[0] = 1;
  name[1] = first;
  for (;;) {
    const uint8_t c = getc();
    if (!(isLetter(c) || isDigit(c)) || atEnd()) {
      ungetc();
      break;
    }
    if (name[0] == kNameMax) rulOutFail(1199);
    name[++name[0]] = c;
  }
  if (gPrevToken != '.') {
    const uint8_t next = peekNonBlank();
    if (next != '.') {
      if (next == '(') {
        const int16_t number = rulFindBuiltinNumber(name);
        if (number >= 0) {
          rulPushCallFrame();
          rulTopCallFrame()->number = uint16_t(number);
          return 262;
        }
      }
      const int k = rulFindKeywordIndex(name);
      if (k > 0 && k <= kRulKeywordCount) return uint16_t(269 + k);
      const size_t after = gPos;
      gPos = start;
      if (uint16_t t = tryDate()) return t;
      gPos = after;
    }
  }
  emitName(kNmtVariableName, name, true);
  return 260;
}

uint16_t readNumber() {
  ungetc();
  if (uint16_t t = tryDate()) return t;
  uint8_t text[256] = {0};
  bool point = false;
  for (;;) {
    const uint8_t c = getc();
    const bool take = !atEnd() && (isDigit(c) || (c == '.' && !point));
    if (!take) {
      ungetc();
      break;
    }
    if (text[0] == kNumberMax) rulOutFail(1121);
    if (c == '.') point = true;
    text[++text[0]] = c;
  }
  AttrValue v;
  valSetText(&v, text);
  gValue = rulOutPos();
  if (!point) {
    AttrValue n = v;
    const StatusCode st = valToLong(&n);
    if (st == 0) {
      rulEmitLiteral(&n, 255);
      return 257;
    }
    if (st != 1121) rulOutFail(st);
  }
  const StatusCode st = valToDecimal(&v);
  if (st) rulOutFail(st);
  rulEmitLiteral(&v, 255);
  return 268;
}

uint16_t readField() {
  const uint8_t close = punct(3, ']');
  uint8_t name[256] = {0};
  for (;;) {
    const uint8_t c = getc();
    if (atEnd()) rulOutFail(kRulSyntax);
    if (c == close) break;
    if (name[0] == kNameMax) rulOutFail(1199);
    name[++name[0]] = c;
  }
  emitName(kNmtAttrName, name, false);
  return 261;
}

uint16_t readText(uint8_t quote) {
  uint8_t text[256] = {0};
  for (;;) {
    const uint8_t c = getc();
    if (atEnd()) rulOutFail(kRulSyntax);
    if (c == quote) {
      const uint8_t d = getc();
      if (d != quote || atEnd()) {
        ungetc();
        break;
      }
    }
    if (text[0] == kTextMax) rulOutFail(1126);
    text[++text[0]] = c;
  }
  gValue = rulOutPos();
  rulEmitByte(opText);
  rulEmitByte(0);
  rulEmitPString(text);
  return 258;
}

uint16_t readComment() {
  gComment[0] = 0;
  for (;;) {
    const uint8_t c = getc();
    if (atEnd() || c == '\r' || c == '\n') {
      ungetc();
      break;
    }
    if (gComment[0] < 255) gComment[++gComment[0]] = c;
  }
  return 267;
}

uint16_t scan() {
  gValue = -1;
  const uint8_t c = skipBlanks();
  gErrorPos = int32_t(std::min(gPos, gSource.size() + 1) - 1);
  if (atEnd()) {
    gErrorPos = int32_t(gSource.size());
    return 0;
  }
  if (isLetter(c)) return readName(c);
  if (isDigit(c)) return readNumber();
  if (c == punct(2, '[')) return readField();
  if (c == '"' || c == '\'') return readText(c);
  switch (c) {
    case '-': {
      const size_t mark = gPos;
      if (skipBlanks() == '-' && !atEnd()) return readComment();
      gPos = mark;
      return '-';
    }
    case '<': {
      const size_t mark = gPos;
      const uint8_t d = skipBlanks();
      if (d == '=' && !atEnd()) return 264;
      if (d == '>' && !atEnd()) return 263;
      gPos = mark;
      return '<';
    }
    case '>': {
      const size_t mark = gPos;
      if (skipBlanks() == '=' && !atEnd()) return 265;
      gPos = mark;
      return '>';
    }
    case '=': {
      const size_t mark = gPos;
      if (skipBlanks() == '=' && !atEnd()) return 61;
      gPos = mark;
      return 61;
    }
    case '!': {
      if (skipBlanks() == '=' && !atEnd()) return 263;
      rulOutFail(kRulSyntax);
    }
    case '#': return 263;
    case '&': case '(': case ')': case '*': case '+': case ',': case '.': case '/': case ':': case ';':
    case '^':
      return c;
    default: rulOutFail(kRulSyntax);
  }
}

}  // namespace

StatusCode rulLexOpen(MemHandle source) {
  gSource.clear();
  const int32_t size = source ? memGetHandleSizeLong(source) : 0;
  if (size > 0) {
    gSource.resize(size_t(size));
    if (StatusCode st = memCopyOut(source, gSource.data(), size)) return st;
  }
  gPos = 0;
  gCountedTo = 0;
  gPrevToken = -1;
  gErrorPos = 0;
  gValue = -1;
  gComment[0] = 0;
  rulResetLines();
  return 0;
}

void rulLexClose() {
  gSource.clear();
  gSource.shrink_to_fit();
  rulResetLines();
}

uint16_t rulNextToken() {
  const uint16_t t = scan();
  gPrevToken = t;
  return t;
}

int32_t rulTokenValue() { return gValue; }
int32_t rulErrorPosition() { return gErrorPos; }
const uint8_t* rulCommentText() { return gComment; }
