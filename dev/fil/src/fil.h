// The file manager: every file the system reads or writes is opened here.
//
// Files are entered in a table of 23 slots.  A FileNumber is the one's
// complement of its slot index (slot 0 is 0xFFFF, slot 22 is 0xFFE9); every
// operation takes the caller's variable by address.  Open modes and share
// texts are short texts:
//
//   mode  access      action                       share  others may
//   "r"   read        open existing                "r"    read  (deny write)
//   "w"   write       empty existing, or create    "w"    write (deny read)
//   "a"   write       append to existing, or create "rw"  both  (deny none)
//   "r+"  read/write  open existing                "wr"   both  (deny none)
//   "w+"  read/write  empty existing, or create    null/"" compatibility
//   "a+"  read/write  append to existing, or create
//   "c"   read/write  create (an existing file is emptied)
//
// A mode ending in "e" marks enciphered content: with a security key set, the
// bytes on disk are scrambled by position (filCipher) and read back plain.
//
// Statuses: 17 directory already there, 22 bad mode or argument, 24 too many
// open files, 28 short write / directory cannot be made, 82 missing, 92 bad
// path or directory, 101 does not fit the caller's buffer, 111 bad FileNumber,
// 126 string too long, 137 no (further) match, 139 short read / end of data,
// 1036 create refused for lack of a DOS resource, 1089 too few handles,
// 1167 unexpected file-system error, 1169 refused, 1239 directory missing.
// Expected outcomes (82, 1169, 1239) are recorded without a log line; the
// rest are logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "omtypes.h"

using FileNumber = uint16_t;
using TimeValue = uint32_t;  // seconds since 1970-01-01 00:00 UTC (as in tm.h)

// Mode and share texts (see the table above).
using FileOpenMode = const char*;
using FileShareMode = const char*;

inline constexpr int kFilSlots = 23;
inline constexpr size_t kFilPathMax = 128;     // path buffers, NUL included
inline constexpr FileNumber kFilNoFile = 0;    // never a valid number
inline constexpr size_t kFilCopyBufferBytes = 16384;

// Statuses of this module.
inline constexpr StatusCode kFilDirExists = 17;
inline constexpr StatusCode kFilBadArgument = 22;
inline constexpr StatusCode kFilTooManyOpen = 24;
inline constexpr StatusCode kFilShortWrite = 28;
inline constexpr StatusCode kFilMissing = 82;
inline constexpr StatusCode kFilBadPath = 92;
inline constexpr StatusCode kFilTooLong = 101;
inline constexpr StatusCode kFilBadNumber = 111;
inline constexpr StatusCode kFilStringTooLong = 126;
inline constexpr StatusCode kFilNoMatch = 137;
inline constexpr StatusCode kFilShortRead = 139;
inline constexpr StatusCode kFilNoResource = 1036;
inline constexpr StatusCode kFilFewHandles = 1089;
inline constexpr StatusCode kFilIoError = 1167;
inline constexpr StatusCode kFilRefused = 1169;
inline constexpr StatusCode kFilNoDirectory = 1239;

// Slot flags.
inline constexpr uint8_t kFilFlagSemaphore = 0x04;  // owns a semaphore file, removed on close
inline constexpr uint8_t kFilFlagWritten = 0x08;    // written since the last flush
inline constexpr uint8_t kFilFlagEnciphered = 0x10; // "e" content

// DOS attribute bits used by the path operations.
inline constexpr uint16_t kFilAttrReadOnly = 0x01;
inline constexpr uint16_t kFilAttrHidden = 0x02;
inline constexpr uint16_t kFilAttrSystem = 0x04;
inline constexpr uint16_t kFilAttrDirectory = 0x10;
inline constexpr uint16_t kFilAttrArchive = 0x20;

inline constexpr uint32_t kFilPositionUnknown = 0xFFFFFFFFu;

// One slot of the file table.
struct FileTableEntry {
    char path[kFilPathMax] = {};  // as given to the open; empty marks a free slot
    uint16_t handle = 0;          // DOS handle
    uint16_t openMode = 0;        // DOS open code: access bits | sharing value
    uint32_t position = 0;        // recorded DOS position; all ones = unknown
    uint8_t flags = 0;
};

// One directory search.  Callers read name and attrib only.
struct FileFindRecord {
    char name[13] = {};  // 8.3 name of the current match
    uint16_t attrib = 0; // its DOS attribute byte
    void* search = nullptr;  // search state of the DOS layer, owned by the search
    FileFindRecord() = default;
    FileFindRecord(const FileFindRecord&) = delete;
    FileFindRecord& operator=(const FileFindRecord&) = delete;
    ~FileFindRecord();
};

// ---- start-up and globals -------------------------------------------------------
// Once at start-up, before any file is opened.  The two words are optional
// (null in every caller); on a handle-count failure both become 0xFFFF.
StatusCode filInit(uint16_t* a = nullptr, uint16_t* b = nullptr);
StatusCode filPlatformInit(uint16_t* a = nullptr, uint16_t* b = nullptr);

uint16_t filDosVersion();            // major * 100 + minor
uint16_t filLockMode();              // 1 NetWare extended locks, else 5
void filSetWriteCommitMode(uint16_t mode);  // 2 = commit on filCommitIfEnabled
uint16_t filWriteCommitMode();
void filSetSecurityKey(uint32_t key);       // 0 = none; set by the secure-mailbox start-up
uint32_t filSecurityKey();

// ---- file table: opening, reading, writing ---------------------------------------
StatusCode filOpen(const char* path, FileOpenMode mode, FileShareMode share, FileNumber* number);
// filOpen of a name the caller alone makes and spells as it is on disk (its
// own temporary file): with "w" and "w+" a name not found as spelled is
// created as spelled, without looking for other spellings of it.
StatusCode filOpenSpelled(const char* path, FileOpenMode mode, FileShareMode share, FileNumber* number);
StatusCode filClose(FileNumber* number);
StatusCode filRemove(FileNumber* number);
StatusCode filRead(FileNumber* number, void* buffer, uint16_t count, uint16_t* got);
StatusCode filWrite(FileNumber* number, const void* buffer, uint16_t count, uint16_t* written);
StatusCode filReadExact(FileNumber* number, void* buffer, uint16_t count);
StatusCode filWriteExact(FileNumber* number, const void* buffer, uint16_t count);
StatusCode filSeek(FileNumber* number, int32_t offset, int origin);  // 0 start, 1 current, 2 end
StatusCode filTell(FileNumber* number, uint32_t* position);
StatusCode filSize(FileNumber* number, uint32_t* size);
StatusCode filTruncate(FileNumber* number);
StatusCode filFlush(FileNumber* number);
StatusCode filCommitIfEnabled(FileNumber* number);
StatusCode filCommitHandle(uint16_t handle);
StatusCode filGetTime(FileNumber* number, TimeValue* value);
StatusCode filSetTime(FileNumber* number, TimeValue value);
StatusCode filGetPathTime(const char* path, TimeValue* value);

// Text: one delimited piece; lines end in LF (a CR before it is dropped).
StatusCode filReadString(FileNumber* number, char* buffer, uint16_t size, const char* delimiters, char* found);
StatusCode filGetLine(FileNumber* number, char* buffer, uint16_t size);
StatusCode filPutText(FileNumber* number, const char* text);
StatusCode filPutLine(FileNumber* number, const char* text);

// Table access.  Both log a bad number and return null / -1.
FileTableEntry* filNumberToEntry(FileNumber* number);
int filNumberToHandle(FileNumber* number);
int filOpenCount();
bool filIsRemoteFile(FileNumber* number);
// Sets or clears slot flags (the in-use markers set kFilFlagSemaphore); 111 for a bad number.
StatusCode filSetSlotFlags(FileNumber* number, uint8_t set, uint8_t clear);

// ---- low-level DOS calls (results are error classes turned into statuses) -----
uint16_t filDeviceInfo(uint16_t handle);
StatusCode filSetDeviceInfo(uint16_t handle, uint8_t info);
StatusCode filDosOpen(const char* path, uint16_t code, uint16_t* handle);
StatusCode filDosCreate(const char* path, uint16_t attributes, uint16_t* handle);
StatusCode filDosOpenChecked(const char* path, uint16_t code, uint16_t* handle);
StatusCode filDosClose(uint16_t handle);
StatusCode filDosWriteZero(uint16_t handle);

// ---- stored-file cipher of "e" files ---------------------------------------------------
// direction 1 enciphers, 0 deciphers; counter = low byte of the file position of
// the first byte.  Transforms the bytes in place.
void filCipher(int direction, uint32_t key, uint8_t counter, void* buffer, uint16_t count);

// ---- paths, directories and whole files -------------------------------------------
bool filExists(const char* path);
bool filDirExists(const char* dir);
bool filIsValidName(const char* path);
StatusCode filFullPath(const char* path, char* out, size_t size);
StatusCode filSplitPath(const char* path, char* dir, size_t dirSize, char* name, size_t nameSize);
StatusCode filSplitFile(const char* path, char* dir, size_t dirSize, char* name, size_t nameSize);
void filStripTrailingSlash(char* path);
StatusCode filGetDir(char* out, size_t size);
StatusCode filSetDir(const char* dir);
StatusCode filGetCurrentDrive(char* drive);
StatusCode filSetDrive(char drive);
StatusCode filGetDriveDir(char drive, char* out, size_t size);
StatusCode filChdirOnDrive(char drive, const char* dir);
// DOS parse-file-name into a cleared 37-byte file control block (92 for a
// drive that does not exist).
StatusCode filParseFcb(const char* name, uint8_t* fcb);
void* filGetDta();
void filSetDta(void* address);
StatusCode filMkdir(const char* dir);
StatusCode filCreateDir(const char* dir);
StatusCode filRename(const char* oldPath, const char* newPath);
StatusCode filDelete(const char* path);
StatusCode filCreateUnique(const char* dir, uint16_t attributes, size_t size, char* path, FileNumber* number);
StatusCode filCopyContents(FileNumber* source, FileNumber* target);
StatusCode filCopy(const char* source, const char* target);
StatusCode filWipe(const char* path);
StatusCode filFindFirst(const char* pattern, uint16_t attributes, FileFindRecord* record);
StatusCode filFindNext(FileFindRecord* record);
StatusCode filFindClose(FileFindRecord* record);
StatusCode filDiskSpace(char drive, uint32_t* total, uint32_t* free);
StatusCode filGetAttr(const char* path, uint16_t* attributes);
StatusCode filSetAttr(const char* path, uint16_t attributes);
bool filIsRemote(const char* path);
// Replaces target by a complete temporary file in one step (commit, then
// rename; committed: the caller has committed it with filFlush already).
StatusCode filReplace(const char* tempPath, const char* target, bool committed = false);

// ---- seams ---------------------------------------------------------------------------
// Removes the semaphore file of a slot with flag 0x04 before it is closed
// (the in-use module fills it).  Default: nothing to do, 0.
using FilSemRemoveHook = StatusCode (*)(uint16_t handle, bool writing, const char* path);
void filSetSemRemoveHook(FilSemRemoveHook hook);  // null restores the default

// How filCreateUnique learns whether DOS create-unique must be used (a NetWare
// server below version 3 holds the directory).  Default: never.
using FilUseDosUniqueHook = bool (*)(const char* dir);
void filSetUseDosUniqueHook(FilUseDosUniqueHook hook);

// Test seam: sees every failure report of this module as it is made, after
// it went to the error recorder (logged = false) or also to the log (true).
using FilReportHook = void (*)(bool logged, StatusCode status, const char* src, int line, const char* title,
                               const char* text);
void filSetReportHook(FilReportHook hook);
