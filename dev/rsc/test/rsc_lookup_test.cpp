// Finding resources: both binary searches, newest file first, loading once,
// preload, detach and release, flags and the walk.
#include <unistd.h>

#include "rsc_test_util.h"

namespace {

// Builds small resource files from script text, opens them through the RscFileTest fixture and
// compares what the manager returns with known bytes, ids and statuses. This script is shared by
// the tests that need many types, negative and extreme ids, or preloaded items; the others compile
// their own. Tests that shorten a file do so after opening it, to tell data already in memory from
// data still to be read. Handles stay the manager's unless a test detaches them, and then the test
// disposes them.
const char kSource[] = R"(
resource "STR#" 3200 { "one" "two" }
resource "STR#" -7 { "neg" }
resource "STR#" 0 { "zero" }
resource "STR#" 32767 { "top" }
resource "STR " 1537 { "abc" }
resource "HEXA" 1 preload { hex 0102 }
resource "HEXA" 2 preload { hex 030405 }
resource "HEXA" 3 { hex 0607 }
resource "HEXA" 4 { hex 08 }
resource "CST#" 1792 { "\x01RULES.TDB" }
resource "ZZZZ" 9 { u32 0xDEADBEEF }
resource "AAAA" 9 { u8 1 }
)";

// One expected lookup; `data` is left empty for keys that must be absent.
struct Key {
  const char* type;
  int16_t id;
  std::vector<uint8_t> data;
};

TEST_F(RscFileTest, EveryTypeAndIdIsFound) {
  int16_t n = open(write("A.RSC", compileRsc(kSource)));
  ASSERT_GE(n, 0);
  const Key present[] = {
      {"STR#", 3200, {0, 2, 3, 'o', 'n', 'e', 3, 't', 'w', 'o'}},
      {"STR#", -7, {0, 1, 3, 'n', 'e', 'g'}},
      {"STR#", 0, {0, 1, 4, 'z', 'e', 'r', 'o'}},
      {"STR#", 32767, {0, 1, 3, 't', 'o', 'p'}},
      {"STR ", 1537, {3, 'a', 'b', 'c'}},
      {"HEXA", 1, {1, 2}},
      {"HEXA", 2, {3, 4, 5}},  // odd: stored length one less than the distance
      {"HEXA", 3, {6, 7}},
      {"HEXA", 4, {8}},
      {"CST#", 1792, {0, 1, 1, 'R', 'U', 'L', 'E', 'S', '.', 'T', 'D', 'B', 0}},
      {"ZZZZ", 9, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"AAAA", 9, {1}},
  };
  for (const Key& k : present) {
    MemHandle h = rscGetResource(k.type, k.id);
    ASSERT_NE(h, nullptr) << k.type << " " << k.id;
    EXPECT_EQ(rscLastError(), 0);
    EXPECT_EQ(handleBytes(h), k.data) << k.type << " " << k.id;
  }
  // The absent keys fall around and between present ones, so both searches must end without a
  // match. For "STR#" the ids are -7, 0, 3200 and 32767: -8 lies before the first, 1 between two,
  // and 3201 just after one. "ABCD" sorts between "HEXA" and "ZZZZ" when read little-endian.
  const Key absent[] = {
      {"STR#", 1, {}},      {"STR#", -8, {}},  {"STR#", 3201, {}}, {"HEXA", 5, {}},
      {"HEXA", 0, {}},      {"ABCD", 9, {}},   {"ZZZY", 9, {}},    {"ZZZZ", 8, {}},
      {"str#", 3200, {}},  // types are exact bytes
  };
  for (const Key& k : absent) {
    EXPECT_EQ(rscGetResource(k.type, k.id), nullptr) << k.type << " " << k.id;
    EXPECT_EQ(rscLastError(), kRscNotFound);
  }
  std::vector<uint8_t> copy;
  EXPECT_EQ(rscCopyResource("STR ", 1537, &copy), 0);
  EXPECT_EQ(copy, (std::vector<uint8_t>{3, 'a', 'b', 'c'}));
  EXPECT_EQ(rscCopyResource("STR ", 1538, &copy), kRscNotFound);
  // A failed copy must also empty the vector, which still held the four bytes of the previous
  // call.
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(rscCloseFile(n), 0);
  EXPECT_EQ(rscGetResource("STR#", 3200), nullptr);
  EXPECT_EQ(rscLastError(), kRscNotFound);
  // The number stops being valid with the first close, so a second close is reported and not
  // ignored.
  EXPECT_EQ(rscCloseFile(n), kRscBadNumber);
}

// The newer file hides only the ids it holds itself: id 2 still comes from the older file, and id
// 1 does again once the newer one is closed.
TEST_F(RscFileTest, NewerFileWinsAndOlderShowsThrough) {
  int16_t older = open(write("OLD.RSC", compileRsc(R"(
      resource "HEXA" 1 { u8 1 }
      resource "HEXA" 2 { u8 2 })")));
  int16_t newer = open(write("NEW.RSC", compileRsc(R"(resource "HEXA" 1 { u8 99 })")));
  EXPECT_EQ(handleBytes(rscGetResource("HEXA", 1)), std::vector<uint8_t>{99});
  EXPECT_EQ(handleBytes(rscGetResource("HEXA", 2)), std::vector<uint8_t>{2});
  EXPECT_EQ(rscCloseFile(newer), 0);
  EXPECT_EQ(handleBytes(rscGetResource("HEXA", 1)), std::vector<uint8_t>{1});
  EXPECT_EQ(rscCloseFile(older), 0);
}

TEST_F(RscFileTest, DataAreReadOnceAndPreloadedAtOpen) {
  std::string path = write("A.RSC", compileRsc(kSource));
  int16_t n = open(path);
  // Loaded before the cut, so the later lookup must return this same handle without reading the
  // file.
  MemHandle first = rscGetResource("HEXA", 3);
  ASSERT_NE(first, nullptr);
  // Cut the file behind the map: what is loaded or preloaded stays, what is
  // not yet loaded is now cut short and gives a clear status.
  ASSERT_EQ(truncate(path.c_str(), 60), 0);
  EXPECT_EQ(rscGetResource("HEXA", 3), first);
  EXPECT_EQ(handleBytes(rscGetResource("HEXA", 1)), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(handleBytes(rscGetResource("HEXA", 2)), (std::vector<uint8_t>{3, 4, 5}));
  // The entry exists but its data cannot be read in full, so the status is 66 and not the 67 of an
  // absent id.
  EXPECT_EQ(rscGetResource("HEXA", 4), nullptr);
  EXPECT_EQ(rscLastError(), kRscBadFile);
  EXPECT_EQ(rscGetResource("STR#", 3200), nullptr);
  EXPECT_EQ(rscLastError(), kRscBadFile);
  EXPECT_EQ(rscCloseFile(n), 0);
}

TEST_F(RscFileTest, TruncatedItemInNewerFileFallsBackToOlder) {
  int16_t older = open(write("OLD.RSC", compileRsc(R"(resource "HEXA" 1 { u8 1 })")));
  std::string path = write("NEW.RSC", compileRsc(R"(resource "HEXA" 1 { u8 99 })"));
  int16_t newer = open(path);
  // One type and one item make a map of 48 + 8 + 10 = 66 bytes, so the data byte behind it is
  // gone.
  ASSERT_EQ(truncate(path.c_str(), 58), 0);
  EXPECT_EQ(handleBytes(rscGetResource("HEXA", 1)), std::vector<uint8_t>{1});
  // The newer file's failure must not linger as the last error once the older file has supplied
  // the item.
  EXPECT_EQ(rscLastError(), 0);
  rscCloseFile(newer);
  rscCloseFile(older);
}

TEST_F(RscFileTest, DetachReleaseAndFlags) {
  int16_t n = open(write("A.RSC", compileRsc(R"(
      resource "HEXA" 1 flags 0x41 { u8 1 }
      resource "HEXA" 2 { u8 2 })")));
  MemHandle a = rscGetResource("HEXA", 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rscDetachResource("HEXA", 1), 0);
  MemHandle b = rscGetResource("HEXA", 1);
  ASSERT_NE(b, nullptr);
  // The detached handle is still allocated here, so the two cannot share an address; it is
  // disposed only after the comparison.
  EXPECT_NE(b, a);  // a fresh copy; the detached one is the caller's
  EXPECT_EQ(handleBytes(a), handleBytes(b));
  memDisposeHandle(a);

  uint8_t flags = 0;
  // In this mode the result is the flag value itself as well as being stored through `flags`, so a
  // nonzero result is not necessarily an error. The item is one byte long and so has bit 7 set in
  // the file; 0x41 shows that bit is left out.
  EXPECT_EQ(rscHandleOp(b, false, kRscOpGetFlags, &flags), 0x41);
  EXPECT_EQ(flags, 0x41);
  flags = 0x12;
  EXPECT_EQ(rscHandleOp(b, false, kRscOpSetFlags, &flags), 0);
  flags = 0;
  rscHandleOp(b, false, kRscOpGetFlags, &flags);
  EXPECT_EQ(flags, 0x12);

  EXPECT_EQ(rscReleaseHandle(b), 0);
  // The item no longer holds this handle after the release, so the search by handle finds nothing.
  EXPECT_EQ(rscReleaseHandle(b), kRscNotFound);
  EXPECT_EQ(rscHandleOp(b, true, kRscOpGetFlags, &flags), kRscNotFound);
  MemHandle c = rscGetResource("HEXA", 2);
  // Releasing does not use the flags pointer, so null is accepted.
  EXPECT_EQ(rscHandleOp(c, false, kRscOpRelease, nullptr), 0);
  EXPECT_EQ(rscReleaseResource("HEXA", 7), kRscNotFound);
  EXPECT_EQ(rscDetachResource("ABCD", 1), kRscNotFound);
  MemHandle d = rscGetResource("HEXA", 2);
  EXPECT_EQ(rscDetachHandle(d), 0);
  memDisposeHandle(d);
  EXPECT_EQ(rscCloseFile(n), 0);
}

TEST_F(RscFileTest, HandleOpSearchesOnlyTheNewestFileUnlessAsked) {
  int16_t older = open(write("OLD.RSC", compileRsc(R"(resource "HEXA" 1 { u8 1 })")));
  MemHandle h = rscGetResource("HEXA", 1);
  int16_t newer = open(write("NEW.RSC", compileRsc(R"(resource "HEXA" 2 { u8 2 })")));
  uint8_t flags = 0;
  EXPECT_EQ(rscHandleOp(h, false, kRscOpGetFlags, &flags), kRscNotFound);
  // The 0 here is the item's flag bits 0-6, none of which are set.
  EXPECT_EQ(rscHandleOp(h, true, kRscOpGetFlags, &flags), 0);
  rscCloseFile(newer);
  rscCloseFile(older);
}

// Records the visiting order and supplies the answers that steer the walk.
struct Walk {
  std::vector<std::string> seen;
  int answerAtType = kRscEnumGoOn;  // given to every type entry
  int answerAtItem = kRscEnumGoOn;
};

// Always goes on at file level, so that only the type and item answers vary between cases.
int walker(int level, const RscEnumEntry& e, void* ctx) {
  Walk& w = *static_cast<Walk*>(ctx);
  if (level == 0) {
    w.seen.push_back("file");
    return kRscEnumGoOn;
  }
  if (level == 1) {
    w.seen.push_back(std::string(reinterpret_cast<const char*>(e.bytes), 4));
    return w.answerAtType;
  }
  // Joins the big-endian id bytes and narrows them to signed 16 bits, so negative ids print as
  // such.
  w.seen.push_back(std::to_string(static_cast<int16_t>(e.bytes[0] << 8 | e.bytes[1])));
  return w.answerAtItem;
}

TEST_F(RscFileTest, WalkFollowsTheCallbacksAnswers) {
  int16_t n = open(write("A.RSC", compileRsc(R"(
      resource "HEXA" 1 { u8 1 }
      resource "HEXA" 2 { u8 1 }
      resource "NUM#" 5 { 1 })")));
  struct Case {
    int type, item;
    std::vector<std::string> seen;
    int result;
  };
  // "NUM#" sorts before "HEXA": its bytes read little-endian are smaller.
  const Case cases[] = {
      {kRscEnumGoOn, kRscEnumGoOn, {"file", "NUM#", "5", "HEXA", "1", "2"}, kRscEnumGoOn},
      {kRscEnumSkip, kRscEnumGoOn, {"file", "NUM#", "HEXA"}, kRscEnumSkip},
      {kRscEnumGoOn, kRscEnumStopLevel, {"file", "NUM#", "5", "HEXA", "1"}, kRscEnumStopLevel},
      {kRscEnumStopLevel, kRscEnumGoOn, {"file", "NUM#"}, kRscEnumStopLevel},
      {kRscEnumGoOn, kRscEnumEnd, {"file", "NUM#", "5"}, kRscEnumEnd},
  };
  for (const Case& c : cases) {
    Walk w;
    w.answerAtType = c.type;
    w.answerAtItem = c.item;
    EXPECT_EQ(rscEnumerate(walker, &w), c.result);
    EXPECT_EQ(w.seen, c.seen);
  }
  rscCloseFile(n);
}

TEST_F(RscFileTest, ThePreloadedItemsHaveTheirDataAtOpen) {
  int16_t n = open(write("A.RSC", compileRsc(kSource)));
  struct Count {
    int loaded = 0;
  } count;
  // Only looks at the handles in the item entries and calls no lookup, since a lookup would itself
  // load data and spoil the count.
  rscEnumerate(
      [](int level, const RscEnumEntry& e, void* ctx) {
        if (level == 2 && e.handle) ++static_cast<Count*>(ctx)->loaded;
        return kRscEnumGoOn;
      },
      &count);
  EXPECT_EQ(count.loaded, 2);  // "HEXA" 1 and 2
  rscCloseFile(n);
}

}  // namespace

namespace {

TEST_F(RscFileTest, FileErrorsPassThrough) {
  std::string path = write("A.RSC", compileRsc(kSource));
  // The first read (the head) fails: the open fails with that status.
  gFakeFiles.failReadsAfter = 0;
  int16_t n = 5;
  EXPECT_EQ(rscOpenFile(path.c_str(), &n), 1167);
  EXPECT_EQ(n, -1);
  // Head and preload area read; then the item's read fails.
  gFakeFiles.failReadsAfter = 2;
  n = open(path);
  EXPECT_EQ(rscGetResource("HEXA", 3), nullptr);
  EXPECT_EQ(rscLastError(), 1167);
  gFakeFiles.failReadsAfter = -1;
  // A failed read leaves the item unloaded, not marked as bad, so the next lookup reads it again
  // and succeeds.
  EXPECT_NE(rscGetResource("HEXA", 3), nullptr);
  EXPECT_EQ(rscCloseFile(n), 0);
}

}  // namespace
