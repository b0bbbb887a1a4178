// Sort and find on 10,000-element lists: fixed-size longs (typed comparison)
// and variable-size raw texts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "lst.h"
#include "xfer.h"

namespace {

// Times sorting, finding and searching on lists of 10,000 elements whose values come from one
// fixed shuffled sequence. Two builders turn that sequence into a list of 4-byte numbers or of
// zero-terminated texts of differing length. The sorts of shuffled lists work on a new duplicate
// of an unsorted master in each iteration, while the other benchmarks sort their list once before
// the timed loop. Each run calls memInit before it builds a list and disposes of the list at the
// end.
constexpr int kCount = 10000;

std::vector<uint32_t> shuffled() {
    std::vector<uint32_t> v(kCount);
    // 100003 is prime and greater than kCount, so the values are all different: i = 13 gives
    // 102947 % 100003 = 2944.
    for (int i = 0; i < kCount; ++i) v[size_t(i)] = uint32_t(i * 7919u % 100003u);
    std::mt19937 rng(42);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

ListHandle fixedList() {
    ListHandle l = nullptr;
    lstCreate(0, 0, 0, &l);
    for (uint32_t v : shuffled()) {
        uint8_t b[4];
        lePutU32(b, v);
        lstInsert(l, -1, b, 4);
    }
    return l;
}

ListHandle variableList() {
    ListHandle l = nullptr;
    lstCreate(7, -1, 0, &l);
    for (uint32_t v : shuffled()) {
        char text[32];
        // Multiples of 3 get the suffix: 7919 gives "name-7919", 23757 gives
        // "name-23757-long-suffix". The longest text, with six digits, takes 24 bytes with its
        // terminator.
        int n = std::snprintf(text, sizeof text, "name-%u%s", v, v % 3 ? "" : "-long-suffix");
        lstInsert(l, -1, text, uint16_t(n + 1));  // with its terminator, for byText
    }
    return l;
}

int byText(ListHandle, const uint8_t* element, const void* key) {
    return std::strcmp(reinterpret_cast<const char*>(element), static_cast<const char*>(key));
}

// Takes the builder and not a finished list, because memInit has to run before the list is made.
void sortBench(benchmark::State& state, ListHandle (*make)()) {
    memInit();
    ListHandle master = make();
    for (auto _ : state) {
        state.PauseTiming();
        ListHandle l = nullptr;
        // The sort works in place, so each iteration needs its own unsorted copy; copying and
        // disposal stay outside the timing.
        lstDuplicate(&l, master);
        state.ResumeTiming();
        lstSort(l, kLstAscending);
        state.PauseTiming();
        memDisposeHandle(l);
        state.ResumeTiming();
    }
    memDisposeHandle(master);
}

void BM_SortFixed(benchmark::State& state) { sortBench(state, fixedList); }
BENCHMARK(BM_SortFixed)->Unit(benchmark::kMillisecond);

void BM_SortVariable(benchmark::State& state) { sortBench(state, variableList); }
BENCHMARK(BM_SortVariable)->Unit(benchmark::kMillisecond);

void BM_SortSorted(benchmark::State& state) {
    memInit();
    ListHandle l = fixedList();
    lstSort(l, kLstAscending);
    for (auto _ : state) lstSort(l, kLstAscending);  // one pass
    memDisposeHandle(l);
}
BENCHMARK(BM_SortSorted)->Unit(benchmark::kMicrosecond);

void BM_FindFixed(benchmark::State& state) {
    memInit();
    ListHandle l = fixedList();
    lstSort(l, kLstAscending);
    // The same seed gives the same values again, so each key is in the list, and the keys come in
    // shuffled order.
    auto keys = shuffled();
    for (auto _ : state) {
        for (uint32_t k : keys) {
            uint8_t b[4];
            lePutU32(b, k);
            int32_t at = 0;
            lstFind(l, kLstAscending, b, 4, -1, &at);
            benchmark::DoNotOptimize(at);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCount);
    memDisposeHandle(l);
}
BENCHMARK(BM_FindFixed)->Unit(benchmark::kMillisecond);

void BM_SearchVariable(benchmark::State& state) {
    memInit();
    ListHandle l = variableList();
    lstSort(l, kLstAscending);
    // Zero-terminated keys compare like the elements' leading texts.
    std::vector<std::vector<char>> keys;
    for (uint32_t v : shuffled()) {
        char text[32];
        std::snprintf(text, sizeof text, "name-%u%s", v, v % 3 ? "" : "-long-suffix");
        // The + 1 copies the terminator too, since byText hands the key to strcmp.
        keys.emplace_back(text, text + std::strlen(text) + 1);
    }
    for (auto _ : state) {
        for (const auto& k : keys) {
            int32_t at = 0;
            lstSearch(l, byText, k.data(), true, true, &at, nullptr);
            benchmark::DoNotOptimize(at);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCount);
    memDisposeHandle(l);
}
BENCHMARK(BM_SearchVariable)->Unit(benchmark::kMillisecond);

void BM_FindVariableLinear(benchmark::State& state) {
    memInit();
    ListHandle l = variableList();
    lstSort(l, kLstAscending);
    // No element equals this key: 99991 would need i = 32202 in shuffled, and the length passed
    // below leaves out the terminator that the stored texts carry.
    const char* key = "name-99991";
    for (auto _ : state) {
        int32_t at = 0;
        lstFind(l, kLstAscending, key, uint16_t(std::strlen(key)), -1, &at);
        benchmark::DoNotOptimize(at);
    }
    memDisposeHandle(l);
}
BENCHMARK(BM_FindVariableLinear)->Unit(benchmark::kMicrosecond);

}  // namespace
