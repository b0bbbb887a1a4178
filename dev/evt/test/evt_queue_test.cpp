// The event queue and the event file.
#include "evt_test_util.h"

namespace {

// Gives a temporary record an address to pass. The copies sit in a ring of eight, so a pointer
// holds its record until eight more calls have been made.
const EventRecord* ptr(const EventRecord& e) {
    static EventRecord keep[8];
    static int n;
    keep[n = (n + 1) % 8] = e;
    return &keep[n];
}

constexpr TimeInterval kT0 = 946684800;  // 2000-01-01 00:00:00 UTC

// Only the first byte of the message id is set, which is enough to tell the records of these tests
// apart.
EventRecord message(uint16_t type, TimeInterval due, uint32_t folder, uint8_t idByte) {
    EventRecord e;
    e.typeWord = type;
    e.due = due;
    evtPutU32(&e, kEvtOffFolder, folder);
    e.data[kEvtOffMsgId] = idByte;
    return e;
}

// The due time is given, not worked out from kind and base, so a test can queue an occurrence that
// is already past.
EventRecord schedule(uint16_t kind, uint32_t base, uint32_t id, TimeInterval due) {
    EventRecord e;
    e.typeWord = kEvtSchedule;
    e.due = due;
    evtPutU16(&e, kEvtOffKind, kind);
    evtPutU32(&e, kEvtOffBase, base);
    evtPutU32(&e, kEvtOffScheduleId, id);
    return e;
}

using EvtFile = EvtDrive;

TEST_F(EvtFile, RecordBytesFollowTheStoreKind) {
    EventRecord e = message(3, kT0, 5, 0);
    evtPutU32(&e, kEvtOffFolder2, 6);
    // Eighteen different id bytes, so a lost or swapped byte shows in the comparison.
    for (int i = 0; i < 18; ++i) e.data[kEvtOffMsgId + i] = static_cast<uint8_t>(i + 1);
    struct Case {
        uint16_t kind;
        const char* fixture;
    } cases[] = {{1, "record_file.bin"}, {3, "record_net.bin"}};
    for (const Case& c : cases) {
        // Static, so that the lambda without captures can read it; it is set anew for each case.
        static uint16_t kind;
        kind = c.kind;
        EvtSeams s;
        s.eventFilePath = evtTestPath;
        s.storeKind = [] { return kind; };
        evtSetSeams(&s);
        uint8_t b[kEvtRecordBytes];
        evtRecordToBytes(e, b);
        EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), fixture(c.fixture)) << c.fixture;
    }
}

TEST_F(EvtFile, VersionOneIsUpgradedAndCompacted) {
    putBytes("EVENTS.DAT", fixture("events_v1.bin"));
    // The upgrade happens on opening: the file already equals the version 2 fixture before
    // anything is added or closed.
    ASSERT_EQ(evtInit(), 0);
    EXPECT_EQ(bytes("EVENTS.DAT"), fixture("events_v2.bin"));
    // Four kept events and the start-up event, which is not in the file.
    ASSERT_EQ(evtCount(), 5);
    EventRecord last;
    int16_t slot = 0;
    ASSERT_TRUE(evtEntryAt(4, &last, &slot));
    EXPECT_EQ(last.typeWord, kEvtStartup);
    // Slot -1 marks an event that lives only in memory.
    EXPECT_EQ(slot, -1);
    ASSERT_EQ(evtTerm(), 0);
    EXPECT_EQ(bytes("EVENTS.DAT"), fixture("events_v2.bin"));
    EXPECT_FALSE(std::filesystem::exists(host("EVENTS.TMP")));
}

// Only the copy exists, as when a rewrite stops after the old file is gone. Opening must put the
// copy in its place, which yields the same four events plus the start-up one.
TEST_F(EvtFile, InterruptedRewriteIsRecoveredFromTheCopy) {
    putBytes("EVENTS.TMP", fixture("events_v2.bin"));
    ASSERT_EQ(evtInit(), 0);
    EXPECT_EQ(evtCount(), 5);
    EXPECT_EQ(bytes("EVENTS.DAT"), fixture("events_v2.bin"));
    ASSERT_EQ(evtTerm(), 0);
    EXPECT_EQ(bytes("EVENTS.DAT"), fixture("events_v2.bin"));
}

TEST_F(EvtFile, MissingFileIsCreated) {
    ASSERT_EQ(evtInit(), 0);
    EXPECT_EQ(evtCount(), 1);
    ASSERT_EQ(evtTerm(), 0);
    // The start-up event leaves no record, so just the 8-byte header remains: the magic, version 2
    // and record size 48, low bytes first.
    EXPECT_EQ(bytes("EVENTS.DAT"), (std::vector<uint8_t>{'E', 'V', 'N', 'T', 2, 0, 48, 0}));
}

// A wrong record size gives the same status as a wrong version. An empty file is no error and is
// treated as a new one, ending up with a plain header.
TEST_F(EvtFile, BadHeadersAreRefusedAndTheFileIsKept) {
    struct Case {
        std::vector<uint8_t> file;
        StatusCode status;
    } cases[] = {
        {{'E', 'V', 'N', 'T', 3, 0, 48, 0}, kEvtBadVersion},
        {{'E', 'V', 'N', 'T', 2, 0, 40, 0}, kEvtBadVersion},
        {{'X', 'V', 'N', 'T', 2, 0, 48, 0}, kEvtBadMagic},
        {{'E', 'V', 'N'}, kEvtBadHeader},
        {{}, 0},
    };
    for (const Case& c : cases) {
        putBytes("EVENTS.DAT", c.file);
        EXPECT_EQ(evtInit(), c.status) << c.file.size();
        // evtTerm is called only after a successful start; a refused file must keep its exact
        // bytes and leave no copy behind.
        if (c.status) {
            EXPECT_EQ(bytes("EVENTS.DAT"), c.file);
            EXPECT_FALSE(std::filesystem::exists(host("EVENTS.TMP")));
        } else {
            EXPECT_EQ(evtTerm(), 0);
            EXPECT_EQ(bytes("EVENTS.DAT"), (std::vector<uint8_t>{'E', 'V', 'N', 'T', 2, 0, 48, 0}));
        }
    }
}

// Record n starts at 8 + 48n with the low byte of its type, which is what the checks on f[8] and
// f[8 + 48] read.
TEST_F(EvtFile, EveryKeptEventIsInTheFileAtItsSlot) {
    ASSERT_EQ(evtInit(), 0);
    ASSERT_EQ(evtAdd(ptr(message(1, kT0, 7, 1))), 0);
    ASSERT_EQ(evtAdd(ptr(message(9, kT0, 0, 0))), 0);  // not kept
    // Since the type 9 event took no slot, this one lands in slot 1 directly after the first.
    ASSERT_EQ(evtAdd(ptr(message(2, kT0 + 1, 7, 2))), 0);
    std::vector<uint8_t> f = bytes("EVENTS.DAT");
    ASSERT_EQ(f.size(), 8u + 2 * 48);
    EXPECT_EQ(f[8], 1);
    EXPECT_EQ(f[8 + 48], 2);
    // Taking the first frees its slot in place.
    EventRecord got;
    ASSERT_EQ(evtNext((1u << 1) | (1u << 2), true, &got), 0);
    EXPECT_EQ(got.typeWord, 1);
    f = bytes("EVENTS.DAT");
    // Taking an event zeroes its type in the file but does not move the other records.
    EXPECT_EQ(f[8], 0);
    EXPECT_EQ(f[8 + 48], 2);
    ASSERT_EQ(evtTerm(), 0);
    f = bytes("EVENTS.DAT");
    // Closing drops the free slot, so the type 2 record moves from slot 1 to slot 0 and the file
    // shrinks to 56 bytes.
    ASSERT_EQ(f.size(), 8u + 48);
    EXPECT_EQ(f[8], 2);
}

TEST_F(EvtFile, InvalidTypesAreRefused) {
    ASSERT_EQ(evtInit(), 0);
    for (uint16_t t : {uint16_t{14}, uint16_t{15}, uint16_t{0x8001}}) EXPECT_EQ(evtAdd(ptr(message(t, kT0, 0, 0))), kEvtBadArgument);
    // Type 0 is accepted without an error but adds nothing, so the start-up event is still alone.
    EXPECT_EQ(evtAdd(ptr(message(0, kT0, 0, 0))), 0);
    EXPECT_EQ(evtCount(), 1);
    ASSERT_EQ(evtTerm(), 0);
}

using EvtQueue = EvtDrive;

TEST_F(EvtQueue, TakesByPriorityThenDueTime) {
    evtSetClock(2000, 1, 1, 12, 0, 0);
    ASSERT_EQ(evtInit(), 0);  // posts the start-up event at now
    TimeInterval now = evtLocal(2000, 1, 1, 12, 0, 0);
    struct Add {
        EventRecord e;
    } adds[] = {
        {message(1, now - 50, 1, 1)},
        {message(2, now - 90, 1, 2)},
        {message(4, now + 60, 1, 3)},  // a timer not yet due
        {message(4, now - 10, 1, 4)},
        {schedule(1, 0, 9, now - 5)},
        {message(9, now + 500, 0, 5)},  // exchange, priority 2: due time does not hold it back
        {message(13, now, 0, 6)},
        {message(3, now - 90, 1, 7)},   // same time as the type-2 event: the earlier entry wins
    };
    for (const Add& a : adds) ASSERT_EQ(evtAdd(&a.e), 0);
    // Types 13, start-up and 9 go first on priority, though the others were due earlier. The rest
    // follow by due time: now - 90 twice, now - 50, now - 10.
    struct Want {
        uint16_t type;
        uint8_t idByte;
    } want[] = {{13, 6}, {kEvtStartup, 0}, {9, 5}, {2, 2}, {3, 7}, {1, 1}, {4, 4}};
    for (const Want& w : want) {
        EventRecord got;
        // The mask leaves schedules out, so the one due at now - 5 is passed over each time.
        ASSERT_EQ(evtNext(0xFFFF & ~(1u << kEvtSchedule), true, &got), 0);
        EXPECT_EQ(got.typeWord, w.type);
        EXPECT_EQ(got.data[kEvtOffMsgId], w.idByte);
    }
    EventRecord got;
    // Finding nothing to take is a success with type 0, not an error status.
    ASSERT_EQ(evtNext(0xFFFF & ~(1u << kEvtSchedule), true, &got), 0);
    EXPECT_EQ(got.typeWord, 0);  // only the future timer and the masked schedule are left
    // Eight events were added to the start-up one and seven of those nine were taken.
    EXPECT_EQ(evtCount(), 2);
    ASSERT_EQ(evtTerm(), 0);
}

TEST_F(EvtQueue, TakingAScheduleAddsItsNextOccurrence) {
    evtSetClock(2000, 1, 1, 9, 0, 0);
    ASSERT_EQ(evtInit(), 0);
    TimeInterval now = evtLocal(2000, 1, 1, 9, 0, 0);
    // Daily at 08:00 with the clock at 09:00, so this occurrence is an hour overdue.
    ASSERT_EQ(evtAdd(ptr(schedule(kEvtScheduleDaily, 8 * 3600, 42, now - 3600))), 0);
    EventRecord got;
    ASSERT_EQ(evtNext(1u << kEvtSchedule, true, &got), 0);
    EXPECT_EQ(evtGetU32(got, kEvtOffScheduleId), 42u);
    ASSERT_EQ(evtNext(1u << kEvtSchedule, false, &got), 0);
    EXPECT_EQ(got.typeWord, 0);  // tomorrow's is not due yet
    EventRecord next;
    // The follow-up was appended, so it is the last entry, due at 08:00 the next day.
    ASSERT_TRUE(evtEntryAt(evtCount() - 1, &next, nullptr));
    EXPECT_EQ(next.typeWord, kEvtSchedule);
    EXPECT_EQ(next.due, evtLocal(2000, 1, 2, 8, 0, 0));
    ASSERT_EQ(evtTerm(), 0);
}

// evtScheduleDue refuses kind 11, so no next occurrence can be made. The event is met first, being
// due before the message, yet evtNext marks it and goes on to return the message.
TEST_F(EvtQueue, ScheduleOfUnknownKindIsMarkedDone) {
    ASSERT_EQ(evtInit(), 0);
    TimeInterval now = evtLocal(2000, 1, 1, 12, 0, 0);
    ASSERT_EQ(evtAdd(ptr(schedule(11, 0, 3, now - 10))), 0);
    ASSERT_EQ(evtAdd(ptr(message(1, now - 5, 1, 1))), 0);
    EventRecord got;
    ASSERT_EQ(evtNext((1u << kEvtSchedule) | (1u << 1), true, &got), 0);
    EXPECT_EQ(got.typeWord, 1);
    bool sawDone = false;
    // The marked event stays in the table, so it has to be looked for by its type word.
    for (uint16_t i = 0; i < evtCount(); ++i) {
        EventRecord e;
        ASSERT_TRUE(evtEntryAt(i, &e, nullptr));
        if (e.typeWord == (kEvtSchedule | kEvtDone)) sawDone = true;
    }
    EXPECT_TRUE(sawDone);
    // With the done mark set, the event no longer answers to the schedule mask, so it cannot come
    // up again.
    ASSERT_EQ(evtNext(1u << kEvtSchedule, false, &got), 0);
    EXPECT_EQ(got.typeWord, 0);
    ASSERT_EQ(evtTerm(), 0);
}

TEST_F(EvtQueue, TableGrowsAndShrinksBy32) {
    ASSERT_EQ(evtInit(), 0);  // one start-up event
    EXPECT_EQ(evtCapacity(), 32);
    // The start-up event holds one place, so the last of these 32 is the 33rd entry and forces the
    // growth to 64.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(evtAdd(ptr(message(9, kT0 + i, 0, 0))), 0);
    EXPECT_EQ(evtCount(), 33);
    EXPECT_EQ(evtCapacity(), 64);
    EventRecord got;
    int taken = 0;
    // Of 33 events, 17 are taken before the table shrinks, leaving 16. The check on the type ends
    // the loop if the events run out first.
    while (evtCapacity() == 64) {
        ASSERT_EQ(evtNext(1u << 9, true, &got), 0);
        ASSERT_EQ(got.typeWord, 9);
        ++taken;
    }
    EXPECT_EQ(taken, 17);  // 64 - 16 = 48 free
    EXPECT_EQ(evtCapacity(), 32);
    ASSERT_EQ(evtTerm(), 0);
}

// Two identical events in a row are both removed, yet only one replacement is added: 6 - 2 + 1 =
// 5.
TEST_F(EvtQueue, RemovingMatchesAdjacentEventsAndAddsTheReplacement) {
    ASSERT_EQ(evtInit(), 0);
    EventRecord a = message(1, kT0, 7, 1);
    ASSERT_EQ(evtAdd(&a), 0);
    ASSERT_EQ(evtAdd(&a), 0);
    ASSERT_EQ(evtAdd(ptr(message(1, kT0, 7, 2))), 0);
    ASSERT_EQ(evtAddTimer(kT0, 77, nullptr), 0);
    ASSERT_EQ(evtAdd(ptr(schedule(1, 0, 77, kT0))), 0);
    EventRecord repl = message(2, kT0, 8, 3);
    ASSERT_EQ(evtRemoveMatching(&a, 0, &repl), 0);
    EXPECT_EQ(evtCount(), 5);  // start-up, the other message, timer, schedule, replacement
    // Without a record to match, the number alone selects, and it removes both the timer and the
    // schedule numbered 77.
    ASSERT_EQ(evtRemoveMatching(nullptr, 77, nullptr), 0);
    EXPECT_EQ(evtCount(), 3);
    ASSERT_EQ(evtRemoveMatching(&a, 0, &repl), 0);  // nothing left to match: no replacement
    EXPECT_EQ(evtCount(), 3);
    ASSERT_EQ(evtTerm(), 0);
}

TEST_F(EvtQueue, TimersFollowTheirMessage) {
    ASSERT_EQ(evtInit(), 0);
    uint8_t oldRef[26] = {}, newRef[26] = {}, none[26] = {};
    // Byte 0 of a reference is the folder id and byte 8 starts the message id. The one called none
    // has a folder but no message id, and rebinding to it deletes the timers.
    oldRef[0] = 7, oldRef[8] = 1;
    newRef[0] = 9, newRef[8] = 2;
    none[0] = 9;
    ASSERT_EQ(evtAddTimer(kT0, 1, oldRef), 0);
    ASSERT_EQ(evtAddTimer(kT0, 2, oldRef), 0);
    ASSERT_EQ(evtAddTimer(kT0, 3, newRef), 0);
    static int calls;
    // Static for the lambda without captures, and reset here so that a repeated run also starts
    // from zero.
    calls = 0;
    ASSERT_EQ(evtRebindTimers(oldRef, newRef, [](const EventRecord*) -> StatusCode { return ++calls, 0; }), 0);
    // The callback runs once for each timer bound to the old message; timer 3 belongs to the new
    // one and is not reported.
    EXPECT_EQ(calls, 2);
    TriggerValue tv;
    ASSERT_EQ(evtFindTimer(1, &tv), 0);
    EXPECT_EQ(tv.folderId, 9u);
    EXPECT_EQ(tv.msgId[0], 2);
    // A stop from the callback leaves the timers as they are.
    EXPECT_EQ(evtRebindTimers(newRef, none, [](const EventRecord*) -> StatusCode { return 55; }), 55);
    EXPECT_EQ(evtCount(), 4);
    // After the first rebind all three timers point to the new message, so all three go and only
    // the start-up event is left.
    ASSERT_EQ(evtRebindTimers(newRef, none, nullptr), 0);
    EXPECT_EQ(evtCount(), 1);
    EXPECT_EQ(evtFindTimer(1, &tv), kEvtNotFound);
    ASSERT_EQ(evtTerm(), 0);
}

}  // namespace

namespace {

using EvtFault = EvtDrive;

// A directory in place of the file makes opening fail with something other than not-found. Taken
// for a missing file, it would let the recovery use the valid copy, so both must still be there
// afterwards.
TEST_F(EvtFault, AnEventFileThatCannotBeOpenedIsKept) {
    std::filesystem::create_directory(host("EVENTS.DAT"));
    putBytes("EVENTS.TMP", {'E', 'V', 'N', 'T', 2, 0, 48, 0});
    StatusCode st = evtInit();
    EXPECT_NE(st, 0);
    EXPECT_NE(st, kStatusNotFound);
    EXPECT_TRUE(std::filesystem::is_directory(host("EVENTS.DAT")));
    EXPECT_TRUE(std::filesystem::exists(host("EVENTS.TMP")));
}

TEST_F(EvtFault, FailedWritesLoseNothing) {
    ASSERT_EQ(evtInit(), 0);
    EventRecord e;
    e.typeWord = 1;
    e.due = 946684800;
    ASSERT_EQ(evtAdd(&e), 0);
    std::vector<uint8_t> before = bytes("EVENTS.DAT");
    dos::TestFaults f;
    f.failWriteAt = 1;
    dos::setTestFaults(f);
    // The event is neither stored nor kept in memory when its write fails, so the count below does
    // not rise.
    EXPECT_NE(evtAdd(&e), 0);
    EXPECT_EQ(evtCount(), 2);  // the start-up event and the first one
    // The fault is armed again so that the rewrite done by evtTerm fails too.
    f.failWriteAt = 1;
    dos::setTestFaults(f);
    EXPECT_NE(evtTerm(), 0);
    dos::setTestFaults(dos::TestFaults{});
    // The event file still holds the committed event; the failed copy is gone.
    std::vector<uint8_t> after = bytes("EVENTS.DAT");
    // Only the first 8 + 48 = 56 bytes are compared; the file may be longer after the failed
    // write.
    ASSERT_GE(after.size(), 8u + 48);
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 56), before);
    EXPECT_FALSE(std::filesystem::exists(host("EVENTS.TMP")));
    // Opening again finds the one stored event and adds a new start-up event, which makes two.
    ASSERT_EQ(evtInit(), 0);
    EXPECT_EQ(evtCount(), 2);
    ASSERT_EQ(evtTerm(), 0);
}

}  // namespace
