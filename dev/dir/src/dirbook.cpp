// The books' files: open, close, abandon an update, create, the book
// header and the shared record buffer.

#include <cstring>
#include <string>

#include "dir.h"
#include "dirint.h"
#include "env.h"
#include "fil.h"
#include "filver.h"
#include "log.h"

namespace {

// Two books, private and public, each kept as a main file and a second file, are worked through
// one shared State that holds their handles, headers, largest block size and record buffer.
// dirOpen fills that state step by step, and a failed step goes to abandonOpen, which closes what
// is open. dirTerm is the normal way out and reports the first error while still closing the rest.
// dirCreate runs only while the books are closed and leaves new public files open in the state, so
// the next dirOpen adopts them or dirTerm closes them.
const char kSrc[] = "\\dev\\dir\\src\\dirbook.cpp";

constexpr uint16_t kPathPrivateMain = 10;
constexpr uint16_t kPathPrivateSecond = 11;
constexpr uint16_t kPathTemporary = 12;
constexpr uint16_t kPathPublicSet = 20;
constexpr uint16_t kPathPublicCousin = 21;

constexpr uint16_t kPrivateMainBlock = 2048;
// These are the limits dirCreate works out for a 2048-byte public book: 8 * 2048 = 16384 here, and
// 2048 * 2048 / 72 = 58254 for the second file.
constexpr uint32_t kPrivateMainMax = 16384;
constexpr uint16_t kSecondBlock = 128;
constexpr uint32_t kPrivateSecondMax = 58254;

DirComputeVersionsFn gComputeVersions = nullptr;
int gFaultStep = 0;
StatusCode gFaultStatus = 0;
int gStepsTaken = 0;

// One fallible step of an open: false when the test seam makes it fail.
bool faulted(StatusCode* status) {
    // Steps are counted even when no fault is set. A full open takes 10; one that adopts both
    // public files from dirCreate skips three and takes 7, so the same number can then mean
    // another step.
    ++gStepsTaken;
    if (gFaultStep > 0 && gStepsTaken == gFaultStep) {
        *status = gFaultStatus;
        return true;
    }
    return false;
}

StatusCode computeVersions(char* path, const char* cousins, bool create) {
    return gComputeVersions ? gComputeVersions(path, cousins, create) : filComputeVersions(path, cousins, create);
}

void toPStr(const char* text, PStrByte out[256]) {
    size_t n = std::strlen(text);
    // Text longer than kPStrMax is cut so that its length fits the first byte. "abc" becomes 3,
    // 'a', 'b', 'c' with no closing zero.
    if (n > kPStrMax) n = kPStrMax;
    out[0] = static_cast<PStrByte>(n);
    std::memcpy(out + 1, text, n);
}

void productPath(uint16_t n, char out[kFilPathMax]) { envProductPath(n, out, kFilPathMax); }

// The first letter of product path 21's extension.
char cousinLetter() {
    char p[kFilPathMax];
    productPath(kPathPublicCousin, p);
    size_t n = std::strlen(p);
    // Counts on a three-character extension: a path ending in "book.abc" gives 'a'. A path under
    // three characters gives the zero character.
    return n >= 3 ? p[n - 3] : '\0';
}

// The generation path with the cousin letter as its extension's first letter.
std::string cousinPath(const char* generation, char letter) {
    std::string p = generation;
    size_t dot = p.rfind('.');
    // A dot before the last backslash or colon belongs to a directory, so such a path is returned
    // unchanged. With the letter 'x', "c:\dir\book.abc" becomes "c:\dir\book.xbc".
    size_t slash = p.find_last_of("\\:");
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < p.size())
        p[dot + 1] = letter;
    return p;
}

// Turns codes from the version search into the directory's own; a refused file is reported by
// whether writing was asked for. Codes not listed pass through unchanged.
StatusCode versionStatus(StatusCode s, bool write) {
    switch (s) {
    case 80: return kDirPublicInUse;
    case 82: return kDirPublicMissing;
    case 84: return kDirCousinMissing;
    case 94: return kDirVersionsInconsistent;
    case 103: return kDirVersionsFull;
    case kFilRefused: return write ? kDirUpdateRefused : kDirReadRefused;
    default: return s;
    }
}

StatusCode openBookFile(TdbFile* file, uint32_t* root, const char* path, uint8_t mode) {
    PStrByte p[256];
    toPStr(path, p);
    return tdbOpenFile(file, root, p, mode, 0, 0, 0);
}

// Only raises the size, so after all the books' files cacheSize is their largest block: 2048 and
// 128 give 2048. A null file, or one whose block size cannot be read, changes nothing.
void raiseCache(TdbFile file) {
    uint16_t size = 0;
    if (file && tdbGetBlockSize(file, &size) == 0 && size > dirint::st().cacheSize) dirint::st().cacheSize = size;
}

void keep(StatusCode* first, StatusCode s) {
    if (!*first && s) *first = s;
}

// The handle is cleared even when the close fails, so a second call does nothing. The file must
// still be open, which is why callers close tables before files.
StatusCode closeTable(TdbFile file, TdbTable* table) {
    StatusCode s = 0;
    if (*table) s = tdbCloseTable(file, *table);
    *table = nullptr;
    return s;
}

StatusCode closeFile(TdbFile* file) {
    StatusCode s = 0;
    if (*file) s = tdbCloseFile(*file);
    *file = nullptr;
    return s;
}

// Closes the temporary database and removes its file when this module made it.
StatusCode dropTemporary() {
    dirint::State& s = dirint::st();
    StatusCode first = closeFile(&s.temp);
    if (s.tempCreated) {
        char p[kFilPathMax];
        productPath(kPathTemporary, p);
        if (p[0] && filExists(p)) keep(&first, filDelete(p));
        s.tempCreated = false;
    }
    return first;
}

// Everything the open may have opened, in its order.
void abandonOpen() {
    dirint::State& s = dirint::st();
    // Close errors are dropped because the caller returns the error that led here. Public files
    // kept from dirCreate are closed too, so a retry searches for the generation afresh.
    closeTable(s.privMain, &s.privRoot);
    closeFile(&s.privMain);
    closeFile(&s.privSecond);
    closeTable(s.pubMain, &s.pubRoot);
    closeFile(&s.pubMain);
    closeFile(&s.pubSecond);
    dropTemporary();
    dirFreeRecordBuffer();
    s.open = false;
}

StatusCode allocRecordBuffer() {
    dirint::State& s = dirint::st();
    dirFreeRecordBuffer();
    s.recordBuffer = memNewHandleClear(static_cast<int16_t>(s.cacheSize));
    if (!s.recordBuffer) {
        StatusCode e = memError();
        return logErrorAt(kSrc, __LINE__)(e ? e : 12, "no record buffer of %u bytes", s.cacheSize);
    }
    return 0;
}

// The root entry of a new book: counts, name and description of an empty
// type-32 item.
StatusCode writeRootEntry(TdbFile file, uint32_t rootNumber) {
    TdbTable root = nullptr;
    StatusCode s = tdbOpenTable(file, rootNumber, &root, 0);
    if (s) return s;
    DirectoryItem item;
    item.type = kDirTypeRoot;
    s = dirWriteEntryParts(&item, file, root, 0, 0);
    StatusCode c = tdbCloseTable(file, root);
    return s ? s : c;
}

void initialHeader(BookHeader* h) {
    // option[3], the sort mode, is not set here, so a new book takes the mode already in the
    // state. option[1] later decides whether dirInsertItem asks for sequential tables.
    h->option[0] = 1;
    h->option[1] = dirint::st().optionByte ? 1 : 0;
    h->option[2] = 1;
}

}  // namespace

namespace dirint {
// Built on the first call, so it can be used whatever order the statics of different files start
// in.
State& st() {
    static State s;
    return s;
}
uint8_t sortModeOf(uint8_t books) {
    return (books & kDirBookPublic) ? st().pubHeader.option[3] : st().privHeader.option[3];
}
}  // namespace dirint

void dirSetComputeVersions(DirComputeVersionsFn fn) { gComputeVersions = fn; }
// The fault stays set after it has fired and hits later opens too, until step is set back to 0.
void dirSetOpenFault(int step, StatusCode status) {
    gFaultStep = step;
    gFaultStatus = status;
}
int dirOpenStepsTaken() { return gStepsTaken; }

StatusCode dirInit() { return dirOpen(dirint::st().update); }

StatusCode dirInitForUpdate() {
    dirint::st().update = true;
    return dirOpen(true);
}

StatusCode dirOpen(bool write) {
    dirint::State& s = dirint::st();
    if (s.open) return 0;
    s.open = true;
    gStepsTaken = 0;
    // write matters only to the public files and their version search. The private files are
    // opened for writing and enciphered either way.
    const uint8_t publicMode = write ? kTdbModeReadWrite : kTdbModeRead;
    const uint8_t privateMode = kTdbModeReadWrite | kTdbModeEnciphered;
    char path[kFilPathMax];
    StatusCode r = 0;

    auto fail = [&](StatusCode status) {
        abandonOpen();
        return status;
    };

    productPath(kPathPrivateMain, path);
    if (!faulted(&r)) r = openBookFile(&s.privMain, &s.privMainRoot, path, privateMode);
    if (r) return fail(r == kFilMissing ? kDirPrivateMissing : r);
    // A size left by dirCreate or an earlier open must not count, so the maximum starts again from
    // zero.
    s.cacheSize = 0;
    raiseCache(s.privMain);
    if (!faulted(&r)) r = tdbOpenTable(s.privMain, s.privMainRoot, &s.privRoot, 0);
    if (r) return fail(r);

    productPath(kPathPrivateSecond, path);
    if (!faulted(&r)) r = openBookFile(&s.privSecond, &s.privSecondRoot, path, privateMode);
    if (r) return fail(r == kFilMissing ? kDirPrivateMissing : r);
    raiseCache(s.privSecond);
    dirReadBookHeader(s.privSecond, s.privSecondRoot, &s.privHeader);  // unreadable: option bytes 0

    char generation[kFilPathMax] = {};
    // When dirCreate has left the public main file open, the search below is skipped and this
    // stored path is the one in use.
    std::memcpy(generation, s.pubGeneration, sizeof generation);
    if (!s.pubMain) {
        const char cousins[2] = {cousinLetter(), '\0'};
        productPath(kPathPublicSet, generation);
        // The buffer is passed by a writable pointer, and the open below uses whatever path the
        // call leaves in it.
        if (!faulted(&r)) r = computeVersions(generation, cousins, write);
        if (r) return fail(versionStatus(r, write));
        if (!faulted(&r)) r = openBookFile(&s.pubMain, &s.pubMainRoot, generation, publicMode);
        if (r == kFilMissing) r = kDirPublicMissing;
        if (r == kFilRefused) r = write ? kDirUpdateRefused : kDirReadRefused;
        if (r) return fail(r);
    }
    raiseCache(s.pubMain);
    if (!faulted(&r)) r = tdbOpenTable(s.pubMain, s.pubMainRoot, &s.pubRoot, 0);
    if (r) return fail(r);

    std::memcpy(s.pubGeneration, generation, sizeof generation);
    if (!s.pubSecond) {
        std::string second = cousinPath(generation, cousinLetter());
        if (!faulted(&r)) r = openBookFile(&s.pubSecond, &s.pubSecondRoot, second.c_str(), publicMode);
        if (r == kFilMissing) r = kDirPublicMissing;
        if (r == kFilRefused) r = kDirUpdateRefused;
        if (r) return fail(r);
        dirReadBookHeader(s.pubSecond, s.pubSecondRoot, &s.pubHeader);
    }
    // This has to come before the temporary database and the record buffer, which both take their
    // size from cacheSize.
    raiseCache(s.pubSecond);

    productPath(kPathTemporary, path);
    if (!faulted(&r)) r = (path[0] && filExists(path)) ? filDelete(path) : 0;
    if (r) return fail(r);
    PStrByte tp[256];
    toPStr(path, tp);
    if (!faulted(&r)) {
        r = tdbCreateFile(&s.temp, &s.tempRoot, tp, kTdbModeReadWrite, 0, s.cacheSize, 0, 0);
        // A failed create may still have left its file behind.
        s.tempCreated = true;
    }
    if (r) return fail(r);

    if (!faulted(&r)) r = allocRecordBuffer();
    if (r) return fail(r);
    return 0;
}

StatusCode dirTerm() {
    dirint::State& s = dirint::st();
    if (!s.open) {
        s.update = false;  // a failed open for update must not turn the next open into one
        // A create's public files wait for the open that follows it; without
        // one they are closed here.
        closeTable(s.pubMain, &s.pubRoot);
        closeFile(&s.pubMain);
        closeFile(&s.pubSecond);
        return 0;
    }
    StatusCode first = 0;
    // Tables go before the files that hold them. Each close runs whatever the one before it
    // returned.
    keep(&first, closeTable(s.privMain, &s.privRoot));
    keep(&first, closeTable(s.pubMain, &s.pubRoot));
    keep(&first, closeFile(&s.privMain));
    keep(&first, closeFile(&s.privSecond));
    keep(&first, closeFile(&s.pubMain));
    keep(&first, closeFile(&s.pubSecond));
    keep(&first, dropTemporary());
    dirFreeRecordBuffer();
    s.open = false;
    s.update = false;
    s.openHandles = 0;
    s.tempTables = 0;
    keep(&first, dirJournal(0));
    return first;
}

StatusCode dirCloseUpdated() {
    dirint::State& s = dirint::st();
    if (!s.update || !s.open) return dirTerm();
    // The public table and files are closed here and their handles cleared, so the dirTerm below
    // does not close them a second time. Only the public files are removed; the private ones go
    // through the normal close.
    StatusCode first = closeTable(s.pubMain, &s.pubRoot);
    if (s.pubMain) keep(&first, tdbCloseAndRemoveFile(s.pubMain));
    s.pubMain = nullptr;
    if (s.pubSecond) keep(&first, tdbCloseAndRemoveFile(s.pubSecond));
    s.pubSecond = nullptr;
    keep(&first, dirTerm());
    return first;
}

StatusCode dirCount(uint16_t* blockSize) {
    if (!blockSize) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    *blockSize = 0;
    // Tests the file handle and not the open flag, so it also answers between dirCreate and
    // dirOpen. The result is a block size and stays 0 when the public book is not open.
    if (!dirint::st().pubMain) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "public book not open");
    return tdbGetBlockSize(dirint::st().pubMain, blockSize);
}

StatusCode dirCreateDefault(uint16_t parts) { return dirCreate(parts, kDirDefaultBookSize); }

// In parts, 1 asks for the private book and 2 for the public one, so 3 makes both. The private
// book comes first, and if it fails the public one is not started.
StatusCode dirCreate(uint16_t parts, uint16_t bookSize) {
    dirint::State& s = dirint::st();
    // Creating under an open state would replace files it holds.
    if (s.open) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "books are open");
    // Widened to 32 bits before squaring: the largest bookSize, 65535, gives 4294836225, which
    // still fits.
    const uint32_t b = bookSize;
    const uint32_t secondMax = b * b / 72;
    const uint32_t mainMax = 8u * b;
    // The private main file has 2048-byte blocks whatever bookSize is, so cacheSize does not go
    // below that: 1024 gives 2048, while 4096 stays 4096.
    s.cacheSize = bookSize < 2048 ? 2048 : bookSize;
    // Files left open by an earlier create are replaced.
    closeTable(s.pubMain, &s.pubRoot);
    closeFile(&s.pubMain);
    closeFile(&s.pubSecond);

    StatusCode r = allocRecordBuffer();
    char path[kFilPathMax];
    PStrByte p[256];
    if (!r && (parts & 1)) {
        productPath(kPathPrivateMain, path);
        toPStr(path, p);
        r = tdbCreateFileEx(&s.privMain, &s.privMainRoot, p, kTdbModeReadWrite | kTdbModeEnciphered, 0,
                            kPrivateMainBlock, 0, 0, kPrivateMainMax);
        if (!r) r = writeRootEntry(s.privMain, s.privMainRoot);
        StatusCode c = closeFile(&s.privMain);
        if (!r) r = c;
        if (!r) {
            productPath(kPathPrivateSecond, path);
            toPStr(path, p);
            r = tdbCreateFileEx(&s.privSecond, &s.privSecondRoot, p, kTdbModeReadWrite | kTdbModeEnciphered, 0,
                                kSecondBlock, 0, 0, kPrivateSecondMax);
            if (!r) {
                initialHeader(&s.privHeader);
                // A header that was not written costs only the options, since dirReadBookHeader
                // sets them to zero before it looks for the record.
                dirWriteBookHeader(s.privSecond, s.privSecondRoot, &s.privHeader);  // failure ignored
            }
            c = closeFile(&s.privSecond);
            if (!r) r = c;
        }
    }
    if (!r && (parts & 2)) {
        char generation[kFilPathMax];
        productPath(kPathPublicSet, generation);
        const char letter = cousinLetter();
        const char cousins[2] = {letter, '\0'};
        r = computeVersions(generation, cousins, true);
        if (r == kFilMissing) r = 0;  // no generation yet: this one is the first
        else if (r) r = versionStatus(r, true);
        if (!r) {
            std::memcpy(s.pubGeneration, generation, sizeof generation);
            toPStr(generation, p);
            r = tdbCreateFileEx(&s.pubMain, &s.pubMainRoot, p, kTdbModeReadWrite, 0, bookSize, 0,
                                kTdbFileMarkInUse, mainMax);
        }
        if (!r) r = writeRootEntry(s.pubMain, s.pubMainRoot);
        if (!r) {
            toPStr(cousinPath(generation, letter).c_str(), p);
            r = tdbCreateFileEx(&s.pubSecond, &s.pubSecondRoot, p, kTdbModeReadWrite, 0, kSecondBlock, 0, 0,
                                secondMax);
        }
        if (!r) {
            initialHeader(&s.pubHeader);
            dirWriteBookHeader(s.pubSecond, s.pubSecondRoot, &s.pubHeader);  // failure ignored
        }
    }
    dirFreeRecordBuffer();
    closeTable(s.privMain, &s.privRoot);
    closeFile(&s.privMain);
    closeFile(&s.privSecond);
    closeTable(s.pubMain, &s.pubRoot);
    // Both are closed together, so a failed creation never hands dirOpen one public file without
    // the other.
    if (r) {
        closeFile(&s.pubMain);
        closeFile(&s.pubSecond);
    }
    return r;
}

// Moves the options, the value and the name in that fixed order and stops at the first error. The
// same sequence runs whatever direction says, so the packed layout is defined once.
StatusCode dirPackBookHeader(XferCursor* cursor, BookHeader* header, int16_t direction) {
    if (!cursor || !header) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    StatusCode r = xferMemBytes(cursor, header->option, sizeof header->option, direction);
    if (!r) r = xferMem32(cursor, &header->value, direction);
    if (!r) r = xferMemBytes(cursor, header->name, sizeof header->name, direction);
    return r;
}

StatusCode dirReadBookHeader(TdbFile file, uint32_t tableNumber, BookHeader* header) {
    if (!header) return logErrorAt(kSrc, __LINE__)(kDirNotFound, nullptr);
    // Cleared first so that a failure further on leaves the options at zero, which dirOpen relies
    // on. value and name are not touched.
    std::memset(header->option, 0, 4);
    TdbTable table = nullptr;
    if (tdbOpenTable(file, tableNumber, &table, 0)) return logErrorAt(kSrc, __LINE__)(kDirNotFound, "header table");
    uint32_t count = 0;
    StatusCode r = tdbGetRecordCount(file, table, &count);
    // Record 1 holds the number of the option blob in four bytes, lowest first: 2C 01 00 00 is
    // blob 300.
    uint8_t ref[4] = {};
    uint16_t len = 0;
    uint8_t blob[4] = {};
    uint16_t blobLen = 0;
    if (!r && count > 1) r = tdbReadRecord(file, table, 1, sizeof ref, &len, ref);
    else if (!r) r = kDirNotFound;
    if (!r && len != 4) r = kDirNotFound;
    // A blob longer than the four option bytes is refused (92).
    if (!r) r = tdbReadBlobInto(file, leGetU32(ref), sizeof blob, &blobLen, blob);
    tdbCloseTable(file, table);
    if (r) return logErrorAt(kSrc, __LINE__)(kDirNotFound, "header unreadable (%u)", r);
    // A shorter blob is accepted and its missing options stay 0: a blob of two bytes sets
    // option[0] and option[1] only.
    std::memcpy(header->option, blob, blobLen < 4 ? blobLen : 4);
    return 0;
}

// The blob holds the four option bytes whether it is new or rewritten: a
// packed 75-byte header in its place would make every later read fail.
StatusCode dirWriteBookHeader(TdbFile file, uint32_t tableNumber, const BookHeader* header) {
    if (!header) return logErrorAt(kSrc, __LINE__)(kDirNotFound, nullptr);
    TdbTable table = nullptr;
    if (tdbOpenTable(file, tableNumber, &table, 0)) return logErrorAt(kSrc, __LINE__)(kDirNotFound, "header table");
    uint32_t count = 0;
    StatusCode r = tdbGetRecordCount(file, table, &count);
    // With no reference record yet, the blob is made first and a record with its number is
    // appended. If the table holds one record, the new one gets index 1, where dirReadBookHeader
    // looks. Otherwise the blob is rewritten under its old number and the record stays as it is.
    if (!r && count <= 1) {
        uint32_t block = 0;
        r = tdbCreateBlob(file, 4, header->option, &block);
        uint8_t ref[4];
        lePutU32(ref, block);
        if (!r) r = tdbInsertRecordAt(file, table, kTdbAppend, ref, 4);
    } else if (!r) {
        uint8_t ref[4] = {};
        uint16_t len = 0;
        r = tdbReadRecord(file, table, 1, sizeof ref, &len, ref);
        if (!r && len != 4) r = kDirNotFound;
        if (!r) r = tdbRewriteBlob(file, leGetU32(ref), 4, header->option);
    }
    tdbCloseTable(file, table);
    if (r) return logErrorAt(kSrc, __LINE__)(kDirNotFound, "header unwritable (%u)", r);
    return 0;
}

void dirSetBookOptions(uint8_t books, uint8_t sortMode) {
    // Changes the copy in memory only. Nothing is written to the file here, and a later dirOpen
    // that reads the header replaces the value.
    if (books & kDirBookPrivate) dirint::st().privHeader.option[3] = sortMode;
    if (books & kDirBookPublic) dirint::st().pubHeader.option[3] = sortMode;
}

bool dirBookSortsByName(uint8_t books) {
    auto byName = [](uint8_t mode) { return mode == 1 || mode == 3; };
    return ((books & kDirBookPrivate) && byName(dirint::st().privHeader.option[3])) ||
           ((books & kDirBookPublic) && byName(dirint::st().pubHeader.option[3]));
}

void dirSetOptionWord(uint8_t option) { dirint::st().optionByte = option; }
StatusCode dirSetFlushAlways(bool flag) {
    dirint::st().flushAlways = flag;
    return 0;
}
bool dirFlushAlways() { return dirint::st().flushAlways; }

// Locks nest: the first locks the handle, later ones raise the count and return the same address.
// After two locks, the first unlock leaves the address valid and the second ends it. A null return
// leaves the count alone and needs no unlock.
uint8_t* dirLockRecordBuffer() {
    dirint::State& s = dirint::st();
    if (!s.recordBuffer) return nullptr;
    if (s.lockCount == 0) {
        s.locked = memLockHandle(s.recordBuffer);
        if (!s.locked) return nullptr;
    }
    ++s.lockCount;
    return s.locked;
}

void dirUnlockRecordBuffer() {
    dirint::State& s = dirint::st();
    if (s.lockCount == 0) return;
    if (--s.lockCount == 0) {
        memUnlockHandle(s.recordBuffer);
        s.locked = nullptr;
    }
}

void dirClearRecordBuffer(uint8_t* address) {
    // Clears cacheSize bytes, so address must be the start of the record buffer as
    // dirLockRecordBuffer returned it.
    if (address) std::memset(address, 0, dirint::st().cacheSize);
}

void dirFreeRecordBuffer() {
    dirint::State& s = dirint::st();
    if (s.recordBuffer) {
        // However high the count, the handle itself was locked once, so one unlock is enough.
        // Addresses handed out earlier are no longer valid after this.
        if (s.lockCount) memUnlockHandle(s.recordBuffer);
        memDisposeHandle(s.recordBuffer);
    }
    s.recordBuffer = nullptr;
    s.lockCount = 0;
    s.locked = nullptr;
}

bool dirIsOpen() { return dirint::st().open; }
bool dirIsUpdate() { return dirint::st().update; }
uint16_t dirCacheSize() { return dirint::st().cacheSize; }
const BookHeader* dirBookHeader(uint8_t book) {
    // Compares the whole value where sortModeOf tests a bit, so anything but kDirBookPublic alone
    // gives the private header. The pointer leads into the live state and shows later option
    // changes.
    return book == kDirBookPublic ? &dirint::st().pubHeader : &dirint::st().privHeader;
}
