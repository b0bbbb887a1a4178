// Date and time text: pictures and clock settings of the international format
// records turned into text, and tolerant readers of typed dates and times.
//
// Format record 0 (numbers, time, short date) and record 1 (names, long date)
// are byte records; the offsets used here:
//   record 0:  2 list separator, 0 decimal separator, 7 date order,
//              8 short-date flags, 9 date separator, 10 clock, 11 time padding,
//              12/16 morning/afternoon suffix (4 bytes), 20 time separator,
//              21 24-hour suffix (8 bytes), 32 time first, 33 date-time
//              separator (PStr, 8 bytes), 41 short picture (32 bytes)
//   record 1:  0 weekday names, 112 month names (PStr in 16-byte slots),
//              305 long-date order code, 307 abbreviation length,
//              308 five 4-byte long-date separators, 330 long picture (32 bytes)

#include <algorithm>
#include <string>

#include "tmint.h"

namespace {

using tmint::recByte;

// ---- output --------------------------------------------------------------------

struct PStrOut {
    // buf[0] holds the current length and the text starts at buf[1]. Whoever builds a PStrOut must
    // have set buf[0] first, because put appends to whatever is already there.
    uint8_t* buf;
    void put(uint8_t c) {
        // Once kPStrMax characters are stored, further ones are dropped silently, so an overlong
        // result is cut rather than reported.
        if (buf[0] < kPStrMax) buf[++buf[0]] = c;
    }
    void put(const std::string& s) {
        for (char c : s) put(static_cast<uint8_t>(c));
    }
};

int charKind(uint8_t c) { return tmint::seams().charKind(c); }
bool isLetter(uint8_t c) { return charKind(c) == 1; }
// Both tests are needed: readNumber subtracts '0', so a character the seam classes as a digit
// outside '0' to '9' must not pass.
bool isDigit(uint8_t c) { return c >= '0' && c <= '9' && charKind(c) == 2; }
bool isBlank(uint8_t c) { return charKind(c) == 0; }

// A number with a padding character before a one-digit value (0: none).
void putNumber(PStrOut& o, int v, uint8_t pad) {
    // With the zero digit as pad, 7 becomes "07" and 12 stays "12"; with pad 0, 7 stays "7".
    if (v >= 0 && v < 10 && pad != 0) o.put(pad);
    o.put(std::to_string(v));
}

// Name k (0-based) of the weekday (base 0) or month (base 112) slots, cut to n when n > 0.
std::string name(size_t base, int k, int n) {
    // A slot is one length byte and at most 15 characters, so a larger stored length is cut to 15
    // to stay inside the 16 bytes.
    const uint8_t* slot = tmint::recBytes(1, base + static_cast<size_t>(k) * 16, 16);
    if (slot == nullptr) return std::string();
    size_t len = std::min<size_t>(slot[0], 15);
    if (n > 0 && static_cast<size_t>(n) < len) len = static_cast<size_t>(n);
    return std::string(reinterpret_cast<const char*>(slot + 1), len);
}

// Bytes of a NUL-padded record field up to its NUL.
std::string fieldText(int k, size_t offset, size_t width) {
    std::string s;
    for (size_t i = 0; i < width; ++i) {
        uint8_t c = recByte(k, offset + i);
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}

int todayYear() {
    TimeValue now = 0;
    DateFields f;
    tmNow(&now);
    tmToFields(now, &f);
    return f.year;
}

}  // namespace

// Walks the picture from left to right, taking runs of d, M and y as fields and copying the rest.
// Mode 0 uses the short picture, other modes the long one, and mode 2 also shortens full names.
// out is emptied first, so a value that cannot be converted leaves an empty string.
StatusCode tmFormatDate(TimeValue value, int mode, uint8_t* out) {
    out[0] = 0;
    DateFields f;
    StatusCode st = tmToFields(value, &f);
    if (st != 0) return st;
    std::string pic = mode == 0 ? fieldText(0, 41, 32) : fieldText(1, 330, 32);
    // Bit 0 of the short-date flags gives one-digit d and M fields a leading blank; long dates
    // never get one.
    uint8_t blank = mode == 0 && (recByte(0, 8) & 1) ? tmint::seams().blankChar() : 0;
    uint8_t zero = tmint::seams().zeroDigit();
    int abbrev = recByte(1, 307);
    // A two-letter year is shortened only within today's century. If today is in 2024, "yy" gives
    // "31" for 2031 but "1996" for 1996, so the reader cannot mistake the century.
    int century = todayYear() / 100;
    PStrOut o{out};
    size_t i = 0;
    while (i < pic.size()) {
        char c = pic[i];
        // Quoted text is copied without its quotes, which lets a picture contain letters such as d
        // or M. A quote that is not closed runs to the end of the picture.
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < pic.size() && pic[j] != c) o.put(static_cast<uint8_t>(pic[j++]));
            i = j < pic.size() ? j + 1 : j;
            continue;
        }
        size_t run = 1;
        while (i + run < pic.size() && pic[i + run] == c) ++run;
        if (c == 'd' || c == 'M') {
            // At most four letters make one field, and a longer run starts another: "ddddd" gives
            // the weekday name followed by the day number.
            size_t n = std::min<size_t>(run, 4);
            int v = c == 'd' ? f.day : f.month;
            if (n == 1) {
                putNumber(o, v, blank);
            } else if (n == 2) {
                putNumber(o, v, zero);
            } else {
                bool abbreviated = n == 3 || mode == 2;
                size_t base = c == 'd' ? 0 : 112;
                // Weekdays count from 1 for Sunday and months from 1 for January, while the name
                // slots count from 0.
                int k = c == 'd' ? f.weekday - 1 : f.month - 1;
                o.put(name(base, k, abbreviated ? abbrev : 0));
            }
            i += n;
            continue;
        }
        // A lone y is no field and falls through to the literal copy below.
        if (c == 'y' && run >= 2) {
            size_t n = run >= 4 ? 4 : 2;
            if (n == 2 && f.year / 100 == century)
                putNumber(o, f.year % 100, zero);
            else
                o.put(std::to_string(f.year));
            i += n;
            continue;
        }
        o.put(static_cast<uint8_t>(c));
        ++i;
    }
    return 0;
}

StatusCode tmFormatTime(TimeValue value, bool seconds, uint8_t* out) {
    out[0] = 0;
    DateFields f;
    StatusCode st = tmToFields(value, &f);
    if (st != 0) return st;
    // The sign matters: the byte 0xFF must become -1 to match the test below. Zero means a 24-hour
    // clock and every other value a 12-hour one.
    int8_t clock = static_cast<int8_t>(recByte(0, 10));
    uint8_t padFlags = recByte(0, 11);
    int hour = f.hour;
    std::string suffix;
    if (clock != 0) {
        // The suffix has to be picked before the hour is reduced: 13 takes the afternoon suffix
        // and then becomes 1.
        suffix = hour < 12 ? fieldText(0, 12, 4) : fieldText(0, 16, 4);
        if (hour > 11) hour -= 12;
        // Midnight and noon are both 0 at this point. Clock -1 shows them as 12, other 12-hour
        // settings as 0.
        if (hour == 0 && clock == -1) hour = 12;
    } else {
        suffix = fieldText(0, 21, 8);
    }
    uint8_t sep = recByte(0, 20);
    // Each field has its own bit for a leading zero, and bit 0 asks for a blank where that bit is
    // clear. With padFlags 0x60, 9 hours 5 minutes 7 seconds gives an unpadded 9, then 05 and 07.
    auto pad = [&](uint8_t bit) -> uint8_t {
        if (padFlags & bit) return tmint::seams().zeroDigit();
        if (padFlags & 1) return tmint::seams().blankChar();
        return 0;
    };
    PStrOut o{out};
    putNumber(o, hour, pad(0x80));
    o.put(sep);
    putNumber(o, f.minute, pad(0x40));
    if (seconds) {
        o.put(sep);
        putNumber(o, f.second, pad(0x20));
    }
    o.put(suffix);
    return 0;
}

// Appends to the Pascal string already in inout, which must therefore hold a valid length byte on
// entry. If the value cannot be converted, inout is left as it was.
StatusCode tmFormatDateTime(TimeValue value, uint16_t flags, uint8_t* inout) {
    DateFields f;
    StatusCode st = tmToFields(value, &f);
    if (st != 0) return st;
    bool withTime = true, withDate = true;
    // The two omissions exclude each other: today's date is considered for dropping only when the
    // time stays, so at least one part is always written.
    if ((flags & kTmFmtNoMidnight) && f.hour == 0 && f.minute == 0 && f.second == 0) {
        withTime = false;
    } else if (flags & kTmFmtNoToday) {
        TimeValue now = 0;
        DateFields t;
        tmNow(&now);
        if (tmToFields(now, &t) == 0 && t.year == f.year && t.month == f.month && t.day == f.day) withDate = false;
    }
    uint8_t date[256] = {0}, time[256] = {0};
    if (withDate) tmFormatDate(value, (flags & kTmFmtDateModeMask) >> 1, date);
    if (withTime) tmFormatTime(value, (flags & kTmFmtSeconds) != 0, time);
    bool timeFirst = recByte(0, 32) != 0;
    const uint8_t* first = timeFirst ? time : date;
    const uint8_t* second = timeFirst ? date : time;
    bool firstOn = timeFirst ? withTime : withDate;
    bool secondOn = timeFirst ? withDate : withTime;
    PStrOut o{inout};
    if (firstOn)
        for (size_t i = 1; i <= first[0]; ++i) o.put(first[i]);
    if (firstOn && secondOn) {
        // The separator field is a length byte and up to seven characters. It is written only
        // between two parts, never before or after a single one.
        size_t len = std::min<size_t>(recByte(0, 33), 7);
        for (size_t i = 0; i < len; ++i) o.put(recByte(0, 34 + i));
    }
    if (secondOn)
        for (size_t i = 1; i <= second[0]; ++i) o.put(second[i]);
    return 0;
}

// ---- parsing -------------------------------------------------------------------

namespace {

struct Cursor {
    const uint8_t* t;
    size_t n;
    size_t p = 0;
    bool at(size_t i) const { return i < n; }
    // Reading past the end gives 0, which is neither a digit nor a separator here, so callers can
    // look one character ahead without a bounds test.
    uint8_t c(size_t i) const { return i < n ? t[i] : 0; }
    void skipBlanks() {
        while (p < n && isBlank(t[p])) ++p;
    }
    bool leftOver(size_t from) const {
        for (size_t i = from; i < n; ++i)
            if (!isBlank(t[i])) return true;
        return false;
    }
};

// Reads up to five digits.  Returns the digit count (6 = too many).
int readNumber(Cursor& cur, long* value) {
    // Five digits keep the value at 99999 or below. On a sixth digit the function returns before
    // storing *value, with the cursor standing on that digit.
    long v = 0;
    int digits = 0;
    while (cur.at(cur.p) && isDigit(cur.c(cur.p))) {
        if (digits == 5) return 6;
        v = v * 10 + (cur.c(cur.p) - '0');
        ++digits;
        ++cur.p;
    }
    *value = v;
    return digits;
}

std::string readWord(Cursor& cur) {
    std::string w;
    while (cur.at(cur.p) && isLetter(cur.c(cur.p))) w.push_back(static_cast<char>(cur.c(cur.p++)));
    return w;
}

bool sameText(const std::string& a, const std::string& b) {
    // Empty text matches nothing, so an empty name slot, a blank suffix or a word number beyond
    // the list cannot be taken for typed input.
    if (a.empty() || b.empty()) return false;
    bool prefix = false;
    return tmint::seams().compareN(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                                   reinterpret_cast<const uint8_t*>(b.data()), b.size(), &prefix) == 0;
}

// Entry n (from 1) of the parser's word list.
std::string word(size_t n) {
    // The parsers use entries 1 and 2 for the hours 0 and 12, 3 to 6 for days relative to today,
    // and 7 to 9 for words that qualify a weekday.
    const std::vector<std::string>& w = tmint::state().words;
    return n >= 1 && n <= w.size() ? w[n - 1] : std::string();
}

// A suffix field without its blank characters.
std::string suffixWord(size_t offset, size_t width) {
    // readWord stops at a blank, so a suffix stored as " AM" could not match the typed word unless
    // its blank were removed.
    std::string s;
    for (char c : fieldText(0, offset, width))
        if (!isBlank(static_cast<uint8_t>(c))) s.push_back(c);
    return s;
}

bool isSeparator(uint8_t c) { return c != 0 && !isLetter(c) && !isDigit(c) && !isBlank(c); }

// A plain cast of a five-digit number such as 65546 would wrap to 10 and look valid; limiting it
// to 32767 keeps it visibly out of range. readNumber gives no negative values, so no lower limit
// is needed.
int16_t clampField(long v) { return static_cast<int16_t>(std::min<long>(v, 32767)); }

}  // namespace

// Accepts one of two words for hour 0 or 12, or one to three numbers with an optional suffix. The
// result combines warning bits, and kTmParseFailed marks a refusal; rec may be partly written even
// then. *used tells the caller how much text was consumed.
uint16_t tmParseTime(const uint8_t* text, size_t length, size_t* used, DateRecord* rec) {
    Cursor cur{text, length};
    cur.skipBlanks();
    *used = cur.p;
    uint8_t listSep = recByte(0, 2);
    uint8_t timeSep = recByte(0, 20);

    if (cur.at(cur.p) && isLetter(cur.c(cur.p))) {
        size_t start = cur.p;
        std::string w = readWord(cur);
        for (int half = 0; half < 2; ++half) {
            if (sameText(w, word(1 + half))) {
                rec->f.hour = static_cast<int16_t>(half * 12);
                rec->f.minute = rec->f.second = 0;
                *used = cur.p;
                return 0;
            }
        }
        cur.p = start;
        return kTmParseFailed | kTmParseNothing;
    }

    long v[3] = {0, 0, 0};
    uint8_t seps[2] = {0, 0};
    int fields = 0;
    for (; fields < 3; ++fields) {
        if (fields > 0) {
            uint8_t s = cur.c(cur.p);
            // A separator is consumed only when a digit follows directly, so in "10:30." the final
            // point stays unread. The list separator ends the time, leaving what follows it for
            // the caller.
            if (!isSeparator(s) || s == listSep || !isDigit(cur.c(cur.p + 1))) break;
            seps[fields - 1] = s;
            ++cur.p;
        }
        int digits = readNumber(cur, &v[fields]);
        if (digits == 6) return kTmParseFailed | kTmParseTooManyDigits;
        // Only the first field can get here, since a later one is entered after its first digit
        // has been seen.
        if (digits == 0) return kTmParseFailed | kTmParseNothing;
    }
    // If the word after the numbers is no known suffix, *used goes back to this point: "10:30
    // Monday" consumes just "10:30".
    size_t endNumbers = cur.p;
    long hour = v[0];
    rec->f.minute = clampField(v[1]);
    rec->f.second = clampField(v[2]);

    cur.skipBlanks();
    std::string w;
    if (cur.at(cur.p) && isLetter(cur.c(cur.p))) {
        size_t start = cur.p;
        w = readWord(cur);
        if (w.size() > 15) {
            w.clear();
            cur.p = start;
        }
    }
    int match = -1;  // 0 morning, 1 afternoon, 2 24-hour
    if (!w.empty()) {
        // Tried in this order, so if two suffix fields hold the same text, the earlier one
        // decides.
        const std::string suffixes[3] = {suffixWord(12, 4), suffixWord(16, 4), suffixWord(21, 8)};
        for (int i = 0; i < 3 && match < 0; ++i)
            if (sameText(w, suffixes[i])) match = i;
    }
    uint16_t result = 0;
    if (match == 0 || match == 1) {
        if (hour > 12) {
            rec->f.hour = clampField(hour);
            *used = cur.p;
            return kTmParseFailed | kTmParseImpossible;
        }
        // Twelve counts as zero before the afternoon's 12 hours are added: with the morning suffix
        // 12 becomes 0, with the afternoon suffix it becomes 12, and 3 in the afternoon becomes
        // 15.
        if (hour == 12) hour = 0;
        if (match == 1) hour += 12;
    } else if (match == 2) {
        // Hour 24 is accepted as midnight only with the 24-hour suffix; without it, the range test
        // at the end refuses it.
        if (hour == 24) hour = 0;
    } else if (fields < 2) {
        // A single number without a suffix, such as "10", is not enough to be read as a time.
        rec->f.hour = clampField(hour);
        *used = endNumbers;
        return kTmParseFailed | kTmParseNothing;
    }
    rec->f.hour = clampField(hour);
    *used = match >= 0 ? cur.p : endNumbers;
    if (cur.leftOver(*used)) result |= kTmParseLeftOver;
    if (fields >= 2) {
        int nseps = fields - 1;
        for (int i = 0; i < nseps; ++i)
            if (seps[i] != timeSep) result |= kTmParseBadSeparator;
        if (nseps == 2 && seps[0] != seps[1]) result |= kTmParseMixedSeparators;
    }
    // Tests the unclamped numbers, and a failure replaces any warning bits collected so far.
    if (hour > 23 || v[1] > 59 || v[2] > 59) return kTmParseFailed | kTmParseImpossible;
    return result;
}

namespace {

enum TokType { kTokNumber, kTokWeekday, kTokMonth, kTokRelative, kTokQualified };
// The values are used in two ways and must stay in step with both: as the two-bit codes in the
// date order bytes, and as bit numbers in Token::kinds.
enum Kind { kKindDay = 0, kKindWeekday = 1, kKindMonth = 2, kKindYear = 3 };

struct Token {
    TokType type = kTokNumber;
    long value = 0;
    int digits = 0;
    int index = 0;  // weekday 1-7, month 1-12, relative offset
    int mode = 0;   // qualified weekday mode
    uint8_t sep = 0;        // separator character before the token, 0 none
    bool blankSep = false;  // only blanks before the token
    // Set of kinds the token may still be, one bit per Kind. It only shrinks after its first
    // filling, and an empty set means the date is impossible.
    unsigned kinds = 0;
    int kind = -1;
};

// Weekday (base 0) or month (base 112) name matching the word: its number from 1, or 0.
int matchName(const std::string& w, size_t base, int count) {
    int abbrev = recByte(1, 307);
    for (int k = 0; k < count; ++k) {
        std::string full = name(base, k, 0);
        if (sameText(w, full)) return k + 1;
        // The abbreviation counts only where it is really shorter than the name. With length 3,
        // both "Mar" and "March" give month 3, while "May" matches as a full name.
        if (abbrev > 0 && full.size() > static_cast<size_t>(abbrev) && sameText(w, name(base, k, abbrev))) return k + 1;
    }
    return 0;
}

bool singleKind(unsigned kinds, int* kind) {
    for (int k = 0; k < 4; ++k)
        if (kinds == (1u << k)) {
            *kind = k;
            return true;
        }
    return false;
}

// First non-blank character of a long-date separator entry, 0 when none.
uint8_t entryChar(size_t entry) {
    // An entry of ", " gives the comma and an entry of blanks gives 0, the same value Token::sep
    // has when only blanks stood before the token.
    for (size_t i = 0; i < 4; ++i) {
        uint8_t c = recByte(1, 308 + entry * 4 + i);
        if (c == 0) break;
        if (!isBlank(c)) return c;
    }
    return 0;
}

// Whether a long-date separator entry accepts what stood before a token.
bool entryMatches(size_t entry, const Token& t) { return entryChar(entry) == t.sep; }
bool entryMatchesChar(size_t entry, uint8_t c) { return entryChar(entry) == c; }

// The separator entry that belongs before token i.  Entry k stands before
// order position k; without a weekday token the entry that goes with the
// weekday is passed over (the one after it when it leads, else the one before).
size_t longEntry(size_t i, bool haveWeekday) {
    uint8_t order = recByte(1, 305);
    int weekdayPos = -1;
    for (int p = 0; p < 4; ++p)
        if (((order >> (2 * p)) & 3) == 1) {
            weekdayPos = p;
            break;
        }
    if (haveWeekday || weekdayPos < 0) return i;
    // For the order weekday, month, day, year without a weekday, entry 1 is passed over and tokens
    // 0, 1, 2 use entries 0, 2, 3. In "March 5, 1996" the comma is thus compared with entry 3, the
    // one before the year.
    size_t drop = weekdayPos == 0 ? 1 : static_cast<size_t>(weekdayPos);
    return i >= drop ? i + 1 : i;
}

}  // namespace

// Modes -1, 1 and 2 take a weekday from 1 to 7; any other mode takes the first argument as a
// number of days from today. Only the date fields and weekday of rec are written, and only after
// every step has succeeded.
StatusCode tmWeekdayDate(int weekday, int mode, DateRecord* rec) {
    TimeInterval now = 0, then = 0;
    StatusCode st = tmNowValue(&now);
    if (st != 0) return st;
    DateRecord today;
    st = tmToDate(now, &today);
    if (st != 0) return st;
    int t = today.f.weekday;
    int days;
    switch (mode) {
        // Let today be weekday 4. Mode -1 looks strictly back: 2 gives -2 and 4 gives -7. Mode 1
        // includes today: 4 gives 0 and 2 gives 5. Mode 2 takes the week after this one, with
        // weeks starting at weekday 1: 2 gives 5 and 6 gives 9.
        case -1: days = weekday < t ? weekday - t : weekday - t - 7; break;
        case 1: days = weekday >= t ? weekday - t : weekday - t + 7; break;
        case 2: days = weekday + 7 - t; break;
        default: days = weekday; break;
    }
    // Adding in units of days lets tmAdd correct for a daylight saving change in between, so the
    // result cannot slip onto a neighbouring date.
    st = tmAdd(now, days, kTmDays, &then);
    if (st != 0) return st;
    DateRecord r;
    st = tmToDate(then, &r);
    if (st != 0) return st;
    rec->f.year = r.f.year;
    rec->f.month = r.f.month;
    rec->f.day = r.f.day;
    rec->f.weekday = r.f.weekday;
    return 0;
}

// Works in passes: cut the text into at most four tokens, note what each could be, settle the
// kinds by elimination and then by the configured order, fill in the fields, and check separators
// and ranges. Parts not written keep today's values, and rec is changed even when parsing fails.
uint16_t tmParseDate(const uint8_t* text, size_t length, size_t* used, DateRecord* rec) {
    // Start from today.
    {
        TimeInterval now = 0;
        DateRecord today;
        tmNowValue(&now);
        tmToDate(now, &today);
        rec->reserved = today.reserved;
        rec->f.year = today.f.year;
        rec->f.month = today.f.month;
        rec->f.day = today.f.day;
        rec->f.hour = rec->f.minute = rec->f.second = 0;
        rec->f.weekday = 0;
    }
    const uint8_t listSep = recByte(0, 2);
    const uint8_t decSep = recByte(0, 0);
    const uint8_t dateSep = recByte(0, 9);
    const uint8_t timeSep = recByte(0, 20);

    Cursor cur{text, length};
    cur.skipBlanks();
    *used = cur.p;
    std::vector<Token> toks;
    int numbers = 0;
    bool longSoFar = false, haveWeekdaySoFar = false;
    bool haveMonthName = false;

    while (toks.size() < 4) {
        size_t before = cur.p;
        Token t;
        size_t blanksFrom = cur.p;
        cur.skipBlanks();
        // Also true when a separator follows the blanks, as in "5 / 3", so later tests look at sep
        // first.
        t.blankSep = cur.p > blanksFrom;
        uint8_t s = cur.c(cur.p);
        if (cur.at(cur.p) && isSeparator(s)) {
            // The list separator may only lead the text.
            // (A long date whose separator entry holds it, as in "March 5, 1996",
            // keeps going.)
            bool longSeparator = longSoFar && entryMatchesChar(longEntry(toks.size(), haveWeekdaySoFar), s);
            // In long dates the separator entry due at this place may itself be the list
            // separator, which is why longSoFar and haveWeekdaySoFar are kept up to date while
            // tokens are still being read.
            if (s == listSep && !toks.empty() && !longSeparator) break;
            if (s == timeSep && s != dateSep && !toks.empty()) break;
            t.sep = s;
            ++cur.p;
            cur.skipBlanks();
        }
        bool hadSep = t.sep != 0 || t.blankSep;
        if (!cur.at(cur.p)) {
            // A separator with nothing behind it belongs to no token; it stays beyond *used and is
            // reported as left over.
            cur.p = before;
            break;
        }
        uint8_t c = cur.c(cur.p);
        bool accepted = false;
        if (isDigit(c)) {
            // A number needs a separator or blank before it unless it comes first, whereas a word
            // may follow directly: "5March" is read as two tokens, "March5" stops after the month.
            if (toks.empty() || hadSep) {
                int digits = readNumber(cur, &t.value);
                if (digits == 6) {
                    *used = cur.p;
                    return kTmParseFailed | kTmParseTooManyDigits;
                }
                // A number followed by the time separator starts a time.
                bool startsTime = cur.c(cur.p) == timeSep && timeSep != dateSep && cur.at(cur.p);
                // In "March 5 10:30" the 10 is followed by the time separator, so the date ends
                // after 5 and 10 is not mistaken for a year.
                if (numbers < 3 && !startsTime) {
                    t.type = kTokNumber;
                    t.digits = digits;
                    accepted = true;
                    ++numbers;
                }
            }
        } else if (isLetter(c)) {
            std::string w = readWord(cur);
            bool first = toks.empty();
            int m = 0;
            // Qualifiers, relative words and weekdays count only as the first token; later words
            // can only be month names.
            for (int q = 0; q < 3 && first; ++q) {
                if (sameText(w, word(7 + q))) {
                    size_t save = cur.p;
                    cur.skipBlanks();
                    int wd = matchName(readWord(cur), 0, 7);
                    if (wd != 0) {
                        static const int kModes[3] = {1, 2, -1};
                        t.type = kTokQualified;
                        t.index = wd;
                        t.mode = kModes[q];
                        accepted = true;
                    } else {
                        // Without a weekday behind it, the word is no qualifier. The cursor goes
                        // back so that the word alone can still be tried as the other kinds.
                        cur.p = save;
                    }
                    break;
                }
            }
            if (!accepted && first) {
                // Offsets in days for words 3 to 6: the first two both mean today, then one day
                // ahead and one day back.
                static const int kOffsets[4] = {0, 0, 1, -1};
                for (int r = 0; r < 4; ++r)
                    if (sameText(w, word(3 + r))) {
                        t.type = kTokRelative;
                        t.index = kOffsets[r];
                        accepted = true;
                        break;
                    }
            }
            // Weekdays are tried before months, so an abbreviation that fits both, like French
            // "mar" for mardi and mars, is a weekday at the start of the text and a month later
            // on.
            if (!accepted && first && (m = matchName(w, 0, 7)) != 0) {
                t.type = kTokWeekday;
                t.index = m;
                accepted = true;
            }
            if (!accepted && !haveMonthName && (m = matchName(w, 112, 12)) != 0) {
                t.type = kTokMonth;
                t.index = m;
                haveMonthName = true;
                accepted = true;
            }
        }
        if (!accepted) {
            cur.p = before;
            break;
        }
        if (t.type != kTokNumber) longSoFar = true;
        if (t.type == kTokWeekday || t.type == kTokRelative || t.type == kTokQualified) haveWeekdaySoFar = true;
        toks.push_back(t);
        *used = cur.p;
    }

    uint16_t result = 0;
    if (cur.leftOver(*used)) result |= kTmParseLeftOver;
    // A failure carries only its own bits.
    if (toks.empty()) return kTmParseFailed | kTmParseNothing;

    bool longForm = false, haveWeekday = false;
    for (const Token& t : toks) {
        if (t.type != kTokNumber) longForm = true;
        if (t.type == kTokWeekday || t.type == kTokRelative || t.type == kTokQualified) haveWeekday = true;
    }
    uint8_t order;
    size_t positions;
    if (longForm) {
        if (toks.size() == 1 && toks[0].type == kTokMonth) return kTmParseFailed | kTmParseNothing;
        result |= kTmParseLongForm;
        order = recByte(1, 305);
        positions = 4;
    } else {
        // The short form needs all three numbers, as nothing else would tell a date from ordinary
        // figures.
        if (toks.size() < 3) return kTmParseFailed | kTmParseNothing;
        for (size_t i = 1; i < 3; ++i) {
            uint8_t s = toks[i].sep;
            if ((s == 0 && !toks[i].blankSep) || s == listSep || s == decSep)
                return kTmParseFailed | kTmParseNothing;
        }
        static const uint8_t kLongCodes[3] = {0xC9, 0xE1, 0x2D};
        uint8_t dateOrder = recByte(0, 7);
        // Codes are read two bits at a time from the low end. 0xC9 gives 1, 2, 0, 3, that is
        // weekday, month, day, year; the shift drops the weekday and leaves three positions. An
        // order byte above 2 falls back to month, day, year.
        order = static_cast<uint8_t>((dateOrder < 3 ? kLongCodes[dateOrder] : kLongCodes[0]) >> 2);
        positions = 3;
    }

    // Possible kinds of each token.
    for (Token& t : toks) {
        switch (t.type) {
            case kTokNumber:
                // So 5 may be a day, month or year, 31 a day or year, and 0 or 1996 only a year. A
                // five-digit number fits nothing and makes the date impossible.
                if (t.value <= 9999) t.kinds |= 1u << kKindYear;
                if (t.value >= 1 && t.value <= 31) t.kinds |= 1u << kKindDay;
                if (t.value >= 1 && t.value <= 12) t.kinds |= 1u << kKindMonth;
                break;
            case kTokMonth: t.kinds = 1u << kKindMonth; break;
            default: t.kinds = 1u << kKindWeekday; break;
        }
        if (t.kinds == 0) return kTmParseFailed | kTmParseImpossible;
    }

    if (toks.size() == 1 && haveWeekday) {
        const Token& t = toks[0];
        // A weekday on its own means its next occurrence, today included.
        StatusCode st = t.type == kTokWeekday ? tmWeekdayDate(t.index, 1, rec)
                        : t.type == kTokRelative ? tmWeekdayDate(t.index, 0, rec)
                                                 : tmWeekdayDate(t.index, t.mode, rec);
        if (st != 0) return kTmParseFailed | kTmParseImpossible;
        TimeInterval iv = 0;
        if (tmValidateFields(rec, 0x7F, &iv) != 0) return kTmParseFailed | kTmParseImpossible;
        return result;
    }

    // A token with only one possible kind takes that kind from all others.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < toks.size(); ++i) {
            int k;
            // For "15/3/96" in month, day, year order, 96 can only be a year; that leaves 15 as
            // the day and then 3 as the month. The date is accepted although its parts are out of
            // order. The loop ends because each further pass needs a removed bit.
            if (!singleKind(toks[i].kinds, &k)) continue;
            for (size_t j = 0; j < toks.size(); ++j) {
                if (j == i || !(toks[j].kinds & (1u << k))) continue;
                toks[j].kinds &= ~(1u << k);
                if (toks[j].kinds == 0) return kTmParseFailed | kTmParseImpossible;
                changed = true;
            }
        }
    }

    // Expected kinds, position by position; the weekday position only counts
    // when a weekday was written.
    std::vector<int> expected;
    for (size_t p = 0; p < positions; ++p) {
        int k = (order >> (2 * p)) & 3;
        if (k == kKindWeekday && !haveWeekday) continue;
        expected.push_back(k);
    }
    bool taken[4] = {false, false, false, false};
    for (size_t i = 0; i < toks.size(); ++i) {
        Token& t = toks[i];
        int exp = i < expected.size() ? expected[i] : -1;
        int k;
        if (!singleKind(t.kinds, &k)) {
            k = -1;
            // Tokens still open take the kind expected at their place if it is free, else the
            // lowest free one. With month, day, year order, "1/2/3" becomes January 2 of year 3.
            // Kinds owned by a settled token were already removed above, so they cannot be taken
            // twice.
            if (exp >= 0 && (t.kinds & (1u << exp)) && !taken[exp]) {
                k = exp;
            } else {
                for (int c = 0; c < 4 && k < 0; ++c)
                    if ((t.kinds & (1u << c)) && !taken[c]) k = c;
            }
            if (k < 0) return kTmParseFailed | kTmParseImpossible;
        }
        if (k != exp) result |= kTmParseOutOfOrder;
        taken[k] = true;
        t.kind = k;
    }

    // Kept apart because the loop overwrites rec->f.year, which still holds today's year here.
    int thisYear = rec->f.year;
    for (const Token& t : toks) {
        switch (t.kind) {
            case kKindDay: rec->f.day = static_cast<int16_t>(t.value); break;
            case kKindMonth: rec->f.month = static_cast<int16_t>(t.type == kTokMonth ? t.index : t.value); break;
            case kKindYear: {
                long y = t.value;
                if (t.digits <= 2) {
                    long cur2 = thisYear % 100;
                    y += thisYear - cur2;
                    // Picks the century that puts the year within 50 years of today. In 2024, 80
                    // starts as 2080 and becomes 1980, while 74 stays 2074; in 1996, 3 starts as
                    // 1903 and becomes 2003.
                    if (t.value - cur2 > 50) y -= 100;
                    if (cur2 - t.value > 50) y += 100;
                } else if (t.digits == 3) {
                    y += thisYear / 1000 * 1000;
                }
                rec->f.year = static_cast<int16_t>(y);
                break;
            }
            // A weekday beside other parts sets no field; the validation below computes the
            // weekday from the date itself.
            default: break;
        }
    }

    // Separators.
    if (longForm) {
        for (size_t i = 0; i < toks.size(); ++i)
            if (!entryMatches(longEntry(i, haveWeekday), toks[i])) result |= kTmParseBadSeparator;
    } else {
        // Blanks alone count as the blank character, so "5 3 96" matches a format whose date
        // separator is a blank.
        uint8_t s1 = toks[1].sep ? toks[1].sep : tmint::seams().blankChar();
        uint8_t s2 = toks[2].sep ? toks[2].sep : tmint::seams().blankChar();
        if (s1 != dateSep || s2 != dateSep) result |= kTmParseBadSeparator;
        if (s1 != s2) result |= kTmParseMixedSeparators;
    }

    TimeInterval iv = 0;
    // Catches combinations no single token reveals, such as day 31 in April. The day may be
    // today's: "April 1996" typed on the 31st fails here.
    if (tmValidateFields(rec, 0x7F, &iv) != 0) return kTmParseFailed | kTmParseImpossible;
    return result;
}

// Each flag bit selects one check, and the same bit comes back when that check fails, so 0 means
// all selected checks passed. *out is written only in that case.
uint16_t tmValidateFields(DateRecord* rec, uint16_t flags, TimeInterval* out) {
    const DateFields& f = rec->f;
    uint16_t bad = 0;
    if ((flags & 0x01) && rec->reserved != 0) bad |= 0x01;
    if ((flags & 0x02) && (f.year < 1980 || f.year > 2099)) bad |= 0x02;
    if ((flags & 0x04) && (f.month < 1 || f.month > 12)) bad |= 0x04;
    // tmDaysInMonth gives 0 for a month outside 1 to 12, so a bad month also marks the day.
    // February 29, 1997 marks the day alone.
    if ((flags & 0x08) && (f.day < 1 || f.day > tmDaysInMonth(f.year, f.month))) bad |= 0x08;
    if ((flags & 0x10) && (f.hour < 0 || f.hour > 23)) bad |= 0x10;
    if ((flags & 0x20) && (f.minute < 0 || f.minute > 59)) bad |= 0x20;
    if ((flags & 0x40) && (f.second < 0 || f.second > 59)) bad |= 0x40;
    // Besides filling *out, this stores the computed weekday in rec, which tmParseDate relies on
    // after setting it to 0.
    if (bad == 0) tmFromDate(rec, out);
    return bad;
}
