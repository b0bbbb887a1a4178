// Text value reader and writer over buffered file streams.
#include "txv.h"

#include <array>
#include <cstring>

#include "dec.h"
#include "intl.h"
#include "rsc.h"

namespace {

// Moves tokens, lines, typed values, section headings and hex blocks between memory and a buffered
// text stream. Reading goes through txvGetc, which folds line endings into one line feed, apart
// from a raw look-ahead in txvReadValue; writing goes through txvPutc, which turns a line feed
// into CR LF. Readers report trouble as statuses, and txvParseError turns some of them into a
// message in gError. It may read the stream again to quote the bad text, so call it before
// anything else moves the position. The three variables here are shared by all streams.
std::array<uint8_t, 256> gError{};
uint32_t gSectionStart = 0;  // position of the last section's "%"
TxvResourceFn gResource = nullptr;

StatusCode resource(const char* type, int16_t id, std::vector<uint8_t>* out) {
  return gResource ? gResource(type, id, out) : rscCopyResource(type, id, out);
}

// Entry n (from 1) of a "STR#" block; false past its end.
bool entryOf(const std::vector<uint8_t>& b, int n, uint8_t* out) {
  return intlIndStringFromBlock(out, b.data(), b.size(), n);
}

// Values above 255 are ruled out before the cast, which would otherwise cut 0x120 to 0x20 and take
// it for a space.
bool isBlank(uint16_t c) {
  if (c > 255) return false;
  const uint8_t b = uint8_t(c);
  return c == '\n' || intlIsSpace(&b);
}

bool isHex(uint16_t c, uint8_t* v) {
  if (c >= '0' && c <= '9') *v = uint8_t(c - '0');
  else if (c >= 'a' && c <= 'f') *v = uint8_t(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') *v = uint8_t(c - 'A' + 10);
  else return false;
  return true;
}

StatusCode putBytes(StreamHandle* s, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (StatusCode st = txvPutc(p[i], s)) return st;
  return 0;
}

StatusCode trailer(StreamHandle* s, uint16_t trailing) { return trailing ? txvPutc(trailing, s) : 0; }

// Keyword n (from 0) of a locked keyword list.
bool keyword(const uint8_t* list, int32_t size, uint16_t n, uint8_t* out) {
  std::vector<uint8_t> b(list, list + size);
  return entryOf(b, n + 1, out);
}

}  // namespace

// Running out of data gives kTxvEnd with status 0, so callers have to test the character as well
// as the status. A failed read also sets kTxvEnd.
StatusCode txvGetc(StreamHandle* s, uint16_t* c) {
  uint8_t b = 0;
  uint16_t got = 0;
  StatusCode st = fstrRead(s, &b, 1, &got);
  if (st || got == 0) {
    *c = kTxvEnd;
    return st;
  }
  if (b == '\r') {
    uint8_t n = 0;
    got = 0;
    StatusCode r = fstrRead(s, &n, 1, &got);
    // The byte after a CR is put back unless it is LF: CR and then A gives a line feed now and A
    // on the next call.
    if (r == 0 && got == 1 && n != '\n') fstrUngetc(s);
    *c = '\n';
    return 0;
  }
  *c = b;
  return 0;
}

StatusCode txvSkipLine(StreamHandle* s) {
  uint16_t c = 0;
  do {
    if (StatusCode st = txvGetc(s, &c)) return st;
  } while (c != '\n' && c != kTxvEnd);
  return 0;
}

// Skips blanks and comment lines up to a "%" and looks its word up in the list, counting from 0.
// An unknown word gives status 0 with kTxvNoSection, so callers have to check the index too.
StatusCode txvReadSection(StreamHandle* s, MemHandle keywords, uint16_t* index) {
  *index = kTxvNoSection;
  gError[0] = 0;
  uint8_t* list = memLockHandle(keywords);
  if (!list) return memError();
  const int32_t size = memGetHandleSizeLong(keywords);
  StatusCode st = 0;
  bool any = false;
  uint16_t prev = 0xFFFF;  // none
  for (;;) {
    uint32_t pos = 0;
    fstrTell(s, &pos);
    uint16_t c = 0;
    if ((st = txvGetc(s, &c)) != 0) break;
    if (c == kTxvEnd) {
      // Blanks or comments before the end give index 0 with status 0, the same result as the first
      // keyword. Only a call that meets the end at once gives kTxvDataEnd.
      if (any) {
        *index = 0;
      } else {
        st = kTxvDataEnd;
      }
      break;
    }
    any = true;
    if (c == ' ' || c == '\t' || c == '\n' || isBlank(c)) {
      prev = c;
      continue;
    }
    if (c == ';' || c == '#') {
      if ((st = txvSkipLine(s)) != 0) break;
      prev = '\n';
      continue;
    }
    if (c == '%') {
      if (prev != '\n' && prev != 0xFFFF) {
        st = kTxvParseError;
        break;
      }
      // The position was taken before the "%" was read, so txvParseError can seek back and quote
      // the heading from its start.
      gSectionStart = pos;
      uint8_t word[16];
      st = txvReadToken(s, word, sizeof word, 0);
      if (st == 0) {
        uint8_t k[256];
        for (uint16_t n = 0; keyword(list, size, n, k); ++n) {
          if (intlCompareP(word, k) == 0) {
            *index = n;
            break;
          }
        }
      }
      break;
    }
    st = kTxvBadLine;
    break;
  }
  memUnlockHandle(keywords);
  return st;
}

// With crossLines 0 the token has to start on the current line: if only blanks are left there, the
// result is kTxvLineEnd, and the line end stays in the stream. A nonzero crossLines passes over
// line ends before the token and consumes the one behind it.
StatusCode txvReadToken(StreamHandle* s, uint8_t* out, uint16_t size, uint8_t crossLines) {
  out[0] = 0;
  // One byte holds the length, which counts to 255 at most: size 16 leaves 15 characters, 256 and
  // above leave 255.
  const size_t room = size > 256 ? 255 : size > 0 ? size - 1u : 0;
  uint16_t c = 0;
  for (;;) {
    if (StatusCode st = txvGetc(s, &c)) return st;
    if (c == '\n' && !crossLines) break;
    if (!isBlank(c)) break;
  }
  StatusCode result = 0;
  size_t n = 0;
  while (c != kTxvEnd && !isBlank(c)) {
    if (n < room) {
      out[++n] = uint8_t(c);
    } else {
      result = kTxvTooLong;  // the character that did not fit is consumed
      break;
    }
    if (StatusCode st = txvGetc(s, &c)) return st;
  }
  out[0] = uint8_t(n);
  if (result) return result;
  if (c == '\n' && !crossLines) {
    // After CR LF, stepping back one byte lands on the LF, which reads as a line end by itself.
    fstrUngetc(s);
    return n == 0 ? kTxvLineEnd : 0;
  }
  if (c == kTxvEnd && n == 0) return kTxvDataEnd;
  return 0;
}

StatusCode txvReadNumber(StreamHandle* s, int32_t* value) {
  uint8_t token[16];
  if (StatusCode st = txvReadToken(s, token, sizeof token, 0)) return st;
  return intlStrToLong(token, value);
}

StatusCode txvReadDecimal(StreamHandle* s, decimal::DecimalNumber* out) {
  uint8_t token[256];
  if (StatusCode st = txvReadToken(s, token, sizeof token, 0)) return st;
  AttrValue v;
  valSetText(&v, token);
  if (StatusCode st = valCoerce(valMask({kValDecimal}), &v)) {
    valFree(&v);
    return st;
  }
  *out = valDecimalOf(v);
  return 0;
}

// An overlong line is still read to its end, so the next call starts on a fresh line. The limit
// counts characters before blanks are squeezed. A last line with text but no line feed gives 0.
StatusCode txvReadLine(StreamHandle* s, uint8_t* out, uint16_t size) {
  const size_t room = size > 256 ? 255 : size > 0 ? size - 1u : 0;
  uint8_t raw[256];
  size_t n = 0;
  bool cut = false;
  uint16_t c = 0;
  for (;;) {
    if (StatusCode st = txvGetc(s, &c)) return st;
    if (c == '\n' || c == kTxvEnd) break;
    if (n < room) {
      raw[++n] = uint8_t(c);
    } else {
      cut = true;
    }
  }
  raw[0] = uint8_t(n);
  intlSqueezeSpacesP(raw, out);
  if (cut) return kTxvTooLong;
  if (out[0] == 0) return c == kTxvEnd ? kTxvDataEnd : kTxvLineEnd;
  return 0;
}

// The first character picks the kind: quoted text, number (digit or minus) or bare text. A value
// ended by the end of data, or by a line end that is not the delimiter, is still stored in v along
// with that status, so kTxvDataEnd does not prove that nothing was read.
StatusCode txvReadValue(StreamHandle* s, AttrValue* v, uint8_t delimiter) {
  valFree(v);
  valSetEmpty(v);
  uint16_t c = 0;
  for (;;) {
    if (StatusCode st = txvGetc(s, &c)) return st;
    // Tested before the line end and blanks, so that either can be the delimiter. With a line feed
    // as delimiter, an empty rest of the line is an empty value with status 0.
    if (c == delimiter) return 0;
    if (c == '\n') return kTxvLineEnd;
    if (c == kTxvEnd) return kTxvDataEnd;
    if (!isBlank(c)) break;
  }
  const bool quoted = c == '"';
  enum { kText, kNumber, kDecimal } kind = (c >= '0' && c <= '9') || c == '-' ? kNumber : kText;
  uint8_t sep = '.';
  intlNumberChars(nullptr, nullptr, &sep, nullptr);
  uint8_t text[256];
  size_t n = 0;
  bool tooLong = false;
  auto store = [&](uint16_t ch) {
    if (n == 255) {
      tooLong = true;
      return;
    }
    text[++n] = uint8_t(ch);
    if (kind == kNumber && ch == sep) kind = kDecimal;
  };
  if (!quoted) store(c);
  bool open = quoted;
  StatusCode ending = 0;
  for (;;) {
    if (StatusCode st = txvGetc(s, &c)) return st;
    if (c == '\n') {
      ending = delimiter == '\n' ? 0 : kTxvLineEnd;
      break;
    }
    if (c == kTxvEnd) {
      ending = kTxvDataEnd;
      break;
    }
    if (!open && c == delimiter) break;
    // Looks one byte ahead to tell a closing quote from one inside the text. With a comma as
    // delimiter, "a"b", gives a"b. The look-ahead sees raw bytes, so CR has to be tested beside
    // LF.
    if (open && c == '"') {
      uint8_t next = 0;
      uint16_t got = 0;
      StatusCode st = fstrRead(s, &next, 1, &got);
      if (st) return st;
      if (got == 1) fstrUngetc(s);
      if (got == 0 || next == delimiter || next == '\n' || next == '\r' || next == kTxvEnd) {
        open = false;
        continue;
      }
    }
    store(c);
  }
  if (tooLong) return kTxvTooLong;
  text[0] = uint8_t(n);
  // An empty pair of quotes stays the empty value set at the start and does not become a text of
  // length 0.
  if (n == 0) return ending;
  valSetText(v, text);
  if (kind != kText) {
    StatusCode st = valCoerce(valMask({kind == kNumber ? kValLong : kValDecimal}), v);
    if (st == 1121 && kind == kNumber) {
      // A whole number beyond a long (the writer gives whole decimals bare)
      // reads as a decimal, so that what was written reads back.
      valSetText(v, text);
      st = valCoerce(valMask({kValDecimal}), v);
    }
    if (st == 1122 || st == kValNoConversion) {
      valSetText(v, text);
    } else if (st) {
      valFree(v);
      valSetEmpty(v);
      return st;
    }
  }
  return ending;
}

// An existing block grows by count, and offset may run from 0 to its old size: 3 bytes with offset
// 3 and count 2 become 5. For a new block the offset passed in is ignored.
StatusCode txvReadHexBytes(StreamHandle* s, MemHandle* handle, int32_t offset, uint16_t count) {
  gError[0] = 0;
  if (count == 0) return 0;
  const bool made = *handle == nullptr;
  if (made) {
    *handle = memNewHandleLong(count);
    if (!*handle) return memError();
    offset = 0;
  } else {
    const int32_t old = memGetHandleSizeLong(*handle);
    if (old < 0) return memError();
    if (memSetHandleSizeLong(*handle, old + count) != 0) return memError();
    if (offset < 0 || offset > old) {
      memDisposeHandle(*handle);
      *handle = nullptr;
      return 22;
    }
  }
  uint8_t* p = memLockHandle(*handle);
  if (!p) {
    StatusCode st = memError();
    memDisposeHandle(*handle);
    *handle = nullptr;
    return st;
  }
  const int32_t total = memGetHandleSizeLong(*handle);
  if (offset + count > total) offset = total - count;
  std::memset(p + offset, 0, count);
  StatusCode st = 0;
  for (uint16_t i = 0; i < count && st == 0; ++i) {
    int digits = 0;
    uint8_t value = 0;
    for (;;) {
      uint16_t c = 0;
      if ((st = txvGetc(s, &c)) != 0) break;
      uint8_t d = 0;
      if (c == kTxvEnd) {
        if (digits != 2) st = kTxvDataEnd;
        break;
      }
      if (c == '\n') {
        if (digits == 0) continue;
        if (digits == 1) st = kTxvBadHex;
        break;
      }
      if (c == ';' || c == '#') {
        if ((st = txvSkipLine(s)) != 0) break;
        if (digits == 0) continue;
        if (digits == 1) st = kTxvBadHex;
        break;
      }
      if (isBlank(c)) {
        if (digits == 0) continue;
        if (digits == 1) st = kTxvBadHex;
        break;
      }
      // A third digit is refused, so bytes have to be separated: "4F 0A" is two bytes, "4F0A" is
      // kTxvBadHex.
      if (!isHex(c, &d) || digits == 2) {
        st = kTxvBadHex;
        break;
      }
      value = uint8_t(value * 16 + d);
      ++digits;
    }
    if (st == 0) p[offset + i] = value;
  }
  memUnlockHandle(*handle);
  if (st) {
    memDisposeHandle(*handle);
    *handle = nullptr;
  }
  return st;
}

// The status picks the message; its argument is text quoted from the stream for kTxvBadLine and
// kTxvSectionHere, and the caller's entry for the others. A status outside the switch, such as
// kTxvTooLong, leaves gError and the stream untouched.
StatusCode txvParseError(StreamHandle* s, StatusCode status, int16_t listId, int16_t entry) {
  int n = 0;
  switch (status) {
    case kTxvLineEnd: case kTxvDataEnd: n = 1; break;
    case kTxvBadLine: n = 2; break;
    case kTxvBadHex: n = 3; break;
    case 1122: n = 4; break;
    case kTxvBadValue: n = 5; break;
    case kTxvSectionHere: n = 6; break;
    case kTxvCheck: n = 7; break;
    default: return status;
  }
  std::vector<uint8_t> messages, callers;
  uint8_t tmpl[256] = {0}, arg[256] = {0};
  resource("STR#", 3200, &messages);
  entryOf(messages, n, tmpl);
  if (status == kTxvBadLine || status == kTxvSectionHere) {
    if (status == kTxvBadLine) {
      fstrUngetc(s);
    } else {
      fstrSeek(s, int32_t(gSectionStart), 0);
    }
    size_t k = 0;
    uint16_t c = 0;
    while (k < 32 && txvGetc(s, &c) == 0 && c != '\n' && c != kTxvEnd) arg[++k] = uint8_t(c);
    arg[0] = uint8_t(k);
  } else {
    resource("STR#", listId, &callers);
    entryOf(callers, entry, arg);
  }
  pstrFormat(gError.data(), tmpl, {arg});
  return kTxvParseError;
}

const uint8_t* txvLastErrorText() { return gError[0] ? gError.data() : nullptr; }

void txvSetErrorText(const uint8_t* pstr) {
  gError.fill(0);
  if (pstr) std::memcpy(gError.data(), pstr, size_t(pstr[0]) + 1);
}

void txvSetResourceSource(TxvResourceFn fn) { gResource = fn; }

// ---- writer ----------------------------------------------------------------------

StatusCode txvPutc(uint16_t c, StreamHandle* s) {
  uint16_t put = 0;
  if (c == '\n') {
    const uint8_t crlf[2] = {'\r', '\n'};
    StatusCode st = fstrWrite(s, crlf, 2, &put);
    return st ? st : put == 2 ? 0 : kFstrShortWrite;
  }
  const uint8_t b = uint8_t(c);
  StatusCode st = fstrWrite(s, &b, 1, &put);
  return st ? st : put == 1 ? 0 : kFstrShortWrite;
}

StatusCode txvWriteSection(StreamHandle* s, MemHandle keywords, uint16_t index, uint8_t newline) {
  uint8_t* list = memLockHandle(keywords);
  if (!list) return memError();
  uint8_t k[256];
  const bool found = keyword(list, memGetHandleSizeLong(keywords), index, k);
  memUnlockHandle(keywords);
  if (!found) return kStatusNotFound;
  if (StatusCode st = txvPutc('%', s)) return st;
  return txvWriteWord(s, k, newline ? '\n' : ' ');
}

// Stops at the first blank, so that the word reads back as one token; txvWriteString writes blanks
// too.
StatusCode txvWriteWord(StreamHandle* s, const uint8_t* pstr, uint16_t trailing) {
  size_t n = 0;
  while (n < pstr[0] && !isBlank(pstr[1 + n])) ++n;
  if (StatusCode st = putBytes(s, pstr + 1, n)) return st;
  return trailer(s, trailing);
}

StatusCode txvWriteString(StreamHandle* s, const uint8_t* pstr, uint16_t trailing) {
  if (StatusCode st = putBytes(s, pstr + 1, pstr[0])) return st;
  return trailer(s, trailing);
}

StatusCode txvWriteNumber(StreamHandle* s, int32_t value, uint16_t trailing) {
  uint8_t text[256];
  pstrFromLong(value, text);
  return txvWriteWord(s, text, trailing);
}

StatusCode txvWriteDecimal(StreamHandle* s, const decimal::DecimalNumber* value, uint16_t trailing) {
  char buf[kDecTextMax + 8];
  // Clears any earlier decimal error, so that decStatusToCode reports on this conversion.
  decimal::clearError();
  const char* t = decToText(buf, sizeof buf, value);
  StatusCode st = decStatusToCode();
  if (!t) return st ? st : kValNoConversion;
  if (StatusCode w = putBytes(s, reinterpret_cast<const uint8_t*>(t), std::strlen(t))) return w;
  return trailer(s, trailing);
}

StatusCode txvWriteValue(StreamHandle* s, const AttrValue* value, uint16_t trailing) {
  AttrValue v;
  // The conversions below work in place, so they get a copy. The parts are written with trailing
  // 0, and the trailer follows once at the end.
  if (StatusCode st = valCopy(value, &v)) return st;
  StatusCode st = 0;
  if (v.type == kValDecimal) {
    const decimal::DecimalNumber d = valDecimalOf(v);
    st = txvWriteDecimal(s, &d, 0);
  } else if (v.type == kValLong || v.type == kValBool) {
    st = valToLong(&v);
    if (st == 0) st = txvWriteNumber(s, valLongOf(v), 0);
  } else {
    st = valToText(&v);
    if (st == 0) {
      // Only texts that read back as they were are written.
      const uint8_t* t = v.payload.data();
      const uint16_t delimiter = trailing ? trailing : '\n';
      for (size_t i = 1; i <= t[0] && st == 0; ++i) {
        const uint8_t c = t[i];
        if (c == '\n' || c == '\r' || c == kTxvEnd) st = kTxvBadValue;
        // The reader would take such a quote for the closing one: with a comma as delimiter, the
        // text a",b would come back as a.
        if (c == '"' && i < t[0] && t[i + 1] == delimiter) st = kTxvBadValue;
        if (c == '"' && delimiter == '\n' && i < t[0] && t[i + 1] == '\r') st = kTxvBadValue;
      }
    }
    if (st == 0) st = txvPutc('"', s);
    if (st == 0) st = putBytes(s, v.payload.data() + 1, v.payload[0]);
    if (st == 0) st = txvPutc('"', s);
  }
  valFree(&v);
  if (st) return st;
  return trailer(s, trailing);
}

StatusCode txvWriteHexBytes(StreamHandle* s, MemHandle handle, int32_t offset, uint16_t count) {
  if (count == 0) return 0;
  const int32_t size = memGetHandleSizeLong(handle);
  if (offset < 0 || size < 0 || offset + int32_t(count) > size) return 22;
  uint8_t* p = memLockHandle(handle);
  if (!p) return memError();
  static const char kDigits[] = "0123456789ABCDEF";
  StatusCode st = 0;
  for (uint16_t i = 0; i < count && st == 0; ++i) {
    const uint8_t b = p[offset + i];
    const uint8_t word[3] = {2, uint8_t(kDigits[b >> 4]), uint8_t(kDigits[b & 15])};
    // With 21 bytes, lines end after the 20th and the 21st; with 20, both conditions hold at once
    // and one line end is written.
    const bool lineEnd = (i + 1) % 20 == 0 || i + 1 == count;
    st = txvWriteWord(s, word, lineEnd ? '\n' : ' ');
  }
  memUnlockHandle(handle);
  return st;
}
