// Store switching: the mail core serves one store at a time. The first
// connect of a run brings the whole core up on the local store; a switch
// takes down only the store-dependent services (environment, secure
// mailbox, message store layer, and the rule database and event manager
// when rules follow the store) and brings them up again on the other
// store's directory and kind; the final take-down undoes everything once, at
// the end of the run.
//
// The level counts the steps of the first bring-up that were reached; a
// step's take-down is due when the level is above the step's own level.
//
// Each store gets its folder-list file once per run: "local.fld" or
// "network.fld" in the configuration directory, CR LF lines: the login name,
// the date, then one folder name per line in the store's order. It is
// written as ".new" and put in place in one step.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <time.h>

#include "core.h"
#include "deroz.h"
#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "msf.h"
#include "pelko.h"
#include "procvars.h"
#include "tm.h"
#include "vavuzo.h"
#include "zavurav.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\vavuzostore.cpp";
const StatusCode kBusy = 1034;
const StatusCode kDstMissing = 1574;
const StatusCode kAttrRebuild = 1270;

struct StoreState {
  uint16_t storeUp = 0;  // 0 none, 1 network, 2 local
  bool coreStarted = false;
  bool partiallyDown = false;
  uint16_t level = 0;
  const char* const* initmsg = nullptr;
  uint16_t initCount = 0;
  bool firstConnectDone = false;
  bool retryOnBusy = false;
  std::string userName;  // given to the first bring-up, used for every later login
  bool userNameKept = false;
  bool revisionAtLeast10 = true;
  std::string mailboxDirText;
  std::string tempDir;
  bool localListWritten = false, networkListWritten = false;
  int16_t resourceFile = 0;
  bool resourceOpen = false;
  std::string resourcePath;
};

StoreState state;

uint32_t realSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }
void realSleep(uint32_t seconds) {
  struct timespec t = {static_cast<time_t>(seconds), 0};
  nanosleep(&t, nullptr);
}

// The mail service's revision test and the driver's own take-down come from
// the network adapter.
const VavuzoStoreHooks kDefaultStoreHooks = {realSeconds, realSleep, pkoServerRevAtLeast10, pkoMtaTerm, mtlNetLoaded};
VavuzoStoreHooks storeHooks = kDefaultStoreHooks;

const char* initText(uint16_t index) {
  if (!state.initmsg) state.initmsg = zavuravLoadTable("INITMSG", &state.initCount);
  return state.initmsg && index < state.initCount && state.initmsg[index] ? state.initmsg[index] : "";
}

// A step's failure: its INITMSG text, formatted, through the core's printer.
StatusCode printStep(StatusCode st, uint16_t text, ...) {
  va_list args;
  va_start(args, text);
  char shown[512];
  std::vsnprintf(shown, sizeof shown, initText(text), args);
  va_end(args);
  corePrintError(st, "%s", shown);
  return st;
}

template <typename Fn, typename... A>
StatusCode call(Fn fn, A... args) {
  return fn ? fn(args...) : StatusCode{0};
}

bool wantedLocal() { return vavuzoRun().wantedStore == kVavuzoLocal; }
uint16_t wantedUp() { return wantedLocal() ? 2 : 1; }

void toPStr(const std::string& s, uint8_t* out) {
  size_t n = std::min<size_t>(s.size(), 255);
  out[0] = static_cast<uint8_t>(n);
  std::memcpy(out + 1, s.data(), n);
  out[n + 1] = '\0';
}

void keepFirst(StatusCode* result, StatusCode st) {
  if (st && !*result) *result = st;
}

// The environment step; with busy retries for the network store and the
// first bring-up. *stop is set when the bring-up must end with the status.
StatusCode environmentStep(bool first, const std::string& userName, bool* stop) {
  CoreHooks& h = coreHooks();
  uint8_t name[257];
  bool local = wantedLocal();
  // A switch to the local store keeps the login name as it is.
  toPStr(first || !local ? userName : std::string(), name);
  bool retries = first || !local;
  *stop = false;
  envSetUserDirOverride(state.mailboxDirText.c_str());
  for (int tries = 0;; ++tries) {
    StatusCode st = h.envInit ? h.envInit(name, 0) : 0;
    if (st == 0) {
      if (!state.userNameKept) {
        state.userName = userName;
        state.userNameKept = true;
      }
      return 0;
    }
    if (st == kBusy && !retries) return 0;
    if (st == kBusy && state.retryOnBusy && tries < 4) {
      vavuzoPrint(1, vavuzoText(kOmsnStat, 33));
      // Thirty seconds on the clock, without processing window messages.
      uint32_t start = storeHooks.seconds();
      while (storeHooks.seconds() - start < 30) storeHooks.sleep(1);
      continue;
    }
    if (st == kBusy) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 24));
      if (!first) *stop = true;
      return first ? 0 : st;
    }
    printStep(st, 9, userName.c_str());
    *stop = true;
    return st;
  }
}

// Login failures: one that concerns a single message fails the bring-up,
// others (the network not there, ...) are tolerated.
bool loginFails(StatusCode st) {
  CoreHooks& h = coreHooks();
  return st && h.mtlIsMessageError && h.mtlIsMessageError(st);
}

StatusCode firstBringUp(const std::string& userName, const char* resourceName, bool secure) {
  CoreHooks& h = coreHooks();
  StoreState& s = state;
  s.coreStarted = true;
  s.storeUp = 2;
  StatusCode st = 0;
  auto failed = [&](StatusCode status) {
    if (s.level != 0) vavuzoCoreDown();
    return status;
  };
  if (h.netDetect) h.netDetect();
  s.level = 5;
  if ((st = call(h.envInitProgramDir))) return failed(printStep(st, 2));
  s.level = 6;
  if ((st = call(h.rscInit))) return failed(printStep(st, 4));
  s.level = 7;
  s.resourcePath = std::string(h.programDir ? h.programDir() : "") + (resourceName ? resourceName : initText(5));
  if (h.rscOpenFile) {
    if ((st = h.rscOpenFile(s.resourcePath.c_str(), &s.resourceFile))) return failed(printStep(st, 6, s.resourcePath.c_str()));
    s.resourceOpen = true;
  }
  s.level = 8;
  if ((st = call(h.mtlInit))) return failed(printStep(st, 7));
  s.level = 9;
  bool stop = false;
  if ((st = environmentStep(true, userName, &stop)) && stop) return failed(st);
  s.level = 10;
  if (wantedLocal()) envSetNetStoreMode(false);
  if ((st = call(h.envReadConfigFiles))) return failed(printStep(st, 9, userName.c_str()));
  s.level = 11;
  if ((st = call(h.intlInit))) return failed(printStep(st, 12));
  s.level = 12;
  if (h.filSecInit && (st = h.filSecInit(secure))) return failed(printStep(st, 10));
  s.level = 13;
  if (h.nmtInit && (st = h.nmtInit(1))) return failed(printStep(st, 14));
  s.level = 14;
  if ((st = call(h.tdbInit))) return failed(printStep(st, 16));
  s.level = 15;
  if ((st = call(h.tmInit))) return failed(printStep(st, 15));
  s.level = 16;
  if ((st = call(h.tmLoadDstFile))) {
    printStep(st, 38);
    if (st != kDstMissing) return failed(st);
  }
  if ((st = call(h.dirInit))) return failed(printStep(st, 20));
  s.level = 17;
  const char* rdb = h.ruleDatabasePath ? h.ruleDatabasePath() : "";
  if (h.filExists && h.rdbCreate && !h.filExists(rdb ? rdb : "") && (st = h.rdbCreate()))
    return failed(printStep(st, 18));
  if ((st = call(h.rdbOpen))) return failed(printStep(st, 18));
  s.level = 18;
  if (h.attrInit && (st = h.attrInit(1))) {
    // The table is rebuilt when it cannot be loaded.
    if (st != kAttrRebuild || call(h.attrBuildTable) != 0) return failed(printStep(st, 19));
  }
  s.level = 19;
  if ((st = call(h.evtInit))) return failed(printStep(st, 21));
  s.level = 20;
  if ((st = call(h.itpInit))) return failed(printStep(st, 39));
  s.level = 21;
  if ((st = call(h.rulInit))) return failed(printStep(st, 22));
  s.level = 22;
  uint8_t name[257];
  toPStr(s.userName, name);
  driverLoginSwitch = 1;
  st = h.mtlLogin ? h.mtlLogin(name, 0, 0, 0) : 0;
  if (st) {
    printStep(st, 23, s.userName.c_str());
    if (loginFails(st)) return failed(st);
  }
  s.level = 24;
  s.partiallyDown = false;
  return 0;
}

StatusCode switchBringUp(const std::string& userName, bool secure) {
  CoreHooks& h = coreHooks();
  StoreState& s = state;
  bool local = wantedLocal();
  bool stop = false;
  StatusCode st = environmentStep(false, userName, &stop);
  if (stop) return st;
  s.level = 10;
  envSetLineWidth(80);
  if (local) envSetNetStoreMode(false);
  if (h.filSecInit && (st = h.filSecInit(secure))) return printStep(st, 10);
  s.level = 13;
  if (vavuzoConfig().rulesFollowStore) {
    // The store's own rule database, made when the store has none yet, as
    // the first bring-up makes it.
    const char* rdb = h.ruleDatabasePath ? h.ruleDatabasePath() : "";
    if (h.filExists && h.rdbCreate && !h.filExists(rdb ? rdb : "") && (st = h.rdbCreate())) return printStep(st, 18);
    if ((st = call(h.rdbOpen))) return printStep(st, 18);
    if ((st = call(h.evtInit))) return printStep(st, 21);
    s.level = 20;
  }
  uint8_t name[257];
  toPStr(s.userName, name);
  st = h.msInit ? h.msInit(0, 0) : 0;
  if (st) {
    printStep(st, 23, s.userName.c_str());
    if (loginFails(st)) return st;
  }
  s.level = 24;
  s.storeUp = local ? 2 : 1;
  s.partiallyDown = false;
  return 0;
}

StatusCode switchTakeDown() {
  CoreHooks& h = coreHooks();
  StoreState& s = state;
  std::string programDir = h.programDir ? h.programDir() : "";
  StatusCode result = 0;
  if (s.level >= 23 && h.msTerm) {
    if (StatusCode st = h.msTerm()) keepFirst(&result, printStep(st, 24));
  }
  if (vavuzoConfig().rulesFollowStore) {
    if (s.level >= 18 && h.rdbClose)
      if (StatusCode st = h.rdbClose()) keepFirst(&result, printStep(st, 28));
    if (s.level >= 20 && h.evtTerm)
      if (StatusCode st = h.evtTerm()) keepFirst(&result, printStep(st, 26));
  }
  if (s.level >= 13 && h.filSecTerm)
    if (StatusCode st = h.filSecTerm()) keepFirst(&result, printStep(st, 37));
  if (s.level >= 6 && h.envTerm)
    if (StatusCode st = h.envTerm()) keepFirst(&result, printStep(st, 35));
  s.storeUp = 0;
  if (!programDir.empty() && h.programDir && !*h.programDir()) envSetDirKind(kDirProgram, programDir.c_str(), nullptr);
  s.partiallyDown = true;
  logClose();
  return result;
}

StatusCode finalTakeDown() {
  CoreHooks& h = coreHooks();
  StoreState& s = state;
  // A failed switch leaves the level at 0 while the rest of the core is up.
  uint16_t level = s.level == 0 ? 24 : s.level;
  std::string programDir = h.programDir ? h.programDir() : "";
  StatusCode result = 0;
  if (s.partiallyDown && h.envInitProgramDir)
    if (StatusCode st = h.envInitProgramDir()) keepFirst(&result, printStep(st, 2));
  struct Step {
    uint16_t level;
    StatusCode (*fn)();
    uint16_t text;
    bool skip;
  };
  bool rulesFollow = s.partiallyDown && vavuzoConfig().rulesFollowStore;
  const Step steps[] = {
      {24, s.partiallyDown ? storeHooks.driverTerm : h.mtlLogout, 24, false},
      {22, h.rulShutdown, 36, false},
      {21, h.itpTerm, 40, false},
      {20, h.evtTerm, 26, rulesFollow},
      {19, h.attrTerm, 41, false},
      {18, h.rdbClose, 28, rulesFollow},
      {17, h.dirTerm, 27, false},
      {15, h.tdbTerm, 29, false},
      {14, h.nmtTerm, 30, false},
      {13, h.filSecTerm, 37, s.partiallyDown},
  };
  for (const Step& step : steps) {
    if (level < step.level || step.skip || !step.fn) continue;
    if (StatusCode st = step.fn()) keepFirst(&result, printStep(st, step.text));
  }
  if (level >= 12 && h.intlReset) h.intlReset();
  if (level >= 9 && h.mtlTerm)
    if (StatusCode st = h.mtlTerm()) keepFirst(&result, printStep(st, 25));
  if (level >= 7 && s.resourceOpen && h.rscCloseFile) {
    if (StatusCode st = h.rscCloseFile(s.resourceFile)) keepFirst(&result, printStep(st, 32, s.resourcePath.c_str()));
    s.resourceOpen = false;
  }
  if (level >= 6 && h.envTerm)
    if (StatusCode st = h.envTerm()) keepFirst(&result, printStep(st, 35));
  s.level = 0;
  s.storeUp = 0;
  s.partiallyDown = false;
  if (!programDir.empty() && h.programDir && !*h.programDir()) envSetDirKind(kDirProgram, programDir.c_str(), nullptr);
  logClose();
  driverLoginSwitch = 0;
  return result;
}

}  // namespace

void vavuzoSetStoreHooks(const VavuzoStoreHooks* hooks) { storeHooks = hooks ? *hooks : kDefaultStoreHooks; }

void vavuzoResetStoreState() { state = StoreState(); }

uint16_t vavuzoStoreUp() { return state.storeUp; }
uint16_t vavuzoCoreLevel() { return state.level; }
bool vavuzoServerRevisionAtLeast10() { return state.revisionAtLeast10; }
const char* vavuzoTempDirRemembered() { return state.tempDir.c_str(); }
void vavuzoCoreMarkFinal() { state.coreStarted = false; }

bool vavuzoOtherStoreUp(bool wantLocal) {
  return (state.storeUp == 2 && !wantLocal) || (state.storeUp == 1 && wantLocal);
}

bool rizadaDantedStoreDown() { return state.storeUp != wantedUp(); }

StatusCode vavuzoCoreUp(const char* userName, const char* resourceName, bool secure) {
  if (state.storeUp == wantedUp()) return 0;
  std::string name = userName ? userName : "";
  vavuzoRun().coreTouched = 1;
  state.level = 0;
  return state.coreStarted ? switchBringUp(name, secure) : firstBringUp(name, resourceName, secure);
}

StatusCode vavuzoCoreDown() { return state.coreStarted ? switchTakeDown() : finalTakeDown(); }

StatusCode vavuzoDisconnect(uint16_t keep) {
  if (!vavuzoOtherStoreUp(keep == kVavuzoLocal)) return 0;
  StatusCode st = vavuzoCoreDown();
  if (st) vavuzoPrint(1, vavuzoText(kOmsnErr, 19));
  return st;
}

void rizadaDriteFolderList() {
  StoreState& s = state;
  bool local = state.storeUp == 2;
  bool& written = local ? s.localListWritten : s.networkListWritten;
  if (written) return;
  written = true;
  std::string dir = vavuzoRun().options.configDir;
  std::string fresh = dir + (local ? "local.new" : "network.new");
  std::string done = dir + (local ? "local.fld" : "network.fld");
  filDelete(fresh.c_str());
  StreamHandle out = 0;
  if (fstrOpen(fresh.c_str(), "w", "", &out)) return;
  auto put = [&](const std::string& line) {
    std::string text = line + "\r\n";
    uint16_t n = 0;
    return fstrWrite(&out, text.data(), static_cast<uint16_t>(text.size()), &n) == 0 && n == text.size();
  };
  bool ok = put(s.userName);
  uint8_t date[256] = {};
  TimeValue now = 0;
  if (ok) ok = tmNow(&now) == 0 && tmFormatDate(now, 0, date) == 0 &&
               put(std::string(reinterpret_cast<char*>(date + 1), date[0]));
  ListHandle folders = nullptr;
  if (ok && fdrListFolders(&folders, 0) == 0) {
    uint16_t count = 0;
    lstCount(folders, &count);
    for (uint16_t i = 0; ok && i < count; ++i) {
      uint8_t element[kMsfFolderElementFixed + 257] = {};
      uint16_t full = 0;
      if (lstGetEx(folders, i, element, sizeof element, &full) != 0) {
        ok = false;
        break;
      }
      const uint8_t* name = element + kMsfFolderElementFixed;
      ok = put(std::string(reinterpret_cast<const char*>(name + 1), name[0]));
    }
    memDisposeHandle(folders);
  } else {
    ok = false;
  }
  if (fstrClose(&out)) ok = false;
  // The old list stays until the new one is complete.
  if (ok) filReplace(fresh.c_str(), done.c_str());
}

StatusCode vavuzoConnectStore() {
  VavuzoRun& run = vavuzoRun();
  if (state.storeUp == wantedUp()) return 0;
  if (!state.firstConnectDone) {
    state.firstConnectDone = true;
    uint16_t wanted = run.wantedStore;
    run.wantedStore = kVavuzoLocal;
    StatusCode st = vavuzoConnectStore();
    run.wantedStore = wanted;
    if (st) return st;
    state.revisionAtLeast10 = storeHooks.revisionAtLeast10();
    if (storeHooks.netLoaded() == 0 && !state.revisionAtLeast10) vavuzoPrint(1, vavuzoText(kOmsnErr, 26));
    if (state.storeUp == wantedUp()) return 0;
    if ((st = vavuzoCoreDown())) return st;
  }
  const SyncConfig& cfg = vavuzoConfig();
  state.mailboxDirText = wantedLocal() ? cfg.remoteStore : cfg.networkStore;
  procSetMailboxDir(state.mailboxDirText.c_str());
  vavuzoPrint(1, vavuzoText(kOmsnStat, 0), state.mailboxDirText.c_str());
  state.retryOnBusy = !wantedLocal();
  if (StatusCode st = vavuzoCoreUp(run.options.userName, nullptr, true)) {
    vavuzoPrint(1, vavuzoText(kOmsnErr, 17));
    return st;
  }
  if (state.tempDir.empty() && envTempDir()) state.tempDir = envTempDir();
  run.storeConnected = 1;
  std::snprintf(run.storePath, sizeof run.storePath, "%s", state.mailboxDirText.c_str());
  // The synchroniser's own changes are not tracked.
  envSetTrackModified(false);
  envSetTrackCopied(false);
  rizadaDriteFolderList();
  return 0;
}
