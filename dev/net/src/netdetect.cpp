// Network detection, user identity, drive mappings and NetWare file owners.

#include <cctype>
#include <cstring>
#include <string>

#include "dpmi.h"
#include "modreg.h"
#include "netint.h"
#include "nw.h"
#include "realmode.h"
#ifdef OMAIL_HAVE_LOG
#include "log.h"
#endif

namespace {

// Read where OMAIL_HAVE_LOG is defined; maybe_unused keeps other builds free of a warning.
[[maybe_unused]] const char kSrc[] = "\\dev\\net\\src\\netdetect.cpp";

// An owner that cannot be read or set is recorded, not shown.
StatusCode recorded(int line, StatusCode status) {
#ifdef OMAIL_HAVE_LOG
    // The line is the __LINE__ of the failing return, which tells apart failures that share one
    // status.
    logErrorAt(kSrc, line)(status, nullptr);
#else
    (void)line;
#endif
    return status;
}

constexpr uint16_t kVendorCharset = 8859;
// A redirector that never ends its list would keep us here for good.
constexpr uint16_t kMaxRedirections = 1024;

// Detection results and the held directory context, shared by the functions below. The name arrays
// also fix where a long name is cut, so a later reading must use the same sizes to compare equal.
struct State {
    NetSeams seams;
    uint16_t kinds = 0;
    bool detected = false;
    uint8_t vendorInterrupt = 0;
    char vendorName[64] = "";
    char netwareName[48] = "";
    char lanManName[21] = "";
    uint32_t dsContext = 0;
    bool dsHeld = false;
};

// A function-local static is built on first use, so the state is ready even for a call made during
// another file's static initialization.
State& st() {
    static State s;
    return s;
}

// With no seam set, the code 2 makes netGetUserNameForPath use the vendor name whatever the path,
// and makes netSetDriverKind choose kNetVendor.
int defaultPlatformCode() { return 2; }
uint16_t defaultKbCodePage() { return 850; }
// Reports success and leaves the text alone, so names pass through unconverted until a translate
// seam is set.
StatusCode defaultTranslate(uint16_t, uint16_t, char*) { return kStatusOk; }

// The cast to unsigned char matters for accented letters: toupper is undefined for a negative char
// value.
char upperLetter(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool isSep(char c) { return c == '\\' || c == '/'; }

// The loop stops at the shorter string's end, and the last comparison then requires both to end
// there. "BOB" against "Bobby" stops with NUL against 'b' and is unequal.
bool sameIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// The vendor network's interrupt: the one the transport found, else the
// multiplex interrupt's answer.
bool vendorInterrupt() {
    State& s = st();
    uint8_t n = dpmiNetInterrupt();
    if (!n) {
        RealModeRegs r;
        r.ax = 0xD701;
        r.bx = 0;
        dpmiRealInt(0x2F, &r, &r);
        // A BX above 0xFF cannot be an interrupt number and becomes 0, which the range test below
        // rejects along with other values outside 0x60 to 0x66. A rejected value leaves the stored
        // interrupt as it was.
        n = r.bx <= 0xFF ? static_cast<uint8_t>(r.bx) : 0;
    }
    if (n < 0x60 || n > 0x66) return false;
    s.vendorInterrupt = n;
    return true;
}

// The client library, loaded for one call and freed after it.
struct PkoLibrary {
    uint16_t handle = 0;
    PkoLibrary() {
        uint16_t h = modreg::LoadLibrary("PKOAPI.DLL");
        // Values up to 32 are treated as load failures and leave handle at 0, so entry returns
        // null and the destructor frees nothing.
        if (h > 32) handle = h;
        if (handle) {
            // PkoDone is optional: a library without it still serves its other entries.
            if (auto done = reinterpret_cast<PkoDoneFn>(modreg::GetProcAddress(handle, "PkoDone"))) done();
        }
    }
    ~PkoLibrary() {
        if (handle) modreg::FreeLibrary(handle);
    }
    // A copy would free the same handle a second time.
    PkoLibrary(const PkoLibrary&) = delete;
    PkoLibrary& operator=(const PkoLibrary&) = delete;
    // The pointer is good only while this object lives, because the destructor frees the library
    // behind it.
    void* entry(const char* name) const { return handle ? modreg::GetProcAddress(handle, name) : nullptr; }
};

// DOS function 19h answers 0 for A and 2 for C, the same numbering that nwGetDriveInfo is given
// below.
uint8_t currentDrive() {
    dosint::RealRegs r;
    r.eax = 0x1900;
    dosint::intCall(0x21, r);
    return dosint::lob(r.eax);
}

// Swaps the preferred NetWare connection for the time of one operation.
struct PreferredConnection {
    uint8_t previous;
    // The old connection is read in the initializer, before the body switches to the new one. The
    // destructor puts it back whichever return the operation takes.
    explicit PreferredConnection(uint8_t connection) : previous(nwGetPreferredConnection()) {
        nwSetPreferredConnection(connection);
    }
    ~PreferredConnection() { nwSetPreferredConnection(previous); }
    PreferredConnection(const PreferredConnection&) = delete;
    PreferredConnection& operator=(const PreferredConnection&) = delete;
};

}  // namespace

namespace netint {

// A seam set through netSetSeams wins over the default. The choice is made at each call, so new
// seams take effect at once.
int platformCode() { return (st().seams.platformCode ? st().seams.platformCode : defaultPlatformCode)(); }
uint16_t kbCodePage() { return (st().seams.kbCodePage ? st().seams.kbCodePage : defaultKbCodePage)(); }
StatusCode translate(uint16_t from, uint16_t to, char* text) {
    return (st().seams.translate ? st().seams.translate : defaultTranslate)(from, to, text);
}

// Copies at most size - 1 characters and ends the result with a NUL: with size 4, "ALICE" becomes
// "ALI". A null or empty buffer is left alone, which lets callers pass null for results they don't
// want. memmove permits text and out to overlap.
void copyCut(char* out, size_t size, const char* text, size_t len) {
    if (!out || size == 0) return;
    size_t n = len < size - 1 ? len : size - 1;
    if (n) std::memmove(out, text, n);
    out[n] = '\0';
}

// Forgets a held directory context without freeing it, so nwDsRelease has to run first. The seams
// are kept.
void resetDetection() {
    NetSeams keep = st().seams;
    st() = State{};
    st().seams = keep;
}

}  // namespace netint

using netint::copyCut;

void netSetSeams(const NetSeams& seams) { st().seams = seams; }

void netResetForTest() {
    // This comes first because it needs dsHeld and dsContext, which the next call clears, and the
    // NetWare entries, which the last call unbinds.
    nwDsRelease();
    netint::resetDetection();
    netint::resetBindings();
}

// ---- detection -------------------------------------------------------------------------

void netDetect() {
    State& s = st();
    if (s.detected) return;
    // Set before probing, so a run that finds no network is not repeated either.
    s.detected = true;
    // Drops bits that netSetDriverKind set earlier, so such a bit lasts only if it is set after
    // the first detection.
    s.kinds = 0;
    // Code 8 settles the kind without probing, and the stored names stay empty.
    if (netint::platformCode() == 8) {
        s.kinds = kNetType8;
        return;
    }
    // A network counts as present when its user name can be read, and several bits may be set
    // together. The names stay in the state for netGetUserNameForPath and netUserNamesUnchanged.
    if (netGetPkoUserName(s.vendorName, sizeof s.vendorName)) s.kinds |= kNetVendor;
    if (nwShellPresent() && nwGetUserName(nullptr, s.netwareName, sizeof s.netwareName)) s.kinds |= kNetNetWare;
    if (netLmGetUserName(s.lanManName, sizeof s.lanManName)) s.kinds |= kNetLanManager;
}

// Does not start detection: before netDetect the result holds just what netSetDriverKind has set.
uint16_t netGetKinds() { return st().kinds; }

// Setting returns the bit, clearing returns the mask that was applied. For a code other than 0, 2
// or 8 the bit is 0, so nothing changes and the results are 0 and 0xFFFF.
uint16_t netSetDriverKind(bool set) {
    int code = netint::platformCode();
    uint16_t bit = code == 8 ? kNetType8 : code == 0 ? kNetNetWare : code == 2 ? kNetVendor : 0;
    if (set) {
        st().kinds |= bit;
        return bit;
    }
    st().kinds &= static_cast<uint16_t>(~bit);
    return static_cast<uint16_t>(~bit);
}

// Reads the names again and compares them with those saved by netDetect. A failed reading counts
// as an empty name, so a login that has appeared or gone shows as a change. The sizes passed are
// those of the saved arrays, so a long name is cut at the same place both times.
bool netUserNamesUnchanged() {
    State& s = st();
    char now[64] = "";
    if (!netGetPkoUserName(now, sizeof now)) now[0] = '\0';
    if (!sameIgnoringCase(now, s.vendorName)) return false;
    now[0] = '\0';
    // Without a shell there is no NetWare name to read.
    if (nwShellPresent() && !nwGetUserName(nullptr, now, sizeof s.netwareName)) now[0] = '\0';
    if (!sameIgnoringCase(now, s.netwareName)) return false;
    now[0] = '\0';
    if (!netLmGetUserName(now, sizeof s.lanManName)) now[0] = '\0';
    return sameIgnoringCase(now, s.lanManName);
}

// ---- vendor network ---------------------------------------------------------------------

bool netGetPkoUserName(char* buffer, size_t size) {
    if (!buffer || size == 0 || !vendorInterrupt()) return false;
    PkoLibrary lib;
    auto fn = reinterpret_cast<decltype(&pko::PkoGetUserName)>(lib.entry("PkoGetUserName"));
    if (!fn) return false;
    std::string name;
    if (fn(name) != 0 || name.empty()) return false;
    // strlen stops at the first NUL, so anything the string holds after one is dropped. The name
    // may then be empty, which the return below reports as failure.
    copyCut(buffer, size, name.c_str(), std::strlen(name.c_str()));
    return buffer[0] != '\0';
}

bool netGetPkoDriveMapping(char drive) {
    char letter = upperLetter(drive);
    if (letter < 'A' || letter > 'Z' || !vendorInterrupt()) return false;
    PkoLibrary lib;
    auto fn = reinterpret_cast<PkoGetDriveMappingFn>(lib.entry("PkoGetDriveMapping"));
    if (!fn) return false;
    char buffers[260] = {};
    // The library counts drives from 1, so 'C' is passed as 3. The buffer gives 130 bytes each to
    // path and server; their text is dropped, since the status alone answers the question.
    return fn(static_cast<uint16_t>(letter - 'A' + 1), buffers, buffers + 130) == 0;
}

// ---- NetWare ----------------------------------------------------------------------------

bool nwShellPresent() {
    if (nwGetLockMode() > 1) return false;
    // A low lock mode by itself does not show that a shell is there, so 1 is written and must read
    // back. The mode stays at 1 afterwards.
    nwSetLockMode(1);
    return nwGetLockMode() == 1;
}

bool nwGetUserName(const char* path, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    uint8_t connection = 0;
    int drive = -1;
    // A drive letter selects that drive. Something like "1:" is no letter and falls through to the
    // current drive.
    if (path && path[0] && path[1] == ':') {
        char letter = upperLetter(path[0]);
        if (letter >= 'A' && letter <= 'Z') drive = letter - 'A';
    } else if (path) {
        const char* colon = std::strchr(path, ':');
        // Requires two or more characters before the colon. From "FS1/SYS:DIR" the text "FS1/SYS"
        // is taken and then cut to "FS1". If that server has no connection, the current drive is
        // tried instead.
        if (colon && colon > path + 1) {
            size_t n = std::min<size_t>(static_cast<size_t>(colon - path), 128);
            std::string server(path, n);
            size_t cut = server.find_first_of("\\/");
            if (cut != std::string::npos) server.resize(cut);
            if (nwConnectionOfServer(server.c_str(), &connection) != 0) connection = 0;
        }
    }
    if (!connection) {
        uint8_t d = drive >= 0 ? static_cast<uint8_t>(drive) : currentDrive();
        uint8_t flags = nwGetDriveInfo(d, &connection, nullptr);
        // A drive that is neither permanently nor temporarily mapped is not a NetWare drive, so
        // its connection number is discarded.
        if (!(flags & (kNwDrivePermanent | kNwDriveTemporary))) connection = 0;
    }
    if (!connection) return false;
    // The switch must come before the two queries below, so that they go to the server chosen from
    // the path. The old connection returns when the function ends.
    PreferredConnection use(connection);
    uint16_t number = static_cast<uint16_t>(nwGetConnectionNumber() & 0xFF);
    char name[kNwNameSize] = "";
    uint16_t type = 0;
    uint32_t id = 0;
    // Object type 1 is a user; another kind of object on the connection gives no name.
    if (nwGetConnectionInfo(number, name, &type, &id, nullptr) != 0 || type != 1) return false;
    copyCut(buffer, size, name);
    return true;
}

// Returns a pointer into path itself, so the result lives as long as the caller's string. A null
// result leaves both outputs untouched, and either output may be null.
const char* nwResolvePath(const char* path, uint8_t* connection, uint8_t* dirHandle) {
    if (!path || !path[0]) return nullptr;
    if (netIsServerPath(path)) {
        char server[kNwNameSize];
        const char* rest = netSplitServer(path, server, sizeof server);
        uint8_t id = 0;
        if (!rest || nwConnectionOfServer(server, &id) != 0) return nullptr;
        if (connection) *connection = id;
        // Handle 0 goes with a rest that still names its volume, such as "SYS:DIR" from
        // "FS1/SYS:DIR".
        if (dirHandle) *dirHandle = 0;
        return rest;
    }
    if (path[1] == ':') {
        char letter = upperLetter(path[0]);
        if (letter < 'A' || letter > 'Z') return nullptr;
        uint8_t id = 0, handle = 0;
        uint8_t flags = nwGetDriveInfo(static_cast<uint8_t>(letter - 'A'), &id, &handle);
        if (!(flags & (kNwDrivePermanent | kNwDriveTemporary))) return nullptr;
        if (connection) *connection = id;
        if (dirHandle) *dirHandle = handle;
        // The rest, such as "\DOC" from "F:\DOC", belongs with the directory handle of the mapped
        // drive, so the two must be used together.
        return path + 2;
    }
    return nullptr;
}

// ---- LAN Manager ------------------------------------------------------------------------

bool netLmGetUserName(char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    dosint::RealRegs probe;
    dosint::intCall(0x2A, probe);
    // Interrupt 2Ah with AH 0 is the network installation check; AH still 0 means no such network,
    // and the call below is not tried.
    if (dosint::hib(probe.eax) == 0) return false;
    uint8_t* area = dpmiRequestArea();
    if (!area) return false;
    std::memset(area, 0, kDosRequestSize);
    RealModeRegs r;
    r.ax = 0x5F44;
    r.bx = 10;
    r.cx = kDosRequestSize;
    r.es = dpmiBufferSegment();
    r.di = 0;
    if (dpmiRealInt(0x21, &r, &r) & dosint::kCarry) return false;
    // Bytes 4 to 7 hold a real-mode far pointer, low byte first: 34 12 00 20 is offset 0x1234 in
    // segment 0x2000. It has to be mapped before the name can be read.
    uint16_t offset = static_cast<uint16_t>(area[4] | (area[5] << 8));
    uint16_t segment = static_cast<uint16_t>(area[6] | (area[7] << 8));
    uint32_t name = 0;
    if (dpmiMapReal(offset, segment, &name)) return false;
    size_t n = 0;
    // Reads one byte at a time, checking access for each, and keeps room for the NUL. The cap at
    // 0xFFFF keeps the added offset within 16 bits.
    while (n + 1 < size) {
        const uint8_t* c = dpmiFarSpan(name + static_cast<uint32_t>(n), 1);
        if (!c || !*c) break;
        buffer[n++] = static_cast<char>(*c);
        if (n == 0xFFFF) break;
    }
    buffer[n] = '\0';
    // The mapping is given back on this path whether or not a name was found. If that fails, the
    // name is dropped too.
    if (dpmiFreeSel(name) != 0) {
        buffer[0] = '\0';
        return false;
    }
    return n > 0;
}

bool netLmIsRedirectedDrive(char drive) {
    uint8_t* area = dpmiRequestArea();
    if (!area) return false;
    // The string "X:" sits at offset 12, right behind a 12-byte block. Bytes 0 to 3 of the block
    // are a far pointer to it, offset 12 and then the buffer's segment; the other eight are zero.
    area[12] = static_cast<uint8_t>(drive);
    area[13] = ':';
    area[14] = 0;
    std::memset(area + 4, 0, 8);
    uint16_t seg = dpmiBufferSegment();
    area[0] = 12;
    area[1] = 0;
    area[2] = static_cast<uint8_t>(seg);
    area[3] = static_cast<uint8_t>(seg >> 8);
    RealModeRegs r;
    r.ax = 0x5F49;
    r.ds = seg;
    r.dx = 12;
    if (!(dpmiRealInt(0x21, &r, &r) & dosint::kCarry)) return true;
    return r.ax == 2123;  // buffer too small: the drive is there
}

// ---- paths ------------------------------------------------------------------------------

bool netIsUncPath(const char* path) { return path && isSep(path[0]) && isSep(path[1]); }

// A colon anywhere but in second place counts: "FS1/SYS:" qualifies and "F:\DOC" does not. This is
// a loose test; netSplitServer also requires a separator before the colon.
bool netIsServerPath(const char* path) {
    if (!path) return false;
    const char* colon = std::strchr(path, ':');
    return colon && colon != path + 1;
}

// Keeps the leading backslashes: "\\SRV\SHARE" gives "\\SRV". Without a further backslash the
// whole text is taken.
bool netUncServer(const char* path, char* buffer, size_t size) {
    if (!path || path[0] != '\\' || path[1] != '\\') return false;
    const char* end = std::strchr(path + 2, '\\');
    size_t n = end ? static_cast<size_t>(end - path) : std::strlen(path);
    copyCut(buffer, size, path, n);
    return true;
}

// "FS1/SYS:DIR" puts "FS1" in the buffer and returns a pointer to "SYS:DIR" inside path. A path
// with no separator before the colon, or with nothing before the separator, gives null.
const char* netSplitServer(const char* path, char* buffer, size_t size) {
    if (!path) return nullptr;
    const char* colon = std::strchr(path, ':');
    const char* sep = std::strpbrk(path, "\\/");
    if (!colon || !sep || sep > colon || sep == path) return nullptr;
    copyCut(buffer, size, path, static_cast<size_t>(sep - path));
    return sep + 1;
}

// Edits the text in place, also when the result is false. "\\FS1\SYS\DIR" becomes "FS1\SYS:DIR",
// and "\\FS1\SYS" becomes "FS1\SYS:\". A null server skips the split, so then only the prefix is
// checked.
bool netUncToNetWare(char* path, char* server, size_t serverSize) {
    if (!path || path[0] != '\\' || path[1] != '\\') return false;
    size_t len = std::strlen(path);
    std::memmove(path, path + 2, len - 1);  // with the NUL
    char* sep = std::strchr(path, '\\');
    char* volumeEnd = sep ? std::strchr(sep + 1, '\\') : nullptr;
    if (volumeEnd) {
        *volumeEnd = ':';
    } else {
        // Two characters fit: two were dropped in front.
        std::strcat(path, ":\\");
    }
    if (!server) return true;
    return netSplitServer(path, server, serverSize) != nullptr;
}

// "ann@host" gives "ann"; text without an at sign is copied whole, and null gives an empty string.
void netUserPart(const char* text, char* buffer, size_t size) {
    if (!text) text = "";
    const char* at = std::strchr(text, '@');
    copyCut(buffer, size, text, at ? static_cast<size_t>(at - text) : std::strlen(text));
}

// ---- drives and paths -------------------------------------------------------------------

uint16_t netGetDriveNetPath(char drive, char* netPath, size_t netPathSize, char* server, size_t serverSize) {
    char letter = upperLetter(drive);
    if (letter < 'A' || letter > 'Z') return 0;
    dosint::RealRegs ioctl;
    ioctl.eax = 0x4409;
    ioctl.ebx = static_cast<uint8_t>(letter - 'A' + 1);
    dosint::intCall(0x21, ioctl);
    // Bit 12 of DX from DOS function 4409h marks a remote drive. A local or invalid drive ends
    // here, before the redirection list is walked.
    if ((ioctl.flags & dosint::kCarry) || !(dosint::lo(ioctl.edx) & 0x1000)) return 0;

    char path[260] = "";
    uint8_t* local = dpmiReplyArea();
    uint8_t* remote = dpmiRequestArea();
    if (local && remote) {
        // DOS returns one redirection per index and sets carry past the last. The device name
        // arrives in the reply area, the network name in the request area.
        for (uint16_t index = 0; index < kMaxRedirections; ++index) {
            RealModeRegs r;
            r.ax = 0x5F02;
            r.bx = index;
            r.ds = dpmiBufferSegment();
            r.si = kDosReplyOffset;
            r.es = dpmiBufferSegment();
            r.di = 0;
            if (dpmiRealInt(0x21, &r, &r) & dosint::kCarry) break;
            if (upperLetter(static_cast<char>(local[0])) == letter && local[1] == ':' && local[2] == 0) {
                size_t n = strnlen(reinterpret_cast<const char*>(remote), 127);
                // The name is copied out now because the LAN Manager test below builds its own
                // request in the same area.
                copyCut(path, 128, reinterpret_cast<const char*>(remote), n);
                break;
            }
        }
    }

    State& s = st();
    uint16_t kind = 0;
    char serverName[260] = "";
    // The first network that claims the drive wins. The vendor test needs no path, while the other
    // two need one that starts with two backslashes, so a drive missing from the list can match
    // only the vendor network.
    if ((s.kinds & kNetVendor) && netGetPkoDriveMapping(letter)) {
        kind = kNetVendor;
        copyCut(serverName, sizeof serverName, path);
    } else if ((s.kinds & kNetNetWare) &&
               (nwGetDriveInfo(static_cast<uint8_t>(letter - 'A'), nullptr, nullptr) &
                (kNwDrivePermanent | kNwDriveTemporary)) &&
               netUncToNetWare(path, serverName, sizeof serverName)) {
        kind = kNetNetWare;
    } else if ((s.kinds & kNetLanManager) && netLmIsRedirectedDrive(letter) &&
               netUncServer(path, serverName, sizeof serverName)) {
        kind = kNetLanManager;
    }
    // A result of 0 leaves the caller's buffers as they were. For NetWare the path returned is
    // already in the server and volume form.
    if (kind) {
        copyCut(netPath, netPathSize, path);
        copyCut(server, serverSize, serverName);
    }
    return kind;
}

uint16_t netKindOfPath(const char* path) {
    if (!path) return 0;
    // A drive path goes by its drive. For others, a server path and then a UNC path are tried,
    // each if its network was detected; what remains, even an empty string, is judged by the
    // current drive.
    if (path[0] && path[1] == ':') return netGetDriveNetPath(path[0], nullptr, 0, nullptr, 0);
    uint16_t kinds = st().kinds;
    if ((kinds & kNetNetWare) && netIsServerPath(path)) return kNetNetWare;
    if ((kinds & kNetLanManager) && netIsUncPath(path)) return kNetLanManager;
    return netGetDriveNetPath(static_cast<char>('A' + currentDrive()), nullptr, 0, nullptr, 0);
}

bool netGetUserNameForPath(const char* path, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    State& s = st();
    // Platform code 2 settles on the vendor network without looking at path, so even a null path
    // works there.
    uint16_t kind = netint::platformCode() == 2 ? static_cast<uint16_t>(kNetVendor) : netKindOfPath(path);
    bool found = false;
    if (kind == kNetVendor) {
        copyCut(buffer, size, s.vendorName);
        found = buffer[0] != '\0';
    } else if (kind == kNetNetWare) {
        // Read afresh because the name belongs to the server behind this path; the other two
        // networks use the name saved by netDetect.
        found = nwGetUserName(path, buffer, size);
    } else if (kind == kNetLanManager) {
        copyCut(buffer, size, s.lanManName);
        found = buffer[0] != '\0';
    }
    if (!found) {
        buffer[0] = '\0';
        return false;
    }
    netConvertCodePage(buffer, kind, 0);
    return true;
}

void netConvertCodePage(char* text, uint16_t kind, int direction) {
    if (!text) return;
    uint16_t keyboard = netint::kbCodePage();
    // Vendor text alone has its own character set. With the default keyboard page of 850, vendor
    // text is translated between 8859 and 850, while NetWare text has 850 on both sides and
    // returns at once.
    uint16_t network = kind == kNetVendor ? kVendorCharset : keyboard;
    if (network == keyboard) return;
    // Direction 0 goes from network to keyboard, for names about to be shown; other values go
    // back, as netSetFileOwner does before a lookup.
    if (direction == 0) netint::translate(network, keyboard, text);
    else netint::translate(keyboard, network, text);
}

// ---- NetWare file owners ----------------------------------------------------------------

StatusCode netGetFileOwner(const char* path, char* buffer, size_t size) {
    if (netKindOfPath(path) != kNetNetWare) return kNetNotNetWarePath;
    uint8_t connection = 0, handle = 0;
    const char* rel = nwResolvePath(path, &connection, &handle);
    if (!rel) return recorded(__LINE__, kNetOwnerUnreadable);
    // The object name must be asked of the server that holds the file, so the connection stays
    // switched for both the scan and the lookup.
    PreferredConnection use(connection);
    uint16_t sequence = 0xFFFF;
    uint32_t owner = 0;
    if (nwScanFileInfo(handle, rel, 6, &sequence, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, &owner) != 0)
        return recorded(__LINE__, kNetOwnerUnreadable);
    char name[kNwNameSize] = "";
    uint16_t type = 0;
    // An owner that is not a user, type 1, is reported as unreadable even if it has a name.
    if (nwGetObjectName(owner, name, &type) != 0 || type != 1) return recorded(__LINE__, kNetOwnerUnreadable);
    copyCut(buffer, size, name);
    if (buffer && size) netConvertCodePage(buffer, kNetNetWare, 0);
    return kStatusOk;
}

StatusCode netSetFileOwner(const char* path, const char* owner) {
    if (netKindOfPath(path) != kNetNetWare) return kNetNotNetWarePath;
    char name[256];
    copyCut(name, sizeof name, owner ? owner : "");
    netConvertCodePage(name, kNetNetWare, 1);
    uint8_t connection = 0, handle = 0;
    const char* rel = nwResolvePath(path, &connection, &handle);
    if (!rel) return recorded(__LINE__, kNetOwnerNotSet);
    // The owner's id, the scans and the change must come from one server, so the switch precedes
    // them all.
    PreferredConnection use(connection);
    uint32_t id = 0;
    if (nwGetObjectId(name, 1, &id) != 0) return recorded(__LINE__, kNetOwnerNotSet);
    uint16_t sequence = 0xFFFF;
    uint8_t attributes = 0, ext = 0, created[2], accessed[2], updated[4], archived[4];
    uint32_t current = 0;
    // Setting the owner also writes attributes and dates, so the present values are read first and
    // handed back unchanged.
    if (nwScanFileInfo(handle, rel, 6, &sequence, nullptr, &attributes, &ext, nullptr, created, accessed, updated,
                       archived, &current) != 0)
        return recorded(__LINE__, kNetOwnerNotSet);
    if (current == id) return kStatusOk;
    if (nwSetFileInfo(handle, rel, 6, attributes, ext, created, accessed, updated, archived, id) != 0)
        return recorded(__LINE__, kNetOwnerNotSet);
    // The scan restarts so that the owner is read back from the server. The change counts as done
    // only if the new id is really there.
    sequence = 0xFFFF;
    if (nwScanFileInfo(handle, rel, 6, &sequence, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, &current) != 0 || current != id)
        return recorded(__LINE__, kNetOwnerNotSet);
    return kStatusOk;
}

// ---- directory services -----------------------------------------------------------------

int16_t nwDsCheckLogin() {
    State& s = st();
    // The order matters: the locale supplies the country and code page, the Unicode tables are
    // built from those, and the context is created after them. If the libraries are not bound, the
    // table call returns -1 and ends the check.
    nwlSetLocale(0, " ");
    NwLocaleConventions conventions;
    nwlLocaleConv(&conventions);
    if (nwInitUnicodeTables(conventions.country, conventions.codePage) != 0) return -1;
    s.dsContext = nwdsCreateContext();
    char name[256] = "";
    if (nwdsWhoAmI(s.dsContext, name) == 0) {
        name[sizeof name - 1] = '\0';
        // Only a name with '=' or '.' counts as a directory login; "[Public]" has neither and
        // falls through to the cleanup.
        if (std::strchr(name, '=') || std::strchr(name, '.')) {
            // The context and tables now stay allocated until nwDsRelease, which looks at this
            // flag.
            s.dsHeld = true;
            return 0;
        }
    }
    nwdsFreeContext(s.dsContext);
    s.dsContext = 0;
    nwFreeUnicodeTables();
    return -1;
}

// Does nothing unless a check has succeeded, so a repeated call frees nothing twice. The context
// goes before the Unicode tables, the reverse of the order in which they were made.
void nwDsRelease() {
    State& s = st();
    if (!s.dsHeld) return;
    nwdsFreeContext(s.dsContext);
    nwFreeUnicodeTables();
    s.dsContext = 0;
    s.dsHeld = false;
}
