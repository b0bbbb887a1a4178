// The receive side of the transport driver: DEROZ's poll takes the next new
// message out of the user's network folder "General" and gets it as a
// message of the local inbox: attributes from the envelope, the text from
// the text part, attachments from the other body parts. The network copy
// then leaves "General" on every path: filed (or deleted) when it was
// received, moved to "Omail Errors" when it could not be.
//
// The folder listing gives 79-byte entries; the receive reads
//
//   offset 0   14 bytes  message id, NUL-ended
//   offset 14   1 byte   kind: '1' new, '2' detached from a report
//   offset 15   1 byte   class: 'M' mail, 'S' status report,
//                        'U' non-delivery report, 'R' detached message
//
// and of the classic envelope the sender forms (0 and 64; the second wins
// when set), the subject (128), the receipt request (449), the
// delivered-to name (450), the send time (963) and the id (984).
#include <cstring>
#include <string>
#include <vector>

#include "deroz.h"
#include "env.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "mtlpack.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "tm.h"

// The envelope carried a delivered-to name (the blind copies are not read then).
bool recvDeliveredName = false;

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pkorecvmsg.cpp";

constexpr uint16_t kAttrTo = 1, kAttrSender = 2, kAttrSubject = 3, kAttrCc = 4, kAttrBcc = 5, kAttrText = 8,
                   kAttrAttachments = 9, kAttrReceipt = 10, kAttrDates = 15, kAttrDate = 18, kAttrReference = 36,
                   kAttr47 = 47, kAttrDeliveredTo = 69, kAttr144 = 144;
// The poll compares with "greater than", so a count of 32000 still lets a message in and 32001 is
// refused.
constexpr uint32_t kInboxMax = 32000;
constexpr uint16_t kListBatch = 25;
constexpr size_t kReferenceMax = 10;
constexpr size_t kDeliveredMax = 255;
constexpr uint16_t kTextClass = 50;  // '2'
constexpr uint16_t kOwnTextFormat = 3841;
// The name field fills bytes 6 to 133, so the creator starts right after it at 6 + 128 = 134.
constexpr size_t kPartNameAt = 6, kPartNameSize = 128, kPartCreatorAt = 134;
constexpr StatusCode kInboxFull = 1123;
constexpr StatusCode kUnknownClass = 3341;
constexpr StatusCode kFilingFailed = 3342;
constexpr StatusCode kNoNewMessage = 3346;
constexpr StatusCode kListRefused = 77;
constexpr uint16_t kRawListRefused = 3011;
constexpr StatusCode kNameTaken = 79;
constexpr int16_t kDeliveryTexts = 923;
constexpr int kNoSubjectText = 16, kPlaceholderText = 17;
const char kGeneral[] = "General";
const char kErrorFolder[] = "Omail Errors";
const char kWastebasket[] = "Wastebasket";
const char kTextPartName[] = "orvane.txt";
const char kCreator[] = "OrvaneMail";

// A failed move to the filing folder turns filing off for the rest of the run.
bool gFilingOff = false;

StatusCode defaultInboxCount(uint32_t* count);
// The poll counts the inbox through this pointer so that a test can put its own count in place.
StatusCode (*gInboxCount)(uint32_t*) = defaultInboxCount;

// Hands the code back unchanged, so a caller can log and return in one expression.
StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

StatusCode defaultInboxCount(uint32_t* count) {
  *count = 0;
  FolderRef inbox;
  inbox.id = kFolderInbox;
  // The store's own count: the open folder's block is not kept up to date
  // by every write.
  FolderInfo info;
  // The count is already 0 at this point, so only the nonzero result tells a failed lookup from an
  // empty inbox.
  if (fdrGetInfo(inbox, &info) != 0) return 1;
  *count = info.messageCount;
  return 0;
}

// The fields of an envelope or part entry need not end in a NUL when they are full; the length is
// therefore bounded by the field size as well as by the first NUL.
std::string cText(const uint8_t* p, size_t max) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), max)); }

// The stream calls take the id as a fixed 18-byte block. A shorter id is padded with zeros, and
// text beyond kMsgIdNetTextMax is cut.
std::array<uint8_t, 18> idBytes(const std::string& id) {
  std::array<uint8_t, 18> b{};
  std::memcpy(b.data(), id.data(), std::min(id.size(), kMsgIdNetTextMax));
  return b;
}

// Sets an attribute; the message owns the value on success.
StatusCode setValue(MsgHandle msg, uint16_t attr, AttrValue* v) {
  StatusCode st = msgSetReplace(msg, attr, v);
  // On failure the value is still ours and is freed here, so a caller must not free or reuse it
  // after either outcome.
  if (st) {
    valFree(v);
    return internal(st, __LINE__);
  }
  return 0;
}

// A text of the envelope set as an attribute of its own type; empty sets
// nothing, a text the type cannot take is logged and left out.
StatusCode setText(MsgHandle msg, uint16_t attr, const std::string& text) {
  if (text.empty()) return 0;
  // As the text scanner gives a value: a long text of the bytes.
  AttrValue v;
  if (StatusCode st = valSetLongText(&v, text.data(), text.size())) return internal(st, __LINE__);
  // The conversion depends on the attribute number, not on the text. Returning 0 after a refused
  // text lets the rest of the envelope still be read.
  if (!mtlScanConvertValue(attr, &v)) {
    valFree(&v);
    logCode(kPmsBadArgument, __LINE__);
    return 0;
  }
  return setValue(msg, attr, &v);
}

StatusCode setNames(MsgHandle msg, uint16_t attr, const std::vector<std::string>& names, AttrType type) {
  AttrValue v;
  if (StatusCode st = pmsenv::makeAddressList(names, type, &v)) return internal(st, __LINE__);
  return setValue(msg, attr, &v);
}

// One kind of recipients (1 To, 2 Cc, 3 Bcc) into an address list.
StatusCode readRecipients(MsgHandle msg, const std::string& id, uint8_t kind, uint16_t attr) {
  const PkoSessionState& s = pkoState();
  std::vector<std::string> names;
  // Recipients are asked for one index at a time until an empty name marks the end. The bound
  // below 0xFFFF also ends the loop before the 16-bit index could wrap to 0 and start over.
  for (uint16_t i = 0; i < 0xFFFF; ++i) {
    std::string name;
    if (StatusCode st = pkoapiGetMailRecipient(s.session, id, kind, name, i)) return internal(st, __LINE__);
    if (name.empty()) break;
    names.push_back(name);
  }
  // With no recipients of this kind the attribute stays unset instead of holding an empty list.
  if (names.empty()) return 0;
  return setNames(msg, attr, names, kValAddress);
}

StatusCode readPlaceholder(PStrByte out[256]) {
  out[0] = 0;
  intlGetIndString(out, kDeliveryTexts, kPlaceholderText);
  return 0;
}

// ---- body parts -------------------------------------------------------------------------

StatusCode readChunk(uintptr_t context, uint8_t* buffer, uint16_t size, uint16_t* count) {
  *count = 0;
  // The context is the address of the caller's stream handle, not the handle itself, so that
  // variable must live until the attachment has been written.
  return pmsStreamRead(reinterpret_cast<StreamHandle*>(context), buffer, size, count);
}

std::string partNameOf(const pko::BodyPartInfo& info) { return cText(info.data() + kPartNameAt, kPartNameSize); }

void setPartName(pko::BodyPartInfo& info, const std::string& name) {
  // The whole field is cleared first so that no tail of a longer old name remains. At most 127
  // bytes are copied, which leaves a NUL at the end.
  std::memset(info.data() + kPartNameAt, 0, kPartNameSize);
  std::memcpy(info.data() + kPartNameAt, name.data(), std::min(name.size(), kPartNameSize - 1));
}

// Makes a key for comparing names only: "Notes.txt" and "NOTES.TXT" give the same key. The
// upper-cased form is never stored as a part name.
std::string normalised(const std::string& name) {
  PStrByte out[256] = {};
  mtlNormalizePath(name.c_str(), out);
  std::string n = pelkoint::fromPStr(out);
  for (char& c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
  return n;
}

// A received part name as a local attachment name: its file-name part, and
// a made-up name when what is left could name another place.
std::string localName(const std::string& raw, uint16_t part) {
  PStrByte out[256] = {};
  mtlNormalizePath(raw.c_str(), out);
  std::string n = pelkoint::fromPStr(out);
  // The test looks at the normalised name, since that is what would be used. A name that fails is
  // replaced as a whole, by one made from "PART" and the part number, rather than repaired.
  const bool unsafe = n.empty() || n == "." || n == ".." || n.find_first_of(":/\\") != std::string::npos;
  if (!unsafe) return n;
  PStrByte base[256], made[256] = {};
  pelkoint::toPStr("PART", base);
  msgMakeAttachmentName(made, part, base);
  return pelkoint::fromPStr(made);
}

StatusCode saveAttachment(MsgHandle msg, const std::string& name, StreamHandle* stream, TimeInterval when) {
  PStrByte p[256];
  pelkoint::toPStr(name, p);
  AttachmentInfo info;
  info.size = 0;
  info.dateTime = when;
  // The attachment writer pulls its bytes through readChunk, which gets this pointer back as its
  // context.
  info.context = reinterpret_cast<uintptr_t>(stream);
  if (StatusCode st = msgWriteAttachment(msg, p, readChunk, &info)) return internal(st, __LINE__);
  return 0;
}

// One body part of the message copied into a local attachment.
StatusCode copyPart(MsgHandle msg, const std::string& folder, const std::string& id, uint16_t part,
                    const std::string& name, TimeInterval when) {
  const std::array<uint8_t, 18> b = idBytes(id);
  StreamHandle stream = kPmsNoStream;
  if (StatusCode st = pmsStreamOpen(folder.c_str(), b.data(), part, 1, &stream)) return internal(st, __LINE__);
  StatusCode st = saveAttachment(msg, name, &stream, when);
  // The stream is closed whether or not the copy worked. A close error becomes the result only
  // when the copy itself succeeded, so the first error is the one reported.
  const StatusCode closed = pmsStreamClose(&stream);
  if (st == 0 && closed) st = internal(closed, __LINE__);
  return st;
}

// The plain text was cut at the largest text: the whole text travels as the
// attachment "orvane.txt", the message text becomes the placeholder.
}  // namespace

StatusCode pkorecvTextAsAttachment(MsgHandle msg, const std::string& folder, const std::string& id,
                            std::vector<std::string>& names, TimeInterval now) {
  // The name goes to the front of the list, ahead of the other attachments. This function does not
  // write the list to the message; receiveBody does that once the other parts are copied.
  names.insert(names.begin(), kTextPartName);
  // Part 0 is opened again from its start, because the earlier read kept only the cut text.
  if (StatusCode st = copyPart(msg, folder, id, 0, kTextPartName, now)) return st;
  PStrByte placeholder[256];
  readPlaceholder(placeholder);
  AttrValue v;
  // The placeholder is a Pascal string: byte 0 is the length and the text starts at byte 1.
  // Setting it replaces the cut text already in the message.
  if (StatusCode st = valSetLongText(&v, placeholder + 1, placeholder[0])) return internal(st, __LINE__);
  if (StatusCode st = valCoerce(valMask({kValMultiText}), &v)) {
    valFree(&v);
    return internal(st, __LINE__);
  }
  return setValue(msg, kAttrText, &v);
}

namespace {

StatusCode receiveBody(const std::string& id, const std::string& folder, MsgHandle msg) {
  const PkoSessionState& s = pkoState();
  std::vector<pko::BodyPartInfo> parts;
  uint16_t count = 0;
  StatusCode st = pkoapiGetMailBodyPartList(s.session, id, parts, count);
  // A message without a part list is not an error: the count becomes 0 and part 0 is still opened
  // below as the text.
  if (st == kPkoNotFound) {
    count = 0;
    st = 0;
  }
  if (st) return internal(st, __LINE__);
  // Both limits matter: the first keeps every index below inside the vector, the second keeps the
  // count within the number of parts the driver handles.
  if (count > parts.size()) count = uint16_t(parts.size());
  if (count > pko::kMaxBodyParts) count = uint16_t(pko::kMaxBodyParts);
  bool changed = false;
  if ((st = pkorecvUniquePartNames(parts, count, &changed))) return st;
  // The class is a 16-bit value with the low byte first, so bytes 50, 0 give kTextClass. The test
  // for a count of 0 must come first, as parts[0] may not exist.
  if (count == 0 || uint16_t(parts[0][2] | parts[0][3] << 8) != kTextClass) pkorecvSetPlainText(false);

  uint16_t textPart = 0;
  // Part names must be made unique before this search. When no part qualifies as the carried text,
  // the text is read from part 0.
  st = pkorecvFindTextPart(folder, id, count, parts, &textPart);
  if (st == kPkoNotFound) {
    textPart = 0;
    st = 0;
  }
  if (st) return st;
  const std::array<uint8_t, 18> b = idBytes(id);
  StreamHandle stream = kPmsNoStream;
  if ((st = pmsStreamOpen(folder.c_str(), b.data(), textPart, 1, &stream))) return internal(st, __LINE__);
  bool tooLong = false, header = false;
  // Only part 0 can be reported as too long or as having a header. For a text read from another
  // part both flags stay false, so the placeholder path below is not taken.
  st = textPart == 0 ? pkorecvReadText(&stream, msg, &tooLong, &header) : pkorecvReadText(&stream, msg, nullptr, nullptr);
  if (header) pkorecvSetPlainText(false);
  const StatusCode closed = pmsStreamClose(&stream);
  if (st == 0 && closed) st = internal(closed, __LINE__);
  if (st) return st;

  TimeInterval now = 0;
  tmNowValue(&now);
  std::vector<std::string> names;
  if (tooLong && (st = pkorecvTextAsAttachment(msg, folder, id, names, now))) return st;
  if (count > 1 || tooLong) {
    std::vector<TimeInterval> dates;
    AttrValue dv;
    // The dates are optional: if the attribute is missing or is no list, the vector stays empty
    // and the attachments get the current time.
    if (msgGetRaw(msg, kAttrDates, &dv) == 0 && (dv.type & kValListBit)) {
      std::vector<AttrValue> elements;
      if (pmsenv::listElements(dv, elements) == 0)
        for (const AttrValue& e : elements) dates.push_back(TimeInterval(valLongOf(e)));
    }
    // Part 0 is the body, so attachment i is part i + 1 and takes dates[i]. With three parts and
    // the text in part 2, part 1 is copied with dates[0] and part 2 is skipped. A skipped part
    // still uses up its date, which keeps later dates in step.
    for (uint16_t i = 0; i + 1 < count; ++i) {
      const uint16_t part = uint16_t(i + 1);
      if (textPart != 0 && part == textPart) continue;
      const std::string name = localName(partNameOf(parts[part]), part);
      names.push_back(name);
      if ((st = copyPart(msg, folder, id, part, name, i < dates.size() ? dates[i] : now))) return st;
    }
  }
  // The list is set last, after every copy has worked, and holds the same local names the
  // attachments were written under.
  if (!names.empty()) return setNames(msg, kAttrAttachments, names, kValText2);
  return 0;
}

// Moves a message out of "General"; a missing target is made first.
StatusCode moveCreating(const std::string& id, const std::string& folder) {
  const PkoSessionState& s = pkoState();
  StatusCode st = pkoapiMoveMailMsg(s.session, s.savedLogin, kGeneral, id, folder);
  // Only "not found" leads to creating the folder; success and other errors go straight back. If
  // the message itself was what was missing, the second move reports it.
  if (st != kPkoNotFound) return st;
  if ((st = pkoapiCreateMailFolder(s.session, s.savedLogin, folder))) return st;
  return pkoapiMoveMailMsg(s.session, s.savedLogin, kGeneral, id, folder);
}

}  // namespace

// ---- the poll entry ---------------------------------------------------------------------

StatusCode mtd_mtl_mta_getnew(void** message, uint8_t messageId[18], std::string* tempFile) {
  *message = nullptr;
  std::memset(messageId, 0, 18);
  if (tempFile) tempFile->clear();
  // In shared mode the caller gets only the id of a pending message and the message pointer stays
  // null. In the other mode it is the reverse: the id stays zero and the message is handed over.
  if (pkoSharedMode()) {
    MsgId id;
    const StatusCode st = pmsPendingReceive(&id);
    std::memcpy(messageId, id.bytes.data(), 18);
    return st;
  }
  uint32_t inbox = 0;
  if (gInboxCount(&inbox) != 0) return logErrorAt(kSrc, __LINE__)(1, nullptr);
  // This check comes before the network folder is looked at, so mail stays in "General" while the
  // inbox is too full.
  if (inbox > kInboxMax) return logCode(kInboxFull, __LINE__);
  char netId[14] = {};
  char msgClass = 0;
  if (StatusCode st = pkorecvFindNext(kGeneral, '1', netId, &msgClass))
    return st == kNoNewMessage ? kMtlNoMoreMail : st;  // DEROZ's "no more" ends its poll
  const std::string id = cText(reinterpret_cast<const uint8_t*>(netId), 14);

  // Both flags outlive a single message and must be reset before the envelope is read. Plain text
  // starts as true, and the steps that find something else turn it off.
  pkorecvSetPlainText(true);
  recvDeliveredName = false;
  FolderRef folder;
  folder.id = kFolderInbox;
  MsgHandle msg = nullptr;
  MsgId local;
  StatusCode st = msgCreateInFolder(folder, &msg, &local);
  if (st) {
    // The network copy is sent to the error folder even when the local message could not be
    // created; msg may then be null, which the cleanup checks.
    internal(st, __LINE__);
  } else if (pkoState().extended) {
    // In an extended session the class from the listing is not used to choose a reader; it matters
    // only in the branches below.
    st = pkorecvExtendedMessage(id, kGeneral, msg);
  } else if (msgClass == 'M') {
    st = pkorecvMessage(id, kGeneral, msg);
  } else if (msgClass == 'S') {
    pkorecvSetPlainText(false);
    st = pkorecvStatusReport(id, kGeneral, msg);
  } else if (msgClass == 'U') {
    pkorecvSetPlainText(false);
    st = pkorecvNonDelivery(id, kGeneral, msg);
  } else if (msgClass == 'R') {
    st = logCode(kPkoNotBuilt, __LINE__);
  }
  if (st == 0) {
    // Each step runs only while the status is still 0, so the first failure skips the rest and
    // reaches the cleanup below.
    if ((st = mtlCompleteDefaults(msg))) st = internal(st, __LINE__);
    if (st == 0 && (st = msgSetReplaceTrue(msg, kAttr47))) st = internal(st, __LINE__);
    if (st == 0 && (st = msgSetReplaceTrue(msg, kAttr144))) st = internal(st, __LINE__);
    if (st == 0) st = pkorecvFixAttrs(msg, 0);
    if (st == 0) st = pkorecvTextLines(msg);
  }
  if (st) {
    // Nothing of a failed receive stays: not the local message, not the
    // network copy in "General".
    if (!pkoState().mailAlive) pelko_try_mail_reconnect();
    // The move needs a live connection, hence the reconnect try before it. Its own failures are
    // only logged, and the poll returns the status that made the receive fail.
    pkorecvErrorFolder(id);
    if (msg) msgDelete(msg);
    pkorecvDropReportCopies();
    return st;
  }
  // The network copy must leave "General" before the message is handed
  // over: a copy left there would arrive again with the next poll. When it
  // cannot be filed the local message goes and the copy goes to the error
  // folder, as for any other failed receive.
  if (!pkoState().mailAlive && pelko_try_mail_reconnect() != 0)
    st = logErrorAt(kSrc, __LINE__)(kPkoMailUnreachable, nullptr);
  else
    st = pkorecvFileMessage(id);
  if (st) {
    pkorecvErrorFolder(id);
    msgDelete(msg);
    pkorecvDropReportCopies();
    return st;
  }
  // Report copies are kept only once the network copy is out of "General"; both failure paths
  // after the message is created drop them instead.
  pkorecvKeepReportCopies();
  *message = msg;
  return 0;
}

// Reads the folder in pages of 25 and returns the first entry of the wanted kind. On any other
// result the id and class stay zero.
StatusCode pkorecvFindNext(const std::string& folder, char kind, char id[14], char* msgClass) {
  std::memset(id, 0, 14);
  *msgClass = 0;
  PkoSessionState& s = pkoState();
  uint16_t start = 0;
  bool retried = false;
  for (;;) {
    std::vector<pko::MsgListEntry> entries;
    uint16_t count = 0, continuation = 0;
    const pko::Result r =
        pko::PkoListMailMsgs(s.session, s.savedLogin, folder, entries, start, kListBatch, count, continuation, 0);
    if (r != pko::kOk) {
      logAt(kSrc, __LINE__)(1, nullptr, "PkoListMailMsgs %d", static_cast<int>(r));
      // One retry is allowed for the whole search, not one per page. After a reconnect the same
      // page is asked for again, since start has not moved.
      if (!retried) {
        retried = true;
        if (pelko_try_mail_reconnect() == 0) continue;
      }
      // A refused listing is an answer from the service, so the connection stays marked as alive;
      // other errors mark it as down.
      if (r == kRawListRefused) return logCode(kListRefused, __LINE__);
      s.mailAlive = false;
      return logErrorAt(kSrc, __LINE__)(kPkoMailUnreachable, nullptr);
    }
    const size_t n = std::min<size_t>(count, entries.size());
    for (size_t i = 0; i < n; ++i) {
      const pko::MsgListEntry& e = entries[i];
      // The class is checked before the kind, so an unknown class ends the search even on an entry
      // of another kind.
      if (e.msgClass != 'M' && e.msgClass != 'S' && e.msgClass != 'U' && e.msgClass != 'R')
        return logErrorAt(kSrc, __LINE__)(kUnknownClass, nullptr);
      if (e.kind == kind) {
        // At most 13 bytes are copied into the zeroed 14-byte id, so it always ends in a NUL.
        std::memcpy(id, e.id.data(), std::min<size_t>(e.id.size(), 13));
        *msgClass = e.msgClass;
        return 0;
      }
    }
    start = uint16_t(start + count);
    // A short page is the last one. With 50 entries and no match, two full pages are read and a
    // third, empty one ends the search.
    if (count < kListBatch) return kNoNewMessage;
  }
}

StatusCode pkorecvEnvelopeToAttrs(MsgHandle msg, const std::string& folder, const std::string& id,
                                  const pko::ClassicEnvelope* env) {
  const PkoSessionState& s = pkoState();
  if (!env) return pkorecvEnvelopeFields(msg, s.session, id, nullptr);
  (void)folder;
  // The delivered-to name decides before the blind copies are read.
  const std::string delivered = cText(env->data() + 450, kDeliveredMax);
  if (!delivered.empty()) recvDeliveredName = true;
  // The second sender field may hold 80 bytes and the first 64; the first is read only when the
  // second is empty.
  std::string sender = cText(env->data() + 64, 80);
  if (sender.empty()) sender = cText(env->data(), 64);
  StatusCode st = setText(msg, kAttrSender, sender);
  if (st == 0) st = readRecipients(msg, id, 1, kAttrTo);
  if (st == 0) st = setText(msg, kAttrSubject, cText(env->data() + 128, 64));
  if (st == 0) {
    NetTimeRecord t = netTimeFromBytes(env->data() + 963);
    uint32_t local = 0;
    // The send time goes through the session to become local time. If that fails, the whole
    // receive fails rather than leaving the message without a date.
    if ((st = pnetTimeToLocal(s.session, s.savedLogin.c_str(), id.c_str(), &t, &local))) {
      st = internal(st, __LINE__);
    } else {
      AttrValue v;
      valSetTime(&v, kValDateTime, local);
      st = setValue(msg, kAttrDate, &v);
    }
  }
  if (st == 0) st = readRecipients(msg, id, 2, kAttrCc);
  if (st == 0 && env->at(449) == 'Y') {
    AttrValue v;
    valSetBool(&v, true);
    st = setValue(msg, kAttrReceipt, &v);
  }
  if (st == 0 && !recvDeliveredName) st = readRecipients(msg, id, 3, kAttrBcc);
  // The id is cut to the 10 characters a reference may have: "ABCDEFGHIJKLM" becomes "ABCDEFGHIJ".
  if (st == 0) st = setText(msg, kAttrReference, cText(env->data() + 984, 14).substr(0, kReferenceMax));
  if (st == 0 && !delivered.empty()) {
    pkorecvSetPlainText(false);
    st = setNames(msg, kAttrDeliveredTo, {delivered}, kValAddress);
  }
  if (st) return st;
  AttrValue subject;
  const StatusCode has = msgGetRaw(msg, kAttrSubject, &subject);
  // setText leaves the subject unset when it is empty or cannot be converted, so a missing
  // attribute and an empty one both get the stock "no subject" text.
  if (has == kPkoNotFound || (has == 0 && pmsenv::isEmpty(&subject))) {
    PStrByte none[256] = {};
    intlGetIndString(none, kDeliveryTexts, kNoSubjectText);
    AttrValue v;
    valSetText(&v, none);
    return setValue(msg, kAttrSubject, &v);
  }
  return 0;
}

StatusCode pkorecvMessage(const std::string& id, const std::string& folder, MsgHandle msg) {
  const PkoSessionState& s = pkoState();
  pko::ClassicEnvelope env{};
  if (StatusCode st = pkoapiGetMailEnvelope(s.session, s.savedLogin, folder, id, env)) return internal(st, __LINE__);
  StatusCode st = pkorecvEnvelopeToAttrs(msg, folder, id, &env);
  if (st == 0) st = receiveBody(id, folder, msg);
  // The envelope is released even when reading failed. A release that finds nothing is accepted,
  // and another release error counts only if no earlier step failed.
  const StatusCode released = pkoapiReleaseMailEnvelope(s.session, id);
  if (released && released != kPkoNotFound) {
    logCode(released, __LINE__);
    if (st == 0) st = released;
  }
  return st;
}

StatusCode pkorecvExtendedMessage(const std::string& id, const std::string& folder, MsgHandle msg) {
  const PkoSessionState& s = pkoState();
  MemHandle kept = nullptr;
  uint8_t notice = 0;
  StatusCode st = pmsGetEnvelope(msg, &kept, s.session, s.savedLogin, folder, id, false, &notice);
  // The handle is disposed of before the status is looked at, so it does not leak when the call
  // fails after allocating it.
  if (kept) memDisposeHandle(kept);
  if (st == kPkoNotFound) st = 0;
  if (st) st = internal(st, __LINE__);
  if (st == 0) st = setText(msg, kAttrReference, id.substr(0, kReferenceMax));
  bool ordinary = true;
  if (st == 0 && notice) {
    // A result of 0 means the notice was turned into message content, and the body is then not
    // read. "Not found" means it is an ordinary message after all; other codes fail the receive.
    const StatusCode ns = pkorecvNoticeStatus(msg, id, notice, 1, 0);
    if (ns == 0) ordinary = false;
    else if (ns != kPkoNotFound) st = logCode(ns, __LINE__);
  }
  if (st == 0 && ordinary) st = receiveBody(id, folder, msg);
  const StatusCode released = pkoapiReleaseMailEnvelope(s.session, id);
  if (released && released != kPkoNotFound) {
    logCode(released, __LINE__);
    if (st == 0) st = released;
  }
  return st;
}

StatusCode pkorecvFindTextPart(const std::string& folder, const std::string& id, uint16_t count,
                               const std::vector<pko::BodyPartInfo>& parts, uint16_t* index) {
  *index = 0;
  if (count < 2) return kPkoNotFound;
  uint16_t found = 0;
  for (uint16_t i = 1; i < count && i < parts.size() && !found; ++i) {
    const pko::BodyPartInfo& p = parts[i];
    // Name, creator and format must all match. The creator is compared over exactly its 10
    // letters, without a NUL, and the format is read low byte first. The first match ends the
    // search.
    if (partNameOf(p) == kTextPartName && std::memcmp(p.data() + kPartCreatorAt, kCreator, 10) == 0 &&
        uint16_t(p[4] | p[5] << 8) == kOwnTextFormat)
      found = i;
  }
  if (!found) return kPkoNotFound;
  // It counts only when part 0 holds just the placeholder.
  PStrByte placeholder[256];
  readPlaceholder(placeholder);
  const std::array<uint8_t, 18> b = idBytes(id);
  StreamHandle stream = kPmsNoStream;
  if (StatusCode st = pmsStreamOpen(folder.c_str(), b.data(), 0, 1, &stream)) return internal(st, __LINE__);
  PStrByte head[256] = {};
  uint16_t got = 0;
  // No more than the placeholder's length is read, so the count fits the length byte of the Pascal
  // string built for the comparison. An empty placeholder needs no read.
  StatusCode st = placeholder[0] ? pmsStreamRead(&stream, head + 1, placeholder[0], &got) : 0;
  pmsStreamClose(&stream);
  if (st) return internal(st, __LINE__);
  head[0] = uint8_t(got);
  if (got != placeholder[0] || intlCompareP(head, placeholder) != 0) return kPkoNotFound;
  *index = found;
  return 0;
}

StatusCode pkorecvUniquePartNames(std::vector<pko::BodyPartInfo>& parts, uint16_t count, bool* changed) {
  *changed = false;
  if (count > parts.size()) count = uint16_t(parts.size());
  auto takenByOther = [&](uint16_t self, const std::string& key) {
    for (uint16_t j = 1; j < count; ++j)
      if (j != self && normalised(partNameOf(parts[j])) == key) return true;
    return false;
  };
  // Going from the last part to the first lets the earliest of several equal names keep its name:
  // with "a.txt" in part 1 and "A.TXT" in part 2, part 2 is renamed. Part 0 is neither renamed nor
  // compared, and a count of 0 or 1 does nothing.
  for (uint16_t i = uint16_t(count ? count - 1 : 0); i >= 1 && i < count; --i) {
    const std::string name = partNameOf(parts[i]);
    if (!takenByOther(i, normalised(name))) continue;
    PStrByte base[256];
    pelkoint::toPStr(name, base);
    bool renamed = false;
    for (uint16_t n = 0; n <= 10 && !renamed; ++n) {
      PStrByte made[256] = {};
      if (msgMakeAttachmentName(made, n, base) != 0) break;
      const std::string candidate = pelkoint::fromPStr(made);
      // A made-up name can itself be taken, so up to 11 candidates (0 to 10) are tried.
      if (takenByOther(i, normalised(candidate))) continue;
      setPartName(parts[i], candidate);
      renamed = true;
    }
    // Running out of candidates is not a failure: the part keeps its duplicate name and the
    // receive goes on.
    if (!renamed) logCode(kNameTaken, __LINE__);
    else *changed = true;
  }
  if (*changed)
    for (uint16_t i = 0; i < count; ++i) parts[i][1] = uint8_t(i);
  return 0;
}

StatusCode pkorecvFileMessage(const std::string& id) {
  const char* setting = envReceivedFolder();
  if (!gFilingOff && setting && *setting) {
    const std::string folder = std::string(setting).substr(0, kPmsFolderShortMax);
    StatusCode st = moveCreating(id, folder);
    if (st == 0) return 0;
    logAt(kSrc, __LINE__)(1, nullptr, "PkoMoveMailMsg %d", static_cast<int>(st));
    logCode(kFilingFailed, __LINE__);
    // The failed move does not fail the receive: the copy is deleted below instead, and later
    // messages go straight to deletion. Only a failed delete is returned to the poll.
    gFilingOff = true;
  }
  if (StatusCode st = pmsDeleteNetMsg(id, kGeneral)) return internal(st, __LINE__);
  return 0;
}

void pkorecvErrorFolder(const std::string& id) {
  const PkoSessionState& s = pkoState();
  pko::ClassicEnvelope env{};
  // The envelope is fetched only to put the subject in the log; when that fails the move is still
  // tried.
  const pko::Result r = pko::PkoGetMailEnvelope(s.session, s.savedLogin, kGeneral, id, env);
  if (r != pko::kOk) {
    logAt(kSrc, __LINE__)(1, nullptr, "PkoGetMailEnvelope %d", static_cast<int>(r));
  } else {
    const std::string subject = cText(env.data() + 128, 64);
    logAt(kSrc, __LINE__)(1, nullptr, "Error Polling Pelko Message Subject %s", subject.c_str());
    pkoapiReleaseMailEnvelope(s.session, id);
  }
  StatusCode st = pkoapiMoveMailMsg(s.session, s.savedLogin, kGeneral, id, kErrorFolder);
  if (st == 0) return;
  logCode(st, __LINE__);
  // A missing error folder is created and the move repeated. Any other failure sends the copy to
  // "Wastebasket", so that it still leaves "General".
  if (st == kPkoNotFound) {
    if ((st = pkoapiCreateMailFolder(s.session, s.savedLogin, kErrorFolder)) == 0)
      st = pkoapiMoveMailMsg(s.session, s.savedLogin, kGeneral, id, kErrorFolder);
  } else {
    st = moveCreating(id, kWastebasket);
  }
  if (st) internal(st, __LINE__);
}

StatusCode pkorecvSaveAttachment(MsgHandle msg, const PStrByte* name, StreamHandle* stream,
                                 const AttachmentInfo& info) {
  // Only the date is taken from the caller's info; the size and context are set afresh for the
  // given stream.
  return saveAttachment(msg, pelkoint::fromPStr(name), stream, info.dateTime);
}

StatusCode pkorecvReadChunk(StreamHandle* stream, uint8_t* buffer, uint16_t size, uint16_t* count) {
  return readChunk(reinterpret_cast<uintptr_t>(stream), buffer, size, count);
}

bool pkorecvDeliveredName() { return recvDeliveredName; }

// ---- test seams -------------------------------------

void pkorecvSetInboxCountForTest(StatusCode (*count)(uint32_t* out)) {
  // A null pointer puts the real count back.
  gInboxCount = count ? count : defaultInboxCount;
}
void pkorecvResetForTest() {
  // The inbox count set by a test is not reset here and needs its own call with null.
  gFilingOff = false;
  recvDeliveredName = false;
  pkorecvSetPlainText(false);
}
