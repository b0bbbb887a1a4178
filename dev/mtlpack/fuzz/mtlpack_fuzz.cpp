// libFuzzer entry: one received packed-attributes file per call.
#include <cstdio>
#include <cstdlib>

#include "fake_message.h"

// Feeds each input to the unpacker through a fake message set up once per process, and aborts when
// a complaint comes back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    fakeSetUp(fakeStandardAttrs());
    return true;
  }();
  (void)ready;
  const std::string why = fakeUnpackOne(data, size);
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}
