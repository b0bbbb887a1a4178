// Writing at the DOS position.
//
// "e" content is enciphered in a scratch copy, so the caller's buffer is
// never changed, not even for the time of the write.

#include <cstring>

#include "filint.h"

using namespace filint;

namespace {
// Sends bytes to the slot's handle and moves the recorded position by what DOS took. Enciphering
// starts from the low byte of that position, just as filRead deciphers. The one scratch buffer
// serves every enciphered write, so two must not run at once.
const char kSrc[] = "\\dev\\fil\\src\\filwrite.cpp";

uint8_t* scratch() {
    // Holds the largest count a uint16_t can give, so the copy needs no length check.
    static uint8_t buffer[65535];
    return buffer;
}
}  // namespace

StatusCode filWrite(FileNumber* number, const void* buffer, uint16_t count, uint16_t* written) {
    if (written) *written = 0;
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return logged(kSrc, __LINE__, kFilBadNumber, "Writing to file", nullptr);
    // In DOS a write of zero bytes sets the file's length, which is filTruncate's job; returning
    // here also leaves the written flag alone.
    if (count == 0) return 0;
    e->flags |= kFilFlagWritten;
    const void* data = buffer;
    if ((e->flags & kFilFlagEnciphered) && g().securityKey) {
        std::memcpy(scratch(), buffer, count);
        filCipher(1, g().securityKey, static_cast<uint8_t>(e->position & 0xFF), scratch(), count);
        data = scratch();
    }
    uint16_t n = 0;
    uint16_t err = dos::write(e->handle, data, count, &n);
    if (err) {
        StatusCode st = classOf(err) == kFilRefused ? kFilRefused : kFilIoError;
        return logged(kSrc, __LINE__, st, "Writing to file", "Error %u writing to file '%s'", st, e->path);
    }
    if (e->position != kFilPositionUnknown) e->position += n;
    if (written) *written = n;
    // A full disk shows up as success with a small count; the position and *written already tell
    // how much went out.
    if (n < count)
        return logged(kSrc, __LINE__, kFilShortWrite, "Writing to file", "Error %u writing to file '%s'",
                      kFilShortWrite, e->path);
    return 0;
}

StatusCode filWriteExact(FileNumber* number, const void* buffer, uint16_t count) {
    return filWrite(number, buffer, count, nullptr);
}
