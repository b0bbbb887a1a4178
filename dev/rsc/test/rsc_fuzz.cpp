// libFuzzer entry: one resource file per call, served from memory through
// the manager's file seam: opened, every item the map names loaded, read,
// looked up through the language map and released, then closed.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rsc.h"
#include "util_fuzz.h"

namespace {

// Serves the input bytes as a single file through four fake file calls and drives the manager over
// it. ready() installs those calls once, then each run opens the file, collects its items with
// pairUp, exercises each one and closes. The fakes share gData, gSize, gPos and gOpen, so only one
// file can be open at a time. Broken expectations abort, while a refused or damaged file is an
// ordinary outcome.
const uint8_t* gData = nullptr;
size_t gSize = 0;
size_t gPos = 0;
bool gOpen = false;

StatusCode memOpen(const char*, FileNumber* file) {
    if (gOpen) std::abort();  // one file at a time here
    gOpen = true;
    gPos = 0;
    *file = 1;
    return 0;
}
StatusCode memSeek(FileNumber* file, int32_t offset) {
    if (!gOpen || *file != 1) std::abort();
    // rscFileReadAt casts its unsigned position to int32_t, so 0x80000000 or more arrives here as
    // a negative offset.
    if (offset < 0) return 111;
    gPos = static_cast<size_t>(offset);
    return 0;
}
StatusCode memRead(FileNumber* file, void* buffer, uint16_t count, uint16_t* got) {
    if (!gOpen || *file != 1) std::abort();
    // A seek past the end is accepted, so the position is compared first to keep the subtraction
    // from wrapping. With size 10 and position 8, a request for 4 yields 2, which the reader takes
    // as end of file.
    size_t n = gPos < gSize ? std::min<size_t>(count, gSize - gPos) : 0;
    if (n) std::memcpy(buffer, gData + gPos, n);
    gPos += n;
    *got = static_cast<uint16_t>(n);
    return 0;
}
StatusCode memClose(FileNumber* file) {
    if (!gOpen || *file != 1) std::abort();
    gOpen = false;
    return 0;
}
uint16_t language() { return 7; }

struct Item {
    char type[4];
    int16_t id;
};

// The items of the map, each with its type.
struct Walk {
    std::vector<Item> items;
    char type[4] = {};
};
// Relies on the walk giving a type entry before its items: level 1 stores the type that the
// following level 2 entries are paired with.
int pairUp(int level, const RscEnumEntry& e, void* context) {
    auto* w = static_cast<Walk*>(context);
    if (level >= 1 && (e.bytes == nullptr || e.size < (level == 1 ? 8u : 10u))) std::abort();
    if (level == 1) std::memcpy(w->type, e.bytes, 4);
    if (level == 2) {
        Item it;
        std::memcpy(it.type, w->type, 4);
        // The id is big-endian and signed: bytes FF F9 give -7.
        it.id = static_cast<int16_t>((e.bytes[0] << 8) | e.bytes[1]);
        w->items.push_back(it);
        // Ends the walk at 400 items, which bounds the work done for one input.
        if (w->items.size() >= 400) return kRscEnumEnd;
    }
    return kRscEnumGoOn;
}

bool ready() {
    static const bool done = [] {
        if (memInit()) std::abort();
        static const RscFileOps ops = {memOpen, memSeek, memRead, memClose};
        rscSetFileOps(&ops);
        rscSetLanguageSource(language);
        return true;
    }();
    return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    gData = data;
    gSize = size;
    rscInit();
    int16_t number = -1;
    if (rscOpenFile("F.RSC", &number) == 0) {
        if (number < 0) std::abort();
        Walk w;
        rscEnumerate(pairUp, &w);
        for (const Item& it : w.items) {
            // The fifth byte stays zero and terminates the four type bytes.
            char type[5] = {};
            std::memcpy(type, it.type, 4);
            MemHandle h = rscGetResource(type, it.id);
            if (h) {
                int32_t n = memGetHandleSizeLong(h);
                const uint8_t* p = memLockHandle(h);
                if (n < 0 || (n > 0 && p == nullptr)) std::abort();
                // Volatile keeps the summing loop from being optimised away, so each byte up to
                // the reported size is really read.
                volatile uint8_t sum = 0;
                for (int32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
                memUnlockHandle(h);
                uint8_t flags = 0;
                rscHandleOp(h, true, kRscOpGetFlags, &flags);
            }
            int16_t used = 0;
            rscGetMappedResource(type, it.id, &used);
            std::vector<uint8_t> copy;
            rscCopyResource(type, it.id, &copy);
            rscReleaseResource(type, it.id);
        }
        // One item detached: it is ours to dispose.
        if (!w.items.empty()) {
            char type[5] = {};
            std::memcpy(type, w.items[0].type, 4);
            MemHandle h = rscGetResource(type, w.items[0].id);
            // Disposed only after a successful detach; until then the manager still owns the
            // handle.
            if (h && rscDetachHandle(h) == 0) memDisposeHandle(h);
        }
        if (rscCloseFile(number) != 0) std::abort();
    } else if (number != -1) {
        std::abort();
    }
    if (gOpen) std::abort();  // a refused file is closed again
    rscInit();
    fuzz::checkHandles(data, size, LLVMFuzzerTestOneInput);
    return 0;
}
