// Sharing modes inside the process and against another process.

#include <sys/wait.h>

#include "dos_test_util.h"

namespace {

using namespace dos;

// Opens one file twice with chosen access and sharing modes and checks whether the second open
// succeeds or fails with a sharing violation. The first test runs a table of mode pairs inside one
// process; the second puts the same question to a forked child. In both, the first handle must
// still be open when the second open is tried, since the refusal depends on it.
TEST_F(DosDrive, SharingTableInProcess) {
    put("S.DAT", "s");
    struct Case {
        uint8_t first;
        uint8_t second;
        bool allowed;
    };
    const uint8_t R = kAccessRead, W = kAccessWrite, RW = kAccessReadWrite;
    const Case cases[] = {
        {R | kShareDenyWrite, R | kShareDenyNone, true},
        {R | kShareDenyWrite, RW | kShareDenyNone, false},
        {R | kShareDenyWrite, R | kShareDenyWrite, true},
        {RW | kShareDenyNone, R | kShareDenyWrite, false},  // the first one writes
        {R | kShareDenyRead, R | kShareDenyNone, false},
        {R | kShareDenyRead, W | kShareDenyNone, true},
        {RW | kShareDenyAll, R | kShareDenyNone, false},
        {RW | kShareDenyNone, RW | kShareDenyNone, true},
        {R | kShareCompat, R | kShareCompat, true},
        {RW | kShareCompat, R | kShareDenyNone, false},
        {R | kShareDenyNone, R | kShareCompat, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.first) << " then " << int(c.second));
        uint16_t a = 0, b = 0;
        ASSERT_EQ(open("S.DAT", c.first, &a), 0);
        uint16_t e = open("S.DAT", c.second, &b);
        EXPECT_EQ(e, c.allowed ? 0 : kErrSharingViolation);
        if (!c.allowed) {
            EXPECT_EQ(getExtendedError().errorClass, kClassLocked);
        }
        // b is a handle only when the second open succeeded. Both handles must go before the next
        // row, or their modes would take part in its result.
        if (e == 0) close(b);
        close(a);
    }
}

// The second opener is another process: it must be refused the way DOS refuses it.
TEST_F(DosDrive, DenyWriteKeepsAnotherProcessOut) {
    put("S.DAT", "s");
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on each path, so it never reaches the fixture's TearDown,
    // which would delete the directory the parent still uses.
    if (pid == 0) {
        char c;
        // Blocks until the parent holds its deny-write handle; otherwise the outcome would depend
        // on which process opens first.
        if (::read(ready[0], &c, 1) != 1) ::_exit(90);
        uint16_t h = 0;
        uint16_t w = dos::open("T:\\S.DAT", kAccessReadWrite | kShareDenyNone, &h);
        uint16_t r = dos::open("T:\\S.DAT", kAccessRead | kShareDenyNone, &h);
        ::_exit(w == kErrSharingViolation && r == 0 ? 0 : 91);
    }
    uint16_t h = 0;
    ASSERT_EQ(open("S.DAT", kAccessRead | kShareDenyWrite, &h), 0);
    ASSERT_EQ(::write(ready[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(h);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
