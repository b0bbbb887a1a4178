// Start-up of the file manager; the log file is written through it.

#include "filint.h"
#ifdef FIL_HAVE_LOG
#include "dosappend.h"
#include "log.h"
#endif

using namespace filint;

namespace {

#ifdef FIL_HAVE_LOG
// Other programs append to the same log at once: flushes go through a
// shared-append view of the file (whole, at its end, under the lock every
// appender takes). Without one the handle's own writes serve.
dos::SharedAppend gLogShared;
static_assert(dos::kSharedAppendLockByte == kLogAppendLockByte && dos::kSharedAppendInUseByte == kLogInUseByte,
              "the log and the DOS layer lock the same bytes");

StatusCode logOpenAppend(const char* path, uint16_t* number) {
    StatusCode st = filOpen(path, "a", nullptr, number);
    if (st == 0) {
        dos::sharedAppendClose(&gLogShared);
        dos::sharedAppendOpen(path, &gLogShared);
    }
    return st;
}
StatusCode logSize(uint16_t* number, uint32_t* size) { return filSize(number, size); }
StatusCode logAppendExact(uint16_t* number, const void* data, uint16_t count) {
    if (dos::sharedAppendDescriptor(&gLogShared) < 0) return filWriteExact(number, data, count);
    uint16_t e = dos::sharedAppendWrite(&gLogShared, data, count);
    return e == 0 ? 0 : classOf(e) == kFilRefused ? kFilRefused : kFilIoError;
}
StatusCode logTrimIfAlone(uint16_t* number, uint32_t limit) {
    if (dos::sharedAppendDescriptor(&gLogShared) < 0) {
        uint32_t size = 0;
        if (filSize(number, &size) != 0 || size <= limit) return 0;
        StatusCode st = filSeek(number, 0, 0);
        return st ? st : filTruncate(number);
    }
    bool emptied = false;
    uint16_t e = dos::sharedAppendTrim(&gLogShared, limit, &emptied);
    return e == 0 ? 0 : kFilIoError;
}
int logSignalDescriptor(uint16_t*) { return dos::sharedAppendDescriptor(&gLogShared); }
StatusCode logTruncateAll(uint16_t* number) {
    StatusCode st = filSeek(number, 0, 0);
    return st ? st : filTruncate(number);
}
StatusCode logWriteExact(uint16_t* number, const void* data, uint16_t count) {
    return filWriteExact(number, data, count);
}
StatusCode logCommit(uint16_t* number) { return filCommitIfEnabled(number); }
StatusCode logCloseFile(uint16_t* number) {
    dos::sharedAppendClose(&gLogShared);
    return filClose(number);
}

const LogFileSink kLogSink{logOpenAppend, logSize,        logTruncateAll, logWriteExact,      logCommit,
                           logCloseFile,  logAppendExact, logTrimIfAlone, logSignalDescriptor};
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
