// Creating one directory level.

#include "filint.h"

using namespace filint;

namespace {
// Creates a directory and sorts DOS errors into already there, bad path and other.
const char kSrc[] = "\\dev\\fil\\src\\filmkdir.cpp";
}

StatusCode filMkdir(const char* dir) {
    uint16_t err = dos::mkdir(dir);
    if (!err) return 0;
    StatusCode c = classOf(err);
    // DOS refuses a name that already exists; this outcome is recorded but not logged.
    if (c == kFilRefused) return recorded(kSrc, __LINE__, kFilDirExists, nullptr);
    StatusCode st = c == kFilMissing ? kFilBadPath : kFilIoError;
    return logged(kSrc, __LINE__, st, "Creating directory", "Error %u creating '%s'", st, dir);
}
