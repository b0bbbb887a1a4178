// Text between the message store and the mail service: a message's
// attributes between the network's character sets and the local one, the
// message type's wire name, folder display names, and the network client's
// conversion of received text.
#include <cstring>

#include "attr.h"
#include "deroz.h"
#include "intl.h"
#include "log.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pmstext.cpp";
constexpr uint16_t kAttrInfotype = 19;
// The value types a custom envelope field can hold in extended mode.
constexpr uint16_t kEnvelopeTypes[] = {4, 9, 8, 1, 0, 2, 21, 13, 11, 12, 3, 6, 14, 15, 16, 18, 19, 20};

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

uint16_t localSet() { return mtlRunningCharset(); }

bool isText(uint16_t type) { return type == kValText || type == kValText2 || type == kValAddress; }

// Attribute 19's text mapped by `map`; set back without marking the
// message changed when the mapping changed it.
StatusCode mapInfotype(MsgHandle msg, StatusCode (*map)(PStrByte*)) {
  AttrValue v;
  StatusCode st = mtlGetMessageAttr(msg, kAttrInfotype, &v);
  if (st == kPkoNotFound) return 0;
  if (st) return logCode(st, __LINE__);
  if (!isText(v.type)) return 0;
  std::array<PStrByte, 256> name{};
  std::memcpy(name.data(), v.payload.data(), size_t(v.payload[0]) + 1);
  const std::array<PStrByte, 256> before = name;
  map(name.data());
  if (name[0] == before[0] && std::memcmp(name.data(), before.data(), size_t(name[0]) + 1) == 0) return 0;
  MtlAttrEntry e;
  e.attr = kAttrInfotype;
  e.changed = 0;
  valSetText(&e.value, name.data(), v.type);
  if ((st = mtlPutMessageAttr(msg, e))) return internal(st, __LINE__);
  return 0;
}

StatusCode convertName(PStrByte name[256], uint16_t from, uint16_t to) {
  AttrValue v;
  valSetText(&v, name);
  if (StatusCode st = mtlConvertValueCharset(&v, from, to)) return internal(st, __LINE__);
  std::memcpy(name, v.payload.data(), size_t(v.payload[0]) + 1);
  return 0;
}

}  // namespace

bool pmsIsEnvelopeType(uint16_t attr) {
  if (!pkoState().extended) return false;
  uint16_t type = 0;
  if (StatusCode st = attrGetProperty(attr, kAttrPropType, &type)) {
    logCode(st, __LINE__);
    return false;
  }
  type = uint16_t(type & ~kValListBit);
  for (uint16_t t : kEnvelopeTypes)
    if (t == type) return true;
  return false;
}

StatusCode pmsTranslateIn(MsgHandle msg, uint16_t flags) {
  const uint16_t local = localSet();
  if (flags == 1) {
    if (StatusCode st = mtlRetag(msg, kIntlSetIso8859, local, 0, 0, false, true, nullptr)) return internal(st, __LINE__);
    return mapInfotype(msg, mtlInfotypeFromWire);
  }
  if (flags == 2)
    if (StatusCode st = mtlRetag(msg, 0, 0, kIntlSetCp850, local, false, true, nullptr)) return internal(st, __LINE__);
  return 0;
}

StatusCode pmsTranslateOut(MsgHandle msg) {
  const uint16_t local = localSet();
  if (StatusCode st = mapInfotype(msg, mtlInfotypeToWire)) return st;
  if (StatusCode st = mtlRetag(msg, local, kIntlSetIso8859, local, kIntlSetCp850, false, true, nullptr))
    return internal(st, __LINE__);
  return 0;
}

StatusCode pmsTranslateValueIn(uint16_t attr, AttrValue* value) {
  const uint16_t from = pmsIsEnvelopeType(attr) ? kIntlSetIso8859 : kIntlSetCp850;
  if (StatusCode st = mtlConvertValueCharset(value, from, localSet())) return internal(st, __LINE__);
  if (attr == kAttrInfotype && isText(value->type)) mtlInfotypeFromWire(value->payload.data());
  return 0;
}

StatusCode pmsFolderNameToNet(PStrByte name[256]) { return convertName(name, localSet(), kIntlSetCp850); }
StatusCode pmsFolderNameFromNet(PStrByte name[256]) { return convertName(name, kIntlSetCp850, localSet()); }

StatusCode pmsSetNetFolderName(uint16_t session, const std::string& user, const std::string& shortName,
                               const PStrByte* displayName) {
  std::array<PStrByte, 256> name{};
  std::memcpy(name.data(), displayName, size_t(displayName[0]) + 1);
  if (StatusCode st = pmsFolderNameToNet(name.data())) return internal(st, __LINE__);
  if (StatusCode st = pkoapiSetMailFolderName(session, user, shortName, pelkoint::fromPStr(name.data())))
    return internal(st, __LINE__);
  return 0;
}

StatusCode pkoConvertInName(char* name, size_t size) {
  if (!name || size == 0) return 0;
  std::string text(name, strnlen(name, size));
  pko::PkoConvertText(text);
  if (text.size() >= size) text.resize(size - 1);
  std::memcpy(name, text.data(), text.size());
  name[text.size()] = 0;
  return 0;
}

StatusCode pkoConvertInLine(PStrByte line[256]) {
  // A copy: a 255-character line has no room for a NUL behind its text.
  std::string text = pelkoint::fromPStr(line);
  pko::PkoConvertText(text);
  pelkoint::toPStr(text, line);
  return 0;
}
