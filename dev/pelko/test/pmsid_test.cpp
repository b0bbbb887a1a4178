// Network message ids, and text between the network's character sets and
// the local one.
#include <cstring>

#include "attr.h"
#include "deroz.h"
#include "nmt.h"
#include "pms_test_util.h"

using namespace pelkotest;

namespace {

// Checks the conversion of message ids to and from text, and of message texts and folder names
// between the local and the network character set. Ids are built by idOf, which puts the text at
// the front and the kind in bytes 16 (low) and 17 (high). The translation tests need no real
// message: the fixture registers a table of callbacks that lead to a plain vector of attributes,
// and each test picks the local character set by installing a function that returns its number.
MsgId idOf(const char* text, uint16_t kind) {
  MsgId id;
  std::memcpy(id.bytes.data(), text, std::strlen(text));
  id.bytes[16] = uint8_t(kind);
  id.bytes[17] = uint8_t(kind >> 8);
  return id;
}

TEST(MsgIdNet, IdsCompareAsTextAndConvertWithinThirteenCharacters) {
  struct Case {
    const char* a;
    uint16_t kindA;
    const char* b;
    uint16_t kindB;
    bool equal;
  };
  // The first pair differs only in the high byte of the kind (0x003 against 0x103) and still
  // counts as equal. The third shows that a shorter text is not equal to one it begins.
  const Case cases[] = {
      {"M00000000001", 3, "M00000000001", 0x103, true},
      {"M00000000001", 3, "M00000000002", 3, false},
      {"M0000000000", 3, "M00000000001", 3, false},
      {"", 3, "", 3, true},
  };
  for (const Case& c : cases) {
    // Starts as the wrong answer, so a call that returns 0 without writing its result fails the
    // check.
    bool out = !c.equal;
    EXPECT_EQ(pmsCompareMsgIds(idOf(c.a, c.kindA), idOf(c.b, c.kindB), &out), 0);
    EXPECT_EQ(out, c.equal) << c.a << " " << c.b;
  }
  MsgId id = idOf("ABC", 0x103);
  EXPECT_EQ(pmsTextToMsgId("M123456789012", &id), 0);
  EXPECT_EQ(pmsMsgIdText(id), "M123456789012");
  // The id began with kind 0x103; after the conversion 3 is reported, without the high byte.
  EXPECT_EQ(pmsMsgIdKind(id), 3u);
  char text[20] = {};
  EXPECT_EQ(pmsMsgIdToText(&id, text, sizeof text), 0);
  EXPECT_STREQ(text, "M123456789012");
  const MsgId before = id;
  // Fourteen characters are one too many, and the refusal must leave the id as it was.
  EXPECT_EQ(pmsTextToMsgId("M1234567890123", &id), kPmsBadArgument);
  EXPECT_EQ(id.bytes, before.bytes);
  MsgId longId;
  // With every byte set to 'x' no zero ends the text within thirteen characters, so it is refused
  // although the buffer holds twenty.
  longId.bytes.fill('x');
  EXPECT_EQ(pmsMsgIdToText(&longId, text, sizeof text), kPmsBadArgument);
}

// An open message as DEROZ reaches it.
struct FakeMessage {
  std::vector<MtlAttrEntry> entries;
  bool changed = false;
};
StatusCode fmCount(void* m, uint16_t* n) {
  *n = uint16_t(static_cast<FakeMessage*>(m)->entries.size());
  return 0;
}
// at() throws on an index beyond the entries, so a wrong index from the translator shows up as a
// test failure.
StatusCode fmGet(void* m, uint16_t i, MtlAttrEntry* e) {
  *e = static_cast<FakeMessage*>(m)->entries.at(i);
  return 0;
}
StatusCode fmPut(void* m, uint16_t i, const MtlAttrEntry* e) {
  static_cast<FakeMessage*>(m)->entries.at(i) = *e;
  return 0;
}
StatusCode fmAppend(void* m, const MtlAttrEntry* e) {
  static_cast<FakeMessage*>(m)->entries.push_back(*e);
  return 0;
}
void fmMark(void* m) { static_cast<FakeMessage*>(m)->changed = true; }
const MtlMsgAccess kFake = {fmCount, fmGet, fmPut, fmAppend, fmMark};

uint16_t cp850() { return 850; }
uint16_t cp1252() { return 1252; }

class Translation : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    mtlSetMsgAccess(&kFake);
  }
  // Both sources are taken out before the base fixture closes down, so no later test reaches this
  // one's callbacks.
  void TearDown() override {
    mtlSetMsgAccess(nullptr);
    mtlSetRunningCharsetSource(nullptr);
    Folders::TearDown();
  }
  static MtlAttrEntry textEntry(uint16_t attr, const std::string& t) {
    MtlAttrEntry e;
    e.attr = attr;
    auto p = pstr(t);
    valSetText(&e.value, p.data());
    return e;
  }
  static std::string textOf(const FakeMessage& m, uint16_t attr) {
    for (auto& e : m.entries)
      if (e.attr == attr) return text(e.value.payload.data());
    return "<none>";
  }
};

TEST_F(Translation, TextsMoveBetweenTheCharacterSets) {
  // With the local set 850 a whole-message read changes no text.
  mtlSetRunningCharsetSource(cp850);
  FakeMessage m;
  // The literal is split because a hex escape takes in every hex digit that follows: "\xe1e" would
  // be read as one oversized number.
  m.entries.push_back(textEntry(3, "Gr\x81\xe1" "e"));
  m.entries.push_back(textEntry(8, "Caf\x82"));
  ASSERT_EQ(pmsTranslateIn(reinterpret_cast<MsgHandle>(&m), 2), 0);
  EXPECT_EQ(textOf(m, 3), "Gr\x81\xe1" "e");
  EXPECT_EQ(textOf(m, 8), "Caf\x82");
  EXPECT_FALSE(m.changed);
  // A message type the wire does not know goes out as "Memo".
  FakeMessage out;
  out.entries.push_back(textEntry(19, "No Such Type"));
  ASSERT_EQ(pmsTranslateOut(reinterpret_cast<MsgHandle>(&out)), 0);
  EXPECT_EQ(textOf(out, 19), "Memo");
  // The text was replaced by "Memo", yet the message must not be marked as changed.
  EXPECT_FALSE(out.changed);
  // Folder names: 850 leaves them alone; an accented 1252 name survives
  // the way to the network and back.
  auto name = pstr("R\xe9sum\xe9");
  ASSERT_EQ(pmsFolderNameToNet(name.data()), 0);
  EXPECT_EQ(text(name.data()), "R\xe9sum\xe9");
  // The accented letter is 0xE9 in 1252 and 0x82 in 850, so the name goes from E9 to 82 on the way
  // out and back to E9 on the way in.
  mtlSetRunningCharsetSource(cp1252);
  ASSERT_EQ(pmsFolderNameToNet(name.data()), 0);
  EXPECT_EQ(text(name.data()), "R\x82sum\x82");
  ASSERT_EQ(pmsFolderNameFromNet(name.data()), 0);
  EXPECT_EQ(text(name.data()), "R\xe9sum\xe9");
}

TEST_F(Translation, EnvelopeTypesOnlyInExtendedMode) {
  pkoState().extended = false;
  EXPECT_FALSE(pmsIsEnvelopeType(3));
  pkoState().extended = true;
  // The lookup for types 3 and 18 relies on these two tables; they are closed in reverse order.
  ASSERT_EQ(nmtInit(1), 0);
  ASSERT_EQ(attrInit(0), 0);
  EXPECT_TRUE(pmsIsEnvelopeType(3));   // the subject: a text
  EXPECT_TRUE(pmsIsEnvelopeType(18));  // the date
  attrTerm();
  nmtTerm();
  std::filesystem::remove("ATTRIBS.C00");  // the attribute table's cache, written beside the test
  EXPECT_FALSE(pmsIsEnvelopeType(65000));
}

TEST_F(Translation, AFullLineIsConvertedWithoutWritingBehindIt) {
  std::vector<uint8_t> line(256, 'a');
  // A count of 255 fills the buffer to its last byte, leaving no room for a terminator.
  line[0] = 255;
  const auto before = line;
  EXPECT_EQ(pkoConvertInLine(line.data()), 0);
  EXPECT_EQ(line, before);
  char name[8] = "Ann";
  EXPECT_EQ(pkoConvertInName(name, sizeof name), 0);
  EXPECT_STREQ(name, "Ann");
}

}  // namespace
