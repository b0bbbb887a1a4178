// NetWare names, the bindery and server information. An object on a
// NetWare server that runs the vendor's software has three names: its
// bindery id, its NetWare name with its type, and a Nomenclave name. The
// vendor's software keeps the link in the bindery:
//
//   NCNAME, segment 1 (128 bytes) of a NetWare object
//     0-63   Nomenclave text, NUL-terminated
//     64-65  u16 kind, low byte first: 0 organization, 5 group@org,
//            anything else a full name
//
//   SERVICES (or QRNSERVICES) of the object KINDERLY (type 0x0472, passed
//   as 0x7204), one entry per 128-byte segment
//     0-3    u32 flags, low byte first; bit 0 = in use
//     8-71   Nomenclave name, NUL-terminated
//     72-127 NetWare volume name, NUL-terminated
//
// The NetWare group EVERYONE stands for the pattern "*@*@*".
#include <cstdio>
#include <cstring>
#include <string>

#include "pkoxint.h"
#include "pkoxnwint.h"

namespace {

// Bindery types are kept with their two bytes exchanged, the way the calls here pass and return
// them: 0x0472 is written 0x7204, and so a group, type 2, is 0x0200. Any type compared or passed
// in this file has to be in that order.
constexpr uint16_t kTypeGroup = 0x0200;
constexpr uint16_t kTypeServer = 0x0400;
constexpr uint16_t kTypeKinderly = 0x7204;
constexpr uint16_t kNoFurtherVolume = 0x89FF;
constexpr uint16_t kVolumeNotFound = 1013;

// A NUL-terminated text inside a field of `size` bytes, at most `max`
// characters kept.
void fieldText(const uint8_t* p, size_t size, char* out, size_t max) {
    // `size` bounds the read and `max` the write, so a field without a NUL is cut, not overrun.
    // `out` must hold `max` + 1 bytes: 64 full bytes with `max` 63 leave 63 characters and the NUL
    // in out[63].
    size_t n = 0;
    while (n < size && n < max && p[n]) ++n;
    std::memcpy(out, p, n);
    out[n] = 0;
}

// Each export below starts here and returns this status when it is not 0. `handle` may be used
// only after a 0.
uint16_t connectionOf(PkoxNwConn* record, uint16_t& handle) {
    if (!record) return PKOX_E_NAME_NULL;
    return PKOGETNWCONNCONNECTION(record, &handle);
}

}  // namespace

void nwnReadNcName(const uint8_t* value, size_t size, NwNcName& out) {
    // Resetting first means that a null or short value gives empty text and kind 0 rather than
    // what `out` held before.
    out = NwNcName{};
    if (!value) return;
    fieldText(value, size < 64 ? size : 64, out.text, 63);
    // The kind ends at byte 65, so 66 bytes are needed to read it. A shorter value reads as kind
    // 0, which callers cannot tell from a stored 0.
    out.kind = size >= 66 ? nwGet16(value + 64) : 0;
}

void nwnReadServiceEntry(const uint8_t* value, size_t size, NwServiceEntry& out) {
    out = NwServiceEntry{};
    // Without the four flag bytes the entry stays not in use, and the volume lookup passes over
    // it.
    if (!value || size < 4) return;
    out.inUse = (nwGet32(value) & 1u) != 0;
    // Each text is read only as far as the value reaches: 100 bytes give the name its full 64 and
    // the volume the 28 that remain of its 56.
    if (size > 8) fieldText(value + 8, size - 8 < 64 ? size - 8 : 64, out.ncName, 63);
    if (size > 72) fieldText(value + 72, size - 72 < 56 ? size - 72 : 56, out.volume, 55);
}

bool nwnDecimalId(const char* text, uint32_t& id) {
    if (!text) return false;
    bool negative = *text == '-';
    const char* p = negative ? text + 1 : text;
    if (!*p) return false;
    uint64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // The test after every digit keeps `v` within 32 bits at the top of the loop, so the
        // 64-bit product cannot overflow however long the text is. "4294967295" passes and
        // "4294967296" is refused.
        if (v > 0xFFFFFFFFull) return false;
    }
    // Negative texts stand for ids of the signed form, down to -2^31.
    if (negative && v > 0x80000000ull) return false;
    // The negation is done unsigned, where wrapping is defined: "-1" gives 0xFFFFFFFF and
    // "-2147483648" gives 0x80000000. `id` is written only here, so a refused text leaves it
    // alone.
    id = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    return true;
}

extern "C" PkoxStatus PKOMAPNWIDTONCNAME(PkoxNwConn* record, uint32_t objectId, char* buffer, uint16_t length,
                                         uint16_t* kind) {
    uint16_t handle = 0;
    if (uint16_t r = connectionOf(record, handle)) return r;
    char name[PKOX_NW_SERVER_SIZE] = "";
    uint16_t type = 0;
    if (uint16_t r = nwxGetObjectName(handle, objectId, name, &type)) return r;
    NwNcName nc;
    uint16_t status = 0;
    // Name and type are both tested, because an object of another type can also be called
    // EVERYONE. The "*" with kind 0 gets its prefix further down and comes out as "*@*@*", with no
    // property read.
    if (std::strcmp(name, "EVERYONE") == 0 && type == kTypeGroup) {
        std::strcpy(nc.text, "*");
        nc.kind = 0;
    } else {
        uint8_t value[kNwPropertySize] = {};
        uint8_t more = 0, flags = 0;
        status = pkox::NWReadPropertyValue(handle, name, type, "NCNAME", 1, value, &more, &flags);
        if (status == 0) {
            nwnReadNcName(value, sizeof value, nc);
        } else {
            // A failed property read still fills the outputs, with empty text and kind 0xFFFF, and
            // its status is returned. A kind left at 0 would look like an organization.
            nc.text[0] = 0;
            nc.kind = 0xFFFF;
        }
    }
    std::string shown = nc.text;
    // Kind 0 turns "acme" into "*@*@acme", and kind 5 turns "sales@acme" into "*@sales@acme";
    // other kinds are shown as stored. PKOMAPNCNAMETONWID tells the forms apart by these prefixes,
    // so the two must change together.
    if (status == 0 && nc.kind == 0) shown = "*@*@" + shown;
    else if (status == 0 && nc.kind == 5) shown = "*@" + shown;
    pkoxCopyOut(buffer, length, shown.c_str());
    if (kind) *kind = nc.kind;
    return status;
}

extern "C" PkoxStatus PKOMAPNWIDTONWNAME(PkoxNwConn* record, uint32_t objectId, char* buffer, uint16_t length,
                                         uint16_t* type) {
    uint16_t handle = 0;
    if (uint16_t r = connectionOf(record, handle)) return r;
    char name[PKOX_NW_SERVER_SIZE] = "";
    uint16_t got = 0;
    uint16_t status = nwxGetObjectName(handle, objectId, name, &got);
    if (status == 0) {
        pkoxCopyOut(buffer, length, name);
        if (type) *type = got;
    }
    return status;
}

extern "C" PkoxStatus PKOMAPNWNAMETONWID(PkoxNwConn* record, const char* name, uint16_t type, uint32_t* objectId) {
    uint16_t handle = 0;
    if (uint16_t r = connectionOf(record, handle)) return r;
    if (!name) return PKOX_E_NAME_NULL;
    uint32_t id = 0;
    uint16_t status = nwxGetObjectID(handle, name, type, &id);
    if (status == 0 && objectId) *objectId = id;
    return status;
}

extern "C" PkoxStatus PKOMAPNWVOLTONCNAME(PkoxNwConn* record, const char* volume, char* buffer, uint16_t length) {
    uint16_t handle = 0;
    if (uint16_t r = connectionOf(record, handle)) return r;
    if (!volume) return PKOX_E_NAME_NULL;
    const char* property = "SERVICES";
    // The counter is wider than the segment byte on purpose: a uint8_t would wrap from 255 to 0
    // and the loop would not end.
    for (unsigned segment = 1; segment <= 255; ++segment) {
        uint8_t value[kNwPropertySize] = {};
        uint8_t more = 0, flags = 0;
        uint16_t status = pkox::NWReadPropertyValue(handle, "KINDERLY", kTypeKinderly, property,
                                                    static_cast<uint8_t>(segment), value, &more, &flags);
        if (status != 0) {
            // Older servers keep the list under the other name.
            if (segment == 1 && std::strcmp(property, "SERVICES") == 0) {
                // Segment 0 followed by `continue` lets the loop's increment start again at 1. As
                // `property` no longer equals "SERVICES", this happens once at most, and a second
                // failure is returned.
                property = "QRNSERVICES";
                segment = 0;
                continue;
            }
            pkoxCopyOut(buffer, length, "");
            return status;
        }
        NwServiceEntry entry;
        nwnReadServiceEntry(value, sizeof value, entry);
        // The volume must match exactly, including case. An entry not in use is passed over even
        // when its text still matches.
        if (entry.inUse && std::strcmp(entry.volume, volume) == 0) {
            pkoxCopyOut(buffer, length, entry.ncName);
            return 0;
        }
        if (!more) break;
    }
    pkoxCopyOut(buffer, length, "");
    return kVolumeNotFound;
}

extern "C" PkoxStatus PKOMAPNCNAMETONWID(PkoxNwConn* record, const char* ncName, uint32_t* objectId) {
    uint16_t handle = 0;
    if (uint16_t r = connectionOf(record, handle)) return r;
    if (!ncName) return PKOX_E_NAME_NULL;
    // The tests run from the longest prefix to the shortest. "*@*@*" also begins with "*@*@", and
    // that begins with "*@", so in another order EVERYONE would be looked up as an organization
    // called "*".
    if (std::strcmp(ncName, "*@*@*") == 0) return PKOMAPNWNAMETONWID(record, "EVERYONE", kTypeGroup, objectId);
    if (std::strncmp(ncName, "*@*@", 4) == 0) {
        uint8_t port[PKOX_ADDRESS_SIZE] = {};
        if (uint16_t r = PKOGETNWCONNKYPORT(record, port)) return r;
        char group[64] = "";
        // For "*@*@acme" the name "acme" is first mapped to a NetWare group name through the
        // connection's port, and the bindery then gives that group's id. The other forms get their
        // id from PKOGETSNCLOCALNAME.
        if (uint16_t r = kyMapNcNameToNwName(port, ncName + 4, group)) return r;
        uint32_t id = 0;
        uint16_t status = nwxGetObjectID(handle, group, kTypeGroup, &id);
        if (status == 0 && objectId) *objectId = id;
        return status;
    }
    // "*@sales@acme" is passed on as "sales@acme" with mode 5, a name without the prefix whole
    // with mode 0.
    uint16_t mode = std::strncmp(ncName, "*@", 2) == 0 ? 5 : 0;
    const char* rest = mode == 5 ? ncName + 2 : ncName;
    char server[PKOX_LOCAL_NAME_SIZE] = "";
    PKOGETNWCONNSERVER(record, server, sizeof server);
    uint16_t restricted = 0;
    PKOGETNWCONNRESTRICTED(record, &restricted);
    // A server that could not be asked counts as restricted.
    uint16_t flags = 0x80;
    if (record->restricted == 0 || mode == 5) flags |= 1;
    char local[64] = "";
    if (uint16_t r = PKOGETSNCLOCALNAME(record->session, mode, rest, local, server, flags)) return r;
    uint32_t id = 0;
    // The local name for a NetWare server is expected to be the object id in decimal, possibly
    // negative; any other text ends as a bad path.
    if (!nwnDecimalId(local, id)) return PKOX_E_BAD_PATH;
    if (objectId) *objectId = id;
    return 0;
}

// Each call gives one object and moves `lastId` on, so the caller passes the same variable again
// until the status is not 0. The id bypasses the converting wrappers and therefore is not in the
// order that the id lookups above take.
extern "C" PkoxStatus PKOSCANNWBINDERY(PkoxNwConn* record, uint16_t type, uint32_t* lastId, char* buffer,
                                       uint16_t length, uint16_t* foundType) {
    uint16_t handle = 0;
    if (uint16_t r = connectionOf(record, handle)) return r;
    if (!lastId) return PKOX_E_NAME_NULL;
    char name[PKOX_NW_SERVER_SIZE] = "";
    uint16_t got = 0;
    // The last id is NetWare's scan cursor: it goes and comes back as it is.
    uint16_t status = pkox::NWScanObject(handle, "*", type, lastId, name, &got, nullptr, nullptr, nullptr);
    if (status == 0) {
        pkoxCopyOut(buffer, length, name);
        if (foundType) *foundType = got;
    }
    return status;
}

extern "C" PkoxStatus PKOISNWOBJECTINSET(PkoxNwConn* record, const char* name, uint16_t type, const char* property,
                                         const char* member, uint16_t memberType) {
    uint16_t handle = 0;
    if (uint16_t r = connectionOf(record, handle)) return r;
    // The answer is the status itself: 0 means that the object is a member.
    return pkox::NWIsObjectInSet(handle, name, type, property, member, memberType);
}

extern "C" PkoxStatus PKOGETNWSVRINFO(PkoxNwConn* record, uint16_t* sftLevel, uint16_t* ttsLevel,
                                      uint16_t* maxConnections, uint16_t* connectionsInUse, uint16_t* volumes,
                                      uint32_t* network, uint32_t* serial, uint16_t* application, char* revision,
                                      uint16_t revisionLength, char* revisionDate, uint16_t revisionDateLength,
                                      char* node, uint16_t nodeLength) {
    uint16_t handle = 0;
    if (uint16_t r = connectionOf(record, handle)) return r;
    char server[PKOX_NW_SERVER_SIZE] = "";
    uint8_t major = 0, minor = 0, rev = 0, sft = 0, tts = 0;
    uint16_t maxConns = 0, peak = 0, inUse = 0, vols = 0;
    if (uint16_t r = pkox::NWGetFileServerInformation(handle, server, &major, &minor, &rev, &maxConns, &peak, &inUse,
                                                      &vols, &sft, &tts))
        return r;
    // Results are stored as each call succeeds, so when a later call fails the earlier outputs
    // already hold new values.
    if (sftLevel) *sftLevel = sft;
    if (ttsLevel) *ttsLevel = tts;
    if (maxConnections) *maxConnections = maxConns;
    if (connectionsInUse) *connectionsInUse = inUse;
    if (volumes) *volumes = vols;
    uint32_t serialNumber = 0;
    uint16_t app = 0;
    if (uint16_t r = pkox::NWGetNetworkSerialNumber(handle, &serialNumber, &app)) return r;
    if (serial) *serial = serialNumber;
    if (application) *application = app;
    char revText[80] = "", revDate[80] = "";
    if (uint16_t r = pkox::NWGetFileServerDescription(handle, nullptr, revText, revDate, nullptr)) return r;
    pkoxCopyOut(revision, revisionLength, revText);
    pkoxCopyOut(revisionDate, revisionDateLength, revDate);
    uint8_t address[kNwPropertySize];
    std::memset(address, 0, 10);
    uint8_t more = 0, flags = 0;
    uint16_t status = pkox::NWReadPropertyValue(handle, server, kTypeServer, "NET_ADDRESS", 1, address, &more, &flags);
    // The address is cleared again because a failed read may have written part of it. The caller
    // then gets network 0 and a node of twelve zeros, along with the failing status.
    if (status != 0) std::memset(address, 0, 10);
    if (network) *network = nwbSwapLong(nwGet32(address));
    char digits[13];
    // Bytes 4 to 9 are the node, two hex digits each. Every snprintf puts its NUL where the next
    // pair begins, and the last one fills digits[12].
    for (int i = 0; i < 6; ++i) std::snprintf(digits + 2 * i, 3, "%02X", address[4 + i]);
    pkoxCopyOut(node, nodeLength, digits);
    return status;
}

extern "C" PkoxStatus PKOGETNWSVRVOLINFO(PkoxNwConn* record, uint16_t* volume, char* name, uint16_t nameLength,
                                         char* ncName, uint16_t ncNameLength, uint16_t* totalBlocks,
                                         uint16_t* sectors, uint16_t* freeBlocks, uint16_t* totalEntries,
                                         uint16_t* freeEntries, uint16_t* removable) {
    uint16_t handle = 0;
    if (uint16_t r = connectionOf(record, handle)) return r;
    if (!volume) return PKOX_E_NAME_NULL;
    uint16_t count = 0;
    if (uint16_t r = pkox::NWGetFileServerInformation(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, &count, nullptr, nullptr))
        return r;
    char got[16] = "";
    // The number is raised before it is used, so a scan starts from 0xFFFF, which wraps to 0, and
    // goes on from the volume last returned. At the end `*volume` has reached the server's count.
    do {
        *volume = static_cast<uint16_t>(*volume + 1);
        if (*volume >= count) return kNoFurtherVolume;
        std::memset(got, 0, sizeof got);
        if (uint16_t r = pkox::NWGetVolumeInfoWithNumber(handle, *volume, got, totalBlocks, sectors, freeBlocks,
                                                         totalEntries, freeEntries, removable))
            return r;
        got[15] = 0;
    } while (!got[0]);   // empty names are unmounted slots
    pkoxCopyOut(name, nameLength, got);
    if (ncName && ncNameLength) {
        ncName[0] = 0;
        char nc[64] = "";
        // The status is dropped on purpose of the result: a volume without a Nomenclave name is
        // still reported, with an empty `ncName`.
        PKOMAPNWVOLTONCNAME(record, got, nc, sizeof nc);
        pkoxCopyOut(ncName, ncNameLength, nc);
    }
    return 0;
}
