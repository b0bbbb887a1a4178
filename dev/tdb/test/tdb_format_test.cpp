// The file format: a new file's bytes, blob layouts, allocation, the header
// checks at open and the block cache's handling of short reads.

#include "tdb_test_util.h"

namespace {

using namespace tdbint;

class TdbFormat : public TdbDrive {
  protected:
    TdbFile file = nullptr;
    uint32_t root = 0;
    // A failed ASSERT in this helper returns from the helper alone; the calling test goes on.
    void create(const char* name, uint16_t blockSize, uint32_t maxBlocks = kTdbDefaultMaxBlocks) {
        ASSERT_EQ(tdbCreateFileEx(&file, &root, PName(name).get(), 3, 0, blockSize, 0, 0, maxBlocks), 0);
    }
    void close() {
        ASSERT_EQ(tdbCloseFile(file), 0);
        file = nullptr;
    }
    void reopen(const char* name) { ASSERT_EQ(tdbOpenFile(&file, &root, PName(name).get(), 3, 0, 0, 0), 0); }
    // Closes the file that a failed assertion left open, before the base class cleans up. It
    // relies on file being null once closed, so a test that closes without close() has to clear
    // it.
    void TearDown() override {
        if (file) tdbCloseFile(file);
        TdbDrive::TearDown();
    }
};

TEST_F(TdbFormat, NewFileMatchesTheIndependentFixture) {
    create("NEW.TDB", 2048);
    EXPECT_EQ(root, 2u);
    close();
    std::ifstream fx(std::string(OMAIL_TEST_DIR) + "/fixtures/new2048.bin", std::ios::binary);
    std::vector<uint8_t> want(std::istreambuf_iterator<char>(fx), {});
    // Four blocks of 2048 bytes: the header, one bitmap block and the root table's descriptor and
    // data block. That is why the root table is number 2.
    ASSERT_EQ(want.size(), 8192u);
    EXPECT_EQ(bytes("NEW.TDB"), want);
}

// A fixture that can't be opened gives an empty vector, not an error; the size check on the wanted
// bytes catches that.
std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream fx(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(fx), {});
}

// Byte 6 of a table's header says whether the last change came through a
// handle that allows duplicate keys, whatever it said before.  Each case
// starts from a new file, from the file the case before left, or from a file
// the fixture script made, changes the root table through a handle opened
// with or without duplicates, and must leave the fixture's bytes.
TEST_F(TdbFormat, TheDuplicatesFlagFollowsTheLastChange) {
    // The first four bytes are the key. a sorts before b, so with both in the table b is record 2,
    // the position that the delete and replace cases use.
    const std::vector<uint8_t> a = {0, 0, 0, 0x10, 'o', 'n', 'e'}, b = {0, 0, 0, 0x20, 't', 'w', 'o'};
    enum Change { kInsertA, kInsertB, kDeleteB, kReplaceB };
    struct Case {
        const char* start;  // nullptr: a new file; "": the file as the case before left it
        uint8_t duplicates;
        Change change;
        const char* want;
        uint8_t flag;
    };
    // The order of the first two cases matters, since the second goes on with the file that the
    // first left. The last case replaces b with its own bytes, so that the flag is what has to
    // change.
    const Case cases[] = {
        {nullptr, 1, kInsertA, "one_dup.bin", 1},
        {"", 0, kInsertB, "two_plain.bin", 0},
        {"one_dup.bin", 1, kInsertB, "two_dup.bin", 1},
        {"one_dup.bin", 0, kInsertB, "two_plain.bin", 0},
        {"two_dup.bin", 0, kDeleteB, "one_plain.bin", 0},
        {"two_plain.bin", 1, kReplaceB, "two_dup.bin", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(!c.start ? "new" : *c.start ? c.start : "the file before") + " -> " + c.want);
        if (!c.start) {
            create("D.TDB", 2048);
        } else {
            if (*c.start) putBytes("D.TDB", fixture(c.start));
            reopen("D.TDB");
        }
        TdbTable t = nullptr;
        ASSERT_EQ(tdbOpenTable(file, root, &t, c.duplicates), 0);
        const auto& r = c.change == kInsertA ? a : b;
        const uint16_t len = static_cast<uint16_t>(r.size());
        switch (c.change) {
            case kInsertA:
            case kInsertB: ASSERT_EQ(tdbInsertByKey(file, t, keyCompare, r.data(), len), 0); break;
            case kDeleteB: ASSERT_EQ(tdbDeleteRecord(file, t, 2), 0); break;
            case kReplaceB: ASSERT_EQ(tdbReplaceRecord(file, t, 2, r.data(), len), 0); break;
        }
        ASSERT_EQ(tdbCloseTable(file, t), 0);
        close();
        const auto got = bytes("D.TDB");
        ASSERT_EQ(got.size(), 8192u);
        // Block 2 starts at byte 4096, its block header takes 12 bytes and the flag is byte 6 of
        // the table header after it: byte 4114. Checking it apart from the whole file tells a
        // wrong flag from other differences.
        EXPECT_EQ(got[2 * 2048 + 12 + 6], c.flag);
        const auto want = fixture(c.want);
        ASSERT_EQ(want.size(), 8192u);
        EXPECT_EQ(got, want);
    }
}

TEST_F(TdbFormat, BlockZeroThroughTheCacheIsTheHeaderThenZeros) {
    create("H.TDB", 1024);
    FileRec rec;
    ASSERT_EQ(fileLoad(file, &rec), 0);
    // Filled with a value other than zero, so that the zeros found below must have come from the
    // read.
    std::vector<uint8_t> b(1024, 0xAA);
    ASSERT_EQ(blockRead(&rec, 0, b.data()), 0);
    EXPECT_EQ(rd16(b, 0), 2);
    EXPECT_EQ(rd16(b, 2), 1024);
    EXPECT_EQ(rd32(b, 4), 1u);  // the root table
    EXPECT_EQ(rd32(b, 8), 4u);  // header, one bitmap block, descriptor, data block
    EXPECT_EQ(rd16(b, 12), 1);
    EXPECT_EQ(rd32(b, 14), 2u);
    // The last header field is four bytes at offset 14, so the header ends at byte 18.
    for (size_t i = 18; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(TdbFormat, BlobSizesAroundBlockBoundariesLayOutAsChains) {
    struct Case {
        uint16_t length;
        std::vector<uint16_t> used;  // per block of the chain
    };
    // The used count includes 12 bytes of block header, and 2 more in the first block, so 2034
    // bytes fill the first block and 2036 each later one. For 32760 bytes, 16 full blocks hold
    // 2034 + 15 * 2036 = 32574; the other 186 and the header make 198.
    const Case cases[] = {
        {0, {14}},
        {1, {15}},
        {2034, {2048}},
        {2035, {2048, 13}},
        {2034 + 2036, {2048, 2048}},
        {2034 + 2036 + 1, {2048, 2048, 13}},
        {32760, {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 198}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        create("B.TDB", 2048);
        std::vector<uint8_t> data(c.length);
        // i * 7 alone repeats every 256 bytes; adding i / 251 makes the repeats differ, so a piece
        // of content in the wrong place shows.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
        uint32_t blob = 0;
        ASSERT_EQ(tdbCreateBlob(file, c.length, data.data(), &blob), 0);
        EXPECT_EQ(blob, 4u);  // after the root table's two blocks
        close();
        auto f = bytes("B.TDB");
        WalkResult w = walkFile(f, {root}, {blob});
        EXPECT_TRUE(w.faults.empty()) << w.faults.front();
        EXPECT_EQ(w.blobs[blob], data);
        // Follows the chain in the raw bytes: the next block's number is at offset 4, the used
        // count at 8 and the kind at 11, which is 3 for a blob's first block and 4 for those after
        // it. A next number of 0 ends the chain.
        uint32_t n = blob;
        for (size_t i = 0; i < c.used.size(); ++i) {
            ASSERT_NE(n, 0u);
            EXPECT_EQ(rd16(f, size_t(n) * 2048 + 8), c.used[i]) << "block " << i;
            EXPECT_EQ(f[size_t(n) * 2048 + 11], i == 0 ? 3 : 4);
            n = rd32(f, size_t(n) * 2048 + 4);
        }
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(rd32(f, 4), 2u);  // objects: the root table and the blob
        reopen("B.TDB");
        MemHandle h = nullptr;
        ASSERT_EQ(tdbReadBlob(file, blob, &h), 0);
        ASSERT_EQ(memGetHandleSize(h), c.length);
        if (c.length) {
            EXPECT_EQ(std::memcmp(memLockHandle(h), data.data(), c.length), 0);
        }
        memDisposeHandle(h);
        // The buffer is shorter than most of the contents: ten bytes at most are copied, but len
        // still reports the full length, such as 2034.
        uint8_t prefix[10] = {};
        uint16_t len = 0;
        ASSERT_EQ(tdbReadBlobInto(file, blob, sizeof prefix, &len, prefix), 0);
        EXPECT_EQ(len, c.length);
        if (c.length) {
            EXPECT_EQ(std::memcmp(prefix, data.data(), std::min<size_t>(10, c.length)), 0);
        }
        ASSERT_EQ(tdbCloseAndRemoveFile(file), 0);
        file = nullptr;
    }
}

TEST_F(TdbFormat, RewriteFreesTheSurplusAndReusesTheChain) {
    create("R.TDB", 2048);
    std::vector<uint8_t> three(5000, 'a'), one(100, 'b'), four(7000, 'c');
    uint32_t blob = 0;
    ASSERT_EQ(tdbCreateBlob(file, 5000, three.data(), &blob), 0);  // blocks 4, 5, 6
    ASSERT_EQ(tdbRewriteBlob(file, blob, 100, one.data()), 0);
    close();
    auto f = bytes("R.TDB");
    WalkResult w = walkFile(f, {root}, {blob});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
    EXPECT_EQ(w.blobs[blob], one);
    EXPECT_EQ(w.leaked, 0u);
    // Block 1 is the bitmap, with one bit per block from the lowest bit up. The mask 0x70 picks
    // blocks 4, 5 and 6, and 0x10 means that of these just block 4 is in use.
    EXPECT_EQ(f[2048] & 0x70, 0x10);  // block 4 stays, 5 and 6 are free again
    // Freeing also clears a block: 5 and 6 must hold nothing but zeros in the file.
    EXPECT_EQ(std::count(f.begin() + 5 * 2048, f.begin() + 7 * 2048, 0), 2 * 2048);
    reopen("R.TDB");
    ASSERT_EQ(tdbRewriteBlob(file, blob, 5000, three.data()), 0);  // takes 5 and 6 again
    // 7000 bytes are 2034 + 2036 + 2036 + 894, so the chain needs a fourth block. With no free one
    // left below the end, it becomes block 7 and the blocks in use rise to 8.
    ASSERT_EQ(tdbRewriteBlob(file, blob, 7000, four.data()), 0);   // reuses 4, 5, 6 and appends 7
    close();
    f = bytes("R.TDB");
    w = walkFile(f, {root}, {blob});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
    EXPECT_EQ(w.blobs[blob], four);
    EXPECT_EQ(rd32(f, 8), 8u);
    EXPECT_EQ(rd32(f, 4 * 2048 + 4), 5u);
    EXPECT_EQ(rd32(f, 5 * 2048 + 4), 6u);
    EXPECT_EQ(rd32(f, 6 * 2048 + 4), 7u);
}

TEST_F(TdbFormat, FreedBlocksComeBackLowestFirstUnlessNoReuse) {
    create("A.TDB", 2048);
    std::vector<uint8_t> data(10, 'x');
    uint32_t a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(tdbCreateBlob(file, 10, data.data(), &a), 0);
    ASSERT_EQ(tdbCreateBlob(file, 10, data.data(), &b), 0);
    // b is freed before a, so taking the block that was freed first would give b and fail the
    // check below.
    ASSERT_EQ(tdbDeleteBlob(file, b), 0);
    ASSERT_EQ(tdbDeleteBlob(file, a), 0);
    ASSERT_EQ(tdbCreateBlob(file, 10, data.data(), &c), 0);
    EXPECT_EQ(c, a);
    tdbSetNoReuse(1);
    ASSERT_EQ(tdbCreateBlob(file, 10, data.data(), &d), 0);
    // A new file has blocks 0 to 3, and the two blobs took 4 and 5, so the first block past the
    // end is 6.
    EXPECT_EQ(d, 6u);  // appended although block b is free
    // The switch names no file, so it has to be set back or it would carry over into later tests.
    tdbSetNoReuse(0);
}

TEST_F(TdbFormat, FullFileAndFreeingOutsideTheDataBlocksAreRefused) {
    create("F.TDB", 64, 16);  // one bitmap block: room for 512 blocks
    FileRec rec;
    ASSERT_EQ(fileLoad(file, &rec), 0);
    // The one bitmap block has 64 * 8 = 512 bits, so the file can grow to 512 blocks although the
    // maximum asked for is 16.
    EXPECT_EQ(capacity(rec), 512u);
    uint32_t n = 0;
    StatusCode st = 0;
    while ((st = blockAlloc(&rec, &n)) == 0) {
    }
    EXPECT_EQ(st, kTdbFull);
    EXPECT_EQ(rec.blocksInUse, 512u);
    struct Case {
        uint32_t block;
        StatusCode status;
    };
    // 512 is the first number past the end; 0 is the header and 1 the bitmap block, which are in
    // range but never data blocks.
    const Case cases[] = {{512, kTdbPastEnd}, {0xFFFFFFFF, kTdbPastEnd}, {0, kTdbBadBlock}, {1, kTdbBadBlock}};
    for (const Case& c : cases) EXPECT_EQ(blockFree(&rec, c.block), c.status) << c.block;
    ASSERT_EQ(blockFree(&rec, 300), 0);
    EXPECT_EQ(blockFree(&rec, 300), kTdbBadBlock);  // a second free of one block
    // The file was full before block 300 was freed, so 300 is the one block that can come back.
    ASSERT_EQ(blockAlloc(&rec, &n), 0);
    EXPECT_EQ(n, 300u);
    fileEncode(rec);
}

TEST_F(TdbFormat, HeaderChecksAtOpen) {
    create("V.TDB", 2048);
    close();
    auto good = bytes("V.TDB");
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> patch;
        size_t cut;  // 0: keep the length
        bool checks;
        StatusCode status;
    };
    // A header is 18 bytes, so a file cut to 17 has no whole one. One block in use can't be right,
    // as the header and the bitmap block alone make two. The second case has the same bytes as the
    // first and opens because the checks are off.
    const Case cases[] = {
        {"version 1", 0, {1, 0}, 0, true, kTdbBadVersion},
        {"version 1 unchecked", 0, {1, 0}, 0, false, 0},
        {"17 bytes", 0, {}, 17, true, kTdbMalformed},
        {"block size 100", 2, {100, 0}, 0, true, kTdbMalformed},
        {"block size 0", 2, {0, 0}, 0, true, kTdbMalformed},
        {"in use below the bitmap", 8, {1, 0, 0, 0}, 0, true, kTdbMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the good bytes again, so that one case's patch doesn't reach the next.
        auto b = good;
        std::copy(c.patch.begin(), c.patch.end(), b.begin() + c.at);
        if (c.cut) b.resize(c.cut);
        putBytes("V.TDB", b);
        tdbSetIntegrityChecks(c.checks);
        EXPECT_EQ(tdbOpenFile(&file, &root, PName("V.TDB").get(), 1, 0, 0, 0), c.status);
        if (c.status) {
            EXPECT_EQ(file, nullptr);
        }
        if (file) close();
        tdbSetIntegrityChecks(true);
        // An open that is refused after the file was found must also close it again.
        EXPECT_EQ(filOpenCount(), 0);
    }
}

TEST_F(TdbFormat, BadCreateAndOpenArguments) {
    struct Case {
        uint8_t mode, reserved;
        uint16_t blockSize;
        StatusCode status;
    };
    // The refused cases have one wrong argument each: the block size in the first three (16448 is
    // 16384 + 64), a mode for reading only in the fourth and a reserved value other than 0 in the
    // fifth.
    const Case cases[] = {{3, 0, 100, 22}, {3, 0, 0, 22}, {3, 0, 16448, 22}, {1, 0, 2048, 22}, {3, 1, 2048, 22},
                          {3, 0, 64, 0},   {7, 0, 512, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        EXPECT_EQ(tdbCreateFile(&file, &root, PName("C.TDB").get(), c.mode, c.reserved, c.blockSize, 0, 0), c.status);
        if (file) {
            ASSERT_EQ(tdbCloseAndRemoveFile(file), 0);
        }
        file = nullptr;
    }
    EXPECT_EQ(tdbOpenFile(&file, &root, PName("NONE.TDB").get(), 3, 0, 0, 0), kStatusNotFound);
    // The file is missing here too, but the mode is refused first, so the status differs from the
    // one above.
    EXPECT_EQ(tdbOpenFile(&file, &root, PName("NONE.TDB").get(), 2, 0, 0, 0), 22);
    EXPECT_EQ(filOpenCount(), 0);
}

TEST_F(TdbFormat, ASecondLargeBlockSizeIsRefused) {
    create("L1.TDB", 8192);
    EXPECT_EQ(cacheStats().largeSlots, 4);  // 24576 / 8192 = 3, at least 4
    EXPECT_EQ(scratchSize(), 8192);
    TdbFile other = nullptr;
    uint32_t r2 = 0;
    // L1.TDB is still open with 8192-byte blocks, and the large slots serve one block size at a
    // time. The blob written afterwards shows that the refusal left the first file working.
    EXPECT_EQ(tdbCreateFile(&other, &r2, PName("L2.TDB").get(), 3, 0, 4096, 0, 0), kTdbSecondLargeSize);
    EXPECT_EQ(other, nullptr);
    std::vector<uint8_t> data(20000, 'q');
    uint32_t blob = 0;
    ASSERT_EQ(tdbCreateBlob(file, 20000, data.data(), &blob), 0);
    close();
    WalkResult w = walkFile(bytes("L1.TDB"), {root}, {blob});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
    EXPECT_EQ(w.blobs[blob], data);
}

TEST_F(TdbFormat, ReadOnlyFilesRefuseChanges) {
    create("RO.TDB", 2048);
    close();
    ASSERT_EQ(tdbOpenFile(&file, &root, PName("RO.TDB").get(), 1, 0, 0, 0), 0);
    uint32_t blob = 0;
    EXPECT_EQ(tdbCreateBlob(file, 3, "abc", &blob), kTdbReadOnly);
    TdbTable t = nullptr;
    // Opening a table changes nothing, so it succeeds in a file opened for reading; the insert
    // through it is what must be refused.
    ASSERT_EQ(tdbOpenTable(file, root, &t, 0), 0);
    EXPECT_EQ(tdbInsertRecordAt(file, t, kTdbAppend, "abc", 3), kTdbReadOnly);
    EXPECT_EQ(tdbCloseTable(file, t), 0);
}

// A page whose dirty block is set aside for a read that ends short keeps
// that block: it is put back and reaches the file at the next flush.
TEST_F(TdbFormat, AShortPageReadKeepsTheDirtyBlocksItSetAside) {
    create("S.TDB", 512);  // four blocks to a page; blocks 0..4 exist
    FileRec rec;
    ASSERT_EQ(fileLoad(file, &rec), 0);
    // Makes blocks 5 to 11 count as in use without writing them, so the cache accepts block
    // numbers that the file on disk doesn't reach yet.
    rec.blocksInUse = 12;
    std::vector<uint8_t> mine(512, 0x5A), out(512);
    ASSERT_EQ(blockWrite(&rec, 9, mine.data()), 0);            // page 8..11 holds block 9 only, dirty
    // Loading the rest of the page means reading blocks that the file doesn't have. The read
    // fails, and the next one must still find block 9 with its unwritten content.
    EXPECT_EQ(blockRead(&rec, 11, out.data()), kTdbMalformed);  // past the end of the file
    ASSERT_EQ(blockRead(&rec, 9, out.data()), 0);
    EXPECT_EQ(out, mine);
    ASSERT_EQ(blockRead(&rec, 8, out.data()), 0);  // between the file's end and the held block: zeros
    EXPECT_EQ(out, std::vector<uint8_t>(512, 0));
    ASSERT_EQ(cacheFlush(&rec, false), 0);
    fileEncode(rec);
    auto f = bytes("S.TDB");
    ASSERT_GE(f.size(), 10u * 512);
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), f.begin() + 9 * 512));
}

TEST_F(TdbFormat, WrongObjectsAreRefused) {
    create("O.TDB", 2048);
    uint32_t blob = 0;
    ASSERT_EQ(tdbCreateBlob(file, 3, "abc", &blob), 0);
    TdbTable t = nullptr;
    EXPECT_EQ(tdbOpenTable(file, blob, &t, 0), kTdbBadBlock);
    EXPECT_EQ(tdbOpenTable(file, 1000, &t, 0), kTdbNotObject);
    EXPECT_EQ(tdbOpenTable(file, 1, &t, 0), kTdbBadBlock);
    MemHandle h = nullptr;
    EXPECT_EQ(tdbReadBlob(file, root, &h), kTdbNotObject);
    EXPECT_EQ(tdbRewriteBlob(file, root, 3, "xyz"), kTdbNotObject);
    EXPECT_EQ(tdbDeleteBlob(file, root), kTdbNotObject);
    tdbSetIntegrityChecks(false);
    // Unchecked reads are for tools; changes still refuse what is not a blob.
    EXPECT_EQ(tdbRewriteBlob(file, root, 3, "xyz"), kTdbNotObject);
    EXPECT_EQ(tdbDeleteBlob(file, 1), kTdbNotObject);
    tdbSetIntegrityChecks(true);
    // One byte over the longest content, 32760. The null data pointer doesn't matter, as the
    // length is refused.
    EXPECT_EQ(tdbCreateBlob(file, 32761, nullptr, &blob), kTdbTooLong);
    close();
    // The blob has number 4, after the root table's blocks 2 and 3. It and the root table must
    // have come through the refused calls undamaged.
    WalkResult w = walkFile(bytes("O.TDB"), {root}, {4});
    EXPECT_TRUE(w.faults.empty()) << w.faults.front();
}

// Enciphered files keep the layout in their deciphered bytes.
TEST_F(TdbFormat, EncipheredFilesReadBackThroughTheSameMode) {
    // The key has to be set before the file is created and stay the same until it has been read
    // back. It belongs to no single file, so it is reset at the end.
    filSetSecurityKey(0x1234ABCD);
    ASSERT_EQ(tdbCreateFile(&file, &root, PName("E.TDB").get(), 3 | kTdbModeEnciphered, 0, 2048, 0, 0), 0);
    TdbTable t = nullptr;
    ASSERT_EQ(tdbOpenTable(file, root, &t, 0), 0);
    ASSERT_EQ(tdbInsertRecordAt(file, t, kTdbAppend, "secret", 6), 0);
    ASSERT_EQ(tdbCloseTable(file, t), 0);
    close();
    auto raw = bytes("E.TDB");
    ASSERT_EQ(raw.size(), 8192u);
    // A plain file starts with the version, 2, so any other value here shows that the header is
    // enciphered as well.
    EXPECT_NE(rd16(raw, 0), 2);  // the stored bytes are scrambled
    ASSERT_EQ(tdbOpenFile(&file, &root, PName("E.TDB").get(), 1 | kTdbModeEnciphered, 0, 0, 0), 0);
    ASSERT_EQ(tdbOpenTable(file, root, &t, 0), 0);
    char buf[8] = {};
    uint16_t len = 0;
    ASSERT_EQ(tdbReadRecord(file, t, 1, sizeof buf, &len, buf), 0);
    EXPECT_EQ(std::string(buf, len), "secret");
    ASSERT_EQ(tdbCloseTable(file, t), 0);
    close();
    filSetSecurityKey(0);
}

// With every slot taken, a new page takes the least recently used slot and
// writes its page first when it is dirty.
TEST_F(TdbFormat, TheLeastRecentlyUsedPageIsWrittenBeforeItsSlotIsTaken) {
    restartWithSlots(2);
    const char* names[] = {"A.TDB", "B.TDB", "C.TDB"};
    TdbFile files[3] = {};
    FileRec recs[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tdbCreateFile(&files[i], &root, PName(names[i]).get(), 3, 0, 512, 0, 0), 0);
        ASSERT_EQ(fileLoad(files[i], &recs[i]), 0);
        // Lets block 6 be written although the new file is shorter; its page covers blocks 4 to 7.
        recs[i].blocksInUse = 8;
    }
    std::vector<uint8_t> a(512, 'a'), b(512, 'b'), out(512);
    ASSERT_EQ(blockWrite(&recs[0], 6, a.data()), 0);
    ASSERT_EQ(blockWrite(&recs[1], 6, b.data()), 0);
    EXPECT_LT(bytes("A.TDB").size(), 7u * 512);  // nothing written yet
    ASSERT_EQ(blockRead(&recs[2], 0, out.data()), 0);  // takes A's slot
    auto fa = bytes("A.TDB");
    // The file ends right after block 6: the page is written as far as its dirty block, and block
    // 7 is not added.
    ASSERT_EQ(fa.size(), 7u * 512);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), fa.begin() + 6 * 512));
    EXPECT_LT(bytes("B.TDB").size(), 7u * 512);
    for (int i = 0; i < 3; ++i) {
        fileEncode(recs[i]);
        ASSERT_EQ(tdbCloseFile(files[i]), 0);
    }
    EXPECT_EQ(bytes("B.TDB").size(), 7u * 512);
}

// The slots source is a plain function without a context argument, so each case passes its numbers
// through these globals.
uint8_t gPageSlots = 0, gLargeSlots = 0;
void configuredSlots(uint8_t* page, uint8_t* large) {
    *page = gPageSlots;
    *large = gLargeSlots;
}

TEST_F(TdbFormat, CacheSizesComeFromTheConfigurationUnlessPreset) {
    struct Case {
        uint8_t page, large;       // configured
        uint8_t presetPage, presetLarge;
        int wantPage, wantLarge;   // with 8192-byte blocks
    };
    const Case cases[] = {
        {7, 5, 0, 0, 7, 5}, {0, 0, 0, 0, 25, 4}, {101, 0, 0, 0, 25, 4}, {1, 0, 0, 0, 2, 4}, {7, 5, 16, 9, 16, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.page) << "/" << int(c.large));
        gPageSlots = c.page;
        gLargeSlots = c.large;
        tdbSetCacheSlotsSource(configuredSlots);
        // The page slots are set up by tdbInit, so the engine has to be shut down before a case's
        // numbers can count. The large slots are checked later, once a file with 8192-byte blocks
        // exists.
        ASSERT_EQ(tdbTerm(), 0);
        tdbPresetCache(c.presetPage, 0, c.presetLarge);
        ASSERT_EQ(tdbInit(), 0);
        EXPECT_EQ(cacheStats().pageSlots, c.wantPage);
        create("K.TDB", 8192);
        EXPECT_EQ(cacheStats().largeSlots, c.wantLarge);
        ASSERT_EQ(tdbCloseAndRemoveFile(file), 0);
        file = nullptr;
        tdbPresetCache(0, 0, 0);
    }
    tdbSetCacheSlotsSource(nullptr);
}

}  // namespace
