// The client entries that the core binds by name: text conversions, the
// service finder, the international mode, drive mappings, list maintenance
// of the naming service and the access-rights lists of network directories.
//
// Access-rights lists live in ROOT/rights.txt, one tab-separated line per
// directory: KEY HEX, where KEY is "SERVICE:\PATH" in upper case (the drive's
// service and root with the path below it) and HEX the list as the file
// service keeps it:
//
//   bytes 4..167 of the caller's record | u8 entry count | count x 74-byte entries
//
// Lines the service cannot read are left as they are.
#include "pkoint.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pko {

using namespace detail;

namespace {

// Declares `lock` and `root` in the function that uses it and returns from that function on
// failure, so it goes in once, at statement level, after any output the caller should find
// cleared. The lock then lasts until the function returns.
#define PKO_BIND_CALL(callName, area)                                \
    noteCall(callName);                                              \
    RootLock lock;                                                   \
    if (lock.status() != kOk) return lock.status();                  \
    const std::string& root = lock.root();                           \
    if (Result fault_ = faultCheck(root, callName, area)) return fault_;

uint16_t gIntl = 0;

// Base letters of ISO 8859-1 0xC0..0xFF.
const char kLatin1High[] = "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
// Code page 850 0x80..0xFF.
const char kPc850High[] =
    "CueaaaaceeeiiiAA"
    "EaAooouuyOUo\?Oxf"
    "aiounNao\?\?\?\?\?!\"\""
    "\?\?\?\?\?AAA\?\?\?\?\?cY\?"
    "\?\?\?\?\?\?aA\?\?\?\?\?\?\?\?"
    "dDEEEiIII\?\?\?\?|I\?"
    "OsOOoOu\?\?UUUyY\?'"
    "-\?_\?\?\?/,\?\?.132\? ";
static_assert(sizeof kLatin1High == 65 && sizeof kPc850High == 129, "conversion tables");

// Copies a text into a caller's buffer of `size` bytes, or refuses when it
// does not fit: a name is never cut.
Result putText(char* out, size_t size, const std::string& text) {
    // Equal sizes are refused too, since the terminator needs a byte: a buffer of 64 takes 63
    // characters at most.
    if (text.size() >= size) return kAreaTooSmall;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return kOk;
}

// A zero-terminated text from outside, at most `max` characters before its end.
bool takeText(const char* p, size_t max, std::string& out) {
    out.clear();
    if (!p) return false;
    // The scan looks at max + 1 bytes at most, so an unterminated buffer is not read further. With
    // max 3, "abc" stops at n = 3 and passes, while "abcd" reaches n = 4 and is refused with `out`
    // left empty.
    size_t n = 0;
    while (n <= max && p[n]) ++n;
    if (n > max) return false;
    out.assign(p, n);
    return true;
}

// Drives count from 1 for A, so 6 looks up "drive-F". The value is split at its first colon: later
// colons stay in the path, and the path may be empty, but an empty service counts as not mapped.
Result driveMapping(const std::string& root, uint16_t drive, std::string& service, std::string& path) {
    if (drive < 1 || drive > 26) return kBadArgument;
    std::string v = configText(readConfig(root), std::string("drive-") + static_cast<char>('A' + drive - 1), "");
    size_t colon = v.find(':');
    if (v.empty() || colon == 0 || colon == std::string::npos) return kDriveNotMapped;
    service = v.substr(0, colon);
    path = v.substr(colon + 1);
    return kOk;
}

// ---------------------------------------------------------------- lists

Result checkListName(const char* list, std::string& out) {
    if (!takeText(list, kNameMax, out) || !nameIsThreePart(out)) return kNcBadName;
    return kOk;
}

// Gives a pointer into dir.lists through which the list can be edited. It holds until a list is
// added or erased.
Directory::List* findList(Directory& dir, std::string_view name) {
    for (auto& l : dir.lists) if (nameKey(l.name) == nameKey(name)) return &l;
    return nullptr;
}

Result addList(const std::string& root, const char* list, const char* owner) {
    std::string name, who;
    if (Result r = checkListName(list, name)) return r;
    // A null or empty owner is accepted and means that no owner record is written.
    if (owner && *owner && (!takeText(owner, kNameMax, who) || !nameIsClean(who))) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    // Users, lists and nicknames share one name space, so a list may not take a name that one of
    // the others has.
    if (dir.findUser(name) || dir.findList(name) || dir.findNick(name)) return kNcExists;
    dir.lists.push_back({name, {}});
    if (!who.empty()) dir.owners.push_back({name, who});
    return saveDirectory(root, dir);
}

Result deleteList(const std::string& root, const char* list) {
    std::string name;
    if (Result r = checkListName(list, name)) return r;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    Directory::List* l = findList(dir, name);
    if (!l) return kNcNotFound;
    // The pointer is turned into an index for erase. After this `l` no longer points at the
    // deleted list, which is why the owner cleanup below compares with `name`.
    dir.lists.erase(dir.lists.begin() + (l - dir.lists.data()));
    auto& o = dir.owners;
    // Owner records are held apart from the lists. One left behind would attach itself to a later
    // list of the same name.
    o.erase(std::remove_if(o.begin(), o.end(), [&](auto& x) { return nameKey(x.list) == nameKey(name); }), o.end());
    return saveDirectory(root, dir);
}

constexpr size_t kMaxMembers = 1000;

Result changeMember(const std::string& root, const char* list, const char* member, bool add) {
    std::string name, who;
    if (Result r = checkListName(list, name)) return r;
    // A member needs a clean name but not three parts, and it is not looked up in the directory.
    if (!takeText(member, kNameMax, who) || !nameIsClean(who)) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    Directory::List* l = findList(dir, name);
    if (!l) return kNcNotFound;
    auto it = std::find_if(l->members.begin(), l->members.end(),
                           [&](const std::string& m) { return nameKey(m) == nameKey(who); });
    if (add) {
        // The duplicate test comes before the limit, so adding a present member to a full list
        // reports kNcExists and not kTooMany.
        if (it != l->members.end()) return kNcExists;
        if (l->members.size() >= kMaxMembers) return kTooMany;
        l->members.push_back(who);
    } else {
        if (it == l->members.end()) return kNcNotFound;
        l->members.erase(it);
    }
    return saveDirectory(root, dir);
}

// ---------------------------------------------------------------- access rights

constexpr size_t kWireHead = 164;       // bytes 4..167 of the record
// Counts the terminator: rightsKey accepts paths of up to 259 characters.
constexpr size_t kMaxPath = 260;

// Low byte first, put together bytewise, so the record needs no alignment and the host's byte
// order does not matter: 34 12 reads as 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }

// Checks a 64-byte field that must hold its own terminator, so a name has at most 63 characters.
// Bytes behind the terminator are not looked at, and bytes from 0x80 up are accepted.
bool nameFieldOk(const uint8_t* p, bool mayBeEmpty) {
    size_t n = 0;
    while (n < 64 && p[n]) {
        if (p[n] < 0x20 || p[n] == 0x7f) return false;
        ++n;
    }
    return n < 64 && (mayBeEmpty || n > 0);
}

// The directory a path names on the network, as the list's key.
Result rightsKey(const std::string& root, const char* path, std::string& key) {
    // Builds one spelling for each directory, so that reading and storing meet on the same line.
    // With F mapped to "srv:/data", the path "f:\docs.\a" becomes "SRV:\DATA\DOCS\A".
    std::string p;
    if (!takeText(path, kMaxPath - 1, p)) return kBadArgument;
    if (p.size() < 2 || !std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':') return kBadArgument;
    std::string service, base;
    uint16_t drive = static_cast<uint16_t>(std::toupper(static_cast<unsigned char>(p[0])) - 'A' + 1);
    if (Result r = driveMapping(root, drive, service, base)) return r;
    // The extra separator does no harm because empty parts are dropped. "F:docs" therefore means
    // the same as "F:\docs", counted from the mapped root.
    std::string all = base + "\\" + p.substr(2);
    std::vector<std::string> parts;
    std::string cur;
    // Ends one path part. Trailing dots go first, as Windows ignores them, so "a.." and "a" share
    // a key. "..." shrinks to ".." and is then refused like a plain "..".
    auto flush = [&]() -> bool {
        while (!cur.empty() && cur.back() == '.' && cur != "." && cur != "..") cur.pop_back();
        if (cur == "..") return false;              // no way up out of a directory
        if (!cur.empty() && cur != ".") parts.push_back(cur);
        cur.clear();
        return true;
    };
    for (char c : all) {
        unsigned char u = static_cast<unsigned char>(c);
        // A tab or line feed in the key would break the line format of rights.txt.
        if (u < 0x20 || u == 0x7f) return kBadArgument;
        if (c == '\\' || c == '/') {
            if (!flush()) return kBadArgument;
        } else {
            cur += static_cast<char>(std::toupper(u));
        }
    }
    // The last part has no separator behind it and still waits in `cur`.
    if (!flush()) return kBadArgument;
    key.clear();
    for (char c : service) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    key += ":";
    for (auto& x : parts) key += "\\" + x;
    // The mapped root itself gets the key "SRV:\", with a backslash like the deeper directories.
    if (parts.empty()) key += "\\";
    return kOk;
}

// A line without a tab is held whole in `key` with `hex` empty, and writeRights puts it back
// without a tab.
struct RightsLine { std::string key, hex; };

// A read failure is reported through `r` and skips the loop, so callers must test `r` before they
// trust an empty result: storing on top of it would drop the other directories' lists.
std::vector<RightsLine> readRights(const std::string& root, Result& r) {
    std::vector<RightsLine> out;
    std::string text;
    bool exists;
    r = readFile(root + "/rights.txt", text, exists);
    size_t pos = 0;
    while (r == kOk && pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        size_t t = line.find('\t');
        if (t == std::string::npos) out.push_back({line, ""});
        else out.push_back({line.substr(0, t), line.substr(t + 1)});
    }
    return out;
}

Result writeRights(const std::string& root, const std::vector<RightsLine>& lines) {
    std::string t;
    for (auto& l : lines) t += l.hex.empty() ? l.key + "\n" : l.key + "\t" + l.hex + "\n";
    return writeFileAtomic(root + "/rights.txt", t);
}

}  // namespace

// ---------------------------------------------------------------- conversions

Result PkoConvLatin1ToAscii(char* text) {
    noteCall("PkoConvLatin1ToAscii");
    if (!text) return kBadArgument;
    // Works in place, one byte for one byte, so the length stays. 0xE9 takes entry 41 of the
    // table, an 'e'. Of 0x80..0xBF, which the table does not cover, 0xA0 becomes a blank and the
    // rest '?'.
    for (char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x80) continue;
        *p = c >= 0xC0 ? kLatin1High[c - 0xC0] : c == 0xA0 ? ' ' : '?';
    }
    return kOk;
}

Result PkoConvPcmToAscii(char* text) {
    noteCall("PkoConvPcmToAscii");
    if (!text) return kBadArgument;
    for (char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) *p = kPc850High[c - 0x80];
    }
    return kOk;
}

Result PkoSetIntl(uint16_t value) {
    PKO_BIND_CALL("PkoSetIntl", "local");
    gIntl = value;
    return kOk;
}

Result PkoEasyFindSvc(uint16_t svcClass, char* name) {
    if (!name) return kBadArgument;
    // The name is emptied before the lock and fault check, so an early return leaves an empty text
    // and not the buffer's old content.
    name[0] = 0;
    PKO_BIND_CALL("PkoEasyFindSvc", "server");
    auto cfg = readConfig(root);
    std::string n = svcClass == 15 ? configText(cfg, "mail-service", "MAILSVC@Servers@Net")
                                   : configText(cfg, "server-name", "PELKOSRV");
    return putText(name, kNameBuffer, n);
}

Result PkoGetDriveMapping(uint16_t drive, char* path, char* server) {
    if (!path || !server) return kBadArgument;
    path[0] = server[0] = 0;
    PKO_BIND_CALL("PkoGetDriveMapping", "server");
    std::string service, base;
    if (Result r = driveMapping(root, drive, service, base)) return r;
    std::string net = "\\\\" + service;
    // Base "/vol/" on service SRV gives "\\SRV\vol". Trailing backslashes are removed down to the
    // two leading ones and the service name, so a mapping to the root gives "\\SRV".
    for (char c : base) net += c == '/' ? '\\' : c;
    while (net.size() > service.size() + 2 && net.back() == '\\') net.pop_back();
    // Both lengths are tested before either buffer is written, so the caller gets both texts or
    // two empty ones, and the two putText calls cannot fail.
    if (net.size() >= kPathBuffer || service.size() >= kPathBuffer) return kAreaTooSmall;
    putText(path, kPathBuffer, net);
    putText(server, kPathBuffer, service);
    return kOk;
}

// ---------------------------------------------------------------- lists

Result PkoAddNcList(const char* list, const char* owner) {
    // The calls with and without a session share addList, deleteList and changeMember. The session
    // forms further down differ in that they test the handle first and return 1011 when it is not
    // open.
    PKO_BIND_CALL("PkoAddNcList", "naming");
    return addList(root, list, owner);
}

Result PkoDeleteNcList(const char* list) {
    PKO_BIND_CALL("PkoDeleteNcList", "naming");
    return deleteList(root, list);
}

Result PkoAddNcMember(const char* list, const char* member) {
    PKO_BIND_CALL("PkoAddNcMember", "naming");
    return changeMember(root, list, member, true);
}

Result PkoDeleteNcMember(const char* list, const char* member) {
    PKO_BIND_CALL("PkoDeleteNcMember", "naming");
    return changeMember(root, list, member, false);
}

Result PkoGetNcListMembers(const char* list, uint16_t* continuation, void* page) {
    if (!continuation || !page) return kBadArgument;
    NcListMembersPage& out = *static_cast<NcListMembersPage*>(page);
    out = NcListMembersPage{};
    PKO_BIND_CALL("PkoGetNcListMembers", "naming");
    std::string name;
    if (Result r = checkListName(list, name)) return r;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* l = dir.findList(name);
    if (!l) return kNcNotFound;
    // `continuation` is the index of the first member wanted. The last page sets it to 0, even
    // when it is exactly full, so a caller stops at 0. An index past the end gives kNcListEnd and
    // stays unchanged.
    if (l->members.empty() || *continuation >= l->members.size()) return kNcListEnd;
    size_t i = *continuation;
    while (i < l->members.size() && out.count < kListPageMembers) {
        auto& slot = out.names[out.count++];
        // One byte of the slot is left over for the terminator, which is there because the page
        // was zeroed above.
        std::string n = l->members[i++].substr(0, slot.size() - 1);
        std::memcpy(slot.data(), n.data(), n.size());
    }
    *continuation = i < l->members.size() ? static_cast<uint16_t>(i) : 0;
    return kOk;
}

Result PkoAddSNcList(uint16_t session, const char* list, const char* owner, uint16_t /*flag*/) {
    PKO_BIND_CALL("PkoAddSNcList", "naming");
    if (!ncSessionOpen(session)) return 1011;
    return addList(root, list, owner);
}

Result PkoDeleteSNcList(uint16_t session, const char* list, uint16_t /*flag*/) {
    PKO_BIND_CALL("PkoDeleteSNcList", "naming");
    if (!ncSessionOpen(session)) return 1011;
    return deleteList(root, list);
}

Result PkoAddSNcMember(uint16_t session, const char* list, const char* member, uint16_t /*flag*/) {
    PKO_BIND_CALL("PkoAddSNcMember", "naming");
    if (!ncSessionOpen(session)) return 1011;
    return changeMember(root, list, member, true);
}

Result PkoDeleteSNcMember(uint16_t session, const char* list, const char* member, uint16_t /*flag*/) {
    PKO_BIND_CALL("PkoDeleteSNcMember", "naming");
    if (!ncSessionOpen(session)) return 1011;
    return changeMember(root, list, member, false);
}

// ---------------------------------------------------------------- access rights

Result PkoGetAccessRightsList(const char* path, void* list, uint16_t size) {
    if (!list || size < kRightsListSize) return kBadArgument;
    uint8_t* rec = static_cast<uint8_t*>(list);
    PKO_BIND_CALL("PkoGetAccessRightsList", "server");
    std::string key;
    if (Result r = rightsKey(root, path, key)) return r;
    Result rr;
    auto lines = readRights(root, rr);
    if (rr) return rr;
    std::string wire;
    for (auto& l : lines)
        if (l.key == key) {
            // The tests run in this order because the count at byte 164 can be read only once the
            // length is known to reach it. Two entries need exactly 164 + 1 + 2 * 74 = 313 bytes.
            // A line that fails is reported as damage, not as an empty list.
            if (!unhex(l.hex, wire) || wire.size() < kWireHead + 1 ||
                wire.size() != kWireHead + 1 + kRightsEntrySize * static_cast<uint8_t>(wire[kWireHead]) ||
                static_cast<uint8_t>(wire[kWireHead]) > kRightsMaxEntries)
                return kRootDamaged;
            break;
        }
    // Only now is the caller's record changed; its first word stays.
    std::memset(rec + 2, 0, kRightsListSize - 2);
    // A line that was found has at least 165 bytes, so an empty `wire` means the directory has no
    // list.
    if (wire.empty()) {
        put16(rec + 156, 2);                     // an empty list of kind 0
    } else {
        // Stored byte n belongs at record byte n + 4. The count widens from one stored byte to the
        // two at 168, which puts the entries at 170.
        std::memcpy(rec + 4, wire.data(), kWireHead);
        uint8_t count = static_cast<uint8_t>(wire[kWireHead]);
        put16(rec + 168, count);
        std::memcpy(rec + 170, wire.data() + kWireHead + 1, kRightsEntrySize * count);
    }
    // Bytes 2..3 are not stored but worked out from the mode bits at 156. Just bits 1 to 3 count:
    // 9 masks to 8 and gives 2, while none or several of them, such as 6, give 3.
    switch (get16(rec + 156) & 0x0E) {
    case 2: put16(rec + 2, 0); break;
    case 4: put16(rec + 2, 1); break;
    case 8: put16(rec + 2, 2); break;
    default: put16(rec + 2, 3); break;
    }
    return kOk;
}

Result PkoSetAccessRightsList(const char* path, const void* list) {
    if (!list) return kBadArgument;
    const uint8_t* rec = static_cast<const uint8_t*>(list);
    PKO_BIND_CALL("PkoSetAccessRightsList", "server");
    std::string key;
    if (Result r = rightsKey(root, path, key)) return r;
    // The whole list is checked before anything is stored.
    uint16_t count = get16(rec + 168);
    // The count is bounded first because it decides how many entries the loop reads from the
    // caller's memory, and it is narrowed to one byte when stored.
    if (count > kRightsMaxEntries || get16(rec + 158) > 7 || !nameFieldOk(rec + 4, true) ||
        !nameFieldOk(rec + 68, true))
        return kBadArgument;
    for (uint16_t i = 0; i < count; ++i) {
        // Entries are 74 bytes: the type at 8 and a 64-byte name at 10. The second one starts at
        // 170 + 74 = 244. The type must be exactly one of the bits 1, 2, 4 and 8, and the name may
        // not be empty.
        const uint8_t* e = rec + 170 + kRightsEntrySize * i;
        uint16_t type = get16(e + 8);
        if ((type != 1 && type != 2 && type != 4 && type != 8) || !nameFieldOk(e + 10, false)) return kBadArgument;
    }
    std::string wire(reinterpret_cast<const char*>(rec + 4), kWireHead);
    wire += static_cast<char>(count);
    wire.append(reinterpret_cast<const char*>(rec + 170), kRightsEntrySize * count);
    Result rr;
    auto lines = readRights(root, rr);
    if (rr) return rr;
    bool replaced = false;
    // There is no break, so if the key stands on several lines they all get the new list.
    // PkoGetAccessRightsList takes the first.
    for (auto& l : lines)
        if (l.key == key) { l.hex = hexOf(wire); replaced = true; }
    if (!replaced) lines.push_back({key, hexOf(wire)});
    return writeRights(root, lines);
}

}  // namespace pko
