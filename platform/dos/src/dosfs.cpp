// DOS file system over Linux: drives, names, handles and sharing.

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>

#include "dosfsint.h"

namespace dos {
namespace {

using internal::DeviceKind;
using internal::Resolved;

// Carries out DOS file calls with Linux calls. A path goes through resolve, which turns it into a
// host path with its stat, device kind and parent directory; calls on names act on that result,
// and openFile turns it into a slot of the handle table, which read, write, seek and close reach
// by number. Drives, handles, test faults and the last error sit in one State, which ensureInit or
// configure must fill before a drive is looked up. Sharing is checked twice: against the handle
// table, and against locks that other processes hold on the file.
constexpr int kLetters = 26;
constexpr uint16_t kFirstHandle = 5;  // 0-4 are the standard handles
constexpr uint16_t kMaxHandleCount = 255;
constexpr uint16_t kDefaultHandleCount = 20;

// Reserved lock bytes far beyond any file's end carry the sharing state to
// other processes: a shared lock on a byte says "I hold this".
constexpr off_t kLockBase = 0x7FFFFFFFFFFF0000LL;
enum LockByte { kHoldsRead = 0, kHoldsWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

const char kAttrXattr[] = "user.omail.dosattr";

// As in DOS, a drive remembers its own current directory, so "D:X" starts from D's even while C is
// current. The components carry no root: with root /srv and cwd {MAIL, BOX} the host directory is
// /srv/MAIL/BOX, and an empty cwd is the root.
struct Drive {
    bool mapped = false;
    std::string root;                // Linux directory
    std::vector<std::string> cwd;    // current directory components
};

// One slot of the handle table. A free slot is a plain Handle{}, which close restores. For files,
// dev and ino say which file is open, so that openFile finds an earlier open of it under another
// path; code keeps the access and share bits that later opens, reads and writes are checked
// against.
struct Handle {
    bool used = false;
    int fd = -1;
    int lockFd = -1;                 // read-only descriptor holding the sharing locks
    DeviceKind device = DeviceKind::None;
    uint8_t code = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    uint16_t info = 0;               // device information word
    uint8_t drive = 0;
    bool written = false;
    bool timeSet = false;            // a date set on the handle outlives later writes
    time_t timeValue = 0;
};

struct State {
    bool inited = false;
    Drive drives[kLetters];
    // Drives count from 0 = A here, so 2 is C. Calls that take a drive number with 0 for the
    // current one subtract 1 first.
    uint8_t current = 2;
    std::map<std::string, std::string> devices;  // LPT1/COM1... -> Linux file
    std::vector<Handle> handles;                 // index = handle - kFirstHandle
    uint16_t handleCount = kDefaultHandleCount;
    ExtendedError last;
    bool zoneSet = false;
    int32_t zoneWest = 0;
    LocalTimeRules localRules;
    TestFaults faults;
    int writesSeen = 0;
    std::map<std::pair<dev_t, ino_t>, uint8_t> hiddenBits;  // where xattrs are not kept
};

// The static is built on first use, so a call made while other global objects are still being
// constructed finds it ready.
State& st() {
    static State s;
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Joins the root and the first n components; passing one less than the size gives the parent
// directory. A slash is added only where none stands, so root "/" with {A, B} gives "/A/B", and
// "/srv" gives "/srv/A/B".
std::string joinHost(const std::string& root, const std::vector<std::string>& comps, size_t n) {
    std::string h = root;
    for (size_t i = 0; i < n; ++i) {
        if (h.empty() || h.back() != '/') h += '/';
        h += comps[i];
    }
    if (h.empty()) h = "/";
    return h;
}

// outOfResource outranks the code: a full directory is reported with the code for access denied,
// and only the class tells it from a real refusal.
uint8_t classOf(uint16_t code, bool outOfResource) {
    if (outOfResource) return kClassOutOfResource;
    switch (code) {
    case kErrFileNotFound: case kErrPathNotFound: case kErrInvalidDrive: case kErrNoMoreFiles:
        return kClassNotFound;
    case kErrAccessDenied: return kClassAuthorization;
    case kErrTooManyOpen: case kErrNoMemory: return kClassOutOfResource;
    case kErrSharingViolation: case kErrLockViolation: return kClassLocked;
    case kErrFileExists: return kClassAlreadyExists;
    case kErrInvalidFunction: case kErrInvalidHandle: case kErrInvalidAccess: case kErrInvalidData:
    case kErrNotSameDevice: case kErrRemoveCurrentDir:
        return kClassApplication;
    case kErrNotReady: case kErrWriteFault: case kErrGeneralFailure: return kClassHardware;
    default: return kClassUnknown;
    }
}

// errno of a failed Linux call as a DOS error.  missing is the code for ENOENT.
uint16_t fromErrno(int e, uint16_t missing) {
    // A full disk (ENOSPC, EDQUOT) has no case here and comes out as a general failure, so
    // openFile and write pick it out before they ask this function.
    switch (e) {
    case ENOENT: return missing;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return kErrPathNotFound;
    case EACCES: case EPERM: case EROFS: case EISDIR: case ETXTBSY: case EBUSY: case ENOTEMPTY:
        return kErrAccessDenied;
    case EMFILE: case ENFILE: return kErrTooManyOpen;
    case EEXIST: return kErrFileExists;
    case EXDEV: return kErrNotSameDevice;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNoMemory;
    case EIO: return kErrWriteFault;
    case EINVAL: return kErrInvalidFunction;
    case EAGAIN: return kErrLockViolation;
    default: return kErrGeneralFailure;
    }
}

// Reads items of the form KEY=value separated by ';', such as "C=/srv;D=/tmp". Empty items are
// skipped, null counts as empty text, and a repeated key takes the last value. A malformed item
// gives false with the earlier items already in *out, so the callers parse into a map of their own
// and drop it on failure.
bool parseMap(const char* text, bool drives, std::map<std::string, std::string>* out) {
    std::string s = text ? text : "";
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(';', pos);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) {
            if (end >= s.size()) break;
            continue;
        }
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 >= item.size()) return false;
        std::string key = upper(item.substr(0, eq));
        std::string val = item.substr(eq + 1);
        if (drives) {
            // A drive is one letter, and its directory has to be absolute: a relative one would
            // change its meaning whenever selectDisk or chdir moves the process.
            if (key.size() != 1 || key[0] < 'A' || key[0] > 'Z' || val[0] != '/') return false;
        } else {
            bool okKey = false;
            for (const char* d : {"PRN", "AUX"})
                if (key == d) okKey = true;
            if (key.size() == 4 && (key.compare(0, 3, "LPT") == 0 || key.compare(0, 3, "COM") == 0) &&
                key[3] >= '1' && key[3] <= '9')
                okKey = true;
            if (!okKey) return false;
            // Stored under the name that deviceOf gives for the alias, or openDevice would not
            // find the entry for PRN or AUX.
            if (key == "PRN") key = "LPT1";
            if (key == "AUX") key = "COM1";
        }
        (*out)[key] = val;
        if (end >= s.size()) break;
    }
    return true;
}

void closeAll() {
    for (Handle& h : st().handles) {
        if (!h.used) continue;
        // Console handles borrow the process's own descriptors 0 and 1 (see openDevice), so
        // descriptors up to 2 are left open here, as in close.
        if (h.fd > 2) ::close(h.fd);
        if (h.lockFd >= 0) ::close(h.lockFd);
        h = Handle{};
    }
    st().handles.clear();
}

// Places the process's working directory on the drive that reaches it.
void placeCurrentDirectory() {
    State& s = st();
    char buf[4096];
    std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "";
    int best = -1;
    size_t bestLen = 0;
    std::vector<std::string> bestComps;
    for (int d = 0; d < kLetters; ++d) {
        Drive& dr = s.drives[d];
        if (!dr.mapped) continue;
        dr.cwd.clear();
        std::string root = dr.root;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        std::string rest;
        // A root matches only at a component border: /srv/a reaches /srv/a/x but not /srv/ab. The
        // root "/" is tested apart because it already ends in the slash that the general test
        // looks for after the prefix.
        if (cwd == root) rest = "";
        else if (root == "/" && !cwd.empty() && cwd[0] == '/') rest = cwd.substr(1);
        else if (cwd.size() > root.size() && cwd.compare(0, root.size(), root) == 0 && cwd[root.size()] == '/')
            rest = cwd.substr(root.size() + 1);
        else continue;
        std::vector<std::string> comps;
        bool reachable = true;
        size_t p = 0;
        while (p < rest.size()) {
            size_t e = rest.find('/', p);
            if (e == std::string::npos) e = rest.size();
            std::string c = rest.substr(p, e - p);
            p = e + 1;
            if (c.empty()) continue;
            // A directory whose Linux name has no 8.3 form cannot be written as a DOS path, so
            // this drive is passed over and another one may still reach it.
            if (!internal::isValidComponent(c, false)) {
                reachable = false;
                break;
            }
            comps.push_back(c);
        }
        if (!reachable) continue;
        // The longest root wins. With C=/ and D=/srv/mail, the directory /srv/mail/BOX is reached
        // by both, and D:\BOX is chosen over C:\srv\mail\BOX. Between roots of equal length the
        // lower letter stays.
        if (best < 0 || root.size() > bestLen) {
            best = d;
            bestLen = root.size();
            bestComps = comps;
        }
    }
    if (best >= 0) {
        s.current = static_cast<uint8_t>(best);
        s.drives[best].cwd = bestComps;
        return;
    }
    // No drive reaches the directory: C becomes current if it is mapped, else A, else the first
    // mapped letter found by the loop. The cwd lists were cleared above, so relative names start
    // at that drive's root.
    s.current = s.drives[2].mapped ? 2 : 0;
    for (int d = 0; d < kLetters; ++d)
        if (s.drives[d].mapped) {
            if (!s.drives[s.current].mapped) s.current = static_cast<uint8_t>(d);
        }
}

// Replaces the whole setup, so open handles are closed first and their numbers stop being valid.
// The working directory is placed last because that step compares it with the new roots.
void applyMaps(const std::map<std::string, std::string>& drives, const std::map<std::string, std::string>& devices) {
    State& s = st();
    closeAll();
    for (Drive& d : s.drives) d = Drive{};
    for (const auto& [k, v] : drives) {
        Drive& d = s.drives[k[0] - 'A'];
        d.mapped = true;
        d.root = v;
        while (d.root.size() > 1 && d.root.back() == '/') d.root.pop_back();
    }
    s.devices = devices;
    s.handleCount = kDefaultHandleCount;
    s.hiddenBits.clear();
    placeCurrentDirectory();
}

using internal::lookup;

DeviceKind deviceOf(const std::string& comp, std::string* name) {
    // Only the part before the dot counts, so "lpt1.txt" is the printer as well. *name is set for
    // printers and serial ports alone, the kinds whose host file is looked up in State::devices.
    std::string base = upper(comp.substr(0, comp.find('.')));
    if (base == "CON") return DeviceKind::Con;
    if (base == "NUL") return DeviceKind::Nul;
    if (base == "PRN") { *name = "LPT1"; return DeviceKind::Printer; }
    if (base == "AUX") { *name = "COM1"; return DeviceKind::Serial; }
    if (base.size() == 4 && base[3] >= '1' && base[3] <= '9') {
        if (base.compare(0, 3, "LPT") == 0) { *name = base; return DeviceKind::Printer; }
        if (base.compare(0, 3, "COM") == 0) { *name = base; return DeviceKind::Serial; }
    }
    return DeviceKind::None;
}

// Handle 7 is index 2. The standard handles 0-4 have no slot and give null, as do closed numbers.
// The pointer is good only until the table grows, which freeHandle may cause.
Handle* handleOf(uint16_t h) {
    State& s = st();
    if (h < kFirstHandle) return nullptr;
    size_t i = h - kFirstHandle;
    if (i >= s.handles.size() || !s.handles[i].used) return nullptr;
    return &s.handles[i];
}

// A free handle number, or 0 when the task's handles are used up.
uint16_t freeHandle() {
    State& s = st();
    // With the default count of 20 the limit is 15 slots, handles 5 to 19. The slot found is not
    // marked as used, so a caller has to fill it before freeHandle is called again, or the same
    // number comes back.
    size_t limit = s.handleCount > kFirstHandle ? s.handleCount - kFirstHandle : 0;
    for (size_t i = 0; i < s.handles.size() && i < limit; ++i)
        if (!s.handles[i].used) return static_cast<uint16_t>(i + kFirstHandle);
    if (s.handles.size() < limit) {
        s.handles.push_back(Handle{});
        return static_cast<uint16_t>(s.handles.size() - 1 + kFirstHandle);
    }
    return 0;
}

bool shareAllows(uint8_t share, uint8_t access) {
    switch (share) {
    case kShareDenyAll: return false;
    case kShareDenyWrite: return access == kAccessRead;
    case kShareDenyRead: return access == kAccessWrite;
    default: return true;  // deny none
    }
}

// The DOS sharing rule between an open file and a new open of it.
bool compatible(uint8_t existing, uint8_t wanted) {
    uint8_t es = existing & kShareMask, ws = wanted & kShareMask;
    if (es == kShareCompat && ws == kShareCompat) return true;
    if (es == kShareCompat || ws == kShareCompat) return false;
    return shareAllows(es, wanted & kAccessMask) && shareAllows(ws, existing & kAccessMask);
}

bool reads(uint8_t code) { return (code & kAccessMask) != kAccessWrite; }
bool writes(uint8_t code) { return (code & kAccessMask) != kAccessRead; }
bool deniesRead(uint8_t code) {
    uint8_t s = code & kShareMask;
    return s == kShareDenyAll || s == kShareDenyRead;
}
bool deniesWrite(uint8_t code) {
    uint8_t s = code & kShareMask;
    return s == kShareDenyAll || s == kShareDenyWrite;
}

// True when another open file description holds the byte.
bool byteHeld(int fd, int which) {
    struct flock fl {};
    // The locks held on these bytes are shared ones, so the question is asked for an exclusive
    // lock, which any of them would block. Nothing is locked by asking, and the descriptor's own
    // locks do not count. A failed query counts as not held.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + which;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// Shared locks on the reserved bytes of mask (bit n = byte n), a run of
// neighbouring bytes in one call.
bool lockBytes(int fd, unsigned mask) {
    // For example, read-write access with deny-write has mask 1011 in binary: bytes 0 and 1 go in
    // one call and byte 3 in a second. If a later call fails the earlier run stays locked, and the
    // caller has to release it.
    for (int b = 0; b < 4;) {
        if (!((mask >> b) & 1u)) {
            ++b;
            continue;
        }
        int e = b;
        while (e + 1 < 4 && ((mask >> (e + 1)) & 1u)) ++e;
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kLockBase + b;
        fl.l_len = e - b + 1;
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return false;
        b = e + 1;
    }
    return true;
}

void unlockBytes(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase;
    fl.l_len = 4;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

// Takes the sharing locks of a new open and checks the others' against it.
// The locks live on the open's own descriptor when it may read (fd); a
// write-only open gets a read-only descriptor of its own for them, returned
// in *lockFd.  False when the locks cannot be kept on this file (no read
// right): then only the in-process table speaks.
bool takeSharingLocks(int fd, bool fdReads, const std::string& host, uint8_t code, int* lockFd, bool* conflict) {
    *conflict = false;
    *lockFd = -1;
    int lfd = fd;
    // A shared lock needs a descriptor open for reading, which a write-only one is not.
    if (!fdReads) {
        lfd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (lfd < 0) return false;
    }
    unsigned mask = (reads(code) ? 1u << kHoldsRead : 0u) | (writes(code) ? 1u << kHoldsWrite : 0u) |
                    (deniesRead(code) ? 1u << kDeniesRead : 0u) | (deniesWrite(code) ? 1u << kDeniesWrite : 0u);
    // The locks are taken before the others' are looked at. Two processes opening at the same
    // moment then cannot both miss each other; with the look first, both could find the bytes
    // free. As the locks are shared, taking them never fails because of another opener.
    if (!lockBytes(lfd, mask)) {
        if (lfd != fd) ::close(lfd);
        else unlockBytes(fd);
        return false;
    }
    if (lfd != fd) *lockFd = lfd;
    // Nobody else holding any of the bytes is the common answer: one question.
    struct flock any {};
    any.l_type = F_WRLCK;
    any.l_whence = SEEK_SET;
    any.l_start = kLockBase;
    any.l_len = 4;
    if (::fcntl(lfd, F_OFD_GETLK, &any) == 0 && any.l_type == F_UNLCK) return true;
    // The check crosses over: what this open does is held against what others deny, and what it
    // denies against what others do. A reader with deny-write asks for bytes 2 and 1 (denies read,
    // holds write).
    if ((reads(code) && byteHeld(lfd, kDeniesRead)) || (writes(code) && byteHeld(lfd, kDeniesWrite)) ||
        (deniesRead(code) && byteHeld(lfd, kHoldsRead)) || (deniesWrite(code) && byteHeld(lfd, kHoldsWrite))) {
        *conflict = true;
    }
    return true;
}

// The owner's write bit decides, also for a privileged user: a directory
// made read-only refuses new entries as a read-only network directory does.
// The stat the lookup took on its way is used when there is one.
bool dirWritable(const Resolved& r) {
    if (r.dirKnown) return (r.dirSt.st_mode & S_IWUSR) != 0;
    struct stat s {};
    if (::stat(r.hostDir.c_str(), &s) != 0) return false;
    return (s.st_mode & S_IWUSR) != 0;
}

bool isReadOnly(const struct stat& s) { return (s.st_mode & S_IWUSR) == 0; }

uint16_t openDevice(const Resolved& r, uint8_t code, uint16_t* handle, bool create) {
    State& s = st();
    int fd = -1;
    uint16_t info = kDevIsDevice;
    switch (r.device) {
    case DeviceKind::Con:
        // The console handle uses descriptor 0 when opened for reading only and 1 otherwise. They
        // belong to the process, which is why other code here closes only descriptors above 2.
        fd = (code & kAccessMask) == kAccessRead ? 0 : 1;
        info |= kDevStdin | kDevStdout;
        break;
    case DeviceKind::Nul:
        fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        info |= kDevNul;
        break;
    default: {
        auto it = s.devices.find(r.deviceName);
        if (it == s.devices.end()) return internal::fail(kErrNotReady);
        // The mapped host file stands in for the port. It is created when missing and always
        // appended to, so output from one open follows that of the one before.
        fd = ::open(it->second.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return internal::fail(kErrNotReady);
        break;
    }
    }
    (void)create;
    if (fd < 0) return internal::fail(fromErrno(errno, kErrFileNotFound));
    uint16_t h = freeHandle();
    if (h == 0) {
        if (fd > 2) ::close(fd);
        return internal::fail(kErrTooManyOpen);
    }
    Handle& e = s.handles[h - kFirstHandle];
    e = Handle{};
    e.used = true;
    e.fd = fd;
    e.device = r.device;
    e.code = code;
    e.info = info;
    *handle = h;
    return internal::ok();
}

// OpenOrCreate opens an existing file as Open does and creates a missing one
// with the open code asked for (extended open).
enum class OpenKind { Open, Create, CreateNew, OpenOrCreate };

// Shared path of open, create, createNew and openOrCreate. The order matters: refusals by name,
// attribute and sharing table come first, then a handle slot is found, and only then is the host
// file opened, since that may create it. The locks seen by other processes follow, then the
// truncation, and the slot is filled last, so a failure on the way leaves no handle in use.
// *handle is set only on success.
uint16_t openFile(const char* path, uint8_t code, uint16_t attributes, OpenKind kind, uint16_t* handle,
                  bool ownerOnly, uint16_t* taken = nullptr, bool spelled = false) {
    internal::ensureInit();
    State& s = st();
    uint8_t access = code & kAccessMask;
    uint8_t share = code & kShareMask;
    if (access > kAccessReadWrite || share > kShareDenyNone || (code & 0x08)) return internal::fail(kErrInvalidAccess);
    Resolved r;
    uint16_t e = internal::resolve(path, &r, spelled);
    if (e) return internal::fail(e);
    // Settles which of the two cases applies, with 1 in *taken for an open and 2 for a creation.
    // The kind stays OpenOrCreate for a missing name, because Create would always open read-write,
    // whatever access the code asks for.
    if (kind == OpenKind::OpenOrCreate) {
        // Devices and existing names open; the rest is created.
        kind = r.device != DeviceKind::None || r.exists || r.comps.empty() ? OpenKind::Open : OpenKind::Create;
        if (taken) *taken = kind == OpenKind::Open ? 1 : 2;
        if (kind == OpenKind::Create) kind = OpenKind::OpenOrCreate;
    }
    const bool openOnly = kind == OpenKind::Open;
    if (r.device != DeviceKind::None) return openDevice(r, code, handle, !openOnly);
    if (r.comps.empty()) return internal::fail(openOnly ? kErrFileNotFound : kErrAccessDenied);
    // resolve passes a last name with wildcards or without an 8.3 form through unjudged, so it has
    // to be refused here before it reaches the host.
    if (!internal::isValidComponent(r.comps.back(), false))
        return internal::fail(openOnly ? kErrFileNotFound : kErrPathNotFound);
    if (r.exists && S_ISDIR(r.st.st_mode)) return internal::fail(kErrAccessDenied);

    int flags = O_CLOEXEC;
    mode_t mode = 0666;
    // The bits combine: a plain file gets 0666, an owner-only one 0600, a read-only one 0444, and
    // one that is both 0400.
    if ((attributes & kAttrReadOnly)) mode = 0444;
    if (ownerOnly) mode &= 0600;
    switch (kind) {
    case OpenKind::Open:
        if (!r.exists) return internal::fail(kErrFileNotFound);
        // Tested on the mode bits and not left to the host open, which would let a privileged user
        // write to a read-only file.
        if (access != kAccessRead && isReadOnly(r.st)) return internal::fail(kErrAccessDenied);
        flags |= access == kAccessRead ? O_RDONLY : access == kAccessWrite ? O_WRONLY : O_RDWR;
        break;
    case OpenKind::Create:
        if (r.exists && isReadOnly(r.st)) return internal::fail(kErrAccessDenied);
        if (!r.exists && !dirWritable(r)) return internal::fail(kErrAccessDenied);
        flags |= O_RDWR | O_CREAT;
        break;
    case OpenKind::CreateNew:
        if (r.exists) return internal::fail(kErrFileExists);
        if (!dirWritable(r)) return internal::fail(kErrAccessDenied);
        // The name may have appeared since resolve looked. O_EXCL turns that into "file exists"
        // instead of opening someone else's file, and createTemp relies on it to try another name.
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    case OpenKind::OpenOrCreate:  // the name is not there
        if (!dirWritable(r)) return internal::fail(kErrAccessDenied);
        flags |= (access == kAccessRead ? O_RDONLY : access == kAccessWrite ? O_WRONLY : O_RDWR) | O_CREAT | O_EXCL;
        break;
    }
    // Sharing against our own open handles.
    if (r.exists) {
        // Files are compared by device and inode, so an open through another drive or a hard link
        // is found too.
        for (const Handle& h : s.handles)
            if (h.used && h.device == DeviceKind::None && h.dev == r.st.st_dev && h.ino == r.st.st_ino &&
                !compatible(h.code, code))
                return internal::fail(kErrSharingViolation);
    }
    // Found before the host open, so that a full handle table cannot leave a new empty file
    // behind.
    uint16_t h = freeHandle();
    if (h == 0) return internal::fail(kErrTooManyOpen);

    if (!r.exists && s.faults.directoryFull) return internal::fail(kErrAccessDenied, true);
    int fd = ::open(r.host.c_str(), flags, mode);
    if (fd < 0) {
        int err = errno;
        // A disk without room for the new entry is reported as access denied with the class for
        // out of resource, the same answer the directoryFull test fault gives.
        bool full = err == ENOSPC || err == EDQUOT;
        return internal::fail(full ? uint16_t{kErrAccessDenied} : fromErrno(err, kErrFileNotFound), full);
    }
    // Taken from the descriptor because r.st is empty for a file that this call has just created.
    struct stat now {};
    ::fstat(fd, &now);
    bool conflict = false;
    int lockFd = -1;
    const bool fdReads = (flags & O_ACCMODE) != O_WRONLY;
    takeSharingLocks(fd, fdReads, r.host, code, &lockFd, &conflict);
    if (conflict) {
        if (lockFd >= 0) ::close(lockFd);
        ::close(fd);
        // These two kinds open with O_EXCL, so the file is certainly the one made here and may be
        // removed. Create may have opened a file that was there before.
        if (kind == OpenKind::CreateNew || kind == OpenKind::OpenOrCreate) ::unlink(r.host.c_str());
        return internal::fail(kErrSharingViolation);
    }
    // Emptied only now, after the sharing check. With O_TRUNC in the open flags, a create that is
    // then refused would already have destroyed the contents another program is using.
    if (kind == OpenKind::Create && r.exists) {
        if (::ftruncate(fd, 0) != 0) {
            int err = errno;
            if (lockFd >= 0) ::close(lockFd);
            ::close(fd);
            return internal::fail(fromErrno(err, kErrFileNotFound));
        }
    }
    // A created file gets the attributes asked for; only read-only is kept in
    // the mode, after the handle is open (DOS lets the creator write it).
    if (kind != OpenKind::Open && !r.exists && (attributes & kAttrReadOnly)) ::fchmod(fd, mode);
    Handle& ent = s.handles[h - kFirstHandle];
    ent = Handle{};
    ent.used = true;
    ent.fd = fd;
    ent.lockFd = lockFd;
    // Records the access the descriptor really has: create and createNew open read-write, while
    // the other two kinds follow the code. read and write test this value before they touch the
    // descriptor.
    ent.code = kind == OpenKind::Open || kind == OpenKind::OpenOrCreate ? code
                                                                        : static_cast<uint8_t>(kAccessReadWrite | share);
    ent.dev = now.st_dev;
    ent.ino = now.st_ino;
    ent.drive = r.drive;
    // For a file the low six bits carry the drive number, 0 for A. The not-written bit stays until
    // the first write clears it.
    ent.info = static_cast<uint16_t>(r.drive & 0x3F) | kDevNotWritten;
    *handle = h;
    return internal::ok();
}

}  // namespace

// ---- internal helpers -------------------------------------------------------------
namespace internal {

// Stores the error for getExtendedError and returns the code, so that a call can end with "return
// fail(...)". resolve returns bare codes and does not store them; its callers do, and chdir puts
// its own code in place of the one it got.
uint16_t fail(uint16_t code, bool outOfResource) {
    ExtendedError& e = st().last;
    e.code = code;
    e.errorClass = classOf(code, outOfResource);
    e.action = 1;
    e.locus = 2;
    return code;
}

bool zoneSet() { return st().zoneSet; }
int32_t zoneWest() { return st().zoneWest; }

// An installed rule is asked first. If there is none and no zone is set, the answer is false and
// the caller uses the host's own zone. Otherwise the offset in seconds west is subtracted: with
// 18000, the moment 100000 becomes 82000. localToUtc goes the same way and adds it back.
bool utcToLocal(time_t t, time_t* local) {
    const LocalTimeRules& r = st().localRules;
    int64_t l = 0;
    if (r.toLocal && r.toLocal(static_cast<int64_t>(t), &l)) {
        *local = static_cast<time_t>(l);
        return true;
    }
    if (!st().zoneSet && !r.toLocal) return false;
    *local = t - st().zoneWest;
    return true;
}

bool localToUtc(time_t local, time_t* t) {
    const LocalTimeRules& r = st().localRules;
    int64_t u = 0;
    if (r.toUtc && r.toUtc(static_cast<int64_t>(local), &u)) {
        *t = static_cast<time_t>(u);
        return true;
    }
    if (!st().zoneSet && !r.toUtc) return false;
    *t = local + st().zoneWest;
    return true;
}

// Clears the stored error, so after a successful call getExtendedError describes no earlier
// failure.
uint16_t ok() {
    st().last = ExtendedError{};
    return 0;
}

// Fills the state from the environment on first use, unless configure did so before. An unset or
// empty OMAIL_DRIVES quietly gives C=/, while one that is set but unusable gives the same with a
// message. Faulty devices cost only the devices and leave the drives alone.
void ensureInit() {
    State& s = st();
    if (s.inited) return;
    s.inited = true;
    std::map<std::string, std::string> drives, devices;
    const char* d = std::getenv("OMAIL_DRIVES");
    if (!d || !*d || !parseMap(d, true, &drives) || drives.empty()) {
        if (d && *d) std::fprintf(stderr, "OMAIL_DRIVES is malformed; drive C is /\n");
        drives.clear();
        drives["C"] = "/";
    }
    const char* v = std::getenv("OMAIL_DEVICES");
    if (v && *v && !parseMap(v, false, &devices)) {
        std::fprintf(stderr, "OMAIL_DEVICES is malformed; no printer or serial devices\n");
        devices.clear();
    }
    applyMaps(drives, devices);
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) {
        const Drive& cur = s.drives[s.current];
        std::string here = joinHost(cur.root, cur.cwd, cur.cwd.size());
        // The placed directory differs from the real one when no root reaches it. Relative DOS
        // names then start somewhere other than the shell's directory, which the user is told.
        if (here != buf)
            std::fprintf(stderr, "The working directory %s is on no drive; relative names start at %c:\\\n", buf,
                         'A' + s.current);
    }
}

std::string driveRoot(uint8_t drive) {
    ensureInit();
    if (drive >= kLetters || !st().drives[drive].mapped) return {};
    return st().drives[drive].root;
}

// Accepts 8.3 names of either case. "README.TXT" and "NOTES" pass; ".profile" has no base, "a.b.c"
// has a second dot, and "LONGFILENAME" fits the total of 12 but not the base of 8. findFirst
// leaves out host entries that fail here, so DOS programs do not see them.
bool isValidComponent(const std::string& comp, bool allowWild) {
    if (comp.empty() || comp.size() > 12) return false;
    size_t dot = comp.find('.');
    size_t base = dot == std::string::npos ? comp.size() : dot;
    if (base == 0 || base > 8) return false;
    if (dot != std::string::npos) {
        if (comp.find('.', dot + 1) != std::string::npos) return false;
        if (comp.size() - dot - 1 > 3) return false;
    }
    for (char ch : comp) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        if (std::strchr("\"+,/:;<=>[\\]|", c)) return false;
        if (!allowWild && (c == '*' || c == '?')) return false;
    }
    return true;
}

// Walks the path one component at a time and takes the spelling lookup returns for each, so the
// host path matches the disk whatever case the caller used. A missing directory on the way is an
// error, but a missing last name is not: the result is 0 with exists false, and the caller
// decides. With C=/srv and current directory MAIL, "..\box\a.txt" drops MAIL and looks for box
// under /srv, then a.txt in it.
uint16_t resolve(const char* path, Resolved* out, bool lastSpelled) {
    ensureInit();
    State& s = st();
    if (!path) return kErrPathNotFound;
    const char* p = path;
    uint8_t drive = s.current;
    if (p[0] && p[1] == ':') {
        char l = p[0];
        if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 'a' + 'A');
        if (l < 'A' || l > 'Z') return kErrPathNotFound;
        drive = static_cast<uint8_t>(l - 'A');
        p += 2;
    }
    if (std::strchr(p, ':')) return kErrPathNotFound;
    if (!s.drives[drive].mapped) return kErrPathNotFound;
    const Drive& dr = s.drives[drive];
    std::vector<std::string> comps;
    // Without a leading separator the path starts at the current directory of the drive it names,
    // which need not be the current drive.
    if (*p != '\\' && *p != '/') comps = dr.cwd;
    // Cut into components.
    std::vector<std::string> parts;
    std::string cur;
    for (const char* q = p;; ++q) {
        if (*q == '\\' || *q == '/' || *q == 0) {
            // Empty pieces are dropped, so doubled and trailing separators make no difference:
            // "A\\B\" gives the same parts as "A\B".
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
            if (*q == 0) break;
        } else {
            cur += *q;
        }
    }
    *out = Resolved{};
    out->drive = drive;
    struct stat dirSt {};  // the directory reached so far, when its stat is at hand
    bool dirKnown = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string c = parts[i];
        bool last = i + 1 == parts.size();
        if (c == ".") {
            continue;
        }
        if (c == "..") {
            // At the drive's root ".." is an error and does not simply stay there.
            if (comps.empty()) return kErrPathNotFound;
            comps.pop_back();
            // dirSt describes the directory just left, so dirWritable must not be given it for the
            // parent.
            dirKnown = false;
            continue;
        }
        if (c.empty()) continue;
        // A trailing dot only says that there is no extension: "NAME." is looked up as "NAME".
        if (c.size() > 1 && c.back() == '.') c.pop_back();
        std::string dir = joinHost(dr.root, comps, comps.size());
        if (last) {
            if (!isValidComponent(c, true)) {
                // Keep the name for the caller to judge (open and create refuse it).
                comps.push_back(c);
                out->hostDir = dir;
                out->comps = comps;
                out->host = joinHost(dr.root, comps, comps.size());
                return 0;
            }
            std::string devName;
            // Devices exist in every directory, so "C:\MAIL\NUL" is the null device, provided that
            // MAIL was found. exists is set without a stat and st stays zeroed, so a caller that
            // wants a file has to test device as well.
            DeviceKind dk = deviceOf(c, &devName);
            if (dk != DeviceKind::None) {
                out->device = dk;
                out->deviceName = devName;
                comps.push_back(upper(c.substr(0, c.find('.'))));
                out->comps = comps;
                out->hostDir = dir;
                out->host = joinHost(dr.root, comps, comps.size());
                out->exists = true;
                return 0;
            }
            std::string spelled;
            struct stat sb {};
            uint16_t e = kErrFileNotFound;
            if (c.find_first_of("*?") != std::string::npos) {
                // A pattern names no entry.
            } else if (lastSpelled) {
                // Only this exact spelling counts as present. On a host that tells case apart,
                // "Note" beside an existing "NOTE" leaves exists false, and openOrCreate then
                // makes a second file.
                std::string exact = dir.back() == '/' ? dir + c : dir + "/" + c;
                if (::stat(exact.c_str(), &sb) == 0) {
                    spelled = c;
                    e = 0;
                }
            } else {
                e = lookup(dir, c, &spelled, &sb, &dirSt, &dirKnown);
            }
            if (e == kErrAccessDenied) return e;
            out->dirKnown = dirKnown;
            out->dirSt = dirSt;
            if (e == 0) {
                comps.push_back(spelled);
                out->exists = true;
                out->st = sb;
            } else {
                // Keeps the caller's own spelling for a missing name, so a file created from this
                // result gets the case that was typed.
                comps.push_back(c);
            }
            out->hostDir = dir;
            out->comps = comps;
            out->host = joinHost(dr.root, comps, comps.size());
            return 0;
        }
        if (!isValidComponent(c, false)) return kErrPathNotFound;
        std::string spelled;
        struct stat sb {};
        uint16_t e = lookup(dir, c, &spelled, &sb);
        if (e == kErrAccessDenied) return e;
        if (e != 0 || !S_ISDIR(sb.st_mode)) return kErrPathNotFound;
        comps.push_back(spelled);
        dirSt = sb;
        dirKnown = true;
    }
    // The path names a directory (the root, or a path ending in "." or "..").
    out->comps = comps;
    out->host = joinHost(dr.root, comps, comps.size());
    // The root has no parent on its drive, so it stands as its own directory. dirKnown stays false
    // on this way out, and dirWritable does its own stat.
    out->hostDir = comps.empty() ? out->host : joinHost(dr.root, comps, comps.size() - 1);
    struct stat sb {};
    if (::stat(out->host.c_str(), &sb) == 0) {
        out->exists = true;
        out->st = sb;
    }
    return 0;
}

uint8_t attributesOf(const std::string& host, const struct stat& sb) {
    uint8_t a = 0;
    if (S_ISDIR(sb.st_mode)) a |= kAttrDirectory;
    else a |= kAttrArchive;
    // Read-only is reported for files alone. A directory without the write bit refuses new entries
    // through dirWritable but does not show the attribute.
    if (isReadOnly(sb) && !S_ISDIR(sb.st_mode)) a |= kAttrReadOnly;
    uint8_t kept = 0;
    // The extended attribute is believed first, and only its hidden and system bits are used. The
    // table in memory answers when the file has no such attribute or the file system keeps none.
    if (::getxattr(host.c_str(), kAttrXattr, &kept, 1) == 1) {
        a |= kept & (kAttrHidden | kAttrSystem);
    } else {
        auto it = st().hiddenBits.find({sb.st_dev, sb.st_ino});
        if (it != st().hiddenBits.end()) a |= it->second;
    }
    return a;
}

// Tells rename, unlink and replace whether a file is held under a sharing mode. Opens in
// compatibility mode do not count in the table and place no deny bytes. The new descriptor holds
// no locks itself, so the queries on it report those of other opens; a file that cannot be read is
// judged by the table alone.
bool openUnderSharing(const struct stat& sb, const std::string& host) {
    for (const Handle& h : st().handles)
        if (h.used && h.device == DeviceKind::None && h.dev == sb.st_dev && h.ino == sb.st_ino &&
            (h.code & kShareMask) != kShareCompat)
            return true;
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = byteHeld(fd, kDeniesRead) || byteHeld(fd, kDeniesWrite);
    ::close(fd);
    return held;
}

}  // namespace internal

// ---- configuration --------------------------------------------------------------
uint16_t configure(const char* drives, const char* devices) {
    std::map<std::string, std::string> dm, vm;
    if (!parseMap(drives, true, &dm) || dm.empty() || !parseMap(devices, false, &vm)) return 22;
    st().inited = true;
    applyMaps(dm, vm);
    st().last = ExtendedError{};
    st().writesSeen = 0;
    return 0;
}

void setZone(int32_t offsetWest) {
    st().zoneSet = true;
    st().zoneWest = offsetWest;
}
void clearZone() { st().zoneSet = false; }
void setLocalTimeRules(const LocalTimeRules* rules) { st().localRules = rules ? *rules : LocalTimeRules{}; }

// Restarts the count of writes, so failWriteAt counts from this call: 1 fails the very next write
// that reaches the check.
void setTestFaults(const TestFaults& faults) {
    st().faults = faults;
    st().writesSeen = 0;
}
TestFaults testFaults() { return st().faults; }

ExtendedError getExtendedError() { return st().last; }

// ---- drives and directories -----------------------------------------------------------
uint16_t getVersion() { return 6 | (22 << 8); }

uint8_t getCurrentDrive() {
    internal::ensureInit();
    return st().current;
}

bool isDriveMapped(uint8_t drive) {
    internal::ensureInit();
    return drive < kLetters && st().drives[drive].mapped;
}

// Returns the number of letters whether or not the drive was changed. An unmapped drive is
// ignored, and a caller finds that out by asking getCurrentDrive.
uint8_t selectDisk(uint8_t drive) {
    internal::ensureInit();
    State& s = st();
    if (drive < kLetters && s.drives[drive].mapped) {
        s.current = drive;
        const Drive& d = s.drives[drive];
        // Keeps the process's working directory on the current drive's
        // directory; a directory removed meanwhile leaves it where it was.
        int rc = ::chdir(joinHost(d.root, d.cwd, d.cwd.size()).c_str());
        (void)rc;
    }
    return kLetters;
}

// Drive 0 is the current one and 1 is A. The text has neither drive nor leading backslash, such as
// "MAIL\BOX", and is empty at the root. out64 needs 64 bytes: at most 63 characters and the
// closing zero.
uint16_t getCurrentDir(uint8_t drive, char* out64) {
    internal::ensureInit();
    State& s = st();
    uint8_t d = drive == 0 ? s.current : static_cast<uint8_t>(drive - 1);
    if (d >= kLetters || !s.drives[d].mapped) return internal::fail(kErrInvalidDrive);
    std::string text;
    for (size_t i = 0; i < s.drives[d].cwd.size(); ++i) {
        if (i) text += '\\';
        text += s.drives[d].cwd[i];
    }
    if (text.size() > 63) return internal::fail(kErrPathNotFound);
    std::memcpy(out64, text.c_str(), text.size() + 1);
    return internal::ok();
}

uint16_t chdir(const char* path) {
    Resolved r;
    uint16_t e = internal::resolve(path, &r);
    if (e) return internal::fail(kErrPathNotFound);
    if (!r.exists || !S_ISDIR(r.st.st_mode) || r.device != DeviceKind::None) return internal::fail(kErrPathNotFound);
    std::string text;
    for (const std::string& c : r.comps) text += "\\" + c;
    // This text has a leading backslash, so 64 here is the 63 that getCurrentDir can return.
    if (text.size() > 64) return internal::fail(kErrPathNotFound);
    State& s = st();
    // The process itself moves only when the path is on the current drive; for another drive just
    // its remembered directory changes. The host is asked first, so a refused change leaves the
    // DOS side where it was.
    if (r.drive == s.current && ::chdir(r.host.c_str()) != 0) return internal::fail(fromErrno(errno, kErrPathNotFound));
    s.drives[r.drive].cwd = r.comps;
    return internal::ok();
}

uint16_t mkdir(const char* path) {
    Resolved r;
    uint16_t e = internal::resolve(path, &r);
    if (e) return internal::fail(e);
    if (r.comps.empty() || r.device != DeviceKind::None || r.exists) return internal::fail(kErrAccessDenied);
    if (!internal::isValidComponent(r.comps.back(), false)) return internal::fail(kErrPathNotFound);
    if (!dirWritable(r)) return internal::fail(kErrAccessDenied);
    if (st().faults.directoryFull) return internal::fail(kErrAccessDenied, true);
    if (::mkdir(r.host.c_str(), 0777) != 0) return internal::fail(fromErrno(errno, kErrPathNotFound));
    return internal::ok();
}

uint16_t rmdir(const char* path) {
    Resolved r;
    uint16_t e = internal::resolve(path, &r);
    if (e) return internal::fail(e);
    if (!r.exists || !S_ISDIR(r.st.st_mode)) return internal::fail(kErrPathNotFound);
    // The current directory of any mapped drive is protected, not only that of the current one.
    // Host paths are compared, so two drives whose roots overlap protect each other's directories.
    for (const Drive& d : st().drives)
        if (d.mapped && joinHost(d.root, d.cwd, d.cwd.size()) == r.host) return internal::fail(kErrRemoveCurrentDir);
    if (r.comps.empty()) return internal::fail(kErrAccessDenied);
    if (!dirWritable(r)) return internal::fail(kErrAccessDenied);
    countChange("rmdir", r.host.c_str());
    if (::rmdir(r.host.c_str()) != 0) return internal::fail(fromErrno(errno, kErrPathNotFound));
    return internal::ok();
}

// Builds the full DOS path, such as "C:\MAIL\BOX", or "C:\" for the root. The last name need not
// exist. *out is written only when the text and its closing zero fit in size.
uint16_t truename(const char* path, char* out, size_t size) {
    Resolved r;
    uint16_t e = internal::resolve(path, &r);
    if (e) return internal::fail(e);
    std::string text(1, static_cast<char>('A' + r.drive));
    text += ":";
    if (r.comps.empty()) text += "\\";
    for (const std::string& c : r.comps) text += "\\" + c;
    if (text.size() + 1 > size) return internal::fail(kErrPathNotFound);
    std::memcpy(out, text.c_str(), text.size() + 1);
    return internal::ok();
}

uint16_t hostPath(const char* path, std::string* out) {
    Resolved r;
    uint16_t e = internal::resolve(path, &r);
    if (e) return internal::fail(e);
    *out = r.host;
    return internal::ok();
}

// ---- handles ------------------------------------------------------------------------------
uint16_t open(const char* path, uint8_t code, uint16_t* handle) {
    return openFile(path, code, 0, OpenKind::Open, handle, false);
}

uint16_t create(const char* path, uint16_t attributes, uint16_t* handle) {
    return openFile(path, kAccessReadWrite, attributes, OpenKind::Create, handle, false);
}

uint16_t createNew(const char* path, uint16_t attributes, uint16_t* handle, bool ownerOnly) {
    return openFile(path, kAccessReadWrite, attributes, OpenKind::CreateNew, handle, ownerOnly);
}

uint16_t openOrCreate(const char* path, uint8_t code, uint16_t attributes, uint16_t* handle, uint16_t* taken,
                      bool spelled) {
    uint16_t t = 0;
    uint16_t e = openFile(path, code, attributes, OpenKind::OpenOrCreate, handle, false, &t, spelled);
    // openFile settles taken before it tries the host open, so the value has to be dropped when
    // that fails.
    if (taken) *taken = e ? 0 : t;
    return e;
}

// dir is both input and output: the name is joined straight onto it, so it has to end in a
// separator, and on success it holds the full path. The eight characters and the zero are checked
// to fit before a file is made. Only a name clash leads to another attempt, up to 100; other
// errors are returned at once.
uint16_t createTemp(char* dir, size_t size, uint16_t attributes, uint16_t* handle) {
    size_t len = std::strlen(dir);
    if (len + 9 > size) return internal::fail(kErrPathNotFound);
    static std::mt19937 gen(std::random_device{}());
    static const char kDigits[] = "0123456789ABCDEF";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[9];
        uint32_t v = gen();
        // One hexadecimal digit for each four bits, lowest first: 0x1234ABCD gives "DCBA4321".
        for (int i = 0; i < 8; ++i) name[i] = kDigits[(v >> (i * 4)) & 0xF];
        name[8] = 0;
        std::string full = std::string(dir) + name;
        uint16_t e = openFile(full.c_str(), kAccessReadWrite, attributes, OpenKind::CreateNew, handle, true);
        if (e == kErrFileExists) continue;
        if (e == 0) std::memcpy(dir + len, name, 9);
        return e;
    }
    return internal::fail(kErrAccessDenied);
}

uint16_t close(uint16_t handle) {
    Handle* h = handleOf(handle);
    if (!h) return internal::fail(kErrInvalidHandle);
    int rc = 0;
    // Writes made after setFileTime moved the host's date on, so the chosen one is put back as the
    // last step before closing. The access time is left as it is.
    if (h->timeSet && h->fd > 2) {
        struct timespec ts[2];
        ts[0].tv_sec = 0;
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = h->timeValue;
        ts[1].tv_nsec = 0;
        ::futimens(h->fd, ts);
    }
    if (h->fd > 2) rc = ::close(h->fd);
    if (h->lockFd >= 0) ::close(h->lockFd);
    *h = Handle{};
    // The slot is already free at this point, so the handle is gone even when an error is reported
    // and must not be closed a second time.
    if (rc != 0) return internal::fail(kErrWriteFault);
    return internal::ok();
}

uint16_t read(uint16_t handle, void* buffer, uint16_t count, uint16_t* got) {
    Handle* h = handleOf(handle);
    *got = 0;
    if (!h) return internal::fail(kErrInvalidHandle);
    if ((h->code & kAccessMask) == kAccessWrite) return internal::fail(kErrAccessDenied);
    // A read from these devices succeeds with no bytes, which a caller takes for the end of the
    // file.
    if (h->device == DeviceKind::Nul || h->device == DeviceKind::Printer || h->device == DeviceKind::Serial)
        return internal::ok();
    size_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::read(h->fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return internal::fail(fromErrno(errno, kErrGeneralFailure));
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        if (h->device == DeviceKind::Con) break;  // a console read ends with the line
    }
    *got = static_cast<uint16_t>(done);
    return internal::ok();
}

uint16_t write(uint16_t handle, const void* buffer, uint16_t count, uint16_t* written) {
    State& s = st();
    Handle* h = handleOf(handle);
    *written = 0;
    if (!h) return internal::fail(kErrInvalidHandle);
    if ((h->code & kAccessMask) == kAccessRead) return internal::fail(kErrAccessDenied);
    // Writes to devices and writes of no bytes count too; those refused for a bad handle or access
    // do not. With failWriteAt 3 the third counted write fails and the fourth goes through.
    ++s.writesSeen;
    if (s.faults.failWriteAt > 0 && s.writesSeen == s.faults.failWriteAt) return internal::fail(kErrWriteFault);
    if (h->device == DeviceKind::Nul) {
        *written = count;
        return internal::ok();
    }
    if (h->device == DeviceKind::None) {
        countChange("write", nullptr, h->fd);
        h->info &= static_cast<uint16_t>(~kDevNotWritten);
        h->written = true;
    }
    // In DOS a write of no bytes sets the file's length to the current position: at position 40 a
    // file of 100 bytes is cut to 40, and at position 200 it grows to 200.
    if (count == 0) {
        if (h->device != DeviceKind::None) return internal::ok();
        off_t pos = ::lseek(h->fd, 0, SEEK_CUR);
        if (pos < 0 || ::ftruncate(h->fd, pos) != 0) {
            int err = errno;
            if (err == ENOSPC || err == EDQUOT || err == EFBIG) return internal::ok();
            return internal::fail(fromErrno(err, kErrGeneralFailure));
        }
        return internal::ok();
    }
    // The simulated full disk answers like a real one, with success and a count of 0. It comes
    // after the zero-length case, so files can still be cut.
    if (s.faults.diskFull && h->device == DeviceKind::None) return internal::ok();
    size_t done = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::write(h->fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full disk is a short count, not an error, as DOS reports it.
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;
            // Some bytes are already in the file, so the caller gets their number as a short count
            // instead of an error that would hide them.
            if (done > 0) break;
            return internal::fail(fromErrno(errno, kErrWriteFault));
        }
        done += static_cast<size_t>(n);
    }
    *written = static_cast<uint16_t>(done);
    return internal::ok();
}

uint16_t seek(uint16_t handle, int32_t offset, uint8_t origin, uint32_t* position) {
    Handle* h = handleOf(handle);
    if (!h) return internal::fail(kErrInvalidHandle);
    if (origin > 2) return internal::fail(kErrInvalidFunction);
    if (h->device != DeviceKind::None) {
        *position = 0;
        return internal::ok();
    }
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    off_t base = 0;
    if (origin == 1) base = ::lseek(h->fd, 0, SEEK_CUR);
    if (origin == 2) {
        struct stat sb {};
        if (::fstat(h->fd, &sb) != 0) return internal::fail(kErrInvalidHandle);
        base = sb.st_size;
    }
    // The target is worked out in 64 bits before the descriptor moves, so a refused seek leaves
    // the position alone. Going 150 back from the end of a 100-byte file gives -50 and is refused;
    // a target past the end is allowed up to the largest 32-bit value.
    int64_t target = static_cast<int64_t>(base) + offset;
    if (target < 0 || target > 0xFFFFFFFFLL) return internal::fail(kErrInvalidFunction);
    off_t r = ::lseek(h->fd, offset, whence);
    if (r < 0) return internal::fail(fromErrno(errno, kErrInvalidFunction));
    *position = static_cast<uint32_t>(r);
    return internal::ok();
}

uint16_t getLength(uint16_t handle, uint32_t* length) {
    Handle* h = handleOf(handle);
    if (!h) return internal::fail(kErrInvalidHandle);
    if (h->device != DeviceKind::None) {
        *length = 0;
        return internal::ok();
    }
    struct stat sb {};
    if (::fstat(h->fd, &sb) != 0) return internal::fail(kErrInvalidHandle);
    // A length that needs more than 32 bits is an error here, whereas a directory search reports
    // the largest value instead.
    if (sb.st_size > 0xFFFFFFFFLL) return internal::fail(kErrInvalidData);
    *length = static_cast<uint32_t>(sb.st_size);
    return internal::ok();
}

uint16_t commit(uint16_t handle) {
    Handle* h = handleOf(handle);
    if (!h) return internal::fail(kErrInvalidHandle);
    if (h->device != DeviceKind::None || st().faults.commitsIgnored) return internal::ok();
    // fsync answers EINVAL for a descriptor that does not support syncing, such as some special
    // files; there is nothing to flush, so it counts as done.
    if (::fsync(h->fd) != 0 && errno != EINVAL) return internal::fail(kErrWriteFault);
    return internal::ok();
}

uint16_t dup(uint16_t handle, uint16_t* copy) {
    State& s = st();
    Handle* h = handleOf(handle);
    if (!h) return internal::fail(kErrInvalidHandle);
    uint16_t n = freeHandle();
    if (n == 0) return internal::fail(kErrTooManyOpen);
    h = handleOf(handle);  // the table may have grown
    // The duplicate shares the open file description, so moving the position through one handle
    // moves it for the other, as in DOS. The lowest number allowed is 3, since close leaves
    // descriptors up to 2 open.
    int fd = h->fd > 2 ? ::fcntl(h->fd, F_DUPFD_CLOEXEC, 3) : h->fd;
    if (fd < 0) return internal::fail(fromErrno(errno, kErrTooManyOpen));
    Handle c = *h;
    c.fd = fd;
    c.lockFd = -1;  // the original keeps the sharing locks
    s.handles[n - kFirstHandle] = c;
    *copy = n;
    return internal::ok();
}

uint16_t getDeviceInfo(uint16_t handle, uint16_t* info) {
    Handle* h = handleOf(handle);
    if (!h) return internal::fail(kErrInvalidHandle);
    *info = h->info;
    return internal::ok();
}

uint16_t setDeviceInfo(uint16_t handle, uint8_t info) {
    Handle* h = handleOf(handle);
    if (!h) return internal::fail(kErrInvalidHandle);
    if (!(h->info & kDevIsDevice)) return internal::fail(kErrInvalidData);
    // Only the low byte comes from the caller. The device bit is put back so that the handle
    // cannot turn into a file's.
    h->info = static_cast<uint16_t>((h->info & 0xFF00) | info | kDevIsDevice);
    return internal::ok();
}

uint16_t getDriveAttributes(uint8_t drive, uint16_t* attributes) {
    internal::ensureInit();
    State& s = st();
    uint8_t d = drive == 0 ? s.current : static_cast<uint8_t>(drive - 1);
    if (d >= kLetters || !s.drives[d].mapped) return internal::fail(kErrInvalidDrive);
    // The test fault names a drive counted from 0 = A and makes it remote without asking the host.
    // If the host cannot be asked, the drive counts as local.
    bool remote = s.faults.remoteDrive == d;
    struct statfs fs {};
    if (!remote && ::statfs(s.drives[d].root.c_str(), &fs) == 0) {
        switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x01021997UL:  // 9P
        case 0x5346414FUL:  // AFS
            remote = true;
            break;
        default:
            break;
        }
    }
    *attributes = remote ? kDevRemote : 0;
    return internal::ok();
}

uint16_t getFileTime(uint16_t handle, uint16_t* date, uint16_t* time) {
    Handle* h = handleOf(handle);
    if (!h) return internal::fail(kErrInvalidHandle);
    time_t t = std::time(nullptr);
    if (h->device == DeviceKind::None) {
        struct stat sb {};
        if (::fstat(h->fd, &sb) != 0) return internal::fail(kErrInvalidHandle);
        t = sb.st_mtime;
    }
    // The result is not needed: a date outside the DOS range has already been replaced by the
    // nearest one that fits.
    internal::hostTimeToDos(t, date, time);
    return internal::ok();
}

uint16_t setFileTime(uint16_t handle, uint16_t date, uint16_t time) {
    Handle* h = handleOf(handle);
    if (!h) return internal::fail(kErrInvalidHandle);
    time_t t = 0;
    // Checked before the device test, so an impossible date such as 30 February is refused on a
    // device handle too.
    if (!internal::dosToHostTime(date, time, &t)) return internal::fail(kErrInvalidData);
    if (h->device != DeviceKind::None) return internal::ok();
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = t;
    ts[1].tv_nsec = 0;
    if (::futimens(h->fd, ts) != 0) return internal::fail(fromErrno(errno, kErrAccessDenied));
    // Remembered as well as set now, because a later write would move the date on; close sets it
    // again.
    h->timeSet = true;
    h->timeValue = t;
    return internal::ok();
}

uint16_t setHandleCount(uint16_t count) {
    State& s = st();
    uint16_t c = count > kMaxHandleCount ? kMaxHandleCount : count;
    // The count cannot fall below the highest handle in use. A request for 10 while handle 30 is
    // open gives 31, and with nothing open it gives the default of 20. The value returned is the
    // one in force, which may differ from the request.
    uint16_t inUse = kFirstHandle;
    for (size_t i = 0; i < s.handles.size(); ++i)
        if (s.handles[i].used) inUse = static_cast<uint16_t>(i + kFirstHandle + 1);
    if (c < inUse) c = inUse;
    if (c < kDefaultHandleCount) c = kDefaultHandleCount;
    s.handleCount = c;
    return c;
}

int systemFileIndex(uint16_t handle) {
    if (!handleOf(handle)) return -1;
    return handle;
}

// ---- names ---------------------------------------------------------------------------------
uint16_t getAttributes(const char* path, uint16_t* attributes) {
    Resolved r;
    uint16_t e = internal::resolve(path, &r);
    if (e) return internal::fail(e);
    if (r.device != DeviceKind::None) return internal::fail(kErrFileNotFound);
    if (!r.exists) return internal::fail(kErrFileNotFound);
    if (r.comps.empty()) return internal::fail(kErrFileNotFound);  // the root has no entry
    *attributes = internal::attributesOf(r.host, r.st);
    return internal::ok();
}

uint16_t setAttributes(const char* path, uint16_t attributes) {
    Resolved r;
    uint16_t e = internal::resolve(path, &r);
    if (e) return internal::fail(e);
    if (r.device != DeviceKind::None || !r.exists || r.comps.empty()) return internal::fail(kErrFileNotFound);
    // On a file, either the directory or the volume bit is refused. On a directory the directory
    // bit may be given or left out, but the volume bit is refused.
    if ((attributes & (kAttrDirectory | kAttrVolume)) != (S_ISDIR(r.st.st_mode) ? (attributes & kAttrDirectory) : 0))
        return internal::fail(kErrAccessDenied);
    if (!S_ISDIR(r.st.st_mode)) {
        // Read-only removes the write bits, turning 0664 into 0444. Clearing it gives the owner
        // the write bit and the group only if it can read: 0444 becomes 0664, and 0400 becomes
        // 0600.
        mode_t m = r.st.st_mode & 07777;
        if (attributes & kAttrReadOnly) m &= static_cast<mode_t>(~0222);
        else m |= S_IWUSR | ((m & S_IRGRP) ? S_IWGRP : 0);
        if (::chmod(r.host.c_str(), m) != 0) return internal::fail(fromErrno(errno, kErrFileNotFound));
    }
    // Hidden and system bits live in an extended attribute where the file
    // system keeps them, else for the rest of the run.
    uint8_t extra = static_cast<uint8_t>(attributes & (kAttrHidden | kAttrSystem));
    auto key = std::make_pair(r.st.st_dev, r.st.st_ino);
    // The old entry goes first, so the table keeps bits only for files whose extended attribute
    // could not be written.
    st().hiddenBits.erase(key);
    if (extra) {
        if (::setxattr(r.host.c_str(), kAttrXattr, &extra, 1, 0) != 0) st().hiddenBits[key] = extra;
    } else {
        ::removexattr(r.host.c_str(), kAttrXattr);
    }
    return internal::ok();
}

uint16_t rename(const char* oldPath, const char* newPath) {
    Resolved a, b;
    uint16_t e = internal::resolve(oldPath, &a);
    if (e) return internal::fail(e);
    if (a.device != DeviceKind::None || a.comps.empty()) return internal::fail(kErrAccessDenied);
    if (!a.exists) return internal::fail(kErrFileNotFound);
    e = internal::resolve(newPath, &b);
    if (e) return internal::fail(e);
    if (a.drive != b.drive) return internal::fail(kErrNotSameDevice);
    if (b.device != DeviceKind::None || b.comps.empty()) return internal::fail(kErrAccessDenied);
    if (!internal::isValidComponent(b.comps.back(), false)) return internal::fail(kErrAccessDenied);
    if (b.exists) return internal::fail(kErrAccessDenied);  // DOS never renames onto a file
    // The name leaves one directory and enters another, so both have to accept changes.
    if (!dirWritable(a) || !dirWritable(b)) return internal::fail(kErrAccessDenied);
    if (!S_ISDIR(a.st.st_mode) && internal::openUnderSharing(a.st, a.host)) return internal::fail(kErrSharingViolation);
    countChange("rename", b.host.c_str());
    // The check of b.exists is only a look beforehand. The flag makes the host itself refuse a
    // target that another process has created since.
    if (::renameat2(AT_FDCWD, a.host.c_str(), AT_FDCWD, b.host.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err != EINVAL && err != ENOSYS) return internal::fail(fromErrno(err, kErrFileNotFound));
        // No atomic refusal here: a hard link refuses an existing target too.
        if (S_ISDIR(a.st.st_mode)) {
            // Directories cannot be hard linked, so they take the plain rename.
            if (::rename(a.host.c_str(), b.host.c_str()) != 0) return internal::fail(fromErrno(errno, kErrFileNotFound));
        } else {
            if (::link(a.host.c_str(), b.host.c_str()) != 0) return internal::fail(fromErrno(errno, kErrFileNotFound));
            ::unlink(a.host.c_str());
        }
    }
    return internal::ok();
}

uint16_t unlink(const char* path) {
    Resolved r;
    uint16_t e = internal::resolve(path, &r);
    if (e) return internal::fail(e);
    if (r.device != DeviceKind::None || r.comps.empty()) return internal::fail(kErrAccessDenied);
    if (!r.exists) return internal::fail(kErrFileNotFound);
    // Linux would delete a read-only file as long as its directory is writable; DOS refuses, so
    // the file's own mode is tested here.
    if (S_ISDIR(r.st.st_mode) || isReadOnly(r.st)) return internal::fail(kErrAccessDenied);
    if (!dirWritable(r)) return internal::fail(kErrAccessDenied);
    if (internal::openUnderSharing(r.st, r.host)) return internal::fail(kErrSharingViolation);
    countChange("unlink", r.host.c_str());
    if (::unlink(r.host.c_str()) != 0) return internal::fail(fromErrno(errno, kErrFileNotFound));
    // The host may give the inode number to a new file, which would then appear hidden or system
    // without ever having been marked.
    st().hiddenBits.erase({r.st.st_dev, r.st.st_ino});
    return internal::ok();
}

// Puts source in the place of target in one step, whether or not target exists. The source is
// flushed before the rename and the directory after it, so that after a crash the target name does
// not stand for contents that never reached the disk. sourceCommitted skips the first flush and is
// for a caller that has already committed the file. Both paths have to be on the same DOS drive.
uint16_t replace(const char* source, const char* target, bool sourceCommitted) {
    Resolved a, b;
    uint16_t e = internal::resolve(source, &a);
    if (e) return internal::fail(e);
    if (!a.exists || a.device != DeviceKind::None || S_ISDIR(a.st.st_mode)) return internal::fail(kErrFileNotFound);
    e = internal::resolve(target, &b);
    if (e) return internal::fail(e);
    if (a.drive != b.drive) return internal::fail(kErrNotSameDevice);
    if (b.device != DeviceKind::None || b.comps.empty()) return internal::fail(kErrAccessDenied);
    if (!internal::isValidComponent(b.comps.back(), false)) return internal::fail(kErrAccessDenied);
    if (b.exists && (S_ISDIR(b.st.st_mode) || isReadOnly(b.st))) return internal::fail(kErrAccessDenied);
    if (b.exists && internal::openUnderSharing(b.st, b.host)) return internal::fail(kErrSharingViolation);
    if (!dirWritable(b)) return internal::fail(kErrAccessDenied);
    const bool commits = !st().faults.commitsIgnored;
    if (!sourceCommitted && commits) {
        int fd = ::open(a.host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return internal::fail(fromErrno(errno, kErrFileNotFound));
        int rc = ::fsync(fd);
        // Saved before the close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        if (rc != 0 && err != EINVAL) return internal::fail(kErrWriteFault);
    }
    countChange("replace", b.host.c_str());
    if (::rename(a.host.c_str(), b.host.c_str()) != 0) return internal::fail(fromErrno(errno, kErrFileNotFound));
    // The rename has already taken effect here, so failing to open or flush the directory does not
    // change the answer.
    int dfd = commits ? ::open(b.hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return internal::ok();
}

// ---- disk space ------------------------------------------------------------------------------
uint16_t getDiskFree(uint8_t drive, DiskFree* out) {
    internal::ensureInit();
    State& s = st();
    uint8_t d = drive == 0 ? s.current : static_cast<uint8_t>(drive - 1);
    if (d >= kLetters || !s.drives[d].mapped) return internal::fail(kErrInvalidDrive);
    if (s.faults.fakeDisk) {
        *out = s.faults.disk;
        return internal::ok();
    }
    struct statvfs v {};
    if (::statvfs(s.drives[d].root.c_str(), &v) != 0) return internal::fail(kErrInvalidDrive);
    uint64_t frsize = v.f_frsize ? v.f_frsize : v.f_bsize;
    // Sectors are counted as 512 bytes, so a 4096-byte block becomes a cluster of 8 sectors.
    // Blocks smaller than a sector count as one sector, and the totals below are scaled to match.
    uint64_t spc = frsize / 512 ? frsize / 512 : 1;
    // Holds counts at the largest 32-bit value; a plain cast would wrap and could show a huge disk
    // as nearly full.
    auto clamp = [](uint64_t x) { return static_cast<uint32_t>(x > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : x); };
    out->bytesPerSector = 512;
    out->sectorsPerCluster = clamp(spc);
    out->totalClusters = clamp(static_cast<uint64_t>(v.f_blocks) * frsize / (spc * 512));
    // f_bavail leaves out the blocks reserved for privileged users, so this is the space an
    // ordinary program can really fill. The diskFull fault zeroes only this number, and the size
    // of the disk stays real.
    out->freeClusters = s.faults.diskFull ? 0 : clamp(static_cast<uint64_t>(v.f_bavail) * frsize / (spc * 512));
    return internal::ok();
}

}  // namespace dos
