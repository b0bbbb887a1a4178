// NetWare shell calls, bindery packets and shell tables.

#include "nw.h"

#include <cstring>
#include <string>
#include <vector>

#include "dpmi.h"
#include "realmode.h"

namespace {

// ---- registers ----------------------------------------------------------------------------

dosint::RealRegs call21(uint16_t ax, uint16_t dx = 0, uint16_t bp = 0) {
    // For calls whose arguments fit in registers. Those that pass data use the transfer buffer and
    // dpmiRealInt instead.
    dosint::RealRegs r;
    r.eax = ax;
    r.edx = dx;
    r.ebp = bp;
    dosint::intCall(0x21, r);
    return r;
}

// Keeps just AL, where these calls leave their result byte.
uint8_t al21(uint16_t ax, uint16_t dx = 0, uint16_t bp = 0) { return dosint::lob(call21(ax, dx, bp).eax); }

// ---- packets ------------------------------------------------------------------------------

// A request being built: the subfunction and its fields, high byte first.
struct Packet {
    std::vector<uint8_t> bytes;
    // Set once by name and left set. Later fields may still be appended, but framed then makes the
    // request fail.
    bool tooLong = false;
    Packet& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // 0x1234 is sent as 12 34. u32 builds on this, so double words go out high byte first as well.
    Packet& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    Packet& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    Packet& raw(const uint8_t* p, size_t n) {
        // A null p writes n zero bytes, so an omitted field still takes up its place in the
        // packet.
        for (size_t i = 0; i < n; ++i) bytes.push_back(p ? p[i] : 0);
        return *this;
    }
    Packet& zeros(size_t n) { return raw(nullptr, n); }
    // A length byte and the text; a text longer than a length byte can say
    // makes the packet too long rather than being cut.
    Packet& name(const char* text) {
        size_t n = text ? std::strlen(text) : 0;
        if (n > 255) {
            tooLong = true;
            // A null text gives a length byte of 0 and no characters. A text over 255 is treated
            // the same way here, with tooLong holding the failure.
            n = 0;
        }
        u8(static_cast<uint8_t>(n));
        return raw(reinterpret_cast<const uint8_t*>(text), n);
    }
    // The request with its length word.
    std::vector<uint8_t> framed() const {
        std::vector<uint8_t> out;
        // For an oversized name the length word claims one byte more than the limit.
        // nwBinderyRequest then returns kNwPacketTooLong before it copies anything, so the
        // builders need no check of their own.
        size_t n = tooLong ? kNwMaxRequest + 1 : bytes.size();
        // The length word goes low byte first, unlike the fields that follow it.
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }
};

// A reply area: the length word (room on entry) and the bytes.
struct Reply {
    std::vector<uint8_t> bytes;
    // Two bytes more than the room, for the length word, which tells the callee how much it may
    // return.
    explicit Reply(size_t room) : bytes(room + 2, 0) {
        bytes[0] = static_cast<uint8_t>(room);
        bytes[1] = static_cast<uint8_t>(room >> 8);
    }
    // Offsets count from the first data byte after the length word, and must stay within the room
    // given to the constructor.
    const uint8_t* at(size_t offset) const { return bytes.data() + 2 + offset; }
    uint8_t u8(size_t offset) const { return *at(offset); }
    uint16_t u16(size_t offset) const { return static_cast<uint16_t>((u8(offset) << 8) | u8(offset + 1)); }
    uint32_t u32(size_t offset) const {
        return (static_cast<uint32_t>(u16(offset)) << 16) | u16(offset + 2);
    }
    // A NUL-padded name field copied out with a NUL at its end.
    void name(size_t offset, size_t width, char* out) const {
        if (!out) return;
        std::memcpy(out, at(offset), width);
        // The last byte of the field is given up for the NUL, so out needs width bytes and holds
        // at most width - 1 characters.
        out[width - 1] = '\0';
    }
};

// Frames the packet and sends it; the answer lands in the reply's own bytes. A null reply means
// that no data is expected back.
uint8_t request(uint8_t function, const Packet& p, Reply* reply) {
    std::vector<uint8_t> req = p.framed();
    return nwBinderyRequest(function, req.data(), reply ? reply->bytes.data() : nullptr);
}

// ---- shell table cache ---------------------------------------------------------------------

struct TableCache {
    uint32_t generation = 0;
    // Indexed by table number 0 to 4. Zero means not fetched yet.
    uint32_t ptr[5] = {};
};

TableCache& cache() {
    static TableCache c;
    // Mapped pointers hold for one buffer generation only. When the number changes, all of them
    // are dropped and nwGetShellTable fetches them again on demand.
    if (c.generation != dpmiBufferGeneration()) c = TableCache{dpmiBufferGeneration(), {}};
    return c;
}

}  // namespace

// ---- register calls ------------------------------------------------------------------------

uint8_t nwGetLockMode() { return al21(0xC602); }
uint8_t nwSetLockMode(uint8_t mode) { return al21(static_cast<uint16_t>(0xC600 | mode)); }
// The timeout travels in BP, so DX is passed as 0 to reach that parameter.
uint8_t nwLockLogicalRecordSet(uint16_t timeoutTicks) { return al21(0xD100, 0, timeoutTicks); }
uint16_t nwReleaseLogicalRecordSet() { return dosint::lo(call21(0xD300).eax); }
uint16_t nwClearLogicalRecordSet() { return dosint::lo(call21(0xD500).eax); }
uint8_t nwSetPreferredConnection(uint8_t id) { return al21(0xF000, id); }
uint8_t nwSetPrimaryConnection(uint8_t id) { return al21(0xF004, id); }
uint8_t nwGetPreferredConnection() { return al21(0xF001); }
uint8_t nwGetDefaultConnection() { return al21(0xF002); }
uint8_t nwGetPrimaryConnection() { return al21(0xF005); }

uint16_t nwGetConnectionNumber() {
    uint16_t ax = dosint::lo(call21(0xDC00).eax);
    // An AH still holding the function number is not part of a connection number. An untouched
    // 0xDC00 becomes 0.
    if ((ax >> 8) == 0xDC) ax &= 0x00FF;  // no shell answered
    return ax;
}

uint16_t nwSwapWord(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
// 0x11223344 becomes 0x44332211.
uint32_t nwSwapLong(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// Returns 0 on success and 1 for a null out or a text of 254 characters or more. out needs n + 1
// bytes and gets no closing NUL. The limit of 253 matches what nwNamedRecordCall accepts.
uint8_t nwMakeCountedName(uint8_t* out, const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    if (n >= 254 || !out) return 1;
    out[0] = static_cast<uint8_t>(n);
    std::memcpy(out + 1, text, n);
    return 0;
}

// ---- logical records -----------------------------------------------------------------------

uint8_t nwNamedRecordCall(uint8_t function, const uint8_t* countedName, uint8_t al, uint16_t bp) {
    uint8_t* area = dpmiRequestArea();
    if (!area) return kNwNoTransferBuffer;
    if (!countedName || countedName[0] > 253) return kNwPacketTooLong;
    // The count byte is copied along with the text. The name has to be in the transfer buffer
    // because the real-mode side reads it through DS:DX.
    std::memcpy(area, countedName, countedName[0] + 1u);
    RealModeRegs r;
    r.ax = static_cast<uint16_t>((function << 8) | al);
    // Log calls pass their timeout here; release and clear pass 0.
    r.bp = bp;
    r.ds = dpmiBufferSegment();
    r.dx = 0;
    dpmiRealInt(0x21, &r, &r);
    return static_cast<uint8_t>(r.ax);
}

// The directive goes out in AL beside the function number, and the timeout in BP.
uint8_t nwLogLogicalRecord(const uint8_t* name, uint8_t directive, uint16_t timeoutTicks) {
    return nwNamedRecordCall(0xD0, name, directive, timeoutTicks);
}
uint8_t nwReleaseLogicalRecord(const uint8_t* name) { return nwNamedRecordCall(0xD2, name, 0, 0); }
uint8_t nwClearLogicalRecord(const uint8_t* name) { return nwNamedRecordCall(0xD4, name, 0, 0); }

// ---- request/reply calls --------------------------------------------------------------------

uint8_t nwBinderyRequest(uint8_t function, const uint8_t* req, uint8_t* reply) {
    // Both length words are low byte first and do not count their own two bytes. A null pointer
    // stands for length 0.
    size_t reqLen = req ? static_cast<size_t>(req[0] | (req[1] << 8)) : 0;
    size_t replyLen = reply ? static_cast<size_t>(reply[0] | (reply[1] << 8)) : 0;
    // Checked before any copying, so neither half of the transfer buffer can be overrun.
    if (reqLen > kNwMaxRequest || replyLen > kNwMaxReply) return kNwPacketTooLong;
    uint8_t* area = dpmiRequestArea();
    uint8_t* back = dpmiReplyArea();
    if (!area || !back) return kNwNoTransferBuffer;
    area[0] = static_cast<uint8_t>(reqLen);
    area[1] = static_cast<uint8_t>(reqLen >> 8);
    if (reqLen) std::memcpy(area + 2, req + 2, reqLen);
    // Tells the callee how much room the reply area has.
    back[0] = static_cast<uint8_t>(replyLen);
    back[1] = static_cast<uint8_t>(replyLen >> 8);
    RealModeRegs r;
    r.ax = static_cast<uint16_t>(function << 8);
    r.ds = dpmiBufferSegment();
    r.si = 0;
    // Request and reply share one segment: DS:SI points at its start and ES:DI at kDosReplyOffset
    // within it.
    r.es = dpmiBufferSegment();
    r.di = kDosReplyOffset;
    dpmiRealInt(0x21, &r, &r);
    // Copies the room given on entry, not the length the callee wrote, so the caller's buffer is
    // not exceeded. This happens even when AL reports a failure.
    if (reply) std::memcpy(reply, back, replyLen + 2);
    return static_cast<uint8_t>(r.ax);
}

uint8_t nwGetServerInfo(char* name, uint8_t* version, uint8_t* subversion, uint16_t* maxConnections,
                        uint16_t* inUse, uint16_t* maxVolumes, uint8_t* revision, uint8_t* sft, uint8_t* tts,
                        uint16_t* peak) {
    Packet p;
    p.u8(17);
    Reply reply(128);
    uint8_t cc = request(0xE3, p, &reply);
    // On failure the outputs stay untouched. Each output pointer may be null, which
    // nwGetConnectionInfo and nwGetServerVersion use to ask for a single value.
    if (cc) return cc;
    reply.name(0, kNwNameSize, name);
    if (version) *version = reply.u8(48);
    if (subversion) *subversion = reply.u8(49);
    if (maxConnections) *maxConnections = reply.u16(50);
    if (inUse) *inUse = reply.u16(52);
    if (maxVolumes) *maxVolumes = reply.u16(54);
    if (revision) *revision = reply.u8(56);
    if (sft) *sft = reply.u8(57);
    if (tts) *tts = reply.u8(58);
    if (peak) *peak = reply.u16(59);
    return 0;
}

uint8_t nwGetObjectId(const char* name, uint16_t type, uint32_t* id) {
    Packet p;
    // Type 4 and the name "ABC" give 35 00 04 03 41 42 43, which framed puts behind the length
    // word 07 00.
    p.u8(53).u16(type).name(name);
    Reply reply(54);
    uint8_t cc = request(0xE3, p, &reply);
    if (cc == 0 && id) *id = reply.u32(0);
    return cc;
}

uint8_t nwGetObjectName(uint32_t id, char* name, uint16_t* type) {
    Packet p;
    p.u8(54).u32(id);
    Reply reply(54);
    uint8_t cc = request(0xE3, p, &reply);
    if (cc) return cc;
    if (type) *type = reply.u16(4);
    // The reply holds the id in bytes 0 to 3, the type in 4 and 5, and the name from byte 6 on.
    reply.name(6, kNwNameSize, name);
    return 0;
}

uint8_t nwGetConnectionInfo(uint16_t connection, char* name, uint16_t* type, uint32_t* id, uint8_t* loginTime) {
    uint16_t maxConnections = 0;
    // The server's connection limit decides which request form is used below, so this call costs
    // two requests.
    uint8_t cc = nwGetServerInfo(nullptr, nullptr, nullptr, &maxConnections, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    if (cc) return cc;
    Packet p;
    // Below 256 connections the number fits one byte. In the long form connection 300, 0x012C, is
    // sent as 2C 01 00 00.
    if (maxConnections < 256) {
        p.u8(22).u8(static_cast<uint8_t>(connection));
    } else {
        // The long form carries the number as a double word, low word first.
        p.u8(28).u8(static_cast<uint8_t>(connection)).u8(static_cast<uint8_t>(connection >> 8)).u16(0);
    }
    Reply reply(62);
    cc = request(0xE3, p, &reply);
    if (cc) return cc;
    if (id) *id = reply.u32(0);
    if (type) *type = reply.u16(4);
    reply.name(6, kNwNameSize, name);
    // Seven bytes are copied as they arrive, so loginTime must have room for them.
    if (loginTime) std::memcpy(loginTime, reply.at(54), 7);
    return 0;
}

uint8_t nwScanFileInfo(uint8_t dirHandle, const char* path, uint8_t searchAttributes, uint16_t* sequence,
                       char* name14, uint8_t* attributes, uint8_t* extAttributes, uint32_t* size,
                       uint8_t* creationDate, uint8_t* lastAccessDate, uint8_t* lastUpdate, uint8_t* lastArchive,
                       uint32_t* ownerId) {
    Packet p;
    // A null sequence sends 0xFFFF, the value that starts a scan. To continue one, pass the same
    // variable again, as each success stores the sequence just returned.
    p.u8(15).u16(sequence ? *sequence : 0xFFFF).u8(dirHandle).u8(searchAttributes).name(path);
    Reply reply(94);
    uint8_t cc = request(0xE3, p, &reply);
    if (cc) return cc;
    if (sequence) *sequence = reply.u16(0);
    if (name14) {
        // Takes all 14 bytes and then forces the last to NUL, which leaves at most 13 characters.
        std::memcpy(name14, reply.at(2), 14);
        name14[13] = '\0';
    }
    if (attributes) *attributes = reply.u8(16);
    if (extAttributes) *extAttributes = reply.u8(17);
    if (size) *size = reply.u32(18);
    if (creationDate) std::memcpy(creationDate, reply.at(22), 2);
    // Dates are handed over in the byte order of the reply, whereas the size and owner id are
    // converted to numbers.
    if (lastAccessDate) std::memcpy(lastAccessDate, reply.at(24), 2);
    if (lastUpdate) std::memcpy(lastUpdate, reply.at(26), 4);
    if (ownerId) *ownerId = reply.u32(30);
    if (lastArchive) std::memcpy(lastArchive, reply.at(34), 4);
    return 0;
}

uint8_t nwSetFileInfo(uint8_t dirHandle, const char* path, uint8_t searchAttributes, uint8_t attributes,
                      uint8_t extAttributes, const uint8_t* creationDate, const uint8_t* lastAccessDate,
                      const uint8_t* lastUpdate, const uint8_t* lastArchive, uint32_t ownerId) {
    Packet p;
    p.u8(16).u8(attributes).u8(extAttributes).zeros(4);
    // A null date pointer sends zeros, which keeps the fields behind it at their positions.
    p.raw(creationDate, 2).raw(lastAccessDate, 2).raw(lastUpdate, 4).raw(lastArchive, 4);
    p.u32(ownerId).zeros(56).u8(dirHandle).u8(searchAttributes).name(path);
    return request(0xE3, p, nullptr);
}

uint8_t nwReadPropertyValue(const char* objectName, uint16_t objectType, const char* propertyName, uint8_t segment,
                            uint8_t* value, uint8_t* moreSegments, uint8_t* propertyFlags) {
    Packet p;
    // The segment number sits between the two counted names, so its position depends on the length
    // of the object name.
    p.u8(61).u16(objectType).name(objectName).u8(segment).name(propertyName);
    // 128 bytes of value, then the more-segments byte and the flags byte. value must have room for
    // all 128, however short the property is.
    Reply reply(130);
    uint8_t cc = request(0xE3, p, &reply);
    if (cc) return cc;
    if (value) std::memcpy(value, reply.at(0), 128);
    if (moreSegments) *moreSegments = reply.u8(128);
    if (propertyFlags) *propertyFlags = reply.u8(129);
    return 0;
}

uint8_t nwGetDirectoryPath(uint8_t dirHandle, char* buffer, size_t size) {
    Packet p;
    p.u8(1).u8(dirHandle);
    Reply reply(kNwMaxReply);
    uint8_t cc = request(0xE2, p, &reply);
    if (cc) return cc;
    if (buffer && size) {
        // The length byte is limited first to what the reply can hold and then to the caller's
        // buffer. A 40-character path in a 16-byte buffer yields 15 characters and a NUL, still
        // with status 0.
        size_t n = std::min<size_t>(reply.u8(0), kNwMaxReply - 1);
        n = std::min(n, size - 1);
        std::memcpy(buffer, reply.at(1), n);
        buffer[n] = '\0';
    }
    return 0;
}

// ---- shell information --------------------------------------------------------------------

uint8_t nwGetShellTable(uint8_t function, uint8_t table, uint32_t* farPtr) {
    // Besides refusing other tables, this keeps the index inside the five cache slots.
    if (table != 0 && table != 2 && table != 3 && table != 4) return kNwBadShellTable;
    TableCache& c = cache();
    // The slot is chosen by table alone, so function matters just for the first fetch in a buffer
    // generation.
    if (!c.ptr[table]) {
        RealModeRegs r;
        r.ax = static_cast<uint16_t>((function << 8) | table);
        uint16_t flags = dpmiRealInt(0x21, &r, &r);
        if (flags & dosint::kCarry) {
            uint8_t al = static_cast<uint8_t>(r.ax);
            // A carry with AL at 0 still has to count as a failure, since 0 means success to the
            // callers.
            return al ? al : static_cast<uint8_t>(kNwBadShellTable);
        }
        // No table at 0000:0000: that is the vector table, not a shell's.
        if (r.es == 0 && r.si == 0) return kNwBadShellTable;
        uint32_t p = 0;
        if (dpmiMapRealTracked(r.si, r.es, &p)) return kNwBadShellTable;
        // Stored only after the mapping succeeded, so a failed attempt is tried again on the next
        // call.
        c.ptr[table] = p;
    }
    if (farPtr) *farPtr = c.ptr[table];
    return 0;
}

uint8_t nwGetDriveInfo(uint8_t drive, uint8_t* connection, uint8_t* dirHandle) {
    // Drives count from 0 for A. The handle comes back in AL and the drive flags in AH.
    dosint::RealRegs r = call21(0xE900, drive);
    if (dirHandle) *dirHandle = dosint::lob(r.eax);
    if (connection) {
        *connection = 0;
        uint32_t table = 0;
        // The table has one byte for each of 32 drives. If the drive is out of range or the table
        // cannot be had, the connection stays 0 and the flags are still returned.
        if (drive < 32 && nwGetShellTable(0xEF, kNwTableDriveConnections, &table) == 0)
            if (const uint8_t* p = dpmiFarSpan(table, 32)) *connection = p[drive];
    }
    return dosint::hib(r.eax);
}

uint8_t nwConnectionOfServer(const char* serverName, uint8_t* id) {
    // Has to hold a whole 128-byte property segment, although just the first ten bytes are
    // compared below.
    uint8_t address[128] = {};
    uint8_t cc = nwReadPropertyValue(serverName, 4, "NET_ADDRESS", 1, address, nullptr, nullptr);
    if (cc) return cc;
    uint32_t table = 0;
    cc = nwGetShellTable(0xEF, kNwTableConnectionIds, &table);
    if (cc) return cc;
    // Asks for the span of the whole table at once, so the loop needs no check per entry.
    const uint8_t* entries = dpmiFarSpan(table, kNwConnections * kNwConnectionEntrySize);
    if (!entries) return kNwBadShellTable;
    for (size_t i = 0; i < kNwConnections; ++i) {
        const uint8_t* e = entries + i * kNwConnectionEntrySize;
        // Slots whose first byte is 0 are skipped, since their old address could still match. The
        // address starts at byte 2 of an entry.
        if (e[0] && std::memcmp(e + 2, address, 10) == 0) {
            // Connection ids count from 1: the match in slot 0 is connection 1.
            if (id) *id = static_cast<uint8_t>(i + 1);
            return 0;
        }
    }
    return kNwServerNotConnected;
}

// Accepts "F:..." or "SERVER/...", finds the connection behind it and makes it the preferred one.
// On an error the preferred connection and *previous are left as they were; on success the caller
// restores it from *previous.
uint8_t nwUseConnectionOfPath(const char* path, uint8_t* previous) {
    if (!path || !*path) return kNwBadPath;
    uint8_t connection = 0;
    // Reading path[1] is fine for a one-character path, where it is the closing NUL.
    if (path[1] == ':') {
        char letter = path[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        if (letter < 'A' || letter > 'Z') return kNwBadPath;
        uint8_t flags = nwGetDriveInfo(static_cast<uint8_t>(letter - 'A'), &connection, nullptr);
        // At least one of the three flags must be set. 'f' becomes 'F' and drive 5 before the
        // flags are fetched.
        if (!(flags & (kNwDrivePermanent | kNwDriveTemporary | kNwDriveLocal))) return kNwNotNetWare;
    } else {
        size_t n = std::strcspn(path, "\\/");
        // The server name must be followed by a separator and may not be empty, so "SERVER" alone
        // and a path beginning with a slash are both refused.
        if (path[n] == '\0' || n == 0) return kNwBadPath;
        std::string server(path, std::min<size_t>(n, kNwNameSize - 1));
        uint8_t cc = nwConnectionOfServer(server.c_str(), &connection);
        if (cc) return cc;
        if (connection == 0) return kNwBadPath;
    }
    uint8_t current = nwGetPreferredConnection();
    // Saved before the switch, because afterwards the old value could no longer be read.
    if (previous) *previous = current;
    if (connection != current) nwSetPreferredConnection(connection);
    return 0;
}

uint8_t nwGetServerVersion(const char* path, uint8_t* version) {
    uint8_t previous = 0;
    // Whatever the reason for the failure, it is reported as kNwNotNetWare. Nothing was switched,
    // so there is nothing to restore.
    if (nwUseConnectionOfPath(path, &previous)) return kNwNotNetWare;
    uint8_t v = 0;
    uint8_t cc = nwGetServerInfo(nullptr, &v, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Restored before cc is tested, so that a failed server query also leaves the caller's
    // preferred connection in force.
    nwSetPreferredConnection(previous);
    if (cc) return kNwNotNetWare;
    if (version) *version = v;
    return 0;
}
