// The start-up search over temporary trees on drive M.

#include <sys/wait.h>

#include "env_test_util.h"

using namespace envtest;

namespace {

// Each test starts with the program directory set. To start up again within a test, envTerm comes
// first and then programDir, because ending drops the program directory too.
class EnvSetup : public EnvTree {
protected:
    void SetUp() override {
        EnvTree::SetUp();
        if (HasFatalFailure()) return;
        programDir();
    }
    // A null user is passed on as a null pointer, not as empty text, so that the name can come
    // from the environment. The mail root is null in all these tests.
    StatusCode setup(const char* user = nullptr, const char* dir = nullptr, bool full = true, bool create = false,
                     bool noEnvUser = false) {
        std::string name = user ? user : "";
        return envSetup(user ? name.data() : nullptr, dir, nullptr, full, create, noEnvUser);
    }
};

// Global because the lambda put into the seam captures nothing and can reach no local variable.
std::string gLogDir;

TEST_F(EnvSetup, UserDirectoryFromTheEnvironment) {
    EnvSeams s = testSeams();
    s.logSetUserDir = [](const char* d) { gLogDir = d ? d : ""; };
    // The changed seams must be in place before setup(), which reports the user directory through
    // them.
    envSetSeams(&s);
    mkdir("ANN");
    vars()["OMAIL"] = "M:\\ANN";
    vars()["OMAILUSER"] = "Ann B Rowe";
    ASSERT_EQ(setup(), 0);
    const EnvDirectories& d = envDirectories();
    // The variable has no closing backslash; directory entries are stored with one.
    EXPECT_EQ(str(d.entry[kDirUser]), "M:\\ANN\\");
    EXPECT_EQ(str(envUserMailDir()), "M:\\ANN\\");
    EXPECT_EQ(gLogDir, "M:\\ANN\\");
    EXPECT_EQ(str(d.entry[kDirWork]), "M:\\ANN\\WORK\\");
    EXPECT_EQ(str(envTempDir()), "M:\\ANN\\WORK\\");
    EXPECT_TRUE(isDir("ANN/WORK"));
    EXPECT_EQ(str(d.entry[kDirShared]), "M:\\PROG\\");  // no SHARED directory: the program's
    EXPECT_EQ(str(envUserName()), "Ann B Rowe");
    // Without an MHS setup both addresses fall back to the user name.
    EXPECT_EQ(str(envUserAddress()), "Ann B Rowe");
    EXPECT_EQ(str(envSecondAddress()), "Ann B Rowe");
    EXPECT_TRUE(envNetStoreMode());  // no FOLDERS file yet
    EXPECT_TRUE(envInitialised());
    EXPECT_STREQ(envLockPath(), "M:\\ANN\\RULES.TDB");
    // An argument comes before the variable; "OMAILUSER" is skipped on request.
    envTerm();
    programDir();
    mkdir("BOB");
    // The presence of FOLDERS is what turns the network store mode off in this second start-up.
    write("BOB/FOLDERS", "");
    ASSERT_EQ(setup(nullptr, "M:\\BOB", true, false, true), 0);
    EXPECT_EQ(str(envDirectories().entry[kDirUser]), "M:\\BOB\\");
    EXPECT_EQ(envUserName(), nullptr);
    EXPECT_FALSE(envNetStoreMode());
}

TEST_F(EnvSetup, UserDirectoryFoundByOwner) {
    mkdir("PROG/USERS/AROWE");
    // The owner is compared without regard to case and to the blanks around it: "  ann b rowe "
    // matches "Ann B Rowe". AROW1 names the same owner and sorts first, yet AROWE is expected,
    // whose file also has Active = Y.
    write("PROG/USERS/AROWE/OMAIL.INI", "[Mail]\r\n  Owner =  ann b rowe \r\nActive = Y\r\n");
    mkdir("PROG/USERS/AROW1");
    write("PROG/USERS/AROW1/OMAIL.INI", "OWNER = Ann B Rowe\r\n");
    vars()["OMAILUSER"] = "Ann B Rowe";
    ASSERT_EQ(setup(), 0);
    EXPECT_EQ(str(envDirectories().mailDirsRoot), "M:\\PROG\\USERS\\");
    EXPECT_EQ(str(envDirectories().entry[kDirUser]), "M:\\PROG\\USERS\\AROWE\\");
}

TEST_F(EnvSetup, NewUserDirectoryIsCreated) {
    mkdir("PROG/USERS/AROWE");
    write("PROG/USERS/AROWE/OMAIL.INI", "OWNER = Alice Rowe\r\n");
    vars()["OMAILUSER"] = "Ann B Rowe";
    // Without leave to create, the search ends with no match. envInit reports the same situation
    // under a code of its own, kEnvNoMailDir.
    EXPECT_EQ(setup(), kEnvNoUserDir);
    EXPECT_EQ(envInit(nullptr, false), kEnvNoMailDir);
    envTerm();
    programDir();
    ASSERT_EQ(setup(nullptr, nullptr, true, true), 0);
    // The plain name ARowe would be Alice Rowe's AROWE on a drive that ignores case, so the new
    // directory carries a 0.
    EXPECT_EQ(str(envDirectories().entry[kDirUser]), "M:\\PROG\\USERS\\ARowe0\\");
    EXPECT_TRUE(isDir("PROG/USERS/ARowe0"));
    EXPECT_TRUE(isDir("PROG/USERS/ARowe0/WORK"));
}

TEST_F(EnvSetup, RootHoldingTheRuleDatabaseIsTheUserDirectory) {
    // No user name is available here, so the rule database alone makes USERS itself the user
    // directory, with no search below it.
    write("PROG/USERS/RULES.TDB", "");
    ASSERT_EQ(setup(nullptr, nullptr, true, false, true), 0);
    EXPECT_EQ(str(envDirectories().entry[kDirUser]), "M:\\PROG\\USERS\\");
    EXPECT_TRUE(envMhsFlags().userDirHoldsRules);
}

TEST_F(EnvSetup, Failures) {
    struct Case {
        const char* what;
        const char* dir;
        bool create;
        bool makeUsers;
        StatusCode st;
        // The code from envInit for the same tree, or 0 where it is not tried. That call passes no
        // directory, so the cases that name one have 0.
        StatusCode viaInit;
        std::string detail;  // in envFailureDetail
    } cases[] = {
        {"no user name", nullptr, false, true, kEnvNoUserName, kEnvNoMailDir, ""},
        {"no mail directories root", nullptr, false, false, kEnvNoUserDir, kEnvNoMailDir,
         "No mail directory is named (set OMAIL"},
        {"colon inside", "M:\\A:B", true, true, kEnvBadUserDir, 0, ""},
        {"colon first", ":ANN", true, true, kEnvBadUserDir, 0, ""},
        {"missing, not created", "M:\\NOBODY\\HOME", true, true, kEnvBadUserDir, 0,
         "The mail directory M:\\NOBODY\\HOME cannot be created."},
        // Said as it is, not as a work directory that cannot be made.
        {"missing", "M:\\NOBODY", false, true, kEnvBadUserDir, 0,
         "The mail directory M:\\NOBODY does not exist (" + host("NOBODY") + ")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        envTerm();
        // Rebuilding USERS keeps a directory made in one case from being found in the next.
        std::filesystem::remove_all(host("PROG/USERS"));
        if (c.makeUsers) mkdir("PROG/USERS");
        programDir();
        EXPECT_EQ(setup(nullptr, c.dir, true, c.create, true), c.st);
        EXPECT_FALSE(envInitialised());
        EXPECT_EQ(std::string(envFailureDetail()).find(c.detail), 0u) << envFailureDetail();
        // Searching for an empty text gives 0 in any string, so the check above proves nothing for
        // these cases. Here the explanation must really be empty.
        if (c.detail.empty()) {
            EXPECT_STREQ(envFailureDetail(), "");
        }
        if (c.viaInit) {
            // The failed setup() may have left partial state, so envInit gets a fresh beginning.
            envTerm();
            programDir();
            EXPECT_EQ(envInit(nullptr, false), c.viaInit);
        }
    }
    // A start-up that succeeds has nothing to tell.
    mkdir("ANN");
    envTerm();
    programDir();
    ASSERT_EQ(setup("Ann", "M:\\ANN"), 0);
    EXPECT_STREQ(envFailureDetail(), "");
}

// A bad value stops the start-up: the explanation names the file, the line as
// written and what the value must be.
TEST_F(EnvSetup, BadValueNamesItsFileAndKeyword) {
    mkdir("ANN");
    struct Case {
        const char* file;  // relative to the tree
        const char* text;
        // Compared as the start of the explanation. The keyword keeps its case from the file, but
        // blanks are put around the equals sign: databasecache=30,400 is told as "databasecache =
        // 30,400". With two bad lines the first is named; 0 lies below the range of 1 to 100 and
        // 400 above it.
        std::string detail;
    } cases[] = {
        {"ANN/OMAIL.CFG", "LineWidth = 30\r\nDatabaseCache = 0, 40\r\n",
         "M:\\ANN\\OMAIL.CFG: DatabaseCache = 0, 40: not valid; the value must be one or two numbers from 1 to 100"},
        {"ANN/OMAIL.CFG", "databasecache=30,400\r\nDatabaseCache = 500\r\n",
         "M:\\ANN\\OMAIL.CFG: databasecache = 30,400: not valid"},
        {"PROG/OMAIL.CFG", "DatabaseCache = x\r\n", "M:\\PROG\\OMAIL.CFG: DatabaseCache = x: not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both files are removed, since a bad value left over from the previous case could be
        // reported in place of this one.
        std::filesystem::remove(host("ANN/OMAIL.CFG"));
        std::filesystem::remove(host("PROG/OMAIL.CFG"));
        write(c.file, c.text);
        envTerm();
        programDir();
        EXPECT_EQ(setup("Ann", "M:\\ANN"), kEnvBadValue);
        EXPECT_EQ(std::string(envFailureDetail()).find(c.detail), 0u) << envFailureDetail();
    }
}

// The program directory is the program file's: when that lies on no drive,
// the explanation says so.
TEST_F(EnvSetup, ProgramDirectoryThatCannotBeFoundIsExplained) {
    // A copy of the whole structure, taken before the change, so that the working seams can be put
    // back below.
    EnvSeams seams = *envGetSeams();
    EnvSeams none = seams;
    none.moduleFileName = [](char*, size_t) { return false; };
    envSetSeams(&none);
    // SetUp has already found a program directory; it is dropped so that the failing lookup has to
    // be used.
    envTerm();
    EXPECT_EQ(envInitProgramDir(), kStatusNotFound);
    EXPECT_STREQ(envFailureDetail(), "The program's file name is not known.");
    envSetSeams(&seams);
    envTerm();
    programDir();
    // A successful call also clears the explanation left by the failed one.
    EXPECT_STREQ(envFailureDetail(), "");
}

TEST_F(EnvSetup, ConfigurationFilesInTheirOrder) {
    mkdir("ANN");
    mkdir("SHARED");
    write("PROG/OMAIL.CFG", "SharedDirectory = M:\\SHARED\nLineWidth = 10\nSignature = program\nEditor = program\n");
    write("SHARED/OMAIL.CFG", "LineWidth = 20\nSignature = shared\nViewer = shared\n");
    write("ANN/OMAIL.CFG", "LineWidth = 30\n");
    // The user's 30 wins over the program's 10 and the shared 20. Without the user's file the
    // program's 10 stands, because it is read after the 20, and a named extra file overrides them
    // with 40.
    struct Case {
        bool userFile, extra;
        uint16_t lineWidth;
    } cases[] = {{true, false, 30}, {false, false, 10}, {true, true, 40}};
    for (const auto& c : cases) {
        envTerm();
        programDir();
        if (!c.userFile) std::filesystem::remove(host("ANN/OMAIL.CFG"));
        if (c.extra) {
            write("EXTRA.CFG", "LineWidth = 40\n");
            envSetExtraConfigFile("M:\\EXTRA.CFG");
        }
        ASSERT_EQ(setup("Ann", "M:\\ANN"), 0);
        EXPECT_EQ(str(envDirectories().entry[kDirShared]), "M:\\SHARED\\");
        EXPECT_EQ(envLineWidth(), c.lineWidth);
        // The program directory's file is read after the shared one.
        EXPECT_EQ(str(envSettingText(40)), "program");
        EXPECT_EQ(str(envSettingText(59)), "program");
        // Viewer is set in the shared file alone, so nothing read later replaces it.
        EXPECT_EQ(str(envSettingText(60)), "shared");
    }
    envTerm();
    programDir();
    envSetExtraConfigFile("M:\\NOEXTRA.CFG");
    // An extra file that was asked for but does not exist ends the start-up, unlike a missing user
    // file.
    EXPECT_EQ(setup("Ann", "M:\\ANN"), kEnvNoExtraConfig);
    // Cleared so that later tests in the same process do not look for this file.
    envSetExtraConfigFile(nullptr);
}

TEST_F(EnvSetup, UserFileNamesTheSharedDirectory) {
    mkdir("ANN");
    mkdir("TEAM");
    write("ANN/OMAIL.CFG", "SharedDirectory = M:\\TEAM\n");
    ASSERT_EQ(setup("Ann", "M:\\ANN"), 0);
    EXPECT_EQ(str(envDirectories().entry[kDirShared]), "M:\\TEAM\\");
    // A shared directory that does not exist is shown and ends the start-up.
    envTerm();
    programDir();
    write("ANN/OMAIL.CFG", "SharedDirectory = M:\\GONE\n");
    // kStatusShown tells the caller that the user has seen the error already; the actual code is
    // found in the recorded box.
    EXPECT_EQ(setup("Ann", "M:\\ANN"), kStatusShown);
    EXPECT_EQ(shownBoxes().back().code, kEnvMissingDir);
}

// Read by the seam at each call, so a row can change the answer without installing new seams.
bool gLookup = true;

TEST_F(EnvSetup, NetworkStorePathFromTheSynchroniserConfiguration) {
    EnvSeams s = testSeams();
    s.storeLookupSwitch = [] { return gLookup; };
    envSetSeams(&s);
    mkdir("ANN");
    mkdir("NETSTORE");
    write("ANN/omail.ini", "PelkoMessageStore=yes\r\n");
    write("ANN/vavuzo.cfg", "Path of Network Message Store: M:\\NETSTORE\r\n");
    // The two files stay the same in all rows. Network kind 0x02 together with the switch leads to
    // NETSTORE; taking away either one leads back to the user's own directory.
    struct Case {
        uint16_t kinds;
        bool lookup;
        const char* dir;
    } cases[] = {
        {0x02, true, "M:\\NETSTORE\\"},
        {0x00, true, "M:\\ANN\\"},   // no vendor network
        {0x02, false, "M:\\ANN\\"},  // the synchroniser turned the switch off
    };
    for (const auto& c : cases) {
        envTerm();
        programDir();
        netKinds() = c.kinds;
        gLookup = c.lookup;
        ASSERT_EQ(setup("Ann", "M:\\ANN"), 0);
        EXPECT_EQ(str(envDirectories().entry[kDirUser]), c.dir);
    }
}

TEST_F(EnvSetup, WorkDirectoryIsEmptiedOfItsFilesOnly) {
    mkdir("ANN/WORK/SUB");
    write("ANN/WORK/OLD.TMP", "x");
    write("ANN/WORK/SUB/KEEP.TMP", "x");
    write("OUTSIDE.DAT", "keep");
    // The link points out of the work directory. Emptying must neither remove it nor reach through
    // it to the target.
    std::filesystem::create_symlink(host("OUTSIDE.DAT"), host("ANN/WORK/LINK.TMP"));
    ASSERT_EQ(setup("Ann", "M:\\ANN"), 0);
    EXPECT_FALSE(isFile("ANN/WORK/OLD.TMP"));
    EXPECT_TRUE(isFile("ANN/WORK/SUB/KEEP.TMP"));
    // is_symlink looks at the link itself, whereas isFile would follow it and report on
    // OUTSIDE.DAT.
    EXPECT_TRUE(std::filesystem::is_symlink(host("ANN/WORK/LINK.TMP")));
    EXPECT_EQ(read("OUTSIDE.DAT"), "keep");
}

TEST_F(EnvSetup, WorkDirectoryGuards) {
    mkdir("ANN");
    // The work directory named as the user's, the program's or a root directory.
    struct Case {
        const char* entry45;
        // A file placed where the entry leads. The start-up still succeeds but must not empty that
        // directory as it would a real work directory.
        const char* keep;
    } cases[] = {
        {"\x01", "ANN/MAIL.DAT"},
        {"\x02", "PROG/RIZADAD.DAT"},
        {"\x06M:\\", "ROOT.DAT"},
        {"\x06WORK", "WORK/REL.DAT"},  // a relative name
    };
    for (const auto& c : cases) {
        envTerm();
        programDir();
        write(c.keep, "x");
        // Has to come before setup(), which reads the entry. The next row simply overwrites the
        // same entry.
        overrideEntry(1792, 45, c.entry45);
        ASSERT_EQ(setup("Ann", "M:\\ANN"), 0) << c.keep;
        EXPECT_TRUE(isFile(c.keep)) << c.keep;
    }
}

TEST_F(EnvSetup, SingleInstanceLockRefusesASecondProcess) {
    mkdir("ANN");
    write("ANN/RULES.TDB", "rules");
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    // Forked before the first start-up, so the child inherits no lock. The pipes then set the
    // order: the parent locks and sends "g", the child is refused and answers "r", the parent
    // releases and sends a second "g".
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The second process: its own start-up while the first holds the lock,
        // then again once the first has let it go.
        char b = 0;
        int code = 0;
        // _exit ends the child at once, without running the fixture's TearDown, which would delete
        // the tree the parent is still using.
        if (::read(toChild[0], &b, 1) != 1) ::_exit(10);
        std::string n1 = "Ann";
        StatusCode st = envSetup(n1.data(), "M:\\ANN", nullptr, true, false, false);
        // Each failed check sets its own bit: 1 for the wrong status, 2 for a lock path that is
        // not empty, 4 for a failed second start. An exit code of 5 means 1 and 4; codes 10 to 12
        // are pipe errors.
        if (st != kEnvInUse) code |= 1;
        if (envLockPath()[0] != 0) code |= 2;
        envTerm();
        if (::write(toParent[1], "r", 1) != 1) ::_exit(11);
        if (::read(toChild[0], &b, 1) != 1) ::_exit(12);
        // The first attempt used the program directory inherited through the fork; envTerm has
        // dropped it since.
        programDir();
        std::string n2 = "Ann";
        st = envSetup(n2.data(), "M:\\ANN", nullptr, true, false, false);
        if (st != 0) code |= 4;
        envTerm();
        ::_exit(code);
    }
    ASSERT_EQ(setup("Ann", "M:\\ANN"), 0);
    EXPECT_STREQ(envLockPath(), "M:\\ANN\\RULES.TDB");
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    char b = 0;
    ASSERT_EQ(::read(toParent[0], &b, 1), 1);
    envResetSettings();  // releases the lock
    EXPECT_STREQ(envLockPath(), "");
    EXPECT_EQ(str(envDirectories().entry[kDirProgram]), "M:\\PROG\\");  // kept by the reset
    EXPECT_EQ(envDirectories().entry[kDirUser], nullptr);
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace

namespace {

TEST_F(EnvSetup, CoreHookShapes) {
    mkdir("ANN");
    vars()["OMAIL"] = "M:\\ANN";
    // A counted string: the length byte 3, then the letters, with no closing NUL.
    const uint8_t name[] = {3, 'A', 'n', 'n'};
    ASSERT_EQ(envInitFlags(name, 0), 0);
    EXPECT_STREQ(envProgramDirText(), "M:\\PROG\\");
    EXPECT_STREQ(envRuleDatabasePath(), "M:\\ANN\\RULES.TDB");
    // Room for the length byte and the longest text it can describe, 255 characters.
    uint8_t got[256];
    // The name given to envInitFlags does not count as the configured one, which stays unset until
    // the next call.
    EXPECT_FALSE(envConfigUserNamePStr(got));
    envSetConfigUserNamePStr(name);
    ASSERT_TRUE(envConfigUserNamePStr(got));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got + 1), got[0]), "Ann");
    EXPECT_EQ(str(envConfiguredUserName()), "Ann");
}

}  // namespace
