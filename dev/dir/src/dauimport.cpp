// QVD import into the address book.  Records may name entries that a later
// record defines, so the file is read three times: a scan pass keeps every
// selected list and alias record in a temporary database; the names pass
// adds the N records; the main pass applies lists, aliases and the change
// records, creating a list or alias that is named before its own record
// from what the scan kept.  Lists created that way are noted as
// placeholders; those whose own record never came are deleted at the end.

#include <cstdio>
#include <cstring>
#include <string>

#include "dau.h"
#include "dauint.h"
#include "intl.h"
#include "log.h"
#include "tdb.h"

namespace {

const char kSrc[] = "\\dev\\dir\\src\\dauimport.cpp";

// Aliases of aliases are created ahead one inside the other; a chain this
// deep (or a ring of aliases naming each other) is refused.
constexpr int kAliasDepthMax = 16;

// A null handle means that part was not opened. closeTempDb tests them one by one, so it can also
// clean up after dauOpenTempDb stopped halfway.
struct TempDb {
    TdbFile file = nullptr;
    TdbTable scan = nullptr;
    TdbTable placeholders = nullptr;
};

// The import in progress (one at a time).
TempDb* gDb = nullptr;

DauOptions& st() { return dauState(); }
bool privateBook() { return st().options & kDauPrivate; }
// A private import looks names up in the private book alone. The public book is tried separately
// by addAlias and dauAddListMember, after the records of the file itself, so a definition in the
// file wins over a public entry of the same name.
uint8_t lookupBooks() { return privateBook() ? kDirBookPrivate : kDirBookPublic; }
// Stored in new items and compared with the flag of existing entries by sameKind: 0 is the private
// book, 1 the public one.
uint32_t itemBookFlag() { return privateBook() ? 0 : 1; }
bool skipExisting() { return st().options & kDauSkipExisting; }

// Copies a length-prefixed string and cuts it to max characters; a null source gives an empty
// string. The destination needs max + 1 bytes, and bytes behind the copied text keep their old
// content.
void copyName(PStrByte* to, const PStrByte* from, size_t max) {
    const size_t n = from ? (from[0] > max ? max : from[0]) : 0;
    to[0] = static_cast<PStrByte>(n);
    if (n) std::memcpy(to + 1, from + 1, n);
}

// ---- the temporary database --------------------------------------------------------------------

void packPending(const DauPending& p, uint8_t out[kDauPendingSize]) {
    // Byte 0 is the type, bytes 1 to 101 the name with its length byte, bytes 102 to 202 the
    // target: 1 + 101 + 101 = 203. Clearing first gives the unused tail of both strings a fixed
    // value.
    std::memset(out, 0, kDauPendingSize);
    out[0] = p.type;
    copyName(out + 1, p.name, kDirNameMax);
    copyName(out + 102, p.target, kDirNameMax);
}

void unpackPending(const uint8_t* in, uint16_t length, DauPending* p) {
    *p = DauPending{};
    // A record that is too short leaves the result empty with type 0, and the caller gets no error
    // for it.
    if (length < kDauPendingSize) return;
    p->type = in[0];
    copyName(p->name, in + 1, kDirNameMax);
    copyName(p->target, in + 102, kDirNameMax);
}

// Orders both tables by name alone, so type and target take no part in the key. A search key
// therefore needs just its name filled in, and a list and an alias with the same name collide.
int16_t comparePending(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record) {
    if (keyLength < 2 || recordLength < 2) return keyLength < recordLength ? -1 : keyLength > recordLength ? 1 : 0;
    const uint8_t* a = static_cast<const uint8_t*>(key) + 1;
    const uint8_t* b = static_cast<const uint8_t*>(record) + 1;
    // packPending writes no length above 100, so a larger one is not a record of ours; the strings
    // are not compared, which keeps intlCompareP from reading beyond the field.
    if (a[0] > kDirNameMax || b[0] > kDirNameMax) return 1;
    const int c = intlCompareP(a, b);
    return static_cast<int16_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
}

}  // namespace

// Needs an import in progress, because the file handle comes from gDb. A name that is already in
// the table counts as success, so a file that defines a name twice does not stop the scan.
StatusCode dauTempInsert(TdbTable table, const DauPending& p, bool wrapNoReuse) {
    if (!gDb || !table) return kDirBadArgument;
    uint8_t record[kDauPendingSize];
    packPending(p, record);
    // dauQvdImport switches no-reuse on for the whole import. A caller that passes true has it
    // lifted for this one insert and set again afterwards, so true is right only while the import
    // has it on.
    if (wrapNoReuse) tdbSetNoReuse(0);
    StatusCode r = tdbInsertByKey(gDb->file, table, comparePending, record, kDauPendingSize);
    if (wrapNoReuse) tdbSetNoReuse(1);
    return r == kTdbKeyExists ? 0 : r;
}

// Looks a name up in either table. Type and target of the key stay empty, as comparePending
// ignores them. out may be null when only the presence of the name matters.
StatusCode dauTempFind(TdbTable table, const PStrByte* name, DauPending* out) {
    if (!gDb || !table || !name) return kDirNotFound;
    DauPending key;
    copyName(key.name, name, kDirNameMax);
    uint8_t record[kDauPendingSize], found[kDauPendingSize];
    packPending(key, record);
    uint16_t length = 0;
    StatusCode r = tdbFindByKey(gDb->file, table, comparePending, record, kDauPendingSize, sizeof found, &length, found);
    if (r) return r;
    if (out) unpackPending(found, length, out);
    return 0;
}

// Record `position` (from 1) of a table.
StatusCode dauTempRead(TdbTable table, uint32_t position, DauPending* out) {
    if (!gDb || !table) return kDirNotFound;
    uint8_t record[kDauPendingSize];
    uint16_t length = 0;
    StatusCode r = tdbReadRecord(gDb->file, table, position, sizeof record, &length, record);
    if (!r) unpackPending(record, length, out);
    return r;
}

StatusCode dauTempDelete(TdbTable table, const PStrByte* name) {
    if (!gDb || !table || !name) return kDirNotFound;
    DauPending key;
    copyName(key.name, name, kDirNameMax);
    uint8_t record[kDauPendingSize];
    packPending(key, record);
    return tdbDeleteByKey(gDb->file, table, comparePending, record, kDauPendingSize);
}

namespace {

// True when neither replace, skip nor confirm is set. Options 32 and 33 give true, 34 (32 + 2)
// gives false. dauQvdImport and placeholderAdd both rely on this one test, so that the switch is
// lifted only where it was set.
bool noReuseOn() { return !(st().options & (kDauReplace | kDauSkipExisting | kDauConfirm)); }

void placeholderAdd(const PStrByte* name) {
    DauPending p;
    p.type = kDirTypeList;
    copyName(p.name, name, kDirNameMax);
    if (gDb) dauTempInsert(gDb->placeholders, p, noReuseOn());
}

// Takes a name out of the placeholder table; true when it was there.
bool placeholderTake(const PStrByte* name) { return gDb && dauTempDelete(gDb->placeholders, name) == 0; }

// ---- record reading -----------------------------------------------------------------------------

struct Reader {
    // The token and its kind always describe the last read; skipRest looks at kind to tell whether
    // the record has been read to its end.
    DauQvdInput* in;
    PStrByte token[256] = {};
    uint8_t kind = 0;
    // Reads the next token; false at the end of the file.
    bool next() { return dauQvdToken(in, token, &kind) == 0; }
    // Skips what is left of the record (nothing when the token read last ended it).
    void skipRest() {
        // Skipping after an end-of-record token would swallow the whole next record.
        if (kind != kQvdTokenEndRecord && kind != kQvdTokenEndFile) dauQvdSkipRecord(in);
        // Marks the record as finished, so that a second call before the next read does nothing.
        kind = kQvdTokenEndRecord;
    }
    bool word() const { return kind == kQvdTokenWord; }
    bool separator() const { return kind == kQvdTokenSeparator; }
};

// The scan pass keeps change records only when every kind is selected.
bool skippedBySelection(uint8_t kind, uint16_t sel) {
    // Bits 1, 2 and 4 select names, aliases and lists, and the two member records go with the
    // lists. With selection 5, for example, N and L records pass while A records are skipped.
    if ((kind == kQvdDelete || kind == kQvdRename) && (sel & 7) != 7) return true;
    if (kind == kQvdName && !(sel & 1)) return true;
    if (kind == kQvdAlias && !(sel & 2)) return true;
    if ((kind == kQvdList || kind == kQvdAddMember || kind == kQvdRemoveMember) && !(sel & 4)) return true;
    return false;
}

// Answers true at once unless option 0x08 is set. dauApplyRecords asks for names, lists, aliases,
// renames and deletes; the records that add or remove a single member are applied without a
// question.
bool confirm(uint8_t recordKind, const PStrByte* name) {
    if (!(st().options & kDauConfirm)) return true;
    std::string what;
    switch (recordKind) {
    case kQvdName: what = std::string(dauKeyword(2)) + " " + dauKeyword(4) + " "; break;
    case kQvdList: what = std::string(dauKeyword(2)) + " " + dauKeyword(5) + " "; break;
    case kQvdAlias: what = std::string(dauKeyword(2)) + " " + dauKeyword(7) + " "; break;
    case kQvdRename: what = std::string(dauKeyword(0)) + " "; break;
    case kQvdDelete: what = std::string(dauKeyword(1)) + " "; break;
    default: break;
    }
    // The question shows at most the first 20 characters of the name; the name that is applied is
    // not shortened by this.
    std::string n(reinterpret_cast<const char*>(name + 1), name[0] > 20 ? 20 : name[0]);
    return dauConfirm(("\n" + what + n + ", " + dauKeyword(3)).c_str());
}

// Both apply passes meet the same unreadable records. The names pass calls this with false for
// them, so that message and failure count come once, from the main pass.
void bad(bool report) {
    if (!report) return;
    dauMessage(kDirBadArgument, dauError(44), nullptr, nullptr);
    ++st().failures;
}

// ---- appliers ------------------------------------------------------------------------------------------

DirectoryItem newItem(uint8_t type, const PStrByte* name) {
    // Owner byte and book flag come from the import's state. Description and address are left for
    // the caller to fill in.
    DirectoryItem item;
    item.type = type;
    item.owner = st().owner;
    item.bookFlag = itemBookFlag();
    copyName(item.name, name, kDirNameMax);
    return item;
}

// Tells whether an existing entry may be overwritten by a record of the given type. The two alias
// types count as one, because an A record does not say which it is: that follows from its target,
// which may have changed since the entry was made. The book must be the same.
bool sameKind(const DirectoryEntry& e, uint8_t type, uint32_t bookFlag) {
    const bool aliasA = e.type == kDirTypeNameAlias || e.type == kDirTypeListAlias;
    const bool aliasB = type == kDirTypeNameAlias || type == kDirTypeListAlias;
    return (e.type == type || (aliasA && aliasB)) && e.bookFlag == bookFlag;
}

StatusCode addAlias(DirectoryItem* item, const PStrByte* target, EntryId* id, int depth);

StatusCode aliasTo(DirectoryItem* item, const DirectoryEntry* target, EntryId* id) {
    // The alias type follows the target, whatever the caller put in the item: a name or name alias
    // gives a name alias, anything else a list alias.
    item->type = (target->type == kDirTypeName || target->type == kDirTypeNameAlias) ? kDirTypeNameAlias
                                                                                      : kDirTypeListAlias;
    StatusCode r = dirAddAlias(item, target->id, id);
    if (r != kDirPresent) return r;
    // An alias created ahead by this import is its own record's to define.
    const bool ahead = placeholderTake(item->name);
    if (skipExisting() && !ahead) return r;
    DirectoryEntry e;
    if ((r = dirLookup(item->name, lookupBooks(), &e))) return r;
    // An existing name or list is not turned into an alias; it stays as it is and the caller gets
    // 140, which reportAlias has a text for.
    if (!sameKind(e, item->type, item->bookFlag)) return kDauUsedOtherwise;
    *id = e.id;
    // The existing alias entry is kept and pointed at the new target, not deleted and added again.
    return dirRetargetAlias(e.id, target->id);
}

StatusCode addAlias(DirectoryItem* item, const PStrByte* target, EntryId* id, int depth) {
    *id = 0;
    // An alias that names itself gets a status of its own, 98, which reportAlias turns into a
    // separate message. Longer rings are caught by the depth test.
    if (intlCompareP(item->name, target) == 0) return 98;
    // The outer call has depth 0 and each nested target adds one, so depth 17 is refused. If A
    // names B and B names A, and neither is in the book, the calls alternate between them until
    // that depth. Entries are made only after the nested call has returned, so the ring leaves
    // nothing behind in the book.
    if (depth > kAliasDepthMax) return logErrorAt(kSrc, __LINE__)(kDirWalkLimit, "alias chain too deep");
    DirectoryEntry e;
    StatusCode r = dirLookup(target, lookupBooks(), &e);
    if (r == 0) return aliasTo(item, &e, id);
    // Only "not found" leads on to the records of the file; any other lookup error is passed up,
    // so that a failing book is not mistaken for a missing target.
    if (r != kDirNotFound) return r;
    DauPending pending;
    if (!gDb || dauTempFind(gDb->scan, target, &pending) != 0) {
        // The file does not define the target either, so a private import may point its alias at
        // an entry of the public book.
        if (privateBook() && dirLookup(target, kDirBookPublic, &e) == 0) return aliasTo(item, &e, id);
        return kDirNotFound;
    }
    if (pending.type == kDirTypeList) {
        // The list is made with its name alone. Description and members are added when the main
        // pass reaches its own record.
        DirectoryItem list = newItem(kDirTypeList, target);
        EntryId listId = 0;
        r = dauAddList(&list, &listId);
        if (r) return r;
        // The note matters when the list's own record comes but is not applied, for example
        // because the user declines it: the name is then still in the table at the end, and the
        // empty list is removed.
        placeholderAdd(target);
        item->type = kDirTypeListAlias;
        r = dirAddAlias(item, listId, id);
        if (r == 0) placeholderTake(item->name);
        return r;
    }
    // The target is an alias of the file: it is made first, then this one
    // points at it.
    DirectoryItem inner = newItem(kDirTypeNameAlias, target);
    // The nested call works out the real type of the inner alias, so the name-alias type given
    // above is provisional. An alias made here is neither reported nor counted. When its own
    // record comes, the entry already exists, and that record is what gets the message and the
    // count.
    EntryId innerId = 0;
    r = addAlias(&inner, pending.target, &innerId, depth + 1);
    if (r && r != kDirPresent) return r;
    if (r == kDirPresent || innerId == 0) {
        // There is no usable id of a new entry, so the existing one is fetched by name.
        if ((r = dirLookup(target, lookupBooks(), &e))) return r;
    } else {
        // Only type and id of the target are used below, so just those two are filled in from the
        // alias that was made.
        DirectoryItem made;
        if ((r = dirReadItem(innerId, &made))) return r;
        e.type = made.type;
        e.id = innerId;
    }
    // The list property travels along a chain. If A names B and B names list L, B becomes a list
    // alias, and so A does too.
    item->type = e.type == kDirTypeListAlias ? kDirTypeListAlias : kDirTypeNameAlias;
    r = dirAddAlias(item, e.id, id);
    if (r != kDirPresent) return r;
    const bool ahead = placeholderTake(item->name);
    if (skipExisting() && !ahead) return r;
    DirectoryEntry self;
    if ((r = dirLookup(item->name, lookupBooks(), &self))) return r;
    if (!sameKind(self, item->type, item->bookFlag)) return kDauUsedOtherwise;
    *id = self.id;
    return dirRetargetAlias(self.id, e.id);
}

// Reports an alias applier's result as every caller does.
StatusCode reportAlias(StatusCode r, DirectoryItem* item, const PStrByte* target) {
    // Hands the status back unchanged after the message. dauApplyRecords turns kDirPresent into
    // success; dauAddListMember links the member only on 0.
    switch (r) {
    case 0: dauMessage(0, dauError(10), item->name, nullptr); break;
    case kDirPresent: dauMessage(r, dauError(12), item->name, nullptr); break;
    case kDauDiskFull: dauMessage(r, dauError(72), item->name, nullptr); break;
    case 98: dauMessage(r, dauError(76), item->name, target); break;
    case kDauUsedOtherwise: dauMessage(r, dauError(78), item->name, nullptr); break;
    default:
        dauMessage(r, dauError(11), item->name, target);
        dauEntryText(r);
        break;
    }
    return r;
}

}  // namespace

StatusCode dauAddName(DirectoryItem* item) {
    EntryId id = 0;
    StatusCode r = dirAddName(item, &id);
    // Whatever is not skip mode replaces, also without option 0x02: with the default options 32 an
    // existing name is overwritten.
    if (r == kDirPresent && !skipExisting()) {
        DirectoryEntry e;
        r = dirLookup(item->name, lookupBooks(), &e);
        // Only a name entry of the same book is replaced. If the name belongs to a list or an
        // alias, that entry stays and the result is 140.
        if (!r) r = sameKind(e, kDirTypeName, item->bookFlag) ? dirReplaceEntry(e.id, item, &id) : kDauUsedOtherwise;
    }
    switch (r) {
    case 0: dauMessage(0, dauError(7), item->name, nullptr); break;
    case kDirPresent:
        dauMessage(r, dauError(9), item->name, nullptr);
        r = 0;  // left as it was, as asked
        break;
    case kDauUsedOtherwise: dauMessage(r, dauError(77), item->name, nullptr); break;
    case kDauDiskFull: dauMessage(r, dauError(72), item->name, nullptr); break;
    default:
        dauMessage(r, dauError(8), item->name, nullptr);
        dauEntryText(r);
        break;
    }
    return r;
}

// Unlike dauAddName, this passes kDirPresent back. The caller must then leave the members alone,
// because the existing list was kept as it was.
StatusCode dauAddList(DirectoryItem* item, EntryId* id) {
    *id = 0;
    StatusCode r = dirAddList(item, id);
    if (r == kDirPresent) {
        // A list created ahead by this import is filled by its own record,
        // whatever the mode; only lists that were there before are kept.
        const bool ahead = placeholderTake(item->name);
        if (!skipExisting() || ahead) {
            DirectoryEntry e;
            r = dirLookup(item->name, lookupBooks(), &e);
            if (!r) r = sameKind(e, kDirTypeList, item->bookFlag) ? dirReplaceEntry(e.id, item, id) : kDauUsedOtherwise;
        }
    }
    switch (r) {
    case 0: dauMessage(0, dauError(13), item->name, nullptr); break;
    case kDirPresent: dauMessage(r, dauError(15), item->name, nullptr); break;
    case kDauDiskFull: dauMessage(r, dauError(72), item->name, nullptr); break;
    case kDauUsedOtherwise: dauMessage(r, dauError(79), item->name, nullptr); break;
    default:
        dauMessage(r, dauError(14), item->name, nullptr);
        dauEntryText(r);
        break;
    }
    return r;
}

StatusCode dauAddAlias(DirectoryItem* item, const PStrByte* target, EntryId* id) {
    return reportAlias(addAlias(item, target, id, 0), item, target);
}

// For a target the caller has already looked up. No message is written here, so reporting the
// result is up to the caller.
StatusCode dauAddAliasTo(DirectoryItem* item, const DirectoryEntry* target, EntryId* id) {
    return aliasTo(item, target, id);
}

// Tries four places for the member, in this order: the book being imported into, the lists and
// aliases kept by the scan, the public book for a private import, and at last the member as plain
// text. The list itself must already exist in the book.
StatusCode dauAddListMember(DirectoryItem* list, const PStrByte* member) {
    DirectoryEntry l, m;
    StatusCode r = dirLookup(list->name, lookupBooks(), &l);
    // An entry of another type is treated as if the list did not exist, which gives message 75.
    if (r == 0 && l.type != kDirTypeList) r = kDirNotFound;
    if (r == 0) {
        r = dirLookup(member, lookupBooks(), &m);
        DauPending pending;
        if (r == 0) {
            r = dirLinkEntry(l.id, m.id);
        } else if (r == kDirNotFound && gDb && dauTempFind(gDb->scan, member, &pending) == 0) {
            if (pending.type == kDirTypeList) {
                DirectoryItem ahead = newItem(kDirTypeList, member);
                EntryId aheadId = 0;
                r = dauAddList(&ahead, &aheadId);
                if (!r) {
                    // Noted only after the list was really made, so that its own record fills it
                    // later, or the end of the import removes it.
                    placeholderAdd(member);
                    r = dirLinkEntry(l.id, aheadId);
                    placeholderTake(list->name);
                }
            } else {
                // The scan table holds no names, so whatever is not a list is an alias. Its target
                // may need creating too, which dauAddAlias takes care of.
                DirectoryItem ahead = newItem(kDirTypeNameAlias, member);
                EntryId aheadId = 0;
                r = dauAddAlias(&ahead, pending.target, &aheadId);
                if (r == 0 && aheadId) r = dirLinkEntry(l.id, aheadId);
            }
        } else if (r == kDirNotFound && privateBook() && dirLookup(member, kDirBookPublic, &m) == 0) {
            r = dirLinkEntry(l.id, m.id);
        } else if (r == kDirNotFound) {
            // Neither book nor file knows the member, so it is stored in the list by its text. Any
            // failure of that is reported as "not found".
            r = dirAddMember(l.id, member, false) ? kDirNotFound : 0;
        }
    }
    switch (r) {
    case 0: dauMessage(0, dauError(16), member, list->name); break;
    case kDirPresent: dauMessage(r, dauError(18), member, list->name); break;
    case kDauDiskFull: dauMessage(r, dauError(73), member, list->name); break;
    case kDirNotFound: dauMessage(r, dauError(75), member, list->name); break;
    default:
        dauMessage(r, dauError(17), member, list->name);
        dauEntryText(r);
        break;
    }
    return r;
}

StatusCode dauDeleteListMember(const PStrByte* member, const PStrByte* list) {
    DirectoryEntry l;
    StatusCode r = dirLookup(list, lookupBooks(), &l);
    if (r == kDirNotFound) {
        dauMessage(r, dauError(58), list, nullptr);
        return r;
    }
    EntryHandle h = nullptr;
    if (!r) r = dirOpenEntry(l.id, &h);
    if (!r) {
        DirectoryEntry key, m;
        // The search key carries just the member's name. Index and reference are read through the
        // open list.
        copyName(key.name, member, kDirNameMax);
        uint32_t index = 0;
        r = dirFindMemberIndex(h, &key, &index);
        if (r == kDirNotFound) {
            dirRelease(h);
            dauMessage(r, dauError(59), member, list);
            return r;
        }
        if (!r) r = dirGetMemberRef(h, index, &m);
        // The handle has done its work once the reference is copied to m. dirDeleteMember takes
        // the list's id, so the list is released first, whether or not the reading worked.
        dirRelease(h);
        if (!r) r = dirDeleteMember(l.id, &m);
    }
    if (r == 0) {
        dauMessage(0, dauError(57), member, list);
    } else {
        dauMessage(r, dauError(60), member, list);
        dauEntryText(r);
    }
    return r;
}

StatusCode dauDeleteName(const PStrByte* name, const PStrByte* address) {
    DirectoryEntry e;
    StatusCode r = dirLookup(name, lookupBooks(), &e);
    // The entry is found by name alone. The address plays no part in the choice; it only appears
    // in the failure message, as an empty string when there is none.
    if (!r) r = dirDeleteEntry(e.id);
    static const PStrByte kNone[1] = {0};
    if (r == 0) {
        dauMessage(0, dauError(5), name, nullptr);
    } else {
        dauMessage(r, dauError(6), name, address ? address : kNone);
        dauEntryText(r);
    }
    return r;
}

StatusCode dauRenameName(const PStrByte* oldName, const PStrByte* newName) {
    DirectoryEntry e;
    DirectoryItem item;
    EntryId id = 0;
    StatusCode r = dirLookup(oldName, lookupBooks(), &e);
    if (!r) r = dirReadItem(e.id, &item);
    if (!r) {
        // The complete item is read and written back to the same entry with just the name changed,
        // so the other fields go back as they were read. A new name over 100 characters is cut.
        copyName(item.name, newName, kDirNameMax);
        r = dirReplaceEntry(e.id, &item, &id);
    }
    if (r == 0) {
        dauMessage(0, dauError(3), oldName, newName);
    } else {
        dauMessage(r, dauError(4), oldName, newName);
        dauEntryText(r);
    }
    return r;
}

StatusCode dauDeleteExisting(const DauPending* pending) {
    DirectoryEntry e;
    StatusCode r = dirLookup(pending->name, lookupBooks(), &e);
    // Deletes whatever entry now has this name; type and target of the pending record are not
    // looked at. This removes the entry from the book, not the row from the temporary table.
    if (!r) r = dirDeleteEntry(e.id);
    if (r == 0) {
        dauMessage(0, dauError(5), pending->name, nullptr);
    } else {
        static const PStrByte kNone[1] = {0};
        dauMessage(r, dauError(6), pending->name, kNone);
        dauEntryText(r);
    }
    return r;
}

// ---- passes ----------------------------------------------------------------------------------------------

StatusCode dauQvdScan(DauQvdInput* input, DauPending* out) {
    // Each call returns one record and starts with a fresh reader. The stream must therefore stand
    // at the start of a record on return, which is why skipRest comes before both returns of 0.
    Reader rd{input};
    const uint16_t sel = st().selection;
    for (;;) {
        *out = DauPending{};
        if (!rd.next()) return kDirEndOfFile;
        if (rd.kind == kQvdTokenEndRecord) continue;
        if (!rd.word()) {
            rd.skipRest();
            continue;
        }
        // The token is length-prefixed, so token[1] is its first character; a record starting with
        // # is a comment.
        if (rd.token[0] && rd.token[1] == '#') {
            rd.skipRest();
            continue;
        }
        const uint8_t kind = dauRecordKind(rd.token);
        if (kind == kQvdUnknown) {
            rd.skipRest();
            continue;
        }
        if (skippedBySelection(kind, sel)) {
            ++st().skipped;
            rd.skipRest();
            continue;
        }
        // Deletes, renames and member changes define no entry that could be created ahead, so the
        // scan has no use for them.
        if (kind != kQvdName && kind != kQvdList && kind != kQvdAlias) {
            rd.skipRest();
            continue;
        }
        if (!rd.next() || !rd.separator()) { rd.skipRest(); continue; }
        if (!rd.next() || !rd.word()) { rd.skipRest(); continue; }
        if (rd.token[0] > kDirNameMax) { rd.skipRest(); continue; }
        copyName(out->name, rd.token, kDirNameMax);
        if (!rd.next() || !rd.separator()) { rd.skipRest(); continue; }
        if (!rd.next()) continue;
        // The second field may be empty. Then this token is already the separator behind it and
        // nothing more is read; otherwise the separator is the next token.
        if (rd.word() && !rd.next()) continue;
        if (!rd.separator()) { rd.skipRest(); continue; }
        if (kind == kQvdList) {
            out->type = kDirTypeList;
            // The members are not kept: a list created ahead starts empty and is filled by the
            // main pass.
            rd.skipRest();
            return 0;
        }
        if (!rd.next() || !rd.word()) { rd.skipRest(); continue; }
        if (kind == kQvdName) {
            out->type = kDirTypeName;
        } else {
            out->type = kDirTypeNameAlias;
            if (rd.token[0] <= kDirNameMax) copyName(out->target, rd.token, kDirNameMax);
        }
        rd.skipRest();
        return 0;
    }
}

namespace {

}  // namespace

// Applies one pass over the file; 0, or 28 when the disk ran full.
StatusCode dauApplyRecords(DauQvdInput* input, bool namesPass) {
    // Both apply passes run through here, and each reads the whole file. Only a full disk ends a
    // pass early; other failures are reported and counted, and reading goes on with the next
    // record.
    Reader rd{input};
    DauOptions& s = st();
    for (;;) {
        if (!rd.next()) return 0;
        if (rd.kind == kQvdTokenEndRecord) continue;
        if (!rd.word()) {
            rd.skipRest();
            bad(!namesPass);
            continue;
        }
        if (rd.token[0] && rd.token[1] == '#') {
            rd.skipRest();
            continue;
        }
        if (rd.token[0] > 2) continue;  // a stray word: the record begins with the next token
        const uint8_t kind = dauRecordKind(rd.token);
        if (kind == kQvdUnknown) {
            rd.skipRest();
            bad(!namesPass);
            continue;
        }
        // The names pass takes N records and nothing else, the main pass everything but N. Names
        // are thus in the book before a list or alias refers to them, wherever they stand in the
        // file.
        if (namesPass != (kind == kQvdName)) {
            rd.skipRest();
            continue;
        }
        const bool change = kind == kQvdDelete || kind == kQvdRename;
        const uint16_t sel = s.selection;
        // Deletes and renames need the exact value 255: with selection 7 all three kinds are
        // imported, but D and R records are counted as skipped.
        if ((change && sel != 255) || ((kind == kQvdName || change) && !(sel & 1)) ||
            ((kind == kQvdAlias || change) && !(sel & 2)) || ((kind == kQvdList || change) && !(sel & 4))) {
            ++s.skipped;
            rd.skipRest();
            continue;
        }
        // From here a record cut short is reported by the pass that applies
        // its kind (a name record in the names pass, every other one in the
        // main pass), so each bad record is counted once.
        if (!rd.next() || !rd.separator()) {
            rd.skipRest();
            bad(true);
            continue;
        }
        if (!rd.next() || !rd.word()) {
            rd.skipRest();
            bad(true);
            continue;
        }
        PStrByte first[256];
        copyName(first, rd.token, kDirNameMax);
        if (kind == kQvdDelete) {
            PStrByte address[256] = {};
            bool haveAddress = false;
            // The address of a delete is optional. The chain stops at the first missing piece, and
            // the delete then goes ahead with the name alone.
            if (rd.next() && rd.separator() && rd.next() && rd.word()) {
                copyName(address, rd.token, kDirAddressMax);
                haveAddress = true;
            }
            rd.skipRest();
            if (!confirm(kind, first)) continue;
            if (dauDeleteName(first, haveAddress ? address : nullptr) == 0)
                ++s.successes;
            else
                ++s.failures;
            continue;
        }
        if (!rd.next() || !rd.separator()) {
            rd.skipRest();
            bad(true);
            continue;
        }
        PStrByte second[256] = {};
        // Set when the second field is empty: its closing separator has then been read already and
        // must not be expected again further down. A rename cannot use this, since its second
        // field is the new name.
        bool separatorAfterSecond = false;
        if (!rd.next()) {
            bad(true);
            continue;
        }
        if (rd.word()) {
            copyName(second, rd.token, kDirNameMax);
        } else if (rd.separator() && kind != kQvdRename) {
            separatorAfterSecond = true;
        } else {
            rd.skipRest();
            bad(true);
            continue;
        }
        if (kind == kQvdRename) {
            rd.skipRest();
            if (!confirm(kind, first)) continue;
            if (dauRenameName(first, second) == 0)
                ++s.successes;
            else
                ++s.failures;
            continue;
        }
        if (kind == kQvdAddMember || kind == kQvdRemoveMember) {
            rd.skipRest();
            if (!second[0]) {
                bad(true);
                continue;
            }
            StatusCode r = 0;
            if (kind == kQvdAddMember) {
                // In member records the first field is the member and the second the list, while
                // an L record starts with the list.
                DirectoryItem list = newItem(kDirTypeList, second);
                r = dauAddListMember(&list, first);
                if (r == kDauDiskFull) return r;
            } else {
                r = dauDeleteListMember(first, second);
            }
            if (r == 0)
                ++s.successes;
            else
                ++s.failures;
            continue;
        }
        if (!separatorAfterSecond && (!rd.next() || !rd.separator())) {
            rd.skipRest();
            bad(true);
            continue;
        }
        if (kind == kQvdList) {
            DirectoryItem item = newItem(kDirTypeList, first);
            copyName(item.description, second, kDirNameMax);
            // Asked before anything is changed; a "no" also drops the members that follow in the
            // record.
            if (!confirm(kind, first)) {
                rd.skipRest();
                continue;
            }
            EntryId id = 0;
            StatusCode r = dauAddList(&item, &id);
            if (r == kDauDiskFull) return r;
            if (r != 0) {
                rd.skipRest();
                // A list kept in skip mode counts as a success. Its remaining fields are passed
                // over, so the members it has stay untouched.
                if (r == kDirPresent)
                    ++s.successes;
                else
                    ++s.failures;
                continue;
            }
            ++s.successes;
            // A record without member fields ends here, before dirClearMembers is called.
            if (!rd.next() || rd.kind == kQvdTokenEndRecord) continue;
            // Members follow: they replace the ones the list had.
            StatusCode c = dirClearMembers(id);
            if (c == kDauDiskFull) return c;
            bool broken = false;
            for (;;) {
                // Members and separators must alternate. A separator at the very end leaves the
                // end-of-record token here, which makes the record bad; members added before that
                // point stay, and the success already counted for the list stands.
                if (!rd.word()) {
                    broken = true;
                    break;
                }
                // Empty or overlong member names are passed over without a failure.
                if (rd.token[0] > 0 && rd.token[0] <= kDirNameMax) {
                    PStrByte member[256];
                    copyName(member, rd.token, kDirNameMax);
                    // Other failures have been reported by dauAddListMember itself. They neither
                    // end the list nor change the counts.
                    if (dauAddListMember(&item, member) == kDauDiskFull) return kDauDiskFull;
                }
                if (!rd.next() || rd.kind == kQvdTokenEndRecord) break;
                if (!rd.separator() || !rd.next()) {
                    broken = true;
                    break;
                }
            }
            if (broken) {
                rd.skipRest();
                bad(true);
            }
            continue;
        }
        // N and A: the third field is the address or the target.
        if (!rd.next() || !rd.word()) {
            rd.skipRest();
            bad(true);
            continue;
        }
        PStrByte third[256];
        copyName(third, rd.token, kind == kQvdName ? kDirAddressMax : kDirAddressMax);
        // The record is finished before the question is asked, so all the ways out below continue
        // with the next record.
        rd.skipRest();
        DirectoryItem item = newItem(kind == kQvdName ? kDirTypeName : kDirTypeNameAlias, first);
        copyName(item.description, second, kDirNameMax);
        if (!confirm(kind, first)) continue;
        StatusCode r = 0;
        if (kind == kQvdName) {
            copyName(item.address, third, kDirAddressMax);
            r = dauAddName(&item);
        } else {
            // The third field was copied up to the address limit. An alias target is a name, so
            // lowering the length byte cuts it to 100 characters.
            if (third[0] > kDirNameMax) third[0] = kDirNameMax;
            EntryId id = 0;
            r = dauAddAlias(&item, third, &id);
            // In skip mode an alias that was already there counts as a success, just as names and
            // lists do.
            if (r == kDirPresent) r = 0;
        }
        if (r == kDauDiskFull) return r;
        if (r == 0)
            ++s.successes;
        else
            ++s.failures;
    }
}

namespace {

StatusCode rewind(StreamHandle* in) {
    if (fstrSeek(in, 0, 0) == 0) return 0;
    dauMessage(kDauOpenFailed, dauError(24), nullptr, nullptr);
    return logErrorAt(kSrc, __LINE__)(kDauOpenFailed, "rewind");
}

StatusCode dauOpenTempDb(TempDb* db, char* path, size_t size) {
    dauTempName(path, size);
    PStrByte p[256];
    // A length byte holds at most 255, so a longer path is cut to fit the 256-byte buffer.
    const size_t n = std::strlen(path) > kPStrMax ? kPStrMax : std::strlen(path);
    p[0] = static_cast<PStrByte>(n);
    std::memcpy(p + 1, path, n);
    // The size hint, when set, becomes the block size; 0 selects the default book size.
    uint16_t block = st().sizeHint ? st().sizeHint : kDirDefaultBookSize;
    uint32_t root = 0, number = 0;
    StatusCode r = tdbCreateFile(&db->file, &root, p, kTdbModeReadWrite, 0, block, 0, 0);
    if (r) {
        dauMessage(r, dauError(21), nullptr, nullptr);
        return logErrorAt(kSrc, __LINE__)(r, "temporary database '%s'", path);
    }
    if ((r = tdbCreateTable(db->file, &db->scan, &number, 0))) {
        dauMessage(r, dauError(22), nullptr, nullptr);
        return logErrorAt(kSrc, __LINE__)(r, "scan table");
    }
    if ((r = tdbCreateTable(db->file, &db->placeholders, &number, 0))) {
        dauMessage(r, dauError(23), nullptr, nullptr);
        return logErrorAt(kSrc, __LINE__)(r, "placeholder table");
    }
    return 0;
}

void closeTempDb(TempDb* db) {
    // The tables are closed through the file handle, so they go before the file, which is removed
    // from the disk as well.
    if (db->scan) tdbCloseTable(db->file, db->scan);
    if (db->placeholders) tdbCloseTable(db->file, db->placeholders);
    if (db->file) tdbCloseAndRemoveFile(db->file);
    *db = TempDb{};
}

}  // namespace

StatusCode dauQvdImport(const PStrByte* path) {
    DauOptions& s = st();
    StreamHandle in = 0;
    StatusCode r = dauOpenFile(path, &in, 0);
    if (r) return kDauOpenFailed;
    // Kept in a local so that the switch is turned off at the end exactly when it was turned on
    // here.
    const bool noReuse = noReuseOn();
    if (noReuse) tdbSetNoReuse(1);
    TempDb db;
    char tempPath[kFilPathMax] = {};
    r = dauOpenTempDb(&db, tempPath, sizeof tempPath);
    // The temporary-table functions refuse to work while gDb is null, so it must be set before the
    // scan and stay set through both apply passes.
    gDb = &db;
    DauQvdInput input;
    input.stream = &in;
    if (!r) {
        DauPending p;
        while (dauQvdScan(&input, &p) == 0) {
            // Names need no note: the names pass adds them before any list or alias is applied.
            if (p.type == kDirTypeName) continue;
            if ((r = dauTempInsert(db.scan, p, false))) {
                logErrorAt(kSrc, __LINE__)(r, "scan record");
                break;
            }
        }
    }
    // Each pass reads from the start of the file. If the names pass is left out, this rewind
    // serves the main pass directly.
    if (!r) r = rewind(&in);
    if (!r && (s.selection & 1)) {
        // The selection is narrowed to names while the names pass runs and restored right after
        // it, whatever the result, so that the main pass sees what the user chose.
        const uint16_t selection = s.selection;
        s.selection = 1;
        r = dauApplyRecords(&input, true);
        s.selection = selection;
        if (!r) r = rewind(&in);
    }
    if (!r) r = dauApplyRecords(&input, false);
    if (!r) {
        // Entries made only as targets or members, never defined by a record.
        DauPending p;
        // Positions start at 1. dauDeleteExisting removes entries from the book and leaves this
        // table alone, so the positions do not shift during the loop.
        for (uint32_t pos = 1; dauTempRead(db.placeholders, pos, &p) == 0; ++pos) dauDeleteExisting(&p);
    }
    // Cleared before the tables are closed, so that no temporary-table function can reach a closed
    // handle.
    gDb = nullptr;
    closeTempDb(&db);
    if (noReuse) tdbSetNoReuse(0);
    fstrClose(&in);
    if (r) dirCloseUpdated();
    return r;
}
