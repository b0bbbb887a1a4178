// Reading file attributes, and the remote-drive test.

#include <cstring>

#include "filint.h"

using namespace filint;

namespace {
// Asks DOS for a file's attributes or for the kind of drive a path lies on. filGetAttr passes on
// only the read-only and hidden bits and reports every DOS error as kFilMissing.
const char kSrc[] = "\\dev\\fil\\src\\filgetat.cpp";
}

StatusCode filGetAttr(const char* path, uint16_t* attributes) {
    uint16_t a = 0;
    uint16_t err = dos::getAttributes(path, &a);
    if (err)
        return logged(kSrc, __LINE__, kFilMissing, "Getting file attributes", "DOS error %u for file '%s'", err, path);
    *attributes = a & (kFilAttrReadOnly | kFilAttrHidden);
    return 0;
}

bool filIsRemote(const char* path) {
    if (!path || !*path) return false;
    uint8_t drive = 0;  // current
    if (path[1] == ':') {
        char l = path[0];
        if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 'a' + 'A');
        if (l < 'A' || l > 'Z') return false;
        drive = static_cast<uint8_t>(l - 'A' + 1);
    } else if (std::strchr(path, ':') || (path[0] == '\\' && path[1] == '\\')) {
        // A longer name before the colon or a leading double backslash is remote by its form,
        // without asking DOS.
        return true;
    }
    uint16_t attr = 0;
    // A drive that DOS cannot describe counts as not remote.
    return dos::getDriveAttributes(drive, &attr) == 0 && (attr & dos::kDevRemote);
}
