// Private to the tiny database.
//
// File layout (all fields little-endian, moved field by field):
//
//   block 0        header: u16 version (2) | u16 block size | u32 objects |
//                  u32 blocks in use | u16 B (bitmap blocks) | u32 root table;
//                  the rest of the block is zero
//   blocks 1..B    allocation bitmap: bit j of byte k of bitmap block i is
//                  block (i-1)*size*8 + k*8 + j; set = in use.  Made all 0xFF,
//                  bits are cleared only when a block is freed
//   other blocks   a 12-byte head, then content:
//
//     +0 u32 owner | +4 u32 next | +8 u16 used | +10 u8 0 | +11 u8 kind
//
//     kind 1 sorted-table descriptor: used = 8 + 6 * entries
//            +12 table header: u32 records | u16 entries | u8 duplicates | u8 0
//            +20 entries: u32 data block | u16 records in it, in record order
//     kind 2 sorted-table data block: +12 records, each u16 length + bytes;
//            used = their sum; record 0 (length 0) starts the first block
//     kind 3/4 blob first / continuation block; kind 5/6 the same chain for a
//            sequential table.  First block: +12 u16 total length, content
//            from +14 (used = 14 + bytes here); continuation: content from +12
//            (used = 12 + bytes here).  Each block is filled before the next.
//            A sequential table's content is its table header then records.
//
// Page cache: pages of 2048 bytes group neighbouring blocks of files whose
// block size is at most 2048; bigger blocks go to the large-block cache, one
// block per page.  A slot holds a run of consecutive blocks of one page.
// Beyond its configured slots a cache may take more, within the bound of
// tdbSetCacheBound, while the file at hand has more pages than it holds.
// Readers work on blocks in place (BlockView) and keep what they derive from
// a block (record offsets, running counts) with it until it changes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fil.h"
#include "mem.h"
#include "tdb.h"

namespace tdbint {

inline constexpr uint16_t kHeadSize = 12;
inline constexpr uint16_t kHeaderSize = 18;
inline constexpr uint16_t kTableHeaderSize = 8;
inline constexpr uint16_t kEntrySize = 6;
inline constexpr uint16_t kDescriptorEntries = 20;  // offset of the first index entry
inline constexpr uint16_t kSmallPage = 2048;

enum : uint8_t {
    kKindDescriptor = 1,
    kKindData = 2,
    kKindBlobFirst = 3,
    kKindBlobNext = 4,
    kKindSeqFirst = 5,
    kKindSeqNext = 6,
};

// The open-file record, as held in its TdbFile handle.
struct FileRec {
    MemHandle self = nullptr;
    uint16_t blockSize = 0;
    uint32_t objectCount = 0;
    uint32_t blocksInUse = 0;
    uint16_t bitmapBlocks = 0;
    uint32_t root = 0;
    FileNumber fileNumber = kFilNoFile;
    uint8_t openMode = 0;
    uint8_t reserved = 0;
    uint8_t dirty = 0;
};
inline constexpr int16_t kFileRecSize = 28;

struct BlockHead {
    uint32_t owner = 0;
    uint32_t next = 0;
    uint16_t used = 0;
    uint8_t reserved = 0;
    uint8_t kind = 0;
};

// ---- records in handles --------------------------------------------------------------------
StatusCode fileLoad(TdbFile file, FileRec* rec);
void fileEncode(const FileRec& rec);
// Writes the header into the cache when it changed, then the record into its handle.
StatusCode fileStore(FileRec* rec);

// Keeps the allocation state: whatever happens inside an operation, the file
// record goes back into its handle, so blocks already appended are never
// handed out a second time.
struct FileScope {
    FileRec rec;
    StatusCode status = 0;
    bool loaded = false;
    explicit FileScope(TdbFile file);
    ~FileScope();
    StatusCode finish(StatusCode st);  // stores back; returns st, or the store's status
};

// ---- heads -------------------------------------------------------------------------------------
BlockHead headGet(const uint8_t* block);
void headPut(uint8_t* block, const BlockHead& head);
// Kind and owner check (1252); passes everything when checks are off.
StatusCode blockCheck(const uint8_t* block, uint8_t kind, uint32_t owner);
bool checksOn();

// ---- block I/O through the cache ------------------------------------------------------------
uint32_t capacity(const FileRec& rec);
bool isDataBlock(const FileRec& rec, uint32_t n);
// A null buffer only brings the block into the cache.
StatusCode blockRead(FileRec* rec, uint32_t n, uint8_t* buffer);
StatusCode blockWrite(FileRec* rec, uint32_t n, const uint8_t* buffer);
// Writes two blocks of an existing structure so that a failure leaves both
// as they were or both changed (first is written first).
StatusCode writePair(FileRec* rec, uint32_t first, const uint8_t* firstData, uint32_t second,
                     const uint8_t* secondData);

// What a reader worked out from a cached block's bytes (where its records
// start, or the running record counts of an index), kept with the block
// until the block changes or leaves the cache.
struct BlockMemo {
    enum : uint8_t { kNone, kOffsets, kSums };
    uint8_t kind = kNone;
    uint16_t n = 0;                  // kOffsets: records; kSums: entries
    uint16_t used = 0;               // kOffsets: the block's used count
    uint16_t firstZero = 0;          // kSums: the first entry naming block 0 (or n)
    std::vector<uint16_t> offsets;   // kOffsets: n + 1 offsets, the last one the end
    std::vector<uint32_t> sums;      // kSums: records in front of each entry, n + 1 values
};

struct Slot;
// A block read in place in its cache page, which stays in the cache for the
// life of the view.  data() is valid until the next read or write of a
// block of the same page; take it again after one.
class BlockView {
  public:
    BlockView() = default;
    ~BlockView() { release(); }
    BlockView(const BlockView&) = delete;
    BlockView& operator=(const BlockView&) = delete;
    const uint8_t* data() const;
    BlockMemo& memo();
    void release();

  private:
    friend StatusCode blockView(FileRec* rec, uint32_t n, BlockView* view);
    friend StatusCode blockEdit(FileRec* rec, BlockView* view, uint8_t** bytes);
    Slot* slot_ = nullptr;
    uint8_t* base_ = nullptr;
    uint16_t rel_ = 0, bs_ = 0;
};
// Reads block n as blockRead does, without copying it out.
StatusCode blockView(FileRec* rec, uint32_t n, BlockView* view);
// Writes a viewed block in place: the caller changes *bytes before its next
// cache operation.  1169 for a read-only file.  The block's memo stays; the
// caller keeps it right or clears it.
StatusCode blockEdit(FileRec* rec, BlockView* view, uint8_t** bytes);
StatusCode blockAlloc(FileRec* rec, uint32_t* n);
StatusCode blockFree(FileRec* rec, uint32_t n);
// Writes every dirty slot; release drops the slots of rec's file afterwards.
StatusCode cacheFlush(FileRec* rec, bool release);
// Drops the file's slots without writing them.
void cacheDrop(MemHandle file);
StatusCode headerWrite(FileRec* rec);
// Makes sure a cache exists for the block size (the large-block cache).
StatusCode cacheFor(uint16_t blockSize);
// Marks the start of a public operation: pages touched from now on are evicted
// only when no other slot is left, so one change's blocks stay together.
void opBegin();
uint16_t flushLevel();
// The in-use marking seam.
StatusCode markInUse(FileNumber* number);
// Creates a sorted table (the root table of a new file uses it too).
StatusCode tableCreate(FileRec* rec, uint8_t flags, uint32_t* number);

// ---- scratch buffers -------------------------------------------------------------------------------
StatusCode scratchTake(uint8_t** buffer, bool zero);
StatusCode scratchGive(uint8_t* buffer);
uint16_t scratchSize();

// A scratch buffer held for a scope.
class Scratch {
  public:
    explicit Scratch(bool zero = false) { status_ = scratchTake(&p_, zero); }
    ~Scratch() {
        if (p_) scratchGive(p_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    StatusCode status() const { return status_; }
    uint8_t* get() const { return p_; }
    void zero() { std::memset(p_, 0, scratchSize()); }

  private:
    uint8_t* p_ = nullptr;
    StatusCode status_ = 0;
};

// ---- chains (blobs and sequential-table contents) -----------------------------------------------
// Writes content as the chain starting at first; oldSecond is the old chain's
// second block (0 when none); existing is false for a first block just allocated.
StatusCode chainWrite(FileRec* rec, uint32_t first, uint32_t oldSecond, const uint8_t* data, uint16_t length,
                      uint8_t firstKind, bool existing);
// Reads the total length and up to want bytes of a chain whose first block is
// already checked.  want may be 0.
StatusCode chainRead(FileRec* rec, uint32_t first, uint8_t nextKind, uint8_t* out, uint16_t want, uint16_t* total);
StatusCode chainFree(FileRec* rec, uint32_t first);
// Reads the whole content into a new handle (exactly the content length).
StatusCode chainLoad(FileRec* rec, uint32_t first, uint8_t firstKind, MemHandle* content);

// ---- failure reporting ----------------------------------------------------------------------------------
StatusCode fail(const char* src, int line, StatusCode st);
StatusCode memFail(const char* src, int line);

// ---- little-endian fields in a block -----------------------------------------------------------------
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Test hooks.
struct CacheStats {
    int pageSlots = 0;  // the slots there are now, grown ones included
    int largeSlots = 0;
    uint16_t largeBlockSize = 0;
    int scratchFree = 0;
    int dirtySlots = 0;
};
CacheStats cacheStats();

}  // namespace tdbint
