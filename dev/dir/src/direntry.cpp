// Entry records: packers, the part records of an entry table, collation by
// the book's sort mode, the compare rules of the entry tables, and the seam
// to the naming service.

#include <cstring>

#include "deroz.h"
#include "dir.h"
#include "dirint.h"
#include "intl.h"
#include "intlname.h"
#include "log.h"

namespace {

// Passed with __LINE__ to the log calls, so a log entry names its source place.
const char kSrc[] = "\\dev\\dir\\src\\direntry.cpp";

// Fixed positions of the part records in an entry's table. The address takes three records, 3 to
// 5, because dirWriteAddress splits it.
constexpr uint32_t kPosCounts = 0, kPosName = 1, kPosDescription = 2, kPosAddress = 3;

// A null source counts as the empty string, and text past max is cut off. The caller's buffer
// needs max + 1 bytes. memmove lets both pointers name the same string.
void copyP(PStrByte* out, const PStrByte* in, size_t max) {
    size_t n = in ? in[0] : 0;
    if (n > max) n = max;
    out[0] = static_cast<PStrByte>(n);
    if (n) std::memmove(out + 1, in + 1, n);
}

// ---- raw views of stored records, safe for any bytes ---------------------------------
int kindOf(uint16_t length, const uint8_t* r) { return length ? static_cast<int8_t>(r[0]) : -129; }

// Brings a difference down to -1, 0 or 1 before the cast to 16 bits, so a compare rule can return
// it whatever its size.
int16_t sign(int v) { return static_cast<int16_t>(v < 0 ? -1 : v > 0 ? 1 : 0); }

// A PStr at an offset of a record, cut to what the record holds and to max.
void pstrAt(const uint8_t* r, uint16_t length, size_t offset, size_t max, PStrByte out[256], size_t* next) {
    // The defaults stand for an offset past the record: an empty string, and a next position at
    // the record's end, so a read that follows comes out empty too.
    out[0] = 0;
    if (next) *next = length;
    if (offset >= length) return;
    size_t n = r[offset];
    // Cannot wrap, because offset is below length here. It counts the bytes that really follow the
    // length byte.
    size_t avail = length - offset - 1;
    // next is worked out before the cut to max, so it points past the stored string and not past
    // the shortened copy. With length 20, offset 6 and a length byte of 5, avail is 13 and next is
    // 12. With a length byte of 40, the text is cut to 13 bytes and next is 20, the end.
    if (next) *next = offset + 1 + (n <= avail ? n : avail);
    if (n > avail) n = avail;
    if (n > max) n = max;
    out[0] = static_cast<PStrByte>(n);
    std::memcpy(out + 1, r + offset + 1, n);
}

// The id sits in bytes 1 to 4, low byte first, behind the kind byte. A record too short to hold it
// gives 0.
EntryId idAt(const uint8_t* r, uint16_t length) { return length >= 5 ? leGetU32(r + 1) : 0; }

// Member record: kind, id, type, name, [address], owner.
void memberName(const uint8_t* r, uint16_t length, PStrByte out[256]) { pstrAt(r, length, 6, kDirNameMax, out, nullptr); }

// Gives the string a member is ordered by under the address rule: its address, or its name when
// the address is missing or empty. isAddress tells the caller which one it got.
void memberAddressOrName(const uint8_t* r, uint16_t length, PStrByte out[256], bool* isAddress) {
    size_t next = 0;
    PStrByte name[256];
    pstrAt(r, length, 6, kDirNameMax, name, &next);
    // In a record packed without an address, next points at the owner byte. That is the last byte,
    // so pstrAt finds nothing after it and returns an empty string whatever the owner's value. A
    // 3-character name ends at offset 9, the owner is at 10, and the length is 11.
    pstrAt(r, length, next, kDirAddressMax, out, nullptr);
    // A record whose name runs to its end has no address field.
    *isAddress = out[0] != 0;
    if (!*isAddress) copyP(out, name, kDirNameMax);
}

// A special id counts as private even when its public bit is set. The result picks the sort mode
// for a stored record.
uint8_t bookOfStoredId(EntryId id) {
    return ((id & kDirPublicBit) && !dirIsSpecialId(id)) ? kDirBookPublic : kDirBookPrivate;
}

// Holds the caller's pointer and not a copy, so the table has to live as long as it is set. Each
// function pointer in it may be null and is tested before use.
const DirNameServices* gNames = nullptr;

// Logs once per flag. Each seam function passes its own static flag, so every missing service is
// reported one time and not on each call.
void notBuilt(bool* said, const char* routine) {
    if (*said) return;
    *said = true;
    logAt(kSrc, __LINE__)(1, "Directory", "%s: not built yet", routine);
}

// ---- part records ------------------------------------------------------------------------
StatusCode readPart(TdbFile file, TdbTable table, uint32_t pos, size_t max, PStrByte out[256]) {
    uint8_t rec[2 + 256];
    uint16_t len = 0;
    // Emptied first, so the caller gets an empty string on each error path.
    out[0] = 0;
    StatusCode r = tdbReadRecord(file, table, pos, sizeof rec, &len, rec);
    if (r) return r;
    // Requires the kind and length bytes, the part kind, and a text that fits the bytes read. A
    // record of 5 bytes may declare at most 3 characters. Extra bytes behind the text are
    // accepted.
    if (len < 2 || rec[0] != kDirKindPart || size_t(rec[1]) + 2 > len)
        return logErrorAt(kSrc, __LINE__)(kTdbMalformed, "part record %u", pos);
    // The part's length byte is at offset 1, so the stored part reads as a PStr from there. Text
    // over max is dropped without an error.
    pstrAt(rec, len, 1, max, out, nullptr);
    return 0;
}

// Replaces the record at pos, or appends it when the table ends before pos.
StatusCode putRecord(TdbFile file, TdbTable table, uint32_t pos, const uint8_t* rec, uint16_t len) {
    uint32_t count = 0;
    StatusCode r = tdbGetRecordCount(file, table, &count);
    if (r) return r;
    // The count is the first free position, so a smaller pos names a record that exists and is
    // overwritten in place.
    if (pos < count) return tdbReplaceRecord(file, table, pos, rec, len);
    // Appending must land exactly at pos. With one record in the table and pos 3, empty parts go
    // in at 1 and 2, and the new record then becomes number 3.
    while (count < pos) {  // missing parts before it are empty ones
        const uint8_t empty[2] = {kDirKindPart, 0};
        r = tdbInsertRecordAt(file, table, kTdbAppend, empty, 2);
        if (r) return r;
        ++count;
    }
    return tdbInsertRecordAt(file, table, kTdbAppend, rec, len);
}

// n must not exceed 255, since it is stored in one byte and rec has room for no more. The callers
// here stay at 100 or below. text may be null when n is 0.
StatusCode writePart(TdbFile file, TdbTable table, uint32_t pos, const uint8_t* text, size_t n) {
    uint8_t rec[2 + 255];
    rec[0] = kDirKindPart;
    rec[1] = static_cast<uint8_t>(n);
    if (n) std::memcpy(rec + 2, text, n);
    return putRecord(file, table, pos, rec, static_cast<uint16_t>(2 + n));
}

}  // namespace

// ---- the naming-service seam -------------------------------------------------------------
void dirSetNameServices(const DirNameServices* services) { gNames = services; }

namespace dirint {
// The seam functions share one pattern: call the service if it is set, otherwise log once and
// return a fallback. Here the fallback is kDirNotBuilt, so a caller can tell a missing service
// from the service's own answer.
StatusCode checkName(const PStrByte* address) {
    static bool said = false;
    if (gNames && gNames->addrCheckName) return gNames->addrCheckName(address);
    notBuilt(&said, "addrCheckName");
    return kDirNotBuilt;
}
StatusCode lookupName(const PStrByte* name, PStrByte* address) {
    static bool said = false;
    if (gNames && gNames->addrLookupName) return gNames->addrLookupName(name, address);
    notBuilt(&said, "addrLookupName");
    return kDirNotBuilt;
}
// Without the service this returns 0 and leaves entry untouched, unlike its neighbours, which
// return kDirNotBuilt.
StatusCode stubZero(const PStrByte* address, DirectoryEntry* entry) {
    static bool said = false;
    if (gNames && gNames->addrStubZero) return gNames->addrStubZero(address, entry);
    notBuilt(&said, "addrStubZero");
    return 0;
}
// out must hold 256 bytes. Without a service the name is copied unchanged, so address comparison
// still works, though on the raw text.
void fixName(const PStrByte* name, char* out) {
    static bool said = false;
    if (gNames && gNames->pnamFixName) {
        // Guards both ends of the call: out reads as empty if the service writes nothing, and the
        // last byte is forced to zero so a full buffer still ends.
        out[0] = '\0';
        gNames->pnamFixName(name, out);
        out[255] = '\0';
        return;
    }
    notBuilt(&said, "pnamFixName");
    std::memcpy(out, name + 1, name[0]);
    out[name[0]] = '\0';
}
StatusCode mapName(const PStrByte* name, PStrByte* address, uint8_t* kind) {
    static bool said = false;
    if (gNames && gNames->addrMapName) return gNames->addrMapName(name, address, kind);
    notBuilt(&said, "addrMapName");
    return kDirNotBuilt;
}
StatusCode isListMember(const PStrByte* list, const PStrByte* member, uint16_t kind) {
    static bool said = false;
    if (gNames && gNames->addrIsListMember) return gNames->addrIsListMember(list, member, kind);
    notBuilt(&said, "addrIsListMember");
    return kDirNotBuilt;
}
StatusCode expandList(const PStrByte* list, ListHandle* out) {
    static bool said = false;
    if (gNames && gNames->addrExpandList) return gNames->addrExpandList(list, out);
    notBuilt(&said, "addrExpandList");
    return kDirNotBuilt;
}
}  // namespace dirint

// ---- packers -----------------------------------------------------------------------------
StatusCode dirUnpackEntry(bool withAddress, XferCursor* cursor, DirectoryEntry* entry) {
    if (!cursor || !entry) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    uint8_t kind = 0;
    PStrByte text[256];
    StatusCode r = xferMemBytes(cursor, &kind, 1, kXferRead);
    // Other record kinds share the table and the leading bytes, so the kind is checked before
    // anything is stored in entry.
    if (!r && kind != kDirKindMember) r = kTdbMalformed;
    if (!r) r = xferMem32(cursor, &entry->id, kXferRead);
    if (!r) r = xferMemBytes(cursor, &entry->type, 1, kXferRead);
    if (!r) r = xferMemPstr(cursor, text, kXferRead);
    // The stored name goes through a full-size buffer because its length byte may exceed
    // kDirNameMax, which is all that is kept of it.
    if (!r) copyP(entry->name, text, kDirNameMax);
    // Set before the optional read, so a call without withAddress yields an empty address and
    // owner 0, not leftovers from the caller's entry.
    entry->address[0] = 0;
    entry->owner = 0;
    if (!r && withAddress) {
        r = xferMemPstr(cursor, entry->address, kXferRead);
        if (!r) r = xferMemBytes(cursor, &entry->owner, 1, kXferRead);
    }
    // Derived from the id's public bit, since the record has no book field of its own. Special ids
    // get no exception here, unlike in bookOfStoredId.
    entry->bookFlag = (entry->id & kDirPublicBit) ? 1 : 0;
    if (r) return logErrorAt(kSrc, __LINE__)(r, "member record");
    return 0;
}

// Writes kind, id, type, name, the address if asked for, and owner. A 4-character name without
// address takes 1 + 4 + 1 + 5 + 1 = 12 bytes. The buffer must hold kDirRecordMax bytes. length is
// set on failure too, to the point the cursor had reached.
StatusCode dirPackEntry(bool withAddress, uint16_t* length, const DirectoryEntry* entry, uint8_t* buffer) {
    if (!length || !entry || !buffer) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    XferCursor c = xferCursor(buffer, kDirRecordMax);
    // The transfer calls serve both directions and take writable pointers, so the const entry is
    // copied into locals first.
    uint8_t kind = kDirKindMember, type = entry->type, owner = entry->owner;
    uint32_t id = entry->id;
    PStrByte name[256], address[256];
    copyP(name, entry->name, kDirNameMax);
    copyP(address, entry->address, kDirAddressMax);
    StatusCode r = xferMemBytes(&c, &kind, 1, kXferWrite);
    if (!r) r = xferMem32(&c, &id, kXferWrite);
    if (!r) r = xferMemBytes(&c, &type, 1, kXferWrite);
    if (!r) r = xferMemPstr(&c, name, kXferWrite);
    if (!r && withAddress) r = xferMemPstr(&c, address, kXferWrite);
    if (!r) r = xferMemBytes(&c, &owner, 1, kXferWrite);
    *length = static_cast<uint16_t>(c.pos);
    return r;
}

// Same layout as a member record without an address, but with the caller's kind and id. memberName
// and idAt can therefore read it as well.
StatusCode dirPackRef(uint16_t* length, const DirectoryItem* item, EntryId id, uint8_t kind, uint8_t* buffer) {
    if (!length || !item || !buffer) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    XferCursor c = xferCursor(buffer, kDirRecordMax);
    uint8_t type = item->type, owner = item->owner;
    PStrByte name[256];
    copyP(name, item->name, kDirNameMax);
    StatusCode r = xferMemBytes(&c, &kind, 1, kXferWrite);
    if (!r) r = xferMem32(&c, &id, kXferWrite);
    if (!r) r = xferMemBytes(&c, &type, 1, kXferWrite);
    if (!r) r = xferMemPstr(&c, name, kXferWrite);
    if (!r) r = xferMemBytes(&c, &owner, 1, kXferWrite);
    *length = static_cast<uint16_t>(c.pos);
    return r;
}

StatusCode dirPackNameKey(const PStrByte* text, uint8_t kind, uint16_t* length, uint8_t* buffer) {
    if (!length || !buffer) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // The key has a fixed size, so the bytes behind a short name are cleared and equal names give
    // equal keys. Byte 1 stays zero. The name starts at offset 2, where dirCompareNameKey looks
    // for it, not at 6 as in a record.
    std::memset(buffer, 0, kDirNameKeySize);
    buffer[0] = kind;
    copyP(buffer + 2, text, kDirNameMax);
    *length = kDirNameKeySize;
    return 0;
}

StatusCode dirPackIdKey(EntryId id, uint8_t kind, uint16_t* length, uint8_t* buffer) {
    if (!length || !buffer) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // Kind and id stand where a member record has them, so idAt reads key and record alike in
    // dirCompareIdKey.
    buffer[0] = kind;
    lePutU32(buffer + 1, id);
    *length = kDirBackRefSize;
    return 0;
}

// One routine for both directions keeps the field order of reading and writing the same. A read
// that fails midway leaves the earlier fields already changed.
StatusCode dirPackCounts(XferCursor* cursor, DirCounts* counts, int16_t direction) {
    if (!cursor || !counts) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = xferMemBytes(cursor, &counts->type, 1, direction);
    if (!r) r = xferMemBytes(cursor, &counts->owner, 1, direction);
    if (!r) r = xferMem32(cursor, &counts->members, direction);
    if (!r) r = xferMem32(cursor, &counts->backRefs, direction);
    return r;
}

StatusCode dirReadCounts(TdbFile file, TdbTable table, DirCounts* counts) {
    if (!counts) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    uint8_t rec[kDirCountsSize];
    uint16_t len = 0;
    StatusCode r = tdbReadRecord(file, table, kPosCounts, sizeof rec, &len, rec);
    if (r) return r;
    // The cursor is limited to the bytes read, so a short record fails here instead of taking
    // counts from uninitialised bytes. It is then reported as malformed.
    XferCursor c = xferCursor(rec, len);
    r = dirPackCounts(&c, counts, kXferRead);
    if (r) return logErrorAt(kSrc, __LINE__)(kTdbMalformed, "counts record of %u bytes", len);
    return 0;
}

StatusCode dirWriteCounts(TdbFile file, TdbTable table, const DirCounts* counts) {
    if (!counts) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    uint8_t rec[kDirCountsSize];
    DirCounts copy = *counts;
    XferCursor c = xferCursor(rec, sizeof rec);
    StatusCode r = dirPackCounts(&c, &copy, kXferWrite);
    if (!r) r = putRecord(file, table, kPosCounts, rec, kDirCountsSize);
    return r;
}

// Characters 1-100 in part 3, 101-200 in part 4, 201-255 in part 5; a part
// past the address's end is empty.
StatusCode dirWriteAddress(TdbFile file, TdbTable table, const PStrByte* address) {
    // All three parts are written even for a short or null address, so a longer earlier address
    // leaves no tail behind. 230 characters split into 100, 100 and 30; 150 split into 100, 50 and
    // 0.
    size_t n = address ? address[0] : 0;
    const uint8_t* t = address ? address + 1 : nullptr;
    StatusCode r = writePart(file, table, kPosAddress, t, n < 100 ? n : 100);
    if (!r) r = writePart(file, table, kPosAddress + 1, n > 100 ? t + 100 : nullptr, n > 100 ? (n < 200 ? n : 200) - 100 : 0);
    if (!r) r = writePart(file, table, kPosAddress + 2, n > 200 ? t + 200 : nullptr, n > 200 ? n - 200 : 0);
    return r;
}

StatusCode dirReadAddress(TdbFile file, TdbTable table, PStrByte* address) {
    if (!address) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    address[0] = 0;
    for (uint32_t p = kPosAddress; p < kPosAddress + 3; ++p) {
        PStrByte part[256];
        StatusCode r = readPart(file, table, p, kDirAddressMax, part);
        if (r) {
            // One unreadable part empties the whole result, so a caller does not see half an
            // address.
            address[0] = 0;
            return r;
        }
        // Room left in the joined address. Stored parts may add up to more than kDirAddressMax,
        // and the excess is dropped.
        size_t room = kDirAddressMax - address[0];
        size_t n = part[0] < room ? part[0] : room;
        std::memcpy(address + 1 + address[0], part + 1, n);
        address[0] = static_cast<PStrByte>(address[0] + n);
    }
    return 0;
}

StatusCode dirReadEntryParts(DirectoryItem* item, TdbFile file, TdbTable table) {
    if (!item) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirCounts counts;
    // The counts come first because the type in them decides whether address parts are read at
    // all. The test of r before counts.type keeps it from being used unset.
    StatusCode r = dirReadCounts(file, table, &counts);
    if (!r) r = readPart(file, table, kPosName, kDirNameMax, item->name);
    if (!r) r = readPart(file, table, kPosDescription, kDirNameMax, item->description);
    item->address[0] = 0;
    if (!r && counts.type == kDirTypeName) r = dirReadAddress(file, table, item->address);
    // Type and owner are stored only after all the reads worked. Name, description and address may
    // already have changed on failure, and bookFlag is not set here.
    if (!r) {
        item->type = counts.type;
        item->owner = counts.owner;
    }
    return r;
}

StatusCode dirWriteEntryParts(const DirectoryItem* item, TdbFile file, TdbTable table, uint32_t members,
                              uint32_t backRefs) {
    if (!item || !file || !table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // An unknown type is refused before the first write, so the table stays as it was.
    switch (item->type) {
    case kDirTypeName: case kDirTypeList: case kDirTypeNameAlias: case kDirTypeListAlias: case kDirTypeRoot: break;
    default: return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "entry type %u", item->type);
    }
    DirCounts counts{item->type, item->owner, members, backRefs};
    StatusCode r = dirWriteCounts(file, table, &counts);
    // Name and description have one part record each, hence the cut at 100 characters. Only the
    // address runs over several parts.
    if (!r) r = writePart(file, table, kPosName, item->name + 1, item->name[0] < 100 ? item->name[0] : 100);
    if (!r)
        r = writePart(file, table, kPosDescription, item->description + 1,
                      item->description[0] < 100 ? item->description[0] : 100);
    if (!r && item->type == kDirTypeName) r = dirWriteAddress(file, table, item->address);
    return r;
}

// The id comes as a separate argument. With a null entry or item nothing is changed, and the
// caller gets no sign of it.
void dirItemToRecord(DirectoryEntry* entry, const DirectoryItem* item, EntryId id) {
    if (!entry || !item) return;
    entry->type = item->type;
    entry->owner = item->owner;
    entry->bookFlag = item->bookFlag;
    copyP(entry->name, item->name, kDirNameMax);
    entry->id = id;
    copyP(entry->address, item->address, kDirAddressMax);
}

// ---- collation ------------------------------------------------------------------------------
StatusCode dirSortForm(const PStrByte* name, PStrByte* out) {
    if (!name || !out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    PStrByte part[256], rest[256];
    copyP(part, name, kPStrMax);
    rest[0] = 0;
    const uint16_t platform = mtlGetPlatformCode();
    // On these platform codes the text from the '@' on is kept out of the name split and put back
    // unchanged at the end. If "Ann Lee@Work" splits into first "Ann" and last "Lee", the result
    // is "Lee Ann@Work".
    if (platform == 2 || platform == 8) {
        static const PStrByte kAt[2] = {1, '@'};
        size_t at = 0;
        if (intlSearch(name + 1, name[0], kAt, &at)) {
            part[0] = static_cast<PStrByte>(at);
            rest[0] = static_cast<PStrByte>(name[0] - at);
            std::memcpy(rest + 1, name + 1 + at, rest[0]);
        }
    }
    PStrByte first[256], middle[256], last[256], suffix[256];
    // A name that cannot be split sorts as it stands, including any part from the '@' on. That is
    // not an error to the caller.
    if (intlSplitPersonalName(part, first, middle, last, suffix) != 0) {
        copyP(out, name, kPStrMax);
        return 0;
    }
    size_t n = 0;
    // Skips empty parts, so no double blanks arise, and stops at kPStrMax characters. A blank goes
    // in only when something already stands before the part.
    auto add = [&](const PStrByte* p, bool blank) {
        if (!p[0]) return;
        if (blank && n < kPStrMax) out[1 + n++] = ' ';
        for (size_t i = 0; i < p[0] && n < kPStrMax; ++i) out[1 + n++] = p[1 + i];
    };
    add(last, false);
    add(first, n != 0);
    add(middle, n != 0);
    add(suffix, n != 0);
    add(rest, false);
    out[0] = static_cast<PStrByte>(n);
    return 0;
}

// The sort mode has two independent effects: modes 1 and 3 compare the forms built by dirSortForm,
// and modes 2 and 3 pass a different flag value. Neither name may be null, because the results of
// dirSortForm are not checked.
int dirCompareNames(uint8_t books, const PStrByte* a, const PStrByte* b) {
    const uint8_t mode = dirint::sortModeOf(books);
    PStrByte sa[256], sb[256];
    if (mode == 1 || mode == 3) {
        dirSortForm(a, sa);
        dirSortForm(b, sb);
        a = sa;
        b = sb;
    }
    return intlComparePFlags(a, b, (mode == 2 || mode == 3) ? 7 : 6);
}

int dirCompareAddresses(bool canonicalA, const PStrByte* a, bool canonicalB, const PStrByte* b) {
    char fa[256], fb[256];
    PStrByte pa[256], pb[256];
    // Addresses are brought to their fixed form before comparing, while a name standing in for one
    // is compared as is. The result may point into the buffers passed in, so these belong to the
    // outer function and outlive the call.
    auto form = [](bool canonical, const PStrByte* in, char* fixed, PStrByte* out) -> const PStrByte* {
        if (!canonical || !in[0]) return in;
        dirint::fixName(in, fixed);
        size_t n = std::strlen(fixed);
        out[0] = static_cast<PStrByte>(n > kPStrMax ? kPStrMax : n);
        std::memcpy(out + 1, fixed, out[0]);
        return out;
    };
    return intlCompareP(form(canonicalA, a, fa, pa), form(canonicalB, b, fb, pb));
}

// ---- compare rules -------------------------------------------------------------------------
int16_t dirCompareNameKey(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    const uint8_t* r = static_cast<const uint8_t*>(record);
    // Kind decides first, which keeps records of one kind together in the order. An empty record
    // gives -129, below every signed byte, and so sorts first.
    int d = kindOf(keyLength, k) - kindOf(recordLength, r);
    if (d) return sign(d);
    PStrByte kn[256], rn[256];
    pstrAt(k, keyLength, 2, kDirNameMax, kn, nullptr);
    memberName(r, recordLength, rn);
    // A name key carries no id, so the book, and with it the sort mode, is taken from the record.
    return sign(dirCompareNames(bookOfStoredId(idAt(r, recordLength)), kn, rn));
}

int16_t dirCompareMemberKey(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    const uint8_t* r = static_cast<const uint8_t*>(record);
    int d = kindOf(keyLength, k) - kindOf(recordLength, r);
    if (d) return sign(d);
    PStrByte kn[256], rn[256];
    // The key is itself a packed member record here, so its name is at offset 6. The order is the
    // same as in dirCompareNameKey, which lets a short name key find records sorted by this rule.
    memberName(k, keyLength, kn);
    memberName(r, recordLength, rn);
    return sign(dirCompareNames(bookOfStoredId(idAt(r, recordLength)), kn, rn));
}

int16_t dirCompareMemberAddress(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    const uint8_t* r = static_cast<const uint8_t*>(record);
    int d = kindOf(keyLength, k) - kindOf(recordLength, r);
    if (d) return sign(d);
    PStrByte ka[256], ra[256];
    bool kIs = false, rIs = false;
    // Either side falls back to its name on its own, so an address may be compared with a name.
    // Only the side holding an address is put into fixed form.
    memberAddressOrName(k, keyLength, ka, &kIs);
    memberAddressOrName(r, recordLength, ra, &rIs);
    return sign(dirCompareAddresses(kIs, ka, rIs, ra));
}

int16_t dirCompareIdKey(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    const uint8_t* r = static_cast<const uint8_t*>(record);
    int d = kindOf(keyLength, k) - kindOf(recordLength, r);
    if (d) return sign(d);
    uint32_t a = idAt(k, keyLength), b = idAt(r, recordLength);
    // Compared and not subtracted, because the difference of two 32-bit ids need not fit a signed
    // result: 0 against 0x80000000 must give -1.
    return static_cast<int16_t>(a < b ? -1 : a > b ? 1 : 0);
}

int16_t dirCompareKindKey(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    const uint8_t* r = static_cast<const uint8_t*>(record);
    int d = kindOf(keyLength, k) - kindOf(recordLength, r);
    if (d) return sign(d);
    // Byte 1 follows the kind. A side without it counts as -1 and sorts before a stored 0.
    int a = keyLength > 1 ? k[1] : -1, b = recordLength > 1 ? r[1] : -1;
    return sign(a - b);
}

int16_t dirSearchMemberName(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record) {
    // The key is an unpacked DirectoryEntry, not record bytes, and its size is the one check for
    // that. Another size gives -1 for each record, so it matches none.
    if (keyLength != sizeof(DirectoryEntry)) return -1;
    const DirectoryEntry* e = static_cast<const DirectoryEntry*>(key);
    const uint8_t* r = static_cast<const uint8_t*>(record);
    // The cast gives the kind the same sign treatment as kindOf, without which a kind above 127
    // would not match itself.
    int d = static_cast<int8_t>(kDirKindMember) - kindOf(recordLength, r);
    if (d) return sign(d);
    PStrByte kn[256], rn[256];
    copyP(kn, e->name, kDirNameMax);
    memberName(r, recordLength, rn);
    return sign(dirCompareNames(bookOfStoredId(idAt(r, recordLength)), kn, rn));
}

int16_t dirSearchMemberAddress(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record) {
    if (keyLength != sizeof(DirectoryEntry)) return -1;
    const DirectoryEntry* e = static_cast<const DirectoryEntry*>(key);
    const uint8_t* r = static_cast<const uint8_t*>(record);
    int d = static_cast<int8_t>(kDirKindMember) - kindOf(recordLength, r);
    if (d) return sign(d);
    PStrByte ka[256], ra[256];
    // Makes the same choice between address and name as memberAddressOrName does for the record,
    // so both sides follow one rule.
    bool kIs = e->address[0] != 0, rIs = false;
    copyP(ka, kIs ? e->address : e->name, kIs ? kDirAddressMax : kDirNameMax);
    memberAddressOrName(r, recordLength, ra, &rIs);
    return sign(dirCompareAddresses(kIs, ka, rIs, ra));
}
