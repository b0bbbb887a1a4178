// Blobs, and the block chains that also hold sequential-table contents.
//
// A rewrite gathers and checks the old chain and allocates every block it
// will need before it writes anything; the blocks are then written last
// first, so the first block, which names the chain, changes last.  A
// rewrite that fails for want of room leaves the old content whole.

#include <array>

#include "log.h"
#include "tdbint.h"

using namespace tdbint;

namespace {

// Spreads a byte string of known length over a chain of file blocks and builds the blob operations
// on top of that. The first block holds the total length and the start of the content; each later
// block holds the next piece and names the first as its owner. Entry points load the file record
// through a FileScope, check arguments and mode, call the chain functions and return through
// finish, which writes a changed header back. A blob's number is that of its first block, so it
// survives a rewrite.
const char kSrc[] = "\\dev\\tdb\\src\\tdbblob.cpp";
// Keeps the low 28 bits of a blob number as the block number; the top four bits are dropped before
// use.
constexpr uint32_t kNumberMask = 0x0FFFFFFF;
// The longest chain: 32760 bytes in blocks of 64 (50 bytes in the first, 52 in the others).
constexpr size_t kMaxChain = 640;

uint8_t nextKindOf(uint8_t firstKind) { return firstKind == kKindSeqFirst ? kKindSeqNext : kKindBlobNext; }

// The first block loses 14 bytes to the head and the length word, the others 12 to the head alone.
// With blocks of 64, 50 bytes take one block, 51 take two and 103 take three. Length 0 still takes
// one block, since that block records the length.
uint32_t blocksFor(uint16_t bs, uint16_t length) {
    const uint32_t firstRoom = bs - 14u;
    if (length <= firstRoom) return 1;
    const uint32_t room = bs - 12u;
    return 1 + (length - firstRoom + room - 1) / room;
}

}  // namespace

namespace tdbint {

// Serves both new and existing chains: oldSecond is the block after the first, or 0 if there is
// none, and existing says whether the first block already has content. Old blocks are reused in
// order, missing ones allocated and surplus ones freed. The caller must already have checked that
// first belongs to it.
StatusCode chainWrite(FileRec* rec, uint32_t first, uint32_t oldSecond, const uint8_t* data, uint16_t length,
                      uint8_t firstKind, bool existing) {
    const uint16_t bs = rec->blockSize;
    const uint8_t nextKind = nextKindOf(firstKind);
    Scratch b;
    if (b.status()) return b.status();
    std::array<uint32_t, kMaxChain> chain{};
    chain[0] = first;
    size_t old = 1;
    // Gather and check the old chain before anything changes.
    for (uint32_t n = oldSecond; n;) {
        // The count limit keeps the index inside the array and also ends the walk if damaged links
        // form a loop.
        if (old >= kMaxChain || !isDataBlock(*rec, n)) return fail(kSrc, __LINE__, kTdbMalformed);
        StatusCode st = blockRead(rec, n, b.get());
        if (st) return st;
        const BlockHead h = headGet(b.get());
        // Tested even with integrity checks off, because these blocks are about to be overwritten
        // or freed.
        if (h.owner != first || h.kind != nextKind) return fail(kSrc, __LINE__, kTdbMalformed);
        chain[old++] = n;
        n = h.next;
    }
    const size_t need = blocksFor(bs, length);
    if (need > kMaxChain) return fail(kSrc, __LINE__, kTdbTooLong);
    for (size_t i = old; i < need; ++i) {
        StatusCode st = blockAlloc(rec, &chain[i]);
        if (st) {
            for (size_t j = old; j < i; ++j) blockFree(rec, chain[j]);  // best effort
            return st;
        }
    }
    // The old blocks are brought into the cache again, so that their writes
    // below are hits while the cache can hold them all.
    for (size_t i = existing ? 0 : 1; i < old && i < need; ++i) {
        StatusCode st = blockRead(rec, chain[i], nullptr);
        if (st) {
            for (size_t j = old; j < need; ++j) blockFree(rec, chain[j]);
            return st;
        }
    }
    for (size_t i = need; i-- > 0;) {
        b.zero();
        uint8_t* p = b.get();
        // With blocks of 64, pieces start at content offsets 0, 50, 102 and so on.
        const uint32_t start = i == 0 ? 0 : (bs - 14u) + uint32_t(i - 1) * (bs - 12u);
        const uint16_t dataStart = i == 0 ? 14 : 12;
        const uint32_t piece = std::min<uint32_t>(bs - dataStart, length - start);
        if (i == 0) put16(p + 12, length);
        if (piece) std::memcpy(p + dataStart, data + start, piece);
        const uint32_t next = i + 1 < need ? chain[i + 1] : 0;
        // The used count includes the head, so a last block holding 18 bytes records 30. The next
        // number is already known because the whole chain was allocated beforehand.
        headPut(p, BlockHead{first, next, static_cast<uint16_t>(dataStart + piece), 0, i == 0 ? firstKind : nextKind});
        StatusCode st = blockWrite(rec, chain[i], p);
        if (st) {
            // Nothing names the new blocks yet unless the first block was written.
            for (size_t j = old; j < need && i >= old; ++j) blockFree(rec, chain[j]);
            return st;
        }
    }
    // The surplus of the old chain is no longer named by anything.
    for (size_t i = need; i < old; ++i) {
        StatusCode st = blockFree(rec, chain[i]);
        if (st) return st;
    }
    return 0;
}

// Copies at most want bytes but always reports the full length in total, so a short buffer
// receives the beginning of the content with status 0.
StatusCode chainRead(FileRec* rec, uint32_t first, uint8_t nextKind, uint8_t* out, uint16_t want, uint16_t* total) {
    const uint16_t bs = rec->blockSize;
    Scratch b;
    if (b.status()) return b.status();
    StatusCode st = blockRead(rec, first, b.get());
    if (st) return st;
    const uint16_t length = get16(b.get() + 12);
    if (length > kTdbMaxContent) return fail(kSrc, __LINE__, kTdbMalformed);
    *total = length;
    if (want > length) want = length;
    uint32_t accounted = 0, copied = 0;
    uint16_t dataStart = 14;
    for (size_t blocks = 1;; ++blocks) {
        const BlockHead h = headGet(b.get());
        const uint32_t share = std::min<uint32_t>(bs - dataStart, length - accounted);
        // Every block but the last must be full. For 120 bytes in blocks of 64 the shares are 50,
        // 52 and 18, and the used counts 64, 64 and 30.
        if (h.used != dataStart + share) return fail(kSrc, __LINE__, kTdbMalformed);
        const uint32_t n = std::min<uint32_t>(share, want - copied);
        if (n) std::memcpy(out + copied, b.get() + dataStart, n);
        copied += n;
        accounted += share;
        // A short read stops once the buffer is full, leaving the rest of the chain unread; a
        // complete read goes on until the whole length is accounted for.
        if (copied >= want && (accounted >= length || want < length)) return 0;
        if (!h.next || blocks >= kMaxChain || !isDataBlock(*rec, h.next)) return fail(kSrc, __LINE__, kTdbMalformed);
        st = blockRead(rec, h.next, b.get());
        if (st) return st;
        const BlockHead nh = headGet(b.get());
        if (nh.owner != first || nh.kind != nextKind) return fail(kSrc, __LINE__, kTdbMalformed);
        dataStart = 12;
    }
}

StatusCode chainFree(FileRec* rec, uint32_t first) {
    Scratch b;
    if (b.status()) return b.status();
    uint32_t n = first;
    for (size_t blocks = 0; n; ++blocks) {
        if (blocks >= kMaxChain || !isDataBlock(*rec, n)) return fail(kSrc, __LINE__, kTdbMalformed);
        StatusCode st = blockRead(rec, n, b.get());
        if (st) return st;
        // The head is copied out before the free, because blockFree zeroes the block and the link
        // to the next one would be lost.
        const BlockHead h = headGet(b.get());
        if (n != first && h.owner != first) return fail(kSrc, __LINE__, kTdbMalformed);  // not ours: leave it
        st = blockFree(rec, n);
        if (st) return st;
        n = h.next;
    }
    return 0;
}

// On success the caller owns the new handle; on failure it is disposed of here and content stays
// null.
StatusCode chainLoad(FileRec* rec, uint32_t first, uint8_t firstKind, MemHandle* content) {
    *content = nullptr;
    Scratch b;
    if (b.status()) return b.status();
    if (!isDataBlock(*rec, first)) return fail(kSrc, __LINE__, kTdbNotObject);
    StatusCode st = blockRead(rec, first, b.get());
    if (st) return st;
    const BlockHead h = headGet(b.get());
    if (checksOn() && (h.kind != firstKind || h.owner != first)) return fail(kSrc, __LINE__, kTdbNotObject);
    const uint16_t length = get16(b.get() + 12);
    if (length > kTdbMaxContent) return fail(kSrc, __LINE__, kTdbMalformed);
    // The limit checked above, 32760, keeps the length within int16_t, so the cast cannot turn it
    // negative.
    MemHandle m = memNewHandle(static_cast<int16_t>(length));
    if (!m) return memFail(kSrc, __LINE__);
    uint8_t* p = memLockHandle(m);
    uint16_t total = 0;
    st = p ? chainRead(rec, first, nextKindOf(firstKind), p, length, &total) : memFail(kSrc, __LINE__);
    memUnlockHandle(m);
    if (st) {
        memDisposeHandle(m);
        return st;
    }
    *content = m;
    return 0;
}

}  // namespace tdbint

namespace {

// A blob's first block, checked for a change: always, since writing over a
// block that is not a blob would destroy what it holds.
StatusCode blobFirst(FileRec* rec, uint32_t number, uint32_t* second) {
    if (!isDataBlock(*rec, number)) return fail(kSrc, __LINE__, kTdbNotObject);
    Scratch b;
    if (b.status()) return b.status();
    StatusCode st = blockRead(rec, number, b.get());
    if (st) return st;
    const BlockHead h = headGet(b.get());
    if (h.kind != kKindBlobFirst || h.owner != number) return fail(kSrc, __LINE__, kTdbNotObject);
    if (second) *second = h.next;
    return 0;
}

}  // namespace

StatusCode tdbCreateBlob(TdbFile file, uint16_t length, const void* data, uint32_t* blobNumber) {
    if (blobNumber) *blobNumber = 0;
    if (length > kTdbMaxContent) return fail(kSrc, __LINE__, kTdbTooLong);
    FileScope fs(file);
    if (fs.status) return fs.status;
    if (!blobNumber || (length && !data)) return fs.finish(fail(kSrc, __LINE__, kTdbBadArgument));
    // Bit 2 is the write permission: mode 3 has it, mode 1 does not.
    if (!(fs.rec.openMode & 2)) return fs.finish(fail(kSrc, __LINE__, kTdbReadOnly));
    uint32_t first = 0;
    StatusCode st = blockAlloc(&fs.rec, &first);
    if (st) return fs.finish(st);
    st = chainWrite(&fs.rec, first, 0, static_cast<const uint8_t*>(data), length, kKindBlobFirst, false);
    if (st) {
        blockFree(&fs.rec, first);  // best effort: nothing names it
        return fs.finish(st);
    }
    // Counted only once the content is written; the dirty flag makes finish write the header.
    ++fs.rec.objectCount;
    fs.rec.dirty = 1;
    *blobNumber = first;
    return fs.finish(0);
}

StatusCode tdbReadBlob(TdbFile file, uint32_t blobNumber, MemHandle* content) {
    if (content) *content = nullptr;
    FileScope fs(file);
    if (fs.status) return fs.status;
    if (!content) return fs.finish(fail(kSrc, __LINE__, kTdbBadArgument));
    return fs.finish(chainLoad(&fs.rec, blobNumber & kNumberMask, kKindBlobFirst, content));
}

// A bufferSize of 0 with a null buffer is allowed and asks for the length alone.
StatusCode tdbReadBlobInto(TdbFile file, uint32_t blobNumber, uint16_t bufferSize, uint16_t* length, void* buffer) {
    if (length) *length = 0;
    FileScope fs(file);
    if (fs.status) return fs.status;
    const uint32_t first = blobNumber & kNumberMask;
    if (bufferSize && !buffer) return fs.finish(fail(kSrc, __LINE__, kTdbBadArgument));
    if (!isDataBlock(fs.rec, first)) return fs.finish(fail(kSrc, __LINE__, kTdbNotObject));
    Scratch b;
    StatusCode st = b.status();
    if (!st) st = blockRead(&fs.rec, first, b.get());
    if (st) return fs.finish(st);
    const BlockHead h = headGet(b.get());
    if (checksOn() && (h.kind != kKindBlobFirst || h.owner != first)) return fs.finish(fail(kSrc, __LINE__, kTdbNotObject));
    uint16_t total = 0;
    st = chainRead(&fs.rec, first, kKindBlobNext, static_cast<uint8_t*>(buffer), bufferSize, &total);
    if (!st && length) *length = total;
    return fs.finish(st);
}

StatusCode tdbRewriteBlob(TdbFile file, uint32_t blobNumber, uint16_t length, const void* data) {
    if (length > kTdbMaxContent) return fail(kSrc, __LINE__, kTdbTooLong);
    FileScope fs(file);
    if (fs.status) return fs.status;
    if (length && !data) return fs.finish(fail(kSrc, __LINE__, kTdbBadArgument));
    if (!(fs.rec.openMode & 2)) return fs.finish(fail(kSrc, __LINE__, kTdbReadOnly));
    const uint32_t first = blobNumber & kNumberMask;
    uint32_t second = 0;
    StatusCode st = blobFirst(&fs.rec, first, &second);
    // The object count is left alone, as the blob keeps its first block and its number.
    if (!st) st = chainWrite(&fs.rec, first, second, static_cast<const uint8_t*>(data), length, kKindBlobFirst, true);
    return fs.finish(st);
}

StatusCode tdbDeleteBlob(TdbFile file, uint32_t blobNumber) {
    FileScope fs(file);
    if (fs.status) return fs.status;
    if (!(fs.rec.openMode & 2)) return fs.finish(fail(kSrc, __LINE__, kTdbReadOnly));
    const uint32_t first = blobNumber & kNumberMask;
    StatusCode st = blobFirst(&fs.rec, first, nullptr);
    if (!st) st = chainFree(&fs.rec, first);
    if (!st) {
        // The test keeps a count of 0 from wrapping round to the largest value.
        if (fs.rec.objectCount) --fs.rec.objectCount;
        fs.rec.dirty = 1;
    }
    return fs.finish(st);
}
