// The international services against plain byte routines: sorting with the
// locale comparison and searching with the skip table. The character table
// is the built-in one (intlInit is not run), which costs the same per byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "intl.h"

namespace {

// Times two sorts over the same 10,000 strings and two searches over the same 64 KiB text, one of
// each pair through the international services and the other through the C library. Fixed
// generator seeds give both sides of a pair identical bytes. Each string serves both comparisons:
// intlCompareP reads it from the count byte, strcmp from one byte later up to the zero. The sorts
// move pointers and leave the strings in place, so the base vector must outlive them.
std::vector<std::array<uint8_t, 256>> makeStrings() {
  std::mt19937 rng(7);
  std::vector<std::array<uint8_t, 256>> v(10000);
  for (auto& s : v) {
    // Lengths run from 4 to 31, so count, text and terminator fill at most 33 of the 256 bytes.
    size_t n = 4 + rng() % 28;
    s[0] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) s[1 + i] = static_cast<uint8_t>("abcdefgABCDEFG xyz"[rng() % 18]);
    s[1 + n] = 0;  // so strcmp can read the same bytes
  }
  return v;
}

void BM_SortIntlCompare(benchmark::State& state) {
  const auto base = makeStrings();
  for (auto _ : state) {
    // Rebuilt in every iteration because the sort leaves it ordered; both sorts pay this cost
    // inside their timing.
    std::vector<const uint8_t*> p;
    p.reserve(base.size());
    for (auto& s : base) p.push_back(s.data());
    std::sort(p.begin(), p.end(), [](const uint8_t* a, const uint8_t* b) { return intlCompareP(a, b) < 0; });
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_SortIntlCompare);

void BM_SortStrcmp(benchmark::State& state) {
  const auto base = makeStrings();
  for (auto _ : state) {
    std::vector<const char*> p;
    p.reserve(base.size());
    for (auto& s : base) p.push_back(reinterpret_cast<const char*>(s.data() + 1));
    std::sort(p.begin(), p.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_SortStrcmp);

std::string makeText() {
  std::mt19937 rng(11);
  std::string t(65536, ' ');
  for (char& c : t) c = "abcdefghij klmnop"[rng() % 17];
  // Twelve characters replace twelve, so the size stays 65536 and the match starts at 65516. The
  // random text has no capitals, so it cannot hold an earlier match.
  t.replace(t.size() - 20, 12, "Mailbox Door");
  return t;
}

void BM_SearchIntl(benchmark::State& state) {
  const std::string text = makeText();
  uint8_t pattern[] = {12, 'M', 'a', 'i', 'l', 'b', 'o', 'x', ' ', 'D', 'o', 'o', 'r'};
  for (auto _ : state) {
    size_t off = 0;
    benchmark::DoNotOptimize(intlSearch(reinterpret_cast<const uint8_t*>(text.data()), text.size(), pattern, &off));
    benchmark::DoNotOptimize(off);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_SearchIntl);

void BM_SearchMemmem(benchmark::State& state) {
  const std::string text = makeText();
  const char pattern[] = "Mailbox Door";
  for (auto _ : state) {
    benchmark::DoNotOptimize(memmem(text.data(), text.size(), pattern, sizeof pattern - 1));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_SearchMemmem);

}  // namespace
