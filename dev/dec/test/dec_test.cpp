// Decimal text and stream fields against tables made independently in
// Python (fixtures/make_dec_tables.py).
#include "dec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tests change this between calls; decToText and decFromText fetch the separator anew on each
// call, so the change takes effect at once.
char gSep = '.';
char testSeparator() { return gSep; }

// Filled in step with gOps: the same index in both belongs to one report.
std::vector<int16_t> gErrors;
std::vector<int16_t> gOps;
void recordError(int16_t code, int16_t op) {
  gErrors.push_back(code);
  gOps.push_back(op);
}

// A stream of 16-bit fields kept in memory, little-endian, with an optional
// limit after which it fails as a short transfer.
std::vector<uint8_t> gBytes;
size_t gReadPos = 0;
// Counted in bytes from the start of gBytes, for writing and reading alike. A field that would
// cross it is refused whole, so a limit of 8 lets four fields through.
size_t gLimit = SIZE_MAX;

// The value behind stream is not used, only whether the pointer is null. count is written
// unchecked and must not be null; decXfer passes its own local variable.
StatusCode memoryXfer16(uint16_t* stream, uint16_t* data, int16_t direction, uint16_t* count) {
  if (stream == nullptr) {
    *count = 2;
    return kStatusOk;
  }
  if (direction == 1) {
    if (gBytes.size() + 2 > gLimit) {
      *count = 0;
      return 28;
    }
    gBytes.push_back(static_cast<uint8_t>(*data));
    gBytes.push_back(static_cast<uint8_t>(*data >> 8));
  } else {
    if (gReadPos + 2 > gBytes.size() || gReadPos + 2 > gLimit) {
      *count = 0;
      return 139;
    }
    *data = static_cast<uint16_t>(gBytes[gReadPos] | (gBytes[gReadPos + 1] << 8));
    gReadPos += 2;
  }
  *count = 2;
  return kStatusOk;
}

// Mantissa words from a decimal text of digits.
DecimalNumber fromParts(int flags, int places, const std::string& mant) {
  DecimalNumber d;
  d.flags = static_cast<uint16_t>(flags);
  d.places = static_cast<uint16_t>(places);
  // Goes straight to the mantissa arithmetic, so the tests can build numbers beyond the limit that
  // text input keeps, up to the full 80 bits.
  for (char c : mant) decimal::mantissaMulAdd(d.mantissa, 10, static_cast<uint16_t>(c - '0'));
  return d;
}

std::string mantissaText(const DecimalNumber& d) {
  // Works on a copy, because the division consumes the words. The loop body runs once even for a
  // zero mantissa, which gives "0" rather than an empty text.
  uint16_t m[5];
  for (int i = 0; i < 5; ++i) m[i] = d.mantissa[i];
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + decimal::mantissaDivide(m, 10)));
  } while (!decimal::mantissaIsZero(m));
  return s;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    // Without a further bar the length runs past the end and substr takes the rest. Empty fields
    // are kept: "a||b" gives three parts.
    parts.push_back(s.substr(start, bar - start));
    if (bar == std::string::npos) return parts;
    start = bar + 1;
  }
}

// The separator, stream and error records are globals shared by the tests, so they are reset
// before each one. Afterwards the default separator and transfer are put back.
class DecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    decimal::resetState();
    decimal::setErrorHandler(recordError);
    decSetSeparatorSource(testSeparator);
    decSetStreamXfer(memoryXfer16);
    gErrors.clear();
    gOps.clear();
    gBytes.clear();
    gReadPos = 0;
    gLimit = SIZE_MAX;
    gSep = '.';
  }
  void TearDown() override {
    decSetSeparatorSource(nullptr);
    decSetStreamXfer(nullptr);
    decimal::resetState();
  }
};

// Fields are parted by bars. A "to" row holds separator, flags, places, mantissa and expected
// text; other rows hold separator, rounding, input text and expected result. An expected "E" with
// a code stands for a failure, and " W" with a code for a number returned along with a report.
TEST_F(DecTest, TextTable) {
  std::ifstream in("fixtures/text_table.txt");
  std::string line;
  int lineNo = 0, rows = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    ++rows;
    std::vector<std::string> f = split(line);
    ASSERT_GE(f.size(), 5u) << lineNo;
    gSep = f[1][0];
    gErrors.clear();
    gOps.clear();
    if (f[0] == "to") {
      ASSERT_EQ(f.size(), 6u);
      DecimalNumber d = fromParts(std::stoi(f[2]), std::stoi(f[3]), f[4]);
      char out[kDecTextMax];
      char* r = decToText(out, sizeof out, &d);
      std::string got = r != nullptr ? std::string(r) : "E" + std::to_string(gErrors.at(0));
      EXPECT_EQ(got, f[5]) << "line " << lineNo;
      // A failing "to" row must leave "(null)", which fits only the failures that write it; the
      // short-buffer case is tested separately.
      if (r == nullptr) {
        EXPECT_STREQ(out, "(null)") << "line " << lineNo;
      }
    } else {
      decimal::setRounding(f[2] == "1");
      // The output starts as 77 with 7 places, so a failed read that touched the mantissa would
      // show, and so would a successful one that left old places behind.
      DecimalNumber d = fromParts(0, 7, "77");
      DecimalNumber* r = decFromText(f[3].c_str(), &d);
      std::string got;
      if (r == nullptr) {
        got = "E" + std::to_string(gErrors.at(0));
        EXPECT_EQ(mantissaText(d), "77") << "line " << lineNo << ": output changed on error";
      } else {
        got = std::to_string(d.flags) + " " + std::to_string(d.places) + " " + mantissaText(d);
        if (!gErrors.empty()) got += " W" + std::to_string(gErrors.at(0));
      }
      EXPECT_EQ(got, f[4]) << "line " << lineNo << ": '" << f[3] << "'";
      for (int16_t op : gOps) EXPECT_EQ(op, decimal::kOpTextIn);
    }
  }
  // Without this a fixture that is absent or cut short would pass, since the loop would simply run
  // fewer times.
  EXPECT_GT(rows, 300);
}

TEST_F(DecTest, TextOutputFailures) {
  char out[kDecTextMax];
  DecimalNumber d = fromParts(0, 2, "12345");
  struct Case {
    const char* what;
    char* buffer;
    size_t size;
    const DecimalNumber* number;
    int16_t code;
    // What out must hold after the call; null skips the check.
    const char* left;
  };
  const Case cases[] = {
      {"no output", nullptr, 10, &d, decimal::kErrNoText, nullptr},
      {"no number", out, sizeof out, nullptr, decimal::kErrNoNumber, "(null)"},
      {"output one byte short", out, 6, &d, decimal::kErrOutputShort, ""},
  };
  for (const Case& c : cases) {
    gErrors.clear();
    gOps.clear();
    EXPECT_EQ(decToText(c.buffer, c.size, c.number), nullptr) << c.what;
    ASSERT_EQ(gErrors.size(), 1u) << c.what;
    EXPECT_EQ(gErrors[0], c.code) << c.what;
    EXPECT_EQ(gOps[0], decimal::kOpTextOut) << c.what;
    if (c.left != nullptr) {
      EXPECT_STREQ(out, c.left) << c.what;
    }
  }
  EXPECT_STREQ(decToText(out, 7, &d), "123.45");  // exactly enough room
  // The failed calls above must have closed their operation as well.
  EXPECT_EQ(decimal::currentOperation(), decimal::kOpNone);
}

TEST_F(DecTest, TrailingSeparatorOnlyForWholeNumbers) {
  decimal::setTrailingSeparator(true);
  gSep = ',';
  char out[kDecTextMax];
  DecimalNumber whole = fromParts(1, 0, "42");
  DecimalNumber part = fromParts(0, 1, "42");
  EXPECT_STREQ(decToText(out, sizeof out, &whole), "-42,");
  EXPECT_STREQ(decToText(out, sizeof out, &part), "4,2");
}

TEST_F(DecTest, InputFailuresNeedTextAndOutput) {
  DecimalNumber d;
  EXPECT_EQ(decFromText(nullptr, &d), nullptr);
  EXPECT_EQ(decFromText("1", nullptr), nullptr);
  EXPECT_EQ(gErrors, (std::vector<int16_t>{decimal::kErrNoText, decimal::kErrNoNumber}));
}

// decFromText opens its own operation inside a running one, and the report for the bad "x" must
// still carry the outer mark.
TEST_F(DecTest, OuterOperationKeepsTheMark) {
  bool marked = decimal::beginOperation(decimal::kOpDivide);
  DecimalNumber d;
  decFromText("1x", &d);
  decimal::endOperation(marked);
  EXPECT_EQ(gOps, (std::vector<int16_t>{decimal::kOpDivide}));
}

// A file that cannot be opened gives an empty vector, which the size check in
// StreamFieldsMatchGoldenBytes catches.
std::vector<uint8_t> golden() {
  std::ifstream in("fixtures/codec_golden.bin", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The order must match the records in the golden file, 14 bytes for each number. The second
// mantissa is 2^80 - 1, so its five words are all 0xFFFF.
const DecimalNumber kCodecNumbers[] = {
    fromParts(1, 2, "12345"),
    fromParts(0, 28, "1208925819614629174706175"),
    fromParts(0, 0, "0"),
    fromParts(1, 5, "85968058283706962416180"),  // 0x123456789ABCDEF01234
};

TEST_F(DecTest, StreamFieldsMatchGoldenBytes) {
  std::vector<uint8_t> want = golden();
  ASSERT_EQ(want.size(), 14u * 4);
  uint16_t stream = 5;
  for (const DecimalNumber& n : kCodecNumbers) {
    DecimalNumber copy = n;
    uint16_t count = 0;
    EXPECT_EQ(decXfer(&stream, &copy, 1, &count), kStatusOk);
    EXPECT_EQ(count, 14);
  }
  EXPECT_EQ(gBytes, want);
  // Reads back the bytes just written: writing only appended to gBytes, so gReadPos is still at
  // the first number.
  for (const DecimalNumber& n : kCodecNumbers) {
    DecimalNumber back;
    uint16_t count = 0;
    EXPECT_EQ(decXfer(&stream, &back, 0, &count), kStatusOk);
    EXPECT_EQ(count, 14);
    EXPECT_EQ(back.flags, n.flags);
    EXPECT_EQ(back.places, n.places);
    EXPECT_EQ(mantissaText(back), mantissaText(n));
  }
}

TEST_F(DecTest, StreamFieldsCountAndFailCleanly) {
  DecimalNumber n = kCodecNumbers[0];
  uint16_t count = 0;
  EXPECT_EQ(decXfer(nullptr, &n, 1, &count), kStatusOk);  // counting only
  EXPECT_EQ(count, 14);
  EXPECT_TRUE(gBytes.empty());

  uint16_t stream = 5;
  // Room for flags, places and two mantissa words; the fifth field fails, and count must still
  // give the 8 bytes already moved.
  gLimit = 8;
  EXPECT_EQ(decXfer(&stream, &n, 1, &count), 28);
  EXPECT_EQ(count, 8);

  gBytes = golden();
  // Five fields arrive before the failure, yet none of them may reach back.
  gLimit = 10;  // the stream ends inside the first number
  DecimalNumber back = fromParts(0, 3, "999");
  EXPECT_EQ(decXfer(&stream, &back, 0, &count), 139);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(back.places, 3);  // left as it was
  EXPECT_EQ(mantissaText(back), "999");

  decSetStreamXfer(nullptr);  // no transfer connected
  EXPECT_EQ(decXfer(&stream, &n, 1, &count), 28);
  EXPECT_EQ(decXfer(&stream, &back, 0, &count), 139);
  EXPECT_EQ(decXfer(nullptr, &n, 1, &count), kStatusOk);
  EXPECT_EQ(count, 14);
}

TEST_F(DecTest, TextRoundTripKeepsPlaces) {
  // These texts are already in the form decToText writes, without extra zeros, plus signs or
  // digits to drop; otherwise the comparison with the input would fail.
  const char* texts[] = {"0", "-1.50", "0.000000000000000001", "922337203685477579", "1.345678901234567891"};
  char out[kDecTextMax];
  for (const char* t : texts) {
    DecimalNumber d;
    ASSERT_NE(decFromText(t, &d), nullptr) << t;
    EXPECT_STREQ(decToText(out, sizeof out, &d), t);
  }
}

}  // namespace

namespace {

// Any number that text input can hold comes back from its own text.
TEST_F(DecTest, GeneratedNumbersRoundTrip) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 rng(1128);
  char out[kDecTextMax];
  for (int i = 0; i < 2000; ++i) {
    gSep = (i % 2) != 0 ? ',' : '.';
    DecimalNumber d;
    d.flags = static_cast<uint16_t>(rng() & 1);
    // Gives 0 to 18, the most fraction digits that text input keeps.
    d.places = static_cast<uint16_t>(rng() % 19);
    // The random shift spreads the sizes, so short mantissas that need zero padding turn up as
    // well as long ones.
    uint64_t m = rng() >> (rng() % 64);
    // The quotient is at most 2^60 - 1, or 1152921504606846975. Before its last digit is read the
    // mantissa is 115292150460684697, with only 409 in word 3, so that digit is still taken.
    if (m >= 922337203685477580ull) m /= 16;  // below the input limit
    d.mantissa[0] = static_cast<uint16_t>(m);
    d.mantissa[1] = static_cast<uint16_t>(m >> 16);
    d.mantissa[2] = static_cast<uint16_t>(m >> 32);
    d.mantissa[3] = static_cast<uint16_t>(m >> 48);
    if (m == 0) d.flags = 0;  // text never carries the sign of zero
    ASSERT_NE(decToText(out, sizeof out, &d), nullptr);
    DecimalNumber back;
    ASSERT_NE(decFromText(out, &back), nullptr) << out;
    EXPECT_EQ(back.flags, d.flags) << out;
    EXPECT_EQ(back.places, d.places) << out;
    EXPECT_EQ(mantissaText(back), mantissaText(d)) << out;
  }
  // Also shows that no fraction digit was dropped, since that is reported even though the number
  // is returned.
  EXPECT_TRUE(gErrors.empty());
}

}  // namespace
