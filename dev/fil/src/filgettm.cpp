// The date and time of an open file as a time value.

#include "filint.h"
#include "tm.h"

using namespace filint;

namespace {
// Unpacks the DOS date and time words of an open file into fields and has tmFromFields make the
// value. filGetPathTime opens a path just long enough to do this.
const char kSrc[] = "\\dev\\fil\\src\\filgettm.cpp";
}

StatusCode filGetTime(FileNumber* number, TimeValue* value) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrc, __LINE__, kFilBadNumber, nullptr);
    uint16_t date = 0, time = 0;
    if (dos::getFileTime(e->handle, &date, &time))
        return logged(kSrc, __LINE__, kFilIoError, "Getting date/time for file", "I/O error");
    DateFields f;
    // The date word holds years since 1980 above four month bits and five day bits: 5283 gives
    // 1990, 5 and 3.
    f.year = static_cast<int16_t>(date / 512 + 1980);
    f.month = static_cast<int16_t>((date >> 5) & 0x0F);
    f.day = static_cast<int16_t>(date & 0x1F);
    f.hour = static_cast<int16_t>(time >> 11);
    f.minute = static_cast<int16_t>((time >> 5) & 0x3F);
    // Seconds are stored halved, so a stored 29 means 58.
    f.second = static_cast<int16_t>(2 * (time & 0x1F));
    return tmFromFields(&f, value);
}

StatusCode filGetPathTime(const char* path, TimeValue* value) {
    FileNumber n = 0;
    StatusCode st = filOpen(path, "r", "rw", &n);
    if (st) return st;
    st = filGetTime(&n, value);
    // The file is closed even when reading the time failed, and the earlier error wins.
    StatusCode c = filClose(&n);
    return st ? st : c;
}
