// Folder views over the network stand-in: on a seeded folder of 10,000
// unread messages, GetSummaryByIndex at every position (windows of 30, 334
// listing calls) and slot 10's id list (pages of 200, 50 listing calls),
// each beside the bare stand-in listing of the same pages, and the bare
// listing's page at 1,000 and 10,000 messages. "calls" counts the listing
// calls of one run. The file store's open of a 10,000-message folder is
// BM_OpenFolder of msf_bench.
//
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

#include <filesystem>

#include "attr.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "modreg.h"
#include "nmt.h"
#include "pelko.h"
#include "pelkoint.h"
#include "pko.h"
#include "pmsint.h"
#include "rsc.h"
#include "rsc_host_files.h"
#include "tm.h"
#include "val.h"
#include "pelko_bench_util.h"

namespace {

// Measures streams over a message's body part and listings of a folder of 10,000 messages. For the
// streams, chunk functions over one global byte vector stand in for the service; prepare refills
// that vector and clears the call counter before each run, and the file benchmarks move the same
// bytes through T:\PART.DAT. For the listings, a service is seeded once, and the calls made by the
// adapter are read from the service's own counter, beside loops that call the listing directly.
// Both set-ups are made at first use and change the shared session state; the stream benchmarks
// are registered first and so run first.
constexpr size_t kMiB = 1024 * 1024;
// One call moves 4 large chunks or 16 small ones. All part sizes are multiples of it, so writes
// never end in a short piece.
constexpr uint16_t kPiece = 16384;

// The one part that the chunk functions serve, whatever folder, message and part number they are
// given.
std::vector<uint8_t> gPart;
size_t gCalls = 0;

// Asking for the size counts as a chunk call too, so each open that asks adds to the reported
// figures.
StatusCode partSize(const std::string&, const std::string&, uint16_t, uint32_t* size) {
  ++gCalls;
  *size = uint32_t(gPart.size());
  return 0;
}
StatusCode partGet(bool large, const std::string&, const std::string&, uint16_t, uint8_t* buffer, uint16_t chunk,
                   uint16_t* count) {
  ++gCalls;
  const size_t q = large ? 4096 : 1024;
  // The chunk number is widened before the multiplication, as the offset outgrows 16 bits. The
  // number itself fits: 50 MB in chunks of 1024 bytes needs 51,200. In a 1 MiB part, large chunk
  // 255 starts at 1,044,480 and is full, and chunk 256 gives a count of 0, which marks the end.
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
  // A chunk that starts behind the end would leave a gap, so it is refused. One that starts
  // exactly at the end is allowed and appends.
  if (at > gPart.size()) return 22;
  // A full chunk that lies wholly inside the part is replaced in place: large chunk 128 changes
  // bytes 524,288 to 528,383 and nothing after them.
  if (length == q && at + q <= gPart.size()) {
    std::memcpy(gPart.data() + at, data, length);
    return 0;
  }
  // All other stores make the data the new tail. At the end of the part the resize changes nothing
  // and the chunk is appended; further in, whatever followed the offset is dropped, and a length
  // of 0 just cuts.
  gPart.resize(at);
  gPart.insert(gPart.end(), data, data + length);
  return 0;
}
const PmsChunkOps kChunks = {partSize, partGet, partStore};

// What the stream benchmarks need: memory manager, file layer, chunk functions and a session
// state, with no login and no service.
struct Setup {
  std::string dir;
  Setup() {
    memInit();
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pmsbenchXXXXXX";
    if (mkdtemp(tmpl.data())) dir = tmpl;
    // Drive T is the temporary directory, so T:\PART.DAT in the stream calls and dir + "/PART.DAT"
    // in fileWith are the same file.
    dos::configure(("T=" + dir).c_str(), "");
    filInit();
    pmsSetChunkOps(&kChunks);
    PkoSessionState& s = pkoState();
    // No login takes place here, so the session is marked as ready and alive by hand.
    s.apiReady = s.mailAlive = true;
    s.extended = true;
  }
  ~Setup() {
    // The file goes first, because rmdir removes only an empty directory.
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

// Starts each run from the same state. The first argument is the size in MiB, the second the chunk
// mode. The library may call a benchmark several times with different iteration counts, and
// clearing gCalls here keeps the counter in step with state.iterations().
void prepare(benchmark::State& state) {
  setup();
  // The session's revision selects the chunk mode: 9 for chunks of 4096 bytes, 8 for chunks of
  // 1024.
  pkoState().mailRevision = state.range(1) ? 9 : 8;
  gData.resize(size_t(state.range(0)) * kMiB);
  for (size_t i = 0; i < gData.size(); ++i) gData[i] = uint8_t('a' + i % 26);
  // gData stays untouched as the reference, while the streams work on the copy in gPart.
  gPart = gData;
  gCalls = 0;
}
void report(benchmark::State& state, size_t bytes) {
  // The bytes of all iterations, to match gCalls, which also runs over all of them: 768 calls in 3
  // iterations over 1 MiB give 256 per MiB.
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
    // A short piece ends the loop. As the sizes are multiples of kPiece, the last full piece is
    // followed by one more read that gets 0 bytes.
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
      // Pieces are handed over in order from offset 0, and the stream cuts them into chunks of the
      // current mode.
      pmsStreamWrite(&h, gData.data() + at, uint16_t(std::min<size_t>(kPiece, gData.size() - at)), &w);
    }
    pmsStreamClose(&h);
  }
  // Compared after the loop, so that checking up to 50 MB stays out of the timing.
  if (gPart != gData) state.SkipWithError("part differs");
  report(state, gData.size());
}

void BM_PartOverwrite10(benchmark::State& state) {
  prepare(state);
  for (auto _ : state) {
    StreamHandle h = 0;
    if (pmsStreamOpen("General", kId, 1, 4, &h)) return state.SkipWithError("open");
    // The 3 moves the write off a chunk boundary. In a 1 MiB part it starts at 524,291, which is
    // byte 3 of its chunk in either mode, and the ten bytes end inside that same chunk.
    pmsStreamSeek(&h, int32_t(gData.size() / 2 + 3), 0);
    uint16_t w = 0;
    pmsStreamWrite(&h, "0123456789", 10, &w);
    pmsStreamClose(&h);
  }
  // Only the size can be compared with gData, because the ten digits are meant to differ from it.
  // A store that cut the part behind the overwritten chunk would show here.
  if (gPart.size() != gData.size()) state.SkipWithError("part size changed");
  // Chunk calls of one overwrite: the size at open, the window read and its stores.
  state.counters["calls/op"] = state.iterations() ? double(gCalls) / double(state.iterations()) : 0;
}

// The anchor: a buffered file stream on the same bytes.
void fileWith(const std::vector<uint8_t>& data) {
  // Writes through the C library and the host path, so that preparing the file does not use the
  // stream layer being measured.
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
    // The same loop and piece size as in BM_PartRead, so the two differ just in the stream
    // beneath.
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
    // The same offset as in BM_PartOverwrite10; opening and closing are timed in both.
    fstrSeek(&s, int32_t(gData.size() / 2 + 3), 0);
    uint16_t w = 0;
    fstrWrite(&s, "0123456789", 10, &w);
    fstrClose(&s);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  // Gives six runs, each size first with large chunks and then with small ones.
  for (int64_t mb : {1, 10, 50})
    for (int64_t large : {1, 0}) b->Args({mb, large});
  b->ArgNames({"MB", "L"})->Unit(benchmark::kMillisecond);
}
void fileSizes(benchmark::internal::Benchmark* b) {
  // The file stream has no chunk mode, but prepare reads a second argument, so a fixed 1 is
  // passed.
  for (int64_t mb : {1, 10, 50}) b->Args({mb, 1});
  b->ArgNames({"MB", "-"})->Unit(benchmark::kMillisecond);
}

// Part and file benchmarks are registered in turns, so each part result is printed just before its
// file counterpart.
BENCHMARK(BM_PartRead)->Apply(sizes);
BENCHMARK(BM_FileRead)->Apply(fileSizes);
BENCHMARK(BM_PartWrite)->Apply(sizes);
BENCHMARK(BM_FileWrite)->Apply(fileSizes);
BENCHMARK(BM_PartOverwrite10)->Apply(sizes);
BENCHMARK(BM_FileOverwrite10)->Apply(fileSizes);


// ---- folder views over the stand-in -------------------------------------------------------

constexpr uint32_t kBig = 10000, kSmall = 1000;
using pelkobench::kAnn;  // kBig messages, logged in through the adapter
using pelkobench::kBob;  // kSmall messages
// Code below passes kViewColumns + 4 as the end of this table, so its length and those bounds have
// to change together.
const uint16_t kViewColumns[] = {20, 3, 18, 2};


// The seeded service with two users, and the folder that the adapter's calls are given. ok becomes
// true only when every step has succeeded, and the benchmarks test it first.
struct Net {
  std::string dir, root, drive;
  FolderBlock folder;
  PmsFolderObject object;
  uint16_t bob = 0;
  bool ok = false;
  Net() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pkoviewXXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    root = dir + "/net";
    drive = dir + "/drive";
    const uint8_t ann[4] = {3, 'A', 'n', 'n'};
    if (!pelkobench::startAdapter(drive, root, dir + "/omail.log", kAnn, ann)) return;
    valInit();
    nmtInit(1);
    attrInit(0);
    pkoState().extended = true;
    const PkoSessionState& s = pkoState();
    if (pmsFolderDbOpen(s.session, s.mailbox, s.savedLogin)) return;
    pmsQueryCacheInit();
    if (pko::adminSeedMessages(kAnn, "General", kBig, "Note", nullptr)) return;
    if (pko::adminSeedMessages(kBob, "General", kSmall, "Note", nullptr)) return;
    uint16_t rev = 0;
    // The adapter is logged in as kAnn, so the session for kBob is started directly at the
    // service, and its number is kept for BM_BarePage.
    if (pko::PkoStartMailSession(kBob, "MAILSVC@Servers@Net", rev, bob)) return;
    // The folder object is filled in by hand, not by opening the folder, so its counts have to
    // agree with the seeding above: kBig messages, all unread.
    object.ref = FolderRef{1, kPmsStoreKind};
    object.messages = uint16_t(kBig);
    object.unread = uint16_t(kBig);
    folder.ref = object.ref;
    // Points into this same Net, so a Net must not be copied or moved; net() keeps the one
    // instance in place.
    folder.storeData = &object;
    ok = true;
  }
  ~Net() {
    std::error_code ec;
    // dir is still empty if the temporary directory could not be made, and then there is nothing
    // to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};
Net& net() {
  static Net n;
  return n;
}

// The stand-in's columns for the adapter's attributes, as the adapter asks for them.
std::vector<pko::ListColumn> columnsOf(const std::vector<uint16_t>& attrs) {
  std::vector<pko::ListColumn> out;
  for (uint16_t a : attrs) {
    std::string ident;
    uint16_t type = 0, maxLength = 0;
    // An attribute without a field in the service is left out, so the result can be shorter than
    // the input.
    if (pmsAttrToField(a, &ident, &type, &maxLength)) continue;
    pko::ListColumn c;
    c.type = uint8_t(type);
    c.ident = ident;
    // The 16-bit limit 0xFFFF becomes the 32-bit 0xFFFFFFFF; other limits keep their value.
    c.maxLength = maxLength == 0xFFFF ? 0xFFFFFFFFu : maxLength;
    out.push_back(c);
  }
  return out;
}

void reportCalls(benchmark::State& state, size_t calls) {
  // Averages over the iterations, so the figure does not depend on how many the library chose to
  // run.
  state.counters["calls"] = state.iterations() ? double(calls) / double(state.iterations()) : 0;
}

void BM_ViewEveryPosition(benchmark::State& state) {
  Net& n = net();
  if (!n.ok) return state.SkipWithError("set-up");
  ListHandle keys = nullptr, cols = nullptr;
  lstCreate(kLstRawType, 3, 0, &keys);
  const uint8_t key[3] = {18, 0, 0};
  lstInsert(keys, -1, key, 3);
  lstCreate(kLstRawType, 2, 0, &cols);
  for (uint16_t a : kViewColumns) {
    // Attribute numbers go into the list as two bytes, low byte first, to match the element size
    // of 2 given to lstCreate.
    const uint8_t b[2] = {uint8_t(a), uint8_t(a >> 8)};
    lstInsert(cols, -1, b, 2);
  }
  size_t calls = 0;
  for (auto _ : state) {
    // Each iteration makes a new view, so it cannot be served from pages that the previous one
    // fetched.
    if (pmsFolderViewCreate(3, "General", keys, cols, &n.object.views[0])) return state.SkipWithError("view");
    // Taken after the view is made, so the difference below holds only the listing calls caused by
    // reading the summaries.
    const size_t before = pko::callCount("PkoExtListMailMsgs");
    for (uint32_t p = 0; p < kBig; ++p) {
      MessageSummary sum;
      if (pmsGetSummaryByIndex(&n.folder, nullptr, p, &sum)) return state.SkipWithError("summary");
    }
    calls += pko::callCount("PkoExtListMailMsgs") - before;
    pmsFolderViewFree(n.object.views[0]);
    // The folder object is shared by later runs and benchmarks, so it must not keep a pointer to
    // the freed view.
    n.object.views[0] = nullptr;
  }
  memDisposeHandle(keys);
  memDisposeHandle(cols);
  reportCalls(state, calls);
}

// The same pages straight from the stand-in, asked as the view asks them:
// from the second page on, anchored at the previous page's last message and
// one entry longer (the anchor comes back first).
void BM_BareEveryPosition(benchmark::State& state) {
  Net& n = net();
  if (!n.ok) return state.SkipWithError("set-up");
  const PkoSessionState& s = pkoState();
  const auto columns = columnsOf({kViewColumns, kViewColumns + 4});
  size_t calls = 0;
  for (auto _ : state) {
    // Each iteration begins without an anchor, since its first page starts at the top of the
    // folder.
    std::string anchor;
    for (uint32_t p = 0; p < kBig; p += 30) {
      uint32_t word = 0, total = 0;
      uint16_t got = 0;
      std::vector<pko::ListResult> page;
      // With p = 30 the anchor is message 29, so 31 entries are needed to reach message 59, which
      // anchors the next page. The last page, at 9990, returns 11 entries.
      const uint16_t count = anchor.empty() ? 30 : 31;
      // Besides the status, this checks that the page has entries and begins with the anchor;
      // page.back() below relies on the first of these.
      if (pko::PkoExtListMailMsgs(s.session, s.savedLogin, "General", anchor, columns, p, count, word,
                                  pko::kListAllByDate, got, total, page) ||
          page.empty() || (!anchor.empty() && page.front().id != anchor))
        return state.SkipWithError("listing");
      anchor = page.back().id;
      // Counted by hand, as the loop makes each call itself; the view benchmarks have to ask the
      // service's counter.
      ++calls;
    }
  }
  reportCalls(state, calls);
}

void BM_ViewSlot10(benchmark::State& state) {
  Net& n = net();
  if (!n.ok) return state.SkipWithError("set-up");
  const StoreOps* ops = pelkoint::networkStoreOps();
  size_t calls = 0;
  for (auto _ : state) {
    const size_t before = pko::callCount("PkoExtListMailMsgs");
    ListHandle list = nullptr;
    if (ops->GetMessageIdList(&n.folder, &list)) return state.SkipWithError("id list");
    uint16_t count = 0;
    lstCount(list, &count);
    // The id list belongs to the caller. It is disposed of before the count is tested, so the
    // early return does not leak it.
    memDisposeHandle(list);
    // A list that stopped early would need fewer calls and look cheaper than it is, so the run
    // ends unless all 10,000 are there.
    if (count != kBig) return state.SkipWithError("not every message");
    calls += pko::callCount("PkoExtListMailMsgs") - before;
  }
  reportCalls(state, calls);
}

void BM_BareSlot10(benchmark::State& state) {
  Net& n = net();
  if (!n.ok) return state.SkipWithError("set-up");
  const PkoSessionState& s = pkoState();
  const auto columns = columnsOf({20});
  size_t calls = 0;
  for (auto _ : state) {
    // Fifty pages, from 0 to 9800, found by position alone: unlike BM_BareEveryPosition, no anchor
    // is passed.
    for (uint32_t p = 0; p < kBig; p += 200) {
      uint32_t word = 1, total = 0;
      uint16_t got = 0;
      std::vector<pko::ListResult> page;
      if (pko::PkoExtListMailMsgs(s.session, s.savedLogin, "General", "", columns, p, 200, word, pko::kListUnread,
                                  got, total, page))
        return state.SkipWithError("listing");
      ++calls;
    }
  }
  reportCalls(state, calls);
}

// One page of 30 in the middle of a folder of 1,000 or 10,000 messages.
void BM_BarePage(benchmark::State& state) {
  Net& n = net();
  if (!n.ok) return state.SkipWithError("set-up");
  const bool big = state.range(0) == kBig;
  const PkoSessionState& s = pkoState();
  // Session and user name have to belong together, so both are chosen by the same flag.
  const uint16_t session = big ? s.session : n.bob;
  const std::string user = big ? s.savedLogin : std::string(kBob);
  const auto columns = columnsOf({kViewColumns, kViewColumns + 4});
  // Position 500 in the small folder and 5000 in the big one, so 30 messages follow in both and a
  // full page can be demanded.
  const uint32_t position = uint32_t(state.range(0) / 2);
  for (auto _ : state) {
    uint32_t word = 0, total = 0;
    uint16_t got = 0;
    std::vector<pko::ListResult> page;
    if (pko::PkoExtListMailMsgs(session, user, "General", "", columns, position, 30, word, pko::kListAllByDate, got,
                                total, page) ||
        got != 30)
      return state.SkipWithError("listing");
  }
}

BENCHMARK(BM_ViewEveryPosition)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEveryPosition)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewSlot10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSlot10)->Unit(benchmark::kMillisecond);
// The argument must be kSmall or kBig: it also picks the user, and a value other than kBig goes to
// the folder of kBob.
BENCHMARK(BM_BarePage)->Arg(kSmall)->Arg(kBig)->ArgNames({"n"})->Unit(benchmark::kMicrosecond);

}  // namespace
