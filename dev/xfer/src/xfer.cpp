// Field transfer to streams and memory cursors, and the big-endian helpers.
#include "xfer.h"

#include <cstring>

#include "log.h"

namespace {

// Moves integers, byte runs and length-prefixed strings between memory and either a stream or a
// bounded buffer, in the direction the caller passes. The stream wrappers choose a pair of read
// and write functions; the shared move routines turn integers into little-endian bytes and send
// them through moveBytes, which settles null streams and short transfers in one place. The cursor
// operations ask room for space before they copy, then advance the position, so successive calls
// walk through the buffer field by field. The big-endian helpers come in a plain form and a cursor
// form that relies on the same check.
const char kSrc[] = "\\dev\\xfer\\src\\xfer.cpp";

using ReadFn = StatusCode (*)(StreamHandle*, void*, uint16_t, uint16_t*);
using WriteFn = StatusCode (*)(StreamHandle*, const void*, uint16_t, uint16_t*);

// Pairs the read and write functions of one stream family, so the move routines are written once
// and take the family as an argument.
struct Target {
    ReadFn read;
    WriteFn write;
};
const Target kFile{fstrRead, fstrWrite};
const Target kNumber{fstrNumRead, fstrNumWrite};

// The caller passes its own __LINE__, so the log entry points to the place where the transfer fell
// short and not to this helper.
StatusCode shortMove(int line, int16_t direction) {
    return logErrorAt(kSrc, line)(direction == kXferWrite ? kXferShortWrite : kXferShortRead, nullptr);
}

// One stream call of `size` bytes; a successful call that moves fewer bytes
// is a short write or read.
StatusCode moveBytes(const Target& t, StreamHandle* stream, uint8_t* bytes, uint16_t size, int16_t direction,
                     uint16_t* moved) {
    *moved = 0;
    // With no stream the full size counts as moved and bytes is left alone, so status 0 alone does
    // not prove that a read filled the buffer.
    if (!stream) {
        *moved = size;
        return 0;
    }
    StatusCode st = direction == kXferWrite ? t.write(stream, bytes, size, moved) : t.read(stream, bytes, size, moved);
    // Only a successful call is checked for a shortfall, so a stream's own error status reaches
    // the caller unchanged. If 3 of 4 bytes are written, the status becomes 28 and moved stays 3.
    if (st == 0 && *moved < size) st = shortMove(__LINE__, direction);
    return st;
}

void setCount(uint16_t* count, uint16_t value) {
    if (count) *count = value;
}

StatusCode move16(const Target& t, StreamHandle* s, uint16_t* data, int16_t dir, uint16_t* count) {
    uint8_t b[2];
    // The value goes through a local byte array, which keeps the stream layout independent of the
    // byte order of the machine.
    if (dir == kXferWrite) lePutU16(b, *data);
    uint16_t moved = 0;
    StatusCode st = moveBytes(t, s, b, 2, dir, &moved);
    // A null stream also returns status 0 but leaves b unset, so without the test on s a counting
    // call would store garbage in *data.
    if (st == 0 && s && dir != kXferWrite) *data = leGetU16(b);
    setCount(count, moved);
    return st;
}

StatusCode move32(const Target& t, StreamHandle* s, uint32_t* data, int16_t dir, uint16_t* count) {
    uint8_t b[4];
    if (dir == kXferWrite) lePutU32(b, *data);
    uint16_t moved = 0;
    StatusCode st = moveBytes(t, s, b, 4, dir, &moved);
    // After a short read *data keeps its old value, while count still tells how many bytes the
    // stream gave.
    if (st == 0 && s && dir != kXferWrite) *data = leGetU32(b);
    setCount(count, moved);
    return st;
}

StatusCode move64(const Target& t, StreamHandle* s, uint64_t* data, int16_t dir, uint16_t* count) {
    // Both halves start from the current value, so a counting call in the read direction puts the
    // same value back together and changes nothing.
    uint32_t low = uint32_t(*data);
    uint32_t high = uint32_t(*data >> 32);
    uint16_t first = 0, second = 0;
    StatusCode st = move32(t, s, &low, dir, &first);
    // The high half is tried only after the low half succeeded. If it then fails while reading,
    // *data is unchanged although the stream has already moved past the low four bytes.
    if (st == 0) st = move32(t, s, &high, dir, &second);
    if (st == 0 && dir != kXferWrite) *data = (uint64_t(high) << 32) | low;
    setCount(count, uint16_t(first + second));
    return st;
}

StatusCode moveRun(const Target& t, StreamHandle* s, void* data, uint16_t size, int16_t dir, uint16_t* count) {
    uint16_t moved = 0;
    // The bytes go straight to or from the caller's memory without any reordering, so data must
    // have room for size bytes when reading.
    StatusCode st = moveBytes(t, s, static_cast<uint8_t*>(data), size, dir, &moved);
    setCount(count, moved);
    return st;
}

StatusCode movePstr(const Target& t, StreamHandle* s, uint8_t* pstr, int16_t dir, uint16_t* count) {
    if (!s) {
        // Reading cannot know the length in advance.
        setCount(count, dir == kXferWrite ? uint16_t(pstr[0] + 1) : 1);
        return 0;
    }
    uint16_t head = 0, body = 0;
    StatusCode st = moveBytes(t, s, pstr, 1, dir, &head);
    // The length byte has to move first, because a read fills pstr[0] and that value sizes the
    // second call. A length of 200 with only 100 characters left gives a count of 1 + 100 = 101
    // and the short status. A zero length needs no second call.
    if (st == 0 && head == 1 && pstr[0] != 0) st = moveBytes(t, s, pstr + 1, pstr[0], dir, &body);
    setCount(count, uint16_t(head + body));
    return st;
}

}  // namespace

StatusCode xferFile16(StreamHandle* s, uint16_t* d, int16_t dir, uint16_t* n) { return move16(kFile, s, d, dir, n); }
StatusCode xferFile32(StreamHandle* s, uint32_t* d, int16_t dir, uint16_t* n) { return move32(kFile, s, d, dir, n); }
StatusCode xferFile64(StreamHandle* s, uint64_t* d, int16_t dir, uint16_t* n) { return move64(kFile, s, d, dir, n); }
StatusCode xferFileBytes(StreamHandle* s, void* d, uint16_t size, int16_t dir, uint16_t* n) {
    return moveRun(kFile, s, d, size, dir, n);
}
StatusCode xferFilePstr(StreamHandle* s, uint8_t* p, int16_t dir, uint16_t* n) { return movePstr(kFile, s, p, dir, n); }

StatusCode xferStream16(StreamHandle* s, uint16_t* d, int16_t dir, uint16_t* n) { return move16(kNumber, s, d, dir, n); }
StatusCode xferStream32(StreamHandle* s, uint32_t* d, int16_t dir, uint16_t* n) { return move32(kNumber, s, d, dir, n); }
StatusCode xferStream64(StreamHandle* s, uint64_t* d, int16_t dir, uint16_t* n) { return move64(kNumber, s, d, dir, n); }
StatusCode xferStreamBytes(StreamHandle* s, void* d, uint16_t size, int16_t dir, uint16_t* n) {
    return moveRun(kNumber, s, d, size, dir, n);
}
StatusCode xferStreamChars(StreamHandle* s, void* d, uint16_t size, int16_t dir, uint16_t* n) {
    return moveRun(kNumber, s, d, size, dir, n);
}
StatusCode xferStreamPstr(StreamHandle* s, uint8_t* p, int16_t dir, uint16_t* n) {
    return movePstr(kNumber, s, p, dir, n);
}

// ---- Memory cursor ----------------------------------------------------------

namespace {

// Room for `size` more bytes at the cursor; else the short status.
StatusCode room(int line, const XferCursor* c, size_t size, int16_t dir) {
    // The position is compared with the size first, because the subtraction would wrap if pos were
    // larger. Subtracting instead of adding also keeps a huge size from overflowing: pos 7 of 8
    // leaves 1, which is less than 2. A null cursor or base fails even for zero bytes.
    if (!c || !c->base || c->pos > c->size || c->size - c->pos < size) return shortMove(line, dir);
    return 0;
}

}  // namespace

StatusCode xferMem16(XferCursor* c, uint16_t* data, int16_t dir) {
    if (StatusCode st = room(__LINE__, c, 2, dir)) return st;
    if (dir == kXferWrite)
        lePutU16(c->base + c->pos, *data);
    else
        *data = leGetU16(c->base + c->pos);
    c->pos += 2;
    return 0;
}

StatusCode xferMem32(XferCursor* c, uint32_t* data, int16_t dir) {
    if (StatusCode st = room(__LINE__, c, 4, dir)) return st;
    if (dir == kXferWrite)
        lePutU32(c->base + c->pos, *data);
    else
        *data = leGetU32(c->base + c->pos);
    c->pos += 4;
    return 0;
}

StatusCode xferMem64(XferCursor* c, uint64_t* data, int16_t dir) {
    // One check covers all eight bytes, so the value is never moved by half.
    if (StatusCode st = room(__LINE__, c, 8, dir)) return st;
    uint8_t* at = c->base + c->pos;
    if (dir == kXferWrite) {
        lePutU32(at, uint32_t(*data));
        lePutU32(at + 4, uint32_t(*data >> 32));
    } else {
        *data = uint64_t(leGetU32(at)) | (uint64_t(leGetU32(at + 4)) << 32);
    }
    c->pos += 8;
    return 0;
}

StatusCode xferMemBytes(XferCursor* c, void* data, size_t size, int16_t dir) {
    if (StatusCode st = room(__LINE__, c, size, dir)) return st;
    // Passing a null pointer to memmove is undefined even for a length of zero, so an empty run
    // skips the call.
    if (size != 0) {
        if (dir == kXferWrite)
            std::memmove(c->base + c->pos, data, size);
        else
            std::memmove(data, c->base + c->pos, size);
    }
    c->pos += size;
    return 0;
}

StatusCode xferMemBytesEx(XferCursor* c, void* data, size_t size, int16_t dir, uint16_t) {
    return xferMemBytes(c, data, size, dir);
}

StatusCode xferMemPstr(XferCursor* c, uint8_t* pstr, int16_t dir) {
    if (dir == kXferWrite) return xferMemBytes(c, pstr, size_t(pstr[0]) + 1, dir);
    if (StatusCode st = room(__LINE__, c, 1, dir)) return st;
    // The total includes the length byte and is at most 256. The cursor still stands on the length
    // byte here, so a text that runs past the end leaves it there.
    size_t total = size_t(c->base[c->pos]) + 1;
    if (StatusCode st = room(__LINE__, c, total, dir)) return st;
    if (pstr) std::memmove(pstr, c->base + c->pos, total);
    c->pos += total;
    return 0;
}

StatusCode xferMemHandle(XferCursor* c, MemHandle* handle, int16_t dir) {
    if (dir == kXferWrite) {
        int32_t size = (handle && *handle) ? memGetHandleSizeLong(*handle) : 0;
        // The length field has 16 bits, so 65536 bytes or more cannot be expressed and are refused
        // before the cursor is used.
        if (size > 0xFFFF) return logErrorAt(kSrc, __LINE__)(22, "handle of %ld bytes", long(size));
        uint16_t n = uint16_t(size);
        // Length and content are checked together, so a lack of space never leaves a length
        // without its bytes. This is also why the result of the next call can be ignored.
        if (StatusCode st = room(__LINE__, c, size_t(n) + 2, dir)) return st;
        xferMem16(c, &n, dir);
        if (n == 0) return 0;
        void* p = memLockHandle(*handle);
        if (!p) return logErrorAt(kSrc, __LINE__)(memError(), nullptr);
        std::memcpy(c->base + c->pos, p, n);
        memUnlockHandle(*handle);
        c->pos += n;
        return 0;
    }
    if (handle) *handle = nullptr;
    // The length is consumed before the content is known to fit, so the starting position is kept
    // for the failure paths below to restore.
    size_t start = c ? c->pos : 0;
    uint16_t n = 0;
    if (StatusCode st = xferMem16(c, &n, dir)) return st;
    if (StatusCode st = room(__LINE__, c, n, dir)) {
        c->pos = start;
        return st;
    }
    // Without a handle to fill, the content is skipped; with a zero length nothing is allocated
    // and *handle stays nil.
    if (!handle || n == 0) {
        c->pos += n;
        return 0;
    }
    MemHandle h = memNewHandleLong(n);
    if (!h) {
        c->pos = start;
        return logErrorAt(kSrc, __LINE__)(memError(), nullptr);
    }
    void* p = memLockHandle(h);
    if (!p) {
        // The status is fetched before the dispose call, so the logged value is the one from the
        // failed lock.
        StatusCode st = memError();
        memDisposeHandle(h);
        c->pos = start;
        return logErrorAt(kSrc, __LINE__)(st, nullptr);
    }
    std::memcpy(p, c->base + c->pos, n);
    memUnlockHandle(h);
    c->pos += n;
    *handle = h;
    return 0;
}

MemHandle pstrNewHandle(const uint8_t* pstr) {
    // The size runs from 1 to 256: the text {3, a, b, c} needs 4 bytes. No terminator is added.
    int16_t size = int16_t(pstr[0] + 1);
    MemHandle h = memNewHandle(size);
    if (!h) return nullptr;
    void* p = memLockHandle(h);
    if (!p) {
        // The caller gets only nil here, so the new handle must be released or it would leak.
        memDisposeHandle(h);
        return nullptr;
    }
    std::memcpy(p, pstr, size_t(size));
    memUnlockHandle(h);
    return h;
}

// ---- Big-endian -------------------------------------------------------------

void bePutU16(uint8_t* at, uint16_t v) {
    at[0] = uint8_t(v >> 8);
    at[1] = uint8_t(v);
}

void bePutU32(uint8_t* at, uint32_t v) {
    // The high half goes to the lower address, so 0x01020304 is stored as 01 02 03 04.
    bePutU16(at, uint16_t(v >> 16));
    bePutU16(at + 2, uint16_t(v));
}

void bePutU64(uint8_t* at, uint64_t v) {
    bePutU32(at, uint32_t(v >> 32));
    bePutU32(at + 4, uint32_t(v));
}

uint16_t beGetU16(const uint8_t* at) { return uint16_t((at[0] << 8) | at[1]); }

// The cast comes before the shift because a 16-bit value is promoted to signed int, which a high
// half of 0x8000 or more would overflow.
uint32_t beGetU32(const uint8_t* at) { return (uint32_t(beGetU16(at)) << 16) | beGetU16(at + 2); }

uint8_t* beGetU64(const uint8_t* at, uint8_t* out) {
    // The bytes are reversed one by one, so at and out must not overlap; in place, the second half
    // would read bytes already replaced.
    for (int i = 0; i < 8; ++i) out[i] = at[7 - i];
    return out;
}

StatusCode bePutU16Adv(XferCursor* c, uint16_t v) {
    // A full buffer gives the short write status and leaves the cursor where it was.
    if (StatusCode st = room(__LINE__, c, 2, kXferWrite)) return st;
    bePutU16(c->base + c->pos, v);
    c->pos += 2;
    return 0;
}

StatusCode bePutU32Adv(XferCursor* c, uint32_t v) {
    if (StatusCode st = room(__LINE__, c, 4, kXferWrite)) return st;
    bePutU32(c->base + c->pos, v);
    c->pos += 4;
    return 0;
}

StatusCode bePutU64Adv(XferCursor* c, uint64_t v) {
    if (StatusCode st = room(__LINE__, c, 8, kXferWrite)) return st;
    bePutU64(c->base + c->pos, v);
    c->pos += 8;
    return 0;
}

StatusCode beGetU16Adv(XferCursor* c, uint16_t* v) {
    if (StatusCode st = room(__LINE__, c, 2, kXferRead)) return st;
    *v = beGetU16(c->base + c->pos);
    c->pos += 2;
    return 0;
}

StatusCode beGetU32Adv(XferCursor* c, uint32_t* v) {
    if (StatusCode st = room(__LINE__, c, 4, kXferRead)) return st;
    *v = beGetU32(c->base + c->pos);
    c->pos += 4;
    return 0;
}
