// NetWare names: ids, NetWare names and Nomenclave names both ways, the
// volumes' Nomenclave names, bindery scans, set membership and the server
// and volume information.

#include <string>

#include "pkox_nwfake_util.h"

namespace {

using pkoxtest::kAnnId;
using pkoxtest::kBobId;
using pkoxtest::kEveryoneId;
using pkoxtest::kStaffId;
using pkoxtest::localNameReply;
using pkoxtest::ncNameValue;
using pkoxtest::NwSide;
using pkoxtest::serviceEntry;

// Maps ids, bindery names and Nomenclave names over the model's FS1, whose objects the tests
// change by position: objects[2] is BOB, objects[4] EVERYONE and objects[6] KINDERLY. A test fills
// model_, calls enable() and then takes a record from loggedIn(), in that order, because the
// connection is entered in the enabled library's state. Tests that change the model for each case
// end the round with libDisable() and enable it anew. Where a mapping asks the network, answer()
// supplies the reply beforehand and requests_ shows what was sent. Output variables start with odd
// values, so that a cleared result can be told from an untouched one.
class Names : public NwSide {};

// EVERYONE is answered from its id alone: it has no NCNAME property in the model, and the call
// count of zero shows that none was looked for. The kind comes back as 0.
TEST_F(Names, EveryoneIsTheAllPatternBothWays) {
    enable();
    PkoxNwConn r = loggedIn();
    char text[64] = "x";
    uint16_t kind = 9;
    EXPECT_EQ(PKOMAPNWIDTONCNAME(&r, kEveryoneId, text, sizeof text, &kind), 0);
    EXPECT_STREQ(text, "*@*@*");
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(calls("NWReadPropertyValue"), 0);
    uint32_t id = 0;
    EXPECT_EQ(PKOMAPNCNAMETONWID(&r, "*@*@*", &id), 0);
    EXPECT_EQ(id, kEveryoneId);
}

// The stored kind decides how many wildcard parts go in front of the stored text: kind 0 turns
// "acme" into "*@*@acme", kind 5 turns "sales@acme" into "*@sales@acme", and kind 3 is shown as it
// is. With no NCNAME property the call fails, yet it still empties the text and sets the kind to
// 0xFFFF.
TEST_F(Names, TheStoredNomenclaveNameIsShownByItsKind) {
    struct Case { const char* what; bool stored; const char* text; uint16_t kind; uint16_t status; const char* shown; };
    const Case cases[] = {
        {"organization", true, "acme", 0, 0, "*@*@acme"},
        {"group", true, "sales@acme", 5, 0, "*@sales@acme"},
        {"full name", true, "bob@sales@acme", 3, 0, "bob@sales@acme"},
        {"none", false, "", 0xFFFF, nw::kNwNoSuchProperty, ""},
    };
    for (const Case& c : cases) {
        auto& bob = model_.servers[0].objects[2];
        bob.properties.clear();
        if (c.stored) bob.properties["NCNAME"] = nw::LibProperty::valueOf(ncNameValue(c.text, c.kind));
        enable();
        PkoxNwConn r = loggedIn();
        char text[64] = "junk";
        uint16_t kind = 7;
        EXPECT_EQ(PKOMAPNWIDTONCNAME(&r, kBobId, text, sizeof text, &kind), c.status) << c.what;
        EXPECT_STREQ(text, c.shown) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
        nw::libDisable();
    }
    // An unknown id fails before any property is read.
    enable();
    // The text keeps "junk" here, unlike the missing property above, which empties it. The null
    // kind pointer shows that this output may be left out.
    PkoxNwConn r = loggedIn();
    char text[64] = "junk";
    EXPECT_EQ(PKOMAPNWIDTONCNAME(&r, 0x7777, text, sizeof text, nullptr), nw::kNwNoSuchObject);
    EXPECT_STREQ(text, "junk");
    // And a record without server or handle needs a connection first.
    PkoxNwConn none;
    PKOINITNWCONN(&session_, &none);
    EXPECT_EQ(PKOMAPNWIDTONCNAME(&none, kBobId, text, sizeof text, nullptr), PKOX_E_NO_CONNECTION);
}

// The property value is a run of 128-byte entries, each with flags at 0, the Nomenclave name at 8
// and the volume name at 72. The first case puts the match in the second entry, so a search that
// stops after one segment would fail. Flags 1 and 3 are accepted and 0x10 is not. An existing list
// without a match gives 1013, while having neither property gives NetWare's own status; both empty
// the text.
TEST_F(Names, VolumesAreFoundInTheServicesListOrItsOlderName) {
    struct Case {
        const char* what;
        const char* property;
        std::vector<std::vector<uint8_t>> segments;
        const char* volume;
        uint16_t status;
        const char* ncName;
    };
    const Case cases[] = {
        {"second segment", "SERVICES",
         {serviceEntry(1, "mail@svc@acme", "SYS"), serviceEntry(1, "vol1@fs1@acme", "VOL1")}, "VOL1", 0,
         "vol1@fs1@acme"},
        {"case matters", "SERVICES", {serviceEntry(1, "vol1@fs1@acme", "VOL1")}, "vol1", 1013, ""},
        {"not in use", "SERVICES", {serviceEntry(0x10, "vol1@fs1@acme", "VOL1")}, "VOL1", 1013, ""},
        {"older name", "QRNSERVICES", {serviceEntry(3, "old@fs1@acme", "VOL1")}, "VOL1", 0, "old@fs1@acme"},
        {"neither", "OTHER", {serviceEntry(1, "x", "VOL1")}, "VOL1", nw::kNwNoSuchProperty, ""},
    };
    // Clearing the properties first leaves just the one property of this case, so an entry from an
    // earlier round cannot satisfy the lookup.
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        for (const auto& seg : c.segments) bytes.insert(bytes.end(), seg.begin(), seg.end());
        auto& k = model_.servers[0].objects[6];
        k.properties.clear();
        k.properties[c.property] = nw::LibProperty::valueOf(bytes);
        enable();
        PkoxNwConn r = loggedIn();
        char text[64] = "junk";
        EXPECT_EQ(PKOMAPNWVOLTONCNAME(&r, c.volume, text, sizeof text), c.status) << c.what;
        EXPECT_STREQ(text, c.ncName) << c.what;
        nw::libDisable();
    }
}

// The reply's local name is the object id in decimal: "287454020" is 0x11223344, BOB's id. The
// accepted range runs up to 4294967295, and "-1" is taken as the same 0xFFFFFFFF. A value one
// higher, trailing letters or an empty text give PKOX_E_BAD_PATH and leave the id at 5.
TEST_F(Names, NomenclaveNamesMapThroughTheLocalNameOfTheServer) {
    struct Case {
        const char* what;
        const char* name;
        bool restrictedProperty;
        bool kinderly;
        std::string local;
        uint16_t status;
        uint32_t id;
        uint16_t mode, flags;
    };
    // The last two columns describe the request. A "*@" name is sent with mode 5, other names with
    // mode 0. The flags are 0x80 for a full name on a restricted server and 0x81 otherwise; the
    // group case keeps 0x81 although QRNRESTRICTED is set.
    const Case cases[] = {
        {"full name", "bob@sales@acme", false, true, "287454020", 0, kBobId, 0, 0x81},
        {"group", "*@sales@acme", true, true, "168496141", 0, kStaffId, 5, 0x81},
        {"restricted", "bob@sales@acme", true, true, "287454020", 0, kBobId, 0, 0x80},
        // The restricted question unanswered counts as restricted.
        {"not asked", "bob@sales@acme", false, false, "287454020", 0, kBobId, 0, 0x80},
        {"largest", "x@y@z", false, true, "4294967295", 0, 0xFFFFFFFFu, 0, 0x81},
        {"negative", "x@y@z", false, true, "-1", 0, 0xFFFFFFFFu, 0, 0x81},
        {"past 32 bits", "x@y@z", false, true, "4294967296", PKOX_E_BAD_PATH, 5, 0, 0x81},
        {"no number", "x@y@z", false, true, "12a", PKOX_E_BAD_PATH, 5, 0, 0x81},
        {"empty", "x@y@z", false, true, "", PKOX_E_BAD_PATH, 5, 0, 0x81},
    };
    for (const Case& c : cases) {
        auto& k = model_.servers[0].objects[6];
        k.properties.clear();
        if (c.restrictedProperty) k.properties["QRNRESTRICTED"] = nw::LibProperty::valueOf({1});
        // Type 0x0101 hides KINDERLY from a lookup by its usual type 0x7204. That differs from an
        // object that is found but lacks QRNRESTRICTED: the first gives flags 0x80, the second
        // 0x81.
        k.type = c.kinderly ? 0x7204 : 0x0101;
        enable();
        PkoxNwConn r = loggedIn();
        answer({{localNameReply(c.local, "FS1")}});
        uint32_t id = 5;
        EXPECT_EQ(PKOMAPNCNAMETONWID(&r, c.name, &id), c.status) << c.what;
        EXPECT_EQ(id, c.id) << c.what;
        ASSERT_EQ(requests_.size(), 1u) << c.what;
        // The request: first word the mode, the name without its prefix,
        // the server, and the flags last.
        const std::string& q = requests_[0];
        // For "*@sales@acme" the word at offset 16 is 5, the word at 18 is the length 10, and
        // "sales@acme" follows from offset 20. The server name is only searched for, as its offset
        // moves with the length of the name.
        EXPECT_EQ(q.substr(16, 2), pkoxtest::be16(c.mode)) << c.what;
        std::string bare = c.mode == 5 ? std::string(c.name + 2) : std::string(c.name);
        EXPECT_EQ(q.substr(18, 2 + bare.size()), pkoxtest::be16(static_cast<uint16_t>(bare.size())) + bare) << c.what;
        EXPECT_NE(q.find("FS1"), std::string::npos) << c.what;
        EXPECT_EQ(q.substr(q.size() - 2), pkoxtest::be16(c.flags)) << c.what;
        nw::libDisable();
    }
}

TEST_F(Names, NamesAndIdsOfTheBindery) {
    enable();
    PkoxNwConn r = loggedIn();
    struct Case { const char* name; uint16_t type; uint16_t status; uint32_t id; };
    const Case cases[] = {
        {"bob", 0x0100, 0, kBobId},
        {"BOB", 0x0200, nw::kNwNoSuchObject, 9},
        {"STAFF", 0x0200, 0, kStaffId},
    };
    // Lower-case "bob" finds BOB, but the type must match as well: BOB asked for as type 0x0200 is
    // not found and the id stays 9.
    for (const Case& c : cases) {
        uint32_t id = 9;
        EXPECT_EQ(PKOMAPNWNAMETONWID(&r, c.name, c.type, &id), c.status) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
    }
    // The null name is reported even though the id pointer is null too.
    EXPECT_EQ(PKOMAPNWNAMETONWID(&r, nullptr, 0x0100, nullptr), PKOX_E_NAME_NULL);

    // The scan cursor comes back in NetWare's order and is passed back.
    uint32_t last = 0xFFFFFFFFu;
    // A cursor of 0xFFFFFFFF starts the scan, and each call replaces it with the id just found, so
    // the same variable has to be handed back unchanged. Any non-zero status ends the loop.
    std::vector<std::string> users;
    char name[48];
    uint16_t type = 0;
    while (PKOSCANNWBINDERY(&r, 0x0100, &last, name, sizeof name, &type) == 0) {
        users.push_back(name);
        EXPECT_EQ(type, 0x0100);
        if (users.size() == 1) {
            EXPECT_EQ(last, nwbSwapLong(pkoxtest::kSupervisorId));
        }
    }
    // The model lists ANN, BOB and SUPERVISOR, but the scan returns them by rising id: 1,
    // 0x01020304, 0x11223344.
    EXPECT_EQ(users, (std::vector<std::string>{"SUPERVISOR", "ANN", "BOB"}));

    model_.servers[0].objects[4].properties["GROUP_MEMBERS"] = nw::LibProperty::setOf({kAnnId});
    // The library is already enabled at this point, so the set is also written to the state that
    // fake() returns.
    fake().servers[0].objects[4].properties["GROUP_MEMBERS"] = nw::LibProperty::setOf({kAnnId});
    EXPECT_EQ(PKOISNWOBJECTINSET(&r, "EVERYONE", 0x0200, "GROUP_MEMBERS", "ANN", 0x0100), 0);
    EXPECT_EQ(PKOISNWOBJECTINSET(&r, "EVERYONE", 0x0200, "GROUP_MEMBERS", "BOB", 0x0100), nw::kNwNotInSet);
    // A missing set property has its own status, distinct from an existing set without the member.
    EXPECT_EQ(PKOISNWOBJECTINSET(&r, "EVERYONE", 0x0200, "NOSUCH", "BOB", 0x0100), nw::kNwNoSuchProperty);
}

// The first four bytes of NET_ADDRESS are the network number and the next six the node: 00 00 BE
// EF gives 0xBEEF, and 00 1B 0A FF 00 01 gives "001B0AFF0001". Without the property the call
// returns an error but still fills in the other values, and sets network and node to zeros.
TEST_F(Names, ServerInformationAndItsNodeAddress) {
    struct Case { const char* what; bool address; uint16_t status; uint32_t network; const char* node; };
    const Case cases[] = {
        {"with address", true, 0, 0x0000BEEF, "001B0AFF0001"},
        {"without", false, nw::kNwNoSuchProperty, 0, "000000000000"},
    };
    for (const Case& c : cases) {
        // The address is removed for good, so the case that needs it has to come first in the
        // table.
        if (!c.address) model_.servers[0].objects[0].properties.clear();
        enable();
        PkoxNwConn r = loggedIn();
        uint16_t sft = 0, tts = 0, maxC = 0, inUse = 0, vols = 0, app = 0;
        uint32_t network = 1, serial = 0;
        char rev[16], date[16], node[16];
        EXPECT_EQ(PKOGETNWSVRINFO(&r, &sft, &tts, &maxC, &inUse, &vols, &network, &serial, &app, rev, sizeof rev,
                                  date, sizeof date, node, sizeof node),
                  c.status)
            << c.what;
        EXPECT_EQ(sft, 2);
        EXPECT_EQ(tts, 1);
        EXPECT_EQ(maxC, 250);
        EXPECT_EQ(inUse, 3);
        EXPECT_EQ(vols, 3);
        EXPECT_EQ(serial, 0x1234ABCDu);
        EXPECT_EQ(app, 0x0102);
        EXPECT_STREQ(rev, "v3.12");
        EXPECT_STREQ(date, "1 Jan 1994");
        EXPECT_EQ(network, c.network) << c.what;
        EXPECT_STREQ(node, c.node) << c.what;
        // A short buffer still gets a terminated text.
        char small[5];
        // Each output but the node is passed as null and skipped. Five bytes hold four characters
        // and the terminator, so "001B0AFF0001" is cut to "001B".
        PKOGETNWSVRINFO(&r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                        nullptr, 0, small, sizeof small);
        EXPECT_EQ(std::string(small), std::string(c.node).substr(0, 4));
        nw::libDisable();
    }
}

// The volume number is both input and output: 0xFFFF starts the list, and each call moves on to
// the next used slot, so slot 1 with its empty name is passed over from 0 to 2. SYS has no
// SERVICES entry, which gives an empty Nomenclave name and not an error.
TEST_F(Names, VolumesAreListedSkippingEmptySlots) {
    auto& k = model_.servers[0].objects[6];
    k.properties["SERVICES"] = nw::LibProperty::valueOf(serviceEntry(1, "vol1@fs1@acme", "VOL1"));
    enable();
    PkoxNwConn r = loggedIn();
    uint16_t volume = 0xFFFF;
    struct Step { uint16_t status; uint16_t number; const char* name; const char* nc; };
    // Past the last volume the number still moves on, to 3 and then 4, while both name buffers are
    // left alone.
    const Step steps[] = {{0, 0, "SYS", ""}, {0, 2, "VOL1", "vol1@fs1@acme"}, {0x89FF, 3, "-", "-"},
                          {0x89FF, 4, "-", "-"}};
    for (const Step& s : steps) {
        char name[16] = "-", nc[64] = "-";
        uint16_t total = 0;
        EXPECT_EQ(PKOGETNWSVRVOLINFO(&r, &volume, name, sizeof name, nc, sizeof nc, &total, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
                  s.status)
            << s.number;
        EXPECT_EQ(volume, s.number);
        EXPECT_STREQ(name, s.name);
        EXPECT_STREQ(nc, s.nc);
        if (s.status == 0) {
            EXPECT_EQ(total, 1000 + s.number);
        }
    }
}

}  // namespace

namespace {

// Unlike "*@sales@acme", whose reply carries a decimal id, this reply carries a group name that is
// then looked up in the bindery. "STAFF" therefore gives kStaffId, and "NOGROUP" fails with the
// bindery's status although the service answered. A refusal's code, 1033, is returned as it came,
// and failures leave the id at 5.
TEST_F(Names, AnOrganizationPatternIsMappedByTheVendorsService) {
    ASSERT_EQ(pko::adminSetConfig("service-ky@fs1@netware_servers", "NW1"), 0);
    enable();
    PkoxNwConn r = loggedIn();
    struct Case { const char* what; std::string reply; uint16_t status; uint32_t id; };
    const Case cases[] = {
        {"mapped", pkoxtest::be16(2) + pkoxtest::be16(0) + pkoxtest::wireText("STAFF"), 0, kStaffId},
        {"no such group", pkoxtest::be16(2) + pkoxtest::be16(0) + pkoxtest::wireText("NOGROUP"), nw::kNwNoSuchObject, 5},
        {"refused", pkoxtest::be16(1) + pkoxtest::be16(0) + pkoxtest::be16(1033), 1033, 5},
    };
    for (const Case& c : cases) {
        answer({{c.reply}});
        uint32_t id = 5;
        EXPECT_EQ(PKOMAPNCNAMETONWID(&r, "*@*@acme", &id), c.status) << c.what;
        EXPECT_EQ(id, c.id) << c.what;
        // The library is enabled once for all cases, so the count of one in each round relies on
        // answer() starting requests_ afresh.
        ASSERT_EQ(requests_.size(), 1u) << c.what;
        EXPECT_NE(requests_[0].find("acme"), std::string::npos) << c.what;
        // Only the organization is sent; the wildcard parts are taken off first.
        EXPECT_EQ(requests_[0].find("*@*@"), std::string::npos) << c.what;
    }
}

}  // namespace
