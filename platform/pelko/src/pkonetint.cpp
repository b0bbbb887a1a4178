// The client's software interrupt: what a workstation program asks of the
// redirector and of the client itself, through request blocks in DOS memory.
//
//   AX 0004h, ES:DX a request block whose first word names the function:
//     27  an SMB exchange with the file service behind a drive (18 bytes):
//           u16 27 | u8 drive (1 = A) | u8 flag | u32 far request | u16 request
//           length | u32 far reply | u16 reply capacity | u16 status (set here)
//     11  the revision of the drive's file service (7 bytes):
//           u16 11 | u8 drive (1 = A) | u16 revision (set here) | u16 status
//           (set here: 0, or 52 for a drive the client does not map)
//     14  read a directory's access-rights list in the old form, 15 write
//         it (402 bytes):
//           u16 14 or 15 | u8 drive (1 = A) | u8 0 | char path[64] (the
//           directory on that drive, zero-terminated) | u16 count 0-5 |
//           5 x 66-byte entries {char name[64], u16 rights: 1 read,
//           2 modify} | u16 status (set here)
//         The list is the one ordinals 547 and 548 keep (ROOT/rights.txt):
//         rights 1 are the pair 0x0415, 2 the pair 0x041F (an entry whose
//         rights hold 0x000A reads as 2), and a name holding '*' is an entry
//         of type 4, any other of type 1. Status 0; 52 when the drive is not
//         mapped; 3 a path the service refuses; 87 a bad block; anything
//         else as the fault rules of NetIntGetRights and NetIntSetRights
//         say.
//   AX 0700h, ES:DX a u32 that gets the network software's version.
//
// Far pointers are real-mode addresses: offset in the low word, segment in
// the high word. Numbers are little-endian.
//
// SMB messages: 0xFF "SMB" | byte 4 command (255) | byte 6 sub-function |
// bytes 7-8 error code of a reply | byte 32 word count W | W words | u16 byte
// count B | B data bytes. Data items are format 1 blocks (tag 1, u16
// length, bytes) and format 4 texts (tag 4, the text, a zero byte).
//
// The sub-functions serve the access-rights lists of ROOT/rights.txt:
//   1 old read, 2 old write (drives whose service revision is below 50:
//     old-format lists of at most five {name[64], u16 flags}; the store keeps
//     the flags in both halves of each entry's rights);
//   3 read, 4 write, 6 which element governs a user, 7 duplicate (the
//     new-format lists of revision 50 on).
// A sub-function of the other format is refused (error 1).
//
// Service settings: "drive-revision" (default 50) and "network-version"
// (default 50100).
#include "pkoint.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pko {

using namespace detail;

namespace {

constexpr size_t kHeader = 32;
constexpr size_t kRecord = kRightsListSize;
constexpr size_t kWireHead = 164;
constexpr uint16_t kErrFunction = 1;
constexpr uint16_t kErrBadRequest = 87;
constexpr uint16_t kErrNoDrive = 52;
constexpr uint16_t kErrBadPath = 3;
// The old-form list block of functions 14 and 15.
constexpr size_t kOldPathSize = 64;
constexpr size_t kOldEntrySize = 66;
constexpr size_t kOldListCount = 68;
constexpr size_t kOldListEntries = 70;
constexpr size_t kOldListStatus = 400;
constexpr size_t kOldListBlock = 402;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}

uint8_t* farBytes(const RealMemory& memory, uint32_t far, size_t length) {
    return memory(static_cast<uint16_t>(far >> 16), static_cast<uint16_t>(far), length);
}

struct Settings {
    uint16_t revision = 50;
    uint32_t version = 50100;
    Result status = kOk;
};

Settings readSettings() {
    Settings s;
    RootLock lock;
    if (lock.status() != kOk) {
        s.status = lock.status();
        return s;
    }
    auto cfg = readConfig(lock.root());
    s.revision = static_cast<uint16_t>(configNumber(cfg, "drive-revision", 50));
    s.version = configNumber(cfg, "network-version", 50100);
    return s;
}

// A request's parts, read against its length.
struct Request {
    uint8_t sub = 0;
    std::vector<uint16_t> words;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;

    bool text(std::string& out) {
        if (at >= size || data[at] != 4) return false;
        const void* end = std::memchr(data + at + 1, 0, size - at - 1);
        if (!end) return false;
        size_t n = static_cast<const uint8_t*>(end) - (data + at + 1);
        out.assign(reinterpret_cast<const char*>(data + at + 1), n);
        at += n + 2;
        return true;
    }
    bool block(std::string& out) {
        if (size - at < 3 || data[at] != 1) return false;
        size_t n = get16(data + at + 1);
        if (size - at - 3 < n) return false;
        out.assign(reinterpret_cast<const char*>(data + at + 3), n);
        at += 3 + n;
        return true;
    }
    bool raw(size_t n, std::string& out) {
        if (size - at < n) return false;
        out.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return true;
    }
};

bool parse(const uint8_t* msg, size_t length, Request& r) {
    if (length < kHeader + 3 || msg[0] != 0xFF || std::memcmp(msg + 1, "SMB", 3) != 0) return false;
    r.sub = msg[6];
    size_t w = msg[kHeader];
    if (length < kHeader + 1 + 2 * w + 2) return false;
    for (size_t i = 0; i < w; ++i) r.words.push_back(get16(msg + kHeader + 1 + 2 * i));
    size_t b = get16(msg + kHeader + 1 + 2 * w);
    size_t start = kHeader + 3 + 2 * w;
    if (length - start < b) return false;
    r.data = msg + start;
    r.size = b;
    return true;
}

struct Reply {
    uint16_t error = 0;
    std::vector<uint16_t> words;
    std::string data;
};

// The list's kind bit of a kind code (low byte of the parameter word).
uint16_t kindBit(uint16_t code) {
    switch (code & 0xFF) {
    case 1: return 2;
    case 3: return 4;
    case 2: return 8;
    default: return 0;
    }
}

std::string storePath(uint8_t drive, const std::string& path) {
    std::string p(1, static_cast<char>('A' + drive - 1));
    p += ":";
    p += path;
    return p;
}

// A list block of the wire: the 164 head bytes, a count byte, the entries.
bool recordOfBlock(const std::string& block, uint8_t* rec) {
    if (block.size() < kWireHead + 1) return false;
    uint8_t count = static_cast<uint8_t>(block[kWireHead]);
    if (count > kRightsMaxEntries || block.size() != kWireHead + 1 + kRightsEntrySize * count) return false;
    std::memset(rec, 0, kRecord);
    std::memcpy(rec + 4, block.data(), kWireHead);
    put16(rec + 168, count);
    std::memcpy(rec + 170, block.data() + kWireHead + 1, kRightsEntrySize * count);
    return true;
}

std::string blockOfRecord(const uint8_t* rec) {
    uint16_t count = get16(rec + 168);
    if (count > kRightsMaxEntries) count = kRightsMaxEntries;
    std::string b(reinterpret_cast<const char*>(rec + 4), kWireHead);
    b += static_cast<char>(count);
    b.append(reinterpret_cast<const char*>(rec + 170), kRightsEntrySize * count);
    return b;
}

// The element of a list that governs a user, as reply word 2: 0, 1, 2 the
// first three rights pairs (the first name, the second name, everyone
// else), 3 + i the entry i naming the user.
uint16_t governing(const uint8_t* rec, const std::string& user) {
    std::string key = nameKey(user);
    uint16_t count = get16(rec + 168);
    for (uint16_t i = 0; i < count && i < kRightsMaxEntries; ++i) {
        const char* name = reinterpret_cast<const char*>(rec + 170 + kRightsEntrySize * i + 10);
        if (nameKey(std::string(name, strnlen(name, 64))) == key) return static_cast<uint16_t>(3 + i);
    }
    for (int n = 0; n < 2; ++n) {
        const char* name = reinterpret_cast<const char*>(rec + 4 + 64 * n);
        std::string s(name, strnlen(name, 64));
        if (!s.empty() && nameKey(s) == key) return static_cast<uint16_t>(n);
    }
    return 2;
}

// The element a new-format list is refused for (reply word 2), or -1.
int badElement(const uint8_t* rec) {
    uint16_t count = get16(rec + 168);
    if (get16(rec + 158) > 7) return 0;
    if (count > kRightsMaxEntries) return 3 + kRightsMaxEntries;
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t type = get16(rec + 170 + kRightsEntrySize * i + 8);
        const uint8_t* name = rec + 170 + kRightsEntrySize * i + 10;
        if ((type != 1 && type != 2 && type != 4 && type != 8) || !std::memchr(name, 0, 64) || !name[0]) return 3 + i;
    }
    return -1;
}

void serveSmb(uint8_t drive, const Request& rq, uint16_t revision, Reply& out) {
    Request r = rq;
    bool old = revision < 50;
    std::string path;
    if (!r.text(path)) {
        out.error = kErrBadRequest;
        return;
    }
    std::vector<uint8_t> rec(kRecord);
    switch (r.sub) {
    case 1: {
        if (!old) break;
        if (Result e = PkoGetAccessRightsList(storePath(drive, path).c_str(), rec.data(), kRecord)) {
            out.error = e;
            return;
        }
        uint16_t count = get16(rec.data() + 168);
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* e = rec.data() + 170 + kRightsEntrySize * i;
            std::string entry(reinterpret_cast<const char*>(e + 10), 64);
            uint8_t flags[2];
            put16(flags, static_cast<uint16_t>(get32(e) & 7));
            entry.append(reinterpret_cast<const char*>(flags), 2);
            out.data += entry;
        }
        return;
    }
    case 2: {
        if (!old) break;
        uint16_t count = 0;
        while (r.at < r.size) {
            std::string name, flags;
            if (count == kRightsMaxEntries || !r.text(name) || name.size() > 63 || !r.raw(2, flags)) {
                out.error = kErrBadRequest;
                return;
            }
            uint8_t* e = rec.data() + 170 + kRightsEntrySize * count;
            uint16_t f = get16(reinterpret_cast<const uint8_t*>(flags.data())) & 7;
            put32(e, f);
            put32(e + 4, f);
            put16(e + 8, 1);
            std::memcpy(e + 10, name.data(), name.size());
            ++count;
        }
        put16(rec.data() + 156, 2);
        put16(rec.data() + 168, count);
        out.error = PkoSetAccessRightsList(storePath(drive, path).c_str(), rec.data());
        return;
    }
    case 3: {
        if (old || r.words.size() != 1) break;
        if (Result e = PkoGetAccessRightsList(storePath(drive, path).c_str(), rec.data(), kRecord)) {
            out.error = e;
            return;
        }
        // A list never set is of the kind asked for.
        if (get16(rec.data() + 168) == 0 && get32(rec.data() + 132) == 0 && rec[4] == 0)
            put16(rec.data() + 156, static_cast<uint16_t>((get16(rec.data() + 156) & ~0x0E) | kindBit(r.words[0])));
        std::string b = blockOfRecord(rec.data());
        out.data = std::string(1, '\x01') + static_cast<char>(b.size() & 0xFF) + static_cast<char>(b.size() >> 8) + b;
        return;
    }
    case 4:
    case 6: {
        if (old || r.words.size() != 1) break;
        // Sub-function 6 carries the user's name where the others carry a path.
        const std::string& user = path;
        std::string block;
        out.words = {0, 0, 0};
        if (!r.block(block) || !recordOfBlock(block, rec.data())) {
            out.words[0] = kErrBadRequest;
            return;
        }
        if (r.sub == 6) {
            out.words[2] = governing(rec.data(), user);
            return;
        }
        int bad = badElement(rec.data());
        if (bad >= 0) {
            out.words[1] = kErrBadRequest << 8;
            out.words[2] = static_cast<uint16_t>(bad);
            return;
        }
        put16(rec.data() + 156, static_cast<uint16_t>((get16(rec.data() + 156) & ~0x0E) | kindBit(r.words[0])));
        if (Result e = PkoSetAccessRightsList(storePath(drive, path).c_str(), rec.data())) out.words[0] = e;
        return;
    }
    case 7: {
        if (old) break;
        std::string target;
        if (!r.text(target)) {
            out.error = kErrBadRequest;
            return;
        }
        if (Result e = PkoGetAccessRightsList(storePath(drive, path).c_str(), rec.data(), kRecord)) {
            out.error = e;
            return;
        }
        out.error = PkoSetAccessRightsList(storePath(drive, target).c_str(), rec.data());
        return;
    }
    default:
        break;
    }
    out.error = kErrFunction;
}

bool driveMapped(uint8_t drive) {
    if (drive < 1 || drive > 26) return false;
    RootLock lock;
    if (lock.status() != kOk) return false;
    const auto cfg = readConfig(lock.root());
    return cfg.count(std::string("drive-") + static_cast<char>('A' + drive - 1)) != 0;
}

// Functions 14 and 15: the old-form list over the one of ordinals 547/548.
uint16_t oldRightsRequest(uint16_t function, uint8_t* block) {
    const uint8_t drive = block[2];
    const char* path = reinterpret_cast<const char*>(block + 4);
    if (!std::memchr(path, 0, kOldPathSize) || drive < 1 || drive > 26) return kErrBadRequest;
    if (!driveMapped(drive)) return kErrNoDrive;
    {
        RootLock lock;
        if (lock.status() != kOk) return static_cast<uint16_t>(lock.status());
        if (Result f = faultCheck(lock.root(), function == 14 ? "NetIntGetRights" : "NetIntSetRights", "server"))
            return static_cast<uint16_t>(f);
    }
    const std::string where = storePath(drive, path);
    std::vector<uint8_t> rec(kRecord);
    if (Result e = PkoGetAccessRightsList(where.c_str(), rec.data(), kRecord))
        return e == kBadArgument ? kErrBadPath : static_cast<uint16_t>(e);
    uint8_t* entries = block + kOldListEntries;
    if (function == 14) {
        const uint16_t count = std::min<uint16_t>(get16(rec.data() + 168), kRightsMaxEntries);
        std::memset(entries, 0, kOldEntrySize * kRightsMaxEntries);
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* e = rec.data() + 170 + kRightsEntrySize * i;
            std::memcpy(entries + kOldEntrySize * i, e + 10, 63);
            put16(entries + kOldEntrySize * i + 64, (get32(e) & 0x000A) == 0x000A ? 2 : 1);
        }
        put16(block + kOldListCount, count);
        return 0;
    }
    const uint16_t count = get16(block + kOldListCount);
    if (count > kRightsMaxEntries) return kErrBadRequest;
    std::memset(rec.data() + 170, 0, kRightsEntrySize * kRightsMaxEntries);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* o = entries + kOldEntrySize * i;
        const char* name = reinterpret_cast<const char*>(o);
        const size_t n = strnlen(name, 64);
        const uint16_t rights = get16(o + 64);
        if (n == 0 || n == 64 || (rights != 1 && rights != 2)) return kErrBadRequest;
        uint8_t* e = rec.data() + 170 + kRightsEntrySize * i;
        const uint32_t pair = rights == 2 ? 0x041F : 0x0415;
        put32(e, pair);
        put32(e + 4, pair);
        put16(e + 8, std::memchr(name, '*', n) ? 4 : 1);
        std::memcpy(e + 10, name, n);
    }
    put16(rec.data() + 168, count);
    if (Result e = PkoSetAccessRightsList(where.c_str(), rec.data()))
        return e == kBadArgument ? kErrBadPath : static_cast<uint16_t>(e);
    return 0;
}

// Function 27: the request's message, the reply written back.
uint16_t smbRequest(uint8_t* block, const RealMemory& memory) {
    uint8_t drive = block[2];
    uint32_t farRequest = get32(block + 4);
    uint16_t requestLength = get16(block + 8);
    uint32_t farReply = get32(block + 10);
    uint16_t capacity = get16(block + 14);
    if (drive < 1 || drive > 26 || !farRequest || requestLength == 0) return kErrBadRequest;
    const uint8_t* msg = farBytes(memory, farRequest, requestLength);
    if (!msg) return kErrBadRequest;
    Request rq;
    Reply reply;
    if (!parse(msg, requestLength, rq) || msg[4] != 255) return kErrBadRequest;
    Settings s = readSettings();
    if (s.status) return s.status;
    serveSmb(drive, rq, s.revision, reply);
    if (!farReply) return 0;
    size_t length = kHeader + 3 + 2 * reply.words.size() + reply.data.size();
    uint8_t* out = capacity >= length ? farBytes(memory, farReply, length) : nullptr;
    if (!out) return kAreaTooSmall;
    std::memset(out, 0, kHeader);
    out[0] = 0xFF;
    std::memcpy(out + 1, "SMB", 3);
    out[4] = msg[4];
    out[6] = rq.sub;
    put16(out + 7, reply.error);
    out[kHeader] = static_cast<uint8_t>(reply.words.size());
    for (size_t i = 0; i < reply.words.size(); ++i) put16(out + kHeader + 1 + 2 * i, reply.words[i]);
    put16(out + kHeader + 1 + 2 * reply.words.size(), static_cast<uint16_t>(reply.data.size()));
    if (!reply.data.empty()) std::memcpy(out + kHeader + 3 + 2 * reply.words.size(), reply.data.data(), reply.data.size());
    return 0;
}

}  // namespace

bool serveNetInterrupt(uint16_t ax, uint16_t es, uint16_t dx, const RealMemory& memory) {
    if (ax == 0x0700) {
        noteCall("serveNetInterrupt");
        uint8_t* field = memory(es, dx, 4);
        Settings s = readSettings();
        if (field && s.status == kOk) put32(field, s.version);
        return true;
    }
    if (ax != 0x0004) return false;
    noteCall("serveNetInterrupt");
    uint8_t* head = memory(es, dx, 2);
    if (!head) return true;
    uint16_t function = get16(head);
    if (function == 11) {
        uint8_t* block = memory(es, dx, 5);
        Settings s = readSettings();
        if (!block) return true;
        put16(block + 3, s.status ? 0 : s.revision);
        if (uint8_t* status = memory(es, static_cast<uint16_t>(dx + 5), 2))
            put16(status, s.status ? static_cast<uint16_t>(s.status) : driveMapped(block[2]) ? 0 : kErrNoDrive);
        return true;
    }
    if (function == 14 || function == 15) {
        uint8_t* block = memory(es, dx, kOldListBlock);
        if (block) put16(block + kOldListStatus, oldRightsRequest(function, block));
        return true;
    }
    if (function == 27) {
        uint8_t* block = memory(es, dx, 18);
        if (block) put16(block + 16, smbRequest(block, memory));
        return true;
    }
    return true;
}

}  // namespace pko
