// Resource manager: the product resource file "OMAILUTL.RSC" and its typed
// resources, found by a four-character type and a 16-bit id.
//
// Resource file, all integers big-endian:
//
//   offset  width  field
//   0       4      "RSRC"
//   4       u16    version, must be 3
//   6       8      not read (zero in our files)
//   14      u32    map size M; bytes 0..M-1 are the map (48..32760)
//   18      u32    end of the data area, counted from M
//   22      u32    size of the preload area (data offset 0 onward)
//   26      20     not read
//   46      u16    number of types minus 1
//   48      8 each type entries, ascending by the type bytes read as a
//                  little-endian u32: type, u16 items minus 1, u16 offset of
//                  the type's item list counted from offset 46
//   ...     10 each item entries, ascending by signed id within a type:
//                  i16 id, u8 flags, u24 data offset (from M), u32 not read
//
// Item flags: bit 2 preload (the data lies in the preload area and is loaded
// at open), bit 7 odd length (one pad byte follows the data). An item's
// length is the data offset of the next item entry in map order with the
// same preload bit (or the preload size, or the data end) less its own, less
// one with bit 7.
//
// Several files may be open; lookups search them newest first. Loaded data
// are kept in memory handles that belong to this manager unless detached:
// callers lock and read them and do not dispose them.
//
// Contents by type (big-endian): "STR#" u16 count + length-prefixed texts;
// "CST#" u16 count + NUL-terminated texts; "NUM#" u16 count + u32 numbers;
// "STR " one length-prefixed text; "LMAP" 128 the language map: u32 count,
// then 12-byte entries {type, u16 id, u16 language (0xFFFF any), u16 id to
// use, u16 not read}; "HEXA", "INTL", "CHAR", "DSTR", "DMAP": by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fil.h"
#include "mem.h"
#include "omtypes.h"

// Statuses of this manager.
inline constexpr StatusCode kRscBadFile = 66;    // not a valid version-3 resource file, or damaged
inline constexpr StatusCode kRscNotFound = 67;   // no such type or id
inline constexpr StatusCode kRscBadNumber = 22;  // no open resource file of that number

inline constexpr int16_t kRscLanguageMapId = 128;
inline constexpr uint16_t kRscAnyLanguage = 0xFFFF;

StatusCode rscInit();
// Opens a resource file and puts it at the head of the chain; the file
// number is -1 on failure.
StatusCode rscOpenFile(const char* path, int16_t* fileNumber);
StatusCode rscCloseFile(int16_t fileNumber);

// The item's data, loaded on first use; nil when absent (last error 67) or
// when it could not be loaded (last error: the file, memory or 66 status).
MemHandle rscGetResource(const char* type, int16_t id);
// As rscGetResource with the id the language map gives for the current
// language; nil with an id used of 0 when there is no language map.
MemHandle rscGetMappedResource(const char* type, int16_t id, int16_t* idUsed);

// A copy of the item's bytes (the item stays loaded here): 0, or the last
// error of the lookup. For modules that take their resources as bytes.
StatusCode rscCopyResource(const char* type, int16_t id, std::vector<uint8_t>* out);

StatusCode rscReleaseResource(const char* type, int16_t id);  // frees the loaded data
StatusCode rscDetachResource(const char* type, int16_t id);   // the caller now owns the data
StatusCode rscReleaseHandle(MemHandle handle);
StatusCode rscDetachHandle(MemHandle handle);

// Modes of rscHandleOp.
inline constexpr int kRscOpDetach = 0;
inline constexpr int kRscOpRelease = 1;
inline constexpr int kRscOpGetFlags = 2;
inline constexpr int kRscOpSetFlags = 3;
// Finds the item whose loaded data is `handle` (in the newest file, or in
// every file with `allFiles`) and detaches, releases, reads or sets its flag
// bits 0-6 through `flags`. 67 when not found.
StatusCode rscHandleOp(MemHandle handle, bool allFiles, int mode, uint8_t* flags);

// Walk over files (level 0), type entries (1) and item entries (2).
struct RscEnumEntry {
  int16_t fileNumber;
  const uint8_t* bytes;  // level 0: the map; 1: the 8-byte type entry; 2: the 10-byte item entry
  size_t size;           // bytes available at `bytes`
  MemHandle handle;      // level 2: the item's loaded data, or nil
};
// The callback's result: 0 go on, 1 skip this entry's children, 2 stop this
// level, 3 end the walk. rscEnumerate returns the last result.
inline constexpr int kRscEnumGoOn = 0;
inline constexpr int kRscEnumSkip = 1;
inline constexpr int kRscEnumStopLevel = 2;
inline constexpr int kRscEnumEnd = 3;
using RscEnumFn = int (*)(int level, const RscEnumEntry& entry, void* context);
int rscEnumerate(RscEnumFn callback, void* context);

StatusCode rscLastError();

// Seam: how the manager reads its files. The defaults are the file
// manager's calls (open with mode "r" and share "r"); tests put a fake here.
// A null table, or a null entry, restores the default.
struct RscFileOps {
  StatusCode (*open)(const char* path, FileNumber* file) = nullptr;
  StatusCode (*seek)(FileNumber* file, int32_t offset) = nullptr;  // from the start
  StatusCode (*read)(FileNumber* file, void* buffer, uint16_t count, uint16_t* got) = nullptr;
  StatusCode (*close)(FileNumber* file) = nullptr;
};
void rscSetFileOps(const RscFileOps* ops);

// Seam: the current language for the language map. The international
// settings fill it at start-up; until then the language is 0.
using RscLanguageFn = uint16_t (*)();
void rscSetLanguageSource(RscLanguageFn language);
