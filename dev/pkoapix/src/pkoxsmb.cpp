// Requests to the file service behind a drive through the network client's
// redirector: SMB messages carried by request blocks in DOS memory, handed
// to the client's software interrupt.
//
// An SMB message (little-endian):
//
//   | 0 0xFF | 1-3 "SMB" | 4 command | 5 0 | 6 sub-function | 7-8 error code |
//   | 9-31 0 | 32 word count W | W words | u16 byte count B | B data bytes |
//
// Data items are format 1 blocks (tag 1, u16 length, bytes) and format 4
// texts (tag 4, the text, its zero byte).
//
// The request block of function 27 (18 bytes):
//
//   | u16 27 | u8 drive (1 = A) | u8 flag | far request | u16 request length |
//   | far reply | u16 reply capacity | u16 status (set by the client) |
//
// The client's interrupt is found once through INT 2Fh AX D701h (BL 60h or
// more) and kept while the library is loaded; a search that finds none is
// not kept, so the next request searches again.
#include <cstring>

#include "pkoxint.h"
#include "realmode.h"

namespace {

uint8_t gInterrupt = 0;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}

size_t byteCountAt(const SmbMessage& m) { return kSmbHeader + 1 + 2 * size_t{m.bytes[kSmbHeader]}; }

void setByteCount(SmbMessage& m, size_t count) {
    put16(m.bytes + byteCountAt(m), static_cast<uint16_t>(count));
    m.length = byteCountAt(m) + 2 + count;
}

// A block of DOS memory, freed when it goes.
class DosBlock {
public:
    explicit DosBlock(size_t size) : size_(size) {
        uint32_t r = size ? dosint::GlobalDosAlloc(static_cast<uint32_t>(size)) : 0;
        segment_ = static_cast<uint16_t>(r >> 16);
        selector_ = static_cast<uint16_t>(r);
    }
    ~DosBlock() {
        if (selector_) dosint::GlobalDosFree(selector_);
    }
    DosBlock(const DosBlock&) = delete;
    DosBlock& operator=(const DosBlock&) = delete;
    bool ok() const { return selector_ != 0; }
    uint8_t* bytes() { return dosint::realSpan(segment_, 0, size_); }
    uint32_t far() const { return static_cast<uint32_t>(segment_) << 16; }
    uint16_t segment() const { return segment_; }

private:
    size_t size_;
    uint16_t segment_ = 0;
    uint16_t selector_ = 0;
};

}  // namespace

void smbInit(SmbMessage& m, uint8_t command, uint8_t subFunction, uint8_t words) {
    std::memset(m.bytes, 0, kSmbHeader + 3 + 2 * size_t{words});
    m.bytes[0] = 0xFF;
    std::memcpy(m.bytes + 1, "SMB", 3);
    m.bytes[4] = command;
    m.bytes[6] = subFunction;
    m.bytes[kSmbHeader] = words;
    m.overflow = false;
    setByteCount(m, 0);
}

void smbPutWord(SmbMessage& m, uint8_t index, uint16_t value) {
    if (index < m.bytes[kSmbHeader]) put16(m.bytes + kSmbHeader + 1 + 2 * size_t{index}, value);
}

uint8_t* smbReserveBytes(SmbMessage& m, size_t count) {
    if (m.overflow || count > kSmbMessageSize - m.length || m.length - byteCountAt(m) - 2 + count > 0xFFFF) {
        m.overflow = true;
        return nullptr;
    }
    uint8_t* at = m.bytes + m.length;
    setByteCount(m, m.length - byteCountAt(m) - 2 + count);
    return at;
}

void smbPutByte(SmbMessage& m, uint8_t value) {
    if (uint8_t* p = smbReserveBytes(m, 1)) *p = value;
}

void smbPutData(SmbMessage& m, const void* data, size_t count) {
    uint8_t* p = smbReserveBytes(m, count);
    if (p && count) std::memcpy(p, data, count);
}

void smbPutDataBlock(SmbMessage& m, const void* data, uint16_t count) {
    uint8_t* p = smbReserveBytes(m, size_t{3} + count);
    if (!p) return;
    p[0] = 1;
    put16(p + 1, count);
    if (count) std::memcpy(p + 3, data, count);
}

void smbPutAsciiString(SmbMessage& m, const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    uint8_t* p = smbReserveBytes(m, n + 2);
    if (!p) return;
    p[0] = 4;
    if (n) std::memcpy(p + 1, text, n);
    p[n + 1] = 0;
}

uint8_t smbWordCount(const SmbMessage& m) { return m.bytes[kSmbHeader]; }

uint16_t smbWord(const SmbMessage& m, uint8_t index) {
    return index < m.bytes[kSmbHeader] ? get16(m.bytes + kSmbHeader + 1 + 2 * size_t{index}) : 0;
}

const uint8_t* smbData(const SmbMessage& m, size_t& count) {
    size_t at = byteCountAt(m);
    count = 0;
    if (m.length < at + 2 || m.length > kSmbMessageSize) return nullptr;
    size_t b = get16(m.bytes + at);
    count = b <= m.length - at - 2 ? b : m.length - at - 2;
    return m.bytes + at + 2;
}

uint16_t smbCheckReply(const SmbMessage* request, const SmbMessage& reply, uint8_t expectedWords) {
    if (reply.length < kSmbHeader + 3 || reply.bytes[0] != 0xFF || std::memcmp(reply.bytes + 1, "SMB", 3) != 0)
        return PKOX_E_MALFORMED_REPLY;
    if (request && reply.bytes[4] != request->bytes[4]) return PKOX_E_MALFORMED_REPLY;
    if (uint16_t error = get16(reply.bytes + 7)) return error;
    if (reply.bytes[kSmbHeader] != expectedWords) return PKOX_E_MALFORMED_REPLY;
    size_t at = byteCountAt(reply);
    if (reply.length < at + 2 || reply.length - at - 2 < get16(reply.bytes + at)) return PKOX_E_MALFORMED_REPLY;
    return 0;
}

uint8_t smbFindNetInterrupt() {
    dosint::RealRegs r;
    r.eax = 0xD701;
    r.ebx = 0;
    dosint::intCall(0x2F, r);
    uint8_t bl = dosint::lob(r.ebx);
    return bl >= 0x60 ? bl : 0;
}

uint8_t smbCachedInterrupt() { return gInterrupt; }
void smbResetInterrupt() { gInterrupt = 0; }

uint16_t smbCallNetInterrupt(uint16_t ax, uint16_t es, uint16_t dx) {
    // The client answers only on 60h to 66h; a search that finds no such
    // interrupt keeps nothing.
    if (!gInterrupt) {
        uint8_t n = smbFindNetInterrupt();
        if (n > 0x66) n = 0;
        gInterrupt = n;
    }
    if (!gInterrupt) return PKOX_E_NO_INTERRUPT;
    dosint::RealRegs r;
    r.eax = ax;
    r.es = es;
    r.edx = dx;
    dosint::intCall(gInterrupt, r);
    return 0;
}

uint16_t smbNetRequest(uint8_t function, uint8_t subFunction, uint16_t segment, uint16_t offset) {
    return smbCallNetInterrupt(static_cast<uint16_t>(function << 8 | subFunction), segment, offset);
}

uint16_t smbExchange(char drive, const SmbMessage* request, SmbMessage* reply, uint8_t expectedWords,
                     uint16_t dataCapacity, uint8_t flag) {
    if (request && (request->overflow || request->length > kSmbMessageSize)) return PKOX_E_TOO_LONG;
    size_t requestLength = request ? request->length : 0;
    size_t capacity = reply ? kSmbHeader + 3 + 2 * size_t{expectedWords} + dataCapacity : 0;
    if (capacity > kSmbMessageSize) return PKOX_E_TOO_LONG;
    DosBlock block(18), message(requestLength), answer(capacity);
    if (!block.ok() || (requestLength && !message.ok()) || (capacity && !answer.ok())) return PKOX_E_NO_WORK_BUFFER;
    uint8_t* b = block.bytes();
    std::memset(b, 0, 18);
    put16(b, 27);
    char letter = drive >= 'a' && drive <= 'z' ? static_cast<char>(drive - 'a' + 'A') : drive;
    b[2] = static_cast<uint8_t>(letter >= 'A' && letter <= 'Z' ? letter - 'A' + 1 : 0);
    b[3] = flag;
    if (requestLength) {
        std::memcpy(message.bytes(), request->bytes, requestLength);
        put32(b + 4, message.far());
        put16(b + 8, static_cast<uint16_t>(requestLength));
    }
    if (capacity) {
        std::memset(answer.bytes(), 0, capacity);
        put32(b + 10, answer.far());
        put16(b + 14, static_cast<uint16_t>(capacity));
    }
    if (uint16_t r = smbNetRequest(0, 4, block.segment(), 0)) return r;
    b = block.bytes();
    if (uint16_t status = get16(b + 16)) return status;
    if (!reply) return 0;
    std::memcpy(reply->bytes, answer.bytes(), capacity);
    reply->overflow = false;
    // The reply's length as its counts give it, within what it may hold.
    size_t at = byteCountAt(*reply);
    if (at + 2 > capacity || at + 2 + get16(reply->bytes + at) > capacity) return PKOX_E_MALFORMED_REPLY;
    reply->length = at + 2 + get16(reply->bytes + at);
    return smbCheckReply(request, *reply, expectedWords);
}
