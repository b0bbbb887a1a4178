// Start-up of the file manager; the log file is written through it.

#include "filint.h"
#ifdef FIL_HAVE_LOG
#include "log.h"
#endif

using namespace filint;

namespace {

#ifdef FIL_HAVE_LOG
StatusCode logOpenAppend(const char* path, uint16_t* number) { return filOpen(path, "a", nullptr, number); }
StatusCode logSize(uint16_t* number, uint32_t* size) { return filSize(number, size); }
StatusCode logTruncateAll(uint16_t* number) {
    StatusCode st = filSeek(number, 0, 0);
    return st ? st : filTruncate(number);
}
StatusCode logWriteExact(uint16_t* number, const void* data, uint16_t count) {
    return filWriteExact(number, data, count);
}
StatusCode logCommit(uint16_t* number) { return filCommitIfEnabled(number); }
StatusCode logCloseFile(uint16_t* number) { return filClose(number); }

const LogFileSink kLogSink{logOpenAppend, logSize, logTruncateAll, logWriteExact, logCommit, logCloseFile};
#endif

}  // namespace

StatusCode filInit(uint16_t* a, uint16_t* b) {
    uint16_t v = dos::getVersion();
    g().dosVersion = static_cast<uint16_t>((v & 0xFF) * 100 + (v >> 8));
    g().securityKey = 0;
    // No NetWare shell answers here: locks are not used.
    g().lockMode = 5;
#ifdef FIL_HAVE_LOG
    // The log writes its file through this manager from now on.
    logSetFileSink(&kLogSink);
#endif
    return filPlatformInit(a, b);
}
