// Root file "folders", record codecs, paths, start-up and shut-down.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dosfs.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "msfint.h"
#include "procvars.h"
#include "rsc.h"
#include "xfer.h"

namespace {
const char kSrc[] = "\\dev\\msfil\\src\\msfroot.cpp";

// The one shared state of the store: the open root stream, the folder list, the summary
// attributes, the next folder id and the change stamp. The list is kept in name order, and each
// entry's recordPos and recordLength must match the root file now open, because msfWriteRoot
// copies records by them.
MsfState gState;

StatusCode defaultSummarySource(std::vector<uint8_t>* out) { return rscCopyResource("HEXA", 1025, out); }
// Called by each msfInit to load the summary attributes, so a change takes effect at the next
// start-up.
MsfSummarySource gSummarySource = defaultSummarySource;

std::string rootPath() { return mailboxDir + "folders"; }
// Lies beside the root file, so that the finished file can take its place by a rename within one
// directory.
std::string rootTempPath() { return mailboxDir + "folders.tmp"; }
// This file exists while the store is open: msfInit creates it and msfTerm deletes it. It stays
// behind when the process ends without msfTerm.
std::string markerPath() { return mailboxDir + "deverud"; }

// Finds the place after every entry that sorts at or before e, so equal names keep their order of
// arrival. With A, B, B, D in the list, another B gets place 3. The list must already be sorted.
size_t sortedPlace(const MsfFolderEntry& e) {
    auto& v = gState.folders;
    auto it = std::upper_bound(v.begin(), v.end(), e, [](const MsfFolderEntry& a, const MsfFolderEntry& b) {
        return msfCompareFolderNames(a, b) < 0;
    });
    return static_cast<size_t>(it - v.begin());
}

// Searches from the start because the list is ordered by name, not by id. Answers -1 when the id
// is absent.
ptrdiff_t findById(FolderId id) {
    auto& v = gState.folders;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].folderId == id) return static_cast<ptrdiff_t>(i);
    return -1;
}

// May be called when the root is already closed; rootOpen keeps the stream from being closed
// twice.
void closeRoot() {
    if (gState.rootOpen) fstrClose(&gState.root);
    gState.rootOpen = false;
}

StatusCode openRoot() {
    StatusCode st = fstrOpen(rootPath().c_str(), "r+e", "rw", &gState.root);
    gState.rootOpen = st == 0;
    return st;
}
}  // namespace

MsfState& msfState() { return gState; }

// Null restores the built-in resource rather than leaving no source, so msfInit can call it
// without a test.
void msfSetSummarySource(MsfSummarySource source) { gSummarySource = source ? source : defaultSummarySource; }

const std::vector<uint8_t>& msfSummaryAttributes() { return gState.summary; }

// ---- codecs ----------------------------------------------------------------------------
StatusCode msfXferRootHeader(StreamHandle* s, MsfRootHeader* h, int16_t d, uint16_t* n) {
    StatusCode st;
    if ((st = xferFile16(s, &h->type, d, n)) || (st = xferFile32(s, &h->magic, d, n)) ||
        (st = xferFile16(s, &h->recordCount, d, n)) || (st = xferFile16(s, &h->baseCount, d, n)) ||
        (st = xferFile32(s, &h->endOffset, d, n)) || (st = xferFile32(s, &h->nextFolderId, d, n)))
        return st;
    return 0;
}

// The name comes last and varies in length, so records have no fixed size and their length has to
// be measured. The stored recordPos is replaced after reading by the place where the record was
// really found.
StatusCode msfXferRootEntry(StreamHandle* s, MsfFolderEntry* e, int16_t d, uint16_t* n) {
    StatusCode st;
    if ((st = xferFile32(s, &e->folderId, d, n)) || (st = xferFile32(s, &e->nextUid, d, n)) ||
        (st = xferFile16(s, &e->messageCount, d, n)) || (st = xferFile16(s, &e->unreadCount, d, n)) ||
        (st = xferFile16(s, &e->markedCount, d, n)) || (st = xferFile32(s, &e->changeCount, d, n)) ||
        (st = xferFile32(s, &e->recordPos, d, n)) || (st = xferFile16(s, &e->recordLength, d, n)) ||
        (st = xferFilePstr(s, e->name, d, n)))
        return st;
    return 0;
}

StatusCode msfXferIndexHeader(StreamHandle* s, MsfIndexHeader* h, int16_t d) {
    StatusCode st;
    uint16_t* n = nullptr;
    if ((st = xferFile16(s, &h->type, d, n)) || (st = xferFile32(s, &h->magic, d, n)) ||
        (st = xferFile16(s, &h->recordCount, d, n)) || (st = xferFile16(s, &h->baseCount, d, n)) ||
        (st = xferFile16(s, &h->messageCount, d, n)) || (st = xferFile16(s, &h->unreadCount, d, n)) ||
        (st = xferFile16(s, &h->deadBase, d, n)) || (st = xferFile16(s, &h->markedCount, d, n)) ||
        (st = xferFile32(s, &h->endOffset, d, n)) || (st = xferFile32(s, &h->nextUid, d, n)))
        return st;
    return 0;
}

StatusCode msfXferIndexEntryHeader(StreamHandle* s, MsfEntryHeader* h, int16_t d, uint16_t* n) {
    StatusCode st;
    if ((st = xferFile32(s, &h->uid, d, n)) || (st = xferFile32(s, &h->sortKey, d, n)) ||
        (st = xferFile16(s, &h->recordLength, d, n)) || (st = xferFileBytes(s, &h->kind, 1, d, n)) ||
        (st = xferFileBytes(s, &h->spare, 1, d, n)))
        return st;
    return 0;
}

StatusCode msfXferMessageHeader(StreamHandle* s, MsfMessageHeader* h, int16_t d, uint16_t* n) {
    StatusCode st;
    if ((st = xferFile16(s, &h->type, d, n)) || (st = xferFile32(s, &h->magic, d, n)) ||
        (st = xferFile16(s, &h->itemCount, d, n)) || (st = xferFile16(s, &h->format, d, n)))
        return st;
    return 0;
}

// ---- paths -----------------------------------------------------------------------------
std::string msfHexId(uint32_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", static_cast<unsigned>(id));
    return b;
}
std::string msfFolderDirPath(FolderId id) { return mailboxDir + msfHexId(id) + ".fdr"; }
std::string msfIndexPath(FolderId id) { return msfFolderDirPath(id) + "\\index"; }
std::string msfMessagePath(FolderId folder, uint32_t uid) { return msfFolderDirPath(folder) + "\\" + msfHexId(uid); }
StatusCode msfSideFilePath(FolderId folder, uint32_t uid, uint16_t number, std::string* out) {
    // Three digits are all the suffix has room for: 7 gives .007, while 1000 would need a fourth.
    if (number > 999) return kMsfBadArgument;
    char b[8];
    std::snprintf(b, sizeof b, ".%03u", static_cast<unsigned>(number));
    *out = msfMessagePath(folder, uid) + b;
    return 0;
}

int msfCompareFolderNames(const MsfFolderEntry& a, const MsfFolderEntry& b) { return intlCompareP(a.name, b.name); }

// The pointer leads into the folder vector, so it must not be kept across anything that inserts,
// erases or reloads entries. Null means the id is unknown.
MsfFolderEntry* msfRootEntry(FolderId id) {
    ptrdiff_t i = findById(id);
    return i < 0 ? nullptr : &gState.folders[static_cast<size_t>(i)];
}

// Returns a copy, so callers can walk it while folders are added or removed.
std::vector<MsfFolderEntry> msfFolderList() { return gState.folders; }

StatusCode msfGetFolderEntry(FolderId id, MsfFolderEntry* out) {
    MsfFolderEntry* e = msfRootEntry(id);
    if (!e) return kStatusNotFound;
    *out = *e;
    return 0;
}

StatusCode msfIsFolderIdValid(FolderId id) { return msfRootEntry(id) ? 0 : kStatusNotFound; }

// ---- reading ---------------------------------------------------------------------------
StatusCode msfReadRootRecord(StreamHandle* s, bool base) {
    uint32_t p = 0;
    StatusCode st = fstrTell(s, &p);
    uint8_t kind = 0;
    MsfFolderEntry e;
    if (!st) st = xferFileBytes(s, &kind, 1, kXferRead, nullptr);
    if (!st) st = msfXferRootEntry(s, &e, kXferRead, nullptr);
    if (st) {
        logAt(kSrc, __LINE__)(1, "Reading root file", "Error %u when reading folder entry", st);
        return st;
    }
    // The position is that of the kind byte, and the length counts that byte too. A record read
    // from 100 to 140 gets recordPos 100 and recordLength 40.
    e.recordPos = p;
    if (kind != kMsfDelete) {
        uint32_t now = 0;
        fstrTell(s, &now);
        e.recordLength = static_cast<uint16_t>(now - p);
        // Appended without sorting, because msfWriteRoot wrote the base records in list order.
        if (base) {
            gState.folders.push_back(e);
            return 0;
        }
    }
    auto& v = gState.folders;
    if (kind == kMsfAdd) {
        v.insert(v.begin() + static_cast<ptrdiff_t>(sortedPlace(e)), e);
        return 0;
    }
    // Kind 0 needs a folder that is already listed, while kMsfReplace adds one that is missing.
    // The entry is taken out and placed anew because the name, and with it the sort place, may
    // have changed.
    if (kind == kMsfReplace || kind == 0) {
        ptrdiff_t i = findById(e.folderId);
        if (i < 0 && kind == 0) return kStatusNotFound;
        if (i >= 0) v.erase(v.begin() + i);
        v.insert(v.begin() + static_cast<ptrdiff_t>(sortedPlace(e)), e);
        return 0;
    }
    if (kind == kMsfDelete) {
        ptrdiff_t i = findById(e.folderId);
        // An id that is already gone counts as success, so the replay goes on.
        if (i < 0) return 0;
        v.erase(v.begin() + i);
        // A deletion interrupted earlier loses its index and directory now.
        StatusCode d = filDelete(msfIndexPath(e.folderId).c_str());
        // A missing index only means that the earlier deletion got that far.
        if (d && d != kFilMissing) return d;
        dos::rmdir(msfFolderDirPath(e.folderId).c_str());  // result ignored
        return 0;
    }
    return 0;
}

// A root with 5 records and a base count of 3 has its first three appended as they stand and the
// last two replayed as changes. The folder list is cleared only after the type and magic words
// match.
StatusCode msfReadRoot() {
    StreamHandle* s = &gState.root;
    MsfRootHeader h;
    StatusCode st = fstrSeek(s, 0, 0);
    if (!st) st = msfXferRootHeader(s, &h, kXferRead, nullptr);
    if (st) {
        logAt(kSrc, __LINE__)(1, "Reading root file", "Error %u when reading header", st);
        return kMsfBadRoot;
    }
    if (h.type != kMsfTypeWord) return kMsfWrongType;
    if (h.magic != kMsfMagicRoot) return kMsfBadRoot;
    gState.folders.clear();
    for (uint32_t i = 0; i < h.recordCount && !st; ++i) st = msfReadRootRecord(s, i < h.baseCount);
    if (!st) {
        // Must be set before msfWriteRoot, which takes the next id from the state and not from the
        // old header.
        gState.nextFolderId = h.nextFolderId;
        gState.changeStamp = 1;
        // Changes were replayed, so the file is rewritten with base records only and the next
        // start has nothing to replay.
        if (h.recordCount != h.baseCount) st = msfWriteRoot();
    }
    // The root may be closed here, if msfWriteRoot could not reopen it. An earlier error takes
    // precedence over one from the flush.
    StatusCode f = gState.rootOpen ? fstrFlush(s, 1) : 0;
    return st ? st : f;
}

// ---- writing ---------------------------------------------------------------------------
StatusCode msfAppendRootRecord(uint8_t kind, MsfFolderEntry* e) {
    StreamHandle* s = &gState.root;
    StatusCode st = 0;
    if (kind == kMsfInPlace) {
        // One byte is added to step over the kind byte, which stays as it is. The name must keep
        // its length, or the write would run into the next record or leave old bytes behind.
        st = fstrSeek(s, static_cast<int32_t>(e->recordPos + 1), 0);
        if (!st) st = msfXferRootEntry(s, e, kXferWrite, nullptr);
    } else {
        MsfRootHeader h;
        st = fstrSeek(s, 0, 0);
        if (!st) st = msfXferRootHeader(s, &h, kXferRead, nullptr);
        // The 16-bit record count must not wrap within one session.
        if (!st && h.recordCount >= kMsfCompactAt) {
            // Compacting brings the count down to the number of folders. The header is then read
            // again, since the old copy describes a file that has been replaced. s stays usable
            // because it points at gState.root, which openRoot fills anew.
            st = msfWriteRoot();
            if (!st) st = fstrSeek(s, 0, 0);
            if (!st) st = msfXferRootHeader(s, &h, kXferRead, nullptr);
            if (!st && h.recordCount >= kMsfCompactAt) st = logErrorAt(kSrc, __LINE__)(kMsfIdsExhausted, nullptr);
        }
        uint32_t oldEnd = h.endOffset, now = 0;
        if (!st) {
            h.recordCount = static_cast<uint16_t>(h.recordCount + 1);
            h.nextFolderId = gState.nextFolderId;
            st = fstrSeek(s, static_cast<int32_t>(oldEnd), 0);
        }
        MsfFolderEntry copy = *e;
        if (!st) st = xferFileBytes(s, &kind, 1, kXferWrite, nullptr);
        if (!st) st = msfXferRootEntry(s, &copy, kXferWrite, nullptr);
        if (!st) st = fstrTell(s, &now);
        if (!st) {
            // Only these kinds become the folder's current record, so only they move its position.
            // After a record written from 500 to 540, recordPos is 500 and recordLength 40.
            if (kind == kMsfAdd || kind == kMsfReplace) {
                e->recordPos = oldEnd;
                e->recordLength = static_cast<uint16_t>(now - oldEnd);
            }
            h.endOffset = now;
            st = fstrSeek(s, 0, 0);
        }
        if (!st) st = msfXferRootHeader(s, &h, kXferWrite, nullptr);
    }
    // Moves on even when the write failed.
    ++gState.changeStamp;
    StatusCode f = fstrFlush(s, 1);
    return st ? st : f;
}

// Builds a fresh root in a temporary file from the records the list points at, leaving superseded
// and deleted ones behind. Bytes are copied unchanged from the old root, so changes held only in
// memory are not saved here.
StatusCode msfWriteRoot() {
    StreamHandle tmp = 0;
    std::string tmpPath = rootTempPath();
    StatusCode st = fstrOpen(tmpPath.c_str(), "w+e", "r", &tmp);
    if (st) return st;
    MsfRootHeader h;
    st = fstrSeek(&gState.root, 0, 0);
    if (!st) st = msfXferRootHeader(&gState.root, &h, kXferRead, nullptr);
    // Holds the place of the header for now; the counts and end offset are written over it once
    // the records are in.
    if (!st) st = msfXferRootHeader(&tmp, &h, kXferWrite, nullptr);
    if (st) logAt(kSrc, __LINE__)(1, "Writing folder to root", "Error %u when writing folder header", st);
    auto& v = gState.folders;
    // Records lying back to back are copied as one run.
    for (size_t i = 0; i < v.size() && !st;) {
        // With records at 100 (length 30), 130 (length 40) and 200, the first two touch and go
        // over as one copy of 70 bytes; the third starts a new run.
        size_t j = i + 1;
        uint32_t length = v[i].recordLength;
        while (j < v.size() && v[j - 1].recordPos + v[j - 1].recordLength == v[j].recordPos) {
            length += v[j].recordLength;
            ++j;
        }
        st = fstrSeek(&gState.root, static_cast<int32_t>(v[i].recordPos), 0);
        if (!st) st = fstrCopy(&gState.root, &tmp, length);
        if (st) logAt(kSrc, __LINE__)(1, "Writing folder to root", "Obtaining entry #%u", static_cast<unsigned>(i));
        i = j;
    }
    uint32_t end = 0;
    if (!st) st = fstrTell(&tmp, &end);
    if (!st) {
        h.recordCount = h.baseCount = static_cast<uint16_t>(v.size());
        h.endOffset = end;
        h.nextFolderId = gState.nextFolderId;
        st = fstrSeek(&tmp, 0, 0);
    }
    if (!st) st = msfXferRootHeader(&tmp, &h, kXferWrite, nullptr);
    if (!st) st = fstrFlush(&tmp, 1);
    // The temporary file is closed after a failure too, and the first error is the one kept.
    StatusCode c = fstrClose(&tmp);
    if (!st) st = c;
    if (st) {
        filDelete(tmpPath.c_str());
        return st;
    }
    // The new file replaces the old in one rename: a crash leaves one of them.
    closeRoot();
    st = filReplace(tmpPath.c_str(), rootPath().c_str());
    // Reopened whatever the rename gave, so that after a failed rename the old root is in use
    // again with its positions still valid.
    StatusCode o = openRoot();
    if (st) {
        filDelete(tmpPath.c_str());
        return st;
    }
    if (o) return o;
    // The new file holds the records in list order right after the header, so positions follow
    // from the lengths: with lengths 30 and 40, the second record starts 30 bytes after the first.
    uint32_t pos = kMsfRootHeaderSize;
    for (auto& e : v) {
        e.recordPos = pos;
        pos += e.recordLength;
    }
    return 0;
}

// Creating the directory is what claims the id, so an id whose directory still exists is passed
// over even if the root no longer lists it. The advanced counter reaches the file with the next
// appended record or rewrite.
StatusCode msfNewFolderId(FolderId* id) {
    for (uint32_t tries = 0; tries < 0xFFFFFFFFu; ++tries) {
        if (gState.nextFolderId == 0) gState.nextFolderId = 1;  // id 0 names no folder
        StatusCode st = filCreateDir(msfFolderDirPath(gState.nextFolderId).c_str());
        if (st == 0) {
            *id = gState.nextFolderId++;
            return 0;
        }
        // Any other error would most likely repeat for each id, so the search ends here.
        if (st != kFilDirExists) return logErrorAt(kSrc, __LINE__)(st, nullptr);
        ++gState.nextFolderId;
    }
    return logErrorAt(kSrc, __LINE__)(kMsfIdsExhausted, nullptr);
}

// ---- start-up and shut-down ---------------------------------------------------------
StatusCode msfCreateMailbox(uint32_t nextFolderId) {
    if (filExists(rootPath().c_str())) return kFilRefused;
    StreamHandle s = 0;
    std::string tmpPath = rootTempPath();
    StatusCode st = fstrOpen(tmpPath.c_str(), "w+e", "r", &s);
    if (st) return st;
    MsfRootHeader h;
    h.nextFolderId = nextFolderId;
    st = msfXferRootHeader(&s, &h, kXferWrite, nullptr);
    if (!st) st = fstrFlush(&s, 1);
    StatusCode c = fstrClose(&s);
    if (!st) st = c;
    if (!st) st = filReplace(tmpPath.c_str(), rootPath().c_str());
    if (st) filDelete(tmpPath.c_str());
    return st;
}

StatusCode msfInit() {
    if (gState.open) msfTerm();
    gState.summary.clear();
    StatusCode st = gSummarySource(&gState.summary);
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    st = openRoot();
    if (!st) {
        st = msfReadRoot();
        // A change to an unlisted folder, or a file that ends too early, means the root
        // contradicts itself, so both are reported as a bad root.
        if (st == kStatusNotFound || st == kMsfShortRead) st = kMsfBadRoot;
    }
    if (!st) {
        FileNumber f = 0;
        // Only the file's existence matters, so it is closed at once with nothing written. If it
        // cannot be created, start-up fails.
        st = filOpen(markerPath().c_str(), "w", "r", &f);
        if (!st) filClose(&f);
    }
    // Undoes the partial start by hand; open has not been set, so msfIsOpen keeps answering false.
    if (st) {
        closeRoot();
        gState.folders.clear();
        gState.summary.clear();
        return st;
    }
    gState.open = true;
    return 0;
}

// Folders are dropped while the root is still open. Calling this on a closed store does no harm to
// the root stream, as closeRoot tests its flag, and the answer is always 0.
StatusCode msfTerm() {
    msfDropFolders();
    closeRoot();
    gState.folders.clear();
    gState.summary.clear();
    gState.open = false;
    filDelete(markerPath().c_str());
    return 0;
}

bool msfIsOpen() { return gState.open; }

// Changes only the record count stored in a header, without adding records, so a test can reach
// the compaction limit quickly. Folder 0 selects the root; any other id selects that folder's
// index.
StatusCode msfTestPresetRecordCount(FolderId folder, uint16_t count) {
    StreamHandle s = gState.root;
    if (folder) {
        if (StatusCode st = msfOpenFolderIndex(folder, &s, 1)) return st;
        MsfIndexHeader h;
        StatusCode st = msfXferIndexHeader(&s, &h, kXferRead);
        h.recordCount = count;
        if (!st) st = fstrSeek(&s, 0, 0);
        if (!st) st = msfXferIndexHeader(&s, &h, kXferWrite);
        // The index is released even when reading or writing failed, and the earlier error is
        // returned first.
        StatusCode r = msfReleaseFolderIndex(s);
        return st ? st : r;
    }
    if (!gState.rootOpen) return kStatusNotFound;
    MsfRootHeader h;
    StatusCode st = fstrSeek(&s, 0, 0);
    if (!st) st = msfXferRootHeader(&s, &h, kXferRead, nullptr);
    h.recordCount = count;
    if (!st) st = fstrSeek(&s, 0, 0);
    if (!st) st = msfXferRootHeader(&s, &h, kXferWrite, nullptr);
    if (!st) st = fstrFlush(&s, 1);
    return st;
}

// The stamp is 1 after each load and rises with every msfAppendRootRecord, so callers can compare
// two values to notice a change. Reloading starts it at 1 again.
StatusCode msfGetChangeStamp(uint32_t* stamp) {
    *stamp = gState.changeStamp;
    return 0;
}

StatusCode msfGetStoreInfo(MsfStoreInfo* info) {
    *info = MsfStoreInfo{};
    return 0;
}
