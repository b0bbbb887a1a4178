// Time conversions between time values, packed DOS dates and times and the
// six-byte form, in local time with the library's own zone settings and
// daylight rule (not the host's zone data).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "pkoxint.h"

namespace {

// Zone settings shared by the conversions in both directions. The offset is the seconds added to
// local standard time to reach UTC, so a zone five hours west holds 18000.
PkoxTzSettings gTz;
// Set by the first conversion or by PKOINITTZ; while it is true the TZ variable is not looked at.
bool gTzRead = false;
std::function<int32_t()> gClock;

constexpr int64_t kDay = 86400;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years run from March here, so January and February count to the year before and a leap day
    // is the last day of its year.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days before the month in a year from March: April gives (153 * 1 + 2) / 5 = 31, the length
    // of March.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
};

Civil civilFromSeconds(int64_t s) {
    // Rounds down, so -1 gives day -1 and 86399 seconds, 23:59:59 of the day before. Zones west of
    // UTC need this for small time values.
    int64_t z = (s >= 0 ? s : s - (kDay - 1)) / kDay;
    int64_t secs = s - z * kDay;
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing: day 1460 gives 1459 / 365 = 3, so the leap day
    // stays in the fourth year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

// Day of the week of a day number, 0 = Sunday (1970-01-01 was a Thursday).
int weekday(int64_t days) { return static_cast<int>(((days % 7) + 7 + 4) % 7); }

int64_t firstSunday(int64_t year, int month) {
    int64_t d = daysFromCivil(year, month, 1);
    // The outer modulo keeps a first of the month that is itself a Sunday; a Wednesday gives (7 -
    // 3) % 7 = 4, the 5th.
    return d + (7 - weekday(d)) % 7;
}

int64_t lastSunday(int64_t year, int month) {
    int64_t d = daysFromCivil(year, month + 1, 1) - 1;   // month < 12 here
    return d - weekday(d);
}

// Whether daylight time applies at a local standard time: from 2:00 on the
// first Sunday in April (the last one before 1987) to 1:00 standard time on
// the last Sunday in October, in years from 1967 on.
bool daylightAt(int64_t standardLocal) {
    Civil c = civilFromSeconds(standardLocal);
    if (c.year < 1967) return false;
    int64_t start = (c.year >= 1987 ? firstSunday(c.year, 4) : lastSunday(c.year, 4)) * kDay + 2 * 3600;
    int64_t end = lastSunday(c.year, 10) * kDay + 1 * 3600;
    // The start belongs to daylight time, the end does not.
    return standardLocal >= start && standardLocal < end;
}

void readTzOnce() {
    if (gTzRead) return;
    // Set before TZ is looked up, so a missing or empty variable is remembered as well and the
    // defaults stay.
    gTzRead = true;
    if (const char* tz = std::getenv("TZ")) tzParse(tz, gTz);
}

int64_t localOf(int32_t t) {
    readTzOnce();
    // The daylight rule expects standard time, so the offset is applied first and the extra hour
    // last.
    int64_t standard = int64_t{t} - gTz.offset;
    return standard + (gTz.daylight && daylightAt(standard) ? 3600 : 0);
}

// Local fields (month 1-12, normalised as a calendar would) to a time value.
int32_t fromLocal(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
    readTzOnce();
    int64_t m0 = month - 1;
    // Month 0 gives m0 = -1, which becomes December of the year before; month 13 becomes January
    // of the next.
    year += (m0 >= 0 ? m0 : m0 - 11) / 12;
    m0 = ((m0 % 12) + 12) % 12;
    // Day and time are simply added, so 31 April comes out as 1 May and day 0 as the last day of
    // the month before.
    int64_t local = (daysFromCivil(year, m0 + 1, 1) + day - 1) * kDay + hour * 3600 + minute * 60 + second;
    int64_t utc = local + gTz.offset;
    // The reading is tried as daylight time. In the hour that occurs twice in October, 1:30 tests
    // as 0:30 standard and so counts as daylight time.
    if (gTz.daylight && daylightAt(local - 3600)) utc -= 3600;
    if (utc < 0 || utc > std::numeric_limits<int32_t>::max()) return -1;
    return static_cast<int32_t>(utc);
}

void copyName(char* to, const char* from) {
    // Takes three characters at most, so the target needs four bytes; a null name becomes empty.
    size_t n = from ? strnlen(from, 3) : 0;
    std::memcpy(to, from ? from : "", n);
    to[n] = 0;
}

// A number of at most five digits (more are read and capped).
int64_t readNumber(std::string_view s, size_t& i) {
    int64_t v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // The test comes before the digit is added, so the value stays below 1000000 while further
        // digits are still consumed.
        if (v < 100000) v = v * 10 + (s[i] - '0');
        ++i;
    }
    return v;
}

}  // namespace

// Reads name, sign, hours[:minutes[:seconds]] and daylight name: "EST5EDT" gives offset 18000 with
// daylight time, "CET-1" gives -3600 without. Only empty text is refused, and then the settings
// stay as they were.
bool tzParse(std::string_view s, PkoxTzSettings& out) {
    if (s.empty()) return false;
    PkoxTzSettings tz = out;
    size_t i = 0;
    size_t n = 0;
    while (i < s.size() && n < 3 && std::isalpha(static_cast<unsigned char>(s[i]))) tz.standardName[n++] = s[i++];
    tz.standardName[n] = 0;
    bool east = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) east = s[i++] == '-';
    int64_t seconds = readNumber(s, i) * 3600;
    if (i < s.size() && s[i] == ':') {
        ++i;
        seconds += readNumber(s, i) * 60;
        if (i < s.size() && s[i] == ':') {
            ++i;
            seconds += readNumber(s, i);
        }
    }
    // Up to 999999 hours can be read, so the sum is capped in 64 bits before it is narrowed.
    if (seconds > std::numeric_limits<int32_t>::max()) seconds = std::numeric_limits<int32_t>::max();
    tz.offset = static_cast<int32_t>(east ? -seconds : seconds);
    n = 0;
    while (i < s.size() && n < 3 && std::isalpha(static_cast<unsigned char>(s[i]))) tz.daylightName[n++] = s[i++];
    tz.daylightName[n] = 0;
    tz.daylight = n > 0;
    out = tz;
    return true;
}

const PkoxTzSettings& tzSettings() {
    readTzOnce();
    return gTz;
}

void tzReset() {
    gTz = PkoxTzSettings{};
    gTzRead = false;
}

int32_t pkoxNow() {
    if (gClock) return gClock();
    std::time_t t = std::time(nullptr);
    if (t < 0) return 0;
    if (t > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(t);
}

void pkoxSetClockForTest(std::function<int32_t()> clock) { gClock = std::move(clock); }

// The date is the high word and seconds count in twos: 0x58216000 is 2024-01-01 12:00:00 local.
// Zero stands for no time and stays zero.
extern "C" int32_t PKOCONVDOSDATETIMETOTIMET(uint32_t v) {
    if (v == 0) return 0;
    uint16_t date = static_cast<uint16_t>(v >> 16), time = static_cast<uint16_t>(v);
    return fromLocal((date >> 9) + 1980, (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F,
                     (time & 0x1F) * 2);
}

extern "C" int32_t PKOCONVDOSDATETOTIMET(uint16_t date) {
    if (date == 0) return 0;
    return fromLocal((date >> 9) + 1980, (date >> 5) & 0x0F, date & 0x1F, 0, 0, 0);
}

// A first byte of 0xFF marks an unset time, the form PKOCONVTIMETTOYYMMDDHHMMSS writes for 0.
extern "C" int32_t PKOCONVYYMMDDHHMMSSTOTIMET(const uint8_t* t6) {
    if (!t6 || t6[0] == 0xFF) return 0;
    return fromLocal(int64_t{t6[0]} + 1900, t6[1], t6[2], t6[3], t6[4], t6[5]);
}

extern "C" uint32_t PKOCONVTIMETTODOSDATETIME(int32_t t) {
    if (t == 0) return 0;
    Civil c = civilFromSeconds(localOf(t));
    // The DOS year field holds 1980 to 2107 only.
    if (c.year < 1980 || c.year > 2107) return 0;
    uint32_t date = static_cast<uint32_t>((c.year - 1980) * 512 + c.month * 32 + c.day);
    // An odd second is lost, so a round trip can come back one second earlier.
    uint32_t time = static_cast<uint32_t>(c.hour * 2048 + c.minute * 32 + c.second / 2);
    return date << 16 | time;
}

extern "C" uint16_t PKOCONVTIMETTODOSDATE(int32_t t) {
    return static_cast<uint16_t>(PKOCONVTIMETTODOSDATETIME(t) >> 16);
}

extern "C" void PKOCONVTIMETTOYYMMDDHHMMSS(int32_t t, uint8_t* t6) {
    if (!t6) return;
    if (t == 0) {
        std::memset(t6, 0xFF, PKOX_TIME6_SIZE);
        return;
    }
    Civil c = civilFromSeconds(localOf(t));
    t6[0] = static_cast<uint8_t>(c.year - 1900);
    t6[1] = static_cast<uint8_t>(c.month);
    t6[2] = static_cast<uint8_t>(c.day);
    t6[3] = static_cast<uint8_t>(c.hour);
    t6[4] = static_cast<uint8_t>(c.minute);
    t6[5] = static_cast<uint8_t>(c.second);
}

// The caller's settings hold from now on: TZ is not read over them later.
extern "C" void PKOINITTZ(uint16_t daylight, int32_t offset, const PkoxTzNames* names) {
    gTzRead = true;
    gTz.daylight = daylight;
    gTz.offset = offset;
    copyName(gTz.standardName, names ? names->standardName : nullptr);
    copyName(gTz.daylightName, names ? names->daylightName : nullptr);
}
