// Field transfer against the byte images of fixtures/make_fields.py.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakefile.h"
#include "xfer.h"

namespace {

// Checks the transfer operations by moving one sample record through the file, numbered-stream and
// cursor paths, comparing the bytes with stored images and reading them back. The record routines
// name the fields in one fixed order for both directions, and that order is what ties them to the
// image. Further tests cover counting with a null stream, short transfers, cursor overruns,
// big-endian values and handles. Tests that open streams or make handles start with
// REQUIRE_MEMORY, and those working on fake files also hold a fake::Scope.
std::vector<uint8_t> fixture(const char* name) {
    std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The record of the fixture, in memory.
struct Record {
    uint16_t a = 0;
    uint32_t b = 0;
    uint64_t c = 0;
    int16_t d = 0;
    int32_t e = 0;
    uint8_t bytes[5] = {};
    // The length byte plus up to 255 characters gives 256, the space a PStr read may fill.
    uint8_t name[256] = {};
    // Stays at length 0 and so takes a single byte in the image.
    uint8_t empty[256] = {};
};

Record sample() {
    Record r;
    // The bytes within each of the first three values differ, so a swapped byte or half shows up:
    // 0x1234 must appear as 34 12.
    r.a = 0x1234;
    r.b = 0xDEADBEEF;
    r.c = 0x0102030405060708ull;
    // The negative values go through the signed overloads; -2 is stored as FE FF.
    r.d = -2;
    r.e = -100000;
    std::memcpy(r.bytes, "ABCDE", 5);
    // The length is set by hand, and the text is copied without its NUL because a PStr does not
    // use one.
    r.name[0] = 5;
    std::memcpy(r.name + 1, "hello", 5);
    return r;
}

void expectSame(const Record& x, const Record& y) {
    EXPECT_EQ(x.a, y.a);
    EXPECT_EQ(x.b, y.b);
    EXPECT_EQ(x.c, y.c);
    EXPECT_EQ(x.d, y.d);
    EXPECT_EQ(x.e, y.e);
    EXPECT_EQ(0, std::memcmp(x.bytes, y.bytes, 5));
    // Only the length byte and the text are compared, since whatever lies behind the text in the
    // array is never transferred.
    EXPECT_EQ(0, std::memcmp(x.name, y.name, size_t(y.name[0]) + 1));
    EXPECT_EQ(x.empty[0], 0);
}

// One routine for both directions, as the system's record codecs are written.
StatusCode xferRecordFile(StreamHandle* s, Record* r, int16_t dir, uint32_t* total) {
    uint16_t n = 0;
    StatusCode st = 0;
    *total = 0;
    // The transfer is the argument of add, so it has finished and set n before the body adds n to
    // the total.
    auto add = [&](StatusCode got) {
        *total += n;
        // The first failure is kept, but later fields are still moved and counted. The stream and
        // cursor versions below stop at the first failure instead.
        if (st == 0) st = got;
    };
    add(xferFile16(s, &r->a, dir, &n));
    add(xferFile32(s, &r->b, dir, &n));
    add(xferFile64(s, &r->c, dir, &n));
    add(xferFile16(s, &r->d, dir, &n));
    add(xferFile32(s, &r->e, dir, &n));
    add(xferFileBytes(s, r->bytes, 5, dir, &n));
    add(xferFilePstr(s, r->name, dir, &n));
    add(xferFilePstr(s, r->empty, dir, &n));
    return st;
}

StatusCode xferRecordStream(StreamHandle* s, Record* r, int16_t dir) {
    uint16_t n = 0;
    StatusCode st = xferStream16(s, &r->a, dir, &n);
    if (st == 0) st = xferStream32(s, &r->b, dir, &n);
    if (st == 0) st = xferStream64(s, &r->c, dir, &n);
    if (st == 0) st = xferStream16(s, &r->d, dir, &n);
    if (st == 0) st = xferStream32(s, &r->e, dir, &n);
    // Goes through xferStreamChars here, while the file version uses the plain byte run; both must
    // give the same five bytes.
    if (st == 0) st = xferStreamChars(s, r->bytes, 5, dir, &n);
    if (st == 0) st = xferStreamPstr(s, r->name, dir, &n);
    if (st == 0) st = xferStreamPstr(s, r->empty, dir, &n);
    return st;
}

StatusCode xferRecordMem(XferCursor* c, Record* r, int16_t dir) {
    StatusCode st = xferMem16(c, &r->a, dir);
    if (st == 0) st = xferMem32(c, &r->b, dir);
    if (st == 0) st = xferMem64(c, &r->c, dir);
    if (st == 0) st = xferMem16(c, &r->d, dir);
    if (st == 0) st = xferMem32(c, &r->e, dir);
    if (st == 0) st = xferMemBytes(c, r->bytes, 5, dir);
    if (st == 0) st = xferMemPstr(c, r->name, dir);
    if (st == 0) st = xferMemPstr(c, r->empty, dir);
    return st;
}

TEST(XferFields, FileStreamMatchesTheFixtureBothWays) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    const auto expected = fixture("fields_le.bin");
    // A fixture that cannot be opened comes back as an empty vector, so this check also catches a
    // missing file. The size is 2 + 4 + 8 + 2 + 4 + 5 for the fixed fields, 6 for the name and 1
    // for the empty string.
    ASSERT_EQ(expected.size(), 32u);
    Record r = sample();
    uint32_t total = 0;
    // The count has to be taken in the write direction. A null read counts only the length byte of
    // a PStr, so the name would add 1 instead of 6 and the total would be 27.
    ASSERT_EQ(xferRecordFile(nullptr, &r, kXferWrite, &total), 0);  // counting only
    EXPECT_EQ(total, expected.size());
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("REC.DAT", "w", nullptr, &s), 0);
    ASSERT_EQ(xferRecordFile(&s, &r, kXferWrite, &total), 0);
    EXPECT_EQ(total, expected.size());
    // The stream is buffered, so it is closed before the file's content is compared.
    ASSERT_EQ(fstrClose(&s), 0);
    EXPECT_EQ(fake::file("REC.DAT"), expected);

    // The read starts from the fixture and not from the file just written, so an error made the
    // same way in both directions cannot cancel out.
    fake::file("IN.DAT") = expected;
    ASSERT_EQ(fstrOpen("IN.DAT", "r", nullptr, &s), 0);
    Record back;
    ASSERT_EQ(xferRecordFile(&s, &back, kXferRead, &total), 0);
    expectSame(back, sample());
    ASSERT_EQ(fstrClose(&s), 0);
}

TEST(XferFields, StreamByNumberMatchesTheFixture) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    const auto expected = fixture("fields_le.bin");
    Record r = sample();
    StreamHandle s = 0;
    // The mode allows both writing and reading, because the record is read back through the same
    // open stream.
    ASSERT_EQ(fstrOpen("NUM.DAT", "w+", nullptr, &s), 0);
    ASSERT_EQ(xferRecordStream(&s, &r, kXferWrite), 0);
    // Without going back to the start, the read would begin behind the last byte written.
    ASSERT_EQ(fstrSeek(&s, 0, 0), 0);
    Record back;
    ASSERT_EQ(xferRecordStream(&s, &back, kXferRead), 0);
    expectSame(back, sample());
    ASSERT_EQ(fstrClose(&s), 0);
    EXPECT_EQ(fake::file("NUM.DAT"), expected);
}

TEST(XferFields, MemoryCursorMatchesTheFixture) {
    auto expected = fixture("fields_le.bin");
    // The buffer has exactly the size of the image, so a record that needed even one byte more
    // would fail with a short write.
    std::vector<uint8_t> out(expected.size());
    XferCursor c = xferCursor(out.data(), out.size());
    Record r = sample();
    ASSERT_EQ(xferRecordMem(&c, &r, kXferWrite), 0);
    EXPECT_EQ(c.pos, expected.size());
    EXPECT_EQ(out, expected);
    XferCursor in = xferCursor(expected.data(), expected.size());
    Record back;
    ASSERT_EQ(xferRecordMem(&in, &back, kXferRead), 0);
    expectSame(back, sample());
    // Nothing left over shows that the reader consumed exactly what the writer produced.
    EXPECT_EQ(xferCursorLeft(in), 0u);
}

TEST(XferFields, BigEndianMatchesTheFixture) {
    const auto expected = fixture("fields_be.bin");
    // The image holds one value of each width: 2 + 4 + 8 bytes.
    ASSERT_EQ(expected.size(), 14u);
    std::vector<uint8_t> out(14);
    bePutU16(out.data(), 0x1234);
    bePutU32(out.data() + 2, 0x01020304);
    bePutU64(out.data() + 6, 0x1122334455667788ull);
    EXPECT_EQ(out, expected);
    std::vector<uint8_t> adv(14);
    XferCursor c = xferCursor(adv.data(), adv.size());
    ASSERT_EQ(bePutU16Adv(&c, 0x1234), 0);
    ASSERT_EQ(bePutU32Adv(&c, 0x01020304), 0);
    ASSERT_EQ(bePutU64Adv(&c, 0x1122334455667788ull), 0);
    EXPECT_EQ(adv, expected);
    // The cursor stands at 14 of 14, so the next two bytes must be refused.
    EXPECT_EQ(bePutU16Adv(&c, 1), kXferShortWrite);

    EXPECT_EQ(beGetU16(expected.data()), 0x1234);
    EXPECT_EQ(beGetU32(expected.data() + 2), 0x01020304u);
    // The cursor covers just the four bytes of the 32-bit value, so a second read finds none left.
    // The cast is needed because a cursor holds a non-const pointer; this test only reads through
    // it.
    XferCursor r = xferCursor(const_cast<uint8_t*>(expected.data()) + 2, 4);
    uint32_t v = 0;
    ASSERT_EQ(beGetU32Adv(&r, &v), 0);
    EXPECT_EQ(v, 0x01020304u);
    EXPECT_EQ(beGetU32Adv(&r, &v), kXferShortRead);
    XferCursor r16 = xferCursor(const_cast<uint8_t*>(expected.data()), 3);
    uint16_t w = 0;
    ASSERT_EQ(beGetU16Adv(&r16, &w), 0);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(beGetU16Adv(&r16, &w), kXferShortRead);  // one byte left
    uint8_t le[8];
    EXPECT_EQ(beGetU64(expected.data() + 6, le), le);
    // The source bytes run from 11 to 88, so the little-endian buffer must hold them in reverse.
    const uint8_t want[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(0, std::memcmp(le, want, 8));
}

TEST(XferCounting, NullStreamCountsAndTouchesNothing) {
    uint16_t v16 = 7, n = 0;
    uint32_t v32 = 7;
    uint64_t v64 = 7;
    uint8_t bytes[3] = {1, 2, 3};
    // A length of 4 makes the write case count 5 bytes, while the read case counts only the length
    // byte.
    uint8_t p[256] = {4, 'a', 'b', 'c', 'd'};
    struct Case {
        const char* what;
        // All cases share one signature so they fit in a table; each lambda picks the argument it
        // needs and captures nothing, which lets it convert to a function pointer.
        StatusCode (*run)(uint16_t*, uint32_t*, uint64_t*, uint8_t*, uint8_t*, int16_t, uint16_t*);
        int16_t dir;
        uint16_t count;
    } cases[] = {
        {"16", [](uint16_t* a, uint32_t*, uint64_t*, uint8_t*, uint8_t*, int16_t d, uint16_t* k) { return xferStream16(nullptr, a, d, k); }, kXferRead, 2},
        {"32", [](uint16_t*, uint32_t* b, uint64_t*, uint8_t*, uint8_t*, int16_t d, uint16_t* k) { return xferFile32(nullptr, b, d, k); }, kXferRead, 4},
        {"64", [](uint16_t*, uint32_t*, uint64_t* c, uint8_t*, uint8_t*, int16_t d, uint16_t* k) { return xferStream64(nullptr, c, d, k); }, kXferWrite, 8},
        {"bytes", [](uint16_t*, uint32_t*, uint64_t*, uint8_t* x, uint8_t*, int16_t d, uint16_t* k) { return xferFileBytes(nullptr, x, 3, d, k); }, kXferRead, 3},
        {"pstr write", [](uint16_t*, uint32_t*, uint64_t*, uint8_t*, uint8_t* s, int16_t d, uint16_t* k) { return xferStreamPstr(nullptr, s, d, k); }, kXferWrite, 5},
        {"pstr read", [](uint16_t*, uint32_t*, uint64_t*, uint8_t*, uint8_t* s, int16_t d, uint16_t* k) { return xferFilePstr(nullptr, s, d, k); }, kXferRead, 1},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a count left by the previous one cannot pass.
        n = 0;
        EXPECT_EQ(c.run(&v16, &v32, &v64, bytes, p, c.dir, &n), 0) << c.what;
        EXPECT_EQ(n, c.count) << c.what;
    }
    // The values must be intact after the read cases too, since a null stream has nothing to
    // store.
    EXPECT_EQ(v16, 7);
    EXPECT_EQ(v32, 7u);
    EXPECT_EQ(v64, 7u);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(p[0], 4);
}

TEST(XferShort, PstrLongerThanTheStream) {
    REQUIRE_MEMORY();
    fake::Scope scope;
    std::vector<uint8_t> data(101, 'x');
    // The length byte claims 200 characters but only 100 follow, so the read ends with 1 + 100 =
    // 101 bytes moved.
    data[0] = 200;
    fake::file("P.DAT") = data;
    StreamHandle s = 0;
    ASSERT_EQ(fstrOpen("P.DAT", "r", nullptr, &s), 0);
    uint8_t p[256] = {};
    uint16_t n = 0;
    EXPECT_EQ(xferFilePstr(&s, p, kXferRead, &n), kXferShortRead);
    EXPECT_EQ(n, 101);
    uint16_t v = 0;
    // The stream is now at its end, so a further read moves 0 bytes and is still reported as
    // short.
    EXPECT_EQ(xferStream16(&s, &v, kXferRead, &n), kXferShortRead);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(fstrClose(&s), 0);
}

// A body-part stream that takes one byte less than it is given.
StatusCode shortBodyWrite(StreamHandle*, const void*, uint16_t count, uint16_t* put) {
    *put = uint16_t(count - 1);
    return 0;
}
// Only the write function is supplied, as the test below does nothing but write. It returns status
// 0 with a byte missing, so the shortfall has to be noticed by the transfer code.
const FstrBodyPartOps kShortBody{nullptr, shortBodyWrite, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(XferShort, BodyPartStreams) {
    // 100 is the lowest number that stands for a body-part stream.
    StreamHandle body = 100;
    uint32_t v = 1;
    // Starts at 9, so the 0 expected after the failure must have been stored by the call.
    uint16_t n = 9;
    // Without the adapter's table the stream's own status comes back.
    EXPECT_EQ(xferStream32(&body, &v, kXferWrite, &n), kFstrBadStream);
    EXPECT_EQ(n, 0);
    fstrSetBodyPartOps(&kShortBody);
    EXPECT_EQ(xferStream32(&body, &v, kXferWrite, &n), kXferShortWrite);
    // Four bytes are offered and the adapter takes three.
    EXPECT_EQ(n, 3);
    // The table is not tied to one stream, so it is taken out again before other tests run. The
    // checks above are EXPECTs, so this line is reached even when one fails.
    fstrSetBodyPartOps(nullptr);
}

TEST(XferCursorBounds, OverrunsMoveNothing) {
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* what;
        size_t start;
        int16_t dir;
        StatusCode (*run)(XferCursor*, int16_t);
    } cases[] = {
        {"16 at 7", 7, kXferRead, [](XferCursor* c, int16_t d) { uint16_t v = 0; return xferMem16(c, &v, d); }},
        {"32 at 5", 5, kXferRead, [](XferCursor* c, int16_t d) { uint32_t v = 0; return xferMem32(c, &v, d); }},
        {"64 at 1", 1, kXferWrite, [](XferCursor* c, int16_t d) { uint64_t v = 0; return xferMem64(c, &v, d); }},
        {"bytes 9", 0, kXferRead, [](XferCursor* c, int16_t d) { uint8_t v[9]; return xferMemBytes(c, v, 9, d); }},
        // the length byte 3 at offset 5 claims bytes 6..8: one past the end
        {"pstr", 5, kXferRead, [](XferCursor* c, int16_t d) { uint8_t v[256]; return xferMemPstr(c, v, d); }},
        {"pstr skip", 5, kXferRead, [](XferCursor* c, int16_t d) { return xferMemPstr(c, nullptr, d); }},
        {"handle", 6, kXferRead, [](XferCursor* c, int16_t d) { MemHandle h = nullptr; return xferMemHandle(c, &h, d); }},
    };
    buf[5] = 3;
    // The two length bytes can be read, but then 2303 bytes are wanted with none left. This case
    // therefore checks that the cursor goes back to 6 after a partial advance.
    buf[6] = 0xFF;  // handle length 0x08FF at offset 6
    buf[7] = 0x08;
    for (const auto& c : cases) {
        uint8_t copy[8];
        // Each case works on a fresh copy, so a stray write shows in the comparison below and
        // cannot disturb the next case.
        std::memcpy(copy, buf, 8);
        XferCursor cur = xferCursor(copy, 8);
        cur.pos = c.start;
        StatusCode want = c.dir == kXferWrite ? kXferShortWrite : kXferShortRead;
        EXPECT_EQ(c.run(&cur, c.dir), want) << c.what;
        EXPECT_EQ(cur.pos, c.start) << c.what;
        EXPECT_EQ(0, std::memcmp(copy, buf, 8)) << c.what;
    }
}

TEST(XferHandle, RoundTripAndEmpty) {
    REQUIRE_MEMORY();
    const uint8_t text[] = {'d', 'a', 't', 'a'};
    MemHandle h = nullptr;
    ASSERT_EQ(memPtrToHand(text, &h, 4), 0);
    uint8_t buf[16] = {};
    XferCursor w = xferCursor(buf, sizeof buf);
    ASSERT_EQ(xferMemHandle(&w, &h, kXferWrite), 0);
    MemHandle none = nullptr;
    ASSERT_EQ(xferMemHandle(&w, &none, kXferWrite), 0);
    // The first handle takes 2 + 4 bytes and the nil one only its two length bytes.
    EXPECT_EQ(w.pos, 8u);
    const uint8_t want[8] = {4, 0, 'd', 'a', 't', 'a', 0, 0};
    EXPECT_EQ(0, std::memcmp(buf, want, 8));

    XferCursor r = xferCursor(buf, 8);
    // zero starts as a copy of h, so a nil result proves that the read overwrote it. The read does
    // not free the old handle; h still owns it and is disposed below.
    MemHandle back = nullptr, zero = h;
    ASSERT_EQ(xferMemHandle(&r, &back, kXferRead), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memGetHandleSizeLong(back), 4);
    ASSERT_EQ(xferMemHandle(&r, &zero, kXferRead), 0);
    EXPECT_EQ(zero, nullptr);  // a length of 0 leaves the variable nil
    XferCursor skip = xferCursor(buf, 8);
    ASSERT_EQ(xferMemHandle(&skip, nullptr, kXferRead), 0);
    // With no handle to fill, the cursor still passes the length and the content, 2 + 4 bytes.
    EXPECT_EQ(skip.pos, 6u);
    memDisposeHandle(back);
    memDisposeHandle(h);

    const uint8_t p[] = {3, 'a', 'b', 'c'};
    MemHandle ph = pstrNewHandle(p);
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(memGetHandleSizeLong(ph), 4);
    memDisposeHandle(ph);
}

}  // namespace
