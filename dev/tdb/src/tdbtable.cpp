// Tables and records: sorted tables (a descriptor block indexing data
// blocks) and sequential tables (one chain holding every record).
//
// Every change writes its new blocks first and the blocks that point to them
// last, so a change that fails part-way can leave a block allocated but
// unused, never a record referenced from two places or a block referenced
// before it holds its content.

#include <algorithm>
#include <array>

#include "log.h"
#include "tdbint.h"

using namespace tdbint;

namespace {

const char kSrc[] = "\\dev\\tdb\\src\\tdbtable.cpp";

// Also the value an unsigned 16-bit hint takes when 0 is reduced by one. It is above every valid
// entry index, so sortedSearch starts from the middle when it meets it.
constexpr uint16_t kNoHint = 0xFFFF;
// Sum of the packed fields, 4 + 4 + 2 + 2 + 1 + 1. tableLoad also uses it to turn away a handle of
// another size.
constexpr int16_t kTableRecSize = 14;
// tdbOpenTable drops the top four bits of the number it is given before using it as a block
// number.
constexpr uint32_t kNumberMask = 0x0FFFFFFF;

// Working copy of what a table handle holds. Changes are made here and reach the handle through
// tableStore, so an operation that fails before updating it puts the former counts back.
struct TableRec {
    // Stays null until tableLoad has read every field; Op::finish takes null to mean there is
    // nothing to store.
    MemHandle self = nullptr;
    // Number of the descriptor block or of the first chain block. The table's data blocks carry
    // the same number in their heads as owner.
    uint32_t number = 0;
    // Includes record 0, the empty record tableCreate puts in front, so a new table counts 1 and
    // the first key or appended record gets position 1.
    uint32_t count = 0;
    uint16_t entries = 0;
    // Index entry where the next key search begins. It is only a starting point: sortedSearch
    // reaches the same blocks from any valid entry.
    uint16_t hint = kNoHint;
    uint8_t flags = 0;
    uint8_t reserved = 0;
    bool sequential() const { return (flags & kTdbTableSequential) != 0; }
    // Belongs to the handle, not to the stored table: tdbOpenTable sets it from its argument, so
    // two handles on one table may differ.
    bool duplicates() const { return (flags & kTdbTableDuplicates) != 0; }
};

// The record's fields one after the other, little-endian.
StatusCode tableLoad(TdbTable table, TableRec* t) {
    if (!table || memGetHandleSize(table) != kTableRecSize) return fail(kSrc, __LINE__, kTdbBadArgument);
    const uint8_t* p = memLockHandle(table);
    if (!p) return memFail(kSrc, __LINE__);
    t->number = get32(p);
    t->count = get32(p + 4);
    t->entries = get16(p + 8);
    t->hint = get16(p + 10);
    t->flags = p[12];
    t->reserved = p[13];
    memUnlockHandle(table);
    // Set last, so that a failed load leaves self null and no half-filled record can be stored
    // back.
    t->self = table;
    return 0;
}

// Uses the same offsets as tableLoad; a change to the layout must be made in both and in
// kTableRecSize.
void tableStore(const TableRec& t) {
    uint8_t* p = memLockHandle(t.self);
    if (!p) return;
    put32(p, t.number);
    put32(p + 4, t.count);
    put16(p + 8, t.entries);
    put16(p + 10, t.hint);
    p[12] = t.flags;
    p[13] = t.reserved;
    memUnlockHandle(t.self);
}

// One operation on a table: the file record and the table record are loaded
// at the start and always go back into their handles at the end.
// Blocks it reads in place are let go before the file record is stored,
// which may write the header through the cache.
struct Op {
    FileScope fs;
    TableRec t;
    // Callers test this first and return it directly; finish() is for operations whose start
    // succeeded.
    StatusCode status = 0;
    // The views belong to the calling function. They must still exist when finish() runs, so they
    // are declared in the scope that calls it.
    std::array<BlockView*, 2> views{};
    Op(TdbFile file, TdbTable table) : fs(file) {
        status = fs.status;
        if (!status) status = tableLoad(table, &t);
    }
    void hold(BlockView* a, BlockView* b) { views = {a, b}; }
    // Runs on failure as well as success. The change functions update t after their writes
    // succeed, so storing it here after a failed write keeps counts that match the blocks. The
    // status goes through fs.finish, whose result is what the caller returns.
    StatusCode finish(StatusCode st) {
        for (BlockView* v : views)
            if (v) v->release();
        if (t.self) tableStore(t);
        return fs.finish(st);
    }
};

// ---- descriptor and data blocks ------------------------------------------------------------------------
uint16_t maxEntries(uint16_t bs) { return static_cast<uint16_t>((bs - kDescriptorEntries) / kEntrySize); }
// In a descriptor the record count is at byte 12, the entry count at 16 and the duplicates flag at
// 18. The entries follow from kDescriptorEntries, each a 32-bit block number and then a 16-bit
// record count.
uint32_t descRecords(const uint8_t* d) { return get32(d + 12); }
uint16_t descEntries(const uint8_t* d) { return get16(d + 16); }
uint32_t entryBlock(const uint8_t* d, uint16_t e) { return get32(d + kDescriptorEntries + e * kEntrySize); }
uint16_t entryCount(const uint8_t* d, uint16_t e) { return get16(d + kDescriptorEntries + e * kEntrySize + 4); }
void setEntry(uint8_t* d, uint16_t e, uint32_t block, uint16_t count) {
    put32(d + kDescriptorEntries + e * kEntrySize, block);
    put16(d + kDescriptorEntries + e * kEntrySize + 4, count);
}
void setEntryCount(uint8_t* d, uint16_t e, uint16_t count) { put16(d + kDescriptorEntries + e * kEntrySize + 4, count); }
// Every change of a table rewrites its header; the duplicates flag then
// says whether the handle that made the change allows duplicate keys.
void setDescCounts(uint8_t* d, uint32_t records, uint16_t entries, const TableRec& t) {
    put32(d + 12, records);
    put16(d + 16, entries);
    d[18] = t.duplicates() ? 1 : 0;
    BlockHead h = headGet(d);
    // The used count is derived from the number of entries, so setDescCounts must follow
    // insertEntry and removeEntry, which touch neither the entry count nor the head.
    h.used = static_cast<uint16_t>(kTableHeaderSize + kEntrySize * entries);
    headPut(d, h);
}
// Opens a gap for an entry at e (later entries move up by one).
void insertEntry(uint8_t* d, uint16_t entries, uint16_t e, uint32_t block, uint16_t count) {
    // entries is the count before the insertion, and the caller must already have checked that one
    // more fits. With 3 entries and e = 1, entries 1 and 2 move to 2 and 3; with e = 3 nothing
    // moves and the entry is appended.
    uint8_t* at = d + kDescriptorEntries + e * kEntrySize;
    std::memmove(at + kEntrySize, at, size_t(entries - e) * kEntrySize);
    setEntry(d, e, block, count);
}
// entries is the count before the removal. With 4 entries and e = 1, entries 2 and 3 move down to
// 1 and 2, and the slot left over at 3 is cleared.
void removeEntry(uint8_t* d, uint16_t entries, uint16_t e) {
    uint8_t* at = d + kDescriptorEntries + e * kEntrySize;
    std::memmove(at, at + kEntrySize, size_t(entries - e - 1) * kEntrySize);
    std::memset(d + kDescriptorEntries + (entries - 1) * kEntrySize, 0, kEntrySize);
}

StatusCode readDescriptor(FileRec* r, const TableRec& t, uint8_t* d) {
    // Fills a private buffer the caller may change before writing it back. viewDescriptor makes
    // the same checks for callers that read in place.
    StatusCode st = blockRead(r, t.number, d);
    if (!st) st = blockCheck(d, kKindDescriptor, t.number);
    if (st) return st;
    uint16_t entries = descEntries(d);
    // These bounds keep later entry accesses inside the block. Zero entries would also make
    // entries - 1 in locate wrap round to 65535.
    if (entries == 0 || entries > maxEntries(r->blockSize)) return fail(kSrc, __LINE__, kTdbBadBlock);
    return 0;
}

// The shared offset table: where each record of one data block starts, and
// after the last one, where the records end.  A block of 16384 bytes holds
// at most 8186 empty records.
std::array<uint16_t, (kTdbMaxBlockSize - kHeadSize) / 2 + 2> gOffsets;

// Walks the n records of a data block; they must end exactly at its used
// count.  offsets receives n + 1 values.
StatusCode parseOffsets(uint16_t bs, const uint8_t* x, uint16_t n, uint16_t* offsets, uint16_t* used) {
    const uint16_t u = headGet(x).used;
    // Checked before the walk, because the used count sets the limit for every read below.
    if (kHeadSize + uint32_t(u) > bs) return fail(kSrc, __LINE__, kTdbEmptyBlock);
    const uint32_t end = kHeadSize + u;
    uint32_t off = kHeadSize;
    for (uint16_t i = 0; i < n; ++i) {
        // The length word itself must lie inside the used bytes before it is read.
        if (off + 2 > end) return fail(kSrc, __LINE__, kTdbEmptyBlock);
        offsets[i] = static_cast<uint16_t>(off);
        // off has 32 bits, so even a length of 65535 cannot wrap it past the check that follows.
        off += 2u + get16(x + off);
        if (off > end) return fail(kSrc, __LINE__, kTdbEmptyBlock);
    }
    if (off != end) return fail(kSrc, __LINE__, kTdbEmptyBlock);
    // The extra value makes offsets[k + 1] - offsets[k] the full size of record k, length word
    // included, even for the last one, and gives the place for an append. With a 12-byte head and
    // records of 3 and 0 bytes the offsets are 12, 17 and 19, for a used count of 7.
    offsets[n] = static_cast<uint16_t>(end);
    *used = u;
    return 0;
}

// Overwrites gOffsets, which sortedPut, sortedRemove and sortedReplace then read. No other block
// may be parsed between this call and their use of the offsets.
StatusCode parseBlock(uint16_t bs, const uint8_t* x, uint16_t n, uint16_t* used) {
    return parseOffsets(bs, x, n, gOffsets.data(), used);
}

// The descriptor of a sorted table, read in place.
StatusCode viewDescriptor(FileRec* r, const TableRec& t, BlockView* v) {
    StatusCode st = blockView(r, t.number, v);
    if (!st) st = blockCheck(v->data(), kKindDescriptor, t.number);
    if (st) return st;
    uint16_t entries = descEntries(v->data());
    if (entries == 0 || entries > maxEntries(r->blockSize)) return fail(kSrc, __LINE__, kTdbBadBlock);
    return 0;
}

// A data block of n records read in place, and where its records start
// (worked out once, then kept with the cached block).
StatusCode viewData(FileRec* r, const TableRec& t, uint32_t block, uint16_t n, BlockView* v, const uint16_t** offsets,
                    uint16_t* used) {
    // The block number comes from a descriptor entry, so it is tested before anything is read
    // through it.
    if (!isDataBlock(*r, block)) return fail(kSrc, __LINE__, kTdbBadBlock);
    StatusCode st = blockView(r, block, v);
    if (!st) st = blockCheck(v->data(), kKindData, t.number);
    if (st) return st;
    BlockMemo& m = v->memo();
    // The kept offsets are valid for one record count only; an entry that counts differently
    // forces a new walk, which then tests that count against the block.
    if (m.kind != BlockMemo::kOffsets || m.n != n) {
        // Marked empty before the offsets are overwritten, so a walk that fails half-way leaves no
        // memo that a later call would accept.
        m.kind = BlockMemo::kNone;
        m.offsets.resize(size_t(n) + 1);
        st = parseOffsets(r->blockSize, v->data(), n, m.offsets.data(), &m.used);
        if (st) return st;
        m.kind = BlockMemo::kOffsets;
        m.n = n;
    }
    *offsets = m.offsets.data();
    *used = m.used;
    return 0;
}

// The records in front of each index entry of a viewed descriptor.
const BlockMemo& descSums(BlockView* v) {
    // Element e of sums is the position of entry e's first record, and one more element holds the
    // total. Counts of 5, 3 and 4 give 0, 5, 8 and 12.
    BlockMemo& m = v->memo();
    const uint8_t* d = v->data();
    const uint16_t entries = descEntries(d);
    // Matches on the entry count alone. A change that alters record counts but not the number of
    // entries must therefore discard the memo itself, as tdbInsertByKey does.
    if (m.kind == BlockMemo::kSums && m.n == entries) return m;
    m.sums.resize(size_t(entries) + 1);
    // Ends up as the index of the first entry with block number 0, or as the entry count when
    // there is none. locateIn does not look beyond it.
    m.firstZero = entries;
    uint32_t acc = 0;
    for (uint16_t e = 0; e < entries; ++e) {
        if (m.firstZero == entries && entryBlock(d, e) == 0) m.firstZero = e;
        m.sums[e] = acc;
        acc += entryCount(d, e);
    }
    m.sums[entries] = acc;
    m.kind = BlockMemo::kSums;
    m.n = entries;
    return m;
}

StatusCode readData(FileRec* r, const TableRec& t, uint32_t block, uint16_t n, uint8_t* x, uint16_t* used) {
    // Copies the block into x for changing and leaves its record offsets in gOffsets, unlike
    // viewData, which keeps them with the cached block.
    if (!isDataBlock(*r, block)) return fail(kSrc, __LINE__, kTdbBadBlock);
    StatusCode st = blockRead(r, block, x);
    if (!st) st = blockCheck(x, kKindData, t.number);
    if (!st) st = parseBlock(r->blockSize, x, n, used);
    return st;
}

// ---- key search ----------------------------------------------------------------------------------------------
enum class Where { Before, After, Found, Insert };

struct BlockResult {
    Where where = Where::After;
    uint16_t pos = 0;
};

// The key and one parsed block together, so that each comparison needs only a record index.
struct Probe {
    TdbCompare cmp;
    const void* key;
    uint16_t keyLength;
    const uint8_t* x;
    const uint16_t* offsets;
};

int16_t compareAt(const Probe& p, uint16_t i) {
    const uint8_t* rec = p.x + p.offsets[i];
    // The key goes first, so a negative result means the key sorts before the record. The length
    // word is skipped, and the compare function gets the record's length and content.
    return p.cmp(p.keyLength, p.key, get16(rec), rec + 2);
}

// Search inside one parsed data block of n records.
BlockResult searchBlock(const Probe& p, uint16_t n, bool first) {
    // first is set for entry 0, whose record 0 is not a keyed record and must not reach the
    // compare function.
    const uint16_t lo0 = first ? 1 : 0;
    BlockResult res;
    if (n <= lo0) return res;  // only record 0: after the block
    const uint16_t last = static_cast<uint16_t>(n - 1);
    // The two end records are tried first. A key outside the block is recognised after at most two
    // comparisons, and the search can move to another block.
    int16_t c = compareAt(p, lo0);
    if (c == 0) return {Where::Found, lo0};
    if (c < 0) return {Where::Before, 0};
    if (last == lo0) return res;
    c = compareAt(p, last);
    if (c > 0) return res;
    if (c == 0) return {Where::Found, last};
    // Only two comparable records, and the key lies between them.
    if (last == lo0 + 1) return {Where::Insert, last};
    // Both ends are already compared, so the halving covers just the records between them. With
    // duplicate keys it stops at whichever equal record it meets, not necessarily the first of the
    // run.
    int lo = lo0 + 1, hi = last - 1, r = lo;
    while (lo <= hi) {
        r = (lo + hi) / 2;
        c = compareAt(p, static_cast<uint16_t>(r));
        if (c == 0) return {Where::Found, static_cast<uint16_t>(r)};
        if (c < 0) hi = r - 1;
        else lo = r + 1;
    }
    // r is the last record compared, and the key belongs on one side of it. For records 10, 20,
    // 30, 40, 50 and key 25, the loop tries index 2 (30, key smaller) and then 1 (20, key larger),
    // so the result is 1 + 1 = 2.
    return {Where::Insert, static_cast<uint16_t>(c < 0 ? r : r + 1)};
}

// Result of a key search. When found is false it names the place where the key would be inserted.
struct Located {
    bool found = false;
    uint16_t entry = 0;
    uint16_t pos = 0;        // in the block
    uint32_t position = 0;   // in the table (sequential: also the record's position)
    uint32_t offset = 0;     // sequential: content offset of the record's length word
};

// Key search in a sorted table, reading the blocks in place.  On return the
// descriptor is in dv and, unless the table holds only record 0, the data
// block of the result is in xv with its record offsets and used count.  The
// table position is worked out only when asked for.
struct Search {
    BlockView dv, xv;
    // Points into the memo of the block in xv, so it is lost when that vector is resized or the
    // view moves to another block.
    const uint16_t* offsets = nullptr;
    uint16_t used = 0;
};

StatusCode sortedSearch(FileRec* r, TableRec* t, TdbCompare cmp, const void* key, uint16_t keyLength, bool wantPosition,
                        Search* sr, Located* out) {
    *out = Located{};
    StatusCode st = viewDescriptor(r, *t, &sr->dv);
    if (st) return st;
    const uint16_t entries = descEntries(sr->dv.data());
    // Only record 0 is present, so the new place is entry 0, place 1. No data block is viewed
    // here; tdbInsertByKey gets it itself in this case.
    if (descRecords(sr->dv.data()) < 2) {
        out->pos = 1;
        out->position = 1;
        return 0;
    }
    int lo = 0, hi = entries - 1;
    // The hint may be kNoHint or date from a time with more entries, so it is used only when it is
    // a valid index.
    int probe = t->hint < entries ? t->hint : hi / 2;
    int lastProbe = probe;
    BlockResult res;
    uint16_t lastCount = 0;
    for (;;) {
        lastProbe = probe;
        const uint8_t* d = sr->dv.data();
        const uint16_t n = entryCount(d, static_cast<uint16_t>(probe));
        st = viewData(r, *t, entryBlock(d, static_cast<uint16_t>(probe)), n, &sr->xv, &sr->offsets, &sr->used);
        if (st) return st;
        // An empty block has no record to compare with, so it could not steer the search either
        // way.
        if (n == 0) return fail(kSrc, __LINE__, kTdbEmptyBlock);
        lastCount = n;
        res = searchBlock(Probe{cmp, key, keyLength, sr->xv.data(), sr->offsets}, n, probe == 0);
        if (res.where == Where::Found || res.where == Where::Insert) break;
        if (res.where == Where::Before) hi = probe - 1;
        else lo = probe + 1;
        // The key falls between two neighbouring blocks or outside them all. The block probed last
        // takes it and is still the one in xv.
        if (hi < lo) break;
        probe = (lo + hi) / 2;
    }
    out->entry = static_cast<uint16_t>(lastProbe);
    out->found = res.where == Where::Found;
    // Before gives place 0, or 1 in entry 0 so that record 0 stays in front; After gives the end
    // of the block. If entry 0 holds record 0, 10, 20 and entry 1 holds 40, 50, key 30 probes
    // entry 0, then 1, and ends at entry 1, place 0, which is table position 3.
    if (res.where == Where::Found || res.where == Where::Insert) out->pos = res.pos;
    else if (res.where == Where::Before) out->pos = lastProbe == 0 ? 1 : 0;
    else out->pos = lastCount;
    if (wantPosition) out->position = descSums(&sr->dv).sums[out->entry] + out->pos;
    return 0;
}

// ---- sorted changes ---------------------------------------------------------------------------------------------
void blockInsertBytes(uint8_t* x, uint16_t at, uint16_t end, const void* data, uint16_t length) {
    // end is where the records ended before the insertion, and the caller must have checked the
    // room. The head's used count and any offsets are left for the caller to adjust. data may be
    // null when length is 0.
    std::memmove(x + at + 2 + length, x + at, end - at);
    put16(x + at, length);
    if (length) std::memcpy(x + at + 2, data, length);
}

void undoAlloc(FileRec* r, uint32_t n) {
    // Number 0 stands for a block that was not allocated, so callers can pass every number they
    // track without testing it.
    if (n) blockFree(r, n);  // best effort: a block that stays allocated is only lost space
}

// Puts a record at position k of data block e, whose current content is in x
// (n records, parsed) and whose descriptor is in d; both may hold changes not
// yet written.  Writes the new blocks, then the descriptor, then the block.
StatusCode sortedPut(FileRec* r, TableRec* t, uint8_t* d, uint8_t* x, uint16_t e, uint16_t k, uint16_t n,
                     uint16_t used, const void* data, uint16_t length) {
    const uint16_t bs = r->blockSize;
    // Cannot overflow 16 bits, because the callers have passed length through checkSortedLength.
    const uint16_t need = static_cast<uint16_t>(length + 2);
    const uint16_t entries = descEntries(d);
    const uint32_t block = entryBlock(d, e);
    // gOffsets must describe x as it is now, including any change the caller made in memory.
    const uint16_t at = gOffsets[k];
    const uint16_t end = static_cast<uint16_t>(kHeadSize + used);
    if (kHeadSize + uint32_t(used) + need <= bs) {
        blockInsertBytes(x, at, end, data, length);
        BlockHead h = headGet(x);
        h.used = static_cast<uint16_t>(used + need);
        headPut(x, h);
        setEntryCount(d, e, static_cast<uint16_t>(n + 1));
        setDescCounts(d, descRecords(d) + 1, entries, *t);
        // Data block before descriptor here; the split below names them in the opposite order
        // because there records leave the old block.
        StatusCode st = writePair(r, block, x, t->number, d);
        if (st) return st;
        // The table record changes only after both blocks are written, so a failure leaves the
        // counts as they were.
        t->count = descRecords(d);
        t->entries = entries;
        return 0;
    }

    // Split at k: the tail moves to a new block.
    const uint16_t head = static_cast<uint16_t>(at - kHeadSize);
    const uint16_t tail = static_cast<uint16_t>(used - head);
    const uint16_t tailCount = static_cast<uint16_t>(n - k);
    // The old block is preferred, then the tail's new block, then a block for the record alone.
    // With 1024-byte blocks, a 12-byte head and 500 bytes on each side of k, a record needing 102
    // bytes goes into the old block (614), while one needing 900 fits neither (1412) and takes a
    // third. At k = 0 or k = n one side is empty, so a third block is not needed.
    const bool intoOld = kHeadSize + uint32_t(head) + need <= bs;
    const bool intoTail = !intoOld && kHeadSize + uint32_t(tail) + need <= bs;
    const uint16_t added = (intoOld || intoTail) ? 1 : 2;
    // Room for the new entries is checked before anything is cut.
    if (entries + added > maxEntries(bs)) return fail(kSrc, __LINE__, kTdbFull);

    uint32_t tailBlock = 0, aloneBlock = 0;
    StatusCode st = blockAlloc(r, &tailBlock);
    if (st) return st;
    if (added == 2) {
        st = blockAlloc(r, &aloneBlock);
        if (st) {
            undoAlloc(r, tailBlock);
            return st;
        }
    }
    Scratch y(true);
    if (y.status()) {
        undoAlloc(r, aloneBlock);
        undoAlloc(r, tailBlock);
        return y.status();
    }
    uint8_t* b = y.get();
    uint16_t tailUsed = tail;
    uint16_t pos = kHeadSize;
    // The new record belongs in front of the tail, so it is laid down first and the tail is copied
    // behind it.
    if (intoTail) {
        put16(b + pos, length);
        if (length) std::memcpy(b + pos + 2, data, length);
        pos = static_cast<uint16_t>(pos + need);
        tailUsed = static_cast<uint16_t>(tail + need);
    }
    std::memcpy(b + pos, x + at, tail);
    headPut(b, BlockHead{t->number, 0, tailUsed, 0, kKindData});
    st = blockWrite(r, tailBlock, b);
    if (!st && added == 2) {
        // The buffer is used again once the tail block is written; clearing it keeps the tail's
        // bytes out of this block.
        y.zero();
        put16(b + kHeadSize, length);
        if (length) std::memcpy(b + kHeadSize + 2, data, length);
        headPut(b, BlockHead{t->number, 0, need, 0, kKindData});
        st = blockWrite(r, aloneBlock, b);
    }
    // No descriptor names the new blocks yet, and d and x are unchanged, so freeing both undoes
    // the split.
    if (st) {
        undoAlloc(r, aloneBlock);
        undoAlloc(r, tailBlock);
        return st;
    }

    // The old block keeps its first k records (and the new one, when it fits).
    std::memset(x + at, 0, bs - at);
    uint16_t oldUsed = head;
    if (intoOld) {
        put16(x + at, length);
        if (length) std::memcpy(x + at + 2, data, length);
        oldUsed = static_cast<uint16_t>(head + need);
    }
    BlockHead h = headGet(x);
    h.used = oldUsed;
    headPut(x, h);

    // Becomes the entry that received the new record, so the next search starts there, which suits
    // keys arriving in order.
    uint16_t hint = e;
    if (intoOld) {
        setEntryCount(d, e, static_cast<uint16_t>(k + 1));
        insertEntry(d, entries, static_cast<uint16_t>(e + 1), tailBlock, tailCount);
    } else if (intoTail) {
        setEntryCount(d, e, k);
        insertEntry(d, entries, static_cast<uint16_t>(e + 1), tailBlock, static_cast<uint16_t>(tailCount + 1));
        hint = static_cast<uint16_t>(e + 1);
    } else {
        setEntryCount(d, e, k);
        insertEntry(d, entries, static_cast<uint16_t>(e + 1), tailBlock, tailCount);
        // Inserted at the same index as the tail, which it pushes up by one: with e = 3 the order
        // becomes old block 3, new record 4, tail 5. The count passed is entries + 1 because the
        // first insertion already added one.
        insertEntry(d, static_cast<uint16_t>(entries + 1), static_cast<uint16_t>(e + 1), aloneBlock, 1);
        hint = static_cast<uint16_t>(e + 1);
    }
    const uint16_t newEntries = static_cast<uint16_t>(entries + added);
    setDescCounts(d, descRecords(d) + 1, newEntries, *t);
    // The descriptor first: should the old block's write fail, its records
    // are still all there, and the moved ones are reachable in their new block.
    st = writePair(r, t->number, d, block, x);
    if (st) return st;
    t->count = descRecords(d);
    t->entries = newEntries;
    t->hint = hint;
    return 0;
}

// Finds the block and the place in it of position p (kTdbAppend: the end).
StatusCode locate(const uint8_t* d, uint32_t records, uint32_t p, uint16_t* entry, uint16_t* pos) {
    // A position equal to the record count is accepted as the place behind the last record.
    // Callers that need an existing record must check for it themselves.
    if (p == kTdbAppend) p = records;
    if (p > records) return fail(kSrc, __LINE__, kTdbPastEnd);
    const uint16_t entries = descEntries(d);
    // Answered from the last entry without adding up the counts.
    if (p == records) {
        *entry = static_cast<uint16_t>(entries - 1);
        *pos = entryCount(d, *entry);
        return 0;
    }
    uint32_t acc = 0;
    for (uint16_t e = 0; e < entries; ++e) {
        if (entryBlock(d, e) == 0) break;
        const uint16_t c = entryCount(d, e);
        // With counts 5, 3 and 4, position 6 is not below 5 but is below 8, so it is place 1 of
        // entry 1. A position on a boundary, such as 5, goes to the front of the following block.
        if (p < acc + c) {
            *entry = e;
            *pos = static_cast<uint16_t>(p - acc);
            return 0;
        }
        acc += c;
    }
    return fail(kSrc, __LINE__, kTdbPastEnd);
}

// locate() through the running counts of a viewed descriptor.
StatusCode locateIn(BlockView* dv, uint32_t p, uint16_t* entry, uint16_t* pos) {
    const uint8_t* d = dv->data();
    const uint32_t records = descRecords(d);
    if (p == kTdbAppend) p = records;
    if (p > records) return fail(kSrc, __LINE__, kTdbPastEnd);
    if (p == records) {
        *entry = static_cast<uint16_t>(descEntries(d) - 1);
        *pos = entryCount(d, *entry);
        return 0;
    }
    const BlockMemo& m = descSums(dv);
    // The first entry whose records reach past p, among those before a zero block number.
    auto first = m.sums.begin() + 1, last = m.sums.begin() + 1 + m.firstZero;
    // The range begins at sums[1], so element i is where entry i ends. With sums 0, 5, 8, 12 and p
    // = 5, the first end greater than 5 is 8, giving entry 1, place 0. An equal end must be passed
    // over, since that position belongs to the next block.
    auto it = std::upper_bound(first, last, p);
    if (it == last) return fail(kSrc, __LINE__, kTdbPastEnd);
    *entry = static_cast<uint16_t>(it - first);
    *pos = static_cast<uint16_t>(p - m.sums[*entry]);
    return 0;
}

// Removes record k of block e.  An emptied block other than the first is
// freed unless the removal is the first half of a replace.
StatusCode sortedRemove(FileRec* r, TableRec* t, uint8_t* d, uint8_t* x, uint16_t e, uint16_t k) {
    const uint16_t n = entryCount(d, e);
    const uint32_t block = entryBlock(d, e);
    uint16_t used = 0;
    // x is only a buffer on entry. The block is read here, which also sets gOffsets for the steps
    // below, while d must already hold the descriptor.
    StatusCode st = readData(r, *t, block, n, x, &used);
    if (st) return st;
    if (k >= n) return fail(kSrc, __LINE__, kTdbPastEnd);
    const uint16_t at = gOffsets[k];
    // Length word included. With offsets 12, 17, 19 and k = 0, 5 bytes go: the 2 bytes behind move
    // down to 12, and bytes 14 to 18 are cleared.
    const uint16_t gone = static_cast<uint16_t>(gOffsets[k + 1] - at);
    const uint16_t end = static_cast<uint16_t>(kHeadSize + used);
    std::memmove(x + at, x + at + gone, end - at - gone);
    std::memset(x + end - gone, 0, gone);
    BlockHead h = headGet(x);
    h.used = static_cast<uint16_t>(used - gone);
    headPut(x, h);
    const uint16_t entries = descEntries(d);
    const uint32_t records = descRecords(d) - 1;
    // Entry 0 keeps its block whatever happens, since it is where record 0 lives.
    if (n == 1 && e != 0) {
        removeEntry(d, entries, e);
        setDescCounts(d, records, static_cast<uint16_t>(entries - 1), *t);
        // The entry goes before the block is freed, so a failure can only
        // leave the block allocated and unused.
        st = blockWrite(r, t->number, d);
        if (st) return st;
        // Updated before the free, so the table record matches the descriptor just written even
        // when freeing the block fails.
        t->count = records;
        t->entries = static_cast<uint16_t>(entries - 1);
        // Entries behind the removed one have moved down by one. A hint of 3 becomes 2, and a hint
        // of 0 wraps to 0xFFFF, which is kNoHint.
        if (t->hint != kNoHint) t->hint = static_cast<uint16_t>(t->hint - 1);
        return blockFree(r, block);
    }
    setEntryCount(d, e, static_cast<uint16_t>(n - 1));
    setDescCounts(d, records, entries, *t);
    st = writePair(r, block, x, t->number, d);
    if (st) return st;
    t->count = records;
    return 0;
}

StatusCode checkSortedLength(const FileRec& r, uint16_t length) {
    // Every record must fit in one data block for a split to place it.
    if (uint32_t(length) + 2 + kHeadSize > r.blockSize) return fail(kSrc, __LINE__, kTdbBadArgument);
    return 0;
}

// The descriptor of a sorted table and the data block that holds a record
// position, read into the two scratch buffers: entry e, place k in it, the
// entry's record count n and the bytes used.
StatusCode loadBlockOf(FileRec* r, const TableRec& t, uint32_t position, uint8_t* desc, uint8_t* data, uint16_t* e,
                       uint16_t* k, uint16_t* n, uint16_t* used) {
    StatusCode st = readDescriptor(r, t, desc);
    if (st) return st;
    st = locate(desc, descRecords(desc), position, e, k);
    if (st) return st;
    *n = entryCount(desc, *e);
    // Leaves gOffsets describing this block. k may equal n when the position is the end of the
    // table.
    return readData(r, t, entryBlock(desc, *e), *n, data, used);
}

StatusCode sortedInsertAt(FileRec* r, TableRec* t, uint32_t position, const void* data, uint16_t length) {
    StatusCode st = checkSortedLength(*r, length);
    if (st) return st;
    Scratch d, x;
    if (d.status() || x.status()) return d.status() ? d.status() : x.status();
    uint16_t e = 0, k = 0, n = 0, used = 0;
    st = loadBlockOf(r, *t, position, d.get(), x.get(), &e, &k, &n, &used);
    if (st) return st;
    // A position at the start of a block inserts in front of that block's first record; the end
    // position appends to the last block.
    return sortedPut(r, t, d.get(), x.get(), e, k, n, used, data, length);
}

StatusCode sortedReplace(FileRec* r, TableRec* t, uint32_t position, const void* data, uint16_t length) {
    StatusCode st = checkSortedLength(*r, length);
    if (st) return st;
    Scratch d, x;
    if (d.status() || x.status()) return d.status() ? d.status() : x.status();
    uint16_t e = 0, k = 0, n = 0, used = 0;
    st = loadBlockOf(r, *t, position, d.get(), x.get(), &e, &k, &n, &used);
    if (st) return st;
    // A position equal to the record count locates the place behind the last record, where there
    // is nothing to replace.
    if (k >= n) return fail(kSrc, __LINE__, kTdbPastEnd);
    // The old record is taken out in memory only; the new one goes in with
    // the same writes, so a failed replace leaves the old record in place.
    const uint16_t at = gOffsets[k];
    const uint16_t gone = static_cast<uint16_t>(gOffsets[k + 1] - at);
    const uint16_t end = static_cast<uint16_t>(kHeadSize + used);
    std::memmove(x.get() + at, x.get() + at + gone, end - at - gone);
    std::memset(x.get() + end - gone, 0, gone);
    used = static_cast<uint16_t>(used - gone);
    BlockHead h = headGet(x.get());
    h.used = used;
    headPut(x.get(), h);
    --n;
    setEntryCount(d.get(), e, n);
    // Takes one off because sortedPut adds one for the new record, so the total comes out
    // unchanged.
    setDescCounts(d.get(), descRecords(d.get()) - 1, descEntries(d.get()), *t);
    // The offsets in gOffsets still describe the block with the old record. sortedPut reads them,
    // so they are worked out again; n may be 0 here.
    st = parseBlock(r->blockSize, x.get(), n, &used);
    if (st) return st;
    return sortedPut(r, t, d.get(), x.get(), e, k, n, used, data, length);
}

// ---- sequential tables --------------------------------------------------------------------------------------------
struct Content {
    MemHandle h = nullptr;
    ~Content() {
        if (h) memDisposeHandle(h);
    }
};

StatusCode seqLoad(FileRec* r, const TableRec& t, Content* c, uint16_t* size) {
    StatusCode st = chainLoad(r, t.number, kKindSeqFirst, &c->h);
    if (st) return st;
    *size = c->h ? static_cast<uint16_t>(memGetHandleSize(c->h)) : 0;
    // The smallest valid content is the table header and the length word of an empty record 0.
    if (*size < kTableHeaderSize + 2) return fail(kSrc, __LINE__, kTdbEmptyBlock);
    return 0;
}

// Content offset of position p; p equal to the record count is the end.
StatusCode seqOffset(const uint8_t* c, uint16_t size, uint32_t records, uint32_t p, uint32_t* offset) {
    uint32_t off = kTableHeaderSize;
    // Records are found by stepping over the ones in front, so the cost grows with p. With records
    // of 0 and 3 bytes in front, position 2 lies 2 + 5 = 7 bytes behind the header.
    for (uint32_t i = 0; i < p; ++i) {
        if (off + 2 > size) return fail(kSrc, __LINE__, kTdbEmptyBlock);
        off += 2u + get16(c + off);
        if (off > size) return fail(kSrc, __LINE__, kTdbEmptyBlock);
    }
    // For an existing record the length word must be present, because callers read it next. The
    // end position needs no such room.
    if (p < records && off + 2 > size) return fail(kSrc, __LINE__, kTdbEmptyBlock);
    *offset = off;
    return 0;
}

StatusCode seqSearch(const uint8_t* c, uint16_t size, uint32_t records, TdbCompare cmp, const void* key,
                     uint16_t keyLength, Located* out) {
    *out = Located{};
    uint32_t off = kTableHeaderSize;
    if (off + 2 > size) return fail(kSrc, __LINE__, kTdbEmptyBlock);
    // Record 0 is stepped over without being compared, as in the sorted search.
    off += 2u + get16(c + off);  // record 0
    uint32_t p = 1;
    for (; p < records; ++p) {
        if (off + 2 > size) return fail(kSrc, __LINE__, kTdbEmptyBlock);
        const uint16_t len = get16(c + off);
        if (off + 2 + len > size) return fail(kSrc, __LINE__, kTdbEmptyBlock);
        int16_t v = cmp(keyLength, key, len, c + off + 2);
        // The records are in ascending order, so the first one not below the key settles it: equal
        // is a match, greater is the insertion place. With duplicates this is the first of the
        // run. If the loop runs out, p and off are the end of the table.
        if (v <= 0) {
            out->found = v == 0;
            break;
        }
        off += 2u + len;
    }
    out->position = p;
    out->offset = off;
    return 0;
}

// Replaces removeBytes at offset by the record (data null: nothing put in),
// changes the record count by delta and rewrites the chain.
StatusCode seqChange(FileRec* r, TableRec* t, Content* c, uint16_t size, uint32_t offset, uint32_t removeBytes,
                     const void* data, uint16_t length, bool put, int delta) {
    const uint32_t add = put ? 2u + length : 0u;
    const uint32_t newSize = size - removeBytes + add;
    // Tested before the handle is resized or any byte moved. The limit also applies to the
    // narrower casts of newSize below.
    if (newSize > kTdbMaxContent) return fail(kSrc, __LINE__, kTdbTooLong);
    // The handle grows before the bytes behind the change move up. When the content shrinks the
    // handle keeps its size, and chainWrite gets the shorter length.
    if (newSize > size) {
        StatusCode st = memSetHandleSize(c->h, static_cast<int16_t>(newSize));
        if (st) return memFail(kSrc, __LINE__);
    }
    uint8_t* p = memLockHandle(c->h);
    if (!p) return memFail(kSrc, __LINE__);
    // Regions may overlap, in either direction. With size 20, offset 10, 5 bytes removed and 8
    // added, the last 5 bytes move from 15 to 18 and the new size is 23.
    std::memmove(p + offset + add, p + offset + removeBytes, size - offset - removeBytes);
    if (put) {
        put16(p + offset, length);
        if (length) std::memcpy(p + offset + 2, data, length);
    }
    // Computed in signed 64 bits so that a delta of -1 works on the unsigned count.
    const uint32_t records = static_cast<uint32_t>(int64_t(t->count) + delta);
    put32(p, records);
    p[6] = t->duplicates() ? 1 : 0;
    Scratch first;
    StatusCode st = first.status();
    // The first block is read again for its link to the rest of the chain, which chainWrite needs
    // to rewrite the existing blocks.
    if (!st) st = blockRead(r, t->number, first.get());
    if (!st) st = chainWrite(r, t->number, headGet(first.get()).next, p, static_cast<uint16_t>(newSize), kKindSeqFirst, true);
    memUnlockHandle(c->h);
    if (st) return st;
    // Left alone until the chain is written, so a failed write keeps the old count.
    t->count = records;
    return 0;
}

StatusCode seqPositional(FileRec* r, TableRec* t, uint32_t position, const void* data, uint16_t length, int kind) {
    // kind 0 insert, 1 replace, 2 delete
    Content c;
    uint16_t size = 0;
    StatusCode st = seqLoad(r, *t, &c, &size);
    if (st) return st;
    const uint8_t* p = memLockHandle(c.h);
    if (!p) return memFail(kSrc, __LINE__);
    uint32_t offset = 0;
    st = seqOffset(p, size, t->count, position, &offset);
    uint32_t old = 0;
    // The bytes the existing record takes, length word included. An insert removes none, and its
    // position may be the end, where there is no length word to read.
    if (!st && kind != 0) old = 2u + get16(p + offset);
    // Unlocked before seqChange, which may resize the handle and takes its own lock.
    memUnlockHandle(c.h);
    if (st) return st;
    if (offset + old > size) return fail(kSrc, __LINE__, kTdbEmptyBlock);
    return seqChange(r, t, &c, size, offset, old, data, length, kind != 2, kind == 0 ? 1 : kind == 2 ? -1 : 0);
}

// ---- tables ----------------------------------------------------------------------------------------------------------
StatusCode newTableHandle(const TableRec& t, TdbTable* out) {
    MemHandle h = memNewHandleClear(kTableRecSize);
    if (!h) return memFail(kSrc, __LINE__);
    // The caller's record is constant, while the stored one needs self set to the new handle,
    // because tableStore writes through it.
    TableRec copy = t;
    copy.self = h;
    tableStore(copy);
    *out = h;
    return 0;
}

StatusCode checkWritable(const FileRec& r) {
    // The bit of value 2 in the open mode permits changes.
    if (!(r.openMode & 2)) return fail(kSrc, __LINE__, kTdbReadOnly);
    return 0;
}

}  // namespace

namespace tdbint {

// Makes a table holding just the empty record 0. The number of its first block becomes the table
// number and the owner in the head of each block written here. On failure the allocated blocks are
// freed again and the number stays 0.
StatusCode tableCreate(FileRec* r, uint8_t flags, uint32_t* number) {
    *number = 0;
    StatusCode st = checkWritable(*r);
    if (st) return st;
    uint32_t first = 0, data = 0;
    st = blockAlloc(r, &first);
    if (st) return st;
    Scratch b(true);
    if (b.status()) {
        undoAlloc(r, first);
        return b.status();
    }
    uint8_t* p = b.get();
    const uint8_t dup = (flags & kTdbTableDuplicates) ? 1 : 0;
    if (flags & kTdbTableSequential) {
        headPut(p, BlockHead{first, 0, 24, 0, kKindSeqFirst});
        // The content's size word, followed by 10 bytes from byte 14: record count 4, entry count
        // 2, duplicates flag 1, one spare byte and the 2-byte length word of record 0. 14 + 10
        // gives the 24 in the head.
        put16(p + 12, 10);
        put32(p + 14, 1);
        put16(p + 18, 1);
        p[20] = dup;
        st = blockWrite(r, first, p);
    } else {
        st = blockAlloc(r, &data);
        if (!st) {
            // The 2 used bytes are the length word of record 0. This block is written before the
            // descriptor that names it.
            headPut(p, BlockHead{first, 0, 2, 0, kKindData});
            st = blockWrite(r, data, p);
        }
        if (!st) {
            b.zero();
            headPut(p, BlockHead{first, 0, 14, 0, kKindDescriptor});
            put32(p + 12, 1);
            put16(p + 16, 1);
            p[18] = dup;
            setEntry(p, 0, data, 1);
            st = blockWrite(r, first, p);
        }
    }
    if (st) {
        // data is still 0 for a sequential table or after a failed second allocation, and
        // undoAlloc then does nothing.
        undoAlloc(r, data);
        undoAlloc(r, first);
        return st;
    }
    // Counted only once every block is written, so the failure path has no count to take back.
    ++r->objectCount;
    r->dirty = 1;
    *number = first;
    return 0;
}

}  // namespace tdbint

StatusCode tdbCreateTableEx(TdbFile file, TdbTable* table, uint32_t* tableNumber, uint8_t flags) {
    if (table) *table = nullptr;
    if (tableNumber) *tableNumber = 0;
    FileScope fs(file);
    if (fs.status) return fs.status;
    if (!table) return fs.finish(fail(kSrc, __LINE__, kTdbBadArgument));
    TableRec t;
    t.flags = flags & (kTdbTableDuplicates | kTdbTableSequential);
    // The handle is made before the table, so running out of memory here leaves the file without a
    // table nobody holds.
    MemHandle h = memNewHandleClear(kTableRecSize);
    if (!h) return fs.finish(memFail(kSrc, __LINE__));
    StatusCode st = tableCreate(&fs.rec, t.flags, &t.number);
    if (st) {
        memDisposeHandle(h);
        return fs.finish(st);
    }
    t.self = h;
    t.count = 1;
    t.entries = 1;
    t.hint = kNoHint;
    tableStore(t);
    *table = h;
    if (tableNumber) *tableNumber = t.number;
    return fs.finish(0);
}

StatusCode tdbCreateTable(TdbFile file, TdbTable* table, uint32_t* tableNumber, uint8_t duplicates) {
    return tdbCreateTableEx(file, table, tableNumber, duplicates ? kTdbTableDuplicates : 0);
}

StatusCode tdbOpenTable(TdbFile file, uint32_t tableNumber, TdbTable* table, uint8_t duplicates) {
    if (table) *table = nullptr;
    FileScope fs(file);
    if (fs.status) return fs.status;
    if (!table) return fs.finish(fail(kSrc, __LINE__, kTdbBadArgument));
    TableRec t;
    t.number = tableNumber & kNumberMask;
    // The number comes from the caller. It must lie inside the blocks in use and above the leading
    // ones, 0 to bitmapBlocks, which hold no table.
    if (t.number >= fs.rec.blocksInUse) return fs.finish(fail(kSrc, __LINE__, kTdbNotObject));
    if (t.number <= fs.rec.bitmapBlocks) return fs.finish(fail(kSrc, __LINE__, kTdbBadBlock));
    Scratch b;
    StatusCode st = b.status();
    if (!st) st = blockRead(&fs.rec, t.number, b.get());
    if (st) return fs.finish(st);
    const uint8_t* p = b.get();
    const BlockHead h = headGet(p);
    if (h.kind == kKindSeqFirst && h.owner == t.number) {
        t.flags = kTdbTableSequential;
        // Bytes 14 and 18 are the record and entry counts at the start of the chain's content, as
        // tableCreate lays them out.
        t.count = get32(p + 14);
        t.entries = get16(p + 18);
    } else if (h.kind == kKindSeqFirst && !checksOn()) {
        // Reached when the owner in the head is not this number; the block is then accepted only
        // while checks are switched off.
        t.flags = kTdbTableSequential;
        t.count = get32(p + 14);
        t.entries = get16(p + 18);
    } else {
        st = blockCheck(p, kKindDescriptor, t.number);
        if (st) return fs.finish(st);
        t.count = descRecords(p);
        t.entries = descEntries(p);
    }
    // Taken from the caller, not from the flag in the block. The block's flag is rewritten from
    // this handle at its next change.
    if (duplicates) t.flags |= kTdbTableDuplicates;
    t.hint = kNoHint;
    st = newTableHandle(t, table);
    return fs.finish(st);
}

StatusCode tdbCloseTable(TdbFile file, TdbTable table) {
    // Works without a file, since the handle holds nothing that must still be written to the
    // table.
    if (table) memDisposeHandle(table);
    // At flush levels above 1, closing a table also flushes the cache, and the caller gets the
    // status of that flush.
    if (flushLevel() > 1 && file) {
        FileScope fs(file);
        if (fs.status) return fs.status;
        return fs.finish(cacheFlush(&fs.rec, false));
    }
    return 0;
}

StatusCode tdbDeleteTable(TdbFile file, TdbTable table) {
    // Deleting a null table is a success that does nothing.
    if (!table) return 0;
    Op op(file, table);
    if (op.status) return op.status;
    FileRec* r = &op.fs.rec;
    StatusCode st = checkWritable(*r);
    if (st) return op.finish(st);
    Scratch d;
    if (d.status()) return op.finish(d.status());
    if (op.t.sequential()) {
        st = blockRead(r, op.t.number, d.get());
        // The first block must be the start of this very chain before chainFree follows its links.
        if (!st && (headGet(d.get()).kind != kKindSeqFirst || headGet(d.get()).owner != op.t.number))
            st = fail(kSrc, __LINE__, kTdbNotObject);
        if (!st) st = chainFree(r, op.t.number);
    } else {
        st = readDescriptor(r, op.t, d.get());
        // The descriptor goes first: should a later free fail, the rest of
        // the blocks stay allocated and unreferenced, never freed while named.
        if (!st) st = blockFree(r, op.t.number);
        // d is a copy, so it still names the data blocks after the descriptor's own block has been
        // freed.
        for (uint16_t e = 0; !st && e < descEntries(d.get()); ++e) st = blockFree(r, entryBlock(d.get(), e));
    }
    if (st) return op.finish(st);
    if (r->objectCount) --r->objectCount;
    r->dirty = 1;
    // finish() writes the table record into this handle, so the handle can be disposed of only
    // afterwards. The earlier failure returns leave it with the caller.
    st = op.finish(0);
    memDisposeHandle(table);
    return st;
}

StatusCode tdbGetRecordCount(TdbFile, TdbTable table, uint32_t* count) {
    if (count) *count = 0;
    TableRec t;
    StatusCode st = tableLoad(table, &t);
    if (st) return st;
    // Answered from the handle without touching the file. Record 0 is included.
    if (count) *count = t.count;
    return 0;
}

StatusCode tdbGetTableFlags(TdbFile, TdbTable table, uint16_t* flags) {
    if (flags) *flags = 0;
    TableRec t;
    StatusCode st = tableLoad(table, &t);
    if (st) return st;
    if (flags) *flags = t.flags;
    return 0;
}

// ---- records --------------------------------------------------------------------------------------------------------------
StatusCode tdbInsertByKey(TdbFile file, TdbTable table, TdbCompare compare, const void* record, uint16_t length) {
    Op op(file, table);
    if (op.status) return op.status;
    FileRec* r = &op.fs.rec;
    StatusCode st = checkWritable(*r);
    // The whole record serves as the key, so compare receives it with its full length on the key
    // side. A null record is allowed when the length is 0.
    if (!st && (!compare || (length && !record))) st = fail(kSrc, __LINE__, kTdbBadArgument);
    if (st) return op.finish(st);
    Located at;
    if (op.t.sequential()) {
        Content c;
        uint16_t size = 0;
        st = seqLoad(r, op.t, &c, &size);
        if (st) return op.finish(st);
        const uint8_t* p = memLockHandle(c.h);
        st = seqSearch(p, size, op.t.count, compare, record, length, &at);
        memUnlockHandle(c.h);
        if (!st && at.found && !op.t.duplicates()) st = logErrorAt(kSrc, __LINE__)(kTdbKeyExists, nullptr);
        // Goes in front of the first record not below it; among duplicates that puts the newest
        // first.
        if (!st) st = seqChange(r, &op.t, &c, size, at.offset, 0, record, length, true, 1);
        return op.finish(st);
    }
    st = checkSortedLength(*r, length);
    if (st) return op.finish(st);
    Search sr;
    op.hold(&sr.dv, &sr.xv);
    st = sortedSearch(r, &op.t, compare, record, length, false, &sr, &at);
    if (!st && at.found && !op.t.duplicates()) st = logErrorAt(kSrc, __LINE__)(kTdbKeyExists, nullptr);
    if (st) return op.finish(st);
    const uint16_t bs = r->blockSize;
    const uint16_t n = entryCount(sr.dv.data(), at.entry);
    const uint32_t block = entryBlock(sr.dv.data(), at.entry);
    // sortedSearch returned without viewing a data block in this case, so the first block is
    // brought in now.
    if (descRecords(sr.dv.data()) < 2) {
        st = viewData(r, op.t, block, n, &sr.xv, &sr.offsets, &sr.used);
        if (st) return op.finish(st);
    }
    // A first block whose entry counts no record 0 cannot take the record
    // after it.
    if (at.pos > n) return op.finish(fail(kSrc, __LINE__, kTdbEmptyBlock));
    const uint16_t need = static_cast<uint16_t>(length + 2);
    // An entry naming the descriptor itself is kept off this path, because both edits would then
    // fall on the same block.
    if (block != op.t.number && kHeadSize + uint32_t(sr.used) + need <= bs) {
        // The record fits: both blocks are changed where they lie in the
        // cache, which holds them for the views, so the pair changes together.
        uint8_t *x = nullptr, *d = nullptr;
        // Both blocks are made editable before a byte changes, so a failure of either leaves the
        // pair as it was.
        st = blockEdit(r, &sr.xv, &x);
        if (!st) st = blockEdit(r, &sr.dv, &d);
        if (st) return op.finish(st);
        // Read before the memo is changed, because sr.offsets points into the vector that grows
        // below.
        const uint16_t at0 = sr.offsets[at.pos];
        blockInsertBytes(x, at0, static_cast<uint16_t>(kHeadSize + sr.used), record, length);
        BlockHead h = headGet(x);
        h.used = static_cast<uint16_t>(sr.used + need);
        headPut(x, h);
        BlockMemo& m = sr.xv.memo();
        // Keeps the memo right without walking the block again. With offsets 12, 17, 19 and a
        // record needing 6 bytes at place 1, the insertion gives 12, 17, 17, 19, and raising those
        // after place 1 gives 12, 17, 23, 25.
        m.offsets.insert(m.offsets.begin() + at.pos, at0);
        for (size_t i = size_t(at.pos) + 1; i < m.offsets.size(); ++i) m.offsets[i] = static_cast<uint16_t>(m.offsets[i] + need);
        m.n = static_cast<uint16_t>(n + 1);
        m.used = h.used;
        const uint16_t entries = descEntries(d);
        setEntryCount(d, at.entry, static_cast<uint16_t>(n + 1));
        setDescCounts(d, descRecords(d) + 1, entries, op.t);
        // The entry count is unchanged, so descSums would accept its old sums if they were not
        // discarded here.
        sr.dv.memo().kind = BlockMemo::kNone;
        op.t.count = descRecords(d);
        op.t.entries = entries;
        return op.finish(0);
    }
    // A split: the blocks are changed in copies, new blocks first.
    Scratch d, x;
    if (d.status() || x.status()) return op.finish(d.status() ? d.status() : x.status());
    std::memcpy(d.get(), sr.dv.data(), bs);
    std::memcpy(x.get(), sr.xv.data(), bs);
    // sortedPut takes the offsets from gOffsets, so the n + 1 values kept with the cached block
    // are copied there.
    std::copy(sr.offsets, sr.offsets + n + 1, gOffsets.begin());
    const uint16_t used = sr.used;
    // Everything needed has been copied, and the views are let go before sortedPut writes these
    // same blocks. sr.offsets is not used after this.
    sr.xv.release();
    sr.dv.release();
    st = sortedPut(r, &op.t, d.get(), x.get(), at.entry, at.pos, n, used, record, length);
    return op.finish(st);
}

namespace {

// Finds a key; on success the record is at `at` and, for a sorted table, its
// block and its descriptor are in the search's views.
StatusCode findKey(FileRec* r, TableRec* t, TdbCompare compare, const void* key, uint16_t keyLength, bool wantPosition,
                   Search* sr, Content* c, uint16_t* size, Located* at) {
    // Fills c and size for a sequential table, or sr for a sorted one; the caller picks by the
    // same flag. A null key is accepted when its length is 0.
    if (!compare || (keyLength && !key)) return fail(kSrc, __LINE__, kTdbBadArgument);
    StatusCode st;
    if (t->sequential()) {
        st = seqLoad(r, *t, c, size);
        if (st) return st;
        const uint8_t* p = memLockHandle(c->h);
        st = seqSearch(p, *size, t->count, compare, key, keyLength, at);
        memUnlockHandle(c->h);
    } else {
        st = sortedSearch(r, t, compare, key, keyLength, wantPosition, sr, at);
    }
    if (!st && !at->found) st = logErrorAt(kSrc, __LINE__)(kTdbNotFound, nullptr);
    return st;
}

void copyOut(const uint8_t* rec, uint16_t bufferSize, uint16_t* recordLength, void* buffer) {
    const uint16_t len = get16(rec);
    // Reports the full length even when the buffer is smaller, so a caller can tell that the copy
    // was cut: a 10-byte record read into 4 bytes gives length 10 and 4 bytes copied.
    if (recordLength) *recordLength = len;
    const uint16_t n = len < bufferSize ? len : bufferSize;
    if (n && buffer) std::memcpy(buffer, rec + 2, n);
}

}  // namespace

StatusCode tdbFindByKey(TdbFile file, TdbTable table, TdbCompare compare, const void* key, uint16_t keyLength,
                        uint16_t bufferSize, uint16_t* recordLength, void* buffer) {
    if (recordLength) *recordLength = 0;
    Op op(file, table);
    if (op.status) return op.status;
    Search sr;
    op.hold(&sr.dv, &sr.xv);
    Content c;
    uint16_t size = 0;
    Located at;
    StatusCode st = findKey(&op.fs.rec, &op.t, compare, key, keyLength, false, &sr, &c, &size, &at);
    if (st) return op.finish(st);
    if (op.t.sequential()) {
        const uint8_t* p = memLockHandle(c.h);
        copyOut(p + at.offset, bufferSize, recordLength, buffer);
        memUnlockHandle(c.h);
    } else {
        // Copied straight from the cached block, so this must come before finish() releases the
        // view.
        copyOut(sr.xv.data() + sr.offsets[at.pos], bufferSize, recordLength, buffer);
    }
    return op.finish(0);
}

StatusCode tdbFindKeyPosition(TdbFile file, TdbTable table, TdbCompare compare, const void* key, uint16_t keyLength,
                              uint32_t* position) {
    if (position) *position = 0;
    Op op(file, table);
    if (op.status) return op.status;
    Search sr;
    op.hold(&sr.dv, &sr.xv);
    Content c;
    uint16_t size = 0;
    Located at;
    // This caller asks for the position, so a sorted search also adds up the counts of the entries
    // in front.
    StatusCode st = findKey(&op.fs.rec, &op.t, compare, key, keyLength, true, &sr, &c, &size, &at);
    if (!st && position) *position = at.position;
    return op.finish(st);
}

StatusCode tdbDeleteByKey(TdbFile file, TdbTable table, TdbCompare compare, const void* key, uint16_t keyLength) {
    Op op(file, table);
    if (op.status) return op.status;
    FileRec* r = &op.fs.rec;
    StatusCode st = checkWritable(*r);
    if (st) return op.finish(st);
    Search sr;
    op.hold(&sr.dv, &sr.xv);
    Content c;
    uint16_t size = 0;
    Located at;
    st = findKey(r, &op.t, compare, key, keyLength, false, &sr, &c, &size, &at);
    if (st) return op.finish(st);
    if (op.t.sequential()) {
        const uint8_t* p = memLockHandle(c.h);
        const uint32_t old = 2u + get16(p + at.offset);
        memUnlockHandle(c.h);
        st = seqChange(r, &op.t, &c, size, at.offset, old, nullptr, 0, false, -1);
    } else {
        Scratch d, x;
        if (d.status() || x.status()) return op.finish(d.status() ? d.status() : x.status());
        // Only the descriptor is copied, since sortedRemove reads the data block into x itself.
        // Both views are released before it writes.
        std::memcpy(d.get(), sr.dv.data(), r->blockSize);
        sr.xv.release();
        sr.dv.release();
        st = sortedRemove(r, &op.t, d.get(), x.get(), at.entry, at.pos);
    }
    return op.finish(st);
}

StatusCode tdbReadRecord(TdbFile file, TdbTable table, uint32_t position, uint16_t bufferSize, uint16_t* recordLength,
                         void* buffer) {
    if (recordLength) *recordLength = 0;
    Op op(file, table);
    if (op.status) return op.status;
    FileRec* r = &op.fs.rec;
    if (position >= op.t.count) return op.finish(fail(kSrc, __LINE__, kTdbPastEnd));
    StatusCode st;
    if (op.t.sequential()) {
        Content c;
        uint16_t size = 0;
        st = seqLoad(r, op.t, &c, &size);
        if (st) return op.finish(st);
        const uint8_t* p = memLockHandle(c.h);
        uint32_t offset = 0;
        st = seqOffset(p, size, op.t.count, position, &offset);
        // seqOffset vouches only for the length word; the record's content must also end inside
        // the loaded bytes before it is copied.
        if (!st && offset + 2u + get16(p + offset) > size) st = fail(kSrc, __LINE__, kTdbEmptyBlock);
        if (!st) copyOut(p + offset, bufferSize, recordLength, buffer);
        memUnlockHandle(c.h);
        return op.finish(st);
    }
    BlockView dv, xv;
    op.hold(&dv, &xv);
    st = viewDescriptor(r, op.t, &dv);
    uint16_t e = 0, k = 0, n = 0, used = 0;
    const uint16_t* offsets = nullptr;
    if (!st) st = locateIn(&dv, position, &e, &k);
    if (!st) {
        n = entryCount(dv.data(), e);
        st = viewData(r, op.t, entryBlock(dv.data(), e), n, &xv, &offsets, &used);
    }
    // Position and record count come from different places, the handle and the descriptor, so the
    // place is checked again before it indexes the offsets.
    if (!st && k >= n) st = fail(kSrc, __LINE__, kTdbPastEnd);
    if (!st) copyOut(xv.data() + offsets[k], bufferSize, recordLength, buffer);
    return op.finish(st);
}

StatusCode tdbInsertRecordAt(TdbFile file, TdbTable table, uint32_t position, const void* record, uint16_t length) {
    Op op(file, table);
    if (op.status) return op.status;
    FileRec* r = &op.fs.rec;
    StatusCode st = checkWritable(*r);
    // Record 0 must stay in front, because the key searches pass over whatever is there.
    if (!st && position == 0) st = fail(kSrc, __LINE__, kTdbBadArgument);
    if (!st && length && !record) st = fail(kSrc, __LINE__, kTdbBadArgument);
    if (!st && position != kTdbAppend && position > op.t.count) st = fail(kSrc, __LINE__, kTdbPastEnd);
    if (st) return op.finish(st);
    // Settled here from the handle's count, so both kinds of table receive an ordinary position.
    if (position == kTdbAppend) position = op.t.count;
    if (op.t.sequential()) st = seqPositional(r, &op.t, position, record, length, 0);
    else st = sortedInsertAt(r, &op.t, position, record, length);
    return op.finish(st);
}

StatusCode tdbReplaceRecord(TdbFile file, TdbTable table, uint32_t position, const void* record, uint16_t length) {
    Op op(file, table);
    if (op.status) return op.status;
    FileRec* r = &op.fs.rec;
    StatusCode st = checkWritable(*r);
    // Append names the place behind the last record, not a record that could be replaced. Position
    // 0 is accepted: replacing record 0 leaves it in front.
    if (!st && position == kTdbAppend) st = fail(kSrc, __LINE__, kTdbBadArgument);
    if (!st && length && !record) st = fail(kSrc, __LINE__, kTdbBadArgument);
    if (!st && position >= op.t.count) st = fail(kSrc, __LINE__, kTdbPastEnd);
    if (st) return op.finish(st);
    if (op.t.sequential()) st = seqPositional(r, &op.t, position, record, length, 1);
    else st = sortedReplace(r, &op.t, position, record, length);
    return op.finish(st);
}

StatusCode tdbDeleteRecord(TdbFile file, TdbTable table, uint32_t position) {
    Op op(file, table);
    if (op.status) return op.status;
    FileRec* r = &op.fs.rec;
    StatusCode st = checkWritable(*r);
    if (!st && position >= op.t.count) st = fail(kSrc, __LINE__, kTdbPastEnd);
    // Removing record 0 would move the first keyed record into its place, where no key search
    // would find it.
    if (!st && position == 0) st = fail(kSrc, __LINE__, kTdbBadArgument);
    if (st) return op.finish(st);
    if (op.t.sequential()) {
        st = seqPositional(r, &op.t, position, nullptr, 0, 2);
        return op.finish(st);
    }
    Scratch d, x;
    if (d.status() || x.status()) return op.finish(d.status() ? d.status() : x.status());
    st = readDescriptor(r, op.t, d.get());
    uint16_t e = 0, k = 0;
    if (!st) st = locate(d.get(), descRecords(d.get()), position, &e, &k);
    // d holds the descriptor as read, and x is filled by sortedRemove, which also drops the block
    // if this was its last record and it is not the first.
    if (!st) st = sortedRemove(r, &op.t, d.get(), x.get(), e, k);
    return op.finish(st);
}
