// Sub-heap primitives: the bytes they leave are those of a plain walk along
// the free chain, whatever the order of allocations, frees and resizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "memint.h"

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The sub-heap rules, done the slow way: every step walks the chain.
struct WalkingHeap {
  std::vector<uint8_t> b = std::vector<uint8_t>(kSubheapBytes);
  uint8_t* p(uint16_t o) { return b.data() + o; }
  static uint16_t need(int32_t n) { return static_cast<uint16_t>((std::max(n + 2, 4) + 1) & ~1); }
  void init() {
    wr16(p(0), kSubheapBytes);
    wr16(p(2), 4);
    wr16(p(4), kSubheapBytes - 4);
    wr16(p(6), 0);
  }
  // Link word in front of the first free block at or above offset.
  uint16_t linkBefore(uint16_t offset) {
    uint16_t link = 2;
    for (uint16_t cur = rd16(p(2)); cur && cur < offset; cur = rd16(p(cur + 2))) link = static_cast<uint16_t>(cur + 2);
    return link;
  }
  uint16_t alloc(int32_t n) {
    uint16_t nd = need(n);
    for (uint16_t link = 2, cur = rd16(p(2)); cur; link = static_cast<uint16_t>(cur + 2), cur = rd16(p(cur + 2))) {
      uint16_t size = rd16(p(cur));
      if (size < nd) continue;
      if (size >= nd + 4) {
        uint16_t rest = static_cast<uint16_t>(cur + nd);
        wr16(p(rest), static_cast<uint16_t>(size - nd));
        wr16(p(rest + 2), rd16(p(cur + 2)));
        wr16(p(link), rest);
        wr16(p(cur), nd);
      } else {
        wr16(p(link), rd16(p(cur + 2)));
      }
      return static_cast<uint16_t>(cur + 2);
    }
    return 0;
  }
  void release(uint16_t data) {
    uint16_t blk = static_cast<uint16_t>(data - 2);
    uint16_t link = linkBefore(blk);
    uint16_t cur = rd16(p(link));
    wr16(p(blk + 2), cur);
    wr16(p(link), blk);
    if (link != 2 && link - 2 + rd16(p(link - 2)) == blk) {
      uint16_t prev = static_cast<uint16_t>(link - 2);
      wr16(p(prev), static_cast<uint16_t>(rd16(p(prev)) + rd16(p(blk))));
      wr16(p(prev + 2), cur);
      blk = prev;
    }
    if (cur && blk + rd16(p(blk)) == cur) {
      wr16(p(blk), static_cast<uint16_t>(rd16(p(blk)) + rd16(p(cur))));
      wr16(p(blk + 2), rd16(p(cur + 2)));
    }
  }
  uint16_t resize(uint16_t data, int32_t n) {
    uint16_t blk = static_cast<uint16_t>(data - 2);
    uint16_t size = rd16(p(blk));
    uint16_t nd = need(n);
    uint16_t after = static_cast<uint16_t>(blk + size);
    uint16_t link = linkBefore(after);
    bool freeAfter = after < kSubheapBytes && rd16(p(link)) == after;
    if (nd <= size) {
      uint16_t tail = static_cast<uint16_t>(size - nd);
      uint16_t nb = static_cast<uint16_t>(blk + nd);
      if (tail && freeAfter) {
        wr16(p(nb), static_cast<uint16_t>(rd16(p(after)) + tail));
        wr16(p(nb + 2), rd16(p(after + 2)));
        wr16(p(link), nb);
        wr16(p(blk), nd);
      } else if (tail >= 4) {
        wr16(p(blk), nd);
        wr16(p(nb), tail);
        wr16(p(nb + 2), rd16(p(link)));
        wr16(p(link), nb);
      }
      return data;
    }
    if (!freeAfter || size + rd16(p(after)) < nd) return 0;
    uint16_t total = static_cast<uint16_t>(size + rd16(p(after)));
    uint16_t next = rd16(p(after + 2));
    if (total - nd >= 4) {
      uint16_t nb = static_cast<uint16_t>(blk + nd);
      wr16(p(nb), static_cast<uint16_t>(total - nd));
      wr16(p(nb + 2), next);
      wr16(p(link), nb);
      wr16(p(blk), nd);
    } else {
      wr16(p(link), next);
      wr16(p(blk), total);
    }
    return data;
  }
};

TEST(MemSubheap, NewSubheapLayoutAndCapacity) {
  std::vector<uint8_t> bytes(kSubheapBytes, 0xEE);
  Subheap h;
  h.base = bytes.data();
  subheapInit(h, kSubheapBytes);
  EXPECT_EQ(rd16(&bytes[0]), kSubheapBytes);
  EXPECT_EQ(rd16(&bytes[2]), 4);
  EXPECT_EQ(rd16(&bytes[4]), 16380);
  EXPECT_EQ(rd16(&bytes[6]), 0);
  EXPECT_EQ(subheapCapacity(h), 16378);
  // The whole capacity is one block; one byte more fits nowhere.
  EXPECT_EQ(subheapAlloc(h, 16379), 0);
  uint16_t all = subheapAlloc(h, 16378);
  EXPECT_EQ(all, 6);
  EXPECT_EQ(subheapBlockSize(h, all), 16378);
  EXPECT_EQ(subheapAlloc(h, 0), 0);
  subheapFree(h, all);
  EXPECT_EQ(rd16(&bytes[2]), 4);
  EXPECT_EQ(rd16(&bytes[4]), 16380);
}

TEST(MemSubheap, MixedWorkMatchesAWalkAlongTheChain) {
  struct Case {
    uint32_t seed;
    int maxSize;   // request sizes 0..maxSize
    int keepLive;  // blocks kept before frees start to win
  };
  const Case cases[] = {{1, 16, 300}, {2, 130, 120}, {3, 1200, 20}, {4, 5000, 4}, {5, 300, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    std::vector<uint8_t> bytes(kSubheapBytes);
    Subheap h;
    h.base = bytes.data();
    subheapInit(h, kSubheapBytes);
    WalkingHeap ref;
    ref.init();
    ASSERT_EQ(bytes, ref.b);
    std::vector<uint16_t> live;
    uint32_t s = c.seed;
    auto rnd = [&s] { return (s = s * 1103515245u + 12345u) >> 8; };
    for (int step = 0; step < 20000; ++step) {
      uint32_t r = rnd();
      int32_t n = static_cast<int32_t>(rnd() % static_cast<uint32_t>(c.maxSize + 1));
      int op = static_cast<int>(r % 4);
      if (live.empty()) op = 0;
      if (op == 0 || (op == 1 && static_cast<int>(live.size()) < c.keepLive && r % 8 == 0)) {
        uint16_t got = subheapAlloc(h, n);
        ASSERT_EQ(got, ref.alloc(n)) << "step " << step;
        if (got) live.push_back(got);
      } else if (op == 1) {
        size_t k = rnd() % live.size();
        subheapFree(h, live[k]);
        ref.release(live[k]);
        live[k] = live.back();
        live.pop_back();
      } else {
        uint16_t at = live[rnd() % live.size()];
        ASSERT_EQ(subheapResize(h, at, n), ref.resize(at, n)) << "step " << step;
      }
      ASSERT_EQ(bytes, ref.b) << "step " << step;
    }
    for (uint16_t at : live) subheapFree(h, at);
    EXPECT_EQ(rd16(&bytes[2]), 4);
    EXPECT_EQ(rd16(&bytes[4]), 16380);
    EXPECT_EQ(subheapAlloc(h, 16378), 6);
  }
}

// The search skips words and groups whose recorded largest block is gone or
// smaller now (a taken block, a split one, a word left empty) and still
// finds the leftmost block that fits, as the walk does.
TEST(MemSubheap, FirstFitAfterBlocksWereTakenOrSplit) {
  struct Step {
    char op;   // 'a' allocate n, 'f' free the k-th live block, 'r' resize the k-th to n
    int32_t n;
    size_t k;
  };
  const Step steps[] = {
      // Blocks of 20, 4, 50, 4, 2000 and 4 bytes from the front; the 20 and
      // the 50 go, leaving holes of 22 and 52 bytes in the first word.
      {'a', 20, 0}, {'a', 4, 0}, {'a', 50, 0}, {'a', 4, 0}, {'a', 2000, 0}, {'a', 4, 0},
      {'f', 0, 0}, {'f', 0, 1},
      // 40 splits the 52 hole: the word keeps holes of 22 and 10, its
      // figure still says 52. 30 fits neither and must go on to the end.
      {'a', 40, 0}, {'a', 30, 0},
      // 16 still finds the 22 hole, 8 the 10 one; the word is then empty.
      {'a', 16, 0}, {'a', 8, 0}, {'a', 2, 0},
      // The 2000 block goes: 1500 splits its hole, 600 passes the rest.
      {'f', 0, 2}, {'a', 1500, 0}, {'a', 600, 0}, {'a', 400, 0},
      // Growing and shrinking beside the holes, then freeing across them.
      {'r', 600, 1}, {'r', 2, 4}, {'f', 0, 5}, {'a', 90, 0}, {'f', 0, 1}, {'a', 420, 0}, {'a', 7000, 0},
  };
  std::vector<uint8_t> bytes(kSubheapBytes);
  Subheap h;
  h.base = bytes.data();
  subheapInit(h, kSubheapBytes);
  WalkingHeap ref;
  ref.init();
  std::vector<uint16_t> live;
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++ << " " << s.op << " " << s.n);
    if (s.op == 'a') {
      uint16_t got = subheapAlloc(h, s.n);
      ASSERT_EQ(got, ref.alloc(s.n));
      if (got) live.push_back(got);
    } else {
      ASSERT_LT(s.k, live.size());
      if (s.op == 'f') {
        subheapFree(h, live[s.k]);
        ref.release(live[s.k]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(s.k));
      } else {
        ASSERT_EQ(subheapResize(h, live[s.k], s.n), ref.resize(live[s.k], s.n));
      }
    }
    ASSERT_EQ(bytes, ref.b);
  }
}

}  // namespace
