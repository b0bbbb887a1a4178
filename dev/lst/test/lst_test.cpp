// List manager: element changes, walking, and the stream form against the
// byte images of fixtures/make_lists.py.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakefile.h"
#include "lst.h"
#include "xfer.h"

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector rather
// than an error, so a caller that needs the data has to check for that itself, as the golden test
// does.
std::vector<uint8_t> fixture(const char* name) {
    std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Owns every handle pushed into made_ and disposes each one after the test, even when an ASSERT
// has ended the body early. Register a list once and do not dispose it by hand: a freed descriptor
// is the next one handed out, so a stale handle here could name some other block.
class Lists : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_MEMORY(); }
    void TearDown() override {
        for (ListHandle l : made_) memDisposeHandle(l);
    }
    ListHandle make(int16_t type, int16_t size = 0) {
        ListHandle l = nullptr;
        EXPECT_EQ(lstCreate(type, size, 0, &l), 0);
        // Pushed even when lstCreate failed and l is still null; memDisposeHandle takes a null
        // handle as nothing to do.
        made_.push_back(l);
        return l;
    }
    // For lists that come from a call other than make, such as lstConcat, lstDuplicate or
    // readBack, so that they too are disposed at the end of the test.
    ListHandle keep(ListHandle l) {
        made_.push_back(l);
        return l;
    }
    std::vector<ListHandle> made_;
};

// Copies the block out under a lock, so the result is a snapshot that later list calls cannot
// change or move. The tests index it directly: a 13-byte header with the element size at 6, the
// largest element at 8 and the flags at 12, then the elements. A nil handle gives an empty vector.
std::vector<uint8_t> blockOf(ListHandle l) {
    auto* p = static_cast<uint8_t*>(memLockHandle(l));
    std::vector<uint8_t> v(p, p + memGetHandleSizeLong(l));
    memUnlockHandle(l);
    return v;
}

// The elements of a list of single characters (raw, size 1) as a string.
std::string chars(ListHandle l) {
    uint16_t n = 0;
    lstCount(l, &n);
    std::string s;
    for (uint16_t i = 0; i < n; ++i) {
        char c = 0;
        EXPECT_EQ(lstGet(l, i, &c), 0);
        s += c;
    }
    return s;
}

// Texts of a variable list, elements joined by '|'.
std::string texts(ListHandle l) {
    uint16_t n = 0;
    lstCount(l, &n);
    std::string s;
    for (uint16_t i = 0; i < n; ++i) {
        // Exactly `full` bytes are taken from buf, so the elements read through this helper must
        // fit in 300 bytes. Taking the length from the list keeps zero bytes inside an element.
        char buf[300] = {};
        uint16_t full = 0;
        EXPECT_EQ(lstGetEx(l, i, buf, sizeof buf, &full), 0);
        if (i) s += '|';
        s.append(buf, full);
    }
    return s;
}

uint8_t flags(ListHandle l) { return blockOf(l)[12]; }

TEST_F(Lists, NewListIsEmptyAndSorted) {
    ListHandle l = make(0);
    auto b = blockOf(l);
    ASSERT_EQ(b.size(), 13u);
    EXPECT_EQ(b[12], kLstChanged | kLstSorted);
    EXPECT_TRUE(lstIsSorted(l));
    // The nines are values the call must overwrite; an output left untouched would show up as 9.
    int16_t type = 9, size = 9;
    uint16_t count = 9;
    ASSERT_EQ(lstInfo(l, &type, &size, &count), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(count, 0);
    // A size of -1 marks variable-length elements. Only the type 7 rows pass a size of their own;
    // the other types are given 0 and must come back with the size that belongs to the type.
    struct {
        int16_t type, given, size;
    } sizes[] = {{4, 0, -1}, {8, 0, -1}, {9, 0, -1}, {16, 0, -1}, {7, 12, 12}, {7, -1, -1},
                 {-3, 0, 4}, {1, 0, 1}, {2, 0, 8}, {18, 0, 32}, {21, 0, 14}};
    for (auto s : sizes) {
        ListHandle x = make(s.type, s.given);
        ASSERT_EQ(lstInfo(x, nullptr, &size, nullptr), 0);
        EXPECT_EQ(size, s.size) << s.type;
    }
    EXPECT_FALSE(lstIsSorted(nullptr));
    // An unknown type is refused here with kLstBadIndex, while the same type 30 met in a stream
    // gives kLstBadType.
    ListHandle bad = nullptr;
    EXPECT_EQ(lstCreate(30, 0, 0, &bad), kLstBadIndex);
}

// The rows run on one list and each starts from the text the row before it left, so adding or
// moving a row changes what the later ones must expect. Index -1 means the end for an insertion
// and the last element for the other operations. A refused step returns 22 and must leave the list
// as it was.
TEST_F(Lists, InsertMoveDeleteTable) {
    enum Op { Insert, Move, Delete, Replace };
    struct Step {
        Op op;
        int32_t a, b;
        char c;
        StatusCode status;
        const char* after;
    } steps[] = {
        {Insert, -1, 0, 'a', 0, "a"},
        {Insert, 1, 0, 'b', 0, "ab"},       // at count: append
        {Insert, 0, 0, 'c', 0, "cab"},
        {Insert, 4, 0, 'x', 22, "cab"},     // count + 1
        {Insert, -2, 0, 'x', 22, "cab"},
        {Insert, -1, 0, 'd', 0, "cabd"},
        {Move, 0, -1, 0, 0, "abdc"},        // first to the end
        {Move, 3, 1, 0, 0, "acbd"},
        {Move, 1, 1, 0, 0, "acbd"},
        {Move, 0, 4, 0, 22, "acbd"},
        {Replace, -1, 0, 'z', 0, "acbz"},
        {Replace, 4, 0, 'q', 22, "acbz"},
        {Delete, 1, 0, 0, 0, "abz"},
        {Delete, -1, 0, 0, 0, "ab"},
        {Delete, 2, 0, 0, 22, "ab"},
        {Delete, 0, 0, 0, 0, "b"},
        {Delete, 0, 0, 0, 0, ""},
        {Delete, -1, 0, 0, 22, ""},
    };
    ListHandle l = make(7, 1);
    for (const auto& s : steps) {
        StatusCode st = 0;
        switch (s.op) {
            case Insert: st = lstInsert(l, s.a, &s.c, 1); break;
            // The target index counts after the element has been taken out: moving 3 to 1 in
            // "abdc" first leaves "abd", then gives "acbd". That is why 4 is refused as a target
            // in a list of four, although an insertion at 4 would append.
            case Move: st = lstMove(l, s.a, s.b); break;
            case Delete: st = lstDelete(l, s.a); break;
            case Replace: st = lstReplace(l, s.a, &s.c, 1); break;
        }
        EXPECT_EQ(st, s.status) << s.after;
        EXPECT_EQ(chars(l), s.after);
        // One byte per element after the 13-byte header, so the block must shrink as well as grow
        // exactly with the list; "cab" takes 16 bytes.
        EXPECT_EQ(blockOf(l).size(), 13u + std::strlen(s.after));
    }
}

TEST_F(Lists, VariableElementsChangeInPlace) {
    ListHandle l = make(4);
    const uint8_t one[] = {3, 'o', 'n', 'e'}, two[] = {3, 't', 'w', 'o'}, three[] = {5, 't', 'h', 'r', 'e', 'e'};
    ASSERT_EQ(lstInsertPStr(l, -1, one), 0);
    ASSERT_EQ(lstInsertPStr(l, -1, two), 0);
    ASSERT_EQ(lstInsertPStr(l, -1, three), 0);
    // The list counted as sorted while it was empty; these insertions have cleared the mark.
    EXPECT_FALSE(lstIsSorted(l));
    EXPECT_EQ(texts(l), "\3one|\3two|\5three");
    // Longer: the block grows, the neighbours stay.
    const uint8_t longer[] = {7, 'l', 'o', 'n', 'g', 'e', 'r', '!'};
    ASSERT_EQ(lstReplacePStr(l, 1, longer), 0);
    EXPECT_EQ(texts(l), "\3one|\7longer!|\5three");
    // Each element is stored as a 2-byte length, then its data, which here begins with the
    // string's own length byte: "\3one" takes 2 + 4 = 6, "\7longer!" 2 + 8 = 10 and "\5three" 2 +
    // 6 = 8.
    EXPECT_EQ(blockOf(l).size(), 13u + 6 + 10 + 8);
    // Same length: only those bytes change.
    auto before = blockOf(l);
    const uint8_t same[] = {7, 'L', 'O', 'N', 'G', 'E', 'R', '?'};
    ASSERT_EQ(lstReplacePStr(l, 1, same), 0);
    auto after = blockOf(l);
    ASSERT_EQ(before.size(), after.size());
    // Skips bytes 21 to 28, the eight data bytes of the middle element. The header, the first
    // element, the middle element's length word and the last element must be identical.
    for (size_t i = 0; i < before.size(); ++i)
        if (i < 13 + 6 + 2 || i >= 13 + 6 + 10) {
            EXPECT_EQ(before[i], after[i]) << i;
        }
    // lstGet copies only the element's data.
    uint8_t buf[16];
    // The fill shows where the copy stops: "\3one" occupies buf[0] to buf[3], so buf[4] must still
    // hold 0xEE.
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(lstGet(l, 0, buf), 0);
    EXPECT_EQ(buf[3], 'e');
    EXPECT_EQ(buf[4], 0xEE);
    // Largest element: raised by insertion (data length) and replacement (stored size).
    EXPECT_EQ(blockOf(l)[8], 10);
    ASSERT_EQ(lstMove(l, 2, 0), 0);
    EXPECT_EQ(texts(l), "\5three|\3one|\7LONGER?");
    ASSERT_EQ(lstDelete(l, 1), 0);
    EXPECT_EQ(texts(l), "\5three|\7LONGER?");
    ASSERT_EQ(lstClear(l), 0);
    EXPECT_EQ(blockOf(l).size(), 13u);
}

TEST_F(Lists, FixedElementsTakeTheirSize) {
    ListHandle l = make(7, 4);
    ASSERT_EQ(lstInsert(l, -1, "ab", 2), 0);          // padded
    ASSERT_EQ(lstInsert(l, -1, "abcdefgh", 8), 0);    // cut
    auto b = blockOf(l);
    // Fixed elements carry no length word, so two of 4 bytes make 13 + 2 * 4 = 21.
    ASSERT_EQ(b.size(), 21u);
    const uint8_t want[8] = {'a', 'b', 0, 0, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(0, std::memcmp(b.data() + 13, want, 8));
}

TEST_F(Lists, RangesOfFixedElements) {
    ListHandle l = make(7, 1);
    for (char c : std::string("abcdef")) ASSERT_EQ(lstInsert(l, -1, &c, 1), 0);
    // Elements 4 to 6 are asked for, but the last index is 5. A range that runs past the end is
    // refused whole, not cut down, while a count of 0 succeeds and changes nothing.
    EXPECT_EQ(lstDeleteRange(l, 4, 3), 22);
    EXPECT_EQ(lstDeleteRange(l, 1, 0), 0);
    ASSERT_EQ(lstDeleteRange(l, 1, 2), 0);
    EXPECT_EQ(chars(l), "adef");
    ASSERT_EQ(lstInsertRange(l, 1, 2), 0);
    // The inserted elements are zero bytes, so the expected string needs its explicit length; a
    // plain literal would end after "a".
    EXPECT_EQ(chars(l), std::string("a\0\0def", 6));
    ListHandle src = make(7, 1);
    for (char c : std::string("XYZ")) ASSERT_EQ(lstInsert(src, -1, &c, 1), 0);
    // The number of elements removed and the number put in are independent: two go out and all
    // three of src come in, so the list grows from six to seven.
    ASSERT_EQ(lstReplaceRange(l, 1, 2, src), 0);
    EXPECT_EQ(chars(l), "aXYZdef");
    ASSERT_EQ(lstReplaceRange(l, 0, 7, src), 0);
    EXPECT_EQ(chars(l), "XYZ");
    ListHandle v = make(4);
    EXPECT_EQ(lstDeleteRange(v, 0, 0), 22);  // variable lists have no ranges
}

TEST_F(Lists, DuplicateAndConcat) {
    ListHandle a = make(7, 1), b = make(7, 1);
    for (char c : std::string("ab")) ASSERT_EQ(lstInsert(a, -1, &c, 1), 0);
    for (char c : std::string("cd")) ASSERT_EQ(lstInsert(b, -1, &c, 1), 0);
    ListHandle out = nullptr;
    // With an output handle the result is a new list and both sources stay as they are; with
    // nullptr, as below, b is appended to a itself.
    ASSERT_EQ(lstConcat(a, b, &out), 0);
    keep(out);
    EXPECT_EQ(chars(out), "abcd");
    EXPECT_EQ(chars(a), "ab");
    ASSERT_EQ(lstConcat(a, b, nullptr), 0);
    EXPECT_EQ(chars(a), "abcd");
    ListHandle other = make(7, 2);
    EXPECT_EQ(lstConcat(a, other, nullptr), 22);
    ASSERT_EQ(lstSetSorted(a, true), 0);
    ListHandle copy = nullptr;
    ASSERT_EQ(lstDuplicate(&copy, a), 0);
    keep(copy);
    EXPECT_EQ(chars(copy), "abcd");
    EXPECT_EQ(flags(copy), kLstChanged | kLstSorted);
}

// Callback for lstForEach, which hands its two extra arguments through as stopAt and seen. It
// edits the element in place, and its nonzero return ends the walk and becomes the result of
// lstForEach. The counter goes up before the stop test, so the stopping element is counted and
// changed too.
StatusCode upcase(uint8_t* data, int32_t index, uint16_t length, intptr_t stopAt, intptr_t seen) {
    auto* count = reinterpret_cast<int*>(seen);
    ++*count;
    for (uint16_t i = 0; i < length; ++i) data[i] = uint8_t(std::toupper(data[i]));
    return index == stopAt ? 99 : 0;
}

TEST_F(Lists, WalkChangesBytesAndStops) {
    ListHandle l = make(7, -1);
    ASSERT_EQ(lstInsert(l, -1, "abc", 3), 0);
    ASSERT_EQ(lstInsert(l, -1, "de", 2), 0);
    ASSERT_EQ(lstInsert(l, -1, "f", 1), 0);
    int seen = 0;
    EXPECT_EQ(lstForEach(l, upcase, 1, reinterpret_cast<intptr_t>(&seen)), 99);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(texts(l), "ABC|DE|f");
    uint8_t* block = static_cast<uint8_t*>(memLockHandle(l));
    // The address is that of the element's length word, not of its data: "abc" takes 2 + 3 bytes
    // and "de" 2 + 2, so the third element starts 9 bytes after the header.
    EXPECT_EQ(lstElementAddress(block, 2), block + 13 + 5 + 4);
    EXPECT_EQ(lstElementAddress(block, 4), nullptr);
    memUnlockHandle(l);
}

TEST_F(Lists, HugeListCrossesSixtyFourKilobytes) {
    ListHandle l = make(7, 7);  // 7-byte elements straddle every 64 KB boundary sooner or later
    const int n = 12000;
    for (int i = 0; i < n; ++i) {
        // Six digits and the terminating zero fill the 7-byte element exactly, so what is read
        // back is a complete C string for atoi.
        char e[8];
        std::snprintf(e, sizeof e, "%06d", i);
        ASSERT_EQ(lstInsert(l, -1, e, 7), 0);
    }
    // The block is 13 + 12000 * 7 = 84013 bytes, more than a 16-bit size or offset can express.
    EXPECT_GT(memGetHandleSizeLong(l), 65536);
    for (int i : {0, 9362, 9363, 11999}) {  // element 9362 holds bytes 65547..65553
        char e[8] = {};
        ASSERT_EQ(lstGet(l, i, e), 0);
        EXPECT_EQ(std::atoi(e), i);
    }
    ASSERT_EQ(lstMove(l, 0, -1), 0);
    char e[8] = {};
    ASSERT_EQ(lstGet(l, -1, e), 0);
    EXPECT_EQ(std::atoi(e), 0);
    uint16_t stream = 0;
    ListHandle none = l;
    EXPECT_EQ(lstXfer(nullptr, &none, kXferWrite, &stream), 22);  // too large for the stream form
}

// ---- Stream form -------------------------------------------------------------

std::vector<uint8_t> written(ListHandle l) {
    fake::Scope scope;
    StreamHandle s = 0;
    EXPECT_EQ(fstrOpen("L.DAT", "w", nullptr, &s), 0);
    uint16_t n = 0;
    EXPECT_EQ(lstXfer(&s, &l, kXferWrite, &n), 0);
    EXPECT_EQ(fstrClose(&s), 0);
    auto bytes = fake::file("L.DAT");
    EXPECT_EQ(n, bytes.size());
    return bytes;
}

// On a failing read the count is not checked, but the handle is still returned, since a list may
// exist by then. Whatever comes back belongs to the caller, who must keep or dispose it.
ListHandle readBack(const std::vector<uint8_t>& bytes, StatusCode want = 0) {
    fake::Scope scope;
    fake::file("L.DAT") = bytes;
    StreamHandle s = 0;
    EXPECT_EQ(fstrOpen("L.DAT", "r", nullptr, &s), 0);
    ListHandle l = nullptr;
    uint16_t n = 0;
    EXPECT_EQ(lstXfer(&s, &l, kXferRead, &n), want);
    if (want == 0) {
        EXPECT_EQ(n, bytes.size());
    }
    EXPECT_EQ(fstrClose(&s), 0);
    return l;
}

TEST_F(Lists, ListStreamGoldenBytes) {
    ListHandle longs = make(0);
    for (int32_t v : {5, -1, 300}) {
        uint8_t b[4];
        lePutU32(b, uint32_t(v));
        ASSERT_EQ(lstInsert(longs, -1, b, 4), 0);
    }
    ListHandle words = make(4);
    for (const char* w : {"ab", "", "hello"}) {
        uint8_t p[256] = {uint8_t(std::strlen(w))};
        std::memcpy(p + 1, w, std::strlen(w));
        ASSERT_EQ(lstInsertPStr(words, -1, p), 0);
    }
    ListHandle rec = make(18);
    uint8_t r[32];
    std::memset(r, 0x5A, sizeof r);  // bytes the stream form does not carry
    // These four fields, 4 + 4 + 2 + 4 = 14 bytes, are what the stream carries of the 32. A filler
    // byte that got into the stream would break the match with the golden file.
    lePutU32(r, 0x11111111);
    lePutU32(r + 8, 0x22222222);
    lePutU16(r + 26, 0x3333);
    lePutU32(r + 28, 0x44444444);
    ASSERT_EQ(lstInsert(rec, -1, r, 32), 0);
    ListHandle raw = make(7, 3);
    ASSERT_EQ(lstInsert(raw, -1, "abc", 3), 0);
    ASSERT_EQ(lstInsert(raw, -1, "xyz", 3), 0);

    struct Case {
        const char* file;
        ListHandle list;
    } cases[] = {{"list_longs.bin", longs}, {"list_texts.bin", words}, {"list_rec18.bin", rec}, {"list_raw.bin", raw}};
    for (const auto& c : cases) {
        auto golden = fixture(c.file);
        ASSERT_FALSE(golden.empty()) << c.file;
        EXPECT_EQ(written(c.list), golden) << c.file;
        uint16_t counted = 0;
        ListHandle l = c.list;
        // Without a stream the call only counts, and it must arrive at the same size as a real
        // write.
        ASSERT_EQ(lstXfer(nullptr, &l, kXferWrite, &counted), 0);
        EXPECT_EQ(counted, golden.size()) << c.file;
        ListHandle back = keep(readBack(golden));
        ASSERT_NE(back, nullptr);
        // This list cannot come back byte for byte, because the 0x5A filler is lost and read as
        // zero. The others are compared as whole blocks, header and flags included.
        if (c.list == rec) {
            auto b = blockOf(back);
            ASSERT_EQ(b.size(), 45u);
            EXPECT_EQ(leGetU16(b.data() + 6), 32);   // memory element size again
            EXPECT_EQ(leGetU16(b.data() + 8), 32);   // largest: the memory size
            EXPECT_EQ(leGetU32(b.data() + 13 + 8), 0x22222222u);
            EXPECT_EQ(leGetU32(b.data() + 13 + 28), 0x44444444u);
            EXPECT_EQ(b[13 + 4], 0);  // not carried: zero
        } else {
            EXPECT_EQ(blockOf(back), blockOf(c.list)) << c.file;
        }
    }
    // A nil list has a stream form of its own and reads back as nil with status 0, so a null
    // result from readBack is not in itself a failure.
    ListHandle nil = nullptr;
    EXPECT_EQ(written(nil), fixture("list_nil.bin"));
    EXPECT_EQ(readBack(fixture("list_nil.bin")), nullptr);
}

TEST_F(Lists, DamagedListStreamsFailCleanly) {
    auto texts = fixture("list_texts.bin");
    auto longs = fixture("list_longs.bin");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // Offset and replacement bytes for the damage; with an empty patch the stream itself is
        // cut short. For example, 0x15 at offset 0 claims a 21-byte block, while three longs need
        // 13 + 3 * 4 = 25. The patch must lie inside the stream, as the indexing below is
        // unchecked.
        size_t at;
        std::vector<uint8_t> patch;
        StatusCode status;
    } cases[] = {
        {"element longer than the block", texts, 15, {0x40, 0x00}, kLstDamaged},
        {"element length claims 64 KB", texts, 15, {0xFF, 0xFF}, kLstDamaged},
        {"pstr longer than its element", texts, 17, {0x09}, kLstDamaged},
        {"block shorter than its elements", longs, 0, {0x15, 0x00}, kLstDamaged},
        {"count larger than the block", longs, 4, {0x30, 0x00}, kLstDamaged},
        {"block below a header", longs, 0, {0x05, 0x00}, kLstDamaged},
        {"element type 30", longs, 6, {0x1E, 0x00}, kLstBadType},
        {"stream ends inside an element", std::vector<uint8_t>(longs.begin(), longs.end() - 2), 0, {}, kXferShortRead},
    };
    for (auto& c : cases) {
        auto bytes = c.bytes;
        for (size_t i = 0; i < c.patch.size(); ++i) bytes[c.at + i] = c.patch[i];
        SCOPED_TRACE(c.what);
        ListHandle l = readBack(bytes, c.status);
        if (l) memDisposeHandle(l);  // a list made before the failure is the caller's
    }
}

TEST_F(Lists, ConvertElementsVisitsEveryElement) {
    // Static because the lambda must convert to a plain function pointer and so cannot capture
    // locals; ops is static as well, so it outlives the test body.
    static int seen = 0;
    static LstValueOps ops = *lstDefaultValueOps();
    ops.decimalElementTest = [](int16_t type, uint8_t* element, int16_t) -> int16_t {
        ++seen;
        // Flipping a byte shows that the callback works on the list's own data: the second
        // element's first byte, at 13 + 14, turns from 0 to 0xFF. The return value is 0 only when
        // the type passed in is 21.
        element[0] ^= 0xFF;
        return int16_t(type - 21);
    };
    lstSetValueOps(&ops);
    ListHandle l = make(21);
    uint8_t d[14] = {};
    ASSERT_EQ(lstInsert(l, -1, d, 14), 0);
    ASSERT_EQ(lstInsert(l, -1, d, 14), 0);
    ASSERT_EQ(lstConvertElements(1, l), 0);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(blockOf(l)[13 + 14], 0xFF);
    lstSetValueOps(nullptr);
}

}  // namespace

namespace {

// Random element changes on a variable list against a vector of strings,
// with a trip through the stream form at the end of every round.
TEST_F(Lists, RandomChangesAgreeWithAVector) {
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        uint32_t r = seed;
        auto next = [&r](uint32_t n) {
            // A linear congruential step with fixed seeds, so a failing seed and step can be
            // replayed. The low bits of such a generator repeat quickly, hence the shift. n must
            // not be 0, which is why the cases below leave early on an empty list.
            r = r * 1103515245u + 12345u;
            return (r >> 8) % n;
        };
        ListHandle l = make(7, -1);
        std::vector<std::string> model;
        // 300 steps of at most 2 + 39 bytes each stay near 12 KB, well within what the stream form
        // can hold.
        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            std::string text(next(40), char('a' + step % 26));
            int32_t n = int32_t(model.size());
            switch (next(4)) {
                case 0: {
                    // One more than the count, so that appending at index n is drawn too.
                    int32_t at = int32_t(next(uint32_t(n) + 1));
                    ASSERT_EQ(lstInsert(l, at, text.data(), uint16_t(text.size())), 0);
                    model.insert(model.begin() + at, text);
                    break;
                }
                case 1:
                    if (n == 0) break;
                    {
                        int32_t at = int32_t(next(uint32_t(n)));
                        ASSERT_EQ(lstReplace(l, at, text.data(), uint16_t(text.size())), 0);
                        model[size_t(at)] = text;
                    }
                    break;
                case 2:
                    if (n == 0) break;
                    {
                        int32_t at = int32_t(next(uint32_t(n)));
                        ASSERT_EQ(lstDelete(l, at), 0);
                        model.erase(model.begin() + at);
                    }
                    break;
                case 3:
                    if (n == 0) break;
                    {
                        // `to` is below n, so it is still a valid insertion point once the model
                        // has lost one element; erasing first and then inserting mirrors how
                        // lstMove counts its target.
                        int32_t from = int32_t(next(uint32_t(n))), to = int32_t(next(uint32_t(n)));
                        ASSERT_EQ(lstMove(l, from, to), 0);
                        std::string moved = model[size_t(from)];
                        model.erase(model.begin() + from);
                        model.insert(model.begin() + to, moved);
                    }
                    break;
            }
        }
        std::string want;
        for (size_t i = 0; i < model.size(); ++i) want += (i ? "|" : "") + model[i];
        EXPECT_EQ(texts(l), want);
        ListHandle back = keep(readBack(written(l)));
        EXPECT_EQ(texts(back), want);
        // Each text repeats a single letter, so many differ only in length and the sort must put
        // the shorter one first, as std::sort does. Equal texts look the same, so their order
        // among themselves does not matter.
        ASSERT_EQ(lstSort(l, kLstAscending), 0);
        std::sort(model.begin(), model.end());
        want.clear();
        for (size_t i = 0; i < model.size(); ++i) want += (i ? "|" : "") + model[i];
        EXPECT_EQ(texts(l), want);
    }
}

}  // namespace
