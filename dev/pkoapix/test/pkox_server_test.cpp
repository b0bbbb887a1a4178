// Server information: the physical location, the phased slot and
// configuration enumerations with their end records, and the removal of a
// service from its server and from the directory.

#include <string>

#include "pkox_objects_util.h"

namespace {

using pkoxtest::obj;
using pkoxtest::Peer;
using pkoxtest::unkeyed;

// In these tests answer() also starts the recorded requests and targets afresh, so index 0 refers
// to the first request since the latest answer().
class Server : public Peer {};

TEST_F(Server, ThePhysicalLocationFillsTheRecordOnlyOnSuccess) {
    uint8_t identifier[16];
    // Sixteen different values, 100 to 115, so a swapped or missing byte shows up in the request.
    for (int i = 0; i < 16; ++i) identifier[i] = static_cast<uint8_t>(100 + i);
    PkoxPhysicalLocation loc{};
    std::strcpy(loc.name, "kept");
    answer({{obj("reject4000")}});
    EXPECT_EQ(PKOGETPHYSICALLOCATION(address_.data(), identifier, &loc), 4000);
    EXPECT_STREQ(loc.name, "kept");
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], obj("physloc"));
    EXPECT_EQ(targets_[0], address_);

    answer({{obj("physloc_reply")}});
    // A null address makes the call use the default address of service 19, which the next lines
    // look up for comparison.
    EXPECT_EQ(PKOGETPHYSICALLOCATION(nullptr, identifier, &loc), 0);
    pko::ServiceAddress defaultAddress{};
    ASSERT_EQ(pko::PkoDefaultSvcAddress(19, defaultAddress), 0);
    EXPECT_EQ(targets_[0], defaultAddress);
    EXPECT_STREQ(loc.name, "Room 4");
    EXPECT_STREQ(loc.text, "Second floor");
    EXPECT_EQ(loc.bytes[0], 0x12);
    EXPECT_EQ(loc.bytes[1], 0x34);
    // The last byte of the block is checked to show that all sixteen were copied.
    EXPECT_EQ(loc.block[15], 15);
}

// The outcome of one call, with status and cursor beside the record, so a whole enumeration can be
// compared as one list.
struct Slot {
    uint16_t status, cursor, w1, w2, w3, w4;
    std::string name, text;
};

// The cursor and the state start at zero and are handed from call to call, since they carry the
// enumeration's progress. The record is new each time, so nothing in it can come from the call
// before.
std::vector<Slot> runSlots(const uint8_t* address, size_t calls) {
    std::vector<Slot> got;
    uint16_t cursor = 0;
    PkoxEnumState state{};
    for (size_t i = 0; i < calls; ++i) {
        PkoxSlotInfo out;
        // A field the library does not write would show as 0x5555 instead of zero. That is how the
        // tests know that the end record and the failure records are really cleared.
        std::memset(&out, 0x55, sizeof out);
        // Puts a terminator at the end of both texts, so building the strings below stops inside
        // the record even if the library wrote nothing.
        out.name[31] = 0;
        out.text[63] = 0;
        uint16_t s = PKOGETSLOTINFO(address, &cursor, &state, &out);
        got.push_back({s, cursor, out.w1, out.w2, out.w3, out.w4, out.name, out.text});
    }
    return got;
}

// Comparing two vectors of Slot with EXPECT_EQ needs this operator.
bool operator==(const Slot& a, const Slot& b) {
    return a.status == b.status && a.cursor == b.cursor && a.w1 == b.w1 && a.w2 == b.w2 && a.w3 == b.w3 &&
           a.w4 == b.w4 && a.name == b.name && a.text == b.text;
}
// GoogleTest finds this function through the type's namespace and uses it to print a readable
// record when a comparison fails.
void PrintTo(const Slot& s, std::ostream* os) {
    *os << "{" << s.status << " c" << s.cursor << " " << s.w1 << "," << s.w2 << "," << s.w3 << "," << s.w4 << " '"
        << s.name << "' '" << s.text << "'}";
}

TEST_F(Server, SlotsComeFromTheFirstListThenTheSecondThenTheEnd) {
    // The end has status 0 like a good record, so a caller recognises it by the cursor being back
    // at 0.
    const Slot end{0, 0, 0, 0, 0, 0, "", ""};
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> replies;
        std::vector<Slot> want;
    };
    // The cursor counts within one list: 1 and 2 for the first, then 1 again for the second, then
    // 0. An empty first list is passed over within the same call, so that call makes both
    // requests. A failed fetch returns its status with cursor 0 and a cleared record.
    const Case cases[] = {
        {"both lists",
         {{obj("slots1_two")}, {obj("slots2_one")}},
         {{0, 1, 1, 0, 2, 3, "slot one", "text one"},
          {0, 2, 4, 0, 5, 6, "slot two", "text two"},
          {0, 1, 7, 8, 9, 0, "card", "card text"},
          end}},
        {"first list empty",
         {{obj("slots_empty")}, {obj("slots2_one")}},
         {{0, 1, 7, 8, 9, 0, "card", "card text"}, end}},
        {"both empty", {{obj("slots_empty")}, {obj("slots_empty")}}, {end}},
        {"first fetch fails", {{obj("reject4000")}}, {{4000, 0, 0, 0, 0, 0, "", ""}}},
        {"second fetch fails",
         {{obj("slots_empty")}, {obj("reject4000")}},
         {{4000, 0, 0, 0, 0, 0, "", ""}}},
        {"count above its maximum", {{obj("slots1_21")}}, {{PKOX_E_MALFORMED_REPLY, 0, 0, 0, 0, 0, "", ""}}},
    };
    for (const Case& c : cases) {
        answer(c.replies);
        // The number of wanted records also sets the number of calls, so every sequence is
        // followed exactly as far as it is described.
        EXPECT_EQ(runSlots(address_.data(), c.want.size()), c.want) << c.what;
        if (std::string(c.what) == "both lists") {
            // Four calls make just two requests: each list is fetched once and then served from
            // the state.
            ASSERT_EQ(requests_.size(), 2u);
            EXPECT_EQ(requests_[0], obj("slots1"));
            EXPECT_EQ(requests_[1], obj("slots2"));
        }
    }
    // Out of memory for a list ends the enumeration in the same call.
    answer({{obj("slots1_two")}});
    pkoxFailAllocations(1);
    EXPECT_EQ(runSlots(address_.data(), 1), (std::vector<Slot>{{104, 0, 0, 0, 0, 0, "", ""}}));
    // The memory for the list is obtained before the request is sent.
    EXPECT_TRUE(requests_.empty());
}

TEST_F(Server, AStateTheLibraryNeverFilledIsNotFreed) {
    answer({{obj("slots_empty")}, {obj("slots_empty")}});
    PkoxEnumState state;
    static uint8_t junk[8];
    // Phase 0 marks a state that owns nothing yet. The two pointers refer to a static array that
    // did not come from the allocator, so freeing them at the start would be an error.
    state.phase = 0;
    state.first = junk;
    state.second = junk;
    uint16_t cursor = 0;
    PkoxSlotInfo out{};
    EXPECT_EQ(PKOGETSLOTINFO(address_.data(), &cursor, &state, &out), 0);
    EXPECT_EQ(cursor, 0);
    // Both lists are empty, so one call runs through both phases and reaches the end.
    EXPECT_GE(state.phase, 2);
}

TEST_F(Server, TheConfigurationGivesKindOneThenKindTwoThenTheEnd) {
    struct Rec { uint16_t status, cursor, kind; std::string name; uint32_t first, second; };
    // Works like runSlots, carrying one cursor and one state through all calls, but hands over a
    // zeroed record with only the second value marked.
    auto run = [&](size_t calls) {
        std::vector<Rec> got;
        uint16_t cursor = 0;
        PkoxEnumState state{};
        for (size_t i = 0; i < calls; ++i) {
            PkoxSvrConfig out{};
            // The mark separates two outcomes: records of kind two leave this value alone, while
            // the end record sets it to 0.
            out.second = 0xEEEEEEEE;
            uint16_t s = PKOGETSVRCONFIG(address_.data(), &cursor, &state, &out);
            got.push_back({s, cursor, out.kind, out.name, out.first, out.second});
        }
        return got;
    };
    answer({{obj("config_reply")}});
    auto got = run(4);
    // A single reply holds both kinds, so the four calls need one request.
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], obj("config"));
    struct Want { uint16_t cursor, kind; const char* name; uint32_t first, second; };
    // The cursor restarts at 1 when the kind changes from one to two, so the cursor alone does not
    // identify a record; the kind is needed as well.
    const Want want[] = {
        {1, 1, "memory", 640, 1024},
        {2, 1, "disk", 7, 8},
        {1, 2, "users", 0x22221111u, 0xEEEEEEEEu},    // the second value is not written
        {0, 0, "", 0, 0},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].status, 0) << i;
        EXPECT_EQ(got[i].cursor, want[i].cursor) << i;
        EXPECT_EQ(got[i].kind, want[i].kind) << i;
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].first, want[i].first) << i;
        EXPECT_EQ(got[i].second, want[i].second) << i;
    }
    answer({{obj("config_empty")}});
    got = run(1);
    EXPECT_EQ(got[0].kind, 0);
    EXPECT_EQ(got[0].cursor, 0);
    answer({{obj("reject4000")}});
    got = run(1);
    EXPECT_EQ(got[0].status, 4000);
    EXPECT_EQ(got[0].kind, 0);
    // Out of memory for the lists gives 104 and the end record.
    answer({{obj("config_reply")}});
    pkoxFailAllocations(1);
    got = run(1);
    EXPECT_EQ(got[0].status, 104);
    EXPECT_EQ(got[0].kind, 0);
    // As with the slots, memory comes first and a failure there means nothing is sent.
    EXPECT_TRUE(requests_.empty());
}

class Delete : public Peer {
protected:
    void SetUp() override {
        Peer::SetUp();
        ASSERT_EQ(pko::adminSetConfig("server-name", "FS1"), 0);
    }
    // Looks up the expected address through the client itself, in a session of its own that is
    // ended again. The checks are EXPECT because the fatal ASSERT forms cannot be used in a
    // function that returns a value.
    pko::ServiceAddress serverOf(const char* name) {
        PkoxNcSession s{};
        pko::NcSessionRecord r;
        pkoxToClientSession(s, r);
        EXPECT_EQ(pko::PkoStartNcSessionX(0, 0, 0, 0, r), 0);
        pko::ServiceAddress a{};
        EXPECT_EQ(pko::PkoFindServerServiceX(r, name, 7, a), 0);
        pko::PkoEndNcSessionX(r);
        return a;
    }
};

TEST_F(Delete, AServiceIsRemovedFromItsServerThenFromTheDirectory) {
    // The directory places the service on FS2, not on the FS1 set up by the fixture, so the target
    // checks prove that the looked-up server is the one asked.
    ASSERT_EQ(pko::adminSetConfig("service-print@svc@acme", "FS2"), 0);
    struct Case {
        const char* what;
        const char* serverName;
        std::vector<std::vector<std::string>> replies;
        uint16_t status;
        std::vector<std::string> requests;
    };
    // Each reply group answers one step, and the first real failure ends the work: a refusal at
    // the first step leaves one request, at the second two. The directory entry goes last, so it
    // remains when the server refuses. A 5002 from the server lets the removal continue.
    const Case cases[] = {
        {"all steps", nullptr, {{obj("reply_empty")}, {obj("reply_empty")}, {obj("reply_empty")}}, 0,
         {"del23", "del22", "del2"}},
        {"5002 counts as removed", nullptr, {{obj("reject5002")}, {obj("reject5002")}, {obj("reply_empty")}}, 0,
         {"del23", "del22", "del2"}},
        {"the server refuses", nullptr, {{obj("reject4000")}}, 4000, {"del23"}},
        {"the second step fails", nullptr, {{obj("reply_empty")}, {obj("reject4000")}}, 4000, {"del23", "del22"}},
        {"the directory refuses", nullptr, {{obj("reply_empty")}, {obj("reply_empty")}, {obj("reject1033")}}, 1033,
         {"del23", "del22", "del2"}},
    };
    for (const Case& c : cases) {
        answer(c.replies);
        PkoxNcSession session{};
        EXPECT_EQ(PKODELETESVCONSVR(&session, "print@svc@acme", c.serverName), c.status) << c.what;
        // This has to stop the test on a mismatch, because the loop below uses the size of one
        // list to index the other.
        ASSERT_EQ(requests_.size(), c.requests.size()) << c.what;
        // Both sides go through unkeyed() so that the session key does not decide the comparison.
        for (size_t i = 0; i < requests_.size(); ++i) EXPECT_EQ(unkeyed(requests_[i]), unkeyed(obj(c.requests[i]))) << c.what << i;
        if (requests_.size() >= 2) {
            EXPECT_EQ(targets_[0], serverOf("FS2")) << c.what;
            EXPECT_EQ(targets_[1], serverOf("FS2")) << c.what;
        }
        // The third request goes to the address that the call itself stored in the session, which
        // was all zero before.
        if (requests_.size() == 3) { EXPECT_EQ(targets_[2], pko::ServiceAddress(std::to_array(session.address))) << c.what; }
    }
}

TEST_F(Delete, APcBasedServiceLosesOnlyItsDirectoryEntry) {
    // This entry stands where a server name would be. There is no server to ask, so the two server
    // steps are left out and one request remains.
    ASSERT_EQ(pko::adminSetConfig("service-print@svc@acme", "<PC-based>"), 0);
    answer({{obj("reply_empty")}});
    PkoxNcSession session{};
    EXPECT_EQ(PKODELETESVCONSVR(&session, "print@svc@acme", nullptr), 0);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(unkeyed(requests_[0]), obj("del2"));
}

TEST_F(Delete, AServiceTheDirectoryDoesNotKnowIsRemovedFromTheGivenServer) {
    // No directory entry is configured here, so the lookup fails and the given name is used
    // instead. Two groups are enough: with no entry to remove, the directory step is left out.
    answer({{obj("reply_empty")}, {obj("reply_empty")}});
    PkoxNcSession session{};
    char server[16] = "FS3";
    EXPECT_EQ(PKODELETESVCONSVR(&session, "print@svc@acme", server), 0);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0], obj("del23"));
    EXPECT_EQ(requests_[1], obj("del22"));
    EXPECT_EQ(targets_[0], serverOf("FS3"));
    // Without a server name the lookup's status is the answer.
    answer({});
    EXPECT_EQ(PKODELETESVCONSVR(&session, "print@svc@acme", nullptr), pko::kNoSuchService);
    EXPECT_TRUE(requests_.empty());
    // The name limit.
    EXPECT_EQ(PKODELETESVCONSVR(&session, std::string(64, 'a').c_str(), server), PKOX_E_TOO_LONG);
    EXPECT_EQ(PKODELETESVCONSVR(&session, nullptr, server), PKOX_E_NAME_NULL);
    EXPECT_TRUE(requests_.empty());
}

}  // namespace
