// Date and time text: pictures, clocks, combined texts, the tolerant readers
// and field validation, with an injected "today".
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tm_fakes.h"

using namespace tmtest;

namespace {

// Format records under test: the built-in English ones with some bytes changed.
std::vector<uint8_t>& record(int k) {
    // Function-local storage outlives each call, so the pointers that testRecord hands to the
    // module stay usable until start refills the vectors. The index isn't checked here; callers
    // pass 0 or 1.
    static std::vector<uint8_t> r[2];
    return r[k];
}
const uint8_t* testRecord(int k, size_t* size) {
    if (k != 0 && k != 1) return nullptr;
    *size = record(k).size();
    return record(k).data();
}

// Each pair overwrites as many bytes as its string holds, starting at the given offset of record 0
// or record 1. All other bytes keep their built-in values.
struct Locale {
    std::vector<std::pair<size_t, std::string>> rec0;  // offset, bytes
    std::vector<std::pair<size_t, std::string>> rec1;
};

// Today, the locale changes, then a fresh start-up.
void start(int y, int m, int d, const Locale& loc = {}) {
    // Both records are copied afresh from the defaults, so changes made for an earlier case can't
    // leak into this one.
    for (int k = 0; k < 2; ++k) {
        size_t size = 0;
        const uint8_t* p = tmDefaultFormatRecord(k, &size);
        record(k).assign(p, p + size);
    }
    // Nothing checks the bounds: offset plus length has to stay inside the record. A string's
    // terminator isn't copied, so "\xE0" changes exactly one byte.
    for (auto& [off, bytes] : loc.rec0) std::memcpy(record(0).data() + off, bytes.data(), bytes.size());
    for (auto& [off, bytes] : loc.rec1) std::memcpy(record(1).data() + off, bytes.data(), bytes.size());
    setToday(y, m, d);
    TmSeams s = clockSeams();
    s.formatRecord = testRecord;
    tmSetSeams(&s);
    // The records, the date and the seams must be in place before this pair of calls, since the
    // start-up has to see the new locale and not keep anything from the previous case.
    tmTerm();
    // A failed ASSERT leaves only this helper; the test that called it still runs on.
    ASSERT_EQ(tmInit(), 0);
}

// The texts carry their length in the first byte and need no terminator, so the string is built
// from that count.
std::string text(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }
// Padding with zeros to 32 bytes wipes the rest of the built-in picture; without it, the tail of a
// longer one would follow the new text. Anything past 32 characters is cut.
std::string picture(const char* pic) {
    std::string s(pic);
    s.resize(32, '\0');
    return s;
}

// Byte 7 sets the order of the parts, here 1 for day first, byte 9 the date separator and byte 0
// the decimal separator. With these, "1.2.99" reads as 1 February 1999.
const Locale kDmy = {{{7, std::string(1, 1)}, {9, "."}, {0, ","}}, {}};
// Order 2 puts the year first, so "96-1-2" reads as 2 January 1996.
const Locale kYmd = {{{7, std::string(1, 2)}, {9, "-"}}, {}};

// Mode 0 uses the picture at offset 41 of record 0, modes 1 and 2 the one at offset 330 of record
// 1. Quoted text is copied as it is and a single y is no code, so "y/M" gives "y/3". Mode 2
// shortens names even for four-letter codes: with byte 307 set to 2, "dddd d. MMMM" gives "Mo 5.
// Ma".
TEST(TmFormat, DatePictures) {
    struct Case {
        int todayYear;
        Locale loc;
        int mode;
        const char* expect;
    } cases[] = {
        {2001, {{{41, picture("M/d/yy")}}, {}}, 0, "3/5/01"},
        {2001, {{{41, picture("dd.MM.yyyy")}}, {}}, 0, "05.03.2001"},
        {1996, {{{41, picture("M/d/yy")}}, {}}, 0, "3/5/2001"},  // another century prints in full
        {2001, {{{41, picture("M/d/yy")}, {8, std::string(1, 1)}}, {}}, 0, " 3/ 5/01"},
        {2001, {{{41, picture("'Day' d, \"yy\"yy")}}, {}}, 0, "Day 5, yy01"},
        {2001, {{{41, picture("y/M")}}, {}}, 0, "y/3"},
        {2001, {{{41, picture("MMMM")}}, {}}, 0, "March"},
        {2001, {}, 1, "Monday, March 05, 2001"},
        {2001, {}, 2, "Mon, Mar 05, 2001"},
        {2001, {{}, {{330, picture("ddd d MMM yyyy")}}}, 1, "Mon 5 Mar 2001"},
        {2001, {{}, {{330, picture("dddd d. MMMM")}, {307, std::string(1, 2)}}}, 2, "Mo 5. Ma"},
    };
    for (const Case& c : cases) {
        start(c.todayYear, 6, 1, c.loc);
        uint8_t out[256];
        EXPECT_EQ(tmFormatDate(valueOf(2001, 3, 5, 10), c.mode, out), 0);
        EXPECT_EQ(text(out), c.expect);
    }
    // The text starts out non-empty so that the check on the length byte proves that a refused
    // value, here one long before 1980, clears it.
    uint8_t out[256] = {5, 'x'};
    EXPECT_EQ(tmFormatDate(1000, 0, out), 34);
    EXPECT_EQ(out[0], 0);
}

// Byte 11 of record 0 controls padding: 0x80 gives the hour a leading zero, and 0x01 pads with a
// blank where no zero is asked for. So 0x81 turns 7:05:03 into "07: 5: 3", while 0 gives no
// padding at all. Byte 20 is the separator, and the eight bytes from 21 hold the text put after a
// 24-hour time.
TEST(TmFormat, Times) {
    // The zero byte needs the count form: a string made from the literal "\0" would be empty, and
    // start would then copy nothing.
    const std::string clock12 = std::string(1, '\xFF'), clock12zero = std::string(1, 1), clock24 = std::string(1, 0);
    struct Case {
        Locale loc;
        int h, m, s;
        bool seconds;
        const char* expect;
    } cases[] = {
        {{}, 0, 5, 0, false, "12:05 AM"},
        {{}, 12, 30, 0, false, "12:30 PM"},
        {{}, 13, 7, 9, true, "1:07:09 PM"},
        {{}, 11, 59, 59, true, "11:59:59 AM"},
        {{{{10, clock12zero}}, {}}, 0, 5, 0, false, "0:05 AM"},
        {{{{10, clock12zero}}, {}}, 12, 30, 0, false, "0:30 PM"},
        {{{{10, clock24}, {11, "\xE0"}}, {}}, 7, 5, 3, true, "07:05:03"},
        {{{{10, clock24}, {11, "\xE0"}, {21, std::string(" h\0\0\0\0\0\0", 8)}}, {}}, 17, 5, 3, false, "17:05 h"},
        {{{{10, clock24}, {11, "\x01"}}, {}}, 7, 5, 3, true, " 7: 5: 3"},
        {{{{10, clock24}, {11, std::string(1, 0)}, {20, "."}}, {}}, 7, 5, 3, true, "7.5.3"},
        {{{{10, clock24}, {11, "\x81"}}, {}}, 7, 5, 3, true, "07: 5: 3"},
    };
    for (const Case& c : cases) {
        start(1996, 3, 5, c.loc);
        uint8_t out[256];
        EXPECT_EQ(tmFormatTime(valueOf(1996, 7, 1, c.h, c.m, c.s), c.seconds, out), 0);
        EXPECT_EQ(text(out), c.expect) << c.h << ":" << c.m;
    }
    uint8_t out[256] = {3, 'a', 'b', 'c'};
    EXPECT_EQ(tmFormatTime(5, false, out), 34);
    EXPECT_EQ(out[0], 0);
}

// The date mode sits above bit 0 of the flags, hence 1 << 1 and 2 << 1. kTmFmtNoToday drops
// today's date and kTmFmtNoMidnight drops a time of exactly 0:00:00, one second later being shown
// again; when both apply, the date stays, so the text isn't left empty. Byte 32 of record 0 puts
// the time first, and from byte 33 comes the joining text with its length in front.
TEST(TmFormat, DateAndTimeTogether) {
    struct Case {
        Locale loc;
        DateFields at;
        uint16_t flags;
        const char* before;
        const char* expect;
    } cases[] = {
        {{}, fields(1996, 2, 1, 10, 0, 30), 0, "", "2/1/96 10:00 AM"},
        {{}, fields(1996, 2, 1, 10, 0, 30), kTmFmtSeconds, "At ", "At 2/1/96 10:00:30 AM"},
        {{}, fields(1996, 2, 1, 10), 1 << 1, "", "Thursday, February 01, 1996 10:00 AM"},
        {{}, fields(1996, 2, 1, 10), 2 << 1, "", "Thu, Feb 01, 1996 10:00 AM"},
        {{}, fields(1996, 3, 5, 10), kTmFmtNoToday, "", "10:00 AM"},
        {{}, fields(1996, 3, 4, 10), kTmFmtNoToday, "", "3/4/96 10:00 AM"},
        {{}, fields(1996, 2, 1, 0), kTmFmtNoMidnight, "", "2/1/96"},
        {{}, fields(1996, 3, 5, 0), kTmFmtNoMidnight | kTmFmtNoToday, "", "3/5/96"},
        {{}, fields(1996, 2, 1, 0, 0, 1), kTmFmtNoMidnight, "", "2/1/96 12:00 AM"},
        {{{{32, "\x01"}, {33, std::string("\x03 - ", 4)}}, {}}, fields(1996, 2, 1, 10), 0, "", "10:00 AM - 2/1/96"},
    };
    for (const Case& c : cases) {
        start(1996, 3, 5, c.loc);
        // tmFromFields writes the weekday into its input, so it gets a copy of the constant case.
        DateFields at = c.at;
        TimeValue v;
        tmFromFields(&at, &v);
        uint8_t out[256];
        // The call appends, so the length byte must be valid beforehand, even when it is zero.
        out[0] = static_cast<uint8_t>(std::strlen(c.before));
        std::memcpy(out + 1, c.before, out[0]);
        EXPECT_EQ(tmFormatDateTime(v, c.flags, out), 0);
        EXPECT_EQ(text(out), c.expect);
    }
    // Appending never runs past the 255 characters of the text.
    start(1996, 3, 5);
    uint8_t out[256];
    // 250 characters leave room for 5, so of "2/1/96 10:00 AM" only "2/1/9" fits. The cut isn't
    // reported as an error.
    out[0] = 250;
    std::memset(out + 1, 'x', 250);
    EXPECT_EQ(tmFormatDateTime(valueOf(1996, 2, 1, 10), 0, out), 0);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(text(out).substr(250), "2/1/9");
}

struct TimeCase {
    const char* in;
    uint16_t result;
    int hour, minute, second;
    size_t used;
};

// Reads with whatever locale the last start set up, so the caller must run start first.
void runTimes(const std::vector<TimeCase>& cases) {
    for (const TimeCase& c : cases) {
        DateRecord r;
        // 999 is longer than any text in the tables, so a count the reader fails to set shows up
        // as a mismatch.
        size_t used = 999;
        uint16_t res = tmParseTime(reinterpret_cast<const uint8_t*>(c.in), std::strlen(c.in), &used, &r);
        EXPECT_EQ(res, c.result) << "'" << c.in << "'";
        // For a refused text only the result is compared; the zeros in those rows are mere
        // fillers.
        if (!(c.result & kTmParseFailed)) {
            EXPECT_EQ(r.f.hour, c.hour) << c.in;
            EXPECT_EQ(r.f.minute, c.minute) << c.in;
            EXPECT_EQ(r.f.second, c.second) << c.in;
            EXPECT_EQ(used, c.used) << c.in;
        }
    }
}

// Results below 0x8000 are accepted with remarks: 0x0002 for text left unread, 0x0004 for a
// separator other than the locale's, and 0x0040 as well when the separators differ among
// themselves. 0x8100 is too long a number, 0x8400 no readable time, 0x8800 a value out of range. A
// bare "7" is refused, but "7 pm" is 7 + 12 = 19, and "am" or "PM" alone means 0:00 or 12:00. A
// trailing blank isn't counted as used.
TEST(TmParse, TimesOnA12HourClock) {
    start(1996, 3, 5);
    runTimes({
        {"7:30 pm", 0, 19, 30, 0, 7},
        {"7:30pm", 0, 19, 30, 0, 6},
        {"13:00 pm", 0x8800, 0, 0, 0, 0},
        {"12:00 am", 0, 0, 0, 0, 8},
        {"12:00 PM", 0, 12, 0, 0, 8},
        {"12:15", 0, 12, 15, 0, 5},
        {"am", 0, 0, 0, 0, 2},
        {" PM", 0, 12, 0, 0, 3},
        {"7 pm", 0, 19, 0, 0, 4},
        {"7", 0x8400, 0, 0, 0, 0},
        {"", 0x8400, 0, 0, 0, 0},
        {"noon", 0x8400, 0, 0, 0, 0},
        {"123456:00", 0x8100, 0, 0, 0, 0},
        {"  10:30:15", 0, 10, 30, 15, 10},
        {"10.30", 0x0004, 10, 30, 0, 5},
        {"10:30.15", 0x0044, 10, 30, 15, 8},
        {"25:00", 0x8800, 0, 0, 0, 0},
        {"10:61", 0x8800, 0, 0, 0, 0},
        {"10:30:60", 0x8800, 0, 0, 0, 0},
        {"10:30 tomorrow", 0x0002, 10, 30, 0, 5},
        {"10:30 ", 0, 10, 30, 0, 5},
        {"10:30,15", 0x0002, 10, 30, 0, 5},  // the list separator ends the time
    });
}

// Hour 24 is taken as 0 only when the locale's suffix follows: "24.00 h" reads as midnight,
// "24.00" is out of range.
TEST(TmParse, TimesOnA24HourClock) {
    start(1996, 3, 5, {{{10, std::string(1, 0)}, {21, std::string(" h\0\0\0\0\0\0", 8)}, {20, "."}}, {}});
    runTimes({
        {"24.00 h", 0, 0, 0, 0, 7},
        {"24.00", 0x8800, 0, 0, 0, 0},
        {"17.45", 0, 17, 45, 0, 5},
        {"17:45", 0x0004, 17, 45, 0, 5},
        {"5 pm", 0, 17, 0, 0, 4},  // the halves' words stay known
    });
}

struct DateCase {
    const char* in;
    uint16_t result;
    int year, month, day;
    size_t used;
};

// Works like runTimes. The used count includes skipped blanks in front, so "  3/5/96" uses all 8
// characters.
void runDates(const std::vector<DateCase>& cases) {
    for (const DateCase& c : cases) {
        DateRecord r;
        size_t used = 999;
        uint16_t res = tmParseDate(reinterpret_cast<const uint8_t*>(c.in), std::strlen(c.in), &used, &r);
        EXPECT_EQ(res, c.result) << "'" << c.in << "'";
        if (!(c.result & kTmParseFailed)) {
            EXPECT_EQ(r.f.year, c.year) << c.in;
            EXPECT_EQ(r.f.month, c.month) << c.in;
            EXPECT_EQ(r.f.day, c.day) << c.in;
            EXPECT_EQ(used, c.used) << c.in;
        }
    }
}

// 0x0008 tells that the parts weren't in the locale's order: in "31/12/99" 31 can't be a month, so
// it becomes the day and 12 the month. All three parts are needed, and a second date after a list
// separator stays unread with 0x0002.
TEST(TmParse, NumericDatesMonthFirst) {
    start(1996, 3, 5);
    runDates({
        {"31/12/99", 0x0008, 1999, 12, 31, 8},
        {"12/31/99", 0, 1999, 12, 31, 8},
        {"1/2/99", 0, 1999, 1, 2, 6},
        {"1/2/1999", 0, 1999, 1, 2, 8},
        {"1999/1/2", 0x0008, 1999, 2, 1, 8},  // 1 takes the day expected second
        {"12/25", 0x8400, 0, 0, 0, 0},
        {"3/5/49", 0x8800, 0, 0, 0, 0},  // 1949 (96 - 49 = 47), before 1980
        {"3/5/45", 0, 2045, 3, 5, 6},  // 96 - 45 = 51
        {"3/5/10", 0, 2010, 3, 5, 6},
        {"3/5/101", 0x8800, 0, 0, 0, 0},  // 1101
        {"2/29/99", 0x8800, 0, 0, 0, 0},
        {"2/29/00", 0, 2000, 2, 29, 7},
        {"2/30/2000", 0x8800, 0, 0, 0, 0},
        {"1/1/79", 0x8800, 0, 0, 0, 0},
        {"3.5.96", 0x8400, 0, 0, 0, 0},  // the decimal separator
        {"3-5-96", 0x0004, 1996, 3, 5, 6},
        {"3/5-96", 0x0044, 1996, 3, 5, 6},
        {"3 5 96", 0x0004, 1996, 3, 5, 6},
        {"3/5/96 10:30", 0x0002, 1996, 3, 5, 6},
        {"  3/5/96", 0, 1996, 3, 5, 8},
        {", 3/5/96", 0, 1996, 3, 5, 8},  // a leading list separator
        {"3/5/96, 4/5/96", 0x0002, 1996, 3, 5, 6},
        {"123456/1/1", 0x8100, 0, 0, 0, 0},
        {"1/1/10000", 0x8800, 0, 0, 0, 0},
        {"13/13/96", 0x8800, 0, 0, 0, 0},
        {"99/99/99", 0x8800, 0, 0, 0, 0},
        {"", 0x8400, 0, 0, 0, 0},
        {"/", 0x8400, 0, 0, 0, 0},
    });
}

// The year must be in the record even when the date is refused, so the result is ignored here. Two
// digits join today's century and move on 100 years if they lie more than 50 back: 96 - 47 = 49
// stays 1947, 96 - 45 = 51 gives 2045. Three digits join today's millennium, so 101 becomes 1101.
TEST(TmParse, RecordKeepsWhatWasRead) {
    start(1996, 3, 5);
    struct {
        const char* in;
        int year;
    } cases[] = {{"3/5/49", 1949}, {"3/5/101", 1101}, {"3/5/47", 1947}, {"3/5/45", 2045}, {"2/29/99", 1999}};
    for (auto& c : cases) {
        DateRecord r;
        size_t used = 0;
        tmParseDate(reinterpret_cast<const uint8_t*>(c.in), std::strlen(c.in), &used, &r);
        EXPECT_EQ(r.f.year, c.year) << c.in;
    }
}

TEST(TmParse, NumericDatesInOtherOrders) {
    start(1996, 3, 5, kDmy);
    runDates({
        {"31.12.99", 0, 1999, 12, 31, 8},
        {"1.2.99", 0, 1999, 2, 1, 6},
        {"1/2/99", 0x0004, 1999, 2, 1, 6},
        {"1,2,99", 0x8400, 0, 0, 0, 0},  // the decimal separator here
    });
    // start copies the defaults again, so nothing of the day-first locale remains.
    start(1996, 3, 5, kYmd);
    runDates({
        {"99-12-31", 0, 1999, 12, 31, 8},
        {"31-12-99", 0x0008, 1999, 12, 31, 8},
        {"96-1-2", 0, 1996, 1, 2, 6},
    });
}

// The window works both ways: 99 lies 73 ahead of 26 and drops back to 1999, while 76 lies exactly
// 50 ahead and stays 2076. Three digits bypass it, so "099" is 2000 + 99 = 2099.
TEST(TmParse, TwoDigitYearWindowIn2026) {
    start(2026, 6, 1);
    runDates({
        {"3/5/99", 0, 1999, 3, 5, 6},   // 99 - 26 = 73
        {"3/5/76", 0, 2076, 3, 5, 6},   // 50: not more than 50
        {"3/5/77", 0x8800, 0, 0, 0, 0},  // 1977 is before 1980
        {"3/5/26", 0, 2026, 3, 5, 6},
        {"3/5/0", 0, 2000, 3, 5, 5},
        {"3/5/123", 0x8800, 0, 0, 0, 0},  // 2123
        {"3/5/099", 0, 2099, 3, 5, 7},
    });
}

// 0x0001 marks a date read through words; "5 March 1996" adds 0x0004 for its separators and 0x0008
// for its order, giving 0x000D. A name must be complete or its abbreviation, so "Marc" and "Frid"
// fail. A missing year is today's. A bare weekday is today or the next one to come, but "next
// Friday" lies a week beyond the coming one: 8 + 7 = 15 March.
TEST(TmParse, LongDatesAndWords) {
    start(1996, 3, 5);  // a Tuesday
    runDates({
        {"March 5, 1996", 0x0001, 1996, 3, 5, 13},
        {"Tuesday, March 5, 1996", 0x0001, 1996, 3, 5, 22},
        {"Mar 5, 1996", 0x0001, 1996, 3, 5, 11},
        {"mar 5, 1996", 0x0001, 1996, 3, 5, 11},
        {"Mar 5 1996", 0x0005, 1996, 3, 5, 10},
        {"5 March 1996", 0x000D, 1996, 3, 5, 12},
        {"March 7", 0x0001, 1996, 3, 7, 7},
        {"March 5 Tuesday", 0x0003, 1996, 3, 5, 7},
        {"March April 5", 0x8400, 0, 0, 0, 0},
        {"March", 0x8400, 0, 0, 0, 0},
        {"Marc 5", 0x8400, 0, 0, 0, 0},
        {"February 30, 1996", 0x8800, 0, 0, 0, 0},
        {"today", 0x0001, 1996, 3, 5, 5},
        {"now", 0x0001, 1996, 3, 5, 3},
        {"tomorrow", 0x0001, 1996, 3, 6, 8},
        {"yesterday", 0x0001, 1996, 3, 4, 9},
        {"Tuesday", 0x0001, 1996, 3, 5, 7},
        {"Friday", 0x0001, 1996, 3, 8, 6},
        {"Fri", 0x0001, 1996, 3, 8, 3},
        {"Frid", 0x8400, 0, 0, 0, 0},
        {"Monday", 0x0001, 1996, 3, 11, 6},
        {"this Friday", 0x0001, 1996, 3, 8, 11},
        {"next Tuesday", 0x0001, 1996, 3, 12, 12},
        {"next Friday", 0x0001, 1996, 3, 15, 11},
        {"last Tuesday", 0x0001, 1996, 2, 27, 12},
        {"last Friday", 0x0001, 1996, 3, 1, 11},
        {"tomorrow at noon", 0x0003, 1996, 3, 6, 8},
        {"March 7 10:30", 0x0003, 1996, 3, 7, 7},
        {"Friday 10:30", 0x0003, 1996, 3, 8, 6},
    });
}

// Weekdays run from 1 for Sunday to 7. Mode 1 gives the first match from today on, mode -1 the
// last one before today. Mode 2 adds 7 to the plain difference: Sunday is 1 - 3 + 7 = 5 days on,
// 10 March. In mode 0 the first argument is a number of days, so 30 leads to 4 April.
TEST(TmParse, WeekdayDateModes) {
    start(1996, 3, 5);  // Tuesday, weekday 3
    struct Case {
        int weekday, mode;
        int month, day, weekdayOut;
    } cases[] = {
        {3, 1, 3, 5, 3},  {2, 1, 3, 11, 2}, {4, 1, 3, 6, 4},   {3, 2, 3, 12, 3}, {1, 2, 3, 10, 1},
        {3, -1, 2, 27, 3}, {2, -1, 3, 4, 2}, {7, -1, 3, 2, 7}, {0, 0, 3, 5, 3},  {-1, 0, 3, 4, 2},
        {30, 0, 4, 4, 5},
    };
    for (const Case& c : cases) {
        DateRecord r;
        ASSERT_EQ(tmWeekdayDate(c.weekday, c.mode, &r), 0);
        EXPECT_EQ(r.f.month, c.month) << c.weekday << " mode " << c.mode;
        EXPECT_EQ(r.f.day, c.day) << c.weekday << " mode " << c.mode;
        EXPECT_EQ(r.f.weekday, c.weekdayOut);
    }
}

// The flags choose the checks, and the result holds just the chosen ones that failed: 0x01
// reserved, 0x02 year, 0x04 month, 0x08 day, 0x10 to 0x40 the time. Hour 24 therefore passes under
// 0x0F.
TEST(TmValidate, EachCheck) {
    start(1996, 3, 5);
    struct Case {
        int16_t reserved;
        DateFields f;
        uint16_t flags;
        uint16_t failing;
    } cases[] = {
        {0, fields(1999, 2, 29), 0x08, 0x08},
        {0, fields(2000, 2, 29), 0x08, 0},
        {0, fields(1996, 2, 29), 0x7F, 0},
        {1, fields(1996, 2, 29), 0x7F, 0x01},
        {0, fields(1979, 12, 31), 0x7F, 0x02},
        {0, fields(2100, 1, 1), 0x02, 0x02},
        {0, fields(1996, 13, 1), 0x04, 0x04},
        {0, fields(1996, 13, 1), 0x08, 0x08},  // no month, no valid day
        {0, fields(1996, 4, 31), 0x08, 0x08},
        {0, fields(1996, 4, 0), 0x08, 0x08},
        {0, fields(1996, 4, 30, 24, 60, 60), 0x70, 0x70},
        {0, fields(1996, 4, 30, 23, 59, 59), 0x7F, 0},
        {0, fields(1996, 4, 30, 24), 0x0F, 0},
    };
    for (const Case& c : cases) {
        DateRecord r;
        r.reserved = c.reserved;
        r.f = c.f;
        // -1 shows whether the interval was written: it must change when the checks pass and stay
        // when one fails.
        TimeInterval iv = -1;
        EXPECT_EQ(tmValidateFields(&r, c.flags, &iv), c.failing) << c.f.year << "-" << c.f.month << "-" << c.f.day;
        if (c.failing == 0) {
            DateFields g = c.f;
            EXPECT_EQ(iv, static_cast<TimeInterval>(valueOf(g.year, g.month, g.day, g.hour, g.minute, g.second)));
        } else {
            EXPECT_EQ(iv, -1);
        }
    }
}

}  // namespace

namespace {

TEST(TmRoundTrip, EveryDayFormatsAndReadsBack) {
    for (int mode = 0; mode < 3; ++mode) {
        // A four-digit year keeps the two-digit window out of this test.
        start(1996, 3, 5, {{{41, picture("M/d/yyyy")}}, {}});
        // Starting at noon, a step of 86400 seconds drifts only to 13:00 in daylight saving time,
        // so no day is skipped or met twice.
        for (TimeValue v = valueOf(1980, 1, 1, 12); v < valueOf(2099, 12, 31, 23); v += 86400) {
            uint8_t out[256];
            ASSERT_EQ(tmFormatDate(v, mode, out), 0);
            DateRecord r;
            size_t used = 0;
            uint16_t res = tmParseDate(out + 1, out[0], &used, &r);
            DateFields f;
            tmToFields(v, &f);
            // Equality, not a bit test: the module's own output must read back without any remark
            // about order, separators or leftover text.
            ASSERT_EQ(res, mode == 0 ? 0 : kTmParseLongForm) << text(out);
            ASSERT_EQ(used, out[0]) << text(out);
            ASSERT_EQ(r.f.year, f.year) << text(out);
            ASSERT_EQ(r.f.month, f.month) << text(out);
            ASSERT_EQ(r.f.day, f.day) << text(out);
        }
    }
}

TEST(TmRoundTrip, EveryMinuteFormatsAndReadsBack) {
    const Locale clocks[] = {{}, {{{10, std::string(1, 0)}, {11, "\xE0"}}, {}}};
    for (const Locale& loc : clocks) {
        start(1996, 3, 5, loc);
        for (int m = 0; m < 24 * 60; ++m) {
            // Using m % 60 for the seconds too covers all 60 values without another loop.
            TimeValue v = valueOf(1996, 3, 5, m / 60, m % 60, m % 60);
            uint8_t out[256];
            ASSERT_EQ(tmFormatTime(v, true, out), 0);
            DateRecord r;
            size_t used = 0;
            ASSERT_EQ(tmParseTime(out + 1, out[0], &used, &r), 0) << text(out);
            ASSERT_EQ(used, out[0]) << text(out);
            ASSERT_EQ(r.f.hour * 60 + r.f.minute, m) << text(out);
            ASSERT_EQ(r.f.second, m % 60) << text(out);
        }
    }
}

TEST(TmRobustness, ArbitraryTextNeverReadsPastItsEnd) {
    start(1996, 3, 5);
    // The literal is split after \xff because the letters a and A that follow are hex digits and
    // would join the escape.
    const char alphabet[] = "0123456789/:.,- \t\x1a\xff" "aAmMpPrchFiyTuesdaytomorrowlastnext";
    // A fixed seed gives the same texts in each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // The upper half is used because the low bits of such a generator repeat after short
        // periods.
        return seed >> 16;
    };
    for (int i = 0; i < 20000; ++i) {
        size_t len = next() % 24;
        std::vector<uint8_t> buf(len);
        // The - 1 leaves out the literal's terminating zero.
        for (uint8_t& c : buf) c = static_cast<uint8_t>(alphabet[next() % (sizeof alphabet - 1)]);
        // Exactly sized heap copies, so that a read past the end is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
        std::copy(buf.begin(), buf.end(), copy.get());
        DateRecord r;
        // Lengths end at 23, so 999 fails the check below if the reader leaves the count unset.
        size_t used = 999;
        tmParseDate(copy.get(), len, &used, &r);
        ASSERT_LE(used, len);
        used = 999;
        tmParseTime(copy.get(), len, &used, &r);
        ASSERT_LE(used, len);
    }
}

}  // namespace
