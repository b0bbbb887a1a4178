// Tiny database speed: 100,000 records of 8 bytes (a 4-byte big-endian key
// and a 4-byte value) in one sorted table with 4096-byte blocks.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "mem.h"
#include "tdb.h"

namespace {

constexpr uint32_t kRecords = 100000;

int16_t compareKeys(uint16_t, const void* k, uint16_t, const void* r) {
    int c = std::memcmp(k, r, 4);
    return static_cast<int16_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
}

struct Bench {
    std::string root;
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    Bench() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tdbbXXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        dos::configure(("T=" + root).c_str(), "");
        dos::selectDisk('T' - 'A');
        filInit();
        logSetEnabled(false);
        memInit();
        tdbTerm();
        tdbPresetCache(0, 0, 16);
        if (tdbInit()) std::abort();
    }
    void open() {
        uint8_t name[] = "\x05" "B.TDB";
        uint32_t rootTable = 0, number = 0;
        if (tdbCreateFile(&file, &rootTable, name, 3, 0, 4096, 0, 0)) std::abort();
        if (tdbCreateTable(file, &table, &number, 0)) std::abort();
    }
    void close() {
        tdbCloseTable(file, table);
        tdbCloseAndRemoveFile(file);
    }
    ~Bench() {
        tdbTerm();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void record(uint32_t key, uint8_t* r) {
    r[0] = uint8_t(key >> 24);
    r[1] = uint8_t(key >> 16);
    r[2] = uint8_t(key >> 8);
    r[3] = uint8_t(key);
    std::memcpy(r + 4, &key, 4);
}

std::vector<uint32_t> keys(bool shuffled) {
    std::vector<uint32_t> k(kRecords);
    std::iota(k.begin(), k.end(), 1u);
    if (shuffled) std::shuffle(k.begin(), k.end(), std::mt19937(42));
    return k;
}

void insertAll(Bench& b, const std::vector<uint32_t>& order) {
    uint8_t r[8];
    for (uint32_t key : order) {
        record(key, r);
        if (tdbInsertByKey(b.file, b.table, compareKeys, r, 8)) std::abort();
    }
}

void BM_InsertAscending(benchmark::State& state) {
    Bench b;
    auto order = keys(false);
    for (auto _ : state) {
        b.open();
        insertAll(b, order);
        b.close();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

void BM_InsertRandom(benchmark::State& state) {
    Bench b;
    auto order = keys(true);
    for (auto _ : state) {
        b.open();
        insertAll(b, order);
        b.close();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

void BM_FindByKey(benchmark::State& state) {
    Bench b;
    b.open();
    insertAll(b, keys(true));
    auto order = keys(true);
    uint8_t r[8], out[8];
    for (auto _ : state) {
        for (uint32_t key : order) {
            record(key, r);
            uint16_t len = 0;
            if (tdbFindByKey(b.file, b.table, compareKeys, r, 4, sizeof out, &len, out)) std::abort();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
    b.close();
}

BENCHMARK(BM_InsertAscending)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindByKey)->Unit(benchmark::kMillisecond);

}  // namespace
