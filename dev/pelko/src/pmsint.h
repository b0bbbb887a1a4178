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

// ---- body-part streams ------------------------------------------------------------------
// A StreamHandle from 100 to 119 is body-part slot number + 100; handles
// below 100 are buffered file streams and go to the fstr operation of the
// same name. Access 1 read, 2 write, 4 read and write.
inline constexpr int kPmsBodySlots = 20;
StatusCode pmsStreamOpen(const char* folder, const uint8_t* id, uint16_t part, uint16_t access, StreamHandle* out);
StatusCode pmsStreamRead(StreamHandle* handle, void* buffer, uint16_t count, uint16_t* countRead);
StatusCode pmsStreamWrite(StreamHandle* handle, const void* data, uint16_t count, uint16_t* countWritten);
StatusCode pmsStreamSeek(StreamHandle* handle, int32_t offset, int16_t origin);
int16_t pmsStreamGetc(StreamHandle* handle);
StatusCode pmsStreamUngetc(StreamHandle* handle);
StatusCode pmsStreamTell(StreamHandle* handle, int32_t* position);
StatusCode pmsStreamSize(StreamHandle* handle, int32_t* size);
StatusCode pmsStreamClose(StreamHandle* handle);
StatusCode pmsStreamTruncate(StreamHandle* handle);
// Rewrites an open slot's part with `count` new bytes at `position`
// through a scratch file.
StatusCode pmsPartRewrite(int slot, uint32_t position, const uint8_t* data, uint32_t count);
// The routing table the buffered streams' fstrNum* calls use for handles
// from 100 up.
struct FstrBodyPartOps;
const FstrBodyPartOps* pmsBodyPartOps();
// The mail service's chunk calls (default: the call layer's wrappers with
// the session's handle and login name); `large` selects the 4096-byte calls.
struct PmsChunkOps {
  StatusCode (*getSize)(const std::string& folder, const std::string& id, uint16_t part, uint32_t* size);
  StatusCode (*get)(bool large, const std::string& folder, const std::string& id, uint16_t part, uint8_t* buffer,
                    uint16_t chunk, uint16_t* count);
  StatusCode (*store)(bool large, const std::string& folder, const std::string& id, uint16_t part,
                      const uint8_t* data, uint16_t length, uint16_t chunk);
};
void pmsSetChunkOps(const PmsChunkOps* ops);  // null: the default
// ---- the text part ------------------------------------------------------------------------
// Attributes written into the envelope (classic list, or in extended mode
// any whose type an envelope field holds) and those the envelope carries
// (the current mode's fixed list), so not written into the text.
bool pkoxmitIsEnvelopeAttr(uint16_t attr);
bool pkoxmitIsEnvelopeCarried(uint16_t attr);
StatusCode pkoxmitIsStandardType(MsgHandle msg, bool* standard);
// `type` (or null) stands in for attribute 19 during the call; `header`:
// header lines (transport modes 2 and 3); `allow87`: attribute 33 may be
// written; `carriedList`: the envelope-carried list decides what is left out.
StatusCode pkoxmitWriteText(MsgHandle msg, const AttrValue* type, StreamHandle* stream, bool header, bool allow87,
                            bool carriedList);
struct MtlStream;
StatusCode pkoxmitPutAttrLine(MsgHandle msg, MtlStream* stream, uint16_t attr, bool allow87);
StatusCode pkoxmitPutPackedLine(MsgHandle msg, MtlStream* stream, uint16_t attr, bool allow87, bool standard);
// Labels 2 and 3 of list 924 around a long or multi-part text; 103 when the
// second label would not fit the largest text.
StatusCode pkoxmitWrapText(const AttrValue* value, AttrValue* out);
// Reads a text part into the message; *tooLong: a plain text was cut to the
// largest text; *header: the text carried this product's header lines.
StatusCode pkorecvReadText(StreamHandle* stream, MsgHandle msg, bool* tooLong, bool* header);
StatusCode pkorecvReadTextPart(StreamHandle* stream, MsgHandle msg, uint16_t ignored);
// A received header line's attribute; 0 when it may be set (the value then
// has the attribute's type).
StatusCode pkorecvHeaderLine(const PStrByte* name, AttrValue* value, uint16_t* attr);
StatusCode pkorecvStripBareLf(AttrValue* value);
// The receive side's flag: the message being received is plain text from
// another mailer.
void pkorecvSetPlainText(bool on);
bool pkorecvPlainText();
bool pkorecvScanFlag();

// Tests: every slot freed, slots in use, an open stream's buffer size.
void pmsBodyResetForTest();
int pmsBodySlotsInUse();
StatusCode pmsBodyBufferSize(StreamHandle handle, uint16_t* size);

// ---- envelope fields -------------------------------------------------------------------
// The query map (field, attribute, type character, largest value asked for in
// a query, 65535: none) and the read map (attribute 65535: the field's own
// rule); both end with a row of attribute 0 / a null identifier.
struct EnvelopeFieldMapRow {
  const char* ident;
  uint16_t attr;
  uint16_t type;
  uint16_t maxLength;
};
struct EnvelopeReadMapRow {
  const char* ident;
  uint16_t attr;
  uint16_t type;
};
extern const EnvelopeFieldMapRow kEnvelopeFieldMap[];
extern const EnvelopeReadMapRow kEnvelopeReadMap[];
// The attributes the classic envelope carries, and those the extended
// envelope carries (not packed); each ends with 65535.
extern const uint16_t kClassicEnvelopeAttrs[];
extern const uint16_t kExtendedEnvelopeAttrs[];

namespace pmsenv {
bool isEmpty(const AttrValue* v);
std::string textOf(const AttrValue& v);
StatusCode listElements(const AttrValue& v, std::vector<AttrValue>& out);
StatusCode makeAddressList(const std::vector<std::string>& names, AttrType type, AttrValue* out);
}  // namespace pmsenv

StatusCode pmsScratchAlloc(size_t size, uint8_t** out);
StatusCode pmsScratchFree();
bool pmsScratchInUse();
StatusCode pmsPutTimeValue(uint32_t seconds, NetTimeRecord* out);
StatusCode pmsPutEnvelope(MsgHandle msg, uint16_t attr, const AttrValue* value, uint8_t transmit, uint16_t session,
                          const std::string& user, const std::string& folder, std::string& id);
StatusCode pmsPutField(MsgHandle msg, uint16_t attr, const AttrValue* value, pko::EnvelopeField& rec,
                       uint8_t transmit, uint16_t session, const std::string& user, const std::string& folder,
                       std::string& id);
StatusCode pmsPutCustomValue(uint16_t attr, const AttrValue* value, uint8_t transmit, uint16_t index,
                             pko::EnvelopeField& rec);
StatusCode pmsPutRecipients(uint8_t kind, const AttrValue* value, uint8_t transmit, uint16_t session,
                            const std::string& id);
StatusCode pmsPutNewEnvelope(MsgHandle msg, uint16_t session, const std::string& user, const std::string& folder,
                             std::string& id);
// Envelope field writes gathered into one service call: between Begin and
// End every field write of one message is held (pmsSetEnvelopeFields
// answers 0 at once) until Send passes them all, in order, in one call.
void pmsFieldBatchBegin();
void pmsFieldBatchEnd();  // drops what was not sent
size_t pmsFieldBatchSize();
StatusCode pmsFieldBatchSend(uint16_t session, const std::string& user, std::string& id, const std::string& folder);
StatusCode pmsSetEnvelopeFields(uint16_t session, const std::string& user, std::string& id, const std::string& folder,
                                const std::vector<pko::EnvelopeField>& recs);
StatusCode pmsAttrToField(uint16_t attr, std::string* ident, uint16_t* type, uint16_t* maxLength);
StatusCode pmsFieldToAttr(const std::string& ident, uint16_t* attr, uint16_t* valueType);

// Reading: 82 from the listing (no fields) leaves the message as it was;
// *kept gets the header lines of custom fields that name no attribute (the
// caller frees it), *notice the code of "+0S0007" (3 'S', 1 'U', else 0).
StatusCode pmsGetEnvelope(MsgHandle msg, MemHandle* kept, uint16_t session, const std::string& user,
                          const std::string& folder, const std::string& id, bool partNames, uint8_t* notice);
StatusCode pmsListEnvelopeFields(uint16_t session, const std::string& user, const std::string& folder,
                                 const std::string& id, std::vector<pko::EnvelopeFieldEntry>& out);
StatusCode pmsFetchEnvelopeFields(uint16_t session, const std::string& user, const std::string& folder,
                                  const std::string& id, MsgHandle msg, MemHandle* kept, uint8_t* notice,
                                  std::vector<pko::EnvelopeFieldEntry>& fields, bool partNames);
StatusCode pmsGetFields(uint16_t session, MsgHandle msg, pko::EnvelopeField& rec, uint8_t* notice);
StatusCode pmsGetCustomField(uint16_t session, MsgHandle msg, const std::vector<pko::EnvelopeField>& recs,
                             size_t* index);
// `following`: take the records after *index with the same identifier as
// further values (*index moves to the last one taken). 82: no value.
StatusCode pmsFieldToAttrValue(const std::vector<pko::EnvelopeField>& recs, size_t* index, bool following,
                               uint16_t session, uint16_t attrTypeWord, AttrValue* out);
StatusCode pmsFieldToValue(const pko::EnvelopeField& rec, uint16_t session, uint16_t attrTypeWord, AttrValue* out);
StatusCode pmsTimeListFromText(const pko::EnvelopeField& rec, AttrValue* out);
StatusCode pmsGetRecipientsAndParts(uint16_t session, const std::string& id, MsgHandle msg, bool partNames);
// The recipient lists (To, Cc, Bcc) into attributes 1, 4 and 5; with a
// classic envelope record the whole envelope (the receive side's).
StatusCode pkorecvEnvelopeFields(MsgHandle msg, uint16_t session, const std::string& id,
                                 const pko::ClassicEnvelope* envelope);

// ---- recipient names of the transmit side ---------------------------------------------
// The blanks directly before the first '[' go (not when only blanks stand
// before it); a valid name whose name part holds a comma or begins with a
// blank or tab gets that part in double quotes.
void pkoxmitTrimBeforeBracket(std::string& name);
void pkoxmitQuoteName(std::string& name);
// Address texts to network names (a new list of address texts in *out),
// lists expanded when `expand` is 1.
StatusCode pkoxmitAddrToNames(ListHandle list, ListHandle* out, uint8_t expand);

// Address lists as network names for the text writer (a single address
// stays single when it gives one name; *madeList: a new list is in the
// value), and whether a list needs its plain text form.
StatusCode pkoxmitAddrAttrText(uint16_t attr, AttrValue* value, uint8_t flag, bool* madeList);
StatusCode pkoxmitResolveAddrList(AttrValue* list, bool* changed);

// ---- the transport driver: sending ---------------------------------------------------------
// DEROZ's send steps, in their order (messages are MsgHandles).
StatusCode pkoxmitPrepare(void* message, bool* goOn);
StatusCode pkoxmitBegin(void* message);
StatusCode pkoxmitSetMsgIdAttr(void* message);
StatusCode pkoxmitFileCopy(void* message);
bool pkoxmitTransportMode(void* message, uint8_t* mode, uint8_t* pack, uint8_t* convert);
bool pkoxmitSendFlag();
StatusCode pkoxmitSend(void* message, void* pendingCopy, uint8_t header, uint8_t pack, uint8_t ignored);
StatusCode pkoxmitEnd();
// *textAsAttachment: the text travels as "orvane.txt" (the text-size
// switch on and a transport size of 6144 bytes or more).
StatusCode pkoxmitCheckSize(MsgHandle msg, bool* textAsAttachment, bool header);
StatusCode pkoxmitSendStored(MsgHandle msg, MsgHandle pending, bool pack, bool header, bool textAsAttachment);
StatusCode pkoxmitMustCarry(MsgHandle msg, uint16_t attr, const AttrValue* value, bool* carry);
StatusCode pkoxmitRecipients(MsgHandle msg, uint16_t attr, const AttrValue* value);
StatusCode pkoxmitStoreEnvelope(MsgHandle msg, pko::ClassicEnvelope& env);
StatusCode pkoxmitWriteAttachments(MsgHandle msg, const PStrByte* name, uint16_t part);
StatusCode pkoxmitOnMsgCreate(MsgHandle msg);
StatusCode pkoxmitOnMsgRead(MsgHandle msg);
bool pkoxmitIsEnvelopeAttrHook(uint16_t attr, uint8_t kindFlag);
StatusCode pkoxmitEncryptHook();
// Body part of attachment i (0..9 give 1..10, else -1); the attachment
// copy's consumer; posting a message as pending; storing the new envelope.
int pkoxmitPartIndex(size_t attachment);
StatusCode pkoxmitWriteChunk(uintptr_t context, const uint8_t* bytes, uint16_t count, uint16_t* taken);
StatusCode pkoxmitPostPending(MsgHandle msg);
StatusCode pkoxmitStoreNewEnvelope(const pko::ClassicEnvelope& env);
// The open new envelope's id (empty: none), and a fresh start for tests.
std::string pkoxmitOpenEnvelope();
void pkoxmitResetForTest();

// ---- the transport driver: receiving -------------------------------------------------------
StatusCode pkorecvFindNext(const std::string& folder, char kind, char id[14], char* msgClass);
StatusCode pkorecvExtendedMessage(const std::string& id, const std::string& folder, MsgHandle msg);
// Null envelope: only the recipient lists.
StatusCode pkorecvEnvelopeToAttrs(MsgHandle msg, const std::string& folder, const std::string& id,
                                  const pko::ClassicEnvelope* env);
StatusCode pkorecvFindTextPart(const std::string& folder, const std::string& id, uint16_t count,
                               const std::vector<pko::BodyPartInfo>& parts, uint16_t* index);
StatusCode pkorecvFileMessage(const std::string& id);
void pkorecvErrorFolder(const std::string& id);
StatusCode pkorecvSaveAttachment(MsgHandle msg, const PStrByte* name, StreamHandle* stream,
                                 const AttachmentInfo& info);
StatusCode pkorecvReadChunk(StreamHandle* stream, uint8_t* buffer, uint16_t size, uint16_t* count);
bool pkorecvDeliveredName();
// ---- the new-mail poll and the pending list ---------------------------------------------
// DEROZ's poll entry (count may be null). The check: 82 when asked without
// a count and nothing changed. The count: 1214 when the service cannot
// count. The build: 82 when no new message waits.
StatusCode pmsPollNewMail(uint16_t* count);
StatusCode pmsCheckPending(uint16_t* count, bool force, bool first);
StatusCode pmsCountNewMail(uint16_t* count, bool first);
StatusCode pmsPendingBuild(uint32_t* count, bool first, bool refresh);
// Hands over the next new message (its id; all zero and 82 when none).
StatusCode pmsPendingReceive(MsgId* id);
StatusCode pmsPendingTerm();
bool pmsPendingHasItems();  // frees an emptied list
// The summary record of the message handed over last (82: none), and its end
// (a message of folder 1 committed, moved, copied or deleted).
StatusCode pmsPendingCurrentCopy(std::vector<uint8_t>* out);
StatusCode pmsPendingDropCurrent();
StatusCode pmsPendingFixAttrs(MsgHandle msg);
StatusCode pmsRefreshEnvelopeFields(const MsgId& id);
// The driver's new-mail hook: the inbox drive is always usable.
bool pkoNewMailHook(int16_t drive);
// A fresh start for tests: the first poll to come, no list, no timer.
void pmsPendingResetForTest();
StatusCode pkorecvTextAsAttachment(MsgHandle msg, const std::string& folder, const std::string& id,
                                   std::vector<std::string>& names, TimeInterval now);
// Tests: the inbox's message count (null: the store's), a fresh start.
void pkorecvSetInboxCountForTest(StatusCode (*count)(uint32_t* out));
void pkorecvResetForTest();

// ---- delivery reports and notices -----------------------------------------------------------
// One recipient of an extended status text: the "NAME:" value and "PKM"
// followed by the "STATUS:" value.
struct PkoStatusRecipient {
  std::string name;
  std::string code;
};
StatusCode pkorecvStatusText(const std::string& code, std::string* text);
std::string pkorecvStatusLineText(const std::string& code);
StatusCode pkorecvFindLine(const std::string& text, size_t* pos, char delimiter, const char* keyword, bool* found);
StatusCode pkorecvStatusLine(const std::string& text, size_t* pos, const char* keyword, std::string* value);
// A classic report's "To:", "Cc:" and "Subject:" lines (82: another
// layout); *pos ends at the subject's line end. Then its recipient lines,
// one a call: 82 when no tab follows, 22 for a line of another layout.
StatusCode pkorecvParseReportHead(const std::string& text, std::string* subject, size_t* pos);
StatusCode pkorecvParseRecipientLine(const std::string& text, size_t* pos, bool withCode, std::string* code,
                                     std::string* name);
StatusCode pkorecvParseStatusText(const std::string& text, bool withRecipients, std::string* msgId, int* msgType,
                                  std::vector<PkoStatusRecipient>* out);
StatusCode pkorecvGetStatusText(const std::string& id, const std::string& folder, std::string* msgId, int* msgType,
                                std::vector<PkoStatusRecipient>* out);
StatusCode pkorecvOriginalSubject(const std::string& folder, const std::string& id, std::string* subject);
StatusCode pkorecvStatusRecipient(const std::string& text, size_t* pos, PkoStatusRecipient* r);
StatusCode pkorecvUndeliveredNotice(MsgHandle msg, const std::string& folder, const std::string& id, bool detach,
                                    bool fromMessage);
StatusCode pkorecvStatusNotice(MsgHandle msg, const std::string& folder, const std::string& id);
StatusCode pkorecvReceiptNotice(MsgHandle msg, const std::string& folder, const std::string& id);
StatusCode pkorecvDetachUndelivered(const std::string& reportId);
// The copies a classic non-delivery report left in built-in folder 6: the
// poll removes them when the report's receive fails after all, and lets
// them be once it hands the report over.
void pkorecvDropReportCopies();
void pkorecvKeepReportCopies();
// 0 a notice was built, 82 the message is no notice.
StatusCode pkorecvNoticeStatus(MsgHandle msg, const std::string& id, uint8_t status, uint8_t detach,
                               uint8_t fromMessage);
StatusCode pkorecvRecoverUndelivered(MsgHandle msg);

// ---- after-receipt fix-ups ------------------------------------------------------------------
// The address fix-up (fromStore: the author's lists come from body part 0
// on the server, not from attribute 8) and the text pass of the transit
// details; labelled lines are "label<TAB>value<CR><LF>" (string list 928).
StatusCode pkorecvFixAttrs(MsgHandle msg, uint16_t fromStore);
StatusCode pkorecvTextLines(MsgHandle msg);
StatusCode pkorecvCompleteNames(AttrValue* value, const std::string& org, const std::string& group, bool* changed);
StatusCode pkorecvAddrLines(MsgHandle msg, AttrValue* to, bool* hasTo, AttrValue* cc, bool* hasCc, bool fromStore);
// Mode 1 leaves *position at the label, mode 0 at the line feed ending its
// line; 82 when not found. The value (may be null) is cut at 255 characters.
StatusCode pkorecvFindLabel(const std::string& text, const std::string& label, size_t* position, int mode,
                            std::string* value);
// Inserts "line<CR><LF>" after the line feed at *position; 103 (nothing
// inserted) at or past the end or over 32760 bytes.
StatusCode pkorecvInsertLine(std::string& text, const std::string& line, size_t* position);
// The received-date mode 0, 1 or 2 (the default).
void pkorecvSetDateMode(uint8_t mode);

// ---- server move and delete -----------------------------------------------------------------
bool pmsCanShred();
StatusCode pmsMoveToWastebasket(const std::string& id, const std::string& folder);
StatusCode pmsDeleteNetMsg(const std::string& id, const std::string& folder);
// The store's move, copy and delete (slots 29-32). A move takes over the
// caller's reference on success. The read flag of a cached summary: 82
// when the folder is not open or neither view holds the message.
StatusCode pmsMoveMessage(MsgHandle msg, FolderRef target, MsgId* out);
StatusCode pmsMoveMessageById(FolderRef source, MsgId id, FolderRef target, MsgId* out);
StatusCode pmsDeleteMessage(FolderRef folder, MsgId id);
StatusCode pmsMoveNetMsg(MsgHandle msg, FolderRef target, MsgId* out);
StatusCode pmsMoveNetMsgById(MsgId* out, FolderRef target, MsgId id, FolderRef source);
StatusCode pmsCachedReadFlag(FolderRef folder, const MsgId& id, uint8_t* read);
StatusCode pmsCopyMessage(MsgHandle msg, FolderRef target, MsgId* out);
StatusCode pmsCopyNetMsg(MsgHandle msg, FolderRef target, MsgHandle* out);

// ---- shared-mailbox access rights ----------------------------------------------------------
inline constexpr StatusCode kPmsTooManyNames = 756;
inline constexpr StatusCode kPmsNotShareable = 1394;
// A name (at most 63 characters) to the service's ISO 8859 and back.
StatusCode pmsNameToNetCharset(std::string& name);
StatusCode pmsNameFromNetCharset(std::string& name);
// Another user's mailbox (user null: one's own) from the directory profile;
// with `session` a mail session is started on it, which the caller ends.
StatusCode pmsOpenOtherMailbox(std::string* ownLogin, const char* user, std::string* mailbox, uint16_t* session,
                               bool* shareable);
// Flag 1: through a session on the named user's mailbox; 0: the running one.
StatusCode pmsGetAccessRights(ListHandle* out, uint16_t flag, const uint8_t* mailbox);
StatusCode pmsSetAccessRights(ListHandle list, uint16_t flag, const uint8_t* mailbox);

// ---- message encryption ---------------------------------------------------------------------
// An attachment (empty name: body part 0) into a new unique file of the
// temporary directory, and a file's bytes as an attachment's content (a
// descriptor is made for a new name); 82 when it is not a body part, 1169
// when a copy falls short.
StatusCode pmsAttachToTempFile(MsgHandle msg, const char* name, std::string* path);
StatusCode pmsAttachFromFile(MsgHandle msg, const char* name, const char* path);
// Slots 69 and 70; the key is a length-prefixed text.
StatusCode pmsEncryptMessage(MsgHandle msg, uint16_t type, const char* key, uint32_t reserved1, uint32_t reserved2);
StatusCode pmsDecryptMessage(MsgHandle msg, const char* key, uint32_t reserved1, uint32_t reserved2);
// Reads a deciphered "ENCRYPT.OVN" into the message: only its message type
// and sensitive attributes are taken.
StatusCode pmsEncReadBundle(MsgHandle msg, const char* path);
// Tests: the Nth copy to a file and the Nth store from a file from now on
// fail with 1169 (0: none).
void pmsEncSetFaultsForTest(int nthCopy, int nthStore);

// ---- server queries ------------------------------------------------------------------------
inline constexpr size_t kNetSummarySize = 1024;
inline constexpr uint16_t kPmsIdPage = 200;
inline constexpr uint16_t kPmsNewPage = 30;

// One query of the cache (see pms_qrm.cpp for the flags).
struct PmsQuery {
  uint8_t flags = 0;
  uint16_t total = 0;
  uint32_t lastUse = 0;
  uint16_t handle = 0;  // server query, or listing number 1, 96, 98
  std::string shortName;
  uint8_t kind = 0;
  CriteriaHandle searchTree = nullptr;  // kind 2: the search criteria's tree
  std::vector<std::pair<uint16_t, uint8_t>> sortKeys;
  std::vector<uint16_t> columns;
  uint16_t lastPosition = 0;
};
// One entry of a summary record as a list element.
struct NetSummaryElement {
  uint16_t mark = 0;
  uint16_t attr = 0;
  AttrValue value;
};
// An entry of the pending list: the id, the product's own message, a side
// object as the first attachment, the notice code, the summary record.
struct PendingEntry {
  MsgId id;
  uint8_t ownProduct = 0;
  uint8_t sideObject = 0;
  uint8_t notice = 0;
  std::vector<uint8_t> summary;
};

StatusCode pmsQueryCacheInit();
StatusCode pmsQueryCacheTerm();
size_t pmsQueryOpenCount();
StatusCode pmsQueryCreate(PmsQuery** out, uint8_t kind, const std::string& shortName, CriteriaHandle searchTree,
                          const std::vector<std::pair<uint16_t, uint8_t>>& sortKeys,
                          const std::vector<uint16_t>& columns);
StatusCode pmsQueryOpen(PmsQuery* q);
StatusCode pmsQueryClose(PmsQuery* q);
StatusCode pmsQueryTotal(const PmsQuery* q, uint32_t* out);
StatusCode pmsQueryRename(PmsQuery* q, const std::string& shortName);
StatusCode pmsQueryFindPosition();
StatusCode pmsQueryLastPosition(PmsQuery* q, uint32_t* out);
void pmsQueryForgetLastPosition(PmsQuery* q);
// Mode 1 for views and id lists, 0 for the pending list; `out` gets one
// summary record per entry.
StatusCode pmsFetchQueryPage(PmsQuery* q, uint32_t start, const std::string* anchor, uint16_t count, bool* end,
                             std::vector<std::vector<uint8_t>>& out, uint32_t* total, uint16_t mode);
// The folder's ids in query order: a list of 18-byte MsgIds.
StatusCode pmsQueryMsgList(uint8_t kind, const std::string& shortName, CriteriaHandle searchTree,
                           const std::vector<std::pair<uint16_t, uint8_t>>& sortKeys,
                           const std::vector<uint16_t>& columns, ListHandle* out);
StatusCode pmsQueryNewMsgs(std::vector<PendingEntry>& out);
StatusCode pmsQueryFirstMsgId(MsgId* out);
StatusCode pmsAttachNameCount(const std::vector<std::string>& names, uint16_t mode, uint16_t* count,
                              std::string* first);
StatusCode pmsEntryToAttrs(const std::vector<pko::ListColumn>& columns, const pko::ListResult& entry, uint8_t* out,
                           size_t size, size_t* length, uint16_t mode);
StatusCode pmsSummaryBuild(uint8_t* out, size_t size, size_t* length, const MsgId& id,
                           const std::vector<NetSummaryElement>& elements);
StatusCode pmsSummaryEntryGet(size_t index, const uint8_t* record, size_t size, MsgId* id, NetSummaryElement* out);
StatusCode pmsSummaryToElements(const uint8_t* record, size_t size, MsgId* id, std::vector<NetSummaryElement>& out);
StatusCode pmsSummaryElementAdd(std::vector<NetSummaryElement>& list, const NetSummaryElement& e);
StatusCode pmsSummaryBoolEquals(uint16_t attr, const AttrValue& value, const uint8_t* record, size_t size,
                                bool* out);

// ---- search criteria -----------------------------------------------------------------------
// A criteria tree (see pms_sch.cpp for the flat query's layout): leaves
// compare one envelope field, operator nodes join two subtrees.
inline constexpr uint16_t kPmsLeafTag = 5555;
inline constexpr uint16_t kPmsOperatorTag = 5556;
inline constexpr StatusCode kPmsNoSearch = 74;
inline constexpr StatusCode kPmsBadTreeWalk = 79;
inline constexpr StatusCode kPmsBadNode = 129;
inline constexpr StatusCode kPmsSearchRevision = 153;
inline constexpr size_t kPmsSearchFieldSize = 32;
inline constexpr size_t kPmsQueryEntrySize = 20;
inline constexpr size_t kPmsQueryValueSize = 12;

// A value record: the type character, the value's length, and the value
// inline (types '0', '1', '5', little-endian) or in its own block.
struct PmsQueryValue {
  uint32_t type = 0;
  uint32_t length = 0;
  uint32_t inlineValue = 0;
  MemHandle block = nullptr;
};
struct PmsQueryNode {
  uint16_t tag = 0;
  uint16_t op = 0;        // leaf: comparison; operator: 2 and, 3 or
  uint16_t kind = 0;      // leaf: 1
  uint16_t operands = 0;  // operator: 2
  uint8_t converted = 0;
  PmsQueryValue value1;
  PmsQueryValue value2;
  uint16_t dataSize = 0;
  std::array<char, kPmsSearchFieldSize> field{};
  uint16_t nodeCount = 0;  // operator: the subtree's nodes, itself included
  PmsQueryNode* left = nullptr;
  PmsQueryNode* right = nullptr;
};

StatusCode pmsNewSearchCriterion(uint16_t criterion, const AttrValue* attribute, const AttrValue* value,
                                 CriteriaHandle* out, uint32_t reserved);
StatusCode pmsCombineSearchCriteria(uint16_t criterion, CriteriaHandle left, CriteriaHandle right,
                                    CriteriaHandle* out);
// Frees a whole tree; always 0 (a broken tree is logged, see pmsQueryTreeFree).
StatusCode pmsFreeSearchCriteria(CriteriaHandle tree);
// 0, or 79 when the walk meets a node it does not know (those stay allocated).
StatusCode pmsQueryTreeFree(PmsQueryNode* tree);
// The flat query in one locked block, which the caller frees.
StatusCode pmsQueryFlatten(CriteriaHandle tree, uint16_t* count, const uint8_t** first, MemHandle* block);
// The flat query's entries as the mail service's query terms.
StatusCode pmsQueryTermsFromFlat(const uint8_t* block, size_t size, uint16_t count,
                                 std::vector<pko::QueryTerm>& out);
// Flatten and decode in one: the terms a kind 2 server query opens with.
StatusCode pmsQueryTreeTerms(CriteriaHandle tree, std::vector<pko::QueryTerm>& out);
uint8_t pmsQueryConvertedFlag(CriteriaHandle tree);
StatusCode pmsQueryOperator(uint16_t criterion, uint8_t kind, uint16_t* op);
StatusCode pmsIsUnsearchable(uint16_t attr);
StatusCode pmsLeafNew(uint16_t op, PmsQueryNode** out);
void pmsLeafFree(PmsQueryNode* leaf);
StatusCode pmsQueryValueCopy(MemHandle* out, const uint8_t* bytes, uint16_t length);
StatusCode pmsSearchField(PmsQueryNode* leaf, const AttrValue& value, uint16_t attr, const PStrByte* name);
// `attr` chooses the character set of a text (see pmsIsEnvelopeType).
StatusCode pmsSearchCustomField(PmsQueryNode* leaf, const AttrValue& value, const PStrByte* name, uint16_t attr);
bool pmsCriterionExpand(uint16_t op, const AttrValue& attribute, const AttrValue& value, PmsQueryNode** out);
namespace pelkoint {
StatusCode MakeLeafNode(uint16_t op, const AttrValue& attribute, const AttrValue& value, PmsQueryNode** out);
}

// ---- orders and id lists -------------------------------------------------------------------
StatusCode pmsOpenSearchOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                              CriteriaHandle criteria, uint8_t* rootFlag, ListHandle* ids);
StatusCode pmsOpenOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending, ListHandle* ids);
StatusCode pmsCloseOrder(OrderHandle order);
StatusCode pmsGetMessageIdList(FolderHandle folder, ListHandle* out);

// ---- folder views ------------------------------------------------------------------------
// A page of summary records from one position on (pages may overlap).
struct PmsSummaryPage {
  uint32_t first = 0;
  std::vector<std::vector<uint8_t>> records;
};
struct PmsFolderView {
  uint8_t flags = 0;  // 1 query made, 2 pages loaded, 4 backing off after a failed fetch
  std::vector<PmsSummaryPage> pages;
  uint32_t lastAsked = 0;
  PmsQuery* query = nullptr;
  std::string shortName;
  uint8_t kind = 3;  // 3 all messages in date order, 1 unread
  CriteriaHandle searchTree = nullptr;
  std::vector<std::pair<uint16_t, uint8_t>> sortKeys;
  std::vector<uint16_t> columns;
  uint32_t failedAt = 0;
};
// The sender-display setting (0, 1 or 2; default 2).
void pmsSetSenderDisplay(uint8_t setting);
StatusCode pmsFolderViewCreate(uint16_t kind, const std::string& shortName, ListHandle sortKeys, ListHandle columns,
                               void** out);
StatusCode pmsFolderViewFree(void* view);
StatusCode pmsInvalidateFolderView(PmsFolderView* v);
StatusCode pmsViewRename(void* view, const std::string& shortName);
StatusCode pmsViewTotal(const PmsFolderView* v, uint32_t* out);
StatusCode pmsLoadSummaryPages(PmsFolderView* v, FolderHandle folder, uint32_t start, uint32_t count, uint16_t mode,
                               uint32_t* total, bool* end);
// Rule 1 (forward or backward) or rule 2: the positions to load for a position.
StatusCode pmsViewWindow(const PmsFolderView& v, uint32_t position, int rule, bool forward, uint32_t* start,
                         uint32_t* count);
StatusCode pmsSummaryFromMsg(MessageSummary* s, uint16_t attr, const AttrValue& value);
StatusCode pmsSummaryToCaller(const uint8_t* record, size_t length, MessageSummary* out, MsgId* id);
StatusCode pmsSummaryFind(const PmsFolderView* v, const MsgId& id, std::vector<uint8_t>* out);
// The view's cached record of a message, in place; null when it holds none.
const std::vector<uint8_t>* pmsSummaryRecordOf(const PmsFolderView* v, const MsgId& id);
StatusCode pmsViewPositionOf(const PmsFolderView* v, const MsgId& id, uint32_t* out);
StatusCode pmsSummaryUpdate(PmsFolderView* v, const MsgId& id, uint16_t attr, const AttrValue& value);
StatusCode pmsSummaryRemove(PmsFolderView* v, const MsgId& id);
// Order 2: the unread view; any other: all messages. `check`: the folder's
// update count must be `expected` (96 otherwise).
StatusCode pmsGetSummaryByIndexAt(FolderHandle folder, uint16_t order, uint32_t position, bool check,
                                  uint32_t expected, MsgId* id, MessageSummary* out);
StatusCode pmsGetSummaryByIndex(FolderHandle folder, OrderHandle order, uint32_t index, MessageSummary* out);
StatusCode pmsGetMessageIndex(uint32_t* index, MsgId id, FolderHandle folder, OrderHandle order);
StatusCode pmsGetLastMessage(FolderHandle folder, MsgId* id, uint32_t* index);
StatusCode pmsReorderMessage(MsgHandle msg);
StatusCode pmsGetSummaryById(FolderHandle folder, MsgId id, MessageSummary* out);

// ---- message size -------------------------------------------------------------------------
StatusCode pmsAttrTransportSize(MsgHandle msg, uint16_t attr, uint32_t* out);
// The bytes the attributes that travel in the text part take there; in
// shared mode the header flag is taken as set.
StatusCode pmsMsgSize(MsgHandle msg, uint32_t* size, bool header);
StatusCode pmsPageFind(const PmsSummaryPage& page, const std::string& idText, size_t* index);
// The cached record at a position: needs a query, loaded pages and a total.
const std::vector<uint8_t>* pmsViewSummaryAt(const PmsFolderView& v, uint32_t position);
StatusCode pmsViewEnsureQuery(PmsFolderView& v);
StatusCode pmsTextToNameList(const std::string& value, std::vector<std::string>& names);
StatusCode pmsFieldToValues(const std::vector<pko::EnvelopeField>& recs, size_t* index, uint16_t session,
                            uint16_t attrTypeWord, AttrValue* out);
// The 29-byte id list of an order over the folder's query: kind 3, or
// kind 2 with the search tree when one is given.
StatusCode pmsSortedListBuild(FolderRef folder, ListHandle* out, CriteriaHandle searchTree = nullptr);

// ---- answers from summaries ----------------------------------------------------------------
// One attribute from a cached summary record (attribute 0: only whether
// one is cached; out null: only whether it is held); 82 when the record
// cannot answer. `columns`: the folder's column attributes.
StatusCode pmsFillFromRecord(const std::vector<uint8_t>& record, uint16_t attr, AttrValue* out,
                             const std::vector<uint16_t>& columns);
StatusCode pmsFillFromSummary(FolderRef folder, MsgId id, uint16_t attr, AttrValue* out);

// ---- network messages ------------------------------------------------------------------------
// The store's block behind MsgBlock::storeData: the read state (the kept
// header lines of the last envelope read, and whether the envelope is held
// open at the service), the body-part list and the pack state.
struct PmsAttachState;
struct PmsPackState;
struct PmsReadState {
  MemHandle kept = nullptr;
  bool envelopeHeld = false;
};
struct PmsMsgData {
  PmsReadState* read = nullptr;
  PmsAttachState* attach = nullptr;
  PmsPackState* pack = nullptr;
};
PmsMsgData* pmsMsgData(MsgHandle msg);  // null for a message of no network state
StatusCode pmsReadStateCreate(MsgHandle msg);
StatusCode pmsReadStateFree(MsgHandle msg);
StatusCode pmsReadStateGet(MsgHandle msg, PmsReadState* out);
StatusCode pmsReadStatePut(MsgHandle msg, const PmsReadState& in);

StatusCode pmsIsSummaryAttribute(uint16_t attr, FolderRef folder, bool* out);
StatusCode pmsNewMessageId(FolderRef folder, MsgId* out, uint16_t importFlag);
StatusCode pmsInitMessage(MsgHandle msg);
StatusCode pmsFreeMessage(MsgHandle msg);
StatusCode pmsValidateMessage(FolderHandle folder, MsgId id);
StatusCode pmsReadMessageHeader(MsgHandle msg);
StatusCode pmsReadMessage(MsgHandle msg);
StatusCode pmsWriteMessage(MsgHandle msg);
// Skip flags: 0x01 no counters or caches, 0x02 attribute 33 left out,
// 0x04 no outbound translation and no text part, 0x08 no pack.
inline constexpr uint16_t kPmsSkipCounts = 0x01, kPmsSkip33 = 0x02, kPmsSkipText = 0x04, kPmsSkipPack = 0x08;
StatusCode pmsMsgCommit(MsgHandle msg, uint16_t skip);
StatusCode pmsReopenEnvelope(FolderRef folder, const std::string& idText, uint16_t importFlag, std::string* newId);
bool pmsIsDefaultValue(MsgHandle msg, uint16_t attr, const AttrValue& value);
bool pmsIsNotice(MsgHandle msg);
// The read and commit's phases: deep copies of the changed entries; the
// header attributes the envelope leaves out (36, 29 from 153, 144, the
// addresses), set without marking the message changed; the status fields
// ("+4S0219", "+0S0006", the read state); whether a changed attribute shows
// in the text part; the body-part list saved and the envelope stored (an
// import's new id replaces the message's and `id`).
StatusCode pmsSaveChangedAttrs(MsgHandle msg, std::vector<MsgAttrEntry>* out);
StatusCode pmsCompleteHeaderAttrs(MsgHandle msg);
StatusCode pmsPutStatusFields(MsgHandle msg, bool neverStored, uint16_t session, const std::string& user,
                              std::string& id);
bool pmsNeedsTextRewrite(MsgHandle msg, const std::vector<uint16_t>& changed);
StatusCode pmsStoreEnvelope(MsgHandle msg, uint16_t session, const std::string& user, const std::string& folder,
                            std::string& id);
// Asks DEROZ to poll for new mail at its next tick.
void pmsRequestPoll();
// A text part of 32760 bytes or more moved into the attachment "orvane.txt"
// (mode 2: after a header read, not for the product's own messages; other
// modes: when sending). 103 when the message has more than 9 attachments.
StatusCode pmsTextToAttachment(MsgHandle msg, uint16_t mode);

// Routines of later work the message code calls; each does nothing yet and
// answers 0.
StatusCode pmsFlagsLoad(MsgHandle msg);
StatusCode pmsFlagsSave(MsgHandle msg);
StatusCode pkorecvUniquePartNames(std::vector<pko::BodyPartInfo>& parts, uint16_t count, bool* changed);
StatusCode pmsAttachReconcile(MsgHandle msg);
StatusCode pmsPackFinishImport(MsgHandle msg);
StatusCode pmsPackObjectCallback(void* msg, uint32_t offset, uint32_t length, uint32_t* number);
StatusCode pmsObjectsToTempFile(MsgHandle msg);

// ---- body-part list ----------------------------------------------------------------------------
// A part's 144-byte descriptor as a plain record (see pms_att.cpp).
inline constexpr size_t kPmsPartInfoSize = 144;
inline constexpr size_t kPmsPartsMax = 11;
inline constexpr size_t kPmsPartNameMax = 127;
inline constexpr StatusCode kPmsTooManyParts = 1149;
inline constexpr StatusCode kPmsShortWrite = 1169;
struct PmsPartInfo {
  uint8_t mark = 1;
  uint8_t part = 0;
  uint16_t partClass = 48;
  uint16_t format = 0;
  std::string name;
  std::array<uint8_t, 10> tag{};
};
void pmsPartInfoToBytes(const PmsPartInfo& in, uint8_t out[kPmsPartInfoSize]);
PmsPartInfo pmsPartInfoFromBytes(const uint8_t in[kPmsPartInfoSize]);
struct PmsAttachState {
  uint8_t changed = 0;
  bool loaded = false;
  std::vector<PmsPartInfo> list;
  // Names the message brought from the server or from another message
  // (normalised, upper case), recorded at the first load: they are never
  // opened as local files.
  bool namesRecorded = false;
  std::vector<std::string> foreign;
};
StatusCode pmsAttachStateCreate(MsgHandle msg);
StatusCode pmsAttachStateFree(MsgHandle msg);
StatusCode pmsAttachStateGet(MsgHandle msg, PmsAttachState* out, MsgId* id);
StatusCode pmsAttachStateSet(MsgHandle msg, const PmsAttachState& in);
StatusCode pmsAttachGetTime(TimeInterval* out, const PmsPartInfo& info);  // 82: no time tagged
StatusCode pmsMsgCreatedHere(MsgHandle msg, bool* out);
StatusCode pmsAttachListLoad(MsgHandle msg);
StatusCode pmsAttachListSave(MsgHandle msg);
// The list from the service's descriptors (names cut at the first zero or
// at 127 characters); used by the load and its fuzz target.
StatusCode pmsAttachListFromParts(const std::vector<pko::BodyPartInfo>& parts, uint16_t count,
                                  std::vector<PmsPartInfo>& out);
StatusCode pmsFindAttachment(MsgHandle msg, const PStrByte* name, PmsPartInfo* out, uint16_t* part);
StatusCode pmsAttachPutInfo(MsgHandle msg, const PmsPartInfo& info, uint16_t* part);
void pmsAttachSetTime(const TimeValue* time, PmsPartInfo& info);
StatusCode pmsAttachNameAdd(MsgHandle msg, const PStrByte* name, TimeInterval dateTime);
StatusCode pmsAttachNameRemove(MsgHandle msg, const PStrByte* name);
bool pmsIsPackName(const PStrByte* name);
bool pmsAttachPartHasData(MsgHandle msg, uint16_t part);
// Mode 1 write, 2 read, 4 read and write; *stored: a body part (the only
// kind opened yet: a part holding nothing to read answers 82).
StatusCode pmsOpenAttachmentStream(MsgHandle msg, const PStrByte* name, bool* stored, StreamHandle* out,
                                   uint16_t mode);
// Closes a part stream (or a file stream) so that its slot is free even
// when the last flush fails; the failure is returned; no stream afterwards.
StatusCode pmsPartClose(StreamHandle* handle);
// Copies a stream to its end, 4096 bytes a read, through `write` (which
// answers the bytes it took); the buffer is wiped afterwards. Answers the
// first failing status as it came, unlogged, so that the caller reports it;
// *shortWrite is set where `write` took fewer bytes than it was given.
using PmsChunkWriter = StatusCode (*)(void* sink, const uint8_t* data, uint16_t count, uint16_t* put);
StatusCode pmsCopyStream(StreamHandle* in, PmsChunkWriter write, void* sink, bool* shortWrite);
// Writes a stored part from a producer (4096 bytes a call, until a call
// fills less), its descriptor made when absent and time-tagged from the
// record; 79 when the attachment does not open as a part. The producer of
// a text part: the record's context is the open stream's StreamHandle*.
StatusCode pmsWriteAttachment(MsgHandle msg, const PStrByte* name, AttachProducerFn producer, AttachmentInfo* record);
StatusCode pmsTextPartProducer(uintptr_t context, uint8_t* buffer, uint16_t size, uint16_t* count);
// Whether a name may be opened as a local file: one the local user put
// into the message in this program, never one read from the server.
bool pmsAttachIsLocalName(MsgHandle msg, const std::string& name);
// Records a name the local user put into the message (kept for the run).
void pmsAttachNoteLocalName(MsgHandle msg, const std::string& name);
void pmsAttachResetForTest();
StatusCode pmsAttachLocate(MsgHandle msg, const PStrByte* name, bool* stored);
StatusCode pmsAttachRemove(MsgHandle msg, const PStrByte* name, bool drop);
StatusCode pmsAttachStoreFile(MsgHandle msg, const PStrByte* name);
StatusCode pmsAttachCopyOne(MsgHandle source, MsgHandle target, const PStrByte* name);
// The attachment store operations (slots 43-54).
StatusCode pmsGetAttachmentTime(MsgHandle msg, const uint8_t* name, TimeInterval* out);
StatusCode pmsSaveAttachmentByName(MsgHandle msg, const uint8_t* name, const char* target);
StatusCode pmsSaveAttachment(MsgHandle msg, uint16_t index, const char* target);
StatusCode pmsGetAttachmentSize(MsgHandle msg, const uint8_t* name, uint32_t* out);
StatusCode pmsAttachmentExists(MsgHandle msg, const uint8_t* name, bool* out);
StatusCode pmsHasAttachments(MsgHandle msg, bool* out);
StatusCode pmsReadAttachment(MsgHandle msg, const uint8_t* name, AttachConsumerFn consumer, uintptr_t context,
                             AttachmentInfo* record);
StatusCode pmsDiscardMessageFiles(MsgHandle msg);
StatusCode pmsCopyAttachments(MsgHandle source, MsgHandle target, uint16_t flag);
StatusCode pmsStoreNewAttachments(MsgHandle msg);
StatusCode pmsListAttachments(MsgHandle msg, ListHandle* out);
// Slots 55-59.
StatusCode pmsOpenAttachment(MsgHandle msg, const uint8_t* name, StreamHandle* out);
StatusCode pmsSetAttachmentInfo(MsgHandle msg, const uint8_t* name, const AttachmentInfo* info);
StatusCode pmsRemoveAttachment(MsgHandle msg, const uint8_t* name);
StatusCode pmsAddAttachment(MsgHandle msg, const char* path, uint16_t kind, const uint8_t* name);
StatusCode pmsCloseAttachment(MsgHandle msg, StreamHandle stream);

// ---- packed attributes -------------------------------------------------------------------------
struct PmsPackState {
  uint16_t flags = 0x0004;  // 1 no side objects, 2 side objects, 4 not yet settled, 8 read stream open
  uint8_t location = 1;
  uint32_t nextObject = 1;
  std::vector<std::array<uint8_t, 20>> objects;
  std::vector<uint16_t> packList;
  StreamHandle tempFile = 0;
  StreamHandle readStream = 0;
  std::string tempPath;
};
StatusCode pmsPackStateCreate(MsgHandle msg);
StatusCode pmsPackStateFree(MsgHandle msg);
StatusCode pmsPackStateGet(MsgHandle msg, PmsPackState* out);
StatusCode pmsPackStateSet(MsgHandle msg, const PmsPackState& in);
StatusCode pmsPackScanObjects(MsgHandle msg);
StatusCode pmsPackAddAttribute(MsgHandle msg, uint16_t attr);
StatusCode pmsPackWrite(MsgHandle msg);
StatusCode pmsPackRead(MsgHandle msg, uint16_t mode);
// Unpacks pack bytes into the message (0, 82 nothing to unpack, else the
// unpacker's failure); the read's core and its fuzz target.
StatusCode pmsPackUnpackBytes(MsgHandle msg, const std::vector<uint8_t>& bytes);
StatusCode pmsPackOpenStream(MsgHandle msg, StreamHandle* out, uint16_t access);
StatusCode pmsPackUpdateHeader(MsgHandle msg);
StatusCode pmsPackRemove(MsgHandle msg);
StatusCode pmsPackPreserveObjects(MsgHandle msg);
// Copies `count` bytes; a source that ends early is 1169.
StatusCode pmsCopyStreamRange(StreamHandle* source, StreamHandle* target, uint32_t count);
// A side object's 20-byte entry as a plain record.
struct PmsSideObject {
  uint8_t state = 0;  // 0x01 open, 0x02 writing
  uint32_t number = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint16_t handle = 0;
  uint32_t position = 0;
};
PmsSideObject pmsSideObjectFromBytes(const std::array<uint8_t, 20>& in);
std::array<uint8_t, 20> pmsSideObjectToBytes(const PmsSideObject& in);
// The object store operations (slots 60-68).
StatusCode pmsCreateObject(MsgHandle msg, StreamHandle* handle, uint16_t* number);
StatusCode pmsOpenObject(MsgHandle msg, uint32_t objectRef, uint16_t truncate, StreamHandle* handle);
StatusCode pmsGetObjectSize(MsgHandle msg, StreamHandle handle, uint32_t* out);
StatusCode pmsReadObject(MsgHandle msg, StreamHandle handle, uint32_t position, uint32_t count, uint8_t* buffer,
                         uint32_t* done);
StatusCode pmsWriteObject(MsgHandle msg, StreamHandle handle, uint32_t position, uint32_t count,
                          const uint8_t* buffer, uint32_t* done);
StatusCode pmsCloseObject(MsgHandle msg, StreamHandle handle);
StatusCode pmsDeleteObject(MsgHandle msg, uint16_t attr, uint16_t number);
StatusCode pmsObjectExists(MsgHandle msg, uint16_t attr, uint16_t number, uint8_t* out);
StatusCode pmsCopyObject(MsgHandle target, FolderRef source, MsgId sourceId, uint16_t attr, uint16_t number,
                         uint16_t* newNumber);
// The entries behind them: 82 unknown object or handle, 98 not open.
StatusCode pmsObjectOpenEntry(MsgHandle msg, uint32_t number, uint16_t* handle);
StatusCode pmsObjectBeginWrite(MsgHandle msg, uint16_t handle);
StatusCode pmsObjectTruncate(MsgHandle msg, uint16_t handle);
StatusCode pmsObjectCloseEntry(MsgHandle msg, uint16_t handle);
// Message flags: attributes 20, 92, 47 and 25 as the bits of attribute 149.
StatusCode pmsFlagsNeeded(MsgHandle msg, uint8_t* out);
StatusCode pmsFlagsToSummary(uint32_t bits, MessageSummary* summary);
// A boolean value's truth, and the handle of no open stream.
inline bool pmsBoolOf(const AttrValue& v) { return v.payload[0] != 0; }
inline constexpr StreamHandle kPmsNoStream = StreamHandle(0xFFFF);
