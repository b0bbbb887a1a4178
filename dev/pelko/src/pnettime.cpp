// Network time: the server's clock and zone, and network times converted to
// local time values and back with explicit offsets (the workstation's zone
// and daylight-saving rules are the time module's; no process-wide zone is
// ever changed).
#include <cctype>
#include <cstring>

#include "log.h"
#include "pelkoint.h"
#include "tm.h"

namespace {

// Moves times between the server's zone and the workstation's by explicit arithmetic: a record's
// zone is in minutes and tmZoneOffset in seconds, both subtracted to get standard wall time.
// pnetGetTime puts the server's clock and zone into gTime, and both conversions take the zone from
// there when they need it. For a record with a zone but no zone name, the time text of a mail
// message is tried first if the caller names the message.
const char kSrc[] = "\\dev\\pelko\\src\\pnettime.cpp";

struct TimeState {
  NetTimeRecord cache;
  // Keeps the conversions from asking the server for its zone again. pnetGetTime does not set it;
  // the callers do.
  bool zoneFetched = false;
  // Needed because 0 could itself be a value of lastLocal.
  bool haveLast = false;
  uint32_t lastLocal = 0;
};
TimeState gTime;

uint32_t nowValue() {
  TimeValue t = 0;
  tmNow(&t);
  return t;
}

bool zoneUnknown(int16_t zone) { return zone == kNetZoneUnknown || zone == -1; }

// Calendar fields of seconds since 1970 counted in a zone without daylight
// saving (days to civil date, proleptic Gregorian).
bool breakDown(int64_t seconds, DateFields* f) {
  if (seconds < 0 || seconds > static_cast<int64_t>(UINT32_MAX)) return false;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Shifts the day count to start at 1 March of year 0, so that the leap day is the last day of a
  // counted year. For seconds = 0 this gives era 4, doe 135080, yoe 369 and doy 306, which end as
  // 1 January 1970.
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February; these belong to the next
  // calendar year, hence the 1 added to the year below.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  f->year = static_cast<int16_t>(year);
  f->month = static_cast<int16_t>(month);
  f->day = static_cast<int16_t>(day);
  f->hour = static_cast<int16_t>(rest / 3600);
  f->minute = static_cast<int16_t>(rest % 3600 / 60);
  f->second = static_cast<int16_t>(rest % 60);
  return true;
}

// Whether daylight saving is in effect at a time value on the workstation.
bool daylightAt(uint32_t t) {
  DateFields local;
  if (tmToFields(t, &local) != 0) {
    logAt(kSrc, __LINE__)(1, nullptr, "local time conversion failed %u", static_cast<unsigned>(t));
    return false;
  }
  DateFields standard;
  breakDown(static_cast<int64_t>(t) - tmZoneOffset(), &standard);
  // tmToFields applies the daylight rules and breakDown does not, so a difference shows that they
  // are in force: 12:30 against 11:30 gives true.
  return local.hour != standard.hour || local.day != standard.day;
}

// At most three characters are taken; clearing first leaves zeros behind a shorter name and in the
// fourth place.
void setName(NetTimeRecord& r, std::string_view name) {
  r.zoneName = {};
  for (size_t i = 0; i < 3 && i < name.size(); ++i) r.zoneName[i] = name[i];
}

}  // namespace

namespace pelkoint {
void resetTimeState() { gTime = TimeState{}; }
}  // namespace pelkoint

// Numbers go out low byte first, whatever the machine's order. The zone keeps its sign as a bit
// pattern: -60 is written as C4 FF.
void netTimeToBytes(const NetTimeRecord& t, uint8_t out[kNetTimeRecordSize]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(t.seconds >> (8 * i));
  const uint16_t z = static_cast<uint16_t>(t.zone);
  out[4] = static_cast<uint8_t>(z);
  out[5] = static_cast<uint8_t>(z >> 8);
  for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<uint8_t>(t.zoneName[static_cast<size_t>(i)]);
}

NetTimeRecord netTimeFromBytes(const uint8_t in[kNetTimeRecordSize]) {
  NetTimeRecord t;
  t.seconds = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
              static_cast<uint32_t>(in[3]) << 24;
  t.zone = static_cast<int16_t>(static_cast<uint16_t>(in[4] | in[5] << 8));
  for (int i = 0; i < 4; ++i) t.zoneName[static_cast<size_t>(i)] = static_cast<char>(in[6 + i]);
  // The fourth character is set to zero whatever the bytes held, so the name can be read as a
  // string.
  t.zoneName[3] = '\0';
  return t;
}

StatusCode pnetGetTime(uint32_t* out) {
  PkoSessionState& s = pkoState();
  if (s.apiReady) {
    uint32_t seconds = 0;
    int16_t zone = 0;
    std::string name;
    const pko::Result r = pko::PkoGetTime(seconds, zone, name);
    if (r != 0) {
      logAt(kSrc, __LINE__)(1, nullptr, "PkoGetTime %d", static_cast<int>(r));
      // A failed time call counts as loss of the whole network, so the three flags fall together
      // and later calls here use the local clock.
      s.ncdaAlive = false;
      s.mailAlive = false;
      s.apiReady = false;
      return kPkoNotLoggedIn;
    }
    gTime.cache.seconds = seconds;
    gTime.cache.zone = zone;
    setName(gTime.cache, name);
    if (out) {
      // If the cached zone is unknown, the conversion may call back into this function, but with a
      // null out, so that call does not convert again and the recursion ends there.
      if (StatusCode st = pnetTimeToLocal(0, nullptr, nullptr, &gTime.cache, out)) return st;
      gTime.lastLocal = *out;
      gTime.haveLast = true;
    }
    return 0;
  }
  if (out) *out = nowValue();
  return 0;
}

StatusCode pnetTimeFromLocal(const uint32_t* local, NetTimeRecord* out) {
  // Returns 0 without writing out, so the caller has to set the record beforehand if it reads it.
  if (!pkoState().apiReady) return 0;
  const uint32_t t = *local;
  const bool daylight = daylightAt(t);
  // The value pnetGetTime last handed out gets the cached record as it is, with no arithmetic that
  // could shift it.
  if (gTime.haveLast && t == gTime.lastLocal) {
    *out = gTime.cache;
    return 0;
  }
  if (!gTime.zoneFetched) {
    pnetGetTime(nullptr);
    gTime.zoneFetched = true;
  }
  // Takes the workstation's wall time and reads it as wall time in the server's zone. With zone
  // 360, tmZoneOffset 18000 and no daylight saving, 21600 - 18000 adds 3600 to t.
  const int64_t seconds = static_cast<int64_t>(gTime.cache.zone) * 60 - tmZoneOffset() + t + (daylight ? 3600 : 0);
  out->seconds = static_cast<uint32_t>(static_cast<uint64_t>(seconds));
  out->zone = gTime.cache.zone;
  out->zoneName = gTime.cache.zoneName;
  return 0;
}

StatusCode pnetTimeToLocal(uint16_t session, const char* user, const char* id, NetTimeRecord* record,
                           uint32_t* out) {
  if (!record) {
    *out = nowValue();
    return 0;
  }
  bool takeZone = false;
  if (zoneUnknown(record->zone) || record->seconds == 0) {
    // Zero seconds stands for no time at all and gives the current time, whatever the zone.
    if (record->seconds == 0) {
      *out = nowValue();
      return 0;
    }
    if (!gTime.zoneFetched) {
      if (StatusCode st = pnetGetTime(nullptr)) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
      gTime.zoneFetched = true;
    }
    takeZone = true;
  } else if (record->zoneName[0] == '\0') {
    // The zone is known but has no name. A time read from the message text is final and leaves the
    // record unchanged; if that fails, the cached zone is used.
    if (user && id) {
      const StatusCode st = pnetParseTimeStr(session, user, id, out);
      if (st == 0) return 0;
    } else if (!gTime.zoneFetched) {
      pnetGetTime(nullptr);
      gTime.zoneFetched = true;
    }
    takeZone = true;
  }
  if (takeZone) {
    // This writes into the caller's record, not into a copy.
    record->zone = gTime.cache.zone;
    record->zoneName = gTime.cache.zoneName;
  }
  // The record's wall time in its own zone, read as a wall time of the
  // workstation.
  DateFields f;
  uint32_t value = 0;
  if (!breakDown(static_cast<int64_t>(record->seconds) - static_cast<int64_t>(record->zone) * 60, &f)) {
    logAt(kSrc, __LINE__)(1, nullptr, "orvane - pelko date localtime %d", 75);
    value = nowValue();
  } else {
    tmFromFields(&f, &value);  // fills the weekday the rules need
    // Repeats the conversion in 64 bits to make a result outside the range visible; the result
    // itself is the one from tmFromFields. With seconds 1000000, zone 300, tmZoneOffset 21600 and
    // a tmDstOffset of 0, v is 1003600.
    const int64_t v = static_cast<int64_t>(record->seconds) - static_cast<int64_t>(record->zone) * 60 +
                      tmZoneOffset() - tmDstOffset(&f);
    // A value outside the time values (or the run-time's -1) is the current time.
    if (v < 0 || v >= static_cast<int64_t>(UINT32_MAX)) value = nowValue();
  }
  *out = value;
  return 0;
}

StatusCode pnetParseTimeStr(uint16_t session, const char* user, const char* id, uint32_t* out) {
  if (!id) return kPkoNotFound;
  std::string text;
  if (StatusCode st = pkoapiGetMailMsgTimeStr(session, user ? user : "", id, text)) {
    // The reason is logged, but the caller sees only kPkoNotFound, on which pnetTimeToLocal falls
    // back to the cached zone.
    logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
    return kPkoNotFound;
  }
  if (text.size() > kPStrMax) text.resize(kPStrMax);
  return pnetParseTimeText(text, out);
}

StatusCode pnetParseTimeText(std::string_view given, uint32_t* out) {
  std::string text(given.substr(0, given.find('\0')));
  if (text.empty()) return kPkoNotFound;
  // A text that says the time is unavailable: the server's zone is used.
  static const char kUnavailable[] = "unavailable";
  for (size_t i = 0; i < text.size(); ++i) {
    // The word is looked for only at the start of the text or behind a blank, and only its
    // beginning has to match.
    if (i > 0 && text[i - 1] != ' ') continue;
    if (text.size() - i >= sizeof kUnavailable - 1 &&
        pelkoint::equalNoCase(std::string_view(text).substr(i, sizeof kUnavailable - 1), kUnavailable))
      return kPkoNotFound;
  }
  // The first word is skipped unread; a text of one word has no date behind it.
  size_t p = text.find(' ');
  if (p == std::string::npos) return kPkoNotFound;
  while (p < text.size() && text[p] == ' ') ++p;
  for (size_t i = p; i < text.size(); ++i)
    if (text[i] == ',') text[i] = ' ';
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  DateRecord rec;
  size_t used = 0;
  if (tmParseDate(bytes + p, text.size() - p, &used, &rec) & kTmParseFailed) return kPkoNotFound;
  // One word behind the date is skipped too: with " at 10:30" left over, the time is parsed from
  // "10:30". The time goes into the same record as the date, so the order of the two parsers
  // matters.
  size_t q = p + used;
  while (q < text.size() && text[q] == ' ') ++q;
  while (q < text.size() && text[q] != ' ') ++q;
  while (q < text.size() && text[q] == ' ') ++q;
  if (q >= text.size()) return kPkoNotFound;
  if (tmParseTime(bytes + q, text.size() - q, &used, &rec) & kTmParseFailed) return kPkoNotFound;
  TimeInterval value = 0;
  // The value must fit 32 bits without a sign; out is written only after this check.
  if (tmFromDate(&rec, &value) != 0 || value < 0 || value > static_cast<TimeInterval>(UINT32_MAX))
    return kPkoNotFound;
  *out = static_cast<uint32_t>(value);
  return 0;
}
