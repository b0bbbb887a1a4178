// Print-service administration: the record conversions both ways, paging
// of paper formats, replies larger than the caller's arrays, the status
// map and job start times on the library's clock.

#include <string>

#include "pkox_objects_util.h"

namespace {

using pkoxtest::obj;
using pkoxtest::Peer;

// Runs the print-administration calls against a scripted peer. Each test queues reply groups with
// answer(), makes a call on the shared service record, then compares the returned status, the
// caller's outputs and the recorded request bytes with named vectors. Since answer() also clears
// the recorded requests, every call to it starts a new count, and an empty record afterwards shows
// that a call was refused before anything was sent. Job start times are measured from this
// constant, which the fixture installs as the library's clock.
constexpr int32_t kNow = 804600000;   // 1995-07-01 12:00:00 UTC

class Print : public Peer {
protected:
    // The base class must be set up first: it fills address_, which is copied into the service
    // record here.
    void SetUp() override {
        Peer::SetUp();
        // Filled with AAh so that a field not set below holds an odd value; a call depending on
        // such a field would not pass by finding zeros.
        std::memset(&service_, 0xAA, sizeof service_);
        service_.identity = ClientIdentity{{1, 2, 3, 4, 5, 6}, 0x11223344u, 0x55667788u};
        std::memcpy(service_.address, address_.data(), 16);
        service_.revision = 50001;
        service_.minuteOffset = 30;
        pkoxSetClockForTest([] { return kNow; });
    }
    void TearDown() override {
        // The clock is set for the whole library, so it is put back here and later tests do not
        // inherit the fixed time.
        pkoxSetClockForTest(nullptr);
        Peer::TearDown();
    }
    PkoxPrintService service_;
};

TEST(PrintStatus, TheServicesStatusesAreMapped) {
    struct Case { uint16_t in, out; };
    // The map is applied once, not repeatedly: 518 becomes 522, yet an incoming 522 becomes 554.
    // Statuses without an entry, here 700, 603 and 0, pass through unchanged.
    const Case cases[] = {{518, 522}, {522, 554}, {606, 554}, {610, 554}, {602, 501}, {604, 553},
                          {608, 512}, {618, 512}, {620, 512}, {624, 512}, {614, 506}, {616, 505},
                          {622, 517}, {700, 700}, {0, 0}, {603, 603}};
    for (const Case& c : cases) {
        // The same result is expected at every one of these revisions, including 0.
        for (uint32_t revision : {0u, 50000u, 59999u, 70000u}) {
            EXPECT_EQ(svcMapPrintStatus(revision, c.in), c.out) << c.in << " " << revision;
        }
    }
}

TEST_F(Print, PaperFormatsArePagedSixteenAtATime) {
    PkoxPaper formats[PKOX_PAPER_PAGE];
    uint16_t cursor = 0, count = 99;
    // Both calls get the same reply of twenty formats. The cursor picks the part that is returned:
    // records 0 to 15 first, then 16 to 19.
    answer({{obj("papers20")}, {obj("papers20")}});
    pko::resetCallCounts();
    EXPECT_EQ(PKOGETPAPERFORMATSEX(&service_, &cursor, formats, &count), 0);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(cursor, 16);
    EXPECT_STREQ(formats[15].name, "paper15");
    EXPECT_EQ(formats[15].a, 115);      // the wire's second value
    EXPECT_EQ(formats[15].b, 15);
    // One conversion for each format returned, not for each of the twenty received. The counters
    // are reset just before the call so that earlier conversions do not add to the sum.
    EXPECT_EQ(pko::callCount("PkoConvertText200"), 16u);
    EXPECT_EQ(PKOGETPAPERFORMATSEX(&service_, &cursor, formats, &count), 0);
    // 20 - 16 = 4 formats are left, and the cursor goes back to 0 to mark the end of the list.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(cursor, 0);
    EXPECT_STREQ(formats[0].name, "paper16");
    EXPECT_STREQ(formats[3].name, "paper19");
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0], obj("papers"));

    // A failure leaves the array and cursor; the count is 0.
    answer({{obj("reject602")}});
    cursor = 16;
    count = 7;
    // The service's 602 reaches the caller as 501, as in the status map.
    EXPECT_EQ(PKOGETPAPERFORMATSEX(&service_, &cursor, formats, &count), 501);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cursor, 16);
}

TEST_F(Print, PaperFormatChangesSendTheWireFormat) {
    PkoxPaper p{};
    std::strcpy(p.name, "A4");
    p.a = 1;
    p.b = 2;
    PkoxPaper longName{};
    // Sixty-three letters; the terminator comes from the record's zero initialisation.
    std::memset(longName.name, 'A', 63);
    longName.a = 1;
    longName.b = 2;
    struct Case { const char* vector; std::function<uint16_t()> call; };
    const Case cases[] = {
        {"paper_add", [&] { return PKOADDPAPERFORMAT(&service_, &longName); }},
        {"paper_change", [&] { return PKOCHANGEPAPERFORMAT(&service_, &p); }},
        {"paper_delete", [&] { return PKODELETEPAPERFORMAT(&service_, &p); }},
    };
    for (const Case& c : cases) {
        // Queued inside the loop because answer() also clears requests_; otherwise the count of 1
        // below would fail from the second case on.
        answer({{obj("reply_empty")}});
        EXPECT_EQ(c.call(), 0) << c.vector;
        ASSERT_EQ(requests_.size(), 1u);
        EXPECT_EQ(requests_[0], obj(c.vector)) << c.vector;
        // The request goes to the address held in the service record, which SetUp copied from
        // address_.
        EXPECT_EQ(targets_[0], address_);
    }
}

TEST_F(Print, QueuePropertiesReadAndWriteListsTwoAndThree) {
    uint32_t v3 = 0, v4 = 0;
    PkoxPsNames n1, n2;
    // Filled with 'z' so that the empty names expected at positions 2 to 4 must have been written
    // by the call.
    std::memset(&n1, 'z', sizeof n1);
    answer({{obj("queue_reply")}});
    EXPECT_EQ(PKOGETPSQUEUEPROPERTIES(&service_, &v3, &v4, &n1, &n2), 0);
    EXPECT_STREQ(n2.names[0], "c");
    EXPECT_STREQ(n2.names[1], "");
    EXPECT_EQ(requests_[0], obj("queue_get"));
    EXPECT_EQ(v3, 3u);
    EXPECT_EQ(v4, 4u);
    EXPECT_STREQ(n1.names[0], "a");
    EXPECT_STREQ(n1.names[1], "b");
    for (int i = 2; i < 5; ++i) EXPECT_STREQ(n1.names[i], "");

    // Only value3 given: everything else goes back as it was.
    uint32_t nv3 = 99;
    // A set takes two exchanges: it fetches the current properties, replaces the values whose
    // pointers are not null, and sends the whole record back. Hence two reply groups.
    answer({{obj("queue_reply")}, {obj("reply_empty")}});
    EXPECT_EQ(PKOSETPSQUEUEPROPERTIES(&service_, &nv3, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0], obj("queue_get"));
    EXPECT_EQ(requests_[1], obj("queue_set_v3"));

    uint32_t a = 5, b = 6;
    PkoxPsNames s1{}, s2{};
    std::strcpy(s1.names[0], "x");
    std::strcpy(s1.names[2], "after the end");    // not sent: the list ends at the empty name
    // Five names fill the list, so no empty name ends it and the sender has to stop at the array's
    // bound.
    const char* five[] = {"p", "q", "r", "s", "t"};
    for (int i = 0; i < 5; ++i) std::strcpy(s2.names[i], five[i]);
    answer({{obj("queue_reply")}, {obj("reply_empty")}});
    EXPECT_EQ(PKOSETPSQUEUEPROPERTIES(&service_, &a, &b, &s1, &s2), 0);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[1], obj("queue_set_all"));

    // A failed fetch sends nothing more.
    answer({{obj("reject1033")}});
    EXPECT_EQ(PKOSETPSQUEUEPROPERTIES(&service_, &a, &b, &s1, &s2), 1033);
    EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(Print, FiltersAreConvertedBothWays) {
    PkoxFilter filters[PKOX_PRINT_FILTERS_MAX];
    // The 55h filling leaves no zero bytes behind, so the strings compared below end only where
    // the call terminated them.
    std::memset(filters, 0x55, sizeof filters);
    // The cursor is both input and output: 3 goes in and 7, the position to continue from, comes
    // back.
    uint16_t cursor = 3, count = 0;
    answer({{obj("filters_reply")}});
    EXPECT_EQ(PKOGETPRINTFILTERS(&service_, &cursor, filters, &count), 0);
    EXPECT_EQ(requests_[0], obj("filters"));
    EXPECT_EQ(cursor, 7);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(filters[1].type, 4);
    EXPECT_STREQ(filters[1].name, "f2");
    EXPECT_EQ(filters[1].first, 21u);
    EXPECT_EQ(filters[1].second, 22u);
    EXPECT_STREQ(filters[1].text, "u2");
    EXPECT_STREQ(filters[1].text2, "u3");

    // More filters than the caller's array holds: refused, nothing written.
    answer({{obj("filters_reply17")}});
    cursor = 3;
    EXPECT_EQ(PKOGETPRINTFILTERS(&service_, &cursor, filters, &count), PKOX_E_MALFORMED_REPLY);
    // The cursor keeps its 3 and the count becomes 0, while the first record still holds "f1" from
    // the previous call.
    EXPECT_EQ(cursor, 3);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(filters[0].name, "f1");

    PkoxFilter f{};
    f.type = 2;
    std::strcpy(f.name, "flt");
    f.first = 1;
    std::memset(f.text, 't', 40);
    std::strcpy(f.text2, "long text");
    static const uint8_t data[] = {'D', 'A', 'T', 'A'};
    struct Case { const char* vector; uint16_t type; uint16_t status; };
    // The type argument decides, not f.type, which stays 2 throughout. Types 3 and 2 are sent; 5
    // and 0 give status 1 without a request, which the null vector stands for.
    for (const Case& c : {Case{"filter_add3", 3, 0}, Case{"filter_add2", 2, 0}, Case{nullptr, 5, 1}, Case{nullptr, 0, 1}}) {
        answer({{obj("reply_empty")}});
        EXPECT_EQ(PKOADDPRINTFILTER(&service_, &f, c.type, 4, data), c.status) << c.type;
        if (c.vector) {
            ASSERT_EQ(requests_.size(), 1u);
            EXPECT_EQ(requests_[0], obj(c.vector));
        } else {
            EXPECT_TRUE(requests_.empty());
        }
    }
    answer({{obj("reply_empty")}});
    EXPECT_EQ(PKODELETEPRINTFILTER(&service_, &f), 0);
    EXPECT_EQ(requests_[0], obj("filter_delete"));
}

TEST_F(Print, DestinationsAreConvertedBothWays) {
    PkoxDestSummary dests[PKOX_PRINT_DESTS_MAX];
    uint16_t cursor = 0, count = 0;
    answer({{obj("dests_reply")}});
    EXPECT_EQ(PKOGETPRINTDESTLIST(&service_, &cursor, dests, &count), 0);
    EXPECT_EQ(requests_[0], obj("dests"));
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(dests[0].name, "LPT");
    EXPECT_EQ(dests[0].value, 9);
    EXPECT_STREQ(dests[0].text, "dest text");
    EXPECT_STREQ(dests[0].paper, "Letter");

    PkoxDestination d;
    std::memset(&d, 0x55, sizeof d);
    uint16_t length = 0;
    // The call is told that the buffer holds 3 bytes; the EEh in the fourth shows any write past
    // that.
    uint8_t data[4] = {0, 0, 0, 0xEE};
    answer({{obj("dest_reply")}});
    EXPECT_EQ(PKOGETPRINTDESTINFO(&service_, "LPT", 3, &d, &length, data), 0);
    EXPECT_EQ(requests_[0], obj("dest_get"));
    EXPECT_STREQ(d.name, "LPT");
    EXPECT_STREQ(d.paper, "Letter");
    EXPECT_EQ(d.settings[0], 1);
    EXPECT_EQ(d.settings[12], 13);
    EXPECT_STREQ(d.text, "dt");
    EXPECT_STREQ(d.text2, "dt2");
    // The length is that of the service's data, 10, although only three bytes fitted. A caller can
    // tell from it that the data was cut.
    EXPECT_EQ(length, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), std::string("012\xEE", 4));  // not terminated

    static const uint8_t set[] = {'x', 'y', 'z'};
    answer({{obj("reply_empty")}});
    // Sends the record just read, so the expected vector depends on the values of dest_reply.
    EXPECT_EQ(PKOSETPRINTDESTINFO(&service_, &d, 3, set), 0);
    EXPECT_EQ(requests_[0], obj("dest_set"));
    answer({{obj("reply_empty")}});
    EXPECT_EQ(PKODELETEPRINTDEST(&service_, "LPT"), 0);
    EXPECT_EQ(requests_[0], obj("dest_delete"));
    answer({});
    // A name of 64 characters is refused before any request; no reply is queued because none
    // should be needed.
    EXPECT_EQ(PKODELETEPRINTDEST(&service_, std::string(64, 'd').c_str()), PKOX_E_TOO_LONG);
    EXPECT_TRUE(requests_.empty());
}

TEST_F(Print, JobStartTimesFollowTheLibrarysClock) {
    struct Case { uint32_t job; int32_t start; uint16_t status; const char* vector; };
    // Job 10000 is accepted and 10001 refused. A start in the past is allowed, and one ahead must
    // be less than a day away: 86399 seconds pass, 86400 do not.
    const Case cases[] = {
        {10001, kNow + 60, 554, nullptr},               // 522, mapped as every status
        {10000, kNow - 1, 0, "job_start_past"},
        {7, kNow + 3600, 0, "job_start_ahead"},
        {7, kNow + 86400, 554, nullptr},
        {7, kNow + 86399, 0, nullptr},
    };
    for (const Case& c : cases) {
        answer({{obj("reply_empty")}});
        EXPECT_EQ(PKOSETPRINTJOBSTARTTIMEALT(&service_, c.job, c.start), c.status) << c.job << " " << c.start;
        // The last case succeeds but has no vector, so only its status is checked. A refused case
        // must have sent nothing.
        if (c.vector) {
            ASSERT_EQ(requests_.size(), 1u);
            EXPECT_EQ(requests_[0], obj(c.vector));
        } else if (c.status) {
            EXPECT_TRUE(requests_.empty());
        }
    }
}

TEST_F(Print, AJobsDestinationStatusCopiesItsFourFields) {
    PkoxJobStatus st{};
    // Marks the record, so that the failing call can be seen to leave it alone before the second
    // call overwrites it.
    std::strcpy(st.text1, "kept");
    answer({{obj("reject1033")}});
    EXPECT_EQ(PKOGETPRINTJOBDESTSTATUS(&service_, 42, &st), 1033);
    EXPECT_STREQ(st.text1, "kept");
    EXPECT_EQ(requests_[0], obj("job_status"));
    answer({{obj("job_status_reply")}});
    EXPECT_EQ(PKOGETPRINTJOBDESTSTATUS(&service_, 42, &st), 0);
    EXPECT_STREQ(st.text1, "text one");
    EXPECT_STREQ(st.text2, "text two");
    EXPECT_EQ(st.value, 77u);
    EXPECT_STREQ(st.text3, "text three");
}

}  // namespace
