// The synchroniser's monitor, main sequence and configuration, with
// recording fakes in place of the phases that other modules provide.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "dos_test_util.h"
#include "dosfs.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "procvars.h"
#include "vavuzo.h"
#include "win.h"
#include "winuser.h"

namespace {

// Each fake appends one word and a space here, so a single string comparison checks which phases
// ran, in what order and on which store. Tests compare the whole string, or only its start or a
// part of it when the rest does not matter.
std::string gTrace;
// These values steer the fakes from outside: network found or not, the status of a phase, and the
// number of exports reported. SetUp puts them back to these start values before each test, so a
// test changes only what it needs.
bool gNetworkPresent = true;
StatusCode gNetworkStatus = 0;
uint16_t gUploadExports = 1, gDownloadExports = 1;
StatusCode gImportStatus = 0;

// Any value other than kVavuzoLocal gives "N", so a wrong store number shows up in a trace as the
// network.
const char* storeLetter(uint16_t store) { return store == kVavuzoLocal ? "L" : "N"; }

// The assignment binds tighter than the comma: the word is appended first, then 0 is returned as
// the status. The other one-line fakes use the same form.
StatusCode fakeBufCreate() { return gTrace += "buf ", 0; }
void fakeBufFree() { gTrace += "unbuf "; }
StatusCode fakeNetwork(bool* present) {
  gTrace += "net ";
  *present = gNetworkPresent;
  return gNetworkStatus;
}
// Besides leaving its mark, this fake fills in the run state that a connection leaves behind: the
// connected flag and a path that differs per store. The store comes from wantedStore, which the
// main sequence must therefore set before the call.
StatusCode fakeConnect() {
  VavuzoRun& r = vavuzoRun();
  gTrace += std::string("connect") + storeLetter(r.wantedStore) + " ";
  r.storeConnected = 1;
  std::snprintf(r.storePath, sizeof r.storePath, "%s", r.wantedStore == kVavuzoLocal ? "T:\\LOCAL\\" : "T:\\NET\\");
  return 0;
}
// The letter is that of the argument. A step on the local store thus reads "keepL connectL" in the
// traces, with this call made before the connection.
StatusCode fakeDisconnect(uint16_t keep) { return gTrace += std::string("keep") + storeLetter(keep) + " ", 0; }
StatusCode fakeCoreDown() { return gTrace += "down ", 0; }
StatusCode fakeLogin() { return gTrace += "login ", 0; }
StatusCode fakeLogout() { return gTrace += "logout ", 0; }
// The direction follows from the store exported from: the local store fills uploadCount, the
// network fills downloadCount. With gUploadExports at 0 an upload stops after "exportL", as the
// last case of the phase order test shows.
StatusCode fakeExport() {
  VavuzoRun& r = vavuzoRun();
  gTrace += std::string("export") + storeLetter(r.wantedStore) + " ";
  if (r.wantedStore == kVavuzoLocal)
    r.uploadCount = gUploadExports;
  else
    r.downloadCount = gDownloadExports;
  return 0;
}
// The trace keeps only the file name, so "T:\SUB\.\VAVUZO.EXP" becomes "VAVUZO.EXP". Without a
// backslash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string. The stream is
// recorded only as present or absent, and the user is ignored.
StatusCode fakeImport(const char*, bool intoNetwork, const char* path, StreamHandle* trn, bool trash) {
  std::string name = path;
  name = name.substr(name.rfind('\\') + 1);
  gTrace += std::string("import") + (intoNetwork ? "N" : "L") + "(" + name + (trn ? ",trn" : "") +
            (trash ? ",trash" : "") + ") ";
  return gImportStatus;
}
StatusCode fakeTransactions() { return gTrace += "trn ", 0; }
StatusCode fakeUpdates() { return gTrace += "upd ", 0; }
StatusCode fakeNames() { return gTrace += "names ", 0; }

void installFakes() {
  // The members are filled by position, so this order must match the declaration of VavuzoPhases.
  // Several fakes share one signature, and two of those swapped would still compile and only show
  // as wrong traces.
  VavuzoPhases& p = vavuzoPhases();
  p = VavuzoPhases{fakeBufCreate, fakeBufFree, fakeNetwork,   fakeConnect,      fakeDisconnect, fakeCoreDown,
                   fakeLogin,     fakeLogout,  fakeExport,    fakeImport,       fakeTransactions, fakeUpdates,
                   fakeNames};
}

// Fixture for runs on drive T:, whose files the tests make and read through put, get and host.
// Phase table, trace, recorders and log state belong to the process and not to the object, so
// SetUp and TearDown must both put them right.
class Vavuzo : public DosDrive {
 protected:
  void SetUp() override {
    DosDrive::SetUp();
    // Tests that pass no -e option put VAVUZO.CFG in the root of T:, the directory named here.
    setenv("OMAIL", "T:\\", 1);
    // Failures are still recorded; no omail.log is written.
    logSetEnabled(false);
    // Boxes are recorded with no answers prepared. A test whose outcome depends on an answer calls
    // this again with IDOK or IDCANCEL.
    win::test::RecordBoxes({});
    win::test::ResetWindows();
    win::test::RecordEditOutput();
    vavuzoResetLog();
    installFakes();
    gTrace.clear();
    gNetworkPresent = true;
    gNetworkStatus = 0;
    gUploadExports = gDownloadExports = 1;
    gImportStatus = 0;
  }
  void TearDown() override {
    vavuzoResetLog();
    // Needed because installFakes and some tests overwrite the shared phase table; without it the
    // fakes would stay in place for whatever runs next in this process.
    vavuzoResetPhases();
    win::test::StopRecordingEditOutput();
    win::test::StopRecording();
    unsetenv("OMAIL");
    // The run's process-wide values go back to their start values.
    procSetMailboxDir("");
    vavuzoStoreLookupSwitch = 1;
    autoLogoutSwitch = 1;
    logClose();
    logSetEnabled(true);
    // The base class goes last, the reverse of SetUp, so the steps above still run with the drive
    // in place.
    DosDrive::TearDown();
  }
  // Runs the main sequence as a command line would. {"-2", "-F"} becomes RIZADAD, -2, -F and a
  // closing null pointer, with a count of 3 that leaves out the null.
  StatusCode runWith(std::vector<std::string> args) {
    // The program name has to go in before any pointer is taken: inserting moves the strings, and
    // pointers from data() would no longer be valid.
    args.insert(args.begin(), "RIZADAD");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return vavuzoMain(static_cast<int>(args.size()), argv.data());
  }
  void config(const std::string& text) { put("VAVUZO.CFG", text); }
  std::string runLog() { return get("VAVUZO.LOG"); }
};

// Asks for all folders in both directions, so that a test using it is limited only by its options
// and by the fakes.
const char kAllFolders[] =
    "Output All Remote Folders: Yes\r\nRetrieve All Network Folders: Yes\r\n";

TEST_F(Vavuzo, PhasesRunInTheirOrderForEachCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* cfg;
    bool signalFile;
    uint16_t uploads;
    const char* trace;
  };
  // In the traces an upload exports from L and imports into N, with a transaction stream and the
  // trash flag; a download exports from N and imports into L with neither. With no options the
  // upload comes first, and the update step "upd" follows the download's import.
  const std::vector<Case> cases = {
      {"no options", {}, kAllFolders, false, 1,
       "buf net login keepL connectL exportL keepN connectN importN(VAVUZO.EXS,trn,trash) trn keepN keepN "
       "connectN exportN keepL connectL importL(VAVUZO.EXP) keepL connectL upd keepL logout down unbuf "},
      {"-3 with no local folders", {"-3"}, "Output All Remote Folders: None\r\n", false, 1,
       "buf net login unbuf "},
      {"-2 -F without the flag file", {"-2", "-F"}, kAllFolders, false, 1,
       "buf net login keepN unbuf "},
      {"-2 -F with the flag file", {"-2", "-F"}, kAllFolders, true, 1,
       "buf net login keepN keepN connectN exportN keepL connectL importL(VAVUZO.EXP) keepL logout down unbuf "},
      {"help alone", {"-?"}, "Retrieve NCDA Pattern: ann*\r\n", false, 1,
       "buf net login keepL connectL names keepL logout down unbuf "},
      {"hello is help", {"hello"}, kAllFolders, false, 1, "buf net login unbuf "},
      {"an upload exporting nothing", {"-1"}, kAllFolders, false, 0,
       "buf net login keepL connectL exportL keepL logout down unbuf "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp ran only once for the whole table, so what one case leaves behind has to be cleared by
    // hand.
    gTrace.clear();
    gUploadExports = c.uploads;
    config(std::string("Path of Network Message Store: T:\\NET\\\r\n") + c.cfg);
    // The flag file is the network store's path without its backslash, plus ".\VAVUZO.SIG".
    std::filesystem::create_directories(host("NET"));
    if (c.signalFile) put("NET/VAVUZO.SIG", "");
    // Ending early is no error: the cases that stop right after the login also return 0.
    EXPECT_EQ(runWith(c.args), 0);
    EXPECT_EQ(gTrace, c.trace);
    // In the case that made the flag file this proves that the run deleted it; in the others none
    // existed.
    EXPECT_FALSE(hostExists("NET/VAVUZO.SIG"));
    vavuzoResetLog();
  }
}

TEST_F(Vavuzo, OptionErrorsStopBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // The second case shows two rules at once: the option letter may be a capital, and a following
  // argument that is itself an option is not taken as the pathname.
  const std::vector<Case> cases = {
      {{"-e"}, "vavuzo: -c must be followed by a pathname\n"},
      {{"-E", "-1"}, "vavuzo: -c must be followed by a pathname\n"},
      {{"-e", "T:\\NOSUCH"}, "vavuzo: directory \"T:\\NOSUCH\" does not exist\n"},
      {{"-u"}, "vavuzo: \"-u\" must be followed by a user name\n"},
      {{"-x"}, "vavuzo: unknown option 'x'\nEnter \"vavuzo -h\" for help.\n"},
      {{"world"}, "vavuzo: unknown option 'world'\n"},
  };
  config(kAllFolders);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gTrace.clear();
    EXPECT_NE(runWith(c.args), 0);
    // An empty trace means that not even the buffer was made, so a bad option leaves nothing to
    // release.
    EXPECT_EQ(gTrace, "");
    vavuzoResetLog();
    std::string shown;
    // The log has CR LF line ends while the expected texts have LF alone, so the CRs are dropped
    // before the search.
    for (char ch : runLog())
      if (ch != '\r') shown += ch;
    std::string want = c.text;
    EXPECT_NE(shown.find(want), std::string::npos) << shown;
    EXPECT_NE(shown.find("Exiting Vavuzo!"), std::string::npos);
    EXPECT_EQ(vavuzoExitCode(), 1);
  }
}

TEST_F(Vavuzo, RelativeConfigurationDirectoryBecomesAbsolute) {
  std::filesystem::create_directories(host("SUB"));
  put("SUB/VAVUZO.CFG", kAllFolders);
  // "sub" is resolved against the current directory, so that must be the root of T: before the run
  // starts.
  ASSERT_EQ(filSetDir("T:\\"), 0);
  EXPECT_EQ(runWith({"-e", "sub", "-2"}), 0);
  // The stored directory is absolute, in capitals and ends in a backslash. File names are joined
  // directly onto it, which is why the next path contains "\.\".
  EXPECT_STREQ(vavuzoRun().options.configDir, "T:\\SUB\\");
  EXPECT_STREQ(vavuzoRun().downloadPath, "T:\\SUB\\.\\VAVUZO.EXP");
  EXPECT_TRUE(hostExists("SUB/VAVUZO.LOG"));
}

TEST_F(Vavuzo, LeftoverDownloadFileOnlyRecovers) {
  config(kAllFolders);
  // A download file with content, found at the start, marks an import that did not finish. The run
  // then only imports it into the local store and asks for another run.
  put("VAVUZO.EXP", "FOLDER\r\n");
  EXPECT_EQ(runWith({}), 0);
  // There is no login or logout here: the recovery touches the local store only.
  EXPECT_EQ(gTrace, "buf net keepL connectL importL(VAVUZO.EXP) down unbuf ");
  EXPECT_FALSE(hostExists("VAVUZO.EXP"));  // recovered: the download is complete
  EXPECT_NE(runLog().find("Please run Vavuzo again"), std::string::npos);
  vavuzoResetLog();

  // An empty one is not a recovery point.
  gTrace.clear();
  // Same file name but zero bytes long: the run must go on to a normal download, seen below by its
  // "exportN".
  put("VAVUZO.EXP", "");
  EXPECT_EQ(runWith({"-2"}), 0);
  EXPECT_EQ(gTrace.find("importL(VAVUZO.EXP) down"), std::string::npos);
  EXPECT_NE(gTrace.find("exportN"), std::string::npos);
}

TEST_F(Vavuzo, FailedDownloadImportKeepsTheExchangeFile) {
  config(kAllFolders);
  gImportStatus = 1205;
  // The fake export leaves a file as the real one would.
  VavuzoPhases& p = vavuzoPhases();
  // The table holds plain function pointers, so this lambda cannot capture the fixture's root
  // directory; it reads it from the environment variable set below. The temporary ofstream closes
  // at the end of its statement, so the byte is on disk before the import step runs.
  p.exportStep = [] {
    StatusCode st = fakeExport();
    if (vavuzoRun().wantedStore == kVavuzoNetwork) std::ofstream(std::string(getenv("VAVUZO_T")) + "/VAVUZO.EXP") << "x";
    return st;
  };
  setenv("VAVUZO_T", root.c_str(), 1);
  // The import's status comes back unchanged as the result of the run, while the exit code is 1.
  EXPECT_EQ(runWith({"-2"}), 1205);
  // The kept file is what lets the next run recover, as LeftoverDownloadFileOnlyRecovers shows.
  // Deleting it after a failed import would lose the downloaded messages.
  EXPECT_TRUE(hostExists("VAVUZO.EXP"));
  EXPECT_EQ(vavuzoExitCode(), 1);
  EXPECT_NE(runLog().find("Vavuzo failed!"), std::string::npos);
  unsetenv("VAVUZO_T");
}

TEST_F(Vavuzo, NoNetworkEndsTheRunQuietly) {
  config(kAllFolders);
  gNetworkPresent = false;
  // A missing network is a normal end with status 0. Only the buffer made before the check is
  // released.
  EXPECT_EQ(runWith({}), 0);
  EXPECT_EQ(gTrace, "buf net unbuf ");
  EXPECT_NE(runLog().find("drivers not loaded"), std::string::npos);
}

// A transaction step that did not run to its end keeps its files; the next
// run applies them before anything else, then deletes them.
StatusCode gTransactionsResult = 0;
// Stands in for an import that produces transactions. It writes 7 bytes to the stream, so the
// transaction file is not empty, and then leaves the usual trace word.
StatusCode writingImport(const char* user, bool intoNetwork, const char* path, StreamHandle* trn, bool trash) {
  if (trn) {
    uint16_t n = 0;
    fstrWrite(trn, "9\n0001\n", 7, &n);
  }
  return fakeImport(user, intoNetwork, path, trn, trash);
}
// Marks a replay differently from a normal step, so the trace tells whether the transactions came
// from an earlier run or from this one.
StatusCode failingTransactions() {
  gTrace += vavuzoRun().replaying ? "trn(replay) " : "trn ";
  return gTransactionsResult;
}

TEST_F(Vavuzo, AnUnfinishedTransactionStepIsAppliedAtTheNextStart) {
  config(std::string("Path of Network Message Store: T:\\NET\\\r\n") + kAllFolders);
  VavuzoPhases& p = vavuzoPhases();
  p.importFile = writingImport;
  p.applyTransactions = failingTransactions;
  gTransactionsResult = 1205;
  // The transaction step returns 1205, yet the run reports 0. The only sign of the unfinished work
  // is the file that stays behind.
  EXPECT_EQ(runWith({"-1"}), 0);
  EXPECT_TRUE(hostExists("VAVUZO.TRN"));  // kept: its step stopped
  vavuzoResetLog();

  gTrace.clear();
  gTransactionsResult = 0;
  // With nothing to export, this run makes no transactions of its own, so the file's disappearance
  // below can only come from the replay.
  gUploadExports = 0;
  EXPECT_EQ(runWith({"-1"}), 0);
  // The replay needs the network: the user is logged in before it.
  EXPECT_EQ(gTrace.rfind("buf net login keepN connectN trn(replay) ", 0), 0u) << gTrace;
  EXPECT_FALSE(hostExists("VAVUZO.TRN"));
  vavuzoResetLog();

  // Stopped after its download export as well: the transactions first, then
  // the download's recovery on the local store; the update file waits for
  // the next run, as a run updates after its download.
  gTrace.clear();
  put("VAVUZO.TRN", "9\n0001\n");
  // One whole record of zero bytes, so the update file is neither empty nor cut short when the run
  // finds it.
  put("VAVUZO.UPD", std::string(kUpdateRecordSize, '\0'));
  put("VAVUZO.EXP", "FOLDER\r\n");
  EXPECT_EQ(runWith({}), 0);
  // rfind with start position 0 can match only at the beginning, so this checks a prefix and
  // leaves the rest of the trace open.
  EXPECT_EQ(gTrace.rfind("buf net login keepN connectN trn(replay) keepL connectL importL(VAVUZO.EXP) ", 0), 0u)
      << gTrace;
  EXPECT_EQ(gTrace.find("upd"), std::string::npos) << gTrace;
  EXPECT_FALSE(hostExists("VAVUZO.TRN"));
  EXPECT_TRUE(hostExists("VAVUZO.UPD"));
  EXPECT_FALSE(hostExists("VAVUZO.EXP"));
}

// ---- printing -------------------------------------------------------------------

TEST_F(Vavuzo, PrintConvertsLineEnds) {
  // The first argument of vavuzoPrint decides whether an unfinished line gets its end in the
  // monitor. One leading line feed is dropped when text follows, but a lone "\n" still gives one
  // empty line, and an existing CR is not doubled.
  struct Case {
    int newline;
    const char* text;
    const char* monitor;  // as the edit control holds it
    const char* log;
  };
  const Case cases[] = {
      {1, "\nConnecting to message store: %s\n", "Connecting to message store: T:\\\r\n",
       "Connecting to message store: T:\\\r\n"},
      {1, "no final line feed", "no final line feed\r\n", "no final line feed\r\n"},
      {0, "no final line feed", "no final line feed", "no final line feed\r\n"},
      {1, "a\r\nb\n", "a\r\nb\r\n", "a\r\nb\r\n"},
      {1, "\n", "\r\n", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    win::test::ResetWindows();
    // vavuzoPrint gets no window handle, so it has to find the monitor itself. The test builds a
    // window of that class with an edit child of the expected id, and uses DefWindowProc to keep
    // the real window procedure out.
    win::WNDCLASS cls;
    cls.lpfnWndProc = win::DefWindowProc;
    cls.lpszClassName = kVavuzoMonitor;
    ASSERT_TRUE(win::RegisterClass(&cls));
    win::HWND w = win::CreateWindow(kVavuzoMonitor, kVavuzoMonitor, 0, 0, 0, 100, 100, 0, 0, 1, nullptr);
    win::HWND edit = win::CreateWindow("EDIT", nullptr, win::WS_CHILD, 0, 0, 0, 0, w, kVavuzoEditId, 1, nullptr);
    // No command line is parsed here, so the directory that receives the log is set by hand.
    std::strcpy(vavuzoRun().options.configDir, "T:\\");
    vavuzoSetLogging(true);
    vavuzoPrint(c.newline, c.text, "T:\\");
    // The monitor is read before the closing print below, which might otherwise change the text of
    // the case that leaves its line open.
    EXPECT_EQ(win::GetEditText(edit), c.monitor);
    vavuzoPrint(1, "");  // closes the log
    EXPECT_EQ(runLog(), c.log);
    vavuzoResetLog();
  }
}

TEST_F(Vavuzo, MonitorStartsOverAfter32000CharactersWhileTheLogKeepsAll) {
  win::WNDCLASS cls;
  cls.lpfnWndProc = win::DefWindowProc;
  cls.lpszClassName = kVavuzoMonitor;
  ASSERT_TRUE(win::RegisterClass(&cls));
  win::HWND w = win::CreateWindow(kVavuzoMonitor, kVavuzoMonitor, 0, 0, 0, 100, 100, 0, 0, 1, nullptr);
  win::HWND edit = win::CreateWindow("EDIT", nullptr, win::WS_CHILD, 0, 0, 0, 0, w, kVavuzoEditId, 1, nullptr);
  std::strcpy(vavuzoRun().options.configDir, "T:\\");
  vavuzoSetLogging(true);
  std::string line(98, 'x');
  std::string all;
  for (int i = 0; i < 400; ++i) {
    std::string text = line.substr(0, 90) + std::to_string(i);
    vavuzoPrint(1, "%s", text.c_str());
    all += text + "\r\n";
  }
  vavuzoPrint(1, "");
  EXPECT_EQ(runLog(), all);
  std::string shown = win::GetEditText(edit);
  // The notice must stand at the very start, which shows that the old text was removed and not
  // merely added to.
  EXPECT_EQ(shown.rfind("Buffer cleared, see log file for earlier VAVUZO information\r\n", 0), 0u);
  EXPECT_LE(shown.size(), 32000u);
  EXPECT_NE(shown.find(line.substr(0, 90) + "399\r\n"), std::string::npos);
}

TEST_F(Vavuzo, EachRunKeepsThePreviousLogAsBak) {
  config(kAllFolders);
  // Adds a line to the log that the run just left, so the files can be told apart later. After
  // three runs the log holds "run 3" and the BAK file "run 2".
  auto mark = [&](int run) { std::ofstream(host("VAVUZO.LOG"), std::ios::app) << "run " << run << "\r\n"; };
  for (int run = 1; run <= 3; ++run) {
    EXPECT_EQ(runWith({"-S"}), 0);
    vavuzoResetLog();
    mark(run);
  }
  EXPECT_NE(get("VAVUZO.BAK").find("run 2\r\n"), std::string::npos);
  EXPECT_NE(runLog().find("run 3\r\n"), std::string::npos);
  // A run whose new log cannot be made rotates once: the earlier log stays as BAK.
  dos::TestFaults full;
  // New files now cannot be created. Rotating a second time in the same run would lose the "run 3"
  // log that has just become the BAK file.
  full.directoryFull = true;
  dos::setTestFaults(full);
  EXPECT_EQ(runWith({"-S"}), 0);
  // The fault is lifted before the files are checked, so it affects only the run itself.
  dos::setTestFaults(dos::TestFaults{});
  vavuzoResetLog();
  EXPECT_NE(get("VAVUZO.BAK").find("run 3\r\n"), std::string::npos);
  EXPECT_FALSE(hostExists("VAVUZO.LOG"));
}

// ---- monitor -----------------------------------------------------------------------

// The idle "user": records what the monitor shows, then asks it to close.
int gIdleCalls = 0;
// Asks the monitor to close once it has nothing left to do. With no monitor left it posts the quit
// message, which ends the message loop.
void closeWhenIdle() {
  ++gIdleCalls;
  win::HWND w = win::FindWindow(kVavuzoMonitor, kVavuzoMonitor);
  if (w) win::PostMessage(w, win::WM_CLOSE, 0, 0);
  else win::PostQuitMessage(0);
}

win::HWND gMonitorDuringRun = 0;
bool gStillThereAfterClose = false;
// Takes the place of the login phase, so its messages arrive in the middle of a run. SendMessage
// returns only after the window has handled the message, so the IsWindow result already shows
// whether the close was refused.
StatusCode closeDuringRun() {
  gMonitorDuringRun = win::FindWindow(kVavuzoMonitor, kVavuzoMonitor);
  win::SendMessage(gMonitorDuringRun, win::WM_CLOSE, 0, 0);
  gStillThereAfterClose = win::IsWindow(gMonitorDuringRun);
  win::SendMessage(win::GetDlgItem(gMonitorDuringRun, kVavuzoEditId), win::WM_KEYDOWN, win::VK_CANCEL, 0);
  return fakeLogin();
}

TEST_F(Vavuzo, MonitorRefusesCloseDuringTheRunAndClosesAfter) {
  config(kAllFolders);
  vavuzoPhases().login = closeDuringRun;
  win::test::SetIdle(closeWhenIdle);
  win::test::RecordBoxes({win::IDOK});
  char prog[] = "RIZADAD", opt[] = "-S";
  char* argv[] = {prog, opt, nullptr};
  // The window entry point receives its options only as one string, so the argument array is
  // handed over separately beforehand.
  vavuzoSetArguments(2, argv);
  EXPECT_EQ(vavuzoRunWindow(1, 0, "-S", 1), 0);
  EXPECT_NE(gMonitorDuringRun, 0);
  EXPECT_TRUE(gStillThereAfterClose);
  EXPECT_EQ(vavuzoCancelFlag(), 1);
  EXPECT_FALSE(win::IsWindow(gMonitorDuringRun));
  const auto& boxes = win::test::RecordedBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text.rfind("Click Ok to start VAVUZO", 0), 0u);
  EXPECT_EQ(boxes[1].text.rfind("VAVUZO has completed.", 0), 0u);
  std::string shown = win::test::RecordedEditOutput();
  EXPECT_NE(shown.find("Exiting Vavuzo!"), std::string::npos);
  EXPECT_EQ(shown.find('\r'), std::string::npos);  // the terminal gets LF line ends
  // TearDown does not clear the idle function, so it has to be done here or it would act in later
  // tests.
  win::test::SetIdle(nullptr);
}

TEST_F(Vavuzo, CancelledStartRunsNothing) {
  config(kAllFolders);
  win::test::RecordBoxes({win::IDCANCEL});
  // Cancelling returns 2, which sets it apart from a completed run, and no phase has been called
  // by then.
  EXPECT_EQ(vavuzoRunWindow(1, 0, "", 1), 2);
  EXPECT_EQ(gTrace, "");
}

TEST_F(Vavuzo, NarrowMonitorIsWidenedTo90Characters) {
  struct Case {
    int defaultWidth;
    int charWidth;
    int expectWidth;
  };
  // Client width is the window width less 8: below 80 characters widens.
  const Case cases[] = {{480, 8, 720}, {647, 8, 720}, {648, 8, 648}, {800, 8, 800}, {600, 7, 600}, {567, 7, 630}, {900, 10, 900}};
  // With 8 pixel characters the limit is 80 * 8 = 640. A width of 647 leaves 639 and is widened to
  // 90 * 8 = 720, while 648 leaves exactly 640 and stays. With 7 pixels the limit is 560, so 567
  // leaves 559 and becomes 630.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultWidth);
    win::test::ResetWindows();
    win::test::Metrics m;
    m.defaultWidth = c.defaultWidth;
    m.charWidth = c.charWidth;
    // The metrics must be set before the window is created, since CW_USEDEFAULT takes its width
    // from them.
    win::test::SetMetrics(m);
    win::test::RecordBoxes({win::IDCANCEL});
    win::WNDCLASS cls;
    // Here the real window procedure is used, because the widening, the centring and the greyed
    // Close item are its work.
    cls.lpfnWndProc = rizadaDndProc;
    cls.lpszClassName = kVavuzoMonitor;
    win::RegisterClass(&cls);
    win::HWND w = win::CreateWindow(kVavuzoMonitor, kVavuzoMonitor, win::WS_CAPTION | win::WS_THICKFRAME,
                                    win::CW_USEDEFAULT, 0, win::CW_USEDEFAULT, 0, 0, 0, 1, nullptr);
    ASSERT_NE(w, 0);
    win::RECT r;
    ASSERT_TRUE(win::GetWindowRect(w, &r));
    EXPECT_EQ(r.right - r.left, c.expectWidth);
    // Centred: x = 640/2 - width/2, y = (20 + 460)/2 - height/2.
    EXPECT_EQ(r.left, 320 - c.expectWidth / 2);
    EXPECT_EQ(r.top, 240 - (r.bottom - r.top) / 2);
    EXPECT_TRUE(win::test::MenuItemGrayed(win::GetSystemMenu(w, false), win::SC_CLOSE));
  }
  win::test::SetMetrics(win::test::Metrics{});
}

// ---- configuration -------------------------------------------------------------------

TEST_F(Vavuzo, ConfigurationLinesSetTheirSettings) {
  struct Case {
    const char* text;
    bool parseError;
    // The checks capture nothing, so they convert to plain function pointers. Cases that expect a
    // parse error have none.
    void (*check)(const SyncConfig&);
  };
  // Keys match in either case, and blanks around key and value are dropped. A missing colon is an
  // error but an unknown key is not. Ctrl-Z ends the text, so "Inbox" loses what follows it. The
  // dial-in directory gets a closing backslash only if it lacks one.
  const Case cases[] = {
      {"use filter:yes\r\nFilter String: Subject = \"x\"\r\n", false,
       [](const SyncConfig& c) {
         EXPECT_EQ(c.useFilter, 1);
         EXPECT_STREQ(c.filter, "Subject = \"x\"");
       }},
      {"Use Filter yes\r\n", true, nullptr},
      {"Retrieve All Network Folders: Selected\r\nOutput All Remote Folders: All\r\n", false,
       [](const SyncConfig& c) {
         EXPECT_EQ(c.networkSelection, 2);
         EXPECT_EQ(c.localSelection, 2);
       }},
      {"Retrieve All Network Folders: Yes\r\nOutput All Remote Folders: no\r\n", false,
       [](const SyncConfig& c) {
         // Yes gives 1 and also sets the separate flag for all folders; No gives 0 and Selected
         // gives 2.
         EXPECT_EQ(c.networkSelection, 1);
         EXPECT_EQ(c.allNetworkFolders, 1);
         EXPECT_EQ(c.localSelection, 0);
       }},
      {"  \tPath of Network Message Store :\t N:\\MAIL\\ \t\r\n", false,
       [](const SyncConfig& c) { EXPECT_STREQ(c.networkStore, "N:\\MAIL\\"); }},
      {"Get New Mail Folder: Inbox\x1a junk\r\n", false,
       [](const SyncConfig& c) { EXPECT_STREQ(c.newMailFolder, "Inbox"); }},
      {"Retrieve All Network Folders: Selected\r\nNetwork Folder: B\r\nNetwork Folder: A\r\nNetwork Folder: C\r\n",
       false,
       [](const SyncConfig& c) {
         // The list exists only when folders are to be selected: the next case has a folder line
         // alone and leaves the pointer null.
         ASSERT_NE(c.networkFolders, nullptr);
         uint16_t n = 0;
         lstCount(c.networkFolders, &n);
         ASSERT_EQ(n, 3);
         // An entry is a length byte followed by the characters without a closing zero, so 256
         // bytes hold the longest one. The entries come back in file order, B before C, and are
         // not sorted.
         uint8_t e[256];
         lstGet(c.networkFolders, 0, e);
         EXPECT_EQ(std::string(reinterpret_cast<char*>(e + 1), e[0]), "B");
         lstGet(c.networkFolders, 2, e);
         EXPECT_EQ(std::string(reinterpret_cast<char*>(e + 1), e[0]), "C");
       }},
      {"Network Folder: A\r\n", false, [](const SyncConfig& c) { EXPECT_EQ(c.networkFolders, nullptr); }},
      {"Attachment Size Threshold: -1\r\nUse Attachment Limit Threshold: Yes\r\n", false,
       [](const SyncConfig& c) {
         // A threshold of -1 keeps the limit off, even though a later line asks for it.
         EXPECT_EQ(c.threshold, -1);
         EXPECT_EQ(c.useThreshold, 0);
       }},
      {"Attachment Size Threshold: 40000 bytes\r\n", false,
       [](const SyncConfig& c) {
         // Reading stops after the digits, so "bytes" is ignored, and a positive number alone
         // turns the limit on.
         EXPECT_EQ(c.threshold, 40000);
         EXPECT_EQ(c.useThreshold, 1);
       }},
      {"Attachment Size Threshold: 99999999999\r\n", true, nullptr},
      {"Save Remote Messages: No\r\nSave Network Messages: nope\r\nReview Messages: y\r\n", false,
       [](const SyncConfig& c) {
         // Words that merely begin like yes or no are accepted: "nope" turns saving off and "y"
         // turns the review on.
         EXPECT_EQ(c.saveRemote, 0);
         EXPECT_EQ(c.saveNetwork, 0);
         EXPECT_EQ(c.review, 1);
       }},
      {"Unknown Key: 1\r\nPath of Remote Message Store: R:\\\r\n", false,
       [](const SyncConfig& c) { EXPECT_STREQ(c.remoteStore, "R:\\"); }},
      {"Path of PC Dialin Directory: T:\\DIAL\r\n", false,
       [](const SyncConfig& c) { EXPECT_STREQ(c.dialinAbsolute, "T:\\DIAL\\"); }},
      {"Path of PC Dialin Directory: T:\\\r\n", false,
       [](const SyncConfig& c) { EXPECT_STREQ(c.dialinAbsolute, "T:\\"); }},
  };
  // vavuzoLoadConfig is called directly, without vavuzoMain, so the paths, the memory and list
  // modules and the message texts have to be prepared here.
  std::strcpy(vavuzoRun().options.configDir, "T:\\");
  std::strcpy(vavuzoRun().configPath, "T:\\VAVUZO.CFG");
  ASSERT_EQ(memInit(), 0);
  ASSERT_EQ(lstInit(), 0);
  ASSERT_TRUE(vavuzoLoadTexts());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, settings and the folder list from the previous case would carry over into the
    // next one.
    vavuzoFreeConfig();
    config(c.text);
    StatusCode st = vavuzoLoadConfig();
    EXPECT_EQ(st != 0, c.parseError);
    if (!c.parseError && c.check) c.check(vavuzoConfig());
  }
  // A line longer than its setting is refused, not cut, and no other key is read from its tail.
  vavuzoFreeConfig();
  config("Get New Mail Folder: " + std::string(300, 'x') + "Use Filter: Yes\r\n");
  EXPECT_NE(vavuzoLoadConfig(), 0);
  EXPECT_EQ(vavuzoConfig().useFilter, 0);
  // -4 downloads only the new-mail folder, unread messages only.
  vavuzoFreeConfig();
  vavuzoRun().options.singleFolder = 1;
  vavuzoRun().options.download = 1;
  config("Get New Mail Folder: Inbox\r\nRetrieve All Network Folders: Yes\r\nRetrieve All Unread Messages: Yes\r\n");
  ASSERT_EQ(vavuzoLoadConfig(), 0);
  // The option wins over both Yes lines: the selection is 3 instead of 1, and allUnread is
  // cleared.
  EXPECT_EQ(vavuzoConfig().networkSelection, 3);
  EXPECT_EQ(vavuzoConfig().onlyUnread, 1);
  EXPECT_EQ(vavuzoConfig().allUnread, 0);
  uint16_t n = 0;
  ASSERT_EQ(lstCount(vavuzoConfig().networkFolders, &n), 0);
  EXPECT_EQ(n, 1);
  // The configuration owns a folder list at this point, so it is freed before the list and memory
  // modules shut down. The run state is reset too, or the options set above would remain for later
  // tests.
  vavuzoFreeConfig();
  vavuzoRun() = VavuzoRun();
  lstTerm();
  memShutdown();
}

TEST_F(Vavuzo, SignalFileMarksTheLimitChangedAndGoes) {
  config(kAllFolders);
  put("VAVUZO.SG1", "");
  gUploadExports = 0;
  VavuzoPhases& p = vavuzoPhases();
  // Static, so that the lambda below can write to it without a capture and still convert to a
  // function pointer.
  static uint8_t seen = 0;
  // The login comes after the configuration is loaded, so it can see the flag that the signal file
  // caused.
  p.login = [] {
    seen = vavuzoConfig().limitChanged;
    return StatusCode{0};
  };
  EXPECT_EQ(runWith({"-1"}), 0);
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(hostExists("VAVUZO.SG1"));
}

// The -D summary, made from the summary's own formats.
TEST_F(Vavuzo, ShowConfigPrintsTheSummary) {
  config("Path of Network Message Store: N:\\\r\nRetrieve All Network Folders: Selected\r\n"
         "Network Folder: Inbox\r\nNetwork Folder: Work\r\nOutput All Remote Folders: Yes\r\n"
         "Attachment Size Threshold: 5000\r\nRetrieve NCDA Pattern: a*\r\nPath of PC Dialin Directory: T:\\\r\n");
  win::test::RecordBoxes({win::IDOK});
  EXPECT_EQ(runWith({"-D", "-2", "-F"}), 0);
  std::string want;
  // Some of the summary's texts end in a line feed and some do not. This adds one only where it is
  // missing, so each expected line ends exactly once.
  auto line = [&](const std::string& s) { want += s; if (want.back() != '\n') want += "\n"; };
  line("Path of NETWORK Message Store: \"N:\\\"\n");
  line("Retrieve All Unread Messages: N\n");
  // Only Yes counts as all folders; Selected prints N here and is named on the next line.
  line("Retrieve All Network Folders: N\n");
  line("Retrieve Folders in Network Store: Selected\n");
  line("Network Folder 1: \"Inbox\"\n");
  line("Network Folder 2: \"Work\"\n");
  line("Retrieve Only Unread: N\n");
  line("Path of Local Message Store: \"T:\\\"\n");
  line("Output Local Folders: All\n");
  line("No folder list for Local Store.\n");
  line("Save Local Messages: Y\n");
  line("Save Network Messages: Y\n");
  line("Retrieve NCDA Names: Y");
  line("Retrieve NCDA Aliases: Y");
  line("Retrieve NCDA Distribution Lists: Y");
  line("Retrieve NCDA Pattern: \"a*\"\n");
  line("Path of PC Dialin Directory: \"T:\\\"\n");
  line("Get New Mail Folder: ");
  line("Review Messages: N");
  line("Use Filter: N");
  line("Filter String: ");
  line("Special Operations selected by command line options:\n");
  line("    Network to Local Synchronization Only.\n");
  line("    Check for Message Ready Flag File on Network.\n");
  line("Network Attachment Size Filter 5000");
  want += "\n";
  std::string log = runLog();
  std::string lf;
  for (char ch : log)
    if (ch != '\r') lf += ch;
  // The summary is searched for as one block, so a missing, extra or reordered line inside it
  // fails the test.
  EXPECT_NE(lf.find(want), std::string::npos) << lf;
  // Then the prompt, printed and shown in a box.
  EXPECT_NE(lf.find("Press ENTER to synchronize message stores:"), std::string::npos);
  ASSERT_FALSE(win::test::RecordedBoxes().empty());
  EXPECT_EQ(win::test::RecordedBoxes()[0].text, "Press ENTER to synchronize message stores:");
}

// Every text the synchroniser formats takes the arguments its callers pass.
TEST(VavuzoTexts, ConversionsMatchWhatCallersPass) {
  // The arguments go through printf-style formatting, where the compiler cannot check texts loaded
  // at run time. A conversion that does not fit its argument would be undefined behaviour, so the
  // texts are checked here against what the callers pass.
  ASSERT_TRUE(vavuzoLoadTexts());
  struct Use {
    VavuzoTable table;
    uint16_t index;
    // One letter per argument, in order: "ds" fits a line such as 'Network Folder 1: "Inbox"', an
    // int and then a string. "lu" is a single unsigned long, and an empty string means that no
    // arguments are passed.
    const char* conversions;  // the conversions the callers' arguments fit
  };
  const Use uses[] = {
      {kOmsnErr, 0, "s"},   {kOmsnErr, 1, "s"},   {kOmsnErr, 2, ""},     {kOmsnErr, 3, ""},
      {kOmsnErr, 4, "s"},   {kOmsnErr, 5, ""},    {kOmsnErr, 6, "c"},    {kOmsnErr, 7, "s"},
      {kOmsnErr, 8, ""},    {kOmsnErr, 9, ""},    {kOmsnErr, 10, ""},    {kOmsnErr, 15, ""},
      {kOmsnErr, 16, "s"},  {kOmsnErr, 19, ""},   {kOmsnErr, 22, ""},    {kOmsnHlp, 1, ""},
      {kOmsnStat, 2, "s"},  {kOmsnStat, 3, "sss"}, {kOmsnStat, 4, ""},   {kOmsnStat, 21, ""},
      {kOmsnStat, 22, "s"}, {kOmsnStat, 25, ""},  {kOmsnStat, 26, ""},   {kOmsnStat, 27, ""},
      {kOmsnStat, 28, ""},  {kOmsnStat, 34, ""},  {kOmsnStat, 35, ""},   {kOmsnStat, 36, ""},
      {kOmsnRprt, 0, "s"},  {kOmsnRprt, 1, "c"},  {kOmsnRprt, 2, "c"},   {kOmsnRprt, 3, "s"},
      {kOmsnRprt, 7, "ds"}, {kOmsnRprt, 8, ""},   {kOmsnRprt, 9, "c"},   {kOmsnRprt, 10, "s"},
      {kOmsnRprt, 11, "s"}, {kOmsnRprt, 12, "ds"}, {kOmsnRprt, 13, ""},  {kOmsnRprt, 14, "c"},
      {kOmsnRprt, 15, "s"}, {kOmsnRprt, 16, "s"}, {kOmsnRprt, 17, ""},   {kOmsnRprt, 18, ""},
      {kOmsnRprt, 19, ""},  {kOmsnRprt, 20, ""},  {kOmsnRprt, 21, ""},   {kOmsnRprt, 22, ""},
      {kOmsnRprt, 23, ""},  {kOmsnRprt, 24, ""},  {kOmsnRprt, 25, "c"},  {kOmsnRprt, 26, "lu"},
      {kOmsnRprt, 27, "c"}, {kOmsnRprt, 28, "s"}, {kOmsnRprt, 29, "c"},  {kOmsnRprt, 30, "c"},
      {kOmsnRprt, 31, "s"}, {kOmsnRprt, 32, "c"}, {kOmsnRprt, 33, "c"},  {kOmsnXerr, 0, ""},
      {kOmsnXerr, 10, ""},  {kOmsnXerr, 13, ""},  {kOmsnXerr, 16, "s"},  {kOmsnXerr, 17, "s"},
      {kOmsnXerr, 18, ""},  {kOmsnXerr, 19, ""},  {kOmsnXerr, 23, ""},   {kOmsnXerr, 39, ""},
      {kOmsnXerr, 40, ""},  {kOmsnXerr, 41, ""},  {kOmsnXerr, 42, ""},   {kOmsnXerr, 43, ""},
      {kOmsnXerr, 44, ""},  {kOmsnXerr, 45, ""},  {kOmsnXerr, 46, ""},   {kOmsnXerr, 47, ""},
      {kOmsnXerr, 48, ""},  {kOmsnXerr, 49, ""},  {kOmsnXerr, 50, ""},   {kOmsnXerr, 51, ""},
      {kOmsnXerr, 52, ""},  {kOmsnXerr, 53, ""},  {kOmsnXerr, 54, ""},   {kOmsnXerr, 55, ""},
      {kOmsnXerr, 56, ""},
  };
  // Skips flags, width and precision and keeps the optional l and the letter, so "%-5lu" counts as
  // "lu". The final class also accepts a percent sign, so that "%%" is matched as a pair.
  const std::regex conversion("%[-+ #0]*[0-9]*(?:\\.[0-9]+)?(l?)([a-zA-Z%])");
  for (const Use& u : uses) {
    std::string text = vavuzoText(u.table, u.index);
    SCOPED_TRACE(std::to_string(u.table) + "/" + std::to_string(u.index) + ": " + text);
    EXPECT_FALSE(text.empty());
    std::string got;
    for (std::sregex_iterator it(text.begin(), text.end(), conversion), end; it != end; ++it) {
      // "%%" prints a percent sign and takes no argument.
      if ((*it)[2] == "%") continue;
      got += (*it)[1].str() + (*it)[2].str();
    }
    EXPECT_EQ(got, u.conversions);
  }
}

}  // namespace
