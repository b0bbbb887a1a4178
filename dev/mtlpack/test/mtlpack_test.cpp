// Packer and unpacker: stored bytes against independently built fixtures,
// round trips of every value type, and the unpacker's handling of received
// files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "fake_message.h"

namespace {

// A file that cannot be opened gives an empty vector rather than an error, so a wrong fixture path
// shows up as a failed comparison. Tests that index into the result rely on the fixture being
// present.
std::vector<uint8_t> readFixture(const char* name) {
  std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The length comes from s.size(), so embedded NULs survive; the same helper builds raw values when
// kValRaw is passed.
AttrValue longText(const std::string& s, AttrType type = kValLongText) {
  AttrValue v;
  valSetLongText(&v, s.data(), s.size(), type);
  return v;
}

// Builds a list with one 32-byte reference that is zero apart from the object number at offset 28.
// That number must be a key in the message's objects map for the packer to have bytes to carry.
ListHandle objectList(uint32_t number) {
  ListHandle l = nullptr;
  lstCreate(kValRecord18, 32, 0, &l);
  uint8_t ref[32] = {};
  lePutU32(ref + 28, number);
  lstInsert(l, -1, ref, sizeof ref);
  return l;
}

// Elements go in as 4 little-endian bytes, whatever the host's byte order.
AttrValue longList(std::initializer_list<int32_t> ns) {
  ListHandle l = nullptr;
  lstCreate(kValLong, 4, 0, &l);
  for (int32_t n : ns) {
    uint8_t b[4];
    lePutU32(b, uint32_t(n));
    lstInsert(l, -1, b, 4);
  }
  AttrValue v;
  valSetList(&v, l);
  return v;
}

// Each text becomes a length byte followed by its characters, without a NUL. A text may have at
// most 255 bytes: the length is cast to one byte and the buffer has room for no more.
AttrValue textList(std::initializer_list<const char*> ts) {
  ListHandle l = nullptr;
  lstCreate(kValText, kLstVariable, 0, &l);
  for (const char* t : ts) {
    uint8_t p[256];
    p[0] = uint8_t(std::strlen(t));
    std::memcpy(p + 1, t, p[0]);
    lstInsertPStr(l, -1, p);
  }
  AttrValue v;
  valSetList(&v, l);
  return v;
}

// The callback writes straight into the payload, so each caller picks the offsets and widths that
// its type uses.
AttrValue fixed(AttrType type, std::function<void(uint8_t*)> fill) {
  AttrValue v;
  v.type = type;
  fill(v.payload.data());
  return v;
}

// Fills a message with the values of the records fixture.
void fillRecordsMessage(FakeMessage& m) {
  // Attribute 2 is missing from kRecordOrder on purpose of the fixture comparison: packing with
  // that order writes no record for it, while mtlPack does, which the round trip relies on for its
  // one skipped record.
  m.setText(2, "alice@sales@acme", kValAddress);
  m.setLong(40, -7);
  m.setBool(41, true);
  m.set(42, fixed(kValDateTime, [](uint8_t* p) {
          valPut32(p, 0x12345678);
          valPut32(p + 4, 9);
        }));
  m.set(43, fixed(kValAttrRef, [](uint8_t* p) { valPut16(p, 3); }));
  m.setText(3, "Hello");
  m.set(44, longText("line1\r\nline2"));
  // The explicit length 3 is needed because the literal starts with a NUL; without it the string
  // would be empty.
  m.set(45, longText(std::string("\x00\x01\xff", 3), kValRaw));
  m.setText(49, "kw", kValText2);
  m.setText(50, "bob@sales@acme", kValAddress);
  m.set(54, fixed(kValEmpty, [](uint8_t*) {}));
  m.set(51, fixed(kValDate, [](uint8_t* p) { valPut32(p, 86400u * 4000u); }));
  m.set(46, longList({1, 2, 300}));
  m.set(55, textList({"a", "bc"}));
  // Key 7 must equal the number given to objectList on the next line, since the list carries just
  // the number and the bytes live here.
  m.objects[7] = {'O', 'B', 'J', 'D', 'A', 'T', 'A'};
  // The literal is split after \x00 because F is a hex digit: written as one piece, \x00F would be
  // read as the single byte 0x0F. The second part is therefore five bytes: 1, 0, 'F', 'M', 'T'.
  m.set(47, fakeMulti("Hi there", std::string("\x01\x00" "FMT", 5), objectList(7)));
  m.set(48, fixed(kValDecimal, [](uint8_t* p) {
          valPut16(p + 2, 2);
          valPut16(p + 4, 12345);
        }));
  // All 32 bytes differ, so a field written to the wrong place changes the output. Not all of them
  // travel; sameValue masks the rest.
  m.set(53, fixed(kValRecord18, [](uint8_t* p) {
          for (int i = 0; i < 32; ++i) p[i] = uint8_t(i);
        }));
}

// Fixes the sequence of records in records.bin. It also serves as the list of attributes that must
// come back in the round trip, so a new value in fillRecordsMessage needs an entry here and a new
// fixture.
const std::vector<AttrId> kRecordOrder = {40, 41, 42, 43, 3, 44, 45, 49, 50, 54, 51, 46, 55, 47, 48, 53};

// Installs the standard attribute table before each test and removes it afterwards. Tests that
// need another table call fakeSetUp again themselves.
class Pack : public ::testing::Test {
 protected:
  void SetUp() override { fakeSetUp(fakeStandardAttrs()); }
  void TearDown() override { fakeTearDown(); }
};

// ---- stored bytes ----------------------------------------------------------------

TEST_F(Pack, HeadersMatchFixtures) {
  FakeMessage m;
  m.setText(3, "Hello");
  m.setText(2, "alice@sales@acme", kValAddress);
  std::vector<uint8_t> file;
  ASSERT_EQ(mtlPackWriteHeader(&m, 1, 0, &file), 0);
  EXPECT_EQ(file, readFixture("short_empty.bin"));
  // The vector still holds the short header from the call above, so a match with the long fixture
  // also proves that the header writer replaces the content instead of appending.
  ASSERT_EQ(mtlPackWriteHeader(&m, 2, 1, &file), 0);
  EXPECT_EQ(file, readFixture("long_header.bin"));
  // The signature field: the text, a NUL and five zero bytes.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 30), std::string("Orvane Packed Attributes\0\0\0\0\0\0", 30));
}

TEST_F(Pack, EveryRecordTypeMatchesFixture) {
  FakeMessage m;
  fillRecordsMessage(m);
  std::vector<uint8_t> file;
  ASSERT_EQ(mtlPackMessage(&m, 2, 0, 1, &file, &kRecordOrder, 1), 0);
  const std::vector<uint8_t> want = readFixture("records.bin");
  ASSERT_EQ(file.size(), want.size());
  // The sizes were asserted equal first, so want[i] stays in range; comparing byte by byte reports
  // the offset of the first difference.
  for (size_t i = 0; i < file.size(); ++i) ASSERT_EQ(file[i], want[i]) << "offset " << i;
  // Every value length leads exactly to the next record.
  size_t at = kMtlLongHeaderSize;
  int records = 0;
  while (at < file.size()) {
    ASSERT_GE(file.size() - at, kMtlRecordHeadSize);
    // A record is its head, then the name (16-bit length at offset 8), then the value (32-bit
    // length at offset 10). With a 32-byte head, an 8-byte name and a 6-byte value, the next
    // record starts 46 bytes on. A wrong length makes the walk miss the end of the file, which the
    // check after the loop catches.
    at += kMtlRecordHeadSize + leGetU16(&file[at + 8]) + leGetU32(&file[at + 10]);
    ++records;
  }
  EXPECT_EQ(at, file.size());
  EXPECT_EQ(records, int(kRecordOrder.size()));
}

// Kind 1 goes through mtlPack, so this covers the attachment name as well as the bytes. The same
// fixture later feeds the unpacker tests.
TEST_F(Pack, ReducedPackMatchesFixture) {
  FakeMessage m;
  fillRecordsMessage(m);
  m.setBool(35, false);
  ASSERT_EQ(mtlPack(&m, 1, 0), 0);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].first, "ATTRIBS.OVN");
  EXPECT_EQ(m.attachments[0].second, readFixture("reduced.bin"));
}

TEST_F(Pack, ReducedRecordRules) {
  struct Case {
    std::string part1, part2;
    StatusCode status;
    // The 14 bytes that tie formatting to its text: a 16-bit text length, the first character, the
    // last character, and ten bytes that are zero in these cases. "abc\n" gives 4, 0, 'a', '\n';
    // an empty text gives zeros throughout.
    std::vector<uint8_t> fingerprint;
  } cases[] = {
      {"Hi", "", kMtlBadRequest, {}},  // no formatting: nothing to carry
      {"", "FM", 0, std::vector<uint8_t>(14, 0)},
      {"abc\n", "FM", 0, {4, 0, 'a', '\n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FakeMessage m;
    m.set(47, fakeMulti(c.part1, c.part2));
    std::vector<uint8_t> file;
    // The fourth argument selects the form: 0 asks for the reduced record, 1 for the full one.
    EXPECT_EQ(mtlPackAttribute(&m, &file, 0, 47, &m.attrs[47]), c.status) << c.part1;
    if (c.status) continue;
    // The value follows the record head and the name, and the name of attribute 47 takes four
    // bytes.
    const size_t value = kMtlRecordHeadSize + 4;
    EXPECT_EQ(leGetU32(&file[4]), kMtlFormReduced);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + value, file.begin() + value + 14), c.fingerprint);
  }
  // The other writers take the full form only.
  FakeMessage m;
  m.setText(3, "x");
  std::vector<uint8_t> file;
  EXPECT_EQ(mtlPackAttribute(&m, &file, 0, 3, &m.attrs[3]), kMtlBadRequest);
}

TEST_F(Pack, CountsOver16BitsAreRefused) {
  FakeMessage m;
  // A long text stores its byte count in 16 bits, so 70000 exceeds the limit of 65535. The refusal
  // must come before anything is written, which is why the file is checked to be empty.
  m.set(44, longText(std::string(70000, 'x')));
  std::vector<uint8_t> file;
  EXPECT_EQ(mtlPackAttribute(&m, &file, 1, 44, &m.attrs[44]), kMtlBadRequest);
  EXPECT_TRUE(file.empty());
  // A long text of 0 bytes: u16 0 and a value length of 2.
  m.set(44, longText(""));
  ASSERT_EQ(mtlPackAttribute(&m, &file, 1, 44, &m.attrs[44]), 0);
  EXPECT_EQ(leGetU32(&file[10]), 2u);
}

TEST_F(Pack, LongNameIsPacked) {
  // 255 characters is the most a one-byte length could express; the record head stores the name
  // length in 16 bits, and the name starts at offset 32.
  std::string name(255, 'N');
  std::vector<FakeAttr> attrs = fakeStandardAttrs();
  attrs.push_back({60, name.c_str(), kValLong, true});
  // Replaces the table installed by SetUp with one that also knows attribute 60; the message must
  // be filled after this.
  fakeSetUp(attrs);
  FakeMessage m;
  m.setLong(60, 5);
  std::vector<uint8_t> file;
  ASSERT_EQ(mtlPackAttribute(&m, &file, 1, 60, &m.attrs[60]), 0);
  EXPECT_EQ(leGetU16(&file[8]), 255);
  EXPECT_EQ(std::string(file.begin() + 32, file.begin() + 32 + 255), name);
}

TEST_F(Pack, WhatIsLeftOut) {
  struct Case {
    const char* what;
    std::function<void(FakeMessage&)> fill;
    // Whether an attachment exists afterwards. When no record is worth writing, mtlPack still
    // returns 0 and adds no file.
    bool attached;
  } cases[] = {
      {"nothing packable", [](FakeMessage& m) { m.setText(52, "hidden"); }, false},
      {"defaults only", [](FakeMessage& m) { m.setBool(41, false); }, false},
      {"attachment records", [](FakeMessage& m) { m.set(26, longText("x", kValRaw)); }, false},
      {"one real value", [](FakeMessage& m) { m.setLong(40, 1); }, true},
      {"already packed, force 0",
       [](FakeMessage& m) {
         m.setLong(40, 1);
         m.attachments.emplace_back("ATTRIBS.OVN", std::vector<uint8_t>{1});
       },
       true},
  };
  for (const Case& c : cases) {
    FakeMessage m;
    c.fill(m);
    const size_t before = m.attachments.size();
    EXPECT_EQ(mtlPack(&m, 0, 0), 0) << c.what;
    EXPECT_EQ(!m.attachments.empty(), c.attached) << c.what;
    // With force 0 a packed file already present is kept, and no second one may be added beside
    // it.
    if (before) {
      EXPECT_EQ(m.attachments.size(), before) << c.what;
    }
  }
}

TEST_F(Pack, UpdateHeaderRefillsBlock) {
  FakeMessage m;
  m.setText(3, "Hello");
  m.setText(2, "a", kValAddress);
  std::vector<uint8_t> file = readFixture("records.bin");
  // Spoils bytes 36 to 230, which the update must rebuild exactly. The sender here is "a" while
  // the fixture was made with a longer one, so this block must not depend on the sender's text.
  // The records behind the header have to stay as they are.
  std::fill(file.begin() + 36, file.begin() + 231, 0xEE);
  ASSERT_EQ(mtlPackUpdateHeader(&m, &file), 0);
  EXPECT_EQ(file, readFixture("records.bin"));
  std::vector<uint8_t> shortFile = readFixture("short_empty.bin");
  // A short header has no such block to refill, so the call is refused.
  EXPECT_EQ(mtlPackUpdateHeader(&m, &shortFile), kMtlBadRequest);
}

// ---- round trips ------------------------------------------------------------------

bool sameValue(FakeMessage& a, const AttrValue& x, FakeMessage& b, const AttrValue& y) {
  if (x.type != y.type) return false;
  // Handles differ between two messages even for equal values, so lists and long values are
  // compared by content. The list bit is tested first because it can accompany various element
  // types.
  if (x.type & kValListBit) {
    ListHandle lx = valGetHandle(x.payload.data()), ly = valGetHandle(y.payload.data());
    uint16_t nx = 0, ny = 0;
    lstCount(lx, &nx);
    lstCount(ly, &ny);
    if (nx != ny) return false;
    for (uint16_t i = 0; i < nx; ++i) {
      uint8_t ex[300] = {}, ey[300] = {};
      uint16_t fx = 0, fy = 0;
      lstGetEx(lx, i, ex, sizeof ex, &fx);
      lstGetEx(ly, i, ey, sizeof ey, &fy);
      // The lengths are compared before the bytes, so fx bounds both buffers' valid data.
      if (fx != fy || std::memcmp(ex, ey, fx) != 0) return false;
    }
    return true;
  }
  switch (x.type) {
    case kValLongText:
    case kValRaw: return fakeBytes(valGetHandle(x.payload.data())) == fakeBytes(valGetHandle(y.payload.data()));
    case kValMultiText: {
      // In a multi-part payload the handles of the two text parts sit at offsets 4 and 8, and the
      // handle of the object list at 12.
      for (int slot = 0; slot < 2; ++slot)
        if (fakeBytes(valGetHandle(x.payload.data() + 4 + 4 * slot)) !=
            fakeBytes(valGetHandle(y.payload.data() + 4 + 4 * slot)))
          return false;
      ListHandle ox = valGetHandle(x.payload.data() + 12), oy = valGetHandle(y.payload.data() + 12);
      uint16_t nx = 0, ny = 0;
      // A null list handle leaves the count at 0, so a missing list equals an empty one and the
      // loop below never touches the null handle.
      if (ox) lstCount(ox, &nx);
      if (oy) lstCount(oy, &ny);
      if (nx != ny) return false;
      for (uint16_t i = 0; i < nx; ++i) {
        uint8_t rx[32], ry[32];
        lstGet(ox, i, rx);
        lstGet(oy, i, ry);
        // Object numbers may change on receipt, so the bytes behind the two numbers are compared,
        // each looked up in its own message.
        if (a.objects[leGetU32(rx + 28)] != b.objects[leGetU32(ry + 28)]) return false;
      }
      return true;
    }
    case kValText:
    case kValText2:
    case kValAddress: return fakeText(x) == fakeText(y);
    default: {
      const int16_t n = valTypeSize(x.type);
      AttrValue ex = x, ey = y;
      // Clears bytes 4 to 7 and 12 to 25 in both copies, leaving 0 to 3, 8 to 11 and 26 to 31 to
      // be compared. Working on copies keeps the messages unchanged.
      if (x.type == kValRecord18)  // only the carried fields travel
        for (int i : {4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}) ex.payload[i] = ey.payload[i] = 0;
      return std::memcmp(ex.payload.data(), ey.payload.data(), size_t(n)) == 0;
    }
  }
}

TEST_F(Pack, RoundTripEveryType) {
  FakeMessage a;
  fillRecordsMessage(a);
  // Attribute 36 holds the reference that mtlUnpack matches against the packed header. The
  // receiving message gets the same text below; otherwise the file would not be accepted as its
  // own.
  a.setText(36, "REF-1");
  ASSERT_EQ(mtlPack(&a, 0, 0), 0);
  ASSERT_NE(a.attachment("ATTRIBS.OVN"), nullptr);

  FakeMessage b;
  b.setText(36, "REF-1");
  b.attachments.emplace_back("ATTRIBS.OVN", *a.attachment("ATTRIBS.OVN"));
  // The sender travelled but is refused on receipt: one record skipped.
  ASSERT_EQ(mtlUnpack(&b), kMtlSkipped);
  EXPECT_EQ(b.attachments.size(), 0u);  // removed after use
  for (AttrId id : kRecordOrder) {
    ASSERT_TRUE(b.has(id)) << id;
    EXPECT_TRUE(sameValue(a, a.attrs[id], b, b.attrs[id])) << id;
  }
  // The unpacker marks a verified file and never takes the sender from it.
  EXPECT_TRUE(b.has(kMtlAttrFromPacked));
  EXPECT_FALSE(b.has(kMtlAttrSender));
}

TEST_F(Pack, NetworkRoundTripHandsObjectsToCallback) {
  FakeMessage a;
  fillRecordsMessage(a);
  std::vector<uint8_t> file;
  ASSERT_EQ(mtlPackMessage(&a, 2, 0, 1, &file, &kRecordOrder, 1), 0);
  FakeMessage b;
  // In network mode the file is matched against the message's idText rather than attribute 36.
  b.idText = a.idText;
  // Static because the callback has no captures and so can reach no ordinary local. It is cleared
  // for runs that repeat the test in one process.
  static std::vector<std::pair<uint32_t, uint32_t>> seen;
  seen.clear();
  auto callback = [](void*, uint32_t position, uint32_t size, uint32_t* number) -> StatusCode {
    // position is an offset into the packed file, so the callback can fetch the object's bytes
    // from there. The number it hands back, 99, must replace the one stored in the reference at
    // offset 28, and offset 26 must name the owning attribute, 47.
    seen.emplace_back(position, size);
    *number = 99;
    return 0;
  };
  ASSERT_EQ(mtlUnpackAttachment(&b, 2, &file, callback), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::string(file.begin() + seen[0].first, file.begin() + seen[0].first + seen[0].second), "OBJDATA");
  ListHandle objects = valGetHandle(b.attrs[47].payload.data() + 12);
  uint8_t ref[32];
  ASSERT_EQ(lstGet(objects, 0, ref), 0);
  EXPECT_EQ(leGetU16(ref + 26), 47);
  EXPECT_EQ(leGetU32(ref + 28), 99u);
  EXPECT_EQ(ref[0], 0xA0);  // the message's own reference
}

// ---- received files ------------------------------------------------------------------

std::vector<uint8_t> rec(uint16_t type, const std::string& name, const std::vector<uint8_t>& value,
                         uint32_t form = 0) {
  // Builds one record by hand, independently of the packer: type at 0, form at 4, name length at
  // 8, value length at 10, other head bytes zero. The lengths match the contents, so a test that
  // wants a damaged record alters the result. Name "Mystery" with the two-byte value for "v" gives
  // 32 + 7 + 2 = 41 bytes.
  std::vector<uint8_t> r(32, 0);
  lePutU16(&r[0], type);
  lePutU32(&r[4], form);
  lePutU16(&r[8], uint16_t(name.size()));
  lePutU32(&r[10], uint32_t(value.size()));
  r.insert(r.end(), name.begin(), name.end());
  r.insert(r.end(), value.begin(), value.end());
  return r;
}

// One length byte, then the text; this limits s to 255 bytes.
std::vector<uint8_t> pstrBytes(const std::string& s) {
  std::vector<uint8_t> v{uint8_t(s.size())};
  v.insert(v.end(), s.begin(), s.end());
  return v;
}

std::vector<uint8_t> longHeaderFor(const std::string& reference) {
  std::vector<uint8_t> h = readFixture("long_header.bin");
  // The reference field is bytes 206 to 230. It is zeroed first so that a shorter reference leaves
  // no tail of the old one; a reference may have at most 25 bytes.
  std::fill(h.begin() + 206, h.begin() + 231, 0);
  std::copy(reference.begin(), reference.end(), h.begin() + 206);
  return h;
}

// The first argument is taken by value, so the shared headers can be reused for each case.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Pack, ReceivedFiles) {
  const std::vector<uint8_t> verified = longHeaderFor("REF-1");
  const std::vector<uint8_t> shortHeader = readFixture("short_empty.bin");
  // In its case this record follows a good Priority record, and still no set call may occur. The
  // unpacker therefore has to check the structure of the whole file before it applies the first
  // value.
  std::vector<uint8_t> badList = rec(13, "Codes", {25, 0, 0, 0, 9, 0, 0, 0, 4, 0, 4, 0, 0, 0, 6, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    StatusCode status;
    std::function<void(FakeMessage&)> check;
  } cases[] = {
      {"exactly a short header", shortHeader, 0, [](FakeMessage& m) { EXPECT_TRUE(m.setCalls.empty()); }},
      {"unknown name, short form", cat(shortHeader, rec(4, "Mystery", pstrBytes("v"))), kMtlSkipped,
       [](FakeMessage& m) { EXPECT_TRUE(m.setCalls.empty()); }},
      {"unknown name, verified", cat(verified, rec(4, "Mystery", pstrBytes("v"))), 0,
       [](FakeMessage&) { EXPECT_EQ(mtlKeptLines(), std::vector<std::string>{"Mystery: v"}); }},
      {"text coerced to number", cat(verified, rec(8, "Priority", pstrBytes("42"))), 0,
       [](FakeMessage& m) {
         // ASSERT_EQ leaves just this lambda on failure, which is enough to keep the next line
         // from reading a value of the wrong type.
         ASSERT_EQ(m.attrs[40].type, kValLong);
         EXPECT_EQ(valLongOf(m.attrs[40]), 42);
       }},
      {"coercion fails: the decimal reader's status stops the run", cat(verified, rec(8, "Priority", pstrBytes("abc"))), 1122,
       [](FakeMessage& m) { EXPECT_FALSE(m.has(40)); }},
      {"refused: sender, enciphered, attachments, not packable",
       cat(cat(cat(cat(verified, rec(9, "From", pstrBytes("evil@x@y"))), rec(1, "Enciphered", {1, 0, 0})),
               rec(7, "Attachments", {1, 0, 'x'})),
           rec(4, "Hidden", pstrBytes("h"))),
       kMtlSkipped,
       [](FakeMessage& m) {
         // The sender set by the loop below must survive the forged "From" record, while the other
         // three attributes must not appear at all.
         EXPECT_EQ(fakeText(m.attrs[2]), "me@here@org");
         EXPECT_FALSE(m.has(35));
         EXPECT_FALSE(m.has(26));
         EXPECT_FALSE(m.has(52));
       }},
      {"short form carries only formatting", cat(shortHeader, rec(4, "Subject", pstrBytes("forged"))), kMtlSkipped,
       [](FakeMessage& m) { EXPECT_FALSE(m.has(3)); }},
      {"list count beyond block, nothing applied", cat(cat(verified, rec(0, "Priority", {4, 0, 5, 0, 0, 0})), badList),
       kMtlNotPacked, [](FakeMessage& m) { EXPECT_TRUE(m.setCalls.empty()); }},
      {"value longer than file", cat(verified, [] {
         auto r = rec(4, "Subject", pstrBytes("abc"));
         // The head still announces four value bytes but three remain, so the record runs past the
         // end of the file.
         r.pop_back();
         return r;
       }()),
       kMtlNotPacked, [](FakeMessage& m) { EXPECT_TRUE(m.setCalls.empty()); }},
      {"type above 29", cat(verified, rec(30, "Subject", {})), kMtlNotPacked,
       [](FakeMessage& m) { EXPECT_TRUE(m.setCalls.empty()); }},
      {"reserved word set", cat(verified, [] {
         auto r = rec(4, "Subject", pstrBytes("x"));
         // Offset 2 belongs to the reserved word. A nonzero value skips this one record, unlike a
         // bad type or length, which rejects the file.
         r[2] = 1;
         return r;
       }()),
       kMtlSkipped, [](FakeMessage& m) { EXPECT_FALSE(m.has(3)); }},
      {"another message's file", longHeaderFor("OTHER"), kMtlNotPacked,
       [](FakeMessage& m) { EXPECT_TRUE(m.setCalls.empty()); }},
      {"reduced record in network mode", readFixture("reduced.bin"), kMtlNotPacked,
       [](FakeMessage&) {}},
  };
  for (Case& c : cases) {
    // Kept lines are collected outside the message, so those of an earlier case would otherwise
    // show up in the next one.
    mtlClearKeptLines();
    FakeMessage m;
    m.setText(2, "me@here@org", kValAddress);
    m.idText = "REF-1";
    // Drops whatever the setup above recorded, so an empty list means that the unpacker set
    // nothing.
    m.setCalls.clear();
    EXPECT_EQ(mtlUnpackAttachment(&m, 2, &c.file, nullptr), c.status) << c.what;
    c.check(m);
  }
}

TEST_F(Pack, AttachmentHandling) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<uint8_t> data;
    std::function<void(FakeMessage&)> prepare;
    bool stays;
    // Attribute 24 rises by one when a file with the packed name turns out to be ordinary: absent
    // becomes 1, and 5 becomes 6. A damaged packed file stays attached without being counted.
    int32_t count24;  // -1: absent
  } cases[] = {
      {"ordinary file named like ours", "*packed*", {'h', 'e', 'l', 'l', 'o'}, [](FakeMessage&) {}, true, 1},
      {"count grows", "*packed*", {'x'}, [](FakeMessage& m) { m.setLong(24, 5); }, true, 6},
      {"real packed file", "ATTRIBS.OVN", cat(longHeaderFor("R"), rec(0, "Priority", {4, 0, 1, 0, 0, 0})),
       [](FakeMessage&) {}, false, -1},
      {"damaged packed file stays", "ATTRIBS.OVN", cat(longHeaderFor("R"), rec(0, "Priority", {4, 0, 1})),
       [](FakeMessage&) {}, true, -1},
      {"enciphered message untouched", "ATTRIBS.OVN", {'x'}, [](FakeMessage& m) { m.setBool(35, true); }, true, -1},
      {"other names are no packed file", "report.txt", {'x'}, [](FakeMessage&) {}, true, -1},
  };
  for (const Case& c : cases) {
    FakeMessage m;
    // Matches longHeaderFor("R"), so the cases with that header are judged by their records and
    // not turned away for a foreign reference.
    m.setText(36, "R");
    c.prepare(m);
    m.attachments.emplace_back(c.name, c.data);
    // The status is 0 even for a damaged file; the outcome shows in whether the attachment is
    // still there.
    EXPECT_EQ(mtlUnpack(&m), 0) << c.what;
    EXPECT_EQ(m.attachment(c.name) != nullptr, c.stays) << c.what;
    if (c.count24 < 0) {
      EXPECT_FALSE(m.has(24)) << c.what;
    } else {
      EXPECT_EQ(valLongOf(m.attrs[24]), c.count24) << c.what;
    }
  }
}

TEST_F(Pack, FormattingJoinsCurrentText) {
  struct Case {
    const char* what;
    std::string current;
    bool applies;
  } cases[] = {
      {"same text", "Hi there", true},
      {"text lost its trailing LF", "Hi ther", false},
      {"different text", "Bye there", false},
  };
  // A fingerprint ending in LF still fits a text without it.
  std::vector<uint8_t> lf = readFixture("reduced.bin");
  // The fingerprint starts behind the 64-byte short header, the 32-byte record head and the 4-byte
  // name, at offset 100. Setting its length to 9 and its last character to LF describes "Hi
  // there\n", one byte longer than the current text "Hi there". That difference alone is
  // tolerated; "Hi ther" fails against the unchanged fixture because the missing character is not
  // an LF.
  const size_t print = 64 + 32 + 4;
  lf[print] = 9;
  lf[print + 3] = '\n';
  for (const Case& c : cases) {
    FakeMessage m;
    m.set(47, fakeMulti(c.current, ""));
    m.attachments.emplace_back("ATTRIBS.OVN", readFixture("reduced.bin"));
    EXPECT_EQ(mtlUnpack(&m), 0) << c.what;
    // The first payload word reads 3 once the formatting has joined the text. A text that does not
    // fit leaves the value alone and is no error.
    EXPECT_EQ(valGet16(m.attrs[47].payload.data()) == 3, c.applies) << c.what;
    if (c.applies) {
      EXPECT_EQ(fakeBytes(valGetHandle(m.attrs[47].payload.data() + 8)), (std::vector<uint8_t>{1, 0, 'F', 'M', 'T'}));
      EXPECT_EQ(m.objects.size(), 1u);
    }
  }
  FakeMessage m;
  m.set(47, fakeMulti("Hi there", ""));
  m.attachments.emplace_back("ATTRIBS.OVN", lf);
  EXPECT_EQ(mtlUnpack(&m), 0);
  EXPECT_EQ(valGet16(m.attrs[47].payload.data()), 3);
}

}  // namespace

namespace {

TEST_F(Pack, DefaultValues) {
  MtlEnvOps env;
  env.defaultCharset = [] { return std::string("IBM850"); };
  env.stdInfotype = [](int16_t entry) { return std::string(entry == 1 ? "Memo" : "Other"); };
  // Maps one local name to its wire name, "Memo", which is what stdInfotype returns for entry 1.
  // With infotypeFlag 1 "memo-local" therefore counts as default; with 0 the unmapped name matches
  // nothing.
  env.infotypeToWire = [](const std::string& s) { return s == "memo-local" ? std::string("Memo") : s; };
  mtlSetEnvOps(&env);
  struct Case {
    const char* what;
    AttrId id;
    std::function<void(FakeMessage&)> fill;
    int16_t infotypeFlag;
    // An absent attribute is not a default, and neither is a long of 0, although a false boolean
    // is.
    bool isDefault;
  } cases[] = {
      {"absent", 40, [](FakeMessage&) {}, 1, false},
      {"charset tag, any case", 28, [](FakeMessage& m) { m.setText(28, "ibm850"); }, 1, true},
      {"other charset", 28, [](FakeMessage& m) { m.setText(28, "ISO8859-1"); }, 1, false},
      {"charset mode 1", 29, [](FakeMessage& m) { m.setLong(29, 1); }, 1, true},
      {"charset mode 2", 29, [](FakeMessage& m) { m.setLong(29, 2); }, 1, false},
      {"false boolean", 41, [](FakeMessage& m) { m.setBool(41, false); }, 1, true},
      {"true boolean", 41, [](FakeMessage& m) { m.setBool(41, true); }, 1, false},
      {"zero long is a value", 40, [](FakeMessage& m) { m.setLong(40, 0); }, 1, false},
      {"reference copy",
       16,
       [](FakeMessage& m) {
         m.setText(16, "R1");
         m.setText(36, "R1");
       },
       1, true},
      {"recipient is the sender",
       69,
       [](FakeMessage& m) {
         m.setText(2, "a@b@c", kValAddress);
         // The sender is the first of two recipients, and this counts as default despite the
         // second entry.
         m.set(69, textList({"a@b@c", "d@e@f"}));
       },
       1, true},
      {"infotype through its wire name", 19, [](FakeMessage& m) { m.setText(19, "memo-local"); }, 1, true},
      {"infotype without mapping", 19, [](FakeMessage& m) { m.setText(19, "memo-local"); }, 0, false},
  };
  for (const Case& c : cases) {
    FakeMessage m;
    c.fill(m);
    // Starts at the opposite of the expected answer, so a call that returns 0 without writing its
    // result fails the check.
    bool isDefault = !c.isDefault;
    EXPECT_EQ(mtlIsDefaultValue(&m, c.id, &isDefault, c.infotypeFlag), 0) << c.what;
    EXPECT_EQ(isDefault, c.isDefault) << c.what;
  }
}

}  // namespace

namespace {

TEST_F(Pack, EnvelopeAndAlternativeName) {
  // Records the flag passed to the envelope query; -1 means the query was not made. Static so that
  // the lambda can reach it without a capture.
  static int16_t askedFlag = -1;
  MtlEnvOps env;
  env.isEnvelopeAttr = [](AttrId id, int16_t flag) {
    askedFlag = flag;
    return id == 3;
  };
  env.keyword44 = [] { return true; };
  struct Case {
    int16_t kind;
    bool subjectPacked;
    // Kind 2 asks with flag 1 and kind 3 with flag 0, and both leave out the subject as envelope
    // data. Kind 0 never asks and packs it.
    int16_t flag;
  } cases[] = {{2, false, 1}, {3, false, 0}, {0, true, -1}};
  for (const Case& c : cases) {
    mtlSetEnvOps(&env);
    askedFlag = -1;
    FakeMessage m;
    m.setText(3, "Hello");
    m.setLong(40, 9);
    ASSERT_EQ(mtlPack(&m, c.kind, 0), 0);
    ASSERT_EQ(m.attachments.size(), 1u);
    // The alternative attachment name is used because keyword44 answers true.
    EXPECT_EQ(m.attachments[0].first, "*orvane*");
    const std::vector<uint8_t>& f = m.attachments[0].second;
    const std::string text(f.begin(), f.end());
    // Record names are stored as plain bytes, so searching the file for "Subject" tells whether
    // that record was written.
    EXPECT_EQ(text.find("Subject") != std::string::npos, c.subjectPacked) << c.kind;
    EXPECT_NE(text.find("Priority"), std::string::npos) << c.kind;
    EXPECT_EQ(askedFlag, c.flag) << c.kind;
    // The alternative name is found again by the unpacker.
    bool found = false;
    std::string name;
    ASSERT_EQ(mtlFindPackedAttachment(&m, &found, &name), 0);
    EXPECT_TRUE(found);
  }
}

}  // namespace
