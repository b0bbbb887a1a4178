// The change counter: every write, rename, delete and replace counts once;
// the stop at the Nth change ends the process before that change.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dos_test_util.h"

namespace {

class DosCount : public DosDrive {
protected:
    // In a child: the changes of one small job (five one-byte writes, a
    // rename, a replace, a delete, a directory removed: nine changes) under
    // the given variables; answers the child's exit status.
    int job(const char* killAt, const std::string& countFile, const std::string& traceFile) {
        std::fflush(nullptr);  // the child's exit must not print what the parent holds
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (killAt) ::setenv("OMAIL_KILL_AT", killAt, 1);
            if (!countFile.empty()) ::setenv("OMAIL_WRITE_COUNT", countFile.c_str(), 1);
            if (!traceFile.empty()) ::setenv("OMAIL_WRITE_TRACE", traceFile.c_str(), 1);
            dos::restartChangeCounter();
            uint16_t h = 0, n = 0;
            if (dos::create("T:\\A.DAT", 0, &h)) ::_exit(10);
            for (int i = 0; i < 5; ++i)
                if (dos::write(h, "x", 1, &n) || n != 1) ::_exit(11);
            dos::close(h);
            if (dos::rename("T:\\A.DAT", "T:\\B.DAT")) ::_exit(12);
            if (dos::create("T:\\C.DAT", 0, &h)) ::_exit(13);
            dos::close(h);
            if (dos::replace("T:\\C.DAT", "T:\\B.DAT")) ::_exit(14);
            if (dos::create("T:\\D.DAT", 0, &h)) ::_exit(15);
            dos::close(h);
            if (dos::unlink("T:\\D.DAT")) ::_exit(16);
            if (dos::mkdir("T:\\SUB") || dos::rmdir("T:\\SUB")) ::_exit(17);
            // The variables are gone: a program started now counts afresh.
            if (std::getenv("OMAIL_KILL_AT") || std::getenv("OMAIL_WRITE_COUNT")) ::_exit(18);
            std::exit(dos::changesCounted() == 9 ? 0 : 19);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(DosCount, StopsAtTheNthChange) {
    struct Case {
        const char* killAt;
        int status;
        std::string a, b;  // what A.DAT and B.DAT hold after ("-" missing)
    };
    const Case cases[] = {
        {nullptr, 0, "-", ""},  // B.DAT replaced by the empty C.DAT
        {"0", 0, "-", ""},
        {"1", dos::kKillStatus, "", "-"},
        {"4", dos::kKillStatus, "xxx", "-"},
        {"6", dos::kKillStatus, "xxxxx", "-"},  // before the rename
        {"7", dos::kKillStatus, "-", "xxxxx"},  // before the replace
        {"10", 0, "-", ""},                     // past the last change
        {"junk", 0, "-", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.killAt ? c.killAt : "unset");
        for (const char* name : {"A.DAT", "B.DAT", "C.DAT", "D.DAT"}) std::filesystem::remove(host(name));
        EXPECT_EQ(job(c.killAt, "", ""), c.status);
        EXPECT_EQ(hostExists("A.DAT") ? get("A.DAT") : "-", c.a);
        EXPECT_EQ(hostExists("B.DAT") ? get("B.DAT") : "-", c.b);
    }
}

TEST_F(DosCount, CountsAndTracesEachChange) {
    const std::string count = root + "/count.txt", trace = root + "/trace.txt";
    ASSERT_EQ(job(nullptr, count, trace), 0);
    EXPECT_EQ(get("count.txt"), "9\n");
    const std::string t = get("trace.txt");
    for (const std::string& line : {"1 write " + root + "/A.DAT\n", "6 rename " + root + "/B.DAT\n",
                                    "7 replace " + root + "/B.DAT\n", "8 unlink " + root + "/D.DAT\n",
                                    "9 rmdir " + root + "/SUB\n"}) {
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
    }
    // The trace of a stopped process ends with the change it stopped at.
    std::filesystem::remove(host("trace.txt"));
    for (const char* name : {"A.DAT", "B.DAT"}) std::filesystem::remove(host(name));
    ASSERT_EQ(job("3", "", trace), dos::kKillStatus);
    const std::string stopped = get("trace.txt");
    EXPECT_NE(stopped.find("3 write "), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("4 "), std::string::npos) << stopped;
}

}  // namespace
