// QVD writers: the quoting rule, fields with line continuation, entry and
// change records.

#include <cstring>

#include "dir.h"
#include "log.h"

namespace {

const char kSrc[] = "\\dev\\dir\\src\\dirqvd.cpp";

constexpr uint16_t kLineWidth = 78;

// CR and LF count as white space too: written bare they would end the
// record in the middle of the field.
bool isWhite(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

StatusCode put(StreamHandle* stream, const void* bytes, uint16_t n) {
    if (n == 0) return 0;
    uint16_t written = 0;
    StatusCode r = fstrWrite(stream, bytes, n, &written);
    if (r || written != n) return logErrorAt(kSrc, __LINE__)(kDirQvdWriteFailed, "QVD write (%u)", r);
    return 0;
}

StatusCode putField(StreamHandle* stream, PStrByte* field, uint16_t* column, bool separator) {
    if (!stream || !field || !column) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    PStrByte quoted[256];
    dirQvdQuote(field, quoted);
    std::memcpy(field, quoted, size_t(quoted[0]) + 1);
    if (separator) {
        StatusCode r = put(stream, ",", 1);
        if (r) return r;
        ++*column;
    }
    // A field is never split: a long one goes whole onto the next line.
    if (uint32_t(field[0]) + *column + 1 > kLineWidth) {
        StatusCode r = put(stream, "\\\r\n  ", 5);
        if (r) return r;
        *column = 0;
    }
    StatusCode r = put(stream, field + 1, field[0]);
    if (r) return r;
    *column = static_cast<uint16_t>(*column + field[0]);
    return 0;
}

}  // namespace

PStrByte* dirTrimBlanks(PStrByte* text) {
    if (!text) return text;
    size_t n = text[0];
    while (n && text[n] == ' ') --n;
    size_t start = 1;
    while (start <= n && text[start] == ' ') ++start;
    // The kept characters start at text + start; the byte before them
    // becomes their length byte.
    PStrByte* out = text + start - 1;
    out[0] = static_cast<PStrByte>(n + 1 - start);
    return out;
}

void dirQvdQuote(const PStrByte* text, PStrByte* out) {
    if (!out) return;
    out[0] = 0;
    if (!text) return;
    size_t begin = 1, end = size_t(text[0]) + 1;  // [begin, end)
    while (end > begin && isWhite(text[end - 1])) --end;
    while (begin < end && isWhite(text[begin])) ++begin;
    const size_t n = end - begin;
    const uint8_t* t = text + begin;

    bool copy = n >= 2 && t[0] == '"' && t[n - 1] == '"';  // taken as quoted already
    bool needs = false;
    for (size_t i = 0; !copy && i < n; ++i) {
        uint8_t c = t[i];
        if (c == '"' || c == ',' || c == '\\' || c == '\r' || c == '\n' || (isWhite(c) && i + 1 < n && isWhite(t[i + 1])))
            needs = true;
    }
    if (copy || !needs) {
        out[0] = static_cast<PStrByte>(n > kPStrMax ? kPStrMax : n);
        std::memcpy(out + 1, t, out[0]);
        return;
    }
    // Cut at 255 characters with the closing quote kept, and never between
    // a backslash and the character it guards.
    size_t o = 0;
    out[1 + o++] = '"';
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = t[i];
        if (isWhite(c) && i + 1 < n && isWhite(t[i + 1])) continue;
        size_t need = (c == '\\' || c == '"') ? 2 : 1;
        if (o + need + 1 > kPStrMax) break;
        if (need == 2) out[1 + o++] = '\\';
        out[1 + o++] = isWhite(c) ? ' ' : c;
    }
    out[1 + o++] = '"';
    out[0] = static_cast<PStrByte>(o);
}

StatusCode dirQvdWriteField(StreamHandle* stream, PStrByte* field, uint16_t* column) {
    return putField(stream, field, column, true);
}

StatusCode dirQvdWriteName(StreamHandle* stream, PStrByte* field, uint16_t* column) {
    return putField(stream, field, column, false);
}

StatusCode dirQvdWriteSeparator(StreamHandle* stream, uint16_t* column) {
    if (!stream || !column) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = put(stream, ",", 1);
    if (!r) ++*column;
    return r;
}

StatusCode dirQvdEndRecord(StreamHandle* stream) {
    if (!stream) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    return put(stream, "\r\n", 2);
}

// The item's name and description areas hold 100 characters, too few for a
// quoted form: they are written from copies and left as they are.  A name's
// address is replaced by its quoted form.
StatusCode dirQvdWriteEntry(StreamHandle* stream, DirectoryItem* item, uint16_t* column) {
    if (!stream || !item || !column) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    char letter = 0;
    switch (item->type) {
    case kDirTypeName: letter = 'N'; break;
    case kDirTypeList: letter = 'L'; break;
    case kDirTypeNameAlias: case kDirTypeListAlias: letter = 'A'; break;
    default: return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "entry type %u", item->type);
    }
    *column = 0;
    StatusCode r = put(stream, &letter, 1);
    if (r) return r;
    *column = 1;
    PStrByte field[256];
    std::memcpy(field, item->name, size_t(item->name[0] > kDirNameMax ? kDirNameMax : item->name[0]) + 1);
    field[0] = item->name[0] > kDirNameMax ? kDirNameMax : item->name[0];
    r = dirQvdWriteField(stream, field, column);
    if (r) return r;
    field[0] = item->description[0] > kDirNameMax ? kDirNameMax : item->description[0];
    std::memcpy(field + 1, item->description + 1, field[0]);
    r = dirQvdWriteField(stream, field, column);
    if (r || item->type == kDirTypeList) return r;
    if (item->type == kDirTypeName) return dirQvdWriteField(stream, item->address, column);
    std::memcpy(field, item->address, size_t(item->address[0]) + 1);
    return dirQvdWriteField(stream, field, column);
}

StatusCode dirQvdWriteChange(StreamHandle* stream, PStrByte* name, PStrByte* second, uint16_t kind,
                             uint16_t* column) {
    if (!stream || !name || !column) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    const char* letters = nullptr;
    switch (kind) {
    case 1: letters = "D"; break;
    case 2: letters = "R"; break;
    case 4: letters = "MA"; break;
    case 8: letters = "MD"; break;
    default: return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "change kind %u", kind);
    }
    if (kind != 1 && !second) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "change kind %u without second name", kind);
    *column = 0;
    const uint16_t n = static_cast<uint16_t>(std::strlen(letters));
    StatusCode r = put(stream, letters, n);
    if (r) return r;
    *column = n;
    r = dirQvdWriteField(stream, name, column);
    if (!r && second) r = dirQvdWriteField(stream, second, column);
    return r;
}
