// Attributes of network names: what each kind of value is written as, what
// it reads back as, directory assistance's answers and the fall-back to
// the naming service.
#include <cstring>

#include "pelko_test_util.h"
#include "val.h"

using namespace pelkotest;

namespace {

// Writes attributes of network names with pnamSetNameAttr, looks at what the naming service then
// holds through a session of its own, and reads them back with pnamGetNameAttr. SetUp starts the
// value layer. A test that needs the services calls open() first, and the last one leaves it out
// to meet the missing driver. The helpers return values that own data, so the tests release them
// with valFree.
class NameAttrs : public Adapter {
 protected:
  void SetUp() override {
    Adapter::SetUp();
    ASSERT_EQ(valInit(), 0);
  }
  // Not part of SetUp, because WithoutTheDriver must run without a login. A failed ASSERT leaves
  // this helper, not the test that called it.
  void open() {
    ASSERT_EQ(logIn(), 0);
    ASSERT_EQ(pkoNcdaOpen(), 0);
  }
  // What the naming service holds: type, count and bytes.
  static void held(const char* name, uint32_t first, uint32_t second, uint32_t* type, uint32_t* count,
                   std::string* bytes) {
    // A separate session shows the stored form itself, before pnamGetNameAttr converts it. u1 and
    // u2 only take results that are not looked at.
    pko::NcSession s;
    ASSERT_EQ(pko::PkoStartNcSession(s), pko::kOk);
    uint32_t u1 = 0, u2 = 0;
    ASSERT_EQ(pko::PkoReadNcAttr(s, name, 0, pko::NcAttrId{first, second}, *type, u1, *count, *bytes, u2), pko::kOk);
    pko::PkoEndNcSession(s);
  }
  static AttrValue text(const std::string& t) {
    AttrValue v;
    EXPECT_EQ(valSetLongText(&v, t.data(), t.size(), kValLongText), 0);
    return v;
  }
  // Each element is 4 bytes and index -1 appends, so the list keeps the order of the vector. The
  // list is not freed here, since the returned value carries its handle.
  static AttrValue longs(const std::vector<int32_t>& values) {
    ListHandle list = nullptr;
    EXPECT_EQ(lstCreate(kValLong, 4, 0, &list), 0);
    for (int32_t v : values) {
      uint8_t e[4];
      valPut32(e, static_cast<uint32_t>(v));
      EXPECT_EQ(lstInsert(list, -1, e, 4), 0);
    }
    AttrValue out;
    EXPECT_EQ(valSetList(&out, list), 0);
    return out;
  }
};

TEST_F(NameAttrs, WrittenAndReadBack) {
  open();
  auto bob = pstr(kBob);
  // The bytes column is the stored size: 10 characters take 11 bytes, three longs take 3 * 4 = 12.
  // A short text keeps its length in one byte, so 255 characters still read back as kValText and
  // 256 become kValLongText, though both are stored as type 3.
  struct Case {
    const char* what;
    AttrValue value;
    uint32_t type;
    size_t bytes;
    uint16_t readType;
  } cases[] = {
      {"empty", {}, 1, 0, kValEmpty},
      {"10 characters", text("abcdefghij"), 3, 11, kValText},
      {"255 characters", text(std::string(255, 'x')), 3, 256, kValText},
      {"256 characters", text(std::string(256, 'y')), 3, 257, kValLongText},
      {"one long", {}, 4, 4, kValLong},
      {"three longs", longs({1, -2, 0x01020304}), 4, 12, kValListBit | kValLong},
      {"bytes", {}, 2, 3, kValRaw},
  };
  valSetEmpty(&cases[0].value);
  valSetLong(&cases[4].value, 0x0A0B0C0D);
  // The length is passed explicitly because the middle byte is zero.
  ASSERT_EQ(valSetLongText(&cases[6].value, "\x01\x00\x02", 3, kValRaw), 0);
  uint32_t second = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counts from 1, so the cases use attributes 7/1 to 7/7 and do not overwrite each other.
    ++second;
    ASSERT_EQ(pnamSetNameAttr(bob.data(), 7, second, &c.value), 0);
    uint32_t type = 0, count = 0;
    std::string bytes;
    held(kBob, 7, second, &type, &count, &bytes);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytes.size(), c.bytes);
    AttrValue back;
    ASSERT_EQ(pnamGetNameAttr(bob.data(), 7, second, &back, 0), 0);
    EXPECT_EQ(back.type, c.readType);
    if (c.readType == kValLong) {
      EXPECT_EQ(valLongOf(back), 0x0A0B0C0D);
      EXPECT_EQ(bytes, std::string("\x0A\x0B\x0C\x0D", 4)) << "most significant byte first";
    }
    if (c.readType == (kValListBit | kValLong)) {
      ListHandle l = valGetHandle(back.payload.data());
      uint16_t n = 0;
      ASSERT_EQ(lstCount(l, &n), 0);
      ASSERT_EQ(n, 3);
      std::vector<int32_t> got;
      for (uint16_t k = 0; k < n; ++k) {
        uint8_t e[4];
        ASSERT_EQ(lstGet(l, k, e), 0);
        got.push_back(static_cast<int32_t>(valGet32(e)));
      }
      EXPECT_EQ(got, (std::vector<int32_t>{1, -2, 0x01020304}));
      // Offset 8 is the third element, after two of 4 bytes.
      EXPECT_EQ(bytes.substr(8), std::string("\x01\x02\x03\x04", 4));
    }
    if (c.readType == kValText) {
      // The first payload byte is the length: 11 stored bytes give 10.
      EXPECT_EQ(back.payload[0], c.bytes - 1);
    }
    if (c.readType == kValLongText || c.readType == kValRaw) {
      // Compares with the value passed to the write, so both must still be alive here.
      EXPECT_EQ(valBytesOf(back), valBytesOf(c.value));
    }
    // The caller's value is not changed by the write.
    valFree(&back);
    valFree(&c.value);
  }
  // Writing over an attribute that is there.
  AttrValue v = text("new");
  // 7/2 still holds the ten characters of the second case; a length of 3 afterwards shows that
  // nothing of them is left.
  ASSERT_EQ(pnamSetNameAttr(bob.data(), 7, 2, &v), 0);
  AttrValue back;
  ASSERT_EQ(pnamGetNameAttr(bob.data(), 7, 2, &back, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.payload.data() + 1), back.payload[0]), "new");
  valFree(&v);
  // Not there: an empty value with 0.
  ASSERT_EQ(pnamGetNameAttr(bob.data(), 99, 99, &back, 0), 0);
  EXPECT_EQ(back.type, kValEmpty);
  // A name the naming service does not hold cannot be written.
  auto nobody = pstr("Nobody@Sales@Acme");
  AttrValue one;
  valSetLong(&one, 1);
  EXPECT_NE(pnamSetNameAttr(nobody.data(), 7, 1, &one), 0);
}

TEST_F(NameAttrs, DirectoryAssistanceAndTheFallBack) {
  open();
  auto bob = pstr(kBob);
  AttrValue v = text("from the naming service");
  ASSERT_EQ(pnamSetNameAttr(bob.data(), 3, 4, &v), 0);
  valFree(&v);
  // Nine bytes: eight letters and the closing zero, the form in which texts are stored.
  ASSERT_EQ(pko::adminSetNcdaAttr(kBob, pko::NcAttrId{3, 5}, 3, std::string("assisted\0", 9)), pko::kOk);
  ASSERT_EQ(pko::adminSetNcdaAttr(kBob, pko::NcAttrId{3, 6}, 4, std::string("\0\0\0\x05\0\0\0\x06", 8)), pko::kOk);
  // 3/4 is in the naming service and 3/5 in directory assistance. Mode 1 finds both, mode 2 gives
  // 758 for 3/4, and mode 0 misses 3/5 and returns an empty value with status 0.
  struct Case {
    uint32_t second;
    uint8_t mode;
    StatusCode status;
    std::string text;
  } cases[] = {
      {4, 1, 0, "from the naming service"},  // 1915 from directory assistance
      {4, 2, 758, ""},
      {5, 2, 0, "assisted"},
      {5, 1, 0, "assisted"},
      {5, 0, 0, ""},
  };
  for (const Case& c : cases) {
    AttrValue back;
    EXPECT_EQ(pnamGetNameAttr(bob.data(), 3, c.second, &back, c.mode), c.status) << c.second << " " << int(c.mode);
    if (c.status == 0) {
      const std::string got = back.type == kValText
                                  ? std::string(reinterpret_cast<char*>(back.payload.data() + 1), back.payload[0])
                                  : std::string();
      EXPECT_EQ(got, c.text) << c.second << " " << int(c.mode);
    }
    valFree(&back);
  }
  AttrValue list;
  // Eight bytes of type 4 are two longs, so the answer is a list.
  ASSERT_EQ(pnamGetNameAttr(bob.data(), 3, 6, &list, 2), 0);
  EXPECT_EQ(list.type, kValListBit | kValLong);
  valFree(&list);
}

TEST_F(NameAttrs, WithoutTheDriver) {
  removeClient();
  mtd_mta_setup();
  auto bob = pstr(kBob);
  AttrValue v;
  valSetLong(&v, 1);
  EXPECT_EQ(pnamSetNameAttr(bob.data(), 1, 1, &v), kPkoNoDriver);
  AttrValue back;
  // Starting from a long shows that the failing read empties the result instead of leaving it as
  // it was.
  valSetLong(&back, 5);
  EXPECT_EQ(pnamGetNameAttr(bob.data(), 1, 1, &back, 0), kPkoNoDriver);
  EXPECT_EQ(back.type, kValEmpty);
  // The driver is checked before a session is started.
  EXPECT_EQ(pko::callCount("PkoStartNcSession"), 0u);
}

}  // namespace
