// The stream form of a list (ListStream; layout in lst.h).
//
// Fixed-size elements of most types take another size on the stream than in
// memory (a type-18 record is 32 bytes in memory and 14 on the stream), so the
// block size and the element size fields are adjusted between the two forms.
// The reader checks every length the stream gives against the block it made.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "lstint.h"
#include "xfer.h"

namespace {

const char kSrc[] = "\\dev\\lst\\src\\lstxfer.cpp";
constexpr uint16_t kScratch = 260;  // the largest payload of a value record

using namespace lstint;

bool rawOnStream(int16_t type) { return type == 5 || type == kLstRawType; }

struct Counter {
    StreamHandle* stream;
    int16_t direction;
    uint32_t total = 0;
    StatusCode u16(uint16_t* v) {
        uint16_t n = 0;
        StatusCode st = xferStream16(stream, v, direction, &n);
        total += n;
        return st;
    }
    StatusCode bytes(void* p, uint16_t size) {
        uint16_t n = 0;
        StatusCode st = xferStreamBytes(stream, p, size, direction, &n);
        total += n;
        return st;
    }
    StatusCode u8(uint8_t* v) { return bytes(v, 1); }
};

StatusCode elementData(Counter& c, int16_t type, uint8_t* data, uint16_t length, uint16_t* moved) {
    if (rawOnStream(type)) {
        uint32_t before = c.total;
        StatusCode st = c.bytes(data, length);
        *moved = uint16_t(c.total - before);
        return st;
    }
    uint16_t n = 0;
    StatusCode st = valueOps().xferPayload(c.stream, type, data, c.direction, &n);
    c.total += n;
    *moved = n;
    return st;
}

StatusCode writeList(Counter& c, ListHandle list) {
    Locked l;
    uint16_t blockSize = 0;
    if (list) {
        if (StatusCode st = l.lock(list)) return st;
        if (l.size > uint32_t(kLstStreamMax)) return fail(kSrc, __LINE__, kLstBadIndex);
    }
    if (!list || l.size == 0) return c.u16(&blockSize);
    Header h = l.h;
    int16_t streamSize = h.size;
    if (!h.variable() && !rawOnStream(h.type)) streamSize = valueOps().streamSize(h.type);
    int32_t adjusted = int32_t(l.size) + int32_t(h.count) * (streamSize - h.size);
    if (adjusted < 0 || adjusted > 0xFFFF) return fail(kSrc, __LINE__, kLstBadIndex);
    blockSize = uint16_t(adjusted);
    uint16_t type = uint16_t(h.type), size = uint16_t(streamSize);
    uint16_t largest = streamSize == h.size ? h.largest : uint16_t(streamSize);
    StatusCode st = c.u16(&blockSize);
    if (st == 0) st = c.u16(&h.reserved);
    if (st == 0) st = c.u16(&h.count);
    if (st == 0) st = c.u16(&type);
    if (st == 0) st = c.u16(&size);
    if (st == 0) st = c.u16(&largest);
    if (st == 0) st = c.u16(&h.word5);
    if (st == 0) st = c.u8(&h.flags);
    std::vector<uint8_t> scratch;
    uint32_t off = kLstHeaderSize;
    for (uint32_t i = 0; st == 0 && i < h.count; ++i) {
        uint32_t stored = storedSize(l, off);
        if (off + stored > l.size) return fail(kSrc, __LINE__, kLstBadIndex);
        uint16_t length = 0;
        uint8_t* data = lstint::elementData(l, off, &length);
        if (h.variable()) st = c.u16(&length);
        if (st == 0 && !rawOnStream(h.type)) {
            // The payload encoder reads a whole value payload (a text's length
            // byte may claim more than the element holds): hand it a copy.
            try {
                scratch.assign(std::max<size_t>(kScratch, length), 0);
            } catch (const std::bad_alloc&) {
                return fail(kSrc, __LINE__, 12);
            }
            std::memcpy(scratch.data(), data, length);
            data = scratch.data();
        }
        uint16_t moved = 0;
        if (st == 0) st = elementData(c, h.type, data, length, &moved);
        off += stored;
    }
    return st;
}

StatusCode readList(Counter& c, ListHandle* out) {
    uint16_t blockSize = 0;
    if (StatusCode st = c.u16(&blockSize)) return st;
    if (blockSize == 0) return 0;
    Header h;
    uint16_t type = 0, size = 0;
    StatusCode st = c.u16(&h.reserved);
    if (st == 0) st = c.u16(&h.count);
    if (st == 0) st = c.u16(&type);
    if (st == 0) st = c.u16(&size);
    if (st == 0) st = c.u16(&h.largest);
    if (st == 0) st = c.u16(&h.word5);
    if (st == 0) st = c.u8(&h.flags);
    if (st) return st;
    h.type = int16_t(type);
    const int16_t streamSize = int16_t(size);
    if (h.type >= 30) return logErrorAt(kSrc, __LINE__)(kLstBadType, "element type %d", int(h.type));
    // Elements of raw lists (13) and multi-part texts (17) would each own
    // blocks of their own, which no list frees: no list holds them.
    if (h.type == 13 || h.type == 17)
        return logErrorAt(kSrc, __LINE__)(kLstDamaged, "element type %d owns blocks", int(h.type));
    int16_t memSize = streamSize;
    if (streamSize >= 0 && !rawOnStream(h.type)) {
        if (!elementSizeFor(h.type, streamSize, &memSize) || memSize < 0)
            return logErrorAt(kSrc, __LINE__)(kLstDamaged, "fixed size %d for element type %d", int(streamSize),
                                             int(h.type));
    }
    h.size = memSize;
    if (memSize != streamSize) h.largest = uint16_t(memSize);
    int64_t block = int64_t(blockSize) + int64_t(h.count) * (memSize - streamSize);
    // The block must hold the header and, for fixed sizes, exactly its elements.
    if (block < kLstHeaderSize ||
        (!h.variable() && block != kLstHeaderSize + int64_t(h.count) * uint16_t(memSize)) ||
        (h.variable() && block < kLstHeaderSize + 2 * int64_t(h.count)))
        return logErrorAt(kSrc, __LINE__)(kLstDamaged, "block of %ld bytes for %u elements", long(block),
                                         unsigned(h.count));
    MemHandle m = memNewHandleLong(int32_t(block));
    if (!m) return fail(kSrc, __LINE__, memError());
    *out = m;
    Locked l;
    if ((st = l.lock(m)) != 0) return st;
    std::memset(l.p, 0, l.size);
    l.h = h;
    l.store();
    std::vector<uint8_t> scratch;
    uint32_t off = kLstHeaderSize;
    for (uint32_t i = 0; i < h.count; ++i) {
        uint16_t length = uint16_t(memSize);
        uint8_t* at = l.p + off;
        if (h.variable()) {
            if ((st = c.u16(&length)) != 0) return st;
            if (uint64_t(off) + 2 + length > l.size)
                return logErrorAt(kSrc, __LINE__)(kLstDamaged, "element %u of %u bytes overruns the list",
                                                 unsigned(i), unsigned(length));
            lePutU16(at, length);
            at += 2;
        }
        if (rawOnStream(h.type)) {
            uint16_t moved = 0;
            if ((st = elementData(c, h.type, at, length, &moved)) != 0) return st;
        } else {
            // The payload decoder writes a whole value payload: give it room,
            // then keep what belongs to the element.
            try {
                scratch.assign(std::max<size_t>(kScratch, length), 0);
            } catch (const std::bad_alloc&) {
                return fail(kSrc, __LINE__, 12);
            }
            uint16_t moved = 0;
            if ((st = elementData(c, h.type, scratch.data(), length, &moved)) != 0) return st;
            if (h.variable() && moved > length)
                return logErrorAt(kSrc, __LINE__)(kLstDamaged, "element %u holds %u bytes, not %u", unsigned(i),
                                                 unsigned(moved), unsigned(length));
            std::memcpy(at, scratch.data(), length);
        }
        off += (h.variable() ? 2u : 0u) + length;
    }
    if (h.variable() && off != l.size)
        return logErrorAt(kSrc, __LINE__)(kLstDamaged, "elements end at %lu in a block of %lu", (unsigned long)off,
                                         (unsigned long)l.size);
    return 0;
}

}  // namespace

StatusCode lstXfer(StreamHandle* stream, ListHandle* list, int16_t direction, uint16_t* count) {
    Counter c{stream, direction};
    StatusCode st = 0;
    if (direction == kXferWrite) {
        st = writeList(c, list ? *list : nullptr);
    } else {
        if (list) *list = nullptr;
        ListHandle made = nullptr;
        st = readList(c, &made);
        if (list)
            *list = made;
        else if (made)
            memDisposeHandle(made);
    }
    if (count) *count = uint16_t(c.total);
    return st;
}
