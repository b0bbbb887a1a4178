// Time conversions: DOS packing against zipfile's, local time against the C
// library's under the same rules, the edge cases and the TZ texts.

#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <string>

#include "pkox_test_util.h"

namespace {

using pkoxtest::Network;

class Time : public Network {};

void initTz(uint16_t daylight, int32_t offset, const char* s, const char* d) {
    PkoxTzNames names{s, d};
    PKOINITTZ(daylight, offset, &names);
}

TEST_F(Time, DosPackingEqualsZipfiles) {
    initTz(0, 0, "UTC", "");
    std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/dostime.txt");
    long long seconds;
    unsigned date, time;
    int rows = 0;
    while (in >> seconds >> date >> time) {
        ++rows;
        uint32_t packed = date << 16 | time;
        int32_t t = static_cast<int32_t>(seconds);
        EXPECT_EQ(PKOCONVTIMETTODOSDATETIME(t), packed) << seconds;
        EXPECT_EQ(PKOCONVTIMETTODOSDATE(t), date) << seconds;
        EXPECT_EQ(PKOCONVDOSDATETIMETOTIMET(packed), t - t % 2) << seconds;   // odd seconds lose one
        EXPECT_EQ(PKOCONVDOSDATETOTIMET(static_cast<uint16_t>(date)), t - t % 86400) << seconds;
    }
    EXPECT_GT(rows, 0);
}

TEST_F(Time, EdgeCasesWithTheLoadSettings) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    unsetenv("TZ");
    pkoxResetState();
    uint8_t six[6];
    PKOCONVTIMETTOYYMMDDHHMMSS(0, six);
    for (uint8_t b : six) EXPECT_EQ(b, 0xFF);
    const uint8_t absent[6] = {0xFF, 1, 2, 3, 4, 5};
    EXPECT_EQ(PKOCONVYYMMDDHHMMSSTOTIMET(absent), 0);
    EXPECT_EQ(PKOCONVDOSDATETIMETOTIMET(0), 0);
    EXPECT_EQ(PKOCONVDOSDATETOTIMET(0), 0);
    EXPECT_EQ(PKOCONVTIMETTODOSDATETIME(0), 0u);
    // 1980-01-01 00:00 Pacific standard time.
    EXPECT_EQ(PKOCONVDOSDATETIMETOTIMET(0x00210000u), 315532800 + 28800);
    struct Case { int32_t utc; uint8_t hour; };
    for (const Case& c : {Case{804600000, 5} /* 1995-07-01 12:00 */, Case{788961600, 4} /* 1995-01-01 12:00 */}) {
        PKOCONVTIMETTOYYMMDDHHMMSS(c.utc, six);
        EXPECT_EQ(six[3], c.hour) << c.utc;
        EXPECT_EQ(six[4], 0);
        EXPECT_EQ(PKOCONVYYMMDDHHMMSSTOTIMET(six), c.utc);
    }
    // Before 1980 the DOS year field cannot hold the date; before 1970 and
    // after 2038 there is no time value.
    EXPECT_EQ(PKOCONVTIMETTODOSDATETIME(100000000), 0u);   // 1973
    const uint8_t y1969[6] = {69, 12, 31, 0, 0, 0};
    const uint8_t y2040[6] = {140, 1, 1, 0, 0, 0};
    EXPECT_EQ(PKOCONVYYMMDDHHMMSSTOTIMET(y1969), -1);
    EXPECT_EQ(PKOCONVYYMMDDHHMMSSTOTIMET(y2040), -1);
    EXPECT_EQ(PKOCONVDOSDATETIMETOTIMET(uint32_t{(2100 - 1980) << 9 | 1 << 5 | 1} << 16), -1);
    if (old) setenv("TZ", saved.c_str(), 1);
}

// Wall-clock seconds of a broken-down time, as if it were UTC.
long long wall(const struct tm& t) {
    struct tm c = t;
    return static_cast<long long>(timegm(&c));
}

TEST_F(Time, LocalTimeEqualsTheCLibrarysAroundEveryChange) {
    initTz(1, 28800, "PST", "PDT");
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    int changes = 0;
    // The C library applies a rule text from 1970 on only; 1967 to 1969
    // follow below.
    for (int year = 1970; year <= 2037; ++year) {
        setenv("TZ", year >= 1987 ? "PST8PDT,M4.1.0/2,M10.5.0/2" : "PST8PDT,M4.5.0/2,M10.5.0/2", 1);
        tzset();
        struct tm jan{};
        jan.tm_year = year - 1900;
        jan.tm_mon = 0;
        jan.tm_mday = 1;
        jan.tm_isdst = 0;
        long long start = static_cast<long long>(mktime(&jan));
        long long end = year == 2037 ? 2147483647LL - 4000 : start + 366LL * 86400;
        struct tm prev{};
        time_t first = static_cast<time_t>(start);
        localtime_r(&first, &prev);
        for (long long h = start + 3600; h < end; h += 3600) {
            time_t tt = static_cast<time_t>(h);
            struct tm now{};
            localtime_r(&tt, &now);
            if (now.tm_isdst == prev.tm_isdst) {
                prev = now;
                continue;
            }
            prev = now;
            ++changes;
            for (long long t = h - 7200; t <= h + 7200; t += 900) {
                time_t at = static_cast<time_t>(t);
                struct tm lt{};
                localtime_r(&at, &lt);
                uint8_t six[6];
                PKOCONVTIMETTOYYMMDDHHMMSS(static_cast<int32_t>(t), six);
                const uint8_t want[6] = {static_cast<uint8_t>(lt.tm_year), static_cast<uint8_t>(lt.tm_mon + 1),
                                         static_cast<uint8_t>(lt.tm_mday), static_cast<uint8_t>(lt.tm_hour),
                                         static_cast<uint8_t>(lt.tm_min), static_cast<uint8_t>(lt.tm_sec)};
                ASSERT_EQ(std::memcmp(six, want, 6), 0) << "from " << t;
                uint32_t dos = 0;
                if (lt.tm_year >= 80)
                    dos = static_cast<uint32_t>((lt.tm_year - 80) << 9 | (lt.tm_mon + 1) << 5 | lt.tm_mday) << 16 |
                          static_cast<uint32_t>(lt.tm_hour << 11 | lt.tm_min << 5 | lt.tm_sec / 2);
                ASSERT_EQ(PKOCONVTIMETTODOSDATETIME(static_cast<int32_t>(t)), dos) << "from " << t;
                // Back again, except in the repeated hour, whose times have two answers.
                time_t before = at - 3600, after = at + 3600;
                struct tm b{}, a{};
                localtime_r(&before, &b);
                localtime_r(&after, &a);
                if (wall(lt) - wall(b) != 3600 || wall(a) - wall(lt) != 3600) continue;
                int32_t expected = t < 0 ? -1 : static_cast<int32_t>(t);
                ASSERT_EQ(PKOCONVYYMMDDHHMMSSTOTIMET(six), expected) << "to " << t;
                if (dos) { ASSERT_EQ(PKOCONVDOSDATETIMETOTIMET(dos), expected) << "to " << t; }
            }
        }
    }
    EXPECT_EQ(changes, 2 * (2037 - 1970 + 1));
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST_F(Time, DaylightTimeBefore1970FollowsTheSameRule) {
    initTz(1, 28800, "PST", "PDT");
    // The changes at 10:00 UTC on the last Sunday in April and 09:00 UTC on
    // the last Sunday in October (2:00 and 1:00 Pacific standard time).
    struct Case { int32_t change; uint8_t hourBefore, hourAfter; };
    const Case cases[] = {
        {-84376800, 1, 3}, {-68655600, 1, 1}, {-52927200, 1, 3},
        {-37206000, 1, 1}, {-21477600, 1, 3}, {-5756400, 1, 1},
    };
    for (const Case& c : cases) {
        uint8_t before[6], after[6];
        PKOCONVTIMETTOYYMMDDHHMMSS(c.change - 1800, before);
        PKOCONVTIMETTOYYMMDDHHMMSS(c.change, after);
        EXPECT_EQ(before[3], c.hourBefore) << c.change;
        EXPECT_EQ(before[4], 30) << c.change;
        EXPECT_EQ(after[3], c.hourAfter) << c.change;
        EXPECT_EQ(after[4], 0) << c.change;
        // No time value before 1970.
        EXPECT_EQ(PKOCONVYYMMDDHHMMSSTOTIMET(after), -1);
        EXPECT_EQ(PKOCONVTIMETTODOSDATETIME(c.change), 0u);
    }
}

TEST_F(Time, TzTextsReplaceTheSettings) {
    struct Case { const char* tz; bool read; int32_t offset; uint16_t daylight; const char* s; const char* d; };
    const Case cases[] = {
        {"EST5EDT", true, 18000, 1, "EST", "EDT"},
        {"CET-1", true, -3600, 0, "CET", ""},
        {"XYZ-5:30", true, -19800, 0, "XYZ", ""},
        {"ABC+3:15:20DEF", true, 11720, 1, "ABC", "DEF"},
        {"", false, 28800, 1, "PST", "PDT"},
    };
    for (const Case& c : cases) {
        PkoxTzSettings tz;
        EXPECT_EQ(tzParse(c.tz, tz), c.read) << c.tz;
        EXPECT_EQ(tz.offset, c.offset) << c.tz;
        EXPECT_EQ(tz.daylight, c.daylight) << c.tz;
        EXPECT_STREQ(tz.standardName, c.s) << c.tz;
        EXPECT_STREQ(tz.daylightName, c.d) << c.tz;
    }
    // The first conversion reads TZ once; PKOINITTZ's settings then hold.
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "CET-1", 1);
    pkoxResetState();
    uint8_t six[6];
    PKOCONVTIMETTOYYMMDDHHMMSS(804600000, six);        // 1995-07-01 12:00 UTC
    EXPECT_EQ(six[3], 13);
    setenv("TZ", "EST5EDT", 1);
    PKOCONVTIMETTOYYMMDDHHMMSS(804600000, six);
    EXPECT_EQ(six[3], 13);
    initTz(1, 18000, "EST", "EDT");
    PKOCONVTIMETTOYYMMDDHHMMSS(804600000, six);
    EXPECT_EQ(six[3], 8);
    EXPECT_STREQ(tzSettings().daylightName, "EDT");
    setenv("TZ", "", 1);
    pkoxResetState();
    PKOCONVTIMETTOYYMMDDHHMMSS(804600000, six);
    EXPECT_EQ(six[3], 5);                              // empty: the load settings
    initTz(0, 0, "LONGNAME", nullptr);
    EXPECT_STREQ(tzSettings().standardName, "LON");
    EXPECT_STREQ(tzSettings().daylightName, "");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
}

TEST_F(Time, TheClockCanBeInjected) {
    pkoxSetClockForTest([] { return int32_t{123456789}; });
    EXPECT_EQ(pkoxNow(), 123456789);
    pkoxSetClockForTest(nullptr);
    EXPECT_GT(pkoxNow(), 1000000000);
}

}  // namespace
