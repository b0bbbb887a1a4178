// Loading named text tables from the program's resources.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zavurav.h"

namespace {

// Resources of a pretend program, in their stored form.
struct FakeResource {
  const char* name;
  std::vector<uint8_t> bytes;
};
// findFake hands out pointers into these vectors, so the list must not change while a load is
// running. Afterwards it may, because the loader copies the bytes into its own block.
std::vector<FakeResource> gFake;

bool findFake(const char* name, const uint8_t** data, size_t* size) {
  for (const FakeResource& r : gFake)
    if (std::strcmp(r.name, name) == 0) {
      *data = r.bytes.data();
      *size = r.bytes.size();
      return true;
    }
  return false;
}

// Replaces the resource lookup for every test in the class. Restoring it matters to the built-in
// table test, which needs the real lookup.
class ZavuravTable : public ::testing::Test {
 protected:
  void SetUp() override { zavuravSetFindResource(findFake); }
  void TearDown() override {
    zavuravSetFindResource(nullptr);
    gFake.clear();
  }
};

// Builds the stored form: a 16-bit count, 32-bit lengths and then the texts, low byte first. The
// count is not derived from the number of lengths, which lets a test store a table that
// contradicts itself.
std::vector<uint8_t> stored(uint16_t count, std::vector<uint32_t> lengths, std::string texts) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
  for (uint32_t l : lengths)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(l >> (8 * i)));
  b.insert(b.end(), texts.begin(), texts.end());
  return b;
}

TEST_F(ZavuravTable, TextsPointIntoTheTable) {
  // The explicit size 6 keeps the embedded NULs, where a plain literal would stop after "A". The
  // lengths 2, 3 and 1 include each text's NUL.
  gFake.push_back({"ABC", stored(3, {2, 3, 1}, std::string("A\0BC\0\0", 6))});
  uint16_t count = 99;
  const char* const* t = zavuravLoadTable("ABC", &count);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(t[0], "A");
  EXPECT_STREQ(t[1], "BC");
  EXPECT_STREQ(t[2], "");
  // The texts lie 14, 16 and 19 bytes into the loaded block, one after another.
  EXPECT_EQ(t[1] - t[0], 2);
  EXPECT_EQ(t[2] - t[0], 5);

  // A second load is a separate copy; a null count is allowed.
  const char* const* again = zavuravLoadTable("ABC", nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, t);
  EXPECT_NE(again[0], t[0]);
  EXPECT_STREQ(again[1], "BC");
}

TEST_F(ZavuravTable, DamagedOrMissingTablesGiveNull) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each case trips a different check. With count 4 the header claims 18 of the 20 bytes, so the
  // first text takes the last two and the second, of length 3, no longer fits. Count 200 needs 802
  // header bytes. Length 9 exceeds the 3 bytes left, and "AB" ends in a byte other than NUL.
  const Case cases[] = {
      {"count larger than the texts", stored(4, {2, 3, 1}, std::string("A\0BC\0\0", 6))},
      {"count beyond the block", stored(200, {2}, std::string("A\0", 2))},
      {"length past the end", stored(1, {9}, std::string("AB\0", 3))},
      {"text without its NUL", stored(1, {2}, "AB")},
      {"zero length", stored(1, {0}, std::string("\0", 1))},
      {"one byte", {1}},
  };
  for (const Case& c : cases) {
    gFake.clear();
    gFake.push_back({"BAD", c.bytes});
    // Starts nonzero so that the zero checked below must come from the loader.
    uint16_t count = 7;
    EXPECT_EQ(zavuravLoadTable("BAD", &count), nullptr) << c.what;
    EXPECT_EQ(count, 0) << c.what;
  }
  uint16_t count = 7;
  EXPECT_EQ(zavuravLoadTable("NOSUCH", &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(ZavuravTable, RandomBytesNeverReadPastTheTable) {
  // Whatever the bytes, a table either loads with every text inside it and
  // terminated, or is refused.
  std::mt19937 rng(1108);
  // Odd rounds use bytes from 0 to 6, which make small counts and lengths likely enough for some
  // tables to load; even rounds use the full byte range. Sizes below 2 cannot hold a count and are
  // refused.
  std::uniform_int_distribution<int> len(0, 40), byte(0, 255), small(0, 6);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> b(static_cast<size_t>(len(rng)));
    for (uint8_t& x : b) x = static_cast<uint8_t>(round % 2 ? small(rng) : byte(rng));
    gFake.clear();
    gFake.push_back({"RND", b});
    uint16_t count = 0;
    const char* const* t = zavuravLoadTable("RND", &count);
    if (!t) continue;
    for (uint16_t i = 0; i < count; ++i) EXPECT_LE(std::strlen(t[i]), b.size());
  }
}

TEST_F(ZavuravTable, EmptyTableIsNotMissing) {
  // The stored form is just the two zero count bytes. zavKeep reserves room for one pointer, so
  // the returned array is not null even with no texts.
  gFake.push_back({"EMPTY", stored(0, {}, "")});
  uint16_t count = 7;
  EXPECT_NE(zavuravLoadTable("EMPTY", &count), nullptr);
  EXPECT_EQ(count, 0);
}

// Uses no fixture class, since the fake lookup would hide the built-in tables.
TEST(ZavuravBuiltin, TheProgramsTablesLoad) {
  // Every table compiled from res/ loads, and its texts are terminated.
  int tables = 0;
  for (const ZavuravBuiltinTable* b = zavuravBuiltinTables(); b->name; ++b, ++tables) {
    uint16_t count = 0;
    const char* const* t = zavuravLoadTable(b->name, &count);
    ASSERT_NE(t, nullptr) << b->name;
    for (uint16_t i = 0; i < count; ++i) EXPECT_NE(t[i], nullptr);
  }
  // An array holding only its null end entry would pass the loop without checking anything; this
  // makes it fail.
  EXPECT_GT(tables, 0);
  // The counts the program and the tools check at start.
  const struct {
    const char* name;
    uint16_t count;
  } fixed[] = {{"OMAILUTL", 4}, {"EXP_MSGS", 45}, {"EXP_ERR", 41}, {"IMP_MSGS", 20},
               {"IMP_ERR", 42},  {"DAUERROR", 81}, {"DAUKEYW", 42}};
  for (const auto& f : fixed) {
    uint16_t count = 0;
    EXPECT_NE(zavuravLoadTable(f.name, &count), nullptr) << f.name;
    EXPECT_EQ(count, f.count) << f.name;
  }
  uint16_t count = 0;
  const char* const* init = zavuravLoadTable("initmsg", &count);  // names ignore case
  ASSERT_NE(init, nullptr);
  // Must stop the test when it fails, because element 6 is read next.
  ASSERT_GT(count, 6);
  EXPECT_STREQ(init[6], "Opening resource file '%s'");
}

}  // namespace
