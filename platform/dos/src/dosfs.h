// The DOS file system over Linux directories.
//
// Drives: a drive letter names a Linux directory ($OMAIL_DRIVES, pairs
// "X=/dir" separated by ';'; by default C is "/").  Each drive keeps its own
// current directory; the current drive's current directory is also the
// process's working directory.
//
// Names: '\' and '/' both separate; every component is an 8.3 name; a
// component's trailing dot is dropped.  Lookup ignores case (an exact match
// first, else the one entry matching without regard to case; two such entries
// refuse the name).  New entries get the name as the caller spells it.
//
// Devices: CON, NUL, PRN, AUX, LPT1-LPT9 and COM1-COM9 are devices as an exact
// base name (any extension, any directory).  Printer and serial devices write
// to the files that $OMAIL_DEVICES names ("LPT1=/path;COM1=/path"; PRN is
// LPT1 and AUX is COM1); without one they are refused as not ready (21).
//
// Sharing: opens carry DOS sharing values; an in-process table refuses
// conflicting opens, and open-file-description locks on reserved bytes far
// beyond any file's end carry the same rules to other processes.
//
// Every call answers as its DOS function does: 0 or a DOS error code, whose
// extended information (getExtendedError) is kept until the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dos {

// ---- error codes -----------------------------------------------------------
enum : uint16_t {
    kErrInvalidFunction = 1,
    kErrFileNotFound = 2,
    kErrPathNotFound = 3,
    kErrTooManyOpen = 4,
    kErrAccessDenied = 5,
    kErrInvalidHandle = 6,
    kErrNoMemory = 8,
    kErrInvalidAccess = 12,
    kErrInvalidData = 13,
    kErrInvalidDrive = 15,
    kErrRemoveCurrentDir = 16,
    kErrNotSameDevice = 17,
    kErrNoMoreFiles = 18,
    kErrNotReady = 21,
    kErrWriteFault = 29,
    kErrGeneralFailure = 31,
    kErrSharingViolation = 32,
    kErrLockViolation = 33,
    kErrFileExists = 80,
    kErrCannotMake = 82,
};

// Error classes of the extended error.
enum : uint8_t {
    kClassOutOfResource = 1,
    kClassAuthorization = 3,
    kClassHardware = 5,
    kClassApplication = 7,
    kClassNotFound = 8,
    kClassBadFormat = 9,
    kClassLocked = 10,
    kClassAlreadyExists = 12,
    kClassUnknown = 13,
};

struct ExtendedError {
    uint16_t code = 0;
    uint8_t errorClass = 0;
    uint8_t action = 0;
    uint8_t locus = 0;
};

// ---- open codes, attributes, device information ------------------------------
enum : uint8_t {
    kAccessRead = 0,
    kAccessWrite = 1,
    kAccessReadWrite = 2,
    kAccessMask = 0x07,
    kShareCompat = 0x00,
    kShareDenyAll = 0x10,
    kShareDenyWrite = 0x20,
    kShareDenyRead = 0x30,
    kShareDenyNone = 0x40,
    kShareMask = 0x70,
};

enum : uint8_t {
    kAttrReadOnly = 0x01,
    kAttrHidden = 0x02,
    kAttrSystem = 0x04,
    kAttrVolume = 0x08,
    kAttrDirectory = 0x10,
    kAttrArchive = 0x20,
};

// Device information word (IOCTL 4400h).
enum : uint16_t {
    kDevStdin = 0x0001,
    kDevStdout = 0x0002,
    kDevNul = 0x0004,
    kDevRaw = 0x0020,
    kDevNotWritten = 0x0040,  // files: not written since opened
    kDevIsDevice = 0x0080,
    kDevRemote = 0x1000,      // drive attribute word (IOCTL 4409h): remote drive
};

// ---- version, drives and directories ------------------------------------------
uint16_t getVersion();  // low byte major, high byte minor (INT 21h 30h)
uint8_t getCurrentDrive();  // 0 = A
// Makes the drive current when it is mapped; answers the number of letters.
uint8_t selectDisk(uint8_t drive);
bool isDriveMapped(uint8_t drive);  // 0 = A
// Current directory of a drive (1 = A, 0 = current) without the leading '\', in
// the spelling of the entries on disk; at most 63 characters.
uint16_t getCurrentDir(uint8_t drive, char* out64);
uint16_t chdir(const char* path);
uint16_t mkdir(const char* path);
uint16_t rmdir(const char* path);
// Canonical form X:\DIR\NAME of a path: drive, current directory, "." and ".."
// applied; existing components in their spelling on disk.  Every directory on
// the way must exist (3); the last component need not.
uint16_t truename(const char* path, char* out, size_t size);
// Linux path of a DOS path (for the few places that hand a file to another
// program); 0 or the error of the lookup.
uint16_t hostPath(const char* path, std::string* out);

// ---- handles ---------------------------------------------------------------------
uint16_t open(const char* path, uint8_t code, uint16_t* handle);
uint16_t create(const char* path, uint16_t attributes, uint16_t* handle);       // 3Ch
// 5Bh: an existing file refuses (80).  ownerOnly makes a private work file.
uint16_t createNew(const char* path, uint16_t attributes, uint16_t* handle, bool ownerOnly = false);
// 6Ch: an existing file (or device) is opened as open does (*taken = 1), a
// missing one is created with the open code asked for (*taken = 2).
// spelled: the caller alone makes this name (its own temporary file) and
// spells it as it is on disk: a name stat does not find is created as
// spelled, without looking for other spellings of it.
uint16_t openOrCreate(const char* path, uint8_t code, uint16_t attributes, uint16_t* handle, uint16_t* taken,
                      bool spelled = false);
// 5Ah: dir ends with '\'; the made name (8 characters, no extension) is appended
// to dir, whose buffer holds size bytes.  The file is made owner-only.
uint16_t createTemp(char* dir, size_t size, uint16_t attributes, uint16_t* handle);
uint16_t close(uint16_t handle);
uint16_t read(uint16_t handle, void* buffer, uint16_t count, uint16_t* got);
// A count of 0 cuts or extends the file at the position.
uint16_t write(uint16_t handle, const void* buffer, uint16_t count, uint16_t* written);
uint16_t seek(uint16_t handle, int32_t offset, uint8_t origin, uint32_t* position);
uint16_t getLength(uint16_t handle, uint32_t* length);
uint16_t commit(uint16_t handle);  // fsync
uint16_t dup(uint16_t handle, uint16_t* copy);
uint16_t getDeviceInfo(uint16_t handle, uint16_t* info);
uint16_t setDeviceInfo(uint16_t handle, uint8_t info);
// Drive attribute word of a drive (1 = A, 0 = current), IOCTL 4409h.
uint16_t getDriveAttributes(uint8_t drive, uint16_t* attributes);
// Packed DOS date and time of the file (local time, 2-second steps).
uint16_t getFileTime(uint16_t handle, uint16_t* date, uint16_t* time);
uint16_t setFileTime(uint16_t handle, uint16_t date, uint16_t time);
// Allowed open handles of the task; answers the new count.
uint16_t setHandleCount(uint16_t count);
// Index of the handle's entry in the machine's table of open files (-1 when bad).
int systemFileIndex(uint16_t handle);

// ---- names --------------------------------------------------------------------------
uint16_t getAttributes(const char* path, uint16_t* attributes);
uint16_t setAttributes(const char* path, uint16_t attributes);
uint16_t rename(const char* oldPath, const char* newPath);  // refuses an existing target
uint16_t unlink(const char* path);
// Replaces target by source in one step (after a commit of the source, which
// a caller that committed it through its own handle may leave out), the
// target may exist; the directory is committed after.  Used for whole-file
// rewrites.
uint16_t replace(const char* source, const char* target, bool sourceCommitted = false);

// ---- directory search ----------------------------------------------------------------
struct FindState {
    char name[13] = {};
    uint8_t attributes = 0;
    uint32_t size = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    // What is left of the search.
    std::vector<std::string> pending;  // the matches, sorted
    size_t next = 0;                   // the first one not yet reported
    std::string hostDir;
};
uint16_t findFirst(const char* pattern, uint16_t attributes, FindState* state);
uint16_t findNext(FindState* state);
// DOS wildcard match of an 8.3 name against an 8.3 pattern ('*' fills the rest
// of its field, '?' matches one character or the end of the field).
bool wildcardMatch(const char* pattern, const char* name);

// ---- file control blocks and the disk transfer area -------------------------------------
inline constexpr size_t kFcbSize = 37;
// Parse-file-name (INT 21h 29h) of `text` into the FCB's drive byte, name and
// extension (bytes 0-11; the rest is left alone); `end` receives the first
// character not parsed. 0, 1 when wildcards remain, 0xFF for a drive that is
// not mapped. Control bits: 0 skip separators, 1-3 keep drive, name,
// extension when the text gives none.
uint8_t parseFileName(const char* text, uint8_t control, uint8_t* fcb, const char** end);
// The disk transfer area (INT 21h 2Fh / 1Ah); null restores the layer's own.
void* getDta();
void setDta(void* address);

// ---- disk space ---------------------------------------------------------------------------
struct DiskFree {
    uint32_t sectorsPerCluster = 0;
    uint32_t freeClusters = 0;
    uint32_t bytesPerSector = 0;
    uint32_t totalClusters = 0;
};
uint16_t getDiskFree(uint8_t drive, DiskFree* out);  // drive 1 = A, 0 = current

// ---- dates --------------------------------------------------------------------------
// Packs local fields; false before 1980 or after 2107 or for impossible fields.
bool packDateTime(int year, int month, int day, int hour, int minute, int second, uint16_t* date, uint16_t* time);
void unpackDateTime(uint16_t date, uint16_t time, int* year, int* month, int* day, int* hour, int* minute, int* second);

ExtendedError getExtendedError();

// ---- configuration and test seam ---------------------------------------------------------
// Replaces the drive and device maps (texts as in $OMAIL_DRIVES and
// $OMAIL_DEVICES) and resets the layer: every handle closed, current drive and
// directories taken from the process's working directory.  0, or 22 when a
// text is malformed (the maps are then left as they were).
uint16_t configure(const char* drives, const char* devices);
// Local time used for file times: seconds west of UTC; without a call the
// host's own local time is used.
void setZone(int32_t offsetWest);
void clearZone();
// Local time with daylight saving: the program hands in the rules of its own
// time module (zone and daylight-saving changes), both ways.  Times are
// seconds counted as UTC seconds are; a local time is its wall-clock reading
// counted the same way.  Where a rule cannot say (false), the fixed zone of
// setZone is used.  While rules are set they win over the host's local time.
struct LocalTimeRules {
    bool (*toLocal)(int64_t utc, int64_t* local) = nullptr;
    bool (*toUtc)(int64_t local, int64_t* utc) = nullptr;
};
void setLocalTimeRules(const LocalTimeRules* rules);  // nullptr: none

struct TestFaults {
    int failWriteAt = 0;      // the Nth write call from now fails with a write fault (0 = off)
    bool diskFull = false;    // writes store nothing (short count), no free space
    bool directoryFull = false;  // new entries are refused for lack of room (5, class 1)
    int remoteDrive = -1;     // this drive (0 = A) reports itself remote
    bool fakeDisk = false;    // getDiskFree answers disk below
    bool commitsIgnored = false;  // commits (fsync of files and directories) return at once, as on a
                                  // disk that keeps writes in its cache; for measuring what is not the disk
    DiskFree disk;
};
// Wall clock (nanoseconds) against which a directory's change time is judged
// old enough for its table of names to be kept; null restores the real one.
void setDirectoryClock(int64_t (*nowNs)());

void setTestFaults(const TestFaults& faults);
TestFaults testFaults();

// ---- the change counter --------------------------------------------------------------------
// Every change this layer makes on a disk (a file write, rename, delete,
// replace, directory removal) and every file the network stand-in replaces
// or removes passes one counter, so a test can stop a program at any of them
// as if the machine went down there.  The process reads two variables at its
// first change and takes them out of its environment (the programs it starts
// count for themselves, from zero, without them):
//   $OMAIL_KILL_AT=N        the Nth change is not made: the process ends at
//                           once with _exit(kKillStatus), nothing flushed
//   $OMAIL_WRITE_COUNT=FILE the count is written to FILE (decimal, a line)
//                           when the process ends normally
//   $OMAIL_WRITE_TRACE=FILE each change is added to FILE as a line
//                           "N WHAT PATH" (the Linux path; a write names
//                           the file its descriptor holds)
inline constexpr int kKillStatus = 137;
void countChange(const char* what, const char* hostPath, int fd = -1);
uint64_t changesCounted();
// The count from zero, the variables read again at the next change (tests).
void restartChangeCounter();

}  // namespace dos
