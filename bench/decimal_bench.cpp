// Speed of the decimal operations the rule language runs in its loops
// (sums, averages, rounding) and of decimal text conversion.
#include <benchmark/benchmark.h>

#include "dec.h"
#include "decimal.h"

namespace {

// Times single decimal operations and a conversion to text and back. Operands are parsed from text
// before the loop starts, so parsing costs nothing in the arithmetic figures. Each loop repeats
// one call on unchanged operands and writes to a separate result, which DoNotOptimize keeps the
// compiler from discarding.
DecimalNumber number(const char* text) {
  DecimalNumber d;
  decFromText(text, &d);
  return d;
}

void BM_Add(benchmark::State& state) {
  // The operands have three and seven decimals, so their exact sum, 12345.6780001, spans both
  // scales.
  DecimalNumber a = number("12345.678"), b = number("0.0000001"), out;
  for (auto _ : state) {
    decimal::add(&out, a, b);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Add);

void BM_Multiply(benchmark::State& state) {
  DecimalNumber a = number("1.2345678901234567"), b = number("9.8765432109876543"), out;
  for (auto _ : state) {
    decimal::multiply(&out, a, b);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Multiply);

void BM_DivideLong(benchmark::State& state) {
  DecimalNumber a = number("1000000.5"), out;
  for (auto _ : state) {
    decimal::divideLong(&out, a, 7);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DivideLong);

void BM_Round(benchmark::State& state) {
  DecimalNumber a = number("2.345678901234"), out;
  for (auto _ : state) {
    decimal::round(&out, a, 2);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Round);

void BM_Power(benchmark::State& state) {
  DecimalNumber a = number("1.0001"), out;
  const int16_t n = static_cast<int16_t>(state.range(0));
  for (auto _ : state) {
    decimal::power(&out, a, n);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Power)->Arg(3)->Arg(100)->Arg(-20000);

void BM_TextRoundTrip(benchmark::State& state) {
  DecimalNumber a = number("-123456789.123456789"), back;
  char text[kDecTextMax];
  for (auto _ : state) {
    // The value read back goes to its own variable, so each round converts the same source number.
    decToText(text, sizeof text, &a);
    decFromText(text, &back);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_TextRoundTrip);

}  // namespace
