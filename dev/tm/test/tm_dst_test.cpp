// Daylight-saving rules, the rule table, start-up and the rule file.
#include <gtest/gtest.h>

#include <chrono>

#include "tm_fakes.h"

using namespace tmtest;

namespace {

// Years 0 and 0 leave the rule open at both ends. Kind 2 picks a weekday: month 4, day 1 (Sunday,
// counted from 1), week 1, hour 2, so in 1996 it falls on April 7 at 2:00. The last value is the
// shift in minutes.
const DstRule kNorthStart = {0, 0, 2, 4, 1, 1, 2, 60};
// Week 0 means the last such weekday of the month, October 27 in 1996. An offset of 0 is what
// makes a rule the end of daylight saving rather than its start.
const DstRule kNorthEnd = {0, 0, 2, 10, 1, 0, 2, 0};

class TmDst : public ::testing::Test {
protected:
    // Each test begins from the built-in country 1 rules and a scripted clock; most tests then
    // replace the table.
    void SetUp() override { startDefault(); }
    // The resource map is static and outlives a test, so entries left in it would reach the next
    // one.
    void TearDown() override { resources().clear(); }
};

bool sameRule(const DstRule& a, const DstRule& b) {
    return a.firstYear == b.firstYear && a.lastYear == b.lastYear && a.kind == b.kind && a.month == b.month &&
           a.day == b.day && a.week == b.week && a.hour == b.hour && a.offset == b.offset;
}

// Returns a copy taken through the public count and index calls, so later changes to the live
// table do not alter it.
std::vector<DstRule> table() {
    std::vector<DstRule> v(tmRuleCount());
    for (size_t i = 0; i < v.size(); ++i) tmRuleAt(i, &v[i]);
    return v;
}

// Checks the minute before and the minute of each switch. The start hour already counts as
// daylight saving and the end hour no longer does, both read as wall-clock time.
TEST_F(TmDst, NorthernAndSouthernPairs) {
    const DstRule north[] = {kNorthStart, kNorthEnd};
    // The start month (10) comes after the end month (3), so daylight saving runs across New Year:
    // January gives 3600 and June gives 0.
    const DstRule south[] = {{0, 0, 2, 10, 1, 1, 2, 60}, {0, 0, 2, 3, 1, 0, 3, 0}};
    struct Case {
        const DstRule* rules;
        DateFields at;
        // Expected in seconds, while rules hold minutes: 60 becomes 3600.
        int32_t offset;
    } cases[] = {
        {north, fields(1996, 4, 7, 1, 59), 0},
        {north, fields(1996, 4, 7, 2, 0), 3600},
        {north, fields(1996, 10, 27, 1, 59), 3600},
        {north, fields(1996, 10, 27, 2, 0), 0},
        {north, fields(1996, 1, 15, 12), 0},
        {north, fields(1996, 7, 15, 12), 3600},
        {south, fields(1996, 1, 15, 12), 3600},
        {south, fields(1996, 6, 15, 12), 0},
        {south, fields(1996, 3, 31, 2, 59), 3600},
        {south, fields(1996, 3, 31, 3, 0), 0},
        {south, fields(1996, 10, 6, 1, 59), 0},
        {south, fields(1996, 10, 6, 2, 0), 3600},
    };
    for (const Case& c : cases) {
        tmSetRules(c.rules, 2);
        EXPECT_EQ(tmDstOffset(&c.at), c.offset) << c.at.month << "-" << c.at.day << " " << c.at.hour;
        EXPECT_EQ(tmIsDaylightSaving(&c.at), c.offset != 0);
    }
}

// A year bound of 0 is open on its side, so {0, 1990} covers 1989 but not 1996. The fixed-day
// cases probe the start hour: a rule for July 16 at 0:00 has not begun by July 15 noon, while one
// for July 15 at 12:00 has.
TEST_F(TmDst, RuleSelectionByYear) {
    struct Case {
        // A vector, because the cases hold from zero to three rules.
        std::vector<DstRule> rules;
        int year;
        int32_t offset;  // at July 15th noon
    } cases[] = {
        // An applying kind-0 rule switches daylight saving off for its years.
        {{kNorthStart, kNorthEnd, {1990, 1995, 0, 0, 0, 0, 0, 0}}, 1993, 0},
        {{kNorthStart, kNorthEnd, {1990, 1995, 0, 0, 0, 0, 0, 0}}, 1996, 3600},
        // Only a start rule applies: none.
        {{kNorthStart, {0, 1990, 2, 10, 1, 0, 2, 0}}, 1996, 0},
        {{kNorthStart, {0, 1990, 2, 10, 1, 0, 2, 0}}, 1989, 3600},
        // A later applying rule of the same role replaces an earlier one.
        {{kNorthStart, kNorthEnd, {1996, 1996, 2, 7, 1, 1, 2, 0}}, 1996, 0},
        {{kNorthStart, kNorthEnd, {1996, 1996, 2, 7, 1, 1, 2, 0}}, 1997, 3600},
        {{{0, 0, 2, 4, 1, 1, 2, 30}, kNorthEnd}, 1996, 1800},
        // Fixed-day rules.
        {{{0, 0, 1, 7, 16, 0, 0, 60}, kNorthEnd}, 1996, 0},
        {{{0, 0, 1, 7, 15, 0, 12, 60}, kNorthEnd}, 1996, 3600},
        {{}, 1996, 0},
    };
    for (const Case& c : cases) {
        // The empty case passes a count of 0 with a pointer that may be null.
        tmSetRules(c.rules.data(), c.rules.size());
        DateFields f = fields(c.year, 7, 15, 12);
        EXPECT_EQ(tmDstOffset(&f), c.offset) << c.year << " with " << c.rules.size() << " rules";
    }
    // Clearing differs from setting an empty table through a rule file: here tmHasRules turns
    // false, whereas a file without rules leaves it true.
    tmClearRules();
    DateFields f = fields(1996, 7, 15, 12);
    EXPECT_FALSE(tmHasRules());
    EXPECT_EQ(tmDstOffset(&f), 0);
}

// Asks about the same date after each way of changing the table, so an answer kept from the
// earlier rules would show up as a wrong offset.
TEST_F(TmDst, ReplacingTheTableDropsTheYearCache) {
    const DstRule north[] = {kNorthStart, kNorthEnd};
    // A kind-0 rule with open years switches daylight saving off in every year.
    const DstRule none[] = {{0, 0, 0, 0, 0, 0, 0, 0}};
    DateFields july = fields(1996, 7, 15, 12);
    tmSetRules(north, 2);
    // This first query matters: it gives the module a 1996 answer to keep, without which a stale
    // one could not be noticed below.
    ASSERT_EQ(tmDstOffset(&july), 3600);
    tmSetRules(none, 1);
    EXPECT_EQ(tmDstOffset(&july), 0);
    tmSetRules(north, 2);
    EXPECT_EQ(tmDstOffset(&july), 3600);

    // Through a rule file, and through a second start-up.
    TempDir dir;
    ruleFile() = dir.write("dst.txt", "0,0,0,0,0,0,0,0\n");
    ASSERT_EQ(tmLoadDstFile(), 0);
    EXPECT_EQ(tmDstOffset(&july), 0);
    // Leaves a table that answers 0, so the 3600 after start-up can only come from rules loaded
    // again.
    tmSetRules(none, 1);
    EXPECT_EQ(tmDstOffset(&july), 0);
    ruleFile().clear();
    ASSERT_EQ(tmInit(), 0);
    EXPECT_EQ(tmDstOffset(&july), 3600);
}

// Uses the standard calendar types as the reference and needs no fixture, since no start-up
// precedes the calls.
TEST(TmNthWeekday, AgreesWithTheCalendar) {
    using namespace std::chrono;
    for (int y = 1980; y <= 2099; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            for (unsigned wd = 0; wd < 7; ++wd) {
                year_month ym{year{y}, month{m}};
                // The qualified name is required: inside its own initializer, plain "last" would
                // already mean this variable.
                unsigned last = static_cast<unsigned>((ym / std::chrono::last).day());
                std::vector<unsigned> days;  // every such weekday of the month
                // A fifth weekday that the month lacks fails ok(), so the list ends with four or
                // five days.
                for (unsigned n = 1; n <= 5; ++n) {
                    year_month_weekday ymw{ym / weekday{wd}[n]};
                    if (ymw.ok()) days.push_back(static_cast<unsigned>(year_month_day{sys_days{ymw}}.day()));
                }
                for (int week = -5; week <= 5; ++week) {
                    int16_t d = -1;
                    StatusCode st = tmNthWeekday(y, static_cast<int>(m), week, static_cast<int>(wd) + 1, &d);
                    // Positive weeks count from the front, 0 is the last and negative ones count
                    // back from it. For the Sundays of February 1996 (4, 11, 18, 25), week 1 gives
                    // index 0, week 0 gives 3, week -1 gives 2, and weeks 5 and -4 fall outside.
                    // The cast to long keeps the negative results from wrapping.
                    long idx = week > 0 ? week - 1 : static_cast<long>(days.size()) - 1 + week;
                    if (idx >= 0 && idx < static_cast<long>(days.size())) {
                        ASSERT_EQ(st, 0) << y << "-" << m << " w" << week << " d" << wd;
                        ASSERT_EQ(static_cast<unsigned>(d), days[static_cast<size_t>(idx)]);
                    } else {
                        ASSERT_EQ(st, 1116) << y << "-" << m << " w" << week << " d" << wd;
                        // The computed number is still written: a week before the first or after the last.
                        ASSERT_TRUE(d < 1 || static_cast<unsigned>(d) > last) << d;
                        // For positive weeks the number written on failure is exact, because rules
                        // for a fifth weekday depend on it.
                        if (week > 0) {
                            ASSERT_EQ(d, static_cast<int>(days[0]) + 7 * (week - 1));
                        }
                    }
                }
            }
        }
    }
    // Starts at a nonzero value so that the 0 expected below proves a bad month writes the output
    // too.
    int16_t d = 5;
    EXPECT_EQ(tmNthWeekday(1996, 13, 1, 1, &d), 1116);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(tmNthWeekday(1996, 0, 1, 1, &d), 1116);
}

TEST_F(TmDst, FifthWeekdayTakesEffectNextMonth) {
    // February 1996 has four Sundays; the fifth lands in March.
    const DstRule rules[] = {{0, 0, 2, 2, 1, 5, 2, 60}, {0, 0, 2, 10, 1, 0, 2, 0}};
    tmSetRules(rules, 2);
    int16_t d = 0;
    EXPECT_EQ(tmNthWeekday(1996, 2, 5, 1, &d), 1116);
    // The first Sunday is the 4th, and 4 + 7 * 4 = 32, which is past the 29 days of that month.
    EXPECT_EQ(d, 32);
    // Day 32 of February sorts after February 29 but before any day of March. The rule therefore
    // takes hold at March 1, 0:00, not on March 3 where day 32 would land, and its hour of 2 plays
    // no part.
    DateFields lastFeb = fields(1996, 2, 29, 23, 59), firstMar = fields(1996, 3, 1, 0, 0);
    EXPECT_EQ(tmDstOffset(&lastFeb), 0);
    EXPECT_EQ(tmDstOffset(&firstMar), 3600);
}

// Month decides before day, and day before hour: May 1 at 0:00 has reached an April rule for 2:00,
// although its hour is smaller. A rule for month 13 is not reached even in the last hour of
// December 31.
TEST_F(TmDst, RuleReached) {
    struct Case {
        DstRule rule;
        DateFields at;
        bool reached;
    } cases[] = {
        {kNorthStart, fields(1996, 4, 7, 2), true},
        {kNorthStart, fields(1996, 4, 7, 1, 59, 59), false},
        {kNorthStart, fields(1996, 4, 6, 23), false},
        {kNorthStart, fields(1996, 5, 1, 0), true},
        {kNorthStart, fields(1996, 3, 31, 23), false},
        {{0, 0, 1, 3, 20, 0, 0, 60}, fields(1996, 3, 20, 0), true},
        {{0, 0, 1, 3, 20, 0, 0, 60}, fields(1996, 3, 19, 23), false},
        {{0, 0, 1, 13, 1, 0, 0, 60}, fields(1996, 12, 31, 23), false},
    };
    for (const Case& c : cases) EXPECT_EQ(tmRuleReached(&c.rule, &c.at), c.reached) << c.at.month << "-" << c.at.day;
}

// Start-up from resources built by the fixture script.
class TmInitFixture : public TmDst {
protected:
    // Replaces the base set-up without calling it and stops before tmInit, so each test can alter
    // the resources or the country first.
    void SetUp() override {
        // A July date puts the start-up inside daylight saving, which the start-of-day check
        // relies on.
        setToday(1996, 7, 1, 10);
        country() = 1;
        resources().clear();
        resources()[{"STR#", 263}] = {0, 2, 2, 'A', 'M', 2, 'P', 'M'};
        resources()[{"DMAP", 128}] = readFixture("dmap.bin");
        resources()[{"DSTR", 7}] = readFixture("dstr_na.bin");
        TmSeams s = clockSeams();
        // Without this the default loader would serve the resources and the map above would have
        // no effect.
        s.loadResource = fakeResource;
        tmSetSeams(&s);
        tmTerm();
    }
};

TEST_F(TmInitFixture, LoadsTheCountryRules) {
    ASSERT_EQ(tmInit(), 0);
    // Three spans of years, each with a start and an end rule, in table order. For any one year a
    // single pair applies: 1996 uses the middle one, from the first Sunday in April to the last in
    // October.
    const std::vector<DstRule> expect = {
        {0, 1986, 2, 4, 1, 0, 2, 60},    {0, 1986, 2, 10, 1, 0, 2, 0},  {1987, 2006, 2, 4, 1, 1, 2, 60},
        {1987, 2006, 2, 10, 1, 0, 2, 0}, {2007, 0, 2, 3, 1, 2, 2, 60}, {2007, 0, 2, 11, 1, 1, 2, 0}};
    std::vector<DstRule> got = table();
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(sameRule(got[i], expect[i])) << i;
    // Eight hours in seconds, positive for a zone west of Greenwich.
    EXPECT_EQ(tmZoneOffset(), 28800);
    EXPECT_STREQ(tmZoneName(false), "PST");
    EXPECT_STREQ(tmZoneName(true), "PDT");

    // The start-of-day mark is local midnight, also in daylight saving.
    DateFields f;
    ASSERT_EQ(tmToFields(static_cast<TimeValue>(tmStartOfDayMark()), &f), 0);
    EXPECT_EQ(f.year, 1996);
    EXPECT_EQ(f.month, 7);
    EXPECT_EQ(f.day, 1);
    EXPECT_EQ(f.hour, 0);
    EXPECT_EQ(f.minute, 0);
    // The same instant computed the other way, from local fields to a time value.
    EXPECT_EQ(tmStartOfDayMark(), static_cast<TimeInterval>(valueOf(1996, 7, 1)));
    tmClearStartOfDayMark();
    EXPECT_EQ(tmStartOfDayMark(), 0);
}

// A country without rules is no failure: start-up returns 0 and tmHasRules is false. A resource
// that cannot be found yields 67, the status fakeResource gives.
TEST_F(TmInitFixture, CountriesWithoutRulesAndMissingResources) {
    struct Case {
        int country;
        const char* drop;  // resource removed before start-up
        StatusCode status;
        bool rules;
    } cases[] = {
        {1, nullptr, 0, true},   {2, nullptr, 0, true},   {0, nullptr, 0, false}, {-1, nullptr, 0, false},
        {4, nullptr, 0, false},  {3, nullptr, 67, false}, {1, "DSTR", 67, false}, {1, "DMAP", 67, false},
        {1, "STR#", 67, false},
    };
    for (const Case& c : cases) {
        // Run again for each case to put back the resources the previous case dropped and to end
        // the module's earlier run.
        SetUp();
        country() = c.country;
        if (c.drop) {
            // Matches on the type alone, so entries of every id go. erase returns the following
            // iterator, which keeps the loop valid.
            for (auto it = resources().begin(); it != resources().end();)
                it = it->first.first == c.drop ? resources().erase(it) : std::next(it);
        }
        // A table left from an earlier start-up must not survive this one.
        tmSetRules(&kNorthStart, 1);
        EXPECT_EQ(tmInit(), c.status) << c.country << " " << (c.drop ? c.drop : "");
        EXPECT_EQ(tmHasRules(), c.rules) << c.country;
        // The mark is expected even when start-up fails, so it must not depend on the resources.
        EXPECT_NE(tmStartOfDayMark(), 0);
    }
}

const uint8_t* noRecord(int, size_t*) { return nullptr; }

// All resources are present here, yet a missing format record alone makes start-up fail with 67
// and leave no rules.
TEST_F(TmInitFixture, MissingFormatRecords) {
    TmSeams s = clockSeams();
    s.loadResource = fakeResource;
    s.formatRecord = noRecord;
    tmSetSeams(&s);
    EXPECT_EQ(tmInit(), 67);
    EXPECT_FALSE(tmHasRules());
}

TEST_F(TmInitFixture, ShortResourcesAreRefused) {
    resources()[{"DSTR", 7}] = {0, 2, 0, 0, 0, 0, 2, 4, 1, 1, 2, 60};  // count 2, one rule
    EXPECT_EQ(tmInit(), 67);
    EXPECT_FALSE(tmHasRules());
    // Puts the good rules back, so the second failure can only come from the string list.
    resources()[{"DSTR", 7}] = readFixture("dstr_na.bin");
    resources()[{"STR#", 263}] = {0, 3, 2, 'A', 'M'};
    EXPECT_EQ(tmInit(), 67);
}

// ---- rule file ----

TEST_F(TmDst, RuleFileReplacesTheTable) {
    TempDir dir;
    // Accepted input includes blank and comment lines, a line with a lone number (skipped), spaces
    // after commas, CR LF line ends and a last line without a newline. The third case holds the
    // extreme values of the fields and ends the text at the 0x1A character, ignoring what follows.
    struct Case {
        const char* text;
        std::vector<DstRule> rules;
    } cases[] = {
        {"# first Sunday in April to last in October\n"
         "1990,0,2,4,1,1,2,60\n"
         "\n"
         "5\n"
         "1990,0,2,10,1,0,2,0\n",
         {{1990, 0, 2, 4, 1, 1, 2, 60}, {1990, 0, 2, 10, 1, 0, 2, 0}}},
        {"0, 0, 1, 3, 20, 0, 0, 60\r\n0,0,1,9,22,-1,3,0", {{0, 0, 1, 3, 20, 0, 0, 60}, {0, 0, 1, 9, 22, -1, 3, 0}}},
        {"65535,0,255,12,7,-128,23,127\n\x1a garbage after the end", {{65535, 0, 255, 12, 7, -128, 23, 127}}},
        {"# nothing but comments\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // One rule is in place beforehand, so the cases expecting no rules show that loading
        // emptied the table.
        tmSetRules(&kNorthStart, 1);
        ruleFile() = dir.write("dst.txt", c.text);
        ASSERT_EQ(tmLoadDstFile(), 0) << c.text;
        // True even for a file without rules: loading it counts as having a table, with zero
        // entries.
        EXPECT_TRUE(tmHasRules());
        std::vector<DstRule> got = table();
        ASSERT_EQ(got.size(), c.rules.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(sameRule(got[i], c.rules[i])) << c.text << " rule " << i;
    }
}

// Loading is all or nothing. In the two-line case the first line is good, but the short second
// line must discard both.
TEST_F(TmDst, BadRuleFilesKeepTheTable) {
    TempDir dir;
    const char* bad[] = {
        "1990,0,2,4,1,1,2\n",            // seven numbers
        "1990,0,2,4,1,1,2,60,0\n",       // nine
        "1990,0,2,April,1,1,2,60\n",     // a word
        "1990,0,2,4,1,1,2,sixty\n",
        "1990,0,2,4,1,1,2,1.5\n",
        "1990,0,2,4,1,1,2,+60\n",
        "1990,0,2,4,1,,2,60\n",          // empty value
        "1990,0,256,4,1,1,2,60\n",       // does not fit its byte
        "1990,0,2,4,1,128,2,60\n",
        "1990,0,2,4,1,1,2,-129\n",
        "70000,0,2,4,1,1,2,60\n",        // nor its year word
        "-1,0,2,4,1,1,2,60\n",
        "99999999999,0,2,4,1,1,2,60\n",  // beyond a long integer
        "1990,0,2,4,1,1,2,60\n1990,0,2,10\n",
        "1990,\n",
    };
    const DstRule keep[] = {kNorthStart, kNorthEnd};
    for (const char* text : bad) {
        tmSetRules(keep, 2);
        DateFields july = fields(1996, 7, 15, 12);
        // Queried before loading, so the check after the refusal covers an answer already given as
        // well as the table.
        ASSERT_EQ(tmDstOffset(&july), 3600);
        ruleFile() = dir.write("dst.txt", text);
        EXPECT_EQ(tmLoadDstFile(), 1574) << text;
        std::vector<DstRule> got = table();
        ASSERT_EQ(got.size(), 2u) << text;
        EXPECT_TRUE(sameRule(got[0], kNorthStart));
        EXPECT_EQ(tmDstOffset(&july), 3600);
    }
}

// Its status differs from the 1574 the loader is expected to return, which shows that the reader's
// own code is not passed on.
StatusCode refuseRead(const std::string&, std::string*) { return 1169; }

// No file name and an absent file both count as success and leave the table alone. A path that
// exists but cannot be read gives 1574.
TEST_F(TmDst, MissingAndUnreadableRuleFiles) {
    const DstRule keep[] = {kNorthStart, kNorthEnd};
    TempDir dir;
    tmSetRules(keep, 2);
    ruleFile().clear();  // no product file name
    EXPECT_EQ(tmLoadDstFile(), 0);
    ruleFile() = dir.path + "/absent.txt";
    EXPECT_EQ(tmLoadDstFile(), 0);
    EXPECT_EQ(tmRuleCount(), 2u);
    ruleFile() = dir.path;  // a folder cannot be read as a file
    EXPECT_EQ(tmLoadDstFile(), 1574);
    EXPECT_EQ(tmRuleCount(), 2u);

    TmSeams s = clockSeams();
    s.readFile = refuseRead;
    tmSetSeams(&s);
    // The file itself is readable and valid, so the refusal comes from the reader. Had it loaded,
    // the count would be 1.
    ruleFile() = dir.write("dst.txt", "0,0,0,0,0,0,0,0\n");
    EXPECT_EQ(tmLoadDstFile(), 1574);
    EXPECT_EQ(tmRuleCount(), 2u);
}

// Static storage, because the report callback receives no context through which to reach a test's
// own variables.
std::vector<std::pair<StatusCode, std::string>>& reports() {
    static std::vector<std::pair<StatusCode, std::string>> r;
    return r;
}
// A null detail is stored as empty text, since a std::string cannot be built from a null pointer.
void recordReport(const char*, int, StatusCode st, const char* detail) { reports().push_back({st, detail ? detail : ""}); }

TEST_F(TmDst, FailuresAreReportedOnce) {
    TmSeams s = clockSeams();
    s.report = recordReport;
    tmSetSeams(&s);
    TempDir dir;
    ruleFile() = dir.write("dst.txt", "# rules\n1990,0,2,4,1,1,2,60\n1990,0,x,10,1,0,2,0\n");
    // Emptied just before the load, so reports from set-up are not counted.
    reports().clear();
    EXPECT_EQ(tmLoadDstFile(), 1574);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].first, 1574);
    EXPECT_EQ(reports()[0].second, "line 3");
}

}  // namespace

namespace {

TEST_F(TmDst, ArbitraryRuleFilesLoadOrAreRefusedWhole) {
    TempDir dir;
    // Digits and repeated commas dominate, so random text comes closer to real rules than evenly
    // drawn bytes would.
    const char alphabet[] = "0123456789,,,,-#\n\r \x1a" "x";
    // A fixed seed gives the same 2000 texts on every run, so a failure can be repeated.
    uint32_t seed = 777;
    auto next = [&seed] {
        // A linear congruential step that wraps at 32 bits. The upper 16 bits are returned because
        // the low bits of such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    const DstRule keep[] = {kNorthStart, kNorthEnd};
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        size_t len = next() % 80;
        // The subtraction keeps the literal's terminating zero out of the draw.
        for (size_t k = 0; k < len; ++k) text.push_back(alphabet[next() % (sizeof alphabet - 1)]);
        tmSetRules(keep, 2);
        ruleFile() = dir.write("dst.txt", text);
        StatusCode st = tmLoadDstFile();
        ASSERT_TRUE(st == 0 || st == 1574) << st;
        if (st == 1574) {
            // Two rules were set before the load, so a refused file must leave exactly two.
            ASSERT_EQ(tmRuleCount(), 2u);
        }
        // Whatever was loaded answers for every month without fault.
        for (int m = 1; m <= 12; ++m) {
            DateFields f = fields(1996, m, 15, 12);
            int32_t off = tmDstOffset(&f);
            // A rule's offset is a signed byte of minutes, which bounds the answer to -7680
            // through 7620 seconds.
            ASSERT_TRUE(off >= -128 * 60 && off <= 127 * 60);
        }
    }
}

}  // namespace
