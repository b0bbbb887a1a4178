// Shared by the libFuzzer programs: a scratch folder for the life of the
// program (mapped as a DOS drive when a reader opens files by DOS path),
// whole-file helpers, and a check that no memory handle outlives the input
// that made it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if __has_include("dosfs.h")
#include "dosfs.h"
#endif
#if __has_include("mem.h")
#include "mem.h"
#endif

namespace fuzz {

// A fresh folder under $TMPDIR (or /tmp), removed when the program ends.
// Short: every component of a DOS path is an 8.3 name.
inline const std::string& scratch() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fzXXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        static std::string kept;
        kept = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(kept, ec);
        });
        return tmpl;
    }();
    return dir;
}

inline std::string hostPath(const std::string& rel) { return scratch() + "/" + rel; }

inline void writeHost(const std::string& rel, const void* data, size_t size) {
    std::filesystem::path p = hostPath(rel);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
inline void writeHost(const std::string& rel, const std::string& bytes) { writeHost(rel, bytes.data(), bytes.size()); }

inline std::string readHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empties the scratch folder (the folder itself stays).
inline void clearScratch() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(scratch(), ec)) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(e.path(), ec);
    }
}

#if __has_include("dosfs.h")
// Maps the scratch folder as drive `letter` and makes it current.
inline void mapScratchDrive(char letter) {
    std::string spec = std::string(1, letter) + "=" + scratch();
    if (dos::configure(spec.c_str(), "") != 0) {
        std::fprintf(stderr, "cannot map %s\n", spec.c_str());
        std::abort();
    }
    dos::selectDisk(static_cast<uint8_t>(letter - 'A'));
}
#endif

#if __has_include("mem.h")
// How many handles the memory manager can still hand out.
inline int freeHandles() {
    std::vector<MemHandle> taken;
    taken.reserve(kMemHandleCount);
    while (MemHandle h = memNewHandle(0)) taken.push_back(h);
    for (MemHandle h : taken) memDisposeHandle(h);
    return static_cast<int>(taken.size());
}

// Called at the end of every input, once the reader has released what it
// took. Every 64 inputs the free handles are counted (counting is slow);
// fewer than before means one of the last 64 inputs leaked. Those are run
// again one by one, counting around each: the one that leaks is written to
// "leak-<size>-<n>" (in $OMAIL_FUZZ_ARTIFACTS, else the working folder) and
// the program stops. A drop that no input repeats is a cache that grew.
using FuzzEntry = int (*)(const uint8_t* data, size_t size);
inline void checkHandles(const uint8_t* data, size_t size, FuzzEntry entry) {
    static std::vector<std::vector<uint8_t>> recent;
    static long runs = 0;
    static int baseline = -1;
    static bool replaying = false;
    if (replaying) return;
    if (recent.size() == 64) recent.erase(recent.begin());
    recent.emplace_back(data, data + size);
    ++runs;
    if (runs < 8 || (baseline >= 0 && runs % 64 != 0)) return;
    const int now = freeHandles();
    if (baseline < 0 || now >= baseline) {
        baseline = now;
        return;
    }
    replaying = true;
    for (size_t k = 0; k < recent.size(); ++k) {
        const int before = freeHandles();
        entry(recent[k].data(), recent[k].size());
        const int after = freeHandles();
        if (after < before) {
            const char* dir = std::getenv("OMAIL_FUZZ_ARTIFACTS");
            std::string path = std::string(dir && *dir ? dir : ".") + "/leak-" + std::to_string(recent[k].size()) +
                               "-" + std::to_string(runs);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(recent[k].data()), static_cast<std::streamsize>(recent[k].size()));
            std::fprintf(stderr, "memory handles leak: %d free before, %d after the input in %s\n", before, after,
                         path.c_str());
            std::abort();
        }
    }
    replaying = false;
    baseline = freeHandles();
}
#endif

}  // namespace fuzz
