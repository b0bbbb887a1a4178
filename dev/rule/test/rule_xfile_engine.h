// The engine under the rule export file's benchmark and fuzz target: a
// file-store mailbox on drive T (mapped and current already), the rule
// database and the event file on it, over the resources the import reads,
// compiled from res/ and served from memory; every box is answered as it
// would be with nobody there. No test framework: the benchmark shares it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "evt.h"
#include "fil.h"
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
#include "rule.h"
#include "tdb.h"
#include "tm.h"
#include "val.h"
#include "win.h"

namespace rulxengine {

inline StatusCode summary(std::vector<uint8_t>* out) {
  *out = {18, 20, 92, 1};
  return 0;
}

// Everything up to the engine itself (rulInit is the caller's); false when a step fails.
inline bool start() {
  logSetEnabled(false);
  std::vector<std::string> errors;
  if (!rscmem::build(OMAIL_RES_DIR, {"rule.rsrc", "nmt.rsrc", "prg.rsrc", "rulegram.rsrc", "rulcomp.rsrc", "tm.rsrc",
                                     "intl.rsrc", "evt.rsrc", "rdb.rsrc", "msg.rsrc", "rulxfile.rsrc"},
                     &errors))
    return false;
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
  return true;
}

// An empty rule database and event file in place of the last ones.
inline bool freshDatabase() {
  rdbClose();
  filDelete("T:\\RULES.DB");
  filDelete("T:\\PUBLIC.R00");
  evtTerm();
  evtDeleteFiles();
  return rdbCreate() == 0 && rdbCreatePublic() == 0 && rdbClose() == 0 && rdbOpen() == 0 && evtInit() == 0;
}

}  // namespace rulxengine
