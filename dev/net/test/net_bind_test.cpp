// Run-time binding of the client libraries through the module registry.

#include <map>
#include <set>

#include "net_fixture.h"

namespace {

// ---- a vendor client library with chosen entries --------------------------------------------
uint16_t gLastDrive = 0;
uint16_t fakeGetUserName(std::string& out) {
    out = "ANN";
    return 0;
}
// Changes just the first character, so "abc" comes back as "#bc" and shows that the caller's own
// buffer went through the forwarder. Both conversion entries share it, and a null text is
// tolerated.
uint16_t fakeConv(char* text) {
    if (text) text[0] = '#';
    return 0;
}
// Hands the class back as the status, so one call proves that argument and result both pass
// through: class 7 must return 7. The copy is unbounded, so name needs room for four bytes.
uint16_t fakeEasyFind(uint16_t svcClass, char* name) {
    std::strcpy(name, "SVC");
    return svcClass;
}
// Adds one so the result can't be mistaken for an echo of the argument or a plain success: 41 must
// come back as 42.
uint16_t fakeSetIntl(uint16_t value) { return static_cast<uint16_t>(value + 1); }
// Keeps the drive number in gLastDrive for the test to read and succeeds for drive 6 alone, so a
// shifted or dropped argument shows up in both places.
uint16_t fakeDriveMapping(uint16_t drive, char* path, char* server) {
    gLastDrive = drive;
    std::strcpy(path, "\\\\PKO\\MAIL");
    std::strcpy(server, "PKO");
    return drive == 6 ? 0 : 1;
}
uint16_t fakeRpcPort(std::string_view, std::string& port, std::string& server) {
    port = "p";
    server = "s";
    return 0;
}
uint16_t fakeSvrRev(std::string_view, std::string&, uint16_t& rev, uint32_t&, uint32_t&) {
    rev = 3;
    return 0;
}
// Stands behind three entries that share this signature: adding a member, deleting a member and
// adding a list.
uint16_t fakeListMember(const char*, const char*) { return 0; }
uint16_t fakeGetNcListMembers(const char*, uint16_t*, void*) { return 0; }
uint16_t fakeDeleteNcList(const char*) { return 0; }
uint16_t fakeTestMembership(std::string_view, std::string_view, uint16_t, uint16_t& out) {
    out = 1;
    return 0;
}

// The entries without which netBindPkoApi fails; erasing one of them is how a test provokes that
// failure. The casts to void* drop the signatures, so the compiler can't notice a fake whose
// parameters differ from those its forwarder calls with. Change a fake and its forwarder's type
// together.
std::map<std::string, void*> requiredEntries() {
    return {
        {"PkoGetUserName", reinterpret_cast<void*>(&fakeGetUserName)},
        {"PkoConvLatin1ToAscii", reinterpret_cast<void*>(&fakeConv)},
        {"PkoConvPcmToAscii", reinterpret_cast<void*>(&fakeConv)},
        {"PkoEasyFindSvc", reinterpret_cast<void*>(&fakeEasyFind)},
        {"PkoSetIntl", reinterpret_cast<void*>(&fakeSetIntl)},
        {"PkoGetDriveMapping", reinterpret_cast<void*>(&fakeDriveMapping)},
        {"PkoGetRpcPort", reinterpret_cast<void*>(&fakeRpcPort)},
        {"PkoGetSvrRev", reinterpret_cast<void*>(&fakeSvrRev)},
        {"PkoAddNcMember", reinterpret_cast<void*>(&fakeListMember)},
        {"PkoGetNcListMembers", reinterpret_cast<void*>(&fakeGetNcListMembers)},
        {"PkoDeleteNcMember", reinterpret_cast<void*>(&fakeListMember)},
        {"PkoDeleteNcList", reinterpret_cast<void*>(&fakeDeleteNcList)},
        {"PkoAddNcList", reinterpret_cast<void*>(&fakeListMember)},
        {"PkoTestNcMemberShip", reinterpret_cast<void*>(&fakeTestMembership)},
    };
}

void registerLibrary(const char* module, std::map<std::string, void*> entries) {
    // The lambda keeps its own copy of the map, so lookups still work after the caller's map is
    // gone. A name that isn't in it yields nullptr, which is how a test presents a library lacking
    // an entry.
    modreg::registerModule(module, [entries](std::string_view name) -> void* {
        auto it = entries.find(std::string(name));
        return it == entries.end() ? nullptr : it->second;
    });
}

// ---- NetWare locale and directory libraries ---------------------------------------------------
struct DsCalls {
    // Each NetWare fake with logging appends one line here in call order, so a test can compare a
    // whole sequence instead of single counters.
    std::vector<std::string> calls;
    std::string whoAmI = "CN=ANN.O=ACME";
    // What dsInitUnicode returns; a nonzero value makes the login check stop at that step.
    int16_t initResult = 0;
    uint16_t country = 0, codePage = 0;
    uint32_t freedContext = 0;
} gDs;
const char* dsSetLocale(int16_t category, const char* locale) {
    // The quotes keep a locale of one blank visible in the log: "setlocale 0 ' '".
    gDs.calls.push_back("setlocale " + std::to_string(category) + " '" + locale + "'");
    return "C";
}
NwLocaleConventions* dsLocaleConv(NwLocaleConventions* c) {
    gDs.calls.push_back("localeconv");
    // These two values must reappear as the arguments of the next step, logged as "init 49 850",
    // which proves that the tables are set up from the reported locale and not from constants.
    c->country = 49;
    c->codePage = 850;
    return c;
}
int16_t dsInitUnicode(uint16_t country, uint16_t codePage) {
    gDs.calls.push_back("init " + std::to_string(country) + " " + std::to_string(codePage));
    return gDs.initResult;
}
uint32_t dsCreateContext() {
    gDs.calls.push_back("create");
    // The log prints contexts in decimal, so this handle appears there as 4660.
    return 0x1234;
}
int16_t dsWhoAmI(uint32_t context, char* name) {
    gDs.calls.push_back("whoami " + std::to_string(context));
    std::strcpy(name, gDs.whoAmI.c_str());
    return 0;
}
int16_t dsFreeContext(uint32_t context) {
    gDs.calls.push_back("free " + std::to_string(context));
    return 0;
}
int16_t dsFreeUnicode() {
    gDs.calls.push_back("freetables");
    return 0;
}

// Registers both NetWare libraries, minus the names in leaveOut. The caller needn't know which
// library holds a name: it is erased from both maps, and erasing an absent key does nothing. The
// maps are changed before registerLibrary copies them, so the order matters.
void registerNetWare(const std::set<std::string>& leaveOut = {}) {
    std::map<std::string, void*> locale = {
        {"NWLsetlocale", reinterpret_cast<void*>(&dsSetLocale)},
        {"NWLlocaleconv", reinterpret_cast<void*>(&dsLocaleConv)},
        {"NWInitUnicodeTables", reinterpret_cast<void*>(&dsInitUnicode)},
        {"NWFreeUnicodeTables", reinterpret_cast<void*>(&dsFreeUnicode)},
    };
    std::map<std::string, void*> directory = {
        {"NWDSCreateContext", reinterpret_cast<void*>(&dsCreateContext)},
        {"NWDSWhoAmI", reinterpret_cast<void*>(&dsWhoAmI)},
        {"NWDSFreeContext", reinterpret_cast<void*>(&dsFreeContext)},
    };
    for (auto& n : leaveOut) {
        locale.erase(n);
        directory.erase(n);
    }
    registerLibrary("nwlocale.dll", locale);
    registerLibrary("nwnet.dll", directory);
}

class NetBind : public NetMachine {
protected:
    void SetUp() override {
        // The base class comes first because it builds the empty machine and registry. gDs is a
        // global that outlives each test object, so its log and chosen results are put back to
        // their defaults here.
        NetMachine::SetUp();
        gDs = DsCalls{};
    }
};

// The missing answer depends on the return type: kStatusNotFound for a status, null for a pointer,
// 0 for a context and -1 for the NetWare results. Buffers must stay untouched, which is why text
// still holds "x" afterwards.
TEST_F(NetBind, WithNothingRegisteredEveryForwarderAnswersMissing) {
    EXPECT_EQ(netBindPkoApi(), kStatusNotFound);
    std::string name;
    char text[8] = "x";
    pko::NcSession session;
    EXPECT_EQ(netPkoGetUserName(name), kStatusNotFound);
    EXPECT_EQ(netPkoSetIntl(1), kStatusNotFound);
    EXPECT_EQ(netPkoConvLatin1ToAscii(text), kStatusNotFound);
    EXPECT_EQ(netPkoStartNcSession(session), kStatusNotFound);
    EXPECT_STREQ(text, "x");

    EXPECT_EQ(netBindNetWare(), kStatusNotFound);
    NwLocaleConventions c;
    char who[256];
    EXPECT_EQ(nwlSetLocale(0, " "), nullptr);
    EXPECT_EQ(nwlLocaleConv(&c), nullptr);
    EXPECT_EQ(nwInitUnicodeTables(1, 850), -1);
    EXPECT_EQ(nwdsCreateContext(), 0u);
    EXPECT_EQ(nwdsWhoAmI(1, who), -1);
    EXPECT_EQ(nwdsFreeContext(1), -1);
    EXPECT_EQ(nwFreeUnicodeTables(), -1);
    EXPECT_EQ(nwDsCheckLogin(), -1);
}

// The library offers the required entries alone. Binding must still succeed, and each forwarder
// for an optional entry must then answer kStatusNotFound by itself instead of calling through a
// null pointer.
TEST_F(NetBind, OptionalEntriesMayBeMissingAndTheirForwardersAnswer82) {
    registerLibrary("pkoapi.dll", requiredEntries());
    ASSERT_EQ(netBindPkoApi(), 0);
    EXPECT_EQ(modreg::loadCount("pkoapi.dll"), 1u);

    // Required entries are called with the arguments unchanged.
    char text[8] = "abc";
    char svc[8] = "";
    std::string name;
    uint16_t member = 0;
    char path[64], server[64];
    EXPECT_EQ(netPkoSetIntl(41), 42);
    EXPECT_EQ(netPkoConvPcmToAscii(text), 0);
    EXPECT_STREQ(text, "#bc");
    EXPECT_EQ(netPkoEasyFindSvc(7, svc), 7);
    EXPECT_STREQ(svc, "SVC");
    EXPECT_EQ(netPkoGetUserName(name), 0);
    EXPECT_EQ(name, "ANN");
    EXPECT_EQ(netPkoTestNcMemberShip("a", "b", 0, member), 0);
    EXPECT_EQ(member, 1);
    EXPECT_EQ(netPkoGetDriveMapping(6, path, server), 0);
    EXPECT_EQ(gLastDrive, 6);

    // The optional ones are missing.
    pko::NcSession session;
    pko::NcListMembersPage page;
    uint16_t cont = 0;
    EXPECT_EQ(netPkoStartNcSession(session), kStatusNotFound);
    EXPECT_EQ(netPkoEndNcSession(session), kStatusNotFound);
    EXPECT_EQ(netPkoGetAccessRightsList("x", nullptr, 0), kStatusNotFound);
    EXPECT_EQ(netPkoSetAccessRightsList("x", nullptr), kStatusNotFound);
    EXPECT_EQ(netPkoAddSNcList(1, "l", "o", 0), kStatusNotFound);
    EXPECT_EQ(netPkoTestSNcMembership(session, "a", "b", 0, member), kStatusNotFound);
    EXPECT_EQ(netPkoAddSNcMember(1, "l", "m", 0), kStatusNotFound);
    EXPECT_EQ(netPkoGetSNcListMembers(session, "l", cont, page), kStatusNotFound);
    EXPECT_EQ(netPkoDeleteSNcMember(1, "l", "m", 0), kStatusNotFound);
    EXPECT_EQ(netPkoDeleteSNcList(1, "l", 0), kStatusNotFound);

    // Unbinding has to balance the single load made above, so the count falls from 1 to 0.
    EXPECT_EQ(netUnbindPkoApi(), 0);
    EXPECT_EQ(modreg::loadCount("pkoapi.dll"), 0u);
}

// A failed bind is remembered. Later calls repeat the answer without touching the library until
// netUnbindPkoApi clears that state.
TEST_F(NetBind, AMissingRequiredEntryFailsOnceUntilUnbound) {
    auto entries = requiredEntries();
    entries.erase("PkoSetIntl");
    registerLibrary("pkoapi.dll", entries);
    EXPECT_EQ(netBindPkoApi(), kStatusNotFound);
    EXPECT_EQ(modreg::loadCount("pkoapi.dll"), 0u);  // unloaded again
    // loadCount tells how many loads are held now, loadsEver how many were made. Together, 0 and 1
    // show that the library was loaded, found wanting and released, and the unchanged 1 further
    // down shows that no call tried again.
    EXPECT_EQ(modreg::loadsEver("pkoapi.dll"), 1u);
    std::string name;
    EXPECT_EQ(netPkoGetUserName(name), kStatusNotFound);  // no second attempt
    EXPECT_EQ(netBindPkoApi(), kStatusNotFound);
    EXPECT_EQ(modreg::loadsEver("pkoapi.dll"), 1u);
    EXPECT_TRUE(name.empty());

    // Although nothing is loaded, this call is needed: it drops the remembered failure. Without it
    // the complete library registered next would not be tried and loadsEver would stay at 1.
    netUnbindPkoApi();
    registerLibrary("pkoapi.dll", requiredEntries());
    EXPECT_EQ(netBindPkoApi(), 0);
    EXPECT_EQ(modreg::loadsEver("pkoapi.dll"), 2u);
}

// Guards against the network client and the binder's required list drifting apart: an entry added
// to one side only would make this bind fail.
TEST_F(NetBind, TheNetworkStandInExportsEveryRequiredEntry) {
    modreg::installNetworkClient();
    EXPECT_EQ(netBindPkoApi(), 0);
    EXPECT_EQ(modreg::loadCount("pkoapi.dll"), 1u);
}

// The two libraries count as one unit: a bind succeeds when both are complete, and one unbind
// releases both.
TEST_F(NetBind, NetWareLibrariesBindTogether) {
    registerNetWare();
    ASSERT_EQ(netBindNetWare(), 0);
    EXPECT_EQ(modreg::loadCount("nwlocale.dll"), 1u);
    EXPECT_EQ(modreg::loadCount("nwnet.dll"), 1u);
    EXPECT_EQ(nwdsCreateContext(), 0x1234u);
    EXPECT_EQ(netUnbindNetWare(), 0);
    EXPECT_EQ(modreg::loadCount("nwlocale.dll"), 0u);
    EXPECT_EQ(modreg::loadCount("nwnet.dll"), 0u);

    // A missing directory entry unloads its library; a second call does not retry.
    registerNetWare({"NWDSWhoAmI"});
    EXPECT_EQ(netBindNetWare(), kStatusNotFound);
    EXPECT_EQ(modreg::loadCount("nwnet.dll"), 0u);
    EXPECT_EQ(nwdsCreateContext(), 0u);
    // One load comes from the successful bind at the top and one from the failed bind just above.
    // The call to nwdsCreateContext adds none, so a forwarder doesn't retry after a failure
    // either.
    EXPECT_EQ(modreg::loadsEver("nwnet.dll"), 2u);
    // The locale library is checked after this call only; what the test demands is that nothing
    // stays loaded once the pair is unbound.
    netUnbindNetWare();
    EXPECT_EQ(modreg::loadCount("nwlocale.dll"), 0u);

    // Without the directory library the locale library is not enough.
    modreg::unregisterModule("nwnet.dll");
    EXPECT_EQ(netBindNetWare(), kStatusNotFound);
    netUnbindNetWare();
    EXPECT_EQ(modreg::loadCount("nwlocale.dll"), 0u);

    // A damaged table is refused.
    registerNetWare();
    netSetNetWareLibraryByteForTest(4, 2);
    // Both libraries are registered and complete here, so the separate status tells a bad table
    // apart from a missing library. The forwarders give their usual missing answer afterwards.
    EXPECT_EQ(netBindNetWare(), kNetBadTable);
    EXPECT_EQ(nwInitUnicodeTables(1, 1), -1);
}

TEST_F(NetBind, DirectoryServicesCheck) {
    registerNetWare();
    // No bind call comes first: the check binds the libraries itself. It then passes each result
    // on to the next step, with the locale's 49 and 850 going to the table setup and the new
    // context to the name query.
    ASSERT_EQ(nwDsCheckLogin(), 0);
    EXPECT_EQ(gDs.calls, (std::vector<std::string>{"setlocale 0 ' '", "localeconv", "init 49 850", "create",
                                                   "whoami 4660"}));
    gDs.calls.clear();
    // A successful check leaves the context and the tables held, and the caller gives them back
    // here. They go in reverse order of their creation, the context before the tables.
    nwDsRelease();
    EXPECT_EQ(gDs.calls, (std::vector<std::string>{"free 4660", "freetables"}));
    gDs.calls.clear();
    nwDsRelease();  // nothing held any more
    EXPECT_TRUE(gDs.calls.empty());

    struct Case { const char* who; int16_t init; int16_t want; size_t calls; };
    // A bare "ANN" is refused, while a name with a dot or with "CN=" passes. The counts show the
    // clean-up: success takes 5 calls, and the refused name takes 7 because the context and tables
    // are freed at once. A failed table setup stops after 3, with no context made and nothing to
    // free.
    const Case cases[] = {{"ANN", 0, -1, 7}, {"ANN.ACME", 0, 0, 5}, {"CN=ANN", 0, 0, 5}, {"CN=ANN", 3, -1, 3}};
    for (const Case& c : cases) {
        // Clearing at the top also discards the calls logged by the previous round's nwDsRelease,
        // which would otherwise be added to this round's count.
        gDs.calls.clear();
        gDs.whoAmI = c.who;
        gDs.initResult = c.init;
        EXPECT_EQ(nwDsCheckLogin(), c.want) << c.who;
        EXPECT_EQ(gDs.calls.size(), c.calls) << c.who;
        nwDsRelease();
    }
}

}  // namespace
