// The canonical address of a name, as the transport driver answers it.
#include <cstring>

#include "intl.h"
#include "log.h"
#include "pelkoint.h"

namespace {
const char kSrc[] = "\\dev\\pelko\\src\\paddrc.cpp";
}  // namespace

// Works on a copy because the expansion changes its buffer in place and the input is const. The
// name is expanded before it is formatted.
StatusCode mtd_mtl_addr_canonical(const PStrByte* in, PStrByte* out) {
  PStrByte copy[256];
  std::memcpy(copy, in, static_cast<size_t>(in[0]) + 1);
  pnamExpandName(copy);
  std::string name = pelkoint::fromPStr(copy);
  // Formatting may rewrite the name, so the log keeps the expanded form.
  const std::string given = name;
  if (StatusCode st = pkoapiFormatNcName(name)) {
    logAt(kSrc, __LINE__)(1, nullptr, "mtd_mtl_addr_canonical %s %d", given.c_str(), static_cast<int>(st));
    return logInternalErrorAt(kSrc, __LINE__)(kPkoNoCanonical, nullptr);
  }
  pelkoint::toPStr(name, out);
  return 0;
}

StatusCode pnamCanonicalEqual(const PStrByte* a, const PStrByte* b) {
  PStrByte ca[256], cb[256];
  // A name without a canonical form equals nothing, not even itself.
  if (mtd_mtl_addr_canonical(a, ca) != 0 || mtd_mtl_addr_canonical(b, cb) != 0) return kPkoNamesDiffer;
  return intlCompareP(ca, cb) == 0 ? 0 : kPkoNamesDiffer;
}
