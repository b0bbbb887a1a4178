// The resource manager's calls to the file manager and the memory manager.
#include <algorithm>

#include "log.h"
#include "rsc.h"
#include "rscint.h"

namespace {
// Carries the manager's file and memory work. File calls go through the replaceable table gOps,
// while memory calls go straight to the memory manager. A handle from rscMemNew comes back locked,
// so the caller fills it through `data` and then calls rscMemUnlock.
const char kSrc[] = "\\dev\\rsc\\src\\rscio.cpp";
// Reads go in pieces the file manager's 16-bit counts can carry.
constexpr size_t kPiece = 16384;
StatusCode fileOpen(const char* path, FileNumber* file) { return filOpen(path, "r", "r", file); }
StatusCode fileSeek(FileNumber* file, int32_t offset) { return filSeek(file, offset, 0); }

RscFileOps gOps{fileOpen, fileSeek, filRead, filClose};

}  // namespace

// The entries are copied one by one, so the caller's table need not outlive the call.
void rscSetFileOps(const RscFileOps* ops) {
  RscFileOps o;
  if (ops) o = *ops;
  gOps.open = o.open ? o.open : fileOpen;
  gOps.seek = o.seek ? o.seek : fileSeek;
  gOps.read = o.read ? o.read : filRead;
  gOps.close = o.close ? o.close : filClose;
}

StatusCode rscFileOpen(const char* path, FileNumber* file) { return gOps.open(path, file); }

// Returns 0 even when the file ends early, so callers must compare `got` with `count`. A count of
// 40000 is read as 16384, 16384 and 7232 bytes.
StatusCode rscFileReadAt(FileNumber& file, uint32_t position, uint8_t* buffer, size_t count,
                         size_t* got) {
  *got = 0;
  StatusCode s = gOps.seek(&file, static_cast<int32_t>(position));
  if (s) return s;
  while (*got < count) {
    uint16_t want = static_cast<uint16_t>(std::min(kPiece, count - *got));
    uint16_t read = 0;
    s = gOps.read(&file, buffer + *got, want, &read);
    if (s) return s;
    *got += read;
    if (read < want) break;  // end of file
  }
  return 0;
}

StatusCode rscFileClose(FileNumber& file) { return gOps.close(&file); }

StatusCode rscMemNew(size_t size, MemHandle* handle, uint8_t** data) {
  *data = nullptr;
  *handle = memNewHandleLong(static_cast<int32_t>(size));
  if (!*handle) return memError();
  *data = static_cast<uint8_t*>(memLockHandle(*handle));
  if (!*data) {
    // The status is fetched before the dispose call, which could replace it.
    StatusCode s = memError();
    memDisposeHandle(*handle);
    *handle = nullptr;
    return s ? s : logErrorAt(kSrc, __LINE__)(77, nullptr);
  }
  return 0;
}

void rscMemUnlock(MemHandle handle) { memUnlockHandle(handle); }

MemHandle rscMemNewCopy(const uint8_t* bytes, size_t size) {
  MemHandle h = nullptr;
  uint8_t* data = nullptr;
  if (rscMemNew(size, &h, &data)) return nullptr;
  std::copy(bytes, bytes + size, data);
  memUnlockHandle(h);
  return h;
}

void rscMemDispose(MemHandle handle) { memDisposeHandle(handle); }

// An empty result means either a zero-size handle or a failed lock. The copy is made before
// unlocking, while the address is still valid.
void rscMemCopy(MemHandle handle, std::vector<uint8_t>* out) {
  out->clear();
  const uint8_t* p = static_cast<const uint8_t*>(memLockHandle(handle));
  if (!p) return;
  size_t n = static_cast<size_t>(memGetHandleSizeLong(handle));
  out->assign(p, p + n);
  memUnlockHandle(handle);
}
