// Memory manager: limits, layouts, in-place resizing, merging, huge blocks,
// lock counts and failures that must leave blocks alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mem.h"
#include "memint.h"
#include "win.h"

namespace {

// Drives the memory manager through its public calls and checks returned statuses, sizes,
// addresses and contents, mostly with tables of cases. Each test starts from an empty manager, so
// expected descriptor indexes and block offsets are absolute, and tests may end with blocks still
// allocated. Contents are written and checked as a byte pattern through a lock and unlock pair,
// while the inspect calls show which layout a block has: kind 2 lies in a shared 16384-byte
// sub-heap, kind 1 has its own segment. Failure tests arm a number of global allocations to fail
// and must disarm it before they go on.
class MemTest : public ::testing::Test {
 protected:
  // The order matters. Armed failures are cleared first because memInit allocates the handle
  // table. memShutdown frees nothing and memInit keeps existing state, so without the discard in
  // between, handles of the previous test would survive and shift every expected index and offset.
  void SetUp() override {
    win::test::FailNextAllocations(0);
    memShutdown();
    memDiscardForTest();
    ASSERT_EQ(memInit(), 0);
  }
  // An ASSERT that fails leaves its test at once, possibly with failures still armed or
  // replacement queries installed. Undoing both here keeps one failed test from upsetting the
  // next.
  void TearDown() override {
    win::test::FailNextAllocations(0);
    memSetSystemQueries(nullptr);
  }
};

// The factor 7 alone would repeat every 256 bytes, so i >> 8 adds one per 256-byte page: byte 0 is
// seed, byte 256 is seed + 1. A copy displaced by a whole page is therefore noticed. The ASSERT
// ends only this helper, not the calling test.
void fill(MemHandle h, int32_t n, uint8_t seed) {
  uint8_t* p = memLockHandle(h);
  ASSERT_NE(p, nullptr);
  for (int32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  memUnlockHandle(h);
}

// Must use the same formula as fill. A mismatch ends the loop but still reaches the unlock, so the
// lock count is balanced on either result; a handle that cannot be locked counts as not holding
// the content.
bool holds(MemHandle h, int32_t n, uint8_t seed) {
  uint8_t* p = memLockHandle(h);
  if (!p) return false;
  bool ok = true;
  for (int32_t i = 0; i < n && ok; ++i) ok = p[i] == static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  memUnlockHandle(h);
  return ok;
}

// Does not check whether the handle was accepted, so callers pass only live handles.
MemBlockInfo info(MemHandle h) {
  MemBlockInfo i;
  memInspectHandle(h, &i);
  return i;
}

// Even 0 bytes take the minimum block of 4: a 2-byte size word plus 2 bytes of slack. The first
// block starts at offset 4, so the free remainder starts at 8 and has 16380 - 4 = 16376 bytes.
TEST_F(MemTest, ZeroSizedHandleIsASmallSubheapBlock) {
  MemHandle h = memNewHandle(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(memError(), 0);
  EXPECT_EQ(memGetHandleSize(h), 0);
  MemBlockInfo i = info(h);
  EXPECT_EQ(i.kind, 2);
  EXPECT_EQ(i.slack, 2);
  EXPECT_EQ(i.index, 0);  // first handle: lowest descriptor
  EXPECT_EQ(memSubheapFreeBlocks(0), (std::vector<MemFreeBlock>{{8, 16376}}));
}

TEST_F(MemTest, SizeLimitsAndHugeBlocks) {
  struct Case {
    int32_t size;
    bool longOp;
    StatusCode status;
    int kind;
  };
  // Two borders are probed from both sides. Up to 8191 bytes a block goes into a sub-heap, from
  // 8192 it gets its own segment; 32760 is the most the short form grants, while the long form
  // goes on to huge blocks. The kind in rows with status 101 is not looked at.
  const Case cases[] = {
      {-1, false, 101, 0},    {-1, true, 101, 0},     {32761, false, 101, 0}, {32760, false, 0, 1},
      {32761, true, 0, 1},    {8191, false, 0, 2},    {8192, false, 0, 1},    {8191, true, 0, 2},
      {8192, true, 0, 1},     {100000, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.longOp ? " long" : ""));
    MemHandle h = c.longOp ? memNewHandleLong(c.size) : memNewHandle(static_cast<int16_t>(c.size));
    EXPECT_EQ(memError(), c.status);
    if (c.status) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(info(h).kind, c.kind);
    EXPECT_EQ(memGetHandleSizeLong(h), c.size);
    // A huge block is out of reach for the 16-bit calls: the size query answers -1 with status 22,
    // and the resize is refused with 22 and must leave the size as it was. Only the long forms
    // handle it.
    if (c.size > 32760) {
      EXPECT_EQ(memGetHandleSize(h), -1);  // 0xFFFF
      EXPECT_EQ(memError(), 22);
      EXPECT_TRUE(info(h).huge);
      EXPECT_EQ(memSetHandleSize(h, 10), 22);
      EXPECT_EQ(memGetHandleSizeLong(h), c.size);
    } else {
      EXPECT_EQ(memGetHandleSize(h), c.size);
    }
    EXPECT_EQ(memDisposeHandle(h), 0);
  }
}

// The offset tells the layouts apart. Data in an own segment starts at 2, whereas a sub-heap has
// its own header words first, so data there starts at 6 or later. The 8192-byte block adds no
// sub-heap, hence the count of 1.
TEST_F(MemTest, FixedBlocksFollowTheThreshold) {
  MemPtr small = memNewPtr(8191);
  MemPtr big = memNewPtr(8192);
  ASSERT_TRUE(small && big);
  uint16_t sel;
  uint32_t off;
  ASSERT_TRUE(win::AddressToSelector(big, &sel, &off));
  EXPECT_EQ(off, 2u);
  ASSERT_TRUE(win::AddressToSelector(small, &sel, &off));
  EXPECT_GT(off, 2u);
  EXPECT_EQ(memSubheapCount(), 1);
  EXPECT_EQ(memGetPtrSize(small), 8191);
  EXPECT_EQ(memGetPtrSize(big), 8192);
  EXPECT_EQ(memNewPtr(32761), nullptr);
  EXPECT_EQ(memError(), 101);
  EXPECT_EQ(memDisposePtr(small), 0);
  EXPECT_EQ(memDisposePtr(big), 0);
  EXPECT_EQ(memDisposePtr(nullptr), 0);
  // Addresses that are no fixed block: inside a segment at offset 1, a
  // locked handle's own segment, and memory that is not ours.
  MemPtr p = memNewPtr(9000);
  EXPECT_EQ(memDisposePtr(p - 1), 22);
  MemHandle h = memNewHandle(9000);
  EXPECT_EQ(memDisposePtr(memLockHandle(h)), 22);
  uint8_t local[8] = {};
  EXPECT_EQ(memDisposePtr(local + 4), 22);
  EXPECT_EQ(memGetPtrSize(local + 4), 0);
  // The refused dispose above must not have touched the handle's segment.
  EXPECT_EQ(memGetHandleSize(h), 9000);
}

// A 2-byte request takes a 4-byte block, so one sub-heap of 16380 usable bytes holds 4095 of them
// and the last two need a second sub-heap. What runs out is the descriptors, not the room, which
// is why the 50000-byte request fails with 1130 as well.
TEST_F(MemTest, DescriptorsRunOutAt4097AndTheFreedOneIsReused) {
  std::vector<MemHandle> hs;
  for (int i = 0; i < kMemHandleCount; ++i) {
    MemHandle h = memNewHandle(2);
    ASSERT_NE(h, nullptr) << i;
    EXPECT_EQ(info(h).index, i);
    hs.push_back(h);
  }
  EXPECT_EQ(memNewHandle(2), nullptr);
  EXPECT_EQ(memError(), 1130);
  EXPECT_EQ(memNewHandleLong(50000), nullptr);
  EXPECT_EQ(memError(), 1130);
  ASSERT_EQ(memDisposeHandle(hs[1234]), 0);
  EXPECT_EQ(memDisposeHandle(hs[1234]), 22);  // already free: left alone
  MemHandle again = memNewHandle(10);
  // With all other descriptors in use, the one just released is the only candidate, so the same
  // handle value must come back, and the next request fails again.
  EXPECT_EQ(again, hs[1234]);
  EXPECT_EQ(memNewHandle(2), nullptr);
  EXPECT_EQ(memError(), 1130);
}

TEST_F(MemTest, FailedAllocationKeepsTheDescriptor) {
  MemHandle a = memNewHandle(10);
  // The first handle has already brought its sub-heap into being, so the armed failure hits the
  // segment for the 9000 bytes. The descriptor picked for that request must go back, or b would
  // end up two places after a instead of one.
  win::test::FailNextAllocations(1);
  EXPECT_EQ(memNewHandle(9000), nullptr);
  EXPECT_EQ(memError(), 12);
  MemHandle b = memNewHandle(9000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(info(b).index, info(a).index + 1);
}

TEST_F(MemTest, SubheapsRunOutAt63) {
  // Two 8000-byte blocks fill a sub-heap.
  int made = 0;
  // Each 8000-byte request takes a block of 8002. Two use 16004 of the 16380 bytes and leave 376,
  // too few for a third but enough for the 102-byte block requested at the end. 63 sub-heaps with
  // two blocks each give 126.
  for (;;) {
    MemHandle h = memNewHandle(8000);
    if (!h) break;
    ++made;
  }
  EXPECT_EQ(memError(), 1131);
  EXPECT_EQ(made, 126);
  EXPECT_EQ(memSubheapCount(), 63);
  // Room left in the sub-heaps still serves small blocks.
  EXPECT_NE(memNewHandle(100), nullptr);
}

TEST_F(MemTest, GrowingIntoAFreeNeighbourKeepsTheAddress) {
  MemHandle a = memNewHandle(100);
  MemHandle b = memNewHandle(100);
  MemHandle c = memNewHandle(100);
  fill(a, 100, 1);
  uint8_t* before = memLockHandle(a);
  memUnlockHandle(a);
  ASSERT_EQ(memDisposeHandle(b), 0);
  // Blocks of 102 bytes lie at 4, 106 and 208. Growing a to 150 needs 152 bytes, and a together
  // with the freed b offers 204, so the address stays and 52 bytes remain free. The later 300
  // needs 302, more than those 204, and forces a move.
  ASSERT_EQ(memSetHandleSize(a, 150), 0);
  EXPECT_EQ(memLockHandle(a), before);
  memUnlockHandle(a);
  EXPECT_TRUE(holds(a, 100, 1));
  // No free neighbour any more (c follows): the block moves, content kept.
  ASSERT_EQ(memSetHandleSize(a, 300), 0);
  EXPECT_NE(memLockHandle(a), before);
  memUnlockHandle(a);
  EXPECT_TRUE(holds(a, 100, 1));
  EXPECT_EQ(memGetHandleSize(a), 300);
  (void)c;
}

TEST_F(MemTest, ShrinkingGivesTheTailBack) {
  MemHandle a = memNewHandle(100);
  MemHandle b = memNewHandle(100);  // a's neighbour stays used
  ASSERT_EQ(memSetHandleSize(a, 50), 0);
  MemBlockInfo i = info(a);
  // a: block at 4 of 52 bytes; the 50-byte tail became a free block.
  EXPECT_EQ(i.dataOffset, 6);
  auto fb = memSubheapFreeBlocks(0);
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0], (MemFreeBlock{56, 50}));
  // A tail shorter than 4 bytes stays in the block as slack.
  ASSERT_EQ(memSetHandleSize(b, 99), 0);
  // 99 bytes and the size word make 101, rounded up to an even 102. The block therefore keeps its
  // size and one byte becomes slack.
  EXPECT_EQ(info(b).slack, 1);
  EXPECT_EQ(memGetHandleSize(b), 99);
}

TEST_F(MemTest, FreedNeighboursMergeInAnyOrder) {
  // The six orders cover a release with no free neighbour, with one before, with one behind and
  // with one on both sides. Every order has to end in the same single hole at offset 4.
  int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (auto& order : orders) {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    memShutdown();
    memDiscardForTest();
    ASSERT_EQ(memInit(), 0);
    MemHandle h[3] = {memNewHandle(30), memNewHandle(40), memNewHandle(50)};
    MemHandle guard = memNewHandle(10);  // keeps the three apart from the heap's tail
    for (int k : order) ASSERT_EQ(memDisposeHandle(h[k]), 0);
    auto fb = memSubheapFreeBlocks(0);
    ASSERT_EQ(fb.size(), 2u);
    // Each block is its data plus the 2-byte size word: 30, 40 and 50 become 32, 42 and 52, in
    // total 126. The second list entry is the heap's tail behind the guard.
    EXPECT_EQ(fb[0], (MemFreeBlock{4, 32 + 42 + 52}));
    ASSERT_EQ(memDisposeHandle(guard), 0);
    EXPECT_EQ(memSubheapFreeBlocks(0), (std::vector<MemFreeBlock>{{4, 16380}}));
  }
}

TEST_F(MemTest, ResizesKeepContent) {
  // Every size is paired with every other and itself, so resizes within a sub-heap, within a
  // segment, into and out of huge, and between layouts all occur in both directions.
  const int32_t sizes[] = {0, 1, 10, 4095, 4096, 8191, 8192, 20000, 32760, 32761, 70000, 200000};
  for (int32_t from : sizes)
    for (int32_t to : sizes) {
      SCOPED_TRACE(testing::Message() << from << " -> " << to);
      MemHandle h = memNewHandleLong(from);
      ASSERT_NE(h, nullptr);
      MemHandle neighbour = memNewHandle(16);  // no free space right behind small blocks
      fill(h, from, static_cast<uint8_t>(from));
      ASSERT_EQ(memSetHandleSizeLong(h, to), 0);
      EXPECT_EQ(memGetHandleSizeLong(h), to);
      EXPECT_EQ(info(h).huge, to > 32760);
      // Only the smaller of the two sizes is defined after a resize; bytes gained by growing are
      // not checked.
      EXPECT_TRUE(holds(h, std::min(from, to), static_cast<uint8_t>(from)));
      memDisposeHandle(h);
      memDisposeHandle(neighbour);
    }
}

TEST_F(MemTest, FixedBlockResizeInPlaceAndMoving) {
  MemPtr p = memNewPtr(100);
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
  MemPtr out = nullptr;
  ASSERT_EQ(memSetPtrSize(p, 200, &out), 0);  // free space behind it
  EXPECT_EQ(out, p);
  EXPECT_EQ(memGetPtrSize(out), 200);
  MemPtr q = memNewPtr(10);  // now p is hemmed in
  // 9000 bytes are above the sub-heap limit, so the block would have to leave for its own segment
  // even without q behind it. Fixed blocks have no handle to hide the move, so the caller must go
  // on with the address in out.
  ASSERT_EQ(memSetPtrSize(p, 9000, &out), 0);
  EXPECT_NE(out, p);
  EXPECT_EQ(memGetPtrSize(out), 9000);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], i);
  MemPtr back = nullptr;
  ASSERT_EQ(memSetPtrSize(out, 50, &back), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(back[i], i);
  // A refused resize sets the output to null but leaves the block alone: back can still be
  // disposed afterwards.
  EXPECT_EQ(memSetPtrSize(back, -1, &out), 101);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(memDisposePtr(back), 0);
  EXPECT_EQ(memDisposePtr(q), 0);
}

TEST_F(MemTest, FailuresLeaveBlocksUnchanged) {
  struct Case {
    int32_t from, to;
    int failures;  // global allocations that fail
    StatusCode status;
  };
  // The failure count matches the global allocations a resize tries. A block with its own segment
  // first tries to reallocate and then to move, so two must fail; a sub-heap block has no segment
  // to reallocate, so one is enough.
  const Case cases[] = {
      {100, 9000, 1, 12},     // sub-heap block that must move to a segment
      {9000, 20000, 2, 12},   // segment: reallocation and the move both fail
      {9000, 40000, 2, 12},   // becoming huge
      {40000, 90000, 2, 12},  // huge growing
      {100, 40000, 1, 12},    // small becoming huge
      // Huge becoming small: the reallocation fails, the move finds room in
      // the existing sub-heap without asking Windows.
      {40000, 100, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    MemHandle h = memNewHandleLong(c.from);
    MemHandle neighbour = memNewHandle(16);
    fill(h, c.from, 9);
    MemBlockInfo before = info(h);
    win::test::FailNextAllocations(c.failures);
    EXPECT_EQ(memSetHandleSizeLong(h, c.to), c.status);
    // Disarmed before anything else is allocated, as an unused failure would otherwise hit the
    // next case. The status checked below is still that of the resize.
    win::test::FailNextAllocations(0);
    EXPECT_EQ(memError(), c.status);
    if (c.status == 0) {
      EXPECT_EQ(memGetHandleSizeLong(h), c.to);
      EXPECT_EQ(info(h).kind, 2);
      EXPECT_TRUE(holds(h, c.to, 9));
    } else {
      EXPECT_EQ(memGetHandleSizeLong(h), c.from);
      EXPECT_EQ(info(h).kind, before.kind);
      EXPECT_EQ(info(h).huge, before.huge);
      EXPECT_TRUE(holds(h, c.from, 9));
    }
    memDisposeHandle(h);
    memDisposeHandle(neighbour);
  }
  MemPtr p = memNewPtr(100);
  MemPtr q = memNewPtr(10);
  std::memset(p, 0x5A, 100);
  // Preset to a non-null address so that the null check after the failure proves the output was
  // written. The caller must keep p itself, since out no longer leads to the block.
  MemPtr out = p;
  win::test::FailNextAllocations(1);
  EXPECT_EQ(memSetPtrSize(p, 9000, &out), 12);
  win::test::FailNextAllocations(0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(memGetPtrSize(p), 100);
  EXPECT_EQ(p[99], 0x5A);
  (void)q;
  // memInit itself: Windows refuses the handle table.
  memShutdown();
  // Without the discard memInit would find the existing state, allocate nothing and return 0. The
  // second memInit shows that a failed start can simply be repeated.
  memDiscardForTest();
  win::test::FailNextAllocations(1);
  EXPECT_EQ(memInit(), 12);
  win::test::FailNextAllocations(0);
  EXPECT_EQ(memInit(), 0);
}

TEST_F(MemTest, LockCountsWrapAfterEight) {
  MemHandle h = memNewHandle(4);
  // Nine locks leave the handle's own A count at 1, as it wraps after eight, while the
  // manager-wide total goes on to 9.
  for (int i = 0; i < 9; ++i) ASSERT_NE(memLockHandle(h), nullptr);
  EXPECT_EQ(info(h).lockA, 1);
  EXPECT_EQ(memLockTotalA(), 9);
  bool was = true;
  ASSERT_NE(memLockHandleSaveState(h, &was), nullptr);
  EXPECT_FALSE(was);
  EXPECT_EQ(info(h).lockB, 1);
  ASSERT_NE(memLockHandleB(h), nullptr);
  // B acts as a state rather than a count: after the save and a further B lock, one restore to
  // false brings it to 0. Restoring true, further down, leaves it set for the holder that had it
  // before.
  memUnlockHandleRestoreState(h, false);
  EXPECT_EQ(info(h).lockB, 0);
  // Already locked with B: the state is kept.
  ASSERT_NE(memLockHandleB(h), nullptr);
  ASSERT_NE(memLockHandleSaveState(h, &was), nullptr);
  EXPECT_TRUE(was);
  memUnlockHandleRestoreState(h, true);
  EXPECT_EQ(info(h).lockB, 1);
  memUnlockHandleB(h);
  EXPECT_EQ(info(h).lockB, 0);
  // A size query of a normal block leaves the last status alone.
  memLockHandle(nullptr);
  EXPECT_EQ(memGetHandleSize(h), 4);
  EXPECT_EQ(memError(), 77);
  // Locks are bookkeeping: a locked block resizes and disposes.
  EXPECT_EQ(memSetHandleSize(h, 9000), 0);
  memResetLocks();
  EXPECT_EQ(info(h).lockA, 0);
  EXPECT_EQ(memLockTotalA(), 0);
  EXPECT_EQ(memLockHandle(nullptr), nullptr);
  EXPECT_EQ(memError(), 77);
  EXPECT_EQ(memDisposeHandle(h), 0);
  EXPECT_EQ(memLockHandle(h), nullptr);
  EXPECT_EQ(memError(), 77);
}

TEST_F(MemTest, CopyRangeStatuses) {
  struct Case {
    int16_t srcOff, dstOff, count;
    StatusCode status;
    int32_t targetSize;  // afterwards
  };
  // Source: 10 bytes; target: 4 bytes.
  const Case cases[] = {
      {0, 0, 10, 0, 10},    {2, 0, 100, 0, 8},      {-1, 0, 5, 22, 4},   {0, -1, 5, 22, 4},
      {11, 0, 5, 22, 4},    {10, 0, 5, 0, 4},       {0, 0, 0, 0, 4},     {0, 0, -3, 0, 4},
      {0, 32760, 1, 101, 4}, {0, 32755, 5, 0, 32760}, {0, 6, 2, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcOff << "," << c.dstOff << "," << c.count);
    MemHandle src = memNewHandle(10);
    MemHandle dst = memNewHandleClear(4);
    fill(src, 10, 3);
    EXPECT_EQ(memCopyRange(src, c.srcOff, dst, c.dstOff, c.count), c.status);
    EXPECT_EQ(memGetHandleSizeLong(dst), c.targetSize);
    if (c.status == 0 && c.count > 0 && c.srcOff < 10) {
      uint8_t* s = memLockHandle(src);
      uint8_t* d = memLockHandle(dst);
      int32_t n = std::min<int32_t>(c.count, 10 - c.srcOff);
      EXPECT_EQ(std::memcmp(d + c.dstOff, s + c.srcOff, static_cast<size_t>(n)), 0);
      for (int i = 4; i < c.dstOff; ++i) EXPECT_EQ(d[i], 0);  // gap reads as zeros
      memUnlockHandle(src);
      memUnlockHandle(dst);
    }
    memDisposeHandle(src);
    memDisposeHandle(dst);
  }
  // A huge block is refused with 22 both as target and as source.
  MemHandle huge = memNewHandleLong(40000);
  MemHandle small = memNewHandle(4);
  EXPECT_EQ(memCopyRange(small, 0, huge, 0, 4), 22);
  EXPECT_EQ(memAppendHandle(huge, small), 22);
  EXPECT_EQ(memAppendHandle(small, huge), 22);
  EXPECT_EQ(memAppendBytes("ab", huge, 2), 22);
}

TEST_F(MemTest, ContentOperations) {
  MemHandle h = nullptr;
  ASSERT_EQ(memPtrToHand("abc", &h, 3), 0);
  ASSERT_EQ(memAppendBytes("de", h, 2), 0);
  MemHandle other = nullptr;
  ASSERT_EQ(memPtrToHand("XY", &other, 2), 0);
  ASSERT_EQ(memAppendHandle(h, other), 0);
  ASSERT_EQ(memAppendHandle(h, h), 0);  // doubling itself
  char out[32] = {};
  // Asks for more than the 14 bytes held. The string comparison relies on out[14] still being the
  // zero it was set to.
  ASSERT_EQ(memCopyOut(h, out, 31), 0);
  EXPECT_STREQ(out, "abcdeXYabcdeXY");
  MemHandle copy = h;
  // Replaces the handle in the variable by that of a duplicate. Changing the duplicate must then
  // leave h as it was.
  ASSERT_EQ(memHandToHand(&copy), 0);
  EXPECT_NE(copy, h);
  ASSERT_EQ(memSetHandleData("zz", copy, 2), 0);
  std::memset(out, 0, sizeof out);
  memCopyOut(h, out, 31);
  EXPECT_STREQ(out, "abcdeXYabcdeXY");
  EXPECT_EQ(memGetHandleSize(copy), 2);
  MemHandle gone = nullptr;
  EXPECT_EQ(memHandToHand(&gone), 22);
  EXPECT_EQ(gone, nullptr);
  MemHandle locked = nullptr;
  uint8_t* data = nullptr;
  ASSERT_EQ(memNewHandleClearLockedB(20, &locked, &data), 0);
  EXPECT_EQ(info(locked).lockA, 1);
  EXPECT_EQ(info(locked).lockB, 1);
  EXPECT_EQ(data[19], 0);
  // On failure both outputs are set to null, so values from the successful call above do not
  // linger.
  EXPECT_EQ(memNewHandleLockedA(-5, &locked, &data), 101);
  EXPECT_EQ(locked, nullptr);
  EXPECT_EQ(data, nullptr);
}

TEST_F(MemTest, FreeSpaceFigures) {
  // Static because the manager is given a pointer to the table, which must still be valid if the
  // test ends early and TearDown removes it.
  static const MemSystemQueries q = {
      [](uint32_t* f, uint32_t* t) { *f = 3, *t = 10; },
      [] { return 512u; },
      [] { return 1000u; },
      [] { return 5000u; },
  };
  memSetSystemQueries(&q);
  struct Case {
    int16_t kind;
    StatusCode status;
    uint32_t used, freeB, total;
  };
  // Kind 1 counts in units of 16384 bytes: 10 in total less 3 free gives 7 used. Kind 2 turns 512
  // into bytes and reports all of it as used. Kind 3 has 5000 - 1000 = 4000 used, and kind 4 is
  // the sum of kinds 2 and 3. Other kinds give status 82.
  const Case cases[] = {
      {1, 0, 7 * 16384u, 3 * 16384u, 10 * 16384u},
      {2, 0, 512 * 1024u, 0, 512 * 1024u},
      {3, 0, 4000, 1000, 5000},
      {4, 0, 512 * 1024u + 4000, 1000, 512 * 1024u + 5000},
      {0, 82, 0, 0, 0},
      {5, 82, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Preset to 99 so that an output left unwritten shows up, notably the second one, which has to
    // be 0.
    uint32_t o[5] = {99, 99, 99, 99, 99};
    EXPECT_EQ(memFreeSpace(c.kind, &o[0], &o[1], &o[2], &o[3], &o[4]), c.status);
    if (c.status) continue;
    EXPECT_EQ(o[0], c.used);
    EXPECT_EQ(o[1], 0u);
    EXPECT_EQ(o[2], c.freeB);
    EXPECT_EQ(o[3], c.total);
    EXPECT_EQ(o[4], c.used);
  }
  // Null brings back the built-in queries. Their figures for kind 3 depend on the machine, so only
  // their relation is checked, and each output may be null when it is not wanted.
  memSetSystemQueries(nullptr);
  uint32_t pfree = 0, ptotal = 0;
  EXPECT_EQ(memFreeSpace(3, nullptr, nullptr, &pfree, &ptotal, nullptr), 0);
  EXPECT_GE(ptotal, pfree);
  uint32_t used = 0;
  EXPECT_EQ(memFreeSpace(2, &used, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(used, 640u * 1024u);
  uint32_t ems = 1;
  EXPECT_EQ(memFreeSpace(1, &ems, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ems, 0u);
}

// Global memory hands out undefined bytes unless asked for zeros: the clear
// forms zero every size, also an own segment that reuses a freed one's bytes.
TEST_F(MemTest, ClearFormsZeroReusedMemory) {
  // The sizes lie on both sides of the sub-heap limit and end at the largest a handle may have.
  // Each is first filled with 0xC3 and released, so that the clear forms are likely to get the
  // same bytes back.
  const int16_t sizes[] = {0, 1, 100, 8191, 8192, 20000, kMemMaxHandleSize};
  for (int16_t n : sizes) {
    SCOPED_TRACE(n);
    MemHandle dirty = memNewHandle(n);
    ASSERT_NE(dirty, nullptr);
    if (n > 0) std::memset(memLockHandle(dirty), 0xC3, static_cast<size_t>(n));
    memUnlockHandle(dirty);
    ASSERT_EQ(memDisposeHandle(dirty), 0);
    for (int form = 0; form < 2; ++form) {
      MemHandle h = nullptr;
      uint8_t* p = nullptr;
      if (form == 0) {
        h = memNewHandleClear(n);
        p = memLockHandle(h);
      } else {
        ASSERT_EQ(memNewHandleClearLocked(n, &h, &p), 0);
      }
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(std::all_of(p, p + n, [](uint8_t b) { return b == 0; }));
      memUnlockHandle(h);
      ASSERT_EQ(memDisposeHandle(h), 0);
    }
    MemPtr q = memNewPtrClear(n);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(std::all_of(q, q + n, [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(memDisposePtr(q), 0);
  }
}

TEST_F(MemTest, InitTwiceKeepsStateAndShutdownFreesNothing) {
  MemHandle h = memNewHandle(5);
  EXPECT_EQ(memInit(), 0);
  EXPECT_EQ(memGetHandleSize(h), 5);
  ASSERT_EQ(memShutdown(), 0);
  // Still usable after shut-down (late releases at exit).
  EXPECT_NE(memLockHandle(h), nullptr);
  EXPECT_EQ(memDisposeHandle(h), 0);
  // Allocation, too, still works after shutdown, and the handle made in that state has to survive
  // the next memInit.
  MemHandle old = memNewHandle(5);
  ASSERT_NE(old, nullptr);
  // Brought up again (a store switch): the handles still held keep working.
  ASSERT_EQ(memInit(), 0);
  EXPECT_NE(memLockHandle(old), nullptr);
  EXPECT_EQ(memGetHandleSize(old), 5);
  EXPECT_EQ(memDisposeHandle(old), 0);
}

}  // namespace
