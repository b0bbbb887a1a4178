// Platform start-up: enough DOS handles for the file table.

#include "filint.h"

using namespace filint;

namespace {
const char kSrc[] = "\\dev\\fil\\src\\filplat.cpp";
}

StatusCode filPlatformInit(uint16_t* a, uint16_t* b) {
    uint16_t count = dos::setHandleCount(33);
    if (count <= 32) {
        if (a) *a = 0xFFFF;
        if (b) *b = 0xFFFF;
        return logged(kSrc, __LINE__, kFilFewHandles, "Platform initialization", "Error %u", kFilFewHandles);
    }
    return 0;
}
