// Shared between the files of the event manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "evt.h"

// The resolved seams (defaults filled in).
const EvtSeams& evtSeams();
// Adds without the type check (re-adding inside the manager).
StatusCode evtAddInternal(const EventRecord* e);
// The entry table: change its room by delta entries (1259 when it cannot
// grow), and drop entry i, blanking its slot in the event file.
StatusCode evtResize(int32_t delta);
StatusCode evtRemoveSlot(size_t i);

// Little-endian fields of stored records.
inline uint16_t evtGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t evtGet32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void evtPut16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void evtPut32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
