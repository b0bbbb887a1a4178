// Shared appending over one host descriptor opened O_APPEND, with
// open-file-description locks for the append lock and the in-use mark.
#include "dosappend.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dosfs.h"

namespace dos {

bool lockByte(int fd, int64_t byte, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(byte);
    fl.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

namespace {

// True when some other open file description holds the in-use mark.
bool othersInUse(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kSharedAppendInUseByte);
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // unknown: keep the file
    return fl.l_type != F_UNLCK;
}

uint16_t errnoError(int e) {
    switch (e) {
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrAccessDenied;
    case EMFILE:
    case ENFILE: return kErrTooManyOpen;
    case ENOSPC: return kErrWriteFault;
    default: return kErrGeneralFailure;
    }
}

}  // namespace

uint16_t sharedAppendOpen(const char* path, SharedAppend* file) {
    file->fd = -1;
    std::string host;
    uint16_t e = hostPath(path, &host);
    if (e) return e;
    // Read access as well: the in-use mark is a read lock.
    int fd = ::open(host.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errnoError(errno);
    // The mark is a shared lock: every appender holds it at once.
    if (!lockByte(fd, kSharedAppendInUseByte, F_RDLCK, true)) {
        int err = errno;
        ::close(fd);
        return errnoError(err);
    }
    file->fd = fd;
    return 0;
}

uint16_t sharedAppendWrite(SharedAppend* file, const void* data, uint16_t count) {
    if (!file || file->fd < 0) return kErrInvalidHandle;
    // Where the file system has no such locks, the descriptor's own appends
    // still land whole at the end.
    bool locked = lockByte(file->fd, kSharedAppendLockByte, F_WRLCK, true);
    const char* p = static_cast<const char*>(data);
    size_t left = count;
    uint16_t e = 0;
    while (left) {
        ssize_t n = ::write(file->fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            e = n < 0 ? errnoError(errno) : uint16_t{kErrWriteFault};
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (locked) lockByte(file->fd, kSharedAppendLockByte, F_UNLCK, false);
    return e;
}

uint16_t sharedAppendTrim(SharedAppend* file, uint32_t limit, bool* emptied) {
    *emptied = false;
    if (!file || file->fd < 0) return kErrInvalidHandle;
    if (!lockByte(file->fd, kSharedAppendLockByte, F_WRLCK, true)) return errnoError(errno);
    uint16_t e = 0;
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) {
        e = errnoError(errno);
    } else if (st.st_size > static_cast<off_t>(limit) && !othersInUse(file->fd)) {
        if (::ftruncate(file->fd, 0) != 0)
            e = errnoError(errno);
        else
            *emptied = true;
    }
    lockByte(file->fd, kSharedAppendLockByte, F_UNLCK, false);
    return e;
}

int sharedAppendDescriptor(const SharedAppend* file) { return file ? file->fd : -1; }

void sharedAppendClose(SharedAppend* file) {
    if (!file || file->fd < 0) return;
    ::close(file->fd);  // gives up the locks with the descriptor
    file->fd = -1;
}

}  // namespace dos
