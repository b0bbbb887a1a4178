// libFuzzer target: a received message's body-part descriptors (up to 11 of
// 144 bytes, any bytes at all) made into unique local attachment names, as
// the receive side does before it copies the parts; when a name changed,
// every descriptor must carry its own index.
#include <cstdlib>
#include <cstring>
#include <string>

#include "deroz.h"
#include "log.h"
#include "ms.h"
#include "pelko_fuzz_util.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "util_fuzz.h"

namespace {

bool gReady = false;

StatusCode normalizePath(const uint8_t* path, uint8_t* out) {
  const std::string text(reinterpret_cast<const char*>(path + 1), path[0]);
  mtlNormalizePath(text.c_str(), out);
  return 0;
}

bool setUp() {
  if (!pelkofuzz::startCore(false, false)) return false;
  MsHooks hooks = *msHooks();
  hooks.normalizePath = normalizePath;
  msSetHooks(&hooks);
  return true;
}

int entry(const uint8_t* data, size_t size) {
  if (!gReady) gReady = setUp();
  if (!gReady) return 0;
  std::vector<pko::BodyPartInfo> parts;
  for (size_t at = 1; at + pko::kBodyPartInfoSize <= size && parts.size() < pko::kMaxBodyParts;
       at += pko::kBodyPartInfoSize) {
    pko::BodyPartInfo p{};
    std::memcpy(p.data(), data + at, p.size());
    parts.push_back(p);
  }
  // The count the service gives may exceed the descriptors it handed over.
  const uint16_t count = size ? uint16_t(data[0] % 14) : 0;
  bool changed = false;
  if (pkorecvUniquePartNames(parts, count, &changed) != 0) std::abort();
  const size_t n = std::min<size_t>(count, parts.size());
  for (size_t i = 0; i < n; ++i)
    if (changed && parts[i][1] != uint8_t(i)) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gReady = setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  entry(data, size);
  fuzz::checkHandles(data, size, entry);
  return 0;
}
