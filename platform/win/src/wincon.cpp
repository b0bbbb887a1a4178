// Terminal text in the product's character set, converted to and from UTF-8
// when the locale asks for it. The tables give the character of each byte
// from 0x80 up; they were generated once from the code page definitions and
// are checked against the C library's converters by the tests.
#include "wincon.h"

#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <vector>

namespace win {
namespace {

// Converts between one-byte text in the chosen code page and UTF-8 where text meets the terminal.
// Output runs from ConsolePrintf through ConsoleVPrintf to ConsoleWrite, which converts with
// ConsoleToTerminal; input runs through ConsoleReadLine to ConsoleFromTerminal, which searches the
// same table by character. When the locale is not UTF-8, both conversions hand the bytes on
// unchanged. The charset and the locale's answer sit in the state behind cst(); the locale is
// asked at first need and the answer kept, so a later change of the environment has no effect.
const char16_t k1252[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

const char16_t k850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

struct ConsoleState {
  ConsoleCharset charset = ConsoleCharset::Windows1252;
  int utf8 = -1;  // -1: not decided yet
};

ConsoleState& cst() {
  static ConsoleState s;
  return s;
}

const char16_t* table() { return cst().charset == ConsoleCharset::Cp850 ? k850 : k1252; }

// The character set of the user's locale, looked up without changing the
// program's own locale (its character classes stay those of "C").
bool localeIsUtf8() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  // The returned string may belong to loc, so it is compared before freelocale.
  const char* set = nl_langinfo_l(CODESET, loc);
  bool utf8 = set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
  freelocale(loc);
  return utf8;
}

// Handles codes up to 0xFFFF, which covers every table entry. 0x20AC takes three bytes: 0xE0 |
// 0x02 = 0xE2, 0x80 | 0x02 = 0x82, 0x80 | 0x2C = 0xAC.
void putUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The UTF-8 character at text[i]: its code and length, or length 0 when the
// bytes there are not a well-formed character.
size_t getUtf8(const unsigned char* t, size_t left, char32_t& c) {
  unsigned char b = t[0];
  size_t n;
  // The smallest code that needs n bytes. The bytes C0 80 decode to 0, which is below 0x80, so
  // this overlong form is refused.
  char32_t min;
  if (b < 0x80) { c = b; return 1; }
  if ((b & 0xE0) == 0xC0) { n = 2; c = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; c = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; c = b & 0x07; min = 0x10000; }
  else return 0;
  // A character cut off at the end of the text counts as malformed; without this the loop would
  // read past the end.
  if (left < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((t[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (t[k] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Takes effect with the next conversion, because table() is looked up again on each one.
void ConsoleSetCharset(ConsoleCharset charset) { cst().charset = charset; }
ConsoleCharset ConsoleGetCharset() { return cst().charset; }

bool ConsoleIsUtf8() {
  if (cst().utf8 < 0) cst().utf8 = localeIsUtf8() ? 1 : 0;
  return cst().utf8 == 1;
}

std::string ConsoleToTerminal(const char* text, size_t count) {
  if (!ConsoleIsUtf8()) return std::string(text, count);
  const char16_t* t = table();
  std::string out;
  out.reserve(count + count / 2);
  for (size_t i = 0; i < count; ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) out += static_cast<char>(b);
    else putUtf8(out, t[b - 0x80]);
  }
  return out;
}

std::string ConsoleFromTerminal(const char* text, size_t count) {
  if (!ConsoleIsUtf8()) return std::string(text, count);
  const char16_t* t = table();
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count;) {
    char32_t c = 0;
    size_t n = getUtf8(u + i, count - i, c);
    if (n == 0) {  // not UTF-8: the byte as it came
      out += text[i++];
      continue;
    }
    i += n;
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    char got = '?';
    // Under k1252 the character 0x20AC is found at k = 0 and becomes byte 0x80. k850 does not have
    // it, so there it becomes a single '?'.
    for (int k = 0; k < 128; ++k)
      if (t[k] == c) {
        got = static_cast<char>(0x80 + k);
        break;
      }
    out += got;
  }
  return out;
}

bool ConsoleWrite(FILE* stream, const char* text, size_t count) {
  if (!stream) return false;
  std::string out = ConsoleToTerminal(text, count);
  bool ok = std::fwrite(out.data(), 1, out.size(), stream) == out.size();
  // The flush runs even after a short write, and both must succeed. It also brings out a prompt
  // that has no newline before the answer is read.
  return std::fflush(stream) == 0 && ok;
}

bool ConsoleWrite(FILE* stream, const std::string& text) {
  return ConsoleWrite(stream, text.data(), text.size());
}

int ConsoleVPrintf(FILE* stream, const char* format, va_list args) {
  va_list again;
  // The first vsnprintf uses up args, so the second one, for long text, must read this copy.
  va_copy(again, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  bool ok;
  // n leaves out the terminating zero: 511 characters fit in small, while 512 need the 513 bytes
  // of big.
  if (static_cast<size_t>(n) < sizeof small) {
    ok = ConsoleWrite(stream, small, static_cast<size_t>(n));
  } else {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    ok = ConsoleWrite(stream, big.data(), static_cast<size_t>(n));
  }
  va_end(again);
  // n counts the bytes before conversion, so more bytes may have reached a UTF-8 terminal.
  return ok ? n : -1;
}

int ConsolePrintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = ConsoleVPrintf(stream, format, args);
  va_end(args);
  return n;
}

bool ConsoleReadLine(FILE* stream, std::string& line) {
  line.clear();
  if (!stream) return false;
  std::string raw;
  int c;
  // Tells an empty line from the end of input: "\n" gives true with an empty line. A last line
  // without '\n' is still delivered, and at the end of input the result is false.
  bool any = false;
  while ((c = std::fgetc(stream)) != EOF) {
    any = true;
    if (c == '\n') break;
    raw += static_cast<char>(c);
  }
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  line = ConsoleFromTerminal(raw.data(), raw.size());
  return any;
}

// Rewrites the strings in place, so the charset must be chosen first. One call is enough: a second
// could take converted bytes for UTF-8 and change them again.
void ConsoleArgs(int argc, char** argv) {
  if (!argv || !ConsoleIsUtf8()) return;
  for (int i = 0; i < argc; ++i) {
    if (!argv[i]) continue;
    size_t len = std::strlen(argv[i]);
    std::string s = ConsoleFromTerminal(argv[i], len);
    // Never longer: every character becomes one byte or keeps its bytes.
    std::memcpy(argv[i], s.c_str(), s.size() + 1);
  }
}

namespace test {
// A negative mode makes the next ConsoleIsUtf8 ask the locale again; 0 or a positive mode fixes
// the answer.
void SetConsoleUtf8(int mode) { cst().utf8 = mode < 0 ? -1 : (mode ? 1 : 0); }
}  // namespace test

}  // namespace win
