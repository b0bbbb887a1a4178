// Body parts stored chunk by chunk: the chunks of one part gather in the
// writer's process and reach the root whole, at the part's end or at the
// writer's next call, and what other processes see or change meanwhile.
#include "pko_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

using namespace pko;

constexpr size_t kQ = kLargeChunk;

// Runs `body` in a child process acting as another program on the root
// (no sessions or kept messages of this one); its exit status, 0 when
// every check there held.
int inOtherProcess(const std::function<int()>& body) {
    pid_t kid = ::fork();
    if (kid == 0) {
        pko::resetProcessState();
        ::_exit(body());
    }
    int status = 0;
    if (kid < 0 || ::waitpid(kid, &status, 0) != kid || !WIFEXITED(status)) return 99;
    return WEXITSTATUS(status);
}

// The size of a part as a fresh session of `user` reads it; -1 when it
// cannot be read, -2 for a part never stored.
long partSize(const char* user, const char* folder, const std::string& id, uint16_t part) {
    uint16_t rev = 0, s = 0;
    if (PkoStartMailSession(user, "MAILSVC@Servers@Net", rev, s) != kOk) return -1;
    uint8_t buf[kLargeChunk];
    uint16_t n = 0;
    long size = 0;
    for (uint16_t k = 0;; ++k) {
        Result r = PkoGetMailBodyPart2(s, user, folder, id, part, buf, k, n);
        if (r == kNoBodyPart) {
            size = -2;
            break;
        }
        if (r != kOk) {
            size = -1;
            break;
        }
        size += n;
        if (n < kQ) break;
    }
    PkoEndMailSession(s);
    return size;
}

std::string chunkOf(char c) { return std::string(kQ, c); }

class PkoPartStore : public PkoRoot {
protected:
    uint16_t s_ = 0;
    std::string id_;
    void SetUp() override {
        PkoRoot::SetUp();
        if (HasFatalFailure()) return;
        std::vector<std::string> ids;
        ASSERT_EQ(adminDeliver(kBob, {kAnn}, {}, "Parts", "text", &ids), kOk);
        ASSERT_EQ(ids.size(), 1u);
        id_ = ids[0];
        s_ = start(kAnn);
        ASSERT_EQ(PkoCreateMailFolder(s_, kAnn, "Projects"), kOk);
    }
    Result store(uint16_t part, const std::string& bytes, uint16_t chunk, const char* folder = "General") {
        return PkoStoreMailBodyPart2(s_, kAnn, folder, id_, part, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<uint16_t>(bytes.size()), chunk, 1, 0);
    }
    std::string readPart(uint16_t part, const char* folder = "General") {
        std::string out;
        uint8_t buf[kLargeChunk];
        for (uint16_t k = 0;; ++k) {
            uint16_t n = 0;
            if (PkoGetMailBodyPart2(s_, kAnn, folder, id_, part, buf, k, n) != kOk) return "(unreadable)";
            out.append(reinterpret_cast<char*>(buf), n);
            if (n < kQ) return out;
        }
    }
};

// What another process sees of a part while its writer stores full chunks,
// and after the writer's next call: the message as it was, then all of it.
TEST_F(PkoPartStore, OtherProcessesSeeWholeMessages) {
    for (uint16_t k = 0; k < 3; ++k) ASSERT_EQ(store(1, chunkOf(char('a' + k)), k), kOk);
    EXPECT_EQ(inOtherProcess([&] { return partSize(kAnn, "General", id_, 1) == -2 ? 0 : 1; }), 0)
        << "before the writer's next call the part is as it was";
    uint32_t size = 0;
    ASSERT_EQ(PkoGetMailBodyPartSize(s_, kAnn, "General", id_, 1, size), kOk);
    EXPECT_EQ(size, 3 * kQ);
    EXPECT_EQ(inOtherProcess([&] { return partSize(kAnn, "General", id_, 1) == long(3 * kQ) ? 0 : 1; }), 0)
        << "after it the whole part is there";

    // A short chunk ends the part and is written at once.
    ASSERT_EQ(store(2, "end", 0), kOk);
    EXPECT_EQ(inOtherProcess([&] { return partSize(kAnn, "General", id_, 2) == 3 ? 0 : 1; }), 0);
    EXPECT_EQ(readPart(1), chunkOf('a') + chunkOf('b') + chunkOf('c'));
}

// Calls of any kind in the writer's process see the chunks it stored:
// administration calls, calls on another root, a new session.
TEST_F(PkoPartStore, EveryLaterCallSeesTheChunks) {
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::string otherRoot = dir_ + "/net2";
    ASSERT_EQ(adminCreateRoot(otherRoot), kOk);
    setRootForTest(root_);
    const Case cases[] = {
        {"an administration call", [] {
             std::vector<std::string> lines;
             adminListDirectory(lines);
         }},
        {"a call on another root", [&] {
             setRootForTest(otherRoot);
             std::vector<std::string> lines;
             adminListDirectory(lines);
             setRootForTest(root_);
         }},
        {"the session's end", [&] { ASSERT_EQ(PkoEndMailSession(s_), kOk); s_ = start(kAnn); }},
    };
    char fill = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(store(1, chunkOf(fill), 0), kOk);
        ASSERT_EQ(store(1, chunkOf(fill), 1), kOk);
        c.call();
        EXPECT_EQ(inOtherProcess([&] {
                      return partSize(kAnn, "General", id_, 1) == long(2 * kQ) ? 0 : 1;
                  }),
                  0);
        EXPECT_EQ(readPart(1), chunkOf(fill) + chunkOf(fill));
        ++fill;
    }
}

// Another process changes the message between two chunks: its change and
// the chunks both stay, as they would with every chunk written at once.
TEST_F(PkoPartStore, ChangesOfOtherProcessesBetweenChunksStay) {
    ASSERT_EQ(store(1, chunkOf('a'), 0), kOk);
    ASSERT_EQ(store(1, chunkOf('b'), 1), kOk);
    ASSERT_EQ(inOtherProcess([&] { return adminSetMessageStatus(kAnn, id_, '2') == kOk ? 0 : 1; }), 0);
    ASSERT_EQ(store(1, "tail", 2), kOk);
    EXPECT_EQ(readPart(1), chunkOf('a') + chunkOf('b') + "tail");
    std::vector<std::string> lines;
    ASSERT_EQ(adminShowMessage(kAnn, id_, lines), kOk);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(", kind 2"), std::string::npos) << "the other process's status stays: " << lines[0];

    // Moved meanwhile: the chunks stored before stay with the message, the
    // next chunk for the old folder finds no message there.
    ASSERT_EQ(store(2, chunkOf('c'), 0), kOk);
    ASSERT_EQ(inOtherProcess([&] {
                  uint16_t rev = 0, s = 0;
                  if (PkoStartMailSession(kAnn, "MAILSVC@Servers@Net", rev, s) != kOk) return 1;
                  return PkoMoveMailMsg(s, kAnn, "General", id_, "Projects") == kOk ? 0 : 2;
              }),
              0);
    EXPECT_EQ(store(2, chunkOf('d'), 1), kNotFound);
    EXPECT_EQ(readPart(2, "Projects"), chunkOf('c'));

    // Removed meanwhile: it stays removed.
    ASSERT_EQ(store(3, chunkOf('e'), 0, "Projects"), kOk);
    ASSERT_EQ(inOtherProcess([&] {
                  uint16_t rev = 0, s = 0;
                  if (PkoStartMailSession(kAnn, "MAILSVC@Servers@Net", rev, s) != kOk) return 1;
                  return PkoShredMailMsg(s, kAnn, "Projects", id_) == kOk ? 0 : 2;
              }),
              0);
    EXPECT_EQ(store(3, chunkOf('f'), 1, "Projects"), kNotFound);
    uint32_t size = 0;
    EXPECT_EQ(PkoGetMailBodyPartSize(s_, kAnn, "Projects", id_, 3, size), kNotFound);
    EXPECT_EQ(list(s_, kAnn, "Projects").size(), 0u);
}

// A reader reading chunk by chunk sees a part that another process wrote
// again between two of its reads.
TEST_F(PkoPartStore, ReadersSeeRewritesOfOtherProcesses) {
    ASSERT_EQ(store(1, chunkOf('a'), 0), kOk);
    ASSERT_EQ(store(1, "rest", 1), kOk);
    EXPECT_EQ(readPart(1), chunkOf('a') + "rest");
    ASSERT_EQ(inOtherProcess([&] {
                  uint16_t rev = 0, s = 0;
                  if (PkoStartMailSession(kAnn, "MAILSVC@Servers@Net", rev, s) != kOk) return 1;
                  const std::string z = chunkOf('z');
                  return PkoStoreMailBodyPart2(s, kAnn, "General", id_, 1, reinterpret_cast<const uint8_t*>(z.data()),
                                               10, 0, 1, 0) == kOk ? 0 : 2;
              }),
              0);
    EXPECT_EQ(readPart(1), std::string(10, 'z'));
}

// Refused chunks change nothing: a part never stored stays never stored.
TEST_F(PkoPartStore, RefusedChunksChangeNothing) {
    const std::string big(kQ + 1, 'x');
    struct Case {
        const char* what;
        uint16_t part;
        std::string bytes;
        uint16_t chunk;
    };
    const Case cases[] = {
        {"a gap", 4, "abc", 1},
        {"longer than a chunk", 4, big, 0},
        {"no such part", 11, "abc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(store(c.part, c.bytes, c.chunk), kBadArgument);
        uint8_t buf[kLargeChunk];
        uint16_t n = 0;
        EXPECT_EQ(PkoGetMailBodyPart2(s_, kAnn, "General", id_, 4, buf, 0, n), kNoBodyPart);
        EXPECT_EQ(inOtherProcess([&] { return partSize(kAnn, "General", id_, 4) == -2 ? 0 : 1; }), 0);
    }
}

}  // namespace
