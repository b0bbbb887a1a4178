// Buffered file streams.
//
// A stream is an open file of the file manager with a buffer of up to 4096
// bytes, so that the many small field transfers of a record cost one file
// call per buffer.  Streams are named by a StreamHandle: numbers 0..99 are
// the file streams of this module, numbers from 100 up are body-part streams
// of the network adapter, reached through the routing calls fstrNum* below
// once the adapter has plugged its table in (fstrSetBodyPartOps).
//
// Every operation takes the caller's StreamHandle variable by address and
// makes that stream current first: its buffer stays locked until another
// stream becomes current, or fstrFlush / fstrClose end it.
#pragma once

#include <cstdint>

#include "fil.h"
#include "mem.h"
#include "omtypes.h"

using StreamHandle = uint16_t;

// First stream number that belongs to the network adapter's body parts.
inline constexpr StreamHandle kFstrFirstBodyPart = 100;
// Largest buffer of a stream.
inline constexpr uint16_t kFstrBufferSize = 4096;

// Stream status codes.
inline constexpr StatusCode kFstrBadStream = 22;     // number outside the table, entry free, bad origin
inline constexpr StatusCode kFstrNoSlot = 24;        // every stream number in use
inline constexpr StatusCode kFstrShortWrite = 28;    // the file took fewer bytes than the buffer held
inline constexpr StatusCode kFstrShortCopy = 92;     // fstrCopy moved fewer bytes than asked
inline constexpr StatusCode kFstrMissingDir = 1239;  // fstrOpen for "w" in a directory that does not exist

// Entry flags.
inline constexpr uint8_t kFstrInUse = 0x01;
inline constexpr uint8_t kFstrDirty = 0x02;     // the buffer holds written data not yet in the file
inline constexpr uint8_t kFstrLookBack = 0x04;  // next refill starts half a buffer before the position

// One entry of the stream table (a run-time record, never stored).
struct FileStream {
    FileNumber file = 0;
    uint16_t posInBuffer = 0;  // next byte to read or write
    uint16_t bytesValid = 0;   // bytes of the buffer that hold file data
    uint16_t bufferSize = 0;   // 4096, or the size of a small file at open
    MemHandle buffer = nullptr;
    uint8_t* locked = nullptr;  // valid while the stream is current
    uint8_t flags = 0;
};

StatusCode fstrOpen(const char* path, const char* mode, const char* share, StreamHandle* stream);
StatusCode fstrAttach(FileNumber* file, StreamHandle* stream);
StatusCode fstrClose(StreamHandle* stream);
StatusCode fstrRead(StreamHandle* stream, void* buffer, uint16_t count, uint16_t* countRead);
StatusCode fstrWrite(StreamHandle* stream, const void* buffer, uint16_t count, uint16_t* countWritten);
StatusCode fstrSeek(StreamHandle* stream, int32_t offset, int16_t origin);
StatusCode fstrTell(StreamHandle* stream, uint32_t* position);
StatusCode fstrSize(StreamHandle* stream, uint32_t* size);
int16_t fstrGetc(StreamHandle* stream);  // 0..255, or -1 at end of file or on failure
StatusCode fstrUngetc(StreamHandle* stream);
StatusCode fstrPeekc(StreamHandle* stream, int16_t* value);
StatusCode fstrWriteBuffer(StreamHandle* stream, int16_t commit);
StatusCode fstrFlush(StreamHandle* stream, int16_t commit);
StatusCode fstrTruncate(StreamHandle* stream);
StatusCode fstrCopy(StreamHandle* source, StreamHandle* target, uint32_t count);
StatusCode fstrSelect(StreamHandle* stream);  // null: no stream is current
StatusCode fstrAllocSlot(StreamHandle* stream);
// The entry of a stream number, or null for a number outside the table.  The
// pointer is good until the next open (the table may grow and move).
FileStream* fstrEntry(StreamHandle stream);

// Figures of the stream table: entries allocated and streams open.
uint16_t fstrTableSize();
uint16_t fstrOpenCount();

// ---- File calls -----------------------------------------------------------
// Every call that reaches the file manager goes through this table, so that a
// test can count them or make them fail.  The default table is the file
// manager's own operations.
struct FstrFileOps {
    StatusCode (*open)(const char* path, const char* mode, const char* share, FileNumber* file);
    StatusCode (*close)(FileNumber* file);
    StatusCode (*read)(FileNumber* file, void* buffer, uint16_t count, uint16_t* countRead);
    StatusCode (*write)(FileNumber* file, void* buffer, uint16_t count, uint16_t* countWritten);
    StatusCode (*seek)(FileNumber* file, int32_t offset, int16_t origin);
    StatusCode (*tell)(FileNumber* file, uint32_t* position);
    StatusCode (*size)(FileNumber* file, uint32_t* size);
    StatusCode (*truncate)(FileNumber* file);
    StatusCode (*commitIfEnabled)(FileNumber* file);
};
const FstrFileOps* fstrDefaultFileOps();
// Null restores the default table.  The table must outlive its use.
void fstrSetFileOps(const FstrFileOps* ops);

// ---- Streams by number ----------------------------------------------------
// The generic stream calls of the field transfer code.  Numbers below 100 go
// to the file streams above; numbers from 100 up go to the body-part table
// that the network adapter installs (the handle is passed on unchanged: the
// body part is number - 100).  Without a table they give 22.
struct FstrBodyPartOps {
    StatusCode (*read)(StreamHandle* stream, void* buffer, uint16_t count, uint16_t* countRead);
    StatusCode (*write)(StreamHandle* stream, const void* buffer, uint16_t count, uint16_t* countWritten);
    StatusCode (*seek)(StreamHandle* stream, uint32_t offset, int16_t origin);
    StatusCode (*tell)(StreamHandle* stream, uint32_t* position);
    int16_t (*getc)(StreamHandle* stream);
    StatusCode (*ungetc)(StreamHandle* stream);
    StatusCode (*size)(StreamHandle* stream, uint32_t* size);
};
// Null removes the table.  The table must outlive its use.
void fstrSetBodyPartOps(const FstrBodyPartOps* ops);

StatusCode fstrNumRead(StreamHandle* stream, void* buffer, uint16_t count, uint16_t* countRead);
StatusCode fstrNumWrite(StreamHandle* stream, const void* buffer, uint16_t count, uint16_t* countWritten);
// Offset as the body-part streams take it (u32); file streams read it as the
// signed offset of fstrSeek.  Origin 0 start, 1 current, 2 end; else 22.
StatusCode fstrNumSeek(StreamHandle* stream, uint32_t offset, int16_t origin);
StatusCode fstrNumTell(StreamHandle* stream, uint32_t* position);
int16_t fstrNumGetc(StreamHandle* stream);
StatusCode fstrNumUngetc(StreamHandle* stream);
StatusCode fstrNumSize(StreamHandle* stream, uint32_t* size);
