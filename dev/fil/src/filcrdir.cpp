// Creating a directory, telling an existing one from one that cannot be made.

#include "filint.h"

using namespace filint;

namespace {
const char kSrc[] = "\\dev\\fil\\src\\filcrdir.cpp";
}

StatusCode filCreateDir(const char* dir) {
    uint16_t err = dos::mkdir(dir);
    if (!err) return 0;
    StatusCode st = kFilBadPath;
    if (classOf(err) == kFilRefused) {
        if (filDirExists(dir)) return recorded(kSrc, __LINE__, kFilDirExists, nullptr);
        st = kFilShortWrite;
    }
    return logged(kSrc, __LINE__, st, "Creating a directory", "Error %u for '%s'", st, dir);
}
