// Semaphore files and the in-use tests.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dosfs.h"
#include "log.h"
#include "seminternal.h"

using namespace seminternal;

namespace {
// Finds out whether a DOS data file is in use, through marker files beside it whose names carry a
// slot number of the machine's open-file table. A caller runs filInUse, opens the file and calls
// filMarkInUse, which swaps the program's own marker for one tied to the open handle; the close
// hook set by filSemInit removes that one. A marker counts only while its slot is held under a
// matching name, so filSemFindLive can delete leftovers. Where trial opens show that a directory
// enforces DOS sharing, they settle the question without markers. In NetWare lock mode 1 a logical
// lock comes first.
const char kSrc[] = "\\dev\\filsem\\src\\semfile.cpp";

// Process-wide state, with room for one own marker and one directory. Looking at another directory
// replaces the cached answer, so going back to the first one probes it again.
struct State {
    char ownMarker[kFilSemPathMax] = {};  // empty: none
    char cachedDir[kFilSemPathMax] = {};  // directory last examined by filInUse
    bool cachedSharing = false;           // it enforces DOS sharing
    FilSemSharingHook sharingHook = nullptr;
    bool exitHooked = false;
};

State& st() {
    static State s;
    return s;
}

bool sameText(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (upper(*a) != upper(*b)) return false;
    return *a == *b;
}

bool copyTo(char* out, size_t size, const std::string& text) {
    if (!out || text.size() >= size) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Directory and 8.3 name of a path; false when it cannot be split.
bool splitData(const char* path, char* dir, size_t dirSize, char* name, size_t nameSize) {
    if (!path || !*path) return false;
    return filSplitPath(path, dir, dirSize, name, nameSize) == 0;
}

std::string joinPath(const char* dir, const char* name) {
    std::string s = dir;
    // A path ending in ':' gets no backslash, because "T:" plus a name means the drive's current
    // directory and "T:\" means its root.
    if (!s.empty() && s.back() != '\\' && s.back() != ':') s += '\\';
    return s + name;
}

// The semaphore's name in the data file's directory: the expanded name with
// the number's digits at 6-8 and '_' for padding left over.
StatusCode semName(const char* name, uint16_t n, bool own, char out[13]) {
    char expanded[13];
    if (std::strlen(name) > 12) return kFilBadPath;
    std::memcpy(expanded, name, std::strlen(name) + 1);
    if (filSemExpandName(expanded)) return kFilBadPath;
    char digits[8];
    // Adding 1000 keeps the leading zeros: number 7 prints as "1007" and the last three digits,
    // "007", go to positions 5-7. DATA.DBF thus becomes DATA_007.DBF once the leftover '?' at
    // position 4 is replaced.
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>((n + 1000u) % 10000u));
    std::memcpy(expanded + 5, digits + 1, 3);
    for (int i = 0; i < 8; ++i)
        if (expanded[i] == '?') expanded[i] = '_';
    // The own marker also changes the extension, keeping its first character unless that is a
    // digit: DATA.DBF gives DATA_000.D00 and RULES.F07 gives RULES000.F00.
    if (own) {
        if (expanded[9] >= '0' && expanded[9] <= '9') expanded[9] = '0';
        expanded[10] = '0';
        expanded[11] = '0';
    }
    std::memcpy(out, expanded, 13);
    return 0;
}

StatusCode removeMarker(const char* path) {
    // Opener markers are created read-only and DOS will not delete a read-only file, so the
    // attributes are cleared first. A marker that is already gone is reported apart from a
    // refusal, as callers treat it as success.
    uint16_t err = dos::setAttributes(path, 0);
    if (!err) err = dos::unlink(path);
    if (!err) return 0;
    if (err == dos::kErrFileNotFound || err == dos::kErrPathNotFound) return kFilMissing;
    return kFilRefused;
}

// filClose calls this for a slot with kFilFlagSemaphore.
StatusCode closeHook(uint16_t handle, bool writing, const char* path) {
    uint16_t index = heldIndex(handle);
    if (index == 0) return 0;
    // The slot is given back only once the marker is gone. If removal is refused, the slot stays
    // held and the status goes back to the caller.
    StatusCode s = filSemRemove(index, writing, path);
    if (s == kFilMissing) s = 0;  // already gone: nothing to keep the file open for
    if (s == 0) releaseIndex(handle);
    return s;
}

void removeOwnAtExit() { filSemRemoveOwn(); }

// ---- NetWare --------------------------------------------------------------------------
const FilNetWareOps* g_nw = nullptr;

// Returns 0 while no operations are installed, so a result of 1 also proves that g_nw is not null.
// The functions below rely on that when they use g_nw after this test.
uint16_t nwLockMode() { return g_nw && g_nw->lockMode ? g_nw->lockMode() : 0; }

bool isServerForm(const char* path, const char** sep, const char** colon) {
    const char* c = std::strchr(path, ':');
    // A colon at index 1 is a drive letter, so only a later one marks the server form. In
    // "SRV\VOL:DIR\F.DAT" the separator is at 3 and the colon at 7; with no separator before the
    // colon the result is still true, but *sep is null.
    if (!c || c - path <= 1) return false;
    const char* s = nullptr;
    for (const char* p = path; p < c; ++p)
        if (*p == '/' || *p == '\\') {
            s = p;
            break;
        }
    if (sep) *sep = s;
    if (colon) *colon = c;
    return true;
}

}  // namespace

namespace seminternal {
StatusCode recorded(const char* src, int line, StatusCode status) { return logErrorAt(src, line)(status, nullptr); }
}  // namespace seminternal

// ---- start-up -------------------------------------------------------------------------------
void filSemInit() {
    filSetSemRemoveHook(closeHook);
    // Repeated calls set the close hook again but register the exit handler once.
    if (!st().exitHooked) {
        std::atexit(removeOwnAtExit);
        st().exitHooked = true;
    }
}

void filSemSetSharingHook(FilSemSharingHook hook) { st().sharingHook = hook; }

// Clears the record of the own marker without deleting its file. Releasing the slots makes markers
// that name them stale, to be cleared by a later filSemFindLive.
void filSemReset() {
    st().ownMarker[0] = 0;
    st().cachedDir[0] = 0;
    st().cachedSharing = false;
    releaseAll();
}

const char* filSemOwnMarker() { return st().ownMarker; }

// ---- names ------------------------------------------------------------------------------------
StatusCode filSemExpandName(char* name) {
    if (!name) return recorded(kSrc, __LINE__, kFilBadPath);
    size_t len = std::strlen(name);
    const char* dot = std::strchr(name, '.');
    if (len > 12 || !dot) return recorded(kSrc, __LINE__, kFilBadPath);
    size_t base = static_cast<size_t>(dot - name);
    size_t ext = len - base - 1;
    if (base == 0 || base > 8 || ext != 3 || std::strchr(dot + 1, '.')) return recorded(kSrc, __LINE__, kFilBadPath);
    char out[13];
    for (size_t i = 0; i < 8; ++i) out[i] = i < base ? name[i] : '?';
    out[8] = '.';
    std::memcpy(out + 9, dot + 1, 3);
    out[12] = 0;
    std::memcpy(name, out, 13);
    return 0;
}

StatusCode filSemPath(const char* dataPath, uint16_t number, bool write, char* out, size_t size) {
    char dir[kFilPathMax], name[kFilPathMax], sem[13];
    if (!splitData(dataPath, dir, sizeof dir, name, sizeof name)) return recorded(kSrc, __LINE__, kFilBadPath);
    // Number 0 stands for the own marker, which has no writing form, so the write bit is added to
    // real slot numbers only.
    uint16_t n = static_cast<uint16_t>(number + (number && write ? kFilSemWriteBit : 0));
    if (semName(name, n, number == 0, sem)) return recorded(kSrc, __LINE__, kFilBadPath);
    if (!copyTo(out, size, joinPath(dir, sem))) return recorded(kSrc, __LINE__, kFilBadPath);
    return 0;
}

StatusCode filSemVerifiedPath(uint16_t number, char* out, size_t size, bool write, const char* dataPath) {
    if (filSemIsLive(number, dataPath) != 0) return recorded(kSrc, __LINE__, kFilSemNoTable);
    return filSemPath(dataPath, number, write, out, size);
}

// Names compare by the first five characters of the base and the extension;
// a padding position of a short base matches the blank of the FCB form, so
// a live opener of a short name is never taken for stale.
StatusCode filSemIsLive(uint16_t number, const char* dataPath) {
    char dir[kFilPathMax], name[kFilPathMax];
    if (!splitData(dataPath, dir, sizeof dir, name, sizeof name) || std::strlen(name) > 12)
        return recorded(kSrc, __LINE__, kFilBadPath);
    if (filSemExpandName(name)) return kFilBadPath;
    char entry[11];
    int held = readEntry(number, entry);
    // An unreadable table is an error and not "stale", since filSemFindLive deletes stale markers
    // and must not do so on a failed lookup.
    if (held < 0)
        return logTitledError(kSrc, __LINE__, kFilSemNoTable, "Checking semaphore for file", "File name: '%s', number: %u",
                      dataPath, static_cast<unsigned>(number));
    if (held == 0) return kFilSemStale;
    // Only five characters can be compared, as the digits replace the rest in a marker's name. For
    // AB.DBF positions 2-4 must be blank in the entry, so an entry for ABC.DBF fails at position
    // 2.
    for (int i = 0; i < 5; ++i) {
        char want = name[i];
        char have = upper(entry[i]);
        if (want == '?' ? have != ' ' : upper(want) != have) return kFilSemStale;
    }
    for (int i = 0; i < 3; ++i)
        if (upper(name[9 + i]) != upper(entry[8 + i])) return kFilSemStale;
    return 0;
}

StatusCode filSemCreate(uint16_t number, bool write, const char* dataPath) {
    char path[kFilSemPathMax];
    // The slot must already be held under this file's name, otherwise the new marker would be
    // stale from the start. Any failure of that check comes back as kFilSemNoTable.
    StatusCode s = filSemVerifiedPath(number, path, sizeof path, write, dataPath);
    if (s) return s;
    uint16_t h = 0;
    if (dos::createNew(path, dos::kAttrReadOnly, &h))
        return logTitledError(kSrc, __LINE__, kFilRefused, "Creating semaphore file", "Insufficient access rights to create '%s'",
                      path);
    dos::close(h);
    return 0;
}

StatusCode filSemRemove(uint16_t number, bool write, const char* dataPath) {
    char path[kFilSemPathMax];
    // The path is built without asking whether the slot is live, so removal does not depend on the
    // table. The write argument must match the one used at creation, because it changes the digits
    // in the name.
    StatusCode s = filSemPath(dataPath, number, write, path, sizeof path);
    if (s) return s;
    s = removeMarker(path);
    return s ? recorded(kSrc, __LINE__, s) : 0;
}

StatusCode filSemCreateOwn(const char* dataPath) {
    char path[kFilSemPathMax];
    StatusCode s = filSemPath(dataPath, 0, false, path, sizeof path);
    if (s) return s;
    if (std::strcmp(path, st().ownMarker) == 0) return 0;
    // The old marker goes before the new one is tried, so a failure below leaves the program with
    // none. The new path is recorded only after the file was created, which keeps filSemRemoveOwn
    // from deleting another program's marker.
    filSemRemoveOwn();
    uint16_t attr = 0;
    if (dos::getAttributes(path, &attr) == 0) return recorded(kSrc, __LINE__, kFilSemOtherMarker);
    uint16_t h = 0;
    if (dos::createNew(path, 0, &h)) return recorded(kSrc, __LINE__, kFilRefused);
    dos::close(h);
    copyTo(st().ownMarker, sizeof st().ownMarker, path);
    return 0;
}

StatusCode filSemRemoveOwn() {
    if (!st().ownMarker[0]) return 0;
    StatusCode s = removeMarker(st().ownMarker);
    // The record is cleared even when the deletion was refused, so a second call does nothing and
    // returns 0.
    st().ownMarker[0] = 0;
    return s == kFilMissing ? 0 : s;
}

StatusCode filSemFindLive(const char* dataPath, bool* writer) {
    if (writer) *writer = false;
    char dir[kFilPathMax], name[kFilPathMax], mine[13];
    if (!splitData(dataPath, dir, sizeof dir, name, sizeof name)) return recorded(kSrc, __LINE__, kFilBadPath);
    if (semName(name, 0, false, mine)) return recorded(kSrc, __LINE__, kFilBadPath);
    char pattern[13];
    std::memcpy(pattern, mine, 13);
    for (int i = 0; i < 8; ++i)
        if (pattern[i] == '_' || i >= 5) pattern[i] = '?';
    std::string full = joinPath(dir, pattern);
    FileFindRecord rec;
    for (StatusCode f = filFindFirst(full.c_str(), dos::kAttrReadOnly, &rec); f == 0; f = filFindNext(&rec)) {
        const char* m = rec.name;
        const char* dot = std::strchr(m, '.');
        if (!dot || dot - m != 8) continue;
        // Only markers of this very name: a longer base that shares the
        // first characters belongs to another file.
        bool ours = true;
        for (int i = 0; i < 5 && ours; ++i) ours = upper(m[i]) == upper(mine[i]);
        if (!ours || !sameText(dot, mine + 8)) continue;
        if (m[5] < '0' || m[5] > '9' || m[6] < '0' || m[6] > '9' || m[7] < '0' || m[7] > '9') continue;
        uint16_t n = static_cast<uint16_t>((m[5] - '0') * 100 + (m[6] - '0') * 10 + (m[7] - '0'));
        // Slot 0 is not an opener. For RULES.F00 the own marker RULES000.F00 has the same form as
        // an opener's marker and is skipped here.
        if (n == 0) continue;
        // The digits hold the slot number with the write bit added; the bit is taken off for the
        // table lookup and read again for *writer.
        uint16_t opener = static_cast<uint16_t>(n & ~kFilSemWriteBit);
        StatusCode live = filSemIsLive(opener, dataPath);
        if (live == 0) {
            if (writer) *writer = (n & kFilSemWriteBit) != 0;
            return 0;
        }
        std::string path = joinPath(dir, m);
        if (live == kFilSemStale) {
            removeMarker(path.c_str());
            continue;
        }
        return logTitledError(kSrc, __LINE__, live, "Check existing semaphore", "Error %u for path '%s'",
                      static_cast<unsigned>(live), path.c_str());
    }
    return kFilMissing;
}

// ---- in-use tests ------------------------------------------------------------------------------
StatusCode filInUse(bool ownMarker, bool reader, const char* path) {
    // kFilSemLocksUnused only means that no network lock applies here, so the local tests go on.
    StatusCode s = filNetLock(path, true, reader);
    if (s != 0 && s != kFilSemLocksUnused) return s;
    char dir[kFilPathMax], name[kFilPathMax];
    if (!splitData(path, dir, sizeof dir, name, sizeof name)) return recorded(kSrc, __LINE__, kFilBadPath);
    bool newDir = !sameText(dir, st().cachedDir);
    if (newDir) {
        copyTo(st().cachedDir, sizeof st().cachedDir, dir);
        st().cachedSharing = false;
    }
    // A known directory is probed again only if it enforces sharing. For one that does not, the
    // sharing hook and trial opens are skipped and the markers decide.
    if (newDir || st().cachedSharing) {
        bool probe = !st().sharingHook || st().sharingHook(dir);
        if (probe) {
            FileNumber first = 0;
            s = filOpen(path, "r", reader ? "r" : "w", &first);
            if (s == kFilRefused) {
                st().cachedSharing = true;
                return kFilRefused;
            }
            if (s) return s;
            // One successful open does not show whether sharing is enforced. A second open is
            // tried while the first is still held, and a refusal proves it; this is needed once
            // per directory.
            if (newDir) {
                FileNumber second = 0;
                StatusCode t = filOpen(path, "r", "w", &second);
                if (t == kFilRefused) st().cachedSharing = true;
                else if (t == 0) filClose(&second);
            }
            filClose(&first);
            // With sharing enforced, the successful first open is the answer, and no marker is
            // left.
            if (st().cachedSharing) return 0;
        }
    }
    if (newDir && ownMarker) {
        s = filSemCreateOwn(path);
        if (s) return s;
    }
    bool writer = false;
    s = filSemFindLive(path, &writer);
    if (s == kFilMissing) return 0;
    if (s) return s;
    // A live writer shuts out everybody, while a live reader shuts out only a caller that wants to
    // write.
    return writer || !reader ? kFilRefused : 0;
}

StatusCode filInUseCreate(const char* path, bool reader) { return filInUse(true, reader, path); }

StatusCode filInUseProbe(const char* path, bool reader) {
    StatusCode s = filInUse(false, reader, path);
    if (s == 0) filNetLock(path, false, reader);
    return s;
}

StatusCode filReleaseUse(const char* path) {
    filSemRemoveOwn();
    StatusCode s = filNetLock(path, false, false);
    return s == kFilSemLocksUnused ? 0 : s;
}

StatusCode filLockForUse(const char* path, bool reader) { return filNetLock(path, true, reader); }

StatusCode filMarkInUse(FileNumber* number) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrc, __LINE__, kFilBadNumber);
    // No own marker means that filInUse did not leave one, for instance because sharing is
    // enforced, so the open file needs no semaphore.
    if (!st().ownMarker[0]) return 0;
    char dir[kFilPathMax], name[kFilPathMax], ownDir[kFilPathMax];
    if (!splitData(e->path, dir, sizeof dir, name, sizeof name)) return recorded(kSrc, __LINE__, kFilBadPath);
    if (!splitData(st().ownMarker, ownDir, sizeof ownDir, name, sizeof name)) return recorded(kSrc, __LINE__, kFilBadPath);
    if (!sameText(dir, ownDir)) return 0;
    // The slot is claimed before the marker is created because filSemCreate checks the table
    // entry. On failure the slot is released again.
    uint16_t index = claimIndex(e->handle, e->path);
    if (index == 0)
        return logTitledError(kSrc, __LINE__, kFilSemNoTable, "Checking semaphore for file", "File name: '%s', number: %u",
                      e->path, 0u);
    bool write = (e->openMode & dos::kAccessMask) != 0;
    StatusCode s = filSemCreate(index, write, e->path);
    if (s) {
        releaseIndex(e->handle);
        return s;
    }
    filSetSlotFlags(number, kFilFlagSemaphore, 0);
    // The own marker goes last, so other programs find at least one of the two markers throughout
    // the change.
    filSemRemoveOwn();
    return 0;
}

// ---- NetWare logical records ------------------------------------------------------------------
void filSemSetNetWareOps(const FilNetWareOps* ops) { g_nw = ops; }

bool filIsNetWareFile(const char* path) {
    if (!path || !*path) return false;
    const char* sep = nullptr;
    if (isServerForm(path, &sep, nullptr)) return sep != nullptr;
    if (path[1] != ':' || nwLockMode() != 1 || !g_nw->driveInfo) return false;
    uint8_t conn = 0, handle = 0;
    return g_nw->driveInfo(static_cast<uint8_t>(upper(path[0]) - 'A'), &conn, &handle) == 0;
}

StatusCode filNetDriveInfo(char drive, uint8_t* connection, char* buffer, size_t size) {
    if (nwLockMode() != 1 || !g_nw->driveInfo) return recorded(kSrc, __LINE__, kFilBadArgument);
    char letter = upper(drive);
    if (letter < 'A' || letter > 'Z') return recorded(kSrc, __LINE__, kFilBadArgument);
    uint8_t conn = 0, handle = 0;
    if (g_nw->driveInfo(static_cast<uint8_t>(letter - 'A'), &conn, &handle) != 0)
        return recorded(kSrc, __LINE__, kFilBadArgument);
    if (connection) *connection = conn;
    if (buffer && size) {
        char path[256] = "";
        if (!g_nw->directoryPath || g_nw->directoryPath(handle, path, sizeof path) != 0)
            return logTitledError(kSrc, __LINE__, kFilIoError, "Determining NetWare drive info", "Error %u for drive %c:",
                          static_cast<unsigned>(kFilIoError), letter);
        path[sizeof path - 1] = 0;
        std::string p = path;
        // The result ends in ':' or a backslash so that filNetLock can append the rest directly:
        // "SYS:" stays as it is and "SYS:PUBLIC" becomes "SYS:PUBLIC\".
        if (p.empty() || (p.back() != ':' && p.back() != '\\')) p += '\\';
        std::snprintf(buffer, size, "%s", p.c_str());
    }
    return 0;
}

StatusCode filNetLock(const char* path, bool lock, bool reader) {
    if (nwLockMode() != 1) return recorded(kSrc, __LINE__, kFilSemLocksUnused);
    char full[260];
    if (!path || filFullPath(path, full, sizeof full)) return recorded(kSrc, __LINE__, kFilBadPath);
    std::string name;
    uint8_t conn = 0;
    const char* sep = nullptr;
    const char* colon = nullptr;
    if (isServerForm(full, &sep, &colon)) {
        std::string server = sep ? std::string(full, static_cast<size_t>(sep - full)) : "";
        if (!sep || !g_nw->connectionOfServer || g_nw->connectionOfServer(server.c_str(), &conn) != 0)
            return logTitledError(kSrc, __LINE__, kFilBadPath, "Locking NetWare file", "Path '%s' is not valid", full);
        name.assign(sep + 1, colon + 1);
        const char* rest = colon + 1;
        // Dropping one separator after the colon gives "SRV\VOL:\DIR\F" and "SRV\VOL:DIR\F" the
        // same lock name, VOL:DIR\F. The server is left out of the name and selects the connection
        // instead.
        if (*rest == '\\' || *rest == '/') ++rest;
        name += rest;
    } else {
        char root[128];
        if (full[0] == 0 || full[1] != ':' || filNetDriveInfo(full[0], &conn, root, sizeof root))
            return recorded(kSrc, __LINE__, kFilSemLocksUnused);
        const char* rest = full + 2;
        if (*rest == '\\') ++rest;
        name = std::string(root) + rest;
    }
    // Programs exclude each other only if they spell the lock alike, so case is folded.
    for (char& c : name) c = upper(c);
    if (name.size() >= 100)
        return logTitledError(kSrc, __LINE__, kFilBadPath, "Locking NetWare file", "Lock '%s' is not valid", name.c_str());
    uint8_t counted[101];
    // The record name is passed as a length byte followed by the characters, without a closing
    // zero.
    counted[0] = static_cast<uint8_t>(name.size());
    std::memcpy(counted + 1, name.data(), name.size());
    // The lock call must reach the file's own server, so the preferred connection is switched for
    // it and put back afterwards, whether or not the call succeeded. A lock operation that is not
    // supplied counts as a refusal.
    uint8_t previous = g_nw->preferredConnection ? g_nw->preferredConnection() : 0;
    if (g_nw->setPreferredConnection) g_nw->setPreferredConnection(conn);
    uint8_t rc = 1;
    if (lock) rc = g_nw->logLogicalRecord ? g_nw->logLogicalRecord(counted, reader ? 3 : 1, 0) : 1;
    else rc = g_nw->clearLogicalRecord ? g_nw->clearLogicalRecord(counted) : 1;
    if (g_nw->setPreferredConnection) g_nw->setPreferredConnection(previous);
    return rc ? recorded(kSrc, __LINE__, kFilRefused) : 0;
}
