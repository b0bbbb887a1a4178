// Write failures: the file manager fails at each write of a run of changes
// in turn; after the file is closed and opened again every record reported
// stored is there, nothing else is, and no block is in two places.

#include <algorithm>
#include <random>

#include "tdb_test_util.h"

namespace {

class TdbFault : public TdbDrive {};

// A run ends without a fault, with a failed insert or with a failed flush. In the last case failed
// stays empty, because the insert before the flush has already put its record in stored.
struct RunResult {
    bool faultSeen = false;
    std::vector<std::vector<uint8_t>> stored;  // reported stored
    std::vector<uint8_t> failed;               // the record whose change failed, if any
};

// Inserts keyed records (a few sorted-table splits, a few evictions with a
// cache of four slots), flushing every eight, until the first failure.
RunResult runInserts(TdbFile file, TdbTable table, int failAt, int count) {
    RunResult res;
    // The fixed seed gives each run the same changes, so raising failAt by one moves the failure
    // one write further along an otherwise equal run.
    std::mt19937 rng(7);
    dos::TestFaults faults;
    faults.failWriteAt = failAt;
    dos::setTestFaults(faults);
    for (int i = 0; i < count; ++i) {
        auto r = makeRecord(rng() % 5000, static_cast<uint32_t>(i), 20 + rng() % 90);
        StatusCode st = tdbInsertByKey(file, table, keyCompare, r.data(), static_cast<uint16_t>(r.size()));
        if (st) {
            res.faultSeen = true;
            res.failed = r;
            break;
        }
        res.stored.push_back(r);
        if (i % 8 == 7 && tdbFlush(file)) {
            res.faultSeen = true;
            break;
        }
    }
    return res;
}

TEST_F(TdbFault, NoStoredRecordIsLostAndNoBlockIsSharedWhateverWriteFails) {
    restartWithSlots(4);
    const PName path("F.TDB");
    int runs = 0;
    // Ends after the first run in which no insert or flush fails, when failAt lies beyond the last
    // write of the run; that run is checked like the others before the break.
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        ASSERT_LT(failAt, 3000) << "the run never finished without a fault";
        TdbFile file = nullptr;
        uint32_t root = 0, number = 0;
        ASSERT_EQ(tdbCreateFile(&file, &root, path.get(), 3, 0, 1024, 0, 0), 0);
        TdbTable table = nullptr;
        ASSERT_EQ(tdbCreateTable(file, &table, &number, 1), 0);
        ASSERT_EQ(tdbFlush(file), 0);
        RunResult res = runInserts(file, table, failAt, 160);
        // The fault goes before the close, which could run into it: had the inserts made 40
        // writes, a run with failAt 41 would report no fault and then fail at the first write of
        // the close.
        dos::setTestFaults(dos::TestFaults{});
        ASSERT_EQ(tdbCloseTable(file, table), 0);
        StatusCode closed = tdbCloseFile(file);
        ASSERT_EQ(closed, 0) << "a single failed write is tried again at close";
        ++runs;

        WalkResult w = walkFile(bytes("F.TDB"), {root, number}, {});
        ASSERT_TRUE(w.faults.empty()) << w.faults.front();
        auto present = w.tables[number];
        ASSERT_FALSE(present.empty());
        // Record 0 is in the table although runInserts never adds it. It is taken out before the
        // sort, while the list is still in table order.
        present.erase(present.begin());  // record 0
        std::sort(present.begin(), present.end());
        auto stored = res.stored;
        std::sort(stored.begin(), stored.end());
        auto withFailed = stored;
        if (!res.failed.empty()) {
            withFailed.push_back(res.failed);
            std::sort(withFailed.begin(), withFailed.end());
        }
        // A failed insert may have taken effect or not, with nothing between: after 30 stored
        // records and one failure the file holds 30 or 31. After a failed flush both lists are
        // equal and one outcome is left. A record present twice makes the sorted lists differ.
        ASSERT_TRUE(present == stored || present == withFailed)
            << present.size() << " present, " << stored.size() << " stored";

        // The file opens and reads back through the engine too.
        ASSERT_EQ(tdbOpenFile(&file, &root, path.get(), 3, 0, 0, 0), 0);
        ASSERT_EQ(tdbOpenTable(file, number, &table, 1), 0);
        uint32_t n = 0;
        ASSERT_EQ(tdbGetRecordCount(file, table, &n), 0);
        EXPECT_EQ(n, present.size() + 1);
        for (const auto& r : res.stored) {
            uint16_t len = 0;
            ASSERT_EQ(tdbFindByKey(file, table, keyCompare, r.data(), 4, 0, &len, nullptr), 0);
        }
        ASSERT_EQ(tdbCloseTable(file, table), 0);
        ASSERT_EQ(tdbCloseAndRemoveFile(file), 0);
        if (!res.faultSeen) break;
    }
    // If the fault never fired, the loop would end after one run with its other checks passing.
    EXPECT_GT(runs, 20);
}

// A write that fails while a page is evicted leaves that page in the cache:
// the change that needed the slot fails, and the page is written later.
TEST_F(TdbFault, AFailedEvictionKeepsTheVictim) {
    restartWithSlots(1);
    const PName path("E.TDB");
    TdbFile file = nullptr;
    uint32_t root = 0;
    ASSERT_EQ(tdbCreateFile(&file, &root, path.get(), 3, 0, 2048, 0, 0), 0);
    std::vector<uint8_t> a(100, 'a'), b(100, 'b');
    uint32_t blobA = 0, blobB = 0;
    ASSERT_EQ(tdbCreateBlob(file, 100, a.data(), &blobA), 0);  // dirty in the only slot
    dos::TestFaults faults;
    faults.failWriteAt = 1;
    dos::setTestFaults(faults);
    // The new blob needs the one slot, so the first blob's dirty page has to be written out before
    // it, and that is the write that fails.
    EXPECT_EQ(tdbCreateBlob(file, 100, b.data(), &blobB), kFilIoError);
    EXPECT_EQ(blobB, 0u);
    dos::setTestFaults(dos::TestFaults{});
    ASSERT_EQ(tdbCloseFile(file), 0);
    WalkResult w = walkFile(bytes("E.TDB"), {root}, {blobA});
    ASSERT_TRUE(w.faults.empty()) << w.faults.front();
    EXPECT_EQ(w.blobs[blobA], a);
}

// A file that runs out of blocks part-way through a rewrite keeps the old
// content of the blob or sequential table whole.
TEST_F(TdbFault, RunningOutOfBlocksLeavesTheOldContentWhole) {
    const PName path("S.TDB");
    TdbFile file = nullptr;
    uint32_t root = 0, number = 0;
    ASSERT_EQ(tdbCreateFileEx(&file, &root, path.get(), 3, 0, 64, 0, 0, 16), 0);  // 512 blocks
    TdbTable seq = nullptr;
    ASSERT_EQ(tdbCreateTableEx(file, &seq, &number, kTdbTableSequential), 0);
    std::vector<uint8_t> rec(40, 'r');
    for (int i = 0; i < 100; ++i) ASSERT_EQ(tdbInsertRecordAt(file, seq, kTdbAppend, rec.data(), 40), 0);
    // Fill the rest of the file with blobs.
    std::vector<uint32_t> blobs;
    std::vector<uint8_t> filler(500, 'f');
    for (;;) {
        uint32_t b = 0;
        StatusCode st = tdbCreateBlob(file, 500, filler.data(), &b);
        if (st) {
            ASSERT_EQ(st, kTdbFull);
            break;
        }
        blobs.push_back(b);
    }
    // With 64-byte blocks a blob has 50 bytes in its first block and 52 in each later one. This
    // content needs 385 blocks, while the old 500 bytes take ten and at most nine are free, or
    // another filler blob would have fitted.
    std::vector<uint8_t> big(20000, 'g');
    EXPECT_EQ(tdbRewriteBlob(file, blobs.front(), 20000, big.data()), kTdbFull);
    StatusCode st = 0;
    // The blobs may have left a few blocks over, so appends can go on for a while. They are
    // counted, and the one that fails must add no record.
    int more = 0;
    while ((st = tdbInsertRecordAt(file, seq, kTdbAppend, rec.data(), 40)) == 0) ++more;
    EXPECT_EQ(st, kTdbFull);
    uint32_t n = 0;
    ASSERT_EQ(tdbGetRecordCount(file, seq, &n), 0);
    EXPECT_EQ(n, 101u + more);
    ASSERT_EQ(tdbCloseTable(file, seq), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    WalkResult w = walkFile(bytes("S.TDB"), {root, number}, blobs);
    ASSERT_TRUE(w.faults.empty()) << w.faults.front();
    EXPECT_EQ(w.tables[number].size(), 101u + more);
    EXPECT_EQ(w.blobs[blobs.front()], filler);
}

}  // namespace

namespace {

// What the file should hold: the sorted table's records (sorted), the
// sequential table's records and the blob's content.
struct State {
    std::vector<std::vector<uint8_t>> sorted;
    // Starts with one empty record for record 0, so an index here is also a position in the table.
    // The list sorted leaves record 0 out.
    std::vector<std::vector<uint8_t>> seq{{}};
    std::vector<uint8_t> blob;
    bool operator==(const State&) const = default;
};

TEST_F(TdbFault, MixedChangesSurviveAFailureAtAnyWrite) {
    restartWithSlots(4);
    const PName path("X.TDB");
    int runs = 0;
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        ASSERT_LT(failAt, 5000) << "the run never finished without a fault";
        TdbFile file = nullptr;
        uint32_t root = 0, sortedNo = 0, seqNo = 0, blob = 0;
        ASSERT_EQ(tdbCreateFile(&file, &root, path.get(), 3, 0, 1024, 0, 0), 0);
        TdbTable sorted = nullptr, seq = nullptr;
        ASSERT_EQ(tdbCreateTable(file, &sorted, &sortedNo, 1), 0);
        ASSERT_EQ(tdbCreateTableEx(file, &seq, &seqNo, kTdbTableSequential), 0);
        ASSERT_EQ(tdbCreateBlob(file, 0, nullptr, &blob), 0);
        ASSERT_EQ(tdbFlush(file), 0);
        dos::TestFaults faults;
        faults.failWriteAt = failAt;
        dos::setTestFaults(faults);

        std::mt19937 rng(11);
        // now is the state after the last change that succeeded, ifApplied the same with the
        // current change added. When a change fails, now stays behind and the file may match
        // either; when a flush fails, the two are already equal.
        State now, ifApplied;
        bool faultSeen = false;
        for (int i = 0; i < 150 && !faultSeen; ++i) {
            ifApplied = now;
            StatusCode st = 0;
            const uint32_t what = rng() % 5;
            if (what <= 1 || now.sorted.empty()) {
                auto r = makeRecord(rng() % 3000, static_cast<uint32_t>(i), 20 + rng() % 120);
                st = tdbInsertByKey(file, sorted, keyCompare, r.data(), static_cast<uint16_t>(r.size()));
                ifApplied.sorted.push_back(r);
                std::sort(ifApplied.sorted.begin(), ifApplied.sorted.end());
            } else if (what == 2) {
                uint32_t n = 0;
                tdbGetRecordCount(file, sorted, &n);
                // The count includes record 0, which must not be deleted, so p runs from 1 to n -
                // 1. The branch above takes over while the table is empty, which keeps n at 2 or
                // more and the divisor above zero.
                const uint32_t p = 1 + rng() % (n - 1);
                std::vector<uint8_t> buf(1024);
                uint16_t len = 0;
                st = tdbReadRecord(file, sorted, p, 1024, &len, buf.data());
                if (!st) {
                    // The bytes are kept before the delete because the model is ordered by
                    // content: position p in the table need not be the same place in the model
                    // when keys are equal. If the read fails, no delete is tried and ifApplied
                    // stays equal to now.
                    std::vector<uint8_t> victim(buf.begin(), buf.begin() + len);
                    st = tdbDeleteRecord(file, sorted, p);
                    ifApplied.sorted.erase(std::find(ifApplied.sorted.begin(), ifApplied.sorted.end(), victim));
                }
            } else if (what == 3) {
                auto r = makeRecord(rng() % 100, static_cast<uint32_t>(i), rng() % 60);
                // The size counts record 0, so p is at least 1, and p equal to the size appends.
                // With record 0 alone, p can be nothing but 1.
                const uint32_t p = 1 + rng() % static_cast<uint32_t>(now.seq.size());
                st = tdbInsertRecordAt(file, seq, p, r.data(), static_cast<uint16_t>(r.size()));
                ifApplied.seq.insert(ifApplied.seq.begin() + p, r);
            } else {
                std::vector<uint8_t> content(rng() % 3000);
                for (auto& c : content) c = static_cast<uint8_t>(rng());
                st = tdbRewriteBlob(file, blob, static_cast<uint16_t>(content.size()), content.data());
                ifApplied.blob = content;
            }
            if (st) {
                faultSeen = true;
                break;
            }
            now = ifApplied;
            if (i % 6 == 5 && tdbFlush(file)) faultSeen = true;
        }
        dos::setTestFaults(dos::TestFaults{});
        ASSERT_EQ(tdbCloseTable(file, sorted), 0);
        ASSERT_EQ(tdbCloseTable(file, seq), 0);
        ASSERT_EQ(tdbCloseFile(file), 0);
        ++runs;

        WalkResult w = walkFile(bytes("X.TDB"), {root, sortedNo, seqNo}, {blob});
        ASSERT_TRUE(w.faults.empty()) << w.faults.front();
        State found;
        found.sorted.assign(w.tables[sortedNo].begin() + 1, w.tables[sortedNo].end());
        std::sort(found.sorted.begin(), found.sorted.end());
        found.seq = w.tables[seqNo];
        found.blob = w.blobs[blob];
        // The three objects are compared together, so a failed change to one must leave the other
        // two as they were, and a failed blob rewrite must leave the old bytes or the new ones,
        // not a mixture.
        ASSERT_TRUE(found == now || found == ifApplied);
        ASSERT_EQ(tdbOpenFile(&file, &root, path.get(), 3, 0, 0, 0), 0);
        ASSERT_EQ(tdbCloseAndRemoveFile(file), 0);
        if (!faultSeen) break;
    }
    EXPECT_GT(runs, 20);
}

}  // namespace
