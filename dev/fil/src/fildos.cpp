// Drive directories, file control blocks and the disk transfer area through
// DOS (no caller in the system besides tests).

#include <cstdio>
#include <cstring>

#include "filint.h"

using namespace filint;

namespace {
// Passes directory, control block and transfer area requests to DOS, turning drive letters into
// its numbering and its errors into logged statuses. In both directory functions a zero drive
// means the current one and is shown as '@' in the log.
const char kSrc[] = "\\dev\\fil\\src\\fildos.cpp";
char upperLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}

StatusCode filGetDriveDir(char drive, char* out, size_t size) {
    // The result can take 65 bytes: a backslash, 63 characters from dir and the terminator.
    if (size <= 64) return recorded(kSrc, __LINE__, kFilTooLong, nullptr);
    char d = upperLetter(drive);
    char dir[64];
    uint16_t err = dos::getCurrentDir(d ? static_cast<uint8_t>(d - 'A' + 1) : 0, dir);
    if (err)
        return logged(kSrc, __LINE__, kFilIoError, "Getting current directory", "Error %u on drive %c:", err,
                      d ? d : '@');
    std::snprintf(out, size, "\\%s", dir);
    return 0;
}

StatusCode filChdirOnDrive(char drive, const char* dir) {
    char d = upperLetter(drive);
    char path[kFilPathMax + 2];
    if (d) std::snprintf(path, sizeof path, "%c%c%s", d, ':', dir);
    else std::snprintf(path, sizeof path, "%s", dir);
    // The length is tested first, so a path that snprintf cut short never reaches DOS.
    if (std::strlen(dir) >= kFilPathMax || dos::chdir(path))
        return logged(kSrc, __LINE__, kFilBadPath, "Changing current directory", "Directory '%s' on drive %c:", dir,
                      d ? d : '@');
    return 0;
}

StatusCode filParseFcb(const char* name, uint8_t* fcb) {
    std::memset(fcb, 0, dos::kFcbSize);
    // Only 0xFF is a failure; DOS returns 1 for a name with wildcards, and that passes.
    if (dos::parseFileName(name, 0, fcb, nullptr) == 0xFF)
        return logged(kSrc, __LINE__, kFilBadPath, "Parsing an FCB", "File: '%s'", name);
    return 0;
}

void* filGetDta() { return dos::getDta(); }
void filSetDta(void* address) { dos::setDta(address); }
