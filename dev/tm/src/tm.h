// Date and time: time values, the fixed zone with its daylight-saving rules,
// and date and time text.
//
// A TimeValue is unsigned seconds since 1970-01-01 00:00 UTC.  Local time is
// UTC minus a fixed zone offset (seconds west, 28800), plus the daylight-saving
// offset that the rule table gives for the local fields.  Typed values carry a
// date-time as an 8-byte little-endian TimeInterval whose high half is 0.
//
// Stored forms owned here:
//
//   TimeInterval (8 bytes)  i64 little-endian
//   DateRecord  (28 bytes)  +0 i16 reserved | +2 i16 year | +4 i16 month
//                           +6 i16 day | +8 i16 hour | +10 i16 minute
//                           +12 i16 second | +14 i16 weekday (1 = Sunday)
//                           +16 12 reserved bytes; all little-endian
//   "DSTR" resource         u16 count, then count rules of 10 bytes, big-endian:
//                           u16 first year | u16 last year | u8 kind | u8 month
//                           u8 day | i8 week | u8 hour | i8 offset minutes
//   "DMAP" 128              u16 count, then {u16 country code, u16 "DSTR" id}
//                           per country index 1, 2, ...
//   rule text file          one rule per line, eight comma-separated integers
//                           in DstRule order; '#' in column 1 starts a comment
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "omtypes.h"

// ---- statuses ---------------------------------------------------------------
inline constexpr StatusCode kTmBadArgument = 22;     // unit above 5, zero divisor
inline constexpr StatusCode kTmBeforeEpoch = 34;     // before 1980 local standard time
inline constexpr StatusCode kTmNoResource = 67;      // resource not found
inline constexpr StatusCode kTmOutsideMonth = 1116;  // n-th weekday not in the month
inline constexpr StatusCode kTmBadRuleFile = 1574;   // rule file unreadable or malformed

// ---- values -----------------------------------------------------------------
using TimeValue = uint32_t;
using TimeInterval = int64_t;

inline constexpr TimeValue kTm1980 = 315532800;  // 1980-01-01 00:00:00 UTC
inline constexpr int32_t kTmDefaultZoneOffset = 28800;

struct DateFields {
    int16_t year = 0;
    int16_t month = 0;
    int16_t day = 0;
    int16_t hour = 0;
    int16_t minute = 0;
    int16_t second = 0;
    int16_t weekday = 0;  // 1 = Sunday ... 7 = Saturday
};

struct DateRecord {
    int16_t reserved = 0;
    DateFields f;
    uint8_t spare[12] = {};
};

inline constexpr size_t kTmDateRecordBytes = 28;
inline constexpr size_t kTmIntervalBytes = 8;

enum TmUnit : uint16_t { kTmSeconds = 0, kTmMinutes = 1, kTmHours = 2, kTmDays = 3, kTmMonths = 4, kTmYears = 5 };

StatusCode tmNow(TimeValue* out);
StatusCode tmNowValue(TimeInterval* out);
StatusCode tmFromFields(DateFields* fields, TimeValue* out);  // writes fields->weekday
StatusCode tmToFields(TimeValue value, DateFields* out);
StatusCode tmFromDate(DateRecord* rec, TimeInterval* out);
StatusCode tmToDate(TimeInterval value, DateRecord* out);
void tmCopy(const TimeValue* src, TimeValue* dst);
StatusCode tmAdd(TimeInterval in, int32_t n, uint16_t unit, TimeInterval* out);
StatusCode tmStartOfDay(TimeInterval in, TimeInterval* out);
StatusCode tmTimeOfDay(TimeInterval in, int32_t* out);

void tmDaysToInterval(int32_t days, TimeInterval* out);
void tmIntervalToDays(TimeInterval iv, int32_t* days);
void tmIntervalFromLong(int32_t v, TimeInterval* out);
void tmIntervalAdd(const TimeInterval* src, TimeInterval* dst);
void tmIntervalSub(const TimeInterval* src, TimeInterval* dst);
int tmIntervalCompare(const TimeInterval* a, const TimeInterval* b);
void tmMulInterval(TimeInterval* iv, uint32_t factor);
StatusCode tmDivInterval(TimeInterval* iv, uint32_t divisor);  // 22 for divisor 0, value kept

bool tmIsLeapYear(const DateFields* fields);
void tmWeekdayOf(DateFields* fields);
int tmDaysInMonth(int year, int month);  // 0 for a month outside 1-12

// Stored forms, moved field by field.
void tmIntervalToBytes(TimeInterval iv, uint8_t out[kTmIntervalBytes]);
TimeInterval tmIntervalFromBytes(const uint8_t in[kTmIntervalBytes]);
void tmDateRecordToBytes(const DateRecord* rec, uint8_t out[kTmDateRecordBytes]);
void tmDateRecordFromBytes(const uint8_t in[kTmDateRecordBytes], DateRecord* rec);

// ---- zone and daylight-saving rules -------------------------------------------
struct DstRule {
    uint16_t firstYear = 0;  // 0 = no lower bound
    uint16_t lastYear = 0;   // 0 = no upper bound
    uint8_t kind = 0;        // 0 none in these years, 1 fixed day, else n-th weekday
    uint8_t month = 0;
    uint8_t day = 0;         // kind 1: day of month; else weekday 1-7
    int8_t week = 0;         // 1.. = n-th; 0 = last; -1 = one before the last ...
    uint8_t hour = 0;
    int8_t offset = 0;       // minutes; not 0 starts daylight saving, 0 ends it
};

StatusCode tmInit();
StatusCode tmLoadDstFile();
void tmTerm();  // drops the rule table, the word list and the kept format records

int32_t tmDstOffset(const DateFields* fields);
bool tmIsDaylightSaving(const DateFields* fields);
bool tmRuleReached(const DstRule* rule, const DateFields* fields);
StatusCode tmNthWeekday(int year, int month, int week, int weekday, int16_t* day);

int32_t tmZoneOffset();
const char* tmZoneName(bool daylight);  // "PST" / "PDT"
TimeInterval tmStartOfDayMark();
void tmClearStartOfDayMark();

// Rule table access: replacing the table always drops the one-year rule cache.
void tmSetRules(const DstRule* rules, size_t count);
void tmClearRules();  // no table: no daylight saving anywhere
bool tmHasRules();
size_t tmRuleCount();
bool tmRuleAt(size_t index, DstRule* out);

// ---- date and time text ---------------------------------------------------------
// Parse result word.
inline constexpr uint16_t kTmParseLongForm = 0x0001;
inline constexpr uint16_t kTmParseLeftOver = 0x0002;
inline constexpr uint16_t kTmParseBadSeparator = 0x0004;
inline constexpr uint16_t kTmParseOutOfOrder = 0x0008;
inline constexpr uint16_t kTmParseMixedSeparators = 0x0040;
inline constexpr uint16_t kTmParseTooManyDigits = 0x0100;
inline constexpr uint16_t kTmParseNothing = 0x0400;
inline constexpr uint16_t kTmParseImpossible = 0x0800;
inline constexpr uint16_t kTmParseFailed = 0x8000;

// tmFormatDateTime flags.
inline constexpr uint16_t kTmFmtSeconds = 0x01;
inline constexpr uint16_t kTmFmtDateModeMask = 0x06;  // date mode << 1
inline constexpr uint16_t kTmFmtNoMidnight = 0x08;
inline constexpr uint16_t kTmFmtNoToday = 0x10;

// Text out: a PStr buffer of 256 bytes (length byte, at most 255 characters).
StatusCode tmFormatDate(TimeValue value, int mode, uint8_t* out);
StatusCode tmFormatTime(TimeValue value, bool seconds, uint8_t* out);
StatusCode tmFormatDateTime(TimeValue value, uint16_t flags, uint8_t* inout);

uint16_t tmParseTime(const uint8_t* text, size_t length, size_t* used, DateRecord* rec);
uint16_t tmParseDate(const uint8_t* text, size_t length, size_t* used, DateRecord* rec);
StatusCode tmWeekdayDate(int weekday, int mode, DateRecord* rec);
uint16_t tmValidateFields(DateRecord* rec, uint16_t flags, TimeInterval* out);

// ---- seams ------------------------------------------------------------------------
// What this module needs of the platform, the resource manager, the
// international settings, the product file table and the log.  Each entry has a
// working default; the core start-up fills in the real providers, tests fill in
// fakes.  A null entry restores its default.

// System clock as read from the platform: local date, time and day of week.
struct TmSystemDate {
    int16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t dayOfWeek = 0;  // 0 = Sunday
};
struct TmSystemTime {
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint8_t hundredths = 0;
};

struct TmSeams {
    // Platform clock.  Default: the host's real time shown in this module's zone.
    void (*readDate)(TmSystemDate* out) = nullptr;
    void (*readTime)(TmSystemTime* out) = nullptr;
    // Hands the zone to the platform's own local-time settings; daylight set
    // means the platform is to follow this module's daylight-saving rules too
    // (tmToFields and tmFromFields give its local time both ways).  Default: nothing.
    void (*setPlatformZone)(int32_t offsetWest, bool daylight, const char* stdName, const char* dstName) = nullptr;

    // Resource manager: copy of resource (type, id); 67 when absent.
    // Default: the built-in copy of this module's resources.
    StatusCode (*loadResource)(const char* type, uint16_t id, std::vector<uint8_t>* out) = nullptr;

    // International settings.  Defaults: a built-in English locale, country index 1.
    const uint8_t* (*formatRecord)(int k, size_t* size) = nullptr;  // nullptr when absent
    int (*country)() = nullptr;
    // 0 when equal under the locale comparison; *prefix set when a is b or a prefix of b.
    int (*compareN)(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool* prefix) = nullptr;
    int (*charKind)(uint8_t c) = nullptr;  // 0 blank, 1 letter, 2 digit, 3 other
    uint8_t (*blankChar)() = nullptr;
    uint8_t (*zeroDigit)() = nullptr;

    // Product file 59: host path of the daylight-saving rule file; false when none.
    bool (*dstRuleFilePath)(std::string* path) = nullptr;
    // Whole-file read of that path: 0 and the bytes, 82 when missing, else a file status.
    StatusCode (*readFile)(const std::string& path, std::string* bytes) = nullptr;

    // Failure report bound to a source file and line.  Default: nothing.
    void (*report)(const char* src, int line, StatusCode status, const char* detail) = nullptr;
};

void tmSetSeams(const TmSeams* seams);  // nullptr: all defaults
const TmSeams* tmGetSeams();           // resolved (defaults filled in)

// The built-in English format records (record 0: 85 bytes, record 1: 362 bytes).
const uint8_t* tmDefaultFormatRecord(int k, size_t* size);
