// Private parts of the in-use module.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "filsem.h"
#include "log.h"

namespace seminternal {

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Recorded only (logTitledError records and logs with a title).
StatusCode recorded(const char* src, int line, StatusCode status);

// FCB form of a path's last component; false when it is not 8.3.
bool fcbName(const char* path, char out[11]);

// Machine table: claim (0 when no slot can be had), look up, give back.
uint16_t claimIndex(uint16_t handle, const char* path);
uint16_t heldIndex(uint16_t handle);
void releaseIndex(uint16_t handle);
void releaseAll();
// 1 and the entry's FCB name when slot index is held; 0 when free; -1 when
// the table cannot be read.
int readEntry(uint16_t index, char out[11]);
void setTableDir(const char* dir);

}  // namespace seminternal
