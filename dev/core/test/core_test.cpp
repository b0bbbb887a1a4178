// Core start-up and shut-down: the order of the steps, the text printed for
// each failing step, the exact take-down order, and the error layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "mem.h"
#include "memint.h"
#include "procvars.h"
#include "win.h"

namespace {

// Drives coreStartup, coreShutdown and corePrintError through fake hooks and checks what they did
// from recordings. The step fakes record themselves in gEvents, the console hook appends to
// gConsole, and the step named in gFailing returns gStatus. SetUp installs the fakes and clears
// this shared state; some table-driven tests call it again for each row so that rows do not affect
// one another. The hooks are plain function pointers and cannot capture, which is why the state is
// kept in globals.
std::vector<std::string> gEvents;
std::string gFailing;        // hook that fails
// 50 has no library text and is below the message codes, so a failure prints just the number and
// the step's own text.
StatusCode gStatus = 50;
std::string gConsole;
std::string gConfigured;     // configured user name ("" none)
std::string gLoginRename;    // name the log-in hands back ("" keeps it)
uint16_t gLoginFlags = 0xFFFF;
bool gRdbExists = true;

StatusCode event(const char* name) {
  gEvents.push_back(name);
  return gFailing == name ? gStatus : 0;
}

// HOOK0(memInit) defines memInitHook, which records "memInit"; gFailing must therefore hold the
// hook's exact name.
#define HOOK0(name) \
  StatusCode name##Hook() { return event(#name); }
HOOK0(memInit)
HOOK0(envInitProgramDir)
HOOK0(filInit)
HOOK0(rscInit)
HOOK0(intlInit)
HOOK0(mtlInit)
HOOK0(envReadConfigFiles)
HOOK0(tdbInit)
HOOK0(lstInit)
HOOK0(tmInit)
HOOK0(tmLoadDstFile)
HOOK0(rdbCreate)
HOOK0(rdbOpen)
HOOK0(evtInit)
HOOK0(attrBuildTable)
HOOK0(dirInit)
HOOK0(itpInit)
HOOK0(rulInit)
HOOK0(mtlLogout)
HOOK0(rulShutdown)
HOOK0(itpTerm)
HOOK0(dirTerm)
HOOK0(attrTerm)
HOOK0(evtTerm)
HOOK0(rdbClose)
HOOK0(nmtTerm)
HOOK0(lstTerm)
HOOK0(tdbTerm)
HOOK0(mtlTerm)
HOOK0(memShutdown)

void install() {
  CoreHooks& h = coreHooks();
  h.netDetect = [] { gEvents.push_back("netDetect"); };
  h.memInit = memInitHook;
  h.envInitProgramDir = envInitProgramDirHook;
  h.programDir = [] { return "C:\\OMAIL\\"; };
  h.filInit = filInitHook;
  h.rscInit = rscInitHook;
  // Number 3 comes back in "rscCloseFile 3", which shows that shutdown closes the file that
  // start-up opened.
  h.rscOpenFile = [](const char* path, int16_t* number) -> StatusCode {
    *number = 3;
    gEvents.push_back(std::string("rscOpenFile ") + path);
    return gFailing == "rscOpenFile" ? gStatus : 0;
  };
  h.intlInit = intlInitHook;
  h.mtlInit = mtlInitHook;
  h.envInit = [](const PStrByte* name, uint16_t flags) -> StatusCode {
    gEvents.push_back("envInit " + std::string(reinterpret_cast<const char*>(name + 1), name[0]) + " " +
                      std::to_string(flags));
    return gFailing == "envInit" ? gStatus : 0;
  };
  h.envReadConfigFiles = envReadConfigFilesHook;
  h.filSecInit = [](bool secure) -> StatusCode {
    gEvents.push_back(secure ? "filSecInit 1" : "filSecInit 0");
    return gFailing == "filSecInit" ? gStatus : 0;
  };
  h.tdbInit = tdbInitHook;
  h.lstInit = lstInitHook;
  h.nmtInit = [](uint16_t flag) -> StatusCode {
    gEvents.push_back("nmtInit " + std::to_string(flag));
    return gFailing == "nmtInit" ? gStatus : 0;
  };
  h.tmInit = tmInitHook;
  h.tmLoadDstFile = tmLoadDstFileHook;
  h.ruleDatabasePath = [] { return "C:\\OMAIL\\RULES.DB"; };
  h.filExists = [](const char*) { return gRdbExists; };
  h.rdbCreate = rdbCreateHook;
  h.rdbOpen = rdbOpenHook;
  h.evtInit = evtInitHook;
  h.attrInit = [](uint16_t flag) -> StatusCode {
    gEvents.push_back("attrInit " + std::to_string(flag));
    // attrBuildTable runs only after attrInit has failed, so choosing it as the failing step makes
    // both fail.
    return gFailing == "attrInit" || gFailing == "attrBuildTable" ? gStatus : 0;
  };
  h.attrBuildTable = attrBuildTableHook;
  h.dirInit = dirInitHook;
  h.itpInit = itpInitHook;
  h.rulInit = rulInitHook;
  h.configUserName = [](PStrByte* name) {
    if (gConfigured.empty()) return false;
    name[0] = static_cast<PStrByte>(gConfigured.size());
    std::memcpy(name + 1, gConfigured.data(), gConfigured.size());
    return true;
  };
  h.setConfigUserName = [](const PStrByte* name) {
    gConfigured.assign(reinterpret_cast<const char*>(name + 1), name[0]);
  };
  h.mtlLogin = [](PStrByte* name, uint16_t, uint16_t, uint16_t flags) -> StatusCode {
    gLoginFlags = flags;
    gEvents.push_back("mtlLogin " + std::string(reinterpret_cast<const char*>(name + 1), name[0]));
    if (!gLoginRename.empty()) {
      name[0] = static_cast<PStrByte>(gLoginRename.size());
      std::memcpy(name + 1, gLoginRename.data(), gLoginRename.size());
    }
    // Both names make the log-in fail, but only with "mtlLogin" does mtlIsMessageError below
    // return true. coreStartup then gives up; with "mtlLoginSession" it prints and stays logged
    // in.
    return gFailing == "mtlLogin" || gFailing == "mtlLoginSession" ? gStatus : 0;
  };
  h.mtlIsMessageError = [](StatusCode) { return gFailing == "mtlLogin"; };
  h.mtlLogout = mtlLogoutHook;
  h.rulShutdown = rulShutdownHook;
  h.itpTerm = itpTermHook;
  h.dirTerm = dirTermHook;
  h.attrTerm = attrTermHook;
  h.evtTerm = evtTermHook;
  h.rdbClose = rdbCloseHook;
  h.nmtTerm = nmtTermHook;
  h.lstTerm = lstTermHook;
  h.tdbTerm = tdbTermHook;
  h.mtlTerm = mtlTermHook;
  h.rscCloseFile = [](int16_t number) -> StatusCode {
    gEvents.push_back("rscCloseFile " + std::to_string(number));
    return gFailing == "rscCloseFile" ? gStatus : 0;
  };
  h.memShutdown = memShutdownHook;
  // messageText, failureDetail and logText stay empty; tests that need them set them after SetUp.
  h.console = [](const char* text, size_t n) { gConsole.append(text, n); };
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coreResetHooks();
    install();
    gEvents.clear();
    gConsole.clear();
    gFailing.clear();
    gStatus = 50;
    gConfigured.clear();
    gLoginRename.clear();
    gRdbExists = true;
    memReportSwitch = 0;
    driverLoginSwitch = 0;
  }
  void TearDown() override {
    coreResetHooks();
    memReportSwitch = 0;
    driverLoginSwitch = 0;
    // Undoes the queries that the memory report test sets, which would otherwise stay in force for
    // later tests.
    memSetSystemQueries(nullptr);
  }
};

// Expected for the name "ann", secure on, an existing rule database and no log-in: hence no
// rdbCreate and no mtlLogin.
const std::vector<std::string> kStartOrder = {
    "netDetect", "memInit", "envInitProgramDir", "filInit", "rscInit", "rscOpenFile C:\\OMAIL\\OMAILUTL.RSC",
    "intlInit", "mtlInit", "envInit ann 0", "envReadConfigFiles", "filSecInit 1", "tdbInit", "lstInit",
    "nmtInit 1", "tmInit", "tmLoadDstFile", "rdbOpen", "evtInit", "attrInit 1", "dirInit", "itpInit",
    "rulInit",
};
// Take-downs of levels 12 down to 1.
const std::vector<std::string> kTakeDown = {
    "rulShutdown", "itpTerm", "dirTerm", "attrTerm", "evtTerm", "rdbClose", "nmtTerm",
    "lstTerm", "tdbTerm", "mtlTerm", "rscCloseFile 3", "memShutdown",
};

// The list runs from level 12 down to 1, so its last entries belong to the reached levels: level 2
// gives "rscCloseFile 3" and "memShutdown". level must not exceed 12.
std::vector<std::string> takeDownFrom(int level) {
  if (level <= 0) return {};
  return std::vector<std::string>(kTakeDown.end() - level, kTakeDown.end());
}

// Returns what follows the first event that begins with last. A prefix is enough because some
// events carry arguments, as in "attrInit 1". If nothing matches, the returned sentence makes the
// comparison fail and names the absent event.
std::vector<std::string> after(const std::vector<std::string>& events, const std::string& last) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].rfind(last, 0) == 0) return std::vector<std::string>(events.begin() + i + 1, events.end());
  return {"(" + last + " never ran)"};
}

TEST_F(CoreTest, FullStartUpAndShutDownOrder) {
  char name[64] = "ann";
  ASSERT_EQ(coreStartup(name, sizeof name, true, false), 0);
  EXPECT_EQ(coreStartupLevel(), 12);
  EXPECT_EQ(gEvents, kStartOrder);
  EXPECT_EQ(gConsole, "");
  gEvents.clear();
  coreShutdown();
  EXPECT_EQ(coreStartupLevel(), 0);
  // mtlLogout must not appear in the take-down, because the start stopped at level 12 without a
  // log-in.
  EXPECT_EQ(gEvents, kTakeDown);
}

TEST_F(CoreTest, EachFailingStepPrintsItsTextAndTakesDownWhatWasReached) {
  struct Case {
    const char* hook;
    int level;            // reached before the failure
    const char* printed;  // console output
  };
  // A step that does not raise the level shares the number of the step before: rscInit and
  // rscOpenFile both fail at level 1. filInit passes no text, so its line is only the number with
  // no colon.
  const Case cases[] = {
      {"memInit", 0, "\nError 50: Initializing the memory manager\n"},
      {"envInitProgramDir", 1, "\nError 50: The OMAIL program directory was not found\n"},
      {"filInit", 1, "\nError 50\n"},
      {"rscInit", 1, "\nError 50: Initializing the resource manager\n"},
      {"rscOpenFile", 1, "\nError 50: Opening resource file 'C:\\OMAIL\\OMAILUTL.RSC'\n"},
      {"intlInit", 2, "\nError 50: Initializing the international utilities\n"},
      {"mtlInit", 2, "\nError 50: Initializing DEROZ\n"},
      {"envInit", 3, "\nError 50: Establishing mailbox directory path\n"},
      {"envReadConfigFiles", 3, "\nError 50: Reading .INI/.CFG files\n"},
      {"filSecInit", 3, "\nError 50: Initializing security mailbox support\n"},
      {"tdbInit", 3, "\nError 50: Initializing the tiny database\n"},
      {"lstInit", 4, "\nError 50: Initializing the list manager\n"},
      {"nmtInit", 5, "\nError 50: Initializing the name table\n"},
      {"tmInit", 6, "\nError 50: Initializing date/time handling\n"},
      {"tmLoadDstFile", 6, "\nError 50: Loading daylight savings time rules\n"},
      {"rdbCreate", 6, "\nError 50: Creating the rule database\n"},
      {"rdbOpen", 6, "\nError 50: Initializing the rule database\n"},
      {"evtInit", 7, "\nError 50: Initializing the event manager\n"},
      // The table could not be loaded and the rebuild failed too: one print.
      {"attrBuildTable", 8, "\nError 50: Initializing the attribute manager\n"},
      {"dirInit", 9, "\nError 50: Initializing directory services\n"},
      {"itpInit", 10, "\nError 50: Initializing the infotype management\n"},
      {"rulInit", 11, "\nError 50: Initializing the rule engine\n"},
      {"mtlLogin", 12, "\nError 50: Unable to login as user 'ann'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    // Puts hooks, recordings and switches back for this row; gFailing has to be set after it,
    // since SetUp clears it.
    SetUp();
    gFailing = c.hook;
    gRdbExists = gFailing != "rdbCreate";
    char name[64] = "ann";
    EXPECT_EQ(coreStartup(name, sizeof name, true, true), 50);
    EXPECT_EQ(coreStartupLevel(), 0);
    EXPECT_EQ(gConsole, c.printed);
    // Finds the full recorded text of the failed step by keeping the last match. For "envInit" the
    // prefix also fits "envInitProgramDir", which comes earlier; the last match is "envInit ann
    // 0", the right one.
    std::string failedEvent = gEvents.empty() ? "" : gEvents.back();
    for (const auto& e : gEvents)
      if (e.rfind(c.hook, 0) == 0) failedEvent = e;
    EXPECT_EQ(after(gEvents, failedEvent), takeDownFrom(c.level));
  }
}

TEST_F(CoreTest, TakeDownFailuresArePrintedAndShutDownGoesOn) {
  char name[64] = "";
  // An empty buffer and no configured name: the log-in still runs, with an empty name, and level
  // 13 is reached.
  ASSERT_EQ(coreStartup(name, sizeof name, false, true), 0);
  EXPECT_EQ(coreStartupLevel(), 13);
  struct Case {
    const char* hook;
    const char* printed;
  };
  const Case cases[] = {
      {"mtlLogout", "\nError 50: Logging out from DEROZ\n"},
      {"rulShutdown", "\nError 50: Logging out from Rule Engine\n"},
      {"itpTerm", "\nError 50: Logging out from infotype management layer\n"},
      {"dirTerm", "\nError 50: Shutting down directory services\n"},
      {"attrTerm", "\nError 50: Shutting down the attribute manager\n"},
      {"evtTerm", "\nError 50: Shutting down the event manager\n"},
      {"rdbClose", "\nError 50: Shutting down the rule database\n"},
      {"nmtTerm", "\nError 50: Shutting down the name table\n"},
      {"lstTerm", "\nError 50: Shutting down the list manager\n"},
      {"tdbTerm", "\nError 50: Shutting down the tiny database\n"},
      {"mtlTerm", "\nError 50: Shutting down DEROZ\n"},
      {"rscCloseFile", "\nError 50: Closing resource file OMAILUTL.RSC\n"},
      {"memShutdown", "\nError 50: Shutting down the memory manager\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    // The start has to succeed; the failure is switched on only afterwards, for the shutdown.
    gFailing.clear();
    ASSERT_EQ(coreStartup(name, sizeof name, false, true), 0);
    gEvents.clear();
    gConsole.clear();
    gFailing = c.hook;
    coreShutdown();
    EXPECT_EQ(gConsole, c.printed);
    std::vector<std::string> all = {"mtlLogout"};
    all.insert(all.end(), kTakeDown.begin(), kTakeDown.end());
    EXPECT_EQ(gEvents, all);
    EXPECT_EQ(coreStartupLevel(), 0);
  }
}

TEST_F(CoreTest, ToleratedFailures) {
  // Unreadable daylight-saving rules: printed, start-up goes on.
  gFailing = "tmLoadDstFile";
  // This is the one failure status that the daylight-saving step may return without ending the
  // start; 50 from the same step ends it, as the table above checks. It lies in the message range,
  // but no messageText hook is set, so the step's text is printed.
  gStatus = 1574;
  char name[64] = "ann";
  EXPECT_EQ(coreStartup(name, sizeof name, false, false), 0);
  EXPECT_EQ(coreStartupLevel(), 12);
  EXPECT_EQ(gConsole, "\nError 1574: Loading daylight savings time rules\n");
  coreShutdown();

  // An attribute table that cannot be loaded is rebuilt.
  SetUp();
  gFailing = "attrInit";
  EXPECT_EQ(coreStartup(name, sizeof name, false, false), 0);
  EXPECT_EQ(coreStartupLevel(), 12);
  EXPECT_EQ(gConsole, "\nError 50: Initializing the attribute manager\n");
  EXPECT_EQ(after(gEvents, "attrInit"), (std::vector<std::string>{"attrBuildTable", "dirInit", "itpInit", "rulInit"}));
  coreShutdown();

  // A missing rule database is created first.
  SetUp();
  gRdbExists = false;
  EXPECT_EQ(coreStartup(name, sizeof name, false, false), 0);
  EXPECT_EQ(after(gEvents, "tmLoadDstFile"), (std::vector<std::string>{"rdbCreate", "rdbOpen", "evtInit", "attrInit 1",
                                                                        "dirInit", "itpInit", "rulInit"}));
  coreShutdown();

  // A log-in failure that is no single-message status: printed, logged in.
  SetUp();
  gFailing = "mtlLoginSession";
  gStatus = 60;
  EXPECT_EQ(coreStartup(name, sizeof name, false, true), 0);
  EXPECT_EQ(coreStartupLevel(), 13);
  // 60 has no library text and login passes no format, so there is no colon.
  EXPECT_EQ(gConsole, "\nError 60\n");
  gEvents.clear();
  coreShutdown();
  EXPECT_EQ(gEvents.front(), "mtlLogout");
}

TEST_F(CoreTest, LoginName) {
  struct Case {
    const char* buffer;  // nullptr: no buffer
    const char* configured;
    const char* rename;
    bool driverLogin;
    const char* loggedInAs;
    const char* bufferAfter;
    const char* configuredAfter;
    uint16_t flags;
  };
  // Row by row: the buffer alone, with nothing configured and so nothing stored afterwards; the
  // configured name used for an empty buffer, with the driver switch turning flags into 0; no name
  // at all; no buffer, where the renamed "CFG" reaches only the configuration; and a buffer that
  // beats the configured name, with the rename written to both.
  const Case cases[] = {
      {"ann", "", "", false, "ann", "ann", "", 1},
      {"", "cfg", "", true, "cfg", "cfg", "cfg", 0},
      {"", "", "", false, "", "", "", 1},
      {nullptr, "cfg", "CFG", false, "cfg", nullptr, "CFG", 1},
      {"ann", "cfg", "ANN", false, "ann", "ANN", "ANN", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loggedInAs);
    SetUp();
    gConfigured = c.configured;
    gLoginRename = c.rename;
    driverLoginSwitch = c.driverLogin ? 1 : 0;
    char buf[64] = {};
    if (c.buffer) std::strcpy(buf, c.buffer);
    ASSERT_EQ(coreStartup(c.buffer ? buf : nullptr, sizeof buf, false, true), 0);
    EXPECT_EQ(gEvents.back(), std::string("mtlLogin ") + c.loggedInAs);
    EXPECT_EQ(gLoginFlags, c.flags);
    if (c.bufferAfter) {
      EXPECT_STREQ(buf, c.bufferAfter);
    }
    EXPECT_EQ(gConfigured, c.configuredAfter);
    coreShutdown();
  }
  // A changed name that does not fit the caller's buffer leaves it alone.
  SetUp();
  // Eighteen characters need 19 bytes with the terminator, and the buffer has 4.
  gLoginRename = "a-much-longer-name";
  char small[4] = "ann";
  ASSERT_EQ(coreStartup(small, sizeof small, false, true), 0);
  EXPECT_STREQ(small, "ann");
  coreShutdown();
}

TEST_F(CoreTest, MemoryReportAtAnyLevel) {
  // The second query's 640 becomes 640 * 1024 = 655360 in the report, and with the 32768 bytes of
  // EMS the total is 688128. Static, so the pointer given to memSetSystemQueries stays valid after
  // the test body.
  static const MemSystemQueries q = {
      [](uint32_t* f, uint32_t* t) { *f = 1, *t = 3; }, [] { return 640u; }, nullptr, nullptr};
  memSetSystemQueries(&q);
  memReportSwitch = 1;
  coreShutdown();  // level 0: only the report
  EXPECT_EQ(gEvents, std::vector<std::string>{});
  EXPECT_EQ(gConsole, "\nMemory used: 655360 bytes conventional + 32768 bytes EMS = 688128 bytes total\n");
  gConsole.clear();
  gFailing = "envInitProgramDir";
  char name[8] = "";
  coreStartup(name, sizeof name, false, false);
  // The error comes first because fail prints before it shuts down, and the report follows from
  // inside that shutdown.
  EXPECT_EQ(gConsole, "\nError 50: The OMAIL program directory was not found\n"
                      "\nMemory used: 655360 bytes conventional + 32768 bytes EMS = 688128 bytes total\n");
  EXPECT_EQ(gEvents.back(), "memShutdown");
}

TEST_F(CoreTest, RealMemoryManagerFailure) {
  // Removes the fakes, leaving the real memInit and memShutdown as the only steps. The console
  // hook goes too and is set again so that the output can be compared.
  coreResetHooks();
  coreHooks().console = [](const char* text, size_t n) { gConsole.append(text, n); };
  memShutdown();
  memDiscardForTest();
  win::test::FailNextAllocations(1);
  char name[8] = "";
  EXPECT_EQ(coreStartup(name, sizeof name, false, false), 12);
  win::test::FailNextAllocations(0);
  // 12 has a library text, so the step's text moves to the next line, indented by 10: the width of
  // "Error 12: ".
  EXPECT_EQ(gConsole, "\nError 12: Not enough memory\n          Initializing the memory manager\n");
  ASSERT_EQ(coreStartup(name, sizeof name, false, false), 0);
  EXPECT_NE(memNewHandle(10), nullptr);
  coreShutdown();
}

// A failing step's module may tell more (a file, a keyword, a path): it is
// printed under the text. The log gets every failure as the console showed it.
TEST_F(CoreTest, FailedStepShowsWhatItsModuleToldAndLogsWhatWasShown) {
  static std::string detail, message, logged;
  struct Case {
    const char* hook;
    StatusCode status;
    const char* messageText;  // of a user message
    const char* detail;       // the module's
    std::string printed;
  };
  const std::string long80(80, 'p');
  // 82 has no library text, so the step's text follows the number and the module's detail goes
  // below it at column 10. With 1380 and a message the indent is 12, for "Error 1380: "; with no
  // detail either, a line of twelve spaces remains. In the last row 10 + 80 exceeds 79, so the
  // long detail starts at the left edge.
  const std::vector<Case> cases = {
      {"envInitProgramDir", 82, "", "P:\\RIZADAD lies on no drive",
       "\nError 82: The OMAIL program directory was not found\n          P:\\RIZADAD lies on no drive\n"},
      // A user message's text hides the step's text: the module's detail takes its place.
      {"envInit", 1380, "A value is not valid.", "M:\\OMAIL.CFG: DatabaseCache = 0",
       "\nError 1380: A value is not valid.\n            M:\\OMAIL.CFG: DatabaseCache = 0\n"},
      {"envInit", 1380, "A value is not valid.", "", "\nError 1380: A value is not valid.\n            \n"},
      {"envInit", 40, "", long80.c_str(), "\nError 40: Establishing mailbox directory path\n" + long80 + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    SetUp();
    gFailing = c.hook;
    gStatus = c.status;
    detail = c.detail;
    message = c.messageText;
    logged.clear();
    // Set after SetUp, which empties these three entries; returning false for an empty string
    // stands for a hook that has nothing to say.
    coreHooks().messageText = [](StatusCode, char* out, size_t cap) {
      std::snprintf(out, cap, "%s", message.c_str());
      return !message.empty();
    };
    coreHooks().failureDetail = [](StatusCode, char* out, size_t cap) {
      std::snprintf(out, cap, "%s", detail.c_str());
      return !detail.empty();
    };
    coreHooks().logText = [](const char* text) { logged += text; };
    char name[8] = "";
    EXPECT_EQ(coreStartup(name, sizeof name, false, false), c.status);
    EXPECT_EQ(gConsole, c.printed);
    EXPECT_EQ(logged, gConsole);
  }
  // Take-down failures and tolerated ones reach the log as shown too.
  SetUp();
  logged.clear();
  coreHooks().logText = [](const char* text) { logged += text; };
  gFailing = "tmLoadDstFile";
  gStatus = 1574;
  char name[8] = "";
  ASSERT_EQ(coreStartup(name, sizeof name, false, false), 0);
  gFailing = "rdbClose";
  gStatus = 60;
  coreShutdown();
  EXPECT_NE(gConsole.find("Error 60: Shutting down the rule database"), std::string::npos) << gConsole;
  // Covers both the tolerated start-up failure and the failed take-down, since neither recording
  // was cleared in between.
  EXPECT_EQ(logged, gConsole);
}

TEST_F(CoreTest, ErrorLayout) {
  static std::string text;
  coreHooks().messageText = [](StatusCode, char* out, size_t cap) {
    if (text.empty()) return false;
    std::snprintf(out, cap, "%s", text.c_str());
    return true;
  };
  const std::string long70(70, 'm');
  const std::string long75(75, 'd');
  struct Case {
    StatusCode status;
    const char* messageText;  // of a user message
    const char* format;
    std::string detail;
    std::string printed;
  };
  // The limit is 79 columns: "Error 1300: " takes 12 and 70 more make 82, so the text moves to its
  // own line and the empty detail leaves a blank one. "Error 40: " takes 10 and 75 more make 85,
  // so the detail moves. Status 0 shows no number and indents by 7, the length of "Error: ". The
  // row with "100% sure" shows that an argument is not read as a format.
  const std::vector<Case> cases = {
      {108, "", "%s", "Initializing the memory manager", "\nError 108: Initializing the memory manager\n"},
      {12, "", "%s", "step", "\nError 12: Not enough memory\n          step\n"},
      {22, "", nullptr, "", "\nError 22: Invalid argument\n          \n"},
      {40, "", nullptr, "", "\nError 40\n"},
      {0, "", nullptr, "", "\nError: Error 0\n       \n"},
      {1300, "Mailbox is full", "%s", "ignored", "\nError 1300: Mailbox is full\n            \n"},
      {1300, "", "%s", "used", "\nError 1300: used\n"},
      {1300, long70.c_str(), nullptr, "", "\nError 1300: \n" + long70 + "\n\n"},
      {40, "", "%s", long75, "\nError 40: \n" + long75 + "\n"},
      {12, "", "%s", long75, "\nError 12: Not enough memory\n" + long75 + "\n"},
      {50, "", "%s", "100% sure", "\nError 50: 100% sure\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    // No start-up runs here, so clearing the console and setting the text is enough between rows.
    gConsole.clear();
    text = c.messageText;
    EXPECT_EQ(c.format ? corePrintError(c.status, c.format, c.detail.c_str()) : corePrintError(c.status, nullptr),
              c.status);
    EXPECT_EQ(gConsole, c.printed);
  }
}

}  // namespace
