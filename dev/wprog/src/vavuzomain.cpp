// One run of the synchroniser: options, work-file paths, configuration,
// network check, recovery of an interrupted run, the phases (upload,
// download, update, names) and the end.
//
// Work files, in the configuration directory: ".\VAVUZO.EXS" (upload
// exchange file), ".\VAVUZO.EXP" (download exchange file: the recovery
// point, deleted only once the download is complete), ".\VAVUZO.TRN"
// (transactions of the upload import), ".\VAVUZO.UPD" (update records),
// ".\VAVUZO.EXL" (the download export's journal) and ".\VAVUZO.IML" (the
// download import's progress), both described in vavuzojrn.cpp.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core.h"
#include "dpmi.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "net.h"
#include "pelko.h"
#include "procvars.h"
#include "vavuzo.h"
#include "win.h"
#include "zavurav.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\vavuzomain.cpp";

VavuzoRun run;

const char* const kTableNames[kVavuzoTableCount] = {"OMSNHLP", "OMSNYN", "OMSNRPRT", "OMSNSTAT", "OMSNERR", "OMSNXERR"};
struct LoadedTable {
  const char* const* texts = nullptr;
  uint16_t count = 0;
};
LoadedTable tables[kVavuzoTableCount];

// A phase whose module is not built yet says so, once per run and entry,
// and lets the run go on.
void notBuilt(const char* phase) {
  vavuzoPrint(1, "%s: not built yet", phase);
  logAt(kSrc, __LINE__)(1, "Vavuzo", "%s: not built yet", phase);
}

StatusCode defTextBufCreate() { return notBuilt("impTextBufCreate"), 0; }
void defTextBufFree() {}
// The network adapter's set-up, as DEROZ's transport driver: it probes the
// network client once and says whether the driver is there.
StatusCode defNetworkSetup(bool* present) {
  StatusCode st = mtd_mta_setup();
  *present = pkoState().driverPresent;
  return st;
}
StatusCode defImportFile(const char*, bool, const char*, StreamHandle*, bool) {
  return notBuilt("impImportFile"), 0;
}

const VavuzoPhases kBuiltIn = {defTextBufCreate,  defTextBufFree,  defNetworkSetup, vavuzoConnectStore,
                               vavuzoDisconnect,  vavuzoCoreDown,  vavuzoLogin,     vavuzoLogout,
                               vavuzoExportStep,  defImportFile,   vavuzoApplyTransactions,
                               vavuzoApplyUpdates, vavuzoGetNcdaNames};
VavuzoPhases phases = kBuiltIn;

void keepFirst(StatusCode st) {
  if (st && !run.status) run.status = st;
}

bool endsWithSeparator(const char* path) {
  size_t n = std::strlen(path);
  return n > 0 && (path[n - 1] == '\\' || path[n - 1] == ':');
}

// Appends a backslash unless the path ends with one or with a colon; false
// when there is no room.
bool addBackslash(char* path, size_t capacity) {
  if (endsWithSeparator(path)) return true;
  size_t n = std::strlen(path);
  if (n + 2 > capacity) return false;
  path[n] = '\\';
  path[n + 1] = '\0';
  return true;
}

void infoBox(const std::string& text) {
  win::MessageBox(win::FindWindow(kVavuzoMonitor, kVavuzoMonitor), text.c_str(), kVavuzoMonitor,
                  win::MB_ICONASTERISK | win::MB_OK);
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// ---- options -------------------------------------------------------------------

enum OptionResult { kOptionsOk, kOptionsFailed };

OptionResult parseOptions(int argc, char** argv) {
  VavuzoOptions& o = run.options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      if (arg[0] == 'h' || arg[0] == 'H' || arg[0] == '?') {
        vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
        vavuzoShowHelp();
        o.names = o.phaseGiven = 1;
        continue;
      }
      vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
      vavuzoPrint(1, vavuzoText(kOmsnErr, 7), arg);
      return kOptionsFailed;
    }
    char c = arg[1];
    char option = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    switch (option) {
      case '1': o.upload = o.phaseGiven = 1; break;
      case '2': o.download = o.phaseGiven = 1; break;
      case '3': o.sendOutbox = o.phaseGiven = 1; break;
      case '4': o.download = o.singleFolder = o.phaseGiven = 1; break;
      case 'D': o.showConfig = 1; break;
      case 'F': o.flagFile = 1; break;
      case 'S': o.names = o.phaseGiven = 1; break;
      case 'E': {
        if (i + 1 >= argc || argv[i + 1][0] == '-') {
          vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
          vavuzoPrint(1, vavuzoText(kOmsnErr, 2));
          return kOptionsFailed;
        }
        char full[262] = {};
        StatusCode st = filFullPath(argv[++i], full, sizeof full);
        if (st || std::strlen(full) > 260) {
          vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
          vavuzoPrint(1, vavuzoText(kOmsnErr, 3));
          return kOptionsFailed;
        }
        if (!filDirExists(full)) {
          vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
          vavuzoPrint(1, vavuzoText(kOmsnErr, 4), full);
          return kOptionsFailed;
        }
        if (!addBackslash(full, sizeof o.configDir)) {
          vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
          vavuzoPrint(1, vavuzoText(kOmsnErr, 3));
          return kOptionsFailed;
        }
        std::memcpy(o.configDir, full, std::strlen(full) + 1);
        break;
      }
      case 'U': {
        if (i + 1 >= argc || argv[i + 1][0] == '-') {
          vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
          vavuzoPrint(1, vavuzoText(kOmsnErr, 5));
          return kOptionsFailed;
        }
        const char* name = argv[++i];
        // A name the setting cannot hold is refused rather than cut.
        if (std::strlen(name) >= sizeof o.userName) {
          vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
          vavuzoPrint(1, vavuzoText(kOmsnErr, 5));
          return kOptionsFailed;
        }
        std::memcpy(o.userName, name, std::strlen(name) + 1);
        break;
      }
      case '?':
      case 'H':
        vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
        vavuzoShowHelp();
        o.names = o.phaseGiven = 1;
        break;
      default:
        vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
        vavuzoPrint(1, vavuzoText(kOmsnErr, 6), c);
        return kOptionsFailed;
    }
  }
  return kOptionsOk;
}

bool makePath(char* out, size_t capacity, const char* dir, const char* name) {
  int n = std::snprintf(out, capacity, "%s%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < capacity;
}

// The size of a file, 0 when it cannot be opened or sized.
uint32_t fileSize(const char* path) {
  uint32_t size = 0;
  FileNumber f = 0;
  if (filOpen(path, "r", "", &f) == 0) {
    if (filSize(&f, &size) != 0) size = 0;
    filClose(&f);
  }
  return size;
}

// ---- phases ---------------------------------------------------------------------

StatusCode connect(uint16_t store) { return vavuzoConnectTo(store); }

// Closes a work file stream; a failure is kept as the run status and told.
void closeWorkFile(StreamHandle* file, uint8_t* open, uint16_t text) {
  StatusCode st = fstrClose(file);
  if (st) {
    keepFirst(st);
    vavuzoPrint(1, vavuzoText(kOmsnXerr, text));
  } else {
    *open = 0;
  }
}

// Step 15.
StatusCode upload() {
  SyncConfig& cfg = vavuzoConfig();
  cfg.rulesFollowStore = 1;
  StatusCode st = connect(kVavuzoLocal);
  if (st) return st;
  if (run.options.upload) vavuzoPrintStoreBanner(false);
  if ((st = phases.exportStep())) return st;
  if (run.uploadCount == 0) return 0;
  if ((st = connect(kVavuzoNetwork))) return st;
  vavuzoPrintStoreBanner(true);
  std::memcpy(run.exchangePath, run.uploadPath, sizeof run.exchangePath);
  if (fstrOpen(run.transactionPath, "w+", "", &run.transactionFile) != 0) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 16), run.transactionPath);
    return 1;
  }
  run.transactionOpen = 1;
  // The transactions the import recorded are applied whatever it returned.
  phases.importFile(run.options.userName, true, run.exchangePath, &run.transactionFile, true);
  if (fstrOpen(run.updatePath, "w+", "", &run.updateFile) != 0) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 17), run.updatePath);
    return 1;
  }
  run.updateOpen = 1;
  if (phases.applyTransactions() == 0) run.transactionsDone = 1;
  closeWorkFile(&run.transactionFile, &run.transactionOpen, 18);
  closeWorkFile(&run.updateFile, &run.updateOpen, 19);
  return 0;
}

// Step 16.
StatusCode download() {
  StatusCode st = phases.disconnect(kVavuzoNetwork);
  if (st) return st;
  run.wantedStore = kVavuzoNetwork;
  bool exportIt = true;
  if (run.options.flagFile) {
    std::string flag = vavuzoConfig().networkStore;
    while (!flag.empty() && flag.back() == '\\') flag.pop_back();
    flag += ".\\VAVUZO.SIG";
    if (filExists(flag.c_str()))
      filDelete(flag.c_str());
    else
      exportIt = false;
  }
  if (exportIt) {
    if ((st = connect(kVavuzoNetwork))) return st;
    vavuzoPrintStoreBanner(false);
    if ((st = phases.exportStep())) return st;
  }
  if (run.downloadCount != 0) {
    if ((st = connect(kVavuzoLocal))) return st;
    vavuzoPrintStoreBanner(true);
    std::memcpy(run.exchangePath, run.downloadPath, sizeof run.exchangePath);
    st = phases.importFile(run.options.userName, false, run.exchangePath, nullptr, false);
    keepFirst(st);
    // The exchange file is the recovery point: a failed import keeps it, so
    // that the next run imports it again.
    if (st) return 0;
  }
  run.downloadComplete = 1;
  return 0;
}

// Step 17.
StatusCode update() {
  StatusCode st = connect(kVavuzoLocal);
  if (st) return st;
  if (!run.updateOpen && fstrOpen(run.updatePath, "r", "", &run.updateFile) == 0) run.updateOpen = 1;
  if (phases.applyUpdates() == 0) run.updatesDone = 1;
  if (run.updateOpen) closeWorkFile(&run.updateFile, &run.updateOpen, 23);
  return 0;
}

// The exits before any work file exists (options, configuration, text
// buffer) delete nothing; the services that vavuzoInit started still go down.
void quietTerm() {
  vavuzoFreeConfig();
  lstTerm();
  memShutdown();
  dpmiFreeDosBuffer();
}

// A transaction file left by an earlier run is applied to the network store
// again (pairs already done are left alone), then an update file to the
// local store unless a download is to be recovered first; each is deleted
// once its step ran to its end.
StatusCode replayWorkFiles() {
  if (fileSize(run.transactionPath) != 0) {
    // The replay works on the network store: the user is logged in first
    // (a run stopped after its logout left the work files), or the replay,
    // and with it every later run, could never get through.
    if (StatusCode st = phases.login()) return st;
    run.replaying = 1;
    StatusCode st = connect(kVavuzoNetwork);
    if (st == 0 && (st = fstrOpen(run.transactionPath, "r+", "", &run.transactionFile)) == 0) {
      run.transactionOpen = 1;
      if ((st = fstrOpen(run.updatePath, "a+", "", &run.updateFile)) == 0) {
        run.updateOpen = 1;
        st = phases.applyTransactions();
        closeWorkFile(&run.updateFile, &run.updateOpen, 19);
      } else {
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 17), run.updatePath);
      }
      closeWorkFile(&run.transactionFile, &run.transactionOpen, 18);
    } else if (st == 0) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 16), run.transactionPath);
    }
    run.replaying = 0;
    if (st) return st;
    filDelete(run.transactionPath);
  }
  // In a run the download comes before the update; so does its recovery: the
  // update removes local messages, and the recovery compares folder counts
  // with those its stopped import recorded. The update file waits for the
  // run after the recovery.
  if (fileSize(run.updatePath) != 0 && fileSize(run.downloadPath) == 0) {
    StatusCode st = connect(kVavuzoLocal);
    if (st) return st;
    if (fstrOpen(run.updatePath, "r", "", &run.updateFile) == 0) run.updateOpen = 1;
    st = phases.applyUpdates();
    if (run.updateOpen) closeWorkFile(&run.updateFile, &run.updateOpen, 23);
    if (st) return st;
    filDelete(run.updatePath);
  }
  return 0;
}

void endRun(bool takeDown) {
  if (takeDown && (run.storeConnected || run.coreTouched)) {
    if (phases.disconnect(kVavuzoLocal)) vavuzoPrint(1, vavuzoText(kOmsnErr, 19));
    if (StatusCode st = phases.logout()) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 10));
      keepFirst(st);
    }
    run.wantedStore = kVavuzoLocal;
    procSetMailboxDir(vavuzoConfig().remoteStore);
    vavuzoCoreMarkFinal();
    vavuzoPrint(1, vavuzoText(kOmsnStat, 2), vavuzoConfig().remoteStore);
    if (StatusCode st = phases.coreDown()) {
      keepFirst(st);
      vavuzoPrint(1, vavuzoText(kOmsnErr, 19));
    }
    run.storeConnected = 0;
    run.coreTouched = 0;
  }
  if (takeDown) {
    if (run.status) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 22));
      run.failedPrinted = 1;
    }
    if (StatusCode st = vavuzoTerm()) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 19));
      keepFirst(st);
    }
  }
  vavuzoPrint(1, vavuzoText(kOmsnStat, 21));
  vavuzoPrint(1, "");
  win::HWND monitor = win::FindWindow(kVavuzoMonitor, kVavuzoMonitor);
  if (monitor) win::SendMessage(monitor, kVavuzoDoneMessage, 0, 0);
}

}  // namespace

VavuzoRun& vavuzoRun() { return run; }

StatusCode vavuzoConnectTo(uint16_t store) {
  StatusCode st = phases.disconnect(store);
  if (st) return st;
  run.wantedStore = store;
  return phases.connectStore();
}
VavuzoPhases& vavuzoPhases() { return phases; }
void vavuzoResetPhases() { phases = kBuiltIn; }

bool vavuzoLoadTexts() {
  bool all = true;
  for (int t = 0; t < kVavuzoTableCount; ++t) {
    tables[t].count = 0;
    tables[t].texts = zavuravLoadTable(kTableNames[t], &tables[t].count);
    if (!tables[t].texts) all = false;
  }
  return all;
}

const char* vavuzoText(VavuzoTable table, uint16_t index) {
  if (table >= kVavuzoTableCount) return "";
  const LoadedTable& t = tables[table];
  return t.texts && index < t.count && t.texts[index] ? t.texts[index] : "";
}

const char* vavuzoTextOr(VavuzoTable table, uint16_t index, const char* fallback) {
  const char* t = vavuzoText(table, index);
  return *t ? t : fallback;
}

std::string vavuzoPStrText(const uint8_t* pstr) { return std::string(reinterpret_cast<const char*>(pstr + 1), pstr[0]); }

void vavuzoToPStr(const std::string& text, uint8_t out[256]) {
  const size_t n = std::min<size_t>(text.size(), 255);
  out[0] = static_cast<uint8_t>(n);
  std::memcpy(out + 1, text.data(), n);
}

void vavuzoShowHelp() { vavuzoPrint(1, "%s", vavuzoText(kOmsnHlp, 0)); }

void vavuzoPrintStoreBanner(bool import) {
  vavuzoPrint(1, vavuzoText(kOmsnStat, 3), vavuzoText(kOmsnStat, import ? 4 : 25),
              vavuzoText(kOmsnStat, run.wantedStore == kVavuzoLocal ? 26 : 27), run.storePath);
}

namespace {

// A start-up or take-down step of the platform services and its two texts:
// the first goes to the core's error printer, the second to the monitor.
struct ServiceStep {
  StatusCode (*fn)();
  uint16_t first, second;
};

StatusCode runServiceSteps(const ServiceStep* steps, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (StatusCode st = steps[i].fn()) {
      corePrintError(st, "%s", vavuzoText(kOmsnXerr, steps[i].first));
      vavuzoPrint(1, vavuzoText(kOmsnXerr, steps[i].second));
      return st;
    }
  }
  return 0;
}

}  // namespace

StatusCode vavuzoInit() {
  // The core's entries where the program filled them (the list manager's
  // with the typed values, the file manager's with the semaphore files).
  static StatusCode (*const memory)() = [] { return coreHooks().memInit ? coreHooks().memInit() : memInit(); };
  static StatusCode (*const lists)() = [] { return coreHooks().lstInit ? coreHooks().lstInit() : lstInit(); };
  static StatusCode (*const files)() = [] {
    filSetWriteCommitMode(2);
    return coreHooks().filInit ? coreHooks().filInit() : filInit();
  };
  const ServiceStep steps[] = {{dpmiAllocDosBuffer, 39, 40}, {memory, 41, 42}, {lists, 43, 44}, {files, 45, 46}};
  return runServiceSteps(steps, sizeof steps / sizeof steps[0]);
}

StatusCode vavuzoTerm() {
  if (run.transactionOpen) {
    if (fstrClose(&run.transactionFile))
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 47));
    else
      run.transactionOpen = 0;
  }
  if (run.updateOpen) {
    if (fstrClose(&run.updateFile))
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 48));
    else
      run.updateOpen = 0;
  }
  vavuzoFreeConfig();
  // The import's progress record goes only after the file it counted.
  if (run.downloadComplete && (filDelete(run.downloadPath) == 0 || !filExists(run.downloadPath)) &&
      run.importLogPath[0] && filExists(run.importLogPath))
    filDelete(run.importLogPath);
  filDelete(run.uploadPath);
  // A transaction or update file whose step did not run to its end is kept
  // and applied at the next start: deleting it would leave local messages
  // linked to network messages that are gone, and their edits would never
  // upload.
  if (run.transactionsDone || fileSize(run.transactionPath) == 0) filDelete(run.transactionPath);
  if (run.updatesDone || fileSize(run.updatePath) == 0) filDelete(run.updatePath);
  phases.impTextBufFree();
  static StatusCode (*const lists)() = [] { return coreHooks().lstTerm ? coreHooks().lstTerm() : lstTerm(); };
  static StatusCode (*const memory)() = [] {
    return coreHooks().memShutdown ? coreHooks().memShutdown() : memShutdown();
  };
  const ServiceStep steps[] = {{lists, 49, 50}, {memory, 51, 52}, {dpmiFreeDosBuffer, 53, 54}};
  return runServiceSteps(steps, sizeof steps / sizeof steps[0]);
}

StatusCode vavuzoRecover() {
  vavuzoPrint(1, vavuzoText(kOmsnStat, 35));
  // A switch: the replay of a stopped upload's transactions may have left
  // the network store connected.
  StatusCode result = vavuzoConnectTo(kVavuzoLocal);
  if (result == 0) {
    std::memcpy(run.exchangePath, run.downloadPath, sizeof run.exchangePath);
    // A stopped export leaves its journal: only the sections before its
    // last step are whole, and only they are imported.
    result = vavuzoJournalCutExchange();
    if (result == 0) result = phases.importFile(run.options.userName, false, run.exchangePath, nullptr, false);
  }
  if (run.storeConnected) {
    vavuzoPrint(1, vavuzoText(kOmsnStat, 2), run.storePath);
    if (StatusCode st = phases.coreDown()) {
      if (!result) result = st;
      vavuzoPrint(1, vavuzoText(kOmsnErr, 19));
    }
    run.storeConnected = 0;
  }
  return result;
}

StatusCode vavuzoMain(int argc, char** argv) {
  run = VavuzoRun();
  vavuzoResetStoreState();
  vavuzoFreeConfig();
  vavuzoResetExportSeams();
  // Step 1.
  vavuzoLoadTexts();
  vavuzoStoreLookupSwitch = 0;
  vavuzoSetLogging(true);
  VavuzoOptions& o = run.options;
  // Step 3, before anything is printed: the run log lives in the
  // configuration directory.
  const char* omail = std::getenv("OMAIL");
  const char* dir = omail && *omail ? omail : ".";
  if (std::strlen(dir) + 2 > sizeof o.configDir) dir = ".";
  std::memcpy(o.configDir, dir, std::strlen(dir) + 1);
  addBackslash(o.configDir, sizeof o.configDir);
  // Step 2.
  if (StatusCode st = vavuzoInit()) {
    run.status = st;
    endRun(false);
    return st;
  }
  // Step 4.
  if (parseOptions(argc, argv) != kOptionsOk) {
    run.status = 1;
    quietTerm();
    endRun(false);
    return run.status;
  }
  run.somethingRan = 1;
  // Step 5.
  vavuzoPrint(1, vavuzoText(kOmsnHlp, 1));
  if (!o.phaseGiven) o.upload = o.download = o.sendOutbox = 1;
  // Step 6.
  SyncConfig& cfg = vavuzoConfig();
  bool paths = makePath(run.updatePath, sizeof run.updatePath, o.configDir, ".\\VAVUZO.UPD") &&
               makePath(run.transactionPath, sizeof run.transactionPath, o.configDir, ".\\VAVUZO.TRN") &&
               makePath(run.downloadPath, sizeof run.downloadPath, o.configDir, ".\\VAVUZO.EXP") &&
               makePath(run.uploadPath, sizeof run.uploadPath, o.configDir, ".\\VAVUZO.EXS") &&
               makePath(run.configPath, sizeof run.configPath, o.configDir, "VAVUZO.CFG") &&
               makePath(run.journalPath, sizeof run.journalPath, o.configDir, ".\\VAVUZO.EXL") &&
               makePath(run.importLogPath, sizeof run.importLogPath, o.configDir, ".\\VAVUZO.IML");
  if (!paths) {
    vavuzoPrint(1, vavuzoText(kOmsnErr, 3));
    run.status = 1;
    quietTerm();
    endRun(false);
    return run.status;
  }
  // The remote store defaults to the configuration directory; the file may
  // name another.
  std::memcpy(cfg.remoteStore, o.configDir, std::strlen(o.configDir) + 1);
  // Step 7.
  if (StatusCode st = vavuzoLoadConfig()) {
    run.status = st;
    quietTerm();
    endRun(false);
    return st;
  }
  autoLogoutSwitch = cfg.autoLogoutAfter;
  // Step 8.
  if (StatusCode st = phases.impTextBufCreate()) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 10));
    run.status = st;
    quietTerm();
    endRun(false);
    return st;
  }
  [&] {
    // Step 9.
    bool present = false;
    if (StatusCode st = phases.networkSetup(&present)) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 8));
      run.status = st;
      return;
    }
    if (!present) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 9));
      return;
    }
    // Step 10.
    char name[64] = {};
    run.loggedInAtStart = netGetPkoUserName(name, sizeof name) && name[0];
    run.loggedIn = run.loggedInAtStart;
    run.notLoggedInMark = !run.loggedInAtStart;
    // Step 11.
    char cwd[262] = {};
    if (filGetDir(cwd, sizeof cwd - 1) != 0 || !addBackslash(cwd, sizeof run.startDir)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 13));
      run.status = 1;
      return;
    }
    std::memcpy(run.startDir, cwd, std::strlen(cwd) + 1);
    // Step 12.
    if (o.showConfig) {
      vavuzoShowConfig();
      std::string prompt = format(vavuzoText(kOmsnStat, 22), o.names ? vavuzoText(kOmsnStat, 28) : "");
      vavuzoPrint(1, "%s", prompt.c_str());
      infoBox(prompt);
    }
    // Work files of a run that stopped between its upload and its update.
    run.uploadStopped = filExists(run.transactionPath) ? 1 : 0;
    if (StatusCode st = replayWorkFiles()) {
      run.status = st;
      return;
    }
    // Step 13.
    if (fileSize(run.downloadPath) != 0) {
      run.recoveryDetected = 1;
      vavuzoPrint(1, vavuzoText(kOmsnStat, 34));
      infoBox(vavuzoText(kOmsnStat, 34));
      if (StatusCode st = vavuzoRecover()) {
        run.status = st;
        return;
      }
      vavuzoPrint(1, vavuzoText(kOmsnStat, 36));
      run.downloadComplete = 1;
      return;
    }
    // Step 14.
    if (StatusCode st = phases.login()) {
      run.status = st;
      return;
    }
    // Step 15.
    uint16_t n = 0;
    bool localChosen = cfg.localSelection == 1 || (cfg.localFolders && lstCount(cfg.localFolders, &n) == 0 && n);
    bool uploadRan = false;
    if ((o.upload || o.sendOutbox) && localChosen) {
      uploadRan = true;
      if (StatusCode st = upload()) {
        keepFirst(st);
        return;
      }
    }
    // Step 16.
    bool networkChosen = cfg.networkSelection == 1 ||
                         (cfg.networkFolders && lstCount(cfg.networkFolders, &n) == 0 && n) || cfg.allUnread;
    if (o.download && networkChosen) {
      if (StatusCode st = download()) {
        keepFirst(st);
        return;
      }
    } else if (!uploadRan || (o.upload && !o.download)) {
      run.downloadComplete = 1;
    }
    // Step 17.
    if (run.uploadCount != 0) {
      if (StatusCode st = update()) {
        keepFirst(st);
        return;
      }
    }
    // Step 18.
    if (o.names && cfg.ncdaPattern[0]) {
      if (connect(kVavuzoLocal) == 0) phases.getNcdaNames();
    }
  }();
  endRun(true);
  return run.status;
}

int vavuzoExitCode() { return run.status ? 1 : 0; }
