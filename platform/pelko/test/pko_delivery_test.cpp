// A delivery is all or nothing: stopped at any of its changes, every
// recipient holds the message once or not at all, and the next call of any
// program finishes it. Submission records tell a stopped sender whether its
// message went out.
#include "pko_fixture.h"
#include "pkoint.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#if __has_include("dosfs.h")
#include "dosfs.h"
#define PKO_TEST_COUNTER 1
#endif

namespace {

using namespace pko;

class PkoDelivery : public PkoRoot {
protected:
    void SetUp() override {
        PkoRoot::SetUp();
        ASSERT_EQ(adminAddList("Team@Sales@Acme", {kAnn, kBob, kCarol}), kOk);
    }

    // A stored envelope from Ann to Bob and the team (Ann, Bob, Carol: each
    // once) and a name nobody holds, ready to send.
    std::string prepare(uint16_t s, const std::string& subject) {
        std::string id;
        EXPECT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
        for (const char* to : {kBob, "Team@Sales@Acme", "Nobody@Sales@Acme"})
            EXPECT_EQ(PkoStoreMailRecipient(s, id, 1, to), kOk);
        ClassicEnvelope env{};
        std::memcpy(env.data() + 128, subject.data(), subject.size());
        env[449] = 'N';
        EXPECT_EQ(PkoStoreMailEnvelope(s, kAnn, "General", id, env), kOk);
        return id;
    }

    // How many messages of `subject` in the user's "General".
    size_t count(const char* user, const std::string& subject) {
        uint16_t s = start(user);
        size_t n = 0;
        for (const MsgListEntry& e : list(s, user))
            if (field(s, user, "General", e.id, "+8S0001") == subject) ++n;
        EXPECT_EQ(PkoEndMailSession(s), kOk);
        return n;
    }
};

#ifdef PKO_TEST_COUNTER
// Runs the send of a prepared envelope in a child stopped before its Nth
// change of the root; its exit status (dos::kKillStatus when stopped).
int sendStoppedAt(const char* user, const std::string& id, uint64_t n) {
    std::fflush(nullptr);
    const pid_t kid = ::fork();
    if (kid == 0) {
        pko::resetProcessState();
        ::setenv("OMAIL_KILL_AT", std::to_string(n).c_str(), 1);
        dos::restartChangeCounter();
        uint16_t rev = 0, s = 0;
        if (PkoStartMailSession(user, "MAILSVC@Servers@Net", rev, s) != kOk) ::_exit(20);
        ::_exit(PkoSendMailMsg(s, user, "General", id) == kOk ? 0 : 21);
    }
    int status = 0;
    if (kid < 0 || ::waitpid(kid, &status, 0) != kid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(PkoDelivery, AStopAtAnyChangeDeliversToAllOrNoneAndTheNextCallFinishesIt) {
    // The changes of one whole send, counted in a child that is not stopped.
    uint64_t total = 0;
    {
        uint16_t s = start(kAnn);
        const std::string id = prepare(s, "counted");
        std::fflush(nullptr);
        const pid_t kid = ::fork();
        if (kid == 0) {
            pko::resetProcessState();
            ::unsetenv("OMAIL_KILL_AT");
            dos::restartChangeCounter();
            uint16_t rev = 0, t = 0;
            if (PkoStartMailSession(kAnn, "MAILSVC@Servers@Net", rev, t) != kOk) ::_exit(200);
            const uint64_t before = dos::changesCounted();
            if (PkoSendMailMsg(t, kAnn, "General", id) != kOk) ::_exit(201);
            ::_exit(static_cast<int>(std::min<uint64_t>(dos::changesCounted() - before, 150)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        ASSERT_TRUE(WIFEXITED(status));
        total = static_cast<uint64_t>(WEXITSTATUS(status));
        ASSERT_GT(total, 5u);
        ASSERT_LT(total, 150u);
        EXPECT_EQ(PkoEndMailSession(s), kOk);
    }
    size_t none = 0;
    bool finished = false;
    for (uint64_t n = 1; n <= total + 1 && !finished; ++n) {
        SCOPED_TRACE(n);
        const std::string subject = "stop " + std::to_string(n);
        uint16_t s = start(kAnn);
        const std::string id = prepare(s, subject);
        EXPECT_EQ(PkoEndMailSession(s), kOk);
        // The child's session start changes nothing: its Nth change is the
        // send's.
        const int st = sendStoppedAt(kAnn, id, n);
        ASSERT_TRUE(st == dos::kKillStatus || st == 0) << st;
        finished = st == 0;
        // What the root shows right after the stop, before any call finishes
        // the delivery: read from the files, as no call may look.
        const std::string boxes = root_ + "/mail";
        auto filed = [&](const char* user) {
            size_t k = 0;
            const std::string m = boxes + "/" + [&] {
                std::string h;
                static const char* d = "0123456789abcdef";
                std::string key = user;
                for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                for (unsigned char c : key) { h += d[c >> 4]; h += d[c & 15]; }
                return h;
            }() + "/m";
            for (const auto& e : std::filesystem::directory_iterator(m)) {
                const std::string name = e.path().filename().string();
                if (name.find(".tmp.") != std::string::npos) continue;
                std::ifstream in(e.path(), std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)), {});
                if (bytes.find(subject + '\0') != std::string::npos && bytes.find("General") != std::string::npos &&
                    name != id)
                    ++k;
            }
            return k;
        };
        const size_t bob = filed(kBob), carol = filed(kCarol);
        EXPECT_LE(bob, 1u);
        EXPECT_LE(carol, 1u);
        // The next call of anyone finishes a recorded delivery: every
        // recipient once, Ann her copy through the list (beside the sent
        // message itself) and one report of the unknown name. A stop before
        // the record delivered nothing, and a send again delivers all.
        auto reports = [&] {
            size_t k = 0;
            uint16_t a = start(kAnn);
            for (const MsgListEntry& e : list(a, kAnn))
                if (e.msgClass == 'U' && field(a, kAnn, "General", e.id, "+8S0001") == "Undeliverable: " + subject)
                    ++k;
            EXPECT_EQ(PkoEndMailSession(a), kOk);
            return k;
        };
        const size_t got = count(kBob, subject);
        EXPECT_FALSE(std::filesystem::exists(root_ + "/delivery"));
        EXPECT_EQ(count(kCarol, subject), got);
        EXPECT_EQ(count(kAnn, subject), got + 1);
        EXPECT_EQ(reports(), got);
        if (got == 0) {
            ++none;
            uint16_t a = start(kAnn);
            EXPECT_EQ(PkoSendMailMsg(a, kAnn, "General", id), kOk);
            EXPECT_EQ(PkoEndMailSession(a), kOk);
        }
        EXPECT_EQ(count(kBob, subject), 1u);
        EXPECT_EQ(count(kCarol, subject), 1u);
        EXPECT_EQ(count(kAnn, subject), 2u);
        EXPECT_EQ(reports(), 1u);
        uint16_t a = start(kAnn);
        // The sent message stays Ann's own, stamped with her as its sender.
        EXPECT_EQ(field(a, kAnn, "General", id, "-6S0203"), kAnn);
        EXPECT_EQ(PkoEndMailSession(a), kOk);
    }
    // The last point is past the send's end; some stops fell before the
    // record, most after it.
    EXPECT_TRUE(finished);
    EXPECT_GT(none, 0u);
    EXPECT_LT(none, total);
}
#endif

TEST_F(PkoDelivery, ARecordLeftByAStoppedCallIsFinishedByTheNextOne) {
    // fixtures/make_delivery_fixture.py: Ann's message to Bob and Carol,
    // the copies' ids taken, none filed.
    std::ifstream in("fixtures/delivery/record.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(bytes.empty());
    detail::DeliveryRecord d;
    ASSERT_TRUE(detail::decodeDelivery(bytes, d));
    EXPECT_EQ(detail::encodeDelivery(d), bytes);
    ASSERT_EQ(d.copies.size(), 2u);
    EXPECT_EQ(d.copies[1].first, kCarol);
    EXPECT_EQ(d.arrived, 800000100u);
    {
        std::ofstream(root_ + "/delivery", std::ios::binary) << bytes;
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (auto [user, id] : {std::pair{kBob, "M00000000006"}, std::pair{kCarol, "M00000000007"}}) {
            uint16_t s = start(user);
            const std::vector<MsgListEntry> got = list(s, user);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].id, id);
            EXPECT_EQ(got[0].kind, '1');
            EXPECT_EQ(field(s, user, "General", id, "+8S0001"), "Filed at last");
            EXPECT_EQ(text(s, user, "General", id), "Hello both");
            EXPECT_EQ(PkoEndMailSession(s), kOk);
        }
        EXPECT_FALSE(std::filesystem::exists(root_ + "/delivery"));
        // Nothing was kept of the sent message (no keep-owner): Ann has nothing.
        uint16_t a = start(kAnn);
        EXPECT_TRUE(list(a, kAnn).empty());
        EXPECT_EQ(PkoEndMailSession(a), kOk);
        // The same record again (a stop after the copies, before its
        // removal) files nothing twice.
        std::ofstream(root_ + "/delivery", std::ios::binary) << bytes;
    }
    // A new message takes an id past the filed copies'.
    uint16_t a = start(kAnn);
    std::string next;
    ASSERT_EQ(PkoInitNewMailEnvelope(a, next), kOk);
    EXPECT_GT(next, std::string("M00000000007"));
    EXPECT_EQ(PkoEndMailSession(a), kOk);
}

TEST_F(PkoDelivery, ADamagedRecordIsKeptAsideAndTheNetworkGoesOn) {
    for (const std::string& bytes : {std::string(), std::string("PKOD"), std::string("PKOD\x01\x00garbage", 13)}) {
        {
            std::ofstream(root_ + "/delivery", std::ios::binary) << bytes;
        }
        uint16_t s = start(kBob);
        EXPECT_NE(s, 0);
        EXPECT_FALSE(std::filesystem::exists(root_ + "/delivery"));
        EXPECT_TRUE(std::filesystem::exists(root_ + "/delivery.bad"));
        EXPECT_EQ(PkoEndMailSession(s), kOk);
        std::filesystem::remove(root_ + "/delivery.bad");
    }
}

TEST_F(PkoDelivery, SubmissionRecordsFollowTheirEnvelope) {
    uint16_t s = start(kAnn);
    std::string id, found;
    uint16_t state = 9;
    // Keys the service refuses; a record of an envelope that is not there.
    for (const char* bad : {"", "a b", "tab\tkey", "K/..", "ä"})
        EXPECT_EQ(PkoRecordMailSubmission(s, bad, "M00000000001"), kBadArgument) << bad;
    EXPECT_EQ(PkoRecordMailSubmission(s, "K1", "M99999999999"), kNotFound);
    EXPECT_EQ(PkoFindMailSubmission(s, "K1", found, state), kNotFound);
    EXPECT_EQ(PkoForgetMailSubmission(s, "K1"), kNotFound);

    // Recorded, not sent: forgetting it takes the stored envelope too.
    id = prepare(s, "never sent");
    ASSERT_EQ(PkoRecordMailSubmission(s, "K1", id), kOk);
    ASSERT_EQ(PkoFindMailSubmission(s, "K1", found, state), kOk);
    EXPECT_EQ(found, id);
    EXPECT_EQ(state, kSubmissionNotSent);
    EXPECT_EQ(PkoForgetMailSubmission(s, "K1"), kOk);
    EXPECT_EQ(PkoFindMailSubmission(s, "K1", found, state), kNotFound);
    EXPECT_TRUE(list(s, kAnn).empty());
    EXPECT_EQ(count(kBob, "never sent"), 0u);

    // Sent: the record says so, and whether the sender's copy is still in
    // "General"; forgetting a sent one leaves the message alone.
    id = prepare(s, "sent once");
    ASSERT_EQ(PkoRecordMailSubmission(s, "K2", id), kOk);
    ASSERT_EQ(PkoRecordMailSubmission(s, "K2b", id), kOk);
    ASSERT_EQ(PkoSendMailMsg(s, kAnn, "General", id), kOk);
    for (const char* key : {"K2", "K2b"}) {
        ASSERT_EQ(PkoFindMailSubmission(s, key, found, state), kOk);
        EXPECT_EQ(found, id);
        EXPECT_EQ(state, kSubmissionCopyLeft);
    }
    ASSERT_EQ(PkoShredMailMsg(s, kAnn, "General", id), kOk);
    ASSERT_EQ(PkoFindMailSubmission(s, "K2", found, state), kOk);
    EXPECT_EQ(state, kSubmissionSent);
    EXPECT_EQ(PkoForgetMailSubmission(s, "K2"), kOk);
    EXPECT_EQ(count(kBob, "sent once"), 1u);

    // Records are the login's own: another user never sees them.
    uint16_t b = start(kBob);
    EXPECT_EQ(PkoFindMailSubmission(b, "K2b", found, state), kNotFound);
    EXPECT_EQ(PkoEndMailSession(b), kOk);

    // The newest 64 are kept.
    for (int i = 0; i < 70; ++i) {
        std::string draft;
        ASSERT_EQ(PkoInitNewMailEnvelope(s, draft), kOk);
        ASSERT_EQ(PkoRecordMailSubmission(s, "N" + std::to_string(i), draft), kOk);
    }
    EXPECT_EQ(PkoFindMailSubmission(s, "N5", found, state), kNotFound);
    EXPECT_EQ(PkoFindMailSubmission(s, "N6", found, state), kOk);
    EXPECT_EQ(PkoFindMailSubmission(s, "N69", found, state), kOk);
    EXPECT_EQ(PkoEndMailSession(s), kOk);
}

}  // namespace
