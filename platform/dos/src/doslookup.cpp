// Case-insensitive lookup of a name in a Linux directory.
//
// A name that stat finds is taken as spelled.  Otherwise the entries equal to
// it but for case are found in whichever of three ways costs least, all of
// them giving what reading the directory would give:
//  - a table of the directory's names folded to upper case, kept from an
//    earlier reading while the directory is the same one (device and inode)
//    with the same modification and change times.  A table is kept only when
//    those times were older than the clock's granularity when the reading
//    began: a change made within the same tick could leave them as they were.
//    Another process's change to the directory moves its change time, so the
//    table is then read again.
//  - asking for every spelling of the name that differs in case (one lstat
//    per spelling), when there are fewer of those than the directory holds
//    entries to read;
//  - reading the directory.
// Letters are folded as ASCII, as DOS folds 8.3 names.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <unordered_map>

#include "dosfsint.h"

namespace dos::internal {
namespace {

constexpr size_t kMaxTables = 8;
// Wider than any file system's time step (FAT keeps 2 seconds).
constexpr int64_t kGranularityNs = 2'000'000'000LL;
// Spellings asked for instead of reading a directory of this many bytes:
// directory entries of 8.3 names take about 24 bytes, and reading one costs
// about a third of an lstat.
constexpr off_t kDirBytesPerProbe = 128;
constexpr size_t kMinProbes = 8;

struct DirTable {
    std::string dir;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    std::unordered_map<std::string, std::vector<std::string>> names;  // folded -> spellings on disk
    uint64_t used = 0;
};

int64_t realNowNs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

struct LookupState {
    std::vector<DirTable> tables;
    uint64_t useCounter = 0;
    int64_t (*now)() = realNowNs;
};

LookupState& ls() {
    static LookupState s;
    return s;
}

int64_t nsOf(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }
bool sameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string folded(const std::string& s) {
    std::string f = s;
    for (char& c : f)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return f;
}

// File systems whose times come from another machine's clock: no table.
bool remoteFileSystem(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x01021997UL:  // 9P
    case 0x5346414FUL:  // AFS
    case 0x65735546UL:  // FUSE
        return true;
    default:
        return false;
    }
}

DirTable* validTable(const std::string& dir, const struct stat& ds) {
    for (DirTable& t : ls().tables)
        if (t.dir == dir) {
            if (t.dev == ds.st_dev && t.ino == ds.st_ino && sameTime(t.mtime, ds.st_mtim) && sameTime(t.ctime, ds.st_ctim)) {
                t.used = ++ls().useCounter;
                return &t;
            }
            return nullptr;
        }
    return nullptr;
}

void keepTable(DirTable&& fresh) {
    auto& v = ls().tables;
    fresh.used = ++ls().useCounter;
    for (DirTable& t : v)
        if (t.dir == fresh.dir) {
            t = std::move(fresh);
            return;
        }
    if (v.size() < kMaxTables) {
        v.push_back(std::move(fresh));
        return;
    }
    DirTable* oldest = &v[0];
    for (DirTable& t : v)
        if (t.used < oldest->used) oldest = &t;
    *oldest = std::move(fresh);
}

void forgetTable(const std::string& dir) {
    auto& v = ls().tables;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].dir == dir) {
            v.erase(v.begin() + static_cast<ptrdiff_t>(i));
            return;
        }
}

// Every spelling of name that differs only in case, asked for one by one.
// False when an answer other than "no such entry" leaves the question open.
// The spelling given is left out: the stat before has just not found it.
bool probeSpellings(const std::string& base, const std::string& name, std::vector<std::string>* found) {
    std::vector<size_t> at;
    for (size_t i = 0; i < name.size(); ++i)
        if (isLetter(name[i])) at.push_back(i);
    std::string v = name;
    const uint32_t count = 1u << at.size();
    for (uint32_t mask = 0; mask < count; ++mask) {
        for (size_t b = 0; b < at.size(); ++b) {
            char c = name[at[b]];
            bool up = (mask >> b) & 1u;
            if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            v[at[b]] = c;
        }
        if (v == name) continue;
        struct stat sb {};
        if (::lstat((base + v).c_str(), &sb) == 0) found->push_back(v);
        else if (errno != ENOENT) return false;
    }
    return true;
}

// Reads the directory (dfd is given up); the table of its names is kept
// when its times may be trusted.
bool scanDirectory(int dfd, const std::string& dir, const std::string& name, const struct stat& ds, int64_t startNs,
                   std::vector<std::string>* found) {
    const int64_t trustBefore = startNs - kGranularityNs;
    bool keep = nsOf(ds.st_ctim) < trustBefore && nsOf(ds.st_mtim) < trustBefore && !remoteFileSystem(dfd);
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return false;
    }
    const std::string want = folded(name);
    DirTable t;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        std::string f = folded(n);
        if (f == want) found->push_back(n);
        if (keep && n != "." && n != "..") t.names[f].push_back(std::move(n));
    }
    ::closedir(d);
    if (keep) {
        t.dir = dir;
        t.dev = ds.st_dev;
        t.ino = ds.st_ino;
        t.mtime = ds.st_mtim;
        t.ctime = ds.st_ctim;
        keepTable(std::move(t));
    } else {
        forgetTable(dir);
    }
    return true;
}

}  // namespace

uint16_t lookup(const std::string& dir, const std::string& name, std::string* spelled, struct stat* stOut,
                struct stat* dirOut, bool* dirKnown) {
    std::string base = dir;
    if (base.empty() || base.back() != '/') base += '/';
    if (::stat((base + name).c_str(), stOut) == 0) {
        *spelled = name;
        return 0;
    }
    const bool missing = errno == ENOENT;
    bool letters = false;
    for (char c : name) letters = letters || isLetter(c);
    // With no letter the only spelling is the one stat did not find.
    if (missing && !letters) return kErrFileNotFound;
    const int64_t startNs = ls().now();
    // The directory is opened only when it must be read: a table or the
    // spellings answer from its stat.
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return kErrFileNotFound;
    if (dirOut) *dirOut = ds;
    if (dirKnown) *dirKnown = true;
    std::vector<std::string> found;
    bool answered = false;
    if (missing) {
        if (const DirTable* t = validTable(dir, ds)) {
            auto it = t->names.find(folded(name));
            if (it != t->names.end()) found = it->second;
            answered = true;
        }
    }
    if (!answered && missing) {
        size_t n = 0;
        for (char c : name) n += isLetter(c) ? 1 : 0;
        size_t budget = static_cast<size_t>(ds.st_size / kDirBytesPerProbe);
        if (budget < kMinProbes) budget = kMinProbes;
        if (n < 20 && (size_t{1} << n) <= budget) {
            answered = probeSpellings(base, name, &found);
            if (!answered) found.clear();
        }
    }
    if (!answered) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return kErrFileNotFound;
        // The table kept must be of the directory that was read.
        struct stat rs {};
        if (::fstat(dfd, &rs) != 0) {
            ::close(dfd);
            return kErrFileNotFound;
        }
        if (!scanDirectory(dfd, dir, name, rs, startNs, &found)) return kErrFileNotFound;
    }
    if (found.empty()) return kErrFileNotFound;
    if (found.size() > 1) return kErrAccessDenied;
    if (::stat((base + found[0]).c_str(), stOut) != 0) return kErrFileNotFound;
    *spelled = found[0];
    return 0;
}

}  // namespace dos::internal

namespace dos {
void setDirectoryClock(int64_t (*nowNs)()) { internal::ls().now = nowNs ? nowNs : internal::realNowNs; }
}  // namespace dos
