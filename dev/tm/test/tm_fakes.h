// Test doubles for the time module's seams: a scripted clock and resources.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>

#include "tm.h"

namespace tmtest {

// Local wall-clock reading the fake platform clock returns.  When dates has
// more than one entry, successive date reads step through it.
struct FakeClock {
    // Must hold at least one entry before a date is read.
    std::vector<TmSystemDate> dates;
    TmSystemTime time;
    // Index of the entry the next date read returns; it stops at the size of dates.
    size_t next = 0;
};
inline FakeClock& fakeClock() {
    static FakeClock c;
    return c;
}

inline TmSystemDate makeDate(int y, int m, int d) {
    DateFields f;
    f.year = static_cast<int16_t>(y);
    f.month = static_cast<int16_t>(m);
    f.day = static_cast<int16_t>(d);
    tmWeekdayOf(&f);
    TmSystemDate sd;
    sd.year = f.year;
    sd.month = static_cast<uint8_t>(m);
    sd.day = static_cast<uint8_t>(d);
    // The module's weekday counts from 1 and the system date's from 0, so a Monday goes from 2 to
    // 1.
    sd.dayOfWeek = static_cast<uint8_t>(f.weekday - 1);
    return sd;
}

// Leaves a single date and rewinds the index, so repeated reads give the same day until a test
// supplies more.
inline void setToday(int y, int m, int d, int hh = 10, int mm = 0, int ss = 0) {
    fakeClock().dates = {makeDate(y, m, d)};
    fakeClock().time = TmSystemTime{static_cast<uint8_t>(hh), static_cast<uint8_t>(mm), static_cast<uint8_t>(ss), 0};
    fakeClock().next = 0;
}

// Once the list is used up the last date repeats: with two entries, the reads give the first, the
// second, then the second again.
inline void fakeReadDate(TmSystemDate* out) {
    FakeClock& c = fakeClock();
    *out = c.dates[std::min(c.next, c.dates.size() - 1)];
    if (c.next < c.dates.size()) ++c.next;
}
inline void fakeReadTime(TmSystemTime* out) { *out = fakeClock().time; }

// Resources served to the module, by type and id.
inline std::map<std::pair<std::string, uint16_t>, std::vector<uint8_t>>& resources() {
    static std::map<std::pair<std::string, uint16_t>, std::vector<uint8_t>> r;
    return r;
}
// An entry that is not in the map gives 67 and leaves the output untouched.
inline StatusCode fakeResource(const char* type, uint16_t id, std::vector<uint8_t>* out) {
    auto it = resources().find({type, id});
    if (it == resources().end()) return 67;
    *out = it->second;
    return 0;
}

// A file that cannot be opened yields an empty vector, not an error.
inline std::vector<uint8_t> readFixture(const std::string& name) {
    std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returned by reference so that a test can assign to it; fakeCountry reads the same value.
inline int& country() {
    static int c = 1;
    return c;
}
inline int fakeCountry() { return country(); }

inline std::string& ruleFile() {
    static std::string p;
    return p;
}
// An empty name stands for a product without a rule file.
inline bool fakeRuleFilePath(std::string* path) {
    if (ruleFile().empty()) return false;
    *path = ruleFile();
    return true;
}

// Seams with the scripted clock; everything else at its default.
inline TmSeams clockSeams() {
    TmSeams s;
    s.readDate = fakeReadDate;
    s.readTime = fakeReadTime;
    s.country = fakeCountry;
    s.dstRuleFilePath = fakeRuleFilePath;
    return s;
}

// Fresh module state: scripted clock, built-in resources, country 1, started.
inline void startDefault(int y = 1996, int m = 3, int d = 5) {
    setToday(y, m, d);
    country() = 1;
    ruleFile().clear();
    TmSeams s = clockSeams();
    // The seams go in before the restart, because tmInit reads the clock, country and resources
    // through them. tmTerm first ends the run left by an earlier test.
    tmSetSeams(&s);
    tmTerm();
    tmInit();
}

// A temporary folder removed at the end of the test.
struct TempDir {
    // Empty if the folder could not be created.
    std::string path;
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tmtestXXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with a
        // terminating zero.
        buf.push_back(0);
        char* p = mkdtemp(buf.data());
        path = p ? p : "";
    }
    ~TempDir() {
        // With an error code passed in, remove_all reports failure there instead of throwing out
        // of the destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string write(const std::string& name, const std::string& text) const {
        std::string full = path + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is returned. Binary mode keeps CR LF and 0x1A as given.
        std::ofstream(full, std::ios::binary) << text;
        return full;
    }
};

inline DateFields fields(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    DateFields f;
    f.year = static_cast<int16_t>(y);
    f.month = static_cast<int16_t>(mo);
    f.day = static_cast<int16_t>(d);
    f.hour = static_cast<int16_t>(h);
    f.minute = static_cast<int16_t>(mi);
    f.second = static_cast<int16_t>(s);
    return f;
}

// Converts through the module itself, so the fields are taken as local time under the rules then
// loaded.
inline TimeValue valueOf(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    DateFields f = fields(y, mo, d, h, mi, s);
    TimeValue v = 0;
    tmFromFields(&f, &v);
    return v;
}

}  // namespace tmtest
