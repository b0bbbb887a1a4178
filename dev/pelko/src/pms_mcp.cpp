// Copying a network-store message into another folder: by the server from
// mail revision 9 in extended mode, otherwise attribute by attribute
// through the message layer, which makes a new network message.
#include <string>

#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_mcp.cpp";

StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr uint16_t kAttrRead = 20, kAttrRef = 36, kAttr87 = 87, kAttrUnreadMark = 92, kAttrProcessed = 144,
                   kAttr151 = 151;
constexpr uint32_t kInbox = 1;

// A reconnect is tried when the mail session is down; 0 means the caller may go on, anything else
// is the logged kPkoMailUnreachable.
StatusCode sessionGuard() {
  if (pkoState().mailAlive || pelko_try_mail_reconnect() == 0) return 0;
  return logErrorAt(kSrc, __LINE__)(kPkoMailUnreachable, nullptr);
}

// The buffer is a Pascal string: one length byte and up to 255 characters. On failure out keeps
// its old value.
StatusCode shortNameOf(FolderRef folder, std::string& out) {
  PStrByte s[256] = {};
  if (StatusCode st = pmsFolderGetNames(folder, nullptr, s)) return internal(st, __LINE__);
  out = pelkoint::fromPStr(s);
  return 0;
}

// The unread mark outweighs the read flag: 20 true with 92 true still counts as unread.
bool unreadOf(MsgHandle msg) { return !msgGetBool(msg, kAttrRead) || msgGetBool(msg, kAttrUnreadMark); }

// Text beyond kMsgIdNetTextMax is cut. Byte 16 carries the store kind, which the server's id text
// does not contain.
MsgId idOfText(const std::string& text) {
  MsgId id;
  for (size_t i = 0; i < text.size() && i < kMsgIdNetTextMax; ++i) id.bytes[i] = uint8_t(text[i]);
  id.bytes[16] = uint8_t(kPmsStoreKind);
  return id;
}

// The target's counters and, when it is open, its views.
StatusCode countCopy(FolderRef target, bool unread) {
  if (StatusCode st = pmsFolderUpdateCounts(target, 1, unread ? 4 : 1, 0)) return internal(st, __LINE__);
  FolderHandle open = nullptr;
  // A folder that is not open has no views to refresh, so the counters alone complete the work.
  if (fdrCacheFind(target, &open) != 0 || !open) return 0;
  StatusCode st = 0;
  if (PmsFolderObject* o = pmsFolderObject(open)) {
    if (auto* all = static_cast<PmsFolderView*>(o->views[0])) st = pmsInvalidateFolderView(all);
    if (auto* un = static_cast<PmsFolderView*>(o->views[1]); !st && unread && un) st = pmsInvalidateFolderView(un);
  }
  // The cache lookup's reference goes back before the status is looked at, so a failed
  // invalidation does not keep the folder held.
  fdrRelease(open);
  return st ? internal(st, __LINE__) : 0;
}

StatusCode serverCopy(MsgHandle msg, FolderRef target, MsgHandle* out) {
  std::string from, to, made;
  if (StatusCode st = shortNameOf(msg->folder, from)) return st;
  if (StatusCode st = shortNameOf(target, to)) return st;
  const PkoSessionState& s = pkoState();
  if (StatusCode st = pkoapiCopyMailMsg(s.session, s.savedLogin, from, pmsMsgIdText(msg->id), to, made))
    return internal(st, __LINE__);
  MsgHandle copy = nullptr;
  if (StatusCode st = msgGetHandle(&copy, idOfText(made), target)) {
    // A copy nobody can open would stay, and a second try would make two.
    if (StatusCode gone = pmsDeleteNetMsg(made, to)) logInternalErrorAt(kSrc, __LINE__)(gone, nullptr);
    return internal(st, __LINE__);
  }
  // The server has made the copy on its own, so the counters are brought in step here; if that
  // fails the copy is deleted again and the caller gets no handle.
  if (StatusCode st = countCopy(target, !msgGetBool(copy, kAttrRead))) {
    msgDelete(copy);
    return st;
  }
  *out = copy;
  return 0;
}

// Every attribute deep-copied; counters and views follow at the copy's commit.
StatusCode layerCopy(MsgHandle msg, FolderRef target, MsgHandle* out) {
  MsgHandle copy = nullptr;
  MsgId id;
  if (StatusCode st = msgCreate(target, &copy, &id)) return internal(st, __LINE__);
  // Set ahead of the loop, so that a value the source holds for 151 replaces this false.
  StatusCode st = msgSetReplaceFalse(copy, kAttr151);
  FieldListIter it;
  if (!st) st = msgOpenFieldList(&it, msg);
  AttrNumber attr = 0;
  while (!st) {
    const StatusCode next = msgFieldListNext(&it, &attr);
    if (next == kMsEnd) break;
    if ((st = next)) break;
    AttrValue v, c;
    const StatusCode got = msgGetRaw(msg, attr, &v);
    if (got == kMsNotFound) continue;  // a removal entry
    if ((st = got)) break;
    if ((st = valCopy(&v, &c))) break;
    // Once set, c belongs to the copy; it is freed here just when the set fails.
    st = (c.type & kValTypeBits) == kValMultiText ? msgSet(copy, attr, &c) : msgSetReplace(copy, attr, &c);
    if (st) valFree(&c);
  }
  if (!st) st = msgCopyAttachments(msg, copy, 0);
  if (st) {
    msgDelete(copy);
    return internal(st, __LINE__);
  }
  *out = copy;
  return 0;
}

}  // namespace

// The caller owns the handle in out, which stays null on failure. The server route copies the
// stored message, so unsaved changes in msg must be committed beforehand, as pmsCopyMessage does.
StatusCode pmsCopyNetMsg(MsgHandle msg, FolderRef target, MsgHandle* out) {
  *out = nullptr;
  return pmsCanShred() ? serverCopy(msg, target, out) : layerCopy(msg, target, out);
}

StatusCode pmsCopyMessage(MsgHandle msg, FolderRef target, MsgId* out) {
  if (StatusCode st = sessionGuard()) return st;
  // The server copies what it holds: the source's changes go there first.
  if (pmsCanShred())
    if (StatusCode st = pmsMsgCommit(msg, msgGetBool(msg, kAttr87) ? 0 : kPmsSkip33)) return internal(st, __LINE__);
  MsgHandle copy = nullptr;
  if (StatusCode st = pmsCopyNetMsg(msg, target, &copy)) return st;
  StatusCode st = 0;
  // An unread copy arriving in folder 1 is marked processed before its release.
  if (target.id == kInbox && unreadOf(copy)) st = msgSetReplaceTrue(copy, kAttrProcessed);
  AttrValue ref;
  // A source without attribute 36 is no error. One that has it passes it on, because
  // pmsCompleteHeaderAttrs would otherwise fill a missing 36 from the copy's own id.
  if (!st && msgGet(msg, kAttrRef, &ref) == 0) {
    AttrValue c;
    if ((st = valCopy(&ref, &c)) == 0 && (st = msgSetReplace(copy, kAttrRef, &c))) valFree(&c);
  }
  if (st) {
    msgClose(copy);
    return internal(st, __LINE__);
  }
  // The caller receives the copy's id and no handle: the reference ends here.
  if ((st = msgRelease(copy, out))) return internal(st, __LINE__);
  return 0;
}
