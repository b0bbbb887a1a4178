// Server queries on a seeded root: the cache of open queries, pages turned
// into summary records, a folder's ids through slot 10 and an order.
#include <cstring>

#include "attr.h"
#include "nmt.h"
#include "pms_test_util.h"
#include "val.h"

using namespace pelkotest;

namespace {

// Exercises the queries behind folder listings, from creating one to reading the records of its
// pages. pmsQueryCreate puts a query in the cache, pmsFetchQueryPage turns listing entries into
// summary records, and elementsOf() with find() takes such a record apart for checking. The mail
// revision matters throughout: below 8 a query of kind 1 opens a query on the server, and tests
// set 7 to force that. Call counts show what reached the service, and a query that a test creates
// has to be closed by that test.
class Queries : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    ASSERT_EQ(valInit(), 0);
    ASSERT_EQ(nmtInit(1), 0);
    ASSERT_EQ(attrInit(0), 0);
    pkoState().extended = true;
    ASSERT_EQ(openDb(), 0);
    ASSERT_EQ(pmsQueryCacheInit(), 0);
    general_.ref = FolderRef{1, kPmsStoreKind};
  }
  void TearDown() override {
    pmsQueryCacheTerm();
    attrTerm();
    nmtTerm();
    std::filesystem::remove("ATTRIBS.C00");
    pko::adminClearFaults();
    Folders::TearDown();
  }
  std::vector<std::string> seed(uint32_t n) {
    std::vector<std::string> ids;
    EXPECT_EQ(pko::adminSeedMessages(kAnn, "General", n, "Note", &ids), pko::kOk);
    return ids;
  }
  // One sort key, attribute 18, which a query of kind 3 must have first. The static vector lets
  // the reference outlive the call.
  static const std::vector<std::pair<uint16_t, uint8_t>>& dateKeys() {
    static const std::vector<std::pair<uint16_t, uint8_t>> k = {{18, 0}};
    return k;
  }
  // The caller owns the values in the returned elements and frees them with valFree when it is
  // done.
  static std::vector<NetSummaryElement> elementsOf(const std::vector<uint8_t>& rec, MsgId* id = nullptr) {
    std::vector<NetSummaryElement> e;
    EXPECT_EQ(pmsSummaryToElements(rec.data(), rec.size(), id, e), 0);
    return e;
  }
  // The pointer leads into the caller's vector and is valid as long as that is unchanged; null
  // means the record lacks the attribute.
  static const NetSummaryElement* find(const std::vector<NetSummaryElement>& e, uint16_t attr) {
    for (auto& x : e)
      if (x.attr == attr) return &x;
    return nullptr;
  }
  FolderBlock general_;
};

// Lists 2000 messages once by listing alone and once through a server query, then again as an
// order. The size is chosen to pass a block limit: an id has at least 17 bytes, since byte 16 is
// read below, so 2000 ids need 34000 bytes or more.
TEST_F(Queries, AFolderOfTwoThousandListsWholeThroughSlotTenAndAnOrder) {
  const auto ids = seed(2000);
  ASSERT_EQ(ids.size(), 2000u);
  const StoreOps* ops = pelkoint::networkStoreOps();
  for (uint16_t rev : {9, 7}) {
    pkoState().mailRevision = rev;
    pko::resetCallCounts();
    ListHandle list = nullptr;
    ASSERT_EQ(ops->GetMessageIdList(&general_, &list), 0) << rev;
    uint16_t n = 0;
    ASSERT_EQ(lstCount(list, &n), 0);
    EXPECT_EQ(n, 2000) << "more ids than one block of 32760 bytes holds";
    uint8_t first[kMsgIdSize] = {};
    lstGet(list, 0, first);
    // The id text ends with a zero byte inside the element, so the string stops there; byte 16
    // holds the store kind.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first)), ids[0]);
    EXPECT_EQ(first[16], kPmsStoreKind);
    memDisposeHandle(list);
    // 2000 ids at 200 a page fill exactly ten pages, and the end must be noticed with the tenth,
    // without an eleventh, empty call.
    EXPECT_EQ(pko::callCount("PkoExtListMailMsgs"), 10u) << "pages of 200";
    EXPECT_EQ(pko::callCount("PkoOpenMailQuery"), rev >= 8 ? 0u : 1u) << "kind 1 below revision 8 queries the server";
    EXPECT_EQ(pmsQueryOpenCount(), 0u);
  }
  OrderHandle order = nullptr;
  ListHandle orderIds = nullptr;
  ASSERT_EQ(ops->OpenOrder(&order, &general_, 0, 0, &orderIds), 0);
  uint16_t n = 0;
  lstCount(orderIds, &n);
  EXPECT_EQ(n, 2000);
  uint8_t element[64] = {};
  uint16_t length = 0;
  // 1999 is the last zero-based index, so this also checks the far end of the long list.
  ASSERT_EQ(lstGetEx(orderIds, 1999, element, sizeof element, &length), 0);
  EXPECT_EQ(length, 29);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(element)), ids[1999]);
  EXPECT_EQ(ops->CloseOrder(order), 0);
  // A sorted order on another attribute than the date is refused.
  EXPECT_EQ(ops->OpenOrder(&order, &general_, 5, 1, &orderIds), kPmsBadArgument);
  // The variable still held the order closed above; a refused open has to reset it, so that no
  // caller closes a stale handle.
  EXPECT_EQ(order, nullptr);
  ASSERT_EQ(ops->OpenOrder(&order, &general_, 5, 0, &orderIds), 0) << "unsorted it is accepted";
  EXPECT_EQ(ops->CloseOrder(order), 0);
}

// At most five server queries stay open. Creating a sixth closes the one unused for longest, but
// its PmsQuery stays valid and is opened again on its next use.
TEST_F(Queries, ASixthServerQueryClosesTheLeastRecentlyUsed) {
  seed(3);
  pkoState().mailRevision = 7;
  pko::resetCallCounts();
  std::vector<PmsQuery*> qs;
  for (int i = 0; i < 6; ++i) {
    // Each query needs its own time of use, otherwise the oldest would not be determined.
    ++TestClock::now;
    PmsQuery* q = nullptr;
    ASSERT_EQ(pmsQueryCreate(&q, 1, "General", 0, dateKeys(), {20}), 0) << i;
    qs.push_back(q);
  }
  EXPECT_EQ(pko::callCount("PkoOpenMailQuery"), 6u);
  EXPECT_EQ(pko::callCount("PkoCloseMailQuery"), 1u);
  EXPECT_EQ(pmsQueryOpenCount(), 5u);
  EXPECT_FALSE(qs[0]->flags & 1) << "the oldest was closed";
  // Bit 1 of the flags and a handle other than 0 go together with an open server query; closing
  // clears both and keeps the rest of the record.
  EXPECT_EQ(qs[0]->handle, 0);
  // Used again, it is opened again, and the next oldest makes room.
  ++TestClock::now;
  bool end = false;
  std::vector<std::vector<uint8_t>> page;
  // Fetching from qs[0] opens its query again, the seventh open, and pushes out qs[1], by then the
  // oldest. Thirty entries are asked for and three exist, so the end is reported at once.
  ASSERT_EQ(pmsFetchQueryPage(qs[0], 0, nullptr, 30, &end, page, nullptr, 1), 0);
  EXPECT_EQ(page.size(), 3u);
  EXPECT_TRUE(end);
  EXPECT_EQ(pko::callCount("PkoOpenMailQuery"), 7u);
  EXPECT_FALSE(qs[1]->flags & 1);
  uint32_t total = 0;
  EXPECT_EQ(pmsQueryTotal(qs[0], &total), 0);
  EXPECT_EQ(total, 3u);
  // qs[1] has lost its server query and never fetched a page, so there is no total to give.
  EXPECT_EQ(pmsQueryTotal(qs[1], &total), kPkoNotFound);
  // Closing also succeeds for qs[1], which has no server query open at this point.
  for (PmsQuery* q : qs) EXPECT_EQ(pmsQueryClose(q), 0);
  EXPECT_EQ(pmsQueryOpenCount(), 0u);
}

// Wrong sort keys, an unknown kind and a failing service must each come back as an error, leaving
// no query open and no list behind.
TEST_F(Queries, OpeningFailuresAreReturned) {
  seed(2);
  // The date order needs the date as the first sort key.
  PmsQuery* q = nullptr;
  EXPECT_EQ(pmsQueryCreate(&q, 3, "General", 0, {{3, 0}}, {20}), kPkoNotBuilt);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(pmsQueryCreate(&q, 9, "General", 0, dateKeys(), {20}), kPmsBadArgument);
  // A server query that cannot be opened is the listing's answer too.
  pkoState().mailRevision = 7;
  ASSERT_EQ(pko::adminAddFault("fail PkoOpenMailQuery 3004"), pko::kOk);
  EXPECT_NE(pmsQueryCreate(&q, 1, "General", 0, dateKeys(), {20}), 0);
  ListHandle list = nullptr;
  // The first fault was used up by the create above, so the listing needs one of its own.
  ASSERT_EQ(pko::adminAddFault("fail PkoOpenMailQuery 3004"), pko::kOk);
  EXPECT_NE(pmsGetMessageIdList(&general_, &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(pmsQueryOpenCount(), 0u);
}

// The limit depends on the entries asked for, not on those found: a single message exists, yet 200
// entries with ten columns are refused and 30 are accepted. The refusal leaves the query usable.
TEST_F(Queries, AQueryBlockAboveItsLimitIsRefused) {
  seed(1);
  PmsQuery* q = nullptr;
  ASSERT_EQ(pmsQueryCreate(&q, 3, "General", 0, dateKeys(), std::vector<uint16_t>(10, 3)), 0);
  bool end = false;
  std::vector<std::vector<uint8_t>> page;
  EXPECT_EQ(pmsFetchQueryPage(q, 0, nullptr, 200, &end, page, nullptr, 1), kPmsFull);
  EXPECT_EQ(pmsFetchQueryPage(q, 0, nullptr, 30, &end, page, nullptr, 1), 0) << "thirty entries fit";
  EXPECT_EQ(page.size(), 1u);
  EXPECT_EQ(pmsQueryClose(q), 0);
}

// Converts one listing entry in both modes. Values match columns by position, so the two lists
// must stay in step.
TEST_F(Queries, EntriesBecomeSummaryRecords) {
  auto col = [](uint8_t type, const char* ident, uint32_t max) {
    pko::ListColumn c;
    c.type = type;
    c.ident = ident;
    c.maxLength = max;
    return c;
  };
  const std::vector<pko::ListColumn> cols = {col('8', "-8S0009", 64), col('0', "-0S000E", 0xFFFFFFFF),
                                             col('8', "*8S0202", 64), col('0', "+0S0008", 0xFFFFFFFF),
                                             col('8', "+8S0001", 64), col('0', "+0S0007", 0xFFFFFFFF)};
  auto value = [](const std::string& s) { return pko::ListValue{true, s}; };
  pko::ListResult entry;
  entry.id = "M00000000042";
  // Strings with a closing zero byte need an explicit length, or the constructor would stop before
  // it. "ATTRIBS.OVN,file.txt" has 20 characters, 21 with the zero.
  entry.values = {value(std::string(kBob) + "," + kCarol + "," + kAnn + '\0'), value("4"),
                  value(std::string("ATTRIBS.OVN,file.txt\0", 21)), value("3"), value(std::string("Hi\0", 3)),
                  value("U")};
  struct Case {
    uint16_t mode;
    int32_t count;
    uint16_t countMark;
    const char* name;
    uint16_t nameMark;
  };
  // The same two attachment names give different answers. Mode 1 leaves ATTRIBS.OVN out: count 1,
  // name file.txt, marks 0. Mode 0 counts both and keeps the first name, with mark 1 on the count
  // and on the name.
  const Case cases[] = {{1, 1, 0, "file.txt", 0}, {0, 2, 1, "ATTRIBS.OVN", 1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> rec(kNetSummarySize);
    size_t length = 0;
    ASSERT_EQ(pmsEntryToAttrs(cols, entry, rec.data(), rec.size(), &length, c.mode), 0);
    rec.resize(length);
    MsgId id;
    const auto e = elementsOf(rec, &id);
    EXPECT_EQ(pmsMsgIdText(id), "M00000000042");
    EXPECT_EQ(pmsMsgIdKind(id), kPmsStoreKind);
    const NetSummaryElement* to = find(e, 1);
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->value.type, kValAddress);
    EXPECT_EQ(to->mark, 3) << "three recipients, the first kept";
    EXPECT_EQ(pmsenv::textOf(to->value), kBob);
    ASSERT_NE(find(e, 20), nullptr);
    EXPECT_EQ(find(e, 20)->value.payload[0], 1);
    EXPECT_EQ(find(e, 47)->value.payload[0], 1);
    EXPECT_EQ(find(e, 25)->value.payload[0], 0);
    ASSERT_NE(find(e, 24), nullptr);
    EXPECT_EQ(valLongOf(find(e, 24)->value), c.count) << c.mode;
    EXPECT_EQ(find(e, 24)->mark, c.countMark) << c.mode;
    ASSERT_NE(find(e, 9), nullptr);
    EXPECT_EQ(pmsenv::textOf(find(e, 9)->value), c.name) << c.mode;
    EXPECT_EQ(find(e, 9)->mark, c.nameMark) << c.mode;
    EXPECT_EQ(valLongOf(find(e, 29)->value), 1);
    EXPECT_EQ(pmsenv::textOf(find(e, 3)->value), "Hi");
    EXPECT_EQ(valLongOf(find(e, 148)->value), 1);
    for (auto x : e) valFree(&x.value);
  }
  // A record that does not fit its buffer.
  std::vector<uint8_t> small(40);
  size_t length = 0;
  EXPECT_EQ(pmsEntryToAttrs(cols, entry, small.data(), small.size(), &length, 1), kPmsFull);
}

// Builds a record of two elements and reads it back by zero-based index, so index 1 is the last
// and index 2 is not found.
TEST_F(Queries, SummaryRecordsAndTheirElements) {
  MsgId id;
  std::memcpy(id.bytes.data(), "M1", 2);
  std::vector<NetSummaryElement> e(2);
  e[0].attr = 10;
  valSetBool(&e[0].value, true);
  e[1].attr = 29;
  e[1].mark = 1;
  valSetLong(&e[1].value, 2);
  std::vector<uint8_t> rec(kNetSummarySize);
  size_t length = 0;
  ASSERT_EQ(pmsSummaryBuild(rec.data(), rec.size(), &length, id, e), 0);
  rec.resize(length);
  NetSummaryElement got;
  ASSERT_EQ(pmsSummaryEntryGet(1, rec.data(), rec.size(), nullptr, &got), 0);
  EXPECT_EQ(got.attr, 29);
  EXPECT_EQ(got.mark, 1);
  EXPECT_EQ(valLongOf(got.value), 2);
  EXPECT_EQ(pmsSummaryEntryGet(2, rec.data(), rec.size(), nullptr, &got), kPkoNotFound);
  struct Case {
    uint16_t attr;
    bool value;
    bool equal;
  };
  // An attribute missing from the record compares as false: 25 equals false and differs from true.
  for (const Case& c : {Case{10, true, true}, Case{10, false, false}, Case{25, false, true}, Case{25, true, false}}) {
    AttrValue b;
    valSetBool(&b, c.value);
    // Starting from the opposite of the expected answer makes a call that leaves the result
    // unwritten fail.
    bool out = !c.equal;
    ASSERT_EQ(pmsSummaryBoolEquals(c.attr, b, rec.data(), rec.size(), &out), 0);
    EXPECT_EQ(out, c.equal) << c.attr << c.value;
  }
  AttrValue n;
  valSetLong(&n, 1);
  bool out = false;
  EXPECT_EQ(pmsSummaryBoolEquals(10, n, rec.data(), rec.size(), &out), kPmsBadArgument);
  // A record cut short is refused, not read past its end.
  EXPECT_NE(pmsSummaryEntryGet(1, rec.data(), rec.size() - 3, nullptr, &got), 0);
}

// The last position is kept in the query after the first request, so the second one costs no call
// until it is forgotten. The new messages must then match a direct listing in number, order and
// ids.
TEST_F(Queries, TheLastPositionIsAskedOnceAndNewMessagesList) {
  seed(25);
  PmsQuery* q = nullptr;
  ASSERT_EQ(pmsQueryCreate(&q, 3, "General", 0, dateKeys(), {20}), 0);
  pko::resetCallCounts();
  uint32_t last = 0;
  ASSERT_EQ(pmsQueryLastPosition(q, &last), 0);
  // For 25 messages the answer is 25, the count, not the zero-based 24.
  EXPECT_EQ(last, 25u);
  ASSERT_EQ(pmsQueryLastPosition(q, &last), 0);
  EXPECT_EQ(pko::callCount("PkoExtListMailMsgs"), 1u);
  pmsQueryForgetLastPosition(q);
  ASSERT_EQ(pmsQueryLastPosition(q, &last), 0);
  EXPECT_EQ(pko::callCount("PkoExtListMailMsgs"), 2u);
  EXPECT_EQ(pmsQueryClose(q), 0);
  EXPECT_EQ(pmsQueryClose(q), 79) << "a record no longer in the cache";
  MsgId first;
  ASSERT_EQ(pmsQueryFirstMsgId(&first), 0);
  // The new messages as listing 98 gives them.
  std::vector<pko::ListResult> direct;
  uint32_t word = 1, total = 0;
  uint16_t returned = 0;
  const PkoSessionState& s = pkoState();
  ASSERT_EQ(pko::PkoExtListMailMsgs(s.session, s.savedLogin, "General", "", {}, 0, 100, word, pko::kListNew, returned,
                                    total, direct),
            pko::kOk);
  std::vector<PendingEntry> pending;
  ASSERT_EQ(pmsQueryNewMsgs(pending), 0);
  ASSERT_EQ(pending.size(), direct.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pmsMsgIdText(pending[i].id), direct[i].id);
    EXPECT_FALSE(pending[i].summary.empty());
  }
}

}  // namespace
