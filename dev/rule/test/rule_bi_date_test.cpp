// Date and time built-ins with the current time from an injected clock:
// dates from their parts and the year window, date arithmetic and the
// fields against fixtures/make_date_builtins.py, conversions, the current
// time and day, and the tick count.
#include <fstream>
#include <sstream>

#include "rule_bi_util.h"

using namespace ruletest;

namespace {

// The fixture adds a tick count that tests can set to what the Builtins base gives them. A test
// fixes the day and time in FakeClock or the count in ticks, then hands rule text to the expect
// helpers, which run it and compare status or value. The count is static because tickClock has no
// object to read it from, so it also outlives a test; a test that needs a count assigns it first.
// TearDown takes the tick clock out before the base class goes down.
class DateBuiltins : public Builtins {
 protected:
  static inline uint32_t ticks = 0;
  static uint32_t tickClock() { return ticks; }
  void TearDown() override {
    win::test::SetClock(nullptr);
    Builtins::TearDown();
  }
};

TEST_F(DateBuiltins, MakeDateCompletesShortYearsAroundTheCurrentYear) {
  // The rows fit one rule for two-digit years: take the current century unless the last two digits
  // lie more than 50 apart. In 1995, 45 is exactly 50 away and stays 1945, which is refused, while
  // 44 is 51 away and becomes 2044. In 2051, 1 stays 2001 but 0 would move to 2100, which is
  // refused as well.
  struct Case {
    int16_t currentYear;
    const char* text;
    int32_t year;  // 0: the date cannot be formed (1069)
  } cases[] = {
      {1995, "makeDate(5, 1, 1)", 2005},     {1995, "makeDate(96, 1, 1)", 1996},
      {1995, "makeDate(995, 1, 1)", 1995},   {1995, "makeDate(60, 1, 1)", 0},
      {1995, "makeDate(45, 1, 1)", 0},      {1995, "makeDate(44, 1, 1)", 2044},
      {1995, "makeDate(100, 1, 1)", 0},      {1995, "makeDate(1995, 2, 29)", 0},
      {1995, "makeDate(1996, 2, 29)", 1996}, {1995, "makeDate(1996, 13, 1)", 0},
      {1995, "makeDate(1996, 4, 31)", 0},    {1995, "makeDate(1979, 12, 31)", 0},
      {1995, "makeDate(2100, 1, 1)", 0},     {1995, "makeDate(1996, 0, 1)", 0},
      {2049, "makeDate(99, 6, 1)", 2099},    {2049, "makeDate(0, 6, 1)", 2000},
      {2049, "makeDate(98, 6, 1)", 2098},    {2049, "makeDate(80, 6, 1)", 2080},
      {2049, "makeDate(999, 6, 1)", 0},      {2051, "makeDate(1, 6, 1)", 2001},
      {2051, "makeDate(0, 6, 1)", 0},        {2051, "makeDate(99, 6, 1)", 2099},
      {2051, "makeDate(80, 6, 1)", 2080},
  };
  for (const Case& c : cases) {
    // The clock is set for each row because the same text depends on it: makeDate(0, 6, 1) is 2000
    // in 2049 and no date in 2051.
    FakeClock::date = TmSystemDate{c.currentYear, 6, 15, 4};
    if (c.year == 0) {
      expectStatus(c.text, kValNoDate);
      continue;
    }
    expectLong(std::string("year(") + c.text + ")", c.year);
  }
  // The loop ends with the clock in 2051, so it is put back before the single fields are read.
  FakeClock::date = TmSystemDate{1995, 6, 15, 4};
  expectLong("month(makeDate(1996, 2, 29))", 2);
  expectLong("day(makeDate(1996, 2, 29))", 29);
  expectLong("hour(makeDate(1996, 2, 29))", 0);
}

TEST_F(DateBuiltins, ArithmeticAndFieldsMatchTheCalendarTable) {
  std::ifstream in(std::string(OMAIL_RULE_FIXTURES) + "/date_builtins.txt");
  ASSERT_TRUE(in) << "date_builtins.txt";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    ++cases;
    // Each fixture line is a rule expression, a tab and the whole number it must give; lines
    // without a tab are passed over.
    expectLong(line.substr(0, tab), std::stoi(line.substr(tab + 1)));
  }
  // Without this a fixture with no usable line would pass having tested nothing.
  EXPECT_GT(cases, 0);
}

TEST_F(DateBuiltins, DateAddWithTheDateAloneGivesItBack) {
  RunResult a, b;
  runText("dateAdd(makeDate(1996, 3, 10))", &a);
  runText("makeDate(1996, 3, 10)", &b);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.value.type, kValDateTime);
  EXPECT_EQ(valTimeOf(a.value), valTimeOf(b.value));
  expectStatus("dateAdd(\"not a date\", 1)", statusOf("toDateTime(\"not a date\")"));
  // The line before only compares two statuses and would also hold if both were 0, so the
  // conversion must be seen to fail.
  EXPECT_NE(statusOf("toDateTime(\"not a date\")"), 0);
}

TEST_F(DateBuiltins, NowTodayAndTheConversions) {
  FakeClock::date = TmSystemDate{1995, 6, 15, 4};
  FakeClock::time = TmSystemTime{10, 30, 15, 0};
  RunResult now;
  runText("now()", &now);
  ASSERT_EQ(now.status, 0);
  EXPECT_EQ(now.value.type, kValDateTime);
  expectLong("year(now())", 1995);
  expectLong("hour(now())", 10);
  expectLong("minute(now())", 30);
  expectLong("second(now())", 15);
  // 15 June 1995 was a Thursday, which is 5 when Sunday counts as 1; the clock's own weekday field
  // holds 4.
  expectLong("weekday(now())", 5);
  RunResult today;
  runText("today()", &today);
  ASSERT_EQ(today.status, 0);
  // The type is kValDate, not the kValDateTime of now(), and the hour reads 0 although the clock
  // stands at 10:30.
  EXPECT_EQ(today.value.type, kValDate);
  expectLong("day(today())", 15);
  expectLong("hour(today())", 0);
  RunResult d, t;
  runText("toDate(now())", &d);
  EXPECT_EQ(d.value.type, kValDate);
  runText("toTime(now())", &t);
  EXPECT_EQ(t.value.type, kValTime);
  expectLong("year(toDateTime(makeDate(1996, 2, 29)))", 1996);
  expectStatus("now(1)", kRulWrongArgCount);
  expectStatus("today(1)", kRulWrongArgCount);
}

TEST_F(DateBuiltins, TicksComeFromTheTickCount) {
  ticks = 123456;
  win::test::SetClock(tickClock);
  expectLong("ticks()", 123456);
  // A second value without a new SetClock shows that ticks() reads the clock at each call and
  // keeps no earlier count.
  ticks = 123999;
  expectLong("ticks()", 123999);
}

}  // namespace
