// The shipped rules against independent references, every hour 1980-2099:
// the C library with explicit zone rule strings, and the zone's changes as
// recorded from Python's zoneinfo (fixtures/la_transitions.txt).
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "tm_fakes.h"

using namespace tmtest;

namespace {

// The C library's rule string for the Pacific zone in the years of a given value.
const char* zoneRuleFor(int year) {
    if (year < 1987) return "PST8PDT,M4.5.0/2,M10.5.0/2";
    if (year < 2007) return "PST8PDT,M4.1.0/2,M10.5.0/2";
    return "PST8PDT,M3.2.0/2,M11.1.0/2";
}

struct Transitions {
    std::vector<int64_t> at;
    std::vector<int32_t> offsetEast;
};

Transitions loadTransitions() {
    Transitions t;
    std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/la_transitions.txt");
    int64_t at;
    int32_t off;
    while (in >> at >> off) {
        t.at.push_back(at);
        t.offsetEast.push_back(off);
    }
    return t;
}

DateFields fromTm(const std::tm& tm) {
    DateFields f = fields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    f.weekday = static_cast<int16_t>(tm.tm_wday + 1);
    return f;
}

bool same(const DateFields& a, const DateFields& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.weekday == b.weekday;
}

class TmReference : public ::testing::Test {
protected:
    void SetUp() override {
        startDefault();
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(TmReference, EveryHourFrom1980To2099) {
    Transitions tr = loadTransitions();
    ASSERT_EQ(tr.at.size(), 240u);  // two changes a year

    const int64_t first = 315532800 + 28800;  // 1980-01-01 00:00 local standard time
    const int64_t last = 4102444800 + 28800;  // 2100-01-01 00:00 local standard time
    const char* currentRule = nullptr;
    size_t nextChange = 0;
    int32_t refOffset = -28800;
    int64_t lastEnd = -1;  // start of the latest change back to standard time
    int odd = 0;
    for (int64_t v = first; v < last; v += 3600) {
        std::tm utc{};
        std::time_t tv = static_cast<std::time_t>(v);
        gmtime_r(&tv, &utc);
        const char* rule = zoneRuleFor(utc.tm_year + 1900);
        if (rule != currentRule) {
            setenv("TZ", rule, 1);
            tzset();
            currentRule = rule;
        }
        while (nextChange < tr.at.size() && tr.at[nextChange] <= v) {
            refOffset = tr.offsetEast[nextChange];
            if (refOffset == -28800) lastEnd = tr.at[nextChange];
            ++nextChange;
        }
        std::tm loc{};
        localtime_r(&tv, &loc);
        ASSERT_EQ(loc.tm_gmtoff, refOffset) << "the two references disagree at " << v;
        DateFields ref = fromTm(loc);

        DateFields ours;
        ASSERT_EQ(tmToFields(static_cast<TimeValue>(v), &ours), 0) << v;
        DateFields back = ref;
        TimeValue value = 0;
        tmFromFields(&back, &value);

        if (lastEnd >= 0 && v >= lastEnd && v < lastEnd + 3600) {
            // The hour after the autumn change: daylight saving is judged on
            // standard-time fields, so it reads one hour late, and its fields
            // name the first of the two hours that share them.
            ++odd;
            std::tm later{};
            std::time_t tl = tv + 3600;
            localtime_r(&tl, &later);
            ASSERT_TRUE(same(ours, fromTm(later))) << v;
            ASSERT_EQ(static_cast<int64_t>(value), v - 3600) << v;
            continue;
        }
        ASSERT_TRUE(same(ours, ref)) << "value " << v << ": " << ours.year << "-" << ours.month << "-" << ours.day
                                     << " " << ours.hour << " against " << ref.hour;
        ASSERT_EQ(static_cast<int64_t>(value), v) << v;
    }
    EXPECT_EQ(odd, 120);
}

TEST_F(TmReference, EveryHalfHourAroundTheChanges) {
    // Minutes and the exact edges, for the changes of a few years.
    Transitions tr = loadTransitions();
    for (size_t i = 0; i < tr.at.size(); i += 17) {
        int64_t at = tr.at[i];
        bool toStandard = tr.offsetEast[i] == -28800;
        for (int64_t v = at - 7200; v <= at + 7200; v += 60) {
            std::time_t tv = static_cast<std::time_t>(v);
            std::tm utc{};
            gmtime_r(&tv, &utc);
            setenv("TZ", zoneRuleFor(utc.tm_year + 1900), 1);
            tzset();
            std::tm loc{};
            localtime_r(&tv, &loc);
            DateFields ours;
            ASSERT_EQ(tmToFields(static_cast<TimeValue>(v), &ours), 0);
            bool oddHour = toStandard && v >= at && v < at + 3600;
            if (oddHour) {
                std::time_t tl = tv + 3600;
                localtime_r(&tl, &loc);
            }
            ASSERT_TRUE(same(ours, fromTm(loc))) << v;
        }
    }
}

}  // namespace
