// Lookup speed of the resource manager: a map of 40 types with 60 items
// each, every item loaded once, then found again by type and id.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "mem.h"
#include "rsc.h"
#include "rscc.h"

namespace {

// Builds a resource file under /tmp, opens it through the resource manager and times repeated
// rscGetResource calls. makeFile records the type names in gTypes, and BM_GetLoadedResource reads
// that list both to load the items and to pick its lookups, so the file must be built first. The
// loading pass stays outside the timed loop.
std::vector<std::string> gTypes;

std::string makeFile() {
  RsccSource s;
  for (int t = 0; t < 40; ++t) {
    char type[5];
    std::snprintf(type, sizeof type, "T%03d", t);
    gTypes.push_back(type);
    for (int i = 0; i < 60; ++i) {
      RsccResource r;
      for (int k = 0; k < 4; ++k) r.type[static_cast<size_t>(k)] = static_cast<uint8_t>(type[k]);
      // Ids step by 7 from -200 (i = 0) to 213 (i = 59); the lookups below must use the same
      // formula.
      r.id = static_cast<int16_t>(i * 7 - 200);
      r.data = {1, 2, 3, 4};
      s.resources.push_back(r);
    }
  }
  std::vector<std::string> errors;
  std::vector<uint8_t> bytes;
  rsccBuildResourceFile(s, bytes, errors);
  std::string path = "/tmp/rb" + std::to_string(getpid() % 100000) + ".rsc";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

void BM_GetLoadedResource(benchmark::State& state) {
  memInit();
  rscInit();
  std::string path = makeFile();
  int16_t n = -1;
  if (rscOpenFile(path.c_str(), &n) != 0) {
    state.SkipWithError("cannot open the resource file");
    return;
  }
  for (const std::string& t : gTypes)
    for (int i = 0; i < 60; ++i) rscGetResource(t.c_str(), static_cast<int16_t>(i * 7 - 200));
  size_t k = 0;
  for (auto _ : state) {
    // Type and id advance together, so the pairs repeat after 120 steps, the least common multiple
    // of 40 and 60.
    const std::string& t = gTypes[k % gTypes.size()];
    benchmark::DoNotOptimize(rscGetResource(t.c_str(), static_cast<int16_t>((k % 60) * 7 - 200)));
    ++k;
  }
  rscCloseFile(n);
  unlink(path.c_str());
}
BENCHMARK(BM_GetLoadedResource);

}  // namespace
