// Unique work files.
//
// Names made here are a counter digit, '_' and six characters, created
// exclusively and readable by their owner only.

#include <cstdio>
#include <cstring>
#include <random>

#include "filint.h"

using namespace filint;

namespace {
// Makes a new file under an unused name and enters it in the file table, ready for use. The checks
// on slot, buffer and directory come first, so a refused call creates nothing. The name then comes
// either from DOS or from a counter and random characters, and both ways end by filling the slot
// found at the start.
const char kSrc[] = "\\dev\\fil\\src\\filcruni.cpp";
}

StatusCode filCreateUnique(const char* dir, uint16_t attributes, size_t size, char* path, FileNumber* number) {
    bool dosWay = dir && *dir && g().useDosUnique && g().useDosUnique(dir);
    int slot = lowestFreeSlot();
    // An empty or null directory becomes the current one, so d has at least one character and
    // d[dirLen - 1] is valid.
    const char* d = dir && *dir ? dir : ".\\";
    size_t dirLen = std::strlen(d);
    // The 13 bytes checked below hold an 8.3 name of 12 characters and its NUL: a directory of 7
    // characters without a backslash needs 8 + 13 = 21.
    size_t withSlash = dirLen + (d[dirLen - 1] == '\\' ? 0 : 1);
    StatusCode st = 0;
    if (slot < 0) st = kFilTooManyOpen;
    else if (!path) st = kFilTooLong;
    else if (withSlash + 13 > size) st = kFilTooLong;
    else if (dirLen >= 116) st = kFilBadPath;
    if (st) {
        if (dosWay) return logged(kSrc, __LINE__, st, "Creating unique file", "Error %u in directory '%s'", st, d);
        return recorded(kSrc, __LINE__, st, nullptr);
    }
    char made[kFilPathMax + 16];
    std::snprintf(made, sizeof made, "%s%s", d, d[dirLen - 1] == '\\' ? "" : "\\");
    uint16_t handle = 0;
    uint16_t code = dos::kAccessReadWrite;
    if (dosWay) {
        uint16_t err = dos::createTemp(made, sizeof made, attributes, &handle);
        if (err) {
            StatusCode c = classOf(err);
            st = c == kFilMissing ? kFilBadPath : c == kFilRefused ? kFilRefused : kFilIoError;
            return logged(kSrc, __LINE__, st, "Creating unique file", "Error %u in directory '%s'", st, d);
        }
        if (attributes & dos::kAttrReadOnly) code = dos::kAccessRead;
    } else {
        // The counter runs from 0 to 9 and wraps, which keeps it to one digit and the name to
        // eight characters.
        g().uniqueCounter = static_cast<uint16_t>((g().uniqueCounter + 1) % 10);
        size_t base = std::strlen(made);
        static std::mt19937 gen(std::random_device{}());
        bool done = false;
        for (int attempt = 0; attempt < 200 && !done; ++attempt) {
            uint32_t v = gen();
            // With counter 3 and v = 53, 53 % 26 = 1 gives B and 53 / 26 = 2 gives 00002, so the
            // name is 3_B00002.
            std::snprintf(made + base, sizeof made - base, "%u_%c%05u", g().uniqueCounter, 'A' + (v % 26),
                          (v / 26) % 100000);
            // Only a name already taken is worth another try; other errors would repeat, so they
            // end the loop at once.
            uint16_t err = dos::createNew(made, 0, &handle, true);
            if (err == 0) done = true;
            else if (err != dos::kErrFileExists) return recorded(kSrc, __LINE__, kFilBadPath, nullptr);
        }
        if (!done) return recorded(kSrc, __LINE__, kFilIoError, nullptr);
    }
    copyText(path, size, made);
    fillSlot(&g().table[slot], made, handle, code, 0, 0);
    *number = static_cast<FileNumber>(~static_cast<uint16_t>(slot));
    return 0;
}
