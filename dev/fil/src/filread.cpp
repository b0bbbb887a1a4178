// Reading at the DOS position; "e" content is deciphered after the read.

#include "filint.h"

using namespace filint;

namespace {
// Reads through the slot's DOS handle; the slot's recorded position first feeds the cipher and
// then moves on by the bytes that arrived, while a failed read leaves it alone.
const char kSrc[] = "\\dev\\fil\\src\\filread.cpp";
}

StatusCode filRead(FileNumber* number, void* buffer, uint16_t count, uint16_t* got) {
    if (got) *got = 0;
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return logged(kSrc, __LINE__, kFilBadNumber, "Reading bytes from file", nullptr);
    uint16_t n = 0;
    uint16_t err = dos::read(e->handle, buffer, count, &n);
    if (err) {
        StatusCode st = classOf(err) == kFilRefused ? kFilRefused : kFilIoError;
        return logged(kSrc, __LINE__, st, "Reading bytes from file", "Error %u on file '%s'", st, e->path);
    }
    if ((e->flags & kFilFlagEnciphered) && g().securityKey && n > 0)
        filCipher(0, g().securityKey, static_cast<uint8_t>(e->position & 0xFF), buffer, n);
    // Moves only after the cipher has used the old position: reading 10 bytes at 300 deciphers
    // from counter 44 and leaves 310.
    if (e->position != kFilPositionUnknown) e->position += n;
    if (got) *got = n;
    return 0;
}
