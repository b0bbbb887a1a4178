// Memory manager.
//
// Handle table: 4096 descriptors of two 16-bit words, in one 16384-byte
// global segment. A MemHandle is the address of a descriptor. Free
// descriptors form a stack linked through word 1 (0xFFFF ends it), so a
// disposed descriptor is the next one handed out.
//
//   word 0, bit 0 lowest:
//     0-1   kind: 0 free, 1 own segment, 2 sub-heap block
//     2     frozen (reads as size 0, refuses resizing; nothing sets it)
//     4-6   lock count A (modulo 8)     7-9  lock count B (modulo 8)
//     10-15 sub-heap index (kind 2)
//   word 1: kind 1: the segment's selector
//           kind 2: bits 0-12 data offset / 2, bits 13-15 slack
//                   (usable size minus asked size)
//
// Own segment, normal layout:  | u16 size | data ... |            (size <= 32760)
//              huge layout:    | u16 0x7FFA | u32 size | data ... | (size > 32760)
//
// Sub-heap: one 16384-byte segment.
//   header     | u16 total size (16384) | u16 offset of first free block (0 none) |
//   used block | u16 block size (even, >= 4, counts itself) | data ... |
//   free block | u16 block size | u16 offset of next free block (0 end) | ... |
// Free blocks are chained in ascending address order; neighbours merge.
//
// Fixed block: its address is the data; the u16 before it holds the asked
// size. Small ones are sub-heap blocks whose first data word is that size
// word; from 8192 bytes they are own segments (address = segment offset 2).
#include "mem.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <new>
#include <type_traits>

#include <unistd.h>

#include "memint.h"
#include "win.h"

namespace {

constexpr int32_t kThreshold = 8192;
constexpr int32_t kMaxSize = kMemMaxHandleSize;
constexpr uint16_t kHugeMarker = 32762;
constexpr uint16_t kSubheapSize = kSubheapBytes;
constexpr int kMaxSubheaps = 63;
constexpr int kLargeClassFrom = 4096;
constexpr uint16_t kEndOfChain = 0xFFFF;
constexpr uint16_t kTableBytes = 16384;
constexpr uint16_t kSubheapTableBytes = 128;

// memInit refuses a threshold that would not leave room in a sub-heap.
static_assert(kThreshold <= 32758 && kThreshold <= 16376, "size threshold too large for a sub-heap");

constexpr StatusCode kBadDescriptor = 22;
constexpr StatusCode kNoMemory = 12;
constexpr StatusCode kFrozen = 69;
constexpr StatusCode kLockFailed = 77;
constexpr StatusCode kBadSize = 101;
constexpr StatusCode kNoDescriptor = 1130;
constexpr StatusCode kNoSubheap = 1131;

enum Kind : uint16_t { kFree = 0, kOwnSegment = 1, kSubheapBlock = 2 };

struct MemState {
  bool initialised = false;
  StatusCode error = 0;
  MemDescriptor* table = nullptr;
  uint16_t freeHead = kEndOfChain;
  uint8_t* subheapTable = nullptr;  // u16 selectors, room for 64
  int subheapCount = 0;
  int current[2] = {0, 0};          // current sub-heap of the small and large class
  uint16_t lockTotalA = 0;
  uint16_t lockTotalB = 0;
  MemStats stats;
  // Own segments that hold fixed blocks, by selector / 8: a handle's segment
  // also has its data at offset 2 and must not be freed as a fixed block.
  std::bitset<8192> fixedSegments;
  MemSystemQueries queries{};
  bool queriesSet = false;
  // Sub-heaps never move or go back to Windows while the task runs, so
  // their addresses are kept beside the selectors in the sub-heap table
  // (once more on their own, for the paths that only need the address).
  uint8_t* subheapBases[kMaxSubheaps] = {};
};

// Constant-initialised: no guard on the paths that every operation takes.
constinit MemState gState{};
static_assert(std::is_trivially_destructible_v<MemState>);
// The sub-heaps' free-block indexes, by sub-heap index (all zero at start,
// so they cost the program no stored bytes).
constinit Subheap gSubheaps[kMaxSubheaps]{};

MemState& ms() { return gState; }

StatusCode setError(StatusCode s) { return ms().error = s; }

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t rd32(const uint8_t* p) { return rd16(p) | (static_cast<uint32_t>(rd16(p + 2)) << 16); }
void wr32(uint8_t* p, uint32_t v) {
  wr16(p, static_cast<uint16_t>(v));
  wr16(p + 2, static_cast<uint16_t>(v >> 16));
}

// ---- descriptor fields ----
uint16_t kindOf(const MemDescriptor* d) { return d->word0 & 3; }
bool frozen(const MemDescriptor* d) { return (d->word0 & 4) != 0; }
uint16_t lockA(const MemDescriptor* d) { return (d->word0 >> 4) & 7; }
uint16_t lockB(const MemDescriptor* d) { return (d->word0 >> 7) & 7; }
void setLockA(MemDescriptor* d, uint16_t v) { d->word0 = static_cast<uint16_t>((d->word0 & ~0x70u) | ((v & 7u) << 4)); }
void setLockB(MemDescriptor* d, uint16_t v) { d->word0 = static_cast<uint16_t>((d->word0 & ~0x380u) | ((v & 7u) << 7)); }
int subheapIndexOf(const MemDescriptor* d) { return d->word0 >> 10; }
uint16_t dataOffsetOf(const MemDescriptor* d) { return static_cast<uint16_t>((d->word1 & 0x1FFF) * 2); }
uint16_t slackOf(const MemDescriptor* d) { return d->word1 >> 13; }

// The descriptor behind a handle, or nullptr when it is not one of ours.
MemDescriptor* descriptorOf(MemHandle h) {
  MemState& s = ms();
  if (!s.table) return nullptr;
  // Below the table the difference wraps to a large number, so one compare
  // refuses nil and every address outside the table.
  uintptr_t diff = reinterpret_cast<uintptr_t>(h) - reinterpret_cast<uintptr_t>(s.table);
  if (diff >= kMemHandleCount * sizeof(MemDescriptor) || diff % sizeof(MemDescriptor) != 0) return nullptr;
  return s.table + diff / sizeof(MemDescriptor);
}

MemDescriptor* liveDescriptor(MemHandle h) {
  MemDescriptor* d = descriptorOf(h);
  return d && kindOf(d) != kFree ? d : nullptr;
}

uint16_t subheapSelector(int index) { return rd16(ms().subheapTable + 2 * index); }
Subheap& subheapAt(int index) { return gSubheaps[index]; }
uint8_t* subheapBase(int index) { return ms().subheapBases[index]; }

// ---- Windows segments ----
StatusCode segmentNew(uint32_t bytes, uint16_t* selector, uint8_t** base) {
  win::HGLOBAL h = win::GlobalAlloc(win::GMEM_MOVEABLE, bytes);
  if (!h) return kNoMemory;
  uint8_t* p = win::GlobalLock(h);
  if (!p) {
    win::GlobalFree(h);
    return kLockFailed;
  }
  *selector = h;
  *base = p;
  return 0;
}

StatusCode segmentFree(uint16_t selector) {
  uint32_t hs = win::GlobalHandle(selector);
  if (!hs) return kLockFailed;
  if (win::GlobalFree(static_cast<win::HGLOBAL>(hs & 0xFFFF)) != 0) return kLockFailed;
  return 0;
}

StatusCode segmentResize(uint16_t* selector, uint32_t bytes) {
  uint32_t hs = win::GlobalHandle(*selector);
  if (!hs) return kLockFailed;
  win::HGLOBAL h = win::GlobalReAlloc(static_cast<win::HGLOBAL>(hs & 0xFFFF), bytes, win::GMEM_MOVEABLE);
  if (!h) return kNoMemory;
  if (!win::GlobalLock(h)) return kLockFailed;
  *selector = h;
  return 0;
}

uint8_t* segmentBase(uint16_t selector) { return win::SelectorToAddress(selector, 0); }

// ---- block allocation ----

// Where a block lives.
struct Block {
  uint16_t kind = kFree;  // kOwnSegment or kSubheapBlock
  uint16_t selector = 0;  // own segment
  int subheap = 0;        // sub-heap block
  uint16_t offset = 0;    // sub-heap data offset
  uint16_t slack = 0;
};

StatusCode takeSubheap(int cls) {
  MemState& s = ms();
  uint16_t sel;
  uint8_t* base;
  StatusCode st = segmentNew(kSubheapSize, &sel, &base);
  if (st) return st;
  Subheap& h = gSubheaps[s.subheapCount];
  h.base = base;
  s.subheapBases[s.subheapCount] = base;
  subheapInit(h, kSubheapSize);
  wr16(s.subheapTable + 2 * s.subheapCount, sel);
  s.current[cls] = s.subheapCount++;
  return 0;
}

// Sub-heap space for req bytes in the class of n.
StatusCode allocFromSubheaps(int32_t n, int32_t req, Block* out) {
  MemState& s = ms();
  int cls = n < kLargeClassFrom ? 0 : 1;
  for (;;) {
    for (int misses = 0; misses < s.subheapCount; ++misses) {
      int idx = s.current[cls];
      Subheap& h = gSubheaps[idx];
      uint16_t off = subheapAlloc(h, req);
      if (off) {
        out->kind = kSubheapBlock;
        out->subheap = idx;
        out->offset = off;
        out->slack = static_cast<uint16_t>(subheapBlockSize(h, off) - req);
        return 0;
      }
      s.current[cls] = (idx + 1) % s.subheapCount;
    }
    if (s.subheapCount >= kMaxSubheaps) return kNoSubheap;
    StatusCode st = takeSubheap(cls);
    if (st) return st;
  }
}

StatusCode allocOwnSegment(int32_t n, Block* out) {
  uint16_t sel;
  uint8_t* base;
  bool huge = n > kMaxSize;
  StatusCode st = segmentNew(static_cast<uint32_t>(n) + (huge ? 6u : 2u), &sel, &base);
  if (st) return st;
  if (huge) {
    wr16(base, kHugeMarker);
    wr32(base + 2, static_cast<uint32_t>(n));
  } else {
    wr16(base, static_cast<uint16_t>(n));
  }
  out->kind = kOwnSegment;
  out->selector = sel;
  return 0;
}

// A handle block of n bytes (n above 32760 only from the long operations).
StatusCode allocHandleBlock(int32_t n, Block* out) {
  if (n >= kThreshold) return allocOwnSegment(n, out);
  return allocFromSubheaps(n, n, out);
}

// A fixed block of n bytes (0..32760); returns its address.
StatusCode allocFixed(int32_t n, MemPtr* out) {
  Block b;
  if (n >= kThreshold) {
    StatusCode st = allocOwnSegment(n, &b);
    if (st) return st;
    *out = segmentBase(b.selector) + 2;
    ms().fixedSegments.set(b.selector >> 3);
    ms().stats.ptrSegments++;
    ms().stats.ptrSegmentBytes += static_cast<uint32_t>(n);
  } else {
    StatusCode st = allocFromSubheaps(n, n + 2, &b);
    if (st) return st;
    uint8_t* heap = subheapBase(b.subheap);
    wr16(heap + b.offset, static_cast<uint16_t>(n));
    *out = heap + b.offset + 2;
  }
  ms().stats.ptrs++;
  ms().stats.ptrBytes += static_cast<uint32_t>(n);
  return 0;
}

Block blockOf(const MemDescriptor* d) {
  Block b;
  b.kind = kindOf(d);
  if (b.kind == kOwnSegment) {
    b.selector = d->word1;
  } else {
    b.subheap = subheapIndexOf(d);
    b.offset = dataOffsetOf(d);
    b.slack = slackOf(d);
  }
  return b;
}

void setBlock(MemDescriptor* d, const Block& b) {
  uint16_t locks = d->word0 & 0x3F4;  // frozen bit and lock counts stay
  if (b.kind == kOwnSegment) {
    d->word0 = static_cast<uint16_t>(locks | kOwnSegment);
    d->word1 = b.selector;
  } else {
    d->word0 = static_cast<uint16_t>(locks | kSubheapBlock | (b.subheap << 10));
    d->word1 = static_cast<uint16_t>((b.offset / 2) | (b.slack << 13));
  }
}

bool isHuge(const Block& b) { return b.kind == kOwnSegment && rd16(segmentBase(b.selector)) == kHugeMarker; }

int32_t blockSize(const Block& b) {
  if (b.kind == kOwnSegment) {
    uint8_t* base = segmentBase(b.selector);
    if (!base) return 0;
    uint16_t w = rd16(base);
    return w == kHugeMarker ? static_cast<int32_t>(rd32(base + 2)) : w;
  }
  return rd16(subheapBase(b.subheap) + b.offset - 2) - 2 - b.slack;
}

uint8_t* blockData(const Block& b) {
  if (b.kind == kOwnSegment) {
    uint8_t* base = segmentBase(b.selector);
    if (!base) return nullptr;
    return base + (rd16(base) == kHugeMarker ? 6 : 2);
  }
  return subheapBase(b.subheap) + b.offset;
}

StatusCode freeBlock(const Block& b) {
  if (b.kind == kOwnSegment) return segmentFree(b.selector);
  subheapFree(subheapAt(b.subheap), b.offset);
  return 0;
}

void countHandle(const Block& b, int32_t size, int sign) {
  MemStats& st = ms().stats;
  st.handles += sign;
  st.handleBytes += static_cast<uint32_t>(sign * size);
  if (b.kind == kOwnSegment) {
    st.handleSegments += sign;
    st.handleSegmentBytes += static_cast<uint32_t>(sign * size);
  }
}

// Moves a handle's content to a fresh block of n bytes; the old block stays
// as it was when that fails.
StatusCode moveHandle(MemDescriptor* d, int32_t n) {
  Block old = blockOf(d);
  int32_t oldSize = blockSize(old);
  Block nb;
  StatusCode st = allocHandleBlock(n, &nb);
  if (st) return st;
  int32_t keep = std::min(oldSize, n);
  if (keep > 0) std::memcpy(blockData(nb), blockData(old), static_cast<size_t>(keep));
  setBlock(d, nb);
  countHandle(old, oldSize, -1);
  countHandle(nb, n, +1);
  return freeBlock(old);
}

// In-place resize of a handle block when it can be done; 1 when it must move.
constexpr StatusCode kMustMove = 0xFFFF;

StatusCode resizeInPlace(MemDescriptor* d, int32_t n) {
  Block b = blockOf(d);
  int32_t oldSize = blockSize(b);
  if (b.kind == kOwnSegment) {
    uint8_t* base = segmentBase(b.selector);
    bool huge = rd16(base) == kHugeMarker;
    if (n <= kMaxSize) {
      if (huge) {
        // Bring the content down behind a 2-byte size word before the
        // segment shrinks; put it back when the segment cannot be resized.
        std::memmove(base + 2, base + 6, static_cast<size_t>(n));
        uint16_t sel = b.selector;
        if (segmentResize(&sel, static_cast<uint32_t>(n) + 2) != 0) {
          std::memmove(base + 6, base + 2, static_cast<size_t>(n));
          wr16(base, kHugeMarker);
          wr32(base + 2, static_cast<uint32_t>(oldSize));
          return kMustMove;
        }
        b.selector = sel;
      } else {
        uint16_t sel = b.selector;
        if (segmentResize(&sel, static_cast<uint32_t>(n) + 2) != 0) return kMustMove;
        b.selector = sel;
      }
      wr16(segmentBase(b.selector), static_cast<uint16_t>(n));
    } else {
      uint16_t sel = b.selector;
      if (segmentResize(&sel, static_cast<uint32_t>(n) + 6) != 0) return kMustMove;
      b.selector = sel;
      base = segmentBase(sel);
      if (!huge) std::memmove(base + 6, base + 2, static_cast<size_t>(oldSize));
      wr16(base, kHugeMarker);
      wr32(base + 2, static_cast<uint32_t>(n));
    }
  } else {
    if (n > kMaxSize) return kMustMove;
    Subheap& h = subheapAt(b.subheap);
    uint16_t off = subheapResize(h, b.offset, n);
    if (!off) return kMustMove;
    b.offset = off;
    b.slack = static_cast<uint16_t>(subheapBlockSize(h, off) - n);
  }
  setBlock(d, b);
  countHandle(b, oldSize, -1);
  countHandle(b, n, +1);
  return 0;
}

StatusCode resizeHandle(MemDescriptor* d, int32_t n) {
  if (kindOf(d) == kSubheapBlock) {
    int idx = subheapIndexOf(d);
    subheapPrefetch(gSubheaps[idx], subheapBase(idx), dataOffsetOf(d));
  }
  StatusCode st = resizeInPlace(d, n);
  if (st != kMustMove) return st;
  return moveHandle(d, n);
}

// A fixed block's home: own segment (selector) or sub-heap (index, data
// offset of its sub-heap block). False for an address that is none of ours.
bool fixedHome(const void* ptr, Block* b) {
  uint16_t sel;
  uint32_t off;
  if (!win::AddressToSelector(ptr, &sel, &off) || off < 2) return false;
  if (off == 2) {
    if (!ms().fixedSegments.test(sel >> 3)) return false;
    b->kind = kOwnSegment;
    b->selector = sel;
    return true;
  }
  MemState& s = ms();
  for (int i = 0; i < s.subheapCount; ++i) {
    if (subheapSelector(i) != sel) continue;
    uint32_t data = off - 2;  // data offset of the sub-heap block
    uint8_t* heap = subheapBase(i);
    // The block must look like a used block holding a fixed block.
    if (data < 6 || (data & 1) || data >= kSubheapSize) return false;
    uint16_t bsize = rd16(heap + data - 2);
    if (bsize < 4 || (bsize & 1) || data - 2 + bsize > kSubheapSize) return false;
    if (rd16(heap + data) > bsize - 4) return false;
    b->kind = kSubheapBlock;
    b->subheap = i;
    b->offset = static_cast<uint16_t>(data);
    return true;
  }
  return false;
}

MemHandle newHandleChecked(int32_t size, bool clear) {
  MemState& s = ms();
  if (!s.table || s.freeHead == kEndOfChain) {
    setError(kNoDescriptor);
    return nullptr;
  }
  Block b;
  StatusCode st = allocHandleBlock(size, &b);
  if (st) {
    setError(st);
    return nullptr;
  }
  MemDescriptor* d = s.table + s.freeHead;
  s.freeHead = d->word1;
  d->word0 = 0;
  setBlock(d, b);
  countHandle(b, size, +1);
  if (clear && size > 0) std::memset(blockData(b), 0, static_cast<size_t>(size));
  setError(0);
  return d;
}

StatusCode newLocked(int16_t size, MemHandle* handle, uint8_t** data, bool clear, bool withB) {
  *handle = nullptr;
  *data = nullptr;
  MemHandle h = clear ? memNewHandleClear(size) : memNewHandle(size);
  if (!h) return memError();
  uint8_t* p = withB ? memLockHandleB(h) : memLockHandle(h);
  if (!p) {
    StatusCode st = memError();
    memDisposeHandle(h);
    return setError(st);
  }
  *handle = h;
  *data = p;
  return memError();
}

// ---- free-space figures ----
void defaultEms(uint32_t* freePages, uint32_t* totalPages) { *freePages = *totalPages = 0; }
uint32_t defaultConventionalKb() { return 640; }
uint32_t defaultProtectedFree() { return win::GetFreeSpace(0); }
// Until the DPMI services report it: the machine's memory, at least the free.
uint32_t defaultProtectedTotal() {
  uint64_t total = 0;
#if defined(_SC_PHYS_PAGES)
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
#endif
  uint32_t f = win::GetFreeSpace(0);
  if (total > 0xFFFFFFFFu) total = 0xFFFFFFFFu;
  return total > f ? static_cast<uint32_t>(total) : f;
}

void figures(int kind, uint32_t* freeBytes, uint32_t* total) {
  MemState& s = ms();
  auto ems = s.queriesSet && s.queries.emsPages ? s.queries.emsPages : defaultEms;
  auto conv = s.queriesSet && s.queries.conventionalKb ? s.queries.conventionalKb : defaultConventionalKb;
  auto pfree = s.queriesSet && s.queries.protectedFree ? s.queries.protectedFree : defaultProtectedFree;
  auto ptotal = s.queriesSet && s.queries.protectedTotal ? s.queries.protectedTotal : defaultProtectedTotal;
  switch (kind) {
    case 1: {
      uint32_t fp = 0, tp = 0;
      ems(&fp, &tp);
      *freeBytes = fp * 16384u;
      *total = tp * 16384u;
      break;
    }
    case 2:
      *freeBytes = 0;
      *total = conv() * 1024u;
      break;
    case 3:
      *freeBytes = pfree();
      *total = ptotal();
      break;
    default: {
      uint32_t f2, t2, f3, t3;
      figures(2, &f2, &t2);
      figures(3, &f3, &t3);
      *freeBytes = f2 + f3;
      *total = t2 + t3;
    }
  }
}

}  // namespace

// ---- start-up ----

StatusCode memInit() {
  MemState& s = ms();
  if (s.initialised) return s.error;
  // Brought up again after a take-down (the synchroniser does this on every
  // store switch): blocks still held (stream buffers, tables kept for the
  // run) keep their handles, so the table and sub-heaps stay as they are.
  if (s.table) {
    s.initialised = true;
    return setError(0);
  }
  uint16_t sel;
  uint8_t* base;
  StatusCode st = segmentNew(kTableBytes, &sel, &base);
  if (st) return setError(st);
  MemDescriptor* table = ::new (static_cast<void*>(base)) MemDescriptor[kMemHandleCount]();
  for (int i = 0; i < kMemHandleCount; ++i) {
    table[i].word0 = 0;
    table[i].word1 = static_cast<uint16_t>(i + 1 < kMemHandleCount ? i + 1 : kEndOfChain);
  }
  uint16_t tsel;
  uint8_t* tbase;
  st = segmentNew(kSubheapTableBytes, &tsel, &tbase);
  if (st) {
    segmentFree(sel);
    return setError(st);
  }
  std::memset(tbase, 0, kSubheapTableBytes);
  s.table = table;
  s.freeHead = 0;
  s.subheapTable = tbase;
  s.subheapCount = 0;
  s.current[0] = s.current[1] = 0;
  s.lockTotalA = s.lockTotalB = 0;
  s.stats = MemStats{};
  s.initialised = true;
  return setError(0);
}

StatusCode memShutdown() {
  // Frees nothing: blocks and sub-heaps still allocated belong to the task
  // until it ends, and handles keep working, also after a new memInit.
  ms().initialised = false;
  return setError(0);
}

void memDiscardForTest() {
  MemState& s = ms();
  MemSystemQueries queries = s.queries;
  bool queriesSet = s.queriesSet;
  s = MemState{};
  for (Subheap& h : gSubheaps) h = Subheap{};
  s.queries = queries;
  s.queriesSet = queriesSet;
}

StatusCode memError() { return ms().error; }
int16_t memMaxHandleSize() { return kMemMaxHandleSize; }

// ---- movable blocks ----

MemHandle memNewHandle(int16_t size) {
  if (size < 0 || size > kMaxSize) {
    setError(kBadSize);
    return nullptr;
  }
  return newHandleChecked(size, false);
}

MemHandle memNewHandleLong(int32_t size) {
  if (size < 0) {
    setError(kBadSize);
    return nullptr;
  }
  if (size <= kMaxSize) return memNewHandle(static_cast<int16_t>(size));
  return newHandleChecked(size, false);
}

MemHandle memNewHandleClear(int16_t size) {
  if (size < 0 || size > kMaxSize) {
    setError(kBadSize);
    return nullptr;
  }
  return newHandleChecked(size, true);
}

MemHandle memAllocHandleClear(int16_t size) { return memNewHandleClear(size); }

StatusCode memDisposeHandle(MemHandle handle) {
  if (!handle) return setError(0);
  MemDescriptor* d = liveDescriptor(handle);
  if (!d) return setError(kBadDescriptor);
  MemState& s = ms();
  s.lockTotalA = static_cast<uint16_t>(s.lockTotalA - lockA(d));
  s.lockTotalB = static_cast<uint16_t>(s.lockTotalB - lockB(d));
  Block b = blockOf(d);
  if (b.kind == kSubheapBlock) subheapPrefetch(gSubheaps[b.subheap], subheapBase(b.subheap), b.offset);
  countHandle(b, blockSize(b), -1);
  StatusCode st = freeBlock(b);
  d->word0 = 0;
  d->word1 = s.freeHead;
  s.freeHead = static_cast<uint16_t>(d - s.table);
  return setError(st);
}

uint8_t* memLockHandle(MemHandle handle) {
  MemDescriptor* d = liveDescriptor(handle);
  if (!d) {
    setError(kLockFailed);
    return nullptr;
  }
  uint8_t* p = blockData(blockOf(d));
  if (!p) {
    setError(kLockFailed);
    return nullptr;
  }
  setLockA(d, static_cast<uint16_t>(lockA(d) + 1));
  ms().lockTotalA++;
  setError(0);
  return p;
}

void memUnlockHandle(MemHandle handle) {
  MemDescriptor* d = liveDescriptor(handle);
  if (!d) return;
  setLockA(d, static_cast<uint16_t>(lockA(d) - 1));
  ms().lockTotalA--;
}

uint8_t* memLockHandleB(MemHandle handle) {
  uint8_t* p = memLockHandle(handle);
  if (p) {
    MemDescriptor* d = liveDescriptor(handle);
    setLockB(d, static_cast<uint16_t>(lockB(d) + 1));
    ms().lockTotalB++;
  }
  return p;
}

void memUnlockHandleB(MemHandle handle) {
  memUnlockHandle(handle);
  MemDescriptor* d = liveDescriptor(handle);
  if (!d) return;
  setLockB(d, static_cast<uint16_t>(lockB(d) - 1));
  ms().lockTotalB--;
}

uint8_t* memLockHandleSaveState(MemHandle handle, bool* wasLockedB) {
  MemDescriptor* d = liveDescriptor(handle);
  if (wasLockedB) *wasLockedB = d && lockB(d) != 0;
  return memLockHandleB(handle);
}

void memUnlockHandleRestoreState(MemHandle handle, bool wasLockedB) {
  memUnlockHandleB(handle);
  MemDescriptor* d = liveDescriptor(handle);
  if (d && !wasLockedB) setLockB(d, 0);
}

void memResetLocks() {
  MemState& s = ms();
  if (s.table)
    for (int i = 0; i < kMemHandleCount; ++i) s.table[i].word0 &= static_cast<uint16_t>(~0x3F0u);
  s.lockTotalA = s.lockTotalB = 0;
}

int16_t memGetHandleSize(MemHandle handle) {
  MemDescriptor* d = liveDescriptor(handle);
  if (!d || frozen(d)) return 0;
  Block b = blockOf(d);
  int32_t n = blockSize(b);
  if (n > kMaxSize) {
    setError(kBadDescriptor);
    return -1;
  }
  return static_cast<int16_t>(n);
}

int32_t memGetHandleSizeLong(MemHandle handle) {
  MemDescriptor* d = liveDescriptor(handle);
  if (!d || frozen(d)) return 0;
  return blockSize(blockOf(d));
}

StatusCode memSetHandleSize(MemHandle handle, int16_t size) {
  MemDescriptor* d = liveDescriptor(handle);
  if (!d) return setError(kBadDescriptor);
  if (frozen(d)) return setError(kFrozen);
  if (size < 0 || size > kMaxSize) return setError(kBadSize);
  // Huge blocks are resized through the long operation only.
  if (isHuge(blockOf(d))) return setError(kBadDescriptor);
  return setError(resizeHandle(d, size));
}

StatusCode memSetHandleSizeLong(MemHandle handle, int32_t size) {
  MemDescriptor* d = liveDescriptor(handle);
  if (!d) return setError(kBadDescriptor);
  if (frozen(d)) return setError(kFrozen);
  if (size < 0) return setError(kBadSize);
  return setError(resizeHandle(d, size));
}

// ---- fixed blocks ----

MemPtr memNewPtr(int16_t size) {
  if (size < 0 || size > kMaxSize) {
    setError(kBadSize);
    return nullptr;
  }
  if (!ms().subheapTable) {
    setError(kNoMemory);
    return nullptr;
  }
  MemPtr p = nullptr;
  StatusCode st = allocFixed(size, &p);
  setError(st);
  return st ? nullptr : p;
}

MemPtr memNewPtrClear(int16_t size) {
  MemPtr p = memNewPtr(size);
  if (p && size > 0) std::memset(p, 0, static_cast<size_t>(size));
  return p;
}

StatusCode memDisposePtr(void* ptr) {
  if (!ptr) return setError(0);
  Block b;
  if (!fixedHome(ptr, &b)) return setError(kBadDescriptor);
  int16_t size = memGetPtrSize(ptr);
  MemStats& st = ms().stats;
  st.ptrs--;
  st.ptrBytes -= static_cast<uint32_t>(size);
  if (b.kind == kOwnSegment) {
    st.ptrSegments--;
    st.ptrSegmentBytes -= static_cast<uint32_t>(size);
    ms().fixedSegments.reset(b.selector >> 3);
  }
  return setError(freeBlock(b));
}

int16_t memGetPtrSize(const void* ptr) {
  Block b;
  if (!ptr || !fixedHome(ptr, &b)) return 0;
  return static_cast<int16_t>(rd16(static_cast<const uint8_t*>(ptr) - 2));
}

StatusCode memSetPtrSize(void* ptr, int16_t size, MemPtr* newPtr) {
  if (newPtr) *newPtr = nullptr;
  if (size < 0 || size > kMaxSize) return setError(kBadSize);
  Block b;
  if (!ptr || !fixedHome(ptr, &b)) return setError(kBadDescriptor);
  uint8_t* p = static_cast<uint8_t*>(ptr);
  int32_t oldSize = rd16(p - 2);
  MemStats& st = ms().stats;
  if (b.kind == kOwnSegment) {
    uint16_t sel = b.selector;
    if (segmentResize(&sel, static_cast<uint32_t>(size) + 2) == 0) {
      uint8_t* base = segmentBase(sel);
      wr16(base, static_cast<uint16_t>(size));
      st.ptrBytes += static_cast<uint32_t>(size - oldSize);
      st.ptrSegmentBytes += static_cast<uint32_t>(size - oldSize);
      if (newPtr) *newPtr = base + 2;
      return setError(0);
    }
  } else {
    Subheap& h = subheapAt(b.subheap);
    uint8_t* heap = h.base;
    if (subheapResize(h, b.offset, size + 2)) {
      wr16(heap + b.offset, static_cast<uint16_t>(size));
      st.ptrBytes += static_cast<uint32_t>(size - oldSize);
      if (newPtr) *newPtr = p;
      return setError(0);
    }
  }
  MemPtr moved = nullptr;
  StatusCode s = allocFixed(size, &moved);
  if (s) return setError(s);
  int32_t keep = std::min<int32_t>(oldSize, size);
  if (keep > 0) std::memcpy(moved, p, static_cast<size_t>(keep));
  memDisposePtr(ptr);
  if (newPtr) *newPtr = moved;
  return setError(0);
}

// ---- copies and contents ----

StatusCode memHandToHand(MemHandle* handle) {
  if (!handle) return setError(kBadDescriptor);
  MemDescriptor* d = liveDescriptor(*handle);
  if (!d) {
    *handle = nullptr;
    return setError(kBadDescriptor);
  }
  int32_t n = blockSize(blockOf(d));
  MemHandle copy = memNewHandleLong(n);
  if (!copy) {
    *handle = nullptr;
    return memError();
  }
  if (n > 0) std::memcpy(blockData(blockOf(copy)), blockData(blockOf(d)), static_cast<size_t>(n));
  *handle = copy;
  return setError(0);
}

StatusCode memPtrToHand(const void* data, MemHandle* handle, int16_t size) {
  if (!handle) return setError(kBadDescriptor);
  *handle = nullptr;
  MemHandle h = memNewHandle(size);
  if (!h) return memError();
  if (size > 0) {
    if (!data) {
      memDisposeHandle(h);
      return setError(kBadDescriptor);
    }
    std::memcpy(blockData(blockOf(h)), data, static_cast<size_t>(size));
  }
  *handle = h;
  return setError(0);
}

StatusCode memNewHandleLockedA(int16_t size, MemHandle* handle, uint8_t** data) {
  return newLocked(size, handle, data, false, false);
}
StatusCode memNewHandleLocked(int16_t size, MemHandle* handle, uint8_t** data) {
  return newLocked(size, handle, data, false, true);
}
StatusCode memNewHandleClearLocked(int16_t size, MemHandle* handle, uint8_t** data) {
  return newLocked(size, handle, data, true, false);
}
StatusCode memNewHandleClearLockedB(int16_t size, MemHandle* handle, uint8_t** data) {
  return newLocked(size, handle, data, true, true);
}

StatusCode memCopyRange(MemHandle source, int16_t sourceOffset, MemHandle target, int16_t targetOffset,
                        int16_t count) {
  if (sourceOffset < 0 || targetOffset < 0) return setError(kBadDescriptor);
  if (count <= 0) return setError(0);
  MemDescriptor* sd = liveDescriptor(source);
  MemDescriptor* td = liveDescriptor(target);
  if (!sd || !td) return setError(kBadDescriptor);
  int32_t srcSize = blockSize(blockOf(sd));
  if (sourceOffset > srcSize) return setError(kBadDescriptor);
  if (isHuge(blockOf(td))) return setError(kBadDescriptor);
  if (count > kMaxSize || targetOffset > kMaxSize || int32_t{targetOffset} + count > kMaxSize)
    return setError(kBadSize);
  int32_t n = std::min<int32_t>(count, srcSize - sourceOffset);
  if (n <= 0) return setError(0);
  int32_t end = int32_t{targetOffset} + n;
  int32_t tgtSize = blockSize(blockOf(td));
  if (tgtSize < end) {
    StatusCode st = resizeHandle(td, end);
    if (st) return setError(st);
    // A gap between the old end and the target offset reads as zeros.
    if (targetOffset > tgtSize)
      std::memset(blockData(blockOf(td)) + tgtSize, 0, static_cast<size_t>(targetOffset - tgtSize));
  }
  // Addresses are taken after the resize, which may have moved the target
  // (the same handle may be both source and target).
  std::memmove(blockData(blockOf(td)) + targetOffset, blockData(blockOf(sd)) + sourceOffset, static_cast<size_t>(n));
  return setError(0);
}

StatusCode memAppendHandle(MemHandle target, MemHandle source) {
  MemDescriptor* td = liveDescriptor(target);
  MemDescriptor* sd = liveDescriptor(source);
  if (!td || !sd) return setError(kBadDescriptor);
  if (isHuge(blockOf(td)) || isHuge(blockOf(sd))) return setError(kBadDescriptor);
  int32_t t = blockSize(blockOf(td));
  int32_t s = blockSize(blockOf(sd));
  if (t + s > kMaxSize) return setError(kBadSize);
  StatusCode st = resizeHandle(td, t + s);
  if (st) return setError(st);
  if (s > 0) std::memmove(blockData(blockOf(td)) + t, blockData(blockOf(sd)), static_cast<size_t>(s));
  return setError(0);
}

StatusCode memSetHandleData(const void* data, MemHandle handle, int16_t size) {
  StatusCode st = memSetHandleSize(handle, size);
  if (st) return st;
  if (size > 0 && data) std::memmove(blockData(blockOf(liveDescriptor(handle))), data, static_cast<size_t>(size));
  return setError(0);
}

StatusCode memAppendBytes(const void* data, MemHandle handle, int16_t count) {
  MemDescriptor* d = liveDescriptor(handle);
  if (!d || isHuge(blockOf(d))) return setError(kBadDescriptor);
  if (count < 0) return setError(kBadSize);
  int32_t old = blockSize(blockOf(d));
  if (old + count > kMaxSize) return setError(kBadSize);
  StatusCode st = resizeHandle(d, old + count);
  if (st) return setError(st);
  if (count > 0 && data) std::memmove(blockData(blockOf(d)) + old, data, static_cast<size_t>(count));
  return setError(0);
}

StatusCode memCopyOut(MemHandle handle, void* buffer, int16_t count) {
  uint8_t* p = memLockHandle(handle);
  if (!p) return memError();
  int32_t n = std::min<int32_t>(count, memGetHandleSizeLong(handle));
  if (n > 0 && buffer) std::memcpy(buffer, p, static_cast<size_t>(n));
  memUnlockHandle(handle);
  return setError(0);
}

StatusCode memFreeSpace(int16_t kind, uint32_t* used, uint32_t* zero, uint32_t* freeBytes, uint32_t* total,
                        uint32_t* usedAgain) {
  if (kind < 1 || kind > 4) return setError(kStatusNotFound);
  uint32_t f = 0, t = 0;
  figures(kind, &f, &t);
  uint32_t u = t >= f ? t - f : 0;
  if (used) *used = u;
  if (zero) *zero = 0;
  if (freeBytes) *freeBytes = f;
  if (total) *total = t;
  if (usedAgain) *usedAgain = u;
  return setError(0);
}

void memSetSystemQueries(const MemSystemQueries* queries) {
  MemState& s = ms();
  s.queriesSet = queries != nullptr;
  s.queries = queries ? *queries : MemSystemQueries{};
}

// ---- inspection for tests ----

bool memInspectHandle(MemHandle handle, MemBlockInfo* info) {
  MemDescriptor* d = descriptorOf(handle);
  if (!d || !info) return false;
  *info = MemBlockInfo{};
  info->index = static_cast<int>(d - ms().table);
  info->kind = kindOf(d);
  info->lockA = lockA(d);
  info->lockB = lockB(d);
  if (info->kind == kOwnSegment) {
    info->selector = d->word1;
    info->huge = isHuge(blockOf(d));
  } else if (info->kind == kSubheapBlock) {
    info->subheap = subheapIndexOf(d);
    info->dataOffset = dataOffsetOf(d);
    info->slack = slackOf(d);
  }
  return true;
}

int memSubheapCount() { return ms().subheapCount; }

std::vector<MemFreeBlock> memSubheapFreeBlocks(int index) {
  std::vector<MemFreeBlock> out;
  MemState& s = ms();
  if (index < 0 || index >= s.subheapCount) return out;
  uint8_t* heap = subheapBase(index);
  for (uint16_t cur = rd16(heap + 2); cur; cur = rd16(heap + cur + 2)) out.push_back({cur, rd16(heap + cur)});
  return out;
}

uint16_t memLockTotalA() { return ms().lockTotalA; }
uint16_t memLockTotalB() { return ms().lockTotalB; }
MemStats memStatistics() { return ms().stats; }
