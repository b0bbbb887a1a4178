// libFuzzer entry: one message import file per call, read record by record
// with three field names until the end of the file or a failure. Every
// value handed over is freed; the reader must end, read nothing outside the
// file and leave no memory handle behind.
#include <cstdlib>
#include <vector>

#include "fakefile.h"
#include "lst.h"
#include "rulmsgint.h"
#include "util_fuzz.h"

namespace {

bool ready() {
  static const bool done = [] {
    if (memInit() || lstInit() || valInit()) std::abort();
    fstrSetFileOps(&fake::kOps);
    return true;
  }();
  return done;
}

StatusCode takeValue(void* argument, const uint8_t*, AttrValue* value) {
  ++*static_cast<int*>(argument);
  return valFree(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ready();
  fake::state().disk.clear();
  fake::file("IMPORT.TXT").assign(data, data + size);
  ListHandle names = nullptr;
  if (lstCreate(kValText, kLstVariable, 0, &names)) std::abort();
  for (const char* n : {"\x09[Subject]", "\x01x", "\x0a[Priority]"})
    lstInsertPStr(names, -1, reinterpret_cast<const uint8_t*>(n));
  StreamHandle s = 0;
  if (fstrOpen("IMPORT.TXT", "r", nullptr, &s)) std::abort();
  int values = 0;
  // Each record reads at least one character: more calls than bytes means
  // the reader stopped moving.
  for (size_t records = 0; records <= size + 1; ++records) {
    uint16_t fields = 0;
    const StatusCode st = rulReadImportRecord(&s, names, takeValue, &values, &fields);
    if (st) break;
    if (records == size + 1) std::abort();
  }
  fstrClose(&s);
  memDisposeHandle(names);
  fake::state().disk.clear();
  fuzz::checkHandles(data, size, LLVMFuzzerTestOneInput);
  return 0;
}
