// Export and import of 1,000 messages carrying 50 MB of attachments (50 KB
// each), in MB/s of attachment bytes, beside the anchor: a plain copy of the
// same bytes from one file to another with 64 KB buffers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core.h"
#include "dosfs.h"
#include "env.h"
#include "exim.h"
#include "log.h"
#include "ms.h"
#include "msf.h"
#include "net.h"
#include "win.h"
#include "wprogboot.h"

namespace fs = std::filesystem;

namespace {

// Measures the export and import commands by calling their main functions in-process on a mailbox
// built by setUp, with a stdio file copy for comparison. setUp creates the drives, the mailbox,
// the Bench folder and its messages, then closes the session before the commands run. The
// benchmarks share the temporary root and the files in its work folder, where the import reads
// what an export wrote.
constexpr int kMessages = 1000;
constexpr size_t kAttachment = 50 * 1024;
// 1,000 * 51,200 = 51,200,000 bytes a round. Only attachment bytes count, not message headers or
// file overhead.
constexpr int64_t kBytes = int64_t(kMessages) * int64_t(kAttachment);

std::string gRoot;
// One attachment's content, used for every message and for the plain file.
std::string gPayload;

void quiet(const char*, size_t) {}
void quietPrint(const char*) {}

// Hands out the payload piece by piece; ctx points to the number of bytes still to go, from which
// the read position follows. With a 16,384-byte buffer the 51,200 bytes go out as three full
// pieces and one of 2,048, after which the count is 0.
StatusCode produce(uintptr_t ctx, uint8_t* buffer, uint16_t size, uint16_t* count) {
  auto* left = reinterpret_cast<size_t*>(ctx);
  const size_t n = std::min<size_t>(size, *left);
  std::memcpy(buffer, gPayload.data() + (gPayload.size() - *left), n);
  *left -= n;
  *count = uint16_t(n);
  return 0;
}

// Builds a length byte followed by the text in a 256-byte block padded with zeros. The text may
// have at most 255 bytes, the most that the length byte and the block can hold.
std::vector<uint8_t> pstr(const std::string& s) {
  std::vector<uint8_t> p(256, 0);
  p[0] = uint8_t(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}

// The mail set-up and its 1,000 messages, made once.
bool setUp() {
  if (!gRoot.empty()) return true;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/eximbXXXXXX";
  if (!::mkdtemp(templ.data())) return false;
  gRoot = templ;
  // The error_code overload keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(gRoot, ec);
  });
  for (const char* d : {"mail", "prog", "work"}) fs::create_directories(gRoot + "/" + d);
  std::ofstream(gRoot + "/mail/OMAIL.CFG", std::ios::binary) << "UserName=ann\r\n";
  std::ofstream(gRoot + "/prog/RIZADAD") << "x";
  fs::copy_file(fs::path(OMAIL_PROGRAM_DIR) / "OMAILUTL.RSC", gRoot + "/prog/OMAILUTL.RSC");
  // Names the placeholder file beside the copied resource file as the running program.
  win::test::SetModuleFileName(gRoot + "/prog/RIZADAD");
  const std::string drives = "M=" + gRoot + "/mail;P=" + gRoot + "/prog;T=" + gRoot + "/work";
  if (dos::configure(drives.c_str(), "") != 0) return false;
  ::setenv("OMAIL", "M:\\", 1);
  ::unsetenv("OMAILUSER");
  ::unsetenv("PELKO_ROOT");
  logSetEnabled(false);
  wprogInstallCore();
  // Both output hooks are silenced so that progress text doesn't count as export or import time.
  coreHooks().console = quiet;
  eximSetPrintHook(quietPrint);
  for (size_t i = 0; i < kAttachment; ++i) gPayload += char((i * 131 + 7) & 0xFF);
  char user[256] = "";
  // The first session exists only to create the mailbox; the second opens it to add the messages.
  // The user buffer is emptied in between so that both start from the same input.
  if (coreStartup(user, sizeof user, false, false) != 0 || msfCreateMailbox(8) != 0) return false;
  coreShutdown();
  user[0] = '\0';
  if (coreStartup(user, sizeof user, false, true) != 0) return false;
  FolderHandle h = nullptr;
  FolderRef ref;
  if (fdrCreate(pstr("Bench").data(), &h) != 0 || fdrGetId(h, &ref) != 0) return false;
  // The folder handle can go now, because messages are created through the folder's reference.
  fdrRelease(h);
  for (int k = 0; k < kMessages; ++k) {
    MsgHandle m = nullptr;
    MsgId id;
    if (msgCreate(ref, &m, &id) != 0) return false;
    AttrValue v;
    valSetText(&v, pstr("Message " + std::to_string(k)).data());
    msgSetReplace(m, 3, &v);
    // Set anew for each message, since produce counts it down to zero.
    size_t left = kAttachment;
    AttachmentInfo record;
    record.context = reinterpret_cast<uintptr_t>(&left);
    if (msgWriteAttachment(m, pstr("DATA.BIN").data(), produce, &record) != 0) return false;
    if (msgRelease(m, &id) != 0) return false;
  }
  coreShutdown();
  // The anchor's source: the attachment bytes in one file.
  std::ofstream out(gRoot + "/work/PLAIN.BIN", std::ios::binary);
  // Gives the plain copy exactly kBytes to move. The stream closes on return, before the copy
  // opens the file.
  for (int k = 0; k < kMessages; ++k) out.write(gPayload.data(), std::streamsize(gPayload.size()));
  return true;
}

// Takes the arguments by value so that main gets writable strings, which stay alive until it
// returns.
int run(int (*main)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return main(int(argv.size()), argv.data());
}

void BM_Export(benchmark::State& state) {
  if (!setUp()) return state.SkipWithError("set-up failed");
  for (auto _ : state)
    if (run(expMain, {"EXPORT", "T:\\BENCH.EXP", "-F", "Bench"}) != 0) return state.SkipWithError("export failed");
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Import(benchmark::State& state) {
  if (!setUp()) return state.SkipWithError("set-up failed");
  // Makes the export file, untimed, when the import benchmark runs on its own. T:\BENCH.EXP and
  // work/BENCH.EXP are the same file, as drive T is the work folder.
  if (!fs::exists(gRoot + "/work/BENCH.EXP") && run(expMain, {"EXPORT", "T:\\BENCH.EXP", "-F", "Bench"}) != 0)
    return state.SkipWithError("export failed");
  // -C empties the folder first, so that every round imports the same 1,000.
  for (auto _ : state)
    if (run(impMain, {"IMPORT", "T:\\BENCH.EXP", "-F", "Bench", "-C"}) != 0) return state.SkipWithError("import failed");
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainCopy(benchmark::State& state) {
  if (!setUp()) return state.SkipWithError("set-up failed");
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    std::FILE* in = std::fopen((gRoot + "/work/PLAIN.BIN").c_str(), "rb");
    // Mode "wb" empties the previous copy, so each round writes the full amount. Opening and
    // closing are timed too.
    std::FILE* out = std::fopen((gRoot + "/work/COPY.BIN").c_str(), "wb");
    if (!in || !out) return state.SkipWithError("open failed");
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) std::fwrite(buffer.data(), 1, n, out);
    std::fclose(in);
    std::fclose(out);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
// No fixed count here: the library picks the number of rounds, while export and import run three.
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

}  // namespace
