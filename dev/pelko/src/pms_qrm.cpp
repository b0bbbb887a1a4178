// Server mail queries: the cache of the queries behind the mail service's
// listings, pages of entries turned into cached summary records, the ids of
// a folder, the new messages of "General" and the folder's last position.
//
// At most five server queries are open at once; opening a sixth closes the
// least recently used one, which is opened again when next used. Kinds 3
// (all, date order), 4 (new) and, from mail revision 8, 1 (unread) use the
// service's listing numbers 1, 98 and 96 and open no server query.
//
// A summary record (NetSummaryRecord), as cached, little-endian:
//
//   0  18  MsgId (id text, store kind 3)
//  18   2  number of entries
//  20      entries: u16 attribute, u16 mark, u16 n, n bytes of AttrValue
//          (u16 type word, payload)
//
// Mark bit 0: the value does not stand for the attribute's whole value (it
// may be shown but is not copied into a message); bit 1: the attribute had
// several values of which only the first is kept.
#include <algorithm>
#include <cstring>
#include <memory>

#include "attr.h"
#include "deroz.h"
#include "intl.h"
#include "log.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_qrm.cpp";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// Also the answer for a query that is not in the cache, not just for too many open ones.
constexpr StatusCode kTooManyQueries = 79;
constexpr size_t kMaxOpenQueries = 5;
// Upper bound for the estimated size of one listing exchange, tested in pmsFetchQueryPage before
// the request is sent.
constexpr size_t kBlockLimit = 32760;
// Marks a field without a largest length; in the request it is widened to 0xFFFFFFFF.
constexpr uint16_t kNone = 65535;

// With kNoServerQuery the handle is a fixed listing number and nothing has to be closed.
// kTotalUnknown stands until the first page arrives, and kLastCached says that lastPosition may be
// used.
enum : uint8_t {
  kOpen = 0x01,
  kNotOnServer = 0x02,
  kNoServerQuery = 0x08,
  kTotalUnknown = 0x10,
  kLastCached = 0x20,
};

// Owns the queries, while views hold plain pointers to them. Growing the vector moves only the
// owners, so those pointers stay good until pmsQueryClose. An empty slot is free for use.
std::vector<std::unique_ptr<PmsQuery>> gCache;

// Compares addresses and does not look into q.
bool inCache(const PmsQuery* q) {
  for (auto& p : gCache)
    if (p.get() == q) return true;
  return false;
}

// The service is asked for one sort order only, so the first key must map to this one field. No
// key, or a different field, is refused; further keys are not looked at.
StatusCode dateSortField(const PmsQuery& q, std::string* field) {
  if (q.sortKeys.empty()) return logCode(kPkoNotBuilt, __LINE__);
  std::string ident;
  uint16_t type = 0, maxLength = 0;
  if (pmsAttrToField(q.sortKeys[0].first, &ident, &type, &maxLength) != 0 || ident != "+BS0204")
    return logCode(kPkoNotBuilt, __LINE__);
  *field = ident;
  return 0;
}

StatusCode closeOnServer(PmsQuery& q) {
  // Only a query that really holds a server handle is closed there; for the others this succeeds
  // at once. Flags and handle are left for the caller to reset or discard.
  if ((q.flags & kOpen) && !(q.flags & kNoServerQuery) && q.handle != 0) {
    const PkoSessionState& s = pkoState();
    if (StatusCode st = pkoapiCloseMailQuery(s.session, s.savedLogin, q.handle)) return internal(st, __LINE__);
  }
  return 0;
}

// One column of the request: its field, type character and largest value.
struct Column {
  uint16_t attr = 0;
  std::string ident;
  uint16_t type = 0;
  // kNone if the field has no limit, which buildColumns refuses for the types whose size depends
  // on it.
  uint16_t maxLength = kNone;
};

StatusCode buildColumns(const std::vector<uint16_t>& attrs, std::vector<Column>& out, size_t* requestSize,
                        size_t* entrySize) {
  // Works out the columns and, for the block limit, the size of the request and the largest size
  // of one entry. A column with a 7-character field name adds 8 + 7 + 1 = 16 to the request's 6; a
  // type '6' column of at most 64 bytes makes an entry 32 + 8 + 64 = 104.
  out.clear();
  *requestSize = 6;
  *entrySize = 32;
  for (uint16_t a : attrs) {
    Column c;
    c.attr = a;
    if (StatusCode st = pmsAttrToField(a, &c.ident, &c.type, &c.maxLength)) return st;
    const bool variable = c.type == '6' || c.type == '7' || c.type == '8';
    // Without a largest length the size of an entry could not be bounded.
    if ((variable || c.type == '9') && c.maxLength == kNone) return logCode(kPmsBadArgument, __LINE__);
    *requestSize += 8 + c.ident.size() + 1;
    *entrySize += 8;
    if (variable) *entrySize += c.maxLength;
    else if (c.type == '9') *entrySize += 8 + c.maxLength;
    else if (c.type == 'B') *entrySize += kNetTimeRecordSize;
    out.push_back(std::move(c));
  }
  return 0;
}

// Values with no text in them are the same in every character set.
bool textFree(const AttrValue& v) {
  // A list may have text in its elements whatever its base type, so it goes through translation.
  if (v.type & kValListBit) return false;
  const uint16_t t = v.type & kValTypeBits;
  return t == kValBool || t == kValLong || t == kValDateTime || t == kValDate || t == kValTime;
}

// Takes the value over: on success the list holds it, on failure it is freed here. The caller must
// not free it again.
StatusCode appendElement(std::vector<NetSummaryElement>& out, uint16_t attr, uint16_t mark, AttrValue v) {
  if (StatusCode st = textFree(v) ? 0 : pmsTranslateValueIn(attr, &v)) {
    valFree(&v);
    return st;
  }
  NetSummaryElement e;
  e.attr = attr;
  e.mark = mark;
  e.value = v;
  out.push_back(e);
  return 0;
}

// The side-object names that attachment counts of views leave out.
bool sideObjectName(const std::string& name) {
  static const char* const kNames[] = {"*encryp*", "ENCRYPT.OVN", "*packed*", "*orvane*", "ATTRIBS.OVN"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

}  // namespace

// ---- summary records --------------------------------------------------------------------

StatusCode pmsSummaryBuild(uint8_t* out, size_t size, size_t* length, const MsgId& id,
                           const std::vector<NetSummaryElement>& elements) {
  *length = 0;
  // Packs id and entries into the caller's buffer. The length stays 0 unless the whole record
  // fits.
  if (size < kMsgIdSize + 2) return logCode(kPmsFull, __LINE__);
  std::memcpy(out, id.bytes.data(), kMsgIdSize);
  // Leaves room for the entry count, which is written at the end when it is known.
  size_t at = kMsgIdSize + 2;
  uint16_t n = 0;
  for (const NetSummaryElement& e : elements) {
    // Two bytes of type word come on top of the payload, which is capped at what a value can hold.
    // A payload of 4 gives a value size of 6 and an entry of 12 bytes, so the first entry would
    // fill bytes 20 to 31.
    const size_t payload = std::min<size_t>(valPayloadSize(&e.value), kValPayloadMax);
    const size_t valueSize = 2 + payload;
    if (at + 6 + valueSize > size) return logCode(kPmsFull, __LINE__);
    valPut16(out + at, e.attr);
    valPut16(out + at + 2, e.mark);
    valPut16(out + at + 4, uint16_t(valueSize));
    valPut16(out + at + 6, e.value.type);
    std::memcpy(out + at + 8, e.value.payload.data(), payload);
    at += 6 + valueSize;
    ++n;
  }
  valPut16(out + kMsgIdSize, n);
  *length = at;
  return 0;
}

// Entries differ in length, so reaching one means walking over those before it. Both id and out
// may be null; an index past the last entry is not found.
StatusCode pmsSummaryEntryGet(size_t index, const uint8_t* record, size_t size, MsgId* id, NetSummaryElement* out) {
  if (size < kMsgIdSize + 2) return logCode(kPmsShortRead, __LINE__);
  if (id) std::memcpy(id->bytes.data(), record, kMsgIdSize);
  const uint16_t n = valGet16(record + kMsgIdSize);
  size_t at = kMsgIdSize + 2;
  for (uint16_t i = 0; i < n; ++i) {
    // The offset never passes size, as each step was checked before it was taken, so this unsigned
    // subtraction cannot wrap.
    if (size - at < 6) return logCode(kPmsShortRead, __LINE__);
    const uint16_t valueSize = valGet16(record + at + 4);
    // A value needs at least its type word, and the whole of it must lie inside the record.
    if (valueSize < 2 || size - at - 6 < valueSize) return logCode(kPmsShortRead, __LINE__);
    if (i == index) {
      if (out) {
        *out = NetSummaryElement{};
        out->attr = valGet16(record + at);
        out->mark = valGet16(record + at + 2);
        out->value.type = valGet16(record + at + 6);
        // The stored size may be larger than a value's room, so the copy is capped while the walk
        // still steps over the full size.
        std::memcpy(out->value.payload.data(), record + at + 8, std::min<size_t>(valueSize - 2, kValPayloadMax));
      }
      return 0;
    }
    at += 6 + valueSize;
  }
  return kPkoNotFound;
}

// One walk over the entries, with the checks of pmsSummaryEntryGet at each.
StatusCode pmsSummaryToElements(const uint8_t* record, size_t size, MsgId* id, std::vector<NetSummaryElement>& out) {
  // On a short or malformed record the entries read before the break remain in the list, so the
  // status has to be checked first.
  out.clear();
  if (size < kMsgIdSize + 2) return logCode(kPmsShortRead, __LINE__);
  if (id) std::memcpy(id->bytes.data(), record, kMsgIdSize);
  const uint16_t n = valGet16(record + kMsgIdSize);
  // The count is a 16-bit field, which keeps this reservation at 65535 entries or fewer even if
  // the record is damaged.
  out.reserve(n);
  size_t at = kMsgIdSize + 2;
  for (uint16_t i = 0; i < n; ++i) {
    if (size - at < 6) return logCode(kPmsShortRead, __LINE__);
    const uint16_t valueSize = valGet16(record + at + 4);
    if (valueSize < 2 || size - at - 6 < valueSize) return logCode(kPmsShortRead, __LINE__);
    NetSummaryElement& e = out.emplace_back();
    e.attr = valGet16(record + at);
    e.mark = valGet16(record + at + 2);
    e.value.type = valGet16(record + at + 6);
    std::memcpy(e.value.payload.data(), record + at + 8, std::min<size_t>(valueSize - 2, kValPayloadMax));
    at += 6 + valueSize;
  }
  return 0;
}

StatusCode pmsSummaryElementAdd(std::vector<NetSummaryElement>& list, const NetSummaryElement& e) {
  list.push_back(e);
  return 0;
}

StatusCode pmsSummaryBoolEquals(uint16_t attr, const AttrValue& value, const uint8_t* record, size_t size,
                                bool* out) {
  *out = false;
  // Only a single boolean can be compared; a list of booleans is refused too.
  if ((value.type & kValTypeBits) != kValBool || (value.type & kValListBit)) return logCode(kPmsBadArgument, __LINE__);
  // An attribute the record does not hold counts as false, so asking for false on a record without
  // it gives true. If it occurs more than once, the last one counts.
  bool held = false;
  std::vector<NetSummaryElement> elements;
  if (StatusCode st = pmsSummaryToElements(record, size, nullptr, elements)) return st;
  for (const NetSummaryElement& e : elements)
    if (e.attr == attr && e.value.type == kValBool) held = e.value.payload[0] != 0;
  *out = held == (value.payload[0] != 0);
  return 0;
}

// ---- one entry ----------------------------------------------------------------------------

StatusCode pmsTextToNameList(const std::string& value, std::vector<std::string>& names) {
  // Splits at commas, up to the first zero byte, without trimming. Empty text gives no names, but
  // empty pieces are kept: "a,,b" gives three names and "a," gives two, the second empty.
  names.clear();
  std::string text = value.substr(0, value.find('\0'));
  size_t from = 0;
  while (!text.empty() && from <= text.size()) {
    const size_t comma = text.find(',', from);
    names.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return 0;
}

StatusCode pmsAttachNameCount(const std::vector<std::string>& names, uint16_t mode, uint16_t* count,
                              std::string* first) {
  *count = 0;
  // Counts the names and keeps the first one counted. For "ENCRYPT.OVN" and "a.txt", mode 1 gives
  // 1 and "a.txt", while mode 0 gives 2 and "ENCRYPT.OVN".
  first->clear();
  for (const std::string& n : names) {
    // Mode 1 is for what a reader sees: side objects and names starting with a newline are left
    // out.
    if (mode == 1 && (sideObjectName(n) || (!n.empty() && n[0] == '\n'))) continue;
    if (*count == 0) *first = n;
    ++*count;
  }
  // With nothing counted, first stays empty and there is no path to normalise.
  if (*count > 0) {
    PStrByte p[256] = {};
    mtlNormalizePath(first->c_str(), p);
    *first = pelkoint::fromPStr(p);
  }
  return 0;
}

namespace {

// What one listing column turns into, looked up once for all the entries
// of a page: the attribute, its value type and the field's handling.
enum ColumnKind : uint8_t { kPlain, kRecipients, kState, kAttachNames, kCode, kDateSent };
struct ColumnPlan {
  // Set at the first entry that uses the column; later entries of the page then skip the lookup.
  bool known = false;
  // Either 0 or kPkoNotFound; the latter is kept as well, and the column is then skipped in each
  // entry.
  StatusCode found = 0;
  uint16_t attr = 0;
  uint16_t type = 0;
  ColumnKind kind = kPlain;
  char code = 0;  // the coded field's letter: '8', '6', '4', '7' or '9' (+4S0219)
};

// Fills the plan on first use and answers from it afterwards.
StatusCode planColumn(const pko::ListColumn& c, ColumnPlan& p) {
  if (p.known) return p.found;
  const StatusCode found = pmsFieldToAttr(c.ident, &p.attr, &p.type);
  // A failed lookup fails the page; only answers are kept.
  if (found != 0 && found != kPkoNotFound) return found;
  p.found = found;
  const std::string& id = c.ident;
  // Fields not named here stay kPlain and go through the general conversion to their attribute's
  // type.
  if (id == "-8S0009" || id == "-8S000A") p.kind = kRecipients;
  else if (id == "-0S000E") p.kind = kState;
  else if (id == "*8S0202") p.kind = kAttachNames;
  else if (id == "+0S0008" || id == "+0S0004" || id == "+0S0007" || id == "+4S0219" || id == "+0S0006") {
    p.kind = kCode;
    p.code = id == "+0S0008" ? '8' : id == "+0S0006" ? '6' : id == "+0S0004" ? '4' : id == "+0S0007" ? '7' : '9';
  } else if (id == "-BS0205") {
    p.kind = kDateSent;
  }
  p.known = true;
  return found;
}

StatusCode entryToAttrs(const std::vector<pko::ListColumn>& columns, std::vector<ColumnPlan>& plans,
                        const pko::ListResult& entry, uint8_t* out, size_t size, size_t* length, uint16_t mode) {
  *length = 0;
  // The plans belong to the caller, who hands the same ones in for all entries of a page.
  if (plans.size() < columns.size()) plans.resize(columns.size());
  std::vector<NetSummaryElement> elements;
  // A state column yields three elements instead of one, hence the two extra places.
  elements.reserve(columns.size() + 2);
  // The elements own their values until the record is built; the record has its own copy of the
  // bytes, so they are freed on success and failure alike.
  auto freeAll = [&] {
    for (NetSummaryElement& e : elements) valFree(&e.value);
  };
  const uint16_t session = pkoState().session;
  StatusCode st = 0;
  // The one field record handed to the conversion, reused for each column.
  std::vector<pko::EnvelopeField> one(1);
  pko::EnvelopeField& rec = one[0];
  for (size_t i = 0; st == 0 && i < columns.size(); ++i) {
    const pko::ListColumn& c = columns[i];
    ColumnPlan& plan = plans[i];
    const StatusCode found = planColumn(c, plan);
    // A field without an attribute is no error: the entry is built without it.
    if (found == kPkoNotFound) continue;
    if (found) {
      st = found;
      break;
    }
    const uint16_t attr = plan.attr, type = plan.type;
    // An entry may bring fewer values than there are columns; the missing ones count as absent.
    const bool present = i < entry.values.size() && entry.values[i].present;
    static const std::string kAbsent;
    const std::string& v = present ? entry.values[i].bytes : kAbsent;
    // An empty value gives a zero character, which matches none of the code letters below.
    const char ch = v.empty() ? '\0' : v[0];
    // The conversion's record: filled only where a conversion reads it.
    auto fillRecord = [&] {
      rec.ident = c.ident;
      rec.type = c.type;
      rec.index = 1;
      rec.result = 0;
      rec.value = v;
    };
    AttrValue value;
    // Converts the field as a list but keeps only the first name. Three names give that first one
    // with mark 3 (not the whole value, several values); a single name gives mark 0.
    if (plan.kind == kRecipients) {
      if (!present) continue;
      size_t at = 0;
      fillRecord();
      const StatusCode conv = pmsFieldToAttrValue(one, &at, false, session, uint16_t(kValListBit | (type & kValTypeBits)), &value);
      if (conv == kPkoNotFound) continue;
      if (conv) {
        st = conv;
        break;
      }
      std::vector<AttrValue> items;
      st = pmsenv::listElements(value, items);
      const size_t n = items.size();
      AttrValue firstValue;
      if (st == 0 && n > 0) {
        PStrByte p[256];
        pelkoint::toPStr(pmsenv::textOf(items[0]), p);
        valSetText(&firstValue, p, kValAddress);
      }
      // The list is done with once its first name has been copied out, so it is freed before the
      // possible failure of the append.
      valFree(&value);
      if (st == 0 && n > 0) st = appendElement(elements, attr, n > 1 ? 3 : 0, firstValue);
      continue;
    }
    if (plan.kind == kState) {
      if (!present || v.empty()) continue;
      AttrValue b;
      // One state character becomes three booleans, attributes 25, 47 and 20: '2' gives true,
      // false, true; '1' gives false, true, false; '4' gives false, true, true.
      valSetBool(&b, ch == '2');
      st = appendElement(elements, 25, 0, b);
      valSetBool(&b, ch == '4' || ch == '1');
      if (st == 0) st = appendElement(elements, 47, 0, b);
      valSetBool(&b, ch != '1');
      if (st == 0) st = appendElement(elements, 20, 0, b);
      continue;
    }
    if (plan.kind == kAttachNames) {
      if (!present) continue;
      std::vector<std::string> names;
      pmsTextToNameList(v, names);
      uint16_t n = 0;
      std::string first;
      pmsAttachNameCount(names, mode, &n, &first);
      // With no names left to count, neither the number nor a name is put in the record.
      if (n == 0) continue;
      AttrValue count;
      valSetLong(&count, n);
      // Attribute 24 carries the number and 9 the first name. In mode 1 a single name gives marks
      // 0 and 0, two names give 1 and 3; in mode 0 both are marked 1, so neither is taken for the
      // whole value.
      st = appendElement(elements, 24, uint16_t(((mode == 0 && n > 0) || (mode == 1 && n > 1)) ? 1 : 0), count);
      AttrValue name;
      PStrByte p[256];
      pelkoint::toPStr(first, p);
      valSetText(&name, p, kValText2);
      if (st == 0) st = appendElement(elements, 9, uint16_t(mode == 1 ? (n > 1 ? 3 : 0) : 1), name);
      continue;
    }
    if (plan.kind == kCode) {
      if (!present || v.empty()) continue;
      // Unlisted characters fall to a default instead of failing: 1 for codes '8' and '6', 0 for
      // '7', and false for '4'.
      if (plan.code == '8') valSetLong(&value, ch == '1' ? 0 : ch == '3' ? 1 : (ch == '9' || ch == '6') ? 2 : 1);
      else if (plan.code == '6') valSetLong(&value, ch == '2' ? 0 : ch == '3' ? 1 : ch == '4' ? 2 : 1);
      else if (plan.code == '4') valSetBool(&value, ch == 'Y');
      else if (plan.code == '7') valSetLong(&value, ch == 'S' ? 3 : ch == 'U' ? 1 : 0);
      else {
        uint32_t n = 0;
        // Reads up to four bytes, lowest first, with missing ones taken as 0. Bytes 1, 0, 0, 0
        // give 1 and the attribute is set to true; any other number leaves it out.
        for (size_t k = 0; k < 4 && k < v.size(); ++k) n |= uint32_t(uint8_t(v[k])) << (8 * k);
        if (n != 1) continue;
        valSetBool(&value, true);
      }
      st = appendElement(elements, attr, 0, value);
      continue;
    }
    if (!present) continue;
    fillRecord();
    // Bytes 4 and 5 are overwritten with the unknown zone, low byte first, so the conversion does
    // not see the zone that was sent. A shorter value has no such bytes and is left alone. Only
    // the copy in rec changes.
    if (plan.kind == kDateSent && rec.value.size() >= 6) {
      rec.value[4] = char(uint16_t(kNetZoneUnknown) & 0xFF);
      rec.value[5] = char(uint16_t(kNetZoneUnknown) >> 8);
    }
    size_t at = 0;
    const StatusCode conv = pmsFieldToAttrValue(one, &at, false, session, type, &value);
    if (conv == kPkoNotFound) continue;
    if (conv) {
      st = conv;
      break;
    }
    // A list from a listing is marked as not standing for the attribute's whole value.
    st = appendElement(elements, attr, (type & kValListBit) ? 1 : 0, value);
  }
  if (st == 0) {
    MsgId id;
    // The id text is cut to its limit before copying, so it cannot run into the store kind set in
    // byte 16.
    const size_t n = std::min(entry.id.size(), kMsgIdNetTextMax);
    std::memcpy(id.bytes.data(), entry.id.data(), n);
    id.bytes[16] = uint8_t(kPmsStoreKind);
    st = pmsSummaryBuild(out, size, length, id, elements);
  }
  freeAll();
  return st;
}

}  // namespace

StatusCode pmsEntryToAttrs(const std::vector<pko::ListColumn>& columns, const pko::ListResult& entry, uint8_t* out,
                           size_t size, size_t* length, uint16_t mode) {
  // For a single entry the column lookups cannot be shared, so the plans last for this call only.
  std::vector<ColumnPlan> plans(columns.size());
  return entryToAttrs(columns, plans, entry, out, size, length, mode);
}

// ---- the cache ------------------------------------------------------------------------------

StatusCode pmsQueryCacheInit() {
  gCache.clear();
  // Starts with five free slots; pmsQueryCreate adds five more when none is left. This is not the
  // limit on open server queries, which pmsQueryOpen keeps.
  gCache.resize(5);
  return 0;
}

StatusCode pmsQueryCacheTerm() {
  for (auto& p : gCache) {
    if (!p) continue;
    // Stops at the first close that fails. That query and those after it stay cached, so the call
    // can be repeated.
    if (StatusCode st = closeOnServer(*p)) return st;
    p.reset();
  }
  gCache.clear();
  return 0;
}

size_t pmsQueryOpenCount() {
  size_t n = 0;
  // Leaves out queries that use a fixed listing number, as they take up nothing on the server.
  for (auto& p : gCache)
    if (p && (p->flags & kOpen) && !(p->flags & kNoServerQuery)) ++n;
  return n;
}

StatusCode pmsQueryCreate(PmsQuery** out, uint8_t kind, const std::string& shortName, CriteriaHandle searchTree,
                          const std::vector<std::pair<uint16_t, uint8_t>>& sortKeys,
                          const std::vector<uint16_t>& columns) {
  *out = nullptr;
  auto q = std::make_unique<PmsQuery>();
  q->flags = kNotOnServer | kTotalUnknown;
  // Decided once, here: a query of kind 1 keeps its way of listing even if the mail revision
  // changes later.
  if (kind == 3 || kind == 4 || (kind == 1 && pkoState().mailRevision >= 8)) q->flags |= kNoServerQuery;
  q->kind = kind;
  q->shortName = shortName.substr(0, kPmsFolderShortMax);
  q->searchTree = searchTree;
  q->sortKeys = sortKeys;
  q->columns = columns;
  PmsQuery* raw = q.get();
  auto slot = std::find_if(gCache.begin(), gCache.end(), [](auto& p) { return !p; });
  if (slot == gCache.end()) {
    // Queries that are not open on the server keep their slots too, so the cache can need more
    // than five.
    gCache.resize(gCache.size() + 5);
    slot = std::find_if(gCache.begin(), gCache.end(), [](auto& p) { return !p; });
  }
  *slot = std::move(q);
  // The query has to be in its slot before this call, because pmsQueryOpen refuses one that is not
  // in the cache.
  if (StatusCode st = pmsQueryOpen(raw)) {
    pmsQueryClose(raw);
    return st;
  }
  *out = raw;
  return 0;
}

StatusCode pmsQueryOpen(PmsQuery* q) {
  if (!inCache(q)) return logCode(kTooManyQueries, __LINE__);
  // Renewed even if the query is open already; the choice of which query to close rests on this
  // time.
  q->lastUse = pelkoNow();
  if (q->flags & kOpen) return 0;
  if (!(q->flags & kNoServerQuery)) {
    size_t open = 0;
    PmsQuery* oldest = nullptr;
    for (auto& p : gCache) {
      // The query being opened and those without a server query do not count towards the limit.
      if (!p || p.get() == q || !(p->flags & kOpen) || (p->flags & kNoServerQuery)) continue;
      ++open;
      if (!oldest || p->lastUse < oldest->lastUse) oldest = p.get();
    }
    if (open > kMaxOpenQueries) return logCode(kTooManyQueries, __LINE__);
    if (open == kMaxOpenQueries) {
      if (!oldest) return logCode(kTooManyQueries, __LINE__);
      // If the oldest cannot be closed, the new one is not opened, and the limit holds.
      if (StatusCode st = closeOnServer(*oldest)) return st;
      oldest->handle = 0;
      // The closed query stays in the cache, and its owner's pointer stays good; the next page
      // fetch opens it again through this function. Its total is kept, its last position is not.
      oldest->flags = uint8_t((oldest->flags & ~(kOpen | kLastCached)) | kNotOnServer);
    }
  }
  std::string sortField;
  // The listing of new messages takes no sort field, so kind 4 may come with no sort keys at all.
  if (q->kind != 4) {
    if (StatusCode st = dateSortField(*q, &sortField)) return st;
  }
  const PkoSessionState& s = pkoState();
  switch (q->kind) {
    case 3:
      // Fixed listings need no exchange with the server here: the listing number itself serves as
      // the handle.
      q->handle = pko::kListAllByDate;
      break;
    case 4:
      q->handle = pko::kListNew;
      break;
    case 1:
      if (q->flags & kNoServerQuery) {
        q->handle = pko::kListUnread;
      } else {
        // The one-leaf filter: "-0S000E" equal to '1'.
        std::vector<pko::QueryTerm> filter(1);
        filter[0].kind = 1;
        filter[0].op = 1;
        filter[0].field = "-0S000E";
        filter[0].value1.type = '0';
        filter[0].value1.bytes = "1";
        uint16_t handle = 0;
        if (StatusCode st = pkoapiOpenMailQuery(s.session, s.savedLogin, q->shortName, filter, sortField, handle))
          return internal(st, __LINE__);
        q->handle = handle;
      }
      break;
    case 2: {
      // The search tree, flattened afresh at every open.
      std::vector<pko::QueryTerm> terms;
      if (StatusCode st = pmsQueryTreeTerms(q->searchTree, terms)) return internal(st, __LINE__);
      uint16_t handle = 0;
      if (StatusCode st = pkoapiOpenMailQuery(s.session, s.savedLogin, q->shortName, terms, sortField, handle))
        return internal(st, __LINE__);
      q->handle = handle;
      break;
    }
    default:
      return logCode(kPmsBadArgument, __LINE__);
  }
  // Reached only when the open succeeded; a failed one returns above with kOpen still clear. The
  // total stays marked unknown until a page has been fetched.
  q->flags = uint8_t((q->flags | kOpen) & ~(kNotOnServer | 0x04 | kLastCached));
  return 0;
}

// The query is freed even if the server close fails, so the pointer is dead after this call
// whatever the status.
StatusCode pmsQueryClose(PmsQuery* q) {
  auto slot = std::find_if(gCache.begin(), gCache.end(), [&](auto& p) { return p.get() == q; });
  // A null q would match a free slot, so it is tested separately.
  if (slot == gCache.end() || !q) return logCode(kTooManyQueries, __LINE__);
  const StatusCode st = closeOnServer(*q);
  slot->reset();
  return st;
}

StatusCode pmsQueryTotal(const PmsQuery* q, uint32_t* out) {
  *out = 0;
  // Tells a total not yet fetched apart from a real total of 0.
  if (q->flags & kTotalUnknown) return kPkoNotFound;
  *out = q->total;
  return 0;
}

StatusCode pmsQueryRename(PmsQuery* q, const std::string& shortName) {
  // The next listing is sent with this name; a query open on the server is not opened again for
  // it.
  q->shortName = shortName.substr(0, kPmsFolderShortMax);
  return 0;
}

StatusCode pmsQueryFindPosition() { return kPkoNotFound; }

// Asks through a special listing number with no columns and a count of 0; the position comes back
// in word. The answer is kept until a change to the messages or an eviction drops it, and the
// query need not be open.
StatusCode pmsQueryLastPosition(PmsQuery* q, uint32_t* out) {
  *out = 0;
  if (q->flags & kLastCached) {
    *out = q->lastPosition;
    return 0;
  }
  const PkoSessionState& s = pkoState();
  uint32_t word = 0, total = 0;
  uint16_t returned = 0;
  std::vector<pko::ListResult> results;
  const StatusCode st = pkoapiExtListMailMsgs(s.session, s.savedLogin, q->shortName, "", {}, 0, 0, word,
                                              pko::kListLastPosition, returned, total, results);
  // Not found is an ordinary answer and goes back without being logged as an internal error.
  if (st == kPkoNotFound) return st;
  if (st) return internal(st, __LINE__);
  q->lastPosition = uint16_t(word);
  q->flags |= kLastCached;
  *out = word;
  return 0;
}

void pmsQueryForgetLastPosition(PmsQuery* q) { q->flags &= uint8_t(~kLastCached); }

// ---- pages ------------------------------------------------------------------------------------

StatusCode pmsFetchQueryPage(PmsQuery* q, uint32_t start, const std::string* anchor, uint16_t count, bool* end,
                             std::vector<std::vector<uint8_t>>& out, uint32_t* totalOut, uint16_t mode) {
  *end = false;
  // Lists up to count entries from start and turns each into a cached record. On failure out is
  // left empty, so a caller does not get half a page.
  out.clear();
  if (totalOut) *totalOut = 0;
  // A query that cannot be opened would list with a handle that names
  // nothing: its failure is the answer.
  if (StatusCode st = pmsQueryOpen(q)) return st;
  std::vector<Column> cols;
  size_t requestSize = 0, entrySize = 0;
  if (StatusCode st = buildColumns(q->columns, cols, &requestSize, &entrySize)) return st;
  std::vector<pko::ListColumn> request;
  for (const Column& c : cols) {
    pko::ListColumn lc;
    lc.type = uint8_t(c.type);
    lc.ident = c.ident;
    lc.maxLength = c.maxLength == kNone ? 0xFFFFFFFFu : c.maxLength;
    request.push_back(lc);
  }
  const PkoSessionState& s = pkoState();
  uint32_t word = q->kind == 3 ? 0 : 1;
  uint32_t position = start;
  uint16_t remaining = count;
  uint32_t fetched = 0, total = 0;
  // One buffer of the largest record size serves all entries; each record is then copied out at
  // its own length.
  std::vector<uint8_t> buffer(kNetSummarySize);
  // Shared by the whole page, so that each column is looked up once and not once for each entry.
  std::vector<ColumnPlan> plans(request.size());
  while (true) {
    // The estimate must stay within the block limit. With a request of 200 and entries of 500
    // bytes, 64 entries come to 32300 and pass, while 65 come to 32800 and are refused before
    // anything is sent.
    if (requestSize + size_t(remaining) * entrySize + 100 > kBlockLimit) {
      out.clear();
      return logCode(kPmsFull, __LINE__);
    }
    std::vector<pko::ListResult> results;
    uint16_t returned = 0;
    StatusCode st = pkoapiExtListMailMsgs(s.session, s.savedLogin, q->shortName, anchor ? *anchor : std::string(),
                                          request, position, remaining, word, q->handle, returned, total, results);
    if (st) {
      out.clear();
      return internal(st, __LINE__);
    }
    // The loop below indexes results by this number, so it may not exceed what was delivered.
    if (returned > results.size()) returned = uint16_t(results.size());
    // Starting at 60 with 12 entries returned and a total of 72, the end is reached. For new
    // messages the total is not compared with the position: before mail revision 8 one page is the
    // end, later a non-zero total or an empty page is.
    if (q->kind != 4) *end = position + returned >= total;
    else *end = s.mailRevision < 8 || total != 0 || returned == 0;
    for (uint16_t i = 0; i < returned; ++i) {
      size_t length = 0;
      if ((st = entryToAttrs(request, plans, results[i], buffer.data(), buffer.size(), &length, mode))) {
        out.clear();
        return st;
      }
      out.emplace_back(buffer.begin(), buffer.begin() + std::ptrdiff_t(length));
    }
    fetched += returned;
    // A short or empty answer ends the page here; a full one ends it at the test below, when the
    // count is reached.
    if (returned == 0 || returned < remaining) break;
    position += returned;
    remaining = uint16_t(remaining - returned);
    if (fetched >= count || remaining == 0) break;
  }
  // The stored total stops at 65535, so 70000 is kept as 65535, while totalOut gets the full
  // number.
  q->total = uint16_t(std::min<uint32_t>(total, 0xFFFF));
  q->flags &= uint8_t(~kTotalUnknown);
  if (totalOut) *totalOut = total;
  return 0;
}

// ---- lists of ids --------------------------------------------------------------------------------

StatusCode pmsQueryMsgList(uint8_t kind, const std::string& shortName, CriteriaHandle searchTree,
                           const std::vector<std::pair<uint16_t, uint8_t>>& sortKeys,
                           const std::vector<uint16_t>& columns, ListHandle* out) {
  *out = nullptr;
  PmsQuery* q = nullptr;
  // A query made for this one listing; from here on each path must reach the close below.
  if (StatusCode st = pmsQueryCreate(&q, kind, shortName, searchTree, sortKeys, columns)) return st;
  ListHandle list = nullptr;
  StatusCode st = lstCreate(kLstRawType, int16_t(kMsgIdSize), 0, &list);
  if (st) st = internal(st, __LINE__);
  uint32_t seen = 0;
  while (st == 0) {
    bool end = false;
    std::vector<std::vector<uint8_t>> page;
    // Each page starts at the number of ids already read.
    if ((st = pmsFetchQueryPage(q, seen, nullptr, kPmsIdPage, &end, page, nullptr, 1))) break;
    for (const auto& rec : page) {
      // The list grows past one block as the list manager's blocks allow;
      // only its real limit fails, and then the whole listing fails.
      if ((st = lstInsert(list, -1, rec.data(), uint16_t(kMsgIdSize)))) {
        st = logCode(st, __LINE__);
        break;
      }
    }
    seen += uint32_t(page.size());
    // A page that is not full also ends the listing, even when the service did not report the end.
    if (end || page.size() < kPmsIdPage) break;
  }
  const StatusCode closed = pmsQueryClose(q);
  // A failed close counts only if nothing failed before it; the first error is the one reported.
  if (st == 0) st = closed;
  if (st) {
    // The list is all or nothing: after a failure it is thrown away and out stays null.
    if (list) memDisposeHandle(list);
    return st;
  }
  *out = list;
  return 0;
}

StatusCode pmsQueryFirstMsgId(MsgId* out) {
  PStrByte shortName[256] = {};
  if (StatusCode st = pmsFolderGetNames(FolderRef{1, kPmsStoreKind}, nullptr, shortName)) return internal(st, __LINE__);
  PmsQuery* q = nullptr;
  // Lists all messages of folder 1 in date order and asks for a single entry. Attribute 18 is the
  // sort key; the one column is there to make a valid request, as only the id is used.
  if (StatusCode st = pmsQueryCreate(&q, 3, pelkoint::fromPStr(shortName), 0, {{18, 0}}, {20})) return st;
  bool end = false;
  std::vector<std::vector<uint8_t>> page;
  StatusCode st = pmsFetchQueryPage(q, 0, nullptr, 1, &end, page, nullptr, 0);
  // An empty folder lists without error, so it is turned into not found before page[0] is read.
  if (st == 0 && page.empty()) st = kPkoNotFound;
  if (st == 0) std::memcpy(out->bytes.data(), page[0].data(), kMsgIdSize);
  // The close status is not reported, since it does not affect the id already read.
  pmsQueryClose(q);
  return st;
}

// ---- new messages ----------------------------------------------------------------------------------

StatusCode pmsQueryNewMsgs(std::vector<PendingEntry>& out) {
  out.clear();
  // The columns of a full summary, with 27 and 148 also read below. Attribute 9 is not among them:
  // entryToAttrs adds it beside 24 when it reads a column of attachment names.
  static const std::vector<uint16_t> kColumns = {24, 10, 153, 148, 29, 3, 18, 20, 150, 2, 1, 154, 19, 35, 149, 92, 144, 27};
  PStrByte shortName[256] = {};
  const FolderRef general{1, kPmsStoreKind};
  if (StatusCode st = pmsFolderGetNames(general, nullptr, shortName)) return internal(st, __LINE__);
  std::vector<std::pair<uint16_t, uint8_t>> keys;
  ListHandle sk = nullptr;
  // Missing sort keys are no failure, because a query of kind 4 opens without them.
  if (pmsFolderSortKeys(general, &sk) == 0 && sk) {
    uint16_t n = 0;
    lstCount(sk, &n);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t b[3] = {};
      lstGet(sk, i, b);
      keys.emplace_back(uint16_t(b[0] | b[1] << 8), b[2]);
    }
    memDisposeHandle(sk);
  }
  PmsQuery* q = nullptr;
  if (StatusCode st = pmsQueryCreate(&q, 4, pelkoint::fromPStr(shortName), 0, keys, kColumns)) return st;
  StatusCode st = 0;
  uint32_t seen = 0;
  while (st == 0) {
    bool end = false;
    std::vector<std::vector<uint8_t>> page;
    // Mode 0 keeps side-object names in the records; mode 1 would drop them and the test on
    // attribute 9 below could not find them.
    if ((st = pmsFetchQueryPage(q, seen, nullptr, kPmsNewPage, &end, page, nullptr, 0))) break;
    for (auto& rec : page) {
      PendingEntry e;
      std::vector<NetSummaryElement> elements;
      if ((st = pmsSummaryToElements(rec.data(), rec.size(), &e.id, elements))) break;
      for (const NetSummaryElement& el : elements) {
        if (el.attr == 27 && el.value.type == kValBool && el.value.payload[0]) e.ownProduct = 1;
        if (el.attr == 148 && el.value.type == kValLong) e.notice = el.value.payload[0];
        // Only the first attachment name is in the record, so a side object is noticed only when
        // it comes first.
        if (el.attr == 9 && (el.value.type & kValTypeBits) != kValEmpty) {
          const std::string name = pmsenv::textOf(el.value);
          for (const char* side : {"ATTRIBS.OVN", "ENCRYPT.OVN"}) {
            PStrByte a[256], b[256];
            pelkoint::toPStr(name, a);
            pelkoint::toPStr(side, b);
            if (intlComparePFlags(a, b, 0) == 0) e.sideObject = 1;
          }
        }
      }
      // Moved last, after the entries have been unpacked from it; page.size() below is not
      // affected by the emptied records.
      e.summary = std::move(rec);
      out.push_back(std::move(e));
    }
    seen += uint32_t(page.size());
    if (end || page.empty() || page.size() < kPmsNewPage) break;
  }
  const StatusCode closed = pmsQueryClose(q);
  if (st == 0) st = closed;
  // A failure in any page or in the close empties the result, so the caller does not take part of
  // the new messages for all of them.
  if (st) out.clear();
  return st;
}
