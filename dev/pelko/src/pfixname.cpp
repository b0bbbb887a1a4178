// A name typed into an address, as it is stored: completed to its full
// form unless the name cache knows it as a directory-assistance inclusion.
#include <cstring>

#include "log.h"
#include "pelkoint.h"

namespace {
const char kSrc[] = "\\dev\\pelko\\src\\pfixname.cpp";
constexpr uint8_t kClassInclusion = 6;
}  // namespace

void pnamFixName(const PStrByte* name, char out[256]) {
  const std::string typed = pelkoint::fromPStr(name);
  std::memcpy(out, typed.c_str(), typed.size() + 1);
  char text[kNameCacheTextMax + 1] = {};
  uint8_t nameClass = 0;
  const StatusCode st = pnamCacheClass(out, text, &nameClass);
  if (st != 0 && st != kPkoNotFound) {
    logAt(kSrc, __LINE__)(1, nullptr, "Error Code %d", static_cast<int>(st));
    return;
  }
  if (st == 0 && nameClass == kClassInclusion) return;
  PStrByte full[256];
  pelkoint::toPStr(typed, full);
  pnamExpandName(full);
  const std::string expanded = pelkoint::fromPStr(full);
  std::memcpy(out, expanded.c_str(), expanded.size() + 1);
}
