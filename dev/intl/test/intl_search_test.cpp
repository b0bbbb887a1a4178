// Substring search and wildcard patterns against plain references on a
// generated corpus, and the error exits.
#include <fnmatch.h>

#include <random>

#include "intl_test_util.h"

namespace {

// Checks the substring and wildcard searches in two ways: fixed cases pin down results and offsets
// at the edges, and random texts are compared with std::string::find and fnmatch. Those references
// know nothing of the case map, so both text and pattern go through mapped before they are handed
// over. The random generators have fixed seeds, so a failing round can be repeated. The last part
// tests that a throw through nested catch points lands at the one it names.
std::string mapped(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(intlCaseOf(static_cast<uint8_t>(c)));
  return r;
}

// The offset starts at 99 in each case, so the expected 0 on a miss proves that intlSearch writes
// it even when nothing is found. An empty pattern counts as not found here, unlike in
// intlPatternSearch.
TEST_F(IntlTest, SearchEdgeCases) {
  ASSERT_EQ(intlInit(), 0);
  struct Case {
    std::string text, pattern;
    int found;
    size_t offset;
  } cases[] = {{"my MAIL box", "Mail", 1, 3}, {"abc", "abc", 1, 0}, {"ab", "abc", 0, 0},
               {"abc", "", 0, 0},             {"", "a", 0, 0},       {"aaab", "aab", 1, 1},
               {"xyzxyZ", "yz", 1, 1},        {"ba\x82" "t\x90", "\x90T\x82", 1, 2}};
  for (const Case& c : cases) {
    size_t off = 99;
    EXPECT_EQ(intlSearch(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), P(c.pattern).data(), &off),
              c.found)
        << c.text << " / " << c.pattern;
    EXPECT_EQ(off, c.offset) << c.text << " / " << c.pattern;
  }
  // The result is a found flag, not a position: the match begins at offset 4.
  EXPECT_EQ(intlSearchP(P("Hello World").data(), P("o w").data()), 1);
}

TEST_F(IntlTest, SearchAgreesWithAPlainSearch) {
  ASSERT_EQ(intlInit(), 0);
  std::mt19937 rng(1234);
  const std::string alphabet = "abAB\x82\x90 c";
  for (int round = 0; round < 3000; ++round) {
    // Patterns have at least one character, because find reports an empty pattern at 0 while
    // intlSearch reports it as absent. The small alphabet makes matches and near misses frequent.
    std::string text(rng() % 40, ' '), pat(1 + rng() % 5, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    for (char& c : pat) c = alphabet[rng() % alphabet.size()];
    size_t want = mapped(text).find(mapped(pat));
    size_t off = 99;
    int found = intlSearch(reinterpret_cast<const uint8_t*>(text.data()), text.size(), P(pat).data(), &off);
    ASSERT_EQ(found, want != std::string::npos ? 1 : 0) << text << " / " << pat;
    if (found) { ASSERT_EQ(off, want) << text << " / " << pat; }
  }
}

// A match may start anywhere and need not reach the end of the text: "b*" is found in "abcd" at 1.
// A pattern with too many states gives kIntlCut even where the text is too short to match it, as
// 31 question marks against "abc" show.
TEST_F(IntlTest, PatternEdgeCases) {
  ASSERT_EQ(intlInit(), 0);
  struct Case {
    std::string text, pattern;
    StatusCode st;
    size_t offset;
  } cases[] = {
      {"abbbc", "a*c", 0, 0},  {"ac", "a*c", 0, 0},         {"ac", "ac", 0, 0},     {"xxab", "?b", 0, 2},
      {"abc", "", 0, 0},       {"", "*", 0, 0},             {"", "a", kStatusNotFound, 0},
      {"MAIL", "m?il", 0, 0},  {"xyz", "a*", kStatusNotFound, 0}, {"abcd", "b*", 0, 1},
      {"ab", "abc", kStatusNotFound, 0}, {"aXbYc", "*b*c", 0, 0}, {"abc", "**c", 0, 0},
      {std::string(10, 'a'), std::string(40, 'a'), kIntlCut, 0},
      {"abc", std::string(30, '?'), kStatusNotFound, 0},   // 30 literals and the end: 31 states
      {"abc", std::string(31, '?'), kIntlCut, 0},
  };
  for (const Case& c : cases) {
    size_t off = 99;
    EXPECT_EQ(intlPatternSearch(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), P(c.pattern).data(),
                                &off),
              c.st)
        << c.text << " / " << c.pattern;
    EXPECT_EQ(off, c.offset) << c.text << " / " << c.pattern;
  }
}

TEST_F(IntlTest, PatternsAgreeWithFnmatch) {
  ASSERT_EQ(intlInit(), 0);
  std::mt19937 rng(99);
  const std::string textChars = "abcA", patChars = "abA*?";
  for (int round = 0; round < 3000; ++round) {
    // Six pattern characters at most stay well under the state limit, so kIntlCut is not a
    // possible answer here.
    std::string text(rng() % 12, ' '), pat(rng() % 7, ' ');
    for (char& c : text) c = textChars[rng() % textChars.size()];
    for (char& c : pat) c = patChars[rng() % patChars.size()];
    const std::string mt = mapped(text), mp = mapped(pat);
    // The first start offset from which the pattern matches some prefix.
    size_t want = std::string::npos;
    // fnmatch has to match a whole string, so each substring from i is tried. The bound includes
    // mt.size() so that "*" or an empty pattern can match empty text. For "abcA" and "b*" the
    // first hit is at i = 1.
    for (size_t i = 0; i <= mt.size() && want == std::string::npos; ++i)
      for (size_t k = i; k <= mt.size(); ++k)
        if (fnmatch(mp.c_str(), mt.substr(i, k - i).c_str(), FNM_NOESCAPE) == 0) {
          want = i;
          break;
        }
    size_t off = 99;
    StatusCode st =
        intlPatternSearch(reinterpret_cast<const uint8_t*>(text.data()), text.size(), P(pat).data(), &off);
    ASSERT_EQ(st, want != std::string::npos ? 0 : kStatusNotFound) << text << " / " << pat;
    if (st == 0) { ASSERT_EQ(off, want) << text << " / " << pat; }
  }
}

TEST_F(IntlTest, PatternMarksComeFromTheResourceFile) {
  // The replacement has to be in place before intlInit. With % and _ as the marks, the asterisk in
  // the third search is an ordinary character and finds nothing.
  gRes.items[{"HEXA", 1541}] = {1, '%', 0, 0, '_', 0, 0};
  ASSERT_EQ(intlInit(), 0);
  size_t off = 0;
  const uint8_t text[] = {'a', 'x', 'y', 'c'};
  EXPECT_EQ(intlPatternSearch(text, 4, P("a%c").data(), &off), 0);
  EXPECT_EQ(intlPatternSearch(text, 4, P("_y").data(), &off), 0);
  EXPECT_EQ(off, 1u);
  EXPECT_EQ(intlPatternSearch(text, 4, P("a*c").data(), &off), kStatusNotFound);
  // After the reset the erased resource can no longer be found, and the search itself returns 67.
  intlReset();
  gRes.items.erase({"HEXA", 1541});
  EXPECT_EQ(intlPatternSearch(text, 4, P("a").data(), &off), 67);
}

// Carries both catch points through the single context pointer that intlCatch hands to its
// callback.
struct Work {
  IntlCatchBuffer* outer;
  IntlCatchBuffer* inner;
};
// There is no return value because intlThrow does not come back.
StatusCode deep(void* ctx) {
  intlThrow(1234, static_cast<Work*>(ctx)->outer);
}
// Sets an inner catch point between the throw and its target. If the inner one wrongly caught the
// throw, the outer result would be 1235 instead of 1234.
StatusCode middle(void* ctx) {
  Work* w = static_cast<Work*>(ctx);
  StatusCode st = intlCatch(w->inner, deep, ctx);
  return static_cast<StatusCode>(st + 1);  // not reached: the throw is for the outer point
}

TEST(IntlCatch, ThrowLeavesToItsOwnCatchPoint) {
  Work w{};
  int16_t a = 5, b = 5;
  ASSERT_EQ(intlNewCatchBuffer(&w.outer, &a, &b), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  ASSERT_EQ(intlNewCatchBuffer(&w.inner, nullptr, nullptr), 0);
  EXPECT_EQ(intlCatch(w.outer, middle, &w), 1234);
  // The same buffer is used again after a throw, and a callback that returns normally has its
  // value passed through.
  EXPECT_EQ(intlCatch(w.outer, [](void*) -> StatusCode { return 7; }, nullptr), 7);
  intlDisposeCatchBuffer(w.outer);
  intlDisposeCatchBuffer(w.inner);
}

}  // namespace
