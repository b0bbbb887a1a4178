// Built-in tests: the engine with the date and time services on an injected
// clock, programs run from their text, and results read back as longs,
// booleans, texts and decimals with their places.
#pragma once

#include <string>

#include "rule_run_util.h"
#include "tm.h"

namespace ruletest {

// The injected clock: local date and time the platform reports.
struct FakeClock {
  static inline TmSystemDate date{1995, 6, 15, 4};
  static inline TmSystemTime time{10, 30, 0, 0};
  static void readDate(TmSystemDate* out) { *out = date; }
  static void readTime(TmSystemTime* out) { *out = time; }
};

// A decimal as text with its places kept ("7.0", "-0.25", "3").
inline std::string decimalText(const decimal::DecimalNumber& d) {
  uint16_t mant[5];
  for (int i = 0; i < 5; ++i) mant[i] = d.mantissa[i];
  std::string digits;
  while (!decimal::mantissaIsZero(mant)) digits.insert(digits.begin(), char('0' + decimal::mantissaDivide(mant, 10)));
  while (digits.size() < size_t(d.places) + 1) digits.insert(digits.begin(), '0');
  if (d.places) digits.insert(digits.end() - d.places, '.');
  if (d.flags & decimal::kFlagNegative) digits.insert(digits.begin(), '-');
  return digits;
}

class Builtins : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    FakeClock::date = TmSystemDate{1995, 6, 15, 4};
    FakeClock::time = TmSystemTime{10, 30, 0, 0};
    TmSeams s;
    s.readDate = FakeClock::readDate;
    s.readTime = FakeClock::readTime;
    tmSetSeams(&s);
    ASSERT_EQ(tmInit(), 0);
    win::test::RecordBoxes({});
  }
  void TearDown() override {
    rulSetRunSeams(nullptr);
    tmTerm();
    tmSetSeams(nullptr);
    Engine::TearDown();
  }
  // The run's status; a built-in's reported wrong count or bad argument
  // (105 after its one box) is given back as 1083 or 1084.
  StatusCode statusOf(const std::string& text) {
    win::test::RecordBoxes({});
    RunResult r;
    runText(text, &r);
    if (r.status != kStatusShown) return r.status;
    const auto& boxes = win::test::RecordedBoxes();
    if (boxes.size() != 1) return 9999;
    if (boxes[0].text.find("wrong number") != std::string::npos) return kRulWrongArgCount;
    if (boxes[0].text.find("cannot use") != std::string::npos) return kRulBadArgument;
    return 9998;
  }
  void expectLong(const std::string& text, int32_t expected) {
    RunResult r;
    runText(text, &r);
    EXPECT_EQ(r.status, 0) << text;
    EXPECT_EQ(r.value.type, kValLong) << text;
    EXPECT_EQ(valLongOf(r.value), expected) << text;
  }
  void expectBool(const std::string& text, bool expected) {
    RunResult r;
    runText(text, &r);
    EXPECT_EQ(r.status, 0) << text;
    ASSERT_EQ(r.value.type, kValBool) << text;
    EXPECT_EQ(r.value.payload[0] != 0, expected) << text;
  }
  void expectText(const std::string& text, const std::string& expected, AttrType type = kValText) {
    RunResult r;
    runText(text, &r);
    EXPECT_EQ(r.status, 0) << text;
    EXPECT_EQ(r.value.type, type) << text;
    EXPECT_EQ(textOf(r.value), expected) << text;
  }
  void expectStatus(const std::string& text, StatusCode expected) { EXPECT_EQ(statusOf(text), expected) << text; }
  // The characters of a text or long text.
  static std::string textOf(const AttrValue& v) {
    if (v.type == kValText || v.type == kValText2 || v.type == kValAddress) return S(v.payload.data());
    const std::vector<uint8_t> b = valBytesOf(v);
    return std::string(b.begin(), b.end());
  }
};

}  // namespace ruletest
