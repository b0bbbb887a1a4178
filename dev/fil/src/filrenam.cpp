// Renaming and moving files.

#include <cstring>

#include "filint.h"

using namespace filint;

namespace {
// Renames and replaces go to DOS, and a failure is folded into missing, refused or general I/O
// error and logged with both paths. For a rename, renameTarget first shortens the new name where
// old and new share the text before their colon.
const char kSrc[] = "\\dev\\fil\\src\\filrenam.cpp";
}

namespace filint {
// DOS takes the new name of a rename on the same server without its server
// part: SRV/SYS:A\B becomes SYS:A\B.
void renameTarget(const char* oldPath, const char* newPath, char* out, size_t size) {
    // The full name is the default result; each early return below keeps it.
    copyText(out, size, newPath);
    const char* colon = std::strchr(newPath, ':');
    if (!colon || colon - newPath <= 1) return;
    const char* bs = std::strchr(newPath, '\\');
    const char* fs = std::strchr(newPath, '/');
    // The earlier of the two separator kinds, or null if neither occurs.
    const char* sep = !bs ? fs : !fs ? bs : (bs < fs ? bs : fs);
    if (!sep || sep > colon) return;
    size_t prefix = static_cast<size_t>(colon - newPath);
    const char* oldColon = std::strchr(oldPath, ':');
    // For SRV/SYS:A\B the prefix is the 7 characters SRV/SYS, so server and volume must both match
    // the old path, case included.
    if (!oldColon || static_cast<size_t>(oldColon - oldPath) != prefix) return;
    if (std::strncmp(oldPath, newPath, prefix) != 0) return;
    copyText(out, size, sep + 1);
}
}  // namespace filint

StatusCode filRename(const char* oldPath, const char* newPath) {
    char target[kFilPathMax * 2];
    renameTarget(oldPath, newPath, target, sizeof target);
    uint16_t err = dos::rename(oldPath, target);
    if (!err) return 0;
    StatusCode c = classOf(err);
    StatusCode st = c == kFilMissing ? kFilMissing : c == kFilRefused ? kFilRefused : kFilIoError;
    return logged(kSrc, __LINE__, st, nullptr, "Error %u renaming '%s' to '%s'", st, oldPath, newPath);
}

StatusCode filReplace(const char* tempPath, const char* target, bool committed) {
    uint16_t err = dos::replace(tempPath, target, committed);
    if (!err) return 0;
    StatusCode c = classOf(err);
    StatusCode st = c == kFilMissing ? kFilMissing : c == kFilRefused ? kFilRefused : kFilIoError;
    return logged(kSrc, __LINE__, st, "Replacing file", "Error %u replacing '%s' by '%s'", st, target, tempPath);
}
