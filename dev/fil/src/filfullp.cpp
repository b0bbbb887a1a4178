// Names: existence tests, 8.3 validity and full paths.
//
// filFullPath works on the DOS layer's own record of each drive's current
// directory and never changes the current drive or directory.

#include <cstdio>
#include <cstring>
#include <string>

#include "filint.h"

using namespace filint;

namespace {
// Tests names against the disk or the 8.3 rules and builds upper-case full paths. filFullPath
// checks the name with filIsValidName, settles the drive, splits off the directory, has DOS
// resolve it and joins the last name back on. A directory given in the path must exist, but the
// last name need not.
const char kSrc[] = "\\dev\\fil\\src\\filfullp.cpp";

StatusCode fullPathFail(int line, StatusCode st, const char* path) {
    return logged(kSrc, line, st, "Computing full path", "Error %u for path: '%s'", st, path);
}
}  // namespace

bool filExists(const char* path) {
    uint16_t attr = 0;
    // Attributes answer without taking a file slot. Only when they fail is an open tried, and a
    // refusal there still counts as existing.
    if (dos::getAttributes(path, &attr) == 0) return true;
    FileNumber n = 0;
    StatusCode st = filOpen(path, "r", "rw", &n);
    if (st == 0) {
        filClose(&n);
        return true;
    }
    return st == kFilRefused;
}

bool filDirExists(const char* dir) {
    size_t n = std::strlen(dir);
    if (n == 0) return true;
    if (n + 2 >= kFilPathMax) return false;
    char probe[kFilPathMax + 2];
    // DOS is asked about a file X inside the directory: "C:\DATA" is probed as "C:\DATA\X".
    // Success and file not found both mean the directory is there, while a missing directory gives
    // path not found.
    std::snprintf(probe, sizeof probe, "%s%sX", dir, dir[n - 1] == '\\' ? "" : "\\");
    uint16_t attr = 0;
    uint16_t err = dos::getAttributes(probe, &attr);
    return err == 0 || err == dos::kErrFileNotFound;
}

bool filIsValidName(const char* path) {
    if (!path || !*path || *path == ':') return false;
    for (const char* p = path; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Spaces and control characters lie below '!' and are refused, but '*' and '?' pass.
        if (c < '!' || c == ';' || c == '<' || c == '>' || c == 0x7F || c == 0xFF) return false;
    }
    const char* p = std::strchr(path, ':');
    p = p ? p + 1 : path;
    while (true) {
        const char* end = p;
        while (*end && *end != '\\' && *end != '/') ++end;
        std::string comp(p, end);
        if (comp != "." && comp != "..") {
            // README.TXT has 6 and 3 characters and passes; LONGNAME1.TXT fails with a base of 9.
            // Empty parts pass, so a leading or trailing backslash is allowed.
            size_t dot = comp.find('.');
            size_t base = dot == std::string::npos ? comp.size() : dot;
            if (base > 8) return false;
            if (dot != std::string::npos) {
                std::string ext = comp.substr(dot + 1);
                size_t second = ext.find('.');
                if (second != std::string::npos && second > 0) return false;  // a second dot after an extension
                if ((second == std::string::npos ? ext.size() : second) > 3) return false;
            }
        }
        if (!*end) break;
        p = end + 1;
    }
    return true;
}

StatusCode filFullPath(const char* path, char* out, size_t size) {
    if (!filIsValidName(path)) return fullPathFail(__LINE__, kFilBadPath, path ? path : "");
    const char* colon = std::strchr(path, ':');
    if (colon && colon != path + 1) {
        // A server/volume:path form is taken as it is.
        if (!copyText(out, size, path)) return fullPathFail(__LINE__, kFilTooLong, path);
        upperCase(out);
        return 0;
    }
    // Drives count from 0 here, but getCurrentDir takes 1 for A, hence the later drive + 1.
    uint8_t drive = dos::getCurrentDrive();
    const char* p = path;
    if (colon) {
        char l = path[0];
        if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 'a' + 'A');
        if (l < 'A' || l > 'Z' || !dos::isDriveMapped(static_cast<uint8_t>(l - 'A')))
            return fullPathFail(__LINE__, kFilBadPath, path);
        drive = static_cast<uint8_t>(l - 'A');
        p += 2;
    }
    std::string rest = p;
    std::string dirPart, name;
    bool hasDir = false;
    size_t cut = rest.find_last_of("\\/");
    // A path such as ".." or "SUB\.." is all directory and leaves no last name to join.
    if (!rest.empty() && rest.back() == '.') {
        dirPart = rest;
        hasDir = true;
    } else if (cut != std::string::npos) {
        // For "\A.TXT" the part before the cut is empty, so the root has to be named outright.
        dirPart = cut == 0 ? std::string("\\") : rest.substr(0, cut);
        name = rest.substr(cut + 1);
        hasDir = true;
    } else {
        name = rest;
    }
    std::string dir;
    if (hasDir) {
        if (dirPart.size() >= kFilPathMax) return fullPathFail(__LINE__, kFilBadPath, path);
        std::string asked = std::string(1, static_cast<char>('A' + drive)) + ":" + dirPart;
        char canon[kFilPathMax * 2];
        uint16_t attr = 0;
        if (dos::truename(asked.c_str(), canon, sizeof canon)) return fullPathFail(__LINE__, kFilBadPath, path);
        // A root such as "C:\" has three characters and skips the attribute test.
        if (std::strlen(canon) > 3 && (dos::getAttributes(canon, &attr) || !(attr & dos::kAttrDirectory)))
            return fullPathFail(__LINE__, kFilBadPath, path);
        dir = canon;
    } else {
        char cur[64];
        if (dos::getCurrentDir(static_cast<uint8_t>(drive + 1), cur)) return fullPathFail(__LINE__, kFilIoError, path);
        dir = std::string(1, static_cast<char>('A' + drive)) + ":\\" + cur;
    }
    // Without the backslash all directories join alike: "C:\" becomes "C:" and gives "C:\A.TXT".
    // When there is no name, a bare "C:" gets its backslash back.
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();
    if (!name.empty() && name[0] == '\\') name.erase(0, 1);
    std::string result;
    if (name.empty()) result = dir.size() > 2 ? dir : dir + "\\";
    else result = dir + "\\" + name;
    // For size 0, size - 1 wraps to the largest value, so zero needs its own test.
    if (result.size() > size - 1 || size == 0) return fullPathFail(__LINE__, kFilTooLong, path);
    std::memcpy(out, result.c_str(), result.size() + 1);
    upperCase(out);
    return 0;
}
