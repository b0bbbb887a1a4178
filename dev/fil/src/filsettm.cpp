// Setting the date and time of an open file.

#include "filint.h"
#include "tm.h"

using namespace filint;

namespace {
// Packs a time value into the two DOS words and sets them on the open file; dates before 1980 are
// refused before anything changes.
const char kSrc[] = "\\dev\\fil\\src\\filsettm.cpp";
}

StatusCode filSetTime(FileNumber* number, TimeValue value) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrc, __LINE__, kFilBadNumber, nullptr);
    DateFields f;
    // DOS dates begin in 1980.
    if (tmToFields(value, &f) != 0 || f.year < 1980)
        return logged(kSrc, __LINE__, kFilBadArgument, "Setting date/time of file", "Error %u for '%s'",
                      kFilBadArgument, e->path);
    // 15 March 1995 gives 15 * 512 + 3 * 32 + 15 = 7791.
    uint16_t date = static_cast<uint16_t>((f.year - 1980) * 512 + f.month * 32 + f.day);
    // Seconds are stored halved: 13:45:31 gives 26624 + 1440 + 15 = 28079 and reads back as
    // 13:45:30.
    uint16_t time = static_cast<uint16_t>(f.hour * 2048 + f.minute * 32 + f.second / 2);
    e->flags |= kFilFlagWritten;
    if (dos::setFileTime(e->handle, date, time))
        return logged(kSrc, __LINE__, kFilIoError, "Setting date/time of file", "Error %u for '%s'", kFilIoError,
                      e->path);
    return 0;
}
