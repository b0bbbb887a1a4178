// The books' files: creation sizes, generations of the public book, the
// statuses of an open, and an open failed at every step.

#include "dir_test_util.h"

using namespace dirtest;

namespace {

class DirBooks : public Books {};

// Reads a little-endian 16-bit value. The casts keep a byte of 0x80 or more from being
// sign-extended: the bytes 00 08 give 0x0800, which is 2048. The caller must make sure that at + 1
// lies inside the text.
uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}

int gMarks = 0;
// Counts the calls and reports success, leaving the word it is given alone.
StatusCode countMark(uint16_t*) {
    ++gMarks;
    return 0;
}

// Puts a name into a book's root index only (enough for lookups by name).
void indexName(TdbTable root, TdbFile file, const char* name, EntryId id) {
    DirectoryItem item;
    item.type = kDirTypeName;
    pstr(item.name, name);
    uint8_t rec[kDirRecordMax];
    uint16_t len = 0;
    ASSERT_EQ(dirPackRef(&len, &item, id, kDirKindMember, rec), 0);
    ASSERT_EQ(tdbInsertByKey(file, root, dirCompareMemberKey, rec, len), 0);
}

// Searches the root index of one open book directly. The state holds usable files only while the
// books are open.
bool inIndex(const char* name, uint8_t books) {
    PStrByte p[256];
    DirectoryEntry e;
    const dirint::State& s = dirint::st();
    TdbFile file = books == kDirBookPublic ? s.pubMain : s.privMain;
    TdbTable root = books == kDirBookPublic ? s.pubRoot : s.privRoot;
    return dirFindByName(pstr(p, name), file, root, &e) == 0;
}

}  // namespace

TEST_F(DirBooks, CreateGivesBlockSizesMaximaAndCache) {
    struct File {
        const char* name;
        uint16_t block;
        uint32_t maximum;
    };
    // With 3 parts both books are made, with 2 only the public one, as the file lists show.
    struct Case {
        uint16_t parts, size;
        std::vector<File> files;
        uint16_t cache;
    };
    // For a block size B the main file's maximum is B * 8, and the name file's is B * B / 72
    // rounded down: 2048 * 2048 / 72 is 58254. The cache is as large as the block but not below
    // 2048, so B = 1024 still gets 2048.
    const Case cases[] = {
        {3, 2048,
         {{"USER/ADDRBOOK.TDB", 2048, 16384}, {"USER/ADDRNAME.TDB", 128, 58254},
          {"SHARED/PUBDIR.T00", 2048, 16384}, {"SHARED/PUBDIR.N00", 128, 58254}},
         2048},
        {2, 1024, {{"SHARED/PUBDIR.T00", 1024, 8192}, {"SHARED/PUBDIR.N00", 128, 14563}}, 2048},
        // B * B is past 16 bits here: the maximum is computed as a u32.
        {2, 4096, {{"SHARED/PUBDIR.T00", 4096, 32768}, {"SHARED/PUBDIR.N00", 128, 233016}}, 4096},
    };
    // Both directories start empty each time, so that the public book begins again at generation
    // 00.
    for (const Case& c : cases) {
        for (const auto& f : {"USER", "SHARED"}) {
            std::filesystem::remove_all(host(f));
            std::filesystem::create_directories(host(f));
        }
        gMarks = 0;
        // The hook is in place for the create alone. A later open could otherwise add to the
        // count.
        tdbSetMarkInUse(countMark);
        ASSERT_EQ(dirCreate(c.parts, c.size), 0) << c.size;
        tdbSetMarkInUse(nullptr);
        EXPECT_EQ(gMarks, 1) << "only the public main file carries the in-use mark";
        EXPECT_EQ(dirCacheSize(), c.cache) << c.size;
        ASSERT_EQ(dirTerm(), 0);  // closes the files the create left open
        for (const File& f : c.files) {
            std::string bytes = get(f.name);
            // Makes sure that the reads at offsets 2 and 12 stay inside the text.
            ASSERT_GE(bytes.size(), 18u) << f.name;
            EXPECT_EQ(le16(bytes, 2), f.block) << f.name;
            // The header keeps the maximum as its allocation-bitmap size.
            const uint32_t bitmap = (f.maximum / 8 + f.block - 1) / f.block;
            // One bit per block, rounded up to whole blocks: 58254 / 8 is 7281 bytes, and (7281 +
            // 127) / 128 gives 57 blocks.
            EXPECT_EQ(le16(bytes, 12), bitmap) << f.name << " of " << c.size;
        }
        // Only a create with 3 parts has made the private book as well, which dirInit needs.
        if (c.parts == 3) {
            ASSERT_EQ(dirInit(), 0);
            uint16_t block = 0;
            EXPECT_EQ(dirCount(&block), 0);
            EXPECT_EQ(block, c.size);
            EXPECT_EQ(dirCacheSize(), c.cache);
            EXPECT_EQ(dirTerm(), 0);
        }
    }
}

TEST_F(DirBooks, GenerationsOfAnUpdate) {
    ASSERT_EQ(dirCreate(3, 2048), 0);
    // The open right after the create works on the new generation.
    ASSERT_EQ(dirInitForUpdate(), 0);
    EXPECT_TRUE(dirIsUpdate());
    // Generation 00 is still being worked on, so no copy was made.
    EXPECT_FALSE(hostExists("SHARED/PUBDIR.T01"));
    indexName(dirint::st().pubRoot, dirint::st().pubMain, "Ann Smith", kDirPublicBit | 5);
    ASSERT_EQ(dirTerm(), 0);
    EXPECT_FALSE(dirIsUpdate());

    // The next update starts generation 01 as a copy of 00.
    ASSERT_EQ(dirInitForUpdate(), 0);
    EXPECT_TRUE(hostExists("SHARED/PUBDIR.T01"));
    EXPECT_TRUE(hostExists("SHARED/PUBDIR.N01"));
    // Ann was written to 00 before the close, and the copy has carried her over.
    EXPECT_TRUE(inIndex("Ann Smith", kDirBookPublic));
    indexName(dirint::st().pubRoot, dirint::st().pubMain, "Bob Adams", kDirPublicBit | 6);
    // Unlike dirTerm, which left generation 00 in place above, this close takes the files of
    // generation 01 away, and Bob with them.
    ASSERT_EQ(dirCloseUpdated(), 0);
    EXPECT_FALSE(dirIsOpen());
    EXPECT_FALSE(hostExists("SHARED/PUBDIR.T01"));
    EXPECT_FALSE(hostExists("SHARED/PUBDIR.N01"));

    // Readers get the generation before the abandoned one.
    ASSERT_EQ(dirInit(), 0);
    EXPECT_FALSE(dirIsUpdate());
    EXPECT_TRUE(inIndex("Ann Smith", kDirBookPublic));
    EXPECT_FALSE(inIndex("Bob Adams", kDirBookPublic));
    EXPECT_FALSE(hostExists("SHARED/PUBDIR.T01"));
    EXPECT_EQ(dirTerm(), 0);
    // Closing books that are not open is a success, which lets other tests call dirTerm after an
    // open that failed.
    EXPECT_EQ(dirTerm(), 0);  // not open
}

// Each case must end with its status and with nothing left behind: no open state, no temporary
// file and no file handle more than before.
TEST_F(DirBooks, MissingBooks) {
    struct Case {
        const char* remove;  // null: the books are not made at all
        StatusCode status;
    };
    const Case cases[] = {
        {nullptr, kDirPrivateMissing},
        {"USER/ADDRBOOK.TDB", kDirPrivateMissing},
        {"USER/ADDRNAME.TDB", kDirPrivateMissing},
        {"SHARED/PUBDIR.T00", kDirPublicMissing},  // no generation at all
        {"SHARED/PUBDIR.N00", kDirPublicMissing},  // the only generation is broken
    };
    for (const Case& c : cases) {
        for (const auto& f : {"USER", "SHARED"}) {
            std::filesystem::remove_all(host(f));
            std::filesystem::create_directories(host(f));
        }
        if (c.remove) {
            ASSERT_EQ(dirCreate(3, 2048), 0);
            ASSERT_EQ(dirTerm(), 0);
            std::filesystem::remove(host(c.remove));
        }
        // Counted just before the open, so that only a handle leaked by dirInit can change it.
        const int files = filOpenCount();
        EXPECT_EQ(dirInit(), c.status) << (c.remove ? c.remove : "nothing");
        EXPECT_FALSE(dirIsOpen());
        EXPECT_FALSE(tempExists());
        EXPECT_EQ(filOpenCount(), files);
    }
    // Damaged files (the public ones lie in a shared directory) fail the
    // open with the tiny database's status, and nothing stays open.
    for (const char* damaged : {"USER/ADDRBOOK.TDB", "USER/ADDRNAME.TDB", "SHARED/PUBDIR.T00", "SHARED/PUBDIR.N00"}) {
        for (const auto& f : {"USER", "SHARED"}) {
            std::filesystem::remove_all(host(f));
            std::filesystem::create_directories(host(f));
        }
        ASSERT_EQ(dirCreate(3, 2048), 0);
        ASSERT_EQ(dirTerm(), 0);
        // The file exists but holds 300 bytes of "x", so the open gets past the search for files
        // and must fail on the content.
        put(damaged, std::string(300, 'x'));
        const int files = filOpenCount();
        // Which status comes back depends on the file and the check that trips, so the test asks
        // only for a failure.
        EXPECT_NE(dirInit(), 0) << damaged;
        EXPECT_FALSE(dirIsOpen());
        EXPECT_FALSE(tempExists());
        EXPECT_EQ(filOpenCount(), files);
    }
}

namespace {
StatusCode gVersionStatus = 0;
// Stands in for the search for generations: it ends the path in "00" and reports the status under
// test. The path must have at least two characters, and it is filled in even when the status is a
// failure.
StatusCode fakeVersions(char* path, const char*, bool) {
    const size_t n = std::strlen(path);
    path[n - 2] = '0';
    path[n - 1] = '0';
    return gVersionStatus;
}
}  // namespace

// One status can mean different things to the three callers. 1169 is a refused read for dirInit
// but a refused update for the other two, and 82 stops both opens but not a create.
TEST_F(DirBooks, VersionedSetStatuses) {
    ASSERT_EQ(dirCreate(3, 2048), 0);
    ASSERT_EQ(dirTerm(), 0);
    struct Case {
        StatusCode set;
        StatusCode reading, updating, creating;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {80, kDirPublicInUse, kDirPublicInUse, kDirPublicInUse},
        {82, kDirPublicMissing, kDirPublicMissing, 0},  // a create starts the first generation
        {84, kDirCousinMissing, kDirCousinMissing, kDirCousinMissing},
        {94, kDirVersionsInconsistent, kDirVersionsInconsistent, kDirVersionsInconsistent},
        {103, kDirVersionsFull, kDirVersionsFull, kDirVersionsFull},
        {1169, kDirReadRefused, kDirUpdateRefused, kDirUpdateRefused},
        {1167, 1167, 1167, 1167},  // others pass unchanged
    };
    dirSetComputeVersions(fakeVersions);
    // The results of dirTerm are ignored, since the call before it may have failed and left
    // nothing to close.
    for (const Case& c : cases) {
        gVersionStatus = c.set;
        EXPECT_EQ(dirInit(), c.reading) << c.set;
        EXPECT_EQ(dirIsOpen(), c.reading == 0);
        EXPECT_EQ(tempExists(), c.reading == 0);
        dirTerm();
        EXPECT_EQ(dirInitForUpdate(), c.updating) << c.set;
        EXPECT_EQ(dirIsOpen(), c.updating == 0);
        dirTerm();
        EXPECT_EQ(dirCreate(2, 2048), c.creating) << c.set;
        dirTerm();
    }
}

// Fails the first step of the open, then the second, and so on until an open gets through. After
// each failure the file and handle counts must equal those taken before.
TEST_F(DirBooks, FailedOpenLeavesNothing) {
    ASSERT_EQ(dirCreate(3, 2048), 0);
    ASSERT_EQ(dirTerm(), 0);
    for (bool update : {false, true}) {
        // Caches and tables settle on a first full open.
        ASSERT_EQ(update ? dirInitForUpdate() : dirInit(), 0);
        ASSERT_EQ(dirTerm(), 0);
        // The baseline is taken after one full open and close, so that what stays allocated from
        // then on is not mistaken for a leak.
        const int files = filOpenCount();
        const int handles = freeHandles();
        int step = 1;
        for (;; ++step) {
            dirSetOpenFault(step, 1167);
            StatusCode r = update ? dirInitForUpdate() : dirInit();
            // The fault is switched off at once, so the closes below run undisturbed.
            dirSetOpenFault(0, 0);
            if (r == 0) {
                // An open that succeeds must have taken fewer steps than the number set to fail.
                // Otherwise a failed step was ignored.
                EXPECT_LT(dirOpenStepsTaken(), step);
                ASSERT_EQ(dirTerm(), 0);
                break;
            }
            EXPECT_EQ(r, 1167) << "step " << step;
            EXPECT_FALSE(dirIsOpen()) << "step " << step;
            EXPECT_FALSE(tempExists()) << "step " << step;
            EXPECT_EQ(filOpenCount(), files) << "step " << step;
            EXPECT_EQ(freeHandles(), handles) << "step " << step;
            dirTerm();
            // A bound, so that an open which keeps failing cannot loop for ever.
            ASSERT_LT(step, 50);
        }
        // The loop ends at the first step number that is never reached, so 11 means ten fallible
        // steps, in both modes.
        EXPECT_EQ(step, 11) << "every fallible step was failed once";
    }
}

TEST_F(DirBooks, HeaderOptions) {
    struct Case {
        uint8_t option, privateMode, publicMode;
    };
    const Case cases[] = {{0, 0, 0}, {1, 1, 3}, {7, 2, 1}, {0, 3, 2}};
    for (const Case& c : cases) {
        dirSetOptionWord(c.option);
        dirSetBookOptions(kDirBookPrivate, c.privateMode);
        dirSetBookOptions(kDirBookPublic, c.publicMode);
        ASSERT_EQ(dirCreate(3, 2048), 0);
        ASSERT_EQ(dirTerm(), 0);
        // Forget the in-memory headers: the open reads them from the files.
        dirSetBookOptions(kDirBookPrivate | kDirBookPublic, 9);
        ASSERT_EQ(dirInit(), 0);
        for (uint8_t book : {kDirBookPrivate, kDirBookPublic}) {
            const BookHeader* h = dirBookHeader(book);
            // Bytes 0 and 2 are 1 in both books. Byte 1 holds only whether the option was nonzero,
            // so 7 is stored as 1, and byte 3 is the book's own mode.
            const uint8_t want[4] = {1, uint8_t(c.option ? 1 : 0), 1,
                                     book == kDirBookPrivate ? c.privateMode : c.publicMode};
            EXPECT_EQ(std::memcmp(h->option, want, 4), 0) << int(c.option) << " book " << int(book);
        }
        // Modes 1 and 3 sort by name, 0 and 2 do not. In the case {7, 2, 1} that makes the public
        // book the only sorted one.
        EXPECT_EQ(dirBookSortsByName(kDirBookPrivate), c.privateMode == 1 || c.privateMode == 3);
        EXPECT_EQ(dirBookSortsByName(kDirBookPublic), c.publicMode == 1 || c.publicMode == 3);
        // A second write keeps the four-byte form, which reads back.
        dirint::State& s = dirint::st();
        // Changes a copy, so the header held in memory keeps its mode while the file gets the new
        // one. The read below goes into a fresh header and so shows what the file holds.
        BookHeader h = *dirBookHeader(kDirBookPrivate);
        h.option[3] = 2;
        std::memcpy(h.name, "Rewritten", 9);
        EXPECT_EQ(dirWriteBookHeader(s.privSecond, s.privSecondRoot, &h), 0);
        BookHeader back;
        EXPECT_EQ(dirReadBookHeader(s.privSecond, s.privSecondRoot, &back), 0);
        EXPECT_EQ(back.option[3], 2);
        ASSERT_EQ(dirTerm(), 0);
    }
}

TEST_F(DirBooks, CreateWhileOpenIsRefused) {
    ASSERT_EQ(dirCreate(3, 2048), 0);
    ASSERT_EQ(dirInit(), 0);
    // The refusal must leave the open books as they are, which the two lines below check.
    EXPECT_EQ(dirCreate(3, 2048), kDirBadArgument);
    EXPECT_TRUE(dirIsOpen());
    EXPECT_EQ(dirTerm(), 0);
}
