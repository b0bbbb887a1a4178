// A 10 MB attachment written into a message and read back whole: through
// the network store's WriteAttachment and ReadAttachment (slots 50 and 49,
// 4096-byte chunks over the stand-in's part calls) beside the file store's
// msfWriteAttachment and msfReadAttachment on the same bytes. Each run
// writes into a fresh message; the counter "MBps" is the data rate. The
// stand-in service keeps the message a part is written into or read from
// between its chunk calls, so both sides grow with the size alone;
// PELKO_ATT_MB=N takes N MB instead.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "attr.h"
#include "deroz.h"
#include "lst.h"
#include "ms.h"
#include "msf.h"
#include "msjmp.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pelko_bench_util.h"
#include "pmsint.h"
#include "procvars.h"
#include "val.h"

namespace {

// 10 MB; PELKO_ATT_MB sets another size for a quick look.
const size_t kSize = [] {
  // An unset or empty variable gives 10; a value of 2 gives 2,097,152 bytes.
  const char* mb = std::getenv("PELKO_ATT_MB");
  return size_t(mb && *mb ? std::atoi(mb) : 10) * 1024 * 1024;
}();

// Built once, at the first call, and shared by both stores' writes. The bytes run 7, 38, 69 and so
// on, and repeat after 256.
const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(kSize);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 31 + 7);
    return v;
  }();
  return d;
}

// The read position of one write. Each iteration starts a new one at 0, or the second write would
// find no bytes left.
struct Source {
  size_t at = 0;
};
// Takes the address of a Source as ctx and hands out the next piece, at most the size asked for.
// Once all bytes are out it gives a count of 0 with status 0. In requests of 4096 bytes, 10 MB
// makes 2560 full pieces.
StatusCode netProduce(uintptr_t ctx, uint8_t* buffer, uint16_t size, uint16_t* count) {
  auto* s = reinterpret_cast<Source*>(ctx);
  const size_t n = std::min<size_t>(size, kSize - s->at);
  std::memcpy(buffer, data().data() + s->at, n);
  s->at += n;
  *count = uint16_t(n);
  return 0;
}
// Takes the address of a size_t as ctx and adds up the lengths without looking at the bytes.
// Reporting the full count as taken accepts each piece whole.
StatusCode netConsume(uintptr_t ctx, const uint8_t*, uint16_t count, uint16_t* taken) {
  *reinterpret_cast<size_t*>(ctx) += count;
  *taken = count;
  return 0;
}
// Puts the file store's argument order on top of netProduce, so both stores read the same bytes in
// the same way.
StatusCode fileProduce(uint8_t* buffer, uint16_t size, uint16_t* count, void* state) {
  return netProduce(reinterpret_cast<uintptr_t>(state), buffer, size, count);
}
StatusCode fileConsume(const uint8_t*, uint16_t count, void* state) {
  *static_cast<size_t*>(state) += count;
  return 0;
}
StatusCode summary(std::vector<uint8_t>* out) {
  *out = {2, 18, 20};
  return 0;
}

bool packAll(AttrId) { return true; }
// The property is read into a 16-bit local and then cast, because AttrType need not have that
// width. The status goes back to the caller unchanged.
StatusCode definedType(AttrId id, AttrType* type) {
  uint16_t t = 0;
  StatusCode st = attrGetProperty(id, kAttrPropType, &t);
  *type = AttrType(t);
  return st;
}
const MtlAttrOps kPackRules = {packAll, definedType, nullptr};

// Sets up both stores once on one temporary directory. Each failing step returns from the
// constructor early and leaves ready false, which the benchmarks test before they use anything
// else.
struct Both {
  std::string dir;
  const StoreOps* ops = nullptr;
  FolderId fileFolder = 0;
  bool ready = false;
  Both() {
    const char* base = std::getenv("TMPDIR");
    dir = std::string(base && *base ? base : "/tmp") + "/pattbXXXXXX";
    // mkdtemp writes the final name over the X's in the string's own buffer, so dir holds the real
    // path afterwards.
    if (!::mkdtemp(dir.data())) return;
    static const uint8_t shortName[] = {3, 'A', 'n', 'n'};
    if (!pelkobench::startAdapter(dir + "/drive", dir + "/net", dir + "/omail.log", pelkobench::kAnn, shortName))
      return;
    valInit();
    nmtInit(1);
    attrInit(0);
    msgTableCreate();
    mtlUseStoreMessages();
    mtlSetAttrOps(&kPackRules);
    fstrSetBodyPartOps(pmsBodyPartOps());
    pkoState().extended = true;
    const PkoSessionState& s = pkoState();
    if (pmsFolderDbOpen(s.session, s.mailbox, s.savedLogin)) return;
    ops = pelkoint::networkStoreOps();
    msjRegisterStore(kStoreNetwork, ops);
    // Every question for the store kind is answered with the network store. The file store needs
    // no entry here, as its benchmark calls the msf functions directly.
    msjSetKindSource([](uint16_t* kind) -> StatusCode {
      *kind = kStoreNetwork;
      return 0;
    });
    if (msjInit(0, 0)) return;
    // The file store's mailbox on the same drive.
    std::filesystem::create_directories(dir + "/drive/MSF");
    // The directory is created by its host path just above and named here by its DOS path, before
    // msfCreateMailbox runs.
    procSetMailboxDir("T:\\MSF\\");
    msfSetSummarySource(summary);
    if (msfCreateMailbox(1) || msfInit()) return;
    uint8_t name[6] = {5, 'I', 'n', 'b', 'o', 'x'};
    if (msfCreateFolder(name, &fileFolder)) return;
    ready = true;
  }
  ~Both() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Makes a message with a subject and stores it before returning, so the attachment calls work on
  // a message the service already has. Null means that a step failed; otherwise the caller gives
  // the handle back through netRelease.
  MsgHandle netMessage() {
    MsgId id;
    if (ops->NewMessageId(FolderRef{1, kPmsStoreKind}, &id, 0)) return nullptr;
    MsgHandle m = nullptr;
    if (msgNewBlock(FolderRef{1, kPmsStoreKind}, &m, id)) return nullptr;
    m->flags = kMsgNew | kMsgChanged;
    AttrValue v;
    uint8_t subject[5] = {4, 'B', 'i', 'g', '!'};
    valSetText(&v, subject, kValText);
    msgSetReplace(m, 3, &v);
    if (ops->WriteMessage(m)) return nullptr;
    return m;
  }
  void netRelease(MsgHandle m) {
    // Takes back the two marks set in netMessage, since the message has been written by now, and
    // then lets the block go.
    m->flags &= uint8_t(~(kMsgNew | kMsgChanged));
    msgReleaseEx(m, kMsgReleaseFree, nullptr);
  }
  // Fills a message that the caller owns and stores it with just a date, the file store's
  // counterpart of netMessage.
  bool fileMessage(MsfMessage* m) {
    m->folder = fileFolder;
    if (msfNewMessageId(fileFolder, &m->uid)) return false;
    m->flags = kMsfMsgNeverStored | kMsfMsgChanged;
    AttrValue v;
    valSetTime(&v, kValDateTime, 400000000);
    msfMsgSet(m, 18, v);
    return msfWriteMessage(m) == 0;
  }
};

// The local static runs the set-up at the first call and shares it between both benchmarks; its
// destructor removes the directory at program end.
Both& both() {
  static Both b;
  return b;
}

const uint8_t kName[] = {7, 'B', 'I', 'G', '.', 'B', 'I', 'N'};

void BM_NetWriteRead(benchmark::State& state) {
  Both& b = both();
  if (!b.ready) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    MsgHandle m = b.netMessage();
    state.ResumeTiming();
    if (!m) {
      state.SkipWithError("message");
      return;
    }
    Source src;
    AttachmentInfo rec;
    rec.dateTime = 900000000;
    // This value comes back to netProduce as ctx, so src has to live until WriteAttachment
    // returns.
    rec.context = reinterpret_cast<uintptr_t>(&src);
    if (b.ops->WriteAttachment(m, kName, netProduce, &rec)) state.SkipWithError("write");
    size_t got = 0;
    // The length is compared as well as the status, so a read that ends early without an error
    // still counts as failed.
    if (b.ops->ReadAttachment(m, kName, netConsume, reinterpret_cast<uintptr_t>(&got), nullptr) || got != kSize)
      state.SkipWithError("read");
    state.PauseTiming();
    b.netRelease(m);
    state.ResumeTiming();
  }
  // Each byte is moved twice, once written and once read, and a megabyte here is 1e6 bytes: one
  // run with 10 MB counts as 20.97. kIsRate divides the total by the elapsed time.
  state.counters["MBps"] =
      benchmark::Counter(double(kSize) * 2 / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NetWriteRead)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FileWriteRead(benchmark::State& state) {
  Both& b = both();
  if (!b.ready) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    MsfMessage m;
    const bool ok = b.fileMessage(&m);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("message");
      return;
    }
    Source src;
    uint32_t size = 0;
    // The file store takes the date as an argument and hands &src to fileProduce as its state; the
    // date is the one the network side puts into its record.
    if (msfWriteAttachment(&m, kName, fileProduce, &src, 900000000, &size)) state.SkipWithError("write");
    size_t got = 0;
    if (msfReadAttachment(&m, kName, fileConsume, &got, &size) || got != kSize) state.SkipWithError("read");
  }
  state.counters["MBps"] =
      benchmark::Counter(double(kSize) * 2 / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileWriteRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
