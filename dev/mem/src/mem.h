// Memory manager: movable blocks named by handles, fixed blocks named by
// their address.
//
// Small blocks are carved out of 16 KB sub-heaps taken from Windows global
// memory; blocks of 8192 bytes and more get a global segment of their own;
// blocks above 32760 bytes ("huge") exist only through the long operations.
// A handle stays the same for the life of its block, even when a resize moves
// the data: an address obtained by locking stays valid only until the block
// is resized or disposed.
//
// Every operation leaves its status in memError(); most also return it.
// The manager writes no log lines: callers report what fails.
#pragma once

#include <cstdint>

#include "omtypes.h"

// One descriptor of the handle table: two 16-bit words.
struct MemDescriptor {
  uint16_t word0;
  uint16_t word1;
};

// A movable block: the address of its descriptor. nullptr is the nil handle.
using MemHandle = MemDescriptor*;
// A fixed block: the address of its data, preceded by its 16-bit size word.
using MemPtr = uint8_t*;

inline constexpr int16_t kMemMaxHandleSize = 32760;
inline constexpr int kMemHandleCount = 4096;

// Start-up and take-down.
StatusCode memInit();
StatusCode memShutdown();
StatusCode memError();
int16_t memMaxHandleSize();

// Movable blocks.
MemHandle memNewHandle(int16_t size);
MemHandle memNewHandleLong(int32_t size);
MemHandle memNewHandleClear(int16_t size);
MemHandle memAllocHandleClear(int16_t size);
StatusCode memDisposeHandle(MemHandle handle);

// Lock counts are bookkeeping only (3-bit counts that wrap); nothing refuses
// to move or free a locked block.
uint8_t* memLockHandle(MemHandle handle);
void memUnlockHandle(MemHandle handle);
uint8_t* memLockHandleB(MemHandle handle);
void memUnlockHandleB(MemHandle handle);
uint8_t* memLockHandleSaveState(MemHandle handle, bool* wasLockedB);
void memUnlockHandleRestoreState(MemHandle handle, bool wasLockedB);
void memResetLocks();

// Size of a block. A huge block reads as -1 (0xFFFF) with memError() 22 here;
// memGetHandleSizeLong gives its real size.
int16_t memGetHandleSize(MemHandle handle);
int32_t memGetHandleSizeLong(MemHandle handle);
StatusCode memSetHandleSize(MemHandle handle, int16_t size);
StatusCode memSetHandleSizeLong(MemHandle handle, int32_t size);

// Fixed blocks (at most 32760 bytes).
MemPtr memNewPtr(int16_t size);
MemPtr memNewPtrClear(int16_t size);
StatusCode memDisposePtr(void* ptr);
int16_t memGetPtrSize(const void* ptr);
// Resizes in place when it can, else moves; *newPtr is the block's address
// afterwards (nullptr on failure, the old block then unchanged).
StatusCode memSetPtrSize(void* ptr, int16_t size, MemPtr* newPtr);

// Copies and contents.
// Replaces *handle by a new handle holding a copy of the block; the block
// passed in is left as it was. *handle becomes nil on failure.
StatusCode memHandToHand(MemHandle* handle);
StatusCode memPtrToHand(const void* data, MemHandle* handle, int16_t size);
// New handle, locked with count A (LockedA, ClearLocked) or with counts A
// and B (Locked, ClearLockedB); both outputs nil on failure.
StatusCode memNewHandleLockedA(int16_t size, MemHandle* handle, uint8_t** data);
StatusCode memNewHandleLocked(int16_t size, MemHandle* handle, uint8_t** data);
StatusCode memNewHandleClearLocked(int16_t size, MemHandle* handle, uint8_t** data);
StatusCode memNewHandleClearLockedB(int16_t size, MemHandle* handle, uint8_t** data);
StatusCode memCopyRange(MemHandle source, int16_t sourceOffset, MemHandle target, int16_t targetOffset,
                        int16_t count);
StatusCode memAppendHandle(MemHandle target, MemHandle source);
StatusCode memSetHandleData(const void* data, MemHandle handle, int16_t size);
StatusCode memAppendBytes(const void* data, MemHandle handle, int16_t count);
StatusCode memCopyOut(MemHandle handle, void* buffer, int16_t count);

// Free-space figures. kind: 1 expanded memory, 2 conventional, 3 protected
// mode, 4 the sums of 2 and 3. Each output that is given receives:
// used, 0, free, total, used. 82 for another kind.
StatusCode memFreeSpace(int16_t kind, uint32_t* used, uint32_t* zero, uint32_t* freeBytes, uint32_t* total,
                        uint32_t* usedAgain);

// Where the free-space figures come from. The DOS/DPMI services fill this at
// start-up; until then (and after memSetSystemQueries(nullptr)) the defaults
// apply: 640 KB conventional memory, no expanded memory, protected-mode
// figures from the system.
struct MemSystemQueries {
  // Expanded memory pages of 16384 bytes: free and total (0/0 when none).
  void (*emsPages)(uint32_t* freePages, uint32_t* totalPages);
  // Conventional memory size in KB, as the BIOS reports it.
  uint32_t (*conventionalKb)();
  // Free protected-mode memory in bytes.
  uint32_t (*protectedFree)();
  // Total protected-mode memory in bytes.
  uint32_t (*protectedTotal)();
};
void memSetSystemQueries(const MemSystemQueries* queries);
