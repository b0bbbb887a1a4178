// A fresh drive, a fixed clock and the event file paths for each test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dosfs.h"
#include "evt.h"
#include "fil.h"
#include "log.h"
#include "mem.h"
#include "tm.h"

// The clock that the time module reads: local fields.
inline DateFields& evtTestClock() {
    // Function-local static in an inline function, so every source file that includes this header
    // shares one clock: evtSetClock writes it and the two readers below answer from it.
    static DateFields f;
    return f;
}
inline void evtTestReadDate(TmSystemDate* d) {
    const DateFields& f = evtTestClock();
    d->year = f.year;
    d->month = static_cast<uint8_t>(f.month);
    d->day = static_cast<uint8_t>(f.day);
    // The weekday is worked out on a copy, so reading the date leaves the shared clock as it was
    // set; the number handed over is one below the one tmWeekdayOf gives.
    DateFields w = f;
    tmWeekdayOf(&w);
    d->dayOfWeek = static_cast<uint8_t>(w.weekday - 1);
}
inline void evtTestReadTime(TmSystemTime* t) {
    const DateFields& f = evtTestClock();
    t->hour = static_cast<uint8_t>(f.hour);
    t->minute = static_cast<uint8_t>(f.minute);
    t->second = static_cast<uint8_t>(f.second);
    t->hundredths = 0;
}
inline void evtSetClock(int y, int mo, int d, int h, int mi, int s) {
    DateFields& f = evtTestClock();
    f.year = static_cast<int16_t>(y);
    f.month = static_cast<int16_t>(mo);
    f.day = static_cast<int16_t>(d);
    f.hour = static_cast<int16_t>(h);
    f.minute = static_cast<int16_t>(mi);
    f.second = static_cast<int16_t>(s);
}
// The time value of local fields in the fixed zone (no daylight saving).
inline TimeInterval evtLocal(int y, int mo, int d, int h, int mi, int s) {
    DateFields f;
    f.year = static_cast<int16_t>(y);
    f.month = static_cast<int16_t>(mo);
    f.day = static_cast<int16_t>(d);
    f.hour = static_cast<int16_t>(h);
    f.minute = static_cast<int16_t>(mi);
    f.second = static_cast<int16_t>(s);
    TimeValue v = 0;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one; a failed conversion still marks the test as failed.
    EXPECT_EQ(tmFromFields(&f, &v), 0);
    return v;
}

inline void evtTestPath(bool copy, char* out, size_t size) {
    std::snprintf(out, size, "%s", copy ? "T:\\EVENTS.TMP" : "T:\\EVENTS.DAT");
}

class EvtDrive : public ::testing::Test {
  protected:
    std::string root;

    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in
        // tmpl itself, so root is taken only after the call has succeeded.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/evtXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        ASSERT_EQ(dos::configure(("T=" + root).c_str(), ""), 0);
        // Disks are numbered from 0 for A, so T is 19.
        dos::selectDisk('T' - 'A');
        ASSERT_EQ(filInit(), 0);
        logSetEnabled(false);
        ASSERT_EQ(memInit(), 0);
        TmSeams ts;
        ts.readDate = evtTestReadDate;
        ts.readTime = evtTestReadTime;
        tmSetSeams(&ts);
        tmClearRules();
        evtSetClock(2000, 1, 1, 12, 0, 0);
        EvtSeams es;
        es.eventFilePath = evtTestPath;
        es.showError = [](StatusCode) {};
        evtSetSeams(&es);
    }
    void TearDown() override {
        // The seams come off first, then the drive table is replaced, so the T mapping is gone
        // before its directory is deleted.
        evtSetSeams(nullptr);
        tmSetSeams(nullptr);
        logSetEnabled(true);
        dos::configure("C=/", "");
        std::error_code ec;
        // The error_code overload reports failure without throwing, so a failed clean-up does not
        // fail the test.
        std::filesystem::remove_all(root, ec);
    }
    std::string host(const std::string& rel) const { return root + "/" + rel; }
    std::vector<uint8_t> bytes(const std::string& rel) const {
        std::ifstream f(host(rel), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    void putBytes(const std::string& rel, const std::vector<uint8_t>& b) const {
        std::ofstream f(host(rel), std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    static std::vector<uint8_t> fixture(const std::string& name) {
        // Fixtures are found beside this header through __FILE__, so the tests need the source
        // tree at the path it was compiled from.
        std::ifstream f(std::filesystem::path(__FILE__).parent_path() / "fixtures" / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
};
