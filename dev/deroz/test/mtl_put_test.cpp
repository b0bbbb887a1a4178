// The attribute line writer: wrapping, markers, nothing-written values and
// address lists.
#include <strings.h>

#include <cctype>

#include "mtl_test_util.h"

namespace {

// Checks how values become text lines, by writing them to a memory stream and comparing the
// result. The first tests give values straight to the line writer, its counting mode and the
// long-text writer; then come the infotype names. The last ones go through a whole message, where
// MtlPutAttr supplies fake attribute definitions, a fake message and a driver with address
// functions. Those functions leave visible marks, upper case and an added "@grp@org", so the
// expected text shows which ran and in what order. Values made by a test stay its own and are
// freed after writing.
class MtlPut : public MtlValues {};

// Serves only values that can be written, since it expects status 0; refusals are tested with
// mtlPutLine directly.
std::string written(const std::string& name, const AttrValue& v) {
  MemStream m;
  MtlStream s = m.stream();
  EXPECT_EQ(mtlPutLine(&s, P(name).data(), &v), 0);
  return m.text();
}

TEST_F(MtlPut, WrappingAndMarkerRules) {
  // "Subject: " takes 9 columns, so 65 more characters fill a line of 74 exactly and a sixty-sixth
  // is too many.
  const std::string noComma65(65, 'x');
  // The comma stays at the end of the first line, and the other 25 characters follow on a line
  // that begins with one blank.
  std::string comma40 = std::string(40, 'a') + "," + std::string(25, 'b');  // 66, comma at 41st
  // Here the break falls before the comma: the first line keeps 64 characters and the next one
  // reads " ,b".
  std::string comma65 = std::string(64, 'a') + "," + "b";                    // 66, comma at 65th
  // Counts as three lines in the marker but is written as one, because the marker counts units of
  // width and not the line ends written.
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
    // A unit holds 77 characters and a started one counts in full: 77 gives 1, 78 gives 2, 154
    // gives 2 and 155 gives 3.
    size_t length;
    uint16_t units;
  } cases[] = {{1, 1}, {76, 1}, {77, 1}, {78, 2}, {154, 2}, {155, 3}, {200, 3}};
  for (const Case& c : cases) {
    std::string t(c.length, 'k');
    uint16_t lines = 0;
    // With no stream, nothing is written and only the count is returned.
    EXPECT_EQ(mtlPutWrapped(nullptr, 0, reinterpret_cast<const uint8_t*>(t.data()), t.size(), false, false, &lines), 0);
    EXPECT_EQ(lines, c.units) << c.length;
  }
}

TEST_F(MtlPut, AddressListsFillLinesOf74) {
  std::vector<std::string> names;
  // Each name has 24 characters, 25 with its comma. Three of them after "To: " would need 4 + 75 =
  // 79 columns, so the list has to wrap.
  for (int i = 0; i < 8; ++i) names.push_back("user" + std::to_string(i) + "@group@organisation");
  AttrValue v = textList(names, kValAddress);
  const std::string out = written("To", v);
  // Every line within 74 columns, continuation lines start with one blank.
  size_t start = 0;
  int lines = 0;
  // Collects the lines without the name and the leading blanks. Comparing it with the plain list
  // shows that wrapping loses no comma and adds none.
  std::string joined;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    // Also requires the last line to be ended.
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
    // Steps over the two characters of the line end.
    start = end + 2;
  }
  EXPECT_GT(lines, 1);
  std::string expected;
  for (size_t i = 0; i < names.size(); ++i) expected += (i ? "," : "") + names[i];
  EXPECT_EQ(joined, expected);
  valFree(&v);
}

// An address and its comma may end exactly at column 74.
TEST_F(MtlPut, AddressListLineEndsAtColumn74) {
  // 4 for "To: ", 30 and a comma, 38 and a comma: 74 in all. The third name therefore starts the
  // next line.
  const std::string a(30, 'a'), b(38, 'b');
  AttrValue v = textList({a, b, "c"}, kValAddress);
  EXPECT_EQ(written("To", v), "To: " + a + "," + b + ",\r\n c\r\n");
  valFree(&v);
}

// Each address goes to the driver's list-to-text conversion alone, as a
// one-element address list.
StatusCode bracketedSingle(ListHandle list, PStrByte out[256]) {
  uint16_t n = 0;
  // Anything but exactly one address is an error, so a writer that passed the whole list at once
  // would fail.
  if (lstCount(list, &n) != 0 || n != 1) return 22;
  // Large enough for a length byte and the 255 characters it can announce.
  uint8_t e[258] = {};
  uint16_t full = 0;
  if (lstGetEx(list, 0, e, sizeof e, &full) != 0) return 22;
  // The brackets add two to the length, so the address may have at most 253 characters. For "ann"
  // the length is 5 and the closing bracket goes to out[5].
  out[0] = uint8_t(e[0] + 2);
  out[1] = '<';
  std::memcpy(out + 2, e + 1, e[0]);
  out[e[0] + 2] = '>';
  return 0;
}
StatusCode refusesBob(ListHandle list, PStrByte out[256]) {
  uint8_t e[258] = {};
  uint16_t full = 0;
  lstGetEx(list, 0, e, sizeof e, &full);
  // Only the second address of the test is refused, so the failure comes after "ann" has been
  // converted.
  if (std::string(reinterpret_cast<char*>(e + 1), e[0]) == "bob") return 1379;
  return bracketedSingle(list, out);
}

TEST_F(MtlPut, AddressesAreMadeCanonicalOneByOne) {
  struct Case {
    StatusCode (*convert)(ListHandle, PStrByte*);
    StatusCode status;
    std::string text;
  } cases[] = {
      {nullptr, 0, "To: ann,bob\r\n"},
      {bracketedSingle, 0, "To: <ann>,<bob>\r\n"},
      {refusesBob, 1379, ""},
  };
  for (const Case& c : cases) {
    TransportDriver d{};
    // Null in the first case: a driver without this function leaves the addresses as they are.
    d.addrListToText = c.convert;
    mtlSetDriver(&d);
    AttrValue v = textList({"ann", "bob"}, kValAddress);
    MemStream m;
    MtlStream s = m.stream();
    EXPECT_EQ(mtlPutLine(&s, P("To").data(), &v), c.status);
    // After a refusal only the status is checked, not what the stream may already hold.
    if (c.status == 0) {
      EXPECT_EQ(m.text(), c.text);
    }
    valFree(&v);
    // The table is local to this pass, so it is taken out before it goes away.
    mtlSetDriver(nullptr);
  }
}

// The width is checked before anything is written, in all three writers.
TEST_F(MtlPut, LineWidthZeroIsRefused) {
  mtlSetLineWidth(0);
  AttrValue v = longText("abc");
  MemStream m;
  MtlStream s = m.stream();
  EXPECT_EQ(mtlPutLine(&s, P("Note").data(), &v), kMtlBadArgument);
  EXPECT_EQ(mtlPutValue(&s, P("Note").data(), &v), kMtlBadArgument);
  EXPECT_EQ(mtlPutLongText(&s, &v), kMtlBadArgument);
  EXPECT_EQ(m.text(), "");  // not even the name
  valFree(&v);
}

TEST_F(MtlPut, LongTextStyleBreaksAfterSeparators) {
  // With ten columns, "aaaa bbbb " fills a line up to and including its blank, so the break comes
  // after it. Fifteen letters without a separator are cut at ten. A break made by wrapping is a
  // bare newline, while a line end of the text itself becomes a carriage return and newline.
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

// An unknown name leaves the alias untouched and reports that it was not found.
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
  // The directions treat unknown names differently. Going out, a name that is unknown or empty, or
  // any name without a registry, becomes "Memo"; coming in, an unknown alias is kept as it is.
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
    // The conversion works in place and may lengthen the text, from 9 to 12 characters for
    // "PhoneNote", so the buffer needs room beyond the name it holds.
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

// ---- attributes of a message ----------------------------------------------------------------

// The driver's address services: a conversion that makes a new list of
// upper-cased names (attribute 1) or converts in place (others), and an
// expansion that completes a bare name.
StatusCode upperAddresses(uint16_t attr, AttrValue* v, uint8_t, bool* made) {
  // Changes the characters in place behind the length byte, so the length stays the same.
  auto upper = [](uint8_t* p) {
    for (int i = 1; i <= p[0]; ++i) p[i] = uint8_t(std::toupper(p[i]));
  };
  // A single address lies in the payload itself; a list is reached through the handle stored
  // there.
  if (!(v->type & kValListBit)) {
    upper(v->payload.data());
    return 0;
  }
  ListHandle old = valGetHandle(v->payload.data());
  ListHandle list = old;
  // Attribute 1 works on a copy and reports it through the last argument, other lists are changed
  // directly. The writer has to cope with both and still leave the message as it was.
  if (attr == 1) {
    EXPECT_EQ(lstDuplicate(&list, old), 0);
  }
  uint16_t n = 0;
  lstCount(list, &n);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[260] = {};
    uint16_t full = 0;
    lstGetEx(list, i, e, sizeof e, &full);
    upper(e);
    // The loop works on a copy of the item, so the result must be put back into the list.
    lstReplacePStr(list, i, e);
  }
  if (attr == 1) {
    valPutHandle(v->payload.data(), list);
    *made = true;
  }
  return 0;
}
void expandName(PStrByte name[256]) {
  std::string n(reinterpret_cast<const char*>(name + 1), name[0]);
  // A name that already has an "@" is complete: "ann" becomes "ann@grp@org", while "bob@x@y"
  // stays.
  if (n.find('@') == std::string::npos) n += "@grp@org";
  name[0] = uint8_t(n.size());
  std::memcpy(name + 1, n.data(), n.size());
}
StatusCode sameAddress(const AttrValue* a, const AttrValue* b) {
  // Ignores case, so "ANN" and "ann" are the same person; 0 means equal.
  return strcasecmp(bytesOf(*a).c_str(), bytesOf(*b).c_str()) == 0 ? 0 : 1;
}

class MtlPutAttr : public MtlValues {
 protected:
  void SetUp() override {
    MtlValues::SetUp();
    // Two rows differ on purpose: "Odd" has kind 3 where the others have 5, for the kind check,
    // and "To" alone has 0 in the fifth place, for the case that is not packable.
    fakeAttrs() = {
        {1, "To", 5, kValListBit | kValAddress, 0, 1},       {2, "From", 5, kValAddress, 1, 1},
        {3, "Subject", 5, kValText, 1, 1},                    {8, "Text", 5, kValLongText, 1, 1},
        {9, "Attachments", 5, kValListBit | kValText2, 1, 1}, {26, "AttachInfo", 5, kValRaw, 1, 0},
        {47, "KeepPaths", 5, kValBool, 1, 1},                 {50, "Flag", 5, kValBool, 1, 1},
        {60, "Odd", 3, kValText, 1, 1},                       {69, "Recipients", 5, kValListBit | kValAddress, 1, 1},
    };
    mtlSetAttrDefOps(&kFakeAttrDefs);
    mtlSetMsgAccess(&kFakeMessages);
    driver.pkoxmitAddrAttrText = upperAddresses;
    driver.pnamExpandName = expandName;
    driver.addrCompare = sameAddress;
    // The table is a member of the fixture, so it lasts as long as the test that uses it.
    mtlSetDriver(&driver);
  }
  void TearDown() override {
    msg.clear();
    mtlSetMsgAccess(nullptr);
    mtlSetAttrDefOps(nullptr);
    MtlValues::TearDown();
  }
  TransportDriver driver{};
  FakeMessage msg;
};

TEST_F(MtlPutAttr, OneAttributeAsLines) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, AttrValue>> attrs;
    uint16_t attr;
    bool addresses, checkKind, packableOnly;
    std::string expected;
  };
  auto boolean = [](bool b) {
    AttrValue v;
    valSetBool(&v, b);
    return v;
  };
  // The recipient cases show the order of the steps. "ANN@grp@org" has a small-letter ending, so
  // conversion comes before expansion. A sole recipient who is the sender is only expanded and
  // keeps its small letters. "To" is converted but not expanded, and the sender is neither.
  Case cases[] = {
      {"absent", {}, 3, true, true, false, ""},
      {"text", {{3, textValue("Hello")}}, 3, true, true, false, "Subject: Hello\r\n"},
      {"not packable", {{1, textList({"ann"}, kValAddress)}}, 1, true, true, true, ""},
      {"packable", {{3, textValue("Hi")}}, 3, true, true, true, "Subject: Hi\r\n"},
      {"name of another kind", {{60, textValue("x")}}, 60, true, true, false, ""},
      {"kind not checked", {{60, textValue("x")}}, 60, true, false, false, "Odd: x\r\n"},
      {"attachment records never", {{26, textValue("x")}}, 26, true, true, false, ""},
      {"false", {{50, boolean(false)}}, 50, true, true, false, ""},
      {"number", {{50, [] { AttrValue v; valSetLong(&v, 42); return v; }()}}, 50, true, true, false, "Flag: 42\r\n"},
      {"empty list", {{1, textList({}, kValAddress)}}, 1, true, true, false, ""},
      {"attachment names reduced", {{9, textList({"C:\\DIR\\FILE.TXT", "B.DOC"}, kValText2)}}, 9, true, true, false,
       "Attachments: FILE.TXT,B.DOC\r\n"},
      {"attachment paths kept",
       {{9, textList({"C:\\DIR\\FILE.TXT", "B.DOC"}, kValText2)}, {47, boolean(true)}}, 9, true, true, false,
       "Attachments: C:\\DIR\\FILE.TXT,B.DOC\r\n"},
      {"addresses converted", {{1, textList({"ann", "bob"}, kValAddress)}}, 1, true, true, false, "To: ANN,BOB\r\n"},
      {"addresses as they are", {{1, textList({"ann", "bob"}, kValAddress)}}, 1, false, true, false,
       "To: ann,bob\r\n"},
      {"sender not converted", {{2, textValue("ann", kValAddress)}}, 2, true, true, false, "From: ann\r\n"},
      {"sole recipient is the sender",
       {{2, textValue("ANN", kValAddress)}, {69, textList({"ann"}, kValAddress)}}, 69, true, true, false,
       "Recipients: ann@grp@org\r\n"},
      {"recipients converted and expanded",
       {{2, textValue("ann", kValAddress)}, {69, textList({"ann", "bob@x@y"}, kValAddress)}}, 69, true, true, false,
       "Recipients: ANN@grp@org,BOB@X@Y\r\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    msg.clear();
    for (auto& [attr, v] : c.attrs) msg.add(attr, v);
    // Taken before writing. Since some driver functions change lists in place, the contents are
    // compared afterwards and not just the changed mark.
    std::vector<std::string> before;
    for (const MtlAttrEntry& e : msg.entries)
      before.push_back(e.value.type & kValListBit ? [&] {
        std::string j;
        for (const std::string& i : listItems(e.value)) j += i + ";";
        return j;
      }() : bytesOf(e.value));
    MemStream m;
    MtlStream s = m.stream();
    // Starts out empty, yet the expected lines carry the names from the fake definitions.
    PStrByte name[256] = {};
    ASSERT_EQ(mtlPutAttribute(&msg, &s, c.attr, name, c.addresses, c.checkKind, c.packableOnly), 0);
    EXPECT_EQ(m.text(), c.expected);
    // Writing lines leaves the message as it was.
    for (size_t i = 0; i < msg.entries.size(); ++i) {
      const AttrValue& v = msg.entries[i].value;
      std::string now;
      if (v.type & kValListBit)
        for (const std::string& item : listItems(v)) now += item + ";";
      else
        now = bytesOf(v);
      EXPECT_EQ(now, before[i]);
    }
    EXPECT_FALSE(msg.changed);
  }
}

// Unlike the line writer, this call stores its result in the message and marks it changed. It also
// expands attribute 1, which is only converted when written as a line: "cy" becomes "CY@grp@org".
TEST_F(MtlPutAttr, AddressesConvertedForPacking) {
  struct Case {
    const char* what;
    uint16_t attr;
    std::vector<std::string> items;  // empty: a single address "ann"
    std::vector<std::string> stored;
    bool changed;
  } cases[] = {
      {"sole recipient is the sender", 69, {"Ann"}, {"Ann@grp@org"}, true},
      {"recipients", 69, {"ann", "bob"}, {"ANN@grp@org", "BOB@grp@org"}, true},
      {"new list of the driver", 1, {"cy", "dee@a@b"}, {"CY@grp@org", "DEE@A@B"}, true},
      {"the sender is left alone", 2, {}, {"ann"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    msg.clear();
    msg.add(2, textValue("ann", kValAddress));
    // With no items the case tests attribute 2 itself, which was added just above.
    if (!c.items.empty()) msg.add(c.attr, textList(c.items, kValAddress));
    const AttrValue* v = msg.find(c.attr);
    ASSERT_NE(v, nullptr);
    AttrValue given = *v;
    ASSERT_EQ(mtlPutConvertAddresses(&msg, c.attr, &given), 0);
    // Looked up again, because the call may have replaced the stored value.
    const AttrValue* now = msg.find(c.attr);
    if (now->type & kValListBit)
      EXPECT_EQ(listItems(*now), c.stored);
    else
      EXPECT_EQ(std::vector<std::string>{bytesOf(*now)}, c.stored);
    EXPECT_EQ(msg.changed, c.changed);
  }
  // Not an address: nothing happens.
  msg.clear();
  msg.add(3, textValue("subject"));
  AttrValue text = msg.entries[0].value;
  EXPECT_EQ(mtlPutConvertAddresses(&msg, 3, &text), 0);
  EXPECT_EQ(bytesOf(msg.entries[0].value), "subject");
  EXPECT_FALSE(msg.changed);
}

}  // namespace

