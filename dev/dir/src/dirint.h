// Private to directory services: the one open state and the test seams.
#pragma once

#include <cstdint>

#include "dir.h"
#include "fil.h"

namespace dirint {

struct State {
    bool open = false;
    bool update = false;
    uint8_t optionByte = 0;
    bool flushAlways = true;
    bool publicOnly = false;

    TdbFile privMain = nullptr, privSecond = nullptr, pubMain = nullptr, pubSecond = nullptr, temp = nullptr;
    uint32_t privMainRoot = 0, privSecondRoot = 0, pubMainRoot = 0, pubSecondRoot = 0, tempRoot = 0;
    TdbTable privRoot = nullptr, pubRoot = nullptr;
    char pubGeneration[kFilPathMax] = {};  // path of the public main file in use

    BookHeader privHeader, pubHeader;

    uint16_t cacheSize = 0;
    MemHandle recordBuffer = nullptr;
    uint16_t lockCount = 0;
    uint8_t* locked = nullptr;

    bool tempCreated = false;
    uint16_t openHandles = 0;
    uint16_t tempTables = 0;
    uint32_t tableOpens = 0;  // entry tables opened by dirOpenRecord, for benchmarks
};

State& st();

// Sort mode of the book whose header applies (kDirBookPublic or private).
uint8_t sortModeOf(uint8_t books);

// The name services through the seam.
StatusCode checkName(const PStrByte* address);
StatusCode lookupName(const PStrByte* name, PStrByte* address);
StatusCode stubZero(const PStrByte* address, DirectoryEntry* entry);
void fixName(const PStrByte* name, char* out);
StatusCode mapName(const PStrByte* name, PStrByte* address, uint8_t* kind);
StatusCode isListMember(const PStrByte* list, const PStrByte* member, uint16_t kind);
StatusCode expandList(const PStrByte* list, ListHandle* out);

// The change journal: the on flag (cleared and restored around the
// internal steps of one operation) and the record writers.
bool journalOn();
void setJournalOn(bool on);
StatusCode journalItem(const DirectoryItem* item);
StatusCode journalChange(const PStrByte* name, const PStrByte* second, uint16_t kind);

}  // namespace dirint

// One level of the flattening walk (names: the lists and aliases expanded so far).
StatusCode dirWalkMembers(EntryHandle handle, uint8_t books, uint32_t limit, ListHandle names, bool* twice);

// ---- test seams ----------------------------------------------------------------------------
// The versioned-set call (default filComputeVersions).
using DirComputeVersionsFn = StatusCode (*)(char* setPath, const char* cousins, bool create);
void dirSetComputeVersions(DirComputeVersionsFn fn);  // null: the default
// Makes the n-th fallible step of the next opens fail with the status
// (n from 1; 0 turns it off).  Returns how many steps the last open took.
void dirSetOpenFault(int step, StatusCode status);
int dirOpenStepsTaken();
