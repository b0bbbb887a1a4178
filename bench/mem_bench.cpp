// Mixed allocate / resize / free workload with about 4000 live blocks, as
// the lists and values of a large mailbox keep them. The same sequence of
// operations runs on the memory manager and on the C++ runtime's allocator.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mem.h"

namespace {

constexpr int kLive = 4000;

struct Rng {
  uint32_t s = 12345;
  uint32_t next() { return s = s * 1103515245u + 12345u; }
  int32_t size() {
    uint32_t r = next() >> 8;
    // Mostly small blocks, some large ones, now and then a segment.
    if (r % 64 == 0) return static_cast<int32_t>(8192 + r % 8192);
    if (r % 32 == 0) return static_cast<int32_t>(r % 4096);
    return static_cast<int32_t>(8 + r % 120);
  }
};

void BM_MemManager(benchmark::State& state) {
  memShutdown();
  memInit();
  Rng rng;
  std::vector<MemHandle> live(kLive);
  for (auto& h : live) h = memNewHandle(static_cast<int16_t>(rng.size()));
  int64_t failed = 0;
  for (auto _ : state) {
    uint32_t r = rng.next();
    MemHandle& h = live[(r >> 4) % kLive];
    switch (r % 3) {
      case 0:
        failed += memSetHandleSize(h, static_cast<int16_t>(rng.size())) != 0;
        break;
      case 1:
        memDisposeHandle(h);
        h = memNewHandle(static_cast<int16_t>(rng.size()));
        failed += h == nullptr;
        break;
      default: {
        uint8_t* p = memLockHandle(h);
        if (p) benchmark::DoNotOptimize(p[0] = 1);
        memUnlockHandle(h);
      }
    }
  }
  // Operations refused for lack of room: the workload must stay inside the
  // manager's limits to be a fair comparison.
  state.counters["failed"] = static_cast<double>(failed);
  for (auto h : live) memDisposeHandle(h);
}
BENCHMARK(BM_MemManager);

void BM_RuntimeAllocator(benchmark::State& state) {
  Rng rng;
  std::vector<void*> live(kLive);
  for (auto& p : live) p = std::malloc(static_cast<size_t>(rng.size()) + 1);
  for (auto _ : state) {
    uint32_t r = rng.next();
    void*& p = live[(r >> 4) % kLive];
    switch (r % 3) {
      case 0:
        p = std::realloc(p, static_cast<size_t>(rng.size()) + 1);
        break;
      case 1:
        std::free(p);
        p = std::malloc(static_cast<size_t>(rng.size()) + 1);
        break;
      default:
        if (p) benchmark::DoNotOptimize(static_cast<uint8_t*>(p)[0] = 1);
    }
  }
  for (auto p : live) std::free(p);
}
BENCHMARK(BM_RuntimeAllocator);

}  // namespace
