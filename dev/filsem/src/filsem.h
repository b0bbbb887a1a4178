// In-use tests: is a shared data file used by another program or station?
//
// Three answers, by what the network offers:
//   - a NetWare logical record named after the file's server path, when the
//     NetWare shell runs in extended lock mode (reached through a seam; with
//     no NetWare layer locks are "not used", 98);
//   - a DOS sharing probe, when the file's drive enforces sharing;
//   - semaphore files beside the data file, whose names carry the opener's
//     number in the machine's table of open files, so that a marker left by a
//     crashed program is recognised as stale and removed.
//
// Semaphore names.  The data file's 8.3 base is padded to 8 characters and
// characters 6-8 become the last three digits of (n + 1000):
//   n = table index of the opener's handle, + 512 when it may write;
//   n = 0 is the own marker of a program about to open files in that
//       directory: the extension's 2nd and 3rd characters become '0' (the
//       1st too when it is a digit), so one marker covers a whole versioned set.
//   DATA.DBF, writer through entry 5  ->  DATA_517.DBF   own: DATA_000.D00
//   RULES.F07, own marker             ->  RULES000.F00
// Padding positions left in a semaphore name are '_' on disk: DOS names may
// not hold '?'.  Per-opener semaphores are read-only, the own marker normal;
// both are made with create-new, so an existing one refuses.
//
// The machine's table of open files.  Each slot is a file "NNN.slt" in the
// table directory (OMAIL_SFT_DIR, else /tmp/omail-sft-<uid>, owner-only),
// held under an open-file-description lock by the process that opened the
// data file, holding the data file's name in its 11-character FCB form.  The
// kernel drops the lock when that process ends, however it ends, so a free
// slot, or a slot that now names another file, marks a stale semaphore.
//
// Statuses: 82 no live semaphore, 84 stale entry, 92 bad path or name, 98
// NetWare locks not in use, 111 bad file number, 1157 table unreadable or the
// opener's entry not shown, 1169 in use (or no rights to make a semaphore),
// 1303 another program's own marker is in that directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fil.h"
#include "omtypes.h"

inline constexpr StatusCode kFilSemStale = 84;
inline constexpr StatusCode kFilSemLocksUnused = 98;
inline constexpr StatusCode kFilSemNoTable = 1157;
inline constexpr StatusCode kFilSemOtherMarker = 1303;
inline constexpr uint16_t kFilSemWriteBit = 512;
inline constexpr uint16_t kFilSemSlots = 512;  // table entries 1..511 (0 is never an opener)
inline constexpr size_t kFilSemPathMax = 128;  // remembered paths, NUL included

// ---- in-use tests ------------------------------------------------------------------------
// 0 free, 1169 in use.  reader: the caller only reads (other readers are no
// hindrance).  ownMarker: leave the own marker in the file's directory.
StatusCode filInUse(bool ownMarker, bool reader, const char* path);
StatusCode filInUseCreate(const char* path, bool reader);
// Without the own marker; a NetWare lock taken by a free answer is released.
StatusCode filInUseProbe(const char* path, bool reader);
StatusCode filReleaseUse(const char* path);
StatusCode filLockForUse(const char* path, bool reader);
// After an open: the opener's semaphore, when the own marker lies in the
// file's directory.  The slot then carries kFilFlagSemaphore and filClose
// removes the semaphore.
StatusCode filMarkInUse(FileNumber* number);

// ---- NetWare logical records ------------------------------------------------------------------
StatusCode filNetLock(const char* path, bool lock, bool reader);
StatusCode filNetDriveInfo(char drive, uint8_t* connection, char* buffer, size_t size);
bool filIsNetWareFile(const char* path);

// What the NetWare layer offers.  Every entry may be null: the layer is absent
// (lock mode 0, no NetWare drive, locks not used).
struct FilNetWareOps {
    uint16_t (*lockMode)();  // 1: the shell accepted extended lock mode
    // 0 and the drive's connection and directory handle; non-zero: no NetWare drive.
    uint8_t (*driveInfo)(uint8_t drive, uint8_t* connection, uint8_t* dirHandle);
    uint8_t (*directoryPath)(uint8_t dirHandle, char* buffer, size_t size);
    uint8_t (*connectionOfServer)(const char* server, uint8_t* id);
    uint8_t (*preferredConnection)();
    uint8_t (*setPreferredConnection)(uint8_t id);
    // Counted (length-prefixed) lock names; 0 success.
    uint8_t (*logLogicalRecord)(const uint8_t* name, uint8_t directive, uint16_t timeoutTicks);
    uint8_t (*clearLogicalRecord)(const uint8_t* name);
};
void filSemSetNetWareOps(const FilNetWareOps* ops);  // null: absent

// ---- semaphore files ------------------------------------------------------------------------------
// name: 8.3 text in a buffer of 13 bytes; the base is padded to 8 with '?'.
StatusCode filSemExpandName(char* name);
StatusCode filSemPath(const char* dataPath, uint16_t number, bool write, char* out, size_t size);
StatusCode filSemVerifiedPath(uint16_t number, char* out, size_t size, bool write, const char* dataPath);
StatusCode filSemIsLive(uint16_t number, const char* dataPath);
StatusCode filSemCreate(uint16_t number, bool write, const char* dataPath);
StatusCode filSemRemove(uint16_t number, bool write, const char* dataPath);
StatusCode filSemCreateOwn(const char* dataPath);
StatusCode filSemRemoveOwn();
StatusCode filSemFindLive(const char* dataPath, bool* writer);
const char* filSemOwnMarker();  // "" when none

// ---- start-up and the machine table ------------------------------------------------------------
// Plugs the semaphore removal into filClose and the own marker's removal into
// program exit.  Safe to call more than once.
void filSemInit();
// Table index of an open handle of this program, claiming a slot for the file
// when the handle has none; 0 when the table cannot be used.
uint16_t filSemTableIndex(uint16_t handle, const char* path);
// Gives the handle's slot back (its semaphore is gone).
void filSemReleaseIndex(uint16_t handle);

// Test seams.  The table directory (null: the default).  The sharing probe's
// answer for a directory (null: the DOS layer, which enforces sharing).
void filSemSetTableDir(const char* hostDir);
using FilSemSharingHook = bool (*)(const char* dir);
void filSemSetSharingHook(FilSemSharingHook hook);
// Forgets the cached directory, the own marker (without deleting it) and the slots.
void filSemReset();
