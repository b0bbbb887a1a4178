// Names found ignoring case in directories of every size, while another
// process changes them; open-or-create; the sharing locks seen by another
// process for every kind of open.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "dos_test_util.h"

namespace {

using namespace dos;

int64_t gClockAheadNs = 0;
int64_t aheadClock() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec + gClockAheadNs;
}

class DosLookup : public DosDrive {
protected:
    void TearDown() override {
        dos::setDirectoryClock(nullptr);
        DosDrive::TearDown();
    }
    // A directory of n files named F0000000.DAT ... beside the ones a case uses.
    void fill(const std::string& dir, int n) {
        std::filesystem::create_directories(host(dir));
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%07d.DAT", i);
            put(dir + "/" + name, "");
        }
    }
    // Moves the directory's modification time to a value of its own, as a
    // change made a tick after the last one would.
    void touchDir(const std::string& dir, long seconds) {
        struct timespec ts[2];
        ts[0].tv_sec = seconds;
        ts[0].tv_nsec = 0;
        ts[1] = ts[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, host(dir).c_str(), ts, 0), 0);
    }
    // What opening the path for reading answers, and the content it reads.
    std::string openAnswer(const std::string& path) {
        uint16_t h = 0;
        uint16_t e = dos::open(path.c_str(), kAccessRead, &h);
        if (e) return "error " + std::to_string(e);
        char buf[16] = {};
        uint16_t got = 0;
        dos::read(h, buf, sizeof buf, &got);
        dos::close(h);
        return std::string(buf, got);
    }
};

// Every way of finding a name gives what reading the directory gives: small
// and large directories, names with few and many letters, directory times
// trusted at once (clock far ahead) or never (real clock), and changes made
// behind the layer's back between two lookups.
TEST_F(DosLookup, NamesIgnoringCaseWhileTheDirectoryChanges) {
    struct Step {
        const char* put;      // host file created before the lookup (content = its name), or null
        const char* remove;   // host file removed before the lookup, or null
        const char* path;     // looked up
        const char* answer;   // content read, or "error N"
    };
    struct Case {
        const char* what;
        int files;            // filler entries in the directory
        bool trustTimes;      // directory times old enough for a kept table
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"few letters, small directory", 0, false,
         {{"d/ab1.txt", nullptr, "T:\\D\\AB1.TXT", "d/ab1.txt"},
          {nullptr, nullptr, "T:\\D\\Ab1.Txt", "d/ab1.txt"},
          {nullptr, nullptr, "T:\\D\\AB2.TXT", "error 2"},
          {"d/AB1.TXT", nullptr, "T:\\D\\aB1.tXt", "error 5"},  // two spellings: refused
          {nullptr, nullptr, "T:\\D\\AB1.TXT", "d/AB1.TXT"},    // the exact one wins
          {nullptr, "d/ab1.txt", "T:\\D\\aB1.tXt", "d/AB1.TXT"}}},
        {"no letters", 0, false,
         {{"d/1234.567", nullptr, "T:\\D\\1234.567", "d/1234.567"}, {nullptr, nullptr, "T:\\D\\1234.568", "error 2"}}},
        {"many letters, large directory, times never trusted", 300, false,
         {{"d/mailbox.idx", nullptr, "T:\\D\\MAILBOX.IDX", "d/mailbox.idx"},
          {"d/MailBox.Idx", nullptr, "T:\\D\\MAILBOX.IDX", "error 5"},
          {nullptr, "d/mailbox.idx", "T:\\D\\MAILBOX.IDX", "d/MailBox.Idx"},
          {nullptr, "d/MailBox.Idx", "T:\\D\\MAILBOX.IDX", "error 2"},
          {"d/MAILBOX.IDX", nullptr, "T:\\D\\mailbox.idx", "d/MAILBOX.IDX"}}},
        {"many letters, large directory, times trusted", 300, true,
         {{"d/mailbox.idx", nullptr, "T:\\D\\MAILBOX.IDX", "d/mailbox.idx"},
          {nullptr, nullptr, "T:\\D\\MAILBOX.IDY", "error 2"},
          {nullptr, nullptr, "T:\\D\\mailbox.IDX", "d/mailbox.idx"},
          {"d/MailBox.Idx", nullptr, "T:\\D\\MAILBOX.IDX", "error 5"},
          {nullptr, "d/mailbox.idx", "T:\\D\\MAILBOX.IDX", "d/MailBox.Idx"},
          {nullptr, "d/MailBox.Idx", "T:\\D\\MAILBOX.IDX", "error 2"},
          {"d/Mailbox.Idy", nullptr, "T:\\D\\MAILBOX.IDY", "d/Mailbox.Idy"}}},
        {"many letters, small directory, times trusted", 0, true,
         {{"d/abcdefgh.ijk", nullptr, "T:\\D\\ABCDEFGH.IJK", "d/abcdefgh.ijk"},
          {"d/ABCDEFGH.IJK", nullptr, "T:\\D\\AbcdefgH.ijK", "error 5"},
          {nullptr, "d/abcdefgh.ijk", "T:\\D\\abcdefgh.ijk", "d/ABCDEFGH.IJK"}}},
    };
    long stamp = 1'000'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(host("d"));
        fill("d", c.files);
        gClockAheadNs = c.trustTimes ? 3600LL * 1'000'000'000LL : 0;
        dos::setDirectoryClock(c.trustTimes ? aheadClock : nullptr);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.path);
            if (s.put) put(s.put, s.put);
            if (s.remove) {
                ASSERT_TRUE(std::filesystem::remove(host(s.remove)));
            }
            // With trusted times a change must show in them, as it does once
            // the clock's step has passed.
            if ((s.put || s.remove) && c.trustTimes) touchDir("d", ++stamp);
            EXPECT_EQ(openAnswer(s.path), s.answer);
        }
        dos::setDirectoryClock(nullptr);
    }
}

// A change made in the same tick as the directory's last one leaves its times
// as they were: the names read then must not be kept.
TEST_F(DosLookup, RecentDirectoryTimesAreNotTrusted) {
    fill("d", 300);
    put("d/abcdefgh.ijk", "one");
    EXPECT_EQ(openAnswer("T:\\D\\ABCDEFGH.IJK"), "one");
    EXPECT_EQ(openAnswer("T:\\D\\ABCDEFGH.IJL"), "error 2");
    put("d/ABCDEFGH.IJL", "two");  // no time moved on purpose
    EXPECT_EQ(openAnswer("T:\\D\\abcdefgh.ijl"), "two");
    put("d/AbcdefgH.ijK", "three");
    EXPECT_EQ(openAnswer("T:\\D\\ABCDEFGH.IJK"), "error 5");
}

TEST_F(DosLookup, OpenOrCreate) {
    put("OLD.DAT", "keep");
    struct Case {
        const char* path;
        uint8_t code;
        uint16_t error;
        uint16_t taken;
        const char* hostName;  // the entry on disk afterwards
    };
    const Case cases[] = {
        {"old.dat", kAccessReadWrite | kShareDenyWrite, 0, 1, "OLD.DAT"},  // found ignoring case, kept
        {"New.Dat", kAccessWrite | kShareDenyRead, 0, 2, "New.Dat"},        // created as spelled
        {"NEW.DAT", kAccessRead, 0, 1, "New.Dat"},
        {"NUL", kAccessWrite, 0, 1, nullptr},
        {"NODIR\\X.DAT", kAccessReadWrite, kErrPathNotFound, 0, nullptr},
        {"BAD+NAME", kAccessReadWrite, kErrPathNotFound, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        uint16_t h = 0, taken = 9;
        EXPECT_EQ(dos::openOrCreate(c.path, c.code, 0, &h, &taken), c.error);
        EXPECT_EQ(taken, c.taken);
        if (c.error == 0) {
            if (c.hostName) {
                EXPECT_TRUE(hostExists(c.hostName));
            }
            if (c.taken == 2) {
                uint16_t info = 0;
                ASSERT_EQ(dos::getDeviceInfo(h, &info), 0);
                EXPECT_TRUE(info & kDevNotWritten);
            }
            dos::close(h);
        }
    }
    EXPECT_EQ(get("OLD.DAT"), "keep");
    // A created file is held under the sharing asked for.
    uint16_t a = 0, b = 0, taken = 0;
    ASSERT_EQ(dos::openOrCreate("LOCKED.DAT", kAccessReadWrite | kShareDenyAll, 0, &a, &taken), 0);
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(dos::openOrCreate("LOCKED.DAT", kAccessRead | kShareDenyNone, 0, &b, &taken), kErrSharingViolation);
    EXPECT_EQ(dos::open("locked.dat", kAccessRead | kShareDenyNone, &b), kErrSharingViolation);
    dos::close(a);
    EXPECT_EQ(dos::openOrCreate("LOCKED.DAT", kAccessRead | kShareDenyNone, 0, &b, &taken), 0);
    EXPECT_EQ(taken, 1);
    dos::close(b);
}

// A name the caller spells as it is on disk: found only as spelled, else
// created so, whatever other spellings the directory holds.
TEST_F(DosLookup, OpenOrCreateAsSpelled) {
    put("00000abc.tmp", "mine");
    put("0000000F.TMP", "other");
    struct Case {
        const char* path;
        uint16_t taken;
        const char* hostName;
        const char* content;  // of hostName afterwards
    };
    const Case cases[] = {
        {"00000abc.tmp", 1, "00000abc.tmp", "mine"},
        {"0000000f.tmp", 2, "0000000f.tmp", ""},
        {"SUB\0000001a.tmp", 2, "Sub/0000001a.tmp", ""},  // directories on the way ignore case as ever
    };
    std::filesystem::create_directories(host("Sub"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        uint16_t h = 0, taken = 0;
        ASSERT_EQ(dos::openOrCreate(c.path, kAccessReadWrite | kShareDenyWrite, 0, &h, &taken, true), 0);
        EXPECT_EQ(taken, c.taken);
        dos::close(h);
        EXPECT_EQ(get(c.hostName), c.content);
    }
    EXPECT_EQ(get("0000000F.TMP"), "other");
    // Any other open still looks for every spelling: the exact one wins, a
    // third spelling meets two and is refused.
    uint16_t h = 0, taken = 0;
    ASSERT_EQ(dos::openOrCreate("0000000F.TMP", kAccessRead, 0, &h, &taken), 0);
    EXPECT_EQ(taken, 1);
    dos::close(h);
    EXPECT_EQ(dos::openOrCreate("0000000f.Tmp", kAccessRead, 0, &h, &taken), kErrAccessDenied);
}

// Another process meets the DOS sharing rule for every kind of first open,
// write-only ones and duplicated handles included.
TEST_F(DosLookup, SharingSeenByAnotherProcess) {
    put("S.DAT", "s");
    const uint8_t R = kAccessRead, W = kAccessWrite, RW = kAccessReadWrite;
    struct Case {
        uint8_t first;
        bool dupAndCloseFirst;  // the handle left is a duplicate of the first
        uint8_t second;         // the other process's open
        bool allowed;
    };
    const Case cases[] = {
        {R | kShareDenyWrite, false, R | kShareDenyNone, true},
        {R | kShareDenyWrite, false, RW | kShareDenyNone, false},
        {W | kShareDenyRead, false, R | kShareDenyNone, false},
        {W | kShareDenyRead, false, W | kShareDenyNone, true},
        {W | kShareDenyNone, false, R | kShareDenyWrite, false},  // the first one writes
        {RW | kShareDenyAll, false, R | kShareDenyNone, false},
        {RW | kShareDenyNone, false, RW | kShareDenyNone, true},
        {RW | kShareDenyWrite, true, W | kShareDenyNone, false},
        {R | kShareDenyNone, true, RW | kShareDenyNone, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.first) << " then " << int(c.second));
        uint16_t h = 0;
        ASSERT_EQ(dos::open("S.DAT", c.first, &h), 0);
        if (c.dupAndCloseFirst) {
            uint16_t copy = 0;
            ASSERT_EQ(dos::dup(h, &copy), 0);
            dos::close(h);
            h = copy;
        }
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's own opens: the parent's handles are not its table.
            dos::configure(("T=" + root).c_str(), "");
            uint16_t other = 0;
            uint16_t e = dos::open("T:\\S.DAT", c.second, &other);
            ::_exit(e == 0 ? 0 : e == kErrSharingViolation ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.allowed ? 0 : 1);
        dos::close(h);
    }
}

}  // namespace
