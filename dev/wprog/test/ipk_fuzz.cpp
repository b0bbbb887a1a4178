// The network address book's record reader on any bytes: the check of the
// whole record and the walk of its entries must agree, and neither may read
// outside the record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lst.h"
#include "mem.h"
#include "prgimppk.h"
#include "util_fuzz.h"

namespace {

int readRecord(const uint8_t* data, size_t size) {
  if (size > kIpkAssocMax) return 0;
  // An exact copy, so that a read past the end is caught.
  std::vector<uint8_t> record(data, data + size);
  const bool whole = ipkCheckAddressRecord(record.data(), record.size()) == 0;
  for (uint32_t index = 0; index < 600; ++index) {
    ListHandle members = nullptr;
    if (lstCreate(4, kLstVariable, 0, &members) != 0) break;
    PStrByte name[256] = {};
    uint8_t end = 0;
    const StatusCode st = ipkNextAddressEntry(record.data(), record.size(), index, name, members, &end);
    memDisposeHandle(members);
    if (st != 0 && whole) __builtin_trap();  // a record found whole reads whole
    if (st != 0 || end) break;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    memInit();
    lstInit();
    return true;
  }();
  (void)ready;
  readRecord(data, size);
  fuzz::checkHandles(data, size, readRecord);
  return 0;
}
