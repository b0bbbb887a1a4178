// Receiving speed: N new 4 KB messages in the network mailbox's "General"
// taken by DEROZ's poll into the laptop's file store (each one listed,
// its envelope, recipients, part list and text read, written into the
// inbox, and its network copy deleted), beside a Maildir-like writer that
// puts N files of the same size durably into a directory (write, fsync,
// rename, fsync of the directory), as the file store's write benchmark
// does. Both run in the same program, so the per-message costs compare on
// one machine; `calls` is the network library calls per received message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "attr.h"
#include "deroz.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "modreg.h"
#include "ms.h"
#include "msf.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pelko.h"
#include "pelkoint.h"
#include "pko.h"
#include "pmsint.h"
#include "procvars.h"
#include "rsc.h"
#include "rsc_host_files.h"
#include "tm.h"
#include "val.h"
#include "pelko_bench_util.h"

namespace {

constexpr size_t kMessageBytes = 4096;
using pelkobench::kAnn;
using pelkobench::kBob;

std::string freshDir(const char* what) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + what + "XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

StatusCode lookup(const PStrByte* name, uint16_t* attr) {
  NameId id = 0;
  StatusCode st = nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id);
  *attr = uint16_t(id);
  return st;
}
StatusCode property(uint16_t attr, uint16_t p, uint8_t* out) { return attrGetProperty(attr, p, out); }
StatusCode nameOf(uint16_t attr, PStrByte out[256], uint16_t* kind) {
  NameKind k = 0;
  StatusCode st = nmtGetName(attr, out, &k);
  *kind = k;
  return st;
}
StatusCode typeOf(uint16_t attr, uint16_t* type) { return attrGetProperty(attr, kAttrPropType, type); }
const MtlAttrDefOps kDefs = {lookup, property, nameOf, typeOf};
bool packAll(AttrId) { return true; }
StatusCode definedType(AttrId id, AttrType* type) {
  uint16_t t = 0;
  StatusCode st = attrGetProperty(id, kAttrPropType, &t);
  *type = AttrType(t);
  return st;
}
const MtlAttrOps kPack = {packAll, definedType, nullptr};

// The laptop and the network, once per program; each run gets a fresh
// mailbox of its own and a fresh inbox.
struct Laptop {
  std::string dir, root, drive;
  bool ok = false;
  int mailboxes = 0;
  Laptop() {
    dir = freshDir("pkorecv");
    root = dir + "/net";
    drive = dir + "/drive";
    const uint8_t bob[4] = {3, 'B', 'o', 'b'};
    if (!pelkobench::startAdapter(drive, root, "T:\\OMAIL.LOG", kBob, bob)) return;
    lstInit();
    valInit();
    nmtInit(1);
    attrInit(0);
    mtlUseStoreMessages();
    mtlSetAttrDefOps(&kDefs);
    mtlSetAttrOps(&kPack);
    if (msfRegisterStore()) return;
    pelkoInstall();
    ok = true;
  }
  ~Laptop() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  // A new empty mailbox with its Inbox and Outbox, the store opened on it.
  bool freshMailbox() {
    msTerm();
    msfTerm();
    const std::string name = "MB" + std::to_string(++mailboxes);
    std::filesystem::create_directories(drive + "/" + name);
    procSetMailboxDir(("T:\\" + name + "\\").c_str());
    if (msfCreateMailbox(1) || msInit(0, 0)) return false;
    for (const char* f : {"Inbox", "Outbox"}) {
      PStrByte p[256];
      pelkoint::toPStr(f, p);
      FolderHandle h = nullptr;
      if (fdrCreate(p, &h)) return false;
      fdrRelease(h);
    }
    return true;
  }
};
Laptop& laptop() {
  static Laptop l;
  return l;
}

void BM_ReceiveIntoFileStore(benchmark::State& state) {
  Laptop& l = laptop();
  if (!l.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const auto n = uint32_t(state.range(0));
  size_t calls = 0, received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!l.freshMailbox() || pko::adminSeedMessages(kBob, "General", n, "Note", nullptr, kMessageBytes)) {
      state.SkipWithError("seeding failed");
      return;
    }
    pko::resetCallCounts();
    const size_t before = pko::callCount("PkoListMailMsgs");
    state.ResumeTiming();
    for (;;) {
      ListHandle list = nullptr;
      const StatusCode st = mtlPollReceive(&list, 100);
      uint16_t got = 0;
      if (list) {
        lstCount(list, &got);
        memDisposeHandle(list);
      }
      received += got;
      if (st == kMtlNoMoreMail || got == 0) break;
      if (st && st != kMtlNoMoreMail) {
        state.SkipWithError("receive failed");
        return;
      }
    }
    state.PauseTiming();
    (void)before;
    for (const char* c : {"PkoListMailMsgs", "PkoGetMailEnvelope", "PkoGetMailRecipient", "PkoReleaseMailEnvelope",
                          "PkoGetMailBodyPartList", "PkoGetMailBodyPart", "PkoGetMailBodyPart2",
                          "PkoGetMailBodyPartSize", "PkoGetTime", "PkoDeleteMailMsg", "PkoMoveMailMsg",
                          "PkoShredMailMsg", "PkoCreateMailFolder"})
      calls += pko::callCount(c);
    state.ResumeTiming();
  }
  if (received != size_t(n) * size_t(state.iterations())) state.SkipWithError("not every message arrived");
  state.counters["per_msg_us"] =
      benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["calls"] = double(calls) / double(std::max<size_t>(received, 1));
}
BENCHMARK(BM_ReceiveIntoFileStore)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The anchor: one durable file per message, as a Maildir delivery makes it.
void BM_MaildirWriter(benchmark::State& state) {
  const auto n = int(state.range(0));
  const std::vector<char> body(kMessageBytes, 'm');
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = freshDir("pkomdir");
    if (::mkdir((root + "/tmp").c_str(), 0700) || ::mkdir((root + "/new").c_str(), 0700)) std::abort();
    const int newDir = ::open((root + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/%08x", static_cast<unsigned>(i + 1));
      const std::string tmp = root + "/tmp" + name, dst = root + "/new" + name;
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != ssize_t(body.size()) || ::fsync(fd) != 0 ||
          ::close(fd) != 0 || ::rename(tmp.c_str(), dst.c_str()) != 0 || ::fsync(newDir) != 0) {
        state.SkipWithError("write failed");
        return;
      }
    }
    state.PauseTiming();
    ::close(newDir);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.counters["per_msg_us"] =
      benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MaildirWriter)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
