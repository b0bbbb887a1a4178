// Private to dev/pelko: the network store's folders database, its folder
// operations, its message ids and its text translation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "msjmp.h"
#include "pelko.h"

inline constexpr StatusCode kPmsExists = 17;
inline constexpr StatusCode kPmsBadArgument = 22;
inline constexpr StatusCode kPmsShortRead = 79;
inline constexpr StatusCode kPmsNoMemory = 101;
inline constexpr StatusCode kPmsFull = 103;
inline constexpr StatusCode kPmsNotExtended = 1394;
inline constexpr StatusCode kPmsNoNewerSession = 1395;
inline constexpr StatusCode kPmsNetworkNotReady = 1396;
inline constexpr StatusCode kPmsTablesFull = 1416;
inline constexpr StatusCode kPmsFolderTablesFull = 1417;

inline constexpr uint32_t kPmsStoreKind = 3;
inline constexpr uint16_t kPmsImportKind = 0x103;
inline constexpr int kPmsStandardFolders = 7;
inline constexpr uint8_t kPmsFolderShortMax = 13;
inline constexpr int16_t kPmsStdNamesList = 911;
inline constexpr int16_t kPmsDbNameList = 926;

// ---- the folders database ---------------------------------------------------------
// The file's two stored records (see pms_db.cpp for the byte layout).
inline constexpr size_t kFolderDbHeaderSize = 200;
inline constexpr size_t kFolderDbRecordSize = 139;
inline constexpr size_t kFolderDbSignatureSize = 50;
inline constexpr char kFolderDbSignature[] = "Orvane Proprietary Pelko Folders Database";
inline constexpr int kFolderDbSortKeys = 5;
inline constexpr int kFolderDbColumns = 50;

struct FolderDbHeader {
  std::array<char, kFolderDbSignatureSize> signature{};
  uint16_t version = 0;
  std::array<char, 64> service{};
  std::array<char, 64> login{};
  uint32_t sessionMark = 0;
  uint32_t recordCount = 0;
  uint32_t nextId = 0;
  uint32_t nextKind = 0;
  uint32_t zero = 0;
};
struct FolderDbSortKey {
  uint16_t attr = 0;
  uint8_t order = 0;
};
struct FolderDbRecord {
  uint16_t flags = 0;
  uint32_t id = 0;
  uint32_t kind = 0;
  std::array<char, 14> shortName{};
  std::array<FolderDbSortKey, kFolderDbSortKeys> sortKeys{};
  std::array<uint16_t, kFolderDbColumns> columns{};
};
void pmsdbHeaderToBytes(const FolderDbHeader& h, uint8_t out[kFolderDbHeaderSize]);
FolderDbHeader pmsdbHeaderFromBytes(const uint8_t in[kFolderDbHeaderSize]);
void pmsdbRecordToBytes(const FolderDbRecord& r, uint8_t out[kFolderDbRecordSize]);
FolderDbRecord pmsdbRecordFromBytes(const uint8_t in[kFolderDbRecordSize]);
// A new record: sort key {18, 0}, the default columns, the rest zero.
FolderDbRecord pmsdbNewRecord(uint32_t id, const std::string& shortName);

// One folder as the mail service lists it.
struct NetFolderEntry {
  std::string shortName;
  uint32_t messages = 0;
  uint32_t unread = 0;
  uint32_t third = 0;
  uint8_t matched = 0;
  std::string longName;
};
StatusCode pmsGetNetFolderList(std::vector<NetFolderEntry>& out);
// Build (merge mode keeps what the open old file holds of surviving
// folders; `given` is a folder list already read, or null) and load.
StatusCode pmsFolderDbCreate(bool merge, std::vector<NetFolderEntry>* given);
StatusCode pmsFolderDbLoad();

StatusCode pmsFolderDbOpen(uint16_t session, const std::string& service, const std::string& login);
StatusCode pmsFolderDbClose();
StatusCode pmsFolderDbAdd(const PStrByte* longName, const PStrByte* shortName, FolderRef* out);
StatusCode pmsFolderDbRename(FolderRef folder, const PStrByte* longName, const PStrByte* shortName);
StatusCode pmsFolderDbRemove(FolderRef folder);
StatusCode pmsFolderUpdateCounts(FolderRef folder, uint16_t kind, uint8_t messageFlags, uint8_t changedBits);
StatusCode pmsFolderCountNew(uint32_t count);
StatusCode pmsStoreStamp(uint32_t* out);
StatusCode pmsFolderIdList(ListHandle* out);
StatusCode pmsFolderDbInfo(FolderRef folder, FolderInfo* out);
StatusCode pmsFolderDbType(FolderRef folder, uint32_t* out);
StatusCode pmsFolderGetNames(FolderRef folder, PStrByte* longName, PStrByte* shortName);
StatusCode pmsFolderIdByName(const PStrByte* longName, FolderRef* out);
StatusCode pmsFolderIdByShortName(const PStrByte* shortName, FolderRef* out);
bool pmsFolderExists(const PStrByte* longName);
bool pmsFolderShortNameUsed(const PStrByte* shortName);
StatusCode pmsFolderSortKeys(FolderRef folder, ListHandle* out);
StatusCode pmsFolderColumns(FolderRef folder, ListHandle* out);
StatusCode pmsFolderDbSetStamp(uint32_t mark);
StatusCode pmsFolderDbUnsupported();
// The counters of a folder's id entry: messages, unread, flag-2 count.
StatusCode pmsFolderCounts(FolderRef folder, uint32_t* messages, uint32_t* unread, uint32_t* flag2);
// The session-recovery hook's form of pmsFolderDbSetStamp (0 while closed).
StatusCode pmsFolderDbStampHook(const std::array<uint8_t, 4>& stamp);

// The database's file path (empty while closed), and what tests set: the
// size of a table's block (the list manager's largest) and a stand-in for
// the "short name in use" test of pmsFolderShortName.
std::string pmsdbPath();
void pmsdbSetTableLimitForTest(size_t bytes);  // 0: the default
void pmsdbSetShortNameUsedForTest(bool (*used)(const std::string& name));
bool pmsdbIsOpen();

// ---- the network store's folders ------------------------------------------------------
// The store's block behind FolderBlock::storeData.
struct PmsFolderObject {
  FolderRef ref;
  uint32_t updates = 0;
  uint16_t unread = 0;
  uint16_t flag2 = 0;
  uint16_t messages = 0;
  uint16_t one = 1;
  ListHandle entries = nullptr;  // 29-byte entries
  uint32_t zero = 0;
  ListHandle sortKeys = nullptr;
  ListHandle columns = nullptr;
  std::array<void*, 2> views{};  // view kind 3 and view kind 1
  std::array<uint8_t, kPStrMax + 1> longName{};
};

// What the folder operations need of the server queries and folder views,
// which are built later. The defaults log "<routine>: not built yet" once
// and answer 0 (no view is made, a rename reaches none).
struct PmsViewHooks {
  StatusCode (*queryCacheStart)() = nullptr;
  StatusCode (*queryCacheStop)() = nullptr;
  StatusCode (*pendingTerm)() = nullptr;
  StatusCode (*viewCreate)(uint16_t kind, const std::string& shortName, ListHandle sortKeys, ListHandle columns,
                           void** out) = nullptr;
  StatusCode (*viewFree)(void* view) = nullptr;
  StatusCode (*viewRename)(void* view, const std::string& shortName) = nullptr;
  // The open folder 1's message count from its cached query; 82 when none.
  StatusCode (*cachedMessageCount)(FolderHandle folder, uint32_t* count) = nullptr;
};
// The store's block of an open folder (null for another store's).
PmsFolderObject* pmsFolderObject(FolderHandle folder);
void pmsSetViewHooks(const PmsViewHooks* hooks);  // null: the defaults
const PmsViewHooks& pmsViewHooks();

StatusCode pmsInit(uint16_t w1, uint16_t w2);
StatusCode pmsTerm();
bool pmsIsInitialised();
StatusCode pmsGetChangeStamp(uint32_t* out);
StatusCode pmsGetFolderInfo(FolderRef folder, FolderInfo* out);
StatusCode pmsListFolders(ListHandle* out, uint16_t ignored);
StatusCode pmsReserved1(const uint8_t* data12);
StatusCode pmsCreateFolder(const uint8_t* name, FolderInfo* info, FolderHandle* out);
StatusCode pmsDeleteFolder(FolderHandle folder);
StatusCode pmsEmptyFolder(FolderHandle folder);
StatusCode pmsRenameFolder(FolderRef folder, const uint8_t* name);
StatusCode pmsGetFolderName(FolderRef folder, uint8_t* name);
StatusCode pmsGetFolderType(FolderRef folder, uint32_t* type);
StatusCode pmsOpenFolder(FolderHandle* out, FolderRef folder);
StatusCode pmsCloseFolder(FolderHandle folder);
StatusCode pmsFindFolderByName(const uint8_t* name, FolderRef* out);
StatusCode pmsReserved2();
StatusCode pmsReserved3();
StatusCode pmsFolderShortName(const PStrByte* longName, PStrByte shortName[256]);
StatusCode pmsFolderBuild(FolderRef folder, FolderHandle* out);

// ---- message ids ---------------------------------------------------------------------
// MsgIdNet: the id text (at most 13 characters, zero-terminated) in bytes
// 0-13, bytes 14-15 unused, the u16 store kind (3 or 0x103) at 16.
inline constexpr size_t kMsgIdNetTextMax = 13;
std::string pmsMsgIdText(const MsgId& id);
uint16_t pmsMsgIdKind(const MsgId& id);
StatusCode pmsCompareMsgIds(MsgId a, MsgId b, bool* out);
StatusCode pmsMsgIdToText(const MsgId* id, char* text, size_t size);
StatusCode pmsTextToMsgId(const char* text, MsgId* out);

// ---- text translation ------------------------------------------------------------------
StatusCode pmsTranslateIn(MsgHandle msg, uint16_t flags);
StatusCode pmsTranslateOut(MsgHandle msg);
StatusCode pmsTranslateValueIn(uint16_t attr, AttrValue* value);
StatusCode pmsFolderNameToNet(PStrByte name[256]);
StatusCode pmsFolderNameFromNet(PStrByte name[256]);
StatusCode pmsSetNetFolderName(uint16_t session, const std::string& user, const std::string& shortName,
                               const PStrByte* displayName);
StatusCode pkoConvertInName(char* name, size_t size);
StatusCode pkoConvertInLine(PStrByte line[256]);
bool pmsIsEnvelopeType(uint16_t attr);
