// The interpreter's quick forms against the general ones: small values
// pushed and popped in place, operators on two longs, name instructions
// looked up once per run and variables found again by their slot.
#include <cstring>
#include <vector>

#include "rule_run_util.h"

using namespace ruletest;

namespace {

class Quick : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(tmInit(), 0);
  }
  void TearDown() override {
    tmTerm();
    Engine::TearDown();
  }
  // The bytes in use on the engine's stack, bottom first.
  std::vector<uint8_t> stackBytes() const {
    const size_t used = kRulStackBytes - rulStackFree();
    return std::vector<uint8_t>(stack_.bytes, stack_.bytes + used);
  }
  // Type, shown text and status of an expression's result.
  std::string outcome(const std::string& text) {
    RunResult r;
    runText(text, &r);
    if (r.status) return "status " + std::to_string(r.status);
    return std::to_string(r.value.type) + ":" + shownText(r.value);
  }
};

TEST_F(Quick, SmallValuesGoOnTheStackAsTheGeneralPushPutsThem) {
  struct Case {
    uint16_t type;
    std::vector<uint8_t> payload;
  } cases[] = {
      {kValLong, {0, 0, 0, 0}},          {kValLong, {1, 0, 0, 0}},
      {kValLong, {0xFF, 0xFF, 0xFF, 0xFF}}, {kValLong, {0x04, 0x03, 0x02, 0x01}},
      {kValLong, {0, 0, 0, 0x80}},       {kValBool, {1}},
      {kValBool, {0}},                   {kValAttrRef, {0x34, 0x12}},
  };
  for (const Case& c : cases) {
    AttrValue v;
    v.type = c.type;
    std::memcpy(v.payload.data(), c.payload.data(), c.payload.size());
    ASSERT_EQ(rulPushValue(&v), 0);
    const std::vector<uint8_t> general = stackBytes();
    AttrValue back;
    ASSERT_EQ(rulPopRaw(&back), 0);
    ASSERT_EQ(rulPushSmall(c.type, c.payload.data(), uint16_t(c.payload.size())), 0);
    EXPECT_EQ(stackBytes(), general) << c.type;
    // The quick pop takes it back whole; the general pop sees the same value.
    uint8_t got[4] = {};
    EXPECT_FALSE(rulPopPlain(uint16_t(c.type == kValBool ? kValLong : kValBool), got, 1)) << c.type;
    EXPECT_EQ(stackBytes(), general) << c.type;
    ASSERT_TRUE(rulPopPlain(c.type, got, uint16_t(c.payload.size()))) << c.type;
    EXPECT_EQ(std::vector<uint8_t>(got, got + c.payload.size()), c.payload) << c.type;
    EXPECT_EQ(rulStackFree(), kRulStackBytes);
  }
  // A long pushed at another size, and an empty stack, are left to the
  // general pop.
  AttrValue wide;
  valSetLong(&wide, 7);
  ASSERT_EQ(rulPush(&wide, 10), 0);
  uint8_t got[4] = {};
  EXPECT_FALSE(rulPopPlain(kValLong, got, 4));
  AttrValue back;
  ASSERT_EQ(rulPopRaw(&back), 0);
  EXPECT_EQ(valLongOf(back), 7);
  EXPECT_FALSE(rulPopPlain(kValLong, got, 4));
}

TEST_F(Quick, AFullStackRefusesTheQuickPushWhereItRefusesTheGeneralOne) {
  AttrValue v;
  valSetLong(&v, 1);
  int general = 0;
  while (rulPushValue(&v) == 0) ++general;
  const uint16_t left = rulStackFree();
  EXPECT_EQ(rulPushLongQuick(1), kRulStackFull);
  EXPECT_EQ(rulStackFree(), left);
  for (int i = 0; i < general; ++i) ASSERT_EQ(rulPopRaw(&v), 0);
  int quick = 0;
  while (rulPushLongQuick(1) == 0) ++quick;
  EXPECT_EQ(quick, general);
  EXPECT_EQ(rulStackFree(), left);
  for (int i = 0; i < quick; ++i) ASSERT_EQ(rulPopRaw(&v), 0);
}

TEST_F(Quick, OperatorsGiveWhatTheGeneralPathGives) {
  // The right operand a literal long (the quick path) or the same long in
  // the variable y (the general path), beside left operands of every kind:
  // literals, and values of the variable x.
  const NameId x = variableId("x"), y = variableId("y");
  auto setX = [&](int kind) {
    AttrValue v;
    switch (kind) {
      case 0: valSetLong(&v, 5); break;
      case 1: valSetLong(&v, INT32_MIN); break;
      case 2: valSetLong(&v, INT32_MAX); break;
      case 3: v = text("7"); break;
      case 4: v = text("abc"); break;
      case 5: valSetBool(&v, true); break;
      case 6: valSetEmpty(&v); break;
      case 7: v = textList({"1", "2"}); break;
      default: valSetTime(&v, kValDate, 86400 * 20000); break;
    }
    ASSERT_EQ(rulSetVariable(x, &v), 0);
  };
  const char* lefts[] = {"x", "5", "2147483647", "\"7\"", "true"};
  const char* ops[] = {"+", "-", "*", "/", "^", "=", "<>", "<", "<=", ">", ">=", "&", "in"};
  const int32_t rights[] = {0, 1, -1, 3};
  int compared = 0;
  for (int kind = 0; kind <= 8; ++kind) {
    for (const char* l : lefts) {
      if (kind > 0 && std::strcmp(l, "x") != 0) continue;
      for (const char* op : ops) {
        for (int32_t r : rights) {
          const std::string quick = std::string(l) + " " + op + " " + (r < 0 ? "(0 - 1)" : std::to_string(r));
          const std::string general = std::string(l) + " " + op + " y";
          StatusCode compiled = 0;
          MemHandle probe = compileToHandle(quick, &compiled);
          memDisposeHandle(probe);
          if (compiled) continue;
          setX(kind);
          AttrValue yv;
          valSetLong(&yv, r);
          ASSERT_EQ(rulSetVariable(y, &yv), 0);
          const std::string a = outcome(quick);
          setX(kind);
          const std::string b = outcome(general);
          EXPECT_EQ(a, b) << quick << " (x of kind " << kind << ")";
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 100);
}

TEST_F(Quick, NamesAndLoopsKeepTheirValues) {
  struct Case {
    const char* text;
    std::vector<std::string> shown;
  } cases[] = {
      // "a" and "e" share a name slot, as do "ab" and "ba".
      {"for a = 1 to 2 do for e = 1 to 2 do status a * 10 + e; end; end;", {"11", "12", "21", "22"}},
      {"for ab = 1 to 2 do for ba = 3 to 4 do status ab * ba - ba; end; end;", {"0", "0", "3", "4"}},
      {"for i = 1 to 100 do if i + 1 < 0 then status i; end; end;", {}},
      {"for i = 1 to 100 do if i > 97 then status i; end; end;", {"98", "99", "100"}},
      {"for i = 1 to 10 step 4 do status i; end;", {"1", "5", "9"}},
      {"for i = 2147483646 to 2147483647 do status i + 1; end;", {"2147483647", "-2147483648"}},
  };
  for (const Case& c : cases) {
    statusLines().clear();
    RunResult r;
    runText(c.text, &r, 0);
    EXPECT_EQ(r.status, 0) << c.text;
    EXPECT_EQ(statusLines(), c.shown) << c.text;
  }
  EXPECT_EQ(rulLoopCount(), 0);
}

TEST_F(Quick, AVariableIsFoundInTheScopeThatHoldsItNow) {
  const NameId id = variableId("scoped");
  AttrValue v;
  valSetLong(&v, 5);
  ASSERT_EQ(rulSetVariable(id, &v), 0);
  AttrValue got;
  ASSERT_EQ(rulGetVariable(id, &got), 0);
  EXPECT_EQ(valLongOf(got), 5);
  // Declared local: the local's empty value hides the context's.
  AttrValue ref;
  ref.type = kValAttrRef;
  valPut16(ref.payload.data(), id);
  ASSERT_EQ(rulPushValue(&ref), 0);
  ASSERT_EQ(rulDeclareVariables(kRulLocal, 1), 0);
  ASSERT_EQ(rulGetVariable(id, &got), 0);
  EXPECT_EQ(got.type, kValEmpty);
  valSetLong(&v, 6);
  ASSERT_EQ(rulSetVariable(id, &v), 0);
  ASSERT_EQ(rulGetVariable(id, &got), 0);
  EXPECT_EQ(valLongOf(got), 6);
  // The locals gone, the context's value shows again.
  RuleEngineContext* c = rulCurrentContext();
  ASSERT_EQ(rulFreeVariables(c->localVariables), 0);
  c->localVariables = nullptr;
  ASSERT_EQ(rulGetVariable(id, &got), 0);
  EXPECT_EQ(valLongOf(got), 5);
  // A value that owns a list is copied when read and freed when replaced.
  AttrValue list = textList({"one", "two"});
  ASSERT_EQ(rulSetVariable(id, &list), 0);
  AttrValue a, b;
  ASSERT_EQ(rulGetVariable(id, &a), 0);
  ASSERT_EQ(rulGetVariable(id, &b), 0);
  EXPECT_NE(valGetHandle(a.payload.data()), valGetHandle(b.payload.data()));
  EXPECT_EQ(shownText(a), shownText(b));
  valFree(&a);
  valFree(&b);
  valSetLong(&v, 8);
  ASSERT_EQ(rulSetVariable(id, &v), 0);
  ASSERT_EQ(rulGetVariable(id, &got), 0);
  EXPECT_EQ(valLongOf(got), 8);
  // Another context has its own.
  RuleEngineContext* other = nullptr;
  ASSERT_EQ(rulNewContext(1, &other), 0);
  RuleEngineContext* was = rulSwitchContext(other);
  ASSERT_EQ(rulGetVariable(id, &got), 0);
  EXPECT_EQ(got.type, kValEmpty);
  rulSwitchContext(was);
  ASSERT_EQ(rulFreeContext(other), 0);
  ASSERT_EQ(rulGetVariable(id, &got), 0);
  EXPECT_EQ(valLongOf(got), 8);
}

}  // namespace
