// What a network-store message test and its reading child program share:
// the packer's rules from the registry, the attributes both processes
// define in the same order, and one line per attribute of a message
// (name, then "TYPE VALUEHEX"), so the two processes' views compare as text.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "attr.h"
#include "lst.h"
#include "ms.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pmsint.h"
#include "val.h"

namespace pmse2e {

inline bool packAll(AttrId) { return true; }
inline StatusCode definedType(AttrId id, AttrType* type) {
  uint16_t t = 0;
  StatusCode st = attrGetProperty(id, kAttrPropType, &t);
  *type = AttrType(t);
  return st;
}
inline const MtlAttrOps kPackRules = {packAll, definedType, nullptr};

// The site's own attributes, one of each kind of value: long texts travel
// packed, the others in custom envelope fields (extended mode) or packed.
struct SiteAttr {
  const char* name;
  uint16_t type;
};
inline const SiteAttr kSiteAttrs[] = {
    {"NetNote", kValLongText},  {"NetMemo", kValLongText},         {"NetCode", kValText},
    {"NetCount", kValLong},     {"NetFlag", kValBool},             {"NetWhen", kValDateTime},
    {"NetTags", uint16_t(kValListBit | kValText)},
};

// Defines the site's attributes (as both processes do, in this order); 0 on success.
inline StatusCode defineSiteAttrs(std::map<std::string, uint16_t>* ids) {
  for (const SiteAttr& a : kSiteAttrs) {
    PStrByte p[256] = {uint8_t(std::string(a.name).size())};
    std::copy(a.name, a.name + p[0], p + 1);
    NameId id = 0;
    if (StatusCode st = nmtLookup(p, kNmtAttrName, 0, 1, &id)) return st;
    AttrDef def;
    def.id = id;
    def.valueType = a.type;
    if (StatusCode st = attrAddDefinition(p, &def, 0)) return st;
    (*ids)[a.name] = uint16_t(id);
  }
  return 0;
}

inline std::string hexOf(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string scalarHex(const AttrValue& v) {
  const uint16_t type = v.type & kValTypeBits;
  if (type == kValText || type == kValText2 || type == kValAddress) return hexOf(v.payload.data(), size_t(v.payload[0]) + 1);
  if (type == kValLongText || type == kValRaw || type == kValMultiText) {
    std::vector<uint8_t> b = valBytesOf(v);
    return hexOf(b.data(), b.size());
  }
  const int16_t size = valTypeSize(type);
  return hexOf(v.payload.data(), size > 0 ? size_t(size) : 0);
}

inline std::string valueLine(const AttrValue& v) {
  std::string out = std::to_string(v.type) + " ";
  if (!(v.type & kValListBit)) return out + scalarHex(v);
  std::vector<AttrValue> el;
  if (pmsenv::listElements(v, el)) return out + "?";
  for (size_t i = 0; i < el.size(); ++i) out += (i ? "," : "") + scalarHex(el[i]);
  return out;
}

inline std::string nameOf(uint16_t attr) {
  PStrByte name[256] = {};
  NameKind kind = 0;
  if (nmtGetName(attr, name, &kind)) return "#" + std::to_string(attr);
  return std::string(reinterpret_cast<const char*>(name + 1), name[0]);
}

// Every attribute the message holds (a removal entry counts as absent),
// name -> "TYPE VALUEHEX".
inline std::map<std::string, std::string> dump(MsgHandle msg) {
  std::map<std::string, std::string> out;
  for (const MsgAttrEntry& e : msg->attrs)
    if ((e.value.type & kValTypeBits) != kValEmpty || (e.value.type & kValListBit))
      out[nameOf(e.attr)] = valueLine(e.value);
  return out;
}

}  // namespace pmse2e
