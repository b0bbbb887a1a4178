// The size of the block cache changes only where blocks wait in memory: the
// same changes give the same answers and the same file bytes with slot
// counts fixed by a tool, with growth off, with a bound the file outgrows,
// and with the default bound.

#include <algorithm>
#include <map>
#include <random>

#include "tdb_test_util.h"

namespace {

using namespace tdbint;

// Shuts the library down, puts the process-wide cache settings back and starts it again after each
// test. A slot preset or bound left by one test would otherwise carry over into the next.
class TdbCache : public TdbDrive {
  protected:
    void TearDown() override {
        // The settings are changed while the library is down, and it is started again before the
        // base class cleans up.
        tdbTerm();
        tdbPresetCache(0, 0, 0);
        tdbSetCacheBound(kTdbDefaultCacheBound);
        tdbInit();
        TdbDrive::TearDown();
    }
};

struct Outcome {
    std::vector<std::vector<uint8_t>> transcript;  // status and bytes of every operation
    std::vector<uint8_t> file;
    CacheStats stats;  // before the file was closed for the last time
    // The numbers of the tables and blobs still alive at the end. walkFile gets them with the file
    // bytes, and the caller expects no leaked blocks.
    std::vector<uint32_t> tables, blobs;
};

// Reads the first four bytes as a big-endian number, so 00 00 0F 9F gives 3999. The record must
// have at least four bytes.
uint32_t keyOf(const std::vector<uint8_t>& r) { return (uint32_t(r[0]) << 24) | (r[1] << 16) | (r[2] << 8) | r[3]; }

// Random changes, finds and reads of a sorted table and some blobs, checked
// against a model; the file is closed and opened again half-way.
void runWork(const std::string& name, uint16_t blockSize, Outcome* out) {
    // Seeding with the block size gives each cache setting of one size the same draws. Without
    // that the transcripts could not be compared.
    std::mt19937 rng(blockSize);
    // n must not be 0, as it is a divisor; the callers below rule out an empty model or blob map
    // first.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const PName path(name);
    TdbFile file = nullptr;
    uint32_t root = 0, number = 0;
    ASSERT_EQ(tdbCreateFile(&file, &root, path.get(), 3, 0, blockSize, 0, 0), 0);
    TdbTable t = nullptr;
    ASSERT_EQ(tdbCreateTable(file, &t, &number, 1), 0);
    std::multimap<uint32_t, std::vector<uint8_t>> model;
    std::map<uint32_t, uint16_t> blobs;  // number -> length
    // For 1024-byte blocks this is 42, for 8192 it is 341 cut to 120. With 4 added to each draw,
    // payloads run from 4 to 45 bytes or from 4 to 123.
    const uint16_t maxPayload = static_cast<uint16_t>(std::min<int>(blockSize / 24, 120));
    std::vector<uint8_t> buf(blockSize);
    // A transcript line is the status, low byte first, followed by the n bytes at p; p may be null
    // when n is 0.
    auto note = [&](StatusCode st, const uint8_t* p, size_t n) {
        std::vector<uint8_t> line = {uint8_t(st), uint8_t(st >> 8)};
        line.insert(line.end(), p, p + n);
        out->transcript.push_back(line);
    };
    uint32_t tag = 0;
    for (int op = 0; op < 6000; ++op) {
        // One draw chooses the operation: below 35 an insert, below 60 a find, below 85 a change
        // to a random record, below 95 a blob, otherwise a full scan. While the model is empty, 60
        // to 84 falls through to the blob branch.
        const uint32_t what = pick(100);
        uint16_t len = 0;
        if (what < 35) {
            const uint32_t key = pick(4000);
            auto r = makeRecord(key, ++tag, 4 + pick(maxPayload));
            StatusCode st = tdbInsertByKey(file, t, keyCompare, r.data(), static_cast<uint16_t>(r.size()));
            ASSERT_EQ(st, 0) << op;
            model.emplace(key, r);
            note(st, nullptr, 0);
        } else if (what < 60) {
            auto k = makeRecord(pick(4000), 0, 0);
            StatusCode st = tdbFindByKey(file, t, keyCompare, k.data(), 4, blockSize, &len, buf.data());
            const bool known = model.count(keyOf(k)) != 0;
            ASSERT_EQ(st, known ? 0 : kTdbNotFound) << op;
            // After a failed find only the status is noted, because buf may still hold bytes of an
            // earlier operation.
            note(st, buf.data(), st ? 0 : len);
            uint32_t pos = 0;
            if (known) {
                // With duplicate keys any record of the key passes here. The transcript is
                // stricter: every cache setting must find the same duplicate at the same position.
                ASSERT_EQ(keyOf(std::vector<uint8_t>(buf.begin(), buf.begin() + 4)), keyOf(k));
                // The position found names a record of that key.
                ASSERT_EQ(tdbFindKeyPosition(file, t, keyCompare, k.data(), 4, &pos), 0);
                ASSERT_EQ(tdbReadRecord(file, t, pos, blockSize, &len, buf.data()), 0);
                ASSERT_EQ(keyOf(std::vector<uint8_t>(buf.begin(), buf.begin() + 4)), keyOf(k));
            }
            note(0, reinterpret_cast<const uint8_t*>(&pos), sizeof pos);
        } else if (what < 85 && !model.empty()) {
            // Positions start at 1 because record 0 is counted by the table but is not in the
            // model.
            const uint32_t p = 1 + pick(static_cast<uint32_t>(model.size()));
            ASSERT_EQ(tdbReadRecord(file, t, p, blockSize, &len, buf.data()), 0);
            std::vector<uint8_t> old(buf.begin(), buf.begin() + len);
            auto range = model.equal_range(keyOf(old));
            // Duplicates share a key, so the whole record is compared to find the one that was
            // read.
            auto it = std::find_if(range.first, range.second, [&](auto& kv) { return kv.second == old; });
            ASSERT_NE(it, range.second) << op;
            note(0, old.data(), old.size());
            // Taken out ahead of all three changes below; the delete by key puts it back, since it
            // may remove another duplicate.
            model.erase(it);
            if (what < 70) {
                // The new record keeps the key, so replacing it in place leaves the table sorted
                // even when the length changes.
                auto r = makeRecord(keyOf(old), ++tag, 4 + pick(maxPayload));
                ASSERT_EQ(tdbReplaceRecord(file, t, p, r.data(), static_cast<uint16_t>(r.size())), 0);
                model.emplace(keyOf(r), r);
            } else if (what < 78) {
                ASSERT_EQ(tdbDeleteRecord(file, t, p), 0);
            } else {
                // The first record of that key goes; the model loses the same one.
                model.emplace(keyOf(old), old);
                // The find runs before the delete to learn which duplicate should go. If the
                // delete took a different one, a later random read could meet a record the model
                // no longer has.
                ASSERT_EQ(tdbFindByKey(file, t, keyCompare, old.data(), 4, blockSize, &len, buf.data()), 0);
                std::vector<uint8_t> first(buf.begin(), buf.begin() + len);
                ASSERT_EQ(tdbDeleteByKey(file, t, keyCompare, old.data(), 4), 0);
                auto r2 = model.equal_range(keyOf(first));
                auto v = std::find_if(r2.first, r2.second, [&](auto& kv) { return kv.second == first; });
                ASSERT_NE(v, r2.second);
                model.erase(v);
            }
        } else if (what < 95) {
            // Lengths run from 0 to just under three blocks, at most 24575 bytes, which fits the
            // 16-bit length.
            std::vector<uint8_t> content(pick(3 * blockSize));
            for (auto& c : content) c = static_cast<uint8_t>(rng());
            if (blobs.empty() || pick(2)) {
                uint32_t b = 0;
                ASSERT_EQ(tdbCreateBlob(file, static_cast<uint16_t>(content.size()), content.data(), &b), 0);
                blobs[b] = static_cast<uint16_t>(content.size());
                note(0, reinterpret_cast<const uint8_t*>(&b), sizeof b);
            } else {
                // The map is ordered by blob number, so the same draw picks the same blob under
                // each setting as long as the numbers agree.
                auto it = std::next(blobs.begin(), pick(static_cast<uint32_t>(blobs.size())));
                ASSERT_EQ(tdbDeleteBlob(file, it->first), 0);
                blobs.erase(it);
            }
        } else {
            uint32_t n = 0;
            ASSERT_EQ(tdbGetRecordCount(file, t, &n), 0);
            ASSERT_EQ(n, model.size() + 1);
            uint32_t last = 0;
            for (uint32_t p = 1; p < n; ++p) {
                ASSERT_EQ(tdbReadRecord(file, t, p, blockSize, &len, buf.data()), 0);
                std::vector<uint8_t> r(buf.begin(), buf.begin() + len);
                // Equal neighbours are allowed, as keys may repeat.
                ASSERT_GE(keyOf(r), last);
                last = keyOf(r);
                note(0, r.data(), r.size());
            }
        }
        // The model and the blob map live on across the reopening, so the second half checks what
        // reached the file. The table is found again by its number, since its old handle was
        // closed.
        if (op == 3000) {
            ASSERT_EQ(tdbCloseTable(file, t), 0);
            ASSERT_EQ(tdbCloseFile(file), 0);
            ASSERT_EQ(tdbOpenFile(&file, &root, path.get(), 3, 0, 0, 0), 0);
            ASSERT_EQ(tdbOpenTable(file, number, &t, 1), 0);
        }
    }
    out->stats = cacheStats();
    ASSERT_EQ(tdbCloseTable(file, t), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    out->tables = {root, number};
    for (auto& kv : blobs) out->blobs.push_back(kv.first);
}

TEST_F(TdbCache, TheCacheSizeChangesNeitherAnswersNorBytes) {
    enum Kind { kPreset, kOff, kSmall, kDefault };
    struct Config {
        const char* what;
        Kind kind;
    };
    const Config configs[] = {
        {"slots preset by a tool", kPreset}, {"growth off", kOff}, {"a bound the file outgrows", kSmall},
        {"the default bound", kDefault},
    };
    struct Size {
        uint16_t blockSize;
        uint32_t smallBound;  // the page cache's 25 slots take 51200 bytes of it
        int configured;       // slots of the cache the block size uses
    };
    // Beside the 51200 bytes of the page cache, the small bound leaves 10240 bytes, five more
    // pages, in the first case. In the second it leaves 51200, enough for six blocks of 8192, two
    // more than configured.
    for (const Size& size : {Size{1024, 61440, 25}, Size{8192, 102400, 4}}) {
        Outcome first;
        for (const Config& c : configs) {
            SCOPED_TRACE(std::to_string(size.blockSize) + ", " + c.what);
            ASSERT_EQ(tdbTerm(), 0);
            if (c.kind == kPreset) tdbPresetCache(1, 0, 4);
            else tdbPresetCache(0, 0, 0);
            const uint32_t bound = c.kind == kOff ? 0 : c.kind == kSmall ? size.smallBound : kTdbDefaultCacheBound;
            tdbSetCacheBound(bound);
            ASSERT_EQ(tdbInit(), 0);
            // c must stay a reference into configs: its distance from the start gives the names
            // A.TDB to D.TDB, and its address marks the first run below.
            const std::string name = std::string(1, char('A' + (&c - configs))) + ".TDB";
            Outcome o;
            // A fatal assertion only returns from runWork, so this stops the test before it uses a
            // half-filled outcome.
            ASSERT_NO_FATAL_FAILURE(runWork(name, size.blockSize, &o));
            o.file = bytes(name);
            WalkResult w = walkFile(o.file, o.tables, o.blobs);
            ASSERT_TRUE(w.faults.empty()) << w.faults.front();
            EXPECT_EQ(w.leaked, 0u);
            const bool large = size.blockSize > 2048;
            const int slots = large ? o.stats.largeSlots : o.stats.pageSlots;
            const int64_t held = int64_t(o.stats.pageSlots) * 2048 + int64_t(o.stats.largeSlots) * (large ? 8192 : 0);
            // The default bound is set here too, yet the slots must stay as preset. The one page
            // slot asked for comes out as two.
            if (c.kind == kPreset) {
                EXPECT_EQ(slots, large ? 4 : 2);
            } else if (c.kind == kOff) {
                EXPECT_EQ(slots, size.configured);
            } else {
                EXPECT_GT(slots, size.configured);  // the file outgrew the configured slots
                EXPECT_LE(held, int64_t(bound));
            }
            if (&c == configs) {
                first = o;
                // More than 16 blocks cannot fit in the preset cache, which holds two pages of two
                // small blocks or four large ones, so blocks must have been evicted.
                ASSERT_GT(first.file.size(), size_t(size.blockSize) * 16);
                continue;
            }
            EXPECT_TRUE(o.transcript == first.transcript);
            EXPECT_TRUE(o.file == first.file);
        }
    }
}

// With two slots, an operation that reads the descriptor and a data block in
// place still stores a changed header afterwards: the two pages are let go
// first, so the header's page can take one of their slots.
TEST_F(TdbCache, AChangedHeaderIsStoredAfterBlocksReadInPlace) {
    restartWithSlots(1);  // two slots; 1024-byte blocks, two to a page
    TdbFile file = nullptr;
    uint32_t root = 0, number = 0;
    ASSERT_EQ(tdbCreateFile(&file, &root, PName("P.TDB").get(), 3, 0, 1024, 0, 0), 0);
    TdbTable t = nullptr;
    ASSERT_EQ(tdbCreateTable(file, &t, &number, 0), 0);
    // Sixty records of 44 bytes take 2640 bytes, more than two blocks can hold.
    for (uint32_t k = 1; k <= 60; ++k) {
        auto r = makeRecord(k, k, 40);
        ASSERT_EQ(tdbInsertByKey(file, t, keyCompare, r.data(), static_cast<uint16_t>(r.size())), 0);
    }
    enum Kind { kFind, kPosition, kRead, kInsert, kDelete };
    // The delete comes last because it removes key 59, which the find, position and read steps
    // need. The insert adds key 1003 behind all others, so position 59 does not move.
    for (Kind kind : {kFind, kPosition, kRead, kInsert, kDelete}) {
        SCOPED_TRACE(int(kind));
        FileRec rec;
        ASSERT_EQ(fileLoad(file, &rec), 0);
        rec.dirty = 1;  // as after a header write that failed
        fileEncode(rec);
        auto key = makeRecord(59, 0, 0);
        auto r = makeRecord(1000 + kind, 7, 40);
        uint8_t buf[64];
        uint16_t len = 0;
        uint32_t pos = 0;
        StatusCode st = kind == kFind       ? tdbFindByKey(file, t, keyCompare, key.data(), 4, sizeof buf, &len, buf)
                        : kind == kPosition ? tdbFindKeyPosition(file, t, keyCompare, key.data(), 4, &pos)
                        : kind == kRead     ? tdbReadRecord(file, t, 59, sizeof buf, &len, buf)
                        : kind == kInsert   ? tdbInsertByKey(file, t, keyCompare, r.data(), static_cast<uint16_t>(r.size()))
                                            : tdbDeleteByKey(file, t, keyCompare, key.data(), 4);
        EXPECT_EQ(st, 0);
        ASSERT_EQ(fileLoad(file, &rec), 0);
        // A cleared flag shows that the header was stored, even by the three kinds that change no
        // record.
        EXPECT_EQ(rec.dirty, 0);
    }
    ASSERT_EQ(tdbCloseTable(file, t), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    WalkResult w = walkFile(bytes("P.TDB"), {root, number}, {});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
}

// A large-block cache preset to one slot gets two, as the page cache does:
// a change and a search each hold the descriptor and a data block together.
TEST_F(TdbCache, ALargeBlockCacheHoldsTwoBlocksAtLeast) {
    ASSERT_EQ(tdbTerm(), 0);
    tdbPresetCache(0, 0, 1);
    ASSERT_EQ(tdbInit(), 0);
    TdbFile file = nullptr;
    uint32_t root = 0, number = 0;
    ASSERT_EQ(tdbCreateFile(&file, &root, PName("L.TDB").get(), 3, 0, 8192, 0, 0), 0);
    EXPECT_EQ(cacheStats().largeSlots, 2);
    TdbTable t = nullptr;
    ASSERT_EQ(tdbCreateTable(file, &t, &number, 0), 0);
    for (uint32_t k = 1; k <= 400; ++k) {
        // As 401 is prime, each key from 1 to 400 comes up once but out of order: 7, 14 and so on
        // to 399, then 5. The 25600 bytes of records need at least four blocks, twice the slots.
        auto r = makeRecord(k * 7 % 401, k, 60);
        ASSERT_EQ(tdbInsertByKey(file, t, keyCompare, r.data(), static_cast<uint16_t>(r.size())), 0) << k;
    }
    for (uint32_t k = 1; k <= 400; ++k) {
        auto key = makeRecord(k, 0, 0);
        uint16_t len = 0;
        // With no buffer and a size of 0 the find still succeeds and reports the full length, 4
        // bytes of key and 60 of payload.
        ASSERT_EQ(tdbFindByKey(file, t, keyCompare, key.data(), 4, 0, &len, nullptr), 0) << k;
        EXPECT_EQ(len, 64);
    }
    ASSERT_EQ(tdbCloseTable(file, t), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    WalkResult w = walkFile(bytes("L.TDB"), {root, number}, {});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
    // The 400 inserted records and record 0.
    EXPECT_EQ(w.tables[number].size(), 401u);
}

}  // namespace
