// Sub-heap primitives.
//
// The sub-heap's bytes are the whole truth: header, used blocks, and free
// blocks chained in ascending address order. Beside them each sub-heap keeps
// an index of its free blocks so that no primitive walks the chain:
//   - a bitmap with one bit per 2-byte slot, set where a free block starts
//     (a block's predecessor in the chain is the nearest set bit below it;
//     the predecessor's link names the successor), with a summary bit per
//     bitmap word;
//   - a bound on the largest free block starting in each bitmap word's 128
//     bytes, and on that of each group of 16 words. A bound goes up at once
//     when a block appears or grows, and an empty word's is 0; when a block
//     is taken or shrinks the bound stays until a search finds it too high
//     and puts in the true figure (a word's from the blocks the search has
//     just read), so that no step reads a word's other blocks to keep it
//     exact. The first fit along the chain is the leftmost free block that
//     is large enough: the first group, then the first word in it, then the
//     first block in that word.
// The index only speeds up the search; every byte written is what the walk
// along the chain would write.
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "memint.h"

namespace {

constexpr int kWordSlots = 64;

// Words low byte first. On a little-endian host that is the host's own
// order, and one 16-bit move lets neighbouring writes merge.
[[gnu::always_inline]] inline uint16_t rd16(const uint8_t* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
#else
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
#endif
}
[[gnu::always_inline]] inline void wr16(uint8_t* p, uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &v, 2);
#else
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
#endif
}

[[gnu::always_inline]] inline uint16_t needFor(int32_t n) {
  int32_t need = n + 2;
  if (need < 4) need = 4;
  if (need > 0xFFFE) need = 0xFFFE;  // larger than any sub-heap either way
  return static_cast<uint16_t>((need + 1) & ~1);
}

[[gnu::always_inline]] inline bool isFreeStart(const Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  return (h.starts[slot / kWordSlots] >> (slot % kWordSlots)) & 1u;
}

[[gnu::always_inline]] inline void markFree(Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  unsigned w = slot / kWordSlots;
  h.starts[w] |= uint64_t{1} << (slot % kWordSlots);
  h.usedWords[w / 64] |= uint64_t{1} << (w % 64);
}

[[gnu::always_inline]] inline void unmarkFree(Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  unsigned w = slot / kWordSlots;
  h.starts[w] &= ~(uint64_t{1} << (slot % kWordSlots));
  if (!h.starts[w]) {
    // An empty word's figure is known without reading anything.
    h.usedWords[w / 64] &= ~(uint64_t{1} << (w % 64));
    h.wordLargest[w] = 0;
  }
}

[[gnu::always_inline]] inline unsigned wordOf(uint16_t offset) { return (offset >> 1) / kWordSlots; }

// Bit k set where the k-th of count maxima starting at m is at least need
// (count: 8 or 16).
[[gnu::always_inline]] inline unsigned fitMask(const uint16_t* m, unsigned count, uint16_t need) {
#if defined(__SSE2__)
  // m >= need exactly where need - m, saturated at 0, is 0.
  const __m128i n = _mm_set1_epi16(static_cast<short>(need));
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = _mm_cmpeq_epi16(_mm_subs_epu16(n, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m))), zero);
  __m128i hi = count > 8 ? _mm_cmpeq_epi16(_mm_subs_epu16(n, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 8))), zero)
                         : zero;
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
#else
  unsigned mask = 0;
#pragma GCC unroll 16
  for (unsigned k = 0; k < count; ++k) mask |= static_cast<unsigned>(m[k] >= need) << k;
  return mask;
#endif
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

// A free block of size bytes now starts at offset (new or grown).
[[gnu::always_inline]] inline void raise(Subheap& h, uint16_t offset, uint16_t size) {
  // Stored either way, so that no branch waits on the figures.
  unsigned w = wordOf(offset);
  h.wordLargest[w] = std::max(h.wordLargest[w], size);
  unsigned g = w / kSubheapGroupWords;
  h.groupLargest[g] = std::max(h.groupLargest[g], size);
}

// The nearest free block below offset, 0 when none.
[[gnu::always_inline]] inline uint16_t freeBelow(const Subheap& h, uint16_t offset) {
  unsigned slot = offset >> 1;
  unsigned w = slot / kWordSlots;
  uint64_t bits = h.starts[w] & ((uint64_t{1} << (slot % kWordSlots)) - 1);
  if (!bits) {
    bits = 0;
    for (int k = static_cast<int>(w / 64); k >= 0 && !bits; --k) {
      uint64_t words = h.usedWords[k];
      if (static_cast<unsigned>(k) == w / 64) words &= (uint64_t{1} << (w % 64)) - 1;
      if (words) {
        w = static_cast<unsigned>(k) * 64 + 63 - static_cast<unsigned>(std::countl_zero(words));
        bits = h.starts[w];
      }
    }
    if (!bits) return 0;
  }
  return static_cast<uint16_t>((w * kWordSlots + 63 - static_cast<unsigned>(std::countl_zero(bits))) * 2);
}

// The word that links to the free block after prev (the header's first-free
// word when prev is 0).
[[gnu::always_inline]] inline uint16_t linkAfter(uint16_t prev) { return prev ? static_cast<uint16_t>(prev + 2) : uint16_t{2}; }

}  // namespace

void subheapInit(Subheap& h, uint16_t size) {
  uint8_t* heap = h.base;
  std::fill(std::begin(h.starts), std::end(h.starts), 0);
  std::fill(std::begin(h.usedWords), std::end(h.usedWords), 0);
  std::fill(std::begin(h.wordLargest), std::end(h.wordLargest), 0);
  std::fill(std::begin(h.groupLargest), std::end(h.groupLargest), 0);
  h.total = size;
  wr16(heap, size);
  wr16(heap + 2, 4);
  wr16(heap + 4, static_cast<uint16_t>(size - 4));
  wr16(heap + 6, 0);
  markFree(h, 4);
  raise(h, 4, static_cast<uint16_t>(size - 4));
}

uint16_t subheapAlloc(Subheap& h, int32_t n) {
  uint16_t need = needFor(n);
  // The leftmost group, then the leftmost word in it, that holds a block
  // of need bytes. A group or word whose figure was too high gets its true
  // one and the search goes on to the right.
  uint8_t* heap = h.base;
  uint16_t cur = 0, size = 0;
  for (;;) {
    unsigned groups = fitMask(h.groupLargest, kSubheapGroups, need);
    if (!groups) return 0;
    unsigned g = static_cast<unsigned>(std::countr_zero(groups));
    unsigned words = fitMask(h.wordLargest + g * kSubheapGroupWords, kSubheapGroupWords, need);
    if (!words) {
      h.groupLargest[g] = groupFigure(h, g);
      continue;
    }
    unsigned w = g * kSubheapGroupWords + static_cast<unsigned>(std::countr_zero(words));
    // The word's blocks in address order; when none is large enough, the
    // largest of them is the word's true figure.
    uint16_t largest = 0;
    size = 0;
    for (uint64_t bits = h.starts[w]; bits; bits &= bits - 1) {
      cur = static_cast<uint16_t>((w * kWordSlots + static_cast<unsigned>(std::countr_zero(bits))) * 2);
      size = rd16(heap + cur);
      if (size >= need) break;
      largest = std::max(largest, size);
    }
    if (size >= need) break;
    h.wordLargest[w] = largest;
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
    raise(h, rest, static_cast<uint16_t>(size - need));
  } else {
    wr16(heap + link, next);
  }
  return static_cast<uint16_t>(cur + 2);
}

void subheapFree(Subheap& h, uint16_t dataOffset) {
  uint8_t* heap = h.base;
  uint16_t blk = static_cast<uint16_t>(dataOffset - 2);
  uint16_t size = rd16(heap + blk);
  uint16_t end = static_cast<uint16_t>(blk + size);
  // Into the chain between prev and cur (the block prev links to); merged
  // with prev when prev ends where the block begins. Reading prev's size and
  // link costs no extra load: its link word is written either way.
  uint16_t prev = freeBelow(h, blk);
  uint16_t prevSize = prev ? rd16(heap + prev) : 0;
  uint16_t cur = rd16(heap + linkAfter(prev));
  wr16(heap + blk + 2, cur);
  if (prev && prev + prevSize == blk) {
    size = static_cast<uint16_t>(prevSize + size);
    wr16(heap + prev, size);
    wr16(heap + prev + 2, cur);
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
  }
  raise(h, blk, size);
}

uint16_t subheapResize(Subheap& h, uint16_t dataOffset, int32_t n) {
  uint8_t* heap = h.base;
  uint16_t blk = static_cast<uint16_t>(dataOffset - 2);
  uint16_t size = rd16(heap + blk);
  uint16_t need = needFor(n);
  uint16_t after = static_cast<uint16_t>(blk + size);
  bool freeAfter = after < h.total && isFreeStart(h, after);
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
      raise(h, nb, nsize);
    } else if (tail >= 4) {
      // The free block before this one links to the one after it.
      uint16_t link = linkAfter(freeBelow(h, blk));
      wr16(heap + blk, need);
      wr16(heap + nb, tail);
      wr16(heap + nb + 2, rd16(heap + link));
      wr16(heap + link, nb);
      markFree(h, nb);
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
    raise(h, nb, rest);
  } else {
    wr16(heap + link, next);
    wr16(heap + blk, static_cast<uint16_t>(total));
  }
  return dataOffset;
}

uint16_t subheapCapacity(const Subheap& h) { return static_cast<uint16_t>(rd16(h.base) - 6); }
