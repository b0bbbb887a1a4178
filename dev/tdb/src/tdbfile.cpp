// Creating, opening, flushing and closing tiny-database files.

#include <string>

#include "log.h"
#include "tdbint.h"
#include "xfer.h"

using namespace tdbint;

namespace {

// Builds a new database on disk or reads back the header of an existing one, and hands the caller
// a handle holding the open-file record plus the root table's number. Later calls load that record
// from the handle; flushing and closing push cached blocks and a changed header out to the file.
// In the longer functions a status gates each step, so after the first failure the rest is skipped
// and cleanup happens in one place.
const char kSrc[] = "\\dev\\tdb\\src\\tdbfile.cpp";

// The first byte is the length, so the bytes 3, a, b, c give "abc"; a null path gives an empty
// string.
std::string pathOf(const PStrByte* path) {
    if (!path) return std::string();
    return std::string(reinterpret_cast<const char*>(path + 1), path[0]);
}

// The handle is stored inside the record itself because fileEncode finds its destination through
// self. Only the local copy gets it, so a caller that goes on using its own record must set self
// too.
StatusCode newRecord(const FileRec& rec, TdbFile* out) {
    MemHandle h = memNewHandleClear(kFileRecSize);
    if (!h) return memFail(kSrc, __LINE__);
    FileRec r = rec;
    r.self = h;
    fileEncode(r);
    *out = h;
    return 0;
}

}  // namespace

StatusCode tdbCreateFileEx(TdbFile* file, uint32_t* rootTable, const PStrByte* path, uint8_t mode, uint8_t reserved,
                           uint16_t blockSize, uint16_t, uint16_t fileFlags, uint32_t maxBlocks) {
    if (file) *file = nullptr;
    if (rootTable) *rootTable = 0;
    opBegin();
    if (!file || !rootTable || !path || !path[0]) return fail(kSrc, __LINE__, kTdbBadArgument);
    // Creation needs both low mode bits, since the new file is written at once. Block sizes are
    // multiples of 64.
    if (reserved != 0 || (mode & 3) != 3 || blockSize == 0 || blockSize > kTdbMaxBlockSize || blockSize % 64)
        return fail(kSrc, __LINE__, kTdbBadArgument);
    // One bit per block, rounded up to whole blocks: 65536 blocks need 8192 bytes, which is 16
    // bitmap blocks of 512. With the header, 17 blocks are then in use from the start.
    const uint32_t bitmap = ((maxBlocks / 8) + blockSize - 1) / blockSize;
    if (bitmap > 0xFFFF) return fail(kSrc, __LINE__, kTdbBadArgument);
    // Done before the file is opened, so a failure here leaves nothing on disk to undo.
    StatusCode st = cacheFor(blockSize);
    if (st) return st;

    FileRec rec;
    rec.blockSize = blockSize;
    rec.bitmapBlocks = static_cast<uint16_t>(bitmap);
    rec.blocksInUse = bitmap + 1;
    rec.openMode = 3;
    rec.dirty = 1;
    st = newRecord(rec, file);
    if (st) return st;
    rec.self = *file;

    const std::string p = pathOf(path);
    st = filOpen(p.c_str(), (mode & kTdbModeEnciphered) ? "w+e" : "w+", "w", &rec.fileNumber);
    if (st) {
        memDisposeHandle(*file);
        *file = nullptr;
        return st;
    }
    // The handle was filled before the file number was known, so the record is encoded again.
    fileEncode(rec);
    if (fileFlags & kTdbFileMarkInUse) st = markInUse(&rec.fileNumber);
    if (!st) {
        Scratch s;
        st = s.status();
        if (!st) {
            // Every bit starts as in use; new blocks are not found by looking for clear bits here
            // until something has been freed.
            std::memset(s.get(), 0xFF, blockSize);
            for (uint32_t i = 1; i <= rec.bitmapBlocks && !st; ++i) st = blockWrite(&rec, i, s.get());
        }
    }
    if (!st) st = headerWrite(&rec);
    uint32_t root = 0;
    if (!st) st = tableCreate(&rec, 0, &root);
    if (!st) {
        rec.root = root;
        // The header written above still had root 0. Marking the record dirty makes fileStore
        // write it again with the real root.
        rec.dirty = 1;
        st = fileStore(&rec);
    }
    if (!st) st = cacheFlush(&rec, false);
    if (st) {
        // Cached pages are dropped unwritten while the handle that identifies them still exists;
        // then the half-made file is closed and deleted.
        cacheDrop(rec.self);
        filClose(&rec.fileNumber);
        filDelete(p.c_str());
        memDisposeHandle(*file);
        *file = nullptr;
        return st;
    }
    *rootTable = root;
    return 0;
}

StatusCode tdbCreateFile(TdbFile* file, uint32_t* rootTable, const PStrByte* path, uint8_t mode, uint8_t reserved,
                         uint16_t blockSize, uint16_t unused, uint16_t fileFlags) {
    return tdbCreateFileEx(file, rootTable, path, mode, reserved, blockSize, unused, fileFlags, kTdbDefaultMaxBlocks);
}

StatusCode tdbOpenFile(TdbFile* file, uint32_t* rootTable, const PStrByte* path, uint8_t mode, uint8_t reserved,
                       uint16_t, uint16_t fileFlags) {
    if (file) *file = nullptr;
    if (rootTable) *rootTable = 0;
    opBegin();
    if (!file || !rootTable || !path || !path[0]) return fail(kSrc, __LINE__, kTdbBadArgument);
    // Access 1 is read-only and 3 is read and write; 2 alone is refused. Mode 3 with the
    // enciphered bit opens as "r+e".
    const uint8_t access = mode & 3;
    if (reserved != 0 || (access != 1 && access != 3)) return fail(kSrc, __LINE__, kTdbBadArgument);
    const bool enc = (mode & kTdbModeEnciphered) != 0;
    const char* how = access == 1 ? (enc ? "re" : "r") : (enc ? "r+e" : "r+");
    const std::string p = pathOf(path);
    FileRec rec;
    rec.openMode = access;
    StatusCode st = filOpen(p.c_str(), how, access == 1 ? "r" : "w", &rec.fileNumber);
    if (st) return st;
    if (fileFlags & kTdbFileMarkInUse) st = markInUse(&rec.fileNumber);

    uint8_t head[kHeaderSize] = {};
    uint16_t got = 0;
    if (!st) st = filSeek(&rec.fileNumber, 0, 0);
    if (!st) st = filRead(&rec.fileNumber, head, kHeaderSize, &got);
    if (!st && got < kHeaderSize) st = fail(kSrc, __LINE__, kTdbMalformed);
    uint16_t version = 0;
    if (!st) {
        // The cursor advances with each field, so these calls must keep the layout's order; their
        // sizes add up to the 18 bytes of the header.
        XferCursor c = xferCursor(head, kHeaderSize);
        xferMem16(&c, &version, kXferRead);
        xferMem16(&c, &rec.blockSize, kXferRead);
        xferMem32(&c, &rec.objectCount, kXferRead);
        xferMem32(&c, &rec.blocksInUse, kXferRead);
        xferMem16(&c, &rec.bitmapBlocks, kXferRead);
        xferMem32(&c, &rec.root, kXferRead);
        if (checksOn() && version != kTdbVersion) st = fail(kSrc, __LINE__, kTdbBadVersion);
    }
    // A block size of 0 or above the largest one cannot be served either.
    if (!st && (rec.blockSize == 0 || rec.blockSize % 64 || rec.blockSize > kTdbMaxBlockSize))
        st = fail(kSrc, __LINE__, kTdbMalformed);
    // The header and the bitmap always count as in use, so 16 bitmap blocks require a count of at
    // least 17.
    if (!st && rec.blocksInUse < uint32_t(rec.bitmapBlocks) + 1) st = fail(kSrc, __LINE__, kTdbMalformed);
    if (!st) st = cacheFor(rec.blockSize);
    // Made last, so that any earlier failure has only the file to close and the caller's handle
    // stays null.
    if (!st) st = newRecord(rec, file);
    if (st) {
        filClose(&rec.fileNumber);
        return st;
    }
    *rootTable = rec.root;
    return 0;
}

StatusCode tdbFlush(TdbFile file) {
    FileScope fs(file);
    if (fs.status) return fs.status;
    // Blocks go out and are committed before this call writes the header, so a failure in either
    // step skips that write.
    StatusCode st = cacheFlush(&fs.rec, false);
    if (!st) st = filCommitIfEnabled(&fs.rec.fileNumber);
    if (!st && fs.rec.dirty && (fs.rec.openMode & 2)) {
        // The header goes to the cache, and with it to the disk at once.
        st = headerWrite(&fs.rec);
        if (!st) st = cacheFlush(&fs.rec, false);
    }
    return fs.finish(st);
}

namespace {

// Once the record is loaded, teardown runs to the end whatever fails, and the first error is
// returned. The handle is disposed of even then, so the caller must not use it again. A null file
// counts as already closed.
StatusCode closeFile(TdbFile file, bool remove) {
    if (!file) return 0;
    FileRec rec;
    StatusCode st = fileLoad(file, &rec);
    if (st) return st;
    opBegin();
    if (rec.dirty && (rec.openMode & 2)) st = headerWrite(&rec);
    StatusCode fl = cacheFlush(&rec, false);
    // A write that fails here is tried once more before the file's pages are dropped.
    if (fl) fl = cacheFlush(&rec, false);
    if (!st) st = fl;
    cacheDrop(file);
    StatusCode cl = remove ? filRemove(&rec.fileNumber) : filClose(&rec.fileNumber);
    if (!st) st = cl;
    memDisposeHandle(file);
    return st;
}

}  // namespace

StatusCode tdbCloseFile(TdbFile file) { return closeFile(file, false); }
StatusCode tdbCloseAndRemoveFile(TdbFile file) { return closeFile(file, true); }

// The result is zeroed first, so a failed load leaves 0 rather than an old value; a null pointer
// just checks that the record loads.
StatusCode tdbGetBlockSize(TdbFile file, uint16_t* blockSize) {
    if (blockSize) *blockSize = 0;
    FileRec rec;
    StatusCode st = fileLoad(file, &rec);
    if (st) return st;
    if (blockSize) *blockSize = rec.blockSize;
    return 0;
}
