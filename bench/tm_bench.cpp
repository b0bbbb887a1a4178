// A million time values to local fields and back, with this system's zone and
// rules, beside the C library's localtime_r and mktime under the same zone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "tm.h"

namespace {

// Times four loops over the same million time values: the tm functions and the C library, each
// with and without the way back. Every loop adds up something from its results and hands the sum
// to DoNotOptimize, so the compiler cannot drop the conversions. The tm side is started once by
// startTime, while the library benchmarks set TZ themselves.
constexpr int kValues = 1000000;
// Spread over 1980-2099: about one hour and a quarter apart.
constexpr TimeValue kFirst = 315532800 + 28800;
constexpr TimeValue kStep = 3781;

void startTime() {
    static bool started = false;
    if (!started) {
        tmSetSeams(nullptr);
        tmInit();
        started = true;
    }
}

void BM_tmToFieldsAndBack(benchmark::State& state) {
    startTime();
    for (auto _ : state) {
        uint64_t sum = 0;
        TimeValue v = kFirst;
        for (int i = 0; i < kValues; ++i, v += kStep) {
            DateFields f;
            tmToFields(v, &f);
            TimeValue back = 0;
            tmFromFields(&f, &back);
            sum += back;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_tmToFieldsAndBack)->Unit(benchmark::kMillisecond);

void BM_tmToFields(benchmark::State& state) {
    startTime();
    for (auto _ : state) {
        uint64_t sum = 0;
        TimeValue v = kFirst;
        for (int i = 0; i < kValues; ++i, v += kStep) {
            DateFields f;
            tmToFields(v, &f);
            sum += static_cast<uint64_t>(f.hour);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_tmToFields)->Unit(benchmark::kMillisecond);

void BM_libcLocaltimeAndMktime(benchmark::State& state) {
    // Pacific time, with summer time from the second Sunday in March to the first Sunday in
    // November, both changes at 2:00. tzset is called because localtime_r need not look at TZ
    // itself.
    setenv("TZ", "PST8PDT,M3.2.0/2,M11.1.0/2", 1);
    tzset();
    for (auto _ : state) {
        uint64_t sum = 0;
        std::time_t v = kFirst;
        for (int i = 0; i < kValues; ++i, v += kStep) {
            std::tm tm{};
            localtime_r(&v, &tm);
            // -1 makes mktime work out from the fields whether summer time applies, instead of
            // taking the answer localtime_r left there.
            tm.tm_isdst = -1;
            sum += static_cast<uint64_t>(mktime(&tm));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_libcLocaltimeAndMktime)->Unit(benchmark::kMillisecond);

void BM_libcLocaltime(benchmark::State& state) {
    setenv("TZ", "PST8PDT,M3.2.0/2,M11.1.0/2", 1);
    tzset();
    for (auto _ : state) {
        uint64_t sum = 0;
        std::time_t v = kFirst;
        for (int i = 0; i < kValues; ++i, v += kStep) {
            std::tm tm{};
            localtime_r(&v, &tm);
            sum += static_cast<uint64_t>(tm.tm_hour);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_libcLocaltime)->Unit(benchmark::kMillisecond);

}  // namespace
