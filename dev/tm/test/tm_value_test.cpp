// Time values: splitting, building, adding, intervals and the clock.
#include <gtest/gtest.h>

#include "tm_fakes.h"

using namespace tmtest;

namespace {

class TmValue : public ::testing::Test {
protected:
    // The fields expected in these tests depend on the default zone, so each test starts the
    // module anew.
    void SetUp() override { startDefault(); }
};

// Prints all seven fields in one string, so one comparison covers them and a failure shows the
// whole date. The digit after w is the weekday, with 1 for Sunday.
std::string show(const DateFields& f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d w%d", f.year, f.month, f.day, f.hour, f.minute,
                  f.second, f.weekday);
    return buf;
}

// 28800 seconds are the 8 hours between UTC and local standard time, so the first accepted value
// is 315532800 + 28800; one second less gives status 34.
TEST_F(TmValue, SplitsFrom1980LocalStandardTimeOnly) {
    struct Case {
        TimeValue value;
        StatusCode status;
        const char* fields;
    } cases[] = {
        {315532800 + 28800, 0, "1980-01-01 00:00:00 w3"},
        {315532800 + 28800 - 1, 34, "0000-00-00 00:00:00 w0"},
        // Below the zone offset: must not wrap into the far future.
        {0, 34, "0000-00-00 00:00:00 w0"},
        {100, 34, "0000-00-00 00:00:00 w0"},
        {28799, 34, "0000-00-00 00:00:00 w0"},
        {951782400 + 28800, 0, "2000-02-29 00:00:00 w3"},
        {4102444800u + 28800 - 1, 0, "2099-12-31 23:59:59 w5"},
    };
    for (const Case& c : cases) {
        // The fields start as ones so that the zeros expected after a refusal must have been
        // written by the call.
        DateFields f = fields(1, 1, 1, 1, 1, 1);
        EXPECT_EQ(tmToFields(c.value, &f), c.status) << c.value;
        EXPECT_EQ(show(f), c.fields) << c.value;
    }
}

// The weekday written back follows year, month and day only, not the clock fields: 1 March 1996
// with second -1 gets 6, though the value falls on 29 February, weekday 5. The 1970 row has no
// normal form, as tmToFields refuses years before 1980, yet its weekday is still filled in.
TEST_F(TmValue, FieldsGiveWeekdayAndFoldOutOfRangeValues) {
    struct Case {
        DateFields in;
        const char* normal;  // fields of the resulting value
        int weekday;         // written into the input
    } cases[] = {
        {fields(1970, 1, 1), nullptr, 5},
        {fields(2000, 2, 29, 12), "2000-02-29 12:00:00 w3", 3},
        {fields(1996, 1, 32), "1996-02-01 00:00:00 w5", 5},
        {fields(1996, 13, 1), "1997-01-01 00:00:00 w4", 4},
        {fields(1996, 0, 1), "1995-12-01 00:00:00 w6", 6},
        {fields(1996, 3, 1, 0, 0, -1), "1996-02-29 23:59:59 w5", 6},
        {fields(1999, 12, 31, 24), "2000-01-01 00:00:00 w7", 6},
    };
    for (Case& c : cases) {
        TimeValue v = 0;
        EXPECT_EQ(tmFromFields(&c.in, &v), 0);
        EXPECT_EQ(c.in.weekday, c.weekday) << show(c.in);
        if (c.normal) {
            DateFields back;
            ASSERT_EQ(tmToFields(v, &back), 0);
            EXPECT_EQ(show(back), c.normal);
        }
    }
}

// Two ways to the weekday must agree for each month from 1980 to 2099: as a by-product of building
// a value, and directly from the fields.
TEST_F(TmValue, WeekdayOfAndLeapYears) {
    for (int y = 1980; y <= 2099; ++y) {
        for (int m = 1; m <= 12; ++m) {
            DateFields a = fields(y, m, 13), b = a;
            TimeValue v;
            tmFromFields(&a, &v);
            tmWeekdayOf(&b);
            ASSERT_EQ(a.weekday, b.weekday) << y << "-" << m;
        }
    }
    struct {
        int year;
        bool leap;
    } leaps[] = {{1996, true}, {1999, false}, {2000, true}, {1900, false}, {2100, false}, {2400, true}};
    for (auto& c : leaps) {
        DateFields f = fields(c.year, 1, 1);
        EXPECT_EQ(tmIsLeapYear(&f), c.leap) << c.year;
    }
}

// Months and years keep the day where they can and otherwise take the month's last one, so 31
// January plus a month is 29 February in 1996 and 28 in 1997. Counts crossing years carry: month
// 11 + 14 = 25 is January two years on. Minus 12 and minus 24 from January test the exact year
// edge.
TEST_F(TmValue, AddCalendarUnits) {
    struct Case {
        DateFields start;
        int32_t n;
        uint16_t unit;
        const char* expect;
    } cases[] = {
        {fields(1996, 1, 31, 9, 30), 1, kTmMonths, "1996-02-29 09:30:00 w5"},
        {fields(1997, 1, 31, 9, 30), 1, kTmMonths, "1997-02-28 09:30:00 w6"},
        {fields(1996, 1, 15, 8), -1, kTmMonths, "1995-12-15 08:00:00 w6"},
        {fields(1996, 3, 10, 8), -13, kTmMonths, "1995-02-10 08:00:00 w6"},
        {fields(1996, 1, 10, 8), -12, kTmMonths, "1995-01-10 08:00:00 w3"},
        {fields(1996, 1, 10, 8), -24, kTmMonths, "1994-01-10 08:00:00 w2"},
        {fields(1996, 11, 10, 8), 14, kTmMonths, "1998-01-10 08:00:00 w7"},
        {fields(1996, 2, 29, 8), 1, kTmYears, "1997-02-28 08:00:00 w6"},
        {fields(1996, 2, 29, 8), -4, kTmYears, "1992-02-29 08:00:00 w7"},
        // Days keep the clock time across the spring change (1996-04-07).
        {fields(1996, 4, 6, 9), 1, kTmDays, "1996-04-07 09:00:00 w1"},
        {fields(1996, 10, 26, 9), 1, kTmDays, "1996-10-27 09:00:00 w1"},
        // Hours do not.
        {fields(1996, 4, 6, 9), 24, kTmHours, "1996-04-07 10:00:00 w1"},
        {fields(1996, 4, 6, 9), 90, kTmMinutes, "1996-04-06 10:30:00 w7"},
        {fields(1996, 4, 6, 9), -3600, kTmSeconds, "1996-04-06 08:00:00 w7"},
        // A count of days whose seconds overflow 32 bits.
        {fields(1985, 1, 1, 12), 30000, kTmDays, "2067-02-20 12:00:00 w1"},
    };
    for (Case& c : cases) {
        TimeValue v;
        tmFromFields(&c.start, &v);
        // A negative start value has its high half set, so the check of out >> 32 below fails if
        // only the low half is written.
        TimeInterval out = -7;
        ASSERT_EQ(tmAdd(v, c.n, c.unit, &out), 0) << show(c.start);
        DateFields f;
        ASSERT_EQ(tmToFields(static_cast<TimeValue>(out), &f), 0);
        EXPECT_EQ(show(f), c.expect) << show(c.start) << " + " << c.n << " unit " << c.unit;
        EXPECT_EQ(out >> 32, 0);
    }
    DateFields a = fields(1996, 4, 6, 9);
    TimeValue v;
    tmFromFields(&a, &v);
    TimeInterval day = 0;
    tmAdd(v, 1, kTmDays, &day);
    // From 9:00 to 9:00 across the spring change only 23 hours pass.
    EXPECT_EQ(day - v, 23 * 3600);
}

// Three refusals: an unknown unit gives 22, a start before 1980 gives 34, and so does a result
// before 1980, here 2 January less two days. The marker 12345 must survive each.
TEST_F(TmValue, AddFailuresLeaveOutputAlone) {
    TimeInterval out = 12345;
    EXPECT_EQ(tmAdd(valueOf(1996, 1, 1), 1, 6, &out), 22);
    EXPECT_EQ(out, 12345);
    EXPECT_EQ(tmAdd(100, 1, kTmMonths, &out), 34);
    EXPECT_EQ(out, 12345);
    EXPECT_EQ(tmAdd(valueOf(1980, 1, 2), -2, kTmDays, &out), 34);
    EXPECT_EQ(out, 12345);
}

// Time of day is counted as seconds elapsed since local midnight, not taken from the clock fields:
// noon on the spring change day is 11 hours in, and 23:00 on the autumn one is 24.
TEST_F(TmValue, StartAndTimeOfDay) {
    struct Case {
        DateFields at;
        int32_t seconds;
    } cases[] = {
        {fields(1996, 3, 5, 13, 14, 15), 13 * 3600 + 14 * 60 + 15},
        {fields(1996, 7, 1, 0, 30), 1800},  // daylight saving
        {fields(1996, 4, 7, 12), 11 * 3600},  // 23-hour day
        {fields(1996, 10, 27, 23), 24 * 3600},  // 25-hour day
    };
    for (Case& c : cases) {
        TimeValue v;
        tmFromFields(&c.at, &v);
        TimeInterval start = 0;
        ASSERT_EQ(tmStartOfDay(v, &start), 0);
        DateFields f;
        ASSERT_EQ(tmToFields(static_cast<TimeValue>(start), &f), 0);
        EXPECT_EQ(f.hour, 0);
        EXPECT_EQ(f.day, c.at.day);
        int32_t tod = -1;
        ASSERT_EQ(tmTimeOfDay(v, &tod), 0);
        EXPECT_EQ(tod, c.seconds) << show(c.at);
    }
}

TEST(TmInterval, Arithmetic) {
    TimeInterval a = -1, b = 0;
    EXPECT_EQ(tmIntervalCompare(&a, &b), -1);
    EXPECT_EQ(tmIntervalCompare(&b, &a), 1);
    EXPECT_EQ(tmIntervalCompare(&a, &a), 0);
    // The low 32 bits alone would order these two the other way round, so this catches a
    // comparison that ignores the high half.
    TimeInterval big = INT64_C(0x100000000), small = INT64_C(0xFFFFFFFF);
    EXPECT_EQ(tmIntervalCompare(&small, &big), -1);

    struct {
        TimeInterval iv;
        // Days are cut toward zero, so -86399 gives 0 rather than -1.
        int32_t days;
    } days[] = {{-86399, 0}, {-86400, -1}, {86399, 0}, {86400 * 3 + 5, 3}, {-86400 * 2 - 1, -2}};
    for (auto& c : days) {
        int32_t d = 99;
        tmIntervalToDays(c.iv, &d);
        EXPECT_EQ(d, c.days) << c.iv;
    }
    TimeInterval iv;
    tmDaysToInterval(-3, &iv);
    EXPECT_EQ(iv, -3 * 86400);
    tmIntervalFromLong(-5, &iv);
    EXPECT_EQ(iv, -5);

    TimeInterval x = INT64_C(0xFFFFFFFF), y = 1;
    // The first argument is the operand and the second is changed in place.
    tmIntervalAdd(&y, &x);
    EXPECT_EQ(x, INT64_C(0x100000000));  // carry into the high words
    tmIntervalSub(&y, &x);
    EXPECT_EQ(x, INT64_C(0xFFFFFFFF));
    TimeInterval zero = 0;
    tmIntervalSub(&y, &zero);
    EXPECT_EQ(zero, -1);
    TimeInterval top = INT64_MAX;
    tmIntervalAdd(&y, &top);  // wraps as two's complement, no trap
    EXPECT_EQ(top, INT64_MIN);

    struct {
        TimeInterval iv;
        uint32_t factor;
        TimeInterval product;
    } muls[] = {{-7, 3, -21}, {7, 3, 21}, {-86400, 100000, -8640000000}, {0, 9, 0}};
    for (auto& c : muls) {
        TimeInterval v = c.iv;
        tmMulInterval(&v, c.factor);
        EXPECT_EQ(v, c.product);
    }
    struct {
        TimeInterval iv;
        uint32_t divisor;
        TimeInterval quotient;
    } divs[] = {{-7, 2, -3}, {7, 2, 3}, {-8640000000, 86400, -100000}, {INT64_MIN, 1, INT64_MIN}};
    for (auto& c : divs) {
        TimeInterval v = c.iv;
        EXPECT_EQ(tmDivInterval(&v, c.divisor), 0);
        EXPECT_EQ(v, c.quotient);
    }
    TimeInterval keep = 42;
    // A zero divisor is reported as 22 and leaves the interval as it was.
    EXPECT_EQ(tmDivInterval(&keep, 0), 22);
    EXPECT_EQ(keep, 42);
}

TEST(TmStoredForm, IntervalAndDateRecordBytesMatchFixtures) {
    std::vector<uint8_t> iv = readFixture("interval.bin");
    // The order must match the fixture, which holds 8 bytes for each value; every one is checked
    // both writing and reading.
    const TimeInterval values[] = {0, 1, -1, 826000000, -86400, (INT64_C(1) << 62) + 5, INT64_MIN};
    ASSERT_EQ(iv.size(), sizeof values / sizeof values[0] * 8);
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        uint8_t out[8];
        tmIntervalToBytes(values[i], out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(iv.begin() + i * 8, iv.begin() + i * 8 + 8));
        EXPECT_EQ(tmIntervalFromBytes(iv.data() + i * 8), values[i]);
    }
    std::vector<uint8_t> rec = readFixture("daterecord.bin");
    ASSERT_EQ(rec.size(), kTmDateRecordBytes);
    DateRecord r;
    tmDateRecordFromBytes(rec.data(), &r);
    EXPECT_EQ(show(r.f), "1996-10-27 13:05:59 w1");
    // The spare bytes have to survive reading and writing, or the final comparison with the
    // fixture would fail.
    EXPECT_EQ(r.spare[0], 0xA0);
    EXPECT_EQ(r.spare[11], 0xAB);
    uint8_t out[kTmDateRecordBytes];
    tmDateRecordToBytes(&r, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kTmDateRecordBytes), rec);
}

TEST_F(TmValue, ToDateZeroesTheRecord) {
    DateRecord r;
    // Non-zero marks in the reserved and spare parts make the clearing visible.
    r.reserved = 7;
    r.spare[3] = 9;
    ASSERT_EQ(tmToDate(valueOf(1996, 3, 5, 10), &r), 0);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.spare[3], 0);
    EXPECT_EQ(show(r.f), "1996-03-05 10:00:00 w3");
    TimeInterval iv = -1;
    // Cleared so that the 3 checked below can only come from tmFromDate, which fills the weekday
    // in the record it is given.
    r.f.weekday = 0;
    tmFromDate(&r, &iv);
    EXPECT_EQ(iv, valueOf(1996, 3, 5, 10));
    EXPECT_EQ(r.f.weekday, 3);
}

// The date is read on both sides of the time, and if the two differ, the hour tells which one
// belongs to it: 0:00:01 goes with the second date, 23:59:59 with the first. Hundredths are
// dropped.
TEST_F(TmValue, NowReadsDateTimeDate) {
    struct Case {
        TmSystemDate first, second;
        TmSystemTime time;
        const char* expect;
    } cases[] = {
        {makeDate(1996, 3, 5), makeDate(1996, 3, 5), {10, 20, 30, 99}, "1996-03-05 10:20:30 w3"},
        // Midnight passed before the time was read: the time belongs to the new day.
        {makeDate(1996, 3, 5), makeDate(1996, 3, 6), {0, 0, 1, 0}, "1996-03-06 00:00:01 w4"},
        // Midnight passed after the time was read.
        {makeDate(1996, 3, 5), makeDate(1996, 3, 6), {23, 59, 59, 0}, "1996-03-05 23:59:59 w3"},
        {makeDate(1996, 7, 4), makeDate(1996, 7, 4), {12, 0, 0, 0}, "1996-07-04 12:00:00 w5"},
    };
    for (const Case& c : cases) {
        fakeClock().dates = {c.first, c.second};
        fakeClock().time = c.time;
        fakeClock().next = 0;
        TimeValue v = 0;
        ASSERT_EQ(tmNow(&v), 0);
        DateFields f;
        ASSERT_EQ(tmToFields(v, &f), 0);
        EXPECT_EQ(show(f), c.expect);
        // Rewinds the fake clock so that tmNowValue sees the same pair of dates as tmNow did.
        fakeClock().next = 0;
        TimeInterval iv = -1;
        tmNowValue(&iv);
        EXPECT_EQ(iv, static_cast<TimeInterval>(v));
    }
}

TEST(TmDefaultClock, FollowsTheHostClock) {
    // Null seams bring back the default clock, and the shutdown makes the module start again with
    // it, free of the fakes from earlier tests.
    tmSetSeams(nullptr);
    tmTerm();
    TimeValue before = static_cast<TimeValue>(std::time(nullptr));
    TimeValue v = 0;
    ASSERT_EQ(tmNow(&v), 0);
    TimeValue after = static_cast<TimeValue>(std::time(nullptr));
    // Whole seconds of the host clock in this zone; the one odd autumn hour aside.
    EXPECT_GE(v + 3600, before);
    EXPECT_LE(v, after + 3600);
}

}  // namespace
