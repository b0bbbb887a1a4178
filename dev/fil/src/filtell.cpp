// The recorded file position.

#include "filint.h"

using namespace filint;

namespace {
// Answers from the slot's record without asking DOS; after a failed seek the record is unknown, so
// the call fails and leaves the output untouched.
const char kSrc[] = "\\dev\\fil\\src\\filtell.cpp";
}

StatusCode filTell(FileNumber* number, uint32_t* position) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrc, __LINE__, kFilBadNumber, nullptr);
    if (e->position == kFilPositionUnknown)
        return logged(kSrc, __LINE__, kFilIoError, "Getting current file position", "Error for file '%s'", e->path);
    *position = e->position;
    return 0;
}
