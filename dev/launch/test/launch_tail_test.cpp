// The command tail of the launchers: a blank before each argument, at most
// 123 characters, the switch in front for the child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch.h"

namespace {

// Checks the two tail functions together from one table: the arguments of a case go through
// launchTail, and its result goes on to launchChildTail. repeat() builds the expected tails of the
// cases with many arguments.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LaunchTail, BlanksLengthAndSwitch) {
  struct Case {
    std::vector<std::string> args;
    char letter;
    std::string tail;
    bool passes;  // then the child's tail is blank, '~', letter, tail
  };
  const std::string a122(122, 'a');
  const Case cases[] = {
      {{}, 'Q', "", true},
      {{"a", "b"}, 'U', " a b", true},
      {{"", "two words", ""}, 'P', "  two words ", true},
      {{"\xe9t\xe9", "$(id)"}, 'A', " \xe9t\xe9 $(id)", true},
      {{a122}, 'A', " " + a122, true},                                        // 123
      {{a122 + "b"}, 'Q', " " + a122 + "b", false},                           // 124
      {std::vector<std::string>(41, "xy"), 'Q', repeat(" xy", 41), true},     // 123
      {std::vector<std::string>(31, "xyz"), 'Q', repeat(" xyz", 31), false},  // 124
      {{std::string(300, 'z')}, 'Q', " " + std::string(300, 'z'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail.substr(0, 16) + "... " + std::to_string(c.tail.size()));
    std::string tail = launchTail(c.args);
    EXPECT_EQ(tail, c.tail);
    // The preset value shows that a refused tail leaves the output alone, as with 31 arguments of
    // "xyz", whose 31 * 4 = 124 characters are one over the limit.
    std::string child = "untouched";
    EXPECT_EQ(launchChildTail(tail, c.letter, &child), c.passes);
    EXPECT_EQ(child, c.passes ? std::string(" ~") + c.letter + c.tail : std::string("untouched"));
    if (c.passes) {
      // Blank, '~' and letter add three, so the longest tail of 123 becomes 126.
      EXPECT_EQ(child.size(), c.tail.size() + 3);
    }
  }
}

}  // namespace
