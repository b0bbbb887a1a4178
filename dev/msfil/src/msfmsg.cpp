// Message files "MESG": uids, reading, writing and deleting messages.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fil.h"
#include "log.h"
#include "msfint.h"
#include "nmt.h"
#include "tm.h"
#include "xfer.h"

namespace {
const char kSrc[] = "\\dev\\msfil\\src\\msfmsg.cpp";
MsfBeforeReplaceHook gBeforeReplace = nullptr;

// Bit 15 is outside the mask, so 0x8012 passes as 0x0012 does, while 0x0112 fails. A zero low byte
// is refused because a zero byte in a message file announces a name instead of an id.
bool isPredefined(uint16_t id) { return (id & 0x7F00) == 0 && (id & 0xFF) != 0; }
}  // namespace

// One hook at a time: a later call replaces the earlier one, and null turns it off.
// msfWriteMessage calls it with the final path just before the temporary file takes that name.
void msfSetBeforeReplaceHook(MsfBeforeReplaceHook hook) { gBeforeReplace = hook; }

// ---- the message record ----------------------------------------------------------------
MsfMessage::~MsfMessage() { msfMsgClear(this); }

void msfMsgClear(MsfMessage* m) {
    for (auto& a : m->attrs) valFree(&a.value);
    m->attrs.clear();
}

// The list takes the value over, and msfMsgClear frees it later, so the caller must not free it as
// well. Setting marks both the entry and the message as changed, even when the new value equals
// the old. The entry's mark is what protects it when msfReadMessage merges in the file.
void msfMsgSet(MsfMessage* m, uint16_t id, const AttrValue& v) {
    for (auto& a : m->attrs)
        if (a.id == id) {
            valFree(&a.value);
            a.value = v;
            a.changed = 1;
            m->flags |= kMsfMsgChanged;
            return;
        }
    m->attrs.push_back(MsfAttrEntry{id, 1, v});
    m->flags |= kMsfMsgChanged;
}

// The pointer leads into the attribute list, so it holds only until an attribute is added or the
// list is cleared.
const MsfAttrEntry* msfMsgFind(const MsfMessage& m, uint16_t id) {
    for (const auto& a : m.attrs)
        if (a.id == id) return &a;
    return nullptr;
}

// ---- ids ------------------------------------------------------------------------------
std::string msfMsgIdToText(uint32_t uid) {
    char b[16];
    // Uppercase hex without leading zeros: 255 becomes "FF". Eight digits and the terminator fit
    // well within the buffer.
    std::snprintf(b, sizeof b, "%lX", static_cast<unsigned long>(uid));
    return b;
}

// Reading stops at the first character that is not a hex digit, so "1A.tmp" gives 26. Text without
// leading digits gives 0, also with status 0.
StatusCode msfTextToMsgId(const char* text, uint32_t* uid) {
    *uid = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
    return 0;
}

StatusCode msfNewMessageId(FolderId folder, uint32_t* uid) {
    MsfFolderEntry* e = msfRootEntry(folder);
    if (!e) return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
    // The comparison below needs the value before the increment. With the root entry at 20 and the
    // header at 21, uid 20 is already used: 21 > 20 catches this, whereas the incremented 21 would
    // not.
    const uint32_t counted = e->nextUid;
    *uid = e->nextUid++;
    StreamHandle s = 0;
    StatusCode st = msfOpenFolderIndex(folder, &s, 1);
    // The root entry has already moved on, so a failure from here leaves a gap in the uids but
    // never hands one out twice.
    if (st) return st == kStatusNotFound ? kMsfNoIndex : st;
    MsfIndexHeader h;
    st = msfXferIndexHeader(&s, &h, kXferRead);
    if (st) logAt(kSrc, __LINE__)(1, "Reading folder header", "Error %u", st);
    // The header's copy is written at once, the root entry with the root's
    // next write: a run stopped between the two left the header ahead, and
    // the uids it handed out may have files already.
    if (!st && h.nextUid > counted) {
        *uid = h.nextUid;
        // Both counters end one past the uid given: root entry 20 and header 25 yield uid 25, and
        // 26 is stored in both.
        e->nextUid = h.nextUid + 1;
    }
    if (!st) {
        h.nextUid = e->nextUid;
        // Reading moved the stream past the header; it must be rewritten from the start of the
        // index.
        st = fstrSeek(&s, 0, 0);
    }
    if (!st) st = msfXferIndexHeader(&s, &h, kXferWrite);
    // The stream is released on failure too, and an earlier error takes precedence over one from
    // the release.
    StatusCode r = msfReleaseFolderIndex(s);
    return st ? st : r;
}

StatusCode msfValidateMessage(uint32_t uid, const MsfFolder* f) {
    size_t i = 0;
    StatusCode st = msfFindMessageEntry(f->messages, uid, &i);
    return st ? logErrorAt(kSrc, __LINE__)(st, nullptr) : 0;
}

bool msfIsSummaryAttribute(uint16_t id) {
    // The summary list holds single bytes. Without this test a named attribute such as 0x0186
    // would be cut to 0x86 and could match a predefined one.
    if (!isPredefined(id)) return false;
    const auto& sl = msfState().summary;
    return std::find(sl.begin(), sl.end(), static_cast<uint8_t>(id)) != sl.end();
}

// ---- items ------------------------------------------------------------------------------
StatusCode msfPutAttributeId(StreamHandle* s, uint16_t id, uint16_t* count) {
    // A predefined id takes one byte. Any other is written as a zero byte and its name, so that
    // msfGetAttributeId can find the id again through the name table.
    if (isPredefined(id)) {
        uint8_t b = static_cast<uint8_t>(id);
        return xferFileBytes(s, &b, 1, kXferWrite, count);
    }
    uint8_t name[256] = {};
    NameKind kind = 0;
    // Returned before a byte is written, which lets msfWriteMessageFile skip the item without
    // leaving half of it in the file.
    if (nmtGetName(id, name, &kind) || name[0] == 0) return kValUnknownName;
    uint8_t zero = 0;
    StatusCode st = xferFileBytes(s, &zero, 1, kXferWrite, count);
    if (!st) st = xferFilePstr(s, name, kXferWrite, count);
    return st;
}

StatusCode msfGetAttributeId(StreamHandle* s, uint16_t* id) {
    uint8_t b = 0;
    StatusCode st = xferFileBytes(s, &b, 1, kXferRead, nullptr);
    if (st) return st;
    if (b) {
        *id = b;
        return 0;
    }
    uint8_t name[256] = {};
    st = xferFilePstr(s, name, kXferRead, nullptr);
    if (st) return st;
    NameId n = 0;
    st = nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &n);
    if (st) return st;
    *id = static_cast<uint16_t>(n);
    return 0;
}

StatusCode msfPutItem(StreamHandle* s, uint16_t id, AttrValue* v, uint16_t* count) {
    StatusCode st = msfPutAttributeId(s, id, count);
    return st ? st : valXferTyped(s, v, kXferWrite, count);
}

// The value is read also after a name this program does not know (1073,
// 1098: the caller drops the item); a value that cannot be read is a
// damaged file (1152).
StatusCode msfGetItem(StreamHandle* s, uint16_t* id, AttrValue* v) {
    StatusCode r = msfGetAttributeId(s, id);
    // These two statuses must not return yet: the value has to be consumed so that the stream
    // stands at the next item.
    if (r != 0 && r != kNmtUnknown && r != kNmtBadName) return r;
    if (msfReadValue(s, v)) return kMsfBadFile;
    return r;
}

uint16_t msfFieldSize(AttrValue* v) {
    uint16_t n = 0;
    // Without a stream the call serves only to add up the length the value would take in a file.
    valXferTyped(nullptr, v, kXferWrite, &n);
    return n;
}

// ---- reading ------------------------------------------------------------------------------
StatusCode msfReadMessage(MsfMessage* m) {
    // Merges the file into what the message already holds: attributes changed in memory win,
    // unknown names are dropped, and the remaining items replace or join the list.
    m->flags = static_cast<uint8_t>((m->flags & ~(kMsfMsgHeaderUnread | kMsfMsgSummary)) | kMsfMsgAllLoaded);
    std::vector<uint16_t> kept;
    if (m->flags & kMsfMsgChanged)
        for (const auto& a : m->attrs)
            if (a.changed) kept.push_back(a.id);
    StreamHandle s = 0;
    StatusCode st = fstrOpen(msfMessagePath(m->folder, m->uid).c_str(), "re", "r", &s);
    if (st) {
        logErrorAt(kSrc, __LINE__)(st, nullptr);
        // A missing file is reported as a damaged one, which msfDeleteMessage relies on to go on
        // deleting.
        return st == kStatusNotFound ? kMsfBadFile : st;
    }
    MsfMessageHeader h;
    st = msfXferMessageHeader(&s, &h, kXferRead, nullptr);
    if (!st && (h.type != kMsfTypeWord || h.magic != kMsfMagicMessage)) st = kMsfBadFile;
    if (st) logAt(kSrc, __LINE__)(1, "Reading message header", "Error %u", st);
    for (uint16_t i = 0; !st && i < h.itemCount; ++i) {
        uint16_t id = 0;
        AttrValue v;
        StatusCode r = msfGetItem(&s, &id, &v);
        if (r && r != kNmtUnknown && r != kNmtBadName) {
            st = kMsfBadFile;
            break;
        }
        if (r) {  // a name this program does not know: the item is dropped
            valFree(&v);
            continue;
        }
        if (std::find(kept.begin(), kept.end(), id) != kept.end()) {
            valFree(&v);
            continue;
        }
        // Tested after the changed attributes are skipped but before the merge, so the file's
        // value sets the flag even when the value in memory is the one retained.
        if (id == kMsfAttr86 && v.payload[0]) m->flags |= kMsfMsgFlag86;
        MsfAttrEntry* have = nullptr;
        for (auto& a : m->attrs)
            if (a.id == id) have = &a;
        if (have) {
            AttrType t = have->value.type & kValTypeBits;
            // A list, or a value of one of these types, that is already in memory stays and the
            // file's copy is freed. Other values are replaced by the file's.
            bool held = (have->value.type & kValListBit) || t == 5 || t == 7 || t == 13 || t == 17;
            if (held) {
                valFree(&v);
                continue;
            }
            valFree(&have->value);
            have->value = v;
            have->changed = 0;
        } else {
            m->attrs.push_back(MsfAttrEntry{id, 0, v});
        }
    }
    fstrClose(&s);
    return st;
}

StatusCode msfReadMessageHeader(MsfMessage* m) {
    MsfFolder* f = msfCachedFolder(m->folder);
    // The record's position is known only from a cached folder's lists. Without one the whole
    // message is read, and it ends up flagged as all loaded rather than as a summary.
    if (!f) return msfReadMessage(m);
    size_t i = 0;
    StatusCode st = msfFindMessageEntry(f->messages, m->uid, &i);
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    uint32_t pos = f->messages[i].recordPos;
    StreamHandle s = 0;
    st = msfOpenFolderIndex(m->folder, &s, 0);
    if (st) return st;
    MsfEntryHeader h;
    st = fstrSeek(&s, static_cast<int32_t>(pos), 0);
    if (!st) st = msfXferIndexEntryHeader(&s, &h, kXferRead, nullptr);
    if (st) logAt(kSrc, __LINE__)(1, "Reading message header", "Error %u", st);
    // The record holds its values in the order of the summary list, with no ids, so each must be
    // read, even an empty one, to keep ids and values in step. Entries are appended without
    // looking for duplicates, so the message should come in with no attributes.
    for (uint8_t id : msfState().summary) {
        if (st) break;
        AttrValue v;
        st = msfReadValue(&s, &v);
        if (!st && v.type != kValEmpty) m->attrs.push_back(MsfAttrEntry{id, 0, v});
        else valFree(&v);
    }
    // A partial summary is not left behind: the message's whole attribute list is emptied.
    if (st) msfMsgClear(m);
    else {
        m->flags = static_cast<uint8_t>((m->flags & ~(kMsfMsgHeaderUnread | kMsfMsgAllLoaded)) | kMsfMsgSummary);
        TimeValue now = 0;
        tmNow(&now);
        f->useStamp = now;
    }
    msfReleaseFolderIndex(s);
    return st;
}

// ---- writing ----------------------------------------------------------------------------
// Writes the whole message into a temporary file beside the message file;
// the caller renames it over the old file.
StatusCode msfWriteMessageFile(MsfMessage* m, const std::string& tmpPath) {
    // Only this writer makes the name, spelled as it is: no other spelling
    // of it needs to be looked for in a folder of many messages.
    FileNumber file = 0;
    StatusCode st = filOpenSpelled(tmpPath.c_str(), "w+e", "r", &file);
    if (st) return st == kFilBadPath ? kFstrMissingDir : st;
    StreamHandle s = 0;
    st = fstrAttach(&file, &s);
    if (st) {
        // Until the attach succeeds the file number must be closed here; afterwards fstrClose does
        // it.
        filClose(&file);
        return st;
    }
    MsfMessageHeader h;
    h.itemCount = static_cast<uint16_t>(m->attrs.size());
    // The first header is provisional. With five attributes, one of them nameless, it says 5 items
    // and format 1; the rewrite at the end says 4 items and format 0.
    h.format = 1;
    st = msfXferMessageHeader(&s, &h, kXferWrite, nullptr);
    uint16_t written = 0;
    for (auto& a : m->attrs) {
        if (st) break;
        uint32_t at = 0;
        fstrTell(&s, &at);
        StatusCode r = msfPutItem(&s, a.id, &a.value, nullptr);
        if (r == kValUnknownName) continue;  // left out; the rest is written
        st = r;
        if (!st) ++written;
    }
    if (!st) {
        h.itemCount = written;
        h.format = 0;
        st = fstrSeek(&s, 0, 0);
    }
    if (!st) st = msfXferMessageHeader(&s, &h, kXferWrite, nullptr);
    // Committed through its own handle, so the replace need not open it again.
    if (!st) st = fstrFlush(&s, 0);
    // The order matters: the stream's buffer has to reach the file before the file itself is
    // flushed.
    if (!st) st = filFlush(&fstrEntry(s)->file);
    StatusCode c = fstrClose(&s);
    // A failed close counts as a failed write, so the caller never renames such a file.
    if (!st) st = c;
    if (st) filDelete(tmpPath.c_str());
    return st;
}

StatusCode msfWriteMessage(MsfMessage* m) {
    // The file is rewritten whole, so a partly loaded message must first be completed, or its
    // unloaded attributes would be lost. Changes made in memory survive that read.
    if (!(m->flags & kMsfMsgAllLoaded) && !(m->flags & kMsfMsgNeverStored)) {
        StatusCode st = msfReadMessage(m);
        if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    }
    m->flags |= kMsfMsgAllLoaded;
    const bool add = (m->flags & kMsfMsgNeverStored) != 0;
    MsfFolder* f = msfCachedFolder(m->folder);
    if (!add && !f) {
        StatusCode st = msfOpenFolder(m->folder, &f);
        if (st) return st;
    }
    // The new file is complete on disk before the index changes; an old
    // file is replaced only after both, so a failure keeps the old message.
    std::string path = msfMessagePath(m->folder, m->uid);
    std::string tmpPath = path + ".tmp";
    StatusCode st = msfWriteMessageFile(m, tmpPath);
    if (st) return st;
    uint16_t unreadBefore = f ? f->unreadCount : 0, markedBefore = f ? f->markedCount : 0;
    MsfEntryHeader e;
    e.uid = m->uid;
    e.kind = add ? kMsfAdd : kMsfReplace;
    uint32_t pos = 0;
    uint16_t length = 0;
    // A new message's file takes its name before the index lists it: a run
    // stopped between the two leaves a file no index names (never read, its
    // uid never handed out again), not an index entry without a file.
    if (add) {
        if (gBeforeReplace) gBeforeReplace(path.c_str());
        st = filReplace(tmpPath.c_str(), path.c_str(), true);
        if (st) {
            filDelete(tmpPath.c_str());
            return logInternalErrorAt(kSrc, __LINE__)(st, "replace '%s'", path.c_str());
        }
    }
    st = msfFolderDelta(m->folder, &e, &pos, &length, m);
    if (st) {
        // A new message's file already bears its final name and is removed under it. For a
        // replacement only the temporary file goes, and the old message stays.
        filDelete(add ? path.c_str() : tmpPath.c_str());
        return st;
    }
    if (!add) {
        if (gBeforeReplace) gBeforeReplace(path.c_str());
        st = filReplace(tmpPath.c_str(), path.c_str(), true);
    }
    if (st) {
        filDelete(tmpPath.c_str());
        return logInternalErrorAt(kSrc, __LINE__)(st, "replace '%s'", path.c_str());
    }
    // Cleared only once index and file are both in place, so after a failure the message still
    // counts as changed and can be written again.
    m->flags = static_cast<uint8_t>(m->flags & ~(kMsfMsgChanged | kMsfMsgNeverStored));
    for (auto& a : m->attrs) a.changed = 0;
    f = msfCachedFolder(m->folder);
    if (f) {
        MsfMsgElement el{m->uid, pos, length, e.sortKey, 0};
        size_t i = 0;
        if (!add && msfFindMessageEntry(f->messages, m->uid, &i) == 0) {
            // The record was rewritten where it stood: the element is updated in place and copied,
            // so the attention list gets the same contents. Otherwise the old element is removed
            // and inserted anew below.
            if (f->messages[i].recordPos == pos) {
                f->messages[i].recordLength = length;
                f->messages[i].sortKey = e.sortKey;
                el = f->messages[i];
            } else {
                f->messages.erase(f->messages.begin() + static_cast<ptrdiff_t>(i));
            }
        }
        // After the removal, index i holds the next element or lies past the end. With uids 9, 7,
        // 5 and 7 removed, place 1 holds 5, which differs from 7, so the element is inserted. An
        // element updated in place still matches and is not doubled.
        if (add || f->messages.size() <= i || f->messages[i].uid != m->uid) msfInsertSorted(&f->messages, el);
        const MsfAttrEntry* ra = msfMsgFind(*m, kMsfAttrRead);
        const MsfAttrEntry* ka = msfMsgFind(*m, kMsfAttrMarked);
        bool read = ra && msfIsTrue(&ra->value), marked = ka && msfIsTrue(&ka->value);
        size_t j = 0;
        bool there = msfFindMessageEntry(f->attention, m->uid, &j) == 0;
        if (there) f->attention.erase(f->attention.begin() + static_cast<ptrdiff_t>(j));
        // The attention list holds messages that are unread or marked; an absent read attribute
        // counts as unread. The old element was taken out first, so a message appears once at
        // most, and one that is read and unmarked drops out.
        if (!read || marked) msfInsertSorted(&f->attention, el);
        (void)unreadBefore;
        (void)markedBefore;
    }
    return 0;
}

// ---- deleting ---------------------------------------------------------------------------
namespace {
void deleteSideFiles(FolderId folder, uint32_t uid) {
    std::string dir = msfFolderDirPath(folder);
    std::string pattern = msfMessagePath(folder, uid) + ".*";
    FileFindRecord r;
    std::vector<std::string> names;
    // The names are collected and the search closed before anything is deleted, so the deletions
    // cannot disturb the search.
    for (StatusCode fs = filFindFirst(pattern.c_str(), 0, &r); fs == 0; fs = filFindNext(&r)) names.push_back(r.name);
    filFindClose(&r);
    for (const auto& n : names) filDelete((dir + "\\" + n).c_str());
}
}  // namespace

StatusCode msfDeleteMessage(uint32_t uid, FolderId folder) {
    MsfMessage m;
    m.folder = folder;
    m.uid = uid;
    StatusCode st = 0;
    MsfFolder* f = msfCachedFolder(folder);
    // The attributes are needed for the index delta below. The summary from the index is enough
    // when the folder is cached.
    if (f) st = msfReadMessageHeader(&m);
    else st = msfReadMessage(&m);
    // A damaged or missing message file must not keep the message from being deleted.
    if (st && st != kMsfBadFile) return st;
    MsfEntryHeader e;
    e.uid = uid;
    e.kind = kMsfDelete;
    // The index goes first: a run stopped after this step leaves a file no index names, not an
    // entry without its file.
    st = msfFolderDelta(folder, &e, nullptr, nullptr, &m);
    if (st) return st;
    f = msfCachedFolder(folder);
    if (f) {
        size_t i = 0;
        if (msfFindMessageEntry(f->messages, uid, &i) == 0) f->messages.erase(f->messages.begin() + static_cast<ptrdiff_t>(i));
        if (msfFindMessageEntry(f->attention, uid, &i) == 0) f->attention.erase(f->attention.begin() + static_cast<ptrdiff_t>(i));
    }
    st = filDelete(msfMessagePath(folder, uid).c_str());
    // A file that is already gone counts as deleted.
    if (st == kFilMissing) return 0;
    // Also done when the message file could not be deleted; that error is still returned.
    deleteSideFiles(folder, uid);
    return st;
}

// Touches neither the index nor the cached lists, and reports success even if a file could not be
// deleted.
StatusCode msfDiscardMessageFiles(const MsfMessage* m) {
    deleteSideFiles(m->folder, m->uid);
    return 0;
}
