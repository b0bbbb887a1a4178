// DOS and DPMI services over the machine layer.

#include "dpmi.h"

#include <cstring>
#include <vector>

#include "realmode.h"
#ifdef OMAIL_HAVE_LOG
#include "log.h"
#endif

namespace {

// Gives the protected-mode program a DOS transfer buffer, selectors over real-mode addresses and a
// way to raise real-mode interrupts, and builds some machine queries on these. One static State
// holds the buffer, the tracked pointers, the network interrupt found and the call structure.
// Releasing the buffer also releases the tracked selectors. The network and EMS queries go through
// dpmiRealInt, and the EMS query first maps low memory to make sure a driver is there.
[[maybe_unused]] const char kSrc[] = "\\dev\\dpmi\\src\\dpmi.cpp";

struct State {
    uint32_t buffer = 0;             // GlobalDosAlloc's answer: segment:selector
    std::vector<uint32_t> pool;      // tracked far pointers, oldest first
    uint8_t netInterrupt = 0;
    uint32_t generation = 0;
    uint8_t callStruct[dosint::kCallStructSize] = {};
};

State& st() {
    static State s;
    return s;
}

// Hands the status back unchanged, so a failing path can log and return in one expression; line is
// the caller's own __LINE__.
StatusCode recorded(int line, StatusCode status) {
#ifdef OMAIL_HAVE_LOG
    logErrorAt(kSrc, line)(status, nullptr);
#else
    (void)line;
#endif
    return status;
}

// Low byte first: the bytes 34h 12h give 1234h.
uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

StatusCode dpmiAllocDosBuffer() {
    State& s = st();
    // A repeated call keeps the block, so a segment already given to real-mode code stays valid.
    if (s.buffer) return kStatusOk;
    uint32_t block = dosint::GlobalDosAlloc(kDosBufferSize);
    if (!block) return recorded(__LINE__, kDpmiNoDosMemory);
    s.buffer = block;
    return kStatusOk;
}

StatusCode dpmiFreeDosBuffer() {
    State& s = st();
    if (s.buffer) {
        // The selector is the low half here, with the segment above it; in the pool's far pointers
        // the selector is the high half.
        dosint::GlobalDosFree(static_cast<uint16_t>(s.buffer));
        s.buffer = 0;
    }
    // Runs even without a buffer, because tracked mappings can be made before one is allocated.
    while (!s.pool.empty()) {
        dosint::FreeSelector(static_cast<uint16_t>(s.pool.back() >> 16));
        s.pool.pop_back();
    }
    // Moves on at every call, even when there was nothing to free.
    ++s.generation;
    return kStatusOk;
}

uint8_t* dpmiRequestArea() {
    State& s = st();
    return s.buffer ? dosint::selectorSpan(static_cast<uint16_t>(s.buffer), 0, kDosRequestSize) : nullptr;
}

uint8_t* dpmiReplyArea() {
    State& s = st();
    return s.buffer ? dosint::selectorSpan(static_cast<uint16_t>(s.buffer), kDosReplyOffset, kDosReplySize)
                    : nullptr;
}

uint16_t dpmiBufferSegment() { return static_cast<uint16_t>(st().buffer >> 16); }

uint16_t dpmiRealInt(uint8_t interrupt, const RealModeRegs* in, RealModeRegs* out) {
    State& s = st();
    // Copied before anything is written, which is what lets in and out be one record. A null in
    // sends zeros.
    RealModeRegs regs = in ? *in : RealModeRegs{};
    // SS:SP stays zero, which under DPMI asks the host to supply the real-mode stack.
    std::memset(s.callStruct, 0, sizeof s.callStruct);
    dosint::RealRegs r;
    r.eax = regs.ax;
    r.ebx = regs.bx;
    r.ecx = regs.cx;
    r.edx = regs.dx;
    r.edi = regs.di;
    r.es = regs.es;
    r.ebp = regs.bp;
    r.esi = regs.si;
    r.ds = regs.ds;
    r.flags = dosint::currentFlags();
    dosint::encodeCallStruct(r, s.callStruct);
    if (dosint::simulateRealInt(interrupt, 0, 0, s.callStruct)) {
        // The host refused the call itself: the flags say so through carry.
        r.flags = static_cast<uint16_t>(dosint::currentFlags() | dosint::kCarry);
        // Encoding the request again gives the caller its own values back: AX sent as D701h
        // returns as D701h, and only carry tells of the refusal.
        dosint::encodeCallStruct(r, s.callStruct);
    }
    dosint::RealRegs back = dosint::decodeCallStruct(s.callStruct);
    if (out) {
        out->ax = dosint::lo(back.eax);
        out->bx = dosint::lo(back.ebx);
        out->cx = dosint::lo(back.ecx);
        out->dx = dosint::lo(back.edx);
        out->di = dosint::lo(back.edi);
        out->es = back.es;
        out->bp = dosint::lo(back.ebp);
        out->si = dosint::lo(back.esi);
        out->ds = back.ds;
    }
    return back.flags;
}

StatusCode dpmiMapReal(uint16_t offset, uint16_t segment, uint32_t* farPtr) {
    // The new selector starts as a copy of the data selector's descriptor; its base and limit are
    // then replaced.
    uint16_t sel = dosint::AllocSelector(dosint::dataSelector());
    if (!sel) return recorded(__LINE__, kDpmiNoSelector);
    // The offset goes into the base, so 2000h:0005h gives base 20005h and the far pointer starts
    // at offset 0. If either call fails, the selector is given back.
    if (dosint::setSegmentBase(sel, segment * 16u + offset) || dosint::setSegmentLimit(sel, 0xFFFF)) {
        dosint::FreeSelector(sel);
        return recorded(__LINE__, kDpmiNoSelector);
    }
    // Without a place to store the pointer nobody could free the selector later, so it is released
    // at once and the call still succeeds.
    if (farPtr) *farPtr = static_cast<uint32_t>(sel) << 16;
    else dosint::FreeSelector(sel);
    return kStatusOk;
}

StatusCode dpmiMapRealTracked(uint16_t offset, uint16_t segment, uint32_t* farPtr) {
    State& s = st();
    // Tested before mapping, so a full pool uses up no selector.
    if (s.pool.size() >= kSelectorPoolSize) return recorded(__LINE__, kDpmiPoolFull);
    uint32_t p = 0;
    StatusCode rc = dpmiMapReal(offset, segment, &p);
    if (rc) return rc;
    s.pool.push_back(p);
    if (farPtr) *farPtr = p;
    return kStatusOk;
}

StatusCode dpmiFreeSel(uint32_t farPtr) {
    // Only the selector half counts, so a pointer advanced within its mapping still frees it.
    uint16_t sel = static_cast<uint16_t>(farPtr >> 16);
    State& s = st();
    // A pooled selector leaves the pool too, so the buffer's end does not free it twice.
    for (auto it = s.pool.begin(); it != s.pool.end(); ++it)
        if ((*it >> 16) == sel) {
            // Erasing invalidates the iterator, so the loop must end here.
            s.pool.erase(it);
            break;
        }
    return dosint::FreeSelector(sel) == 0 ? kStatusOk : 1;
}

uint8_t* dpmiFarSpan(uint32_t farPtr, size_t len) { return dosint::farSpan(farPtr, len); }

size_t dpmiTrackedCount() { return st().pool.size(); }

uint32_t dpmiBufferGeneration() { return st().generation; }

StatusCode dpmiFindNetInterrupt() {
    RealModeRegs r;
    r.ax = 0xD701;
    r.bx = 0;
    dpmiRealInt(0x2F, &r, &r);
    // An unanswered call leaves BX at 0, which falls outside the range too. On failure a number
    // found earlier is kept.
    if (r.bx < 0x60 || r.bx > 0x66) return kDpmiNoNetInterrupt;
    st().netInterrupt = static_cast<uint8_t>(r.bx);
    return kStatusOk;
}

uint8_t dpmiNetInterrupt() { return st().netInterrupt; }

bool dpmiEmsQuery(uint8_t* major, uint8_t* minor, uint32_t* freeBytes, uint32_t* totalBytes) {
    uint32_t vector = 0;
    // Interrupt vector 67h lies at 67h * 4 = 19Ch: the handler's offset first, its segment two
    // bytes later.
    if (dpmiMapReal(0x019C, 0, &vector)) return false;
    const uint8_t* v = dpmiFarSpan(vector, 4);
    uint16_t segment = v ? word(v + 2) : 0;
    // The segment has been read by now; after this v serves only as a null test, since its
    // selector is gone.
    dpmiFreeSel(vector);
    if (!v) return false;
    uint32_t header = 0;
    // A DOS device driver's header keeps its eight-character name at offset 10 of its segment.
    if (dpmiMapReal(10, segment, &header)) return false;
    const uint8_t* name = dpmiFarSpan(header, 8);
    bool driver = name && std::memcmp(name, "EMMXXXX0", 8) == 0;
    dpmiFreeSel(header);
    if (!driver) return false;

    RealModeRegs r;
    r.ax = 0x4000;
    dpmiRealInt(0x67, &r, &r);
    // EMS calls return their status in AH, and anything but 0 is an error.
    if (r.ax >> 8) return false;
    // Each answer overwrites r, so it is cleared before the next request.
    r = RealModeRegs{};
    r.ax = 0x4600;
    dpmiRealInt(0x67, &r, &r);
    if (r.ax >> 8) return false;
    uint8_t version = static_cast<uint8_t>(r.ax);
    r = RealModeRegs{};
    r.ax = 0x4200;
    dpmiRealInt(0x67, &r, &r);
    if (r.ax >> 8) return false;
    // Results are stored only after all three calls succeed, so a false return leaves the caller's
    // values alone. Version 32h splits into major 3 and minor 2.
    if (major) *major = static_cast<uint8_t>(version >> 4);
    if (minor) *minor = static_cast<uint8_t>(version & 0x0F);
    // EMS pages are 16 KB: 3 free pages give 49152 bytes. Even FFFFh pages fit in 32 bits.
    if (freeBytes) *freeBytes = r.bx * 16384u;
    if (totalBytes) *totalBytes = r.dx * 16384u;
    return true;
}

bool dpmiConventionalMemory(uint32_t* freeBytes, uint32_t* totalBytes) {
    dosint::RealRegs r;
    dosint::intCall(0x12, r);
    // INT 12h answers in kilobytes: 640 becomes 655360. The free figure is always reported as 0.
    if (totalBytes) *totalBytes = dosint::lo(r.eax) * 1024u;
    if (freeBytes) *freeBytes = 0;
    return true;
}

bool dpmiMemoryInfo(uint32_t* freeBytes, uint32_t* totalBytes) {
    uint32_t page = 0;
    if (dosint::getPageSize(&page)) return false;
    uint8_t info[48] = {};
    if (dosint::getFreeMemoryInfo(info)) return false;
    // Reads the 32-bit count at offset 18h, low byte first.
    uint32_t pages = static_cast<uint32_t>(info[0x18]) | (static_cast<uint32_t>(info[0x19]) << 8) |
                     (static_cast<uint32_t>(info[0x1A]) << 16) | (static_cast<uint32_t>(info[0x1B]) << 24);
    // An unknown count (all ones) or one that does not fit 32 bits saturates.
    uint64_t total = static_cast<uint64_t>(page) * pages;
    if (totalBytes) *totalBytes = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    // The free figure comes from the Windows call, not from the page counts, so it need not be a
    // multiple of the page size.
    if (freeBytes) *freeBytes = dosint::GetFreeSpace(0);
    return true;
}

uint16_t dpmiCpuClass() {
    uint32_t flags = dosint::GetWinFlags();
    if (flags & dosint::kCpu286) return 18;
    if (flags & dosint::kCpu386) return 19;
    // Reached when neither bit is set, so flags of 0 also give 20.
    return 20;
}

const char* dpmiTempDirectory() { return nullptr; }
