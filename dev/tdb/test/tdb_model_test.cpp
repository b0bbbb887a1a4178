// Random changes to sorted and sequential tables and blobs, checked against
// standard containers, with the file closed and reopened along the way and
// its blocks walked at the end.

#include <algorithm>
#include <random>

#include "tdb_test_util.h"

namespace {

using Records = std::vector<std::vector<uint8_t>>;

// Drives one file holding a sorted table, a sequential table and blobs with thousands of random
// operations, and makes the same change to a multimap, a vector and a map. A change reaches the
// model once the engine has reported success, so the model holds what the file should. Full
// comparisons run at intervals, both before and after a close and reopen, because contents that
// are right in the cache may still be wrong on disk. At the end the closed file's raw bytes are
// compared with the model too.
struct Config {
    uint16_t blockSize;
    uint8_t pageSlots;
    int operations;
};

class TdbModel : public TdbDrive, public ::testing::WithParamInterface<Config> {};

// Undoes the big-endian key that makeRecord writes, so bytes 00 00 01 02 give 258. The record must
// have at least four bytes, which holds for the sorted table's records from position 1 on but not
// for the empty record 0.
uint32_t keyOf(const std::vector<uint8_t>& r) { return (uint32_t(r[0]) << 24) | (r[1] << 16) | (r[2] << 8) | r[3]; }

TEST_P(TdbModel, RandomChangesMatchTheModel) {
    const Config cfg = GetParam();
    restartWithSlots(cfg.pageSlots);
    // The seed comes from the configuration alone, so a failing run can be repeated: 1024-byte
    // blocks with 3 slots give 1024 * 131 + 3 = 134147.
    std::mt19937 rng(cfg.blockSize * 131 + cfg.pageSlots);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const PName path("M.TDB");
    TdbFile file = nullptr;
    uint32_t root = 0;
    ASSERT_EQ(tdbCreateFile(&file, &root, path.get(), 3, 0, cfg.blockSize, 0, 0), 0);
    TdbTable sorted = nullptr, seq = nullptr;
    uint32_t sortedNo = 0, seqNo = 0;
    ASSERT_EQ(tdbCreateTableEx(file, &sorted, &sortedNo, kTdbTableDuplicates), 0);
    ASSERT_EQ(tdbCreateTableEx(file, &seq, &seqNo, kTdbTableSequential), 0);

    std::multimap<uint32_t, std::vector<uint8_t>> model;  // key -> whole record
    Records seqModel{{}};                                  // record 0 first
    // Bytes of the sequential table's content: an 8-byte head plus 2 for the length of the empty
    // record 0. Each further record adds its size and 2.
    size_t seqBytes = 10;
    std::map<uint32_t, std::vector<uint8_t>> blobs;
    // Raised for each new record. Records in the sorted table have room for the whole tag, so two
    // with the same key still differ and a victim can be told from its duplicates.
    uint32_t tag = 0;
    const uint16_t maxPayload = static_cast<uint16_t>(std::min<int>(cfg.blockSize / 24, 120));

    // An ASSERT in a lambda leaves just the lambda, so calls to this go through
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    auto checkAll = [&]() {
        uint32_t n = 0;
        ASSERT_EQ(tdbGetRecordCount(file, sorted, &n), 0);
        ASSERT_EQ(n, model.size() + 1);
        std::multimap<uint32_t, std::vector<uint8_t>> seen;
        uint32_t last = 0;
        std::vector<uint8_t> buf(cfg.blockSize);
        for (uint32_t p = 1; p < n; ++p) {
            uint16_t len = 0;
            ASSERT_EQ(tdbReadRecord(file, sorted, p, cfg.blockSize, &len, buf.data()), 0);
            std::vector<uint8_t> r(buf.begin(), buf.begin() + len);
            ASSERT_GE(keyOf(r), last) << "out of order at " << p;
            last = keyOf(r);
            seen.emplace(last, r);
        }
        // Among equal keys the table's order need not be the multimap's, which adds at the back.
        // Comparing both sides as sorted lists of whole records leaves that order out; the key
        // order was checked in the loop above.
        auto sortedCopy = [](std::multimap<uint32_t, std::vector<uint8_t>> m) {
            std::vector<std::vector<uint8_t>> v;
            for (auto& kv : m) v.push_back(kv.second);
            std::sort(v.begin(), v.end());
            return v;
        };
        ASSERT_EQ(sortedCopy(seen), sortedCopy(model));
        ASSERT_EQ(tdbGetRecordCount(file, seq, &n), 0);
        ASSERT_EQ(n, seqModel.size());
        for (uint32_t p = 0; p < n; ++p) {
            uint16_t len = 0;
            ASSERT_EQ(tdbReadRecord(file, seq, p, cfg.blockSize, &len, buf.data()), 0);
            ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), seqModel[p]) << p;
        }
        for (auto& [b, content] : blobs) {
            MemHandle h = nullptr;
            ASSERT_EQ(tdbReadBlob(file, b, &h), 0);
            ASSERT_EQ(size_t(memGetHandleSize(h)), content.size());
            if (!content.empty()) {
                ASSERT_EQ(std::memcmp(memLockHandle(h), content.data(), content.size()), 0);
            }
            memDisposeHandle(h);
        }
    };

    for (int op = 0; op < cfg.operations; ++op) {
        // Out of 100: 25 inserts, 20 finds, 10 replaces, 20 deletes, 17 sequential changes and 8
        // blob changes. With an empty model, 45 to 74 fall through to the sequential branch, so no
        // position is picked from an empty container.
        const uint32_t what = pick(100);
        if (what < 25) {  // insert by key
            const uint32_t key = pick(3000);
            auto r = makeRecord(key, ++tag, 4 + pick(maxPayload));
            ASSERT_EQ(tdbInsertByKey(file, sorted, keyCompare, r.data(), static_cast<uint16_t>(r.size())), 0)
                << "op " << op << " records " << model.size() << " blobs " << blobs.size();
            model.emplace(key, r);
        } else if (what < 45) {  // find
            const uint32_t key = pick(3000);
            auto k = makeRecord(key, 0, 0);
            std::vector<uint8_t> buf(cfg.blockSize);
            uint16_t len = 0;
            StatusCode st = tdbFindByKey(file, sorted, keyCompare, k.data(), 4, cfg.blockSize, &len, buf.data());
            auto range = model.equal_range(key);
            if (range.first == range.second) {
                ASSERT_EQ(st, kTdbNotFound);
            } else {
                ASSERT_EQ(st, 0);
                std::vector<uint8_t> got(buf.begin(), buf.begin() + len);
                bool known = false;
                for (auto it = range.first; it != range.second; ++it) known |= it->second == got;
                ASSERT_TRUE(known);
            }
        } else if (what < 55 && !model.empty()) {  // replace at a position, same key
            uint32_t n = 0;
            ASSERT_EQ(tdbGetRecordCount(file, sorted, &n), 0);
            const uint32_t p = 1 + pick(n - 1);
            std::vector<uint8_t> buf(cfg.blockSize);
            uint16_t len = 0;
            ASSERT_EQ(tdbReadRecord(file, sorted, p, cfg.blockSize, &len, buf.data()), 0);
            std::vector<uint8_t> old(buf.begin(), buf.begin() + len);
            // Replacing by position takes no compare function, so the new record keeps the old key
            // to stay in order.
            auto r = makeRecord(keyOf(old), ++tag, 4 + pick(maxPayload));
            ASSERT_EQ(tdbReplaceRecord(file, sorted, p, r.data(), static_cast<uint16_t>(r.size())), 0);
            auto range = model.equal_range(keyOf(old));
            auto it = std::find_if(range.first, range.second, [&](auto& kv) { return kv.second == old; });
            ASSERT_NE(it, range.second);
            model.erase(it);
            model.emplace(keyOf(r), r);
        } else if (what < 75 && !model.empty()) {  // delete by key or position
            if (pick(2)) {
                auto it = std::next(model.begin(), pick(static_cast<uint32_t>(model.size())));
                auto k = makeRecord(it->first, 0, 0);
                std::vector<uint8_t> buf(cfg.blockSize);
                uint16_t len = 0;
                // The find tells which of several duplicates is at stake: the test expects the
                // delete that follows to remove that same record, and takes it out of the model.
                ASSERT_EQ(tdbFindByKey(file, sorted, keyCompare, k.data(), 4, cfg.blockSize, &len, buf.data()), 0);
                std::vector<uint8_t> victim(buf.begin(), buf.begin() + len);
                ASSERT_EQ(tdbDeleteByKey(file, sorted, keyCompare, k.data(), 4), 0);
                // The iterator chose the key but may point at another duplicate, so the record
                // found is looked up by its whole content.
                auto range = model.equal_range(it->first);
                auto v = std::find_if(range.first, range.second, [&](auto& kv) { return kv.second == victim; });
                ASSERT_NE(v, range.second);
                model.erase(v);
            } else {
                const uint32_t p = 1 + pick(static_cast<uint32_t>(model.size()));
                std::vector<uint8_t> buf(cfg.blockSize);
                uint16_t len = 0;
                ASSERT_EQ(tdbReadRecord(file, sorted, p, cfg.blockSize, &len, buf.data()), 0);
                std::vector<uint8_t> victim(buf.begin(), buf.begin() + len);
                ASSERT_EQ(tdbDeleteRecord(file, sorted, p), 0);
                auto range = model.equal_range(keyOf(victim));
                auto v = std::find_if(range.first, range.second, [&](auto& kv) { return kv.second == victim; });
                ASSERT_NE(v, range.second);
                model.erase(v);
            }
        } else if (what < 92) {  // sequential table
            const uint32_t n = static_cast<uint32_t>(seqModel.size());
            const uint32_t kind = pick(3);
            auto r = makeRecord(pick(1000), ++tag, pick(40));
            if (kind == 0 && seqBytes + r.size() + 2 <= 20000) {
                const uint32_t p = 1 + pick(n);
                // Position n is one past the last record and is passed as kTdbAppend; below that
                // the new record pushes the later ones up by one.
                ASSERT_EQ(tdbInsertRecordAt(file, seq, p == n ? kTdbAppend : p, r.data(), static_cast<uint16_t>(r.size())), 0);
                seqModel.insert(seqModel.begin() + p, r);
                seqBytes += r.size() + 2;
            } else if (kind == 1 && n > 1 && seqBytes + r.size() + 2 <= 20000) {
                const uint32_t p = 1 + pick(n - 1);
                ASSERT_EQ(tdbReplaceRecord(file, seq, p, r.data(), static_cast<uint16_t>(r.size())), 0);
                seqBytes = seqBytes - seqModel[p].size() + r.size();
                seqModel[p] = r;
            } else if (n > 1) {
                // Also reached when an insert or replace would pass 20000 bytes, so a full table
                // shrinks again. With record 0 alone, a replace or delete does nothing.
                const uint32_t p = 1 + pick(n - 1);
                ASSERT_EQ(tdbDeleteRecord(file, seq, p), 0);
                seqBytes -= seqModel[p].size() + 2;
                seqModel.erase(seqModel.begin() + p);
            }
        } else {  // blobs
            const uint32_t kind = pick(3);
            // About one blob in three may reach 5999 bytes, more than a block of 4096, so chains
            // of blocks occur beside short and empty blobs.
            std::vector<uint8_t> content(pick(3) == 0 ? pick(6000) : pick(300));
            for (auto& c : content) c = static_cast<uint8_t>(rng());
            if (kind == 0 || blobs.empty()) {
                uint32_t b = 0;
                ASSERT_EQ(tdbCreateBlob(file, static_cast<uint16_t>(content.size()), content.data(), &b), 0);
                ASSERT_EQ(blobs.count(b), 0u);
                blobs[b] = content;
            } else {
                auto it = std::next(blobs.begin(), pick(static_cast<uint32_t>(blobs.size())));
                if (kind == 1) {
                    ASSERT_EQ(tdbRewriteBlob(file, it->first, static_cast<uint16_t>(content.size()), content.data()), 0);
                    it->second = content;
                } else {
                    ASSERT_EQ(tdbDeleteBlob(file, it->first), 0);
                    blobs.erase(it);
                }
            }
        }
        // True at 3999, 7999 and so on: ten times in 40000 operations, twice in 10000.
        if (op % 4000 == 3999) {
            ASSERT_NO_FATAL_FAILURE(checkAll());
            ASSERT_EQ(tdbCloseTable(file, sorted), 0);
            ASSERT_EQ(tdbCloseTable(file, seq), 0);
            ASSERT_EQ(tdbCloseFile(file), 0);
            ASSERT_EQ(tdbOpenFile(&file, &root, path.get(), 3, 0, 0, 0), 0);
            // The old handles ended with the close, so the tables are found again by number. The
            // sorted table is opened with 1 because later inserts may repeat a key.
            ASSERT_EQ(tdbOpenTable(file, sortedNo, &sorted, 1), 0);
            ASSERT_EQ(tdbOpenTable(file, seqNo, &seq, 0), 0);
            ASSERT_NO_FATAL_FAILURE(checkAll());
        }
    }
    ASSERT_NO_FATAL_FAILURE(checkAll());
    ASSERT_EQ(tdbCloseTable(file, sorted), 0);
    ASSERT_EQ(tdbCloseTable(file, seq), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);

    std::vector<uint32_t> blobNumbers;
    for (auto& kv : blobs) blobNumbers.push_back(kv.first);
    // The walk needs every object by number, the root table included, since a block in use that no
    // named object claims counts as leaked.
    WalkResult w = walkFile(bytes("M.TDB"), {root, sortedNo, seqNo}, blobNumbers);
    ASSERT_TRUE(w.faults.empty()) << w.faults.size() << " faults, first: " << w.faults.front();
    EXPECT_EQ(w.leaked, 0u);
    EXPECT_EQ(w.tables[seqNo], seqModel);
    for (auto& kv : blobs) EXPECT_EQ(w.blobs[kv.first], kv.second);
    EXPECT_EQ(w.tables[sortedNo].size(), model.size() + 1);
    const auto f = bytes("M.TDB");
    // The root table and the two test tables make 3, and each blob is one more.
    EXPECT_EQ(rd32(f, 4), 3u + blobs.size());  // objects
}

INSTANTIATE_TEST_SUITE_P(Sizes, TdbModel,
                         ::testing::Values(Config{1024, 3, 40000}, Config{2048, 25, 40000}, Config{4096, 25, 10000}),
                         [](const auto& info) {
                             // Gives names such as Block1024Slots3, made of letters and digits as
                             // the test framework requires.
                             return "Block" + std::to_string(info.param.blockSize) + "Slots" +
                                    std::to_string(info.param.pageSlots);
                         });

}  // namespace
