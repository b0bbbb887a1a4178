// libFuzzer entry: arbitrary bytes as the synchroniser's VAVUZO.CFG, read
// and summarised as option -D does, on a scratch drive T.
#include <cstdint>
#include <cstring>

#include "vavuzo_fuzz_util.h"

namespace {

int readOne(const uint8_t* data, size_t size) {
  fuzz::writeHost("VAVUZO.CFG", data, size);
  vavuzoFreeConfig();
  VavuzoRun& run = vavuzoRun();
  run.options.download = size > 0 && (data[0] & 1);
  run.options.singleFolder = size > 0 && (data[0] & 2);
  if (vavuzoLoadConfig() == 0) vavuzoShowConfig();
  vavuzoFreeConfig();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::startSynchroniser();
  std::strcpy(vavuzoRun().configPath, "T:\\VAVUZO.CFG");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readOne(data, size);
  fuzz::checkHandles(data, size, readOne);
  return 0;
}
