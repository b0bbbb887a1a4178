// Enciphered message files: one message file scrambled under a key text that
// the user gives for that message.
//
//   offset  size   content
//   0       23     "ENCRYPTED: %.4XH, %.4XH": cipher type, format version
//                  (four upper-case hexadecimal digits each; both 1)
//   23      2      '.' and Ctrl-Z (26)
//   25      n + 1  key-check block, n = length of the working key
//   26 + n  rest   the plain file's bytes, enciphered in blocks of 512
//                  (the last one shorter)
//
// Working key: the key text (1..255 characters) through the case map, so
// keys that differ only in case are the same key.  Key-check block: the
// working key as a length-prefixed text, the byte sum of its characters
// (mod 256) added to each of its n + 1 bytes, then enciphered.  Type 1 adds
// (subtracts to decipher) character (i mod n) of the working key to byte i,
// mod 256; i restarts at 0 for the key-check block and for every data block.
//
// For the file store the whole file is moreover an "e" file of the file
// manager (the stored flag): the layout above is what a read returns and
// the disk holds it scrambled under the mailbox's security key.
//
// Both directions rewrite the file through an owner-only temporary file in
// its directory; the file under the path is replaced only after a complete
// copy, and a failed run leaves it untouched.
//
// Statuses: 22 bad type or empty key, 92 bad directory, 149 header missing
// or malformed, 1147 unknown type or version, or wrong key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fil.h"
#include "omtypes.h"

inline constexpr StatusCode kCipBadArgument = 22;
inline constexpr StatusCode kCipBadPath = 92;
inline constexpr StatusCode kCipBadHeader = 149;
inline constexpr StatusCode kCipWrongKey = 1147;
inline constexpr uint16_t kCipType1 = 1;
inline constexpr uint16_t kCipVersion = 1;
inline constexpr size_t kCipHeaderBytes = 25;
inline constexpr uint16_t kCipBlockBytes = 512;

// A cipher routine: key is a length-prefixed text (the working key).
using CipRoutine = void (*)(const uint8_t* key, uint8_t* buffer, uint16_t count);

// key: length-prefixed text.  stored: the file is an "e" file (file store).
StatusCode cipEncryptFile(uint16_t type, const uint8_t* key, const char* path, bool stored);
StatusCode cipDecryptFile(const uint8_t* key, const char* path, uint16_t* type, bool stored);

// buffer: at least kCipHeaderBytes + 1 bytes.  trailer: '.' Ctrl-Z, else CR LF.
size_t cipFormatHeader(uint8_t* buffer, uint16_t type, uint16_t version, bool trailer, uint8_t** end);
StatusCode cipParseHeader(const uint8_t* header, uint16_t* type, uint16_t* version, size_t* dataStart);
// out / block: n + 1 bytes.
StatusCode cipWriteKeyBlock(uint8_t* out, const uint8_t* workingKey, CipRoutine encipher, uint8_t** end);
StatusCode cipCheckKeyBlock(uint8_t* block, const uint8_t* workingKey, CipRoutine decipher, uint8_t** end);
size_t cipAddKeySum(const uint8_t* workingKey, uint8_t* block);
size_t cipRemoveKeySum(const uint8_t* workingKey, uint8_t* block);
StatusCode cipCopyBlocks(const uint8_t* workingKey, CipRoutine routine, FileNumber* source, FileNumber* target);
void cipAddKeyBytes(bool add, const uint8_t* key, uint8_t* buffer, uint16_t count);
void cipEncipherType1(const uint8_t* key, uint8_t* buffer, uint16_t count);
void cipDecipherType1(const uint8_t* key, uint8_t* buffer, uint16_t count);

// The case map of the working key (length-prefixed text in, same out; may be
// the same buffer).  Default: ASCII letters upper-cased.  The start-up plugs
// in the international case map.
using CipCaseMapFn = void (*)(const uint8_t* src, uint8_t* dst);
void cipSetCaseMap(CipCaseMapFn fn);

// Test seam: the renames of the final swap (null: filRename).
using CipRenameFn = StatusCode (*)(const char* oldPath, const char* newPath);
void cipSetRename(CipRenameFn fn);

// Overwrites a buffer that held a key; the compiler may not drop it.
void cipWipe(void* buffer, size_t size);
