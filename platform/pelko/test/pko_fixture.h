// A fresh network root per test, with an injected clock.
#pragma once

#include "pko.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// Gives each test a network root of its own under a new temporary directory, with three users and
// a clock that moves only when the test changes clock_. SetUp clears the process state and sets
// root and clock before it creates the root, and TearDown undoes this before it deletes the
// directory. The helpers wrap the usual sequences of calls: start opens a session, send files and
// delivers a message, and list, text and field read back what arrived.
class PkoRoot : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/pkoXXXXXX";
        // mkdtemp writes the chosen name over the six X characters, so base must be a writable
        // string and is read only afterwards.
        ASSERT_NE(::mkdtemp(base.data()), nullptr);
        dir_ = base;
        root_ = dir_ + "/net";
        pko::resetProcessState();
        pko::setRootForTest(root_);
        clock_ = 800000000;
        // The lambda reads clock_ at each call, so a test moves time with a plain "clock_ += 60".
        pko::setClockForTest([this] { return clock_; });
        ASSERT_EQ(pko::adminCreateRoot(root_), pko::kOk);
        for (const char* u : {kAnn, kBob, kCarol}) ASSERT_EQ(pko::adminAddUser(u, ""), pko::kOk);
    }
    void TearDown() override {
        pko::resetProcessState();
        pko::setRootForTest("");
        // The clock lambda holds this object's address and must be gone before the object is.
        pko::setClockForTest(nullptr);
        std::filesystem::remove_all(dir_);
    }

    uint16_t start(const char* user) {
        uint16_t rev = 0, s = 0;
        // EXPECT is used because ASSERT cannot leave a function that returns a value. If the start
        // fails, the helper still returns what s holds.
        EXPECT_EQ(pko::PkoStartMailSession(user, "MAILSVC@Servers@Net", rev, s), pko::kOk);
        return s;
    }

    // Builds and sends a message the way the transport does: a new envelope
    // in "General", its recipients, the envelope, the text part, the send.
    std::string send(uint16_t s, const char* user,
                     const std::vector<std::pair<uint8_t, std::string>>& to,
                     const std::string& subject, const std::string& text) {
        std::string id;
        EXPECT_EQ(pko::PkoInitNewMailEnvelope(s, id), pko::kOk);
        for (auto& [k, n] : to) EXPECT_EQ(pko::PkoStoreMailRecipient(s, id, k, n), pko::kOk);
        pko::ClassicEnvelope env{};
        // At most 63 bytes go to offsets 128 to 190. The envelope starts zeroed, so byte 191 still
        // ends the subject.
        std::memcpy(env.data() + 128, subject.data(), std::min<size_t>(subject.size(), 63));
        env[449] = 'N';
        EXPECT_EQ(pko::PkoStoreMailEnvelope(s, user, "General", id, env), pko::kOk);
        // The text is stored as one chunk together with its final zero, hence size() + 1. It must
        // therefore fit into a single small chunk.
        EXPECT_EQ(pko::PkoStoreMailBodyPart(s, user, "General", id, 0,
                                            reinterpret_cast<const uint8_t*>(text.c_str()),
                                            static_cast<uint16_t>(text.size() + 1), 0), pko::kOk);
        EXPECT_EQ(pko::PkoSendMailMsg(s, user, "General", id), pko::kOk);
        EXPECT_EQ(pko::PkoReleaseMailEnvelope(s, id), pko::kOk);
        return id;
    }

    std::vector<pko::MsgListEntry> list(uint16_t s, const char* user, const char* folder = "General") {
        std::vector<pko::MsgListEntry> all, page;
        uint16_t start = 0, count = 0, cont = 0;
        // The next page starts where the last one ended. The test on count stops the loop if a
        // page comes back empty while cont is still set.
        do {
            EXPECT_EQ(pko::PkoListMailMsgs(s, user, folder, page, start, 25, count, cont, 1), pko::kOk);
            all.insert(all.end(), page.begin(), page.end());
            start = static_cast<uint16_t>(start + count);
        } while (cont != 0 && count != 0);
        return all;
    }

    std::string text(uint16_t s, const char* user, const char* folder, const std::string& id) {
        std::string out;
        uint8_t buf[pko::kSmallChunk];
        for (uint16_t k = 0;; ++k) {
            uint16_t n = 0;
            // A refused read ends the loop just like the empty chunk after the last one, so a
            // failure shows as short or empty text.
            if (pko::PkoGetMailBodyPart(s, user, folder, id, 0, buf, k, n) != pko::kOk || n == 0) break;
            out.append(reinterpret_cast<char*>(buf), n);
        }
        while (!out.empty() && out.back() == 0) out.pop_back();
        return out;
    }

    std::string field(uint16_t s, const char* user, const char* folder, const std::string& id, const char* ident) {
        std::vector<pko::EnvelopeField> f(1);
        f[0].ident = ident;
        uint16_t w = 0;
        EXPECT_EQ(pko::PkoGetMailEnvelopeFields(s, user, folder, id, f, 1, w), pko::kOk);
        std::string v = f[0].value;
        while (!v.empty() && v.back() == 0) v.pop_back();
        return v;
    }

    static constexpr const char* kAnn = "Ann@Sales@Acme";
    static constexpr const char* kBob = "Bob@Sales@Acme";
    static constexpr const char* kCarol = "Carol@Ops@Acme";
    std::string dir_, root_;
    uint32_t clock_ = 0;
};
