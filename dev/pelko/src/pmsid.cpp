// The network store's message ids: the mail service's id text in the
// 18-byte MsgId, its comparison and its text forms.
#include <cstring>

#include "log.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pmsid.cpp";

// Length of the id text, or kMsgIdSize when it does not end within 14 bytes.
size_t textLength(const MsgId& id) {
  for (size_t i = 0; i <= kMsgIdNetTextMax; ++i)
    if (id.bytes[i] == 0) return i;
  return kMsgIdSize;
}

}  // namespace

std::string pmsMsgIdText(const MsgId& id) {
  const size_t n = textLength(id);
  return std::string(reinterpret_cast<const char*>(id.bytes.data()), n > kMsgIdNetTextMax ? kMsgIdNetTextMax : n);
}

uint16_t pmsMsgIdKind(const MsgId& id) { return uint16_t(id.bytes[16] | (id.bytes[17] << 8)); }

StatusCode pmsCompareMsgIds(MsgId a, MsgId b, bool* out) {
  const size_t na = textLength(a), nb = textLength(b);
  *out = na == nb && std::memcmp(a.bytes.data(), b.bytes.data(), na > kMsgIdNetTextMax ? 14 : na) == 0;
  return 0;
}

StatusCode pmsMsgIdToText(const MsgId* id, char* text, size_t size) {
  const size_t n = textLength(*id);
  if (n > kMsgIdNetTextMax || size <= n) return logErrorAt(kSrc, __LINE__)(kPmsBadArgument, nullptr);
  std::memcpy(text, id->bytes.data(), n);
  text[n] = 0;
  return 0;
}

StatusCode pmsTextToMsgId(const char* text, MsgId* out) {
  const size_t n = std::strlen(text);
  if (n > kMsgIdNetTextMax) return logErrorAt(kSrc, __LINE__)(kPmsBadArgument, nullptr);
  MsgId id;
  std::memcpy(id.bytes.data(), text, n);
  id.bytes[16] = uint8_t(kPmsStoreKind);
  id.bytes[17] = 0;
  *out = id;
  return 0;
}
