// Text: delimited pieces, lines, and text out.
//
// A Ctrl-Z ends the data: the position stays on it, so every later read
// finds nothing.

#include <cstring>

#include "filint.h"

using namespace filint;

namespace {
// Reads text in blocks, cuts each at the first delimiter or Ctrl-Z, and seeks back over the unused
// rest so that the next read starts right after the piece. filGetLine builds on filReadString, and
// both output functions on filWriteExact.
const char kSrc[] = "\\dev\\fil\\src\\filgetst.cpp";
}

StatusCode filReadString(FileNumber* number, char* buffer, uint16_t size, const char* delimiters, char* found) {
    if (found) *found = 0;
    if (!buffer || size == 0) return recorded(kSrc, __LINE__, kFilBadArgument, nullptr);
    buffer[0] = 0;
    uint16_t got = 0;
    StatusCode st = filRead(number, buffer, static_cast<uint16_t>(size - 1), &got);
    if (st) return st;
    buffer[got] = 0;
    uint16_t n = got;
    const void* z = std::memchr(buffer, 26, n);
    if (z) {
        n = static_cast<uint16_t>(static_cast<const char*>(z) - buffer);
        buffer[n] = 0;
    }
    uint16_t at = n;
    // Without a delimiter, at stays equal to n. Zero bytes are skipped because strchr would match
    // them to the end of delimiters.
    for (uint16_t i = 0; i < n; ++i)
        if (delimiters && buffer[i] && std::strchr(delimiters, buffer[i])) {
            at = i;
            break;
        }
    if (n == 0) {
        // Here got is above 0 only when Ctrl-Z came first, and the seek returns to it.
        if (got > 0) filSeek(number, -static_cast<int32_t>(got), 1);
        return recorded(kSrc, __LINE__, kFilShortRead, nullptr);
    }
    // A full buffer without a delimiter is refused even if the file ends there.
    if (at == n && n == size - 1)
        return logged(kSrc, __LINE__, kFilStringTooLong, "Reading string from file", "String too long");
    uint16_t consumed = n;
    if (at < n) {
        if (found) *found = buffer[at];
        buffer[at] = 0;
        consumed = static_cast<uint16_t>(at + 1);
    }
    // With "AB\nCD" and size 6, got is 5 and consumed is 3, so the position moves back 2, to the
    // 'C'.
    if (consumed < got) return filSeek(number, -static_cast<int32_t>(got - consumed), 1);
    return 0;
}

StatusCode filGetLine(FileNumber* number, char* buffer, uint16_t size) {
    // An empty line gives "" and status 0, unlike the end of the data, which fails.
    StatusCode st = filReadString(number, buffer, size, "\n", nullptr);
    if (st) return st;
    size_t n = std::strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\r') buffer[n - 1] = 0;
    return 0;
}

StatusCode filPutText(FileNumber* number, const char* text) {
    size_t n = std::strlen(text);
    while (n > 0) {
        // Counts are 16 bits wide, so 70000 bytes go out as 65535 and 4465.
        uint16_t part = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
        StatusCode st = filWriteExact(number, text, part);
        if (st) return st;
        text += part;
        n -= part;
    }
    return 0;
}

StatusCode filPutLine(FileNumber* number, const char* text) {
    StatusCode st = filPutText(number, text);
    return st ? st : filWriteExact(number, "\r\n", 2);
}
