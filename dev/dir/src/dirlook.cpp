// Lookups and reads: names in the books, entry handles and their members,
// temporary lists, and the resolution of addresses.

#include <cstring>

#include "dir.h"
#include "dirint.h"
#include "log.h"

namespace {

// Finds names in the private and public books, reads entries and their members, and keeps
// temporary lists in tables of the temporary database. An entry id selects a book file and a
// table; an entry handle wraps such a table, and the member functions work on a DirHandleData copy
// loaded from it, so changes to that copy last only after dirStoreHandle. Record reads pass
// through one shared record buffer, locked for the duration of the read and unpacking. Address
// resolution tries the books first and falls back to a check as a network name.
const char kSrc[] = "\\dev\\dir\\src\\dirlook.cpp";

// Member index 0 sits at record position 3 in a book entry and at position 1 in a temporary list,
// so index 4 is read from position 7 or 5. Searches yield whole-table positions, from which
// dirFindMemberIndex subtracts the same offset.
constexpr uint32_t kFirstBookMember = 3;
constexpr uint32_t kFirstTempMember = 1;

void copyP(PStrByte* out, const PStrByte* in, size_t max) {
    // A null source gives an empty string, and a long one is cut with its length byte adjusted:
    // length 40 with a limit of 31 stores 31 and the first 31 characters.
    size_t n = in ? in[0] : 0;
    if (n > max) n = max;
    out[0] = static_cast<PStrByte>(n);
    if (n) std::memmove(out + 1, in + 1, n);
}

void resetEntry(DirectoryEntry* e) {
    e->type = 0;
    e->owner = 0;
    e->bookFlag = 0xFFFFFFFFu;
    e->name[0] = 0;
    e->address[0] = 0;
}

// The record buffer, locked for one operation.
struct Buffer {
    uint8_t* p = dirLockRecordBuffer();
    ~Buffer() {
        // Unlocking is paired with a successful lock only; a failed one left nothing to undo.
        if (p) dirUnlockRecordBuffer();
    }
    uint16_t size() const { return dirCacheSize(); }
};

StatusCode noBuffer() {
    // The result has to be nonzero even when the memory layer reports no error, otherwise callers
    // would take the missing buffer for success.
    StatusCode e = memError();
    return logErrorAt(kSrc, __LINE__)(e ? e : kDirBadArgument, "no record buffer");
}

// The first position whose record the key does not sort after, and whether
// that record matches.  Works on sorted and sequential tables alike: both
// keep their records in the compare rule's order.
StatusCode lowerBound(TdbFile file, TdbTable table, TdbCompare compare, const void* key, uint16_t keyLength,
                      uint32_t* position, bool* found) {
    *position = 0;
    *found = false;
    uint32_t count = 0;
    StatusCode r = tdbGetRecordCount(file, table, &count);
    if (r) return r;
    Buffer buf;
    if (!buf.p) return noBuffer();
    uint32_t lo = 0, hi = count;
    uint16_t len = 0;
    while (lo < hi) {
        // Halving the distance rather than the sum keeps the midpoint from overflowing 32 bits.
        uint32_t mid = lo + (hi - lo) / 2;
        r = tdbReadRecord(file, table, mid, buf.size(), &len, buf.p);
        if (r) return r;
        // Records before lo sort before the key, and those from hi onward do not. An equal record
        // moves hi, not lo, so the search ends on the first of several equal records.
        if (compare(keyLength, key, len, buf.p) > 0) lo = mid + 1;
        else hi = mid;
    }
    *position = lo;
    // The buffer holds the last record probed, which need not be the one at lo. With 3 records and
    // a match at position 1, the probes are 1 and then 0, so record 1 must be read again before
    // the comparison. When lo equals count, every record sorts before the key and there is nothing
    // to read.
    if (lo < count) {
        r = tdbReadRecord(file, table, lo, buf.size(), &len, buf.p);
        if (r) return r;
        *found = compare(keyLength, key, len, buf.p) == 0;
    }
    return 0;
}

EntryId rootIdOf(TdbTable table) {
    const dirint::State& s = dirint::st();
    // Without the null test, a null table would match a root that is not open, as both pointers
    // are null.
    if (table && table == s.privRoot) return kDirPrivateRoot;
    if (table && table == s.pubRoot) return kDirPublicRoot;
    return 0;
}

}  // namespace

// ---- ids, records and handles -----------------------------------------------------------------
StatusCode dirBookOfId(EntryId id, TdbFile* file, bool* isPublic) {
    const dirint::State& s = dirint::st();
    const bool pub = (id & kDirPublicBit) != 0;
    if (isPublic) *isPublic = pub;
    if (file) *file = nullptr;
    if (dirIsSpecialId(id)) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "reference id %08X", id);
    // Two bits of the id choose among four files: the public bit picks the book, the main-file bit
    // picks its main or second file. On failure the file output stays null, although isPublic has
    // already been set.
    TdbFile f = (id & kDirMainFileBit) ? (pub ? s.pubMain : s.privMain) : (pub ? s.pubSecond : s.privSecond);
    if (!f) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "book of %08X not open", id);
    if (file) *file = f;
    return 0;
}

StatusCode dirOpenRecord(TdbFile file, EntryId id, TdbTable* table, uint8_t flag) {
    if (!table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    *table = nullptr;
    // Root tables are the shared ones kept in the state, so the file argument is ignored for them
    // and they do not count in tableOpens.
    if (id == kDirPrivateRoot || id == kDirPublicRoot) {
        *table = id == kDirPrivateRoot ? dirint::st().privRoot : dirint::st().pubRoot;
        return *table ? 0 : logErrorAt(kSrc, __LINE__)(kDirBadArgument, "root not open");
    }
    ++dirint::st().tableOpens;
    return tdbOpenTable(file, id & kDirTableMask, table, flag);
}

StatusCode dirOpenRef(EntryId id, TdbFile* file, TdbTable* table) {
    if (table) *table = nullptr;
    if (!file || !table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = dirBookOfId(id, file, nullptr);
    if (!r) r = dirOpenRecord(*file, id, table, 0);
    if (r) *table = nullptr;
    return r;
}

// Counterpart of dirOpenRecord. Root tables are shared by all lookups and stay open, which lets
// callers release any table they were given without checking what it is.
StatusCode dirReleaseRecord(TdbFile file, TdbTable table) {
    if (!table || rootIdOf(table)) return 0;
    return tdbCloseTable(file, table);
}

// Removes the table itself instead of closing it; a root is skipped here too, so it cannot be
// deleted by this path.
StatusCode dirDropRecord(TdbFile file, TdbTable table) {
    if (!table || rootIdOf(table)) return 0;
    return tdbDeleteTable(file, table);
}

StatusCode dirResolveRef(EntryId id, uint8_t kind, uint32_t* count) {
    if (count) *count = 0;
    if (!count || (kind != kDirKindMember && kind != kDirKindBackRef))
        return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "kind %u", kind);
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    StatusCode r = dirOpenRef(id, &file, &table);
    if (r) return r;
    DirCounts c;
    r = dirReadCounts(file, table, &c);
    // The count was zeroed on entry and is set only after a successful read, so a failing call
    // leaves 0.
    if (!r) *count = kind == kDirKindMember ? c.members : c.backRefs;
    dirReleaseRecord(file, table);
    return r;
}

StatusCode dirLoadHandle(EntryHandle handle, DirHandleData* data) {
    if (!handle || !data) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // The size test rejects a block that could not hold a DirHandleData before its bytes are
    // copied out.
    if (memGetHandleSize(handle) != sizeof(DirHandleData)) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "handle");
    const uint8_t* p = memLockHandle(handle);
    if (!p) return memError();
    // Callers get a copy, so the block is locked only for the duration of the copy. Changing the
    // copy does not affect the handle until it is stored back.
    std::memcpy(static_cast<void*>(data), p, sizeof *data);
    memUnlockHandle(handle);
    return 0;
}

StatusCode dirStoreHandle(EntryHandle handle, const DirHandleData* data) {
    if (!handle || !data) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    if (memGetHandleSize(handle) != sizeof(DirHandleData)) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "handle");
    uint8_t* p = memLockHandle(handle);
    if (!p) return memError();
    std::memcpy(p, static_cast<const void*>(data), sizeof *data);
    memUnlockHandle(handle);
    return 0;
}

namespace {
StatusCode newHandleBlock(DirHandleData* data, EntryHandle* handle) {
    *handle = memNewHandleClear(static_cast<int16_t>(sizeof(DirHandleData)));
    if (!*handle) {
        StatusCode e = memError();
        return logErrorAt(kSrc, __LINE__)(e ? e : 12, "no entry handle");
    }
    // The block records its own handle, so this must be set before the data is stored in it.
    data->self = *handle;
    StatusCode r = dirStoreHandle(*handle, data);
    if (r) {
        memDisposeHandle(*handle);
        *handle = nullptr;
    }
    return r;
}
}  // namespace

StatusCode dirOpenEntry(EntryId id, EntryHandle* handle) {
    if (!handle) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    *handle = nullptr;
    DirHandleData d;
    StatusCode r = dirOpenRef(id, &d.file, &d.table);
    if (r) return r;
    DirCounts c;
    r = dirReadCounts(d.file, d.table, &c);
    d.id = id;
    d.memberCount = c.members;
    d.memberOrder = 0;
    d.bookEntry = 1;
    d.plain = 0;
    if (!r) r = newHandleBlock(&d, handle);
    // Until the handle block exists, nobody else knows the open table, so it has to be released
    // here. On success it stays open until dirRelease.
    if (r) {
        dirReleaseRecord(d.file, d.table);
        return r;
    }
    ++dirint::st().openHandles;
    return 0;
}

StatusCode dirAllocHandle(EntryHandle* handle, uint16_t memberOrder) {
    if (!handle) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    *handle = nullptr;
    dirint::State& s = dirint::st();
    if (!s.temp) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "no temporary database");
    DirHandleData d;
    uint32_t number = 0;
    StatusCode r = tdbCreateTable(s.temp, &d.table, &number, 1);
    if (r) return r;
    d.file = s.temp;
    // For a temporary list the id is the table number in the temporary database, without book
    // bits, so it must not be passed to dirBookOfId or dirOpenRef as an entry id.
    d.id = number;
    d.memberCount = 0;
    d.memberOrder = memberOrder;
    d.bookEntry = 0;
    d.plain = 1;
    r = newHandleBlock(&d, handle);
    // The new table belongs to no handle yet, so it is deleted again, and the counters are raised
    // only once nothing more can fail.
    if (r) {
        tdbDeleteTable(s.temp, d.table);
        return r;
    }
    ++s.openHandles;
    ++s.tempTables;
    return 0;
}

StatusCode dirNewHandle(EntryHandle* handle) { return dirAllocHandle(handle, 0); }

StatusCode dirRelease(EntryHandle handle) {
    if (!handle) return 0;
    dirint::State& s = dirint::st();
    DirHandleData d;
    StatusCode r = dirLoadHandle(handle, &d);
    if (!r) {
        // A book entry's table is only closed, since its records belong to the book, while a
        // temporary list's table exists for its handle alone and is deleted with it.
        if (d.bookEntry) {
            r = dirReleaseRecord(d.file, d.table);
        } else {
            r = tdbDeleteTable(d.file, d.table);
            if (s.tempTables) --s.tempTables;
        }
    }
    // The block is disposed of even when its data could not be loaded or the table call failed, so
    // the handle must not be used again whatever status comes back.
    memDisposeHandle(handle);
    // The zero test keeps the unsigned counter from wrapping to 65535.
    if (s.openHandles) --s.openHandles;
    return r;
}

StatusCode dirMemberCount(EntryHandle handle, uint32_t* count) {
    if (count) *count = 0;
    if (!count) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirHandleData d;
    StatusCode r = dirLoadHandle(handle, &d);
    if (!r) *count = d.memberCount;
    return r;
}

// ---- member reads ----------------------------------------------------------------------------
StatusCode dirReadMemberResolvedRecord(DirectoryEntry* entry, uint32_t index, TdbFile file, TdbTable table) {
    if (!entry) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = 0;
    {
        // The inner scope gives the buffer back before the public lookup below, which locks it
        // again and overwrites its contents. By then the entry has been unpacked.
        Buffer buf;
        if (!buf.p) return noBuffer();
        dirClearRecordBuffer(buf.p);
        uint16_t len = 0;
        r = tdbReadRecord(file, table, index + kFirstBookMember, buf.size(), &len, buf.p);
        if (r) return r;
        XferCursor c = xferCursor(buf.p, len);
        r = dirUnpackEntry(false, &c, entry);
        if (r) return r;
    }
    entry->address[0] = 0;
    if (entry->id == kDirPublicNameRef) {
        const dirint::State& s = dirint::st();
        DirectoryEntry found;
        // A public name reference stores only a name, so the entry is looked up afresh in the
        // public main file. With no public root open, the result is the same as for a name that is
        // not there.
        r = s.pubRoot ? dirFindByName(entry->name, s.pubMain, s.pubRoot, &found) : kDirNotFound;
        if (r == 0) {
            *entry = found;
            return 0;
        }
        if (r == kDirNotFound) {
            // Type and id are cleared but the name is kept, so the caller can still tell which
            // member is gone.
            entry->type = 0;
            entry->id = 0;
            return logErrorAt(kSrc, __LINE__)(kDirMemberGone, nullptr);
        }
        return r;
    }
    if (entry->id == kDirNetworkRef) {
        entry->type = kDirTypeNetwork;
        PStrByte address[256] = {};
        // If the name service cannot resolve the member, its stored name serves as the address and
        // the read still succeeds.
        if (dirint::lookupName(entry->name, address) == 0) copyP(entry->address, address, kDirAddressMax);
        else copyP(entry->address, entry->name, kDirAddressMax);
    }
    return 0;
}

StatusCode dirGetMemberResolvedFull(const DirHandleData* handle, uint32_t index, DirectoryEntry* out) {
    if (!handle || !out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = dirReadMemberResolvedRecord(out, index, handle->file, handle->table);
    // Only a plain name has its address in a record of its own; a network member already got one
    // from the resolving read.
    if (!r && out->type == kDirTypeName) r = dirFillAddress(out);
    return r;
}

StatusCode dirGetMemberResolved(const DirHandleData* handle, uint32_t index, DirectoryEntry* out) {
    // The address is fetched and then dropped, so a failure to read it is still reported.
    StatusCode r = dirGetMemberResolvedFull(handle, index, out);
    if (out) out->address[0] = 0;
    return r;
}

StatusCode dirReadMemberRecord(const DirHandleData* handle, uint32_t index, DirectoryEntry* out) {
    if (!handle || !out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    Buffer buf;
    if (!buf.p) return noBuffer();
    dirClearRecordBuffer(buf.p);
    uint16_t len = 0;
    StatusCode r = tdbReadRecord(handle->file, handle->table, index + kFirstTempMember, buf.size(), &len, buf.p);
    if (r) return r;
    XferCursor c = xferCursor(buf.p, len);
    return dirUnpackEntry(true, &c, out);
}

StatusCode dirGetMemberEntry(const DirHandleData* handle, uint32_t index, DirectoryEntry* out) {
    if (!handle || !out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // The two kinds of table differ in first member position and record form, and only book
    // members need resolving.
    return handle->bookEntry ? dirGetMemberResolvedFull(handle, index, out) : dirReadMemberRecord(handle, index, out);
}

StatusCode dirGetMemberEntryNoAddr(const DirHandleData* handle, uint32_t index, DirectoryEntry* out) {
    StatusCode r = dirGetMemberEntry(handle, index, out);
    if (out) out->address[0] = 0;
    return r;
}

StatusCode dirGetMember(EntryHandle handle, uint32_t index, DirectoryEntry* out) {
    if (!handle || !out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirHandleData d;
    StatusCode r = dirLoadHandle(handle, &d);
    return r ? r : dirGetMemberEntry(&d, index, out);
}

StatusCode dirGetMemberRef(EntryHandle handle, uint32_t index, DirectoryEntry* out) {
    StatusCode r = dirGetMember(handle, index, out);
    if (out) out->address[0] = 0;
    return r;
}

StatusCode dirFindMemberIndex(EntryHandle handle, const DirectoryEntry* entry, uint32_t* index) {
    if (index) *index = 0;
    if (!handle || !entry || !index) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    if (!entry->name[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "member without a name");
    DirHandleData d;
    StatusCode r = dirLoadHandle(handle, &d);
    if (r) return r;
    uint32_t pos = 0;
    bool found = false;
    uint32_t first = kFirstTempMember;
    if (d.bookEntry) {
        // Book members are searched with a packed name key of the member kind, and the position
        // found covers the whole table, including the records ahead of the first member.
        uint8_t key[kDirNameKeySize];
        uint16_t keyLength = 0;
        dirPackNameKey(entry->name, kDirKindMember, &keyLength, key);
        r = lowerBound(d.file, d.table, dirCompareNameKey, key, keyLength, &pos, &found);
        first = kFirstBookMember;
    } else {
        // The search rule must match the order in which dirInsertMember placed the records: by
        // address when memberOrder is nonzero, otherwise by name.
        r = lowerBound(d.file, d.table, d.memberOrder ? dirSearchMemberAddress : dirSearchMemberName, entry,
                       sizeof *entry, &pos, &found);
    }
    // A missing name still sets the index, to the place where it would sort. In a book entry,
    // position 5 gives index 2, and a position below the first member gives 0.
    if (r) return r;
    *index = pos >= first ? pos - first : 0;
    return found ? 0 : kDirNotFound;
}

StatusCode dirInsertMember(DirHandleData* handle, const DirectoryEntry* entry, uint8_t flag) {
    if (!handle || !entry) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    TdbCompare search = handle->memberOrder ? dirSearchMemberAddress : dirSearchMemberName;
    // Entries without a name skip the duplicate test and are inserted as they are. For the others
    // an equal record ends the call with kDirPresent, leaving table and count unchanged.
    if (entry->name[0]) {
        uint32_t pos = 0;
        bool found = false;
        StatusCode r = lowerBound(handle->file, handle->table, search, entry, sizeof *entry, &pos, &found);
        if (r) return r;
        if (found) return kDirPresent;
    }
    uint8_t rec[kDirRecordMax];
    uint16_t len = 0;
    StatusCode r = dirPackEntry(true, &len, entry, rec);
    if (!r)
        r = tdbInsertByKey(handle->file, handle->table,
                           handle->memberOrder ? dirCompareMemberAddress : dirCompareMemberKey, rec, len);
    if (r) return r;
    // With flag 0, a member whose type is nonzero and neither name nor network ends the list's
    // plain state; a nonzero flag keeps it.
    if (entry->type != 0 && entry->type != kDirTypeName && entry->type != kDirTypeNetwork && flag == 0)
        handle->plain = 0;
    // Only the caller's copy is counted up. It has to go back through dirStoreHandle, or the
    // handle's count falls behind its table.
    ++handle->memberCount;
    return 0;
}

StatusCode dirAddMemberRecordQuiet(DirHandleData* handle, const DirectoryEntry* entry, uint8_t flag) {
    StatusCode r = dirInsertMember(handle, entry, flag);
    // A duplicate counts as success here, so adding the same member twice leaves one record.
    return r == kDirPresent ? 0 : r;
}

StatusCode dirHandleReadEntry(EntryHandle* handle, const DirectoryEntry* entry) {
    if (!handle || !entry) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    bool made = false;
    if (!*handle) {
        StatusCode r = dirNewHandle(handle);
        if (r) return r;
        // Remembers that the list was created in this call, because only such a list may be
        // released on failure; one passed in stays with the caller.
        made = true;
    }
    DirHandleData d;
    StatusCode r = dirLoadHandle(*handle, &d);
    if (!r) r = dirAddMemberRecordQuiet(&d, entry, 0);
    if (!r) r = dirStoreHandle(*handle, &d);
    if (r && made) {
        dirRelease(*handle);
        *handle = nullptr;
    }
    return r;
}

// ---- lookups -------------------------------------------------------------------------------------------
StatusCode dirFindByName(const PStrByte* name, TdbFile file, TdbTable root, DirectoryEntry* out) {
    if (!name || !out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    uint8_t key[kDirNameKeySize];
    uint16_t keyLength = 0;
    dirPackNameKey(name, kDirKindMember, &keyLength, key);
    Buffer buf;
    if (!buf.p) return noBuffer();
    uint16_t len = 0;
    // Book roots are searched with the same kind of key as member names, and the first failure,
    // including not found, is returned as it is.
    StatusCode r = tdbFindByKey(file, root, dirCompareNameKey, key, keyLength, buf.size(), &len, buf.p);
    if (r) return r;
    XferCursor c = xferCursor(buf.p, len);
    r = dirUnpackEntry(false, &c, out);
    // The address is left empty on purpose; dirFillAddress reads it from the entry's own table.
    out->address[0] = 0;
    return r;
}

StatusCode dirFillAddress(DirectoryEntry* entry) {
    if (!entry) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    if (entry->type != kDirTypeName) {
        entry->address[0] = 0;
        return 0;
    }
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    // This opens the table named by entry->id, so the id must already be the resolved one and not
    // a reference.
    StatusCode r = dirOpenRef(entry->id, &file, &table);
    if (!r) {
        r = dirReadAddress(file, table, entry->address);
        dirReleaseRecord(file, table);
    }
    return r;
}

StatusCode dirLookup(const PStrByte* name, uint8_t books, DirectoryEntry* out) {
    if (!name || !out || !name[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    const dirint::State& s = dirint::st();
    if (!s.open) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "books not open");
    StatusCode r = kDirNotFound;
    if (books & kDirBookPrivate) r = dirFindByName(name, s.privMain, s.privRoot, out);
    // The private book wins when both hold the name. The public one is tried only after a plain
    // not found, so a read error in the private book is not hidden by a public match. With neither
    // book selected the result is not found.
    if (r == kDirNotFound && (books & kDirBookPublic)) r = dirFindByName(name, s.pubMain, s.pubRoot, out);
    if (r == 0) r = dirFillAddress(out);
    return r;
}

StatusCode dirReadAliasTarget(EntryId id, DirectoryEntry* entry) {
    if (!entry) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // The entry is input as well as output: if it already describes a network target, its address
    // becomes the name and the id is not opened at all.
    if (entry->type == kDirTypeNetwork || entry->id == kDirNetworkRef) {
        copyP(entry->name, entry->address, kDirNameMax);
        return 0;
    }
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    StatusCode r = dirOpenRef(id, &file, &table);
    if (!r) {
        DirCounts c;
        r = dirReadCounts(file, table, &c);
        if (!r && c.members == 0) r = logErrorAt(kSrc, __LINE__)(kDirMemberGone, "alias %08X without target", id);
        // An alias keeps its target as its first member, so index 0 is read after the count has
        // shown that one exists.
        if (!r) r = dirReadMemberResolvedRecord(entry, 0, file, table);
        dirReleaseRecord(file, table);
    }
    if (!r && entry->type == kDirTypeName) r = dirFillAddress(entry);
    if (r) resetEntry(entry);
    return r;
}

StatusCode dirReadItem(EntryId id, DirectoryItem* item) {
    if (!item) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    StatusCode r = dirOpenRef(id, &file, &table);
    if (r) return r;
    r = dirReadEntryParts(item, file, table);
    // The flag comes from the id rather than the record, and is set even when reading the parts
    // failed.
    item->bookFlag = (id & kDirPublicBit) ? 1 : 0;
    dirReleaseRecord(file, table);
    return r;
}

StatusCode dirReadItemById(EntryId id, DirectoryItem* item) { return dirReadItem(id, item); }

// ---- addresses --------------------------------------------------------------------------------------
StatusCode dirResolveAddressEntry(const PStrByte* address, DirectoryEntry* out) {
    if (!address || !out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // An address that is empty, too long for a book name, or for which stubZero returns 1 skips
    // the books and goes straight to the network check.
    if (address[0] <= kDirNameMax && address[0] > 0 && dirint::stubZero(address, out) != 1) {
        StatusCode r = dirLookup(address, dirint::st().publicOnly ? kDirBookPublic : kDirBookPrivate | kDirBookPublic,
                                 out);
        // Success and real errors both end here; only not found lets the address be tried as a
        // network name.
        if (r != kDirNotFound) return r;
    }
    *out = DirectoryEntry{};
    StatusCode r = dirint::checkName(address);
    // A bad argument from the name check means the address itself was refused, so it is reported
    // as a bad network name. Other failures pass through unchanged.
    if (r == kDirBadArgument) return logErrorAt(kSrc, __LINE__)(kDirBadNetworkName, nullptr);
    if (r) return r;
    out->type = kDirTypeNetwork;
    out->id = 0;
    copyP(out->address, address, kDirAddressMax);
    // The address also becomes the name, cut to the shorter limit, so for a long address the two
    // fields can differ.
    copyP(out->name, address, kDirNameMax);
    return 0;
}

StatusCode dirCheckAddress(const PStrByte* address) {
    DirectoryEntry scratch;
    // The same resolution runs in full and the entry is discarded, so this gives the status
    // dirResolveAddressEntry would.
    return dirResolveAddressEntry(address, &scratch);
}

void dirSetPublicOnly(bool on) { dirint::st().publicOnly = on; }
bool dirPublicOnly() { return dirint::st().publicOnly; }
uint16_t dirOpenHandleCount() { return dirint::st().openHandles; }
uint16_t dirTempTableCount() { return dirint::st().tempTables; }
