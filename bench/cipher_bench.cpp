// Speed of the ciphers on the path of every read and write of an "e" file:
// filCipher in place over buffers of the sizes the system uses (one 512-byte
// record, the 16 KB copy buffer, the largest single read), each beside a
// memcpy of the same buffer as the yardstick.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cip.h"
#include "fil.h"

namespace {

std::vector<uint8_t> filled(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
}

void BM_FilCipher(benchmark::State& state) {
    auto buf = filled(static_cast<size_t>(state.range(0)));
    uint8_t counter = 0;
    for (auto _ : state) {
        filCipher(1, 0x9E3779B9u, counter, buf.data(), static_cast<uint16_t>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
        counter = static_cast<uint8_t>(counter + 3);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
    auto src = filled(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CipType1(benchmark::State& state) {
    auto buf = filled(static_cast<size_t>(state.range(0)));
    const uint8_t key[] = {10, 'S', 'E', 'C', 'R', 'E', 'T', ' ', 'K', 'E', 'Y'};
    for (auto _ : state) {
        cipEncipherType1(key, buf.data(), static_cast<uint16_t>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_FilCipher)->Arg(512)->Arg(16384)->Arg(65535);
BENCHMARK(BM_Memcpy)->Arg(512)->Arg(16384)->Arg(65535);
BENCHMARK(BM_CipType1)->Arg(512);
