// Address texts and lists both ways, their checks, and the forwarders to
// the network adapter's name services.
#include <cstring>

#include "deroz.h"
#include "addr.h"
#include "intl.h"
#include "log.h"

namespace {

// Most calls here pass straight to the adapter's name services and hand back their status
// unchanged. The exceptions are the join, which first checks the list's element type, and the
// blank removal, which works on the text itself. Installing hands the list length check, the name
// check and the comparison to the other layers, through small adapters where the signatures
// differ.
const char kSrc[] = "\\dev\\addr\\src\\addrlist.cpp";

// The store layer's seams take the list inside its value.
StatusCode msListLength(const AttrValue* list) {
  // A null or a value without the list bit has no length to check, so it passes with 0.
  if (!list || !(list->type & kValListBit)) return 0;
  return addrCheckListLength(valGetHandle(list->payload.data()));
}

StatusCode derozCompare(const AttrValue* a, const AttrValue* b) { return addrCompare(a, b); }

}  // namespace

StatusCode addrTextToList(MemHandle text, ListHandle* out) { return pnamParseAddrText(text, out); }

StatusCode addrListToText(ListHandle list, MemHandle* out) {
  *out = nullptr;
  int16_t type = 0, size = 0;
  uint16_t count = 0;
  if (StatusCode st = lstInfo(list, &type, &size, &count)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  if (type != kValAddress) return logErrorAt(kSrc, __LINE__)(kAddrBadArgument, "list of type %d", type);
  return pnamAddrListToText(list, out);
}

// Works in place: the result is never longer than the input, so it fits the caller's buffer. At
// most 255 characters are kept and later ones are dropped.
void addrSqueeze(char* text) {
  char kept[256];
  size_t n = 0;
  for (const char* p = text; *p && n < sizeof kept - 1; ++p)
    if (!intlIsSpace(reinterpret_cast<const uint8_t*>(p))) kept[n++] = *p;
  kept[n] = 0;
  std::memcpy(text, kept, n + 1);
}

StatusCode addrCheckName(const PStrByte* name) { return pnamCheckName(name); }
StatusCode addrLookupName(const PStrByte* name, PStrByte out[256]) { return pnamLookupMapped(name, out); }
StatusCode addrMapName(const PStrByte* name, PStrByte out[256], uint8_t* mask) { return pnamMapName(name, out, mask); }
StatusCode addrExpandList(const PStrByte* listName, ListHandle* out) { return pnamExpandListByName(listName, 1, out); }
StatusCode addrIsListMember(const PStrByte* member, const PStrByte* list, uint16_t flags) {
  return plstmem(member, list, flags);
}
bool addrStubZero(const PStrByte*) { return pkoStubFalse(0, 0); }
StatusCode addrCanonical(const PStrByte* name, PStrByte out[256]) { return mtd_mtl_addr_canonical(name, out); }
StatusCode addrCanonicalEqual(const PStrByte* a, const PStrByte* b) { return pnamCanonicalEqual(a, b); }
StatusCode addrCheckListLength(ListHandle list) { return pnamCheckListLength(list); }
StatusCode addrSplitName(const PStrByte* name, NameParts* out) { return pnamSplitName(name, out); }
StatusCode addrShortenName(PStrByte name[256]) { return pnamShortenNameDefault(name); }

void addrInstall() {
  // Starting from the hooks now in force keeps the others; only two entries are replaced.
  MsHooks hooks = *msHooks();
  hooks.addrCheckListLength = msListLength;
  hooks.addrCheckName = addrCheckName;
  msSetHooks(&hooks);
  pelkoSetAddressCompare(derozCompare);
}
