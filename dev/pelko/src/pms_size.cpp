// The size a message's attributes take as text lines of the text part, as
// the transmit side estimates it before sending: the attributes that do not
// travel in envelope fields and whose definitions mark them for transport.
#include "attr.h"
#include "log.h"
#include "ms.h"
#include "nmt.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_size.cpp";

StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

constexpr uint16_t kAttrRecipientsTable = 26;

// Only the low type bits pick the case, so the list bit must be handled by the caller. A type not
// listed gives 0, yet the caller still adds the name or the per-element byte.
uint32_t scalarSize(const AttrValue& v) {
  switch (v.type & kValTypeBits) {
    case kValLong:
    case 6:
      return 4;
    case kValBool:
      return 5;
    case kValDateTime:
    case kValDate:
    case kValTime:
      return 17;
    case kValText:
    case kValText2:
    case kValAddress:
      // The first payload byte is the string's length, so the length byte itself is not counted.
      return v.payload[0];
    case kValLongText: {
      // A null handle counts as no data and leaves just the fixed 20.
      MemHandle h = valGetHandle(v.payload.data());
      return uint32_t(h ? memGetHandleSizeLong(h) : 0) + 20;
    }
    case kValMultiText: {
      // A zero leading 16-bit value ends here, before the handle at payload offset 4 is read.
      if (valGet16(v.payload.data()) == 0) return 20;
      MemHandle h = valGetHandle(v.payload.data() + 4);
      return uint32_t(h ? memGetHandleSizeLong(h) : 0) + 20;
    }
    default:
      return 0;
  }
}

}  // namespace

// Leaves 0 in `out` for an absent attribute, an empty list, a false boolean or an empty value.
// Otherwise the result is name length + 4 + value size: a long under a 7-character name gives 7 +
// 4 + 4 = 15.
StatusCode pmsAttrTransportSize(MsgHandle msg, uint16_t attr, uint32_t* out) {
  *out = 0;
  AttrValue v;
  const StatusCode got = msgGet(msg, attr, &v);
  if (got == kPkoNotFound) return 0;
  if (got) return internal(got, __LINE__);
  uint32_t size = 0;
  if (v.type & kValListBit) {
    std::vector<AttrValue> items;
    if (StatusCode st = pmsenv::listElements(v, items)) return internal(st, __LINE__);
    if (items.empty()) return 0;
    if (attr == kAttrRecipientsTable) {
      size = uint32_t(46 * items.size());
    } else {
      // Each element costs one more than its value: three longs give 3 * (4 + 1) = 15.
      for (const AttrValue& e : items) size += scalarSize(e) + 1;
    }
  } else {
    if ((v.type & kValTypeBits) == kValBool && v.payload[0] == 0) return 0;
    if ((v.type & kValTypeBits) == kValEmpty) return 0;
    size = scalarSize(v);
  }
  PStrByte name[256] = {};
  NameKind kind = 0;
  if (StatusCode st = nmtGetName(attr, name, &kind)) return internal(st, __LINE__);
  *out = name[0] + 4 + size;
  return 0;
}

StatusCode pmsMsgSize(MsgHandle msg, uint32_t* size, bool header) {
  *size = 0;
  // Shared mode overrides the caller, so only attributes with a nonzero header-line property
  // count.
  if (pkoSharedMode()) header = true;
  FieldListIter it;
  if (StatusCode st = msgOpenFieldList(&it, msg)) return internal(st, __LINE__);
  AttrNumber attr = 0;
  while (msgFieldListNext(&it, &attr) == 0) {
    if (pkoxmitIsEnvelopeAttr(attr)) continue;
    uint8_t transport = 0, line = 0;
    if (StatusCode st = attrGetProperty(attr, kAttrPropTransport, &transport)) return internal(st, __LINE__);
    if (transport == 0) continue;
    if (header) {
      if (StatusCode st = attrGetProperty(attr, kAttrPropHeaderLine, &line)) return internal(st, __LINE__);
      if (line == 0) continue;
    }
    uint32_t one = 0;
    // Returned as is, because the callee has already logged its failure.
    if (StatusCode st = pmsAttrTransportSize(msg, attr, &one)) return st;
    *size += one;
  }
  return 0;
}
