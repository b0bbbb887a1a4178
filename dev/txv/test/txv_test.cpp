// Text dump format: sections, tokens, lines, values and byte blocks, read
// from and written to a stream over an in-memory file.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dec.h"
#include "fakefile.h"
#include "txv.h"
#include "xfer.h"

namespace {

// Builds the length-prefixed text that the calls take: the length in byte 0, the characters from
// byte 1. One length byte in a fixed 256-byte vector limits a text to 255 characters.
std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> v(256, 0);
  v[0] = uint8_t(s.size());
  std::memcpy(v.data() + 1, s.data(), s.size());
  return v;
}
// Takes the length from byte 0, so quotes, line breaks and other control characters inside the
// text survive the comparison.
std::string S(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Lays out a string list: a two-byte count with the high byte first, then each word behind its own
// length byte. END, RULE and TEXT make 2 + 4 + 5 + 5 = 16 bytes.
std::vector<uint8_t> strList(std::initializer_list<std::string> words) {
  std::vector<uint8_t> b = {0, uint8_t(words.size())};
  for (const std::string& w : words) {
    b.push_back(uint8_t(w.size()));
    b.insert(b.end(), w.begin(), w.end());
  }
  return b;
}

// Stands in for the resource file. List 3200 holds the message patterns, where ^0 marks the place
// to fill, and list 4000 the names that ParseErrors picks by an index counted from 1. Any other
// request gets 67.
StatusCode resources(const char* type, int16_t id, std::vector<uint8_t>* out) {
  if (std::memcmp(type, "STR#", 4) != 0) return 67;
  if (id == 3200)
    *out = strList({"Unexpected end of line or data: ^0", "Unexpected text: ^0", "Invalid hexadecimal byte: ^0",
                    "Not a number: ^0", "Invalid value: ^0", "Section not allowed here: ^0", "Invalid value: ^0"});
  else if (id == 4000)
    *out = strList({"the rule name", "the rule text"});
  else
    return 67;
  return 0;
}

class Txv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memInit(), 0);
    ASSERT_EQ(valInit(), 0);
    txvSetResourceSource(resources);
    keywords = memNewHandle(0);
    std::vector<uint8_t> k = strList({"END", "RULE", "TEXT"});
    ASSERT_EQ(memSetHandleData(k.data(), keywords, int16_t(k.size())), 0);
  }
  // The stream is closed here only if written() has not done so already. The resource source,
  // error text and value hooks outlive the fixture object, so they are put back for the next test.
  void TearDown() override {
    if (open) fstrClose(&stream);
    memDisposeHandle(keywords);
    txvSetResourceSource(nullptr);
    txvSetErrorText(nullptr);
    lstSetValueOps(nullptr);
  }
  // Replaces the whole file and reopens it, so one test can read several inputs in turn. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void reading(const std::string& text) {
    if (open) fstrClose(&stream);
    fake::file("T.TXT").assign(text.begin(), text.end());
    ASSERT_EQ(fstrOpen("T.TXT", "r", nullptr, &stream), 0);
    open = true;
  }
  void writing() {
    if (open) fstrClose(&stream);
    ASSERT_EQ(fstrOpen("T.TXT", "w", nullptr, &stream), 0);
    open = true;
  }
  // Closes before looking at the file, so the result is the complete output, and clears the flag
  // so that the stream is not closed a second time.
  std::string written() {
    EXPECT_EQ(fstrClose(&stream), 0);
    open = false;
    auto& b = fake::file("T.TXT");
    return std::string(b.begin(), b.end());
  }
  fake::Scope scope;
  StreamHandle stream = 0;
  bool open = false;
  MemHandle keywords = nullptr;
};

TEST_F(Txv, Characters) {
  // The three kinds of line end appear in turn, then the 0x1A end mark. The literal is split
  // because the e would otherwise be taken as one more hex digit of the escape.
  reading("a\r\nb\rc\nd\x1A" "e");
  std::string got;
  uint16_t c = 0;
  // Nine reads suffice because CR LF arrives as a single line end. The 0x1A reads as kTxvEnd but
  // does not stop the stream: the e behind it still comes, and the real end then gives kTxvEnd
  // too, with status 0.
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(txvGetc(&stream, &c), 0);
    got += c == kTxvEnd ? '$' : char(c);
  }
  EXPECT_EQ(got, "a\nb\nc\nd$e");
  ASSERT_EQ(txvGetc(&stream, &c), 0);
  EXPECT_EQ(c, kTxvEnd);
}

TEST_F(Txv, Sections) {
  // The index counts keywords from 0 and case is ignored, so %text finds TEXT at 2. An unknown
  // section name is no failure, while a blank before the percent sign is.
  struct Case {
    std::string text;
    StatusCode status;
    uint16_t index;
  } cases[] = {
      {"%RULE next\r\n", 0, 1},
      {"; comment\r\n# another\r\n\r\n%text\r\n", 0, 2},
      {"%OTHER\r\n", 0, kTxvNoSection},
      {"; only comments\r\n\r\n", 0, 0},  // the end reads as the first keyword
      {"", kTxvDataEnd, kTxvNoSection},
      {"  %RULE\r\n", kTxvParseError, kTxvNoSection},
      {"junk\r\n", kTxvBadLine, kTxvNoSection},
  };
  for (const Case& c : cases) {
    reading(c.text);
    // Starts at a value that no case expects, which shows that the call sets the index on failure
    // as well.
    uint16_t index = 7;
    EXPECT_EQ(txvReadSection(&stream, keywords, &index), c.status) << c.text;
    EXPECT_EQ(index, c.index) << c.text;
  }
}

TEST_F(Txv, TokensNumbersAndLines) {
  reading("  alpha beta\r\n\r\n 123 -7 99999999999 12x\r\n  a   b  c \r\nlast");
  uint8_t t[256];
  ASSERT_EQ(txvReadToken(&stream, t, 256, 0), 0);
  EXPECT_EQ(S(t), "alpha");
  // The capacity counts the length byte, so 3 leaves room for two characters.
  ASSERT_EQ(txvReadToken(&stream, t, 3, 0), kTxvTooLong);  // two characters fit
  EXPECT_EQ(S(t), "be");
  // The read that failed had already taken the t that did not fit, so only the last letter of beta
  // is left as a token.
  ASSERT_EQ(txvReadToken(&stream, t, 256, 0), 0);
  EXPECT_EQ(S(t), "a");
  EXPECT_EQ(txvReadToken(&stream, t, 256, 0), kTxvLineEnd);
  // The token read left the line end in place. Had it taken it, this skip would swallow the empty
  // line and the next number would be 123.
  ASSERT_EQ(txvSkipLine(&stream), 0);
  int32_t n = 0;
  EXPECT_EQ(txvReadNumber(&stream, &n), kTxvLineEnd);  // the empty line
  ASSERT_EQ(txvReadToken(&stream, t, 256, 1), 0);        // crosses it
  EXPECT_EQ(S(t), "123");
  ASSERT_EQ(txvReadNumber(&stream, &n), 0);
  EXPECT_EQ(n, -7);
  // Eleven nines do not fit 32 bits and give 1121, whereas 12x is no number and gives 1122. Each
  // failure uses up its token, so the next read moves on.
  EXPECT_EQ(txvReadNumber(&stream, &n), 1121);
  EXPECT_EQ(txvReadNumber(&stream, &n), 1122);
  ASSERT_EQ(txvSkipLine(&stream), 0);
  // Blanks at both ends are dropped and runs inside shrink to one. The last line needs no line end
  // to succeed; the data end is reported by the read after it.
  ASSERT_EQ(txvReadLine(&stream, t, 256), 0);
  EXPECT_EQ(S(t), "a b c");
  ASSERT_EQ(txvReadLine(&stream, t, 256), 0);
  EXPECT_EQ(S(t), "last");
  EXPECT_EQ(txvReadLine(&stream, t, 256), kTxvDataEnd);
  EXPECT_EQ(txvReadToken(&stream, t, 256, 1), kTxvDataEnd);
}

TEST_F(Txv, Values) {
  struct Want {
    StatusCode status;
    std::string shown;
  };
  // The letter in front tells the types apart, so a long 12 and a text 12 cannot pass for each
  // other.
  auto show = [](const AttrValue& v) -> std::string {
    switch (v.type) {
      case kValLong: return "L:" + std::to_string(valLongOf(v));
      case kValText: return "T:" + S(v.payload.data());
      case kValEmpty: return "E";
      case kValDecimal: {
        char b[kDecTextMax];
        decimal::DecimalNumber d = valDecimalOf(v);
        return std::string("N:") + decToText(b, sizeof b, &d);
      }
      default: return "?";
    }
  };
  // A quote closes the text only where a delimiter, a line end or the data end follows, so the
  // quotes around hi stay in. The status tells what ended the value: -4 is delivered along with
  // kTxvLineEnd, and so is no error.
  reading("12,1.5,12x,,\"say \"hi\" now\",\"a,b\",-4\r\nword\r\n\"end\"");
  std::vector<Want> wants = {{0, "L:12"},  {0, "N:1.5"},          {0, "T:12x"}, {0, "E"},
                             {0, "T:say \"hi\" now"}, {0, "T:a,b"}, {kTxvLineEnd, "L:-4"},
                             {kTxvLineEnd, "T:word"}, {kTxvDataEnd, "T:end"}, {kTxvDataEnd, "E"}};
  for (size_t i = 0; i < wants.size(); ++i) {
    AttrValue v;
    EXPECT_EQ(txvReadValue(&stream, &v, ','), wants[i].status) << i;
    EXPECT_EQ(show(v), wants[i].shown) << i;
    valFree(&v);
  }
  // One character more than a length byte can count: the value comes back empty, not cut to 255.
  reading(std::string(256, 'x') + "\r\n");
  AttrValue v;
  EXPECT_EQ(txvReadValue(&stream, &v, ','), kTxvTooLong);
  EXPECT_EQ(v.type, kValEmpty);
}

TEST_F(Txv, HexBlocks) {
  // Bytes need a separator between them, and the two digits of one byte must stand together on a
  // line. A semicolon hides the rest of its line.
  struct Case {
    std::string text;
    uint16_t count;
    StatusCode status;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0a FF\r\n", 2, 0, {0x0A, 0xFF}},
      {"0a ; note\r\n  ff", 2, 0, {0x0A, 0xFF}},  // no line end after the last byte
      {"0A0B\r\n", 2, kTxvBadHex, {}},
      {"0\r\n1\r\n", 1, kTxvBadHex, {}},
      {"0G\r\n", 1, kTxvBadHex, {}},
      {"01 02", 3, kTxvDataEnd, {}},
  };
  for (const Case& c : cases) {
    reading(c.text);
    // Starts as null so that a failed read can be seen to leave no block behind for the caller to
    // dispose of.
    MemHandle h = nullptr;
    EXPECT_EQ(txvReadHexBytes(&stream, &h, 0, c.count), c.status) << c.text;
    if (c.status) {
      EXPECT_EQ(h, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> got(c.count);
    std::memcpy(got.data(), memLockHandle(h), c.count);
    memUnlockHandle(h);
    EXPECT_EQ(got, c.bytes) << c.text;
    memDisposeHandle(h);
  }
  // Appending to a block.
  reading("10 20");
  // The block has one byte and reading starts at offset 1, so it must grow to 1 + 2 = 3 bytes and
  // keep the first.
  MemHandle h = memNewHandle(1);
  memLockHandle(h)[0] = 0x99;
  memUnlockHandle(h);
  ASSERT_EQ(txvReadHexBytes(&stream, &h, 1, 2), 0);
  ASSERT_EQ(memGetHandleSize(h), 3);
  const uint8_t* p = memLockHandle(h);
  EXPECT_EQ(p[0], 0x99);
  EXPECT_EQ(p[1], 0x10);
  EXPECT_EQ(p[2], 0x20);
  memUnlockHandle(h);

  // 41 bytes make lines of 20, 20 and 1, and read back.
  MemHandle big = memNewHandle(41);
  uint8_t* b = memLockHandle(big);
  // The values wrap at 256: the last byte is 40 * 7 = 280, which leaves 24, or hex 18, the text
  // expected on the third line.
  for (int i = 0; i < 41; ++i) b[i] = uint8_t(i * 7);
  memUnlockHandle(big);
  writing();
  ASSERT_EQ(txvWriteHexBytes(&stream, big, 0, 41), 0);
  const std::string out = written();
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t e = out.find("\r\n", at);
    ASSERT_NE(e, std::string::npos);
    lines.push_back(out.substr(at, e - at));
    at = e + 2;
  }
  ASSERT_EQ(lines.size(), 3u);
  // Twenty pairs of digits with a blank between them make 59 characters, so no blank trails at the
  // line's end.
  EXPECT_EQ(lines[0].size(), 20u * 3 - 1);
  EXPECT_EQ(lines[1].size(), 20u * 3 - 1);
  EXPECT_EQ(lines[2], "18");
  EXPECT_EQ(lines[0].substr(0, 8), "00 07 0E");
  reading(out);
  MemHandle back = nullptr;
  ASSERT_EQ(txvReadHexBytes(&stream, &back, 0, 41), 0);
  EXPECT_EQ(std::memcmp(memLockHandle(back), memLockHandle(big), 41), 0);
  memDisposeHandle(back);
  memDisposeHandle(big);
  memDisposeHandle(h);
}

TEST_F(Txv, WritingSectionsAndWords) {
  writing();
  // The last argument chooses what follows the name: 1 ends the line, 0 leaves a blank so that
  // data can follow on it. Index 3 is one past the last keyword and adds nothing to the output.
  ASSERT_EQ(txvWriteSection(&stream, keywords, 1, 1), 0);
  ASSERT_EQ(txvWriteSection(&stream, keywords, 2, 0), 0);
  EXPECT_EQ(txvWriteSection(&stream, keywords, 3, 0), kStatusNotFound);
  // A word stops at the first blank, so only "two" is written, while the string below goes out
  // whole. A trailing 0 writes nothing, and '\n' becomes CR LF.
  ASSERT_EQ(txvWriteWord(&stream, P("two words").data(), ','), 0);
  ASSERT_EQ(txvWriteString(&stream, P("two words").data(), 0), 0);
  ASSERT_EQ(txvWriteNumber(&stream, -42, '\n'), 0);
  EXPECT_EQ(written(), "%RULE\r\n%TEXT two,two words-42\r\n");
}

// Values that can come back are written the old way, byte for byte; the
// others are refused and nothing is written.
TEST_F(Txv, ValuesRoundTripOrAreRefused) {
  // Text is quoted even when it looks like a number, so 12 comes back as text and not as a long.
  // An inner quote is harmless unless the delimiter in use comes right after it.
  struct Case {
    std::string text;
    uint16_t trailing;
    std::string bytes;  // "" when refused
    StatusCode status;
  } cases[] = {
      {"plain", ',', "\"plain\",", 0},
      {"say \"hi\" now", '\n', "\"say \"hi\" now\"\r\n", 0},
      {"a\"b", ',', "\"a\"b\",", 0},
      {"ends in \"", ',', "\"ends in \"\",", 0},
      {"12", ',', "\"12\",", 0},
      {"", ',', "\"\",", 0},
      {"a\",b", ',', "", kTxvBadValue},       // the inner quote would close the text
      {"a\",b", '\n', "\"a\",b\"\r\n", 0},     // fine with another delimiter
      {"cut\x1A" "off", ',', "", kTxvBadValue},
  };
  for (const Case& c : cases) {
    AttrValue v;
    valSetText(&v, P(c.text).data());
    writing();
    EXPECT_EQ(txvWriteValue(&stream, &v, c.trailing), c.status) << c.text;
    EXPECT_EQ(written(), c.bytes) << c.text;
    EXPECT_EQ(S(v.payload.data()), c.text);  // the caller's value is left alone
    if (c.status == 0) {
      reading(c.bytes);
      AttrValue back;
      const StatusCode st = txvReadValue(&stream, &back, uint8_t(c.trailing));
      // The file holds just this one value, so the reader may report the data end together with
      // it.
      EXPECT_TRUE(st == 0 || st == kTxvDataEnd) << c.text << " " << st;
      // An empty text does not keep its type: the pair of quotes reads back as an empty value.
      if (c.text.empty()) {
        EXPECT_EQ(back.type, kValEmpty);
      } else {
        EXPECT_EQ(back.type, kValText) << c.text;
        EXPECT_EQ(S(back.payload.data()), c.text);
      }
      valFree(&back);
    }
    valFree(&v);
  }
  // A long text holding a line end cannot be carried; one of 300 characters would be cut.
  for (const std::string& t : {std::string(300, 'z')}) {
    AttrValue v;
    ASSERT_EQ(valSetLongText(&v, t.data(), t.size()), 0);
    writing();
    EXPECT_EQ(txvWriteValue(&stream, &v, ','), kValCut);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(valBytesOf(v).size(), 300u);
    valFree(&v);
  }
  // Numbers and booleans are bare.
  writing();
  AttrValue n;
  valSetLong(&n, -17);
  ASSERT_EQ(txvWriteValue(&stream, &n, ','), 0);
  // A boolean goes out as a bare 1, so the file no longer tells it from a number.
  valSetBool(&n, true);
  ASSERT_EQ(txvWriteValue(&stream, &n, ','), 0);
  decimal::DecimalNumber d;
  decFromText("2.75", &d);
  valSetDecimal(&n, d);
  ASSERT_EQ(txvWriteValue(&stream, &n, '\n'), 0);
  EXPECT_EQ(written(), "-17,1,2.75\r\n");
}

// A whole number beyond a long, as the writer gives a whole decimal, reads
// back as that decimal instead of failing with the long's overflow.
TEST_F(Txv, WholeNumbersBeyondALongReadAsDecimals) {
  // The cases stand on both sides of the 32-bit limits. All are written from decimals, yet the
  // first two come back as longs: the reader chooses the type by size, not by what was written.
  struct Case {
    const char* text;
    uint16_t type;
    const char* shown;
  } cases[] = {
      {"2147483647", kValLong, "2147483647"},
      {"-2147483648", kValLong, "-2147483648"},
      {"2147483648", kValDecimal, "2147483648"},
      {"-99999999999", kValDecimal, "-99999999999"},
      {"113366270455", kValDecimal, "113366270455"},
  };
  for (const Case& c : cases) {
    decimal::DecimalNumber d;
    ASSERT_NE(decFromText(c.text, &d), nullptr) << c.text;
    AttrValue n;
    valSetDecimal(&n, d);
    writing();
    ASSERT_EQ(txvWriteValue(&stream, &n, ','), 0) << c.text;
    EXPECT_EQ(written(), std::string(c.text) + ",");
    reading(std::string(c.text) + ",");
    AttrValue back;
    ASSERT_EQ(txvReadValue(&stream, &back, ','), 0) << c.text;
    EXPECT_EQ(back.type, c.type) << c.text;
    std::string shown;
    if (back.type == kValLong) {
      shown = std::to_string(valLongOf(back));
    } else {
      char b[kDecTextMax];
      decimal::DecimalNumber got = valDecimalOf(back);
      shown = decToText(b, sizeof b, &got);
    }
    EXPECT_EQ(shown, c.shown) << c.text;
    valFree(&back);
  }
}

TEST_F(Txv, ParseErrors) {
  reading("%RULE\r\nxyz@@ more text on this line\r\n");
  uint16_t index = 0;
  ASSERT_EQ(txvReadSection(&stream, keywords, &index), 0);
  EXPECT_EQ(txvReadSection(&stream, keywords, &index), kTxvBadLine);
  // A bad line is quoted from its first character, although the failed search had already read
  // into it. The name from list 4000 is not used for this status.
  EXPECT_EQ(txvParseError(&stream, kTxvBadLine, 4000, 1), kTxvParseError);
  ASSERT_NE(txvLastErrorText(), nullptr);
  EXPECT_EQ(S(txvLastErrorText()), "Unexpected text: xyz@@ more text on this line");

  // Here the pattern is filled from list 4000 instead, and index 2 picks its second string.
  EXPECT_EQ(txvParseError(&stream, kTxvLineEnd, 4000, 2), kTxvParseError);
  EXPECT_EQ(S(txvLastErrorText()), "Unexpected end of line or data: the rule text");
  EXPECT_EQ(txvParseError(&stream, 1122, 4000, 1), kTxvParseError);
  EXPECT_EQ(S(txvLastErrorText()), "Not a number: the rule name");
  EXPECT_EQ(txvParseError(&stream, 1167, 4000, 1), 1167);  // not a reader failure

  reading("%TEXT and so on\r\n");
  ASSERT_EQ(txvReadSection(&stream, keywords, &index), 0);
  // The section search had already consumed %TEXT, yet the message shows the line from the percent
  // sign on.
  EXPECT_EQ(txvParseError(&stream, kTxvSectionHere, 4000, 1), kTxvParseError);
  EXPECT_EQ(S(txvLastErrorText()), "Section not allowed here: %TEXT and so on");
  // Every section search clears the text.
  reading("%END\r\n");
  ASSERT_EQ(txvReadSection(&stream, keywords, &index), 0);
  EXPECT_EQ(txvLastErrorText(), nullptr);
}

// Generated texts made of quotes, delimiters and letters: each is either
// written and read back unchanged, or refused with nothing written.
TEST_F(Txv, GeneratedTextsRoundTripOrAreRefused) {
  // The fixed seed gives the same 500 texts on every run. The quote stands twice among the eight
  // characters, so about a quarter of all characters are quotes and both outcomes come up often.
  std::mt19937 rng(99);
  const std::string alphabet = "a\",\" \r\nZ";
  int written_ = 0, refused = 0;
  for (int i = 0; i < 500; ++i) {
    std::string text(size_t(rng() % 12 + 1), 'a');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    const uint8_t delimiter = (rng() % 2) ? ',' : '\n';
    AttrValue v;
    valSetText(&v, P(text).data());
    writing();
    const StatusCode st = txvWriteValue(&stream, &v, delimiter);
    const std::string bytes = written();
    valFree(&v);
    if (st) {
      EXPECT_EQ(st, kTxvBadValue) << text;
      EXPECT_EQ(bytes, "");
      ++refused;
      continue;
    }
    // The underscore keeps the counter from hiding the fixture's written(), which this loop calls.
    ++written_;
    EXPECT_EQ(bytes, "\"" + text + "\"" + (delimiter == '\n' ? "\r\n" : ","));  // the old bytes
    reading(bytes);
    AttrValue back;
    // The status is not checked, as it depends on what ended the value; the type and text below
    // decide.
    txvReadValue(&stream, &back, delimiter);
    EXPECT_EQ(back.type, kValText) << text;
    EXPECT_EQ(S(back.payload.data()), text);
    valFree(&back);
  }
  // Without these floors the test would still pass if the writer refused everything, or nothing.
  EXPECT_GT(written_, 50);
  EXPECT_GT(refused, 50);
}

}  // namespace
