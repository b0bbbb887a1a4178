// libFuzzer entry: arbitrary bytes read as a rule export file, first
// counted, then imported into a rule database on a scratch drive that is
// made afresh for every input. No handle may outlive the input.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fstr.h"
#include "rule_xfile_engine.h"
#include "util_fuzz.h"

namespace {

bool start() {
  fuzz::mapScratchDrive('T');
  if (!rulxengine::start() || rulInit() || !rulxengine::freshDatabase()) return false;
  std::atexit([] {
    rulShutdown();
    evtTerm();
    rdbClose();
    msTerm();
  });
  return true;
}

void importOnce(const uint8_t* data, size_t size) {
  fuzz::writeHost("IN.RUL", data, size);
  for (uint8_t countOnly : {1, 0}) {
    StreamHandle s = 0;
    if (fstrOpen("T:\\IN.RUL", "r", "", &s)) abort();
    uint16_t items = 0;
    rulImportWithProgress(&s, countOnly, 0, &items, nullptr);
    fstrClose(&s);
  }
  win::test::RecordBoxes({});
}

int entry(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  if (!rulxengine::freshDatabase()) abort();
  importOnce(data, size);
  return 0;
}

}  // namespace

// The first imports grow the name table and the import's caches; a leak is
// an input that loses handles again when it runs once more later.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool up = start();
  if (!up) abort();
  entry(data, size);
  fuzz::checkHandles(data, size, entry);
  return 0;
}
