// Importing a rule export file of 1,000 unnamed reminders, each pointing at
// its own message, into a set that holds 1,000 other reminders beside the
// same import into an empty set. Each iteration starts from a fresh rule
// database and event file (not timed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "ms.h"
#include "rule.h"
#include "rule_xfile_engine.h"

namespace {

std::string gRoot;

// "%SET Bench" and n reminders on messages first .. first + n - 1 of folder
// 1. Their time has passed, so no timers are armed (the event table holds
// far fewer than 2,000): each is matched by the walk over the set alone.
std::string reminders(int first, int n) {
  std::string t = "%SET Bench\r\n%SETFLAGS 0\r\n";
  for (int i = first; i < first + n; ++i) {
    t += "%TRIGGER Timer\r\n%FOLDER Inbox\r\n%MESSAGE " + std::to_string(i) + "\r\n%TIME 2/3/90 4:05 AM\r\n";
    t += "%ITEM remind\r\nbeep;\r\n";
  }
  return t + "%END\r\n";
}

bool up() {
  static const bool done = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rxbXXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    gRoot = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(gRoot, ec);
    });
    if (dos::configure(("T=" + gRoot).c_str(), "") != 0) return false;
    dos::selectDisk('T' - 'A');
    if (!rulxengine::start()) return false;
    FolderHandle h = nullptr;
    static const uint8_t kInbox[] = "\x05Inbox";
    if (fdrCreate(kInbox, &h)) return false;
    fdrRelease(h);
    std::ofstream(gRoot + "/FIRST.RUL", std::ios::binary) << reminders(1, 1000);
    std::ofstream(gRoot + "/SECOND.RUL", std::ios::binary) << reminders(1001, 1000);
    return rulInit() == 0;
  }();
  return done;
}

void importInto(benchmark::State& state, bool filled) {
  if (!up()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    bool ok = rulxengine::freshDatabase();
    if (ok && filled) ok = rulImport("T:\\FIRST.RUL", 0, 1, kRulScopeUser) == 0;
    state.ResumeTiming();
    if (!ok || rulImport("T:\\SECOND.RUL", 0, 1, kRulScopeUser) != 0) {
      state.SkipWithError("import failed");
      return;
    }
  }
}

void BM_ImportRemindersIntoFilledSet(benchmark::State& state) { importInto(state, true); }
void BM_ImportRemindersIntoEmptySet(benchmark::State& state) { importInto(state, false); }

BENCHMARK(BM_ImportRemindersIntoFilledSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRemindersIntoEmptySet)->Unit(benchmark::kMillisecond);

}  // namespace
