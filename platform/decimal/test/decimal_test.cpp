// Decimal arithmetic against a table worked out with exact arithmetic in
// Python (fixtures/make_arith_table.py), plus the library's state rules.
#include "decimal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using decimal::DecimalNumber;

// Text with '.' before the places; any number of places, so that the table
// can hold operands the library must refuse.
bool parseNumber(const std::string& s, DecimalNumber* out) {
  // Built in a local, so out stays unchanged when the text is refused.
  DecimalNumber d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.flags = decimal::kFlagNegative;
    ++i;
  }
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    if (s[i] < '0' || s[i] > '9') return false;
    // Appends one digit by mantissa x 10 + digit and fails once the number needs more than 80
    // bits. For "1.25" the mantissa goes 1, 12, 125 and places ends at 2.
    if (!decimal::mantissaMulAdd(d.mantissa, 10, static_cast<uint16_t>(s[i] - '0'))) return false;
    if (point) ++d.places;
  }
  *out = d;
  return true;
}

std::string format(const DecimalNumber& d) {
  uint16_t m[5];
  for (int i = 0; i < 5; ++i) m[i] = d.mantissa[i];
  std::string digits;
  // Digits come off the low end, so each is put in front. The loop body runs once even for zero,
  // which gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + decimal::mantissaDivide(m, 10)));
  } while (!decimal::mantissaIsZero(m));
  while (digits.size() < static_cast<size_t>(d.places) + 1) digits.insert(digits.begin(), '0');
  // The padding above leaves at least one digit before the point: mantissa 5 with 2 places becomes
  // "005" and then "0.05".
  if (d.places > 0) digits.insert(digits.end() - d.places, '.');
  return ((d.flags & decimal::kFlagNegative) ? "-" : "") + digits;
}

struct Row {
  int line;
  std::string op, a, b, expected;
  int rounding;
};

// The path is relative, so the test has to run from the directory that holds fixtures. A file that
// does not open gives an empty table.
std::vector<Row> loadTable() {
  std::ifstream in("fixtures/arith_table.txt");
  std::vector<Row> rows;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    // Counts comments and blank lines too, so a failure names the line as an editor shows it.
    ++line;
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    Row r;
    r.line = line;
    // The columns are operation, rounding switch, a, b and expected result; the order differs from
    // the fields of Row. A "-" stands in b when there is no second operand.
    fields >> r.op >> r.rounding >> r.a >> r.b >> r.expected;
    rows.push_back(r);
  }
  return rows;
}

// The handler is a plain function pointer and cannot carry data of its own, so what it saw is left
// in these globals for the tests.
int16_t gLastCode;
int16_t gLastOp;
int gCalls;

void recordError(int16_t code, int16_t op) {
  gLastCode = code;
  gLastOp = op;
  ++gCalls;
}

class DecimalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's state outlives a test, so it is reset on both sides. The reset also removes
    // the handler, so recordError must be installed after it.
    decimal::resetState();
    decimal::setErrorHandler(recordError);
    gLastCode = gLastOp = 0;
    gCalls = 0;
  }
  void TearDown() override { decimal::resetState(); }
};

// Runs one table row; the result as the table writes it.
std::string run(const Row& r) {
  DecimalNumber a, b, out;
  if (!parseNumber(r.a, &a)) return "bad a";
  int whole = 0;
  // These operations take a decimal as b. The others read it as a whole number: an exponent, a
  // count of places or the divisor of divl.
  bool numericB = r.op == "add" || r.op == "sub" || r.op == "mul" || r.op == "div" ||
                  r.op == "rem" || r.op == "cmp";
  if (numericB) {
    if (!parseNumber(r.b, &b)) return "bad b";
  } else if (r.b != "-") {
    whole = std::stoi(r.b);
  }
  decimal::setRounding(r.rounding == 1);
  // Earlier rows may have left an error pending, and the first one is kept, so without this the
  // checks below would see the wrong code.
  decimal::clearError();
  // A failed operation must leave its result alone: start from a marker.
  out = decimal::fromLong(424242);
  const DecimalNumber marker = out;
  int16_t code = 0;
  if (r.op == "add") code = decimal::add(&out, a, b);
  else if (r.op == "sub") code = decimal::subtract(&out, a, b);
  else if (r.op == "mul") code = decimal::multiply(&out, a, b);
  else if (r.op == "div") code = decimal::divide(&out, a, b);
  else if (r.op == "divl") code = decimal::divideLong(&out, a, whole);
  else if (r.op == "rem") code = decimal::remainder(&out, a, b);
  else if (r.op == "pow") code = decimal::power(&out, a, static_cast<int16_t>(whole));
  else if (r.op == "round") code = decimal::round(&out, a, whole);
  else if (r.op == "trunc") code = decimal::truncate(&out, a, whole);
  else if (r.op == "rescale") code = decimal::rescale(&out, a, whole);
  else if (r.op == "strip") code = decimal::stripZeros(&out, a);
  else if (r.op == "cmp") return std::to_string(decimal::compare(a, b));
  else if (r.op == "tolong") {
    int32_t v = 0;
    code = decimal::toLong(a, &v);
    if (code == 0) return std::to_string(v);
  } else {
    return "unknown op";
  }
  if (code != 0) {
    if (decimal::pendingError() != code) return "error not kept";
    // toLong writes to v and never to out, so the marker says nothing about it.
    if (r.op != "tolong" && format(out) != format(marker)) return "result changed on error";
    return "E" + std::to_string(code);
  }
  // Catches an operation that returns 0 although it reported an error.
  if (decimal::pendingError() != 0) return "error kept on success";
  return format(out);
}

TEST_F(DecimalTest, OperationsMatchExactArithmetic) {
  std::vector<Row> rows = loadTable();
  // Without this a missing or cut-off table would pass, since the loop would have little or
  // nothing to compare.
  ASSERT_GT(rows.size(), 1000u);
  for (const Row& r : rows) {
    EXPECT_EQ(run(r), r.expected) << "line " << r.line << ": " << r.op << " " << r.rounding << " "
                                  << r.a << " " << r.b;
  }
}

TEST_F(DecimalTest, ErrorsReachTheHandlerWithTheOperation) {
  struct Case {
    const char* what;
    int16_t code;
    int16_t op;
  };
  DecimalNumber out;
  DecimalNumber big, zero = decimal::zero(), one = decimal::fromLong(1);
  // This is 2^80 - 1, the largest mantissa. Adding 1 needs 81 bits, and with no places to give up
  // the sum must overflow.
  ASSERT_TRUE(parseNumber("1208925819614629174706175", &big));
  DecimalNumber tooFine = one;
  // One more than the 28 places allowed; the field is set directly and nothing checks it until an
  // operation uses the number.
  tooFine.places = 29;
  std::vector<std::pair<Case, int16_t (*)(DecimalNumber*, const DecimalNumber&,
                                          const DecimalNumber&)>>
      binary = {
          {{"overflow", decimal::kErrOverflow, decimal::kOpAdd}, decimal::add},
          {{"division by zero", decimal::kErrDivideByZero, decimal::kOpDivide}, decimal::divide},
          {{"too many places", decimal::kErrPlaces, decimal::kOpMultiply}, decimal::multiply},
      };
  const DecimalNumber lefts[] = {big, one, tooFine};
  const DecimalNumber rights[] = {one, zero, one};
  // binary, lefts and rights run in parallel: entry i holds the function with its expected codes
  // and the operands that provoke them.
  for (size_t i = 0; i < binary.size(); ++i) {
    gCalls = 0;
    decimal::clearError();
    EXPECT_EQ(binary[i].second(&out, lefts[i], rights[i]), binary[i].first.code)
        << binary[i].first.what;
    EXPECT_EQ(gCalls, 1) << binary[i].first.what;
    EXPECT_EQ(gLastCode, binary[i].first.code) << binary[i].first.what;
    EXPECT_EQ(gLastOp, binary[i].first.op) << binary[i].first.what;
    // The mark must be gone after a failure as well, or later operations would be reported under
    // this one.
    EXPECT_EQ(decimal::currentOperation(), decimal::kOpNone) << binary[i].first.what;
  }
}

TEST_F(DecimalTest, FirstErrorIsKeptUntilTaken) {
  DecimalNumber out;
  DecimalNumber one = decimal::fromLong(1);
  decimal::divide(&out, one, decimal::zero());
  DecimalNumber tooFine = one;
  tooFine.places = 40;
  // A second, different error: the handler gets it, while the division error stays pending.
  decimal::add(&out, tooFine, one);
  EXPECT_EQ(gLastCode, decimal::kErrPlaces);  // the handler sees every error
  EXPECT_EQ(decimal::takeError(), decimal::kErrDivideByZero);
  EXPECT_EQ(decimal::takeError(), 0);
}

TEST_F(DecimalTest, OuterOperationStaysCurrent) {
  // Plays the part of an enclosing operation, so the division below finds a mark in place and
  // reports under it.
  bool marked = decimal::beginOperation(decimal::kOpTextIn);
  EXPECT_TRUE(marked);
  DecimalNumber out;
  decimal::divide(&out, decimal::fromLong(1), decimal::zero());
  EXPECT_EQ(gLastOp, decimal::kOpTextIn);
  // A refused begin must also leave the mark as it was, which the next check confirms.
  EXPECT_FALSE(decimal::beginOperation(decimal::kOpTextOut));
  EXPECT_EQ(decimal::currentOperation(), decimal::kOpTextIn);
  decimal::endOperation(marked);
  EXPECT_EQ(decimal::currentOperation(), decimal::kOpNone);
}

TEST_F(DecimalTest, LongConversions) {
  struct Case {
    int32_t v;
    const char* text;
  };
  // The lowest value is written as a difference because 2147483648 does not fit a 32-bit int, so
  // its negation is not one either.
  const Case cases[] = {{0, "0"}, {-1, "-1"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"}};
  for (const Case& c : cases) {
    DecimalNumber d = decimal::fromLong(c.v);
    EXPECT_EQ(format(d), c.text);
    EXPECT_TRUE(decimal::fitsLong(d)) << c.text;
    // Starts at a value that no case uses, so a call that returns 0 without writing is noticed.
    int32_t back = 7;
    EXPECT_EQ(decimal::toLong(d, &back), 0);
    EXPECT_EQ(back, c.v);
  }
  EXPECT_EQ(format(decimal::fromByte(255)), "255");
  DecimalNumber seven;
  ASSERT_TRUE(parseNumber("7.0", &seven));
  EXPECT_FALSE(decimal::fitsLong(seven));  // places count, not only the value
  ASSERT_TRUE(parseNumber("2147483648", &seven));
  EXPECT_FALSE(decimal::fitsLong(seven));
}

TEST_F(DecimalTest, SignOfZeroIsNeverNegative) {
  DecimalNumber minusZero = decimal::zero();
  // Arithmetic results do not carry this combination of a negative flag and a zero mantissa, so it
  // is set by hand.
  minusZero.flags = decimal::kFlagNegative;
  DecimalNumber out;
  EXPECT_FALSE(decimal::isNegative(minusZero));
  EXPECT_EQ(decimal::negate(&out, decimal::zero()), 0);
  EXPECT_EQ(out.flags, 0);
  EXPECT_EQ(decimal::multiply(&out, decimal::fromLong(-3), decimal::zero()), 0);
  EXPECT_EQ(out.flags, 0);
  EXPECT_EQ(decimal::compare(minusZero, decimal::zero()), 0);
}

TEST_F(DecimalTest, StoredBytesAreLittleEndianFieldByField) {
  DecimalNumber d;
  d.flags = 1;
  // Far outside the allowed places, which does not matter here because storing only copies words.
  // Its two bytes differ, so a swapped order would show.
  d.places = 0x0203;
  // Gives the words 0x1011, 0x1213 up to 0x1819, so that every mantissa byte is different and a
  // misplaced one is found.
  for (int i = 0; i < 5; ++i) d.mantissa[i] = static_cast<uint16_t>(0x1011 + 0x0202 * i);
  uint8_t bytes[decimal::kStoredSize];
  decimal::toBytes(d, bytes);
  const uint8_t expected[decimal::kStoredSize] = {0x01, 0x00, 0x03, 0x02, 0x11, 0x10, 0x13,
                                                 0x12, 0x15, 0x14, 0x17, 0x16, 0x19, 0x18};
  for (size_t i = 0; i < decimal::kStoredSize; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;
  DecimalNumber back = decimal::fromBytes(bytes);
  // The text covers the sign, all mantissa digits and the position of the point in one comparison.
  EXPECT_EQ(format(back), format(d));
  EXPECT_EQ(back.places, d.places);
}

}  // namespace
