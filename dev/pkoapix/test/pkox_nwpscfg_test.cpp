// The stored print-server configuration: objects, scans, attributes in
// their packed forms, and the list of file servers a print server attends.

#include <string>

#include "pkox_nwfake_util.h"

namespace {

using pkoxtest::NwSide;

// Drives PKOCONFIGNWPRINT through one request record, in which kind picks a print server (0), a
// printer (1) or a queue (2), and operation picks the action. Operations 0 to 5 add, delete,
// verify and scan objects; 6 to 11 add, delete, modify and read attribute values. SetUp stores PS1
// with its printer LASER, and the queue Q1, on FS1 before enabling the library, and then connects
// r_, which the tests share. Results are checked in the returned record and, through ps(), in the
// library's own state. Scans and value reads have to go on with the same record, since it carries
// their position.
class PsCfg : public NwSide {
protected:
    // The printer's number 3 is stored a second time as attribute 22. The model must be complete
    // before enable(), and loggedIn() has to follow it, because the connection is added to the
    // enabled state.
    void SetUp() override {
        NwSide::SetUp();
        nw::LibPrintServer ps;
        ps.name = "PS1";
        nw::LibPrinter p{"LASER", 3, {}};
        nw::LibPsAttr number;
        number.number1 = 3;
        p.attrs[22].push_back(number);
        ps.printers.push_back(p);
        model_.servers[0].printServers.push_back(ps);
        model_.servers[0].printQueues.push_back(nw::LibPrintQueue{"Q1", {}});
        enable();
        r_ = loggedIn();
    }
    // Zeroing the whole record gives each request empty values and no scan handle. The names are
    // copied without a length check, so callers must pass texts that fit the fields.
    PkoxPrintConfigRequest request(uint16_t kind, uint16_t operation, const char* first, const char* second = "",
                                   int16_t attribute = 0) {
        PkoxPrintConfigRequest q;
        std::memset(&q, 0, sizeof q);
        q.kind = kind;
        q.operation = operation;
        std::strcpy(q.firstName, first);
        std::strcpy(q.secondName, second);
        q.attribute = attribute;
        return q;
    }
    // Refers to PS1 in the enabled library, not in model_, so that a test sees what the calls
    // changed.
    nw::LibPrintServer& ps() { return fake().servers[0].printServers[0]; }
    PkoxNwConn r_;
};

TEST_F(PsCfg, ObjectsAreAddedVerifiedScannedAndDeleted) {
    struct Case { uint16_t kind, operation; const char* first; const char* second; uint16_t status; };
    // The cases run in order on the same state: PS2 must exist before its second add can fail, and
    // Q2 is verified both before and after it is deleted. PS2 is deleted as well, so the scan
    // below finds only PS1 and PS0.
    const Case cases[] = {
        {0, 0, "PS2", "", 0},
        {0, 0, "PS2", "", nw::kNwAlreadyExists},
        {0, 2, "PS2", "", 0},
        {0, 2, "NONE", "", nw::kPsNoSuchObject},
        {1, 2, "PS1", "LASER", 0},
        {1, 2, "PS1", "NONE", nw::kPsNoSuchObject},
        {2, 0, "Q2", "", 0},
        {2, 2, "Q2", "", 0},
        {2, 1, "Q2", "", 0},
        {2, 2, "Q2", "", nw::kPsNoSuchObject},
        {0, 1, "PS2", "", 0},
        {3, 0, "PS2", "", PKOX_E_PRINT_KIND},
        {0, 12, "PS2", "", PKOX_E_PRINT_OPERATION},
    };
    for (const Case& c : cases) {
        PkoxPrintConfigRequest q = request(c.kind, c.operation, c.first, c.second);
        EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &q), c.status) << c.kind << "/" << c.operation << " " << c.first;
    }
    // Scans keep NWPSRV's handle in the request.
    PkoxPrintConfigRequest q = request(0, 0, "PS0");
    ASSERT_EQ(PKOCONFIGNWPRINT(&r_, &q), 0);
    q = request(0, 3, "");
    std::vector<std::string> names;
    // Operation 3 fetches the first object and 4 each later one. The same q is used throughout,
    // because a new request would lose the handle.
    for (uint16_t s = PKOCONFIGNWPRINT(&r_, &q); s == 0; q.operation = 4, s = PKOCONFIGNWPRINT(&r_, &q))
        names.push_back(q.firstName);
    // The order is that of adding, not of the alphabet.
    EXPECT_EQ(names, (std::vector<std::string>{"PS1", "PS0"}));
    // Operation 5 ends the scan, and is still accepted after the scan has run out of objects.
    q.operation = 5;
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &q), 0);

    // A printer is added with the number asked for, or a free one.
    PkoxPrintConfigRequest p = request(1, 0, "PS1", "INKJET");
    // 0xFFFFFFFF asks for any free number, and the one chosen is written back to the request.
    // LASER holds 3, so INKJET gets 0; asking for 3 itself fails below.
    p.value.number1 = 0xFFFFFFFFu;
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &p), 0);
    EXPECT_EQ(p.value.number1, 0u);
    p = request(1, 0, "PS1", "DOT");
    p.value.number1 = 3;
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &p), nw::kPsNumberInUse);
    // When printers are scanned, firstName stays the print server to look in and the result comes
    // in secondName. DOT is absent because its add was refused.
    p = request(1, 3, "PS1");
    names.clear();
    for (uint16_t s = PKOCONFIGNWPRINT(&r_, &p); s == 0; p.operation = 4, s = PKOCONFIGNWPRINT(&r_, &p))
        names.push_back(p.secondName);
    EXPECT_EQ(names, (std::vector<std::string>{"LASER", "INKJET"}));
}

// Attribute 3 is a plain block of bytes. The pattern i * 5 makes the last byte differ from zero:
// 1071 * 5 is 5355, which leaves 235 in a byte, so a block cut short would show.
TEST_F(PsCfg, TheDataAttributePassesAFullBlockAndReadsBackAtMostIt) {
    PkoxPrintConfigRequest q = request(1, 6, "PS1", "LASER", 3);
    for (size_t i = 0; i < sizeof q.value.data; ++i) q.value.data[i] = static_cast<uint8_t>(i * 5);
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &q), 0);
    const auto& stored = ps().printers[0].attrs[3];
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].data.size(), 1072u);
    EXPECT_EQ(stored[0].data[1071], static_cast<uint8_t>(1071 * 5));

    // NWPSRV reports a longer value: no more than the record's 1072 bytes.
    nw::LibPsAttr big;
    big.data.assign(1500, 0xAB);
    // The long value is put straight into the library's state, since a request can carry no more
    // than 1072 bytes.
    ps().printers[0].attrs[3] = {big};
    PkoxPrintConfigRequest g = request(1, 9, "PS1", "LASER", 3);
    std::memset(g.value.data, 0, sizeof g.value.data);
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &g), 0);
    EXPECT_EQ(g.value.data[0], 0xAB);
    EXPECT_EQ(g.value.data[1071], 0xAB);
    EXPECT_EQ(g.value.word, 0);
    EXPECT_STREQ(g.value.name, "");
    g.operation = 10;
    // Only one value is stored, so the next read finds none; operation 11 then ends the reading.
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &g), nw::kPsNoMoreValues);
    g.operation = 11;
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &g), 0);
}

// Attribute 14 uses the word, the name and both numbers. A modify finds the stored value by
// oldValue and puts the new one in its place, which is why the list still has one entry
// afterwards.
TEST_F(PsCfg, NotifyObjectsAreModifiedWithTheirOldAndNewValues) {
    PkoxPrintConfigRequest q = request(1, 6, "PS1", "LASER", 14);
    q.value.word = 0x0100;
    std::strcpy(q.value.name, "ANN");
    q.value.number1 = 30;
    q.value.number2 = 60;
    ASSERT_EQ(PKOCONFIGNWPRINT(&r_, &q), 0);
    PkoxPrintConfigRequest m = request(1, 8, "PS1", "LASER", 14);
    m.oldValue = q.value;
    m.value.word = 0x0200;
    std::strcpy(m.value.name, "STAFF");
    m.value.number1 = 5;
    m.value.number2 = 10;
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &m), 0);
    const auto& stored = ps().printers[0].attrs[14];
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].word, 0x0200);
    EXPECT_EQ(stored[0].name, "STAFF");
    EXPECT_EQ(stored[0].number1, 5u);
    EXPECT_EQ(stored[0].number2, 10u);
    // The old value must match: once changed it is not there any more.
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &m), nw::kPsNoSuchValue);

    PkoxPrintConfigRequest g = request(1, 9, "PS1", "LASER", 14);
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &g), 0);
    EXPECT_EQ(g.value.word, 0x0200);
    EXPECT_STREQ(g.value.name, "STAFF");
    EXPECT_EQ(g.value.number1, 5u);
    EXPECT_EQ(g.value.number2, 10u);
}

// Each add fills in name, number and word, whatever the attribute's form holds. The read must
// return only the fields of that form, and the others stay at the zeros that request() gave them:
// attribute 11 returns 77 with an empty name, attribute 26 both.
TEST_F(PsCfg, EachFormRoundTrips) {
    struct Case { uint16_t kind; const char* first; const char* second; int16_t attribute; };
    const Case cases[] = {
        {2, "Q1", "", 0},          // text
        {2, "Q1", "", 31},         // text
        {0, "PS1", "", 11},        // number
        {0, "PS1", "", 16},        // word and name
        {1, "PS1", "LASER", 26},   // name and number
    };
    for (const Case& c : cases) {
        PkoxPrintConfigRequest q = request(c.kind, 6, c.first, c.second, c.attribute);
        std::strcpy(q.value.name, "VALUE-NAME");
        q.value.number1 = 77;
        q.value.word = 9;
        ASSERT_EQ(PKOCONFIGNWPRINT(&r_, &q), 0) << c.attribute;
        PkoxPrintConfigRequest g = request(c.kind, 9, c.first, c.second, c.attribute);
        ASSERT_EQ(PKOCONFIGNWPRINT(&r_, &g), 0) << c.attribute;
        nw::PsAttrForm form = nw::psAttrForm(c.attribute);
        bool named = form != nw::kPsNumber;
        EXPECT_STREQ(g.value.name, named ? "VALUE-NAME" : "") << c.attribute;
        bool numbered = form == nw::kPsNumber || form == nw::kPsNameNumber;
        EXPECT_EQ(g.value.number1, numbered ? 77u : 0u) << c.attribute;
        EXPECT_EQ(g.value.word, form == nw::kPsWordName ? 9 : 0) << c.attribute;
        // Deleted by the same value.
        q.operation = 7;
        EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &q), 0) << c.attribute;
        // g still has operation 9, so this is a new first read, and it finds the attribute empty
        // again.
        EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &g), nw::kPsNoMoreValues) << c.attribute;
    }
}

// Attribute -1 stands for the print server's list of file servers, kept in nservers. It takes add,
// delete and the reading operations, with the server's name as the value, but a modify is refused
// as an operation.
TEST_F(PsCfg, TheFileServersAPrintServerAttendsAreAList) {
    for (const char* name : {"FS1", "FS2"}) {
        PkoxPrintConfigRequest q = request(0, 6, "PS1", "", -1);
        std::strcpy(q.value.name, name);
        EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &q), 0) << name;
    }
    PkoxPrintConfigRequest g = request(0, 9, "PS1", "", -1);
    std::vector<std::string> names;
    uint16_t status = PKOCONFIGNWPRINT(&r_, &g);
    for (; status == 0; g.operation = 10, status = PKOCONFIGNWPRINT(&r_, &g)) names.push_back(g.value.name);
    EXPECT_EQ(status, nw::kPsNoMoreValues);
    EXPECT_EQ(names, (std::vector<std::string>{"FS1", "FS2"}));
    g.operation = 11;
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &g), 0);
    PkoxPrintConfigRequest m = request(0, 8, "PS1", "", -1);
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &m), PKOX_E_PRINT_OPERATION);
    PkoxPrintConfigRequest d = request(0, 7, "PS1", "", -1);
    std::strcpy(d.value.name, "FS1");
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &d), 0);
    // Deletion goes by name and leaves the other entry in place.
    EXPECT_EQ(ps().nservers, std::vector<std::string>{"FS2"});
}

// Unsupported attribute numbers are refused for adding, deleting, modifying and reading alike. The
// call counts of zero show that neither the library's add nor its first read was reached.
TEST_F(PsCfg, UnsupportedAttributesAndFailuresChangeNothing) {
    for (int16_t attribute : {1, 12, 13, 20, 21, 24, 25, 37}) {
        for (uint16_t operation : {6, 7, 8, 9, 10}) {
            PkoxPrintConfigRequest q = request(1, operation, "PS1", "LASER", attribute);
            EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &q), PKOX_E_PRINT_ATTRIBUTE) << attribute << "/" << operation;
        }
    }
    EXPECT_EQ(calls("NWPSCfgAddPrinterAttr") + calls("NWPSCfgGetFirstPrinterAttr"), 0);
    // A bad kind is found after the value was packed; the block goes all the same.
    PkoxPrintConfigRequest k = request(3, 6, "PS1", "", 0);
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &k), PKOX_E_PRINT_KIND);
    // No memory for the packed value or the receive buffer.
    struct Case { uint16_t operation; int16_t attribute; };
    const Case cases[] = {{6, 0}, {8, 14}, {9, 3}};
    for (const Case& c : cases) {
        PkoxPrintConfigRequest q = request(1, c.operation, "PS1", "LASER", c.attribute);
        // The first allocation is made to fail: for operations 6 and 8 while a value is packed,
        // for 9 when the receive buffer is wanted. The count goes back to 0 in each round so that
        // later calls get memory again.
        pkoxFailAllocations(1);
        EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &q), PKOX_E_NO_MEMORY) << c.operation;
        pkoxFailAllocations(0);
    }
    // An attribute without a value passes none.
    PkoxPrintConfigRequest none = request(2, 6, "Q1", "", 40);
    EXPECT_EQ(PKOCONFIGNWPRINT(&r_, &none), nw::kNwFailure);
    // A record that cannot be connected.
    PkoxNwConn fresh;
    PKOINITNWCONN(&session_, &fresh);
    PkoxPrintConfigRequest c = request(0, 2, "PS1");
    EXPECT_EQ(PKOCONFIGNWPRINT(&fresh, &c), PKOX_E_NO_CONNECTION);
}

// A returned value starts with a small structure whose pointers must lead back into the same
// buffer. Each step rewrites that structure at the front and unpacks it again, with attribute 16
// for a word and name and attribute 3 for data.
TEST_F(PsCfg, AReturnedValueWhosePointersLeaveTheBufferIsRefused) {
    std::vector<uint8_t> buffer(2048, 0);
    PkoxPrintAttrValue v{};
    nw::PsWordNameValue w{1, reinterpret_cast<char*>(&v)};   // outside the buffer
    std::memcpy(buffer.data(), &w, sizeof w);
    EXPECT_EQ(nwpUnpackAttr(16, v, buffer.data(), buffer.size()), PKOX_E_MALFORMED_REPLY);
    w.name = reinterpret_cast<char*>(buffer.data() + 100);
    std::memcpy(buffer.data(), &w, sizeof w);
    // 100 + 1948 is 2048, so the text fills the buffer to its last byte with no terminator. Ending
    // it at 2047 makes it valid, and its 1947 characters are then cut to the 47 that are returned.
    std::memset(buffer.data() + 100, 'x', 1948);   // no end inside the buffer
    EXPECT_EQ(nwpUnpackAttr(16, v, buffer.data(), buffer.size()), PKOX_E_MALFORMED_REPLY);
    buffer[2047] = 0;
    EXPECT_EQ(nwpUnpackAttr(16, v, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(std::string(v.name), std::string(47, 'x'));
    // The start lies inside the buffer but the end does not: 1500 + 1072 is 2572, past 2048. The
    // length has to be checked together with the pointer.
    nw::PsDataValue d{1072, buffer.data() + 1500};   // 1072 bytes do not fit after it
    std::memcpy(buffer.data(), &d, sizeof d);
    EXPECT_EQ(nwpUnpackAttr(3, v, buffer.data(), buffer.size()), PKOX_E_MALFORMED_REPLY);
    // Empty data needs no data pointer.
    nw::PsDataValue empty{0, nullptr};
    std::memcpy(buffer.data(), &empty, sizeof empty);
    EXPECT_EQ(nwpUnpackAttr(3, v, buffer.data(), buffer.size()), 0);
}

}  // namespace
