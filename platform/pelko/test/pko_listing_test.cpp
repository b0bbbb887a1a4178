// Listings paged with an anchor: the page begins at the anchor in every kind
// of listing, a listing without it starts at the position, and a message
// changed between two pages shows its new values on the next one.
#include "pko_fixture.h"

#include <algorithm>

#include <string>
#include <vector>

using namespace pko;

namespace {

TEST_F(PkoRoot, AnchoredPagesBeginAtTheAnchorInEveryListing) {
    constexpr int kCount = 40;
    for (int i = 0; i < kCount; ++i) {
        clock_ += 60;
        ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "Message " + std::to_string(i), "text", nullptr), kOk);
    }
    uint16_t s = start(kBob);
    const std::vector<ListColumn> cols = {{'8', "+8S0001", 64}};
    uint32_t word = 0, total = 0;
    uint16_t got = 0;
    std::vector<ListResult> page;
    ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", cols, 0, 100, word, kListAllByDate, got, total, page), kOk);
    ASSERT_EQ(got, kCount);
    std::vector<std::string> ids;
    for (auto& e : page) ids.push_back(e.id);
    // Every message from the seventh on read: the unread listing holds the first six.
    std::vector<EnvelopeField> f(1);
    f[0] = {"-0S000E", '0', "2", 1, 0, 0};
    uint16_t err = 0;
    for (int i = 6; i < kCount; ++i) ASSERT_EQ(PkoSetMailEnvelopeFields(s, kBob, "General", ids[i], f, 1, err), kOk);
    uint16_t byId = 0;
    ASSERT_EQ(PkoOpenMailQuery(s, kBob, "General", {}, "", byId), kOk);
    std::vector<std::string> sortedIds = ids;
    std::sort(sortedIds.begin(), sortedIds.end());

    struct Case {
        const char* what;
        uint16_t handle;
        std::string anchor;
        uint32_t position;
        uint16_t count;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"date order, anchored", kListAllByDate, ids[25], 3, 4, {ids[25], ids[26], ids[27], ids[28]}},
        {"date order, anchored at the last", kListAllByDate, ids[kCount - 1], 0, 4, {ids[kCount - 1]}},
        {"date order, no such anchor", kListAllByDate, "M99999999999", 2, 2, {ids[2], ids[3]}},
        {"unread, anchored", kListUnread, ids[4], 0, 3, {ids[4], ids[5]}},
        {"unread, anchor read already", kListUnread, ids[10], 1, 2, {ids[1], ids[2]}},
        {"by id, anchored", byId, sortedIds[30], 0, 2, {sortedIds[30], sortedIds[31]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", c.anchor, cols, c.position, c.count, word, c.handle, got,
                                     total, page),
                  kOk);
        std::vector<std::string> shown;
        for (auto& e : page) shown.push_back(e.id);
        EXPECT_EQ(shown, c.expected);
    }
}

TEST_F(PkoRoot, AMessageChangedBetweenPagesShowsItsNewValues) {
    for (int i = 0; i < 6; ++i) {
        clock_ += 60;
        ASSERT_EQ(adminDeliver(kAnn, {kBob}, {}, "Message " + std::to_string(i), "text", nullptr), kOk);
    }
    uint16_t s = start(kBob);
    const std::vector<ListColumn> cols = {{'8', "+8S0001", 64}};
    uint32_t word = 0, total = 0;
    uint16_t got = 0;
    std::vector<ListResult> page;
    ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", "", cols, 0, 3, word, kListAllByDate, got, total, page), kOk);
    ASSERT_EQ(got, 3);
    std::string anchor = page.back().id;
    // The page's last message gets a new subject before the next page.
    std::vector<EnvelopeField> f(1);
    f[0] = {"+8S0001", '8', std::string("Changed") + '\0', 1, 0, 0};
    uint16_t err = 0;
    ASSERT_EQ(PkoSetMailEnvelopeFields(s, kBob, "General", anchor, f, 1, err), kOk);
    ASSERT_EQ(PkoExtListMailMsgs(s, kBob, "General", anchor, cols, 3, 4, word, kListAllByDate, got, total, page),
              kOk);
    ASSERT_EQ(got, 4);
    EXPECT_EQ(page[0].id, anchor);
    EXPECT_EQ(std::string(page[0].values[0].bytes.c_str()), "Changed");
    EXPECT_EQ(std::string(page[1].values[0].bytes.c_str()), "Message 3");
    // Another mailbox's listing never shows this one's message.
    uint16_t ann = start(kAnn);
    ASSERT_EQ(PkoExtListMailMsgs(ann, kAnn, "General", anchor, cols, 0, 2, word, kListAllByDate, got, total, page),
              kOk);
    EXPECT_EQ(got, 0);
}

}  // namespace
