// The file store: the laptop's message store kept in one mailbox directory.
//
//   "folders"            root file: the folder list, a log of changes
//   "deverud"            marker, present while the store is open
//   <id>.fdr\index       a folder's index: one entry per message with its
//                        summary attributes, also a log
//   <id>.fdr\<uid>       message file: every attribute of one message
//
// <id> and <uid> are eight lower-case hexadecimal digits.  Every file starts
// with the type word 6 and a four-character magic; all fields are
// little-endian and move field by field through the record codecs below.
//
// Whole files are only ever replaced by a complete second file renamed over
// them in one step, so a crash or a full disk leaves the old file in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fstr.h"
#include "omtypes.h"
#include "val.h"

using FolderId = uint32_t;

inline constexpr uint16_t kMsfTypeWord = 6;
inline constexpr uint32_t kMsfMagicRoot = 0x544F4F52u;  // "ROOT" in file order
inline constexpr uint32_t kMsfMagicFolder = 0x52444C46u;  // "FLDR"
inline constexpr uint32_t kMsfMagicMessage = 0x4753454Du;  // "MESG"

inline constexpr uint32_t kMsfRootHeaderSize = 18;
inline constexpr uint32_t kMsfIndexHeaderSize = 26;
inline constexpr uint32_t kMsfIndexNameSize = 256;
inline constexpr uint32_t kMsfFirstEntry = 282;  // header + name field
inline constexpr uint16_t kMsfEntryHeaderSize = 12;
inline constexpr uint16_t kMsfEntrySlack = 25;
inline constexpr uint16_t kMsfMaxMessages = 32000;
// A root file or index holding this many records is compacted before the
// next record is appended, so that its 16-bit record count never wraps.
inline constexpr uint16_t kMsfCompactAt = 0xFFF0;

// Root record kinds; kind 6 rewrites an entry in place.
inline constexpr uint8_t kMsfAdd = 1, kMsfReplace = 2, kMsfDelete = 3, kMsfClear = 4, kMsfDead = 5,
                         kMsfInPlace = 6;

// Statuses.
inline constexpr StatusCode kMsfBadArgument = 22;
inline constexpr StatusCode kMsfShortWrite = 28;
inline constexpr StatusCode kMsfInUse = 94;
inline constexpr StatusCode kMsfIdsExhausted = 103;
inline constexpr StatusCode kMsfShortRead = 139;
inline constexpr StatusCode kMsfCacheFull = 901;
inline constexpr StatusCode kMsfNoList = 951;
inline constexpr StatusCode kMsfFolderFull = 1123;
inline constexpr StatusCode kMsfWrongType = 1151;
inline constexpr StatusCode kMsfBadFile = 1152;
inline constexpr StatusCode kMsfBadRoot = 1188;
inline constexpr StatusCode kMsfNoIndex = 1189;

// Message flags (the store layer's message block flags).
inline constexpr uint8_t kMsfMsgChanged = 0x01, kMsfMsgHeaderUnread = 0x02, kMsfMsgNeverStored = 0x08,
                         kMsfMsgFlag86 = 0x10, kMsfMsgSummary = 0x40, kMsfMsgAllLoaded = 0x80;

// Attributes the file store looks at.
inline constexpr uint16_t kMsfAttrDate = 18, kMsfAttrRead = 20, kMsfAttrMarked = 92, kMsfAttr86 = 86;

// ---- stored records --------------------------------------------------------------
struct MsfRootHeader {
    uint16_t type = kMsfTypeWord;
    uint32_t magic = kMsfMagicRoot;
    uint16_t recordCount = 0;
    uint16_t baseCount = 0;
    uint32_t endOffset = kMsfRootHeaderSize;
    uint32_t nextFolderId = 1;
};

struct MsfFolderEntry {
    FolderId folderId = 0;
    uint32_t nextUid = 1;
    uint16_t messageCount = 0;
    uint16_t unreadCount = 0;
    uint16_t markedCount = 0;  // read and marked
    uint32_t changeCount = 0;
    uint32_t recordPos = 0;
    uint16_t recordLength = 0;
    uint8_t name[256] = {};  // PStr
};

struct MsfIndexHeader {
    uint16_t type = kMsfTypeWord;
    uint32_t magic = kMsfMagicFolder;
    uint16_t recordCount = 0;
    uint16_t baseCount = 0;
    uint16_t messageCount = 0;
    uint16_t unreadCount = 0;
    uint16_t deadBase = 0;
    uint16_t markedCount = 0;
    uint32_t endOffset = kMsfFirstEntry;
    uint32_t nextUid = 1;
};

struct MsfEntryHeader {
    uint32_t uid = 0;
    uint32_t sortKey = 0xFFFFFFFFu;
    uint16_t recordLength = 0;
    uint8_t kind = 0;
    uint8_t spare = 0;
};

struct MsfMessageHeader {
    uint16_t type = kMsfTypeWord;
    uint32_t magic = kMsfMagicMessage;
    uint16_t itemCount = 0;
    uint16_t format = 0;  // 1 while being written
};

// Record codecs: direction 1 writes, 0 reads; a null stream only counts.
// Each field's bytes are added to *count when it is given.
StatusCode msfXferRootHeader(StreamHandle* s, MsfRootHeader* h, int16_t direction, uint16_t* count);
StatusCode msfXferRootEntry(StreamHandle* s, MsfFolderEntry* e, int16_t direction, uint16_t* count);
StatusCode msfXferIndexHeader(StreamHandle* s, MsfIndexHeader* h, int16_t direction);
StatusCode msfXferIndexEntryHeader(StreamHandle* s, MsfEntryHeader* h, int16_t direction, uint16_t* count);
StatusCode msfXferMessageHeader(StreamHandle* s, MsfMessageHeader* h, int16_t direction, uint16_t* count);

// ---- paths ---------------------------------------------------------------------------
std::string msfHexId(uint32_t id);                 // 42 -> "0000002a"
std::string msfFolderDirPath(FolderId id);         // mailbox + id + ".fdr"
std::string msfIndexPath(FolderId id);             // folder dir + "\index"
std::string msfMessagePath(FolderId folder, uint32_t uid);
// Side file n of a message: message path + "." + three digits; 22 above 999.
StatusCode msfSideFilePath(FolderId folder, uint32_t uid, uint16_t number, std::string* out);

// ---- store start-up and the root file -----------------------------------------
// Opens the store in mailboxDir (the root file must exist) / closes it.
StatusCode msfInit();
StatusCode msfTerm();
bool msfIsOpen();
StatusCode msfGetChangeStamp(uint32_t* stamp);

struct MsfStoreInfo {
    uint8_t kind = 1;
    uint8_t b1 = 255;
    uint8_t zero[4] = {};
    uint8_t b2 = 1;
    uint8_t b3 = 1;
    uint16_t maxAttachments = 62;
    uint16_t w1 = 0;
    uint16_t w2 = 0;
};
StatusCode msfGetStoreInfo(MsfStoreInfo* info);

// Writes the root file of a new, empty mailbox (no folders) into mailboxDir;
// refuses (1169) to overwrite an existing one.
StatusCode msfCreateMailbox(uint32_t nextFolderId);

StatusCode msfReadRoot();
StatusCode msfAppendRootRecord(uint8_t kind, MsfFolderEntry* entry);
StatusCode msfWriteRoot();  // compaction
StatusCode msfNewFolderId(FolderId* id);
StatusCode msfIsFolderIdValid(FolderId id);
int msfCompareFolderNames(const MsfFolderEntry& a, const MsfFolderEntry& b);

// The root list in name order (a copy), and one entry by id (82 absent).
std::vector<MsfFolderEntry> msfFolderList();
StatusCode msfGetFolderEntry(FolderId id, MsfFolderEntry* out);
// The summary attribute list of the open store.
const std::vector<uint8_t>& msfSummaryAttributes();

// Where the summary attribute list comes from.  Default: resource "HEXA"
// 1025 of the product resource file.  Null restores the default.
using MsfSummarySource = StatusCode (*)(std::vector<uint8_t>* out);
void msfSetSummarySource(MsfSummarySource source);

// ---- messages in memory ------------------------------------------------------------
// The part of a message block the file store works on.
struct MsfAttrEntry {
    uint16_t id = 0;
    uint8_t changed = 0;
    AttrValue value;
};

struct MsfMessage {
    FolderId folder = 0;
    uint32_t uid = 0;
    uint8_t flags = 0;
    std::vector<MsfAttrEntry> attrs;
    MsfMessage() = default;
    MsfMessage(const MsfMessage&) = delete;
    MsfMessage& operator=(const MsfMessage&) = delete;
    ~MsfMessage();  // frees the values' blocks
};
// Sets (or adds) an attribute, marking it changed and the message changed;
// the message takes over the value's blocks.
void msfMsgSet(MsfMessage* m, uint16_t id, const AttrValue& v);
const MsfAttrEntry* msfMsgFind(const MsfMessage& m, uint16_t id);
void msfMsgClear(MsfMessage* m);

// ---- folders ---------------------------------------------------------------------------
// One element of a folder's message lists.
struct MsfMsgElement {
    uint32_t uid = 0;
    uint32_t recordPos = 0;
    uint16_t recordLength = 0;
    uint32_t sortKey = 0;
    uint8_t base = 0;
};

// An open folder: counts and its two lists, both in descending sort-key
// order (undated messages first, then the newest).
struct MsfFolder {
    FolderId id = 0;
    uint32_t useStamp = 0;
    uint16_t unreadCount = 0;
    uint16_t markedCount = 0;
    uint16_t messageCount = 0;
    uint8_t name[256] = {};
    std::vector<MsfMsgElement> messages;
    std::vector<MsfMsgElement> attention;  // unread or marked
};

// Opens a folder: the index is read into a block that stays cached in the
// file store until msfCloseFolder (or shut-down).  An already cached folder
// is read again.
StatusCode msfOpenFolder(FolderId id, MsfFolder** folder);
StatusCode msfCloseFolder(FolderId id);
MsfFolder* msfCachedFolder(FolderId id);  // null when not open
// Creates a folder: id, directory, empty index and root record.
StatusCode msfCreateFolder(const uint8_t* name, FolderId* id);

// Records one change of a message in the folder's index and root entry.
StatusCode msfFolderDelta(FolderId folder, MsfEntryHeader* entry, uint32_t* pos, uint16_t* length,
                          const MsfMessage* m);
StatusCode msfWriteFolder(StreamHandle* s, MsfFolder* f);  // compaction
StatusCode msfFindMessageEntry(const std::vector<MsfMsgElement>& list, uint32_t uid, size_t* index);

// The cache of index streams: three slots.
StatusCode msfOpenFolderIndex(FolderId id, StreamHandle* s, int16_t seek);
StatusCode msfReleaseFolderIndex(int32_t stream);  // -1 closes every slot
StatusCode msfCloseFolderIndex(FolderId id);
StatusCode msfFolderIndexUsers(FolderId id, uint16_t* users);

// ---- message files ------------------------------------------------------------------
StatusCode msfNewMessageId(FolderId folder, uint32_t* uid);
std::string msfMsgIdToText(uint32_t uid);  // "%lX"
StatusCode msfTextToMsgId(const char* text, uint32_t* uid);
StatusCode msfValidateMessage(uint32_t uid, const MsfFolder* f);
StatusCode msfReadMessageHeader(MsfMessage* m);
StatusCode msfReadMessage(MsfMessage* m);
StatusCode msfWriteMessage(MsfMessage* m);
StatusCode msfDeleteMessage(uint32_t uid, FolderId folder);
StatusCode msfDiscardMessageFiles(const MsfMessage* m);
bool msfIsSummaryAttribute(uint16_t id);

// One item of a message file: attribute reference, then the value.
StatusCode msfPutAttributeId(StreamHandle* s, uint16_t id, uint16_t* count);
StatusCode msfGetAttributeId(StreamHandle* s, uint16_t* id);
// Bytes the stream form of a value takes.
uint16_t msfFieldSize(AttrValue* v);

// ---- test seams --------------------------------------------------------------------
// Called with the message path after the complete new message file has been
// written and before it replaces the old one (a crash test stops here).
using MsfBeforeReplaceHook = void (*)(const char* path);
void msfSetBeforeReplaceHook(MsfBeforeReplaceHook hook);
// Sets the record count in the header of the root file (folder 0) or of a
// folder's index, as a long session would leave it.
StatusCode msfTestPresetRecordCount(FolderId folder, uint16_t count);

// ---- seams filled by higher modules ------------------------------------------------
// Called by the store table's ReadMessage and ReadMessageHeader entries
// after a message has been read from its file and its attributes are back
// in the block, to convert its texts to the running code page (and record
// the new character-set tag).  Its failure is the read's result; the
// changes it makes stay.  A header read served from the folder index is not
// converted: the index does not carry the message's character-set tag.
// Null (the default): texts stay as stored.
struct MsgBlock;
using MsfReadConverter = StatusCode (*)(MsgBlock* msg);
void msfSetReadConverter(MsfReadConverter fn);

// The defined value type of an attribute (bits 0-13 the type, bit 15 the
// list bit).  A new attachment-name list (attribute 9) is coerced to it.
// Default: the built-in type, a list of texts for attribute 9 (82 for
// others).  Null restores the default.
using MsfAttrTypeSource = StatusCode (*)(uint16_t attr, uint16_t* type);
void msfSetAttrTypeSource(MsfAttrTypeSource fn);

// ---- the store dispatch's table --------------------------------------------------
// The file store's StoreOps (msjmp.h); entries not offered are left empty,
// which the dispatch answers with 98.
struct StoreOps;
const StoreOps* msfStoreOps();
// Registers the table as store kind 1.
StatusCode msfRegisterStore();

// ---- attachments and embedded objects ------------------------------------------------
// One element of attribute 26 (522 bytes): 0, size, date-time, name, origin.
inline constexpr uint16_t kMsfAttachRecordSize = 522;
inline constexpr uint16_t kMsfAttrAttachNames = 9, kMsfAttrAttachRecords = 26, kMsfAttrAttachTimes = 15,
                          kMsfAttrObjectTop = 43;
inline constexpr uint16_t kMsfFirstObject = 200, kMsfLastObject = 299;
inline constexpr StatusCode kMsfNoSideFile = 1196, kMsfRefused = 1169, kMsfNoObjects = 3326;

struct MsfAttachRecord {
    uint16_t zero = 0;
    uint32_t size = 0;
    uint32_t dateTime = 0;
    uint8_t name[256] = {};
    uint8_t origin[256] = {};
};
// Moves a record to or from its 522 stored bytes (direction 1 writes).
StatusCode msfXferAttachRecord(uint8_t* bytes, MsfAttachRecord* r, int16_t direction);

// Where a message came from: only attachments of messages the local user
// composed may name files outside the store.  Default: not local.
using MsfIsLocalFn = bool (*)(const MsfMessage* m);
void msfSetIsLocalHook(MsfIsLocalFn fn);

StatusCode msfListAttachments(const MsfMessage* m, std::vector<MsfAttachRecord>* out);
bool msfHasAttachments(const MsfMessage* m);
bool msfAttachmentExists(const MsfMessage* m, const uint8_t* name);
// Index of the first record matching name (null: the first record); 82 none.
StatusCode msfGetAttachmentRecord(const MsfMessage* m, const uint8_t* name, uint16_t* index, MsfAttachRecord* r);
// Adds attachment `name`: kind 1 the record (first in attributes 26 and 9,
// side files shift up by one), 2 the data of the record of that name (into
// its side file; the record takes the data's size; 82 when there is no such
// record), 3 both.  The new name list takes attribute 9's defined type.  A
// failure leaves files and lists as they were.
StatusCode msfAddAttachment(MsfMessage* m, const uint8_t* name, uint16_t kind, StreamHandle* source);
// Removes the matching record, its side file (later ones shift down) and the
// name with its parallel list elements.
StatusCode msfRemoveAttachment(MsfMessage* m, const uint8_t* name);
// Reads an attachment's data in 1024-byte chunks (a last chunk of 0 bytes
// ends a file of whole chunks).
using MsfConsumer = StatusCode (*)(const uint8_t* bytes, uint16_t count, void* state);
StatusCode msfReadAttachment(const MsfMessage* m, const uint8_t* name, MsfConsumer consumer, void* state,
                             uint32_t* size);

// Object numbers are 200 ... 299; open, delete, exists and copy refuse
// others (22), which would name attachment side files.
StatusCode msfNewObjectNumber(MsfMessage* m, uint16_t* number);
StatusCode msfCreateObject(MsfMessage* m, uint16_t* number, StreamHandle* s);
StatusCode msfOpenObject(const MsfMessage* m, uint16_t number, bool empty, StreamHandle* s);
StatusCode msfDeleteObject(const MsfMessage* m, uint16_t number);
StatusCode msfObjectExists(const MsfMessage* m, uint16_t number, bool* exists);
StatusCode msfWriteObject(StreamHandle* s, const uint8_t* buffer, uint32_t count, uint32_t* written);
StatusCode msfReadObject(StreamHandle* s, uint8_t* buffer, uint32_t count, uint32_t* read);

// The record's date-time; without a record that of the file of that path
// (only for locally composed messages); otherwise 0 with result 0.
StatusCode msfGetAttachmentTime(const MsfMessage* m, const uint8_t* name, uint32_t* time);
// The record's size; without a record the size of the file of that path
// (locally composed messages only; else 1169 for a path, 1196 for a name).
StatusCode msfGetAttachmentSize(const MsfMessage* m, const uint8_t* name, uint32_t* size);
// Opens the side file of the matching record for reading; 82 no record,
// 1196 side file missing.
StatusCode msfOpenAttachment(const MsfMessage* m, const uint8_t* name, StreamHandle* s);
StatusCode msfCloseAttachment(StreamHandle* s);
// Sets the matching record's date-time; 82 when none matches.
StatusCode msfSetAttachmentInfo(MsfMessage* m, const uint8_t* name, uint32_t time);
// Copies an attachment into the file `target`, giving it the attachment's
// date-time.  The data goes to a temporary file beside the target that
// replaces it only when complete; on failure the target is untouched.
// A write failure (92) gives 1275.
StatusCode msfSaveAttachmentByName(const MsfMessage* m, const uint8_t* name, const char* target);
// The same for name `index` of attribute 9.
StatusCode msfSaveAttachment(const MsfMessage* m, uint16_t index, const char* target);
// Stores an attachment's data from a producer (called with a 1024-byte
// buffer until it delivers 0 bytes; its failure is the result) and adds or replaces the record
// of exactly that name: {0, size, time, name, name}.  The data is written
// beside the message first; on any failure records and side files stay as
// they were.  *size receives the stored size.
using MsfProducer = StatusCode (*)(uint8_t* buffer, uint16_t size, uint16_t* count, void* state);
StatusCode msfWriteAttachment(MsfMessage* m, const uint8_t* name, MsfProducer producer, void* state,
                              uint32_t time, uint32_t* size);

// Object side files 200 ... attribute 43 of message m, copied or renamed to
// the same numbers of message `uid` in `folder` (missing ones skipped).  A
// failure undoes the files already copied or renamed.
StatusCode msfCopyObjectFiles(const MsfMessage* m, FolderId folder, uint32_t uid);
StatusCode msfMoveObjectFiles(const MsfMessage* m, FolderId folder, uint32_t uid);
// Copies object `number` of message `uid` in `folder` into a new object
// number of m; on failure m's object numbers are as before.
StatusCode msfCopyObject(MsfMessage* m, FolderId folder, uint32_t uid, uint16_t number, uint16_t* newNumber);

// Copies m's attachments to message t: side file i of every record (missing
// ones skipped) and attribute 26; with `objects` also attribute 43 and the
// object files.  Refuses (1169) to overwrite side files t already has; a
// failure removes what was copied and leaves t's attributes unchanged.
StatusCode msfCopyAttachments(bool objects, MsfMessage* t, const MsfMessage* m);
// The copy of a message's attachment and object files, as a message copy takes them.
StatusCode msfCopyAttachmentFiles(MsfMessage* t, const MsfMessage* m);
// Moves m's attachments to message t with a message move: t takes the
// attribute 9 and 26 values (absent ones skipped) and side file i of every
// record is renamed to t's; a failure renames them back.
StatusCode msfMoveAttachments(const MsfMessage* m, MsfMessage* t);

// Takes in every file named in attribute 9 that has no record yet (only a
// locally composed message may name files; otherwise 1169): a record is
// appended with the file's size and date-time, its data copied into the
// side file and the name in attribute 9 cut to the file-name part.  A
// failure removes the side files made and leaves the lists as they were.
StatusCode msfStoreNewAttachments(MsfMessage* m);

// ---- message encryption ----------------------------------------------------------------
// Encrypting moves the message's sensitive attributes into the attachment
// "ENCRYPT.OVN" (attribute lines) and enciphers that attachment and every
// other side file of the message with the user's key; decrypting reverses
// it.  The key is a length-prefixed text; it is used for the ciphering only
// and never kept or logged.  Both work on the open message block: the
// attributes change in memory, the side files on disk, and the caller
// writes the message.  A failure leaves both as they were.
struct MsgBlock;
inline constexpr uint16_t kMsfAttrInfotype = 19, kMsfAttrAttachCount = 24, kMsfAttrCryptKey = 32,
                          kMsfAttrCipherType = 34, kMsfAttrEncrypted = 35;
inline constexpr StatusCode kMsfAlreadyEncrypted = 148, kMsfNotEncrypted = 149, kMsfNoCryptSupport = 98;
inline constexpr char kMsfBundleName[] = "ENCRYPT.OVN";
inline constexpr char kMsfBundleAltName[] = "*encryp*";

// 0; 22 for a reserved value that is set, an empty key or an unknown cipher
// type; 148 when the message is already encrypted.
StatusCode msfEncryptMessage(MsgBlock* msg, uint16_t cipherType, const uint8_t* key, uint32_t reserved1,
                             uint32_t reserved2);
// 0; 149 when the message is not encrypted; 22 as above; the cipher's
// status otherwise (1147 wrong key).  Once the side files and the bundle are
// back, a failure of the packed-attributes reader or of the character-set
// conversion is returned with the message left decrypted.
StatusCode msfDecryptMessage(MsgBlock* msg, const uint8_t* key, uint32_t reserved1, uint32_t reserved2);

// What encryption needs of the attribute manager, DEROZ and the network
// adapter.  Null entries keep their defaults; a null table restores them
// all.  Without an attribute-line writer and reader (the defaults) both
// operations answer 98 and change nothing.
struct MsfCryptHooks {
    // Property 9 of the attribute's definition.  Default: the attribute manager.
    bool (*sensitive)(uint16_t attr) = nullptr;
    // The network adapter's notice before a message is encrypted.  Default: nothing.
    StatusCode (*beforeEncrypt)(MsgBlock* msg) = nullptr;
    // Packs the non-transportable attributes into "ATTRIBS.OVN" / reads them
    // back (1278 and 1279 count as nothing to unpack).  Default: nothing.
    StatusCode (*pack)(MsgBlock* msg) = nullptr;
    StatusCode (*unpack)(MsgBlock* msg) = nullptr;
    // Appends the attribute lines of one value under a name / of one
    // attribute of the message to *out.
    StatusCode (*putLine)(const uint8_t* name, const AttrValue* value, std::vector<uint8_t>* out) = nullptr;
    StatusCode (*putAttribute)(MsgBlock* msg, uint16_t attr, std::vector<uint8_t>* out) = nullptr;
    // Reads a stream's attribute lines into the message (the text-part
    // reader, with the line scanner's state reset before and freed after).
    StatusCode (*readTextPart)(StreamHandle* stream, MsgBlock* msg) = nullptr;
    // Converts an unread decrypted message's texts as for a received one.  Default: nothing.
    StatusCode (*tagCharsetIn)(MsgBlock* msg) = nullptr;
};
void msfSetCryptHooks(const MsfCryptHooks* hooks);

// ---- summaries and message orders --------------------------------------------------------
// A folder view: 2 is the attention list (unread or marked messages), any
// other value the message list; both in descending date order.
struct FolderRef;
struct MsgId;
struct FolderBlock;
struct MessageSummary;
inline constexpr uint16_t kMsfViewAll = 0, kMsfViewAttention = 2;
inline constexpr uint16_t kMsfAttrTo = 1, kMsfAttrFrom = 2, kMsfAttrSubject = 3, kMsfAttrReceipt = 10,
                          kMsfAttrPriority = 29, kMsfAttrPending = 25, kMsfAttrText19 = 19;
// Summary flag bits.
inline constexpr uint8_t kMsfSumReceipt = 0x01, kMsfSumAttachments = 0x02, kMsfSumPending = 0x04,
                         kMsfSumUrgent = 0x08, kMsfSumEncrypted = 0x10, kMsfSumMarked = 0x20, kMsfSumRead = 0x40,
                         kMsfSumSeveral = 0x80;
inline constexpr uint8_t kMsfSum2Lowest = 0x01, kMsfSum2FromUser = 0x02;

// Summaries are read from the folder index without opening message files.
// The summary owns the blocks of its values: free them with msfFreeSummary.
StatusCode msfGetSummaryByIndex(FolderId folder, uint16_t view, uint32_t index, MessageSummary* out, uint32_t* uid,
                                uint32_t* changeCount);
// The cursor guesses the next index asked, so that a run of requests in
// index order searches the list once.
StatusCode msfGetSummaryById(FolderId folder, uint32_t uid, MessageSummary* out);
void msfFreeSummary(MessageSummary* s);
// The cursor's index and direction (forward), and its reset.
void msfGetSummaryCursor(uint32_t* index, bool* forward);
void msfResetSummaryCursor();
StatusCode msfGetMessageIndex(FolderId folder, uint16_t view, uint32_t uid, uint16_t* index);
// The oldest message of the attention list and its position in the message list.
StatusCode msfGetLastMessage(FolderId folder, uint32_t* uid, uint32_t* index);
// A new list (raw 18-byte MsgIds) of the attention list; the caller frees it.
StatusCode msfGetMessageIdList(FolderId folder, ListHandle* out);
// Moves an open message's elements after its date changed; a message without
// a date gets the current date-time (not marked changed).
StatusCode msfReorderMessage(MsgBlock* msg);

// An order of a folder's messages.  Its list holds 18-byte MsgIds; attribute
// 0, or 18 descending, is the folder's own date order and reads no message.
struct MsfOrder {
    uint32_t changeCount = 0;  // the folder's change count when made
    ListHandle list = nullptr;
    FolderId folder = 0;
    uint32_t folderSecond = 0;
    uint16_t reserved = 0;
    ListHandle sortState = nullptr;
    uint16_t attr = 0;
    uint8_t ascending = 1;
    uint8_t natural = 0;
};
StatusCode msfOpenOrder(MsfOrder** order, FolderId folder, uint16_t attr, uint8_t ascending);
StatusCode msfCloseOrder(MsfOrder** order);

// ---- folder operations, moves and copies ----------------------------------------------
inline constexpr StatusCode kMsfExists = 17, kMsfNotRemovable = 92, kMsfNoFolder = 1187, kMsfDiskFull = 1205;

// Creates folder `name`: 17 when a folder of that name exists (the locale
// comparison), 1187 when no id or index can be made.  The new folder's
// reference and, when asked, a folder block for it.
StatusCode msfCreateFolder(const uint8_t* name, FolderRef* ref, FolderBlock** block);
// Removes the root entry, every file of the folder and its directory; 94
// while its index is in use, 92 when the directory stays.
StatusCode msfDeleteFolder(FolderId folder);
// Deletes every message of the folder; open messages are marked deleted.
StatusCode msfEmptyFolder(FolderId folder);
// Renames in the root entry and in the index; 82 unknown folder.
StatusCode msfRenameFolder(FolderId folder, const uint8_t* name);
StatusCode msfFindFolderByName(const uint8_t* name, FolderId* id);
// One raw element per folder in name order: FolderId, 0, message, unread and
// read-and-marked counts, 8 zero bytes, name; 951 when one cannot be added.
StatusCode msfListFolders(ListHandle* out);
inline constexpr uint16_t kMsfFolderElementFixed = 22;

// Moves an open message to `target`.  On success the message file, its
// attachment and object side files are under the new uid in the target and
// the handle is released; on failure the message stays where it was.
StatusCode msfMoveMessage(MsgBlock* msg, FolderRef target, MsgId* newId);
StatusCode msfMoveMessageById(FolderRef source, MsgId id, FolderRef target, MsgId* newId);
// Copies a message with its side files; unsaved changes go into the copy.
// 1205 when the disk is full.
StatusCode msfCopyMessage(MsgBlock* msg, FolderRef target, MsgId* newId);

// What moves, copies, emptying and orders need of the message store layer,
// the attribute manager and the network adapter.  Null entries keep their
// defaults; a null table restores them all.
struct MsfLayerHooks {
    // The open message of that identity, with one more reference; 82 when not
    // open.  Default: none is open.
    StatusCode (*cacheFind)(FolderRef folder, MsgId id, MsgBlock** out) = nullptr;
    // Opens a message (header read).  Default: a block of the file store's own.
    StatusCode (*getHandle)(MsgBlock** out, MsgId id, FolderRef folder) = nullptr;
    // Gives one reference back.  Default: a block the default opened is freed
    // at its last reference (and the message deleted when it is marked so);
    // any other block only loses the reference.
    StatusCode (*release)(MsgBlock* msg) = nullptr;
    // Marks for deletion and releases one reference.
    StatusCode (*deleteMessage)(MsgBlock* msg) = nullptr;
    // Copies a message.  Default: msfCopyMessage.
    StatusCode (*copyMessage)(MsgId* newId, FolderRef target, MsgBlock* msg) = nullptr;
    // Embedded objects: whether the message has any, and pointing their
    // references at another identity.  Default: attribute 43 / nothing.
    StatusCode (*hasObjects)(MsgBlock* msg, uint8_t* out) = nullptr;
    StatusCode (*retargetObjects)(MsgBlock* msg, FolderRef folder, MsgId id) = nullptr;
    // The declared value type of an attribute.  Default: the attribute manager.
    StatusCode (*attrType)(uint16_t attr, uint16_t* type) = nullptr;
    // The current user's name (PStr, 256 bytes).  Default: none (82).
    StatusCode (*userName)(uint8_t* out) = nullptr;
};
void msfSetLayerHooks(const MsfLayerHooks* hooks);
