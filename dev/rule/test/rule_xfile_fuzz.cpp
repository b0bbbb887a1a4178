// libFuzzer entry: arbitrary bytes read as a rule export file, first
// counted, then imported into a rule database on a scratch drive that is
// made afresh for every input. No handle may outlive the input.
#include <cstdlib>
#include <cstring>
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
#include "util_fuzz.h"
#include "val.h"
#include "win.h"

namespace {

StatusCode summary(std::vector<uint8_t>* out) {
  *out = {18, 20, 92, 1};
  return 0;
}

bool freshDatabase() {
  rdbClose();
  filDelete("T:\\RULES.DB");
  filDelete("T:\\PUBLIC.R00");
  evtTerm();
  evtDeleteFiles();
  return rdbCreate() == 0 && rdbCreatePublic() == 0 && rdbClose() == 0 && rdbOpen() == 0 && evtInit() == 0;
}

bool start() {
  logSetEnabled(false);
  fuzz::mapScratchDrive('T');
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
  // Every box is answered as it would be with nobody there.
  win::test::RecordBoxes({});
  if (rulInit() || !freshDatabase()) return false;
  std::atexit([] {
    rulShutdown();
    evtTerm();
    rdbClose();
    msTerm();
  });
  return true;
}

void importOnce(const uint8_t* data, size_t size) {
  fuzz::writeHost("IN.RUL", data, size);
  for (uint8_t countOnly : {1, 0}) {
    StreamHandle s = 0;
    if (fstrOpen("T:\\IN.RUL", "r", "", &s)) abort();
    uint16_t items = 0;
    rulImportWithProgress(&s, countOnly, 0, &items, nullptr);
    fstrClose(&s);
  }
  win::test::RecordBoxes({});
}

int entry(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  if (!freshDatabase()) abort();
  importOnce(data, size);
  return 0;
}

}  // namespace

// The first imports grow the name table and the import's caches; a leak is
// an input that loses handles again when it runs once more later.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool up = start();
  if (!up) abort();
  entry(data, size);
  fuzz::checkHandles(data, size, entry);
  return 0;
}
