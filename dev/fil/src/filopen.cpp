// Opening files: mode and share texts, DOS open and create, device set-up.

#include <strings.h>

#include <cstring>

#include "filint.h"

using namespace filint;

namespace {

// Turns mode and share texts into a DOS access code, opens or creates the file, and enters it in
// the shared slot table. filOpen and filOpenSpelled both run openSlot, which finds a slot, parses
// the texts, acts on the mode and ends in one report. The filDos functions turn DOS errors into
// statuses, and filDosOpenChecked adds raw set-up for devices and a closer look at missing files.
// After a failed open no handle stays open and the caller's number is unchanged.
const char kSrc[] = "\\dev\\fil\\src\\filopen.cpp";

// Empty and Append turn into Create when the file is missing; Open fails instead.
enum class Action { Open, Empty, Append, Create };

struct ModeName {
    const char* name;
    uint8_t access;
    Action action;
};

// In the order they are tried.
const ModeName kModes[] = {
    {"r", dos::kAccessRead, Action::Open},       {"w", dos::kAccessWrite, Action::Empty},
    {"a", dos::kAccessWrite, Action::Append},    {"r+", dos::kAccessReadWrite, Action::Open},
    {"w+", dos::kAccessReadWrite, Action::Empty}, {"a+", dos::kAccessReadWrite, Action::Append},
    {"c", dos::kAccessReadWrite, Action::Create},
};

struct ShareName {
    const char* name;
    uint8_t value;
};
// The text names what other openers may still do, so "r" denies them writing.
const ShareName kShares[] = {
    {"r", dos::kShareDenyWrite}, {"w", dos::kShareDenyRead}, {"rw", dos::kShareDenyNone}, {"wr", dos::kShareDenyNone}};

// Parses a mode text; false when it names no mode.
bool parseMode(const char* mode, const ModeName** out, bool* enciphered) {
    size_t n = std::strlen(mode);
    *enciphered = n > 0 && (mode[n - 1] == 'e' || mode[n - 1] == 'E');
    // For "r+e" this leaves n at 2, which then matches "r+" and no shorter or longer name.
    if (*enciphered) --n;
    for (const ModeName& m : kModes) {
        // Compared over the text's own length, so "" (and "e") read as "r".
        if (n <= std::strlen(m.name) && ::strncasecmp(mode, m.name, n) == 0 && (n == std::strlen(m.name) || n == 0)) {
            *out = &m;
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- DOS calls with their error classes ----------------------------------------------
StatusCode filDosOpen(const char* path, uint16_t code, uint16_t* handle) {
    uint16_t e = dos::open(path, static_cast<uint8_t>(code), handle);
    return e ? classOf(e) : 0;
}

StatusCode filDosCreate(const char* path, uint16_t attributes, uint16_t* handle) {
    uint16_t e = dos::create(path, attributes, handle);
    if (!e) return 0;
    StatusCode c = classOf(e);
    // The extended error describes the latest failed call, so it must be read before another DOS
    // call is made.
    dos::ExtendedError x = dos::getExtendedError();
    if (c == kFilRefused && x.errorClass == dos::kClassOutOfResource) return kFilNoResource;
    if (c == kFilMissing && x.code == dos::kErrPathNotFound) return kFilNoDirectory;
    return c;
}

StatusCode filDosClose(uint16_t handle) {
    uint16_t e = dos::close(handle);
    return e ? classOf(e) : 0;
}

StatusCode filDosWriteZero(uint16_t handle) {
    uint16_t n = 0;
    // In DOS a write of 0 bytes cuts the file at the current position, so a freshly opened file
    // becomes empty.
    uint16_t e = dos::write(handle, nullptr, 0, &n);
    return e ? classOf(e) : 0;
}

uint16_t filDeviceInfo(uint16_t handle) {
    uint16_t info = 0;
    // A failed query reads as 0, with no device bit set.
    return dos::getDeviceInfo(handle, &info) ? 0 : info;
}

StatusCode filSetDeviceInfo(uint16_t handle, uint8_t info) { return dos::setDeviceInfo(handle, info) ? 19 : 0; }

namespace {
// A device is read and written raw; the handle is closed when it cannot be.
StatusCode makeDeviceRaw(uint16_t handle) {
    uint16_t info = filDeviceInfo(handle);
    if ((info & dos::kDevIsDevice) && !(info & dos::kDevRaw)) {
        StatusCode c = filSetDeviceInfo(handle, static_cast<uint8_t>((info | dos::kDevRaw) & 0xFF));
        // The handle is closed here, so callers must not close it again when this fails.
        if (c) dos::close(handle);
        return c;
    }
    return 0;
}
}  // namespace

// The open refuses a file the user may not write when write access is asked
// for, so no byte needs to be written back to find that out.
StatusCode filDosOpenChecked(const char* path, uint16_t code, uint16_t* handle) {
    StatusCode c = filDosOpen(path, code, handle);
    if (c == 0) return makeDeviceRaw(*handle);
    if (c != kFilMissing) return c;
    dos::ExtendedError x = dos::getExtendedError();
    if (x.code == dos::kErrPathNotFound) return kFilNoDirectory;
    if (x.code == dos::kErrAccessDenied) {
        // A drive that hides files the user has no rights to: a name that
        // cannot exist tells a missing file from a refused one.
        char probe[kFilPathMax];
        copyText(probe, sizeof probe, path);
        size_t n = std::strlen(probe);
        if (n == 0) return kFilMissing;
        probe[n - 1] = static_cast<char>(0xFF);
        uint16_t h = 0;
        StatusCode p = filDosOpen(probe, code, &h);
        if (p == 0) {
            dos::close(h);
            return kFilMissing;
        }
        // The same answer for an impossible name shows that the drive says this of absent files
        // too, so the file is missing. Any other failure sets the real name apart, and it counts
        // as refused.
        if (p == kFilMissing && dos::getExtendedError().code == dos::kErrAccessDenied) return kFilMissing;
        return kFilRefused;
    }
    return kFilMissing;
}

// ---- filOpen ------------------------------------------------------------------------------
namespace {
StatusCode openSlot(const char* path, FileOpenMode mode, FileShareMode share, FileNumber* number, bool spelled) {
    const char* shown = share ? share : "";
    const char* pathShown = path ? path : "";
    StatusCode st = 0;
    // This only looks a slot up; fillSlot takes it at the end. A full table is reported before the
    // mode and share texts are checked.
    int slot = lowestFreeSlot();
    const ModeName* m = nullptr;
    bool enciphered = false;
    uint16_t code = 0;
    uint16_t handle = 0;
    uint32_t position = 0;
    if (slot < 0) {
        st = kFilTooManyOpen;
    } else if (!mode || !path || !parseMode(mode, &m, &enciphered)) {
        st = kFilBadArgument;
    } else {
        code = m->access;
        // A null or empty share text adds no share bits.
        if (share && *share) {
            bool found = false;
            for (const ShareName& s : kShares)
                if (::strcasecmp(share, s.name) == 0) {
                    code |= s.value;
                    found = true;
                    break;
                }
            if (!found) st = kFilBadArgument;
        }
    }
    if (st == 0) {
        Action action = m->action;
        // Too long a path counts as missing, which becomes kFilBadPath below for the emptying
        // modes.
        if (std::strlen(path) >= kFilPathMax) {
            st = kFilMissing;
        } else {
            switch (action) {
            case Action::Open:
                st = filDosOpenChecked(path, code, &handle);
                break;
            case Action::Empty: {
                // One call opens an existing file or creates a missing one
                // with the sharing asked for; where it refuses, the two steps
                // below find out why.
                uint16_t taken = 0;
                if (dos::openOrCreate(path, static_cast<uint8_t>(code), 0, &handle, &taken, spelled) == 0) {
                    // DOS gives 2 when it created the file, which is then empty already and needs
                    // neither step.
                    if (taken == 2) break;
                    st = makeDeviceRaw(handle);
                    if (st == 0) {
                        st = filDosWriteZero(handle);
                        if (st) dos::close(handle);
                    }
                    break;
                }
                st = filDosOpenChecked(path, code, &handle);
                if (st == 0) {
                    st = filDosWriteZero(handle);
                    if (st) dos::close(handle);
                } else if (st == kFilMissing) {
                    // Only the local action changes; m->action still says Empty for the
                    // kFilMissing test below.
                    action = Action::Create;
                }
                break;
            }
            case Action::Append:
                st = filDosOpenChecked(path, code, &handle);
                if (st == 0) {
                    // The end position found here goes into the slot; a file that has to be
                    // created starts at 0.
                    uint16_t e = dos::seek(handle, 0, 2, &position);
                    if (e) {
                        st = classOf(e);
                        dos::close(handle);
                    }
                } else if (st == kFilMissing) {
                    action = Action::Create;
                }
                break;
            case Action::Create:
                break;
            }
            if (action == Action::Create) {
                st = filDosCreate(path, 0, &handle);
                // The created handle reads and writes and has no share bits. Any other code, as
                // from "w", or from "w+" shared "rw", needs a close and a second open to get its
                // own access and sharing.
                if (st == 0 && code != dos::kAccessReadWrite) {
                    dos::close(handle);
                    st = filDosOpenChecked(path, code, &handle);
                }
            }
        }
        if (st == kFilMissing && m->action == Action::Empty) st = kFilBadPath;
    }
    // Anything outside this list becomes kFilIoError, so callers meet a fixed set of failures.
    if (st != 0 && st != kFilMissing && st != kFilRefused && st != kFilBadArgument && st != kFilTooManyOpen &&
        st != kFilNoResource && st != kFilNoDirectory && st != kFilBadPath)
        st = kFilIoError;
    if (st == 0) {
        // The number is the complement of the slot: slot 0 gives 65535 and slot 1 gives 65534.
        fillSlot(&g().table[slot], path, handle, code, position, enciphered ? kFilFlagEnciphered : 0);
        *number = static_cast<FileNumber>(~static_cast<uint16_t>(slot));
    }
    // Success and these ordinary failures are only recorded; the rest also go to the log.
    if (st == 0 || st == kFilMissing || st == kFilRefused || st == kFilNoDirectory)
        return recorded(kSrc, __LINE__, st, "Opening '%s' for '%s'/'%s'", pathShown, mode ? mode : "", shown);
    return logged(kSrc, __LINE__, st, nullptr, "Error %u opening '%s' for '%s'/'%s'", st, pathShown, mode ? mode : "",
                  shown);
}
}  // namespace

StatusCode filOpen(const char* path, FileOpenMode mode, FileShareMode share, FileNumber* number) {
    return openSlot(path, mode, share, number, false);
}

// Differs from filOpen only in the flag handed to openOrCreate, so it matters just for the
// emptying modes.
StatusCode filOpenSpelled(const char* path, FileOpenMode mode, FileShareMode share, FileNumber* number) {
    return openSlot(path, mode, share, number, true);
}
