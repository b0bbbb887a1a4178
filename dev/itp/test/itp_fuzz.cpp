// libFuzzer entry: the first byte picks the reader, the rest is its input.
//   0  a stored infotype definition: compiled, walked, released
//   1  a registry cache file: checked, walked, filtered, searched and edited
//   2  registry text lines, one per input line
//   3  a picture file: opened, its pictures loaded by name and number
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "itp.h"
#include "log.h"
#include "mem.h"
#include "util_fuzz.h"
#include "val.h"

namespace {

// Names come with a length byte in front: {2, 'C', 'c'} gives 4. An unlisted name returns 1073 and
// leaves *id unwritten.
StatusCode attrLookup(const uint8_t* p, uint16_t* id) {
    static const std::map<std::string, uint16_t> attrs = {{"Subject", 3}, {"Cc", 4}, {"Date", 18}};
    auto it = attrs.find(std::string(reinterpret_cast<const char*>(p + 1), p[0]));
    if (it == attrs.end()) return 1073;
    *id = it->second;
    return 0;
}
// Pictures handed out less pictures given back. definition() needs it at 0 after a release, so
// refused requests must not count.
int gPicturesOut = 0;
uint16_t fakePicture(bool fromLibrary, uint16_t id) {
    if (!fromLibrary || id == 999) return 0;
    ++gPicturesOut;
    return uint16_t(1000 + id);
}
void fakeRelease(uint16_t) { --gPicturesOut; }
const ItpPictureOps kPictures{fakePicture, fakeRelease};
std::vector<ItpFolder> folders() { return {{1, "Inbox"}, {7, "Sent mail"}}; }

// The static initialiser runs once per process, on the first input. A failed start-up aborts,
// since no later result would mean anything.
bool ready() {
    static const bool done = [] {
        fuzz::mapScratchDrive('T');
        if (filInit() || memInit() || valInit()) std::abort();
        logSetEnabled(false);
        itpSetAttrLookup(attrLookup);
        itpSetFolderSource(folders);
        return true;
    }();
    return done;
}

uint8_t countItem(const uint8_t*, uint16_t, uint8_t, uint32_t user) { return user == 1 ? 1 : 0; }

void definition(const std::vector<uint8_t>& source) {
    itpSetPictureOps(&kPictures);
    std::vector<uint8_t> out;
    const StatusCode st = itpCompileDefinition(source, &out);
    // kItpSkipped still comes with a usable block, so it is exempt here along with 0.
    if (st != 0 && st != kItpSkipped && !out.empty()) std::abort();  // an error leaves nothing
    // The third argument picks the layout: 0 walks the stored form, 1 the compiled one. The stored
    // walk also runs on input the compiler has just refused.
    itpForEachItem(source, 0xFFFFFFFFu, 0, countItem, 0);
    itpForEachItem(out, 0xFFFFFFFFu, 1, countItem, 0);
    // Mask 0x20 is bit 5, so only type-5 items reach the callback, which now returns 1 instead of
    // 0.
    itpForEachItem(out, 0x20, 1, countItem, 1);
    itpReleaseCompiled(&out);
    if (!out.empty() || gPicturesOut != 0) {
        std::fprintf(stderr, "release left %zu bytes, %d pictures\n", out.size(), gPicturesOut);
        std::abort();
    }
    itpSetPictureOps(nullptr);
}

void registry(const std::vector<uint8_t>& bytes) {
    ItpRegistry r;
    // Count and set number are taken from the input itself, so the check against them agrees and
    // mutated bytes get past kItpCacheStale to the entries.
    const uint16_t count = bytes.size() >= 2 ? uint16_t(bytes[0] | (bytes[1] << 8)) : 0;
    // The top byte is widened before the shift, because a value of 0x80 or more would not fit a
    // signed int.
    const uint32_t set = bytes.size() >= 12 ? uint32_t(bytes[8] | (bytes[9] << 8) | (bytes[10] << 16) | (uint32_t(bytes[11]) << 24)) : 0;
    if (itpRegistryFromBytes(bytes, count, set, &r) != 0) return;
    std::vector<ItpEntry> entries = itpRegistryEntries(r);
    for (const ItpEntry& e : entries) {
        ItpEntry back;
        const std::string line = itpFormatLine(e);
        itpParseLine(line, &back);
        // The search writes the match into its query, so it works on a copy of the entry.
        ItpEntry q = e;
        itpRegistryFind(r, &q, 1 | 2 | 8);
    }
    // Filtering drops entries; a copy keeps the full registry for the edits below.
    ItpRegistry filtered = r;
    itpFilterRegistry(&filtered, 1, 1, 437);
    ItpEntry add;
    add.name = "Added";
    add.id = 9;
    add.key[0] = kItpSystemKind;
    itpRegistryAdd(&r, add);
    if (!entries.empty()) {
        // With a single entry, front and back are the same, so after a successful replace the
        // remove looks for an entry that is gone.
        itpRegistryReplace(&r, entries[0], add);
        itpRegistryRemove(&r, entries.back());
    }
    itpRegistryEntries(r);
}

void lines(const std::string& text) {
    size_t start = 0;
    // The <= lets an empty last line through: "a\n" gives "a" and then "", and empty text gives
    // one empty line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ItpEntry e;
        if (itpParseLine(text.substr(start, end - start), &e) == 0) {
            ItpRegistry r;
            // A new registry per line keeps one line's entry from affecting the next.
            itpRegistryNew(&r, 77);
            itpRegistryAdd(&r, e);
            itpRegistryEntries(r);
        }
        start = end + 1;
    }
}

void pictures(const uint8_t* data, size_t size) {
    fuzz::writeHost("PICTURES.BIN", data, size);
    if (itpOpenPictures("T:\\PICTURES.BIN", false) == 0) {
        for (const char* name : {"PHONE MSG1", "PHONE MSG2", "", "x"}) {
            uint16_t h = itpLoadPictureByName(name);
            if (h) {
                itpPictureBytes(h);
                itpReleasePicture(h);
            }
        }
        for (uint16_t id : {0, 1, 2, 105, 65535}) {
            for (bool library : {false, true}) {
                uint16_t h = itpLoadPictureById(library, id);
                if (h) {
                    itpPictureBytes(h);
                    itpReleasePicture(h);
                }
            }
        }
    }
    // Closing also runs after a refused open, which must leave no live picture either.
    itpClosePictures();
    if (itpLivePictures() != 0) {
        std::fprintf(stderr, "%zu pictures left after closing\n", itpLivePictures());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    if (size == 0) return 0;
    const std::vector<uint8_t> body(data + 1, data + size);
    // The remainder makes any first byte valid: 7 picks the picture reader, as 3 does.
    switch (data[0] % 4) {
        case 0: definition(body); break;
        case 1: registry(body); break;
        case 2: lines(std::string(body.begin(), body.end())); break;
        default: pictures(body.data(), body.size()); break;
    }
    if (filOpenCount() != 0) std::abort();
    fuzz::checkHandles(data, size, LLVMFuzzerTestOneInput);
    return 0;
}
