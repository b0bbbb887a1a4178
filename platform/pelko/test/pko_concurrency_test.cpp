// Two processes against one root at once: nothing lost, nothing half-written.
#include "pko_fixture.h"

#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace pko;

// Makes each message body reproducible from its writer and number, so the reading process can
// compare a body it finds with a freshly built one. The line is doubled until it has at least 5000
// bytes: "writer 0 message 0" with its newline is 19 bytes and ends at 9728, while a two-digit
// number gives 20 bytes and ends at 5120.
std::string bodyFor(int writer, int i) {
    // Long enough to span several chunks, and different for every message.
    std::string t = "writer " + std::to_string(writer) + " message " + std::to_string(i) + "\n";
    while (t.size() < 5000) t += t;
    return t;
}

TEST_F(PkoRoot, TwoProcessesShareOneRoot) {
    const int kEach = 40;
    pid_t kids[2];
    for (int w = 0; w < 2; ++w) {
        kids[w] = ::fork();
        ASSERT_GE(kids[w], 0);
        if (kids[w] == 0) {
            // The fork copied the parent's memory, library state included, so the child drops that
            // state before its first call.
            pko::resetProcessState();
            int bad = 0;
            const char* me = w == 0 ? kAnn : kBob;
            uint16_t rev = 0, s = 0;
            if (PkoStartMailSession(me, "MAILSVC@Servers@Net", rev, s) != kOk) ::_exit(10);
            for (int i = 0; i < kEach; ++i) {
                std::string id;
                std::string text = bodyFor(w, i);
                bad += PkoInitNewMailEnvelope(s, id) != kOk;
                bad += PkoStoreMailRecipient(s, id, 1, kCarol) != kOk;
                ClassicEnvelope env{};
                bad += PkoStoreMailEnvelope(s, me, "General", id, env) != kOk;
                // Part k starts at k * kLargeChunk and the last one carries the remainder, which
                // is an empty part when the length is an exact multiple.
                for (uint16_t k = 0; k * kLargeChunk <= text.size(); ++k) {
                    size_t len = std::min(kLargeChunk, text.size() - k * kLargeChunk);
                    bad += PkoStoreMailBodyPart2(s, me, "General", id, 0,
                                                 reinterpret_cast<const uint8_t*>(text.data()) + k * kLargeChunk,
                                                 static_cast<uint16_t>(len), k, 1, 0) != kOk;
                }
                bad += PkoSendMailMsg(s, me, "General", id) != kOk;
                bad += PkoShredMailMsg(s, me, "General", id) != kOk;
                bad += PkoReleaseMailEnvelope(s, id) != kOk;
            }
            ::_exit(bad == 0 ? 0 : 1);
        }
    }
    // Meanwhile this process reads Carol's mailbox: whatever it can see is whole.
    uint16_t s = start(kCarol);
    int rounds = 0;
    size_t seen = 0;
    auto check = [&] {
        auto msgs = list(s, kCarol);
        for (auto& e : msgs) {
            std::string t = text(s, kCarol, "General", e.id);
            ASSERT_GE(t.size(), 5000u) << e.id;
            // The text names its own writer (the digit at index 7) and number, so the expected
            // body can be rebuilt. The length check above keeps the index in range.
            int w = t[7] - '0';
            int i = std::stoi(t.substr(t.find("message ") + 8));
            ASSERT_EQ(t, bodyFor(w, i)) << e.id;
        }
        seen = msgs.size();
    };
    while (seen < size_t(2 * kEach) && rounds < 100000) {
        ++rounds;
        check();
        // An ASSERT inside the lambda only returns from the lambda, so the loop has to ask for the
        // failure itself.
        if (HasFatalFailure()) break;
        int status = 0;
        if (::waitpid(kids[0], &status, WNOHANG) != 0 && ::waitpid(kids[1], &status, WNOHANG) != 0) break;
    }
    for (pid_t k : kids) {
        int status = 0;
        ::waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";
    }
    check();
    auto msgs = list(s, kCarol);
    ASSERT_EQ(msgs.size(), size_t(2 * kEach));
    // Sets drop duplicates, so 80 ids and 80 texts from 80 messages mean that no body came twice.
    std::set<std::string> ids, texts;
    for (auto& e : msgs) {
        ids.insert(e.id);
        texts.insert(text(s, kCarol, "General", e.id));
    }
    EXPECT_EQ(ids.size(), size_t(2 * kEach));
    EXPECT_EQ(texts.size(), size_t(2 * kEach)) << "every message once";
}

}  // namespace
