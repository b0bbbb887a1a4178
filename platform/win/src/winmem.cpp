// Global memory over a table of selectors. Each selector names one real heap
// block. Bytes are zero only where the caller asks for it (GMEM_ZEROINIT), as
// with Windows.
//
// Under AddressSanitizer a resize always gives the block fresh storage, so an
// address kept across a resize is caught instead of working by luck. Other
// builds let the C library grow or shrink the block in place where it can.
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "win.h"

#if defined(__linux__)
#include <unistd.h>
#endif

namespace win {
namespace {

// Selectors as Windows hands them out: table index * 8 with the low bits set.
constexpr uint16_t kSelectorLowBits = 7;
constexpr size_t kMaxSelectors = 8191;
// Largest block we hand out; larger requests fail as Windows would.
constexpr uint32_t kMaxBlock = 64u * 1024u * 1024u;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreshOnResize = true;
#else
constexpr bool kFreshOnResize = false;
#endif

struct Block {
  uint8_t* bytes = nullptr;  // from malloc, never null while live
  uint32_t size = 0;
  uint16_t locks = 0;
  bool live = false;
};

struct GlobalState {
  std::vector<Block> blocks;        // index = selector >> 3; index 0 unused
  std::vector<uint16_t> freeSlots;  // reused last-in first-out
  std::map<uintptr_t, uint16_t> byAddress;
  int failNext = 0;
  size_t live = 0;
  // Blocks still held at exit (the memory manager keeps its table and
  // sub-heaps for the whole task) are given back with the table.
  ~GlobalState() {
    for (Block& b : blocks) std::free(b.bytes);
  }
};

GlobalState& gs() {
  static GlobalState s;
  return s;
}

uint16_t toSelector(size_t index) { return static_cast<uint16_t>((index << 3) | kSelectorLowBits); }

Block* findBlock(uint16_t selector) {
  if ((selector & kSelectorLowBits) != kSelectorLowBits) return nullptr;
  size_t index = selector >> 3;
  if (index == 0 || index >= gs().blocks.size()) return nullptr;
  Block& b = gs().blocks[index];
  return b.live ? &b : nullptr;
}

bool consumeFailure() {
  if (gs().failNext > 0) {
    --gs().failNext;
    return true;
  }
  return false;
}

// Zero-length blocks still get one byte so that each block has an address.
uint8_t* newBytes(uint32_t bytes, uint16_t flags) {
  size_t n = bytes ? bytes : 1;
  void* p = (flags & GMEM_ZEROINIT) ? std::calloc(n, 1) : std::malloc(n);
  return static_cast<uint8_t*>(p);
}

}  // namespace

HGLOBAL GlobalAlloc(uint16_t flags, uint32_t bytes) {
  if (bytes > kMaxBlock || consumeFailure()) return 0;
  GlobalState& s = gs();
  if (s.blocks.empty()) s.blocks.resize(1);
  size_t index;
  if (!s.freeSlots.empty()) {
    index = s.freeSlots.back();
  } else {
    if (s.blocks.size() > kMaxSelectors) return 0;
    index = s.blocks.size();
  }
  uint8_t* storage = newBytes(bytes, flags);
  if (!storage) return 0;
  if (index == s.blocks.size()) {
    s.blocks.emplace_back();
  } else {
    s.freeSlots.pop_back();
  }
  Block& b = s.blocks[index];
  b.bytes = storage;
  b.size = bytes;
  b.locks = 0;
  b.live = true;
  s.byAddress[reinterpret_cast<uintptr_t>(storage)] = toSelector(index);
  ++s.live;
  return toSelector(index);
}

uint8_t* GlobalLock(HGLOBAL handle) {
  Block* b = findBlock(handle);
  if (!b) return nullptr;
  ++b->locks;
  return b->bytes;
}

bool GlobalUnlock(HGLOBAL handle) {
  Block* b = findBlock(handle);
  if (!b || b->locks == 0) return false;
  return --b->locks != 0;
}

HGLOBAL GlobalReAlloc(HGLOBAL handle, uint32_t bytes, uint16_t flags) {
  Block* b = findBlock(handle);
  if (!b || bytes > kMaxBlock || consumeFailure()) return 0;
  // Moveable or not: the same here.
  uint8_t* old = b->bytes;
  // The old address as a number: after a move only the map's key needs it.
  uintptr_t oldKey = reinterpret_cast<uintptr_t>(old);
  uint8_t* storage;
  if (kFreshOnResize) {
    storage = newBytes(bytes, 0);
    if (!storage) return 0;
    uint32_t keep = bytes < b->size ? bytes : b->size;
    if (keep) std::memcpy(storage, old, keep);
    std::free(old);
  } else {
    storage = static_cast<uint8_t*>(std::realloc(old, bytes ? bytes : 1));
    if (!storage) return 0;  // the old storage is still the block's
  }
  if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(storage + b->size, 0, bytes - b->size);
  if (reinterpret_cast<uintptr_t>(storage) != oldKey) {
    GlobalState& s = gs();
    s.byAddress.erase(oldKey);
    s.byAddress[reinterpret_cast<uintptr_t>(storage)] = handle;
  }
  b->bytes = storage;
  b->size = bytes;
  return handle;
}

uint32_t GlobalHandle(uint16_t selector) {
  if (!findBlock(selector)) return 0;
  return (static_cast<uint32_t>(selector) << 16) | selector;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
  Block* b = findBlock(handle);
  if (!b) return handle;
  gs().byAddress.erase(reinterpret_cast<uintptr_t>(b->bytes));
  std::free(b->bytes);
  b->bytes = nullptr;
  b->size = 0;
  b->locks = 0;
  b->live = false;
  gs().freeSlots.push_back(static_cast<uint16_t>(handle >> 3));
  --gs().live;
  return 0;
}

uint32_t GlobalSize(HGLOBAL handle) {
  Block* b = findBlock(handle);
  return b ? b->size : 0;
}

uint32_t GetFreeSpace(uint16_t) {
  uint64_t bytes = 16u * 1024u * 1024u;
#if defined(__linux__) && defined(_SC_AVPHYS_PAGES)
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
#endif
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

bool AddressToSelector(const void* address, uint16_t* selector, uint32_t* offset) {
  const auto& m = gs().byAddress;
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  auto it = m.upper_bound(a);
  if (it == m.begin()) return false;
  --it;
  Block* b = findBlock(it->second);
  if (!b) return false;
  uintptr_t rel = a - it->first;
  // One past the end still names the block (an empty tail), as a far
  // pointer would.
  if (rel > b->size) return false;
  if (selector) *selector = it->second;
  if (offset) *offset = static_cast<uint32_t>(rel);
  return true;
}

uint8_t* SelectorToAddress(uint16_t selector, uint32_t offset) {
  Block* b = findBlock(selector);
  if (!b || offset > b->size) return nullptr;
  return b->bytes + offset;
}

namespace test {
void FailNextAllocations(int n) { gs().failNext = n < 0 ? 0 : n; }
size_t LiveBlocks() { return gs().live; }
}  // namespace test

}  // namespace win
