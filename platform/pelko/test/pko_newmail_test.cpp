// New mail as the service marks it: only a delivered copy the owner has not
// touched since is new (kind '1', listing 98, the count of new mail); moves
// name the missing part; recipients with quoted names and gateway suffixes;
// the sender forms of the classic envelope; a mailbox made without a
// wastebasket.
#include "pko_fixture.h"

using namespace pko;

namespace {

// The tests act as several users on one root: one user sends, and another looks at what arrived
// through sessions of their own. Newness is read in three ways that must agree: the kind in a
// folder listing, the count of new mail, and the number of entries that listing 98 returns. The
// helpers here wrap those three calls, and the tests change a message between calls to see whether
// it still counts. The remaining tests follow addresses, sender names and folders from the call
// that stores them to the mailbox that receives them.
std::vector<MsgListEntry> listOf(uint16_t s, const char* user, const char* folder = "General") {
    std::vector<MsgListEntry> out;
    uint16_t count = 0, more = 0;
    // The check is EXPECT because ASSERT returns without a value and cannot stand in a function
    // that returns one. On failure the list so far is returned and the test goes on.
    EXPECT_EQ(PkoListMailMsgs(s, user, folder, out, 0, 100, count, more, 0), kOk);
    return out;
}
size_t newCount(uint16_t s, const char* user) {
    uint16_t n = 0;
    EXPECT_EQ(PkoCountNewMailMsgs(s, user, n), kOk);
    return n;
}
size_t listed98(uint16_t s, const char* user) {
    std::vector<ListResult> out;
    uint32_t position = 0, total = 0;
    uint16_t returned = 0;
    EXPECT_EQ(PkoExtListMailMsgs(s, user, "General", "", {}, 0, 50, position, kListNew, returned, total, out), kOk);
    return returned;
}

TEST_F(PkoRoot, OnlyUntouchedDeliveredCopiesAreNew) {
    uint16_t a = start(kAnn), b = start(kBob);
    // Ann's own upload into her "General" is no new mail.
    std::string upload;
    ASSERT_EQ(PkoInitNewMailEnvelope(a, upload), kOk);
    ClassicEnvelope env{};
    ASSERT_EQ(PkoStoreMailEnvelope(a, kAnn, "General", upload, env), kOk);
    // The envelope is released only after it has been stored in the folder, and the message is
    // then listed there with kind '0'.
    ASSERT_EQ(PkoReleaseMailEnvelope(a, upload), kOk);
    auto mine = listOf(a, kAnn);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].kind, '0');
    EXPECT_EQ(newCount(a, kAnn), 0u);

    // One message for each of the four cases below, and the fifth for the deletion at the end.
    for (int i = 0; i < 5; ++i) send(a, kAnn, {{1, kBob}}, "m" + std::to_string(i), "text");
    auto before = listOf(b, kBob);
    ASSERT_EQ(before.size(), 5u);
    for (auto& e : before) EXPECT_EQ(e.kind, '1');
    EXPECT_EQ(newCount(b, kBob), 5u);
    EXPECT_EQ(listed98(b, kBob), 5u);
    ASSERT_EQ(PkoCreateMailFolder(b, kBob, "Kept"), kOk);

    struct Case {
        const char* what;
        std::function<void(const std::string& id)> act;
    } cases[] = {
        {"written (235)", [&](const std::string& id) {
             std::vector<EnvelopeField> f(1);
             f[0].ident = "-0S000E";
             f[0].type = '0';
             f[0].value = "0";
             // The call works on a local copy, so the id in before[] stays as it was for the
             // comparison after the act.
             std::string i = id;
             uint16_t err = 0;
             ASSERT_EQ(PkoSetMailEnvelopeFields(b, kBob, "General", i, f, 1, err), kOk);
         }},
        {"written (245)", [&](const std::string& id) {
             std::string i = id;
             uint16_t flag = 1;
             ASSERT_EQ(PkoStoreNewMailEnvelope(b, kBob, "General", i, flag), kOk);
         }},
        {"copied", [&](const std::string& id) {
             std::string copy;
             // The count must still fall by one here, so neither the original nor its copy in the
             // same folder is new.
             ASSERT_EQ(PkoCopyMailMsg(b, kBob, "General", id, "General", copy), kOk);
         }},
        {"moved and back", [&](const std::string& id) {
             ASSERT_EQ(PkoMoveMailMsg(b, kBob, "General", id, "Kept"), kOk);
             // The id stays valid across both moves, and coming back to "General" does not make
             // the message new again.
             ASSERT_EQ(PkoMoveMailMsg(b, kBob, "Kept", id, "General"), kOk);
         }},
    };
    // Goes 4, 3, 2, 1 through the cases. An act that touched more than its own message would make
    // the counts differ.
    size_t left = 5;
    for (size_t i = 0; i < std::size(cases); ++i) {
        cases[i].act(before[i].id);
        --left;
        EXPECT_EQ(newCount(b, kBob), left) << cases[i].what;
        EXPECT_EQ(listed98(b, kBob), left) << cases[i].what;
        // Entries are matched by id, not by position, since the copy adds one to the folder.
        for (auto& e : listOf(b, kBob))
            if (e.id == before[i].id) {
                EXPECT_EQ(e.kind, '0') << cases[i].what;
            }
    }
    // Deleted: in the wastebasket and no longer new.
    ASSERT_EQ(PkoDeleteMailMsg(b, kBob, "General", before[4].id), kOk);
    EXPECT_EQ(newCount(b, kBob), 0u);
    for (auto& e : listOf(b, kBob, "Wastebasket")) EXPECT_EQ(e.kind, '0');
}

TEST_F(PkoRoot, MoveNamesWhatIsMissing) {
    uint16_t a = start(kAnn), b = start(kBob);
    std::string sent = send(a, kAnn, {{1, kBob}}, "x", "text");
    // The id is taken from Bob's own listing, because the moves act on the copy in his mailbox.
    std::string id = listOf(b, kBob)[0].id;
    EXPECT_EQ(PkoMoveMailMsg(b, kBob, "General", "M99999999999", "Wastebasket"), kNotFound);
    // A missing target folder has a result of its own, apart from that of a missing message. The
    // refused move leaves the message in "General", so the next one still finds it.
    EXPECT_EQ(PkoMoveMailMsg(b, kBob, "General", id, "Nowhere"), kMoveNotFound);
    EXPECT_EQ(PkoMoveMailMsg(b, kBob, "General", id, "Wastebasket"), kOk);
}

TEST_F(PkoRoot, RecipientsWithQuotedNamesAndGatewaySuffixes) {
    ASSERT_EQ(adminAddUser("Doe, Jane@Sales@Acme", ""), kOk);
    uint16_t a = start(kAnn);
    struct Case {
        std::string name;
        Result stored;
    } cases[] = {
        {"\"Doe, Jane\"@Sales@Acme", kOk},
        {"Bob@Sales@Acme[bob@example.com]", kOk},
        {"Bob@Sales@Acme [x]", kOk},
        {"\"unclosed@Sales@Acme", kBadRecipient},
        {"Bob@Sales@Acme[a]b", kBadRecipient},
        {"Bob@Sales@Acme]", kBadRecipient},
        {"\"\"@Sales@Acme", kBadRecipient},
        {std::string(200, 'a') + "@Sales@Acme", kBadRecipient},  // a name part over 63 characters
        {"Bob@Sales@Acme[" + std::string(240, 'z') + "]", kBadRecipient},  // over 255 characters
        {"Bob@Sales@Acme[" + std::string(238, 'z') + "]", kOk},
    };
    // Each name gets a fresh envelope, so no earlier recipient affects the result. On the length
    // limit: "Bob@Sales@Acme[" is 15 characters, so 240 more and the bracket make 256, one too
    // many, while 238 make 254.
    for (const Case& c : cases) {
        std::string id;
        ASSERT_EQ(PkoInitNewMailEnvelope(a, id), kOk);
        EXPECT_EQ(PkoStoreMailRecipient(a, id, 1, c.name), c.stored) << c.name;
        PkoReleaseMailEnvelope(a, id);
    }
    // A quoted name reaches the user it names; a suffixed one the gateway's
    // user, or nobody without a gateway.
    send(a, kAnn, {{1, "\"Doe, Jane\"@Sales@Acme"}}, "quoted", "text");
    uint16_t j = 0, rev = 0;
    // The session opens under the name without quotes, so the quotes belong to the address form
    // and not to the user's name.
    ASSERT_EQ(PkoStartMailSession("Doe, Jane@Sales@Acme", "MAILSVC@Servers@Net", rev, j), kOk);
    EXPECT_EQ(listOf(j, "Doe, Jane@Sales@Acme").size(), 1u);
    send(a, kAnn, {{1, "Far@Away@Org[far@example.com]"}}, "no gateway", "text");
    bool report = false;
    // With no gateway set, the failure comes back to Ann as a message of class 'U' in her own
    // "General".
    for (auto& e : listOf(a, kAnn)) report = report || e.msgClass == 'U';
    EXPECT_TRUE(report) << "undeliverable without a gateway";
    ASSERT_EQ(adminSetConfig("gateway", kCarol), kOk);
    send(a, kAnn, {{1, "Far@Away@Org[far@example.com]"}}, "through the gateway", "text");
    uint16_t c = start(kCarol);
    // Exactly one: the message sent before the gateway was set is not delivered to it later.
    EXPECT_EQ(listOf(c, kCarol).size(), 1u);
}

TEST_F(PkoRoot, DeliveryNamesTheSenderInBothEnvelopeForms) {
    uint16_t a = start(kAnn), b = start(kBob);
    std::string id;
    ASSERT_EQ(PkoInitNewMailEnvelope(a, id), kOk);
    ASSERT_EQ(PkoStoreMailRecipient(a, id, 1, kBob), kOk);
    ClassicEnvelope env{};
    // The envelope names false senders at offsets 0 and 64. It starts as zeros, so both names are
    // terminated although only 18 and 15 characters are copied. Delivery must put Ann, the sending
    // user, in both places.
    std::memcpy(env.data(), "Mallory@Sales@Acme", 18);
    std::memcpy(env.data() + 64, "Boss@Sales@Acme", 15);
    ASSERT_EQ(PkoStoreMailEnvelope(a, kAnn, "General", id, env), kOk);
    ASSERT_EQ(PkoSendMailMsg(a, kAnn, "General", id), kOk);
    auto in = listOf(b, kBob);
    ASSERT_EQ(in.size(), 1u);
    ClassicEnvelope got{};
    ASSERT_EQ(PkoGetMailEnvelope(b, kBob, "General", in[0].id, got), kOk);
    EXPECT_STREQ(reinterpret_cast<const char*>(got.data()), kAnn);
    EXPECT_STREQ(reinterpret_cast<const char*>(got.data() + 64), kAnn);
}

TEST_F(PkoRoot, AMailboxMayStartWithoutAWastebasket) {
    // Set before Dan is added, so that it already holds when his mailbox is made.
    ASSERT_EQ(adminSetConfig("wastebasket-at-start", "0"), kOk);
    ASSERT_EQ(adminAddUser("Dan@Sales@Acme", ""), kOk);
    uint16_t a = start(kAnn);
    send(a, kAnn, {{1, "Dan@Sales@Acme"}}, "hello", "text");
    uint16_t d = 0, rev = 0;
    ASSERT_EQ(PkoStartMailSession("Dan@Sales@Acme", "MAILSVC@Servers@Net", rev, d), kOk);
    std::vector<FolderEntry> folders;
    uint16_t count = 0, total = 0;
    ASSERT_EQ(PkoListMailFolders(d, "Dan@Sales@Acme", folders, 0, 50, count, total), kOk);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].shortName, "General");
    auto in = listOf(d, "Dan@Sales@Acme");
    ASSERT_EQ(in.size(), 1u);
    // This must come before the deletion, which makes the wastebasket. A move does not create its
    // target folder, but a delete does, and the message is then found there.
    EXPECT_EQ(PkoMoveMailMsg(d, "Dan@Sales@Acme", "General", in[0].id, "Wastebasket"), kMoveNotFound);
    ASSERT_EQ(PkoDeleteMailMsg(d, "Dan@Sales@Acme", "General", in[0].id), kOk);
    EXPECT_EQ(listOf(d, "Dan@Sales@Acme", "Wastebasket").size(), 1u);
}

}  // namespace
