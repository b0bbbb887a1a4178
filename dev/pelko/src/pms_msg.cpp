// Network-store messages: a message's state behind its block, its new id,
// the header and whole reads from the envelope, the text part and the
// packed attributes, and the commit that writes them back.
#include <algorithm>
#include <cstring>

#include "attr.h"
#include "deroz.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "mtlpack.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "tm.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_msg.cpp";

// Hands the status back unchanged, so that a failure can be logged and returned in one expression.
StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr uint16_t kAttrText = 8, kAttrNames = 9, kAttrTimes = 15, kAttrType = 19, kAttrRead = 20,
                   kAttrUnsent = 25, kAttrOwn = 27, kAttrStatus = 29, kAttr33 = 33,
                   kAttrEncrypted = 35, kAttrRef = 36, kAttr86 = 86, kAttrUnreadMark = 92, kAttrProcessed = 144,
                   kAttrNotice = 148, kAttrStatusLong = 153;
constexpr size_t kRefMax = 10;

bool member(std::initializer_list<uint16_t> list, uint16_t attr) {
  return std::find(list.begin(), list.end(), attr) != list.end();
}

// The entry of an attribute held in the block (a removal entry counts as absent).
MsgAttrEntry* entryOf(MsgHandle msg, uint16_t attr) {
  // The pointer leads into msg->attrs. Setting or dropping an attribute can move the list, so look
  // the entry up again after such a call.
  for (MsgAttrEntry& e : msg->attrs)
    if (e.attr == attr) return (e.value.type & kValTypeBits) == kValEmpty ? nullptr : &e;
  return nullptr;
}
// False for an absent attribute, a removal entry and a value of another type alike.
bool boolOf(MsgHandle msg, uint16_t attr) {
  const MsgAttrEntry* e = entryOf(msg, attr);
  return e && (e->value.type & kValTypeBits) == kValBool && pmsBoolOf(e->value);
}
// Takes the entry out of the block without leaving a removal entry, so a later commit has nothing
// to write for it. Pointers from entryOf are invalid afterwards.
void dropEntry(MsgHandle msg, uint16_t attr) {
  for (size_t i = 0; i < msg->attrs.size(); ++i)
    if (msg->attrs[i].attr == attr) {
      valFree(&msg->attrs[i].value);
      msg->attrs.erase(msg->attrs.begin() + std::ptrdiff_t(i));
      return;
    }
}

// Does not log; callers return kPkoMailUnreachable as it is.
StatusCode sessionGuard() {
  if (pkoState().mailAlive) return 0;
  return pelko_try_mail_reconnect() == 0 ? 0 : kPkoMailUnreachable;
}

StatusCode shortNameOf(FolderRef folder, std::string& out) {
  PStrByte s[256] = {};
  if (StatusCode st = pmsFolderGetNames(folder, nullptr, s)) return st;
  out = pelkoint::fromPStr(s);
  return 0;
}

// Writes kMsgIdNetTextMax + 1 bytes, filling with zeros behind the text, so a shorter id leaves no
// tail of the former one and the last byte written is zero.
void setIdText(MsgId& id, const std::string& text) {
  for (size_t i = 0; i <= kMsgIdNetTextMax; ++i) id.bytes[i] = i < text.size() && i < kMsgIdNetTextMax ? uint8_t(text[i]) : 0;
}

// The list is emptied as well, so a second call on it does nothing; the read methods rely on this
// after reapply has already freed it.
void freeEntries(std::vector<MsgAttrEntry>& list) {
  for (MsgAttrEntry& e : list) valFree(&e.value);
  list.clear();
}

// Sets the saved changed attributes again, in their order (a removal entry removes).
StatusCode reapply(MsgHandle msg, std::vector<MsgAttrEntry>& saved) {
  // Works on copies, because a value that is set passes to the message while the saved one is
  // freed below. The first failure ends the loop, and saved is empty on return either way.
  StatusCode st = 0;
  for (MsgAttrEntry& e : saved) {
    if (st) break;
    AttrValue v;
    if ((st = valCopy(&e.value, &v))) break;
    if ((st = msgSetReplace(msg, e.attr, &v))) valFree(&v);
  }
  freeEntries(saved);
  return st ? internal(st, __LINE__) : 0;
}

// Takes v over in both outcomes: the message owns it after success, and it is freed here after a
// failure.
StatusCode setUnchanged(MsgHandle msg, uint16_t attr, AttrValue* v) {
  StatusCode st = msgSetReplaceUnchanged(msg, attr, v);
  if (st) valFree(v);
  return st;
}

StatusCode saveKeptLines(MsgHandle msg, MemHandle kept);

}  // namespace

// Deep copies of the entries set since the message was last written.
StatusCode pmsSaveChangedAttrs(MsgHandle msg, std::vector<MsgAttrEntry>* out) { return msgChangedAttributes(msg, out); }

// Completes what the envelope leaves out, without marking the message changed.
StatusCode pmsCompleteHeaderAttrs(MsgHandle msg) {
  // A message without attribute 36 gets the first ten characters of its id: "ABCDEFGHIJKL" gives
  // "ABCDEFGHIJ".
  if (!entryOf(msg, kAttrRef)) {
    std::string ref = pmsMsgIdText(msg->id).substr(0, kRefMax);
    AttrValue v;
    PStrByte p[256] = {};
    pelkoint::toPStr(ref, p);
    valSetText(&v, p, kValText);
    if (StatusCode st = setUnchanged(msg, kAttrRef, &v)) return st;
  }
  // A long status of 2 or more replaces the plain status; 0 and 1 leave it as the envelope gave
  // it. The long form is dropped in either case. The value is read out before the set, since the
  // set may move the list and leave e dangling.
  if (MsgAttrEntry* e = entryOf(msg, kAttrStatusLong)) {
    if ((e->value.type & kValTypeBits) == kValLong && valLongOf(e->value) >= 2) {
      AttrValue v;
      valSetLong(&v, valLongOf(e->value));
      if (StatusCode st = setUnchanged(msg, kAttrStatus, &v)) return st;
    }
  }
  dropEntry(msg, kAttrStatusLong);
  // A message that is read and carries no unread mark counts as processed, unless attribute 144 is
  // true already.
  if (boolOf(msg, kAttrRead) && !boolOf(msg, kAttrUnreadMark) && !boolOf(msg, kAttrProcessed)) {
    AttrValue v;
    valSetBool(&v, true);
    if (StatusCode st = setUnchanged(msg, kAttrProcessed, &v)) return st;
  }
  return mtlCompleteAddresses(msg, 1);
}

namespace {

// The kept header lines handed back to the scanner and added to the text.
StatusCode saveKeptLines(MsgHandle msg, MemHandle kept) {
  // The scanner takes Pascal strings, so the block is handed over in chunks of at most 255 bytes:
  // 600 bytes go as 255, 255 and 90. Chunks are cut by length, not at line ends. The handle stays
  // the caller's.
  const int32_t size = memGetHandleSize(kept);
  if (size <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(memLockHandle(kept));
  if (!p) return memError();
  // A leading line break is not part of the lines and is skipped.
  size_t at = (size >= 2 && p[0] == '\r' && p[1] == '\n') ? 2 : 0;
  // The scanner's state is shared, not passed in: it is reset before the first chunk and again
  // after saving, so that no kept lines cross from one message to another.
  mtlScanReset();
  StatusCode st = 0;
  // The body runs at least once: a block holding just the leading line break gives one empty
  // chunk, and at then equals size.
  do {
    const size_t n = std::min<size_t>(255, size_t(size) - at);
    PStrByte chunk[256] = {uint8_t(n)};
    std::memcpy(chunk + 1, p + at, n);
    st = mtlScanKeepLine(chunk, nullptr, false);
    at += n;
  } while (st == 0 && at < size_t(size));
  memUnlockHandle(kept);
  if (st == 0) st = mtlScanSaveKeptLines(msg);
  mtlScanReset();
  return st;
}

}  // namespace

// ---- the message's state ----------------------------------------------------------------------
PmsMsgData* pmsMsgData(MsgHandle msg) { return msg ? static_cast<PmsMsgData*>(msg->storeData) : nullptr; }

// Parts that exist already are kept, so a repeated call loses no state. The PmsMsgData block is
// shared with the attachment and pack states.
StatusCode pmsReadStateCreate(MsgHandle msg) {
  if (!msg->storeData) msg->storeData = new PmsMsgData;
  PmsMsgData* d = pmsMsgData(msg);
  if (!d->read) d->read = new PmsReadState;
  return 0;
}
// A plain copy of the struct: its kept handle is the same one the message owns, so the caller must
// not dispose of it.
StatusCode pmsReadStateGet(MsgHandle msg, PmsReadState* out) {
  PmsMsgData* d = pmsMsgData(msg);
  if (!d || !d->read) return kPkoNotFound;
  *out = *d->read;
  return 0;
}
// Replaces the whole state, the kept handle and envelopeHeld included. Begin with what
// pmsReadStateGet returned and change single fields, or the message loses track of what it holds.
StatusCode pmsReadStatePut(MsgHandle msg, const PmsReadState& in) {
  PmsMsgData* d = pmsMsgData(msg);
  if (!d || !d->read) return kPkoNotFound;
  *d->read = in;
  return 0;
}
// The state is detached first and is gone even when the release fails; the status just reports
// that. An envelope the service no longer knows counts as released, and a message without a state
// is a success.
StatusCode pmsReadStateFree(MsgHandle msg) {
  PmsMsgData* d = pmsMsgData(msg);
  if (!d || !d->read) return 0;
  PmsReadState* r = d->read;
  d->read = nullptr;
  if (r->kept) memDisposeHandle(r->kept);
  StatusCode st = 0;
  if (r->envelopeHeld) {
    st = pkoapiReleaseMailEnvelope(pkoState().session, pmsMsgIdText(msg->id));
    if (st == kPkoNotFound) st = 0;
  }
  delete r;
  return st;
}

// The parts made before a failure stay on the message; pmsFreeMessage copes with such a partial
// set.
StatusCode pmsInitMessage(MsgHandle msg) {
  if (StatusCode st = pmsReadStateCreate(msg)) return internal(st, __LINE__);
  if (StatusCode st = pmsAttachStateCreate(msg)) return internal(st, __LINE__);
  if (StatusCode st = pmsPackStateCreate(msg)) return internal(st, __LINE__);
  return 0;
}

// All three parts are tried even after one fails, and the first failure is the one returned.
StatusCode pmsFreeMessage(MsgHandle msg) {
  PmsMsgData* d = pmsMsgData(msg);
  if (!d) return 0;
  StatusCode st = pmsPackStateFree(msg);
  if (StatusCode a = pmsAttachStateFree(msg); st == 0) st = a;
  if (StatusCode r = pmsReadStateFree(msg); st == 0) st = r;
  // The block goes only once its parts are gone: a failed free keeps them.
  if (!d->read && !d->attach && !d->pack) {
    delete d;
    msg->storeData = nullptr;
  }
  return st ? internal(st, __LINE__) : 0;
}

// ---- ids and existence ---------------------------------------------------------------------
StatusCode pmsIsSummaryAttribute(uint16_t attr, FolderRef, bool* out) {
  *out = pmsIsEnvelopeType(attr);
  return 0;
}

// The service hands out the id by beginning an import envelope. The kind is stored beside the
// text, low byte in 16 and high byte in 17; pmsStoreEnvelope and commitBody later use it to tell
// imports from ordinary messages.
StatusCode pmsNewMessageId(FolderRef, MsgId* out, uint16_t importFlag) {
  if (sessionGuard()) return kPkoMailUnreachable;
  std::string id;
  if (StatusCode st = pkoapiInitImportMailEnvelope(pkoState().session, id, importFlag == 1 ? -1 : 0))
    return logCode(st, __LINE__);
  *out = MsgId{};
  setIdText(*out, id);
  const uint16_t kind = importFlag == 1 ? kPmsImportKind : uint16_t(kPmsStoreKind);
  out->bytes[16] = uint8_t(kind);
  out->bytes[17] = uint8_t(kind >> 8);
  return 0;
}

// Existence is tested by fetching the envelope. Whatever the reason a fetch fails, the answer is
// kPkoNotFound.
StatusCode pmsValidateMessage(FolderHandle folder, MsgId id) {
  if (sessionGuard()) return kPkoMailUnreachable;
  std::string shortName;
  if (StatusCode st = shortNameOf(folder->ref, shortName)) return internal(st, __LINE__);
  const PkoSessionState& s = pkoState();
  pko::ClassicEnvelope env;
  const std::string text = pmsMsgIdText(id);
  if (pko::PkoGetMailEnvelope(s.session, s.savedLogin, shortName, text, env) != pko::kOk) return kPkoNotFound;
  // The fetch leaves the envelope held in the session, so it is released at once; a failure here
  // is reported although the message exists.
  if (StatusCode st = pkoapiReleaseMailEnvelope(s.session, text)) return logCode(st, __LINE__);
  return 0;
}

// Zero counts as no notice. pmsReadMessageHeader sets it when the notice's status is not found,
// and pmsReadMessage then reads the message's body like any other.
bool pmsIsNotice(MsgHandle msg) {
  const MsgAttrEntry* e = entryOf(msg, kAttrNotice);
  return e && (e->value.type & kValTypeBits) == kValLong && valLongOf(e->value) != 0;
}

bool pmsIsDefaultValue(MsgHandle msg, uint16_t attr, const AttrValue& value) {
  // A removal entry is a change to be written, not a default.
  if ((value.type & kValTypeBits) == kValEmpty) return false;
  if (attr == kAttrRef) return pmsenv::textOf(value) == pmsMsgIdText(msg->id);
  bool isDefault = false;
  // When the default cannot be determined the value counts as not default, so it is stored rather
  // than dropped.
  if (mtlIsDefaultValueEx(msg, &value, attr, &isDefault, 0) != 0) return false;
  return isDefault;
}

// ---- reading -------------------------------------------------------------------------------------
StatusCode pmsReadMessageHeader(MsgHandle msg) {
  if (sessionGuard()) return kPkoMailUnreachable;
  PmsMsgData* d = pmsMsgData(msg);
  if (!d || !d->read) return internal(kPkoNotFound, __LINE__);
  // Both are noted now because the read below clears the changed marks; they are put back at the
  // end.
  const bool wasChanged = msg->flags & kMsgChanged, neverStored = msg->flags & kMsgNew;
  msg->flags = uint8_t((msg->flags & ~(kMsgHeaderUnread | kMsgAllLoaded)) | kMsgBodyUnread);
  std::string folder;
  if (StatusCode st = shortNameOf(msg->folder, folder)) {
    logAt(kSrc, __LINE__)(1, nullptr, "Error Code %d", static_cast<int>(st));
    logAt(kSrc, __LINE__)(1, nullptr, "uid %d", static_cast<int>(msg->folder.id));
    return st;
  }
  // The envelope's values would overwrite what the caller has set, so the changed attributes are
  // set aside as deep copies.
  std::vector<MsgAttrEntry> saved;
  if (wasChanged)
    if (StatusCode st = pmsSaveChangedAttrs(msg, &saved)) return internal(st, __LINE__);
  const PkoSessionState& s = pkoState();
  const std::string id = pmsMsgIdText(msg->id);
  MemHandle kept = nullptr;
  uint8_t notice = 0;
  StatusCode st = pmsGetEnvelope(msg, &kept, s.session, s.savedLogin, folder, id, true, &notice);
  if (st == kPkoNotFound) {
    freeEntries(saved);
    return st;
  }
  // Recorded for other errors too, so that pmsReadStateFree releases the envelope; it tolerates
  // one that turns out not to be held.
  d->read->envelopeHeld = true;
  if (st == 0 && (st = pmsAttachListLoad(msg))) st = internal(st, __LINE__);
  if (st == 0 && (st = pmsFlagsLoad(msg))) st = internal(st, __LINE__);
  // When no status is found for the notice, attribute 148 becomes 0 and the message is treated as
  // an ordinary one.
  if (st == 0 && notice != 0) {
    st = pkorecvNoticeStatus(msg, id, notice, 0, 1);
    if (st == kPkoNotFound) {
      AttrValue v;
      valSetLong(&v, 0);
      st = setUnchanged(msg, kAttrNotice, &v);
    }
    if (st) st = internal(st, __LINE__);
  }
  // A message still marked unsent skips this correction.
  if (st == 0 && !boolOf(msg, kAttrUnsent) && (st = pkorecvFixAttrs(msg, 1))) st = internal(st, __LINE__);
  if (st == 0) {
    st = pmsTextToAttachment(msg, 2);
    // kPmsFull is logged and then forgotten: the header is usable without the text's attachment
    // entry.
    if (st == kPmsFull) {
      logCode(st, __LINE__);
      st = 0;
    } else if (st) {
      st = logCode(st, __LINE__);
    }
  }
  if (st == 0) {
    // The read state takes the handle over and an earlier one is disposed of. Clearing the local
    // keeps the clean-up below from freeing what the message now owns.
    if (d->read->kept) memDisposeHandle(d->read->kept);
    d->read->kept = kept;
    kept = nullptr;
  }
  if (st == 0 && (st = pmsCompleteHeaderAttrs(msg))) st = internal(st, __LINE__);
  if (st == 0 && (st = pmsTranslateIn(msg, 1))) st = internal(st, __LINE__);
  // The order matters: what came from the envelope is marked unchanged first, and the saved
  // changes are set afterwards, so that just those count as changed at the next commit.
  if (st == 0) msgClearChanged(msg);
  if (st == 0) st = reapply(msg, saved);
  // After reapply the list is empty already; this serves the paths on which reapply did not run.
  freeEntries(saved);
  if (kept) memDisposeHandle(kept);
  if (st) return st;
  if (wasChanged) msg->flags |= kMsgChanged;
  if (neverStored) msg->flags |= kMsgNew;
  if (boolOf(msg, kAttr86)) msg->flags |= kMsgAttr86Set;
  return 0;
}

// Reads the body: the packed attributes first, then the text part if the pack gave no text, then
// the kept header lines. The header is read beforehand where that is outstanding, since the kept
// lines come from it. Unsaved changes are set aside and set again as in pmsReadMessageHeader.
StatusCode pmsReadMessage(MsgHandle msg) {
  if (sessionGuard()) return kPkoMailUnreachable;
  PmsMsgData* d = pmsMsgData(msg);
  if (!d || !d->read) return internal(kPkoNotFound, __LINE__);
  if (msg->flags & kMsgHeaderUnread)
    if (StatusCode st = msjReadMessageHeader(msg)) return st;
  msg->flags = uint8_t((msg->flags & ~(kMsgBodyUnread | kMsgHeaderUnread)) | kMsgAllLoaded);
  const bool wasChanged = msg->flags & kMsgChanged, neverStored = msg->flags & kMsgNew;
  std::vector<MsgAttrEntry> saved;
  if (wasChanged)
    if (StatusCode st = pmsSaveChangedAttrs(msg, &saved)) return internal(st, __LINE__);
  std::string folder;
  StatusCode st = shortNameOf(msg->folder, folder);
  if (st) st = logCode(st, __LINE__);
  StreamHandle stream = kPmsNoStream;
  // A notice has no pack or text part to read; it goes straight on to the steps below.
  if (st == 0 && !pmsIsNotice(msg)) {
    st = pmsPackRead(msg, 2);
    // The pack never carries the text (received packs may not set it): a
    // pack without one leaves the text part to be read as well.
    const bool readText = st == kPkoNotFound || (st == 0 && !entryOf(msg, kAttrText));
    if (readText) {
      PmsPartInfo text;
      // Class '2' is what commitBody records for the text part of a new message. Such a text needs
      // the line feed treatment below, unless reading it reported a header.
      const bool placeholder = pmsFindAttachment(msg, nullptr, &text, nullptr) == 0 && text.partClass == '2';
      st = pmsStreamOpen(folder.c_str(), msg->id.bytes.data(), 0, 1, &stream);
      bool tooLong = false, header = false;
      if (st == 0) st = pkorecvReadText(&stream, msg, &tooLong, &header);
      // The stream is closed after a failed read too, and an error from the read takes precedence
      // over one from the close.
      if (stream != kPmsNoStream) {
        if (StatusCode c = pmsPartClose(&stream); st == 0) st = c;
        stream = kPmsNoStream;
      }
      if (st) st = internal(st, __LINE__);
      AttrValue body;
      // The change is made on a copy that then replaces the text. v passes to the message when the
      // set succeeds and is freed on the failing paths.
      if (st == 0 && placeholder && !header && msgGetRaw(msg, kAttrText, &body) == 0) {
        AttrValue v;
        st = valCopy(&body, &v);
        if (st == 0 && (st = pkorecvStripBareLf(&v)) == 0 && (st = msgSetReplace(msg, kAttrText, &v)) != 0)
          valFree(&v);
        else if (st) valFree(&v);
        if (st) st = internal(st, __LINE__);
      }
    } else if (st) {
      // Reached for a pack error other than kPkoNotFound; a missing pack alone merely leads to
      // reading the text part.
      st = internal(st, __LINE__);
    }
  }
  if (st == 0 && (st = pkorecvTextLines(msg))) st = internal(st, __LINE__);
  // Runs after the text is in place, because the kept lines are added to it. The handle remains
  // with the read state.
  if (st == 0 && d->read->kept && (st = saveKeptLines(msg, d->read->kept))) st = internal(st, __LINE__);
  if (st == 0 && (st = pmsTranslateIn(msg, 2))) st = internal(st, __LINE__);
  if (st == 0) msgClearChanged(msg);
  if (st == 0) st = reapply(msg, saved);
  freeEntries(saved);
  if (st) return st;
  // A message never stored leaves here marked as changed even if nothing had been set on it.
  if (wasChanged || neverStored) msg->flags |= kMsgChanged;
  if (neverStored) msg->flags |= kMsgNew;
  return 0;
}

// ---- writing ---------------------------------------------------------------------------------------
StatusCode pmsWriteMessage(MsgHandle msg) {
  AttrValue v;
  valSetBool(&v, !(boolOf(msg, kAttrRead) && !boolOf(msg, kAttrUnreadMark)));
  if (StatusCode st = msgSetReplace(msg, kAttrProcessed, &v)) logCode(st, __LINE__);
  return pmsMsgCommit(msg, 0);
}

namespace {

// What one commit carries between its phases.
struct Commit {
  MsgHandle msg = nullptr;
  uint16_t skip = 0;
  // Taken from kMsgNew; while true, commitBody treats attributes as changed whatever their own
  // mark says.
  bool neverStored = false;
  uint16_t session = 0;
  // id can change during the commit: pmsStoreEnvelope replaces it when an import comes back under
  // a new one.
  std::string user, folder, id;
  // The attributes this commit treats as changed, including a read or unread mark set by the
  // coupling. It decides on the text rewrite and on how the views' summaries are updated.
  std::vector<uint16_t> changed;
  bool packNeeded = false;
  bool changed15 = false;
  // The value of attribute 20 before the marks are coupled; it files a new message under read or
  // unread in the counters.
  bool seen20True = false;
  // Released by pmsMsgCommit, also after a failure, so commitBody may return at any point.
  FolderHandle folderHandle = nullptr;
};

StatusCode putEnvelope(Commit& c, uint16_t attr, const AttrValue* value) {
  return pmsPutEnvelope(c.msg, attr, value, 0, c.session, c.user, c.folder, c.id);
}

// Writes a single field. id is passed on by reference, so the caller's id is the one the call
// works with.
StatusCode setField(uint16_t session, const std::string& user, const std::string& folder, std::string& id,
                    const char* ident, uint8_t type, const std::string& value) {
  std::vector<pko::EnvelopeField> f(1);
  f[0].ident = ident;
  f[0].type = type;
  f[0].value = value;
  f[0].index = 1;
  return pmsSetEnvelopeFields(session, user, id, folder, f);
}

}  // namespace

// The status fields: own-product mark, status character and read state.
StatusCode pmsPutStatusFields(MsgHandle msg, bool neverStored, uint16_t session, const std::string& user,
                              std::string& id) {
  std::string folder;
  if (StatusCode st = shortNameOf(msg->folder, folder)) return internal(st, __LINE__);
  // An absent attribute asks for its field to be written too, so that the envelope does not stay
  // without one.
  const auto absentOrChanged = [&](uint16_t attr) {
    const MsgAttrEntry* e = entryOf(msg, attr);
    return !e || e->changed == 1 || neverStored;
  };
  if (absentOrChanged(kAttrOwn)) {
    // The number 1 in four bytes, lowest first: 01 00 00 00.
    std::string one(4, '\0');
    one[0] = 1;
    if (StatusCode st = setField(session, user, folder, id, "+4S0219", '4', one)) return logCode(st, __LINE__);
  }
  // Unlike the other two groups, an absent status writes nothing.
  if (const MsgAttrEntry* e = entryOf(msg, kAttrStatus); e && (e->changed == 1 || neverStored)) {
    const int32_t n = (e->value.type & kValTypeBits) == kValLong ? valLongOf(e->value) : 0;
    // Status 0 gives '2', 1 gives '3' and any other number '4', capped at the session's limit:
    // status 2 with limitChar '3' is written as '3'. A status that is not a long counts as 0.
    char ch = n == 0 ? '2' : n == 1 ? '3' : '4';
    if (ch > pkoState().limitChar) ch = pkoState().limitChar;
    if (StatusCode st = setField(session, user, folder, id, "+0S0006", '0', std::string(1, ch)))
      return logCode(st, __LINE__);
  }
  // Any of the three can trigger the write, but what is written is attribute 20, or false when
  // that is absent. The break keeps it to one write.
  for (uint16_t attr : {kAttrRead, kAttrUnsent, uint16_t(47)})
    if (absentOrChanged(attr)) {
      AttrValue v;
      valSetBool(&v, false);
      if (const MsgAttrEntry* r = entryOf(msg, kAttrRead)) v = r->value;
      if (StatusCode st = pmsPutEnvelope(msg, kAttrRead, &v, 0, session, user, folder, id))
        return internal(st, __LINE__);
      break;
    }
  return 0;
}

namespace {

// Couples the read mark (20) and the unread mark (92).
StatusCode coupleReadMarks(Commit& c, const MsgAttrEntry* e20, const MsgAttrEntry* e92) {
  // A change of 20 is looked at first and settles the matter; 92 counts when 20 did not change.
  // The marks compared are the entries' own, so a new message's unchanged attributes trigger
  // nothing. e20 and e92 must be copies, as the sets below can move the list they came from.
  MsgHandle msg = c.msg;
  const auto setAndPut = [&](uint16_t attr, bool value, bool record) -> StatusCode {
    AttrValue v;
    valSetBool(&v, value);
    if (StatusCode st = msgSetReplace(msg, attr, &v)) return internal(st, __LINE__);
    if (record) c.changed.push_back(attr);
    const MsgAttrEntry* e = entryOf(msg, attr);
    if (StatusCode st = putEnvelope(c, attr, e ? &e->value : &v)) return internal(st, __LINE__);
    return 0;
  };
  const bool has20 = e20 != nullptr, has92 = e92 != nullptr;
  const bool v20 = has20 && pmsBoolOf(e20->value), v92 = has92 && pmsBoolOf(e92->value);
  // Set to read, the message loses its unread mark: 20 changed to true with 92 present gives 92
  // false. Set to unread, nothing else has to follow.
  if (has20 && e20->changed == 1) {
    if (v20 && has92) return setAndPut(kAttrUnreadMark, false, true);
    return 0;
  }
  if (has92 && e92->changed == 1) {
    // An unread mark set on a read message turns 20 to false; if the message is already unread
    // there is nothing to do.
    if (v92) {
      if (has20 && v20) {
        AttrValue f;
        valSetBool(&f, false);
        if (StatusCode st = msgSetReplace(msg, kAttrRead, &f)) return internal(st, __LINE__);
        c.changed.push_back(kAttrRead);
        // Attribute 25 is cleared in the block without being added to the changed list.
        if (boolOf(msg, kAttrUnsent)) {
          AttrValue g;
          valSetBool(&g, false);
          if (StatusCode st = msgSetReplace(msg, kAttrUnsent, &g)) return internal(st, __LINE__);
        }
        const MsgAttrEntry* e = entryOf(msg, kAttrRead);
        if (StatusCode st = putEnvelope(c, kAttrRead, e ? &e->value : &f)) return internal(st, __LINE__);
      }
      return 0;
    }
    // Taking the unread mark away makes the message read, even if 20 was absent before.
    return setAndPut(kAttrRead, true, true);
  }
  return 0;
}

}  // namespace

// Whether a changed attribute the envelope does not carry shows in the text part.
bool pmsNeedsTextRewrite(MsgHandle, const std::vector<uint16_t>& changed) {
  // Envelope attributes are passed over, since their change reaches the envelope itself. An
  // attribute whose property cannot be read counts as not shown in the text.
  for (uint16_t a : changed) {
    if (pkoxmitIsEnvelopeCarried(a)) continue;
    uint16_t line = 0;
    if (attrGetProperty(a, kAttrPropHeaderLine, &line) == 0 && line == 1) return true;
  }
  return false;
}

// Saves the body-part list, then stores the envelope; an envelope begun as an
// import may come back under a new id, which then becomes the message's.
StatusCode pmsStoreEnvelope(MsgHandle msg, uint16_t session, const std::string& user, const std::string& folder,
                            std::string& id) {
  // The list has to be saved before the envelope is stored, so that the stored envelope describes
  // the parts this commit wrote.
  if (StatusCode st = pmsAttachListSave(msg)) return internal(st, __LINE__);
  uint16_t flag = 0;
  std::string stored = id;
  if (StatusCode st = pkoapiStoreNewMailEnvelope(session, user, folder, stored, flag)) return logCode(st, __LINE__);
  // Applies to imports whose returned id is not empty and differs. Both the message and the
  // caller's id are updated, so later calls of the commit address the stored message.
  if (pmsMsgIdKind(msg->id) == kPmsImportKind && !stored.empty() && stored != id) {
    setIdText(msg->id, stored);
    id = stored;
  }
  return 0;
}

namespace {

StatusCode writeText(Commit& c, const AttrValue* type) {
  StreamHandle stream = kPmsNoStream;
  StatusCode st = pmsStreamOpen(c.folder.c_str(), c.msg->id.bytes.data(), 0, 2, &stream);
  if (st == 0) st = pkoxmitWriteText(c.msg, type, &stream, false, !(c.skip & kPmsSkip33), true);
  // Closed even when writing failed; the first error is the one reported.
  if (stream != kPmsNoStream)
    if (StatusCode cl = pmsPartClose(&stream); st == 0) st = cl;
  return st ? internal(st, __LINE__) : 0;
}

// Folder counters and the views' cached summaries.
StatusCode updateCounts(Commit& c, const std::array<void*, 2>& views, bool changed20, bool to20) {
  MsgHandle msg = c.msg;
  auto* all = static_cast<PmsFolderView*>(views[0]);
  auto* unread = static_cast<PmsFolderView*>(views[1]);
  // A new message adds one to the folder, as read (1) or unread (4). Its summary is in no view
  // yet, so the views are rebuilt rather than patched.
  if (c.neverStored) {
    if (StatusCode st = pmsFolderUpdateCounts(msg->folder, 1, c.seen20True ? 1 : 4, 0)) return internal(st, __LINE__);
    if (all) pmsInvalidateFolderView(all);
    if (unread) pmsInvalidateFolderView(unread);
    return 0;
  }
  // 1 stands for turned read, 2 for turned unread and 0 for no change of attribute 20.
  const uint8_t bits = changed20 ? (to20 ? 1 : 2) : 0;
  if (StatusCode st = pmsFolderUpdateCounts(msg->folder, 2, 0, bits)) return internal(st, __LINE__);
  // Summaries are patched in place when all changes are booleans still present in the block.
  // Changing 20 and 144 patches them; changing 20 and 8 with a text value, or removing an
  // attribute, drops the views' content instead. The check also guarantees the entries
  // dereferenced below exist.
  bool allBool = true;
  for (uint16_t a : c.changed) {
    const MsgAttrEntry* e = entryOf(msg, a);
    if (!e || (e->value.type & kValTypeBits) != kValBool) allBool = false;
  }
  if (!allBool) {
    if (all) pmsInvalidateFolderView(all);
    if (unread) pmsInvalidateFolderView(unread);
    return 0;
  }
  for (uint16_t a : c.changed) {
    const MsgAttrEntry* e = entryOf(msg, a);
    if (all) pmsSummaryUpdate(all, msg->id, a, e->value);
  }
  // A message turned read leaves the unread view. One turned unread is not in it yet, so that view
  // is dropped to be queried again; otherwise its summary is patched.
  if (unread) {
    if (changed20 && to20) pmsSummaryRemove(unread, msg->id);
    else if (changed20) pmsInvalidateFolderView(unread);
    else
      for (uint16_t a : c.changed) pmsSummaryUpdate(unread, msg->id, a, entryOf(msg, a)->value);
  }
  return 0;
}

// Writes in a fixed order: attributes to the envelope or the pack list, coupled marks, status
// fields, pack, text, counters, and finally the envelope, with the gathered fields sent before or
// after it. An error returns at once; pmsMsgCommit then clears what the commit gathered.
StatusCode commitBody(Commit& c) {
  MsgHandle msg = c.msg;
  bool packSkip = (c.skip & kPmsSkipPack) != 0, textSkip = (c.skip & kPmsSkipText) != 0;
  // An encrypted message keeps its pack and text parts as they are; the envelope is still updated.
  if (boolOf(msg, kAttrEncrypted)) packSkip = textSkip = true;
  if (StatusCode st = pmsFlagsSave(msg)) return internal(st, __LINE__);
  AttrValue typeName;
  bool haveType = false;
  // Copied before pmsTranslateOut below, so that writeText receives the type as it was before
  // translation.
  if (const MsgAttrEntry* e = entryOf(msg, kAttrType)) {
    if (StatusCode st = valCopy(&e->value, &typeName)) return internal(st, __LINE__);
    haveType = true;
  }
  // Frees the copied type on all the returns below, and only if the copy was made.
  struct TypeGuard {
    AttrValue* v;
    bool* have;
    ~TypeGuard() {
      if (*have) valFree(v);
    }
  } guard{&typeName, &haveType};
  if (!textSkip)
    if (StatusCode st = pmsTranslateOut(msg)) return internal(st, __LINE__);
  std::array<void*, 2> views{};
  if (!(c.skip & kPmsSkipCounts)) {
    // The handle is kept to the end of the commit so that its views stay.
    if (StatusCode st = fdrGetHandle(msg->folder, &c.folderHandle)) return internal(st, __LINE__);
    if (PmsFolderObject* o = pmsFolderObject(c.folderHandle)) views = o->views;
  }
  if (msg->folder.id == 1)
    if (StatusCode st = pmsPendingDropCurrent()) return internal(st, __LINE__);
  // Each attribute to its home: the envelope, or the pack list.
  std::vector<uint16_t> unchanged;
  // The pack is written whole or not at all. Unchanged pack attributes wait in the list until a
  // changed one turns up, and are then added ahead of it. With A and B unchanged, C changed and D
  // unchanged, the pack gets A, B, C and D; with no change it is not touched.
  bool packing = false;
  int i20 = -1, i92 = -1, i9 = -1, i15 = -1;
  for (size_t i = 0; i < msg->attrs.size(); ++i) {
    MsgAttrEntry& e = msg->attrs[i];
    const bool isEmpty = (e.value.type & kValTypeBits) == kValEmpty;
    const bool changed = e.changed == 1 || c.neverStored;
    // Removal entries leave the index at -1, so the code after the loop treats them as absent.
    if (!isEmpty) {
      if (e.attr == kAttrRead) i20 = int(i);
      if (e.attr == kAttrUnreadMark) i92 = int(i);
      if (e.attr == kAttrNames) i9 = int(i);
      if (e.attr == kAttrTimes) i15 = int(i);
    }
    // On a stored message that is not marked unsent, a change of attribute 2 is not written.
    if (!c.neverStored && !boolOf(msg, kAttrUnsent) && changed && e.attr == 2) continue;
    AttrValue removal;
    valSetEmpty(&removal);
    const AttrValue* value = &e.value;
    if (changed) {
      // These do not go out through this loop. The read state and own mark fields follow in
      // pmsPutStatusFields, and 9 leads to pmsAttachReconcile.
      if (member({9, 24, 25, 27, 47, 28}, e.attr)) continue;
      // A default value is not stored: on a new message it is simply left out, while on a stored
      // one a removal is put so that the former value disappears.
      if (pmsIsDefaultValue(msg, e.attr, e.value)) {
        if (c.neverStored) continue;
        value = &removal;
      }
      c.changed.push_back(e.attr);
    }
    if (pmsIsEnvelopeType(e.attr)) {
      if (changed)
        if (StatusCode st = putEnvelope(c, e.attr, value)) return internal(st, __LINE__);
      continue;
    }
    // Comes after the envelope branch, so skipping the pack does not hold back envelope
    // attributes.
    if (packSkip) continue;
    if ((c.skip & kPmsSkip33) && e.attr == kAttr33) continue;
    if (!packing && !changed) {
      unchanged.push_back(e.attr);
      continue;
    }
    if (!packing) {
      packing = true;
      c.packNeeded = true;
      for (uint16_t a : unchanged)
        if (StatusCode st = pmsPackAddAttribute(msg, a)) return internal(st, __LINE__);
    }
    if (StatusCode st = pmsPackAddAttribute(msg, e.attr)) return internal(st, __LINE__);
  }
  // Entries by index: the loop may not move the list, the coupling does.
  const auto at = [&](int i) -> const MsgAttrEntry* { return i < 0 ? nullptr : &msg->attrs[size_t(i)]; };
  // On a new message a present attribute counts as changed even when its own mark is not set.
  const bool changed20 = i20 >= 0 && (at(i20)->changed == 1 || c.neverStored);
  const bool to20 = i20 >= 0 && pmsBoolOf(at(i20)->value);
  c.seen20True = to20;
  c.changed15 = i15 >= 0 && (at(i15)->changed == 1 || c.neverStored);
  const bool changed9 = i9 >= 0 && (at(i9)->changed == 1 || c.neverStored);
  {
    // The coupling gets copies, because its first set may move the list under a pointer. They
    // share the values' storage and are not freed.
    MsgAttrEntry e20, e92;
    if (i20 >= 0) e20 = *at(i20);
    if (i92 >= 0) e92 = *at(i92);
    if (StatusCode st = coupleReadMarks(c, i20 >= 0 ? &e20 : nullptr, i92 >= 0 ? &e92 : nullptr)) return st;
  }
  // Runs after the coupling, so the read state it writes is the coupled one.
  if (StatusCode st = pmsPutStatusFields(msg, c.neverStored, c.session, c.user, c.id)) return st;
  // A new message gets a text part entry of class '2', which pmsReadMessage looks for, and a pack
  // even if no attribute called for one.
  if (c.neverStored) {
    PmsPartInfo text;
    text.partClass = '2';
    if (StatusCode st = pmsAttachPutInfo(msg, text, nullptr)) return internal(st, __LINE__);
    if (!packSkip) c.packNeeded = true;
  }
  if (c.packNeeded && !packSkip) {
    if (StatusCode st = pmsPackWrite(msg)) return internal(st, __LINE__);
    if (c.changed15)
      if (const MsgAttrEntry* e = entryOf(msg, kAttrTimes))
        if (StatusCode st = putEnvelope(c, kAttrTimes, &e->value)) return internal(st, __LINE__);
  }
  if (!textSkip && pmsNeedsTextRewrite(msg, c.changed))
    if (StatusCode st = writeText(c, haveType ? &typeName : nullptr)) return st;
  if (!(c.skip & kPmsSkipCounts))
    if (StatusCode st = updateCounts(c, views, changed20, to20)) return st;
  if (changed9 || c.neverStored)
    if (StatusCode st = pmsAttachReconcile(msg)) return internal(st, __LINE__);
  // The gathered field writes go in one call. A new message is a draft until
  // its envelope is stored, so its fields go first and the store files it
  // whole. On a stored message they go last where the service applies field
  // writes at once (extended mode from revision 9): a stop before that call
  // leaves the message without any of the commit's fields, its links and
  // marks among them, and the next run finds it not yet done. Below that
  // the service keeps field writes on the open envelope until it is stored.
  const PkoSessionState& s = pkoState();
  // Example: a stored message in extended mode at revision 9 sends its fields after the store; at
  // revision 8, or when the message is new, they go before it.
  const bool fieldsLast = !c.neverStored && s.extended && s.mailRevision >= 9;
  if (!fieldsLast)
    if (StatusCode st = pmsFieldBatchSend(c.session, c.user, c.id, c.folder)) return internal(st, __LINE__);
  if (StatusCode st = pmsStoreEnvelope(msg, c.session, c.user, c.folder, c.id)) return st;
  // The kind is tested after the store, when the message has its final id.
  if (pmsMsgIdKind(msg->id) == kPmsImportKind)
    if (StatusCode st = pmsPackFinishImport(msg)) return internal(st, __LINE__);
  if (fieldsLast)
    if (StatusCode st = pmsFieldBatchSend(c.session, c.user, c.id, c.folder)) return internal(st, __LINE__);
  return 0;
}

}  // namespace

// With neither the changed nor the new flag set this returns 0 without needing a session. The skip
// bits leave out the pack, the text, the counters or attribute 33.
StatusCode pmsMsgCommit(MsgHandle msg, uint16_t skip) {
  const bool headerUnread = msg->flags & kMsgHeaderUnread;
  Commit c;
  c.msg = msg;
  c.skip = skip;
  c.neverStored = msg->flags & kMsgNew;
  if (!(msg->flags & kMsgChanged) && !c.neverStored) return 0;
  if (sessionGuard()) return kPkoMailUnreachable;
  // Attributes are compared and written against a loaded envelope, so an outstanding header is
  // fetched first; that read keeps the unsaved changes.
  if (headerUnread)
    if (StatusCode st = pmsReadMessageHeader(msg)) return st;
  const PkoSessionState& s = pkoState();
  c.session = s.session;
  c.user = s.savedLogin;
  c.id = pmsMsgIdText(msg->id);
  if (StatusCode st = shortNameOf(msg->folder, c.folder)) return internal(st, __LINE__);
  // The pack list and the gathered field writes are the commit's own: a
  // failed commit leaves none behind.
  pmsFieldBatchBegin();
  // The status is kept rather than returned, because the batch, the folder handle and the pack
  // list must be cleaned up after a failure too.
  StatusCode st = commitBody(c);
  pmsFieldBatchEnd();
  if (c.folderHandle) fdrRelease(c.folderHandle);
  if (PmsMsgData* d = pmsMsgData(msg); d && d->pack) d->pack->packList.clear();
  if (st) return st;
  // Cleared on success alone: after a failed commit the flags stay, and the next commit tries
  // again.
  msg->flags &= uint8_t(~(kMsgChanged | kMsgNew));
  return 0;
}

StatusCode pmsReopenEnvelope(FolderRef folder, const std::string& idText, uint16_t importFlag, std::string* newId) {
  std::string shortName;
  if (StatusCode st = shortNameOf(folder, shortName)) return internal(st, __LINE__);
  const PkoSessionState& s = pkoState();
  // An import is begun anew and may get another id, which the caller learns through newId if it
  // passed one.
  if (importFlag == 1) {
    std::string id = idText;
    if (StatusCode st = pkoapiInitImportMailEnvelope(s.session, id, 0)) return internal(st, __LINE__);
    if (newId) *newId = id;
    return 0;
  }
  // One field is requested and its value is not used: the call is made for its effect at the
  // service. The id stays the same on this path.
  std::vector<pko::EnvelopeField> f(1);
  f[0].ident = "-0S000E";
  f[0].index = 1;
  uint16_t word = 0;
  if (StatusCode st = pkoapiGetMailEnvelopeFields(s.session, s.savedLogin, shortName, idText, f, 1, word))
    return internal(st, __LINE__);
  if (newId) *newId = idText;
  return 0;
}
