// The block cache, the scratch pool, block allocation and the file header.

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>

#include "log.h"
#include "tdbint.h"
#include "xfer.h"

namespace tdbint {

struct Cache;

struct Slot {
    MemHandle file = nullptr;  // owning TdbFile; null = free
    uint32_t pageStart = 0;
    uint16_t firstValid = 0;
    uint16_t validCount = 0;
    uint8_t dirty = 0;
    uint32_t stamp = 0;
    MemHandle buffer = nullptr;           // the configured slots' page buffers
    std::unique_ptr<uint8_t[]> own;       // the page buffer of a slot the cache grew by
    Cache* cache = nullptr;
    int index = 0;
    int pins = 0;                         // views holding the page in its slot
    std::vector<BlockMemo> memos;         // by block of the page; empty until first asked
};

namespace {

const char kSrc[] = "\\dev\\tdb\\src\\tdbcache.cpp";

constexpr int kMaxSlots = 100;
constexpr int kScratchCount = 5;
constexpr uint32_t kDefaultLargeBudget = 24576;

struct PageKey {
    MemHandle file;
    uint32_t pageStart;
    bool operator==(const PageKey& o) const { return file == o.file && pageStart == o.pageStart; }
};
struct PageKeyHash {
    size_t operator()(const PageKey& k) const {
        return std::hash<const void*>()(k.file) ^ (size_t(k.pageStart) * 0x9E3779B97F4A7C15ull);
    }
};

}  // namespace

struct Cache {
    std::deque<Slot> slots;          // stable addresses while the cache grows
    uint16_t pageBytes = 0;          // buffer size of each slot
    bool growable = false;
    int configured = 0;              // the slots built at start (or creation)
    std::unordered_map<PageKey, int, PageKeyHash> pages;  // taken slots by page
    std::set<int> freeSlots;         // free slots, lowest first
    int recent[2] = {-1, -1};        // the slots found last, tried before the table of pages
    int count() const { return static_cast<int>(slots.size()); }
};

namespace {

void defaultSlots(uint8_t* page, uint8_t* large) {
    if (page) *page = 25;
    if (large) *large = 0;
}
StatusCode defaultMarkInUse(uint16_t*) { return 0; }

struct Engine {
    bool up = false;
    Cache page;
    Cache large;
    bool largeExists = false;
    uint16_t largeBlockSize = 0;
    uint32_t largeBudget = kDefaultLargeBudget;
    uint8_t largeSlotsPreset = 0;  // set by a tool before start-up; 0 = none
    uint8_t largeSlotsConfig = 0;  // from the configuration at start-up; 0 = compute
    uint8_t pageSlotsPreset = 0;
    bool largePreset = false;      // a tool preset the large-block cache: it keeps its size
    uint32_t bound = kTdbDefaultCacheBound;
    uint32_t useCounter = 1;
    uint32_t opMark = 0;
    std::array<MemPtr, kScratchCount> scratch{};
    uint16_t scratchBytes = kSmallPage;
    uint16_t flushLevel = 2;
    bool noReuse = false;
    bool checks = true;
    TdbCacheSlotsFn slotsSource = defaultSlots;
    TdbMarkInUseFn markInUse = defaultMarkInUse;
};

Engine gEngine;
inline Engine& eng() { return gEngine; }

uint16_t blocksPerPage(uint16_t blockSize) { return blockSize <= kSmallPage ? kSmallPage / blockSize : 1; }
Cache& cacheOf(uint16_t blockSize) { return blockSize <= kSmallPage ? eng().page : eng().large; }

// The file number and block size of a slot's owner, read from its handle.
bool ownerOf(MemHandle file, FileNumber* number, uint16_t* blockSize) {
    FileRec r;
    if (fileLoad(file, &r)) return false;
    *number = r.fileNumber;
    *blockSize = r.blockSize;
    return true;
}

uint8_t* slotLock(Slot& s) { return s.own ? s.own.get() : memLockHandle(s.buffer); }
void slotUnlock(Slot& s) {
    if (!s.own) memUnlockHandle(s.buffer);
}

void memosClear(Slot& s) {
    for (BlockMemo& m : s.memos) m.kind = BlockMemo::kNone;
}

StatusCode slotWrite(Slot& s) {
    FileNumber number;
    uint16_t bs;
    if (!ownerOf(s.file, &number, &bs)) return fail(kSrc, __LINE__, kTdbBadArgument);
    uint8_t* buf = slotLock(s);
    if (!buf) return memFail(kSrc, __LINE__);
    StatusCode st = filSeek(&number, static_cast<int32_t>((s.pageStart + s.firstValid) * bs), 0);
    if (!st) st = filWriteExact(&number, buf, static_cast<uint16_t>(s.validCount * bs));
    slotUnlock(s);
    if (st) return st;  // the slot stays dirty: nothing is lost, a later flush tries again
    s.dirty = 0;
    return 0;
}

void slotRelease(Slot& s) {
    if (s.file) {
        s.cache->pages.erase(PageKey{s.file, s.pageStart});
        s.cache->freeSlots.insert(s.index);
    }
    s.file = nullptr;
    s.pageStart = 0;
    s.firstValid = 0;
    s.validCount = 0;
    s.dirty = 0;
    s.stamp = 0;
    memosClear(s);
}

// A new slot with a buffer of the cache's own, when the bound allows one;
// -1 when not (growing is never needed: eviction still works).
int slotGrow(Cache& c) {
    Engine& e = eng();
    const uint64_t held = uint64_t(e.page.count()) * e.page.pageBytes + uint64_t(e.large.count()) * e.large.pageBytes;
    if (held + c.pageBytes > e.bound) return -1;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[c.pageBytes]());
    if (!buf) return -1;
    Slot& s = c.slots.emplace_back();
    s.own = std::move(buf);
    s.cache = &c;
    s.index = c.count() - 1;
    return s.index;
}

void noteRecent(Cache& c, int i) {
    if (c.recent[0] == i) return;
    c.recent[1] = c.recent[0];
    c.recent[0] = i;
}

// Finds the slot of a page, or takes one: the first free slot; else, while
// the file at hand has more pages than the cache has slots and the bound
// allows, a new slot; else the least recently used one (writing its page
// first).  Pages held by a view are not taken.
StatusCode lookup(Cache& c, const FileRec& rec, uint32_t pageStart, int* index, bool* hit) {
    for (int i : c.recent) {
        if (i < 0) continue;
        const Slot& s = c.slots[i];
        if (s.file == rec.self && s.pageStart == pageStart) {
            *index = i;
            *hit = true;
            return 0;
        }
    }
    auto it = c.pages.find(PageKey{rec.self, pageStart});
    if (it != c.pages.end()) {
        *index = it->second;
        *hit = true;
        noteRecent(c, it->second);
        return 0;
    }
    int take = -1;
    bool evict = false;
    if (!c.freeSlots.empty()) {
        take = *c.freeSlots.begin();
    } else {
        const uint16_t per = blocksPerPage(rec.blockSize);
        const uint64_t pagesOfFile = (uint64_t(rec.blocksInUse) + per - 1) / per;
        if (c.growable && uint64_t(c.count()) < pagesOfFile + c.configured) take = slotGrow(c);
    }
    if (take < 0) {
        int lru = -1;
        int lruOld = -1;  // the least recently used slot not touched by this operation
        for (int i = 0; i < c.count(); ++i) {
            const Slot& s = c.slots[i];
            if (s.pins) continue;
            if (lru < 0 || s.stamp <= c.slots[lru].stamp) lru = i;
            if (s.stamp < eng().opMark && (lruOld < 0 || s.stamp <= c.slots[lruOld].stamp)) lruOld = i;
        }
        take = lruOld >= 0 ? lruOld : lru;
        evict = true;
    }
    if (take < 0) return fail(kSrc, __LINE__, kTdbPoolEmpty);
    Slot& s = c.slots[take];
    if (evict && s.dirty) {
        StatusCode st = slotWrite(s);
        if (st) return st;  // the victim keeps its page
    }
    slotRelease(s);
    c.freeSlots.erase(take);
    c.pages.emplace(PageKey{rec.self, pageStart}, take);
    s.file = rec.self;
    s.pageStart = pageStart;
    noteRecent(c, take);
    *index = take;
    *hit = false;
    return 0;
}

// Reads the slot's whole page from the file into its buffer, keeping the
// dirty blocks it held at their place; the part of the page the file did not
// fill is zeroed.  On a failed read the slot is as it was.  *got receives the
// whole blocks read.
StatusCode slotRefill(Slot& s, FileRec* rec, uint8_t* buf, uint16_t* got) {
    const uint16_t bs = rec->blockSize;
    const uint16_t per = blocksPerPage(bs);
    const size_t heldBytes = size_t(s.validCount) * bs;
    // A page held by a view keeps its blocks whatever the read gives.
    const bool keep = s.validCount && (s.dirty || s.pins);
    Scratch saved;
    if (keep) {
        if (saved.status()) return saved.status();
        std::memcpy(saved.get(), buf, heldBytes);
    }
    memosClear(s);
    uint16_t n = 0;
    StatusCode st = filSeek(&rec->fileNumber, static_cast<int32_t>(s.pageStart * bs), 0);
    if (!st) st = filRead(&rec->fileNumber, buf, static_cast<uint16_t>(per * bs), &n);
    if (st) {
        if (keep) std::memcpy(buf, saved.get(), heldBytes);
        else slotRelease(s);
        return st;
    }
    const uint16_t whole = static_cast<uint16_t>(n / bs);
    std::memset(buf + size_t(whole) * bs, 0, size_t(per - whole) * bs);
    uint16_t count = whole;
    if (keep) {
        std::memcpy(buf + size_t(s.firstValid) * bs, saved.get(), heldBytes);
        count = std::max<uint16_t>(count, static_cast<uint16_t>(s.firstValid + s.validCount));
    }
    s.firstValid = 0;
    s.validCount = count;
    *got = whole;
    return 0;
}

}  // namespace

// ---- failure reporting ----------------------------------------------------------------------------
StatusCode fail(const char* src, int line, StatusCode st) { return logErrorAt(src, line)(st, nullptr); }
StatusCode memFail(const char* src, int line) {
    StatusCode st = memError();
    return logErrorAt(src, line)(st ? st : 108, nullptr);
}

bool checksOn() { return eng().checks; }
uint16_t flushLevel() { return eng().flushLevel; }
void opBegin() { eng().opMark = eng().useCounter + 1; }

// ---- heads -------------------------------------------------------------------------------------------
BlockHead headGet(const uint8_t* b) {
    BlockHead h;
    h.owner = get32(b);
    h.next = get32(b + 4);
    h.used = get16(b + 8);
    h.reserved = b[10];
    h.kind = b[11];
    return h;
}

void headPut(uint8_t* b, const BlockHead& h) {
    put32(b, h.owner);
    put32(b + 4, h.next);
    put16(b + 8, h.used);
    b[10] = h.reserved;
    b[11] = h.kind;
}

StatusCode blockCheck(const uint8_t* block, uint8_t kind, uint32_t owner) {
    if (!eng().checks) return 0;
    BlockHead h = headGet(block);
    if (h.kind != kind || h.owner != owner) return fail(kSrc, __LINE__, kTdbBadBlock);
    return 0;
}

// ---- file record --------------------------------------------------------------------------------------
namespace {
// The record's fields one after the other, little-endian, as the memory
// transfer routines lay them out; the handle itself is known from where the
// record lies and is stored as 0.
void fileDecode(const uint8_t* p, FileRec* r) {
    r->blockSize = get16(p + 4);
    r->objectCount = get32(p + 6);
    r->blocksInUse = get32(p + 10);
    r->bitmapBlocks = get16(p + 14);
    r->root = get32(p + 16);
    r->fileNumber = get16(p + 20);
    r->openMode = p[22];
    r->reserved = p[23];
    r->dirty = p[24];
}
void fileEncodeTo(uint8_t* p, const FileRec& r) {
    put32(p, 0);
    put16(p + 4, r.blockSize);
    put32(p + 6, r.objectCount);
    put32(p + 10, r.blocksInUse);
    put16(p + 14, r.bitmapBlocks);
    put32(p + 16, r.root);
    put16(p + 20, r.fileNumber);
    p[22] = r.openMode;
    p[23] = r.reserved;
    p[24] = r.dirty;
}
}  // namespace

StatusCode fileLoad(TdbFile file, FileRec* rec) {
    if (!file) return fail(kSrc, __LINE__, kTdbBadArgument);
    if (memGetHandleSize(file) != kFileRecSize) return fail(kSrc, __LINE__, kTdbBadArgument);
    uint8_t* p = memLockHandle(file);
    if (!p) return memFail(kSrc, __LINE__);
    fileDecode(p, rec);
    memUnlockHandle(file);
    rec->self = file;
    if (rec->blockSize < 64 || rec->blockSize > kTdbMaxBlockSize) return fail(kSrc, __LINE__, kTdbBadArgument);
    return 0;
}

void fileEncode(const FileRec& rec) {
    uint8_t* p = memLockHandle(rec.self);
    if (!p) return;
    fileEncodeTo(p, rec);
    memUnlockHandle(rec.self);
}

StatusCode fileStore(FileRec* rec) {
    StatusCode st = 0;
    if (rec->dirty) st = headerWrite(rec);  // the flag stays set when the write fails
    fileEncode(*rec);
    return st;
}

FileScope::FileScope(TdbFile file) {
    opBegin();
    status = fileLoad(file, &rec);
    loaded = status == 0;
}
FileScope::~FileScope() {
    if (loaded) fileEncode(rec);
}
StatusCode FileScope::finish(StatusCode st) {
    if (!loaded) return st;
    StatusCode s2 = (rec.openMode & 2) ? fileStore(&rec) : 0;
    if (s2 || !(rec.openMode & 2)) fileEncode(rec);
    loaded = false;  // stored
    return st ? st : s2;
}

StatusCode headerWrite(FileRec* rec) {
    Scratch s(true);
    if (s.status()) return s.status();
    XferCursor c = xferCursor(s.get(), rec->blockSize);
    uint16_t version = kTdbVersion;
    xferMem16(&c, &version, kXferWrite);
    xferMem16(&c, &rec->blockSize, kXferWrite);
    xferMem32(&c, &rec->objectCount, kXferWrite);
    xferMem32(&c, &rec->blocksInUse, kXferWrite);
    xferMem16(&c, &rec->bitmapBlocks, kXferWrite);
    xferMem32(&c, &rec->root, kXferWrite);
    StatusCode st = blockWrite(rec, 0, s.get());
    if (!st) rec->dirty = 0;
    return st;
}

// ---- capacity ----------------------------------------------------------------------------------------
uint32_t capacity(const FileRec& rec) {
    uint64_t bits = uint64_t(rec.bitmapBlocks) * rec.blockSize * 8;
    // The file manager seeks with signed 32-bit offsets.
    uint64_t addressable = 0x7FFFFFFFull / rec.blockSize;
    return static_cast<uint32_t>(std::min(bits, addressable));
}

bool isDataBlock(const FileRec& rec, uint32_t n) { return n > rec.bitmapBlocks && n < rec.blocksInUse; }

// ---- block reads and writes ---------------------------------------------------------------------------
// The cache page that holds block n, locked: its slot, its buffer, whether it
// was already cached, and the block's place in the page.
struct PageAt {
    Engine* e = nullptr;
    Slot* s = nullptr;
    uint8_t* buf = nullptr;
    bool hit = false;
    uint16_t bs = 0, rel = 0;
};

StatusCode pageAt(FileRec* rec, uint32_t n, PageAt* p) {
    p->e = &eng();
    p->bs = rec->blockSize;
    Cache& c = cacheOf(p->bs);
    if (!c.count()) return fail(kSrc, __LINE__, kTdbBadArgument);
    ++p->e->useCounter;
    const uint16_t per = blocksPerPage(p->bs);
    const uint32_t pageStart = n / per * per;
    p->rel = static_cast<uint16_t>(n - pageStart);
    int idx = 0;
    StatusCode st = lookup(c, *rec, pageStart, &idx, &p->hit);
    if (st) return st;
    p->s = &c.slots[idx];
    p->buf = slotLock(*p->s);
    if (!p->buf) {
        if (!p->hit) slotRelease(*p->s);
        return memFail(kSrc, __LINE__);
    }
    return 0;
}

// Brings block n into its page and leaves the page locked in *page.
StatusCode readAt(FileRec* rec, uint32_t n, uint8_t* out, PageAt* pageOut) {
    PageAt& page = *pageOut;
    StatusCode st = pageAt(rec, n, &page);
    if (st) return st;
    Engine& e = *page.e;
    Slot& s = *page.s;
    uint8_t* buf = page.buf;
    const bool hit = page.hit;
    const uint16_t bs = page.bs, rel = page.rel;
    if (!hit) {
        s.firstValid = 0;
        s.validCount = 0;
        s.dirty = 0;
    }
    if (!hit || rel < s.firstValid || rel >= s.firstValid + s.validCount) {
        uint16_t got = 0;
        st = slotRefill(s, rec, buf, &got);
        if (!st && (s.validCount == 0 || rel >= s.validCount)) {
            if (!s.dirty && !s.pins) slotRelease(s);
            st = fail(kSrc, __LINE__, kTdbMalformed);
        }
        if (st) {
            slotUnlock(s);
            return st;
        }
    }
    if (out) std::memcpy(out, buf + size_t(rel - s.firstValid) * bs, bs);
    s.stamp = e.useCounter;
    return 0;
}

StatusCode blockRead(FileRec* rec, uint32_t n, uint8_t* out) {
    PageAt page;
    StatusCode st = readAt(rec, n, out, &page);
    if (!st) slotUnlock(*page.s);
    return st;
}

StatusCode blockView(FileRec* rec, uint32_t n, BlockView* v) {
    v->release();
    PageAt page;
    StatusCode st = readAt(rec, n, nullptr, &page);
    if (st) return st;
    ++page.s->pins;
    v->slot_ = page.s;
    v->base_ = page.buf;
    v->rel_ = page.rel;
    v->bs_ = page.bs;
    return 0;
}

const uint8_t* BlockView::data() const { return base_ + size_t(rel_ - slot_->firstValid) * bs_; }

BlockMemo& BlockView::memo() {
    const uint16_t per = blocksPerPage(bs_);
    if (slot_->memos.size() < per) slot_->memos.resize(per);
    return slot_->memos[rel_];
}

void BlockView::release() {
    if (!slot_) return;
    --slot_->pins;
    slotUnlock(*slot_);
    slot_ = nullptr;
}

StatusCode blockEdit(FileRec* rec, BlockView* v, uint8_t** bytes) {
    *bytes = nullptr;
    if (!(rec->openMode & 2)) return fail(kSrc, __LINE__, kTdbReadOnly);
    Engine& e = eng();
    ++e.useCounter;
    v->slot_->dirty = 1;
    v->slot_->stamp = e.useCounter;
    *bytes = const_cast<uint8_t*>(v->data());
    return 0;
}

StatusCode writePair(FileRec* rec, uint32_t first, const uint8_t* firstData, uint32_t second,
                     const uint8_t* secondData) {
    // Both blocks are brought into the cache first (this may evict, and so
    // fail, while nothing has changed yet); the two writes are then hits,
    // which cannot fail, so the pair changes together.
    StatusCode st = blockRead(rec, second, nullptr);
    if (!st) st = blockRead(rec, first, nullptr);
    if (!st) st = blockWrite(rec, first, firstData);
    if (!st) st = blockWrite(rec, second, secondData);
    return st;
}

StatusCode blockWrite(FileRec* rec, uint32_t n, const uint8_t* data) {
    if (!(rec->openMode & 2)) return fail(kSrc, __LINE__, kTdbReadOnly);
    PageAt page;
    StatusCode st = pageAt(rec, n, &page);
    if (st) return st;
    Engine& e = *page.e;
    Slot& s = *page.s;
    uint8_t* buf = page.buf;
    const bool hit = page.hit;
    const uint16_t bs = page.bs, rel = page.rel;
    if (s.memos.size() > rel) s.memos[rel].kind = BlockMemo::kNone;
    if (!hit) {
        std::memcpy(buf, data, bs);
        s.firstValid = rel;
        s.validCount = 1;
    } else if (rel >= s.firstValid && rel <= s.firstValid + s.validCount) {
        std::memcpy(buf + size_t(rel - s.firstValid) * bs, data, bs);
        if (rel == s.firstValid + s.validCount) ++s.validCount;
    } else if (rel + 1 == s.firstValid) {
        std::memmove(buf + bs, buf, size_t(s.validCount) * bs);
        std::memcpy(buf, data, bs);
        --s.firstValid;
        ++s.validCount;
    } else {
        uint16_t got = 0;
        st = slotRefill(s, rec, buf, &got);
        if (st) {
            slotUnlock(s);
            return st;
        }
        std::memcpy(buf + size_t(rel) * bs, data, bs);
        s.validCount = std::max<uint16_t>(s.validCount, static_cast<uint16_t>(rel + 1));
    }
    s.dirty = 1;
    s.stamp = e.useCounter;
    slotUnlock(s);
    return 0;
}

// ---- allocation ----------------------------------------------------------------------------------------
StatusCode blockAlloc(FileRec* rec, uint32_t* out) {
    *out = 0;
    const uint16_t bs = rec->blockSize;
    if (!eng().noReuse) {
        Scratch s;
        if (s.status()) return s.status();
        for (uint32_t i = 1; i <= rec->bitmapBlocks; ++i) {
            StatusCode st = blockRead(rec, i, s.get());
            if (st) return st;
            uint8_t* b = s.get();
            for (uint16_t k = 0; k < bs; ++k) {
                if (b[k] == 0xFF) continue;
                int j = 0;
                while (b[k] & (1u << j)) ++j;
                uint32_t n = (i - 1) * uint32_t(bs) * 8 + uint32_t(k) * 8 + uint32_t(j);
                // A clear bit for the header, the bitmap or a block never
                // handed out is damage: giving it away would overwrite it.
                if (!isDataBlock(*rec, n)) return fail(kSrc, __LINE__, kTdbBadBlock);
                b[k] = static_cast<uint8_t>(b[k] | (1u << j));
                st = blockWrite(rec, i, b);
                if (st) return st;
                *out = n;
                return 0;
            }
            if (uint64_t(i) * bs * 8 >= rec->blocksInUse) break;
        }
    }
    if (rec->blocksInUse >= capacity(*rec)) return fail(kSrc, __LINE__, kTdbFull);
    *out = rec->blocksInUse++;
    rec->dirty = 1;
    return 0;
}

StatusCode blockFree(FileRec* rec, uint32_t n) {
    const uint16_t bs = rec->blockSize;
    if (n >= capacity(*rec)) return fail(kSrc, __LINE__, kTdbPastEnd);
    // Only data blocks are ever freed; a number naming the header, the bitmap
    // or a block never handed out comes from a damaged table or chain.
    if (!isDataBlock(*rec, n)) return fail(kSrc, __LINE__, kTdbBadBlock);
    Scratch s(true);
    if (s.status()) return s.status();
    const uint32_t mapBlock = (n / 8) / bs + 1;
    const uint16_t byte = static_cast<uint16_t>((n / 8) % bs);
    const uint8_t bit = static_cast<uint8_t>(1u << (n % 8));
    StatusCode st = blockRead(rec, mapBlock, s.get());
    if (st) return st;
    if (!(s.get()[byte] & bit)) return fail(kSrc, __LINE__, kTdbBadBlock);  // freed twice
    s.zero();
    st = blockWrite(rec, n, s.get());
    if (!st) st = blockRead(rec, mapBlock, s.get());
    if (st) return st;
    s.get()[byte] = static_cast<uint8_t>(s.get()[byte] & ~bit);
    return blockWrite(rec, mapBlock, s.get());
}

// ---- flushing ----------------------------------------------------------------------------------------------
StatusCode cacheFlush(FileRec* rec, bool release) {
    Engine& e = eng();
    StatusCode first = 0;
    for (Cache* c : {&e.page, &e.large}) {
        for (int i = 0; i < c->count() && !first; ++i) {
            Slot& s = c->slots[i];
            if (s.file && s.dirty) first = slotWrite(s);
        }
    }
    if (release && rec) cacheDrop(rec->self);
    return first;
}

void cacheDrop(MemHandle file) {
    Engine& e = eng();
    for (Cache* c : {&e.page, &e.large})
        for (Slot& s : c->slots)
            if (s.file == file) slotRelease(s);
}

// ---- caches -------------------------------------------------------------------------------------------------
namespace {
void cacheFree(Cache& c) {
    for (Slot& s : c.slots)
        if (s.buffer) memDisposeHandle(s.buffer);
    c.slots.clear();
    c.pages.clear();
    c.freeSlots.clear();
    c.recent[0] = c.recent[1] = -1;
    c.configured = 0;
    c.growable = false;
}

StatusCode cacheBuild(Cache& c, int count, uint16_t pageBytes, bool growable) {
    cacheFree(c);
    c.pageBytes = pageBytes;
    for (int i = 0; i < count; ++i) {
        MemHandle h = memNewHandleClear(static_cast<int16_t>(pageBytes));
        if (!h) {
            StatusCode st = memFail(kSrc, __LINE__);
            cacheFree(c);
            return st;
        }
        Slot& s = c.slots.emplace_back();
        s.buffer = h;
        s.cache = &c;
        s.index = i;
        c.freeSlots.insert(i);
    }
    c.configured = count;
    c.growable = growable;
    return 0;
}

void scratchFreeAll() {
    for (MemPtr& p : eng().scratch) {
        if (p) memDisposePtr(p);
        p = nullptr;
    }
}

StatusCode scratchBuild(uint16_t size) {
    scratchFreeAll();
    for (MemPtr& p : eng().scratch) {
        p = memNewPtrClear(static_cast<int16_t>(size));
        if (!p) {
            StatusCode st = memFail(kSrc, __LINE__);
            scratchFreeAll();
            return st;
        }
    }
    eng().scratchBytes = size;
    return 0;
}
}  // namespace

StatusCode cacheFor(uint16_t blockSize) {
    Engine& e = eng();
    if (!e.up) return fail(kSrc, __LINE__, kTdbBadArgument);
    if (blockSize <= kSmallPage) return 0;
    if (e.largeExists) return blockSize == e.largeBlockSize ? 0 : fail(kSrc, __LINE__, kTdbSecondLargeSize);
    const uint8_t preset = e.largeSlotsPreset ? e.largeSlotsPreset : e.largeSlotsConfig;
    int count = preset ? preset : static_cast<int>(std::max<uint32_t>(4, e.largeBudget / blockSize));
    count = std::min(count, kMaxSlots);
    // As in the page cache, the two blocks of one change must fit together.
    count = std::max(count, 2);
    StatusCode st = cacheBuild(e.large, count, blockSize, !e.largePreset);
    if (st) return st;
    if (blockSize > e.scratchBytes) {
        // No block operation is in progress here, so every buffer is in the pool.
        st = scratchBuild(blockSize);
        if (st) {
            cacheFree(e.large);
            scratchBuild(kSmallPage);
            return st;
        }
    }
    e.largeExists = true;
    e.largeBlockSize = blockSize;
    return 0;
}

// ---- scratch pool ----------------------------------------------------------------------------------------------
StatusCode scratchTake(uint8_t** out, bool zero) {
    *out = nullptr;
    for (MemPtr& p : eng().scratch) {
        if (!p) continue;
        *out = p;
        p = nullptr;
        if (zero) std::memset(*out, 0, eng().scratchBytes);
        return 0;
    }
    return fail(kSrc, __LINE__, kTdbPoolEmpty);
}

StatusCode scratchGive(uint8_t* buffer) {
    if (!buffer) return 0;
    for (MemPtr& p : eng().scratch) {
        if (p) continue;
        p = buffer;
        return 0;
    }
    return fail(kSrc, __LINE__, kTdbPoolFull);
}

uint16_t scratchSize() { return eng().scratchBytes; }

CacheStats cacheStats() {
    Engine& e = eng();
    CacheStats s;
    s.pageSlots = e.page.count();
    s.largeSlots = e.large.count();
    s.largeBlockSize = e.largeBlockSize;
    for (MemPtr p : e.scratch) s.scratchFree += p != nullptr;
    for (Cache* c : {&e.page, &e.large})
        for (const Slot& slot : c->slots) s.dirtySlots += slot.dirty;
    return s;
}

StatusCode markInUse(FileNumber* number) { return eng().markInUse(number); }

}  // namespace tdbint

using namespace tdbint;

// ---- engine entry points ------------------------------------------------------------------------------------------
StatusCode tdbInit() {
    Engine& e = eng();
    if (e.up) return 0;
    uint8_t pageSlots = 25, largeSlots = 0;
    e.slotsSource(&pageSlots, &largeSlots);
    if (e.pageSlotsPreset) pageSlots = e.pageSlotsPreset;
    if (pageSlots < 1 || pageSlots > kMaxSlots) pageSlots = 25;
    // The two blocks of one change must fit in the cache together.
    if (pageSlots < 2) pageSlots = 2;
    e.largeSlotsConfig = largeSlots <= kMaxSlots ? largeSlots : 0;
    StatusCode st = cacheBuild(e.page, pageSlots, kSmallPage, !e.pageSlotsPreset);
    if (st) return st;
    st = scratchBuild(kSmallPage);
    if (st) {
        cacheFree(e.page);
        return st;
    }
    e.useCounter = 1;
    e.up = true;
    return 0;
}

StatusCode tdbTerm() {
    Engine& e = eng();
    if (!e.up) return 0;
    StatusCode st = cacheFlush(nullptr, false);
    cacheFree(e.page);
    cacheFree(e.large);
    scratchFreeAll();
    e.largeExists = false;
    e.largeBlockSize = 0;
    e.scratchBytes = kSmallPage;
    e.up = false;
    return st;
}

StatusCode tdbSetFlushLevel(uint16_t level) {
    eng().flushLevel = level;
    return 0;
}

void tdbSetNoReuse(uint8_t flag) { eng().noReuse = flag != 0; }

bool tdbSetIntegrityChecks(bool on) {
    bool old = eng().checks;
    eng().checks = on;
    return old;
}

void tdbPresetCache(uint8_t pageSlots, uint32_t largeBudget, uint8_t largeSlots) {
    Engine& e = eng();
    e.pageSlotsPreset = std::min<uint8_t>(pageSlots, kMaxSlots);
    e.largeBudget = largeBudget ? largeBudget : kDefaultLargeBudget;
    e.largeSlotsPreset = std::min<uint8_t>(largeSlots, kMaxSlots);
    e.largePreset = largeBudget || largeSlots;
}

uint32_t tdbSetCacheBound(uint32_t bytes) {
    const uint32_t old = eng().bound;
    eng().bound = bytes;
    return old;
}

void tdbSetCacheSlotsSource(TdbCacheSlotsFn fn) { eng().slotsSource = fn ? fn : defaultSlots; }
void tdbSetMarkInUse(TdbMarkInUseFn fn) { eng().markInUse = fn ? fn : defaultMarkInUse; }
