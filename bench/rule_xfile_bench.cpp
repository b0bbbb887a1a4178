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
#include "evt.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "msf.h"
#include "nmt.h"
#include "procvars.h"
#include "rdb.h"
#include "rsc.h"
#include "rsc_memory_build.h"
#include "rscc.h"
#include "rule.h"
#include "tdb.h"
#include "tm.h"
#include "val.h"
#include "win.h"

namespace {

std::string gRoot;

StatusCode summary(std::vector<uint8_t>* out) {
  *out = {18, 20, 92, 1};
  return 0;
}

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
    logSetEnabled(false);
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
    std::vector<std::string> errors;
    if (!rscmem::build(OMAIL_RES_DIR, {"rule.rsrc", "nmt.rsrc", "prg.rsrc", "rulegram.rsrc", "rulcomp.rsrc", "tm.rsrc", "intl.rsrc",
                          "evt.rsrc", "rdb.rsrc", "msg.rsrc", "rulxfile.rsrc"}, &errors)) return false;
    if (filInit() || memInit() || lstInit() || valInit()) return false;
    rscSetFileOps(&rscmem::kOps);
    rscInit();
    int16_t file = -1;
    if (rscOpenFile("OMAILUTL.RSC", &file) || nmtInit(1)) return false;
    procSetMailboxDir("T:\\");
    msfSetSummarySource(summary);
    if (msfCreateMailbox(1) || msfRegisterStore() || msInit(0, 0)) return false;
    tmInit();
    tdbInit();
    RdbSeams rs;
    rs.privatePath = [](char* out, size_t size) { std::snprintf(out, size, "T:\\RULES.DB"); };
    rs.publicSetPath = [](char* out, size_t size) { std::snprintf(out, size, "T:\\PUBLIC.R??"); };
    rdbSetSeams(&rs);
    EvtSeams es;
    es.eventFilePath = [](bool copy, char* out, size_t size) {
      std::snprintf(out, size, "%s", copy ? "T:\\EVENTS.TMP" : "T:\\EVENTS.DAT");
    };
    es.showError = [](StatusCode) {};
    evtSetSeams(&es);
    win::test::RecordBoxes({});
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

bool freshDatabase() {
  rdbClose();
  filDelete("T:\\RULES.DB");
  filDelete("T:\\PUBLIC.R00");
  evtTerm();
  evtDeleteFiles();
  return rdbCreate() == 0 && rdbCreatePublic() == 0 && rdbClose() == 0 && rdbOpen() == 0 && evtInit() == 0;
}

void importInto(benchmark::State& state, bool filled) {
  if (!up()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    bool ok = freshDatabase();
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
