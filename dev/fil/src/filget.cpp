// Reading an exact count.

#include "filint.h"

using namespace filint;

namespace {
// Turns a read that ends early into the failure kFilShortRead, so callers need not compare the
// counts themselves.
const char kSrc[] = "\\dev\\fil\\src\\filget.cpp";
}

StatusCode filReadExact(FileNumber* number, void* buffer, uint16_t count) {
    uint16_t got = 0;
    StatusCode st = filRead(number, buffer, count, &got);
    if (st) return st;
    if (got < count) return recorded(kSrc, __LINE__, kFilShortRead, nullptr);
    return 0;
}
