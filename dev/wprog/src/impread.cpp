// The value-line reader of the export text format: the input with one byte
// of push-back, the import text buffer every value passes through, the
// block-marker test, values and hexadecimal bodies. The layout is described
// in expwrite.cpp.
#include <cstring>

#include "exim.h"
#include "log.h"
#include "mem.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\impread.cpp";

// ---- input ----
// Read a block at a time; impSyncInput gives the unread rest back to the
// stream before another reader takes it over.
StreamHandle* gInput = nullptr;
int16_t gPushed = -2;  // -2: nothing pushed back
uint8_t gBuffer[4096];
uint16_t gAt = 0, gHave = 0;
bool gEnded = false;

// ---- text buffer ----
MemHandle gBlock = nullptr;
uint16_t gUsed = 0;  // bytes in the block
uint8_t gStaging[kImpStaging];
uint16_t gStaged = 0;

// ---- hexadecimal body ----
struct HexState {
  bool started = false, ended = false, sawLineFeed = false;
  int high = -1;
} gHex;

int hexValue(int16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lower-case digits are not written by the writer; they are decoded.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char lower(int16_t c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); }

}  // namespace

// ---- input ----------------------------------------------------------------------------------

void impSetInput(StreamHandle* stream) {
  gInput = stream;
  gPushed = -2;
  gAt = gHave = 0;
  gEnded = false;
}

int16_t impGetChar() {
  if (gPushed != -2) {
    const int16_t c = gPushed;
    gPushed = -2;
    return c;
  }
  if (gAt < gHave) return gBuffer[gAt++];
  if (!gInput || gEnded) return -1;
  uint16_t got = 0;
  if (fstrRead(gInput, gBuffer, sizeof gBuffer, &got) != 0 || got == 0) {
    gEnded = true;
    return -1;
  }
  gHave = got;
  gAt = 1;
  return gBuffer[0];
}

void impUngetChar(int16_t c) { gPushed = c; }

// ---- text buffer --------------------------------------------------------------------------------

StatusCode impTextBufCreate() {
  if (gBlock) return 0;
  gBlock = memNewHandle(static_cast<int16_t>(kImpTextMax));
  if (!gBlock) return logErrorAt(kSrc, __LINE__)(12, "import text buffer");
  gUsed = 0;
  gStaged = 0;
  return 0;
}

StatusCode impTextBufFree() {
  if (!gBlock) return 0;
  StatusCode st = memDisposeHandle(gBlock);
  gBlock = nullptr;
  gUsed = gStaged = 0;
  return st;
}
void impTextBufFreeVoid() { impTextBufFree(); }
bool impTextBufExists() { return gBlock != nullptr; }

StatusCode impTextBufFlush() {
  if (gStaged == 0) return 0;
  if (!gBlock) return 12;
  uint8_t* p = memLockHandle(gBlock);
  if (!p) return 12;
  std::memcpy(p + gUsed, gStaging, gStaged);
  memUnlockHandle(gBlock);
  gUsed = static_cast<uint16_t>(gUsed + gStaged);
  gStaged = 0;
  return 0;
}

StatusCode impTextBufPut(uint8_t c) {
  if (!gBlock) return 12;
  if (uint32_t(gUsed) + gStaged >= kImpTextMax) return 12;
  gStaging[gStaged++] = c;
  if (gStaged == kImpStaging) return impTextBufFlush();
  return 0;
}

StatusCode impTextBufPutString(const uint8_t* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (StatusCode st = impTextBufPut(text[i])) return st;
  return 0;
}

void impTextBufReset() { gUsed = gStaged = 0; }
uint16_t impTextBufLength() { return static_cast<uint16_t>(gUsed + gStaged); }

StatusCode impTextBufTake(AttrValue* out) {
  if (StatusCode st = impTextBufFlush()) return st;
  StatusCode st = 0;
  if (gUsed == 0) {
    st = valSetLongText(out, "", 0);
  } else {
    const uint8_t* p = memLockHandle(gBlock);
    st = p ? valSetLongText(out, p, gUsed) : 12;
    memUnlockHandle(gBlock);
  }
  gUsed = gStaged = 0;
  return st;
}

// ---- values -------------------------------------------------------------------------------------

bool impMatchLineCount(int16_t c, uint32_t* count, std::string* read, bool* ended) {
  static const char kPattern[] = "(# line% follow$)";
  read->clear();
  *ended = false;
  *count = 0;
  // Every character read by the test is kept, at most 22.
  auto take = [&](int16_t ch) {
    if (ch == -1 || ch == '\n') {
      *ended = true;
      if (ch == '\n') read->push_back('\n');
      return false;
    }
    read->push_back(char(ch));
    return true;
  };
  auto next = [&]() -> int16_t {
    if (*ended || read->size() >= 22) return -1;
    const int16_t ch = impGetChar();
    if (!take(ch)) return -1;
    return ch;
  };
  if (!take(c)) return false;
  uint32_t n = 0;
  for (const char* p = kPattern; *p; ++p) {
    if (c == -1) return false;
    if (*p == '#') {
      if (c < '0' || c > '9') return false;
      n = 0;
      while (c >= '0' && c <= '9') {
        n = n < 100000000u ? n * 10 + uint32_t(c - '0') : n;
        c = next();
      }
      continue;
    }
    if (*p == '%' || *p == '$') {
      const bool wantS = (*p == '%') ? n != 1 : n == 1;
      if (wantS) {
        if (lower(c) != 's') return false;
        c = next();
      }
      continue;
    }
    if (lower(c) != *p) return false;
    if (p[1] != '\0') c = next();
  }
  *count = n;
  return true;
}

bool impReadLine(bool* soft, bool* eof) {
  *soft = false;
  *eof = false;
  int crRun = 0;
  bool any = false;
  bool full = false;
  for (;;) {
    const int16_t c = impGetChar();
    if (c == -1) {
      *eof = true;
      return any;
    }
    any = true;
    if (c == '\n') {
      *soft = crRun >= 2;
      return true;
    }
    if (c == '\r') {
      ++crRun;
      continue;
    }
    crRun = 0;
    // A full buffer cuts the value; the line is read on to its end.
    if (!full && impTextBufPut(uint8_t(c)) == 12) full = true;
  }
}

namespace {

// The rest of a line into the buffer, CR dropped; false at the end of the file.
bool readRestOfLine() {
  for (;;) {
    const int16_t c = impGetChar();
    if (c == -1) return false;
    if (c == '\n') return true;
    if (c == '\r') continue;
    impTextBufPut(uint8_t(c));
  }
}

void skipRestOfLine() {
  for (;;) {
    const int16_t c = impGetChar();
    if (c == -1 || c == '\n') return;
  }
}

// Continuation lines: each line that begins with a blank, without it.
void readContinuations() {
  for (;;) {
    const int16_t c = impGetChar();
    if (c != ' ') {
      impUngetChar(c);
      return;
    }
    if (!readRestOfLine()) return;
  }
}

}  // namespace

StatusCode impReadValue(AttrValue* out) {
  valSetEmpty(out);
  int16_t c = impGetChar();
  if (c == ' ') {
    do c = impGetChar();
    while (c == ' ' || c == '\t' || c == '\r');
    if (c == '\n' || c == -1) return 0;
  }
  impTextBufReset();
  uint32_t count = 0;
  std::string read;
  bool ended = false;
  if (impMatchLineCount(c, &count, &read, &ended)) {
    if (!ended) skipRestOfLine();
    for (uint32_t k = 0; k < count; ++k) {
      bool soft = false, eof = false;
      if (!impReadLine(&soft, &eof) || eof) break;
      if (k + 1 < count && !soft) impTextBufPut('\n');
    }
    return impTextBufTake(out);
  }
  for (char ch : read) {
    if (ch == '\r') continue;
    if (ch == '\n') break;
    impTextBufPut(uint8_t(ch));
  }
  bool more = !ended;
  if (more) more = readRestOfLine();
  if (more || ended) readContinuations();
  return impTextBufTake(out);
}

// ---- hexadecimal bodies -----------------------------------------------------------------------

void impStartHexBody() { gHex = HexState{}; }

StatusCode impReadHexChunk(uintptr_t, uint8_t* buffer, uint16_t size, uint16_t* count) {
  *count = 0;
  if (gHex.ended) return 0;
  if (!gHex.started) {
    for (;;) {
      const int16_t c = impGetChar();
      if (c == -1) {
        gHex.ended = true;
        return 0;
      }
      if (c == '-' || c == '=') {
        impUngetChar(c);
        gHex.ended = true;
        return 0;
      }
      if (hexValue(c) >= 0) {
        impUngetChar(c);
        break;
      }
    }
    gHex.started = true;
  }
  while (*count < size) {
    const int16_t c = impGetChar();
    if (c == -1) {
      gHex.ended = true;
      break;
    }
    if (c == '\n') {
      if (gHex.sawLineFeed) {
        // The empty line ends the body; its line feed is the scanner's.
        impUngetChar(c);
        gHex.ended = true;
        break;
      }
      gHex.sawLineFeed = true;
      continue;
    }
    const int v = hexValue(c);
    if (v < 0) continue;
    gHex.sawLineFeed = false;
    if (gHex.high < 0) {
      gHex.high = v;
    } else {
      buffer[(*count)++] = uint8_t(gHex.high * 16 + v);
      gHex.high = -1;
    }
  }
  return 0;
}

StatusCode impSkipHexBody() {
  impStartHexBody();
  uint8_t buffer[512];
  uint16_t n = 0;
  do {
    if (StatusCode st = impReadHexChunk(0, buffer, sizeof buffer, &n)) return st;
  } while (n > 0);
  return 0;
}

// Gives the bytes read ahead (and one pushed back) to the stream again, so
// that a reader taking it over (the rule importer) starts at the right place.
void impSyncInput() {
  if (!gInput) return;
  int32_t back = int32_t(gHave - gAt);
  if (gPushed >= 0) ++back;
  if (back > 0) fstrSeek(gInput, -back, 1);
  gPushed = -2;
  gAt = gHave = 0;
  gEnded = false;
}
