// A million 4-byte fields through a buffered file stream (field transfer)
// beside fwrite/fread of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "dosfs.h"
#include "xfer.h"

namespace {

// Compares moving 32-bit fields one at a time through the stream layer with doing so through
// stdio. Each benchmark holds a TempDir for its whole run, which supplies drive T for the streams
// and the current directory for the stdio files. The read benchmarks first write their file
// outside the timed loop. Rates are in fields, so the two sides compare directly.
constexpr int kFields = 1000000;

// Works in a fresh temporary directory (drive T for the streams), removed at the end.
struct TempDir {
    // Empty when a set-up step failed; the destructor then returns at once.
    std::string path;
    // Where the process was before, so that the destructor can go back.
    std::string old;
    TempDir() {
        memInit();  // the stream buffers come from the memory manager
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) old = cwd;
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fstrbenchXXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
        if (!path.empty() && chdir(path.c_str()) != 0) path.clear();
        // Drive T is the temporary directory.
        if (!path.empty() && dos::configure(("T=" + path).c_str(), "") != 0) path.clear();
    }
    // The order matters: drive T is dropped first, then the files are deleted, because rmdir takes
    // only an empty directory. The process steps out of the directory before it is removed. A
    // benchmark makes just one of the two files, so the result of each remove is ignored.
    ~TempDir() {
        if (path.empty()) return;
        dos::configure("C=/", "");
        std::remove((path + "/FIELDS.DAT").c_str());
        std::remove((path + "/STDIO.DAT").c_str());
        if (!old.empty() && chdir(old.c_str()) != 0) return;
        rmdir(path.c_str());
    }
};

void BM_StreamWriteFields(benchmark::State& state) {
    TempDir dir;
    for (auto _ : state) {
        StreamHandle s = 0;
        // Reopening with "w" starts the file over, so each iteration writes 4,000,000 bytes rather
        // than adding to the last.
        if (fstrOpen("T:\\FIELDS.DAT", "w", nullptr, &s) != 0) {
            state.SkipWithError("cannot open the stream");
            return;
        }
        for (uint32_t i = 0; i < kFields; ++i) {
            uint32_t v = i;
            xferFile32(&s, &v, kXferWrite, nullptr);
        }
        // Closing is inside the timing, so fields still held in the buffer are paid for as well.
        fstrClose(&s);
    }
    state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_StreamWriteFields)->Unit(benchmark::kMillisecond);

void BM_StreamReadFields(benchmark::State& state) {
    TempDir dir;
    StreamHandle s = 0;
    if (fstrOpen("T:\\FIELDS.DAT", "w", nullptr, &s) != 0) {
        state.SkipWithError("cannot open the stream");
        return;
    }
    // Fills the file once; the loop below only reads it.
    for (uint32_t i = 0; i < kFields; ++i) xferFile32(&s, &i, kXferWrite, nullptr);
    fstrClose(&s);
    for (auto _ : state) {
        if (fstrOpen("T:\\FIELDS.DAT", "r", nullptr, &s) != 0) {
            state.SkipWithError("cannot open the stream");
            return;
        }
        // Needs 64 bits: the values 0 to 999,999 add up to 499,999,500,000. Using the sum keeps
        // the reads from being optimised away.
        uint64_t sum = 0;
        for (int i = 0; i < kFields; ++i) {
            uint32_t v = 0;
            xferFile32(&s, &v, kXferRead, nullptr);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
        fstrClose(&s);
    }
    state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_StreamReadFields)->Unit(benchmark::kMillisecond);

void BM_StdioWriteFields(benchmark::State& state) {
    TempDir dir;
    for (auto _ : state) {
        // The bare name lands in the temporary directory because TempDir made it the current one.
        FILE* f = std::fopen("STDIO.DAT", "wb");
        if (!f) {
            state.SkipWithError("cannot open the file");
            return;
        }
        for (uint32_t i = 0; i < kFields; ++i) {
            uint8_t b[4];
            // Each field is turned into bytes and written by its own call, to match the
            // field-by-field work of the stream side.
            lePutU32(b, i);
            std::fwrite(b, 1, 4, f);
        }
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_StdioWriteFields)->Unit(benchmark::kMillisecond);

void BM_StdioReadFields(benchmark::State& state) {
    TempDir dir;
    FILE* f = std::fopen("STDIO.DAT", "wb");
    if (!f) {
        state.SkipWithError("cannot open the file");
        return;
    }
    for (uint32_t i = 0; i < kFields; ++i) {
        uint8_t b[4];
        lePutU32(b, i);
        std::fwrite(b, 1, 4, f);
    }
    std::fclose(f);
    for (auto _ : state) {
        f = std::fopen("STDIO.DAT", "rb");
        uint64_t sum = 0;
        for (int i = 0; i < kFields; ++i) {
            uint8_t b[4];
            // A short read adds nothing, so leftover bytes never enter the sum.
            if (std::fread(b, 1, 4, f) == 4) sum += leGetU32(b);
        }
        benchmark::DoNotOptimize(sum);
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_StdioReadFields)->Unit(benchmark::kMillisecond);

}  // namespace
