// The transport driver's new-mail poll and, when the network mailbox is the
// message store (shared mode), the pending list of new messages.
//
// DEROZ polls now and then. The first poll counts at once and starts a
// five-minute check of the mail session; each poll after that period tests
// (or restores) the session before it counts. Counting asks the service
// whether anything changed, and then either its count of new mail or, in
// shared mode, a query of the new messages of folder 1 ("General"). Those
// make the pending list, which DEROZ's receive empties from its end one
// message at a time: each is marked processed on the server (field named
// after attribute 144) or, when it needs the whole receive (a notice, or a
// side attachment from another mailer), opened, completed and written. A
// message that cannot be opened or marked is put aside into "Omail Errors".
#include <optional>
#include <string>
#include <vector>

#include "intl.h"
#include "log.h"
#include "ms.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "tmr.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_pend.cpp";

constexpr uint32_t kSessionCheckUnits = 3000;  // 100 ms units: five minutes
constexpr FolderId kInbox = 1;
constexpr uint16_t kAttrSender = 2, kAttrSubject = 3, kAttrType = 19, kAttrReportSender = 125,
                   kAttrProcessed = 144, kAttrNotice = 148;
constexpr int kStdReportType = 4;
constexpr uint16_t kNoNewEnvelope = 3019;  // the service's "none there" behind a 1401
const char kGeneral[] = "General";
const char kErrorFolder[] = "Omail Errors";
const char kUnreadable[] = "** Unreadable Message **";

struct PendState {
  bool firstPoll = true;
  IntervalTimer sessionCheck;
  bool changesSeen = false;
  // Absent: no list is held; entries are taken from the end.
  std::optional<std::vector<PendingEntry>> list;
  // The summary record of the message handed over last.
  std::optional<std::vector<uint8_t>> current;
};
PendState g;

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

bool sessionUsable() {
  const PkoSessionState& s = pkoState();
  return s.mailAlive && s.apiReady;
}

FolderRef inboxRef() { return FolderRef{kInbox, kPmsStoreKind}; }

// The views of an open folder; null when it is not open.
struct OpenFolder {
  FolderHandle handle = nullptr;
  std::array<PmsFolderView*, 2> views{};
  explicit OpenFolder(FolderRef ref) {
    if (fdrCacheFind(ref, &handle) != 0 || !handle) {
      handle = nullptr;
      return;
    }
    if (PmsFolderObject* o = pmsFolderObject(handle))
      for (size_t i = 0; i < views.size(); ++i) views[i] = static_cast<PmsFolderView*>(o->views[i]);
  }
  ~OpenFolder() {
    if (handle) fdrRelease(handle);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  void dropCaches() {
    for (PmsFolderView* v : views)
      if (v) pmsInvalidateFolderView(v);
  }
};

struct CountCall {
  uint16_t session = 0;
  const std::string* user = nullptr;
  uint16_t count = 0;
};
pko::Result callCount(void* context) {
  auto* c = static_cast<CountCall*>(context);
  return pko::PkoCountNewMailMsgs(c->session, *c->user, c->count);
}

StatusCode anyChanges(bool* changed) {
  *changed = false;
  uint16_t flag = 0;
  if (StatusCode st = pkoapiIsAnyMailChanges(0, pkoState().savedLogin, flag)) return st;
  *changed = flag != 0;
  return 0;
}

// The store's folder "Omail Errors", made when it is missing.
StatusCode errorFolder(FolderRef* out) {
  PStrByte name[256] = {};
  pelkoint::toPStr(kErrorFolder, name);
  StatusCode st = fdrFindByName(name, out);
  if (st != kPkoNotFound) return st;
  FolderHandle made = nullptr;
  if ((st = fdrCreate(name, &made))) return st;
  st = fdrGetId(made, out);
  fdrRelease(made);
  return st;
}

std::string subjectOf(MsgHandle msg) {
  AttrValue v;
  if (msgGet(msg, kAttrSubject, &v) != 0) return std::string();
  return pmsenv::textOf(v);
}

// Puts a message that could not be handed over into "Omail Errors"; the
// open message (if any) goes through the store layer, which takes it over.
StatusCode putAside(const PendingEntry& entry, MsgHandle* msg) {
  FolderRef errors;
  if (StatusCode st = errorFolder(&errors)) return logCode(st, __LINE__);
  if (*msg) {
    logAt(kSrc, __LINE__)(1, nullptr, "Error Polling Pelko Message Subject %s", subjectOf(*msg).c_str());
    MsgHandle moving = *msg;
    *msg = nullptr;
    if (StatusCode st = msgMove(nullptr, errors, moving)) return internal(st, __LINE__);
    return 0;
  }
  PStrByte shortName[256] = {};
  if (StatusCode st = pmsFolderGetNames(errors, nullptr, shortName)) return internal(st, __LINE__);
  const PkoSessionState& s = pkoState();
  if (StatusCode st =
          pkoapiMoveMailMsg(s.session, s.savedLogin, kGeneral, pmsMsgIdText(entry.id), pelkoint::fromPStr(shortName)))
    return logCode(st, __LINE__);
  logAt(kSrc, __LINE__)(1, nullptr, "Error Polling Pelko Message Subject %s", kUnreadable);
  if (StatusCode st = pmsFolderUpdateCounts(errors, 1, 4, 0)) return internal(st, __LINE__);
  if (StatusCode st = pmsFolderUpdateCounts(inboxRef(), 3, 4, 0)) return internal(st, __LINE__);
  OpenFolder(errors).dropCaches();
  OpenFolder(inboxRef()).dropCaches();
  return 0;
}

// The whole receive of a message that needs it: opened in folder 1,
// completed and written back. *msg stays open when a step before the
// write failed.
StatusCode receiveFully(const PendingEntry& entry, MsgHandle* msg, bool* atOnce) {
  *atOnce = false;
  if (StatusCode st = msgGetHandle(msg, entry.id, inboxRef())) return st;
  if (StatusCode st = msgSetReplaceTrue(*msg, kAttrProcessed)) return logCode(st, __LINE__);
  if (entry.notice != 0) {
    if (StatusCode st = pkorecvRecoverUndelivered(*msg)) {
      *atOnce = true;
      return internal(st, __LINE__);
    }
  }
  if (StatusCode st = pmsPendingFixAttrs(*msg)) return logCode(st, __LINE__);
  MsgHandle closing = *msg;
  *msg = nullptr;
  if (StatusCode st = msgClose(closing)) {
    *atOnce = true;
    return internal(st, __LINE__);
  }
  return 0;
}

}  // namespace

// ---- the poll ---------------------------------------------------------------------------------
StatusCode pmsPollNewMail(uint16_t* count) {
  if (count) *count = 0;
  if (g.firstPoll) {
    g.firstPoll = false;
    if (StatusCode st = pmsCheckPending(count, true, true)) return st;
    if (StatusCode st = tmrStart(&g.sessionCheck, kSessionCheckUnits)) return internal(st, __LINE__);
    return 0;
  }
  if (tmrElapsed(&g.sessionCheck)) {
    PkoSessionState& s = pkoState();
    bool reconnect = false;
    if (s.reconnectAllowed && s.mailAlive) {
      if (StatusCode st = Pelko_check_mail_alive()) {
        if (s.mailAlive) return st;
        reconnect = true;
      }
    } else if (s.reconnectAllowed) {
      reconnect = true;
    }
    // A session that cannot be had now is no failure of the poll: DEROZ
    // keeps polling and the next period tries again.
    if (reconnect && pelko_try_mail_reconnect() != 0) return 0;
  }
  return pmsCheckPending(count, false, false);
}

StatusCode pmsCheckPending(uint16_t* count, bool force, bool first) {
  if (count) *count = 0;
  if (!sessionUsable()) return 0;
  const bool shared = pkoSharedMode();
  bool news = false;
  if (shared && count) news = pmsPendingHasItems() || force || g.changesSeen;
  else news = first || (force && count) || (g.changesSeen && count);
  if (!news || (shared && !count)) {
    bool changed = false;
    if (StatusCode st = anyChanges(&changed)) return internal(st, __LINE__);
    news = news || changed;
  }
  if (!news) return count ? 0 : kPkoNotFound;
  if (!count) {
    g.changesSeen = true;
    return 0;
  }
  if (StatusCode st = pmsCountNewMail(count, first)) return internal(st, __LINE__);
  g.changesSeen = false;
  return 0;
}

StatusCode pmsCountNewMail(uint16_t* count, bool first) {
  *count = 0;
  if (!sessionUsable()) return 0;
  if (pkoSharedMode()) {
    uint32_t n = 0;
    const StatusCode st = pmsPendingBuild(&n, first, true);
    if (st == kPkoNotFound) return 0;
    if (st) return logCode(st, __LINE__);
    *count = n > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(n);
    return 0;
  }
  PkoSessionState& s = pkoState();
  CountCall call{s.session, &s.savedLogin, 0};
  const pko::Result r = pkoapiRetry(callCount, &call, __LINE__);
  if (r != 0) {
    logAt(kSrc, __LINE__)(1, nullptr, "PkoCountNewMailMsgs %d", static_cast<int>(r));
    if (r == pko::kSessionLost) s.mailAlive = false;
    return kPkoMailUnreachable;
  }
  *count = call.count;
  return 0;
}

// ---- the pending list ---------------------------------------------------------------------------
StatusCode pmsPendingInit() {
  g.list.reset();
  g.current.reset();
  return 0;
}

StatusCode pmsPendingTerm() {
  g.list.reset();
  g.current.reset();
  return 0;
}

bool pmsPendingHasItems() {
  if (g.list && g.list->empty()) g.list.reset();
  return g.list.has_value();
}

StatusCode pmsPendingBuild(uint32_t* count, bool first, bool refresh) {
  if (count) *count = 0;
  if (pmsPendingHasItems()) {
    if (count) *count = uint32_t(g.list->size());
    return 0;
  }
  bool changed = false;
  if (StatusCode st = anyChanges(&changed)) return logCode(st, __LINE__);
  std::vector<PendingEntry> fresh;
  if (StatusCode st = pmsQueryNewMsgs(fresh)) return internal(st, __LINE__);
  const uint32_t n = uint32_t(fresh.size());
  if (!first) {
    if (refresh) OpenFolder(inboxRef()).dropCaches();
    if (StatusCode st = pmsFolderCountNew(n)) return internal(st, __LINE__);
  }
  if (n == 0) return kPkoNotFound;
  g.list = std::move(fresh);
  if (count) *count = n;
  return 0;
}

StatusCode pmsPendingCurrentCopy(std::vector<uint8_t>* out) {
  out->clear();
  if (!g.current) return kPkoNotFound;
  *out = *g.current;
  return 0;
}

StatusCode pmsPendingDropCurrent() {
  g.current.reset();
  return 0;
}

StatusCode pmsPendingFixAttrs(MsgHandle msg) {
  FieldListIter it;
  if (StatusCode st = msgOpenFieldList(&it, msg)) return internal(st, __LINE__);
  std::vector<uint16_t> present;
  for (uint16_t attr = 0; msgFieldListNext(&it, &attr) == 0;) present.push_back(attr);
  for (uint16_t attr : present) {
    MsgAttrEntry e;
    if (msgFind(msg, attr, &e, nullptr, 0) != 0 || (e.value.type & kValTypeBits) == kValEmpty) continue;
    AttrValue copy;
    if (StatusCode st = valCopy(&e.value, &copy)) return internal(st, __LINE__);
    if (StatusCode st = msgSetReplace(msg, attr, &copy)) {
      valFree(&copy);
      return internal(st, __LINE__);
    }
  }
  AttrValue zero;
  valSetLong(&zero, 0);
  if (StatusCode st = msgSetReplace(msg, kAttrNotice, &zero)) return internal(st, __LINE__);
  AttrValue type;
  if (msgGetRaw(msg, kAttrType, &type) == 0 && ((type.type & kValTypeBits) == kValText || (type.type & kValTypeBits) == kValText2)) {
    PStrByte report[256] = {};
    intlGetStdText(kStdReportType, report);
    AttrValue sender, replyTo;
    if (intlCompareAbs(type.payload.data(), report) == 0 && msgGetRaw(msg, kAttrReportSender, &replyTo) != 0 &&
        msgGetRaw(msg, kAttrSender, &sender) == 0) {
      AttrValue copy;
      if (StatusCode st = valCopy(&sender, &copy)) return internal(st, __LINE__);
      if (StatusCode st = msgSetReplace(msg, kAttrReportSender, &copy)) {
        valFree(&copy);
        return internal(st, __LINE__);
      }
    }
  }
  return 0;
}

// Marks a new message processed on the server without opening it.
StatusCode pmsRefreshEnvelopeFields(const MsgId& id) {
  if (!pkoState().mailAlive && pelko_try_mail_reconnect() != 0) return kPkoMailUnreachable;
  const PkoSessionState& s = pkoState();
  const bool direct = s.extended && s.mailRevision >= 9;
  std::string idText = pmsMsgIdText(id);
  bool held = false;
  StatusCode st = 0;
  if (!direct) {
    std::vector<pko::EnvelopeField> f(1);
    f[0].ident = "-0S000E";
    f[0].index = 1;
    uint16_t word = 0;
    st = pkoapiGetMailEnvelopeFields(s.session, s.savedLogin, kGeneral, idText, f, 1, word);
    held = st == 0;
  }
  if (st == 0) {
    PStrByte name[256] = {};
    NameKind kind = 0;
    st = nmtGetName(kAttrProcessed, name, &kind);
    if (st == 0) {
      std::vector<pko::EnvelopeField> f(1);
      f[0].ident = pelkoint::fromPStr(name);
      f[0].type = '1';
      f[0].value = "1";
      f[0].index = 1;
      st = pkoapiSetMailEnvelopeFields(s.session, s.savedLogin, idText, kGeneral, f, 1);
    }
  }
  if (st == 0 && !direct) {
    uint16_t flag = 0;
    st = pkoapiStoreNewMailEnvelope(s.session, s.savedLogin, kGeneral, idText, flag);
  }
  if (held) {
    const StatusCode released = pkoapiReleaseMailEnvelope(s.session, idText);
    if (st == 0 && released != kPkoNotFound) st = released;
  }
  return st;
}

StatusCode pmsPendingReceive(MsgId* id) {
  *id = MsgId{};
  if (!pmsPendingHasItems()) return kPkoNotFound;
  const PendingEntry entry = std::move(g.list->back());
  g.list->pop_back();
  pmsPendingHasItems();  // an emptied list goes
  g.current = entry.summary;

  MsgHandle msg = nullptr;
  StatusCode st = 0;
  if ((!entry.ownProduct && entry.sideObject) || entry.notice != 0) {
    bool atOnce = false;
    st = receiveFully(entry, &msg, &atOnce);
    if (st && atOnce) {
      if (msg) msgClose(msg);
      return st;
    }
  } else {
    st = pmsRefreshEnvelopeFields(entry.id);
    if (st) logCode(st, __LINE__);
  }
  if (st == 0) {
    OpenFolder inbox(inboxRef());
    AttrValue yes;
    valSetBool(&yes, true);
    bool held = false;
    for (PmsFolderView* v : inbox.views)
      if (v && pmsSummaryUpdate(v, entry.id, kAttrProcessed, yes) == 0) held = true;
    if (held)
      if (StatusCode c = pmsFolderUpdateCounts(inboxRef(), 2, 0, 0)) return internal(c, __LINE__);
    *id = entry.id;
    return 0;
  }
  // The service reports the message gone (3019): there is nothing to put aside.
  if (st == kPkoMailFailure && shlSubCode() == kNoNewEnvelope) {
    if (msg) msgClose(msg);
    return st;
  }
  const StatusCode aside = putAside(entry, &msg);
  if (msg) msgClose(msg);
  return aside ? aside : st;
}

void pmsRequestPoll() { mtlRequestPoll(); }

bool pkoNewMailHook(int16_t) { return false; }

void pmsPendingResetForTest() { g = PendState{}; }
