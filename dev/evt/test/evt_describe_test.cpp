// Descriptions of trigger values.
#include "evt_test_util.h"

namespace {

// A "CST#" list as the resource file holds it.
std::vector<uint8_t> list(const std::vector<std::string>& texts) {
    // The count goes high byte first, then each text ends in a zero: "a" and "bc" give 0 2 'a' 0
    // 'b' 'c' 0.
    std::vector<uint8_t> b = {static_cast<uint8_t>(texts.size() >> 8), static_cast<uint8_t>(texts.size())};
    for (const std::string& t : texts) b.insert(b.end(), t.begin(), t.end()), b.push_back(0);
    return b;
}

// Numbered texts let a test see which entry was picked. Any other type or id gives 67, so a lookup
// of the wrong list shows up as a failure.
StatusCode fakeLoad(const char* type, int16_t id, std::vector<uint8_t>* out) {
    if (std::strcmp(type, "CST#") != 0) return 67;
    if (id == 261) {
        std::vector<std::string> t;
        for (int i = 0; i < 16; ++i) t.push_back("kind" + std::to_string(i));
        *out = list(t);
        return 0;
    }
    if (id == 2554) {
        std::vector<std::string> t;
        for (int i = 0; i < 11; ++i) t.push_back("sched" + std::to_string(i));
        *out = list(t);
        return 0;
    }
    if (id == 2566) {
        // Only the last entry, index 36, has text, so "(any)" in a result proves that index was
        // used.
        std::vector<std::string> t(37);
        t[36] = "(any)";
        *out = list(t);
        return 0;
    }
    return 67;
}

using EvtDescribe = EvtDrive;

TEST_F(EvtDescribe, DescribesEachKind) {
    EvtSeams s;
    s.eventFilePath = evtTestPath;
    s.loadResource = fakeLoad;
    s.folderName = [](uint32_t id, char* out, size_t size) { std::snprintf(out, size, "F%u", id); };
    s.dateTimeText = [](TimeInterval v, char* out, size_t size) { std::snprintf(out, size, "T%lld", static_cast<long long>(v)); };
    evtSetSeams(&s);
    ASSERT_EQ(evtInit(), 0);
    // The reference carries the folder id at byte 0 and the message id from byte 8, seen below as
    // "F4" and "AB00".
    uint8_t ref[26] = {};
    ref[0] = 4;
    ref[8] = 0xAB;
    ASSERT_EQ(evtAddTimer(1000000000, 5, ref), 0);

    TriggerValue folder;
    folder.type = 2;
    folder.folderId = 3;
    TriggerDescription d;
    ASSERT_EQ(evtDescribeTrigger(0, folder, &d), 0);
    EXPECT_STREQ(d.kind, "kind2");
    EXPECT_STREQ(d.detail, "(any)");
    EXPECT_STREQ(d.folder, "F3");

    TriggerValue timer;
    timer.type = kEvtTimer;
    // The value holds only its type; time, folder and message come from the queued timer with
    // number 5. Number 6 was never added, so it is not found.
    ASSERT_EQ(evtDescribeTrigger(5, timer, &d), 0);
    EXPECT_STREQ(d.detail, "T1000000000");
    EXPECT_STREQ(d.time, "F4");
    EXPECT_EQ(std::string(d.msgId).substr(0, 4), "AB00");
    EXPECT_EQ(evtDescribeTrigger(6, timer, &d), kEvtNotFound);

    TriggerValue interval;
    interval.type = kEvtSchedule;
    interval.kind = kEvtScheduleInterval;
    interval.base = 5400;
    // The descriptions before this ran without a preload, so loading the texts ahead is optional.
    ASSERT_EQ(evtLoadTriggerTexts(), 0);
    ASSERT_EQ(evtDescribeTrigger(0, interval, &d), 0);
    EXPECT_STREQ(d.detail, "sched10");
    // An interval is shown in minutes: 5400 / 60 = 90.
    EXPECT_STREQ(d.time, "90");
    evtFreeTriggerTexts();

    TriggerValue ex;
    ex.type = kEvtExchange;
    const uint8_t names[] = {3, 's', 'v', 'c', 0, 2, 'i', 't'};
    std::memcpy(ex.names, names, sizeof names);
    // The three name parts go to detail, folder and extra in order, and the empty middle one stays
    // an empty string.
    ASSERT_EQ(evtDescribeTrigger(0, ex, &d), 0);
    EXPECT_STREQ(d.detail, "svc");
    EXPECT_STREQ(d.folder, "");
    EXPECT_STREQ(d.extra, "it");

    // With a failing loader, both the preload and a description must pass its status on.
    s.loadResource = [](const char*, int16_t, std::vector<uint8_t>*) -> StatusCode { return 67; };
    evtSetSeams(&s);
    EXPECT_EQ(evtLoadTriggerTexts(), 67);
    EXPECT_EQ(evtDescribeTrigger(0, ex, &d), 67);
    ASSERT_EQ(evtTerm(), 0);
}

}  // namespace
