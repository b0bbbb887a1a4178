// The NetWare connection record: server and handle, login on demand with
// the stored password (upper case first, then as stored), the adopted
// connection, the restricted flag, the user's id and the workstation's
// connections.

#include <string>

#include "pkox_nwfake_util.h"

namespace {

using pkoxtest::kAnnId;
using pkoxtest::localNameReply;
using pkoxtest::NwSide;

class Conn : public NwSide {};

// Follows one record through its changes. A new server name drops the handle and the restricted
// answer, and a new handle drops the server name, so the two do not end up describing different
// connections.
TEST_F(Conn, ARecordStartsEmptyAndFollowsItsServerAndHandle) {
    enable();
    PkoxNwConn r;
    // The filler shows that PKOINITNWCONN sets the fields itself and does not rely on memory that
    // happens to be zero.
    std::memset(&r, 0x5A, sizeof r);
    PKOINITNWCONN(&session_, &r);
    EXPECT_EQ(r.session, &session_);
    EXPECT_EQ(r.handle, 0);
    EXPECT_EQ(r.printType, 0);
    // -1 means not asked yet; 0 and 1 are answers.
    EXPECT_EQ(r.restricted, -1);
    EXPECT_STREQ(r.server, "");
    EXPECT_EQ(PKOGETNWCONNNCSESSION(&r), &session_);
    for (uint8_t b : r.port) EXPECT_EQ(b, 0);

    uint16_t handle = 9;
    // With neither a handle nor a server name there is nothing to log in to, and the caller's
    // handle is set to 0, not left at 9.
    EXPECT_EQ(PKOGETNWCONNCONNECTION(&r, &handle), PKOX_E_NO_CONNECTION);
    EXPECT_EQ(handle, 0);

    struct Case { const char* name; uint16_t status; };
    // The field takes 47 characters and a terminator, so 47 is the longest name that fits and 48
    // the shortest that does not. The strings are named variables because the cases keep pointers
    // into them.
    const std::string long47(47, 'L'), long48(48, 'S');
    const Case cases[] = {
        {"FS1", 0},
        {long47.c_str(), 0},
        {long48.c_str(), PKOX_E_SERVER_TOO_LONG},   // stored cut all the same
    };
    for (const Case& c : cases) {
        PKOINITNWCONN(&session_, &r);
        EXPECT_EQ(PKOSETNWCONNSERVER(&r, c.name), c.status);
        EXPECT_EQ(std::string(r.server), std::string(c.name).substr(0, 47));
    }
    // The same name in another case keeps the connection; another name
    // drops it without logging out.
    PKOINITNWCONN(&session_, &r);
    PKOSETNWCONNSERVER(&r, "FS1");
    uint16_t h = connectAs(0, kAnnId);
    // Put into the record by hand, so that no login takes place and the effect of the server name
    // can be seen alone.
    r.handle = h;
    r.restricted = 0;
    EXPECT_EQ(PKOSETNWCONNSERVER(&r, "fs1"), 0);
    EXPECT_EQ(r.handle, h);
    EXPECT_EQ(r.restricted, 0);
    EXPECT_STREQ(r.server, "FS1");
    EXPECT_EQ(PKOSETNWCONNSERVER(&r, "FS2"), 0);
    EXPECT_EQ(r.handle, 0);
    EXPECT_EQ(r.restricted, -1);
    // Changing the server clears the handle in the record while the connection itself lives on.
    // Whoever made it still has to log it out.
    EXPECT_EQ(fake().connections.size(), 1u);
    EXPECT_EQ(calls("NWLogoutFromFileServer"), 0);

    // A new handle forgets the server, which is then read from NetWare.
    EXPECT_EQ(PKOSETNWCONNCONNECTION(&r, h), 0);
    EXPECT_STREQ(r.server, "");
    char server[48] = "x";
    EXPECT_EQ(PKOGETNWCONNSERVER(&r, server, sizeof server), 0);
    EXPECT_STREQ(server, "FS1");
    // Three bytes take two characters and the terminator. The name is cut without an error, so the
    // status does not tell the caller about it.
    EXPECT_EQ(PKOGETNWCONNSERVER(&r, server, 3), 0);
    EXPECT_STREQ(server, "FS");
    // Two reads needed one question to NetWare, as the first stored the name in the record.
    EXPECT_EQ(calls("NWGetConnectionStatus"), 1);
    // The setter takes any handle without asking NetWare. That 77 is no connection comes out when
    // the name is read, and the caller's buffer is then emptied.
    PKOSETNWCONNCONNECTION(&r, 77);
    EXPECT_EQ(PKOGETNWCONNSERVER(&r, server, sizeof server), nw::kNwBadConnection);
    EXPECT_STREQ(server, "");
}

// Runs a whole login for each pair of server password and stored password and compares the
// attempts in their order. When the stored password is already in upper case both forms are the
// same, so just one attempt is made.
TEST_F(Conn, LoginTriesTheUpperCasePasswordThenTheStoredOne) {
    struct Case {
        const char* what;
        const char* serverPassword;
        const char* storedPassword;     // null: no password item
        uint16_t status;
        std::vector<std::string> tried;
    };
    const Case cases[] = {
        {"mixed case", "Secret9", "Secret9", 0, {"SECRET9", "Secret9"}},
        {"upper case accepted", "SECRET9", "Secret9", 0, {"SECRET9"}},
        {"upper case stored", "ABC", "ABC", 0, {"ABC"}},
        {"wrong", "other", "Secret9", nw::kNwBadPassword, {"SECRET9", "Secret9"}},
        {"wrong upper", "other", "ABC", nw::kNwBadPassword, {"ABC"}},
        {"no item", "x", nullptr, PKOX_E_NO_PASSWORD_ITEM, {}},
    };
    for (const Case& c : cases) {
        // Set in model_ before enable(), so the server starts with this password, while the stored
        // one is kept separately as a password item.
        model_.servers[0].objects[1].password = c.serverPassword;
        if (c.storedPassword) {
            ASSERT_EQ(pko::adminSetNetworkPassword("ann@sales@acme", c.storedPassword), 0);
        } else {
            // The rows before have stored an item, which has to go for this row to find none.
            std::filesystem::remove_all(dir_ + "/root/items");
        }
        enable();
        seen_.clear();
        // The login first asks for the user's NetWare name on this server. The row without a
        // password item sends that request too, so every row needs the reply.
        answer({{localNameReply("ANN", "FS1")}});
        PkoxNwConn r;
        PKOINITNWCONN(&session_, &r);
        PKOSETNWCONNSERVER(&r, "FS1");
        uint16_t handle = 5;
        EXPECT_EQ(PKOGETNWCONNCONNECTION(&r, &handle), c.status) << c.what;
        EXPECT_EQ(fake().passwordsTried, c.tried) << c.what;
        // The caller's handle and the record's must agree on failure as well, where both are 0.
        EXPECT_EQ(handle, r.handle) << c.what;
        if (c.status == 0) {
            EXPECT_NE(r.handle, 0) << c.what;
            ASSERT_EQ(fake().connections.size(), 1u) << c.what;
            EXPECT_EQ(fake().connections[0].objectId, kAnnId) << c.what;
            // One attachment serves both attempts; the second password is tried on the same
            // connection.
            EXPECT_EQ(calls("NWAttachToFileServer"), 1) << c.what;
        } else {
            // A connection this login attached is detached again.
            EXPECT_EQ(r.handle, 0) << c.what;
            EXPECT_TRUE(fake().connections.empty()) << c.what;
        }
        // The user's NetWare name was asked for on this server.
        ASSERT_EQ(requests_.size(), 1u) << c.what;
        EXPECT_NE(requests_[0].find("FS1"), std::string::npos) << c.what;
        EXPECT_EQ(seen_, std::vector<bool>{true}) << c.what;
        nw::libDisable();
    }
}

// Leaves the login at three points: after success, when the name request is refused, and when the
// server cannot be reached. In all three seen_ must hold one entry, and that entry must be true.
TEST_F(Conn, BothPasswordBuffersAreClearedOnEveryReturn) {
    struct Case { const char* what; bool localNameFails; bool serverKnown; uint16_t status; };
    const Case cases[] = {
        {"logged in", false, true, 0},
        {"no local name", true, true, 1033},
        {"no such server", false, false, nw::kNwNoSuchServer},
    };
    for (const Case& c : cases) {
        enable();
        seen_.clear();
        if (c.localNameFails) {
            // A refusal whose last word is the status 1033, which the login must hand on to its
            // caller unchanged.
            answer({{pkoxtest::be16(1) + pkoxtest::be16(0) + pkoxtest::be16(1033)}});
        } else {
            answer({{localNameReply("ANN", "FS1")}});
        }
        PkoxNwConn r;
        PKOINITNWCONN(&session_, &r);
        PKOSETNWCONNSERVER(&r, c.serverKnown ? "FS1" : "NOSUCH");
        EXPECT_EQ(PKOLOGINTONWSERVER(&r), c.status) << c.what;
        EXPECT_EQ(seen_, std::vector<bool>{true}) << c.what;
        nw::libDisable();
    }
}

// Compares two connections found at login: one with a user logged in, which is taken over as it
// is, and one that is merely attached, on which a login is tried.
TEST_F(Conn, AnExistingLoggedInConnectionIsAdoptedWithoutAPassword) {
    enable();
    // The user here is Bob, whereas a login in these tests gives kAnnId. The connection is adopted
    // without comparing the two.
    uint16_t h = connectAs(1, pkoxtest::kBobId);
    // No reply is set up, because adopting a connection must not send a request.
    answer({});
    PkoxNwConn r;
    PKOINITNWCONN(&session_, &r);
    PKOSETNWCONNSERVER(&r, "FS2");
    EXPECT_EQ(PKOLOGINTONWSERVER(&r), 0);
    EXPECT_EQ(r.handle, h);
    EXPECT_TRUE(fake().passwordsTried.empty());
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(calls("NWAttachToFileServer"), 0);
    // A handle already there: nothing asked at all.
    int before = calls("NWGetConnectionHandle");
    EXPECT_EQ(PKOLOGINTONWSERVER(&r), 0);
    EXPECT_EQ(calls("NWGetConnectionHandle"), before);

    // Attached but not logged in: logged in on that connection, which is
    // not detached when the login fails.
    uint16_t attachedOnly = connectAs(0, 0);
    // The fake library is already running, so the password is changed in fake(); a change in
    // model_ would come too late.
    fake().servers[0].objects[1].password = "nothing";
    answer({{localNameReply("ANN", "FS1")}});
    PkoxNwConn r1;
    PKOINITNWCONN(&session_, &r1);
    PKOSETNWCONNSERVER(&r1, "FS1");
    EXPECT_EQ(PKOLOGINTONWSERVER(&r1), nw::kNwBadPassword);
    // The handle stays in the record after the failed login because the attachment was there
    // before. One made by the login itself would have been detached and the handle set to 0.
    EXPECT_EQ(r1.handle, attachedOnly);
    EXPECT_EQ(fake().connections.size(), 2u);
    EXPECT_EQ(calls("NWDetachFromFileServer"), 0);
}

// nwcExistingConnection looks for a logged-in connection and gives up if there is none. A server
// name that comes from data can thus not cause an attachment or send a password.
TEST_F(Conn, AServerNamedByDataIsReachedOnlyThroughAnExistingConnection) {
    enable();
    PkoxNwConn r;
    PKOINITNWCONN(&session_, &r);
    PKOSETNWCONNSERVER(&r, "FS2");
    uint16_t handle = 0;
    EXPECT_EQ(nwcExistingConnection(&r, &handle), PKOX_E_NO_CONNECTION);
    EXPECT_EQ(r.handle, 0);
    connectAs(1, 0);   // attached, nobody logged in
    EXPECT_EQ(nwcExistingConnection(&r, &handle), PKOX_E_NO_CONNECTION);
    uint16_t h = connectAs(1, kAnnId);
    // Takes away the connection that is merely attached, so that the logged-in one is what the
    // search finds for FS2.
    fake().connections.erase(fake().connections.begin());
    EXPECT_EQ(nwcExistingConnection(&r, &handle), 0);
    EXPECT_EQ(handle, h);
    EXPECT_EQ(calls("NWAttachToFileServer"), 0);
    EXPECT_EQ(calls("NWLoginToFileServer"), 0);
}

// Handle 1 is refused with 0x89FF and its connection stays. h2 is ended once, and ending it again
// is an error that leaves the other connection alone.
TEST_F(Conn, LogoutEndsAConnectionButNotHandleOne) {
    enable();
    uint16_t h1 = connectAs(0, kAnnId);
    uint16_t h2 = connectAs(1, kAnnId);
    // The first row names the handle as 1, so the test makes no sense unless the first connection
    // got that number.
    ASSERT_EQ(h1, 1);
    struct Case { uint16_t handle; uint16_t status; size_t left; };
    const Case cases[] = {{1, 0x89FF, 2}, {h2, 0, 1}, {h2, nw::kNwBadConnection, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(PKOLOGOUTNW(c.handle), c.status) << c.handle;
        EXPECT_EQ(fake().connections.size(), c.left) << c.handle;
    }
}

// An answer of 0 or 1 is stored and the second call reads nothing. If the question fails, the
// record keeps -1, the caller gets the same value as 0xFFFF, and the next call asks again.
TEST_F(Conn, TheRestrictedFlagIsAskedOnceAndAnUnansweredQuestionStaysOpen) {
    struct Case {
        const char* what;
        bool property;
        bool kinderly;
        uint16_t status;
        uint16_t flag;
        int16_t stored;
        int readsAfterTwo;
    };
    const Case cases[] = {
        {"restricted", true, true, 0, 1, 1, 1},
        {"not restricted", false, true, 0, 0, 0, 1},
        {"no answer", false, false, nw::kNwNoSuchObject, 0xFFFF, -1, 2},
    };
    for (const Case& c : cases) {
        // model_ is kept from case to case, so the properties are cleared before the case sets its
        // own.
        auto& k = model_.servers[0].objects[6];
        k.properties.clear();
        if (c.property) k.properties["QRNRESTRICTED"] = nw::LibProperty::valueOf({1});
        // Another type makes the object impossible to find, which is an error. An object found
        // without the property counts as an answer: not restricted.
        k.type = c.kinderly ? 0x7204 : 0x0101;
        enable();
        PkoxNwConn r = loggedIn();
        uint16_t flag = 7;
        EXPECT_EQ(PKOGETNWCONNRESTRICTED(&r, &flag), c.status) << c.what;
        EXPECT_EQ(flag, c.flag) << c.what;
        EXPECT_EQ(r.restricted, c.stored) << c.what;
        // A null flag is accepted; the call still asks NetWare if the question is open.
        PKOGETNWCONNRESTRICTED(&r, nullptr);
        EXPECT_EQ(calls("NWReadPropertyValue"), c.readsAfterTwo) << c.what;
        nw::libDisable();
    }
}

TEST_F(Conn, TheUserIdAndTheSupervisorFlag) {
    // Bob is made equal to the supervisor and Ann to a group, so the flag depends on who is in the
    // list, not on having one.
    model_.servers[0].objects[2].properties["SECURITY_EQUALS"] = nw::LibProperty::setOf({pkoxtest::kSupervisorId});
    model_.servers[0].objects[1].properties["SECURITY_EQUALS"] = nw::LibProperty::setOf({pkoxtest::kStaffId});
    struct Case { uint32_t who; uint32_t id; uint16_t flag; };
    const Case cases[] = {{kAnnId, kAnnId, 0}, {pkoxtest::kBobId, pkoxtest::kBobId, 1}};
    for (const Case& c : cases) {
        enable();
        PkoxNwConn r;
        PKOINITNWCONN(&session_, &r);
        r.handle = connectAs(0, c.who);
        uint32_t id = 0;
        uint16_t flag = 9;
        EXPECT_EQ(PKOGETNWUSERID(&r, &id, &flag), 0);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(flag, c.flag);
        nw::libDisable();
    }
    // No login on demand: a record without a handle fails at NetWare.
    enable();
    PkoxNwConn r;
    PKOINITNWCONN(&session_, &r);
    PKOSETNWCONNSERVER(&r, "FS1");
    uint32_t id = 5;
    // The null flag is accepted here as well, and on failure the id is left at 5.
    EXPECT_EQ(PKOGETNWUSERID(&r, &id, nullptr), nw::kNwBadConnection);
    EXPECT_EQ(id, 5u);
}

// The index counts from 0, so with two connections 1 is the last. Past the end the status is still
// 0 and handle and server stay untouched, so a caller must compare its index with the count.
TEST_F(Conn, LocalConnectionsByIndex) {
    enable();
    connectAs(0, kAnnId);
    uint16_t h2 = connectAs(1, kAnnId);
    struct Case { uint16_t index; uint16_t handle; const char* server; };
    const Case cases[] = {{1, h2, "FS2"}, {2, 0xEEEE, "-"}, {70, 0xEEEE, "-"}};
    for (const Case& c : cases) {
        uint16_t count = 0, handle = 0xEEEE;
        char server[48] = "-";
        EXPECT_EQ(PKOGETNWLOCALCONNECTIONINFO(c.index, &count, &handle, server, sizeof server), 0) << c.index;
        EXPECT_EQ(count, 2) << c.index;
        EXPECT_EQ(handle, c.handle) << c.index;
        EXPECT_STREQ(server, c.server) << c.index;
    }
}

// The record keeps the address after the first lookup, so the second call returns the same 16
// bytes without asking the directory again.
TEST_F(Conn, ThePortOfTheVendorsServiceIsCachedInTheRecord) {
    ASSERT_EQ(pko::adminSetConfig("service-ky@fs1@netware_servers", "NW1"), 0);
    enable();
    PkoxNwConn r = loggedIn();
    uint8_t port[16] = {};
    pko::resetCallCounts();
    EXPECT_EQ(PKOGETNWCONNKYPORT(&r, port), 0);
    EXPECT_EQ(pko::callCount("PkoFindNamedServiceX"), 1u);
    pko::ServiceAddress empty{};
    EXPECT_NE(pko::ServiceAddress(std::to_array(port)), empty);
    uint8_t again[16] = {};
    EXPECT_EQ(PKOGETNWCONNKYPORT(&r, again), 0);
    EXPECT_EQ(pko::callCount("PkoFindNamedServiceX"), 1u);
    EXPECT_EQ(std::memcmp(port, again, 16), 0);
    // A new server forgets it.
    PKOSETNWCONNSERVER(&r, "FS2");
    // No service is set up for FS2, so a success here could only come from the address kept for
    // FS1.
    EXPECT_NE(PKOGETNWCONNKYPORT(&r, again), 0);
}

}  // namespace
