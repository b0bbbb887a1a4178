// Tables and records: positions, keys, splits, frees and sequential tables.

#include "tdb_test_util.h"

namespace {

using namespace tdbint;

// Checks the table calls in small fixed cases, on a file with 2048-byte blocks or, in one test,
// 64-byte ones. Results are read back through the engine, and in several tests also from the raw
// bytes after a flush or close, because until then changes may sit in the cache. The fixture opens
// the file before each test and closes it afterwards; a test that closes it must set the handle to
// null, or it would be closed twice.
class TdbTables : public TdbDrive {
  protected:
    TdbFile file = nullptr;
    // Number of the root table. It hides TdbDrive's root, the host directory, which the base
    // class's own methods go on using.
    uint32_t root = 0;
    void SetUp() override {
        TdbDrive::SetUp();
        ASSERT_EQ(tdbCreateFile(&file, &root, PName("T.TDB").get(), 3, 0, 2048, 0, 0), 0);
    }
    void TearDown() override {
        // Must come before the base TearDown, which stops the engine, expects that to succeed and
        // removes the directory.
        if (file) tdbCloseFile(file);
        TdbDrive::TearDown();
    }
    // Set by table(). A table's number is also the number of its first block, which gives its byte
    // offset in the file.
    uint32_t lastNumber = 0;
    TdbTable table(uint8_t flags) {
        TdbTable t = nullptr;
        EXPECT_EQ(tdbCreateTableEx(file, &t, &lastNumber, flags), 0);
        return t;
    }
    uint32_t count(TdbTable t) {
        uint32_t n = 0;
        EXPECT_EQ(tdbGetRecordCount(file, t, &n), 0);
        return n;
    }
    std::vector<uint8_t> read(TdbTable t, uint32_t p) {
        uint8_t buf[2048];
        uint16_t len = 0;
        EXPECT_EQ(tdbReadRecord(file, t, p, sizeof buf, &len, buf), 0);
        return std::vector<uint8_t>(buf, buf + len);
    }
};

TEST_F(TdbTables, PositionsOfANewTable) {
    for (uint8_t flags : {uint8_t(0), kTdbTableSequential}) {
        SCOPED_TRACE(int(flags));
        TdbTable t = table(flags);
        EXPECT_EQ(count(t), 1u);
        uint16_t len = 99;
        // A length limit of zero with no buffer asks for the length alone. The 99 shows that the
        // call really sets it to 0 for the empty record 0.
        EXPECT_EQ(tdbReadRecord(file, t, 0, 0, &len, nullptr), 0);
        EXPECT_EQ(len, 0);
        struct Case {
            int op;  // 0 read, 1 insert, 2 delete, 3 replace
            uint32_t position;
            StatusCode status;
        };
        // The table holds just record 0 here. Inserting or deleting at 0 is a bad argument,
        // positions past the last record report the end, and a replace can't take kTdbAppend.
        const Case cases[] = {
            {0, 1, kTdbPastEnd},  {1, 0, kTdbBadArgument}, {1, 2, kTdbPastEnd},         {2, 0, kTdbBadArgument},
            {2, 1, kTdbPastEnd},  {3, 1, kTdbPastEnd},     {3, kTdbAppend, kTdbBadArgument},
        };
        for (const Case& c : cases) {
            StatusCode st = c.op == 0   ? tdbReadRecord(file, t, c.position, 0, &len, nullptr)
                            : c.op == 1 ? tdbInsertRecordAt(file, t, c.position, "x", 1)
                            : c.op == 2 ? tdbDeleteRecord(file, t, c.position)
                                        : tdbReplaceRecord(file, t, c.position, "x", 1);
            EXPECT_EQ(st, c.status) << c.op << " at " << c.position;
        }
        ASSERT_EQ(tdbInsertRecordAt(file, t, kTdbAppend, "one", 3), 0);
        EXPECT_EQ(read(t, 1), std::vector<uint8_t>({'o', 'n', 'e'}));
        ASSERT_EQ(tdbInsertRecordAt(file, t, 1, "zero", 4), 0);
        EXPECT_EQ(read(t, 2), std::vector<uint8_t>({'o', 'n', 'e'}));
        ASSERT_EQ(tdbReplaceRecord(file, t, 0, "r0", 2), 0);  // record 0 may be replaced
        EXPECT_EQ(read(t, 0).size(), 2u);
        ASSERT_EQ(tdbDeleteRecord(file, t, 1), 0);
        EXPECT_EQ(count(t), 2u);
        uint16_t flagsOut = 0;
        ASSERT_EQ(tdbGetTableFlags(file, t, &flagsOut), 0);
        EXPECT_EQ(flagsOut, flags);
        ASSERT_EQ(tdbDeleteTable(file, t), 0);
    }
}

TEST_F(TdbTables, KeysDuplicatesAndFinds) {
    for (uint8_t seq : {uint8_t(0), kTdbTableSequential}) {
        SCOPED_TRACE(int(seq));
        TdbTable t = table(seq);
        for (uint32_t k : {5u, 1u, 3u}) ASSERT_EQ(tdbInsertByKey(file, t, keyCompare, makeRecord(k, k, 4).data(), 8), 0);
        // Same key as a stored record but another tag: the payload plays no part in the duplicate
        // test. Sorted, the keys 1, 3, 5 take positions 1, 2, 3, so key 3 is at 2.
        auto r = makeRecord(3, 99, 4);
        EXPECT_EQ(tdbInsertByKey(file, t, keyCompare, r.data(), 8), kTdbKeyExists);
        uint32_t pos = 0;
        ASSERT_EQ(tdbFindKeyPosition(file, t, keyCompare, r.data(), 4, &pos), 0);
        EXPECT_EQ(pos, 2u);
        auto missing = makeRecord(4, 0, 0);
        EXPECT_EQ(tdbFindKeyPosition(file, t, keyCompare, missing.data(), 4, &pos), kTdbNotFound);
        EXPECT_EQ(tdbDeleteByKey(file, t, keyCompare, missing.data(), 4), kTdbNotFound);
        uint16_t len = 0;
        ASSERT_EQ(tdbFindByKey(file, t, keyCompare, r.data(), 4, 0, &len, nullptr), 0);
        EXPECT_EQ(len, 8);
        ASSERT_EQ(tdbCloseTable(file, t), 0);
    }
}

TEST_F(TdbTables, DuplicatesGoInFrontOfTheMatch) {
    for (uint8_t seq : {uint8_t(0), kTdbTableSequential}) {
        SCOPED_TRACE(int(seq));
        TdbTable t = nullptr;
        uint32_t number = 0;
        ASSERT_EQ(tdbCreateTableEx(file, &t, &number, seq), 0);
        for (uint32_t k : {1u, 2u, 3u}) ASSERT_EQ(tdbInsertByKey(file, t, keyCompare, makeRecord(k, k, 4).data(), 8), 0);
        ASSERT_EQ(tdbCloseTable(file, t), 0);
        ASSERT_EQ(tdbOpenTable(file, number | 0x50000000u, &t, 1), 0);  // flags in the top bits are dropped
        // The table was created without duplicates, yet opening it with 1 lets the same key in.
        // The order is then record 0, key 1, key 2 with tag 77, key 2 with tag 2, key 3: five
        // records.
        ASSERT_EQ(tdbInsertByKey(file, t, keyCompare, makeRecord(2, 77, 4).data(), 8), 0);
        EXPECT_EQ(read(t, 2), makeRecord(2, 77, 4));
        EXPECT_EQ(read(t, 3), makeRecord(2, 2, 4));
        EXPECT_EQ(count(t), 5u);
        ASSERT_EQ(tdbCloseTable(file, t), 0);
    }
}

TEST_F(TdbTables, AscendingInsertsCutAtTheEndAndEmptyBlocksAreFreed) {
    // A record takes 202 bytes with its length, and record 0 takes 2. Ten make 2022 of the 2036
    // bytes after the 12-byte block header; an eleventh would need 2224.
    TdbTable t = table(0);
    // 200-byte records: ten fit in a 2048-byte block beside record 0.
    for (uint32_t k = 1; k <= 25; ++k)
        ASSERT_EQ(tdbInsertByKey(file, t, keyCompare, makeRecord(k, k, 196).data(), 200), 0);
    ASSERT_EQ(tdbFlush(file), 0);
    auto f = bytes("T.TDB");
    const size_t d = size_t(lastNumber) * 2048;
    // Descriptor entries start at byte 20 and take 6 bytes: a 4-byte block number and a 2-byte
    // record count. The counts are thus at 24, 30 and 36, and the third block number at 32.
    ASSERT_EQ(rd16(f, d + 16), 3);  // three data blocks: 10 (+ record 0), 10, 5
    EXPECT_EQ(rd16(f, d + 24), 11);
    EXPECT_EQ(rd16(f, d + 30), 10);
    EXPECT_EQ(rd16(f, d + 36), 5);
    const uint32_t third = rd32(f, d + 32);
    // Emptying the last block frees it and drops its entry.
    for (uint32_t k = 21; k <= 25; ++k) {
        auto key = makeRecord(k, 0, 0);
        ASSERT_EQ(tdbDeleteByKey(file, t, keyCompare, key.data(), 4), 0);
    }
    // Emptying the first block keeps it, with record 0.
    for (uint32_t k = 1; k <= 10; ++k) ASSERT_EQ(tdbDeleteRecord(file, t, 1), 0);
    // Record 0 and keys 11 to 20 remain. Each delete at position 1 moved the next record down to
    // it.
    EXPECT_EQ(count(t), 11u);
    ASSERT_EQ(tdbFlush(file), 0);
    f = bytes("T.TDB");
    EXPECT_EQ(rd16(f, d + 16), 2);
    EXPECT_EQ(rd16(f, d + 24), 1);
    EXPECT_EQ(rd16(f, d + 8), 8 + 12);
    EXPECT_EQ(f[2048 + third / 8] & (1 << (third % 8)), 0);  // its bit is clear
    ASSERT_EQ(tdbCloseTable(file, t), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    file = nullptr;
    WalkResult w = walkFile(bytes("T.TDB"), {root, 4}, {});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
    EXPECT_EQ(w.tables[4].size(), 11u);
}

TEST_F(TdbTables, ReplaceSplitsWhenTheNewRecordIsLonger) {
    TdbTable t = table(0);
    for (uint32_t k = 1; k <= 10; ++k)
        ASSERT_EQ(tdbInsertRecordAt(file, t, kTdbAppend, makeRecord(k, k, 196).data(), 200), 0);
    // 1504 bytes in place of 200 would bring the block from 2022 to 3326, so it has to be divided.
    auto big = makeRecord(5, 555, 1500);
    ASSERT_EQ(tdbReplaceRecord(file, t, 5, big.data(), static_cast<uint16_t>(big.size())), 0);
    EXPECT_EQ(read(t, 5), big);
    EXPECT_EQ(read(t, 6), makeRecord(6, 6, 196));
    EXPECT_EQ(count(t), 11u);
    // Records longer than a block can hold are refused before anything changes.
    std::vector<uint8_t> huge(2035, 1);
    // 2036 bytes less the 2-byte length leave 2034 for a record, so 2035 is one too many.
    EXPECT_EQ(tdbInsertRecordAt(file, t, 1, huge.data(), 2035), kTdbBadArgument);
    EXPECT_EQ(tdbReplaceRecord(file, t, 1, huge.data(), 2035), kTdbBadArgument);
    ASSERT_EQ(tdbCloseTable(file, t), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    file = nullptr;
    WalkResult w = walkFile(bytes("T.TDB"), {root, 4}, {});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
    EXPECT_EQ(w.tables[4][5], big);
}

TEST_F(TdbTables, AFullDescriptorRefusesTheSplitBeforeCuttingABlock) {
    // The fixture's file is removed first so that its name can be used again with small blocks.
    // After its first 20 bytes a 64-byte descriptor has 44 left, room for 7 entries of 6.
    ASSERT_EQ(tdbCloseAndRemoveFile(file), 0);
    ASSERT_EQ(tdbCreateFile(&file, &root, PName("T.TDB").get(), 3, 0, 64, 0, 0), 0);  // 7 entries at most
    TdbTable t = nullptr;
    uint32_t number = 0;
    ASSERT_EQ(tdbCreateTable(file, &t, &number, 0), 0);
    StatusCode st = 0;
    uint32_t k = 0;
    while (st == 0 && k < 100) {
        ++k;
        st = tdbInsertRecordAt(file, t, kTdbAppend, makeRecord(k, k, 16).data(), 20);
    }
    EXPECT_EQ(st, kTdbFull);
    // The refused try is counted in k too, so k - 1 records were stored, and record 0 brings the
    // count to k.
    EXPECT_EQ(count(t), k);  // every record reported stored is there
    ASSERT_EQ(tdbCloseTable(file, t), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    file = nullptr;
    WalkResult w = walkFile(bytes("T.TDB"), {root, number}, {});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
    // A refused split must not leave behind a block it had allocated.
    EXPECT_EQ(w.leaked, 0u);
    ASSERT_EQ(w.tables[number].size(), k);
    for (uint32_t i = 1; i < k; ++i) EXPECT_EQ(w.tables[number][i], makeRecord(i, i, 16));
}

TEST_F(TdbTables, ASequentialTableStopsAt32760Bytes) {
    TdbTable t = table(kTdbTableSequential);
    std::vector<uint8_t> rec(1000, 7);
    StatusCode st = 0;
    int stored = 0;
    while ((st = tdbInsertRecordAt(file, t, kTdbAppend, rec.data(), 1000)) == 0) ++stored;
    // After 32 records the content is 32074 bytes; one more would make 33076, past 32760.
    EXPECT_EQ(st, kTdbTooLong);
    EXPECT_EQ(stored, 32);  // 10 + 32 * 1002 bytes
    EXPECT_EQ(count(t), 33u);
    ASSERT_EQ(tdbCloseTable(file, t), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    file = nullptr;
    WalkResult w = walkFile(bytes("T.TDB"), {root, 4}, {});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
    EXPECT_EQ(w.tables[4].size(), 33u);
}

TEST_F(TdbTables, SequentialKeyOrderAndPositions) {
    TdbTable t = table(kTdbTableSequential);
    for (uint32_t k : {30u, 10u, 20u}) ASSERT_EQ(tdbInsertByKey(file, t, keyCompare, makeRecord(k, k, 2).data(), 6), 0);
    for (uint32_t k : {10u, 20u, 30u}) {
        uint32_t pos = 0;
        auto key = makeRecord(k, 0, 0);
        ASSERT_EQ(tdbFindKeyPosition(file, t, keyCompare, key.data(), 4, &pos), 0);
        // Record 0 holds position 0, so the keys 10, 20 and 30 stand at 1, 2 and 3.
        EXPECT_EQ(pos, k / 10);
    }
    ASSERT_EQ(tdbCloseTable(file, t), 0);
}

TEST_F(TdbTables, DeletingATableFreesAllItsBlocks) {
    // 41 is prime, so k * 7 % 41 gives each key from 1 to 40 once, in scattered order: 7, 14, 21,
    // 28, 35, 1 and so on. Records therefore go in between others as well as at the end.
    TdbTable t = table(0);
    for (uint32_t k = 1; k <= 40; ++k)
        ASSERT_EQ(tdbInsertByKey(file, t, keyCompare, makeRecord(k * 7 % 41, k, 196).data(), 200), 0);
    TdbTable s = table(kTdbTableSequential);
    std::vector<uint8_t> rec(900, 3);
    // Five records make 10 + 5 * 902 = 4520 bytes of content, which takes a chain of three blocks:
    // 2034, 2036 and 450 bytes.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(tdbInsertRecordAt(file, s, kTdbAppend, rec.data(), 900), 0);
    ASSERT_EQ(tdbDeleteTable(file, t), 0);
    ASSERT_EQ(tdbDeleteTable(file, s), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    file = nullptr;
    auto f = bytes("T.TDB");
    // The root table is the one object left. Walking with it alone shows blocks of the deleted
    // tables as leaked if they are still marked, and as faults if they were freed without being
    // zeroed.
    EXPECT_EQ(rd32(f, 4), 1u);
    WalkResult w = walkFile(f, {root}, {});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
    EXPECT_EQ(w.leaked, 0u);
}

}  // namespace
