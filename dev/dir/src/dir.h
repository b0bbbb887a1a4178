// Directory services: the private and the public address book, their
// entries, lookups and collation, and the QVD interchange text.
//
// Books.  Each book is two tiny-database files; a third, the temporary
// database, lives only while directory services are open:
//
//   file            product path  mode            block  maximum blocks
//   private main    10            7 (enciphered)  2048   16384
//   private second  11            7 (enciphered)  128    58254
//   public main     20, versioned 3 update / 1    B      8 * B
//   public second   cousin of 20  as public main  128    B * B / 72 (u32)
//   temporary       12            3               cache  tiny-database default
//
// The public book is a versioned set: its second file is the cousin whose
// extension begins with the first letter of product path 21's extension.
// Main files hold each book's root entry (the index of all its entries) and
// the lists; second files hold the book header, the names and the aliases.
//
// Book header, record 1 of the second file's root table: the u32 block
// number of a 4-byte blob holding option bytes 0-3:
//
//   byte 0  1               byte 2  1
//   byte 1  sequential name and alias tables (1) or sorted ones (0)
//   byte 3  sort mode: 0 plain, 1 last name first, 2 and 3 the same with
//           the unfolded weights as a last tie-break
//
// In memory the header is five option bytes, a u32 and a 66-byte name; its
// packed form (dirPackBookHeader) is those 75 bytes, the u32 little-endian.
//
// Entries.  An entry is one table; its id carries the book in bit 31 (set =
// public), the file in bit 30 (set = main) and the table number in bits
// 0-27.  Ids 0xEF000000 and 0xDF000000 are references by name: a public
// entry named in a private list, and a network name.  Records, by position:
//
//   0       counts   u8 type, u8 owner, u32 members, u32 back references
//   1       'H' name            PStr, at most 100 characters
//   2       'H' description     PStr, at most 100 characters
//   3-5     'H' address parts   names only: characters 1-100, 101-200, 201-255
//   3 / 6-  'M' members         u8 'M', u32 id, u8 type, PStr name,
//                               [PStr address: temporary lists only], u8 owner
//   then    'X' back references u8 'X', u32 id of a referring entry
//
// All integers little-endian, no padding.  The root index searches with a
// 103-byte name key: 'M', one unused byte, a 101-byte PStr area.
//
// QVD.  One record per logical line, fields separated by ",", the record
// letter first: N name,description,address  L name,description,members...
// A alias,description,target  D name[,address]  R old,new  MA member,list
// MD member,list; "#" starts a comment record.  Fields with quotes, commas,
// backslashes, line ends or white-space runs are quoted; a line that would
// pass 78 columns continues after backslash, CR LF and two blanks.
//
// Statuses: 0; 17 present; 22 bad arguments; 82 not found; 137 end of
// file; 1106/1307 access refused (update / reading); 1171 address fails the
// network check; 1174/1175 public / private book missing; 1180 a member
// that no longer exists; 1186, 1204, 1212, 1274 states of the versioned
// public book; 1219 QVD write failure.  Tiny-database, file and memory
// statuses pass through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fstr.h"
#include "lst.h"
#include "mem.h"
#include "omtypes.h"
#include "tdb.h"
#include "xfer.h"

using EntryId = uint32_t;
using EntryHandle = MemHandle;

// ---- statuses ------------------------------------------------------------------------------
inline constexpr StatusCode kDirPresent = 17;
inline constexpr StatusCode kDirBadArgument = 22;
inline constexpr StatusCode kDirNotFound = 82;
inline constexpr StatusCode kDirNotBuilt = 98;
inline constexpr StatusCode kDirEndOfFile = 137;
inline constexpr StatusCode kDirUpdateRefused = 1106;
inline constexpr StatusCode kDirBadNetworkName = 1171;
inline constexpr StatusCode kDirPublicMissing = 1174;
inline constexpr StatusCode kDirPrivateMissing = 1175;
inline constexpr StatusCode kDirMemberGone = 1180;
inline constexpr StatusCode kDirVersionsInconsistent = 1186;
inline constexpr StatusCode kDirVersionsFull = 1204;
inline constexpr StatusCode kDirPublicInUse = 1212;
inline constexpr StatusCode kDirCousinMissing = 1274;
inline constexpr StatusCode kDirReadRefused = 1307;
inline constexpr StatusCode kDirQvdWriteFailed = 1219;
inline constexpr StatusCode kDirJournalFailed = 1219;
inline constexpr StatusCode kDirNoRoom = 103;
inline constexpr StatusCode kDirCancelled = 104;
inline constexpr StatusCode kDirWalkLimit = 158;
inline constexpr StatusCode kDirNotList = 753;
inline constexpr StatusCode kDirLoop = 1173;
inline constexpr StatusCode kDirCrossBook = 1183;
inline constexpr StatusCode kDirAtRefused = 1415;

// ---- ids, types, kinds ------------------------------------------------------------------
inline constexpr EntryId kDirPublicBit = 0x80000000u;
inline constexpr EntryId kDirMainFileBit = 0x40000000u;
inline constexpr EntryId kDirTableMask = 0x0FFFFFFFu;
inline constexpr EntryId kDirPrivateRoot = kDirMainFileBit;
inline constexpr EntryId kDirPublicRoot = kDirPublicBit | kDirMainFileBit;
inline constexpr EntryId kDirPublicNameRef = 0xEF000000u;
inline constexpr EntryId kDirNetworkRef = 0xDF000000u;

inline constexpr uint8_t kDirTypeName = 1;
inline constexpr uint8_t kDirTypeList = 2;
inline constexpr uint8_t kDirTypeNameAlias = 4;
inline constexpr uint8_t kDirTypeListAlias = 8;
inline constexpr uint8_t kDirTypeNetwork = 16;
inline constexpr uint8_t kDirTypeRoot = 32;

inline constexpr uint8_t kDirKindPart = 'H';
inline constexpr uint8_t kDirKindMember = 'M';
inline constexpr uint8_t kDirKindBackRef = 'X';

inline constexpr uint8_t kDirBookPrivate = 1;
inline constexpr uint8_t kDirBookPublic = 2;

inline constexpr size_t kDirNameMax = 100;
inline constexpr size_t kDirAddressMax = 255;
inline constexpr uint16_t kDirCountsSize = 10;
inline constexpr uint16_t kDirNameKeySize = 103;
inline constexpr uint16_t kDirBackRefSize = 5;
inline constexpr uint16_t kDirRecordMax = 368;
inline constexpr size_t kDirPackedHeaderSize = 75;
inline constexpr uint16_t kDirDefaultBookSize = 2048;

// True for the two reference ids (low word 0, high word 0xEF00 or 0xDF00).
inline bool dirIsSpecialId(EntryId id) {
    return (id & 0xFFFFu) == 0 && ((id >> 16) == 0xEF00u || (id >> 16) == 0xDF00u);
}
inline bool dirIsRootId(EntryId id) { return id == kDirPrivateRoot || id == kDirPublicRoot; }

// ---- records ----------------------------------------------------------------------------------
struct BookHeader {
    uint8_t option[5] = {};
    uint32_t value = 0;
    uint8_t name[66] = {};
};

// What lookups and member reads give back.
struct DirectoryEntry {
    uint8_t type = 0;
    uint8_t owner = 0;          // filled by member reads of temporary lists
    uint32_t bookFlag = 0;      // 0 private, 1 public or network name, 0xFFFFFFFF after a failed read
    PStrByte name[101] = {};
    EntryId id = 0;
    PStrByte address[256] = {};
};

// A full entry: what is added, written to QVD and read from it.
struct DirectoryItem {
    uint8_t type = 0;
    uint8_t owner = 0;
    uint32_t bookFlag = 0;
    PStrByte name[101] = {};
    PStrByte description[101] = {};
    PStrByte address[256] = {};  // a name's mail address; an alias's target name
};

// Record 0 of an entry table.
struct DirCounts {
    uint8_t type = 0;
    uint8_t owner = 0;
    uint32_t members = 0;
    uint32_t backRefs = 0;
};

// The contents of an entry handle.
struct DirHandleData {
    EntryHandle self = nullptr;
    TdbTable table = nullptr;
    TdbFile file = nullptr;
    EntryId id = 0;           // a temporary list: its table number in the temporary database
    uint32_t memberCount = 0;
    uint16_t memberOrder = 0;  // 0 by name, else by address
    uint8_t bookEntry = 0;     // 1 an entry of a book, 0 a temporary list
    uint8_t plain = 0;         // temporary list holding only names, network names or untyped entries
};

// ---- books --------------------------------------------------------------------------------------
StatusCode dirInit();
StatusCode dirInitForUpdate();
StatusCode dirOpen(bool write);
StatusCode dirTerm();
StatusCode dirCloseUpdated();
StatusCode dirCount(uint16_t* blockSize);
StatusCode dirCreate(uint16_t parts, uint16_t bookSize);
StatusCode dirCreateDefault(uint16_t parts);
StatusCode dirReadBookHeader(TdbFile file, uint32_t tableNumber, BookHeader* header);
StatusCode dirWriteBookHeader(TdbFile file, uint32_t tableNumber, const BookHeader* header);
StatusCode dirPackBookHeader(XferCursor* cursor, BookHeader* header, int16_t direction);
void dirSetBookOptions(uint8_t books, uint8_t sortMode);
bool dirBookSortsByName(uint8_t books);
void dirSetOptionWord(uint8_t option);
StatusCode dirSetFlushAlways(bool flag);
bool dirFlushAlways();
uint8_t* dirLockRecordBuffer();
void dirUnlockRecordBuffer();
void dirClearRecordBuffer(uint8_t* address);
void dirFreeRecordBuffer();
// State as the callers of the books see it.
bool dirIsOpen();
bool dirIsUpdate();
uint16_t dirCacheSize();
// The in-memory header of a book (kDirBookPrivate or kDirBookPublic).
const BookHeader* dirBookHeader(uint8_t book);

// ---- entries: records and keys ----------------------------------------------------------------
StatusCode dirUnpackEntry(bool withAddress, XferCursor* cursor, DirectoryEntry* entry);
StatusCode dirPackEntry(bool withAddress, uint16_t* length, const DirectoryEntry* entry, uint8_t* buffer);
StatusCode dirPackRef(uint16_t* length, const DirectoryItem* item, EntryId id, uint8_t kind, uint8_t* buffer);
StatusCode dirPackNameKey(const PStrByte* text, uint8_t kind, uint16_t* length, uint8_t* buffer);
StatusCode dirPackIdKey(EntryId id, uint8_t kind, uint16_t* length, uint8_t* buffer);
StatusCode dirPackCounts(XferCursor* cursor, DirCounts* counts, int16_t direction);
StatusCode dirReadCounts(TdbFile file, TdbTable table, DirCounts* counts);
StatusCode dirWriteCounts(TdbFile file, TdbTable table, const DirCounts* counts);
StatusCode dirReadAddress(TdbFile file, TdbTable table, PStrByte* address);
StatusCode dirWriteAddress(TdbFile file, TdbTable table, const PStrByte* address);
StatusCode dirReadEntryParts(DirectoryItem* item, TdbFile file, TdbTable table);
// Counts record (type and owner from the item, the two counts given), name,
// description and, for a name, its address.  The table holds its part
// records already, or only record 0 (they are then appended).
StatusCode dirWriteEntryParts(const DirectoryItem* item, TdbFile file, TdbTable table, uint32_t members,
                              uint32_t backRefs);
void dirItemToRecord(DirectoryEntry* entry, const DirectoryItem* item, EntryId id);

// ---- collation and compare rules -------------------------------------------------------------
StatusCode dirSortForm(const PStrByte* name, PStrByte* out);
int dirCompareNames(uint8_t books, const PStrByte* a, const PStrByte* b);
int dirCompareAddresses(bool canonicalA, const PStrByte* a, bool canonicalB, const PStrByte* b);
int16_t dirCompareNameKey(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record);
int16_t dirCompareMemberKey(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record);
int16_t dirCompareMemberAddress(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record);
int16_t dirCompareIdKey(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record);
int16_t dirCompareKindKey(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record);
// The key is a DirectoryEntry (keyLength its size).
int16_t dirSearchMemberName(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record);
int16_t dirSearchMemberAddress(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record);

// ---- lookups and reads ---------------------------------------------------------------------------
StatusCode dirLookup(const PStrByte* name, uint8_t books, DirectoryEntry* out);
StatusCode dirFindByName(const PStrByte* name, TdbFile file, TdbTable root, DirectoryEntry* out);
StatusCode dirFillAddress(DirectoryEntry* entry);
StatusCode dirReadAliasTarget(EntryId id, DirectoryEntry* entry);
StatusCode dirReadItem(EntryId id, DirectoryItem* item);
StatusCode dirReadItemById(EntryId id, DirectoryItem* item);
StatusCode dirOpenEntry(EntryId id, EntryHandle* handle);
StatusCode dirRelease(EntryHandle handle);
StatusCode dirMemberCount(EntryHandle handle, uint32_t* count);
StatusCode dirGetMember(EntryHandle handle, uint32_t index, DirectoryEntry* out);
StatusCode dirGetMemberRef(EntryHandle handle, uint32_t index, DirectoryEntry* out);
StatusCode dirGetMemberEntry(const DirHandleData* handle, uint32_t index, DirectoryEntry* out);
StatusCode dirGetMemberEntryNoAddr(const DirHandleData* handle, uint32_t index, DirectoryEntry* out);
StatusCode dirGetMemberResolvedFull(const DirHandleData* handle, uint32_t index, DirectoryEntry* out);
StatusCode dirGetMemberResolved(const DirHandleData* handle, uint32_t index, DirectoryEntry* out);
StatusCode dirReadMemberRecord(const DirHandleData* handle, uint32_t index, DirectoryEntry* out);
StatusCode dirReadMemberResolvedRecord(DirectoryEntry* entry, uint32_t index, TdbFile file, TdbTable table);
StatusCode dirFindMemberIndex(EntryHandle handle, const DirectoryEntry* entry, uint32_t* index);
StatusCode dirResolveAddressEntry(const PStrByte* address, DirectoryEntry* out);
StatusCode dirCheckAddress(const PStrByte* address);
StatusCode dirBookOfId(EntryId id, TdbFile* file, bool* isPublic);
StatusCode dirOpenRef(EntryId id, TdbFile* file, TdbTable* table);
StatusCode dirOpenRecord(TdbFile file, EntryId id, TdbTable* table, uint8_t flag);
StatusCode dirReleaseRecord(TdbFile file, TdbTable table);
StatusCode dirDropRecord(TdbFile file, TdbTable table);
StatusCode dirResolveRef(EntryId id, uint8_t kind, uint32_t* count);
StatusCode dirLoadHandle(EntryHandle handle, DirHandleData* data);
StatusCode dirStoreHandle(EntryHandle handle, const DirHandleData* data);
StatusCode dirHandleReadEntry(EntryHandle* handle, const DirectoryEntry* entry);
StatusCode dirAllocHandle(EntryHandle* handle, uint16_t memberOrder);
StatusCode dirNewHandle(EntryHandle* handle);
StatusCode dirInsertMember(DirHandleData* handle, const DirectoryEntry* entry, uint8_t flag);
StatusCode dirAddMemberRecordQuiet(DirHandleData* handle, const DirectoryEntry* entry, uint8_t flag);
// Address resolution restricted to the public book while set.
void dirSetPublicOnly(bool on);
bool dirPublicOnly();
// Open handles and temporary tables of the module.
uint16_t dirOpenHandleCount();
uint16_t dirTempTableCount();

// ---- QVD writers ------------------------------------------------------------------------------------
StatusCode dirQvdWriteEntry(StreamHandle* stream, DirectoryItem* item, uint16_t* column);
StatusCode dirQvdWriteChange(StreamHandle* stream, PStrByte* name, PStrByte* second, uint16_t kind,
                             uint16_t* column);
StatusCode dirQvdWriteField(StreamHandle* stream, PStrByte* field, uint16_t* column);
StatusCode dirQvdWriteName(StreamHandle* stream, PStrByte* field, uint16_t* column);
StatusCode dirQvdWriteSeparator(StreamHandle* stream, uint16_t* column);
StatusCode dirQvdEndRecord(StreamHandle* stream);
// out: 256 bytes (the quoted form, cut to 255 characters).
void dirQvdQuote(const PStrByte* text, PStrByte* out);
// Trims trailing blanks in place; returns the text past its leading blanks
// (a PStr made in place: the byte before the first kept character).
PStrByte* dirTrimBlanks(PStrByte* text);

// ---- QVD reader ------------------------------------------------------------------------------------
inline constexpr uint8_t kQvdTokenOpenQuote = 0;
inline constexpr uint8_t kQvdTokenEndRecord = 104;
inline constexpr uint8_t kQvdTokenWord = 105;
inline constexpr uint8_t kQvdTokenSeparator = 106;
inline constexpr uint8_t kQvdTokenEndFile = 107;

inline constexpr uint8_t kQvdName = 1, kQvdList = 2, kQvdAlias = 4, kQvdRename = 100, kQvdAddMember = 101,
                         kQvdRemoveMember = 102, kQvdDelete = 103, kQvdUnknown = 105;

// A byte reader over a file stream opened for reading (no text
// translation), or over bytes in memory when stream is null.  Stepping back
// is the push-back.
struct DauQvdInput {
    StreamHandle* stream = nullptr;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t pos = 0;
};

StatusCode dauQvdToken(DauQvdInput* input, PStrByte* token, uint8_t* kind);
StatusCode dauQvdSkipRecord(DauQvdInput* input);
uint8_t dauRecordKind(const PStrByte* token);

// ---- member and back-reference records ---------------------------------------------------------
// Every 'M' with an ordinary id has an 'X' naming its holder in the
// member's table; the counts record is rewritten after each record change.
StatusCode dirAppendEmptyParts(TdbFile file, TdbTable table, uint8_t type);
StatusCode dirAdjustCount(bool up, uint8_t kind, TdbFile file, TdbTable table);
StatusCode dirInsertRefRecord(const DirectoryItem* item, EntryId id, TdbFile file, TdbTable table);
StatusCode dirDeleteNameRef(const PStrByte* name, TdbFile file, TdbTable table);
StatusCode dirInsertIdRef(EntryId id, TdbFile file, TdbTable table);
StatusCode dirDeleteIdRef(EntryId id, TdbFile file, TdbTable table);
StatusCode dirPackBackRef(EntryId* id, uint32_t index, const DirCounts* counts, TdbFile file, TdbTable table);
// Called for each referring entry's table, then for the book's root index.
using DirCopyFn = StatusCode (*)(TdbFile file, TdbTable table, const DirectoryEntry* a, const DirectoryEntry* b);
StatusCode dirCopyEntries(const DirectoryEntry* a, const DirectoryEntry* b, DirCopyFn callback, TdbFile file,
                          TdbTable table);
// Deletes the member record named by b (absent is success).
StatusCode dirCopyDeleteCallback(TdbFile file, TdbTable table, const DirectoryEntry* a, const DirectoryEntry* b);
// Replaces the member record of b (the old entry record) by one for a (the new).
StatusCode dirInsertMemberRaw(TdbFile file, TdbTable table, const DirectoryEntry* a, const DirectoryEntry* b);
StatusCode dirDeleteItemRecords(EntryId id, bool deleteMembers, TdbFile file, TdbTable table);

// ---- change journal -------------------------------------------------------------------------------
// Mode 1 on (opens the temporary journal, product path 24, "a+"), 0 off
// (appends it to the journal file, or copies it there whole, then deletes
// it); 1219 for a journal failure, 22 for another mode.
StatusCode dirJournal(int16_t mode);
StatusCode dirSetJournalName(const char* name);  // empty until set: product path 23 at the first switch-on
const char* dirJournalName();
bool dirJournalIsOn();
bool dirJournalIsOpen();
StatusCode dirJournalAppend(const char* tempJournal, const char* journal);
StatusCode dirJournalEntry(EntryId id);
StatusCode dirJournalMemberAdd(EntryId container, EntryId member);
StatusCode dirJournalMemberDelete(EntryId container, EntryId member);

// ---- changes ----------------------------------------------------------------------------------------
StatusCode dirAddName(const DirectoryItem* item, EntryId* id);
StatusCode dirAddNameLenient(const DirectoryItem* item, EntryId* id);
StatusCode dirAddList(const DirectoryItem* item, EntryId* id);
StatusCode dirAddAlias(const DirectoryItem* item, EntryId target, EntryId* id);
StatusCode dirInsertItem(const DirectoryItem* item, EntryId* id);
StatusCode dirCheckNoAt(const DirectoryItem* item);
StatusCode dirAddMember(EntryId list, const PStrByte* name, bool allowUnresolved);
StatusCode dirLinkEntry(EntryId container, EntryId member);
StatusCode dirUnlinkEntry(EntryId container, EntryId member);
StatusCode dirDeleteMember(EntryId list, const DirectoryEntry* member);
StatusCode dirClearMembers(EntryId list);
StatusCode dirRetargetAlias(EntryId alias, EntryId target);
StatusCode dirRewriteEntry(EntryId id, const DirectoryItem* item, EntryId* outId, bool lenient);
StatusCode dirReplaceEntry(EntryId id, const DirectoryItem* item, EntryId* outId);
StatusCode dirReplaceEntryFlag(EntryId id, const DirectoryItem* item, EntryId* outId);
StatusCode dirDeleteEntry(EntryId id);
// book kDirBookPrivate or kDirBookPublic; cancel: a byte of the caller's, or null.
StatusCode dirPurgeOwner(uint8_t book, uint8_t ownerClass, const uint8_t* cancel);

// ---- list expansion ---------------------------------------------------------------------------------
// Unique zero-terminated texts (case folded) in one fixed block of at most
// memMaxHandleSize bytes, starting at 1024 and doubling.
struct StringList {
    uint8_t* buffer = nullptr;
    uint16_t count = 0;
    uint16_t capacity = 0;
    uint16_t used = 0;
    uint16_t readPos = 0;
};
void dirStrListInit(StringList* list);
StatusCode dirStrListAdd(StringList* list, const char* text);  // 17 present, 103 no room to grow
uint16_t dirStrListCount(const StringList* list);
void dirStrListSeek(StringList* list, uint32_t index);
const char* dirStrListNext(StringList* list);
StatusCode dirStrListCopy(StringList* from, StringList* to);
StatusCode dirStrListFree(StringList* list);

// Pending ids (decimal; bit 29 marks a list or alias), recipients, their
// canonical forms, deferred ids of unselected books and their names.
struct ExpandCursor {
    uint8_t expanded = 0;  // 0: the fallback that reads the flattened list's members
    uint8_t books = 0;
    StringList pending, recipients, seen, deferred, unexpanded;
    EntryHandle handle = nullptr;
    uint32_t readPos = 0;
};
StatusCode dirExpandOpen(EntryHandle handle, uint8_t books, ExpandCursor* cursor);
StatusCode dirExpandSeek(ExpandCursor* cursor, uint32_t position);
StatusCode dirExpandName(ExpandCursor* cursor, PStrByte* name, uint8_t* recipient);
StatusCode dirExpandCount(ExpandCursor* cursor, uint32_t* count);
StatusCode dirExpandNext(ExpandCursor* cursor, uint8_t books);
StatusCode dirExpandRestart(ExpandCursor* cursor);
StatusCode dirExpandMerge(ExpandCursor* a, ExpandCursor* b);
StatusCode dirExpandFree(ExpandCursor* cursor);
StatusCode dirWalkList(EntryHandle handle, uint8_t books, uint32_t limit);  // limit 0xFFFFFFFF: none
StatusCode dirCheckListLoops(EntryHandle handle);
StatusCode dirMergeMembers(EntryHandle from, EntryHandle to);
StatusCode dirReplaceHandle(EntryHandle handle, EntryHandle replacement);
StatusCode dirDeleteMemberRecord(DirHandleData* handle, uint32_t index);
StatusCode dirListDifference(EntryHandle a, EntryHandle b, EntryHandle* out);

// ---- address lists and queries ------------------------------------------------------------------------
// Book flags: bit 0 private, bit 1 public and, for the rule queries, the
// naming service.  Result lists hold names (element type 9).
StatusCode dirMakeAddressList(ListHandle addresses, uint16_t memberOrder, EntryHandle* out);
StatusCode dirTempListFromAddresses(ListHandle addresses, EntryHandle* out);
StatusCode dirMakeAddressListPlain(ListHandle addresses, EntryHandle* out);
StatusCode dirMakeAddressListPublic(ListHandle addresses, EntryHandle* out);
StatusCode dirRuleFind(const PStrByte* name, uint16_t flags, DirectoryEntry* out);
StatusCode dirRuleFindOrNet(const PStrByte* name, uint16_t flags, DirectoryEntry* out);
StatusCode dirRuleListMembers(const PStrByte* name, uint16_t flags, ListHandle* out);
StatusCode dirIsReachable(const PStrByte* target, const PStrByte* name, uint16_t flags);
StatusCode dirRuleIsReachable(const PStrByte* target, const PStrByte* name, uint16_t flags);
StatusCode dirSearchBook(const PStrByte* namePattern, const PStrByte* addressPattern, uint8_t book, uint8_t type,
                         ListHandle* out);
StatusCode dirRuleSearch(const PStrByte* namePattern, const PStrByte* addressPattern, uint16_t flags, uint8_t type,
                         ListHandle* out);
StatusCode dirIsMember(const PStrByte* listName, const PStrByte* memberName, uint16_t flags);
StatusCode dirRuleIsMember(const PStrByte* listName, const PStrByte* memberName, uint16_t flags);
StatusCode dirRuleGetItem(const PStrByte* name, uint8_t type, uint16_t flags, DirectoryItem* out);

// ---- seams ------------------------------------------------------------------------------------------------
// The naming service of the network adapter.  Until the adapter fills them
// each routine logs "<routine>: not built yet" once per run; the check, the
// lookup, the mapping, the membership test and the list expansion then
// answer 98, the claim hook 0 and the canonical form is the name as given.
struct DirNameServices {
    StatusCode (*addrCheckName)(const PStrByte* address) = nullptr;
    StatusCode (*addrLookupName)(const PStrByte* name, PStrByte* address) = nullptr;
    StatusCode (*addrStubZero)(const PStrByte* address, DirectoryEntry* entry) = nullptr;
    void (*pnamFixName)(const PStrByte* name, char* out /* 256 bytes */) = nullptr;
    // address: 256 bytes; kind: 2 a list, 4 a single name.
    StatusCode (*addrMapName)(const PStrByte* name, PStrByte* address, uint8_t* kind) = nullptr;
    StatusCode (*addrIsListMember)(const PStrByte* list, const PStrByte* member, uint16_t kind) = nullptr;
    StatusCode (*addrExpandList)(const PStrByte* list, ListHandle* out) = nullptr;
};
void dirSetNameServices(const DirNameServices* services);  // null: the defaults
