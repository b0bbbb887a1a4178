// List expansion: the growable string lists, the expansion cursor that
// turns a list into final recipients breadth-first (each list or alias
// expanded once, each address returned once), and the flattening walks.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dir.h"
#include "dirint.h"
#include "intl.h"
#include "lst.h"
#include "log.h"

namespace {

const char kSrc[] = "\\dev\\dir\\src\\direxpand.cpp";

constexpr uint16_t kFirstCapacity = 1024;
// Added to the id of a list or alias when it is stored as text in pending or deferred.
// dirExpandNext tests it to pick how to open the id, and removes it first.
constexpr EntryId kListMark = 0x20000000u;
// Members of a temporary table start at record 1, so member index 0 is record 1.
constexpr uint32_t kFirstTempMember = 1;

bool isListOrAlias(uint8_t type) {
    return type == kDirTypeList || type == kDirTypeNameAlias || type == kDirTypeListAlias;
}

// A bookFlag other than 0 or 1 belongs to neither book and is not selected.
bool selected(const DirectoryEntry& e, uint8_t books) {
    return (e.bookFlag == 0 && (books & kDirBookPrivate)) || (e.bookFlag == 1 && (books & kDirBookPublic));
}

// Decimal text lets ids live in the same string lists as names. A 32-bit id has at most 10 digits,
// so 16 bytes are enough.
void idText(EntryId id, char out[16]) { std::snprintf(out, 16, "%lu", static_cast<unsigned long>(id)); }

// A string list add whose 17 counts as done.
StatusCode addQuiet(StringList* list, const char* text) {
    StatusCode r = dirStrListAdd(list, text);
    return r == kDirPresent ? 0 : r;
}

// Text past kPStrMax characters is cut, so two longer strings with the same beginning become one.
void pstrFromText(const char* text, PStrByte out[256]) {
    size_t n = std::strlen(text);
    if (n > kPStrMax) n = kPStrMax;
    out[0] = static_cast<PStrByte>(n);
    std::memcpy(out + 1, text, n);
}

void textFromPStr(const PStrByte* p, char out[256]) {
    std::memcpy(out, p + 1, p[0]);
    out[p[0]] = '\0';
}

}  // namespace

// ---- string lists ------------------------------------------------------------------------------
void dirStrListInit(StringList* list) {
    // Overwrites the fields without freeing a buffer, so it is meant for a fresh list. One in use
    // goes to dirStrListFree.
    if (list) *list = StringList{};
}

// The strings stand back to back in one buffer, each ended by a zero byte, and used counts all of
// these bytes. A string already there gives kDirPresent and changes nothing, so callers use the
// list as a set that keeps its order.
StatusCode dirStrListAdd(StringList* list, const char* text) {
    if (!list || !text) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // The buffer is made on the first add, so an empty list costs no memory.
    if (!list->buffer) {
        list->buffer = memNewPtrClear(kFirstCapacity);
        if (!list->buffer) {
            StatusCode e = memError();
            // A missing error code is replaced, because returning 0 would tell the caller that the
            // string was added.
            return logErrorAt(kSrc, __LINE__)(e ? e : 12, "string list");
        }
        list->capacity = kFirstCapacity;
        list->count = list->used = list->readPos = 0;
    }
    PStrByte p[256];
    pstrFromText(text, p);
    // A match counts only as a whole string: at a string start and followed
    // by the string's zero byte.
    size_t from = 0;
    // The search also hits the inside of longer strings. With "12" and "2" stored, a search for
    // "2" first hits offset 1, where the byte before is not zero. It goes on from 2 and finds the
    // whole string at offset 3.
    while (p[0] && from < list->used) {
        size_t offset = 0;
        if (!intlSearch(list->buffer + from, list->used - from, p, &offset)) break;
        size_t at = from + offset;
        bool start = at == 0 || list->buffer[at - 1] == 0;
        size_t end = at + p[0];
        if (start && end < list->used && list->buffer[end] == 0) return kDirPresent;
        // Moves on by one byte and not by the length of the hit, so an overlapping match is not
        // missed.
        from = at + 1;
    }
    if (!p[0]) {  // the empty string: two zero bytes in a row, or one at the start
        for (size_t i = 0; i < list->used; ++i)
            if (list->buffer[i] == 0 && (i == 0 || list->buffer[i - 1] == 0)) return kDirPresent;
    }
    // Computed in 32 bits, since the sum of used, text and zero byte could wrap in the 16-bit
    // fields.
    const uint32_t needed = uint32_t(list->used) + p[0] + 1;
    if (list->capacity < needed) {
        const uint32_t largest = static_cast<uint32_t>(memMaxHandleSize());
        if (largest < needed) return kDirNoRoom;
        // Doubling keeps the number of moves low. With capacity 1024, 1000 bytes used and a
        // 40-character text, 1041 bytes are needed and the buffer grows to 2048. The size is
        // raised to the need and then held to the largest block.
        uint32_t size = uint32_t(list->capacity) * 2;
        if (size < needed) size = needed;
        if (size > largest) size = largest;
        MemPtr moved = nullptr;
        StatusCode r = memSetPtrSize(list->buffer, static_cast<int16_t>(size), &moved);
        if (r) return r;
        if (moved) list->buffer = moved;
        list->capacity = static_cast<uint16_t>(size);
    }
    // Contents and counters change only from here on, so a failed growth leaves the list as it
    // was.
    std::memcpy(list->buffer + list->used, p + 1, p[0]);
    list->buffer[list->used + p[0]] = 0;
    ++list->count;
    list->used = static_cast<uint16_t>(needed);
    return 0;
}

uint16_t dirStrListCount(const StringList* list) { return list ? list->count : 0; }

void dirStrListSeek(StringList* list, uint32_t index) {
    if (!list) return;
    // An index past the last string puts the read position at the end, so the next dirStrListNext
    // returns null.
    if (index >= list->count || !list->buffer) {
        list->readPos = list->used;
        return;
    }
    uint16_t pos = 0;
    for (uint32_t i = 0; i < index; ++i) pos = static_cast<uint16_t>(pos + std::strlen(reinterpret_cast<const char*>(list->buffer) + pos) + 1);
    list->readPos = pos;
}

// Returns a pointer into the list's own buffer. A later add may move the buffer, so the text must
// be used or copied before that.
const char* dirStrListNext(StringList* list) {
    if (!list || !list->buffer || list->readPos >= list->used) return nullptr;
    const char* s = reinterpret_cast<const char*>(list->buffer) + list->readPos;
    list->readPos = static_cast<uint16_t>(list->readPos + std::strlen(s) + 1);
    return s;
}

// Adds to what the target already holds and skips strings present there. Both read positions are
// back at the start afterwards, also on failure, when the target keeps the strings added so far.
StatusCode dirStrListCopy(StringList* from, StringList* to) {
    if (!from || !to) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    dirStrListSeek(from, 0);
    StatusCode r = 0;
    while (const char* s = dirStrListNext(from)) {
        r = addQuiet(to, s);
        if (r) break;
    }
    dirStrListSeek(from, 0);
    dirStrListSeek(to, 0);
    return r;
}

StatusCode dirStrListFree(StringList* list) {
    if (!list) return 0;
    StatusCode r = list->buffer ? memDisposePtr(list->buffer) : 0;
    *list = StringList{};
    return r;
}

// ---- the cursor ------------------------------------------------------------------------------------
namespace {

// One level of a handle's members into the cursor's lists.
StatusCode expandLevel(EntryHandle handle, uint8_t books, ExpandCursor* cursor) {
    DirHandleData d;
    StatusCode r = dirLoadHandle(handle, &d);
    if (r) return r;
    bool twice = false;
    for (uint32_t i = 0; i < d.memberCount; ++i) {
        DirectoryEntry e;
        r = dirGetMemberEntry(&d, i, &e);
        if (r == kDirMemberGone) continue;
        if (r) return r;
        // Each member takes one of three ways: a selected list goes to pending, an address to
        // recipients, and an entry of a book not selected to deferred.
        const bool sel = selected(e, books);
        const bool list = isListOrAlias(e.type);
        char id[16];
        // Pending doubles as the record of lists already met in this pass. An id that is present
        // was expanded or is waiting, so it is not added again, and that is what stops a circle of
        // lists.
        if (list && sel) {
            idText(e.id | kListMark, id);
            r = dirStrListAdd(&cursor->pending, id);
            if (r == kDirPresent) twice = true;
            else if (r) return r;
        } else if ((e.type == kDirTypeName && sel) || (e.type != kDirTypeName && !list)) {
            // Reached by selected names and by members that are neither name, list nor alias,
            // whatever their book.
            char text[256], canonical[256];
            textFromPStr(e.address[0] ? e.address : e.name, text);
            PStrByte p[256];
            pstrFromText(text, p);
            // Duplicates are found by the fixed form in seen, while recipients keeps the text as
            // the member has it. Two spellings with one fixed form give one recipient, in the
            // first spelling.
            dirint::fixName(p, canonical);
            r = dirStrListAdd(&cursor->seen, canonical);
            if (r == kDirPresent) continue;
            if (r) return r;
            r = addQuiet(&cursor->recipients, text);
            if (r) return r;
        } else {
            // Kept twice: the id in deferred for a later call with more books, and the name in
            // unexpanded so that the reader sees the entry meanwhile.
            idText(list ? (e.id | kListMark) : e.id, id);
            r = dirStrListAdd(&cursor->deferred, id);
            if (r == kDirPresent) twice = true;
            else if (r) return r;
            char name[256];
            textFromPStr(e.name, name);
            r = addQuiet(&cursor->unexpanded, name);
            if (r) return r;
        }
    }
    // kDirLoop is a notice given after the whole level was handled, not a stop. Callers note it
    // and go on.
    return twice ? kDirLoop : 0;
}

void freeLists(ExpandCursor* c) {
    dirStrListFree(&c->pending);
    dirStrListFree(&c->recipients);
    dirStrListFree(&c->seen);
    dirStrListFree(&c->deferred);
    dirStrListFree(&c->unexpanded);
}

}  // namespace

// The cursor owns its handle and releases it here. The pointer is cleared so that the cursor no
// longer refers to it.
StatusCode dirExpandFree(ExpandCursor* cursor) {
    if (!cursor) return 0;
    freeLists(cursor);
    StatusCode r = dirRelease(cursor->handle);
    cursor->handle = nullptr;
    cursor->readPos = 0;
    return r;
}

StatusCode dirExpandSeek(ExpandCursor* cursor, uint32_t position) {
    if (!cursor) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // Once flattened, the position is a plain member index and is not checked here. dirExpandName
    // reports the end.
    if (!cursor->expanded) {
        cursor->readPos = position;
        return 0;
    }
    const uint32_t recipients = dirStrListCount(&cursor->recipients);
    const uint32_t total = recipients + dirStrListCount(&cursor->unexpanded);
    if (position > total) position = total;
    // Positions run through recipients first and unexpanded names after. With 5 recipients and 3
    // unexpanded names, position 6 puts recipients at its end and unexpanded at index 1. Both are
    // set because dirExpandName reads one after the other.
    if (position < recipients) {
        dirStrListSeek(&cursor->recipients, position);
        dirStrListSeek(&cursor->unexpanded, 0);
    } else {
        dirStrListSeek(&cursor->recipients, recipients);
        dirStrListSeek(&cursor->unexpanded, position - recipients);
    }
    return 0;
}

StatusCode dirExpandNext(ExpandCursor* cursor, uint8_t books) {
    if (!cursor) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // Books add up over the calls, so a later call can widen the selection but not narrow it.
    cursor->books |= books;
    StatusCode status = 0;
    if (cursor->expanded) {
        bool twice = false;
        // expandLevel appends to this list while it is being read, so lists found on the way are
        // taken up in the same loop, level after level.
        while (const char* text = dirStrListNext(&cursor->pending)) {
            // The id is taken out of the text at once, because an add in expandLevel may move the
            // buffer the text lies in.
            EntryId id = static_cast<EntryId>(std::strtoul(text, nullptr, 10));
            EntryHandle h = nullptr;
            if (id & kListMark) {
                status = dirOpenEntry(id & ~kListMark, &h);
            } else {
                // An id without the mark is a single name put off by an earlier call. It is turned
                // into an entry with a handle of its own, so expandLevel can take it in like a
                // list's member.
                DirectoryItem item;
                status = dirReadItemById(id, &item);
                if (!status) {
                    DirectoryEntry e;
                    dirItemToRecord(&e, &item, id);
                    status = dirHandleReadEntry(&h, &e);
                }
            }
            if (status == kDirMemberGone || status == kDirNotFound || status == kTdbNotObject) {
                status = 0;  // an entry deleted since it was met
                continue;
            }
            if (!status) status = expandLevel(h, cursor->books, cursor);
            // Remembered and cleared, so that one repeated list does not end the pass over the
            // others.
            if (status == kDirLoop) {
                twice = true;
                status = 0;
            }
            // The handle is released also when the expansion failed, and the first error is the
            // one kept.
            StatusCode c = dirRelease(h);
            if (!status) status = c;
            if (status) break;
        }
        // After a full pass the deferred ids become the pending ones of the next call. Clearing
        // deferred leaves the buffer with one owner, so it is not freed twice.
        if (!status) {
            dirStrListFree(&cursor->pending);
            cursor->pending = cursor->deferred;
            cursor->deferred = StringList{};
            status = twice ? kDirLoop : 0;
        }
    } else {
        // An already flattened cursor takes the same path as one that ran out of room, so a call
        // with more books walks the list again.
        status = kDirNoRoom;
    }
    // Other errors go straight back with the lists as they are. Success and kDirLoop also rewind
    // to the first recipient.
    if (status != kDirNoRoom) {
        if (status == 0 || status == kDirLoop) dirExpandSeek(cursor, 0);
        return status;
    }
    // A string list cannot grow: the list is flattened and read member by member.
    freeLists(cursor);
    cursor->expanded = 0;
    status = 0;
    // The walk replaces the members behind the handle with the flattened ones. With no books
    // chosen there is nothing to expand, and the members stay.
    if (cursor->books) status = dirWalkList(cursor->handle, cursor->books, 0xFFFFFFFFu);
    cursor->readPos = 0;
    return status;
}

// The cursor takes over the handle. After an error past the argument check the handle has been
// released with the cursor, so the caller must not use it again. kDirLoop leaves the cursor open
// and usable.
StatusCode dirExpandOpen(EntryHandle handle, uint8_t books, ExpandCursor* cursor) {
    if (!cursor || !handle) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    *cursor = ExpandCursor{};
    cursor->expanded = 1;
    cursor->handle = handle;
    StatusCode r = expandLevel(handle, books, cursor);
    bool twice = r == kDirLoop;
    // Turning expanded off sends dirExpandNext directly to the flattening path.
    if (r == kDirNoRoom) cursor->expanded = 0;
    // The first level only filled the lists. This call works through the pending ones, so the
    // cursor starts with nested lists already opened.
    if (r == 0 || r == kDirLoop || r == kDirNoRoom) r = dirExpandNext(cursor, books);
    if (r == 0 && twice) r = kDirLoop;
    if (r != 0 && r != kDirLoop) dirExpandFree(cursor);
    return r;
}

StatusCode dirExpandRestart(ExpandCursor* cursor) {
    if (!cursor) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // With both books chosen the deferred entries get expanded now, so their names must no longer
    // show up as unexpanded.
    dirStrListFree(&cursor->unexpanded);
    return dirExpandNext(cursor, kDirBookPrivate | kDirBookPublic);
}

StatusCode dirExpandName(ExpandCursor* cursor, PStrByte* name, uint8_t* recipient) {
    if (!cursor || !name) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    name[0] = 0;
    // Recipients come first with flag 1, then the names left unexpanded with flag 0. recipient may
    // be null if the caller does not need the difference.
    if (cursor->expanded) {
        if (const char* s = dirStrListNext(&cursor->recipients)) {
            pstrFromText(s, name);
            if (recipient) *recipient = 1;
            return 0;
        }
        if (const char* s = dirStrListNext(&cursor->unexpanded)) {
            pstrFromText(s, name);
            if (recipient) *recipient = 0;
            return 0;
        }
        return kDirEndOfFile;
    }
    DirHandleData d;
    StatusCode r = dirLoadHandle(cursor->handle, &d);
    if (r) return r;
    for (;;) {
        if (cursor->readPos >= d.memberCount) return kDirEndOfFile;
        DirectoryEntry e;
        r = dirGetMemberEntry(&d, cursor->readPos, &e);
        // Moved on before the result is looked at, so a member that is gone or unreadable is not
        // met again on the next call.
        ++cursor->readPos;
        if (r == kDirMemberGone) continue;
        if (r) return r;
        const PStrByte* out = e.address[0] ? e.address : e.name;
        // Copies the length byte with the text, so name must have room for the longest address.
        std::memcpy(name, out, size_t(out[0]) + 1);
        if (recipient) *recipient = isListOrAlias(e.type) ? 0 : 1;
        return 0;
    }
}

StatusCode dirExpandCount(ExpandCursor* cursor, uint32_t* count) {
    if (!cursor || !count) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    *count = 0;
    if (cursor->expanded) {
        *count = uint32_t(dirStrListCount(&cursor->recipients)) + dirStrListCount(&cursor->unexpanded);
        return 0;
    }
    return dirMemberCount(cursor->handle, count);
}

StatusCode dirExpandMerge(ExpandCursor* a, ExpandCursor* b) {
    if (!a || !b) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    for (ExpandCursor* c : {a, b}) {
        if (!c->expanded) continue;
        // Merging works on member tables and not on string lists, so each expanded cursor is
        // forced into flattened form first. Passing no books keeps the selection it already had.
        c->expanded = 0;
        StatusCode r = dirExpandNext(c, 0);
        if (r && r != kDirLoop) return r;
    }
    // The members of a go into b's list. a keeps its own and still has to be freed.
    return dirMergeMembers(a->handle, b->handle);
}

// ---- walks and list operations ----------------------------------------------------------------
StatusCode dirReplaceHandle(EntryHandle handle, EntryHandle replacement) {
    if (!handle || !replacement) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirHandleData old, now;
    StatusCode r = dirLoadHandle(handle, &old);
    if (!r) r = dirLoadHandle(replacement, &now);
    if (r) return r;
    // The old contents are given up according to their kind: a book entry's record is released,
    // while a temporary table belongs to this handle alone and is deleted.
    if (old.bookEntry) {
        r = dirReleaseRecord(old.file, old.table);
    } else {
        r = tdbDeleteTable(old.file, old.table);
        dirint::State& s = dirint::st();
        if (s.tempTables) --s.tempTables;
    }
    // The data moves under the surviving handle and must name that one, not the handle about to be
    // disposed.
    now.self = handle;
    StatusCode w = dirStoreHandle(handle, &now);
    // Only the handle's memory goes, since its table now belongs to the other handle. The caller
    // must not release replacement after this.
    memDisposeHandle(replacement);
    dirint::State& s = dirint::st();
    if (s.openHandles) --s.openHandles;
    // An error in giving up the old contents does not stop the swap, but it is reported before one
    // from the store.
    return r ? r : w;
}

StatusCode dirMergeMembers(EntryHandle from, EntryHandle to) {
    if (!from || !to) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirHandleData target;
    StatusCode r = dirLoadHandle(to, &target);
    if (r) return r;
    // Members are not added to a stored entry. Its members are first merged into a new temporary
    // list, which then takes its place under the same handle, so the caller's handle stays valid.
    if (target.bookEntry) {
        // A book entry becomes a temporary list with the same members.
        EntryHandle copy = nullptr;
        r = dirAllocHandle(&copy, target.memberOrder);
        if (!r) r = dirMergeMembers(to, copy);
        if (!r) r = dirReplaceHandle(to, copy);
        else dirRelease(copy);
        if (r) return r;
        // The handle has new contents after the swap, so the data loaded before is out of date.
        r = dirLoadHandle(to, &target);
        if (r) return r;
    }
    DirHandleData source;
    r = dirLoadHandle(from, &source);
    if (r) return r;
    for (uint32_t i = 0; i < source.memberCount; ++i) {
        DirectoryEntry e;
        r = dirGetMemberEntry(&source, i, &e);
        if (r == kDirMemberGone) continue;
        if (!r) r = dirAddMemberRecordQuiet(&target, &e, 0);
        if (r) break;
    }
    // Stored even when an add failed, so the handle's data agrees with the records added up to
    // then.
    StatusCode w = dirStoreHandle(to, &target);
    return r ? r : w;
}

namespace {

// Compares names, not ids, one after the other. An entry that cannot be read counts as no match.
bool expandedBefore(ListHandle names, const PStrByte* name) {
    uint16_t count = 0;
    lstCount(names, &count);
    for (uint16_t i = 0; i < count; ++i) {
        PStrByte e[256];
        uint16_t full = 0;
        if (lstGetEx(names, i, e, sizeof e, &full) == 0 && intlCompareP(e, name) == 0) return true;
    }
    return false;
}

}  // namespace

// One level of the flattening walk; recursive while the new list holds lists.
StatusCode dirWalkMembers(EntryHandle handle, uint8_t books, uint32_t limit, ListHandle names, bool* twice) {
    DirHandleData d;
    StatusCode r = dirLoadHandle(handle, &d);
    if (r) return r;
    // Ends the recursion: a temporary list marked plain has nothing left to open. A book entry
    // goes on regardless, as it has to become a temporary list.
    if (d.plain && !d.bookEntry) return 0;
    EntryHandle fresh = nullptr;
    r = dirAllocHandle(&fresh, d.memberOrder);
    if (r) return r;
    DirHandleData n;
    r = dirLoadHandle(fresh, &n);
    for (uint32_t i = 0; !r && i < d.memberCount; ++i) {
        DirectoryEntry e;
        r = dirGetMemberEntry(&d, i, &e);
        if (r == kDirMemberGone) {
            r = 0;
            continue;
        }
        if (r) break;
        if (isListOrAlias(e.type) && selected(e, books)) {
            // names is shared by all levels of one walk, so a list met again at any depth is
            // dropped and reported through twice. This keeps lists that contain each other from
            // being opened without end.
            if (expandedBefore(names, e.name)) {
                *twice = true;
            } else {
                r = lstInsertPStr(names, -1, e.name);
                EntryHandle h = nullptr;
                if (!r) r = dirOpenEntry(e.id, &h);
                if (!r) {
                    // dirMergeMembers loads its own copy of the handle's data, so n is stored
                    // before and loaded again after. Without this pair the members counted on one
                    // side would be lost on the other.
                    r = dirStoreHandle(fresh, &n);
                    if (!r) r = dirMergeMembers(h, fresh);
                    if (!r) r = dirLoadHandle(fresh, &n);
                }
                StatusCode c = dirRelease(h);
                if (!r) r = c;
                if (r == kDirNotFound || r == kTdbNotObject) r = 0;  // deleted since it was met
            }
        } else if (isListOrAlias(e.type)) {
            // A list from a book not selected stays in the result as a member. The last argument
            // is 1 for these and 0 for ordinary members.
            r = dirAddMemberRecordQuiet(&n, &e, 1);
        } else {
            r = dirAddMemberRecordQuiet(&n, &e, 0);
        }
        // Tested after each member of the old list, so one merged list can push the count well
        // past the limit. The handle then gets what was collected so far, and 0xFFFFFFFF means no
        // limit.
        if (!r && limit != 0xFFFFFFFFu && n.memberCount > limit) {
            r = dirStoreHandle(fresh, &n);
            if (!r) r = dirReplaceHandle(handle, fresh);
            return r ? r : kDirWalkLimit;
        }
    }
    if (!r) r = dirStoreHandle(fresh, &n);
    // Merged lists may have brought in further lists, so the fresh list is walked in turn, with
    // the same names.
    if (!r && !n.plain) {
        r = dirWalkMembers(fresh, books, limit, names, twice);
        // The inner walk has already put its partial result under fresh. Each level hands it up to
        // its own handle, so the caller ends with the members found so far.
        if (r == kDirWalkLimit) {
            StatusCode w = dirReplaceHandle(handle, fresh);
            return w ? w : r;
        }
    }
    // On other errors the caller's handle still has its old members, because the swap comes last.
    if (r) {
        dirRelease(fresh);
        return r;
    }
    return dirReplaceHandle(handle, fresh);
}

StatusCode dirWalkList(EntryHandle handle, uint8_t books, uint32_t limit) {
    if (!handle) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    ListHandle names = nullptr;
    StatusCode r = lstCreate(4, kLstVariable, 0, &names);
    if (r) return r;
    bool twice = false;
    r = dirWalkMembers(handle, books, limit, names, &twice);
    // With only one book chosen the list may still hold lists of the other. Clearing plain keeps a
    // later walk with more books from returning at once.
    if ((books & 3) != 3) {
        DirHandleData d;
        if (dirLoadHandle(handle, &d) == 0) {
            d.plain = 0;
            dirStoreHandle(handle, &d);
        }
    }
    memDisposeHandle(names);
    if (r) return r;
    // Reported after a complete walk, so the handle holds the flattened members in this case too.
    return twice ? kDirLoop : 0;
}

// This is a full walk and leaves the handle flattened. kDirLoop means that a list name was met
// twice, which includes a list reached by two separate ways and not just a true circle.
StatusCode dirCheckListLoops(EntryHandle handle) {
    return dirWalkList(handle, kDirBookPrivate | kDirBookPublic, 0xFFFFFFFFu);
}

// Works on temporary lists and changes the caller's loaded data. The lowered count reaches the
// handle only when the caller stores that data.
StatusCode dirDeleteMemberRecord(DirHandleData* handle, uint32_t index) {
    if (!handle || handle->bookEntry) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = tdbDeleteRecord(handle->file, handle->table, index + kFirstTempMember);
    if (r) return r;
    if (handle->memberCount) --handle->memberCount;
    return 0;
}

// Builds a new temporary list of a's members that b lacks, in a's member order. If a holds X, Y
// and Z and b holds Y, the result is X and Z. Both inputs stay with the caller, who also has to
// release the result.
StatusCode dirListDifference(EntryHandle a, EntryHandle b, EntryHandle* out) {
    if (out) *out = nullptr;
    if (!a || !b || !out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirHandleData da, db;
    StatusCode r = dirLoadHandle(a, &da);
    if (!r) r = dirLoadHandle(b, &db);
    if (r) return r;
    if (da.memberOrder != db.memberOrder) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "member orders differ");
    EntryHandle made = nullptr;
    r = dirAllocHandle(&made, da.memberOrder);
    if (r) return r;
    DirHandleData m;
    r = dirLoadHandle(made, &m);
    for (uint32_t i = 0; !r && i < da.memberCount; ++i) {
        DirectoryEntry e;
        r = dirGetMemberEntry(&da, i, &e);
        if (r == kDirMemberGone) {
            r = 0;
            continue;
        }
        if (r) break;
        uint32_t at = 0;
        // A member without a name is not searched for and counts as missing from b, so it is kept.
        // Search errors other than kDirNotFound end the loop.
        StatusCode f = e.name[0] ? dirFindMemberIndex(b, &e, &at) : kDirNotFound;
        if (f == kDirNotFound) r = dirAddMemberRecordQuiet(&m, &e, 0);
        else if (f) r = f;
    }
    if (!r) r = dirStoreHandle(made, &m);
    // The unfinished list is released here, and out is still null from the start of the function.
    if (r) {
        dirRelease(made);
        return r;
    }
    *out = made;
    return 0;
}
