// File manager speed: 512-byte records written and read back with a seek to
// the recorded position before each one, plain and enciphered, and the
// cipher alone over a 16 KB block.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dosfs.h"
#include "fil.h"

namespace {

// Measures record writes and reads through the file manager, plus the cipher by itself. Each run
// of records gets its own temporary folder as drive T, opens one file in the given mode and
// removes the folder at the end. The plain and enciphered benchmarks differ only in that mode
// string, so the gap between them is the cost of the "e" mode.
std::string makeDrive() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/filbXXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    dos::configure(("T=" + tmpl).c_str(), "");
    dos::selectDisk('T' - 'A');
    filInit();
    return tmpl;
}

void records(benchmark::State& state, const char* mode) {
    std::string root = makeDrive();
    // Set before the file is opened and put back to 0 at the end, so that the next benchmark
    // doesn't inherit it.
    filSetSecurityKey(0x5A5AA5A5);
    FileNumber n = 0;
    if (filOpen("B.DAT", mode, nullptr, &n)) std::abort();
    char rec[512] = {};
    for (auto _ : state) {
        // Offsets run from 0 to 255 * 512 = 130,560, so every iteration rewrites the same 128 KB.
        for (uint32_t i = 0; i < 256; ++i) {
            filSeek(&n, static_cast<int32_t>(i * sizeof rec), 0);
            filWriteExact(&n, rec, sizeof rec);
        }
        for (uint32_t i = 0; i < 256; ++i) {
            filSeek(&n, static_cast<int32_t>(i * sizeof rec), 0);
            filReadExact(&n, rec, sizeof rec);
        }
    }
    // Both passes count: 2 * 256 * 512 = 262,144 bytes an iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 256 * 512);
    filClose(&n);
    filSetSecurityKey(0);
    std::filesystem::remove_all(root);
}

void BM_PlainRecords(benchmark::State& state) { records(state, "w+"); }
void BM_EncipheredRecords(benchmark::State& state) { records(state, "w+e"); }

void BM_Cipher(benchmark::State& state) {
    // Enciphered in place, so each round works on the output of the one before.
    static uint8_t block[16384];
    for (auto _ : state) {
        filCipher(1, 0x12345678, 7, block, sizeof block);
        benchmark::DoNotOptimize(block[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof block);
}

}  // namespace

BENCHMARK(BM_PlainRecords);
BENCHMARK(BM_EncipheredRecords);
BENCHMARK(BM_Cipher);
