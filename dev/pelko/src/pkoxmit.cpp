// The transmit side's text part: which attributes travel in the envelope,
// and the text body part that carries the others as name-and-value lines.
//
// The text part comes in three forms:
//   - lines (header flag clear): the message type's line "Form: <type>",
//     then every attribute that does not travel in the envelope as
//     name-and-value lines;
//   - header lines of a non-standard message type: "Form: <type>" (the
//     first label of list 924), then the attributes whose header-line
//     property (4) is set, name and value;
//   - a standard message type with the header flag: the bare message text
//     (and the trailing text between labels 2 and 3), which another mailer
//     shows as plain text.
#include <algorithm>
#include <cstring>
#include <vector>

#include "attr.h"
#include "deroz.h"
#include "intl.h"
#include "log.h"
#include "ms.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "stub.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pkoxmit.cpp";

constexpr uint16_t kAttrBcc = 5;
constexpr uint16_t kAttrText = 8;
constexpr uint16_t kAttrAttachments = 9;
constexpr uint16_t kAttrType = 19;
constexpr uint16_t kAttrTrailing = 33;
constexpr int16_t kLabels = 924;
constexpr uint16_t kClassicList[] = {2, 1, 3, 18, 4, 10, 5, 36};
constexpr uint16_t kExtendedList[] = {2, 1, 3, 4, 10, 29, 120, 20, 18, 5};

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

template <size_t N>
bool member(const uint16_t (&list)[N], uint16_t attr) {
  return std::find(std::begin(list), std::end(list), attr) != std::end(list);
}

bool isText(uint16_t type) { return type == kValText || type == kValText2 || type == kValAddress; }

// Attributes that never go into the text, and defaults, which the receiver
// fills in itself.
StatusCode excluded(MsgHandle msg, uint16_t attr, bool allow87, bool* skip) {
  *skip = attr == kAttrBcc || attr == kAttrAttachments || (attr == kAttrTrailing && !allow87);
  if (*skip) return 0;
  bool isDefault = false;
  if (StatusCode st = mtlIsDefaultValue(msg, attr, &isDefault, 0)) return internal(st, __LINE__);
  *skip = isDefault;
  return 0;
}

// A text value as a long text of the same bytes.
StatusCode asLongText(const AttrValue& v, AttrValue* out) {
  valSetEmpty(out);
  std::vector<uint8_t> bytes;
  if (isText(v.type))
    bytes.assign(v.payload.begin() + 1, v.payload.begin() + 1 + v.payload[0]);
  else
    bytes = valBytesOf(v);
  return valSetLongText(out, bytes.data(), bytes.size());
}

// The bare text: the bytes of a text value wrapped as a long text, no name.
StatusCode putBare(MtlStream* stream, const AttrValue& v) {
  AttrValue text;
  if (StatusCode st = asLongText(v, &text)) return internal(st, __LINE__);
  StatusCode st = valBytesOf(text).empty() ? 0 : mtlPutLongText(stream, &text);
  valFree(&text);
  return st;
}

}  // namespace

bool pkoxmitIsEnvelopeAttr(uint16_t attr) { return member(kClassicList, attr) || pmsIsEnvelopeType(attr); }

bool pkoxmitIsEnvelopeCarried(uint16_t attr) {
  return pkoState().extended ? member(kExtendedList, attr) : member(kClassicList, attr);
}

StatusCode pkoxmitIsStandardType(MsgHandle msg, bool* standard) {
  *standard = true;
  AttrValue v;
  StatusCode st = msgGetRaw(msg, kAttrType, &v);
  if (st == kPkoNotFound) return 0;
  if (st) return logCode(st, __LINE__);
  if (!isText(v.type)) {
    *standard = false;
    return 0;
  }
  for (int n = 1; n <= 3; ++n) {
    PStrByte name[256] = {};
    intlGetStdText(n, name);
    if (name[0] && intlCompareP(v.payload.data(), name) == 0) return 0;
  }
  *standard = false;
  return 0;
}

StatusCode pkoxmitWrapText(const AttrValue* value, AttrValue* out) {
  valSetEmpty(out);
  if (value->type != kValLongText && value->type != kValMultiText) return logCode(kPmsBadArgument, __LINE__);
  PStrByte before[256] = {}, after[256] = {};
  intlGetIndString(before, kLabels, 2);
  intlGetIndString(after, kLabels, 3);
  AttrValue a, b;
  StatusCode made = valSetLongText(&a, before + 1, before[0]);
  if (made == 0 && (made = valCoerce(valMask({value->type}), &a))) valFree(&a);
  if (made) return internal(made, __LINE__);
  made = valSetLongText(&b, after + 1, after[0]);
  if (made == 0 && (made = valCoerce(valMask({value->type}), &b))) valFree(&b);
  if (made) {
    valFree(&a);
    return internal(made, __LINE__);
  }
  AttrValue first;
  StatusCode st = valConcat(&a, value, &first, uint16_t(kMtlTextMax));
  valFree(&a);
  if (st == kValCut) {
    // The trailing text fills the text on its own: it goes as it is.
    valFree(&first);
    valFree(&b);
    return valCopy(value, out);
  }
  if (st) {
    valFree(&b);
    return internal(st, __LINE__);
  }
  st = valConcat(&first, &b, out, uint16_t(kMtlTextMax));
  valFree(&first);
  valFree(&b);
  if (st == kValCut) {
    valFree(out);
    valSetEmpty(out);
    return logCode(kPmsFull, __LINE__);
  }
  if (st) return internal(st, __LINE__);
  return 0;
}

StatusCode pkoxmitPutAttrLine(MsgHandle msg, MtlStream* stream, uint16_t attr, bool allow87) {
  bool skip = false;
  if (StatusCode st = excluded(msg, attr, allow87, &skip)) return st;
  if (skip) return 0;
  PStrByte name[256] = {};
  if (StatusCode st = mtlPutAttribute(msg, stream, attr, name, true, false, false))
    return logInternalErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(attr));
  return 0;
}

StatusCode pkoxmitPutPackedLine(MsgHandle msg, MtlStream* stream, uint16_t attr, bool allow87, bool standard) {
  bool skip = false;
  if (StatusCode st = excluded(msg, attr, allow87, &skip)) return st;
  if (skip) return 0;
  AttrValue v;
  StatusCode st = msgGetRaw(msg, attr, &v);
  if (st == kPkoNotFound) return 0;
  if (st) return internal(st, __LINE__);
  if (standard && attr == kAttrText) return putBare(stream, v);
  if (standard && attr == kAttrTrailing) {
    AttrValue wrapped;
    if ((st = pkoxmitWrapText(&v, &wrapped))) return st == kPmsBadArgument ? 0 : st;
    st = putBare(stream, wrapped);
    valFree(&wrapped);
    return st;
  }
  PStrByte name[256] = {};
  NameKind kind = 0;
  if ((st = nmtGetName(attr, name, &kind))) return internal(st, __LINE__);
  if ((st = mtlPutValue(stream, name, &v))) return internal(st, __LINE__);
  return 0;
}

StatusCode pkoxmitWriteText(MsgHandle msg, const AttrValue* type, StreamHandle* stream, bool header, bool allow87,
                            bool carriedList) {
  MtlStream out = mtlStreamOf(stream);
  // The message type given stands in for attribute 19 during the call.
  bool swapped = false, hadType = false;
  AttrValue savedType;
  valSetEmpty(&savedType);
  if (type) {
    AttrValue old;
    if (msgGetRaw(msg, kAttrType, &old) == 0) {
      if (StatusCode st = valCopy(&old, &savedType)) return internal(st, __LINE__);
      hadType = true;
    }
    AttrValue given;
    StatusCode st = valCopy(type, &given);
    if (st == 0 && (st = msgSetReplaceUnchanged(msg, kAttrType, &given))) valFree(&given);
    if (st) {
      valFree(&savedType);
      return internal(st, __LINE__);
    }
    swapped = true;
  }
  uint16_t first = 0, second = 0;
  ListHandle objects = nullptr;
  if (stubNewObjectList(&first, &second, &objects) != 0) objects = nullptr;
  std::vector<uint16_t> written;
  StatusCode st = 0;
  bool standard = false;
  if (header) {
    st = pkoxmitIsStandardType(msg, &standard);
    if (st == 0 && !standard) {
      PStrByte label[256] = {}, name[256] = {};
      intlGetIndString(label, kLabels, 1);
      AttrValue v;
      if (msgGetRaw(msg, kAttrType, &v) == 0 && isText(v.type))
        std::memcpy(name, v.payload.data(), size_t(v.payload[0]) + 1);
      else
        intlGetStdText(1, name);
      mtlInfotypeFromWire(name);
      AttrValue text;
      valSetText(&text, name);
      if ((st = mtlPutValue(&out, label, &text))) st = internal(st, __LINE__);
    }
  } else {
    PStrByte name[256] = {};
    NameKind kind = 0;
    st = nmtGetName(kAttrType, name, &kind);
    if (st) st = internal(st, __LINE__);
    AttrValue v, text;
    if (st == 0) {
      if (msgGetRaw(msg, kAttrType, &v) == 0 && isText(v.type)) {
        text = v;
      } else {
        PStrByte std1[256] = {};
        intlGetStdText(1, std1);
        valSetText(&text, std1);
      }
      if ((st = mtlPutLine(&out, name, &text))) st = internal(st, __LINE__);
    }
  }
  written.push_back(kAttrType);
  // The embedded objects' attributes (none in this system), then the
  // message's own in field-list order.
  std::vector<uint16_t> order;
  if (st == 0 && objects) {
    uint16_t n = 0;
    lstCount(objects, &n);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t e[8] = {};
      if (lstGet(objects, i, e) == 0) order.push_back(uint16_t(e[0] | e[1] << 8));
    }
  }
  if (st == 0) {
    FieldListIter it;
    if ((st = msgOpenFieldList(&it, msg))) st = internal(st, __LINE__);
    AttrNumber a = 0;
    while (st == 0 && msgFieldListNext(&it, &a) == 0) order.push_back(a);
  }
  for (uint16_t a : order) {
    if (st) break;
    if (std::find(written.begin(), written.end(), a) != written.end()) continue;
    written.push_back(a);
    if (carriedList ? pkoxmitIsEnvelopeCarried(a) : pkoxmitIsEnvelopeAttr(a)) continue;
    if (header) {
      uint8_t headerLine = 0;
      if (attrGetProperty(a, kAttrPropHeaderLine, &headerLine) != 0 || headerLine == 0) continue;
      st = pkoxmitPutPackedLine(msg, &out, a, allow87, standard);
    } else {
      st = pkoxmitPutAttrLine(msg, &out, a, allow87);
    }
  }
  if (objects) stubFreeObjectList(objects);
  if (swapped) {
    StatusCode restored = msgSetReplaceUnchanged(msg, kAttrType, hadType ? &savedType : nullptr);
    if (restored) {
      valFree(&savedType);
      logCode(restored, __LINE__);
      if (st == 0) st = restored;
    }
  }
  return st;
}
