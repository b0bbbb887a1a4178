// Moving and deleting network-store messages, with the folder counters,
// the open folders' summary views and the pending list kept in step.
// Deleting on the server shreds the message for good where the service can
// (extended mode from mail revision 9), otherwise moves it into
// "Wastebasket", which is made when the mailbox has none.
#include <string>

#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_mmv.cpp";
const char kWastebasket[] = "Wastebasket";
constexpr uint16_t kShredRevision = 9;

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr uint16_t kAttrForwarded = 10, kAttrRead = 20, kAttrUnsent = 25, kAttr87 = 87, kAttrUnreadMark = 92,
                   kAttrProcessed = 144;
constexpr uint32_t kInbox = 1;

StatusCode sessionGuard() {
  if (pkoState().mailAlive || pelko_try_mail_reconnect() == 0) return 0;
  return logErrorAt(kSrc, __LINE__)(kPkoMailUnreachable, nullptr);
}

StatusCode shortNameOf(FolderRef folder, std::string& out) {
  PStrByte s[256] = {};
  if (StatusCode st = pmsFolderGetNames(folder, nullptr, s)) return internal(st, __LINE__);
  out = pelkoint::fromPStr(s);
  return 0;
}

// New mail is listed from folder 1: a message leaving it makes that list stale.
StatusCode dropPendingList(FolderRef folder) {
  if (folder.id != kInbox) return 0;
  if (StatusCode st = pmsViewHooks().pendingTerm()) return internal(st, __LINE__);
  return 0;
}

bool unreadOf(MsgHandle msg) { return !msgGetBool(msg, kAttrRead) || msgGetBool(msg, kAttrUnreadMark); }

// The server move; a missing wastebasket is made and the move made again.
StatusCode serverMove(const std::string& id, const std::string& from, const std::string& to) {
  const PkoSessionState& s = pkoState();
  StatusCode st = pkoapiMoveMailMsg(s.session, s.savedLogin, from, id, to);
  if (st == kPkoNotFound && to == kWastebasket) {
    if ((st = pkoapiCreateMailFolder(s.session, s.savedLogin, kWastebasket)) == 0)
      st = pkoapiMoveMailMsg(s.session, s.savedLogin, from, id, to);
  }
  return st ? logCode(st, __LINE__) : 0;
}

// The views of a folder open in the framework's cache; none when it is not open.
struct OpenViews {
  FolderHandle handle = nullptr;
  PmsFolderView* all = nullptr;
  PmsFolderView* unread = nullptr;
  explicit OpenViews(FolderRef folder) {
    if (fdrCacheFind(folder, &handle) != 0) handle = nullptr;
    if (PmsFolderObject* o = handle ? pmsFolderObject(handle) : nullptr) {
      all = static_cast<PmsFolderView*>(o->views[0]);
      unread = static_cast<PmsFolderView*>(o->views[1]);
    }
  }
  ~OpenViews() {
    if (handle) fdrRelease(handle);
  }
  OpenViews(const OpenViews&) = delete;
  OpenViews& operator=(const OpenViews&) = delete;
};

// A message gone from a view: its summary is taken out, or, when the view
// does not hold it, the view's query and pages are dropped.
StatusCode removeFromView(PmsFolderView* v, const MsgId& id) {
  if (!v) return 0;
  StatusCode st = pmsSummaryRemove(v, id);
  if (st == kPkoNotFound) st = pmsInvalidateFolderView(v);
  return st ? internal(st, __LINE__) : 0;
}

StatusCode removeFromViews(FolderRef folder, const MsgId& id, bool unread) {
  OpenViews o(folder);
  if (StatusCode st = removeFromView(o.all, id)) return st;
  return unread ? removeFromView(o.unread, id) : 0;
}

// Counters and views after a server move.
StatusCode afterMove(FolderRef source, FolderRef target, const MsgId& id, bool unread) {
  const uint8_t flags = unread ? 4 : 1;
  if (StatusCode st = pmsFolderUpdateCounts(source, 3, flags, 0)) return internal(st, __LINE__);
  if (StatusCode st = pmsFolderUpdateCounts(target, 1, flags, 0)) return internal(st, __LINE__);
  if (StatusCode st = removeFromViews(source, id, unread)) return st;
  OpenViews t(target);
  if (t.all)
    if (StatusCode st = pmsInvalidateFolderView(t.all)) return internal(st, __LINE__);
  if (unread && t.unread)
    if (StatusCode st = pmsInvalidateFolderView(t.unread)) return internal(st, __LINE__);
  return 0;
}

MsgId movedId(const MsgId& id) {
  MsgId out = id;
  out.bytes[16] = uint8_t(kPmsStoreKind);
  out.bytes[17] = 0;
  return out;
}

// The server move of a message not opened here, and its bookkeeping.
StatusCode moveClosed(FolderRef source, const MsgId& id, FolderRef target, bool unread, MsgId* out) {
  std::string from, to;
  if (StatusCode st = shortNameOf(source, from)) return st;
  if (StatusCode st = shortNameOf(target, to)) return st;
  if (StatusCode st = serverMove(pmsMsgIdText(id), from, to)) return st;
  *out = movedId(id);
  return afterMove(source, target, id, unread);
}

}  // namespace

bool pmsCanShred() {
  const PkoSessionState& s = pkoState();
  return s.extended && s.mailRevision >= kShredRevision;
}

StatusCode pmsMoveToWastebasket(const std::string& id, const std::string& folder) {
  return serverMove(id, folder, kWastebasket);
}

StatusCode pmsDeleteNetMsg(const std::string& id, const std::string& folder) {
  const PkoSessionState& s = pkoState();
  if (!s.mailAlive && pelko_try_mail_reconnect() != 0) return logErrorAt(kSrc, __LINE__)(kPkoMailUnreachable, nullptr);
  if (pmsCanShred()) {
    if (StatusCode st = pkoapiShredMailMsg(s.session, s.savedLogin, folder, id)) return logCode(st, __LINE__);
    return 0;
  }
  return pmsMoveToWastebasket(id, folder);
}

StatusCode pmsCachedReadFlag(FolderRef folder, const MsgId& id, uint8_t* read) {
  OpenViews o(folder);
  for (const PmsFolderView* v : {o.all, o.unread}) {
    if (!v) continue;
    const std::vector<uint8_t>* record = pmsSummaryRecordOf(v, id);
    if (!record) continue;
    AttrValue value;
    const StatusCode st = pmsFillFromRecord(*record, kAttrRead, &value, v->columns);
    // A summary without the read flag counts as unread.
    *read = st == 0 && (value.type & kValTypeBits) == kValBool && pmsBoolOf(value) ? 1 : 0;
    if (st == 0) valFree(&value);
    return 0;
  }
  return kPkoNotFound;
}

// Moves an open message. On success the caller's reference is taken over
// (the handle is released, as the file store does); on failure it stays
// the caller's. A handle other holders share is copied into the target and
// marked deleted, so that the source goes at its last release; the caller
// gets the copy's id.
StatusCode pmsMoveNetMsg(MsgHandle msg, FolderRef target, MsgId* out) {
  if (StatusCode st = sessionGuard()) return st;
  const MsgId id = msg->id;
  const FolderRef source = msg->folder;
  const int others = int(msg->useCount) - 1;
  if (StatusCode st = dropPendingList(source)) return st;
  if (msgGetBool(msg, kAttrRead) && msgGetBool(msg, kAttrForwarded) && !msgGetBool(msg, kAttrUnsent))
    if (StatusCode st = msgSetReplace(msg, kAttrForwarded, nullptr)) return internal(st, __LINE__);
  if (target.id == kInbox && unreadOf(msg))
    if (StatusCode st = msgSetReplaceTrue(msg, kAttrProcessed)) return internal(st, __LINE__);
  if (StatusCode st = pmsMsgCommit(msg, msgGetBool(msg, kAttr87) ? 0 : kPmsSkip33)) return internal(st, __LINE__);
  if (others > 0) {
    if (StatusCode st = pmsCopyMessage(msg, target, out)) return st;
    if (StatusCode st = msgDelete(msg)) return internal(st, __LINE__);
    return 0;
  }
  const bool unread = unreadOf(msg);
  std::string from, to;
  if (StatusCode st = shortNameOf(source, from)) return st;
  if (StatusCode st = shortNameOf(target, to)) return st;
  if (StatusCode st = serverMove(pmsMsgIdText(id), from, to)) return st;
  // The block's attributes and state belong to the old place: the handle goes.
  if (StatusCode st = msgFree(msg)) logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  *out = movedId(id);
  return afterMove(source, target, id, unread);
}

StatusCode pmsMoveNetMsgById(MsgId* out, FolderRef target, MsgId id, FolderRef source) {
  if (StatusCode st = sessionGuard()) return st;
  MsgHandle open = nullptr;
  // An open message keeps the lookup's reference: its holders keep a valid
  // handle, and the move goes as a copy and a deletion.
  if (msgCacheFind(source, id, &open) == 0 && open) {
    const StatusCode st = pmsMoveNetMsg(open, target, out);
    if (st) msgClose(open);
    return st;
  }
  if (StatusCode st = dropPendingList(source)) return st;
  uint8_t read = 0;
  const StatusCode cached = pmsCachedReadFlag(source, id, &read);
  if (cached == 0) return moveClosed(source, id, target, read == 0, out);
  if (StatusCode st = msgGetHandle(&open, id, source)) return internal(st, __LINE__);
  const StatusCode st = pmsMoveNetMsg(open, target, out);
  if (st) msgClose(open);
  return st;
}

StatusCode pmsMoveMessage(MsgHandle msg, FolderRef target, MsgId* out) { return pmsMoveNetMsg(msg, target, out); }

StatusCode pmsMoveMessageById(FolderRef source, MsgId id, FolderRef target, MsgId* out) {
  return pmsMoveNetMsgById(out, target, id, source);
}

StatusCode pmsDeleteMessage(FolderRef folder, MsgId id) {
  if (StatusCode st = sessionGuard()) return st;
  uint8_t read = 0;
  if (pmsCachedReadFlag(folder, id, &read) != 0) {
    MsgHandle msg = nullptr;
    if (StatusCode st = msgGetHandle(&msg, id, folder)) return internal(st, __LINE__);
    read = msgGetBool(msg, kAttrRead) ? 1 : 0;
    msgClose(msg);
  }
  const bool unread = read == 0;
  std::string name;
  if (StatusCode st = shortNameOf(folder, name)) return st;
  if (StatusCode st = dropPendingList(folder)) return st;
  if (StatusCode st = pmsDeleteNetMsg(pmsMsgIdText(id), name)) return st;
  if (StatusCode st = pmsFolderUpdateCounts(folder, 3, unread ? 4 : 1, 0)) return internal(st, __LINE__);
  return removeFromViews(folder, id, unread);
}
