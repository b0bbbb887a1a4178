// Splitting personal names by the rules of "STR#" 1541.
#include "intlname.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rscc.h"

namespace {

// Rules written for the test, compiled like the product file's.
const char kRules[] =
    "resource \"STR#\" 1541 {\n"
    "  1: \",.\\x0C\"\n"
    "  2: \"\\x81van\"\n"
    "  3: \"\\x81de\"\n"
    "  4: \"\\x02Jr.\"\n"
    "  5: \"\\x41ter\"\n"         // the phrase "ter Horst" only
    "  6: \"\\x82Horst\"\n"
    "  7: \"\\x81vanderwaalsxx\"\n"  // longer than the words rules are tried on
    "}\n";

// What the rules() seam hands out. The splitter keeps a list once it is loaded, so after changing
// these a test calls intlSetNameRulesSource to have them read.
std::vector<uint8_t> gBlock;
StatusCode gStatus = 0;

StatusCode rules(std::vector<uint8_t>* block) {
  *block = gBlock;
  return gStatus;
}

// Returns the data of the first resource only, so the text should hold just one. Parse and resolve
// errors are reported as test failures, and without a resource the block is empty.
std::vector<uint8_t> compile(const char* text) {
  RsccSource s;
  std::vector<std::string> errors;
  EXPECT_TRUE(rsccParse(text, "rules.rsrc", s, errors));
  EXPECT_TRUE(rsccResolve(s, errors));
  for (const std::string& e : errors) ADD_FAILURE() << e;
  return s.resources.empty() ? std::vector<uint8_t>() : s.resources[0].data;
}

std::string str(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Compiles the rules anew and installs the seam for each test, which also drops a list kept from
// the test before.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    gBlock = compile(kRules);
    gStatus = 0;
    intlSetNameRulesSource(rules);
  }
  // Puts the default source back, so the test rules do not reach later tests in the same program.
  void TearDown() override { intlSetNameRulesSource(nullptr); }
};

TEST_F(Names, Splitting) {
  struct Case {
    std::string name;
    StatusCode status;
    const char *first, *middle, *last, *suffix;
  };
  // The control entry sets the limit to 12, so the 13 bytes of "vanderwaalsxx" are not tried on
  // the rules and the word ends up as a middle name although entry 7 lists it. In "Anna Berg, Eva"
  // the core is "Berg" and "Anna" before it is no particle, hence the refusal.
  const Case cases[] = {
      {"Anna Maria van Berg Jr.", 0, "Anna", "Maria", "van Berg", "Jr."},
      {"Berg, Anna", 0, "Anna", "", "Berg", ""},
      {"Berg , Anna", 0, "Anna", "", "Berg", ""},
      {"van Berg, Anna Jr.", 0, "Anna", "", "van Berg", "Jr."},
      {"van Berg", 0, "van", "", "Berg", ""},
      {"Anna Berg", 0, "Anna", "", "Berg", ""},
      {"  Anna   Berg  ", 0, "Anna", "", "Berg", ""},
      {"Berg", 0, "", "", "Berg", ""},
      {"Anna de van Berg", 0, "Anna", "", "de van Berg", ""},
      {"Anna Van Berg", 0, "Anna", "Van", "Berg", ""},        // 'van' only in lower case
      {"Anna jr. Berg", 0, "Anna", "jr.", "Berg", ""},        // 'Jr.' only upper case
      {"Anna ter Horst", 0, "Anna", "", "ter Horst", ""},     // a phrase of two words
      {"Anna ter Berg", 0, "Anna", "ter", "Berg", ""},        // 'ter' alone is no rule
      {"Anna vanderwaalsxx Berg", 0, "Anna", "vanderwaalsxx", "Berg", ""},
      {"J.R. Berg", 0, "J.", "R.", "Berg", ""},
      {"Jr.", kIntlNameCannotSplit, "", "", "", ""},
      {"Jr. Jr.", kIntlNameCannotSplit, "", "", "", ""},
      {"a, b, c", kIntlNameCannotSplit, "", "", "", ""},
      {"Anna Berg, Eva", kIntlNameCannotSplit, "", "", "", ""},
      {"", kIntlNameEmpty, "", "", "", ""},
      {"   ", kIntlNameEmpty, "", "", "", ""},
      {",", kIntlNameEmpty, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t name[256], first[256], middle[256], last[256], suffix[256];
    name[0] = static_cast<uint8_t>(c.name.size());
    std::memcpy(name + 1, c.name.data(), c.name.size());
    for (uint8_t* f : {first, middle, last, suffix}) {
      // Old text is put in first, so the empty results expected on failure show that the outputs
      // were cleared.
      f[0] = 3;
      std::memcpy(f + 1, "old", 3);
    }
    ASSERT_EQ(intlSplitPersonalName(name, first, middle, last, suffix), c.status);
    EXPECT_EQ(str(first), c.first);
    EXPECT_EQ(str(middle), c.middle);
    EXPECT_EQ(str(last), c.last);
    EXPECT_EQ(str(suffix), c.suffix);
  }
}

TEST_F(Names, WordLimit) {
  uint8_t first[256], middle[256], last[256], suffix[256];
  // 65 one-letter words and their blanks take 129 bytes, which still fits a PStr, so it is the
  // word count that fails.
  for (size_t words : {64u, 65u}) {
    SCOPED_TRACE(words);
    std::string text;
    for (size_t i = 0; i < words; ++i) text += i ? " a" : "a";
    uint8_t name[256];
    name[0] = static_cast<uint8_t>(text.size());
    std::memcpy(name + 1, text.data(), text.size());
    EXPECT_EQ(intlSplitPersonalName(name, first, middle, last, suffix), words == 64 ? 0 : kIntlNameTooManyWords);
    if (words == 64) {
      // The first and last words go to their own fields; the other 62 letters with 61 blanks
      // between them make 123 bytes.
      EXPECT_EQ(middle[0], 62 * 2 - 1);
    }
  }
}

TEST_F(Names, MissingRulesAndTheProductRules) {
  // loadRules returns on the source's status before looking at the block, which still holds the
  // test rules.
  gStatus = 67;
  intlSetNameRulesSource(rules);
  uint8_t name[] = {4, 'A', ' ', 'B', 'c'};
  uint8_t first[256], middle[256], last[256], suffix[256];
  EXPECT_EQ(intlSplitPersonalName(name, first, middle, last, suffix), 67);
  // The product file's own rules.
  RsccSource s;
  std::vector<std::string> errors;
  ASSERT_TRUE(rsccParseFile(std::string(OMAIL_RES_DIR) + "/prg.rsrc", s, errors));
  ASSERT_TRUE(rsccResolve(s, errors));
  // Cleared so that the check below notices a product file without this resource instead of
  // passing on the test rules.
  gBlock.clear();
  for (const RsccResource& r : s.resources)
    if (std::memcmp(r.type.data(), "STR#", 4) == 0 && r.id == 1541) gBlock = r.data;
  ASSERT_FALSE(gBlock.empty());
  gStatus = 0;
  intlSetNameRulesSource(rules);
  const char* text = "Jan van der Berg Jr.";
  uint8_t n[256];
  n[0] = static_cast<uint8_t>(std::strlen(text));
  std::memcpy(n + 1, text, n[0]);
  ASSERT_EQ(intlSplitPersonalName(n, first, middle, last, suffix), 0);
  EXPECT_EQ(str(first), "Jan");
  EXPECT_EQ(str(middle), "");
  EXPECT_EQ(str(last), "van der Berg");
  EXPECT_EQ(str(suffix), "Jr.");
}

}  // namespace
