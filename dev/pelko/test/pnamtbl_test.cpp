// The name cache on the test clock.
#include <cstring>

#include "pelko_test_util.h"

using namespace pelkotest;

class Cache : public Adapter {
 protected:
  void SetUp() override {
    Adapter::SetUp();
    ASSERT_EQ(pnamCacheInit(), 0);
  }
  StatusCode map(const std::string& name, const std::string& text, uint8_t cls) {
    std::vector<char> t(text.begin(), text.end());
    t.push_back('\0');
    return pnamCacheMapName(name.c_str(), t.data(), cls);
  }
  // The class and text of a kind-1 lookup, or 82.
  StatusCode find(const std::string& name, std::string* text = nullptr, uint8_t* cls = nullptr) {
    char buffer[kNameCacheTextMax + 1] = "unchanged";
    uint8_t c = 0;
    StatusCode st = pnamCacheLookup(name.c_str(), nullptr, buffer, &c, 1);
    if (text) *text = buffer;
    if (cls) *cls = c;
    return st;
  }
};

TEST_F(Cache, EntriesLiveAnHour) {
  ASSERT_EQ(map("bob@G@O", "Bob", 1), 0);
  TestClock::now += 3600;
  EXPECT_EQ(find("bob@G@O"), 0);
  TestClock::now += 1;
  EXPECT_EQ(find("bob@G@O"), kPkoNotFound);
  EXPECT_EQ(pnamCacheEntries(), 0u);
}

TEST_F(Cache, TheOldestGivesWayAtSeventyFive) {
  for (int i = 0; i < 75; ++i) {
    ASSERT_EQ(map("n" + std::to_string(i), "", 1), 0);
    TestClock::now += 1;
  }
  EXPECT_EQ(pnamCacheSlots(), 75u);
  EXPECT_EQ(pnamCacheEntries(), 75u);
  // Refreshing n0 (an update) protects it: the 76th entry, a pair, takes
  // the place of n1, the oldest now.
  ASSERT_EQ(pnamCacheUpdate("n0", "", 2), 0);
  ASSERT_EQ(pnamCacheMapList("n1", "list", 1), 0);
  EXPECT_EQ(find("n1"), kPkoNotFound);
  EXPECT_EQ(find("n0"), 0);
  TestClock::now += 1;
  ASSERT_EQ(pnamCacheMapList("n1", "list", 1), 0);  // already there: nothing stored
  ASSERT_EQ(map("n76", "", 1), 0);                  // takes n2's place
  EXPECT_EQ(find("n2"), kPkoNotFound);
  EXPECT_EQ(find("n3"), 0);
  EXPECT_EQ(find("n76"), 0);
  EXPECT_EQ(pnamCacheSlots(), 75u);
  uint8_t cls = 0;
  EXPECT_EQ(pnamCacheFindPair("n1", "LIST", &cls), 0);
  EXPECT_EQ(cls, 1);
}

TEST_F(Cache, ShortAndFullForms) {
  pkoState().apiReady = true;
  pkoState().ownGroup = "G";
  pkoState().ownOrg = "O";
  ASSERT_EQ(map("bob@G@O", "Bob Smith", 1), 0);
  char text[kNameCacheTextMax + 1] = {};
  uint8_t cls = 0;
  EXPECT_EQ(pnamCacheFindName("bob", "bob@G@O", text, &cls), 0);
  EXPECT_STREQ(text, "Bob Smith");
  EXPECT_EQ(pnamCacheClass("BOB", text, &cls), 0);
  EXPECT_EQ(find("bob"), kPkoNotFound);
  // An empty text answers the class only.
  ASSERT_EQ(map("empty@G@O", "", 3), 0);
  std::string t;
  EXPECT_EQ(find("empty@G@O", &t, &cls), 0);
  EXPECT_EQ(t, "unchanged");
  EXPECT_EQ(cls, 3);
  // A cached name hands back its text instead of being stored again.
  char buffer[kNameCacheTextMax + 1] = "other";
  EXPECT_EQ(pnamCacheMapName("bob@G@O", buffer, 4), 0);
  EXPECT_STREQ(buffer, "Bob Smith");
  // Updates: a shorter text in place, a longer one as a new entry; an
  // uncached name is not stored.
  EXPECT_EQ(pnamCacheUpdate("bob@G@O", "Bob", 2), 0);
  EXPECT_EQ(find("bob@G@O", &t, &cls), 0);
  EXPECT_EQ(t, "Bob");
  EXPECT_EQ(cls, 2);
  EXPECT_EQ(pnamCacheUpdate("bob@G@O", "Robert Smith", 5), 0);
  EXPECT_EQ(find("bob@G@O", &t, &cls), 0);
  EXPECT_EQ(t, "Robert Smith");
  const size_t entries = pnamCacheEntries();
  EXPECT_EQ(pnamCacheUpdate("nobody@G@O", "x", 1), kPkoNotFound);
  EXPECT_EQ(pnamCacheEntries(), entries);
  EXPECT_EQ(pnamCacheLookup("bob@G@O", nullptr, text, &cls, 3), 22);
  EXPECT_EQ(pnamCacheLookup("bob@G@O", nullptr, text, &cls, 0), 22);
}

TEST_F(Cache, KeysUpToSixtyFiveCharacters) {
  for (size_t n : {64u, 65u, 66u}) {
    const std::string key(n, 'k');
    ASSERT_EQ(map(key, "text", 1), 0);
    EXPECT_EQ(find(key), n <= kNameCacheKeyMax ? 0 : kPkoNotFound) << n;
    // A longer key never matches a stored shorter one cut to its length.
    EXPECT_EQ(find(std::string(n + 10, 'k')), kPkoNotFound) << n;
  }
  // The entries stored are whole.
  std::string t;
  EXPECT_EQ(find(std::string(65, 'k'), &t), 0);
  EXPECT_EQ(t, "text");
  NameCacheEntry e;
  e.name = std::string(66, 'e');
  e.kind = 1;
  EXPECT_EQ(pnamCacheInsert(e), 0);
  EXPECT_EQ(find(e.name), kPkoNotFound);
}

TEST_F(Cache, NothingBeforeTheSessionAndAfterTheEnd) {
  ASSERT_EQ(map("a@b@c", "x", 1), 0);
  EXPECT_EQ(pnamCacheTerm(), 0);
  EXPECT_EQ(find("a@b@c"), kPkoNotFound);
  EXPECT_EQ(map("a@b@c", "x", 1), 0);
  EXPECT_EQ(find("a@b@c"), kPkoNotFound);
  EXPECT_EQ(pnamCacheSlots(), 0u);
}

TEST_F(Cache, ARefreshedPairIsKept) {
  ASSERT_EQ(pnamCacheMapList("list@G@O", "bob@G@O", 1), 0);
  for (int i = 1; i < 75; ++i) {
    TestClock::now += 1;
    ASSERT_EQ(map("n" + std::to_string(i), "", 1), 0);
  }
  TestClock::now += 1;
  NameCacheEntry pair;
  pair.name = "LIST@G@O";
  pair.text = "bob@g@o";
  pair.kind = 2;
  EXPECT_EQ(pnamCacheReplace(pair), 0);
  ASSERT_EQ(map("n75", "", 1), 0);  // n1 is the oldest now
  EXPECT_EQ(pnamCacheFindPair("list@G@O", "bob@G@O", nullptr), 0);
  EXPECT_EQ(find("n1"), kPkoNotFound);
  pair.text = "carol@G@O";
  EXPECT_EQ(pnamCacheReplace(pair), kPkoNotFound);
}
