// Deleting a file, or every file that a wildcard name matches.

#include <cstdio>
#include <cstring>

#include "filint.h"

using namespace filint;

namespace {
// Deletes a plain name directly, or walks a directory search and deletes each match in turn. Both
// ways use deleteOne, which narrows DOS errors to three statuses, and end in one report naming the
// caller's path. A search that finds nothing counts as success.
const char kSrc[] = "\\dev\\fil\\src\\fildelet.cpp";

StatusCode deleteOne(const char* path) {
    uint16_t err = dos::unlink(path);
    if (!err) return 0;
    StatusCode c = classOf(err);
    return c == kFilMissing ? kFilMissing : c == kFilRefused ? kFilRefused : kFilIoError;
}
}  // namespace

StatusCode filDelete(const char* path) {
    StatusCode st = 0;
    if (!std::strpbrk(path, "*?")) {
        st = deleteOne(path);
    } else {
        char dir[kFilPathMax];
        st = filSplitPath(path, dir, sizeof dir, nullptr, 0);
        if (st == 0) {
            dos::FindState find;
            uint16_t err = dos::findFirst(path, 0, &find);
            // The first file that cannot be deleted ends the loop, and later matches stay.
            while (err == 0 && st == 0) {
                char one[kFilPathMax + 16];
                std::snprintf(one, sizeof one, "%s%c%s", dir, '\\', find.name);
                // A root such as "C:\" already ends in a backslash.
                if (std::strlen(dir) == 3 && dir[2] == '\\') std::snprintf(one, sizeof one, "%s%s", dir, find.name);
                st = deleteOne(one);
                if (st == 0) err = dos::findNext(&find);
            }
        }
    }
    return recorded(kSrc, __LINE__, st, "Deleting file(s): '%s'", path);
}
