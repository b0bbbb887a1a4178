// The machine's table of open files, as slot files under advisory locks.
//
// Slot n is "<dir>/NNN.slt".  Its holder keeps an open-file-description
// write lock on byte 0 and the data file's FCB name (8 + 3 characters,
// blank-padded, upper case) as the file's first 11 bytes.  Such locks
// conflict with every other open of the slot file, in this process too, and
// vanish with the holder, so "is entry n open on that file" is answered
// truly across processes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "seminternal.h"

namespace seminternal {
namespace {

struct Held {
    uint16_t index = 0;
    int fd = -1;
};

struct Table {
    std::string dir;              // set by the test seam; empty: the default
    std::map<uint16_t, Held> held;  // by DOS handle
};

Table& table() {
    static Table t;
    return t;
}

std::string tableDir() {
    if (!table().dir.empty()) return table().dir;
    const char* env = std::getenv("OMAIL_SFT_DIR");
    if (env && *env) return env;
    return "/tmp/omail-sft-" + std::to_string(static_cast<unsigned>(::getuid()));
}

// The table directory must be ours: a directory someone else made in a
// shared place could hand our slots to them.
bool ensureDir(const std::string& dir) {
    struct stat sb {};
    if (::lstat(dir.c_str(), &sb) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) {
            if (errno != EEXIST) return false;
        }
        if (::lstat(dir.c_str(), &sb) != 0) return false;
    }
    return S_ISDIR(sb.st_mode) && sb.st_uid == ::getuid();
}

std::string slotPath(const std::string& dir, uint16_t index) {
    char name[16];
    std::snprintf(name, sizeof name, "/%03u.slt", static_cast<unsigned>(index));
    return dir + name;
}

struct flock byteZero(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fl.l_pid = 0;
    return fl;
}

}  // namespace

bool fcbName(const char* path, char out[11]) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    std::memset(out, ' ', 11);
    const char* dot = std::strchr(name, '.');
    size_t base = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
    size_t ext = dot ? std::strlen(dot + 1) : 0;
    if (base == 0 || base > 8 || ext > 3) return false;
    for (size_t i = 0; i < base; ++i) out[i] = upper(name[i]);
    for (size_t i = 0; i < ext; ++i) out[8 + i] = upper(dot[1 + i]);
    return true;
}

uint16_t claimIndex(uint16_t handle, const char* path) {
    auto it = table().held.find(handle);
    if (it != table().held.end()) return it->second.index;
    char fcb[11];
    if (!fcbName(path, fcb)) return 0;
    std::string dir = tableDir();
    if (!ensureDir(dir)) return 0;
    for (uint16_t i = 1; i < kFilSemSlots; ++i) {
        std::string p = slotPath(dir, i);
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;
        struct flock fl = byteZero(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            ::close(fd);
            continue;
        }
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, fcb, sizeof fcb, 0) != static_cast<ssize_t>(sizeof fcb)) {
            ::close(fd);
            return 0;
        }
        table().held[handle] = Held{i, fd};
        return i;
    }
    return 0;
}

uint16_t heldIndex(uint16_t handle) {
    auto it = table().held.find(handle);
    return it == table().held.end() ? 0 : it->second.index;
}

void releaseIndex(uint16_t handle) {
    auto it = table().held.find(handle);
    if (it == table().held.end()) return;
    // The name goes before the lock, so nobody reads it as ours afterwards.
    if (::ftruncate(it->second.fd, 0) != 0) { /* the lock's end still frees the slot */ }
    ::close(it->second.fd);
    table().held.erase(it);
}

void releaseAll() {
    while (!table().held.empty()) releaseIndex(table().held.begin()->first);
}

int readEntry(uint16_t index, char out[11]) {
    if (index == 0 || index >= kFilSemSlots) return 0;
    std::string dir = tableDir();
    struct stat sb {};
    if (::lstat(dir.c_str(), &sb) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(sb.st_mode) || sb.st_uid != ::getuid()) return -1;
    std::string p = slotPath(dir, index);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct flock fl = byteZero(F_WRLCK);
    int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    if (fl.l_type == F_UNLCK) {
        ::close(fd);
        return 0;
    }
    ssize_t n = ::pread(fd, out, 11, 0);
    ::close(fd);
    if (n != 11) std::memset(out, 0, 11);  // being claimed: no file yet
    return 1;
}

void setTableDir(const char* dir) { table().dir = dir ? dir : ""; }

}  // namespace seminternal

uint16_t filSemTableIndex(uint16_t handle, const char* path) { return seminternal::claimIndex(handle, path); }
void filSemReleaseIndex(uint16_t handle) { seminternal::releaseIndex(handle); }
void filSemSetTableDir(const char* hostDir) { seminternal::setTableDir(hostDir); }
