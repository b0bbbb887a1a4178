// Store layer start-up and shut-down, the seams, the store kind and
// information, identities, access rights, search and embedded objects.
#include <cstring>

#include "env.h"
#include "intl.h"
#include "rsc.h"
#include "log.h"
#include "msint.h"

namespace {

const char kSrc[] = "\\dev\\ms\\src\\msinit.cpp";

// The type is left unset, so callers must look at the status before using it.
StatusCode unknownType(AttrNumber, uint16_t*) { return kMsNotFound; }
bool notSensitive(AttrNumber) { return false; }
TimeValue clockNow() {
  TimeValue t = 0;
  tmNow(&t);
  return t;
}
StatusCode noTransport(MsgHandle) { return kMsNoTransport; }
uint16_t noPlatform() { return 0; }
// Without a transport every send failure counts as one of the session, not of the single message.
bool sessionError(StatusCode) { return false; }
StatusCode noMoveStub(MsgHandle, FolderRef) { return kMsNoTransport; }
StatusCode nothing(MsgHandle) { return 0; }
StatusCode plainLines(uint16_t* style) {
  *style = 0;
  return 0;
}
StatusCode samePath(const uint8_t* path, uint8_t* out) {
  msint::copyPStr(out, path);
  return 0;
}
StatusCode anyList(const AttrValue*) { return 0; }
StatusCode anyName(const uint8_t*) { return 0; }
StatusCode noUser(uint8_t* out) {
  out[0] = 0;
  return 0;
}
// Texts 1 and 2 of "STR#" 921 (big-endian count, then length-prefixed
// texts); 4 is the standard text 4.  A missing or short resource gives an
// empty text.
StatusCode receiptTexts(uint16_t which, uint8_t* out) {
  out[0] = 0;
  if (which == 4) {
    intlGetStdText(4, out);
    return 0;
  }
  std::vector<uint8_t> data;
  if (rscCopyResource("STR#", 921, &data) != 0 || data.size() < 2) return 0;
  size_t count = (static_cast<size_t>(data[0]) << 8) | data[1];
  size_t at = 2;
  // Texts have no index, so each length byte is stepped over in turn. For 00 02 03 A B C 01 D,
  // text 1 starts at 2; text 2 starts at 2 + 3 + 1 = 6, and its two bytes end exactly at the size,
  // 8.
  for (size_t i = 1; i <= count && at < data.size(); ++i) {
    size_t n = data[at];
    if (at + 1 + n > data.size()) break;  // damaged: stop at what is whole
    if (i == which) {
      // Copies the length byte with the text, at most 256 bytes.
      std::memcpy(out, data.data() + at, n + 1);
      return 0;
    }
    at += n + 1;
  }
  return 0;
}
bool stampingSwitch() { return envSettingNumber(51) != 0; }
bool copyCountingSwitch() { return envSettingNumber(52) != 0; }

// The order must follow the fields of MsHooks. Several entries share a signature, such as send and
// onMsgCreate, so the compiler would not notice if they were swapped.
const MsHooks kDefaults = {unknownType,  notSensitive, clockNow,  noTransport,  noPlatform,     sessionError,
                           noMoveStub,   nothing,      nothing,   plainLines,   nothing,        samePath,
                           anyList,      anyName,      noUser,    receiptTexts,       stampingSwitch, copyCountingSwitch};
// Holds no null entry once msSetHooks has returned, so the layer calls through it without checks.
MsHooks gHooks = kDefaults;

// Start-up state, undone in reverse.
constexpr uint8_t kStoreOpened = 0x01, kFolderTableMade = 0x02, kMessageTableMade = 0x04;
// A bit is set as each step succeeds, so after a start that stopped half way msTerm undoes just
// what was made.
uint8_t gState = 0;

// The kind of the open store, kept after the first successful question. Start-up and shut-down
// both forget it, as the next session may open another kind.
bool gKindKnown = false;
uint8_t gKind = 0;

StatusCode kindFromConfig(uint16_t* kind) { return msGetStoreKind(kind); }

// Slot and fallback share one type parameter, so a default with the wrong signature does not
// compile.
template <typename F>
void fill(F& slot, F fallback) {
  if (slot == nullptr) slot = fallback;
}

}  // namespace

// The table is copied, so the caller's structure need not outlive the call. Hooks set earlier are
// not merged in: an entry left null gets its default. A new hook needs a line here as well as an
// entry in kDefaults.
void msSetHooks(const MsHooks* hooks) {
  gHooks = hooks ? *hooks : kDefaults;
  fill(gHooks.attrDeclaredType, kDefaults.attrDeclaredType);
  fill(gHooks.attrSensitive, kDefaults.attrSensitive);
  fill(gHooks.now, kDefaults.now);
  fill(gHooks.send, kDefaults.send);
  fill(gHooks.platformCode, kDefaults.platformCode);
  fill(gHooks.isMessageError, kDefaults.isMessageError);
  fill(gHooks.moveStub, kDefaults.moveStub);
  fill(gHooks.onMsgCreate, kDefaults.onMsgCreate);
  fill(gHooks.onMsgRead, kDefaults.onMsgRead);
  fill(gHooks.lineBreakStyle, kDefaults.lineBreakStyle);
  fill(gHooks.setDefaultTag, kDefaults.setDefaultTag);
  fill(gHooks.normalizePath, kDefaults.normalizePath);
  fill(gHooks.addrCheckListLength, kDefaults.addrCheckListLength);
  fill(gHooks.addrCheckName, kDefaults.addrCheckName);
  fill(gHooks.userName, kDefaults.userName);
  fill(gHooks.receiptText, kDefaults.receiptText);
  fill(gHooks.stampingOn, kDefaults.stampingOn);
  fill(gHooks.copyCountingOn, kDefaults.copyCountingOn);
}

// Points at the live table, so a pointer kept by a caller shows hooks set later.
const MsHooks* msHooks() { return &gHooks; }

StatusCode msInit(uint16_t word1, uint16_t word2) {
  gState = 0;
  gKindKnown = false;
  msint::keyClear();
  // Must come before msjInit, which settles the store kind while it opens.
  msjSetKindSource(kindFromConfig);
  StatusCode store = msjInit(word1, word2);
  // 1416 counts as opened: the tables are still made, and the status is handed back at the end in
  // place of 0.
  if (store != 0 && store != 1416) return logErrorAt(kSrc, __LINE__)(store, "open the store");
  gState |= kStoreOpened;
  StatusCode st = fdrTableCreate();
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "folder table");
  gState |= kFolderTableMade;
  st = msgTableCreate();
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "message table");
  gState |= kMessageTableMade;
  return store;
}

StatusCode msTerm() {
  StatusCode first = 0;
  // Messages go first, because releasing them can still write changes to the store. Folders
  // follow, since closing them calls the store, and the store itself closes last.
  if (gState & kMessageTableMade) first = msgTerm();
  if (first == 0) {
    if (gState & kFolderTableMade) first = fdrTerm();
    if (first == 0 && (gState & kStoreOpened)) first = msjTerm();
  }
  // Cleared whatever the outcome, so a second call runs none of the steps above.
  gState = 0;
  gKindKnown = false;
  msint::keyClear();  // the keys never outlive the session
  msjReset();
  return first;
}

// Answers from the configuration and cannot fail, so it works before a store is open; start-up
// relies on this through kindFromConfig. msIsNetworkStore asks the open store instead.
StatusCode msGetStoreKind(uint16_t* kind) {
  *kind = envNetStoreModeConfigured() != 0 ? kStoreNetwork : kStoreFile;
  return 0;
}

StatusCode msGetStoreInfo(StoreInfo* out) { return msjGetStoreInfo(out); }

bool msIsNetworkStore() {
  if (!gKindKnown) {
    StoreInfo info;
    if (msjGetStoreInfo(&info) != 0) return false;  // asked again next time
    gKind = info.kind;
    gKindKnown = true;
  }
  // Kinds 1 and 2 are not network stores; every other value, such as 3, counts as one.
  return gKind != 1 && gKind != 2;
}

StatusCode mtl_MsgUid2Str(const MsgId* id, char* text, size_t size) { return msjMsgIdToText(id, text, size); }
StatusCode mtl_MsgStr2Uid(const char* text, MsgId* out) { return msjTextToMsgId(text, out); }

// From here to fdrReserved1 the calls pass the store's status on without logging it, unlike the
// object calls below, which log each failure.
StatusCode msGetAccessRights(ListHandle* out, uint16_t flag, const uint8_t* mailbox) {
  return msjGetAccessRights(out, flag, mailbox);
}
StatusCode msSetAccessRights(ListHandle list, uint16_t flag, const uint8_t* mailbox) {
  return msjSetAccessRights(list, flag, mailbox);
}
StatusCode fdrOpenSearchOrder(OrderHandle* order, FolderHandle folder, uint16_t attr, uint16_t ascending,
                              CriteriaHandle criteria, uint8_t* flag, ListHandle* ids) {
  return msjOpenSearchOrder(order, folder, attr, ascending, criteria, flag, ids);
}
StatusCode msNewSearchCriterion(uint16_t comparison, const AttrValue* attribute, const AttrValue* value,
                                CriteriaHandle* out, uint32_t reserved) {
  return msjNewSearchCriterion(comparison, attribute, value, out, reserved);
}
StatusCode msCombineSearchCriteria(uint16_t op, CriteriaHandle a, CriteriaHandle b, CriteriaHandle* out) {
  return msjCombineSearchCriteria(op, a, b, out);
}
StatusCode msFreeSearchCriteria(CriteriaHandle criteria) { return msjFreeSearchCriteria(criteria); }
StatusCode fdrReserved1(const uint8_t* data12) { return msjReserved1(data12); }

StatusCode msOleCreateObject(MsgHandle msg, StreamHandle* stream, uint16_t* number) {
  StatusCode st = msjCreateObject(msg, stream, number);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "create object");
  // Marked only after the store succeeded, so a failed call does not make the message look
  // changed. Creating, writing and deleting set the mark; opening, reading and closing do not.
  msg->flags |= kMsgObjectsChanged;
  return 0;
}
// Opening leaves the message unmarked whatever the mode; the first successful write marks it.
StatusCode msOleOpenObject(MsgHandle msg, uint32_t objectRef, uint16_t mode, StreamHandle* stream) {
  StatusCode st = msjOpenObject(msg, objectRef, mode, stream);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "open object");
  return 0;
}
StatusCode msOleGetObjectSize(MsgHandle msg, StreamHandle stream, uint32_t* out) {
  StatusCode st = msjGetObjectSize(msg, stream, out);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "object size");
  return 0;
}
StatusCode msOleReadObject(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count, uint8_t* buffer,
                           uint32_t* done) {
  StatusCode st = msjReadObject(msg, stream, position, count, buffer, done);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "read object");
  return 0;
}
StatusCode msOleWriteObject(MsgHandle msg, StreamHandle stream, uint32_t position, uint32_t count,
                            const uint8_t* buffer, uint32_t* done) {
  StatusCode st = msjWriteObject(msg, stream, position, count, buffer, done);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "write object");
  // Set at each successful write, whatever count the store reports through done.
  msg->flags |= kMsgObjectsChanged;
  return 0;
}
StatusCode msOleCloseObject(MsgHandle msg, StreamHandle stream) {
  StatusCode st = msjCloseObject(msg, stream);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "close object");
  return 0;
}
StatusCode msOleDeleteObject(MsgHandle msg, uint16_t attr, uint16_t number) {
  StatusCode st = msjDeleteObject(msg, attr, number);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "delete object");
  msg->flags |= kMsgObjectsChanged;
  return 0;
}
// The answer comes through out; the status tells only whether the store could be asked.
StatusCode msOleObjectExists(MsgHandle msg, uint16_t attr, uint16_t number, uint8_t* out) {
  StatusCode st = msjObjectExists(msg, attr, number, out);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "object exists");
  return 0;
}
