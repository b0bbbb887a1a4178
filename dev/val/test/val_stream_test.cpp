// Typed value stream forms against bytes written by test/fixtures/make_values.py.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fakefile.h"
#include "log.h"
#include "val.h"
#include "xfer.h"

namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream f(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  // A missing fixture is reported by name but does not stop the test; the comparison then fails
  // against an empty vector.
  EXPECT_TRUE(f.good()) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Builds a length-prefixed text in a 256-byte buffer. The argument may have at most 255
// characters, since the length is a single byte and the buffer has no room for more.
std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> v(256, 0);
  v[0] = uint8_t(s.size());
  std::memcpy(v.data() + 1, s.data(), s.size());
  return v;
}

// The caller owns the new block until valPutHandle places it in a value, after which valFree
// releases it.
MemHandle block(const std::vector<uint8_t>& bytes) {
  MemHandle h = memNewHandleLong(int32_t(bytes.size()));
  uint8_t* p = memLockHandle(h);
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  memUnlockHandle(h);
  return h;
}

// Elements are stored with valPut32, the same byte order that payloads use. The list belongs to
// the caller, and valSetList or multi passes it on to a value.
ListHandle longs(std::initializer_list<int32_t> values) {
  ListHandle l = nullptr;
  EXPECT_EQ(lstCreate(0, 4, 0, &l), 0);
  for (int32_t v : values) {
    uint8_t b[4];
    valPut32(b, uint32_t(v));
    EXPECT_EQ(lstInsert(l, -1, b, 4), 0);
  }
  return l;
}

// Copies slot2 into a block of its own but takes over slot3 itself, so valFree on the result also
// ends the caller's list. Without slot2 the count is still 2 while the slot's word stays nil; the
// writer then sends T = 0, and the value reads back with one slot.
AttrValue multi(const std::string& text, const std::vector<uint8_t>* slot2, ListHandle slot3) {
  AttrValue v;
  v.type = kValMultiText;
  valPut16(v.payload.data(), uint16_t(slot3 ? 3 : slot2 ? 2 : 2));
  valPut16(v.payload.data() + 2, slot2 ? 0 : 1);
  valPutHandle(v.payload.data() + 4, block(std::vector<uint8_t>(text.begin(), text.end())));
  if (slot2) valPutHandle(v.payload.data() + 8, block(*slot2));
  if (slot3) valPutHandle(v.payload.data() + 12, slot3);
  return v;
}

// Builds the value behind each fixture name, so a name here must match the part after "typed_" or
// "sized_" in the file name.
AttrValue make(const std::string& name) {
  AttrValue v;
  if (name == "long") valSetLong(&v, -2);
  if (name == "bool") valSetBool(&v, true);
  if (name == "datetime") valSetTime(&v, kValDateTime, 0x12345678);
  if (name == "attrref") {
    v.type = kValAttrRef;
    valPut16(v.payload.data(), 0x0102);
  }
  if (name == "text") valSetText(&v, P("Hi").data());
  if (name == "text_empty") valSetText(&v, P("").data());
  if (name == "text2") valSetText(&v, P("ab").data(), kValText2);
  if (name == "address") valSetText(&v, P("x@y").data(), kValAddress);
  if (name == "longtext") valSetLongText(&v, "Hello", 5);
  if (name == "longtext300") valSetLongText(&v, std::string(300, 'a').data(), 300);
  if (name == "raw") valSetLongText(&v, "\x00\xFF\x10", 3, kValRaw);
  if (name == "empty") valSetEmpty(&v);
  if (name == "date") valSetTime(&v, kValDate, 0x1000);
  if (name == "time") valSetTime(&v, kValTime, 0x2000);
  if (name == "folderref") {
    v.type = kValFolderRef;
    valPut32(v.payload.data(), 7);
  }
  if (name == "record18") {
    v.type = kValRecord18;
    // The filler has to come before the fields, which would otherwise be overwritten.
    std::memset(v.payload.data(), 0x5A, 32);  // bytes the stream does not carry
    valPut32(v.payload.data(), 0x11111111);
    valPut32(v.payload.data() + 8, 0x22222222);
    valPut16(v.payload.data() + 26, 0x3333);
    valPut32(v.payload.data() + 28, 0x44444444);
  }
  if (name == "decimal") {
    decimal::DecimalNumber d;
    d.flags = 1;
    d.places = 1;
    d.mantissa[0] = 125;
    valSetDecimal(&v, d);
  }
  if (name == "multi") v = multi("abc", nullptr, nullptr);
  if (name == "list") valSetList(&v, longs({5, -7}));
  // A name such as "none06" gives type 6 with an unset payload; stoi reads base ten, so the
  // leading zero does no harm.
  if (name.rfind("none", 0) == 0) v.type = uint16_t(std::stoi(name.substr(4)));
  return v;
}

using Writer = StatusCode (*)(StreamHandle*, AttrValue*, uint16_t*);

// Runs one writer on a new file and returns the bytes. The count starts at 0 because the transfers
// add to it, and the result is copied out before `scope` ends. `want` lets refused writes use the
// same path.
std::vector<uint8_t> written(AttrValue* v, Writer w, StatusCode want = 0, uint16_t* countOut = nullptr) {
  fake::Scope scope;
  StreamHandle s = 0;
  EXPECT_EQ(fstrOpen("V.DAT", "w", nullptr, &s), 0);
  uint16_t n = 0;
  EXPECT_EQ(w(&s, v, &n), want);
  EXPECT_EQ(fstrClose(&s), 0);
  if (countOut) *countOut = n;
  return fake::file("V.DAT");
}

StatusCode writeTyped(StreamHandle* s, AttrValue* v, uint16_t* n) { return valXferTyped(s, v, kXferWrite, n); }
StatusCode writeSized(StreamHandle* s, AttrValue* v, uint16_t* n) {
  // The sized form sends a size in place of the type code, so the type is passed in and is not in
  // the bytes.
  return valXferSized(s, &v->type, v->payload.data(), kXferWrite, n);
}
StatusCode writeMulti(StreamHandle* s, AttrValue* v, uint16_t* n) {
  return valXferMultiText(s, v->payload.data(), kXferWrite, n);
}

// Returns the status instead of checking it, so that tests of damaged input can look at it. The
// caller must zero `n`, since the transfers add to it.
template <typename F>
StatusCode readFrom(const std::vector<uint8_t>& bytes, F read, uint16_t* n) {
  fake::Scope scope;
  fake::file("V.DAT") = bytes;
  StreamHandle s = 0;
  EXPECT_EQ(fstrOpen("V.DAT", "r", nullptr, &s), 0);
  StatusCode st = read(&s, n);
  EXPECT_EQ(fstrClose(&s), 0);
  return st;
}

class ValStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memInit(), 0);
    ASSERT_EQ(valInit(), 0);
  }
  // valInit hands the list module a table of this module's functions; clearing it here keeps it
  // from lasting beyond the test.
  void TearDown() override { lstSetValueOps(nullptr); }
};

// Checks each value four ways: the typed bytes, the sized bytes, the counts, and a read followed
// by a second write. The second write catches a reader that loses something the type alone would
// not show.
TEST_F(ValStream, GoldenBytesOfEveryType) {
  std::vector<std::string> names = {"long",   "bool",        "datetime", "attrref",   "text",     "text_empty",
                                    "text2",  "address",     "longtext", "longtext300", "raw",    "empty",
                                    "date",   "time",        "folderref", "record18", "decimal",  "multi",
                                    "list"};
  for (int t : {6, 15, 16, 19, 20, 22, 23, 24, 25, 26, 27, 28, 29}) {
    char b[16];
    std::snprintf(b, sizeof b, "none%02d", t);
    names.push_back(b);
  }
  for (const std::string& name : names) {
    AttrValue v = make(name);
    uint16_t n = 0, counted = 0;
    const std::vector<uint8_t> typed = written(&v, writeTyped, 0, &n);
    EXPECT_EQ(typed, fixture("typed_" + name + ".bin")) << name;
    EXPECT_EQ(n, typed.size()) << name;
    // With a null stream nothing is written and only the count grows. valXferTyped uses such a
    // pass itself to refuse a block before its type code goes out.
    EXPECT_EQ(valXferTyped(nullptr, &v, kXferWrite, &counted), 0);
    EXPECT_EQ(counted, typed.size()) << name << ": counting only";
    const std::vector<uint8_t> sized = written(&v, writeSized, 0, &n);
    EXPECT_EQ(sized, fixture("sized_" + name + ".bin")) << name;
    EXPECT_EQ(n, sized.size()) << name;

    // Read back, the typed form gives the same value.
    AttrValue back;
    n = 0;
    ASSERT_EQ(readFrom(typed, [&](StreamHandle* s, uint16_t* c) { return valXferTyped(s, &back, kXferRead, c); }, &n), 0)
        << name;
    EXPECT_EQ(n, typed.size()) << name;
    // For the list this shows that the type is rebuilt: the stream carries code 13, and the reader
    // asks lstInfo for the element type and sets the list bit again.
    EXPECT_EQ(back.type, v.type) << name;
    EXPECT_EQ(written(&back, writeTyped), typed) << name;
    valFree(&back);
    valFree(&v);
  }
}

// The reader must know the type beforehand, so back.type is set from the original. Typed lists are
// not among the names because their sized form is a size word of 4 with no elements behind it.
TEST_F(ValStream, SizedFormReadsThePayload) {
  for (const char* name : {"long", "text", "longtext", "decimal", "multi"}) {
    AttrValue v = make(name);
    const std::vector<uint8_t> bytes = fixture(std::string("sized_") + name + ".bin");
    AttrValue back;
    back.type = v.type;
    uint16_t n = 0;
    ASSERT_EQ(readFrom(bytes, [&](StreamHandle* s, uint16_t* c) {
                return valXferSized(s, &back.type, back.payload.data(), kXferRead, c);
              }, &n), 0) << name;
    EXPECT_EQ(n, bytes.size());
    EXPECT_EQ(valCompare(&back, &v), 0) << name;
    valFree(&back);
    valFree(&v);
  }
}

TEST_F(ValStream, MultiPartLayouts) {
  // The first word of slot 2 picks the layout. With 3, T counts slot 2, the list and 6 more bytes,
  // and the format and size words follow it. With 2 or 1, T is just the size of slot 2, and the
  // list field is sent for 2 but not for 1.
  const std::vector<uint8_t> cur = {0x03, 0x00, 0xAA, 0xBB}, old = {0x02, 0x00, 0xCC}, old1 = {0x01, 0x00, 0xDD};
  struct Case {
    const char* file;
    AttrValue value;
    uint16_t slotsBack;
    std::vector<uint8_t> slot2;
  } cases[] = {
      {"multi_fromlong.bin", multi("abc", nullptr, nullptr), 1, {}},
      {"multi_current.bin", multi("Hi", &cur, longs({9})), 3, cur},
      {"multi_older.bin", multi("Hi", &old, nullptr), 2, old},
      {"multi_older1.bin", multi("Hi", &old1, nullptr), 2, old1},
  };
  for (Case& c : cases) {
    uint16_t n = 0;
    const std::vector<uint8_t> bytes = written(&c.value, writeMulti, 0, &n);
    EXPECT_EQ(bytes, fixture(c.file)) << c.file;
    EXPECT_EQ(n, bytes.size()) << c.file;
    AttrValue back;
    back.type = kValMultiText;
    n = 0;
    ASSERT_EQ(readFrom(bytes, [&](StreamHandle* s, uint16_t* k) {
                return valXferMultiText(s, back.payload.data(), kXferRead, k);
              }, &n), 0) << c.file;
    EXPECT_EQ(n, bytes.size()) << c.file;
    EXPECT_EQ(valGet16(back.payload.data()), c.slotsBack) << c.file;
    // The second word is not part of the stream: multi sets it to 1 when there is no slot 2, yet
    // it reads back as 0.
    EXPECT_EQ(valGet16(back.payload.data() + 2), 0) << c.file;
    if (c.slotsBack >= 2) {
      // The handle still belongs to `back`; its bytes are copied out under the lock, and valFree
      // below releases it.
      MemHandle h2 = valGetHandle(back.payload.data() + 8);
      ASSERT_NE(h2, nullptr);
      std::vector<uint8_t> got(size_t(memGetHandleSizeLong(h2)));
      std::memcpy(got.data(), memLockHandle(h2), got.size());
      memUnlockHandle(h2);
      EXPECT_EQ(got, c.slot2) << c.file;
    }
    if (c.slotsBack == 3) {
      uint16_t count = 0;
      ASSERT_EQ(lstCount(valGetHandle(back.payload.data() + 12), &count), 0);
      EXPECT_EQ(count, 1);
    }
    valFree(&back);
    valFree(&c.value);
  }
  // Slot 2 must hold at least its format word.
  const std::vector<uint8_t> tiny = {0x07};
  AttrValue bad = multi("x", &tiny, nullptr);
  written(&bad, writeMulti, kValBadMultiPart);
  valFree(&bad);
  // An empty slot 3 is cleared on writing.
  ListHandle none = longs({});
  AttrValue emptied = multi("Hi", &cur, none);
  const std::vector<uint8_t> bytes = written(&emptied, writeMulti);
  // Writing changes the value itself: the empty list is disposed of and the count drops from 3 to
  // 2. T is worked out after that, as 4 + 0 + 6 = 10, and the list field that follows is a bare
  // zero word.
  EXPECT_EQ(valGet16(emptied.payload.data()), 2);
  EXPECT_EQ(bytes.size(), 2u + 2 + 6 + 4 + 2);  // text, T F S, slot 2, no list
  valFree(&emptied);
}

// A block longer than a 16-bit length can say is refused, and nothing is written.
TEST_F(ValStream, BlocksOver65535BytesAreRefused) {
  const std::vector<uint8_t> big(70000, 'x');
  AttrValue longText, raw;
  ASSERT_EQ(valSetLongText(&longText, big.data(), big.size()), 0);
  ASSERT_EQ(valSetLongText(&raw, big.data(), big.size(), kValRaw), 0);
  AttrValue m = multi(std::string(big.begin(), big.end()), nullptr, nullptr);
  std::vector<uint8_t> slot2(70000, 0);
  // A format word of 3 selects the layout whose total includes 6 extra bytes, so this checks the
  // limit on slot 2 while slot 1 is short.
  slot2[0] = 3;
  AttrValue m2 = multi("Hi", &slot2, nullptr);
  for (AttrValue* v : {&longText, &raw, &m, &m2}) {
    uint16_t n = 0;
    // An empty file shows that the size is checked before the type code or size word goes out; a
    // partial write would leave a stream that cannot be read on.
    EXPECT_EQ(written(v, writeTyped, kValTooLarge, &n).size(), 0u) << v->type;
    EXPECT_EQ(logRecorded()->code, kValTooLarge);
    EXPECT_EQ(written(v, writeSized, kValTooLarge, &n).size(), 0u) << v->type;
    // Counting alone must refuse as well, since the writers rely on that pass for their early
    // check.
    EXPECT_EQ(valXferPayload(nullptr, v->type, v->payload.data(), kXferWrite, &n), kValTooLarge);
    valFree(v);
  }
  // Exactly 65535 bytes still go.
  AttrValue edge;
  ASSERT_EQ(valSetLongText(&edge, big.data(), 65535), 0);
  // Two bytes of type code, two of length, then the text: 65535 is the largest value the length
  // word can hold.
  EXPECT_EQ(written(&edge, writeTyped).size(), 2u + 2 + 65535);
  valFree(&edge);
}

TEST_F(ValStream, ListWithoutBlock) {
  // Type code 13 followed by a zero size word. With no list to ask for an element type, the reader
  // keeps the plain raw-list type instead of setting the list bit.
  const std::vector<uint8_t> bytes = {13, 0, 0, 0};
  AttrValue back;
  uint16_t n = 0;
  ASSERT_EQ(readFrom(bytes, [&](StreamHandle* s, uint16_t* k) { return valXferTyped(s, &back, kXferRead, k); }, &n), 0);
  EXPECT_EQ(back.type, kValRawList);
  EXPECT_EQ(valGetHandle(back.payload.data()), nullptr);
  EXPECT_EQ(written(&back, writeTyped), bytes);
}

TEST_F(ValStream, DamagedInput) {
  // Each input breaks off or goes wrong at a different depth. In the older multi-part case, T = 1
  // leaves the single byte 9 where a two-byte format word has to be read.
  struct Case {
    std::vector<uint8_t> bytes;
    StatusCode want;
  } cases[] = {
      {{30, 0}, kValBadStreamType},
      {{0xFF, 0xFF}, kValBadStreamType},
      {{0, 0, 1, 2}, kXferShortRead},             // long cut short
      {{5, 0, 10, 0, 'a', 'b'}, kXferShortRead},  // long text shorter than its length
      {{17, 0, 1, 0, 'a', 1, 0, 9}, kXferShortRead},  // older layout slot 2 of one byte
      {{13, 0, 13, 0, 0, 0, 0, 0, 30, 0, 4, 0, 4, 0, 0, 0, 2}, kLstBadType},  // element type 30
  };
  for (const Case& c : cases) {
    AttrValue back;
    // A known value to start from: valXferTyped reads into a local value and assigns it only on
    // success, so 99 must survive each failure.
    valSetLong(&back, 99);
    uint16_t n = 0;
    EXPECT_EQ(readFrom(c.bytes, [&](StreamHandle* s, uint16_t* k) { return valXferTyped(s, &back, kXferRead, k); }, &n),
              c.want);
    EXPECT_EQ(back.type, kValLong);  // left as it was
    EXPECT_EQ(valLongOf(back), 99);
  }
}

// A stored list whose elements are multi-part texts or lists: each element
// would own blocks that freeing the list leaves behind, so the list is
// refused as damaged and nothing is held.
TEST_F(ValStream, ListsOfBlockOwningElementsAreRefused) {
  AttrValue m = multi("a text of several words", nullptr, nullptr);
  // Written without a type code, as an element's payload stands in a list. The 23 characters give
  // 2 + 23 + 2 = 27 bytes, the last two being T = 0.
  const std::vector<uint8_t> element = written(&m, writeMulti);
  valFree(&m);
  AttrValue inner;
  valSetList(&inner, longs({5, -7}));
  // This one starts with its type code, which the table below skips by beginning two bytes in.
  const std::vector<uint8_t> list = written(&inner, writeTyped);
  valFree(&inner);
  struct Case {
    const char* what;
    uint16_t type;
    std::vector<uint8_t> payload;  // one element's stream bytes
  } cases[] = {
      {"multi-part texts", kValMultiText, element},
      {"lists", kValRawList, std::vector<uint8_t>(list.begin() + 2, list.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t length = uint16_t(c.payload.size());
    // Covers the 13 header bytes that follow the size word, the element's own length word and its
    // bytes. For the multi-part text that is 13 + 2 + 27 = 42.
    const uint16_t blockSize = uint16_t(13 + 2 + length);
    std::vector<uint8_t> bytes = {13, 0, uint8_t(blockSize), uint8_t(blockSize >> 8), 0, 0, 1, 0,
                                  uint8_t(c.type), 0, 0xFF, 0xFF, uint8_t(length), uint8_t(length >> 8), 0, 0, 0,
                                  uint8_t(length), uint8_t(length >> 8)};
    bytes.insert(bytes.end(), c.payload.begin(), c.payload.end());
    AttrValue back;
    uint16_t n = 0;
    EXPECT_EQ(readFrom(bytes, [&](StreamHandle* s, uint16_t* k) { return valXferTyped(s, &back, kXferRead, k); }, &n),
              kLstDamaged);
    EXPECT_EQ(back.type, 0);
    valFree(&back);
  }
}

// Generated values of the stored types: written, read and written again,
// the bytes stay the same and the value compares equal.
TEST_F(ValStream, GeneratedValuesRoundTrip) {
  // The fixed seed makes each run generate the same values, so a failure can be repeated.
  std::mt19937 rng(1234);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  for (int i = 0; i < 400; ++i) {
    AttrValue v;
    // Lengths run from 0 to 255, the most a length-prefixed text can hold, and the characters take
    // any byte value, zero included.
    std::string text(size_t(pick(256)), 'x');
    for (char& c : text) c = char(pick(256));
    switch (pick(9)) {
      case 0: valSetLong(&v, int32_t(rng())); break;
      case 1: valSetBool(&v, pick(2)); break;
      // The three types with eight-byte times share one setter. The generator yields 32 bits, so
      // the upper half of the time stays zero.
      case 2: valSetTime(&v, AttrType(std::initializer_list<AttrType>{2, 11, 12}.begin()[pick(3)]), rng()); break;
      case 3: valSetText(&v, P(text.substr(0, 255)).data(), AttrType(std::initializer_list<AttrType>{4, 8, 9}.begin()[pick(3)])); break;
      case 4: {
        // Up to 2999 bytes, which goes past what a one-byte length could describe and includes the
        // empty block.
        std::string big(size_t(pick(3000)), 'q');
        for (char& c : big) c = char(pick(256));
        valSetLongText(&v, big.data(), big.size(), pick(2) ? kValLongText : kValRaw);
        break;
      }
      case 5: {
        decimal::DecimalNumber d;
        d.flags = uint16_t(pick(2));
        d.places = uint16_t(pick(29));
        for (auto& m : d.mantissa) m = uint16_t(rng());
        valSetDecimal(&v, d);
        break;
      }
      case 6: valSetList(&v, longs({int32_t(rng()), int32_t(rng())})); break;
      case 7: v = multi(text, nullptr, nullptr); break;
      default: valSetEmpty(&v); break;
    }
    const std::vector<uint8_t> bytes = written(&v, writeTyped);
    AttrValue back;
    uint16_t n = 0;
    ASSERT_EQ(readFrom(bytes, [&](StreamHandle* s, uint16_t* c) { return valXferTyped(s, &back, kXferRead, c); }, &n),
              0);
    EXPECT_EQ(n, bytes.size());
    EXPECT_EQ(written(&back, writeTyped), bytes);
    // Lists and multi-part texts are judged by their bytes alone. A multi-part text built here has
    // a count of 2 and reads back with 1, so its payload differs although its stream is the same.
    if (!(v.type & kValListBit) && v.type != kValMultiText) {
      EXPECT_EQ(valCompare(&back, &v), 0) << v.type;
    }
    valFree(&back);
    valFree(&v);
  }
}

}  // namespace
