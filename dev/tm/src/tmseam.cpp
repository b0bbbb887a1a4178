// Default providers of what the time module takes from the platform, the
// resource manager, the international settings and the log, used until the core
// start-up hands in the real ones.

#include <fstream>
#include <iterator>
#include <system_error>
#include <filesystem>

#include "tmint.h"

namespace tmint {
void defaultReadDate(TmSystemDate* out);
void defaultReadTime(TmSystemTime* out);
}  // namespace tmint

namespace {

// tmInit calls setPlatformZone without a null check, so even a provider that does nothing must be
// a real function.
void noZone(int32_t, bool, const char*, const char*) {}
void noReport(const char*, int, StatusCode, const char*) {}

// ---- built-in resources: the same data as res/tm.rsrc ------------------------

struct BuiltinResource {
    const char* type;
    uint16_t id;
    // Builds the bytes anew for each lookup, so callers may change their copy freely.
    std::vector<uint8_t> (*make)();
};

// High byte first, as be16 in tmdst.cpp reads it back: 351 is stored as 0x01 0x5F.
void putBe16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

// Writes the layout that decodeStrList expects. The length takes one byte, so a word must not
// exceed 255 characters.
std::vector<uint8_t> strList(std::initializer_list<const char*> words) {
    std::vector<uint8_t> v;
    putBe16(v, static_cast<unsigned>(words.size()));
    for (const char* w : words) {
        std::string s(w);
        v.push_back(static_cast<uint8_t>(s.size()));
        v.insert(v.end(), s.begin(), s.end());
    }
    return v;
}

// Same field order as DstRule but with wide integers, so that the rule tables below can be plain
// braced numbers; dstr narrows them.
struct RuleRow {
    unsigned first, last, kind, month, day;
    int week;
    unsigned hour;
    int offset;
};

// Encodes rows for decodeDstr, ten bytes each. Week and offset are signed and must fit -128 to
// 127: a week of -1 is stored as 0xFF and cast back to -1 on decoding.
std::vector<uint8_t> dstr(std::initializer_list<RuleRow> rows) {
    std::vector<uint8_t> v;
    putBe16(v, static_cast<unsigned>(rows.size()));
    for (const RuleRow& r : rows) {
        putBe16(v, r.first);
        putBe16(v, r.last);
        v.push_back(static_cast<uint8_t>(r.kind));
        v.push_back(static_cast<uint8_t>(r.month));
        v.push_back(static_cast<uint8_t>(r.day));
        v.push_back(static_cast<uint8_t>(r.week));
        v.push_back(static_cast<uint8_t>(r.hour));
        v.push_back(static_cast<uint8_t>(r.offset));
    }
    return v;
}

std::vector<uint8_t> makeWords() {
    return strList({"AM", "PM", "today", "now", "tomorrow", "yesterday", "this", "next", "last"});
}

// Country index 1..29 to a rule set: 1 North America, 2 Europe, 3 none, 4 southern.
const uint16_t kCountryCodes[30] = {0,  1,  2,  3,  31, 32, 33, 34, 36, 38, 39,  41,  42,  43,  44,
                                    45, 46, 47, 48, 49, 52, 55, 61, 64, 82, 351, 358, 785, 886, 972};
// Runs parallel to kCountryCodes, and each value is the id of a "DSTR" entry in kBuiltin. Index
// 21, for example, pairs code 55 with set 4. Index 0 only pads the tables, since makeMap starts at
// 1.
const uint8_t kCountrySet[30] = {0, 1, 1, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                 2, 2, 2, 2, 2, 1, 4, 4, 4, 3, 2, 2, 3, 3, 3};

std::vector<uint8_t> makeMap() {
    std::vector<uint8_t> v;
    // Must equal the number of pairs the loop writes, because tmInit checks the country index
    // against it. The pair for index k starts at byte 2 + (k - 1) * 4, with the rule id in its
    // second half.
    putBe16(v, 29);
    for (int k = 1; k < 30; ++k) {
        putBe16(v, kCountryCodes[k]);
        putBe16(v, kCountrySet[k]);
    }
    return v;
}

// The year ranges do not overlap, so a year finds one starting and one ending rule. For 2024 the
// last two rows apply: the second Sunday of March is the 10th and the first Sunday of November the
// 3rd, both changing at hour 2.
std::vector<uint8_t> makeNorthAmerica() {
    return dstr({{0, 1986, 2, 4, 1, 0, 2, 60},
                 {0, 1986, 2, 10, 1, 0, 2, 0},
                 {1987, 2006, 2, 4, 1, 1, 2, 60},
                 {1987, 2006, 2, 10, 1, 0, 2, 0},
                 {2007, 0, 2, 3, 1, 2, 2, 60},
                 {2007, 0, 2, 11, 1, 1, 2, 0}});
}
// Week 0 selects the last Sunday: in 2024 that gives March 31 at hour 2 and October 27 at hour 3.
std::vector<uint8_t> makeEurope() { return dstr({{0, 0, 2, 3, 1, 0, 2, 60}, {0, 0, 2, 10, 1, 0, 3, 0}}); }
// A single rule of kind 0 without year bounds makes tmDstOffset return 0 for every year, while
// tmHasRules still reports a table.
std::vector<uint8_t> makeNone() { return dstr({{0, 0, 0, 0, 0, 0, 0, 0}}); }
// The start month is after the end month, so tmDstOffset takes its non-northern branch: January
// has reached neither rule and November both, and both get 60 minutes; June has reached only the
// end and gets 0.
std::vector<uint8_t> makeSouthern() { return dstr({{0, 0, 2, 10, 1, 1, 2, 60}, {0, 0, 2, 4, 1, 1, 3, 0}}); }

const BuiltinResource kBuiltin[] = {
    {"STR#", 263, makeWords},     {"DMAP", 128, makeMap},   {"DSTR", 1, makeNorthAmerica},
    {"DSTR", 2, makeEurope},      {"DSTR", 3, makeNone},    {"DSTR", 4, makeSouthern},
};

StatusCode builtinResource(const char* type, uint16_t id, std::vector<uint8_t>* out) {
    for (const BuiltinResource& r : kBuiltin) {
        // Wrapping one side in std::string compares the characters of the type, not the two
        // pointers.
        if (std::string(r.type) == type && r.id == id) {
            *out = r.make();
            return 0;
        }
    }
    return kTmNoResource;
}

// ---- built-in English locale ---------------------------------------------------

void putText(std::vector<uint8_t>& rec, size_t at, const char* text) {
    // Writes no terminator and never grows the record; the text must fit at its offset, and the
    // zeros already there follow it.
    for (size_t i = 0; text[i] != 0; ++i) rec[at + i] = static_cast<uint8_t>(text[i]);
}
void putPStr(std::vector<uint8_t>& rec, size_t at, const char* text) {
    std::string s(text);
    rec[at] = static_cast<uint8_t>(s.size());
    putText(rec, at + 1, text);
}

std::vector<uint8_t> makeRecord0() {
    std::vector<uint8_t> r(85, 0);
    r[0] = '.';
    r[1] = ',';
    r[2] = ',';
    r[7] = 0;  // month-day-year
    r[9] = '/';
    r[10] = 0xFF;  // 12-hour clock, hour 0 shown as 12
    r[11] = 0x60;  // minutes and seconds zero-padded
    putText(r, 12, " AM");
    putText(r, 16, " PM");
    r[20] = ':';
    putPStr(r, 33, " ");
    putText(r, 41, "M/d/yy");
    r[73] = 1;
    putText(r, 74, "$");
    r[82] = 2;
    r[83] = 2;
    r[84] = 1;
    return r;
}

std::vector<uint8_t> makeRecord1() {
    static const char* const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
    std::vector<uint8_t> r(362, 0);
    for (int i = 0; i < 7; ++i) putPStr(r, static_cast<size_t>(i) * 16, kDays[i]);
    // The weekday slots fill bytes 0 to 111, so the months start at 112. Each 16-byte slot holds a
    // length byte and at most 15 characters; September lands at 112 + 8 * 16 = 240.
    for (int i = 0; i < 12; ++i) putPStr(r, 112 + static_cast<size_t>(i) * 16, kMonths[i]);
    r[305] = 0xC9;  // weekday, month, day, year
    r[307] = 3;
    putText(r, 312, ", ");
    putText(r, 316, " ");
    putText(r, 320, ", ");
    putText(r, 330, "dddd, MMMM dd, yyyy");
    return r;
}

int defaultCountry() { return 1; }

int asciiFold(uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Ignores case for ASCII letters only. With "to" against "today" the common part matches, so
// prefix is set and the result is -1; with the two swapped, prefix is cleared and the result is 1.
int defaultCompareN(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool* prefix) {
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; ++i) {
        int d = asciiFold(a[i]) - asciiFold(b[i]);
        if (d != 0) {
            if (prefix) *prefix = false;
            return d < 0 ? -1 : 1;
        }
    }
    if (prefix) *prefix = la <= lb;
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

int defaultCharKind(uint8_t c) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 0;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 1;
    if (c >= '0' && c <= '9') return 2;
    return 3;
}

uint8_t defaultBlank() { return ' '; }
uint8_t defaultZero() { return '0'; }

bool noRuleFile(std::string*) { return false; }

// The status matters to tmLoadDstFile: kStatusNotFound leaves the current rules in place and
// counts as success, while any other failure becomes kTmBadRuleFile.
StatusCode hostReadFile(const std::string& path, std::string* bytes) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return kStatusNotFound;
    if (!std::filesystem::is_regular_file(path, ec)) return 1167;
    // Binary mode keeps line ends as stored; RuleLineReader handles CR, LF and CR LF itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) return 1167;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return 1167;
    return 0;
}

TmSeams gSeams;

// Fills entry by entry, so a provider table may set just the functions it replaces.
void fillDefaults(TmSeams* s) {
    if (!s->readDate) s->readDate = tmint::defaultReadDate;
    if (!s->readTime) s->readTime = tmint::defaultReadTime;
    if (!s->setPlatformZone) s->setPlatformZone = noZone;
    if (!s->loadResource) s->loadResource = builtinResource;
    if (!s->formatRecord) s->formatRecord = tmDefaultFormatRecord;
    if (!s->country) s->country = defaultCountry;
    if (!s->compareN) s->compareN = defaultCompareN;
    if (!s->charKind) s->charKind = defaultCharKind;
    if (!s->blankChar) s->blankChar = defaultBlank;
    if (!s->zeroDigit) s->zeroDigit = defaultZero;
    if (!s->dstRuleFilePath) s->dstRuleFilePath = noRuleFile;
    if (!s->readFile) s->readFile = hostReadFile;
    if (!s->report) s->report = noReport;
}

// Until this is set, entries of gSeams may be null, so readers go through seams(), which fills
// them on first use.
bool gFilled = false;

}  // namespace

// The static vectors are built once and not changed afterwards, so the returned pointer stays
// valid between calls. For any other k, size is left unwritten.
const uint8_t* tmDefaultFormatRecord(int k, size_t* size) {
    static const std::vector<uint8_t> r0 = makeRecord0();
    static const std::vector<uint8_t> r1 = makeRecord1();
    if (k != 0 && k != 1) return nullptr;
    const std::vector<uint8_t>& r = k == 0 ? r0 : r1;
    *size = r.size();
    return r.data();
}

void tmSetSeams(const TmSeams* seams) {
    // Replaces the whole table rather than merging: an entry set by an earlier call but null in
    // this one returns to its default. The caller's struct is copied and need not outlive the
    // call.
    gSeams = seams ? *seams : TmSeams{};
    fillDefaults(&gSeams);
    gFilled = true;
    // Records fetched before start-up came from the old provider.
    tmint::State& st = tmint::state();
    // An emptied record makes tmint::record fetch it again through the new provider. Records kept
    // by a successful tmInit stay until tmInit or tmTerm replaces or drops them.
    if (!st.haveRecords) {
        st.record[0].clear();
        st.record[1].clear();
    }
}

// Points at the live table, so a later tmSetSeams shows through a pointer obtained earlier.
const TmSeams* tmGetSeams() { return &tmint::seams(); }

namespace tmint {
const TmSeams& seams() {
    if (!gFilled) {
        fillDefaults(&gSeams);
        gFilled = true;
    }
    return gSeams;
}
}  // namespace tmint
