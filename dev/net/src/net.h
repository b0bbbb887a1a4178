// Network detection, user identity and the run-time binding of the network
// client libraries.
//
// A workstation may run up to three network clients at once: the vendor
// network (its client library and software interrupt), the NetWare shell and
// the LAN Manager redirector. netDetect finds out once per run which of them
// are present and who the user is on each; the rest of the core asks which
// network serves a path, who the user is there, how a drive is mapped, and
// who owns a file on a NetWare server.
//
// Path forms: "X:..." (a drive), "\\server\share..." or "//server/share..."
// (UNC, LAN Manager), and "server/volume:path" or "server\volume:path"
// (NetWare: a colon that is not the second character).
//
// The client libraries ("pkoapi.dll", "nwlocale.dll", "nwnet.dll") are bound
// by name through the module registry, so only libraries that our platform
// layers registered can be bound; with none registered every forwarder
// answers as for a missing library and the program goes on without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "omtypes.h"
#include "pko.h"

// ---- network kinds -----------------------------------------------------------------------
enum : uint16_t {
    kNetVendor = 1,      // vendor network present with a user name
    kNetNetWare = 2,     // NetWare shell present with a connection user name
    kNetLanManager = 4,  // LAN Manager user name found
    kNetType8 = 8,       // the transport's platform code is 8: nothing detected
};

enum : StatusCode {
    kNetNotNetWarePath = 153,
    kNetOwnerUnreadable = 1391,
    kNetOwnerNotSet = 1392,
    kNetBadTable = 79,
};

void netDetect();
uint16_t netGetKinds();
uint16_t netSetDriverKind(bool set);
bool netUserNamesUnchanged();
uint16_t netKindOfPath(const char* path);
uint16_t netGetDriveNetPath(char drive, char* netPath, size_t netPathSize, char* server, size_t serverSize);
bool netGetUserNameForPath(const char* path, char* buffer, size_t size);
// direction 0: from the network's character set to the keyboard code page; 1 back.
void netConvertCodePage(char* text, uint16_t kind, int direction);
StatusCode netGetFileOwner(const char* path, char* buffer, size_t size);
StatusCode netSetFileOwner(const char* path, const char* owner);
bool netGetPkoUserName(char* buffer, size_t size);
bool netGetPkoDriveMapping(char drive);

// Building blocks.
bool nwShellPresent();
bool nwGetUserName(const char* path, char* buffer, size_t size);
bool netLmGetUserName(char* buffer, size_t size);
bool netLmIsRedirectedDrive(char drive);
bool netIsUncPath(const char* path);
bool netIsServerPath(const char* path);
// The "\\server" part of a path that begins with two backslashes.
bool netUncServer(const char* path, char* buffer, size_t size);
const char* netSplitServer(const char* path, char* buffer, size_t size);
// In place: "\\srv\vol\dir" becomes "srv\vol:dir", "\\srv\vol" "srv\vol:\".
bool netUncToNetWare(char* path, char* server, size_t serverSize);
const char* nwResolvePath(const char* path, uint8_t* connection, uint8_t* dirHandle);
int16_t nwDsCheckLogin();  // 0 logged in to directory services, else -1
void nwDsRelease();
void netUserPart(const char* text, char* buffer, size_t size);

// What the network layer needs from modules above it. Defaults: platform
// code 2 (this system's transport), keyboard code page 850, no translation.
struct NetSeams {
    int (*platformCode)() = nullptr;
    uint16_t (*kbCodePage)() = nullptr;
    // In-place translation of a NUL-terminated text between numbered sets.
    StatusCode (*translate)(uint16_t fromSet, uint16_t toSet, char* text) = nullptr;
};
void netSetSeams(const NetSeams& seams);
// Test seam: forgets the detection and every binding.
void netResetForTest();

// ---- run-time binding --------------------------------------------------------------------
// One row of a binding table.
struct ProcBindingEntry {
    char name[30];      // NUL-padded; an empty name ends the table
    void* address;      // null while unbound
    uint8_t flag;       // vendor: 1 required; NetWare: 0 "nwlocale.dll", 1 "nwnet.dll"
};

StatusCode netBindPkoApi();
StatusCode netUnbindPkoApi();
StatusCode netBindNetWare();
StatusCode netUnbindNetWare();
// Test seam: the library byte of a row of the NetWare table (a bad byte
// shows how binding refuses a damaged table).
void netSetNetWareLibraryByteForTest(size_t row, uint8_t flag);

// Signatures of the vendor entries that the network stand-in does not
// export; the others are those of pko.h. Each forwarder binds on first use,
// answers the binding's status when that fails, 82 when its entry is
// missing, else the entry's own result.
using PkoConvTextFn = uint16_t (*)(char* text);
using PkoGetAccessRightsListFn = uint16_t (*)(const char* path, void* list, uint16_t size);
using PkoSetAccessRightsListFn = uint16_t (*)(const char* path, const void* list);
using PkoEasyFindSvcFn = uint16_t (*)(uint16_t svcClass, char* name);
using PkoSetIntlFn = uint16_t (*)(uint16_t value);
using PkoGetDriveMappingFn = uint16_t (*)(uint16_t drive, char* path, char* server);
using PkoSListMemberFn = uint16_t (*)(uint16_t session, const char* list, const char* member, uint16_t flag);
using PkoListMemberFn = uint16_t (*)(const char* list, const char* member);
using PkoGetNcListMembersFn = uint16_t (*)(const char* list, uint16_t* continuation, void* page);
using PkoDeleteSNcListFn = uint16_t (*)(uint16_t session, const char* list, uint16_t flag);
using PkoDeleteNcListFn = uint16_t (*)(const char* list);
using PkoAddNcListFn = uint16_t (*)(const char* list, const char* owner);
using PkoDoneFn = uint16_t (*)();

uint16_t netPkoGetUserName(std::string& out);
uint16_t netPkoStartNcSession(pko::NcSession& out);
uint16_t netPkoConvLatin1ToAscii(char* text);
uint16_t netPkoConvPcmToAscii(char* text);
uint16_t netPkoGetAccessRightsList(const char* path, void* list, uint16_t size);
uint16_t netPkoSetAccessRightsList(const char* path, const void* list);
uint16_t netPkoEasyFindSvc(uint16_t svcClass, char* name);
uint16_t netPkoSetIntl(uint16_t value);
uint16_t netPkoGetDriveMapping(uint16_t drive, char* path, char* server);
uint16_t netPkoGetRpcPort(std::string_view serverName, std::string& outPort, std::string& outServer);
uint16_t netPkoGetSvrRev(std::string_view drivePort, std::string& outText, uint16_t& outRevision,
                         uint32_t& outArea1, uint32_t& outArea2);
uint16_t netPkoEndNcSession(pko::NcSession& session);
uint16_t netPkoAddSNcList(uint16_t session, const char* list, const char* owner, uint16_t flag);
uint16_t netPkoTestSNcMembership(const pko::NcSession& session, std::string_view member, std::string_view list,
                                 uint16_t flag, uint16_t& outIsMember);
uint16_t netPkoAddSNcMember(uint16_t session, const char* list, const char* member, uint16_t flag);
uint16_t netPkoAddNcMember(const char* list, const char* member);
uint16_t netPkoGetSNcListMembers(const pko::NcSession& session, std::string_view list, uint16_t& continuation,
                                 pko::NcListMembersPage& out);
uint16_t netPkoGetNcListMembers(const char* list, uint16_t* continuation, void* page);
uint16_t netPkoDeleteSNcMember(uint16_t session, const char* list, const char* member, uint16_t flag);
uint16_t netPkoDeleteNcMember(const char* list, const char* member);
uint16_t netPkoDeleteSNcList(uint16_t session, const char* list, uint16_t flag);
uint16_t netPkoDeleteNcList(const char* list);
uint16_t netPkoAddNcList(const char* list, const char* owner);
uint16_t netPkoTestNcMemberShip(std::string_view member, std::string_view list, uint16_t flag,
                                uint16_t& outIsMember);

// The NetWare locale conventions as the directory-services check reads them.
struct NwLocaleConventions {
    uint16_t country = 0;
    uint16_t codePage = 0;
};
using NwlSetLocaleFn = const char* (*)(int16_t category, const char* locale);
using NwlLocaleConvFn = NwLocaleConventions* (*)(NwLocaleConventions* conventions);
using NwInitUnicodeTablesFn = int16_t (*)(uint16_t country, uint16_t codePage);
using NwdsCreateContextFn = uint32_t (*)();
using NwdsWhoAmIFn = int16_t (*)(uint32_t context, char* name256);
using NwdsFreeContextFn = int16_t (*)(uint32_t context);
using NwFreeUnicodeTablesFn = int16_t (*)();

const char* nwlSetLocale(int16_t category, const char* locale);
NwLocaleConventions* nwlLocaleConv(NwLocaleConventions* conventions);
int16_t nwInitUnicodeTables(uint16_t country, uint16_t codePage);
uint32_t nwdsCreateContext();
int16_t nwdsWhoAmI(uint32_t context, char* name256);
int16_t nwdsFreeContext(uint32_t context);
int16_t nwFreeUnicodeTables();
