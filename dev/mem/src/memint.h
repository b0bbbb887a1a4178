// Inside views of the memory manager, for its own tests.
#pragma once

#include <cstdint>
#include <vector>

#include "mem.h"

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
