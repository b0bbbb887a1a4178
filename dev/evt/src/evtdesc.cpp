// Readable descriptions of trigger values and of schedule times.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "evtint.h"
#include "log.h"

namespace {

const char kSrc[] = "\\dev\\evt\\src\\evtdesc.cpp";

// These resource ids go to entryOf, which asks the loadResource seam for a "CST#" list under that
// id. The kind and schedule lists can be kept between calls, while the list of kMiscTexts is
// loaded again whenever an empty text needs its entry.
constexpr int16_t kKindNames = 261;
constexpr int16_t kScheduleNames = 2554;
constexpr int16_t kMiscTexts = 2566;
constexpr uint16_t kEmptyTextEntry = 37;

// Kept lists, for a series of descriptions.
struct Kept {
    // While loaded is false, evtDescribeTrigger passes nullptr instead of these lists and entryOf
    // loads the resource for that one text. The flag is set after both lists are in, so a
    // half-filled pair is not used.
    std::vector<uint8_t> kinds, schedules;
    bool loaded = false;
} gKept;

// out must have room for kEvtDescText bytes: at most 255 are copied and the ending NUL is added
// here, so s needs none.
void copyText(const char* s, size_t n, char* out) {
    if (n > kEvtDescText - 1) n = kEvtDescText - 1;
    std::memcpy(out, s, n);
    out[n] = 0;
}

// Entry n (from 1) of a "CST#" list: u16 big-endian count, then NUL-ended texts.
bool listEntry(const std::vector<uint8_t>& list, uint16_t n, std::string* out) {
    // The texts differ in length, so entry n is found by walking from the first. With the bytes 0
    // 2 'A' 0 'B' 'C' 0 and n = 2, the first text ends at index 3, the second starts at 4 and ends
    // at 6, giving "BC".
    if (list.size() < 2 || n == 0) return false;
    uint16_t count = static_cast<uint16_t>((list[0] << 8) | list[1]);
    if (n > count) return false;
    size_t at = 2;
    for (uint16_t i = 1; at < list.size(); ++i) {
        size_t end = at;
        while (end < list.size() && list[end] != 0) ++end;
        // A last text without its NUL counts as missing, even when the count includes it.
        if (end >= list.size()) return false;
        if (i == n) {
            out->assign(reinterpret_cast<const char*>(list.data() + at), end - at);
            return true;
        }
        at = end + 1;
    }
    return false;
}

// Only a failed load is an error here. The local list must outlive the lookup, because use may
// point at it.
StatusCode entryOf(int16_t id, const std::vector<uint8_t>* kept, uint16_t n, char* out) {
    std::vector<uint8_t> list;
    const std::vector<uint8_t>* use = kept;
    if (!use) {
        StatusCode st = evtSeams().loadResource("CST#", id, &list);
        if (st) return st;
        use = &list;
    }
    std::string text;
    listEntry(*use, n, &text);  // a missing entry shows as empty
    copyText(text.data(), text.size(), out);
    return 0;
}

// cap is the size of the whole field with its length byte. A length byte of 200 in a 128-byte
// field is cut to 127, so the copy stays inside the field.
void pstrTo(const uint8_t* p, size_t cap, char* out) {
    size_t n = p[0];
    if (n + 1 > cap) n = cap - 1;
    copyText(reinterpret_cast<const char*>(p + 1), n, out);
}

}  // namespace

StatusCode evtLoadTriggerTexts() {
    // Optional before a series of descriptions. If either load fails, both lists are dropped and
    // descriptions go back to loading per text.
    const EvtSeams& s = evtSeams();
    StatusCode st = s.loadResource("CST#", kKindNames, &gKept.kinds);
    if (st == 0) st = s.loadResource("CST#", kScheduleNames, &gKept.schedules);
    if (st) {
        evtFreeTriggerTexts();
        return logErrorAt(kSrc, __LINE__)(st, "trigger texts");
    }
    gKept.loaded = true;
    return 0;
}

void evtFreeTriggerTexts() {
    gKept.kinds.clear();
    gKept.schedules.clear();
    gKept.loaded = false;
}

// base counts seconds and is reduced to one day, or to one hour for hourly schedules. It is added
// to today's midnight because the formatter takes a full time value: 34200 and 120600 both give
// half past nine.
StatusCode evtScheduleTimeText(uint32_t base, PStrByte* out, bool hourly) {
    TimeInterval now = 0, midnight = 0;
    StatusCode st = tmNowValue(&now);
    if (st == 0) st = tmStartOfDay(now, &midnight);
    if (st) return st;
    uint8_t text[256] = {};
    if (!hourly) {
        st = tmFormatTime(static_cast<TimeValue>(midnight + (base % 86400)), false, text);
        if (st) return st;
        std::memcpy(out, text, 1u + text[0]);
        return 0;
    }
    // Minutes and seconds only: shown on an hour of two digits, the hour's
    // last digit and what follows it are kept.
    st = tmFormatTime(static_cast<TimeValue>(midnight + 10 * 3600 + (base % 3600)), false, text);
    if (st) return st;
    // Where the formatter gives "10:30" for a base of 1800, the copy starts at the second
    // character and yields "0:30". A text of one character or less gives an empty result.
    uint8_t n = text[0] > 1 ? static_cast<uint8_t>(text[0] - 1) : 0;
    if (n > 4) n = 4;
    out[0] = n;
    std::memcpy(out + 1, text + 2, n);
    return 0;
}

StatusCode evtFindTimerDescribed(uint32_t timerId, TriggerValue* out, TriggerDescription* description) {
    StatusCode st = evtFindTimer(timerId, out);
    if (st || !description) return st;
    return evtDescribeTrigger(timerId, *out, description);
}

// The kind name is filled first, then the fields that suit the type. On an error d holds what was
// filled up to then.
StatusCode evtDescribeTrigger(uint32_t timerId, const TriggerValue& v, TriggerDescription* d) {
    *d = TriggerDescription{};
    const EvtSeams& s = evtSeams();
    // List entries count from 1 and types from 0, hence the added 1; the schedule kinds below are
    // shifted the same way.
    StatusCode st = entryOf(kKindNames, gKept.loaded ? &gKept.kinds : nullptr, static_cast<uint16_t>(v.type + 1), d->kind);
    if (st) return st;
    uint16_t t = v.type;
    if ((t >= 1 && t <= 3) || (t >= 11 && t <= 15)) {
        if (v.text[0])
            pstrTo(v.text, sizeof v.text, d->detail);
        else if ((st = entryOf(kMiscTexts, nullptr, kEmptyTextEntry, d->detail)) != 0)
            return st;
        if (t <= 3 && v.folderId) s.folderName(v.folderId, d->folder, sizeof d->folder);
    } else if (t == kEvtTimer) {
        // Of v, a timer uses the type alone; due time, folder and message come from the queue
        // entry with timerId. A timer that is no longer queued therefore ends in kEvtNotFound.
        TriggerValue timer;
        st = evtFindTimer(timerId, &timer);
        if (st) return st;
        s.dateTimeText(timer.due, d->detail, sizeof d->detail);
        if (timer.folderId) s.folderName(timer.folderId, d->time, sizeof d->time);
        s.msgIdText(timer.msgId, d->msgId, sizeof d->msgId);
    } else if (t == kEvtSchedule) {
        st = entryOf(kScheduleNames, gKept.loaded ? &gKept.schedules : nullptr, static_cast<uint16_t>(v.kind + 1), d->detail);
        if (st) return st;
        if (v.kind == kEvtScheduleInterval) {
            // An interval's base is in seconds and is shown in whole minutes: 5400 gives "90".
            std::snprintf(d->time, sizeof d->time, "%lld", static_cast<long long>(v.base / 60));
        } else {
            PStrByte p[256] = {};
            st = evtScheduleTimeText(static_cast<uint32_t>(v.base), p, v.kind == kEvtScheduleHourly);
            if (st) return st;
            pstrTo(p, sizeof p, d->time);
        }
    } else if (t == kEvtExchange) {
        // Lengths of 3, 4 and 2 put the three texts at offsets 0, 4 and 9. A length that would run
        // past the 131 bytes ends the walk, and the remaining parts stay empty.
        char* parts[3] = {d->detail, d->folder, d->extra};
        size_t at = 0;
        for (char* part : parts) {
            if (at >= kEvtTriggerNameBytes) break;
            size_t n = v.names[at];
            if (at + 1 + n > kEvtTriggerNameBytes) break;
            copyText(reinterpret_cast<const char*>(v.names + at + 1), n, part);
            at += 1 + n;
        }
    }
    return 0;
}
