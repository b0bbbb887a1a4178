// List manager: creating, reading and changing lists, walking them.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "lstint.h"
#include "xfer.h"

namespace {
// Keeps each list in one memory block reached by a handle: a header, then the elements packed end
// to end, with a two-byte length before each when the list is of variable size. Locked holds the
// block in place and reads its header into h; calls change that copy and store() puts it back.
// changeElement inserts, replaces or deletes one element, and shiftFixed opens or closes gaps in
// fixed-size lists. A block is released before it is resized and locked again before further use,
// so addresses taken earlier must not be kept, while offsets stay good.
const char kSrc[] = "\\dev\\lst\\src\\lst.cpp";
constexpr StatusCode kNoMemory = 12;
}  // namespace

namespace lstint {

// Reports the status with its place in the source and passes on what the logger returns, so a
// caller can fail and return in one statement.
StatusCode fail(const char* src, int line, StatusCode status) { return logErrorAt(src, line)(status, nullptr); }

// The numbers are little-endian words at offsets 0 to 10, with the flags in the single byte at 12,
// so 13 bytes must be readable. type is signed because elementSizeFor treats negative types apart.
Header readHeader(const uint8_t* b) {
    Header h;
    h.reserved = leGetU16(b);
    h.count = leGetU16(b + 2);
    h.type = int16_t(leGetU16(b + 4));
    h.size = int16_t(leGetU16(b + 6));
    h.largest = leGetU16(b + 8);
    h.word5 = leGetU16(b + 10);
    h.flags = b[12];
    return h;
}

// The offsets must stay the same as in readHeader. Bytes after the flags are not touched.
void writeHeader(uint8_t* b, const Header& h) {
    lePutU16(b, h.reserved);
    lePutU16(b + 2, h.count);
    lePutU16(b + 4, uint16_t(h.type));
    lePutU16(b + 6, uint16_t(h.size));
    lePutU16(b + 8, h.largest);
    lePutU16(b + 10, h.word5);
    b[12] = h.flags;
}

// Locks the block and fills list, p, size and h from it. An earlier lock is given up first, so one
// Locked can be used again after a resize. The header is read afresh then, and changes to h that
// were not stored are lost.
StatusCode Locked::lock(ListHandle handle) {
    release();
    void* q = memLockHandle(handle);
    if (!q) return fail(kSrc, __LINE__, memError());
    list = handle;
    p = static_cast<uint8_t*>(q);
    int32_t s = memGetHandleSizeLong(handle);
    size = s > 0 ? uint32_t(s) : 0;
    // A block too short for its header is refused before readHeader would read past its end.
    if (size < kLstHeaderSize) {
        release();
        return fail(kSrc, __LINE__, kLstBadIndex);
    }
    h = readHeader(p);
    return 0;
}

// A second call does nothing, since p is cleared. h and size keep the values of the last lock.
void Locked::release() {
    if (p) memUnlockHandle(list);
    p = nullptr;
    list = nullptr;
}

// Finds where an element starts. An index equal to the count is allowed and gives the end of the
// last element, which inserting and appending need. Fixed sizes are multiplied out; variable ones
// are walked from the front, so elements of 3 and 5 bytes put index 2 at 5 + 7 = 12 bytes after
// the header. Only the start is checked against the block, so callers must still check the
// element's own extent with storedSize.
bool elementOffset(const Locked& l, uint32_t index, uint32_t* offset) {
    if (index > l.h.count) return false;
    if (!l.h.variable()) {
        uint64_t off = kLstHeaderSize + uint64_t(index) * uint16_t(l.h.size);
        if (off > l.size) return false;
        *offset = uint32_t(off);
        return true;
    }
    uint32_t off = kLstHeaderSize;
    for (uint32_t i = 0; i < index; ++i) {
        // The two length bytes must lie inside the block before they are read.
        if (off + 2 > l.size) return false;
        off += 2 + leGetU16(l.p + off);
        if (off > l.size) return false;
    }
    *offset = off;
    return true;
}

// The bytes an element takes up in the block, which for a variable one include its length prefix.
uint32_t storedSize(const Locked& l, uint32_t offset) {
    if (!l.h.variable()) return uint16_t(l.h.size);
    // A prefix outside the block reads as too large, which every caller refuses.
    if (uint64_t(offset) + 2 > l.size) return l.size + 1;
    return 2u + leGetU16(l.p + offset);
}

// Gives the content without the prefix, and its length likewise. Nothing is checked here: the
// offset must be that of an element inside the block.
uint8_t* elementData(const Locked& l, uint32_t offset, uint16_t* length) {
    if (!l.h.variable()) {
        *length = uint16_t(l.h.size);
        return l.p + offset;
    }
    *length = leGetU16(l.p + offset);
    return l.p + offset + 2;
}

// Chooses the stored size from the type. Negative types take 4 bytes, four types are variable, the
// raw type uses the size given, and others are looked up. givenSize counts for the raw type alone.
// An unknown type returns false and leaves *size as it was.
bool elementSizeFor(int16_t type, int16_t givenSize, int16_t* size) {
    if (type < 0) {
        *size = 4;
        return true;
    }
    if (type == 4 || type == 8 || type == 9 || type == 16) {
        *size = kLstVariable;
        return true;
    }
    if (type == kLstRawType) {
        *size = givenSize < 0 ? kLstVariable : givenSize;
        return true;
    }
    int16_t s = valueOps().payloadSize(type);
    if (s < 0) return false;
    *size = s;
    return true;
}

// Turns -1 into the last index, so with three elements it becomes 2. In an empty list it stays -1
// and is refused.
bool checkIndex(const Header& h, int32_t* index) {
    if (*index == -1) *index = int32_t(h.count) - 1;
    return *index >= 0 && *index < int32_t(h.count);
}

// Replaces the o bytes stored at the index by r new ones and moves the tail behind them to fit.
// Insert has o = 0 and Delete has r = 0, so the three kinds share one path. data is not read for
// Delete or when length is 0.
StatusCode changeElement(ListHandle list, int32_t index, const void* data, uint16_t length, Change kind) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    if (kind == Change::Insert) {
        // For an insert, -1 means after the last element, unlike in checkIndex, where it means the
        // last element itself.
        if (index == -1) index = l.h.count;
        if (index < 0 || index > int32_t(l.h.count) || l.h.count == 0xFFFF) return fail(kSrc, __LINE__, kLstBadIndex);
    } else if (!checkIndex(l.h, &index)) {
        return fail(kSrc, __LINE__, kLstBadIndex);
    }
    uint32_t off = 0;
    if (!elementOffset(l, uint32_t(index), &off)) return fail(kSrc, __LINE__, kLstBadIndex);
    const bool variable = l.h.variable();
    const uint32_t elementSize = variable ? 0 : uint16_t(l.h.size);
    // In a variable list, inserting 3 bytes gives r = 5 and o = 0, and the tail moves up by 5.
    // Replacing 5 bytes with 3 gives r = 5 and o = 7, and the tail moves down by 2.
    uint32_t r = kind == Change::Delete ? 0 : variable ? uint32_t(length) + 2 : elementSize;
    uint32_t o = kind == Change::Insert ? 0 : storedSize(l, off);
    if (off + o > l.size) return fail(kSrc, __LINE__, kLstBadIndex);
    const uint32_t oldSize = l.size;
    const uint32_t tail = oldSize - (off + o);

    if (r > o) {
        // Grow first: a failed growth leaves the list unchanged.
        l.release();
        // The size is passed on as a signed 32-bit number, so a larger one cannot be asked for.
        if (int64_t(oldSize) + (r - o) > INT32_MAX) return fail(kSrc, __LINE__, kNoMemory);
        if (memSetHandleSizeLong(list, int32_t(oldSize + (r - o))) != 0) return fail(kSrc, __LINE__, memError());
        // The block may have moved while it grew, so p is fetched again before the tail is
        // shifted.
        if (StatusCode st = l.lock(list)) return st;
        std::memmove(l.p + off + r, l.p + off + o, tail);
    } else if (r < o) {
        std::memmove(l.p + off + r, l.p + off + o, tail);
    }
    if (kind != Change::Delete) {
        uint8_t* at = l.p + off;
        if (variable) {
            lePutU16(at, length);
            if (length) std::memmove(at + 2, data, length);
        } else {
            // Data longer than a fixed element is cut and shorter data is filled up with zeros:
            // for a size of 8, 10 bytes lose 2 and 5 bytes gain 3 zeros.
            uint32_t n = std::min<uint32_t>(length, elementSize);
            if (n) std::memmove(at, data, n);
            if (n < elementSize) std::memset(at + n, 0, elementSize - n);
        }
    }
    if (kind == Change::Insert) {
        ++l.h.count;
        l.h.largest = std::max<uint16_t>(l.h.largest, length);
    } else if (kind == Change::Replace) {
        l.h.largest = uint16_t(std::max<uint32_t>(l.h.largest, std::min<uint32_t>(r, 0xFFFF)));
    } else {
        // largest is not lowered, as finding the new maximum would take a walk over the list.
        --l.h.count;
    }
    l.h.flags |= kLstChanged;
    l.store();
    // The tail is already in place and the header stored, so only surplus bytes at the end are cut
    // off. If that fails, the error is returned although the change has been made.
    if (r < o) {
        l.release();
        if (memSetHandleSizeLong(list, int32_t(oldSize - (o - r))) != 0) return fail(kSrc, __LINE__, memError());
    }
    return 0;
}

}  // namespace lstint

using namespace lstint;

// There is no state outside the lists themselves, so there is nothing to set up or take down.
StatusCode lstInit() { return 0; }
StatusCode lstTerm() { return 0; }

// Makes an empty list of the header alone. The third argument is not used, and *list is null after
// any failure.
StatusCode lstCreate(int16_t type, int16_t size, uint16_t, ListHandle* list) {
    *list = nullptr;
    Header h;
    h.type = type;
    if (!elementSizeFor(type, size, &h.size)) return fail(kSrc, __LINE__, kLstBadIndex);
    // A fixed list knows its largest element from the start; a variable one learns it as elements
    // come in.
    h.largest = h.variable() ? 0 : uint16_t(h.size);
    // An empty list is in order, so it starts out as sorted.
    h.flags = kLstChanged | kLstSorted;
    MemHandle m = memNewHandle(kLstHeaderSize);
    if (!m) return fail(kSrc, __LINE__, memError());
    void* p = memLockHandle(m);
    if (!p) {
        // The error is fetched before the handle is disposed of, since that call could replace it.
        StatusCode st = memError();
        memDisposeHandle(m);
        return fail(kSrc, __LINE__, st);
    }
    writeHeader(static_cast<uint8_t*>(p), h);
    memUnlockHandle(m);
    *list = m;
    return 0;
}

// Changes the type and size in the header alone; the stored elements are not converted. The raw
// type gets size 0 here, as no size can be given.
StatusCode lstSetElementType(ListHandle list, int16_t type) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    int16_t size = 0;
    if (!elementSizeFor(type, 0, &size)) return fail(kSrc, __LINE__, kLstBadIndex);
    l.h.type = type;
    l.h.size = size;
    l.store();
    return 0;
}

StatusCode lstCount(ListHandle list, uint16_t* count) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    *count = l.h.count;
    return 0;
}

// Each output may be null when the caller does not want it.
StatusCode lstInfo(ListHandle list, int16_t* type, int16_t* size, uint16_t* count) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    if (type) *type = l.h.type;
    if (size) *size = l.h.size;
    if (count) *count = l.h.count;
    return 0;
}

// Copies at most bufferSize bytes, while fullLength reports the whole length, so a caller can tell
// that the element was cut. With a null buffer only the length is reported.
StatusCode lstGetEx(ListHandle list, int32_t index, void* buffer, uint16_t bufferSize, uint16_t* fullLength) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    uint32_t off = 0;
    if (!checkIndex(l.h, &index) || !elementOffset(l, uint32_t(index), &off)) return fail(kSrc, __LINE__, kLstBadIndex);
    uint16_t length = 0;
    uint8_t* data = elementData(l, off, &length);
    if (off + storedSize(l, off) > l.size) return fail(kSrc, __LINE__, kLstBadIndex);
    if (buffer) std::memcpy(buffer, data, std::min(length, bufferSize));
    if (fullLength) *fullLength = length;
    return 0;
}

// The buffer must have room for the largest size in the header, which is the only limit on the
// copy.
StatusCode lstGet(ListHandle list, int32_t index, void* buffer) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    uint16_t limit = l.h.largest;
    l.release();
    return lstGetEx(list, index, buffer, limit, nullptr);
}

namespace {
// Runs as a second step after the element has been changed, so an error here does not undo that
// change.
StatusCode clearSorted(ListHandle list) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    l.h.flags &= uint8_t(~kLstSorted);
    l.store();
    return 0;
}
}  // namespace

StatusCode lstInsert(ListHandle list, int32_t index, const void* data, uint16_t length) {
    if (StatusCode st = changeElement(list, index, data, length, Change::Insert)) return st;
    return clearSorted(list);
}

// A string with its length in the first byte is stored with that byte: "abc" takes 4 bytes, and
// the prefix of a variable list comes on top.
StatusCode lstInsertPStr(ListHandle list, int32_t index, const uint8_t* pstr) {
    return lstInsert(list, index, pstr, uint16_t(pstr[0] + 1));
}

StatusCode lstReplace(ListHandle list, int32_t index, const void* data, uint16_t length) {
    if (StatusCode st = changeElement(list, index, data, length, Change::Replace)) return st;
    return clearSorted(list);
}

StatusCode lstReplacePStr(ListHandle list, int32_t index, const uint8_t* pstr) {
    return lstReplace(list, index, pstr, uint16_t(pstr[0] + 1));
}

// The sorted flag is left alone, since taking an element out does not disturb the order of the
// rest.
StatusCode lstDelete(ListHandle list, int32_t index) { return changeElement(list, index, nullptr, 0, Change::Delete); }

namespace {

// Moves the bytes of a fixed-size list from element `from` on by `delta`
// elements, resizing the block; the count changes by delta.
StatusCode shiftFixed(ListHandle list, uint32_t from, int32_t delta) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    const uint32_t es = uint16_t(l.h.size);
    const uint32_t start = kLstHeaderSize + from * es;
    const uint32_t oldSize = l.size;
    const uint32_t tail = oldSize - start;
    // Growing resizes first and then moves the tail up, leaving zeroed elements in the gap. With
    // elements of 4 bytes, from = 2 and delta = 3, the gap starts 8 bytes after the header and is
    // 12 bytes long.
    if (delta > 0) {
        uint64_t grow = uint64_t(delta) * es;
        // The count is a 16-bit field and would wrap past 65535.
        if (oldSize + grow > INT32_MAX || l.h.count + uint32_t(delta) > 0xFFFF) return fail(kSrc, __LINE__, kNoMemory);
        l.release();
        if (memSetHandleSizeLong(list, int32_t(oldSize + grow)) != 0) return fail(kSrc, __LINE__, memError());
        if (StatusCode st = l.lock(list)) return st;
        std::memmove(l.p + start + grow, l.p + start, tail);
        std::memset(l.p + start, 0, grow);
        l.h.count = uint16_t(l.h.count + delta);
    } else if (delta < 0) {
        uint32_t cut = uint32_t(-delta) * es;
        std::memmove(l.p + start, l.p + start + cut, tail - cut);
        l.h.count = uint16_t(l.h.count + delta);
    }
    l.h.flags |= kLstChanged;
    l.store();
    // The end of the block is cut off only after the tail has been moved down and the new count
    // stored; the other order would lose elements.
    if (delta < 0) {
        l.release();
        if (memSetHandleSizeLong(list, int32_t(oldSize - uint32_t(-delta) * es)) != 0)
            return fail(kSrc, __LINE__, memError());
    }
    return 0;
}

}  // namespace

StatusCode lstDeleteRange(ListHandle list, int32_t index, uint16_t n) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    // Fixed-size lists only, and the whole range must exist: with 5 elements, index 3 and n = 2
    // pass but n = 3 does not. Here -1 does not stand for the last element.
    if (l.h.variable() || index < 0 || index > int32_t(l.h.count) || index + int32_t(n) > int32_t(l.h.count))
        return fail(kSrc, __LINE__, kLstBadIndex);
    if (n == 0) return 0;
    l.release();
    return shiftFixed(list, uint32_t(index), -int32_t(n));
}

StatusCode lstInsertRange(ListHandle list, int32_t index, uint16_t n) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    // -1 appends the new elements, which shiftFixed fills with zeros.
    if (index == -1) index = l.h.count;
    if (l.h.variable() || index < 0 || index > int32_t(l.h.count)) return fail(kSrc, __LINE__, kLstBadIndex);
    if (n == 0) return 0;
    l.release();
    return shiftFixed(list, uint32_t(index), n);
}

// Puts all m elements of the source in place of n elements of the target, so the count changes by
// m - n. Both lists must have the same fixed element size.
StatusCode lstReplaceRange(ListHandle target, int32_t index, uint16_t n, ListHandle source) {
    Locked t, s;
    if (StatusCode st = t.lock(target)) return st;
    if (StatusCode st = s.lock(source)) return st;
    if (t.h.variable() || s.h.size != t.h.size || index < 0 || index + int32_t(n) > int32_t(t.h.count))
        return fail(kSrc, __LINE__, kLstBadIndex);
    const uint32_t es = uint16_t(t.h.size);
    const uint16_t m = s.h.count;
    // The count in the source's header must be backed by real bytes, as the copy below relies on
    // it.
    if (uint32_t(s.size) < kLstHeaderSize + uint32_t(m) * es) return fail(kSrc, __LINE__, kLstBadIndex);
    // Copy the source first: it may be the target itself.
    std::vector<uint8_t> elements;
    try {
        elements.assign(s.p + kLstHeaderSize, s.p + kLstHeaderSize + size_t(m) * es);
    } catch (const std::bad_alloc&) {
        return fail(kSrc, __LINE__, kNoMemory);
    }
    s.release();
    t.release();
    // Only the difference is shifted, behind the part that is overwritten in place. With m = 5 and
    // n = 2 a gap of 3 opens at index + 2; with m = 2 and n = 5 the 3 elements from index + 2 on
    // are removed.
    if (StatusCode st = shiftFixed(target, uint32_t(index) + std::min<uint32_t>(m, n), int32_t(m) - int32_t(n)))
        return st;
    if (StatusCode st = t.lock(target)) return st;
    if (!elements.empty()) std::memcpy(t.p + kLstHeaderSize + uint32_t(index) * es, elements.data(), elements.size());
    t.h.flags |= kLstChanged;
    t.store();
    return 0;
}

// Takes the element out and puts it back so that it ends up at index `to`. The block keeps its
// size, because the elements between only slide over; -1 means the last element for both indexes.
StatusCode lstMove(ListHandle list, int32_t from, int32_t to) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    if (!checkIndex(l.h, &from) || !checkIndex(l.h, &to)) return fail(kSrc, __LINE__, kLstBadIndex);
    if (from == to) return 0;
    uint32_t offFrom = 0, offTo = 0;
    if (!elementOffset(l, uint32_t(from), &offFrom) || !elementOffset(l, uint32_t(to), &offTo))
        return fail(kSrc, __LINE__, kLstBadIndex);
    const uint32_t sizeFrom = storedSize(l, offFrom);
    const uint32_t sizeTo = storedSize(l, offTo);
    if (offFrom + sizeFrom > l.size || offTo + sizeTo > l.size) return fail(kSrc, __LINE__, kLstBadIndex);
    std::vector<uint8_t> saved;
    try {
        saved.assign(l.p + offFrom, l.p + offFrom + sizeFrom);
    } catch (const std::bad_alloc&) {
        return fail(kSrc, __LINE__, kNoMemory);
    }
    if (from < to) {
        // Elements from+1..to move down by the saved element's size.
        uint32_t end = offTo + sizeTo;
        // Moving 1 to 3 in A B C D slides C and D down over B and writes B behind them, giving A C
        // D B.
        std::memmove(l.p + offFrom, l.p + offFrom + sizeFrom, end - (offFrom + sizeFrom));
        std::memcpy(l.p + end - sizeFrom, saved.data(), sizeFrom);
    } else {
        // Elements to..from-1 move up by its size.
        std::memmove(l.p + offTo + sizeFrom, l.p + offTo, offFrom - offTo);
        std::memcpy(l.p + offTo, saved.data(), sizeFrom);
    }
    l.h.flags = uint8_t((l.h.flags | kLstChanged) & ~kLstSorted);
    l.store();
    return 0;
}

StatusCode lstClear(ListHandle list) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    l.h.count = 0;
    l.h.flags |= kLstChanged;
    l.store();
    // The empty header is stored before the block is cut down to it. Type and element size stay,
    // so the list can be filled again.
    l.release();
    if (memSetHandleSizeLong(list, kLstHeaderSize) != 0) return fail(kSrc, __LINE__, memError());
    return 0;
}

StatusCode lstDuplicate(ListHandle* copy, ListHandle list) {
    MemHandle m = list;
    if (!list) {
        *copy = nullptr;
        return fail(kSrc, __LINE__, kLstBadIndex);
    }
    // m goes in as the source and comes back as the new handle, so from here on it belongs to this
    // function until it is handed over in *copy.
    if (memHandToHand(&m) != 0 || !m) {
        *copy = nullptr;
        return fail(kSrc, __LINE__, memError());
    }
    Locked l;
    if (StatusCode st = l.lock(m)) {
        memDisposeHandle(m);
        *copy = nullptr;
        return st;
    }
    l.h.flags |= kLstChanged;
    l.store();
    *copy = m;
    return 0;
}

// Appends b to a, or to a copy of a when out is given, in which case a stays as it was. The
// elements of b are copied out first and both locks dropped, so a and b may be the same list.
StatusCode lstConcat(ListHandle a, ListHandle b, ListHandle* out) {
    std::vector<uint8_t> elements;
    Header hb;
    {
        Locked la, lb;
        if (StatusCode st = la.lock(a)) return st;
        if (StatusCode st = lb.lock(b)) return st;
        // Elements are copied as raw bytes, so both lists must store them alike.
        if (la.h.type != lb.h.type || la.h.size != lb.h.size) return fail(kSrc, __LINE__, kLstBadIndex);
        uint32_t end = 0;
        // Asking for the offset at the count gives the end of b's elements and checks that they
        // lie within the block.
        if (!elementOffset(lb, lb.h.count, &end)) return fail(kSrc, __LINE__, kLstBadIndex);
        if (uint32_t(la.h.count) + lb.h.count > 0xFFFF) return fail(kSrc, __LINE__, kLstBadIndex);
        try {
            elements.assign(lb.p + kLstHeaderSize, lb.p + end);
        } catch (const std::bad_alloc&) {
            return fail(kSrc, __LINE__, kNoMemory);
        }
        hb = lb.h;
    }
    ListHandle target = a;
    if (out) {
        if (StatusCode st = lstDuplicate(out, a)) return st;
        target = *out;
    }
    Locked l;
    StatusCode st = l.lock(target);
    uint32_t end = 0;
    if (st == 0 && !elementOffset(l, l.h.count, &end)) st = fail(kSrc, __LINE__, kLstBadIndex);
    const uint32_t oldSize = l.size;
    l.release();
    if (st == 0 && memSetHandleSizeLong(target, int32_t(oldSize + elements.size())) != 0)
        st = fail(kSrc, __LINE__, memError());
    if (st == 0) st = l.lock(target);
    if (st == 0) {
        // Any bytes behind the last element are kept and moved behind the appended ones.
        std::memmove(l.p + end + elements.size(), l.p + end, oldSize - end);
        if (!elements.empty()) std::memcpy(l.p + end, elements.data(), elements.size());
        l.h.count = uint16_t(l.h.count + hb.count);
        l.h.largest = std::max(l.h.largest, hb.largest);
        // Appended elements need not keep the order.
        l.h.flags = uint8_t((l.h.flags | kLstChanged) & ~kLstSorted);
        l.store();
    }
    // A half-built copy is disposed of and *out cleared, so the caller has nothing to free after a
    // failure.
    if (st && out) {
        l.release();
        memDisposeHandle(*out);
        *out = nullptr;
    }
    return st;
}

// A null list, or one that cannot be locked, counts as unsorted; the caller gets no status.
bool lstIsSorted(ListHandle list) {
    if (!list) return false;
    Locked l;
    if (l.lock(list)) return false;
    return (l.h.flags & kLstSorted) != 0;
}

// Records what the caller says about the order. The elements are neither sorted nor checked.
StatusCode lstSetSorted(ListHandle list, bool sorted) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    l.h.flags = sorted ? uint8_t(l.h.flags | kLstSorted) : uint8_t(l.h.flags & ~kLstSorted);
    l.store();
    return 0;
}

// Works on a block the caller already has locked. The block's size is not known here, so its
// header and length prefixes must be sound. An index equal to the count gives the address just
// past the last element.
uint8_t* lstElementAddress(uint8_t* block, int32_t index) {
    if (!block) return nullptr;
    Header h = readHeader(block);
    if (index < 0 || index > int32_t(h.count)) return nullptr;
    if (!h.variable()) return block + kLstHeaderSize + size_t(index) * uint16_t(h.size);
    uint8_t* at = block + kLstHeaderSize;
    for (int32_t i = 0; i < index; ++i) at += 2 + leGetU16(at);
    return at;
}

// Calls fn for each element from the front and stops at the first status other than 0, which is
// returned. The block stays locked during the walk, and fn gets the address inside it, not a copy.
StatusCode lstForEach(ListHandle list, LstWalkFn fn, intptr_t user1, intptr_t user2) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    uint32_t off = kLstHeaderSize;
    for (uint32_t i = 0; i < l.h.count; ++i) {
        if (off + (l.h.variable() ? 2 : 0) > l.size || off + storedSize(l, off) > l.size)
            return fail(kSrc, __LINE__, kLstBadIndex);
        uint16_t length = 0;
        uint8_t* data = elementData(l, off, &length);
        // The stored size is read before fn runs, so the step to the next element does not depend
        // on what fn does to the bytes.
        uint32_t stored = storedSize(l, off);
        if (StatusCode st = fn(data, int32_t(i), length, user1, user2)) return st;
        off += stored;
    }
    return 0;
}

StatusCode lstConvertElements(int16_t direction, ListHandle list) {
    Locked l;
    if (StatusCode st = l.lock(list)) return st;
    // A list larger than this limit is left unconverted, and that counts as success.
    if (l.size > uint32_t(kLstStreamMax)) return 0;
    uint32_t off = kLstHeaderSize;
    for (uint32_t i = 0; i < l.h.count; ++i) {
        // storedSize answers with more than the block's size when the prefix lies outside, so this
        // one test covers prefix and content before elementData reads them.
        if (off + storedSize(l, off) > l.size) return fail(kSrc, __LINE__, kLstBadIndex);
        uint16_t length = 0;
        uint8_t* data = elementData(l, off, &length);
        valueOps().decimalElementTest(l.h.type, data, direction);
        off += storedSize(l, off);
    }
    return 0;
}
