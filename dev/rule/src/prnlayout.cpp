// Printing: the layout engine. Every output goes through prnPutCharLayout,
// which keeps the current line and column (from 1) inside the margins:
// a line past the right margin or a line feed starts the next line, a line
// past the bottom line or a form feed the next page (never an empty one),
// lines above the top line and columns left of the left margin are filled
// in before a character, tabs become blanks up to the next tab stop.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "intl.h"
#include "mem.h"
#include "prnint.h"

using prnint::job;

namespace {

PrnLayout& lay() { return job().s.layout; }

// The hooks of a line's end, a page's end and a label's style: nothing to
// do in this program.
StatusCode lineEndHook() { return 0; }
StatusCode pageEndHook() { return 0; }
StatusCode styleHook(uint16_t) { return 0; }

}  // namespace

// Settles line and column first, then sends the character. A zero character does only the
// settling: it ends a full line and fills in up to the top line and the left margin. The first
// nonzero status ends the call.
StatusCode prnPutCharLayout(uint8_t c) {
  PrnLayout& l = lay();
  // A full line is ended only when the next character arrives. With right at 77, the 77th
  // character leaves column at 78, and a line feed that follows ends the line once, not twice.
  if (l.column > l.right || c == '\n') {
    StatusCode st = lineEndHook();
    if (st == 0) {
      // On the bottom line no line feed is sent. For a plain character the line count alone moves
      // past bottom, and the page block below turns that into a form feed before the character is
      // put.
      if (l.line + 1 <= l.bottom)
        st = prnPutChar('\n');
      else if (c == '\n')
        c = '\f';  // the bottom line's line feed is the page's end
    }
    ++l.line;
    l.column = 1;
    if (st || c == '\n') return st;
  }
  if (l.line > l.bottom || c == '\f') {
    StatusCode st = 0;
    if (!(l.line == 1 && l.column == 1)) {
      st = pageEndHook();
      if (st == 0) st = prnPutChar('\f');
    }
    l.line = l.column = 1;
    if (st || c == '\f') return st;
  }
  while (l.line < l.top) {
    if (StatusCode st = prnPutChar('\n')) return st;
    ++l.line;
    l.column = 1;
  }
  while (l.column < l.left) {
    if (StatusCode st = prnPutChar(' ')) return st;
    ++l.column;
  }
  if (c == 0) return 0;
  if (c == '\t') return prnTab();
  if (StatusCode st = prnPutChar(c)) return st;
  ++l.column;
  return 0;
}

StatusCode prnNewLine() { return prnPutCharLayout('\n'); }
StatusCode prnNewPage() { return prnPutCharLayout('\f'); }

// At the right margin a tab puts nothing rather than starting a new line.
StatusCode prnTab() {
  PrnLayout& l = lay();
  int16_t n = prnCharWidth('\t');
  if (l.right - l.column < n) n = int16_t(l.right - l.column);
  for (int16_t i = 0; i < n; ++i)
    if (StatusCode st = prnPutCharLayout(' ')) return st;
  return 0;
}

// Tab stops count from the left margin: with left 1, tabWidth 8 and column 4, (4 - 1) % 8 is 3, so
// the tab is 5 wide and ends at column 9.
int16_t prnCharWidth(uint8_t c) {
  if (c == '\n') return 0;
  if (c != '\t') return 1;
  const int16_t w = job().tabWidth;
  if (w <= 0) return 0;
  int d = (lay().column - lay().left) % w;
  // Left of the margin the remainder is negative. Column 1 with left 5 and width 8 gives -4, then
  // 4, so the tab reaches column 5, the margin itself.
  if (d < 0) d += w;
  return int16_t(d == 0 ? w : w - d);
}

int16_t prnTextWidth(const char* text) {
  int16_t n = 0;
  for (const char* p = text; p && *p; ++p) n = int16_t(n + prnCharWidth(uint8_t(*p)));
  return n;
}

StatusCode prnPutText(const char* text) {
  for (const char* p = text; p && *p; ++p)
    if (StatusCode st = prnPutCharLayout(uint8_t(*p))) return st;
  return 0;
}

StatusCode prnPutChars(const uint8_t* text, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (StatusCode st = prnPutCharLayout(text[i])) return st;
  return 0;
}

StatusCode prnPrintf(const char* format, ...) {
  char text[260];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return prnPutText(text);
}

// Moves a whole word to the next line before printing it when its last character would pass right.
// With left 1, right 77, column 75 and width 5, 80 > 78 and 6 < 77, so the word starts a new line.
// A word too long for the second test is put from the present column and broken by
// prnPutCharLayout.
StatusCode prnPutWord(const uint8_t* text, size_t count) {
  PrnLayout& l = lay();
  int width = 0;
  for (size_t i = 0; i < count; ++i)
    if (text[i] != '\r') width += prnCharWidth(text[i]);
  // A word that fits on an empty line is never split.
  if (l.column + width > l.right + 1 && l.left + width < l.right) {
    if (StatusCode st = prnPutCharLayout('\n')) return st;
    if (StatusCode st = prnPutCharLayout(0)) return st;
  }
  for (size_t i = 0; i < count; ++i) {
    if (text[i] == '\r') continue;
    if (StatusCode st = prnPutCharLayout(text[i])) return st;
  }
  return 0;
}

// Cuts the text into words for prnPutWord and passes the white space between them on, except CR. A
// word also ends after a list separator, so with ';' the text ab;cd becomes ab; and cd and may
// break between them.
StatusCode prnPutTextWrapped(const uint8_t* text, size_t count) {
  size_t begin = 0, end = count;
  while (begin < end && (text[begin] == '\r' || text[begin] == '\n')) ++begin;
  while (end > begin && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  const uint8_t separator = intlListSeparator();
  bool inWord = false;
  size_t wordStart = 0;
  for (size_t i = begin; i <= end; ++i) {
    if (inWord) {
      const bool atEnd = i == end;
      if (atEnd || std::isspace(text[i]) || text[i - 1] == separator) {
        if (StatusCode st = prnPutWord(text + wordStart, i - wordStart)) return st;
        inWord = false;
      }
    }
    if (i == end) break;
    if (inWord) continue;
    if (std::isspace(text[i])) {
      // A CR of a CR LF pair would reach the file as a line end of its own.
      if (text[i] == '\r') continue;
      if (StatusCode st = prnPutCharLayout(text[i])) return st;
    } else {
      inWord = true;
      wordStart = i;
    }
  }
  return 0;
}

StatusCode prnPutHandleText(MemHandle text) {
  if (!text) return 0;
  const size_t size = size_t(memGetHandleSizeLong(text));
  const uint8_t* p = memLockHandle(text);
  if (!p) return memError();
  const void* zero = std::memchr(p, 0, size);
  const size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - p) : size;
  const StatusCode st = prnPutTextWrapped(p, n);
  memUnlockHandle(text);
  return st;
}

StatusCode prnPrintLabelLine(const char* text, int16_t width, uint16_t style) {
  PrnLayout& l = lay();
  if (width == 0) width = int16_t(l.right - l.left + 1);
  if (StatusCode st = prnPutCharLayout(0)) return st;
  const int16_t w = prnTextWidth(text);
  if (w < width) {
    for (int16_t i = 0; i < (width - w) / 2; ++i)
      if (StatusCode st = prnPutCharLayout(' ')) return st;
  }
  if (style) styleHook(style);
  if (StatusCode st = prnPutText(text)) return st;
  if (style) styleHook(0);
  return prnNewLine();
}

StatusCode prnPutPadded(const char* text, int16_t width) {
  if (StatusCode st = prnPutText(text)) return st;
  for (int16_t i = prnTextWidth(text); i < width; ++i)
    if (StatusCode st = prnPutCharLayout(' ')) return st;
  return 0;
}

void prnSetMargins(int16_t left, int16_t right) {
  PrnLayout& l = lay();
  // A value outside minColumn to maxColumn, such as -1, is replaced by the page's own limit on
  // that side.
  if (left < 0 || left < l.minColumn || left > l.maxColumn) left = l.minColumn;
  if (right < 0 || right < l.minColumn || right > l.maxColumn) right = l.maxColumn;
  l.left = left;
  l.right = right;
}

void prnGetMargins(int16_t* left, int16_t* right) {
  *left = lay().left;
  *right = lay().right;
}

void prnGetPos(int16_t* line, int16_t* column) {
  *line = lay().line;
  *column = lay().column;
}

StatusCode prnMoveTo(int16_t line, int16_t column) {
  PrnLayout& l = lay();
  prnSetMargins(-1, -1);
  if (StatusCode st = prnPutCharLayout(0)) return st;
  for (int16_t i = l.formLine; i < line; ++i)
    if (StatusCode st = prnPutCharLayout('\n')) return st;
  while (l.column < column)
    if (StatusCode st = prnPutCharLayout(' ')) return st;
  l.formLine = line;
  l.formColumn = column;
  return 0;
}

void prnGetFormPos(int16_t* line, int16_t* column) {
  *line = lay().formLine;
  *column = lay().formColumn;
}

// Goes round prnPutCharLayout, so no margin or page end takes effect, and must count the column
// itself.
StatusCode prnPadToColumn(int16_t column) {
  PrnLayout& l = lay();
  while (l.column < column) {
    if (StatusCode st = prnPutChar(' ')) return st;
    ++l.column;
  }
  return 0;
}

StatusCode prnSkipToLine(int16_t line) {
  PrnLayout& l = lay();
  while (l.line < line) {
    if (StatusCode st = prnPutChar('\n')) return st;
    ++l.line;
    l.column = 1;
  }
  return 0;
}

int16_t prnGetColumn() { return lay().column; }
// Changes only the record of the position; nothing is printed to get there.
void prnSetColumn(int16_t column) { lay().column = column; }
int16_t prnGetLine() { return lay().line; }
void prnSetLine(int16_t line) { lay().line = line; }
int16_t prnGetLeft() { return lay().left; }
void prnSetLeft(int16_t left) { lay().left = left; }
int16_t prnGetRight() { return lay().right; }
void prnSetRight(int16_t right) { lay().right = right; }
int16_t prnGetTop() { return lay().top; }
void prnSetTop(int16_t top) { lay().top = top; }
int16_t prnGetBottom() { return lay().bottom; }
void prnSetBottom(int16_t bottom) { lay().bottom = bottom; }
