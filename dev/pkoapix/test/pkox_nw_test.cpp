// The vendor's service on NetWare servers: the port and its cache, batch
// enumerations, volumes, account data, volume limits and the administrator
// check before every change.

#include <string>

#include "pkox_objects_util.h"

namespace {

using pkoxtest::obj;
using pkoxtest::Peer;

// Longer than 15 characters: names made from it use its first 15.
const char kServer[] = "NWSERVER1234567890";

// Holds what the tests share: port_, the address each lookup is compared with, and session_, which
// starts zeroed. The framework builds a new fixture for each test, so a test may change
// session_.mode without affecting the others.
class Nw : public Peer {
protected:
    void SetUp() override {
        Peer::SetUp();
        // The entry is the lower-case form of kServer cut to 15 characters, nwserver1234567. Calls
        // made with the full name find it only if they cut the name the same way.
        ASSERT_EQ(pko::adminSetConfig("service-ky@nwserver1234567@netware_servers", "NW1"), 0);
        ASSERT_EQ(pko::adminAddUser("bob@sales@acme", "Bob"), 0);
        // The expected address is fetched by server name through a session of its own, so it does
        // not come from PKOGETNWPORT, the function compared with it later.
        pko::NcSessionRecord r;
        ASSERT_EQ(pko::PkoStartNcSessionX(0, 0, 0, 0, r), 0);
        ASSERT_EQ(pko::PkoFindServerServiceX(r, "NW1", 7, port_), 0);
        pko::PkoEndNcSessionX(r);
    }
    // Kept out of SetUp because the test of changes needs to see the refusal first. The list name
    // uses the same 15 characters of the server name.
    void makeAdmin() {
        ASSERT_EQ(pko::adminAddList("AdminList@NWSERVER1234567@NetWare Servers", {"ann@sales@acme"}), 0);
    }
    pko::ServiceAddress port_{};
    PkoxNcSession session_{};
};

// A cache of zeros counts as not looked up yet. The first call fills both the cache and the port
// and makes one lookup; the second must deliver the port from the cache while the lookup count
// stays at 1.
TEST_F(Nw, ThePortIsLookedUpOnlyWhenTheCacheIsEmpty) {
    uint8_t cache[16] = {}, port[16] = {};
    pko::resetCallCounts();
    EXPECT_EQ(PKOGETNWPORT(&session_, kServer, cache, port), 0);
    EXPECT_EQ(pko::ServiceAddress(std::to_array(port)), port_);
    EXPECT_EQ(pko::ServiceAddress(std::to_array(cache)), port_);
    EXPECT_EQ(pko::callCount("PkoFindNamedServiceX"), 1u);
    // Without this the last comparison would pass on the bytes left by the first call, even if the
    // cached path wrote nothing.
    std::memset(port, 0, sizeof port);
    EXPECT_EQ(PKOGETNWPORT(&session_, kServer, cache, port), 0);
    EXPECT_EQ(pko::callCount("PkoFindNamedServiceX"), 1u);
    EXPECT_EQ(pko::ServiceAddress(std::to_array(port)), port_);
    // A server the directory does not know: the cache is left empty.
    uint8_t other[16] = {};
    EXPECT_NE(PKOGETNWPORT(&session_, "OTHER", other, port), 0);
    EXPECT_EQ(pko::ServiceAddress(std::to_array(other)), pko::ServiceAddress{});
    // The cache is filled by now, so this also shows that the session is checked for null before
    // the cached address is used.
    EXPECT_EQ(PKOGETNWPORT(nullptr, kServer, cache, port), PKOX_E_ARGUMENT_NULL);
}

// The enumerator hands out one entry per call from the batch kept in state and fetches again when
// that batch is used up. The restart word starts it over and is set to 0 once it has been taken.
TEST_F(Nw, ProgramsComeInBatchesUntilTheLastOne) {
    PkoxBatchEnumState state;
    // Rubbish in the state must do no harm: a restart word of 1 makes the call set the state up
    // itself.
    std::memset(&state, 0x33, sizeof state);
    uint16_t restart = 1;
    PkoxNwProgram out;
    answer({{obj("programs_batch1")}, {obj("programs_batch2")}});
    struct Step { uint16_t status; const char* name; uint16_t value; };
    // The end is reported as an empty name and a zero value with status 0, not as an error, and a
    // further call past the end gives the same.
    const Step steps[] = {{0, "NWPRG", 1}, {0, "SECOND", 2}, {0, "LAST", 3}, {0, "", 0}, {0, "", 0}};
    for (const Step& s : steps) {
        // The filler makes sure that the empty name and the zero at the end are really written by
        // the call.
        std::memset(&out, 0x55, sizeof out);
        EXPECT_EQ(PKOGETNWSVRPROGRAMS(&session_, 0, kServer, &restart, &state, &out), s.status) << s.name;
        EXPECT_STREQ(out.name, s.name);
        EXPECT_EQ(out.value, s.value) << s.name;
    }
    EXPECT_EQ(restart, 0);
    // Five calls cost two requests. The two calls past the end send nothing, since the second
    // batch was marked as the last.
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0], obj("programs_first"));
    EXPECT_EQ(requests_[1], obj("programs_next"));
    EXPECT_EQ(targets_[0], port_);

    struct Case { const char* what; std::vector<std::vector<std::string>> replies; uint16_t status; };
    const Case cases[] = {
        {"only batch empty", {{obj("programs_empty_last")}}, 0},
        {"batch above its maximum", {{obj("programs_11")}}, PKOX_E_MALFORMED_REPLY},
        {"fetch fails", {{obj("reject1033")}}, 1033},
    };
    // Setting restart to 1 again drops whatever the case before left in state, so the cases do not
    // depend on their order.
    for (const Case& c : cases) {
        answer(c.replies);
        restart = 1;
        std::memset(&out, 0x55, sizeof out);
        EXPECT_EQ(PKOGETNWSVRPROGRAMS(&session_, 0, kServer, &restart, &state, &out), c.status) << c.what;
        if (c.status == 0) { EXPECT_STREQ(out.name, "") << c.what; }
        if (c.status) {
            EXPECT_EQ(state.count, 0) << c.what;       // as the restart left it
            EXPECT_EQ(state.lastBatch, 0) << c.what;
        }
    }
    // The lookup failing keeps the restart word.
    restart = 1;
    EXPECT_NE(PKOGETNWSVRPROGRAMS(&session_, 0, "UNKNOWN", &restart, &state, &out), 0);
    EXPECT_EQ(restart, 1);
    EXPECT_EQ(PKOGETNWSVRPROGRAMS(&session_, 0, kServer, nullptr, &state, &out), PKOX_E_ARGUMENT_NULL);
}

// Follows the conversion counter through one service and the end marker: it rises to 1 for the
// service's name and stays there when the end is reported.
TEST_F(Nw, ServicesAreConvertedByGroupFour) {
    PkoxBatchEnumState state{};
    uint16_t restart = 1;
    PkoxNwService out;
    answer({{obj("services_batch")}});
    // The mode has to be in the session before the call, as the name is converted while the entry
    // is being handed out.
    session_.mode = 3;
    pko::resetCallCounts();
    EXPECT_EQ(PKOGETNWSVRSVCS(&session_, 0, kServer, &restart, &state, &out), 0);
    EXPECT_EQ(requests_[0], obj("services_first"));
    EXPECT_STREQ(out.name, "mail@svc@acme");
    EXPECT_EQ(out.value, 9);
    EXPECT_EQ(pko::callCount("PkoConvertText198"), 1u);
    EXPECT_EQ(PKOGETNWSVRSVCS(&session_, 0, kServer, &restart, &state, &out), 0);
    EXPECT_STREQ(out.name, "");
    EXPECT_EQ(pko::callCount("PkoConvertText198"), 1u);
}

// The continuation goes in and comes out through the same variable, and the entries are written to
// the caller's buffer. Both change on success alone.
TEST_F(Nw, VolumesFillTheCallersEntriesOnSuccess) {
    uint8_t volumes[PKOX_NW_VOLUMES_SIZE] = {};
    uint32_t continuation = 5;
    for (uint16_t alt : {0, 1}) {
        answer({{obj("vols_reply")}});
        // The round before left 6 here, and the expected request was made with 5, so it is set
        // back for each round.
        continuation = 5;
        EXPECT_EQ(PKOGETNWSVRVOLS(&session_, nullptr, alt, kServer, &continuation, volumes), 0);
        EXPECT_EQ(requests_[0], obj(alt ? "vols_alt" : "vols"));
        EXPECT_EQ(continuation, 6u);
        // Byte 511 should hold 511 % 256 = 255, which shows that the copy gets as far as the 512th
        // byte and does not stop early.
        EXPECT_EQ(volumes[511], 511 % 256);
    }
    // A reply cut to 100 bytes is refused as a whole: no part of it reaches volumes, and the
    // continuation stays at 5, so the caller can ask again from the same place.
    answer({{obj("vols_reply").substr(0, 100)}});
    std::memset(volumes, 0, sizeof volumes);
    continuation = 5;
    EXPECT_EQ(PKOGETNWSVRVOLS(&session_, nullptr, 0, kServer, &continuation, volumes), PKOX_E_MALFORMED_REPLY);
    EXPECT_EQ(continuation, 5u);
    EXPECT_EQ(volumes[1], 0);
}

TEST_F(Nw, AccountDataIsReadInTwoCalls) {
    // Room for seven characters and the terminator, which "Bob's a" fills exactly.
    char text[8];
    // No expected result is 9, so a checked output that the call forgets to write shows up.
    uint32_t first = 9, second = 9, third = 9, fourth = 9, bit = 9, fifth = 9;
    uint16_t again = 9;
    answer({{obj("userinfo_reply")}, {obj("userinfo_reply")}});
    EXPECT_EQ(PKOGETNWUSERINFO(&session_, nullptr, kServer, "bob@sales@acme", text, sizeof text, &first, &second,
                               &third, &again, &fourth, &bit, &fifth), 0);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0], obj("userinfo_2229"));
    EXPECT_EQ(requests_[1], obj("userinfo_2"));
    EXPECT_STREQ(text, "Bob's a");
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(third, 3u);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(fourth, 4u);
    EXPECT_EQ(bit, 1u);
    EXPECT_EQ(fifth, 5u);
    // A failure writes the cleared record.
    answer({{obj("reject1033")}});
    // The outputs passed as null are optional and are skipped. The text, by contrast, still has to
    // be cleared when the call fails.
    EXPECT_EQ(PKOGETNWUSERINFO(&session_, nullptr, kServer, "bob@sales@acme", text, sizeof text, &first, nullptr,
                               nullptr, &again, nullptr, &bit, nullptr), 1033);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(again, 0);
    // Once the first request is refused the second is not sent.
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_EQ(PKOGETNWUSERINFO(&session_, nullptr, kServer, nullptr, text, sizeof text, &first, nullptr, nullptr,
                               &again, nullptr, &bit, nullptr), PKOX_E_ARGUMENT_NULL);
}

TEST_F(Nw, ChangesNeedTheCallerInTheAdministratorList) {
    // A reply is ready, so an empty requests_ afterwards means that the refusal came before
    // anything was sent, not that sending failed.
    answer({{obj("reply_empty")}});
    EXPECT_EQ(PKOSETNWUSERINFO(&session_, nullptr, kServer, "bob@sales@acme", "new text", 7, 8, 1), PKOX_E_NOT_ADMIN);
    EXPECT_EQ(PKOSETNWUSERVOLUSAGE(&session_, nullptr, kServer, "bob@sales@acme", "SYS", 1, 0, 10), PKOX_E_NOT_ADMIN);
    EXPECT_TRUE(requests_.empty());
    makeAdmin();
    // vector names the request each call must produce. The calls are wrapped in lambdas so that
    // they run after the reply for their row has been set up.
    struct Case { const char* vector; std::function<uint16_t()> call; };
    const Case cases[] = {
        {"usersetinfo", [&] { return PKOSETNWUSERINFO(&session_, nullptr, kServer, "bob@sales@acme", "new text", 7, 8, 1); }},
        {"usersetinfo_notext", [&] { return PKOSETNWUSERINFO(&session_, nullptr, kServer, "bob@sales@acme", nullptr, 7, 8, 0); }},
        {"volset3", [&] { return PKOSETNWUSERVOLUSAGE(&session_, nullptr, kServer, "bob@sales@acme", "SYS", 0, 1, 10); }},
        {"volset_none", [&] { return PKOSETNWUSERVOLUSAGE(&session_, nullptr, kServer, "bob@sales@acme", "SYS", 0, 0, 10); }},
    };
    for (const Case& c : cases) {
        answer({{obj("userinfo_reply")}});
        EXPECT_EQ(c.call(), 0) << c.vector;
        ASSERT_EQ(requests_.size(), 1u) << c.vector;
        EXPECT_EQ(requests_[0], obj(c.vector)) << c.vector;
        EXPECT_EQ(targets_[0], port_);
    }
}

// The reply counts blocks and the caller gets four times as much: 25 blocks become a limit of 100.
// The value for no limit must not be multiplied, since 0xFFFFFFFF times 4 would wrap to 0xFFFFFFFC
// and look like a real limit.
TEST_F(Nw, VolumeUsageCountsInBlocksOfFour) {
    struct Case { const char* reply; uint16_t status; uint32_t set, limit, inUse; };
    const Case cases[] = {
        {"volusage_reply0", 0, 0, 0, 8},
        {"volusage_reply25", 0, 1, 100, 12},
        {"volusage_reply_none", 0, 0, 0xFFFFFFFFu, 12},   // no limit stays no limit
        {"reject1033", 1033, 0, 0, 0},
    };
    for (const Case& c : cases) {
        answer({{obj(c.reply)}});
        // The refused row expects zeros, so these nines also show that the outputs are cleared on
        // failure.
        uint32_t set = 9, limit = 9, inUse = 9;
        // The temporary string lives until the whole call expression ends, so its pointer stays
        // valid during the call.
        EXPECT_EQ(PKOGETNWUSERVOLUSAGE(&session_, nullptr, kServer, "bob@sales@acme", std::string(20, 'S').c_str(),
                                       &set, &limit, &inUse), c.status) << c.reply;
        EXPECT_EQ(requests_[0], obj("volusage")) << c.reply;
        EXPECT_EQ(set, c.set) << c.reply;
        EXPECT_EQ(limit, c.limit) << c.reply;
        EXPECT_EQ(inUse, c.inUse) << c.reply;
    }
}

TEST_F(Nw, NomenclaveNamesMapToNetWareNames) {
    // On failure the caller's name must stay as it was, unlike PKOGETNWUSERINFO, which clears its
    // text.
    char name[64] = "kept";
    answer({{obj("reject1033")}});
    EXPECT_EQ(kyMapNcNameToNwName(port_.data(), "*@*@bob", name), 1033);
    EXPECT_STREQ(name, "kept");
    EXPECT_EQ(requests_[0], obj("mapname"));
    answer({{obj("mapname_reply")}});
    EXPECT_EQ(kyMapNcNameToNwName(port_.data(), "*@*@bob", name), 0);
    EXPECT_STREQ(name, "BOB");
}

}  // namespace
