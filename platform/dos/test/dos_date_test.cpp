// Packed file dates and DOS wildcard names.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "dos_test_util.h"

namespace {

// Checks how calendar dates pack into the 16-bit DOS date and time words, how those words travel
// through a file handle, and how wildcard names select directory entries. Rows read from a text
// fixture pair six plain fields with the two expected words, and serve both the packing test and
// the file-time test. The wildcard rules are first tried on bare strings, then through a real
// search whose state is carried from one call to the next.
struct TimeRow {
    int f[6];
    unsigned date, time;
};

std::vector<TimeRow> loadTimes() {
    std::ifstream in(OMAIL_TEST_DIR "/fixtures/dos_times.txt");
    std::vector<TimeRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        TimeRow r{};
        // The six fields are read as decimal; the stream switches to hexadecimal only for the two
        // packed words that end the row.
        for (int& v : r.f) s >> v;
        s >> std::hex >> r.date >> r.time;
        rows.push_back(r);
    }
    return rows;
}

TEST(DosDate, PackingAgreesWithTheZipWriter) {
    auto rows = loadTimes();
    // A fixture that cannot be opened yields no rows, and the loop below would then pass without
    // checking anything.
    ASSERT_GE(rows.size(), 5u);
    for (const TimeRow& r : rows) {
        SCOPED_TRACE(testing::Message() << r.f[0] << "-" << r.f[1] << "-" << r.f[2] << " " << r.f[3] << ":" << r.f[4]
                                        << ":" << r.f[5]);
        uint16_t d = 0, t = 0;
        ASSERT_TRUE(dos::packDateTime(r.f[0], r.f[1], r.f[2], r.f[3], r.f[4], r.f[5], &d, &t));
        EXPECT_EQ(d, r.date);
        EXPECT_EQ(t, r.time);
        int y, mo, da, h, mi, se;
        dos::unpackDateTime(d, t, &y, &mo, &da, &h, &mi, &se);
        // Clearing the lowest bit turns an odd second into the even one below it, so 59 comes back
        // as 58.
        EXPECT_EQ(se, r.f[5] & ~1);  // two-second steps
        EXPECT_EQ(y * 10000 + mo * 100 + da, r.f[0] * 10000 + r.f[1] * 100 + r.f[2]);
    }
    uint16_t d = 0, t = 0;
    // Refused in turn: a year before 1980, 29 February outside a leap year, and month 13.
    EXPECT_FALSE(dos::packDateTime(1979, 12, 31, 23, 59, 59, &d, &t));
    EXPECT_FALSE(dos::packDateTime(2001, 2, 29, 0, 0, 0, &d, &t));
    EXPECT_FALSE(dos::packDateTime(2000, 13, 1, 0, 0, 0, &d, &t));
}

TEST_F(DosDrive, FileTimesKeepTwoSecondLocalSteps) {
    // The zone belongs to the layer, not to the handle, so it is cleared at the end of the test.
    dos::setZone(28800);
    uint16_t h = 0;
    ASSERT_EQ(dos::create("T.DAT", 0, &h), 0);
    for (const TimeRow& r : loadTimes()) {
        if (r.f[0] >= 2038) continue;  // beyond what a 32-bit stamp of the tests may hold
        ASSERT_EQ(dos::setFileTime(h, static_cast<uint16_t>(r.date), static_cast<uint16_t>(r.time)), 0);
        uint16_t d = 0, t = 0;
        ASSERT_EQ(dos::getFileTime(h, &d, &t), 0);
        EXPECT_EQ(d, r.date);
        EXPECT_EQ(t, r.time);
    }
    // A date set on the handle survives a later write.
    ASSERT_EQ(dos::setFileTime(h, 0x0ACF, 0x63DD), 0);
    uint16_t n = 0;
    ASSERT_EQ(dos::write(h, "x", 1, &n), 0);
    dos::close(h);
    // Reading through a fresh handle shows that the date was stored with the file and not just
    // remembered by the first handle.
    ASSERT_EQ(dos::open("T.DAT", 0, &h), 0);
    uint16_t d = 0, t = 0;
    dos::getFileTime(h, &d, &t);
    EXPECT_EQ(d, 0x0ACF);
    EXPECT_EQ(t, 0x63DD);
    EXPECT_EQ(dos::setFileTime(h, 0x0000, 0), dos::kErrInvalidData);  // month 0 is no date
    dos::close(h);
    dos::clearZone();
}

TEST(DosWildcard, MatchesAsDosDoes) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Name and extension match as separate fields, and a missing extension counts as empty: "*"
    // therefore takes README but not A.TXT. A '?' also matches past the end of a field, so "A?"
    // takes A.
    const Case cases[] = {
        {"*.*", "README", true},    {"*.*", "A.TXT", true},     {"*", "README", true},
        {"*", "A.TXT", false},      {"*.", "README", true},     {"*.", "A.TXT", false},
        {"*.TMP", "X.TMP", true},   {"*.TMP", "x.tmp", true},   {"*.TMP", "X.TM", false},
        {"A?", "A", true},          {"A?", "AB", true},         {"A?", "ABC", false},
        {"?????", "ABC", true},     {"A*B.*", "AXXB.C", true},  // '*' takes the rest of its field
        {"A*B.*", "AZZ", true},     {"DATA?005.DBF", "DATAX005.DBF", true},
        {"*.T?", "F.T", true},      {"*.T?", "F.TXT", false},   {"F.*", "FF.TXT", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dos::wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST_F(DosDrive, SearchesReportMatchingEntries) {
    for (const char* n : {"A.TMP", "B.TMP", "C.DAT", "NOEXT", "longername.tmp"}) put(n, "x");
    std::filesystem::create_directories(host("SUB.TMP"));
    dos::FindState s;
    std::vector<std::string> seen;
    for (uint16_t e = dos::findFirst("T:\\*.TMP", 0, &s); e == 0; e = dos::findNext(&s)) seen.push_back(s.name);
    // SUB.TMP is left out because directories were not asked for, and longername.tmp because its
    // ten-letter name does not fit 8.3.
    EXPECT_EQ(seen, (std::vector<std::string>{"A.TMP", "B.TMP"}));
    EXPECT_EQ(dos::getExtendedError().code, dos::kErrNoMoreFiles);
    seen.clear();
    // The directory attribute adds directories to the ordinary files; it does not limit the search
    // to them.
    for (uint16_t e = dos::findFirst("*.*", dos::kAttrDirectory, &s); e == 0; e = dos::findNext(&s)) {
        seen.push_back(s.name);
        if (seen.back() == "SUB.TMP") {
            EXPECT_EQ(s.attributes & dos::kAttrDirectory, dos::kAttrDirectory);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"A.TMP", "B.TMP", "C.DAT", "NOEXT", "SUB.TMP"}));
    // A missing directory and an existing one without a match give different errors.
    EXPECT_EQ(dos::findFirst("T:\\NONE\\*.*", 0, &s), dos::kErrPathNotFound);
    EXPECT_EQ(dos::findFirst("*.XYZ", 0, &s), dos::kErrNoMoreFiles);
}

}  // namespace
