// The scanner primitives, and the round trip: every value the writer
// writes scans back unchanged and the next header line is found.
#include <random>

#include "dos_test_util.h"
#include "env.h"
#include "fil.h"
#include "mtl_test_util.h"

namespace {

class MtlScan : public MtlValues {};

// The tests keep the MemStream in a local and read m.pos after scanning through m.stream(), so the
// stream works on that object and the local has to stay alive as long as the stream is used.
MemStream streamOf(const std::string& s) {
  MemStream m;
  m.data.assign(s.begin(), s.end());
  return m;
}

TEST_F(MtlScan, MarkerMatching) {
  // A marker has to agree in number: "(1 line follows)" and "(2 LINES FOLLOW)" count, "(1 lines
  // follow)" and "(2 lines follows)" are ordinary text. Letter case does not matter, and text
  // after the closing parenthesis is dropped. The last case also has no line end, and its
  // characters still come back as the value.
  struct Case {
    std::string line;
    bool marker;
    uint16_t count;
    // The text handed back when the line is no marker, without its line end; it is empty for a
    // marker.
    std::string value;
  } cases[] = {
      {"(1 line follows)\r\n", true, 1, ""},
      {"(1 lines follow)\r\n", false, 0, "(1 lines follow)"},
      {"(2 LINES FOLLOW)\r\n", true, 2, ""},
      {"(2 lines follows)\r\n", false, 0, "(2 lines follows)"},
      {"(12 lines follow) and more\r\n", true, 12, ""},
      {"(x)\r\n", false, 0, "(x)"},
      {"plain value\r\n", false, 0, "plain value"},
      {"(3 line", false, 0, "(3 line"},
  };
  for (const Case& c : cases) {
    MemStream m = streamOf(c.line);
    MtlStream s = m.stream();
    std::vector<uint8_t> dest;
    uint16_t count = 0;
    bool isMarker = false;
    EXPECT_EQ(mtlScanMarker(&s, &dest, &count, &isMarker), 0) << c.line;
    EXPECT_EQ(isMarker, c.marker) << c.line;
    EXPECT_EQ(count, c.count) << c.line;
    EXPECT_EQ(std::string(dest.begin(), dest.end()), c.value) << c.line;
    // The whole line is used up in both outcomes, line end included, so a caller that gets text
    // back must take it from dest and cannot read it again.
    EXPECT_EQ(m.pos, m.data.size()) << c.line;
  }
}

TEST_F(MtlScan, HeaderNamesAndTheBlankLine) {
  // One input for four rules: blanks before the colon are not part of the name, blanks and tabs
  // after it are not part of the value, digits before a name are skipped, and an empty line ends
  // the headers.
  MemStream m = streamOf("Subject :  \tHello\r\n12To: x\r\n\r\nbody");
  MtlStream s = m.stream();
  PStrByte name[256];
  bool blank = false, colon = false;
  ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon));
  EXPECT_TRUE(colon);
  // Names are counted strings: name[0] holds the length and the characters start at name + 1, so
  // 256 bytes take the longest name of 255.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Subject");
  AttrValue v;
  ASSERT_EQ(mtlScanMessage(&s, name, &v), 0);
  EXPECT_EQ(bytesOf(v), "Hello");
  valFree(&v);
  ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon));  // leading digits skipped
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "To");
  // The value is not compared, but it has to be read: the name scan stops after the colon, and the
  // next name scan needs the stream at the start of a line.
  ASSERT_EQ(mtlScanMessage(&s, name, &v), 0);
  valFree(&v);
  ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon));
  // The empty line is a successful result with blank set and a name of length 0, not a failure.
  // Its line end is used up, so the stream stands on the first byte of the body.
  EXPECT_TRUE(blank);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(std::string(m.data.begin() + long(m.pos), m.data.end()), "body");
}

TEST_F(MtlScan, ContinuationLinesAndUnbrokenLongLines) {
  // A line that starts with a blank continues the value and loses just that one blank: "a," and "
  // b" give "a, b". A marker counts chunks of 77 characters, so 200 characters take three lines
  // (77 + 77 + 46) and 154 take exactly two. In the block "x", "" the first line end is kept as
  // "\n" and the last one is dropped.
  struct Case {
    std::string in, value;
  } cases[] = {
      {"first\r\n rest\r\nNext: 1\r\n", "firstrest"},
      {"a,\r\n  b\r\nNext: 1\r\n", "a, b"},
      {"(3 lines follow)\r\n" + std::string(200, 'z') + "\r\nNext: 1\r\n", std::string(200, 'z')},
      {"(1 line follows)\r\n" + std::string(77, 'w') + "\r\nNext: 1\r\n", std::string(77, 'w')},
      {"(2 lines follow)\r\nx\r\n\r\nNext: 1\r\n", "x\n"},
      // A last line of whole chunks: its line end belongs to the block.
      {"(2 lines follow)\r\n" + std::string(154, 'v') + "\r\nNext: 1\r\n", std::string(154, 'v')},
      // A header line longer than a chunk (no comma within reach) reads whole.
      {std::string(300, 'h') + "\r\n ,tail\r\nNext: 1\r\n", std::string(300, 'h') + ",tail"},
  };
  for (const Case& c : cases) {
    MemStream m = streamOf(c.in);
    MtlStream s = m.stream();
    AttrValue v;
    ASSERT_EQ(mtlScanMessage(&s, P("Name").data(), &v), 0);
    EXPECT_EQ(bytesOf(v), c.value) << c.in;
    valFree(&v);
    // The scanner has to look at the start of the next line to see whether it continues the value.
    // This checks that nothing of "Next" is lost by that look.
    EXPECT_EQ(std::string(m.data.begin() + long(m.pos), m.data.end()), "Next: 1\r\n") << c.in;
  }
}

// Without soft breaks a line unit is one chunk: W + 1 characters, or 512
// when asked for fixed chunks or when the driver is of kind 0.
uint16_t gDriverKind = 2;
// The driver table holds a plain function without a context argument, so a test passes the kind
// through the global.
uint16_t driverKind() { return gDriverKind; }
TransportDriver makeKindDriver() {
  TransportDriver d{};
  d.pkoDriverKind = driverKind;
  return d;
}
// mtlSetDriver is given the address of this table, so it has static lifetime and outlives each
// test that installs it.
const TransportDriver kKindDriver = makeKindDriver();

TEST_F(MtlScan, LineUnitsByChunk) {
  struct Case {
    uint16_t kind;
    bool fixedChunk;
    // Size of the first unit. With a line width of 76 a chunk is 76 + 1 = 77 characters.
    size_t first;
  } cases[] = {
      {2, false, 77},
      {2, true, 512},
      {0, false, 512},
  };
  mtlSetDriver(&kKindDriver);
  for (const Case& c : cases) {
    gDriverKind = c.kind;
    // 600 characters are more than either chunk size, so the first unit ends inside the line in
    // all three cases: 523 characters remain after 77, and 88 after 512.
    MemStream m = streamOf(std::string(600, 'q') + "\r\n");
    MtlStream s = m.stream();
    std::vector<uint8_t> dest;
    bool soft = false;
    EXPECT_EQ(mtlScanReadLine(&s, &dest, false, &soft, false, c.fixedChunk), 0) << c.kind;
    EXPECT_EQ(dest.size(), c.first) << c.kind << " " << c.fixedChunk;
    // Soft tells that the unit stopped before the real line end, so the caller must go on reading
    // the same line.
    EXPECT_TRUE(soft) << c.kind;
  }
  // The global outlives the test, so the kind changed by the cases is put back.
  gDriverKind = 2;
}

// With soft breaks and a driver whose scan flag is false, configuration
// keyword 47 chooses how continuation lines join; this system's driver
// (flag true) always drops just the one leading blank.
bool gScanFlag = false;
bool scanFlag() { return gScanFlag; }
StatusCode softOptions(TransportOptions* o) {
  *o = TransportOptions{};
  // Style 2 is the one without soft breaks; 3 turns them on, which the joining rules below depend
  // on.
  o->lineBreakStyle = 3;
  return 0;
}
TransportDriver makeJoinDriver() {
  TransportDriver d{};
  d.pkoGetTransportOptions = softOptions;
  d.pkorecvScanFlag = scanFlag;
  return d;
}
const TransportDriver kJoinDriver = makeJoinDriver();

TEST_F(MtlScan, ContinuationJoiningByKeyword) {
  // With the flag true, or with mode 1, one of three leading blanks goes and two stay. Mode 0
  // turns the run of blank, tab, blank into a single blank. Mode 2 gives one blank whether the
  // line started with one or two. Mode 5 is refused, but only once a continuation line is really
  // there.
  struct Case {
    bool flag;
    int32_t mode;
    std::string in;
    StatusCode status;
    std::string value;
  } cases[] = {
      {true, 0, "first\r\n   rest\r\n", 0, "first  rest"},
      {false, 0, "first\r\n \t rest\r\n", 0, "first rest"},
      {false, 1, "first\r\n   rest\r\n", 0, "first  rest"},
      {false, 2, "first\r\n  rest\r\n", 0, "first rest"},
      {false, 2, "first\r\n rest\r\n", 0, "first rest"},
      {false, 5, "first\r\n rest\r\n", kMtlBadArgument, ""},
      {false, 5, "first\r\nNext: 1\r\n", 0, "first"},  // no continuation: the mode is not consulted
  };
  mtlSetDriver(&kJoinDriver);
  for (const Case& c : cases) {
    gScanFlag = c.flag;
    envSetSettingNumber(47, c.mode);
    MemStream m = streamOf(c.in);
    MtlStream s = m.stream();
    AttrValue v;
    EXPECT_EQ(mtlScanMessage(&s, P("Name").data(), &v), c.status) << c.in << " mode " << c.mode;
    if (c.status == 0) {
      EXPECT_EQ(bytesOf(v), c.value) << c.in << " mode " << c.mode;
    }
    // This runs after the refused case as well, so a failing scan must leave the value in a state
    // that can be freed.
    valFree(&v);
  }
  // Leaves the keyword at 1, which drops one leading blank, instead of the invalid 5 of the last
  // case; tests that run later would otherwise fail on their continuation lines.
  envSetSettingNumber(47, 1);
}

TEST_F(MtlScan, KeptLines) {
  AttrValue v = textValue("value");
  // With the last argument true the value follows the name after ": ". With false the name stands
  // alone as the whole line, and a null value is accepted.
  EXPECT_EQ(mtlScanKeepLine(P("X-Other").data(), &v, true), 0);
  EXPECT_EQ(mtlScanKeepLine(P("no colon").data(), nullptr, false), 0);
  std::vector<uint8_t> kept = mtlScanKeptLines();
  // Each kept line is preceded by its line end instead of followed by one, so the text starts with
  // "\r\n" and has none at the end.
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "\r\nX-Other: value\r\nno colon");
  std::string big(255, 'k');
  AttrValue b = textValue(big);
  StatusCode st = 0;
  // One such line takes 2 + 1 + 2 + 255 = 260 bytes, so 200 of them offer 52,000 bytes, and the
  // loop stops at the first refusal. The limit has to be met before the lines run out for the next
  // check to hold.
  for (int i = 0; i < 200 && st == 0; ++i) st = mtlScanKeepLine(P("N").data(), &b, true);
  EXPECT_EQ(st, kMtlKeptFull);
  EXPECT_LE(mtlScanKeptLines().size(), kMtlTextMax);
}

// Random texts of letters, blanks, tabs, commas and line ends, with long
// runs and lengths near the chunk boundaries.
std::string randomText(std::mt19937& rng, size_t maxLength, bool lineEnds) {
  // Parentheses are included so that values can resemble parts of a marker; comma and blank appear
  // twice and are drawn more often, as they are the places where lines may break.
  static const char kAlphabet[] = "abcXYZ019 , \t(),";
  std::uniform_int_distribution<size_t> len(0, maxLength);
  std::uniform_int_distribution<int> kind(0, 9);
  std::string t;
  const size_t n = len(rng);
  while (t.size() < n) {
    switch (kind(rng)) {
      case 0:
        // Up to 160 characters is more than two chunks of 77, so a run can force breaks where no
        // separator is within reach.
        t.append(std::uniform_int_distribution<size_t>(1, 160)(rng), 'r');  // a run without separators
        break;
      case 1:
        // Without line ends this draw adds nothing and the loop simply draws again.
        if (lineEnds) t += '\n';
        break;
      case 2:
        t.append(std::uniform_int_distribution<size_t>(1, 12)(rng), ' ');
        break;
      default:
        // sizeof counts the closing zero byte: 17 bytes hold 16 characters, so 15 is the last
        // index that may be drawn.
        t += kAlphabet[std::uniform_int_distribution<size_t>(0, sizeof kAlphabet - 2)(rng)];
    }
  }
  // The last run may overshoot the length drawn, so the surplus is cut off here.
  t.resize(n);
  return t;
}

// Both line-break styles: 2 (no soft breaks) and another (soft breaks).
uint16_t gRoundTripStyle = 2;
StatusCode roundTripOptions(TransportOptions* o) {
  *o = TransportOptions{};
  o->lineBreakStyle = gRoundTripStyle;
  return 0;
}
TransportDriver makeStyleDriver() {
  TransportDriver d{};
  d.pkoGetTransportOptions = roundTripOptions;
  return d;
}
const TransportDriver kStyleDriver = makeStyleDriver();

TEST_F(MtlScan, EveryWrittenValueScansBackUnchanged) {
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may give other numbers with another one.
  std::mt19937 rng(20261221);
  for (uint16_t style : {uint16_t(2), uint16_t(3)})
  for (uint16_t width : {uint16_t(76), uint16_t(40), uint16_t(80)}) {
    // Must be set before mtlSetDriver: the writer works from a copy of the options, and a style
    // changed afterwards might not reach it.
    gRoundTripStyle = style;
    mtlSetDriver(&kStyleDriver);  // the writer's options copy is taken afresh
    mtlSetLineWidth(width);
    for (int round = 0; round < 60; ++round) {
      struct Item {
        std::string name;
        AttrValue value;
        std::string text;
      };
      std::vector<Item> items;
      for (int i = 0; i < 6; ++i) {
        Item it;
        it.name = "Attr" + std::to_string(i);
        // Odd items are short texts, limited to the 255 characters a length byte can count; even
        // items are long texts of up to 1500.
        if (i % 2) {
          std::string t = randomText(rng, 255, true);
          it.value = textValue(t);
          it.text = t;
        } else {
          std::string t = randomText(rng, 1500, true);
          // Every fifth round the even items 0, 2 and 4 become 1, 3 and 5 full chunks, which is
          // 77, 231 and 385 characters at width 76. There the last line has no remainder, the case
          // where a line count is easily wrong by one.
          if (round % 5 == 0) t = std::string((width + 1) * size_t(1 + i), 'e');  // whole chunks
          it.value = longText(t);
          it.text = t;
        }
        items.push_back(std::move(it));
      }
      MemStream m;
      MtlStream s = m.stream();
      // All six items are written before the first is read, so a scan that stops too early or too
      // late shows up at the following header name.
      for (Item& it : items) ASSERT_EQ(mtlPutLine(&s, P(it.name).data(), &it.value), 0);
      m.data.insert(m.data.end(), {'\r', '\n', 'B', 'o', 'd', 'y'});
      bool blank = false, colon = false;
      PStrByte name[256];
      // Only empty long texts are passed over below. An empty short text is expected to have its
      // header line and to read back as empty.
      for (Item& it : items) {
        // Values that write nothing (empty long texts) have no line.
        if (it.value.type == kValLongText && it.text.empty()) continue;
        ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon)) << m.text();
        ASSERT_FALSE(blank) << it.name << "\n" << m.text();
        ASSERT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), it.name) << m.text();
        AttrValue back;
        ASSERT_EQ(mtlScanMessage(&s, name, &back), 0);
        EXPECT_EQ(bytesOf(back), it.text) << it.name << " width " << width << " style " << style << "\n" << m.text();
        valFree(&back);
      }
      ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon));
      EXPECT_TRUE(blank);
      EXPECT_EQ(std::string(m.data.begin() + long(m.pos), m.data.end()), "Body");
      for (Item& it : items) valFree(&it.value);
    }
  }
}

// Lists as the writer joins them: texts with "," between them, address
// lists filled into lines of 74 columns; each reads back as the joined text.
TEST_F(MtlScan, ListsScanBackAsTheirJoinedText) {
  std::mt19937 rng(74);
  std::uniform_int_distribution<int> count(1, 12), length(0, 90);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> texts, addresses;
    for (int i = count(rng); i > 0; --i) {
      std::string t = randomText(rng, size_t(length(rng)), round % 3 == 0);
      // The texts have at most 90 characters, and an address at most 4 + 3 + 90 + 8 = 105, so the
      // cut at 255 is just an upper bound here. Line ends occur in every third round.
      texts.push_back(t.substr(0, 255));
      std::string a = "user" + std::to_string(round) + std::string(size_t(length(rng)), 'x') + "@grp@org";
      addresses.push_back(a.substr(0, 255));
    }
    AttrValue list = textList(texts, kValText);
    AttrValue addr = textList(addresses, kValAddress);
    MemStream m;
    MtlStream s = m.stream();
    ASSERT_EQ(mtlPutLine(&s, P("Keys").data(), &list), 0);
    ASSERT_EQ(mtlPutLine(&s, P("To").data(), &addr), 0);
    m.data.insert(m.data.end(), {'\r', '\n'});
    auto joined = [](const std::vector<std::string>& items) {
      std::string j;
      // Empty texts are joined too and leave two commas side by side, so the expected string shows
      // whether the writer skips an item.
      for (size_t i = 0; i < items.size(); ++i) j += (i ? "," : "") + items[i];
      return j;
    };
    bool blank = false, colon = false;
    PStrByte name[256];
    // The order has to match the two mtlPutLine calls above, since the names read back are not
    // compared.
    for (const std::string& expected : {joined(texts), joined(addresses)}) {
      ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon)) << m.text();
      ASSERT_FALSE(blank) << m.text();
      AttrValue back;
      ASSERT_EQ(mtlScanMessage(&s, name, &back), 0);
      EXPECT_EQ(bytesOf(back), expected) << m.text();
      valFree(&back);
    }
    ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon));
    EXPECT_TRUE(blank) << m.text();
    valFree(&list);
    valFree(&addr);
  }
}

// A small attribute name table: Subject (accepted), Folder (refused).
StatusCode fakeLookup(const PStrByte* name, uint16_t* attr) {
  // The name comes as a counted string without a closing zero byte, so its length is taken from
  // name[0].
  const std::string n(reinterpret_cast<const char*>(name + 1), name[0]);
  if (n == "Subject") *attr = 3;
  else if (n == "Folder") *attr = 26;
  else if (n == "Broken") *attr = 900;
  else return kMtlUnknownName;
  return 0;
}
StatusCode fakeProperty(uint16_t attr, uint16_t property, uint8_t* out) {
  // Attribute 900 is known by name but has no properties. "Broken" therefore passes the lookup and
  // fails in the second step, which gives a status of its own.
  if (property != kMtlPropAcceptHeader || attr == 900) return kMtlNotFound;
  *out = attr == 3 ? 1 : 0;
  return 0;
}
const MtlAttrDefOps kAttrDefs = {fakeLookup, fakeProperty};

TEST(MtlScanCheck, ReceivedNamesAreChecked) {
  struct Case {
    bool table;
    std::string name;
    StatusCode status;
    uint16_t attr;
  } cases[] = {
      {true, "Subject", 0, 3},          {true, "Folder", kMtlNotAccepted, 0},
      {true, "Nonsense", kMtlUnknownName, 0}, {true, "Broken", kMtlNotFound, 0},
      {true, "", kMtlBadArgument, 0},   {false, "Subject", kMtlUnknownName, 0},
  };
  for (const Case& c : cases) {
    mtlSetAttrDefOps(c.table ? &kAttrDefs : nullptr);
    // A value that no case expects, so the check below proves that the call stores 0 when it
    // refuses a name instead of leaving the variable alone.
    uint16_t attr = 77;
    EXPECT_EQ(mtlScanCheckAttribute(P(c.name).data(), &attr), c.status) << c.name;
    EXPECT_EQ(attr, c.attr) << c.name;
  }
  mtlSetAttrDefOps(nullptr);
  EXPECT_EQ(mtlScanCheckAttribute(nullptr, nullptr), kMtlBadArgument);
}

// ---- the body, saved texts, converted values, kept lines -----------------------------------

const char* mailDir() { return "T:\\"; }
// Only the mail directory is supplied. It names the test drive, so files the scanner saves can be
// read back with get().
const MtlStoreOps kMailStore = {nullptr, nullptr, mailDir, nullptr};

class MtlScanBody : public DosDrive {
 protected:
  void SetUp() override {
    // Files made on the drive make it current: the tests' folder comes back after.
    folder = std::filesystem::current_path();
    DosDrive::SetUp();
    ASSERT_EQ(memInit(), 0);
    ASSERT_EQ(valInit(), 0);
    ASSERT_EQ(filInit(), 0);
    mtlSetDriver(nullptr);
    mtlSetLineWidth(76);
    // The scanner keeps its header block flag and its kept lines between calls. Without the reset
    // the result of one test would carry over to the next.
    mtlScanReset();
    // The first number of a row is the attribute the tests look for in the message, and the fourth
    // entry is the type a scanned text is converted to: 41 becomes a long, 40 a list of texts.
    fakeAttrs() = {
        {8, "Text", 5, kValLongText, 1, 1},    {19, "Infotype", 5, kValText, 1, 1},
        {3, "Subject", 5, kValText, 1, 1},     {41, "Size", 5, kValLong, 1, 1},
        {40, "Keys", 5, kValListBit | kValText, 1, 1}, {17, "Rich", 5, kValMultiText, 1, 1},
        {26, "AttachInfo", 5, kValRaw, 1, 0},
    };
    mtlSetAttrDefOps(&kFakeAttrDefs);
    mtlSetMsgAccess(&kFakeMessages);
    mtlSetStoreOps(&kMailStore);
  }
  void TearDown() override {
    // The message lets go of its values first, while the tables and the drive set up for the test
    // are still in place.
    msg.clear();
    mtlScanReset();
    mtlSetStoreOps(nullptr);
    mtlSetMsgAccess(nullptr);
    mtlSetAttrDefOps(nullptr);
    // The long body test clears its texts itself, but a failed ASSERT leaves that test early, so
    // they are cleared here again.
    mtlSetTextOps(nullptr);
    lstSetValueOps(nullptr);
    DosDrive::TearDown();
    std::filesystem::current_path(folder);
  }
  std::filesystem::path folder;
  FakeMessage msg;
};

TEST_F(MtlScanBody, HeaderBlockOrBody) {
  // The text counts as a header block only if it begins with Infotype and a colon, in any letter
  // case. Then just that first value is taken and the rest stays in the stream. Otherwise the
  // characters already compared have to come back as the start of the body, as with "Info", which
  // ends before the name does. A marker block keeps its leading blank (" Memo"), while a
  // continuation line loses it ("Memo,Fax").
  struct Case {
    const char* what;
    std::string in;
    std::string name, value, left;
    bool seen;
  } cases[] = {
      {"header block", "Infotype: Memo\r\nSubject: x\r\n", "Infotype", "Memo", "Subject: x\r\n", true},
      {"blanks before the colon", "Infotype \t: Memo\r\nrest", "Infotype", "Memo", "rest", true},
      {"other letter case", "INFOTYPE:  Memo\r\n", "Infotype", "Memo", "", true},
      {"a value in marker form", "Infotype: (1 line follows)\r\n Memo\r\nX: 1\r\n", "Infotype", " Memo", "X: 1\r\n",
       true},
      {"a continued value", "Infotype: Memo,\r\n Fax\r\nX: 1\r\n", "Infotype", "Memo,Fax", "X: 1\r\n", true},
      {"plain body", "Dear Ann,\r\nhello", "", "Dear Ann,\r\nhello", "", false},
      {"name without colon", "Infotype Memo\r\n", "", "Infotype Memo\r\n", "", false},
      {"a shorter first line", "Info\r\nmore", "", "Info\r\nmore", "", false},
      {"empty", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mtlScanReset();
    MemStream m = streamOf(c.in);
    MtlStream s = m.stream();
    PStrByte name[256];
    AttrValue v;
    // Starts as true so that the check below shows the call really stores false.
    bool cut = true;
    ASSERT_EQ(mtlScanBody(&s, name, &v, nullptr, &cut), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), c.name);
    EXPECT_EQ(bytesOf(v), c.value);
    EXPECT_FALSE(cut);
    EXPECT_EQ(std::string(m.data.begin() + long(m.pos), m.data.end()), c.left);
    EXPECT_EQ(mtlScanHeaderBlockSeen(), c.seen);
    valFree(&v);
  }
}

TEST_F(MtlScanBody, LongBodyIsCutWithANoticeOrSavedToAFile) {
  std::string big;
  for (int i = 0; big.size() < 40000; ++i) big += "line " + std::to_string(i) + "\r\n";
  {
    MemStream m = streamOf(big);
    MtlStream s = m.stream();
    PStrByte name[256];
    AttrValue v;
    bool cut = false;
    ASSERT_EQ(mtlScanBody(&s, name, &v, nullptr, &cut), 0);
    EXPECT_TRUE(cut);
    const std::string text = bytesOf(v);
    ASSERT_EQ(text.size(), kMtlTextMax);
    // The notice lies inside the limit, so the text kept ends where the notice begins, and the
    // number in it is the body size minus that position. The search covers the last 64 bytes only.
    const std::string notice = "\r\n[" + std::to_string(big.size() - text.find("\r\n[", kMtlTextMax - 64)) +
                               " more bytes not shown]\r\n";
    EXPECT_EQ(text.substr(text.size() - notice.size()), notice);
    EXPECT_EQ(text.substr(0, 1000), big.substr(0, 1000));
    // The part that is not shown is still read, so the stream does not stop in the middle of the
    // body.
    EXPECT_EQ(m.pos, m.data.size());
    valFree(&v);
  }
  {
    // A notice format from the resource file never reaches printf.
    static const MtlTextOps texts = {[](std::string* f) {
                                       *f = "%s%n cut %ld%%";
                                       return true;
                                     },
                                     nullptr, nullptr};
    mtlSetTextOps(&texts);
    MemStream m = streamOf(big);
    MtlStream s = m.stream();
    PStrByte name[256];
    AttrValue v;
    bool cut = false;
    ASSERT_EQ(mtlScanBody(&s, name, &v, nullptr, &cut), 0);
    const std::string text = bytesOf(v);
    const size_t at = text.find("%n cut ");
    ASSERT_NE(at, std::string::npos);
    // Only %ld is replaced by the number and %% becomes a single percent sign, while %n stays as
    // plain characters. The number is the body size minus the position of %n, so %s in front of it
    // adds nothing to the text.
    EXPECT_EQ(text.substr(at), "%n cut " + std::to_string(big.size() - at) + "%");
    EXPECT_EQ(text.size(), kMtlTextMax);
    valFree(&v);
    mtlSetTextOps(nullptr);
  }
  {
    MemStream m = streamOf(big);
    MtlStream s = m.stream();
    PStrByte name[256];
    AttrValue v;
    bool cut = true;
    MtlScanFile file;
    // With a file record the whole body goes to the file, nothing counts as cut, and the value
    // holds only a sentence that says so.
    ASSERT_EQ(mtlScanBody(&s, name, &v, &file, &cut), 0);
    EXPECT_FALSE(cut);
    EXPECT_EQ(file.saved, 1);
    ASSERT_EQ(file.path.rfind("T:\\", 0), 0u) << file.path;
    // get() wants the name without the drive, so the three characters "T:\" are taken off.
    EXPECT_EQ(get(file.path.substr(3)), big);
    EXPECT_EQ(bytesOf(v), "The text was saved as a file of the mail directory.");
    valFree(&v);
  }
}

TEST_F(MtlScanBody, LongMarkerBlockGoesToAFile) {
  std::string lines;
  // 700 lines of 72 bytes with their line ends make 50,400 bytes, more than a value may hold.
  for (int i = 0; i < 700; ++i) lines += std::string(70, char('a' + i % 26)) + "\r\n";
  const std::string in = "(700 lines follow)\r\n" + lines;
  MemStream m = streamOf(in);
  MtlStream s = m.stream();
  AttrValue v;
  MtlScanFile file;
  ASSERT_EQ(mtlScanMessage(&s, P("Text").data(), &v, &file), 0);
  EXPECT_EQ(file.saved, 1);
  // The file holds the lines with their line ends, the last one included, but not the marker line.
  EXPECT_EQ(get(file.path.substr(3)), lines);
  valFree(&v);
  // Without a file record the text is cut at the limit.
  MemStream again = streamOf(in);
  MtlStream s2 = again.stream();
  ASSERT_EQ(mtlScanMessage(&s2, P("Text").data(), &v), 0);
  EXPECT_EQ(bytesOf(v).size(), kMtlTextMax);
  valFree(&v);
}

TEST_F(MtlScanBody, ScannedTextsTakeTheAttributesTypes) {
  // A text that is too long is cut to 255 characters for a single text, but makes the conversion
  // of a list fail. Attribute 26 succeeds with an empty value, while a number that cannot be read
  // and an unknown attribute fail.
  struct Case {
    uint16_t attr;
    std::string text;
    bool ok;
    uint16_t type;
    std::string value;  // texts; lists joined with ';'
  } cases[] = {
      {3, "Hello", true, kValText, "Hello"},
      {3, std::string(300, 's'), true, kValText, std::string(255, 's')},
      {8, "a\nb", true, kValLongText, "a\nb"},
      {41, "123", true, kValLong, ""},
      {41, "many", false, 0, ""},
      {40, "red,green,blue", true, kValListBit | kValText, "red;green;blue;"},
      {17, "rich text", true, kValMultiText, "rich text"},
      {26, "records", true, kValEmpty, ""},
      {99, "unknown attribute", false, 0, ""},
      {40, "red," + std::string(300, 'd'), false, 0, ""},
  };
  // How many handles can still be had: a failed conversion keeps none.
  auto freeHandles = [] {
    std::vector<MemHandle> taken;
    while (MemHandle h = memNewHandle(0)) taken.push_back(h);
    for (MemHandle h : taken) memDisposeHandle(h);
    return taken.size();
  };
  const size_t before = freeHandles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AttrValue v = longText(c.text);
    EXPECT_EQ(mtlScanConvertValue(c.attr, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v.type, c.type);
      if (v.type & kValListBit) {
        std::string j;
        for (const std::string& i : listItems(v)) j += i + ";";
        EXPECT_EQ(j, c.value);
      } else if (v.type == kValLong) {
        EXPECT_EQ(valLongOf(v), 123);
      } else if (v.type != kValEmpty) {
        EXPECT_EQ(bytesOf(v), c.value);
      }
    }
    valFree(&v);
  }
  // Each value was freed, whether its conversion worked or not, so a smaller count means that a
  // conversion lost a handle on the way.
  EXPECT_EQ(freeHandles(), before);
}

TEST_F(MtlScanBody, KeptLinesJoinTheText) {
  // Nothing kept: nothing changes.
  ASSERT_EQ(mtlScanSaveKeptLines(&msg), 0);
  EXPECT_TRUE(msg.entries.empty());
  AttrValue v = textValue("value");
  ASSERT_EQ(mtlScanKeepLine(P("X-One").data(), &v, true), 0);
  ASSERT_EQ(mtlScanSaveKeptLines(&msg), 0);
  ASSERT_NE(msg.find(8), nullptr);
  EXPECT_EQ(bytesOf(*msg.find(8)), "\r\nX-One: value\r\n");
  EXPECT_TRUE(msg.changed);
  // Saving empties the kept lines; otherwise the second save below would add X-One again.
  EXPECT_TRUE(mtlScanKeptLines().empty());
  // Appended to the text already there.
  ASSERT_EQ(mtlScanKeepLine(P("X-Two").data(), &v, true), 0);
  ASSERT_EQ(mtlScanSaveKeptLines(&msg), 0);
  EXPECT_EQ(bytesOf(*msg.find(8)), "\r\nX-One: value\r\n\r\nX-Two: value\r\n");
  // The second save extends the existing text entry and does not add another one for the same
  // attribute.
  EXPECT_EQ(msg.entries.size(), 1u);
}

}  // namespace


// Lines written to memory by the writer, read from a file into a message:
// known names take their attribute's type, unknown names are skipped.
TEST_F(MtlScanBody, TextPartReadsWrittenLinesIntoTheMessage) {
  std::vector<uint8_t> bytes;
  // The cursor points at the vector and the stream at the cursor, so both have to stay in place
  // until the last line is written.
  MtlVectorCursor cursor{&bytes, 0};
  MtlStream out = mtlVectorStream(&cursor);
  AttrValue subject = textValue("Quarterly figures, draft 2");
  AttrValue keys = textList({"budget", "q3"}, kValText);
  AttrValue note = textValue("not ours");
  // 300 characters and a line end do not fit one line, so this value also tests a text that spans
  // several lines of the file.
  AttrValue text = longText(std::string(300, 'x') + "\nsecond line");
  ASSERT_EQ(mtlPutLine(&out, P("Subject").data(), &subject), 0);
  ASSERT_EQ(mtlPutLine(&out, P("Keys").data(), &keys), 0);
  ASSERT_EQ(mtlPutLine(&out, P("Unknown").data(), &note), 0);
  ASSERT_EQ(mtlPutLine(&out, P("Text").data(), &text), 0);
  put("part.txt", std::string(bytes.begin(), bytes.end()));

  StreamHandle s = 0;
  ASSERT_EQ(fstrOpen("T:\\PART.TXT", "r", "r", &s), 0);
  ASSERT_EQ(mtlReadTextPart(&s, &msg), 0);
  fstrClose(&s);
  ASSERT_NE(msg.find(3), nullptr);
  EXPECT_EQ(bytesOf(*msg.find(3)), "Quarterly figures, draft 2");
  ASSERT_NE(msg.find(40), nullptr);
  EXPECT_EQ(listItems(*msg.find(40)), (std::vector<std::string>{"budget", "q3"}));
  ASSERT_NE(msg.find(8), nullptr);
  EXPECT_EQ(bytesOf(*msg.find(8)), bytesOf(text));
  // Four lines were written and three arrive: "Unknown" has no row in the attribute table, and its
  // value is passed over without stopping the read.
  EXPECT_EQ(msg.entries.size(), 3u);
  EXPECT_TRUE(msg.changed);
  for (AttrValue* v : {&subject, &keys, &note, &text}) valFree(v);

  // A bundle holds only the message type and sensitive attributes: none of these.
  msg.clear();
  // The file is opened anew for each read, so that every read starts at the first line.
  ASSERT_EQ(fstrOpen("T:\\PART.TXT", "r", "r", &s), 0);
  ASSERT_EQ(mtlReadTextPart(&s, &msg, true), 0);
  fstrClose(&s);
  EXPECT_TRUE(msg.entries.empty());

  // Without attribute definitions nothing is read.
  mtlSetAttrDefOps(nullptr);
  ASSERT_EQ(fstrOpen("T:\\PART.TXT", "r", "r", &s), 0);
  // The missing table is reported as an error, not taken as a file full of unknown names, which
  // would be skipped and end with 0.
  EXPECT_EQ(mtlReadTextPart(&s, &msg), kMtlBadArgument);
  fstrClose(&s);
}
