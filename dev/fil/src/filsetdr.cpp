// The current drive.

#include "filint.h"

using namespace filint;

namespace {
// Drive letters map to DOS numbers with A as 0, and a change is judged by asking DOS for the
// current drive afterwards.
const char kSrc[] = "\\dev\\fil\\src\\filsetdr.cpp";
}

StatusCode filGetCurrentDrive(char* drive) {
    *drive = static_cast<char>('A' + dos::getCurrentDrive());
    return 0;
}

StatusCode filSetDrive(char drive) {
    char asked = drive >= 'a' && drive <= 'z' ? static_cast<char>(drive - 'a' + 'A') : drive;
    // 'c' becomes 'C' and selects drive 2; a non-letter selects nothing and is left to the
    // comparison below.
    if (asked >= 'A' && asked <= 'Z') dos::selectDisk(static_cast<uint8_t>(asked - 'A'));
    char now = static_cast<char>('A' + dos::getCurrentDrive());
    if (now != asked)
        return logged(kSrc, __LINE__, kFilBadPath, "Setting current drive",
                      "New drive %c: does not match specified drive %c:", asked, now);
    return 0;
}
