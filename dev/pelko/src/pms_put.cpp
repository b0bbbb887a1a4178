// Envelope fields of a network message, the writing direction: the field
// tables, one attribute into its field, the recipient lists, the two fields
// of a new envelope, and the lookups between fields and attributes that the
// server queries use.
//
// A field identifier is seven characters: a prefix ('+', '-', '*', '#',
// '$'), the value type character, 'S' (one value) or 'M' (several), and the
// field number in four hexadecimal digits. A custom field carries an
// attribute's name (at most 31 characters) as its identifier.
//
// The value type characters: '0' one-character code, '1' flag character,
// '2' signed 16-bit, '3' unsigned 16-bit, '4' and '5' 32-bit number, '6'
// name text, '7' raw bytes, '8' text, '9' long text by reference, 'B'
// network time (10 bytes).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "attr.h"
#include "log.h"
#include "ms.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_put.cpp";

// Logs the status under the caller's line number and hands the same code back, so an error exit
// can log and return in one statement. internal below does the same through the internal error
// log.
StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// This one value ends the attribute lists below and also stands in the length column of
// kEnvelopeFieldMap. pmsAttrToField hands it out as the maximum length of custom fields that are
// not of type '6', '7' or '8'.
constexpr uint16_t kEnd = 65535;
// Attributes in this list go through pmsPutField and are not written as custom fields under their
// own name. A new entry needs a row in mappedIdent and a case in pmsPutField as well. Attribute
// 150 has no identifier there, so writing it ends in kPmsBadArgument.
constexpr uint16_t kMappedAttrs[] = {16, 2, 1, 3, 4, 10, 29, 121, 124, 122, 120, 20, 18, 5, 145, 146, 147, 143, 148, 150};

// The one scratch block of the field being written.
struct Scratch {
  MemHandle handle = nullptr;
  uint8_t* data = nullptr;
};
// There is one block for the whole process, so a pointer from pmsScratchAlloc is good only until
// the next pmsScratchAlloc or pmsScratchFree. Whoever needs the bytes longer must copy them first.
Scratch gScratch;

// The identifier of the field being written (at most 31 characters).
char gIdent[32];

}  // namespace

// Both lookups scan from the top and take the first match, so the order counts where an identifier
// or attribute occurs twice, as "+0S0004" with attribute 10 does. The scan stops at attribute 0,
// which must stay in the last row.
const EnvelopeFieldMapRow kEnvelopeFieldMap[] = {
    {"-8S0009", 1, '8', 64},       {"-8S000A", 4, '8', 64},       {"-6S0203", 2, '6', 64},
    {"+8S0001", 3, '8', 64},       {"+0S0004", 10, '0', kEnd},    {"+BS0204", 18, 'B', kEnd},
    {"-0S000E", 20, '0', kEnd},    {"*8S0202", 9, '8', 64},       {nullptr, 24, 0, kEnd},
    {"+0S0008", 29, '0', kEnd},    {"+7M020D", 16, '7', 14},      {"+8M0209", 122, '8', kEnd},
    {"+0S0213", 121, '0', kEnd},   {"+BS0206", 124, 'B', kEnd},   {"+0S0004", 10, '0', kEnd},
    {"-6S0005", 69, '6', 512},     {"+BS021B", 120, 'B', kEnd},   {"+4S0219", 27, '5', kEnd},
    {"+0S0007", 148, '0', kEnd},   {"-6S0000", 150, '6', 80},     {"+0S0006", 153, '0', kEnd},
    {"-BS0205", 154, 'B', kEnd},   {nullptr, 0, 0, 0},
};

// "+4S0219" is written as a 32-bit number of type '4' and its rule reads
// type '4'; the query map's '5' concerns only query columns.
const EnvelopeReadMapRow kEnvelopeReadMap[] = {
    {"+0S0008", kEnd, '0'}, {"-0S000E", kEnd, '0'}, {"+7M020D", 16, '7'},   {"+8M0209", 122, '8'},
    {"+0S0213", kEnd, '0'}, {"+0S0007", kEnd, '0'}, {"+BS0206", 124, 'B'},  {"-6S0203", 2, '6'},
    {"+8S0001", 3, '8'},    {"+0S0004", kEnd, '0'}, {"+BS0204", kEnd, 'B'}, {"-6S0005", 69, '6'},
    {"+BS021B", 120, 'B'},  {"+4S0219", kEnd, '4'}, {"+0S0214", 145, '0'},  {"+0S0215", 146, '0'},
    {"+0S0216", 147, '0'},  {"+BS020E", 143, 'B'},  {"-6S0000", 150, '6'},  {"-BS0205", 154, 'B'},
    {"+0S0006", kEnd, '0'}, {"$8S000F", kEnd, '8'}, {nullptr, 0, 0},
};

// Both lists end in kEnd and carry no count, so a new attribute has to go before that last entry.
const uint16_t kClassicEnvelopeAttrs[] = {2, 1, 3, 18, 4, 10, 5, 36, kEnd};
const uint16_t kExtendedEnvelopeAttrs[] = {2, 1, 3, 4, 10, 29, 120, 20, 18, 5, kEnd};

// ---- value helpers -------------------------------------------------------------------

namespace pmsenv {

// A list is not empty by this test even when it holds no elements, because the list bit rules it
// out. putEnvelope therefore checks for a list without elements separately.
bool isEmpty(const AttrValue* v) { return v == nullptr || ((v->type & kValTypeBits) == kValEmpty && !(v->type & kValListBit)); }

bool isList(const AttrValue* v) { return v && (v->type & kValListBit) != 0; }

// A long is compared as a whole number, since 256 is true although some of its bytes are zero. For
// the short text types the first payload byte is the length, so a text that is not empty counts as
// true, even "0" or "N".
bool truth(const AttrValue& v) {
  switch (v.type & kValTypeBits) {
    case kValBool:
      return v.payload[0] != 0;
    case kValLong:
      return valLongOf(v) != 0;
    default:
      return v.payload[0] != 0;
  }
}

std::string textOf(const AttrValue& v) {
  const uint16_t t = v.type & kValTypeBits;
  if (t == kValText || t == kValText2 || t == kValAddress)
    return std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]);
  if (t == kValLongText || t == kValRaw) {
    const std::vector<uint8_t> b = valBytesOf(v);
    return std::string(b.begin(), b.end());
  }
  // The conversion changes the value in place, so it works on a copy and the caller's value keeps
  // its type. A failed copy or conversion gives an empty string, which callers cannot tell from an
  // empty text.
  AttrValue copy;
  if (valCopy(&v, &copy) != 0) return {};
  std::string out;
  if (valToText(&copy) == 0 && (copy.type & kValTypeBits) == kValText)
    out.assign(reinterpret_cast<const char*>(copy.payload.data() + 1), copy.payload[0]);
  valFree(&copy);
  return out;
}

// The elements of a list value as single values (the handles stay the list's).
StatusCode listElements(const AttrValue& v, std::vector<AttrValue>& out) {
  out.clear();
  ListHandle list = valGetHandle(v.payload.data());
  // A null handle counts as a list without elements and is not an error; out has already been
  // cleared by then.
  if (list == nullptr) return 0;
  uint16_t n = 0;
  if (StatusCode st = lstCount(list, &n)) return st;
  for (uint16_t i = 0; i < n; ++i) {
    AttrValue e;
    // The list bit is dropped here, so that textOf and pmsPutCustomValue treat each element as a
    // single value.
    e.type = uint16_t(v.type & kValTypeBits);
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(list, i, e.payload.data(), uint16_t(e.payload.size()), &full)) return st;
    out.push_back(e);
  }
  return 0;
}

// A list value of address texts (element type 9) from texts.
StatusCode makeAddressList(const std::vector<std::string>& names, AttrType type, AttrValue* out) {
  ListHandle list = nullptr;
  if (StatusCode st = lstCreate(int16_t(type), kLstVariable, 0, &list)) return st;
  for (const std::string& n : names) {
    PStrByte p[256];
    pelkoint::toPStr(n, p);
    if (StatusCode st = lstInsertPStr(list, -1, p)) {
      memDisposeHandle(list);
      return st;
    }
  }
  // Until this call succeeds the list belongs to this function, which is why both error exits
  // dispose of it. Afterwards it belongs to the value, and the caller releases it with valFree.
  if (StatusCode st = valSetList(out, list)) {
    memDisposeHandle(list);
    return st;
  }
  return 0;
}

}  // namespace pmsenv

using namespace pmsenv;

// ---- one call for a commit's fields -------------------------------------------------
//
// Each field call is a whole rewrite of the message at the service, so a
// commit that set its fields one call at a time could be stopped between
// them and leave a message half changed (a link written, its marks not).
// While a batch is open the field records of one message are gathered in
// order and reach the service in one call, which applies all of them or
// none; records for another message are not held back.

namespace {

// With no records the batch is not tied to a message yet; the first record gathered sets the id,
// and later ones join only if their id is equal.
struct FieldBatch {
  std::string id;  // the message the records are for
  std::vector<pko::EnvelopeField> recs;
};
// One batch per commit under way; a commit made inside another has its own.
std::vector<FieldBatch> gBatches;

}  // namespace

void pmsFieldBatchBegin() { gBatches.emplace_back(); }

// Records still waiting are dropped without being sent, so a commit that wants them written must
// call pmsFieldBatchSend first. Each begin needs its end, or later field calls would go on being
// gathered.
void pmsFieldBatchEnd() {
  if (!gBatches.empty()) gBatches.pop_back();
}

size_t pmsFieldBatchSize() { return gBatches.empty() ? 0 : gBatches.back().recs.size(); }

StatusCode pmsFieldBatchSend(uint16_t session, const std::string& user, std::string& id, const std::string& folder) {
  // No open batch or no records is a success, so putEnvelope can call this without asking whether
  // a batch is open.
  if (gBatches.empty() || gBatches.back().recs.empty()) return 0;
  FieldBatch& b = gBatches.back();
  // The records are taken out and the batch is reset before the call, so a failed send does not
  // leave them behind to go out a second time. The batch stays open, and its cleared id lets the
  // next record be for another message.
  std::vector<pko::EnvelopeField> recs = std::move(b.recs);
  b = FieldBatch{};
  // The call counts its records in 16 bits.
  if (recs.size() > 0xFFFF) return logCode(kPmsBadArgument, __LINE__);
  if (StatusCode st = pkoapiSetMailEnvelopeFields(session, user, id, folder, recs, uint16_t(recs.size())))
    return internal(st, __LINE__);
  return 0;
}

StatusCode pmsSetEnvelopeFields(uint16_t session, const std::string& user, std::string& id, const std::string& folder,
                                const std::vector<pko::EnvelopeField>& recs) {
  if (!gBatches.empty()) {
    FieldBatch& b = gBatches.back();
    // A return of 0 from this branch means only that the records were gathered; an error from the
    // service shows up later, in pmsFieldBatchSend. With records for message A waiting, a call for
    // message B skips the branch and reaches the service at once, ahead of those for A.
    if (b.recs.empty() || b.id == id) {
      b.id = id;
      b.recs.insert(b.recs.end(), recs.begin(), recs.end());
      return 0;
    }
  }
  return pkoapiSetMailEnvelopeFields(session, user, id, folder, recs, uint16_t(recs.size()));
}

// ---- the scratch block --------------------------------------------------------------

StatusCode pmsScratchAlloc(size_t size, uint8_t** out) {
  *out = nullptr;
  pmsScratchFree();
  // The size has to be checked before the cast to int16_t below, since the cast value no longer
  // tells how much was asked for: 65546 would become 10.
  if (size > size_t(memMaxHandleSize())) return logCode(101, __LINE__);
  MemHandle h = nullptr;
  uint8_t* p = nullptr;
  if (memNewHandleLocked(int16_t(size), &h, &p) != 0 || h == nullptr) return logCode(memError(), __LINE__);
  gScratch.handle = h;
  gScratch.data = p;
  *out = p;
  return 0;
}

StatusCode pmsScratchFree() {
  // Having nothing to free is a success, so this may be called on any path. Below, the handle is
  // forgotten even if disposing of it fails, so it is never disposed of twice.
  if (gScratch.handle == nullptr) return 0;
  memUnlockHandle(gScratch.handle);
  const StatusCode st = memDisposeHandle(gScratch.handle);
  gScratch = Scratch{};
  return st;
}

bool pmsScratchInUse() { return gScratch.handle != nullptr; }

StatusCode pmsPutTimeValue(uint32_t seconds, NetTimeRecord* out) {
  *out = NetTimeRecord{};
  if (StatusCode st = pnetTimeFromLocal(&seconds, out)) return internal(st, __LINE__);
  return 0;
}

namespace {

// A network time into the scratch block, as the record's value.
StatusCode putTime(const AttrValue& v, pko::EnvelopeField& rec) {
  NetTimeRecord t;
  if (StatusCode st = pmsPutTimeValue(uint32_t(valTimeOf(v) & 0xFFFFFFFFu), &t)) return st;
  uint8_t* p = nullptr;
  if (StatusCode st = pmsScratchAlloc(kNetTimeRecordSize, &p)) return st;
  netTimeToBytes(t, p);
  rec.type = 'B';
  // The record takes its own copy of the bytes, because the scratch block is freed when
  // pmsPutEnvelope returns while the record may still be waiting in a batch.
  rec.value.assign(reinterpret_cast<const char*>(p), kNetTimeRecordSize);
  return 0;
}

void putChar(pko::EnvelopeField& rec, char c) {
  rec.type = '0';
  rec.value.assign(1, c);
}

// The ending zero is part of the value, so "abc" is sent as four bytes and an empty text as a
// single zero byte, not as a value of length 0.
void putNulText(pko::EnvelopeField& rec, uint8_t type, std::string text) {
  rec.type = type;
  text.push_back('\0');
  rec.value = std::move(text);
}

bool isMapped(uint16_t attr) {
  for (uint16_t a : kMappedAttrs)
    if (a == attr) return true;
  return false;
}

// Attributes 1, 4 and 5 are absent because pmsPutField turns them into recipient calls before it
// asks for an identifier.
const char* mappedIdent(uint16_t attr) {
  switch (attr) {
    case 2: return "-6S0203";
    case 3: return "+8S0001";
    case 16: return "+7M020D";
    case 122: return "+8M0209";
    case 18: return "+BS0204";
    case 120: return "+BS021B";
    case 124: return "+BS0206";
    case 143: return "+BS020E";
    case 10: return "+0S0004";
    case 145: return "+0S0214";
    case 146: return "+0S0215";
    case 147: return "+0S0216";
    case 29: return "+0S0008";
    case 121: return "+0S0213";
    case 148: return "+0S0007";
    case 20: return "-0S000E";
    default: return nullptr;
  }
}

// For a mapped attribute this replaces the attribute name that putEnvelope had put into gIdent. An
// identifier longer than 31 characters would be cut.
void setIdent(pko::EnvelopeField& rec, const char* ident) {
  std::snprintf(gIdent, sizeof gIdent, "%s", ident);
  rec.ident = gIdent;
}

StatusCode setFields(uint16_t session, const std::string& user, std::string& id, const std::string& folder,
                     const std::vector<pko::EnvelopeField>& recs) {
  if (StatusCode st = pmsSetEnvelopeFields(session, user, id, folder, recs)) return internal(st, __LINE__);
  return 0;
}

// Clears a field: operation 2 where the revision allows, else value 1 as
// raw bytes of length 0.
void clearRecord(pko::EnvelopeField& rec) {
  rec.type = '7';
  rec.value.clear();
  rec.index = 1;
  const PkoSessionState& s = pkoState();
  if (s.extended && s.mailRevision >= 9) rec.operation = 2;
}

}  // namespace

// ---- custom values ------------------------------------------------------------------

StatusCode pmsPutCustomValue(uint16_t /*attr*/, const AttrValue* value, uint8_t /*transmit*/, uint16_t index,
                             pko::EnvelopeField& rec) {
  // The value must not be null, and the caller sets rec.ident; index, type and value are filled in
  // here. The index counts from 1, so a single value is written with index 1.
  rec.index = index;
  const uint16_t t = value->type & kValTypeBits;
  // pmsPutEnvelope does not get here with a list, because it splits one into elements first; the
  // branch serves a direct call.
  if (value->type & kValListBit) {
    // A list inside a value: its payload bytes.
    rec.type = '7';
    rec.value.assign(reinterpret_cast<const char*>(value->payload.data()), 4);
    return 0;
  }
  switch (t) {
    case kValLong: {
      // The four payload bytes go out as they are stored, with no change of byte order.
      rec.type = '5';
      rec.value.assign(reinterpret_cast<const char*>(value->payload.data()), 4);
      return 0;
    }
    case kValBool:
      rec.type = '1';
      // Custom flags are written as '1' and '0', whereas the mapped flags in pmsPutField use 'Y'
      // and 'N'. The two forms must not be mixed.
      rec.value.assign(1, value->payload[0] ? '1' : '0');
      return 0;
    case kValDateTime:
    case kValDate:
    case kValTime:
      return putTime(*value, rec);
    case kValText:
    case kValText2:
      putNulText(rec, '8', textOf(*value));
      return 0;
    case kValAddress:
      putNulText(rec, '6', textOf(*value));
      return 0;
    case kValRawList: {
      MemHandle h = valGetHandle(value->payload.data());
      // A null handle counts as size 0 and gives a value of length 0 instead of an error.
      const int32_t size = h ? memGetHandleSizeLong(h) : 0;
      rec.type = '7';
      if (size <= 0) {
        rec.value.clear();
        return 0;
      }
      uint8_t* p = nullptr;
      if (StatusCode st = pmsScratchAlloc(size_t(size), &p)) return st;
      const uint8_t* src = memLockHandle(h);
      if (src) std::memcpy(p, src, size_t(size));
      memUnlockHandle(h);
      rec.value.assign(reinterpret_cast<const char*>(p), size_t(size));
      return 0;
    }
    case kValDecimal:
      rec.type = '7';
      rec.value.assign(reinterpret_cast<const char*>(value->payload.data()), 14);
      return 0;
    default: {
      // A negative size becomes 0 and one beyond the payload is cut to it, so the copy below never
      // reads past the value.
      int16_t size = valTypeSize(t);
      if (size < 0) size = 0;
      if (size_t(size) > value->payload.size()) size = int16_t(value->payload.size());
      rec.type = '7';
      rec.value.assign(reinterpret_cast<const char*>(value->payload.data()), size_t(size));
      return 0;
    }
  }
}

// ---- recipients -------------------------------------------------------------------------

namespace {

StatusCode removeRecipients(uint8_t kind, uint16_t session, const std::string& id) {
  // The loop always asks with the same last argument and relies on each deletion to bring up the
  // next name; an empty name means none is left. The guard ends the loop if the service keeps
  // answering with a name.
  for (int guard = 0; guard < 100000; ++guard) {
    std::string name;
    if (StatusCode st = pkoapiGetMailRecipient(session, id, kind, name, 0)) return internal(st, __LINE__);
    if (name.empty()) return 0;
    if (StatusCode st = pkoapiDeleteMailRecipient(session, id, kind, name)) return internal(st, __LINE__);
  }
  return 0;
}

}  // namespace

StatusCode pmsPutRecipients(uint8_t kind, const AttrValue* value, uint8_t transmit, uint16_t session,
                            const std::string& id) {
  // An empty value removes the recipients of this kind and stores none. Recipient calls go
  // straight to the service and are not gathered in an open batch.
  if (isEmpty(value)) return removeRecipients(kind, session, id);
  const uint16_t t = value->type & kValTypeBits;
  if (t != kValAddress && t != kValText) return logCode(kPmsBadArgument, __LINE__);
  if (kind < 1 || kind > 3) return logCode(kPmsBadArgument, __LINE__);
  std::vector<std::string> names;
  if (isList(value)) {
    std::vector<AttrValue> elements;
    if (StatusCode st = listElements(*value, elements)) return internal(st, __LINE__);
    for (const AttrValue& e : elements) names.push_back(textOf(e));
  } else {
    names.push_back(textOf(*value));
  }
  if (transmit == 1) {
    AttrValue list;
    if (StatusCode st = makeAddressList(names, kValAddress, &list)) return internal(st, __LINE__);
    ListHandle converted = nullptr;
    StatusCode st = pkoxmitAddrToNames(valGetHandle(list.payload.data()), &converted, 0);
    valFree(&list);
    if (st) return internal(st, __LINE__);
    // The converted list is wrapped in a value so that valFree can release it. The status of
    // listElements is looked at only after that, so the list is released on failure too.
    AttrValue out;
    out.type = kValListBit | kValAddress;
    valPutHandle(out.payload.data(), converted);
    std::vector<AttrValue> elements;
    st = listElements(out, elements);
    names.clear();
    for (const AttrValue& e : elements) names.push_back(textOf(e));
    valFree(&out);
    if (st) return internal(st, __LINE__);
  }
  // The old recipients are removed only once the new names are complete, so a failed conversion
  // leaves the stored ones as they were.
  if (StatusCode st = removeRecipients(kind, session, id)) return st;
  for (std::string& n : names) {
    pkoxmitTrimBeforeBracket(n);
    pkoxmitQuoteName(n);
    if (StatusCode st = pkoapiStoreMailRecipient(session, id, kind, n)) return internal(st, __LINE__);
  }
  return 0;
}

// ---- the fixed mapping ----------------------------------------------------------------

StatusCode pmsPutField(MsgHandle msg, uint16_t attr, const AttrValue* value, pko::EnvelopeField& rec,
                       uint8_t transmit, uint16_t session, const std::string& /*user*/,
                       const std::string& /*folder*/, std::string& id) {
  // These attributes become recipient kinds 1, 2 and 3 in this order. The identifier is left empty
  // to tell putEnvelope that everything is written and no field record is to follow.
  if (attr == 1 || attr == 4 || attr == 5) {
    rec.ident.clear();
    gIdent[0] = 0;
    return pmsPutRecipients(attr == 1 ? 1 : attr == 4 ? 2 : 3, value, transmit, session, id);
  }
  const char* ident = mappedIdent(attr);
  if (ident == nullptr) return logCode(kPmsBadArgument, __LINE__);
  setIdent(rec, ident);
  rec.index = 1;
  const bool empty = isEmpty(value);
  // For attributes 2, 3, 16 and 122 an empty value becomes a single zero byte and does not pass
  // through clearRecord; rec.operation stays as the caller set it.
  switch (attr) {
    case 2:
      putNulText(rec, '6', empty ? std::string() : textOf(*value));
      return 0;
    case 3: {
      std::string s = empty ? std::string() : textOf(*value);
      // The cut comes before the ending zero is added, so a text of 70 characters is sent as 64
      // characters and a zero, 65 bytes in all.
      if (s.size() > 64) s.resize(64);
      putNulText(rec, '8', s);
      return 0;
    }
    case 16:
      rec.type = '7';
      if (empty) rec.value.assign(1, '\0');
      else rec.value = textOf(*value);
      return 0;
    case 122:
      putNulText(rec, '8', empty ? std::string() : textOf(*value));
      return 0;
    default:
      break;
  }
  // The other mapped fields are cleared by an empty value under their own
  // identifier, so that the field the reader decodes goes too.
  if (empty) {
    clearRecord(rec);
    return 0;
  }
  switch (attr) {
    case 18:
    case 120:
    case 124:
    case 143:
      return putTime(*value, rec);
    case 10:
    case 145:
    case 146:
    case 147:
      putChar(rec, truth(*value) ? 'Y' : 'N');
      return 0;
    case 29: {
      const int32_t n = valLongOf(*value);
      // Only 0 and 1 have codes of their own; 2 and 7 both become '9' and cannot be told apart
      // afterwards.
      putChar(rec, n == 0 ? '1' : n == 1 ? '3' : '9');
      return 0;
    }
    case 121: {
      const int32_t n = valLongOf(*value);
      // The codes do not follow the order of the numbers: 1 gives '2', 2 gives '4', 3 gives '1',
      // and anything else, 0 included, gives '3'.
      putChar(rec, n == 1 ? '2' : n == 2 ? '4' : n == 3 ? '1' : '3');
      return 0;
    }
    case 148: {
      const int32_t n = valLongOf(*value);
      putChar(rec, n == 3 ? 'S' : n == 85 ? 'U' : 'M');
      return 0;
    }
    case 20: {
      char c = '1';
      // A false value stays '1' and the message is not consulted. For a true one attribute 25 is
      // asked before 47, so a message with both set gets '2', and one with neither gets '3'.
      if (truth(*value)) c = msgGetBoolRaw(msg, 25) ? '2' : msgGetBoolRaw(msg, 47) ? '4' : '3';
      putChar(rec, c);
      return 0;
    }
    default:
      return logCode(kPmsBadArgument, __LINE__);
  }
}

// ---- one attribute ----------------------------------------------------------------------

namespace {

StatusCode putEnvelope(MsgHandle msg, uint16_t attr, const AttrValue* value, uint8_t transmit, uint16_t session,
                       const std::string& user, const std::string& folder, std::string& id) {
  pko::EnvelopeField rec;
  rec.ident.clear();
  rec.index = 1;
  const PkoSessionState& s = pkoState();
  if (s.extended && s.mailRevision >= 9 && isEmpty(value)) rec.operation = 2;

  PStrByte name[256] = {};
  NameKind kind = 0;
  if (StatusCode st = nmtGetName(attr, name, &kind)) return internal(st, __LINE__);
  // name[0] is the length byte, and gIdent has room for 31 characters and the ending zero. The
  // check must stay ahead of the memcpy, and it applies to mapped attributes too, although their
  // identifier is replaced later.
  if (name[0] >= 32) return logCode(kPmsBadArgument, __LINE__);
  std::memcpy(gIdent, name + 1, name[0]);
  gIdent[name[0]] = 0;
  rec.ident = gIdent;

  if (isMapped(attr)) {
    if (StatusCode st = pmsPutField(msg, attr, value, rec, transmit, session, user, folder, id)) return st;
    if (rec.ident.empty()) return 0;
    // Only writing "+BS0204" to a message with an import id may change the id. The calls then work
    // on a copy, so id and msg->id keep their old value if one of them fails.
    const bool mayRename = rec.ident == "+BS0204" && msg && pmsMsgIdKind(msg->id) == kPmsImportKind;
    std::string copy = id;
    if (StatusCode st = setFields(session, user, mayRename ? copy : id, folder, {rec})) return st;
    // The service may name an import anew here: a gathered batch goes now,
    // so that what the commit writes next goes to the id it answers.
    if (mayRename)
      if (StatusCode st = pmsFieldBatchSend(session, user, copy, folder)) return st;
    if (mayRename && copy != id) {
      id = copy;
      // The whole id is zeroed first, so that no tail of a longer old id remains. At most
      // kMsgIdNetTextMax bytes are copied into the kMsgIdNetTextMax + 1 cleared ones, which leaves
      // an ending zero.
      std::memset(msg->id.bytes.data(), 0, kMsgIdNetTextMax + 1);
      std::memcpy(msg->id.bytes.data(), copy.data(), std::min(copy.size(), kMsgIdNetTextMax));
    }
    return 0;
  }

  // A custom field: the attribute's name as identifier.
  if (isEmpty(value)) {
    clearRecord(rec);
    return setFields(session, user, id, folder, {rec});
  }
  AttrValue converted;
  bool own = false;
  const AttrValue* v = value;
  if (transmit == 1 && (value->type & kValTypeBits) == kValAddress) {
    std::vector<std::string> names;
    if (isList(value)) {
      std::vector<AttrValue> elements;
      if (StatusCode st = listElements(*value, elements)) return internal(st, __LINE__);
      for (const AttrValue& e : elements) names.push_back(textOf(e));
    } else {
      names.push_back(textOf(*value));
    }
    AttrValue list;
    if (StatusCode st = makeAddressList(names, kValAddress, &list)) return internal(st, __LINE__);
    ListHandle out = nullptr;
    const StatusCode st = pkoxmitAddrToNames(valGetHandle(list.payload.data()), &out, 0);
    valFree(&list);
    if (st) return internal(st, __LINE__);
    converted.type = kValListBit | kValAddress;
    valPutHandle(converted.payload.data(), out);
    // From here on converted holds a list that must be freed, so later errors go through result
    // and do not return directly. Even a single address has become a list now and is written by
    // the list branch.
    own = true;
    v = &converted;
  }
  StatusCode result = 0;
  if (isList(v)) {
    std::vector<AttrValue> elements;
    result = listElements(*v, elements);
    if (result) result = internal(result, __LINE__);
    // A list with no elements clears the field, so the old values do not
    // come back on the next read.
    if (result == 0 && elements.empty()) {
      clearRecord(rec);
      result = setFields(session, user, id, folder, {rec});
    }
    // Each element is a record of its own under the same identifier, so three elements get the
    // indexes 1, 2 and 3. The first failure stops the loop.
    for (size_t i = 0; result == 0 && i < elements.size(); ++i) {
      pko::EnvelopeField r;
      // gIdent still holds the attribute's name, because pmsPutCustomValue does not touch it.
      r.ident = gIdent;
      result = pmsPutCustomValue(attr, &elements[i], transmit, uint16_t(i + 1), r);
      if (result == 0) result = setFields(session, user, id, folder, {r});
    }
  } else {
    result = pmsPutCustomValue(attr, v, transmit, 1, rec);
    rec.operation = 0;
    if (result == 0) result = setFields(session, user, id, folder, {rec});
  }
  if (own) valFree(&converted);
  return result;
}

}  // namespace

StatusCode pmsPutEnvelope(MsgHandle msg, uint16_t attr, const AttrValue* value, uint8_t transmit, uint16_t session,
                          const std::string& user, const std::string& folder, std::string& id) {
  StatusCode st = putEnvelope(msg, attr, value, transmit, session, user, folder, id);
  // Freeing here covers all the exits of putEnvelope, the failed ones included. A failure to free
  // is always logged but returned only if the write itself succeeded, so the first error is the
  // one the caller sees.
  const StatusCode freed = pmsScratchFree();
  if (freed) {
    logCode(freed, __LINE__);
    if (st == 0) st = freed;
  }
  return st;
}

// ---- a new envelope ---------------------------------------------------------------------

StatusCode pmsPutNewEnvelope(MsgHandle msg, uint16_t session, const std::string& user, const std::string& folder,
                             std::string& id) {
  // This default applies when the message has no attribute 29; any other failure to read it ends
  // the call.
  int32_t priority = 1;
  AttrValue v;
  const StatusCode got = msgGetRaw(msg, 29, &v);
  if (got == 0) priority = valLongOf(v);
  else if (got != kPkoNotFound) return logCode(got, __LINE__);
  // These codes differ from those pmsPutField writes for attribute 29: here 0 gives '2', 1 gives
  // '3' and the rest '4'.
  char c = priority == 0 ? '2' : priority == 1 ? '3' : '4';
  const char limit = pkoState().limitChar;
  // The digits compare in their numeric order, so a limit of '3' lowers '4' to '3' and leaves '2'
  // alone. A limit character below '0' means no cap.
  if (limit >= '0' && c > limit) c = limit;
  std::vector<pko::EnvelopeField> recs(2);
  recs[0].ident = "+4S0219";
  recs[0].type = '4';
  // The length is given because the value contains zero bytes, at which a plain string assignment
  // would stop. The four bytes are the number 1 with its lowest byte first.
  recs[0].value.assign("\x01\0\0\0", 4);
  recs[0].index = 1;
  recs[1].ident = "+0S0006";
  recs[1].type = '0';
  recs[1].value.assign(1, c);
  recs[1].index = 1;
  return setFields(session, user, id, folder, recs);
}

// ---- lookups for queries ----------------------------------------------------------------

StatusCode pmsAttrToField(uint16_t attr, std::string* ident, uint16_t* type, uint16_t* maxLength) {
  // Attribute 24 is answered with the field of attribute 9, "*8S0202", so its own row, the one
  // without an identifier, is not reached from here.
  const uint16_t wanted = attr == 24 ? 9 : attr;
  for (const EnvelopeFieldMapRow* r = kEnvelopeFieldMap; r->attr != 0; ++r) {
    if (r->attr != wanted) continue;
    if (r->ident == nullptr) return logCode(kPkoNotBuilt, __LINE__);
    *ident = r->ident;
    *type = r->type;
    *maxLength = r->maxLength;
    return 0;
  }
  PStrByte name[256] = {};
  NameKind kind = 0;
  if (StatusCode st = nmtGetName(attr, name, &kind)) return internal(st, __LINE__);
  uint16_t valueType = 0;
  if (StatusCode st = attrGetProperty(attr, kAttrPropType, &valueType)) return internal(st, __LINE__);
  // These types have to agree with what pmsPutCustomValue writes for the same value types, or a
  // query would ask for a custom field under a type it was not stored with.
  switch (valueType & kValTypeBits) {
    case kValLong: *type = '5'; break;
    case kValBool: *type = '1'; break;
    case kValDateTime:
    case kValDate:
    case kValTime: *type = 'B'; break;
    case kValText:
    case kValText2: *type = '8'; break;
    case kValAddress: *type = '6'; break;
    default: *type = '7'; break;
  }
  *ident = pelkoint::fromPStr(name);
  *maxLength = (*type == '6' || *type == '7' || *type == '8') ? 255 : kEnd;
  return 0;
}

StatusCode pmsFieldToAttr(const std::string& ident, uint16_t* attr, uint16_t* valueType) {
  bool found = false;
  for (const EnvelopeFieldMapRow* r = kEnvelopeFieldMap; r->attr != 0; ++r) {
    // The null test comes first because a std::string must not be compared with a null pointer,
    // and the row of attribute 24 has one.
    if (r->ident && ident == r->ident) {
      *attr = r->attr;
      found = true;
      break;
    }
  }
  if (!found) {
    PStrByte name[256] = {};
    pelkoint::toPStr(ident, name);
    NameId id = 0;
    const StatusCode st = nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id);
    // An identifier that names no attribute is an ordinary answer and is returned without a log
    // entry; other failures are logged as internal errors.
    if (st == kNmtUnknown || st == kNmtBadName) return kPkoNotFound;
    if (st) return internal(st, __LINE__);
    *attr = id;
  }
  // *attr is already set at this point, even if this call fails, so a caller has to go by the
  // status and not by the attribute.
  if (StatusCode st = attrGetProperty(*attr, kAttrPropType, valueType)) return internal(st, __LINE__);
  return 0;
}
