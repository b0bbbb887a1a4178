// Typed values in stream form: the values of a 200-attribute message (texts,
// numbers, dates, decimals, long texts, a list) written one after another
// and read back, over the in-memory file of the stream tests.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakefile.h"
#include "val.h"
#include "xfer.h"

namespace {

// Builds 200 typed values, 25 of each of eight kinds chosen by i % 8, and times writing them to
// M.DAT and reading them back, both through valXferTyped. Memory and values are initialised first,
// and a fake::Scope is held while the file is in use. The sizes valXferTyped reports are summed,
// so the results can be shown as throughput. Values are passed to valFree when they are done with.
std::vector<AttrValue> message() {
  std::vector<AttrValue> values(200);
  for (int i = 0; i < 200; ++i) {
    AttrValue& v = values[size_t(i)];
    switch (i % 8) {
      case 0: valSetLong(&v, i * 1000); break;
      case 1: {
        uint8_t t[256];
        std::string s = "Attribute text number " + std::to_string(i);
        // A counted text: the length goes in byte 0 and the characters follow. The longest, for i
        // = 193, has 25 characters.
        t[0] = uint8_t(s.size());
        std::memcpy(t + 1, s.data(), s.size());
        valSetText(&v, t);
        break;
      }
      case 2: valSetTime(&v, kValDateTime, 1700000000 + i); break;
      case 3: valSetBool(&v, i & 1); break;
      case 4: {
        std::string body(1024, char('a' + i % 26));
        valSetLongText(&v, body.data(), body.size());
        break;
      }
      case 5: {
        decimal::DecimalNumber d = decimal::fromLong(i);
        valSetDecimal(&v, d);
        break;
      }
      case 6: {
        ListHandle l = nullptr;
        lstCreate(0, 4, 0, &l);
        for (int k = 0; k < 8; ++k) {
          uint8_t b[4];
          valPut32(b, uint32_t(k));
          lstInsert(l, -1, b, 4);
        }
        valSetList(&v, l);
        break;
      }
      default: {
        uint8_t t[256] = {9, 'a', '@', 'b', '.', 'e', 'x', 'a', 'm', 'p'};
        valSetText(&v, t, kValAddress);
        break;
      }
    }
  }
  return values;
}

void BM_WriteMessageValues(benchmark::State& state) {
  memInit();
  valInit();
  fake::Scope scope;
  std::vector<AttrValue> values = message();
  size_t bytes = 0;
  for (auto _ : state) {
    StreamHandle s = 0;
    if (fstrOpen("M.DAT", "w", nullptr, &s) != 0) {
      state.SkipWithError("open");
      break;
    }
    for (AttrValue& v : values) {
      uint16_t n = 0;
      valXferTyped(&s, &v, kXferWrite, &n);
      bytes += n;
    }
    fstrClose(&s);
  }
  // bytes has grown over all passes, which is the total the library expects here.
  state.SetBytesProcessed(int64_t(bytes));
  for (AttrValue& v : values) valFree(&v);
}
BENCHMARK(BM_WriteMessageValues);

void BM_ReadMessageValues(benchmark::State& state) {
  memInit();
  valInit();
  fake::Scope scope;
  std::vector<AttrValue> values = message();
  StreamHandle s = 0;
  fstrOpen("M.DAT", "w", nullptr, &s);
  for (AttrValue& v : values) valXferTyped(&s, &v, kXferWrite, nullptr);
  fstrClose(&s);
  // The originals can go before the timed loop, since the reads fill a new value each time.
  for (AttrValue& v : values) valFree(&v);
  size_t bytes = 0;
  for (auto _ : state) {
    if (fstrOpen("M.DAT", "r", nullptr, &s) != 0) {
      state.SkipWithError("open");
      break;
    }
    // The values stand one after another in the file, so the reads must match the 200 writes in
    // number.
    for (int i = 0; i < 200; ++i) {
      AttrValue v;
      uint16_t n = 0;
      if (valXferTyped(&s, &v, kXferRead, &n) != 0) {
        state.SkipWithError("read");
        break;
      }
      bytes += n;
      // Freed inside the timed loop, so the figure for reading includes releasing each value.
      valFree(&v);
    }
    fstrClose(&s);
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ReadMessageValues);

}  // namespace
