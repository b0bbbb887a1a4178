// Committing written files to disk.

#include "filint.h"

using namespace filint;

namespace {
// Forces written data to disk. filCommitIfEnabled goes on to filFlush only in commit mode 2, and
// filFlush reaches filCommitHandle only for an entry marked as written.
const char kSrc[] = "\\dev\\fil\\src\\filflush.cpp";
const char kSrcDos[] = "\\dev\\fil\\src\\fildos.cpp";
}

StatusCode filCommitHandle(uint16_t handle) {
    // A failed device query gives 0, so the handle is then treated as a file.
    if (filDeviceInfo(handle) & dos::kDevIsDevice) return 0;
    // Versions are major times 100 plus minor, so 3.20 is 320 and takes this branch.
    if (g().dosVersion < 330) {
        // Closing a duplicate makes older DOS write the file's buffers.
        uint16_t copy = 0;
        uint16_t err = dos::dup(handle, &copy);
        if (!err) err = dos::close(copy);
        if (err) {
            StatusCode st = err == dos::kErrTooManyOpen ? kFilTooManyOpen : kFilIoError;
            return logged(kSrcDos, __LINE__, st, "Flushing a file", "Error %u", err);
        }
        return 0;
    }
    uint16_t err = dos::commit(handle);
    if (err) return logged(kSrcDos, __LINE__, kFilIoError, "Flushing a file", "Error %u", err);
    return 0;
}

StatusCode filFlush(FileNumber* number) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrc, __LINE__, kFilBadNumber, nullptr);
    if (!(e->flags & kFilFlagWritten)) return 0;
    // With the mark cleared, a repeated flush returns 0 until something sets it again.
    e->flags &= static_cast<uint8_t>(~kFilFlagWritten);
    return filCommitHandle(e->handle);
}

StatusCode filCommitIfEnabled(FileNumber* number) {
    if (g().writeCommitMode != 2) return 0;
    return filFlush(number);
}
