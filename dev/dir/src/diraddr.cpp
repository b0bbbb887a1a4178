// Address lists turned into temporary lists (the first step of every
// send), and the queries of the rule language's directory built-ins, which
// fall back on the naming service when the book flags' bit 1 asks for it.

#include <cstring>
#include <deque>
#include <vector>

#include "deroz.h"
#include "dir.h"
#include "dirint.h"
#include "intl.h"
#include "lst.h"
#include "log.h"

namespace {

const char kSrc[] = "\\dev\\dir\\src\\diraddr.cpp";

// Lists of names built below get this type, and dirMakeAddressList accepts it beside type 4, so
// such a result can be passed straight in as an address list.
constexpr int16_t kNameListType = 9;

// Statuses that dirMakeAddressList tolerates when an address fails to resolve: the address is then
// kept as given. Any other status abandons the whole list.
bool isCheckStatus(StatusCode s) {
    switch (s) {
    case 1049: case 1050: case 1057: case kDirBadNetworkName: case 1223: case 1224: case 1225: return true;
    default: return false;
    }
}

// Copies a length-prefixed string, cutting it to max characters, so out needs room for max + 1.
// With max 31, a 40-character input gives out[0] = 31 and its first 31 characters. A null input
// gives an empty string.
void copyP(PStrByte* out, const PStrByte* in, size_t max) {
    size_t n = in ? in[0] : 0;
    if (n > max) n = max;
    out[0] = static_cast<PStrByte>(n);
    if (n) std::memmove(out + 1, in + 1, n);
}

bool sameText(const PStrByte* a, const PStrByte* b) { return intlCompareP(a, b) == 0; }

// Drops the bits that don't select a book, since the callers' flags reach dirLookup only through
// here.
uint8_t booksOf(uint16_t flags) { return static_cast<uint8_t>(flags & (kDirBookPrivate | kDirBookPublic)); }

// The text goes in as bare characters plus a length, while the pattern keeps its length byte. The
// search must return a position argument, but only its status matters here.
bool matches(const PStrByte* text, const PStrByte* pattern) {
    size_t offset = 0;
    return intlPatternSearch(text + 1, text[0], pattern, &offset) == 0;
}

// True only for the one-character pattern "*", which lets dirSearchBook skip reading an item just
// to test its address.
bool isStar(const PStrByte* p) { return p[0] == 1 && p[1] == '*'; }

}  // namespace

// ---- address lists ------------------------------------------------------------------------------
StatusCode dirMakeAddressList(ListHandle addresses, uint16_t memberOrder, EntryHandle* out) {
    // Cleared before any check, so the caller finds null after every failure.
    if (out) *out = nullptr;
    if (!addresses || !out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    EntryHandle h = nullptr;
    // The handle exists before the list has been examined, so every later failure must pass
    // through the release at the end instead of returning directly.
    StatusCode r = dirAllocHandle(&h, memberOrder);
    if (r) return r;
    int16_t type = 0, size = 0;
    uint16_t count = 0;
    r = lstInfo(addresses, &type, &size, &count);
    // A list with no entries is an error, but one holding only empty strings is not: those are
    // skipped below and the result is a temporary list without members.
    if (!r && count == 0) r = logErrorAt(kSrc, __LINE__)(kDirNotFound, "empty address list");
    if (!r && type != 9 && type != 4) r = logErrorAt(kSrc, __LINE__)(kDirBadArgument, "address list of type %d", type);
    DirHandleData d;
    // Members are gathered in this local copy and written back once after the loop; without the
    // final dirStoreHandle the handle would not receive them.
    if (!r) r = dirLoadHandle(h, &d);
    for (uint16_t i = 0; !r && i < count; ++i) {
        PStrByte address[256] = {};
        uint16_t full = 0;
        r = lstGetEx(addresses, i, address, sizeof address, &full);
        if (r) break;
        if (address[0] == 0) continue;
        DirectoryEntry e;
        StatusCode s = dirResolveAddressEntry(address, &e);
        if (s && !isCheckStatus(s)) {
            r = s;
            break;
        }
        if (s) {  // kept as an untyped entry with the address as given
            // Clears whatever the failed resolution left in the entry, so that only the name and
            // address set next carry data. Both come from the same text, each cut to its own
            // limit.
            e = DirectoryEntry{};
            copyP(e.name, address, kDirNameMax);
            copyP(e.address, address, kDirAddressMax);
        }
        r = dirAddMemberRecordQuiet(&d, &e, 0);
    }
    if (!r) r = dirStoreHandle(h, &d);
    if (r) {
        dirRelease(h);
        return r;
    }
    *out = h;
    return 0;
}

StatusCode dirTempListFromAddresses(ListHandle addresses, EntryHandle* out) {
    return dirMakeAddressList(addresses, 1, out);
}

StatusCode dirMakeAddressListPlain(ListHandle addresses, EntryHandle* out) {
    return dirMakeAddressList(addresses, 0, out);
}

StatusCode dirMakeAddressListPublic(ListHandle addresses, EntryHandle* out) {
    // The setting outlives this call, so the previous value is put back whether or not the list
    // could be made. Restoring it, rather than setting false, keeps a caller's own public-only
    // mode intact.
    const bool was = dirPublicOnly();
    dirSetPublicOnly(true);
    StatusCode r = dirMakeAddressListPlain(addresses, out);
    dirSetPublicOnly(was);
    return r;
}

// ---- finding names ---------------------------------------------------------------------------------
StatusCode dirRuleFind(const PStrByte* name, uint16_t flags, DirectoryEntry* out) {
    if (!name || !out || !name[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = dirLookup(name, booksOf(flags), out);
    // Only a missing name goes on to the naming service; any other lookup error is returned as it
    // is.
    if (r == kDirNotFound && (flags & 2)) {
        PStrByte address[256] = {};
        // Every failure of the service is reported as a missing name, so callers can't tell an
        // unanswered query from an unknown name.
        if (dirint::lookupName(name, address) != 0) return kDirNotFound;
        *out = DirectoryEntry{};
        copyP(out->name, name, kDirNameMax);
        copyP(out->address, address, kDirAddressMax);
        r = 0;
    }
    if (r) return r;
    // Book and service results are given the same form, a plain name without an id, whatever type
    // the book entry had. Use dirRuleFindOrNet when the type or id is needed.
    out->type = kDirTypeName;
    out->bookFlag = 0;
    out->id = 0;
    return 0;
}

StatusCode dirRuleFindOrNet(const PStrByte* name, uint16_t flags, DirectoryEntry* out) {
    if (!name || !out || !name[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = dirLookup(name, booksOf(flags), out);
    // Unlike dirRuleFind, a book entry is returned untouched, with its own type and id.
    if (r != kDirNotFound || !(flags & 2)) return r;
    PStrByte address[256] = {};
    uint8_t kind = 0;
    if (dirint::mapName(name, address, &kind) != 0) return kDirNotFound;
    *out = DirectoryEntry{};
    out->type = kind;
    out->bookFlag = 1;
    copyP(out->name, name, kDirNameMax);
    copyP(out->address, address, kDirAddressMax);
    // Marks the entry as coming from the naming service, as there is no book record whose id could
    // be given.
    out->id = kDirNetworkRef;
    return 0;
}

StatusCode dirRuleListMembers(const PStrByte* name, uint16_t flags, ListHandle* out) {
    if (out) *out = nullptr;
    if (!name || !out || !name[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirectoryEntry e;
    StatusCode r = dirLookup(name, booksOf(flags), &e);
    if (r == kDirNotFound) {
        if (!(flags & 2)) return r;
        r = dirint::expandList(name, out);
        // A failed expansion may already have made a list; it is disposed of so that an error
        // always comes with a null result.
        if (r && *out) {
            memDisposeHandle(*out);
            *out = nullptr;
        }
        return r;
    }
    if (r) return r;
    // An alias of a list is followed to the list, through further aliases.
    for (int hops = 0; e.type == kDirTypeListAlias; ++hops) {
        // Bounds a chain that leads back to itself. For alias A to alias B to list L, hop 0 reads
        // B, hop 1 reads L and the loop ends; the error comes when hops reaches 1001.
        if (hops > 1000) return logErrorAt(kSrc, __LINE__)(kDirNotList, "aliases without end");
        DirectoryEntry target;
        r = dirReadAliasTarget(e.id, &target);
        if (r) return r;
        e = target;
    }
    // Name aliases are not followed here, so they end as kDirNotList just like plain names.
    if (e.type != kDirTypeList) return logErrorAt(kSrc, __LINE__)(kDirNotList, nullptr);
    EntryHandle h = nullptr;
    r = dirOpenEntry(e.id, &h);
    if (r) return r;
    r = dirCheckListLoops(h);
    // A list that contains itself is acceptable, because only direct members are read below and
    // nested lists are never entered.
    if (r == kDirLoop) r = 0;
    ListHandle list = nullptr;
    if (!r) r = lstCreate(kNameListType, kLstVariable, 0, &list);
    uint32_t count = 0;
    if (!r) r = dirMemberCount(h, &count);
    for (uint32_t i = 0; !r && i < count; ++i) {
        DirectoryEntry m;
        r = dirGetMemberRef(h, i, &m);
        // A member whose entry has gone is left out, so the result can be shorter than count.
        if (r == kDirMemberGone) {
            r = 0;
            continue;
        }
        if (r) break;
        r = lstInsertPStr(list, -1, m.name);
        if (r == 12) {  // the list is full: what was copied is the result
            r = 0;
            break;
        }
    }
    StatusCode c = dirRelease(h);
    // A failed release counts only when nothing failed earlier, and it too discards the list: the
    // caller gets a complete result or none.
    if (!r) r = c;
    if (r) {
        if (list) memDisposeHandle(list);
        return r;
    }
    *out = list;
    return 0;
}

// ---- reachability -----------------------------------------------------------------------------------
StatusCode dirIsReachable(const PStrByte* target, const PStrByte* name, uint16_t flags) {
    if (!target || !name || !name[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    // Ids of lists and aliases already handled, shared by the whole search. If A contains B and B
    // contains A, A is queued, then B; reading B yields A again, which is found here and not
    // queued, so the search ends.
    std::vector<EntryId> visited;
    // Lists wait here until the open one has been read to its end, which makes the search
    // breadth-first and keeps at most one list open.
    std::deque<EntryId> queue;
    auto seen = [&](EntryId id) {
        for (EntryId v : visited)
            if (v == id) return true;
        return false;
    };
    EntryHandle open = nullptr;
    uint32_t next = 0, count = 0;
    // Stands unless a match or an error replaces it, so running out of lists gives kDirNotFound.
    StatusCode result = kDirNotFound;
    DirectoryEntry e;
    bool first = true;
    for (;;) {
        bool have = false;
        if (first) {
            first = false;
            // A name equal to the target succeeds before any lookup, even if no book contains it.
            if (sameText(name, target)) {
                result = 0;
                break;
            }
            StatusCode r = dirLookup(name, booksOf(flags), &e);
            if (r && r != kDirNotFound) {
                result = r;
                break;
            }
            have = r == 0;
        } else {
            // The next member of the list being read, or of the next list queued.
            while (!have) {
                if (open && next < count) {
                    StatusCode r = dirGetMember(open, next++, &e);
                    // next has already moved on, so a vanished member is passed over and not read
                    // again.
                    if (r == kDirMemberGone) continue;
                    if (r) {
                        result = r;
                        // Leaves only the inner loop; have is still false, so the test after it
                        // ends the search with this error.
                        break;
                    }
                    have = true;
                    break;
                }
                dirRelease(open);
                open = nullptr;
                if (queue.empty()) break;
                EntryId id = queue.front();
                queue.pop_front();
                // A list that can't be opened is skipped and the search goes on, whereas an error
                // while reading a member ends it.
                if (dirOpenEntry(id, &open) != 0) {
                    open = nullptr;
                    continue;
                }
                next = 0;
                dirMemberCount(open, &count);
            }
            if (!have) break;
            if (sameText(e.name, target)) {
                result = 0;
                break;
            }
        }
        // Reached without an entry only when the starting name is not in the books; the next turn
        // then finds no open list and an empty queue, and ends.
        if (!have) continue;
        bool found = false, stop = false;
        // Follows aliases until a plain name, a list or an id already seen. A list is only queued,
        // to be read later by the outer loop.
        while (e.type == kDirTypeList || e.type == kDirTypeNameAlias || e.type == kDirTypeListAlias) {
            if (seen(e.id)) break;
            visited.push_back(e.id);
            if (e.type == kDirTypeList) {
                queue.push_back(e.id);
                break;
            }
            DirectoryEntry t;
            StatusCode r = dirReadAliasTarget(e.id, &t);
            // An alias whose target is missing is a dead end for this branch, not an error for the
            // search.
            if (r == kDirNotFound || r == kDirMemberGone) break;
            if (r) {
                result = r;
                stop = true;
                break;
            }
            if (sameText(t.name, target)) {
                found = true;
                break;
            }
            e = t;
        }
        if (stop) break;
        // A plain name also matches through its address, so the target may be given as either a
        // name or an address.
        if (found || (e.type == kDirTypeName && sameText(e.address, target))) {
            result = 0;
            break;
        }
    }
    dirRelease(open);
    return result;
}

StatusCode dirRuleIsReachable(const PStrByte* target, const PStrByte* name, uint16_t flags) {
    StatusCode r = dirIsReachable(target, name, flags);
    // The argument order turns round here: the service takes the list first and the sought member
    // second.
    if (r == kDirNotFound && (flags & 2)) return dirint::isListMember(name, target, 15);
    return r;
}

// ---- pattern search --------------------------------------------------------------------------------
StatusCode dirSearchBook(const PStrByte* namePattern, const PStrByte* addressPattern, uint8_t book, uint8_t type,
                         ListHandle* out) {
    if (!out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    if (book != kDirBookPrivate && book != kDirBookPublic) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "book %u", book);
    static const PStrByte kStar[2] = {1, '*'};
    // A null or empty pattern means no restriction; the same holds for the address pattern.
    const PStrByte* np = namePattern && namePattern[0] ? namePattern : kStar;
    const PStrByte* ap = addressPattern && addressPattern[0] ? addressPattern : kStar;
    EntryHandle root = nullptr;
    // Each book is searched by walking the members of its root list.
    StatusCode r = dirOpenEntry(book == kDirBookPublic ? kDirPublicRoot : kDirPrivateRoot, &root);
    if (r) return r;
    uint32_t count = 0;
    dirMemberCount(root, &count);
    if (count == 0) {
        dirRelease(root);
        return kDirNotFound;
    }
    // The caller must set *out to null or to an existing list. An existing list is added to, which
    // is how dirRuleSearch gathers several books, and it is never disposed of here.
    const bool made = *out == nullptr;
    if (made) r = lstCreate(kNameListType, kLstVariable, 0, out);
    DirHandleData d;
    if (!r) r = dirLoadHandle(root, &d);
    bool any = false;
    for (uint32_t i = 0; !r && i < count; ++i) {
        DirectoryEntry e;
        r = dirReadMemberResolvedRecord(&e, i, d.file, d.table);
        if (r == kDirMemberGone) {
            r = 0;
            continue;
        }
        if (r) break;
        // The cheap tests on type and name come first, since testing the address means reading the
        // item.
        if (e.type != type || !matches(e.name, np)) continue;
        if (!isStar(ap)) {
            DirectoryItem item;
            r = dirReadItem(e.id, &item);
            if (r) break;
            if (!matches(item.address, ap)) continue;
        }
        r = lstInsertPStr(*out, -1, e.name);
        if (r == 12) {
            r = 0;
            // A full list ends the search successfully with the names that fitted.
            any = true;
            break;
        }
        if (!r) any = true;
    }
    StatusCode c = dirRelease(root);
    if (!r) r = c;
    if (!r && !any) r = kDirNotFound;
    // kDirNotFound leaves a list made here in *out, empty, for the caller to reuse or dispose of;
    // other errors remove it.
    if (r && r != kDirNotFound && made && *out) {
        memDisposeHandle(*out);
        *out = nullptr;
    }
    return r;
}

StatusCode dirRuleSearch(const PStrByte* namePattern, const PStrByte* addressPattern, uint16_t flags, uint8_t type,
                         ListHandle* out) {
    if (out) *out = nullptr;
    if (!out) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    if (type != 1 && type != 2 && type != 4 && type != 128) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "type %u", type);
    bool any = false;
    StatusCode r = 0;
    for (uint8_t book : {kDirBookPrivate, kDirBookPublic}) {
        if (!(flags & book)) continue;
        r = dirSearchBook(namePattern, addressPattern, book, type, out);
        if (r == 0) any = true;
        else if (r != kDirNotFound) break;
        // Nothing found in one book must not stop the next one or the naming service. A real error
        // has left the loop before this line and so also skips the service.
        r = 0;
    }
    if (!r && (flags & 2)) {
        // No list exists yet if neither book was asked for or those searched had no entries.
        if (!*out) r = lstCreate(kNameListType, kLstVariable, 0, out);
        static const PStrByte kStar[2] = {1, '*'};
        StatusCode s = r ? r : mtlMatchDirectoryName(namePattern && namePattern[0] ? namePattern : kStar, nullptr,
                                                     type, out);
        // A naming service that is not reachable has found nothing.
        if (s == 0) any = true;
        else if (s != kDirNotFound && s != 1217 && s != 1218) r = s;
    }
    if (!r && !any) r = kDirNotFound;
    // Also disposes of an empty list left by a search without matches, so *out is non-null only on
    // success.
    if (r && *out) {
        memDisposeHandle(*out);
        *out = nullptr;
    }
    return r;
}

// ---- membership -------------------------------------------------------------------------------------
StatusCode dirIsMember(const PStrByte* listName, const PStrByte* memberName, uint16_t flags) {
    if (!listName || !memberName || !listName[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirectoryEntry e;
    StatusCode r = dirLookup(listName, booksOf(flags), &e);
    if (r) return r;
    // Not logged, since it is an ordinary answer that dirRuleIsMember acts on.
    if (e.type != kDirTypeList && e.type != kDirTypeNameAlias) return kDirNotList;
    ListHandle one = nullptr;
    // dirMakeAddressList takes only list handles, so the single name is wrapped in a list of type
    // 4, one of the two types it accepts. The wrapper can go right after the call because the
    // addresses were copied out of it.
    r = lstCreate(4, kLstVariable, 0, &one);
    if (!r) r = lstInsertPStr(one, -1, listName);
    EntryHandle h = nullptr;
    if (!r) r = dirMakeAddressListPlain(one, &h);
    if (one) memDisposeHandle(one);
    if (!r) r = dirCheckListLoops(h);
    if (r == kDirLoop) r = 0;
    bool found = false;
    uint32_t count = 0;
    if (!r) r = dirMemberCount(h, &count);
    for (uint32_t i = 0; !r && !found && i < count; ++i) {
        DirectoryEntry m;
        r = dirGetMemberRef(h, i, &m);
        if (r == kDirMemberGone) {
            r = 0;
            continue;
        }
        if (r) break;
        // A member counts only if its own book was asked for: with flags 1, a member of the same
        // name whose bookFlag is 1 is passed over.
        const bool book = (m.bookFlag == 0 && (flags & 1)) || (m.bookFlag == 1 && (flags & 2));
        if (book && intlCompareP(m.name, memberName) == 0) found = true;
    }
    StatusCode c = dirRelease(h);
    if (!r) r = c;
    if (r) return r;
    return found ? 0 : kDirNotFound;
}

StatusCode dirRuleIsMember(const PStrByte* listName, const PStrByte* memberName, uint16_t flags) {
    StatusCode r = dirIsMember(listName, memberName, flags);
    // kDirNotList also goes on to the service, because a name that is no list in the books may be
    // one there.
    if ((r != kDirNotFound && r != kDirNotList) || !(flags & 2)) return r;
    PStrByte address[256] = {};
    uint8_t kind = 0;
    if (dirint::mapName(listName, address, &kind) != 0) return kDirNotFound;
    // The last argument is not the kind itself: kind 2 passes 4, and kind 4 passes 2.
    if (kind == 2) return dirint::isListMember(listName, memberName, 4);
    if (kind == 4) return dirint::isListMember(listName, memberName, 2);
    return kDirNotList;
}

// ---- items -------------------------------------------------------------------------------------------
StatusCode dirRuleGetItem(const PStrByte* name, uint8_t type, uint16_t flags, DirectoryItem* out) {
    if (!name || !out || !name[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    DirectoryEntry e;
    StatusCode r = dirLookup(name, booksOf(flags), &e);
    // Type 0 accepts whatever the book holds. With another type, say 2, a book entry of type 1 is
    // ignored and the naming service is asked instead.
    if (r == 0 && (type == 0 || e.type == type)) return dirReadItem(e.id, out);
    if (r && r != kDirNotFound) return r;
    // The naming service's record: its description, and the address the
    // name resolves to.
    *out = DirectoryItem{};
    out->type = type ? type : kDirTypeName;
    out->bookFlag = 1;
    copyP(out->name, name, kDirNameMax);
    PStrByte description[256] = {};
    uint8_t found = type;
    PStrByte named[256] = {};
    r = mtlGetNameRecord(name, &found, named, description);
    // By now *out has been overwritten, so after a failure it holds only the type, flag and name
    // set above.
    if (r) return r;
    copyP(out->description, description, kDirNameMax);
    PStrByte address[256] = {};
    // A name that resolves to no address is still a success; the address simply stays empty.
    if (dirint::lookupName(name, address) == 0) copyP(out->address, address, kDirAddressMax);
    return 0;
}
