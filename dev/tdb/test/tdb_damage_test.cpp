// Damaged files: bytes changed at random in a file with tables and blobs.
// Every operation must answer with a status, never read or write outside
// its buffers, and never free a block outside the data blocks.

#include <random>

#include "tdb_test_util.h"

namespace {

class TdbDamage : public TdbDrive {};

TEST_F(TdbDamage, RandomDamageGivesStatusesNotCrashes) {
    const PName path("D.TDB");
    TdbFile file = nullptr;
    uint32_t root = 0, seqNo = 0, blob = 0;
    ASSERT_EQ(tdbCreateFile(&file, &root, path.get(), 3, 0, 512, 0, 0), 0);
    TdbTable sorted = nullptr, seq = nullptr;
    ASSERT_EQ(tdbOpenTable(file, root, &sorted, 1), 0);
    ASSERT_EQ(tdbCreateTableEx(file, &seq, &seqNo, kTdbTableSequential), 0);
    for (uint32_t k = 0; k < 120; ++k) {
        auto r = makeRecord(k * 37 % 1000, k, 10 + k % 30);
        ASSERT_EQ(tdbInsertByKey(file, sorted, keyCompare, r.data(), static_cast<uint16_t>(r.size())), 0);
        ASSERT_EQ(tdbInsertRecordAt(file, seq, kTdbAppend, r.data(), static_cast<uint16_t>(r.size())), 0);
    }
    std::vector<uint8_t> content(3000, 'z');
    ASSERT_EQ(tdbCreateBlob(file, 3000, content.data(), &blob), 0);
    ASSERT_EQ(tdbCloseTable(file, sorted), 0);
    ASSERT_EQ(tdbCloseTable(file, seq), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    const auto good = bytes("D.TDB");

    std::mt19937 rng(5);
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        auto b = good;
        const int changes = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < changes; ++i) {
            // Mostly in block heads and descriptors, where the counts are.
            size_t block = rng() % (b.size() / 512);
            size_t at = block * 512 + (rng() % 3 ? rng() % 40 : rng() % 512);
            b[at] = static_cast<uint8_t>(rng() % 3 ? rng() : b[at] ^ 0x01);
        }
        if (round % 50 == 0) b.resize(b.size() - 1 - rng() % 700);
        putBytes("D.TDB", b);
        tdbSetIntegrityChecks(round % 5 != 4);
        if (tdbOpenFile(&file, &root, path.get(), 3, 0, 0, 0)) continue;
        ++opened;
        TdbTable t = nullptr;
        for (uint32_t number : {root, seqNo}) {
            if (tdbOpenTable(file, number, &t, 1)) continue;
            uint32_t n = 0;
            tdbGetRecordCount(file, t, &n);
            uint8_t buf[600];
            uint16_t len = 0;
            for (uint32_t p = 0; p < n && p < 200; ++p) tdbReadRecord(file, t, p, sizeof buf, &len, buf);
            for (uint32_t k = 0; k < 1000; k += 97) {
                auto key = makeRecord(k, 0, 0);
                tdbFindByKey(file, t, keyCompare, key.data(), 4, sizeof buf, &len, buf);
                tdbDeleteByKey(file, t, keyCompare, key.data(), 4);
            }
            auto r = makeRecord(500, 1, 20);
            tdbInsertByKey(file, t, keyCompare, r.data(), static_cast<uint16_t>(r.size()));
            tdbInsertRecordAt(file, t, 1, r.data(), static_cast<uint16_t>(r.size()));
            tdbReplaceRecord(file, t, 2, r.data(), static_cast<uint16_t>(r.size()));
            tdbDeleteRecord(file, t, 1);
            tdbCloseTable(file, t);
        }
        MemHandle h = nullptr;
        if (tdbReadBlob(file, blob, &h) == 0) memDisposeHandle(h);
        tdbRewriteBlob(file, blob, 100, content.data());
        tdbDeleteBlob(file, blob);
        if (tdbOpenTable(file, root, &t, 0) == 0) tdbDeleteTable(file, t);
        tdbCloseFile(file);
        file = nullptr;
        // Whatever was done, the header block was never handed out or freed
        // as a data block: past its 18 bytes it is as it was, or zeros when
        // the header was written again.
        auto after = bytes("D.TDB");
        ASSERT_GE(after.size(), 512u);
        ASSERT_GE(b.size(), 512u);
        const bool same = std::equal(after.begin() + 18, after.begin() + 512, b.begin() + 18);
        const bool zeros = std::all_of(after.begin() + 18, after.begin() + 512, [](uint8_t v) { return v == 0; });
        EXPECT_TRUE(same || zeros) << round;
    }
    EXPECT_GT(opened, 100);
}

// A table that holds only record 0 by its descriptor, whose first index
// entry counts no record and whose first block is empty: an insert finds no
// record 0 to put the record after and says the block is malformed.
TEST_F(TdbDamage, InsertIntoAFirstBlockWithoutRecordZero) {
    const PName path("Z.TDB");
    TdbFile file = nullptr;
    uint32_t root = 0;
    ASSERT_EQ(tdbCreateFile(&file, &root, path.get(), 3, 0, 512, 0, 0), 0);
    ASSERT_EQ(tdbCloseFile(file), 0);
    auto b = bytes("Z.TDB");
    ASSERT_EQ(rd32(b, 512 * root + 12), 1u);  // record 0 alone
    ASSERT_EQ(rd16(b, 512 * root + 24), 1u);  // in the first entry
    const uint32_t first = rd32(b, 512 * root + 20);
    ASSERT_EQ(rd16(b, 512 * first + 8), 2u);  // its length word
    b[512 * root + 24] = 0;
    b[512 * first + 8] = 0;
    putBytes("Z.TDB", b);
    ASSERT_EQ(tdbOpenFile(&file, &root, path.get(), 3, 0, 0, 0), 0);
    TdbTable t = nullptr;
    ASSERT_EQ(tdbOpenTable(file, root, &t, 1), 0);
    auto r = makeRecord(7, 1, 8);
    EXPECT_EQ(tdbInsertByKey(file, t, keyCompare, r.data(), static_cast<uint16_t>(r.size())), kTdbEmptyBlock);
    tdbCloseTable(file, t);
    tdbCloseFile(file);
}

}  // namespace
