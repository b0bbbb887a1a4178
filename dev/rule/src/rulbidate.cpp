// Date and time built-ins: the current time and day, the tick count, the
// three conversions, the fields of a date-time, a date from its parts with
// short years completed around the current year, and date arithmetic.
#include "rulrunint.h"
#include "tm.h"
#include "win.h"

namespace {

// The mask holds the single bit of the wanted type, so rulPopTyped has to deliver that type and no
// conversion is written here. v is not freed afterwards, because its contents now belong to the
// result.
StatusCode convertTo(AttrValue* result, AttrType type) {
  AttrValue v;
  if (StatusCode st = rulPopTyped(&v, TypeMask(1) << type)) return st;
  *result = v;
  return 0;
}

// A long argument of full width.
StatusCode popWide(int32_t* out) {
  *out = 0;
  // Offsets are read at 32 bits so that 100000 seconds, for example, is not cut to an int16_t. The
  // popped value is freed whether or not the conversion worked, and *out stays 0 on failure.
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  StatusCode st = valToLong(&v);
  if (st == 0) *out = valLongOf(v);
  valFree(&v);
  return st;
}

}  // namespace

StatusCode rulBiNow(uint16_t, AttrValue* result) {
  TimeInterval now = 0;
  if (StatusCode st = tmNowValue(&now)) return st;
  valSetTime(result, kValDateTime, now);
  return 0;
}

StatusCode rulBiToday(uint16_t argc, AttrValue* result) {
  // rulBiNow fills the result first, then valToDate changes that same value in place.
  if (StatusCode st = rulBiNow(argc, result)) return st;
  return valToDate(result);
}

StatusCode rulBiTicks(uint16_t, AttrValue* result) {
  valSetLong(result, int32_t(win::GetTickCount()));
  return 0;
}

StatusCode rulBiToDateTime(uint16_t, AttrValue* result) { return convertTo(result, kValDateTime); }
StatusCode rulBiToDate(uint16_t, AttrValue* result) { return convertTo(result, kValDate); }
StatusCode rulBiToTime(uint16_t, AttrValue* result) { return convertTo(result, kValTime); }

// Shared by the seven field built-ins. A field number outside 1 to 7 gives 0 without an error.
StatusCode rulDatePart(uint16_t argc, AttrValue* result, uint16_t field) {
  if (argc != 1) return kRulWrongArgCount;
  AttrValue v;
  if (StatusCode st = rulPopTyped(&v, valMask({kValDateTime}))) return st;
  DateRecord rec;
  StatusCode st = tmToDate(valTimeOf(v), &rec);
  valFree(&v);
  if (st) return st;
  // The order here defines the field numbers: 1 is the year and 7 the weekday, so the wrappers
  // below depend on it.
  const int16_t fields[7] = {rec.f.year,   rec.f.month,  rec.f.day,    rec.f.hour,
                             rec.f.minute, rec.f.second, rec.f.weekday};
  valSetLong(result, field >= 1 && field <= 7 ? fields[field - 1] : 0);
  return 0;
}

StatusCode rulBiYear(uint16_t argc, AttrValue* result) { return rulDatePart(argc, result, 1); }
StatusCode rulBiMonth(uint16_t argc, AttrValue* result) { return rulDatePart(argc, result, 2); }
StatusCode rulBiDay(uint16_t argc, AttrValue* result) { return rulDatePart(argc, result, 3); }
StatusCode rulBiHour(uint16_t argc, AttrValue* result) { return rulDatePart(argc, result, 4); }
StatusCode rulBiMinute(uint16_t argc, AttrValue* result) { return rulDatePart(argc, result, 5); }
StatusCode rulBiSecond(uint16_t argc, AttrValue* result) { return rulDatePart(argc, result, 6); }
StatusCode rulBiWeekday(uint16_t argc, AttrValue* result) { return rulDatePart(argc, result, 7); }

StatusCode rulBiMakeDate(uint16_t argc, AttrValue* result) {
  if (argc != 3) return kRulWrongArgCount;
  // Arguments come off the stack last first, so the day is popped before the month and the year.
  int16_t day = 0, month = 0, year = 0;
  if (StatusCode st = rulPopLong(&day)) return st;
  if (StatusCode st = rulPopLong(&month)) return st;
  if (StatusCode st = rulPopLong(&year)) return st;
  int32_t y = year;
  if (y < 1000) {
    TimeInterval now = 0;
    DateRecord today;
    if (StatusCode st = tmNowValue(&now)) return st;
    if (StatusCode st = tmToDate(now, &today)) return st;
    const int32_t current = today.f.year;
    // A three-digit year gets the current millennium: 985 entered in 1998 becomes 1985.
    if (y >= 100) {
      y += current / 1000 * 1000;
    } else {
      // A one- or two-digit year goes to the century that brings it within 50 years of now. In
      // 2024, 99 gives d = -75 and so 1999; in 1998, 5 gives d = 93 and so 2005. At exactly 50 the
      // current century is kept.
      const int32_t d = current % 100 - y;
      if (d > 50) y += 100;
      else if (d < -50) y -= 100;
      y += current / 100 * 100;
    }
  }
  DateRecord rec;
  // A clamped year no longer equals y, so the test below rejects it instead of accepting a wrapped
  // number.
  rec.f.year = int16_t(y < INT16_MIN ? INT16_MIN : y > INT16_MAX ? INT16_MAX : y);
  rec.f.month = month;
  rec.f.day = day;
  TimeInterval t = 0;
  // Year 1980-2099, month, and the day within the month.
  if (y != rec.f.year || tmValidateFields(&rec, 0x02 | 0x04 | 0x08, &t) != 0) return kValNoDate;
  valSetTime(result, kValDateTime, t);
  return 0;
}

StatusCode rulBiDateAdd(uint16_t argc, AttrValue* result) {
  if (argc < 1 || argc > 7) return kRulWrongArgCount;
  // years, months, days, hours, minutes, seconds
  int32_t offsets[6] = {};
  // With three arguments this pops months, then years; units not given stay 0. With one argument
  // the loop does not run.
  for (int i = int(argc) - 2; i >= 0; --i) {
    if (StatusCode st = popWide(&offsets[i])) return st;
  }
  AttrValue v;
  if (StatusCode st = rulPopTyped(&v, valMask({kValDateTime}))) return st;
  TimeInterval t = valTimeOf(v);
  valFree(&v);
  static constexpr uint16_t kUnits[6] = {kTmYears, kTmMonths, kTmDays, kTmHours, kTmMinutes, kTmSeconds};
  // Each step starts from the previous one's result, smallest unit first, so the order affects the
  // answer: one second takes 31 January 23:59:59 into February before a month is added.
  for (int i = 5; i >= 0; --i) {
    if (!offsets[i]) continue;
    if (StatusCode st = tmAdd(t, offsets[i], kUnits[i], &t)) return st;
  }
  valSetTime(result, kValDateTime, t);
  return 0;
}
