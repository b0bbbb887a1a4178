// Store dispatch: store tables by kind, the cached kind and the lock.
#include "msjmp.h"

namespace {

// Forwards each store call to the same-named entry in a table of function pointers, the table
// being chosen by a cached store kind. Stores register their tables first; msjInit then asks the
// kind source which one is in use, caches the answer and starts that store, and later calls follow
// the cached kind. One lock value stops all routed calls before they reach a table. The pointers,
// the kind and the lock are shared by the whole program.
const StoreOps* gFileOps = nullptr;
const StoreOps* gNetOps = nullptr;
// Zero before msjInit and after msjReset. As current() tests only for the network kind, calls made
// in that state go to the file store's table.
StoreKind gKind = 0;
// Any value but zero locks. It is a plain value and not a count, so nesting works only if each
// caller puts back what msjSetLock returned.
uint8_t gLock = 0;

StatusCode defaultKindSource(uint16_t* kind) {
  *kind = kStoreFile;
  return 0;
}
// Never null, because msjSetKindSource puts the default in place of a null pointer; msjInit
// therefore calls it without a test.
MsjKindSourceFn gKindSource = defaultKindSource;

// The table of the current store: the network store's for kind 3, the file
// store's for any other kind.
const StoreOps* current() { return gKind == kStoreNetwork ? gNetOps : gFileOps; }

}  // namespace

// Keeps the pointer and not a copy, so the table must live as long as calls can be routed to it. A
// second table for the same kind replaces the first, and a null one withdraws it, after which its
// calls give kMsjLocked. An unknown kind gives 22 and changes nothing.
StatusCode msjRegisterStore(StoreKind kind, const StoreOps* ops) {
  if (kind == kStoreFile)
    gFileOps = ops;
  else if (kind == kStoreNetwork)
    gNetOps = ops;
  else
    return 22;
  return 0;
}

// Looks at neither the lock nor the cached kind. Unlike current(), it does not fall back to the
// file store: null means an unknown kind or one with no table registered.
const StoreOps* msjStoreOps(StoreKind kind) {
  if (kind == kStoreFile) return gFileOps;
  if (kind == kStoreNetwork) return gNetOps;
  return nullptr;
}

// Takes effect at the next msjInit; the kind already cached stays in use until then.
void msjSetKindSource(MsjKindSourceFn fn) { gKindSource = fn ? fn : defaultKindSource; }
StoreKind msjCurrentKind() { return gKind; }
// Forgets only the kind. The tables, the lock and the kind source stay, and the store is not told,
// so msjTerm has to come first if it is to reach a network store.
void msjReset() { gKind = 0; }

// Returns the old value so that the caller can restore it. If an outer caller set 1 and an inner
// one sets 1 again, the inner one gets 1 back, and restoring it leaves the calls locked for the
// outer one.
uint8_t msjSetLock(uint8_t lock) {
  uint8_t old = gLock;
  gLock = lock;
  return old;
}
uint8_t msjLock() { return gLock; }

// Every routed call: locked or no such entry gives 98, else the store's
// status unchanged.
#define MSJ_ROUTE(op, ...)                          \
  do {                                              \
    if (gLock != 0) return kMsjLocked;              \
    const StoreOps* ops = current();                \
    if (ops == nullptr || ops->op == nullptr) return kMsjLocked; \
    return ops->op(__VA_ARGS__);                    \
  } while (0)
// The form for entries without arguments, since before C++20 a variadic macro needs at least one
// argument after op. Like the others it returns from the function that uses it, so nothing placed
// after it would run.
#define MSJ_ROUTE0(op)                              \
  do {                                              \
    if (gLock != 0) return kMsjLocked;              \
    const StoreOps* ops = current();                \
    if (ops == nullptr || ops->op == nullptr) return kMsjLocked; \
    return ops->op();                               \
  } while (0)
// Boolean answers are false unless the store says otherwise.
#define MSJ_ROUTE_BOOL(op, out, ...)                \
  do {                                              \
    if (out != nullptr) *out = false;               \
    if (gLock != 0) return kMsjLocked;              \
    const StoreOps* ops = current();                \
    if (ops == nullptr || ops->op == nullptr) return kMsjLocked; \
    bool answer = false;                            \
    StatusCode st = ops->op(__VA_ARGS__, &answer);  \
    if (out != nullptr) *out = st == 0 && answer;   \
    return st;                                      \
  } while (0)

StatusCode msjInit(uint16_t word1, uint16_t word2) {
  if (gLock != 0) return kMsjLocked;  // the kind is not read either
  // Preset, so that a source which reports success without writing a kind selects the file store.
  uint16_t kind = kStoreFile;
  StatusCode st = gKindSource(&kind);
  // If the source fails, the kind cached before stays in force and no store is started.
  if (st != 0) return st;
  // Must come before the routing, which picks the table by gKind; otherwise Init would go to the
  // store used before. The kind stays cached even if Init then fails. A value such as 7 is kept as
  // it is and routed to the file store.
  gKind = static_cast<StoreKind>(kind);
  MSJ_ROUTE(Init, word1, word2);
}
// Leaves the cached kind alone, so later calls still go to the same table. While the lock is set
// the store is not ended at all.
StatusCode msjTerm() { MSJ_ROUTE0(Term); }
// When the call is refused, out is not touched. This holds for all the plain routes below, so
// callers must test the status before they use a result.
StatusCode msjGetStoreInfo(StoreInfo* out) { MSJ_ROUTE(GetStoreInfo, out); }
StatusCode msjGetChangeStamp(uint32_t* out) { MSJ_ROUTE(GetChangeStamp, out); }
StatusCode msjGetSummaryById(FolderHandle folder, MsgId id, MessageSummary* out) {
  MSJ_ROUTE(GetSummaryById, folder, id, out);
}
StatusCode msjOpenOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending, ListHandle* ids) {
  MSJ_ROUTE(OpenOrder, order, folder, attr, ascending, ids);
}
// An order has to be closed through the table that opened it. The lock refuses this call too, so
// an order opened earlier stays open until the lock is lifted.
StatusCode msjCloseOrder(OrderHandle order) { MSJ_ROUTE(CloseOrder, order); }
StatusCode msjGetSummaryByIndex(FolderHandle folder, OrderHandle order, uint32_t index, MessageSummary* out) {
  MSJ_ROUTE(GetSummaryByIndex, folder, order, index, out);
}
StatusCode msjGetMessageIndex(uint32_t* index, MsgId id, FolderHandle folder, OrderHandle order) {
  MSJ_ROUTE(GetMessageIndex, index, id, folder, order);
}
// A refused call leaves the list handle as the caller had it, so it should start as null if it is
// to be freed without looking at the status.
StatusCode msjGetMessageIdList(FolderHandle folder, ListHandle* out) { MSJ_ROUTE(GetMessageIdList, folder, out); }
StatusCode msjGetLastMessage(FolderHandle folder, MsgId* id, uint32_t* index) {
  MSJ_ROUTE(GetLastMessage, folder, id, index);
}
StatusCode msjReorderMessage(MsgHandle msg) { MSJ_ROUTE(ReorderMessage, msg); }
// The store writes to a local answer and not to out, so out may be null when only the status
// matters.
StatusCode msjIsSummaryAttribute(uint16_t attr, FolderRef folder, bool* out) {
  MSJ_ROUTE_BOOL(IsSummaryAttribute, out, attr, folder);
}
// True needs both a status of 0 and a true answer. If the store sets the answer but returns an
// error, out is still false, so a refused comparison reads as unequal unless the status is tested.
StatusCode msjCompareMsgIds(MsgId a, MsgId b, bool* out) { MSJ_ROUTE_BOOL(CompareMsgIds, out, a, b); }
StatusCode msjGetFolderInfo(FolderRef folder, FolderInfo* out) { MSJ_ROUTE(GetFolderInfo, folder, out); }
StatusCode msjListFolders(ListHandle* out, uint16_t includeHidden) { MSJ_ROUTE(ListFolders, out, includeHidden); }
// Forwarded like the rest. A store without this entry leaves it null in its table, and the caller
// gets kMsjLocked.
StatusCode msjReserved1(const uint8_t* data12) { MSJ_ROUTE(Reserved1, data12); }
StatusCode msjCreateFolder(const uint8_t* name, FolderInfo* info, FolderHandle* out) {
  MSJ_ROUTE(CreateFolder, name, info, out);
}
StatusCode msjDeleteFolder(FolderHandle folder) { MSJ_ROUTE(DeleteFolder, folder); }
StatusCode msjEmptyFolder(FolderHandle folder) { MSJ_ROUTE(EmptyFolder, folder); }
StatusCode msjRenameFolder(FolderRef folder, const uint8_t* name) { MSJ_ROUTE(RenameFolder, folder, name); }
StatusCode msjGetFolderName(FolderRef folder, uint8_t* name) { MSJ_ROUTE(GetFolderName, folder, name); }
StatusCode msjGetFolderType(FolderRef folder, uint32_t* type) { MSJ_ROUTE(GetFolderType, folder, type); }
StatusCode msjOpenFolder(FolderHandle* out, FolderRef folder) { MSJ_ROUTE(OpenFolder, out, folder); }
// The handle carries no store kind here, so if msjInit has switched kinds since the folder was
// opened, the close goes to the other store's table.
StatusCode msjCloseFolder(FolderHandle folder) { MSJ_ROUTE(CloseFolder, folder); }
StatusCode msjFindFolderByName(const uint8_t* name, FolderRef* out) { MSJ_ROUTE(FindFolderByName, name, out); }
StatusCode msjReserved2() { MSJ_ROUTE0(Reserved2); }
StatusCode msjReserved3() { MSJ_ROUTE0(Reserved3); }
StatusCode msjMoveMessage(MsgHandle msg, FolderRef target, MsgId* newId) {
  MSJ_ROUTE(MoveMessage, msg, target, newId);
}
StatusCode msjMoveMessageById(FolderRef source, MsgId id, FolderRef target, MsgId* newId) {
  MSJ_ROUTE(MoveMessageById, source, id, target, newId);
}
StatusCode msjCopyMessage(MsgHandle msg, FolderRef target, MsgId* newId) {
  MSJ_ROUTE(CopyMessage, msg, target, newId);
}
StatusCode msjDeleteMessage(FolderRef folder, MsgId id) { MSJ_ROUTE(DeleteMessage, folder, id); }
StatusCode msjValidateMessage(FolderHandle folder, MsgId id) { MSJ_ROUTE(ValidateMessage, folder, id); }
StatusCode msjNewMessageId(FolderRef folder, MsgId* out, uint16_t newFlag) {
  MSJ_ROUTE(NewMessageId, folder, out, newFlag);
}
StatusCode msjFillFromSummary(FolderRef folder, MsgId id, uint16_t attr, AttrValue* out) {
  MSJ_ROUTE(FillFromSummary, folder, id, attr, out);
}
StatusCode msjReadMessageHeader(MsgHandle msg) { MSJ_ROUTE(ReadMessageHeader, msg); }
StatusCode msjReadMessage(MsgHandle msg) { MSJ_ROUTE(ReadMessage, msg); }
StatusCode msjWriteMessage(MsgHandle msg) { MSJ_ROUTE(WriteMessage, msg); }
StatusCode msjInitMessage(MsgHandle msg) { MSJ_ROUTE(InitMessage, msg); }
StatusCode msjFreeMessage(MsgHandle msg) { MSJ_ROUTE(FreeMessage, msg); }
// The size is passed on for the store to keep to. On a refused call text is not even terminated,
// so it must not be read unless the status is 0.
StatusCode msjMsgIdToText(const MsgId* id, char* text, size_t size) { MSJ_ROUTE(MsgIdToText, id, text, size); }
StatusCode msjTextToMsgId(const char* text, MsgId* out) { MSJ_ROUTE(TextToMsgId, text, out); }
StatusCode msjGetAttachmentTime(MsgHandle msg, const uint8_t* name, TimeInterval* out) {
  MSJ_ROUTE(GetAttachmentTime, msg, name, out);
}
StatusCode msjSaveAttachmentByName(MsgHandle msg, const uint8_t* name, const char* targetPath) {
  MSJ_ROUTE(SaveAttachmentByName, msg, name, targetPath);
}
StatusCode msjSaveAttachment(MsgHandle msg, uint16_t index, const char* targetPath) {
  MSJ_ROUTE(SaveAttachment, msg, index, targetPath);
}
StatusCode msjGetAttachmentSize(MsgHandle msg, const uint8_t* name, uint32_t* out) {
  MSJ_ROUTE(GetAttachmentSize, msg, name, out);
}
// False can mean that there is no such attachment or that the question failed; only the status
// tells the two apart.
StatusCode msjAttachmentExists(MsgHandle msg, const uint8_t* name, bool* out) {
  MSJ_ROUTE_BOOL(AttachmentExists, out, msg, name);
}
StatusCode msjHasAttachments(MsgHandle msg, bool* out) { MSJ_ROUTE_BOOL(HasAttachments, out, msg); }
StatusCode msjReadAttachment(MsgHandle msg, const uint8_t* name, AttachConsumerFn consumer, uintptr_t context,
                             AttachmentInfo* record) {
  MSJ_ROUTE(ReadAttachment, msg, name, consumer, context, record);
}
// Unlike msjReadAttachment this takes no context value, so the producer must find its data by
// other means.
StatusCode msjWriteAttachment(MsgHandle msg, const uint8_t* name, AttachProducerFn producer,
                              AttachmentInfo* record) {
  MSJ_ROUTE(WriteAttachment, msg, name, producer, record);
}
StatusCode msjDiscardMessageFiles(MsgHandle msg) { MSJ_ROUTE(DiscardMessageFiles, msg); }
StatusCode msjCopyAttachments(MsgHandle source, MsgHandle target, uint16_t flag) {
  MSJ_ROUTE(CopyAttachments, source, target, flag);
}
StatusCode msjStoreNewAttachments(MsgHandle msg) { MSJ_ROUTE(StoreNewAttachments, msg); }
StatusCode msjListAttachments(MsgHandle msg, ListHandle* out) { MSJ_ROUTE(ListAttachments, msg, out); }
// The stream belongs to the store that opened it and goes back through msjCloseAttachment, while
// object streams go through msjCloseObject.
StatusCode msjOpenAttachment(MsgHandle msg, const uint8_t* name, StreamHandle* out) {
  MSJ_ROUTE(OpenAttachment, msg, name, out);
}
StatusCode msjSetAttachmentInfo(MsgHandle msg, const uint8_t* name, const AttachmentInfo* info) {
  MSJ_ROUTE(SetAttachmentInfo, msg, name, info);
}
StatusCode msjRemoveAttachment(MsgHandle msg, const uint8_t* name) { MSJ_ROUTE(RemoveAttachment, msg, name); }
StatusCode msjAddAttachment(MsgHandle msg, const char* path, uint16_t kind, const uint8_t* name) {
  MSJ_ROUTE(AddAttachment, msg, path, kind, name);
}
StatusCode msjCloseAttachment(MsgHandle msg, StreamHandle stream) { MSJ_ROUTE(CloseAttachment, msg, stream); }
StatusCode msjCreateObject(MsgHandle msg, StreamHandle* stream, uint16_t* number) {
  MSJ_ROUTE(CreateObject, msg, stream, number);
}
StatusCode msjOpenObject(MsgHandle msg, uint32_t objectRef, uint16_t mode, StreamHandle* stream) {
  MSJ_ROUTE(OpenObject, msg, objectRef, mode, stream);
}
StatusCode msjGetObjectSize(MsgHandle msg, StreamHandle stream, uint32_t* out) {
  MSJ_ROUTE(GetObjectSize, msg, stream, out);
}
// If the call is refused, done keeps the value it had, so a loop that adds it up must test the
// status first.
StatusCode msjReadObject(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count, uint8_t* buffer,
                         uint32_t* done) {
  MSJ_ROUTE(ReadObject, msg, stream, position, count, buffer, done);
}
StatusCode msjWriteObject(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count,
                          const uint8_t* buffer, uint32_t* done) {
  MSJ_ROUTE(WriteObject, msg, stream, position, count, buffer, done);
}
StatusCode msjCloseObject(MsgHandle msg, StreamHandle stream) { MSJ_ROUTE(CloseObject, msg, stream); }
StatusCode msjDeleteObject(MsgHandle msg, uint16_t attr, uint16_t number) {
  MSJ_ROUTE(DeleteObject, msg, attr, number);
}
// Uses the plain route because the answer is a byte and not a bool. It is therefore not cleared
// beforehand: after a refused call out still holds its old value, unlike in msjAttachmentExists.
StatusCode msjObjectExists(MsgHandle msg, uint16_t attr, uint16_t number, uint8_t* out) {
  MSJ_ROUTE(ObjectExists, msg, attr, number, out);
}
// The target is an open message, while the source is named by folder and id and needs no handle.
StatusCode msjCopyObject(MsgHandle target, FolderRef source, MsgId sourceId, uint16_t attr, uint16_t number,
                         uint16_t* newNumber) {
  MSJ_ROUTE(CopyObject, target, source, sourceId, attr, number, newNumber);
}
StatusCode msjEncryptMessage(MsgHandle msg, uint16_t word, const char* key, uint32_t flags1, uint32_t flags2) {
  MSJ_ROUTE(EncryptMessage, msg, word, key, flags1, flags2);
}
StatusCode msjDecryptMessage(MsgHandle msg, const char* key, uint32_t flags1, uint32_t flags2) {
  MSJ_ROUTE(DecryptMessage, msg, key, flags1, flags2);
}
StatusCode msjGetAccessRights(ListHandle* out, uint16_t flag, const uint8_t* mailbox) {
  MSJ_ROUTE(GetAccessRights, out, flag, mailbox);
}
StatusCode msjSetAccessRights(ListHandle list, uint16_t flag, const uint8_t* mailbox) {
  MSJ_ROUTE(SetAccessRights, list, flag, mailbox);
}
// The criteria must come from the same store, as the handle goes to the current table unchecked.
StatusCode msjOpenSearchOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                              CriteriaHandle criteria, uint8_t* flag, ListHandle* ids) {
  MSJ_ROUTE(OpenSearchOrder, order, folder, attr, ascending, criteria, flag, ids);
}
StatusCode msjNewSearchCriterion(uint16_t comparison, const AttrValue* attribute, const AttrValue* value,
                                 CriteriaHandle* out, uint32_t reserved) {
  MSJ_ROUTE(NewSearchCriterion, comparison, attribute, value, out, reserved);
}
StatusCode msjCombineSearchCriteria(uint16_t op, CriteriaHandle a, CriteriaHandle b, CriteriaHandle* out) {
  MSJ_ROUTE(CombineSearchCriteria, op, a, b, out);
}
// Refused while locked like any other route, so the criteria stay allocated and the caller has to
// free them again once the lock is off.
StatusCode msjFreeSearchCriteria(CriteriaHandle criteria) { MSJ_ROUTE(FreeSearchCriteria, criteria); }
