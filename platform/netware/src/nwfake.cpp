// The fake NetWare shell: an INT 21h hook over the machine layer.

#include "nwfake.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "realmode.h"

namespace nw {
namespace {

// Answers NetWare shell calls made through INT 21h from an in-memory Fake. fakeEnable allocates
// the shared tables, copies the configuration and installs shell, which picks the call by AH. For
// AH E2h and E3h it wraps the caller's request and reply buffers in a Reader and a Writer and lets
// bindery produce the answer; the other calls are handled in shell itself. All of it shares the
// one Live object, which fakeDisable resets. Code that changes servers or drives through fakeState
// must call fakeRefreshTables afterwards, because the tables are a copy.
constexpr uint8_t kBad = 0xFF;         // malformed request
constexpr uint8_t kNoSuchObject = 0xFC;
constexpr uint8_t kNoSuchProperty = 0xFB;
constexpr uint8_t kNoFiles = 0xFF;
constexpr uint8_t kLockFailed = 0xFE;
constexpr uint8_t kBadHandle = 0x9B;
constexpr uint8_t kNoConnection = 0xFD;

// Byte offsets within one block: 32 handles, 32 connection numbers, 8 entries of 32 bytes (64 +
// 256 = 320), then 8 names of 48 bytes, 704 bytes in all.
constexpr size_t kDriveHandles = 0, kDriveConnections = 32, kConnectionIds = 64, kServerNames = 320;
constexpr size_t kTablesSize = 320 + 8 * 48;

struct Live {
    bool enabled = false;
    Fake fake;
    int handler = 0;
    uint32_t tables = 0;  // GlobalDosAlloc answer
};

Live& live() {
    static Live l;
    return l;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads a request's fields; any read past the end, or bytes left over at
// the end, make the request malformed.
struct Reader {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool bad = false;
    uint8_t u8() {
        if (at >= n) {
            bad = true;
            return 0;
        }
        return p[at++];
    }
    // High byte first: 12h 34h reads as 0x1234. The first byte is taken in a statement of its own
    // so that the order is fixed.
    uint16_t u16() {
        uint16_t hi = u8();
        return static_cast<uint16_t>((hi << 8) | u8());
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    // A length byte and then that many characters. If the request ends early the rest become zeros
    // and bad is set, so check ok() before using the name.
    std::string name() {
        uint8_t len = u8();
        std::string s;
        for (uint8_t i = 0; i < len; ++i) s.push_back(static_cast<char>(u8()));
        return s;
    }
    void skip(size_t k) {
        for (size_t i = 0; i < k; ++i) u8();
    }
    void raw(uint8_t* out, size_t k) {
        for (size_t i = 0; i < k; ++i) out[i] = u8();
    }
    bool ok() const { return !bad && at == n; }
};

struct Writer {
    uint8_t* p;
    size_t room;
    size_t at = 0;
    void u8(uint8_t v) {
        if (at < room) p[at] = v;
        // Counts on past the end without storing, so shell can compare at with the room and see
        // that the reply did not fit.
        ++at;
    }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void field(const std::string& s, size_t width) {
        // The last byte is held back for a zero: at width 14 a name keeps at most 13 characters.
        for (size_t i = 0; i < width; ++i) u8(i < s.size() && i + 1 < width ? static_cast<uint8_t>(s[i]) : 0);
    }
    void raw(const uint8_t* b, size_t k) {
        for (size_t i = 0; i < k; ++i) u8(b[i]);
    }
};

// Server numbers start at 1, so number 1 is servers[0]. A preferred server wins over the primary;
// 0 or a number beyond the list gives null.
FakeServer* current() {
    Fake& f = live().fake;
    uint8_t id = f.preferred ? f.preferred : f.primary;
    if (id == 0 || id > f.servers.size()) return nullptr;
    return &f.servers[id - 1];
}

FakeObject* objectByName(FakeServer& s, const std::string& name, uint16_t type) {
    for (auto& o : s.objects)
        if (upper(o.name) == upper(name) && (type == 0xFFFF || o.type == type)) return &o;
    return nullptr;
}

FakeObject* objectById(FakeServer& s, uint32_t id) {
    for (auto& o : s.objects)
        if (o.id == id) return &o;
    return nullptr;
}

// The server path of a directory handle and a path relative to it.
bool serverPath(FakeServer& s, uint8_t handle, const std::string& path, std::string* out) {
    if (handle == 0) {
        *out = upper(path);
        return true;
    }
    auto it = s.dirHandles.find(handle);
    if (it == s.dirHandles.end()) return false;
    std::string base = upper(it->second);
    std::string rel = upper(path);
    while (!rel.empty() && (rel[0] == '\\' || rel[0] == '/')) rel.erase(0, 1);
    // A separator is added unless the base ends in a colon: SYS: with MAIL gives SYS:MAIL,
    // SYS:PUBLIC with MAIL gives SYS:PUBLIC\MAIL.
    if (rel.empty()) *out = base;
    else if (!base.empty() && base.back() == ':') *out = base + rel;
    else *out = base + "\\" + rel;
    return true;
}

// The wanted path must already be in upper case, as serverPath delivers it, because just the
// stored side is converted here. Slashes are turned around in the wanted path alone, so stored
// paths need backslashes.
FakeFile* fileAt(FakeServer& s, const std::string& path) {
    std::string want = path;
    std::replace(want.begin(), want.end(), '/', '\\');
    for (auto& f : s.files)
        if (upper(f.path) == want) return &f;
    return nullptr;
}

// Returns a completion code, 0 for success. The branches that serve a request check in.ok() before
// they look anything up or write, so a malformed request changes nothing.
uint8_t bindery(uint8_t function, Reader& in, Writer& out) {
    FakeServer* s = current();
    if (!s) return kNoConnection;
    uint8_t sub = in.u8();
    if (function == 0xE2) {
        if (sub != 1) return kBad;
        uint8_t handle = in.u8();
        if (!in.ok()) return kBad;
        auto it = s->dirHandles.find(handle);
        if (it == s->dirHandles.end()) return kBadHandle;
        out.u8(static_cast<uint8_t>(it->second.size()));
        out.raw(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
        return 0;
    }
    switch (sub) {
    case 17: {
        if (!in.ok()) return kBad;
        if (s->failServerInfo) return kBad;
        out.field(s->name, 48);
        out.u8(s->version);
        out.u8(s->subversion);
        out.u16(s->maxConnections);
        out.u16(s->connectionsInUse);
        out.u16(s->maxVolumes);
        out.u8(s->revision);
        out.u8(s->sftLevel);
        out.u8(s->ttsLevel);
        out.u16(s->peakConnections);
        return 0;
    }
    case 53: {
        uint16_t type = in.u16();
        std::string name = in.name();
        if (!in.ok()) return kBad;
        FakeObject* o = objectByName(*s, name, type);
        if (!o) return kNoSuchObject;
        out.u32(o->id);
        out.u16(o->type);
        out.field(o->name, 48);
        return 0;
    }
    case 54: {
        uint32_t id = in.u32();
        if (!in.ok()) return kBad;
        FakeObject* o = objectById(*s, id);
        if (!o) return kNoSuchObject;
        out.u32(o->id);
        out.u16(o->type);
        out.field(o->name, 48);
        return 0;
    }
    case 22:
    case 28: {
        uint32_t number = 0;
        // Function 22 carries a one-byte connection number, 28 a four-byte one: 2Ch 01h 00h 00h is
        // 300.
        if (sub == 22) {
            number = in.u8();
        } else {
            // Low word first, each word low byte first.
            uint32_t b0 = in.u8(), b1 = in.u8(), b2 = in.u8(), b3 = in.u8();
            number = b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
        }
        if (!in.ok()) return kBad;
        auto it = s->connections.find(number);
        FakeObject* o = it == s->connections.end() ? nullptr : objectById(*s, it->second);
        if (!o) return kNoSuchObject;
        out.u32(o->id);
        out.u16(o->type);
        out.field(o->name, 48);
        out.raw(s->loginTime.data(), 7);
        return 0;
    }
    case 15: {
        uint16_t sequence = in.u16();
        uint8_t handle = in.u8();
        in.u8();  // search attributes
        std::string path = in.name();
        if (!in.ok()) return kBad;
        std::string full;
        if (!serverPath(*s, handle, path, &full)) return kBadHandle;
        FakeFile* f = fileAt(*s, full);
        // There is no wildcard search, so one file at most is reported. The first call passes
        // sequence FFFFh and gets 1 back; going on with 1 ends the search with kNoFiles.
        if (!f || sequence != 0xFFFF) return kNoFiles;
        out.u16(1);
        std::string base = f->path.substr(f->path.find_last_of("\\:") + 1);
        out.field(base, 14);
        out.u8(f->attributes);
        out.u8(f->extAttributes);
        out.u32(f->size);
        out.raw(f->creationDate.data(), 2);
        out.raw(f->lastAccessDate.data(), 2);
        out.raw(f->lastUpdate.data(), 4);
        out.u32(f->ownerId);
        out.raw(f->lastArchive.data(), 4);
        for (int i = 0; i < 56; ++i) out.u8(0);
        return 0;
    }
    case 16: {
        // Collected in a temporary so that the stored file stays as it was if the request is
        // malformed or the file is not found.
        FakeFile v;
        v.attributes = in.u8();
        v.extAttributes = in.u8();
        in.skip(4);
        in.raw(v.creationDate.data(), 2);
        in.raw(v.lastAccessDate.data(), 2);
        in.raw(v.lastUpdate.data(), 4);
        in.raw(v.lastArchive.data(), 4);
        v.ownerId = in.u32();
        in.skip(56);
        uint8_t handle = in.u8();
        in.u8();
        std::string path = in.name();
        if (!in.ok()) return kBad;
        std::string full;
        if (!serverPath(*s, handle, path, &full)) return kBadHandle;
        FakeFile* f = fileAt(*s, full);
        if (!f) return kNoFiles;
        // The assignment below replaces the whole record, so path and size are carried over; the
        // request can neither rename nor resize a file.
        v.path = f->path;
        v.size = f->size;
        *f = v;
        return 0;
    }
    case 61: {
        uint16_t type = in.u16();
        std::string name = in.name();
        uint8_t segment = in.u8();
        std::string property = in.name();
        if (!in.ok()) return kBad;
        FakeObject* o = objectByName(*s, name, type);
        if (!o) return kNoSuchObject;
        auto it = o->properties.find(upper(property));
        // The property is looked up in upper case, so its key must be stored that way. Segment 1
        // is the one segment served.
        if (it == o->properties.end() || segment != 1) return kNoSuchProperty;
        for (size_t i = 0; i < 128; ++i) out.u8(i < it->second.size() ? it->second[i] : 0);
        out.u8(0);
        out.u8(0);
        return 0;
    }
    default:
        return kBad;
    }
}

// The two length words are low byte first, unlike the numbers Reader's u16 takes: 2Ch 01h is 300.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool shell(uint8_t interrupt, dosint::RealRegs& r) {
    Live& l = live();
    if (interrupt != 0x21 || !l.enabled) return false;
    Fake& f = l.fake;
    uint8_t ah = dosint::hib(r.eax), al = dosint::lob(r.eax);
    switch (ah) {
    case 0xC6:
        if (al == 2) {
            dosint::setLob(r.eax, f.lockMode);
        } else if (al <= 1) {
            if (al == 0 || f.extendedLocks) f.lockMode = al;
            dosint::setLob(r.eax, 0);
        }
        return true;
    case 0xD0:
    case 0xD2:
    case 0xD4: {
        const uint8_t* p = dosint::realSpan(r.ds, dosint::lo(r.edx), 1);
        if (!p) {
            dosint::setLob(r.eax, kBad);
            return true;
        }
        const uint8_t* text = dosint::realSpan(r.ds, static_cast<uint16_t>(dosint::lo(r.edx) + 1), p[0]);
        std::string name(reinterpret_cast<const char*>(text), text ? p[0] : 0);
        auto drop = [&](std::vector<std::string>& v) {
            auto it = std::find(v.begin(), v.end(), name);
            if (it == v.end()) return false;
            v.erase(it);
            return true;
        };
        uint8_t result = 0;
        if (ah == 0xD0) {
            // A name held elsewhere is refused before it is logged, so a failed call leaves both
            // lists alone. With AL 0 the name is logged without locking, and heldElsewhere is not
            // consulted.
            if (al != 0 && f.heldElsewhere.count(name)) {
                result = kLockFailed;
            } else {
                if (std::find(f.logged.begin(), f.logged.end(), name) == f.logged.end()) f.logged.push_back(name);
                if (al != 0) f.locked.push_back(name);
            }
        } else if (ah == 0xD2) {
            result = drop(f.locked) ? 0 : kBad;
        } else {
            bool was = drop(f.logged);
            drop(f.locked);
            result = was ? 0 : kBad;
        }
        dosint::setLob(r.eax, result);
        return true;
    }
    case 0xD1:
        f.locked = f.logged;
        dosint::setLob(r.eax, 0);
        return true;
    case 0xD3:
        // The log survives, so D1h can lock the same set again; D5h empties both lists.
        f.locked.clear();
        dosint::setLo(r.eax, 0);
        return true;
    case 0xD5:
        f.locked.clear();
        f.logged.clear();
        dosint::setLo(r.eax, 0);
        return true;
    case 0xDC:
        dosint::setLo(r.eax, f.stationConnection);
        return true;
    case 0xE2:
    case 0xE3: {
        const uint8_t* head = dosint::realSpan(r.ds, dosint::lo(r.esi), 2);
        const uint8_t* room = dosint::realSpan(r.es, dosint::lo(r.edi), 2);
        if (!head || !room) {
            dosint::setLob(r.eax, kBad);
            return true;
        }
        uint16_t len = le16(head), roomLen = le16(room);
        const uint8_t* body = dosint::realSpan(r.ds, static_cast<uint16_t>(dosint::lo(r.esi) + 2), len);
        uint8_t* outp = dosint::realSpan(r.es, static_cast<uint16_t>(dosint::lo(r.edi) + 2), roomLen);
        if (!body || (!outp && roomLen)) {
            dosint::setLob(r.eax, kBad);
            return true;
        }
        // Recorded before the request is judged, so malformed ones appear too, and requests[i]
        // belongs with replyRooms[i]. The copy includes the length word.
        f.requests.emplace_back(head, head + 2 + len);
        f.replyRooms.push_back(roomLen);
        Reader in{body, len};
        uint8_t scratch = 0;
        Writer out{outp ? outp : &scratch, outp ? static_cast<size_t>(roomLen) : size_t{0}};
        uint8_t cc = bindery(ah, in, out);
        // Function 17, for example, writes 61 bytes, so a room of 60 fails although the first 60
        // are already in the caller's buffer.
        if (cc == 0 && out.at > roomLen) cc = kBad;  // the reply did not fit
        dosint::setLob(r.eax, cc);
        return true;
    }
    case 0xE9:
        if (al == 0) {
            uint16_t drive = dosint::lo(r.edx);
            FakeDrive d = drive < 26 ? f.drives[drive] : FakeDrive{};
            dosint::setLob(r.eax, d.dirHandle);
            dosint::setHib(r.eax, d.flags);
        }
        return true;
    case 0xEF: {
        // Index 1 fills a gap, since AL 1 returns before the lookup. The tables begin at offset 0
        // of their segment, so AL 4 simply sets SI to 320.
        static const size_t offsets[5] = {kDriveHandles, 0, kDriveConnections, kConnectionIds, kServerNames};
        if (al > 4 || al == 1) return true;
        f.tablesAsked.push_back(al);
        r.es = static_cast<uint16_t>(l.tables >> 16);
        dosint::setLo(r.esi, static_cast<uint16_t>(offsets[al]));
        return true;
    }
    case 0xF0:
        switch (al) {
        case 0: f.preferred = dosint::lob(r.edx); f.preferredHistory.push_back(f.preferred); break;
        case 1: dosint::setLob(r.eax, f.preferred); break;
        // Same choice as current(), so the program sees the server that bindery requests go to.
        case 2: dosint::setLob(r.eax, f.preferred ? f.preferred : f.primary); break;
        case 4: f.primary = dosint::lob(r.edx); break;
        case 5: dosint::setLob(r.eax, f.primary); break;
        default: break;
        }
        return true;
    default:
        return false;
    }
}

}  // namespace

void fakeRefreshTables() {
    Live& l = live();
    if (!l.tables) return;
    uint8_t* t = dosint::realSpan(static_cast<uint16_t>(l.tables >> 16), 0, kTablesSize);
    if (!t) return;
    // Clears entries of servers since removed and supplies the zero after each name copied below.
    std::memset(t, 0, kTablesSize);
    const Fake& f = l.fake;
    for (size_t d = 0; d < f.drives.size(); ++d) {
        t[kDriveHandles + d] = f.drives[d].dirHandle;
        t[kDriveConnections + d] = f.drives[d].connection;
    }
    // The tables have 8 places, so later servers are left out. The number stored is i + 1,
    // matching what current() expects.
    for (size_t i = 0; i < f.servers.size() && i < 8; ++i) {
        uint8_t* e = t + kConnectionIds + 32 * i;
        e[0] = 0xFF;
        e[1] = static_cast<uint8_t>(i + 1);
        std::memcpy(e + 2, f.servers[i].address.data(), 12);
        uint8_t* n = t + kServerNames + 48 * i;
        std::memcpy(n, f.servers[i].name.data(), std::min<size_t>(f.servers[i].name.size(), 47));
    }
}

// Disabling first releases an earlier block and handler, so enabling twice does not stack them.
// Allocation comes before anything else is set; if it fails, the shell stays disabled and false is
// returned.
bool fakeEnable(const Fake& config) {
    fakeDisable();
    Live& l = live();
    l.tables = dosint::GlobalDosAlloc(kTablesSize);
    if (!l.tables) return false;
    l.fake = config;
    l.enabled = true;
    l.handler = dosint::addHandler(shell);
    fakeRefreshTables();
    return true;
}

// Can be called when nothing is enabled, since unset members are skipped. The handler goes before
// the block it hands out is freed. Everything recorded in the Fake is lost, so read it beforehand.
void fakeDisable() {
    Live& l = live();
    if (l.handler) dosint::removeHandler(l.handler);
    if (l.tables) dosint::GlobalDosFree(static_cast<uint16_t>(l.tables));
    l = Live{};
}

bool fakeEnabled() { return live().enabled; }

Fake& fakeState() { return live().fake; }

}  // namespace nw
