// Body-part streams: reading, writing and a 10-byte overwrite in the middle
// of parts of 1, 10 and 50 MB, in large-chunk mode (4096-byte chunks) and
// outside it (extended mode, 1024-byte chunks), beside a buffered file
// stream doing the same with the same bytes. The mail service's chunk calls
// are served from memory and counted: "calls/MiB" is the chunk calls per
// MiB moved (a read in large-chunk mode makes 256), "calls/op" those of one
// overwrite.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "fstr.h"
#include "mem.h"
#include "pelko.h"
#include "pmsint.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr uint16_t kPiece = 16384;

std::vector<uint8_t> gPart;
size_t gCalls = 0;

StatusCode partSize(const std::string&, const std::string&, uint16_t, uint32_t* size) {
  ++gCalls;
  *size = uint32_t(gPart.size());
  return 0;
}
StatusCode partGet(bool large, const std::string&, const std::string&, uint16_t, uint8_t* buffer, uint16_t chunk,
                   uint16_t* count) {
  ++gCalls;
  const size_t q = large ? 4096 : 1024;
  const size_t at = size_t(chunk) * q;
  *count = at >= gPart.size() ? 0 : uint16_t(std::min(q, gPart.size() - at));
  if (*count) std::memcpy(buffer, gPart.data() + at, *count);
  return 0;
}
// As the service keeps parts: a full chunk keeps what follows, a short one
// ends the part.
StatusCode partStore(bool large, const std::string&, const std::string&, uint16_t, const uint8_t* data,
                     uint16_t length, uint16_t chunk) {
  ++gCalls;
  const size_t q = large ? 4096 : 1024;
  const size_t at = size_t(chunk) * (length == 0 && chunk == 0 ? 0 : q);
  if (at > gPart.size()) return 22;
  if (length == q && at + q <= gPart.size()) {
    std::memcpy(gPart.data() + at, data, length);
    return 0;
  }
  gPart.resize(at);
  gPart.insert(gPart.end(), data, data + length);
  return 0;
}
const PmsChunkOps kChunks = {partSize, partGet, partStore};

struct Setup {
  std::string dir;
  Setup() {
    memInit();
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pmsbenchXXXXXX";
    if (mkdtemp(tmpl.data())) dir = tmpl;
    dos::configure(("T=" + dir).c_str(), "");
    filInit();
    pmsSetChunkOps(&kChunks);
    PkoSessionState& s = pkoState();
    s.apiReady = s.mailAlive = true;
    s.extended = true;
  }
  ~Setup() {
    std::remove((dir + "/PART.DAT").c_str());
    rmdir(dir.c_str());
  }
};
Setup& setup() {
  static Setup s;
  return s;
}

const uint8_t kId[14] = {'M', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'};
std::vector<uint8_t> gData;

void prepare(benchmark::State& state) {
  setup();
  pkoState().mailRevision = state.range(1) ? 9 : 8;
  gData.resize(size_t(state.range(0)) * kMiB);
  for (size_t i = 0; i < gData.size(); ++i) gData[i] = uint8_t('a' + i % 26);
  gPart = gData;
  gCalls = 0;
}
void report(benchmark::State& state, size_t bytes) {
  const double mib = double(bytes) * double(state.iterations()) / double(kMiB);
  state.counters["calls/MiB"] = mib > 0 ? double(gCalls) / mib : 0;
  state.SetBytesProcessed(int64_t(bytes) * int64_t(state.iterations()));
}

void BM_PartRead(benchmark::State& state) {
  prepare(state);
  std::vector<uint8_t> buf(kPiece);
  for (auto _ : state) {
    StreamHandle h = 0;
    if (pmsStreamOpen("General", kId, 1, 1, &h)) return state.SkipWithError("open");
    uint16_t got = 0;
    do pmsStreamRead(&h, buf.data(), kPiece, &got);
    while (got == kPiece);
    pmsStreamClose(&h);
  }
  report(state, gData.size());
}

void BM_PartWrite(benchmark::State& state) {
  prepare(state);
  for (auto _ : state) {
    StreamHandle h = 0;
    if (pmsStreamOpen("General", kId, 1, 2, &h)) return state.SkipWithError("open");
    for (size_t at = 0; at < gData.size(); at += kPiece) {
      uint16_t w = 0;
      pmsStreamWrite(&h, gData.data() + at, uint16_t(std::min<size_t>(kPiece, gData.size() - at)), &w);
    }
    pmsStreamClose(&h);
  }
  if (gPart != gData) state.SkipWithError("part differs");
  report(state, gData.size());
}

void BM_PartOverwrite10(benchmark::State& state) {
  prepare(state);
  for (auto _ : state) {
    StreamHandle h = 0;
    if (pmsStreamOpen("General", kId, 1, 4, &h)) return state.SkipWithError("open");
    pmsStreamSeek(&h, int32_t(gData.size() / 2 + 3), 0);
    uint16_t w = 0;
    pmsStreamWrite(&h, "0123456789", 10, &w);
    pmsStreamClose(&h);
  }
  if (gPart.size() != gData.size()) state.SkipWithError("part size changed");
  // Chunk calls of one overwrite: the size at open, the window read and its stores.
  state.counters["calls/op"] = state.iterations() ? double(gCalls) / double(state.iterations()) : 0;
}

// The anchor: a buffered file stream on the same bytes.
void fileWith(const std::vector<uint8_t>& data) {
  std::FILE* f = std::fopen((setup().dir + "/PART.DAT").c_str(), "wb");
  if (f) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
}

void BM_FileRead(benchmark::State& state) {
  prepare(state);
  fileWith(gData);
  std::vector<uint8_t> buf(kPiece);
  for (auto _ : state) {
    StreamHandle s = 0;
    if (fstrOpen("T:\\PART.DAT", "r", nullptr, &s)) return state.SkipWithError("open");
    uint16_t got = 0;
    do fstrRead(&s, buf.data(), kPiece, &got);
    while (got == kPiece);
    fstrClose(&s);
  }
  state.SetBytesProcessed(int64_t(gData.size()) * int64_t(state.iterations()));
}

void BM_FileWrite(benchmark::State& state) {
  prepare(state);
  for (auto _ : state) {
    StreamHandle s = 0;
    if (fstrOpen("T:\\PART.DAT", "w", nullptr, &s)) return state.SkipWithError("open");
    for (size_t at = 0; at < gData.size(); at += kPiece) {
      uint16_t w = 0;
      fstrWrite(&s, gData.data() + at, uint16_t(std::min<size_t>(kPiece, gData.size() - at)), &w);
    }
    fstrClose(&s);
  }
  state.SetBytesProcessed(int64_t(gData.size()) * int64_t(state.iterations()));
}

void BM_FileOverwrite10(benchmark::State& state) {
  prepare(state);
  fileWith(gData);
  for (auto _ : state) {
    StreamHandle s = 0;
    if (fstrOpen("T:\\PART.DAT", "r+", nullptr, &s)) return state.SkipWithError("open");
    fstrSeek(&s, int32_t(gData.size() / 2 + 3), 0);
    uint16_t w = 0;
    fstrWrite(&s, "0123456789", 10, &w);
    fstrClose(&s);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t mb : {1, 10, 50})
    for (int64_t large : {1, 0}) b->Args({mb, large});
  b->ArgNames({"MB", "L"})->Unit(benchmark::kMillisecond);
}
void fileSizes(benchmark::internal::Benchmark* b) {
  for (int64_t mb : {1, 10, 50}) b->Args({mb, 1});
  b->ArgNames({"MB", "-"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PartRead)->Apply(sizes);
BENCHMARK(BM_FileRead)->Apply(fileSizes);
BENCHMARK(BM_PartWrite)->Apply(sizes);
BENCHMARK(BM_FileWrite)->Apply(fileSizes);
BENCHMARK(BM_PartOverwrite10)->Apply(sizes);
BENCHMARK(BM_FileOverwrite10)->Apply(fileSizes);

}  // namespace
