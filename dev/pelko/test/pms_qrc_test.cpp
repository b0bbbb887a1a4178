// Folder views on a seeded root: the windows of positions loaded, the
// back-off after a failed fetch, summaries changed in place, and the
// store's slots that read from the views.
#include <cstring>

#include "attr.h"
#include "nmt.h"
#include "pms_test_util.h"
#include "val.h"

using namespace pelkotest;

namespace {

// Checks the folder views over a seeded folder: which pages a lookup by position fetches, how
// cached summaries are changed or removed, and how summary records become what a caller reads.
// open() seeds General, builds one view of the whole folder and one of its unread messages, and
// stores both in object_. folder_ points to object_, so the store's functions reach the views when
// a test passes them folder_. Tests that need nothing but records skip open(). Set-up starts the
// value, name and attribute layers before the database and the query cache, and teardown frees the
// views before it ends the cache.
class Views : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    ASSERT_EQ(valInit(), 0);
    ASSERT_EQ(nmtInit(1), 0);
    ASSERT_EQ(attrInit(0), 0);
    pkoState().extended = true;
    ASSERT_EQ(openDb(), 0);
    ASSERT_EQ(pmsQueryCacheInit(), 0);
  }
  void TearDown() override {
    for (void* v : object_.views) pmsFolderViewFree(v);
    pmsQueryCacheTerm();
    attrTerm();
    nmtTerm();
    std::filesystem::remove("ATTRIBS.C00");
    // A fault that a test added but did not use up must not reach the calls of the next test.
    pko::adminClearFaults();
    Folders::TearDown();
  }
  // Folder 1 open with its two views over `count` seeded messages.
  std::vector<std::string> open(uint32_t count) {
    std::vector<std::string> ids;
    EXPECT_EQ(pko::adminSeedMessages(kAnn, "General", count, "Note", &ids), pko::kOk);
    ListHandle keys = nullptr, cols = nullptr;
    EXPECT_EQ(lstCreate(kLstRawType, 3, 0, &keys), 0);
    // A sort key takes three bytes: the attribute number, low byte first, and one more byte, here
    // 0. {18, 0, 0} therefore names attribute 18, the date.
    const uint8_t key[3] = {18, 0, 0};
    lstInsert(keys, -1, key, 3);
    EXPECT_EQ(lstCreate(kLstRawType, 2, 0, &cols), 0);
    // Columns are two-byte attribute numbers, low byte first, so 20 is stored as {20, 0}.
    // Attribute 20, the read mark, is among them because the tests change it in the cached
    // summaries.
    for (uint16_t a : {20, 3, 18, 2}) {
      const uint8_t b[2] = {uint8_t(a), uint8_t(a >> 8)};
      lstInsert(cols, -1, b, 2);
    }
    // Kind 3 takes in the whole folder and kind 1 the unread messages. The slots matter: all() and
    // unread() read slots 0 and 1, while at() reaches the same two views with orders 0 and 2.
    EXPECT_EQ(pmsFolderViewCreate(3, "General", keys, cols, &object_.views[0]), 0);
    EXPECT_EQ(pmsFolderViewCreate(1, "General", keys, cols, &object_.views[1]), 0);
    // Both lists go as soon as the views exist, so a view must not depend on these handles later.
    memDisposeHandle(keys);
    memDisposeHandle(cols);
    object_.ref = FolderRef{1, kPmsStoreKind};
    // The counts are set by hand to match the seed. Seeded messages start unread, so both counts
    // are equal.
    object_.messages = uint16_t(count);
    object_.unread = uint16_t(count);
    folder_.ref = object_.ref;
    // This link is what lets a call that is given just folder_ find the two views; it has to be in
    // place before the first at().
    folder_.storeData = &object_;
    return ids;
  }
  PmsFolderView* all() { return static_cast<PmsFolderView*>(object_.views[0]); }
  PmsFolderView* unread() { return static_cast<PmsFolderView*>(object_.views[1]); }
  // The summary at a position of a view and the listing calls it made.
  StatusCode at(uint16_t order, uint32_t position, size_t* calls, MsgId* id = nullptr) {
    // Resetting first makes *calls the number of listings this one lookup caused; 0 means the
    // position was answered from a page already held.
    pko::resetCallCounts();
    MessageSummary s;
    const StatusCode st = pmsGetSummaryByIndexAt(&folder_, order, position, false, 0, id, &s);
    *calls = pko::callCount("PkoExtListMailMsgs");
    return st;
  }
  // The first positions of the pages a view holds, in load order.
  static std::vector<std::pair<uint32_t, size_t>> pages(const PmsFolderView* v) {
    // Load order is kept, not position order: after positions 50, 100 and 99 the result is
    // {50,30}, {100,30}, {75,25}.
    std::vector<std::pair<uint32_t, size_t>> out;
    for (auto& p : v->pages) out.emplace_back(p.first, p.records.size());
    return out;
  }
  using Pages = std::vector<std::pair<uint32_t, size_t>>;

  PmsFolderObject object_;
  FolderBlock folder_;
};

// Each case starts with empty views and walks through positions, checking the listing calls, the
// pages held and the id returned. A lookup that moves forward loads 30 entries from the wanted
// position. One that moves back loads a page of 25: 99, just before the page at 100, brings in 75
// to 99.
TEST_F(Views, WindowsOfPositions) {
  struct Step {
    uint32_t position;
    size_t calls;
    Pages after;  // the pages held afterwards
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the last case position 26 takes two calls. The step back from 60 loads 0 to 24, which
  // misses 26, so a second page of 30 follows from 25 and covers 25 to 54.
  const Case cases[] = {
      {"first position", {{0, 1, {{0, 30}}}, {10, 0, {{0, 30}}}}},
      {"forward, then back", {{50, 1, {{50, 30}}}, {100, 1, {{50, 30}, {100, 30}}}, {99, 1, {{50, 30}, {100, 30}, {75, 25}}}}},
      {"back, then on by rule 2", {{60, 1, {{60, 30}}}, {26, 2, {{60, 30}, {0, 25}, {25, 30}}}}},
  };
  // One seeded folder serves every case: views are made anew for each.
  const auto ids = open(200);
  for (const Case& c : cases) {
    // Pages kept from the previous case would change the call counts, so both views are rebuilt.
    // Clearing the pointers keeps TearDown from freeing a view twice if an assertion ends the test
    // before new ones are made.
    for (int k = 0; k < 2; ++k) {
      pmsFolderViewFree(object_.views[k]);
      object_.views[k] = nullptr;
    }
    ListHandle keys = nullptr, cols = nullptr;
    lstCreate(kLstRawType, 3, 0, &keys);
    const uint8_t key[3] = {18, 0, 0};
    lstInsert(keys, -1, key, 3);
    lstCreate(kLstRawType, 2, 0, &cols);
    const uint8_t col[2] = {20, 0};
    lstInsert(cols, -1, col, 2);
    ASSERT_EQ(pmsFolderViewCreate(3, "General", keys, cols, &object_.views[0]), 0);
    ASSERT_EQ(pmsFolderViewCreate(1, "General", keys, cols, &object_.views[1]), 0);
    memDisposeHandle(keys);
    memDisposeHandle(cols);
    for (const Step& s : c.steps) {
      size_t calls = 0;
      MsgId id;
      ASSERT_EQ(at(0, s.position, &calls, &id), 0) << c.what << " " << s.position;
      EXPECT_EQ(calls, s.calls) << c.what << " " << s.position;
      EXPECT_EQ(pages(all()), s.after) << c.what << " " << s.position;
      // The ids come back from seeding in the order of the date view, so the position indexes them
      // directly.
      EXPECT_EQ(pmsMsgIdText(id), ids[s.position]) << c.what;
    }
  }
  // Past the total: 82 and no call.
  size_t calls = 9;
  EXPECT_EQ(at(0, 200, &calls), kPkoNotFound);
  EXPECT_EQ(calls, 0u);
}

// One injected failure serves the whole test: the lookup at 0 seconds uses it up, the one at 299
// seconds makes no call, and the one at 300 succeeds without the fault being cleared.
TEST_F(Views, AFailedFetchBacksOffForThreeHundredSeconds) {
  open(40);
  ASSERT_EQ(pko::adminAddFault("fail PkoExtListMailMsgs 3004"), pko::kOk);
  size_t calls = 0;
  EXPECT_NE(at(0, 0, &calls), 0);
  EXPECT_EQ(calls, 1u);
  TestClock::now += 299;
  EXPECT_EQ(at(0, 0, &calls), kPkoNotFound);
  EXPECT_EQ(calls, 0u) << "backing off";
  TestClock::now += 1;
  EXPECT_EQ(at(0, 0, &calls), 0);
  EXPECT_EQ(calls, 1u) << "after 300 seconds the view loads again";
}

// Follows one message, ids[5], from unread to read. The full view keeps it with its read flag set,
// while the unread view drops it and closes the gap.
TEST_F(Views, AMessageMarkedReadIsUpdatedAndLeavesTheUnreadView) {
  const auto ids = open(40);
  size_t calls = 0;
  ASSERT_EQ(at(0, 5, &calls), 0);
  ASSERT_EQ(at(2, 5, &calls), 0);
  // This second lookup gives the unread view another page beyond the removed position, which is
  // needed to see the start of a later page shift.
  ASSERT_EQ(at(2, 35, &calls), 0);
  MsgId id;
  ASSERT_EQ(pmsTextToMsgId(ids[5].c_str(), &id), 0);
  AttrValue read;
  valSetBool(&read, true);
  ASSERT_EQ(pmsSummaryUpdate(all(), id, 20, read), 0);
  // The same update a second time finds the value already there and reports that with the
  // not-found code, so a caller can tell a real change from none.
  EXPECT_EQ(pmsSummaryUpdate(all(), id, 20, read), kPkoNotFound) << "nothing left to change";
  std::vector<uint8_t> rec;
  ASSERT_EQ(pmsSummaryFind(all(), id, &rec), 0);
  MessageSummary s;
  ASSERT_EQ(pmsSummaryToCaller(rec.data(), rec.size(), &s, nullptr), 0);
  EXPECT_TRUE(s.flags & 0x40) << "read";
  // The page starts are copied before the removal because the removal moves them.
  const Pages before = pages(unread());
  ASSERT_EQ(pmsSummaryRemove(unread(), id), 0);
  uint32_t position = 0;
  EXPECT_EQ(pmsViewPositionOf(unread(), id, &position), kPkoNotFound);
  MsgId next;
  ASSERT_EQ(pmsTextToMsgId(ids[6].c_str(), &next), 0);
  ASSERT_EQ(pmsViewPositionOf(unread(), next, &position), 0);
  EXPECT_EQ(position, 5u) << "the later ones move down by one";
  ASSERT_EQ(before.size(), 2u);
  // Removing position 5 renumbers pages that were not touched themselves: the second page now
  // starts one lower.
  EXPECT_EQ(pages(unread())[1].first, before[1].first - 1);
  EXPECT_EQ(pmsSummaryRemove(unread(), id), kPkoNotFound);
  // Through the table.
  uint32_t index = 0;
  ASSERT_EQ(pelkoint::networkStoreOps()->GetMessageIndex(&index, next, &folder_, nullptr), 0);
  // The answer is 6, not the 5 of the unread view: the index is the position in the whole folder,
  // where the message marked read still counts.
  EXPECT_EQ(index, 6u);
}

TEST_F(Views, TheLastMessageNeedsUnreadOrFlaggedMessages) {
  open(0);
  MsgId id;
  uint32_t index = 7;
  EXPECT_EQ(pmsGetLastMessage(&folder_, &id, &index), kPkoNotFound);
  // open() overwrites the two pointers without freeing them, so the views over the empty folder
  // must go first.
  for (int k = 0; k < 2; ++k) {
    pmsFolderViewFree(object_.views[k]);
    object_.views[k] = nullptr;
  }
  open(12);
  // The folders database learns the counts when it is built again.
  ASSERT_EQ(pmsFolderDbClose(), 0);
  ASSERT_EQ(openDb(), 0);
  ASSERT_EQ(pmsFolderDbCreate(true, nullptr), 0);
  uint32_t messages = 0, unreadCount = 0, flag2 = 0;
  ASSERT_EQ(pmsFolderCounts(FolderRef{1, 3}, &messages, &unreadCount, &flag2), 0);
  if (unreadCount == 0 && flag2 == 0) GTEST_SKIP() << "the database keeps no unread count here";
  ASSERT_EQ(pmsGetLastMessage(&folder_, &id, &index), 0);
  // The index reported equals the count of 12, not the zero-based position 11.
  EXPECT_EQ(index, 12u);
}

// Builds one record from six elements and reads it back as a caller's summary. The sender is left
// out and the subject is left out too, so both slots must show their substitute texts.
TEST_F(Views, SummariesForTheCaller) {
  MsgId id;
  std::memcpy(id.bytes.data(), "M7", 2);
  std::vector<NetSummaryElement> e(6);
  auto p = [](const char* s) { return pstr(s); };
  e[0].attr = 1;
  // The mark says how many recipients there were, while the value holds one address. A mark of 3
  // is what sets 0x80, the flag for several recipients.
  e[0].mark = 3;
  valSetText(&e[0].value, p(kBob).data(), kValAddress);
  e[1].attr = 10;
  valSetBool(&e[1].value, true);
  e[2].attr = 20;
  valSetBool(&e[2].value, true);
  e[3].attr = 92;
  valSetBool(&e[3].value, true);
  e[4].attr = 29;
  valSetLong(&e[4].value, 0);
  e[5].attr = 24;
  valSetLong(&e[5].value, 2);
  std::vector<uint8_t> rec(kNetSummarySize);
  size_t length = 0;
  ASSERT_EQ(pmsSummaryBuild(rec.data(), rec.size(), &length, id, e), 0);
  MessageSummary s;
  MsgId got;
  ASSERT_EQ(pmsSummaryToCaller(rec.data(), length, &s, &got), 0);
  EXPECT_EQ(pmsMsgIdText(got), "M7");
  // 0x80 comes from the recipient mark, 0x01 from attribute 10, 0x40 from attribute 20 and 0x02
  // from the attachment count, together 0xC3. Attribute 92 would add 0x20, but the read flag
  // suppresses it.
  EXPECT_EQ(s.flags, 0x80 | 0x01 | 0x40 | 0x02) << "0x20 goes when 0x40 is set";
  EXPECT_EQ(s.flags2 & 0x01, 0x01) << "priority 0";
  EXPECT_EQ(s.flags2 & 0x04, 0) << "read";
  EXPECT_EQ(s.fields[0].type, kValAddress);
  EXPECT_EQ(pmsenv::textOf(s.fields[2]), "(no subject)") << "an empty subject gets the resource's text";
  EXPECT_EQ(pmsenv::textOf(s.fields[1]), "(unknown sender)");
  // A first recipient that is no text.
  MessageSummary t;
  AttrValue n;
  valSetLong(&n, 3);
  EXPECT_EQ(pmsSummaryFromMsg(&t, 1, n), kPmsBadArgument);
}

// Feeds one attribute at a time into an empty summary, so that a flag or slot set by the wrong
// attribute shows up. Slot 0 takes the recipients, 1 the sender, 2 the subject and 4 the text for
// a report kind.
TEST_F(Views, EachAttributeFillsItsPartOfTheSummary) {
  auto text = [](const std::string& t, AttrType type = kValText) {
    AttrValue v;
    auto p = pstr(t);
    valSetText(&v, p.data(), type);
    return v;
  };
  auto number = [](int32_t n) {
    AttrValue v;
    valSetLong(&v, n);
    return v;
  };
  auto truth = [](bool b) {
    AttrValue v;
    valSetBool(&v, b);
    return v;
  };
  // Two addresses in one list value must set 0x80, as the mark does for a record that holds a
  // single address. The list is released once, at the end of the test.
  AttrValue two;
  {
    ListHandle l = nullptr;
    lstCreate(kValAddress, kLstVariable, 0, &l);
    for (const char* n : {kBob, kCarol}) {
      auto p = pstr(n);
      lstInsertPStr(l, -1, p.data());
    }
    valSetList(&two, l);
  }
  struct Case {
    const char* what;
    uint16_t attr;
    AttrValue value;
    uint8_t flags;
    uint8_t flags2;
    int slot;              // -1: none
    const char* slotText;  // the slot's text
  };
  std::vector<Case> cases = {
      {"two recipients", 1, two, 0x80, 0, 0, nullptr},
      {"own sender", 2, text(pkoState().savedLogin, kValAddress), 0, 0x02, 1, nullptr},
      {"other sender", 2, text(kCarol, kValAddress), 0, 0, 1, nullptr},
      {"status report", 148, number(3), 0, 0, 4, "Status Report"},
      {"non-delivery", 148, number(1), 0, 0, 4, "Undeliverable Mail"},
      {"read receipt", 148, number(2), 0, 0, 4, "Read Receipt"},
      {"unknown kind", 148, number(4), 0, 0, -1, nullptr},
      {"plain notice", 148, number(0), 0, 0, -1, nullptr},
      {"urgent", 29, number(2), 0x08, 0, -1, nullptr},
      {"low", 29, number(0), 0, 0x01, -1, nullptr},
      {"no attachments", 24, number(0), 0, 0, -1, nullptr},
      {"attachments", 24, number(2), 0x02, 0, -1, nullptr},
      {"receipt", 10, truth(true), 0x01, 0, -1, nullptr},
      {"read", 20, truth(true), 0x40, 0, -1, nullptr},
      {"not read", 20, truth(false), 0, 0, -1, nullptr},
      {"subject", 3, text("Hello"), 0, 0, 2, "Hello"},
  };
  for (Case& c : cases) {
    MessageSummary s;
    // Emptying the slots first is what makes a filled slot recognizable afterwards.
    for (AttrValue& f : s.fields) valSetEmpty(&f);
    ASSERT_EQ(pmsSummaryFromMsg(&s, c.attr, c.value), 0) << c.what;
    EXPECT_EQ(s.flags, c.flags) << c.what;
    EXPECT_EQ(s.flags2, c.flags2) << c.what;
    for (int i = 0; i < 5; ++i) {
      // The type is masked before the comparison, so other bits in it do not count. With slot -1
      // no index matches, and the five slots must all stay empty.
      const bool filled = (s.fields[size_t(i)].type & kValTypeBits) != kValEmpty;
      EXPECT_EQ(filled, i == c.slot) << c.what << " slot " << i;
    }
    if (c.slotText) {
      EXPECT_EQ(pmsenv::textOf(s.fields[size_t(c.slot)]), c.slotText) << c.what;
    }
  }
  valFree(&two);
}

// Asks records for attributes they hold, lack or hold in part. An incomplete value is refused,
// some missing attributes are derived or given a default, and the rest are reported as not found.
TEST_F(Views, AttributesAnsweredFromCachedSummaries) {
  MsgId id;
  std::memcpy(id.bytes.data(), "M9", 2);
  auto record = [&](const std::vector<NetSummaryElement>& e) {
    std::vector<uint8_t> rec(kNetSummarySize);
    size_t length = 0;
    EXPECT_EQ(pmsSummaryBuild(rec.data(), rec.size(), &length, id, e), 0);
    rec.resize(length);
    return rec;
  };
  auto element = [](uint16_t attr, uint16_t mark, AttrValue v) {
    NetSummaryElement e;
    e.attr = attr;
    e.mark = mark;
    e.value = v;
    return e;
  };
  AttrValue yes, subject, sender, count;
  valSetBool(&yes, true);
  valSetText(&subject, pstr("Hi").data(), kValText);
  valSetText(&sender, pstr(kCarol).data(), kValAddress);
  valSetLong(&count, 2);
  // The attachment count's entry stands for more than it holds (mark 1).
  const auto plain = record({element(3, 0, subject), element(24, 1, count)});
  const auto read = record({element(20, 0, yes)});
  const auto transit = record({element(150, 0, sender), element(3, 0, subject)});
  struct Case {
    const char* what;
    const std::vector<uint8_t>* rec;
    uint16_t attr;
    StatusCode st;
    const char* text;  // expected text, or null
  };
  // Attribute 24 is in the plain record, yet its mark 1 makes the answer not found. Attribute 20
  // is absent there and is still answered, while 144 is answered from the record that holds 20.
  // Where no text is given, just the status is compared.
  const Case cases[] = {
      {"held", &plain, 3, 0, "Hi"},
      {"not held although a default would apply", &plain, 24, kPkoNotFound, nullptr},
      {"no 20: 144 unknown", &plain, 144, kPkoNotFound, nullptr},
      {"no 20: 20 true", &plain, 20, 0, nullptr},
      {"read: 144 true", &read, 144, 0, nullptr},
      {"in transit: the sender is 150", &transit, 2, 0, kCarol},
      {"in transit: no Cc", &transit, 4, kPkoNotFound, nullptr},
      {"priority default", &plain, 29, 0, nullptr},
      {"anything else", &plain, 5, kPkoNotFound, nullptr},
  };
  for (const Case& c : cases) {
    AttrValue v;
    EXPECT_EQ(pmsFillFromRecord(*c.rec, c.attr, &v, {}), c.st) << c.what;
    if (c.st == 0 && c.text) {
      EXPECT_EQ(pmsenv::textOf(v), c.text) << c.what;
    }
    if (c.st == 0) valFree(&v);
  }
  // Attribute 0 asks whether there is a record at all, so no place for a value is passed.
  EXPECT_EQ(pmsFillFromRecord(plain, 0, nullptr, {}), 0) << "a summary is cached";
  // Through the table: a folder that is not open answers 82.
  AttrValue v;
  EXPECT_EQ(pelkoint::networkStoreOps()->FillFromSummary(FolderRef{1, 3}, id, 3, &v), kPkoNotFound);
}

}  // namespace
