// Buffered file streams over the in-memory file manager of fakefile.h.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "fakefile.h"
#include "fstr.h"

namespace {

// Tests the buffering, positions and table of the file streams by comparing stream results with
// known bytes and counting the file calls behind them. Most tests install a fake::Scope, seed a
// file with pattern, open it through Stream and then check both the stream and the bytes in the
// fake. The Scope has to be declared before the Stream, so that the closing write still reaches
// the fake. The last test drives random operations against a plain byte vector and compares
// position and size after every step.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    // The term i >> 8 shifts each block of 256 bytes by one. Without it the bytes would repeat
    // every 256, and a read from the wrong block could pass: here index 0 gives 0 and index 256
    // gives 1.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

// Owns one open stream for the length of a test. A failed open leaves open false, and the
// destructor then closes nothing.
struct Stream {
    StreamHandle h = 0;
    bool open = false;
    Stream(const std::string& path, const char* mode) { open = fstrOpen(path.c_str(), mode, nullptr, &h) == 0; }
    ~Stream() {
        if (open) fstrClose(&h);
    }
};

TEST(FstrBuffer, BigWriteLeavesTheTailBuffered) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    Stream s("F.DAT", "w");
    ASSERT_TRUE(s.open);
    auto data = pattern(5000);
    // Counts are compared as differences, so that calls made while opening do not matter.
    int writesBefore = fake::state().counts.write;
    uint16_t put = 0;
    ASSERT_EQ(fstrWrite(&s.h, data.data(), 5000, &put), 0);
    EXPECT_EQ(put, 5000);
    EXPECT_EQ(fake::state().counts.write - writesBefore, 1);
    // 5000 bytes fill one buffer of 4096, which goes to the file; the remaining 904 stay in
    // memory. Size and position must include them, hence 5000 for both below, although the file
    // itself has only 4096.
    EXPECT_EQ(fake::file("F.DAT").size(), 4096u);
    FileStream* e = fstrEntry(s.h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bytesValid, 904);
    EXPECT_EQ(e->posInBuffer, 904);
    uint32_t size = 0, pos = 0;
    ASSERT_EQ(fstrSize(&s.h, &size), 0);
    EXPECT_EQ(size, 5000u);
    ASSERT_EQ(fstrTell(&s.h, &pos), 0);
    EXPECT_EQ(pos, 5000u);
    ASSERT_EQ(fstrFlush(&s.h, 0), 0);
    EXPECT_EQ(fake::file("F.DAT"), data);
}

TEST(FstrBuffer, ReadsCostOneFileCallPerBuffer) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("R.DAT") = pattern(10000);
    Stream s("R.DAT", "r");
    ASSERT_TRUE(s.open);
    int readsBefore = fake::state().counts.read;
    std::vector<uint8_t> got(10000);
    size_t at = 0;
    // Many small reads: one file read per 4096 bytes (plus the one that finds the end).
    while (at < got.size()) {
        uint16_t n = 0;
        ASSERT_EQ(fstrRead(&s.h, got.data() + at, 10, &n), 0);
        ASSERT_GT(n, 0);
        // Advances by the count returned, so the data stays aligned even if a read gives fewer
        // than 10 bytes. The check above keeps a zero count from looping forever.
        at += n;
    }
    EXPECT_EQ(got, pattern(10000));
    // 4096 + 4096 + 1808 = 10000, so three reads cover the file.
    EXPECT_EQ(fake::state().counts.read - readsBefore, 3);
}

TEST(FstrBuffer, SeeksInsideTheBufferCostNoFileCall) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("S.DAT") = pattern(6000);
    Stream s("S.DAT", "r");
    uint8_t b[100];
    uint16_t n = 0;
    ASSERT_EQ(fstrRead(&s.h, b, 100, &n), 0);  // buffer holds 0..4095
    // Relative cases start where the previous getc stopped. After position 4095 the stream stands
    // at 4096, and 4096 - 4000 = 96; the getc there leaves 97, and one more gives 98.
    struct Case {
        int32_t offset;
        int16_t origin;
        uint32_t expect;
    } cases[] = {{50, 0, 50}, {4095, 0, 4095}, {-4000, 1, 96}, {1, 1, 98}, {0, 0, 0}, {3000, 1, 3001}};  // getc moves one on
    for (const auto& c : cases) {
        int before = fake::state().counts.disk();
        ASSERT_EQ(fstrSeek(&s.h, c.offset, c.origin), 0);
        EXPECT_EQ(fake::state().counts.disk(), before) << c.offset << "/" << c.origin;
        uint32_t pos = 0;
        ASSERT_EQ(fstrTell(&s.h, &pos), 0);
        EXPECT_EQ(pos, c.expect);
        EXPECT_EQ(fstrGetc(&s.h), pattern(6000)[c.expect]);
        EXPECT_EQ(fake::state().counts.disk(), before);
    }
    // Outside the buffer the file moves.
    int before = fake::state().counts.disk();
    // The buffer ends at 4095, so 5000 cannot be served from it. The seek alone must already cost
    // a file call, before anything is read.
    ASSERT_EQ(fstrSeek(&s.h, 5000, 0), 0);
    EXPECT_GT(fake::state().counts.disk(), before);
    EXPECT_EQ(fstrGetc(&s.h), pattern(6000)[5000]);
}

TEST(FstrBuffer, SmallFileGetsABufferOfItsSize) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("SMALL.DAT") = pattern(100);
    Stream s("SMALL.DAT", "r");
    EXPECT_EQ(fstrEntry(s.h)->bufferSize, 100);
    std::vector<uint8_t> got(200);
    uint16_t n = 0;
    ASSERT_EQ(fstrRead(&s.h, got.data(), 200, &n), 0);
    EXPECT_EQ(n, 100);
    // At the end getc gives -1, which could also mean a failure. fstrPeekc separates the two:
    // status 0 with the value -1 is the end. Neither call moves the position from 100.
    EXPECT_EQ(fstrGetc(&s.h), -1);
    int16_t peek = 0;
    uint32_t pos = 0;
    EXPECT_EQ(fstrPeekc(&s.h, &peek), 0);
    EXPECT_EQ(peek, -1);
    ASSERT_EQ(fstrTell(&s.h, &pos), 0);
    EXPECT_EQ(pos, 100u);
}

// The ten bytes at 100..109 lie inside the file, so the end stays at 10000 and one back from it is
// 9999. Adding the buffered bytes to the file size would give 10009 instead.
TEST(FstrBuffer, SeekFromTheEndWithWrittenDataMidFile) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("MID.DAT") = pattern(10000);
    Stream s("MID.DAT", "r+");
    ASSERT_EQ(fstrSeek(&s.h, 100, 0), 0);
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint16_t n = 0;
    ASSERT_EQ(fstrWrite(&s.h, ten, 10, &n), 0);
    // The end is the file's end, not the file size plus the buffered bytes.
    ASSERT_EQ(fstrSeek(&s.h, -1, 2), 0);
    uint32_t pos = 0;
    ASSERT_EQ(fstrTell(&s.h, &pos), 0);
    EXPECT_EQ(pos, 9999u);
    EXPECT_EQ(fstrGetc(&s.h), pattern(10000)[9999]);
    // The written bytes reached the file at their place.
    ASSERT_EQ(fstrFlush(&s.h, 0), 0);
    // The size is unchanged because the bytes were overwritten in place.
    EXPECT_EQ(fake::file("MID.DAT").size(), 10000u);
    EXPECT_EQ(fake::file("MID.DAT")[100], 1);
    EXPECT_EQ(fake::file("MID.DAT")[109], 10);
}

TEST(FstrBuffer, SeekFromTheEndWithWrittenDataPastTheEnd) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("END.DAT") = pattern(50);
    Stream s("END.DAT", "r+");
    ASSERT_EQ(fstrSeek(&s.h, 40, 0), 0);
    std::vector<uint8_t> w(30, 0xAA);
    uint16_t n = 0;
    ASSERT_EQ(fstrWrite(&s.h, w.data(), 30, &n), 0);  // ends at 70 in a 50-byte buffer
    // The written data runs from 40 to 70 while the file still ends at 50. The end that counts is
    // the larger of the two, so five back from it is 65.
    ASSERT_EQ(fstrSeek(&s.h, -5, 2), 0);
    uint32_t pos = 0;
    ASSERT_EQ(fstrTell(&s.h, &pos), 0);
    EXPECT_EQ(pos, 65u);
}

// Opening for append removes one trailing byte 26 if there is one, so that new text does not land
// behind the end mark. The other cases check that a file without the mark loses nothing and that
// an empty file is accepted.
TEST(FstrOpen, AppendModeAndCtrlZ) {
    REQUIRE_MEMORY();
    struct Case {
        std::vector<uint8_t> before;
        std::vector<uint8_t> after;
    } cases[] = {
        {{'a', 'b', 26}, {'a', 'b', 'X', 'Y'}},
        {{'a', 'b'}, {'a', 'b', 'X', 'Y'}},
        {{}, {'X', 'Y'}},
    };
    for (const auto& c : cases) {
        // A Scope per case starts each one with an empty disk and zero counts.
        fake::Scope scope;
        fake::file("LOG.TXT") = c.before;
        StreamHandle h = 0;
        ASSERT_EQ(fstrOpen("LOG.TXT", "a", nullptr, &h), 0);
        uint16_t n = 0;
        ASSERT_EQ(fstrWrite(&h, "XY", 2, &n), 0);
        // "XY" may still sit in the buffer until the close writes it out.
        ASSERT_EQ(fstrClose(&h), 0);
        EXPECT_EQ(fake::file("LOG.TXT"), c.after);
    }
}

TEST(FstrOpen, FailuresFreeTheEntry) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    StreamHandle h = 0;
    EXPECT_EQ(fstrOpen("MISSING.DAT", "r", nullptr, &h), 82);
    // The fake answers 92 for this path; fstrOpen turns that into its own code for a missing
    // directory.
    EXPECT_EQ(fstrOpen("/nodir/X.DAT", "w", nullptr, &h), kFstrMissingDir);
    EXPECT_EQ(fstrOpenCount(), 0);
    // The handle names no open stream, so the status is 22 even though nothing is asked for.
    EXPECT_EQ(fstrRead(&h, nullptr, 0, nullptr), kFstrBadStream);
}

TEST(FstrTable, GrowsByTenUpToOneHundredStreams) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    std::vector<StreamHandle> hs(100);
    ASSERT_EQ(fstrOpen("T0", "w", nullptr, &hs[0]), 0);
    for (int i = 1; i < 100; ++i) {
        ASSERT_EQ(fstrOpen(("T" + std::to_string(i)).c_str(), "w", nullptr, &hs[size_t(i)]), 0) << i;
        if (i == 10) {
            // Streams 0..9 fill the first ten entries, so this eleventh open has to enlarge the
            // table.
            EXPECT_EQ(fstrTableSize(), 20);
            // The first stream stays usable across the growth.
            uint16_t n = 0;
            ASSERT_EQ(fstrWrite(&hs[0], "ok", 2, &n), 0);
        }
        // With nothing else open, numbers are handed out in rising order from 0.
        EXPECT_EQ(hs[size_t(i)], i);
    }
    StreamHandle extra = 0;
    // All of 0..99 are taken, and 100 belongs to the body parts, so one more open must fail
    // without enlarging the table.
    EXPECT_EQ(fstrOpen("EXTRA", "w", nullptr, &extra), kFstrNoSlot);
    EXPECT_EQ(fstrTableSize(), 100);
    for (auto& h : hs) ASSERT_EQ(fstrClose(&h), 0);
    // The two bytes written when the table grew were still tied to stream 0 when it closed.
    EXPECT_EQ(fake::file("T0"), (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_EQ(fstrOpenCount(), 0);
    // The file stream calls do not route: to them 100 is merely a number outside the table.
    StreamHandle bad = 100;
    EXPECT_EQ(fstrSeek(&bad, 0, 0), kFstrBadStream);
}

TEST(FstrSeek, BadOriginAndUngetcAfterAnEmptyingSeek) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("U.DAT") = pattern(9000);
    Stream s("U.DAT", "r");
    EXPECT_EQ(fstrSeek(&s.h, 0, 3), kFstrBadStream);
    // The target lies beyond the first buffer, so no buffered byte precedes the position.
    // fstrUngetc must still step back to 6999 and the next getc fetch that byte from the file.
    ASSERT_EQ(fstrSeek(&s.h, 7000, 0), 0);
    ASSERT_EQ(fstrUngetc(&s.h), 0);
    EXPECT_EQ(fstrGetc(&s.h), pattern(9000)[6999]);
}

TEST(FstrSeek, BackwardSeekRefillsWithLookBack) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("LB.DAT") = pattern(20000);
    Stream s("LB.DAT", "r");
    ASSERT_EQ(fstrSeek(&s.h, 12000, 0), 0);
    EXPECT_EQ(fstrGetc(&s.h), pattern(20000)[12000]);
    ASSERT_EQ(fstrSeek(&s.h, 10000, 0), 0);  // below the buffer: look back next time
    EXPECT_TRUE(fstrEntry(s.h)->flags & kFstrLookBack);
    EXPECT_EQ(fstrGetc(&s.h), pattern(20000)[10000]);
    FileStream* e = fstrEntry(s.h);
    // The refill starts at 10000 - 2048 = 7952, which puts position 10000 at index 2048 of the
    // buffer; the getc moves it to 2049.
    EXPECT_EQ(e->posInBuffer, 2049);  // half a buffer of earlier data kept
    // Stepping back is now free.
    int before = fake::state().counts.disk();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(fstrUngetc(&s.h), 0);
    // The position was 10001 after the getc, and 1000 steps back give 9001. That is still above
    // 7952, so no file call is needed.
    EXPECT_EQ(fstrGetc(&s.h), pattern(20000)[9001]);
    EXPECT_EQ(fake::state().counts.disk(), before);
}

// A write to the stream succeeds as long as the data fits the buffer; the error appears only when
// the buffer goes to the file. The bytes are then dropped and the dirty flag cleared, so a later
// write-out does not repeat them and the stream can be used again.
TEST(FstrWrite, FailedWriteOutIsReportedAndDropped) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    Stream s("FAIL.DAT", "w");
    std::vector<uint8_t> data = pattern(100);
    uint16_t n = 0;
    ASSERT_EQ(fstrWrite(&s.h, data.data(), 100, &n), 0);
    fake::state().failWrites = 1;
    EXPECT_EQ(fstrWriteBuffer(&s.h, 0), 1167);
    EXPECT_EQ(fstrEntry(s.h)->bytesValid, 0);
    EXPECT_FALSE(fstrEntry(s.h)->flags & kFstrDirty);
    ASSERT_EQ(fstrWrite(&s.h, data.data(), 100, &n), 0);
    // The file takes 99 of the 100 bytes and reports success, so the stream has to notice the
    // difference itself.
    fake::state().shortWriteBy = 1;
    EXPECT_EQ(fstrFlush(&s.h, 0), kFstrShortWrite);
}

TEST(FstrWrite, CommitFlushCommitsThroughTheFileManager) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    Stream s("C.DAT", "w");
    uint16_t n = 0;
    ASSERT_EQ(fstrWrite(&s.h, "abc", 3, &n), 0);
    ASSERT_EQ(fstrFlush(&s.h, 0), 0);
    EXPECT_EQ(fake::state().counts.commit, 0);
    // After a flush the handle stays open, and writing goes on at position 3.
    ASSERT_EQ(fstrWrite(&s.h, "def", 3, &n), 0);
    ASSERT_EQ(fstrFlush(&s.h, 1), 0);
    EXPECT_EQ(fake::state().counts.commit, 1);
    ASSERT_EQ(fstrWriteBuffer(&s.h, 1), 0);  // nothing buffered: commit all the same
    EXPECT_EQ(fake::state().counts.commit, 2);
    EXPECT_EQ(fake::file("C.DAT"), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST(FstrTruncate, CutsAtTheStreamPosition) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("TR.DAT") = pattern(5000);
    Stream s("TR.DAT", "r+");
    ASSERT_EQ(fstrSeek(&s.h, 300, 0), 0);
    // The seek alone sets the cut: nothing has been written yet, and the file shrinks to 300.
    ASSERT_EQ(fstrTruncate(&s.h), 0);
    EXPECT_EQ(fake::file("TR.DAT").size(), 300u);
    uint16_t n = 0;
    ASSERT_EQ(fstrWrite(&s.h, "zz", 2, &n), 0);
    // The two bytes at 300 and 301 may be only in the buffer. They must count as part of the file,
    // so the cut falls at 302.
    ASSERT_EQ(fstrTruncate(&s.h), 0);
    EXPECT_EQ(fake::file("TR.DAT").size(), 302u);
}

TEST(FstrCopy, ChunksAndShortSource) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("SRC.DAT") = pattern(4500);
    Stream src("SRC.DAT", "r");
    Stream dst("DST.DAT", "w");
    int readsBefore = fake::state().counts.read;
    ASSERT_EQ(fstrCopy(&src.h, &dst.h, 2500), 0);
    // The source buffer was filled with 4096 bytes, enough for all 2500, which leaves 1596 for the
    // next copy.
    EXPECT_EQ(fake::state().counts.read - readsBefore, 1);  // one buffer serves 1024 + 1024 + 452
    ASSERT_EQ(fstrFlush(&dst.h, 0), 0);
    // Kept in a variable because both iterators below must come from the same vector.
    const auto all = pattern(4500);
    std::vector<uint8_t> first(all.begin(), all.begin() + 2500);
    EXPECT_EQ(fake::file("DST.DAT"), first);
    // A short copy is reported but not undone: the 2000 bytes that were there reach the target,
    // which then equals the whole source.
    EXPECT_EQ(fstrCopy(&src.h, &dst.h, 2500), kFstrShortCopy);  // only 2000 left
    ASSERT_EQ(fstrFlush(&dst.h, 0), 0);
    EXPECT_EQ(fake::file("DST.DAT"), pattern(4500));
    EXPECT_EQ(fstrCopy(&src.h, &dst.h, 0), 0);
}

TEST(FstrAttach, StartsAtTheFileStart) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    fake::file("ATT.DAT") = pattern(30);
    FileNumber f = 0;
    // Mode "a+" leaves the file position at 30, so the first byte read below shows that fstrAttach
    // goes back to the start.
    ASSERT_EQ(fake::open("ATT.DAT", "a+", nullptr, &f), 0);
    StreamHandle h = 0;
    ASSERT_EQ(fstrAttach(&f, &h), 0);
    EXPECT_EQ(fstrGetc(&h), pattern(30)[0]);
    ASSERT_EQ(fstrClose(&h), 0);
}

// Stream numbers from 100 up belong to the network adapter's body parts.
int gBodyReads = 0;
// Fills the buffer with the body-part number, which lets the test see that the handle arrived
// unchanged: 103 - 100 = 3.
StatusCode bodyRead(StreamHandle* s, void* buf, uint16_t count, uint16_t* got) {
    ++gBodyReads;
    std::memset(buf, int(*s - kFstrFirstBodyPart), count);
    *got = count;
    return 0;
}
// Only the read entry is set; the null entries let the test check that a call without a function
// gives a status.
const FstrBodyPartOps kBody{bodyRead, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(FstrNumber, RoutesByNumber) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    StreamHandle body = 103;
    uint8_t b[4] = {};
    uint16_t n = 0;
    EXPECT_EQ(fstrNumRead(&body, b, 4, &n), kFstrBadStream);  // no adapter yet
    fstrSetBodyPartOps(&kBody);
    ASSERT_EQ(fstrNumRead(&body, b, 4, &n), 0);
    EXPECT_EQ(gBodyReads, 1);
    EXPECT_EQ(b[3], 3);
    EXPECT_EQ(fstrNumWrite(&body, b, 4, &n), kFstrBadStream);  // the adapter gave no writer
    // Origin 7 lies outside 0..2, which is refused with 22.
    EXPECT_EQ(fstrNumSeek(&body, 0, 7), kFstrBadStream);
    // The table is static to the module, so it has to be removed for later tests. File streams
    // below 100 work without it.
    fstrSetBodyPartOps(nullptr);
    fake::file("N.DAT") = pattern(10);
    Stream s("N.DAT", "r");
    ASSERT_EQ(fstrNumSeek(&s.h, 4, 0), 0);
    EXPECT_EQ(fstrNumGetc(&s.h), pattern(10)[4]);
    uint32_t size = 0;
    ASSERT_EQ(fstrNumSize(&s.h, &size), 0);
    EXPECT_EQ(size, 10u);
}

}  // namespace

namespace {

// Random reads, writes, seeks and truncations against a plain byte model of
// the file: the stream must always agree with it, whatever lies in its buffer.
TEST(FstrModel, RandomOperationsAgreeWithAPlainFile) {
    REQUIRE_MEMORY();
    // Fixed seeds make every run the same, and the trace below names the seed and step of a
    // failure.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        fake::Scope scope;
        uint32_t r = seed;
        auto next = [&r](uint32_t n) {
            // The low bits of such a generator repeat after short periods, so they are dropped
            // before the remainder is taken. n must not be zero.
            r = r * 1103515245u + 12345u;
            return (r >> 8) % n;
        };
        // Lengths of 0 to 8999 cover both files smaller than a buffer and files larger than one.
        std::vector<uint8_t> model = pattern(next(9000), uint8_t(seed));
        fake::file("M.DAT") = model;
        StreamHandle h = 0;
        ASSERT_EQ(fstrOpen("M.DAT", "r+", nullptr, &h), 0);
        uint32_t pos = 0;
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            switch (next(7)) {
                case 0: {  // read
                    // Up to 4999 bytes, so that some reads are longer than a whole buffer.
                    uint16_t want = uint16_t(next(5000));
                    std::vector<uint8_t> got(want);
                    uint16_t n = 0;
                    ASSERT_EQ(fstrRead(&h, got.data(), want, &n), 0);
                    size_t avail = pos < model.size() ? model.size() - pos : 0;
                    // A short count means the end of the file.
                    ASSERT_EQ(n, std::min<size_t>(want, avail));
                    ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, model.begin() + pos));
                    pos += n;
                    break;
                }
                case 1: {  // write
                    uint16_t len = uint16_t(next(6000));
                    auto data = pattern(len, uint8_t(step));
                    uint16_t n = 0;
                    ASSERT_EQ(fstrWrite(&h, data.data(), len, &n), 0);
                    ASSERT_EQ(n, len);
                    // A write past the end extends the file, while one inside it only replaces
                    // bytes.
                    if (model.size() < pos + len) model.resize(pos + len);
                    std::copy(data.begin(), data.end(), model.begin() + pos);
                    pos += len;
                    break;
                }
                case 2: {  // seek from the start
                    // The + 1 makes the end itself a possible target and keeps the divisor above
                    // zero when the file is empty.
                    uint32_t to = next(uint32_t(model.size()) + 1);
                    ASSERT_EQ(fstrSeek(&h, int32_t(to), 0), 0);
                    pos = to;
                    break;
                }
                case 3: {  // seek from the current position
                    int32_t delta = int32_t(next(4000)) - 2000;
                    // Moves that would leave the range 0..size are skipped: position 100 with
                    // delta -300 would give -200. This keeps pos within the model, which the
                    // iterators above rely on.
                    if (int64_t(pos) + delta < 0 || pos + delta > model.size()) break;
                    ASSERT_EQ(fstrSeek(&h, delta, 1), 0);
                    pos = uint32_t(int64_t(pos) + delta);
                    break;
                }
                case 4: {  // seek from the end
                    int32_t back = int32_t(next(uint32_t(model.size()) + 1));
                    ASSERT_EQ(fstrSeek(&h, -back, 2), 0);
                    pos = uint32_t(model.size() - uint32_t(back));
                    break;
                }
                case 5: {  // getc / ungetc
                    int16_t c = fstrGetc(&h);
                    if (pos < model.size()) {
                        ASSERT_EQ(c, model[pos]);
                        ++pos;
                        // About half of the bytes read are pushed back, so steps in both
                        // directions mix with the other operations.
                        if (next(2)) {
                            ASSERT_EQ(fstrUngetc(&h), 0);
                            --pos;
                        }
                    } else {
                        ASSERT_EQ(c, -1);
                    }
                    break;
                }
                case 6:
                    // Truncation comes up in a quarter of these draws only, so that the file is
                    // not cut down too often to exercise larger offsets.
                    if (next(4) == 0) {
                        ASSERT_EQ(fstrTruncate(&h), 0);
                        model.resize(pos);
                    } else {
                        ASSERT_EQ(fstrWriteBuffer(&h, 0), 0);
                    }
                    break;
            }
            // Checked after every step, including skipped moves. The size must count written bytes
            // that are still in the buffer, because the model already holds them.
            uint32_t tell = 0, size = 0;
            ASSERT_EQ(fstrTell(&h, &tell), 0);
            ASSERT_EQ(tell, pos);
            ASSERT_EQ(fstrSize(&h, &size), 0);
            ASSERT_EQ(size, model.size());
        }
        ASSERT_EQ(fstrClose(&h), 0);
        // The stored bytes can lag behind the model while the stream is open, so they are compared
        // only after the close.
        ASSERT_EQ(fake::file("M.DAT"), model);
    }
}

}  // namespace
