// List and type-test built-ins: making lists and their element types,
// items, count, find, containment, sorting, splitting, address lists, the
// type tests, and the empty test of an attribute a file-store message lacks.
#include "ms.h"
#include "msf_test_util.h"
#include "rule_bi_util.h"

using namespace ruletest;

namespace {

// A list value's elements as texts.
std::vector<std::string> elements(const AttrValue& list) {
  std::vector<std::string> out;
  // The handle still belongs to the list value; this function only reads through it and frees
  // nothing.
  ListHandle h = valGetHandle(list.payload.data());
  uint16_t n = 0;
  lstCount(h, &n);
  for (uint16_t i = 0; i < n; ++i) {
    AttrValue e;
    // The list's type is the element type plus the list bit, so masking gives each element the
    // type that shownText needs to print it.
    e.type = AttrType(list.type & kValTypeBits);
    uint8_t buffer[kValPayloadMax + 2] = {};
    uint16_t full = 0;
    EXPECT_EQ(lstGetEx(h, i, buffer, sizeof buffer, &full), 0);
    // The buffer is two bytes longer than a payload, and only the payload's length is copied into
    // the element.
    std::memcpy(e.payload.data(), buffer, kValPayloadMax);
    out.push_back(shownText(e));
  }
  return out;
}

// Adds a check for whole lists to the Builtins helpers: a rule text must run, give a list of the
// stated element type, and hold the stated elements in that order, each compared in its shown
// form.
class ListBuiltins : public Builtins {
 protected:
  void expectList(const std::string& text, uint16_t type, std::vector<std::string> items) {
    RunResult r;
    runText(text, &r);
    // A failed run ends this helper at once, because the value would then have no list handle to
    // read.
    ASSERT_EQ(r.status, 0) << text;
    EXPECT_EQ(r.value.type, uint16_t(kValListBit | type)) << text;
    EXPECT_EQ(elements(r.value), items) << text;
  }
};

TEST_F(ListBuiltins, ListsKeepTheirArgumentsInOrder) {
  expectList("list(3, 1, 2)", kValLong, {"3", "1", "2"});
  // The first argument suggests the element type and the later ones must fit it: 5 becomes a text
  // after "a". In list(5, "12") the "12" becomes a number, whereas list(5, "abc") falls back to
  // texts because "abc" cannot.
  expectList("list(\"a\", 5)", kValText, {"a", "5"});
  expectList("list(5, \"abc\")", kValText, {"5", "abc"});
  expectList("list(5, \"12\")", kValLong, {"5", "12"});
  // The expected word is made with shownText from a real boolean, so the test does not fix how
  // true is written.
  expectList("list(true)", kValBool, {shownText([] {
                 AttrValue b;
                 valSetBool(&b, true);
                 return b;
               }())});
  // A list argument: the values gathered after it go in sorted, without duplicates.
  expectList("list(9, list(4, 2), 2, 7)", kValLong, {"9", "4", "2", "7"});
  // A first argument of a type lists do not keep makes texts.
  RunResult r;
  // Subtracting a list from itself is how these rule texts write an empty list; count gives 0 for
  // it.
  runText("list(list(1) - list(1), 2)", &r);
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListBuiltins, ItemsCountFindAndContains) {
  // Positions start at 1, and find answers 0 when nothing matches. item takes either one list or
  // the values themselves, so item(1, 42) treats the single value as a list of one. find turns the
  // sought "20" into a number before comparing.
  struct Case {
    const char* text;
    int32_t value;
  } longs[] = {
      {"item(2, list(10, 20, 30))", 20}, {"item(2, 10, 20, 30)", 20}, {"item(1, 42)", 42},
      {"item(3, 10, 20, 30)", 30},       {"count(list(1, 2, 3))", 3}, {"count(list(1) - list(1))", 0},
      {"find(30, list(10, 20, 30))", 3}, {"find(40, list(10, 20, 30))", 0},
      {"find(\"20\", list(10, 20, 30))", 2},
  };
  for (const Case& c : longs) expectLong(c.text, c.value);
  expectText("item(2, \"a\", \"b\")", "b");
  RunResult nested;
  // With more than one argument the arguments are the items, so item 1 is the whole inner list and
  // the result keeps the list bit.
  runText("item(1, list(1, 2), 5)", &nested);
  EXPECT_EQ(nested.value.type, uint16_t(kValListBit | kValLong));
  // Position 0 and positions past the end are refused alike. 40000 does not fit a signed 16-bit
  // number and must not wrap into a valid position. The other rows pass a single value where a
  // list is required, or a list where find wants one value.
  struct Status {
    const char* text;
    StatusCode status;
  } statuses[] = {
      {"item(0, list(1, 2))", kRulBadPosition},     {"item(4, list(1, 2, 3))", kRulBadPosition},
      {"item(0, 1)", kRulBadPosition},              {"item(3, 10, 20)", kRulBadPosition},
      {"item(40000, 1, 2)", kRulBadPosition},       {"count(\"abc\")", kRulBadArgument},
      {"find(list(10, 20, 30), 30)", kRulBadArgument}, {"find(list(1), list(1, 2))", kRulBadArgument},
      {"containsAll(1, 2)", kRulBadArgument},       {"sort(3)", kRulBadArgument},
  };
  for (const Status& c : statuses) expectStatus(c.text, c.status);
  // An empty list is contained in every list, even in another empty one.
  expectBool("containsAll(list(1) - list(1), list(1, 2))", true);
  expectBool("containsAll(list(1) - list(1), list(1) - list(1))", true);
  // A single value may stand on the left as a list of one, but the right side has to be a list:
  // containsAll(1, 2) is refused above.
  expectBool("containsAll(2, list(1, 2))", true);
  expectBool("containsAll(list(2, 1), list(1, 2, 3))", true);
  expectBool("containsAll(list(2, 4), list(1, 2, 3))", false);
  expectBool("containsAll(\"b\", list(\"a\", \"b\"))", true);
}

TEST_F(ListBuiltins, SortAndSplit) {
  // A true second argument sorts downwards; false or no second argument sorts upwards.
  expectList("sort(list(\"b\", \"a\", \"c\"), true)", kValText, {"c", "b", "a"});
  expectList("sort(list(\"b\", \"a\", \"c\"))", kValText, {"a", "b", "c"});
  // Numbers are sorted by value: compared as texts, "10" would come before "2".
  expectList("sort(list(3, 10, 2), false)", kValLong, {"2", "3", "10"});
  expectList("split(\"a;b;c\", \";\")", kValText, {"a", "b", "c"});
  // The separator used when none is given comes from the international settings, so the texts are
  // built with whatever is set on this machine.
  const std::string sep(1, char(intlListSeparator()));
  expectList("split(\"x" + sep + "y\")", kValText, {"x", "y"});
  expectList("split(\"x" + sep + "y\", \"\")", kValText, {"x", "y"});
  expectList("addressList(\"ann@sales" + sep + "bob@hq\")", kValAddress, {"ann@sales", "bob@hq"});
}

// Ignores the text it is given and makes a list of one fixed address, so that address in the
// result proves the built-in went through the replaced parser. The new list passes to the caller
// through *out.
StatusCode parsedAddresses(const AttrValue*, ListHandle* out) {
  EXPECT_EQ(lstCreate(kValAddress, kLstVariable, 0, out), 0);
  // The first byte is the length: "parsed@x" has 8 characters.
  uint8_t one[] = {8, 'p', 'a', 'r', 's', 'e', 'd', '@', 'x'};
  return lstInsertPStr(*out, -1, one);
}

TEST_F(ListBuiltins, AddressListsGoThroughTheAddressParser) {
  RulRunSeams s;
  s.addressTextToList = parsedAddresses;
  rulSetRunSeams(&s);
  expectList("addressList(\"anything\")", kValAddress, {"parsed@x"});
}

TEST_F(ListBuiltins, TypeTests) {
  // x has no value here, so it is null and neither a number nor a date. isNumber asks whether a
  // value can be read as a number and accepts "12", while isText asks for the type held and
  // refuses 1. now() passes both isDateTime and isTime.
  struct Case {
    const char* text;
    bool value;
  } cases[] = {
      {"isNull(\"\")", true},           {"isNull(x)", true},             {"isNull(0)", false},
      {"isNull(\"a\")", false},         {"isNull(list(1) - list(1))", true},
      {"isNumber(\"12\")", true},       {"isNumber(\"1.5\")", true},     {"isNumber(\"abc\")", false},
      {"isNumber(x)", false},           {"isDate(x)", false},            {"isDate(makeDate(1996, 1, 1))", true},
      {"isDate(\"abc\")", false},       {"isDateTime(now())", true},     {"isTime(now())", true},
      {"isList(list(1))", true},        {"isList(1)", false},            {"isText(\"a\")", true},
      {"isText(1)", false},             {"isText(list(\"a\"))", false},  {"negation(true)", false},
      {"negation(1 = 2)", true},
  };
  for (const Case& c : cases) expectBool(c.text, c.value);
  // The expected status is taken from the language's own not on the same text, so the built-in and
  // the operator have to agree.
  expectStatus("negation(\"maybe\")", statusOf("not \"maybe\""));
}

// The empty test of attributes on a file-store message.
class ListOnMailbox : public MsfDrive {
 protected:
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;

  // The store is registered before msInit and the engine starts last; TearDown undoes these steps
  // in reverse.
  void SetUp() override {
    MsfDrive::SetUp();
    ASSERT_EQ(msfRegisterStore(), 0);
    ASSERT_EQ(msInit(0, 0), 0);
    engineUp(false, nullptr, &stack_, &saved_, &file_);
  }
  void TearDown() override {
    engineDown(&saved_);
    msTerm();
    MsfDrive::TearDown();
  }
};

TEST_F(ListOnMailbox, AnAbsentAttributeIsNull) {
  // Declares the types of two attributes, of which the message gets only the first; attribute 20
  // is known but absent.
  declared() = {{3, kValText}, {20, kValBool}};
  FolderHandle fh = nullptr;
  FolderRef inbox;
  ASSERT_EQ(fdrCreate(PText("Inbox").b, &fh), 0);
  ASSERT_EQ(fdrGetId(fh, &inbox), 0);
  fdrRelease(fh);
  MsgHandle m = nullptr;
  MsgId id;
  ASSERT_EQ(msgCreate(inbox, &m, &id), 0);
  AttrValue subject = text("hello");
  ASSERT_EQ(msgSet(m, 3, &subject), 0);
  // Releasing the message also fills in its id, which the identity below needs to open it as the
  // current message.
  ASSERT_EQ(msgRelease(m, &id), 0);
  RuleMessageIdentity current{inbox, id};
  ASSERT_EQ(rulOpenMessageRef(&current), 0);
  struct Case {
    NameId attr;
    bool empty;
  } cases[] = {{3, false}, {20, true}};
  for (const Case& c : cases) {
    // The reference itself is pushed, not a value read from it, so the handler has to look the
    // attribute up in the current message.
    AttrValue ref = attrRef(c.attr), result;
    ASSERT_EQ(rulPushValue(&ref), 0);
    ASSERT_EQ(rulBiIsNull(1, &result), 0) << c.attr;
    ASSERT_EQ(result.type, kValBool);
    EXPECT_EQ(result.payload[0] != 0, c.empty) << c.attr;
    bool empty = false;
    // rulValueIsEmpty is asked about the same reference and must give the same answer as the
    // built-in.
    EXPECT_EQ(rulValueIsEmpty(&ref, &empty), 0);
    EXPECT_EQ(empty, c.empty) << c.attr;
  }
  // The current message is released here, while the engine and the store are still up.
  EXPECT_EQ(rulReleaseCurrentMessage(), 0);
}

}  // namespace

namespace {

// A list's text is its elements joined, so a list of several is not empty.
TEST_F(ListBuiltins, AListIsEmptyWhenItsJoinedTextIs) {
  expectBool("isNull(list(1, 2))", false);
  expectBool("isNull(list(7))", false);
  // One empty text makes a list with a count of 1 whose joined text is empty, so it is null even
  // though it has an element.
  expectBool("isNull(list(\"\"))", true);
}

}  // namespace
