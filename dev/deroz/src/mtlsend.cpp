// The send pipeline: a message handed to the transport driver, with its
// pending copy and the restore after a failure, the attachment limits, the
// packed attributes, the file copy of a sent message and the Outbox scans.
//
// The encryption key (attribute 32) is taken out of the message before
// anything else sees it: the pending copy, the packed attributes, the text
// lines the driver writes and the file copy never carry it. It lives in a
// buffer of this file, goes to the store's encryption only, and is wiped at
// the end; a message that was not sent gets it back unchanged.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deroz.h"
#include "env.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mtlpack.h"
#include "tm.h"

#ifdef DEROZ_HAVE_STORE
#include "ms.h"
#endif

namespace {

const char kSrc[] = "\\dev\\deroz\\src\\mtlsend.cpp";

const MtlSendDriver* gSend = nullptr;
MtlSendHooks gHooks{};

// The file copy made while a send runs: a message that does not go after
// all must not be left filed as sent (a later attempt files it again).
struct FiledCopy {
  bool sending = false;
  bool made = false;
  uint32_t folder = 0;
  std::vector<uint8_t> id;
};
FiledCopy gFiled;

StatusCode noDirInit() { return 0; }
StatusCode noEvent(const uint8_t*, uint32_t) { return 0; }
StatusCode clockNow(uint32_t* out) {
  TimeValue t = 0;
  StatusCode st = tmNow(&t);
  *out = t;
  return st;
}

StatusCode dirInit() { return gHooks.dirInit ? gHooks.dirInit() : noDirInit(); }
StatusCode postEvent(const uint8_t* id, uint32_t folder) {
  return gHooks.postMessageEvent ? gHooks.postMessageEvent(id, folder) : noEvent(id, folder);
}
StatusCode localNow(uint32_t* out) { return gHooks.now ? gHooks.now(out) : clockNow(out); }

}  // namespace

void mtlSetSendDriver(const MtlSendDriver* driver) { gSend = driver; }

void mtlSetSendHooks(const MtlSendHooks* hooks) { gHooks = hooks ? *hooks : MtlSendHooks{}; }

size_t mtlCountTextChars(const uint8_t* text, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i)
    if (text[i] != '\r') ++n;
  return n;
}

#ifdef DEROZ_HAVE_STORE

namespace {

// ---- the driver's send steps, with the answers of an absent driver ----------------
StatusCode drvTagCharsetOut(MsgHandle m) {
  return gSend && gSend->pkoTagCharsetOut ? gSend->pkoTagCharsetOut(m) : 0;
}
StatusCode drvPendingHook() { return gSend && gSend->pkoPendingXmitHook ? gSend->pkoPendingXmitHook() : 0; }
StatusCode drvPrepare(MsgHandle m, bool* send) {
  *send = false;
  return gSend && gSend->pkoxmitPrepare ? gSend->pkoxmitPrepare(m, send) : kMtlNetworkAbsent;
}
StatusCode drvBegin(MsgHandle m) { return gSend && gSend->pkoxmitBegin ? gSend->pkoxmitBegin(m) : 0; }
StatusCode drvSetMsgId(MsgHandle m) { return gSend && gSend->pkoxmitSetMsgIdAttr ? gSend->pkoxmitSetMsgIdAttr(m) : 0; }
StatusCode drvFileCopy(MsgHandle m) { return gSend && gSend->pkoxmitFileCopy ? gSend->pkoxmitFileCopy(m) : 0; }
bool drvTransportMode(MsgHandle m, uint8_t* mode, uint8_t* force, uint8_t* infotype) {
  return gSend && gSend->pkoxmitTransportMode && gSend->pkoxmitTransportMode(m, mode, force, infotype);
}
bool drvSendFlag() { return gSend && gSend->pkoxmitSendFlag && gSend->pkoxmitSendFlag(); }
StatusCode drvResolve(AttrValue* list, bool* changed) {
  *changed = false;
  return gSend && gSend->pkoxmitResolveAddrList ? gSend->pkoxmitResolveAddrList(list, changed) : 0;
}
StatusCode drvSend(MsgHandle m, MsgHandle pending, uint8_t f1, uint8_t f2, uint8_t f3) {
  return gSend && gSend->pkoxmitSend ? gSend->pkoxmitSend(m, pending, f1, f2, f3) : kMtlNetworkAbsent;
}
StatusCode drvEnd() { return gSend && gSend->pkoxmitEnd ? gSend->pkoxmitEnd() : 0; }

// ---- attribute numbers ------------------------------------------------------------
constexpr AttrNumber kAttrRecipients1 = 1, kAttrSender = 2, kAttrRecipients4 = 4, kAttrRecipients5 = 5,
                     kAttrText = 8, kAttrAttachNames = 9, kAttrFileCopy = 11, kAttrAttachTimes = 15,
                     kAttrDate = 18, kAttrInfotype = 19, kAttrWaiting = 25, kAttrAttachRecords = 26,
                     kAttrCopyFolder = 30, kAttrKey = 32, kAttrEncrypted = 35, kAttrSentFlag47 = 47,
                     kAttrAsIs = 57, kAttrRecipients69 = 69, kAttrSentFlag92 = 92;
constexpr ConfigKeyword kKwAddressMode = 18, kKwCopyAttachments = 43, kKwSendFlag3 = 46;
constexpr uint16_t kCipherType = 1;

const char* const kSpecialNames[] = {"*encryp*", "ENCRYPT.OVN", "*packed*", "*orvane*", "ATTRIBS.OVN", nullptr};
// Only these are the packed-attributes attachment; the others are the
// encryption bundle, which must survive a new pack.
const char* const kPackedNames[] = {"*packed*", "*orvane*", "ATTRIBS.OVN", nullptr};
const char kEncryptName[] = "ENCRYPT.OVN";

void toPStr(const char* text, uint8_t out[256]) {
  size_t n = std::strlen(text);
  if (n > kPStrMax) n = kPStrMax;
  out[0] = uint8_t(n);
  std::memcpy(out + 1, text, n);
}

bool inTable(const uint8_t* name, const char* const* table) {
  for (const char* const* t = table; *t; ++t) {
    uint8_t p[256];
    toPStr(*t, p);
    if (intlCompareP(name, p) == 0) return true;
  }
  return false;
}

// The file-name part of an attachment name as a length-prefixed text.
void fileNamePart(const uint8_t* name, uint8_t out[256]) {
  char path[kPStrMax + 1];
  std::memcpy(path, name + 1, name[0]);
  path[name[0]] = '\0';
  mtlNormalizePath(path, out);
}

// Overwrites a buffer that held a key; volatile so the stores stay.
void wipe(void* buffer, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// The encryption key of one send, out of the message for its duration.
struct HeldKey {
  bool present = false;      // the message had attribute 32
  AttrValue value;           // its value as it was (a text)
  uint8_t pstr[256] = {};    // the key as a length-prefixed text
  HeldKey() = default;
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;
  ~HeldKey() { clear(); }
  bool usable() const { return present && value.payload[0] != 0; }
  void clear() {
    wipe(value.payload.data(), value.payload.size());
    wipe(pstr, sizeof pstr);
    present = false;
  }
};

bool isText(const AttrValue& v) {
  return !(v.type & kValListBit) &&
         ((v.type & kValTypeBits) == kValText || (v.type & kValTypeBits) == kValText2 ||
          (v.type & kValTypeBits) == kValAddress);
}

// Takes attribute 32 out of the message.
StatusCode takeKey(MsgHandle m, HeldKey* key) {
  AttrValue v;
  StatusCode st = msgGetRaw(m, kAttrKey, &v);
  if (st == kMsNotFound) return 0;
  if (st) return logErrorAt(kSrc, __LINE__)(st, "read attribute %u", unsigned(kAttrKey));
  key->present = true;
  key->value = v;
  if (isText(v)) std::memcpy(key->pstr, v.payload.data(), size_t(v.payload[0]) + 1);
  wipe(v.payload.data(), v.payload.size());
  // The stored value is inline (no handles): overwriting the entry removes it.
  st = msgSetReplace(m, kAttrKey, nullptr);
  if (st) {
    key->clear();
    return logErrorAt(kSrc, __LINE__)(st, "hold attribute %u", unsigned(kAttrKey));
  }
  return 0;
}

// Gives a message that was not sent its key back.
StatusCode returnKey(MsgHandle m, HeldKey* key) {
  if (!key->present) return 0;
  AttrValue v = key->value;
  StatusCode st = msgSetReplace(m, kAttrKey, &v);
  wipe(v.payload.data(), v.payload.size());
  if (st) return logErrorAt(kSrc, __LINE__)(st, "put back attribute %u", unsigned(kAttrKey));
  return 0;
}

// A store that does not offer an operation (98 while unlocked) keeps no
// data for it: nothing to do.
StatusCode offered(StatusCode st) { return st == kMsjLocked && msjLock() == 0 ? 0 : st; }

// Deep copies of every attribute of `from` into `to`, leaving out the key.
StatusCode copyAttributes(MsgHandle from, MsgHandle to) {
  FieldListIter it;
  if (StatusCode st = msgOpenFieldList(&it, from)) return logErrorAt(kSrc, __LINE__)(st, "load message");
  std::vector<AttrNumber> ids;
  AttrNumber a = 0;
  while (msgFieldListNext(&it, &a) == 0) ids.push_back(a);
  for (AttrNumber id : ids) {
    if (id == kAttrKey) continue;
    AttrValue v;
    StatusCode st = msgGetRaw(from, id, &v);
    if (st == kMsNotFound) continue;
    if (st) return logErrorAt(kSrc, __LINE__)(st, "read attribute %u", unsigned(id));
    AttrValue copy;
    if ((st = valCopy(&v, &copy))) return logErrorAt(kSrc, __LINE__)(st, "copy attribute %u", unsigned(id));
    const bool multi = !(copy.type & kValListBit) && (copy.type & kValTypeBits) == kValMultiText;
    st = multi ? msgSet(to, id, &copy) : msgSetReplace(to, id, &copy);
    if (st) {
      valFree(&copy);
      return logErrorAt(kSrc, __LINE__)(st, "set attribute %u", unsigned(id));
    }
  }
  return 0;
}

// The names of attribute 9 (empty when absent).
StatusCode attachmentNames(MsgHandle m, std::vector<std::vector<uint8_t>>* out) {
  out->clear();
  AttrValue v;
  StatusCode st = msgGetRaw(m, kAttrAttachNames, &v);
  if (st == kMsNotFound) return 0;
  if (st) return st;
  if (!(v.type & kValListBit)) return 0;
  ListHandle l = valGetHandle(v.payload.data());
  uint16_t n = 0;
  if (!l) return 0;
  if ((st = lstCount(l, &n))) return st;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[kPStrMax + 2] = {};
    uint16_t full = 0;
    if ((st = lstGetEx(l, i, e, sizeof e, &full))) return st;
    out->emplace_back(e, e + 1 + e[0]);
  }
  return 0;
}

// Removes the packed-attributes attachment (never the encryption bundle).
StatusCode removePackedOnly(MsgHandle m) {
  std::vector<std::vector<uint8_t>> names;
  if (StatusCode st = attachmentNames(m, &names)) return logErrorAt(kSrc, __LINE__)(st, "attachment names");
  for (const std::vector<uint8_t>& n : names) {
    uint8_t part[256];
    fileNamePart(n.data(), part);
    if (!inTable(part, kPackedNames) || !msgAttachmentExists(m, n.data())) continue;
    if (StatusCode st = msjRemoveAttachment(m, n.data()))
      return logErrorAt(kSrc, __LINE__)(st, "remove '%.*s'", int(n[0]), reinterpret_cast<const char*>(n.data() + 1));
  }
  return 0;
}

StatusCode listCount(MsgHandle m, AttrNumber attr, uint16_t* n) {
  *n = 0;
  AttrValue v;
  StatusCode st = msgGetRaw(m, attr, &v);
  if (st == kMsNotFound) return 0;
  if (st) return st;
  if (!(v.type & kValListBit)) return 0;
  ListHandle l = valGetHandle(v.payload.data());
  return l ? lstCount(l, n) : 0;
}

StatusCode resolveAttribute(MsgHandle m, AttrNumber attr, bool* changed) {
  *changed = false;
  AttrValue v;
  StatusCode st = msgGetRaw(m, attr, &v);
  if (st == kMsNotFound) return 0;
  if (st) return logErrorAt(kSrc, __LINE__)(st, "read attribute %u", unsigned(attr));
  AttrValue copy;
  if ((st = valCopy(&v, &copy))) return logErrorAt(kSrc, __LINE__)(st, "copy attribute %u", unsigned(attr));
  st = drvResolve(&copy, changed);
  if (st == 0 && *changed) {
    st = msgSetReplace(m, attr, &copy);
    if (st == 0) return 0;
  }
  valFree(&copy);
  if (st) return logErrorAt(kSrc, __LINE__)(st, "resolve attribute %u", unsigned(attr));
  return 0;
}

// Multi-part texts rebuilt by the platform's text-rebuild mode.
StatusCode rebuildTexts(MsgHandle m) {
  if (mtlTextRebuildMode() > 1) return 0;
  std::vector<AttrNumber> ids;
  for (const MsgAttrEntry& e : m->attrs)
    if (e.value.type == kValMultiText) ids.push_back(e.attr);
  for (AttrNumber id : ids) {
    AttrValue v;
    if (msgGetRaw(m, id, &v) != 0) continue;
    AttrValue copy;
    StatusCode st = valCopy(&v, &copy);
    if (st == 0) st = mtlPlatformRebuildText(&copy);
    if (st == 0) st = msgSetReplace(m, id, &copy);
    if (st) {
      valFree(&copy);
      return logErrorAt(kSrc, __LINE__)(st, "rebuild attribute %u", unsigned(id));
    }
  }
  return 0;
}

StatusCode infotypeToWire(MsgHandle m) {
  AttrValue v;
  StatusCode st = msgGetRaw(m, kAttrInfotype, &v);
  if (st == kMsNotFound) return 0;
  if (st) return logErrorAt(kSrc, __LINE__)(st, "read attribute %u", unsigned(kAttrInfotype));
  if (!isText(v)) return 0;
  PStrByte name[256];
  std::memcpy(name, v.payload.data(), size_t(v.payload[0]) + 1);
  if ((st = mtlInfotypeToWire(name))) return logErrorAt(kSrc, __LINE__)(st, "infotype");
  AttrValue w;
  valSetText(&w, name, v.type);
  if ((st = msgSetReplace(m, kAttrInfotype, &w))) return logErrorAt(kSrc, __LINE__)(st, "store infotype");
  return 0;
}

// Removes every attachment the store holds for the message.
StatusCode removeAllAttachments(MsgHandle m) {
  ListHandle list = nullptr;
  StatusCode st = msjListAttachments(m, &list);
  if (st == kMsNotFound || (st && offered(st) == 0)) return 0;
  if (st) return logErrorAt(kSrc, __LINE__)(st, "list attachments");
  uint16_t n = 0;
  st = lstCount(list, &n);
  std::vector<std::vector<uint8_t>> names;
  for (uint16_t i = 0; st == 0 && i < n; ++i) {
    uint8_t e[kPStrMax + 2] = {};
    uint16_t full = 0;
    st = lstGetEx(list, i, e, sizeof e, &full);
    if (st == 0) names.emplace_back(e, e + 1 + e[0]);
  }
  memDisposeHandle(list);
  for (size_t i = 0; st == 0 && i < names.size(); ++i) st = msjRemoveAttachment(m, names[i].data());
  if (st) return logErrorAt(kSrc, __LINE__)(st, "remove attachments");
  return 0;
}

}  // namespace

// ---- steps of the send that the pipeline names ---------------------------------------

// A special attachment listed in attribute 9 must be present; an old pack
// goes so that it is made afresh.
StatusCode mtlDropSpecialAttachments(MsgHandle m) {
  std::vector<std::vector<uint8_t>> names;
  if (StatusCode st = attachmentNames(m, &names)) return logErrorAt(kSrc, __LINE__)(st, "attachment names");
  for (const std::vector<uint8_t>& n : names) {
    uint8_t part[256];
    fileNamePart(n.data(), part);
    if (!inTable(part, kSpecialNames)) continue;
    if (!msgAttachmentExists(m, n.data()))
      return logErrorAt(kSrc, __LINE__)(kMtlSpecialMissing, "'%.*s' listed, not present", int(n[0]),
                                         reinterpret_cast<const char*>(n.data() + 1));
    if (msIsNetworkStore()) return 0;
    return removePackedOnly(m);
  }
  return 0;
}

// Attribute 8 within the length limit.
bool mtlTextTooLong(MsgHandle m) {
  AttrValue v;
  if (msgGetRaw(m, kAttrText, &v) != 0) return false;
  if (!msgTextHandle(&v)) return false;
  std::vector<uint8_t> bytes = valBytesOf(v);
  return mtlCountTextChars(bytes.data(), bytes.size()) > kMtlMaxSendText;
}

// Attribute 15: one date-time per attachment name, from the store's records.
StatusCode mtlStampAttachments(MsgHandle m) {
  std::vector<std::vector<uint8_t>> names;
  StatusCode st = attachmentNames(m, &names);
  if (st) return logErrorAt(kSrc, __LINE__)(st, "attachment names");
  AttrValue has;
  if (msgGetRaw(m, kAttrAttachNames, &has) != 0) return 0;
  AttrValue old;
  ListHandle list = nullptr;
  if (msgGetRaw(m, kAttrAttachTimes, &old) == 0 && (old.type & kValListBit) && valGetHandle(old.payload.data())) {
    st = lstDuplicate(&list, valGetHandle(old.payload.data()));
  } else {
    st = lstCreate(kValDateTime, valTypeSize(kValDateTime), 0, &list);
  }
  if (st) return logErrorAt(kSrc, __LINE__)(st, "date-time list");
  uint16_t have = 0;
  st = lstCount(list, &have);
  const uint16_t size = uint16_t(valTypeSize(kValDateTime));
  for (size_t i = 0; st == 0 && i < names.size(); ++i) {
    TimeInterval t = 0;
    st = msgGetAttachmentTime(m, names[i].data(), &t);
    if (st) break;
    AttrValue e;
    valSetTime(&e, kValDateTime, t);
    st = i < have ? lstReplace(list, int32_t(i), e.payload.data(), size)
                  : lstInsert(list, int32_t(i), e.payload.data(), size);
  }
  AttrValue lv;
  if (st == 0) st = valSetList(&lv, list);
  if (st == 0) st = msgSetReplace(m, kAttrAttachTimes, &lv);
  if (st) {
    memDisposeHandle(list);
    return logErrorAt(kSrc, __LINE__)(st, "stamp attachments");
  }
  return 0;
}

// "ENCRYPT.OVN" listed in attribute 9 of an encrypted message.
StatusCode mtlAddEncryptName(MsgHandle m) {
  uint8_t name[256];
  toPStr(kEncryptName, name);
  AttrValue v;
  StatusCode st = msgGetRaw(m, kAttrAttachNames, &v);
  ListHandle list = nullptr;
  if (st == 0 && (v.type & kValListBit) && valGetHandle(v.payload.data())) {
    std::vector<std::vector<uint8_t>> names;
    if ((st = attachmentNames(m, &names))) return logErrorAt(kSrc, __LINE__)(st, "attachment names");
    for (const std::vector<uint8_t>& n : names)
      if (intlCompareP(n.data(), name) == 0) return 0;
    st = lstDuplicate(&list, valGetHandle(v.payload.data()));
  } else if (st == 0 || st == kMsNotFound) {
    st = lstCreate(kValText2, kLstVariable, 0, &list);
  }
  if (st == 0) st = lstInsertPStr(list, -1, name);
  AttrValue lv;
  if (st == 0) st = valSetList(&lv, list);
  if (st == 0) st = msgSetReplace(m, kAttrAttachNames, &lv);
  if (st) {
    if (list) memDisposeHandle(list);
    return logErrorAt(kSrc, __LINE__)(st, "list '%s'", kEncryptName);
  }
  return 0;
}

// The driver normalises the recipients of attributes 1, 4 and 5 in this
// order; the first that it changes ends the walk (*changed true).
StatusCode mtlResolveAddresses(MsgHandle m, bool* changed) {
  *changed = false;
  for (AttrNumber a : {kAttrRecipients1, kAttrRecipients4, kAttrRecipients5}) {
    if (StatusCode st = resolveAttribute(m, a, changed)) return st;
    if (*changed) return 0;
  }
  return 0;
}

StatusCode mtlCopyToPending(void* message, void** out) {
  *out = nullptr;
  auto* m = static_cast<MsgHandle>(message);
  if (!m) return logInternalErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no message");
  MsgHandle copy = nullptr;
  StatusCode st = msgCreateInFolder(m->folder, &copy, nullptr);
  if (st) return logErrorAt(kSrc, __LINE__)(st, "pending copy");
  st = copyAttributes(m, copy);
  if (st == 0) {
    st = offered(msgCopyAttachments(m, copy, 1));
    if (st) logErrorAt(kSrc, __LINE__)(st, "copy attachments");
  }
  if (st) {
    msgDelete(copy);
    return st;
  }
  *out = copy;
  return 0;
}

StatusCode mtlRestoreFromCopy(void* copyMessage, void* message) {
  auto* copy = static_cast<MsgHandle>(copyMessage);
  auto* m = static_cast<MsgHandle>(message);
  if (!copy || !m) return logInternalErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no message");
  FieldListIter it;
  StatusCode st = msgOpenFieldList(&it, m);
  if (st) return logErrorAt(kSrc, __LINE__)(st, "load message");
  // The attachments first: the store's copy refuses to overwrite any.
  if ((st = removeAllAttachments(m))) return st;
  std::vector<AttrNumber> ids;
  for (const MsgAttrEntry& e : m->attrs) ids.push_back(e.attr);
  for (AttrNumber id : ids)
    if ((st = msgSetReplace(m, id, nullptr))) return logErrorAt(kSrc, __LINE__)(st, "clear attribute %u", unsigned(id));
  if ((st = copyAttributes(copy, m))) return st;
  // The message's own embedded objects were never touched; attachments only.
  if ((st = offered(msgCopyAttachments(copy, m, 0)))) return logErrorAt(kSrc, __LINE__)(st, "copy attachments back");
  return 0;
}

StatusCode mtlSendEx(void* message, MtlSendOutcome* outcome) {
  MtlSendOutcome local;
  MtlSendOutcome& out = outcome ? *outcome : local;
  out = MtlSendOutcome{};
  auto* m = static_cast<MsgHandle>(message);
  if (!m) return logInternalErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no message");
  // The store keeps a key in memory only and an empty text in its place: a
  // message whose key did not survive (a restart) would go out unenciphered.
  // It is refused before anything changes.
  {
    MsgAttrEntry ke;
    StatusCode ks = msgFind(m, kAttrKey, &ke, nullptr, 1);
    if (ks != 0 && ks != kMsNotFound) return logErrorAt(kSrc, __LINE__)(ks, "read attribute %u", unsigned(kAttrKey));
    const bool lost = ks == 0 && isText(ke.value) && ke.value.payload[0] == 0;
    wipe(ke.value.payload.data(), ke.value.payload.size());
    if (lost)
      return logTitledError(kSrc, __LINE__, kMtlKeyLost, "Send",
                            "message not sent: it is to be enciphered and its key is no longer known");
  }

  StatusCode result = 0;
  StatusCode aside = 0;    // a session-level status met on the way, the message went on
  StatusCode notSent = 0;  // a session-level failure of the send step itself
  bool sent = false;
  MsgHandle pending = nullptr;
  HeldKey key;

  uint8_t asIs = 0, noPack = 0, mode = 0, force = 0, infotype = 0;
  uint8_t flag1 = 0, flag2 = 0, flag3 = envSettingNumber(kKwSendFlag3) ? 1 : 0;
  const int32_t addressMode = envSettingNumber(kKwAddressMode);

  auto fail = [&](StatusCode st) {
    result = st;
    return st;
  };

  // The steps; the first failure ends them and goes on to the end steps.
  auto steps = [&]() -> StatusCode {
    StatusCode st = 0;
    mtlLoadPlatformSettings();
    if ((st = mtlDropSpecialAttachments(m))) return fail(st);

    const std::string login = mtlLoginName();
    uint8_t sender[256];
    toPStr(login.c_str(), sender);
    AttrValue sv;
    valSetText(&sv, sender, kValAddress);
    if ((st = msgSetReplace(m, kAttrSender, &sv))) {
      logErrorAt(kSrc, __LINE__)(st, "sender");
      return fail(kMtlNoSender);
    }

    bool sendFlag = false;
    if ((st = drvPrepare(m, &sendFlag))) return fail(logErrorAt(kSrc, __LINE__)(st, "prepare"));
    if (!sendFlag) return 0;  // nothing to send now
    if ((st = drvBegin(m))) return fail(logErrorAt(kSrc, __LINE__)(st, "begin"));
    if ((st = drvSetMsgId(m))) return fail(logErrorAt(kSrc, __LINE__)(st, "message reference"));

    uint32_t when = 0;
    st = mtlGetNetworkTime(&when);
    if (st) {
      if (mtlIsMessageError(st)) return fail(logErrorAt(kSrc, __LINE__)(st, "network time"));
      aside = st;
      if (StatusCode ls = localNow(&when)) return fail(logErrorAt(kSrc, __LINE__)(ls, "local time"));
    }
    AttrValue dv;
    valSetTime(&dv, kValDateTime, when);
    if ((st = msgSetReplace(m, kAttrDate, &dv))) {
      logErrorAt(kSrc, __LINE__)(st, "date");
      return fail(kMtlNoDate);
    }

    if (mtlTextTooLong(m)) return fail(logErrorAt(kSrc, __LINE__)(kMtlSendTextTooLong, "text over %u characters",
                                                                unsigned(kMtlMaxSendText)));
    uint16_t names = 0;
    if ((st = listCount(m, kAttrAttachNames, &names))) return fail(logErrorAt(kSrc, __LINE__)(st, "attachments"));
    if (names > kMtlMaxAttachmentNames)
      return fail(logErrorAt(kSrc, __LINE__)(kMtlTooManyAttachments, "%u attachments", unsigned(names)));

    if ((st = msgSetReplaceFalse(m, kAttrWaiting))) return fail(logErrorAt(kSrc, __LINE__)(st, "waiting mark"));
    if (msgGetBool(m, kAttrFileCopy) && (st = drvFileCopy(m)))
      return fail(logErrorAt(kSrc, __LINE__)(st, "file copy"));

    if (drvTransportMode(m, &mode, &force, &infotype)) {
      if (mode == 1) {
        flag1 = 0;
      } else if (mode == 2) {
        flag1 = 1;
      } else if (mode == 3) {
        flag1 = 1;
        flag2 = 1;
      } else {
        return fail(logInternalErrorAt(kSrc, __LINE__)(kMtlBadArgument, "transport mode %u", unsigned(mode)));
      }
    } else {
      noPack = 1;
    }
    if (msgGetBool(m, kAttrAsIs) || addressMode == 1) {
      asIs = 1;
      flag1 = 1;
      flag2 = 0;
    }
    if (addressMode == 2 && !asIs) {
      bool changed = false;
      if ((st = mtlResolveAddresses(m, &changed))) return fail(st);
      if (changed) {
        asIs = 1;
        if (drvSendFlag()) {
          flag1 = 1;
          flag2 = 0;
        }
      }
    }
    if (asIs || noPack) flag3 = 0;
    if (!asIs && !noPack && (st = rebuildTexts(m))) return fail(st);
    if (infotype) {
      if ((st = infotypeToWire(m))) return fail(st);
      if ((st = drvTagCharsetOut(m))) return fail(logErrorAt(kSrc, __LINE__)(st, "character sets"));
    }
    if ((st = mtlStampAttachments(m))) return fail(st);
    if (key.usable() && !asIs) {
      mode = 1;
      flag1 = 0;
    }
    if (!asIs && !noPack) {
      st = mtlPackToAttachmentEx(m, int16_t(mode), int16_t(force), infotype ? 0 : 1);
      if (st) return fail(logErrorAt(kSrc, __LINE__)(st, "pack"));
    } else if (asIs && (st = removePackedOnly(m))) {
      return fail(st);
    }
    const bool encrypted = msgGetBool(m, kAttrEncrypted);
    if (encrypted && (st = mtlAddEncryptName(m))) return fail(st);
    if (key.usable() && !encrypted) {
      st = msgEncrypt(m, kCipherType, reinterpret_cast<const char*>(key.pstr), 0, 0);
      if (st) return fail(logErrorAt(kSrc, __LINE__)(st, "encrypt"));
      flag2 = 1;
    }

    st = drvSend(m, pending, flag1, flag2, flag3);
    if (st == 0) {
      sent = true;
    } else if (mtlIsMessageError(st)) {
      return fail(logErrorAt(kSrc, __LINE__)(st, "send"));
    } else {
      // The driver keeps nothing: the message waits here for a later attempt.
      notSent = logErrorAt(kSrc, __LINE__)(st, "send, session");
    }
    return 0;
  };

  if (StatusCode st = dirInit()) {
    // Nothing was changed yet: the message stays as it is.
    logErrorAt(kSrc, __LINE__)(st, "directory services");
    if (StatusCode es = drvEnd()) logErrorAt(kSrc, __LINE__)(es, "end");
    return st;
  }
  // The key is held before the pending copy is made so that no copy has it.
  if (StatusCode st = takeKey(m, &key)) return st;
  {
    void* p = nullptr;
    if (StatusCode st = mtlCopyToPending(m, &p)) {
      returnKey(m, &key);
      return st;
    }
    pending = static_cast<MsgHandle>(p);
  }

  gFiled = FiledCopy{};
  gFiled.sending = true;
  steps();
  gFiled.sending = false;

  // End steps.
  if (StatusCode es = drvEnd()) {
    logErrorAt(kSrc, __LINE__)(es, "end");
    if (sent) {
      if (aside == 0) aside = es;  // the message is on its way: a warning, not a failure
    } else if (result == 0 && aside == 0 && notSent == 0) {
      result = es;
    }
  }
  bool keepPending = false;
  if (!sent && (result != 0 || notSent != 0)) {
    if (StatusCode rs = mtlRestoreFromCopy(pending, m)) {
      // The pending copy is the message as it was: it stays in the folder.
      logErrorAt(kSrc, __LINE__)(rs, "restore; the copy is kept");
      keepPending = true;
    }
  }
  if (!sent && gFiled.made) {
    FolderRef f;
    f.id = gFiled.folder;
    MsgId id;
    std::copy(gFiled.id.begin(), gFiled.id.end(), id.bytes.begin());
    if (StatusCode fs = msgDeleteById(f, id)) logErrorAt(kSrc, __LINE__)(fs, "file copy of an unsent message");
  }
  gFiled = FiledCopy{};
  if (!sent) returnKey(m, &key);
  // A kept copy stands for the message: it must not go out unenciphered later.
  if (keepPending) returnKey(pending, &key);
  key.clear();
  if (result == 0 && notSent != 0) result = notSent;

  StatusCode ds = 0;
  if (keepPending) {
    ds = msgClose(pending);
  } else {
    ds = msgDelete(pending);
  }
  if (ds) {
    logErrorAt(kSrc, __LINE__)(ds, "pending copy");
    if (sent) {
      if (aside == 0) aside = ds;
    } else if (result == 0) {
      result = ds;
    }
  }
  out.sent = sent;
  out.warning = sent ? aside : 0;
  return result;
}

StatusCode mtlSend(void* message) {
  MtlSendOutcome o;
  StatusCode st = mtlSendEx(message, &o);
  if (o.sent && o.warning) logAt(kSrc, __LINE__)(1, "Send", "message sent; status %u on the way", unsigned(o.warning));
  return st;
}

StatusCode mtlFileCopy(void* message) {
  auto* m = static_cast<MsgHandle>(message);
  if (!m) return logInternalErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no message");
  AttrValue fv;
  StatusCode st = msgGetRaw(m, kAttrCopyFolder, &fv);
  if (st) return logErrorAt(kSrc, __LINE__)(st, "copy folder");
  if (!isText(fv)) return logErrorAt(kSrc, __LINE__)(kMtlCopyFolderMissing, "copy folder not a name");
  FolderRef folder;
  if ((st = fdrFindByName(fv.payload.data(), &folder))) {
    if (st != kMsNotFound) return logErrorAt(kSrc, __LINE__)(st, "find folder");
    return logErrorAt(kSrc, __LINE__)(kMtlCopyFolderMissing, "folder '%.*s'", int(fv.payload[0]),
                                      reinterpret_cast<const char*>(fv.payload.data() + 1));
  }
  if (folder.id == kFolderOutbox) return 0;

  MsgHandle copy = nullptr;
  MsgId id;
  if ((st = msgCreateInFolder(folder, &copy, &id))) return logErrorAt(kSrc, __LINE__)(st, "new message");
  auto build = [&]() -> StatusCode {
    StatusCode s = copyAttributes(m, copy);
    if (s) return s;
    if (envSettingNumber(kKwCopyAttachments)) {
      if ((s = msgCopyAttachments(m, copy, 0))) return logErrorAt(kSrc, __LINE__)(s, "copy attachments");
      if ((s = msgStoreNewAttachments(copy))) return logErrorAt(kSrc, __LINE__)(s, "store attachments");
    } else if ((s = msgSetReplace(copy, kAttrAttachRecords, nullptr))) {
      return logErrorAt(kSrc, __LINE__)(s, "drop attachment records");
    }
    for (AttrNumber a : {kAttrSentFlag47, kAttrSentFlag92, kAttrFileCopy})
      if ((s = msgSetReplaceFalse(copy, a))) return logErrorAt(kSrc, __LINE__)(s, "attribute %u", unsigned(a));
    if ((s = msgSetReplace(copy, kAttrCopyFolder, nullptr))) return logErrorAt(kSrc, __LINE__)(s, "copy folder");
    AttrValue sv;
    if (msgGetRaw(copy, kAttrSender, &sv) == 0) {
      PStrByte user[256] = {};
      if ((s = mtlGetUserIfReady(user))) return logErrorAt(kSrc, __LINE__)(s, "user name");
      if (user[0]) {
        AttrValue uv;
        valSetText(&uv, user, kValAddress);
        if ((s = msgSet(copy, kAttrSender, &uv))) return logErrorAt(kSrc, __LINE__)(s, "sender");
      }
    }
    return 0;
  };
  if ((st = build())) {
    msgDelete(copy);
    return st;
  }
  if ((st = msgRelease(copy, &id))) return logErrorAt(kSrc, __LINE__)(st, "store the copy");
  if (gFiled.sending) {
    gFiled.made = true;
    gFiled.folder = folder.id;
    gFiled.id.assign(id.bytes.begin(), id.bytes.end());
  }
  if ((st = postEvent(id.bytes.data(), folder.id))) return logErrorAt(kSrc, __LINE__)(st, "message event");
  return 0;
}

namespace {

// The waiting messages of the Outbox, in folder order; `visit` returns true
// to stop the walk.
template <typename Visit>
StatusCode walkOutbox(Visit visit) {
  FolderRef outbox;
  outbox.id = kFolderOutbox;
  FolderHandle f = nullptr;
  StatusCode st = fdrGetHandle(outbox, &f);
  if (st) return logErrorAt(kSrc, __LINE__)(st, "open the Outbox");
  ListHandle ids = nullptr;
  st = fdrGetMessageIdList(f, &ids);
  std::vector<MsgId> all;
  uint16_t n = 0;
  if (st == 0) st = lstCount(ids, &n);
  for (uint16_t i = 0; st == 0 && i < n; ++i) {
    MsgId id;
    st = lstGet(ids, i, id.bytes.data());
    if (st == 0) all.push_back(id);
  }
  if (ids) memDisposeHandle(ids);
  fdrRelease(f);
  if (st) return logErrorAt(kSrc, __LINE__)(st, "Outbox messages");
  for (const MsgId& id : all) {
    MsgHandle m = nullptr;
    if ((st = msgGetHandle(&m, id, outbox))) return logErrorAt(kSrc, __LINE__)(st, "open a waiting message");
    if (!msgGetBool(m, kAttrWaiting)) {
      msgClose(m);
      continue;
    }
    bool stop = false;
    st = visit(m, &stop);  // visit releases m
    if (st || stop) return st;
  }
  return 0;
}

}  // namespace

StatusCode mtlCountPendingSends(uint16_t* count) {
  *count = 0;
  if (mtlNetLoaded() != 0) return 0;
  if (StatusCode st = drvPendingHook()) return logErrorAt(kSrc, __LINE__)(st, "pending hook");
  return walkOutbox([&](MsgHandle m, bool*) {
    ++*count;
    return msgClose(m);
  });
}

StatusCode mtlSendPending() {
  if (mtlNetLoaded() != 0) return kMtlNotFound;
  bool found = false;
  StatusCode st = walkOutbox([&](MsgHandle m, bool* stop) -> StatusCode {
    found = true;
    *stop = true;
    StatusCode s = msgSetReplace(m, kAttrRecipients69, nullptr);
    if (s) {
      msgClose(m);
      return logErrorAt(kSrc, __LINE__)(s, "attribute %u", unsigned(kAttrRecipients69));
    }
    s = mtlSend(m);
    if (s == 0) return msgDeleteSent(m);
    if (mtlIsMessageError(s)) {
      // This message cannot go: it stays, no longer waiting, and the scan
      // ends with the status of that change (the send's failure is logged).
      StatusCode c = msgSetReplaceFalse(m, kAttrWaiting);
      StatusCode r = msgClose(m);
      return c ? c : r;
    }
    // The session failed: the message stays waiting for a later attempt.
    msgClose(m);
    return s;
  });
  if (st == 0 && !found) return kMtlNotFound;
  return st;
}

#else  // without the store layer nothing can be sent

StatusCode mtlSend(void*) { return kMtlNoStore; }
StatusCode mtlSendEx(void*, MtlSendOutcome* outcome) {
  if (outcome) *outcome = MtlSendOutcome{};
  return kMtlNoStore;
}
StatusCode mtlCopyToPending(void*, void** out) {
  *out = nullptr;
  return kMtlNoStore;
}
StatusCode mtlRestoreFromCopy(void*, void*) { return kMtlNoStore; }
StatusCode mtlFileCopy(void*) { return kMtlNoStore; }
StatusCode mtlCountPendingSends(uint16_t* count) {
  *count = 0;
  return kMtlNoStore;
}
StatusCode mtlSendPending() { return kMtlNoStore; }

#endif
