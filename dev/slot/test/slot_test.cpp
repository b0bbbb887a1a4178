// Slot tables and iterator records.
#include "slot.h"

#include <gtest/gtest.h>

#include "win.h"

#include <vector>

namespace {

// Checks slot tables and iterator records, including the largest table and growth that is refused
// memory. Each test starts after memInit with an empty table_, which TearDown frees even when an
// assertion ended the test early. The tests fill tables with non-zero values, since a 0 would
// leave the slot free and keep the next search from growing the table. For iterators, closeWalk
// leaves what it saw in two globals that the last test reads.
class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(memInit(), kStatusOk); }
  void TearDown() override { slotTableFree(&table_); }
  SlotTable table_;
};

TEST_F(SlotTest, CreateGivesFiveFreeSlots) {
  ASSERT_EQ(slotTableCreate(&table_), kStatusOk);
  EXPECT_EQ(table_.count, 5);
  EXPECT_NE(table_.slots, nullptr);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(slotTableGet(&table_, i), 0u) << i;
}

TEST_F(SlotTest, CreateWithoutMemoryGivesTwelve) {
  // Take every free handle of the memory manager.
  std::vector<MemHandle> taken;
  for (MemHandle h; (h = memNewHandle(2)) != nullptr;) taken.push_back(h);
  SlotTable t;
  // A marker that a successful create would replace with 5, so finding 3 afterwards shows the
  // failure wrote nothing.
  t.count = 3;
  EXPECT_EQ(slotTableCreate(&t), kSlotNoMemory);
  EXPECT_EQ(t.slots, nullptr);  // untouched
  EXPECT_EQ(t.count, 3);
  // Giving the handles back lets the same table be created after all.
  for (MemHandle h : taken) memDisposeHandle(h);
  EXPECT_EQ(slotTableCreate(&t), kStatusOk);
  slotTableFree(&t);
}

TEST_F(SlotTest, GetAndSetOnlyInsideTheTable) {
  ASSERT_EQ(slotTableCreate(&table_), kStatusOk);
  struct Case {
    int32_t index;
    bool inside;
  };
  // Tests both sides of each end: -1 and 5 lie just outside, 0 and 4 just inside. 40000 does not
  // fit in int16_t, so it also checks that the index is not narrowed.
  const Case cases[] = {{-1, false}, {0, true}, {4, true}, {5, false}, {40000, false}};
  for (const Case& c : cases) {
    // The low byte of the index makes the values differ: index 4 stores 0xDEAD0004.
    slotTableSet(&table_, c.index, 0xDEAD0000u + static_cast<SlotValue>(c.index & 0xFF));
    EXPECT_EQ(slotTableGet(&table_, c.index), c.inside ? 0xDEAD0000u + static_cast<SlotValue>(c.index & 0xFF) : 0u)
        << c.index;
  }
  EXPECT_EQ(table_.count, 5);  // nothing grew
}

TEST_F(SlotTest, FindGrowsByFiveWhenNoSlotIsFree) {
  ASSERT_EQ(slotTableCreate(&table_), kStatusOk);
  // Fill the five slots through the free-slot search, as callers do.
  for (SlotValue v = 1; v <= 5; ++v) {
    int32_t i = slotTableFind(&table_, 0);
    // Each slot must be filled before the next search: v = 1 gets index 0, v = 2 index 1, up to
    // index 4 for v = 5.
    ASSERT_EQ(i, static_cast<int32_t>(v - 1));
    slotTableSet(&table_, i, v * 100);
  }
  // 300 was stored when v was 3, in slot 2.
  EXPECT_EQ(slotTableFind(&table_, 300), 2);
  EXPECT_EQ(slotTableFind(&table_, 777), -1);  // absent non-zero value: no growth
  EXPECT_EQ(table_.count, 5);
  EXPECT_EQ(slotTableFind(&table_, 0), 5);
  EXPECT_EQ(table_.count, 10);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(slotTableGet(&table_, i), static_cast<SlotValue>(i + 1) * 100);
  for (int32_t i = 5; i < 10; ++i) EXPECT_EQ(slotTableGet(&table_, i), 0u);
  // A freed slot is found again before the table grows.
  slotTableSet(&table_, 1, 0);
  EXPECT_EQ(slotTableFind(&table_, 0), 1);
}

TEST_F(SlotTest, GrowthStopsAtTheLargestBlock) {
  ASSERT_EQ(slotTableCreate(&table_), kStatusOk);
  int32_t last = -1;
  for (;;) {
    int32_t i = slotTableFind(&table_, 0);
    if (i < 0) break;
    // Index plus one is never 0, so slot 0 counts as taken too.
    slotTableSet(&table_, i, static_cast<SlotValue>(i) + 1);
    last = i;
  }
  // The slots that fit in the largest block, rounded down to whole steps: room for 4094 slots
  // would give 818 steps, or 4090.
  const int32_t most = memMaxHandleSize() / static_cast<int32_t>(sizeof(SlotValue)) /
                       kSlotTableStep * kSlotTableStep;
  EXPECT_EQ(table_.count, most);
  EXPECT_EQ(last, most - 1);
  EXPECT_EQ(slotTableGet(&table_, most - 1), static_cast<SlotValue>(most));
  EXPECT_EQ(slotTableGet(&table_, 0), 1u);  // content kept through every growth
}

TEST_F(SlotTest, FailedGrowthKeepsTheTable) {
  ASSERT_EQ(slotTableCreate(&table_), kStatusOk);
  // Grow with Windows memory refused, until a growth needs Windows memory
  // (at the latest when the slots outgrow a sub-heap).
  int32_t failedAt = -1;
  while (failedAt < 0) {
    const int32_t before = table_.count;
    // Fills every slot, including those added in the last round, so the next search has to grow.
    for (int32_t j = 0; j < before; ++j) slotTableSet(&table_, j, static_cast<SlotValue>(j) + 1);
    // The refusal covers just this one search. Setting it back to 0 drops a refusal that was not
    // used, so it cannot hit a later call.
    win::test::FailNextAllocations(1);
    int32_t i = slotTableFind(&table_, 0);
    win::test::FailNextAllocations(0);
    if (i < 0) {
      failedAt = before;
    } else {
      // This growth needed no Windows memory; the loop goes on with a table 5 slots larger.
      ASSERT_EQ(i, before);
    }
  }
  EXPECT_EQ(table_.count, failedAt);  // unchanged by the failed growth
  for (int32_t j = 0; j < failedAt; ++j) ASSERT_EQ(slotTableGet(&table_, j), static_cast<SlotValue>(j) + 1);
  // All old slots are still taken, so the first new index equals the old count.
  EXPECT_EQ(slotTableFind(&table_, 0), failedAt);  // memory back: it grows
  EXPECT_EQ(table_.count, failedAt + kSlotTableStep);
  EXPECT_EQ(slotTableGet(&table_, failedAt - 1), static_cast<SlotValue>(failedAt));
}

TEST_F(SlotTest, FreeClearsTheTable) {
  ASSERT_EQ(slotTableCreate(&table_), kStatusOk);
  EXPECT_EQ(slotTableFree(&table_), kStatusOk);
  EXPECT_EQ(table_.slots, nullptr);
  EXPECT_EQ(table_.count, 0);
  EXPECT_EQ(slotTableGet(&table_, 0), 0u);
  EXPECT_EQ(slotTableFind(&table_, 0), -1);
  EXPECT_EQ(slotTableFree(&table_), kStatusOk);  // twice is harmless
}

std::vector<uint8_t> gSeenState;
int gCloseCalls = 0;

StatusCode closeWalk(IteratorRecord* record) {
  ++gCloseCalls;
  // Copies the bytes during the call, because slotCloseIterator clears them once the routine
  // returns.
  gSeenState.assign(record->state, record->state + sizeof record->state);
  // Non-zero, so the test can tell that the routine's status is passed on and not replaced by 0.
  return 82;
}

TEST_F(SlotTest, CloseIteratorCallsItsRoutineAndClearsTheState) {
  struct Case {
    const char* what;
    IteratorCloseFn close;
    StatusCode status;
    int calls;
  };
  const Case cases[] = {{"with a close routine", closeWalk, 82, 1}, {"without", nullptr, 0, 0}};
  for (const Case& c : cases) {
    // Both globals outlive a case, so they are reset to keep the counts apart.
    gCloseCalls = 0;
    gSeenState.clear();
    IteratorRecord r;
    // Fills the state with 1 to 12: no byte is 0 beforehand, so the clearing shows in each one,
    // and the first byte the routine sees must be 1.
    for (size_t i = 0; i < sizeof r.state; ++i) r.state[i] = static_cast<uint8_t>(i + 1);
    r.close = c.close;
    EXPECT_EQ(slotCloseIterator(&r), c.status) << c.what;
    EXPECT_EQ(gCloseCalls, c.calls) << c.what;
    if (c.calls == 1) {
      EXPECT_EQ(gSeenState.front(), 1) << "the routine sees the state before it is cleared";
    }
    for (uint8_t b : r.state) EXPECT_EQ(b, 0) << c.what;
    EXPECT_EQ(r.close, c.close) << c.what;  // the routine stays
  }
  EXPECT_EQ(slotCloseIterator(nullptr), kStatusOk);
}

}  // namespace
