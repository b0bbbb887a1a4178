// The remote MHS exchange: golden command lines over a table of options,
// the gateway's parameter file, exit codes, the server file, the marker
// file, quotes refused, the set-up; then the real launcher with the
// stand-in programs of platform/mhs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "fil.h"
#include "prg.h"
#include "rule_xfile_util.h"
#include "rulmhsint.h"

using namespace rulxtest;

namespace {

// Shared by all the tests here. fakeInstallation hands out a copy when asked, so a test can change
// a field between two exchanges without setting the seams again.
RulMhsInstallation gInstall;
// One recorded start of a program: its command line, whether it was to be waited for and shown,
// and the directory that was current at that moment.
struct Launched {
  std::string command;
  bool wait = false, show = false;
  std::string cwd;
};
std::vector<Launched> gLaunched;
uint8_t gExit = 0;

void fakeInstallation(RulMhsInstallation* out) { *out = gInstall; }
// The directory is read at the moment of the launch because the exchange changes it only for the
// start and then goes back. The exit code is gExit when waited for and 0 otherwise. The launch
// itself always succeeds.
StatusCode fakeLaunch(const char* command, bool wait, bool show, uint8_t* exitCode) {
  char cwd[260] = {};
  filGetDir(cwd, sizeof cwd);
  gLaunched.push_back({command, wait, show, cwd});
  *exitCode = wait ? gExit : 0;
  return 0;
}

// Puts an MHS directory tree on the temporary drive and replaces both the installation data and
// the launcher, so that a test can compare the exact command without running anything. mhs() is
// the way in for the rule statement; rulMhsSetup is called directly.
class Mhs : public Rules {
 protected:
  void SetUp() override {
    Rules::SetUp();
    for (const char* d : {"NET/MHS/EXE", "NET/MHS/MAIL/PUBLIC", "USER", "CUR"})
      std::filesystem::create_directories(host(d));
    // A starting directory different from the MHS one, so that the tests can see whether an
    // exchange returns to it.
    ASSERT_EQ(filSetDir("T:\\CUR"), 0);
    // The globals outlive a test, so everything is set back here. The default is a remote
    // installation without a user mailbox, gateway or host kind P.
    gInstall = RulMhsInstallation{};
    gInstall.remote = true;
    gInstall.application = "OMAIL";
    gInstall.user = "ANN";
    gInstall.mhsDir = "T:\\NET\\MHS";
    // The base and mail directories end in a backslash while the MHS directory does not. The
    // expected command lines and parameter files depend on this.
    gInstall.base = "T:\\NET\\";
    gInstall.mailDir = "T:\\USER\\";
    gInstall.marker = "T:\\USER\\MHSDONE.FLG";
    gInstall.gatewayProgram = "T:\\NET\\MHS\\EXE\\MHSGATE.EXE";
    gLaunched.clear();
    gExit = 0;
    RulMhsSeams s;
    s.installation = fakeInstallation;
    s.launch = fakeLaunch;
    rulSetMhsSeams(&s);
    ::unsetenv("MV");
  }
  void TearDown() override {
    rulSetMhsSeams(nullptr);
    ::unsetenv("MV");
    Rules::TearDown();
  }
  // Wraps the options in a statement, so "5 : null" is compiled as "mhs 5 : null;". A run that
  // succeeds with an error value returns the code from the value's first two bytes, so callers
  // compare one number for both kinds of failure.
  StatusCode mhs(const std::string& options) {
    MemHandle program = compile("mhs " + options + ";");
    AttrValue v;
    StatusCode st = rulRun(program, 0, &v);
    memDisposeHandle(program);
    if (st == 0 && v.type == kRulErrorValue) st = valGet16(v.payload.data());
    valFree(&v);
    return st;
  }
};

// The part that starts each expected RMHS command. It ends in a space, as does each option after
// it, so a case whose options add nothing compares with this text alone.
const char kRmhs[] = "T:\\NET\\MHS\\EXE\\RMHS.EXE -R1 -X ";

TEST_F(Mhs, CommandLines) {
  struct Case {
    const char* what;
    std::string options;
    bool hostP, mailbox, mv;
    std::string tail;
    bool wait;
  };
  // Switches come out in a fixed order, not in the order written: the first case gives option 8
  // last, yet -T0 leads. Options 6 and 7 share one switch and the later one wins. Option 10 counts
  // only beside 9, so 9 : 5 with 10 : 7 gives -R5,7, while 10 alone gives nothing.
  const Case cases[] = {
      {"every text and number", "1 : \"Ann\", 2 : \"D1\", 3 : \"C1\", 4 : 1, 6 : null, 9 : 5, 10 : 7, 8 : 0", false,
       false, false, "-T0 -N\"Ann\" -D\"D1\" -C\"C1\" -LT -P+ -R5,7 ", false},
      {"6 then 7", "6 : null, 7 : null", false, false, false, "-LP ", false},
      {"7 then 6", "7 : null, 6 : null", false, false, false, "-LT ", false},
      {"10 without 9", "10 : 4", false, false, false, "", false},
      {"9 alone", "9 : 12", false, false, false, "-R12 ", false},
      {"no 8: no -T", "2 : \"x\"", false, false, false, "-D\"x\" ", false},
      {"8 with a number", "8 : 30, 5 : null", false, false, false, "-T30 -S ", false},
      {"P- and empty texts", "4 : 2, 1 : \"\"", false, false, false, "-P- ", false},
      {"host P with a mailbox", "1 : \"Ann\", 13 : null, 5 : null, 8 : 2", true, true, false, "-E -T2 -S -Y ", false},
      {"force without a mailbox", "13 : null", false, false, false, "", false},
      {"MV", "12 : null", false, false, true, "-M\"T:\\NET\\\" ", true},
      {"a log copy path waits", "11 : \"T:\\USER\\COPY.LOG\"", false, false, false, "", true},
  };
  for (const Case& c : cases) {
    gInstall.hostP = c.hostP;
    gInstall.mailbox = c.mailbox;
    // Option 12 adds the -M switch only when this environment variable is set. The wait it asks
    // for does not depend on the variable, as the exit code test shows.
    if (c.mv) ::setenv("MV", "1", 1);
    else ::unsetenv("MV");
    // The host P case leaves a marker behind. Removing it lets each case run as a first exchange.
    filDelete(gInstall.marker.c_str());
    gLaunched.clear();
    EXPECT_EQ(mhs(c.options), 0) << c.what;
    ASSERT_EQ(gLaunched.size(), 1u) << c.what;
    EXPECT_EQ(gLaunched[0].command, kRmhs + c.tail) << c.what;
    EXPECT_EQ(gLaunched[0].wait, c.wait) << c.what;
    // The program starts in the EXE directory, but the caller's own directory must be current
    // again after the exchange.
    EXPECT_EQ(gLaunched[0].cwd, "T:\\NET\\MHS\\EXE") << c.what;
    char cwd[260] = {};
    filGetDir(cwd, sizeof cwd);
    EXPECT_STREQ(cwd, "T:\\CUR") << c.what;
  }
  // An unknown option code.
  EXPECT_EQ(mhs("14 : null"), 79);
}

TEST_F(Mhs, ExitCodesWhenWaitedFor) {
  struct Case {
    uint8_t exit;
    StatusCode status;
  };
  // In these cases the status is 1472 plus the exit code up to 10, and 255 gives the same as 10.
  // So 5 gives 1477, while 10 and 255 both give 1482.
  const Case cases[] = {{0, 0}, {1, 1473}, {5, 1477}, {9, 1481}, {10, 1482}, {255, 1482}};
  for (const Case& c : cases) {
    gExit = c.exit;
    EXPECT_EQ(mhs("12 : null"), c.status) << int(c.exit);
    // Without option 12 or a log path the exchange does not wait, so the program's exit code
    // cannot affect the result.
    EXPECT_EQ(mhs("1 : \"a\""), 0) << "not waited for: " << int(c.exit);
  }
}

TEST_F(Mhs, QuotesAndControlCharactersAreRefused) {
  // A doubled quote in a rule text stands for one quote, so the first text is a"-X. Put between
  // quotes on a command line, it would end the argument early and turn -X into a switch of its
  // own. The second text holds a tab. Each is refused before any launch.
  for (const char* options : {"1 : \"a\"\"-X\"", "2 : \"x\" & char(9)", "3 : \"q\"\"\""}) {
    EXPECT_EQ(mhs(options), kRulBadArgument) << options;
  }
  EXPECT_TRUE(gLaunched.empty());
  EXPECT_EQ(rulMhsSetup("a\"b", ""), kRulBadArgument);
  EXPECT_TRUE(gLaunched.empty());
}

TEST_F(Mhs, ServerFileAndMarker) {
  // The file is empty: its presence alone stops the exchange. The failure is shown in a box, hence
  // kStatusShown instead of a numbered error.
  put("NET/MHS/MAIL/PUBLIC/SERVER00.DAT", "");
  win::test::RecordBoxes({});
  EXPECT_EQ(mhs("1 : \"a\""), kStatusShown);
  ASSERT_EQ(boxTexts().size(), 1u);
  EXPECT_NE(boxTexts()[0].find("An MHS server file is present."), std::string::npos);
  // With a gateway instead of remote MHS, the same server file leads to a different message.
  // Recording starts anew, so one box is expected again.
  gInstall.remote = false;
  gInstall.gateway = true;
  gInstall.mailbox = true;
  win::test::RecordBoxes({});
  EXPECT_EQ(mhs("1 : \"a\""), kStatusShown);
  ASSERT_EQ(boxTexts().size(), 1u);
  EXPECT_NE(boxTexts()[0].find("not set up for it"), std::string::npos);
  EXPECT_TRUE(gLaunched.empty());
  std::filesystem::remove(host("NET/MHS/MAIL/PUBLIC/SERVER00.DAT"));
  // Host kind P: the one-time exchange leaves the marker; then only force runs.
  gInstall.remote = true;
  gInstall.gateway = false;
  gInstall.hostP = true;
  EXPECT_EQ(mhs("5 : null"), 0);
  EXPECT_TRUE(hostExists("USER/MHSDONE.FLG"));
  EXPECT_EQ(mhs("5 : null"), 0);
  // The second exchange returned 0 but started nothing, because the first one left the marker. The
  // count is what tells the two apart. Option 13 then runs in spite of the marker.
  EXPECT_EQ(gLaunched.size(), 1u);
  EXPECT_EQ(mhs("13 : null"), 0);
  ASSERT_EQ(gLaunched.size(), 2u);
  EXPECT_EQ(gLaunched[1].command, std::string(kRmhs) + "-E -Y ");
  // Neither remote MHS nor a gateway.
  gInstall.remote = false;
  EXPECT_EQ(mhs("5 : null"), 1472);
}

// The fake launcher writes no log, so the test puts one where RMHS would leave it. A log path
// makes the exchange wait, as there is nothing to copy until the program has ended. Exit code 2 at
// the end corresponds to 1474.
TEST_F(Mhs, LogCopy) {
  put("NET/MHS/MAIL/PUBLIC/RMHS.LOG", "the log\r\n");
  EXPECT_EQ(mhs("11 : \"T:\\USER\\COPY.LOG\""), 0);
  EXPECT_EQ(get("USER/COPY.LOG"), "the log\r\n");
  // A copy that fails becomes the result.
  EXPECT_NE(mhs("11 : \"T:\\NODIR\\COPY.LOG\""), 0);
  // With the exchange failed too, the copy's failure is shown and the exit's status kept.
  gExit = 2;
  win::test::RecordBoxes({});
  EXPECT_EQ(mhs("11 : \"T:\\NODIR\\COPY.LOG\""), 1474);
}

TEST_F(Mhs, GatewayParameterFile) {
  gInstall.remote = false;
  gInstall.gateway = true;
  gInstall.mailbox = false;
  EXPECT_EQ(mhs("1 : \"a\""), 0);  // no user mailbox: nothing to do
  EXPECT_TRUE(gLaunched.empty());
  gInstall.mailbox = true;
  EXPECT_EQ(mhs("1 : \"a\""), 1161);  // the gateway program is missing
  put("NET/MHS/EXE/MHSGATE.EXE", "");
  gInstall.application = "Mail2";
  // The installation's wait is used when option 8 is absent. In the cases below, no option 8 gives
  // /WAIT=5, 8 : 12 gives /WAIT=12, and 8 : 0 leaves the line out.
  gInstall.wait = 5;
  struct Case {
    std::string options;
    std::string file;
  };
  // The user comes from the installation, not from option 1, so "a" does not appear. Option 5
  // changes the mode from EXCHANGE to SEND. The drive is the MHS directory without its last part:
  // T:\NET\MHS becomes T:\NET.
  const Case cases[] = {
      {"1 : \"a\"",
       "/APPLICATION=Mail2\r\n/MAILDIR=T:\\USER\\\r\n/MODE=EXCHANGE\r\n/USER=ANN\r\n/MHSDRIVE=T:\\NET\r\n"
       "/BASE=T:\\NET\\\r\n/WAIT=5\r\n"},
      {"5 : null, 8 : 0",
       "/APPLICATION=Mail2\r\n/MAILDIR=T:\\USER\\\r\n/MODE=SEND\r\n/USER=ANN\r\n/MHSDRIVE=T:\\NET\r\n"
       "/BASE=T:\\NET\\\r\n"},
      {"8 : 12",
       "/APPLICATION=Mail2\r\n/MAILDIR=T:\\USER\\\r\n/MODE=EXCHANGE\r\n/USER=ANN\r\n/MHSDRIVE=T:\\NET\r\n"
       "/BASE=T:\\NET\\\r\n/WAIT=12\r\n"},
  };
  for (const Case& c : cases) {
    gLaunched.clear();
    EXPECT_EQ(mhs(c.options), 0) << c.options;
    EXPECT_EQ(get("USER/OMOMS.DAT"), c.file) << c.options;
    ASSERT_EQ(gLaunched.size(), 1u);
    EXPECT_EQ(gLaunched[0].command, "T:\\NET\\MHS\\EXE\\MHSGATE.EXE @T:\\USER\\OMOMS.DAT");
    EXPECT_TRUE(gLaunched[0].wait);
  }
  // The application "omail" is not written; a directory without "\MHS" is cut at "MHS".
  gInstall.application = "omail";
  gInstall.mhsDir = "T:MHSDIR";
  // A wait of -1 with no option 8 also leaves out the /WAIT line.
  gInstall.wait = -1;
  EXPECT_EQ(mhs("1 : \"a\""), 0);
  EXPECT_EQ(get("USER/OMOMS.DAT"), "/MAILDIR=T:\\USER\\\r\n/MODE=EXCHANGE\r\n/USER=ANN\r\n/MHSDRIVE=T:\r\n/BASE=T:\\NET\\\r\n");
  struct Exit {
    uint8_t exit;
    StatusCode status;
  };
  // The gateway's exit codes have their own table and are not a sum as for RMHS: 1, 2 and 3 give
  // 1493, 1494 and 1492. Exit code 4 counts as success.
  for (const Exit& e : {Exit{1, 1493}, Exit{2, 1494}, Exit{3, 1492}, Exit{4, 0}}) {
    gExit = e.exit;
    EXPECT_EQ(mhs("1 : \"a\""), e.status) << int(e.exit);
  }
  // A network user's first exchange leaves the marker; afterwards nothing runs.
  gExit = 0;
  gInstall.networkUser = true;
  EXPECT_EQ(mhs("1 : \"a\""), 0);
  EXPECT_TRUE(hostExists("USER/MHSDONE.FLG"));
  gLaunched.clear();
  EXPECT_EQ(mhs("1 : \"a\""), 0);
  EXPECT_TRUE(gLaunched.empty());
}

TEST_F(Mhs, SetUp) {
  EXPECT_EQ(rulMhsSetup("one", "two"), 0);
  ASSERT_EQ(gLaunched.size(), 1u);
  EXPECT_EQ(gLaunched[0].command, "T:\\NET\\MHS\\EXE\\RSETUP.EXE -Q2 -P T:\\NET\\ -E\"one\",\"two\" ");
  EXPECT_EQ(gLaunched[0].cwd, "T:\\NET\\MHS\\EXE");
  EXPECT_TRUE(gLaunched[0].wait);
  EXPECT_FALSE(gLaunched[0].show);
  EXPECT_EQ(rulMhsSetup("one", ""), 0);
  EXPECT_EQ(gLaunched[1].command, "T:\\NET\\MHS\\EXE\\RSETUP.EXE -Q2 -P T:\\NET\\ -E\"one\" ");
  // Two names that differ only in case need no set-up. The call succeeds and the number of
  // launches stays at 2.
  EXPECT_EQ(rulMhsSetup("Same", "sAME"), 0);
  EXPECT_EQ(gLaunched.size(), 2u);
  gExit = 1;
  EXPECT_EQ(rulMhsSetup("a", "b"), 1486);
  gInstall.hostP = true;
  EXPECT_EQ(rulMhsSetup("a", "b"), 1484);
  // Host kind P is still set here, so 1472 instead of 1484 shows that the test for remote MHS
  // comes first.
  gInstall.remote = false;
  EXPECT_EQ(rulMhsSetup("a", "b"), 1472);
}

#ifdef MHSSTAND_PATH
// The launcher itself with the stand-in programs.
class MhsPrograms : public Mhs {
 protected:
  void SetUp() override {
    Mhs::SetUp();
    std::filesystem::create_directories(host("PROG"));
    std::filesystem::create_directories(host("WORK"));
    for (const char* name : {"RMHS.EXE", "RSETUP.EXE"}) {
      const std::string to = host(std::string("NET/MHS/EXE/") + name);
      std::filesystem::copy_file(MHSSTAND_PATH, to, std::filesystem::copy_options::overwrite_existing);
      ::chmod(to.c_str(), 0700);
    }
    std::filesystem::copy_file(DOSSTART_PATH, host("PROG/DOSSTART.EXE"),
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(host("PROG/DOSSTART.EXE").c_str(), 0700);
    // The child processes inherit the environment, so the drive letters are given there: C for the
    // host's root and T for this test's temporary drive.
    drives_ = "C=/;T=" + root;
    ::setenv("OMAIL_DRIVES", drives_.c_str(), 1);
    ::setenv("OMAIL_MHS_RECORD", host("record.txt").c_str(), 1);
    PrgSeams p;
    p.productPath = [](uint16_t n, char* out, size_t size) {
      std::snprintf(out, size, "%s", n == 6 ? "T:\\PROG\\DOSSTART.EXE" : n == 7 ? "T:\\WORK\\OMLAUNCH.PIF" : "");
    };
    p.tempDir = [] { return "T:\\WORK\\"; };
    prgSetSeams(&p);
    // The launch member is left unset, so the fake launcher installed by Mhs::SetUp is no longer
    // in use and programs really start.
    RulMhsSeams s;
    s.installation = fakeInstallation;
    rulSetMhsSeams(&s);
  }
  // Environment variables belong to the whole process, so they are put back here for the tests
  // that follow.
  void TearDown() override {
    prgSetSeams(nullptr);
    ::setenv("OMAIL_DRIVES", "C=/", 1);
    ::unsetenv("OMAIL_MHS_RECORD");
    ::unsetenv("OMAIL_MHS_EXIT_RMHS");
    ::unsetenv("OMAIL_MHS_EXIT_RSETUP");
    Mhs::TearDown();
  }
  std::string drives_;
};

TEST_F(MhsPrograms, RunInMhsExeByFullPath) {
  ::setenv("OMAIL_MHS_EXIT_RMHS", "3", 1);
  // Exit code 3 gives 1475. The log is still copied although the exchange failed, as the last two
  // file checks show.
  EXPECT_EQ(mhs("1 : \"Ann\", 12 : null, 11 : \"T:\\USER\\COPY.LOG\""), 1475);
  // The program records its directory as a resolved path, so the expected one has symbolic links
  // resolved as well.
  const std::string exe = std::filesystem::canonical(host("NET/MHS/EXE")).string();
  EXPECT_EQ(get("record.txt"), "RMHS.EXE|" + exe + "|-R1 -X -N\"Ann\"\n");
  EXPECT_EQ(get("NET/MHS/MAIL/PUBLIC/RMHS.LOG"), "RMHS -R1 -X -N\"Ann\"\r\n");
  EXPECT_EQ(get("USER/COPY.LOG"), "RMHS -R1 -X -N\"Ann\"\r\n");
  char cwd[260] = {};
  filGetDir(cwd, sizeof cwd);
  EXPECT_STREQ(cwd, "T:\\CUR");
  // The set-up program, in the same directory.
  std::filesystem::remove(host("record.txt"));
  ::setenv("OMAIL_MHS_EXIT_RSETUP", "0", 1);
  EXPECT_EQ(rulMhsSetup("a", "b"), 0);
  EXPECT_EQ(get("record.txt"), "RSETUP.EXE|" + exe + "|-Q2 -P T:\\NET\\ -E\"a\",\"b\"\n");
}
#endif

}  // namespace
