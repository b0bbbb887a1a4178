// Seeding a mailbox with messages described one by one: what the mail
// calls then read of them, and what a seed refuses.
#include "pko_fixture.h"

namespace {

using namespace pko;

// Collects one body part by asking for chunk 0, 1, 2 and so on until a chunk comes back shorter
// than kLargeChunk. A part whose length is an exact multiple of kLargeChunk therefore needs one
// more call that succeeds with a short count. A failed call gives a marker text, so the caller's
// comparison fails and shows why.
std::string partBytes(uint16_t s, const char* user, const std::string& id, uint16_t part) {
    std::string out;
    uint8_t buf[kLargeChunk];
    for (uint16_t k = 0;; ++k) {
        uint16_t n = 0;
        if (PkoGetMailBodyPart2(s, user, "General", id, part, buf, k, n) != kOk) return "(unreadable)";
        out.append(reinterpret_cast<char*>(buf), n);
        if (n < kLargeChunk) return out;
    }
}

TEST_F(PkoRoot, SeededMessagesReadAsDescribed) {
    const std::string attachment(5000, '\x7f');
    std::vector<std::string> ids;
    ASSERT_EQ(adminSeedMail(kAnn, "General", 3, [&](uint32_t i, SeedMessage& m) {
        // An empty sender stands for the mailbox's owner: messages 0 and 2 are expected to read
        // back as sent by kAnn.
        m.sender = i == 1 ? kBob : "";
        m.subject = "Seed " + std::to_string(i);
        // The added '\0' is part of the stored text, so "text 0" is seven bytes. Message 2 has no
        // text and no attachment, which must leave it with no body parts.
        m.text = i == 2 ? std::string() : "text " + std::to_string(i) + '\0';
        if (i == 1) m.attachments.emplace_back("DATA.BIN", attachment);
    }, &ids), kOk);
    ASSERT_EQ(ids.size(), 3u);
    uint16_t s = start(kAnn);
    const auto listed = list(s, kAnn);
    ASSERT_EQ(listed.size(), 3u);
    struct Want {
        const char* sender;
        const char* subject;
        std::string text;
        size_t parts;
    };
    const Want want[] = {
        {kAnn, "Seed 0", std::string("text 0") + '\0', 1},
        {kBob, "Seed 1", std::string("text 1") + '\0', 2},
        {kAnn, "Seed 2", "", 0},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].subject);
        EXPECT_EQ(listed[i].id, ids[i]);
        EXPECT_EQ(listed[i].kind, '1') << "unread new mail";
        std::vector<EnvelopeField> f(2);
        f[0].ident = "-6S0203";
        f[1].ident = "+8S0001";
        uint16_t word = 0;
        ASSERT_EQ(PkoGetMailEnvelopeFields(s, kAnn, "General", ids[i], f, 2, word), kOk);
        // Field values come back with their closing NUL counted in the length, so the expected
        // strings carry one too.
        EXPECT_EQ(f[0].value, std::string(want[i].sender) + '\0');
        EXPECT_EQ(f[1].value, std::string(want[i].subject) + '\0');
        std::vector<BodyPartInfo> parts;
        uint16_t count = 0;
        // The result is kept instead of asserted, because a message without parts answers
        // kNotFound with a count of 0. The loop must then move on before parts[0] is touched.
        const Result r = PkoGetMailBodyPartList(s, ids[i], parts, count);
        EXPECT_EQ(count, want[i].parts);
        if (want[i].parts == 0) {
            EXPECT_EQ(r, kNotFound);
            continue;
        }
        EXPECT_EQ(partBytes(s, kAnn, ids[i], 0), want[i].text);
        EXPECT_EQ(parts[0][2], '2') << "the text part";
    }
    std::vector<BodyPartInfo> parts;
    uint16_t count = 0;
    ASSERT_EQ(PkoGetMailBodyPartList(s, ids[1], parts, count), kOk);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(parts[1][1], 1) << "its number";
    EXPECT_EQ(parts[1][2], '0') << "a file part";
    // The file name starts at byte 6 of the part's record and has to be NUL-terminated for this
    // comparison.
    EXPECT_STREQ(reinterpret_cast<const char*>(parts[1].data() + 6), "DATA.BIN");
    EXPECT_EQ(partBytes(s, kAnn, ids[1], 1), attachment);
}

TEST_F(PkoRoot, SeedsThatCannotBeFiledAreRefused) {
    struct Case {
        const char* what;
        // Applied to an otherwise default message, so the refusal comes from this one change.
        std::function<void(SeedMessage&)> make;
        Result want;
    };
    const Case cases[] = {
        {"a sender not in the directory", [](SeedMessage& m) { m.sender = "nobody@sales@acme"; }, kNcNotFound},
        {"an attachment without a name", [](SeedMessage& m) { m.attachments.emplace_back("", "x"); }, kBadArgument},
        {"a name of 128 characters",
         [](SeedMessage& m) { m.attachments.emplace_back(std::string(128, 'n'), "x"); }, kBadArgument},
        {"eleven attachments",
         [](SeedMessage& m) {
             for (int i = 0; i < 11; ++i) m.attachments.emplace_back("A" + std::to_string(i), "x");
         },
         kTooMany},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(adminSeedMail(kAnn, "General", 1, [&](uint32_t, SeedMessage& m) { c.make(m); }, nullptr), c.want);
        // A session is opened and closed for each case, so the list shows the mailbox as the
        // refused seed left it.
        uint16_t s = start(kAnn);
        EXPECT_EQ(list(s, kAnn).size(), 0u) << "nothing filed";
        PkoEndMailSession(s);
    }
    // The message is left at its defaults here, which leaves the unknown folder as the reason for
    // the refusal.
    EXPECT_EQ(adminSeedMail(kAnn, "No such folder", 1, [](uint32_t, SeedMessage&) {}, nullptr), kNoFolder);
}

}  // namespace
