// The launcher: program search, the executable-header test, the PIF, DOS
// launches through the starter with real child programs, Windows launches,
// documents, the confirmation and the wait.
#include "prg_test_util.h"

using prgtest::Drive;

namespace {

// Adds nothing to Drive; it gives the launcher tests a suite of their own on the same prepared
// drive.
class Launcher : public Drive {};

// Counts pump rounds; after `release` rounds it creates a file the child
// waits for, so the child cannot end before the wait has pumped.
struct PumpProbe {
  int rounds = 0;
  int release = 0;
  std::string releaseFile;
  // Shows that the wait really began while the child was still running.
  bool conditionSeenFalse = false;
};
// The pump is a plain function and its state argument belongs to the waiting code, so the probe is
// reached through this pointer. It must be set before probePump is installed, and it points to a
// local of the test, which clears it at the end.
PumpProbe* gProbe = nullptr;

// Follows the pump's contract: 0 once the condition holds. The condition is asked before a round
// is counted, so a wait that is already over counts none.
uint16_t probePump(PumpCondition condition, uint16_t, uint16_t, void* state) {
  for (;;) {
    if (condition(state)) return 0;
    gProbe->conditionSeenFalse = true;
    ++gProbe->rounds;
    // The equality makes this happen once. The temporary stream closes at the end of the
    // statement, so the file is there before the next round.
    if (gProbe->rounds == gProbe->release && !gProbe->releaseFile.empty())
      std::ofstream(gProbe->releaseFile) << "go";
    proc::Yield();
  }
}

uint16_t failingPump(PumpCondition, uint16_t, uint16_t, void*) { return 1; }

TEST_F(Launcher, SearchOrderNeverUsesTheCurrentDirectory) {
  struct Case {
    std::vector<std::string> files;  // relative to the drive root
    const char* name;
    bool found;
    const char* path;
  };
  const Case cases[] = {
      {{"CUR/TOOL.EXE"}, "TOOL", false, ""},
      {{"CUR/TOOL.EXE"}, "TOOL.EXE", false, ""},
      {{"CUR/TOOL.EXE", "BIN/TOOL.EXE"}, "TOOL", true, "T:\\BIN\\TOOL.EXE"},
      {{"WIN/TOOL.EXE", "WIN/SYSTEM/TOOL.EXE", "BIN/TOOL.EXE"}, "tool", true, "T:\\WIN\\TOOL.EXE"},
      {{"WIN/SYSTEM/TOOL.EXE", "BIN/TOOL.EXE"}, "TOOL", true, "T:\\WIN\\SYSTEM\\TOOL.EXE"},
      {{"BIN/TOOL.BAT", "BIN/TOOL.EXE", "BIN/TOOL.COM"}, "TOOL", true, "T:\\BIN\\TOOL.COM"},
      {{"BIN/TOOL.BAT", "BIN/TOOL.EXE"}, "TOOL", true, "T:\\BIN\\TOOL.EXE"},
      {{"BIN/TOOL.BAT"}, "TOOL", true, "T:\\BIN\\TOOL.BAT"},
      {{"BIN/TOOL.TXT"}, "TOOL", false, ""},
      {{"BIN/TOOL.TXT"}, "TOOL.TXT", true, "T:\\BIN\\TOOL.TXT"},
      // A caller's path is taken as given: the current directory only then.
      {{"CUR/TOOL.EXE"}, ".\\TOOL", true, ".\\TOOL.EXE"},
      {{"OTHER/TOOL.BAT"}, "T:\\OTHER\\TOOL", true, "T:\\OTHER\\TOOL.BAT"},
      {{"OTHER/TOOL.BAT"}, "T:/OTHER/TOOL.BAT", true, "T:/OTHER/TOOL.BAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the case before would change the result. Subdirectories are skipped, so WIN/SYSTEM
    // survives the clearing of WIN.
    for (const char* d : {"CUR", "BIN", "WIN", "WIN/SYSTEM", "OTHER"})
      for (const auto& e : std::filesystem::directory_iterator(host(d)))
        if (e.is_regular_file()) std::filesystem::remove(e.path());
    for (const std::string& f : c.files) write(f, "x");
    char out[kPrgPathMax] = "unchanged";
    EXPECT_EQ(prgFindProgram(c.name, out, sizeof out), c.found);
    // A failed search must empty the buffer, not leave the old text in it.
    EXPECT_STREQ(out, c.path);
  }
}

TEST_F(Launcher, PathEntriesThatMeanTheCurrentDirectoryAreSkipped) {
  write("CUR/TOOL.EXE", "x");
  // An empty entry, from a leading or doubled semicolon, means the current directory just as a dot
  // does. The one copy of TOOL.EXE lies in CUR, so finding it would show that such an entry was
  // used.
  for (const char* path : {";T:\\BIN", ".;T:\\BIN", "T:\\BIN;;."}) {
    SCOPED_TRACE(path);
    ::setenv("PATH", path, 1);
    char out[kPrgPathMax];
    EXPECT_FALSE(prgFindProgram("TOOL", out, sizeof out));
    EXPECT_STREQ(out, "");
  }
}

TEST_F(Launcher, ProbeBuildsUpperCasePathsAndRespectsTheBuffer) {
  write("BIN/TOOL.EXE", "x");
  // The buffer carries the bare name in and the full path out, which is why the name is copied in
  // again before the second probe.
  char path[64] = "tool";
  EXPECT_TRUE(prgProbeProgram("t:\\bin", path, sizeof path));
  EXPECT_STREQ(path, "T:\\BIN\\TOOL.EXE");
  std::strcpy(path, "tool");
  EXPECT_TRUE(prgProbeProgram("t:\\bin\\", path, sizeof path));
  EXPECT_STREQ(path, "T:\\BIN\\TOOL.EXE");
  char small[16] = "tool";  // 6 + 4 + 6 = 16 bytes fit exactly
  EXPECT_TRUE(prgProbeProgram("t:\\bin", small, sizeof small));
  // The full path takes 6 characters for the directory, 4 for the name, and 6 for the backslash,
  // ".EXE" and the NUL. With 15 bytes it must be refused, not cut.
  char tooSmall[15] = "tool";
  EXPECT_FALSE(prgProbeProgram("t:\\bin", tooSmall, sizeof tooSmall));
}

TEST_F(Launcher, ExecutableHeadersAreRecognisedOrRefused) {
  struct Case {
    const char* fixture;
    const char* as;
    bool windows;
  };
  const Case cases[] = {
      {"win30.exe", "OTHER/APP.EXE", true},  {"win10.exe", "OTHER/APP.EXE", true},
      {"win30.exe", "OTHER/app.exe", true},  {"old.exe", "OTHER/APP.EXE", false},
      {"pe.exe", "OTHER/APP.EXE", false},    {"dos.exe", "OTHER/APP.EXE", false},
      {"short.exe", "OTHER/APP.EXE", false}, {"cut.exe", "OTHER/APP.EXE", false},
      {"far.exe", "OTHER/APP.EXE", false},   {"win30.com", "OTHER/APP.COM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // The table uses both APP.EXE and app.exe, which are two files on a case-sensitive host.
    // Clearing the directory leaves just the fixture under test.
    for (const auto& e : std::filesystem::directory_iterator(host("OTHER"))) std::filesystem::remove(e.path());
    copyFixture(c.fixture, c.as);
    std::string dosPath = "T:\\" + std::string(c.as);
    std::replace(dosPath.begin(), dosPath.end(), '/', '\\');
    EXPECT_EQ(prgIsWindowsProgram(dosPath.c_str()), c.windows);
    // The file must be closed on each way out, also when the header is refused or too short.
    EXPECT_EQ(filOpenCount(), 0);
  }
  EXPECT_FALSE(prgIsWindowsProgram("T:\\OTHER\\NONE.EXE"));
  EXPECT_FALSE(prgIsWindowsProgram(".EXE"));
}

TEST_F(Launcher, LocateFindsTheFirstWordAndTellsItsKind) {
  copyFixture("win30.exe", "BIN/APP.EXE");
  copyFixture("dos.exe", "BIN/OLD.EXE");
  char out[kPrgPathMax];
  EXPECT_TRUE(prgLocateProgram("app one two", out, sizeof out));
  EXPECT_STREQ(out, "T:\\BIN\\APP.EXE");
  // The result tells whether the program is a Windows one, not whether it was found. A DOS program
  // gives false with its path filled in; a missing one gives false with an empty path.
  EXPECT_FALSE(prgLocateProgram("old one", out, sizeof out));
  EXPECT_STREQ(out, "T:\\BIN\\OLD.EXE");
  EXPECT_FALSE(prgLocateProgram("none", out, sizeof out));
  EXPECT_STREQ(out, "");
}

TEST_F(Launcher, DosProgramsReportTheirExitCodes) {
  struct Case {
    const char* body;
    uint8_t code;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 200", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script("BIN/JOB.BAT", c.body);
    // The arguments after the command are: whether it is a document, the keystrokes, whether to
    // confirm, whether to wait and whether to show the window normally. The wait is needed here,
    // because the exit code is read right after the call.
    EXPECT_EQ(prgLaunchText("JOB", false, "", false, true, false), 0);
    EXPECT_EQ(prgGetExitCode(), c.code);
    // The launch file is gone after the wait; the PIF stays.
    EXPECT_EQ(filesIn("WORK"), std::vector<std::string>{"OMLAUNCH.PIF"});
  }
}

TEST_F(Launcher, ArgumentsReachTheProgramWithoutAShell) {
  // Writes each argument on a line of its own, so both the splitting at blanks and the exact
  // characters can be checked.
  script("BIN/ECHO.BAT", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + host("OTHER/ARGS.TXT") + "; done");
  // A shell on the way would run or cut at these characters. They must arrive as five literal
  // arguments.
  EXPECT_EQ(prgLaunchText("ECHO one $(touch) ;x `y` |z", false, "", false, true, false), 0);
  EXPECT_EQ(read("OTHER/ARGS.TXT"), "one\n$(touch)\n;x\n`y`\n|z\n");
  EXPECT_EQ(prgGetExitCode(), 0);
}

TEST_F(Launcher, TheWaitPumpsUntilTheChildEnds) {
  // The child spins until the pump lets it go, then ends with 7.
  std::string go = host("OTHER/GO");
  script("BIN/SPIN.BAT", "while [ ! -e " + go + " ]; do :; done\nexit 7");
  PumpProbe probe;
  // The child cannot end before the fifth round, so at least 5 rounds are certain. More may follow
  // until its end is noticed, hence the lower bound in the check.
  probe.release = 5;
  probe.releaseFile = go;
  gProbe = &probe;
  procSetPump(probePump);
  EXPECT_EQ(prgLaunchText("SPIN", false, "", false, true, false), 0);
  EXPECT_GE(probe.rounds, 5);
  EXPECT_TRUE(probe.conditionSeenFalse);
  EXPECT_EQ(prgGetExitCode(), 7);
  gProbe = nullptr;
}

TEST_F(Launcher, AnAbnormalWaitGivesItsStatus) {
  std::string go = host("OTHER/GO");
  script("BIN/SPIN.BAT", "while [ ! -e " + go + " ]; do :; done\nexit 7");
  procSetPump(failingPump);
  EXPECT_EQ(prgLaunchText("SPIN", false, "", false, true, false), kPrgWaitAbnormal);
  // The wait was given up while the child still ran, so its later 7 must not show up here.
  EXPECT_EQ(prgGetExitCode(), 0);
  write("OTHER/GO", "go");  // let the child end
  proc::test::Reset();
  EXPECT_EQ(filesIn("WORK"), std::vector<std::string>{"OMLAUNCH.PIF"});
}

TEST_F(Launcher, MissingProgramsAndStarters) {
  // A name that is found nowhere goes the DOS way; the starter cannot run it
  // and reports 255, even when a program of that name lies in the current
  // directory.
  script("CUR/NOWHERE", "printf x > " + host("OTHER/PLANTED"));
  // The launch itself succeeds because the starter does start. That the program could not be run
  // shows only in the exit code.
  EXPECT_EQ(prgLaunchText("NOWHERE", false, "", false, true, false), 0);
  EXPECT_EQ(prgGetExitCode(), 255);
  EXPECT_FALSE(std::filesystem::exists(host("OTHER/PLANTED")));
  // A missing document is the Windows "file not found".
  EXPECT_EQ(prgLaunchText("T:\\OTHER\\NONE.TXT", true, "", false, false, false), 3201);
  // Without the starter nothing is started.
  std::filesystem::remove(host("PROG/DOSSTART.EXE"));
  // The program exists, so the missing starter is the one cause left for the failure.
  script("BIN/JOB.BAT", "exit 1");
  EXPECT_EQ(prgLaunchText("JOB", false, "", false, true, false), kPrgNoStarter);
}

// Start results below 32 are errors. Those with a meaning of their own get their own status, 10,
// 14 and 15 share 3203, and others such as 5, 11 and 20 fall to 3263.
TEST_F(Launcher, StartResultsMapToStatuses) {
  struct Case {
    int h;
    StatusCode status;
  };
  const Case cases[] = {{0, 3200},  {2, 3201},  {3, 3202},  {5, 3263},  {10, 3203}, {14, 3203},
                        {15, 3203}, {26, 3204}, {27, 3205}, {28, 3206}, {29, 3207}, {30, 3208},
                        {31, 3209}, {11, 3263}, {20, 3263}};
  script("BIN/JOB.BAT", "exit 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    // Set again in each round, as it applies to the next start alone.
    proc::test::FailNextStart(c.h);
    EXPECT_EQ(prgLaunchText("JOB", false, "", false, false, false), c.status);
  }
}

TEST_F(Launcher, ThePifOfADosLaunch) {
  script("BIN/JOB.BAT", "exit 0");
  char line[kPrgPathMax];
  // The PIF names the starter as its program. The real command comes back in the line buffer, from
  // where it goes into the launch file.
  ASSERT_EQ(prgWritePif("T:\\BIN\\JOB.BAT", "a b", line, sizeof line), 0);
  EXPECT_STREQ(line, "T:\\BIN\\JOB.BAT a b");
  std::string pif = read("WORK/OMLAUNCH.PIF");
  ASSERT_EQ(pif.size(), kPrgPifSize);
  // The title is padded with blanks, 7 characters and 23 blanks, while the program field below
  // ends at a NUL.
  EXPECT_EQ(pif.substr(kPrgPifTitle, kPrgPifTitleSize), "JOB.BAT" + std::string(23, ' '));
  std::string program = pif.substr(kPrgPifProgram, kPrgPifProgramSize);
  EXPECT_EQ(program.substr(0, program.find('\0')), "T:\\PROG\\DOSSTART.EXE");
  // The arguments "a b" must not appear in the PIF, whose parameter field stays zero.
  EXPECT_EQ(pif.substr(kPrgPifParamsEnhanced, kPrgPifParamsSize), std::string(kPrgPifParamsSize, '\0'));

  // The program's own PIF: its parameters are the arguments when the caller
  // gives none, in the section of the Windows mode.
  std::string own(kPrgPifSize, '\0');
  // Each count equals the length of the new text, 14, 4 and 6, so the block keeps its size and the
  // later offsets stay right.
  own.replace(kPrgPifProgram, 14, "T:\\BIN\\JOB.BAT");
  own.replace(kPrgPifParamsEnhanced, 4, "/big");
  own.replace(kPrgPifParamsStandard, 6, "/small");
  write("BIN/JOB.PIF", own);
  // A null argument pointer means that the caller gives none, and the program's own PIF is asked.
  ASSERT_EQ(prgWritePif("T:\\BIN\\JOB.BAT", nullptr, line, sizeof line), 0);
  EXPECT_STREQ(line, "T:\\BIN\\JOB.BAT /big");
  proc::test::SetWinFlags(proc::WF_STANDARD);
  // Here the PIF itself is named, so the program path is taken from its program field. In standard
  // mode the parameters come from the other section, "/small" and not "/big".
  ASSERT_EQ(prgWritePif("JOB.PIF", nullptr, line, sizeof line), 0);
  EXPECT_STREQ(line, "T:\\BIN\\JOB.BAT /small");
  pif = read("WORK/OMLAUNCH.PIF");
  EXPECT_EQ(pif.substr(kPrgPifParamsStandard, 6), std::string(6, '\0'));

  // Failures.
  write("BIN/BAD.PIF", std::string(544, 'x'));
  // A PIF that exists but is too short is a read failure; one that is not found, or whose name is
  // too long, is a name failure.
  EXPECT_EQ(prgWritePif("BAD.PIF", nullptr, line, sizeof line), kPrgPifRead);
  EXPECT_EQ(prgWritePif("NONE.PIF", nullptr, line, sizeof line), kPrgPifName);
  EXPECT_EQ(prgWritePif(("T:\\" + std::string(130, 'A')).c_str(), nullptr, line, sizeof line), kPrgPifName);
  char tiny[8];
  // "T:\BIN\JOB.BAT a" needs 17 bytes with its NUL, so 8 give an error and not a cut command.
  EXPECT_EQ(prgWritePif("T:\\BIN\\JOB.BAT", "a", tiny, sizeof tiny), kPrgTooLong);
}

bool noTemplate(std::vector<uint8_t>*) { return false; }
// Reports success but delivers too few bytes, so the caller has to check the size as well as the
// result.
bool shortTemplate(std::vector<uint8_t>* out) {
  out->assign(544, 0);
  return true;
}

TEST_F(Launcher, AMissingTemplateOrUnwritablePif) {
  script("BIN/JOB.BAT", "exit 0");
  char line[kPrgPathMax];
  for (auto fn : {noTemplate, shortTemplate}) {
    // A fresh set of seams carries none of the test helpers, so the ones the PIF writer needs are
    // filled in beside the one under test.
    PrgSeams s;
    s.loadResource = prgtest::loadResource;
    s.productPath = prgtest::productPath;
    s.tempDir = prgtest::tempDir;
    s.pifTemplate = fn;
    prgSetSeams(&s);
    EXPECT_EQ(prgWritePif("T:\\BIN\\JOB.BAT", nullptr, line, sizeof line), kPrgNoTemplate);
  }
  prgSetSeams(nullptr);
  PrgSeams s;
  s.loadResource = prgtest::loadResource;
  // Number 6 is the starter's path and any other number gives the PIF. Its directory T:\NODIR does
  // not exist, so the failure comes at the writing of the file.
  s.productPath = [](uint16_t n, char* out, size_t size) {
    std::snprintf(out, size, "%s", n == 6 ? "T:\\PROG\\DOSSTART.EXE" : "T:\\NODIR\\OMLAUNCH.PIF");
  };
  prgSetSeams(&s);
  EXPECT_EQ(prgWritePif("T:\\BIN\\JOB.BAT", nullptr, line, sizeof line), kPrgPifWrite);
}

TEST_F(Launcher, TheLaunchFileIsPrivateAndHoldsTheCommandAndKeys) {
  script("BIN/JOB.BAT", "exit 0");
  proc::test::FailNextStart(2);  // nothing runs: the file stays as written
  EXPECT_EQ(prgLaunchText("JOB x", false, "a{Enter}{Wait 2}", false, false, false), 3201);
  std::vector<std::string> files = filesIn("WORK");
  ASSERT_EQ(files.size(), 2u);
  // The launch file's name is not fixed, so it is taken as the one of the two files that is not
  // the PIF.
  std::string name = files[0] == "OMLAUNCH.PIF" ? files[1] : files[0];
  struct stat sb;
  ASSERT_EQ(::stat(host("WORK/" + name).c_str(), &sb), 0);
  // Only the owner may read or write the file, since it holds the command and the keystrokes.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::string bytes = read("WORK/" + name);
  // The layout is two 0xFF bytes, the command with its NUL, then the key codes as words with the
  // low byte first. Enter, 0x1C0D, is stored as 0D 1C, and a pause of 2, 0x02FE, as FE 02. The
  // length 6 is given because the key bytes contain a zero.
  std::string expected = std::string("\xFF\xFF") + "T:\\BIN\\JOB.BAT x" + std::string(1, '\0') +
                         std::string("\x61\x00\x0D\x1C\xFE\x02", 6);
  EXPECT_EQ(bytes, expected);
  // The starter was to run the PIF with the launch file as its argument.
}

TEST_F(Launcher, KeystrokeFailuresOfADosLaunch) {
  script("BIN/JOB.BAT", "exit 0");
  struct Case {
    std::string keys;
    StatusCode status;
  };
  // A bad token and a broken macro give different statuses: macros are expanded first, and the
  // result is then parsed into key codes.
  const Case cases[] = {
      {"{Wait 0}", kPrgKeysInvalid},
      {"{Nope}", kPrgKeysInvalid},
      {std::string(127, 'k') + "!", kPrgTooLong},  // the expansion holds 127 characters
      {"[Path", kPrgExpandFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(prgLaunchText("JOB", false, c.keys.c_str(), false, true, false), c.status);
    // A launch that fails over its keystrokes must not leave its launch file behind.
    EXPECT_EQ(filesIn("WORK"), std::vector<std::string>{"OMLAUNCH.PIF"});
  }
}

TEST_F(Launcher, TheConfirmation) {
  script("BIN/JOB.BAT", "exit 4");
  struct Case {
    int16_t answer;
    StatusCode status;
    uint8_t exitCode;
  };
  // Answer 1 declines and still counts as success, answer 2 has a status of its own, and answer 3
  // starts the program. The starting case comes last, so the exit code 0 of the first two cannot
  // be covered by an older 4.
  const Case cases[] = {{1, 0, 0}, {2, kPrgSecondChoice, 0}, {3, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    prgtest::asked().clear();
    prgtest::answer() = c.answer;
    // Removed so that its presence below tells about this answer and not about an earlier launch.
    std::filesystem::remove(host("WORK/OMLAUNCH.PIF"));
    EXPECT_EQ(prgLaunchText("JOB a", false, "", true, true, false), c.status);
    EXPECT_EQ(prgGetExitCode(), c.exitCode);
    // Declining starts nothing.
    EXPECT_EQ(std::filesystem::exists(host("WORK/OMLAUNCH.PIF")), c.answer == 3);
    ASSERT_EQ(prgtest::asked().size(), 1u);
    const prgtest::Asked& a = prgtest::asked()[0];
    EXPECT_EQ(a.title, "Rules");
    // The question shows the program name without the argument "a".
    EXPECT_EQ(a.text, "Start the program JOB now?");
    EXPECT_EQ(a.first, "Do not start");
    EXPECT_EQ(a.second, "No");
    EXPECT_EQ(a.third, "Yes");
    EXPECT_EQ(a.defaultButton, 3);
  }
  prgtest::asked().clear();
  prgtest::answer() = 1;
  // The document does not exist, but answer 1 ends the launch before it is opened, so the status
  // is 0. The question shows the file name without its directory.
  EXPECT_EQ(prgLaunchText("T:\\OTHER\\NOTE.TXT", true, "", true, false, false), 0);
  ASSERT_EQ(prgtest::asked().size(), 1u);
  EXPECT_EQ(prgtest::asked()[0].text, "Open NOTE.TXT now?");
}

TEST_F(Launcher, WindowsProgramsStartDirectly) {
  copyFixture("win30.exe", "WIN/APP.EXE");
  proc::test::AddFakeProgram("T:\\WIN\\APP.EXE");
  EXPECT_EQ(prgLaunchText("APP one two", false, "", false, false, false), 0);
  const proc::test::StartRecord& r = proc::test::LastStart();
  EXPECT_EQ(r.argv, (std::vector<std::string>{"T:\\WIN\\APP.EXE", "one", "two"}));
  // Without the show flag the program starts minimized and does not take the focus; with it, as in
  // the next launch, it starts normally.
  EXPECT_EQ(r.show, proc::SW_SHOWMINNOACTIVE);
  EXPECT_EQ(prgLaunchText("APP", false, "", false, false, true), 0);
  EXPECT_EQ(proc::test::LastStart().show, proc::SW_SHOWNORMAL);
  // No PIF for a Windows program.
  EXPECT_FALSE(std::filesystem::exists(host("WORK/OMLAUNCH.PIF")));
  // An .EXE without the Windows header goes the DOS way: the PIF's starter
  // is what runs.
  copyFixture("dos.exe", "BIN/OLD.EXE");
  EXPECT_EQ(prgLaunchText("OLD", false, "", false, false, false), 0);
  // The process layer starts the host's file, while the module name keeps the DOS path.
  EXPECT_EQ(proc::test::LastStart().argv[0], host("PROG/DOSSTART.EXE"));
  EXPECT_EQ(proc::test::LastStart().moduleName, "T:\\PROG\\DOSSTART.EXE");
  EXPECT_EQ(read("WORK/OMLAUNCH.PIF").substr(kPrgPifTitle, 8), "OLD.EXE ");
}

struct FakeEnder {
  int rounds = 0;
};
FakeEnder* gEnder = nullptr;
// A fake program does not end by itself, so the pump ends it on the third round. The state passed
// to a pump during a program wait is the launcher's PrgWaitState, which supplies the instance.
uint16_t endingPump(PumpCondition condition, uint16_t, uint16_t, void* state) {
  for (;;) {
    if (condition(state)) return 0;
    if (++gEnder->rounds == 3) {
      const PrgWaitState* w = static_cast<const PrgWaitState*>(state);
      proc::test::EndFake(w->instance, 9);
    }
  }
}

TEST_F(Launcher, WaitingForAWindowsProgram) {
  copyFixture("win30.exe", "WIN/APP.EXE");
  proc::test::AddFakeProgram("T:\\WIN\\APP.EXE");
  FakeEnder ender;
  gEnder = &ender;
  procSetPump(endingPump);
  EXPECT_EQ(prgLaunchText("APP", false, "", false, true, false), 0);
  // The condition is false three times and must be true at the first check after the end, so a
  // fourth round would mean that the end was missed.
  EXPECT_EQ(ender.rounds, 3);
  // Only a DOS program reports a result code.
  EXPECT_EQ(prgGetExitCode(), 0);
  gEnder = nullptr;
}

TEST_F(Launcher, DocumentsOpenWithTheirAssociatedProgram) {
  std::string out = host("OTHER/OPENED.TXT");
  // A script stands in for the viewer and writes down its arguments, so the test can see exactly
  // what it was given.
  script("WIN/VIEW.EXE", "printf '%s\\n' \"$@\" > " + out + "\nexit 0");
  write("OTHER/NOTE.TXT", "hello");
  // The [Extensions] entry ties txt to the viewer, and the caret stands for the document's name.
  write("WIN/WIN.INI", "[windows]\r\nload=\r\n[Extensions]\r\ntxt=VIEW.EXE ^.txt\r\n");
  EXPECT_EQ(prgLaunchText("T:\\OTHER\\NOTE.TXT", true, "", false, true, false), 0);
  EXPECT_EQ(read("OTHER/OPENED.TXT"), "T:\\OTHER\\NOTE.TXT\n");
  write("OTHER/NOTE.XYZ", "hello");
  // No entry exists for xyz. The status is the same as for start result 31, no association.
  EXPECT_EQ(prgLaunchText("T:\\OTHER\\NOTE.XYZ", true, "", false, false, false), 3209);
}

int gSwitches = 0;
// An arbitrary value that is compared but not dereferenced.
void* gContext = reinterpret_cast<void*>(0x1234);
void* currentContext() { return gContext; }
// Exchanges the context and returns the old one, as the real switch would, and counts the calls so
// that a missing or extra switch shows.
void* switchContext(void* c) {
  ++gSwitches;
  void* old = gContext;
  gContext = c;
  return old;
}
std::vector<uint16_t> gActivated;
uint16_t active() { return 11; }
uint16_t focus() { return 12; }
void setActive(uint16_t w) { gActivated.push_back(w); }
// The added 0x100 tells a focus call from an activation in the same list, so one comparison checks
// both the windows and the order of the calls.
void setFocus(uint16_t w) { gActivated.push_back(static_cast<uint16_t>(w | 0x100)); }

TEST_F(Launcher, WindowsAndRuleContextAreGivenBack) {
  script("BIN/JOB.BAT", "exit 0");
  PrgSeams s;
  s.loadResource = prgtest::loadResource;
  s.productPath = prgtest::productPath;
  s.tempDir = prgtest::tempDir;
  s.rulCurrentContext = currentContext;
  s.rulSwitchContext = switchContext;
  s.activeWindow = active;
  s.focusWindow = focus;
  s.setActiveWindow = setActive;
  s.setFocus = setFocus;
  prgSetSeams(&s);
  struct Case {
    bool wait, show;
    int failCode;
    bool restored;
  };
  // The windows are given back after a wait, and without one when the program is not shown. A
  // program shown without a wait keeps the focus, so nothing is given back, even when the start
  // fails with 2.
  const Case cases[] = {
      {true, false, -1, true}, {false, false, -1, true}, {true, true, -1, true},
      {false, true, -1, false}, {false, true, 2, false}, {false, false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wait << c.show << c.failCode);
    gSwitches = 0;
    gActivated.clear();
    proc::test::FailNextStart(c.failCode);
    // The status is not checked, because the table mixes starts that work with ones that fail and
    // the giving back is what counts.
    prgLaunchText("JOB", false, "", false, c.wait, c.show);
    EXPECT_EQ(gSwitches, 1);
    EXPECT_EQ(gContext, reinterpret_cast<void*>(0x1234));
    const std::vector<uint16_t> given = {11, 12 | 0x100};
    EXPECT_EQ(gActivated, c.restored ? given : std::vector<uint16_t>());
    proc::test::Reset();
    // Set again after the reset so that the next round searches the same directories.
    proc::test::SetWindowsDirectory("T:\\WIN");
    proc::test::SetSystemDirectory("T:\\WIN\\SYSTEM");
  }
}

// Value records as the default seam reads them: u16 type word, payload.
std::vector<uint8_t> textValue(uint16_t type, const std::string& text) {
  std::vector<uint8_t> v(2 + 256, 0);
  std::memcpy(v.data(), &type, 2);
  v[2] = static_cast<uint8_t>(text.size());
  std::memcpy(v.data() + 3, text.data(), text.size());
  return v;
}
std::vector<uint8_t> boolValue(bool b) {
  std::vector<uint8_t> v(3, 0);
  uint16_t type = 1;
  std::memcpy(v.data(), &type, 2);
  v[2] = b ? 1 : 0;
  return v;
}

TEST_F(Launcher, TypedValueRequests) {
  script("BIN/JOB.BAT", "exit 6");
  std::vector<uint8_t> cmd = textValue(4, "JOB"), keys = textValue(10, ""), yes = boolValue(true),
                       no = boolValue(false);
  // The last three values are confirm, wait and show. The fourth value is true, so the launch
  // waits and the exit code 6 can be read.
  EXPECT_EQ(prgLaunch(cmd.data(), keys.data(), no.data(), yes.data(), no.data()), 0);
  EXPECT_EQ(prgGetExitCode(), 6);
  // A command of type 8 is a document.
  std::vector<uint8_t> doc = textValue(8, "T:\\OTHER\\NONE.TXT");
  EXPECT_EQ(prgLaunch(doc.data(), keys.data(), no.data(), no.data(), no.data()), 3201);
  std::vector<uint8_t> bad(6, 0);
  uint16_t t = 7;
  std::memcpy(bad.data(), &t, 2);
  // A record of type 7 where a truth value is expected is refused with status 22 and not read as
  // false.
  EXPECT_EQ(prgLaunch(cmd.data(), keys.data(), bad.data(), no.data(), no.data()), 22);
}

TEST_F(Launcher, LaunchThroughTheClientFacility) {
  std::vector<uint8_t> cmd = textValue(4, "  JOB \t one  "), keys = textValue(10, ""), yes = boolValue(true),
                       no = boolValue(false);
  // Nothing is started here: without a question the request goes straight to the client, and the
  // status says so.
  EXPECT_EQ(prgLaunchViaClient(nullptr, cmd.data(), keys.data(), no.data(), no.data(), no.data()), kPrgHandedOver);
  EXPECT_TRUE(prgtest::asked().empty());
  struct Case {
    int16_t answer;
    StatusCode status;
  };
  for (const Case& c : {Case{1, 0}, Case{2, kPrgSecondChoice}, Case{3, kPrgHandedOver}}) {
    prgtest::asked().clear();
    prgtest::answer() = c.answer;
    // Only answer 3 hands the request over; 1 and 2 end it as in a direct launch. The question
    // shows JOB alone, so the blanks, the tab and the argument of the command are left out.
    EXPECT_EQ(prgLaunchViaClient(nullptr, cmd.data(), keys.data(), yes.data(), no.data(), no.data()), c.status);
    ASSERT_EQ(prgtest::asked().size(), 1u);
    EXPECT_EQ(prgtest::asked()[0].text, "Open JOB now?");
  }
}

}  // namespace

namespace {

// Runs the starter directly on prepared launch files. A file without a complete command gives exit
// code 2 and stays byte for byte as it was. Otherwise the starter itself ends with 0 and puts the
// program's result over the two leading 0xFF bytes: a zero, then the code, so 9 gives 00 09. A
// program that could not be run gives 00 FF, the 255 that a launch reports for a missing program.
TEST_F(Launcher, TheStarterLeavesDamagedLaunchFilesAlone) {
  struct Case {
    std::string bytes;
    int exitCode;
    std::string after;
  };
  script("BIN/JOB.BAT", "exit 9");
  const std::string good = std::string("\xFF\xFF") + "T:\\BIN\\JOB.BAT" + std::string(1, '\0');
  const std::string bare = std::string("\xFF\xFF") + "JOB.BAT" + std::string(1, '\0');
  const Case cases[] = {
      {std::string("\xFF\xFF") + "T:\\BIN\\JOB.BAT", 2, std::string("\xFF\xFF") + "T:\\BIN\\JOB.BAT"},  // no NUL
      {"\xFF\xFF", 2, "\xFF\xFF"},
      {"", 2, ""},
      {good, 0, std::string("\x00\x09", 2) + good.substr(2)},
      {bare, 0, std::string("\x00\xFF", 2) + bare.substr(2)},  // a bare name is not run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    write("OTHER/L.TMP", c.bytes);
    proc::HINSTANCE h = proc::WinExec("T:\\PROG\\DOSSTART.EXE T:\\OTHER\\L.TMP", 1);
    ASSERT_GE(h, 32);
    while (proc::GetModuleUsage(h) != 0) proc::Yield();
    int code = -1;
    // This is the starter's own exit code; the program's result is checked in the file below.
    ASSERT_TRUE(proc::GetExitCode(h, &code));
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(read("OTHER/L.TMP"), c.after);
  }
}

}  // namespace
