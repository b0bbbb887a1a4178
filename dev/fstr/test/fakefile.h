// An in-memory file manager for stream tests: files are byte vectors, every
// call is counted, and writes can be made to fail or come up short.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fstr.h"
#include "mem.h"

// Stream buffers and lists live in the memory manager.
#define REQUIRE_MEMORY() ASSERT_EQ(memInit(), 0) << "the memory manager does not start"

namespace fake {

// Serves the file calls of the streams from memory, so that a test can seed files, count calls and
// force write errors. A Scope resets the shared State and installs kOps; from then on stream calls
// land in the functions below, which turn a file number into an open File and work on the byte
// vector stored under its path. Each of them counts itself before it checks anything, so refused
// calls are counted too.
struct Counts {
    int open = 0, close = 0, read = 0, write = 0, seek = 0, tell = 0, size = 0, truncate = 0, commit = 0;
    // Calls that reach the disk; tell only reads the file manager's record.
    int disk() const { return read + write + seek + size + truncate + commit; }
};

struct File {
    std::string path;
    uint32_t pos = 0;
    bool open = false;
};

struct State {
    std::map<std::string, std::vector<uint8_t>> disk;
    std::vector<File> files;
    Counts counts;
    int failWrites = 0;         // fail the next n writes with 1167
    int shortWriteBy = 0;       // the next write takes this many bytes fewer
};

inline State& state() {
    static State s;
    return s;
}

// File numbers are the complement of the slot index. A zero number therefore decodes to slot 65535
// and gives null, as does the number of a closed file.
inline File* lookup(FileNumber* f) {
    uint16_t slot = uint16_t(~*f);
    if (slot >= state().files.size() || !state().files[slot].open) return nullptr;
    return &state().files[slot];
}

inline std::vector<uint8_t>& bytes(File* f) { return state().disk[f->path]; }

inline StatusCode open(const char* path, const char* mode, const char*, FileNumber* out) {
    ++state().counts.open;
    std::string m = mode ? mode : "";
    if (!m.empty() && m.back() == 'e') m.pop_back();
    auto& d = state().disk;
    bool exists = d.count(path) != 0;
    if ((m == "r" || m == "r+" || m.empty()) && !exists) return 82;
    if (std::string(path).find("/nodir/") != std::string::npos) return 92;
    // Only these modes empty an existing file; the append modes keep the bytes and start at their
    // end.
    if (m == "w" || m == "w+" || m == "c") d[path].clear();
    if (!exists) d[path];
    File f;
    f.path = path;
    f.open = true;
    if (m == "a" || m == "a+") f.pos = uint32_t(d[path].size());
    auto& files = state().files;
    size_t slot = 0;
    while (slot < files.size() && files[slot].open) ++slot;
    if (slot == files.size()) files.push_back(f); else files[slot] = f;
    *out = FileNumber(~uint16_t(slot));
    return 0;
}

inline StatusCode close(FileNumber* n) {
    ++state().counts.close;
    File* f = lookup(n);
    if (!f) return 111;
    f->open = false;
    return 0;
}

inline StatusCode read(FileNumber* n, void* buf, uint16_t count, uint16_t* got) {
    ++state().counts.read;
    File* f = lookup(n);
    if (!f) return 111;
    auto& b = bytes(f);
    uint32_t avail = f->pos < b.size() ? uint32_t(b.size() - f->pos) : 0;
    uint16_t k = uint16_t(std::min<uint32_t>(avail, count));
    if (k) std::memcpy(buf, b.data() + f->pos, k);
    f->pos += k;
    if (got) *got = k;
    return 0;
}

inline StatusCode write(FileNumber* n, void* buf, uint16_t count, uint16_t* put) {
    ++state().counts.write;
    File* f = lookup(n);
    if (!f) return 111;
    // A forced failure returns before the position or the bytes change.
    if (state().failWrites > 0) {
        --state().failWrites;
        if (put) *put = 0;
        return 1167;
    }
    uint16_t k = count;
    if (state().shortWriteBy) {
        // The cut is capped at count, so k cannot go below zero. A write of 100 with shortWriteBy
        // 1 takes 99 and still returns 0, leaving the caller to compare the counts.
        k = uint16_t(count - std::min<int>(count, state().shortWriteBy));
        state().shortWriteBy = 0;
    }
    auto& b = bytes(f);
    // A position past the end is legal after a seek; the gap is filled with zeros.
    if (b.size() < f->pos + k) b.resize(f->pos + k);
    if (k) std::memcpy(b.data() + f->pos, buf, k);
    f->pos += k;
    if (put) *put = k;
    return 0;
}

inline StatusCode seek(FileNumber* n, int32_t offset, int16_t origin) {
    ++state().counts.seek;
    File* f = lookup(n);
    if (!f) return 111;
    // Computed in 64 bits so that a target before the file start shows as negative instead of
    // wrapping. A bad origin gets the end as base but is refused below.
    int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(f->pos) : int64_t(bytes(f).size());
    int64_t target = base + offset;
    if (origin < 0 || origin > 2 || target < 0) return 1167;
    f->pos = uint32_t(target);
    return 0;
}

inline StatusCode tell(FileNumber* n, uint32_t* pos) {
    ++state().counts.tell;
    File* f = lookup(n);
    if (!f) return 111;
    *pos = f->pos;
    return 0;
}

inline StatusCode size(FileNumber* n, uint32_t* out) {
    ++state().counts.size;
    File* f = lookup(n);
    if (!f) return 111;
    *out = uint32_t(bytes(f).size());
    return 0;
}

inline StatusCode truncate(FileNumber* n) {
    ++state().counts.truncate;
    File* f = lookup(n);
    if (!f) return 111;
    bytes(f).resize(f->pos);
    return 0;
}

inline StatusCode commit(FileNumber* n) {
    ++state().counts.commit;
    return lookup(n) ? 0 : 111;
}

// The order must match the fields of FstrFileOps. Several entries share a signature, such as read
// and write or tell and size, so swapping them would still compile.
inline const FstrFileOps kOps{open, close, read, write, seek, tell, size, truncate, commit};

// Installs the fake for one test and restores the file manager after it.
struct Scope {
    Scope() {
        // Streams must be closed before the next Scope, since this forgets their open files.
        state() = State{};
        fstrSetFileOps(&kOps);
    }
    ~Scope() { fstrSetFileOps(nullptr); }
};

inline std::vector<uint8_t>& file(const std::string& path) { return state().disk[path]; }

}  // namespace fake
