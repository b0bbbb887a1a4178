// The export text format, and its value-line writer.
//
// Format. A byte stream of lines ended by CR LF; inside a multi-line block
// a soft break ends its line with CR CR LF. In order:
//   banner      three lines and an empty line (the tools: 49 '=', the
//               title, 49 '='; the synchroniser: 61 '=', its title, 61 '=')
//   header      value lines "Export Date", "Export Version", "Username",
//               "Attachments to" ("[this file]" or "<dir>*.ATT"),
//               "Rules included", then an empty line
//   per folder  [FF] CR LF "=================  FOLDER "<name>"  (i of n)  ================="
//               CR LF, the value line "Original Folder Uid", then its
//               messages or "----------------- [No messages in this folder] -----------------"
//               CR LF CR LF
//   per message [FF but before the first] CR LF "-----------------  MESSAGE j of m  -----------------"
//               CR LF CR LF, "Original Message Uid", one value line per
//               attribute in the message's order (never attribute 26), then
//               when it has attachments "<name of 26>: [k attachment(s) follow]"
//   attachment  inline: CR LF "-----------------  ATTACHMENT "<name>"  (a of k)  -----------------"
//               CR LF CR LF, the body as upper-case hexadecimal, 76 digits
//               a line, CR LF after a non-empty last line, then CR LF;
//               file form: "-----  Attachment %2u written to file "X0000A.ATT"  ("<name>")"
//               CR LF CR LF CR LF, the bytes in <dir>x0000a.att (a run-wide
//               counter of at least five lower-case hexadecimal digits)
//   rules       CR LF CR LF "===========  RULE EXPORT  ===========" CR LF CR LF
//               and the rule language's records (when rules go with it)
//   end         CR LF "===========  EXPORT COMPLETE  ===========" CR LF CR LF
// A rules-only file holds the rule records alone and begins with '%'.
//
// Value lines: "<name>: " and the value. One-line values start in column
// name + 2 and wrap at 76 by the rule of expWrapText, continuation lines
// starting with a blank. Long and multi-part texts are blocks: the marker
// "(n line(s) follow)", n lines from column 0, an empty line. Lists of raw
// bytes are "[Binary attachment starts on next line]" and the list block in
// hexadecimal. Empty values write no line.
//
// Two rules keep message content from passing for structure: a one-line
// text that the reader would take for a block marker is written as a
// block, and CR and LF in the names of separator lines become blanks.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "exim.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "vavuzo.h"
#include "wincon.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\expwrite.cpp";

EximOutput gOutput = EximOutput::Console;
void (*gPrintHook)(const char*) = nullptr;

// ---- rule seam defaults ----
bool gSaidInit = false, gSaidExport = false, gSaidImport = false;
StatusCode notBuilt(bool* said, const char* routine) {
  if (!*said) {
    *said = true;
    logAt(kSrc, __LINE__)(1, nullptr, "%s: not built yet", routine);
  }
  return 98;
}
StatusCode defRulInit() { return notBuilt(&gSaidInit, "rulInit"); }
StatusCode defRulExport(uint16_t, uint8_t, StreamHandle*) { return notBuilt(&gSaidExport, "rulExportToStream"); }
StatusCode defRulImport(StreamHandle*, uint8_t, uint16_t) { return notBuilt(&gSaidImport, "rulImportFromStream"); }
const EximRuleOps kDefaultRules = {defRulInit, defRulExport, defRulImport};
EximRuleOps gRules = kDefaultRules;

uint16_t gHexColumn = 0;

bool isBreakChar(uint8_t c) { return c == ' ' || c == ',' || c == ':' || c == ';'; }

char lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); }

}  // namespace

// ---- progress output ------------------------------------------------------------------

void eximSetOutput(EximOutput output) { gOutput = output; }
EximOutput eximOutput() { return gOutput; }
void eximSetPrintHook(void (*hook)(const char*)) { gPrintHook = hook; }

void eximPrint(const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // A test's hook takes the output in place of the console and the monitor.
  if (gPrintHook) return gPrintHook(text);
  switch (gOutput) {
    case EximOutput::Console: win::ConsoleWrite(stdout, text, std::strlen(text)); break;
    case EximOutput::Monitor: vavuzoPrint(0, "%s", text); break;
    case EximOutput::Null: break;
  }
}

// ---- rule seam ---------------------------------------------------------------------------

void eximSetRuleOps(const EximRuleOps* ops) {
  gRules = kDefaultRules;
  if (!ops) return;
  if (ops->rulInit) gRules.rulInit = ops->rulInit;
  if (ops->rulExportToStream) gRules.rulExportToStream = ops->rulExportToStream;
  if (ops->rulImportFromStream) gRules.rulImportFromStream = ops->rulImportFromStream;
}
StatusCode eximRulInit() { return gRules.rulInit(); }
StatusCode eximRulExportToStream(uint16_t selection, uint8_t console, StreamHandle* stream) {
  return gRules.rulExportToStream(selection, console, stream);
}
StatusCode eximRulImportFromStream(StreamHandle* stream, uint8_t overwrite, uint16_t selection) {
  return gRules.rulImportFromStream(stream, overwrite, selection);
}
void eximResetNotBuilt() { gSaidInit = gSaidExport = gSaidImport = false; }

// ---- plain output ----------------------------------------------------------------------------

StatusCode expWriteBytes(StreamHandle* stream, const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const uint16_t piece = static_cast<uint16_t>(count > 16384 ? 16384 : count);
    uint16_t written = 0;
    if (StatusCode st = fstrWrite(stream, p, piece, &written)) return st;
    if (written != piece) return kFstrShortWrite;
    p += piece;
    count -= piece;
  }
  return 0;
}

StatusCode expWriteString(StreamHandle* stream, const char* text) {
  return expWriteBytes(stream, text, std::strlen(text));
}

std::string expSeparatorName(const uint8_t* name, size_t length) {
  std::string s(reinterpret_cast<const char*>(name), length);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

// ---- wrapping -----------------------------------------------------------------------------------

StatusCode expWrapText(StreamHandle* stream, const uint8_t* text, size_t length, size_t column, bool write,
                       bool block, uint16_t* lines) {
  std::string out;
  uint32_t count = 0;
  size_t pos = 0;
  size_t c = column;
  const char* softEnd = block ? "\r\r\n" : "\r\n";
  while (pos < length) {
    const size_t room = c < kExpLineWidth ? kExpLineWidth - c : 0;
    const size_t rest = length - pos;
    if (rest <= room) {
      for (size_t i = pos; i < length; ++i) {
        const uint8_t ch = text[i];
        if (ch == '\r') continue;
        if (ch == '\n') {
          out += block ? "\r\n" : "\r\n ";
          ++count;
        } else {
          out += char(ch);
        }
      }
      if (block && text[length - 1] != '\n') {
        out += "\r\n";
        ++count;
      }
      pos = length;
      break;
    }
    size_t hard = SIZE_MAX, soft = SIZE_MAX;
    for (size_t i = 0; i < room; ++i) {
      const uint8_t ch = text[pos + i];
      if (ch == '\r' || ch == '\n') {
        hard = i;
        break;
      }
      if (isBreakChar(ch)) soft = i;
    }
    size_t take = 0;
    if (hard == SIZE_MAX && soft == SIZE_MAX) {
      // No break within the room: 76 characters whatever the column, but
      // never past a line break, which would end the value's line early.
      take = rest < kExpLineWidth ? rest : kExpLineWidth;
      for (size_t i = room; i < take; ++i)
        if (text[pos + i] == '\r' || text[pos + i] == '\n') {
          hard = i;
          break;
        }
    }
    if (hard != SIZE_MAX) {
      out.append(reinterpret_cast<const char*>(text + pos), hard);
      pos += hard;
      if (text[pos] == '\r' && pos + 1 < length && text[pos + 1] == '\n')
        pos += 2;
      else
        pos += 1;
      out += "\r\n";
    } else {
      if (soft != SIZE_MAX) take = soft + 1;
      out.append(reinterpret_cast<const char*>(text + pos), take);
      pos += take;
      out += softEnd;
    }
    if (!block) {
      out += ' ';
      c = 1;
    } else {
      c = 0;
    }
    ++count;
  }
  out += "\r\n";
  if (lines) *lines = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
  if (!write) return 0;
  return expWriteBytes(stream, out.data(), out.size());
}

// ---- values ---------------------------------------------------------------------------------------

bool expLooksLikeMarker(const uint8_t* text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  static const char kPattern[] = "(# line% follow$)";
  uint32_t n = 0;
  for (const char* p = kPattern; *p; ++p) {
    if (*p == '#') {
      if (i >= length || text[i] < '0' || text[i] > '9') return false;
      n = 0;
      while (i < length && text[i] >= '0' && text[i] <= '9') {
        if (n < 100000) n = n * 10 + (text[i] - '0');
        ++i;
      }
    } else if (*p == '%') {
      if (n != 1) {
        if (i >= length || lower(text[i]) != 's') return false;
        ++i;
      }
    } else if (*p == '$') {
      if (n == 1) {
        if (i >= length || lower(text[i]) != 's') return false;
        ++i;
      }
    } else {
      if (i >= length || lower(text[i]) != *p) return false;
      ++i;
    }
  }
  return true;
}

namespace {

bool valueIsEmpty(const AttrValue* v) {
  if (!v) return true;
  if (v->type == kValEmpty || v->type == (kValListBit | kValEmpty)) return true;
  if (v->type & kValListBit) {
    ListHandle list = valGetHandle(v->payload.data());
    uint16_t count = 0;
    if (!list || lstCount(list, &count) != 0 || count == 0) return true;
  }
  return false;
}

StatusCode writeBlock(StreamHandle* stream, const uint8_t* text, size_t length) {
  uint16_t lines = 0;
  expWrapText(stream, text, length, 0, false, true, &lines);
  char marker[40];
  std::snprintf(marker, sizeof marker, lines == 1 ? "(%d line follows)\r\n" : "(%d lines follow)\r\n", lines);
  if (StatusCode st = expWriteString(stream, marker)) return st;
  return expWrapText(stream, text, length, 0, true, true, nullptr);
}

StatusCode writeOneLine(StreamHandle* stream, size_t column, const uint8_t* text, size_t length) {
  // A text the reader would take for a block marker goes as a block, which
  // reads back exactly: otherwise its next lines would be read as its value
  // and the message's text as structure.
  if (expLooksLikeMarker(text, length)) return writeBlock(stream, text, length);
  return expWrapText(stream, text, length, column, true, false, nullptr);
}

StatusCode writeBinary(StreamHandle* stream, ListHandle list) {
  if (StatusCode st = expWriteString(stream, "[Binary attachment starts on next line]\r\n")) return st;
  uint8_t* block = memLockHandle(list);
  // The header and the elements: the block may hold unused room behind them.
  uint16_t count = 0;
  lstCount(list, &count);
  const uint8_t* end = block ? lstElementAddress(block, count) : nullptr;
  const int32_t size = end ? int32_t(end - block) : 0;
  StatusCode st = 0;
  if (block && size > 0) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size_t(size) * 2 + size_t(size) / 38 * 2 + 4);
    int column = 0;
    for (int32_t i = 0; i < size; ++i) {
      if (column == 76) {
        out += "\r\n";
        column = 0;
      }
      out += kDigits[block[i] >> 4];
      out += kDigits[block[i] & 15];
      column += 2;
    }
    if (column) out += "\r\n";
    st = expWriteBytes(stream, out.data(), out.size());
  }
  memUnlockHandle(list);
  if (st) return st;
  return expWriteString(stream, "\r\n");
}

}  // namespace

StatusCode expWriteValue(StreamHandle* stream, size_t column, const AttrValue* value) {
  if (valueIsEmpty(value)) return 0;
  const uint16_t type = value->type;
  if (type & kValListBit) {
    ListHandle list = valGetHandle(value->payload.data());
    const uint16_t element = type & kValTypeBits;
    if (element == kValRaw) return writeBinary(stream, list);
    if (element == kValAddress) {
      AttrValue copy;
      std::vector<uint8_t> text;
      if (valCopy(value, &copy) == 0) {
        StatusCode st = valToLongText(&copy);
        if (st == 0 || st == kValCut) text = valBytesOf(copy);
        valFree(&copy);
      }
      return writeOneLine(stream, column, text.data(), text.size());
    }
    MemHandle joined = nullptr;
    std::vector<uint8_t> text;
    StatusCode st = intlJoinList(list, &joined, kImpTextMax);
    if ((st == 0 || st == kValCut) && joined) {
      const int32_t n = memGetHandleSizeLong(joined);
      const uint8_t* p = memLockHandle(joined);
      if (p && n > 0) text.assign(p, p + n);
      memUnlockHandle(joined);
    }
    if (joined) memDisposeHandle(joined);
    return writeOneLine(stream, column, text.data(), text.size());
  }
  if (type == kValLongText || type == kValMultiText) {
    const std::vector<uint8_t> text = valBytesOf(*value);
    return writeBlock(stream, text.data(), text.size());
  }
  AttrValue copy;
  uint8_t text[256] = {};
  if (valCopy(value, &copy) == 0) {
    StatusCode st = valToText(&copy);
    if ((st == 0 || st == kValCut) && copy.type == kValText) std::memcpy(text, copy.payload.data(), 256);
    valFree(&copy);
  }
  return writeOneLine(stream, column, text + 1, text[0]);
}

StatusCode expWriteAttribute(StreamHandle* stream, const uint8_t* name, const AttrValue* value) {
  if (valueIsEmpty(value)) return 0;
  if (StatusCode st = expWriteBytes(stream, name + 1, name[0])) return st;
  if (StatusCode st = expWriteString(stream, ": ")) return st;
  return expWriteValue(stream, size_t(name[0]) + 2, value);
}

StatusCode expWriteAttributeC(StreamHandle* stream, const char* name, const AttrValue* value) {
  uint8_t p[256];
  const size_t n = std::min<size_t>(std::strlen(name), 255);
  p[0] = uint8_t(n);
  std::memcpy(p + 1, name, n);
  return expWriteAttribute(stream, p, value);
}

// ---- hexadecimal bodies --------------------------------------------------------------------

void expResetHexColumn() { gHexColumn = 0; }

StatusCode expAttachmentToHex(StreamHandle* stream, const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  char out[4096 + 8];
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    if (gHexColumn == 76) {
      out[used++] = '\r';
      out[used++] = '\n';
      gHexColumn = 0;
    }
    out[used++] = kDigits[bytes[i] >> 4];
    out[used++] = kDigits[bytes[i] & 15];
    gHexColumn = uint16_t(gHexColumn + 2);
    if (used >= 4096) {
      if (StatusCode st = expWriteBytes(stream, out, used)) return st;
      used = 0;
    }
  }
  return used ? expWriteBytes(stream, out, used) : 0;
}

StatusCode expEndHexBody(StreamHandle* stream) {
  if (gHexColumn != 0)
    if (StatusCode st = expWriteString(stream, "\r\n")) return st;
  gHexColumn = 0;
  return expWriteString(stream, "\r\n");
}

// ---- special attachments -----------------------------------------------------------------------

bool eximIsSpecialAttachment(const uint8_t* name) {
  static const char* const kNames[] = {"*packed*", "*orvane*", "ATTRIBS.OVN", "*encryp*", "ENCRYPT.OVN"};
  for (const char* n : kNames) {
    uint8_t p[256];
    p[0] = uint8_t(std::strlen(n));
    std::memcpy(p + 1, n, p[0]);
    if (intlCompareP(name, p) == 0) return true;
  }
  return false;
}

bool eximNameMatches(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(uint8_t(a[i])) != lower(uint8_t(b[i]))) return false;
  return true;
}
