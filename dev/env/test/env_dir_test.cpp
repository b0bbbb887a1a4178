// Directories, product paths, tracked strings, text lines, INI values and
// the user-directory search.

#include "env_test_util.h"
#if __has_include("win.h")
#include "win.h"
#define ENV_TEST_WIN 1
#endif

using namespace envtest;

namespace {

// Checks how texts become stored directories, file paths, lines, values and user directory names,
// on a scratch tree that the code sees as drive M. Files and directories are made through the
// fixture's helpers by their path below the root, while the functions under test get the DOS path
// of the same place. The user-directory tests build on each other: envDeriveDirName gives the base
// name, envFindUserDir looks for an existing directory that fits it, and envMakeUserDir picks a
// free variant. Tables give each of their cases its own input, and where directories matter its
// own base directory.
class EnvDir : public EnvTree {};

// Leading blanks go, the text ends at the next blank, and a backslash is added unless the text
// ends in one or in a colon. That is why "M:" stays as it is and an empty text becomes a lone
// backslash.
TEST_F(EnvDir, DirectoryTextsAreNormalised) {
    mkdir("DATA");
    struct Case {
        const char* text;
        const char* stored;
    } cases[] = {
        {"", "\\"},
        {"M:", "M:"},
        {"M:\\DATA", "M:\\DATA\\"},
        {"M:\\DATA\\", "M:\\DATA\\"},
        {"   M:\\DATA more words", "M:\\DATA\\"},
        {"M:\\DATA\t", "M:\\DATA\t\\"},  // only blanks cut the text
    };
    for (const auto& c : cases) {
        const char* entry = nullptr;
        EXPECT_EQ(envSetDirectory(c.text, &entry, nullptr), 0) << c.text;
        EXPECT_EQ(str(entry), c.stored) << c.text;
    }
    // A long text is cut at 254 characters before anything else.
    const char* entry = nullptr;
    // The cut comes before the backslash is added, so the stored text has 254 + 1 = 255
    // characters. The directory does not exist, but without a name that is not reported.
    std::string longText(300, 'A');
    EXPECT_EQ(envSetDirectory(longText.c_str(), &entry, nullptr), 0);
    EXPECT_EQ(std::string(entry), std::string(254, 'A') + "\\");
}

TEST_F(EnvDir, MissingNamedDirectoryIsShownOnce) {
    const char* entry = nullptr;
    // The last argument does two jobs: it asks for a missing directory to be reported, and it is
    // the name put into the message.
    EXPECT_EQ(envSetDirectory("M:\\NOWHERE", &entry, "ArchiveDirectory"), kStatusShown);
    ASSERT_EQ(shownBoxes().size(), 1u);
    EXPECT_EQ(shownBoxes()[0].code, 1197);
    EXPECT_EQ(shownBoxes()[0].argument, "ArchiveDirectory");
    EXPECT_EQ(str(entry), "M:\\NOWHERE\\");  // stored all the same
    // Without a name nothing is shown.
    EXPECT_EQ(envSetDirectory("M:\\NOWHERE", &entry, nullptr), 0);
    EXPECT_EQ(shownBoxes().size(), 1u);
}

TEST_F(EnvDir, ProductPaths) {
    // Sets the program directory first, since the path of entry 43 is built from it.
    programDir();
    EXPECT_EQ(str(envDirectories().entry[kDirProgram]), "M:\\PROG\\");
    // The first byte of an entry is the directory kind and the rest is the file name. A hex escape
    // runs on as long as hex digits follow, so a name starting with a digit or with A to F needs
    // the string split after the escape.
    overrideEntry(1792, 90, "\x09WHAT.DAT");  // kind outside 1-6
    // Kind 6 is within the range, yet the path comes out as the bare name here.
    overrideEntry(1792, 91, "\x06LOCAL.TXT");
    struct Case {
        ProductFileId n;
        const char* path;
    } cases[] = {
        {43, "M:\\PROG\\OMAIL.CFG"},  // program directory
        {16, "OMAIL.CFG"},            // user directory unset: the bare name
        {1, ""},                      // no entry
        {90, ""},
        {91, "LOCAL.TXT"},
        {2000, ""},
    };
    for (const auto& c : cases) {
        char out[kEnvPathMax];
        envProductPath(c.n, out, sizeof out);
        EXPECT_STREQ(out, c.path) << c.n;
    }
    // A path is cut at the buffer's size.
    char small[6];
    // Six bytes hold five characters and the terminator, which leaves "M:\PR".
    envProductPath(43, small, sizeof small);
    EXPECT_STREQ(small, "M:\\PR");
}

// The module lies in M:\PROG\ADMIN, and the stored program directory is its parent.
TEST_F(EnvDir, ProgramDirectoryDropsAdmin) {
    EnvSeams s = testSeams();
    s.moduleFileName = [](char* out, size_t size) {
        std::snprintf(out, size, "M:\\PROG\\ADMIN\\DIRADM.EXE");
        return true;
    };
    envSetSeams(&s);
    mkdir("PROG/ADMIN");
    ASSERT_EQ(envSetProgramDir(), 0);
    EXPECT_EQ(str(envDirectories().entry[kDirProgram]), "M:\\PROG\\");
}

#ifdef ENV_TEST_WIN
// Built only when win.h is found, because it sets the platform's module name through that header's
// test hook.
TEST_F(EnvDir, ProgramDirectoryFromThePlatformsModuleName) {
    EnvSeams s = testSeams();
    s.moduleFileName = nullptr;  // the default: the platform's name through the drive map
    envSetSeams(&s);
    // A host path, which has to be turned back into a DOS path through the drive map before its
    // directory can be stored.
    win::test::SetModuleFileName(host("PROG/RIZADAD.EXE"));
    EXPECT_EQ(envSetProgramDir(), 0);
    EXPECT_EQ(str(envDirectories().entry[kDirProgram]), "M:\\PROG\\");
    // A program file on no drive: not found, and where it was looked for is told.
    const std::string outside = "/nonexistent-omail-dir/RIZADAD.EXE";
    win::test::SetModuleFileName(outside);
    EXPECT_EQ(envInitProgramDir(), kStatusNotFound);
    // Cleared before the checks, so a failing one cannot leave the outside name behind for other
    // tests. The detail is fetched afterwards and must still name that file.
    win::test::SetModuleFileName("");
    std::string detail = envFailureDetail();
    EXPECT_NE(detail.find("program file " + outside + ", which lies on no drive"), std::string::npos) << detail;
    // The message also lists the mapped drives with their host directories, so M and the scratch
    // root must appear in it.
    EXPECT_NE(detail.find("M=" + root), std::string::npos) << detail;
}
#endif

TEST_F(EnvDir, TrackedPoolLimitAndOverflow) {
    std::vector<const char*> copies;
    // The pool takes 80 strings, so 85 copies leave 5 past its limit.
    for (int i = 0; i < 85; ++i) {
        const char* p = nullptr;
        ASSERT_EQ(envStrDup(std::to_string(i).c_str(), &p), 0);
        copies.push_back(p);
    }
    EXPECT_EQ(envPoolCount(), kEnvPoolSize);
    EXPECT_EQ(envPoolOverflow(), 5u);
    // Copies past the limit are as usable as the tracked ones; they are just not remembered for
    // release.
    for (int i = 0; i < 85; ++i) EXPECT_EQ(std::string(copies[i]), std::to_string(i));
    // Releases the tracked copies, so from here on only those past the limit, index 80 and up, may
    // still be read.
    envResetSettings();
    EXPECT_EQ(envPoolCount(), 0u);
    // The overflow count survives a reset and goes back to 0 only with envTerm.
    EXPECT_EQ(envPoolOverflow(), 5u);
    EXPECT_EQ(std::string(copies[84]), "84");  // past the limit: outlives the reset
    envTerm();
    EXPECT_EQ(envPoolOverflow(), 0u);
    // No memory: 12 and the pointer untouched.
    allocFailAfter() = 0;
    const char* p = "old";
    EXPECT_EQ(envStrDup("x", &p), kEnvNoMemory);
    EXPECT_STREQ(p, "old");
}

TEST_F(EnvDir, NextLine) {
    // A tab becomes a blank, CR, LF and the pair of both each end a line, and empty lines are
    // passed over, so five line ends give three lines.
    const char* text = "a\tb\r\n\r\n\nsecond\rthird";
    std::vector<std::string> lines;
    char line[64];
    // A null result means that no line was read, not that the text is used up: the call that
    // delivers "third" still returns a pointer, and the one after it returns null.
    for (const char* p = envNextLine(text, line, sizeof line); p; p = envNextLine(p, line, sizeof line))
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a b", "second", "third"}));
    // Empty text: nothing.
    EXPECT_EQ(envNextLine("", line, sizeof line), nullptr);
    // A long line is cut to the buffer but consumed whole.
    const char* p = envNextLine("abcdefgh\nz", line, 4);
    EXPECT_STREQ(line, "abc");
    EXPECT_STREQ(p, "z");
}

TEST_F(EnvDir, TextFiles) {
    write("T.TXT", "one\r\ntwo");
    EnvTextBlock b;
    ASSERT_EQ(envLoadTextFile("M:\\T.TXT", &b), 0);
    EXPECT_STREQ(b.text(), "one\r\ntwo");
    // A missing file counts as success, and the block, still holding the first file, must be
    // replaced and not added to.
    ASSERT_EQ(envLoadTextFile("M:\\MISSING.TXT", &b), 0);  // an empty text
    EXPECT_STREQ(b.text(), "");
    // The one byte is the terminator, so text() can be used as a C string even for an empty block.
    EXPECT_EQ(b.bytes.size(), 1u);
    envFreeTextFile(&b);
    EXPECT_STREQ(b.text(), "");
}

TEST_F(EnvDir, IniValues) {
    // The line with the longer key comes first and matches, so the lookup returns "No" and never
    // gets to the exact key with "Yes please".
    write("OMAIL.INI",
          "\r\n[Section]\r\nPelkoMessageStoreX=No\r\nother=1\r\nPelkoMessageStore = \t Yes please\r\n");
    // The key appears twice, and the first line wins.
    write("VAVUZO.CFG", "Path of Network Message Store: M:\\NET\\STORE\nPath of Network Message Store: M:\\LATER\n");
    struct Case {
        const char* file;
        char sep;
        const char* key;
        StatusCode st;
        const char* value;
    } cases[] = {
        // The key is compared over its own length: a longer line key matches too.
        {"M:\\OMAIL.INI", '=', "PelkoMessageStore", 0, "No"},
        {"M:\\OMAIL.INI", '=', "OTHER", 0, "1"},
        {"M:\\OMAIL.INI", '=', "missing", 82, ""},
        {"M:\\VAVUZO.CFG", ':', "Path of Network Message Store", 0, "M:\\NET\\STORE"},
        {"M:\\NOFILE.INI", '=', "x", 82, ""},
    };
    for (const auto& c : cases) {
        // Left uninitialised on purpose of the checks below: a missing key or file must still
        // write an empty string.
        char out[256];
        EXPECT_EQ(envReadIniValue(c.file, c.sep, c.key, out, sizeof out), c.st) << c.key;
        EXPECT_STREQ(out, c.value) << c.key;
    }
}

// The name ends at the first '@', and characters other than letters and digits are dropped.
// Several words give the first letter plus the last word, and the result is cut to 8: "Al
// Wolfeschlegel" becomes A + Wolfeschlegel, then "AWolfesc".
TEST_F(EnvDir, DerivedNames) {
    struct Case {
        const char* user;
        const char* derived;
    } cases[] = {
        {"Ann B Rowe", "ARowe"},
        {"Smith", "Smith"},
        {". Mary-Ann Lee@sales@north", "MLee"},
        {"Mary-Ann", "MaryAnn"},
        {"Christopherson", "Christop"},
        {"Al Wolfeschlegel", "AWolfesc"},
        {"ann 42", "ann42"},  // the last word has no letter: the name from the start
        {"  ...", ""},
        {"@host", ""},
        {"Ann ", "Ann"},
    };
    for (const auto& c : cases) EXPECT_EQ(envDeriveDirName(c.user), c.derived) << c.user;
}

// "Ann B Rowe" derives to ARowe, which fits the directory AROWE whatever the case. There an owner
// line for someone else or ACTIVE = n rejects it, and the search goes on to numbered names such as
// AROWE1 and then to shorter beginnings such as AROW2.
TEST_F(EnvDir, FindUserDirReadsOwnerLines) {
    // Each case: directories with their OMAIL.INI, the user, the expected result.
    struct Dir {
        const char* name;
        const char* ini;  // null: no OMAIL.INI
    };
    // The owner part takes 18 characters and the blanks 70, so the X is the 89th and falls past
    // the 80 of the first piece. It must outlive the table, which keeps only a pointer to its
    // text.
    const std::string longOwner = "OWNER = Ann B Rowe" + std::string(70, ' ') + "X\n";
    struct Case {
        std::vector<Dir> dirs;
        const char* user;
        StatusCode st;
        const char* found;
    } cases[] = {
        {{{"AROWE", nullptr}}, "Ann B Rowe", 0, "AROWE"},
        {{{"AROWE", "owner = ann b rowe  \t\r\n"}}, "Ann B Rowe", 0, "AROWE"},
        {{{"AROWE", "OWNER=Ann B Rowena\r\n"}}, "Ann B Rowe", 1408, ""},
        {{{"AROWE", "OWNER = Ann B Rowe\r\nACTIVE = n\r\n"}}, "Ann B Rowe", 1408, ""},
        {{{"AROWE", "ACTIVE = NO\r\n"}}, "Ann B Rowe", 0, "AROWE"},  // only "N" rejects
        {{{"AROWE", "OWNER =\r\n"}}, "Ann B Rowe", 0, "AROWE"},      // one field: skipped
        // A numbered directory needs its owner line.
        {{{"AROWE1", nullptr}}, "Ann B Rowe", 1408, ""},
        {{{"AROWE", "OWNER = Bob\r\n"}, {"AROWE1", "OWNER = Ann B Rowe\r\n"}}, "Ann B Rowe", 0, "AROWE1"},
        // Shorter prefixes are tried down to none.
        {{{"AROW2", "OWNER = Ann B Rowe\n"}}, "Ann B Rowe", 0, "AROW2"},
        {{{"AROWX", "OWNER = Ann B Rowe\n"}}, "Ann B Rowe", 1408, ""},  // no digit after the prefix
        {{{"7", "OWNER = Ann B Rowe\n"}}, "Ann B Rowe", 0, "7"},
        // Text after the owner on a line longer than 80 characters is a line of its own.
        {{{"AROWE", longOwner.c_str()}}, "Ann B Rowe", 0, "AROWE"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case gets a base directory of its own, so directories made for one cannot be found
        // by another.
        std::string base = "U" + std::to_string(i++);
        mkdir(base);
        for (const auto& d : c.dirs) {
            mkdir(base + "/" + d.name);
            if (d.ini) write(base + "/" + d.name + "/OMAIL.INI", d.ini);
        }
        // 13 bytes hold a DOS name of 8 + 1 + 3 characters and the terminator. Both are zeroed, so
        // a failed search compares as empty even if the call writes nothing.
        char path[kEnvPathMax] = {}, name[13] = {};
        std::string dosBase = "M:\\" + base;
        EXPECT_EQ(envFindUserDir(dosBase.c_str(), c.user, sizeof path, path, name), c.st) << base;
        EXPECT_STREQ(name, c.found) << base;
        if (c.st == 0) {
            EXPECT_EQ(std::string(path), dosBase + "\\" + c.found) << base;
        }
    }
}

TEST_F(EnvDir, FindUserDirBaseRules) {
    char path[kEnvPathMax], name[13];
    EXPECT_EQ(envFindUserDir(nullptr, "Ann", sizeof path, path, name), kEnvNoBase);
    EXPECT_EQ(envFindUserDir("M:\\NONE", "Ann", sizeof path, path, name), kEnvBaseMissing);
    // With an existing base, the empty user name is the only thing left to complain about.
    mkdir("USERS");
    EXPECT_EQ(envFindUserDir("M:\\USERS", "", sizeof path, path, name), kEnvNoUserName);
    EXPECT_EQ(envMakeUserDir("M:\\USERS", nullptr, sizeof path, path, name), kEnvNoUserName);
}

// Numbers are tried from 0 and the name stays within 8 characters, so the base gives way to the
// digits: ABCDEFGH becomes ABCDEFG0, and once 0 to 9 are taken, ABCDEF10. ARoweX has room for two
// digits and is not shortened.
TEST_F(EnvDir, MakeUserDirNumbersTakenNames) {
    struct Case {
        const char* user;
        std::vector<std::string> taken;
        const char* made;
    } cases[] = {
        {"Ann B RoweX", {}, "ARoweX"},
        {"Ann B RoweX", {"ARoweX"}, "ARoweX0"},
        {"Ann B RoweX", {"ARoweX", "ARoweX0", "ARoweX1"}, "ARoweX2"},
        {"Ann B RoweX",
         {"ARoweX", "ARoweX0", "ARoweX1", "ARoweX2", "ARoweX3", "ARoweX4", "ARoweX5", "ARoweX6", "ARoweX7", "ARoweX8",
          "ARoweX9"},
         "ARoweX10"},
        {"ABCDEFGH", {"ABCDEFGH"}, "ABCDEFG0"},
        {"ABCDEFGH",
         {"ABCDEFGH", "ABCDEFG0", "ABCDEFG1", "ABCDEFG2", "ABCDEFG3", "ABCDEFG4", "ABCDEFG5", "ABCDEFG6", "ABCDEFG7",
          "ABCDEFG8", "ABCDEFG9"},
         "ABCDEF10"},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string base = "B" + std::to_string(i++);
        mkdir(base);
        // Only the existence of these directories counts; they hold no files.
        for (const auto& t : c.taken) mkdir(base + "/" + t);
        char path[kEnvPathMax], name[13];
        std::string dosBase = "M:\\" + base;
        ASSERT_EQ(envMakeUserDir(dosBase.c_str(), c.user, sizeof path, path, name), 0);
        EXPECT_STREQ(name, c.made) << base;
        EXPECT_EQ(std::string(path), dosBase + "\\" + c.made);
        EXPECT_FALSE(isDir(base + "/" + c.made));  // not created here
    }
}

}  // namespace
