// Comparison, match, concatenation and membership operators, and the
// argument-count check of every number, text, date, list and type-test
// built-in through the dispatch.
#include "rule_bi_util.h"

using namespace ruletest;

namespace {

// The kValAddress type is what sends a comparison to the address hook instead of comparing plain
// text.
AttrValue address(const std::string& s) {
  AttrValue v;
  valSetText(&v, P(s).data(), kValAddress);
  return v;
}

AttrValue addressList(const std::vector<std::string>& items) {
  ListHandle list = nullptr;
  EXPECT_EQ(lstCreate(kValAddress, kLstVariable, 0, &list), 0);
  for (const std::string& s : items) EXPECT_EQ(lstInsertPStr(list, -1, P(s).data()), 0);
  AttrValue v;
  EXPECT_EQ(valSetList(&v, list), 0);
  return v;
}

// The address library's view: "ann@sales" and "Ann Lee@Sales" are one user.
int sameUser(const uint8_t* a, const uint8_t* b) {
  // Lower-casing comes first, so the one long form needs a single spelling: "Ann Lee@Sales"
  // becomes "ann lee@sales" and then "ann@sales". The result is 0 for the same user and 1
  // otherwise, with no order between users.
  auto norm = [](const uint8_t* p) {
    std::string s = S(p);
    for (char& c : s) c = char(std::tolower(uint8_t(c)));
    return s == "ann lee@sales" ? std::string("ann@sales") : s;
  };
  return norm(a) == norm(b) ? 0 : 1;
}

// A fake address book: ann@sales is on the list team@sales.
StatusCode bookReachable(const uint8_t* target, const uint8_t* name) {
  // The match goes one way: the user is the target and the list is the name. Any other pair,
  // bob@sales included, is not found.
  std::string t = S(target), n = S(name);
  for (char& c : t) c = char(std::tolower(uint8_t(c)));
  for (char& c : n) c = char(std::tolower(uint8_t(c)));
  return t == "ann@sales" && n == "team@sales" ? 0 : kStatusNotFound;
}

// Adds to the base fixture the hooks by which expressions read variables and compare addresses.
// Values stored with set can then be used by name in the expression texts.
class Operators : public Builtins {
 protected:
  void SetUp() override {
    Builtins::SetUp();
    ValSeams vs;
    vs.variable = [](NameId id, AttrValue* out) { return rulGetVariable(id, out); };
    vs.currentMessageAttr = [](NameId id, uint8_t flag, AttrValue* out) {
      return rulGetCurrentMessageAttr(id, flag, out);
    };
    vs.addrCompare = sameUser;
    valSetSeams(&vs);
  }
  void set(const char* name, AttrValue v) { ASSERT_EQ(rulSetVariable(variableId(name), &v), 0); }
};

// The text operand is turned into a date, on whichever side it stands. A text that holds no date
// is an error with its own status, not an unequal result.
TEST_F(Operators, DatesCompareWithTextsThatHoldThem) {
  expectBool("toDate(makeDate(1996, 2, 29)) = text(toDate(makeDate(1996, 2, 29)))", true);
  expectBool("text(toDate(makeDate(1996, 2, 29))) = toDate(makeDate(1996, 2, 29))", true);
  expectBool("toDate(makeDate(1996, 2, 29)) < text(toDate(makeDate(1996, 3, 1)))", true);
  expectStatus("toDate(makeDate(1996, 2, 29)) = \"no date here\"", kValDateKind);
  expectStatus("\"no date here\" = toTime(now())", kValDateKind);
}

TEST_F(Operators, AddressFormsOfOneUserAreEqual) {
  set("a", address("ann@sales"));
  set("b", address("Ann Lee@Sales"));
  set("c", address("bob@sales"));
  expectBool("a = b", true);
  expectBool("a <> b", false);
  expectBool("a = c", false);
  // A plain text compared with an address goes through sameUser as well, so the long form in
  // capitals still equals ann@sales.
  expectBool("a = \"ANN LEE@SALES\"", true);
}

TEST_F(Operators, WildcardMatch) {
  std::string big(1000, 'x');
  // Three characters replace three, so the length stays 1000. Position 700 lies far beyond the 255
  // characters of a short text, so the search has to work through the long one.
  big.replace(700, 3, "abc");
  AttrValue v;
  ASSERT_EQ(valSetLongText(&v, big.data(), big.size()), 0);
  set("big", v);
  struct Case {
    const char* text;
    // A pattern may match anywhere in the text, as "abc" without stars does in the long one, and
    // case is ignored. An empty pattern matches even an empty text.
    bool value;
  } cases[] = {
      {"\"hello\" match \"h*o\"", true},  {"\"hello\" match \"h?llo\"", true}, {"\"hello\" match \"x*\"", false},
      {"\"hello\" match \"\"", true},     {"\"\" match \"\"", true},           {"\"\" match \"a\"", false},
      {"big match \"abc\"", true},        {"big match \"a?c\"", true},         {"big match \"abd\"", false},
      {"\"Hello\" match \"*LL*\"", true},
  };
  for (const Case& c : cases) expectBool(c.text, c.value);
}

TEST_F(Operators, ConcatenationGrowsIntoALongText) {
  RunResult r;
  runText("repeat(\"ab\", 100) & repeat(\"cd\", 100)", &r);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.value.type, kValLongText);
  const std::string joined = textOf(r.value);
  ASSERT_EQ(joined.size(), 400u);
  // Each half has 200 characters, so positions 198 to 201 straddle the seam: "ab" ends the first
  // half and "cd" starts the second.
  EXPECT_EQ(joined.substr(198, 4), "abcd");
  expectText("\"ab\" & \"cd\"", "abcd");
}

// For two texts, membership means being contained, with case ignored. For two lists, each item on
// the left must be on the right, so list(1) - list(1), which is empty, is in any list, even an
// empty one.
TEST_F(Operators, Membership) {
  struct Case {
    const char* text;
    bool value;
  } cases[] = {
      {"5 in list(4, 5, 6)", true},
      {"7 in list(4, 5, 6)", false},
      {"list(4, 5, 6) contains 5", true},
      {"\"bc\" in \"ABCD\"", true},
      {"\"ABCD\" contains \"bc\"", true},
      {"\"bd\" in \"ABCD\"", false},
      {"(list(1) - list(1)) in list(1, 2)", true},
      {"(list(1) - list(1)) in list(1) - list(1)", true},
      {"list(4, 6) in list(4, 5, 6)", true},
      {"list(4, 7) in list(4, 5, 6)", false},
  };
  for (const Case& c : cases) expectBool(c.text, c.value);
}

TEST_F(Operators, ANameOnAnAddressBookListIsAMemberOfIt) {
  set("ann", address("ann@sales"));
  set("team", addressList({"team@sales"}));
  set("teamName", address("team@sales"));
  set("people", addressList({"ann@sales", "bob@sales"}));
  // Without the address book nobody is reached through a list.
  expectBool("ann in team", false);
  RulRunSeams s;
  s.isReachable = bookReachable;
  // Installed only after the first check, which needs the engine without an address book.
  rulSetRunSeams(&s);
  expectBool("ann in team", true);
  expectBool("ann in teamName", true);
  expectBool("team contains ann", true);
  // The book reaches ann through the team but not bob, and a list is a member only if all its
  // items are.
  expectBool("people in teamName", false);
  expectBool("ann in people", true);
  expectBool("\"Ann Lee@Sales\" in people", true);
}

// Every built-in of numbers, texts, dates, lists and type tests, called
// with an argument count it does not take: one box naming it, then 105.
TEST_F(Operators, WrongArgumentCountsAreReportedOnce) {
  struct Slot {
    uint8_t slot;
    // The slots are paired with a count they refuse; 48 stands there twice, once with too few
    // arguments and once with too many.
    uint8_t argc;
  } slots[] = {
      {2, 0},  {3, 0},  {4, 2},  {5, 1},  {6, 0},  {7, 0},  {9, 1},  {10, 1}, {11, 4}, {13, 1}, {16, 0},
      {17, 0}, {19, 2}, {21, 2}, {22, 0}, {23, 2}, {24, 0}, {25, 2}, {26, 0}, {27, 2}, {28, 0}, {29, 2},
      {30, 0}, {31, 1}, {32, 2}, {33, 0}, {34, 2}, {35, 0}, {36, 2}, {40, 0}, {41, 2}, {42, 0}, {43, 2},
      {44, 0}, {45, 2}, {46, 0}, {47, 2}, {48, 0}, {48, 8}, {52, 1}, {53, 0}, {54, 2}, {55, 0}, {56, 1},
      {57, 2}, {58, 1}, {59, 3}, {64, 0}, {87, 3}, {89, 0}, {90, 2}, {95, 3}, {96, 0},
  };
  for (const Slot& s : slots) {
    std::vector<uint8_t> body;
    // An argument is opLong with the 4-byte value 1. Built by hand, the program goes to the
    // dispatch with no compile in between; slot 48 with 8 arguments takes 40 bytes for them and 6
    // for the call and the end.
    for (uint8_t i = 0; i < s.argc; ++i) body.insert(body.end(), {opLong, 0, 0, 0, 1});
    body.insert(body.end(), {opCallBuiltin, s.argc, 0, 0, s.slot, opEnd});
    // Recording starts afresh for each slot, so the count of one box below belongs to this call
    // alone.
    win::test::RecordBoxes({});
    RunResult r;
    runProgram(programBytes(body), 4, &r);
    EXPECT_EQ(r.status, kStatusShown) << int(s.slot);
    const auto& boxes = win::test::RecordedBoxes();
    ASSERT_EQ(boxes.size(), 1u) << int(s.slot);
    uint8_t name[256] = {};
    rulBuiltinName(s.slot, name);
    EXPECT_NE(boxes[0].text.find(S(name)), std::string::npos) << int(s.slot) << " " << boxes[0].text;
    EXPECT_NE(boxes[0].text.find("wrong number"), std::string::npos) << int(s.slot);
  }
}

}  // namespace
