// libFuzzer entry: one enciphered message file per call, deciphered in place
// on a scratch drive, plain or (first byte odd) as a file store "e" file.
// A refused file stays as it was and leaves no other file behind.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cip.h"
#include "fil.h"
#include "log.h"
#include "util_fuzz.h"

namespace {

// Splits each input into a flag byte and the bytes of MSG.DAT, writes that file into an emptied
// scratch directory, deciphers it with a fixed key and inspects what is left. A broken expectation
// aborts, which makes libFuzzer keep the input. Set-up runs once per process, while the security
// key is set anew before the file is written, because an "e" file has to be written and read under
// the same key.
bool ready() {
    static const bool done = [] {
        fuzz::mapScratchDrive('T');
        if (filInit()) std::abort();
        logSetEnabled(false);
        return true;
    }();
    return done;
}

// A stored file is read back through "re", so the comparison is with the bytes put in, not with
// their scrambled form on disk.
std::string contents(bool stored) {
    if (!stored) return fuzz::readHost(fuzz::hostPath("MSG.DAT"));
    std::string out;
    FileNumber n = 0;
    if (filOpen("T:\\MSG.DAT", "re", nullptr, &n)) std::abort();
    char buf[4096];
    for (;;) {
        uint16_t got = 0;
        if (filRead(&n, buf, sizeof buf, &got)) std::abort();
        if (got == 0) break;
        out.append(buf, got);
    }
    filClose(&n);
    return out;
}

size_t entries() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(fuzz::scratch())) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    if (size == 0) return 0;
    const bool stored = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::clearScratch();
    filSetSecurityKey(stored ? 0x13572468u : 0);
    if (stored) {
        FileNumber n = 0;
        if (filOpen("T:\\MSG.DAT", "w+e", nullptr, &n)) std::abort();
        for (size_t at = 0; at < bytes.size(); at += 1000) {
            size_t part = std::min<size_t>(1000, bytes.size() - at);
            if (filWriteExact(&n, bytes.data() + at, static_cast<uint16_t>(part))) std::abort();
        }
        filClose(&n);
    } else {
        fuzz::writeHost("MSG.DAT", bytes);
    }
    // cipParseHeader copies 25 bytes without knowing the length, so shorter inputs must not reach
    // it.
    if (bytes.size() >= kCipHeaderBytes + 1) {
        uint16_t type = 0, version = 0;
        size_t start = 0;
        if (cipParseHeader(reinterpret_cast<const uint8_t*>(bytes.data()), &type, &version, &start) == 0 &&
            start > bytes.size() + 1)
            std::abort();
    }
    static const uint8_t key[] = "\x0a" "Secret Key";
    uint16_t type = 0;
    const StatusCode st = cipDecryptFile(key, "T:\\MSG.DAT", &type, stored);
    // Holds after success too: the temporary file has then become MSG.DAT and the old copy is
    // gone.
    if (entries() != 1) {
        std::fprintf(stderr, "status %d left %zu files\n", st, entries());
        std::abort();
    }
    if (st != 0 && contents(stored) != bytes) {
        std::fprintf(stderr, "status %d changed the file\n", st);
        std::abort();
    }
    if (filOpenCount() != 0) std::abort();
    filSetSecurityKey(0);
    return 0;
}
