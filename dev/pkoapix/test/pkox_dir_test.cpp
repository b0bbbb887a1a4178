// Directory objects: the request bytes of each export, the name limits
// checked before anything is sent, the group-name enumeration, local
// names, profile entries, the log and the directory-assistance rebuild.

#include <string>

#include "pkox_objects_util.h"

namespace {

using pkoxtest::obj;
using pkoxtest::Peer;
using pkoxtest::unkeyed;

// Calls the directory exports against a scripted peer and compares what they send with stored byte
// vectors. A test queues replies with answer(), whose outer list has one entry per request, then
// calls an export and looks at requests_ and targets_, which hold the bytes sent and where they
// went. The tests count on answer() starting an empty record, so it has to come before the call it
// is for. Exports that take a session start it themselves from a zeroed PkoxNcSession, while the
// others get their address from the caller or look it up.
class Dir : public Peer {};

TEST_F(Dir, SessionRequestsAreTheWireBytes) {
    PkoxObjectUpdate u7{};
    u7.type = 7;
    PkoxObjectUpdate u3{};
    u3.type = 3;
    u3.u.name.word = 0x4242;
    std::strcpy(u3.u.name.name, "member");
    PkoxObjectUpdate u5{};
    u5.type = 5;
    u5.u.names.count = 2;
    std::strcpy(u5.u.names.names[0], "one");
    std::strcpy(u5.u.names.names[1], "three");
    // The update record refers to this array by pointer and length, so the array has to stay alive
    // until the request has been built.
    static const uint8_t bytes[] = {1, 2, 3};
    PkoxObjectUpdate u8{};
    u8.type = 8;
    u8.u.block = {3, bytes};
    PkoxObjectUpdate u10{};
    u10.type = 10;
    u10.u.t10.count = 2;
    std::strcpy(u10.u.t10.names[0], "ab");
    std::strcpy(u10.u.t10.names[1], "cde");
    // Counting values here and in the fields below differ byte by byte, so a swapped, skipped or
    // repeated element changes the request and fails the comparison.
    for (int i = 0; i < 16; ++i) u10.u.t10.block[i] = static_cast<uint8_t>(i);
    std::strcpy(u10.u.t10.name, "nm");
    std::strcpy(u10.u.t10.text, "tx");
    for (int i = 0; i < 8; ++i) u10.u.t10.values[i] = static_cast<uint32_t>(i + 1);
    // The longest object name that is accepted: 63 characters pass here, while 64 give status 1005
    // in the next test.
    const std::string name63(63, 'o');
    PkoxObjectUpdate u1{};
    u1.type = 1;
    {
        PkoxUpdateType1& m = u1.u.t1;
        m.word1 = 1;
        std::strcpy(m.name, "n1");
        m.word2 = 2;
        // The three 16-byte blocks are filled with 0xA1, 0xA2 and 0xA3, which makes a wrong block
        // order visible in the request.
        for (int b = 0; b < 3; ++b) std::memset(m.blocks[b], 0xA1 + b, 16);
        m.bytes1[0] = 1, m.bytes1[1] = 2, m.bytes2[0] = 3, m.bytes2[1] = 4;
        m.value1 = 5;
        m.word3 = 6;
        for (int i = 0; i < 6; ++i) m.six1[i] = static_cast<uint8_t>(i), m.six2[i] = static_cast<uint8_t>(6 + i);
        m.bytes3[0] = 7, m.bytes3[1] = 8;
        m.word4 = 9;
        m.value2 = 10;
        m.word5 = 11;
    }
    PkoxObjectUpdate u2{};
    u2.type = 2;
    u2.u.t2.word1 = 1;
    std::strcpy(u2.u.t2.name, "n2");
    u2.u.t2.word2 = 2;
    std::memset(u2.u.t2.block, 0xB0, 16);
    std::strcpy(u2.u.t2.text, "short");
    PkoxObjectUpdate u9{};
    u9.type = 9;
    std::strcpy(u9.u.shortNames.name, "n9");
    u9.u.shortNames.count = 2;
    std::strcpy(u9.u.shortNames.names[0], "a");
    std::strcpy(u9.u.shortNames.names[1], "bb");

    // The vector name serves twice, as the key of the expected request bytes and as the label of a
    // failure.
    struct Case { const char* vector; std::function<uint16_t(PkoxNcSession*)> call; };
    const Case cases[] = {
        {"update7", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 5, 6, name63.c_str(), &u7); }},
        {"update3", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 1, 2, "obj@grp@org", &u3); }},
        {"update5", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, "obj@grp@org", &u5); }},
        {"update8", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, "obj@grp@org", &u8); }},
        {"update10", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, "obj@grp@org", &u10); }},
        {"update1", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, "obj@grp@org", &u1); }},
        {"update2", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, "obj@grp@org", &u2); }},
        {"update9", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, "obj@grp@org", &u9); }},
        {"rename", [](PkoxNcSession* s) { return PKORENAMESNCOBJ(s, 9, "old@grp@org", "new@grp@org"); }},
        {"move", [](PkoxNcSession* s) { return PKOMOVESNCGROUP(s, "grp@org", std::string(31, 't').c_str(), 0x01020304); }},
    };
    for (const Case& c : cases) {
        answer({{obj("reply_empty")}});
        PkoxNcSession session{};
        EXPECT_EQ(c.call(&session), 0) << c.vector;
        ASSERT_EQ(requests_.size(), 1u) << c.vector;
        // The key in the request depends on the session, so the stored vector is compared by way
        // of unkeyed() and the key is checked by itself on the next line.
        EXPECT_EQ(unkeyed(requests_[0]), obj(c.vector)) << c.vector;
        // The key takes bytes 12 to 15 of the request and must be the one that the call left in
        // the caller's session.
        EXPECT_EQ(requests_[0].substr(12, 4), std::string(reinterpret_cast<char*>(session.key), 4)) << c.vector;
        EXPECT_EQ(targets_[0], pko::ServiceAddress(std::to_array(session.address))) << c.vector;
    }
}

// Each refused call must return its own status and send nothing: 1001 for a null argument, 1005
// for one that is too long, 1017 for a missing session. The pairs of lengths sit on either side of
// a limit: 63 and 64 for object names, 31 and 32 for the target of a move, 47 and 48 for a local
// name.
TEST_F(Dir, NamesAreCheckedBeforeAnythingIsSent) {
    const std::string n63(63, 'a'), n64(64, 'a'), n31(31, 'a'), n32(32, 'a'), n47(47, 'a'), n48(48, 'a');
    // The extra byte gives local48 room for 48 characters and the terminator, one character more
    // than the export accepts.
    char local47[PKOX_LOCAL_NAME_SIZE + 1], local48[PKOX_LOCAL_NAME_SIZE + 1];
    std::strcpy(local47, n47.c_str());
    std::strcpy(local48, n48.c_str());
    char server[PKOX_LOCAL_NAME_SIZE] = "FS1";
    PkoxObjectUpdate u{};
    // Type 7 needs no further fields, as its use in the test above shows, so a refusal can only
    // come from the name or the session.
    u.type = 7;
    uint16_t restart = 1;
    PkoxNameListState state{};
    PkoxObjectUpdate tooMany{};
    tooMany.type = 5;
    // Only the count is over the limit. The names stay empty because the count has to be refused
    // before any of them is used.
    tooMany.u.names.count = PKOX_UPDATE_NAMES_MAX + 1;
    struct Case { const char* what; std::function<uint16_t(PkoxNcSession*)> call; uint16_t status; };
    const Case cases[] = {
        {"update 64", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, n64.c_str(), &u); }, 1005},
        {"update null", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, nullptr, &u); }, 1001},
        {"update no record", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, n63.c_str(), nullptr); }, 1001},
        {"update too many names", [&](PkoxNcSession* s) { return PKOUPDATESNCOBJ(s, 0, 0, n63.c_str(), &tooMany); }, 1005},
        {"rename old 64", [&](PkoxNcSession* s) { return PKORENAMESNCOBJ(s, 0, n64.c_str(), n63.c_str()); }, 1005},
        {"rename new 64", [&](PkoxNcSession* s) { return PKORENAMESNCOBJ(s, 0, n63.c_str(), n64.c_str()); }, 1005},
        {"rename null", [&](PkoxNcSession* s) { return PKORENAMESNCOBJ(s, 0, n63.c_str(), nullptr); }, 1001},
        {"move group 64", [&](PkoxNcSession* s) { return PKOMOVESNCGROUP(s, n64.c_str(), n31.c_str(), 0); }, 1005},
        {"move target 32", [&](PkoxNcSession* s) { return PKOMOVESNCGROUP(s, n63.c_str(), n32.c_str(), 0); }, 1005},
        {"local nc 64", [&](PkoxNcSession* s) { return PKOGETSNCLOCALNAME(s, 0, n64.c_str(), local47, server, 0); }, 1005},
        {"local local 48", [&](PkoxNcSession* s) { return PKOGETSNCLOCALNAME(s, 0, n63.c_str(), local48, server, 0); }, 1005},
        {"local server null", [&](PkoxNcSession* s) { return PKOGETSNCLOCALNAME(s, 0, n63.c_str(), local47, nullptr, 0); }, 1001},
        {"groups server 64", [&](PkoxNcSession* s) { return PKOLISTSNCSVRGROUPS(s, n64.c_str(), &restart, &state, nullptr, 0); }, 1005},
        {"update no session", [&](PkoxNcSession*) { return PKOUPDATESNCOBJ(nullptr, 0, 0, n63.c_str(), &u); }, 1017},
    };
    for (const Case& c : cases) {
        // A good reply is waiting even though none should be needed: a check that let the call
        // through would end in status 0 and a recorded request, and both expectations below would
        // fail.
        answer({{obj("reply_empty")}});
        PkoxNcSession session{};
        EXPECT_EQ(c.call(&session), c.status) << c.what;
        EXPECT_TRUE(requests_.empty()) << c.what;
    }
    // The refused group listing must not use up the restart word, or a corrected second call would
    // not fetch.
    EXPECT_EQ(restart, 1);
    // The limits themselves pass.
    answer({{obj("reply_empty")}, {obj("reply_empty")}});
    // Both calls share this session, so the second one runs on a session that the first has
    // already started.
    PkoxNcSession session{};
    EXPECT_EQ(PKORENAMESNCOBJ(&session, 0, n63.c_str(), n63.c_str()), 0);
    EXPECT_EQ(PKOMOVESNCGROUP(&session, n63.c_str(), n31.c_str(), 0), 0);
    EXPECT_EQ(requests_.size(), 2u);
}

// Status 157 and silence are each followed by one more attempt on a newly started session, and the
// second outcome is final. Two replies of 157 therefore return 157 after two requests, and no
// reply at all returns 155 after two. Status 1033 is returned after the first request.
TEST_F(Dir, ARestartableFailureRestartsTheSessionAndIsNotRetriedTwice) {
    struct Case { std::vector<std::vector<std::string>> replies; uint16_t status; size_t requests; };
    const Case cases[] = {
        {{{obj("reject157")}, {obj("reply_empty")}}, 0, 2},
        {{{obj("reject157")}, {obj("reject157")}}, 157, 2},
        {{{obj("reject1033")}}, 1033, 1},
        {{}, 155, 2},
    };
    for (const Case& c : cases) {
        answer(c.replies);
        pko::resetCallCounts();
        PkoxNcSession session{};
        EXPECT_EQ(PKORENAMESNCOBJ(&session, 9, "old@grp@org", "new@grp@org"), c.status);
        ASSERT_EQ(requests_.size(), c.requests);
        // One session start per request shows that the second attempt does not reuse the session
        // that failed.
        EXPECT_EQ(pko::callCount("PkoStartNcSessionX"), c.requests);
        for (const std::string& r : requests_) EXPECT_EQ(unkeyed(r), obj("rename"));
        // The new session brings a new key, so the two requests differ in bytes 12 to 15 and are
        // otherwise the same.
        if (c.requests == 2) { EXPECT_NE(requests_[0].substr(12, 4), requests_[1].substr(12, 4)); }
    }
}

// Both names are input and output at once. The reply has to be read completely before either is
// overwritten, so that after a failure the caller still holds the pair it passed in.
TEST_F(Dir, LocalNamesReplaceTheCallersOnlyOnSuccess) {
    PkoxNcSession session{};
    char local[PKOX_LOCAL_NAME_SIZE] = "ANN", server[PKOX_LOCAL_NAME_SIZE] = "FS1";
    answer({{obj("reject1033")}});
    EXPECT_EQ(PKOGETSNCLOCALNAME(&session, 3, "ann@sales@acme", local, server, 4), 1033);
    EXPECT_STREQ(local, "ANN");
    EXPECT_STREQ(server, "FS1");
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(unkeyed(requests_[0]), obj("localname"));
    // A reply cut short changes nothing either.
    answer({{obj("localname_reply").substr(0, 10)}});
    EXPECT_EQ(PKOGETSNCLOCALNAME(&session, 3, "ann@sales@acme", local, server, 4), PKOX_E_MALFORMED_REPLY);
    EXPECT_STREQ(local, "ANN");
    answer({{obj("localname_reply")}});
    EXPECT_EQ(PKOGETSNCLOCALNAME(&session, 3, "ann@sales@acme", local, server, 4), 0);
    EXPECT_STREQ(local, "ANNE");
    EXPECT_STREQ(server, "FS2");
}

TEST_F(Dir, NamesAreConvertedInTheLibrarysCopyByTheSessionsMode) {
    // After the mode come the expected call counts of the four converters. In mode 1 the server
    // name goes through 196, the local name through 198 and the Nomenclave name through none,
    // which gives 1, 1, 0, 0. In mode 0 all three go through 196, which gives 3.
    struct Case { uint16_t mode; size_t c196, c198, c199, c200; };
    // Local name: group 2 (Nomenclave name), 3 (local), 1 (server).
    const Case cases[] = {{0, 3, 0, 0, 0}, {1, 1, 1, 0, 0}, {3, 0, 0, 1, 1}, {4, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        answer({{obj("localname_reply")}});
        PkoxNcSession session{};
        session.mode = c.mode;
        char local[PKOX_LOCAL_NAME_SIZE] = "ANN", server[PKOX_LOCAL_NAME_SIZE] = "FS1";
        pko::resetCallCounts();
        EXPECT_EQ(PKOGETSNCLOCALNAME(&session, 3, "ann@sales@acme", local, server, 4), 0);
        EXPECT_EQ(pko::callCount("PkoConvertText196"), c.c196) << c.mode;
        EXPECT_EQ(pko::callCount("PkoConvertText198"), c.c198) << c.mode;
        EXPECT_EQ(pko::callCount("PkoConvertText199"), c.c199) << c.mode;
        EXPECT_EQ(pko::callCount("PkoConvertText200"), c.c200) << c.mode;
    }
}

// A restart word of 1 makes the call fetch the whole list into the state. Later calls hand out one
// name each from there without asking the server, so the caller must keep both the word and the
// state between calls.
TEST_F(Dir, GroupNamesAreHandedOutOnePerCall) {
    PkoxNcSession session{};
    PkoxNameListState state{};
    char buffer[32] = "junk";
    uint16_t restart = 1;

    // A server without groups: the first call ends the list.
    answer({{obj("groups_reply0")}});
    // The end of the list also writes to the caller: the buffer becomes an empty string in place
    // of "junk", and the restart word drops to 0.
    EXPECT_EQ(PKOLISTSNCSVRGROUPS(&session, "FS1", &restart, &state, buffer, sizeof buffer), PKOX_E_LIST_END);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(restart, 0);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(unkeyed(requests_[0]), obj("groups"));

    // A failed fetch keeps the restart word and the state.
    restart = 1;
    answer({{obj("reject1033")}});
    EXPECT_EQ(PKOLISTSNCSVRGROUPS(&session, "FS1", &restart, &state, buffer, sizeof buffer), 1033);
    EXPECT_EQ(restart, 1);
    // More names than the state holds: refused, nothing written.
    answer({{obj("groups_reply65")}});
    EXPECT_EQ(PKOLISTSNCSVRGROUPS(&session, "FS1", &restart, &state, buffer, sizeof buffer), PKOX_E_MALFORMED_REPLY);
    EXPECT_EQ(restart, 1);
    // The count of 65 has to be refused before the state is filled. A partly stored list would be
    // handed out by the next call.
    EXPECT_EQ(state.count, 0);

    answer({{obj("groups_reply2")}});
    struct Step { char* buffer; uint16_t length; uint16_t status; const char* text; };
    // Eight bytes hold the seven characters of "alpha@o" and the terminator, so this step uses the
    // buffer to its last byte.
    char small[8];
    const Step steps[] = {
        {small, sizeof small, 0, "alpha@o"},
        {nullptr, 0, 0, nullptr},           // a null buffer still advances
        {buffer, sizeof buffer, PKOX_E_LIST_END, ""},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(PKOLISTSNCSVRGROUPS(&session, "FS1", &restart, &state, s.buffer, s.length), s.status);
        if (s.text) { EXPECT_STREQ(s.buffer, s.text); }
    }
    // Handing out names does not remove them: after the end both are still in the state, including
    // the one that the null buffer skipped.
    EXPECT_EQ(state.count, 2);
    EXPECT_EQ(std::string(state.names[1]), std::string(31, 'b'));
    EXPECT_EQ(requests_.size(), 1u);
}

// The return value is a result as well as a status: 7 comes with both texts filled, and 0 comes
// with both texts empty.
TEST_F(Dir, AProfileEntryComesFromTheFoundServiceWhenNoAddressIsGiven) {
    char value[PKOX_PROFILE_VALUE_SIZE] = "old", name[PKOX_PROFILE_NAME_SIZE] = "old";
    const std::string key(20, 'k');
    answer({{obj("profile_reply")}});
    pko::resetCallCounts();
    EXPECT_EQ(PKOGETPROFILEENTRY(nullptr, "ann@sales@acme", key.c_str(), 1, 2, 3, value, name), 7);
    EXPECT_STREQ(value, "value");
    EXPECT_STREQ(name, "Entry name");
    ASSERT_EQ(requests_.size(), 1u);
    // This request carries no session key, so it is compared whole, without unkeyed().
    EXPECT_EQ(requests_[0], obj("profile"));
    pko::ServiceAddress found{};
    // The same lookup is repeated here to learn which address the export must have found for
    // itself.
    ASSERT_EQ(pko::PkoFindSvcAddress(19, found, 1, 4, 50000, 69999), 0);
    EXPECT_EQ(targets_[0], found);
    EXPECT_EQ(pko::callCount("PkoConvertText196"), 1u);

    // An empty address is filled; a given one is used as it is.
    uint8_t empty[16] = {};
    answer({{obj("profile_reply_none")}});
    EXPECT_EQ(PKOGETPROFILEENTRY(empty, "ann@sales@acme", "k", 1, 2, 3, value, name), 0);
    EXPECT_EQ(pko::ServiceAddress(std::to_array(empty)), found);
    EXPECT_STREQ(value, "");
    EXPECT_STREQ(name, "");
    answer({{obj("profile_reply")}});
    EXPECT_EQ(PKOGETPROFILEENTRY(address_.data(), "ann@sales@acme", "k", 1, 2, 3, value, name), 7);
    EXPECT_EQ(targets_[0], address_);

    // A value longer than the caller's text, or a failure: texts untouched.
    std::strcpy(value, "kept");
    std::strcpy(name, "kept");
    answer({{obj("profile_reply_long")}});
    // A value that does not fit is refused, not cut. The name stays as it was too, so the length
    // check has to come before the first write.
    EXPECT_EQ(PKOGETPROFILEENTRY(address_.data(), "ann@sales@acme", "k", 1, 2, 3, value, name), PKOX_E_MALFORMED_REPLY);
    answer({{obj("reject1033")}});
    EXPECT_EQ(PKOGETPROFILEENTRY(address_.data(), "ann@sales@acme", "k", 1, 2, 3, value, name), 1033);
    EXPECT_STREQ(value, "kept");
    EXPECT_STREQ(name, "kept");
    EXPECT_EQ(PKOGETPROFILEENTRY(address_.data(), nullptr, "k", 1, 2, 3, value, name), PKOX_E_NAME_NULL);
}

TEST_F(Dir, TheLogRequestCarriesTheDataAndTheReplyReplacesIt) {
    PkoxLogData data{};
    data.length = 3;
    std::memcpy(data.data, "abc", 3);
    answer({{obj("generatelog_reply")}});
    // The record is used in both directions: three bytes "abc" go out, and the eight bytes of "log
    // data" come back together with the new length.
    EXPECT_EQ(PKOGENERATELOG(address_.data(), 11, &data), 0);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], obj("generatelog"));
    EXPECT_EQ(targets_[0], address_);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.data), data.length), "log data");

    data.length = PKOX_LOG_DATA_MAX + 1;
    // Setting an empty script clears the request recorded above, so the check below speaks only
    // for the call with the oversized length.
    answer({});
    EXPECT_EQ(PKOGENERATELOG(address_.data(), 11, &data), PKOX_E_TOO_LONG);
    EXPECT_TRUE(requests_.empty());
}

TEST_F(Dir, TheRebuildGoesToTheDirectoryAssistanceAddress) {
    answer({{obj("reply_empty")}});
    // Byte 1 gets a value that the export does not set itself, so finding 9 in the target proves
    // that this byte was taken over from the caller.
    address_[1] = 9;
    EXPECT_EQ(PKOREBUILDNCDA(address_.data(), 5), 0);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0], obj("rebuild"));
    // Parts 3, unchanged, 1, 23, 0, 0, 0 (numbers little-endian).
    const pko::ServiceAddress expected{3, 9, 1, 0, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(targets_[0], expected);
}

}  // namespace
