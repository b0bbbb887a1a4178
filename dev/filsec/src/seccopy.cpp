// Secured copies: a file copied raw while its bytes are enciphered or
// deciphered with the mailbox's security key.

#include "dosfs.h"
#include "secint.h"

using namespace secint;

namespace {
const char kSrc[] = "\\dev\\filsec\\src\\seccopy.cpp";

// One static buffer serves all calls, so two copies must not overlap in time.
uint8_t* copyBuffer() {
    static uint8_t buffer[kFilCopyBufferBytes];
    return buffer;
}
}  // namespace

StatusCode filSecCopyData(bool encipher, FileNumber* source, FileNumber* target) {
    uint32_t at = 0;
    StatusCode s = filTell(source, &at);
    if (s) return s;
    // Both numbers must stand at offset 0, because the cipher position below is counted from the
    // first byte copied.
    if (at != 0)
        return logTitledError(kSrc, __LINE__, kFilSecNotAtStart, "Copying encrypted file", "Source file not positioned at beginning");
    if ((s = filTell(target, &at))) return s;
    if (at != 0)
        return logTitledError(kSrc, __LINE__, kFilSecNotAtStart, "Copying encrypted file", "Target file not positioned at beginning");
    const uint32_t key = filSecurityKey();
    uint32_t copied = 0;
    uint8_t* buf = copyBuffer();
    for (;;) {
        uint16_t got = 0;
        if ((s = filRead(source, buf, static_cast<uint16_t>(kFilCopyBufferBytes), &got))) return s;
        if (got == 0) break;
        // The cipher gets the low byte of the running offset, so each chunk carries on where the
        // last one stopped: after 300 bytes, 300 & 0xFF passes 44.
        if (key) filCipher(encipher ? 1 : 0, key, static_cast<uint8_t>(copied & 0xFF), buf, got);
        if ((s = filWriteExact(target, buf, got))) return s;
        copied += got;
    }
    // The enciphered mark changes only after the last chunk is written; an error in the loop
    // returns before the flags are touched.
    s = encipher ? filSetSlotFlags(target, kFilFlagEnciphered, 0) : filSetSlotFlags(target, 0, kFilFlagEnciphered);
    if (!s) s = filTruncate(target);
    return s;
}

StatusCode filSecCopy(bool encipher, const char* source, const char* target) {
    FileNumber in = kFilNoFile, out = kFilNoFile;
    StatusCode s = filOpen(source, "r", nullptr, &in);
    if (s) return s;
    s = filOpen(target, "w", nullptr, &out);
    if (s) {
        filClose(&in);
        return s;
    }
    s = filSecCopyData(encipher, &in, &out);
    // The times are copied through DOS handles, so this has to happen while both files are still
    // open.
    if (!s) {
        uint16_t date = 0, time = 0;
        int hin = filNumberToHandle(&in), hout = filNumberToHandle(&out);
        if (hin < 0 || hout < 0 || dos::getFileTime(static_cast<uint16_t>(hin), &date, &time) ||
            dos::setFileTime(static_cast<uint16_t>(hout), date, time))
            s = logTitledError(kSrc, __LINE__, kFilIoError, "Copying secured file", "I/O error");
    }
    StatusCode c = filClose(&out);
    // The first error wins, but a failed close of the target also counts as a failed copy, and the
    // target is then deleted.
    if (!s) s = c;
    if (s) filDelete(target);
    filClose(&in);
    if (s) return s;
    // Only the read-only bit is carried over, and last, when nothing more has to be written to the
    // target.
    uint16_t attr = 0;
    if (filGetAttr(source, &attr) || filSetAttr(target, static_cast<uint16_t>(attr & kFilAttrReadOnly)))
        return logTitledError(kSrc, __LINE__, kFilIoError, "Copying secured file", "I/O error");
    return 0;
}
