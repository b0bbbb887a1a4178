// The simulated machine: memory, selectors, DPMI host and interrupt chain.

#include "realmode.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "dosfs.h"

namespace dosint {
namespace {

// Where the simulated EMS driver's header lives (below DOS memory).
constexpr uint16_t kEmsDriverSegment = 0x0900;
// Paragraph 0x1000 is linear address 0x10000, so DOS blocks start at 64 KB.
constexpr uint16_t kDosFirstSegment = 0x1000;
// The low three bits are all set and each further index adds 8, so index 1 is 0x010F and index 2
// is 0x0117. selectorOf relies on this pattern.
constexpr uint16_t kSelectorBase = 0x0107;  // first selector value, LDT and ring 3

struct Selector {
    bool used = false;
    bool dosBlock = false;
    uint32_t base = 0;
    // The highest offset that may be used, not a size: a block of 8192 bytes has limit 8191.
    uint32_t limit = 0;
};

struct DosBlock {
    uint16_t paragraphs = 0;
    uint16_t selector = 0;
};

struct State {
    Machine config;
    std::vector<uint8_t> memory;
    std::vector<Selector> selectors;      // index 0: the data selector
    // The map's ascending order is what lets GlobalDosAlloc find gaps in a single pass.
    std::map<uint16_t, DosBlock> blocks;  // by segment
    std::vector<std::pair<int, IntHandler>> handlers;  // newest last
    // Not set back by reset, so an id from before a configure call can't match a handler added
    // later.
    int nextHandler = 1;
    bool ready = false;
};

State& st() {
    static State s;
    return s;
}

void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void reset(const Machine& m) {
    State& s = st();
    s.config = m;
    s.memory.assign(kMemorySize, 0);
    s.selectors.assign(1, Selector{});
    s.selectors[0].used = true;  // the program's data segment; it maps no DOS memory
    s.blocks.clear();
    s.handlers.clear();
    if (m.ems) {
        // Driver header with its device name at offset 10, and the vector to it.
        static const char kName[] = "EMMXXXX0";
        std::memcpy(&s.memory[kEmsDriverSegment * 16u + 10], kName, 8);
        // A vector is stored offset first, then segment. For INT 67h it lies at 0x19C and 0x19E; a
        // program reads the segment there and looks for the name at offset 10 of it.
        putLe16(&s.memory[0x67 * 4], 0x0012);
        putLe16(&s.memory[0x67 * 4 + 2], kEmsDriverSegment);
    }
    s.ready = true;
}

// Sets up a default machine on first use, so callers need not call configure beforehand.
State& ready() {
    State& s = st();
    if (!s.ready) reset(Machine{});
    return s;
}

// Turns a selector value into its table entry, or null when the low bits, the range or the used
// mark don't fit: 0x0117 gives index 2. The pointer leads into a vector that newSelector may grow,
// so don't keep it across an allocation.
Selector* selectorOf(uint16_t sel) {
    State& s = ready();
    if ((sel & 7) != 7 || sel < kSelectorBase) return nullptr;
    size_t index = (sel - kSelectorBase) / 8u;
    if (index >= s.selectors.size() || !s.selectors[index].used) return nullptr;
    return &s.selectors[index];
}

uint16_t newSelector(uint32_t base, uint32_t limit, bool dosBlock) {
    State& s = ready();
    size_t used = 0;
    for (auto& e : s.selectors) used += e.used ? 1 : 0;
    // The data selector at index 0 is counted in used but not in the configured number, hence the
    // extra one.
    if (used >= s.config.selectors + 1u) return 0;
    // Takes the lowest free index, so freed selector values are handed out again. Index 0 is
    // passed over because it belongs to the data selector.
    size_t index = 1;
    while (index < s.selectors.size() && s.selectors[index].used) ++index;
    if (index == s.selectors.size()) {
        // Selectors are 16 bits wide: index 8159 gives 0xFFFF, the last one that fits.
        if (kSelectorBase + index * 8 > 0xFFFF) return 0;
        s.selectors.emplace_back();
    }
    s.selectors[index] = Selector{true, dosBlock, base, limit};
    return static_cast<uint16_t>(kSelectorBase + index * 8);
}

uint64_t systemBytes(int which) {
    long pages = ::sysconf(which);
    long size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

// The machine's own answers, after every hook passed the call on.
void builtIn(uint8_t interrupt, RealRegs& r) {
    const Machine& m = st().config;
    auto fail = [&](uint16_t code) {
        setLo(r.eax, code);
        r.flags |= kCarry;
    };
    switch (interrupt) {
    case 0x21: {
        uint16_t ax = lo(r.eax);
        if (hib(r.eax) == 0x19) {
            setLob(r.eax, dos::getCurrentDrive());
        } else if (ax == 0x4409) {
            uint16_t attributes = 0;
            uint16_t err = dos::getDriveAttributes(lob(r.ebx), &attributes);
            if (err) fail(err);
            else {
                setLo(r.edx, attributes);
                // Cleared explicitly because the caller may have come in with carry set, which
                // would read as an error.
                r.flags &= static_cast<uint16_t>(~kCarry);
            }
        } else if (ax == 0x5F02 || ax == 0x5F44 || ax == 0x5F49) {
            fail(1);  // no network software: invalid function
        }
        break;
    }
    case 0x2F:
        if (lo(r.eax) == 0xD701 && m.vendorInterrupt) {
            setLo(r.ebx, m.vendorInterrupt);
            setLo(r.eax, 0);
        }
        break;
    case 0x12:
        setLo(r.eax, m.conventionalKb);
        break;
    case 0x67:
        // Without EMS, AH keeps the function number, so a status call with AH = 0x40 doesn't come
        // back with the 0 that means success.
        if (!m.ems) break;
        switch (hib(r.eax)) {
        case 0x40: setHib(r.eax, 0); break;
        case 0x42:
            setHib(r.eax, 0);
            setLo(r.ebx, m.emsFreePages);
            setLo(r.edx, m.emsTotalPages);
            break;
        case 0x46: setHib(r.eax, 0); setLob(r.eax, m.emsVersion); break;
        default: setHib(r.eax, 0x84); break;  // function not defined
        }
        break;
    default:
        break;
    }
}

void dispatch(uint8_t interrupt, RealRegs& r) {
    State& s = ready();
    // A handler may add or remove handlers; walk a copy, newest first.
    auto chain = s.handlers;
    // Because of the copy, a handler removed during the walk is still called this time, and one
    // added during it waits for the next call. Empty functions are skipped, as calling one would
    // throw.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (it->second && it->second(interrupt, r)) return;
    builtIn(interrupt, r);
}

}  // namespace

// Writes field by field at fixed offsets, so neither the host's byte order nor the padding of
// RealRegs gets into the 50 bytes. The order of the words must match the list in decodeCallStruct.
void encodeCallStruct(const RealRegs& r, uint8_t* out) {
    putLe32(out + 0, r.edi);
    putLe32(out + 4, r.esi);
    putLe32(out + 8, r.ebp);
    putLe32(out + 12, r.reserved);
    putLe32(out + 16, r.ebx);
    putLe32(out + 20, r.edx);
    putLe32(out + 24, r.ecx);
    putLe32(out + 28, r.eax);
    const uint16_t words[] = {r.flags, r.es, r.ds, r.fs, r.gs, r.ip, r.cs, r.sp, r.ss};
    for (size_t i = 0; i < 9; ++i) putLe16(out + 32 + 2 * i, words[i]);
}

RealRegs decodeCallStruct(const uint8_t* in) {
    RealRegs r;
    r.edi = le32(in + 0);
    r.esi = le32(in + 4);
    r.ebp = le32(in + 8);
    r.reserved = le32(in + 12);
    r.ebx = le32(in + 16);
    r.edx = le32(in + 20);
    r.ecx = le32(in + 24);
    r.eax = le32(in + 28);
    uint16_t* words[] = {&r.flags, &r.es, &r.ds, &r.fs, &r.gs, &r.ip, &r.cs, &r.sp, &r.ss};
    for (size_t i = 0; i < 9; ++i) *words[i] = le16(in + 32 + 2 * i);
    return r;
}

void configure(const Machine& m) { reset(m); }
const Machine& machine() { return ready().config; }

uint8_t* linearSpan(uint32_t linear, size_t len) {
    State& s = ready();
    // Compares len with the room left instead of adding, so a huge len can't wrap around and pass.
    if (linear > kMemorySize || len > kMemorySize - linear) return nullptr;
    return s.memory.data() + linear;
}

uint8_t* realSpan(uint16_t segment, uint16_t offset, size_t len) {
    // The highest address, FFFF:FFFF, is 0xFFFF0 + 0xFFFF = 0x10FFEF, the last byte of the memory.
    // The sum is not wrapped at 1 MB.
    return linearSpan(segment * 16u + offset, len);
}

uint32_t GlobalDosAlloc(uint32_t bytes) {
    State& s = ready();
    // The upper bound keeps the rounded size within 16 bits: 0xFFFF0 bytes are 0xFFFF paragraphs,
    // the most DosBlock can hold.
    if (bytes == 0 || bytes > 0xFFFF0) return 0;
    uint32_t paragraphs = (bytes + 15) / 16;
    // 1 KB is 64 paragraphs, so 640 KB gives 0xA000, which is also the ceiling for larger
    // settings.
    uint32_t top = std::min<uint32_t>(s.config.conventionalKb * 64u, 0xA000);
    uint32_t at = kDosFirstSegment;
    // First fit: stops at the first gap that is large enough, else moves past the block. With only
    // 0x1200 to 0x13FF taken, 0x100 paragraphs go to 0x1000, while 0x300 don't fit before the
    // block and go to 0x1400.
    for (auto& [seg, block] : s.blocks) {
        if (seg >= at + paragraphs) break;
        at = std::max<uint32_t>(at, seg + block.paragraphs);
    }
    if (at + paragraphs > top) return 0;
    // The limit follows the bytes asked for, not the rounded size: 100 bytes occupy 7 paragraphs
    // but get limit 99. The selector is taken before the block is recorded, so running out of
    // selectors leaves no block behind.
    uint16_t sel = newSelector(at * 16u, bytes - 1, true);
    if (!sel) return 0;
    s.blocks[static_cast<uint16_t>(at)] = DosBlock{static_cast<uint16_t>(paragraphs), sel};
    std::memset(s.memory.data() + at * 16u, 0, paragraphs * 16u);
    return (at << 16) | sel;
}

uint16_t GlobalDosFree(uint16_t selector) {
    State& s = ready();
    Selector* e = selectorOf(selector);
    if (!e || !e->dosBlock) return selector;
    // The map key is derived from the selector's base, so this has to come before the entry is
    // cleared.
    s.blocks.erase(static_cast<uint16_t>(e->base / 16));
    *e = Selector{};
    return 0;
}

uint16_t AllocSelector(uint16_t like) {
    Selector* model = selectorOf(like);
    // The arguments are copied out of the model before newSelector can move the table. The new
    // selector isn't marked as a DOS block even when its model is, so freeing it leaves the memory
    // allocated.
    return newSelector(model ? model->base : 0, model ? model->limit : 0, false);
}

uint16_t FreeSelector(uint16_t selector) {
    Selector* e = selectorOf(selector);
    // Selectors of DOS blocks are refused here, because freeing only the selector would leave its
    // block in the map; they go through GlobalDosFree.
    if (!e || e->dosBlock || selector == kSelectorBase) return selector;
    *e = Selector{};
    return 0;
}

uint16_t dataSelector() {
    ready();
    return kSelectorBase;
}

uint8_t* selectorSpan(uint16_t selector, uint16_t offset, size_t len) {
    if (selector == kSelectorBase) return nullptr;  // our data is reached by C++ pointers
    Selector* e = selectorOf(selector);
    if (!e) return nullptr;
    if (len == 0) len = 1;
    // Checks the last byte against the inclusive limit, in 64 bits so that the sum can't wrap. An
    // empty range is checked as one byte, so its offset must be valid too.
    if (static_cast<uint64_t>(offset) + len - 1 > e->limit) return nullptr;
    return linearSpan(e->base + offset, len);
}

size_t selectorsInUse() {
    size_t n = 0;
    for (auto& e : ready().selectors) n += e.used ? 1 : 0;
    // Leaves out the data selector, which is in use from reset on.
    return n - 1;
}

uint32_t GetFreeSpace(uint16_t) {
    const Machine& m = ready().config;
    if (m.freeSpace) return m.freeSpace;
    return static_cast<uint32_t>(std::min<uint64_t>(systemBytes(_SC_AVPHYS_PAGES), 0xFFFFFFFFu));
}

uint32_t GetWinFlags() { return ready().config.winFlags; }

uint16_t currentFlags() { return 0x0202; }

bool simulateRealInt(uint8_t interrupt, uint8_t, uint16_t stackWords, uint8_t* callStruct) {
    State& s = ready();
    // True means carry here. A refused call leaves the structure as it was; otherwise the
    // registers are written back after the handlers or the machine have changed them.
    if ((s.config.dpmiFailing & kFailSimulateInt) || !callStruct || stackWords != 0) return true;
    RealRegs r = decodeCallStruct(callStruct);
    dispatch(interrupt, r);
    encodeCallStruct(r, callStruct);
    return false;
}

bool setSegmentBase(uint16_t selector, uint32_t base) {
    Selector* e = selectorOf(selector);
    if ((ready().config.dpmiFailing & kFailSetBase) || !e || selector == kSelectorBase) return true;
    e->base = base;
    return false;
}

bool setSegmentLimit(uint16_t selector, uint32_t limit) {
    Selector* e = selectorOf(selector);
    // Offsets are 16 bits wide, so a limit above 0xFFFF is refused and the old one stays.
    if ((ready().config.dpmiFailing & kFailSetLimit) || !e || selector == kSelectorBase || limit > 0xFFFF)
        return true;
    e->limit = limit;
    return false;
}

bool getFreeMemoryInfo(uint8_t* buffer) {
    const Machine& m = ready().config;
    if ((m.dpmiFailing & kFailMemoryInfo) || !buffer) return true;
    // 12 double words; what a host does not know is FFFFFFFFh.
    for (int i = 0; i < 12; ++i) putLe32(buffer + 4 * i, 0xFFFFFFFFu);
    // A configured page size of 0 would divide by zero below, so 4096 stands in for it.
    uint32_t page = m.dpmiPageSize ? m.dpmiPageSize : 4096;
    uint64_t total = m.dpmiTotalPages ? m.dpmiTotalPages : systemBytes(_SC_PHYS_PAGES) / page;
    uint64_t avail = systemBytes(_SC_AVPHYS_PAGES) / page;
    // A 32-bit host reports at most what its 32-bit figures can carry.
    uint64_t cap = 0xFFFFFFFFu / page;
    // With 4096-byte pages the cap is 1048575 pages, just under 4 GB. Capping the total first and
    // then the available pages by it keeps available from exceeding total, also when the total is
    // configured.
    total = std::min(total, cap);
    avail = std::min(avail, total);
    putLe32(buffer + 0x00, static_cast<uint32_t>(std::min<uint64_t>(avail * page, 0xFFFFFFFFu)));
    putLe32(buffer + 0x10, static_cast<uint32_t>(avail));
    putLe32(buffer + 0x14, static_cast<uint32_t>(avail));
    putLe32(buffer + 0x18, static_cast<uint32_t>(total));
    return false;
}

bool getPageSize(uint32_t* bytes) {
    const Machine& m = ready().config;
    if ((m.dpmiFailing & kFailPageSize) || !bytes) return true;
    *bytes = m.dpmiPageSize;
    return false;
}

void intCall(uint8_t interrupt, RealRegs& regs) { dispatch(interrupt, regs); }

int addHandler(IntHandler handler) {
    State& s = ready();
    int id = s.nextHandler++;
    s.handlers.emplace_back(id, std::move(handler));
    return id;
}

void removeHandler(int id) {
    auto& h = ready().handlers;
    // An unknown id matches nothing and leaves the chain alone.
    h.erase(std::remove_if(h.begin(), h.end(), [id](auto& e) { return e.first == id; }), h.end());
}

void setVector(uint8_t interrupt, uint16_t segment, uint16_t offset) {
    // The highest vector starts at 255 * 4 = 1020, so the span always lies inside the memory and
    // needs no null check.
    uint8_t* p = realSpan(0, static_cast<uint16_t>(interrupt * 4), 4);
    putLe16(p, offset);
    putLe16(p + 2, segment);
}

}  // namespace dosint
