// Member and back-reference records: every 'M' one entry holds for another
// of its book is mirrored by an 'X' in the member's table, and the counts
// record is rewritten after every single record change, so that a failure
// between two changes leaves the counts matching the records present.

#include <cstring>

#include "dir.h"
#include "dirint.h"
#include "log.h"

namespace {

const char kSrc[] = "\\dev\\dir\\src\\dirrefs.cpp";

// Only entries with two parts fit this position: the parts take 1 and 2, so the first member sits
// at 3. A name has five parts, and its records after them start at 6.
constexpr uint32_t kFirstMember = 3;

// Parts before the members: five for a name, two for any other entry.
uint32_t partsOf(uint8_t type) { return type == kDirTypeName ? 5 : 2; }

}  // namespace

// The parts must be in the table before any member or back reference, because the readers below
// find those by counting past partsOf(type) records. A failed append returns at once and leaves
// the parts already written.
StatusCode dirAppendEmptyParts(TdbFile file, TdbTable table, uint8_t type) {
    if (!file || !table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    const uint8_t empty[2] = {kDirKindPart, 0};
    for (uint32_t i = 0; i < partsOf(type); ++i) {
        StatusCode r = tdbInsertRecordAt(file, table, kTdbAppend, empty, 2);
        if (r) return r;
    }
    return 0;
}

// Reads the counts record, changes one number and writes the whole record back. Callers change the
// member or back-reference record first and undo that change themselves when this fails.
StatusCode dirAdjustCount(bool up, uint8_t kind, TdbFile file, TdbTable table) {
    // Without this check any other kind would fall through to backRefs below.
    if (kind != kDirKindMember && kind != kDirKindBackRef)
        return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "kind %u", kind);
    DirCounts c;
    StatusCode r = dirReadCounts(file, table, &c);
    if (r) return r;
    uint32_t& n = kind == kDirKindMember ? c.members : c.backRefs;
    // A count of zero stays zero on the way down, since an unsigned decrement would wrap to
    // 4294967295.
    if (up) ++n;
    else if (n) --n;
    return dirWriteCounts(file, table, &c);
}

namespace {

// Each routine below changes one record and then the counts; when the
// counts cannot be written the record change is undone, so that a failure
// never leaves counts that disagree with the records.
StatusCode insertCounted(TdbFile file, TdbTable table, TdbCompare compare, const uint8_t* rec, uint16_t len,
                         TdbCompare keyCompare, const uint8_t* key, uint16_t keyLength, uint8_t kind) {
    // Two comparisons are at work: compare decides where the record goes in the table, keyCompare
    // finds it again by its key for the undo.
    StatusCode r = tdbInsertByKey(file, table, compare, rec, len);
    if (r) return r;
    r = dirAdjustCount(true, kind, file, table);
    // The result of the undo is dropped, and the caller gets the status of the failed count.
    if (r) tdbDeleteByKey(file, table, keyCompare, key, keyLength);
    return r;
}

// The record is read in full before it is deleted, because its bytes are the only means of putting
// it back. insertCompare has to be the order the record was first inserted with, or the undo would
// place it wrongly.
StatusCode deleteCounted(TdbFile file, TdbTable table, TdbCompare keyCompare, const uint8_t* key, uint16_t keyLength,
                         TdbCompare insertCompare, uint8_t kind) {
    uint8_t rec[kDirRecordMax];
    uint16_t len = 0;
    StatusCode r = tdbFindByKey(file, table, keyCompare, key, keyLength, sizeof rec, &len, rec);
    if (r) return r;
    r = tdbDeleteByKey(file, table, keyCompare, key, keyLength);
    if (r) return r;
    r = dirAdjustCount(false, kind, file, table);
    if (r) tdbInsertByKey(file, table, insertCompare, rec, len);
    return r;
}

}  // namespace

// Adds one member record under the entry whose table is given. Only the member's side is written
// here; the matching back reference in the member's own table is a separate call to
// dirInsertIdRef.
StatusCode dirInsertRefRecord(const DirectoryItem* item, EntryId id, TdbFile file, TdbTable table) {
    if (!item || !file || !table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    uint8_t rec[kDirRecordMax];
    uint16_t len = 0;
    StatusCode r = dirPackRef(&len, item, id, kDirKindMember, rec);
    if (r) return r;
    // The name decides uniqueness within one entry.
    uint8_t key[kDirNameKeySize];
    uint16_t keyLength = 0;
    dirPackNameKey(item->name, kDirKindMember, &keyLength, key);
    uint32_t pos = 0;
    r = tdbFindKeyPosition(file, table, dirCompareNameKey, key, keyLength, &pos);
    // A name already held gives kDirPresent and changes neither records nor counts, so callers can
    // tell it from a fresh insert.
    if (r == 0) return kDirPresent;
    if (r != kDirNotFound) return r;
    return insertCounted(file, table, dirCompareMemberKey, rec, len, dirCompareNameKey, key, keyLength, kDirKindMember);
}

// Finds the member by name alone, whatever its id. When no such member exists the status of the
// search comes back, and dirCopyDeleteCallback turns kDirNotFound into success.
StatusCode dirDeleteNameRef(const PStrByte* name, TdbFile file, TdbTable table) {
    if (!name || !file || !table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    uint8_t key[kDirNameKeySize];
    uint16_t keyLength = 0;
    dirPackNameKey(name, kDirKindMember, &keyLength, key);
    return deleteCounted(file, table, dirCompareNameKey, key, keyLength, dirCompareMemberKey, kDirKindMember);
}

// The packed id key is also the complete back-reference record, so the same bytes serve for
// search, insert and undo. Inserting an id twice succeeds and counts it once.
StatusCode dirInsertIdRef(EntryId id, TdbFile file, TdbTable table) {
    if (!file || !table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    uint8_t key[kDirBackRefSize];
    uint16_t keyLength = 0;
    dirPackIdKey(id, kDirKindBackRef, &keyLength, key);
    uint32_t pos = 0;
    StatusCode r = tdbFindKeyPosition(file, table, dirCompareIdKey, key, keyLength, &pos);
    if (r == 0) return 0;  // already there
    if (r != kDirNotFound) return r;
    return insertCounted(file, table, dirCompareIdKey, key, keyLength, dirCompareIdKey, key, keyLength, kDirKindBackRef);
}

StatusCode dirDeleteIdRef(EntryId id, TdbFile file, TdbTable table) {
    if (!file || !table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    uint8_t key[kDirBackRefSize];
    uint16_t keyLength = 0;
    dirPackIdKey(id, kDirKindBackRef, &keyLength, key);
    StatusCode r = deleteCounted(file, table, dirCompareIdKey, key, keyLength, dirCompareIdKey, kDirKindBackRef);
    // A missing back reference counts as deleted, which lets an interrupted removal be run again.
    return r == kDirNotFound ? 0 : r;
}

// Reads the back reference at a zero-based index and hands out its id, which stays 0 on failure.
// counts must match the table as it is now, because the position is worked out from it.
StatusCode dirPackBackRef(EntryId* id, uint32_t index, const DirCounts* counts, TdbFile file, TdbTable table) {
    if (!id || !counts) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    *id = 0;
    uint8_t rec[kDirBackRefSize + 1];
    uint16_t len = 0;
    // Back references follow the parts and the members: in a list with 4 members, index 0 is at 2
    // + 4 + 0 + 1 = 7.
    StatusCode r = tdbReadRecord(file, table, partsOf(counts->type) + counts->members + index + 1, sizeof rec, &len, rec);
    if (r) return r;
    if (len != kDirBackRefSize || rec[0] != kDirKindBackRef)
        return logErrorAt(kSrc, __LINE__)(kTdbMalformed, "back reference %u", index);
    *id = leGetU32(rec + 1);
    return 0;
}

// Runs the callback on every table that holds the entry: first the lists named by its back
// references, then the root table of its book. file and table are those of the entry itself. a is
// not checked, as dirCopyDeleteCallback makes no use of it.
StatusCode dirCopyEntries(const DirectoryEntry* a, const DirectoryEntry* b, DirCopyFn callback, TdbFile file,
                          TdbTable table) {
    if (!b || !callback || !file || !table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirCounts c;
    StatusCode r = dirReadCounts(file, table, &c);
    if (r) return r;
    const uint32_t total = c.backRefs;
    for (uint32_t i = 0; i < total; ++i) {
        // A list that holds itself is changed through its own table, so the
        // counts are read again before each step.
        r = dirReadCounts(file, table, &c);
        if (r) return r;
        // total was taken before the first callback, so the index may now lie past the end of a
        // shrunken table.
        if (i >= c.backRefs) break;
        EntryId ref = 0;
        r = dirPackBackRef(&ref, i, &c, file, table);
        if (r) return r;
        // The list's own table is already open as file and table, so it is passed on directly
        // instead of being opened through dirOpenRef.
        if (ref == b->id) {
            r = callback(file, table, a, b);
            if (r) return r;
            continue;
        }
        TdbFile rf = nullptr;
        TdbTable rt = nullptr;
        r = dirOpenRef(ref, &rf, &rt);
        if (r) return r;
        r = callback(rf, rt, a, b);
        // The table is released even when the callback failed; the callback's error is reported
        // ahead of one from the release.
        StatusCode c2 = dirReleaseRecord(rf, rt);
        if (r) return r;
        if (c2) return c2;
    }
    const dirint::State& s = dirint::st();
    // Both public files lead to the root in pubMain; any other file is taken as the private book.
    // The root comes last, so an error in one of the lists leaves it unchanged.
    const bool pub = file == s.pubMain || file == s.pubSecond;
    return callback(pub ? s.pubMain : s.privMain, pub ? s.pubRoot : s.privRoot, a, b);
}

// Callback for dirCopyEntries: a table that no longer holds the name is no error, so the walk goes
// on.
StatusCode dirCopyDeleteCallback(TdbFile file, TdbTable table, const DirectoryEntry*, const DirectoryEntry* b) {
    if (!b) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = dirDeleteNameRef(b->name, file, table);
    return r == kDirNotFound ? 0 : r;
}

// Replaces the member record named like b with one packed from a. Here b must be present: a failed
// search returns its status and nothing is changed.
StatusCode dirInsertMemberRaw(TdbFile file, TdbTable table, const DirectoryEntry* a, const DirectoryEntry* b) {
    if (!a || !b) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    uint8_t key[kDirNameKeySize];
    uint16_t keyLength = 0;
    dirPackNameKey(b->name, kDirKindMember, &keyLength, key);
    // Kept for the way back: the old record is deleted before the new one is packed and inserted,
    // and either step may fail.
    uint8_t old[kDirRecordMax];
    uint16_t oldLength = 0;
    StatusCode r = tdbFindByKey(file, table, dirCompareNameKey, key, keyLength, sizeof old, &oldLength, old);
    if (!r) r = dirDeleteNameRef(b->name, file, table);
    if (r) return r;
    uint8_t rec[kDirRecordMax];
    uint16_t len = 0;
    uint8_t newKey[kDirNameKeySize];
    uint16_t newKeyLength = 0;
    dirPackNameKey(a->name, kDirKindMember, &newKeyLength, newKey);
    r = dirPackEntry(false, &len, a, rec);
    if (!r)
        r = insertCounted(file, table, dirCompareMemberKey, rec, len, dirCompareNameKey, newKey, newKeyLength,
                          kDirKindMember);
    // The old record goes back when the new one cannot take its place.
    if (r) insertCounted(file, table, dirCompareMemberKey, old, oldLength, dirCompareNameKey, key, keyLength, kDirKindMember);
    return r;
}

// With deleteMembers, each member's record goes right after the back
// reference it holds: a failure between two members leaves every
// remaining record with its counterpart.
StatusCode dirDeleteItemRecords(EntryId id, bool deleteMembers, TdbFile file, TdbTable table) {
    if (!file || !table) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirCounts c;
    StatusCode r = dirReadCounts(file, table, &c);
    if (r) return r;
    // Taken once, because the member count falls with each pass when deleteMembers is set.
    const uint32_t total = c.members;
    for (uint32_t i = 0; i < total; ++i) {
        // Deleting a record moves the next one up, so with deleteMembers three members are read at
        // 3, 3, 3; without it at 3, 4, 5.
        const uint32_t pos = kFirstMember + (deleteMembers ? 0 : i);
        uint8_t rec[kDirRecordMax];
        uint16_t len = 0;
        r = tdbReadRecord(file, table, pos, sizeof rec, &len, rec);
        if (r) return r;
        // One kind byte and a four-byte id are the least a member record can have.
        if (len < 5 || rec[0] != kDirKindMember) return logErrorAt(kSrc, __LINE__)(kTdbMalformed, "member %u", i);
        const EntryId member = leGetU32(rec + 1);
        // For a special id no table is opened and no back reference removed, but its member record
        // is still deleted below.
        if (!dirIsSpecialId(member)) {
            if (member == id) {  // a list holding itself
                // Back references lie behind the members, so removing one from this same table
                // leaves the member positions as they are.
                r = dirDeleteIdRef(id, file, table);
            } else {
                TdbFile mf = nullptr;
                TdbTable mt = nullptr;
                r = dirOpenRef(member, &mf, &mt);
                if (!r) {
                    r = dirDeleteIdRef(id, mf, mt);
                    StatusCode c2 = dirReleaseRecord(mf, mt);
                    if (!r) r = c2;
                }
            }
            if (r) return r;
        }
        if (!deleteMembers) continue;
        // The member keeps its back reference while its record stays.
        auto restore = [&] {
            if (dirIsSpecialId(member)) return;
            TdbFile mf = nullptr;
            TdbTable mt = nullptr;
            if (member == id) {
                dirInsertIdRef(id, file, table);
            } else if (dirOpenRef(member, &mf, &mt) == 0) {
                dirInsertIdRef(id, mf, mt);
                dirReleaseRecord(mf, mt);
            }
        };
        r = tdbDeleteRecord(file, table, kFirstMember);
        if (r) {
            restore();
            return r;
        }
        r = dirAdjustCount(false, kDirKindMember, file, table);
        if (r) {
            // The record goes back to the position it was read from, before the back reference is
            // restored.
            tdbInsertRecordAt(file, table, kFirstMember, rec, len);
            restore();
            return r;
        }
    }
    return 0;
}
