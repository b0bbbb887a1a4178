// The client calls of the extensions library.
#include "pko_fixture.h"

#include <algorithm>
#include <cctype>

namespace {

using namespace pko;

// The address of service 7 on a server, built from the layout pko.h gives
// (kind 1, 0, socket 0x0451, service 7, FNV-1a of the lower-case name, zeros),
// independently of the library's own builder.
ServiceAddress serverServiceAddress(const std::string& server) {
    // The hash wraps modulo 2^32 by unsigned arithmetic. Lower-casing each character first makes
    // "fs1" and "FS1" the same server, which several tests below depend on.
    uint32_t h = 2166136261u;
    for (char c : server) {
        h ^= static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    // Zero is replaced, so the four name bytes of a built address are never all zero.
    if (h == 0) h = 1;
    // Numbers are laid out low byte first: socket 0x0451 becomes 0x51, 0x04, and the hash follows
    // from its lowest byte up.
    return {1, 0, 0x51, 0x04, 7, 0,
            static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
            static_cast<uint8_t>(h >> 24), 0, 0, 0, 0, 0, 0};
}

// All zero bytes: the value a failed lookup must leave in the caller's address.
constexpr ServiceAddress kEmpty{};
// Fills the address with a non-zero pattern before a call, so a lookup that fails without clearing
// its output is told apart from one that empties it.
ServiceAddress scribbled() {
    ServiceAddress a;
    a.fill(0xEE);
    return a;
}

// Two reads under one login must give the same user value, and a login as somebody else must
// change it. Without a login the call fails with 1000.
TEST_F(PkoRoot, IdentityFollowsTheLogin) {
    ClientIdentity id;
    EXPECT_EQ(PkoGetClientIdentity(id), 1000) << "nobody logged in";
    ASSERT_EQ(adminLogin(kAnn), kOk);
    ASSERT_EQ(PkoGetClientIdentity(id), kOk);
    ClientIdentity again;
    ASSERT_EQ(PkoGetClientIdentity(again), kOk);
    EXPECT_EQ(id.user, again.user);
    ASSERT_EQ(adminLogin(kBob), kOk);
    ASSERT_EQ(PkoGetClientIdentity(again), kOk);
    EXPECT_NE(id.user, again.user);
}

TEST_F(PkoRoot, DriveServicesAndNamedServices) {
    ASSERT_EQ(adminSetConfig("drive-F", "FS1:/VOL1/USERS"), kOk);
    std::string svc, rootPath;
    // Drives are numbered from A = 1, so "drive-F" is 6. The setting splits at its colon into the
    // service "FS1" and the path "/VOL1/USERS". An unmapped drive gives 8802, while 27, one past
    // Z, is a bad argument.
    ASSERT_EQ(PkoGetDriveService(6, svc, rootPath), kOk);
    EXPECT_EQ(svc, "FS1");
    EXPECT_EQ(rootPath, "/VOL1/USERS");
    EXPECT_EQ(PkoGetDriveService(7, svc, rootPath), 8802);
    EXPECT_EQ(PkoGetDriveService(27, svc, rootPath), kBadArgument);
    ASSERT_EQ(PkoRemoveDriveMapping(6, 0), kOk);
    EXPECT_EQ(PkoGetDriveService(6, svc, rootPath), 8802);

    // The setting key is the service name in lower case with its space turned into an underscore;
    // the calls below use the name as written, "KY@FS1@NetWare Servers".
    ASSERT_EQ(adminSetConfig("service-ky@fs1@netware_servers", "FS1"), kOk);
    NcSession nc;
    ASSERT_EQ(PkoStartNcSession(nc), kOk);
    ServiceAddress a{};
    ASSERT_EQ(PkoFindNamedService(nc.handle, "KY@FS1@NetWare Servers", a), kOk);
    EXPECT_EQ(PkoAddressIsEmpty(&a, nullptr), 0);
    uint16_t size = 16;
    std::string server;
    ASSERT_EQ(PkoWhereServiceRuns(size, server, "KY@FS1@NetWare Servers", nc), kOk);
    EXPECT_EQ(server, "FS1");
    // The same unknown service is reported with a different code by each call: 1013 here,
    // kNcNotFound from the lookup below.
    EXPECT_EQ(PkoWhereServiceRuns(size, server, "KY@FS2@NetWare Servers", nc), 1013);
    EXPECT_EQ(PkoFindNamedService(nc.handle, "KY@FS2@NetWare Servers", a), kNcNotFound);
}

TEST_F(PkoRoot, AddressParts) {
    ServiceAddress a{}, b{};
    EXPECT_EQ(PkoAddressIsEmpty(&a, nullptr), 1);
    EXPECT_EQ(PkoAddressIsEmpty(nullptr, nullptr), 1);
    uint8_t p1 = 3;
    uint16_t p4 = 23;
    uint32_t p5 = 0x01020304;
    // A null pointer leaves its part as it was, here zero from the initialisation. The 16-bit 23
    // lands at bytes 4 and 5, and 0x01020304 at bytes 6 to 9 as 4, 3, 2, 1.
    ASSERT_EQ(PkoSetAddressParts(&p1, nullptr, nullptr, &p4, &p5, nullptr, nullptr, a), kOk);
    const uint8_t want[16] = {3, 0, 0, 0, 23, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(a.data(), want, 16), 0);
    ASSERT_EQ(PkoCopyAddress(a, b), kOk);
    EXPECT_EQ(a, b);
    ASSERT_EQ(PkoEmptyAddress(b), kOk);
    EXPECT_EQ(PkoAddressIsEmpty(&b, nullptr), 1);
}

TEST_F(PkoRoot, NameAttributesOfTheNamingServiceAndDirectoryAssistance) {
    NcSession nc;
    ASSERT_EQ(PkoStartNcSession(nc), kOk);
    NcAttrId id{7, 9};
    uint32_t type, count, size, u1, u2;
    std::string data;
    EXPECT_EQ(PkoGetNcAttrShape(nc, kAnn, 0, id, type, count, size), kNcAttrAbsent);
    EXPECT_EQ(PkoDeleteNcAttr(nc, kAnn, 0, id), kNcAttrAbsent);
    // The length passed to the write is not in bytes for every type: type 4 counts four-byte
    // values, so length 3 means 12 bytes and is reported as count 3. Types 3 and 2 pass their byte
    // length and report count 1, and type 1 has no data but still reports count 1.
    struct { uint32_t type; uint32_t length; std::string bytes; uint32_t wantCount; } cases[] = {
        {3, 11, std::string("ten chars!\0", 11), 1},
        {4, 3, std::string("\1\0\0\0\2\0\0\0\3\0\0\0", 12), 3},
        {2, 2, std::string("\xff\x00", 2), 1},
        {1, 0, "", 1},
    };
    // Each case writes over the same attribute id, so type, count, size and data must all follow
    // the latest write, with nothing left from a longer earlier value.
    for (auto& c : cases) {
        ASSERT_EQ(PkoWriteNcAttr(nc, kAnn, 0, id, c.type, u1, c.length,
                                 reinterpret_cast<const uint8_t*>(c.bytes.data()), u2), kOk) << c.type;
        ASSERT_EQ(PkoGetNcAttrShape(nc, kAnn, 0, id, type, count, size), kOk);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(count, c.wantCount);
        EXPECT_EQ(size, c.bytes.size());
        ASSERT_EQ(PkoReadNcAttr(nc, kAnn, 0, id, type, u1, count, data, u2), kOk);
        EXPECT_EQ(data, c.bytes);
    }
    // An unknown name and an unknown type are refused with different codes, and neither write may
    // disturb the attribute deleted next.
    EXPECT_EQ(PkoWriteNcAttr(nc, "ghost@a@b", 0, id, 3, u1, 1, reinterpret_cast<const uint8_t*>(""), u2), kNcNotFound);
    EXPECT_EQ(PkoWriteNcAttr(nc, kAnn, 0, id, 9, u1, 0, nullptr, u2), 1004);
    ASSERT_EQ(PkoDeleteNcAttr(nc, kAnn, 0, id), kOk);
    EXPECT_EQ(PkoReadNcAttr(nc, kAnn, 0, id, type, u1, count, data, u2), kNcAttrAbsent);

    ASSERT_EQ(adminSetNcdaAttr("Person One", id, 3, std::string("room 4\0", 7)), kOk);
    std::string port, service, server;
    uint16_t sock, word, da;
    ASSERT_EQ(PkoOpenNcdaSocket(port, 1, service, server, 25, 5, sock, word), kOk);
    ASSERT_EQ(PkoStartNcdaSession(port, da), kOk);
    std::string buf;
    NcdaAttrRequest req;
    req.first = 7;
    req.second = 9;
    // The request only points at the caller's string, so buf must outlive the reads. The pair 7
    // and 9 matches the id stored above, and the name is found although its case differs.
    req.buffer = &buf;
    ASSERT_EQ(PkoReadNcdaAttr(da, "person one", 0, 1, req), kOk);
    EXPECT_EQ(req.type, 3);
    EXPECT_EQ(buf, std::string("room 4\0", 7));
    EXPECT_EQ(PkoReadNcdaAttr(da, "Person Two", 0, 1, req), kNcdaAttrAbsent);
}

TEST_F(PkoRoot, ServicesOfAClassAsTheExtensionsAskForThem) {
    // Setting keys of the class family.
    struct { const char* key; Result want; } keys[] = {
        {"class-19", kOk}, {"class-0", kOk}, {"class-65535", kOk}, {"class-", kBadArgument},
        {"class-019", kBadArgument}, {"class-65536", kBadArgument}, {"class-1x", kBadArgument},
        {"class--1", kBadArgument},
    };
    // A class key needs a plain decimal number from 0 to 65535: "class-0" passes, while an empty
    // number, a leading zero, a sign, a trailing letter or 65536 is refused.
    for (auto& k : keys) EXPECT_EQ(adminSetConfig(k.key, "FS0"), k.want) << k.key;

    struct Setting { const char* key; const char* value; };
    // One row is one lookup on its own network. Class 19 falls back to the server-name setting
    // unless class-19 names a server, and "none" takes it away. In these rows the range matters
    // only by being empty or not: 60000 to 60000 finds the service, 69999 to 50000 does not. Forms
    // 0 and 2 are bad arguments. The form and range columns are not used by the 301 rows.
    struct Case {
        const char* what;
        std::vector<Setting> settings;
        bool find;                 // 302 (PkoFindSvcAddress), else 301 (PkoDefaultSvcAddress)
        uint16_t svcClass;
        uint16_t form;
        uint32_t low, high;
        Result want;
        const char* server;        // the server of the address handed out; null: empty address
    } cases[] = {
        {"default server", {}, false, 19, 0, 0, 0, kOk, "PELKOSRV"},
        {"found as the extensions ask", {}, true, 19, 1, 50000, 69999, kOk, "PELKOSRV"},
        {"any range", {}, true, 19, 1, 0, 0xFFFFFFFFu, kOk, "PELKOSRV"},
        {"one-value range", {}, true, 19, 1, 60000, 60000, kOk, "PELKOSRV"},
        {"renamed file server", {{"server-name", "FS9"}}, false, 19, 0, 0, 0, kOk, "FS9"},
        {"renamed file server", {{"server-name", "FS9"}}, true, 19, 1, 50000, 69999, kOk, "FS9"},
        {"class moved", {{"class-19", "FS2"}}, false, 19, 0, 0, 0, kOk, "FS2"},
        {"class moved", {{"class-19", "FS2"}}, true, 19, 1, 50000, 69999, kOk, "FS2"},
        {"mail class", {}, false, 15, 0, 0, 0, kOk, "PELKOSRV"},
        {"mail class on its server", {{"service-mailsvc@servers@net", "MAIL1"}}, true, 15, 1, 0, 9, kOk, "MAIL1"},
        {"another class offered", {{"class-3", "fs3"}}, true, 3, 1, 50000, 69999, kOk, "FS3"},
        {"class nobody offers", {}, false, 3, 0, 0, 0, kNoSuchService, nullptr},
        {"class nobody offers", {}, true, 3, 1, 50000, 69999, kNoSuchService, nullptr},
        {"class taken away", {{"class-19", "none"}}, false, 19, 0, 0, 0, kNoSuchService, nullptr},
        {"class taken away", {{"class-19", "none"}}, true, 19, 1, 50000, 69999, kNoSuchService, nullptr},
        {"empty range", {}, true, 19, 1, 69999, 50000, kNoSuchService, nullptr},
        {"name form", {}, true, 19, 2, 50000, 69999, kBadArgument, nullptr},
        {"no form", {}, true, 19, 0, 50000, 69999, kBadArgument, nullptr},
    };
    int n = 0;
    for (auto& c : cases) {
        // Each case on a fresh network with the default settings.
        std::string fresh = dir_ + "/case" + std::to_string(n++);
        // A new root per row keeps one row's settings from deciding the next row's result.
        ASSERT_EQ(adminCreateRoot(fresh), kOk);
        setRootForTest(fresh);
        for (auto& st : c.settings) ASSERT_EQ(adminSetConfig(st.key, st.value), kOk) << c.what;
        ServiceAddress a = scribbled();
        Result r = c.find ? PkoFindSvcAddress(c.svcClass, a, c.form, 4, c.low, c.high)
                          : PkoDefaultSvcAddress(c.svcClass, a);
        EXPECT_EQ(r, c.want) << c.what << (c.find ? " (302)" : " (301)");
        // The server "fs3" in one setting matches "FS3" here because the hash ignores case. A row
        // without a server expects the scribbled bytes to be wiped.
        EXPECT_EQ(a, c.server ? serverServiceAddress(c.server) : kEmpty) << c.what;
        EXPECT_EQ(PkoAddressIsEmpty(&a, nullptr), c.server ? 0 : 1) << c.what;
    }
    // The rows left the library on the last case's root, so it goes back to the fixture's.
    setRootForTest(root_);
}

TEST_F(PkoRoot, DriveZAddressIsTheFileServersOwnService) {
    ASSERT_EQ(adminSetConfig("server-name", "FS1"), kOk);
    ServiceAddress a;
    ASSERT_EQ(PkoGetDriveZAddress(a), kOk);
    EXPECT_EQ(a, serverServiceAddress("FS1"));
    // The address still holds FS1's bytes from the successful call, so finding it empty afterwards
    // proves that the failing call cleared it.
    ASSERT_EQ(adminAddFault("unreachable server"), kOk);
    EXPECT_NE(PkoGetDriveZAddress(a), kOk);
    EXPECT_EQ(PkoAddressIsEmpty(&a, nullptr), 1) << "a failure leaves the address empty";
}

// Asks for one service in four ways (by class through 301 and 302, by server and service number,
// by name) and requires identical bytes. It then sends to that address and receives from it, to
// show that the transport agrees on the layout.
TEST_F(PkoRoot, EveryCallThatFindsAServiceHandsOutOneLayout) {
    ASSERT_EQ(adminSetConfig("class-19", "FS1"), kOk);
    ASSERT_EQ(adminSetConfig("service-ky@fs1@netware_servers", "fs1"), kOk);
    NcSession nc;
    ASSERT_EQ(PkoStartNcSession(nc), kOk);
    const ServiceAddress want = serverServiceAddress("FS1");
    ServiceAddress got[4];
    ASSERT_EQ(PkoDefaultSvcAddress(19, got[0]), kOk);
    ASSERT_EQ(PkoFindSvcAddress(19, got[1], 1, 4, 50000, 69999), kOk);
    ASSERT_EQ(PkoFindServerService(nc.handle, "FS1", kServerService, got[2]), kOk);
    ASSERT_EQ(PkoFindNamedService(nc.handle, "KY@FS1@NetWare Servers", got[3]), kOk);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i], want) << i;
        EXPECT_EQ(PkoAddressIsEmpty(&got[i], nullptr), 0) << i;
    }
    // Another server or another service on it is another address.
    ServiceAddress other;
    ASSERT_EQ(PkoFindServerService(nc.handle, "FS2", kServerService, other), kOk);
    EXPECT_EQ(other, serverServiceAddress("FS2"));
    EXPECT_NE(other, want);
    ASSERT_EQ(PkoFindServerService(nc.handle, "FS1", 23, other), kOk);
    // Starts from the FS1 address and replaces only the service number, so equality shows that
    // service 7 and service 23 on one server differ in that part alone.
    ServiceAddress built = want;
    uint16_t service = 23;
    ASSERT_EQ(PkoSetAddressParts(nullptr, nullptr, nullptr, &service, nullptr, nullptr, nullptr, built), kOk);
    EXPECT_EQ(other, built) << "the fourth part is the service number";

    // The transport takes the address as it is and names it as the sender.
    ServiceAddress seen{};
    // The callback stands in for the far end: it notes the address it was sent to and answers with
    // one message. It writes to a local by reference, so it is removed again before the test ends.
    setTransportPeerForTest([&](const ServiceAddress& to, std::string_view) {
        seen = to;
        return std::vector<std::string>{"reply"};
    });
    std::array<uint8_t, 24> scratch{};
    uint16_t h = 0;
    ASSERT_EQ(PkoOpenSocket(0, scratch, -1, 1, 3, h), kOk);
    uint8_t request[4] = {0, 0, 0, 1};
    Exchange x;
    x.handle = h;
    x.mode = 2;
    x.address = got[1];
    x.bufferSize = sizeof request;
    x.buffer = request;
    ASSERT_EQ(PkoSendMessage(x), kOk);
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(seen, want);
    uint8_t reply[16] = {};
    // No address is set here, so the one compared below can only come from the receive call.
    Exchange y;
    y.handle = h;
    y.bufferSize = sizeof reply;
    y.buffer = reply;
    ASSERT_EQ(PkoReceiveMessage(y), kOk);
    EXPECT_EQ(y.status, 0);
    EXPECT_EQ(y.address, want);
    setTransportPeerForTest(nullptr);
    ASSERT_EQ(PkoCloseSocket(h), kOk);

    // Emptied, the same address is refused by the transport and found empty.
    ASSERT_EQ(PkoEmptyAddress(got[0]), kOk);
    EXPECT_EQ(PkoAddressIsEmpty(&got[0], nullptr), 1);
    ASSERT_EQ(PkoOpenSocket(0, scratch, -1, 1, 3, h), kOk);
    // The exchange that succeeded before is reused with a new handle and the emptied address, so
    // the handle is valid and the address is what gets it refused.
    x.handle = h;
    x.address = got[0];
    EXPECT_EQ(PkoSendMessage(x), kBadArgument);
}

TEST_F(PkoRoot, FaultRulesReachTheClassServiceCalls) {
    // Both lambdas scribble over the address first and return it with the result, so every call in
    // the table can be checked for what it left behind.
    auto dflt = [] { ServiceAddress a = scribbled(); Result r = PkoDefaultSvcAddress(19, a); return std::make_pair(r, a); };
    auto find = [] { ServiceAddress a = scribbled(); Result r = PkoFindSvcAddress(19, a, 1, 4, 50000, 69999); return std::make_pair(r, a); };
    const ServiceAddress found = serverServiceAddress("PELKOSRV");
    // A busy or fail rule is used up after its count, which is one when none is given: "busy
    // PkoFindSvcAddress 2" gives two busy results and then success. The star matches this call
    // too, but a name must match whole, so a rule for PkoFindSvc leaves PkoFindSvcAddress alone.
    // An unreachable server keeps failing with 8801 on all three calls, and an unreachable naming
    // service does not affect the class lookup.
    struct Case {
        const char* rule;
        std::function<std::pair<Result, ServiceAddress>()> call;
        std::vector<Result> want;      // results of successive calls
    } cases[] = {
        {"busy PkoDefaultSvcAddress", dflt, {kBusy, kOk}},
        {"busy PkoFindSvcAddress 2", find, {kBusy, kBusy, kOk}},
        {"busy *", find, {kBusy, kOk}},
        {"busy PkoFindSvc", find, {kOk}},                // the text form's rule is its own
        {"busy PkoNetConnectionBack", dflt, {kOk}},
        {"fail PkoFindSvcAddress 1013", find, {kNoSuchService, kOk}},
        {"fail PkoDefaultSvcAddress 157 2", dflt, {kNoService, kNoService, kOk}},
        {"unreachable server", dflt, {8801, 8801, 8801}},
        {"unreachable server", find, {8801, 8801, 8801}},
        {"unreachable naming", find, {kOk}},
    };
    for (auto& c : cases) {
        // Rules that are not used up, such as the unreachable ones, would otherwise carry over
        // into the next row.
        ASSERT_EQ(adminClearFaults(), kOk);
        ASSERT_EQ(adminAddFault(c.rule), kOk) << c.rule;
        for (size_t i = 0; i < c.want.size(); ++i) {
            auto [r, a] = c.call();
            EXPECT_EQ(r, c.want[i]) << c.rule << " call " << i;
            EXPECT_EQ(a, r == kOk ? found : kEmpty) << c.rule << " call " << i;
        }
    }
    ASSERT_EQ(adminClearFaults(), kOk);
    // Without a root there is no network at all.
    setRootForTest(dir_ + "/nowhere");
    auto [r1, a1] = dflt();
    auto [r2, a2] = find();
    EXPECT_EQ(r1, kNoRoot);
    EXPECT_EQ(r2, kNoRoot);
    EXPECT_EQ(a1, kEmpty);
    EXPECT_EQ(a2, kEmpty);
    setRootForTest(root_);
}

// Each of the two ordinals is exported under two names with different argument lists, so the test
// looks entries up by name and calls through their addresses.
TEST_F(PkoRoot, BothFormsOfOrdinals301And302AreExported) {
    auto table = exportTable("pkoapi.dll");
    // The lambda captures the table by reference, so after the reassignment below it searches the
    // new table. Pointers it returned earlier belong to the old contents and must not be kept
    // across that.
    auto entry = [&](const char* name) -> const ExportEntry* {
        auto it = std::find_if(table.begin(), table.end(), [&](const ExportEntry& e) { return std::string(e.name) == name; });
        return it == table.end() ? nullptr : &*it;
    };
    struct { const char* name; uint16_t ordinal; } forms[] = {
        {"PkoNetConnectionBack", 301}, {"PkoDefaultSvcAddress", 301},
        {"PkoFindSvc", 302},           {"PkoFindSvcAddress", 302},
    };
    for (auto& f : forms) {
        const ExportEntry* e = entry(f.name);
        ASSERT_NE(e, nullptr) << f.name;
        EXPECT_EQ(e->ordinal, f.ordinal) << f.name;
        EXPECT_NE(e->address, nullptr) << f.name;
    }
    // The entries are the calls, with their own argument lists.
    ServiceAddress a{};
    // The cast is not checked by the compiler, so the written signature has to match the exported
    // function exactly. The same holds for the two casts below.
    auto fn301 = reinterpret_cast<Result (*)(uint16_t, ServiceAddress&)>(entry("PkoDefaultSvcAddress")->address);
    EXPECT_EQ(fn301(19, a), kOk);
    EXPECT_EQ(a, serverServiceAddress("PELKOSRV"));
    // Cleared so that the second call has to fill in the address itself rather than pass on the
    // first one's result.
    a.fill(0);
    auto fn302 = reinterpret_cast<Result (*)(uint16_t, ServiceAddress&, uint16_t, uint16_t, uint32_t, uint32_t)>(
        entry("PkoFindSvcAddress")->address);
    EXPECT_EQ(fn302(19, a, 1, 4, 50000, 69999), kOk);
    EXPECT_EQ(a, serverServiceAddress("PELKOSRV"));
    std::string name;
    auto text302 = reinterpret_cast<Result (*)(uint16_t, std::string&)>(entry("PkoFindSvc")->address);
    EXPECT_EQ(text302(15, name), kOk);
    EXPECT_EQ(name, "MAILSVC@Servers@Net");

    // The rule hides one name, not the ordinal: the other entry with ordinal 302 must remain. The
    // table is fetched again because the first copy was taken before the rule existed.
    ASSERT_EQ(adminAddFault("missing pkoapi.dll PkoFindSvcAddress"), kOk);
    table = exportTable("pkoapi.dll");
    EXPECT_EQ(entry("PkoFindSvcAddress"), nullptr);
    EXPECT_NE(entry("PkoFindSvc"), nullptr) << "the adapter's form stays";
}

}  // namespace
