// libFuzzer entry: arbitrary program bytes run in mode 4 (and in criteria
// mode) against a small mailbox on a scratch drive, with one message
// current. The stop request comes after a step budget and the trace's
// question is answered "stop", so that endless loops end through the
// engine's own stop path. No handle may outlive the run.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "msf.h"
#include "nmt.h"
#include "procvars.h"
#include "rsc.h"
#include "rsc_memory_build.h"
#include "rscc.h"
#include "rule.h"
#include "rulrunint.h"
#include "tm.h"
#include "util_fuzz.h"
#include "val.h"

namespace {


int gPolls = 0;
bool pollBudget() { return ++gPolls > 200; }
StatusCode stopTrace(uint16_t, MemHandle) { return kRulTraceStopped; }
StatusCode summary(std::vector<uint8_t>* out) {
  *out = {18, 20, 92, 1};
  return 0;
}

RuleMessageIdentity gMessage;

bool start() {
  logSetEnabled(false);
  fuzz::mapScratchDrive('T');
  std::vector<std::string> errors;
  if (!rscmem::build(OMAIL_RES_DIR, {"rule.rsrc", "nmt.rsrc", "prg.rsrc", "rulegram.rsrc", "rulcomp.rsrc", "tm.rsrc", "intl.rsrc"}, &errors)) return false;
  if (filInit() || memInit() || lstInit() || valInit()) return false;
  rscSetFileOps(&rscmem::kOps);
  rscInit();
  int16_t file = -1;
  if (rscOpenFile("OMAILUTL.RSC", &file) || nmtInit(1)) return false;
  procSetMailboxDir("T:\\");
  msfSetSummarySource(summary);
  if (msfCreateMailbox(1) || msfRegisterStore() || msInit(0, 0)) return false;
  ValSeams vs;
  vs.variable = [](NameId id, AttrValue* out) { return rulGetVariable(id, out); };
  vs.currentMessageAttr = [](NameId id, uint8_t flag, AttrValue* out) {
    return rulGetCurrentMessageAttr(id, flag, out);
  };
  valSetSeams(&vs);
  RulSeams rs;
  rs.pollUi = pollBudget;
  rs.isCancelled = [](uint16_t) { return true; };
  rs.saveSelection = [](RuleSelection* out) {
    *out = RuleSelection{};
    return StatusCode(0);
  };
  rs.restoreSelection = [](const RuleSelection*) { return StatusCode(0); };
  rulSetSeams(&rs);
  RulRunSeams run;
  run.traceLine = stopTrace;
  rulSetRunSeams(&run);
  if (rulInit()) return false;
  tmInit();
  // One folder with one message, made current for every input.
  FolderHandle h = nullptr;
  static const uint8_t kName[] = "\x05Inbox";
  if (fdrCreate(kName, &h) || fdrGetId(h, &gMessage.folder)) return false;
  fdrRelease(h);
  MsgHandle m = nullptr;
  if (msgCreate(gMessage.folder, &m, &gMessage.id)) return false;
  AttrValue v;
  valSetText(&v, reinterpret_cast<const uint8_t*>("\x05hello"));
  msgSet(m, 3, &v);
  if (msgRelease(m, &gMessage.id)) return false;
  // The store's caches go when the program ends.
  std::atexit([] {
    rulShutdown();
    msTerm();
  });
  return true;
}

}  // namespace

namespace {

void runOnce(const uint8_t* data, size_t size) {
  // The first byte picks criteria mode and the run's mode; the rest is the program.
  MemHandle program = nullptr;
  if (memPtrToHand(data + 1, &program, int16_t(size - 1))) return;
  RuleEngineContext* c = rulCurrentContext();
  rulOpenMessageRef(&gMessage);
  c->criteriaMode = data[0] & 1;
  gPolls = 0;
  c->traceFlags = 0;
  AttrValue result;
  rulRun(program, data[0] & 2 ? 0 : 4, &result);
  c->criteriaMode = 0;
  rulFreeRunValue(&result);
  rulReleaseCurrentMessage();
  memDisposeHandle(program);
  // Variables the program wrote go with it.
  rulFreeVariables(c->contextVariables);
  c->contextVariables = nullptr;
  rulFreeVariables(rulint::gGlobals);
  rulint::gGlobals = nullptr;
  if (c->depth != 0 || c->loopFrames) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool up = start();
  if (!up) abort();
  if (size < 1 || size > 4000) return 0;
  const int before = fuzz::freeHandles();
  runOnce(data, size);
  // A cache filled on first use takes its handles once; a leak takes them again.
  if (fuzz::freeHandles() < before) {
    const int again = fuzz::freeHandles();
    runOnce(data, size);
    if (fuzz::freeHandles() < again) abort();
  }
  return 0;
}
