// The address library: address texts scanned and joined, comparison and
// shortening of addresses, with the network API ready and not.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "addr.h"
#include "intl.h"
#include "log_sandbox.h"
#include "mem.h"
#include "rsc.h"
#include "rsc_host_files.h"

namespace {

// The tests turn plain strings into length-prefixed names and lists, run the library on them and
// turn the results back into strings to compare. A shared fixture starts the memory, resource and
// character services and sets the user's own group and organisation in global session state.
// Scanning and joining are checked against each other, since a joined text must scan back to the
// same names. Comparison and shortening run with the API ready and not ready, because full names
// depend on it.
std::vector<uint8_t> pstr(std::string_view text) {
  std::vector<uint8_t> p(258, 0);
  p[0] = static_cast<uint8_t>(text.size());
  std::memcpy(p.data() + 1, text.data(), text.size());
  return p;
}

class Addresses : public ::testing::Test {
 protected:
  // The file operations must be in place before the resource file is opened, and the memory
  // manager is started before anything that makes handles.
  void SetUp() override {
    ASSERT_EQ(memInit(), 0);
    rscSetFileOps(rsctest::hostFileOps());
    rscInit();
    ASSERT_EQ(rscOpenFile((std::string(OMAIL_PROGRAM_DIR) + "/OMAILUTL.RSC").c_str(), &rscFile_), 0);
    intlSetResourceOps(nullptr);
    ASSERT_EQ(intlInit(), 0);
    own(true);
  }
  // Runs even when SetUp stopped at a failed assertion, so the file is closed only if it was
  // opened. The session state is global, so the ready flag is put back to false for whatever runs
  // next.
  void TearDown() override {
    own(false);
    if (rscFile_ >= 0) rscCloseFile(rscFile_);
    rscInit();
    rscSetFileOps(nullptr);
    rsctest::closeHostFiles();
  }
  // The user's own group G and organisation O, with the API ready or not.
  static void own(bool ready) {
    pkoState().ownGroup = "G";
    pkoState().ownOrg = "O";
    pkoState().apiReady = ready;
  }

  // The size passes through an int16_t, so a text must stay within 32767 bytes.
  static MemHandle textHandle(const std::string& text) {
    MemHandle h = nullptr;
    EXPECT_EQ(memPtrToHand(text.data(), &h, static_cast<int16_t>(text.size())), 0);
    return h;
  }
  static std::vector<std::string> names(ListHandle list) {
    std::vector<std::string> out;
    uint16_t count = 0;
    EXPECT_EQ(lstCount(list, &count), 0);
    for (uint16_t k = 0; k < count; ++k) {
      uint8_t p[258] = {};
      uint16_t full = 0;
      EXPECT_EQ(lstGetEx(list, k, p, sizeof p, &full), 0);
      out.emplace_back(reinterpret_cast<const char*>(p + 1), p[0]);
    }
    return out;
  }
  // The names a text scans to, with a separator (empty: the settings').
  static StatusCode scan(const std::string& text, std::vector<std::string>* out, const std::string& sep = "") {
    MemHandle h = textHandle(text);
    // A non-null start value makes the null check on failure meaningful: the scanner itself must
    // have cleared the pointer.
    ListHandle list = reinterpret_cast<ListHandle>(1);
    auto s = pstr(sep);
    const StatusCode st = pnamScanAddrText(h, &list, sep.empty() ? nullptr : s.data());
    // The text goes before the names are read, so the list has to hold its own copies.
    memDisposeHandle(h);
    out->clear();
    if (st == 0) {
      *out = names(list);
      memDisposeHandle(list);
    } else {
      EXPECT_EQ(list, nullptr) << text;
    }
    return st;
  }
  // Index -1 appends, which keeps the elements in the order of the items. The caller disposes of
  // the list or passes it on.
  static ListHandle makeList(const std::vector<std::string>& items, int16_t type = kValAddress) {
    ListHandle list = nullptr;
    EXPECT_EQ(lstCreate(type, kLstVariable, 0, &list), 0);
    for (const auto& n : items) EXPECT_EQ(lstInsertPStr(list, -1, pstr(n).data()), 0);
    return list;
  }
  static std::string join(const std::vector<std::string>& items, StatusCode* status = nullptr) {
    ListHandle list = makeList(items);
    MemHandle h = nullptr;
    const StatusCode st = addrListToText(list, &h);
    if (status) *status = st;
    std::string text;
    if (h) {
      // The handle's size gives the length, so extra bytes at the end of the joined text would
      // show up in the comparison.
      text.assign(reinterpret_cast<const char*>(memLockHandle(h)), static_cast<size_t>(memGetHandleSize(h)));
      memUnlockHandle(h);
      memDisposeHandle(h);
    }
    // The caller's list is not changed.
    EXPECT_EQ(names(list), items);
    memDisposeHandle(list);
    return text;
  }

  // Negative while no resource file is open.
  int16_t rscFile_ = -1;
};

// Quotes, brackets and backslashes protect a separator, empty names between separators vanish, a
// line feed ends a name, and a carriage return is dropped unless quoted. An unclosed quote or
// bracket gives 1049, and a name that is too long gives 103; either way no names come back.
TEST_F(Addresses, ScanCases) {
  // The cases are written with commas, so another separator in the settings would make their
  // failures misleading.
  ASSERT_EQ(intlListSeparator(), ',');
  // A length byte holds at most 255, so 255 characters pass and 256 fail. The 250 letters followed
  // by 10 blanks fail too: 260 characters are counted before the trailing blanks are trimmed.
  const std::string n250(250, 'a'), n255(255, 'b'), n256(256, 'c');
  struct Case {
    std::string text;
    StatusCode status;
    std::vector<std::string> names;
  } cases[] = {
      {"ann, \"desk, east\" , bob", 0, {"ann", "desk, east", "bob"}},
      {"a\\,b", 0, {"a,b"}},
      {"\\a\\\\b\\\"", 0, {"a\\b\""}},
      {"bob [x,y], sue", 0, {"bob [x,y]", "sue"}},
      {"bob [a [b] c], sue", 0, {"bob [a [b] c]", "sue"}},
      {"<x,y>, z", 0, {"<x,y>", "z"}},
      {"<a<b>, c>", 0, {"<a<b>", "c>"}},  // angle brackets do not nest
      {"ann, \"bob", 1049, {}},
      {"[a [b]", 1049, {}},
      {",,bob,,", 0, {"bob"}},
      {"", 0, {}},
      {"   \t ", 0, {}},
      {"ann\nbob", 0, {"ann", "bob"}},
      {"an\rn,\r\nbob", 0, {"ann", "bob"}},
      {"\"a\rb\"", 0, {"a\rb"}},
      {"\"a\nb\"", 0, {"a\nb"}},
      {"ann   , bob  ", 0, {"ann", "bob"}},
      {n255, 0, {n255}},
      {n256, 103, {}},
      {n250 + std::string(10, ' ') + ",x", 103, {}},
      {std::string("a\0b", 3), 0, {std::string("a\0b", 3)}},
      {"ann; bob", 0, {"ann; bob"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(scan(c.text, &got), c.status) << c.text;
    EXPECT_EQ(got, c.names) << c.text;
  }
  // An explicit separator of one character, none, or too long.
  std::vector<std::string> got;
  EXPECT_EQ(scan("ann; bob, sue", &got, ";"), 0);
  // With ";" given, the comma is ordinary text and stays inside the second name.
  EXPECT_EQ(got, (std::vector<std::string>{"ann", "bob, sue"}));
  EXPECT_EQ(scan("ann, bob", &got, ";;"), 22);
}

// The single-name scanner moves the cursor and the remaining count together, so repeated calls
// walk through one text.
TEST_F(Addresses, ScanOneName) {
  const std::string text = "  ann , \"x";
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text.data());
  int32_t left = static_cast<int32_t>(text.size());
  uint8_t out[256];
  EXPECT_EQ(pnamScanAddrName(&cursor, &left, ',', out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "ann");
  // Of 10 characters, the two blanks, "ann", a blank and the comma are used up, which is 7. The
  // blank, the quote and the x remain.
  EXPECT_EQ(left, 3);
  // An open quote: the cursor stays.
  EXPECT_EQ(pnamScanAddrName(&cursor, &left, ',', nullptr), 1049);
  EXPECT_EQ(left, 3);
  const std::string blanks = "   ,x";
  cursor = reinterpret_cast<const uint8_t*>(blanks.data());
  // The whole of the second text, three blanks, a comma and an x.
  left = 5;
  // Nothing but blanks before the separator gives 82, yet the separator is consumed and one
  // character is left.
  EXPECT_EQ(pnamScanAddrName(&cursor, &left, ',', out), 82);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(pnamFindQuote('"'), 0);
  EXPECT_EQ(pnamFindQuote('['), 1);
  EXPECT_EQ(pnamFindQuote('<'), 2);
  // A closing bracket opens nothing, so it is not found.
  EXPECT_EQ(pnamFindQuote(']'), -1);
}

// Quoting covers the name but leaves a bracketed suffix outside the quotes. A name that already
// contains quotes is escaped character by character instead. Each expected text is also scanned
// back, which shows that the quoting loses nothing.
TEST_F(Addresses, JoinCases) {
  struct Case {
    std::vector<std::string> names;
    std::string text;
  } cases[] = {
      {{"desk, east@G@O", "bob@G@O"}, "\"desk, east@G@O\",bob@G@O"},
      {{"desk, east@G@O [gw]", "bob"}, "\"desk, east@G@O\" [gw],bob"},
      {{"bob [x,y]", "sue"}, "bob [x,y],sue"},
      // Not a network name (two adjacent '@'), with the separator: quoted whole.
      {{"a,b@@c", "d"}, "\"a,b@@c\",d"},
      {{"a@@c", "d"}, "a@@c,d"},
      {{"\"x, y\"@G", "d"}, "\\\"x\\, y\\\"@G,d"},
      {{"a\\b"}, "a\\\\b"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // A start value of 1 makes a status that was never written fail the check.
    StatusCode st = 1;
    EXPECT_EQ(join(c.names, &st), c.text);
    EXPECT_EQ(st, 0);
    std::vector<std::string> back;
    EXPECT_EQ(scan(c.text, &back), 0) << c.text;
    EXPECT_EQ(back, c.names) << c.text;
  }
  // A text over 32767 bytes.
  std::vector<std::string> many(200, std::string(200, 'x'));
  // 200 names of 200 characters and 199 commas make 40199 bytes, so the join must refuse and leave
  // no text.
  StatusCode st = 0;
  EXPECT_EQ(join(many, &st), "");
  EXPECT_EQ(st, 103);
  // Elements that are not address texts.
  ListHandle texts = makeList({"a"}, kValText);
  // Starts non-null to prove that a refused list still clears the result.
  MemHandle h = reinterpret_cast<MemHandle>(1);
  EXPECT_EQ(addrListToText(texts, &h), 22);
  EXPECT_EQ(h, nullptr);
  memDisposeHandle(texts);
}

// Random names of the characters the scanner gives meaning to join and
// scan back unchanged.
TEST_F(Addresses, JoinScanRoundTrip) {
  // The fixed seed gives the same names on every run, so a failure can be repeated.
  std::mt19937 rng(4711);
  const std::string alphabet = "ab @,;\"[]<>\\\t.xyz";
  const std::vector<std::string> suffixes = {"", " [gw]", " [a,b]", "  [x [y] z]"};
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> items;
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < count; ++k) {
      std::string n;
      // Up to 20 characters plus a suffix of at most 11 stay far below the 255 limit, so a failure
      // here points to quoting and not to length.
      const int length = 1 + static_cast<int>(rng() % 20);
      for (int i = 0; i < length; ++i) n += alphabet[rng() % alphabet.size()];
      // About a third become a well-formed network name, which random characters would hardly ever
      // produce. This reaches the path that quotes the name apart from its suffix.
      if (rng() % 3 == 0) n = "bob@G@O";
      n += suffixes[rng() % suffixes.size()];
      // Scanned names never begin or end with blanks: the scanner drops them.
      while (!n.empty() && (n.back() == ' ')) n.pop_back();
      while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.erase(0, 1);
      // The scanner drops empty names, so one in the list could not come back.
      if (n.empty()) n = "x";
      items.push_back(n);
    }
    StatusCode st = 1;
    const std::string text = join(items, &st);
    ASSERT_EQ(st, 0);
    std::vector<std::string> back;
    ASSERT_EQ(scan(text, &back), 0) << text;
    ASSERT_EQ(back, items) << text;
  }
}

TEST_F(Addresses, TextToListAndSqueeze) {
  MemHandle h = textHandle("ann, bob");
  ListHandle list = nullptr;
  ASSERT_EQ(addrTextToList(h, &list), 0);
  EXPECT_EQ(names(list), (std::vector<std::string>{"ann", "bob"}));
  memDisposeHandle(list);
  memDisposeHandle(h);
  // A writable array, because the text is changed in place. The tab goes along with the spaces.
  char text[] = " a b\tc ";
  addrSqueeze(text);
  EXPECT_STREQ(text, "abc");
}

// A short name equals its full form only while the API is ready; without it, "bob" stays as it is
// and differs from "bob@G@O". Letter case does not count, a suffix in brackets survives expansion,
// and a text value is never equal to an address.
TEST_F(Addresses, Compare) {
  auto addr = [](const std::string& n, AttrType type = kValAddress) {
    AttrValue v;
    valSetText(&v, pstr(n).data(), type);
    return v;
  };
  struct Case {
    bool ready;
    AttrValue a, b;
    uint8_t answer;
  } cases[] = {
      {true, addr("bob"), addr("bob@G@O"), 0},
      {true, addr("BOB@g"), addr("bob@G@O"), 0},
      {true, addr("bob"), addr("bob@H@O"), 1},
      {true, addr("bob"), addr("bob", kValText), 1},
      {true, addr("bob [x]"), addr("bob@G@O [x]"), 0},
      {false, addr("bob"), addr("bob@G@O"), 1},
      {false, addr("bob@G@O"), addr("bob@G@O"), 0},
  };
  for (Case& c : cases) {
    own(c.ready);
    EXPECT_EQ(addrCompare(&c.a, &c.b), c.answer) << c.ready;
    // This driver's platform code is 2: the same comparison.
    EXPECT_EQ(addrCompareByDriver(&c.a, &c.b), c.answer) << c.ready;
  }
  EXPECT_EQ(addrCompare(nullptr, &cases[0].b), 1);
}

// With own names G and O, "bob@H@O" loses only the organisation, and "bob@H@P" stays whole because
// its organisation is foreign. Without the API nothing is shortened.
TEST_F(Addresses, StripValue) {
  struct Case {
    bool ready;
    uint16_t attr;
    AttrType type;
    std::string name, result;
  } cases[] = {
      {true, 69, kValAddress, "bob@G@O", "bob@G"},
      {true, 1, kValAddress, "bob@G@O", "bob"},
      {true, 1, kValText, "bob@G@O", "bob"},
      {true, 1, kValAddress, "bob@H@O", "bob@H"},
      {true, 1, kValAddress, "bob@H@P", "bob@H@P"},
      {true, 1, kValText2, "bob@G@O", "bob@G@O"},  // not an address type: left alone
      {false, 69, kValAddress, "bob@G@O", "bob@G@O"},
      {false, 1, kValAddress, "bob@G@O", "bob@G@O"},
  };
  for (const Case& c : cases) {
    own(c.ready);
    AttrValue v;
    valSetText(&v, pstr(c.name).data(), c.type);
    addrStripValue(c.attr, &v);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v.payload.data() + 1), v.payload[0]), c.result)
        << c.attr << " " << c.name;
  }
  // A list value, element by element.
  own(true);
  AttrValue list;
  ASSERT_EQ(valSetList(&list, makeList({"ann@G@O", "bob@H@O", "sue@X@Y"})), 0);
  addrStripValue(1, &list);
  // Each element is judged by itself, so one list shows all three outcomes: the item alone, the
  // item with its group, and the unchanged name.
  EXPECT_EQ(names(valGetHandle(list.payload.data())), (std::vector<std::string>{"ann", "bob@H", "sue@X@Y"}));
  valFree(&list);
}

TEST_F(Addresses, Forwarders) {
  own(true);
  auto p = pstr("ann@G@O");
  NameParts parts;
  ASSERT_EQ(addrSplitName(p.data(), &parts), 0);
  EXPECT_EQ(pnamSlotText(parts, kNameSlotItem), "ann");
  EXPECT_EQ(pnamSlotText(parts, kNameSlotGroup), "G");
  ASSERT_EQ(addrShortenName(p.data()), 0);
  // The default shortening drops the own organisation but keeps the group, as for attribute 69.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data() + 1), p[0]), "ann@G");
  EXPECT_FALSE(addrStubZero(p.data()));
  auto bad = pstr("a@@b");
  // Two adjacent "@" leave an empty part between them, which the split refuses.
  EXPECT_EQ(addrSplitName(bad.data(), &parts), 1049);
  ListHandle list = makeList({"ann", "bob"});
  EXPECT_EQ(addrCheckListLength(list), 0);
  memDisposeHandle(list);
}

}  // namespace
