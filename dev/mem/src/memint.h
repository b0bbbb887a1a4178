// Inside views of the memory manager, for its own tests.
#pragma once

#include <cstdint>
#include <vector>

#include "mem.h"

// ---- sub-heaps ----

inline constexpr uint16_t kSubheapBytes = 16384;
// Bitmap words over the 2-byte slots of a sub-heap.
inline constexpr unsigned kSubheapWords = kSubheapBytes / 2 / 64;
inline constexpr unsigned kSubheapGroupWords = 16;
inline constexpr unsigned kSubheapGroups = kSubheapWords / kSubheapGroupWords;

// One sub-heap: its bytes (header, used and free blocks) and an index of its
// free blocks that the primitives keep in step with the bytes.
struct Subheap {
  uint8_t* base = nullptr;
  uint16_t total = 0;                          // the header's total size, kept here too
  uint16_t groupLargest[kSubheapGroups] = {};  // bound on the largest free block per group of words
  uint64_t usedWords[kSubheapWords / 64] = {};  // bit per word: some free block starts in it
  uint16_t wordLargest[kSubheapWords] = {};     // bound on the largest free block starting in each word
  uint64_t starts[kSubheapWords] = {};          // bit per 2-byte slot: a free block starts here
};

// The primitives work on h.base; offsets are inside the sub-heap.
// size: at most kSubheapBytes.
void subheapInit(Subheap& h, uint16_t size);
// Data offset of a new block for n bytes (first fit), 0 when none fits.
uint16_t subheapAlloc(Subheap& h, int32_t n);
void subheapFree(Subheap& h, uint16_t dataOffset);
// Never moves the block: the same data offset on success, 0 on failure.
uint16_t subheapResize(Subheap& h, uint16_t dataOffset, int32_t n);
// Usable size of the block at dataOffset.
inline uint16_t subheapBlockSize(const Subheap& h, uint16_t dataOffset) {
  const uint8_t* p = h.base + dataOffset - 2;
  return static_cast<uint16_t>((p[0] | (p[1] << 8)) - 2);
}
// Largest block the sub-heap could ever hold.
uint16_t subheapCapacity(const Subheap& h);
// Starts loading what a free or resize of the block at dataOffset reads
// (base: the sub-heap's bytes, from a table that is at hand, so that all the
// loads start at once).
inline void subheapPrefetch(const Subheap& h, const uint8_t* base, uint16_t dataOffset) {
  unsigned w = (dataOffset >> 1) / 64;
  __builtin_prefetch(base + dataOffset - 2);
  __builtin_prefetch(&h.starts[w]);
  __builtin_prefetch(&h.wordLargest[w]);
  __builtin_prefetch(&h.groupLargest[0]);
}

struct MemBlockInfo {
  int index = -1;          // descriptor number
  int kind = 0;            // 0 free, 1 own segment, 2 sub-heap block
  int lockA = 0, lockB = 0;
  uint16_t selector = 0;   // own segment
  bool huge = false;
  int subheap = -1;        // sub-heap block
  uint16_t dataOffset = 0;
  int slack = 0;
};

struct MemFreeBlock {
  uint16_t offset;
  uint16_t size;
  bool operator==(const MemFreeBlock&) const = default;
};

// Figures kept while the statistics switch is on (always).
struct MemStats {
  int32_t handles = 0;
  uint32_t handleBytes = 0;
  int32_t handleSegments = 0;
  uint32_t handleSegmentBytes = 0;
  int32_t ptrs = 0;
  uint32_t ptrBytes = 0;
  int32_t ptrSegments = 0;
  uint32_t ptrSegmentBytes = 0;
};

bool memInspectHandle(MemHandle handle, MemBlockInfo* info);
// Forgets the table and sub-heaps (their segments stay with the Windows
// layer), so that the next memInit starts from an empty manager.
void memDiscardForTest();
int memSubheapCount();
std::vector<MemFreeBlock> memSubheapFreeBlocks(int index);
uint16_t memLockTotalA();
uint16_t memLockTotalB();
MemStats memStatistics();
