// The transmit side of the transport driver: the steps DEROZ's send runs
// for every outgoing message (prepare, begin, message reference, file
// copy, transport mode, send, end), the envelope and body parts of the new
// network message, and the hooks the store layer and DEROZ ask.
//
// A send builds the message in the sender's own "General": a new envelope
// (one at a time, its id kept here from begin to end), the body-part list
//
//   part 0        the text (class '2'), or the placeholder text when the
//                 text travels as the attachment "orvane.txt"
//   parts 1..n    the attachments in the order of attribute 9 (class '0')
//   part n+1      "orvane.txt", creator "OrvaneMail", format 3841, when
//                 the text travels as an attachment
//
// then the envelope record (classic mode) or fields (extended mode) and
// the recipients, the text and the attachment parts; the mail service
// delivers it, and the sender's own copy in "General" is disposed of as a
// received message would be.
#include <cstring>
#include <string>
#include <vector>

#include "attr.h"
#include "deroz.h"
#include "dir.h"
#include "env.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "msjmp.h"
#include "mtlpack.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "tm.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pkoxmitsend.cpp";

constexpr uint16_t kAttrTo = 1, kAttrSender = 2, kAttrSubject = 3, kAttrCc = 4, kAttrBcc = 5, kAttrReceipt = 10,
                   kAttrAttachments = 9, kAttrInReplyTo = 16, kAttrDate = 18, kAttrType = 19, kAttrWaiting = 25,
                   kAttrOwnProduct = 27, kAttrPriority = 29, kAttrSecret = 32, kAttrTrailing = 33,
                   kAttrEncrypted = 35, kAttrReference = 36, kAttrAllow87 = 87;
constexpr size_t kSubjectMax = 63;
constexpr size_t kReferenceMax = 10;
constexpr uint32_t kTextAsAttachmentSize = 6144;
constexpr StatusCode kNoTo = 1111;
constexpr StatusCode kTooManyNames = 1149;
constexpr uint16_t kOwnTextFormat = 3841;
constexpr int16_t kDeliveryTexts = 923;
constexpr int kPlaceholderText = 17;
const char kGeneral[] = "General";
const char kTextPartName[] = "orvane.txt";
const char kCreator[] = "OrvaneMail";  // 10 bytes, no terminator

// The id of the open new envelope; empty when none is open.
std::string gEnvelope;
// The service's submission key of the message being sent, and whether an
// earlier attempt, stopped before its end, sent it already (the envelope
// is then that attempt's, and *gCopyLeft says its sender's copy still
// lies in "General").
std::string gKey;
bool gSentBefore = false;
bool gCopyLeft = false;

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

bool usable() {
  const PkoSessionState& s = pkoState();
  return s.mailAlive && s.apiReady;
}

bool isTextType(uint16_t type) {
  const uint16_t t = type & kValTypeBits;
  return (type & kValListBit) == 0 && (t == kValText || t == kValText2 || t == kValAddress);
}

std::string textOf(const AttrValue& v) { return std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]); }

bool boolAttr(MsgHandle msg, uint16_t attr) {
  AttrValue v;
  return msgGetRaw(msg, attr, &v) == 0 && v.type == kValBool && pmsBoolOf(v);
}

void putField(pko::ClassicEnvelope& env, size_t at, size_t size, const std::string& text) {
  std::memset(env.data() + at, 0, size);
  std::memcpy(env.data() + at, text.data(), std::min(text.size(), size - 1));
}

// The 18-byte form of a message id text that the body-part streams take.
std::array<uint8_t, 18> idBytes(const std::string& id) {
  std::array<uint8_t, 18> b{};
  std::memcpy(b.data(), id.data(), std::min(id.size(), kMsgIdNetTextMax));
  return b;
}

// The elements of a list value (or the single value) as texts.
StatusCode textsOf(const AttrValue& v, std::vector<std::string>& out) {
  out.clear();
  if ((v.type & kValListBit) == 0) {
    if (isTextType(v.type)) out.push_back(textOf(v));
    return 0;
  }
  std::vector<AttrValue> elements;
  if (StatusCode st = pmsenv::listElements(v, elements)) return st;
  for (const AttrValue& e : elements) out.push_back(textOf(e));
  return 0;
}

// The attachment names of attribute 9 (none: empty).
StatusCode attachmentNames(MsgHandle msg, std::vector<std::string>& out) {
  out.clear();
  AttrValue v;
  StatusCode st = msgGetRaw(msg, kAttrAttachments, &v);
  if (st == kPkoNotFound) return 0;
  if (st) return logCode(st, __LINE__);
  if ((st = textsOf(v, out))) return internal(st, __LINE__);
  return 0;
}

// An address value as a list handle of address texts (*made: a list made
// here, which the caller frees).
StatusCode addressList(const AttrValue& v, ListHandle* list, bool* made) {
  *list = nullptr;
  *made = false;
  if (v.type & kValListBit) {
    *list = valGetHandle(v.payload.data());
    return 0;
  }
  if (!isTextType(v.type)) return 0;
  if (StatusCode st = lstCreate(int16_t(kValAddress), kLstVariable, 0, list)) return internal(st, __LINE__);
  *made = true;
  if (StatusCode st = lstInsertPStr(*list, -1, v.payload.data())) {
    memDisposeHandle(*list);
    *list = nullptr;
    *made = false;
    return internal(st, __LINE__);
  }
  return 0;
}

// ---- the submission key ----------------------------------------------------------------

void mix(uint64_t& h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
}
void mixNumber(uint64_t& h, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  mix(h, b, 4);
}
void mixText(uint64_t& h, const std::string& t) {
  mixNumber(h, uint32_t(t.size()));
  mix(h, reinterpret_cast<const uint8_t*>(t.data()), t.size());
}

// An attribute's value into the digest, by its contents (never a handle).
void mixAttr(uint64_t& h, MsgHandle msg, uint16_t attr) {
  mixNumber(h, attr);
  AttrValue v;
  if (msgGetRaw(msg, attr, &v) != 0) {
    mixNumber(h, 0xFFFFFFFFu);
    return;
  }
  mixNumber(h, v.type);
  const uint16_t type = v.type & kValTypeBits;
  if (v.type & kValListBit) {
    std::vector<std::string> texts;
    if (textsOf(v, texts) == 0)
      for (const std::string& t : texts) mixText(h, t);
  } else if (isTextType(v.type)) {
    mixText(h, textOf(v));
  } else if (type == kValLongText || type == kValMultiText) {
    const std::vector<uint8_t> bytes = valBytesOf(v);
    mixText(h, std::string(bytes.begin(), bytes.end()));
  } else if (type == kValDateTime) {
    mixNumber(h, uint32_t(valLongOf(v)));
  }
}

std::string hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// A key the service keeps of an Outbox message while it is sent: the
// message's place in the local store (folder and id: the file store never
// hands an id of a folder out twice), its date and a digest of its subject,
// recipients and text, which tell apart two messages that a store made anew
// gave the same id. A send records two: the message as it stands at begin
// (as the store holds it until it is sent) and as it goes out (dated, as
// the store keeps it after the send), so a later attempt finds one of them
// whichever side of the store's write a stop fell on.
std::string submissionKey(MsgHandle msg) {
  uint8_t place[8] = {};
  for (int i = 0; i < 4; ++i) {
    place[i] = uint8_t(msg->folder.id >> (8 * (3 - i)));
    place[4 + i] = uint8_t(msg->folder.second >> (8 * (3 - i)));
  }
  uint32_t date = 0;
  AttrValue d;
  if (msgGetRaw(msg, kAttrDate, &d) == 0 && (d.type & kValTypeBits) == kValDateTime) date = uint32_t(valLongOf(d));
  uint64_t h = 1469598103934665603ull;
  for (uint16_t attr : {kAttrSubject, kAttrTo, kAttrCc, kAttrBcc, uint16_t(8)}) mixAttr(h, msg, attr);
  uint8_t tail[12] = {};
  for (int i = 0; i < 4; ++i) tail[i] = uint8_t(date >> (8 * (3 - i)));
  for (int i = 0; i < 8; ++i) tail[4 + i] = uint8_t(h >> (8 * (7 - i)));
  return "K" + hex(place, sizeof place) + "-" + hex(msg->id.bytes.data(), msg->id.bytes.size()) + "-" +
         hex(tail, sizeof tail);
}

// ---- body parts -----------------------------------------------------------------------

}  // namespace

StatusCode pkoxmitWriteChunk(uintptr_t context, const uint8_t* bytes, uint16_t count, uint16_t* taken) {
  auto* stream = reinterpret_cast<StreamHandle*>(context);
  *taken = 0;
  if (count == 0) return 0;
  return pmsStreamWrite(stream, bytes, count, taken);
}

namespace {

pko::BodyPartInfo partInfo(uint8_t part, uint16_t partClass, uint16_t format, const std::string& name,
                           const char* creator) {
  PmsPartInfo info;
  info.mark = 1;
  info.part = part;
  info.partClass = partClass;
  info.format = format;
  info.name = name;
  if (creator) std::memcpy(info.tag.data(), creator, info.tag.size());
  pko::BodyPartInfo out{};
  pmsPartInfoToBytes(info, out.data());
  return out;
}

// Attachment i (from 0) travels as body part i+1; there are ten at most.
}  // namespace

int pkoxmitPartIndex(size_t attachment) { return attachment < 10 ? int(attachment + 1) : -1; }

// The attachment's name as it travels: its file-name part.
std::string partName(const std::string& name) {
  PStrByte out[256] = {};
  mtlNormalizePath(name.c_str(), out);
  return pelkoint::fromPStr(out);
}

namespace {

// ---- posting as pending ------------------------------------------------------------------

// DEROZ's copy of the message waits in the Outbox (attribute 25) for a later
// send. It is written and moved through the store itself: the store layer
// would take a waiting Outbox message for one to send, not to keep. The
// copy holds no key (DEROZ keeps it aside while it sends).
}  // namespace

StatusCode pkoxmitPostPending(MsgHandle msg) {
  void* p = nullptr;
  if (StatusCode st = mtlCopyToPending(msg, &p)) return internal(st, __LINE__);
  auto* copy = static_cast<MsgHandle>(p);
  StatusCode st = msgSetReplaceTrue(copy, kAttrWaiting);
  if (st == 0 && (st = msjWriteMessage(copy)) == 0) copy->flags &= uint8_t(~(kMsgNew | kMsgChanged));
  if (st) {
    msgDelete(copy);
    return internal(st, __LINE__);
  }
  if (copy->folder.id == kFolderOutbox) return msgRelease(copy, nullptr);
  FolderRef outbox;
  outbox.id = kFolderOutbox;
  outbox.second = copy->folder.second;
  MsgId moved;
  // The store releases the message with the move.
  if ((st = msjMoveMessage(copy, outbox, &moved))) {
    msgDelete(copy);
    return internal(st, __LINE__);
  }
  return 0;
}

namespace {

// ---- the envelope -------------------------------------------------------------------------

StatusCode putClassic(MsgHandle msg, uint16_t attr, const AttrValue& v, pko::ClassicEnvelope& env) {
  const PkoSessionState& s = pkoState();
  switch (attr) {
    case kAttrSender:
      // The service knows the sender by the session: whatever the attribute
      // holds, the envelope names the login.
      putField(env, 0, 64, s.savedLogin);
      return 0;
    case kAttrTo:
    case kAttrCc:
    case kAttrBcc:
      return pkoxmitRecipients(msg, attr, &v);
    case kAttrSubject:
      if (isTextType(v.type)) putField(env, 128, kSubjectMax + 1, textOf(v));
      return 0;
    case kAttrReceipt:
      if (v.type == kValBool && pmsBoolOf(v)) env[449] = 'Y';
      return 0;
    case kAttrDate: {
      if ((v.type & kValTypeBits) != kValDateTime) return 0;
      const uint32_t local = uint32_t(valLongOf(v));
      NetTimeRecord t;
      if (StatusCode st = pnetTimeFromLocal(&local, &t)) return internal(st, __LINE__);
      netTimeToBytes(t, env.data() + 963);
      return 0;
    }
    case kAttrReference:
      putField(env, 984, 14, gEnvelope);
      return 0;
    default:
      return 0;
  }
}

StatusCode putOne(MsgHandle msg, uint16_t attr, pko::ClassicEnvelope& env) {
  AttrValue v;
  StatusCode st = msgGetRaw(msg, attr, &v);
  if (st == kPkoNotFound) return 0;
  if (st) return logCode(st, __LINE__);
  const PkoSessionState& s = pkoState();
  if (!s.extended) return putClassic(msg, attr, v, env);
  bool carry = false;
  if ((st = pkoxmitMustCarry(msg, attr, &v, &carry))) return st;
  if (!carry) return 0;
  AttrValue login;
  const AttrValue* value = &v;
  if (attr == kAttrSender) {
    // As in classic mode the sender is the login, never what the message says.
    PStrByte name[256];
    pelkoint::toPStr(s.savedLogin, name);
    valSetText(&login, name, kValAddress);
    value = &login;
  }
  if ((st = pmsPutEnvelope(msg, attr, value, 1, s.session, s.savedLogin, kGeneral, gEnvelope)))
    return internal(st, __LINE__);
  return 0;
}

}  // namespace

StatusCode pkoxmitStoreNewEnvelope(const pko::ClassicEnvelope& env) {
  const PkoSessionState& s = pkoState();
  StatusCode st = 0;
  if (s.extended) {
    uint16_t flag = 1;
    st = pkoapiStoreNewMailEnvelope(s.session, s.savedLogin, kGeneral, gEnvelope, flag);
  } else {
    st = pkoapiStoreMailEnvelope(s.session, s.savedLogin, kGeneral, gEnvelope, env);
  }
  return st ? internal(st, __LINE__) : 0;
}

namespace {

}  // namespace

// ---- 5.142: envelope, recipients, attachments ----------------------------------------------

StatusCode pkoxmitMustCarry(MsgHandle msg, uint16_t attr, const AttrValue* value, bool* carry) {
  *carry = false;
  const uint16_t type = value->type & kValTypeBits;
  if (type == kValEmpty || attr == kAttrAttachments) return 0;
  if (value->type == kValBool && !pmsBoolOf(*value)) return 0;
  bool isDefault = false;
  if (StatusCode st = mtlIsDefaultValue(msg, attr, &isDefault, 0)) return internal(st, __LINE__);
  if (isDefault && !(attr == kAttrPriority && pkoState().extended)) return 0;
  if (attr == kAttrTrailing && !boolAttr(msg, kAttrAllow87)) return 0;
  if ((value->type & kValListBit) == 0 && (type == kValLongText || type == kValMultiText) &&
      valBytesOf(*value).empty())
    return 0;
  uint8_t travels = 0;
  if (attrGetProperty(attr, kAttrPropTransport, &travels) != 0) return 0;
  *carry = travels != 0;
  return 0;
}

StatusCode pkoxmitRecipients(MsgHandle msg, uint16_t attr, const AttrValue* value) {
  (void)msg;
  const uint8_t kind = attr == kAttrTo ? 1 : attr == kAttrCc ? 2 : 3;
  ListHandle list = nullptr;
  bool made = false;
  if (StatusCode st = addressList(*value, &list, &made)) return st;
  ListHandle names = nullptr;
  StatusCode st = pkoxmitAddrToNames(list, &names, 1);
  if (made) memDisposeHandle(list);
  if (st) return st;
  uint16_t n = 0;
  lstCount(names, &n);
  if (n == 0 && attr == kAttrTo) {
    memDisposeHandle(names);
    return logCode(kNoTo, __LINE__);
  }
  const PkoSessionState& s = pkoState();
  for (uint16_t i = 0; i < n && st == 0; ++i) {
    PStrByte p[256] = {};
    uint16_t length = 0;
    if ((st = lstGetEx(names, i, p, sizeof p, &length))) {
      st = internal(st, __LINE__);
      break;
    }
    std::string name = pelkoint::fromPStr(p);
    pkoxmitTrimBeforeBracket(name);
    pkoxmitQuoteName(name);
    if ((st = pkoapiStoreMailRecipient(s.session, gEnvelope, kind, name))) st = internal(st, __LINE__);
  }
  memDisposeHandle(names);
  return st;
}

StatusCode pkoxmitStoreEnvelope(MsgHandle msg, pko::ClassicEnvelope& env) {
  FieldListIter it;
  if (StatusCode st = msgOpenFieldList(&it, msg)) return internal(st, __LINE__);
  std::vector<uint16_t> attrs;
  AttrNumber a = 0;
  while (msgFieldListNext(&it, &a) == 0) attrs.push_back(a);
  for (uint16_t attr : attrs) {
    if (!pkoxmitIsEnvelopeAttr(attr)) continue;
    if (StatusCode st = putOne(msg, attr, env)) return st;
  }
  const PkoSessionState& s = pkoState();
  if (s.extended)
    if (StatusCode st = pmsPutNewEnvelope(msg, s.session, s.savedLogin, kGeneral, gEnvelope))
      return internal(st, __LINE__);
  return pkoxmitStoreNewEnvelope(env);
}

StatusCode pkoxmitWriteAttachments(MsgHandle msg, const PStrByte* name, uint16_t part) {
  const std::array<uint8_t, 18> id = idBytes(gEnvelope);
  StreamHandle stream = kPmsNoStream;
  if (StatusCode st = pmsStreamOpen(kGeneral, id.data(), part, 2, &stream)) return internal(st, __LINE__);
  AttachmentInfo record;
  StatusCode st = msgReadAttachment(msg, name, pkoxmitWriteChunk, reinterpret_cast<uintptr_t>(&stream), &record);
  if (st) st = internal(st, __LINE__);
  const StatusCode closed = pmsStreamClose(&stream);
  if (st == 0 && closed) st = internal(closed, __LINE__);
  return st;
}

// ---- 5.140: the send steps -----------------------------------------------------------------

StatusCode pkoxmitPrepare(void* message, bool* goOn) {
  *goOn = true;
  if (pkoSharedMode()) return 0;
  PkoSessionState& s = pkoState();
  if (!s.mailAlive && s.reconnectAllowed) pelko_try_mail_reconnect();
  if (usable()) return 0;
  *goOn = false;
  return pkoxmitPostPending(static_cast<MsgHandle>(message));
}

StatusCode pkoxmitBegin(void* message) {
  PkoSessionState& s = pkoState();
  if (!usable() && !(s.reconnectAllowed && pelko_try_mail_reconnect() == 0 && usable()))
    return logErrorAt(kSrc, __LINE__)(kPkoMailUnreachable, nullptr);
  if (pkoSharedMode()) return 0;
  if (!gEnvelope.empty()) return logCode(kPkoNotBuilt, __LINE__);
  gKey.clear();
  gSentBefore = gCopyLeft = false;
  if (message) {
    // An attempt stopped after the service took the message must not send
    // it again; one stopped before leaves an envelope that never went out.
    const std::string key = submissionKey(static_cast<MsgHandle>(message));
    std::string id;
    uint16_t state = pko::kSubmissionNotSent;
    StatusCode st = pkoapiFindMailSubmission(s.session, key, id, state);
    if (st == 0 && state != pko::kSubmissionNotSent) {
      logAt(kSrc, __LINE__)(1, nullptr, "Message already sent as %s", id.c_str());
      gEnvelope = id;
      gKey = key;
      gSentBefore = true;
      gCopyLeft = state == pko::kSubmissionCopyLeft;
      return 0;
    }
    if (st == 0) st = pkoapiForgetMailSubmission(s.session, key);
    if (st != 0 && st != kPkoNotFound) return st;
    gKey = key;
  }
  for (int attempt = 0;; ++attempt) {
    std::string id;
    const pko::Result r = pko::PkoInitNewMailEnvelope(s.session, id);
    if (r == pko::kOk) {
      gEnvelope = id;
      // Without the record the send goes as it always did; only a stop in
      // it could then send it twice.
      if (!gKey.empty() && pkoapiRecordMailSubmission(s.session, gKey, id)) gKey.clear();
      return 0;
    }
    logAt(kSrc, __LINE__)(1, nullptr, "PkoInitNewMailEnvelope %d", static_cast<int>(r));
    if (r == pko::kEnvelopeRefused) return logCode(kMtlNilHandle, __LINE__);
    if (attempt == 0 && s.reconnectAllowed && pelko_try_mail_reconnect() == 0) continue;
    // DEROZ keeps the message waiting on this session-level failure: it is
    // not posted again here, which would send it twice.
    s.mailAlive = false;
    return logErrorAt(kSrc, __LINE__)(kPkoMailUnreachable, nullptr);
  }
}

StatusCode pkoxmitSetMsgIdAttr(void* message) {
  auto* msg = static_cast<MsgHandle>(message);
  const bool shared = pkoSharedMode();
  if (!shared) {
    if (!usable() || gEnvelope.empty()) return 0;
    AttrValue v;
    StatusCode st = msgGetRaw(msg, kAttrReference, &v);
    if (st != 0 && st != kPkoNotFound) return logCode(st, __LINE__);
    if (st == kPkoNotFound || pmsenv::isEmpty(&v)) {
      PStrByte text[256];
      pelkoint::toPStr(gEnvelope.substr(0, kReferenceMax), text);
      AttrValue ref;
      valSetText(&ref, text);
      if ((st = msgSetReplace(msg, kAttrReference, &ref))) return internal(st, __LINE__);
    }
  }
  AttrValue reply;
  StatusCode st = msgGetRaw(msg, kAttrInReplyTo, &reply);
  if (st != 0 && st != kPkoNotFound) return logCode(st, __LINE__);
  if (st == 0 && !pmsenv::isEmpty(&reply)) return 0;
  AttrValue ref;
  st = msgGetRaw(msg, kAttrReference, &ref);
  if (st == kPkoNotFound) return kPkoNotFound;
  if (st) return logCode(st, __LINE__);
  AttrValue copy;
  if ((st = valCopy(&ref, &copy))) return internal(st, __LINE__);
  if ((st = msgSetReplace(msg, kAttrInReplyTo, &copy))) {
    valFree(&copy);
    return internal(st, __LINE__);
  }
  return 0;
}

StatusCode pkoxmitFileCopy(void* message) {
  // The attempt that sent the message made its file copy before it sent.
  if (gSentBefore) return 0;
  return usable() ? mtlFileCopy(message) : 0;
}

bool pkoxmitTransportMode(void* message, uint8_t* mode, uint8_t* pack, uint8_t* convert) {
  auto* msg = static_cast<MsgHandle>(message);
  *mode = 0;
  *pack = 0;
  *convert = 0;
  uint8_t platform = 0;
  if (StatusCode st = mtlGetPlatformFlag(&platform)) {
    internal(st, __LINE__);
    return false;
  }
  const PkoSessionState& s = pkoState();
  if (pkoSharedMode()) {
    AttrValue secret;
    if (msgGetRaw(msg, kAttrSecret, &secret) == 0 || boolAttr(msg, kAttrEncrypted)) return false;
    if (!envPackingSetting()) return false;
    *mode = 3;
    *pack = 1;
    return true;
  }
  *pack = 1;
  *convert = 1;
  if (s.extended) *mode = envPackingSetting() ? 3 : 2;
  else *mode = platform ? 2 : 1;
  return true;
}

bool pkoxmitSendFlag() { return true; }

StatusCode pkoxmitCheckSize(MsgHandle msg, bool* textAsAttachment, bool header) {
  *textAsAttachment = false;
  if (!envTextSizeCheck() || boolAttr(msg, kAttrEncrypted)) return 0;
  uint32_t size = 0;
  if (StatusCode st = pmsMsgSize(msg, &size, header)) return internal(st, __LINE__);
  *textAsAttachment = size >= kTextAsAttachmentSize;
  return 0;
}

// Shared mode: the message already lies in a network folder; it is brought
// into its sending form there, its new attachments stored, and sent from
// where it is.
StatusCode pkoxmitSendStored(MsgHandle msg, MsgHandle /*pending*/, bool pack, bool header, bool textAsAttachment) {
  // Attributes that do not travel go; address lists become network names.
  std::vector<uint16_t> drop, lists;
  for (const MsgAttrEntry& e : msg->attrs) {
    if ((e.value.type & kValTypeBits) == kValEmpty) continue;
    if (e.attr == 144) {
      drop.push_back(e.attr);
      continue;
    }
    uint8_t travels = 1;
    if (e.attr != 20 && attrGetProperty(e.attr, kAttrPropTransport, &travels) == 0 && !travels) {
      drop.push_back(e.attr);
      continue;
    }
    if (e.value.type == uint16_t(kValListBit | kValAddress)) lists.push_back(e.attr);
  }
  for (uint16_t a : drop) {
    AttrValue none;
    valSetEmpty(&none);
    if (StatusCode st = msgSetReplace(msg, a, &none)) return internal(st, __LINE__);
  }
  for (uint16_t a : lists) {
    AttrValue v;
    if (StatusCode st = msgGetRaw(msg, a, &v)) return internal(st, __LINE__);
    ListHandle names = nullptr;
    if (StatusCode st = pkoxmitAddrToNames(valGetHandle(v.payload.data()), &names, 1)) return internal(st, __LINE__);
    AttrValue made;
    if (StatusCode st = valSetList(&made, names)) {
      memDisposeHandle(names);
      return internal(st, __LINE__);
    }
    made.type = uint16_t(kValListBit | kValAddress);
    if (StatusCode st = msgSetReplace(msg, a, &made)) {
      valFree(&made);
      return internal(st, __LINE__);
    }
  }
  if (header && !pack) {
    const StatusCode st = pmsPackRemove(msg);
    if (st && st != kPkoNotFound) return logCode(st, __LINE__);
  }
  if (!boolAttr(msg, kAttrEncrypted)) {
    if (StatusCode st = pmsStoreNewAttachments(msg)) return internal(st, __LINE__);
    const uint16_t skip = uint16_t((boolAttr(msg, kAttrAllow87) ? 0 : kPmsSkip33) | (header ? kPmsSkipPack : 0));
    if (StatusCode st = pmsMsgCommit(msg, skip)) return internal(st, __LINE__);
    if (textAsAttachment)
      if (StatusCode st = pmsTextToAttachment(msg, 1)) return internal(st, __LINE__);
  } else if (msg->flags & kMsgChanged) {
    if (StatusCode st = pmsMsgCommit(msg, 0)) return internal(st, __LINE__);
  }
  PStrByte shortName[256] = {};
  if (StatusCode st = pmsFolderGetNames(msg->folder, nullptr, shortName)) return internal(st, __LINE__);
  const PkoSessionState& s = pkoState();
  if (StatusCode st = pkoapiSendMailMsg(s.session, s.savedLogin, pelkoint::fromPStr(shortName), pmsMsgIdText(msg->id)))
    return internal(st, __LINE__);
  return 0;
}

StatusCode pkoxmitSend(void* message, void* pendingCopy, uint8_t header, uint8_t pack, uint8_t /*ignored*/) {
  auto* msg = static_cast<MsgHandle>(message);
  auto* pending = static_cast<MsgHandle>(pendingCopy);
  // The session may have been lost since begin (the network time, say).
  if (!usable() && !(pelko_try_mail_reconnect() == 0 && usable()))
    return logErrorAt(kSrc, __LINE__)(kPkoMailUnreachable, nullptr);
  if (StatusCode st = dirInit()) {
    logAt(kSrc, __LINE__)(1, nullptr, "Xmit dirInit failure %d", static_cast<int>(st));
    return st;
  }
  // The service takes a subject of 63 characters: the message keeps what went.
  AttrValue subject;
  if (msgGetRaw(msg, kAttrSubject, &subject) == 0 && isTextType(subject.type) && subject.payload[0] > kSubjectMax) {
    AttrValue cut = subject;
    cut.payload[0] = uint8_t(kSubjectMax);
    if (StatusCode st = msgSetReplace(msg, kAttrSubject, &cut)) return internal(st, __LINE__);
  }
  {
    AttrValue to;
    const StatusCode st = msgGetRaw(msg, kAttrTo, &to);
    if (st == kPkoNotFound || (st == 0 && pmsenv::isEmpty(&to))) return logCode(kNoTo, __LINE__);
    if (st) return logCode(st, __LINE__);
  }
  bool asAttachment = false;
  if (StatusCode st = pkoxmitCheckSize(msg, &asAttachment, header != 0)) return st;
  std::vector<std::string> names;
  if (StatusCode st = attachmentNames(msg, names)) return st;
  size_t ordinary = 0;
  for (const std::string& n : names) {
    PStrByte p[256];
    pelkoint::toPStr(n, p);
    if (!pmsIsPackName(p)) ++ordinary;
  }
  if (names.size() > 10 || ordinary > 9 || (asAttachment && ordinary > 8))
    return logCode(kTooManyNames, __LINE__);
  if (pkoSharedMode()) return pkoxmitSendStored(msg, pending, pack != 0, header != 0, asAttachment);

  if (gSentBefore) {
    // The service delivered this message at an attempt stopped before its
    // end: nothing goes out again, and the sender's copy that attempt left
    // in "General" is disposed of as after any send.
    if (gCopyLeft && pkoState().mailAlive) {
      StatusCode filed = pkorecvFileMessage(gEnvelope);
      if (filed) filed = pkorecvFileMessage(gEnvelope);
      if (filed) logAt(kSrc, __LINE__)(1, nullptr, "Error Code %d", static_cast<int>(filed));
    }
    return 0;
  }
  if (!gKey.empty()) {
    // The message as it now stands (dated, its subject and addresses in
    // their sending form) is what the store keeps of it once it is sent, so
    // an attempt after a stop there finds it under this key; one after a
    // stop before that, under the key of begin. Without the record the send
    // goes as it always did.
    const std::string key = submissionKey(msg);
    if (key != gKey) pkoapiRecordMailSubmission(pkoState().session, key, gEnvelope);
  }
  const PkoSessionState& s = pkoState();
  std::vector<pko::BodyPartInfo> parts;
  parts.push_back(partInfo(0, 50, 0, "", nullptr));
  for (size_t i = 0; i < names.size(); ++i)
    parts.push_back(partInfo(uint8_t(pkoxmitPartIndex(i)), 48, 0, partName(names[i]), nullptr));
  const uint16_t textPart = uint16_t(parts.size());
  if (asAttachment) parts.push_back(partInfo(uint8_t(textPart), 48, kOwnTextFormat, kTextPartName, kCreator));
  if (StatusCode st = pkoapiStoreMailBodyPartList(s.session, gEnvelope, parts, uint16_t(parts.size())))
    return internal(st, __LINE__);

  pko::ClassicEnvelope env{};
  env[448] = '2';
  env[449] = 'N';
  env[962] = '3';
  env[983] = 'M';
  if (StatusCode st = pkoxmitStoreEnvelope(msg, env)) return st;

  // From here the sender's network copy exists: it is disposed of at the end.
  auto steps = [&]() -> StatusCode {
    const std::array<uint8_t, 18> id = idBytes(gEnvelope);
    StreamHandle stream = kPmsNoStream;
    StatusCode st = pmsStreamOpen(kGeneral, id.data(), 0, 2, &stream);
    if (st) return internal(st, __LINE__);
    if (asAttachment) {
      PStrByte placeholder[256] = {};
      intlGetIndString(placeholder, kDeliveryTexts, kPlaceholderText);
      uint16_t written = 0;
      if (placeholder[0]) st = pmsStreamWrite(&stream, placeholder + 1, placeholder[0], &written);
      const StatusCode closed = pmsStreamClose(&stream);
      if (st == 0) st = closed;
      if (st) return internal(st, __LINE__);
      if ((st = pmsStreamOpen(kGeneral, id.data(), textPart, 2, &stream))) return internal(st, __LINE__);
    }
    AttrValue type;
    bool haveType = false;
    if (pending) {
      st = msgGetRaw(pending, kAttrType, &type);
      if (st == 0) haveType = true;
      else if (st != kPkoNotFound) st = logCode(st, __LINE__);
      else st = 0;
    }
    if (st == 0)
      st = pkoxmitWriteText(msg, haveType ? &type : nullptr, &stream, header != 0, boolAttr(msg, kAttrAllow87),
                            header == 0);
    const StatusCode closed = pmsStreamClose(&stream);
    if (st == 0 && closed) st = internal(closed, __LINE__);
    if (st) return st;
    for (size_t i = 0; i < names.size(); ++i) {
      PStrByte p[256];
      pelkoint::toPStr(names[i], p);
      if ((st = pkoxmitWriteAttachments(msg, p, uint16_t(pkoxmitPartIndex(i))))) return st;
    }
    if ((st = pkoapiSendMailMsg(s.session, s.savedLogin, kGeneral, gEnvelope))) return internal(st, __LINE__);
    return 0;
  };
  const StatusCode sent = steps();
  if (!pkoState().mailAlive) pelko_try_mail_reconnect();
  if (pkoState().mailAlive) {
    StatusCode filed = pkorecvFileMessage(gEnvelope);
    // The copy must not stay in "General": a failed disposal is tried once more.
    if (filed) filed = pkorecvFileMessage(gEnvelope);
    // Once the service took the message a filing failure must not make
    // DEROZ send it again: the copy stays in "General", not new to anyone.
    if (filed && sent == 0) logAt(kSrc, __LINE__)(1, nullptr, "Error Code %d", static_cast<int>(filed));
  }
  return sent;
}

StatusCode pkoxmitEnd() {
  gKey.clear();
  if (gSentBefore) {
    // That attempt's envelope is no envelope of this session.
    gSentBefore = gCopyLeft = false;
    gEnvelope.clear();
    return 0;
  }
  if (!usable() || pkoSharedMode() || gEnvelope.empty()) return 0;
  const PkoSessionState& s = pkoState();
  StatusCode st = pkoapiReleaseMailEnvelope(s.session, gEnvelope);
  gEnvelope.clear();
  // A sender's copy shredded after the send has no envelope left to release.
  if (st == kPkoNotFound) st = 0;
  return st ? internal(st, __LINE__) : 0;
}

// ---- hooks ----------------------------------------------------------------------------------

StatusCode pkoxmitOnMsgCreate(MsgHandle msg) {
  if (!pkoSharedMode()) return 0;
  PStrByte text[256];
  pelkoint::toPStr(pmsMsgIdText(msg->id), text);
  AttrValue ref;
  valSetText(&ref, text);
  if (StatusCode st = msgSetReplace(msg, kAttrReference, &ref)) return internal(st, __LINE__);
  if (StatusCode st = msgSetReplaceTrue(msg, kAttrOwnProduct)) return internal(st, __LINE__);
  return 0;
}

StatusCode pkoxmitOnMsgRead(MsgHandle msg) {
  if (pkoSharedMode() && !envPackingSetting()) {
    const PkoSessionState& s = pkoState();
    PStrByte shortName[256] = {};
    if (StatusCode st = pmsFolderGetNames(msg->folder, nullptr, shortName)) return internal(st, __LINE__);
    if (StatusCode st = pkoapiSendMailCertification(s.session, s.savedLogin, pelkoint::fromPStr(shortName),
                                                    pmsMsgIdText(msg->id)))
      return internal(st, __LINE__);
    return 0;
  }
  if (StatusCode st = msgSendReadReceipt(msg)) return internal(st, __LINE__);
  return 0;
}

bool pkoxmitIsEnvelopeAttrHook(uint16_t attr, uint8_t kindFlag) {
  if (attr == kAttrAttachments) return true;
  if (kindFlag) return pkoxmitIsEnvelopeAttr(attr);
  static const uint16_t kClassic[] = {2, 1, 3, 18, 4, 10, 5, 36};
  for (uint16_t a : kClassic)
    if (a == attr) return true;
  return false;
}

StatusCode pkoxmitEncryptHook() { return 0; }

std::string pkoxmitOpenEnvelope() { return gEnvelope; }
void pkoxmitResetForTest() {
  gEnvelope.clear();
  gKey.clear();
  gSentBefore = gCopyLeft = false;
}
