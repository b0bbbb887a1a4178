// Starting programs from an argument vector: exit codes, refused names, the
// PIF way, documents, handle reuse and the DOS form of host paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "dosfs.h"
#include "proc.h"

namespace {

// Each test gets a fresh temporary directory mapped as DOS drive T:, with BIN for programs, CUR as
// the current directory, and an instance table emptied before and after. The tests write small
// shell scripts or dummy files there, start them through proc, wait with finish(), and then
// compare the exit code and whatever the script wrote to OUT. Fake programs stand in where no real
// process is needed. The drive map is set both in this process and in the environment, so the two
// have to stay the same.
class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so the path is built in a string of its own and copied to
    // root_ afterwards.
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/procXXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    std::filesystem::create_directories(root_ + "/BIN");
    std::filesystem::create_directories(root_ + "/CUR");
    // T: lies inside C:, whose root is "/", so each path below root_ has two possible DOS forms;
    // the directory test depends on this overlap.
    std::string drives = "C=/;T=" + root_;
    ::setenv("OMAIL_DRIVES", drives.c_str(), 1);
    ASSERT_EQ(dos::configure(drives.c_str(), ""), 0);
    ASSERT_EQ(dos::chdir("T:\\CUR"), 0);
    dos::selectDisk('T' - 'A');
    proc::test::Reset();
  }
  void TearDown() override {
    // This comes before the tree is removed because it waits for real children still running,
    // which could otherwise write into a directory being deleted.
    proc::test::Reset();
    if (::chdir(savedCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back";
    ::setenv("OMAIL_DRIVES", "C=/", 1);
    dos::configure("C=/", "");
    // With an error code remove_all reports failure instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Writes an executable script at a path relative to root_, with host slashes. The stream is a
  // temporary, so the file is flushed and closed before chmod and before any start; a file still
  // open for writing can be refused by the host as busy.
  void script(const std::string& rel, const std::string& body) {
    std::ofstream(root_ + "/" + rel) << "#!/bin/sh\n" << body << "\n";
    ::chmod((root_ + "/" + rel).c_str(), 0700);
  }
  // A file that does not exist reads as an empty string, so a program that never ran shows up as a
  // failed comparison.
  std::string read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Polls until the instance has ended (no clock involved) and gives its code.
  int finish(proc::HINSTANCE h) {
    while (proc::GetModuleUsage(h) != 0) proc::Yield();
    // -1 lies outside the 0 to 255 range of exit codes, so a code that was never filled in cannot
    // pass for a real one.
    int code = -1;
    EXPECT_TRUE(proc::GetExitCode(h, &code));
    return code;
  }
  std::string root_, savedCwd_;
};

TEST_F(Process, ExitCodesComeBack) {
  // 0 and 255 are the ends of the range. The same script file is rewritten on each round, which is
  // possible because finish() has seen the previous run end.
  for (int code : {0, 1, 3, 42, 255}) {
    SCOPED_TRACE(code);
    script("BIN/JOB.EXE", "exit " + std::to_string(code));
    proc::HINSTANCE h = proc::WinExec("T:\\BIN\\JOB.EXE", proc::SW_SHOWNORMAL);
    ASSERT_GE(h, 32);
    EXPECT_EQ(finish(h), code);
    char name[64];
    // The name is asked for after the program ended: the slot keeps it until another start needs
    // the slot.
    EXPECT_GT(proc::GetModuleFileName(h, name, sizeof name), 0);
    EXPECT_STREQ(name, "T:\\BIN\\JOB.EXE");
  }
}

TEST_F(Process, NamesThatCannotStart) {
  script("CUR/HERE.EXE", "exit 0");
  std::ofstream(root_ + "/BIN/PLAIN.EXE") << "not a program";
  ::chmod((root_ + "/BIN/PLAIN.EXE").c_str(), 0600);
  // Executable bytes the host cannot run are never handed to a shell.
  std::ofstream(root_ + "/BIN/TEXT.EXE") << "printf x > " << root_ << "/RAN\n";
  ::chmod((root_ + "/BIN/TEXT.EXE").c_str(), 0700);
  struct Case {
    const char* command;
    uint16_t result;
  };
  const Case cases[] = {
      {"", proc::kStartFileNotFound},
      {"T:\\BIN\\NONE.EXE", proc::kStartFileNotFound},
      {"T:\\NODIR\\NONE.EXE", proc::kStartPathNotFound},
      {"HERE.EXE", proc::kStartFileNotFound},  // a bare name is never looked for here
      {"T:\\BIN", proc::kStartAccessDenied},
      {"T:\\BIN\\PLAIN.EXE", proc::kStartAccessDenied},
      {"T:\\BIN\\TEXT.EXE", proc::kStartBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(proc::WinExec(c.command, 1), c.result);
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/RAN"));
  EXPECT_EQ(proc::LoadModule("HERE.EXE", nullptr), proc::kStartFileNotFound);
  proc::HINSTANCE h = proc::WinExec(".\\HERE.EXE", 1);  // an explicit path is the caller's choice
  ASSERT_GE(h, 32);
  EXPECT_EQ(finish(h), 0);
}

TEST_F(Process, ArgumentsAreAVectorNeverAShellLine) {
  // Brackets around each argument make the word boundaries visible in OUT. The loop reopens the
  // file for each word, so it has to append.
  script("BIN/ARGS.EXE", "for a in \"$@\"; do printf '[%s]' \"$a\" >> " + root_ + "/OUT; done");
  proc::LoadParams p;
  p.commandTail = " one $(id) ;touch x  |y";
  proc::HINSTANCE h = proc::LoadModule("T:\\BIN\\ARGS.EXE", &p);
  ASSERT_GE(h, 32);
  EXPECT_EQ(finish(h), 0);
  EXPECT_EQ(read("OUT"), "[one][$(id)][;touch][x][|y]");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/CUR/x"));
  const proc::test::StartRecord& r = proc::test::LastStart();
  // The program path plus five words: one, $(id), ;touch, x and |y. Runs of blanks produce no
  // empty words.
  EXPECT_EQ(r.argv.size(), 6u);
  EXPECT_EQ(r.argv[0], root_ + "/BIN/ARGS.EXE");
}

TEST_F(Process, APifRunsItsProgramWithItsParameters) {
  script("BIN/ARGS.EXE", "printf '%s,' \"$@\" > " + root_ + "/OUT\nexit 5");
  // The zero fill ends each text field after the characters placed in it.
  std::string pif(545, '\0');
  // These 14 characters fill offsets 36 to 49, so the last letter of the name goes to offset 50.
  pif.replace(36, 14, "T:\\BIN\\ARGS.EX");
  pif[50] = 'E';
  // The two parameter fields get different texts, so the output tells which offset was read: 453
  // in enhanced mode, 165 in standard mode.
  pif.replace(453, 4, "-p q");
  pif.replace(165, 4, "-std");
  std::ofstream(root_ + "/BIN/RUN.PIF", std::ios::binary) << pif;
  proc::HINSTANCE h = proc::WinExec("T:\\BIN\\RUN.PIF T:\\X.TMP", 7);
  ASSERT_GE(h, 32);
  EXPECT_EQ(finish(h), 5);
  // "-p q" from the file is split into two words, and the rest of the command line follows them.
  EXPECT_EQ(read("OUT"), "-p,q,T:\\X.TMP,");
  EXPECT_EQ(proc::test::LastStart().show, 7);
  proc::test::SetWinFlags(proc::WF_STANDARD);
  h = proc::WinExec("T:\\BIN\\RUN.PIF", 7);
  ASSERT_GE(h, 32);
  EXPECT_EQ(finish(h), 5);
  EXPECT_EQ(read("OUT"), "-std,");
  // 100 bytes hold the whole program field (36 to 98) but end before either parameter field.
  std::ofstream(root_ + "/BIN/SHORT.PIF", std::ios::binary) << std::string(100, '\0');
  EXPECT_EQ(proc::WinExec("T:\\BIN\\SHORT.PIF", 1), proc::kStartBadFormat);
}

TEST_F(Process, TestSeamsFailStartsAndFakePrograms) {
  script("BIN/JOB.EXE", "exit 0");
  // 8 is simply a code below 32, and it comes back unchanged. The program exists, so the refusal
  // can only come from the seam.
  proc::test::FailNextStart(8);
  EXPECT_EQ(proc::WinExec("T:\\BIN\\JOB.EXE", 1), 8);
  proc::HINSTANCE h = proc::WinExec("T:\\BIN\\JOB.EXE", 1);  // one failure only
  ASSERT_GE(h, 32);
  finish(h);
  proc::test::AddFakeProgram("T:\\WIN\\APP.EXE");
  // No such file exists on the drive; the fake is found although the case differs from the name it
  // was added under.
  proc::HINSTANCE f = proc::LoadModule("t:\\win\\app.exe", nullptr);
  ASSERT_GE(f, 32);
  EXPECT_EQ(proc::GetModuleUsage(f), 1);
  // A fake runs until it is ended here; without this call finish() would poll forever.
  proc::test::EndFake(f, 4);
  EXPECT_EQ(finish(f), 4);
  EXPECT_EQ(proc::GetModuleUsage(0), 0);
  EXPECT_EQ(proc::GetModuleUsage(33), 0);
}

TEST_F(Process, HandlesOfEndedProgramsAreReused) {
  proc::test::AddFakeProgram("T:\\A.EXE");
  proc::test::AddFakeProgram("T:\\B.EXE");
  std::vector<proc::HINSTANCE> all;
  // Fakes do not end by themselves, so 64 of them occupy the whole table.
  for (int i = 0; i < 64; ++i) {
    proc::HINSTANCE h = proc::LoadModule("T:\\A.EXE", nullptr);
    ASSERT_GE(h, 32);
    all.push_back(h);
  }
  // Every slot runs: nothing more starts.
  EXPECT_EQ(proc::LoadModule("T:\\B.EXE", nullptr), proc::kStartNoMemory);
  // This frees a single slot in the middle, so the next start has to receive exactly that handle.
  proc::test::EndFake(all[10], 0);
  proc::HINSTANCE again = proc::LoadModule("T:\\B.EXE", nullptr);
  EXPECT_EQ(again, all[10]);
  char name[32];
  proc::GetModuleFileName(again, name, sizeof name);
  // The old handle now answers with the new program's name, which is how a watcher can notice the
  // change.
  EXPECT_STREQ(name, "T:\\B.EXE");
}

TEST_F(Process, DocumentsAndDirectories) {
  script("BIN/VIEW.EXE", "printf '%s' \"$1\" > " + root_ + "/OUT");
  std::ofstream(root_ + "/CUR/NOTE.TXT") << "x";
  proc::test::SetWindowsDirectory("T:\\BIN");
  // The program is named without a directory and exists only in BIN, the Windows directory set
  // above. "^.txt" is replaced by the document's full path, which the script receives as its first
  // argument.
  proc::test::SetAssociations({{"txt", "VIEW.EXE ^.txt"}});
  proc::HINSTANCE h = proc::ShellExecute(0, nullptr, "T:\\CUR\\NOTE.TXT", nullptr, nullptr, 1);
  ASSERT_GE(h, 32);
  finish(h);
  EXPECT_EQ(read("OUT"), "T:\\CUR\\NOTE.TXT");
  // The extension has a program here, so the missing document itself decides the result; the next
  // case is the reverse, an existing document without a program.
  EXPECT_EQ(proc::ShellExecute(0, nullptr, "T:\\CUR\\NONE.TXT", nullptr, nullptr, 1), proc::kStartFileNotFound);
  std::ofstream(root_ + "/CUR/NOTE.ZZZ") << "x";
  EXPECT_EQ(proc::ShellExecute(0, nullptr, "T:\\CUR\\NOTE.ZZZ", nullptr, nullptr, 1), proc::kStartNoAssociation);

  char dir[64];
  EXPECT_EQ(proc::GetWindowsDirectory(dir, sizeof dir), 6);
  EXPECT_STREQ(dir, "T:\\BIN");
  // The 6 characters of T:\BIN plus the 7 of \SYSTEM.
  EXPECT_EQ(proc::GetSystemDirectory(dir, sizeof dir), 13);
  EXPECT_STREQ(dir, "T:\\BIN\\SYSTEM");
  // Six characters need seven bytes with the terminating zero, so a size of 6 gives 0 and not a
  // shortened path.
  EXPECT_EQ(proc::GetWindowsDirectory(dir, 6), 0);
  // Both C: and T: hold this path; the longer root wins.
  EXPECT_EQ(proc::DosPathOfHost(root_ + "/BIN/VIEW.EXE"), "T:\\BIN\\VIEW.EXE");
  // A drive's root keeps its backslash, unlike other directories.
  EXPECT_EQ(proc::DosPathOfHost(root_), "T:\\");
  EXPECT_EQ(proc::DosPathOfHost("/usr/bin"), "C:\\usr\\bin");
  EXPECT_EQ(proc::GetWinFlags(), proc::WF_ENHANCED);
}

TEST_F(Process, ABlockingRunGivesTheExitCodeOrWhyItCouldNotStart) {
  // printf repeats its format for each argument, so an empty argument still shows as [].
  script("BIN/ARGS.EXE", "printf '[%s]' \"$@\" > " + root_ + "/OUT\nexit 7");
  // The script kills its own shell, so it ends by a signal and reports 255, the same as BIG.EXE's
  // ordinary exit; the caller cannot tell the two apart by the code.
  script("BIN/KILLED.EXE", "kill -9 $$");
  script("BIN/BIG.EXE", "exit 255");
  // The script line is valid and only the execute permission is absent, which gives EACCES and not
  // ENOEXEC.
  std::ofstream(root_ + "/BIN/PLAIN.EXE") << "#!/bin/sh\n";
  ::chmod((root_ + "/BIN/PLAIN.EXE").c_str(), 0600);
  // Executable but without a "#!" line: the host answers ENOEXEC, and RAN would appear if a shell
  // were tried instead.
  std::ofstream(root_ + "/BIN/TEXT.EXE") << "printf x > " << root_ << "/RAN\n";
  ::chmod((root_ + "/BIN/TEXT.EXE").c_str(), 0700);
  script("CUR/HERE.EXE", "exit 0");
  struct Case {
    std::vector<std::string> argv;
    bool started;
    int error;
    int exitCode;
  };
  const std::string bin = root_ + "/BIN/";
  const Case cases[] = {
      {{bin + "ARGS.EXE", "a b", "", "$(id)"}, true, 0, 7},
      {{bin + "KILLED.EXE"}, true, 0, 255},
      {{bin + "BIG.EXE"}, true, 0, 255},
      {{bin + "NONE.EXE"}, false, ENOENT, 0},
      {{bin + "PLAIN.EXE"}, false, EACCES, 0},
      {{bin + "TEXT.EXE"}, false, ENOEXEC, 0},
      {{"HERE.EXE"}, false, ENOENT, 0},  // a bare name is not searched for
      {{}, false, ENOENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? std::string("(none)") : c.argv[0]);
    proc::RunResult r = proc::RunAndWait(c.argv);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
  // ARGS.EXE is the one case that writes OUT, so it can be checked after the loop. The blank
  // inside "a b" survives because this vector is never split.
  EXPECT_EQ(read("OUT"), "[a b][][$(id)]");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/RAN"));
}

volatile sig_atomic_t gSignals = 0;
void countSignal(int) { gSignals = gSignals + 1; }

TEST_F(Process, ABlockingRunWaitsThroughSignals) {
  // The program signals us while we wait; a handler without SA_RESTART makes
  // the wait fail with EINTR, and the run takes it up again.
  struct sigaction sa {}, old {};
  // The structure starts zeroed, so no flags are set and SA_RESTART stays off.
  sa.sa_handler = countSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  gSignals = 0;
  // $PPID is the test process only because the program is started directly, with no process in
  // between.
  script("BIN/POKE.EXE", "kill -USR1 $PPID\nexit 4");
  proc::RunResult r = proc::RunAndWait({root_ + "/BIN/POKE.EXE"});
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(gSignals, 1);
}

TEST_F(Process, NamesInAHostDirectoryMatchAsDosNames) {
  std::filesystem::create_directories(root_ + "/D/ONE");
  std::filesystem::create_directories(root_ + "/D/TWO");
  std::filesystem::create_directories(root_ + "/D/LINK");
  std::ofstream(root_ + "/D/ONE/omailutl.exe") << "x";
  // These two names need a case-sensitive host file system; elsewhere they would be one file and
  // the ambiguous case would not arise.
  std::ofstream(root_ + "/D/ONE/Other.Exe") << "x";
  std::ofstream(root_ + "/D/ONE/OTHER.EXE") << "x";
  std::ofstream(root_ + "/D/TWO/omailutl.exe") << "x";
  std::ofstream(root_ + "/D/TWO/OMAILutl.exe") << "x";
  std::filesystem::create_symlink(root_ + "/NOWHERE", root_ + "/D/LINK/OMAILUTL.EXE");
  std::filesystem::create_symlink(root_ + "/D/ONE/omailutl.exe", root_ + "/D/LINK/other.exe");
  struct Case {
    std::string dir, name;
    uint16_t result;
    std::string spelled;
  };
  const std::string d = root_ + "/D/";
  const Case cases[] = {
      {d + "ONE", "OMAILUTL.EXE", 0, "omailutl.exe"},
      {d + "ONE/", "omailutl.exe", 0, "omailutl.exe"},
      {d + "ONE", "Other.Exe", 0, "Other.Exe"},      // exact first
      {d + "ONE", "other.exe", 5, ""},               // two that differ only in case
      {d + "TWO", "OMAILUTL.EXE", 5, ""},
      {d + "TWO", "omailutl.exe", 0, "omailutl.exe"},
      {d + "ONE", "NONE.EXE", 2, ""},
      {d + "NODIR", "OMAILUTL.EXE", 2, ""},
      {d + "LINK", "OMAILUTL.EXE", 2, ""},           // a dangling link
      {d + "LINK", "OTHER.EXE", 0, "other.exe"},     // a link to a file
      {"", "HERE.EXE", 2, ""},                       // never the current directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.name);
    // The marker shows that a failed lookup leaves the caller's string untouched.
    std::string spelled = "-";
    EXPECT_EQ(proc::FindInDirectory(c.dir, c.name, &spelled), c.result);
    EXPECT_EQ(spelled, c.result == 0 ? c.spelled : std::string("-"));
  }
}

TEST_F(Process, Keyboard) {
  struct Case {
    uint8_t ch;
    int16_t scan;
  };
  // The high byte holds the shift bits: '&' is Shift with the 7 key, so 0x100 | 0x37 = 0x137. A
  // letter's low byte is its capital in both cases.
  const Case cases[] = {{'a', 'A'}, {'A', 0x100 | 'A'}, {'7', '7'}, {'&', 0x100 | '7'}, {' ', 0x20}, {0xE9, -1}};
  for (const Case& c : cases) EXPECT_EQ(proc::VkKeyScan(c.ch), c.scan) << int(c.ch);
  proc::test::SetUntypable("a");
  EXPECT_EQ(proc::VkKeyScan('a'), -1);
  // Without the recording sink nothing takes keys.
  EXPECT_FALSE(proc::PostKeyMessage(1, proc::WM_KEYDOWN, 'A', 1));
  EXPECT_EQ(proc::GetFocusTask(), 0);
}

}  // namespace
