// Folder views: each open network folder shows its messages through two
// views, all messages in date order and the unread ones, each fetching
// summary records from its server query in pages around the position asked
// for and keeping them for the life of the view. A failed fetch drops the
// pages and makes the view answer "nothing there" for 300 seconds.
#include <algorithm>
#include <cstring>

#include "env.h"
#include "intl.h"
#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_qrc.cpp";

// Hands the status back after logging it, so a caller can log and leave in one statement, as in
// return logCode(st, __LINE__).
StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// Answer of pmsGetSummaryByIndexAt when the update count the caller holds no longer equals the
// folder's.
constexpr StatusCode kUpdateMismatch = 96;
constexpr uint32_t kBackOffSeconds = 300;
// Window sizes for pmsViewWindow: a forward window runs onward from the position asked for, a
// backward one is meant to end at it.
constexpr uint32_t kForward = 30;
constexpr uint32_t kBackward = 25;

// kHasQuery goes with a non-null query pointer, kLoaded means a page has been fetched since that
// query was made, and kBackingOff means failedAt holds the time of the last failure.
enum : uint8_t { kHasQuery = 0x01, kLoaded = 0x02, kBackingOff = 0x04 };

// Ranges from 0 to 2, kept so by pmsSetSenderDisplay. It decides when attribute 154 replaces the
// time in fields[3] and, in pmsGetSummaryById, whether attribute 150 replaces the sender.
uint8_t gSenderDisplay = 2;

// The id text stands at the front of a record and ends at the first zero byte, or at the bound if
// there is none.
std::string idTextOf(const std::vector<uint8_t>& rec) {
  return std::string(reinterpret_cast<const char*>(rec.data()), strnlen(reinterpret_cast<const char*>(rec.data()),
                                                                         kMsgIdNetTextMax + 1));
}

// Whether a record's id text is the one given, compared in place.
bool hasIdText(const std::vector<uint8_t>& rec, const std::string& want) {
  const char* text = reinterpret_cast<const char*>(rec.data());
  // The scan stops at the end of the record as well as at the text limit, so a short record is not
  // read past its end.
  const size_t n = strnlen(text, std::min(rec.size(), kMsgIdNetTextMax + 1));
  return n == want.size() && std::memcmp(text, want.data(), n) == 0;
}

// Each list element is three bytes: the attribute, low byte first, then one byte kept as it is.
// Bytes 18, 0, 0 give the pair (18, 0). A null list, or one that cannot be counted, gives no keys.
std::vector<std::pair<uint16_t, uint8_t>> keysOf(ListHandle l) {
  std::vector<std::pair<uint16_t, uint8_t>> out;
  uint16_t n = 0;
  if (!l || lstCount(l, &n) != 0) return out;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t b[3] = {};
    lstGet(l, i, b);
    out.emplace_back(uint16_t(b[0] | b[1] << 8), b[2]);
  }
  return out;
}

// Same reading as keysOf, with two-byte elements that hold only the attribute.
std::vector<uint16_t> columnsOf(ListHandle l) {
  std::vector<uint16_t> out;
  uint16_t n = 0;
  if (!l || lstCount(l, &n) != 0) return out;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t b[2] = {};
    lstGet(l, i, b);
    out.push_back(uint16_t(b[0] | b[1] << 8));
  }
  return out;
}

}  // namespace

// The index of a message's record in a page; 82 when the page does not hold it.
StatusCode pmsPageFind(const PmsSummaryPage& page, const std::string& idText, size_t* index) {
  for (size_t i = 0; i < page.records.size(); ++i)
    if (hasIdText(page.records[i], idText)) {
      *index = i;
      return 0;
    }
  // The index is left untouched here, so the caller must look at the status before using it.
  return kPkoNotFound;
}

// The pointer leads into the view's own page, so it holds only until the pages are next changed or
// dropped. Pages may overlap; the one fetched first answers.
const std::vector<uint8_t>* pmsViewSummaryAt(const PmsFolderView& v, uint32_t position) {
  if (!(v.flags & kHasQuery) || !(v.flags & kLoaded) || !v.query || v.query->total == 0) return nullptr;
  // The lower bound is tested first because the subtraction is unsigned. A page with first 30 and
  // 30 records answers 30 to 59, and 59 is its record 29.
  for (const PmsSummaryPage& p : v.pages)
    if (position >= p.first && position - p.first < p.records.size()) return &p.records[position - p.first];
  return nullptr;
}

// Succeeds without making a query while the view is backing off, so a caller that has not cleared
// kBackingOff must still test v.query, as pmsGetLastMessage does.
StatusCode pmsViewEnsureQuery(PmsFolderView& v) {
  if (v.flags & (kHasQuery | kBackingOff)) return 0;
  PmsQuery* q = nullptr;
  if (StatusCode st = pmsQueryCreate(&q, v.kind, v.shortName, v.searchTree, v.sortKeys, v.columns)) return st;
  v.query = q;
  v.flags |= kHasQuery;
  // Pages fetched through an earlier query must not be mixed with positions of the new one.
  v.pages.clear();
  return 0;
}

namespace {

void setText(AttrValue* slot, const PStrByte* p, AttrType type) { valSetText(slot, p, type); }

// The mailbox owner's name in full form, expanded once for as long as the
// login and the own group and organisation it is read against stay.
struct ExpandedLogin {
  bool valid = false;
  bool apiReady = false;
  std::string login, group, org;
  PStrByte full[256] = {};
};
ExpandedLogin gExpandedLogin;
uint32_t gLoginGeneration = 0;  // moves on whenever the expanded login is made again

const PStrByte* expandedLogin() {
  const PkoSessionState& s = pkoState();
  ExpandedLogin& e = gExpandedLogin;
  // All inputs of the expansion form the key: a change in the login, the own group, the own
  // organisation or the api state makes the name again.
  if (!e.valid || e.apiReady != s.apiReady || e.login != s.savedLogin || e.group != s.ownGroup || e.org != s.ownOrg) {
    pelkoint::toPStr(s.savedLogin, e.full);
    pnamExpandName(e.full);
    e.apiReady = s.apiReady;
    e.login = s.savedLogin;
    e.group = s.ownGroup;
    e.org = s.ownOrg;
    e.valid = true;
    // Makes gLastSender stale, since its own flag was worked out against the previous expanded
    // name.
    ++gLoginGeneration;
  }
  return e.full;
}

// The last sender seen, as shown and whether it names the mailbox owner:
// the messages of a folder mostly come from few senders, and each answer
// costs two name parses.
struct SenderAnswer {
  bool valid = false;
  // With display and sender this forms the key of the kept answer: the value of gLoginGeneration
  // when the answer was made.
  uint32_t generation = 0;
  uint8_t display = 0;
  std::string sender;
  PStrByte shown[256] = {};
  bool own = false;
};
SenderAnswer gLastSender;

// Returns the one shared answer, which the next call for another sender overwrites, so callers
// copy what they need at once.
const SenderAnswer& senderAnswer(const std::string& sender) {
  // Must come before the cache test: it may move gLoginGeneration on, and the test compares
  // against that.
  const PStrByte* login = expandedLogin();
  const uint8_t display = envNameDisplay();
  SenderAnswer& a = gLastSender;
  if (a.valid && a.generation == gLoginGeneration && a.display == display && a.sender == sender) return a;
  PStrByte name[256];
  pelkoint::toPStr(sender, name);
  std::memset(a.shown, 0, sizeof a.shown);
  // If no display form can be made, the name is shown as given. The copy takes the length byte and
  // the text, so a name of 5 characters copies 6 bytes.
  if (pnamDisplayName(name, a.shown) != 0) std::memcpy(a.shown, name, size_t(name[0]) + 1);
  a.own = false;
  // With no login there is nothing to compare, and the sender does not count as the owner.
  if (login[0]) {
    // Expands in place, so it has to follow the display step above, which needs the name as it
    // came.
    pnamExpandName(name);
    a.own = intlCompareP(name, login) == 0;
  }
  a.sender = sender;
  a.display = display;
  a.generation = gLoginGeneration;
  a.valid = true;
  return a;
}

}  // namespace

void pmsSetSenderDisplay(uint8_t setting) { gSenderDisplay = setting > 2 ? 2 : setting; }

// ---- views ----------------------------------------------------------------------------------

StatusCode pmsFolderViewCreate(uint16_t kind, const std::string& shortName, ListHandle sortKeys, ListHandle columns,
                               void** out) {
  // Nothing is asked of the server yet; the query is made by pmsViewEnsureQuery at the first load.
  // The caller owns the view and gives it back through pmsFolderViewFree.
  auto* v = new PmsFolderView;
  v->kind = uint8_t(kind);
  v->shortName = shortName.substr(0, kPmsFolderShortMax);
  v->sortKeys = keysOf(sortKeys);
  v->columns = columnsOf(columns);
  *out = v;
  return 0;
}

// Drops the query and the pages but keeps name, keys and columns, from which pmsViewEnsureQuery
// can build the query again. The back-off flag is not touched. A null view is accepted.
StatusCode pmsInvalidateFolderView(PmsFolderView* v) {
  if (!v) return 0;
  v->flags &= uint8_t(~(kHasQuery | kLoaded));
  StatusCode st = 0;
  if (v->query) st = pmsQueryClose(v->query);
  // pmsQueryClose frees the query even when the server refuses the close, so the pointer is
  // dropped whatever the status was.
  v->query = nullptr;
  v->pages.clear();
  return st;
}

// The view is deleted even when closing its query fails; the status only reports that failure.
StatusCode pmsFolderViewFree(void* view) {
  auto* v = static_cast<PmsFolderView*>(view);
  if (!v) return 0;
  const StatusCode st = pmsInvalidateFolderView(v);
  delete v;
  return st;
}

// Both copies of the name must change: the query's is sent with each listing, and the view's is
// used when the query is made again after an invalidation. Cached pages stay.
StatusCode pmsViewRename(void* view, const std::string& shortName) {
  auto* v = static_cast<PmsFolderView*>(view);
  if (!v) return 0;
  if (v->query) pmsQueryRename(v->query, shortName);
  v->shortName = shortName.substr(0, kPmsFolderShortMax);
  return 0;
}

StatusCode pmsViewTotal(const PmsFolderView* v, uint32_t* out) {
  *out = 0;
  // Before the first page has been loaded the total is not known, which is answered as not found
  // rather than as 0.
  if (!v || !(v->flags & kLoaded) || !v->query) return kPkoNotFound;
  return pmsQueryTotal(v->query, out);
}

// Adds one page of records to the view. Mode 0 only makes sure that something is loaded, and then
// leaves total at 0 and end at false if it was; mode 1 fetches in any case.
StatusCode pmsLoadSummaryPages(PmsFolderView* v, FolderHandle folder, uint32_t start, uint32_t count, uint16_t mode,
                               uint32_t* total, bool* end) {
  *total = 0;
  *end = false;
  const PkoSessionState& s = pkoState();
  // A dead session is answered before anything else, so it neither touches the query nor starts a
  // back-off.
  if (!s.mailAlive) return kPkoNotFound;
  if (v->flags & kBackingOff) {
    // After a failure at time 1000, calls up to 1299 are turned away without asking the server; at
    // 1300 the flag is cleared and the fetch is tried again.
    if (pelkoNow() - v->failedAt < kBackOffSeconds) return kPkoNotFound;
    v->flags &= uint8_t(~kBackingOff);
    v->failedAt = 0;
  }
  if (StatusCode st = pmsViewEnsureQuery(*v)) {
    v->flags |= kBackingOff;
    v->failedAt = pelkoNow();
    return internal(st, __LINE__);
  }
  // Placed after the back-off and query checks, so mode 0 still reports those.
  if (mode == 0 && (v->flags & kLoaded)) return 0;
  std::string anchor;
  bool haveAnchor = false;
  // On an extended session from mail revision 9 the listing can be tied to a message: the id of
  // the record just before start is sent along, if that record is cached.
  if (s.extended && s.mailRevision >= 9 && start >= 2) {
    if (const auto* rec = pmsViewSummaryAt(*v, start - 1)) {
      anchor = idTextOf(*rec);
      haveAnchor = true;
    }
  }
  std::vector<std::vector<uint8_t>> page;
  uint32_t listed = 0;
  // With an anchor the page begins at the anchor, which is dropped: one
  // more entry keeps the window whole.
  const uint16_t asked = uint16_t(haveAnchor ? count + 1 : count);
  const StatusCode st = pmsFetchQueryPage(v->query, start, haveAnchor ? &anchor : nullptr, asked, end, page, &listed, 1);
  if (st) {
    logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
    // Invalidation comes first, then the back-off mark: once the time is over, the next call
    // starts with a new query and no old pages.
    pmsInvalidateFolderView(v);
    v->flags |= kBackingOff;
    v->failedAt = pelkoNow();
    return st;
  }
  // The front record is dropped only if it really is the anchor. The page must begin at start,
  // because positions are counted from there.
  if (haveAnchor && !page.empty() && hasIdText(page.front(), anchor)) page.erase(page.begin());
  *total = v->query->total;
  PmsFolderObject* o = folder ? pmsFolderObject(folder) : nullptr;
  // Only the all-messages view of folder 1 is compared, and only when the caller passed a folder.
  if (o && v->kind == 3 && o->ref.id == 1 && *total != o->messages) {
    // New mail arrived behind the view's back: ask for a new-mail check at
    // once and start the pages again.
    pmsRequestPoll();
    // Pages fetched under the old count may number the messages differently; the page just fetched
    // is added after the clearing and stays.
    v->pages.clear();
  }
  v->pages.push_back({start, std::move(page)});
  v->flags |= kLoaded;
  // For the unread view of other folders a differing count is logged and nothing else changes.
  if (o && v->kind == 1 && o->ref.id != 1 && *total != o->unread)
    logAt(kSrc, __LINE__)(1, nullptr, "New message count mismatch summary %d query %d", int(o->unread), int(*total));
  return 0;
}

// The window of positions to load for a position.
StatusCode pmsViewWindow(const PmsFolderView& v, uint32_t position, int rule, bool forward, uint32_t* start,
                         uint32_t* count) {
  // Rule 1 places a window by position, rule 2 continues behind a loaded page. Forward, position
  // 100 gives 100 to 129, and position 10 gives 0 to 29 if position 0 is not cached. Backward,
  // position 100 gives 76 to 100; below 29 the window is 0 to 24, and rule 2 loads on from there
  // if needed.
  if (rule == 1) {
    if (forward) {
      *start = (position < kForward && !pmsViewSummaryAt(v, 0)) ? 0 : position;
      *count = kForward;
    } else {
      *start = position < kBackward + 4 ? 0 : position - (kBackward - 1);
      *count = kBackward;
    }
    return 0;
  }
  // Rule 2 picks the page with the highest start not above the position. With pages of 30 records
  // at 0 and 60, position 95 gives 90 to 119. No such page means not found.
  const PmsSummaryPage* best = nullptr;
  for (const PmsSummaryPage& p : v.pages)
    if (p.first <= position && (!best || p.first > best->first)) best = &p;
  if (!best) return kPkoNotFound;
  *start = best->first + uint32_t(best->records.size());
  *count = kForward;
  return 0;
}

// ---- summaries for the caller --------------------------------------------------------------

StatusCode pmsSummaryFromMsg(MessageSummary* s, uint16_t attr, const AttrValue& value) {
  // Folds one attribute into the summary. An empty value changes nothing, so fields the caller has
  // emptied stay empty and can get a substitute text later.
  if (pmsenv::isEmpty(&value)) return 0;
  const uint16_t t = value.type & kValTypeBits;
  // Both helpers take the value directly if it has the wanted type and otherwise coerce a copy; a
  // failed coercion is passed up and ends the summary.
  auto truth = [&](bool* out) -> StatusCode {
    if (value.type == kValBool) {  // already the type asked for
      *out = value.payload[0] != 0;
      return 0;
    }
    AttrValue c;
    if (StatusCode st = valCopyCoerce(&value, &c, valMask({kValBool}))) return st;
    *out = c.payload[0] != 0;
    return 0;
  };
  auto number = [&](int32_t* out) -> StatusCode {
    if (value.type == kValLong) {
      *out = valLongOf(value);
      return 0;
    }
    AttrValue c;
    if (StatusCode st = valCopyCoerce(&value, &c, valMask({kValLong}))) return st;
    *out = valLongOf(c);
    return 0;
  };
  auto display = [](const std::string& name, AttrValue* slot) {
    PStrByte in[256], out[256] = {};
    pelkoint::toPStr(name, in);
    if (pnamDisplayName(in, out) != 0) std::memcpy(out, in, size_t(in[0]) + 1);
    setText(slot, out, kValAddress);
  };
  switch (attr) {
    case 1: {
      // A list shows its first name only, and 0x80 tells that more follow. Cached records hold
      // just that first name, so pmsSummaryToCaller sets 0x80 from the entry's mark instead.
      if (value.type & kValListBit) {
        std::vector<AttrValue> items;
        if (StatusCode st = pmsenv::listElements(value, items)) return st;
        if (items.empty()) return 0;
        display(pmsenv::textOf(items[0]), &s->fields[0]);
        if (items.size() > 1) s->flags |= 0x80;
        return 0;
      }
      if (t != kValText && t != kValText2 && t != kValAddress) return logCode(kPmsBadArgument, __LINE__);
      display(pmsenv::textOf(value), &s->fields[0]);
      return 0;
    }
    case 2: {
      const SenderAnswer& a = senderAnswer(pmsenv::textOf(value));
      setText(&s->fields[1], a.shown, kValAddress);
      if (a.own) s->flags2 |= 0x02;
      return 0;
    }
    case 3: s->fields[2] = value; return 0;
    case 18: s->fields[3] = value; return 0;
    // Attribute 148 writes fields[4] too, so of the two the entry handled later stays.
    case 19: s->fields[4] = value; return 0;
    case 148: {
      int32_t n = 0;
      if (StatusCode st = number(&n)) return st;
      // The notice's own message type, as the notices are typed when they
      // are received: kind 1 a non-delivery report, 2 a read receipt, 3 a
      // status report.
      if (n == 1 || n == 2 || n == 3) {
        PStrByte text[256] = {};
        intlGetStdText(n == 1 ? 6 : n == 2 ? 4 : 5, text);
        setText(&s->fields[4], text, kValText);
      }
      return 0;
    }
    // Flags are only ever set here, and a false value clears nothing. Attribute 25 being true, for
    // example, gives 0x04.
    case 10: case 25: case 35: case 92: case 20: {
      bool b = false;
      if (StatusCode st = truth(&b)) return st;
      const uint8_t bit = attr == 10 ? 0x01 : attr == 25 ? 0x04 : attr == 35 ? 0x10 : attr == 92 ? 0x20 : 0x40;
      if (b) s->flags |= bit;
      return 0;
    }
    case 24: {
      int32_t n = 0;
      if (StatusCode st = number(&n)) return st;
      if (n > 0) s->flags |= 0x02;
      return 0;
    }
    // Three-way level: above 1 sets 0x08, exactly 0 sets flags2 0x01, and 1 leaves both clear.
    case 29: case 153: {
      int32_t n = 0;
      if (StatusCode st = number(&n)) return st;
      if (n > 1) s->flags |= 0x08;
      if (n == 0) s->flags2 |= 0x01;
      return 0;
    }
    // Attributes without a place in the summary, such as 47, are passed over without error.
    default:
      return 0;
  }
}

namespace {

// The flags that attribute 149 carries, as the message flags set them.
void applyFlags149(MessageSummary* s, const AttrValue& v) { pmsFlagsToSummary(uint32_t(valLongOf(v)), s); }

}  // namespace

// Unpacks a cached record, folds in its entries one by one, then settles what depends on several
// of them together. The id may be null if the caller does not want it.
StatusCode pmsSummaryToCaller(const uint8_t* record, size_t length, MessageSummary* out, MsgId* id) {
  *out = MessageSummary{};
  for (AttrValue& f : out->fields) valSetEmpty(&f);
  std::vector<NetSummaryElement> elements;
  MsgId mid;
  if (StatusCode st = pmsSummaryToElements(record, length, &mid, elements)) return st;
  if (id) *id = mid;
  // These point into elements, which must stay unchanged until they have been used below. They are
  // applied after the loop because entries may come in any order.
  const AttrValue* a150 = nullptr;
  const AttrValue* a154 = nullptr;
  const AttrValue* a149 = nullptr;
  bool a144 = false;
  for (const NetSummaryElement& e : elements) {
    if (e.attr == 150) a150 = &e.value;
    else if (e.attr == 154) a154 = &e.value;
    else if (e.attr == 149) a149 = &e.value;
    if (e.attr == 144 && e.value.type == kValBool && e.value.payload[0]) a144 = true;
    if (StatusCode st = pmsSummaryFromMsg(out, e.attr, e.value)) return st;
    if (e.attr == 1 && (e.mark & 2)) out->flags |= 0x80;
  }
  // Attribute 20 outranks attribute 92: when both flags are set, 0x20 is taken away.
  if (out->flags & 0x40) out->flags &= uint8_t(~0x20);
  // The cached form: the sender's display text whenever the service gave
  // one, its time by the setting (for setting 0 as well).
  if (a150) {
    PStrByte p[256];
    pelkoint::toPStr(pmsenv::textOf(*a150), p);
    valSetText(&out->fields[1], p, kValAddress);
    if (a154 && gSenderDisplay == 2) out->fields[3] = *a154;
  }
  // Setting 1 takes the time from attribute 154 even when there is no attribute 150; setting 2
  // takes it only together with 150.
  if (gSenderDisplay == 1 && a154) out->fields[3] = *a154;
  if (a149) applyFlags149(out, *a149);
  // A record without this text, or without a sender below, gets a standard text so that the field
  // is not blank.
  if ((out->fields[2].type & kValTypeBits) == kValEmpty) {
    PStrByte p[256] = {};
    intlGetIndString(p, 923, 16);
    valSetText(&out->fields[2], p, kValText);
  }
  if ((out->fields[1].type & kValTypeBits) == kValEmpty) {
    PStrByte p[256] = {};
    intlGetIndString(p, 923, 19);
    valSetText(&out->fields[1], p, kValAddress);
  }
  // Set only if none of attributes 20 (0x40), 25 (0x04) and 144 holds. It comes after attribute
  // 149 has been applied, since that works on the same summary.
  if (!(out->flags & 0x44) && !a144) out->flags2 |= 0x04;
  return 0;
}

// ---- the cached records -------------------------------------------------------------------

const std::vector<uint8_t>* pmsSummaryRecordOf(const PmsFolderView* v, const MsgId& id) {
  // Searches the loaded pages only and does not fetch. The result points into a page and is lost
  // when the pages change.
  if (!v || !(v->flags & kHasQuery)) return nullptr;
  const std::string want = pmsMsgIdText(id);
  for (const PmsSummaryPage& p : v->pages)
    for (const auto& rec : p.records)
      if (hasIdText(rec, want)) return &rec;
  return nullptr;
}

// Gives a copy, which outlives later changes to the pages, unlike the pointer from
// pmsSummaryRecordOf.
StatusCode pmsSummaryFind(const PmsFolderView* v, const MsgId& id, std::vector<uint8_t>* out) {
  const std::vector<uint8_t>* rec = pmsSummaryRecordOf(v, id);
  if (!rec) return kPkoNotFound;
  *out = *rec;
  return 0;
}

// The position is the page's start plus the index in it: index 4 in the page starting at 30 is
// position 34. The view must not be null.
StatusCode pmsViewPositionOf(const PmsFolderView* v, const MsgId& id, uint32_t* out) {
  const std::string want = pmsMsgIdText(id);
  for (const PmsSummaryPage& p : v->pages)
    for (size_t i = 0; i < p.records.size(); ++i)
      if (hasIdText(p.records[i], want)) {
        *out = p.first + uint32_t(i);
        return 0;
      }
  return kPkoNotFound;
}

// Changes one boolean in each cached copy of a message. Not found also means that the message is
// cached but already had this value.
StatusCode pmsSummaryUpdate(PmsFolderView* v, const MsgId& id, uint16_t attr, const AttrValue& value) {
  if (!v || !(v->flags & kHasQuery) || value.type != kValBool) return kPkoNotFound;
  const std::string want = pmsMsgIdText(id);
  bool changed = false;
  for (PmsSummaryPage& p : v->pages)
    for (auto& rec : p.records) {
      if (!hasIdText(rec, want)) continue;
      MsgId mid;
      std::vector<NetSummaryElement> e;
      if (StatusCode st = pmsSummaryToElements(rec.data(), rec.size(), &mid, e)) return st;
      auto it = std::find_if(e.begin(), e.end(), [&](const NetSummaryElement& x) { return x.attr == attr; });
      if (it != e.end()) {
        // Equal values and values of another type are left alone and do not count as a change.
        if (it->value.type != value.type || it->value.payload[0] == value.payload[0]) continue;
        it->value = value;
      } else if (value.payload[0]) {
        // A missing attribute counts as false: true is added as a new entry, while false needs
        // none.
        NetSummaryElement add;
        add.attr = attr;
        add.value = value;
        e.push_back(add);
      } else {
        continue;
      }
      // Adding an entry changes the record's length, so it is built anew in a buffer of the
      // largest size and then cut to what was used.
      std::vector<uint8_t> buf(kNetSummarySize);
      size_t length = 0;
      if (StatusCode st = pmsSummaryBuild(buf.data(), buf.size(), &length, mid, e)) return st;
      buf.resize(length);
      rec = std::move(buf);
      changed = true;
    }
  if (!changed) return kPkoNotFound;
  // The kept last position may no longer fit the changed message, so the next question goes to the
  // server.
  if (v->query) pmsQueryForgetLastPosition(v->query);
  return 0;
}

StatusCode pmsSummaryRemove(PmsFolderView* v, const MsgId& id) {
  if (!v || !(v->flags & kHasQuery)) return 0;
  uint32_t removed = 0;
  // The position must be read before anything is erased, as it decides which pages move.
  if (pmsViewPositionOf(v, id, &removed) != 0) return logCode(kPkoNotFound, __LINE__);
  const std::string want = pmsMsgIdText(id);
  bool deleted = false;
  for (PmsSummaryPage& p : v->pages) {
    auto it = std::find_if(p.records.begin(), p.records.end(),
                           [&](const std::vector<uint8_t>& r) { return hasIdText(r, want); });
    if (it != p.records.end()) {
      p.records.erase(it);
      deleted = true;
    } else if (p.first > removed) {
      --p.first;
    }
  }
  if (!deleted) return kPkoNotFound;
  if (v->query) {
    pmsQueryForgetLastPosition(v->query);
    // Keeps the total in step with the shortened pages, without passing below 0.
    if (v->query->total > 0) --v->query->total;
  }
  return 0;
}

// ---- the store's slots ----------------------------------------------------------------------

namespace {

PmsFolderView* viewOf(FolderHandle folder, uint16_t order) {
  PmsFolderObject* o = pmsFolderObject(folder);
  if (!o) return nullptr;
  // Order 2 selects the unread view; other values select the view of all messages.
  return static_cast<PmsFolderView*>(order == 2 ? o->views[1] : o->views[0]);
}

StatusCode sessionCheck() {
  if (pkoState().mailAlive) return 0;
  // The reconnect's own success is not enough: the session must also be marked alive afterwards.
  if (pelko_try_mail_reconnect() == 0 && pkoState().mailAlive) return 0;
  return logCode(kPkoMailUnreachable, __LINE__);
}

}  // namespace

StatusCode pmsGetSummaryByIndexAt(FolderHandle folder, uint16_t order, uint32_t position, bool check,
                                  uint32_t expected, MsgId* id, MessageSummary* out) {
  // Looks in the cache, loads around the position if it is missing there, and looks once more.
  PmsFolderView* v = viewOf(folder, order);
  if (!v) return kPkoNotFound;
  if (check) {
    PmsFolderObject* o = pmsFolderObject(folder);
    // Checked before any fetch: a caller whose count is out of date may be using positions that
    // have since moved.
    if (!o || o->updates != expected) return kUpdateMismatch;
  }
  uint32_t total = 0, start = 0, count = 0;
  bool end = false;
  // Mode 0 makes this load take effect only for a view with nothing loaded yet.
  pmsViewWindow(*v, position, 1, true, &start, &count);
  if (StatusCode st = pmsLoadSummaryPages(v, folder, start, count, 0, &total, &end)) return st;
  for (int pass = 0; pass < 2; ++pass) {
    if (const auto* rec = pmsViewSummaryAt(*v, position)) {
      v->lastAsked = position;
      return pmsSummaryToCaller(rec->data(), rec->size(), out, id);
    }
    if (pass == 1) break;
    const uint32_t known = v->query ? v->query->total : 0;
    // Testing for 0 first keeps known - 1 from wrapping round.
    if (known == 0 || position > known - 1) return kPkoNotFound;
    // The direction follows the caller's scrolling: past the last position answered it reads
    // ahead, otherwise it reads the window behind.
    const bool forward = v->lastAsked < position;
    pmsViewWindow(*v, position, 1, forward, &start, &count);
    if (StatusCode st = pmsLoadSummaryPages(v, folder, start, count, 1, &total, &end)) return st;
    // Where the window fell short of the position, pages are added one behind the other until it
    // is covered or the listing ends.
    while (!end && !pmsViewSummaryAt(*v, position)) {
      if (pmsViewWindow(*v, position, 2, true, &start, &count) != 0) break;
      if (StatusCode st = pmsLoadSummaryPages(v, folder, start, count, 1, &total, &end)) return st;
    }
  }
  return kPkoNotFound;
}

// Through the table the order handle is the caller's; the all-messages
// view answers, unchecked.
StatusCode pmsGetSummaryByIndex(FolderHandle folder, OrderHandle, uint32_t index, MessageSummary* out) {
  return pmsGetSummaryByIndexAt(folder, 0, index, false, 0, nullptr, out);
}

StatusCode pmsGetMessageIndex(uint32_t* index, MsgId id, FolderHandle folder, OrderHandle) {
  *index = 0;
  PmsFolderView* v = viewOf(folder, 0);
  if (!v) return kPkoNotFound;
  // Answers from the loaded pages alone, so a message not yet fetched is not found, and the index
  // is then 0.
  return pmsViewPositionOf(v, id, index);
}

// Gives the position only; the id argument is not filled in.
StatusCode pmsGetLastMessage(FolderHandle folder, MsgId*, uint32_t* index) {
  *index = 0;
  if (StatusCode st = sessionCheck()) return st;
  if (!folder) return logCode(kPmsBadArgument, __LINE__);
  uint32_t messages = 0, unread = 0, flag2 = 0;
  if (StatusCode st = pmsFolderCounts(folder->ref, &messages, &unread, &flag2)) return internal(st, __LINE__);
  // With both counts at zero there is nothing to point at, and the query is not needed.
  if (unread == 0 && flag2 == 0) return kPkoNotFound;
  PmsFolderView* v = viewOf(folder, 0);
  if (!v) return kPkoNotFound;
  if (StatusCode st = pmsViewEnsureQuery(*v)) return internal(st, __LINE__);
  // The query can be missing after a success, namely while the view backs off.
  if (!v->query) return kPkoNotFound;
  return pmsQueryLastPosition(v->query, index);
}

StatusCode pmsReorderMessage(MsgHandle) { return 0; }

// Builds the summary from the message itself instead of a cached record. Unlike pmsSummaryToCaller
// it puts in no substitute texts, and with sender setting 0 it ignores attribute 150.
StatusCode pmsGetSummaryById(FolderHandle folder, MsgId id, MessageSummary* out) {
  if (StatusCode st = sessionCheck()) return st;
  if (!folder) return logCode(kPmsBadArgument, __LINE__);
  MsgHandle msg = nullptr;
  if (StatusCode st = msgGetHandle(&msg, id, folder->ref)) return internal(st, __LINE__);
  *out = MessageSummary{};
  for (AttrValue& f : out->fields) valSetEmpty(&f);
  const AttrValue* a150 = nullptr;
  const AttrValue* a154 = nullptr;
  const AttrValue* a149 = nullptr;
  const AttrValue* a9 = nullptr;
  bool a144 = false;
  StatusCode st = 0;
  for (const MsgAttrEntry& e : msg->attrs) {
    if (e.attr == 150) a150 = &e.value;
    else if (e.attr == 154) a154 = &e.value;
    else if (e.attr == 149) a149 = &e.value;
    else if (e.attr == 9) a9 = &e.value;
    if (e.attr == 144 && e.value.type == kValBool && e.value.payload[0]) a144 = true;
    // Leaves the loop instead of returning, because the message handle still has to be released.
    if ((st = pmsSummaryFromMsg(out, e.attr, e.value))) break;
  }
  if (st == 0) {
    if (out->flags & 0x40) out->flags &= uint8_t(~0x20);
    if ((gSenderDisplay == 1 || gSenderDisplay == 2) && a150) {
      PStrByte p[256];
      pelkoint::toPStr(pmsenv::textOf(*a150), p);
      valSetText(&out->fields[1], p, kValAddress);
      if (a154) out->fields[3] = *a154;
    }
    if (a149) applyFlags149(out, *a149);
    // A message holds its attachment names as a list; one name is enough to set 0x02, the same
    // flag a count above 0 sets.
    if (a9 && (a9->type & kValListBit)) {
      std::vector<AttrValue> items;
      if (pmsenv::listElements(*a9, items) == 0 && !items.empty()) out->flags |= 0x02;
    }
    if (!(out->flags & 0x44) && !a144) out->flags2 |= 0x04;
  }
  // Comes last because the attribute pointers above lead into the message.
  msgRelease(msg, nullptr);
  return st;
}
