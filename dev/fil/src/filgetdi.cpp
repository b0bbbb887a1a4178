// The current drive's current directory.

#include <cstdio>
#include <cstring>

#include "filint.h"

using namespace filint;

namespace {
// Joins the current drive letter and directory into an upper-case absolute path.
const char kSrc[] = "\\dev\\fil\\src\\filgetdi.cpp";
}

StatusCode filGetDir(char* out, size_t size) {
    uint8_t drive = dos::getCurrentDrive();
    char dir[64];
    if (dos::getCurrentDir(0, dir)) return logged(kSrc, __LINE__, kFilIoError, "Getting current directory", "I/O error");
    // Drive, colon, backslash and terminator take 4 bytes, so "DATA" needs a size of at least 8.
    if (std::strlen(dir) + 3 >= size)
        return logged(kSrc, __LINE__, kFilTooLong, "Getting current directory", "Directory path is too long");
    std::snprintf(out, size, "%c:\\%s", 'A' + drive, dir);
    upperCase(out);
    return 0;
}
