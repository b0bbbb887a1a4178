// Seeking; the recorded position spares a DOS call when nothing moves.

#include "filint.h"

using namespace filint;

namespace {
// Moves the DOS file position and keeps the slot's recorded position in step, since filRead,
// filWrite and filTell work from that record.
const char kSrc[] = "\\dev\\fil\\src\\filseek.cpp";
}

StatusCode filSeek(FileNumber* number, int32_t offset, int origin) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrc, __LINE__, kFilBadNumber, nullptr);
    // The sign is tested before the cast, since a negative offset would turn into a large unsigned
    // position.
    if (origin == 0 && offset >= 0 && e->position != kFilPositionUnknown && static_cast<uint32_t>(offset) == e->position)
        return 0;
    uint32_t pos = 0;
    uint16_t err = origin < 0 || origin > 2 ? uint16_t{dos::kErrInvalidFunction}
                                            : dos::seek(e->handle, offset, static_cast<uint8_t>(origin), &pos);
    if (err) {
        // With the record unknown, filTell fails and no later seek is skipped until one succeeds.
        e->position = kFilPositionUnknown;
        const char* from = origin == 0 ? "start" : origin == 1 ? "current position" : origin == 2 ? "end" : "UNKNOWN position";
        return logged(kSrc, __LINE__, kFilIoError, "Seeking within file", "Error seeking %ld bytes relative to %s of file",
                      static_cast<long>(offset), from);
    }
    e->position = pos;
    return 0;
}
