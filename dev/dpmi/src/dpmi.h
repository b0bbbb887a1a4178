// DOS and DPMI services: the bridge from the protected-mode program to the
// real-mode network shells and redirectors, and a few machine queries.
//
// The DOS transfer buffer is one 768-byte block of DOS memory:
//
//   offset   0  request area (512 bytes)  requests built for real-mode code
//   offset 512  reply area   (256 bytes)  replies received from it
//
// Real-mode code sees it as segment:0 and segment:512; the program reaches
// it through dpmiRequestArea/dpmiReplyArea.
#pragma once

#include <cstddef>
#include <cstdint>

#include "omtypes.h"

// Registers handed to and returned by a real-mode interrupt.
struct RealModeRegs {
    uint16_t ds = 0, es = 0, di = 0, si = 0, bp = 0, spare = 0, bx = 0, dx = 0, cx = 0, ax = 0;
};

inline constexpr size_t kDosBufferSize = 768;
inline constexpr size_t kDosRequestSize = 512;
inline constexpr size_t kDosReplySize = 256;
inline constexpr size_t kSelectorPoolSize = 10;

enum : StatusCode {
    kDpmiNoDosMemory = 12,
    kDpmiPoolFull = 72,
    kDpmiNoSelector = 75,
    kDpmiNoNetInterrupt = 1218,
};

StatusCode dpmiAllocDosBuffer();
StatusCode dpmiFreeDosBuffer();
// The buffer's areas (null while no buffer is allocated) and their real-mode
// segment; the request area is at offset 0, the reply area at 512.
uint8_t* dpmiRequestArea();
uint8_t* dpmiReplyArea();
uint16_t dpmiBufferSegment();
inline constexpr uint16_t kDosReplyOffset = 512;

// Runs a real-mode interrupt; the result is the flags word after it (bit 0
// carry). out may be the same record as in.
uint16_t dpmiRealInt(uint8_t interrupt, const RealModeRegs* in, RealModeRegs* out);

// Far pointers (selector:offset) over real-mode addresses.
StatusCode dpmiMapReal(uint16_t offset, uint16_t segment, uint32_t* farPtr);
StatusCode dpmiMapRealTracked(uint16_t offset, uint16_t segment, uint32_t* farPtr);
// 0 when the pointer's selector was freed, else non-zero (no such selector).
StatusCode dpmiFreeSel(uint32_t farPtr);
// The bytes at a far pointer, or null when they pass the selector's limit.
uint8_t* dpmiFarSpan(uint32_t farPtr, size_t len);
size_t dpmiTrackedCount();
// Counts the ends of the transfer buffer: a module that caches tracked
// pointers drops them when the count has moved on.
uint32_t dpmiBufferGeneration();

// The vendor network's software interrupt (60h-66h), asked through INT 2Fh
// D701h and kept; 1218 when there is none.
StatusCode dpmiFindNetInterrupt();
uint8_t dpmiNetInterrupt();  // 0 until found

bool dpmiEmsQuery(uint8_t* major, uint8_t* minor, uint32_t* freeBytes, uint32_t* totalBytes);
bool dpmiConventionalMemory(uint32_t* freeBytes, uint32_t* totalBytes);
bool dpmiMemoryInfo(uint32_t* freeBytes, uint32_t* totalBytes);
// 18 for an 80286, 19 for an 80386, 20 for a later processor.
uint16_t dpmiCpuClass();
// The directory of stale temporary files that the platform names: none here.
const char* dpmiTempDirectory();
