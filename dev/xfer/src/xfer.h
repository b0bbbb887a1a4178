// Field transfer and byte order.
//
// Every record that goes to a file or a stream is moved field by field
// through these operations, and one operation serves both directions, so a
// record's writer and reader are the same code: direction 1 writes (memory to
// target), any other direction reads (target to memory).
//
// Targets:
//   xferFile*    a buffered file stream (fstrRead / fstrWrite);
//   xferStream*  a stream by number: below 100 a file stream, from 100 up a
//                network body-part stream (fstrNumRead / fstrNumWrite);
//   xferMem*     a memory cursor over a buffer of known size.
// A null stream address moves nothing: the count receives the bytes that
// would move and the status is 0 (how record sizes are computed).
//
// On every target integers are little-endian; the be* helpers read and write
// big-endian integers (resource data and a few other formats).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fstr.h"
#include "mem.h"
#include "omtypes.h"

inline constexpr int16_t kXferWrite = 1;
inline constexpr int16_t kXferRead = 0;
inline constexpr StatusCode kXferShortWrite = 28;
inline constexpr StatusCode kXferShortRead = 139;

// ---- Buffered file stream ---------------------------------------------------
// (stream or null, data, direction, out count or null) -> 0, 28, 139 or the stream's status.
StatusCode xferFile16(StreamHandle* stream, uint16_t* data, int16_t direction, uint16_t* count);
StatusCode xferFile32(StreamHandle* stream, uint32_t* data, int16_t direction, uint16_t* count);
// Eight bytes as two 4-byte halves, low half first.
StatusCode xferFile64(StreamHandle* stream, uint64_t* data, int16_t direction, uint16_t* count);
StatusCode xferFileBytes(StreamHandle* stream, void* data, uint16_t size, int16_t direction, uint16_t* count);
// A PStr: its length byte, then that many characters (pstr holds 256 bytes).
StatusCode xferFilePstr(StreamHandle* stream, uint8_t* pstr, int16_t direction, uint16_t* count);

// ---- Stream by number -------------------------------------------------------
StatusCode xferStream16(StreamHandle* stream, uint16_t* data, int16_t direction, uint16_t* count);
StatusCode xferStream32(StreamHandle* stream, uint32_t* data, int16_t direction, uint16_t* count);
StatusCode xferStream64(StreamHandle* stream, uint64_t* data, int16_t direction, uint16_t* count);
StatusCode xferStreamBytes(StreamHandle* stream, void* data, uint16_t size, int16_t direction, uint16_t* count);
// A fixed-size character field: the same as xferStreamBytes.
StatusCode xferStreamChars(StreamHandle* stream, void* data, uint16_t size, int16_t direction, uint16_t* count);
StatusCode xferStreamPstr(StreamHandle* stream, uint8_t* pstr, int16_t direction, uint16_t* count);

// Signed fields move as their unsigned twins.
inline StatusCode xferFile16(StreamHandle* s, int16_t* d, int16_t dir, uint16_t* n) {
    return xferFile16(s, reinterpret_cast<uint16_t*>(d), dir, n);
}
inline StatusCode xferFile32(StreamHandle* s, int32_t* d, int16_t dir, uint16_t* n) {
    return xferFile32(s, reinterpret_cast<uint32_t*>(d), dir, n);
}
inline StatusCode xferStream16(StreamHandle* s, int16_t* d, int16_t dir, uint16_t* n) {
    return xferStream16(s, reinterpret_cast<uint16_t*>(d), dir, n);
}
inline StatusCode xferStream32(StreamHandle* s, int32_t* d, int16_t dir, uint16_t* n) {
    return xferStream32(s, reinterpret_cast<uint32_t*>(d), dir, n);
}

// ---- Memory cursor ----------------------------------------------------------
// A cursor moves through a buffer of known size.  Cursors decode file data,
// so every move is checked against the buffer: one that would run past its
// end moves nothing, leaves the cursor and the data as they were, and returns
// 139 (reading) or 28 (writing).
struct XferCursor {
    uint8_t* base = nullptr;
    size_t size = 0;
    size_t pos = 0;
};

inline XferCursor xferCursor(void* buffer, size_t size) {
    return XferCursor{static_cast<uint8_t*>(buffer), size, 0};
}
inline size_t xferCursorLeft(const XferCursor& c) { return c.size - c.pos; }

StatusCode xferMem16(XferCursor* cursor, uint16_t* data, int16_t direction);
StatusCode xferMem32(XferCursor* cursor, uint32_t* data, int16_t direction);
StatusCode xferMem64(XferCursor* cursor, uint64_t* data, int16_t direction);
StatusCode xferMemBytes(XferCursor* cursor, void* data, size_t size, int16_t direction);
// The second entry point: the extra argument is ignored.
StatusCode xferMemBytesEx(XferCursor* cursor, void* data, size_t size, int16_t direction, uint16_t ignored);
// Writing copies length byte plus text; reading copies them into pstr (256
// bytes) when given, otherwise only skips them.
StatusCode xferMemPstr(XferCursor* cursor, uint8_t* pstr, int16_t direction);
// A handle's content: u16 length, then the bytes.  Reading sets *handle to
// nil first and makes a new handle of that length (none for 0).
StatusCode xferMemHandle(XferCursor* cursor, MemHandle* handle, int16_t direction);

inline StatusCode xferMem16(XferCursor* c, int16_t* d, int16_t dir) {
    return xferMem16(c, reinterpret_cast<uint16_t*>(d), dir);
}
inline StatusCode xferMem32(XferCursor* c, int32_t* d, int16_t dir) {
    return xferMem32(c, reinterpret_cast<uint32_t*>(d), dir);
}

// A new handle of length + 1 bytes holding the PStr (length byte included),
// or nil with memError set.
MemHandle pstrNewHandle(const uint8_t* pstr);

// ---- Big-endian -------------------------------------------------------------
// The plain forms take an address at which the caller guarantees the bytes;
// the Adv forms work at a cursor and are bounded like the xferMem operations.
void bePutU16(uint8_t* at, uint16_t value);
void bePutU32(uint8_t* at, uint32_t value);
void bePutU64(uint8_t* at, uint64_t value);  // high 32-bit half first
StatusCode bePutU16Adv(XferCursor* cursor, uint16_t value);
StatusCode bePutU32Adv(XferCursor* cursor, uint32_t value);
StatusCode bePutU64Adv(XferCursor* cursor, uint64_t value);
uint16_t beGetU16(const uint8_t* at);
uint32_t beGetU32(const uint8_t* at);
StatusCode beGetU16Adv(XferCursor* cursor, uint16_t* value);
StatusCode beGetU32Adv(XferCursor* cursor, uint32_t* value);
// Reads 8 big-endian bytes into an 8-byte little-endian buffer; returns out.
uint8_t* beGetU64(const uint8_t* at, uint8_t* out);

// Little-endian fields at an address, for code that builds records in place.
inline uint16_t leGetU16(const uint8_t* at) { return uint16_t(at[0] | (at[1] << 8)); }
inline uint32_t leGetU32(const uint8_t* at) {
    return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}
inline void lePutU16(uint8_t* at, uint16_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}
inline void lePutU32(uint8_t* at, uint32_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
}
