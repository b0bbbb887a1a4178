// Paths, directories and whole files.

#include <cctype>
#include <cstring>
#include <set>

#include "fil_test_util.h"

namespace {

// Calls the file manager with DOS paths and checks it from up to three sides: the status returned,
// the files left in the host directory behind drive C, and the last entry collected by the report
// hook. Each test starts with A\B present and current, so relative names resolve against it.
// Faults given to dos::setTestFaults stay in force until replaced, so the tests that set them put
// the default back before making ordinary calls again. Host directory contents are compared as
// sets, because directory iteration has no fixed order.
std::set<std::string> hostNames(const std::string& dir) {
    std::set<std::string> s;
    for (const auto& e : std::filesystem::directory_iterator(dir)) s.insert(e.path().filename().string());
    return s;
}

class FilPaths : public FilDrive {
protected:
    // The base class starts the file manager first, then the same root is mapped again as C. The
    // directory has to exist before chdir; it is made in lower case on the host and found through
    // its upper-case DOS name.
    void SetUp() override {
        FilDrive::SetUp();
        mapAs('C');
        std::filesystem::create_directories(host("a/b"));
        ASSERT_EQ(dos::chdir("C:\\A\\B"), 0);
    }
};

TEST_F(FilPaths, FullPaths) {
    char before[4096];
    // The host process has a working directory of its own. It is saved here to show at the end
    // that resolving DOS paths does not move it.
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    struct Case {
        const char* in;
        StatusCode status;
        const char* out;
    };
    // Relative names start from C:\A\B, so ".." drops B and "..\.." reaches the root. The last
    // component need not exist (X.DAT does not), but a missing directory before it fails, as with
    // NOPE. TOOLONGNAME has 11 characters where 8 are allowed.
    const Case cases[] = {
        {"..", 0, "C:\\A"},
        {"x.dat", 0, "C:\\A\\B\\X.DAT"},
        {"c:x.dat", 0, "C:\\A\\B\\X.DAT"},
        {"..\\x.dat", 0, "C:\\A\\X.DAT"},
        {"\\name", 0, "C:\\NAME"},
        {"\\", 0, "C:\\"},
        {".", 0, "C:\\A\\B"},
        {"C:", 0, "C:\\A\\B"},
        {"C:\\A\\B\\", 0, "C:\\A\\B"},
        {"c:/a/b/y.z", 0, "C:\\A\\B\\Y.Z"},
        {"..\\..", 0, "C:\\"},
        {"SRV/SYS:mail\\x", 0, "SRV/SYS:MAIL\\X"},
        {"C:\\TOOLONGNAME\\X", kFilBadPath, nullptr},
        {"C:\\NOPE\\X", kFilBadPath, nullptr},
        {"Q:X", kFilBadPath, nullptr},
        {"A.B.C", kFilBadPath, nullptr},
        {"", kFilBadPath, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[128] = "unchanged";
        ASSERT_EQ(filFullPath(c.in, out, sizeof out), c.status);
        if (c.status == 0) {
            EXPECT_STREQ(out, c.out);
        } else {
            EXPECT_EQ(reports().back().title, "Computing full path");
        }
    }
    // The result C:\A\B\X.DAT takes 12 characters and a NUL, so 8 bytes cannot hold it.
    char small[8];
    EXPECT_EQ(filFullPath("x.dat", small, sizeof small), kFilTooLong);
    // Nothing of the current drive and directories moved.
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    char dir[128];
    ASSERT_EQ(filGetDir(dir, sizeof dir), 0);
    EXPECT_STREQ(dir, "C:\\A\\B");
}

TEST_F(FilPaths, NameValidity) {
    struct Case {
        const char* path;
        bool valid;
    };
    // Only the form of the name counts here: wildcards, server paths and directories that do not
    // exist all pass. NAME.LONG fails for its four-character extension, A.B.C for its second dot.
    const Case cases[] = {
        {"*.DAT", true},       {"..\\X.Y", true},       {"SRV/VOLUME:DIR\\F.TXT", true}, {"C:\\A\\B.C", true},
        {"12345678.123", true}, {".", true},            {"A.B.C", false},                {"NAME.LONG", false},
        {"WITH SPACE", false}, {"TOOLONGNAME", false},  {"", false},                     {":X", false},
        {"A;B", false},        {"A<B", false},          {"A\x7F", false},                {"TAB\tX", false},
    };
    for (const Case& c : cases) EXPECT_EQ(filIsValidName(c.path), c.valid) << c.path;
}

TEST_F(FilPaths, SplittingPaths) {
    struct Case {
        const char* path;
        bool resolve;
        const char* dir;
        const char* name;
    };
    // With resolve set, the path is made full and upper case before it is cut, and the directory
    // loses its final backslash except at the root. Without it the text is cut as given, so "..\"
    // keeps its backslash and x.dat its case.
    const Case cases[] = {
        {"x.dat", true, "C:\\A\\B", "X.DAT"},
        {"\\x.dat", true, "C:\\", "X.DAT"},
        {"SRV/SYS:MAIL\\X", true, "SRV/SYS:MAIL", "X"},
        {"..\\x.dat", false, "..\\", "x.dat"},
        {"c:x.dat", false, "c:", "x.dat"},
        {"plain", false, "", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char dir[128], name[16];
        StatusCode st = c.resolve ? filSplitPath(c.path, dir, sizeof dir, name, sizeof name)
                                  : filSplitFile(c.path, dir, sizeof dir, name, sizeof name);
        ASSERT_EQ(st, 0);
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(name, c.name);
    }
    char tiny[4];
    // Neither part fits in 4 bytes: C:\A\B needs 7 with its NUL and X.DAT needs 6. Each call
    // therefore fails on the one buffer it is given.
    EXPECT_EQ(filSplitPath("x.dat", tiny, sizeof tiny, nullptr, 0), kFilTooLong);
    EXPECT_EQ(reports().back().title, "Splitting path");
    EXPECT_EQ(filSplitPath("x.dat", nullptr, 0, tiny, sizeof tiny), kFilTooLong);
    // The backslash of a root has to stay, because it carries meaning: "C:" without it is the
    // current directory of C, not its root.
    const char* strip[][2] = {{"C:\\A\\", "C:\\A"}, {"C:\\", "C:\\"}, {"\\", "\\"}, {"A\\", "A"}, {"A", "A"}};
    for (auto& s : strip) {
        char b[16];
        std::strcpy(b, s[0]);
        filStripTrailingSlash(b);
        EXPECT_STREQ(b, s[1]);
    }
}

TEST_F(FilPaths, DrivesAndDirectories) {
    char c = 0;
    EXPECT_EQ(filGetCurrentDrive(&c), 0);
    EXPECT_EQ(c, 'C');
    // Q is not mapped, so the change is refused and C stays current. The report shows the letter
    // in upper case although it was passed in lower case.
    EXPECT_EQ(filSetDrive('q'), kFilBadPath);
    EXPECT_EQ(reports().back().text, "New drive Q: does not match specified drive C:");
    EXPECT_EQ(filSetDrive('c'), 0);
    EXPECT_EQ(filSetDir("\\NOPE"), kFilBadPath);
    EXPECT_EQ(filSetDir("\\A"), 0);
    char dir[128];
    EXPECT_EQ(filGetDir(dir, sizeof dir), 0);
    EXPECT_STREQ(dir, "C:\\A");
    EXPECT_EQ(filGetDir(dir, 4), kFilTooLong);
    // Drive 0 means the current drive. The result has no drive letter and keeps the host's lower
    // case. The buffer must have at least 65 bytes whatever the length: "\a" needs only 3, yet 64
    // is refused below.
    EXPECT_EQ(filGetDriveDir(0, dir, 65), 0);
    EXPECT_STREQ(dir, "\\a");
    EXPECT_EQ(filGetDriveDir(0, dir, 64), kFilTooLong);
    EXPECT_EQ(filChdirOnDrive('c', "\\A\\B"), 0);
    EXPECT_EQ(filGetDriveDir('C', dir, 65), 0);
    EXPECT_STREQ(dir, "\\a\\b");
    EXPECT_TRUE(filDirExists("C:\\A"));
    EXPECT_TRUE(filDirExists("C:\\A\\"));
    // An empty path counts as an existing directory, and an overlong one is simply false.
    EXPECT_TRUE(filDirExists(""));
    EXPECT_FALSE(filDirExists("C:\\NOPE"));
    EXPECT_FALSE(filDirExists(std::string(126, 'A').c_str()));
}

TEST_F(FilPaths, FileControlBlocks) {
    uint8_t fcb[37];
    // The filler shows that parsing writes the whole block: a byte left alone would stay 0xAA and
    // fail the comparison over all 37 bytes.
    std::memset(fcb, 0xAA, sizeof fcb);
    EXPECT_EQ(filParseFcb("c:mail.dat", fcb), 0);
    // Drives count from A = 1, so C is 3. The name is padded with blanks to 8 characters and the
    // extension follows without its dot.
    uint8_t want[37] = {3, 'M', 'A', 'I', 'L', ' ', ' ', ' ', ' ', 'D', 'A', 'T'};  // the rest cleared
    EXPECT_EQ(std::memcmp(fcb, want, sizeof fcb), 0);
    EXPECT_EQ(filParseFcb("q:x.y", fcb), kFilBadPath);
    EXPECT_EQ(reports().back().title, "Parsing an FCB");
    EXPECT_EQ(reports().back().text, "File: 'q:x.y'");
    uint8_t area[128];
    void* own = filGetDta();
    filSetDta(area);
    EXPECT_EQ(filGetDta(), area);
    // The file manager keeps the pointer itself, and area lives on this stack frame, so the
    // earlier address must be back before the test returns.
    filSetDta(own);
}

TEST_F(FilPaths, CreatingDirectories) {
    // Emptied so that the count below covers this call alone. A directory that already exists is
    // reported but not logged, since callers may expect it.
    reports().clear();
    EXPECT_EQ(filCreateDir("C:\\A"), kFilDirExists);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_FALSE(reports()[0].logged);
    EXPECT_EQ(filMkdir("C:\\A"), kFilDirExists);
    EXPECT_FALSE(reports().back().logged);
    std::filesystem::create_directories(host("ro"));
    ::chmod(host("ro").c_str(), 0555);
    // The parent exists but refuses the new entry, which is logged. A missing parent gives
    // kFilBadPath instead.
    EXPECT_EQ(filCreateDir("C:\\RO\\NEW"), kFilShortWrite);  // cannot be made
    EXPECT_TRUE(reports().back().logged);
    EXPECT_EQ(reports().back().title, "Creating a directory");
    ::chmod(host("ro").c_str(), 0755);
    EXPECT_EQ(filCreateDir("C:\\NOPE\\NEW"), kFilBadPath);
    EXPECT_EQ(filMkdir("C:\\NOPE\\NEW"), kFilBadPath);
    EXPECT_EQ(filMkdir("C:\\A\\NEW"), 0);
    EXPECT_TRUE(hostExists("a/NEW"));
}

TEST_F(FilPaths, WildcardDeleteFollowsDosMatching) {
    struct Case {
        const char* pattern;
        std::set<std::string> left;
    };
    const std::vector<std::string> names = {"A.TMP", "B.TMP", "README", "DATA.DAT", "DATAX.DAT", "x.tmp"};
    // Matching ignores case, so *.TMP takes x.tmp too. A '?' at the end of a name part also
    // matches nothing, so DATA?.DAT takes DATA.DAT as well as DATAX.DAT. A bare * matches only
    // names without an extension, here README. A pattern without matches still returns 0.
    const Case cases[] = {
        {"C:\\A\\*.TMP", {"README", "DATA.DAT", "DATAX.DAT"}},
        {"C:\\A\\*.*", {}},
        {"C:\\A\\DATA?.DAT", {"A.TMP", "B.TMP", "README", "x.tmp"}},
        {"C:\\A\\?.TMP", {"README", "DATA.DAT", "DATAX.DAT"}},
        {"C:\\A\\*", {"A.TMP", "B.TMP", "DATA.DAT", "DATAX.DAT", "x.tmp"}},
        {"C:\\A\\*.XYZ", {"A.TMP", "B.TMP", "README", "DATA.DAT", "DATAX.DAT", "x.tmp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        for (const std::string& n : names) put("a/" + n, "x");
        EXPECT_EQ(filDelete(c.pattern), 0);
        std::set<std::string> left = hostNames(host("a"));
        // The directory b comes from SetUp and is no file of this test, so it is left out of the
        // comparison.
        left.erase("b");
        EXPECT_EQ(left, c.left);
        EXPECT_FALSE(reports().back().logged);
        EXPECT_EQ(reports().back().text, std::string("Deleting file(s): '") + c.pattern + "'");
    }
    // Unlike a pattern, a plain name that is not there is an error.
    EXPECT_EQ(filDelete("C:\\A\\NONE.DAT"), kFilMissing);
    // A name ending in '.' reads as a directory, so "*." deletes nothing.
    EXPECT_EQ(filDelete("C:\\A\\*."), kFilBadPath);
    // The first failure ends a wildcard delete.
    for (const std::string& n : names) put("a/" + n, "x");
    ::chmod(host("a/A.TMP").c_str(), 0444);
    EXPECT_EQ(filDelete("C:\\A\\*.TMP"), kFilRefused);
    EXPECT_TRUE(hostExists("a/A.TMP"));
}

TEST_F(FilPaths, Renaming) {
    put("a/OLD.DAT", "o");
    put("a/TAKEN.DAT", "t");
    // A rename does not replace an existing target; TAKEN.DAT keeps its content.
    EXPECT_EQ(filRename("C:\\A\\OLD.DAT", "C:\\A\\TAKEN.DAT"), kFilRefused);
    EXPECT_EQ(get("a/TAKEN.DAT"), "t");
    EXPECT_EQ(filRename("C:\\A\\NONE.DAT", "C:\\A\\X.DAT"), kFilMissing);
    EXPECT_EQ(reports().back().text, "Error 82 renaming 'C:\\A\\NONE.DAT' to 'C:\\A\\X.DAT'");
    EXPECT_EQ(filRename("C:\\A\\OLD.DAT", "C:\\NEW.DAT"), 0);
    EXPECT_EQ(get("NEW.DAT"), "o");
    struct Case {
        const char* from;
        const char* to;
        const char* handed;
    };
    // The server part is dropped from the target only when both paths name the same server, with
    // either slash after it: SRV/SYS:A\Y becomes SYS:A\Y.
    const Case cases[] = {
        {"SRV/SYS:A\\X", "SRV/SYS:A\\Y", "SYS:A\\Y"},
        {"SRV\\SYS:A\\X", "SRV\\SYS:A\\Y", "SYS:A\\Y"},
        {"OTHER/SYS:A\\X", "SRV/SYS:A\\Y", "SRV/SYS:A\\Y"},  // another server: as given
        {"C:\\X", "C:\\Y", "C:\\Y"},
        {"SYS:X", "SYS:Y", "SYS:Y"},                         // no server part
    };
    for (const Case& c : cases) {
        char out[128];
        filint::renameTarget(c.from, c.to, out, sizeof out);
        EXPECT_STREQ(out, c.handed) << c.from << " -> " << c.to;
    }
}

TEST_F(FilPaths, UniqueWorkFiles) {
    // C:\A\ then a digit, '_', a letter and five digits.
    auto shaped = [](const std::string& p) {
        // The length is tested first so that the fixed positions below exist: 5 characters of
        // directory and 8 of name. The casts matter because the ctype functions are undefined for
        // negative char values.
        if (p.size() != 13 || p.compare(0, 5, "C:\\A\\") != 0 || p[6] != '_') return false;
        if (!std::isdigit(static_cast<unsigned char>(p[5])) || !std::isupper(static_cast<unsigned char>(p[7])))
            return false;
        for (size_t i = 8; i < 13; ++i)
            if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
        return true;
    };
    int last = -1;
    // Twelve rounds take the leading digit past 9 and back to 0 at least once. It advances on each
    // call even though the previous file has been removed.
    for (int i = 0; i < 12; ++i) {
        char path[128];
        FileNumber n = 0;
        ASSERT_EQ(filCreateUnique("C:\\A", 0, sizeof path, path, &n), 0);
        ASSERT_TRUE(shaped(path)) << path;
        int digit = path[5] - '0';
        if (last >= 0) {
            EXPECT_EQ(digit, (last + 1) % 10);
        }
        last = digit;
        std::string hostPath;
        ASSERT_EQ(dos::hostPath(path, &hostPath), 0);
        struct stat sb {};
        ASSERT_EQ(::stat(hostPath.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0600u);  // owner only
        EXPECT_EQ(filWriteExact(&n, "w", 1), 0);
        EXPECT_EQ(filRemove(&n), 0);
    }
    char path[128];
    FileNumber n = 0;
    // The path made would need only 14 bytes, but the check asks for 13 beyond the directory, so
    // 17 is still too small.
    EXPECT_EQ(filCreateUnique("C:\\A", 0, 17, path, &n), kFilTooLong);  // 5 + 13 > 17
    EXPECT_EQ(filCreateUnique("C:\\A", 0, 128, nullptr, &n), kFilTooLong);
    EXPECT_EQ(filCreateUnique(std::string(116, 'A').c_str(), 0, 200, path, &n), kFilBadPath);
    // Without a directory the file goes into the current one, and the path handed back starts with
    // ".\".
    ASSERT_EQ(filCreateUnique(nullptr, 0, sizeof path, path, &n), 0);
    EXPECT_EQ(std::string(path).rfind(".\\", 0), 0u);
    filRemove(&n);
}

TEST_F(FilPaths, CopyKeepsDateAndReadOnly) {
    put("a/SRC.DAT", std::string(40000, 'q'));
    FileNumber n = 0;
    ASSERT_EQ(filOpen("C:\\A\\SRC.DAT", "r+", nullptr, &n), 0);
    ASSERT_EQ(filSetTime(&n, 1234567890), 0);
    filClose(&n);
    // Read-only is set last, because the file must first be opened for update to set its time.
    ASSERT_EQ(filSetAttr("C:\\A\\SRC.DAT", kFilAttrReadOnly | kFilAttrHidden), 0);
    ASSERT_EQ(filCopy("C:\\A\\SRC.DAT", "C:\\DST.DAT"), 0);
    EXPECT_EQ(get("DST.DAT"), std::string(40000, 'q'));
    uint16_t attr = 0;
    ASSERT_EQ(filGetAttr("C:\\DST.DAT", &attr), 0);
    EXPECT_EQ(attr, kFilAttrReadOnly);  // read-only only; hidden is not copied
    TimeValue t = 0;
    ASSERT_EQ(filGetPathTime("C:\\DST.DAT", &t), 0);
    // File times are kept in steps of two seconds, hence the cleared low bit. 1234567890 is even
    // and comes through unchanged.
    EXPECT_EQ(t, 1234567890u & ~1u);
    // A copy that fails half way leaves no target behind.
    dos::TestFaults f;
    f.failWriteAt = 3;  // the emptying write, one block, then this one
    dos::setTestFaults(f);
    EXPECT_EQ(filCopy("C:\\A\\SRC.DAT", "C:\\HALF.DAT"), kFilIoError);
    EXPECT_FALSE(hostExists("HALF.DAT"));
    dos::setTestFaults(dos::TestFaults{});
    // The failed copy must also have closed both of its files.
    EXPECT_EQ(filOpenCount(), 0);
}

TEST_F(FilPaths, WipeZeroesThenDeletes) {
    put("a/SECRET.DAT", std::string(1300, 's'));
    EXPECT_EQ(filWipe("C:\\A\\SECRET.DAT"), 0);
    EXPECT_FALSE(hostExists("a/SECRET.DAT"));
    put("a/SECRET.DAT", std::string(1300, 's'));
    dos::TestFaults f;
    // The 1300 bytes are cleared as 512, 512 and 276. With the second write failing, the first 512
    // are zero, the other 788 keep their content, and the file is not deleted.
    f.failWriteAt = 2;  // the second 512-byte block
    dos::setTestFaults(f);
    EXPECT_EQ(filWipe("C:\\A\\SECRET.DAT"), kFilIoError);
    dos::setTestFaults(dos::TestFaults{});
    std::string left = get("a/SECRET.DAT");
    ASSERT_EQ(left.size(), 1300u);
    EXPECT_EQ(left.substr(0, 512), std::string(512, '\0'));
    EXPECT_EQ(left.substr(512), std::string(788, 's'));
}

TEST_F(FilPaths, AttributesExistenceAndSearches) {
    put("a/F.DAT", "f");
    EXPECT_EQ(filSetAttr("C:\\A\\F.DAT", 0x27), 0);
    uint16_t attr = 0;
    ASSERT_EQ(filGetAttr("C:\\A\\F.DAT", &attr), 0);
    // Of the bits in 0x27 only read-only and hidden are read back; the rest are dropped.
    EXPECT_EQ(attr, kFilAttrReadOnly | kFilAttrHidden);
    EXPECT_EQ(filSetAttr("C:\\A\\F.DAT", 0), 0);
    EXPECT_EQ(filGetAttr("C:\\A\\NONE", &attr), kFilMissing);
    EXPECT_EQ(reports().back().text, "DOS error 2 for file 'C:\\A\\NONE'");
    EXPECT_EQ(filSetAttr("C:\\A\\NONE", 1), kFilMissing);
    EXPECT_TRUE(filExists("C:\\A\\F.DAT"));
    EXPECT_FALSE(filExists("C:\\A\\NONE"));
    put("a/G.DAT", "g");
    FileFindRecord r;
    std::vector<std::string> seen;
    // The names are compared as a vector, so their order counts too. Searching on after the end
    // gives kFilNoMatch again, and so does a missing directory.
    for (StatusCode s = filFindFirst("C:\\A\\*.DAT", 0, &r); s == 0; s = filFindNext(&r)) seen.push_back(r.name);
    EXPECT_EQ(seen, (std::vector<std::string>{"F.DAT", "G.DAT"}));
    EXPECT_EQ(filFindNext(&r), kFilNoMatch);
    EXPECT_EQ(filFindClose(&r), 0);
    EXPECT_EQ(filFindFirst("C:\\A\\*.NO", 0, &r), kFilNoMatch);
    EXPECT_EQ(filFindFirst("C:\\NODIR\\*.*", 0, &r), kFilNoMatch);
}

TEST_F(FilPaths, DiskSpaceSaturatesAt32Bits) {
    struct Case {
        dos::DiskFree disk;
        uint32_t total, free;
    };
    // The disk values are sectors per cluster, free clusters, bytes per sector and total clusters.
    // The first case gives 200 * 8 * 512 = 819200 bytes in total and half of that free. In the
    // last, the free product is near 2^73, beyond even 64 bits, and must still saturate.
    const Case cases[] = {
        {{8, 100, 512, 200}, 200u * 8 * 512, 100u * 8 * 512},
        {{64, 65535, 512, 65535}, 65535u * 64 * 512, 65535u * 64 * 512},  // above 64 KB exactly
        {{8, 2000000, 512, 3000000}, 0xFFFFFFFFu, 0xFFFFFFFFu},            // 12 GB saturates
        {{0xFFFFFFFF, 0xFFFFFFFF, 512, 0}, 0u, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        dos::TestFaults f;
        f.fakeDisk = true;
        f.disk = c.disk;
        dos::setTestFaults(f);
        // Starting at 1 proves that the expected total of 0 was really written.
        uint32_t total = 1, free = 1;
        ASSERT_EQ(filDiskSpace('c', &total, &free), 0);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(free, c.free);
    }
    dos::setTestFaults(dos::TestFaults{});
    uint32_t total = 0, free = 0;
    EXPECT_EQ(filDiskSpace('C', &total, &free), 0);
    EXPECT_GT(total, 0u);
    EXPECT_EQ(filDiskSpace('Q', &total, &free), kFilBadPath);
    EXPECT_EQ(reports().back().text, "Drive Q:");
}

TEST_F(FilPaths, RemoteDrives) {
    EXPECT_FALSE(filIsRemote(""));
    EXPECT_TRUE(filIsRemote("SRV/SYS:MAIL"));
    EXPECT_TRUE(filIsRemote("\\\\SRV\\SHARE"));
    dos::TestFaults f;
    f.remoteDrive = 'C' - 'A';
    // Read before the fault is set, because the answer for the real host directory may be either
    // one.
    bool before = filIsRemote("C:\\A");
    dos::setTestFaults(f);
    EXPECT_TRUE(filIsRemote("C:\\A"));
    EXPECT_TRUE(filIsRemote("X.DAT"));  // the current drive
    dos::setTestFaults(dos::TestFaults{});
    EXPECT_EQ(filIsRemote("C:\\A"), before);
}

}  // namespace
