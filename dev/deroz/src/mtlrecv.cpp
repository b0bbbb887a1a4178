// Receiving: the two poll timers, the inbox-room test with its back-off,
// the periodic check, the receive loop over the driver's new messages and
// the completion of received messages.
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "deroz.h"
#include "derozint.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "mtlpack.h"
#include "rsc.h"
#include "tm.h"
#include "tmr.h"
#include "xfer.h"
#ifdef DEROZ_HAVE_STORE
#include "ms.h"
#endif

namespace {

const char kSrc[] = "\\dev\\deroz\\src\\mtlrecv.cpp";

constexpr size_t kMsgIdBytes = 18;

// Attributes the completion reads or fills.
constexpr uint16_t kAttrSender = 2, kAttrReceipt = 10, kAttrInReplyTo = 16, kAttrReceiptTo = 17, kAttrDate = 18,
                   kAttrInfotype = 19, kAttrCharsetMode = 29, kAttrReference = 36, kAttrRecipients = 69,
                   kAttrReportSender = 125;
// Standard texts of list 1031: the default infotype and the report infotype.
constexpr int kStdInfotype = 1, kStdReport = 4;
// Driver statuses of a message delivered with a problem.
constexpr StatusCode kDeliveredWithProblem[] = {1150, 1195, 3347};

// ---- poll state ---------------------------------------------------------------------------
IntervalTimer gMailTimer;  // new-mail check
IntervalTimer gRoomTimer;  // inbox-room check
uint8_t gPollNow = 1;      // the first tick of a run checks at once
uint8_t gReported = 0;     // a check without a count buffer produced a status
uint32_t gRoomFailures = 0;
uint32_t gRoomCountdown = 0;
char gInboxLetter = 0;  // found once per run

// Messages delivered earlier that the next receive hands out first.
std::vector<std::array<uint8_t, kMsgIdBytes>> gPending;

// ---- the store layer --------------------------------------------------------------------
#ifdef DEROZ_HAVE_STORE
bool storeIsNetwork() { return msIsNetworkStore(); }
StatusCode storeMessageId(void* message, uint8_t out[kMsgIdBytes]) {
  if (!message) return kMtlBadArgument;
  MsgId id;
  if (StatusCode st = msgGetId(static_cast<MsgHandle>(message), &id)) return st;
  for (size_t i = 0; i < kMsgIdBytes; ++i) out[i] = id.bytes[i];
  return 0;
}
StatusCode storeClose(void* message) { return msgClose(static_cast<MsgHandle>(message)); }
#else
bool storeIsNetwork() { return false; }
StatusCode storeMessageId(void*, uint8_t*) { return kMtlNotFound; }
StatusCode storeClose(void*) { return 0; }
#endif
const MtlRecvStoreOps kDefaultStore = {storeIsNetwork, storeMessageId, storeClose};
MtlRecvStoreOps gStore = kDefaultStore;

// ---- the driver ------------------------------------------------------------------------
StatusCode driverPollNewMail(uint16_t* count) {
  const TransportDriver* d = mtlDriverTable();
  return d && d->pmsPollNewMail ? d->pmsPollNewMail(count) : kMtlNetworkAbsent;
}

StatusCode driverGetNew(void** message, uint8_t id[kMsgIdBytes], std::string* tempFile) {
  const TransportDriver* d = mtlDriverTable();
  return d && d->mtd_mtl_mta_getnew ? d->mtd_mtl_mta_getnew(message, id, tempFile)
                                    : mtlnonet::mtd_mtl_mta_getnew(message, id, tempFile);
}

// Without the driver's own conversion DEROZ does what this system's driver
// does: envelope texts come in ISO 8859, the others in code page 850; both
// go to the running set and the message gets its tag.
StatusCode driverTagCharsetIn(void* message) {
  const TransportDriver* d = mtlDriverTable();
  if (d && d->pkoTagCharsetIn) return d->pkoTagCharsetIn(message);
  if (gStore.isNetworkStore()) return 0;
  const uint16_t running = intlGetLanguage();
  return mtlRetag(message, kIntlSetIso8859, running, kIntlSetCp850, running, true, true, nullptr);
}

// ---- message attributes -------------------------------------------------------------------
bool hasAttr(void* message, uint16_t attr) {
  AttrValue v;
  return mtlGetMessageAttr(message, attr, &v) == 0;
}

// attr := a deep copy of the value of `from`, when `from` is present.
StatusCode copyAttr(void* message, uint16_t from, uint16_t to, bool mark) {
  AttrValue source;
  StatusCode st = mtlGetMessageAttr(message, from, &source);
  if (st == kMtlNotFound) return 0;
  if (st) return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(from));
  AttrValue copy;
  if ((st = valCopy(&source, &copy))) return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(from));
  if ((st = mtlPutNewAttr(message, to, &copy, mark))) return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(to));
  return 0;
}

StatusCode putText(void* message, uint16_t attr, const PStrByte* text, bool mark) {
  AttrValue v;
  valSetText(&v, text, kValText);
  if (StatusCode st = mtlPutNewAttr(message, attr, &v, mark))
    return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(attr));
  return 0;
}

bool isTextType(uint16_t type) { return type == kValText || type == kValText2 || type == kValAddress; }

// Attribute 69 := a one-element address list of the sender's text.
StatusCode senderAsRecipients(void* message, bool mark) {
  AttrValue sender;
  StatusCode st = mtlGetMessageAttr(message, kAttrSender, &sender);
  if (st == kMtlNotFound) return 0;
  if (st) return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(kAttrSender));
  AttrValue text;
  if (isTextType(sender.type)) {
    text = sender;  // only its bytes are read
  } else if ((st = valCopyCoerce(&sender, &text, valMask({kValText})))) {
    return logErrorAt(kSrc, __LINE__)(st, "sender of type %u", unsigned(sender.type));
  }
  ListHandle list = nullptr;
  if ((st = lstCreate(int16_t(kValAddress), -1, 0, &list))) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  st = lstInsertPStr(list, -1, text.payload.data());
  AttrValue v;
  if (st == 0) st = valSetList(&v, list);
  if (st) {
    memDisposeHandle(list);
    return logErrorAt(kSrc, __LINE__)(st, nullptr);
  }
  if ((st = mtlPutNewAttr(message, kAttrRecipients, &v, mark)))
    return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(kAttrRecipients));
  return 0;
}

// ---- the received list ------------------------------------------------------------------
StatusCode appendReceived(ListHandle list, const uint8_t id[kMsgIdBytes]) {
  uint8_t entry[kMtlReceivedEntrySize] = {};
  entry[0] = 1;  // u16 1, u16 0, four bytes that carry nothing
  std::memcpy(entry + 8, id, kMsgIdBytes);
  if (StatusCode st = lstInsert(list, -1, entry, uint16_t(sizeof entry))) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  return 0;
}

bool isNullId(const uint8_t id[kMsgIdBytes]) {
  for (size_t i = 0; i < kMsgIdBytes; ++i)
    if (id[i]) return false;
  return true;
}

// The driver's temporary file. A name with wildcards would make the delete
// remove a whole group of files, so such a name is left alone.
void deleteTempFile(const std::string& path, bool quiet) {
  if (path.empty() || path.find_first_of("*?") != std::string::npos) return;
  const bool was = quiet ? logSetEnabled(false) : true;
  filDelete(path.c_str());
  if (quiet) logSetEnabled(was);
}

// The delivered message's identifier from its handle; when the handle
// cannot tell, the one the driver returned stays.
void idOfDelivered(void* message, uint8_t id[kMsgIdBytes]) {
  uint8_t own[kMsgIdBytes] = {};
  if (message && gStore.messageId(message, own) == 0) std::memcpy(id, own, kMsgIdBytes);
}

bool deliveredWithProblem(StatusCode st) {
  for (StatusCode p : kDeliveredWithProblem)
    if (st == p) return true;
  return false;
}

// The steps after a file-store delivery; the first failure is returned.
StatusCode finishDelivered(void* message) {
  if (StatusCode st = mtlFinishReceived(message)) return st;
  if (StatusCode st = driverTagCharsetIn(message)) return logErrorAt(kSrc, __LINE__)(st, "character set");
  AttrValue infotype;
  StatusCode st = mtlGetMessageAttr(message, kAttrInfotype, &infotype);
  if (st == 0 && isTextType(infotype.type)) {
    PStrByte name[256];
    std::memcpy(name, infotype.payload.data(), size_t(infotype.payload[0]) + 1);
    if ((st = mtlInfotypeFromWire(name))) return logErrorAt(kSrc, __LINE__)(st, "infotype");
    if ((st = putText(message, kAttrInfotype, name, true))) return st;
  } else if (st != 0 && st != kMtlNotFound) {
    return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(kAttrInfotype));
  }
  return 0;
}

}  // namespace

StatusCode mtlTagCharsetIn(void* message) { return driverTagCharsetIn(message); }

void mtlSetRecvStoreOps(const MtlRecvStoreOps* ops) {
  gStore = kDefaultStore;
  if (!ops) return;
  if (ops->isNetworkStore) gStore.isNetworkStore = ops->isNetworkStore;
  if (ops->messageId) gStore.messageId = ops->messageId;
  if (ops->close) gStore.close = ops->close;
}

// ---- timers and the periodic check ------------------------------------------------------

StatusCode mtlStartPollTimers() {
  TransportOptions options;
  if (StatusCode st = mtlGetDefaultOptions(&options)) return logErrorAt(kSrc, __LINE__)(st, "transport options");
  int16_t id = 0;
  switch (options.lineBreakStyle) {
    case 0:
    case 8:
      id = 910;
      break;
    case 2:
    case 7:
      id = 922;
      break;
    default:
      return logErrorAt(kSrc, __LINE__)(kMtlNilHandle, "line-break style %u", unsigned(options.lineBreakStyle));
  }
  MemHandle data = rscGetResource("HEXA", id);
  if (!data) return logErrorAt(kSrc, __LINE__)(kMtlNotFound, "resource HEXA %d", int(id));
  const int32_t size = memGetHandleSizeLong(data);
  const uint8_t* p = memLockHandle(data);
  uint16_t units = 0;
  const bool ok = p && size >= 2;
  if (ok) units = beGetU16(p);
  if (p) memUnlockHandle(data);
  rscReleaseHandle(data);
  // A resource too short to hold the interval is damaged.
  if (!ok) return logErrorAt(kSrc, __LINE__)(kRscBadFile, "resource HEXA %d", int(id));
  if (StatusCode st = tmrStart(&gMailTimer, units)) return logErrorAt(kSrc, __LINE__)(st, "new-mail timer");
  if (StatusCode st = tmrStart(&gRoomTimer, kMtlRoomTimerUnits)) return logErrorAt(kSrc, __LINE__)(st, "room timer");
  return 0;
}

StatusCode mtlSetPollInterval(uint16_t seconds) {
  if (StatusCode st = tmrStart(&gMailTimer, uint32_t(seconds) * 10))
    return logErrorAt(kSrc, __LINE__)(st, "%u seconds", unsigned(seconds));
  return 0;
}

void mtlRequestPoll() { gPollNow = 1; }

void mtlPollReset() {
  gMailTimer = IntervalTimer{};
  gRoomTimer = IntervalTimer{};
  gPollNow = 1;
  gReported = 0;
  gRoomFailures = 0;
  gRoomCountdown = 0;
  gInboxLetter = 0;
  gPending.clear();
}

StatusCode mtlPollTick(uint16_t* count) {
  if (count) *count = 0;
  StatusCode answer = 0;
  const bool mailDue = tmrElapsed(&gMailTimer);
  if (mailDue || gPollNow || (count && gReported)) {
    const StatusCode st = driverPollNewMail(count);
    if (count) {
      if (st) return st;
      gReported = 0;
    } else {
      if (st != 0 && st != kMtlNotFound) return st;
      answer = st;
      gReported = 1;
    }
  } else if (!count) {
    answer = kMtlNotFound;
  }
  const bool roomDue = tmrElapsed(&gRoomTimer);
  if (roomDue || gPollNow) {
    if (gRoomCountdown != 0) {
      --gRoomCountdown;
    } else if (mtlHasInboxRoom()) {
      gRoomFailures = 0;
      gRoomCountdown = 0;
    } else {
      // Each failure in a row skips one more room step before the next test.
      ++gRoomFailures;
      gRoomCountdown = gRoomFailures;
      return logErrorAt(kSrc, __LINE__)(kMtlNoInboxRoom, nullptr);
    }
    gPollNow = 0;
  }
  return answer;
}

bool mtlHasInboxRoom() {
  if (gStore.isNetworkStore()) return true;
  if (!gInboxLetter) {
    char letter = 0;
    if (const char* path = mtlMailboxDir()) {
      const char* colon = std::strchr(path, ':');
      const char* slash = std::strchr(path, '\\');
      if (colon && colon > path && (!slash || colon < slash))
        letter = char(std::toupper(static_cast<unsigned char>(colon[-1])));
    }
    if (!letter) {
      char drive = 0;
      if (filGetCurrentDrive(&drive) != 0) return false;
      letter = char(std::toupper(static_cast<unsigned char>(drive)));
    }
    gInboxLetter = letter;
  }
  if (mtlNewMailHook(int16_t(gInboxLetter - 'A'))) return false;
  uint32_t total = 0, free = 0;
  // A drive whose space cannot be read is not held against the mail.
  if (filDiskSpace(gInboxLetter, &total, &free) != 0) return true;
  return free >= kMtlMinInboxFree;
}

// ---- the receive loop ---------------------------------------------------------------------

StatusCode mtlQueueReceived(const uint8_t messageId[kMsgIdBytes]) {
  if (!messageId) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no message identifier");
  std::array<uint8_t, kMsgIdBytes> id{};
  std::memcpy(id.data(), messageId, kMsgIdBytes);
  gPending.push_back(id);
  return 0;
}

StatusCode mtlPollReceive(ListHandle* out, int16_t maximum) {
  if (!out) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no list");
  *out = nullptr;
  if (maximum <= 0) return logErrorAt(kSrc, __LINE__)(kMtlNotFound, nullptr);
  ListHandle list = nullptr;
  if (lstCreate(int16_t(kValRaw), int16_t(kMtlReceivedEntrySize), 0, &list) != 0)
    return logErrorAt(kSrc, __LINE__)(kMtlNoListMemory, "received list");
  StatusCode failure = 0, remembered = 0;
  auto remember = [&](StatusCode st) {
    if (!remembered) remembered = st;
  };
  for (int16_t round = 0; round < maximum && !failure; ++round) {
    const bool last = round == maximum - 1;
    void* message = nullptr;
    uint8_t id[kMsgIdBytes] = {};
    std::string tempFile;
    if (gStore.isNetworkStore()) {
      // The network mailbox is the store: the driver only reports messages.
      const StatusCode st = driverGetNew(&message, id, &tempFile);
      if (st == 0) {
        idOfDelivered(message, id);
        failure = appendReceived(list, id);
      } else {
        failure = st;
      }
      // The handle is ours to give back.
      if (message) {
        const StatusCode cs = gStore.close(message);
        if (!failure && cs) failure = logErrorAt(kSrc, __LINE__)(cs, "close message");
      }
      continue;
    }
    if (!mtlHasInboxRoom()) {
      failure = logErrorAt(kSrc, __LINE__)(kMtlNoInboxRoom, nullptr);
      break;
    }
    mtlScanReset();
    if (!gPending.empty()) {
      failure = appendReceived(list, gPending.front().data());
      gPending.erase(gPending.begin());
      continue;
    }
    StatusCode st = driverGetNew(&message, id, &tempFile);
    if (st == kMtlNoMoreMail) {
      if (message) gStore.close(message);
      if (last) failure = st;
      continue;
    }
    if (st == 0 && message) {
      const StatusCode un = mtlUnpack(message);
      if (un == kMtlNotPacked || un == kMtlSkipped) {
        remember(un);
      } else if (un) {
        deleteTempFile(tempFile, true);
        mtlScanReset();
        // The message is in the store already; its handle is still given back.
        gStore.close(message);
        failure = un;
        break;
      }
    } else if (deliveredWithProblem(st)) {
      remember(st);
    } else if (st) {
      mtlScanReset();
      if (message) gStore.close(message);
      failure = st;
      break;
    }
    if (!message) {
      // Delivered without a handle: only its identifier can be reported.
      deleteTempFile(tempFile, false);
      if (!isNullId(id)) failure = appendReceived(list, id);
      continue;
    }
    StatusCode fin = finishDelivered(message);
    deleteTempFile(tempFile, false);
    idOfDelivered(message, id);
    // A delivered message is listed even when its completion failed: it is
    // in the store.
    const StatusCode listed = appendReceived(list, id);
    const StatusCode closed = gStore.close(message);
    if (!fin) fin = listed;
    if (!fin && closed) fin = logErrorAt(kSrc, __LINE__)(closed, "close message");
    failure = fin;
  }
  uint16_t count = 0;
  lstCount(list, &count);
  if (count == 0) {
    memDisposeHandle(list);
  } else {
    *out = list;
  }
  if (failure) return failure;
  if (count == 0) return logErrorAt(kSrc, __LINE__)(kMtlNotFound, nullptr);
  return remembered;
}

// ---- completion ---------------------------------------------------------------------------

StatusCode mtlFinishReceived(void* message) {
  StatusCode st = mtlScanSaveKeptLines(message);
  if (st == 0) {
    AttrValue infotype;
    StatusCode has = mtlGetMessageAttr(message, kAttrInfotype, &infotype);
    if (has == 0 && isTextType(infotype.type) && !hasAttr(message, kAttrReportSender)) {
      PStrByte report[256] = {};
      intlGetStdText(kStdReport, report);
      if (intlCompareAbs(infotype.payload.data(), report) == 0)
        st = copyAttr(message, kAttrSender, kAttrReportSender, true);
    }
  }
  mtlScanReset();
  return st;
}

StatusCode mtlCompleteAddresses(void* message, uint16_t flag) {
  const bool mark = flag == 0;
  if (!hasAttr(message, kAttrInfotype)) {
    PStrByte text[256] = {};
    intlGetStdText(kStdInfotype, text);
    if (StatusCode st = putText(message, kAttrInfotype, text, mark)) return st;
  }
  if (!hasAttr(message, kAttrRecipients))
    if (StatusCode st = senderAsRecipients(message, mark)) return st;
  if (!hasAttr(message, kAttrCharsetMode)) {
    AttrValue one;
    valSetLong(&one, 1);
    if (StatusCode st = mtlPutNewAttr(message, kAttrCharsetMode, &one, mark))
      return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(kAttrCharsetMode));
  }
  if (!hasAttr(message, kAttrInReplyTo))
    if (StatusCode st = copyAttr(message, kAttrReference, kAttrInReplyTo, mark)) return st;
  return 0;
}

StatusCode mtlCompleteDefaults(void* message) {
  if (StatusCode st = mtlCompleteAddresses(message, 0)) return st;
  if (!hasAttr(message, kAttrDate)) {
    TimeInterval now = 0;
    if (StatusCode st = tmNowValue(&now)) return logErrorAt(kSrc, __LINE__)(st, "current time");
    AttrValue v;
    valSetTime(&v, kValDateTime, now);
    if (StatusCode st = mtlPutNewAttr(message, kAttrDate, &v, true))
      return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(kAttrDate));
  }
  AttrValue receipt;
  if (mtlGetMessageAttr(message, kAttrReceipt, &receipt) == 0 && receipt.type == kValBool && receipt.payload[0])
    if (StatusCode st = copyAttr(message, kAttrSender, kAttrReceiptTo, true)) return st;
  if (!hasAttr(message, kMtlAttrCharsetTag)) {
    PStrByte tag[256];
    if (StatusCode st = mtlCharsetToTag(kMtlDefaultCharset, tag)) return logErrorAt(kSrc, __LINE__)(st, "default tag");
    if (StatusCode st = putText(message, kMtlAttrCharsetTag, tag, true)) return st;
  }
  return 0;
}
