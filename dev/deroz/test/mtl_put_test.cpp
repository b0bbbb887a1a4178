// The attribute line writer: wrapping, markers, nothing-written values and
// address lists.
#include "mtl_test_util.h"

namespace {

class MtlPut : public MtlValues {};

std::string written(const std::string& name, const AttrValue& v) {
  MemStream m;
  MtlStream s = m.stream();
  EXPECT_EQ(mtlPutLine(&s, P(name).data(), &v), 0);
  return m.text();
}

TEST_F(MtlPut, WrappingAndMarkerRules) {
  const std::string noComma65(65, 'x');
  std::string comma40 = std::string(40, 'a') + "," + std::string(25, 'b');  // 66, comma at 41st
  std::string comma65 = std::string(64, 'a') + "," + "b";                    // 66, comma at 65th
  const std::string long200(200, 'z');
  struct Case {
    const char* what;
    std::string name;
    AttrValue value;
    std::string expected;
  } cases[] = {
      {"one line of 10", "Note", longText("0123456789"), "Note: (1 line follows)\r\n0123456789\r\n"},
      {"two lines", "Note", longText("a\nb"), "Note: (2 lines follow)\r\na\r\nb\r\n"},
      {"false writes nothing", "Flag", [] { AttrValue v; valSetBool(&v, false); return v; }(), ""},
      {"number in its text form", "Size", [] { AttrValue v; valSetLong(&v, 42); return v; }(), "Size: 42\r\n"},
      {"empty long text writes nothing", "Note", longText(""), ""},
      {"empty text writes the name", "Subject", textValue(""), "Subject: \r\n"},
      {"65 after a 7-letter name stays", "Subject", textValue(noComma65), "Subject: " + noComma65 + "\r\n"},
      {"66 breaks after the last comma", "Subject", textValue(comma40),
       "Subject: " + comma40.substr(0, 41) + "\r\n " + comma40.substr(41) + "\r\n"},
      {"comma at 65 begins the next line", "Subject", textValue(comma65),
       "Subject: " + comma65.substr(0, 64) + "\r\n ,b\r\n"},
      {"no comma in reach: one long line", "Subject", textValue(std::string(100, 'q')),
       "Subject: " + std::string(100, 'q') + "\r\n"},
      {"200 unbroken, counted 3", "Note", longText(long200), "Note: (3 lines follow)\r\n" + long200 + "\r\n"},
      {"leading blank goes in marker form", "Subject", textValue(" x"), "Subject: (1 line follows)\r\n x\r\n"},
      {"marker-like text goes in marker form", "Subject", textValue("(1 line follows)"),
       "Subject: (1 line follows)\r\n(1 line follows)\r\n"},
      {"carriage returns dropped", "Note", longText("a\r\nb"), "Note: (2 lines follow)\r\na\r\nb\r\n"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(written(c.name, c.value), c.expected) << c.what;
    valFree(&c.value);
  }
}

TEST_F(MtlPut, CountModeMatchesWrittenUnits) {
  struct Case {
    size_t length;
    uint16_t units;
  } cases[] = {{1, 1}, {76, 1}, {77, 1}, {78, 2}, {154, 2}, {155, 3}, {200, 3}};
  for (const Case& c : cases) {
    std::string t(c.length, 'k');
    uint16_t lines = 0;
    EXPECT_EQ(mtlPutWrapped(nullptr, 0, reinterpret_cast<const uint8_t*>(t.data()), t.size(), false, false, &lines), 0);
    EXPECT_EQ(lines, c.units) << c.length;
  }
}

TEST_F(MtlPut, AddressListsFillLinesOf74) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("user" + std::to_string(i) + "@group@organisation");
  AttrValue v = textList(names, kValAddress);
  const std::string out = written("To", v);
  // Every line within 74 columns, continuation lines start with one blank.
  size_t start = 0;
  int lines = 0;
  std::string joined;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    EXPECT_LE(line.size(), 74u) << line;
    if (lines == 0) {
      ASSERT_EQ(line.rfind("To: ", 0), 0u);
      joined += line.substr(4);
    } else {
      ASSERT_EQ(line[0], ' ');
      joined += line.substr(1);
    }
    ++lines;
    start = end + 2;
  }
  EXPECT_GT(lines, 1);
  std::string expected;
  for (size_t i = 0; i < names.size(); ++i) expected += (i ? "," : "") + names[i];
  EXPECT_EQ(joined, expected);
  valFree(&v);
}

TEST_F(MtlPut, LineWidthZeroIsRefused) {
  mtlSetLineWidth(0);
  AttrValue v = longText("abc");
  MemStream m;
  MtlStream s = m.stream();
  EXPECT_EQ(mtlPutLine(&s, P("Note").data(), &v), kMtlBadArgument);
  EXPECT_EQ(mtlPutLongText(&s, &v), kMtlBadArgument);
  valFree(&v);
}

TEST_F(MtlPut, LongTextStyleBreaksAfterSeparators) {
  mtlSetLineWidth(10);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"short", "short\r\n"},
      {"aaaa bbbb cccc", "aaaa bbbb \ncccc\r\n"},
      {"abcdefghijklmno", "abcdefghij\nklmno\r\n"},
      {"one\ntwo", "one\r\ntwo\r\n"},
  };
  for (const Case& c : cases) {
    AttrValue v = longText(c.in);
    MemStream m;
    MtlStream s = m.stream();
    EXPECT_EQ(mtlPutLongText(&s, &v), 0);
    EXPECT_EQ(m.text(), c.out) << c.in;
    valFree(&v);
  }
}

StatusCode fakeAlias(const std::string& name, std::string* alias) {
  if (name == "Telefonnotiz") *alias = "PhoneNote";
  else if (name == "Fax") *alias = "Fax";
  else return kMtlNotFound;
  return 0;
}
StatusCode fakeName(const std::string& alias, std::string* name) {
  if (alias == "PhoneNote") *name = "Telefonnotiz";
  else return kMtlNotFound;
  return 0;
}
const MtlInfotypeOps kInfotypes = {fakeAlias, fakeName};

TEST(MtlInfotype, NamesAndAliasesOnTheWire) {
  struct Case {
    bool registry;
    bool toWire;
    std::string in, out;
  } cases[] = {
      {true, true, "Telefonnotiz", "PhoneNote"}, {true, true, "Fax", "Fax"},
      {true, true, "Unbekannt", "Memo"},         {false, true, "Telefonnotiz", "Memo"},
      {true, true, "", "Memo"},                  {true, false, "PhoneNote", "Telefonnotiz"},
      {true, false, "Strange", "Strange"},       {false, false, "PhoneNote", "PhoneNote"},
  };
  for (const Case& c : cases) {
    mtlSetInfotypeOps(c.registry ? &kInfotypes : nullptr);
    std::vector<uint8_t> text = P(c.in);
    ASSERT_EQ(c.toWire ? mtlInfotypeToWire(text.data()) : mtlInfotypeFromWire(text.data()), 0) << c.in;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data() + 1), text[0]), c.out) << c.in;
  }
  // A known name goes out and comes back as itself.
  mtlSetInfotypeOps(&kInfotypes);
  std::vector<uint8_t> round = P("Telefonnotiz");
  ASSERT_EQ(mtlInfotypeToWire(round.data()), 0);
  ASSERT_EQ(mtlInfotypeFromWire(round.data()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(round.data() + 1), round[0]), "Telefonnotiz");
  mtlSetInfotypeOps(nullptr);
  EXPECT_EQ(mtlInfotypeToWire(nullptr), kMtlBadArgument);
  EXPECT_EQ(mtlInfotypeFromWire(nullptr), kMtlBadArgument);
}

}  // namespace
