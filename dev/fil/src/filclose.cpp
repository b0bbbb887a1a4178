// Closing a file: its semaphore file first, then the handle.

#include "filint.h"

using namespace filint;

namespace {
const char kSrc[] = "\\dev\\fil\\src\\filclose.cpp";
}

StatusCode filClose(FileNumber* number) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrc, __LINE__, kFilBadNumber, nullptr);
    if ((e->flags & kFilFlagSemaphore) && g().semRemove) {
        StatusCode st = g().semRemove(e->handle, (e->openMode & dos::kAccessMask) != 0, e->path);
        if (st) return st;  // the file stays open with its marker
    }
    uint16_t err = dos::close(e->handle);
    StatusCode st = 0;
    if (err) st = logged(kSrc, __LINE__, kFilIoError, "Closing file", "DOS error %u for file '%s'", err, e->path);
    freeSlot(e);
    return st;
}
