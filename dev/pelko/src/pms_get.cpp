// Envelope fields of a network message, the reading direction: the fields
// present are listed, all their values fetched in one call, and each value
// turned into an attribute of the message, by the read map for the known
// fields or by the attribute's own name for custom fields. Custom fields
// whose names are no attribute become header lines for the caller.
//
// The field list holds one entry per field (identifier, type, number of
// values, size of the largest value) and, last, the entry "$8S000F" that
// the listing never names (type '8', one value, 1024 bytes). The records
// block holds one record per value of every listed field, a copy of its
// field's identifier per value, and the buffers of the variable-size
// values; like every block of the memory manager it holds at most 32760
// bytes.
#include <algorithm>
#include <cstring>

#include "attr.h"
#include "deroz.h"
#include "log.h"
#include "ms.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_get.cpp";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// Marks a row of the read map whose value is no plain conversion; pmsGetFields then picks the rule
// by the field's identifier.
constexpr uint16_t kOwnRule = 65535;
constexpr uint16_t kListPage = 100;
// Bytes counted for each record when the block is sized, before its identifier and buffer.
constexpr size_t kRecordSize = 28;
constexpr TimeInterval kNoDate = -1;  // both halves all ones
constexpr uint32_t kEarliestListTime = 681000000;

// The first character tells the fields of the read map from custom ones; pmsFetchEnvelopeFields
// chooses the handler by it.
bool knownPrefix(const std::string& ident) {
  return !ident.empty() && (ident[0] == '#' || ident[0] == '$' || ident[0] == '+' || ident[0] == '-');
}

// A number of decimal digits, blanks around it allowed; -1 when it is none.
int64_t decimalOf(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  int64_t n = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) n = n * 10 + (text[i] - '0');
  while (i < text.size() && text[i] == ' ') ++i;
  // The whole text must be used up: " 3" gives 3, while "3a", "-5" and blanks alone give -1. There
  // is no overflow check; the callers pass at most ten characters, which an int64_t holds.
  return digits == 0 || i != text.size() ? -1 : n;
}

// The body-part descriptor's name: offset and size.
constexpr size_t kPartNameOffset = 6;
constexpr size_t kPartNameSize = 128;

// Value types written as their bare payload bytes whose payload holds no
// handle.
bool plainPayloadType(uint16_t t) {
  switch (t) {
    case kValText: case kValLongText: case kValRaw: case kValText2: case kValAddress: case kValEmpty:
    case kValRawList: case kValFolderRef: case kValMessageRef: case kValIndirect: case kValMultiText:
    case kValDecimal: case kValCriteria:
      return false;
    default:
      return t < kValTypeCount && valTypeSize(t) > 0;
  }
}

// Field types whose values need a buffer of their own, so that the listed size is added to the
// block.
bool variableType(uint8_t t) { return t == '6' || t == '7' || t == '8' || t == '9' || t == 'B'; }

uint32_t le32(const std::string& v) {
  uint32_t n = 0;
  // Low byte first. A value shorter than four bytes is filled up with zeros: 34 12 gives 0x1234.
  for (size_t i = 0; i < 4 && i < v.size(); ++i) n |= uint32_t(uint8_t(v[i])) << (8 * i);
  return n;
}

const EnvelopeReadMapRow* readRow(const std::string& ident) {
  // The table ends at a row with a null identifier. Case is ignored, and the first matching row
  // wins.
  for (const EnvelopeReadMapRow* r = kEnvelopeReadMap; r->ident; ++r)
    if (pelkoint::equalNoCase(ident, r->ident)) return r;
  return nullptr;
}

StatusCode attrType(uint16_t attr, uint16_t* type) {
  if (StatusCode st = attrGetProperty(attr, kAttrPropType, type)) return internal(st, __LINE__);
  return 0;
}

// Stores a value taken over by the message; the value is freed when the
// message does not take it.
StatusCode store(MsgHandle msg, uint16_t attr, AttrValue* v) {
  const StatusCode st = msgSetReplace(msg, attr, v);
  if (st) {
    valFree(v);
    return internal(st, __LINE__);
  }
  return 0;
}

StatusCode storeLong(MsgHandle msg, uint16_t attr, int32_t n) {
  AttrValue v;
  valSetLong(&v, n);
  return store(msg, attr, &v);
}

StatusCode storeBool(MsgHandle msg, uint16_t attr, bool b) {
  AttrValue v;
  valSetBool(&v, b);
  return store(msg, attr, &v);
}

StatusCode setText(AttrValue* v, const char* data, size_t n, AttrType type) {
  PStrByte p[256];
  // The length goes into one byte and the text behind it, so n must not exceed 255. The callers
  // pass one character or a value shorter than 255 bytes.
  p[0] = uint8_t(n);
  std::memcpy(p + 1, data, n);
  valSetText(v, p, type);
  return 0;
}

// A list value of the given element type holding the values in order.
StatusCode makeList(AttrType type, std::vector<AttrValue>& values, AttrValue* out) {
  ListHandle list = nullptr;
  // Text elements are length-prefixed strings of varying size and are inserted as such; other
  // types take the fixed size of their payload where they have one.
  const bool text = type == kValText || type == kValText2 || type == kValAddress;
  int16_t size = text ? kLstVariable : valTypeSize(type);
  if (size <= 0) size = kLstVariable;
  if (StatusCode st = lstCreate(int16_t(type), size, 0, &list)) return st;
  for (AttrValue& v : values) {
    StatusCode st = text ? lstInsertPStr(list, -1, v.payload.data())
                         : lstInsert(list, -1, v.payload.data(), uint16_t(size > 0 ? size : valPayloadSize(&v)));
    if (st) {
      memDisposeHandle(list);
      return st;
    }
  }
  // Once this succeeds the list belongs to out; until then each failure must dispose of it here.
  if (StatusCode st = valSetList(out, list)) {
    memDisposeHandle(list);
    return st;
  }
  out->type = uint16_t(kValListBit | type);
  return 0;
}

}  // namespace

// ---- one record ------------------------------------------------------------------------

StatusCode pmsFieldToValue(const pko::EnvelopeField& rec, uint16_t session, uint16_t attrTypeWord, AttrValue* out) {
  *out = AttrValue{};
  // The wanted type only steers how byte and text fields are read below; numbers, flags and times
  // come out the same whatever is wanted, and pmsFieldToAttrValue coerces them later.
  const uint16_t want = attrTypeWord & kValTypeBits;
  const std::string& v = rec.value;
  switch (rec.type) {
    case '0':
      if (v.empty()) return kPkoNotFound;
      return setText(out, v.data(), 1, kValText);
    case '1':
      if (v.empty()) return kPkoNotFound;
      // The flag is a character: '1' is true and everything else false, a byte of value 1
      // included.
      valSetBool(out, v[0] == '1');
      return 0;
    case '2':
      if (v.empty()) return kPkoNotFound;
      // The cast to int16_t carries the sign: FF FF gives -1 here but 65535 for type '3' below.
      valSetLong(out, int16_t(uint16_t(le32(v))));
      return 0;
    case '3':
      if (v.empty()) return kPkoNotFound;
      valSetLong(out, int32_t(uint16_t(le32(v))));
      return 0;
    case '4':
    case '5':
      if (v.empty()) return kPkoNotFound;
      // Types '4' and '5' are read alike, so a value with the top bit set comes out negative.
      valSetLong(out, int32_t(le32(v)));
      return 0;
    case '6':
    case '7':
    case '8':
    case '9': {
      size_t n = v.size();
      // A lone zero byte is an empty text with its terminator and counts as no value, like an
      // empty buffer.
      if (n == 0 || (n == 1 && v[0] == '\0')) return kPkoNotFound;
      // A decimal is taken over byte for byte, so it must be caught before the text rules, which
      // would cut a final zero byte.
      if (rec.type != '9' && want == kValDecimal && n <= 14) {
        out->type = kValDecimal;
        std::memcpy(out->payload.data(), v.data(), n);
        return 0;
      }
      if (rec.type == '7' && plainPayloadType(want) && n == size_t(valTypeSize(want))) {
        // Raw bytes that are the payload of the attribute's own type (as
        // such values are written) come back as that type: read as a text
        // they could not take the type, and the whole envelope would fail.
        out->type = want;
        std::memcpy(out->payload.data(), v.data(), n);
        return 0;
      }
      // Only one final zero is dropped, and only for types '6' and '8'; for '7' and '9' it is part
      // of the data.
      if ((rec.type == '6' || rec.type == '8') && v[n - 1] == '\0') --n;
      // The limit is checked on the full size, terminator included: 254 bytes ending in zero
      // become a short text of 253, while 255 bytes become a long text of 254.
      if ((rec.type == '9' || want != kValRawList) && v.size() < 255) return setText(out, v.data(), n, kValText);
      if (want == kValRawList && rec.type != '9') {
        MemHandle h = nullptr;
        // The raw bytes are kept whole, so the size is that of v and not the shortened n. It is
        // capped at 32760, the largest block.
        if (memPtrToHand(v.data(), &h, int16_t(v.size() > 32760 ? 32760 : v.size())) != 0 || !h)
          return logCode(memError(), __LINE__);
        out->type = kValRawList;
        // The value now holds the handle, so freeing the value is up to whoever receives it.
        valPutHandle(out->payload.data(), h);
        return 0;
      }
      if (StatusCode st = valSetLongText(out, v.data(), rec.type == '9' ? v.size() : n)) return logCode(st, __LINE__);
      return 0;
    }
    case 'B': {
      // A record too short for a time is treated as no value, which also keeps netTimeFromBytes
      // from reading past the end.
      if (v.size() < kNetTimeRecordSize) return kPkoNotFound;
      NetTimeRecord t = netTimeFromBytes(reinterpret_cast<const uint8_t*>(v.data()));
      uint32_t local = 0;
      if (StatusCode st = pnetTimeToLocal(session, nullptr, nullptr, &t, &local)) return internal(st, __LINE__);
      valSetTime(out, kValDateTime, TimeInterval(local));
      return 0;
    }
    default:
      logCode(kPmsBadArgument, __LINE__);
      // An unknown field type is logged but passed on as no value, so one odd field does not stop
      // the rest of the envelope.
      return kPkoNotFound;
  }
}

// ---- values of a field -------------------------------------------------------------------

StatusCode pmsFieldToAttrValue(const std::vector<pko::EnvelopeField>& recs, size_t* index, bool following,
                               uint16_t session, uint16_t attrTypeWord, AttrValue* out) {
  *out = AttrValue{};
  const size_t at = *index;
  const pko::EnvelopeField& first = recs[at];
  AttrValue value;
  size_t more = 0;
  // Values of one field lie next to each other, so the run ends at the first other identifier.
  // With following false only the record at index is looked at.
  if (following)
    while (at + 1 + more < recs.size() && pelkoint::equalNoCase(recs[at + 1 + more].ident, first.ident)) ++more;
  if (more > 0) {
    std::vector<AttrValue> values;
    StatusCode st = 0;
    for (size_t i = 0; i <= more && st == 0; ++i) {
      AttrValue e;
      // Records that failed or have no value are left out and the others still form the list; any
      // other error ends the loop.
      const StatusCode one = recs[at + i].result ? kPkoNotFound
                                                 : pmsFieldToValue(recs[at + i], session, attrTypeWord, &e);
      if (one == kPkoNotFound) continue;
      if (one) st = one;
      else if (!values.empty() && e.type != values[0].type) valFree(&e);  // a list holds one type
      else values.push_back(e);
    }
    *index = at + more;
    // The index already stands on the last record of the run, even when this fails, so the
    // caller's own step goes to the next field.
    if (st == 0 && values.empty()) st = kPkoNotFound;
    if (st == 0) st = makeList(AttrType(values[0].type & kValTypeBits), values, &value);
    for (AttrValue& e : values) valFree(&e);
    if (st) return st;
  } else {
    if (StatusCode st = pmsFieldToValue(first, session, attrTypeWord, &value)) return st;
    // A list attribute with a single value gets a list of one, so that the coercion below works on
    // elements.
    if (attrTypeWord & kValListBit) {
      if (StatusCode st = valToList(&value, 0)) {
        valFree(&value);
        return logCode(st, __LINE__);
      }
    }
  }
  const TypeMask mask = valMask({AttrType(attrTypeWord & kValTypeBits)});
  StatusCode st = 0;
  if (value.type & kValListBit) {
    st = valCoerceList(mask, &value);
    if (st == 0) *out = value;
    else valFree(&value);
  } else {
    // This coerces into a fresh copy, so the source is freed whether or not it works. The list
    // branch above converts in place and hands the value itself over.
    st = valCopyCoerce(&value, out, mask);
    valFree(&value);
  }
  if (st) return logCode(st, __LINE__);
  if ((attrTypeWord & kValListBit) && !(out->type & kValListBit)) {
    if (StatusCode s2 = valToList(out, 0)) {
      valFree(out);
      return logCode(s2, __LINE__);
    }
  }
  return 0;
}

// Used for custom fields, whose repeated records become one list. Known fields call
// pmsFieldToAttrValue with a single record instead.
StatusCode pmsFieldToValues(const std::vector<pko::EnvelopeField>& recs, size_t* index, uint16_t session,
                            uint16_t attrTypeWord, AttrValue* out) {
  return pmsFieldToAttrValue(recs, index, true, session, attrTypeWord, out);
}

// ---- the time list of "$8S000F" --------------------------------------------------------

StatusCode pmsTimeListFromText(const pko::EnvelopeField& rec, AttrValue* out) {
  *out = AttrValue{};
  std::string text = rec.value;
  if (text.empty()) return kPkoNotFound;
  // The last byte is taken as the terminator whatever it holds, and the text is then cut at the
  // first zero.
  text.back() = '\0';
  text.resize(std::strlen(text.c_str()));
  if (text.empty()) return kPkoNotFound;
  // The count is the value of the first byte, not a digit. Entries of 20 characters follow, so a
  // count of 2 needs 40 of them.
  const size_t n = uint8_t(text[0]);
  const std::string entries = text.substr(1);
  std::vector<AttrValue> values;
  auto noDate = [&] {
    AttrValue v;
    valSetTime(&v, kValDateTime, kNoDate);
    values.push_back(v);
  };
  // If the text is too short for its count, no entry is read and each becomes the no-date value: 3
  // entries with 59 characters give three of them.
  if (entries.size() < n * 20) {
    for (size_t i = 0; i < n; ++i) noDate();
  } else {
    for (size_t i = 0; i < n; ++i) {
      const std::string e = entries.substr(i * 20, 20);
      // Characters 0 and 1 must read as 3. Other entries are skipped without a placeholder, so the
      // list can be shorter than the count, or empty.
      if (decimalOf(e.substr(0, 2)) != 3) continue;
      const int64_t seconds = decimalOf(e.substr(10, 10));
      // The seconds stand in characters 10 to 19. Text that is no number gives -1 and so fails the
      // lower bound too; the upper bound is what the 32-bit time field holds.
      if (seconds < kEarliestListTime || seconds > int64_t(0xFFFFFFFFu)) {
        noDate();
        continue;
      }
      NetTimeRecord t;
      t.seconds = uint32_t(seconds);
      t.zone = kNetZoneUnknown;
      uint32_t local = 0;
      if (StatusCode st = pnetTimeToLocal(0, nullptr, nullptr, &t, &local)) {
        logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
        // A time that cannot be converted is logged and keeps its place as no date, so the others
        // still come through.
        noDate();
        continue;
      }
      AttrValue v;
      valSetTime(&v, kValDateTime, TimeInterval(local));
      values.push_back(v);
    }
  }
  return makeList(kValDateTime, values, out);
}

// ---- a known field ---------------------------------------------------------------------

StatusCode pmsGetFields(uint16_t session, MsgHandle msg, pko::EnvelopeField& rec, uint8_t* notice) {
  // Fields the server gave no value for, identifiers not in the map and types other than the map's
  // are passed over with success, so they do not spoil the envelope.
  if (rec.ident.empty() || rec.result != 0) return 0;
  const EnvelopeReadMapRow* row = readRow(rec.ident);
  if (row == nullptr) return 0;
  if (rec.type != row->type) return 0;
  const std::string& v = rec.value;
  const char c = v.empty() ? '\0' : v[0];
  if (row->attr != kOwnRule) {
    uint16_t type = 0;
    if (StatusCode st = attrType(row->attr, &type)) return st;
    if (std::strcmp(row->ident, "-BS0205") == 0 && v.size() >= 6) {
      // The server's own zone and its name stand for an unknown zone.
      rec.value[4] = char(uint16_t(kNetZoneUnknown) & 0xFF);
      rec.value[5] = char(uint16_t(kNetZoneUnknown) >> 8);
    }
    // Only this record is converted, so a known field with several values is stored once for each,
    // and the last one stays.
    std::vector<pko::EnvelopeField> one{rec};
    size_t i = 0;
    AttrValue value;
    const StatusCode st = pmsFieldToAttrValue(one, &i, false, session, type, &value);
    if (st == kPkoNotFound) return 0;
    if (st) return st;
    return store(msg, row->attr, &value);
  }
  // The rules below compare with the map's spelling, because the field's own identifier may differ
  // in case.
  const std::string ident = row->ident;
  // Characters without a rule, and an empty value, give 1.
  if (ident == "+0S0008") return storeLong(msg, 29, c == '1' ? 0 : c == '3' ? 1 : (c == '9' || c == '6') ? 2 : 1);
  if (ident == "+0S0006") return storeLong(msg, 153, c == '2' ? 0 : c == '3' ? 1 : c == '4' ? 2 : 1);
  // One character sets three attributes. '1' gives 20 false, 25 false, 47 true; '2' gives true,
  // true, false; '4' gives true, false, true. An empty value sets only 20.
  if (ident == "-0S000E") {
    if (StatusCode st = storeBool(msg, 20, c != '1')) return st;
    if (StatusCode st = storeBool(msg, 25, c == '2')) return st;
    return storeBool(msg, 47, c == '4' || c == '1');
  }
  // The order differs from the character's: '3', '2', '4' and '1' become 0, 1, 2 and 3, and
  // anything else 0.
  if (ident == "+0S0213") return storeLong(msg, 121, c == '3' ? 0 : c == '2' ? 1 : c == '4' ? 2 : c == '1' ? 3 : 0);
  // Only 'Y' writes the attribute; otherwise it is left alone, not set to false.
  if (ident == "+0S0004") return c == 'Y' ? storeBool(msg, 10, true) : 0;
  if (ident == "+BS0204") {
    if (v.size() < kNetTimeRecordSize) return 0;
    NetTimeRecord t = netTimeFromBytes(reinterpret_cast<const uint8_t*>(v.data()));
    uint32_t local = 0;
    if (StatusCode st = pnetTimeToLocal(session, nullptr, nullptr, &t, &local)) return internal(st, __LINE__);
    AttrValue value;
    valSetTime(&value, kValDateTime, TimeInterval(local));
    return store(msg, 18, &value);
  }
  if (ident == "+4S0219") return (!v.empty() && le32(v) == 1) ? storeBool(msg, 27, true) : 0;
  if (ident == "+0S0007") {
    *notice = c == 'S' ? 3 : c == 'U' ? 1 : 0;
    // The caller gets the notice in any case, but 148 is stored only when it is not 0: 'S' stores
    // 3 and 'U' stores 1.
    return *notice ? storeLong(msg, 148, *notice) : 0;
  }
  if (ident == "$8S000F") {
    if (v.empty() || (v.size() == 1 && v[0] == '\0')) return 0;
    AttrValue value;
    const StatusCode st = pmsTimeListFromText(rec, &value);
    // A list with no text after its terminator is cut leaves 157 unset.
    if (st == kPkoNotFound) return 0;
    if (st) return internal(st, __LINE__);
    return store(msg, 157, &value);
  }
  return 0;
}

// ---- a custom field -------------------------------------------------------------------------

StatusCode pmsGetCustomField(uint16_t session, MsgHandle msg, const std::vector<pko::EnvelopeField>& recs,
                             size_t* index) {
  const pko::EnvelopeField& rec = recs[*index];
  if (rec.ident.empty() || rec.result != 0) return 0;
  PStrByte name[256];
  pelkoint::toPStr(rec.ident, name);
  NameId id = 0;
  // The name is only looked up. A custom field that is not yet an attribute must not create one;
  // it becomes a header line instead.
  const StatusCode found = nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id);
  if (found == kNmtUnknown || found == kNmtBadName) {
    // Raw bytes make no readable header line and are dropped.
    if (rec.type == '7') return 0;
    AttrValue v;
    const StatusCode st = pmsFieldToValue(rec, session, kValLongText, &v);
    if (st == kPkoNotFound) return 0;
    if (st) return st;
    StatusCode kept = valToLongText(&v);
    // The line is kept in shared scanning state, from which pmsFetchEnvelopeFields collects it
    // after the last field. One record is used per call, so a repeated field gives one line per
    // value.
    if (kept == 0) kept = mtlScanKeepLine(name, &v, true);
    valFree(&v);
    if (kept) return internal(kept, __LINE__);
    return 0;
  }
  if (found) return internal(found, __LINE__);
  uint16_t type = 0;
  if (StatusCode st = attrType(id, &type)) return st;
  AttrValue value;
  // This may move the index past further records of the same field, which the caller's loop then
  // does not see again.
  const StatusCode st = pmsFieldToValues(recs, index, session, type, &value);
  if (st == kPkoNotFound) return 0;
  if (st) return st;
  if (id == 69) {
    MsgAttrEntry e;
    // A 69 the message already has takes precedence; the value read here is freed, since no one
    // takes it over.
    if (msgFind(msg, 69, &e, nullptr, 0) == 0) {
      valFree(&value);
      return 0;
    }
  }
  return store(msg, id, &value);
}

// ---- recipients and part names -------------------------------------------------------

StatusCode pkorecvEnvelopeFields(MsgHandle msg, uint16_t session, const std::string& id,
                                 const pko::ClassicEnvelope* envelope) {
  // The reader of a whole classic envelope belongs to the receive side;
  // without a record only the recipient lists are read.
  if (envelope) return pelkoint::notBuilt("pkorecvEnvelopeToAttrs");
  // Indexed by the recipient kind less one: kinds 1, 2 and 3 go to attributes 1, 4 and 5.
  static const uint16_t kAttrs[] = {1, 4, 5};
  for (uint8_t kind = 1; kind <= 3; ++kind) {
    std::vector<std::string> names;
    // The recipients are asked for one by one until an empty name comes back, with 10000 as the
    // bound should none come.
    for (uint16_t i = 0; i < 10000; ++i) {
      std::string name;
      if (StatusCode st = pkoapiGetMailRecipient(session, id, kind, name, i)) return internal(st, __LINE__);
      if (name.empty()) break;
      names.push_back(name);
    }
    // A kind without recipients leaves its attribute untouched instead of storing an empty list.
    if (names.empty()) continue;
    AttrValue v;
    if (StatusCode st = pmsenv::makeAddressList(names, kValAddress, &v)) return internal(st, __LINE__);
    if (StatusCode st = store(msg, kAttrs[kind - 1], &v)) return st;
  }
  return 0;
}

StatusCode pmsGetRecipientsAndParts(uint16_t session, const std::string& id, MsgHandle msg, bool partNames) {
  if (StatusCode st = pkorecvEnvelopeFields(msg, session, id, nullptr)) return st;
  if (!partNames) return 0;
  std::vector<pko::BodyPartInfo> parts;
  uint16_t count = 0;
  if (StatusCode st = pkoapiGetMailBodyPartList(session, id, parts, count)) return internal(st, __LINE__);
  // The count is cut to the descriptors really received, so the loop below stays inside the
  // vector.
  if (count > parts.size()) count = uint16_t(parts.size());
  if (count > pko::kMaxBodyParts) count = uint16_t(pko::kMaxBodyParts);
  if (count <= 1) return 0;
  std::vector<std::string> names;
  // Part 0 is left out: with three parts the names of parts 1 and 2 are stored, and with one part
  // nothing is.
  for (uint16_t i = 1; i < count; ++i) {
    const uint8_t* p = parts[i].data() + kPartNameOffset;
    // A name can fill all 128 bytes without a terminator, so its length must be bounded.
    names.emplace_back(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), kPartNameSize));
  }
  AttrValue v;
  if (StatusCode st = pmsenv::makeAddressList(names, kValText2, &v)) return internal(st, __LINE__);
  return store(msg, 9, &v);
}

// ---- listing and fetching ----------------------------------------------------------------

StatusCode pmsListEnvelopeFields(uint16_t session, const std::string& user, const std::string& folder,
                                 const std::string& id, std::vector<pko::EnvelopeFieldEntry>& out) {
  out.clear();
  std::vector<pko::EnvelopeFieldEntry> page;
  uint16_t returned = 0, total = 0;
  StatusCode st = pkoapiListMailEnvelopeFields(session, user, folder, id, page, 0, kListPage, returned, total);
  if (st) return st;
  // The returned count is held to the size of the page, so the copy does not run past its end.
  out.insert(out.end(), page.begin(), page.begin() + std::min<size_t>(returned, page.size()));
  // The start counts fields from 0: the next page starts past the entries
  // returned. A page that returns nothing ends the listing.
  uint32_t position = returned;
  while (position < total && returned > 0) {
    uint16_t ignored = 0;
    page.clear();
    // The total of the first page stays in force; the one reported here is ignored, so the end of
    // the loop does not move. With a total of 250 and full pages, the starts are 0, 100 and 200.
    st = pkoapiListMailEnvelopeFields(session, user, folder, id, page, uint16_t(position), kListPage, returned,
                                      ignored);
    if (st) {
      // A failure on a later page leaves no partial list behind.
      out.clear();
      return st;
    }
    out.insert(out.end(), page.begin(), page.begin() + std::min<size_t>(returned, page.size()));
    position += returned;
  }
  out.push_back({"$8S000F", '8', 1, 1024});
  return 0;
}

StatusCode pmsFetchEnvelopeFields(uint16_t session, const std::string& user, const std::string& folder,
                                  const std::string& id, MsgHandle msg, MemHandle* kept, uint8_t* notice,
                                  std::vector<pko::EnvelopeFieldEntry>& fields, bool partNames) {
  *kept = nullptr;
  // The block the records take, as the library's records and their buffers lie in it.
  size_t size = 0, count = 0;
  for (pko::EnvelopeFieldEntry& e : fields) {
    // Makes room for a terminator. It changes the caller's list, so the same list must not be
    // passed through here twice.
    if (e.type == '6' || e.type == '8') ++e.size;
    for (uint32_t j = 0; j < e.count; ++j) {
      // For "$8S000F" this is 28 + 7 + 1 + 1025 = 1061 bytes. Fixed-size types add no buffer.
      size += kRecordSize + e.ident.size() + 1 + (variableType(e.type) ? e.size : 0);
      ++count;
    }
    // Tested after each field and before anything is allocated or fetched. It also keeps the size
    // small enough for the cast to int16_t below.
    if (size > size_t(memMaxHandleSize())) return logCode(kPmsNoMemory, __LINE__);
  }
  MemHandle block = memNewHandle(int16_t(size == 0 ? 1 : size));
  if (block == nullptr) return logCode(memError(), __LINE__);
  std::vector<pko::EnvelopeField> recs;
  recs.reserve(count);
  for (const pko::EnvelopeFieldEntry& e : fields)
    for (uint32_t j = 1; j <= e.count; ++j) {
      pko::EnvelopeField r;
      r.ident = e.ident;
      r.type = e.type;
      // Values of a field are numbered from 1, and their records lie side by side, which
      // pmsFieldToAttrValue relies on to find repeats.
      r.index = uint16_t(j);
      recs.push_back(r);
    }
  uint16_t word = 0;
  StatusCode st = pkoapiGetMailEnvelopeFields(session, user, folder, id, recs, uint16_t(recs.size()), word);
  // No early return from here on: the block and the kept lines must still be cleaned up, so each
  // later step tests st instead.
  if (st) st = internal(st, __LINE__);
  // The kept lines are shared between messages, so they are cleared before the fields are read and
  // again once copied.
  mtlScanReset();
  for (size_t i = 0; st == 0 && i < recs.size(); ++i) {
    if (knownPrefix(recs[i].ident)) st = pmsGetFields(session, msg, recs[i], notice);
    else st = pmsGetCustomField(session, msg, recs, &i);
  }
  // Runs after the fields, so what it stores in 1, 4, 5 and 9 is written last.
  if (st == 0) st = pmsGetRecipientsAndParts(session, id, msg, partNames);
  const std::vector<uint8_t> lines = mtlScanKeptLines();
  mtlScanReset();
  // The lines go to the caller only on full success, as a block the caller then owns, cut at 32760
  // bytes. Otherwise kept stays null.
  if (st == 0 && !lines.empty()) {
    MemHandle h = nullptr;
    if (memPtrToHand(lines.data(), &h, int16_t(std::min<size_t>(lines.size(), 32760))) != 0 || !h)
      st = logCode(memError(), __LINE__);
    else *kept = h;
  }
  memDisposeHandle(block);
  return st;
}

StatusCode pmsGetEnvelope(MsgHandle msg, MemHandle* kept, uint16_t session, const std::string& user,
                          const std::string& folder, const std::string& id, bool partNames, uint8_t* notice) {
  *kept = nullptr;
  *notice = 0;
  std::vector<pko::EnvelopeFieldEntry> fields;
  StatusCode st = pmsListEnvelopeFields(session, user, folder, id, fields);
  // Not found is passed on without a log entry; other listing errors are logged.
  if (st == kPkoNotFound) return st;
  if (st) return logCode(st, __LINE__);
  return pmsFetchEnvelopeFields(session, user, folder, id, msg, kept, notice, fields, partNames);
}
