// Search criteria of the network store: the rule language's comparisons
// become a tree of leaves (one envelope field compared with a value) and
// operator nodes (and, or), which the server query layer flattens into the
// mail service's query.
//
// The flat query, one block, little-endian; positions in the block stand
// where the service's call takes addresses:
//
//   entries, 20 bytes each, one per node in pre-order (a node, its left
//   subtree, its right subtree):
//     0  u32  leaf: position of the field identifier      operator: 0
//     4  u32  leaf: position of value record 1            operator: 0
//     8  u32  leaf: position of value record 2            operator: 0
//    12  u16  leaf: comparison operator                   operator: 0
//    14  u16  leaf: 1                                     operator: 2 and, 3 or
//    16  u16  leaf: 0                                     operator: 2 (operands)
//    18  u16  0
//   data area, per leaf in entry order:
//     value record 1 (12 bytes: u32 type character, u32 length, u32 value:
//     inline for '0', '1' and '5', else the position of the value bytes),
//     its value bytes rounded up to 4; the same for record 2; the field
//     identifier with its NUL, rounded up to 4.
//
// The block holds 20 x the root's node count plus the root's data size: a
// leaf needs 24 + its identifier + its value bytes (each rounded up to 4),
// an operator node the two subtrees' sizes + 20.
//
// Comparison operators: 1 equal, 10 not equal, 2 <=, 3 >=, 4 <, 5 >,
// 7 contains, 9 equal to empty or absent, 8 present and not empty, 6 the
// two-value date range (value 2 <= field < value 1).
#include <cstring>
#include <deque>

#include "deroz.h"
#include "intl.h"
#include "log.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_sch.cpp";

// Hands st back unchanged, so a failing path can log and return in one statement. It serves
// conditions detected here; internal() serves failures reported by another module's call.
StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// These share the number space of the comparison operators: 2 means "and" in an operator node but
// <= in a leaf. An op can therefore be read only together with the node's tag.
constexpr uint16_t kAnd = 2, kOr = 3;
constexpr uint16_t kEqual = 1, kNotEqual = 10, kLessEqual = 2, kEqualEmpty = 9, kNotEmpty = 8, kDateRange = 6;
// Two records of 12 bytes. Both are written for each leaf, even when the second one carries no
// value.
constexpr uint16_t kLeafRecords = 24;
// Counted in the data size although an operator node writes nothing to the data area. The block
// thus ends with 20 zero bytes per operator node.
constexpr uint16_t kOperatorData = 20;

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8. Sizing and writing must both
// use it, or the positions drift from the reserved space.
size_t round4(size_t n) { return (n + 3) & ~size_t(3); }

// Criterion code of the rule language -> operator; kind 1 for leaves, 0 for joins.
struct OperatorRow {
  // The kind is part of the key, because the op values of the two kinds overlap: criterion 21 and
  // criterion 16 both give 2.
  uint8_t criterion, op, kind;
};
constexpr OperatorRow kOperators[] = {
    {18, 1, 1}, {19, 10, 1}, {21, 2, 1}, {23, 3, 1}, {20, 4, 1}, {22, 5, 1}, {25, 7, 1}, {16, 2, 0}, {17, 3, 0},
};

// Null gives false here and in isOperator, so callers can pass an unchecked pointer and treat null
// like an unknown node.
bool isLeaf(const PmsQueryNode* n) { return n && n->tag == kPmsLeafTag; }
bool isOperator(const PmsQueryNode* n) { return n && n->tag == kPmsOperatorTag; }

// Reads the first two payload bytes without looking at the type; the caller must know that the
// value is a kValAttrRef.
uint16_t attrOf(const AttrValue& v) { return valGet16(v.payload.data()); }

// A text payload starts with its length byte, so 0 there means no characters. A false boolean or a
// zero number is not empty.
bool emptyValue(const AttrValue& v) {
  const uint16_t t = v.type;
  return t == kValEmpty || (t == kValText && v.payload[0] == 0);
}

// Clearing the array and copying at most kPmsSearchFieldSize - 1 bytes keeps the identifier
// NUL-terminated, which the later strlen calls rely on. A longer identifier is cut.
void setField(PmsQueryNode* leaf, const uint8_t* chars, size_t n) {
  leaf->field.fill(0);
  n = std::min(n, kPmsSearchFieldSize - 1);
  std::memcpy(leaf->field.data(), chars, n);
}
void setField(PmsQueryNode* leaf, const char* text) {
  setField(leaf, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

// The value sits in the record itself and adds nothing to the leaf's data size. r.block is not
// touched, so use this on a record that has no block.
void setInline(PmsQueryValue& r, char type, uint32_t length, uint32_t value) {
  r.type = uint8_t(type);
  r.length = length;
  r.inlineValue = value;
}

// The record must not hold a block yet, since an earlier handle would be overwritten. Length 0
// succeeds without creating a block, and the sizing and the flat query then count no value bytes.
StatusCode setBlock(PmsQueryValue& r, char type, const uint8_t* bytes, uint16_t length) {
  r.type = uint8_t(type);
  r.length = length;
  r.inlineValue = 0;
  if (length == 0) return 0;
  return pmsQueryValueCopy(&r.block, bytes, length);
}

// The character set the attribute's texts are stored in on the server, as
// the message's fields are written: envelope fields in ISO 8859, the others
// in code page 850.
uint16_t netSet(uint16_t attr) { return pmsIsEnvelopeType(attr) ? kIntlSetIso8859 : kIntlSetCp850; }

// The value as plain text (at most 255 characters), in the character set
// `to` (0: as it is).
StatusCode textOf(const AttrValue& v, std::string* out, uint16_t to = 0) {
  AttrValue t;
  // Conversion works in place, so it runs on a copy and the caller's value keeps its type and
  // contents.
  if (StatusCode st = valCopy(&v, &t)) return internal(st, __LINE__);
  StatusCode st = valToText(&t);
  // Text shortened by the conversion is accepted: a long value is searched by the part that fits.
  if (st == kValCut) st = 0;
  if (st == 0 && to != 0 && (st = mtlConvertValueCharset(&t, mtlRunningCharset(), to)) != 0) st = internal(st, __LINE__);
  else if (st) st = internal(st, __LINE__);
  // The payload is a length byte followed by the characters, hence the start at offset 1 and the
  // limit of 255.
  if (st == 0) out->assign(reinterpret_cast<const char*>(t.payload.data() + 1), t.payload[0]);
  valFree(&t);
  return st;
}

// A boolean is read directly; another type is converted on a copy that is freed on success and
// failure alike. On failure *out keeps the caller's value.
StatusCode boolOf(const AttrValue& v, bool* out) {
  if (v.type == kValBool) {
    *out = v.payload[0] != 0;
    return 0;
  }
  AttrValue b;
  if (StatusCode st = valCopy(&v, &b)) return internal(st, __LINE__);
  StatusCode st = valToBool(&b);
  if (st == 0) *out = b.payload[0] != 0;
  valFree(&b);
  return st ? internal(st, __LINE__) : 0;
}

// Works like boolOf: a direct read for kValLong, otherwise a converted copy, with *out untouched
// on failure.
StatusCode longOf(const AttrValue& v, int32_t* out) {
  if (v.type == kValLong) {
    *out = valLongOf(v);
    return 0;
  }
  AttrValue n;
  if (StatusCode st = valCopy(&v, &n)) return internal(st, __LINE__);
  StatusCode st = valToLong(&n);
  if (st == 0) *out = valLongOf(n);
  valFree(&n);
  return st ? internal(st, __LINE__) : 0;
}

// The value's time as a network time record, `shift` seconds on.
StatusCode timeRecord(const AttrValue& v, uint32_t shift, PmsQueryValue& r) {
  NetTimeRecord t;
  if (StatusCode st = pmsPutTimeValue(uint32_t(valTimeOf(v) & 0xFFFFFFFFu), &t)) return st;
  // The shift is applied to the finished record's seconds, so it counts real seconds whatever the
  // type of the value was.
  t.seconds += shift;
  uint8_t bytes[kNetTimeRecordSize];
  netTimeToBytes(t, bytes);
  return setBlock(r, 'B', bytes, kNetTimeRecordSize);
}

StatusCode timeRow(const AttrValue& v, PmsQueryValue& r) {
  const uint16_t t = v.type;
  if (t == kValDateTime || t == kValDate || t == kValTime) return timeRecord(v, 0, r);
  AttrValue c;
  if (StatusCode st = valCopy(&v, &c)) return internal(st, __LINE__);
  // The three time types are offered together, so the coercion may settle on whichever fits the
  // value. dateRule, in contrast, accepts only a date.
  StatusCode st = valCoerce(valMask({kValDateTime, kValDate, kValTime}), &c);
  if (st == 0) st = timeRecord(c, 0, r);
  else st = internal(st, __LINE__);
  valFree(&c);
  return st;
}

// The date rule of attribute 18.
StatusCode dateRule(PmsQueryNode* leaf, const AttrValue& value) {
  AttrValue v;
  if (StatusCode st = valCopy(&value, &v)) return internal(st, __LINE__);
  StatusCode st = 0;
  if (v.type != kValDateTime && v.type != kValDate) {
    // After this the type is kValDate, so a value given in another form is matched by the day. The
    // converted flag records that this happened and is passed up to the root by
    // pmsCombineSearchCriteria.
    if ((st = valCoerce(valMask({kValDate}), &v)) != 0) st = internal(st, __LINE__);
    else leaf->converted = 1;
  }
  if (st == 0) {
    const bool shifted = leaf->op == kEqual || leaf->op == kLessEqual;
    const uint32_t shift = !shifted ? 0 : v.type == kValDate ? 86400 : 60;
    st = timeRecord(v, shift, leaf->value1);
    if (st == 0 && leaf->op == kEqual) {
      // The operator is changed only after the shift has been chosen and value 1 written, since
      // both depend on the original one.
      leaf->op = kDateRange;
      st = timeRecord(v, 0, leaf->value2);
    }
  }
  valFree(&v);
  return st;
}

// Text rows: the text bytes in a block; an empty value is one NUL.
StatusCode textRow(PmsQueryValue& r, char type, const AttrValue& v, size_t cut, bool withNul) {
  if (v.type == kValEmpty) {
    const uint8_t nul = 0;
    return setBlock(r, type, &nul, 1);
  }
  std::string text;
  if (StatusCode st = textOf(v, &text, kIntlSetIso8859)) return st;
  // The cut comes before the NUL is added, so the terminator survives: 255 characters plus NUL
  // give a length of 256.
  if (text.size() > cut) text.resize(cut);
  if (withNul) text.push_back('\0');
  return setBlock(r, type, reinterpret_cast<const uint8_t*>(text.data()), uint16_t(text.size()));
}

// Selects how pmsSearchField encodes the compared value. The choice depends on the attribute, not
// on the type the rule supplied.
enum class Row : uint8_t { kText, kYesNo, kOneZero, kTime, kRefused };
struct FieldRow {
  uint16_t attr;
  const char* field;
  Row row;
};
// An attribute without a row is searched as a custom field. Refused rows have no identifier and
// must be rejected before it is used; attribute 19 has none either, because it is searched under
// its own name.
constexpr FieldRow kFields[] = {
    {1, "-8S0009", Row::kText},    {2, "##S0224", Row::kText},    {3, "+8S0001", Row::kText},
    {4, "-8S000A", Row::kText},    {5, nullptr, Row::kRefused},   {8, nullptr, Row::kRefused},
    {14, nullptr, Row::kRefused},  {10, "+0S0004", Row::kYesNo},  {16, "+7M020D", Row::kText},
    {18, "##S021E", Row::kTime},   {19, nullptr, Row::kText},     {20, "-0S000E", Row::kOneZero},
    {25, "##S0222", Row::kOneZero}, {29, "##S021F", Row::kOneZero}, {47, "##S0221", Row::kOneZero},
    {92, "##S0223", Row::kOneZero}, {120, "+BS021B", Row::kTime}, {121, "+0S0213", Row::kOneZero},
    {122, "+8M0209", Row::kText},  {124, "+BS0206", Row::kTime},  {143, "+BS020E", Row::kTime},
    {145, "+0S0214", Row::kYesNo}, {146, "+0S0215", Row::kYesNo}, {147, "+0S0216", Row::kYesNo},
    {148, "+0S0007", Row::kOneZero},
};

// A one-character row whose compared value is empty: the character NUL.
bool emptyCharacter(const AttrValue& v, PmsQueryValue& r) {
  if (v.type != kValEmpty) return false;
  // This is the character with code 0, not the digit '0'. MakeLeafNode has by now turned = and !=
  // into the tests for empty and not empty.
  setInline(r, '0', 1, 0);
  return true;
}

// Encodes the value as one inline character. For attribute 20 the operator carries the answer and
// the character stays '1'; for the others the character carries it and the operator stays.
StatusCode charRow(PmsQueryNode* leaf, uint16_t attr, const AttrValue& v) {
  PmsQueryValue& r = leaf->value1;
  if (attr == 20) {
    // The state character '1' is an unread message: the attribute is the
    // inverse. An inequality inverts once more (it would otherwise select
    // what the equality does).
    bool b = false;
    if (v.type != kValEmpty) {
      if (StatusCode st = boolOf(v, &b)) return st;
      // Tracing the four cases: = true gives not equal '1', = false gives equal '1', != true gives
      // equal '1', != false gives not equal '1'. Any operator other than != is handled as an
      // equality.
      if (leaf->op == kNotEqual) b = !b;
      leaf->op = b ? kNotEqual : kEqual;
    }
    setInline(r, '0', 1, '1');
    return 0;
  }
  if (emptyCharacter(v, r)) return 0;
  if (attr == 29 || attr == 121 || attr == 148) {
    int32_t n = 0;
    if (StatusCode st = longOf(v, &n)) return st;
    char c = 0;
    // In each of these mappings the last character takes all remaining numbers. For attribute 29,
    // 0 gives '1', 1 gives '3', and both 2 and 7 give '9'.
    if (attr == 29) c = n == 0 ? '1' : n == 1 ? '3' : '9';
    else if (attr == 121) c = n == 1 ? '2' : n == 2 ? '4' : n == 3 ? '1' : '3';
    else c = n == 3 ? 'S' : n == 85 ? 'U' : 'M';
    setInline(r, '0', 1, uint8_t(c));
    return 0;
  }
  // Reached by the attributes with a plain flag: 25, 47 and 92.
  bool b = false;
  if (StatusCode st = boolOf(v, &b)) return st;
  setInline(r, '0', 1, b ? '1' : '0');
  return 0;
}

// Same scheme as the flag case of charRow, but the stored characters are 'Y' and 'N', so the two
// encoders cannot be exchanged.
StatusCode yesNoRow(const AttrValue& v, PmsQueryValue& r) {
  if (emptyCharacter(v, r)) return 0;
  bool b = false;
  if (StatusCode st = boolOf(v, &b)) return st;
  setInline(r, '0', 1, b ? 'Y' : 'N');
  return 0;
}

// Bytes of a value record, where the flat query puts them.
StatusCode recordBytes(const PmsQueryValue& r, std::string* out) {
  out->clear();
  if (!r.block) return 0;
  const uint8_t* p = memLockHandle(r.block);
  if (!p) return internal(memError(), __LINE__);
  out->assign(reinterpret_cast<const char*>(p), r.length);
  memUnlockHandle(r.block);
  return 0;
}

// The size and node count of a subtree's root; 129 for an unknown node.
StatusCode subtreeSize(const PmsQueryNode* n, uint32_t* nodes, uint32_t* data) {
  if (isLeaf(n)) {
    *nodes = 1;
    *data = n->dataSize;
    return 0;
  }
  if (isOperator(n)) {
    *nodes = n->nodeCount;
    *data = n->dataSize;
    return 0;
  }
  return logCode(kPmsBadNode, __LINE__);
}

// Two leaves joined by or; on failure both are freed.
bool orOf(PmsQueryNode* a, PmsQueryNode* b, PmsQueryNode** out) {
  CriteriaHandle joined = nullptr;
  // Criterion 17 is the rule language's "or". On success the new node owns both leaves; on failure
  // the combination has not taken them, which is why they are freed here.
  if (pmsCombineSearchCriteria(17, a, b, &joined) != 0) {
    pmsQueryTreeFree(a);
    pmsQueryTreeFree(b);
    return false;
  }
  *out = static_cast<PmsQueryNode*>(joined);
  return true;
}

}  // namespace

// ---- nodes, codes and value blocks ------------------------------------------------------------

StatusCode pmsQueryOperator(uint16_t criterion, uint8_t kind, uint16_t* op) {
  *op = 0;
  // Criterion and kind must both match, so a join code cannot be used as a comparison or the other
  // way round. Without a match *op stays 0.
  for (const OperatorRow& r : kOperators)
    if (r.criterion == criterion && r.kind == kind) {
      *op = r.op;
      return 0;
    }
  return kPmsNoSearch;
}

// The status doubles as a truth value: 0 means the attribute can be searched.
StatusCode pmsIsUnsearchable(uint16_t attr) { return attr == 16 || attr == 36 ? kPmsNoSearch : 0; }

StatusCode pmsLeafNew(uint16_t op, PmsQueryNode** out) {
  *out = nullptr;
  auto* n = new (std::nothrow) PmsQueryNode;
  if (!n) return logCode(kPmsNoMemory, __LINE__);
  n->tag = kPmsLeafTag;
  n->op = op;
  n->kind = 1;
  n->operands = 0;
  // Covers the two records only. Whoever completes the leaf must add the identifier and the value
  // bytes before the leaf is joined or flattened.
  n->dataSize = kLeafRecords;
  *out = n;
  return 0;
}

// Does not check the tag and does not follow children; operator nodes belong to pmsQueryTreeFree.
void pmsLeafFree(PmsQueryNode* leaf) {
  if (!leaf) return;
  if (leaf->value1.block) memDisposeHandle(leaf->value1.block);
  if (leaf->value2.block) memDisposeHandle(leaf->value2.block);
  delete leaf;
}

// The new handle belongs to the caller. Length 0 gives an empty handle without locking it, and on
// failure *out is null.
StatusCode pmsQueryValueCopy(MemHandle* out, const uint8_t* bytes, uint16_t length) {
  *out = nullptr;
  MemHandle h = memNewHandleLong(int32_t(length));
  if (!h) return internal(memError(), __LINE__);
  if (length > 0) {
    uint8_t* p = memLockHandle(h);
    if (!p) {
      memDisposeHandle(h);
      return internal(memError(), __LINE__);
    }
    std::memcpy(p, bytes, length);
    memUnlockHandle(h);
  }
  *out = h;
  return 0;
}

// ---- the field table ---------------------------------------------------------------------------

StatusCode pmsSearchField(PmsQueryNode* leaf, const AttrValue& value, uint16_t attr, const PStrByte* name) {
  const FieldRow* row = nullptr;
  for (const FieldRow& r : kFields)
    if (r.attr == attr) row = &r;
  if (!row) return kPmsBadArgument;  // no row: searched as a custom field
  if (row->row == Row::kRefused) return logCode(kPmsNoSearch, __LINE__);
  if (attr == 19) {
    // The form is searched under the attribute's own name, by its sending alias.
    setField(leaf, name + 1, name[0]);
    if (value.type == kValEmpty || emptyValue(value)) {
      leaf->op = kEqualEmpty;
      const uint8_t nul = 0;
      return setBlock(leaf->value1, '8', &nul, 1);
    }
    std::string text;
    // Taken without a character set conversion, because the alias is first translated by
    // mtlInfotypeToWire.
    if (StatusCode st = textOf(value, &text)) return st;
    PStrByte alias[256];
    pelkoint::toPStr(text, alias);
    if (StatusCode st = mtlInfotypeToWire(alias)) return internal(st, __LINE__);
    // The alias is a length byte and its characters; at most 64 of them are compared.
    const uint16_t n = std::min<uint16_t>(alias[0], 64);
    return setBlock(leaf->value1, '8', alias + 1, n);
  }
  setField(leaf, row->field);
  switch (row->row) {
    case Row::kText: {
      const char type = attr == 2 ? '6' : attr == 16 ? '7' : '8';
      // Attribute 3 is compared by its first 64 characters at most, and only attribute 122 has its
      // NUL counted in the value.
      return textRow(leaf->value1, type, value, attr == 3 ? 64 : 255, attr == 122);
    }
    case Row::kYesNo:
      return yesNoRow(value, leaf->value1);
    case Row::kOneZero:
      return charRow(leaf, attr, value);
    case Row::kTime:
      // Must come before the test for an empty value: this attribute takes its own path for every
      // value.
      if (attr == 18) return dateRule(leaf, value);
      if (value.type == kValEmpty) {
        const uint8_t nul = 0;
        return setBlock(leaf->value1, 'B', &nul, 1);
      }
      return timeRow(value, leaf->value1);
    case Row::kRefused:
      break;
  }
  return logCode(kPmsNoSearch, __LINE__);
}

// Here the type of the value decides the encoding, as no table row describes the field. The name
// must already be normalized. The operator stays as MakeLeafNode set it.
StatusCode pmsSearchCustomField(PmsQueryNode* leaf, const AttrValue& value, const PStrByte* name, uint16_t attr) {
  setField(leaf, name + 1, name[0]);
  leaf->converted = 0;
  PmsQueryValue& r = leaf->value1;
  const uint16_t t = value.type & kValTypeBits;
  // The list bit was masked out of t, so it has to be tested before the switch; otherwise a list
  // would be encoded like a single element. A list contributes the first 4 payload bytes.
  if (value.type & kValListBit) return setBlock(r, '7', value.payload.data(), 4);
  switch (t) {
    case kValLong:
      setInline(r, '5', 4, valGet32(value.payload.data()));
      return 0;
    case kValBool:
      // Type '1' with the character '1' or '0' as its value, unlike the table's flags, which use
      // type '0'.
      setInline(r, '1', 1, value.payload[0] ? '1' : '0');
      return 0;
    case kValDateTime:
    case kValDate:
    case kValTime:
      return timeRecord(value, 0, r);
    case kValText:
    case kValText2:
    case kValAddress: {
      std::string text;
      // The attribute number matters only for this choice of character set; the texts of table
      // rows go out in ISO 8859.
      if (StatusCode st = textOf(value, &text, netSet(attr))) return st;
      return setBlock(r, t == kValAddress ? '6' : '8', reinterpret_cast<const uint8_t*>(text.data()),
                      uint16_t(text.size()));
    }
    case kValDecimal:
      return setBlock(r, '7', value.payload.data(), 14);
    default: {
      const int16_t size = valTypeSize(t);
      // A type without a positive size gives length 0 and so a record without a block. The upper
      // limit keeps the copy inside the payload.
      const uint16_t n = size > 0 ? uint16_t(std::min<size_t>(size_t(size), kValPayloadMax)) : 0;
      return setBlock(r, '7', value.payload.data(), n);
    }
  }
}

// ---- leaves and alternatives -------------------------------------------------------------------

namespace pelkoint {

// Builds one complete leaf: the operator is adjusted for empty values, the field table is tried,
// then the custom field, and last the data size is totalled. *out is set only on success;
// otherwise the partly filled leaf is freed here.
StatusCode MakeLeafNode(uint16_t op, const AttrValue& attribute, const AttrValue& value, PmsQueryNode** out) {
  *out = nullptr;
  // Equality with nothing becomes a test for presence: 1 turns into 9 and 10 into 8. The ordering
  // operators and "contains" are kept.
  if (emptyValue(value)) {
    if (op == kEqual) op = kEqualEmpty;
    else if (op == kNotEqual) op = kNotEmpty;
  }
  PmsQueryNode* leaf = nullptr;
  if (StatusCode st = pmsLeafNew(op, &leaf)) return st;
  StatusCode st = 0;
  if (attribute.type != kValAttrRef) {
    logAt(kSrc, __LINE__)(1, nullptr, "MakeLeafNode unknown type: %d", static_cast<int>(attribute.type));
    st = logCode(kPmsNoSearch, __LINE__);
  }
  PStrByte name[256] = {};
  // Fetched even for attributes with a fixed identifier, since attribute 19 is searched under this
  // name and the custom field needs it as well.
  if (st == 0 && (st = nmtGetName(attrOf(attribute), name, nullptr)) != 0) st = internal(st, __LINE__);
  if (st == 0) {
    st = pmsSearchField(leaf, value, attrOf(attribute), name);
    if (st == kPmsBadArgument) {
      PStrByte normal[256] = {};
      st = nmtNormalizeName(name, normal, 0);
      if (st) st = internal(st, __LINE__);
      else st = pmsSearchCustomField(leaf, value, normal, attrOf(attribute));
    }
  }
  if (st == 0) {
    // Must count exactly what FlatWriter writes. With a 7-character identifier and the 5-byte text
    // "Hello" it is 24 + 8 + 8 = 40. Inline values add nothing, as they lie inside the 24.
    const size_t size = size_t(leaf->dataSize) + round4(std::strlen(leaf->field.data()) + 1) +
                        (leaf->value1.block ? round4(leaf->value1.length) : 0) +
                        (leaf->value2.block ? round4(leaf->value2.length) : 0);
    leaf->dataSize = uint16_t(size);
    *out = leaf;
    return 0;
  }
  pmsLeafFree(leaf);
  return st;
}

}  // namespace pelkoint

// Handles the criteria that need two leaves joined by "or". False means either that no such pair
// applies or that building it failed; nothing is left allocated in both cases, and the caller goes
// on with a single leaf.
bool pmsCriterionExpand(uint16_t op, const AttrValue& attribute, const AttrValue& value, PmsQueryNode** out) {
  *out = nullptr;
  if (attribute.type != kValAttrRef) return false;
  const uint16_t attr = attrOf(attribute);
  if (attr == 12) return false;
  if (attr == 19) {
    if (value.type != kValText && value.type != kValText2) return false;
    std::string text;
    if (textOf(value, &text) != 0) return false;
    PStrByte alias[256], standard[256] = {};
    pelkoint::toPStr(text, alias);
    if (mtlInfotypeToWire(alias) != 0) return false;
    intlGetStdText(3, standard);
    // Compared in the wire form, after the alias translation, and exactly. If no standard name is
    // available, the criterion stays a single leaf.
    if (standard[0] == 0 || intlEqualPExact(alias, standard) != 0) return false;
    // The standard form also stands for messages that name none.
    PmsQueryNode *first = nullptr, *second = nullptr;
    if (pelkoint::MakeLeafNode(op, attribute, value, &first) != 0) return false;
    if (pmsLeafNew(kNotEqual, &second) != 0) {
      pmsLeafFree(first);
      return false;
    }
    setField(second, "-6S0000");
    const uint8_t nul = 0;
    if (setBlock(second->value1, '8', &nul, 1) != 0) {
      pmsLeafFree(first);
      pmsLeafFree(second);
      return false;
    }
    // This leaf bypasses MakeLeafNode, so its size is totalled here: 24 + 8 for the 7-character
    // identifier and its NUL + 4 for the single value byte = 36.
    second->dataSize = uint16_t(kLeafRecords + round4(std::strlen(second->field.data()) + 1) + round4(1));
    return orOf(first, second, out);
  }
  if (value.type != kValBool) return false;
  const bool b = value.payload[0] != 0;
  // Only the two ways of asking for a clear flag pass: equal to false and not equal to true.
  // Asking for a set flag needs no second leaf, since a message without the field should not
  // match.
  if (!((op == kEqual && !b) || (op == kNotEqual && b))) return false;
  // A flag that is clear also matches messages without the field.
  PmsQueryNode *first = nullptr, *second = nullptr;
  if (pelkoint::MakeLeafNode(op, attribute, value, &first) != 0) return false;
  if (pmsLeafNew(kEqualEmpty, &second) != 0) {
    pmsLeafFree(first);
    return false;
  }
  // Copied from the finished first leaf, so both test the same field whether it came from the
  // table or from a custom name.
  second->field = first->field;
  setInline(second->value1, '1', 1, '0');
  // The value is inline and adds no bytes: an identifier of 7 characters gives 24 + 8 = 32.
  second->dataSize = uint16_t(kLeafRecords + round4(std::strlen(second->field.data()) + 1));
  return orOf(first, second, out);
}

// ---- the store's operations --------------------------------------------------------------------

StatusCode pmsNewSearchCriterion(uint16_t criterion, const AttrValue* attribute, const AttrValue* value,
                                 CriteriaHandle* out, uint32_t) {
  *out = nullptr;
  // Checked before anything is allocated, so a refusal leaves nothing to free; *out is already
  // null.
  if (pkoState().mailRevision < 9) return logCode(kPmsSearchRevision, __LINE__);
  uint16_t op = 0;
  if (pmsQueryOperator(criterion, 1, &op) != 0) return logCode(kPmsNoSearch, __LINE__);
  if (!attribute || !value) return logCode(kPmsNoSearch, __LINE__);
  // The type is tested first because attrOf is meaningful only for an attribute reference. Other
  // types are refused later by MakeLeafNode.
  if (attribute->type == kValAttrRef && pmsIsUnsearchable(attrOf(*attribute)))
    return logCode(kPmsNoSearch, __LINE__);
  PmsQueryNode* tree = nullptr;
  // A false result is not an error here; the plain leaf below is then tried, and its status is the
  // one reported.
  if (pmsCriterionExpand(op, *attribute, *value, &tree)) {
    *out = tree;
    return 0;
  }
  if (StatusCode st = pelkoint::MakeLeafNode(op, *attribute, *value, &tree)) return st;
  *out = tree;
  return 0;
}

// Takes over both subtrees on success only. After a failure left and right still belong to the
// caller, who must free them, as orOf does.
StatusCode pmsCombineSearchCriteria(uint16_t criterion, CriteriaHandle left, CriteriaHandle right,
                                    CriteriaHandle* out) {
  *out = nullptr;
  if (pkoState().mailRevision < 9) return logCode(kPmsSearchRevision, __LINE__);
  uint16_t op = 0;
  if (pmsQueryOperator(criterion, 0, &op) != 0) return logCode(kPmsNoSearch, __LINE__);
  auto* a = static_cast<PmsQueryNode*>(left);
  auto* b = static_cast<PmsQueryNode*>(right);
  uint32_t nodesA = 0, dataA = 0, nodesB = 0, dataB = 0;
  // Also rejects a null operand, so both pointers can be followed below.
  if (StatusCode st = subtreeSize(a, &nodesA, &dataA)) return st;
  if (StatusCode st = subtreeSize(b, &nodesB, &dataB)) return st;
  // Counts and sizes are 16-bit: a tree that would pass them is refused, not wrapped.
  const uint32_t nodes = 1 + nodesA + nodesB, data = dataA + dataB + kOperatorData;
  // Computed in 32 bits, where two 16-bit totals cannot wrap. Leaves of 40 and 32 bytes give 3
  // nodes and 40 + 32 + 20 = 92 bytes of data, a block of 3 x 20 + 92 = 152.
  if (nodes > 0xFFFF || data > 0xFFFF || nodes * kPmsQueryEntrySize + data > 0x7FFFFFFFu)
    return logCode(kPmsNoMemory, __LINE__);
  auto* n = new (std::nothrow) PmsQueryNode;
  if (!n) return logCode(kPmsNoMemory, __LINE__);
  n->tag = kPmsOperatorTag;
  n->op = op;
  n->operands = 2;
  // One converted leaf marks every operator above it, so pmsQueryConvertedFlag needs to look at
  // the root only.
  n->converted = uint8_t(a->converted || b->converted ? 1 : 0);
  n->nodeCount = uint16_t(nodes);
  n->dataSize = uint16_t(data);
  n->left = a;
  n->right = b;
  *out = n;
  return 0;
}

// Walks with a queue instead of recursion, so a long chain of joins does not deepen the call
// stack. Null is accepted. A node with an unknown tag or an operator without two children ends the
// walk with an error.
StatusCode pmsQueryTreeFree(PmsQueryNode* tree) {
  if (!tree) return 0;
  std::deque<PmsQueryNode*> work{tree};
  while (!work.empty()) {
    PmsQueryNode* n = work.front();
    if (isOperator(n)) {
      if (!n->left || !n->right) return logCode(kPmsBadTreeWalk, __LINE__);
      work.pop_front();
      // The children are queued before the node is deleted, as its pointers are gone afterwards.
      work.push_back(n->left);
      work.push_back(n->right);
      delete n;
    } else if (isLeaf(n)) {
      work.pop_front();
      pmsLeafFree(n);
    } else {
      return logCode(kPmsBadTreeWalk, __LINE__);
    }
  }
  return 0;
}

// The status of the walk is dropped: callers get 0 whatever the tree held.
StatusCode pmsFreeSearchCriteria(CriteriaHandle tree) {
  pmsQueryTreeFree(static_cast<PmsQueryNode*>(tree));
  return 0;
}

// Gives 0 for null and for an unknown node, so it can be asked about any handle that points to a
// node.
uint8_t pmsQueryConvertedFlag(CriteriaHandle tree) {
  auto* n = static_cast<const PmsQueryNode*>(tree);
  return isLeaf(n) || isOperator(n) ? n->converted : 0;
}

// ---- the flat query ----------------------------------------------------------------------------

namespace {

// Appends to the data area behind the entries. Positions count from the start of the block, and as
// the entries come first, no data lies at position 0; the reader can take 0 as "no record".
struct FlatWriter {
  uint8_t* base = nullptr;
  size_t size = 0;
  size_t at = 0;  // next free byte of the data area

  // The first test keeps size - at from wrapping below zero.
  bool room(size_t n) const { return at <= size && n <= size - at; }

  // One record and its value bytes; its position, or 0 when it does not fit.
  StatusCode record(const PmsQueryValue& r, uint32_t* position) {
    if (!room(kPmsQueryValueSize)) return logCode(kPmsNoMemory, __LINE__);
    *position = uint32_t(at);
    uint8_t* rec = base + at;
    // Moved on before the value is written, so the value bytes follow their record directly.
    at += kPmsQueryValueSize;
    valPut32(rec, r.type);
    valPut32(rec + 4, r.length);
    valPut32(rec + 8, r.inlineValue);
    if (r.block) {
      std::string bytes;
      if (StatusCode st = recordBytes(r, &bytes)) return st;
      if (!room(round4(bytes.size()))) return logCode(kPmsNoMemory, __LINE__);
      std::memcpy(base + at, bytes.data(), bytes.size());
      // Replaces the inline value written above with the position of the bytes just copied.
      valPut32(rec + 8, uint32_t(at));
      // The padding is skipped, not written; it is zero because pmsQueryFlatten clears the block
      // first.
      at += round4(bytes.size());
    }
    return 0;
  }

  StatusCode text(const char* s, uint32_t* position) {
    // The NUL is copied too, since the reader searches for it to find the end of the identifier.
    const size_t n = std::strlen(s) + 1;
    if (!room(round4(n))) return logCode(kPmsNoMemory, __LINE__);
    *position = uint32_t(at);
    std::memcpy(base + at, s, n);
    at += round4(n);
    return 0;
  }
};

// The operator code goes to a different word by node type: a leaf passes it as w12, with 1 as w14,
// and an operator node passes it as w14.
void putEntry(uint8_t* e, uint32_t field, uint32_t rec1, uint32_t rec2, uint16_t w12, uint16_t w14, uint16_t w16) {
  valPut32(e, field);
  valPut32(e + 4, rec1);
  valPut32(e + 8, rec2);
  valPut16(e + 12, w12);
  valPut16(e + 14, w14);
  valPut16(e + 16, w16);
  valPut16(e + 18, 0);
}

}  // namespace

// On success the block is returned locked, with *first pointing at its start. The caller must
// unlock and dispose of it and must not use *first after that. The tree is only read and stays the
// caller's.
StatusCode pmsQueryFlatten(CriteriaHandle tree, uint16_t* count, const uint8_t** first, MemHandle* block) {
  *count = 0;
  *first = nullptr;
  *block = nullptr;
  auto* root = static_cast<PmsQueryNode*>(tree);
  uint32_t nodes = 0, data = 0;
  if (!isLeaf(root) && !isOperator(root)) return logCode(kPmsBadTreeWalk, __LINE__);
  // The status can be ignored because the tags were checked just above, and those are the only
  // cause of failure.
  subtreeSize(root, &nodes, &data);
  const size_t size = nodes * kPmsQueryEntrySize + data;
  MemHandle h = memNewHandleLong(int32_t(size));
  if (!h) return internal(memError(), __LINE__);
  uint8_t* p = memLockHandle(h);
  if (!p) {
    memDisposeHandle(h);
    return internal(memError(), __LINE__);
  }
  std::memset(p, 0, size);
  // The data area starts right behind the entries. For a single leaf of 40 data bytes with the
  // value "Hello", record 1 lies at 20, its bytes at 32, record 2 at 40 and the identifier at 52,
  // which ends at 60, the block's size.
  FlatWriter w{p, size, nodes * kPmsQueryEntrySize};
  std::vector<PmsQueryNode*> stack{root};
  uint32_t written = 0;
  StatusCode st = 0;
  while (!stack.empty() && st == 0) {
    PmsQueryNode* n = stack.back();
    stack.pop_back();
    // The entry table has room for the recorded count only. A tree with more nodes is stopped
    // before an entry would run into the data area.
    if (written >= nodes) {
      st = logCode(kPmsBadTreeWalk, __LINE__);
      break;
    }
    uint8_t* e = p + written * kPmsQueryEntrySize;
    ++written;
    if (isOperator(n)) {
      if (!n->left || !n->right) {
        st = logCode(kPmsBadTreeWalk, __LINE__);
        break;
      }
      putEntry(e, 0, 0, 0, 0, n->op, 2);
      // The right child is pushed first so that the left one is popped first, which yields the
      // pre-order the layout asks for.
      stack.push_back(n->right);
      stack.push_back(n->left);
    } else if (isLeaf(n)) {
      uint32_t rec1 = 0, rec2 = 0, field = 0;
      // The order of these calls is the order of the data area: record 1, record 2, identifier.
      // The entry is filled in last, when all three positions are known.
      if ((st = w.record(n->value1, &rec1)) == 0 && (st = w.record(n->value2, &rec2)) == 0 &&
          (st = w.text(n->field.data(), &field)) == 0)
        putEntry(e, field, rec1, rec2, n->op, 1, 0);
    } else {
      st = logCode(kPmsBadTreeWalk, __LINE__);
    }
  }
  // Fewer nodes than recorded would leave zeroed entries behind, so this is refused as well.
  if (st == 0 && written != nodes) st = logCode(kPmsBadTreeWalk, __LINE__);
  if (st) {
    memUnlockHandle(h);
    memDisposeHandle(h);
    return st;
  }
  *count = uint16_t(nodes);
  *first = p;
  *block = h;
  return 0;
}

// Turns the block back into terms in entry order, so an operator term precedes the terms of its
// two operands. Positions are checked against size before they are followed. After a failure out
// may hold the terms read so far.
StatusCode pmsQueryTermsFromFlat(const uint8_t* block, size_t size, uint16_t count,
                                 std::vector<pko::QueryTerm>& out) {
  out.clear();
  if (size_t(count) * kPmsQueryEntrySize > size) return logCode(kPmsBadTreeWalk, __LINE__);
  auto value = [&](uint32_t at, pko::QueryValue& v) {
    if (at == 0) return true;
    // Comparing at with size first keeps the subtraction from wrapping; the same pattern guards
    // the value bytes below.
    if (at > size || size - at < kPmsQueryValueSize) return false;
    const uint32_t type = valGet32(block + at), length = valGet32(block + at + 4), field = valGet32(block + at + 8);
    v.type = uint8_t(type);
    if (type == '0' || type == '1' || type == '5') {
      if (length > 4) return false;
      // Inline bytes are taken from the record itself. As numbers are stored little-endian, length
      // 1 yields the character that setInline stored.
      v.bytes.assign(reinterpret_cast<const char*>(block + at + 8), length);
    } else if (length > 0) {
      if (field > size || size - field < length) return false;
      v.bytes.assign(reinterpret_cast<const char*>(block + field), length);
    }
    return true;
  };
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = block + size_t(i) * kPmsQueryEntrySize;
    pko::QueryTerm t;
    const uint16_t word14 = valGet16(e + 14);
    if (word14 == 1) {
      t.kind = 1;
      t.op = valGet16(e + 12);
      const uint32_t field = valGet32(e);
      if (field == 0 || field >= size) return logCode(kPmsBadTreeWalk, __LINE__);
      // The identifier must end inside the block, because the assignment below reads up to the NUL
      // without a limit of its own.
      const void* nul = std::memchr(block + field, 0, size - field);
      if (!nul) return logCode(kPmsBadTreeWalk, __LINE__);
      t.field.assign(reinterpret_cast<const char*>(block + field));
      if (!value(valGet32(e + 4), t.value1) || !value(valGet32(e + 8), t.value2))
        return logCode(kPmsBadTreeWalk, __LINE__);
    } else if ((word14 == kAnd || word14 == kOr) && valGet16(e + 16) == 2) {
      // For a join the operator comes from the word at 14, not from the one at 12, which is 0
      // here.
      t.kind = 0;
      t.op = word14;
    } else {
      return logCode(kPmsBadTreeWalk, __LINE__);
    }
    out.push_back(std::move(t));
  }
  return 0;
}

// Goes through the flat block instead of reading the tree directly, so the terms reflect exactly
// what the flat query says.
StatusCode pmsQueryTreeTerms(CriteriaHandle tree, std::vector<pko::QueryTerm>& out) {
  out.clear();
  uint16_t count = 0;
  const uint8_t* first = nullptr;
  MemHandle block = nullptr;
  if (StatusCode st = pmsQueryFlatten(tree, &count, &first, &block)) return st;
  // The block is still locked here, as first points into it. The terms hold their own copies of
  // the bytes, so the block can be released whether or not the reading succeeded.
  const StatusCode st = pmsQueryTermsFromFlat(first, size_t(memGetHandleSizeLong(block)), count, out);
  memUnlockHandle(block);
  memDisposeHandle(block);
  return st;
}
