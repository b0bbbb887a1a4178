// Whole files: copying with date and attributes, and wiping.

#include <cstring>

#include "filint.h"

using namespace filint;

namespace {
// Moves whole files through the module's own open, read, write and close calls, so the slot table
// and statuses apply here too. filCopy opens both files, lets filCopyContents move the bytes, then
// carries over the time and the read-only bit. filWipe overwrites a file in place before deleting
// it.
const char kSrc[] = "\\dev\\fil\\src\\filcopy.cpp";
}

StatusCode filCopyContents(FileNumber* source, FileNumber* target) {
    uint8_t* buf = copyBuffer();
    while (true) {
        uint16_t got = 0;
        StatusCode st = filRead(source, buf, static_cast<uint16_t>(kFilCopyBufferBytes), &got);
        if (st) return st;
        // A read that succeeds with no bytes marks the end; a short block before it is simply
        // written as it is.
        if (got == 0) return 0;
        st = filWriteExact(target, buf, got);
        if (st) return st;
    }
}

StatusCode filCopy(const char* source, const char* target) {
    FileNumber src = 0, dst = 0;
    StatusCode st = filOpen(source, "r", nullptr, &src);
    if (st) return st;
    st = filOpen(target, "w", nullptr, &dst);
    if (st) {
        filClose(&src);
        return st;
    }
    st = filCopyContents(&src, &dst);
    if (st == 0) {
        uint16_t date = 0, time = 0;
        FileTableEntry* s = slotOf(src);
        FileTableEntry* t = slotOf(dst);
        // The time is set after the last write, since a later write would change it again.
        if (dos::getFileTime(s->handle, &date, &time) || dos::setFileTime(t->handle, date, time))
            st = logged(kSrc, __LINE__, kFilIoError, nullptr, "Moving date/time from '%s' to '%s'", source, target);
        else
            t->flags |= kFilFlagWritten;
    }
    StatusCode c = filClose(&dst);
    if (st == 0) st = c;
    // A target that failed in copying, time setting or closing is deleted, and it must be closed
    // first. The earliest error is the one returned.
    if (st) filDelete(target);
    filClose(&src);
    if (st) return st;
    uint16_t attr = 0;
    // Only the read-only bit is carried over: 0x21 on the source gives 0x01.
    if (dos::getAttributes(source, &attr) || dos::setAttributes(target, attr & dos::kAttrReadOnly))
        return logged(kSrc, __LINE__, kFilIoError, nullptr, "Moving file attributes from '%s' to '%s'", source, target);
    return 0;
}

StatusCode filWipe(const char* path) {
    FileNumber n = 0;
    // "r+" keeps the existing content, so the zeros land over the old bytes; "w" would empty the
    // file first.
    StatusCode st = filOpen(path, "r+", nullptr, &n);
    if (st) return st;
    uint32_t size = 0;
    st = filSize(&n, &size);
    static const uint8_t zeros[512] = {};
    while (st == 0 && size > 0) {
        // A file of 1300 bytes is written as 512, 512 and 276, so it never grows.
        uint16_t part = static_cast<uint16_t>(size > sizeof zeros ? sizeof zeros : size);
        st = filWriteExact(&n, zeros, part);
        size -= part;
    }
    // The zeros must reach the disk before the name goes.
    if (st == 0) st = filFlush(&n);
    StatusCode c = filClose(&n);
    if (st == 0) st = c;
    if (st) return recorded(kSrc, __LINE__, st, nullptr);
    return filDelete(path);
}
