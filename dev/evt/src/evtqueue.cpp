// The event queue and the event file.
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "evtint.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "rsc.h"

namespace {

const char kSrc[] = "\\dev\\evt\\src\\evtqueue.cpp";

// Room grows and shrinks in steps of 32 but shrinks at 48 free entries, so 16 are still free after
// a shrink and the next add does not have to grow the table again.
constexpr uint16_t kGrowBy = 32;
constexpr uint16_t kShrinkWhenFree = 48;
constexpr size_t kHeaderBytes = 8;
// Product files of the event file and of its rewrite copy.
constexpr ProductFileId kEventFile = 3;
constexpr ProductFileId kRewriteCopy = 8;

// Selection priority of each type.
constexpr uint16_t kPriority[16] = {0, 1, 1, 1, 1, 4, 4, 1, 1, 2, 3, 2, 2, 5, 5, 5};

// The whole queue lives in memory; the file mirrors the entries that must survive a restart.
// records[i] and slots[i] describe the same entry, so both vectors must be changed together.
// nextSlot is the first file position not yet used: a blanked slot is not filled again until
// evtInit or evtTerm rewrites the file without gaps.
struct EventTable {
    std::vector<EventRecord> records;
    std::vector<int16_t> slots;  // file slot of each entry, -1 = not in the file
    uint16_t capacity = 0;
    int16_t nextSlot = 0;
    bool fileOpen = false;
    StreamHandle stream = 0;
};
EventTable gTable;

// gSeams holds the entries as given, nulls included, and gResolved holds the same with defaults
// put in. Callers go through gResolved and need no null checks.
EvtSeams gSeams;
EvtSeams gResolved;

void defaultPath(bool copy, char* out, size_t size) { envProductPath(copy ? kRewriteCopy : kEventFile, out, size); }
bool defaultCommitMessages() { return false; }
uint16_t defaultStoreKind() { return 1; }
int defaultCompareIds(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kEvtMsgIdBytes); }
int defaultCompareText(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
    bool prefix = false;
    return intlCompareN(a, b, la, lb, &prefix);
}
void defaultStdText(PStrByte* out) { intlGetStdText(1, out); }
void defaultShow(StatusCode st) { shlError(st); }
void defaultFolderName(uint32_t, char* out, size_t size) {
    if (size) out[0] = 0;
}
void defaultMsgIdText(const uint8_t* id, char* out, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t n = 0;
    // Each byte needs two digits and the NUL must still fit. The full 36 digits take a size of 37,
    // while a size of 5 gives the first 4 digits.
    for (size_t i = 0; i < kEvtMsgIdBytes && n + 2 < size; ++i) {
        out[n++] = kHex[id[i] >> 4];
        out[n++] = kHex[id[i] & 15];
    }
    if (size) out[n] = 0;
}
void defaultDateTimeText(TimeInterval v, char* out, size_t size) {
    uint8_t p[256] = {};
    // Size 0 has to leave before size - 1 is computed below, since that would wrap to a huge
    // unsigned value. A value that cannot be formatted gives an empty text.
    if (size == 0) return;
    out[0] = 0;
    if (tmFormatDateTime(static_cast<TimeValue>(v), 0, p) != 0) return;
    size_t n = p[0] < size - 1 ? p[0] : size - 1;
    std::memcpy(out, p + 1, n);
    out[n] = 0;
}
StatusCode defaultLoad(const char* type, int16_t id, std::vector<uint8_t>* out) { return rscCopyResource(type, id, out); }

void resolve() {
    gResolved.eventFilePath = gSeams.eventFilePath ? gSeams.eventFilePath : defaultPath;
    gResolved.commitMessageEvents = gSeams.commitMessageEvents ? gSeams.commitMessageEvents : defaultCommitMessages;
    gResolved.storeKind = gSeams.storeKind ? gSeams.storeKind : defaultStoreKind;
    gResolved.compareMsgIds = gSeams.compareMsgIds ? gSeams.compareMsgIds : defaultCompareIds;
    gResolved.compareText = gSeams.compareText ? gSeams.compareText : defaultCompareText;
    gResolved.stdText1 = gSeams.stdText1 ? gSeams.stdText1 : defaultStdText;
    gResolved.showError = gSeams.showError ? gSeams.showError : defaultShow;
    gResolved.folderName = gSeams.folderName ? gSeams.folderName : defaultFolderName;
    gResolved.msgIdText = gSeams.msgIdText ? gSeams.msgIdText : defaultMsgIdText;
    gResolved.dateTimeText = gSeams.dateTimeText ? gSeams.dateTimeText : defaultDateTimeText;
    gResolved.loadResource = gSeams.loadResource ? gSeams.loadResource : defaultLoad;
}
// Its constructor fills gResolved during static initialization, so the defaults are in place
// without a call to evtSetSeams. It must stay below gSeams and gResolved, as objects in one source
// file are initialized in the order of their definition.
struct Resolver {
    Resolver() { resolve(); }
} gResolver;

// Drops the flag byte, so a done schedule, 0x8007, still counts as type 7 when its data is laid
// out.
uint16_t typeOf(uint16_t typeWord) { return typeWord & 0xFF; }

// A record that the manager keeps in the file: the kept types, and anything
// that is not a valid type (a done schedule, a damaged record).
bool keptInternal(uint16_t typeWord) {
    // Tests the whole type word, not just its low byte: 5 is not kept, 7 is, and 0x8007 lies above
    // 13 and is kept as well.
    if (typeWord >= 1 && typeWord <= 13) return evtIsKept(typeWord);
    return true;
}

std::string path(bool copy) {
    char buf[260] = {};
    evtSeams().eventFilePath(copy, buf, sizeof buf);
    return buf;
}

StatusCode writeHeader(StreamHandle* s) {
    uint8_t h[kHeaderBytes] = {'E', 'V', 'N', 'T', kEvtFileVersion, 0, 0, 0};
    evtPut16(h + 6, kEvtRecordBytes);
    uint16_t n = 0;
    StatusCode st = fstrWrite(s, h, sizeof h, &n);
    if (st) return st;
    return n == sizeof h ? 0 : 28;
}

// The record goes to byte 8 + 48 * slot, so slot 2 starts at 104. The caller must flush; nothing
// is committed here.
StatusCode writeAtSlot(StreamHandle* s, int16_t slot, const EventRecord& e) {
    EventRecord w = e;
    // The done flag lives in memory alone. A done schedule is stored as a plain type 7 and is
    // found again as such after a restart; the next evtNext that takes it gets no further
    // occurrence and marks it done again.
    w.typeWord &= static_cast<uint16_t>(~kEvtDone);
    uint8_t b[kEvtRecordBytes];
    evtRecordToBytes(w, b);
    StatusCode st = fstrSeek(s, static_cast<int32_t>(kHeaderBytes + kEvtRecordBytes * static_cast<size_t>(slot)), 0);
    if (st) return st;
    uint16_t n = 0;
    st = fstrWrite(s, b, sizeof b, &n);
    if (st) return st;
    return n == sizeof b ? 0 : 28;
}

StatusCode addEntry(const EventRecord& e, bool kept, bool commit) {
    // The order is room, file, memory. A kept event enters the table once its record is written
    // and flushed, so a failure in the file leaves the table without the entry.
    if (gTable.records.size() >= gTable.capacity) {
        StatusCode st = evtResize(kGrowBy);
        if (st) return st;
    }
    int16_t slot = -1;
    if (kept) {
        if (!gTable.fileOpen) return logInternalErrorAt(kSrc, __LINE__)(kEvtBadArgument, "event file not open");
        StatusCode st = writeAtSlot(&gTable.stream, gTable.nextSlot, e);
        if (st == 0) st = fstrFlush(&gTable.stream, commit ? 1 : 0);
        if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "write event");
        // The slot is used up only after the write succeeded; after a failure the next kept event
        // overwrites the same position.
        slot = gTable.nextSlot++;
    }
    gTable.records.push_back(e);
    gTable.slots.push_back(slot);
    return 0;
}

// Swapping in empty storage with shrink_to_fit asks for the memory back, which clear alone does
// not do. The stream is not touched, so callers close it themselves.
void clearTable() {
    gTable.records.clear();
    gTable.records.shrink_to_fit();
    gTable.slots.clear();
    gTable.slots.shrink_to_fit();
    gTable.capacity = 0;
    gTable.nextSlot = 0;
}

// A version-1 record as a version-2 one; false when its type is dropped.
bool convertV1(const uint8_t* in, EventRecord* e) {
    *e = EventRecord{};
    // The type word is taken over with its flags, but the layout is chosen by the low byte. Fields
    // the old record lacks, such as the second folder word and the rest of the MsgId, stay zero.
    e->typeWord = evtGet16(in);
    e->due = tmIntervalFromBytes(in + 2);
    const uint8_t* d = in + 10;
    uint16_t t = typeOf(e->typeWord);
    if (t >= 1 && t <= 4) {
        evtPutU32(e, kEvtOffFolder, evtGet32(d));
        evtPutU32(e, kEvtOffMsgId, evtGet32(d + 4));
        if (t == 4) evtPutU32(e, kEvtOffTimerId, evtGet32(d + 8));
        return true;
    }
    // In the old record the kind is at byte 10, the base at 14 and the schedule id at 18. Bytes 12
    // and 13 are not carried over.
    if (t == kEvtSchedule) {
        evtPutU16(e, kEvtOffKind, evtGet16(d));
        evtPutU32(e, kEvtOffBase, evtGet32(d + 4));
        evtPutU32(e, kEvtOffScheduleId, evtGet32(d + 8));
        return true;
    }
    return false;
}

// Reads the old file's records into the table (and so into the copy).
StatusCode loadRecords(StreamHandle* old, int version) {
    // evtInit must have placed old at its first record and opened the copy as gTable.stream.
    // Adding a record writes it to the copy at the next slot, so free slots, which have type word
    // 0 and are skipped, vanish from the new file.
    size_t size = version == 1 ? kEvtV1RecordBytes : kEvtRecordBytes;
    uint8_t b[kEvtRecordBytes];
    for (;;) {
        uint16_t got = 0;
        StatusCode st = fstrRead(old, b, static_cast<uint16_t>(size), &got);
        if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "read event file");
        if (got == 0) return 0;
        if (got < size) {
            // A record cut short by an interrupted write was never complete.
            logAt(kSrc, __LINE__)(1, "Event file", "partial last record of %u bytes dropped", got);
            return 0;
        }
        EventRecord e;
        if (version == 1) {
            if (!convertV1(b, &e)) continue;
        } else {
            evtRecordFromBytes(b, &e);
        }
        st = evtAddInternal(&e);
        if (st) return st;
    }
}

// The flag is cleared even when the stream was not open, which lets error paths call this without
// knowing how far the opening got.
void closeStream(StreamHandle* s, bool* open) {
    if (*open) fstrClose(s);
    *open = false;
}

}  // namespace

// Changes the table's room by delta entries (never below the entries held);
// growth stops at what one memory block can hold.
StatusCode evtResize(int32_t delta) {
    // A shrink that would cut into held entries is ignored and still returns 0.
    if (static_cast<int32_t>(gTable.capacity) + delta < static_cast<int32_t>(gTable.records.size())) return 0;
    if (delta > 0) {
        // The limit is counted in stored records of 48 bytes. If 10 more fit, a request for 32
        // adds 10, and the next request fails with kEvtNoRoom.
        int32_t fit = kMemMaxHandleSize / static_cast<int32_t>(kEvtRecordBytes) - gTable.capacity;
        if (fit <= 0) return logErrorAt(kSrc, __LINE__)(kEvtNoRoom, "event table full");
        if (delta > fit) delta = fit;
    }
    gTable.capacity = static_cast<uint16_t>(gTable.capacity + delta);
    // reserve does not reduce a vector, so a shrink lowers the counted room and leaves the
    // vectors' storage as it is.
    gTable.records.reserve(gTable.capacity);
    gTable.slots.reserve(gTable.capacity);
    return 0;
}

// Drops entry i; its file slot, if any, is blanked and committed first.
StatusCode evtRemoveSlot(size_t i) {
    // The blank record has type word 0, the mark of a free slot. It is committed before memory
    // changes, so a failed write leaves the entry in both places, and a removed event cannot come
    // back after a restart.
    if (gTable.slots[i] != -1 && gTable.fileOpen) {
        EventRecord empty;
        StatusCode st = writeAtSlot(&gTable.stream, gTable.slots[i], empty);
        if (st == 0) st = fstrFlush(&gTable.stream, 1);
        if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "free event slot");
    }
    // Later entries move down by one. Indexes and references into the table taken before this call
    // no longer name the same entry.
    gTable.records.erase(gTable.records.begin() + static_cast<std::ptrdiff_t>(i));
    gTable.slots.erase(gTable.slots.begin() + static_cast<std::ptrdiff_t>(i));
    return 0;
}

const EvtSeams& evtSeams() { return gResolved; }

void evtSetSeams(const EvtSeams* seams) {
    // The struct is copied, so the caller's need not live on. A new set replaces the old one
    // whole: an entry left null goes back to its default, not to the earlier function.
    gSeams = seams ? *seams : EvtSeams{};
    resolve();
}

// An offset that would reach past the 38 data bytes reads as 0, and the put functions ignore such
// a write. The last valid offset is 36 for a u16 and 34 for a u32.
uint16_t evtGetU16(const EventRecord& e, size_t off) { return off + 2 <= kEvtDataBytes ? evtGet16(e.data + off) : 0; }
uint32_t evtGetU32(const EventRecord& e, size_t off) { return off + 4 <= kEvtDataBytes ? evtGet32(e.data + off) : 0; }
void evtPutU16(EventRecord* e, size_t off, uint16_t v) {
    if (off + 2 <= kEvtDataBytes) evtPut16(e->data + off, v);
}
void evtPutU32(EventRecord* e, size_t off, uint32_t v) {
    if (off + 4 <= kEvtDataBytes) evtPut32(e->data + off, v);
}

uint16_t evtPriority(uint16_t type) { return type < 16 ? kPriority[type] : 0; }
bool evtIsKept(uint16_t type) { return type == 1 || type == 2 || type == 3 || type == 4 || type == 7; }

// The flags are written as they are; writeAtSlot takes off the done flag before it calls this.
void evtRecordToBytes(const EventRecord& e, uint8_t out[kEvtRecordBytes]) {
    std::memset(out, 0, kEvtRecordBytes);
    evtPut16(out, e.typeWord);
    tmIntervalToBytes(e.due, out + 2);
    uint8_t* d = out + 10;
    std::memcpy(d, e.data, kEvtDataBytes);
    uint16_t t = typeOf(e.typeWord);
    if (t >= 1 && t <= 4) {
        // The identifier in the form of the current store: the file store keeps
        // a 4-byte uid, the network store a 14-byte id; then the final word.
        size_t keep = evtSeams().storeKind() == 3 ? 14 : 4;
        // Bytes 16 and 17 of the identifier are kept in both forms. With a 4-byte uid bytes 4 to
        // 15 are cleared, with the 14-byte id bytes 14 and 15. The clearing touches the output
        // alone; e keeps its full identifier.
        std::memset(d + kEvtOffMsgId + keep, 0, 16 - keep);
    }
}

void evtRecordFromBytes(const uint8_t in[kEvtRecordBytes], EventRecord* e) {
    e->typeWord = evtGet16(in);
    e->due = tmIntervalFromBytes(in + 2);
    std::memcpy(e->data, in + 10, kEvtDataBytes);
}

// For evtInit and evtNext, which must store words that evtAdd refuses, such as a schedule marked
// done. Kept entries are committed here whatever the configuration says.
StatusCode evtAddInternal(const EventRecord* e) {
    if (e->typeWord == 0) return 0;
    bool kept = keptInternal(e->typeWord);
    return addEntry(*e, kept, true);
}

StatusCode evtAdd(const EventRecord* e) {
    // An empty record is accepted and ignored. A word with the done flag is above 13 and therefore
    // refused.
    if (e->typeWord == 0) return 0;
    if (e->typeWord < 1 || e->typeWord > 13) return logErrorAt(kSrc, __LINE__)(kEvtBadArgument, "event type %u", e->typeWord);
    bool kept = evtIsKept(e->typeWord);
    bool commit = true;
    // For types 2 and 3 the configuration decides whether the write is committed at once. The
    // record is written to the file either way, and other kept types are committed.
    if (e->typeWord == kEvtMessageFiled || e->typeWord == kEvtMessageOther) commit = evtSeams().commitMessageEvents();
    return addEntry(*e, kept, commit);
}

// The current time is stored in the caller's record too, replacing what due held.
StatusCode evtPost(EventRecord* e) {
    StatusCode st = tmNowValue(&e->due);
    if (st) return st;
    return evtAdd(e);
}

StatusCode evtAddTimer(TimeInterval due, uint32_t timerId, const uint8_t* folderAndMsg) {
    EventRecord e;
    e.typeWord = kEvtTimer;
    e.due = due;
    // The 8-byte folder reference and the 18-byte MsgId fill bytes 0 to 25, directly below the
    // timer id at 26. Without them both stay zero.
    if (folderAndMsg) std::memcpy(e.data, folderAndMsg, 26);
    evtPutU32(&e, kEvtOffTimerId, timerId);
    return evtAdd(&e);
}

// Finds the best entry whose type bit is set in typeMask: bit 4 stands for timers, for example.
// With nothing to deliver the result is 0 and out has type word 0, so callers must test the type.
// Without take the table stays unchanged and the same entry can be returned again.
StatusCode evtNext(uint16_t typeMask, bool take, EventRecord* out) {
    for (;;) {
        TimeInterval now = 0;
        StatusCode st = tmNowValue(&now);
        if (st) return st;
        long best = -1;
        uint16_t bestPri = 0;
        for (size_t i = 0; i < gTable.records.size(); ++i) {
            const EventRecord& e = gTable.records[i];
            // Done schedules and damaged records have words of 16 or more and are passed over. The
            // test also has to come before the shift, which is valid only for small counts.
            if (e.typeWord >= 16 || !(typeMask & (1u << e.typeWord))) continue;
            uint16_t pri = kPriority[e.typeWord];
            if (pri == 0) continue;
            // Timers and schedules wait for their time; for other types due serves for ordering
            // alone.
            if ((e.typeWord == kEvtTimer || e.typeWord == kEvtSchedule) && e.due > now) continue;
            // The higher priority wins, then the earlier due time, then the entry added first. A
            // startup event with priority 4 goes ahead of an overdue timer with priority 1.
            if (best < 0 || pri > bestPri ||
                (pri == bestPri && e.due < gTable.records[static_cast<size_t>(best)].due)) {
                best = static_cast<long>(i);
                bestPri = pri;
            }
        }
        if (best < 0) {
            *out = EventRecord{};
            return 0;
        }
        // Works on a copy, because evtRemoveSlot moves the entries and a reference into the table
        // would then name another one.
        EventRecord got = gTable.records[static_cast<size_t>(best)];
        *out = got;
        if (!take) return 0;
        st = evtRemoveSlot(static_cast<size_t>(best));
        if (st) return st;
        // A schedule's old occurrence leaves the table before evtSchedule is asked for the next
        // one. The caller still receives the occurrence that was just taken.
        if (got.typeWord == kEvtSchedule) {
            st = evtSchedule(evtGetU16(got, kEvtOffKind), evtGetU32(got, kEvtOffBase), evtGetU32(got, kEvtOffScheduleId));
            if (st == kEvtBadArgument) {
                // No further occurrence: keep it, marked done, and look again.
                got.typeWord |= kEvtDone;
                st = evtAddInternal(&got);
                if (st) return st;
                // The done entry now has a word above 15, so the next pass skips it and the loop
                // cannot meet it again.
                continue;
            }
            if (st) {
                // Keep the schedule rather than lose it.
                evtAddInternal(&got);
                return st;
            }
        }
        // With room for 64 and 16 entries held, 48 are free and the room drops to 32. The result
        // is ignored, as the event has already been taken.
        if (gTable.capacity - gTable.records.size() >= kShrinkWhenFree) evtResize(-static_cast<int32_t>(kGrowBy));
        return 0;
    }
}

bool evtMatch(const EventRecord& e, const EventRecord& p) {
    // The type word must agree with its flags and due must be the same to the second, so a pattern
    // is normally a copy of an entry obtained earlier.
    if (e.typeWord != p.typeWord || e.due != p.due) return false;
    uint16_t t = typeOf(e.typeWord);
    if (t >= 1 && t <= 4) {
        if (evtGetU32(e, kEvtOffFolder) != evtGetU32(p, kEvtOffFolder)) return false;
        // Message identifiers are compared through the seam, as two different byte forms may name
        // the same message. The second folder word is left out of the comparison.
        if (evtSeams().compareMsgIds(e.data + kEvtOffMsgId, p.data + kEvtOffMsgId) != 0) return false;
        return t != 4 || evtGetU32(e, kEvtOffTimerId) == evtGetU32(p, kEvtOffTimerId);
    }
    if (t == kEvtSchedule)
        return evtGetU16(e, kEvtOffKind) == evtGetU16(p, kEvtOffKind) &&
               evtGetU32(e, kEvtOffBase) == evtGetU32(p, kEvtOffBase) &&
               evtGetU32(e, kEvtOffScheduleId) == evtGetU32(p, kEvtOffScheduleId);
    return std::memcmp(e.data, p.data, kEvtDataBytes) == 0;
}

StatusCode evtRemoveMatching(const EventRecord* pattern, uint32_t id, const EventRecord* replacement) {
    bool removed = false;
    for (size_t i = 0; i < gTable.records.size();) {
        const EventRecord& e = gTable.records[i];
        bool hit;
        // A non-zero id selects timers and schedules with that id and the pattern is not looked
        // at. With id 0 the pattern decides, and with neither nothing is removed.
        if (id != 0)
            hit = (e.typeWord == kEvtTimer && evtGetU32(e, kEvtOffTimerId) == id) ||
                  (e.typeWord == kEvtSchedule && evtGetU32(e, kEvtOffScheduleId) == id);
        else
            hit = pattern && evtMatch(e, *pattern);
        if (!hit) {
            ++i;
            continue;
        }
        StatusCode st = evtRemoveSlot(i);  // the next entry moves into i
        if (st) return st;
        removed = true;
    }
    // The replacement is added once, however many entries went, and not at all when none matched.
    if (removed && replacement) return evtAdd(replacement);
    return 0;
}

StatusCode evtRebindTimers(const uint8_t* oldRef, const uint8_t* newRef, EvtRebindFn callback) {
    const EvtSeams& s = evtSeams();
    uint32_t oldFolder = evtGet32(oldRef);
    static const uint8_t kNull[kEvtMsgIdBytes] = {};
    // A new MsgId of all zeros means that there is no message to bind to; the matching timers are
    // then removed and not added again.
    bool gone = std::memcmp(newRef + 8, kNull, kEvtMsgIdBytes) == 0;
    // Take the matching timers out first, so that re-added ones are not met again.
    std::vector<EventRecord> moved;
    for (size_t i = 0; i < gTable.records.size();) {
        const EventRecord& e = gTable.records[i];
        if (e.typeWord != kEvtTimer || evtGetU32(e, kEvtOffFolder) != oldFolder ||
            s.compareMsgIds(e.data + kEvtOffMsgId, oldRef + 8) != 0) {
            ++i;
            continue;
        }
        if (callback) {
            // The callback gets the entry in place, before its removal. It must not add or remove
            // events, since e refers to the table's own storage and is read again afterwards.
            StatusCode st = callback(&e);
            if (st) return st;
        }
        EventRecord copy = e;
        StatusCode st = evtRemoveSlot(i);
        if (st) return st;
        if (!gone) moved.push_back(copy);
    }
    for (EventRecord& e : moved) {
        // The 26 bytes replace folder and MsgId; the timer id behind them and the due time stay as
        // they were.
        std::memcpy(e.data, newRef, 26);
        StatusCode st = evtAdd(&e);
        if (st) return st;
    }
    return 0;
}

uint16_t evtCount() { return static_cast<uint16_t>(gTable.records.size()); }
uint16_t evtCapacity() { return gTable.capacity; }
bool evtEntryAt(uint16_t index, EventRecord* out, int16_t* slot) {
    if (index >= gTable.records.size()) return false;
    if (out) *out = gTable.records[index];
    if (slot) *slot = gTable.slots[index];
    return true;
}

StatusCode evtFindTimer(uint32_t timerId, TriggerValue* out) {
    // Looks in memory only and takes the first timer with that id. When there is none, out is left
    // as it was.
    for (const EventRecord& e : gTable.records) {
        if (e.typeWord != kEvtTimer || evtGetU32(e, kEvtOffTimerId) != timerId) continue;
        *out = TriggerValue{};
        out->type = kEvtTimer;
        out->due = e.due;
        out->folderId = evtGetU32(e, kEvtOffFolder);
        std::memcpy(out->msgId, e.data + kEvtOffMsgId, kEvtMsgIdBytes);
        return 0;
    }
    return logErrorAt(kSrc, __LINE__)(kEvtNotFound, nullptr);
}

StatusCode evtDeleteFiles() {
    // The results are ignored, so a missing file is no error. The table and an open stream are not
    // touched.
    filDelete(path(false).c_str());
    filDelete(path(true).c_str());
    return 0;
}

// Carries the old file over into a fresh copy, puts the copy in its place and opens it for
// updates. Paths come from the seams, so these must be set before. A second call starts over from
// the file.
StatusCode evtInit() {
    const std::string file = path(false);
    const std::string copy = path(true);
    if (gTable.fileOpen) closeStream(&gTable.stream, &gTable.fileOpen);
    clearTable();
    StatusCode st = evtResize(kGrowBy);
    if (st) return st;

    StreamHandle old = 0;
    bool oldOpen = false;
    st = fstrOpen(file.c_str(), "r", "", &old);
    if (st == kStatusNotFound) {
        // Missing: an interrupted rewrite leaves its complete copy behind.
        if (filExists(copy.c_str())) {
            st = filRename(copy.c_str(), file.c_str());
            if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "recover '%s'", copy.c_str());
            st = fstrOpen(file.c_str(), "r", "", &old);
        }
        if (st == kStatusNotFound) {
            st = fstrOpen(file.c_str(), "w+", "", &old);
            if (st == 0) st = writeHeader(&old);
            if (st == 0) st = fstrFlush(&old, 1);
            // Back to the start, so that a new file passes through the same header check as an old
            // one.
            if (st == 0) st = fstrSeek(&old, 0, 0);
            if (st) {
                fstrClose(&old);
                return logInternalErrorAt(kSrc, __LINE__)(st, "create '%s'", file.c_str());
            }
        }
    }
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "open '%s'", file.c_str());
    oldOpen = true;

    uint8_t h[kHeaderBytes] = {};
    uint16_t got = 0;
    st = fstrRead(&old, h, sizeof h, &got);
    int version = 2;
    if (st == 0 && got == 0) {
        version = 1;  // an empty file
    } else if (st == 0 && got >= 2 && evtGet16(h) < 15) {
        version = 1;
    } else if (st || got < sizeof h) {
        closeStream(&old, &oldOpen);
        evtSeams().showError(st ? st : kEvtBadHeader);
        return logInternalErrorAt(kSrc, __LINE__)(kEvtBadHeader, "header of '%s'", file.c_str());
    } else if (std::memcmp(h, "EVNT", 4) != 0) {
        closeStream(&old, &oldOpen);
        return logInternalErrorAt(kSrc, __LINE__)(kEvtBadMagic, "'%s' is no event file", file.c_str());
    } else if (h[4] > kEvtFileVersion || evtGet16(h + 6) != kEvtRecordBytes) {
        closeStream(&old, &oldOpen);
        return logInternalErrorAt(kSrc, __LINE__)(kEvtBadVersion, "'%s' version %u", file.c_str(), h[4]);
    }
    if (version == 1) {
        // The bytes read as a header belong to the first records here. In a version-2 file the
        // position after the header is already right.
        st = fstrSeek(&old, 0, 0);
        if (st) {
            closeStream(&old, &oldOpen);
            return st;
        }
    }

    st = fstrOpen(copy.c_str(), "w", "", &gTable.stream);
    if (st) {
        closeStream(&old, &oldOpen);
        return logInternalErrorAt(kSrc, __LINE__)(st, "create '%s'", copy.c_str());
    }
    // Must be set before loadRecords, because addEntry refuses kept events while the file is not
    // open.
    gTable.fileOpen = true;
    st = writeHeader(&gTable.stream);
    if (st == 0) st = loadRecords(&old, version);
    if (st == 0) st = fstrFlush(&gTable.stream, 1);
    closeStream(&old, &oldOpen);
    if (st) {
        // The old file stays as it was; the half-made copy goes.
        closeStream(&gTable.stream, &gTable.fileOpen);
        filDelete(copy.c_str());
        clearTable();
        return st;
    }
    // The copy must be finished before the old file is deleted, so that one complete file exists
    // at each moment. If the rename fails after the delete, the next evtInit recovers the copy.
    closeStream(&gTable.stream, &gTable.fileOpen);
    st = filDelete(file.c_str());
    if (st == 0) st = filRename(copy.c_str(), file.c_str());
    // The copy's slots were recorded while loading, and they hold for the renamed file because its
    // content is the same.
    if (st == 0) st = fstrOpen(file.c_str(), "r+", "", &gTable.stream);
    if (st) {
        clearTable();
        return logInternalErrorAt(kSrc, __LINE__)(st, "replace '%s'", file.c_str());
    }
    gTable.fileOpen = true;
    EventRecord start;
    // Type 5 is not kept, so the startup event stays in memory and each successful start posts one
    // of its own.
    start.typeWord = kEvtStartup;
    return evtPost(&start);
}

StatusCode evtTerm() {
    const std::string file = path(false);
    const std::string copy = path(true);
    StreamHandle out = 0;
    bool outOpen = false;
    StatusCode st = fstrOpen(copy.c_str(), "w", "", &out);
    if (st == 0) {
        outOpen = true;
        st = writeHeader(&out);
        int16_t slot = 0;
        // Entries without a slot are left out and the rest move together: slots 0, -1 and 3 become
        // records 0 and 1. The table's own slot numbers are not updated, which does no harm
        // because the table is cleared below.
        for (size_t i = 0; st == 0 && i < gTable.records.size(); ++i)
            if (gTable.slots[i] != -1) st = writeAtSlot(&out, slot++, gTable.records[i]);
        if (st == 0) st = fstrFlush(&out, 1);
    }
    if (outOpen) fstrClose(&out);
    // Both streams are closed before the files are deleted and renamed. From here on kept events
    // are refused until evtInit runs again.
    closeStream(&gTable.stream, &gTable.fileOpen);
    if (st == 0) {
        st = filDelete(file.c_str());
        if (st == kStatusNotFound) st = 0;
        if (st == 0) st = filRename(copy.c_str(), file.c_str());
    } else {
        // The event file still holds every kept event; drop the failed copy.
        filDelete(copy.c_str());
    }
    clearTable();
    if (st) return logInternalErrorAt(kSrc, __LINE__)(st, "rewrite '%s'", file.c_str());
    return 0;
}
