// Trigger values and schedules.
#include "evt_test_util.h"

namespace {

// Checks how trigger values are ordered, matched, packed and unpacked, and how schedules and time
// texts turn into seconds. Small builders fill a TriggerValue for one kind of trigger, with texts
// stored as a length byte followed by the characters. Most tests then run a table of such values
// through the event calls and name the failing case in the message. The fixture supplies the
// drive, clock and seams, so results do not depend on the real date. Packed forms are compared
// with stored fixture files as well as being read back.
TriggerValue text(uint16_t type, const std::string& s, uint32_t folder = 0) {
    TriggerValue v;
    v.type = type;
    v.text[0] = static_cast<uint8_t>(s.size());
    std::memcpy(v.text + 1, s.data(), s.size());
    v.folderId = folder;
    return v;
}

TriggerValue names(const std::string& a, const std::string& b, const std::string& c) {
    TriggerValue v;
    v.type = kEvtExchange;
    // Three counted strings are laid end to end, and an empty one still takes its length byte:
    // "svc", "", "it" fill 4 + 1 + 3 = 8 bytes.
    size_t at = 0;
    for (const std::string* s : {&a, &b, &c}) {
        v.names[at] = static_cast<uint8_t>(s->size());
        std::memcpy(v.names + at + 1, s->data(), s->size());
        at += 1 + s->size();
    }
    return v;
}

TriggerValue sched(uint16_t kind, TimeInterval base) {
    TriggerValue v;
    v.type = kEvtSchedule;
    v.kind = kind;
    v.base = base;
    return v;
}

TriggerValue timer(TimeInterval due) {
    TriggerValue v;
    v.type = kEvtTimer;
    v.due = due;
    return v;
}

// Reduces a comparison result to -1, 0 or 1, so the tests depend on its sign and not on its size.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

using EvtTrigger = EvtDrive;

TEST_F(EvtTrigger, Ordering) {
    // The type decides first, then the folder id, then the text: folder 1 with "Z" comes before
    // folder 2 with "A". An empty text sorts after a filled one, also inside the three names. For
    // schedules the kind outranks the base, so kind 1 with base 500 comes before kind 2 with base
    // 0.
    struct Case {
        TriggerValue a, b;
        int want;
    } cases[] = {
        {text(1, "A"), text(2, "A"), -1},
        {text(1, ""), text(1, "A"), 1},
        {text(1, "A"), text(1, ""), -1},
        {text(1, ""), text(1, ""), 0},
        {text(1, "A"), text(1, "B"), -1},
        {text(2, "Z", 1), text(2, "A", 2), -1},
        {text(2, "B", 0xFFFFFFFF), text(2, "A", 1), 1},  // folder ids compare unsigned
        {text(3, "B", 5), text(3, "A", 5), 1},
        {timer(100), timer(200), -1},
        {sched(1, 500), sched(2, 0), -1},
        {sched(1, 500), sched(1, 400), 1},
        {names("a", "", "x"), names("a", "b", "x"), 1},
        {names("a", "b", "x"), names("a", "b", "y"), -1},
        {TriggerValue{5}, TriggerValue{5}, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(sign(evtCompareTriggers(c.a, c.b)), c.want) << "case " << i;
        // Swapping the operands must flip the sign; an ordering that fails this could not be used
        // for sorting.
        EXPECT_EQ(sign(evtCompareTriggers(c.b, c.a)), -c.want) << "case " << i;
        ++i;
    }
}

TEST_F(EvtTrigger, Matching) {
    EvtSeams s;
    s.eventFilePath = evtTestPath;
    // The standard text is handed back as a counted string: length 4, then "Mail". The cases with
    // an empty value text rely on it.
    s.stdText1 = [](PStrByte* out) { out[0] = 4, std::memcpy(out + 1, "Mail", 4); };
    evtSetSeams(&s);
    // An empty text in the pattern matches any text, but a folder id must still agree. In the
    // three names an empty part on either side matches. Schedules and timers match on type alone,
    // so kind 1 with base 5 matches kind 2 with base 9. A pattern of type 0 matches a value of
    // another type.
    struct Case {
        TriggerValue pattern, value;
        bool withText, want;
    } cases[] = {
        {text(1, "A"), text(1, "B"), false, true},
        {text(1, "A"), text(1, "B"), true, false},
        {text(1, ""), text(1, "B"), true, true},
        {text(1, "A"), text(1, "A"), true, true},
        {text(1, "Mail"), text(1, ""), true, true},  // empty value text is the standard text
        {text(1, "Post"), text(1, ""), true, false},
        {text(2, "", 7), text(2, "anything", 7), true, true},
        {text(2, "", 7), text(2, "anything", 8), true, false},
        {text(2, "X", 7), text(2, "Y", 7), false, true},
        {text(2, "X", 7), text(2, "Y", 7), true, false},
        {text(1, "A"), text(2, "A"), true, false},
        {TriggerValue{}, text(2, "A"), true, true},
        {names("s", "", "i"), names("s", "t", ""), true, true},
        {names("s", "", "i"), names("r", "t", "i"), true, false},
        {sched(1, 5), sched(2, 9), true, true},
        {timer(1), timer(2), true, true},
    };
    int i = 0;
    for (const Case& c : cases) {
        // evtMatchTriggerFull has no switch for ignoring the text, so cases without text go
        // through the compact matcher only.
        if (c.withText) {
            EXPECT_EQ(evtMatchTriggerFull(c.pattern, c.value), c.want) << "case " << i;
        }
        // Type 0 has no compact form, as evtPackTrigger refuses it, so that pattern is tried only
        // in its unpacked form.
        if (c.pattern.type != 0) {
            uint8_t packed[kEvtTriggerBytes];
            uint16_t size = 0;
            ASSERT_EQ(evtPackTrigger(c.pattern, packed, &size), 0);
            EXPECT_EQ(evtMatchTrigger(c.withText, c.value, packed, size), c.want) << "case " << i;
        }
        ++i;
    }
}

TEST_F(EvtTrigger, CompactFormGoldenBytes) {
    struct Case {
        TriggerValue v;
        const char* fixture;
    } cases[] = {
        {text(1, "Hello"), "compact_text.bin"},
        {text(2, "In", 0x01020304), "compact_folder.bin"},
        {names("svc", "", "it"), "compact_exchange.bin"},
        {sched(3, 30600), "compact_schedule.bin"},
    };
    for (const Case& c : cases) {
        uint8_t b[kEvtTriggerBytes];
        uint16_t size = 0;
        ASSERT_EQ(evtPackTrigger(c.v, b, &size), 0);
        // Comparing with stored bytes catches a layout change made alike in packing and unpacking,
        // which a round trip alone would miss.
        EXPECT_EQ(std::vector<uint8_t>(b, b + size), fixture(c.fixture)) << c.fixture;
        TriggerValue back;
        ASSERT_EQ(evtUnpackTrigger(b, size, &back), 0);
        // The compact form keeps no schedule kind or base: patterns only.
        if (c.v.type != kEvtSchedule) {
            EXPECT_EQ(evtCompareTriggers(back, c.v), 0) << c.fixture;
        }
        EXPECT_EQ(back.type, c.v.type);
    }
    uint8_t b[kEvtTriggerBytes];
    uint16_t size = 0;
    EXPECT_EQ(evtPackTrigger(TriggerValue{16}, b, &size), kEvtBadArgument);
    EXPECT_EQ(evtPackTrigger(TriggerValue{0}, b, &size), kEvtBadArgument);
    // Damaged compact forms are refused, never read past their end.
    std::vector<uint8_t> cut = fixture("compact_text.bin");
    cut.pop_back();
    TriggerValue v;
    EXPECT_EQ(evtUnpackTrigger(cut.data(), cut.size(), &v), kEvtBadArgument);
    // A cut form makes the matcher answer false, even though the value is the one the form was
    // packed from.
    EXPECT_FALSE(evtMatchTrigger(true, text(1, "Hello"), cut.data(), cut.size()));
}

TEST_F(EvtTrigger, PortableFormGoldenBytes) {
    TriggerValue t = timer(946684800);
    t.folderId = 9;
    t.msgId[0] = 0xA1, t.msgId[1] = 0xA2, t.msgId[2] = 0xA3, t.msgId[3] = 0xA4;
    struct Case {
        TriggerValue v;
        const char* fixture;
    } cases[] = {
        {text(2, "In", 0x01020304), "portable_folder.bin"},
        {t, "portable_timer.bin"},
        {sched(3, 30600), "portable_schedule.bin"},
        {names("svc", "", "it"), "portable_exchange.bin"},
    };
    for (Case& c : cases) {
        uint8_t b[kEvtTriggerBytes + 4];
        // The filler makes a byte that evtPack leaves unwritten hold 0xEE and not a chance zero.
        // The four spare bytes let the cursor checks tell the size of the form from the end of the
        // buffer.
        std::memset(b, 0xEE, sizeof b);
        uint8_t* cur = b;
        // The last argument picks the direction: 1 writes the value at the cursor, 0 reads it
        // back. Either way the cursor moves on by kEvtTriggerBytes.
        ASSERT_EQ(evtPack(&cur, b + sizeof b, &c.v, 1), 0);
        EXPECT_EQ(cur, b + kEvtTriggerBytes);
        EXPECT_EQ(std::vector<uint8_t>(b, b + kEvtTriggerBytes), fixture(c.fixture)) << c.fixture;
        cur = b;
        TriggerValue back;
        ASSERT_EQ(evtPack(&cur, b + sizeof b, &back, 0), 0);
        EXPECT_EQ(cur, b + kEvtTriggerBytes);
        EXPECT_EQ(evtCompareTriggers(back, c.v), 0) << c.fixture;
    }
    uint8_t small[100];
    uint8_t* cur = small;
    TriggerValue v;
    // A buffer too short for the whole form is refused before the cursor moves, so a caller can
    // still use its old position.
    EXPECT_EQ(evtPack(&cur, small + sizeof small, &v, 0), kEvtBadArgument);
    EXPECT_EQ(cur, small);
}

TEST_F(EvtTrigger, ScheduleDueTimes) {
    // 2000-01-05 is a Wednesday.
    struct Case {
        // Kinds 3 to 9 are the weekdays from Sunday to Saturday, so 3 + 3 is Wednesday. The base
        // is seconds into the day, or into the hour for hourly schedules: 15 * 60 + 30 = 930 gives
        // 10:15:30. For intervals it is a length, cut to whole minutes with a minimum of one: 90
        // seconds from 10:00:45 gives 10:01:00.
        int nowDay, nowHour, nowMinute, nowSecond;
        uint16_t kind;
        uint32_t base;
        int y, mo, d, h, mi, s;
    } cases[] = {
        {5, 9, 0, 0, kEvtScheduleDaily, 8 * 3600, 2000, 1, 6, 8, 0, 0},
        {5, 7, 0, 0, kEvtScheduleDaily, 8 * 3600, 2000, 1, 5, 8, 0, 0},
        {5, 8, 0, 0, kEvtScheduleDaily, 8 * 3600, 2000, 1, 6, 8, 0, 0},  // exactly now: next day
        {5, 9, 20, 0, kEvtScheduleHourly, 15 * 60 + 30, 2000, 1, 5, 10, 15, 30},
        {5, 9, 10, 0, kEvtScheduleHourly, 15 * 60, 2000, 1, 5, 9, 15, 0},
        {5, 10, 0, 0, kEvtScheduleMonthly, 8 * 3600, 2000, 2, 1, 8, 0, 0},
        {5, 10, 0, 0, 3 + 3, 8 * 3600, 2000, 1, 12, 8, 0, 0},  // Wednesday, time passed
        {5, 7, 0, 0, 3 + 3, 8 * 3600, 2000, 1, 5, 8, 0, 0},   // Wednesday, still to come
        {5, 7, 0, 0, 3, 8 * 3600, 2000, 1, 9, 8, 0, 0},       // Sunday
        {5, 7, 0, 0, 9, 8 * 3600, 2000, 1, 8, 8, 0, 0},       // Saturday
        {5, 10, 0, 45, kEvtScheduleInterval, 90, 2000, 1, 5, 10, 1, 0},
        {5, 10, 0, 45, kEvtScheduleInterval, 3600, 2000, 1, 5, 11, 0, 0},
        {5, 10, 0, 45, kEvtScheduleInterval, 30, 2000, 1, 5, 10, 1, 0},  // never a step of 0
        {5, 10, 0, 45, kEvtScheduleInterval, 0, 2000, 1, 5, 10, 1, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        TimeInterval now = evtLocal(2000, 1, c.nowDay, c.nowHour, c.nowMinute, c.nowSecond);
        TimeInterval due = 0;
        ASSERT_EQ(evtScheduleDue(c.kind, c.base, now, &due), 0) << "case " << i;
        EXPECT_EQ(due, evtLocal(c.y, c.mo, c.d, c.h, c.mi, c.s)) << "case " << i;
        // The due time must be strictly later than now, so a schedule reached on the exact second
        // does not come due again at once.
        EXPECT_GT(due, now) << "case " << i;
        ++i;
    }
    TimeInterval due = 0;
    // A monthly schedule set in December must carry into the next year.
    TimeInterval december = evtLocal(2000, 12, 15, 10, 0, 0);
    ASSERT_EQ(evtScheduleDue(kEvtScheduleMonthly, 8 * 3600, december, &due), 0);
    EXPECT_EQ(due, evtLocal(2001, 1, 1, 8, 0, 0));
    EXPECT_EQ(evtScheduleDue(11, 0, december, &due), kEvtBadArgument);
}

TEST_F(EvtTrigger, ScheduleAddsAnEventFromTheClock) {
    // evtSchedule takes no current time and reads this clock. At 09:00 the 08:00 slot has passed,
    // so the event falls on the next day.
    evtSetClock(2000, 1, 5, 9, 0, 0);
    ASSERT_EQ(evtInit(), 0);
    ASSERT_EQ(evtSchedule(kEvtScheduleDaily, 8 * 3600, 12), 0);
    EventRecord e;
    ASSERT_TRUE(evtEntryAt(evtCount() - 1, &e, nullptr));
    EXPECT_EQ(e.typeWord, kEvtSchedule);
    EXPECT_EQ(e.due, evtLocal(2000, 1, 6, 8, 0, 0));
    EXPECT_EQ(evtGetU32(e, kEvtOffScheduleId), 12u);
    EXPECT_EQ(evtSchedule(11, 0, 1), kEvtBadArgument);
    ASSERT_EQ(evtTerm(), 0);
}

TEST_F(EvtTrigger, TimeOfDayText) {
    struct Case {
        const char* text;
        bool noSeconds;
        StatusCode status;
        TimeInterval seconds;
    } cases[] = {
        {"8:30", false, 0, 30600},   {"08:30:15", false, 0, 30615}, {"8:30:15", true, kEvtBadTime, 0},
        {"8:30:00", true, 0, 30600}, {"24:00", false, kEvtBadTime, 0}, {"8:60", false, kEvtBadTime, 0},
        {"8", false, kEvtBadTime, 0}, {"", false, kEvtBadTime, 0},    {"8:30x", false, kEvtBadTime, 0},
        {" 23:59 ", false, 0, 86340}, {"1:2:3:4", false, kEvtBadTime, 0},
    };
    for (const Case& c : cases) {
        PStrByte p[256];
        p[0] = static_cast<uint8_t>(std::strlen(c.text));
        std::memcpy(p + 1, c.text, p[0]);
        // Starts at a value no case expects, so a call that reports success without storing a
        // result fails the check below.
        TimeInterval got = -1;
        EXPECT_EQ(evtParseTime(p, &got, c.noSeconds), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(got, c.seconds) << c.text;
        }
    }
}

}  // namespace
