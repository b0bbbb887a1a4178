// The NetWare client's libraries over a model of file servers: bindery
// objects with segmented properties and sets, case-sensitive passwords, the
// workstation's connections, volumes, drive bases with fake roots,
// directory handles, directory entries with their trustees and rights.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include "modreg.h"
#include "nwfake.h"

namespace nw {
namespace {

// All that the emulated libraries remember between calls, apart from the open print server scans
// and the two id counters further down. libEnable fills it and libDisable assigns a default one
// over it, so a field added here is reset without further code.
struct Live {
    LibMode mode = kLibAbsent;
    LibFake model;
    uint16_t driverHandle = 0;   // NETWARE.DRV as the model loaded it
};

// A function-local static is built on first use. Enabling and disabling assign to this same
// object, so a reference to it stays good, while pointers to servers, objects or connections
// inside it do not survive that.
Live& live() {
    static Live l;
    return l;
}

LibFake& m() { return live().model; }

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char above 7Fh may have. Model names are stored in upper case, and callers pass the
// wanted name through here before comparing.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Copies at most size - 1 characters and then writes the terminator, so the result is cut rather
// than left open: with size 48 a name keeps 47 characters. A null target or a size of 0 leaves
// everything untouched, which is why callers pass optional text outputs without testing them.
void copyText(char* out, const std::string& text, size_t size) {
    if (!out || size == 0) return;
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

// Stores low byte first whatever the host's own order, without needing an aligned address:
// 0x12345678 becomes 78 56 34 12. The record offsets used below rely on both properties.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// The inverse of put32. Each byte is widened to 32 bits before its shift, because a byte promoted
// to int and shifted by 24 could run into the sign bit.
uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Counts a call by its library name as the first act of a function, so refused calls are counted
// as well. The map entry starts at 0 when the name is first seen.
void count(const char* name) { ++m().calls[name]; }

// Handle 0 means no connection and is refused even if the model holds one with that value. The
// pointer leads into the connections vector, so it must not be kept across an attach or a detach.
LibConnection* connection(uint16_t handle) {
    for (auto& c : m().connections)
        if (c.handle == handle && handle != 0) return &c;
    return nullptr;
}

// Goes from handle to connection to server index. The range check turns an index beyond the server
// list into null, which callers report as kNwBadConnection, the same as an unknown handle.
LibServer* serverOf(uint16_t handle) {
    LibConnection* c = connection(handle);
    if (!c || c->server >= m().servers.size()) return nullptr;
    return &m().servers[c->server];
}

// Type 0xFFFF matches objects of every type, and then the first one in list order wins. The wanted
// name is put in upper case here but the stored one is not, so an object stored in lower case
// cannot be found.
LibObject* objectByName(LibServer& s, const char* name, uint16_t type) {
    if (!name) return nullptr;
    std::string want = upper(name);
    for (auto& o : s.objects)
        if (o.name == want && (type == 0xFFFF || o.type == type)) return &o;
    return nullptr;
}

// Expects the id in the model's own order. Ids arriving from a caller travel with their bytes
// reversed and go through swap32 first; fGetObjectEffectiveRights tries both orders on purpose.
LibObject* objectById(LibServer& s, uint32_t id) {
    for (auto& o : s.objects)
        if (o.id == id) return &o;
    return nullptr;
}

// A path relative to a directory handle's directory, as "VOL:DIR\\NAME".
bool resolve(uint16_t conn, uint8_t dirHandle, const char* path, std::string& out) {
    std::string rel = path ? upper(path) : std::string();
    for (auto& c : rel)
        if (c == '/') c = '\\';
    // A colon marks a path that names its volume. It is used as given and the directory handle is
    // not looked at, so such a path works with handle 0.
    if (rel.find(':') != std::string::npos) {
        out = rel;
    } else {
        // A directory handle belongs to the connection it was made for. Using it with another
        // connection fails just like an unknown handle.
        auto it = m().dirHandles.find(dirHandle);
        if (it == m().dirHandles.end() || it->second.first != conn) return false;
        while (!rel.empty() && rel[0] == '\\') rel.erase(0, 1);
        // Leading backslashes have been dropped, so a path is relative to the handle's directory
        // even when it starts with one. A base that is a bare volume takes no separator: SYS: and
        // MAIL give SYS:MAIL, whereas SYS:PUBLIC and MAIL give SYS:PUBLIC\MAIL.
        std::string base = it->second.second;
        if (rel.empty()) out = base;
        else if (!base.empty() && base.back() == ':') out = base + rel;
        else out = base + "\\" + rel;
    }
    while (out.size() > 1 && out.back() == '\\') out.pop_back();
    return true;
}

// The lookup is exact, so the path must already have the form that resolve produces: upper case,
// backslashes, no trailing separator. The result is null for a volume root that the model does not
// list, although isDirectory accepts that root.
LibEntry* entryAt(LibServer& s, const std::string& path) {
    auto it = s.entries.find(path);
    return it == s.entries.end() ? nullptr : &it->second;
}

// A volume's root is a directory whether or not the model lists it.
bool isDirectory(LibServer& s, const std::string& path) {
    // SYS: is cut to SYS and sought among the server's volumes, so a root on an unknown volume is
    // refused. Other paths need an entry that is marked as a directory.
    if (!path.empty() && path.back() == ':') {
        std::string vol = path.substr(0, path.size() - 1);
        return std::find(s.volumes.begin(), s.volumes.end(), vol) != s.volumes.end();
    }
    LibEntry* e = entryAt(s, path);
    return e && e->directory;
}

// Hands out the lowest free number from 1 to 255 and notes the owning connection beside the path.
// All connections share the one table, and 0 is the sign that it is full. The loop counter is
// wider than a byte, since a uint8_t could never reach 256 and end the loop.
uint8_t newDirHandle(uint16_t conn, const std::string& path) {
    for (unsigned h = 1; h < 256; ++h)
        if (!m().dirHandles.count(static_cast<uint8_t>(h))) {
            m().dirHandles[static_cast<uint8_t>(h)] = {conn, path};
            return static_cast<uint8_t>(h);
        }
    return 0;
}

// ------------------------------------------------------------ connections

uint16_t fCallsInit(void*, void*) {
    count("NWCallsInit");
    return 0;
}

// Finds the first connection to the named server and does not make one; a server that is known but
// not attached gives the same kNwNoSuchServer as an unknown one. A null conn can be used to ask
// just whether a connection exists.
uint16_t fGetConnectionHandle(const char* server, uint16_t* conn) {
    count("NWGetConnectionHandle");
    if (!server) return kNwNoSuchServer;
    for (auto& c : m().connections)
        if (m().servers[c.server].name == upper(server)) {
            if (conn) *conn = c.handle;
            return 0;
        }
    return kNwNoSuchServer;
}

// Each successful call adds a further connection, even to a server that already has one, up to 64
// in all. The new connection starts with object id 0, meaning nobody is logged in until
// fLoginToFileServer sets it.
uint16_t fAttachToFileServer(const char* server, uint16_t* conn) {
    count("NWAttachToFileServer");
    if (!server) return kNwNoSuchServer;
    for (size_t i = 0; i < m().servers.size(); ++i) {
        if (m().servers[i].name != upper(server)) continue;
        if (m().connections.size() >= 64) return kNwFailure;
        // Takes the lowest handle not in use, so the handle of a detached connection comes back.
        // The station's connection number is the handle plus 10, which keeps the two apart: handle
        // 1 goes with number 11.
        uint16_t handle = 1;
        while (connection(handle)) ++handle;
        m().connections.push_back(LibConnection{handle, i, static_cast<uint16_t>(10 + handle), 0});
        if (conn) *conn = handle;
        return 0;
    }
    return kNwNoSuchServer;
}

uint16_t fDetachFromFileServer(uint16_t conn) {
    count("NWDetachFromFileServer");
    auto& cs = m().connections;
    auto it = std::find_if(cs.begin(), cs.end(), [&](const LibConnection& c) { return c.handle == conn && conn; });
    if (it == cs.end()) return kNwBadConnection;
    cs.erase(it);
    return 0;
}

// Logs in by storing the object's id in the connection; later calls such as fGetEffectiveRights
// work from that id. Passwords are compared exactly, including case, while the object name is not
// case-sensitive.
uint16_t fLoginToFileServer(uint16_t conn, const char* name, uint16_t type, const char* password) {
    count("NWLoginToFileServer");
    LibConnection* c = connection(conn);
    LibServer* s = serverOf(conn);
    if (!c || !s) return kNwBadConnection;
    // Recorded before the object is looked up, so an attempt with an unknown name or a wrong
    // password is kept too. A null password is recorded as text but refused below.
    m().passwordsTried.push_back(password ? password : "");
    LibObject* o = objectByName(*s, name, type);
    if (!o) return kNwNoSuchObject;
    if (!password || o->password != password) return kNwBadPassword;
    c->objectId = o->id;
    return 0;
}

// Clears the login but keeps the connection, so its handle still works and another object can log
// in through it.
uint16_t fLogoutFromFileServer(uint16_t conn) {
    count("NWLogoutFromFileServer");
    LibConnection* c = connection(conn);
    if (!c) return kNwBadConnection;
    c->objectId = 0;
    return 0;
}

uint16_t fGetConnectionNumber(uint16_t conn, uint16_t* number) {
    count("NWGetConnectionNumber");
    LibConnection* c = connection(conn);
    if (!c) return kNwBadConnection;
    if (number) *number = c->number;
    return 0;
}

// Answers for the connection's own number and no other. When the logged-in id matches no object,
// the type is 0 and the stored id is still returned; the seven login time bytes are zero in any
// case.
uint16_t fGetConnectionInformation(uint16_t conn, uint16_t number, char* objectName, uint16_t* objectType,
                                   uint32_t* objectId, uint8_t* loginTime) {
    count("NWGetConnectionInformation");
    LibConnection* c = connection(conn);
    LibServer* s = serverOf(conn);
    if (!c || !s || number != c->number) return kNwBadConnection;
    LibObject* o = objectById(*s, c->objectId);
    if (objectName) copyText(objectName, o ? o->name : "", 48);
    if (objectType) *objectType = o ? o->type : 0;
    // Object ids leave the library with their bytes reversed: 0x00000012 in the model reaches the
    // caller as 0x12000000. The caller hands that form back, and fGetObjectName and the trustee
    // functions turn it round again.
    if (objectId) *objectId = swap32(c->objectId);
    if (loginTime) std::memset(loginTime, 0, 7);
    return 0;
}

uint16_t fGetConnectionStatus(uint16_t conn, uint8_t* status, uint16_t size) {
    count("NWGetConnectionStatus");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    // The record written below has 120 bytes, so a smaller buffer is refused before anything is
    // touched. The handle goes to offset 0 and the server's name to offsets 22 to 69; the rest
    // stays zero.
    if (!status || size < 120) return kNwFailure;
    std::memset(status, 0, 120);
    put16(status, conn);
    copyText(reinterpret_cast<char*>(status + 22), s->name, 48);
    return 0;
}

uint16_t fGetConnectionList(uint16_t /*mode*/, uint16_t* list, uint16_t size, uint16_t* countOut) {
    count("NWGetConnectionList");
    // The size is in bytes and a handle takes two. With size 4 and three connections, two handles
    // are written.
    size_t room = size / 2;
    size_t n = std::min(room, m().connections.size());
    for (size_t i = 0; i < n; ++i)
        if (list) list[i] = m().connections[i].handle;
    // Reports how many connections there are, not how many were stored, so a caller can tell that
    // its list was too short. A null list with size 0 is enough to ask for the count.
    if (countOut) *countOut = static_cast<uint16_t>(m().connections.size());
    return 0;
}

// ------------------------------------------------------------ bindery

uint16_t fGetObjectID(uint16_t conn, const char* name, uint16_t type, uint32_t* objectId) {
    count("NWGetObjectID");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    LibObject* o = objectByName(*s, name, type);
    if (!o) return kNwNoSuchObject;
    if (objectId) *objectId = swap32(o->id);
    return 0;
}

uint16_t fGetObjectName(uint16_t conn, uint32_t objectId, char* name, uint16_t* type) {
    count("NWGetObjectName");
    // The id is kept as it arrived, before any check and before swap32, so that its byte order can
    // be examined even when the call fails.
    m().idsSeen.push_back(objectId);
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    LibObject* o = objectById(*s, swap32(objectId));
    if (!o) return kNwNoSuchObject;
    copyText(name, o->name, 48);
    if (type) *type = o->type;
    return 0;
}

// Steps through the bindery without keeping state here: the caller's lastId is the whole position.
// Each call returns the matching object with the smallest id above it, so the order of the objects
// vector does not matter, and objects may come or go between calls.
uint16_t fScanObject(uint16_t conn, const char* search, uint16_t type, uint32_t* lastId, char* name,
                     uint16_t* foundType, uint8_t* hasProperties, uint8_t* flags, uint8_t* security) {
    count("NWScanObject");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    if (!lastId) return kNwFailure;
    uint32_t last = swap32(*lastId);
    // A star or a null search matches every name. Any other text is compared as a whole name, so a
    // star inside a longer text is an ordinary character.
    std::string want = search ? upper(search) : "*";
    const LibObject* best = nullptr;
    for (const auto& o : s->objects) {
        if (type != 0xFFFF && o.type != type) continue;
        if (want != "*" && o.name != want) continue;
        // 0xFFFFFFFF starts a scan and reads the same in either byte order. With ids 5, 2 and 9
        // the calls return 2, 5 and 9, and the fourth finds nothing above 9 and gives
        // kNwNoSuchObject.
        if (last != 0xFFFFFFFFu && o.id <= last) continue;
        if (!best || o.id < best->id) best = &o;
    }
    if (!best) return kNwNoSuchObject;
    *lastId = swap32(best->id);
    copyText(name, best->name, 48);
    if (foundType) *foundType = best->type;
    if (hasProperties) *hasProperties = best->properties.empty() ? 0 : 0xFF;
    if (flags) *flags = 0;
    if (security) *security = 0x31;
    return 0;
}

// Segments are numbered from 1, and the more byte tells the caller to go on. For a property with
// two segments, segment 1 gives FFh, segment 2 gives 0, and segment 3 gives kNwNoSuchSegment.
uint16_t fReadPropertyValue(uint16_t conn, const char* name, uint16_t type, const char* property, uint8_t segment,
                            uint8_t* value, uint8_t* more, uint8_t* flags) {
    count("NWReadPropertyValue");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    LibObject* o = objectByName(*s, name, type);
    if (!o) return kNwNoSuchObject;
    auto it = o->properties.find(property ? upper(property) : "");
    if (it == o->properties.end()) return kNwNoSuchProperty;
    const LibProperty& p = it->second;
    if (segment == 0 || segment > p.segments.size()) return kNwNoSuchSegment;
    if (value) {
        // The caller's buffer must hold 128 bytes. It is cleared first, so a segment stored with
        // fewer bytes is followed by zeros and not by what the buffer held before.
        std::memset(value, 0, 128);
        const auto& seg = p.segments[segment - 1];
        std::memcpy(value, seg.data(), std::min<size_t>(seg.size(), 128));
    }
    if (more) *more = segment < p.segments.size() ? 0xFF : 0;
    if (flags) *flags = p.flags;
    return 0;
}

uint16_t fWritePropertyValue(uint16_t conn, const char* name, uint16_t type, const char* property, uint8_t segment,
                             const uint8_t* value, uint8_t more) {
    count("NWWritePropertyValue");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    LibObject* o = objectByName(*s, name, type);
    if (!o) return kNwNoSuchObject;
    auto it = o->properties.find(property ? upper(property) : "");
    if (it == o->properties.end()) return kNwNoSuchProperty;
    LibProperty& p = it->second;
    // One number past the end is allowed and appends a segment; anything further would leave a gap
    // and is refused. A property with two segments therefore accepts 1, 2 and 3.
    if (segment == 0 || segment > p.segments.size() + 1) return kNwNoSuchSegment;
    if (segment > p.segments.size()) p.segments.emplace_back(128, 0);
    if (value) std::memcpy(p.segments[segment - 1].data(), value, 128);
    // Without a following segment, the one just written becomes the last. Writing segment 2 of 3
    // with more at 0 drops the third; with more set, all three remain.
    if (!more) p.segments.resize(segment);
    return 0;
}

// The new property has no segments at all, so reading segment 1 fails with kNwNoSuchSegment until
// fWritePropertyValue has appended it. An existing property is refused and keeps its values.
uint16_t fCreateProperty(uint16_t conn, const char* name, uint16_t type, const char* property, uint8_t flags,
                         uint8_t security) {
    count("NWCreateProperty");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    LibObject* o = objectByName(*s, name, type);
    if (!o) return kNwNoSuchObject;
    std::string key = property ? upper(property) : "";
    if (o->properties.count(key)) return kNwAlreadyExists;
    LibProperty p;
    p.flags = flags;
    p.security = security;
    o->properties[key] = p;
    return 0;
}

// Both the object and the member must exist, and the two cases share one error code. Type 0xFFFF
// works for either of them as a wildcard, as in objectByName.
uint16_t fIsObjectInSet(uint16_t conn, const char* name, uint16_t type, const char* property, const char* member,
                        uint16_t memberType) {
    count("NWIsObjectInSet");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    LibObject* o = objectByName(*s, name, type);
    LibObject* who = objectByName(*s, member, memberType);
    if (!o || !who) return kNwNoSuchObject;
    auto it = o->properties.find(property ? upper(property) : "");
    if (it == o->properties.end()) return kNwNoSuchProperty;
    // Bit 2 of the flags marks a property whose segments are lists of object ids, as
    // LibProperty::setOf builds them. A plain value is refused, since its bytes would otherwise be
    // read as ids.
    if (!(it->second.flags & 2)) return kNwFailure;
    for (const auto& seg : it->second.segments)
        for (size_t i = 0; i + 4 <= seg.size(); i += 4) {
            // Ids stand in a set with the high byte first: 00 00 01 2C is 300. A zero id is an
            // unused slot, and the test for it keeps the padding of a segment from matching an
            // object whose id is 0.
            uint32_t id = uint32_t{seg[i]} << 24 | uint32_t{seg[i + 1]} << 16 | uint32_t{seg[i + 2]} << 8 | seg[i + 3];
            if (id && id == who->id) return 0;
        }
    return kNwNotInSet;
}

// ------------------------------------------------------------ server information

uint16_t fGetFileServerName(uint16_t conn, char* name) {
    count("NWGetFileServerName");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    copyText(name, s->name, 48);
    return 0;
}

// Each output may be null, so a caller can ask for a single figure. The volume count is the length
// of the volume list, so it includes slots without a name; it is the upper bound for
// fGetVolumeInfoWithNumber.
uint16_t fGetFileServerInformation(uint16_t conn, char* name, uint8_t* major, uint8_t* minor, uint8_t* revision,
                                   uint16_t* maxConns, uint16_t* peakConns, uint16_t* connsInUse, uint16_t* volumes,
                                   uint8_t* sft, uint8_t* tts) {
    count("NWGetFileServerInformation");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    copyText(name, s->name, 48);
    if (major) *major = s->major;
    if (minor) *minor = s->minor;
    if (revision) *revision = s->revision;
    if (maxConns) *maxConns = s->maxConnections;
    if (peakConns) *peakConns = s->peakConnections;
    if (connsInUse) *connsInUse = s->connectionsInUse;
    if (volumes) *volumes = static_cast<uint16_t>(s->volumes.size());
    if (sft) *sft = s->sftLevel;
    if (tts) *tts = s->ttsLevel;
    return 0;
}

// The buffers need room for 80, 80, 24 and 80 bytes in this order; longer texts are cut to fit. A
// null buffer is skipped.
uint16_t fGetFileServerDescription(uint16_t conn, char* company, char* revision, char* revisionDate,
                                   char* copyright) {
    count("NWGetFileServerDescription");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    copyText(company, s->company, 80);
    copyText(revision, s->revisionText, 80);
    copyText(revisionDate, s->revisionDate, 24);
    copyText(copyright, s->copyright, 80);
    return 0;
}

uint16_t fGetNetworkSerialNumber(uint16_t conn, uint32_t* serial, uint16_t* application) {
    count("NWGetNetworkSerialNumber");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    // Unlike object ids, the serial number is passed on exactly as the model holds it, without
    // swap32.
    if (serial) *serial = s->serial;
    if (application) *application = s->application;
    return 0;
}

// Volumes are numbered from 0. A slot without a name is still a success, with all figures at 0, so
// a caller that walks the numbers must look at the name and go on; kNwNoSuchVolume marks the end
// of the list.
uint16_t fGetVolumeInfoWithNumber(uint16_t conn, uint16_t volume, char* name, uint16_t* totalBlocks,
                                  uint16_t* sectors, uint16_t* freeBlocks, uint16_t* totalEntries,
                                  uint16_t* freeEntries, uint16_t* removable) {
    count("NWGetVolumeInfoWithNumber");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    if (volume >= s->volumes.size()) return kNwNoSuchVolume;
    copyText(name, s->volumes[volume], 16);
    bool empty = s->volumes[volume].empty();
    // The block counts depend on the volume number, so a mix-up of volumes shows: volume 3 has
    // 1003 blocks, of which 503 are free.
    if (totalBlocks) *totalBlocks = empty ? 0 : static_cast<uint16_t>(1000 + volume);
    if (sectors) *sectors = empty ? 0 : 8;
    if (freeBlocks) *freeBlocks = empty ? 0 : static_cast<uint16_t>(500 + volume);
    if (totalEntries) *totalEntries = empty ? 0 : 4096;
    if (freeEntries) *freeEntries = empty ? 0 : 2048;
    if (removable) *removable = 0;
    return 0;
}

// ------------------------------------------------------------ drives

uint16_t fGetDriveInformation(uint16_t drive, uint16_t /*mode*/, uint16_t* conn, uint8_t* dirHandle) {
    count("NWGetDriveInformation");
    // Drives run from 1 to 26 and index the table directly, without subtracting 1. The range test
    // has to come first because the mapping test already reads the table. A connection of 0 marks
    // a drive that is not mapped.
    if (drive < 1 || drive > 26 || m().drives[drive].conn == 0) return kNwNoSuchDrive;
    if (conn) *conn = m().drives[drive].conn;
    if (dirHandle) *dirHandle = m().drives[drive].dirHandle;
    return 0;
}

uint16_t fGetDriveStatus(uint16_t drive, uint16_t /*format*/, uint16_t* status) {
    count("NWGetDriveStatus");
    if (drive < 1 || drive > 26) return kNwNoSuchDrive;
    // An unmapped drive is an answer here, with status 0, and not an error as it is in
    // fGetDriveInformation. An error is returned just for a number outside 1 to 26.
    if (status) *status = m().drives[drive].conn ? 0x0100 : 0;
    return 0;
}

// Checks the owner as well as the number, so a handle of one connection does not reveal a path to
// another. The path buffer needs 256 bytes.
uint16_t fGetDirectoryHandlePath(uint16_t conn, uint8_t dirHandle, char* path) {
    count("NWGetDirectoryHandlePath");
    auto it = m().dirHandles.find(dirHandle);
    if (it == m().dirHandles.end() || it->second.first != conn) return kNwBadPath;
    copyText(path, it->second.second, 256);
    return 0;
}

// Maps a drive by giving it a directory handle of its own. The dirHandle argument serves as the
// base for a relative path and is not taken over, so the caller may release it afterwards. Every
// check comes before the first change, so a refused call leaves the drive as it was.
uint16_t fSetDriveBase(uint16_t drive, uint16_t conn, uint8_t dirHandle, const char* path, uint16_t /*scope*/) {
    count("NWSetDriveBase");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    if (drive < 1 || drive > 26) return kNwNoSuchDrive;
    std::string full;
    if (!resolve(conn, dirHandle, path, full) || !isDirectory(*s, full)) return kNwBadPath;
    uint8_t h = newDirHandle(conn, full);
    if (!h) return kNwFailure;
    // The depth of 255 is also what fNetWareRequest reports for an unmapped drive, so a drive set
    // here shows no fake root. A model can give a drive another depth.
    m().drives[drive] = LibDrive{conn, h, 255};
    return 0;
}

uint16_t fDeleteDriveBase(uint16_t drive, uint16_t /*scope*/) {
    count("NWDeleteDriveBase");
    if (drive < 1 || drive > 26 || m().drives[drive].conn == 0) return kNwNoSuchDrive;
    // The handle goes with the drive. This must happen before the next line, which clears the
    // drive's record and with it the handle number.
    m().dirHandles.erase(m().drives[drive].dirHandle);
    m().drives[drive] = LibDrive{};
    return 0;
}

// Does the same as fSetDriveBase up to the new handle but ties it to no drive. The handle stays in
// use until fDeallocateDirectoryHandle releases it, and there are 255 in all. The rights byte is
// FFh whatever the entry's own rights are.
uint16_t fAllocTemporaryDirectoryHandle(uint16_t conn, uint8_t dirHandle, const char* path, uint8_t* newHandle,
                                        uint8_t* rights) {
    count("NWAllocTemporaryDirectoryHandle");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    std::string full;
    if (!resolve(conn, dirHandle, path, full) || !isDirectory(*s, full)) return kNwBadPath;
    uint8_t h = newDirHandle(conn, full);
    if (!h) return kNwFailure;
    if (newHandle) *newHandle = h;
    if (rights) *rights = 0xFF;
    return 0;
}

uint16_t fDeallocateDirectoryHandle(uint16_t conn, uint8_t dirHandle) {
    count("NWDeallocateDirectoryHandle");
    auto it = m().dirHandles.find(dirHandle);
    if (it == m().dirHandles.end() || it->second.first != conn) return kNwBadPath;
    m().dirHandles.erase(it);
    return 0;
}

// ------------------------------------------------------------ rights, trustees, entries

uint16_t rightsOf(LibServer& s, const std::string& path, uint32_t id, bool swapped, uint16_t* rights) {
    // The id passed in is in the model's order; swapped tells how the caller got it, true when
    // swap32 was applied to the id that arrived.
    LibEntry* e = entryAt(s, path);
    if (!e) return kNwBadPath;
    auto it = e->rights.find(id);
    bool workstation = std::find(e->workstationOrder.begin(), e->workstationOrder.end(), id) != e->workstationOrder.end();
    // An id in workstationOrder is answered when it arrived unswapped, any other id when it
    // arrived swapped. So for a listed id the call with swapped true fails and the one with false
    // succeeds; for an unlisted id it is the other way round.
    if (it == e->rights.end() || workstation == swapped) return kNwNoRights;
    if (rights) *rights = it->second;
    return 0;
}

// Reports the rights of whoever is logged in on the connection. A directory without an entry, or
// an entry without rights for that object, gives 0xFF, so a model has to list rights just where
// they are limited. Files are refused.
uint16_t fGetEffectiveRights(uint16_t conn, uint8_t dirHandle, const char* path, uint16_t* rights) {
    count("NWGetEffectiveRights");
    LibConnection* c = connection(conn);
    LibServer* s = serverOf(conn);
    if (!c || !s) return kNwBadConnection;
    std::string full;
    if (!resolve(conn, dirHandle, path, full)) return kNwBadPath;
    if (!isDirectory(*s, full)) return kNwBadPath;
    LibEntry* e = entryAt(*s, full);
    uint16_t r = 0xFF;
    if (e) {
        auto it = e->rights.find(c->objectId);
        if (it != e->rights.end()) r = it->second;
    }
    if (rights) *rights = r;
    return 0;
}

uint16_t fGetObjectEffectiveRights(uint16_t conn, uint32_t objectId, uint8_t dirHandle, const char* path,
                                   uint16_t* rights) {
    count("NWGetObjectEffectiveRights");
    // Kept in the order in which it arrived, since which order the caller chose is what this
    // function tells apart.
    m().idsSeen.push_back(objectId);
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    // A pointer to an empty text is treated differently from a null pointer here: a server with
    // emptyPathRefused rejects the first and still accepts the second. After this line resolve
    // makes no difference between them.
    if (path && !*path && s->emptyPathRefused) return kNwBadPath;
    std::string full;
    if (!resolve(conn, dirHandle, path, full)) return kNwBadPath;
    // An id that names an object in NetWare's order is the swapped one.
    if (objectById(*s, swap32(objectId)) && rightsOf(*s, full, swap32(objectId), true, rights) == 0) return 0;
    // Second try, with the id taken as it came. It succeeds just for ids the entry lists in
    // workstationOrder. Once the path has been resolved, every failure ends in kNwNoRights,
    // including a missing entry or an unknown object.
    if (objectById(*s, objectId) && rightsOf(*s, full, objectId, false, rights) == 0) return 0;
    return kNwNoRights;
}

// Needs an entry in the model, so a volume root that is not listed cannot get trustees. The object
// must exist in the bindery under the swapped id.
uint16_t fAddTrustee(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t objectId, uint16_t rights) {
    count("NWAddTrustee");
    m().idsSeen.push_back(objectId);
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    std::string full;
    if (!resolve(conn, dirHandle, path, full)) return kNwBadPath;
    LibEntry* e = entryAt(*s, full);
    uint32_t id = swap32(objectId);
    if (!e) return kNwBadPath;
    if (!objectById(*s, id)) return kNwNoSuchObject;
    // A second call for the same object replaces its rights, so an object appears once in the list
    // and fDeleteTrustee has to remove just one element.
    for (auto& t : e->trustees)
        if (t.id == id) {
            t.rights = rights;
            return 0;
        }
    e->trustees.push_back(LibTrustee{id, rights});
    return 0;
}

uint16_t fDeleteTrustee(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t objectId) {
    count("NWDeleteTrustee");
    m().idsSeen.push_back(objectId);
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    std::string full;
    if (!resolve(conn, dirHandle, path, full)) return kNwBadPath;
    LibEntry* e = entryAt(*s, full);
    if (!e) return kNwBadPath;
    uint32_t id = swap32(objectId);
    auto it = std::find_if(e->trustees.begin(), e->trustees.end(), [&](const LibTrustee& t) { return t.id == id; });
    if (it == e->trustees.end()) return kNwNoSuchObject;
    e->trustees.erase(it);
    return 0;
}

// Returns the trustees in blocks of up to 20, with the iteration value as the index of the next
// one. For 45 trustees starting at 0 the calls give 20, 20 and 5, and leave 20, 40 and 45; the
// next call ends with kNwBadPath.
uint16_t fScanForTrustees(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t* iteration, uint16_t* countOut,
                          uint8_t* record) {
    count("NWScanForTrustees");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    std::string full;
    if (!resolve(conn, dirHandle, path, full) || !iteration || !record) return kNwBadPath;
    LibEntry* e = entryAt(*s, full);
    if (!e) return kNwBadPath;
    size_t from = *iteration;
    // The end of the list and a bad path share one code. An entry without trustees ends on the
    // first call, before the record with the owner is written.
    if (from >= e->trustees.size()) return kNwBadPath;   // no more trustees
    std::memset(record, 0, 148);
    put32(record + 20, swap32(e->ownerId));
    size_t n = std::min<size_t>(20, e->trustees.size() - from);
    for (size_t i = 0; i < n; ++i) {
        // Each trustee takes six bytes from offset 28: the swapped id and two bytes of rights, low
        // byte first. Twenty of them end at 28 + 120 = 148, exactly the size cleared above; the
        // owner's id stands at offset 20.
        put32(record + 28 + 6 * i, swap32(e->trustees[from + i].id));
        put16(record + 32 + 6 * i, e->trustees[from + i].rights);
    }
    *iteration = static_cast<uint32_t>(from + n);
    if (countOut) *countOut = static_cast<uint16_t>(n);
    return 0;
}

// Describes the single directory that the path names; wildcards are not expanded. The sequence is
// set to 1 but not read, so repeating the call returns the same directory again.
uint16_t fIntScanDirectoryInformation2(uint16_t conn, uint8_t dirHandle, const char* path, uint8_t* sequence,
                                       char* name, uint32_t* dateTime, uint32_t* ownerId, uint8_t* rightsMask,
                                       uint16_t /*augment*/) {
    count("NWIntScanDirectoryInformation2");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    std::string full;
    if (!resolve(conn, dirHandle, path, full)) return kNwBadPath;
    LibEntry* e = entryAt(*s, full);
    if (!e || !e->directory) return kNwBadPath;
    if (sequence) put32(sequence, 1);
    // Keeps what follows the last backslash or colon, so SYS:PUBLIC\MAIL gives MAIL. For a bare
    // volume such as SYS: nothing follows and the name is empty. The buffer needs 16 bytes.
    if (name) copyText(name, full.substr(full.find_last_of("\\:") + 1), 16);
    if (dateTime) *dateTime = e->creation;
    if (ownerId) *ownerId = swap32(e->ownerId);
    if (rightsMask) *rightsMask = e->maxRights;
    return 0;
}

// Writes date, owner and rights mask together, so a caller that wants to change one of them must
// pass the present values of the others, which fIntScanDirectoryInformation2 returns. Files are
// refused.
uint16_t fSetDirectoryInformation(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t dateTime,
                                  uint32_t ownerId, uint8_t rightsMask) {
    count("NWSetDirectoryInformation");
    m().idsSeen.push_back(ownerId);
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    std::string full;
    if (!resolve(conn, dirHandle, path, full)) return kNwBadPath;
    LibEntry* e = entryAt(*s, full);
    if (!e || !e->directory) return kNwBadPath;
    e->creation = dateTime;
    e->ownerId = swap32(ownerId);
    e->maxRights = rightsMask;
    return 0;
}

// The entry record as the scan hands it out (layout in nwlib.h).
void writeEntry(const LibEntry& e, const std::string& name, uint32_t sequence, uint8_t* r) {
    // The record has 132 bytes, and fSetDirEntryInfo reads the same offsets back, so a change of
    // layout must be made in both functions. Fields not written here are handed out as zero.
    std::memset(r, 0, 132);
    put32(r, sequence);
    // The directory bit comes from the entry's own flag. fSetDirEntryInfo strips the bit again, so
    // attributes can be written back without turning a file into a directory.
    put32(r + 8, e.attributes | (e.directory ? 0x10u : 0u));
    // The name is limited to 12 characters and has no terminator of its own; its length is stored
    // twice in front of it.
    r[14] = static_cast<uint8_t>(std::min<size_t>(name.size(), 12));
    r[15] = r[14];
    std::memcpy(r + 16, name.data(), std::min<size_t>(name.size(), 12));
    put32(r + 28, e.creation);
    // The model keeps one owner per entry, and it fills all three id fields of the record, each
    // beside a time stamp: at 32, 40 and 48.
    put32(r + 32, swap32(e.ownerId));
    put32(r + 36, e.archive);
    put32(r + 40, swap32(e.ownerId));
    put32(r + 44, e.modify);
    put32(r + 48, swap32(e.ownerId));
    // Directories and files use this part of the record differently. The inherited rights stand at
    // 104 for a directory and at 100 for a file, and size and last access date exist for files
    // alone.
    if (e.directory) {
        put16(r + 104, e.inherited);
    } else {
        put32(r + 52, e.size);
        put16(r + 100, e.inherited);
        put16(r + 102, e.lastAccess);
    }
}

// Passes success back through ok, because the path itself is the return value. A null or empty
// name stands for the directory of the handle.
std::string entryPath(uint16_t conn, uint8_t dirHandle, const char* name, bool& ok) {
    std::string full;
    ok = resolve(conn, dirHandle, name && *name ? name : nullptr, full);
    return full;
}

uint16_t fIntScanDirEntryInfo(uint16_t conn, uint8_t dirHandle, uint16_t attributes, uint32_t* sequence,
                              const char* name, uint8_t* entry, uint16_t /*augment*/) {
    count("NWIntScanDirEntryInfo");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    bool ok = false;
    std::string full = entryPath(conn, dirHandle, name, ok);
    if (!ok || !entry) return kNwBadPath;
    LibEntry* e = entryAt(*s, full);
    if (!e) return kNwBadPath;
    // A directory is returned just when the caller's search attributes include 0x10. A file is
    // returned whatever the attributes are.
    if (e->directory ? !(attributes & 0x10) : false) return kNwBadPath;
    // The sequence is the entry's place in the server's entry map, counted from 1: the second
    // entry has sequence 2. It is output alone here; the caller's value is not read.
    uint32_t seq = 1;
    for (auto& kv : s->entries) {
        if (kv.first == full) break;
        ++seq;
    }
    writeEntry(*e, full.substr(full.find_last_of("\\:") + 1), seq, entry);
    if (sequence) *sequence = seq;
    return 0;
}

// Changes an entry that fIntScanDirEntryInfo returned before, found again by counting to the same
// sequence. Adding or removing entries in between shifts the count and would lead to a different
// entry. The handle is checked for its owner but does not help to choose the entry.
uint16_t fSetDirEntryInfo(uint16_t conn, uint8_t dirHandle, uint8_t /*attributes*/, uint32_t sequence,
                          uint32_t changeBits, uint8_t* entry) {
    count("NWSetDirEntryInfo");
    LibServer* s = serverOf(conn);
    if (!s) return kNwBadConnection;
    if (!entry) return kNwBadPath;
    auto h = m().dirHandles.find(dirHandle);
    if (h == m().dirHandles.end() || h->second.first != conn) return kNwBadPath;
    uint32_t seq = 1;
    LibEntry* e = nullptr;
    for (auto& kv : s->entries) {
        if (seq == sequence) {
            e = &kv.second;
            break;
        }
        ++seq;
    }
    if (!e) return kNwBadPath;
    // The full 132 bytes are kept as they arrived, including fields whose change bits are not set.
    // Calls refused above leave no record.
    m().entriesSeen.emplace_back(entry, entry + 132);
    // Just the fields named by changeBits are taken over. The directory bit is removed because the
    // model keeps that fact in its own flag, and writeEntry adds it again.
    if (changeBits & 0x02) e->attributes = get32(entry + 8) & ~0x10u;
    // Creation, archive and modify stamps are each governed by two bits, and either one copies the
    // whole four-byte stamp. With 0x04 alone, all of offsets 28 to 31 are taken over.
    if (changeBits & 0x0C) e->creation = get32(entry + 28);
    if (changeBits & 0x10) e->ownerId = swap32(get32(entry + 32));
    if (changeBits & 0x60) e->archive = get32(entry + 36);
    if (changeBits & 0x300) e->modify = get32(entry + 44);
    // Has to follow the layout of writeEntry, where the inherited rights stand at different
    // offsets for directories and files.
    if (changeBits & 0x1000) e->inherited = get16(entry + (e->directory ? 104 : 100));
    return 0;
}

// ------------------------------------------------------------ queues

LibQueue* queueOf(uint16_t conn, uint32_t queueId) {
    // The id is recorded before it is checked. Null covers both an unknown connection and an
    // unknown queue, so all queue functions report kNwNoSuchQueue for either case.
    m().queueIdsSeen.push_back(queueId);
    LibServer* s = serverOf(conn);
    if (!s) return nullptr;
    for (auto& q : s->queues)
        if (q.id == swap32(queueId)) return &q;
    return nullptr;
}

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// A job number as it travels: its low 16 bits swapped, the high half 0.
bool jobNumberOf(uint32_t travelled, uint16_t& number) {
    // Job 5 arrives as 0x0500 and is turned back into 5. A value above 0xFFFF has something in the
    // high half, for instance when all 32 bits were swapped (0x05000000), and is refused after it
    // has been recorded.
    m().jobsSeen.push_back(travelled);
    if (travelled > 0xFFFF) return false;
    number = swap16(static_cast<uint16_t>(travelled));
    return true;
}

LibJob* jobOf(LibQueue& q, uint16_t number) {
    for (auto& j : q.jobs)
        if (j.number() == number) return &j;
    return nullptr;
}

// Turns the travelling fields of a job record round, either way.
void turnJob(uint8_t* r) {
    // These three four-byte fields travel with all bytes reversed. Turning them twice restores
    // them, which lets reading and changing a job share this function.
    for (size_t at : {8, 12, 64}) put32(r + at, swap32(get32(r + at)));
    // The job number has a different form: its low 16 bits are swapped and the high half is
    // written as 0. Number 5 in the bytes 05 00 00 00 becomes 00 05 00 00.
    put32(r + 28, swap16(static_cast<uint16_t>(get32(r + 28))));
    put16(r + 120, swap16(get16(r + 120)));
}

// The list is input and output in one: its first four bytes say how many numbers fit, the count
// goes to offset 4 and the numbers follow from offset 8, four bytes each.
uint16_t fGetQueueJobList2(uint16_t conn, uint32_t queueId, uint32_t start, uint8_t* list) {
    count("NWGetQueueJobList2");
    LibQueue* q = queueOf(conn, queueId);
    if (!q) return kNwNoSuchQueue;
    if (!list) return kNwFailure;
    uint32_t max = get32(list);
    // The count is the queue's whole count; only `max` numbers follow it.
    put32(list + 4, static_cast<uint32_t>(q->jobs.size() > start ? q->jobs.size() - start : 0));
    // With five jobs, start 2 and room for two, the count above is 3 and the jobs at index 2 and 3
    // are listed. The caller can see from the difference that more remain and ask again with a
    // higher start.
    for (uint32_t i = 0; i < max && start + i < q->jobs.size(); ++i)
        put32(list + 8 + 4 * i, swap16(q->jobs[start + i].number()));
    return 0;
}

uint16_t fReadQueueJobEntry2(uint16_t conn, uint32_t queueId, uint32_t job, uint8_t* record) {
    count("NWReadQueueJobEntry2");
    LibQueue* q = queueOf(conn, queueId);
    uint16_t number = 0;
    if (!q) return kNwNoSuchQueue;
    // The number is decoded first, and an undecodable one gives null without searching the queue.
    // An unknown job and a null record both end in kNwNoMoreJobs.
    LibJob* j = jobNumberOf(job, number) ? jobOf(*q, number) : nullptr;
    if (!j || !record) return kNwNoMoreJobs;
    // The record is copied whole and then turned in the caller's buffer, so the model's copy keeps
    // its own order. The buffer must hold 270 bytes.
    std::memcpy(record, j->record.data(), 270);
    turnJob(record);
    return 0;
}

uint16_t fChangeQueueJobEntry2(uint16_t conn, uint32_t queueId, uint8_t* record) {
    count("NWChangeQueueJobEntry2");
    LibQueue* q = queueOf(conn, queueId);
    if (!q) return kNwNoSuchQueue;
    if (!record) return kNwFailure;
    m().jobRecordsSeen.emplace_back(record, record + 270);
    // Works on a copy, so the caller's record is not changed by the turning; the untouched form
    // has just been recorded.
    std::vector<uint8_t> r(record, record + 270);
    turnJob(r.data());
    // There is no job argument: the record itself says which job it replaces, by the number at
    // offset 28 after turning. All 270 bytes are then taken over, so the caller should start from
    // a record read with fReadQueueJobEntry2.
    LibJob* j = jobOf(*q, static_cast<uint16_t>(get32(r.data() + 28)));
    if (!j) return kNwNoMoreJobs;
    j->record = r;
    return 0;
}

uint16_t fChangeQueueJobPosition2(uint16_t conn, uint32_t queueId, uint32_t job, uint32_t position) {
    count("NWChangeQueueJobPosition2");
    LibQueue* q = queueOf(conn, queueId);
    uint16_t number = 0;
    if (!q) return kNwNoSuchQueue;
    if (!jobNumberOf(job, number)) return kNwNoMoreJobs;
    auto it = std::find_if(q->jobs.begin(), q->jobs.end(), [&](const LibJob& j) { return j.number() == number; });
    if (it == q->jobs.end()) return kNwNoMoreJobs;
    // A copy is needed because erasing the element destroys it before it can be inserted again.
    LibJob moved = *it;
    q->jobs.erase(it);
    // Positions count from 1, and the limit is taken after the removal. Moving A to position 3 in
    // A, B, C leaves B, C, so the index is min(2, 2) and the result is B, C, A. Position 0 means
    // the front, and one beyond the end means last.
    size_t at = position == 0 ? 0 : std::min<size_t>(position - 1, q->jobs.size());
    q->jobs.insert(q->jobs.begin() + static_cast<long>(at), moved);
    // The place in the queue is also stored in each record at offset 34, counted from 1. All of
    // them are rewritten, since moving one job shifts the jobs between its old and new place.
    for (size_t i = 0; i < q->jobs.size(); ++i) put16(q->jobs[i].record.data() + 34, static_cast<uint16_t>(i + 1));
    return 0;
}

uint16_t fGetQueueJobFileSize2(uint16_t conn, uint32_t queueId, uint32_t job, uint32_t* size) {
    count("NWGetQueueJobFileSize2");
    LibQueue* q = queueOf(conn, queueId);
    uint16_t number = 0;
    if (!q) return kNwNoSuchQueue;
    LibJob* j = jobNumberOf(job, number) ? jobOf(*q, number) : nullptr;
    if (!j) return kNwNoMoreJobs;
    if (size) *size = j->fileSize;
    return 0;
}

uint16_t fRemoveJobFromQueue2(uint16_t conn, uint32_t queueId, uint32_t job) {
    count("NWRemoveJobFromQueue2");
    LibQueue* q = queueOf(conn, queueId);
    uint16_t number = 0;
    if (!q) return kNwNoSuchQueue;
    if (!jobNumberOf(job, number)) return kNwNoMoreJobs;
    auto it = std::find_if(q->jobs.begin(), q->jobs.end(), [&](const LibJob& j) { return j.number() == number; });
    if (it == q->jobs.end()) return kNwNoMoreJobs;
    q->jobs.erase(it);
    return 0;
}

// The outputs differ in byte order: the job count, the server ids and their connections are
// swapped, while the status and the server count are not. Three jobs are thus returned as
// 0x03000000.
uint16_t fReadQueueCurrentStatus2(uint16_t conn, uint32_t queueId, uint32_t* status, uint32_t* jobs,
                                  uint32_t* servers, uint32_t* serverIds, uint32_t* serverConns) {
    count("NWReadQueueCurrentStatus2");
    LibQueue* q = queueOf(conn, queueId);
    if (!q) return kNwNoSuchQueue;
    if (status) *status = q->status;
    if (jobs) *jobs = swap32(static_cast<uint32_t>(q->jobs.size()));
    if (servers) *servers = static_cast<uint32_t>(std::min<size_t>(q->servers.size(), 25));
    // Both arrays must have room for 25 elements, because unused places are filled with 0
    // regardless of the server count. The connection of a server is made up from its place: the
    // first one has 1.
    for (size_t i = 0; i < 25; ++i) {
        uint32_t id = i < q->servers.size() ? q->servers[i] : 0;
        if (serverIds) serverIds[i] = swap32(id);
        if (serverConns) serverConns[i] = swap32(id ? static_cast<uint32_t>(i + 1) : 0);
    }
    return 0;
}

uint16_t fSetQueueCurrentStatus2(uint16_t conn, uint32_t queueId, uint32_t status) {
    count("NWSetQueueCurrentStatus2");
    LibQueue* q = queueOf(conn, queueId);
    if (!q) return kNwNoSuchQueue;
    q->status = status;
    return 0;
}

// ------------------------------------------------------------ NWPSRV: stored configuration

constexpr uint16_t kTypePrintServer = 0x0700;

// One open scan of names or of attribute values. It holds copies made when the scan began, so
// adding or deleting items meanwhile neither disturbs it nor shows up in it. An attribute scan
// fills values, a name scan fills names, and at is the index of the next item.
struct PsScan {
    int attribute = -2;                 // -2: an object scan
    std::vector<std::string> names;
    std::vector<LibPsAttr> values;
    size_t at = 0;
};

// Open scans by id. They stay until endScan removes them, even after the last item has been read,
// or until libDisable clears the map.
std::map<uint32_t, PsScan>& scans() {
    static std::map<uint32_t, PsScan> s;
    return s;
}
// Raised before use, so the first scan gets 0x5001. It is not set back by libDisable, and a scan
// id from before a restart of the model is therefore not mistaken for a new one.
uint32_t gNextScan = 0x5000;

// The print server functions receive a 32-bit connection, of which the low 16 bits are the handle.
// Whatever is in the upper half is ignored.
LibServer* psServer(uint32_t conn) { return serverOf(static_cast<uint16_t>(conn & 0xFFFF)); }

LibPrintServer* findPs(LibServer& s, const char* name) {
    if (!name) return nullptr;
    for (auto& p : s.printServers)
        if (p.name == upper(name)) return &p;
    return nullptr;
}

// Both sides are put in upper case, because fPsAddPrinter keeps a printer's name as the caller
// wrote it. Print servers and queues are stored in upper case, so findPs and findPq convert the
// wanted name alone.
LibPrinter* findPrinter(LibPrintServer& ps, const char* name) {
    if (!name) return nullptr;
    for (auto& p : ps.printers)
        if (upper(p.name) == upper(name)) return &p;
    return nullptr;
}

LibPrintQueue* findPq(LibServer& s, const char* name) {
    if (!name) return nullptr;
    for (auto& q : s.printQueues)
        if (q.name == upper(name)) return &q;
    return nullptr;
}

// Reads no further than 47 characters, so a name field without a terminator is not overrun. Null
// gives an empty text.
std::string textAt(const char* p) { return p ? std::string(p, strnlen(p, 47)) : std::string(); }

// A value as the caller packed it.
bool unpackValue(int attribute, const void* packed, LibPsAttr& out) {
    // The output is cleared first, so fields that the attribute's form does not use have fixed
    // values. deleteAttr and modifyAttr depend on this when they compare a value with the stored
    // ones.
    out = LibPsAttr{};
    if (!packed) return false;
    switch (psAttrForm(attribute)) {
    case kPsData: {
        PsDataValue v;
        // Copying the record into a local variable avoids reading it through a pointer that may
        // not be aligned for it.
        std::memcpy(&v, packed, sizeof v);
        if (!v.data) return false;
        // At most 1072 bytes are taken, however long the caller says the block is. The bytes are
        // copied into the value, so the caller may reuse its memory after the call.
        out.data.assign(v.data, v.data + std::min<uint32_t>(v.length, 1072));
        return true;
    }
    case kPsNumber:
        std::memcpy(&out.number1, packed, 4);
        return true;
    case kPsNotify: {
        PsNotifyValue v;
        std::memcpy(&v, packed, sizeof v);
        // The notify form is nested: the outer record points to an inner one, and that one points
        // to the name. Each level is copied before its pointers are used, and a missing inner
        // record makes the whole value invalid.
        if (!v.inner) return false;
        PsNotifyInner in;
        std::memcpy(&in, v.inner, sizeof in);
        out.word = v.word;
        out.name = textAt(in.name);
        out.number1 = in.number1;
        out.number2 = in.number2;
        return true;
    }
    case kPsWordName: {
        PsWordNameValue v;
        std::memcpy(&v, packed, sizeof v);
        out.word = v.word;
        out.name = textAt(v.name);
        return true;
    }
    case kPsNameNumber: {
        PsNameNumberValue v;
        std::memcpy(&v, packed, sizeof v);
        out.name = textAt(v.name);
        out.number1 = v.number1;
        return true;
    }
    case kPsText:
        out.name = textAt(static_cast<const char*>(packed));
        return true;
    default:
        return false;
    }
}

// A value into the receive buffer: the record first, what it points at
// after it, inside the buffer.
void packValue(int attribute, const LibPsAttr& v, uint8_t* b) {
    // The receive buffer must hold 2048 bytes, all of which are cleared. The pointers stored in
    // the record lead into this same buffer, so a caller that copies the record elsewhere must
    // keep the buffer as well.
    std::memset(b, 0, 2048);
    // Places the name at the given offset and returns its address there, which goes into the
    // record. The offset is the size of the record, so the two cannot overlap; for plain text it
    // is 0, as there is no record.
    auto textAfter = [&](size_t at) {
        char* p = reinterpret_cast<char*>(b + at);
        copyText(p, v.name, 48);
        return p;
    };
    switch (psAttrForm(attribute)) {
    case kPsData: {
        size_t at = sizeof(PsDataValue);
        size_t n = std::min<size_t>(v.data.size(), 2048 - at);
        std::memcpy(b + at, v.data.data(), n);
        // The length is the stored size, even if less was copied because the buffer ended. A value
        // that came through unpackValue has at most 1072 bytes and fits completely.
        PsDataValue r{static_cast<uint32_t>(v.data.size()), b + at};
        std::memcpy(b, &r, sizeof r);
        break;
    }
    case kPsNumber:
        std::memcpy(b, &v.number1, 4);
        break;
    case kPsNotify: {
        PsNotifyValue r{};
        r.word = v.word;
        // Has to be the address that the part will have in the caller's buffer. A pointer to the
        // local r would be dead once this function returns.
        r.inner = reinterpret_cast<PsNotifyInner*>(b + offsetof(PsNotifyValue, part));
        r.part.name = textAfter(sizeof r);
        r.part.number1 = v.number1;
        r.part.number2 = v.number2;
        std::memcpy(b, &r, sizeof r);
        break;
    }
    case kPsWordName: {
        PsWordNameValue r{v.word, textAfter(sizeof(PsWordNameValue))};
        std::memcpy(b, &r, sizeof r);
        break;
    }
    case kPsNameNumber: {
        PsNameNumberValue r{textAfter(sizeof(PsNameNumberValue)), v.number1, 0};
        std::memcpy(b, &r, sizeof r);
        break;
    }
    case kPsText:
        textAfter(0);
        break;
    default:
        break;
    }
}

// An attribute may have several values, and each call appends one, including a value that is
// already present. Nothing is stored when the packed form cannot be read.
uint16_t addAttr(LibPsAttrs& attrs, uint16_t attribute, const void* packed) {
    LibPsAttr v;
    if (!unpackValue(static_cast<int16_t>(attribute), packed, v)) return kNwFailure;
    attrs[attribute].push_back(v);
    return 0;
}

// Finds the value by its content: the caller passes the value itself and not an index, and the
// first equal one is removed.
uint16_t deleteAttr(LibPsAttrs& attrs, uint16_t attribute, const void* packed) {
    LibPsAttr v;
    if (!unpackValue(static_cast<int16_t>(attribute), packed, v)) return kNwFailure;
    auto& list = attrs[attribute];
    auto it = std::find(list.begin(), list.end(), v);
    if (it == list.end()) return kPsNoSuchValue;
    list.erase(it);
    // Removing the last value removes the attribute as well, so firstAttr then reports it as
    // missing.
    if (list.empty()) attrs.erase(attribute);
    return 0;
}

// Both values are unpacked before the list is touched, so a bad new value leaves the old one in
// place. The new value takes the old one's position, which keeps the order of later scans.
uint16_t modifyAttr(LibPsAttrs& attrs, uint16_t attribute, const void* oldPacked, const void* newPacked) {
    LibPsAttr o, n;
    if (!unpackValue(static_cast<int16_t>(attribute), oldPacked, o) ||
        !unpackValue(static_cast<int16_t>(attribute), newPacked, n))
        return kNwFailure;
    auto& list = attrs[attribute];
    auto it = std::find(list.begin(), list.end(), o);
    if (it == list.end()) return kPsNoSuchValue;
    *it = n;
    return 0;
}

uint16_t firstAttr(LibPsAttrs& attrs, uint16_t attribute, uint32_t* scan, void* buffer) {
    auto it = attrs.find(attribute);
    // An empty list counts the same as a missing attribute. deleteAttr and modifyAttr can leave
    // one behind, since they create the list when they look up an attribute that has no values.
    if (it == attrs.end() || it->second.empty()) return kPsNoMoreValues;
    if (!scan || !buffer) return kNwFailure;
    PsScan sc;
    // The first value is returned by this call itself, so the stored position starts at 1. If
    // there is no value, no scan is opened and there is nothing to end.
    sc.attribute = attribute;
    sc.values = it->second;
    sc.at = 1;
    packValue(attribute, sc.values[0], static_cast<uint8_t*>(buffer));
    *scan = ++gNextScan;
    scans()[*scan] = sc;
    return 0;
}

uint16_t nextAttr(uint32_t scan, void* buffer) {
    auto it = scans().find(scan);
    // A scan of names has attribute -2 and is refused here, because it has no values to hand out.
    if (it == scans().end() || it->second.attribute < -1) return kPsBadScan;
    PsScan& sc = it->second;
    if (sc.at >= sc.values.size()) return kPsNoMoreValues;
    if (!buffer) return kNwFailure;
    // The position moves on just when a value is really delivered: a null buffer is refused above
    // and leaves it where it was.
    packValue(sc.attribute, sc.values[sc.at++], static_cast<uint8_t*>(buffer));
    return 0;
}

uint16_t endScan(uint32_t scan) { return scans().erase(scan) ? 0 : kPsBadScan; }

// Shared by the scans of print servers, printers, queues and file servers. The list arrives by
// value and becomes the scan's own copy. The end argument is the code for an empty or finished
// list, which differs between objects and plain values.
uint16_t firstName(std::vector<std::string> names, uint32_t* scan, char* out, uint16_t end) {
    if (names.empty()) return end;
    if (!scan) return kNwFailure;
    PsScan sc;
    sc.attribute = -2;
    sc.names = std::move(names);
    sc.at = 1;
    copyText(out, sc.names[0], 48);
    *scan = ++gNextScan;
    scans()[*scan] = sc;
    return 0;
}

uint16_t nextName(uint32_t scan, char* out, uint16_t end) {
    auto it = scans().find(scan);
    if (it == scans().end()) return kPsBadScan;
    PsScan& sc = it->second;
    // An attribute scan passed in by mistake has no names, so it ends here at once.
    if (sc.at >= sc.names.size()) return end;
    copyText(out, sc.names[sc.at++], 48);
    return 0;
}

// These macros declare a variable and return from the surrounding function when the lookup fails.
// They consist of several statements, so they cannot be the body of an if without braces, and the
// later ones need s or the print server from an earlier one.
#define PS_SERVER(conn)                                  \
    LibServer* s = psServer(conn);                       \
    if (!s) return kNwBadConnection
#define PS_OBJECT(ps, name)                              \
    LibPrintServer* ps = findPs(*s, name);               \
    if (!ps) return kPsNoSuchObject
#define PS_PRINTER(p, ps, name)                          \
    LibPrinter* p = findPrinter(*ps, name);              \
    if (!p) return kPsNoSuchObject
#define PS_QUEUE(q, name)                                \
    LibPrintQueue* q = findPq(*s, name);                 \
    if (!q) return kPsNoSuchObject

// Registers the print server twice: in the stored configuration and, if it is missing there, as a
// bindery object, so that bindery calls such as fGetObjectID find it as well.
uint16_t fPsAddPrintServer(uint16_t, uint32_t conn, const char* name) {
    count("NWPSCfgAddPrintServer");
    PS_SERVER(conn);
    if (!name || !*name) return kNwFailure;
    if (findPs(*s, name)) return kNwAlreadyExists;
    s->printServers.push_back(LibPrintServer{upper(name), {}, {}, {}});
    if (!objectByName(*s, name, kTypePrintServer)) {
        // Ids are tried from 0x7000 upwards until one is free on this server, so an object with a
        // chosen id in the model is not duplicated.
        uint32_t id = 0x7000;
        while (objectById(*s, id)) ++id;
        s->objects.push_back(LibObject{upper(name), kTypePrintServer, id, "", {}});
    }
    return 0;
}

uint16_t fPsDeletePrintServer(uint16_t, uint32_t conn, const char* name) {
    count("NWPSCfgDeletePrintServer");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    // ps points into the vector, and its distance from the start gives the iterator to erase.
    // After that ps no longer refers to the deleted server, which is why the lines below go by
    // name.
    s->printServers.erase(s->printServers.begin() + (ps - s->printServers.data()));
    auto& objs = s->objects;
    // Removes the bindery object of the same name, but just the one with the print server type: a
    // user who shares the name remains.
    objs.erase(std::remove_if(objs.begin(), objs.end(),
                              [&](const LibObject& o) { return o.name == upper(name) && o.type == kTypePrintServer; }),
               objs.end());
    return 0;
}

uint16_t fPsVerifyPrintServer(uint16_t, uint32_t conn, const char* name) {
    count("NWPSCfgVerifyPrintServer");
    PS_SERVER(conn);
    return findPs(*s, name) ? 0 : kPsNoSuchObject;
}

uint16_t fPsGetFirstPrintServer(uint16_t, uint32_t conn, uint32_t* scan, char* name) {
    count("NWPSCfgGetFirstPrintServer");
    PS_SERVER(conn);
    // The names are collected into a list of their own, which firstName keeps for the following
    // calls. A print server deleted during the scan is therefore still returned.
    std::vector<std::string> names;
    for (auto& p : s->printServers) names.push_back(p.name);
    return firstName(names, scan, name, kPsNoMoreObjects);
}

uint16_t fPsGetNextPrintServer(uint32_t scan, char* name) {
    count("NWPSCfgGetNextPrintServer");
    return nextName(scan, name, kPsNoMoreObjects);
}

// Stands behind every NWPSCfgEndNext... export, as all scans share one id space. These calls are
// counted under the common name NWPSCfgEndNext and not under the name the caller used.
uint16_t fPsEndScan(uint32_t scan) {
    count("NWPSCfgEndNext");
    return endScan(scan);
}

uint16_t fPsAddPrintServerAttr(uint16_t, uint32_t conn, const char* name, uint16_t attr, void* value) {
    count("NWPSCfgAddPrintServerAttr");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    return addAttr(ps->attrs, attr, value);
}

uint16_t fPsDeletePrintServerAttr(uint16_t, uint32_t conn, const char* name, uint16_t attr, void* value) {
    count("NWPSCfgDeletePrintServerAttr");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    return deleteAttr(ps->attrs, attr, value);
}

uint16_t fPsModifyPrintServerAttr(uint16_t, uint32_t conn, const char* name, uint16_t attr, void* o, void* n) {
    count("NWPSCfgModifyPrintServerAttr");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    return modifyAttr(ps->attrs, attr, o, n);
}

uint16_t fPsGetFirstPrintServerAttr(uint16_t, uint32_t conn, const char* name, uint16_t attr, uint32_t* scan,
                                    void* buffer) {
    count("NWPSCfgGetFirstPrintServerAttr");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    return firstAttr(ps->attrs, attr, scan, buffer);
}

// Serves print servers, printers and queues alike: the scan id carries all that is needed, so the
// name argument is ignored. The calls are counted under NWPSCfgGetNextAttr.
uint16_t fPsGetNextAttrNamed(uint32_t scan, const char*, void* buffer) {
    count("NWPSCfgGetNextAttr");
    return nextAttr(scan, buffer);
}

// Adds a file server to the list that a print server serves. Names are stored in upper case, so
// the same name in another case counts as a duplicate.
uint16_t fPsAddNServer(uint16_t, uint32_t conn, const char* name, const char* nserver) {
    count("NWPSCfgAddNServer");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    if (!nserver || !*nserver) return kNwFailure;
    if (std::find(ps->nservers.begin(), ps->nservers.end(), upper(nserver)) != ps->nservers.end())
        return kNwAlreadyExists;
    ps->nservers.push_back(upper(nserver));
    return 0;
}

uint16_t fPsDeleteNServer(uint16_t, uint32_t conn, const char* name, const char* nserver) {
    count("NWPSCfgDeleteNServer");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    auto it = std::find(ps->nservers.begin(), ps->nservers.end(), nserver ? upper(nserver) : "");
    if (it == ps->nservers.end()) return kPsNoSuchValue;
    ps->nservers.erase(it);
    return 0;
}

uint16_t fPsGetFirstNServer(uint16_t, uint32_t conn, const char* name, uint32_t* scan, char* nserver) {
    count("NWPSCfgGetFirstNServer");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    return firstName(ps->nservers, scan, nserver, kPsNoMoreValues);
}

uint16_t fPsGetNextNServer(uint32_t scan, char* nserver) {
    count("NWPSCfgGetNextNServer");
    return nextName(scan, nserver, kPsNoMoreValues);
}

// The number argument goes both ways: it carries the wanted printer number in and the chosen one
// out. It is changed just on success.
uint16_t fPsAddPrinter(uint16_t, uint32_t conn, const char* name, const char* printer, uint32_t* number) {
    count("NWPSCfgAddPrinter");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    if (!printer || !*printer || !number) return kNwFailure;
    if (findPrinter(*ps, printer)) return kNwAlreadyExists;
    auto used = [&](uint32_t n) {
        return std::any_of(ps->printers.begin(), ps->printers.end(), [&](const LibPrinter& p) { return p.number == n; });
    };
    uint32_t n = *number;
    // A value below 256 is a request for exactly that number and fails if it is taken. Anything
    // from 256 up asks for the lowest free one: with printers 0 and 1 present, 0xFFFF yields 2,
    // while asking for 1 gives kPsNumberInUse.
    if (n < 256) {
        if (used(n)) return kPsNumberInUse;
    } else {
        n = 0;
        while (used(n)) ++n;
    }
    LibPrinter p{printer, static_cast<uint16_t>(n), {}};
    LibPsAttr numberAttr;
    numberAttr.number1 = n;
    // The number is stored a second time as attribute 22, so that callers who read attributes find
    // it, while the uniqueness test above uses the printer's own field.
    p.attrs[22].push_back(numberAttr);
    // A new printer starts with a configuration block of zeros.
    LibPsAttr config;
    // 1072 bytes is also the most that unpackValue accepts, so a caller can replace the block with
    // one of the same size through fPsModifyPrinterAttr.
    config.data.assign(1072, 0);
    p.attrs[3].push_back(config);
    ps->printers.push_back(p);
    *number = n;
    return 0;
}

uint16_t fPsDeletePrinter(uint16_t, uint32_t conn, const char* name, const char* printer) {
    count("NWPSCfgDeletePrinter");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    PS_PRINTER(p, ps, printer);
    // p is a pointer into the vector, turned into an iterator by its distance from the start. It
    // must not be used after this line.
    ps->printers.erase(ps->printers.begin() + (p - ps->printers.data()));
    return 0;
}

uint16_t fPsVerifyPrinter(uint16_t, uint32_t conn, const char* name, const char* printer) {
    count("NWPSCfgVerifyPrinter");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    return findPrinter(*ps, printer) ? 0 : kPsNoSuchObject;
}

// Here the scan pointer comes before the print server's name, unlike in the attribute scans, where
// it follows the names.
uint16_t fPsGetFirstPrinter(uint16_t, uint32_t conn, uint32_t* scan, const char* name, char* printer) {
    count("NWPSCfgGetFirstPrinter");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    std::vector<std::string> names;
    for (auto& p : ps->printers) names.push_back(p.name);
    return firstName(names, scan, printer, kPsNoMoreObjects);
}

uint16_t fPsGetNextPrinter(uint32_t scan, const char*, char* printer) {
    count("NWPSCfgGetNextPrinter");
    return nextName(scan, printer, kPsNoMoreObjects);
}

uint16_t fPsAddPrinterAttr(uint16_t, uint32_t conn, const char* name, const char* printer, uint16_t attr,
                           void* value) {
    count("NWPSCfgAddPrinterAttr");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    PS_PRINTER(p, ps, printer);
    return addAttr(p->attrs, attr, value);
}

uint16_t fPsDeletePrinterAttr(uint16_t, uint32_t conn, const char* name, const char* printer, uint16_t attr,
                              void* value) {
    count("NWPSCfgDeletePrinterAttr");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    PS_PRINTER(p, ps, printer);
    return deleteAttr(p->attrs, attr, value);
}

uint16_t fPsModifyPrinterAttr(uint16_t, uint32_t conn, const char* name, const char* printer, uint16_t attr,
                              void* o, void* n) {
    count("NWPSCfgModifyPrinterAttr");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    PS_PRINTER(p, ps, printer);
    return modifyAttr(p->attrs, attr, o, n);
}

uint16_t fPsGetFirstPrinterAttr(uint16_t, uint32_t conn, const char* name, const char* printer, uint16_t attr,
                                uint32_t* scan, void* buffer) {
    count("NWPSCfgGetFirstPrinterAttr");
    PS_SERVER(conn);
    PS_OBJECT(ps, name);
    PS_PRINTER(p, ps, printer);
    return firstAttr(p->attrs, attr, scan, buffer);
}

// The last argument is accepted and ignored. Unlike fPsAddPrintServer, this adds no bindery
// object, and it does not touch the queues that the job functions work on.
uint16_t fPsAddPrintQueue(uint16_t, uint32_t conn, const char* queue, const char*) {
    count("NWPSCfgAddPrintQueue");
    PS_SERVER(conn);
    if (!queue || !*queue) return kNwFailure;
    if (findPq(*s, queue)) return kNwAlreadyExists;
    s->printQueues.push_back(LibPrintQueue{upper(queue), {}});
    return 0;
}

uint16_t fPsDeletePrintQueue(uint16_t, uint32_t conn, const char* queue) {
    count("NWPSCfgDeletePrintQueue");
    PS_SERVER(conn);
    PS_QUEUE(q, queue);
    s->printQueues.erase(s->printQueues.begin() + (q - s->printQueues.data()));
    return 0;
}

uint16_t fPsVerifyPrintQueue(uint16_t, uint32_t conn, const char* queue) {
    count("NWPSCfgVerifyPrintQueue");
    PS_SERVER(conn);
    return findPq(*s, queue) ? 0 : kPsNoSuchObject;
}

uint16_t fPsGetFirstPrintQueue(uint16_t, uint32_t conn, uint32_t* scan, char* queue) {
    count("NWPSCfgGetFirstPrintQueue");
    PS_SERVER(conn);
    std::vector<std::string> names;
    for (auto& q : s->printQueues) names.push_back(q.name);
    return firstName(names, scan, queue, kPsNoMoreObjects);
}

uint16_t fPsGetNextPrintQueue(uint32_t scan, char* queue) {
    count("NWPSCfgGetNextPrintQueue");
    return nextName(scan, queue, kPsNoMoreObjects);
}

uint16_t fPsAddPrintQueueAttr(uint16_t, uint32_t conn, const char* queue, uint16_t attr, void* value) {
    count("NWPSCfgAddPrintQueueAttr");
    PS_SERVER(conn);
    PS_QUEUE(q, queue);
    return addAttr(q->attrs, attr, value);
}

uint16_t fPsDeletePrintQueueAttr(uint16_t, uint32_t conn, const char* queue, uint16_t attr, void* value) {
    count("NWPSCfgDeletePrintQueueAttr");
    PS_SERVER(conn);
    PS_QUEUE(q, queue);
    return deleteAttr(q->attrs, attr, value);
}

uint16_t fPsModifyPrintQueueAttr(uint16_t, uint32_t conn, const char* queue, uint16_t attr, void* o, void* n) {
    count("NWPSCfgModifyPrintQueueAttr");
    PS_SERVER(conn);
    PS_QUEUE(q, queue);
    return modifyAttr(q->attrs, attr, o, n);
}

uint16_t fPsGetFirstPrintQueueAttr(uint16_t, uint32_t conn, const char* queue, uint16_t attr, uint32_t* scan,
                                   void* buffer) {
    count("NWPSCfgGetFirstPrintQueueAttr");
    PS_SERVER(conn);
    PS_QUEUE(q, queue);
    return firstAttr(q->attrs, attr, scan, buffer);
}

#undef PS_SERVER
#undef PS_OBJECT
#undef PS_PRINTER
#undef PS_QUEUE

// ------------------------------------------------------------ NWPSRV: running print servers

uint16_t gNextSpx = 0x300;

// An id leads to a server index and a print server name, not to a pointer, so the running list may
// be changed while connections are open. If the print server has gone from the list, its
// connections count as bad.
LibRunningPs* runningOf(uint16_t spx) {
    auto it = m().spx.find(spx);
    if (it == m().spx.end() || it->second.first >= m().servers.size()) return nullptr;
    for (auto& p : m().servers[it->second.first].running)
        if (p.name == it->second.second) return &p;
    return nullptr;
}

// Most functions for running print servers write what they were asked to do into this log, with
// numbers in decimal and parts separated by blanks. The texts are part of what a test compares, so
// their wording and order matter.
void command(const std::string& text) { m().commands.push_back(text); }

// Tells two failures apart: an id that leads nowhere gives kPsBadConnection, and a print server
// that is known but set not to answer gives kPsNoAnswer. It comes first in the functions below, so
// neither case reaches the command log.
#define PS_RUNNING(ps, spx)                               \
    LibRunningPs* ps = runningOf(spx);                   \
    if (!ps) return kPsBadConnection;                    \
    if (!ps->answers) return kPsNoAnswer
#define PS_RUNNING_PRINTER(p, ps, wanted)                 \
    LibRunningPrinter* p = nullptr;                      \
    for (auto& x : ps->printers)                         \
        if (x.number == wanted) p = &x;                  \
    if (!p) return kPsNoSuchPrinter

// Looks among the running print servers and not the configured ones, on the server of the given
// connection. Each success makes a new id, so a print server can have several connections at once.
uint16_t fPsAttachToPrintServer(uint16_t, uint32_t conn, uint16_t, const char* name, uint16_t* spx) {
    count("NWPSComAttachToPrintServer");
    LibConnection* c = connection(static_cast<uint16_t>(conn & 0xFFFF));
    if (!c || !name) return kNwBadConnection;
    for (auto& p : m().servers[c->server].running)
        if (p.name == upper(name)) {
            // Separate from the answers flag that PS_RUNNING tests: with attachable set and
            // answers cleared, attaching works and the calls after it fail.
            if (!p.attachable) return kPsNoAnswer;
            uint16_t id = ++gNextSpx;
            m().spx[id] = {c->server, p.name};
            if (spx) *spx = id;
            return 0;
        }
    return kPsNoSuchObject;
}

// Returns the access level set in the model. No login is remembered, so the other functions do not
// depend on this call having been made.
uint16_t fPsLoginToPrintServer(uint16_t, uint32_t, uint16_t spx, uint16_t* access) {
    count("NWPSComLoginToPrintServer");
    PS_RUNNING(ps, spx);
    if (access) *access = ps->accessLevel;
    return 0;
}

uint16_t fPsDetachFromPrintServer(uint16_t spx) {
    count("NWPSComDetachFromPrintServer");
    // Works on the id alone, so a connection can be closed even when the print server does not
    // answer.
    return m().spx.erase(spx) ? 0 : kPsBadConnection;
}

uint16_t fPsAbortPrintJob(uint16_t spx, uint16_t printer, uint8_t value) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    command("AbortPrintJob " + std::to_string(printer) + " " + std::to_string(value));
    // A job number of 0 means that the printer is idle, and fPsGetPrintJobStatus then returns
    // kNwNoMoreJobs. The call succeeds and is logged even if there was no job.
    p->job = 0;
    return 0;
}

uint16_t fPsCancelDownRequest(uint16_t spx) {
    PS_RUNNING(ps, spx);
    command("CancelDownRequest");
    return 0;
}

// Just logs the request. The print server stays in the running list and keeps answering; a test
// that needs it gone changes the model itself.
uint16_t fPsDownPrintServer(uint16_t spx, uint8_t immediate, uint8_t value) {
    PS_RUNNING(ps, spx);
    command("DownPrintServer " + std::to_string(immediate) + " " + std::to_string(value));
    return 0;
}

uint16_t fPsEjectForm(uint16_t spx, uint16_t printer) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    command("EjectForm " + std::to_string(printer));
    return 0;
}

uint16_t fPsMarkTopOfForm(uint16_t spx, uint16_t printer, uint8_t mark) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    command("MarkTopOfForm " + std::to_string(printer) + " " + std::to_string(mark));
    return 0;
}

uint16_t fPsRewindPrintJob(uint16_t spx, uint16_t printer, uint8_t byPage, uint8_t relative, uint32_t offset,
                           uint16_t copy) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    command("RewindPrintJob " + std::to_string(printer) + " " + std::to_string(byPage) + " " +
            std::to_string(relative) + " " + std::to_string(offset) + " " + std::to_string(copy));
    return 0;
}

uint16_t fPsSetMountedForm(uint16_t spx, uint16_t printer, uint16_t form) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    command("SetMountedForm " + std::to_string(printer) + " " + std::to_string(form));
    p->form = form;
    return 0;
}

uint16_t fPsStartPrinter(uint16_t spx, uint16_t printer) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    command("StartPrinter " + std::to_string(printer));
    // Status 0 after starting and 1 after fPsStopPrinter are what fPsGetPrinterStatus returns
    // next.
    p->status = 0;
    return 0;
}

uint16_t fPsStopPrinter(uint16_t spx, uint16_t printer, uint8_t mode) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    command("StopPrinter " + std::to_string(printer) + " " + std::to_string(mode));
    p->status = 1;
    return 0;
}

uint16_t fPsChangeServiceMode(uint16_t spx, uint16_t printer, uint8_t mode) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    command("ChangeServiceMode " + std::to_string(printer) + " " + std::to_string(mode));
    p->mode = mode;
    return 0;
}

uint16_t fPsGetPrintJobStatus(uint16_t spx, uint16_t printer, char* server, char* queue, uint32_t* job,
                              char* description, uint16_t* copies, uint32_t* size, uint16_t* copiesDone,
                              uint32_t* bytesDone, uint16_t* form, uint8_t* state) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    // An idle printer is reported before any output is written, so the caller's variables keep
    // their earlier values.
    if (p->job == 0) return kNwNoMoreJobs;
    copyText(server, p->jobServer, 48);
    copyText(queue, p->jobQueue, 48);
    copyText(description, p->jobDescription, 50);
    if (job) *job = p->job;
    if (copies) *copies = p->copies;
    if (size) *size = p->jobSize;
    if (copiesDone) *copiesDone = p->copiesDone;
    if (bytesDone) *bytesDone = p->bytesDone;
    if (form) *form = p->jobForm;
    if (state) *state = p->jobState;
    return 0;
}

// Returns the state that the starting, stopping, form and service mode functions change. The form
// name buffer needs 13 bytes and the printer name 48; every output may be null.
uint16_t fPsGetPrinterStatus(uint16_t spx, uint16_t printer, uint8_t* status, uint8_t* online, uint8_t* problem,
                             uint8_t* mode, uint16_t* form, char* formName, char* name) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    if (status) *status = p->status;
    if (online) *online = p->online;
    if (problem) *problem = p->problem;
    if (mode) *mode = p->mode;
    if (form) *form = p->form;
    copyText(formName, p->formName, 13);
    copyText(name, p->name, 48);
    return 0;
}

uint16_t fPsGetPrintServerInfo(uint16_t spx, uint8_t* buffer, uint16_t size) {
    PS_RUNNING(ps, spx);
    if (!buffer) return kNwFailure;
    // Copies the smaller of the two sizes. A buffer larger than the stored block keeps its old
    // bytes after the copied part.
    std::memcpy(buffer, ps->info.data(), std::min<size_t>(size, ps->info.size()));
    return 0;
}

uint16_t fPsAddQueueToPrinter(uint16_t spx, uint16_t printer, const char* server, const char* queue,
                              uint8_t priority) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    // Names are put in upper case before they are compared and stored, so a queue given in another
    // case is recognised as already serviced. A refused call is not logged.
    std::string sv = server ? upper(server) : "", q = queue ? upper(queue) : "";
    for (auto& x : p->queues)
        if (x.server == sv && x.queue == q) return kPsAlreadyServiced;
    p->queues.push_back(LibServiced{sv, q, priority});
    command("AddQueueToPrinter " + std::to_string(printer) + " " + sv + " " + q + " " + std::to_string(priority));
    return 0;
}

uint16_t fPsChangeQueuePriority(uint16_t spx, uint16_t printer, const char* server, const char* queue,
                                uint8_t priority) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    // The queue is identified by server and name together, since queues on two servers may share a
    // name. Just the priority changes; the position in the list remains.
    for (auto& x : p->queues)
        if (x.server == (server ? upper(server) : "") && x.queue == (queue ? upper(queue) : "")) {
            x.priority = priority;
            command("ChangeQueuePriority " + std::to_string(printer) + " " + x.server + " " + x.queue + " " +
                    std::to_string(priority));
            return 0;
        }
    return kPsNotServiced;
}

uint16_t fPsDeleteQueueFromPrinter(uint16_t spx, uint16_t printer, const char* server, const char* queue, uint8_t,
                                   uint8_t) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    auto& qs = p->queues;
    for (auto it = qs.begin(); it != qs.end(); ++it)
        if (it->server == (server ? upper(server) : "") && it->queue == (queue ? upper(queue) : "")) {
            // Has to be logged before the erase, because the text is built from the element that
            // the iterator points at.
            command("DeleteQueueFromPrinter " + std::to_string(printer) + " " + it->server + " " + it->queue);
            qs.erase(it);
            return 0;
        }
    return kPsNotServiced;
}

uint16_t fPsGetQueuesServiced(uint16_t spx, uint16_t printer, uint16_t* sequence, char* server, char* queue,
                              uint16_t* priority) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    if (!sequence) return kNwFailure;
    // Both 0xFFFF and 0 start at the first queue. The value written back is the index of the next
    // one: with two queues the calls return 1 and 2, and the third ends with kPsNoMoreValues.
    size_t at = *sequence == 0xFFFF ? 0 : *sequence;
    if (at >= p->queues.size()) return kPsNoMoreValues;
    copyText(server, p->queues[at].server, 48);
    copyText(queue, p->queues[at].queue, 48);
    if (priority) *priority = p->queues[at].priority;
    *sequence = static_cast<uint16_t>(at + 1);
    return 0;
}

uint16_t fPsAttachPServerToNServer(uint16_t spx, const char* server, const char* password) {
    PS_RUNNING(ps, spx);
    std::string sv = server ? upper(server) : "";
    // Logged before the test for an existing attachment, so a repeated request also appears. A
    // null password is written as (null), which keeps it apart from a password that was given.
    command("AttachPServerToNServer " + sv + " '" + (password ? password : "(null)") + "'");
    if (std::find(ps->attached.begin(), ps->attached.end(), sv) != ps->attached.end()) return kPsAlreadyAttached;
    ps->attached.push_back(sv);
    return 0;
}

uint16_t fPsDetachPServerFromNServer(uint16_t spx, const char* server, uint8_t, uint8_t) {
    PS_RUNNING(ps, spx);
    std::string sv = server ? upper(server) : "";
    auto it = std::find(ps->attached.begin(), ps->attached.end(), sv);
    if (it == ps->attached.end()) return kPsNoSuchObject;
    ps->attached.erase(it);
    command("DetachPServerFromNServer " + sv);
    return 0;
}

// Entries are appended without looking for an equal one, and fPsDeleteNotifyObject removes one at
// a time.
uint16_t fPsAddNotifyObject(uint16_t spx, uint16_t printer, const char* server, const char* name, uint16_t type,
                            uint16_t first, uint16_t next) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    // The type travels high byte first.
    p->notify.push_back(LibNotify{server ? upper(server) : "", name ? upper(name) : "", swap16(type), first, next});
    return 0;
}

uint16_t fPsDeleteNotifyObject(uint16_t spx, uint16_t printer, const char* server, const char* name, uint16_t type) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    std::string sv = server ? upper(server) : "", nm = name ? upper(name) : "";
    for (auto it = p->notify.begin(); it != p->notify.end(); ++it)
        if (it->server == sv && it->name == nm && it->type == swap16(type)) {
            p->notify.erase(it);
            return 0;
        }
    return kPsNoSuchNotify;
}

uint16_t fPsGetNotifyObject(uint16_t spx, uint16_t printer, uint8_t* sequence, char* server, char* name,
                            uint16_t* type, uint16_t* first, uint16_t* next) {
    PS_RUNNING(ps, spx);
    PS_RUNNING_PRINTER(p, ps, printer);
    if (!sequence) return kNwFailure;
    // The position is a four-byte number, low byte first, in the caller's buffer. It starts at 0
    // and is raised by one with each entry returned.
    uint32_t at = get32(sequence);
    if (at >= p->notify.size()) return kPsNoMoreValues;
    const LibNotify& n = p->notify[at];
    copyText(server, n.server, 48);
    copyText(name, n.name, 48);
    // Handed out as the model holds it, without swapping: a type added as 0x0100 is returned as
    // 0x0001.
    if (type) *type = n.type;
    if (first) *first = n.first;
    if (next) *next = n.next;
    put32(sequence, at + 1);
    return 0;
}

uint16_t fPsPdfScanForm(uint16_t, uint32_t conn, uint32_t* scan, char* form) {
    count("NWPSPdfScanForm");
    LibServer* s = psServer(conn);
    if (!s) return kNwBadConnection;
    if (!scan) return kNwFailure;
    // 0xFFFFFFFF and 0 both begin with the first form. The position is a plain index, so nothing
    // has to be closed and no entry in the scan table is used.
    size_t at = *scan == 0xFFFFFFFFu ? 0 : *scan;
    if (at >= s->forms.size()) return kPsNoMoreObjects;
    copyText(form, s->forms[at].name, 16);
    *scan = static_cast<uint32_t>(at + 1);
    return 0;
}

uint16_t fPsPdfReadForm(uint16_t, uint32_t conn, const char* form, uint16_t* number, uint16_t* length,
                        uint16_t* width) {
    count("NWPSPdfReadForm");
    LibServer* s = psServer(conn);
    if (!s) return kNwBadConnection;
    for (auto& f : s->forms)
        if (form && f.name == form) {
            if (number) *number = f.number;
            if (length) *length = f.length;
            if (width) *width = f.width;
            return 0;
        }
    return kPsNoSuchObject;
}

#undef PS_RUNNING
#undef PS_RUNNING_PRINTER

// ------------------------------------------------------------ NETWARE.DRV

void fNetWareRequest(NetWareRegs* r) {
    if (!r) return;
    m().requestsSeen.push_back(r->ax);
    if (r->ax == 0xE907) {
        uint8_t drive = static_cast<uint8_t>(r->bx);
        // The drive number is in the low byte of BX. A number outside 1 to 26 or an unmapped drive
        // gives 255. The range test comes first, since it protects the table access.
        uint8_t depth = drive >= 1 && drive <= 26 && m().drives[drive].conn ? m().drives[drive].depth : 255;
        // Just the low byte, AL, carries the answer: a depth of 2 turns 0xE907 into 0xE902.
        r->ax = static_cast<uint16_t>((r->ax & 0xFF00) | depth);
    }
}

// ------------------------------------------------------------ registration

struct Export {
    const char* name;
    void* address;
};

// The signature is named explicitly by the macro below, so a function whose parameters differ from
// the declared library signature does not compile. Once the address has become a void pointer, no
// such check is possible.
template <typename Sig>
Export exportOf(const char* name, Sig* f) {
    return Export{name, reinterpret_cast<void*>(f)};
}

// Uses one name for both the exported text and the signature in namespace sig, so the two cannot
// drift apart. A new export therefore needs a declaration there as well as a line in a table.
#define NW_EXPORT(name, f) exportOf<sig::name>(#name, f)

// Built on first use and then kept. A function that is missing here cannot be found by name, even
// though it exists above.
const std::vector<Export>& callsExports() {
    static const std::vector<Export> e = {
        NW_EXPORT(NWAddTrustee, fAddTrustee),
        NW_EXPORT(NWAttachToFileServer, fAttachToFileServer),
        NW_EXPORT(NWCallsInit, fCallsInit),
        NW_EXPORT(NWDeleteDriveBase, fDeleteDriveBase),
        NW_EXPORT(NWDeleteTrustee, fDeleteTrustee),
        NW_EXPORT(NWDetachFromFileServer, fDetachFromFileServer),
        NW_EXPORT(NWGetConnectionHandle, fGetConnectionHandle),
        NW_EXPORT(NWGetConnectionInformation, fGetConnectionInformation),
        NW_EXPORT(NWGetConnectionNumber, fGetConnectionNumber),
        NW_EXPORT(NWGetConnectionStatus, fGetConnectionStatus),
        NW_EXPORT(NWGetDirectoryHandlePath, fGetDirectoryHandlePath),
        NW_EXPORT(NWGetDriveInformation, fGetDriveInformation),
        NW_EXPORT(NWGetDriveStatus, fGetDriveStatus),
        NW_EXPORT(NWGetFileServerName, fGetFileServerName),
        NW_EXPORT(NWGetObjectEffectiveRights, fGetObjectEffectiveRights),
        NW_EXPORT(NWGetObjectID, fGetObjectID),
        NW_EXPORT(NWGetObjectName, fGetObjectName),
        NW_EXPORT(NWIsObjectInSet, fIsObjectInSet),
        NW_EXPORT(NWLoginToFileServer, fLoginToFileServer),
        NW_EXPORT(NWReadPropertyValue, fReadPropertyValue),
        NW_EXPORT(NWIntScanDirectoryInformation2, fIntScanDirectoryInformation2),
        NW_EXPORT(NWScanForTrustees, fScanForTrustees),
        NW_EXPORT(NWSetDriveBase, fSetDriveBase),
        NW_EXPORT(NWSetDirectoryInformation, fSetDirectoryInformation),
        NW_EXPORT(NWWritePropertyValue, fWritePropertyValue),
        NW_EXPORT(NWCreateProperty, fCreateProperty),
        NW_EXPORT(NWGetFileServerInformation, fGetFileServerInformation),
        NW_EXPORT(NWGetFileServerDescription, fGetFileServerDescription),
        NW_EXPORT(NWGetNetworkSerialNumber, fGetNetworkSerialNumber),
        NW_EXPORT(NWGetVolumeInfoWithNumber, fGetVolumeInfoWithNumber),
        NW_EXPORT(NWScanObject, fScanObject),
        NW_EXPORT(NWGetConnectionList, fGetConnectionList),
        NW_EXPORT(NWAllocTemporaryDirectoryHandle, fAllocTemporaryDirectoryHandle),
        NW_EXPORT(NWDeallocateDirectoryHandle, fDeallocateDirectoryHandle),
        NW_EXPORT(NWIntScanDirEntryInfo, fIntScanDirEntryInfo),
        NW_EXPORT(NWSetDirEntryInfo, fSetDirEntryInfo),
        NW_EXPORT(NWLogoutFromFileServer, fLogoutFromFileServer),
        NW_EXPORT(NWGetEffectiveRights, fGetEffectiveRights),
        NW_EXPORT(NWChangeQueueJobEntry2, fChangeQueueJobEntry2),
        NW_EXPORT(NWChangeQueueJobPosition2, fChangeQueueJobPosition2),
        NW_EXPORT(NWGetQueueJobFileSize2, fGetQueueJobFileSize2),
        NW_EXPORT(NWGetQueueJobList2, fGetQueueJobList2),
        NW_EXPORT(NWRemoveJobFromQueue2, fRemoveJobFromQueue2),
        NW_EXPORT(NWReadQueueCurrentStatus2, fReadQueueCurrentStatus2),
        NW_EXPORT(NWReadQueueJobEntry2, fReadQueueJobEntry2),
        NW_EXPORT(NWSetQueueCurrentStatus2, fSetQueueCurrentStatus2),
    };
    return e;
}

// Several names lead to one function: all seven EndNext exports use fPsEndScan, and the three
// functions for the next attribute value use fPsGetNextAttrNamed.
const std::vector<Export>& psrvExports() {
    static const std::vector<Export> e = {
        NW_EXPORT(NWPSCfgAddPrintServer, fPsAddPrintServer),
        NW_EXPORT(NWPSCfgDeletePrintServer, fPsDeletePrintServer),
        NW_EXPORT(NWPSCfgGetFirstPrintServer, fPsGetFirstPrintServer),
        NW_EXPORT(NWPSCfgGetNextPrintServer, fPsGetNextPrintServer),
        NW_EXPORT(NWPSCfgEndNextPrintServer, fPsEndScan),
        NW_EXPORT(NWPSCfgVerifyPrintServer, fPsVerifyPrintServer),
        NW_EXPORT(NWPSCfgAddPrintServerAttr, fPsAddPrintServerAttr),
        NW_EXPORT(NWPSCfgDeletePrintServerAttr, fPsDeletePrintServerAttr),
        NW_EXPORT(NWPSCfgGetFirstPrintServerAttr, fPsGetFirstPrintServerAttr),
        NW_EXPORT(NWPSCfgGetNextPrintServerAttr, fPsGetNextAttrNamed),
        NW_EXPORT(NWPSCfgEndNextPrintServerAttr, fPsEndScan),
        NW_EXPORT(NWPSCfgModifyPrintServerAttr, fPsModifyPrintServerAttr),
        NW_EXPORT(NWPSCfgAddNServer, fPsAddNServer),
        NW_EXPORT(NWPSCfgDeleteNServer, fPsDeleteNServer),
        NW_EXPORT(NWPSCfgGetFirstNServer, fPsGetFirstNServer),
        NW_EXPORT(NWPSCfgGetNextNServer, fPsGetNextNServer),
        NW_EXPORT(NWPSCfgEndNextNServer, fPsEndScan),
        NW_EXPORT(NWPSCfgAddPrinter, fPsAddPrinter),
        NW_EXPORT(NWPSCfgDeletePrinter, fPsDeletePrinter),
        NW_EXPORT(NWPSCfgGetFirstPrinter, fPsGetFirstPrinter),
        NW_EXPORT(NWPSCfgGetNextPrinter, fPsGetNextPrinter),
        NW_EXPORT(NWPSCfgEndNextPrinter, fPsEndScan),
        NW_EXPORT(NWPSCfgVerifyPrinter, fPsVerifyPrinter),
        NW_EXPORT(NWPSCfgAddPrinterAttr, fPsAddPrinterAttr),
        NW_EXPORT(NWPSCfgDeletePrinterAttr, fPsDeletePrinterAttr),
        NW_EXPORT(NWPSCfgGetFirstPrinterAttr, fPsGetFirstPrinterAttr),
        NW_EXPORT(NWPSCfgGetNextPrinterAttr, fPsGetNextAttrNamed),
        NW_EXPORT(NWPSCfgEndNextPrinterAttr, fPsEndScan),
        NW_EXPORT(NWPSCfgModifyPrinterAttr, fPsModifyPrinterAttr),
        NW_EXPORT(NWPSCfgAddPrintQueue, fPsAddPrintQueue),
        NW_EXPORT(NWPSCfgDeletePrintQueue, fPsDeletePrintQueue),
        NW_EXPORT(NWPSCfgGetFirstPrintQueue, fPsGetFirstPrintQueue),
        NW_EXPORT(NWPSCfgGetNextPrintQueue, fPsGetNextPrintQueue),
        NW_EXPORT(NWPSCfgEndNextPrintQueue, fPsEndScan),
        NW_EXPORT(NWPSCfgVerifyPrintQueue, fPsVerifyPrintQueue),
        NW_EXPORT(NWPSCfgAddPrintQueueAttr, fPsAddPrintQueueAttr),
        NW_EXPORT(NWPSCfgDeletePrintQueueAttr, fPsDeletePrintQueueAttr),
        NW_EXPORT(NWPSCfgGetFirstPrintQueueAttr, fPsGetFirstPrintQueueAttr),
        NW_EXPORT(NWPSCfgGetNextPrintQueueAttr, fPsGetNextAttrNamed),
        NW_EXPORT(NWPSCfgEndNextPrintQueueAttr, fPsEndScan),
        NW_EXPORT(NWPSCfgModifyPrintQueueAttr, fPsModifyPrintQueueAttr),
        NW_EXPORT(NWPSComAbortPrintJob, fPsAbortPrintJob),
        NW_EXPORT(NWPSComAddNotifyObject, fPsAddNotifyObject),
        NW_EXPORT(NWPSComAddQueueToPrinter, fPsAddQueueToPrinter),
        NW_EXPORT(NWPSComAttachPServerToNServer, fPsAttachPServerToNServer),
        NW_EXPORT(NWPSComAttachToPrintServer, fPsAttachToPrintServer),
        NW_EXPORT(NWPSComCancelDownRequest, fPsCancelDownRequest),
        NW_EXPORT(NWPSComChangeQueuePriority, fPsChangeQueuePriority),
        NW_EXPORT(NWPSComChangeServiceMode, fPsChangeServiceMode),
        NW_EXPORT(NWPSComDeleteNotifyObject, fPsDeleteNotifyObject),
        NW_EXPORT(NWPSComDeleteQueueFromPrinter, fPsDeleteQueueFromPrinter),
        NW_EXPORT(NWPSComDetachFromPrintServer, fPsDetachFromPrintServer),
        NW_EXPORT(NWPSComDetachPServerFromNServer, fPsDetachPServerFromNServer),
        NW_EXPORT(NWPSComDownPrintServer, fPsDownPrintServer),
        NW_EXPORT(NWPSComEjectForm, fPsEjectForm),
        NW_EXPORT(NWPSComGetNotifyObject, fPsGetNotifyObject),
        NW_EXPORT(NWPSComGetPrinterStatus, fPsGetPrinterStatus),
        NW_EXPORT(NWPSComGetPrintJobStatus, fPsGetPrintJobStatus),
        NW_EXPORT(NWPSComGetPrintServerInfo, fPsGetPrintServerInfo),
        NW_EXPORT(NWPSComGetQueuesServiced, fPsGetQueuesServiced),
        NW_EXPORT(NWPSComLoginToPrintServer, fPsLoginToPrintServer),
        NW_EXPORT(NWPSComMarkTopOfForm, fPsMarkTopOfForm),
        NW_EXPORT(NWPSComRewindPrintJob, fPsRewindPrintJob),
        NW_EXPORT(NWPSComSetMountedForm, fPsSetMountedForm),
        NW_EXPORT(NWPSComStartPrinter, fPsStartPrinter),
        NW_EXPORT(NWPSComStopPrinter, fPsStopPrinter),
        NW_EXPORT(NWPSPdfReadForm, fPsPdfReadForm),
        NW_EXPORT(NWPSPdfScanForm, fPsPdfScanForm),
    };
    return e;
}

#undef NW_EXPORT

// Makes the function that resolves an export name for one library. The names must match exactly,
// including case, and an unknown one gives null.
modreg::Lookup lookupIn(const std::vector<Export>& (*table)()) {
    return [table](std::string_view proc) -> void* {
        // The mode is read at each lookup and not when the function is made, so names are no
        // longer resolved after libDisable, even through a lookup that is still held somewhere.
        if (live().mode == kLibAbsent) return nullptr;
        for (const Export& e : table())
            if (proc == e.name) return e.address;
        return nullptr;
    };
}

}  // namespace

// Packs ids four bytes each, high byte first, 32 to a segment of 128 bytes, which is the form
// fIsObjectInSet reads. Forty ids give two segments, the second with 8 ids followed by zeros,
// which count as unused slots.
LibProperty LibProperty::setOf(const std::vector<uint32_t>& ids) {
    LibProperty p;
    p.flags = 2;
    // The second condition makes the loop run once for an empty list, so an empty set still has
    // one segment of zeros and can be read.
    for (size_t i = 0; i < ids.size() || p.segments.empty(); i += 32) {
        std::vector<uint8_t> seg(128, 0);
        for (size_t j = 0; j < 32 && i + j < ids.size(); ++j)
            for (int k = 0; k < 4; ++k) seg[4 * j + k] = static_cast<uint8_t>(ids[i + j] >> (24 - 8 * k));
        p.segments.push_back(seg);
    }
    return p;
}

// Cuts a value into segments of 128 bytes and fills the last with zeros: 200 bytes give two
// segments, with 72 bytes and 56 zeros in the second. An empty value still gets one segment.
// Full-length segments matter because fWritePropertyValue copies 128 bytes into an existing one.
LibProperty LibProperty::valueOf(const std::vector<uint8_t>& bytes) {
    LibProperty p;
    for (size_t i = 0; i < bytes.size() || p.segments.empty(); i += 128) {
        std::vector<uint8_t> seg(128, 0);
        for (size_t j = 0; j < 128 && i + j < bytes.size(); ++j) seg[j] = bytes[i + j];
        p.segments.push_back(seg);
    }
    return p;
}

// Replaces whatever was enabled before. The model is copied after libDisable has cleared the old
// state, so the caller must pass a model of its own and not the reference from libState. Later
// changes go through libState.
void libEnable(const LibFake& model, LibMode mode) {
    libDisable();
    Live& l = live();
    l.model = model;
    // The mode has to be set before the libraries are registered and the driver is loaded, because
    // the lookup functions return nothing while it is kLibAbsent.
    l.mode = mode;
    if (mode == kLibAbsent) return;
    modreg::registerModule("NETWARE.DRV", [](std::string_view proc) -> void* {
        // In kLibDriverOnly the driver can be loaded, but its request function is not found.
        if (live().mode == kLibAbsent || live().mode == kLibDriverOnly) return nullptr;
        return proc == "NetWareRequest" ? reinterpret_cast<void*>(&fNetWareRequest) : nullptr;
    });
    // The driver is loaded at Windows start, before any program asks for it.
    l.driverHandle = modreg::LoadLibrary("NETWARE.DRV");
    modreg::registerModule("NWCALLS.DLL", lookupIn(callsExports));
    // The print server library exists in the full mode alone; in any other mode programs find no
    // NWPSRV.DLL registered from here.
    if (mode == kLibFull) modreg::registerModule("NWPSRV.DLL", lookupIn(psrvExports));
}

// May be called at any time, also when nothing is enabled: modules are then left alone and the
// state is simply reset. The caller's references into the old model's contents are invalid
// afterwards.
void libDisable() {
    Live& l = live();
    if (l.mode != kLibAbsent) {
        modreg::unregisterModule("NETWARE.DRV");
        modreg::unregisterModule("NWCALLS.DLL");
        modreg::unregisterModule("NWPSRV.DLL");
    }
    l = Live{};
    // Open scans live outside Live and hold copies of the old model's data, so they need clearing
    // separately.
    scans().clear();
}

LibMode libMode() { return live().mode; }

// The live model itself, for changing servers and for reading what the calls recorded. libEnable
// and libDisable replace its contents, so anything wanted from the records must be read before
// then.
LibFake& libState() { return live().model; }

// Reads a text description, one item to a line, into a local model and enables it once every line
// has been understood. Any failure returns false and leaves the present state alone. Without the
// variable it returns false with no message.
bool libEnableFromEnvironment() {
    const char* path = std::getenv("OMAIL_NETWARE");
    if (!path || !*path) return false;
    struct stat st{};
    // The description holds passwords: only its owner may read it.
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::getuid()) {
        std::fprintf(stderr, "OMAIL_NETWARE: '%s' must be a file readable by its owner only\n", path);
        return false;
    }
    std::ifstream in(path);
    LibFake model;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream words(line);
        std::string what;
        // Blank lines and those starting with # are skipped but still counted, so the line number
        // in an error message matches the file.
        if (!(words >> what) || what[0] == '#') continue;
        bool good = true;
        if (what == "server") {
            std::string name;
            good = static_cast<bool>(words >> name);
            if (good) {
                LibServer s;
                s.name = upper(name);
                // Every server gets a bindery object for itself, with id 1. Users and groups
                // should therefore have other ids, as objectById returns the first object with a
                // given id.
                s.objects.push_back(LibObject{s.name, 0x0400, 1, "", {}});
                model.servers.push_back(s);
            }
        } else if (model.servers.empty()) {
            good = false;
        } else if (what == "volume") {
            std::string name;
            good = static_cast<bool>(words >> name);
            // Volumes belong to the server line above them and are numbered in the order of the
            // file. A dash still takes up a number, so the volumes after it keep theirs.
            if (good) model.servers.back().volumes.push_back(name == "-" ? "" : upper(name));
        } else if (what == "user" || what == "group") {
            std::string name, password;
            uint32_t id = 0;
            // The id is read as hexadecimal: 1A means 26. A user needs a password as a fourth
            // word, which keeps its case and cannot contain blanks; a group has none.
            good = static_cast<bool>(words >> name >> std::hex >> id);
            if (good && what == "user") good = static_cast<bool>(words >> password);
            if (good)
                model.servers.back().objects.push_back(
                    LibObject{upper(name), static_cast<uint16_t>(what == "user" ? 0x0100 : 0x0200), id, password, {}});
        } else if (what == "connect") {
            std::string server, user;
            good = static_cast<bool>(words >> server >> user);
            // Makes connections that are already logged in, without asking for a password. Just
            // servers and users from earlier lines can match, so connect lines belong after them.
            // The first connection has handle 1 and number 11, the same pairing as in
            // fAttachToFileServer.
            for (size_t i = 0; good && i < model.servers.size(); ++i)
                if (model.servers[i].name == upper(server))
                    for (auto& o : model.servers[i].objects)
                        if (o.name == upper(user))
                            model.connections.push_back(LibConnection{
                                static_cast<uint16_t>(model.connections.size() + 1), i,
                                static_cast<uint16_t>(model.connections.size() + 11), o.id});
        } else {
            good = false;
        }
        if (!good) {
            std::fprintf(stderr, "OMAIL_NETWARE: line %d is not understood\n", lineNo);
            return false;
        }
    }
    libEnable(model, kLibFull);
    return true;
}

}  // namespace nw
