// libFuzzer entry: arbitrary program bytes run in mode 4 (and in criteria
// mode) against a small mailbox on a scratch drive, with one message
// current. The stop request comes after a step budget and the trace's
// question is answered "stop", so that endless loops end through the
// engine's own stop path. No handle may outlive the run. A program that
// changes nothing outside its variables runs a second time by the general
// loop alone, and both runs must end alike: status, result, variables,
// polls and trace lines.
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
std::string gSeen;
bool pollBudget() {
  gSeen += 'p';
  return ++gPolls > 200;
}
StatusCode stopTrace(uint16_t offset, MemHandle) {
  gSeen += "t" + std::to_string(offset);
  return kRulTraceStopped;
}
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

// Every variable list's elements, bytes and all.
void listBytes(ListHandle list, std::string* out) {
  uint16_t n = 0;
  if (list) lstCount(list, &n);
  *out += '[';
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[2 + kRulSlotBytes] = {};
    lstGet(list, i, e);
    out->append(reinterpret_cast<const char*>(e), sizeof e);
  }
  *out += ']';
}

// A program that cannot touch the store, the message or anything outside
// its variables (no built-ins, add-ins or statements but assignment to
// names that are no attributes, and the engine's own): its two runs must
// see the same world. Its instructions are read one after the other from
// the header on, and every jump must land on one of them.
bool selfContained(const uint8_t* p, size_t n) {
  if (n <= kRulHeaderSize) return false;
  std::vector<bool> starts(n, false);
  std::vector<size_t> targets;
  bool assigns = false, names = false;
  for (size_t at = kRulHeaderSize; at < n;) {
    const uint8_t op = p[at];
    if (op >= kRulOpcodeCount) return false;
    StatusCode st = 0;
    const uint16_t len = rulInstrLength(p + at, p + n, false, &st);
    if (st) return false;
    starts[at] = true;
    const uint8_t a1 = OpcodeAttributes[op][1];
    if (op == opCallBuiltin || op == opCallAddIn) return false;
    if ((a1 & kOpDde) || ((a1 & kOpStatement) && op != opAssign && op != opClear && op != opBeep && op != opExit &&
                          op != opExitIf && op != opQuit && op != opStatus && op != opDeclareLocal &&
                          op != opDeclareContext && op != opDeclareGlobal))
      return false;
    if (op == opAssign || op == opClear) assigns = true;
    if (op == opAttrRef || op == opText || (op == opTypedText && p[at + 1] != kNmtVariableName)) names = true;
    if (a1 & kOpJump) targets.push_back(uint16_t(at + 1 + ((p[at + 1] << 8) | p[at + 2])));
    if (len == 0) {
      ++at;  // an end: what follows may be another section
      continue;
    }
    at += len;
  }
  for (size_t to : targets) {
    if (to < n && !starts[to]) return false;
  }
  return !(assigns && names);
}

std::string runOnce(const uint8_t* data, size_t size, bool fast) {
  // The first byte picks criteria mode and the run's mode; the rest is the program.
  MemHandle program = nullptr;
  if (memPtrToHand(data + 1, &program, int16_t(size - 1))) return "";
  RuleEngineContext* c = rulCurrentContext();
  rulOpenMessageRef(&gMessage);
  c->criteriaMode = data[0] & 1;
  gPolls = 0;
  gSeen.clear();
  c->traceFlags = 0;
  AttrValue result;
  rulint::setFastRuns(fast);
  const StatusCode st = rulRun(program, data[0] & 2 ? 0 : 4, &result);
  rulint::setFastRuns(true);
  c->criteriaMode = 0;
  std::string seen = std::to_string(st) + " " + std::to_string(result.type) + " ";
  if (!(result.type & kValListBit) && result.type != kValLongText && result.type != kValCriteria)
    seen.append(reinterpret_cast<const char*>(result.payload.data()), valPayloadSize(&result));
  seen += " " + gSeen + " ";
  listBytes(c->localVariables, &seen);
  listBytes(c->contextVariables, &seen);
  listBytes(rulint::gGlobals, &seen);
  rulFreeRunValue(&result);
  rulReleaseCurrentMessage();
  memDisposeHandle(program);
  // Variables the program wrote go with it.
  rulFreeVariables(c->contextVariables);
  c->contextVariables = nullptr;
  rulFreeVariables(rulint::gGlobals);
  rulint::gGlobals = nullptr;
  if (c->depth != 0 || c->loopFrames) abort();
  return seen;
}

void runBoth(const uint8_t* data, size_t size) {
  const std::string fast = runOnce(data, size, true);
  if (!selfContained(data + 1, size - 1)) return;
  if (runOnce(data, size, false) != fast) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool up = start();
  if (!up) abort();
  if (size < 1 || size > 4000) return 0;
  const int before = fuzz::freeHandles();
  runBoth(data, size);
  // A cache filled on first use takes its handles once; a leak takes them again.
  if (fuzz::freeHandles() < before) {
    const int again = fuzz::freeHandles();
    runBoth(data, size);
    if (fuzz::freeHandles() < again) abort();
  }
  return 0;
}
