// A message update that fails at every write in turn, and a writer process
// killed at every write in turn: the old message always survives and the
// store always opens again.
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "msf_test_util.h"

namespace {

class MsfFault : public MsfDrive {
  protected:
    FolderId folder = 0;
    uint32_t uid = 0;

    void SetUp() override {
        MsfDrive::SetUp();
        ASSERT_EQ(msfInit(), 0);
        ASSERT_EQ(msfCreateFolder(PText("Inbox").b, &folder), 0);
        uid = newMessage(folder, 10, false, 100);
        newMessage(folder, 5, true, 50);
    }
    StatusCode update(int32_t n) {
        MsfMessage m;
        m.folder = folder;
        m.uid = uid;
        StatusCode st = msfReadMessage(&m);
        if (st) return st;
        AttrValue v;
        valSetLong(&v, n);
        msfMsgSet(&m, 1, v);
        valSetBool(&v, true);
        msfMsgSet(&m, kMsfAttrRead, v);
        // A long text makes the summary outgrow its slot: the entry is appended.
        std::string big(200, 'x');
        valSetLongText(&v, big.data(), big.size());
        msfMsgSet(&m, 92, v);
        return msfWriteMessage(&m);
    }
    // The store opens, the folder lists both messages and the message holds
    // one of the two values.
    void expectConsistent(int32_t oldValue, int32_t newValue) {
        ASSERT_EQ(msfInit(), 0);
        MsfFolder* f = nullptr;
        ASSERT_EQ(msfOpenFolder(folder, &f), 0);
        EXPECT_EQ(f->messages.size(), 2u);
        int32_t v = longOf(folder, uid);
        EXPECT_TRUE(v == oldValue || v == newValue) << v;
        EXPECT_EQ(longOf(folder, 2), 5);
        EXPECT_FALSE(hostExists(msgFile(folder, uid) + ".tmp"));
    }
};

TEST_F(MsfFault, EveryFailedWriteKeepsTheOldMessage) {
    int failures = 0;
    for (int n = 1; n < 200; ++n) {
        dos::TestFaults faults;
        faults.failWriteAt = n;
        dos::setTestFaults(faults);
        StatusCode st = update(11);
        dos::setTestFaults(dos::TestFaults{});
        if (st == 0) break;
        ++failures;
        EXPECT_EQ(longOf(folder, uid), 10) << "write " << n;
        msfTerm();
        expectConsistent(10, 10);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(longOf(folder, uid), 11);
}

int gWritesLeft = 0;
StatusCode dyingWrite(FileNumber* file, void* buffer, uint16_t count, uint16_t* written) {
    if (--gWritesLeft == 0) _exit(3);  // killed here, nothing more reaches the disk
    return fstrDefaultFileOps()->write(file, buffer, count, written);
}

TEST_F(MsfFault, WriterKilledAtEveryWriteLeavesAConsistentStore) {
    msfTerm();
    bool completed = false;
    for (int n = 1; n < 200 && !completed; ++n) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (msfInit()) _exit(2);
            static FstrFileOps ops = *fstrDefaultFileOps();
            ops.write = dyingWrite;
            gWritesLeft = n;
            fstrSetFileOps(&ops);
            StatusCode st = update(11);
            fstrSetFileOps(nullptr);
            msfTerm();
            _exit(st == 0 ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 3) << code;
        completed = code == 0;
        // A stale temporary file of the killed writer is no message.
        std::filesystem::remove(host(msgFile(folder, uid) + ".tmp"));
        expectConsistent(10, 11);
        if (HasFatalFailure()) return;
        if (completed) {
            EXPECT_EQ(longOf(folder, uid), 11);
        }
        msfTerm();
    }
    EXPECT_TRUE(completed);
}

// A writer adding a message, stopped at every change it makes (renames
// included): every message the folder lists reads, the new one is listed
// whole or not at all.
TEST_F(MsfFault, AdderStoppedAtEveryChangeListsOnlyMessagesThatRead) {
    msfTerm();
    bool completed = false;
    for (int n = 1; n < 200 && !completed; ++n) {
        SCOPED_TRACE(n);
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("OMAIL_KILL_AT", std::to_string(n).c_str(), 1);
            dos::restartChangeCounter();
            if (msfInit()) _exit(2);
            newMessage(folder, 77, false, 70);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == dos::kKillStatus) << code;
        completed = code == 0;
        ASSERT_EQ(msfInit(), 0);
        MsfFolder* f = nullptr;
        ASSERT_EQ(msfOpenFolder(folder, &f), 0);
        const size_t listed = f->messages.size();
        EXPECT_TRUE(listed == 2 || listed == 3) << listed;
        std::vector<uint32_t> uids;
        for (const auto& e : f->messages) uids.push_back(e.uid);
        for (uint32_t u : uids) EXPECT_NE(longOf(folder, u), -1) << "message " << u;
        if (completed) {
            EXPECT_EQ(listed, 3u);
        }
        // The next store starts from the two messages again.
        for (uint32_t u : uids)
            if (u != uid && u != 2) {
                EXPECT_EQ(msfDeleteMessage(u, folder), 0);
            }
        msfTerm();
    }
    EXPECT_TRUE(completed);
}

// A run stopped after it was handed a uid (the index header holds the new
// counter) but before the root file took it: the next run must not hand
// out the same uid, whose side files the stopped run may have left.
TEST_F(MsfFault, UidHandedOutBeforeAStopIsNotHandedOutAgain) {
    msfTerm();
    for (int taken = 1; taken <= 3; ++taken) {
        SCOPED_TRACE(taken);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            if (msfInit()) _exit(2);
            uint32_t last = 0;
            for (int i = 0; i < taken; ++i)
                if (msfNewMessageId(folder, &last)) _exit(3);
            if (::write(pipeFds[1], &last, sizeof last) != sizeof last) _exit(4);
            _exit(0);  // stopped: nothing more written
        }
        ::close(pipeFds[1]);
        uint32_t childLast = 0;
        ASSERT_EQ(::read(pipeFds[0], &childLast, sizeof childLast), static_cast<ssize_t>(sizeof childLast));
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(msfInit(), 0);
        uint32_t next = 0;
        ASSERT_EQ(msfNewMessageId(folder, &next), 0);
        EXPECT_GT(next, childLast);
        msfTerm();
    }
}

}  // namespace
