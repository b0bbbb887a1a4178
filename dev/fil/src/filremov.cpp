// Closing a file and deleting it.

#include "filint.h"

using namespace filint;

namespace {
// Closes first and then deletes by path; if the close fails, the slot stays in use and nothing is
// deleted.
const char kSrc[] = "\\dev\\fil\\src\\filremov.cpp";
}

StatusCode filRemove(FileNumber* number) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrc, __LINE__, kFilBadNumber, nullptr);
    if (dos::close(e->handle))
        return logged(kSrc, __LINE__, kFilIoError, "Closing a file", "File: '%s'", e->path);
    // freeSlot wipes the entry, path included, so the name must be copied out before it.
    char path[kFilPathMax];
    copyText(path, sizeof path, e->path);
    freeSlot(e);
    return filDelete(path);
}
