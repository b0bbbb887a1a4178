// Global memory: which bytes a new or resized block guarantees, and that a
// block's selector follows its bytes wherever a resize leaves them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "win.h"

namespace {

bool allZero(const uint8_t* p, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(WinMemoryZeroInit, NewBlocksAreZeroWhenAsked) {
  const uint32_t sizes[] = {0, 1, 100, 8194, 70000};
  for (uint32_t n : sizes) {
    SCOPED_TRACE(n);
    win::HGLOBAL h = win::GlobalAlloc(win::GMEM_MOVEABLE | win::GMEM_ZEROINIT, n);
    ASSERT_NE(h, 0);
    uint8_t* p = win::GlobalLock(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(win::GlobalSize(h), n);
    EXPECT_TRUE(allZero(p, 0, n));
    EXPECT_EQ(win::GlobalFree(h), 0);
  }
}

TEST(WinMemoryZeroInit, ResizesKeepTheContentAndZeroOnlyTheAddedBytesWhenAsked) {
  struct Step {
    uint32_t size;
    uint16_t flags;
  };
  // Shrinking and growing again must not bring back bytes of the old tail:
  // a block that shrank in place still holds them.
  const Step steps[] = {{300, win::GMEM_MOVEABLE | win::GMEM_ZEROINIT},
                        {40, win::GMEM_MOVEABLE},
                        {300, win::GMEM_MOVEABLE | win::GMEM_ZEROINIT},
                        {20000, win::GMEM_MOVEABLE | win::GMEM_ZEROINIT},
                        {20000, win::GMEM_MOVEABLE | win::GMEM_ZEROINIT},
                        {64, win::GMEM_MOVEABLE},
                        {9000, win::GMEM_MOVEABLE}};
  win::HGLOBAL h = win::GlobalAlloc(win::GMEM_MOVEABLE, 100);
  ASSERT_NE(h, 0);
  uint8_t* p = win::GlobalLock(h);
  std::memset(p, 0xA5, 100);
  uint32_t size = 100;
  uint32_t marked = 100;  // bytes 0..marked-1 hold 0xA5 (within the size)
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << size << " -> " << s.size);
    ASSERT_EQ(win::GlobalReAlloc(h, s.size, s.flags), h);
    p = win::GlobalLock(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(win::GlobalSize(h), s.size);
    uint32_t kept = marked < s.size ? marked : s.size;
    for (uint32_t i = 0; i < kept; ++i) ASSERT_EQ(p[i], 0xA5) << i;
    if ((s.flags & win::GMEM_ZEROINIT) && s.size > size) {
      EXPECT_TRUE(allZero(p, size, s.size));
    }
    // Mark the whole block again, so that the next step has old bytes to
    // keep and a tail to forget.
    std::memset(p, 0xA5, s.size);
    marked = s.size;
    size = s.size;
  }
  EXPECT_EQ(win::GlobalFree(h), 0);
}

TEST(WinMemoryZeroInit, TheSelectorFollowsTheBytesAcrossResizes) {
  const uint32_t sizes[] = {16, 24, 4000, 8, 100000, 50};
  win::HGLOBAL h = win::GlobalAlloc(win::GMEM_MOVEABLE, 10);
  ASSERT_NE(h, 0);
  for (uint32_t n : sizes) {
    SCOPED_TRACE(n);
    ASSERT_EQ(win::GlobalReAlloc(h, n, win::GMEM_MOVEABLE), h);
    uint8_t* p = win::GlobalLock(h);
    uint16_t sel = 0;
    uint32_t off = 0;
    ASSERT_TRUE(win::AddressToSelector(p + n / 2, &sel, &off));
    EXPECT_EQ(sel, h);
    EXPECT_EQ(off, n / 2);
    EXPECT_EQ(win::SelectorToAddress(h, n), p + n);
  }
  EXPECT_EQ(win::GlobalFree(h), 0);
}

}  // namespace
