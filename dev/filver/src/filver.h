// Versioned file sets: shared data kept in generations.
//
// A set is a main file and its cousins whose three-character extensions end
// in a two-digit generation number, 00..99, cyclic (99 is followed by 00).
// Cousins differ from the main file only in the extension's first letter:
//
//   RULES.T07   main file, generation 7        set path: RULES.T??
//   RULES.N07   cousin "n"                      generation file: RULES.VER
//
// Readers go on using a complete older generation while a writer builds the
// next one as a copy of the current one; a crash mid-update never leaves a
// set half-written.  Along the cycle, the generations after the current one
// (up to the first unused number) are the oldest.
//
// Generation file ("*.VER"): the current generation in decimal without a
// leading zero, then CR LF ("7\r\n").  It is read only when the generations
// on disk do not form one unbroken run.
//
// Statuses: 80 another station is updating the set, 82 no generation, 84
// cousins missing, 94 holes and no usable generation file, 103 too many
// generations, 1169 current and previous generations both in use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fil.h"
#include "omtypes.h"

inline constexpr StatusCode kFilVerBusy = 80;
inline constexpr StatusCode kFilVerNone = 82;
inline constexpr StatusCode kFilVerCousinsMissing = 84;
inline constexpr StatusCode kFilVerHoles = 94;
inline constexpr StatusCode kFilVerTooMany = 103;
inline constexpr int kFilVerGenerations = 100;

// setPath: a buffer of kFilPathMax bytes holding the set path ("??" at the
// end of the extension); it gets the current (or, with create, the new)
// generation's digits.  cousins: the cousins' first letters, or null.
StatusCode filComputeVersions(char* setPath, const char* cousins, bool create);

// Writes (generation mod 100) as two digits into the path's last two characters.
char* filVerSetGeneration(char* path, int generation);
StatusCode filVerGetGeneration(const char* name, int* generation);  // 22 when not two digits
StatusCode filVerPath(char* path);                                   // extension -> "VER"
int filVerRead(const char* setPath);                                 // -1 when missing or unreadable
StatusCode filVerWrite(const char* setPath, int generation);         // 100 and up are ignored
StatusCode filVerCopyCousin(const char* path, int from, int to);
StatusCode filVerCopyGeneration(const char* path, const char* cousins, int from, int to);
bool filVerAllCousinsExist(const char* path, const char* cousins);
StatusCode filVerDeleteCousins(const char* path, const char* cousins);
StatusCode filVerTruncateCousins(const char* path, const char* cousins);
// First index from start on, cyclically, whose flag equals value; -1 when none.
int filVerNextWithFlag(const bool flags[kFilVerGenerations], int start, bool value);

// Test seam: the in-use test of a generation's main file (own-marker flag,
// reader flag, path).  Default: filInUse of the in-use module.
using FilVerInUseFn = StatusCode (*)(bool ownMarker, bool reader, const char* path);
void filVerSetInUse(FilVerInUseFn fn);
