// Network names: validation, normalisation, completion, short and display
// forms, gateway addresses and address-list lengths.
#include "pelko_test_util.h"

using namespace pelkotest;

// Runs the network-name routines over small tables of inputs and compares status, text and length
// with what is expected. The fixture puts group G and organisation O into the shared state before
// each test, and routines that complete or shorten a name read them from there. Texts travel as
// length-prefixed buffers that calls such as pnamExpandName rewrite in place, so each table row
// gets a fresh one.
class Names : public Adapter {
 protected:
  void SetUp() override {
    Adapter::SetUp();
    own(true);
  }
  // The user's own group G and organisation O, with the API ready or not.
  void own(bool ready) {
    pkoState().ownGroup = "G";
    pkoState().ownOrg = "O";
    // This flag decides whether G and O are used: with it false they stay in the state, yet bob is
    // not completed and bob@G@O is not shortened.
    pkoState().apiReady = ready;
  }
  std::string expand(const std::string& name) {
    auto p = pstr(name);
    pnamExpandName(p.data());
    return text(p.data());
  }
};

TEST_F(Names, Validation) {
  const std::string long64(64, 'a'), long65(65, 'a');
  struct Case {
    std::string name;
    // With 1 a trailing bracket part is read as a gateway and left out of the length; with 0 it is
    // plain text. The unclosed "a [x" is therefore refused with 1 and has length 4 with 0.
    int suffix;
    StatusCode status;
    int16_t length;
  } cases[] = {
      {"a@b@c", 1, 0, 5},
      {"@a", 1, 1049, 0},
      {"a@@b", 1, 1049, 0},
      {"a@b@c@d", 1, 1049, 0},
      {"", 1, 1049, 0},
      {long64 + "@x@y", 1, 1049, 0},  // parts together over 64
      {long65, 0, 1049, 0},
      {std::string(62, 'a'), 1, 0, 62},
      {std::string(63, 'a'), 1, 1049, 0},  // with G and O added: 65
      {"a [gw]", 1, 0, 1},
      {" [gw]", 1, 1049, 0},
      {"a [x", 1, 1049, 0},
      {"a [x", 0, 0, 4},
      {"ab  [x@y]", 1, 0, 2},
      {"a  @ b @c", 1, 0, 9},
  };
  for (const Case& c : cases) {
    int16_t length = -1;
    EXPECT_EQ(pnamValidate(c.name.c_str(), c.suffix, &length), c.status) << c.name;
    if (c.status == 0) { EXPECT_EQ(length, c.length) << c.name; }
  }
}

// The text is rewritten in place: blanks around an @ and at the end go, while leading and inner
// ones stay. A gateway address keeps its text as typed, and the length is that of the name part, 2
// for "ab  [x@y]".
TEST_F(Names, Normalisation) {
  struct Case {
    const char* in;
    StatusCode status;
    const char* out;
    int16_t length;
  } cases[] = {
      {"a  @ b @c", 0, "a@b@c", 5},
      {" a@b", 0, " a@b", 4},
      {"a b@c", 0, "a b@c", 5},
      {"ab   ", 0, "ab", 2},
      {"ab  [x@y]", 0, "ab  [x@y]", 2},
      {" [gw]", 1049, " [gw]", 0},
  };
  for (const Case& c : cases) {
    auto p = pstr(c.in);
    int16_t n = -1;
    EXPECT_EQ(pnamNormalise(p.data(), &n), c.status) << c.in;
    EXPECT_EQ(text(p.data()), c.out) << c.in;
    if (c.status == 0) { EXPECT_EQ(n, c.length) << c.in; }
  }
}

TEST_F(Names, FullFormsWithTheOwnParts) {
  const std::pair<const char*, const char*> ready[] = {
      {"bob", "bob@G@O"},      {"bob@H", "bob@H@O"},   {"bob@H@P [x]", "bob@H@P [x]"},
      {"bob [x]", "bob@G@O [x]"}, {"b o b @ H", "b o b@H@O"}, {"@bob", "@bob"},
  };
  for (auto [in, out] : ready) { EXPECT_EQ(expand(in), out) << in; }
  auto p = pstr("bob@H [x]");
  // Unlike the expansion above, which keeps [x], this full form drops the gateway part.
  pnamFormatFull(p.data());
  EXPECT_EQ(text(p.data()), "bob@H@O");

  own(false);
  EXPECT_EQ(expand("bob"), "bob");
  NameParts parts;
  auto bob = pstr("bob");
  ASSERT_EQ(pnamParseName(bob.data(), &parts, nullptr, 1), 0);
  EXPECT_EQ(pnamSlotText(parts, kNameSlotGroup), "");
  EXPECT_EQ(pnamSlotText(parts, kNameSlotOrg), "");
  EXPECT_EQ(parts.slots[0][0], 0);
  own(true);
  ASSERT_EQ(pnamSplitName(bob.data(), &parts), 0);
  EXPECT_EQ(pnamSlotText(parts, kNameSlotGroup), "G");
  EXPECT_EQ(pnamSlotText(parts, kNameSlotOrg), "O");
  EXPECT_EQ(pnamSlotText(parts, kNameSlotItem), "bob");
  // A failed parse leaves the text as it was.
  auto bad = pstr("a@@b");
  EXPECT_EQ(pnamParseName(bad.data(), &parts, nullptr, 1), kPkoInvalidName);
  EXPECT_EQ(expand("a@@b"), "a@@b");
}

TEST_F(Names, ForeignAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"bob@H [gw]", true}, {"bob [gw]", false}, {"@bob", true}, {"bob@H@O", false}, {"bob", false}, {"a [x", true}};
  // A gateway alone does not make a name foreign, but a group before it does. @bob and the
  // unclosed "a [x" count as foreign too.
  for (auto [name, foreign] : cases) { EXPECT_EQ(pnamIsForeignAddress(pstr(name).data()), foreign) << name; }
  // A text of 255 characters: nothing is written behind it.
  std::vector<uint8_t> full(257, 'x');
  full[0] = 255;
  // Index 0 holds the length and 1 to 255 the text, so a terminator added after the last character
  // would overwrite this guard byte.
  full[256] = 0x5A;
  const auto before = full;
  EXPECT_TRUE(pnamIsForeignAddress(full.data()));
  EXPECT_EQ(full, before);
}

TEST_F(Names, ShortFormsAndDisplay) {
  struct Case {
    const char* name;
    const char* flag1;
    const char* flag0;
  } cases[] = {
      {"bob@G@O", "bob", "bob@G"},     {"bob@H@O", "bob@H", "bob@H"},     {"bob@G@P", "bob@G@P", "bob@G@P"},
      {"bob", "bob", "bob"},           {"bob@g@o", "bob", "bob@g"},       {"bob@G@O [gw]", "bob [gw]", "bob@G [gw]"},
      {"bob@G", "bob", "bob@G"},       {"a@@b", "a@@b", "a@@b"},
  };
  // Flag 1 drops the own group once the organisation is the own one; the default keeps it. With
  // another organisation the group stays in both forms, so bob@G@P is not cut.
  for (const Case& c : cases) {
    auto one = pstr(c.name), zero = pstr(c.name);
    pnamShortenName(one.data(), 1);
    pnamShortenNameDefault(zero.data());
    EXPECT_EQ(text(one.data()), c.flag1) << c.name;
    EXPECT_EQ(text(zero.data()), c.flag0) << c.name;
  }
  own(false);
  auto p = pstr("bob@G@O");
  pnamShortenName(p.data(), 1);
  EXPECT_EQ(text(p.data()), "bob@G@O");
  own(true);

  struct Display {
    int setting;
    const char* in;
    const char* out;
  } shown[] = {
      {1, "bob@G@O", "bob"}, {1, "bob [gw]", "bob "}, {1, "", ""}, {1, "@bob", ""},
      {0, "bob@G@O", "bob"}, {0, "bob@H@O", "bob@H"}, {2, "bob@H@P", "bob@H@P"},
  };
  for (const Display& d : shown) {
    envSetSettingNumber(11, d.setting);
    PStrByte out[256] = {};
    EXPECT_EQ(pnamDisplayName(pstr(d.in).data(), out), 0);
    EXPECT_EQ(text(out), d.out) << d.setting << " " << d.in;
  }
  envSetSettingNumber(11, 0);
}

TEST_F(Names, ListLengths) {
  ASSERT_EQ(lstInit(), 0);
  for (auto [total, status] : {std::pair<size_t, StatusCode>{1000, 0}, {1001, kPkoListTooLong}, {0, 0}}) {
    ListHandle list = nullptr;
    ASSERT_EQ(lstCreate(kLstRawType, kLstVariable, 0, &list), 0);
    size_t left = total;
    while (left > 0) {
      // A PStr holds at most 255 characters, so the total is spread: 1001 becomes five entries of
      // 200 and one of 1, and the list is refused for their sum.
      const size_t n = left > 200 ? 200 : left;
      ASSERT_EQ(lstInsertPStr(list, -1, pstr(std::string(n, 'n')).data()), 0);
      left -= n;
    }
    EXPECT_EQ(pnamCheckListLength(list), status) << total;
    memDisposeHandle(list);
  }
}

TEST_F(Names, FixedNamesAreFullUnlessAnInclusion) {
  ASSERT_EQ(pnamCacheInit(), 0);
  char out[256];
  pnamFixName(pstr("bob").data(), out);
  EXPECT_STREQ(out, "bob@G@O");
  // An array, not a literal, because pnamCacheMapName writes the cached text back through this
  // pointer when the name is already there.
  char incl[] = "";
  ASSERT_EQ(pnamCacheMapName("sales@G@O", incl, 6), 0);
  pnamFixName(pstr("sales").data(), out);
  EXPECT_STREQ(out, "sales");
  char user[] = "";
  ASSERT_EQ(pnamCacheMapName("ann@G@O", user, 1), 0);
  pnamFixName(pstr("ann").data(), out);
  EXPECT_STREQ(out, "ann@G@O");
}
