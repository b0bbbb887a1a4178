// The scanner primitives, and the round trip: every value the writer
// writes scans back unchanged and the next header line is found.
#include <random>

#include "mtl_test_util.h"

namespace {

class MtlScan : public MtlValues {};

MemStream streamOf(const std::string& s) {
  MemStream m;
  m.data.assign(s.begin(), s.end());
  return m;
}

TEST_F(MtlScan, MarkerMatching) {
  struct Case {
    std::string line;
    bool marker;
    uint16_t count;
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
    EXPECT_EQ(m.pos, m.data.size()) << c.line;
  }
}

TEST_F(MtlScan, HeaderNamesAndTheBlankLine) {
  MemStream m = streamOf("Subject :  \tHello\r\n12To: x\r\n\r\nbody");
  MtlStream s = m.stream();
  PStrByte name[256];
  bool blank = false, colon = false;
  ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon));
  EXPECT_TRUE(colon);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Subject");
  AttrValue v;
  ASSERT_EQ(mtlScanMessage(&s, name, &v), 0);
  EXPECT_EQ(bytesOf(v), "Hello");
  valFree(&v);
  ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon));  // leading digits skipped
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "To");
  ASSERT_EQ(mtlScanMessage(&s, name, &v), 0);
  valFree(&v);
  ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon));
  EXPECT_TRUE(blank);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(std::string(m.data.begin() + long(m.pos), m.data.end()), "body");
}

TEST_F(MtlScan, ContinuationLinesAndUnbrokenLongLines) {
  struct Case {
    std::string in, value;
  } cases[] = {
      {"first\r\n rest\r\nNext: 1\r\n", "firstrest"},
      {"a,\r\n  b\r\nNext: 1\r\n", "a, b"},
      {"(3 lines follow)\r\n" + std::string(200, 'z') + "\r\nNext: 1\r\n", std::string(200, 'z')},
      {"(1 line follows)\r\n" + std::string(77, 'w') + "\r\nNext: 1\r\n", std::string(77, 'w')},
      {"(2 lines follow)\r\nx\r\n\r\nNext: 1\r\n", "x\n"},
  };
  for (const Case& c : cases) {
    MemStream m = streamOf(c.in);
    MtlStream s = m.stream();
    AttrValue v;
    ASSERT_EQ(mtlScanMessage(&s, P("Name").data(), &v), 0);
    EXPECT_EQ(bytesOf(v), c.value) << c.in;
    valFree(&v);
    EXPECT_EQ(std::string(m.data.begin() + long(m.pos), m.data.end()), "Next: 1\r\n") << c.in;
  }
}

TEST_F(MtlScan, KeptLines) {
  AttrValue v = textValue("value");
  EXPECT_EQ(mtlScanKeepLine(P("X-Other").data(), &v, true), 0);
  EXPECT_EQ(mtlScanKeepLine(P("no colon").data(), nullptr, false), 0);
  std::vector<uint8_t> kept = mtlScanKeptLines();
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "\r\nX-Other: value\r\nno colon");
  std::string big(255, 'k');
  AttrValue b = textValue(big);
  StatusCode st = 0;
  for (int i = 0; i < 200 && st == 0; ++i) st = mtlScanKeepLine(P("N").data(), &b, true);
  EXPECT_EQ(st, kMtlKeptFull);
  EXPECT_LE(mtlScanKeptLines().size(), kMtlTextMax);
}

// Random texts of letters, blanks, tabs, commas and line ends, with long
// runs and lengths near the chunk boundaries.
std::string randomText(std::mt19937& rng, size_t maxLength, bool lineEnds) {
  static const char kAlphabet[] = "abcXYZ019 , \t(),";
  std::uniform_int_distribution<size_t> len(0, maxLength);
  std::uniform_int_distribution<int> kind(0, 9);
  std::string t;
  const size_t n = len(rng);
  while (t.size() < n) {
    switch (kind(rng)) {
      case 0:
        t.append(std::uniform_int_distribution<size_t>(1, 160)(rng), 'r');  // a run without separators
        break;
      case 1:
        if (lineEnds) t += '\n';
        break;
      case 2:
        t.append(std::uniform_int_distribution<size_t>(1, 12)(rng), ' ');
        break;
      default:
        t += kAlphabet[std::uniform_int_distribution<size_t>(0, sizeof kAlphabet - 2)(rng)];
    }
  }
  t.resize(n);
  return t;
}

TEST_F(MtlScan, EveryWrittenValueScansBackUnchanged) {
  std::mt19937 rng(20261221);
  for (uint16_t width : {uint16_t(76), uint16_t(40), uint16_t(80)}) {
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
        if (i % 2) {
          std::string t = randomText(rng, 255, true);
          it.value = textValue(t);
          it.text = t;
        } else {
          std::string t = randomText(rng, 1500, true);
          if (round % 5 == 0) t = std::string((width + 1) * size_t(1 + i), 'e');  // whole chunks
          it.value = longText(t);
          it.text = t;
        }
        items.push_back(std::move(it));
      }
      MemStream m;
      MtlStream s = m.stream();
      for (Item& it : items) ASSERT_EQ(mtlPutLine(&s, P(it.name).data(), &it.value), 0);
      m.data.insert(m.data.end(), {'\r', '\n', 'B', 'o', 'd', 'y'});
      bool blank = false, colon = false;
      PStrByte name[256];
      for (Item& it : items) {
        // Values that write nothing (empty long texts) have no line.
        if (it.value.type == kValLongText && it.text.empty()) continue;
        ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon)) << m.text();
        ASSERT_FALSE(blank) << it.name << "\n" << m.text();
        ASSERT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), it.name) << m.text();
        AttrValue back;
        ASSERT_EQ(mtlScanMessage(&s, name, &back), 0);
        EXPECT_EQ(bytesOf(back), it.text) << it.name << " width " << width << "\n" << m.text();
        valFree(&back);
      }
      ASSERT_TRUE(mtlScanHeaderName(&s, name, &blank, &colon));
      EXPECT_TRUE(blank);
      EXPECT_EQ(std::string(m.data.begin() + long(m.pos), m.data.end()), "Body");
      for (Item& it : items) valFree(&it.value);
    }
  }
}

// A small attribute name table: Subject (accepted), Folder (refused).
StatusCode fakeLookup(const PStrByte* name, uint16_t* attr) {
  const std::string n(reinterpret_cast<const char*>(name + 1), name[0]);
  if (n == "Subject") *attr = 3;
  else if (n == "Folder") *attr = 26;
  else if (n == "Broken") *attr = 900;
  else return kMtlUnknownName;
  return 0;
}
StatusCode fakeProperty(uint16_t attr, uint16_t property, uint8_t* out) {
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
    uint16_t attr = 77;
    EXPECT_EQ(mtlScanCheckAttribute(P(c.name).data(), &attr), c.status) << c.name;
    EXPECT_EQ(attr, c.attr) << c.name;
  }
  mtlSetAttrDefOps(nullptr);
  EXPECT_EQ(mtlScanCheckAttribute(nullptr, nullptr), kMtlBadArgument);
}

}  // namespace
