// Run-time binding of the network client libraries.
//
// Each group is bound at most once until it is unbound: a failed attempt is
// not repeated, so later forwarder calls answer at once.

#include <cstring>

#include "modreg.h"
#include "netint.h"

namespace {

// In gPko a flag of 1 marks an entry whose absence fails the whole binding. An entry with 0 may be
// missing, and its forwarder then answers kStatusNotFound.
constexpr uint8_t kRequired = 1;

#define NET_ROW(name, flag) {name, nullptr, flag}

// The vendor client library's entries, in binding order.
ProcBindingEntry gPko[] = {
    NET_ROW("PkoGetUserName", 1),       NET_ROW("PkoStartNcSession", 0),   NET_ROW("PkoConvLatin1ToAscii", 1),
    NET_ROW("PkoConvPcmToAscii", 1),    NET_ROW("PkoGetAccessRightsList", 0), NET_ROW("PkoSetAccessRightsList", 0),
    NET_ROW("PkoEasyFindSvc", 1),       NET_ROW("PkoSetIntl", 1),          NET_ROW("PkoGetDriveMapping", 1),
    NET_ROW("PkoGetRpcPort", 1),        NET_ROW("PkoGetSvrRev", 1),        NET_ROW("PkoEndNcSession", 0),
    NET_ROW("PkoAddSNcList", 0),        NET_ROW("PkoTestSNcMembership", 0), NET_ROW("PkoAddSNcMember", 0),
    NET_ROW("PkoAddNcMember", 1),       NET_ROW("PkoGetSNcListMembers", 0), NET_ROW("PkoGetNcListMembers", 1),
    NET_ROW("PkoDeleteSNcMember", 0),   NET_ROW("PkoDeleteNcMember", 1),   NET_ROW("PkoDeleteSNcList", 0),
    NET_ROW("PkoDeleteNcList", 1),      NET_ROW("PkoAddNcList", 1),        NET_ROW("PkoTestNcMemberShip", 1),
    NET_ROW("", 0),
};

// The NetWare locale (0) and directory-services (1) libraries' entries.
ProcBindingEntry gNw[] = {
    NET_ROW("NWLsetlocale", 0),      NET_ROW("NWLlocaleconv", 0),   NET_ROW("NWInitUnicodeTables", 0),
    NET_ROW("NWDSCreateContext", 1), NET_ROW("NWDSWhoAmI", 1),      NET_ROW("NWDSFreeContext", 1),
    NET_ROW("NWFreeUnicodeTables", 0), NET_ROW("", 0),
};
// The flag column of gNw, row by row, without the closing empty row. A test can overwrite the
// flags in the table and resetBindings restores them from here, so a change to the column must be
// made in both places.
const uint8_t kNwLibraryBytes[] = {0, 0, 0, 1, 1, 1, 0};

// The values index gPko directly, so their order must match the table row for row: kGetUserName is
// 0 and kTestNcMemberShip is 23. A row added to one and not the other makes later forwarders call
// the wrong function through the wrong type.
enum PkoRow {
    kGetUserName, kStartNcSession, kConvLatin1ToAscii, kConvPcmToAscii, kGetAccessRightsList,
    kSetAccessRightsList, kEasyFindSvc, kSetIntl, kGetDriveMapping, kGetRpcPort, kGetSvrRev, kEndNcSession,
    kAddSNcList, kTestSNcMembership, kAddSNcMember, kAddNcMember, kGetSNcListMembers, kGetNcListMembers,
    kDeleteSNcMember, kDeleteNcMember, kDeleteSNcList, kDeleteNcList, kAddNcList, kTestNcMemberShip,
};
// Indexes gNw by the same rule; kFreeUnicode is 6, the last row before the empty one.
enum NwRow { kSetLocale, kLocaleConv, kInitUnicode, kCreateContext, kWhoAmI, kFreeContext, kFreeUnicode };

// Once a bind call has returned, attempted without bound means that it failed, and later calls
// answer kStatusNotFound from these flags alone. A module value of 0 means there is nothing to
// free. The vendor group uses the first slot; the NetWare group uses both, picked by a row's flag.
struct Group {
    bool attempted = false;
    bool bound = false;
    uint16_t module[2] = {0, 0};
};
Group gPkoState, gNwState;

template <size_t N>
void clearAddresses(ProcBindingEntry (&table)[N]) {
    for (auto& e : table) e.address = nullptr;
}

// Zeroing the handle through the reference turns a second release of the same slot into a no-op,
// which lets the unbind functions run after a failed bind.
void release(uint16_t& module) {
    if (module) modreg::FreeLibrary(module);
    module = 0;
}

// Does not bind; NET_FORWARD has done so before it gets here. The result is null for an optional
// entry that the library lacks. Fn must match the entry's real signature, because the cast hides a
// mismatch from the compiler.
template <typename Fn>
Fn pkoEntry(PkoRow row) {
    return reinterpret_cast<Fn>(gPko[row].address);
}

// Binds on first use, so a NetWare forwarder needs no call before it. Null covers a missing
// library, a missing entry and a bad flag alike, and each forwarder turns it into its own failure
// value.
template <typename Fn>
Fn nwEntry(NwRow row) {
    return netBindNetWare() == 0 ? reinterpret_cast<Fn>(gNw[row].address) : nullptr;
}

}  // namespace

StatusCode netBindPkoApi() {
    Group& g = gPkoState;
    if (g.attempted) return g.bound ? kStatusOk : kStatusNotFound;
    // Set before the load, so that an early return below leaves the failure on record until
    // netUnbindPkoApi clears it.
    g.attempted = true;
    uint16_t h = modreg::LoadLibrary("pkoapi.dll");
    // LoadLibrary in 16-bit Windows reports errors as values below 32, and 32 itself is refused
    // here too. Such a value is not stored, so release cannot try to free it.
    if (h <= 32) return kStatusNotFound;
    g.module[0] = h;
    for (auto& e : gPko) {
        if (!e.name[0]) break;
        e.address = modreg::GetProcAddress(h, e.name);
        // One missing required entry undoes the whole binding. The addresses found so far point
        // into the library being freed, so they are cleared along with the handle.
        if (!e.address && e.flag == kRequired) {
            release(g.module[0]);
            clearAddresses(gPko);
            return kStatusNotFound;
        }
    }
    g.bound = true;
    return kStatusOk;
}

// Resetting the group also clears attempted, so the next forwarder call loads the library again.
StatusCode netUnbindPkoApi() {
    release(gPkoState.module[0]);
    clearAddresses(gPko);
    gPkoState = Group{};
    return kStatusOk;
}

StatusCode netBindNetWare() {
    Group& g = gNwState;
    if (g.attempted) return g.bound ? kStatusOk : kStatusNotFound;
    g.attempted = true;
    static const char* const kLibraries[2] = {"nwlocale.dll", "nwnet.dll"};
    for (int i = 0; i < 2; ++i) {
        uint16_t h = modreg::LoadLibrary(kLibraries[i]);
        // If the second library fails to load, the first handle stays in the group until
        // netUnbindNetWare frees it.
        if (h <= 32) return kStatusNotFound;
        g.module[i] = h;
    }
    for (auto& e : gNw) {
        if (!e.name[0]) break;
        // The flag picks one of the two slots in g.module, so 2 or more would index past the
        // array. This one call returns kNetBadTable; later calls find attempted set and answer
        // kStatusNotFound.
        if (e.flag > 1) {
            clearAddresses(gNw);
            return kNetBadTable;
        }
        e.address = modreg::GetProcAddress(g.module[e.flag], e.name);
        // No row is optional here, since the flag column holds the library index instead. Once the
        // group is bound, a row's address is therefore not null.
        if (!e.address) {
            release(g.module[e.flag]);
            clearAddresses(gNw);
            return kStatusNotFound;
        }
    }
    g.bound = true;
    return kStatusOk;
}

StatusCode netUnbindNetWare() {
    release(gNwState.module[0]);
    release(gNwState.module[1]);
    clearAddresses(gNw);
    gNwState = Group{};
    return kStatusOk;
}

// The limit leaves out the closing empty row: rows 0 to 6 can change and row 7 is ignored. A new
// flag counts at the next binding attempt, so a group already attempted must be unbound first.
void netSetNetWareLibraryByteForTest(size_t row, uint8_t flag) {
    if (row < sizeof kNwLibraryBytes) gNw[row].flag = flag;
}

namespace netint {
void resetBindings() {
    netUnbindPkoApi();
    netUnbindNetWare();
    for (size_t i = 0; i < sizeof kNwLibraryBytes; ++i) gNw[i].flag = kNwLibraryBytes[i];
}
}  // namespace netint

// ---- vendor forwarders ------------------------------------------------------------------

#define NET_FORWARD(row, Fn, ...)                          \
    if (StatusCode rc = netBindPkoApi()) return rc;         \
    auto* fn = pkoEntry<Fn>(row);                           \
    if (!fn) return kStatusNotFound;                        \
    return fn(__VA_ARGS__)

// The library's own result and a binding failure come back through the same uint16_t, so the type
// does not tell a caller which of the two it got.
uint16_t netPkoGetUserName(std::string& out) { NET_FORWARD(kGetUserName, decltype(&pko::PkoGetUserName), out); }
uint16_t netPkoStartNcSession(pko::NcSession& out) {
    NET_FORWARD(kStartNcSession, decltype(&pko::PkoStartNcSession), out);
}
uint16_t netPkoConvLatin1ToAscii(char* text) { NET_FORWARD(kConvLatin1ToAscii, PkoConvTextFn, text); }
uint16_t netPkoConvPcmToAscii(char* text) { NET_FORWARD(kConvPcmToAscii, PkoConvTextFn, text); }
uint16_t netPkoGetAccessRightsList(const char* path, void* list, uint16_t size) {
    NET_FORWARD(kGetAccessRightsList, PkoGetAccessRightsListFn, path, list, size);
}
uint16_t netPkoSetAccessRightsList(const char* path, const void* list) {
    NET_FORWARD(kSetAccessRightsList, PkoSetAccessRightsListFn, path, list);
}
uint16_t netPkoEasyFindSvc(uint16_t svcClass, char* name) {
    NET_FORWARD(kEasyFindSvc, PkoEasyFindSvcFn, svcClass, name);
}
uint16_t netPkoSetIntl(uint16_t value) { NET_FORWARD(kSetIntl, PkoSetIntlFn, value); }
uint16_t netPkoGetDriveMapping(uint16_t drive, char* path, char* server) {
    NET_FORWARD(kGetDriveMapping, PkoGetDriveMappingFn, drive, path, server);
}
uint16_t netPkoGetRpcPort(std::string_view serverName, std::string& outPort, std::string& outServer) {
    NET_FORWARD(kGetRpcPort, decltype(&pko::PkoGetRpcPort), serverName, outPort, outServer);
}
uint16_t netPkoGetSvrRev(std::string_view drivePort, std::string& outText, uint16_t& outRevision,
                         uint32_t& outArea1, uint32_t& outArea2) {
    NET_FORWARD(kGetSvrRev, decltype(&pko::PkoGetSvrRev), drivePort, outText, outRevision, outArea1, outArea2);
}
uint16_t netPkoEndNcSession(pko::NcSession& session) {
    NET_FORWARD(kEndNcSession, decltype(&pko::PkoEndNcSession), session);
}
// Shares its function type with the member calls, so owner travels in the argument position that
// member has there.
uint16_t netPkoAddSNcList(uint16_t session, const char* list, const char* owner, uint16_t flag) {
    NET_FORWARD(kAddSNcList, PkoSListMemberFn, session, list, owner, flag);
}
uint16_t netPkoTestSNcMembership(const pko::NcSession& session, std::string_view member, std::string_view list,
                                 uint16_t flag, uint16_t& outIsMember) {
    NET_FORWARD(kTestSNcMembership, decltype(&pko::PkoTestSNcMembership), session, member, list, flag, outIsMember);
}
uint16_t netPkoAddSNcMember(uint16_t session, const char* list, const char* member, uint16_t flag) {
    NET_FORWARD(kAddSNcMember, PkoSListMemberFn, session, list, member, flag);
}
uint16_t netPkoAddNcMember(const char* list, const char* member) {
    NET_FORWARD(kAddNcMember, PkoListMemberFn, list, member);
}
uint16_t netPkoGetSNcListMembers(const pko::NcSession& session, std::string_view list, uint16_t& continuation,
                                 pko::NcListMembersPage& out) {
    NET_FORWARD(kGetSNcListMembers, decltype(&pko::PkoGetSNcListMembers), session, list, continuation, out);
}
uint16_t netPkoGetNcListMembers(const char* list, uint16_t* continuation, void* page) {
    NET_FORWARD(kGetNcListMembers, PkoGetNcListMembersFn, list, continuation, page);
}
uint16_t netPkoDeleteSNcMember(uint16_t session, const char* list, const char* member, uint16_t flag) {
    NET_FORWARD(kDeleteSNcMember, PkoSListMemberFn, session, list, member, flag);
}
uint16_t netPkoDeleteNcMember(const char* list, const char* member) {
    NET_FORWARD(kDeleteNcMember, PkoListMemberFn, list, member);
}
uint16_t netPkoDeleteSNcList(uint16_t session, const char* list, uint16_t flag) {
    NET_FORWARD(kDeleteSNcList, PkoDeleteSNcListFn, session, list, flag);
}
uint16_t netPkoDeleteNcList(const char* list) { NET_FORWARD(kDeleteNcList, PkoDeleteNcListFn, list); }
uint16_t netPkoAddNcList(const char* list, const char* owner) { NET_FORWARD(kAddNcList, PkoAddNcListFn, list, owner); }
// The entry is looked up by the table's spelling, MemberShip; the declaration spelled Membership
// supplies just the function type.
uint16_t netPkoTestNcMemberShip(std::string_view member, std::string_view list, uint16_t flag,
                                uint16_t& outIsMember) {
    NET_FORWARD(kTestNcMemberShip, decltype(&pko::PkoTestNcMembership), member, list, flag, outIsMember);
}

// ---- NetWare forwarders -----------------------------------------------------------------

const char* nwlSetLocale(int16_t category, const char* locale) {
    auto* fn = nwEntry<NwlSetLocaleFn>(kSetLocale);
    return fn ? fn(category, locale) : nullptr;
}
NwLocaleConventions* nwlLocaleConv(NwLocaleConventions* conventions) {
    auto* fn = nwEntry<NwlLocaleConvFn>(kLocaleConv);
    return fn ? fn(conventions) : nullptr;
}
// The -1 for unbound libraries is nonzero, so a caller that tests for 0 takes it as an ordinary
// failure.
int16_t nwInitUnicodeTables(uint16_t country, uint16_t codePage) {
    auto* fn = nwEntry<NwInitUnicodeTablesFn>(kInitUnicode);
    return fn ? fn(country, codePage) : -1;
}
uint32_t nwdsCreateContext() {
    auto* fn = nwEntry<NwdsCreateContextFn>(kCreateContext);
    return fn ? fn() : 0;
}
int16_t nwdsWhoAmI(uint32_t context, char* name256) {
    auto* fn = nwEntry<NwdsWhoAmIFn>(kWhoAmI);
    return fn ? fn(context, name256) : -1;
}
int16_t nwdsFreeContext(uint32_t context) {
    auto* fn = nwEntry<NwdsFreeContextFn>(kFreeContext);
    return fn ? fn(context) : -1;
}
int16_t nwFreeUnicodeTables() {
    auto* fn = nwEntry<NwFreeUnicodeTablesFn>(kFreeUnicode);
    return fn ? fn() : -1;
}
