// Terminal text: the product's character set to and from UTF-8 when the
// locale is UTF-8, bytes unchanged otherwise.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wincon.h"

namespace {

using win::ConsoleCharset;

// Puts text through the console conversion in both directions and compares the bytes with fixed
// tables, with iconv and with in-memory streams. Two process-wide settings steer the calls:
// whether the terminal counts as UTF-8 (forced on, forced off, or -1 to ask the locale) and which
// character set the product uses. A test sets what it needs before converting, and the fixture
// puts both back afterwards so that no test inherits the choice of another.
class Console : public ::testing::Test {
 protected:
  void TearDown() override {
    // -1 drops the forced answer, so the next question goes to the locale again.
    win::test::SetConsoleUtf8(-1);
    win::ConsoleSetCharset(ConsoleCharset::Windows1252);
  }
};

struct Case {
  ConsoleCharset charset;
  std::string product;
  std::string terminal;
};

// Each row must hold in both directions, so a pair that loses information belongs in the one-way
// table of the next test.
TEST_F(Console, ConvertsBothWaysWhenTheTerminalIsUtf8) {
  // "\x9A" stands apart from "ber" because b and e are hex digits and would otherwise be read as
  // part of the escape. The row with a NUL gives its length, 3, since a plain literal would end at
  // "a".
  const Case cases[] = {
      {ConsoleCharset::Windows1252, "\xE9", "\xC3\xA9"},             // e acute
      {ConsoleCharset::Cp850, "\x82", "\xC3\xA9"},                   // e acute
      {ConsoleCharset::Windows1252, "\x80", "\xE2\x82\xAC"},         // euro sign
      {ConsoleCharset::Windows1252, "\x93x\x94", "\xE2\x80\x9Cx\xE2\x80\x9D"},  // curly quotes
      {ConsoleCharset::Cp850, "\x9A" "ber", "\xC3\x9C" "ber"},       // U umlaut
      {ConsoleCharset::Cp850, "\xC9\xCD\xBB", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"},  // box corners
      {ConsoleCharset::Cp850, "\xFF", "\xC2\xA0"},                   // no-break space
      {ConsoleCharset::Windows1252, "\x81", "\xC2\x81"},             // undefined: kept as a control
      {ConsoleCharset::Windows1252, "plain\r\n\t\x01", "plain\r\n\t\x01"},
      {ConsoleCharset::Windows1252, std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  win::test::SetConsoleUtf8(1);
  for (const Case& c : cases) {
    win::ConsoleSetCharset(c.charset);
    EXPECT_EQ(win::ConsoleToTerminal(c.product.data(), c.product.size()), c.terminal) << c.terminal;
    EXPECT_EQ(win::ConsoleFromTerminal(c.terminal.data(), c.terminal.size()), c.product) << c.terminal;
  }
}

// These rows cannot be turned round: a '?' does not tell which character it replaced.
TEST_F(Console, TypedTextTheProductCannotHold) {
  struct OneWay {
    ConsoleCharset charset;
    std::string terminal;
    std::string product;
  };
  // A well-formed character without a place in the set becomes one '?', however many bytes it had:
  // F0 9F 98 80 followed by '!' gives "?!". Input that is not valid UTF-8 comes back as it was,
  // with no '?' put in.
  const OneWay cases[] = {
      {ConsoleCharset::Windows1252, "\xE2\x95\x94", "?"},          // box corner: not in 1252
      {ConsoleCharset::Cp850, "\xE2\x82\xAC", "?"},                // euro sign: not in 850
      {ConsoleCharset::Windows1252, "\xF0\x9F\x98\x80!", "?!"},    // outside the BMP
      {ConsoleCharset::Windows1252, "caf\xE9", "caf\xE9"},         // not UTF-8: as it came
      {ConsoleCharset::Windows1252, "\xC3", "\xC3"},               // cut sequence
      {ConsoleCharset::Windows1252, "\xC0\xAF", "\xC0\xAF"},       // overlong form
      {ConsoleCharset::Windows1252, "\xED\xA0\x80", "\xED\xA0\x80"},  // surrogate
  };
  win::test::SetConsoleUtf8(1);
  for (const OneWay& c : cases) {
    win::ConsoleSetCharset(c.charset);
    EXPECT_EQ(win::ConsoleFromTerminal(c.terminal.data(), c.terminal.size()), c.product);
  }
}

TEST_F(Console, BytesPassUnchangedWhenTheTerminalIsNotUtf8) {
  win::test::SetConsoleUtf8(0);
  std::string all;
  // All 256 values, NUL and bytes that can never occur in UTF-8 among them, so a stray conversion
  // or a stop at NUL would show.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (ConsoleCharset cs : {ConsoleCharset::Windows1252, ConsoleCharset::Cp850}) {
    win::ConsoleSetCharset(cs);
    EXPECT_EQ(win::ConsoleToTerminal(all.data(), all.size()), all);
    EXPECT_EQ(win::ConsoleFromTerminal(all.data(), all.size()), all);
  }
  // A writable array, because ConsoleArgs changes arguments in place when it converts; here the
  // text must stay as it was.
  char arg[] = "caf\xC3\xA9";
  char* argv[] = {arg, nullptr};
  win::ConsoleArgs(1, argv);
  EXPECT_STREQ(arg, "caf\xC3\xA9");
}

// Every byte from 0x80 up against the C library's converter, and back.
TEST_F(Console, EveryByteMatchesTheLibraryConverter) {
  struct Set {
    ConsoleCharset charset;
    const char* name;
  };
  win::test::SetConsoleUtf8(1);
  for (const Set& s : {Set{ConsoleCharset::Windows1252, "CP1252"}, Set{ConsoleCharset::Cp850, "CP850"}}) {
    win::ConsoleSetCharset(s.charset);
    iconv_t cd = iconv_open("UTF-8", s.name);
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << s.name;
    int compared = 0;
    for (int b = 0; b < 256; ++b) {
      char in[1] = {static_cast<char>(b)};
      char out[8] = {};
      char* ip = in;
      char* op = out;
      size_t il = 1, ol = sizeof out;
      // A call without buffers returns the converter to its initial state, so a byte that failed
      // in the previous round has no effect on this one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      // iconv answers -1 for a byte the set leaves undefined. Such a byte is not compared with the
      // library, but it must still survive the way there and back below.
      bool defined = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
      std::string mine = win::ConsoleToTerminal(in, 1);
      if (defined) {
        // iconv moves op past what it wrote, so op - out is the length of the UTF-8 form.
        EXPECT_EQ(mine, std::string(out, static_cast<size_t>(op - out))) << s.name << " byte " << b;
        ++compared;
      }
      EXPECT_EQ(win::ConsoleFromTerminal(mine.data(), mine.size()), std::string(in, 1))
          << s.name << " byte " << b;
    }
    iconv_close(cd);
    // Windows-1252 leaves five bytes undefined, and 256 - 5 = 251. The floor also catches a
    // converter that refuses nearly everything, which would otherwise let the loop pass without
    // comparing.
    EXPECT_GE(compared, 251) << s.name;
  }
}

TEST_F(Console, TheLocaleDecides) {
  struct LocaleCase {
    const char* lcAll;
    bool utf8;
  };
  const char* saved = std::getenv("LC_ALL");
  // A copy is needed because the setenv calls below may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  for (const LocaleCase& c : {LocaleCase{"C.UTF-8", true}, LocaleCase{"C", false},
                              LocaleCase{"no_SUCH.locale", false}}) {
    setenv("LC_ALL", c.lcAll, 1);
    // Has to follow setenv: the question after it must be answered from the new LC_ALL, not from
    // an earlier setting.
    win::test::SetConsoleUtf8(-1);
    EXPECT_EQ(win::ConsoleIsUtf8(), c.utf8) << c.lcAll;
  }
  if (saved) setenv("LC_ALL", keep.c_str(), 1);
  else unsetenv("LC_ALL");
}

TEST_F(Console, WritesReadsAndConvertsArguments) {
  win::test::SetConsoleUtf8(1);
  win::ConsoleSetCharset(ConsoleCharset::Cp850);

  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  ASSERT_NE(out, nullptr);
  // The result counts product bytes, not what reaches the stream: "\x82t\x82: 3\n" is 7 bytes,
  // while its UTF-8 form is 9.
  EXPECT_EQ(win::ConsolePrintf(out, "%s: %d\n", "\x82t\x82", 3), 7);
  // Long output must not be cut: 2000 bytes go in, and as each becomes two, 4000 come out.
  std::string longText(2000, '\x85');
  EXPECT_EQ(win::ConsolePrintf(out, "%s", longText.c_str()), 2000);
  // buf and size are settled only by a flush or close of the memory stream, so the close comes
  // before they are read. The buffer then belongs to the caller, who frees it.
  std::fclose(out);
  std::string written(buf, size);
  std::free(buf);
  std::string expected = "\xC3\xA9t\xC3\xA9: 3\n";
  for (int i = 0; i < 2000; ++i) expected += "\xC3\xA0";
  EXPECT_EQ(written, expected);

  char typed[] = "oui \xC3\xA9t\xC3\xA9\r\nnon\n\nlast";
  // The size leaves out the closing NUL, so "last" ends at the end of the stream with no newline
  // after it.
  FILE* in = fmemopen(typed, sizeof typed - 1, "r");
  ASSERT_NE(in, nullptr);
  std::string line;
  const char* lines[] = {"oui \x82t\x82", "non", "", "last"};
  for (const char* want : lines) {
    // Both "\r\n" and "\n" are stripped. An empty line still answers true; false is kept for the
    // end of input.
    ASSERT_TRUE(win::ConsoleReadLine(in, line));
    EXPECT_EQ(line, want);
  }
  EXPECT_FALSE(win::ConsoleReadLine(in, line));
  std::fclose(in);

  char a0[] = "prog";
  char a1[] = "\xC3\x89T\xC3\x89";
  char* argv[] = {a0, a1, nullptr};
  // The conversion can happen in place because the result is shorter: C3 89 becomes the single
  // byte 0x90, so 5 bytes shrink to 3.
  win::ConsoleArgs(2, argv);
  EXPECT_STREQ(a0, "prog");
  EXPECT_STREQ(a1, "\x90T\x90");
}

}  // namespace
