// Named text tables of the program, and the memory probes of the DOS tools.
//
// A named text table is one of the program's own resources, looked up by a
// name of up to 8 characters ("INITMSG", "OMAILUTL", ...). Stored form,
// little-endian:
//
//   u16          count
//   count x u32  length of each text including its NUL (low 16 bits used)
//   ...          the NUL-terminated texts, one after another
//
// The loader checks that every length and text lies inside the table and
// hands back an array of text pointers that stays valid for the rest of the
// run; text n (from 0) is element n.
//
// Tables appended to a program file (zavuravFindTable) are blocks behind its
// executable image, found from the end of the file:
//
//   "MR01"  u32 table size  8-byte name, blank-padded
//   table:  u16 count, count x u32 offsets of the texts from the table start,
//           the texts
//   trailer: "MR01"  u32 distance from the block's start to the trailer's end
//
// and possibly an 8-byte "NB" debug trailer behind the last block.
//
// The program's resources are the tables that the resource compiler builds
// from res/*.rsrc into this library (zavuravBuiltinTables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "omtypes.h"

// ---- the program's built-in tables ----------------------------------------
struct ZavuravBuiltinTable {
  const char* name;     // null ends the array
  const uint8_t* data;  // stored form
  size_t size;
};

// Made by the resource compiler from the res/*.rsrc sources.
const ZavuravBuiltinTable* zavuravBuiltinTables();

// Seam: where zavuravLoadTable finds a named resource of the program.
// Returns true with the stored bytes (which must outlive the call), false
// when there is none. Null restores the built-in tables.
using ZavuravFindResourceFn = bool (*)(const char* name, const uint8_t** data, size_t* size);
void zavuravSetFindResource(ZavuravFindResourceFn find);

// Seam: the facility's report hook, handed each report as a finished text.
// It does nothing unless set (the facility prints nothing by itself).
using ZavuravReportFn = void (*)(const char* text);
void zavuravSetReportHook(ZavuravReportFn hook);

// Seam: the path of the program's own file for zavuravLoadFromExe.
// Null restores the running program's file.
void zavuravSetProgramPath(const char* path);

// ---- loaders ----------------------------------------------------------------
// The table's text pointers, or null with count 0 when the program has no
// such table or its stored form is damaged (count, lengths or texts running
// past its end, a text without its NUL). `count` may be null. Every call
// makes a fresh copy.
const char* const* zavuravLoadTable(const char* name, uint16_t* count);

// The same for a table appended to the program's own file; null when absent
// or when the file cannot be opened ("Unable to open file '%s'\n" goes to the
// report hook).
const char* const* zavuravLoadFromExe(const char* name, uint16_t* count);

// The appended-table search in an open program file.
const char* const* zavuravFindTable(std::FILE* file, const char* name, uint16_t* count);

// Internal errors of the appended-table search.
inline constexpr uint16_t kZavuravReadFailed = 8;
inline constexpr uint16_t kZavuravSeekFailed = 9;
inline constexpr uint16_t kZavuravCloseFailed = 10;
inline constexpr uint16_t kZavuravNotExecutable = 11;
inline constexpr uint16_t kZavuravEmptyImage = 12;
inline constexpr uint16_t kZavuravImageTooLarge = 13;
inline constexpr uint16_t kZavuravTableTooLarge = 14;
inline constexpr uint16_t kZavuravNameTooLong = 15;
inline constexpr uint16_t kZavuravDamagedTable = 16;  // offsets outside the table

// Hands "Internal error %u" with the code to the report hook.
void zavuravInternalError(uint16_t code);

// ---- memory probes ------------------------------------------------------------
// What the probes ask of DOS and the BIOS. Defaults: the DOS interrupt
// layer's machine (INT 12h, the EMS driver behind vector 67h, INT 67h; its
// own defaults are 640 KB and no EMS) and the program starting at
// paragraph 0.
struct ZavuravDosMemory {
  uint16_t (*biosMemoryKb)() = nullptr;           // INT 12h
  uint16_t (*programStartParagraph)() = nullptr;  // the program's first paragraph
  // The 8 bytes at offset 10 of the segment of interrupt vector 67h.
  void (*emsDeviceName)(char name[8]) = nullptr;
  // INT 67h: function in AH; returns the status (AH). `value` gets AL for
  // function 46h (version, 0x30 is 3.0) and BX for 42h (free pages).
  uint8_t (*emsCall)(uint8_t function, uint16_t* value) = nullptr;
};
void zavuravSetDosMemory(const ZavuravDosMemory* dos);  // null: defaults

// Bytes of conventional memory above the program.
uint32_t dpmiConvMemoryFree();
// Free expanded-memory bytes; 0 when no driver answers as it should.
uint32_t dpmiEmsFreeReal();
// Called by the import tool before its memory report; does nothing.
int dpmiExitHook();
