// Time values: UTC seconds to local calendar fields and back, calendar
// arithmetic, 64-bit intervals and the system clock.
//
// Day counts add one leap day for every fourth year from 1972, which matches
// the Gregorian rule for 1980-2099, the range that validation admits.

#include <ctime>
#include <cstring>

#include "tmint.h"

namespace {

const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days before January 1st of the year, counted from 1970 (C truncating division,
// as the stored values were computed).
int64_t daysBeforeYear(int64_t y) { return (y - 1970) * 365 + (y - 1969) / 4; }

// Days of the months before each month, January first.
const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int64_t daysBeforeMonth(int64_t y, int month) { return kDaysBefore[month - 1] + (month > 2 && leapYear(y) ? 1 : 0); }

int16_t weekdayOfDays(int64_t days) { return static_cast<int16_t>(tmint::floorMod(days + 4, 7) + 1); }

// Splits non-negative local seconds into calendar fields.
void splitLocal(int64_t local, DateFields* f) {
    int64_t days = local / 86400;
    int64_t secs = local % 86400;
    int64_t y = 1970 + days / 365;
    int64_t yday = days - daysBeforeYear(y);
    while (yday < 0) {
        --y;
        yday = days - daysBeforeYear(y);
    }
    // A remainder past the year's end happens only beyond the leap-day counting's range.
    while (yday >= (leapYear(y) ? 366 : 365)) {
        yday -= leapYear(y) ? 366 : 365;
        ++y;
    }
    int month = 1;
    for (; month < 12; ++month) {
        int len = kMonthDays[month - 1] + (month == 2 && leapYear(y) ? 1 : 0);
        if (yday < len) break;
        yday -= len;
    }
    f->year = static_cast<int16_t>(y);
    f->month = static_cast<int16_t>(month);
    f->day = static_cast<int16_t>(yday + 1);
    f->hour = static_cast<int16_t>(secs / 3600);
    f->minute = static_cast<int16_t>(secs / 60 % 60);
    f->second = static_cast<int16_t>(secs % 60);
    f->weekday = weekdayOfDays(days);
}

// Default clock: the host's real time shown in this module's own zone, which is
// what the platform's local time is set to at start-up.
void hostLocalFields(DateFields* f) {
    TimeValue now = static_cast<TimeValue>(std::time(nullptr));
    if (tmToFields(now, f) != 0) *f = DateFields{};
}

}  // namespace

namespace tmint {
void defaultReadDate(TmSystemDate* out) {
    DateFields f;
    hostLocalFields(&f);
    out->year = f.year;
    out->month = static_cast<uint8_t>(f.month);
    out->day = static_cast<uint8_t>(f.day);
    out->dayOfWeek = static_cast<uint8_t>(f.weekday > 0 ? f.weekday - 1 : 0);
}
void defaultReadTime(TmSystemTime* out) {
    DateFields f;
    hostLocalFields(&f);
    out->hour = static_cast<uint8_t>(f.hour);
    out->minute = static_cast<uint8_t>(f.minute);
    out->second = static_cast<uint8_t>(f.second);
    out->hundredths = 0;
}
}  // namespace tmint

int tmDaysInMonth(int year, int month) {
    if (month < 1 || month > 12) return 0;
    return kMonthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
}

StatusCode tmFromFields(DateFields* f, TimeValue* out) {
    // Months outside 1-12 fold into the year; days and times fold arithmetically.
    int64_t y = f->year;
    int64_t m = f->month;
    y += tmint::floorDiv(m - 1, 12);
    m = tmint::floorMod(m - 1, 12) + 1;
    int64_t days = daysBeforeYear(y) + daysBeforeMonth(y, static_cast<int>(m)) + f->day - 1;
    f->weekday = weekdayOfDays(days);
    int64_t secs = ((days * 24 + f->hour) * 60 + f->minute) * 60 + f->second + tmint::state().zoneOffset;
    secs -= tmDstOffset(f);
    *out = static_cast<TimeValue>(static_cast<uint64_t>(secs));
    return 0;
}

StatusCode tmToFields(TimeValue value, DateFields* out) {
    // Signed: values below the zone offset must not wrap into far-future dates.
    int64_t local = static_cast<int64_t>(value) - tmint::state().zoneOffset;
    if (local < static_cast<int64_t>(kTm1980)) {
        *out = DateFields{};
        return kTmBeforeEpoch;
    }
    splitLocal(local, out);
    // Daylight saving is judged on the standard-time fields.
    int32_t dst = tmDstOffset(out);
    if (dst != 0) splitLocal(local + dst, out);
    return 0;
}

StatusCode tmFromDate(DateRecord* rec, TimeInterval* out) {
    TimeValue v = 0;
    tmFromFields(&rec->f, &v);
    *out = static_cast<TimeInterval>(v);
    return 0;
}

StatusCode tmToDate(TimeInterval value, DateRecord* out) {
    *out = DateRecord{};
    return tmToFields(static_cast<TimeValue>(static_cast<uint64_t>(value)), &out->f);
}

void tmCopy(const TimeValue* src, TimeValue* dst) { *dst = *src; }

StatusCode tmNow(TimeValue* out) {
    const TmSeams& s = tmint::seams();
    TmSystemDate d1, d2;
    TmSystemTime t;
    s.readDate(&d1);
    s.readTime(&t);
    s.readDate(&d2);
    // Midnight passed between the first date and the time: the time belongs to
    // the second date.
    const TmSystemDate& d = (d1.day != d2.day && t.hour != 23) ? d2 : d1;
    DateFields f;
    f.year = d.year;
    f.month = d.month;
    f.day = d.day;
    f.hour = t.hour;
    f.minute = t.minute;
    f.second = t.second;
    f.weekday = static_cast<int16_t>(d.dayOfWeek + 1);
    return tmFromFields(&f, out);
}

StatusCode tmNowValue(TimeInterval* out) {
    TimeValue v = 0;
    StatusCode st = tmNow(&v);
    *out = static_cast<TimeInterval>(v);
    return st;
}

StatusCode tmAdd(TimeInterval in, int32_t n, uint16_t unit, TimeInterval* out) {
    static const int64_t kUnitSeconds[4] = {1, 60, 3600, 86400};
    if (unit > kTmYears) return kTmBadArgument;
    if (unit <= kTmDays) {
        // 64-bit product: a large count of days must not wrap.
        int64_t result = static_cast<int64_t>(static_cast<uint64_t>(in) +
                                              static_cast<uint64_t>(static_cast<int64_t>(n) * kUnitSeconds[unit]));
        if (unit == kTmDays) {
            DateRecord a, b;
            StatusCode st = tmToDate(in, &a);
            if (st != 0) return st;
            st = tmToDate(result, &b);
            if (st != 0) return st;
            result += tmDstOffset(&a.f) - tmDstOffset(&b.f);
        }
        *out = result;
        return 0;
    }
    DateRecord r;
    StatusCode st = tmToDate(in, &r);
    if (st != 0) return st;
    int64_t year = r.f.year;
    int64_t month = r.f.month;
    if (unit == kTmYears) {
        year += n;
    } else {
        int64_t m = month + n;
        if (m > 0) {
            month = (m - 1) % 12 + 1;
            year += (m - 1) / 12;
        } else {
            int64_t g = -m;
            month = 12 - g % 12;
            year += -(g / 12) - 1;
        }
    }
    r.f.year = static_cast<int16_t>(year);
    r.f.month = static_cast<int16_t>(month);
    int len = tmDaysInMonth(static_cast<int>(year), static_cast<int>(month));
    if (r.f.day > len) r.f.day = static_cast<int16_t>(len);
    return tmFromDate(&r, out);
}

StatusCode tmStartOfDay(TimeInterval in, TimeInterval* out) {
    DateRecord r;
    StatusCode st = tmToDate(in, &r);
    if (st != 0) return st;
    r.f.hour = r.f.minute = r.f.second = 0;
    return tmFromDate(&r, out);
}

StatusCode tmTimeOfDay(TimeInterval in, int32_t* out) {
    TimeInterval start = 0;
    StatusCode st = tmStartOfDay(in, &start);
    if (st != 0) return st;
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(in - start)));
    return 0;
}

void tmDaysToInterval(int32_t days, TimeInterval* out) { *out = static_cast<int64_t>(days) * 86400; }

void tmIntervalToDays(TimeInterval iv, int32_t* days) {
    *days = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(iv / 86400)));
}

void tmIntervalFromLong(int32_t v, TimeInterval* out) { *out = v; }

// Interval arithmetic wraps in two's complement, as the 16-bit word carries did.
void tmIntervalAdd(const TimeInterval* src, TimeInterval* dst) {
    *dst = static_cast<int64_t>(static_cast<uint64_t>(*dst) + static_cast<uint64_t>(*src));
}

void tmIntervalSub(const TimeInterval* src, TimeInterval* dst) {
    *dst = static_cast<int64_t>(static_cast<uint64_t>(*dst) - static_cast<uint64_t>(*src));
}

int tmIntervalCompare(const TimeInterval* a, const TimeInterval* b) { return *a < *b ? -1 : (*a > *b ? 1 : 0); }

void tmMulInterval(TimeInterval* iv, uint32_t factor) {
    bool neg = *iv < 0;
    uint64_t mag = neg ? 0 - static_cast<uint64_t>(*iv) : static_cast<uint64_t>(*iv);
    mag *= factor;
    *iv = static_cast<int64_t>(neg ? 0 - mag : mag);
}

StatusCode tmDivInterval(TimeInterval* iv, uint32_t divisor) {
    if (divisor == 0) return kTmBadArgument;
    bool neg = *iv < 0;
    uint64_t mag = neg ? 0 - static_cast<uint64_t>(*iv) : static_cast<uint64_t>(*iv);
    mag /= divisor;
    *iv = static_cast<int64_t>(neg ? 0 - mag : mag);
    return 0;
}

bool tmIsLeapYear(const DateFields* f) { return leapYear(f->year); }

void tmWeekdayOf(DateFields* f) {
    // Months outside 1-12 fold into the year, as in tmFromFields.
    int64_t y = f->year + tmint::floorDiv(f->month - 1, 12);
    int month = static_cast<int>(tmint::floorMod(f->month - 1, 12)) + 1;
    int64_t days = daysBeforeYear(y) + daysBeforeMonth(y, month) + f->day + 3;
    f->weekday = static_cast<int16_t>(tmint::floorMod(days, 7) + 1);
}

void tmIntervalToBytes(TimeInterval iv, uint8_t out[kTmIntervalBytes]) {
    uint64_t u = static_cast<uint64_t>(iv);
    for (size_t i = 0; i < kTmIntervalBytes; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
}

TimeInterval tmIntervalFromBytes(const uint8_t in[kTmIntervalBytes]) {
    uint64_t u = 0;
    for (size_t i = 0; i < kTmIntervalBytes; ++i) u |= static_cast<uint64_t>(in[i]) << (8 * i);
    return static_cast<int64_t>(u);
}

namespace {
void putLe16(uint8_t* p, int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
}
int16_t getLe16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }
}  // namespace

void tmDateRecordToBytes(const DateRecord* r, uint8_t out[kTmDateRecordBytes]) {
    const int16_t words[8] = {r->reserved, r->f.year,   r->f.month,  r->f.day,
                              r->f.hour,   r->f.minute, r->f.second, r->f.weekday};
    for (size_t i = 0; i < 8; ++i) putLe16(out + 2 * i, words[i]);
    for (size_t i = 0; i < sizeof r->spare; ++i) out[16 + i] = r->spare[i];
}

void tmDateRecordFromBytes(const uint8_t in[kTmDateRecordBytes], DateRecord* r) {
    r->reserved = getLe16(in);
    r->f.year = getLe16(in + 2);
    r->f.month = getLe16(in + 4);
    r->f.day = getLe16(in + 6);
    r->f.hour = getLe16(in + 8);
    r->f.minute = getLe16(in + 10);
    r->f.second = getLe16(in + 12);
    r->f.weekday = getLe16(in + 14);
    for (size_t i = 0; i < sizeof r->spare; ++i) r->spare[i] = in[16 + i];
}
