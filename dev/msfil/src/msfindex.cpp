// Folder index files: opening a folder, folder deltas, compaction and the
// cache of open index streams.
#include <algorithm>
#include <cstring>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "msfint.h"
#include "tm.h"
#include "xfer.h"

namespace {
// Keeps each folder's index file and its message lists in memory in step. An index holds a header,
// a name field and then records: the first baseCount records already stand in list order, and the
// ones behind them are a log that an open replays one by one. A change goes through
// msfFolderDelta, which updates the root record, then the index record, then the index header.
// When the log or the dead records grow too many, the index is rewritten with base records only.
// Streams are shared through a small slot cache, so a successful msfOpenFolderIndex must be paired
// with a release before the index can be closed or replaced.
const char kSrc[] = "\\dev\\msfil\\src\\msfindex.cpp";

// One cached index stream. The active field counts opens not yet released; at zero the stream
// stays open for reuse but may be evicted or closed.
struct IndexSlot {
    StreamHandle stream = 0;
    FolderId folder = 0;  // 0: free
    uint32_t lastUse = 0;
    uint16_t active = 0;
};
// At most three index streams are open at once. An open for a fourth folder while all three are
// active fails with kMsfCacheFull.
IndexSlot gSlots[3];
uint32_t gUseCounter = 0;

// The test of id keeps folder 0 from matching a free slot, whose folder field is also 0.
IndexSlot* slotOf(FolderId id) {
    for (auto& s : gSlots)
        if (s.folder == id && id) return &s;
    return nullptr;
}

void removeUid(std::vector<MsfMsgElement>* list, uint32_t uid) {
    list->erase(std::remove_if(list->begin(), list->end(), [&](const MsfMsgElement& x) { return x.uid == uid; }),
                list->end());
}

// A message without a date, or no message at all, gets the largest key. As msfCompareSortKeys puts
// larger keys first, it lands at the top of the list.
uint32_t sortKeyOf(const MsfMessage* m) {
    const MsfAttrEntry* a = m ? msfMsgFind(*m, kMsfAttrDate) : nullptr;
    if (!a || a->value.type == kValEmpty) return 0xFFFFFFFFu;
    return leGetU32(a->value.payload.data());
}

// Writes the summary items of a message, then the slack when asked.
StatusCode writeSummary(StreamHandle* s, const MsfMessage* m, bool slack, uint16_t* count) {
    // One item is written per summary id, in the fixed order of the list, and a missing attribute
    // still takes its place as an empty value. msfScanSummaryFlags relies on this when it finds
    // attributes by position.
    for (uint8_t id : msfState().summary) {
        const MsfAttrEntry* a = m ? msfMsgFind(*m, id) : nullptr;
        AttrValue v;
        // A plain assignment, not valCopy: the message still owns the value, so v is not freed
        // here.
        if (a) v = a->value;
        else v.type = kValEmpty;
        StatusCode st = valXferTyped(s, &v, kXferWrite, count);
        if (st) return st;
    }
    // The zeros become part of the record's length. They leave room for a later replace with a
    // somewhat longer summary to be written in place.
    if (slack) {
        uint8_t zero[kMsfEntrySlack] = {};
        return xferFileBytes(s, zero, kMsfEntrySlack, kXferWrite, count);
    }
    return 0;
}

// Runs the writer without a stream, for the byte count alone, starting from the header size. Slack
// is left out because the result is compared with a stored length that may already include it.
uint16_t summarySize(const MsfMessage* m) {
    uint16_t n = kMsfEntryHeaderSize;
    writeSummary(nullptr, m, false, &n);
    return n;
}
}  // namespace

// The conversion works on a copy so that the caller's value keeps its type. A null or empty value,
// a failed copy and a failed conversion all count as false.
bool msfIsTrue(const AttrValue* v) {
    if (!v || v->type == kValEmpty) return false;
    AttrValue c;
    if (valCopy(v, &c)) return false;
    bool t = valToBool(&c) == 0 && c.payload[0] != 0;
    valFree(&c);
    return t;
}

// Reads one typed value and strips carriage returns and line feeds from a text. The first payload
// byte is the length: a text of 5 bytes, a CR LF b c, becomes length 3 with a b c.
StatusCode msfReadValue(StreamHandle* s, AttrValue* v) {
    StatusCode st = valXferTyped(s, v, kXferRead, nullptr);
    if (st || v->type != kValText) return st;
    uint8_t* p = v->payload.data();
    // Counts the bytes kept. It can't run ahead of the read position, so the text is closed up in
    // place without overwriting a byte not yet looked at.
    uint8_t n = 0;
    // A wider counter: a text of 255 characters would wrap an 8-bit one.
    for (unsigned i = 1; i <= p[0]; ++i)
        if (p[i] != '\r' && p[i] != '\n') p[1 + n++] = p[i];
    p[0] = n;
    return 0;
}

// A linear search, because the lists are ordered by sort key and not by uid. When nothing is
// found, index is left as it was.
StatusCode msfFindMessageEntry(const std::vector<MsfMsgElement>& list, uint32_t uid, size_t* index) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].uid == uid) {
            *index = i;
            return 0;
        }
    return kStatusNotFound;
}

// ---- index stream cache ------------------------------------------------------------
StatusCode msfOpenFolderIndex(FolderId id, StreamHandle* s, int16_t seek) {
    // On success the slot gains one user, which the caller must give back with
    // msfReleaseFolderIndex. With seek 1 the stream starts at the header; otherwise it stays
    // wherever its last user left it.
    IndexSlot* slot = slotOf(id);
    // The stream is shared with the users already active, so what they have written is flushed
    // before the position moves under them.
    if (slot && slot->active > 0 && seek == 1) fstrFlush(&slot->stream, 1);
    if (!slot) {
        for (auto& x : gSlots)
            if (!x.folder) {
                slot = &x;
                break;
            }
        if (!slot) {
            // With no free slot, the least recently used one without active users is evicted.
            // Active slots are passed over because somebody still holds their stream handle.
            for (auto& x : gSlots)
                if (!x.active && (!slot || x.lastUse < slot->lastUse)) slot = &x;
            if (!slot) return kMsfCacheFull;
            fstrClose(&slot->stream);
            *slot = IndexSlot{};
        }
        std::string path = msfIndexPath(id);
        StatusCode st = fstrOpen(path.c_str(), "r+e", "rw", &slot->stream);
        // Mode r+ does not create a file, so a missing index is first created empty in append mode
        // and then opened again for update.
        if (st == kStatusNotFound) {
            StreamHandle c = 0;
            st = fstrOpen(path.c_str(), "a+e", "rw", &c);
            if (!st) fstrClose(&c);
            if (!st) st = fstrOpen(path.c_str(), "r+e", "rw", &slot->stream);
        }
        // The slot still has folder 0 at this point and therefore remains free after a failed
        // open.
        if (st) return kMsfNoIndex;
        slot->folder = id;
    }
    slot->lastUse = ++gUseCounter;
    ++slot->active;
    *s = slot->stream;
    if (seek == 1) return fstrSeek(&slot->stream, 0, 0);
    return 0;
}

// Stream -1 closes all slots, even active ones, and returns the first close error. Any other value
// gives back one use of that stream.
StatusCode msfReleaseFolderIndex(int32_t stream) {
    if (stream == -1) {
        StatusCode first = 0;
        for (auto& x : gSlots) {
            if (!x.folder) continue;
            if (x.active)
                logAt(kSrc, __LINE__)(1, "Releasing folder", "Closed folder %08X, active: %u",
                                      static_cast<unsigned>(x.folder), x.active);
            StatusCode st = fstrClose(&x.stream);
            if (st && !first) first = st;
            x = IndexSlot{};
        }
        return first;
    }
    for (auto& x : gSlots)
        if (x.folder && x.stream == stream) {
            // The last release flushes but does not close, so the next open of the same folder can
            // reuse the stream.
            if (x.active) --x.active;
            return fstrFlush(&x.stream, 1);
        }
    return kStatusNotFound;
}

// A folder without a slot counts as closed already. An active one is refused with kMsfInUse, which
// callers rely on before they replace or delete the file.
StatusCode msfCloseFolderIndex(FolderId id) {
    IndexSlot* slot = slotOf(id);
    if (!slot) return 0;
    if (slot->active) return kMsfInUse;
    StatusCode st = fstrClose(&slot->stream);
    *slot = IndexSlot{};
    return st ? kMsfNoIndex : 0;
}

StatusCode msfFolderIndexUsers(FolderId id, uint16_t* users) {
    IndexSlot* slot = slotOf(id);
    *users = slot ? slot->active : 0;
    return 0;
}

// Destroys all cached folders, so pointers obtained from msfCachedFolder or msfOpenFolder are
// invalid afterwards.
void msfDropFolders() {
    msfReleaseFolderIndex(-1);
    msfState().openFolders.clear();
}

// The pointer belongs to the openFolders map. It dies when the folder is closed or opened again,
// so fetch it anew after calls that may do either.
MsfFolder* msfCachedFolder(FolderId id) {
    auto& m = msfState().openFolders;
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second.get();
}

// The lists in memory go first and are gone even when the index is still in use and the close is
// refused.
StatusCode msfCloseFolder(FolderId id) {
    msfState().openFolders.erase(id);
    return msfCloseFolderIndex(id);
}

// ---- opening -------------------------------------------------------------------------
// The running state of one folder open.
struct MsfReadState {
    // Dead base records passed so far, needed to turn a record number into a list position.
    uint16_t deadSeen = 0;
    // The budgets start at the header's unread and marked counts and fall with each message put
    // into the attention list; at zero for both, summaries are no longer scanned.
    uint16_t unreadBudget = 0;
    uint16_t markedBudget = 0;
    size_t readPos = 0, markedPos = 0;
    bool overflow = false;
};

// The name must be a whole name field, not just a counted string: the copy takes the full size of
// the folder's name member.
StatusCode msfAllocFolderLists(std::unique_ptr<MsfFolder>* out, const uint8_t* name, FolderId id, uint32_t useStamp,
                               uint16_t unread, uint16_t marked, uint16_t count) {
    auto f = std::make_unique<MsfFolder>();
    f->id = id;
    f->useStamp = useStamp;
    f->unreadCount = unread;
    f->markedCount = marked;
    f->messageCount = count;
    std::memcpy(f->name, name, sizeof f->name);
    *out = std::move(f);
    return 0;
}

// Orders keys descending, so the highest comes first: comparing 5 with 3 gives -1.
int msfCompareSortKeys(uint32_t a, uint32_t b) { return a > b ? -1 : a < b ? 1 : 0; }

// Reads the read and marked flags out of the summary items that follow and
// puts the element into the attention list when the counts still owe one.
void msfScanSummaryFlags(StreamHandle* s, MsfReadState* rs, MsfFolder* f, const MsfMsgElement& e) {
    // Items behind the later of the two flags are not read; msfReadIndexEntry seeks to the next
    // record from this record's start.
    size_t last = std::max(rs->readPos, rs->markedPos);
    bool read = false, marked = false;
    for (size_t k = 0; k <= last; ++k) {
        AttrValue v;
        // An unreadable item ends the scan without an attention entry. The caller's seek still
        // finds the next record.
        if (msfReadValue(s, &v)) return;
        if (k == rs->readPos) read = msfIsTrue(&v);
        if (k == rs->markedPos) marked = msfIsTrue(&v);
        valFree(&v);
    }
    bool attention = false;
    // An unread message uses the unread budget whether marked or not; only a read one can use the
    // marked budget. This matches how msfFolderDelta counts them.
    if (!read && rs->unreadBudget) {
        --rs->unreadBudget;
        attention = true;
    } else if (read && marked && rs->markedBudget) {
        --rs->markedBudget;
        attention = true;
    }
    if (attention) msfInsertSorted(&f->attention, e);
}

StatusCode msfReadIndexEntry(StreamHandle* s, bool base, uint32_t i, MsfReadState* rs, MsfFolder* f) {
    uint32_t p = 0;
    MsfEntryHeader h;
    StatusCode st = fstrTell(s, &p);
    if (!st) st = msfXferIndexEntryHeader(s, &h, kXferRead, nullptr);
    if (st) {
        logAt(kSrc, __LINE__)(1, "Reading message entry", "Error %u from read of position/data", st);
        return kMsfBadFile;
    }
    // A shorter length would put the seek below inside this record's header; a length of 0 would
    // read the same record again.
    if (h.recordLength < kMsfEntryHeaderSize) return kMsfBadFile;
    // Compaction copies records with their stored kind, so a base record may still say add or
    // replace. Its place among the first baseCount records decides, and only dead keeps its
    // meaning there.
    uint8_t kind = base && h.kind != kMsfDead ? 0 : h.kind;
    MsfMsgElement e{h.uid, p, h.recordLength, h.sortKey, 0};
    switch (kind) {
        case 0: {
            e.base = 1;
            // Base records go in by number, without sorting. Record 5 with 2 dead ones before it
            // belongs at position 3.
            size_t at = i - rs->deadSeen;
            if (f->messages.size() >= kMsfMaxMessages) rs->overflow = true;
            else {
                if (at > f->messages.size()) at = f->messages.size();
                f->messages.insert(f->messages.begin() + static_cast<ptrdiff_t>(at), e);
            }
            break;
        }
        case kMsfAdd:
        case kMsfReplace:
            // The old element goes first and the new one is sorted in afresh, since the
            // replacement may carry another sort key.
            if (kind == kMsfReplace) removeUid(&f->messages, h.uid);
            if (f->messages.size() >= kMsfMaxMessages) rs->overflow = true;
            else msfInsertSorted(&f->messages, e);
            break;
        case kMsfDelete:
            removeUid(&f->messages, h.uid);
            removeUid(&f->attention, h.uid);
            break;
        case kMsfClear:
            f->messages.clear();
            f->attention.clear();
            break;
        case kMsfDead:
            // Only base records are placed by number, so dead records in the log don't shift
            // anything and are merely skipped.
            if (base) ++rs->deadSeen;
            break;
        default:
            break;
    }
    // Returns without moving to the next record; openFolderInto ends its loop when it sees the
    // flag.
    if (rs->overflow) return 0;
    if ((kind == 0 || kind == kMsfAdd || kind == kMsfReplace) && (rs->unreadBudget || rs->markedBudget)) {
        if (kind == kMsfReplace) removeUid(&f->attention, h.uid);
        msfScanSummaryFlags(s, rs, f, e);
    }
    // Seeks from the record's start, wherever the scan stopped, so unread summary items and slack
    // are skipped.
    st = fstrSeek(s, static_cast<int32_t>(p + h.recordLength), 0);
    if (st) logAt(kSrc, __LINE__)(1, "Reading message entry", "Error %u when seeking past message attributes", st);
    return st;
}

namespace {
StatusCode openFolderInto(FolderId id, std::unique_ptr<MsfFolder>* block) {
    MsfFolder* f = nullptr;
    StreamHandle s = 0;
    if (msfOpenFolderIndex(id, &s, 1)) return kMsfNoIndex;
    MsfIndexHeader h;
    StatusCode st = msfXferIndexHeader(&s, &h, kXferRead);
    if (st) {
        logAt(kSrc, __LINE__)(1, "Reading folder header", "Error %u", st);
        st = kMsfBadFile;
    } else if (h.type != kMsfTypeWord) {
        st = kMsfWrongType;
    } else if (h.magic != kMsfMagicFolder) {
        logAt(kSrc, __LINE__)(1, "Reading folder header", "Invalid file type %d", static_cast<int>(h.magic & 0xFFFF));
        st = kMsfBadFile;
    }
    uint8_t nameField[kMsfIndexNameSize] = {};
    if (!st && (st = xferFileBytes(&s, nameField, kMsfIndexNameSize, kXferRead, nullptr))) {
        logAt(kSrc, __LINE__)(1, "Reading folder header", "Error %u while reading name", st);
        st = kMsfBadFile;
    }
    // Creating and renaming refuse an empty name, so an empty one here marks a damaged index.
    if (!st && nameField[0] == 0) st = kMsfBadFile;
    MsfReadState rs;
    if (!st) st = msfAllocFolderLists(block, nameField, id, 0, h.unreadCount, h.markedCount, h.messageCount);
    if (!st) {
        f = block->get();
        // Computed as a signed number and clamped: a header with 10 base and 12 dead records gives
        // -2 and reserves nothing, instead of a huge unsigned size.
        int reserve = int(h.baseCount) - int(h.deadBase);
        f->messages.reserve(static_cast<size_t>(std::clamp(reserve, 0, int(kMsfMaxMessages))));
        rs.unreadBudget = h.unreadCount;
        rs.markedBudget = h.markedCount;
        // The two attribute positions are needed only when the header owes unread or marked
        // messages. In that case an attribute missing from the summary list makes the open fail.
        if (h.unreadCount || h.markedCount) {
            const auto& sl = msfState().summary;
            auto r = std::find(sl.begin(), sl.end(), kMsfAttrRead);
            auto k = std::find(sl.begin(), sl.end(), kMsfAttrMarked);
            if (r == sl.end() || k == sl.end()) st = kStatusNotFound;
            else {
                rs.readPos = static_cast<size_t>(r - sl.begin());
                rs.markedPos = static_cast<size_t>(k - sl.begin());
            }
        }
    }
    for (uint32_t i = 0; !st && i < h.recordCount; ++i) {
        st = msfReadIndexEntry(&s, i < h.baseCount, i, &rs, f);
        if (!st && rs.overflow) {
            logAt(kSrc, __LINE__)(1, "Reading folder", "Folder overflow %.*s", f->name[0],
                                  reinterpret_cast<const char*>(f->name + 1));
            break;
        }
        if (st) {
            logAt(kSrc, __LINE__)(1, "Reading message entries", "Corrupt folder %08X found", static_cast<unsigned>(id));
            // Statuses 12 and 28 reach the caller unchanged; any other failure is reported as a
            // bad file.
            if (st != 12 && st != 28) st = kMsfBadFile;
        }
    }
    // Released before the users are counted, so a count of zero below means that nobody else holds
    // the index.
    msfReleaseFolderIndex(s);
    if (st) return st;
    uint16_t users = 0;
    msfFolderIndexUsers(id, &users);
    // Compacts for more than 24 log records, a log without any base, or more than 24 dead base
    // records. With 100 base records, 124 in all are left alone and 125 are compacted.
    bool compact = h.recordCount - h.baseCount > 24 || (h.baseCount == 0 && h.recordCount > 0) || h.deadBase > 24;
    // After an overflow the list is incomplete, and rewriting the index from it would drop the
    // messages that were not loaded.
    if (!rs.overflow && users == 0 && compact) {
        st = msfOpenFolderIndex(id, &s, 1);
        if (st) {
            logAt(kSrc, __LINE__)(1, "Reading folder", "Error %u when re-acquiring", st);
            return st;
        }
        st = msfWriteFolder(&s, f);
        if (st == kMsfShortWrite) {
            logAt(kSrc, __LINE__)(1, "Reading folder", "Disk full encountered when rewriting index");
            // A full disk does not stop the open: the new index was built in a temporary file, and
            // the old one still matches the lists just read.
            st = 0;
        } else if (st) {
            logAt(kSrc, __LINE__)(1, "Reading folder", "Error %u when rewriting index", st);
        }
    }
    return st;
}
}  // namespace

// Reads the index anew even when the folder is cached. Success replaces the cached folder and
// invalidates earlier pointers to it; failure leaves the cached one in place.
StatusCode msfOpenFolder(FolderId id, MsfFolder** folder) {
    if (id == 0) return logErrorAt(kSrc, __LINE__)(kMsfBadArgument, nullptr);
    std::unique_ptr<MsfFolder> f;
    StatusCode st = openFolderInto(id, &f);
    if (st) return st;
    MsfFolder* p = f.get();
    msfState().openFolders[id] = std::move(f);
    if (folder) *folder = p;
    return 0;
}

// ---- compaction -----------------------------------------------------------------------
StatusCode msfWriteFolder(StreamHandle* s, MsfFolder* f) {
    // Rewrites the index in list order, leaving out dead and superseded records. The caller passes
    // a stream it has opened once; that use is given back on every path, so the stream must be
    // opened again afterwards.
    std::string indexPath = msfIndexPath(f->id);
    std::string tmpPath = indexPath + ".tmp";
    StreamHandle t = 0;
    if (fstrOpen(tmpPath.c_str(), "we", "r", &t)) {
        msfReleaseFolderIndex(*s);
        return kMsfNoIndex;
    }
    MsfIndexHeader h;
    StatusCode st = fstrSeek(s, 0, 0);
    if (!st) st = msfXferIndexHeader(s, &h, kXferRead);
    if (!st) {
        st = fstrSeek(s, 0, 0);
        // Copies the header and the name field as they are. The header is written again at the
        // end, once the counts and the end offset are known.
        if (!st) st = fstrCopy(s, &t, kMsfFirstEntry);
        if (st) logAt(kSrc, __LINE__)(1, "Writing folder header", "Error %u when copying folder header", st);
    }
    auto& v = f->messages;
    for (size_t i = 0; i < v.size() && !st;) {
        // Records that touch in the old file are copied in one go. One at 300 of length 40 and one
        // at 340 of length 50 become a single copy of 90 bytes.
        size_t j = i + 1;
        uint32_t length = v[i].recordLength;
        while (j < v.size() && v[j - 1].recordPos + v[j - 1].recordLength == v[j].recordPos) length += v[j++].recordLength;
        st = fstrSeek(s, static_cast<int32_t>(v[i].recordPos), 0);
        if (!st) st = fstrCopy(s, &t, length);
        if (st) {
            logAt(kSrc, __LINE__)(1, "Writing folder", "Error %u when seeking/copying", st);
            if (st != 12 && st != 28) st = kMsfBadFile;
        }
        i = j;
    }
    uint32_t end = 0;
    if (!st) st = fstrTell(&t, &end);
    if (!st) {
        // All records now stand in list order, so all of them are base and the log is empty.
        h.recordCount = h.baseCount = static_cast<uint16_t>(v.size());
        h.deadBase = 0;
        h.endOffset = end;
        st = fstrSeek(&t, 0, 0);
        if (!st) st = msfXferIndexHeader(&t, &h, kXferWrite);
        if (st) logAt(kSrc, __LINE__)(1, "Writing folder", "Error %u when rewriting header", st);
    }
    // Flush and close errors must be known before the rename, while the old index is still there.
    if (!st) st = fstrFlush(&t, 1);
    StatusCode c = fstrClose(&t);
    if (!st) st = c;
    msfReleaseFolderIndex(*s);
    if (!st) {
        // The cached stream has to be closed before its file is replaced. Another active user
        // makes this fail, and then the temporary file is dropped and the old index stays.
        st = msfCloseFolderIndex(f->id);
        if (st) logAt(kSrc, __LINE__)(1, "Writing folder", "Error %u when checking active references", st);
    }
    // The complete new index replaces the old one in one rename.
    if (!st) st = filReplace(tmpPath.c_str(), indexPath.c_str());
    if (st) {
        filDelete(tmpPath.c_str());
        return st;
    }
    // Positions in memory change only after the rename succeeded, because until then they describe
    // the old file. The attention list holds its own copies of the elements and is updated with
    // them.
    uint32_t pos = kMsfFirstEntry;
    for (auto& e : v) {
        e.recordPos = pos;
        e.base = 1;
        pos += e.recordLength;
        size_t k = 0;
        if (msfFindMessageEntry(f->attention, e.uid, &k) == 0) f->attention[k] = e;
    }
    return 0;
}

// ---- folder deltas -------------------------------------------------------------------
namespace {
// Stops at zero: a count of 0 with a delta of -1 stays 0, where the cast to 16 bits would make it
// 65535.
int clampAdd(uint16_t v, int d) { return std::max(0, int(v) + d); }

StatusCode appendEntry(StreamHandle* s, MsfIndexHeader* h, MsfEntryHeader* e, const MsfMessage* m, uint32_t* pos,
                       uint16_t* length) {
    // Appends at the header's end offset. The record's header is written first with a provisional
    // length and again once the summary's size is known.
    uint32_t at = h->endOffset, now = 0;
    e->recordLength = kMsfEntryHeaderSize;
    e->spare = 0;
    StatusCode st = fstrSeek(s, static_cast<int32_t>(at), 0);
    if (!st) st = msfXferIndexEntryHeader(s, e, kXferWrite, nullptr);
    // A delete record is a header alone: its uid is enough for the replay.
    if (!st && e->kind != kMsfDelete) st = writeSummary(s, m, true, nullptr);
    if (!st) st = fstrTell(s, &now);
    if (!st && e->kind != kMsfDelete) {
        // The length includes the slack: a record begun at 1000 and ended at 1090 gets 90.
        e->recordLength = static_cast<uint16_t>(now - at);
        st = fstrSeek(s, static_cast<int32_t>(at), 0);
        if (!st) st = msfXferIndexEntryHeader(s, e, kXferWrite, nullptr);
    }
    if (st) return st;
    // Changes the header in memory only. The caller must still write it, and until then a reader
    // of the file does not count the new record.
    h->endOffset = now;
    h->recordCount = static_cast<uint16_t>(h->recordCount + 1);
    *pos = at;
    *length = e->recordLength;
    return 0;
}
}  // namespace

StatusCode msfFolderDelta(FolderId folder, MsfEntryHeader* entry, uint32_t* posOut, uint16_t* lengthOut,
                          const MsfMessage* m) {
    const uint8_t k = entry->kind;
    if (k < kMsfAdd || k > kMsfClear) return kMsfBadArgument;
    const MsfAttrEntry* ra = m ? msfMsgFind(*m, kMsfAttrRead) : nullptr;
    const MsfAttrEntry* ka = m ? msfMsgFind(*m, kMsfAttrMarked) : nullptr;
    bool read = ra && msfIsTrue(&ra->value), marked = ka && msfIsTrue(&ka->value);
    bool readChanged = ra && ra->changed, markChanged = ka && ka->changed;
    int dM = 0, dU = 0, dK = 0;
    MsfFolder* cached = msfCachedFolder(folder);
    // A message counts as unread, or as marked once it is read, but not as both. An unread marked
    // message therefore adds to the unread count alone.
    if (k == kMsfAdd) {
        dM = 1;
        if (!read) dU = 1;
        else if (marked) dK = 1;
        // The limit is checked before the root record or the index is touched, so a refusal leaves
        // both unchanged.
        if (cached && cached->messages.size() >= kMsfMaxMessages) return kMsfFolderFull;
    } else if (k == kMsfReplace) {
        // While the message was unread its mark was not counted, so a mark it has now is added
        // whether it is new or old.
        if (readChanged && read) {
            dU = -1;
            if (marked) dK = 1;
        } else if (readChanged && !read) {
            dU = 1;
            // Works out the mark before this change: a mark that is off now but flagged as changed
            // was on, and its count must go, since the message is unread again.
            bool wasMarked = (marked && !markChanged) || (!marked && markChanged);
            if (wasMarked) dK = -1;
        } else if (!readChanged && markChanged && read) {
            dK = marked ? 1 : -1;
        }
    } else if (k == kMsfDelete) {
        dM = -1;
        // Deleting a message flagged both never stored and changed lowers the message count but
        // neither the unread nor the marked count.
        bool fresh = m && (m->flags & kMsfMsgNeverStored) && (m->flags & kMsfMsgChanged);
        if (!fresh) {
            if (!read) dU = -1;
            else if (marked) dK = -1;
        }
    }
    MsfFolderEntry* re = msfRootEntry(folder);
    if (!re) return kStatusNotFound;
    if (k == kMsfClear) {
        re->messageCount = re->unreadCount = re->markedCount = 0;
    } else {
        re->messageCount = static_cast<uint16_t>(clampAdd(re->messageCount, dM));
        re->unreadCount = static_cast<uint16_t>(clampAdd(re->unreadCount, dU));
        re->markedCount = static_cast<uint16_t>(clampAdd(re->markedCount, dK));
    }
    ++re->changeCount;
    // The root record goes first. If it can't be written, the index file has not been touched.
    StatusCode st = msfAppendRootRecord(kMsfInPlace, re);
    if (st) return st;

    StreamHandle s = 0;
    st = msfOpenFolderIndex(folder, &s, 1);
    if (st) return st;
    MsfIndexHeader h;
    st = msfXferIndexHeader(&s, &h, kXferRead);
    if (st) {
        logAt(kSrc, __LINE__)(1, "Folder delta", "Error %u when reading header", st);
        msfReleaseFolderIndex(s);
        return st;
    }
    // The 16-bit record count must not wrap: compact first when it would.
    if (k != kMsfClear && h.recordCount >= kMsfCompactAt) {
        MsfFolder* f = cached;
        // The use is given back first because msfWriteFolder can only replace an index that has no
        // other active user.
        msfReleaseFolderIndex(s);
        if (!f) st = msfOpenFolder(folder, &f);
        if (!st) st = msfOpenFolderIndex(folder, &s, 1);
        if (!st) st = msfWriteFolder(&s, f);
        // msfWriteFolder gave the stream back, so it is opened again and the rewritten header is
        // read in place of the old one.
        if (!st) st = msfOpenFolderIndex(folder, &s, 1);
        if (st) return st;
        st = msfXferIndexHeader(&s, &h, kXferRead);
        if (st) {
            msfReleaseFolderIndex(s);
            return st;
        }
        // The folder may have been loaded just now, so the cached pointer is looked up again.
        cached = msfCachedFolder(folder);
    }
    // A function of its own because the counts must be applied a second time when the header is
    // read again below.
    auto applyCounts = [&](MsfIndexHeader* x) {
        if (k == kMsfClear) {
            x->messageCount = x->unreadCount = x->markedCount = 0;
        } else {
            x->messageCount = static_cast<uint16_t>(clampAdd(x->messageCount, dM));
            x->unreadCount = static_cast<uint16_t>(clampAdd(x->unreadCount, dU));
            x->markedCount = static_cast<uint16_t>(clampAdd(x->markedCount, dK));
        }
    };
    applyCounts(&h);
    uint32_t pos = 0;
    uint16_t length = 0;
    entry->sortKey = sortKeyOf(m);
    if (k == kMsfAdd) {
        st = appendEntry(&s, &h, entry, m, &pos, &length);
    } else if (k == kMsfReplace || k == kMsfDelete) {
        // Only the loaded list knows where the message's record lies, so a folder that isn't
        // cached must be opened first.
        MsfFolder* f = cached;
        if (!f) {
            msfReleaseFolderIndex(s);
            st = msfOpenFolder(folder, &f);
            // Opening may compact the index: the header read before it is
            // stale, and writing it back would name records that are gone.
            if (!st) st = msfOpenFolderIndex(folder, &s, 1);
            if (st) return st;
            if ((st = msfXferIndexHeader(&s, &h, kXferRead))) {
                msfReleaseFolderIndex(s);
                return st;
            }
            applyCounts(&h);
        }
        size_t at = 0;
        MsfEntryHeader old;
        st = msfFindMessageEntry(f->messages, entry->uid, &at);
        if (!st) {
            pos = f->messages[at].recordPos;
            st = fstrSeek(&s, static_cast<int32_t>(pos), 0);
        }
        if (!st) st = msfXferIndexEntryHeader(&s, &old, kXferRead, nullptr);
        if (!st && k == kMsfReplace) {
            // The stored length includes slack. With an old record of 90 bytes, a summary record
            // of 85 is written in place and one of 95 is appended.
            if (summarySize(m) > old.recordLength) {
                st = appendEntry(&s, &h, entry, m, &pos, &length);
            } else {
                // The record keeps its kind and length, so the records behind it don't move;
                // leftover bytes are skipped on reading.
                old.sortKey = entry->sortKey;
                length = old.recordLength;
                st = fstrSeek(&s, static_cast<int32_t>(pos), 0);
                if (!st) st = msfXferIndexEntryHeader(&s, &old, kXferWrite, nullptr);
                if (!st) st = writeSummary(&s, m, false, nullptr);
            }
        } else if (!st) {
            bool base = f->messages[at].base != 0;
            // An add record is turned dead where it lies and no log record is needed. In the base
            // part it also counts toward the dead records that trigger compaction.
            if (old.kind == kMsfAdd) {
                old.kind = kMsfDead;
                length = old.recordLength;
                st = fstrSeek(&s, static_cast<int32_t>(pos), 0);
                if (!st) st = msfXferIndexEntryHeader(&s, &old, kXferWrite, nullptr);
                if (!st && base) ++h.deadBase;
            } else if (old.kind == kMsfReplace) {
                // An earlier record of the same uid may still be in the file and would bring the
                // message back on the next open, so a delete record is appended to cancel both.
                st = appendEntry(&s, &h, entry, m, &pos, &length);
            } else {
                st = kStatusNotFound;
            }
        }
    } else {
        // Clear: a new empty index with the old name; every file goes.
        uint8_t nameField[kMsfIndexNameSize] = {};
        // The stream stands right behind the header just read, which is where the name field
        // begins.
        st = xferFileBytes(&s, nameField, kMsfIndexNameSize, kXferRead, nullptr);
        msfReleaseFolderIndex(s);
        // The stream must be closed before the files are deleted; another active user stops the
        // clear here, with the files still in place.
        if (!st) st = msfCloseFolderIndex(folder);
        if (st) return st == kMsfInUse ? logErrorAt(kSrc, __LINE__)(st, nullptr) : st;
        std::string dir = msfFolderDirPath(folder);
        {
            FileFindRecord r;
            // The names are collected first, so that no file is deleted while the search is still
            // running.
            std::vector<std::string> names;
            for (StatusCode fs = filFindFirst((dir + "\\*.*").c_str(), 0, &r); fs == 0; fs = filFindNext(&r))
                names.push_back(r.name);
            filFindClose(&r);
            for (const auto& n : names) filDelete((dir + "\\" + n).c_str());
        }
        StreamHandle n = 0;
        st = fstrOpen(msfIndexPath(folder).c_str(), "w+e", "r", &n);
        if (st) return st;
        MsfIndexHeader fresh;
        fresh.nextUid = 1;
        st = msfXferIndexHeader(&n, &fresh, kXferWrite);
        if (!st) st = xferFileBytes(&n, nameField, kMsfIndexNameSize, kXferWrite, nullptr);
        if (!st) st = fstrFlush(&n, 1);
        StatusCode c = fstrClose(&n);
        if (!st) st = c;
        if (st) return st;
        // Opened again so that the shared ending below has a stream to write the header to and to
        // release.
        st = msfOpenFolderIndex(folder, &s, 1);
        if (st) return st;
        h = fresh;
        pos = kMsfFirstEntry;
        length = 0;
        if (cached) {
            cached->messages.clear();
            cached->attention.clear();
        }
    }
    // The header goes last, after the record it counts.
    if (!st) st = fstrSeek(&s, 0, 0);
    if (!st) st = msfXferIndexHeader(&s, &h, kXferWrite);
    if (cached) {
        if (k == kMsfClear) cached->messageCount = cached->unreadCount = cached->markedCount = 0;
        else {
            cached->messageCount = static_cast<uint16_t>(clampAdd(cached->messageCount, dM));
            cached->unreadCount = static_cast<uint16_t>(clampAdd(cached->unreadCount, dU));
            cached->markedCount = static_cast<uint16_t>(clampAdd(cached->markedCount, dK));
        }
        ++cached->useStamp;
    }
    StatusCode e2 = fstrSeek(&s, static_cast<int32_t>(h.endOffset), 0);
    StatusCode r = msfReleaseFolderIndex(s);
    if (!st) st = e2 ? e2 : r;
    // Position and length let the caller build or update its list element. Except for a clear, the
    // elements of the cached lists are not changed here; msfAddMessageEntry and removeEntry do
    // that after success.
    if (posOut) *posOut = pos;
    if (lengthOut) *lengthOut = length;
    return st;
}

// ---- creating a folder -----------------------------------------------------------------
StatusCode msfCreateFolder(const uint8_t* name, FolderId* idOut) {
    // Creates the index file, then the root record, then the entry in memory. A failure on disk
    // removes the file and directory again, and the list in memory has not been touched by then.
    if (!name || name[0] == 0) return kMsfBadArgument;
    FolderId id = 0;
    StatusCode st = msfNewFolderId(&id);
    if (st) return st;
    StreamHandle n = 0;
    std::string path = msfIndexPath(id);
    st = fstrOpen(path.c_str(), "w+e", "r", &n);
    if (st) {
        dos::rmdir(msfFolderDirPath(id).c_str());
        return st;
    }
    MsfIndexHeader h;
    uint8_t field[kMsfIndexNameSize] = {};
    // Copies the length byte and the characters; the rest of the field stays zero.
    std::memcpy(field, name, size_t(name[0]) + 1);
    st = msfXferIndexHeader(&n, &h, kXferWrite);
    if (!st) st = xferFileBytes(&n, field, kMsfIndexNameSize, kXferWrite, nullptr);
    if (!st) st = fstrFlush(&n, 1);
    StatusCode c = fstrClose(&n);
    if (!st) st = c;
    MsfFolderEntry e;
    e.folderId = id;
    std::memcpy(e.name, name, size_t(name[0]) + 1);
    if (!st) st = msfAppendRootRecord(kMsfAdd, &e);
    if (st) {
        filDelete(path.c_str());
        dos::rmdir(msfFolderDirPath(id).c_str());
        return st;
    }
    auto& v = msfState().folders;
    // Keeps the folder list in name order, which the binary search by name depends on. An equal
    // name goes behind the existing ones.
    auto it = std::upper_bound(v.begin(), v.end(), e,
                               [](const MsfFolderEntry& a, const MsfFolderEntry& b) { return msfCompareFolderNames(a, b) < 0; });
    v.insert(it, e);
    if (idOut) *idOut = id;
    return 0;
}

// Inserts before the first element with a smaller key, so equal keys keep their order of arrival:
// a new 5 in 9, 5, 5, 2 goes between the last 5 and the 2.
void msfInsertSorted(std::vector<MsfMsgElement>* list, const MsfMsgElement& e) {
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const MsfMsgElement& x) { return msfCompareSortKeys(e.sortKey, x.sortKey) < 0; });
    list->insert(it, e);
}

// Returns the cached folder or opens it. The folder remains owned by the cache, so the caller must
// not free it.
StatusCode msfFolderOf(FolderId id, MsfFolder** f) {
    *f = msfCachedFolder(id);
    if (*f) return 0;
    return msfOpenFolder(id, f);
}
