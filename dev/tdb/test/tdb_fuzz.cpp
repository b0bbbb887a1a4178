// libFuzzer entry: one tiny-database file per call, on a scratch drive.
// The file is opened for reading and writing; every table and blob whose
// first block the file names is opened and read, a record is inserted and
// one deleted, a blob rewritten, and the file closed (which writes back).
// Every call must answer with a status.
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "mem.h"
#include "tdb.h"
#include "util_fuzz.h"

namespace {

int16_t keyCompare(uint16_t kl, const void* k, uint16_t rl, const void* r) {
    if (kl < 4 || rl < 4) return static_cast<int16_t>(kl < 4 ? (rl < 4 ? 0 : -1) : 1);
    int c = std::memcmp(k, r, 4);
    return static_cast<int16_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
}

bool ready() {
    static const bool done = [] {
        fuzz::mapScratchDrive('T');
        if (filInit() || memInit()) std::abort();
        logSetEnabled(false);
        tdbTerm();
        tdbPresetCache(0, 0, 0);
        if (tdbInit()) std::abort();
        return true;
    }();
    return done;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

void readTable(TdbFile file, uint32_t number, uint8_t flags) {
    TdbTable t = nullptr;
    if (tdbOpenTable(file, number, &t, flags & 1)) return;
    uint32_t n = 0;
    tdbGetRecordCount(file, t, &n);
    uint16_t tableFlags = 0;
    tdbGetTableFlags(file, t, &tableFlags);
    static uint8_t buf[kTdbMaxContent];
    uint16_t len = 0;
    for (uint32_t p = 0; p < n && p < 64; ++p) {
        if (tdbReadRecord(file, t, p, sizeof buf, &len, buf) == 0 && len > sizeof buf) std::abort();
    }
    tdbReadRecord(file, t, n, sizeof buf, &len, buf);  // one past the end
    const uint8_t key[8] = {0, 0, 0, 25, 'n', 'e', 'w', '!'};
    if (!(tableFlags & kTdbTableSequential)) {
        for (uint32_t k : {10u, 30u, 1000u}) {
            const uint8_t probe[4] = {0, 0, uint8_t(k >> 8), uint8_t(k)};
            uint32_t pos = 0;
            tdbFindByKey(file, t, keyCompare, probe, 4, sizeof buf, &len, buf);
            tdbFindKeyPosition(file, t, keyCompare, probe, 4, &pos);
        }
        tdbInsertByKey(file, t, keyCompare, key, sizeof key);
        tdbDeleteByKey(file, t, keyCompare, key, 4);
        const uint8_t first[4] = {0, 0, 0, 20};
        tdbDeleteByKey(file, t, keyCompare, first, 4);
    } else {
        tdbInsertRecordAt(file, t, kTdbAppend, key, sizeof key);
        tdbReplaceRecord(file, t, 1, key, 4);
        tdbDeleteRecord(file, t, 1);
    }
    tdbCloseTable(file, t);
}

void readBlob(TdbFile file, uint32_t number) {
    MemHandle h = nullptr;
    if (tdbReadBlob(file, number, &h) == 0 && h) memDisposeHandle(h);
    static uint8_t buf[kTdbMaxContent];
    uint16_t len = 0;
    tdbReadBlobInto(file, number, 100, &len, buf);  // the prefix; the length is the whole content's
    const uint8_t bytes[600] = {1, 2, 3};
    tdbRewriteBlob(file, number, sizeof bytes, bytes);
    tdbReadBlobInto(file, number, sizeof buf, &len, buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    fuzz::writeHost("D.TDB", data, size);
    // Objects by the kind byte of their first block, as the input has them.
    std::set<uint32_t> tables, blobs;
    if (size >= 18) {
        const uint16_t bs = le16(data + 2);
        if (bs >= 64) {
            for (uint32_t n = 1; size_t(n) * bs + 12 <= size && n < 64; ++n) {
                const uint8_t kind = data[size_t(n) * bs + 11];
                if (le32(data + size_t(n) * bs) != n) continue;
                if (kind == 1 || kind == 5) tables.insert(n);
                if (kind == 3) blobs.insert(n);
            }
        }
    }
    tdbSetIntegrityChecks(!(size & 1));
    TdbFile file = nullptr;
    uint32_t root = 0;
    static const uint8_t path[] = "\x05" "D.TDB";
    if (tdbOpenFile(&file, &root, path, kTdbModeReadWrite, 0, 0, 0) == 0) {
        uint16_t bs = 0;
        tdbGetBlockSize(file, &bs);
        readTable(file, root, 1);
        for (uint32_t t : tables)
            if (t != root) readTable(file, t, 0);
        for (uint32_t b : blobs) readBlob(file, b);
        uint32_t blob = 0;
        const uint8_t bytes[40] = {9};
        if (tdbCreateBlob(file, sizeof bytes, bytes, &blob) == 0) tdbDeleteBlob(file, blob);
        tdbFlush(file);
        tdbCloseFile(file);
    }
    if (filOpenCount() != 0) std::abort();  // every refused or closed file is closed
    tdbSetIntegrityChecks(true);
    fuzz::checkHandles(data, size, LLVMFuzzerTestOneInput);
    return 0;
}
