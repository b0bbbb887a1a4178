// libFuzzer target: the address scanner on any text of up to 4096 bytes,
// with the settings' separator and with one taken from the input; whatever
// it scans is joined and must scan back to the same names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addr.h"
#include "intl.h"
#include "util_fuzz.h"

namespace {

std::vector<std::string> names(ListHandle list) {
  std::vector<std::string> out;
  uint16_t count = 0;
  lstCount(list, &count);
  for (uint16_t k = 0; k < count; ++k) {
    uint8_t p[258] = {};
    uint16_t full = 0;
    if (lstGetEx(list, k, p, sizeof p, &full) == 0) out.emplace_back(reinterpret_cast<const char*>(p + 1), p[0]);
  }
  return out;
}

int runOne(const uint8_t* data, size_t size) {
  PkoSessionState& s = pkoState();
  s.ownGroup = "G";
  s.ownOrg = "O";
  s.apiReady = size & 1;
  MemHandle text = nullptr;
  if (memPtrToHand(data, &text, static_cast<int16_t>(size)) != 0) return 0;
  ListHandle list = nullptr;
  if (pnamParseAddrText(text, &list) == 0) {
    MemHandle joined = nullptr;
    if (addrListToText(list, &joined) == 0) {
      ListHandle back = nullptr;
      if (pnamParseAddrText(joined, &back) != 0 || names(back) != names(list)) std::abort();
      memDisposeHandle(back);
      memDisposeHandle(joined);
    }
    memDisposeHandle(list);
  }
  if (size > 0) {
    const uint8_t sep[2] = {1, data[0]};
    if (pnamScanAddrText(text, &list, sep) == 0) memDisposeHandle(list);
  }
  memDisposeHandle(text);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    memInit();
    intlInit();
    return true;
  }();
  (void)ready;
  if (size > 4096) size = 4096;
  runOne(data, size);
  fuzz::checkHandles(data, size, runOne);
  return 0;
}
