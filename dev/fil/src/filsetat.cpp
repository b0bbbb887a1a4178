// Setting the read-only and hidden bits.

#include "filint.h"

using namespace filint;

namespace {
// Passes DOS the read-only and hidden bits alone, dropping others the caller set; a failure comes
// back as missing or, for any other cause, as refused.
const char kSrc[] = "\\dev\\fil\\src\\filsetat.cpp";
}

StatusCode filSetAttr(const char* path, uint16_t attributes) {
    uint16_t err = dos::setAttributes(path, attributes & (kFilAttrReadOnly | kFilAttrHidden));
    if (!err) return 0;
    StatusCode st = classOf(err) == kFilMissing ? kFilMissing : kFilRefused;
    return logged(kSrc, __LINE__, st, "Setting file attributes", "DOS error %u for file '%s'", err, path);
}
