// Cutting (or extending) a file at the DOS position.

#include "filint.h"

using namespace filint;

namespace {
// Leaves the cutting to filDosWriteZero, whose result is already a status and needs no classOf.
const char kSrc[] = "\\dev\\fil\\src\\filtrunc.cpp";
}

StatusCode filTruncate(FileNumber* number) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrc, __LINE__, kFilBadNumber, nullptr);
    // Set before the DOS call, so a failed cut still leaves the file marked as written.
    e->flags |= kFilFlagWritten;
    StatusCode c = filDosWriteZero(e->handle);
    if (c) {
        StatusCode st = c == kFilRefused ? kFilRefused : kFilIoError;
        return logged(kSrc, __LINE__, st, "Truncating file", "Error %u for '%s'", st, e->path);
    }
    return 0;
}
