// The machine under the program: DOS memory below 1 MB, selectors, the DPMI
// host's services and the real-mode interrupts (DOS 21h, the multiplex 2Fh,
// the redirector 2Ah, BIOS 12h, EMS 67h).
//
// Nothing of it exists on Linux, so this layer keeps a simulated first
// megabyte (plus the 64 KB above it that segment arithmetic can reach) and
// answers every interrupt as a machine would that runs no network shell, no
// redirector and no EMS driver, from its configuration (Machine). Programs
// and tests that want a service to be present hook the interrupt chain
// (addHandler): the newest handler sees a call first, and one that answers
// it stops the chain; unanswered calls reach the built-in machine.
//
// The built-in machine answers:
//   INT 21h  19h current drive, 4409h drive attributes (both from the DOS
//            file layer, so drive letters agree), 5F02h/5F44h/5F49h fail
//            with error 1 (no network); anything else leaves the registers
//            as they were (no shell).
//   INT 2Fh  AX = D701h: BX = the vendor network's interrupt when one is
//            configured, else untouched.
//   INT 12h  AX = conventional memory in KB.
//   INT 67h  when EMS is configured: 40h status, 42h page counts, 46h
//            version; its interrupt vector then points at a driver header
//            whose name is "EMMXXXX0".
//
// Protected-mode pointers are 32-bit far pointers, selector in the high
// word. Every access goes through selectorSpan/realSpan, which check the
// selector, its limit and the end of the simulated memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace dosint {

// ---- registers -----------------------------------------------------------------
// The register image of a real-mode call, in the order of the 50-byte call
// structure that the DPMI host reads and writes (all little-endian):
//   0 EDI  4 ESI  8 EBP  12 reserved  16 EBX  20 EDX  24 ECX  28 EAX
//   32 flags  34 ES  36 DS  38 FS  40 GS  42 IP  44 CS  46 SP  48 SS
struct RealRegs {
    uint32_t edi = 0, esi = 0, ebp = 0, reserved = 0, ebx = 0, edx = 0, ecx = 0, eax = 0;
    uint16_t flags = 0, es = 0, ds = 0, fs = 0, gs = 0, ip = 0, cs = 0, sp = 0, ss = 0;
};
inline constexpr size_t kCallStructSize = 50;
inline constexpr uint16_t kCarry = 0x0001;

void encodeCallStruct(const RealRegs& regs, uint8_t* out50);
RealRegs decodeCallStruct(const uint8_t* in50);

// Word and byte views of the registers.
inline uint16_t lo(uint32_t r) { return static_cast<uint16_t>(r & 0xFFFF); }
inline uint8_t lob(uint32_t r) { return static_cast<uint8_t>(r & 0xFF); }
inline uint8_t hib(uint32_t r) { return static_cast<uint8_t>((r >> 8) & 0xFF); }
inline void setLo(uint32_t& r, uint16_t v) { r = (r & 0xFFFF0000u) | v; }
inline void setLob(uint32_t& r, uint8_t v) { r = (r & 0xFFFFFF00u) | v; }
inline void setHib(uint32_t& r, uint8_t v) { r = (r & 0xFFFF00FFu) | (static_cast<uint32_t>(v) << 8); }

// ---- the machine's configuration ---------------------------------------------------
struct Machine {
    uint16_t conventionalKb = 640;   // INT 12h; also the top of DOS memory
    uint8_t vendorInterrupt = 0;     // INT 2Fh D701h answer; 0 = no vendor network client
    bool ems = false;                // an EMS driver is loaded
    uint8_t emsVersion = 0x40;       // INT 67h 46h: BCD major/minor
    uint16_t emsFreePages = 0;
    uint16_t emsTotalPages = 0;
    uint32_t dpmiPageSize = 4096;    // DPMI 0604h
    uint32_t dpmiTotalPages = 0;     // DPMI 0500h offset 18h; 0 = from the system
    uint32_t freeSpace = 0;          // GetFreeSpace; 0 = from the system
    uint32_t winFlags = 0x0008;      // GetWinFlags: the processor bits (kCpu486)
    uint16_t selectors = 256;        // how many selectors the host hands out
    uint32_t dpmiFailing = 0;        // bits: kFail... make those DPMI functions set carry
};
enum : uint32_t { kCpu286 = 0x0002, kCpu386 = 0x0004, kCpu486 = 0x0008 };
enum : uint32_t {
    kFailSimulateInt = 0x01,  // 0300h
    kFailSetBase = 0x02,      // 0007h
    kFailSetLimit = 0x04,     // 0008h
    kFailMemoryInfo = 0x08,   // 0500h
    kFailPageSize = 0x10,     // 0604h
};

// Replaces the configuration and resets the machine: memory cleared, every
// DOS block and selector freed, the interrupt chain emptied.
void configure(const Machine& machine);
const Machine& machine();

// ---- memory ------------------------------------------------------------------------
inline constexpr uint32_t kMemorySize = 0x10FFF0;  // through FFFF:FFFF
// Bytes at a real-mode address, or null when [seg:off, +len) leaves the memory.
uint8_t* realSpan(uint16_t segment, uint16_t offset, size_t len);
uint8_t* linearSpan(uint32_t linear, size_t len);

// KERNEL's DOS memory: high word the paragraph segment, low word a selector
// over the block; 0 when no block of that size is free.
uint32_t GlobalDosAlloc(uint32_t bytes);
uint16_t GlobalDosFree(uint16_t selector);  // 0, or the selector when it is no DOS block

// Selectors. AllocSelector copies base and limit of the given one (0: base 0,
// limit 0); 0 when none is left. FreeSelector: 0, or the selector when it was
// not allocated.
uint16_t AllocSelector(uint16_t like);
uint16_t FreeSelector(uint16_t selector);
// The selector of the program's own data, as AllocSelector's model.
uint16_t dataSelector();
// Bytes at selector:offset, or null when the selector is not allocated or the
// range passes its limit or the memory.
uint8_t* selectorSpan(uint16_t selector, uint16_t offset, size_t len);
inline uint8_t* farSpan(uint32_t farPtr, size_t len) {
    return selectorSpan(static_cast<uint16_t>(farPtr >> 16), static_cast<uint16_t>(farPtr), len);
}
size_t selectorsInUse();

uint32_t GetFreeSpace(uint16_t flags);
uint32_t GetWinFlags();
// The processor flags as a program reads them (interrupts enabled, no carry).
uint16_t currentFlags();

// ---- DPMI host (INT 31h); each answers true when the call set carry ----------------
// 0300h: BL interrupt, BH flags, CX stack words, ES:DI the call structure.
bool simulateRealInt(uint8_t interrupt, uint8_t bh, uint16_t stackWords, uint8_t* callStruct50);
bool setSegmentBase(uint16_t selector, uint32_t base);    // 0007h
bool setSegmentLimit(uint16_t selector, uint32_t limit);  // 0008h
bool getFreeMemoryInfo(uint8_t* buffer48);                // 0500h
bool getPageSize(uint32_t* bytes);                        // 0604h (BX:CX)

// ---- interrupts --------------------------------------------------------------------
// An interrupt issued from protected mode with registers only (the host
// reflects it to real mode unchanged).
void intCall(uint8_t interrupt, RealRegs& regs);

// A hook of the interrupt chain: answers true when it handled the call.
using IntHandler = std::function<bool(uint8_t interrupt, RealRegs& regs)>;
int addHandler(IntHandler handler);  // id for removeHandler
void removeHandler(int id);

// Real-mode interrupt vector (0000:4n).
void setVector(uint8_t interrupt, uint16_t segment, uint16_t offset);

}  // namespace dosint
