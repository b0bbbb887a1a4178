// Drives, names, devices and the file calls of the DOS layer.

#include <fcntl.h>

#include <cstring>

#include "dos_test_util.h"

namespace {

// Drives the file calls with DOS paths and checks each outcome twice where it can: by the DOS
// error code and by what then lies in the host directory behind the drive. Tables of cases cover
// path lookup, full names and devices; the other tests follow short sequences in which each step
// relies on the state left by the one before. Drive mapping, current directories, injected faults
// and the handle table are state of the layer, shared by the calls within a test, so the order of
// the steps matters.
TEST_F(DosDrive, NamesAreFoundIgnoringCaseAndCreatedAsSpelled) {
    std::filesystem::create_directories(host("Mail/sub"));
    put("Mail/sub/Note.txt", "hello");
    struct Case {
        const char* path;
        uint16_t error;
        const char* content;
    };
    // The error depends on where the walk fails: a bad directory on the way gives path not found,
    // a missing last name gives file not found. MAILBOXES has nine letters, one too many for a
    // component.
    const Case cases[] = {
        {"T:\\MAIL\\SUB\\NOTE.TXT", 0, "hello"},
        {"t:/mail/sub/note.txt", 0, "hello"},
        {"\\MAIL.\\SUB\\NOTE.TXT", 0, "hello"},    // trailing dot of a component dropped
        {"T:\\MAIL\\SUB\\..\\SUB\\.\\NOTE.TXT", 0, "hello"},
        {"T:\\MAIL\\NOPE\\NOTE.TXT", dos::kErrPathNotFound, nullptr},
        {"T:\\MAIL\\SUB\\NONE.TXT", dos::kErrFileNotFound, nullptr},
        {"T:\\..\\ETC\\X", dos::kErrPathNotFound, nullptr},  // never above the drive's root
        {"Q:\\X", dos::kErrPathNotFound, nullptr},           // unmapped drive
        {"T:\\MAILBOXES\\X", dos::kErrPathNotFound, nullptr},  // not an 8.3 component
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        uint16_t h = 0;
        EXPECT_EQ(dos::open(c.path, dos::kAccessRead, &h), c.error);
        if (c.error == 0) {
            char buf[16] = {};
            uint16_t got = 0;
            EXPECT_EQ(dos::read(h, buf, sizeof buf, &got), 0);
            EXPECT_EQ(std::string(buf, got), c.content);
            EXPECT_EQ(dos::close(h), 0);
        } else {
            // The code returned by the call must also be the one kept for a later extended-error
            // query.
            EXPECT_EQ(dos::getExtendedError().code, c.error);
        }
    }
    uint16_t h = 0;
    // The existing directory is found as Mail in spite of the capitals, while the new last
    // component keeps the caller's spelling.
    ASSERT_EQ(dos::create("T:\\MAIL\\NewFile.Dat", 0, &h), 0);
    dos::close(h);
    EXPECT_TRUE(hostExists("Mail/NewFile.Dat"));
    // Two entries equal but for case: the name is refused rather than guessed.
    put("Mail/twin", "a");
    put("Mail/TWIN", "b");
    put("Mail/Twin2", "c");
    EXPECT_EQ(dos::open("T:\\MAIL\\TWIN", 0, &h), 0);  // the exact spelling wins
    dos::close(h);
    // Twin fits both twin and TWIN and equals neither, so no exact spelling can settle it.
    EXPECT_EQ(dos::open("T:\\MAIL\\Twin", 0, &h), dos::kErrAccessDenied);
}

TEST_F(DosDrive, TruenameAndPerDriveDirectories) {
    std::filesystem::create_directories(host("a/b"));
    std::string other = root + "/o";
    std::filesystem::create_directories(other + "/deep");
    ASSERT_EQ(dos::configure(("T=" + root + ";U=" + other).c_str(), ""), 0);
    // Drives count from 0 here, so T is 19, while getCurrentDir below counts from 1 and keeps 0
    // for the current drive, which makes U 21.
    dos::selectDisk('T' - 'A');
    ASSERT_EQ(dos::chdir("T:\\A\\B"), 0);
    ASSERT_EQ(dos::chdir("U:\\DEEP"), 0);  // another drive's directory: the current one stays
    char cur[64];
    ASSERT_EQ(dos::getCurrentDir(0, cur), 0);
    // The answer carries no drive letter or leading backslash, and shows the directory as the host
    // spells it.
    EXPECT_STREQ(cur, "a\\b");
    ASSERT_EQ(dos::getCurrentDir('U' - 'A' + 1, cur), 0);
    EXPECT_STREQ(cur, "deep");
    char buf[4096];
    // The host process's own working directory follows the current DOS drive, so changing U's
    // directory has not moved it.
    EXPECT_EQ(std::string(::getcwd(buf, sizeof buf)), root + "/a/b");
    char out[128];
    struct Case {
        const char* in;
        const char* out;
    };
    // Relative names start from the directory of their own drive: with U in \deep, "U:Y" gives
    // U:\deep\Y and "U:..\Z" gives U:\Z. The last component need not exist, as X.DAT shows.
    const Case cases[] = {{"X.DAT", "T:\\a\\b\\X.DAT"}, {"..", "T:\\a"},         {"U:Y", "U:\\deep\\Y"},
                          {"\\", "T:\\"},               {"\\A\\.", "T:\\a"},     {"U:..\\Z", "U:\\Z"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        ASSERT_EQ(dos::truename(c.in, out, sizeof out), 0);
        EXPECT_STREQ(out, c.out);
    }
    dos::selectDisk('U' - 'A');
    EXPECT_EQ(std::string(::getcwd(buf, sizeof buf)), other + "/deep");
    EXPECT_EQ(dos::getCurrentDrive(), 'U' - 'A');
    dos::selectDisk('Q' - 'A');  // not mapped: nothing changes
    EXPECT_EQ(dos::getCurrentDrive(), 'U' - 'A');
}

TEST_F(DosDrive, DevicesAreExactNamesOnly) {
    std::string printer = root + "/printer.out";
    // The empty second text sets no output file for the printer, which is why LPT1 and PRN answer
    // not ready below.
    ASSERT_EQ(dos::configure(("T=" + root).c_str(), ""), 0);
    struct Case {
        const char* path;
        uint16_t error;
        bool device;
    };
    // A device is recognised whatever its directory or extension, but only by its whole base name:
    // NUL.TXT is the device, while NULL and LPT10 are ordinary files.
    const Case cases[] = {
        {"NUL", 0, true},          {"T:\\NUL.TXT", 0, true},   {"nul.dat", 0, true},
        {"LPT1", dos::kErrNotReady, true}, {"PRN.OUT", dos::kErrNotReady, true}, {"COM3", dos::kErrNotReady, true},
        {"CONFIG.SYS", 0, false},  {"NULL", 0, false},          {"LPT10", 0, false},
    };
    put("CONFIG.SYS", "x");
    put("NULL", "x");
    put("LPT10", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        uint16_t h = 0;
        ASSERT_EQ(dos::open(c.path, dos::kAccessReadWrite, &h), c.error);
        if (c.error) continue;
        uint16_t info = 0;
        ASSERT_EQ(dos::getDeviceInfo(h, &info), 0);
        EXPECT_EQ((info & dos::kDevIsDevice) != 0, c.device);
        dos::close(h);
    }
    // With a file set for the printer, what is written to it lands there.
    ASSERT_EQ(dos::configure(("T=" + root).c_str(), ("PRN=" + printer).c_str()), 0);
    std::filesystem::create_directories(host("dir"));
    uint16_t h = 0, n = 0;
    // The setting made for PRN also serves LPT1, even when it is named through directories and
    // with an extension.
    ASSERT_EQ(dos::open("T:\\DIR\\..\\DIR\\LPT1.X", dos::kAccessWrite, &h), 0);
    ASSERT_EQ(dos::write(h, "page", 4, &n), 0);
    dos::close(h);
    EXPECT_EQ(get("printer.out"), "page");
}

TEST_F(DosDrive, RenameAndDeleteFollowDos) {
    put("A.TXT", "a");
    put("B.TXT", "b");
    EXPECT_EQ(dos::rename("A.TXT", "B.TXT"), dos::kErrAccessDenied);  // never onto a file
    EXPECT_EQ(get("B.TXT"), "b");
    EXPECT_EQ(dos::rename("NONE.TXT", "C.TXT"), dos::kErrFileNotFound);
    // This also shows that the refused rename above left its source in place.
    EXPECT_EQ(dos::rename("A.TXT", "C.TXT"), 0);
    EXPECT_EQ(get("C.TXT"), "a");
    // Delete refuses a file open under sharing, and a read-only file.
    uint16_t h = 0;
    ASSERT_EQ(dos::open("C.TXT", dos::kAccessRead | dos::kShareDenyWrite, &h), 0);
    EXPECT_EQ(dos::unlink("C.TXT"), dos::kErrSharingViolation);
    EXPECT_EQ(dos::rename("C.TXT", "D.TXT"), dos::kErrSharingViolation);
    dos::close(h);
    ASSERT_EQ(dos::setAttributes("C.TXT", dos::kAttrReadOnly), 0);
    EXPECT_EQ(dos::unlink("C.TXT"), dos::kErrAccessDenied);
    EXPECT_EQ(dos::open("C.TXT", dos::kAccessReadWrite, &h), dos::kErrAccessDenied);
    ASSERT_EQ(dos::setAttributes("C.TXT", 0), 0);
    EXPECT_EQ(dos::unlink("C.TXT"), 0);
    EXPECT_FALSE(hostExists("C.TXT"));
    // A whole-file rewrite replaces an existing target in one step.
    put("NEW.TMP", "new");
    // Unlike rename, replace may land on an existing file; the source name is gone afterwards.
    EXPECT_EQ(dos::replace("NEW.TMP", "B.TXT"), 0);
    EXPECT_EQ(get("B.TXT"), "new");
    EXPECT_FALSE(hostExists("NEW.TMP"));
}

TEST_F(DosDrive, ReadOnlyDirectoryRefusesNewEntries) {
    std::filesystem::create_directories(host("RO"));
    ::chmod(host("RO").c_str(), 0555);
    uint16_t h = 0;
    EXPECT_EQ(dos::create("RO\\X", 0, &h), dos::kErrAccessDenied);
    EXPECT_EQ(dos::mkdir("RO\\SUB"), dos::kErrAccessDenied);
    // An existing directory gives access denied, whereas a missing parent, as in the next call,
    // gives path not found.
    EXPECT_EQ(dos::mkdir("RO"), dos::kErrAccessDenied);  // already there
    EXPECT_EQ(dos::mkdir("NO\\SUB"), dos::kErrPathNotFound);
    ::chmod(host("RO").c_str(), 0755);
}

TEST_F(DosDrive, InjectedWriteFaultAndFullDisk) {
    uint16_t h = 0, n = 0;
    ASSERT_EQ(dos::create("F.DAT", 0, &h), 0);
    dos::TestFaults f;
    // Writes are counted from 1 and just the second one fails; the third goes through again.
    f.failWriteAt = 2;
    dos::setTestFaults(f);
    EXPECT_EQ(dos::write(h, "one", 3, &n), 0);
    EXPECT_EQ(dos::write(h, "two", 3, &n), dos::kErrWriteFault);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(dos::write(h, "six", 3, &n), 0);
    // Starting from a fresh value drops the write fault, so only the full disk is in force.
    f = dos::TestFaults{};
    f.diskFull = true;
    dos::setTestFaults(f);
    EXPECT_EQ(dos::write(h, "full", 4, &n), 0);
    EXPECT_EQ(n, 0);  // a full disk is a short count, as DOS reports it
    dos::DiskFree df;
    ASSERT_EQ(dos::getDiskFree(0, &df), 0);
    EXPECT_EQ(df.freeClusters, 0u);
    // The faults stay in force until they are replaced, so they are cleared before the test ends.
    dos::setTestFaults(dos::TestFaults{});
    dos::close(h);
    // Neither the failed write nor the one on the full disk left bytes or a gap in the file.
    EXPECT_EQ(get("F.DAT"), "onesix");
}

TEST_F(DosDrive, WorkFilesArePrivateAndExclusive) {
    char dir[64] = "T:\\";
    uint16_t h = 0;
    // The buffer is both input and output: the directory goes in, and the full name of the new
    // file comes back in it.
    ASSERT_EQ(dos::createTemp(dir, sizeof dir, 0, &h), 0);
    dos::close(h);
    // Dropping the three characters of "T:\" leaves the generated name, eight characters long.
    std::string name = std::string(dir).substr(3);
    EXPECT_EQ(name.size(), 8u);
    struct stat sb {};
    ASSERT_EQ(::stat(host(name).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(dos::createNew(dir, 0, &h), dos::kErrFileExists);
}

TEST_F(DosDrive, HandleLimitAndConfiguration) {
    put("X", "x");
    std::vector<uint16_t> hs;
    uint16_t h = 0, e = 0;
    while ((e = dos::open("X", 0, &h)) == 0) hs.push_back(h);
    EXPECT_EQ(e, dos::kErrTooManyOpen);
    EXPECT_EQ(hs.size(), 15u);  // 20 handles, 5 of them standard
    EXPECT_EQ(dos::setHandleCount(33), 33);
    // The fifteen handles are still open, so this succeeds only because the table has grown.
    EXPECT_EQ(dos::open("X", 0, &h), 0);
    // In order: no equals sign, a path that is not absolute, a drive of two letters, and no drive
    // at all.
    const char* bad[] = {"T", "T=relative", "TT=/x", "=/x"};
    for (const char* b : bad) EXPECT_EQ(dos::configure(b, ""), 22) << b;
    // A valid drive text does not make up for a malformed device text.
    EXPECT_EQ(dos::configure(("T=" + root).c_str(), "LPT0=/x"), 22);
    EXPECT_EQ(dos::close(h), 0);  // a malformed text changed nothing
}

}  // namespace
