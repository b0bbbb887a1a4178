// Whether two address values name the same address.
#include "addr.h"
#include "deroz.h"
#include "log.h"

namespace {

// Two address values are compared on private copies expanded to full names: the answer is 0 for a
// match and 1 for a difference, a null, a value of another type or a failed copy.
const char kSrc[] = "\\dev\\addr\\src\\addrcmp.cpp";

bool bothAddresses(const AttrValue* a, const AttrValue* b) {
  return a && b && a->type == kValAddress && b->type == kValAddress;
}

}  // namespace

uint8_t addrCompare(const AttrValue* a, const AttrValue* b) {
  if (!bothAddresses(a, b)) return 1;
  AttrValue ca, cb;
  if (StatusCode st = valCopy(a, &ca)) {
    logAt(kSrc, __LINE__)(1, "Duplicating typed value", "Error %u", static_cast<unsigned>(st));
    return 1;
  }
  if (StatusCode st = valCopy(b, &cb)) {
    logAt(kSrc, __LINE__)(1, "Duplicating typed value", "Error %u", static_cast<unsigned>(st));
    valFree(&ca);
    return 1;
  }
  // Expansion rewrites the name in place, hence the copies. With own group G, organisation O and
  // the API ready, "bob" becomes "bob@G@O" and matches that full name.
  pnamExpandName(ca.payload.data());
  pnamExpandName(cb.payload.data());
  const uint8_t answer = pnamCompareNames(ca.payload.data(), cb.payload.data()) == 0 ? 0 : 1;
  valFree(&ca);
  valFree(&cb);
  return answer;
}

uint8_t addrCompareByDriver(const AttrValue* a, const AttrValue* b) {
  const uint16_t code = mtlGetPlatformCode();
  if (code != 0 && code != 8) return addrCompare(a, b);
  if (!bothAddresses(a, b)) return 1;
  // Those platforms compare in their own driver, which this one does not offer.
  pkoCompareAddrStub(0, 0, 0, 0);
  return 1;
}
