// Store dispatch: the 76 message-store operations that every store kind
// implements, and one routing function per operation (msj + operation).
//
// A store registers its table of entry points under its kind (1 file store,
// 3 network store).  msjInit fixes the current kind once, from the kind
// source (the store layer installs msGetStoreKind there); every later call
// goes to the network store's table for kind 3 and to the file store's for
// any other kind, with the arguments unchanged and the store's status
// returned unchanged.  While the store lock is set every operation answers
// 98 without reaching a store (boolean answers are then false).  An entry a
// store leaves empty answers 98 as well.
//
// The handle records below are shared by the store layer and the stores:
// the layer owns the common fields, a store keeps its own state behind
// `storeData` (InitMessage/FreeMessage, OpenFolder/CloseFolder).  Blocks are
// made with `new` (MsgBlock by the layer, FolderBlock by the store's
// OpenFolder/CreateFolder) and deleted by the layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fstr.h"
#include "lst.h"
#include "omtypes.h"
#include "tm.h"
#include "val.h"

using StoreKind = uint8_t;
inline constexpr StoreKind kStoreFile = 1;
inline constexpr StoreKind kStoreNetwork = 3;

inline constexpr StatusCode kMsjLocked = 98;     // store locked, or operation not offered
inline constexpr StatusCode kMsjNoSearch = 74;   // the file store has no search
inline constexpr size_t kMsgIdSize = 18;

// 18-byte message identity; all zero is the null identity.
struct MsgId {
  std::array<uint8_t, kMsgIdSize> bytes{};
};
inline bool msjIsNullId(const MsgId& id) {
  for (uint8_t b : id.bytes)
    if (b != 0) return false;
  return true;
}

// Folder reference: FolderId and a second part.
using FolderId = uint32_t;
struct FolderRef {
  FolderId id = 0;
  uint32_t second = 0;
};

// One attribute of an open message.  An entry of type 10 (empty) stands for
// a removed attribute.  The handles in `value` belong to the message.
struct MsgAttrEntry {
  uint16_t attr = 0;
  uint8_t changed = 0;  // 1: set since the message was last written
  AttrValue value;
};

// Message flags.
inline constexpr uint8_t kMsgChanged = 0x01;
inline constexpr uint8_t kMsgHeaderUnread = 0x02;
inline constexpr uint8_t kMsgDeleteOnRelease = 0x04;
inline constexpr uint8_t kMsgNew = 0x08;
inline constexpr uint8_t kMsgAttr86Set = 0x10;
inline constexpr uint8_t kMsgObjectsChanged = 0x20;
inline constexpr uint8_t kMsgBodyUnread = 0x40;
inline constexpr uint8_t kMsgAllLoaded = 0x80;
// flags2
inline constexpr uint8_t kMsgNoWrite = 0x01;

// An open message (MsgHandle).
struct MsgBlock {
  MsgId id;
  FolderRef folder;
  uint8_t flags = 0;
  uint8_t flags2 = 0;
  uint16_t useCount = 0;
  std::vector<MsgAttrEntry> attrs;  // attribute list in list order
  void* storeData = nullptr;        // the store's own per-message state
};
using MsgHandle = MsgBlock*;

// An open folder (FolderHandle).
struct FolderBlock {
  FolderRef ref;
  TimeValue lastUse = 0;
  uint16_t counterA = 0;      // file store: unread count
  uint16_t counterB = 0;      // file store: read-and-marked count
  uint16_t messageCount = 0;
  uint16_t storeWord = 0;
  int32_t refCount = 0;       // never below 0
  ListHandle entries = nullptr;  // message entries, kept by the store
  ListHandle idList = nullptr;   // the folder's MsgIds in index order, or none
  void* storeData = nullptr;     // the store's own per-folder state
  std::array<uint8_t, kPStrMax + 1> name{};  // PStr
};
using FolderHandle = FolderBlock*;

// Store information record (GetStoreInfo).
struct StoreInfo {
  uint8_t kind = 0;
  uint16_t word1 = 0;
  std::array<uint8_t, 4> reserved{};
  uint16_t word2 = 0;
  uint16_t word3 = 0;
  uint16_t attachmentsPerMessage = 0;
  uint8_t flag = 0;
  uint16_t word4 = 0;
};

// Folder information record (GetFolderInfo; the elements of ListFolders
// carry the same fields in this order, the name as a PStr).
struct FolderInfo {
  FolderRef ref;
  uint16_t messageCount = 0;
  uint16_t unreadCount = 0;
  uint32_t type = 0;
  std::array<uint8_t, kPStrMax + 1> name{};
};

// Summary record both stores fill.
struct MessageSummary {
  uint8_t flags = 0;
  uint8_t flags2 = 0;
  std::array<AttrValue, 5> fields{};  // first recipient, sender, subject, date, further text
};

// Attachment record passed to SetAttachmentInfo and WriteAttachment.
struct AttachmentInfo {
  uint32_t size = 0;
  TimeInterval dateTime = 0;
  uintptr_t context = 0;  // handed to the producer
};

// Orders and search criteria belong to the store that made them.
using OrderHandle = void*;
using CriteriaHandle = void*;

// Attachment data callbacks.  The consumer takes `count` bytes and says how
// many it took; the producer fills at most `size` bytes and gives 0 at the end.
using AttachConsumerFn = StatusCode (*)(uintptr_t context, const uint8_t* bytes, uint16_t count, uint16_t* taken);
using AttachProducerFn = StatusCode (*)(uintptr_t context, uint8_t* buffer, uint16_t size, uint16_t* count);

// The 76 operations, in slot order.  Names are PStrs; out names are
// buffers of 256 bytes.
struct StoreOps {
  /* 1 */ StatusCode (*Init)(uint16_t word1, uint16_t word2);
  /* 2 */ StatusCode (*Term)();
  /* 3 */ StatusCode (*GetStoreInfo)(StoreInfo* out);
  /* 4 */ StatusCode (*GetChangeStamp)(uint32_t* out);
  /* 5 */ StatusCode (*GetSummaryById)(FolderHandle folder, MsgId id, MessageSummary* out);
  /* 6 */ StatusCode (*OpenOrder)(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                                  ListHandle* ids);
  /* 7 */ StatusCode (*CloseOrder)(OrderHandle order);
  /* 8 */ StatusCode (*GetSummaryByIndex)(FolderHandle folder, OrderHandle order, uint32_t index,
                                          MessageSummary* out);
  /* 9 */ StatusCode (*GetMessageIndex)(uint32_t* index, MsgId id, FolderHandle folder, OrderHandle order);
  /* 10 */ StatusCode (*GetMessageIdList)(FolderHandle folder, ListHandle* out);
  /* 11 */ StatusCode (*GetLastMessage)(FolderHandle folder, MsgId* id, uint32_t* index);
  /* 12 */ StatusCode (*ReorderMessage)(MsgHandle msg);
  /* 13 */ StatusCode (*IsSummaryAttribute)(uint16_t attr, FolderRef folder, bool* out);
  /* 14 */ StatusCode (*CompareMsgIds)(MsgId a, MsgId b, bool* out);
  /* 15 */ StatusCode (*GetFolderInfo)(FolderRef folder, FolderInfo* out);
  /* 16 */ StatusCode (*ListFolders)(ListHandle* out, uint16_t includeHidden);
  /* 17 */ StatusCode (*Reserved1)(const uint8_t* data12);
  /* 18 */ StatusCode (*CreateFolder)(const uint8_t* name, FolderInfo* info, FolderHandle* out);
  /* 19 */ StatusCode (*DeleteFolder)(FolderHandle folder);
  /* 20 */ StatusCode (*EmptyFolder)(FolderHandle folder);
  /* 21 */ StatusCode (*RenameFolder)(FolderRef folder, const uint8_t* name);
  /* 22 */ StatusCode (*GetFolderName)(FolderRef folder, uint8_t* name);
  /* 23 */ StatusCode (*GetFolderType)(FolderRef folder, uint32_t* type);
  /* 24 */ StatusCode (*OpenFolder)(FolderHandle* out, FolderRef folder);
  /* 25 */ StatusCode (*CloseFolder)(FolderHandle folder);
  /* 26 */ StatusCode (*FindFolderByName)(const uint8_t* name, FolderRef* out);
  /* 27 */ StatusCode (*Reserved2)();
  /* 28 */ StatusCode (*Reserved3)();
  /* 29 */ StatusCode (*MoveMessage)(MsgHandle msg, FolderRef target, MsgId* newId);
  /* 30 */ StatusCode (*MoveMessageById)(FolderRef source, MsgId id, FolderRef target, MsgId* newId);
  /* 31 */ StatusCode (*CopyMessage)(MsgHandle msg, FolderRef target, MsgId* newId);
  /* 32 */ StatusCode (*DeleteMessage)(FolderRef folder, MsgId id);
  /* 33 */ StatusCode (*ValidateMessage)(FolderHandle folder, MsgId id);
  /* 34 */ StatusCode (*NewMessageId)(FolderRef folder, MsgId* out, uint16_t newFlag);
  // Attribute 0 with a null out value only asks whether the message exists
  // (0) or not (82), to prime a new block.
  /* 35 */ StatusCode (*FillFromSummary)(FolderRef folder, MsgId id, uint16_t attr, AttrValue* out);
  /* 36 */ StatusCode (*ReadMessageHeader)(MsgHandle msg);
  /* 37 */ StatusCode (*ReadMessage)(MsgHandle msg);
  /* 38 */ StatusCode (*WriteMessage)(MsgHandle msg);
  /* 39 */ StatusCode (*InitMessage)(MsgHandle msg);
  /* 40 */ StatusCode (*FreeMessage)(MsgHandle msg);
  /* 41 */ StatusCode (*MsgIdToText)(const MsgId* id, char* text, size_t size);
  /* 42 */ StatusCode (*TextToMsgId)(const char* text, MsgId* out);
  /* 43 */ StatusCode (*GetAttachmentTime)(MsgHandle msg, const uint8_t* name, TimeInterval* out);
  /* 44 */ StatusCode (*SaveAttachmentByName)(MsgHandle msg, const uint8_t* name, const char* targetPath);
  /* 45 */ StatusCode (*SaveAttachment)(MsgHandle msg, uint16_t index, const char* targetPath);
  /* 46 */ StatusCode (*GetAttachmentSize)(MsgHandle msg, const uint8_t* name, uint32_t* out);
  /* 47 */ StatusCode (*AttachmentExists)(MsgHandle msg, const uint8_t* name, bool* out);
  /* 48 */ StatusCode (*HasAttachments)(MsgHandle msg, bool* out);
  /* 49 */ StatusCode (*ReadAttachment)(MsgHandle msg, const uint8_t* name, AttachConsumerFn consumer,
                                       uintptr_t context, AttachmentInfo* record);
  /* 50 */ StatusCode (*WriteAttachment)(MsgHandle msg, const uint8_t* name, AttachProducerFn producer,
                                        AttachmentInfo* record);
  /* 51 */ StatusCode (*DiscardMessageFiles)(MsgHandle msg);
  /* 52 */ StatusCode (*CopyAttachments)(MsgHandle source, MsgHandle target, uint16_t flag);
  /* 53 */ StatusCode (*StoreNewAttachments)(MsgHandle msg);
  /* 54 */ StatusCode (*ListAttachments)(MsgHandle msg, ListHandle* out);
  /* 55 */ StatusCode (*OpenAttachment)(MsgHandle msg, const uint8_t* name, StreamHandle* out);
  /* 56 */ StatusCode (*SetAttachmentInfo)(MsgHandle msg, const uint8_t* name, const AttachmentInfo* info);
  /* 57 */ StatusCode (*RemoveAttachment)(MsgHandle msg, const uint8_t* name);
  /* 58 */ StatusCode (*AddAttachment)(MsgHandle msg, const char* path, uint16_t kind, const uint8_t* name);
  /* 59 */ StatusCode (*CloseAttachment)(MsgHandle msg, StreamHandle stream);
  /* 60 */ StatusCode (*CreateObject)(MsgHandle msg, StreamHandle* stream, uint16_t* number);
  /* 61 */ StatusCode (*OpenObject)(MsgHandle msg, uint32_t objectRef, uint16_t mode, StreamHandle* stream);
  /* 62 */ StatusCode (*GetObjectSize)(MsgHandle msg, StreamHandle stream, uint32_t* out);
  /* 63 */ StatusCode (*ReadObject)(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count,
                                   uint8_t* buffer, uint32_t* done);
  /* 64 */ StatusCode (*WriteObject)(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count,
                                    const uint8_t* buffer, uint32_t* done);
  /* 65 */ StatusCode (*CloseObject)(MsgHandle msg, StreamHandle stream);
  /* 66 */ StatusCode (*DeleteObject)(MsgHandle msg, uint16_t attr, uint16_t number);
  /* 67 */ StatusCode (*ObjectExists)(MsgHandle msg, uint16_t attr, uint16_t number, uint8_t* out);
  /* 68 */ StatusCode (*CopyObject)(MsgHandle target, FolderRef source, MsgId sourceId, uint16_t attr,
                                   uint16_t number, uint16_t* newNumber);
  /* 69 */ StatusCode (*EncryptMessage)(MsgHandle msg, uint16_t word, const char* key, uint32_t flags1,
                                       uint32_t flags2);
  /* 70 */ StatusCode (*DecryptMessage)(MsgHandle msg, const char* key, uint32_t flags1, uint32_t flags2);
  /* 71 */ StatusCode (*GetAccessRights)(ListHandle* out, uint16_t flag, const uint8_t* mailbox);
  /* 72 */ StatusCode (*SetAccessRights)(ListHandle list, uint16_t flag, const uint8_t* mailbox);
  /* 73 */ StatusCode (*OpenSearchOrder)(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                                        CriteriaHandle criteria, uint8_t* flag, ListHandle* ids);
  /* 74 */ StatusCode (*NewSearchCriterion)(uint16_t comparison, const AttrValue* attribute, const AttrValue* value,
                                           CriteriaHandle* out, uint32_t reserved);
  /* 75 */ StatusCode (*CombineSearchCriteria)(uint16_t op, CriteriaHandle a, CriteriaHandle b,
                                              CriteriaHandle* out);
  /* 76 */ StatusCode (*FreeSearchCriteria)(CriteriaHandle criteria);
};
inline constexpr int kStoreOpCount = 76;

// ---- registration and state ----------------------------------------------------
// Installs (or with null removes) the table of a store kind (1 or 3; any
// other kind: 22).  The table must outlive its registration.
StatusCode msjRegisterStore(StoreKind kind, const StoreOps* ops);
const StoreOps* msjStoreOps(StoreKind kind);
// Where msjInit reads the store kind (out kind, status); null restores the
// default, which answers the file store.
using MsjKindSourceFn = StatusCode (*)(uint16_t* kind);
void msjSetKindSource(MsjKindSourceFn fn);
// The cached kind (0 before msjInit).
StoreKind msjCurrentKind();
// Clears the cached kind (store shut down).
void msjReset();
// The store lock; each returns the previous value.
uint8_t msjSetLock(uint8_t lock);
uint8_t msjLock();

// ---- dispatch, one per operation ------------------------------------------------
StatusCode msjInit(uint16_t word1, uint16_t word2);  // reads and caches the kind first
StatusCode msjTerm();
StatusCode msjGetStoreInfo(StoreInfo* out);
StatusCode msjGetChangeStamp(uint32_t* out);
StatusCode msjGetSummaryById(FolderHandle folder, MsgId id, MessageSummary* out);
StatusCode msjOpenOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending, ListHandle* ids);
StatusCode msjCloseOrder(OrderHandle order);
StatusCode msjGetSummaryByIndex(FolderHandle folder, OrderHandle order, uint32_t index, MessageSummary* out);
StatusCode msjGetMessageIndex(uint32_t* index, MsgId id, FolderHandle folder, OrderHandle order);
StatusCode msjGetMessageIdList(FolderHandle folder, ListHandle* out);
StatusCode msjGetLastMessage(FolderHandle folder, MsgId* id, uint32_t* index);
StatusCode msjReorderMessage(MsgHandle msg);
StatusCode msjIsSummaryAttribute(uint16_t attr, FolderRef folder, bool* out);
StatusCode msjCompareMsgIds(MsgId a, MsgId b, bool* out);
StatusCode msjGetFolderInfo(FolderRef folder, FolderInfo* out);
StatusCode msjListFolders(ListHandle* out, uint16_t includeHidden);
StatusCode msjReserved1(const uint8_t* data12);
StatusCode msjCreateFolder(const uint8_t* name, FolderInfo* info, FolderHandle* out);
StatusCode msjDeleteFolder(FolderHandle folder);
StatusCode msjEmptyFolder(FolderHandle folder);
StatusCode msjRenameFolder(FolderRef folder, const uint8_t* name);
StatusCode msjGetFolderName(FolderRef folder, uint8_t* name);
StatusCode msjGetFolderType(FolderRef folder, uint32_t* type);
StatusCode msjOpenFolder(FolderHandle* out, FolderRef folder);
StatusCode msjCloseFolder(FolderHandle folder);
StatusCode msjFindFolderByName(const uint8_t* name, FolderRef* out);
StatusCode msjReserved2();
StatusCode msjReserved3();
StatusCode msjMoveMessage(MsgHandle msg, FolderRef target, MsgId* newId);
StatusCode msjMoveMessageById(FolderRef source, MsgId id, FolderRef target, MsgId* newId);
StatusCode msjCopyMessage(MsgHandle msg, FolderRef target, MsgId* newId);
StatusCode msjDeleteMessage(FolderRef folder, MsgId id);
StatusCode msjValidateMessage(FolderHandle folder, MsgId id);
StatusCode msjNewMessageId(FolderRef folder, MsgId* out, uint16_t newFlag);
StatusCode msjFillFromSummary(FolderRef folder, MsgId id, uint16_t attr, AttrValue* out);
StatusCode msjReadMessageHeader(MsgHandle msg);
StatusCode msjReadMessage(MsgHandle msg);
StatusCode msjWriteMessage(MsgHandle msg);
StatusCode msjInitMessage(MsgHandle msg);
StatusCode msjFreeMessage(MsgHandle msg);
StatusCode msjMsgIdToText(const MsgId* id, char* text, size_t size);
StatusCode msjTextToMsgId(const char* text, MsgId* out);
StatusCode msjGetAttachmentTime(MsgHandle msg, const uint8_t* name, TimeInterval* out);
StatusCode msjSaveAttachmentByName(MsgHandle msg, const uint8_t* name, const char* targetPath);
StatusCode msjSaveAttachment(MsgHandle msg, uint16_t index, const char* targetPath);
StatusCode msjGetAttachmentSize(MsgHandle msg, const uint8_t* name, uint32_t* out);
StatusCode msjAttachmentExists(MsgHandle msg, const uint8_t* name, bool* out);
StatusCode msjHasAttachments(MsgHandle msg, bool* out);
StatusCode msjReadAttachment(MsgHandle msg, const uint8_t* name, AttachConsumerFn consumer, uintptr_t context,
                             AttachmentInfo* record);
StatusCode msjWriteAttachment(MsgHandle msg, const uint8_t* name, AttachProducerFn producer, AttachmentInfo* record);
StatusCode msjDiscardMessageFiles(MsgHandle msg);
StatusCode msjCopyAttachments(MsgHandle source, MsgHandle target, uint16_t flag);
StatusCode msjStoreNewAttachments(MsgHandle msg);
StatusCode msjListAttachments(MsgHandle msg, ListHandle* out);
StatusCode msjOpenAttachment(MsgHandle msg, const uint8_t* name, StreamHandle* out);
StatusCode msjSetAttachmentInfo(MsgHandle msg, const uint8_t* name, const AttachmentInfo* info);
StatusCode msjRemoveAttachment(MsgHandle msg, const uint8_t* name);
StatusCode msjAddAttachment(MsgHandle msg, const char* path, uint16_t kind, const uint8_t* name);
StatusCode msjCloseAttachment(MsgHandle msg, StreamHandle stream);
StatusCode msjCreateObject(MsgHandle msg, StreamHandle* stream, uint16_t* number);
StatusCode msjOpenObject(MsgHandle msg, uint32_t objectRef, uint16_t mode, StreamHandle* stream);
StatusCode msjGetObjectSize(MsgHandle msg, StreamHandle stream, uint32_t* out);
StatusCode msjReadObject(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count, uint8_t* buffer,
                         uint32_t* done);
StatusCode msjWriteObject(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count,
                          const uint8_t* buffer, uint32_t* done);
StatusCode msjCloseObject(MsgHandle msg, StreamHandle stream);
StatusCode msjDeleteObject(MsgHandle msg, uint16_t attr, uint16_t number);
StatusCode msjObjectExists(MsgHandle msg, uint16_t attr, uint16_t number, uint8_t* out);
StatusCode msjCopyObject(MsgHandle target, FolderRef source, MsgId sourceId, uint16_t attr, uint16_t number,
                         uint16_t* newNumber);
StatusCode msjEncryptMessage(MsgHandle msg, uint16_t word, const char* key, uint32_t flags1, uint32_t flags2);
StatusCode msjDecryptMessage(MsgHandle msg, const char* key, uint32_t flags1, uint32_t flags2);
StatusCode msjGetAccessRights(ListHandle* out, uint16_t flag, const uint8_t* mailbox);
StatusCode msjSetAccessRights(ListHandle list, uint16_t flag, const uint8_t* mailbox);
StatusCode msjOpenSearchOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                              CriteriaHandle criteria, uint8_t* flag, ListHandle* ids);
StatusCode msjNewSearchCriterion(uint16_t comparison, const AttrValue* attribute, const AttrValue* value,
                                 CriteriaHandle* out, uint32_t reserved);
StatusCode msjCombineSearchCriteria(uint16_t op, CriteriaHandle a, CriteriaHandle b, CriteriaHandle* out);
StatusCode msjFreeSearchCriteria(CriteriaHandle criteria);
