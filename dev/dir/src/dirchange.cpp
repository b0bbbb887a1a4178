// Changes to the address books: adding names, lists and aliases, linking
// and unlinking members, retargeting aliases, rewriting and deleting
// entries, and purging one owner's entries.  Every change keeps member
// records, back references and counts consistent, flushes when flush-always
// is on and, while the journal is on, writes its QVD record.

#include <cstring>

#include "deroz.h"
#include "dir.h"
#include "dirint.h"
#include "log.h"

namespace {

// A link inside one book is kept on both sides: the container's table gets a member record and the
// member's table a back reference, while a root index in each book finds entries by name. The
// calls check their arguments, open the tables, change and release them, then flush and journal,
// and several undo earlier steps when a later one fails. dirAddAlias and dirRetargetAlias are
// built from the simpler calls with the journal paused, so that each success yields one record.
// All handles come from the state that dirOpen fills, so the books must be open.
const char kSrc[] = "\\dev\\dir\\src\\dirchange.cpp";

// Member index 0 is record 3 of an entry's table and index 4 is record 7; the records before that
// are not members.
constexpr uint32_t kFirstMember = 3;

// A copy of handles from the shared state. It owns none of them, and a handle is null when its
// file is not open.
struct Book {
    TdbFile main = nullptr, second = nullptr;
    TdbTable root = nullptr;
    bool pub = false;
};

Book bookOf(bool pub) {
    const dirint::State& s = dirint::st();
    Book b;
    b.pub = pub;
    b.main = pub ? s.pubMain : s.privMain;
    b.second = pub ? s.pubSecond : s.privSecond;
    b.root = pub ? s.pubRoot : s.privRoot;
    return b;
}

// Special ids are ruled out even when the public bit is set, so the bit alone proves nothing.
bool isPublic(EntryId id) { return (id & kDirPublicBit) != 0 && !dirIsSpecialId(id); }

bool isAlias(uint8_t type) { return type == kDirTypeNameAlias || type == kDirTypeListAlias; }

// Flushes both files of a book when flush-always is on (or when forced).
StatusCode flushBook(bool pub, bool force = false) {
    if (!force && !dirFlushAlways()) return 0;
    Book b = bookOf(pub);
    // The second file is flushed even when the main file's flush fails, and the main file's error
    // is then the one returned.
    StatusCode r = b.main ? tdbFlush(b.main) : 0;
    StatusCode r2 = b.second ? tdbFlush(b.second) : 0;
    return r ? r : r2;
}

void keep(StatusCode* first, StatusCode s) {
    if (!*first && s) *first = s;
}

bool nameHasAt(const PStrByte* name) {
    for (size_t i = 1; i <= name[0]; ++i)
        if (name[i] == '@') return true;
    return false;
}

// The member record at an index, as stored (no resolution): id, type, name
// and owner byte.
StatusCode readRawMember(TdbFile file, TdbTable table, uint32_t index, DirectoryEntry* out) {
    // Byte 0 is the kind, bytes 1 to 4 the id, 5 the type, 6 the name length, then come the name
    // and an optional owner byte. A three-letter name fills bytes 7 to 9 and its owner is byte 10;
    // a record of just 10 bytes has no owner and reads as 0.
    uint8_t rec[kDirRecordMax];
    uint16_t len = 0;
    *out = DirectoryEntry{};
    StatusCode r = tdbReadRecord(file, table, kFirstMember + index, sizeof rec, &len, rec);
    if (r) return r;
    // The stored name length must fit inside the record, or the copy below would take bytes that
    // were never read.
    if (len < 7 || rec[0] != kDirKindMember || size_t(rec[6]) + 7 > len)
        return logErrorAt(kSrc, __LINE__)(kTdbMalformed, "member record %u", index);
    out->id = leGetU32(rec + 1);
    out->type = rec[5];
    // An overlong name is cut for the caller, but the owner byte is still located by the stored
    // length.
    size_t n = rec[6] > kDirNameMax ? kDirNameMax : rec[6];
    out->name[0] = static_cast<PStrByte>(n);
    std::memcpy(out->name + 1, rec + 7, n);
    size_t ownerAt = 7 + size_t(rec[6]);
    out->owner = ownerAt < len ? rec[ownerAt] : 0;
    out->bookFlag = isPublic(out->id) ? 1 : 0;
    return 0;
}

// A name's address (or its name when it has none) through the network check.
StatusCode checkItemAddress(const DirectoryItem* item, bool lenient) {
    const PStrByte* text = item->address[0] ? item->address : item->name;
    StatusCode r = dirint::checkName(text);
    if (!r) return 0;
    // The caller sees a bad argument from the check as a bad network name. The lenient test below
    // still goes by the original code.
    StatusCode shown = r == kDirBadArgument ? kDirBadNetworkName : r;
    if (lenient && !mtlIsMessageError(r)) return 0;  // the network, not this name
    return logErrorAt(kSrc, __LINE__)(shown, "address check (%u)", r);
}

StatusCode journalNeedsOn(StatusCode r) { return r ? logErrorAt(kSrc, __LINE__)(r, "journal record") : 0; }

// The journal switched off for the internal steps of one operation.
struct JournalPause {
    // The earlier setting is saved and not assumed to be on, so a pause inside another leaves the
    // journal off. After an early restore the destructor just sets the same value again.
    bool was = dirint::journalOn();
    JournalPause() { dirint::setJournalOn(false); }
    ~JournalPause() { dirint::setJournalOn(was); }
    void restore() { dirint::setJournalOn(was); }
};

// Puts a referring record back under b's place (a the old record, b the
// new one); a referrer not reached by the change is left alone.
StatusCode restoreMember(TdbFile file, TdbTable table, const DirectoryEntry* a, const DirectoryEntry* b) {
    uint8_t key[kDirNameKeySize];
    uint16_t keyLength = 0;
    uint32_t pos = 0;
    // Looks up the new name and then compares the id, since a record found by that name may belong
    // to another entry. A miss returns 0, so one referrer does not turn the rollback into an
    // error.
    dirPackNameKey(b->name, kDirKindMember, &keyLength, key);
    if (tdbFindKeyPosition(file, table, dirCompareNameKey, key, keyLength, &pos) != 0) return 0;
    uint8_t rec[kDirRecordMax];
    uint16_t len = 0;
    if (tdbReadRecord(file, table, pos, sizeof rec, &len, rec) != 0 || len < 5 || leGetU32(rec + 1) != b->id) return 0;
    dirInsertMemberRaw(file, table, a, b);
    return 0;
}

}  // namespace

StatusCode dirCheckNoAt(const DirectoryItem* item) {
    if (!item) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // The rule holds only where the platform code is 0; elsewhere a name may contain the sign.
    if (mtlGetPlatformCode() == 0 && nameHasAt(item->name))
        return logErrorAt(kSrc, __LINE__)(kDirAtRefused, "name holds \"@\"");
    return 0;
}

// Works in an order that can be undone: check that the name is free, create the table, write the
// parts, add the index record, close, flush. The table number plus the book and file bits becomes
// the id, so table 5 in the public main file is 5 | kDirPublicBit | kDirMainFileBit.
StatusCode dirInsertItem(const DirectoryItem* item, EntryId* outId) {
    if (!item || !outId) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    *outId = 0;
    if (!dirIsOpen()) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "books not open");
    if (!item->name[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "entry without a name");
    const bool pub = item->bookFlag == 1;
    Book b = bookOf(pub);
    const BookHeader* header = dirBookHeader(pub ? kDirBookPublic : kDirBookPrivate);

    DirectoryEntry found;
    // Not found is the answer wanted here. A duplicate or a failed search returns before anything
    // has been created.
    StatusCode r = dirFindByName(item->name, b.main, b.root, &found);
    if (r == 0) return kDirPresent;
    if (r != kDirNotFound) return r;

    TdbFile file = nullptr;
    uint8_t flags = 0;
    EntryId bits = pub ? kDirPublicBit : 0;
    switch (item->type) {
    case kDirTypeName: case kDirTypeNameAlias: case kDirTypeListAlias:
        file = b.second;
        // option[1] of the book header picks the kind of table: 1 to 127 asks for a sequential
        // one, 0 and values from 128 up do not.
        if (header->option[1] >= 1 && header->option[1] <= 127) flags = kTdbTableSequential;
        break;
    case kDirTypeList: case kDirTypeRoot:
        file = b.main;
        bits |= kDirMainFileBit;
        break;
    default: return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "entry type %u", item->type);
    }
    TdbTable table = nullptr;
    uint32_t number = 0;
    r = tdbCreateTableEx(file, &table, &number, flags);
    if (r) {
        // A failed creation may still hand back a table, which has to be removed as well.
        if (table) tdbDeleteTable(file, table);
        return r;
    }
    const EntryId id = number | bits;
    bool indexed = false;
    // The index record is added only after the parts are appended and written, so the root does
    // not name a half-written entry.
    r = dirAppendEmptyParts(file, table, item->type);
    if (!r) r = dirWriteEntryParts(item, file, table, 0, 0);
    if (!r) {
        r = dirInsertRefRecord(item, id, b.main, b.root);
        indexed = r == 0;
    }
    if (!r) {
        r = tdbCloseTable(file, table);
        table = nullptr;  // the handle is gone even when closing failed
    }
    if (!r) r = flushBook(pub);
    if (r) {
        // Nothing of a failed creation stays: neither its index record nor its table.
        if (indexed) dirDeleteNameRef(item->name, b.main, b.root);
        // Deletion needs a handle, so a table that was already closed is opened again by its
        // number.
        if (!table) tdbOpenTable(file, number, &table, 0);
        if (table) tdbDeleteTable(file, table);
        flushBook(pub);
        return r;
    }
    *outId = id;
    // Aliases are left to dirAddAlias, which journals them once the target is linked. If
    // journalling fails the error is returned, but the entry stays and outId is already set.
    if (dirint::journalOn() && !isAlias(item->type)) return journalNeedsOn(dirint::journalItem(item));
    return 0;
}

StatusCode dirAddName(const DirectoryItem* item, EntryId* outId) {
    if (outId) *outId = 0;
    if (!item || !outId) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    if (item->type != kDirTypeName) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "type %u", item->type);
    // Both checks come before the insert, so a refused name leaves the books unchanged.
    StatusCode r = checkItemAddress(item, false);
    if (!r) r = dirCheckNoAt(item);
    return r ? r : dirInsertItem(item, outId);
}

StatusCode dirAddNameLenient(const DirectoryItem* item, EntryId* outId) {
    if (outId) *outId = 0;
    if (!item || !outId) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    if (item->type != kDirTypeName) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "type %u", item->type);
    // The one difference from dirAddName: a check that fails with something other than a message
    // error lets the name in.
    StatusCode r = checkItemAddress(item, true);
    if (!r) r = dirCheckNoAt(item);
    return r ? r : dirInsertItem(item, outId);
}

StatusCode dirAddList(const DirectoryItem* item, EntryId* outId) {
    if (outId) *outId = 0;
    if (!item || !outId) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    if (item->type != kDirTypeList) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "type %u", item->type);
    StatusCode r = dirCheckNoAt(item);
    return r ? r : dirInsertItem(item, outId);
}

// A private container may hold a public member, but not the reverse. Such a cross-book link stores
// only a member record under kDirPublicNameRef and leaves the public entry untouched; within one
// book the member also gets a back reference to the container.
StatusCode dirLinkEntry(EntryId container, EntryId member) {
    if (dirIsSpecialId(container) || dirIsSpecialId(member) || dirIsRootId(container) || dirIsRootId(member))
        return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "link %08X to %08X", member, container);
    if (isPublic(container) && !isPublic(member))
        return logErrorAt(kSrc, __LINE__)(kDirCrossBook, "public entry given a private member");
    const bool cross = !isPublic(container) && isPublic(member);

    TdbFile mf = nullptr, cf = nullptr;
    TdbTable mt = nullptr, ct = nullptr;
    DirectoryItem item;
    StatusCode r = dirOpenRef(member, &mf, &mt);
    if (r) return r;
    r = dirReadEntryParts(&item, mf, mt);
    bool addedBack = false;
    if (!r && !cross) {
        uint8_t key[kDirBackRefSize];
        uint16_t keyLength = 0;
        uint32_t pos = 0;
        dirPackIdKey(container, kDirKindBackRef, &keyLength, key);
        // Remembers whether the back reference is new. One that was there before belongs to an
        // earlier link and must survive if this link fails.
        addedBack = tdbFindKeyPosition(mf, mt, dirCompareIdKey, key, keyLength, &pos) == kDirNotFound;
        // A list holding itself gets its back reference through the same table.
        r = dirInsertIdRef(container, mf, mt);
    }
    if (r) {
        dirReleaseRecord(mf, mt);
        return r;
    }
    // An entry linked to itself shares the table that is already open, which is then released only
    // once below.
    if (member == container) {
        cf = mf;
        ct = mt;
    } else {
        r = dirOpenRef(container, &cf, &ct);
    }
    if (!r) r = dirInsertRefRecord(&item, cross ? kDirPublicNameRef : member, cf, ct);
    // A member record that could not be added leaves no back reference behind.
    if (r && addedBack) dirDeleteIdRef(container, mf, mt);
    if (ct != mt) dirReleaseRecord(cf, ct);
    dirReleaseRecord(mf, mt);
    // A cross-book link changes only the private container, and otherwise both tables lie in the
    // same book, so this one flush covers them. It runs after a failure too, because the undo may
    // have written.
    StatusCode f = flushBook(isPublic(container));
    if (r) return r;
    if (f) return f;
    if (dirint::journalOn()) return journalNeedsOn(dirJournalMemberAdd(container, member));
    return 0;
}

StatusCode dirUnlinkEntry(EntryId container, EntryId member) {
    if (dirIsSpecialId(container) || dirIsSpecialId(member) || dirIsRootId(container) || dirIsRootId(member))
        return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "unlink %08X from %08X", member, container);
    if (isPublic(container) && !isPublic(member))
        return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "public entry with a private member");
    const bool cross = !isPublic(container) && isPublic(member);
    TdbFile mf = nullptr, cf = nullptr;
    TdbTable mt = nullptr, ct = nullptr;
    DirectoryItem item, list;
    StatusCode r = dirOpenRef(member, &mf, &mt);
    if (r) return r;
    // The member's stored name is needed because its record in the container is deleted by name,
    // not by id.
    r = dirReadEntryParts(&item, mf, mt);
    bool removedBack = false;
    if (!r && !cross) {
        uint8_t key[kDirBackRefSize];
        uint16_t keyLength = 0;
        uint32_t pos = 0;
        dirPackIdKey(container, kDirKindBackRef, &keyLength, key);
        // Noted before the deletion, so that a later failure puts back only a reference that was
        // really there.
        removedBack = tdbFindKeyPosition(mf, mt, dirCompareIdKey, key, keyLength, &pos) == 0;
        r = dirDeleteIdRef(container, mf, mt);
    }
    if (member == container) {
        cf = mf;
        ct = mt;
    } else if (!r) {
        r = dirOpenRef(container, &cf, &ct);
    }
    if (!r) r = dirDeleteNameRef(item.name, cf, ct);
    // A member record that stays keeps its back reference.
    if (r && removedBack) dirInsertIdRef(container, mf, mt);
    // The journal record needs the container's name, so it is read before the table is released.
    if (!r && dirint::journalOn()) r = dirReadEntryParts(&list, cf, ct);
    if (ct && ct != mt) dirReleaseRecord(cf, ct);
    dirReleaseRecord(mf, mt);
    StatusCode f = flushBook(isPublic(container));
    if (r) return r;
    if (f) return f;
    if (dirint::journalOn()) return journalNeedsOn(dirint::journalChange(item.name, list.name, 8));
    return 0;
}

StatusCode dirAddMember(EntryId list, const PStrByte* name, bool allowUnresolved) {
    if (!name || !name[0] || dirIsSpecialId(list) || dirIsRootId(list))
        return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirectoryItem member;
    // A network member has no entry of its own: its record carries kDirNetworkRef in place of an
    // id, and no back reference is made.
    member.type = kDirTypeNetwork;
    // At most kDirNameMax characters are copied, but the length byte comes along unchanged, so the
    // next line sets it to the cut length.
    std::memcpy(member.name, name, size_t(name[0] > kDirNameMax ? kDirNameMax : name[0]) + 1);
    member.name[0] = name[0] > kDirNameMax ? kDirNameMax : name[0];
    PStrByte address[256] = {};
    // Only the status counts; the address found is not stored. With allowUnresolved a failed
    // lookup does not stop the member from being added.
    if (dirint::lookupName(member.name, address) != 0 && !allowUnresolved)
        return logErrorAt(kSrc, __LINE__)(kDirBadNetworkName, "network member not resolved");
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    DirectoryItem container;
    StatusCode r = dirOpenRef(list, &file, &table);
    if (r) return r;
    r = dirInsertRefRecord(&member, kDirNetworkRef, file, table);
    if (!r && dirint::journalOn()) r = dirReadEntryParts(&container, file, table);
    dirReleaseRecord(file, table);
    StatusCode f = flushBook(isPublic(list));
    if (r) return r;
    if (f) return f;
    // Here 4 goes with an added member, while dirUnlinkEntry and dirDeleteMember pass 8 for a
    // removed one.
    if (dirint::journalOn()) return journalNeedsOn(dirint::journalChange(member.name, container.name, 4));
    return 0;
}

StatusCode dirDeleteMember(EntryId list, const DirectoryEntry* member) {
    if (!member) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // With an id of 0 or kDirNetworkRef there is no entry to unlink, so the record is removed by
    // name alone. dirRetargetAlias sets the id to 0 to get this path for a target that is gone.
    if (member->id != 0 && member->id != kDirNetworkRef) return dirUnlinkEntry(list, member->id);
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    DirectoryItem container;
    StatusCode r = dirOpenRef(list, &file, &table);
    if (r) return r;
    r = dirDeleteNameRef(member->name, file, table);
    if (!r && dirint::journalOn()) r = dirReadEntryParts(&container, file, table);
    dirReleaseRecord(file, table);
    StatusCode f = flushBook(isPublic(list));
    if (r) return r;
    if (f) return f;
    if (dirint::journalOn()) return journalNeedsOn(dirint::journalChange(member->name, container.name, 8));
    return 0;
}

StatusCode dirClearMembers(EntryId list) {
    if (dirIsSpecialId(list) || dirIsRootId(list)) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = 0;
    // The names are lost once the records are deleted, so the journal is written first. If that
    // fails, the list is left as it was.
    if (dirint::journalOn()) {
        EntryHandle h = nullptr;
        DirectoryItem container;
        r = dirReadItem(list, &container);
        if (!r) r = dirOpenEntry(list, &h);
        uint32_t count = 0;
        if (!r) r = dirMemberCount(h, &count);
        for (uint32_t i = 0; !r && i < count; ++i) {
            DirectoryEntry e;
            r = dirGetMemberRef(h, i, &e);
            // A public entry since deleted is skipped by the walks; its
            // record still names it, so its removal is journalled by that name.
            if (r == kDirMemberGone) r = 0;
            if (!r) r = journalNeedsOn(dirint::journalChange(e.name, container.name, 8));
        }
        StatusCode c = dirRelease(h);
        if (!r) r = c;
        if (r) return r;
    }
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    r = dirOpenRef(list, &file, &table);
    if (r) return r;
    DirectoryItem item;
    r = dirReadEntryParts(&item, file, table);
    if (!r) r = dirDeleteItemRecords(list, true, file, table);
    dirReleaseRecord(file, table);
    StatusCode f = flushBook(isPublic(list));
    return r ? r : f;
}

namespace {

// Removes the entry's member record from every entry that refers to it,
// each back reference going with the record it stands for.
StatusCode dropReferences(EntryId id, const DirectoryItem& item, TdbFile file, TdbTable table) {
    // Back references exist only within one book, so a private container's record of a public
    // entry is not reached here. It stays behind, and reading it can then give kDirMemberGone.
    DirCounts c;
    StatusCode r = dirReadCounts(file, table, &c);
    // Each pass takes index 0, because removing a reference brings the next one to the front: with
    // three, index 0 is read three times while the count falls to 2, 1 and 0. guard starts at the
    // first count and ends the loop even if the count does not fall.
    for (uint32_t guard = c.backRefs; !r && c.backRefs > 0 && guard > 0; --guard) {
        EntryId ref = 0;
        r = dirPackBackRef(&ref, 0, &c, file, table);
        if (r) break;
        // An entry that holds itself already has its table open, so that handle is used and not a
        // second one.
        if (ref == id) {
            r = dirDeleteNameRef(item.name, file, table);
        } else {
            TdbFile rf = nullptr;
            TdbTable rt = nullptr;
            r = dirOpenRef(ref, &rf, &rt);
            if (!r) {
                r = dirDeleteNameRef(item.name, rf, rt);
                StatusCode c2 = dirReleaseRecord(rf, rt);
                if (!r) r = c2;
            }
        }
        // A referrer that no longer has the record is not an error; the back reference to it is
        // still removed.
        if (r == kDirNotFound) r = 0;
        if (!r) r = dirDeleteIdRef(ref, file, table);
        if (!r) r = dirReadCounts(file, table, &c);
    }
    return r;
}

}  // namespace

// Works from the outside in: records in referring entries, the entry's own records, its root index
// record, and the table last. The item is read up front because its name is still needed after its
// records are gone.
StatusCode dirDeleteEntry(EntryId id) {
    if (dirIsSpecialId(id) || dirIsRootId(id)) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "delete %08X", id);
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    StatusCode r = dirOpenRef(id, &file, &table);
    if (r) return r;
    DirectoryItem item;
    r = dirReadEntryParts(&item, file, table);
    if (r) {
        dirReleaseRecord(file, table);
        return r;
    }
    DirectoryEntry self;
    dirItemToRecord(&self, &item, id);
    r = dropReferences(id, item, file, table);
    // The entry's own members lose their back references with its records.
    if (!r && item.type != kDirTypeName) r = dirDeleteItemRecords(id, true, file, table);
    Book b = bookOf(isPublic(id));
    if (!r) r = dirCopyDeleteCallback(b.main, b.root, &self, &self);
    if (r) {
        // The table stays while references to it may remain: its number
        // must not go to another entry while member records still name it.
        dirReleaseRecord(file, table);
        flushBook(isPublic(id));
        return r;
    }
    r = dirDropRecord(file, table);
    if (r) {
        dirReleaseRecord(file, table);
        return r;
    }
    r = flushBook(isPublic(id));
    if (r) return r;
    if (dirint::journalOn())
        return journalNeedsOn(
            dirint::journalChange(item.name, item.type == kDirTypeName ? item.address : nullptr, 1));
    return 0;
}

StatusCode dirAddAlias(const DirectoryItem* item, EntryId target, EntryId* outId) {
    if (outId) *outId = 0;
    if (!item || !outId) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    if (!isAlias(item->type)) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "alias type %u", item->type);
    StatusCode r = dirCheckNoAt(item);
    if (r) return r;
    EntryId id = 0;
    // The insert and the link would otherwise journal separately. Paused, they leave it to one
    // record written when the target is already in place.
    JournalPause pause;
    r = dirInsertItem(item, &id);
    if (r) return r;
    r = dirLinkEntry(id, target);
    // Without this, the test on the next line would still see the pause and skip the record.
    pause.restore();
    if (!r && dirint::journalOn()) r = journalNeedsOn(dirJournalEntry(id));
    if (r) {
        // An alias that could not be linked or journalled is taken out again. The result of that
        // deletion is ignored, so the caller gets the first error.
        dirDeleteEntry(id);
        return r;
    }
    *outId = id;
    return 0;
}

StatusCode dirRetargetAlias(EntryId alias, EntryId target) {
    if (dirIsSpecialId(alias) || dirIsRootId(alias)) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    StatusCode r = dirOpenRef(alias, &file, &table);
    if (r) return r;
    DirCounts counts;
    r = dirReadCounts(file, table, &counts);
    DirectoryEntry raw;
    if (!r && counts.members == 0) r = logErrorAt(kSrc, __LINE__)(kDirNotFound, "alias without a target");
    // The raw record shows what the alias stores, while dirReadAliasTarget below gives the
    // resolved target. Both are needed, because a target that is gone cannot be resolved but still
    // has a record to remove.
    if (!r) r = readRawMember(file, table, 0, &raw);
    // Released this early because the calls below open the alias themselves.
    dirReleaseRecord(file, table);
    if (r) return r;
    DirectoryEntry current;
    StatusCode t = dirReadAliasTarget(alias, &current);
    if (t && t != kDirMemberGone) return t;
    {
        JournalPause pause;
        if (t == kDirMemberGone || raw.id == kDirNetworkRef) {
            // A target that no longer exists (or a network name) is removed by its record's name.
            raw.id = 0;
            r = dirDeleteMember(alias, &raw);
        } else {
            r = dirUnlinkEntry(alias, current.id);
        }
        if (r) return r;
        r = dirLinkEntry(alias, target);
        // raw.id is 0 after the removal by name, so only a target that was unlinked by its id is
        // linked again.
        if (r && t == 0 && raw.id != 0) dirLinkEntry(alias, current.id);  // keep the old target
    }
    if (r) return r;
    if (dirint::journalOn()) return journalNeedsOn(dirJournalEntry(alias));
    return 0;
}

// Rewrites in place: id, type and book stay the same, so references by id remain valid. Referring
// records are changed first and the entry's own parts last, and a failed write puts both back.
StatusCode dirRewriteEntry(EntryId id, const DirectoryItem* item, EntryId* outId, bool lenient) {
    if (outId) *outId = 0;
    if (!item || !outId || dirIsSpecialId(id) || dirIsRootId(id))
        return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    const bool pub = isPublic(id);
    if ((item->bookFlag == 1) != pub) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "book flag");
    if (!item->name[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "entry without a name");
    StatusCode r = dirCheckNoAt(item);
    if (!r && item->type == kDirTypeName) r = checkItemAddress(item, lenient);
    if (r) return r;
    TdbFile file = nullptr;
    TdbTable table = nullptr;
    r = dirOpenRef(id, &file, &table);
    if (r) return r;
    DirectoryItem old;
    DirCounts counts;
    r = dirReadEntryParts(&old, file, table);
    if (!r) r = dirReadCounts(file, table, &counts);
    if (!r && old.type != item->type) r = logErrorAt(kSrc, __LINE__)(kDirBadArgument, "type %u for %u", item->type, old.type);
    bool renamed = false, copied = false;
    if (!r) {
        // A byte comparison, so it also catches a change that dirCompareNames treats as equal.
        // Lengths are compared first, so memcmp runs only on names of the same length.
        const bool changed = old.name[0] != item->name[0] || std::memcmp(old.name + 1, item->name + 1, old.name[0]) != 0;
        Book b = bookOf(pub);
        // A new name that compares equal to the old one would find this very entry, so the
        // duplicate check is skipped and the change does not count as a rename.
        if (changed && dirCompareNames(pub ? kDirBookPublic : kDirBookPrivate, old.name, item->name) != 0) {
            DirectoryEntry found;
            StatusCode f = dirFindByName(item->name, b.main, b.root, &found);
            if (f == 0) r = kDirPresent;
            else if (f != kDirNotFound) r = f;
            renamed = true;
        }
        // The owner byte lives in the referring records too (a purge reads
        // the root index's): they are rewritten for it as for a new name.
        if (!r && (changed || old.owner != item->owner)) {
            DirectoryEntry a, bRec;
            dirItemToRecord(&a, item, id);
            dirItemToRecord(&bRec, &old, id);
            // a is the record to put in and bRec the one it replaces; the rollback below swaps the
            // two.
            r = dirCopyEntries(&a, &bRec, dirInsertMemberRaw, file, table);
            copied = true;
        }
    }
    // The counts are written along with the parts, so the current ones are passed in; zeros would
    // suit only a new entry.
    if (!r) r = dirWriteEntryParts(item, file, table, counts.members, counts.backRefs);
    if (r && copied) {
        // The referring records go back to the old name and owner.
        DirectoryEntry a, bRec;
        dirItemToRecord(&a, &old, id);
        dirItemToRecord(&bRec, item, id);
        dirCopyEntries(&a, &bRec, restoreMember, file, table);
        dirWriteEntryParts(&old, file, table, counts.members, counts.backRefs);
    }
    dirReleaseRecord(file, table);
    // Forced, so a rewrite is flushed even when flush-always is off.
    StatusCode f = flushBook(pub, true);
    if (r) return r;
    if (f) return f;
    *outId = id;
    if (dirint::journalOn() && !isAlias(item->type)) {
        DirectoryItem rec = *item;
        // The data is journalled under the old name and a rename follows: changing "Ann" to "Bea"
        // writes the new data as Ann, then a change 2 from Ann to Bea.
        std::memcpy(rec.name, old.name, size_t(old.name[0]) + 1);
        r = dirint::journalItem(&rec);
        if (!r && renamed) r = dirint::journalChange(old.name, item->name, 2);
        return journalNeedsOn(r);
    }
    return 0;
}

StatusCode dirReplaceEntry(EntryId id, const DirectoryItem* item, EntryId* outId) {
    return dirRewriteEntry(id, item, outId, false);
}

// Differs from dirReplaceEntry only in the lenient address check.
StatusCode dirReplaceEntryFlag(EntryId id, const DirectoryItem* item, EntryId* outId) {
    return dirRewriteEntry(id, item, outId, true);
}

StatusCode dirPurgeOwner(uint8_t book, uint8_t ownerClass, const uint8_t* cancel) {
    if (book != kDirBookPrivate && book != kDirBookPublic) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    const bool pub = book == kDirBookPublic;
    EntryHandle root = nullptr;
    StatusCode r = dirOpenEntry(pub ? kDirPublicRoot : kDirPrivateRoot, &root);
    if (r) return r;
    DirHandleData d;
    r = dirLoadHandle(root, &d);
    Book b = bookOf(pub);
    // Runs from the last record down, because deleting an entry takes its record out of the root
    // and shifts the ones after it. With 3 members it visits 2, 1 and 0.
    for (uint32_t i = d.memberCount; !r && i-- > 0;) {
        DirectoryEntry e;
        r = readRawMember(b.main, b.root, i, &e);
        if (r) break;
        // Below 192 only the upper four bits give the class, so 0x35 counts as 0x30. From 192 up
        // the whole byte is compared, so 0xC5 stays 0xC5.
        uint8_t owner = e.owner < 192 ? static_cast<uint8_t>(e.owner & 0xF0) : e.owner;
        if (owner == ownerClass && !dirIsSpecialId(e.id)) r = dirDeleteEntry(e.id);
        // The flag is read after each record, so a purge can stop partway, and entries already
        // deleted stay deleted.
        if (!r && cancel && *cancel) r = logErrorAt(kSrc, __LINE__)(kDirCancelled, "purge cancelled");
    }
    StatusCode c = dirRelease(root);
    keep(&r, c);
    return r;
}
