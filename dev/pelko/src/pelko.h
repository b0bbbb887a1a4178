// The network mail service adapter: the call layer over the network's
// client and mail libraries (platform/pelko), the mail session and the
// transport driver's set-up, the user's identity and short name forms,
// the directory-assistance session, session recovery, network time,
// network names, the name cache, name classification and mapping, list
// expansion, membership tests and canonical addresses.
//
// Everything keeps one module-wide session state (pkoState). The driver's
// entry points are handed to DEROZ and the network store's table to the
// store dispatch by pelkoInstall, which the program's start-up calls.
//
// Wrappers of the libraries are named after the operation with the prefix
// pkoapi in place of Pko; each calls the library, retries transient
// results (1-498 and 65535, five calls at most, waits of 2, 3, 4 and 5
// seconds on the module's clock), logs, and maps a failure to a status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "deroz.h"
#include "lst.h"
#include "omtypes.h"
#include "pko.h"

// ---- statuses ----------------------------------------------------------------
inline constexpr StatusCode kPkoNotFound = 82;
inline constexpr StatusCode kPkoNotBuilt = 98;
inline constexpr StatusCode kPkoLoginChanged = 84;
inline constexpr StatusCode kPkoInvalidName = 1049;
inline constexpr StatusCode kPkoNoLoginName = 1058;
inline constexpr StatusCode kPkoBadUserName = 1213;
inline constexpr StatusCode kPkoMailUnreachable = 1214;
inline constexpr StatusCode kPkoBadMailbox = 1215;
inline constexpr StatusCode kPkoNoSetmail = 1216;
inline constexpr StatusCode kPkoNcdaUnreachable = 1217;
inline constexpr StatusCode kPkoNotLoggedIn = 1218;
inline constexpr StatusCode kPkoNoDriver = 1351;
inline constexpr StatusCode kPkoSecureMailbox = 1371;
inline constexpr StatusCode kPkoClientFailure = 1399;
inline constexpr StatusCode kPkoSessionLost = 1400;
inline constexpr StatusCode kPkoMailFailure = 1401;
inline constexpr StatusCode kPkoBusy = 1402;
inline constexpr StatusCode kPkoServerTooOld = 3339;
inline constexpr StatusCode kPkoAccessDenied = 3344;
inline constexpr StatusCode kPkoNoShare = 3345;
inline constexpr StatusCode kPkoNoUser = 3359;
inline constexpr StatusCode kPkoListTooLong = 3360;
inline constexpr StatusCode kPkoNotCanonical = 3361;
inline constexpr StatusCode kPkoNoShredding = 3374;

// ---- session state -------------------------------------------------------------
// Texts hold at most 63 characters (64-byte buffers of the library).
inline constexpr size_t kPkoNameMax = 63;

struct PkoSessionState {
  bool setupDone = false;
  bool driverPresent = false;
  bool apiReady = false;
  bool namingPresent = false;
  bool reconnectAllowed = false;
  uint16_t session = 0;
  uint16_t mailRevision = 0;
  bool ncdaTried = false;
  bool ncdaAlive = false;
  bool ncdaOpened = false;
  uint16_t ncdaSession = 0;
  std::string ncdaServer;
  bool mailPermission = false;
  uint16_t serverRevision = 0;
  bool extended = false;
  char limitChar = '4';
  bool newerSessionCall = false;
  std::array<uint8_t, 4> sessionArea{};
  std::array<uint8_t, 4> sessionStamp{};
  bool mailAlive = false;
  std::string savedLogin;   // item@group@org of the mailbox owner; empty when unknown
  std::string loginCopy;    // the login name before pkoMtaInit changed the saved one
  std::string mailbox;      // canonical name of the mail service's mailbox
  std::string ownGroup;     // the user's own group and organisation
  std::string ownOrg;
  int16_t zoneMinutes = 0;  // the server's zone at log-in
  std::string zoneName;
  bool networkChecked = false;  // pkoInitCheck succeeded in this run
};
PkoSessionState& pkoState();
// Network-store mode with extended mode: the network mailbox is the store.
bool pkoSharedMode();

// ---- the module's clock ----------------------------------------------------------
// Whole seconds; `pause` is called between two reads while a wait lasts.
// Default: the time module's clock, and a short sleep.
struct PelkoClock {
  uint32_t (*now)() = nullptr;
  void (*pause)() = nullptr;
};
void pelkoSetClock(const PelkoClock* clock);  // null: the default
uint32_t pelkoNow();

// ---- call layer ----------------------------------------------------------------
StatusCode pkoapiMapError(int mode, uint16_t result);
StatusCode pkoapiMapNcError(uint16_t result);
bool pkoIsMessageError(StatusCode status);
// The retry of the wrappers for a call made directly (the mailbox check of
// session recovery and other callers): the final result.
pko::Result pkoapiRetry(pko::Result (*call)(void*), void* context, int line);

StatusCode pkoapiStartMailSession(std::string_view user, std::string_view mailbox, uint16_t& revision,
                                  uint16_t& session);
StatusCode pkoapiStartMailSession2(std::string_view user, std::string_view mailbox, uint16_t& revision,
                                   uint16_t& session, std::array<uint8_t, 4>& area, std::array<uint8_t, 4>& stamp);
StatusCode pkoapiEndMailSession(uint16_t session);
StatusCode pkoapiCreateMailFolder(uint16_t session, std::string_view user, std::string_view folder);
StatusCode pkoapiDeleteMailFolder(uint16_t session, std::string_view user, std::string_view folder);
StatusCode pkoapiRenameMailFolder(uint16_t session, std::string_view user, std::string_view oldName,
                                  std::string_view newName);
StatusCode pkoapiListMailFolders(uint16_t session, std::string_view user, std::vector<pko::FolderEntry>& out,
                                 uint16_t start, uint16_t maxCount, uint16_t& count, uint16_t& continuation);
StatusCode pkoapiGetMailFolders(uint16_t session, std::string_view user, std::vector<pko::FolderEntry>& out,
                                uint16_t start, uint16_t maxCount, uint16_t& count, uint16_t& total);
StatusCode pkoapiSetMailFolderName(uint16_t ignored, std::string_view user, std::string_view shortName,
                                   std::string_view longName);
StatusCode pkoapiInitImportMailEnvelope(uint16_t session, std::string& id, int32_t flag);
StatusCode pkoapiShredMailMsg(uint16_t session, std::string_view user, std::string_view folder, std::string_view id);
StatusCode pkoapiMoveMailMsg(uint16_t session, std::string_view user, std::string_view from, std::string_view id,
                             std::string_view to);
StatusCode pkoapiCopyMailMsg(uint16_t session, std::string_view user, std::string_view from, std::string_view id,
                             std::string_view to, std::string& newId);
StatusCode pkoapiSendMailMsg(uint16_t session, std::string_view user, std::string_view folder, std::string_view id);
StatusCode pkoapiSendMailCertification(uint16_t session, std::string_view user, std::string_view folder,
                                       std::string_view id);
StatusCode pkoapiCountNewMailMsgs(uint16_t session, std::string_view user, uint16_t& count);
StatusCode pkoapiDetachMailUndeliv(uint16_t session, std::string_view user, std::string_view folder,
                                   std::string_view id, std::string& newId);
StatusCode pkoapiRecoverMailUndeliv(uint16_t session, std::string_view user, std::string_view folder,
                                    std::string_view id, std::string& newId);
StatusCode pkoapiDuplicateMailMsg(uint16_t session, std::string_view user, std::string_view folder,
                                  std::string_view id, std::string& newId);
StatusCode pkoapiGetMailBodyPartSize(uint16_t session, std::string_view user, std::string_view folder,
                                     std::string_view id, uint16_t part, uint32_t& size);
StatusCode pkoapiGetMailBodyPart(uint16_t session, std::string_view user, std::string_view folder,
                                 std::string_view id, uint16_t part, uint8_t* buffer, uint16_t chunk,
                                 uint16_t& count);
StatusCode pkoapiGetMailBodyPart2(uint16_t session, std::string_view user, std::string_view folder,
                                  std::string_view id, uint16_t part, uint8_t* buffer, uint16_t chunk,
                                  uint16_t& count);
StatusCode pkoapiStoreMailBodyPart(uint16_t session, std::string_view user, std::string_view folder,
                                   std::string_view id, uint16_t part, const uint8_t* data, uint16_t length,
                                   uint16_t chunk);
StatusCode pkoapiStoreMailBodyPart2(uint16_t session, std::string_view user, std::string_view folder,
                                    std::string_view id, uint16_t part, const uint8_t* data, uint16_t length,
                                    uint16_t chunk, uint16_t w1, uint16_t w2);
StatusCode pkoapiGetMailBodyPartList(uint16_t session, std::string_view id, std::vector<pko::BodyPartInfo>& out,
                                     uint16_t& count);
StatusCode pkoapiStoreMailBodyPartList(uint16_t session, std::string_view id,
                                       const std::vector<pko::BodyPartInfo>& list, uint16_t count);
StatusCode pkoapiGetMailMsgStatus(uint16_t session, std::string_view user, std::string_view folder,
                                  std::string_view id, uint8_t* buffer, uint16_t chunk, uint16_t& inOutCount);
StatusCode pkoapiGetMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                                 std::string_view id, pko::ClassicEnvelope& out);
StatusCode pkoapiGetMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                       std::string_view id, std::vector<pko::EnvelopeField>& fields,
                                       uint16_t count, uint16_t& outWord);
// Takes the id before the folder, as its callers hold them.
StatusCode pkoapiSetMailEnvelopeFields(uint16_t session, std::string_view user, std::string& id,
                                       std::string_view folder, const std::vector<pko::EnvelopeField>& fields,
                                       uint16_t count);
StatusCode pkoapiListMailEnvelopeFields(uint16_t session, std::string_view user, std::string_view folder,
                                        std::string_view id, std::vector<pko::EnvelopeFieldEntry>& out, uint16_t start,
                                        uint16_t maxCount, uint16_t& count, uint16_t& total);
StatusCode pkoapiStoreMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                                   std::string_view id, const pko::ClassicEnvelope& env);
StatusCode pkoapiStoreNewMailEnvelope(uint16_t session, std::string_view user, std::string_view folder,
                                      std::string& id, uint16_t& flag);
StatusCode pkoapiReleaseMailEnvelope(uint16_t session, std::string_view id);
// The service's submission records (a key of the Outbox message with its
// envelope); finding or forgetting a key with no record gives 82 without a
// log line.
StatusCode pkoapiRecordMailSubmission(uint16_t session, std::string_view key, std::string_view id);
StatusCode pkoapiFindMailSubmission(uint16_t session, std::string_view key, std::string& id, uint16_t& state);
StatusCode pkoapiForgetMailSubmission(uint16_t session, std::string_view key);
StatusCode pkoapiStoreMailRecipient(uint16_t session, std::string_view id, uint8_t kind, std::string_view name);
StatusCode pkoapiGetMailRecipient(uint16_t session, std::string_view id, uint8_t kind, std::string& name,
                                  uint16_t index);
StatusCode pkoapiDeleteMailRecipient(uint16_t session, std::string_view id, uint8_t kind, std::string_view name);
StatusCode pkoapiGetUserMailInfo(uint16_t ignored, std::string_view user, pko::UserMailInfo& out);
StatusCode pkoapiGetUserMailInfo2(uint16_t ignored, std::string_view user, pko::UserMailInfo& out);
StatusCode pkoapiGetMailMsgTimeStr(uint16_t session, std::string_view user, std::string_view id, std::string& text);
StatusCode pkoapiIsAnyMailChanges(uint16_t ignored, std::string_view user, uint16_t& flag);
StatusCode pkoapiChangeMailboxSession(uint16_t session, std::string_view loginUser, std::string_view mailboxUser);
StatusCode pkoapiOpenMailQuery(uint16_t session, std::string_view user, std::string_view folder,
                               const std::vector<pko::QueryTerm>& filter, std::string_view sortField,
                               uint16_t& handle);
StatusCode pkoapiExtListMailMsgs(uint16_t session, std::string_view user, std::string_view folder,
                                 std::string_view anchor, const std::vector<pko::ListColumn>& columns,
                                 uint32_t position, uint16_t count, uint32_t& positionWord, uint16_t handle,
                                 uint16_t& returned, uint32_t& total, std::vector<pko::ListResult>& out);
StatusCode pkoapiCloseMailQuery(uint16_t session, std::string_view user, uint16_t handle);
StatusCode pkoapiShareMailSession(uint16_t session, std::string_view user, uint16_t flag, uint16_t& out1,
                                  uint16_t& out2, uint16_t& out3);
StatusCode pkoapiSetShareMailboxAccess(uint16_t session, std::string_view mailbox, const pko::ShareAccess& access);
StatusCode pkoapiGetShareMailboxAccess(uint16_t session, std::string_view mailbox, pko::ShareAccess& access);
StatusCode pkoapiFormatNcName(std::string& name);
StatusCode pkoapiGetSvrRev(std::string_view drivePort, std::string& text, uint16_t& revision, uint32_t& area1,
                           uint32_t& area2);
StatusCode pkoapiGetUserName(std::string& name);
StatusCode pkoapiGetDriveZPort(std::string& text);
StatusCode pkoapiFindSvc(uint16_t svcClass, std::string& name);
StatusCode pkoapiGetNcProfileEntry(std::string_view user, std::string_view entry, std::string& value,
                                   std::string& text);
StatusCode pkoapiGetNcListMembers(const pko::NcSession& session, std::string_view list, uint16_t& continuation,
                                  pko::NcListMembersPage& out);
StatusCode pkoapiEndNcSession(pko::NcSession& session);
StatusCode pkoapiStartNcSession(pko::NcSession& out);

// ---- mail session and transport driver set-up ----------------------------------
StatusCode mtd_mta_setup();
StatusCode mtd_mtl_net_loaded();
StatusCode pkoMtaInit(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t w4, uint8_t w5);
StatusCode pkoMtaTerm();
uint16_t pkoDriverKind();
struct TransportOptions;
StatusCode pkoGetTransportOptions(TransportOptions* out);
bool pkoServerRevAtLeast10();
StatusCode pkoTagCharsetIn(void* message);
StatusCode pkoTagCharsetOut(void* message);
// The mailbox name of a "setmail" profile entry (value, second text).
StatusCode pkoMailboxFromProfile(std::string_view value, std::string_view text, std::string& out);
struct StoreInfo;
StatusCode pmsGetStoreInfo(StoreInfo* out);

// Hooks and stubs of the driver: no effect.
StatusCode pkoPutAddrHook(uint16_t w1, uint16_t w2);
StatusCode pkoPendingXmitHook();
StatusCode pkoLogoutHook();
StatusCode pkoTermHook();
bool pkoStubFalse(uint16_t w1, uint16_t w2);
StatusCode pkoStubUnsupported(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
StatusCode pkoCompareAddrStub(uint16_t, uint16_t, uint16_t, uint16_t);
StatusCode pkoMoveMsgStub(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
StatusCode pkoStubNotFoundA(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
StatusCode pkoStubNotFoundB(uint16_t, uint16_t, uint16_t, uint16_t);

// ---- directory-assistance session -------------------------------------------------
inline constexpr StatusCode kPkoBadNcdaSetting = 1298;
inline constexpr size_t kNcdaNameMax = 64;
StatusCode pkoNcdaOpen();
StatusCode pkoNcdaClose();
// Mode 0 no name, any server; 1 only the named server; 2 the named server,
// else any; 3 none. The mode is left as it is for an empty value.
StatusCode pkoNcdaParseSetting(uint16_t* mode, const char* value, char name[kNcdaNameMax + 1]);
StatusCode pkoNcdaConnect(uint16_t mode, const char* name);

// ---- network presence check and membership tests ---------------------------------
inline constexpr StatusCode kPkoNotAList = 753;
inline constexpr StatusCode kPkoNotAMember = 754;
StatusCode pkoInitCheck(PStrByte out[256]);
StatusCode pkoTestMembership(const char* list, const char* member);
// May the current user open the mailbox of `user` (null or empty: one's own)?
bool pkoIsAdministrator(const char* user);
// The same as 1 yes, 0 no, -1 cannot tell (counted as no).
int pkoAdministratorCheck(const char* user);

// ---- user identity and short name forms ------------------------------------------
StatusCode pkoSaveUserGroupOrg();
StatusCode mtd_mtl_getuser(PStrByte* out);      // out may be null
StatusCode pkoGetUserIfReady(PStrByte* out);
StatusCode pnamShortenName(PStrByte name[256], int flag);  // flag 1: own-group names become the item alone
StatusCode pnamShortenNameDefault(PStrByte name[256]);
StatusCode pnamDisplayName(const PStrByte* in, PStrByte out[256]);

// ---- session recovery and liveness checks -----------------------------------------
StatusCode Pelko_check_mail_alive();
StatusCode pelko_try_mail_reconnect();
StatusCode pelko_try_ncda_reconnect();
bool Verify_ncda_alive();
StatusCode pelko_try_network_reconnect();
StatusCode pkoCheckLoginName();
StatusCode pmsPendingInit();

// ---- network time ----------------------------------------------------------------
// The mail library's 10-byte network time, little-endian: u32 seconds, i16
// zone in minutes west of universal time (-4096 or -1: unknown), a zone name
// of at most 3 characters and its NUL.
inline constexpr size_t kNetTimeRecordSize = 10;
inline constexpr int16_t kNetZoneUnknown = -4096;
struct NetTimeRecord {
  uint32_t seconds = 0;
  int16_t zone = 0;
  std::array<char, 4> zoneName{};
};
void netTimeToBytes(const NetTimeRecord& t, uint8_t out[kNetTimeRecordSize]);
NetTimeRecord netTimeFromBytes(const uint8_t in[kNetTimeRecordSize]);

StatusCode pnetGetTime(uint32_t* out);  // out may be null
StatusCode pnetTimeFromLocal(const uint32_t* local, NetTimeRecord* out);
StatusCode pnetTimeToLocal(uint16_t session, const char* user, const char* id, NetTimeRecord* record,
                           uint32_t* out);
StatusCode pnetParseTimeStr(uint16_t session, const char* user, const char* id, uint32_t* out);
// The text steps of pnetParseTimeStr on a time text the service gave.
StatusCode pnetParseTimeText(std::string_view text, uint32_t* out);

// ---- network names -------------------------------------------------------------
struct NameParts {
  std::array<std::array<uint8_t, 256>, 4> slots{};  // 0 reserved, 1 organisation, 2 group, 3 item
};
inline constexpr int kNameSlotOrg = 1;
inline constexpr int kNameSlotGroup = 2;
inline constexpr int kNameSlotItem = 3;
// The text of a slot (without its length byte).
std::string pnamSlotText(const NameParts& parts, int slot);

StatusCode pnamValidate(const char* name, int allowSuffix, int16_t* nameLength);
StatusCode pnamNormalise(PStrByte name[256], int16_t* normalisedLength);
StatusCode pnamParseName(const PStrByte* name, NameParts* out, int16_t* nameLength, int fill);
StatusCode pnamSplitName(const PStrByte* name, NameParts* out);
void pnamExpandName(PStrByte name[256]);
void pnamFormatFull(PStrByte name[256]);
void pnamFixName(const PStrByte* name, char out[256]);
bool pnamIsForeignAddress(const PStrByte* address);
StatusCode pnamCheckListLength(ListHandle names);
StatusCode pnamListTextLength(ListHandle names, uint8_t* tooLong);

// ---- name cache ------------------------------------------------------------------
inline constexpr size_t kNameCacheFirstSlots = 5;
inline constexpr size_t kNameCacheMaxSlots = 75;
inline constexpr uint32_t kNameCacheLifetime = 3600;
// Room for a full name whose three parts reach 63 characters (65 with the
// two '@'); a longer key is neither stored nor matched.
inline constexpr size_t kNameCacheKeyMax = 65;
inline constexpr size_t kNameCacheTextMax = 511;
struct NameCacheEntry {
  std::string name;
  uint32_t stored = 0;
  uint16_t textLength = 0;
  uint8_t nameClass = 0;
  uint8_t kind = 0;  // 1 a name mapping, 2 a (name, text) pair
  std::string text;
};
StatusCode pnamCacheInit();
StatusCode pnamCacheTerm();
StatusCode pnamCacheLookup(const char* name, const char* second, char* text, uint8_t* nameClass, uint8_t kind);
StatusCode pnamCacheFindName(const char* name, const char* second, char* text, uint8_t* nameClass);
StatusCode pnamCacheFindPair(const char* name, const char* text, uint8_t* nameClass);
StatusCode pnamCacheClass(const char* name, char* text, uint8_t* nameClass);
StatusCode pnamCacheMapName(const char* name, char* text, uint8_t nameClass);
StatusCode pnamCacheMapList(const char* name, const char* text, uint8_t nameClass);
StatusCode pnamCacheUpdate(const char* name, const char* text, uint8_t nameClass);
StatusCode pnamCacheInsert(const NameCacheEntry& entry);
// What the cache holds: slots in the table and live entries (tests).
size_t pnamCacheSlots();
size_t pnamCacheEntries();

// ---- name mapping and classification -----------------------------------------------
inline constexpr StatusCode kPkoUnknownName = 1050;
inline constexpr StatusCode kPkoBadPatternGroup = 1223;
inline constexpr StatusCode kPkoNoPatternGroup = 1224;
inline constexpr StatusCode kPkoPatternRefused = 1225;
inline constexpr StatusCode kPkoOrgPatternRefused = 1299;
inline constexpr StatusCode kPkoNamesDiffer = 84;
enum : uint8_t {
  kNameClassNone = 0,
  kNameClassUser = 1,
  kNameClassList = 2,
  kNameClassNickname = 3,
  kNameClassCanonical = 4,
  kNameClassService = 5,
  kNameClassInclusion = 6,
  kNameClassServer = 7,
};
// The class masks pnamMapName hands out (classes 0 and 7: 0).
uint8_t pnamClassMask(uint8_t nameClass);
// Verification steps of pnamVerifyNcda.
enum : uint8_t { kVerifyNcda = 1, kVerifyFormat = 2, kVerifyAssoc = 4 };
StatusCode pnamClassifyName(const PStrByte* name, int strict);
// `text` (may be null) takes at most kNameCacheTextMax characters and a NUL.
StatusCode pnamVerifyNcda(const char* name, uint8_t* nameClass, uint8_t steps, char* text);
StatusCode pnamCanonicalName(char name[256]);
StatusCode pnamLookupMapped(const PStrByte* name, PStrByte out[256]);
StatusCode pnamMapName(const PStrByte* name, PStrByte out[256], uint8_t* mask);
StatusCode pnamCompareNames(const PStrByte* a, const PStrByte* b);
StatusCode pnamCheckName(const PStrByte* name);
// The text with every blank (as the international services class them)
// removed, in place: what the address library's squeeze forwards to.
void pnamSqueeze(PStrByte text[256]);

// ---- list expansion, membership and canonical addresses ----------------------------
inline constexpr StatusCode kPkoNoCanonical = 1379;
inline constexpr int16_t kAddressListType = 9;
// Membership flags of plstmem.
enum : uint16_t { kMemberSelf = 1, kMemberCanonical = 2, kMemberAsk = 4, kMemberPattern = 8 };
// Recursive mode: *list null for the outermost call (it makes the list);
// a failure frees a list this call made and leaves *list null.
StatusCode pnamExpandList(const char* listName, uint8_t recursive, ListHandle* list);
StatusCode pnamExpandListByName(const PStrByte* name, uint8_t recursive, ListHandle* out);
StatusCode plstmem(const PStrByte* member, const PStrByte* list, uint16_t flags);
StatusCode mtd_mtl_addr_canonical(const PStrByte* in, PStrByte* out);
StatusCode pnamCanonicalEqual(const PStrByte* a, const PStrByte* b);

// ---- directory-assistance browsing and address dialogs ---------------------------
// NCDA class selectors and the dialogs' class masks.
enum : uint8_t { kNcdaUsers = 0, kNcdaLists = 1, kNcdaInclusions = 3, kNcdaServices = 4, kNcdaNicknames = 5 };
enum : uint8_t {
  kMaskUser = 1,
  kMaskList = 2,
  kMaskNickname = 4,
  kMaskAny = 16,
  kMaskService = 64,
  kMaskTypedUser = 128,
};
using NcdaBrowseEntry = MtlBrowseEntry;
// Opens or re-establishes the directory-assistance session: 0, 1217, 1218,
// or a failure of the open that concerns the current message only.
StatusCode pnamNcdaReady();
// One name query (modes 1 first, 5 first in the organisation, 3 next, 4
// previous, 2 last); *count: wanted in, on the page out.
StatusCode pnamGetNcdaPage(uint16_t mode, uint8_t selector, uint8_t* count, const std::string& item,
                           const std::string& group, const std::string& organisation, pko::NcdaNamesPage* page);
void pnamBrowseEntry(const pko::NcdaNamesPage& page, int index, NcdaBrowseEntry* out, uint8_t classMask);
// Requests 0 first, 1 next, 2 previous, 3 last.
StatusCode pnamBrowseNcda(uint16_t request, uint8_t classMask, const PStrByte* itemPattern,
                          const PStrByte* groupPattern, const PStrByte* organisation, NcdaBrowseEntry* entries,
                          uint16_t wanted, uint16_t* filled, NcdaBrowseEntry** first);
// Forgets the browse state (the page buffer goes).
void pnamBrowseReset();
StatusCode pnammtch(const PStrByte* itemPattern, const PStrByte* groupPattern, uint8_t classMask, ListHandle* list);
StatusCode pnamResolveForDialog(const PStrByte* name, PStrByte out[256]);
StatusCode pnamExpandForDialog(const PStrByte* name, ListHandle* out);
// *classMask: the class asked for (0 or 16 any), then the one found.
StatusCode pnamGetAssocForDialog(const PStrByte* name, uint8_t* classMask, PStrByte outName[256],
                                 PStrByte description[256]);
StatusCode pnamGetAssocRecord(const PStrByte* name, uint8_t* classMask, PStrByte outName[256],
                              PStrByte description[256]);
// `unused` is neither read nor filled.
StatusCode pnamResolveTyped(const PStrByte* typed, ListHandle* unused);

// ---- naming-service attributes -----------------------------------------------------
// An attribute of a name, addressed by two 32-bit identifiers. Read modes:
// 0 the naming service; 1 directory assistance, else the naming service
// when it does not hold the attribute; 2 directory assistance alone. An
// attribute that is not there reads as an empty value with 0. Texts read
// as AttrType 4 (under 256 characters) or 5, bytes as 7, numbers as a long
// or a list of longs; a write stores an empty value, a long or list of
// longs, bytes (7) or anything else as text.
struct AttrValue;
StatusCode pnamGetNameAttr(const PStrByte* name, uint32_t first, uint32_t second, AttrValue* out, uint8_t mode);
StatusCode pnamSetNameAttr(const PStrByte* name, uint32_t first, uint32_t second, const AttrValue* value);
StatusCode pnamReadNameAttr(const char* name, uint32_t first, uint32_t second, AttrValue* out, uint8_t mode);
StatusCode pnamWriteNameAttr(const char* name, uint32_t first, uint32_t second, const AttrValue* value);

// ---- address texts ---------------------------------------------------------------
// A text of names divided by the list separator (or by the one character of
// `separator`, a PStr of length 0 or 1) as a new address list, and back.
// Double quotes, brackets and angle brackets quote; a backslash makes the
// next character ordinary. 22 a long separator, 103 a name over 255
// characters or a text over 32767 bytes, 1049 a quote left open.
int pnamFindQuote(uint8_t c);
// One name from *cursor (*left characters); 82 an empty name. On 103 and
// 1049 the cursor stays. out may be null.
StatusCode pnamScanAddrName(const uint8_t** cursor, int32_t* left, uint8_t separator, PStrByte* out);
StatusCode pnamScanAddrText(MemHandle text, ListHandle* out, const PStrByte* separator);
StatusCode pnamParseAddrText(MemHandle text, ListHandle* out);
// Names that would not scan back whole are quoted or escaped.
StatusCode pnamAddrListToText(ListHandle list, MemHandle* out);

// ---- the transport driver's receive side ----------------------------------------------------
// DEROZ's poll entry: the next new message of "General" into the local
// inbox (message handle out), or 3346 when there is none.
StatusCode mtd_mtl_mta_getnew(void** message, uint8_t messageId[18], std::string* tempFile);
// The file store's decrypt step: an encryption bundle's text part into the
// message, taking only the message type and the sensitive attributes.
StatusCode pkorecvReadBundle(StreamHandle* stream, void* message);
// One network message of a folder received into an open store message: an
// ordinary message, a classic status report ('S') or a non-delivery report
// ('U'); the mailbox import tool calls them by the message's class.
struct MsgBlock;
StatusCode pkorecvMessage(const std::string& id, const std::string& folder, MsgBlock* msg);
StatusCode pkorecvStatusReport(const std::string& id, const std::string& folder, MsgBlock* msg);
StatusCode pkorecvNonDelivery(const std::string& id, const std::string& folder, MsgBlock* msg);

// ---- installation checks and the user directory ------------------------------------
// The directory name of a login (at most 8 letters and digits: the first
// character and the last word, else the start).
void pkoDirNameFromLogin(const char* login, char out[9]);
// One OMAIL.INI line as " %80[^ \t=] = %80[^\n]" reads it: the number of
// fields taken (-1 for a line of blanks only), the key and the value.
int pinstallParseIniLine(const char* line, std::string* key, std::string* value);
// The user's mail directory below `base` (in: the base path, out: the
// directory found).
bool pkoFindUserDir(std::string& base, const char* user);
StatusCode pinstall_checkprof(const char* user, PStrByte mailbox[256]);
StatusCode pinstall_usercheck(const char* user, const char* base, PStrByte out[256]);
// Refuses (22, nothing written) texts holding control characters or '"'.
StatusCode pinstall_setenv(const PStrByte* user, const char* dir, const char* path);
StatusCode pinstall_updateprof(const PStrByte* user, const char* key, const char* line);
// rights 'R' or 'M'; first: the new entry goes before the others.
StatusCode pinstall_grantdir(const PStrByte* user, const char* dir, char rights, bool first);
StatusCode pinstall_setrights(const PStrByte* user, const char* dir, char rights, bool first);
// The revision of the file service behind a drive letter (the client's
// interrupt); 82 for a drive the client does not map.
StatusCode pinstall_driverev(char letter, uint16_t* revision);
StatusCode pinstall_makeuserdir(const char* base, const char* user, PStrByte out[256]);
StatusCode pinstall_deactivatedir(const char* dir);

// ---- installation ----------------------------------------------------------------
// Makes the adapter DEROZ's transport driver and the store dispatch's
// network store (kind 3).
void pelkoInstall();
// The address library's comparison as the driver's (0 the same address).
struct AttrValue;
void pelkoSetAddressCompare(StatusCode (*compare)(const AttrValue* a, const AttrValue* b));
