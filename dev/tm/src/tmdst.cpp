// The fixed time zone, the daylight-saving rule table and the start-up of the
// time service.
//
// A rule table is a list of 10-byte rules (layout in tm.h).  For a year, the
// last applying rule with an offset starts daylight saving and the last
// applying rule without one ends it; an applying rule of kind 0 switches it
// off for the year.  The rules found for one year are cached; the cache holds
// positions in the table and is dropped whenever the table changes.

#include <string>
#include <utility>
#include <vector>

#include "tmint.h"

namespace {

const char kSrc[] = "\\dev\\tm\\src\\tmdst.cpp";

tmint::State gState;

void resetCache() { gState.cache = tmint::RuleCache{}; }

void replaceRules(std::vector<DstRule> rules) {
    gState.rules = std::move(rules);
    gState.haveRules = true;
    resetCache();
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Decodes a big-endian "DSTR" resource.  False when it is shorter than its count says.
bool decodeDstr(const std::vector<uint8_t>& data, std::vector<DstRule>* out) {
    if (data.size() < 2) return false;
    size_t count = be16(data.data());
    if (data.size() < 2 + count * 10) return false;
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = data.data() + 2 + i * 10;
        DstRule r;
        r.firstYear = be16(p);
        r.lastYear = be16(p + 2);
        r.kind = p[4];
        r.month = p[5];
        r.day = p[6];
        r.week = static_cast<int8_t>(p[7]);
        r.hour = p[8];
        r.offset = static_cast<int8_t>(p[9]);
        out->push_back(r);
    }
    return true;
}

// Decodes a "STR#" list: big-endian count, then length-prefixed entries.
bool decodeStrList(const std::vector<uint8_t>& data, std::vector<std::string>* out) {
    if (data.size() < 2) return false;
    size_t count = be16(data.data());
    size_t pos = 2;
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        if (pos >= data.size()) return false;
        size_t len = data[pos];
        if (pos + 1 + len > data.size()) return false;
        out->emplace_back(reinterpret_cast<const char*>(data.data() + pos + 1), len);
        pos += 1 + len;
    }
    return true;
}

void setStartOfDayMark() {
    TimeInterval now = 0, start = 0;
    tmNowValue(&now);
    gState.startOfDay = tmStartOfDay(now, &start) == 0 ? start : 0;
}

// ---- rule text file ---------------------------------------------------------

// One value of a rule line, read the way the text value reader reads a bare
// word with ',' as delimiter.  Ends: 0 at the delimiter, 138 at a line end,
// 139 at the end of the data.
struct RuleLineReader {
    const std::string& text;
    size_t pos = 0;

    bool atEnd() const { return pos >= text.size() || text[pos] == 26; }

    int readValue(std::string* word) {
        word->clear();
        while (!atEnd() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        for (;;) {
            if (atEnd()) return 139;
            char c = text[pos++];
            if (c == '\r') {
                if (pos < text.size() && text[pos] == '\n') ++pos;
                return 138;
            }
            if (c == '\n') return 138;
            if (c == ',') return 0;
            word->push_back(c);
        }
    }

    void skipLine() {
        while (!atEnd()) {
            char c = text[pos++];
            if (c == '\n') return;
            if (c == '\r') {
                if (pos < text.size() && text[pos] == '\n') ++pos;
                return;
            }
        }
    }
};

bool parseLong(std::string word, long long lo, long long hi, long long* out) {
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.pop_back();
    if (word.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (word[0] == '-') {
        neg = true;
        i = 1;
    }
    if (i >= word.size()) return false;
    long long v = 0;
    for (; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return false;
        v = v * 10 + (word[i] - '0');
        if (v > 0x7FFFFFFFLL + 1) return false;  // beyond a long integer
    }
    if (neg) v = -v;
    if (v < -0x80000000LL || v > 0x7FFFFFFFLL) return false;
    // Fields are stored as single bytes and 16-bit years: a value that does not
    // fit is refused rather than cut.
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Parses a whole rule file.  False on the first malformed line.
bool parseRuleFile(const std::string& text, std::vector<DstRule>* out, size_t* badLine) {
    RuleLineReader rd{text};
    size_t line = 0;
    std::string word;
    // Ranges: years u16, kind/month/day/hour u8, week/offset i8.
    static const long long kLo[8] = {0, 0, 0, 0, 0, -128, 0, -128};
    static const long long kHi[8] = {65535, 65535, 255, 255, 255, 127, 255, 127};
    for (;;) {
        ++line;
        *badLine = line;
        if (rd.atEnd()) return true;
        if (text[rd.pos] == '#') {
            rd.skipLine();
            continue;
        }
        long long v[8];
        int end = rd.readValue(&word);
        if (end == 139 && word.empty()) return true;
        if (end != 0) continue;  // empty line or a single value: skipped
        if (!parseLong(word, kLo[0], kHi[0], &v[0])) return false;
        for (int i = 1; i < 8; ++i) {
            end = rd.readValue(&word);
            bool last = i == 7;
            if (last ? (end == 0) : (end != 0)) return false;
            if (!parseLong(word, kLo[i], kHi[i], &v[i])) return false;
        }
        DstRule r;
        r.firstYear = static_cast<uint16_t>(v[0]);
        r.lastYear = static_cast<uint16_t>(v[1]);
        r.kind = static_cast<uint8_t>(v[2]);
        r.month = static_cast<uint8_t>(v[3]);
        r.day = static_cast<uint8_t>(v[4]);
        r.week = static_cast<int8_t>(v[5]);
        r.hour = static_cast<uint8_t>(v[6]);
        r.offset = static_cast<int8_t>(v[7]);
        out->push_back(r);
        if (end == 139) return true;
    }
}

}  // namespace

namespace tmint {
State& state() { return gState; }

// The records kept by start-up; before it, those the settings offer now.
const std::vector<uint8_t>* record(int k) {
    if (k < 0 || k > 1) return nullptr;
    if (!gState.haveRecords && gState.record[k].empty()) {
        size_t size = 0;
        const uint8_t* rec = seams().formatRecord(k, &size);
        if (rec == nullptr) return nullptr;
        gState.record[k].assign(rec, rec + size);
    }
    return &gState.record[k];
}

uint8_t recByte(int k, size_t offset) {
    const std::vector<uint8_t>* r = record(k);
    return r != nullptr && offset < r->size() ? (*r)[offset] : 0;
}

const uint8_t* recBytes(int k, size_t offset, size_t count) {
    const std::vector<uint8_t>* r = record(k);
    return r != nullptr && offset + count <= r->size() ? r->data() + offset : nullptr;
}

void report(const char* src, int line, StatusCode status, const char* detail) {
    seams().report(src, line, status, detail);
}
}  // namespace tmint

int32_t tmZoneOffset() { return gState.zoneOffset; }
const char* tmZoneName(bool daylight) { return daylight ? "PDT" : "PST"; }
TimeInterval tmStartOfDayMark() { return gState.startOfDay; }
void tmClearStartOfDayMark() { gState.startOfDay = 0; }

void tmSetRules(const DstRule* rules, size_t count) {
    std::vector<DstRule> v;
    if (count != 0) v.assign(rules, rules + count);
    replaceRules(std::move(v));
}

void tmClearRules() {
    gState.rules.clear();
    gState.haveRules = false;
    resetCache();
}

bool tmHasRules() { return gState.haveRules; }
size_t tmRuleCount() { return gState.rules.size(); }

bool tmRuleAt(size_t index, DstRule* out) {
    if (index >= gState.rules.size()) return false;
    *out = gState.rules[index];
    return true;
}

StatusCode tmNthWeekday(int year, int month, int week, int weekday, int16_t* day) {
    int days = tmDaysInMonth(year, month);
    if (days == 0) {
        *day = 0;
        return kTmOutsideMonth;
    }
    DateFields first;
    first.year = static_cast<int16_t>(year);
    first.month = static_cast<int16_t>(month);
    first.day = 1;
    tmWeekdayOf(&first);
    int firstMatch = static_cast<int>(tmint::floorMod(weekday - first.weekday + 7, 7)) + 1;
    int d = week > 0 ? firstMatch + 7 * (week - 1)
                     : days - static_cast<int>(tmint::floorMod(days - firstMatch, 7)) + 7 * week;
    *day = static_cast<int16_t>(d);
    return (d < 1 || d > days) ? kTmOutsideMonth : 0;
}

namespace {
int changeDay(const DstRule* rule, int year) {
    if (rule->kind == 1) return rule->day;
    int16_t d = 0;
    tmNthWeekday(year, rule->month, rule->week, rule->day, &d);
    return d;
}

bool reachedOn(const DstRule* rule, int day, const DateFields* f) {
    if (f->month != rule->month) return f->month > rule->month;
    if (f->day != day) return f->day > day;
    return f->hour >= rule->hour;
}
}  // namespace

bool tmRuleReached(const DstRule* rule, const DateFields* f) { return reachedOn(rule, changeDay(rule, f->year), f); }

int32_t tmDstOffset(const DateFields* f) {
    if (!gState.haveRules) return 0;
    tmint::RuleCache& c = gState.cache;
    if (f->year != c.year) {
        c = tmint::RuleCache{};
        c.year = f->year;
        for (size_t i = 0; i < gState.rules.size(); ++i) {
            const DstRule& r = gState.rules[i];
            bool applies = (r.firstYear == 0 || r.firstYear <= f->year) && (r.lastYear == 0 || r.lastYear >= f->year);
            if (!applies) continue;
            if (r.kind == 0) {
                c.start = c.end = -1;
                break;
            }
            if (r.offset != 0)
                c.start = static_cast<int>(i);
            else
                c.end = static_cast<int>(i);
        }
        if (c.start >= 0 && c.end >= 0) {
            c.northern = gState.rules[c.start].month < gState.rules[c.end].month;
            c.startDay = changeDay(&gState.rules[c.start], f->year);
            c.endDay = changeDay(&gState.rules[c.end], f->year);
        }
    }
    if (c.start < 0 || c.end < 0) return 0;
    const DstRule& start = gState.rules[c.start];
    const DstRule& end = gState.rules[c.end];
    bool s = reachedOn(&start, c.startDay, f);
    bool e = reachedOn(&end, c.endDay, f);
    bool dst = c.northern ? (s && !e) : !(e && !s);
    return dst ? start.offset * 60 : 0;
}

bool tmIsDaylightSaving(const DateFields* f) { return tmDstOffset(f) != 0; }

StatusCode tmInit() {
    const TmSeams& s = tmint::seams();
    gState.zoneOffset = kTmDefaultZoneOffset;
    s.setPlatformZone(kTmDefaultZoneOffset, true, tmZoneName(false), tmZoneName(true));
    // The table reflects this start-up alone (the core comes up again on a
    // store switch).
    tmClearRules();

    StatusCode st = 0;
    for (int k = 0; k < 2 && st == 0; ++k) {
        size_t size = 0;
        const uint8_t* rec = s.formatRecord(k, &size);
        if (rec == nullptr) {
            st = kTmNoResource;  // recorded by the settings' own lookup
        } else {
            gState.record[k].assign(rec, rec + size);
        }
    }
    gState.haveRecords = st == 0;

    std::vector<uint8_t> data;
    if (st == 0) {
        // A missing resource is recorded by the resource manager; a damaged
        // one is ours to report.
        st = s.loadResource("STR#", 263, &data);
        if (st == 0 && !decodeStrList(data, &gState.words)) {
            st = kTmNoResource;
            tmint::report(kSrc, __LINE__, st, "damaged STR# 263");
        }
    }
    std::vector<uint8_t> map;
    if (st == 0) {
        st = s.loadResource("DMAP", 128, &map);
    }
    if (st == 0 && map.size() >= 2) {
        size_t count = be16(map.data());
        int country = s.country();
        // Entry k belongs to country index k; a short resource ends the walk.
        if (country >= 1 && static_cast<size_t>(country) <= count && 2 + static_cast<size_t>(country) * 4 <= map.size()) {
            uint16_t id = be16(map.data() + 2 + (country - 1) * 4 + 2);
            std::vector<uint8_t> dstr;
            st = s.loadResource("DSTR", id, &dstr);
            std::vector<DstRule> rules;
            if (st == 0 && !decodeDstr(dstr, &rules)) {
                st = kTmNoResource;
                tmint::report(kSrc, __LINE__, st, "damaged DSTR");
            }
            if (st == 0) replaceRules(std::move(rules));
        }
    }
    // After the rules are in: during daylight saving the mark must be local midnight.
    setStartOfDayMark();
    return st;
}

StatusCode tmLoadDstFile() {
    const TmSeams& s = tmint::seams();
    std::string path;
    if (!s.dstRuleFilePath(&path)) return 0;
    std::string text;
    StatusCode st = s.readFile(path, &text);
    if (st == kStatusNotFound) return 0;
    if (st != 0) {
        tmint::report(kSrc, __LINE__, kTmBadRuleFile, "open");
        return kTmBadRuleFile;
    }
    std::vector<DstRule> rules;
    size_t badLine = 0;
    if (!parseRuleFile(text, &rules, &badLine)) {
        std::string detail = "line " + std::to_string(badLine);
        tmint::report(kSrc, __LINE__, kTmBadRuleFile, detail.c_str());
        return kTmBadRuleFile;
    }
    replaceRules(std::move(rules));
    return 0;
}

void tmTerm() {
    tmClearRules();
    gState.words.clear();
    gState.record[0].clear();
    gState.record[1].clear();
    gState.haveRecords = false;
    gState.zoneOffset = kTmDefaultZoneOffset;
}
