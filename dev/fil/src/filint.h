// Private parts of the file manager shared by its source files.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "dosfs.h"
#include "fil.h"

namespace filint {

struct Globals {
    FileTableEntry table[kFilSlots];
    uint16_t dosVersion = 0;
    uint16_t lockMode = 5;
    uint16_t writeCommitMode = 0;
    uint32_t securityKey = 0;
    uint16_t uniqueCounter = 0;
    FilSemRemoveHook semRemove = nullptr;
    FilUseDosUniqueHook useDosUnique = nullptr;
    FilReportHook reportHook = nullptr;
};
Globals& g();

// Failure reports, bound to the failing source file and line.
// Recorded only: expected outcomes (82, 1169, 1239, ...).
StatusCode recorded(const char* src, int line, StatusCode status, const char* format, ...) OM_PRINTF(4, 5);
// Recorded and written to the log at level 1 with a title.
StatusCode logged(const char* src, int line, StatusCode status, const char* title, const char* format, ...)
    OM_PRINTF(5, 6);
// A log line only (no status recorded).
void note(const char* src, int line, const char* title, const char* format, ...) OM_PRINTF(4, 5);

// Error class of a DOS error as a status: 82 missing, 1169 refused, 24 too
// many open files, 22 invalid, 1167 anything else.
StatusCode classOf(uint16_t dosError);
inline bool isMissing(StatusCode c) { return c == kFilMissing; }

// The slot of a number without logging; null when bad.
FileTableEntry* slotOf(FileNumber number);
int lowestFreeSlot();
void freeSlot(FileTableEntry* e);
void fillSlot(FileTableEntry* e, const char* path, uint16_t handle, uint16_t code, uint32_t position, uint8_t flags);

// The shared 16384-byte copy buffer.
uint8_t* copyBuffer();

// Upper-cases ASCII letters in place.
void upperCase(char* text);
// Bounded copy; false when text does not fit in size - 1 characters.
bool copyText(char* out, size_t size, const char* text);

// The new path filRename hands to DOS (the server part dropped when both
// paths name the same server).
void renameTarget(const char* oldPath, const char* newPath, char* out, size_t size);

}  // namespace filint
