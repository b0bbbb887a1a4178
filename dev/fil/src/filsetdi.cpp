// Changing the current directory (of the drive the path names).

#include "filint.h"

using namespace filint;

namespace {
const char kSrc[] = "\\dev\\fil\\src\\filsetdi.cpp";
}

StatusCode filSetDir(const char* dir) {
    if (dos::chdir(dir))
        return logged(kSrc, __LINE__, kFilBadPath, "Setting current directory", "Error for directory '%s'", dir);
    return 0;
}
