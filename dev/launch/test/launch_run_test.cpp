// The launcher programs, run for real: each test copies launchers and the
// stand-in utility program into a fresh temporary directory and starts them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Written out here and not shared with the launcher, so a change to its messages, CR LF included,
// fails these tests.
const char kLineTooLong[] = "\r\nCommand line is too long.\r\n";
const char kPathTooLong[] = "\r\nPath of .EXE file is too long.\r\n";

std::string unable(const std::string& path) { return "\r\nUnable to execute \"" + path + "\"\r\n"; }

struct Outcome {
  // A launcher that could not be spawned leaves -1 as well, since run() then returns the Outcome
  // as it was made.
  int status = -1;  // exit code, or -1 when the launcher did not exit
  std::string out, err;
  bool ran = false;               // the stand-in ran
  std::vector<std::string> args;  // what it was given, argv[0] first
};

struct How {
  std::string cwd;           // empty: the temporary directory
  int childExit = 0;
  int childSignal = 0;
  bool byName = false;       // through PATH set to the program's directory
  std::string pathVariable;  // PATH for byName
};

class Launchers : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty TMPDIR counts as unset and falls back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/launchXXXXXX";
    // mkdtemp overwrites the six X in t itself, so t holds the real name only after the call.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code does not throw, so a failed clean-up cannot fail a test that
    // passed.
    fs::remove_all(root_, ec);
  }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  // Makes the missing parent directories and sets the mode explicitly, since some tests need a
  // program without the right to execute.
  void copy(const std::string& from, const std::string& to, fs::perms mode) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
  }
  // Makes a real copy and not a link: the launcher finds its directory through /proc/self/exe,
  // which would lead through a link back to the build directory.
  void launcher(const std::string& to, const char* built = LAUNCHQ) {
    copy(built, to, fs::perms::owner_all);
  }
  void stub(const std::string& to, fs::perms mode = fs::perms::owner_all) { copy(LAUNCH_STUB, to, mode); }

  Outcome run(const std::string& program, const std::vector<std::string>& args, const How& how = How()) {
    Outcome o;
    const std::string argsFile = at("stub.args"), outFile = at("launch.out"), errFile = at("launch.err");
    fs::remove(argsFile);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("LAUNCH_STUB_", 0) != 0) env.push_back(v);
    }
    env.push_back("LAUNCH_STUB_ARGS=" + argsFile);
    env.push_back("LAUNCH_STUB_EXIT=" + std::to_string(how.childExit));
    if (how.childSignal) env.push_back("LAUNCH_STUB_SIGNAL=" + std::to_string(how.childSignal));
    std::vector<char*> envp;
    // The pointers are taken only once env is complete, because a later push_back could move the
    // strings they point into.
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions are carried out in the order they are added, so both output files are open
    // before the child changes directory.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string cwd = how.cwd.empty() ? root_ : how.cwd;
    // Only the child moves. A relative program name such as "bin/launchq" is then resolved from
    // this directory, which the tests of relative starts rely on.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    int err = 0;
    if (how.byName) {
      // The search uses this process's PATH.
      std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
      ::setenv("PATH", how.pathVariable.c_str(), 1);
      err = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argp.data(), envp.data());
      ::setenv("PATH", saved.c_str(), 1);
    } else {
      err = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argp.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(err, 0) << program;
    if (err != 0) return o;
    int status = 0;
    // A wait broken off by a signal is taken up again; otherwise status would be read before the
    // launcher had ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
    o.out = slurp(outFile);
    o.err = slurp(errFile);
    // Existence is the test, not the content.
    o.ran = fs::exists(argsFile);
    std::string all = slurp(argsFile);
    // Each argument ends with a NUL, so empty ones survive the split: "a", NUL, NUL, "b", NUL
    // gives "a", "" and "b".
    for (size_t b = 0, e; (e = all.find('\0', b)) != std::string::npos; b = e + 1) o.args.push_back(all.substr(b, e - b));
    return o;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root_;
};

TEST_F(Launchers, EmptyCommandLineGivesTheSwitchAlone) {
  launcher(at("bin/launchq"));
  stub(at("bin/OMAILUTL.EXE"));
  Outcome o = run(at("bin/launchq"), {});
  EXPECT_EQ(o.status, 0);
  // The first argument is the full path built from the launcher's own directory, not the bare
  // program name.
  EXPECT_EQ(o.args, (std::vector<std::string>{at("bin/OMAILUTL.EXE"), "~Q"}));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// The length counts the blank before each argument, so 41 arguments of two characters make 41 * 3
// = 123 and pass, while 31 of three make 31 * 4 = 124 and fail. The first case holds an empty
// argument and characters a shell would act on, and all must arrive as they were given.
TEST_F(Launchers, ArgumentsPassUnchangedUpTo123Characters) {
  launcher(at("bin/launchq"));
  stub(at("bin/OMAILUTL.EXE"));
  const std::string a122(122, 'a');
  struct Case {
    std::vector<std::string> args;
    bool passes;
  };
  const Case cases[] = {
      {{"a b", "", "$(id)", ";", "\xe9t\xe9", "*.*", "-x"}, true},
      {{a122}, true},                                // tail of 123
      {{a122 + "b"}, false},                         // 124
      {std::vector<std::string>(41, "xy"), true},    // 123
      {std::vector<std::string>(31, "xyz"), false},  // 124
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    Outcome o = run(at("bin/launchq"), c.args);
    EXPECT_EQ(o.err, "");
    if (c.passes) {
      std::vector<std::string> want{at("bin/OMAILUTL.EXE"), "~Q"};
      want.insert(want.end(), c.args.begin(), c.args.end());
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.args, want);
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_FALSE(o.ran);
      EXPECT_EQ(o.out, kLineTooLong);
    }
  }
}

// The expected path is compared as the launcher spells it: "bin/../" stays in it when the program
// lies above, and the file name has the case found on disk, not the case asked for.
TEST_F(Launchers, WhereTheProgramIsFound) {
  struct Case {
    std::vector<std::string> stubs;  // under the case's directory; bin holds the launcher
    std::string runs;                // the path the launcher starts
  };
  const Case cases[] = {
      {{"bin/OMAILUTL.EXE"}, "bin/OMAILUTL.EXE"},
      {{"OMAILUTL.EXE"}, "bin/../OMAILUTL.EXE"},
      {{"bin/omailutl.exe"}, "bin/omailutl.exe"},
      {{"Omailutl.Exe"}, "bin/../Omailutl.Exe"},
      {{"bin/OMAILUTL.EXE", "OMAILUTL.EXE"}, "bin/OMAILUTL.EXE"},
      {{"bin/omailutl.exe", "bin/OMAILUTL.EXE"}, "bin/OMAILUTL.EXE"},  // the exact name first
      // Two names differing only in case, neither exact: the name is refused here.
      {{"bin/omailutl.exe", "bin/OMAILutl.exe", "OMAILUTL.EXE"}, "bin/../OMAILUTL.EXE"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    std::string dir = "case" + std::to_string(++n) + "/";
    launcher(at(dir + "bin/launchq"));
    for (const std::string& s : c.stubs) stub(at(dir + s));
    Outcome o = run(at(dir + "bin/launchq"), {"x"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.args, (std::vector<std::string>{at(dir + c.runs), "~Q", "x"}));
    EXPECT_EQ(o.out + o.err, "");
  }
}

// The message names the file that was found but would not start, in its own spelling, as in
// "bin/../omailutl.exe". When no file was found it names the last path tried, which is the one
// above with the name in capitals. The path therefore shows how far the search came.
TEST_F(Launchers, ProgramsThatCannotRun) {
  struct Case {
    const char* what;
    std::string shouldRun;  // the launcher's message names this path
  };
  const Case cases[] = {
      {"missing", "bin/../OMAILUTL.EXE"},
      {"not executable", "bin/OMAILUTL.EXE"},
      {"not a program", "bin/OMAILUTL.EXE"},
      {"a directory", "bin/OMAILUTL.EXE"},
      {"ambiguous", "bin/../OMAILUTL.EXE"},
      {"not executable above", "bin/../omailutl.exe"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = "case" + std::to_string(++n) + "/";
    launcher(at(dir + "bin/launchq"));
    std::string what = c.what;
    if (what == "not executable") {
      // Without the right to execute, the file is still found but cannot be started.
      stub(at(dir + "bin/OMAILUTL.EXE"), fs::perms::owner_read | fs::perms::owner_write);
      stub(at(dir + "OMAILUTL.EXE"));  // found beside, so this one is never tried
    } else if (what == "not a program") {
      // A shell given this text would create RAN. Some ways of starting a program, such as execvp,
      // hand a file of unknown format to a shell, and this case shows that the launcher does not.
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // launcher runs.
      std::ofstream(at(dir + "bin/OMAILUTL.EXE")) << "touch " << at("RAN") << "\n";
      fs::permissions(at(dir + "bin/OMAILUTL.EXE"), fs::perms::owner_all);
    } else if (what == "a directory") {
      fs::create_directories(at(dir + "bin/OMAILUTL.EXE"));
    } else if (what == "ambiguous") {
      // Neither name is exact and both match when case is ignored, so the search goes on above,
      // where there is nothing.
      stub(at(dir + "bin/omailutl.exe"));
      stub(at(dir + "bin/OMAILUTL.exe"));
    } else if (what == "not executable above") {
      stub(at(dir + "omailutl.exe"), fs::perms::owner_read);
    }
    Outcome o = run(at(dir + "bin/launchq"), {"x"});
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.out, unable(at(dir + c.shouldRun)));
    EXPECT_EQ(o.err, "");
  }
  EXPECT_FALSE(fs::exists(at("RAN")));  // no shell read the text file
}

TEST_F(Launchers, ExitCodesPassThrough) {
  launcher(at("bin/launchq"));
  stub(at("bin/OMAILUTL.EXE"));
  struct Case {
    int exit, signal, launcher;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {7, 0, 7}, {200, 0, 200}, {255, 0, 255}, {0, SIGKILL, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.exit) + "/" + std::to_string(c.signal));
    How how;
    how.childExit = c.exit;
    how.childSignal = c.signal;
    Outcome o = run(at("bin/launchq"), {}, how);
    EXPECT_TRUE(o.ran);
    EXPECT_EQ(o.status, c.launcher);
    EXPECT_EQ(o.out + o.err, "");
  }
}

TEST_F(Launchers, TheDirectoryIsTheRunningFilesNeverTheCurrentOne) {
  // A planted program in the current directory, which a launcher started by
  // its bare name must not take for its own.
  stub(at("cur/OMAILUTL.EXE"));
  launcher(at("lone/bin/launchq"));
  launcher(at("home/bin/launchq"));
  stub(at("home/bin/OMAILUTL.EXE"));
  fs::create_directories(at("elsewhere"));
  // /proc/self/exe gives the target of the link, so the program in home/bin must run and not the
  // one lying beside the link.
  fs::create_symlink(at("home/bin/launchq"), at("elsewhere/launchq"));
  stub(at("elsewhere/OMAILUTL.EXE"));
  struct Case {
    std::string program;
    bool byName;
    std::string path;  // PATH when by name
    std::string cwd;
    int status;
    std::string runs;  // what runs; else the message's path
  };
  const Case cases[] = {
      {"launchq", true, at("lone/bin"), at("cur"), 1, "lone/bin/../OMAILUTL.EXE"},
      {"launchq", true, at("home/bin"), at("cur"), 0, "home/bin/OMAILUTL.EXE"},
      {"bin/launchq", false, "", at("home"), 0, "home/bin/OMAILUTL.EXE"},
      {"../lone/bin/launchq", false, "", at("cur"), 1, "lone/bin/../OMAILUTL.EXE"},
      // Started through a link: the directory of the file itself.
      {at("elsewhere/launchq"), false, "", at("elsewhere"), 0, "home/bin/OMAILUTL.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.cwd);
    How how;
    how.byName = c.byName;
    how.pathVariable = c.path;
    how.cwd = c.cwd;
    Outcome o = run(c.program, {"x"}, how);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, "");
    if (c.status == 0) {
      EXPECT_EQ(o.args, (std::vector<std::string>{at(c.runs), "~Q", "x"}));
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_FALSE(o.ran);
      EXPECT_EQ(o.out, unable(at(c.runs)));
    }
  }
}

TEST_F(Launchers, EachLetter) {
  struct Case {
    const char* built;
    const char* name;
    const char* letter;
  };
  const Case cases[] = {{LAUNCHQ, "launchq", "~Q"}, {LAUNCHU, "launchu", "~U"}, {LAUNCHP, "launchp", "~P"},
                        {LAUNCHA, "launcha", "~A"}};
  stub(at("bin/OMAILUTL.EXE"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher(at(std::string("bin/") + c.name), c.built);
    Outcome o = run(at(std::string("bin/") + c.name), {"one", "two"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.args, (std::vector<std::string>{at("bin/OMAILUTL.EXE"), c.letter, "one", "two"}));
    // A single argument of 123 characters makes a tail of 124 with its blank, one too many for
    // each letter alike.
    Outcome refused = run(at(std::string("bin/") + c.name), {std::string(123, 'z')});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, kLineTooLong);
  }
}

// A directory path of exactly `length` characters under the temporary one.
std::string deepDirectory(const std::string& root, size_t length) {
  std::string d = root;
  while (d.size() < length) {
    size_t left = length - d.size() - 1;
    // Names stay at 200 characters or fewer, below the usual limit of 255 for one name. The next
    // piece needs two characters at least, a '/' and a letter. With 201 left, taking 200 would
    // leave one, so 150 is taken and the next round adds '/' and 50 letters.
    size_t take = left > 200 ? (left - 200 < 2 ? 150 : 200) : left;
    d += "/" + std::string(take, 'd');
    fs::create_directory(d);
  }
  return d;
}

// With PATH_MAX at 4096 the limit is 4095, and the name has 12 characters, or 15 with "../". A
// directory of 4082 plus '/' plus 12 gives 4095 and fits, while 4083 gives 4096. For the path
// above, 4079 fits and 4080 does not.
TEST_F(Launchers, PathsPastTheHostLimit) {
  // The longest path the host takes has PATH_MAX - 1 characters.
  const size_t limit = PATH_MAX - 1;
  const size_t name = std::string("OMAILUTL.EXE").size();
  const size_t above = std::string("../OMAILUTL.EXE").size();
  // deepDirectory can only lengthen a path, so the temporary directory must be well short of the
  // lengths asked for.
  ASSERT_LT(root_.size() + 300, limit - above);
  struct Case {
    size_t dirLength;  // the launcher's directory, without its final '/'
    bool besideToo;    // a program beside the launcher
    bool runs;
  };
  const Case cases[] = {
      // The directory part ends in '/', then the name or "../" and the name.
      {limit - name, false, false},      // beside is one too long
      {limit - name - 1, true, true},    // beside just fits
      {limit - above, true, true},       // found beside, above is not tried
      {limit - above, false, false},     // above is one too long
      {limit - above - 1, false, true},  // above just fits
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirLength);
    std::string top = root_ + "/case" + std::to_string(++n);
    fs::create_directory(top);
    std::string dir = deepDirectory(top, c.dirLength);
    ASSERT_EQ(dir.size(), c.dirLength);
    // "launchq" is shorter than the program's name, so the launcher itself can still be started
    // where the program's path is one too long.
    launcher(dir + "/launchq");
    if (c.besideToo) stub(dir + "/OMAILUTL.EXE");
    // The file is put in the real parent directory by a short path; only the launcher's own
    // spelling with "/../" comes near the limit.
    if (!c.besideToo && c.runs) stub(fs::path(dir).parent_path().string() + "/OMAILUTL.EXE");
    Outcome o = run(dir + "/launchq", {});
    EXPECT_EQ(o.err, "");
    if (c.runs) {
      EXPECT_EQ(o.status, 0);
      // Stops the test here if the record is missing, before args[0] is read.
      ASSERT_EQ(o.args.size(), 2u);
      EXPECT_EQ(o.args[0], dir + (c.besideToo ? "/OMAILUTL.EXE" : "/../OMAILUTL.EXE"));
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_FALSE(o.ran);
      EXPECT_EQ(o.out, kPathTooLong);
    }
  }
}

}  // namespace
