// Number built-ins against the table that fixtures/make_number_builtins.py
// works out with Python's decimal module: values and places compared.
#include <fstream>
#include <sstream>

#include "rule_bi_util.h"

using namespace ruletest;

namespace {

// Runs number built-ins as rule text through the engine and compares status, value type and value,
// decimal places included. One test takes its cases from a tab-separated table on disk; the others
// list theirs in code or ask the platform's currency settings for the expected places.
class NumberBuiltins : public Builtins {};

TEST_F(NumberBuiltins, ResultsMatchTheDecimalTable) {
  std::ifstream in(std::string(OMAIL_RULE_FIXTURES) + "/number_builtins.txt");
  ASSERT_TRUE(in) << "number_builtins.txt";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string expr, kind, value;
    std::getline(fields, expr, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, value, '\t');
    ++cases;
    if (kind == "status") {
      // expectStatus reruns the expression itself and turns a reported 105 back into the precise
      // argument error, so the table can name 1083 or 1084.
      expectStatus(expr, StatusCode(std::stoi(value)));
      continue;
    }
    RunResult r;
    runText(expr, &r);
    ASSERT_EQ(r.status, 0) << expr;
    if (kind == "long") {
      EXPECT_EQ(r.value.type, kValLong) << expr;
      EXPECT_EQ(std::to_string(valLongOf(r.value)), value) << expr;
    } else {
      // A kind other than status or long counts as decimal. The comparison is by text, so 2.50 and
      // 2.5 differ.
      EXPECT_EQ(r.value.type, kValDecimal) << expr;
      EXPECT_EQ(decimalText(valDecimalOf(r.value)), value) << expr;
    }
  }
  // A file that opens but holds no cases would otherwise pass.
  EXPECT_GT(cases, 0);
}

TEST_F(NumberBuiltins, ConversionToANumber) {
  struct Case {
    const char* text;
    AttrType type;
    const char* value;
  } cases[] = {
      {"number(\"12\")", kValLong, "12"},
      {"number(12)", kValLong, "12"},
      {"number(\"7.25\")", kValDecimal, "7.25"},
      {"number(\"2.50\") + 0", kValDecimal, "2.50"},
      {"number(true)", kValLong, "1"},
  };
  for (const Case& c : cases) {
    RunResult r;
    runText(c.text, &r);
    ASSERT_EQ(r.status, 0) << c.text;
    // Stops on a wrong type because the next check picks its reader by the expected type.
    ASSERT_EQ(r.value.type, c.type) << c.text;
    EXPECT_EQ(c.type == kValLong ? std::to_string(valLongOf(r.value)) : decimalText(valDecimalOf(r.value)), c.value)
        << c.text;
  }
  EXPECT_NE(statusOf("number(\"abc\")"), 0);
  EXPECT_NE(statusOf("sum(\"abc\")"), 0);
}

TEST_F(NumberBuiltins, RoundingWithoutPlacesTakesTheCurrencyDigits) {
  // The digits are asked for at run time, since they vary with the currency settings.
  uint8_t format = 0, negative = 0, digits = 0, symbol[8] = {};
  intlCurrencyChars(&format, &negative, &digits, symbol);
  RunResult r;
  runText("round(\"2.345\")", &r);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.value.type, kValDecimal);
  EXPECT_EQ(valDecimalOf(r.value).places, digits);
  RunResult t;
  runText("truncate(\"2.349\")", &t);
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(valDecimalOf(t.value).places, digits);
}

}  // namespace
