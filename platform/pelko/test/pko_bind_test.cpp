// The entries the core binds by name, access-rights lists, message
// endpoints, profile items and the message duplicate.
#include "pko_fixture.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace {

using namespace pko;

// Checks the calls a client program binds by name or number, then what those calls do: text
// conversion, drive mappings, naming lists, access rights, endpoints, profile items and message
// copies. Most tests set up the network with admin calls, make the client call, and then look at
// the result, the output buffers and sometimes the stored file itself. Buffers are often filled
// with a marker value first, so that bytes a call wrote can be told from bytes it left alone. The
// endpoint tests share a fixture that plugs in a function as the remote service; a send runs it,
// and its replies wait for a receive.
std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts are needed since std::tolower is undefined for a negative char.
bool sameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

TEST_F(PkoRoot, TheClientLibraryExportsEveryNameTheCoreBinds) {
    // The core's binding table, required and optional entries alike; the
    // registry compares names ignoring case.
    const char* bound[] = {
        "PkoGetUserName",      "PkoStartNcSession",    "PkoConvLatin1ToAscii", "PkoConvPcmToAscii",
        "PkoGetAccessRightsList", "PkoSetAccessRightsList", "PkoEasyFindSvc", "PkoSetIntl",
        "PkoGetDriveMapping",  "PkoGetRpcPort",        "PkoGetSvrRev",         "PkoEndNcSession",
        "PkoAddSNcList",       "PkoTestSNcMembership", "PkoAddSNcMember",      "PkoAddNcMember",
        "PkoGetSNcListMembers", "PkoGetNcListMembers", "PkoDeleteSNcMember",   "PkoDeleteNcMember",
        "PkoDeleteSNcList",    "PkoDeleteNcList",      "PkoAddNcList",         "PkoTestNcMemberShip",
    };
    auto table = exportTable("pkoapi.dll");
    for (const char* name : bound) {
        // The binding table writes PkoTestNcMemberShip where the C++ call is PkoTestNcMembership,
        // which an exact comparison would treat as two names.
        auto it = std::find_if(table.begin(), table.end(), [&](const ExportEntry& e) { return sameNoCase(e.name, name); });
        ASSERT_NE(it, table.end()) << name;
        EXPECT_NE(it->address, nullptr) << name;
    }
    struct { const char* module; const char* name; uint16_t ordinal; } byOrdinal[] = {
        {"pkoapi.dll", "PkoOpenSocket", 10},          {"pkoapi.dll", "PkoReceiveMessage", 11},
        {"pkoapi.dll", "PkoSendMessage", 12},         {"pkoapi.dll", "PkoCloseSocket", 14},
        {"pkoapi.dll", "PkoClientCleanup", 163},      {"pkoapi.dll", "PkoGetErrorTextTag", 188},
        {"pkoapi.dll", "PkoGetProfileItem", 193},     {"pkoapi.dll", "PkoGetAccessRightsList", 547},
        {"pkoapi.dll", "PkoSetAccessRightsList", 548}, {"pkomail.dll", "PkoDuplicateMailMsg", 150},
    };
    for (auto& c : byOrdinal) {
        // The table is held in a local because the iterator found next points into it. Names are
        // compared exactly here, unlike above.
        auto t = exportTable(c.module);
        auto it = std::find_if(t.begin(), t.end(), [&](const ExportEntry& e) { return std::string(e.name) == c.name; });
        ASSERT_NE(it, t.end()) << c.name;
        EXPECT_EQ(it->ordinal, c.ordinal) << c.name;
    }
    // An entry is the call itself, with the signature the binder casts to.
    auto it = std::find_if(table.begin(), table.end(), [](const ExportEntry& e) { return std::string(e.name) == "PkoSetIntl"; });
    // The next line calls through the entry's address, so a missing entry has to end the test
    // here.
    ASSERT_NE(it, table.end());
    EXPECT_EQ(reinterpret_cast<uint16_t (*)(uint16_t)>(it->address)(3), kOk);
    ASSERT_EQ(adminAddFault("missing pkoapi.dll PkoSetIntl"), kOk);
    // The fault shows only in a table fetched after it was set. The one fetched earlier keeps its
    // size, so the two differ by exactly one entry.
    auto less = exportTable("pkoapi.dll");
    EXPECT_EQ(less.size() + 1, table.size());
}

TEST_F(PkoRoot, TextConversionsToAscii) {
    // Each byte becomes one ASCII character and the length stays the same. In the second row DF F7
    // A0 A9 turn into "s", "/", a space and "?", the question mark standing for a character with
    // no ASCII likeness.
    struct { bool latin1; std::string in, out; } cases[] = {
        {true, "plain text 123", "plain text 123"},
        {true, "\xC9t\xE9 \xE0 Z\xFCrich, \xDF\xF7\xA0\xA9", "Ete a Zurich, s/ ?"},
        {true, "", ""},
        {false, "\x90t\x82 \x85 Z\x81rich \xE1\x9B\xFF\xB3", "Ete a Zurich so ?"},
        {false, "\x80\x87\xA4\xA5", "CcnN"},
    };
    for (auto& c : cases) {
        // The conversion overwrites its argument, so it works on a copy and the table keeps the
        // input.
        std::string t = c.in;
        EXPECT_EQ(c.latin1 ? PkoConvLatin1ToAscii(t.data()) : PkoConvPcmToAscii(t.data()), kOk) << c.out;
        EXPECT_EQ(t, c.out);
    }
    EXPECT_EQ(PkoConvLatin1ToAscii(nullptr), kBadArgument);
    EXPECT_EQ(PkoConvPcmToAscii(nullptr), kBadArgument);
}

TEST_F(PkoRoot, ServiceNamesDriveMappingsAndTheInternationalMode) {
    char name[kNameBuffer];
    ASSERT_EQ(PkoEasyFindSvc(15, name), kOk);
    EXPECT_STREQ(name, "MAILSVC@Servers@Net");
    ASSERT_EQ(PkoEasyFindSvc(2, name), kOk);
    EXPECT_STREQ(name, "PELKOSRV");
    EXPECT_EQ(PkoEasyFindSvc(15, nullptr), kBadArgument);
    // Seventy characters do not fit the name buffer. The call must then leave an empty string, not
    // the PELKOSRV of the call before or the first part of the long name.
    ASSERT_EQ(adminSetConfig("server-name", std::string(70, 'S')), kOk);
    EXPECT_EQ(PkoEasyFindSvc(2, name), kAreaTooSmall) << "never cut";
    EXPECT_STREQ(name, "");
    EXPECT_EQ(PkoSetIntl(1), kOk);

    ASSERT_EQ(adminSetConfig("drive-F", "FS1:/VOL1/USERS/"), kOk);
    ASSERT_EQ(adminSetConfig("drive-G", "FS2:"), kOk);
    ASSERT_EQ(adminSetConfig("drive-H", "FS3:/" + std::string(140, 'x')), kOk);
    // Drives are numbered from 1 for A, so 6 is F, 7 is G and 8 is H, while 0 and 27 fall outside
    // the alphabet. For F the setting FS1:/VOL1/USERS/ loses its colon and last slash, and the
    // other slashes turn round.
    struct { uint16_t drive; Result want; const char* path; const char* server; } cases[] = {
        {6, kOk, "\\\\FS1\\VOL1\\USERS", "FS1"},
        {7, kOk, "\\\\FS2", "FS2"},
        {8, kAreaTooSmall, "", ""},
        {9, kDriveNotMapped, "", ""},
        {0, kBadArgument, "", ""},
        {27, kBadArgument, "", ""},
    };
    for (auto& c : cases) {
        // Both output buffers lie in one array, the path first and the server right behind it. The
        // fill of 'x' means that the empty strings expected on a refusal must have been written by
        // the call.
        char buffers[2 * kPathBuffer];
        std::memset(buffers, 'x', sizeof buffers);
        EXPECT_EQ(PkoGetDriveMapping(c.drive, buffers, buffers + kPathBuffer), c.want) << c.drive;
        EXPECT_STREQ(buffers, c.path) << c.drive;
        EXPECT_STREQ(buffers + kPathBuffer, c.server) << c.drive;
    }
    EXPECT_EQ(PkoGetDriveMapping(6, nullptr, name), kBadArgument);
}

TEST_F(PkoRoot, ListsAreMadeChangedAndRemovedThroughTheNamingService) {
    const char* kList = "Team@Sales@Acme";
    // The name given along with the list becomes its owner but not a member: the first step below
    // can still add Ann and get kOk.
    ASSERT_EQ(PkoAddNcList(kList, kAnn), kOk);
    EXPECT_EQ(PkoAddNcList("team@sales@acme", nullptr), kNcExists);
    EXPECT_EQ(PkoAddNcList(kBob, nullptr), kNcExists) << "a user's name";
    EXPECT_EQ(PkoAddNcList("no-parts", nullptr), kNcBadName);
    EXPECT_EQ(PkoAddNcList(nullptr, nullptr), kNcBadName);

    // The steps build on each other. Ann and Bob go in, Bob again in small letters is a duplicate,
    // Carol cannot be removed before she is in, Bob leaves and Carol joins. Ann and Carol remain,
    // in that order, as the page below expects.
    struct { const char* member; bool add; Result want; } steps[] = {
        {kAnn, true, kOk}, {kBob, true, kOk}, {"bob@sales@acme", true, kNcExists},
        {kCarol, false, kNcNotFound}, {kBob, false, kOk}, {"bad\tname", true, kNcBadName},
        {nullptr, true, kNcBadName}, {kCarol, true, kOk},
    };
    for (auto& s : steps)
        EXPECT_EQ(s.add ? PkoAddNcMember(kList, s.member) : PkoDeleteNcMember(kList, s.member), s.want)
            << (s.member ? s.member : "(null)");
    EXPECT_EQ(PkoAddNcMember("Ghost@Sales@Acme", kAnn), kNcNotFound);

    NcListMembersPage page;
    uint16_t cont = 0;
    ASSERT_EQ(PkoGetNcListMembers(kList, &cont, &page), kOk);
    ASSERT_EQ(page.count, 2);
    EXPECT_STREQ(page.names[0].data(), kAnn);
    EXPECT_STREQ(page.names[1].data(), kCarol);
    // A continuation value of 0 asks for the first page when passed in, and on return says that no
    // further page follows.
    EXPECT_EQ(cont, 0);
    EXPECT_EQ(PkoGetNcListMembers(kList, nullptr, &page), kBadArgument);
    uint16_t member = 0;
    // The result only says that the question could be answered; the answer itself is in member.
    ASSERT_EQ(PkoTestNcMembership(kCarol, kList, 0, member), kOk);
    EXPECT_EQ(member, 1);

    // Mail to the list reaches its members as they are now.
    uint16_t s = start(kBob);
    send(s, kBob, {{1, kList}}, "to the team", "hello");
    EXPECT_EQ(list(start(kCarol), kCarol).size(), 1u);

    // The session forms want an open naming session.
    EXPECT_EQ(PkoAddSNcMember(0, kList, kBob, 0), 1011);
    // Neither 0 nor 9 is a handle this test has opened, and both give the same error although the
    // list exists.
    EXPECT_EQ(PkoDeleteSNcList(9, kList, 0), 1011);
    NcSession nc;
    ASSERT_EQ(PkoStartNcSession(nc), kOk);
    // The list held Ann and Carol. Bob is added at the end and Ann removed, which leaves Carol
    // before Bob, the order the directory line below must show.
    EXPECT_EQ(PkoAddSNcMember(nc.handle, kList, kBob, 0), kOk);
    EXPECT_EQ(PkoDeleteSNcMember(nc.handle, kList, kAnn, 0), kOk);
    EXPECT_EQ(PkoAddSNcList(nc.handle, "Other@Sales@Acme", "", 0), kOk);
    EXPECT_EQ(PkoDeleteSNcList(nc.handle, "Other@Sales@Acme", 0), kOk);
    std::vector<std::string> lines;
    ASSERT_EQ(adminListDirectory(lines), kOk);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "list Team@Sales@Acme: Carol@Ops@Acme, Bob@Sales@Acme"), lines.end());
    ASSERT_EQ(PkoDeleteNcList(kList), kOk);
    EXPECT_EQ(PkoDeleteNcList(kList), kNcNotFound);
    EXPECT_EQ(PkoGetNcListMembers(kList, &cont, &page), kNcNotFound);
    EXPECT_EQ(readAll(root_ + "/directory.txt").find("owner"), std::string::npos) << "the owner goes with the list";
}

// ---------------------------------------------------------------- access rights

TEST_F(PkoRoot, AccessRightsListsRoundTripInTheServicesForm) {
    // Rights are stored under the server's path, not the drive letter, so F must be mapped before
    // any call that names it.
    ASSERT_EQ(adminSetConfig("drive-F", "FS1:/VOL1"), kOk);
    std::string want = readAll("fixtures/rights_list.bin");
    ASSERT_EQ(want.size(), kRightsListSize);
    // The marker 0xEE shows which bytes the call fills in. In the record, the kind is the word at
    // byte 2 and the number of entries the word at byte 168, low byte first.
    std::vector<uint8_t> rec(kRightsListSize, 0xEE);
    // A directory whose list was never set: an empty list of kind 0.
    ASSERT_EQ(PkoGetAccessRightsList("F:\\MAIL\\ANN", rec.data(), kRightsListSize), kOk);
    EXPECT_EQ(rec[0], 0xEE) << "the caller's first word stays";
    EXPECT_EQ(rec[2] | (rec[3] << 8), 0);
    EXPECT_EQ(rec[168] | (rec[169] << 8), 0);

    ASSERT_EQ(PkoSetAccessRightsList("F:\\MAIL\\ANN", want.data()), kOk);
    // Other spellings of the same directory find the same list.
    for (const char* path : {"F:\\MAIL\\ANN", "f:/mail/ann/", "F:\\MAIL\\.\\ANN.", "F:MAIL\\ANN"}) {
        std::fill(rec.begin(), rec.end(), 0xEE);
        // The service leaves the first word as the caller had it, so it is zeroed here; otherwise
        // the marker would spoil the comparison of the whole record with the fixture.
        rec[0] = rec[1] = 0;
        ASSERT_EQ(PkoGetAccessRightsList(path, rec.data(), kRightsListSize), kOk) << path;
        EXPECT_EQ(std::string(rec.begin(), rec.end()), want) << path;
    }
    // One line holds the list however the path was spelled: the drive is replaced by its server
    // path, then come a tab and the record in hex. Dot steps, a trailing dot or slash, small
    // letters and a missing slash after F: all lead to this line.
    std::string stored = readAll(root_ + "/rights.txt");
    EXPECT_EQ(stored, "FS1:\\VOL1\\MAIL\\ANN\t" + readAll("fixtures/rights_wire.hex"));
    ASSERT_EQ(PkoGetAccessRightsList("F:\\MAIL\\BOB", rec.data(), kRightsListSize), kOk);
    EXPECT_EQ(rec[168], 0) << "another directory has its own list";
}

TEST_F(PkoRoot, AccessRightsListsRefuseWhatTheyCannotKeep) {
    ASSERT_EQ(adminSetConfig("drive-F", "FS1:/VOL1"), kOk);
    const std::string good = readAll("fixtures/rights_list.bin");
    ASSERT_EQ(good.size(), kRightsListSize);
    // Entries start at byte 170 and take 74 bytes each, with the type at 8 and a 64-byte name at
    // 10. So 170 + 74 + 10 is the name of the second entry, and 64 letters fill it with no room
    // for a closing zero. The strings carry their lengths because several contain zero bytes.
    struct { const char* what; size_t at; std::string bytes; } bad[] = {
        {"six entries", 168, std::string("\x06\x00", 2)},
        {"entry type 3", 170 + 8, std::string("\x03\x00", 2)},
        {"value 8", 158, std::string("\x08\x00", 2)},
        {"unterminated name", 170 + 74 + 10, std::string(64, 'A')},
        {"empty entry name", 170 + 10, std::string(1, '\0')},
        {"control character", 4, std::string("A\nB", 3)},
    };
    for (auto& c : bad) {
        // Each row starts from a fresh good record and overwrites bytes without changing its size,
        // so the named defect is the only reason for a refusal.
        std::string rec = good;
        rec.replace(c.at, c.bytes.size(), c.bytes);
        EXPECT_EQ(PkoSetAccessRightsList("F:\\D", rec.data()), kBadArgument) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "/rights.txt")) << "nothing refused is stored";
    // A ".." step is refused rather than resolved, and a path needs a drive letter. G is well
    // formed but has no mapping, hence its different error. Setting and getting must agree on
    // every row.
    struct { const char* path; Result want; } paths[] = {
        {"F:\\A\\..\\B", kBadArgument}, {"MAIL\\ANN", kBadArgument}, {"1:\\X", kBadArgument},
        {"G:\\X", kDriveNotMapped},     {nullptr, kBadArgument},
    };
    std::vector<uint8_t> rec(kRightsListSize);
    for (auto& p : paths) {
        EXPECT_EQ(PkoSetAccessRightsList(p.path, good.data()), p.want) << (p.path ? p.path : "(null)");
        EXPECT_EQ(PkoGetAccessRightsList(p.path, rec.data(), kRightsListSize), p.want) << (p.path ? p.path : "(null)");
    }
    std::string longPath = "F:\\" + std::string(300, 'x');
    EXPECT_EQ(PkoGetAccessRightsList(longPath.c_str(), rec.data(), kRightsListSize), kBadArgument);
    // The caller has to offer room for the whole record; one byte less is refused outright.
    EXPECT_EQ(PkoGetAccessRightsList("F:\\D", rec.data(), kRightsListSize - 1), kBadArgument);
    EXPECT_EQ(PkoGetAccessRightsList("F:\\D", nullptr, kRightsListSize), kBadArgument);

    // A damaged line answers as damaged and leaves the caller's record alone;
    // setting another directory keeps the damaged line as it is.
    std::ofstream(root_ + "/rights.txt", std::ios::binary) << "FS1:\\VOL1\\D\tzz\n";
    // The marker lets the check below prove that a failed read wrote nothing, not even part of a
    // record.
    std::fill(rec.begin(), rec.end(), 0x5A);
    EXPECT_EQ(PkoGetAccessRightsList("F:\\D", rec.data(), kRightsListSize), kRootDamaged);
    EXPECT_TRUE(std::all_of(rec.begin(), rec.end(), [](uint8_t b) { return b == 0x5A; }));
    ASSERT_EQ(PkoSetAccessRightsList("F:\\E", good.data()), kOk);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the file still begins with the damaged line.
    EXPECT_EQ(readAll(root_ + "/rights.txt").rfind("FS1:\\VOL1\\D\tzz\n", 0), 0u);
}

// ---------------------------------------------------------------- endpoints

struct Transport : PkoRoot {
    // The peer outlives the test body and may hold references to its local variables, as the first
    // test's does. It is removed here so that no later test can call into them.
    void TearDown() override {
        setTransportPeerForTest(nullptr);
        PkoRoot::TearDown();
    }
    uint16_t open() {
        std::array<uint8_t, 24> scratch{};
        uint16_t h = 0;
        EXPECT_EQ(PkoOpenSocket(0, scratch, -1, 1, 3, h), kOk);
        return h;
    }
    // The same address is built for sending and for comparing, so a test can check that it reaches
    // the peer and comes back with the reply unchanged.
    static ServiceAddress to() {
        ServiceAddress a{};
        a[0] = 1;
        a[2] = 0x51;
        a[4] = 7;
        return a;
    }
    // The text is taken by value because the record wants a pointer to bytes that can be written.
    // A send can fail in two places, so the call's own result is returned if it is not zero, and
    // otherwise the status in the record.
    Result sendText(uint16_t h, std::string text) {
        Exchange x;
        x.handle = h;
        x.address = to();
        x.mode = 2;
        x.bufferSize = static_cast<uint16_t>(text.size());
        x.buffer = reinterpret_cast<uint8_t*>(text.data());
        Result r = PkoSendMessage(x);
        return r ? r : x.status;
    }
};

TEST_F(Transport, RepliesWaitOnTheEndpointUntilReceived) {
    // The peer notes each request here, which lets the end of the test show that every send
    // reached it once and that receiving never asked it again.
    std::vector<std::string> seen;
    setTransportPeerForTest([&](const ServiceAddress& a, std::string_view req) {
        seen.emplace_back(req);
        EXPECT_EQ(a, to());
        if (req == "two") return std::vector<std::string>{std::string(1600, 'b'), "small"};
        if (req == "none") return std::vector<std::string>{};
        return std::vector<std::string>{"re:" + std::string(req)};
    });
    uint16_t h = open();
    ASSERT_NE(h, 0);
    ASSERT_EQ(sendText(h, "one"), kOk);
    std::vector<uint8_t> buf(1500);
    Exchange x;
    x.handle = h;
    x.bufferSize = 1500;
    x.buffer = buf.data();
    x.timeLimit = 0xFFFF;
    ASSERT_EQ(PkoReceiveMessage(x), kOk);
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + x.length), "re:one");
    EXPECT_EQ(x.address, to());

    // Too large for the buffer: the size needed, and the message still waits.
    ASSERT_EQ(sendText(h, "two"), kOk);
    // The record still offers 1500 bytes and the first reply to "two" has 1600.
    EXPECT_EQ(PkoReceiveMessage(x), kReplyTooLarge);
    EXPECT_EQ(x.status, kReplyTooLarge);
    EXPECT_EQ(x.length, 1600);
    // Resizing may move the bytes, so the record must be given the new pointer along with the new
    // size.
    buf.resize(x.length);
    x.buffer = buf.data();
    x.bufferSize = x.length;
    ASSERT_EQ(PkoReceiveMessage(x), kOk);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + x.length), std::string(1600, 'b'));
    // The second reply to the same request comes only now, after the large one: replies leave in
    // the order the service gave them.
    ASSERT_EQ(PkoReceiveMessage(x), kOk);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + x.length), "small");

    // Nothing waiting: the call works and the record says nothing came.
    ASSERT_EQ(sendText(h, "none"), kOk);
    EXPECT_EQ(PkoReceiveMessage(x), kOk);
    EXPECT_EQ(x.status, kNoReply);
    EXPECT_EQ(x.length, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "none"}));
}

TEST_F(Transport, EndpointsOpenCloseAndFail) {
    // Opening works with no peer in place; the lack of a service shows only when something is
    // sent.
    uint16_t h = open();
    EXPECT_EQ(sendText(h, "x"), kNoService) << "no service at the address";
    setTransportPeerForTest([](const ServiceAddress&, std::string_view) { return std::vector<std::string>{"r"}; });
    Exchange x;
    x.handle = h;
    x.bufferSize = 4;
    EXPECT_EQ(PkoSendMessage(x), kBadArgument) << "no buffer, no address";
    EXPECT_EQ(PkoReceiveMessage(x), kBadArgument);
    ASSERT_EQ(PkoCloseSocket(h), kOk);
    // After the close, sending reports a closed endpoint, while closing a second time counts as a
    // bad argument.
    EXPECT_EQ(sendText(h, "x"), kEndpointClosed);
    EXPECT_EQ(PkoCloseSocket(h), kBadArgument);
    uint8_t b[4];
    // With a real buffer in the record the missing-buffer refusal no longer applies, so the answer
    // must come from the closed endpoint.
    x.buffer = b;
    EXPECT_EQ(PkoReceiveMessage(x), kEndpointClosed);

    // A directory-assistance socket and an endpoint are told apart.
    std::string port, service, server;
    uint16_t sock = 0, word = 0;
    ASSERT_EQ(PkoOpenNcdaSocket(port, 1, service, server, 25, 5, sock, word), kOk);
    uint16_t e = open();
    EXPECT_NE(sock, e);
    ASSERT_EQ(PkoCloseSocket(sock), kOk);
    // The other kind of socket has just been closed, and this send shows that the endpoint opened
    // beside it was not closed with it.
    EXPECT_EQ(sendText(e, "still open"), kOk);

    std::vector<uint16_t> all{e};
    std::array<uint8_t, 24> scratch{};
    uint16_t more = 0;
    while (PkoOpenSocket(0, scratch, -1, 1, 3, more) == kOk) all.push_back(more);
    // The count includes e, which was open before the loop. Reaching the full limit also shows
    // that the endpoint closed earlier gave its place back. The failed open that ended the loop
    // must have set its handle to 0.
    EXPECT_EQ(all.size(), kMaxEndpoints);
    EXPECT_EQ(more, 0);

    // The end of the program's use of the library closes them all.
    ASSERT_EQ(PkoClientCleanup(), kOk);
    for (uint16_t k : all) EXPECT_EQ(sendText(k, "x"), kEndpointClosed) << k;
    // Every place was taken before the cleanup, so an open that works now proves they were freed.
    EXPECT_NE(open(), 0);
    ASSERT_EQ(adminAddFault("unreachable server"), kOk);
    EXPECT_EQ(PkoOpenSocket(0, scratch, -1, 1, 3, more), 8801);
    ASSERT_EQ(adminClearFaults(), kOk);
    ASSERT_EQ(adminAddFault("busy PkoReceiveMessage"), kOk);
    // The record still names the closed endpoint and would otherwise answer kEndpointClosed; the
    // busy fault comes first.
    EXPECT_EQ(PkoReceiveMessage(x), kBusy);
}

TEST_F(Transport, AServiceMayUseTheNetworkWhileItAnswers) {
    // The peer answers with the network's own data: no call holds the root
    // while the service runs.
    setTransportPeerForTest([](const ServiceAddress&, std::string_view req) {
        std::array<char, 16> tag{};
        // This runs inside PkoSendMessage. If the send held the root's lock while waiting for the
        // peer, this call could not get it.
        EXPECT_EQ(PkoGetErrorTextTag(tag), kOk);
        // 0x10000 is 65536, one more than a 16-bit length can state.
        if (req == "huge") return std::vector<std::string>{std::string(0x10000, 'h')};
        return std::vector<std::string>{std::string(tag.data())};
    });
    uint16_t h = open();
    ASSERT_EQ(sendText(h, "tag"), kOk);
    std::vector<uint8_t> buf(64);
    Exchange x;
    x.handle = h;
    x.bufferSize = static_cast<uint16_t>(buf.size());
    x.buffer = buf.data();
    ASSERT_EQ(PkoReceiveMessage(x), kOk);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + x.length), "PELKOSRV");
    // A reply whose length no record can hold is refused, not cut.
    EXPECT_EQ(sendText(h, "huge"), kBadArgument);
    // The refused reply was not queued either, so the endpoint has nothing to hand over.
    EXPECT_EQ(PkoReceiveMessage(x), kOk);
    EXPECT_EQ(x.status, kNoReply);
}

// ---------------------------------------------------------------- profile items

TEST_F(PkoRoot, ThePasswordItemIsStoredScrambledOnly) {
    uint8_t item[kPasswordItemSize];
    // The three states are met in order: nobody logged in, logged in with no password item stored,
    // and then the item present.
    EXPECT_EQ(PkoGetProfileItem(kItemPassword, item, sizeof item), kNotLoggedIn);
    ASSERT_EQ(adminLogin(kAnn), kOk);
    EXPECT_EQ(PkoGetProfileItem(kItemPassword, item, sizeof item), kProfileNotFound);
    ASSERT_EQ(adminSetNetworkPassword(kAnn, "Secret7"), kOk);
    ASSERT_EQ(PkoGetProfileItem(kItemPassword, item, sizeof item), kOk);
    std::string fix = readAll("fixtures/password_ann.bin");
    ASSERT_EQ(fix.size(), 18u);
    // The fixture is a two-byte offset, low byte first, followed by the 16 scrambled bytes
    // expected at that offset in the item, 18 bytes in all.
    size_t at = static_cast<uint8_t>(fix[0]) | (static_cast<uint8_t>(fix[1]) << 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(item) + at, 16), fix.substr(2));
    // Unscrambled with the identity, as the extensions library does.
    ClientIdentity id;
    ASSERT_EQ(PkoGetClientIdentity(id), kOk);
    std::string pw;
    // Each byte is combined by XOR with one byte of the user number, taken in turn from the
    // lowest, and with 0xA5 + 7j cut to eight bits. For j = 5 that is the second-lowest byte and
    // 0xC8. An item byte equal to its key stands for zero and ends the password.
    for (size_t j = 0; j < 16 && item[at + j] != (((id.user >> (8 * (j % 4))) & 0xFF) ^ ((0xA5 + 7 * j) & 0xFF)); ++j)
        pw += static_cast<char>(item[at + j] ^ ((id.user >> (8 * (j % 4))) & 0xFF) ^ ((0xA5 + 7 * j) & 0xFF));
    EXPECT_EQ(pw, "Secret7");

    // The directory is the user's name in small letters written as hex: 61 6e 6e is "ann" and 40
    // the "@".
    std::string path = root_ + "/items/" + "616e6e4073616c65734061636d65/8001";
    std::string file = readAll(path);
    EXPECT_EQ(file.size(), kPasswordItemSize);
    EXPECT_EQ(file.find("Secret7"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits alone: the owner may read and write, nobody else may do
    // either.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(PkoGetProfileItem(kItemPassword, item, 63), kAreaTooSmall);
    EXPECT_EQ(PkoGetProfileItem(kItemPassword, nullptr, 64), kBadArgument);
    // The call takes no user name and answers for whoever is logged in, so Bob must not see the
    // item stored for Ann.
    ASSERT_EQ(adminLogin(kBob), kOk);
    EXPECT_EQ(PkoGetProfileItem(kItemPassword, item, sizeof item), kProfileNotFound) << "Ann's item is Ann's";

    // Sixteen characters would fill the scrambled area and leave no place for the zero that ends
    // the password. A zero inside would end it early.
    struct { const char* user; std::string pw; Result want; } bad[] = {
        {kAnn, "", kBadArgument}, {kAnn, std::string(16, 'p'), kBadArgument},
        {kAnn, std::string("a\0b", 3), kBadArgument}, {"ghost@a@b", "pw", kNcNotFound},
    };
    for (auto& c : bad) EXPECT_EQ(adminSetNetworkPassword(c.user, c.pw), c.want) << c.pw.size();
}

TEST_F(PkoRoot, OtherProfileItemsAreKeptAsGiven) {
    ASSERT_EQ(adminLogin(kBob), kOk);
    ASSERT_EQ(adminSetProfileItem(kBob, 0x0102, std::string("\x01\x00\x02", 3)), kOk);
    uint8_t buf[8];
    // The buffer is larger than the three-byte item. Filling it with 0xFF shows that the call
    // itself clears the rest, and the zero in the middle of the item must not end the copy.
    std::memset(buf, 0xFF, sizeof buf);
    ASSERT_EQ(PkoGetProfileItem(0x0102, buf, sizeof buf), kOk);
    const uint8_t want[8] = {1, 0, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buf, want, 8), 0);
    // The password item cannot be set this way, which would store the bytes as given, without the
    // scrambling.
    EXPECT_EQ(adminSetProfileItem(kBob, kItemPassword, std::string(64, 'x')), kBadArgument);
    EXPECT_EQ(adminSetProfileItem(kBob, 1, std::string(kItemMax + 1, 'x')), kBadArgument);
    EXPECT_EQ(adminSetProfileItem("ghost@a@b", 1, "x"), kNcNotFound);
    // Setting an empty value removes the item, as the next read shows.
    ASSERT_EQ(adminSetProfileItem(kBob, 0x0102, ""), kOk);
    EXPECT_EQ(PkoGetProfileItem(0x0102, buf, sizeof buf), kProfileNotFound);
}

// ---------------------------------------------------------------- duplicate

TEST_F(PkoRoot, ADuplicateStaysInItsFolderUnderANewId) {
    uint16_t a = start(kAnn);
    send(a, kAnn, {{1, kBob}}, "original", "the text");
    uint16_t b = start(kBob);
    auto before = list(b, kBob);
    ASSERT_EQ(before.size(), 1u);
    std::string copy;
    ASSERT_EQ(PkoDuplicateMailMsg(b, kBob, "General", before[0].id, copy), kOk);
    EXPECT_NE(copy, before[0].id);
    auto after = list(b, kBob);
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(text(b, kBob, "General", copy), "the text");
    EXPECT_EQ(field(b, kBob, "General", copy, "+8S0001"), "original");

    // Each row has one thing wrong: a real message sought in the wrong folder, an unknown id,
    // Ann's mailbox through Bob's session, and session 0.
    struct { uint16_t session; const char* user; const char* folder; std::string id; Result want; } bad[] = {
        {b, kBob, "Wastebasket", before[0].id, kNotFound},
        {b, kBob, "General", "M99999999999", kNotFound},
        {b, kAnn, "General", before[0].id, kAccessDenied},
        {0, kBob, "General", before[0].id, kBadSession},
    };
    for (auto& c : bad) {
        // The output starts as "x" so that finding it empty proves the refused call cleared it.
        std::string out = "x";
        EXPECT_EQ(PkoDuplicateMailMsg(c.session, c.user, c.folder, c.id, out), c.want) << c.folder;
        EXPECT_TRUE(out.empty());
    }
    std::string draft;
    // The draft has a valid id in Bob's own session, yet it is not a message of General, so the
    // copy is refused as not found.
    ASSERT_EQ(PkoInitNewMailEnvelope(b, draft), kOk);
    EXPECT_EQ(PkoDuplicateMailMsg(b, kBob, "General", draft, copy), kNotFound) << "a draft is not duplicated";
}

}  // namespace
