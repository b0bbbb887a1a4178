// Message store layer: counted message handles and their attributes, the
// message life cycle (create, release, delete, move, copy, attachments,
// read receipts), counted folder handles with their cache, and the layer's
// start-up, identities, search and embedded objects.  Every store call goes
// through the store dispatch (msjmp.h), whose records (MsgId, FolderRef,
// MsgBlock, FolderBlock, StoreInfo) are the handles used here.
//
// Changes to a message are written when its last holder releases it; a
// message marked for deletion is deleted then.  Folder handles stay cached
// after their last release until room is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lst.h"
#include "msjmp.h"
#include "omtypes.h"
#include "val.h"

using AttrNumber = uint16_t;

// Statuses.
inline constexpr StatusCode kMsExists = 17;
inline constexpr StatusCode kMsBadArgument = 22;
inline constexpr StatusCode kMsHeld = 80;
inline constexpr StatusCode kMsEnd = 81;
inline constexpr StatusCode kMsNotFound = 82;
inline constexpr StatusCode kMsNotEmpty = 102;
inline constexpr StatusCode kMsWrongType = 129;
inline constexpr StatusCode kMsWithheld = 148;
inline constexpr StatusCode kMsNoFolderName = 1055;
inline constexpr StatusCode kMsTooManyAttachments = 1149;
inline constexpr StatusCode kMsNoReceiptAddress = 1158;
inline constexpr StatusCode kMsNoTransport = 98;  // sending without a transport installed

// Built-in folders: FolderIds 0 to 7 with a zero high word.
inline constexpr FolderId kFolderInbox = 1;
inline constexpr FolderId kFolderOutbox = 2;
inline bool fdrIsBuiltIn(FolderId id) { return id <= 7; }
inline constexpr uint16_t kFdrInitialLimit = 10;

// Size of an attribute entry as the store's record counts it.
inline constexpr uint16_t kMsgEntryMax = 263;

// ---- seams ------------------------------------------------------------------------
// What the layer needs of higher or not yet present modules.  Every entry
// has a safe default; msSetHooks(nullptr) restores them all.
struct MsHooks {
  // Attribute manager: the declared type of an attribute (82: unknown, no
  // type check) and whether its definition is sensitive (property 9).
  StatusCode (*attrDeclaredType)(AttrNumber attr, uint16_t* type);
  bool (*attrSensitive)(AttrNumber attr);
  // Current time (seconds since 1970).
  TimeValue (*now)();
  // DEROZ: send a message; the platform code; whether a failure concerns
  // this message only (false: the session failed, e.g. offline).
  StatusCode (*send)(MsgHandle msg);
  uint16_t (*platformCode)();
  bool (*isMessageError)(StatusCode status);
  // Transport driver: move stub (platform code 7), creation and read hooks,
  // line-break style of the transport options (2: list mode).
  StatusCode (*moveStub)(MsgHandle msg, FolderRef target);
  StatusCode (*onMsgCreate)(MsgHandle msg);
  StatusCode (*onMsgRead)(MsgHandle msg);
  StatusCode (*lineBreakStyle)(uint16_t* style);
  // DEROZ: default character-set tag of a new message; a path normalised
  // (PStr in, PStr out of 256 bytes).
  StatusCode (*setDefaultTag)(MsgHandle msg);
  StatusCode (*normalizePath)(const uint8_t* path, uint8_t* out);
  // Address library: length check of an address list value; check of one
  // address text.
  StatusCode (*addrCheckListLength)(const AttrValue* list);
  StatusCode (*addrCheckName)(const uint8_t* address);
  // Logged-in user's name (PStr out of 256 bytes).
  StatusCode (*userName)(uint8_t* out);
  // Texts of a read receipt: 1 subject prefix, 2 receipt text (PStr out),
  // 4 the standard text set as attribute 19.
  StatusCode (*receiptText)(uint16_t which, uint8_t* out);
  // Stamping (configuration keyword 51) and copy counting (52) switches.
  bool (*stampingOn)();
  bool (*copyCountingOn)();
};
void msSetHooks(const MsHooks* hooks);
const MsHooks* msHooks();

// Message-leaving hook: called before a message is deleted or moved; a
// non-zero answer cancels the operation and is returned.  Null: none.
using MsgLeavingHookFn = StatusCode (*)(FolderRef folder, MsgId id);
void msgSetLeavingHook(MsgLeavingHookFn fn);

// ---- start-up (msinit) -------------------------------------------------------------
// Opens the store (Init through the dispatch, which fixes the store kind),
// makes the folder and message tables.  1416 from the store is returned
// after a complete start-up.
StatusCode msInit(uint16_t word1, uint16_t word2);
// Releases every open message (logging each), every cached folder, then
// closes the store; the first error is returned.
StatusCode msTerm();
StatusCode msGetStoreKind(uint16_t* kind);  // 3 with keyword 54 on, else 1
StatusCode msGetStoreInfo(StoreInfo* out);
bool msIsNetworkStore();
StatusCode mtl_MsgUid2Str(const MsgId* id, char* text, size_t size);
StatusCode mtl_MsgStr2Uid(const char* text, MsgId* out);
StatusCode msGetAccessRights(ListHandle* out, uint16_t flag, const uint8_t* mailbox);
StatusCode msSetAccessRights(ListHandle list, uint16_t flag, const uint8_t* mailbox);
StatusCode fdrOpenSearchOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                              CriteriaHandle criteria, uint8_t* flag, ListHandle* ids);
StatusCode msNewSearchCriterion(uint16_t comparison, const AttrValue* attribute, const AttrValue* value,
                                CriteriaHandle* out, uint32_t reserved);
StatusCode msCombineSearchCriteria(uint16_t op, CriteriaHandle a, CriteriaHandle b, CriteriaHandle* out);
StatusCode msFreeSearchCriteria(CriteriaHandle criteria);
StatusCode fdrReserved1(const uint8_t* data12);
// Embedded objects.
StatusCode msOleCreateObject(MsgHandle msg, StreamHandle* stream, uint16_t* number);
StatusCode msOleOpenObject(MsgHandle msg, uint32_t objectRef, uint16_t mode, StreamHandle* stream);
StatusCode msOleGetObjectSize(MsgHandle msg, StreamHandle stream, uint32_t* out);
StatusCode msOleReadObject(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count, uint8_t* buffer,
                           uint32_t* done);
StatusCode msOleWriteObject(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count,
                            const uint8_t* buffer, uint32_t* done);
StatusCode msOleCloseObject(MsgHandle msg, StreamHandle stream);
StatusCode msOleDeleteObject(MsgHandle msg, uint16_t attr, uint16_t number);
StatusCode msOleObjectExists(MsgHandle msg, uint16_t attr, uint16_t number, uint8_t* out);
// Rewrites every object reference of the message to name the given message
// (after a store copied or moved it).
StatusCode msOleRetargetObjects(MsgHandle msg, FolderRef folder, MsgId id);
// 1 when any object reference of the message names an existing object.
StatusCode msOleHasObjects(MsgHandle msg, uint8_t* out);

// Encryption keys (attribute 32) are never written to the store: a written,
// moved or copied message is stored with attribute 32 as an empty text and
// its key is kept in memory under the message's folder and identity, given
// back when the message is read, and wiped when the message is deleted or
// sent and at msTerm.  After a restart such a message has only the empty
// text: its key is lost and it must not be sent.  The number of keys held:
size_t msKeyHeldCount();

// ---- message handles and attributes (msmsg) ----------------------------------------
StatusCode msgTableCreate();
StatusCode msgTerm();  // releases every open message and frees the table
size_t msgOpenCount();
StatusCode msgGetHandle(MsgHandle* out, MsgId id, FolderRef folder);
StatusCode msgNewBlock(FolderRef folder, MsgHandle* out, MsgId id);
StatusCode msgCacheFind(FolderRef folder, MsgId id, MsgHandle* out);
// The attribute's entry (copied out) and its index in the list; loads
// from the store on a miss when `load` is not 0.
StatusCode msgFind(MsgHandle msg, AttrNumber attr, MsgAttrEntry* out, size_t* index, uint8_t load);
StatusCode msgGet(MsgHandle msg, AttrNumber attr, AttrValue* out);
StatusCode msgGetRaw(MsgHandle msg, AttrNumber attr, AttrValue* out);
bool msgGetBool(MsgHandle msg, AttrNumber attr);
bool msgGetBoolRaw(MsgHandle msg, AttrNumber attr);
// Setters take the value over: on success the message owns its handles;
// on failure the caller still owns them.
StatusCode msgSet(MsgHandle msg, AttrNumber attr, const AttrValue* value);
StatusCode msgSetTrue(MsgHandle msg, AttrNumber attr);
StatusCode msgSetFalse(MsgHandle msg, AttrNumber attr);
StatusCode msgSetReplace(MsgHandle msg, AttrNumber attr, const AttrValue* value);
StatusCode msgSetReplaceUnchanged(MsgHandle msg, AttrNumber attr, const AttrValue* value);
StatusCode msgSetReplaceTrue(MsgHandle msg, AttrNumber attr);
StatusCode msgSetReplaceFalse(MsgHandle msg, AttrNumber attr);
StatusCode msgSetReplaceOrRemove(MsgHandle msg, AttrNumber attr, const AttrValue* value);
StatusCode msgRemoveListElement(MsgHandle msg, AttrNumber attr, uint16_t index);
StatusCode msgFindInList(MsgHandle msg, AttrNumber attr, const uint8_t* text, int32_t* index);
StatusCode msgGetOrCreateList(MsgHandle msg, AttrNumber attr, AttrValue* out);
StatusCode msgCoerceValue(AttrNumber attr, AttrValue* value);

struct FieldListIter;
using FieldListEndFn = void (*)(FieldListIter* it);
struct FieldListIter {
  MsgHandle msg = nullptr;
  uint32_t next = 0;
  FieldListEndFn onEnd = nullptr;  // null: the default, which clears the iterator
};
StatusCode msgOpenFieldList(FieldListIter* it, MsgHandle msg);
StatusCode msgOpenLoadedFieldList(FieldListIter* it, MsgHandle msg);
StatusCode msgFieldListNext(FieldListIter* it, AttrNumber* attr);  // 81 at the end

bool msgCompareIds(MsgId a, MsgId b);
StatusCode msgGetId(MsgHandle msg, MsgId* out);
bool msgIsEncrypted(MsgHandle msg);
MemHandle msgTextHandle(const AttrValue* value);
StatusCode msgClearChanged(MsgHandle msg);
// Copies of the changed entries (the caller frees their values), or none.
StatusCode msgChangedAttributes(MsgHandle msg, std::vector<MsgAttrEntry>* out);
StatusCode msgDiscardChanges(MsgHandle msg);
void msCopyLong(const uint32_t* source, uint32_t* destination);
void msLongToInterval(const uint32_t* source, TimeInterval* destination);

// ---- message life cycle (mslife) -----------------------------------------------------
StatusCode msgCreate(FolderRef folder, MsgHandle* out, MsgId* id);
StatusCode msgCreateInFolder(FolderRef folder, MsgHandle* out, MsgId* id);
StatusCode msgClose(MsgHandle msg);
StatusCode msgRelease(MsgHandle msg, MsgId* id);
inline constexpr uint16_t kMsgReleaseOne = 1, kMsgReleaseKeep = 2, kMsgReleaseFree = 3;
StatusCode msgReleaseEx(MsgHandle msg, uint16_t mode, MsgId* id);
StatusCode msgDelete(MsgHandle msg);
// Deletes a message the transport has just sent, without writing the marks
// the send changed first: a stop before the deletion leaves it as it was,
// waiting, and the next send finds it sent.
StatusCode msgDeleteSent(MsgHandle msg);
StatusCode msgDeleteById(FolderRef folder, MsgId id);
StatusCode msgMove(MsgId* newId, FolderRef target, MsgHandle msg);
StatusCode msgMoveById(MsgId* newId, FolderRef target, FolderRef source, MsgId id);
StatusCode msgCopy(MsgId* newId, FolderRef target, MsgHandle msg);
StatusCode msgCopyRaw(MsgHandle msg, FolderRef target, MsgId* newId);
StatusCode msgFree(MsgHandle msg);
StatusCode msgSetAttachments(MsgHandle msg, const AttrValue* names);
StatusCode msgGetAttachmentTime(MsgHandle msg, const uint8_t* name, TimeInterval* out);
StatusCode msgSaveAttachmentByName(MsgHandle msg, const uint8_t* name, const char* targetPath);
StatusCode msgSaveAttachment(MsgHandle msg, uint16_t index, const char* targetPath);
StatusCode msgGetAttachmentSize(MsgHandle msg, const uint8_t* name, uint32_t* out);
bool msgAttachmentExists(MsgHandle msg, const uint8_t* name);
bool msgHasAttachments(MsgHandle msg);
StatusCode msgReadAttachment(MsgHandle msg, const uint8_t* name, AttachConsumerFn consumer, uintptr_t context,
                             AttachmentInfo* record);
StatusCode msgWriteAttachment(MsgHandle msg, const uint8_t* name, AttachProducerFn producer, AttachmentInfo* record);
StatusCode msgDiscardMessageFiles(MsgHandle msg);
StatusCode msgCopyAttachments(MsgHandle source, MsgHandle target, uint16_t flag);
StatusCode msgStoreNewAttachments(MsgHandle msg);
StatusCode msgEncrypt(MsgHandle msg, uint16_t word, const char* key, uint32_t flags1, uint32_t flags2);
StatusCode msgListAttachments(MsgHandle msg, ListHandle* out);
// "<name part>.<nnn>": the part before the first dot, at most 9 characters.
StatusCode msgMakeAttachmentName(uint8_t* out, uint16_t number, const uint8_t* name);
bool msgIsCarrierAttachment(const uint8_t* name);
StatusCode msgCheckReadReceipt(MsgHandle msg, const AttrValue* newRead);
StatusCode msgSendReadReceipt(MsgHandle msg);

// ---- folder handles (msfdr) ------------------------------------------------------------
StatusCode fdrTableCreate();
StatusCode fdrTerm();
// Enters a block made by a store's OpenFolder into the table (a block
// already there: 0).
StatusCode fdrTableAdd(FolderHandle folder);
bool fdrInTable(FolderHandle folder);
size_t fdrCachedCount();
uint16_t fdrLimit();
StatusCode fdrGetHandle(FolderRef folder, FolderHandle* out);
StatusCode fdrCacheFind(FolderRef folder, FolderHandle* out);
StatusCode fdrLookupHandle(const uint8_t* name, FolderHandle* out);
StatusCode fdrRelease(FolderHandle folder);
StatusCode fdrReleaseHandle(FolderHandle folder, uint8_t flush);
StatusCode fdrFree(FolderHandle folder);
StatusCode fdrCreate(const uint8_t* name, FolderHandle* out);
StatusCode fdrDelete(FolderHandle folder);
StatusCode fdrEmpty(FolderHandle folder);
StatusCode fdrSetName(FolderHandle folder, const uint8_t* name);
StatusCode fdrGetId(FolderHandle folder, FolderRef* out);
StatusCode fdrGetName(FolderHandle folder, uint8_t* out);
StatusCode fdrGetCounterA(FolderHandle folder, uint16_t* out);
StatusCode fdrGetCounterB(FolderHandle folder, uint16_t* out);
StatusCode fdrGetTypeOf(FolderHandle folder, uint32_t* out);
StatusCode fdrGetType(FolderRef folder, uint32_t* out);
StatusCode fdrGetInfo(FolderRef folder, FolderInfo* out);
StatusCode fdrGetNameById(FolderRef folder, uint8_t* out);
StatusCode fdrFindByName(const uint8_t* name, FolderRef* out);
StatusCode fdrListFolders(ListHandle* out, uint16_t flag);
StatusCode fdrGetMessageIdList(FolderHandle folder, ListHandle* out);
StatusCode fdrOpenOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending, ListHandle* ids);
StatusCode fdrCloseOrder(OrderHandle order);
FolderHandle fdrHandleFromId(FolderId id);
