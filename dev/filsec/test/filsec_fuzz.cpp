// libFuzzer entry: the first byte picks the reader, the rest is the file.
//   0, 1  the security file (as its "e" file reads back), opened by its
//         owner, walked, edited and closed; 1 in network message store mode
//   2     the security file again, through the start-up decision for a
//         member and for a stranger on a remote drive
//   3     the member list file, through the start-up decision
// With bit 2 of the first byte set the check byte of a security file is
// made right, so that the reader goes past the check.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "filsec.h"
#include "log.h"
#include "util_fuzz.h"

namespace {

struct World {
    bool netStore = false;
    std::string net;
    std::vector<std::string> rights;
} gWorld;

void productPath(uint16_t file, char* out, size_t size) {
    const char* name = file == kFilSecFile ? "T:\\SECURITY.DAT"
                       : file == kFilSecRewriteFile ? "T:\\SECURITY.NEW"
                       : file == kFilSecMemberFile ? "T:\\MEMBERS.LST"
                                                    : "";
    std::snprintf(out, size, "%s", name);
}

const FilSecSeams& seams() {
    static const FilSecSeams s{
        productPath,
        []() -> const char* { return "Owner"; },
        []() { return gWorld.netStore; },
        []() -> const char* { return "T:\\"; },
        []() -> const char* { return nullptr; },
        [](const char*, char* out, size_t size) {
            if (gWorld.net.empty()) return false;
            std::snprintf(out, size, "%s", gWorld.net.c_str());
            return true;
        },
        [](const char*) { return 0; },
        nullptr,
        [](int, const char*, std::vector<std::string>* names) -> StatusCode {
            *names = gWorld.rights;
            return 0;
        },
        [](int, const char*, const std::vector<std::string>& names) -> StatusCode {
            gWorld.rights = names;
            return 0;
        },
        nullptr,
        nullptr,
        [](const char*) -> const char* { return nullptr; },
    };
    return s;
}

bool ready() {
    static const bool done = [] {
        fuzz::mapScratchDrive('T');
        if (filInit()) std::abort();
        logSetEnabled(false);
        filSecSetSeams(&seams());
        filSecSetKeyStart(0);
        return true;
    }();
    return done;
}

void putEnciphered(const std::string& bytes) {
    filSetSecurityKey(filSecKeyFromName("Owner"));
    FileNumber n = 0;
    if (filOpen("T:\\SECURITY.DAT", "w+e", nullptr, &n)) std::abort();
    for (size_t at = 0; at < bytes.size(); at += 1000) {
        size_t part = std::min<size_t>(1000, bytes.size() - at);
        if (filWriteExact(&n, bytes.data() + at, static_cast<uint16_t>(part))) std::abort();
    }
    filClose(&n);
    filSetSecurityKey(0);
}

void walkAndEdit() {
    if (StatusCode k = filSecSetKey("Owner")) {
        std::fprintf(stderr, "key: %d\n", k);
        std::abort();
    }
    FileNumber n = kFilNoFile;
    uint16_t count = 0;
    if (StatusCode st = filSecOpen("owner", &count, &n)) {
        // Refused by its flags, the file stays open for the caller to close;
        // after any other failure it is closed again.
        if (st == kFilSecRefused && n != kFilNoFile) {
            filClose(&n);
            return;
        }
        if (n != kFilNoFile) {
            std::fprintf(stderr, "open failed with %d and left the file open\n", st);
            std::abort();
        }
        return;
    }
    char name[300];
    uint8_t access = 0;
    for (int k = 0; k < count + 2 && k < 200; ++k) {
        filSecReadEntry(&n, k, &access, name, sizeof name);
        filSecGetEntry(&n, k, &access, name, sizeof name);
    }
    char small[4];
    filSecReadEntry(&n, 1, &access, small, sizeof small);
    int index = 0;
    for (uint8_t a = 0; a <= 5; ++a) {
        filSecFindAccess(&n, a, &index, name, sizeof name);
        filSecFindAccessAll(&n, a, &index, name, sizeof name);
    }
    filSecFindUser(&n, "member one", &index, &access);
    uint16_t flags = 0;
    filSecReadFlags(&n, &flags);
    filSecCountEntries(&n, &count);
    filSecCheckSum(&n);
    filSecAddEntry(&n, "New Member", 3, &count);
    filSecReplaceEntry(&n, 1, "Renamed", 3, &count);
    filSecDeleteEntry(&n, 2, &count);
    filSecClose(&n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 4;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 4) && mode <= 2 && bytes.size() > 6) {
        bytes[6] = 0;
        unsigned sum = 0;
        for (unsigned char c : bytes) sum += c;
        bytes[6] = static_cast<char>((256 - sum % 256) % 256);
    }
    fuzz::clearScratch();
    filSecTerm();
    gWorld = World{};
    gWorld.rights = {"Alice", "Bob"};
    dos::setTestFaults(dos::TestFaults{});
    if (mode <= 1) {
        gWorld.netStore = mode == 1;
        putEnciphered(bytes);
        walkAndEdit();
    } else if (mode == 2) {
        putEnciphered(bytes);
        dos::TestFaults faults;
        faults.remoteDrive = 'T' - 'A';
        dos::setTestFaults(faults);
        for (const char* user : {"Member One", "Stranger"}) {
            for (bool secure : {false, true}) {
                gWorld.net = user;
                filSecInit(secure);
                filSecTerm();
            }
        }
    } else {
        fuzz::writeHost("MEMBERS.LST", bytes);
        gWorld.netStore = true;
        gWorld.net = "Stranger";
        filSecInit(false);
    }
    filSecTerm();
    dos::setTestFaults(dos::TestFaults{});
    filSetSecurityKey(0);
    if (filOpenCount() != 0) {
        std::fprintf(stderr, "%d files left open\n", filOpenCount());
        std::abort();
    }
    return 0;
}
