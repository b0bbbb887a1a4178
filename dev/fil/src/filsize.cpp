// The length of an open file.

#include "filint.h"

using namespace filint;

namespace {
// Asks DOS for the length by handle; on a DOS failure the status is kFilIoError while the logged
// text carries the raw DOS code.
const char kSrc[] = "\\dev\\fil\\src\\filsize.cpp";
}

StatusCode filSize(FileNumber* number, uint32_t* size) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return logged(kSrc, __LINE__, kFilBadNumber, "Determining size of file", "Error %u", kFilBadNumber);
    uint16_t err = dos::getLength(e->handle, size);
    if (err) return logged(kSrc, __LINE__, kFilIoError, "Determining size of file", "Error %u", err);
    return 0;
}
