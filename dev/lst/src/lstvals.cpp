// The table of what the typed values provide to lists, and its default.
//
// Payloads in a list block lie as they lie in a value record: little-endian
// fields.  The default encoder moves each field of the plain types with the
// field transfer of its width; the typed values replace the table with their
// own (long texts, multi-part texts, international text comparison).
#include "lstint.h"
#include "xfer.h"

namespace {

// Describes each element type to the list code by number: its size in memory, its size on the
// stream, how its fields move and how two values compare. The functions are gathered in one
// constant table, and the rest of the list code reaches a table through valueOps(). That call
// returns the installed table, or this default when none is set. Transfers go through two field
// helpers that add to a running byte count, and a failed field stops the ones after it.
const int16_t kPayloadSize[30] = {4, 1, 8, 2, 256, 4, 2, 4, 256, 256, 0, 8, 8, 0, 8,
                                  26, 260, 16, 32, 4, 10, 14, 4, 4, 30, 4, 4, 8, 4, 16};

// The range check keeps the index inside the 30 entries; a type outside 0 to 29 gives -1, which a
// real size of 0 (types 10 and 13) cannot be mistaken for.
int16_t defaultPayloadSize(int16_t type) {
    if (type < 0 || type >= 30) return -1;
    return kPayloadSize[type];
}

int16_t defaultStreamSize(int16_t type) {
    switch (type) {
        case 0: return 4;
        case 1: return 1;
        case 2: case 11: case 12: return 8;
        case 3: return 2;
        case 18: return 14;
        case 21: return 14;
        default: return 0;
    }
}

StatusCode field16(StreamHandle* s, uint8_t* at, int16_t dir, uint16_t* total) {
    uint16_t v = leGetU16(at), n = 0;
    StatusCode st = xferStream16(s, &v, dir, &n);
    // Memory changes only after a successful read from a real stream, so a failure or a null
    // stream leaves the old value in place.
    if (st == 0 && dir != kXferWrite && s) lePutU16(at, v);
    *total = uint16_t(*total + n);
    return st;
}

StatusCode field32(StreamHandle* s, uint8_t* at, int16_t dir, uint16_t* total) {
    uint32_t v = leGetU32(at);
    uint16_t n = 0;
    StatusCode st = xferStream32(s, &v, dir, &n);
    if (st == 0 && dir != kXferWrite && s) lePutU32(at, v);
    *total = uint16_t(*total + n);
    return st;
}

StatusCode defaultXferPayload(StreamHandle* s, int16_t type, uint8_t* p, int16_t dir, uint16_t* count) {
    uint16_t total = 0;
    StatusCode st = 0;
    switch (type) {
        case 0: st = field32(s, p, dir, &total); break;
        case 1: st = xferStreamBytes(s, p, 1, dir, &total); break;
        case 2: case 11: case 12:
            st = field32(s, p, dir, &total);
            if (st == 0) st = field32(s, p + 4, dir, &total);
            break;
        case 3: st = field16(s, p, dir, &total); break;
        case 4: case 8: case 9: st = xferStreamPstr(s, p, dir, &total); break;
        // Only the fields at 0, 8, 26 and 28 travel: 4 + 4 + 2 + 4 = 14 bytes, the figure
        // defaultStreamSize must keep matching. The other bytes of the 32-byte record are left
        // untouched.
        case 18:
            st = field32(s, p, dir, &total);
            if (st == 0) st = field32(s, p + 8, dir, &total);
            if (st == 0) st = field16(s, p + 26, dir, &total);
            if (st == 0) st = field32(s, p + 28, dir, &total);
            break;
        case 21:
            for (int i = 0; i < 7 && st == 0; ++i) st = field16(s, p + 2 * i, dir, &total);
            break;
        default: break;
    }
    if (count) *count = total;
    return st;
}

template <typename T>
int sign(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int defaultCompare(int16_t type, const uint8_t* a, const uint8_t* b) {
    switch (type) {
        case 0: return sign(int32_t(leGetU32(a)), int32_t(leGetU32(b)));
        case 1: return sign(a[0], b[0]);
        case 2: {
            // Joins both halves before comparing, so the sign comes from the high word alone and
            // the low word counts as unsigned.
            auto wide = [](const uint8_t* p) { return int64_t(uint64_t(leGetU32(p)) | (uint64_t(leGetU32(p + 4)) << 32)); };
            return sign(wide(a), wide(b));
        }
        case 3: return sign(leGetU16(a), leGetU16(b));
        default: return 0;
    }
}

// Gives 0 for type 21 alone and ignores the element; type 0 gives -21.
int16_t defaultDecimalElementTest(int16_t type, uint8_t*, int16_t) { return int16_t(type - 21); }

const LstValueOps kDefault{defaultPayloadSize, defaultStreamSize, defaultXferPayload, defaultCompare,
                           defaultDecimalElementTest};
const LstValueOps* gValueOps = nullptr;

}  // namespace

const LstValueOps* lstDefaultValueOps() { return &kDefault; }
// Keeps the pointer itself, so the table must outlive its use; null brings the default back.
void lstSetValueOps(const LstValueOps* ops) { gValueOps = ops; }

namespace lstint {
const LstValueOps& valueOps() { return gValueOps ? *gValueOps : kDefault; }
}  // namespace lstint
