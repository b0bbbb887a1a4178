// The security file: header checks, entries, rewrites through the companion file.

#include <cstring>

#include "secint.h"

using namespace secint;

namespace {
const char kSrc[] = "\\dev\\filsec\\src\\secfile.cpp";
constexpr size_t kMaxFileBytes = 1u << 20;

// Adds the bytes modulo 256, leaving out the one at index skip. SIZE_MAX matches no index, so
// passing it sums the whole file.
uint8_t byteSum(const std::vector<uint8_t>& b, size_t skip) {
    uint8_t s = 0;
    for (size_t i = 0; i < b.size(); ++i)
        if (i != skip) s = static_cast<uint8_t>(s + b[i]);
    return s;
}

// Builds the stored form that parseEntries reads back: one access byte, the name, then a zero
// byte. The name therefore cannot contain a zero itself.
void putEntry(std::vector<uint8_t>* out, uint8_t access, const std::string& name) {
    out->push_back(access);
    out->insert(out->end(), name.begin(), name.end());
    out->push_back(0);
}

StatusCode writeAll(FileNumber* number, const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        // The length given to filWriteExact is 16 bits wide, so larger contents go out in parts:
        // 40000 bytes become 16384, 16384 and 7232.
        uint16_t part = static_cast<uint16_t>(std::min<size_t>(bytes.size() - at, 16384));
        StatusCode s = filWriteExact(number, bytes.data() + at, part);
        if (s) return s;
        at += part;
    }
    return 0;
}

bool validNumber(FileNumber* number) { return number && *number != kFilNoFile; }
}  // namespace

namespace secint {

// Reads the file from its start whatever the current position, and leaves the position at the end.
// Callers that write afterwards have to seek first.
StatusCode loadFile(FileNumber* number, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (!validNumber(number)) return recorded(kSrc, __LINE__, kFilBadNumber);
    StatusCode s = filSeek(number, 0, 0);
    if (s) return s;
    uint8_t chunk[4096];
    for (;;) {
        uint16_t got = 0;
        s = filRead(number, chunk, sizeof chunk, &got);
        if (s) return s;
        if (got == 0) return 0;
        bytes->insert(bytes->end(), chunk, chunk + got);
        // The limit is tested after each chunk, so a file of exactly 1048576 bytes still loads and
        // memory use stays bounded for anything longer.
        if (bytes->size() > kMaxFileBytes)
            return logTitledError(kSrc, __LINE__, kFilSecCorrupt, "Reading security file", "File is too long");
    }
}

// Walks the bytes behind the header; contents no longer than the header give an empty list and
// success. For the bytes 1, 'A', 'B', 0 at p, end becomes p + 3, the name has 2 characters and the
// next entry starts at p + 4.
StatusCode parseEntries(const std::vector<uint8_t>& b, std::vector<Entry>* entries) {
    entries->clear();
    size_t p = kFilSecHeaderBytes;
    while (p < b.size()) {
        uint8_t access = b[p];
        size_t end = p + 1;
        while (end < b.size() && b[end] != 0) ++end;
        // Reaching the end of the data without a zero byte is rejected here too, so a last entry
        // that was cut short is reported as corrupt.
        if (end >= b.size() || end - p - 1 > kPStrMax)
            return logTitledError(kSrc, __LINE__, kFilSecCorrupt, "Reading security file", "User name is too long");
        if (access < 1 || access > 4)
            return logTitledError(kSrc, __LINE__, kFilSecCorrupt, "Reading security file", "Access byte is invalid");
        entries->push_back(Entry{access, std::string(reinterpret_cast<const char*>(b.data() + p + 1), end - p - 1)});
        p = end + 1;
    }
    return 0;
}

}  // namespace secint

// The checks run from cheap to costly: signature, version, sum, entries, owner. Each failure has
// its own status, so the caller can tell a foreign file from a damaged one. The count is stored
// only when everything has passed.
StatusCode filSecVerify(FileNumber* number, const char* ownName, uint16_t* count) {
    std::vector<uint8_t> b;
    StatusCode s = loadFile(number, &b);
    if (s) return s;
    // Six bytes are the least that the signature and version tests below read.
    if (b.size() < 6) return recorded(kSrc, __LINE__, kFilSecCorrupt);
    if (b[0] != 0xCE || b[1] != 0xFA || b[2] != 0xED || b[3] != 0xDE) return recorded(kSrc, __LINE__, kFilSecNotSecurityFile);
    if ((b[4] | (b[5] << 8)) != kFilSecVersion)
        return logTitledError(kSrc, __LINE__, kFilSecBadVersion, "Verifying security file", "Invalid format version number");
    // The sum includes the check byte at offset 6, which is chosen so that all bytes together give
    // 0 modulo 256.
    if (byteSum(b, SIZE_MAX) != 0 || b.size() < kFilSecHeaderBytes) return recorded(kSrc, __LINE__, kFilSecCorrupt);
    std::vector<Entry> entries;
    if ((s = parseEntries(b, &entries))) return s;
    bool owner = false;
    // Exactly one entry may have access 1, and its name must equal ownName. A second such entry
    // fails even if it bears the same name, because owner is already true by then.
    for (const Entry& e : entries) {
        if (e.access != 1) continue;
        if (!owner && filSecNamesEqual(e.name.c_str(), ownName ? ownName : "")) owner = true;
        else return recorded(kSrc, __LINE__, kFilSecBadOwner);
    }
    if (!owner) return recorded(kSrc, __LINE__, kFilSecBadOwner);
    if (count) *count = static_cast<uint16_t>(entries.size());
    return 0;
}

// Loads and parses the whole file on each call, so an index is good only until the next rewrite.
// Either output may be null; with a null name the size is not looked at.
StatusCode filSecReadEntry(FileNumber* number, int entry, uint8_t* access, char* name, size_t size) {
    std::vector<uint8_t> b;
    std::vector<Entry> entries;
    StatusCode s = loadFile(number, &b);
    if (!s) s = parseEntries(b, &entries);
    if (s) return s;
    if (entry < 0 || static_cast<size_t>(entry) >= entries.size()) return recorded(kSrc, __LINE__, kFilSecAbsent);
    const Entry& e = entries[static_cast<size_t>(entry)];
    if (name) {
        // The terminating zero needs room as well: a name of 10 characters takes a buffer of 11.
        if (e.name.size() + 1 > size)
            return logTitledError(kSrc, __LINE__, kFilSecCorrupt, "Reading security file", "Entry is too long");
        std::memcpy(name, e.name.c_str(), e.name.size() + 1);
    }
    if (access) *access = e.access;
    return 0;
}

StatusCode filSecCountEntries(FileNumber* number, uint16_t* count) {
    std::vector<uint8_t> b;
    std::vector<Entry> entries;
    StatusCode s = loadFile(number, &b);
    if (!s) s = parseEntries(b, &entries);
    if (s) return s;
    if (count) *count = static_cast<uint16_t>(entries.size());
    return 0;
}

// Gives the first entry with this access, in file order. The index counts entries of the file
// only, not the members that the combined index adds.
StatusCode filSecFindAccess(FileNumber* number, uint8_t access, int* index, char* name, size_t size) {
    std::vector<uint8_t> b;
    std::vector<Entry> entries;
    StatusCode s = loadFile(number, &b);
    if (!s) s = parseEntries(b, &entries);
    if (s) return s;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].access != access) continue;
        if (name) {
            if (entries[k].name.size() + 1 > size) return recorded(kSrc, __LINE__, kFilSecTooLong);
            std::memcpy(name, entries[k].name.c_str(), entries[k].name.size() + 1);
        }
        if (index) *index = static_cast<int>(k);
        return 0;
    }
    // Absence is returned without being logged, since callers use it as an ordinary answer, for
    // instance to end the loop in filSecOpen.
    return kFilSecAbsent;
}

StatusCode filSecReadFlags(FileNumber* number, uint16_t* flags) {
    std::vector<uint8_t> b;
    StatusCode s = loadFile(number, &b);
    if (s) return s;
    if (b.size() < kFilSecHeaderBytes) return recorded(kSrc, __LINE__, kFilSecCorrupt);
    *flags = static_cast<uint16_t>(b[8] | (b[9] << 8));
    return 0;
}

StatusCode filSecWriteFlags(FileNumber* number, uint16_t flags) {
    // The flags are stored low byte first at offset 8, the order filSecReadFlags expects: 0x0102
    // is written as 0x02, 0x01.
    uint8_t f[2] = {static_cast<uint8_t>(flags & 0xFF), static_cast<uint8_t>(flags >> 8)};
    StatusCode s = filSeek(number, 8, 0);
    if (!s) s = filWriteExact(number, f, 2);
    // The check byte follows at once: a file left like this must still verify.
    if (!s) s = filSecFixCheckByte(number);
    return s;
}

StatusCode filSecFixCheckByte(FileNumber* number) {
    std::vector<uint8_t> b;
    StatusCode s = loadFile(number, &b);
    if (s) return s;
    if (b.size() < 7) return recorded(kSrc, __LINE__, kFilSecCorrupt);
    // The check byte is the negative of the sum of all others. If those add up to 0x1F5, the low
    // byte is 0xF5 and the check byte 0x0B, which brings the total to 0x200 and its low byte to 0.
    uint8_t check = static_cast<uint8_t>(0u - byteSum(b, 6));
    // Nothing is written when the byte is already right, so closing a file that was not changed
    // does not modify it.
    if (check == b[6]) return 0;
    s = filSeek(number, 6, 0);
    if (!s) s = filWriteExact(number, &check, 1);
    return s;
}

StatusCode filSecCheckSum(FileNumber* number) {
    std::vector<uint8_t> b;
    StatusCode s = loadFile(number, &b);
    if (s) return s;
    return byteSum(b, SIZE_MAX) == 0 ? 0 : recorded(kSrc, __LINE__, kFilSecCorrupt);
}

// Closing a number that is null or not open counts as success. The file is closed even if the
// check byte could not be repaired, and the earlier error is the one returned.
StatusCode filSecClose(FileNumber* number) {
    if (!validNumber(number)) return 0;
    StatusCode s = filSecFixCheckByte(number);
    StatusCode c = filClose(number);
    *number = kFilNoFile;
    return s ? s : c;
}

// The new contents go to the companion file first, which then replaces the
// security file in one step; the caller's number is opened on the result.
StatusCode filSecReplaceEntry(FileNumber* number, int entry, const char* name, uint8_t access, uint16_t* count) {
    std::vector<uint8_t> b;
    std::vector<Entry> entries;
    StatusCode s = loadFile(number, &b);
    if (!s && b.size() < kFilSecHeaderBytes) s = recorded(kSrc, __LINE__, kFilSecCorrupt);
    if (!s) s = parseEntries(b, &entries);
    if (s) return s;
    // The arguments choose the action: a negative entry with a name appends, an existing entry
    // with a name is replaced in place, and an existing entry with a null or empty name is
    // removed.
    bool adding = name && *name;
    if (entry >= 0 && static_cast<size_t>(entry) >= entries.size()) return recorded(kSrc, __LINE__, kFilSecAbsent);
    if (entry < 0 && !adding) return recorded(kSrc, __LINE__, kFilSecAbsent);
    if (adding) {
        if (access < 1 || access > 4)
            return logTitledError(kSrc, __LINE__, kFilSecBadArgument, "Replace entry", "Provided access byte is invalid");
        if (std::strlen(name) > kPStrMax) return recorded(kSrc, __LINE__, kFilSecTooLong);
        for (size_t k = 0; k < entries.size(); ++k) {
            // The entry being replaced is not compared with itself, so its access can change while
            // its name stays.
            if (static_cast<int>(k) == entry) continue;
            // A name may be listed once, but entries with access 4 are left out of this rule on
            // either side, so such an entry may repeat a name.
            if (entries[k].access != 4 && access != 4 && filSecNamesEqual(entries[k].name.c_str(), name))
                return recorded(kSrc, __LINE__, kFilSecListed);
            if (entries[k].access == 1 && access == 1) return recorded(kSrc, __LINE__, kFilSecBadOwner);
        }
    }
    // The header is taken over as it is, flags included; only its check byte is worked out anew
    // below.
    std::vector<uint8_t> out(b.begin(), b.begin() + kFilSecHeaderBytes);
    size_t kept = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (static_cast<int>(k) == entry) {
            if (adding) putEntry(&out, access, name), ++kept;
            continue;
        }
        putEntry(&out, entries[k].access, entries[k].name);
        ++kept;
    }
    if (entry < 0) putEntry(&out, access, name), ++kept;
    out[6] = 0;
    out[6] = static_cast<uint8_t>(0u - byteSum(out, 6));

    std::string main = productPath(kFilSecFile), companion = productPath(kFilSecRewriteFile);
    FileNumber nf = kFilNoFile;
    s = filOpen(companion.c_str(), "w+e", nullptr, &nf);
    if (s) return s;
    s = writeAll(&nf, out);
    StatusCode c = filClose(&nf);
    if (!s) s = c;
    if (s) {
        filDelete(companion.c_str());
        return s;
    }
    // The number still refers to the old file, so it is closed before that file is replaced.
    // Errors returned before this point leave the caller's number open; after it, the number is
    // open only if the reopening below succeeds.
    filClose(number);
    *number = kFilNoFile;
    s = filReplace(companion.c_str(), main.c_str());
    if (s) filDelete(companion.c_str());
    // The caller's file is open again, on the new contents or the old.
    c = filOpen(main.c_str(), "r+e", nullptr, number);
    if (c) *number = kFilNoFile;
    if (s || c) return s ? s : c;
    if (count) *count = static_cast<uint16_t>(kept);
    return 0;
}

StatusCode filSecCreate(FileNumber* number, uint16_t flag, const char* owner) {
    if (!filSecKeyIsSet()) return logTitledError(kSrc, __LINE__, kFilSecNoKey, "Creating security file", "Security key not set");
    int code = platformCode();
    // Only the platform codes 0 and 2 have a value for header byte 7, 1 and 0 respectively.
    if (code != 0 && code != 2) return recorded(kSrc, __LINE__, kFilSecTooLong);
    std::vector<uint8_t> header(kFilSecHeaderBytes, 0);
    header[0] = 0xCE, header[1] = 0xFA, header[2] = 0xED, header[3] = 0xDE;
    header[4] = kFilSecVersion & 0xFF, header[5] = kFilSecVersion >> 8;
    header[7] = code == 0 ? 1 : 0;
    header[8] = static_cast<uint8_t>(flag ? 1 : 0);
    // This has to come after all other header bytes are set, since the check byte covers them.
    header[6] = static_cast<uint8_t>(0u - byteSum(header, 6));
    std::string main = productPath(kFilSecFile);
    StatusCode s = filOpen(main.c_str(), "w+e", nullptr, number);
    if (s) {
        *number = kFilNoFile;
        return s;
    }
    s = writeAll(number, header);
    // The bare header is written first because filSecReplaceEntry reads the file back and appends
    // the owner to it. That call also closes and reopens number, so on failure the number may
    // already be closed.
    if (!s) s = filSecReplaceEntry(number, -1, owner, 1, nullptr);
    if (s) {
        if (validNumber(number)) filClose(number);
        *number = kFilNoFile;
        filDelete(main.c_str());
    }
    return s;
}

StatusCode filSecOpen(const char* ownName, uint16_t* count, FileNumber* number) {
    *number = kFilNoFile;
    if (!filSecKeyIsSet()) return logTitledError(kSrc, __LINE__, kFilSecNoKey, "Opening security file", "Security key not set");
    std::string main = productPath(kFilSecFile), companion = productPath(kFilSecRewriteFile);
    // An interrupted rewrite left its complete copy under the companion's name.
    if (!filExists(main.c_str()) && filExists(companion.c_str())) filRename(companion.c_str(), main.c_str());
    StatusCode s = filOpen(main.c_str(), "r+e", nullptr, number);
    if (s == kFilMissing) {
        *number = kFilNoFile;
        return recorded(kSrc, __LINE__, kFilSecNoFile);
    }
    if (s) {
        *number = kFilNoFile;
        return s;
    }
    uint16_t entries = 0;
    // Nothing in the file is used or changed before it has verified against ownName.
    s = filSecVerify(number, ownName, &entries);
    if (s) {
        filClose(number);
        *number = kFilNoFile;
        return s;
    }
    if (netStoreMode()) {
        int k = 0;
        // In this mode the members come from the access rights list, so entries with access 3 are
        // removed from the file. Each removal shifts the later entries, hence the new search on
        // every round.
        while (s == 0 && filSecFindAccess(number, 3, &k, nullptr, 0) == 0)
            s = filSecReplaceEntry(number, k, nullptr, 0, &entries);
    }
    uint16_t flags = 0;
    if (!s) s = filSecReadFlags(number, &flags);
    if (!s && (flags & kFilSecFlagStates)) {
        // A refusal returns with the file still open and the count filled in, unlike the other
        // errors. The caller has to close the number, as filSecOpenShared and filSecInit do.
        if (flags & kFilSecFlagRefuse) {
            if (count) *count = static_cast<uint16_t>(entries + filSecMemberCount());
            return recorded(kSrc, __LINE__, kFilSecRefused);
        }
        // Without the refuse flag the pending state is settled here: the first entry with access 4
        // is dropped, then the state flags are cleared, so the next opening skips this step.
        int k = 0;
        if (filSecFindAccess(number, 4, &k, nullptr, 0) == 0) s = filSecReplaceEntry(number, k, nullptr, 0, &entries);
        if (!s) s = filSecWriteFlags(number, static_cast<uint16_t>(flags & ~kFilSecFlagStates));
    }
    if (s) {
        if (validNumber(number)) filClose(number);
        *number = kFilNoFile;
        return s;
    }
    if (count) *count = static_cast<uint16_t>(entries + filSecMemberCount());
    return 0;
}
