// Files that several programs append to at once (the log).
//
// A SharedAppend is a second view of such a file beside a program's own
// handle. Through it every append lands at the file's end as one piece: an
// exclusive lock, which every shared appender takes, is held around each
// append, and its descriptor appends by itself (O_APPEND). It also marks
// the file as in use by this program until it is closed, so that the file
// is emptied only by a program that has it to itself.
//
// The locks are open-file-description locks on reserved bytes far beyond
// any file's end, apart from those the sharing modes use; plain POSIX
// programs take the same bytes (kSharedAppendLockByte, kSharedAppendInUseByte).
#pragma once

#include <cstdint>

namespace dos {

inline constexpr int64_t kSharedAppendLockByte = 0x7FFFFFFFFFFE0000LL;
inline constexpr int64_t kSharedAppendInUseByte = kSharedAppendLockByte + 1;

struct SharedAppend {
    int fd = -1;
};

// Opens the file at a DOS path for shared appending, creating it when
// missing, and marks it in use. 0 or a DOS error.
uint16_t sharedAppendOpen(const char* path, SharedAppend* file);
// Appends count bytes at the end, whole. 0 or a DOS error.
uint16_t sharedAppendWrite(SharedAppend* file, const void* data, uint16_t count);
// Empties the file when it is longer than limit and no other program has it
// open for shared appending; *emptied says whether it did. 0 or a DOS error.
uint16_t sharedAppendTrim(SharedAppend* file, uint32_t limit, bool* emptied);
// The host descriptor, for a last append from a signal handler (write(2)
// under the same lock); -1 when not open.
int sharedAppendDescriptor(const SharedAppend* file);
void sharedAppendClose(SharedAppend* file);
// An open-file-description lock on one byte of a host descriptor (type
// F_RDLCK, F_WRLCK or F_UNLCK; wait: block until it is granted), retried
// when a signal interrupts it. The log's own sink takes the same bytes.
bool lockByte(int fd, int64_t byte, short type, bool wait);

}  // namespace dos
