// Text built-ins on short, long and multi-part texts: substring, position,
// character and code, repetition, squeezing, one-line form, length, case
// map and fold through the character tables.
#include "rule_bi_util.h"

using namespace ruletest;

namespace {

// Runs text built-ins through the engine and compares both characters and value type, because a
// long or multi-part argument must give a result of its own kind. Literals cover short texts;
// longer ones are first stored in a rule variable, which the program then names. Case mapping is
// checked against the platform character tables byte by byte, not against fixed letters.
class TextBuiltins : public Builtins {
 protected:
  // A long text of n characters cycling through the alphabet, in variable `name`.
  std::string setLong(const char* name, size_t n, char first = 'a') {
    std::string s;
    // The letter at zero-based index i is first + i % 26, so tests can compute where a letter
    // falls: index 26 is the first letter again.
    for (size_t i = 0; i < n; ++i) s += char(first + i % 26);
    AttrValue v;
    EXPECT_EQ(valSetLongText(&v, s.data(), s.size()), 0);
    EXPECT_EQ(rulSetVariable(variableId(name), &v), 0);
    return s;
  }
};

TEST_F(TextBuiltins, SubstringAndPosition) {
  // Positions count from 1. A start below 1 is raised to 1 without shortening the piece: start -4
  // with length 2 gives "ab". A negative length or a start past the end gives an empty text, and a
  // length past the end gives what is left.
  struct Case {
    const char* text;
    const char* value;
  } texts[] = {
      {"substring(\"abcdef\", 3, 2)", "cd"},   {"substring(\"abcdef\", 0, 6)", "abcdef"},
      {"substring(\"abcdef\", 1)", "abcdef"},  {"substring(\"abcdef\", 0)", "abcdef"},
      {"substring(\"abcdef\", 10)", ""},       {"substring(\"abcdef\", 2, -1)", ""},
      {"substring(\"abcdef\", 3)", "cdef"},    {"substring(\"abcdef\", 5, 100)", "ef"},
      {"substring(\"abcdef\", -4, 2)", "ab"},  {"substring(\"\", 1, 3)", ""},
  };
  for (const Case& c : texts) expectText(c.text, c.value);
  // The search ignores case. The third argument says where to start, but the result still counts
  // from the beginning of the text: "o" sought from 6 is found at 8. A start of 0 works like 1,
  // and a result of 0 means not found.
  struct Position {
    const char* text;
    int32_t value;
  } positions[] = {
      {"position(\"Hello World\", \"WORLD\")", 7}, {"position(\"Hello World\", \"WORLD\", 8)", 0},
      {"position(\"Hello World\", \"o\", 6)", 8},  {"position(\"Hello World\", \"o\", 40)", 0},
      {"position(\"Hello World\", \"xyz\")", 0},   {"position(\"Hello World\", \"h\", 0)", 1},
  };
  for (const Position& c : positions) expectLong(c.text, c.value);
}

TEST_F(TextBuiltins, CharCodeRepeatSqueezeAndLength) {
  expectText("char(65)", "A");
  // Codes outside 1 to 255 give an empty text, not a failure.
  expectText("char(0)", "");
  expectText("char(256)", "");
  expectText("char(-3)", "");
  expectLong("code(\"\")", 0);
  expectLong("code(\"Abc\")", 65);
  // The byte is read as unsigned, so the result is 255 and not -1.
  expectLong("code(char(255))", 255);
  // A short text holds at most 255 characters. The loop stops at 127 pairs, 254 characters, and
  // one more "x" fills the last place; the 400 characters asked for are cut there without a
  // failure.
  std::string expected;
  while (expected.size() + 2 <= 255) expected += "xy";
  expected += "x";
  expectText("repeat(\"xy\", 200)", expected);
  expectText("repeat(\"ab\", 3)", "ababab");
  expectText("repeat(\"ab\", -2)", "");
  expectText("repeat(\"\", 30000)", "");
  expectText("squeeze(\"  one   two   three\")", "one two three");
  // The carriage return and line feed together become one blank, not two.
  expectText("oneLine(\"a\tb\r\nc\")", "a b c");
  expectLong("length(\"abc\")", 3);
  expectLong("length(x)", 0);  // a variable never set: the empty value
  // A number is measured by its text form, here five digits.
  expectLong("length(12345)", 5);
  RunResult r;
  runText("repeat(\"x\", 2) & repeat(substring(\"abc\", 2), 2)", &r);
  EXPECT_EQ(textOf(r.value), "xxbcbc");
}

TEST_F(TextBuiltins, LongTextsKeepTheirKind) {
  const std::string s = setLong("big", 1000);
  expectLong("length(big)", 1000);
  // Position 27 is index 26, where the alphabet starts again. Three characters would fit a short
  // text, but the result stays a long text like its source.
  expectText("substring(big, 27, 3)", "abc", kValLongText);
  expectText("substring(big, 990)", s.substr(989), kValLongText);
  // "x" has index 23, so the first match is at 24; starting at 25 skips it and finds the next one
  // 26 places on, at 50.
  expectLong("position(big, \"XYZ\")", 24);
  expectLong("position(big, \"XYZ\", 25)", 50);
  expectLong("code(big)", 'a');
  RunResult mapped;
  runText("mapCase(big)", &mapped);
  ASSERT_EQ(mapped.status, 0);
  ASSERT_EQ(mapped.value.type, kValLongText);
  const std::string upper = textOf(mapped.value);
  ASSERT_EQ(upper.size(), 1000u);
  for (size_t i = 0; i < upper.size(); ++i) {
    // Reports the first wrong byte and stops, so a broken table does not give a thousand failures.
    if (uint8_t(upper[i]) != intlCaseOf(uint8_t(s[i]))) {
      ADD_FAILURE() << "case map at " << i;
      break;
    }
  }
  RunResult folded;
  runText("fold(mapCase(big))", &folded);
  ASSERT_EQ(folded.value.type, kValLongText);
  const std::string lower = textOf(folded.value);
  for (size_t i = 0; i < lower.size(); ++i) {
    if (uint8_t(lower[i]) != intlFoldOf(intlCaseOf(uint8_t(s[i])))) {
      ADD_FAILURE() << "fold map at " << i;
      break;
    }
  }
  // The largest long text.
  const std::string h = setLong("huge", 32760, 'A');
  expectLong("length(huge)", 32760);
  expectText("substring(huge, 32759)", h.substr(32758), kValLongText);
  // "B" lies at indexes that leave 1 when divided by 26. 32000 % 26 is 20, so the next one is 7
  // further on, at index 32007, which is position 32008.
  expectLong("position(huge, \"b\", 32000)", 32000 + int32_t((27 - 32000 % 26) % 26) + 1);
  expectText("text(\"abc\")", "abc");
  expectText("text(42)", "42");
}

TEST_F(TextBuiltins, SqueezeAndOneLineOfALongText) {
  std::string s;
  // Nine characters repeated 120 times make 1080, well past what a short text holds.
  for (int i = 0; i < 120; ++i) s += "  word\t\r\n";
  AttrValue v;
  ASSERT_EQ(valSetLongText(&v, s.data(), s.size()), 0);
  ASSERT_EQ(rulSetVariable(variableId("spaced"), &v), 0);
  RunResult squeezed;
  runText("squeeze(spaced)", &squeezed);
  ASSERT_EQ(squeezed.status, 0);
  ASSERT_EQ(squeezed.value.type, kValLongText);
  const std::string out = textOf(squeezed.value);
  // The leading blanks are gone, and a single blank stands between the first word and the next.
  EXPECT_EQ(out.substr(0, 5), "word ");
  EXPECT_EQ(out.find("  "), std::string::npos);
  RunResult one;
  runText("oneLine(spaced)", &one);
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(one.value.type, kValLongText);
  const std::string flat = textOf(one.value);
  EXPECT_EQ(flat.find_first_of("\t\r\n"), std::string::npos);
}

TEST_F(TextBuiltins, AMultiPartTextIsMappedInItsOwnKind) {
  AttrValue v;
  ASSERT_EQ(valSetLongText(&v, "Mixed Case", 10), 0);
  // Converts the value in place; the variable must receive the multi-part form, or the test would
  // repeat the long-text case.
  ASSERT_EQ(valToMultiText(&v), 0);
  ASSERT_EQ(v.type, kValMultiText);
  ASSERT_EQ(rulSetVariable(variableId("parts"), &v), 0);
  RunResult r;
  runText("mapCase(parts)", &r);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.value.type, kValMultiText);
  // The flattening is done on a copy, because it changes the value's type and the result itself
  // has just been checked as multi-part.
  AttrValue copy;
  ASSERT_EQ(valCopy(&r.value, &copy), 0);
  ASSERT_EQ(valToLongText(&copy), 0);
  std::string expected = "Mixed Case";
  for (char& c : expected) c = char(intlCaseOf(uint8_t(c)));
  EXPECT_EQ(textOf(copy), expected);
  valFree(&copy);
  expectLong("length(parts)", 10);
  expectLong("code(parts)", 'M');
  expectLong("position(parts, \"case\")", 7);
}

TEST_F(TextBuiltins, ATooLongSearchTextOrRepeatedTextGives103) {
  // 300 characters exceed the 255 of a short text. Here the argument itself is too long and the
  // run fails, unlike a short text whose repeated result grows too long and is merely cut.
  setLong("big", 300);
  expectStatus("position(\"abc\", big)", kValCut);
  expectStatus("repeat(big, 2)", kValCut);
}

}  // namespace
