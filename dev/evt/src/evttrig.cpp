// Trigger values (ordering, matching, stored forms) and recurring schedules.
#include <cstring>

#include "evtint.h"
#include "log.h"

namespace {

const char kSrc[] = "\\dev\\evt\\src\\evttrig.cpp";

// One length byte and up to 127 text bytes, the size of the text field in the form evtPack writes.
constexpr size_t kTextField = 128;

// Types 1 to 3 and 11 to 15 carry a text; packing, unpacking and ordering all ask here, so a new
// text type must be added in this one place for them.
bool isTextType(uint16_t t) { return t == 1 || t == 2 || t == 3 || (t >= 11 && t <= 15); }

// Length of a PStr held in a field of cap bytes (cut to what the field holds).
size_t pstrLen(const uint8_t* p, size_t cap) {
    // The length byte shares the field with the text, so a length of 200 in a 128-byte field is
    // read as 127.
    size_t n = p[0];
    return n + 1 > cap ? cap - 1 : n;
}

// Part i (0-2) of a three-part name; false when the parts run past the field.
bool namePart(const TriggerValue& v, int i, const uint8_t** text, size_t* len) {
    // Offset of the length byte of part k. In 3 's' 'v' 'c' 0 2 'i' 't' the parts start at 0, 4
    // and 5, and part 1 is empty. An empty part still advances by one byte, so the loop ends at
    // part i or at the end of the field.
    size_t at = 0;
    for (int k = 0;; ++k) {
        if (at >= kEvtTriggerNameBytes) return false;
        size_t n = v.names[at];
        // Checked before the part is handed out, so a caller never gets a text that reaches past
        // the field.
        if (at + 1 + n > kEvtTriggerNameBytes) return false;
        if (k == i) {
            *text = v.names + at + 1;
            *len = n;
            return true;
        }
        at += 1 + n;
    }
}

int compareText(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
    // Empty texts sort after the others.
    if (la == 0 || lb == 0) return la == lb ? 0 : la == 0 ? 1 : -1;
    return evtSeams().compareText(a, la, b, lb);
}

// Unlike compareText, this passes empty texts to the seam too, because the matching rules deal
// with empty patterns and parts before they get here.
bool equalText(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
    return evtSeams().compareText(a, la, b, lb) == 0;
}

// Pattern text p against value text v.
bool textRule(const uint8_t* p, size_t lp, const uint8_t* v, size_t lv) {
    // An empty pattern accepts every text, so this test comes before the standard text is fetched.
    if (lp == 0) return true;
    if (equalText(p, lp, v, lv)) return true;
    if (lv != 0) return false;
    // An empty value text stands for the standard message text.
    PStrByte std1[256] = {};
    // Filled as a PStr, length first; 256 bytes hold the longest text a one-byte length can
    // describe.
    evtSeams().stdText1(std1);
    return equalText(p, lp, std1 + 1, std1[0]);
}

// Type 0 on either side matches anything. Otherwise the types must agree, and then the fields of
// that type decide; a type with no rule of its own matches on the type alone.
bool matchValues(bool withText, const TriggerValue& p, const TriggerValue& v) {
    if (p.type == 0 || v.type == 0) return true;
    if (p.type != v.type) return false;
    uint16_t t = p.type;
    if (t > 15) return true;
    size_t lp = pstrLen(p.text, kTextField), lv = pstrLen(v.text, kTextField);
    if (t == 1 || t >= 11) return !withText || textRule(p.text + 1, lp, v.text + 1, lv);
    if (t == 2 || t == 3) {
        // The folder must agree even when withText is false; only the text comparison is optional.
        if (p.folderId != v.folderId) return false;
        return !withText || textRule(p.text + 1, lp, v.text + 1, lv);
    }
    if (t == kEvtExchange) {
        for (int i = 0; i < 3; ++i) {
            const uint8_t *a = nullptr, *b = nullptr;
            size_t la = 0, lb = 0;
            if (!namePart(p, i, &a, &la) || !namePart(v, i, &b, &lb)) return false;
            // An empty part on either side accepts whatever the other side holds, while a part
            // that runs past its field fails the match above.
            if (la != 0 && lb != 0 && !equalText(a, la, b, lb)) return false;
        }
        return true;
    }
    return true;
}

// Bounds-checked reading and writing of a byte range. Once one access does not fit, ok stays false
// and later ones do nothing, so callers can run a whole series and test ok once at the end.
struct Cursor {
    uint8_t* at;
    const uint8_t* end;
    bool ok = true;
    bool room(size_t n) {
        // The space left is compared with n instead of advancing the pointer first, so no pointer
        // past the end is ever formed.
        if (!ok || static_cast<size_t>(end - at) < n) ok = false;
        return ok;
    }
    void put(const void* p, size_t n) {
        if (room(n)) std::memcpy(at, p, n), at += n;
    }
    void get(void* p, size_t n) {
        if (room(n)) std::memcpy(p, at, n), at += n;
    }
};

void put16(Cursor* c, uint16_t v) {
    uint8_t b[2];
    evtPut16(b, v);
    c->put(b, 2);
}
void put32(Cursor* c, uint32_t v) {
    uint8_t b[4];
    evtPut32(b, v);
    c->put(b, 4);
}
void put64(Cursor* c, TimeInterval v) {
    uint8_t b[8];
    tmIntervalToBytes(v, b);
    c->put(b, 8);
}
uint16_t get16(Cursor* c) {
    // Zeroed because a get that does not fit leaves its target alone, and the bytes are decoded
    // either way.
    uint8_t b[2] = {};
    c->get(b, 2);
    return evtGet16(b);
}
uint32_t get32(Cursor* c) {
    uint8_t b[4] = {};
    c->get(b, 4);
    return evtGet32(b);
}
TimeInterval get64(Cursor* c) {
    uint8_t b[8] = {};
    c->get(b, 8);
    return tmIntervalFromBytes(b);
}

}  // namespace

// Orders by type number first, then by the fields of that type, so folder 3 with text "b" comes
// before folder 5 with text "a". The result is negative, zero or positive; types without a rule
// compare equal.
int evtCompareTriggers(const TriggerValue& a, const TriggerValue& b) {
    if (a.type != b.type) return static_cast<int>(a.type) - static_cast<int>(b.type);
    uint16_t t = a.type;
    // Compared with < because the difference of two 32-bit ids may not fit an int.
    if ((t == 2 || t == 3) && a.folderId != b.folderId) return a.folderId < b.folderId ? -1 : 1;
    if (isTextType(t))
        return compareText(a.text + 1, pstrLen(a.text, kTextField), b.text + 1, pstrLen(b.text, kTextField));
    if (t == kEvtTimer) return tmIntervalCompare(&a.due, &b.due);
    if (t == kEvtSchedule) {
        if (a.kind != b.kind) return static_cast<int>(a.kind) - static_cast<int>(b.kind);
        return tmIntervalCompare(&a.base, &b.base);
    }
    if (t == kEvtExchange) {
        for (int i = 0; i < 3; ++i) {
            const uint8_t *pa = nullptr, *pb = nullptr;
            size_t la = 0, lb = 0;
            bool oa = namePart(a, i, &pa, &la), ob = namePart(b, i, &pb, &lb);
            // A value whose parts run past the field sorts after one that is well formed, and two
            // such values count as equal.
            if (!oa || !ob) return oa == ob ? 0 : oa ? -1 : 1;
            int c = compareText(pa, la, pb, lb);
            if (c) return c;
        }
    }
    return 0;
}

// The pattern comes in the packed form of evtPackTrigger and is unpacked before the common rules
// apply.
bool evtMatchTrigger(bool withText, const TriggerValue& value, const uint8_t* pattern, size_t patternSize) {
    TriggerValue p;
    // Handled before unpacking, since evtUnpackTrigger refuses type 0, which here means a match
    // with anything.
    if (patternSize >= 2 && evtGet16(pattern) == 0) return true;
    if (evtUnpackTrigger(pattern, patternSize, &p) != 0) {
        // A pattern of an unknown type matches, as its memory form would.
        if (patternSize >= 2 && evtGet16(pattern) > 15) return value.type == evtGet16(pattern) || value.type == 0;
        // Reached by a pattern too short to hold a type, or by a damaged one of types 1 to 15.
        return false;
    }
    return matchValues(withText, p, value);
}

bool evtMatchTriggerFull(const TriggerValue& pattern, const TriggerValue& value) {
    return matchValues(true, pattern, value);
}

// Writes only the bytes in use: type 2 with folder 3 and text "ab" takes 2 + 4 + 1 + 2 = 9. Timers
// and schedules keep just their type. The buffer must hold kEvtTriggerBytes, and size is set only
// on success.
StatusCode evtPackTrigger(const TriggerValue& v, uint8_t* out, uint16_t* size) {
    if (v.type < 1 || v.type > 15) return logErrorAt(kSrc, __LINE__)(kEvtBadArgument, "trigger type %u", v.type);
    Cursor c{out, out + kEvtTriggerBytes};
    put16(&c, v.type);
    if (v.type == 2 || v.type == 3) put32(&c, v.folderId);
    if (isTextType(v.type)) {
        size_t n = pstrLen(v.text, kTextField);
        // Cut to the limit that evtUnpackTrigger enforces; a longer text could be stored but not
        // read back.
        if (n > kEvtTriggerTextMax) n = kEvtTriggerTextMax;
        uint8_t len = static_cast<uint8_t>(n);
        c.put(&len, 1);
        c.put(v.text + 1, n);
    } else if (v.type == kEvtExchange) {
        // All three parts are measured before any is written. They lie end to end in names, so one
        // copy of the total moves them: 4 + 1 + 3 = 8 bytes for "svc", "" and "it".
        size_t total = 0;
        for (int i = 0; i < 3; ++i) {
            const uint8_t* p = nullptr;
            size_t n = 0;
            if (!namePart(v, i, &p, &n)) return logErrorAt(kSrc, __LINE__)(kEvtBadArgument, "trigger name parts");
            total += 1 + n;
        }
        c.put(v.names, total);
    }
    if (!c.ok) return logErrorAt(kSrc, __LINE__)(kEvtBadArgument, "trigger too long");
    *size = static_cast<uint16_t>(c.at - out);
    return 0;
}

// Reads the form written by evtPackTrigger. The value is built in a local, so out keeps its old
// contents on failure.
StatusCode evtUnpackTrigger(const uint8_t* in, size_t size, TriggerValue* out) {
    TriggerValue v;
    // The cursor takes a writable pointer, but only its get side is used here, so the input is not
    // changed.
    Cursor c{const_cast<uint8_t*>(in), in + size};
    v.type = get16(&c);
    if (!c.ok || v.type < 1 || v.type > 15) return kEvtBadArgument;
    if (v.type == 2 || v.type == 3) v.folderId = get32(&c);
    if (isTextType(v.type)) {
        uint8_t n = 0;
        c.get(&n, 1);
        // The cursor guards only the end of the input; this check is what bounds the copy into
        // v.text.
        if (n > kEvtTriggerTextMax) return kEvtBadArgument;
        v.text[0] = n;
        c.get(v.text + 1, n);
    } else if (v.type == kEvtExchange) {
        size_t at = 0;
        for (int i = 0; i < 3 && c.ok; ++i) {
            uint8_t n = 0;
            c.get(&n, 1);
            // Guards the names field in the same way, counting the length byte along with the
            // text.
            if (at + 1 + n > kEvtTriggerNameBytes) return kEvtBadArgument;
            v.names[at] = n;
            c.get(v.names + at + 1, n);
            at += 1 + n;
        }
    }
    if (!c.ok) return kEvtBadArgument;
    *out = v;
    return 0;
}

// Converts to (direction 1) or from a fixed-size form and moves the cursor by kEvtTriggerBytes
// whatever the type used, so values can be laid one after another. The cursor stays put on an
// error.
StatusCode evtPack(uint8_t** cursor, const uint8_t* end, TriggerValue* v, int direction) {
    if (!cursor || !*cursor || end < *cursor || static_cast<size_t>(end - *cursor) < kEvtTriggerBytes)
        return logErrorAt(kSrc, __LINE__)(kEvtBadArgument, "trigger buffer");
    uint8_t* start = *cursor;
    Cursor c{start, start + kEvtTriggerBytes};
    if (direction == 1) {
        // The layouts differ in length, so the bytes a type leaves unused are stored as zero.
        std::memset(start, 0, kEvtTriggerBytes);
        put16(&c, v->type);
        if (v->type == kEvtTimer) {
            put64(&c, v->due);
            put32(&c, v->folderId);
            c.put(v->msgId, 4);
        } else if (v->type == kEvtSchedule) {
            put16(&c, v->kind);
            put64(&c, v->base);
        } else if (v->type == kEvtExchange) {
            c.put(v->names, kEvtTriggerNameBytes);
        } else {
            c.put(v->text, kTextField);
            // Two filler bytes after the 2-byte type and the 128-byte text put the folder id at
            // offset 132; the reading side skips them with a get16.
            put16(&c, 0);
            put32(&c, v->folderId);
        }
    } else {
        TriggerValue r;
        r.type = get16(&c);
        if (r.type == kEvtTimer) {
            r.due = get64(&c);
            r.folderId = get32(&c);
            c.get(r.msgId, 4);
        } else if (r.type == kEvtSchedule) {
            r.kind = get16(&c);
            r.base = get64(&c);
        } else if (r.type == kEvtExchange) {
            c.get(r.names, kEvtTriggerNameBytes);
        } else {
            c.get(r.text, kTextField);
            // An overlong length is cut here, where evtUnpackTrigger would refuse the value.
            if (r.text[0] > kEvtTriggerTextMax) r.text[0] = kEvtTriggerTextMax;
            get16(&c);
            r.folderId = get32(&c);
        }
        *v = r;
    }
    *cursor = start + kEvtTriggerBytes;
    return 0;
}

// Splits now into date fields, puts the time held in base over them, converts back, and moves on
// one step if that moment is not after now. A daily base of 28800 at 09:00 gives 08:00 today,
// hence 08:00 tomorrow.
StatusCode evtScheduleDue(uint16_t kind, uint32_t base, TimeInterval now, TimeInterval* due) {
    if (kind > kEvtScheduleInterval) return logErrorAt(kSrc, __LINE__)(kEvtBadArgument, "schedule kind %u", kind);
    DateFields f;
    StatusCode st = tmToFields(static_cast<TimeValue>(now), &f);
    if (st) return st;
    // base counts seconds, so 5400 splits into hour 1, minute 30, second 0.
    int16_t hour = static_cast<int16_t>(base / 3600 % 24);
    int16_t minute = static_cast<int16_t>(base / 60 % 60);
    int16_t second = static_cast<int16_t>(base % 60);
    int32_t step = 1;
    uint16_t unit = kTmDays;
    // A step of less than a minute would make the event due again at once.
    int32_t minutes = static_cast<int32_t>(base / 60);
    if (minutes < 1) minutes = 1;
    // The hour in base plays no part: 5400 means half past every hour, so 09:45 leads to 10:30.
    if (kind == kEvtScheduleHourly) {
        f.minute = minute;
        f.second = second;
        unit = kTmHours;
    } else if (kind == kEvtScheduleDaily) {
        f.hour = hour, f.minute = minute, f.second = second;
    } else if (kind == kEvtScheduleMonthly) {
        f.hour = hour, f.minute = minute, f.second = second;
        f.day = 1;
        // Monthly events fall on the first of the next month, with December rolling into January
        // of the following year.
        if (++f.month > 12) f.month = 1, ++f.year;
        unit = kTmMonths;
    } else if (kind < kEvtScheduleInterval) {
        int weekday = kind - 2;
        // Days forward to the wanted weekday: weekday 3 asked for on weekday 5 gives 3 - 5 + 7 =
        // 5. The same weekday gives 0, and the 7-day step below applies if its time has passed.
        int days = weekday >= f.weekday ? weekday - f.weekday : weekday - f.weekday + 7;
        TimeInterval then = 0;
        // The days are added to the time value and split again, so month and year ends need no
        // handling here.
        st = tmAdd(now, days, kTmDays, &then);
        if (st == 0) st = tmToFields(static_cast<TimeValue>(then), &f);
        if (st) return st;
        f.hour = hour, f.minute = minute, f.second = second;
        step = 7;
    } else {
        // Intervals run from the start of the current minute: 90 minutes asked for at 12:00:40
        // give 13:30:00.
        f.second = 0;
        step = minutes;
        unit = kTmMinutes;
    }
    TimeValue v = 0;
    st = tmFromFields(&f, &v);
    if (st) return st;
    TimeInterval d = v;
    if (kind == kEvtScheduleInterval) {
        st = tmAdd(d, minutes, kTmMinutes, &d);
        if (st) return st;
    }
    // A moment equal to now also moves on, or an event just taken would be due again at once.
    if (d <= now) {
        st = tmAdd(d, step, unit, &d);
        if (st) return st;
    }
    *due = d;
    return 0;
}

// Queues the next occurrence. Kind, base and id travel in the record, so the occurrence after that
// can be worked out from it; nothing is queued if the clock or the due time fails.
StatusCode evtSchedule(uint16_t kind, uint32_t base, uint32_t scheduleId) {
    TimeInterval now = 0, due = 0;
    StatusCode st = tmNowValue(&now);
    if (st) return st;
    st = evtScheduleDue(kind, base, now, &due);
    if (st) return st;
    EventRecord e;
    e.typeWord = kEvtSchedule;
    e.due = due;
    evtPutU16(&e, kEvtOffKind, kind);
    evtPutU32(&e, kEvtOffBase, base);
    evtPutU32(&e, kEvtOffScheduleId, scheduleId);
    return evtAdd(&e);
}

// Takes hours and minutes with optional seconds, one or two digits each, and gives seconds since
// midnight: " 9:05 " becomes 32700. The result is written only on success.
StatusCode evtParseTime(const PStrByte* text, TimeInterval* seconds, bool noSeconds) {
    size_t n = text[0], i = 1, end = n + 1;
    while (i < end && text[i] == ' ') ++i;
    while (end > i && text[end - 1] == ' ') --end;
    long parts[3] = {0, 0, 0};
    int count = 0;
    while (count < 3) {
        // At most two digits are taken, so in "123:00" the 3 stands where a colon is needed and
        // the text is refused.
        size_t digits = 0;
        long v = 0;
        while (i < end && text[i] >= '0' && text[i] <= '9' && digits < 2) v = v * 10 + (text[i++] - '0'), ++digits;
        if (digits == 0) return logErrorAt(kSrc, __LINE__)(kEvtBadTime, nullptr);
        parts[count++] = v;
        if (i == end) break;
        if (text[i] != ':') return logErrorAt(kSrc, __LINE__)(kEvtBadTime, nullptr);
        ++i;
    }
    // A lone "9" fails on count, and "1:2:3:4" fails because text is left over.
    if (i != end || count < 2 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59)
        return logErrorAt(kSrc, __LINE__)(kEvtBadTime, nullptr);
    // Seconds that are written but zero still pass, as in "9:05:00".
    if (noSeconds && parts[2] != 0) return logErrorAt(kSrc, __LINE__)(kEvtBadTime, nullptr);
    *seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return 0;
}
