// The mail service driven through its calls: delivery, body parts,
// listings, move and copy, shared mailboxes, envelopes and folders.
#include "pko_fixture.h"

#include <algorithm>
#include <set>

namespace {

using namespace pko;

// Runs the mail service through its calls on a fresh root and compares the answers with what was
// delivered, stored or set before. Messages arrive either through adminDeliver, which takes no
// session, or through a draft that gets recipients and an envelope before it is sent. They are
// then read in a session of the mailbox's user. Tests that depend on date order move clock_
// between deliveries, and a query must be opened before it can be listed by its handle. Several
// tests reuse a session after a change to show that the change takes effect at once.
TEST_F(PkoRoot, SendDeliversToUsersAndListsAndNoticesUnknownNames) {
    ASSERT_EQ(adminAddList("Team@Ops@Acme", {kCarol, kBob}), kOk);
    ASSERT_EQ(adminAddNickname("Boss@Ops@Acme", kCarol), kOk);
    uint16_t s = start(kAnn);
    // Bob is named directly and through the list: he gets one copy.
    std::string id = send(s, kAnn,
                          {{1, kBob}, {2, "Team@Ops@Acme"}, {3, "Boss@Ops@Acme"}, {1, "Nobody@Sales@Acme"}},
                          "Quarterly figures", "See the attached figures.\r\n");

    uint16_t sb = start(kBob), sc = start(kCarol);
    auto bob = list(sb, kBob), carol = list(sc, kCarol), ann = list(s, kAnn);
    ASSERT_EQ(bob.size(), 1u);
    ASSERT_EQ(carol.size(), 1u);
    EXPECT_NE(bob[0].id, carol[0].id);
    EXPECT_EQ(bob[0].msgClass, 'M');
    EXPECT_EQ(bob[0].kind, '1');
    EXPECT_EQ(text(sb, kBob, "General", bob[0].id), "See the attached figures.\r\n");
    EXPECT_EQ(field(sb, kBob, "General", bob[0].id, "+8S0001"), "Quarterly figures");
    // The sender's own copy stays in its folder; the notice arrives beside it.
    int notices = 0;
    for (auto& e : ann)
        if (e.msgClass == 'U') {
            ++notices;
            uint8_t buf[1024];
            uint16_t n = 1024;
            ASSERT_EQ(PkoGetMailMsgStatus(s, kAnn, "General", e.id, buf, 0, n), kOk);
            std::string st(reinterpret_cast<char*>(buf), n);
            EXPECT_NE(st.find("Nobody@Sales@Acme"), std::string::npos) << st;
            EXPECT_EQ(st.find(kBob), std::string::npos);
        } else {
            EXPECT_EQ(e.id, id);
        }
    EXPECT_EQ(notices, 1);
    // Blind copies name no one in the delivered copies.
    std::string name;
    pko::ClassicEnvelope env{};
    ASSERT_EQ(PkoGetMailEnvelope(sb, kBob, "General", bob[0].id, env), kOk);
    ASSERT_EQ(PkoGetMailRecipient(sb, bob[0].id, 3, name, 0), kOk);
    EXPECT_EQ(name, "");
    ASSERT_EQ(PkoGetMailRecipient(sb, bob[0].id, 1, name, 0), kOk);
    EXPECT_EQ(name, kBob);
}

TEST_F(PkoRoot, ServiceStampsTheAuthenticatedSender) {
    uint16_t s = start(kAnn);
    std::string id;
    ASSERT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
    ASSERT_EQ(PkoStoreMailRecipient(s, id, 1, kBob), kOk);
    pko::ClassicEnvelope env{};
    // The sender is the first field of the envelope, and these 14 bytes fill it with Carol's name.
    // The rest stays zero and ends the string.
    std::memcpy(env.data(), "Carol@Ops@Acme", 14);     // a forged sender
    ASSERT_EQ(PkoStoreMailEnvelope(s, kAnn, "General", id, env), kOk);
    ASSERT_EQ(PkoSendMailMsg(s, kAnn, "General", id), kOk);
    uint16_t sb = start(kBob);
    auto bob = list(sb, kBob);
    ASSERT_EQ(bob.size(), 1u);
    // The sender is checked twice, as a single field and in the fixed envelope, because a client
    // may read either. Both must name the session's user.
    EXPECT_EQ(field(sb, kBob, "General", bob[0].id, "-6S0203"), kAnn);
    pko::ClassicEnvelope got{};
    ASSERT_EQ(PkoGetMailEnvelope(sb, kBob, "General", bob[0].id, got), kOk);
    EXPECT_STREQ(reinterpret_cast<const char*>(got.data()), kAnn);
}

TEST_F(PkoRoot, SendRefusesBadRecipientsAndEmptyEnvelopes) {
    uint16_t s = start(kAnn);
    std::string id;
    ASSERT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
    // Recipient kinds 0 and 4 are refused with kBadArgument even though the name is good. A bad
    // name with a valid kind gives kBadRecipient: four parts, an empty middle part, no name at
    // all, or a control character.
    struct { uint8_t kind; const char* name; Result want; } cases[] = {
        {1, "bob@sales@acme", kOk},
        {2, "bob", kOk},                          // a short form travels as given
        {1, "a@b@c@d", kBadRecipient},
        {1, "a@@c", kBadRecipient},
        {1, "", kBadRecipient},
        {1, "tab\there@x@y", kBadRecipient},
        {4, "bob@sales@acme", kBadArgument},
        {0, "bob@sales@acme", kBadArgument},
    };
    for (auto& c : cases) EXPECT_EQ(PkoStoreMailRecipient(s, id, c.kind, c.name), c.want) << c.name;
    // A second draft is needed because the first now holds the two recipients accepted above.
    std::string other;
    ASSERT_EQ(PkoInitNewMailEnvelope(s, other), kOk);
    pko::ClassicEnvelope env{};
    ASSERT_EQ(PkoStoreMailEnvelope(s, kAnn, "General", other, env), kOk);
    // The envelope is stored, so the missing recipients are the one reason left for the refusal.
    EXPECT_EQ(PkoSendMailMsg(s, kAnn, "General", other), kBadRecipient);
    // A draft cannot be sent before its envelope is stored.
    EXPECT_EQ(PkoSendMailMsg(s, kAnn, "General", id), kNotFound);
}

TEST_F(PkoRoot, ReleasedDraftsLeaveNothingBehind) {
    uint16_t s = start(kAnn);
    std::string id;
    ASSERT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
    ASSERT_EQ(PkoReleaseMailEnvelope(s, id), kOk);
    // A release ends the draft, so a second one finds nothing. Callers must not treat it as
    // harmless repetition.
    EXPECT_EQ(PkoReleaseMailEnvelope(s, id), kNotFound);
    pko::ClassicEnvelope env{};
    EXPECT_EQ(PkoGetMailEnvelope(s, kAnn, "General", id, env), kNotFound);
    ASSERT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
    // The new draft is not released by hand. Ending the session drops it, and the same user's next
    // session cannot reach it by its id.
    ASSERT_EQ(PkoEndMailSession(s), kOk);
    s = start(kAnn);
    EXPECT_EQ(PkoGetMailEnvelope(s, kAnn, "General", id, env), kNotFound);
}

// One part written and read back in chunks of both sizes.
TEST_F(PkoRoot, BodyPartChunkRules) {
    uint16_t s = start(kAnn);
    for (size_t q : {kSmallChunk, kLargeChunk}) {
        // The plus sign turns each lambda into a plain function pointer, which gives both branches
        // one type. That works only without captures, so session, user and id are passed as
        // arguments.
        auto store = q == kSmallChunk
            ? +[](uint16_t ss, const char* u, const std::string& id, const uint8_t* d, uint16_t n, uint16_t k) {
                  return PkoStoreMailBodyPart(ss, u, "General", id, 1, d, n, k); }
            : +[](uint16_t ss, const char* u, const std::string& id, const uint8_t* d, uint16_t n, uint16_t k) {
                  return PkoStoreMailBodyPart2(ss, u, "General", id, 1, d, n, k, 1, 0); };
        auto get = q == kSmallChunk
            ? +[](uint16_t ss, const char* u, const std::string& id, uint8_t* b, uint16_t k, uint16_t& n) {
                  return PkoGetMailBodyPart(ss, u, "General", id, 1, b, k, n); }
            : +[](uint16_t ss, const char* u, const std::string& id, uint8_t* b, uint16_t k, uint16_t& n) {
                  return PkoGetMailBodyPart2(ss, u, "General", id, 1, b, k, n); };
        // The sizes lie around the edge of a chunk, where an error by one would show, and the last
        // one needs four chunks.
        for (size_t size : {size_t(0), size_t(1), q - 1, q, q + 1, 3 * q + 5}) {
            SCOPED_TRACE("chunk " + std::to_string(q) + " size " + std::to_string(size));
            std::string id;
            ASSERT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
            uint8_t buf[kLargeChunk];
            uint16_t n = 0;
            // This must come before the first store: a part that was never stored is refused,
            // while an empty stored part reads as kOk with no bytes.
            EXPECT_EQ(get(s, kAnn, id, buf, 0, n), kNoBodyPart);   // never stored
            std::string data(size, '\0');
            for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
            // Stored as full chunks, then the rest; a size that is a multiple
            // of the chunk ends with an empty chunk.
            for (size_t k = 0; k * q <= size; ++k) {
                // For a size of exactly q the loop runs twice, and chunk 1 has the length min(q,
                // 0) = 0. For size 0 one empty chunk creates the part.
                size_t len = std::min(q, size - k * q);
                ASSERT_EQ(store(s, kAnn, id, reinterpret_cast<const uint8_t*>(data.data() + k * q),
                                static_cast<uint16_t>(len), static_cast<uint16_t>(k)), kOk);
            }
            uint32_t got = 0;
            ASSERT_EQ(PkoGetMailBodyPartSize(s, kAnn, "General", id, 1, got), kOk);
            EXPECT_EQ(got, size);
            std::string back;
            // Six chunks are read although at most four hold data. Reading past the end is no
            // error and gives n = 0, which is how a reader finds the end.
            for (uint16_t k = 0; k < 6; ++k) {
                ASSERT_EQ(get(s, kAnn, id, buf, k, n), kOk);
                size_t want = k * q < size ? std::min(q, size - k * q) : 0;
                EXPECT_EQ(n, want) << "chunk " << k;
                back.append(reinterpret_cast<char*>(buf), n);
            }
            EXPECT_EQ(back, data);
            // The other chunk size reads the same bytes.
            std::string other;
            for (uint16_t k = 0;; ++k) {
                uint16_t m = 0;
                // The bytes were stored with one chunk size and are read here with the other, so
                // the part must be kept as one run of bytes and not as separate chunks.
                Result r = q == kSmallChunk ? PkoGetMailBodyPart2(s, kAnn, "General", id, 1, buf, k, m)
                                            : PkoGetMailBodyPart(s, kAnn, "General", id, 1, buf, k, m);
                ASSERT_EQ(r, kOk);
                if (m == 0) break;
                other.append(reinterpret_cast<char*>(buf), m);
            }
            EXPECT_EQ(other, data);
            // The draft is released so that each size starts with a part that was never stored.
            ASSERT_EQ(PkoReleaseMailEnvelope(s, id), kOk);
        }

        // Refusals, and what a full or short chunk does to what follows.
        std::string id;
        ASSERT_EQ(PkoInitNewMailEnvelope(s, id), kOk);
        std::string big(2 * q + 10, 'x');
        const uint8_t* p = reinterpret_cast<const uint8_t*>(big.data());
        uint8_t buf[kLargeChunk];
        uint16_t n = 0;
        EXPECT_EQ(store(s, kAnn, id, p, static_cast<uint16_t>(q + 1), 0), kBadArgument);   // longer than a chunk
        // Nothing is stored yet, so chunk 1 would begin behind bytes that do not exist.
        EXPECT_EQ(store(s, kAnn, id, p, 10, 1), kBadArgument);                             // a gap
        EXPECT_EQ(PkoStoreMailBodyPart(s, kAnn, "General", id, 11, p, 1, 0), kBadArgument); // no part 11
        EXPECT_EQ(PkoGetMailBodyPart(s, kAnn, "General", id, 11, buf, 0, n), kBadArgument);
        // This builds a part of two full chunks and 10 bytes, the starting point for the three
        // overwrites below.
        for (uint16_t k = 0; k < 3; ++k)
            ASSERT_EQ(store(s, kAnn, id, p, static_cast<uint16_t>(k < 2 ? q : 10), k), kOk);
        std::string y(q, 'y');
        ASSERT_EQ(store(s, kAnn, id, reinterpret_cast<const uint8_t*>(y.data()), static_cast<uint16_t>(q), 0), kOk);
        uint32_t size = 0;
        ASSERT_EQ(PkoGetMailBodyPartSize(s, kAnn, "General", id, 1, size), kOk);
        EXPECT_EQ(size, 2 * q + 10) << "a full chunk keeps what follows";
        ASSERT_EQ(get(s, kAnn, id, buf, 1, n), kOk);
        // Chunk 0 now holds "y", and chunk 1 must still begin with the old "x".
        EXPECT_EQ(buf[0], 'x');
        // Five bytes as chunk 1 end the part at q + 5, so the rest of chunk 1 and all of chunk 2
        // are gone. A writer that replaces a part by a shorter one relies on this.
        ASSERT_EQ(store(s, kAnn, id, reinterpret_cast<const uint8_t*>(y.data()), 5, 1), kOk);
        ASSERT_EQ(PkoGetMailBodyPartSize(s, kAnn, "General", id, 1, size), kOk);
        EXPECT_EQ(size, q + 5) << "a short chunk ends the part";
        // A null pointer is accepted here because the length is 0.
        ASSERT_EQ(store(s, kAnn, id, nullptr, 0, 0), kOk);
        ASSERT_EQ(PkoGetMailBodyPartSize(s, kAnn, "General", id, 1, size), kOk);
        EXPECT_EQ(size, 0u) << "an empty chunk 0 empties the part";
        ASSERT_EQ(PkoReleaseMailEnvelope(s, id), kOk);
    }
}

TEST_F(PkoRoot, ListingsPageOverFiveHundredMessages) {
    // The number is no multiple of the page sizes. With pages of 30 there are 16 full ones and a
    // last one of 23, and the fixture's pages of 25 also end with a short one.
    const int kCount = 503;
    for (int i = 0; i < kCount; ++i) {
        // Distinct dates make the order by date equal to the order of delivery, which the subject
        // check below depends on.
        clock_ += 60;
        ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "Message " + std::to_string(i), "text", nullptr), kOk);
    }
    uint16_t s = start(kBob);

    auto simple = list(s, kBob);
    ASSERT_EQ(simple.size(), size_t(kCount));

    std::vector<ListColumn> cols = {{'8', "+8S0001", 64}, {'B', "+BS0204", 0xFFFFFFFFu}, {'8', "-8S0009", 10}};
    std::vector<std::string> ids;
    uint32_t pos = 0, total = 0, word = 0;
    std::vector<ListResult> page;
    for (;;) {
        uint16_t got = 0;
        ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", cols, pos, 30, word, kListAllByDate, got, total, page), kOk);
        ASSERT_EQ(total, uint32_t(kCount));
        ASSERT_EQ(page.size(), got);
        for (auto& e : page) {
            ASSERT_EQ(e.values.size(), cols.size());
            // The number of ids collected so far is the position of this message, so message 31 on
            // the second page must be called "Message 30".
            EXPECT_EQ(std::string(e.values[0].bytes.c_str()), "Message " + std::to_string(ids.size()));
            EXPECT_EQ(e.values[2].bytes.size(), 10u) << "cut to the column's length";
            ids.push_back(e.id);
        }
        // The word returns the position behind the page, which is where the next page starts.
        EXPECT_EQ(word, pos + got);
        // A page with fewer entries than asked for is the last one.
        if (got < 30) break;
        pos += got;
    }
    ASSERT_EQ(ids.size(), size_t(kCount));
    // A set drops duplicates, so an equal size proves that no message appeared on two pages.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), size_t(kCount));
    // The plain and the extended listing must agree on the order, since a client may mix them.
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(ids[i], simple[i].id);

    // An anchor puts the page at the anchor whatever position is given.
    uint16_t got = 0;
    ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", ids[417], cols, 3, 5, word, kListAllByDate, got, total, page), kOk);
    ASSERT_EQ(got, 5);
    EXPECT_EQ(page[0].id, ids[417]);
    // The page starts at 417 and holds five entries, so it ends at 421. Position 3 has no effect.
    EXPECT_EQ(page[4].id, ids[421]);
    // The last position, and its answer for an empty folder.
    ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", {}, 0, 0, word, kListLastPosition, got, total, page), kOk);
    EXPECT_EQ(word, uint32_t(kCount));
    EXPECT_EQ(PkoExtListMailMsgs(s, kBob, "Wastebasket", "", {}, 0, 0, word, kListLastPosition, got, total, page),
              kNotFound);
    // Reading some makes the unread listing shorter.
    std::vector<EnvelopeField> f(1);
    f[0] = {"-0S000E", '0', "2", 1, 0, 0};
    uint16_t err = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(PkoSetMailEnvelopeFields(s, kBob, "General", ids[i], f, 1, err), kOk);
    // Asking for 600 entries gets the whole listing in one page. Three of the 503 messages were
    // marked read, which leaves 500.
    ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", cols, 0, 600, word, kListUnread, got, total, page), kOk);
    EXPECT_EQ(total, uint32_t(kCount - 3));
    uint16_t newCount = 0;
    // The count of new messages drops together with the unread listing, so both must follow the
    // status field.
    ASSERT_EQ(PkoCountNewMailMsgs(s, kBob, newCount), kOk);
    EXPECT_EQ(newCount, kCount - 3);
}

TEST_F(PkoRoot, ServerQueriesFilterAndSort) {
    for (int i = 0; i < 6; ++i) {
        // The messages are dated 800000100 to 800000600 in steps of 100, and the later comparisons
        // by time rely on these values.
        clock_ += 100;
        ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, i % 2 ? "odd report" : "even note", "t", nullptr), kOk);
    }
    uint16_t s = start(kBob);
    // Operator 7 looks for a part of the value and ignores case: "REPORT" finds the three subjects
    // with "report".
    QueryTerm contains{1, 7, "+8S0001", {'8', "REPORT"}, {}};
    uint16_t h = 0;
    ASSERT_EQ(PkoOpenMailQuery(s, kBob, "General", {contains}, "+BS0204", h), kOk);
    uint32_t word = 0, total = 0;
    uint16_t got = 0;
    std::vector<ListResult> page;
    ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", {}, 0, 10, word, h, got, total, page), kOk);
    EXPECT_EQ(total, 3u);
    // (subject contains "note") or (time after the fourth message)
    uint32_t t4 = 800000000 + 400;
    std::string tb(10, '\0');
    // The seconds go into the first four bytes, low byte first, and the rest of the ten bytes stay
    // zero.
    for (int i = 0; i < 4; ++i) tb[i] = static_cast<char>((t4 >> (8 * i)) & 0xFF);
    // The joining term comes first and its two operands follow it. The notes are messages 1, 3 and
    // 5, those after the fourth are 5 and 6, and message 5 counts once, so four remain.
    std::vector<QueryTerm> tree = {{0, 3, "", {}, {}},
                                   {1, 7, "+8S0001", {'8', "note"}, {}},
                                   {1, 5, "+BS0204", {'B', tb}, {}}};
    uint16_t h2 = 0;
    ASSERT_EQ(PkoOpenMailQuery(s, kBob, "General", tree, "+BS0204", h2), kOk);
    ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", {}, 0, 10, word, h2, got, total, page), kOk);
    EXPECT_EQ(total, 4u);          // three notes, and the odd one after the fourth message
    // The orderings against the fourth message's time: 2 at most, 3 at least, 4 before, 5 after.
    const std::pair<uint16_t, uint32_t> orderings[] = {{2, 4}, {3, 3}, {4, 3}, {5, 2}};
    // The fourth message has exactly the compared time. It is therefore counted by operators 2 and
    // 3 and left out by 4 and 5, which gives 4, 3, 3 and 2 of the six.
    for (auto [op, want] : orderings) {
        uint16_t ho = 0;
        ASSERT_EQ(PkoOpenMailQuery(s, kBob, "General", {QueryTerm{1, op, "+BS0204", {'B', tb}, {}}}, "+BS0204", ho), kOk);
        ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", {}, 0, 10, word, ho, got, total, page), kOk);
        EXPECT_EQ(total, want) << "operator " << op;
        ASSERT_EQ(PkoCloseMailQuery(s, kBob, ho), kOk);
    }
    // The joining term is followed by one operand here, where the tree above has two. The query is
    // refused when it is opened, not at the first listing.
    std::vector<QueryTerm> broken = {{0, 2, "", {}, {}}, {1, 1, "+8S0001", {}, {}}};
    uint16_t h3 = 0;
    EXPECT_EQ(PkoOpenMailQuery(s, kBob, "General", broken, "", h3), kBadArgument);
    ASSERT_EQ(PkoCloseMailQuery(s, kBob, h), kOk);
    // A closed handle is unknown from then on, both for a second close and for a listing.
    EXPECT_EQ(PkoCloseMailQuery(s, kBob, h), kNotFound);
    EXPECT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", {}, 0, 10, word, h, got, total, page), kNotFound);
}

TEST_F(PkoRoot, QueriesAnswerTheSearchOnlyFields) {
    // Three messages to Bob: from Ann read, from Carol unread and marked,
    // from Ann without a state character.
    std::vector<std::string> ids;
    // The same vector is passed to all three deliveries and each adds its id, so ids[0] to ids[2]
    // follow the order of delivery.
    ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "one", "t", &ids), kOk);
    ASSERT_EQ(adminDeliver(kCarol, {kBob}, {}, "two", "t", &ids), kOk);
    ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "three", "t", &ids), kOk);
    ASSERT_EQ(ids.size(), 3u);
    uint16_t s = start(kBob);
    // The id is taken by value, so the call works on a copy and the entries of ids stay as they
    // are. Operation 2, used below for the third message, removes the field instead of setting it.
    auto set = [&](std::string id, const char* ident, char type, std::string value, uint16_t operation = 0) {
        EnvelopeField f;
        f.ident = ident;
        f.type = static_cast<uint8_t>(type);
        f.value = std::move(value);
        f.operation = operation;
        uint16_t err = 0;
        ASSERT_EQ(PkoSetMailEnvelopeFields(s, kBob, "General", id, {f}, 1, err), kOk);
        ASSERT_EQ(err, 0);
    };
    set(ids[0], "-0S000E", '0', "2");
    set(ids[0], "+0S0008", '0', "1");
    set(ids[1], "-0S000E", '0', "4");
    set(ids[1], "+0S0008", '0', "9");
    set(ids[1], "Marked", '0', "1");
    set(ids[1], "Flagged", '0', "1");
    set(ids[2], "-0S000E", '0', "", 2);
    set(ids[2], "+0S0008", '0', "3");
    // The hits follow from the fields set above. Ann sent two of the three messages, so her name
    // gives 2. For "##S021F" the values are 1, 9 and 3, so one equals 9 and two lie below it. For
    // "##S0222" the third message has no state, and so the values "1" and "0" find one message
    // each and not three in all.
    struct Case {
        const char* field;
        uint16_t op;
        QueryValue value;
        uint32_t hits;
    } cases[] = {
        {"##S0224", 1, {'6', std::string(kAnn)}, 2},
        {"##S0224", 7, {'6', "carol"}, 1},
        {"##S0222", 1, {'0', "1"}, 1},
        {"##S0222", 1, {'0', "0"}, 1},
        {"##S0222", 9, {'1', "0"}, 2},      // absent without a state
        {"##S0221", 1, {'0', "1"}, 1},
        {"##S021F", 1, {'0', "9"}, 1},
        {"##S021F", 4, {'0', "9"}, 2},
        {"##S0223", 1, {'0', "1"}, 1},
        {"##S0223", 9, {'1', "0"}, 2},
        {"##S021E", 8, {}, 3},              // every message has a date
    };
    for (const Case& c : cases) {
        uint16_t h = 0;
        // Each case opens a query and closes it again, so a handle from one case cannot answer for
        // the next.
        ASSERT_EQ(PkoOpenMailQuery(s, kBob, "General", {QueryTerm{1, c.op, c.field, c.value, {}}}, "+BS0204", h), kOk);
        uint32_t word = 0, total = 0;
        uint16_t got = 0;
        std::vector<ListResult> page;
        ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", {}, 0, 10, word, h, got, total, page), kOk);
        EXPECT_EQ(total, c.hits) << c.field << " " << c.op;
        ASSERT_EQ(PkoCloseMailQuery(s, kBob, h), kOk);
    }
    // The setting names the custom field "##S0223" stands for.
    ASSERT_EQ(adminSetConfig("marked-field", "Flagged"), kOk);
    set(ids[1], "Flagged", '0', "0");
    // The second message now has Flagged at 0 and still has Marked at 1. One hit would mean that
    // the query went on reading Marked in spite of the setting.
    uint16_t h = 0;
    ASSERT_EQ(PkoOpenMailQuery(s, kBob, "General", {QueryTerm{1, 1, "##S0223", {'0', "1"}, {}}}, "", h), kOk);
    uint32_t word = 0, total = 0;
    uint16_t got = 0;
    std::vector<ListResult> page;
    ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", {}, 0, 10, word, h, got, total, page), kOk);
    EXPECT_EQ(total, 0u) << "Marked is no longer the field";
}

TEST_F(PkoRoot, MoveKeepsTheIdAndCopyMakesANewOne) {
    ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "Keep me", "body text", nullptr), kOk);
    uint16_t s = start(kBob);
    ASSERT_EQ(PkoCreateMailFolder(s, kBob, "Projects"), kOk);
    // Folder names are compared without regard to case, so "projects" is the folder that exists
    // already.
    EXPECT_EQ(PkoCreateMailFolder(s, kBob, "projects"), kFolderExists);
    // A short name of fourteen characters is refused.
    EXPECT_EQ(PkoCreateMailFolder(s, kBob, "FourteenChars!"), kBadArgument);
    std::string id = list(s, kBob)[0].id;

    ASSERT_EQ(PkoMoveMailMsg(s, kBob, "General", id, "Projects"), kOk);
    auto moved = list(s, kBob, "Projects");
    ASSERT_EQ(moved.size(), 1u);
    // The id survives the move, so a client can keep using it and needs to change only the folder.
    EXPECT_EQ(moved[0].id, id);
    EXPECT_TRUE(list(s, kBob).empty());
    // A missing message is 3019; a missing target folder 3031, which the
    // adapter mends by creating the folder.
    EXPECT_EQ(PkoMoveMailMsg(s, kBob, "General", id, "Projects"), kNotFound);
    // Source folder and id are right this time, so the answer can only concern the target.
    EXPECT_EQ(PkoMoveMailMsg(s, kBob, "Projects", id, "Nowhere"), kMoveNotFound);

    std::string copy;
    ASSERT_EQ(PkoCopyMailMsg(s, kBob, "Projects", id, "General", copy), kOk);
    // Both messages exist from here on, so the copy needs an id of its own. The two reads below
    // show that each has the text.
    EXPECT_NE(copy, id);
    EXPECT_EQ(text(s, kBob, "General", copy), "body text");
    EXPECT_EQ(text(s, kBob, "Projects", id), "body text");

    // Delete goes to the wastebasket, delete there and shred go for good.
    ASSERT_EQ(PkoDeleteMailMsg(s, kBob, "General", copy), kOk);
    ASSERT_EQ(list(s, kBob, "Wastebasket").size(), 1u);
    // The message kept its id on the way to the wastebasket, so the same id deletes it there.
    ASSERT_EQ(PkoDeleteMailMsg(s, kBob, "Wastebasket", copy), kOk);
    EXPECT_TRUE(list(s, kBob, "Wastebasket").empty());
    ASSERT_EQ(PkoShredMailMsg(s, kBob, "Projects", id), kOk);
    EXPECT_TRUE(list(s, kBob, "Projects").empty());
}

TEST_F(PkoRoot, AnotherUsersMailboxOpensOnlyForNamesOnItsShareList) {
    ASSERT_EQ(adminDeliver(kCarol, {kAnn}, {}, "Private", "secret", nullptr), kOk);
    // All three sessions begin before anything is shared. Bob's is used again after each change of
    // the list, so access must be decided at each call and not when the session starts.
    uint16_t sa = start(kAnn), sb = start(kBob), sc = start(kCarol);
    std::string id = list(sa, kAnn)[0].id;
    uint16_t o1, o2, o3, n;
    std::vector<MsgListEntry> page;
    // Not shared: every kind of access is refused by the service.
    EXPECT_EQ(PkoChangeMailboxSession(sb, kBob, kAnn), kAccessDenied);
    EXPECT_EQ(PkoShareMailSession(sb, kAnn, 1, o1, o2, o3), kAccessDenied);
    uint16_t cont = 0;
    EXPECT_EQ(PkoListMailMsgs(sb, kAnn, "General", page, 0, 10, n, cont, 1), kAccessDenied);
    uint8_t buf[1024];
    EXPECT_EQ(PkoGetMailBodyPart(sb, kAnn, "General", id, 0, buf, 0, n), kAccessDenied);
    // Bob's session names Ann as its user here. The user in the call has to match the one who
    // started the session.
    EXPECT_EQ(PkoChangeMailboxSession(sb, kAnn, kAnn), kAccessDenied) << "a session speaks for its own user only";
    EXPECT_EQ(PkoChangeMailboxSession(sb, kBob, "Nobody@Sales@Acme"), 3083);

    // Only the owner sets the list; at most five names.
    EXPECT_EQ(PkoSetShareMailboxAccess(sb, kAnn, ShareAccess{{kBob}}), kNoShareSession);
    // Six names are one too many, and the list stays empty until the next call sets it.
    EXPECT_EQ(PkoSetShareMailboxAccess(sa, kAnn, ShareAccess{{"a@b@c", "d@e@f", "g@h@i", "j@k@l", "m@n@o", "p@q@r"}}),
              kTooMany);
    // The name is in lower case, yet it admits the user started as "Bob@Sales@Acme". It is
    // returned as it was written.
    ASSERT_EQ(PkoSetShareMailboxAccess(sa, kAnn, ShareAccess{{"bob@sales@acme"}}), kOk);
    ShareAccess got;
    ASSERT_EQ(PkoGetShareMailboxAccess(sa, kAnn, got), kOk);
    EXPECT_EQ(got.names, std::vector<std::string>{"bob@sales@acme"});

    EXPECT_EQ(PkoChangeMailboxSession(sb, kBob, kAnn), kOk);
    // This is the very call that was refused above, in the same session, and Ann's one message is
    // now visible.
    EXPECT_EQ(PkoListMailMsgs(sb, kAnn, "General", page, 0, 10, n, cont, 1), kOk);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(text(sb, kAnn, "General", id), "secret");
    EXPECT_EQ(PkoShareMailSession(sc, kAnn, 1, o1, o2, o3), kAccessDenied) << "Carol is not on the list";

    // Taking Bob off the list ends his access at once.
    ASSERT_EQ(PkoSetShareMailboxAccess(sa, kAnn, ShareAccess{}), kOk);
    EXPECT_EQ(PkoListMailMsgs(sb, kAnn, "General", page, 0, 10, n, cont, 1), kAccessDenied);
}

TEST_F(PkoRoot, EnvelopeFieldsRoundTripAndRefuseBadRecords) {
    uint16_t s = start(kAnn);
    std::string id;
    ASSERT_EQ(PkoInitImportMailEnvelope(s, id, -1), kOk);
    // The fourth value of a record is the number of the value within its field, counted from 1.
    // The two records for "+7M020D" therefore make one field with the values "abc" and "def".
    std::vector<EnvelopeField> set = {
        {"+8S0001", '8', std::string("Imported\0", 9), 1, 0, 0},
        {"+7M020D", '7', "abc", 1, 0, 0},
        {"+7M020D", '7', "def", 2, 0, 0},
        {"Custom Attribute", '5', std::string("\x2a\0\0\0", 4), 1, 0, 0},
    };
    uint16_t err = 0;
    ASSERT_EQ(PkoSetMailEnvelopeFields(s, kAnn, "General", id, set, 4, err), kOk);
    EXPECT_EQ(err, 0);
    // The call itself answers kOk and reports the record without a name through err, so a caller
    // has to check both. The good record before it must not be applied either.
    std::vector<EnvelopeField> bad = {{"+8S0001", '8', "x", 1, 0, 0}, {"", '8', "x", 1, 0, 0}};
    ASSERT_EQ(PkoSetMailEnvelopeFields(s, kAnn, "General", id, bad, 2, err), kOk);
    EXPECT_NE(err, 0) << "the error word reports the refused record";
    EXPECT_EQ(field(s, kAnn, "General", id, "+8S0001"), "Imported") << "a refused call changes nothing";
    std::vector<EnvelopeField> many(4100, EnvelopeField{"Many", '8', "v", 1, 0, 0});
    // Each record gets its own value number from 1 to 4100. With the same number they would
    // replace each other and never reach the limit of 4096.
    for (size_t i = 0; i < many.size(); ++i) many[i].index = static_cast<uint16_t>(i + 1);
    ASSERT_EQ(PkoSetMailEnvelopeFields(s, kAnn, "General", id, many, 4100, err), kOk);
    EXPECT_EQ(err, kTooMany) << "an envelope has room for 4096 values";
    EXPECT_EQ(field(s, kAnn, "General", id, "+8S0001"), "Imported");

    uint16_t flag = 1;
    ASSERT_EQ(PkoStoreNewMailEnvelope(s, kAnn, "General", id, flag), kOk);
    // The type is left at 0 and filled in by the call. A missing field does not fail the call, it
    // sets the result of its own record.
    std::vector<EnvelopeField> get = {{"+7M020D", 0, "", 2, 0, 0}, {"Custom Attribute", 0, "", 1, 0, 0},
                                      {"+0S0004", 0, "", 1, 0, 0}};
    uint16_t word = 0;
    ASSERT_EQ(PkoGetMailEnvelopeFields(s, kAnn, "General", id, get, 3, word), kOk);
    EXPECT_EQ(get[0].value, "def");
    EXPECT_EQ(get[1].type, '5');
    EXPECT_EQ(get[1].value[0], 0x2a);
    EXPECT_NE(get[2].result, 0) << "absent field";
    EXPECT_EQ(word, 1);
    std::vector<EnvelopeFieldEntry> all;
    uint16_t count = 0, total = 0;
    ASSERT_EQ(PkoListMailEnvelopeFields(s, kAnn, "General", id, all, 0, 100, count, total), kOk);
    ASSERT_EQ(count, total);
    // Three different fields were set by hand, so at least one more must come from the service.
    ASSERT_GE(total, 4);
    {
        // One entry per field, its values counted and its largest value's size.
        auto it = std::find_if(all.begin(), all.end(), [](const EnvelopeFieldEntry& e) { return e.ident == "+7M020D"; });
        ASSERT_NE(it, all.end());
        EXPECT_EQ(it->type, '7');
        // The field has two values of three bytes each: a count of 2 and a largest size of 3.
        EXPECT_EQ(it->count, 2u);
        EXPECT_EQ(it->size, 3u);
    }
    // Pages: the start counts fields from 0.
    std::vector<EnvelopeFieldEntry> page;
    // Starting at 1 with room for two, the page must show the second and third field of the full
    // list.
    ASSERT_EQ(PkoListMailEnvelopeFields(s, kAnn, "General", id, page, 1, 2, count, total), kOk);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(page[0].ident, all[1].ident);
    EXPECT_EQ(page[1].ident, all[2].ident);
    // Value 1 replaces the whole field: a list written again shorter reads back shorter.
    std::vector<EnvelopeField> shorter = {{"+7M020D", '7', "xyz", 1, 0, 0}};
    // The new value "xyz" is written as value 1, and with that the old value 2 disappears. Writing
    // a list therefore has to begin with value 1.
    ASSERT_EQ(PkoSetMailEnvelopeFields(s, kAnn, "General", id, shorter, 1, err), kOk);
    get = {{"+7M020D", 0, "", 1, 0, 0}, {"+7M020D", 0, "", 2, 0, 0}};
    ASSERT_EQ(PkoGetMailEnvelopeFields(s, kAnn, "General", id, get, 2, word), kOk);
    EXPECT_EQ(get[0].value, "xyz");
    EXPECT_NE(get[1].result, 0);
    std::vector<EnvelopeField> rm = {{"+7M020D", '7', "", 1, 2, 0}};
    ASSERT_EQ(PkoSetMailEnvelopeFields(s, kAnn, "General", id, rm, 1, err), kOk);
    get = {{"+7M020D", 0, "", 2, 0, 0}};
    ASSERT_EQ(PkoGetMailEnvelopeFields(s, kAnn, "General", id, get, 1, word), kOk);
    EXPECT_NE(get[0].result, 0) << "operation 2 removes every value of the field";
}

TEST_F(PkoRoot, ImportedMessagesMayBeRenamedWhenFiled) {
    ASSERT_EQ(adminSetConfig("import-renames", "1"), kOk);
    uint16_t s = start(kAnn);
    std::string id;
    ASSERT_EQ(PkoInitImportMailEnvelope(s, id, -1), kOk);
    std::string before = id;
    uint16_t flag = 1;
    // The id is both input and output of this call. With the setting on, the message is filed
    // under a new id, and the caller must go on with the returned one.
    ASSERT_EQ(PkoStoreNewMailEnvelope(s, kAnn, "General", id, flag), kOk);
    EXPECT_NE(id, before);
    auto l = list(s, kAnn);
    // One entry shows that the message was renamed and not filed twice.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].id, id);
}

TEST_F(PkoRoot, FoldersListRenameAndDeleteWithoutLosingMail) {
    uint16_t s = start(kBob);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(PkoCreateMailFolder(s, kBob, ("F" + std::to_string(i)).c_str()), kOk);
    std::vector<FolderEntry> page, all;
    uint16_t start = 0, count = 0, total = 0;
    // A full page of 10 means that more may follow. The 12 new folders and the two that exist from
    // the start come as pages of 10 and 4.
    do {
        ASSERT_EQ(PkoListMailFolders(s, kBob, page, start, 10, count, total), kOk);
        all.insert(all.end(), page.begin(), page.end());
        start = static_cast<uint16_t>(start + count);
    } while (count == 10);
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(total, 14);
    EXPECT_EQ(all[0].shortName, "General");
    EXPECT_EQ(all[1].shortName, "Wastebasket");
    std::vector<FolderEntry> newer;
    // The second listing call has to see the same 14 folders, here in a single page.
    ASSERT_EQ(PkoGetMailFolders(s, kBob, newer, 0, 100, count, total), kOk);
    EXPECT_EQ(count, 14);

    ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "x", "y", nullptr), kOk);
    std::string id = list(s, kBob)[0].id;
    ASSERT_EQ(PkoMoveMailMsg(s, kBob, "General", id, "F3"), kOk);
    ASSERT_EQ(PkoRenameMailFolder(s, kBob, "F3", "Archive"), kOk);
    EXPECT_EQ(list(s, kBob, "Archive").size(), 1u);
    EXPECT_EQ(PkoRenameMailFolder(s, kBob, "General", "Inbox"), kBadArgument);
    // This sets another name beside the short one. The folder is still deleted as "Archive" in the
    // next step, so the short name has not changed.
    ASSERT_EQ(PkoSetMailFolderName(s, kBob, "Archive", "Old mail of 1995"), kOk);
    ASSERT_EQ(PkoDeleteMailFolder(s, kBob, "Archive"), kOk);
    // Deleting a folder does not destroy its mail: the message turns up in the wastebasket under
    // the id it has had since delivery.
    auto waste = list(s, kBob, "Wastebasket");
    ASSERT_EQ(waste.size(), 1u);
    EXPECT_EQ(waste[0].id, id);
    // General can neither be renamed nor deleted, and both attempts give the same answer.
    EXPECT_EQ(PkoDeleteMailFolder(s, kBob, "General"), kBadArgument);
}

TEST_F(PkoRoot, ReceiptsUndeliverableMessagesAndChangeMarks) {
    uint16_t sa = start(kAnn), sb = start(kBob);
    uint16_t flag = 0;
    // The first call takes away a mark that may be there from the start, so the second one gives a
    // known 0 to compare with.
    ASSERT_EQ(PkoIsAnyMailChanges(sb, kBob, flag), kOk);
    ASSERT_EQ(PkoIsAnyMailChanges(sb, kBob, flag), kOk);
    EXPECT_EQ(flag, 0);
    send(sa, kAnn, {{1, kBob}, {1, "Ghost@Sales@Acme"}}, "Please read", "text");
    ASSERT_EQ(PkoIsAnyMailChanges(sb, kBob, flag), kOk);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(PkoIsAnyMailChanges(sb, kBob, flag), kOk);
    EXPECT_EQ(flag, 0) << "the mark is cleared once seen";

    // The change mark outlives the session: it lies in the root.
    ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "again", "t", nullptr), kOk);
    // The session ends before anyone has asked for the new mark, so the next session must still
    // find it.
    ASSERT_EQ(PkoEndMailSession(sb), kOk);
    sb = start(kBob);
    ASSERT_EQ(PkoIsAnyMailChanges(sb, kBob, flag), kOk);
    EXPECT_EQ(flag, 1);

    std::string bobId = list(sb, kBob)[0].id;
    // Bob confirms the message, and a receipt of class 'S' with Bob as its sender arrives in Ann's
    // folder.
    ASSERT_EQ(PkoSendMailCertification(sb, kBob, "General", bobId, 1), kOk);
    std::string receipt, notice;
    // Ann's folder now holds her sent copy, the notice about the unknown name and the receipt. The
    // class tells them apart, whatever their order.
    for (auto& e : list(sa, kAnn)) {
        if (e.msgClass == 'S') receipt = e.id;
        if (e.msgClass == 'U') notice = e.id;
    }
    ASSERT_FALSE(receipt.empty());
    EXPECT_EQ(field(sa, kAnn, "General", receipt, "-6S0203"), kBob);
    ASSERT_FALSE(notice.empty());
    std::string detached, recovered;
    // Detaching takes the returned message out of the notice and files it under an id of its own.
    // That is why a second attempt finds nothing.
    ASSERT_EQ(PkoDetachMailUndeliv(sa, kAnn, "General", notice, detached), kOk);
    std::string again;
    EXPECT_EQ(PkoDetachMailUndeliv(sa, kAnn, "General", notice, again), kNotFound) << "detached once";
    bool found = false;
    for (auto& e : list(sa, kAnn))
        if (e.id == detached) { found = true; EXPECT_EQ(e.kind, '2'); EXPECT_EQ(e.msgClass, 'R'); }
    ASSERT_TRUE(found);
    EXPECT_EQ(field(sa, kAnn, "General", detached, "+8S0001"), "Please read");
    // Recovering gives another message from the detached one, and its text must be what Ann first
    // sent.
    ASSERT_EQ(PkoRecoverMailUndeliv(sa, kAnn, "General", detached, recovered), kOk);
    EXPECT_EQ(text(sa, kAnn, "General", recovered), "text");
}

TEST_F(PkoRoot, SessionsStampsTimeAndMailInformation) {
    uint16_t rev = 0, s = 0;
    std::array<uint8_t, 4> area{}, stamp1{}, stamp2{};
    // The area is filled with a value other than zero, so the zeros checked below prove that the
    // call wrote them.
    area.fill(0xEE);
    ASSERT_EQ(PkoStartMailSession2(kAnn, "MAILSVC@Servers@Net", rev, s, area, stamp1), kOk);
    EXPECT_EQ(rev, 9);
    // The area holds the previous start's mark: none before the first.
    EXPECT_EQ(area, (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(stamp1, (std::array<uint8_t, 4>{1, 0, 0, 0}));
    ASSERT_EQ(PkoEndMailSession(s), kOk);
    EXPECT_EQ(PkoEndMailSession(s), kBadSession);
    pko::resetProcessState();      // a new process: the stamp still counts on
    ASSERT_EQ(PkoStartMailSession2(kAnn, "MAILSVC@Servers@Net", rev, s, area, stamp2), kOk);
    // The stamp goes from 1 to 2 although the process state was cleared, so it has to be kept in
    // the root. The area returns the earlier stamp, which lets a client see whether another start
    // came between.
    EXPECT_EQ(stamp2[0], stamp1[0] + 1);
    EXPECT_EQ(area, stamp1);
    EXPECT_EQ(PkoStartMailSession("nobody@x@y", "MAILSVC@Servers@Net", rev, s), 3083);

    ASSERT_EQ(adminSetConfig("zone-minutes", "300"), kOk);
    ASSERT_EQ(adminSetConfig("zone-name", "EST"), kOk);
    uint32_t secs = 0;
    int16_t zone = 0;
    std::string zname;
    ASSERT_EQ(PkoGetTime(secs, zone, zname), kOk);
    // The seconds are the plain clock value. The zone is returned beside them and is not
    // subtracted.
    EXPECT_EQ(secs, clock_);
    EXPECT_EQ(zone, 300);
    EXPECT_EQ(zname, "EST");

    UserMailInfo info, info2;
    ASSERT_EQ(PkoGetUserMailInfo(s, kAnn, info), kOk);
    ASSERT_EQ(PkoGetUserMailInfo2(s, kAnn, info2), kOk);
    EXPECT_EQ(info.bytes[2], 1);
    EXPECT_EQ(info2.bytes[2], 0);
    EXPECT_EQ(info2.bytes[8], '4');
    ASSERT_EQ(adminDeliver(kBob, {kAnn}, {}, "t", "x", nullptr), kOk);
    std::string id = list(s, kAnn)[0].id;
    std::string ts;
    ASSERT_EQ(PkoGetMailMsgTimeStr(s, kAnn, id, ts), kOk);
    // 800000000 s is 1995-05-09 06:13:20 UTC: 01:13:20 in the server's zone.
    EXPECT_EQ(ts, "Tuesday, May 9, 1995 at 01:13:20");
    // The setting replaces the text of the answer but not its result, so a client has to cope with
    // words in place of a date.
    ASSERT_EQ(adminSetConfig("time-text", "unavailable"), kOk);
    ASSERT_EQ(PkoGetMailMsgTimeStr(s, kAnn, id, ts), kOk);
    EXPECT_EQ(ts, "Time unavailable");
    ASSERT_EQ(adminSetConfig("time-text", "normal"), kOk);
    MailboxStats st;
    ASSERT_EQ(PkoGetMailboxStats(s, kAnn, "General", st), kOk);
    // Listing the message and asking for its time have not marked it read.
    EXPECT_EQ(st.messages, 1u);
    EXPECT_EQ(st.unread, 1u);
}

TEST_F(PkoRoot, DamagedMessageFileIsReportedNotFatal) {
    ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "one", "x", nullptr), kOk);
    ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "two", "x", nullptr), kOk);
    uint16_t s = start(kBob);
    // The ids are read before the damage, because the listing afterwards no longer shows the
    // broken message.
    auto l = list(s, kBob);
    ASSERT_EQ(l.size(), 2u);
    // Cut one message file short, as a crashed writer without rename would.
    std::string path;
    // A message file is named after its id, so the whole root is searched for that name and the
    // test need not know the directories.
    for (auto& e : std::filesystem::recursive_directory_iterator(root_))
        if (e.path().filename() == l[0].id) path = e.path();
    ASSERT_FALSE(path.empty());
    std::filesystem::resize_file(path, 20);
    // The damaged message is left out of the listing and the intact one still appears, so one bad
    // file does not block the folder.
    EXPECT_EQ(list(s, kBob).size(), 1u);
    uint8_t buf[1024];
    uint16_t n = 0;
    // Asked for by its id, the same message is reported as damaged and not as missing.
    EXPECT_EQ(PkoGetMailBodyPart(s, kBob, "General", l[0].id, 0, buf, 0, n), kDamaged);
    std::vector<std::string> lines;
    ASSERT_EQ(adminShowMailbox(kBob, "", lines), kOk);
    EXPECT_NE(lines.back().find("damaged"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(path), 20u) << "left as it is";
}

}  // namespace

// A filed message's status character is what its listing shows; a draft or
// a character that is not printable is refused.
TEST_F(PkoRoot, StatusCharacterOfAFiledMessage) {
    std::vector<std::string> ids;
    ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "One", "text", &ids), kOk);
    ASSERT_EQ(ids.size(), 1u);
    uint16_t s = start(kBob);
    // The new message already shows '1', so that character comes last, when setting it makes a
    // visible change.
    for (char c : {'2', '3', '4', '1'}) {
        ASSERT_EQ(adminSetMessageStatus(kBob, ids[0], c), kOk);
        // The status was changed outside the session that was already open, and the next listing
        // must show it all the same.
        auto page = list(s, kBob);
        ASSERT_EQ(page.size(), 1u);
        EXPECT_EQ(page[0].kind, c);
    }
    // The three refusals differ: an unprintable character, an unknown message and an unknown user
    // each have their own code.
    EXPECT_EQ(adminSetMessageStatus(kBob, ids[0], '\n'), kBadArgument);
    EXPECT_EQ(adminSetMessageStatus(kBob, "M99999999999", '2'), kNotFound);
    EXPECT_EQ(adminSetMessageStatus("nobody@x@y", ids[0], '2'), kNcNotFound);
}
