// Addresses shortened relative to the user's own group and organisation.
#include "addr.h"
#include "attr.h"
#include "log.h"

namespace {

// Names are shortened in place, one value at a time: the message walk fetches each address
// attribute, shortens its single name or its list, and stores it back. The attribute number
// decides whether the user's own group stays in the name.
const char kSrc[] = "\\dev\\addr\\src\\addrstrp.cpp";

constexpr uint16_t kAttrReplyTo = 69;

}  // namespace

StatusCode addrStripList(ListHandle list, uint8_t keepGroup) {
  uint16_t count = 0;
  if (StatusCode st = lstCount(list, &count)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  // The signed index lets an empty list start at -1 and skip the loop.
  for (int32_t k = static_cast<int32_t>(count) - 1; k >= 0; --k) {
    PStrByte name[258] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(list, k, name, sizeof name, &full)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (full == 0) name[0] = 0;
    // The length byte may not claim more than the element holds: with 5 bytes stored and a length
    // of 9, it becomes 4.
    if (name[0] + 1u > full) name[0] = static_cast<uint8_t>(full ? full - 1 : 0);
    pnamShortenName(name, keepGroup);
    if (StatusCode st = lstReplacePStr(list, k, name)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  }
  return 0;
}

void addrStripValue(uint16_t attr, AttrValue* value) {
  // Attribute 69 keeps the group: "bob@G@O" becomes "bob@G" there and "bob" elsewhere.
  const uint8_t flag = attr == kAttrReplyTo ? 0 : 1;
  if (value->type & kValListBit) {
    if (MemHandle list = valGetHandle(value->payload.data())) addrStripList(list, flag);
    return;
  }
  const uint16_t type = value->type & kValTypeBits;
  if (type == kValAddress || type == kValText) pnamShortenName(value->payload.data(), flag);
}

StatusCode addrStripFolder(MsgHandle msg) {
  FieldListIter it;
  if (StatusCode st = msgOpenFieldList(&it, msg)) return st;
  for (;;) {
    AttrNumber attr = 0;
    const StatusCode st = msgFieldListNext(&it, &attr);
    if (st) return st;
    uint16_t type = 0;
    if (attrGetProperty(attr, kAttrPropType, &type) != 0) continue;
    if (type != kValAddress && type != (kValListBit | kValAddress)) continue;
    AttrValue v;
    if (msgGet(msg, attr, &v) != 0) continue;
    addrStripValue(attr, &v);
    msgSet(msg, attr, &v);
    valFree(&v);
  }
}
