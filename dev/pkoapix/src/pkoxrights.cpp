// Access-rights lists of files and directories on network drives, carried
// to the drive's file service in SMB messages (command 255).
//
// File services from revision 50 on keep new-format lists (PkoxRightsList,
// four rights pairs and up to five entries, each pair and entry a directory
// half and a file half); on the wire a list is bytes 4 to 167 of the record,
// a count byte and count x 74-byte entries. Older services keep up to five
// {name[64], u16 flags} entries per directory (flags: bit 0, bit 1, bit 2),
// translated here to and from the new format. Lists also need network
// software newer than 50099.
//
//   sub-function  words      data sent                         reply
//   1 old read    none       format 4 path                     count x 66-byte old entries
//   2 old write   none       path; per entry name, 2 flag bytes  nothing
//   3 read        kind code  path                              format 1 block: the list
//   4 write       kind code  path; format 1 block: the list    3 words
//   6 user rights kind code  user name; block: the list        3 words
//   7 duplicate   none       source path; target path          nothing
#include <cctype>
#include <cstring>
#include <string>

#include "dosfs.h"
#include "pkoxint.h"
#include "realmode.h"

namespace {

constexpr size_t kListHead = 164;     // bytes 4..167 of the record
constexpr size_t kEntries = 170;
constexpr size_t kEntrySize = 74;
constexpr size_t kMaxEntries = 5;
constexpr size_t kOldEntrySize = 66;
constexpr uint16_t kOldDataMax = 330;
constexpr uint16_t kListDataMax = 538;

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

uint8_t* pair(PkoxRightsList& l, int n) {   // n 1 to 4
    static const size_t at[] = {132, 140, 148, 160};
    return l.bytes + at[n - 1];
}
uint8_t* entry(PkoxRightsList& l, size_t i) { return l.bytes + kEntries + kEntrySize * i; }
uint16_t count(const PkoxRightsList& l) { return get16(l.bytes + 168); }
void setStatusWord(PkoxRightsList& l, uint16_t v) { put16(l.bytes + 540, v); }

// Each rights half of the four pairs and of every entry.
template <typename F>
void eachHalfPair(PkoxRightsList& l, F f) {
    for (int n = 1; n <= 4; ++n) f(pair(l, n));
    for (size_t i = 0; i < kMaxEntries; ++i) f(entry(l, i));
}

uint16_t kindCode(uint16_t kind) {
    uint8_t low = static_cast<uint8_t>(kind);
    uint8_t code = low == 0 ? 1 : low == 1 ? 3 : 2;
    return static_cast<uint16_t>((kind & 0xFF00) | code);
}

uint16_t reportedKind(const PkoxRightsList& l) {
    switch (get16(l.bytes + 156) & 0x0E) {
    case 2: return 0;
    case 4: return 1;
    case 8: return 2;
    default: return 3;
    }
}

void clearFailed(PkoxRightsList& l) {
    std::memset(l.bytes, 0, sizeof l.bytes);
    put16(l.bytes + 0, 3);
    put16(l.bytes + 2, 3);
}

char driveOf(const char* full) { return full[0]; }

// The directory of a file's path: the part before the last backslash, a
// backslash right after the colon kept.
void cutToDirectory(char* full) {
    char* last = std::strrchr(full, '\\');
    if (!last) return;
    if (last == full + 2) last[1] = 0;
    else *last = 0;
}

// The path sent: the full path after its drive letter and colon.
const char* wirePath(const char* full) { return full + 2; }

// A copy of a text with ordinal 200's conversion, for an outgoing message.
void outgoingName(const char* text, char* copy) {
    pkoxCopyOut(copy, 64, text);
    pko::PkoConvertText200(copy);
}

// The list as it goes in a format 1 block, its names converted.
std::string listBlock(const PkoxRightsList& l) {
    PkoxRightsList c = l;
    outgoingName(reinterpret_cast<const char*>(l.bytes + 4), reinterpret_cast<char*>(c.bytes + 4));
    outgoingName(reinterpret_cast<const char*>(l.bytes + 68), reinterpret_cast<char*>(c.bytes + 68));
    uint16_t n = count(l);
    for (size_t i = 0; i < n; ++i)
        outgoingName(reinterpret_cast<const char*>(entry(c, i) + 10), reinterpret_cast<char*>(entry(c, i) + 10));
    std::string b(reinterpret_cast<const char*>(c.bytes + 4), kListHead);
    b += static_cast<char>(n);
    b.append(reinterpret_cast<const char*>(c.bytes + kEntries), kEntrySize * n);
    return b;
}

// The three reply words of sub-functions 4 and 6.
uint16_t wordsResult(uint16_t exchange, const SmbMessage& reply, PkoxRightsList& l) {
    if (exchange) return exchange;
    uint16_t high = smbWord(reply, 1) >> 8;
    uint16_t status = high ? high : smbWord(reply, 0);
    if (status) setStatusWord(l, static_cast<uint16_t>(smbWord(reply, 2) + 1));
    return status;
}

// Sub-function 3 into the caller's list.
uint16_t readList(const char* full, uint16_t kind, PkoxRightsList& l) {
    SmbMessage request, reply;
    smbInit(request, 255, 3, 1);
    smbPutWord(request, 0, kindCode(kind));
    smbPutAsciiString(request, wirePath(full));
    uint16_t status = smbExchange(driveOf(full), &request, &reply, 0, kListDataMax + 3, 0);
    if (status == 0) {
        size_t n = 0;
        const uint8_t* data = smbData(reply, n);
        status = fsvReadListBlock(data, n, kind, l);
    } else {
        clearFailed(l);
        put16(l.bytes + 0, 3);
    }
    setStatusWord(l, 0);
    return status;
}

uint16_t fullPathOrStatus(const char* path, char* full) {
    if (!path) return PKOX_E_BAD_PATH;
    return fsvFullPath(path, full);
}

}  // namespace

uint32_t fsvRightsOfOldFlags(uint16_t f) {
    // Each later test looks at the rights built so far.
    uint32_t r = 0;
    if (f & 4) r = 0x22;
    if (f & 1) r |= 1;
    if (f & 2) r |= 2;
    if (r & 2) r |= 9;
    if (r & 1) r |= 0x10;
    if (r) r |= 4;
    return r;
}

uint16_t fsvOldFlagsOfRights(uint32_t rights) {
    uint16_t f = 0;
    if (rights & 0x20) f |= 4;
    if (rights & 0x11) f |= 1;
    if (rights & 2) f |= 2;
    return f;
}

uint16_t fsvReadListBlock(const uint8_t* data, size_t size, uint16_t kind, PkoxRightsList& l) {
    bool ok = data && size >= 3 && data[0] == 1;
    size_t n = ok ? get16(data + 1) : 0;
    ok = ok && n >= kListHead && n <= size - 3;
    size_t cnt = ok && n > kListHead ? data[3 + kListHead] : 0;
    // No count byte, a count above five, or a length that is not the count's.
    ok = ok && n != kListHead && cnt <= kMaxEntries && n - 165 >= kEntrySize * cnt && n == 165 + kEntrySize * cnt;
    if (!ok) {
        clearFailed(l);
        return PKOX_E_BAD_RIGHTS_DATA;
    }
    std::memset(l.bytes, 0, sizeof l.bytes);
    put16(l.bytes, kind);
    std::memcpy(l.bytes + 4, data + 3, kListHead);
    put16(l.bytes + 168, static_cast<uint16_t>(cnt));
    std::memcpy(l.bytes + kEntries, data + 3 + kListHead + 1, kEntrySize * cnt);
    // Names as they came, terminated within their fields, then converted.
    auto name = [&](uint8_t* p) {
        p[63] = 0;
        pko::PkoConvertText198(reinterpret_cast<char*>(p));
    };
    name(l.bytes + 4);
    name(l.bytes + 68);
    for (size_t i = 0; i < cnt; ++i) name(entry(l, i) + 10);
    put16(l.bytes + 2, reportedKind(l));
    return 0;
}

uint16_t fsvFullPath(const char* path, char* out) {
    if (!path || strnlen(path, PKOX_PATH_SIZE) >= PKOX_PATH_SIZE) return PKOX_E_BAD_PATH;
    char buffer[PKOX_PATH_SIZE];
    if (dos::truename(path, buffer, sizeof buffer)) return PKOX_E_BAD_PATH;
    std::memcpy(out, buffer, std::strlen(buffer) + 1);
    return 0;
}

bool fsvIsDirectory(const char* path) {
    uint16_t attributes = 0;
    return dos::getAttributes(path, &attributes) == 0 && (attributes & 0x10);
}

uint16_t fsvGetServiceRevision(uint8_t drive) {
    uint32_t r = dosint::GlobalDosAlloc(5);
    if (!r) return 0;
    uint16_t segment = static_cast<uint16_t>(r >> 16);
    uint8_t* b = dosint::realSpan(segment, 0, 5);
    b[0] = 11;
    b[1] = 0;
    b[2] = drive;
    b[3] = b[4] = 0;
    uint16_t revision = smbNetRequest(0, 4, segment, 0) ? 0 : get16(dosint::realSpan(segment, 0, 5) + 3);
    dosint::GlobalDosFree(static_cast<uint16_t>(r));
    return revision;
}

bool fsvIsNewFileService(const char* path) {
    if (!path || !path[0]) return false;
    int letter = std::toupper(static_cast<unsigned char>(path[0]));
    if (letter < 'A' || letter > 'Z') return false;
    return fsvGetServiceRevision(static_cast<uint8_t>(letter - 'A' + 1)) >= 50;
}

bool fsvNetworkVersionOk() {
    // Asked anew every time, whatever interrupt was kept.
    uint8_t n = smbFindNetInterrupt();
    if (!n || n > 0x66) return false;
    uint32_t r = dosint::GlobalDosAlloc(4);
    if (!r) return false;
    uint16_t segment = static_cast<uint16_t>(r >> 16);
    put32(dosint::realSpan(segment, 0, 4), 0);
    dosint::RealRegs regs;
    regs.eax = 0x0700;
    regs.es = segment;
    regs.edx = 0;
    dosint::intCall(n, regs);
    uint32_t version = get32(dosint::realSpan(segment, 0, 4));
    dosint::GlobalDosFree(static_cast<uint16_t>(r));
    return version > 50099;
}

uint16_t fsvGetRightsList(const char* path, uint16_t kind, PkoxRightsList& l) {
    setStatusWord(l, 0);
    if (!fsvNetworkVersionOk()) return PKOX_E_NETWORK_TOO_OLD;
    if ((kind & 0xFF) > 2) return PKOX_E_BAD_PATH;
    char full[PKOX_PATH_SIZE];
    if (uint16_t r = fullPathOrStatus(path, full)) return r;
    bool directory = fsvIsDirectory(full);
    if (fsvIsNewFileService(full)) {
        uint16_t status = readList(full, kind, l);
        if (status == 0 && !directory) {
            // A file's rights are its file halves, handed out as directory halves.
            eachHalfPair(l, [](uint8_t* p) {
                put32(p, get32(p + 4));
                put32(p + 4, 0);
            });
        }
        return status;
    }
    if (!directory) cutToDirectory(full);
    SmbMessage request, reply;
    smbInit(request, 255, 1, 0);
    smbPutAsciiString(request, wirePath(full));
    uint16_t status = smbExchange(driveOf(full), &request, &reply, 0, kOldDataMax, 0);
    if (status) return status;
    size_t n = 0;
    const uint8_t* data = smbData(reply, n);
    if (!data || n % kOldEntrySize || n / kOldEntrySize > kMaxEntries) {
        clearFailed(l);
        return PKOX_E_BAD_RIGHTS_DATA;
    }
    std::memset(l.bytes, 0, sizeof l.bytes);
    put32(pair(l, 4), 0x3F);
    put32(pair(l, 4) + 4, 0x3F);
    uint16_t cnt = static_cast<uint16_t>(n / kOldEntrySize);
    put16(l.bytes + 168, cnt);
    for (size_t i = 0; i < cnt; ++i) {
        const uint8_t* old = data + kOldEntrySize * i;
        uint8_t* e = entry(l, i);
        uint32_t rights = fsvRightsOfOldFlags(get16(old + 64));
        put32(e, rights);
        put32(e + 4, rights);
        std::memcpy(e + 10, old, 63);
        e[10 + 63] = 0;
    }
    return 0;
}

uint16_t fsvSetRightsList(const char* path, PkoxRightsList& l) {
    setStatusWord(l, 0);
    if (!fsvNetworkVersionOk()) return PKOX_E_NETWORK_TOO_OLD;
    uint16_t kind = get16(l.bytes);
    if (count(l) > kMaxEntries || (kind & 0xFF) > 2 || get16(l.bytes + 2) > 2) return PKOX_E_BAD_PATH;
    char full[PKOX_PATH_SIZE];
    if (uint16_t r = fullPathOrStatus(path, full)) return r;
    bool directory = fsvIsDirectory(full);
    if (fsvIsNewFileService(full)) {
        if (get16(l.bytes + 158) > 7) return PKOX_E_BAD_PATH;
        for (size_t i = 0; i < count(l); ++i) {
            uint16_t type = get16(entry(l, i) + 8);
            if (type != 1 && type != 2 && type != 4 && type != 8) return PKOX_E_BAD_PATH;
        }
        // A file takes the directory halves as its file rights; the
        // caller's list is sent as it is otherwise.
        PkoxRightsList work = l;
        if (!directory) eachHalfPair(work, [](uint8_t* p) { put32(p + 4, get32(p)); });
        std::string block = listBlock(work);
        SmbMessage request, reply;
        smbInit(request, 255, 4, 1);
        smbPutWord(request, 0, kindCode(kind));
        smbPutAsciiString(request, wirePath(full));
        smbPutDataBlock(request, block.data(), static_cast<uint16_t>(block.size()));
        uint16_t status = wordsResult(smbExchange(driveOf(full), &request, &reply, 3, 0, 0), reply, l);
        if (status == 0) put16(l.bytes + 2, kind);
        return status;
    }
    if (!directory) return PKOX_E_OLD_SERVICE_FILE;
    SmbMessage request, reply;
    smbInit(request, 255, 2, 0);
    smbPutAsciiString(request, wirePath(full));
    for (size_t i = 0; i < count(l); ++i) {
        uint8_t* e = entry(l, i);
        char name[64];
        pkoxCopyOut(name, sizeof name, reinterpret_cast<const char*>(e + 10));
        smbPutAsciiString(request, name);
        uint8_t flags[2];
        put16(flags, fsvOldFlagsOfRights(get32(e) | get32(e + 4)));
        smbPutData(request, flags, 2);
    }
    return smbExchange(driveOf(full), &request, &reply, 0, 0, 0);
}

uint16_t fsvDuplicateRightsList(const char* source, const char* target) {
    char from[PKOX_PATH_SIZE], to[PKOX_PATH_SIZE];
    if (uint16_t r = fullPathOrStatus(source, from)) return r;
    if (uint16_t r = fullPathOrStatus(target, to)) return r;
    // Refused before anything is asked of the network.
    if (std::toupper(static_cast<unsigned char>(from[0])) != std::toupper(static_cast<unsigned char>(to[0])))
        return PKOX_E_OTHER_DRIVE;
    if (!fsvNetworkVersionOk()) return PKOX_E_NETWORK_TOO_OLD;
    if (!fsvIsNewFileService(from)) {
        PkoxRightsList work{};
        if (uint16_t r = fsvGetRightsList(from, 0, work)) return r;
        return fsvSetRightsList(to, work);
    }
    bool fromDirectory = fsvIsDirectory(from);
    if (!fromDirectory && fsvIsDirectory(to)) return PKOX_E_OTHER_DRIVE;
    SmbMessage request, reply;
    smbInit(request, 255, 7, 0);
    smbPutAsciiString(request, wirePath(from));
    smbPutAsciiString(request, wirePath(to));
    return smbExchange(driveOf(from), &request, &reply, 0, 0, 0);
}

uint16_t fsvGetUserRights(const char* userName, const char* path, uint16_t kind, uint32_t& rights) {
    rights = 0;
    // The name travels in a 64-byte field: a longer one is refused, not cut.
    if (!userName || strnlen(userName, 64) >= 64) return userName ? PKOX_E_TOO_LONG : PKOX_E_NAME_NULL;
    if (!fsvNetworkVersionOk()) return PKOX_E_NETWORK_TOO_OLD;
    if ((kind & 0xFF) > 2) return PKOX_E_BAD_PATH;
    char full[PKOX_PATH_SIZE];
    if (uint16_t r = fullPathOrStatus(path, full)) return r;
    if (!fsvIsNewFileService(full)) return PKOX_E_NETWORK_TOO_OLD;
    PkoxRightsList l{};
    if (uint16_t r = readList(full, kind, l)) return r;
    char user[64];
    outgoingName(userName, user);
    std::string block = listBlock(l);
    SmbMessage request, reply;
    smbInit(request, 255, 6, 1);
    smbPutWord(request, 0, kindCode(kind));
    smbPutAsciiString(request, user);
    smbPutDataBlock(request, block.data(), static_cast<uint16_t>(block.size()));
    // A failure here is the answer: the rights stay 0.
    if (uint16_t r = wordsResult(smbExchange(driveOf(full), &request, &reply, 3, 0, 0), reply, l)) return r;
    uint16_t k = static_cast<uint16_t>(smbWord(reply, 2) + 1);
    const uint8_t* element = nullptr;
    if (k >= 1 && k <= 3) element = pair(l, k);
    else if (k >= 4 && static_cast<size_t>(k - 4) < count(l)) element = entry(l, k - 4);
    if (!element) return 0;
    rights = fsvIsDirectory(full) ? get32(element) : get32(element + 4);
    return 0;
}

// ------------------------------------------------------------ exports

namespace {

// The caller's path, copied and converted for the network.
struct PathCopy {
    char text[PKOX_PATH_SIZE + 1];
    uint16_t status = 0;
    PathCopy(const char* path, bool upper) {
        text[0] = 0;
        if (!path || strnlen(path, PKOX_PATH_SIZE) >= PKOX_PATH_SIZE) {
            status = PKOX_E_BAD_PATH;
            return;
        }
        if (pkoxAllocationFails()) {
            status = PKOX_E_NO_MEMORY;
            return;
        }
        std::memcpy(text, path, std::strlen(path) + 1);
        pko::PkoConvertText198(text);
        if (upper)
            for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
};

}  // namespace

extern "C" PkoxStatus PKOGETACCESSRIGHTSLIST(const char* path, uint16_t kind, PkoxRightsList* list) {
    if (!list) return PKOX_E_BAD_PATH;
    PathCopy p(path, false);
    if (p.status) return p.status;
    return fsvGetRightsList(p.text, kind, *list);
}

extern "C" PkoxStatus PKOSETACCESSRIGHTSLIST(const char* path, PkoxRightsList* list) {
    if (!list) return PKOX_E_BAD_PATH;
    PathCopy p(path, false);
    if (p.status) return p.status;
    return fsvSetRightsList(p.text, *list);
}

extern "C" PkoxStatus PKODUPLICATEACCESSRIGHTSLIST(const char* source, const char* target) {
    PathCopy from(source, true);
    if (from.status) return from.status;
    PathCopy to(target, true);
    if (to.status) return to.status;
    return fsvDuplicateRightsList(from.text, to.text);
}

extern "C" PkoxStatus PKOGETUSERACCESSRIGHTS(const char* userName, const char* path, uint16_t kind,
                                             uint32_t* rights) {
    if (!rights || !userName) return PKOX_E_NAME_NULL;
    PathCopy p(path, false);
    if (p.status) return p.status;
    return fsvGetUserRights(userName, p.text, kind, *rights);
}

// The second names of the three entries.
extern "C" PkoxStatus PKOGETACCESSRIGHTSLISTXLATE(const char* path, uint16_t kind, PkoxRightsList* list)
    __attribute__((alias("PKOGETACCESSRIGHTSLIST")));
extern "C" PkoxStatus PKOSETACCESSRIGHTSLISTXLATE(const char* path, PkoxRightsList* list)
    __attribute__((alias("PKOSETACCESSRIGHTSLIST")));
extern "C" PkoxStatus PKOGETUSERACCESSRIGHTSXLATE(const char* userName, const char* path, uint16_t kind,
                                                  uint32_t* rights) __attribute__((alias("PKOGETUSERACCESSRIGHTS")));
