// NetWare drives, trustees, directory and file information. Paths are DOS
// paths on a drive that NetWare has mapped ("X:" first); the drive tells
// the connection and directory handle, which go into the caller's record,
// and NetWare is given the rest of the path. Names NetWare would cut (an
// entry over 12 characters, a path over 255, a server or volume over 47)
// are refused, so a call never acts on another file or server than the
// one asked for.
#include <cstring>
#include <string>

#include "pkoxint.h"
#include "pkoxnwint.h"

namespace {

constexpr uint16_t kNotNetWareDrive = 15;
constexpr uint16_t kDriveInUse = 85;
constexpr uint16_t kNoTarget = 1;
constexpr uint16_t kMappingFailed = 1119;
// These differ in the 0x10 directory bit and tell the entry scan whether a directory or a file is
// wanted.
constexpr uint8_t kSearchDirectory = 0x16;
constexpr uint8_t kSearchFile = 0x06;

// What driveOf learns about a path. The directory handle belongs to the drive mapping, so nothing
// here releases it; rest is read relative to it.
struct DrivePath {
    uint16_t drive = 0;
    uint16_t conn = 0;
    uint8_t dirHandle = 0;
    std::string rest;        // converted and upper-cased, after "X:"
};

// Changes only a to z, so bytes from the upper half of the character set pass through unchanged
// whatever the locale.
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A path's text converted by the network client and upper-cased: 87 when
// it is longer than NetWare takes.
uint16_t convertedPath(const char* text, std::string& out) {
    size_t n = std::strlen(text);
    // Tested before the copy, since the buffer holds exactly this length and its terminator.
    if (n > PKOX_NW_PATH_MAX) return PKOX_E_BAD_PATH;
    char buffer[PKOX_NW_PATH_MAX + 1];
    std::memcpy(buffer, text, n + 1);
    pko::PkoConvertText198(buffer);
    buffer[PKOX_NW_PATH_MAX] = 0;
    out = buffer;
    for (char& c : out) c = upperAscii(c);
    return 0;
}

// The drive of a path and NetWare's answer for it. `raw` keeps NetWare's
// status of the drive query instead of 15, and skips the handle test.
uint16_t driveOf(PkoxNwConn* record, const char* path, DrivePath& d, bool raw = false) {
    if (!record || !path) return PKOX_E_NAME_NULL;
    char letter = upperAscii(path[0]);
    // The second character is read only once the first is known to be a letter, so an empty path
    // ends here with 15.
    if (letter < 'A' || letter > 'Z' || path[1] != ':') return kNotNetWareDrive;
    std::string converted;
    if (uint16_t r = convertedPath(path, converted)) return r;
    // NetWare numbers drives from 1, so A is 1 and X is 24.
    d.drive = static_cast<uint16_t>(letter - 64);
    d.rest = converted.size() > 2 ? converted.substr(2) : std::string();
    uint16_t status = pkox::NWGetDriveInformation(d.drive, 0, &d.conn, &d.dirHandle);
    if (raw) {
        if (status) return status;
    } else if (status || d.dirHandle == 0) {
        return kNotNetWareDrive;
    }
    // Done as soon as the drive is accepted, so later calls that take only the record find this
    // drive's connection in it.
    PKOSETNWCONNCONNECTION(record, d.conn);
    return 0;
}

// The drive's depth below its fake root, from NETWARE.DRV (255: none).
uint8_t fakeRootDepth(uint16_t drive) {
    nw::NetWareRequestFn* request = nwbTable().netWareRequest;
    if (!request) return 255;
    nw::NetWareRegs regs;
    regs.ax = 0xE907;
    regs.bx = static_cast<uint16_t>(drive & 0xFF);
    request(&regs);
    return static_cast<uint8_t>(regs.ax);
}

// The text with its last `depth` components removed; whole when it has
// fewer separators than that.
std::string withoutLastComponents(const std::string& text, unsigned depth) {
    size_t cut = text.size();
    for (unsigned i = 0; i < depth; ++i) {
        // Each search starts just before the separator found last. "HOME\ANN\DOC" with depth 2
        // finds positions 8 and 4 and leaves "HOME"; depth 3 finds no third one and returns the
        // whole text. The test for zero keeps cut - 1 from wrapping around.
        size_t at = cut == 0 ? std::string::npos : text.find_last_of("\\/", cut - 1);
        if (at == std::string::npos) return text;
        cut = at;
    }
    return text.substr(0, cut);
}

// The parts of a resolved path. The handle here is a plain copy; releasing it is left to the
// TempHandle that resolve fills beside it.
struct ResolvedEntry {
    uint16_t conn = 0;
    uint8_t tempHandle = 0;
    bool directory = false;
    uint8_t searchAttributes = 0;
    char name[PKOX_NW_ENTRY_MAX + 1] = "";
};

// Releases a temporary directory handle when it goes.
struct TempHandle {
    uint16_t conn = 0;
    uint8_t handle = 0;
    ~TempHandle() {
        // Zero means nothing was handed over, so a return before resolve succeeds releases
        // nothing. The object must not be copied, or the handle would be released twice.
        if (handle) pkox::NWDeallocateDirectoryHandle(conn, handle);
    }
};

}  // namespace

// Splits a path into a directory, for which a temporary handle is allocated, and an entry name. On
// success the caller owns that handle and must release it. The result pointers may be null and are
// written only after every NetWare call has succeeded; entryName needs room for PKOX_NW_ENTRY_MAX
// characters and the terminator.
uint16_t nwfResolveEntry(PkoxNwConn* record, const char* path, uint16_t* conn, uint8_t* tempHandle,
                         uint16_t* isDirectory, uint8_t* searchAttributes, uint16_t* rights, char* entryName) {
    DrivePath d;
    if (uint16_t r = driveOf(record, path, d)) return r;
    // The text after the drive and one backslash that follows it.
    const char* after = path + 2;
    if (*after == '\\') ++after;
    std::string text;
    if (uint16_t r = convertedPath(after, text)) return r;
    // The form of the text alone decides: "X:\PUB\" is the directory PUB with an empty entry,
    // while "X:\PUB" is an entry PUB, treated as a file, in the drive's directory.
    bool directory = text.empty() || text.back() == '\\';
    size_t slash = text.find_last_of('\\');
    std::string dirPart = slash == std::string::npos ? std::string() : text.substr(0, slash);
    std::string entry = slash == std::string::npos ? text : text.substr(slash + 1);
    // This bound also makes the copy into the caller's name buffer fit.
    if (entry.size() > PKOX_NW_ENTRY_MAX) return PKOX_E_BAD_PATH;
    uint8_t temp = 0;
    if (uint16_t r = pkox::NWAllocTemporaryDirectoryHandle(d.conn, d.dirHandle, dirPart.c_str(), &temp, nullptr))
        return r;
    uint16_t got = 0;
    // These are the rights to the directory part, not to the entry itself.
    if (uint16_t r = pkox::NWGetEffectiveRights(d.conn, d.dirHandle, dirPart.c_str(), &got)) {
        // The caller has not been given the handle yet, so it must be released here.
        pkox::NWDeallocateDirectoryHandle(d.conn, temp);
        return r;
    }
    if (conn) *conn = d.conn;
    if (tempHandle) *tempHandle = temp;
    if (isDirectory) *isDirectory = directory ? 1 : 0;
    if (searchAttributes) *searchAttributes = directory ? kSearchDirectory : kSearchFile;
    if (rights) *rights = got;
    if (entryName) std::memcpy(entryName, entry.c_str(), entry.size() + 1);
    return 0;
}

namespace {

// Wraps nwfResolveEntry and hands the temporary handle to temp, so every later return in the
// calling function releases it. The caller must keep temp alive for as long as it uses
// e.tempHandle.
uint16_t resolve(PkoxNwConn* record, const char* path, ResolvedEntry& e, TempHandle& temp, uint16_t* rights) {
    uint16_t isDir = 0;
    uint16_t status = nwfResolveEntry(record, path, &e.conn, &e.tempHandle, &isDir, &e.searchAttributes, rights,
                                      e.name);
    if (status) return status;
    e.directory = isDir != 0;
    temp.conn = e.conn;
    temp.handle = e.tempHandle;
    PKOSETNWCONNCONNECTION(record, e.conn);
    return 0;
}

}  // namespace

// Gives the volume's network name and the path below it. If the volume has no such name, dirName
// gets "[SERVER/VOLUME]", a form PKOSETNWDRIVEMAPPING takes as a target.
extern "C" PkoxStatus PKOGETNWDRIVEMAPPING(PkoxNwConn* record, uint16_t drive, char* dirName, uint16_t dirLength,
                                           char* path, uint16_t pathLength) {
    if (!record) return PKOX_E_NAME_NULL;
    uint16_t conn = 0;
    uint8_t dirHandle = 0;
    if (pkox::NWGetDriveInformation(drive, 0, &conn, &dirHandle) != 0 || dirHandle == 0) return kNotNetWareDrive;
    PKOSETNWCONNCONNECTION(record, conn);
    RpcBuffer buffer;
    if (!buffer.allocate(256)) return PKOX_E_NO_MEMORY;
    char* full = reinterpret_cast<char*>(buffer.data());
    if (pkox::NWGetDirectoryHandlePath(conn, dirHandle, full) != 0) return kNotNetWareDrive;
    // Ends the text inside the 256-byte block before it is read as a string.
    full[255] = 0;
    std::string text = full, volume, shown;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        volume = text.substr(0, colon);
        uint8_t depth = fakeRootDepth(drive);
        // With depth 0 the whole path is shown. When the depth is unknown, shown stays empty and
        // the caller gets an empty path.
        if (depth != 255) shown = withoutLastComponents(text.substr(colon + 1), depth);
    } else {
        volume = text;
    }
    char nc[64] = "";
    if (PKOMAPNWVOLTONCNAME(record, volume.c_str(), nc, sizeof nc) != 0) {
        char server[PKOX_NW_SERVER_SIZE] = "";
        pkox::NWGetFileServerName(conn, server);
        server[sizeof server - 1] = 0;
        std::string bracketed = "[" + std::string(server) + "/" + volume + "]";
        pkoxCopyOut(dirName, dirLength, bracketed.c_str());
    } else {
        pkoxCopyOut(dirName, dirLength, nc);
    }
    pkoxCopyOut(path, pathLength, shown.c_str());
    return 0;
}

// Maps a drive to a target, either "[SERVER/VOLUME]" or a name that is looked up, with an optional
// path below the volume. Both forms end up as a server and a volume, and the rest is shared.
extern "C" PkoxStatus PKOSETNWDRIVEMAPPING(PkoxNwConn* record, uint16_t drive, const char* target,
                                           const char* subpath) {
    if (!record) return PKOX_E_NAME_NULL;
    if (!target || !*target) return kNoTarget;
    uint16_t driveStatus = 0;
    // Only a successful query with a nonzero status counts as in use; if the query itself fails,
    // the mapping is still tried.
    if (pkox::NWGetDriveStatus(drive, 0, &driveStatus) == 0 && driveStatus != 0) return kDriveInUse;
    char server[PKOX_NW_SERVER_SIZE] = "", volume[PKOX_NW_SERVER_SIZE] = "";
    if (target[0] == '[') {
        const char* slash = std::strchr(target, '/');
        const char* close = slash ? std::strchr(slash, ']') : nullptr;
        if (!slash || !close) return kMappingFailed;
        // For "[FS1/SYS]" the slash is at 4 and the bracket at 8, which gives lengths 4 - 0 - 1 =
        // 3 and 8 - 4 - 1 = 3.
        size_t serverLength = static_cast<size_t>(slash - target - 1);
        size_t volumeLength = static_cast<size_t>(close - slash - 1);
        // A length equal to the buffer size is refused too, because the terminator needs the last
        // byte.
        if (serverLength >= sizeof server || volumeLength >= sizeof volume) return kMappingFailed;
        std::memcpy(server, target + 1, serverLength);
        server[serverLength] = 0;
        std::memcpy(volume, slash + 1, volumeLength);
        volume[volumeLength] = 0;
    } else if (uint16_t r = PKOGETSNCLOCALNAME(record->session, 2, target, volume, server, 0)) {
        return r;
    }
    // The server goes into the record first, as the connection is then asked for through the
    // record.
    PKOSETNWCONNSERVER(record, server);
    uint16_t conn = 0;
    if (PKOGETNWCONNCONNECTION(record, &conn) != 0) return kMappingFailed;
    RpcBuffer buffer;
    if (!buffer.allocate(256)) return PKOX_E_NO_MEMORY;
    std::string text = std::string(volume) + ":" + (subpath ? subpath : "");
    // Keeps the text and its terminator within the 256 bytes allocated above.
    if (text.size() > PKOX_NW_PATH_MAX) return kMappingFailed;
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    if (pkox::NWSetDriveBase(drive, conn, 0, reinterpret_cast<const char*>(buffer.data()), 0) != 0)
        return kMappingFailed;
    return 0;
}

extern "C" PkoxStatus PKODELETENWDRIVEMAPPING(uint16_t drive, uint16_t value) {
    uint16_t status = pkox::NWDeleteDriveBase(drive, 0);
    if (status == 0) return 0;
    // A drive NetWare refuses may be the network client's own.
    if (pko::PkoRemoveDriveMapping(drive, value) == 0) return 0;
    // When both attempts fail the caller sees NetWare's status, not the network client's.
    return status;
}

extern "C" PkoxStatus PKOADDNWFILETRUSTEE(PkoxNwConn* record, const char* path, const char* name, uint16_t type,
                                          uint16_t rights) {
    DrivePath d;
    // Must come before the name is mapped: object ids belong to one server, and this puts the
    // drive's connection into the record used for the mapping.
    if (uint16_t r = driveOf(record, path, d)) return r;
    uint32_t id = 0;
    if (uint16_t r = PKOMAPNWNAMETONWID(record, name, type, &id)) return r;
    return nwxAddTrustee(d.conn, d.dirHandle, d.rest.c_str(), id, rights);
}

extern "C" PkoxStatus PKODELETENWFILETRUSTEE(PkoxNwConn* record, const char* path, const char* name,
                                             uint16_t type) {
    DrivePath d;
    if (uint16_t r = driveOf(record, path, d)) return r;
    char server[PKOX_NW_SERVER_SIZE] = "";
    if (uint16_t r = PKOGETNWCONNSERVER(record, server, sizeof server)) return r;
    uint32_t id = 0;
    if (uint16_t r = PKOMAPNWNAMETONWID(record, name, type, &id)) return r;
    return nwxDeleteTrustee(d.conn, d.dirHandle, d.rest.c_str(), id);
}

// Returns one trustee per call and fetches a new batch when the current one is used up. The caller
// sets *restart for the first call, then passes the same state back unchanged until a nonzero
// status ends the list.
extern "C" PkoxStatus PKOGETNWFILETRUSTEE(PkoxNwConn* record, const char* path, uint16_t* restart,
                                          PkoxTrusteeScanState* state, uint32_t* objectId, uint16_t* rights) {
    if (!record || !path || !restart || !state) return PKOX_E_NAME_NULL;
    if (*restart) {
        *restart = 0;
        std::memset(state, 0, sizeof *state);
        // With count cleared to 0, this index makes the loop below fetch a batch at once.
        state->index = kNwTrusteeBatch;
    }
    for (;;) {
        if (state->index >= state->count) {
            DrivePath d;
            // The raw form passes on NetWare's own status for the drive instead of 15.
            if (uint16_t r = driveOf(record, path, d, true)) return r;
            uint16_t got = 0;
            // The iteration value lives in the state because it carries the position in the list
            // from one batch to the next.
            uint16_t status = nwxScanForTrustees(d.conn, d.dirHandle, d.rest.c_str(), &state->iteration, &got,
                                                 state->record);
            // A batch never holds more than its 20 entries, and an empty
            // batch ends the list rather than being asked for again.
            state->count = static_cast<uint16_t>(nwfTrusteeCount(got));
            state->index = 0;
            if (status == 0 && state->count == 0) status = PKOX_E_LIST_END;
            if (status) {
                if (objectId) *objectId = 0;
                if (rights) *rights = 0;
                // Marks the batch as used up, so a further call asks NetWare again instead of
                // reading old entries.
                state->index = kNwTrusteeBatch;
                return status;
            }
        }
        uint32_t id = 0;
        uint16_t r = 0;
        // A batch with nothing but empty slots left is no end of the list; the loop goes on to the
        // next batch.
        if (!nwfNextTrustee(*state, id, r)) continue;
        if (objectId) *objectId = id;
        if (rights) *rights = r;
        return 0;
    }
}

// Steps through the batch in state and returns the next used slot, or false when none is left. The
// outputs are written only on true.
bool nwfNextTrustee(PkoxTrusteeScanState& state, uint32_t& objectId, uint16_t& rights) {
    // The second bound keeps the read inside the record even if count is larger than a batch.
    while (state.index < state.count && state.index < kNwTrusteeBatch) {
        // Slots start at byte 28 and take six bytes, a four-byte id and two bytes of rights, so
        // slot 2 is at 28 + 12 = 40.
        const uint8_t* entry = state.record + 28 + 6 * state.index;
        ++state.index;
        uint32_t id = nwGet32(entry);
        if (id == 0) continue;   // an empty slot
        objectId = id;
        rights = nwGet16(entry + 4);
        return true;
    }
    // Leaves index equal to count, which is what makes PKOGETNWFILETRUSTEE fetch again.
    state.index = state.count;
    return false;
}

extern "C" PkoxStatus PKOGETNWDIRECTORYINFORMATION(PkoxNwConn* record, const char* path, char* owner,
                                                   uint16_t ownerLength, int32_t* created, uint16_t* rights) {
    DrivePath d;
    if (uint16_t r = driveOf(record, path, d)) return r;
    uint8_t sequence[9] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    uint32_t dateTime = 0, ownerId = 0;
    uint8_t mask = 0;
    if (uint16_t r = nwxIntScanDirectoryInformation2(d.conn, d.dirHandle, d.rest.c_str(), sequence, nullptr,
                                                     &dateTime, &ownerId, &mask, 0))
        return r;
    if (rights) *rights = mask;
    if (created) *created = PKOCONVDOSDATETIMETOTIMET(dateTime);
    // Comes last because it can fail; rights and created are already filled in then, although the
    // status is nonzero.
    if (owner && ownerLength > 0) return PKOMAPNWIDTONCNAME(record, ownerId, owner, ownerLength, nullptr);
    return 0;
}

extern "C" PkoxStatus PKOSETNWDIRECTORYINFORMATION(PkoxNwConn* record, const char* path, const char* owner,
                                                   uint16_t ownerType, int32_t created, uint16_t rights) {
    DrivePath d;
    if (uint16_t r = driveOf(record, path, d)) return r;
    // A time of 0, or one whose local year is outside 1980 to 2107, becomes a DOS value of 0.
    uint32_t dateTime = PKOCONVTIMETTODOSDATETIME(created);
    uint32_t id = 0;
    // The owner is looked up before anything is written, so an unknown name leaves the directory
    // unchanged.
    if (uint16_t r = PKOMAPNWNAMETONWID(record, owner, ownerType, &id)) return r;
    // Only the low eight bits of the rights reach NetWare.
    return nwxSetDirectoryInformation(d.conn, d.dirHandle, d.rest.c_str(), dateTime, id,
                                      static_cast<uint8_t>(rights));
}

// Reads the entry's record and gives out the fields whose pointers are not null. The effective
// rights come from resolving the path, so they may be set even when the later scan fails.
extern "C" PkoxStatus PKOGETNWFILEINFORMATION(PkoxNwConn* record, const char* path, uint32_t* owner,
                                              int32_t* created, int32_t* modified, int32_t* archived,
                                              int32_t* accessed, uint32_t* attributes, uint16_t* inherited,
                                              uint16_t* effective, uint32_t* size) {
    ResolvedEntry e;
    TempHandle temp;
    if (uint16_t r = resolve(record, path, e, temp, effective)) return r;
    RpcBuffer buffer;
    if (!buffer.allocate(kNwEntryRecordSize)) return PKOX_E_NO_MEMORY;
    uint8_t* rec = buffer.data();
    uint32_t sequence = 0xFFFFFFFFu;
    // An empty name is passed as null, so the scan concerns the directory behind the temporary
    // handle rather than an entry in it.
    uint16_t status = nwxIntScanDirEntryInfo(e.conn, e.tempHandle, e.searchAttributes, &sequence,
                                             e.name[0] ? e.name : nullptr, rec, 0);
    if (status == 0) {
        if (owner) *owner = nwGet32(rec + 32);
        if (attributes) *attributes = nwGet32(rec + 8);
        if (created) *created = PKOCONVDOSDATETIMETOTIMET(nwGet32(rec + 28));
        if (archived) *archived = PKOCONVDOSDATETIMETOTIMET(nwGet32(rec + 36));
        if (modified) *modified = PKOCONVDOSDATETIMETOTIMET(nwGet32(rec + 44));
        // The record's layout depends on the kind of entry: the inherited rights are at 104 for a
        // directory and at 100 for a file. A directory leaves size and accessed untouched.
        if (e.directory) {
            if (inherited) *inherited = nwGet16(rec + 104);
        } else {
            if (inherited) *inherited = nwGet16(rec + 100);
            if (size) *size = nwGet32(rec + 52);
            // Only a date is kept for the last access, so the result is local midnight of that
            // day.
            if (accessed) *accessed = PKOCONVDOSDATETOTIMET(nwGet16(rec + 102));
        }
    }
    return status;
}

// Reads the current record, changes only the fields that differ and writes back just those, marked
// in mask. Every value is therefore compared with what the server holds now, and the entry has to
// exist.
extern "C" PkoxStatus PKOSETNWFILEINFORMATION(PkoxNwConn* record, const char* path, uint32_t owner, int32_t created,
                                              int32_t modified, int32_t archived, uint32_t attributes,
                                              uint16_t inherited) {
    ResolvedEntry e;
    TempHandle temp;
    if (uint16_t r = resolve(record, path, e, temp, nullptr)) return r;
    RpcBuffer buffer;
    if (!buffer.allocate(kNwEntryRecordSize)) return PKOX_E_NO_MEMORY;
    uint8_t* rec = buffer.data();
    uint32_t sequence = 0xFFFFFFFFu;
    uint16_t status = nwxIntScanDirEntryInfo(e.conn, e.tempHandle, e.searchAttributes, &sequence,
                                             e.name[0] ? e.name : nullptr, rec, 0);
    if (status) return status;
    uint32_t mask = 0;
    auto set32 = [&](size_t at, uint32_t value, uint32_t bits) {
        // A value that is already there sets no bit, so the field is left out of the write.
        if (nwGet32(rec + at) != value) {
            nwPut32(rec + at, value);
            mask |= bits;
        }
    };
    auto set16 = [&](size_t at, uint16_t value, uint32_t bits) {
        if (nwGet16(rec + at) != value) {
            nwPut16(rec + at, value);
            mask |= bits;
        }
    };
    set32(32, owner, 0x10);
    // The directory attribute is the entry's own and is never changed.
    uint32_t attrs = (attributes & ~0x10u) | (nwGet32(rec + 8) & 0x10u);
    set32(8, attrs, 0x02);
    // Times are compared in packed form, so a change within the same two-second step does not
    // count as one.
    set32(28, PKOCONVTIMETTODOSDATETIME(created), 0x0C);
    set32(36, PKOCONVTIMETTODOSDATETIME(archived), 0x60);
    if (e.directory) {
        // Sets no mask bit, so this alone never causes a write.
        rec[15] = 0;
        set16(104, inherited, 0x1000);
    } else {
        // Translated before the comparison, so a file that already holds 0xFFFF is not seen as
        // changed when 0x1FB is asked for.
        set16(100, inherited == 0x1FB ? uint16_t{0xFFFF} : inherited, 0x1000);
    }
    set32(44, PKOCONVTIMETTODOSDATETIME(modified), 0x300);
    // Nothing differs, so the call succeeds without sending a write.
    if (mask == 0) return 0;
    // Passes on the sequence value the scan left, together with the same handle and search
    // attributes.
    return nwxSetDirEntryInfo(e.conn, e.tempHandle, e.searchAttributes, sequence, mask, rec);
}

extern "C" PkoxStatus PKOGETNWUSERACCESSRIGHTS(PkoxNwConn* record, const char* name, uint16_t type,
                                               const char* path, uint16_t* rights) {
    ResolvedEntry e;
    TempHandle temp;
    // Resolved first, so the record carries the path's connection when the name is mapped to an
    // id. The rights this step could return are not wanted, as the question is about the named
    // object.
    if (uint16_t r = resolve(record, path, e, temp, nullptr)) return r;
    uint32_t id = 0;
    if (uint16_t r = PKOMAPNWNAMETONWID(record, name, type, &id)) return r;
    uint16_t got = 0;
    uint16_t status = nwxGetObjectEffectiveRights(e.conn, id, e.tempHandle, e.name, &got);
    // On failure the caller's value is left as it was.
    if (status == 0 && rights) *rights = got;
    return status;
}
