// Splitting paths into directory and name.

#include <cstring>
#include <string>

#include "filint.h"

using namespace filint;

namespace {
// Both entry points hand their path to splitInto, which cuts it after the last separator or,
// lacking one, after a drive prefix. filSplitPath expands the path first and strips the
// directory's trailing backslash; filSplitFile checks the name and keeps the slash. Either output
// may be null, and a part too long for its buffer is an error.
const char kSrc[] = "\\dev\\fil\\src\\filsplit.cpp";

StatusCode splitInto(const char* whole, const char* path, bool keepSlash, const char* title, char* dir,
                     size_t dirSize, char* name, size_t nameSize) {
    std::string s = whole;
    size_t cut = s.find_last_of("\\/");
    std::string d, n;
    if (cut != std::string::npos) {
        d = s.substr(0, cut + 1);
        n = s.substr(cut + 1);
    } else if (s.size() >= 2 && s[1] == ':') {
        d = s.substr(0, 2);
        n = s.substr(2);
    } else {
        n = s;
    }
    if (!keepSlash) {
        char buf[kFilPathMax * 3];
        copyText(buf, sizeof buf, d.c_str());
        filStripTrailingSlash(buf);
        d = buf;
    }
    if (dir) {
        // A length equal to the buffer size is already too long, as the ending zero needs a byte.
        if (d.size() >= dirSize)
            return logged(kSrc, __LINE__, kFilTooLong, title, "Directory '%s' from '%s' is too long", d.c_str(), path);
        std::memcpy(dir, d.c_str(), d.size() + 1);
    }
    if (name) {
        // The directory has been written by now, so this failure can leave one output filled.
        if (n.size() >= nameSize)
            return logged(kSrc, __LINE__, kFilTooLong, title, "File name '%s' from '%s' is too long", n.c_str(), path);
        std::memcpy(name, n.c_str(), n.size() + 1);
    }
    return 0;
}
}  // namespace

void filStripTrailingSlash(char* path) {
    size_t n = std::strlen(path);
    if (n == 0 || path[n - 1] != '\\') return;
    if (n == 1 || (n == 3 && path[1] == ':')) return;
    path[n - 1] = 0;
}

StatusCode filSplitPath(const char* path, char* dir, size_t dirSize, char* name, size_t nameSize) {
    char full[260];
    StatusCode st = filFullPath(path, full, sizeof full);
    if (st) return st;
    return splitInto(full, path, false, "Splitting path", dir, dirSize, name, nameSize);
}

StatusCode filSplitFile(const char* path, char* dir, size_t dirSize, char* name, size_t nameSize) {
    if (!filIsValidName(path)) return recorded(kSrc, __LINE__, kFilBadPath, nullptr);
    return splitInto(path, path, true, "Splitting file", dir, dirSize, name, nameSize);
}
