// Sub-heap primitives.
//
// The sub-heap's bytes are the whole truth: header, used blocks, and free
// blocks chained in ascending address order. Beside them each sub-heap keeps
// an index of its free blocks so that no primitive walks the chain:
//   - a bitmap with one bit per 2-byte slot, set where a free block starts
//     (a block's neighbours in the chain are the nearest set bits below and
//     above it), with a summary bit per bitmap word;
//   - a second bitmap, set where a free block ends (so a block knows whether
//     the block before it is free without reading that block);
//   - the largest free block starting in each bitmap word's 128 bytes, and
//     a bound of that for each group of 16 words. The first fit along the
//     chain is the leftmost free block that is large enough: the first
//     group, then the first word in it, then the first block in that word.
// The index only speeds up the search; every byte written is what the walk
// along the chain would write.
#include <algorithm>
#include <bit>

#include "memint.h"

namespace {

constexpr int kWordSlots = 64;

[[gnu::always_inline]] inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
[[gnu::always_inline]] inline void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

[[gnu::always_inline]] inline uint16_t needFor(int32_t n) {
  int32_t need = n + 2;
  if (need < 4) need = 4;
  if (need > 0xFFFE) need = 0xFFFE;  // larger than any sub-heap either way
  return static_cast<uint16_t>((need + 1) & ~1);
}

[[gnu::always_inline]] inline bool isFreeStart(const Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  return (h.slots[slot / kWordSlots].starts >> (slot % kWordSlots)) & 1u;
}

[[gnu::always_inline]] inline void markFree(Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  unsigned w = slot / kWordSlots;
  h.slots[w].starts |= uint64_t{1} << (slot % kWordSlots);
  h.usedWords[w / 64] |= uint64_t{1} << (w % 64);
}

[[gnu::always_inline]] inline void unmarkFree(Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  unsigned w = slot / kWordSlots;
  h.slots[w].starts &= ~(uint64_t{1} << (slot % kWordSlots));
  if (!h.slots[w].starts) h.usedWords[w / 64] &= ~(uint64_t{1} << (w % 64));
}

// Ends of free blocks; the end of the sub-heap itself needs no bit.
[[gnu::always_inline]] inline bool isFreeEnd(const Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  return (h.slots[slot / kWordSlots].ends >> (slot % kWordSlots)) & 1u;
}

[[gnu::always_inline]] inline void markEnd(Subheap& h, uint32_t end) {
  if (end >= kSubheapBytes) return;
  unsigned slot = end >> 1;
  h.slots[slot / kWordSlots].ends |= uint64_t{1} << (slot % kWordSlots);
}

[[gnu::always_inline]] inline void unmarkEnd(Subheap& h, uint32_t end) {
  if (end >= kSubheapBytes) return;
  unsigned slot = end >> 1;
  h.slots[slot / kWordSlots].ends &= ~(uint64_t{1} << (slot % kWordSlots));
}

[[gnu::always_inline]] inline unsigned wordOf(uint16_t offset) { return (offset >> 1) / kWordSlots; }

// Bit k set where the k-th of count maxima starting at m is at least need.
[[gnu::always_inline]] inline unsigned fitMask(const uint16_t* m, unsigned count, uint16_t need) {
  unsigned mask = 0;
#pragma GCC unroll 16
  for (unsigned k = 0; k < count; ++k) mask |= static_cast<unsigned>(m[k] >= need) << k;
  return mask;
}

// The largest of a group's word figures.
uint16_t groupFigure(const Subheap& h, unsigned g) {
  // Four running maxima, so that the loads do not wait on each other.
  const uint16_t* m = h.wordLargest + g * kSubheapGroupWords;
  uint16_t a[4] = {m[0], m[1], m[2], m[3]};
  for (unsigned k = 4; k < kSubheapGroupWords; k += 4)
    for (unsigned j = 0; j < 4; ++j) a[j] = std::max(a[j], m[k + j]);
  return std::max(std::max(a[0], a[1]), std::max(a[2], a[3]));
}

// Works out again the largest free block of the bitmap word that covers
// offset. A word's figure is always exact; a group's figure may stay too
// high when one of its words goes down, until a search finds that out.
void refresh(Subheap& h, uint16_t offset) {
  unsigned w = wordOf(offset);
  uint16_t largest = 0;
  for (uint64_t bits = h.slots[w].starts; bits; bits &= bits - 1) {
    unsigned slot = w * kWordSlots + static_cast<unsigned>(std::countr_zero(bits));
    largest = std::max(largest, rd16(h.base + slot * 2));
  }
  h.wordLargest[w] = largest;
  unsigned g = w / kSubheapGroupWords;
  if (largest > h.groupLargest[g]) h.groupLargest[g] = largest;
}

// A free block of size bytes now starts at offset (new or grown).
[[gnu::always_inline]] inline void raise(Subheap& h, uint16_t offset, uint16_t size) {
  unsigned w = wordOf(offset);
  if (h.wordLargest[w] < size) h.wordLargest[w] = size;
  unsigned g = w / kSubheapGroupWords;
  if (h.groupLargest[g] < size) h.groupLargest[g] = size;
}

// The free block of size bytes at offset is gone or smaller: only when it
// was its word's largest must the word be worked out again.
[[gnu::always_inline]] inline void lower(Subheap& h, uint16_t offset, uint16_t size) {
  if (h.wordLargest[wordOf(offset)] == size) refresh(h, offset);
}

// The nearest free block below offset, 0 when none.
[[gnu::always_inline]] inline uint16_t freeBelow(const Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  unsigned w = slot / kWordSlots;
  uint64_t bits = h.slots[w].starts & ((uint64_t{1} << (slot % kWordSlots)) - 1);
  if (!bits) {
    bits = 0;
    for (int k = static_cast<int>(w / 64); k >= 0 && !bits; --k) {
      uint64_t words = h.usedWords[k];
      if (static_cast<unsigned>(k) == w / 64) words &= (uint64_t{1} << (w % 64)) - 1;
      if (words) {
        w = static_cast<unsigned>(k) * 64 + 63 - static_cast<unsigned>(std::countl_zero(words));
        bits = h.slots[w].starts;
      }
    }
    if (!bits) return 0;
  }
  return static_cast<uint16_t>((w * kWordSlots + 63 - static_cast<unsigned>(std::countl_zero(bits))) * 2);
}

// The nearest free block above offset, 0 when none.
[[gnu::always_inline]] inline uint16_t freeAbove(const Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  unsigned w = slot / kWordSlots;
  uint64_t bits = h.slots[w].starts & ~((uint64_t{2} << (slot % kWordSlots)) - 1);
  if (!bits) {
    for (unsigned k = w / 64; k < kSubheapWords / 64 && !bits; ++k) {
      uint64_t words = h.usedWords[k];
      if (k == w / 64) words &= ~((uint64_t{2} << (w % 64)) - 1);
      if (words) {
        w = k * 64 + static_cast<unsigned>(std::countr_zero(words));
        bits = h.slots[w].starts;
      }
    }
    if (!bits) return 0;
  }
  return static_cast<uint16_t>((w * kWordSlots + static_cast<unsigned>(std::countr_zero(bits))) * 2);
}

// The word that links to the free block after prev (the header's first-free
// word when prev is 0).
[[gnu::always_inline]] inline uint16_t linkAfter(uint16_t prev) { return prev ? static_cast<uint16_t>(prev + 2) : uint16_t{2}; }

}  // namespace

void subheapInit(Subheap& h, uint16_t size) {
  uint8_t* heap = h.base;
  std::fill(std::begin(h.slots), std::end(h.slots), SubheapSlots{});
  std::fill(std::begin(h.usedWords), std::end(h.usedWords), 0);
  std::fill(std::begin(h.wordLargest), std::end(h.wordLargest), 0);
  std::fill(std::begin(h.groupLargest), std::end(h.groupLargest), 0);
  wr16(heap, size);
  wr16(heap + 2, 4);
  wr16(heap + 4, static_cast<uint16_t>(size - 4));
  wr16(heap + 6, 0);
  markFree(h, 4);
  markEnd(h, size);
  raise(h, 4, static_cast<uint16_t>(size - 4));
}

uint16_t subheapAlloc(Subheap& h, int32_t n) {
  uint16_t need = needFor(n);
  // The leftmost group, then the leftmost word in it, that holds a block
  // of need bytes. A group whose figure was too high gets its true one and
  // the search goes on to the right.
  unsigned g = 0, words = 0;
  for (;;) {
    unsigned groups = fitMask(h.groupLargest, kSubheapGroups, need);
    if (!groups) return 0;
    g = static_cast<unsigned>(std::countr_zero(groups));
    words = fitMask(h.wordLargest + g * kSubheapGroupWords, kSubheapGroupWords, need);
    if (words) break;
    h.groupLargest[g] = groupFigure(h, g);
  }
  unsigned w = g * kSubheapGroupWords + static_cast<unsigned>(std::countr_zero(words));
  uint8_t* heap = h.base;
  uint16_t cur = 0, size = 0;
  for (uint64_t bits = h.slots[w].starts; bits; bits &= bits - 1) {
    cur = static_cast<uint16_t>((w * kWordSlots + static_cast<unsigned>(std::countr_zero(bits))) * 2);
    size = rd16(heap + cur);
    if (size >= need) break;
  }
  uint16_t link = linkAfter(freeBelow(h, cur));
  uint16_t next = rd16(heap + cur + 2);
  unmarkFree(h, cur);
  if (size >= need + 4) {
    uint16_t rest = static_cast<uint16_t>(cur + need);
    wr16(heap + rest, static_cast<uint16_t>(size - need));
    wr16(heap + rest + 2, next);
    wr16(heap + link, rest);
    wr16(heap + cur, need);
    markFree(h, rest);
    lower(h, cur, size);
    raise(h, rest, static_cast<uint16_t>(size - need));
  } else {
    wr16(heap + link, next);
    unmarkEnd(h, uint32_t{cur} + size);
    lower(h, cur, size);
  }
  return static_cast<uint16_t>(cur + 2);
}

void subheapFree(Subheap& h, uint16_t dataOffset) {
  uint8_t* heap = h.base;
  uint16_t blk = static_cast<uint16_t>(dataOffset - 2);
  uint16_t size = rd16(heap + blk);
  uint16_t end = static_cast<uint16_t>(blk + size);
  uint16_t prev = freeBelow(h, blk);
  uint16_t cur = freeAbove(h, blk);
  // Into the chain between prev and cur; merged with prev when prev ends
  // where the block begins.
  wr16(heap + blk + 2, cur);
  if (prev && isFreeEnd(h, blk)) {
    size = static_cast<uint16_t>(rd16(heap + prev) + size);
    wr16(heap + prev, size);
    wr16(heap + prev + 2, cur);
    unmarkEnd(h, blk);
    blk = prev;
  } else {
    wr16(heap + linkAfter(prev), blk);
    markFree(h, blk);
  }
  if (cur && cur == end) {
    uint16_t curSize = rd16(heap + cur);
    size = static_cast<uint16_t>(size + curSize);
    wr16(heap + blk, size);
    wr16(heap + blk + 2, rd16(heap + cur + 2));
    unmarkFree(h, cur);
    lower(h, cur, curSize);
  } else {
    markEnd(h, end);
  }
  raise(h, blk, size);
}

uint16_t subheapResize(Subheap& h, uint16_t dataOffset, int32_t n) {
  uint8_t* heap = h.base;
  uint16_t blk = static_cast<uint16_t>(dataOffset - 2);
  uint16_t size = rd16(heap + blk);
  uint16_t need = needFor(n);
  uint16_t after = static_cast<uint16_t>(blk + size);
  bool freeAfter = after < rd16(heap) && isFreeStart(h, after);
  if (need <= size) {
    uint16_t tail = static_cast<uint16_t>(size - need);
    if (tail == 0) return dataOffset;
    uint16_t nb = static_cast<uint16_t>(blk + need);
    if (freeAfter) {
      // The tail joins the free block behind it, whatever its length.
      uint16_t link = linkAfter(freeBelow(h, blk));
      uint16_t nsize = static_cast<uint16_t>(rd16(heap + after) + tail);
      uint16_t next = rd16(heap + after + 2);
      wr16(heap + nb, nsize);
      wr16(heap + nb + 2, next);
      wr16(heap + link, nb);
      wr16(heap + blk, need);
      unmarkFree(h, after);
      markFree(h, nb);
      lower(h, after, static_cast<uint16_t>(nsize - tail));
      raise(h, nb, nsize);
    } else if (tail >= 4) {
      uint16_t link = linkAfter(freeBelow(h, blk));
      wr16(heap + blk, need);
      wr16(heap + nb, tail);
      wr16(heap + nb + 2, freeAbove(h, blk));
      wr16(heap + link, nb);
      markFree(h, nb);
      markEnd(h, after);
      raise(h, nb, tail);
    }
    return dataOffset;
  }
  if (!freeAfter) return 0;
  uint16_t fsize = rd16(heap + after);
  uint32_t total = static_cast<uint32_t>(size) + fsize;
  if (total < need) return 0;
  uint16_t link = linkAfter(freeBelow(h, blk));
  uint16_t next = rd16(heap + after + 2);
  uint16_t rest = static_cast<uint16_t>(total - need);
  unmarkFree(h, after);
  if (rest >= 4) {
    uint16_t nb = static_cast<uint16_t>(blk + need);
    wr16(heap + nb, rest);
    wr16(heap + nb + 2, next);
    wr16(heap + link, nb);
    wr16(heap + blk, need);
    markFree(h, nb);
    lower(h, after, fsize);
    raise(h, nb, rest);
  } else {
    wr16(heap + link, next);
    wr16(heap + blk, static_cast<uint16_t>(total));
    unmarkEnd(h, uint32_t{after} + fsize);
    lower(h, after, fsize);
  }
  return dataOffset;
}

uint16_t subheapBlockSize(const Subheap& h, uint16_t dataOffset) {
  return static_cast<uint16_t>(rd16(h.base + dataOffset - 2) - 2);
}

uint16_t subheapCapacity(const Subheap& h) { return static_cast<uint16_t>(rd16(h.base) - 6); }
