// The engine base without a message store: the value stack, variables and
// contexts, the boxes, the opcode table and instruction lengths, built-in
// dispatch and dialogs, and the resource texts against their callers.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "rule_test_util.h"

using namespace ruletest;

namespace {

// Works the engine's base through its own entry points and compares stack room, types, payload
// bytes and recorded boxes after each step. Stack, Variables, Contexts and Dispatch add nothing to
// Engine; they only group tests that need the engine up, while the tests on formats, opcodes and
// resources run without it. Dispatch tests replace built-in handlers and must take the replacement
// back, because overrides and gCalls are shared between tests. Values holding a handle change
// owner on the way: a raw pop returns the handle that was pushed, a peek makes a copy to free, and
// setting a variable hands the value over.
class Stack : public Engine {};

// A long text of n characters.
AttrValue longText(size_t n, char c = 'x') {
  // The returned value owns a handle. The test that asks for one has to free it or pass it on, for
  // example to rulSetVariable.
  AttrValue v;
  std::string s(n, c);
  EXPECT_EQ(valSetLongText(&v, s.data(), s.size()), 0);
  return v;
}

TEST_F(Stack, EdgeCases) {
  // A 4-character text: type word and payload 7 bytes, made even, and the
  // size word.
  AttrValue t = text("abcd");
  ASSERT_EQ(rulPushValue(&t), 0);
  EXPECT_EQ(rulStackFree(), kRulStackBytes - 10);
  AttrValue back;
  // Popping gives back the padding and the size word as well, so the room returns to its full
  // size.
  ASSERT_EQ(rulPopRaw(&back), 0);
  EXPECT_EQ(rulStackFree(), kRulStackBytes);

  // Fill with 262-byte entries (260-byte values) until the next one fails.
  AttrValue big = text(std::string(255, 'y'));
  big.type = kValIndirect;  // a fixed 258-byte payload
  int pushed = 0;
  while (rulPush(&big, kRulSlotBytes) == 0) ++pushed;
  EXPECT_EQ(pushed, 3);  // 3 x 262 = 786; a fourth needs more than the 238 left
  const uint16_t left = rulStackFree();
  // What would use the last free bytes fails too, and changes nothing.
  AttrValue fit;
  fit.type = kValText;
  // An entry costs its size plus a 2-byte size word. With 238 bytes left, 236 + 2 would fill the
  // stack exactly and is refused; 234 + 2 is accepted and leaves 2.
  EXPECT_EQ(rulPush(&fit, uint16_t(left - 2)), kRulStackFull);
  EXPECT_EQ(rulStackFree(), left);
  EXPECT_EQ(rulPush(&fit, uint16_t(left - 4)), 0);
  EXPECT_EQ(rulStackFree(), 2);
  // Runs to pushed inclusive, since the small entry pushed after the large ones has to come off
  // too.
  for (int i = 0; i <= pushed; ++i) ASSERT_EQ(rulPopRaw(&back), 0);

  // An empty stack gives 93 and an empty slot.
  back = text("left over");
  EXPECT_EQ(rulPopRaw(&back), kRulBadProgram);
  EXPECT_EQ(back.type, kValEmpty);
  EXPECT_EQ(rulPop(&back), kRulBadProgram);
  // Starts at 5 for the same reason: the 0 below has to come from the call.
  int16_t n16 = 5;
  EXPECT_EQ(rulPopLong(&n16), kRulBadProgram);
  EXPECT_EQ(n16, 0);
  EXPECT_EQ(rulPeek(0, &back), kRulBadProgram);

  // The low 16 bits of a long.
  struct { int32_t in; int16_t out; } longs[] = {{70000, 4464}, {-1, -1}, {65535, -1}, {32768, -32768}, {12, 12}};
  for (const auto& c : longs) {
    AttrValue v = longValue(c.in);
    ASSERT_EQ(rulPushValue(&v), 0);
    EXPECT_EQ(rulPopLong(&n16), 0);
    EXPECT_EQ(n16, c.out) << c.in;
  }

  // A 300-character long text as text: cut with tolerance, 103 without.
  for (bool tolerate : {true, false}) {
    // A short text has a one-byte length, so 255 of the 300 characters are the most that fit.
    // Tolerance decides whether that cut is accepted or reported as kValCut.
    AttrValue lt = longText(300);
    ASSERT_EQ(rulPushValue(&lt), 0);
    AttrValue out;
    EXPECT_EQ(rulPopText(&out, tolerate), tolerate ? 0 : kValCut);
    if (tolerate) {
      EXPECT_EQ(out.type, kValText);
      EXPECT_EQ(S(out.payload.data()), std::string(255, 'x'));
    } else {
      EXPECT_EQ(out.type, kValLong);  // freed: nothing left to release
    }
    valFree(&out);
    EXPECT_EQ(rulStackFree(), kRulStackBytes);
  }

  // An empty folder argument: no folder, no handle, 0.
  AttrValue empty;
  valSetEmpty(&empty);
  ASSERT_EQ(rulPushValue(&empty), 0);
  // Reference and handle start non-zero, so the zeros and the null checked below can only come
  // from the call.
  FolderRef ref{7, 7};
  FolderHandle fh = reinterpret_cast<FolderHandle>(&ref);
  EXPECT_EQ(rulPopFolderRef(&ref, &fh), 0);
  EXPECT_EQ(ref.id, 0u);
  EXPECT_EQ(ref.second, 0u);
  EXPECT_EQ(fh, nullptr);

  // Peeking at depth 1 copies the second entry; the copy owns its handle.
  AttrValue second = longText(40, 's');
  AttrValue top = longValue(9);
  ASSERT_EQ(rulPushValue(&second), 0);
  ASSERT_EQ(rulPushValue(&top), 0);
  const uint16_t before = rulStackFree();
  AttrValue copy;
  ASSERT_EQ(rulPeek(1, &copy), 0);
  EXPECT_EQ(rulStackFree(), before);
  EXPECT_EQ(copy.type, kValLongText);
  // Different handles show that the peek duplicated the text. With a shared handle, freeing the
  // copy would pull the text out from under the entry still on the stack.
  EXPECT_NE(valGetHandle(copy.payload.data()), valGetHandle(second.payload.data()));
  valFree(&copy);  // the entry on the stack keeps its own
  ASSERT_EQ(rulPopRaw(&back), 0);
  EXPECT_EQ(valLongOf(back), 9);
  ASSERT_EQ(rulPopRaw(&back), 0);
  // The long text is still whole after the copy was freed, so the entry had kept its own handle.
  EXPECT_EQ(valBytesOf(back), std::vector<uint8_t>(40, 's'));
  valFree(&back);
}

// Every type comes back as it went: push, peek, pop.
TEST_F(Stack, EveryTypeRoundTrips) {
  // Owns the handles of all values until the last loop. Adding v copies only its fields, and the
  // next setter then gives v a new content without touching the stored one.
  std::vector<AttrValue> values;
  values.push_back(longValue(-123456));
  AttrValue v;
  valSetBool(&v, true);
  values.push_back(v);
  valSetTime(&v, kValDateTime, 500000000);
  values.push_back(v);
  values.push_back(attrRef(3));
  values.push_back(text("a text of some length"));
  values.push_back(text(""));
  values.push_back(longText(1000, 'L'));
  rulSetErrorValue(&v, 1083);
  values.push_back(v);
  valSetEmpty(&v);
  values.push_back(v);
  valSetTime(&v, kValDate, 499996800);
  values.push_back(v);
  valSetTime(&v, kValTime, 3600);
  values.push_back(v);
  // Cleared before type and payload are filled by hand, so nothing of the previous value is
  // carried over.
  v = AttrValue{};
  v.type = kValFolderRef;
  valPut32(v.payload.data(), 0x12345678);
  valPut32(v.payload.data() + 4, 9);
  values.push_back(v);
  v = AttrValue{};
  v.type = kValMessageRef;
  // Gives 26 different bytes, 1, 8, 15 and so on up to 176, so a shifted or shortened payload
  // cannot compare equal.
  for (int i = 0; i < 26; ++i) v.payload[size_t(i)] = uint8_t(i * 7 + 1);
  values.push_back(v);
  valSetDecimal(&v, decimal::DecimalNumber{});
  values.push_back(v);
  ListHandle list = nullptr;
  ASSERT_EQ(lstCreate(kValText, kLstVariable, 0, &list), 0);
  ASSERT_EQ(lstInsertPStr(list, -1, P("one").data()), 0);
  ASSERT_EQ(lstInsertPStr(list, -1, P("two").data()), 0);
  ASSERT_EQ(valSetList(&v, list), 0);
  values.push_back(v);

  for (const AttrValue& original : values) {
    SCOPED_TRACE(original.type);
    // Only the bytes the type really uses are compared; what lies behind them in the fixed payload
    // array says nothing.
    const size_t size = size_t(valPayloadSize(&original));
    ASSERT_EQ(rulPushValue(&original), 0);
    AttrValue peeked, popped;
    ASSERT_EQ(rulPeek(0, &peeked), 0);
    ASSERT_EQ(rulPopRaw(&popped), 0);
    EXPECT_EQ(popped.type, original.type);
    // Equal bytes include the handle itself: a raw pop gives back the very handle pushed.
    // Therefore popped is not freed here, as the original in the vector releases it at the end.
    EXPECT_EQ(0, std::memcmp(popped.payload.data(), original.payload.data(), size));
    EXPECT_EQ(peeked.type, original.type);
    // Lists are left out of valCompare and checked by their element count below.
    if (!(original.type & kValListBit)) {
      EXPECT_EQ(valCompare(&peeked, &original), 0);
    }
    if (original.type == kValLongText) {
      EXPECT_EQ(valBytesOf(peeked), valBytesOf(original));
    }
    if (original.type & kValListBit) {
      uint16_t count = 0;
      ASSERT_EQ(lstCount(valGetHandle(peeked.payload.data()), &count), 0);
      EXPECT_EQ(count, 2);
    }
    // The peeked value has its own copy of any handle, so it is freed in each round.
    valFree(&peeked);
    EXPECT_EQ(rulStackFree(), kRulStackBytes);
  }
  for (AttrValue& x : values) valFree(&x);
}

// Typed pops free what they took when the conversion fails.
TEST_F(Stack, FailedTypedPopsLeaveNothing) {
  struct Case { AttrValue value; TypeMask mask; } cases[] = {
      {longText(20), valMask({kValFolderRef})},
      {text("not a number"), valMask({kValLong})},
  };
  for (auto& c : cases) {
    ASSERT_EQ(rulPushValue(&c.value), 0);
    AttrValue out;
    StatusCode st = rulPopTyped(&out, c.mask);
    EXPECT_NE(st, 0);
    EXPECT_TRUE(out.type == kValLong || out.type == kValEmpty);
    // The entry is gone although the conversion failed, so a caller must not try to pop it a
    // second time.
    EXPECT_EQ(rulStackFree(), kRulStackBytes);
  }
}

// Conversion happens in place. Leading blanks go and a run of blanks shrinks to one; a text too
// long for the short form gives kValCut.
TEST_F(Stack, PlainText) {
  struct Case { AttrValue in; StatusCode want; std::string out; } cases[] = {
      {text("  two   words here"), 0, "two words here"},
      {longValue(-12), 0, "-12"},
      {longText(300), kValCut, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(rulValueToPlainText(&c.in), c.want);
    if (c.want == 0) {
      EXPECT_EQ(S(c.in.payload.data()), c.out);
    }
    // Runs after failures as well, where the value may still hold its long text.
    valFree(&c.in);
  }
}

class Variables : public Engine {};

TEST_F(Variables, Scopes) {
  const uint16_t a = 300, b = 301, g = 302;
  // Read before any write: empty, no error.
  AttrValue out = longValue(1);
  EXPECT_EQ(rulGetVariable(a, &out), 0);
  EXPECT_EQ(out.type, kValEmpty);

  // A program with local variables runs: a new variable goes to the
  // context list all the same.
  AttrValue ref = attrRef(b);
  // A declaration takes its names from the stack as attribute references, and the count says how
  // many to take. Here one is pushed and one is declared.
  ASSERT_EQ(rulPushValue(&ref), 0);
  ASSERT_EQ(rulDeclareVariables(kRulLocal, 1), 0);
  AttrValue v = longValue(5);
  ASSERT_EQ(rulSetVariable(a, &v), 0);
  EXPECT_EQ(v.type, kValEmpty);  // handed over
  ListHandle list = nullptr;
  int32_t index = -1;
  // rulFindVariable also tells which list holds the variable, which is how the test can tell a
  // context variable from a local one.
  ASSERT_EQ(rulFindVariable(a, &out, &list, &index), 0);
  EXPECT_EQ(list, rulCurrentContext()->contextVariables);
  EXPECT_EQ(valLongOf(out), 5);

  // Writing a variable that exists as a local replaces the local.
  AttrValue lt = longText(50, 'q');
  // The value is handed over here, so lt can be filled again below without freeing it first.
  ASSERT_EQ(rulSetVariable(b, &lt), 0);
  ASSERT_EQ(rulFindVariable(b, &out, &list, &index), 0);
  EXPECT_EQ(list, rulCurrentContext()->localVariables);
  AttrValue read;
  ASSERT_EQ(rulGetVariable(b, &read), 0);
  EXPECT_EQ(valBytesOf(read), std::vector<uint8_t>(50, 'q'));
  valFree(&read);  // a copy: the variable keeps its own
  lt = longText(5, 'r');
  ASSERT_EQ(rulSetVariable(b, &lt), 0);  // the old long text is freed
  ASSERT_EQ(rulGetVariable(b, &read), 0);
  EXPECT_EQ(valBytesOf(read), std::vector<uint8_t>(5, 'r'));
  valFree(&read);

  // A global declared twice keeps its value.
  ref = attrRef(g);
  ASSERT_EQ(rulPushValue(&ref), 0);
  ASSERT_EQ(rulDeclareVariables(kRulGlobal, 1), 0);
  v = text("kept");
  ASSERT_EQ(rulSetVariable(g, &v), 0);
  // The first declaration consumed the reference, so the name is pushed again before the second
  // one.
  ASSERT_EQ(rulPushValue(&ref), 0);
  ASSERT_EQ(rulDeclareVariables(kRulGlobal, 1), 0);
  ASSERT_EQ(rulGetVariable(g, &read), 0);
  EXPECT_EQ(S(read.payload.data()), "kept");
  EXPECT_EQ(rulStackFree(), kRulStackBytes);

  // An attribute reference to a variable name resolves to the variable.
  NameId named = 0;
  // Looked up without kNmtLookupOnly, unlike the predefined names further down, because this name
  // is the test's own.
  ASSERT_EQ(nmtLookup(P("counter").data(), kNmtVariableName, 0, 0, &named), 0);
  v = longValue(77);
  ASSERT_EQ(rulSetVariable(named, &v), 0);
  ref = attrRef(named);
  ASSERT_EQ(rulPushValue(&ref), 0);
  // rulPop resolves the reference and yields the variable's value. rulPopRaw would return the
  // reference itself, as the round trip of attrRef(3) shows.
  ASSERT_EQ(rulPop(&read), 0);
  EXPECT_EQ(read.type, kValLong);
  EXPECT_EQ(valLongOf(read), 77);
}

TEST_F(Variables, DdeTimeoutIsHeldHere) {
  AttrValue out;
  // Nothing has been written yet, so 2000 is the starting value.
  ASSERT_EQ(rulGetVariable(kRulVarDdeTimeout, &out), 0);
  EXPECT_EQ(valLongOf(out), 2000);
  struct Case { AttrValue in; int32_t reads; } cases[] = {
      {longValue(500), 1000}, {longValue(-5), 1000}, {longValue(5000), 5000},
      {text("1500"), 1500},   {longValue(999), 1000}, {longValue(1000), 1000},
  };
  // Values below 1000 are raised to 1000: 500, -5 and 999 all read back as 1000, while 1000 and
  // 5000 stay. A text that is a number is converted, and the result reads as a long.
  for (auto& c : cases) {
    ASSERT_EQ(rulSetVariable(kRulVarDdeTimeout, &c.in), 0);
    ASSERT_EQ(rulGetVariable(kRulVarDdeTimeout, &out), 0);
    EXPECT_EQ(out.type, kValLong);
    EXPECT_EQ(valLongOf(out), c.reads);
  }
  // Not a number: refused, the time-out stays.
  AttrValue bad = text("soon");
  EXPECT_NE(rulSetVariable(kRulVarDdeTimeout, &bad), 0);
  ASSERT_EQ(rulGetVariable(kRulVarDdeTimeout, &out), 0);
  // 1000 is what the last case above left behind; the refused text did not disturb it.
  EXPECT_EQ(valLongOf(out), 1000);
}

TEST_F(Variables, ClipboardAndDirectoryReachTheirModule) {
  // The clipboard variable keeps what was set in it.
  AttrValue v = text("from a rule");
  ASSERT_EQ(rulSetVariable(kRulVarClipboard, &v), 0);
  AttrValue out = longValue(3);
  ASSERT_EQ(rulGetVariable(kRulVarClipboard, &out), 0);
  // A short text went in and a long text comes out, so the value passed through the clipboard and
  // was not simply kept as a variable.
  EXPECT_EQ(out.type, kValLongText);  // read back as the clipboard gives it
  valFree(&out);
  // The current directory reads as a text.
  AttrValue dir = longValue(3);
  EXPECT_EQ(rulGetVariable(kRulVarCurrentDir, &dir), 0);
  EXPECT_EQ(dir.type, kValText);
  valFree(&dir);
  // The test clipboard outlives the fixture, so its content is cleared for whatever runs next.
  win::test::ResetClipboard();
}

TEST_F(Variables, PredefinedNamesAreVariables) {
  struct Case { uint16_t number; const char* name; } cases[] = {
      {40, "clipboard"}, {41, "lastStatus"}, {42, "currentDirectory"},
      {44, "ddeTopic"},  {45, "ddeItem"},    {46, "ddeTimeout"},
  };
  for (const auto& c : cases) {
    // Large enough for any name with a one-byte length: the length byte and up to 255 characters.
    uint8_t name[256];
    NameKind kind = 0;
    ASSERT_EQ(nmtGetName(c.number, name, &kind), 0) << c.number;
    EXPECT_EQ(S(name), c.name);
    EXPECT_EQ(kind, kNmtVariableName);
    NameId id = 0;
    // Lookup only: the name must already be there under its fixed number, and the test must not
    // create it by asking.
    EXPECT_EQ(nmtLookup(P(c.name).data(), kNmtVariableName, kNmtLookupOnly, 0, &id), 0);
    EXPECT_EQ(id, c.number);
  }
}

class Contexts : public Engine {};

TEST_F(Contexts, SelectionTravelsWithTheContext) {
  RuleEngineContext* a = rulCurrentContext();
  RuleEngineContext* b = nullptr;
  ASSERT_EQ(rulNewContext(7, &b), 0);
  EXPECT_EQ(b->tag, 7);
  // The selection is one live value outside the contexts. Switching stores it in the context being
  // left and loads that of the context entered, so each context finds its own again.
  rdbSelection() = RuleSelection{1, 10, 0, 100, 3};
  // The switch returns the context that was current before, which lets a caller go back
  // afterwards.
  EXPECT_EQ(rulSwitchContext(b), a);
  rdbSelection() = RuleSelection{2, 20, 0, 200, 4};
  EXPECT_EQ(rulSwitchContext(a), b);
  // The 10, 100 and 3 set while a was current are back, although b's 20, 200 and 4 were written
  // over the live selection in between.
  EXPECT_EQ(rdbSelection().setId, 10u);
  EXPECT_EQ(rdbSelection().ruleId, 100u);
  EXPECT_EQ(rdbSelection().itemPosition, 3);
  EXPECT_EQ(rulSwitchContext(b), a);
  EXPECT_EQ(rdbSelection().setId, 20u);
  rulSwitchContext(a);
  // Context variables belong to their context.
  AttrValue v = longValue(1);
  ASSERT_EQ(rulSetVariable(500, &v), 0);
  rulSwitchContext(b);
  AttrValue out;
  EXPECT_EQ(rulFindVariable(500, &out, nullptr, nullptr), kStatusNotFound);
  // Goes back to a before b is freed, so the current context is never the one being released.
  rulSwitchContext(a);
  EXPECT_EQ(rulFreeContext(b), 0);
  EXPECT_EQ(rulCurrentContext(), a);
}

TEST_F(Contexts, QuietModeShowsNothing) {
  struct Case { bool quiet; std::vector<int16_t> answers; bool yes; size_t boxes; } cases[] = {
      {true, {win::IDYES}, false, 0},
      {false, {win::IDYES}, true, 1},
      {false, {win::IDNO}, false, 1},
  };
  for (const auto& c : cases) {
    // Queues the answers and starts a new record. In the quiet case the queued yes must stay
    // unused.
    win::test::RecordBoxes(c.answers);
    rulCurrentContext()->quiet = c.quiet ? 1 : 0;
    // A quiet context answers no without asking, so a rule running unattended does not take the
    // yes branch.
    EXPECT_EQ(rulAskYesNo(1, {"Go on?"}), c.yes);
    rulShowError(1, {"wrong"});
    rulShowInfo(1, {"said"});
    rulShowWarning("careful");
    const auto& boxes = win::test::RecordedBoxes();
    // Four calls, one box each: the question, error, information and warning. Quiet expects none
    // of them.
    ASSERT_EQ(boxes.size(), c.boxes * 4);
    if (!c.quiet) {
      EXPECT_EQ(boxes[0].text, "Go on?");
      EXPECT_EQ(boxes[0].caption, "Rules");
      EXPECT_EQ(boxes[0].style, win::MB_ICONQUESTION | win::MB_YESNO);
      // The message text comes from the string list, and the argument fills its placeholder.
      EXPECT_EQ(boxes[1].text, "The rule could not go on. wrong");
      EXPECT_EQ(boxes[1].caption, "Rule error");
      EXPECT_EQ(boxes[1].style, win::MB_ICONHAND | win::MB_OK);
      EXPECT_EQ(boxes[2].style, win::MB_ICONQUESTION | win::MB_OK);
      EXPECT_EQ(boxes[3].text, "careful");
      EXPECT_EQ(boxes[3].style, win::MB_ICONEXCLAMATION | win::MB_OK);
    }
  }
}

// A conversion is replaced only when the next argument fits its kind; otherwise it stays in the
// text as written. "%d" given a text remains "%d", and a "%s" without an argument remains "%s".
// "%n" and "%p" are left alone and use up no argument, so in the same format 42 still goes to
// "%5d".
TEST(RuleFormat, ConversionsTakeOnlyTheirKind) {
  struct Case { const char* format; std::vector<RulBoxArg> args; const char* want; } cases[] = {
      {"%s and %d", {RulBoxArg("x"), RulBoxArg(5)}, "x and 5"},
      {"%d", {RulBoxArg("text")}, "%d"},
      {"%s", {RulBoxArg(3)}, "%s"},
      {"%s %s", {RulBoxArg("one")}, "one %s"},
      {"100%% %lu %x", {RulBoxArg(-1), RulBoxArg(255)}, "100% 4294967295 ff"},
      {"%n%p%5d|%-3s|", {RulBoxArg(42), RulBoxArg("a")}, "%n%p   42|a  |"},
      {"%", {}, "%"},
      {"[%05d] [%-4d] [%3s]", {RulBoxArg(-42), RulBoxArg(7)}, "[-0042] [7   ] [%3s]"},
  };
  for (const auto& c : cases) {
    char out[256];
    // The list is rebuilt as an initializer list of the same arguments.
    switch (c.args.size()) {
      // An initializer list cannot be built from a vector of varying length, so each argument
      // count has its own call.
      case 0: rulFormatMessage(out, sizeof out, c.format, {}); break;
      case 1: rulFormatMessage(out, sizeof out, c.format, {c.args[0]}); break;
      // Covers exactly two arguments; a case with three would lose the last one and needs its own
      // branch.
      default: rulFormatMessage(out, sizeof out, c.format, {c.args[0], c.args[1]}); break;
    }
    EXPECT_STREQ(out, c.want) << c.format;
  }
}

// ---- opcode table ---------------------------------------------------------------------

struct OpRow { int op; const char* name; const char* cls; const char* operands; };
// The opcode table as written in the program format's description.
const OpRow kOps[] = {
    {0, "opLong", "literal", "i32"},
    {1, "opNull", "literal", "-"},
    {2, "opDate", "literal", "tag u8, 8-byte value"},
    {3, "opDateTime", "literal", "tag u8, 8-byte value"},
    {4, "opTrue", "literal", "-"},
    {5, "opFalse", "literal", "-"},
    {6, "opAttrRef", "literal", "u16 name number"},
    {7, "opTime", "literal", "tag u8, 8-byte value"},
    {8, "opKeyNull8", "literal", "-"},
    {9, "opKeyTrue9", "literal", "-"},
    {10, "opKeyFalse10", "literal", "-"},
    {11, "opMarker11", "marker", "-"},
    {12, "opParen", "marker", "-"},
    {13, "opPlus", "prefix", "-"},
    {14, "opNegate", "prefix", "-"},
    {15, "opNot", "prefix, logical", "-"},
    {16, "opAnd", "logical", "-"},
    {17, "opOr", "logical", "-"},
    {18, "opEqual", "infix, comparison", "-"},
    {19, "opNotEqual", "infix, comparison", "-"},
    {20, "opLess", "infix, comparison", "-"},
    {21, "opLessEqual", "infix, comparison", "-"},
    {22, "opGreater", "infix, comparison", "-"},
    {23, "opGreaterEqual", "infix, comparison", "-"},
    {24, "opContains", "infix, text", "-"},
    {25, "opMatch", "infix, text", "-"},
    {26, "opDecimal", "literal", "14-byte decimal"},
    {27, "opConcat", "infix, text", "-"},
    {28, "opAdd", "infix, arithmetic", "-"},
    {29, "opSubtract", "infix, arithmetic", "-"},
    {30, "opMultiply", "infix, arithmetic", "-"},
    {31, "opDivide", "infix, arithmetic", "-"},
    {32, "opPower", "infix, arithmetic", "-"},
    {33, "opIn", "infix", "-"},
    {34, "opComment", "marker", "u8 length, text"},
    {35, "opSectionMark", "marker", "-"},
    {36, "opBlockEnd", "marker", "u8 count"},
    {37, "opSetTrace", "statement", "-"},
    {38, "opSelectPrinter", "statement", "-"},
    {39, "opComposeAndSend", "statement", "-"},
    {40, "opComposeAndSend2", "statement", "-"},
    {41, "opSearch", "statement", "-"},
    {42, "opAppendBody", "statement", "-"},
    {43, "opSelectMessage", "statement", "-"},
    {44, "opSelectUi2", "statement", "-"},
    {45, "opFileInFolder3", "statement", "-"},
    {46, "opCreateFolder", "statement", "-"},
    {47, "opRenameFolder", "statement", "-"},
    {48, "opFileInFolder", "statement", "-"},
    {49, "opCopyToFolder", "statement", "-"},
    {50, "opEmptyFolder", "statement", "-"},
    {51, "opAttachFile", "statement", "-"},
    {52, "opSaveAttachment", "statement", "-"},
    {53, "opPrintToFile", "statement", "-"},
    {54, "opAppendToFile", "statement", "-"},
    {55, "opAssign", "statement", "-"},
    {56, "opClear", "statement", "-"},
    {57, "opBeep", "statement", "-"},
    {58, "opAlert", "statement", "-"},
    {59, "opExit", "statement", "-"},
    {60, "opEnd", "special", "-"},
    {61, "opResolveNames", "statement", "-"},
    {62, "opMarker62", "marker", "-"},
    {63, "opCallBuiltin", "special", "argc u8, kind u8, index u16"},
    {64, "opDeleteFolder", "statement", "-"},
    {65, "opEmptyFolder2", "statement", "-"},
    {66, "opMarker66", "marker", "-"},
    {67, "opMarker67", "marker", "-"},
    {68, "opClientStatement", "statement", "-"},
    {69, "opClientStatement2", "statement", "-"},
    {70, "opMarker70", "marker", "-"},
    {71, "opPrint", "statement", "-"},
    {72, "opPrintFolder", "statement", "-"},
    {73, "opJumpIfTrueKeep", "jump", "u16 offset"},
    {74, "opJumpIfFalseKeep", "jump", "u16 offset"},
    {75, "opJumpIfTrue", "jump", "u16 offset"},
    {76, "opJumpIfFalse", "jump", "u16 offset"},
    {77, "opSpecial77", "special", "-"},
    {78, "opSpecial78", "special", "-"},
    {79, "opJump", "jump", "u16 offset"},
    {80, "opEndIfMarkShort", "marker", "count u8"},
    {81, "opMarker81", "marker", "-"},
    {82, "opReadMessageFile", "statement", "-"},
    {83, "opSendMessage", "statement", "-"},
    {84, "opMarker84", "marker", "-"},
    {85, "opMarker85", "marker", "-"},
    {86, "opMarker86", "marker", "-"},
    {87, "opMarker87", "marker", "-"},
    {88, "opMarker88", "marker", "-"},
    {89, "opMarker89", "marker", "-"},
    {90, "opBetween", "special", "-"},
    {91, "opMarker91", "marker", "-"},
    {92, "opMarker92", "marker", "-"},
    {93, "opMarker93", "marker", "-"},
    {94, "opMarker94", "marker", "-"},
    {95, "opPop", "special", "-"},
    {96, "opKeyNull96", "literal", "-"},
    {97, "opKeyNull97", "literal", "-"},
    {98, "opKeyTrue98", "literal", "-"},
    {99, "opKeyFalse99", "literal", "-"},
    {100, "opKeyFalse100", "literal", "-"},
    {101, "opKeyTrue101", "literal", "-"},
    {102, "opKeyFalse102", "literal", "-"},
    {103, "opText", "literal", "tag u8, u8 length, bytes"},
    {104, "opTypedText", "literal", "kind u8, u8 length, bytes"},
    {105, "opKeyTrue105", "literal", "-"},
    {106, "opKeyFalse106", "literal", "-"},
    {107, "opKeyTrue107", "literal", "-"},
    {108, "opKeyTrue108", "literal", "-"},
    {109, "opKeyFalse109", "literal", "-"},
    {110, "opKeyFalse110", "literal", "-"},
    {111, "opKeyTrue111", "literal", "-"},
    {112, "opStatus", "statement", "-"},
    {113, "opTickle", "statement", "-"},
    {114, "opLaunch", "statement", "-"},
    {115, "opLaunchKeys", "statement", "-"},
    {116, "opAlert2", "statement", "-"},
    {117, "opExitIf", "statement", "-"},
    {118, "opMakeCurrent", "statement", "-"},
    {119, "opWriteFields", "statement", "-"},
    {120, "opImport", "statement", "-"},
    {121, "opSelectMessage2", "statement", "-"},
    {122, "opRedirect", "statement", "-"},
    {123, "opDeclareLocal", "statement", "count u8"},
    {124, "opDeclareContext", "statement", "count u8"},
    {125, "opDeclareGlobal", "statement", "count u8"},
    {126, "opStatement126", "statement", "-"},
    {127, "opStatement127", "statement", "-"},
    {128, "opDdeInitiate", "DDE", "-"},
    {129, "opDdeTerminate", "DDE", "-"},
    {130, "opDdeExecute", "DDE", "-"},
    {131, "opDdePoke", "DDE", "-"},
    {132, "opDdeRequest", "DDE", "-"},
    {133, "opDdeAdviseStart", "DDE", "-"},
    {134, "opDdeAdviseStop", "DDE", "-"},
    {135, "opDde135", "DDE", "-"},
    {136, "opClientOnly136", "client-only", "-"},
    {137, "opClientOnly137", "client-only", "-"},
    {138, "opIfMark", "marker", "-"},
    {139, "opElseMarkShort", "marker", "count u8"},
    {140, "opWhileEnd", "marker", "-"},
    {141, "opLoopEndMarkShort", "marker", "count u8"},
    {142, "opCallAddIn", "special", "argc u8, kind u8, index u16 (0xFFFF)"},
    {143, "opEndForEachMessage", "special", "-"},
    {144, "opForEachBegin", "special", "kind u8"},
    {145, "opForEachNext", "special", "-"},
    {146, "opBlockEndLong", "marker", "count u16"},
    {147, "opElseMark", "marker", "count u16"},
    {148, "opEndIfMark", "marker", "count u16"},
    {149, "opLoopEndMark", "marker", "count u16"},
    {150, "opEndForEachFolder", "special", "-"},
    {151, "opEndForEachElement", "special", "-"},
    {152, "opEndForEachNumber", "special", "-"},
    {153, "opLaunchEx", "statement", "-"},
    {154, "opLaunchKeysEx", "statement", "-"},
    {155, "opKeyTrue155", "literal", "-"},
    {156, "opKeyFalse156", "literal", "-"},
    {157, "opKeyTrue157", "literal", "-"},
    {158, "opKeyFalse158", "literal", "-"},
    {159, "opClientService", "statement", "-"},
    {160, "opKeyFalse160", "literal", "-"},
    {161, "opKeyTrue161", "literal", "-"},
    {162, "opKeyTrue162", "literal", "-"},
    {163, "opMarker163", "marker", "-"},
    {164, "opBlockCountMark", "marker", "count u16"},
    {165, "opRepeatEnd", "marker", "-"},
    {166, "opExitLoopMark", "marker", "-"},
    {167, "opQuit", "statement", "-"},
    {168, "opLaunchKeys2", "statement", "-"},
    {169, "opMarker169", "marker", "-"},
    {170, "opMarker170", "marker", "-"},
    {171, "opClientService2", "statement", "-"},
    {172, "opRemoteMhs", "statement", "count u8"},
    {173, "opNamedConst2", "literal", "u16 number"},
    {174, "opNamedConst", "literal", "u16 number"},
    {175, "opDeleteMessage", "statement", "-"},
};

// Gives the two attribute bytes a class stands for. Combined classes add bits: infix is 0x04, so a
// comparison is 0x84, a text operator 0x44 and an arithmetic one 0x14, while "prefix, logical" is
// 0x02 with 0x08. Jumps, statements, special, DDE and client-only opcodes are marked in the second
// byte.
void expectedClass(const std::string& cls, uint8_t* b0, uint8_t* b1) {
  *b0 = 0;
  *b1 = 0;
  // The chain ends in a reported failure, so a mistyped class in the table is noticed instead of
  // passing as two zero bytes.
  if (cls == "literal") *b0 = 0x20;
  else if (cls == "marker") *b0 = 0x01;
  else if (cls == "prefix") *b0 = 0x02;
  else if (cls == "prefix, logical") *b0 = 0x0A;
  else if (cls == "logical") *b0 = 0x08;
  else if (cls == "infix") *b0 = 0x04;
  else if (cls == "infix, comparison") *b0 = 0x84;
  else if (cls == "infix, text") *b0 = 0x44;
  else if (cls == "infix, arithmetic") *b0 = 0x14;
  else if (cls == "jump") *b1 = 0x01;
  else if (cls == "statement") *b1 = 0x02;
  else if (cls == "special") *b1 = 0x04;
  else if (cls == "DDE") *b1 = 0x08;
  else if (cls == "client-only") *b1 = 0x10;
  else ADD_FAILURE() << "class " << cls;
}

// Length from the operand column; -1: one byte of the operands gives it.
int expectedLength(int op, const std::string& operands) {
  // opEnd has length 0, so a walk that adds lengths stays on it. It is tested before its "-"
  // operand column, which would give 1.
  if (op == 60) return 0;
  if (operands == "-") return 1;
  if (operands == "i32") return 5;
  // One opcode byte, one tag byte and the 8-byte value: 1 + 1 + 8 = 10.
  if (operands == "tag u8, 8-byte value") return 10;
  if (operands == "14-byte decimal") return 15;
  // Compared by its beginning only, because the row of opCallAddIn adds the index value after the
  // same words.
  if (operands.rfind("argc u8, kind u8, index u16", 0) == 0) return 5;
  if (operands == "u8 count" || operands == "count u8" || operands == "kind u8") return 2;
  if (operands == "count u16" || operands == "u16 offset" || operands == "u16 number" ||
      operands == "u16 name number")
    return 3;
  // Left over are the comment and the two text literals, whose length lies in the instruction
  // itself.
  return -1;
}

TEST(Opcodes, ClassesNamesAndLengths) {
  // Rows and opcodes must agree in number, so an opcode added to the engine without a row here
  // fails at once.
  ASSERT_EQ(sizeof kOps / sizeof kOps[0], size_t(kRulOpcodeCount));
  for (const OpRow& r : kOps) {
    SCOPED_TRACE(r.name);
    uint8_t b0 = 0, b1 = 0;
    expectedClass(r.cls, &b0, &b1);
    EXPECT_EQ(OpcodeAttributes[r.op][0], b0);
    EXPECT_EQ(OpcodeAttributes[r.op][1], b1);
    EXPECT_STREQ(rulOpcodeName(uint8_t(r.op)), r.name);
    // The instruction with room to spare after it (zero bytes are opLong,
    // not a marker): its own length only.
    std::vector<uint8_t> code(300, 0);
    code[0] = uint8_t(r.op);
    int want = expectedLength(r.op, r.operands);
    if (want < 0) {
      // A comment has its length directly after the opcode; the text literals have a tag or kind
      // byte first, so theirs is at 2.
      const size_t lengthAt = r.op == opComment ? 1 : 2;
      code[lengthAt] = 7;
      // Opcode, the bytes up to and including the length, then 7 characters: 9 for a comment and
      // 10 for a text literal.
      want = int(lengthAt) + 1 + 7;
    }
    StatusCode st = 1;
    EXPECT_EQ(rulInstrLength(code.data(), code.data() + code.size(), false, &st), want);
    EXPECT_EQ(st, 0);
    // Counting following markers must not change the result, since the byte after the instruction
    // is a zero, opLong.
    EXPECT_EQ(rulInstrLength(code.data(), code.data() + code.size(), true, &st), want);
    // Cut one byte short: 93, nothing read past the block (ASan sees it).
    if (want > 0) {
      // A separate vector of the exact size puts the end of the memory at the cut. opEnd, with
      // length 0, cannot be made shorter and is skipped.
      std::vector<uint8_t> cut(code.begin(), code.begin() + (want - 1));
      const uint8_t* b = cut.data();
      EXPECT_EQ(rulInstrLength(b, b + cut.size(), false, &st), 0);
      EXPECT_EQ(st, kRulBadProgram);
    }
  }
  StatusCode st = 0;
  // 176 is the first number after the last opcode, 175.
  const uint8_t bad[] = {176, 0};
  EXPECT_EQ(rulInstrLength(bad, bad + 2, false, &st), 0);
  EXPECT_EQ(st, kRulBadProgram);
  EXPECT_STREQ(rulOpcodeName(200), "");
}

TEST(Opcodes, LengthEdgeCases) {
  // With markers counted, the length covers the instruction and the markers directly behind it.
  // The third case adds 3 for opAttrRef, 1 and 1 for markers 11 and 12, 2 for opBlockEnd with its
  // count and 4 for a comment of two characters, 11 in all, and stops at opEnd.
  struct Case { std::vector<uint8_t> code; bool markers; uint16_t want; StatusCode status; } cases[] = {
      {{60, 11, 12}, true, 0, 0},                  // opEnd stays 0 with markers after it
      {{103, 0, 0}, false, 3, 0},                  // an empty text literal
      {{6, 0, 3, 11, 12, 36, 4, 34, 2, 'h', 'i', 60}, true, 3 + 1 + 1 + 2 + 4, 0},
      {{6, 0, 3, 11, 12, 60}, false, 3, 0},
      {{4, 146, 0}, true, 0, kRulBadProgram},      // a marker cut short after it
      {{}, false, 0, kRulBadProgram},
  };
  for (const auto& c : cases) {
    StatusCode st = 0;
    const uint8_t* b = c.code.data();
    EXPECT_EQ(rulInstrLength(b, b + c.code.size(), c.markers, &st), c.want);
    EXPECT_EQ(st, c.status);
  }
  // A text of 255 characters is 258 bytes.
  std::vector<uint8_t> t(258, 'a');
  t[0] = 103;
  t[1] = 0;
  t[2] = 255;
  StatusCode st = 0;
  EXPECT_EQ(rulInstrLength(t.data(), t.data() + t.size(), false, &st), 258);
  // A backward jump of d bytes stores 65536 - d: the target is reached.
  std::vector<uint8_t> jump = {8, 0, 0, 0, 0, 0, 0, 0, 4, 79, 0xFF, 0xFE, 60};
  uint16_t off = 0;
  ASSERT_EQ(rulReadU16(jump.data() + 10, jump.data() + jump.size(), &off), 0);
  EXPECT_EQ(uint16_t(10 + off), 8);  // the opTrue two bytes back
}

TEST(Opcodes, ProgramWalk) {
  // opEnd alone is a whole program.
  const std::vector<uint8_t> end = {0, 8, 0, 0, 0, 0, 0, 0, 60};
  uint16_t start = 0;
  ASSERT_EQ(rulSectionStart(end.data(), end.size(), 0, &start), 0);
  EXPECT_EQ(start, 8);
  // A zero word means that the section is absent: the call succeeds and reports start 0, so
  // callers must check the start as well as the status.
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(rulSectionStart(end.data(), end.size(), n, &start), 0);
    EXPECT_EQ(start, 0);
  }
  StatusCode st = 1;
  const uint8_t* at = end.data() + 8;
  EXPECT_EQ(rulPeekInstr(at, end.data() + end.size(), &st), opEnd);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(rulNextInstr(&at, end.data() + end.size(), true, &st), opEnd);
  EXPECT_EQ(at, end.data() + 8);  // a walk stops on it

  // A walk through literals and markers to the end.
  const std::vector<uint8_t> prog = {0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 12, 103, 0, 1, 'x', 28, 60};
  at = prog.data() + 8;
  // The first opcode is noted by hand because rulNextInstr returns the one it arrives at, not the
  // one it leaves.
  std::vector<int> seen = {*at};
  while (*at != opEnd) {
    seen.push_back(rulNextInstr(&at, prog.data() + prog.size(), true, &st));
    ASSERT_EQ(st, 0);
  }
  // 12 is not in the list: the marker was skipped along with the literal in front of it.
  EXPECT_EQ(seen, (std::vector<int>{0, 103, 28, 60}));

  // A section that runs off the end without opEnd: 93.
  const std::vector<uint8_t> open = {0, 8, 0, 0, 0, 0, 0, 0, 4, 5};
  at = open.data() + 8;
  // The first step moves from opTrue to opFalse, which is still inside the block; the second finds
  // nothing behind it and fails.
  rulNextInstr(&at, open.data() + open.size(), false, &st);
  EXPECT_EQ(st, 0);
  rulNextInstr(&at, open.data() + open.size(), false, &st);
  EXPECT_EQ(st, kRulBadProgram);
  // Damaged headers.
  const std::vector<uint8_t> header[] = {{0, 8, 0}, {0, 9, 0, 0, 0, 0, 0, 0, 60}, {0, 8, 0x10, 0, 0, 0, 0, 0, 60}};
  // The two statuses are added, so one failing call is enough. The three-byte header is asked for
  // section 0 both times.
  for (const auto& h : header) EXPECT_NE(rulSectionStart(h.data(), h.size(), h.size() > 3 ? 1 : 0, &start) +
                                             rulSectionStart(h.data(), h.size(), 0, &start), 0);
}

TEST(Opcodes, TruncatedInstructions) {
  // Each instruction lacks its last byte at the end of the block.
  const std::vector<std::vector<uint8_t>> cases = {
      {0, 0, 0, 1}, {2, 0, 1, 2, 3, 4, 5, 6, 7}, {3}, {7, 0}, {26, 1, 2, 3}, {34}, {34, 5, 'a', 'b'},
      {103}, {103, 0}, {103, 0, 3, 'a', 'b'}, {104, 5, 9, 'x'}, {6, 0}, {73, 1}, {63, 2, 0, 1},
      {142, 0, 1, 0xFF}, {36}, {146, 1}, {173, 0}, {144}, {123},
  };
  for (const auto& c : cases) {
    // Copied so that the memory ends right after the last byte and any read beyond it is caught.
    std::vector<uint8_t> block(c);  // exactly the bytes: ASan watches the end
    StatusCode st = 0;
    EXPECT_EQ(rulInstrLength(block.data(), block.data() + block.size(), false, &st), 0) << int(c[0]);
    EXPECT_EQ(st, kRulBadProgram) << int(c[0]);
    const uint8_t* at = block.data();
    rulNextInstr(&at, block.data() + block.size(), true, &st);
    EXPECT_EQ(st, kRulBadProgram);
    // A failed step leaves the position where it was, so the caller still points at the
    // instruction that is cut short.
    EXPECT_EQ(at, block.data());
  }
  int32_t i32 = 0;
  uint16_t u16 = 0;
  const uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(rulReadI32(three, three + 3, &i32), kRulBadProgram);
  // Only one byte remains at this position, and a 16-bit read needs two.
  EXPECT_EQ(rulReadU16(three + 2, three + 3, &u16), kRulBadProgram);
  EXPECT_EQ(rulReadU16(three + 1, three + 3, &u16), 0);
  // Numbers in a program are stored with the high byte first: 2 and 3 read as 0x0203.
  EXPECT_EQ(u16, 0x0203);
}

// ---- dispatch -------------------------------------------------------------------------

class Dispatch : public Engine {};

// Tells apart a refusal by the dispatch, which leaves it at 0, from one by the handler, which
// raises it to 1. Tests reset it before each call they measure.
int gCalls = 0;
StatusCode counting(uint16_t, AttrValue* result) {
  ++gCalls;
  valSetLong(result, 1);
  return 0;
}
// Refuses the count itself, after the dispatch has let the call through.
StatusCode wrongCount(uint16_t, AttrValue*) {
  ++gCalls;
  return kRulWrongArgCount;
}
StatusCode badArgument(uint16_t, AttrValue* result) {
  ++gCalls;
  // Leaves a handle in the result on purpose, so the dispatch has something to release when it
  // replaces the result with an error value.
  valSetLongText(result, "held", 4);  // freed by the dispatch
  return kRulBadArgument;
}

// The operand bytes that follow a call instruction: argument count, kind 0, and the slot number
// with its high byte first. Slot 108 with one argument gives 1, 0, 0, 108.
std::vector<uint8_t> call(uint16_t argc, uint16_t number) {
  return {uint8_t(argc), 0, uint8_t(number >> 8), uint8_t(number & 0xFF)};
}

TEST_F(Dispatch, OutsideTheTableAndUnavailableSlots) {
  AttrValue arg = longValue(4);
  ASSERT_EQ(rulPushValue(&arg), 0);
  AttrValue result = longValue(1);
  // The table ends at slot 107, so 108 is the first number outside it.
  EXPECT_EQ(rulCallBuiltin(call(1, 108).data(), &result), kRulUnavailable);
  EXPECT_EQ(result.type, kRulErrorValue);
  EXPECT_EQ(valGet16(result.payload.data()), kRulUnavailable);
  EXPECT_EQ(rulCallBuiltin(call(0, 0xFFFF).data(), &result), kRulUnavailable);
  // Slot 72 with arguments: 1295, no box, the arguments stay.
  for (uint16_t slot : {0, 72, 73, 74, 75, 76, 81, 101, 102, 103, 105, 106}) {
    // Three arguments are announced while the stack holds one; the call must fail before it tries
    // to take any.
    EXPECT_EQ(rulCallBuiltin(call(3, slot).data(), &result), kRulUnavailable) << slot;
    EXPECT_EQ(result.type, kRulErrorValue);
  }
  EXPECT_TRUE(win::test::RecordedBoxes().empty());
  // The long pushed at the start takes 8 bytes, 2 of type, 4 of payload and the size word, and is
  // still there after all refused calls.
  EXPECT_EQ(rulStackFree(), kRulStackBytes - 8);
  // 91 is the client's: 1032, its arguments unread.
  EXPECT_EQ(rulCallBuiltin(call(2, 91).data(), &result), 1032);
  EXPECT_EQ(rulStackFree(), kRulStackBytes - 8);
}

TEST_F(Dispatch, ArgumentErrorsAreShownOnceWithTheName) {
  struct Case { RulBuiltinFn fn; uint16_t slot; uint16_t argc; const char* text; } cases[] = {
      {wrongCount, 2, 1, "The built-in function abs was called with a wrong number of arguments."},
      {badArgument, 62, 2, "The built-in function exists was given an argument it cannot use."},
      {counting, 5, 1, "The built-in function now was called with a wrong number of arguments."},
  };
  for (const auto& c : cases) {
    // Starts an empty record for each case, so the count of one below belongs to this call alone.
    win::test::RecordBoxes({});
    gCalls = 0;
    rulint::setBuiltinOverride(c.slot, c.fn);
    AttrValue result;
    // The handler's own status is replaced by kStatusShown, which tells callers further up that
    // the user has already seen a box. The same number goes into the error value.
    EXPECT_EQ(rulCallBuiltin(call(c.argc, c.slot).data(), &result), kStatusShown);
    EXPECT_EQ(result.type, kRulErrorValue);
    EXPECT_EQ(valGet16(result.payload.data()), kStatusShown);
    ASSERT_EQ(win::test::RecordedBoxes().size(), 1u);
    EXPECT_EQ(win::test::RecordedBoxes()[0].text, c.text);
    EXPECT_EQ(win::test::RecordedBoxes()[0].caption, "Rule error");
    // "now" takes no argument, so the table refuses the call before the handler is reached; the
    // other two handlers run and fail themselves.
    EXPECT_EQ(gCalls, c.fn == counting ? 0 : 1);  // a count the slot refuses calls nothing
    rulint::setBuiltinOverride(c.slot, nullptr);
  }
}

// The count rules of every slot, as the built-in table gives them.
TEST_F(Dispatch, CountRulesOfEverySlot) {
  // Slots grouped by the fewest and most arguments they accept. A most of 99 acts as no limit,
  // since the loop below tries no more than nine.
  struct Rule { std::vector<int> slots; int least; int most; } rules[] = {
      {{1, 5, 13, 20, 31, 77, 78, 80}, 0, 0},
      {{2, 4, 8, 19, 22, 23, 24, 25, 26, 27, 28, 29, 30, 32, 33, 34, 35, 36, 39, 40, 41, 42, 43, 44, 45, 46, 47,
        51, 53, 54, 55, 57, 61, 64, 69, 90, 98}, 1, 1},
      {{9, 52, 58, 59, 62, 88}, 2, 2},
      {{21, 82}, 3, 3},
      {{100}, 4, 4},
      {{86}, 1, 1},  // not in the count table: one setting name, as its row says
      {{12, 18, 49, 63, 92, 93, 94}, 0, 1},
      {{104, 107}, 0, 99},
      {{60, 83, 87, 89, 95, 96}, 1, 2},
      {{10, 11}, 2, 3},
      {{37, 38}, 0, 2},
      {{50, 84}, 1, 3},
      {{48}, 1, 7},
      {{85}, 2, 4},
      {{99}, 3, 99},
      {{56}, 2, 99},
      {{3, 6, 7, 16, 17}, 1, 99},
      {{91, 97}, 0, 99},
      {{0, 72, 73, 74, 75, 76, 81, 101, 102, 103, 105, 106}, 0, 99},
      {{14, 15, 65, 66, 67, 68, 70, 71, 79}, 0, 99},
  };
  std::set<int> covered;
  for (const auto& r : rules) {
    for (int slot : r.slots) {
      // A slot listed in two groups fails here, and the size check after the loops catches one
      // listed in none, so the groups cover the table exactly.
      ASSERT_TRUE(covered.insert(slot).second) << slot;
      // Only the handler is replaced and the slot keeps its count rule. That also makes slots
      // callable which would otherwise be unavailable.
      rulint::setBuiltinOverride(uint16_t(slot), counting);
      // The refused counts would each bring up a box; quiet keeps them from being shown.
      rulCurrentContext()->quiet = 1;
      // Zero to nine passes every real upper limit by at least two: slot 48, for example, takes 1
      // to 7, so 0, 8 and 9 must be refused.
      for (int argc = 0; argc <= 9; ++argc) {
        gCalls = 0;
        AttrValue result;
        const bool fits = argc >= r.least && argc <= r.most;
        const StatusCode st = rulCallBuiltin(call(uint16_t(argc), uint16_t(slot)).data(), &result);
        EXPECT_EQ(st, fits ? 0 : kStatusShown) << slot << " " << argc;
        EXPECT_EQ(gCalls, fits ? 1 : 0) << slot << " " << argc;
      }
      rulint::setBuiltinOverride(uint16_t(slot), nullptr);
    }
  }
  EXPECT_EQ(covered.size(), size_t(kRulBuiltinCount));
}

TEST_F(Dispatch, SharedHandlersAndThisPartsHandlers) {
  // Pairs of slots served by one handler. Their count rules must agree as well, or the same
  // function would accept different calls depending on the slot used.
  for (auto pair : {std::pair<int, int>{12, 63}, {18, 94}, {8, 69}, {77, 78}}) {
    EXPECT_EQ(BuiltinTable[pair.first].handler, BuiltinTable[pair.second].handler);
    EXPECT_EQ(BuiltinTable[pair.first].least, BuiltinTable[pair.second].least);
    EXPECT_EQ(BuiltinTable[pair.first].most, BuiltinTable[pair.second].most);
  }
  // Slot 1 reports the found count of the current context, so the value is planted there first.
  rulCurrentContext()->foundCount = 12;
  AttrValue result;
  ASSERT_EQ(rulCallBuiltin(call(0, 1).data(), &result), 0);
  EXPECT_EQ(valLongOf(result), 12);
  ASSERT_EQ(rulCallBuiltin(call(0, 77).data(), &result), 0);
  EXPECT_EQ(result.type, kValEmpty);  // no current message
  ASSERT_EQ(rulCallBuiltin(call(0, 20).data(), &result), 0);
  EXPECT_EQ(result.type, kValLong);
}

TEST_F(Dispatch, DialogsWithoutTheClientsDialogs) {
  const auto heading = P("Heading"), body = P("Body"), a = P("A"), b = P("B"), c = P("C");
  // With no client dialog to ask, the default button is the answer, whichever of the three it is.
  for (int16_t def : {1, 2, 3}) EXPECT_EQ(rulDialogAsk3(heading.data(), body.data(), a.data(), b.data(), c.data(), def), def);
  // The two-button question returns a truth value: default 1 gives true and default 2 gives false.
  EXPECT_TRUE(rulDialogAsk2(nullptr, body.data(), a.data(), b.data(), 1));
  EXPECT_FALSE(rulDialogAsk2(nullptr, body.data(), a.data(), b.data(), 2));
  uint8_t first[256] = {}, second[256] = {};
  EXPECT_TRUE(rulDialogInput2(heading.data(), body.data(), first, second));
  rulDialogMessage(heading.data(), body.data(), nullptr);
  ASSERT_GE(statusLines().size(), 4u);
  EXPECT_EQ(statusLines()[0], "Heading\n\nBody");
  EXPECT_EQ(statusLines()[3], "Body");
  EXPECT_EQ(statusLines().back(), "Heading\n\nBody");
  EXPECT_TRUE(win::test::RecordedBoxes().empty());
  // The dialog gives back the context that was current.
  RuleEngineContext* a0 = rulCurrentContext();
  rulDialogMessage(nullptr, body.data(), nullptr);
  EXPECT_EQ(rulCurrentContext(), a0);
  // The error text goes with its heading.
  statusLines().clear();
  rulShowErrorText(P("bad thing").data());
  ASSERT_EQ(statusLines().size(), 1u);
  EXPECT_EQ(statusLines()[0], "Rule error\n\n\nbad thing");
}

TEST_F(Dispatch, KeywordsAndResourceLists) {
  EXPECT_EQ(rulLookupKeyword(P("exists").data()), 62);
  EXPECT_EQ(rulLookupKeyword(P("EXISTS").data()), 62);
  EXPECT_EQ(rulLookupKeyword(P("no such built-in").data()), -1);
  // Set to 0 first, because a lookup raises the level and never lowers it: "eventService" lifts it
  // to 2, "clientFunction" to 4, and "now" then leaves it at 4.
  rulCurrentContext()->compileLevel = 0;
  struct Case { const char* name; uint8_t level; } cases[] = {
      {"abs", 0}, {"eventService", 2}, {"clientFunction", 4}, {"now", 4}};
  for (const auto& c : cases) {
    EXPECT_GE(rulLookupKeyword(P(c.name).data()), 0) << c.name;
    EXPECT_EQ(rulCurrentContext()->compileLevel, c.level) << c.name;
  }
  int16_t index = 0;
  EXPECT_EQ(rulFindResourceString(272, P("sum").data(), &index), 0);
  // The index counts from 0, as the slots do; a name that is not in the list resets it to 0, so
  // the status has to be checked first.
  EXPECT_EQ(index, 17);
  EXPECT_NE(rulFindResourceString(272, P("nothing").data(), &index), 0);
  EXPECT_EQ(index, 0);
  uint8_t name[256];
  for (uint16_t n = 0; n < kRulBuiltinCount; ++n) {
    rulBuiltinName(n, name);
    EXPECT_GT(name[0], 0) << n;
  }
}

TEST_F(Dispatch, CompileErrorsLeaveThroughTheCatchBuffer) {
  IntlCatchBuffer* buffer = nullptr;
  ASSERT_EQ(intlNewCatchBuffer(&buffer, nullptr, nullptr), 0);
  // The throw finds its way out through the buffer in the current context, so this has to be set
  // before intlCatch runs the function.
  rulCurrentContext()->catchBuffer = buffer;
  // The function has no return of its own: rulThrowCompileError leaves it, and intlCatch hands
  // back the thrown status.
  StatusCode st = intlCatch(buffer, [](void*) -> StatusCode { rulThrowCompileError(1200); }, nullptr);
  EXPECT_EQ(st, 1200);
  // Taken out of the context before the buffer is disposed of, so the context does not keep a
  // pointer to released memory.
  rulCurrentContext()->catchBuffer = nullptr;
  intlDisposeCatchBuffer(buffer);
}

// ---- resource texts against their callers -----------------------------------------

const RsccResource* find(const char* type, int16_t id) {
  // Types are compared as four bytes, so a shorter name needs its trailing blank, as in "STR ".
  for (const RsccResource& r : source().resources)
    if (std::memcmp(r.type.data(), type, 4) == 0 && r.id == id) return &r;
  return nullptr;
}

// Entries of a list resource.
std::vector<std::string> entries(const RsccResource& r, bool cstrings) {
  std::vector<std::string> out;
  const auto& d = r.data;
  // The list starts with a 16-bit entry count, high byte first, and the entries follow at offset
  // 2.
  size_t count = size_t(d[0] << 8 | d[1]), at = 2;
  // Also stops at the end of the data, so a count larger than the content gives fewer entries;
  // callers check the size before they index.
  for (size_t i = 0; i < count && at < d.size(); ++i) {
    if (cstrings) {
      size_t e = at;
      while (e < d.size() && d[e]) ++e;
      out.emplace_back(d.begin() + long(at), d.begin() + long(e));
      // Steps over the zero that ends the string. The other branch steps over a length byte and
      // the characters it counts.
      at = e + 1;
    } else {
      out.emplace_back(d.begin() + long(at) + 1, d.begin() + long(at) + 1 + d[at]);
      at += size_t(d[at]) + 1;
    }
  }
  return out;
}

// Joins all matches in the order they appear, so one comparison checks the number, kind and order
// of the placeholders: "^0" before "^1" gives "^0^1".
std::string placeholders(const std::string& text, const std::regex& re) {
  std::string kinds;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    kinds += it->str();
  return kinds;
}

TEST(RuleResources, FormatsMatchTheirCallers) {
  // "CST#" 280: the conversions each caller's arguments feed.
  const RsccResource* cst = find("CST#", 280);
  ASSERT_NE(cst, nullptr);
  const auto boxes = entries(*cst, true);
  // Entry numbers count from 1, hence the n - 1 below. Entry 1 takes a single text; the others
  // must have no conversion, since no argument is given for them.
  struct Box { size_t n; const char* conversions; } boxCases[] = {{1, "%s"}, {32, ""}, {33, ""}, {52, ""}, {53, ""}};
  // Allows flags, a width and an "l" before the letter, and also matches "%%", so a doubled
  // percent sign would show up as a difference.
  const std::regex conv("%[-0 +]*[0-9]*l?[a-zA-Z%]");
  for (const auto& c : boxCases) {
    ASSERT_GE(boxes.size(), c.n);
    EXPECT_EQ(placeholders(boxes[c.n - 1], conv), c.conversions) << c.n;
  }
  // "STR#" 268: progress templates take count and total, the dialog and
  // error texts two texts, the heading none.
  const RsccResource* str = find("STR#", 268);
  ASSERT_NE(str, nullptr);
  const auto texts = entries(*str, false);
  struct Text { size_t n; const char* args; } textCases[] = {
      {2, "#0#1"}, {3, "#0#1"}, {22, "#0#1"}, {9, ""}, {20, "^0^1"}, {29, "^0^1"}};
  // Two kinds of placeholder: a caret with an optional "s" and a digit, or a number sign with a
  // digit.
  const std::regex tmpl("\\^s?[0-9]|#[0-9]");
  for (const auto& c : textCases) {
    ASSERT_GE(texts.size(), c.n);
    EXPECT_EQ(placeholders(texts[c.n - 1], tmpl), c.args) << c.n;
  }
  for (int16_t id : {286, 287}) {
    const RsccResource* r = find("STR ", id);
    ASSERT_NE(r, nullptr);
    // A "STR " resource is one text with a length byte in front, which is skipped.
    const std::string t(r->data.begin() + 1, r->data.end());
    EXPECT_EQ(placeholders(t, tmpl), "^0") << id;
  }
  // 108 built-in names, slot 62 answering to the query's "exists".
  const auto names = entries(*find("STR#", 272), false);
  // A name too few or too many would shift every later built-in against its slot, so the list must
  // match the table in length.
  ASSERT_EQ(names.size(), size_t(kRulBuiltinCount));
  EXPECT_EQ(names[62], "exists");
  const RsccResource* punct = find("CSTR", 277);
  ASSERT_NE(punct, nullptr);
  // The whole data is compared, so a closing zero byte in the resource would make this fail.
  EXPECT_EQ(std::string(punct->data.begin(), punct->data.end()), ";\n[]\"!");
}

TEST_F(Contexts, StartUpReadsPunctuationAndLineEnd) {
  size_t n = 0;
  // The length comes back separately, so the text is rebuilt from pointer and count and not read
  // up to a zero.
  const uint8_t* p = rulPunctuation(&n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), ";\n[]\"!");
  EXPECT_EQ(S(rulLineEnd()), "\r\n");
  EXPECT_NE(rulMainContext(), nullptr);
  // Tag 0 marks the main context; the context made in the selection test above got its tag, 7,
  // from the caller.
  EXPECT_EQ(rulMainContext()->tag, 0);
}

}  // namespace
