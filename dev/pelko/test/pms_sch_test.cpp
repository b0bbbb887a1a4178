// Search criteria of the network store: the field table, the alternatives
// built for absent fields and forms, the date rule, custom fields, the
// flat query read back by a decoder of the test's own, broken trees, and
// random criteria run through the server query layer against the stand-in
// and compared with the criteria evaluated on the messages' attributes.
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "attr.h"
#include "intl.h"
#include "nmt.h"
#include "pms_msg_util.h"
#include "val.h"

using namespace pelkotest;

namespace {

// ---- values -------------------------------------------------------------------------------------

AttrValue ref(uint16_t attr) {
  // A criterion accepts only this form on its left side: a value of the attribute reference type
  // whose payload begins with the 16-bit attribute number.
  AttrValue v;
  v.type = kValAttrRef;
  valPut16(v.payload.data(), attr);
  return v;
}
AttrValue longValue(int32_t n) {
  AttrValue v;
  valSetLong(&v, n);
  return v;
}
AttrValue emptyValue() {
  AttrValue v;
  valSetEmpty(&v);
  return v;
}
AttrValue timeValue(AttrType type, TimeInterval t) {
  AttrValue v;
  valSetTime(&v, type, t);
  return v;
}

// The low byte comes first whatever the host's order: 0x01020304 gives the bytes 04 03 02 01.
std::string le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((n >> (8 * i)) & 0xFF);
  return s;
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A value record's bytes as the flat query carries them.
std::string bytesOf(const PmsQueryValue& r) {
  // Without a block the value sits in the record itself, low byte first, and is cut to its length.
  // An inline value of 0x59 with length 1 comes back as "Y".
  if (!r.block) {
    std::string s = le32(r.inlineValue);
    return s.substr(0, std::min<size_t>(r.length, 4));
  }
  // The bytes are copied into the string while the handle is locked, because the pointer is not to
  // be used after the unlock.
  const uint8_t* p = memLockHandle(r.block);
  std::string s(reinterpret_cast<const char*>(p), r.length);
  memUnlockHandle(r.block);
  return s;
}

// The network time the adapter makes of a local time, shifted.
std::string netTime(TimeInterval local, uint32_t shift = 0) {
  // The shift is added to the converted seconds, not to the local time, so netTime(day, 86400)
  // lies exactly 86400 seconds after netTime(day) in the network's own count.
  uint32_t l = uint32_t(local);
  NetTimeRecord t;
  EXPECT_EQ(pnetTimeFromLocal(&l, &t), 0);
  t.seconds += shift;
  uint8_t b[kNetTimeRecordSize];
  netTimeToBytes(t, b);
  return std::string(reinterpret_cast<char*>(b), kNetTimeRecordSize);
}

// Rounds up to a multiple of four, as the expected data sizes do for identifiers and value bytes:
// 3 becomes 4, 8 stays 8.
size_t r4(size_t n) { return (n + 3) & ~size_t(3); }

// The infotypes the tests know: "Message Form" travels as the standard
// form's alias.
StatusCode aliasOf(const std::string& name, std::string* alias) {
  // Names are compared exactly, and a name other than these two reports 82 and leaves the alias
  // untouched.
  if (name == "Message Form") *alias = "Message";
  else if (name == "Order") *alias = "ORD";
  else return 82;
  return 0;
}
const MtlInfotypeOps kInfotypes = {aliasOf, nullptr};

// Fixture that brings up the value, name and attribute layers, the database and the query cache,
// then gives the tests the network store's operation table in ops_. Criteria are built, joined,
// run and freed through that table, while node() lets a test look inside the resulting trees.
class Search : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    ASSERT_EQ(valInit(), 0);
    ASSERT_EQ(nmtInit(1), 0);
    ASSERT_EQ(attrInit(0), 0);
    pkoState().extended = true;
    // Building or joining criteria needs this revision; with 8 both are refused with
    // kPmsSearchRevision, as UnknownCodesAndOldRevisions shows.
    pkoState().mailRevision = 9;
    ASSERT_EQ(openDb(), 0);
    ASSERT_EQ(pmsQueryCacheInit(), 0);
    mtlSetInfotypeOps(&kInfotypes);
    general_.ref = FolderRef{1, kPmsStoreKind};
    ops_ = pelkoint::networkStoreOps();
  }
  void TearDown() override {
    // The alias table is uninstalled first, then the layers go down in the reverse of their
    // starting order: query cache, attributes, names.
    mtlSetInfotypeOps(nullptr);
    pmsQueryCacheTerm();
    attrTerm();
    nmtTerm();
    // Removed from the working directory so that the next test does not start with a file this one
    // left.
    std::filesystem::remove("ATTRIBS.C00");
    pko::adminClearFaults();
    Folders::TearDown();
  }

  // A criteria handle is the address of its root node. The cast checks nothing, so it is for
  // handles that came from the store's own calls.
  static PmsQueryNode* node(CriteriaHandle c) { return static_cast<PmsQueryNode*>(c); }
  // Builds "attribute, code, value" and expects the status in want. A mismatch is recorded without
  // stopping the test, so the result can be null and a caller that looks into the node should
  // assert first. The caller owns the returned tree until it joins or frees it.
  CriteriaHandle criterion(uint16_t code, uint16_t attr, const AttrValue& value, StatusCode want = 0) {
    CriteriaHandle c = nullptr;
    const AttrValue a = ref(attr);
    EXPECT_EQ(ops_->NewSearchCriterion(code, &a, &value, &c, 0), want) << "attribute " << attr;
    return c;
  }
  // A successful join takes over both operands, so afterwards only the joined root may be freed.
  // When a join is refused, the operands still belong to the caller.
  CriteriaHandle join(uint16_t code, CriteriaHandle a, CriteriaHandle b) {
    CriteriaHandle c = nullptr;
    EXPECT_EQ(ops_->CombineSearchCriteria(code, a, b, &c), 0);
    return c;
  }
  // The number comes from the name table at run time, so tests must ask for it here and cannot
  // write it as a constant.
  uint16_t userAttr(std::string_view name) {
    NameId id = 0;
    auto p = pstr(name);
    EXPECT_EQ(nmtLookup(p.data(), kNmtAttrName, 0, 1, &id), 0);
    return uint16_t(id);
  }
  // The ids of General that the criteria select through an order.
  std::set<std::string> hits(CriteriaHandle c, uint8_t* flag = nullptr) {
    OrderHandle order = nullptr;
    ListHandle ids = nullptr;
    // Starts at 9, which is neither of the two results the tests expect, so a flag the store
    // forgot to set would be noticed.
    uint8_t f = 9;
    std::set<std::string> out;
    EXPECT_EQ(ops_->OpenSearchOrder(&order, &general_, 0, 0, c, &f, &ids), 0);
    if (flag) *flag = f;
    uint16_t n = 0;
    lstCount(ids, &n);
    for (uint16_t i = 0; i < n; ++i) {
      // Cleared for each entry so that the id, read as a C string, ends at a zero byte and keeps
      // nothing of the previous one.
      uint8_t e[29] = {};
      lstGet(ids, i, e);
      out.insert(reinterpret_cast<char*>(e));
    }
    // The ids have been copied into the set by now, so nothing reads the order's results after it
    // is closed.
    ops_->CloseOrder(order);
    return out;
  }
  // Sets envelope fields of a filed message of Ann's.
  void setFields(std::string id, const std::vector<pko::EnvelopeField>& fields) {
    // The call reports in two places, its return value and err, and both must show success. The
    // ASSERTs return only from this helper, so a calling test goes on after a failure.
    const PkoSessionState& s = pkoState();
    uint16_t err = 0;
    ASSERT_EQ(pko::PkoSetMailEnvelopeFields(s.session, s.savedLogin, "General", id, fields, uint16_t(fields.size()),
                                            err),
              pko::kOk);
    ASSERT_EQ(err, 0);
  }

  FolderBlock general_;
  const StoreOps* ops_ = nullptr;
};

// ---- the field table ----------------------------------------------------------------------------

TEST_F(Search, EveryRowOfTheFieldTable) {
  // Longer than a text value may be: the row for attribute 3 expects only the first 64 characters.
  const std::string hundred(100, 'x');
  const TimeInterval when = 1798000000;  // a date-time
  // One criterion and the leaf it must become. Values are recoded on the way: for attribute 29 the
  // numbers 0, 1 and 5 travel as '1', '3' and '9'. Comparisons can change too: attribute 20 equal
  // to true becomes "differs from '1'" (operator 10), because its field has more than two states
  // and only '1' means clear. Plain equality is operator 1 and inequality operator 10.
  struct Row {
    uint16_t attr;
    uint16_t code;
    AttrValue value;
    const char* field;
    char type;
    std::string bytes;
    uint16_t op;
    bool inlined;
  } rows[] = {
      {1, 18, textValue("Bob"), "-8S0009", '8', "Bob", 1, false},
      {2, 18, textValue("Ann"), "##S0224", '6', "Ann", 1, false},
      {3, 18, textValue(hundred), "+8S0001", '8', std::string(64, 'x'), 1, false},
      {3, 25, textValue("note"), "+8S0001", '8', "note", 7, false},
      {4, 19, textValue("Carol"), "-8S000A", '8', "Carol", 10, false},
      {10, 18, boolValue(true), "+0S0004", '0', "Y", 1, true},
      {10, 19, boolValue(false), "+0S0004", '0', "N", 10, true},
      {20, 18, boolValue(true), "-0S000E", '0', "1", 10, true},
      {20, 19, boolValue(false), "-0S000E", '0', "1", 10, true},
      {20, 23, boolValue(false), "-0S000E", '0', "1", 1, true},
      {25, 18, boolValue(true), "##S0222", '0', "1", 1, true},
      {25, 19, boolValue(false), "##S0222", '0', "0", 10, true},
      {29, 18, longValue(0), "##S021F", '0', "1", 1, true},
      {29, 20, longValue(1), "##S021F", '0', "3", 4, true},
      {29, 22, longValue(5), "##S021F", '0', "9", 5, true},
      {47, 18, boolValue(true), "##S0221", '0', "1", 1, true},
      {92, 21, boolValue(true), "##S0223", '0', "1", 2, true},
      {120, 23, timeValue(kValDateTime, when), "+BS021B", 'B', netTime(when), 3, false},
      {121, 18, longValue(1), "+0S0213", '0', "2", 1, true},
      {121, 18, longValue(2), "+0S0213", '0', "4", 1, true},
      {121, 18, longValue(3), "+0S0213", '0', "1", 1, true},
      {121, 18, longValue(7), "+0S0213", '0', "3", 1, true},
      {122, 18, textValue("abc"), "+8M0209", '8', std::string("abc\0", 4), 1, false},
      {124, 20, timeValue(kValDateTime, when), "+BS0206", 'B', netTime(when), 4, false},
      {143, 22, timeValue(kValDate, when), "+BS020E", 'B', netTime(when), 5, false},
      {145, 18, boolValue(true), "+0S0214", '0', "Y", 1, true},
      {146, 18, boolValue(true), "+0S0215", '0', "Y", 1, true},
      {147, 19, boolValue(false), "+0S0216", '0', "N", 10, true},
      {148, 18, longValue(3), "+0S0007", '0', "S", 1, true},
      {148, 18, longValue(85), "+0S0007", '0', "U", 1, true},
      {148, 18, longValue(0), "+0S0007", '0', "M", 1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("attribute " + std::to_string(r.attr));
    CriteriaHandle c = criterion(r.code, r.attr, r.value);
    PmsQueryNode* n = node(c);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->tag, kPmsLeafTag);
    EXPECT_EQ(std::string(n->field.data()), r.field);
    EXPECT_EQ(n->value1.type, uint32_t(uint8_t(r.type)));
    EXPECT_EQ(n->value1.length, r.bytes.size());
    EXPECT_EQ(bytesOf(n->value1), r.bytes);
    // Values of the inlined rows must live in the record; the others need a block of their own.
    EXPECT_EQ(n->value1.block == nullptr, r.inlined);
    EXPECT_EQ(n->op, r.op);
    EXPECT_EQ(n->kind, 1);
    EXPECT_EQ(n->value2.type, 0u);
    // A leaf counts 24 fixed bytes, its identifier with the NUL and, unless inlined, its value,
    // the last two rounded up to four. "-8S0009" with "Bob" takes 24 + 8 + 4 = 36; an inlined "Y"
    // takes 24 + 8 = 32.
    EXPECT_EQ(n->dataSize, 24 + r4(std::strlen(r.field) + 1) + (r.inlined ? 0 : r4(r.bytes.size())));
    EXPECT_EQ(pmsQueryConvertedFlag(c), 0);
    ops_->FreeSearchCriteria(c);
  }
  // Attributes the server cannot search.
  for (uint16_t attr : {5, 8, 14, 16, 36}) {
    // A refused criterion leaves the handle null, so there is nothing to free.
    CriteriaHandle c = criterion(18, attr, textValue("x"), kPmsNoSearch);
    EXPECT_EQ(c, nullptr);
  }
  // The left operand must be an attribute reference.
  CriteriaHandle c = nullptr;
  // The text "Subject" spells an attribute's name but is an ordinary text value, and that is not
  // enough for a left operand.
  const AttrValue notRef = textValue("Subject"), v = textValue("x");
  EXPECT_EQ(ops_->NewSearchCriterion(18, &notRef, &v, &c, 0), kPmsNoSearch);
  EXPECT_EQ(c, nullptr);
}

TEST_F(Search, TheFormIsSearchedByItsAliasUnderItsOwnName) {
  // The expected identifier is read from the name table, since the form has no coded identifier
  // like "+8S0001" but travels under attribute 19's own name.
  PStrByte name[256] = {};
  ASSERT_EQ(nmtGetName(19, name, nullptr), 0);
  const std::string formName = text(name);
  // Another form: one leaf, the alias cut to 64 characters.
  CriteriaHandle c = criterion(18, 19, textValue("Order"));
  ASSERT_EQ(node(c)->tag, kPmsLeafTag);
  // Identifiers made from names keep at most 31 characters.
  EXPECT_EQ(std::string(node(c)->field.data()), formName.substr(0, 31));
  EXPECT_EQ(node(c)->value1.type, uint32_t('8'));
  EXPECT_EQ(bytesOf(node(c)->value1), "ORD");
  ops_->FreeSearchCriteria(c);
  // An empty form: one NUL, operator 9.
  c = criterion(18, 19, emptyValue());
  ASSERT_EQ(node(c)->tag, kPmsLeafTag);
  EXPECT_EQ(node(c)->op, 9);
  EXPECT_EQ(bytesOf(node(c)->value1), std::string(1, '\0'));
  ops_->FreeSearchCriteria(c);
  // The standard form also stands for messages that name none.
  c = criterion(18, 19, textValue("Message Form"));
  PmsQueryNode* n = node(c);
  ASSERT_EQ(n->tag, kPmsOperatorTag);
  EXPECT_EQ(n->op, 3);
  // The count covers the operator itself as well as its two leaves.
  EXPECT_EQ(n->nodeCount, 3);
  // An operator adds 20 bytes to the sum of its two subtrees.
  EXPECT_EQ(n->dataSize, n->left->dataSize + n->right->dataSize + 20);
  EXPECT_EQ(bytesOf(n->left->value1), "Message");
  EXPECT_EQ(n->left->op, 1);
  EXPECT_EQ(std::string(n->right->field.data()), "-6S0000");
  EXPECT_EQ(n->right->op, 10);
  EXPECT_EQ(n->right->value1.type, uint32_t('8'));
  EXPECT_EQ(bytesOf(n->right->value1), std::string(1, '\0'));
  // 24 fixed bytes, 8 for "-6S0000" with its NUL, and the single NUL value rounded up to 4.
  EXPECT_EQ(n->right->dataSize, 24 + 8 + 4);
  ops_->FreeSearchCriteria(c);
}

TEST_F(Search, AClearFlagAlsoMatchesMessagesWithoutTheField) {
  // A flag that is clear may be missing from the message altogether. Asking for clear, as "equal
  // to false" or "not equal to true", therefore has to grow into an "or" of two leaves, the
  // comparison itself and a second leaf on the same field with operator 9. The two ways of asking
  // for a set flag stay a single leaf.
  struct Case {
    uint16_t attr;
    uint16_t code;
    bool value;
    bool expands;
    const char* field;
    uint16_t firstOp;
    char firstChar;
  } cases[] = {
      {10, 18, false, true, "+0S0004", 1, 'N'},
      {10, 19, true, true, "+0S0004", 10, 'Y'},
      {10, 18, true, false, "+0S0004", 1, 'Y'},
      {10, 19, false, false, "+0S0004", 10, 'N'},
      {25, 18, false, true, "##S0222", 1, '0'},
      {145, 19, true, true, "+0S0214", 10, 'Y'},
  };
  PmsQueryNode* none = nullptr;
  // The expansion is called directly here: it must answer false and leave the output pointer null.
  EXPECT_FALSE(pmsCriterionExpand(1, ref(12), boolValue(false), &none)) << "attribute 12 is never expanded";
  EXPECT_EQ(none, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE("attribute " + std::to_string(k.attr) + " code " + std::to_string(k.code));
    CriteriaHandle c = criterion(k.code, k.attr, boolValue(k.value));
    PmsQueryNode* n = node(c);
    ASSERT_NE(n, nullptr);
    if (!k.expands) {
      EXPECT_EQ(n->tag, kPmsLeafTag);
      // The single leaf is freed before moving on, since the free at the loop's end is skipped.
      ops_->FreeSearchCriteria(c);
      continue;
    }
    ASSERT_EQ(n->tag, kPmsOperatorTag);
    EXPECT_EQ(n->op, 3);
    EXPECT_EQ(n->operands, 2);
    EXPECT_EQ(std::string(n->left->field.data()), k.field);
    EXPECT_EQ(n->left->op, k.firstOp);
    EXPECT_EQ(bytesOf(n->left->value1), std::string(1, k.firstChar));
    EXPECT_EQ(std::string(n->right->field.data()), k.field);
    // The second leaf carries type '1' and the character "0", whatever type the first leaf has.
    EXPECT_EQ(n->right->op, 9);
    EXPECT_EQ(n->right->value1.type, uint32_t('1'));
    EXPECT_EQ(bytesOf(n->right->value1), "0");
    ops_->FreeSearchCriteria(c);
  }
}

TEST_F(Search, EmptyValuesCompareAsEmpty) {
  // Comparing with an empty value changes the operator: equality becomes 9 instead of 1 and
  // inequality 8 instead of 10, while "contains" keeps 7. A value of the empty type is sent as one
  // NUL byte.
  struct Case {
    uint16_t code;
    AttrValue value;
    uint16_t op;
    std::string bytes;
  } cases[] = {
      {18, emptyValue(), 9, std::string(1, '\0')},
      {19, emptyValue(), 8, std::string(1, '\0')},
      {18, textValue(""), 9, ""},
      {19, textValue(""), 8, ""},
      {25, emptyValue(), 7, std::string(1, '\0')},
  };
  for (const Case& k : cases) {
    CriteriaHandle c = criterion(k.code, 3, k.value);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(node(c)->op, k.op) << k.code;
    EXPECT_EQ(bytesOf(node(c)->value1), k.bytes) << k.code;
    ops_->FreeSearchCriteria(c);
  }
}

TEST_F(Search, TheDateRule) {
  // 1797984000 is 20810 whole days of 86400 seconds; the further 28800 seconds are the eight hours
  // that bring it to midnight in local time.
  const TimeInterval day = 1797984000 + 28800;  // a local midnight
  // Ten hours and 17 seconds into the day, so it falls neither on a midnight nor on a full minute.
  const TimeInterval moment = day + 3600 * 10 + 17;
  // Equality with a date means a span: operator 6 with the end in the first value and the start in
  // the second. The span is 86400 seconds for a date and 60 for a date-time. "At most" (21) uses
  // the end of the same span, so that the named day or minute is included. The other codes send
  // the start alone, including "not equal", which compares with that single instant.
  struct Case {
    uint16_t code;
    AttrValue value;
    uint16_t op;
    std::string v1, v2;
  } cases[] = {
      {18, timeValue(kValDate, day), 6, netTime(day, 86400), netTime(day)},
      {18, timeValue(kValDateTime, moment), 6, netTime(moment, 60), netTime(moment)},
      {21, timeValue(kValDate, day), 2, netTime(day, 86400), ""},
      {21, timeValue(kValDateTime, moment), 2, netTime(moment, 60), ""},
      {20, timeValue(kValDate, day), 4, netTime(day), ""},
      {22, timeValue(kValDate, day), 5, netTime(day), ""},
      {23, timeValue(kValDateTime, moment), 3, netTime(moment), ""},
      {19, timeValue(kValDate, day), 10, netTime(day), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("code " + std::to_string(k.code));
    CriteriaHandle c = criterion(k.code, 18, k.value);
    PmsQueryNode* n = node(c);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n->field.data()), "##S021E");
    EXPECT_EQ(n->op, k.op);
    EXPECT_EQ(n->value1.type, uint32_t('B'));
    EXPECT_EQ(bytesOf(n->value1), k.v1);
    if (k.v2.empty()) {
      EXPECT_EQ(n->value2.type, 0u);
    } else {
      EXPECT_EQ(n->value2.type, uint32_t('B'));
      EXPECT_EQ(bytesOf(n->value2), k.v2);
    }
    // A network time takes 12 bytes, so a leaf with one value comes to 44 and one with a span to
    // 56.
    EXPECT_EQ(n->dataSize, 24 + 8 + 12 + (k.v2.empty() ? 0 : 12));
    EXPECT_EQ(pmsQueryConvertedFlag(c), 0);
    ops_->FreeSearchCriteria(c);
  }
  // A value of another type is converted to a date, and the tree says so.
  AttrValue asText = timeValue(kValDate, day);
  // Turned into text here so that the criterion has to convert it back; it must arrive at the same
  // day and hence the same one-day span.
  ASSERT_EQ(valToText(&asText), 0);
  CriteriaHandle c = criterion(18, 18, asText);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(node(c)->op, 6);
  EXPECT_EQ(bytesOf(node(c)->value1), netTime(day, 86400));
  EXPECT_EQ(pmsQueryConvertedFlag(c), 1);
  // Only the right operand was converted, and the joined tree must still report it. The join also
  // takes over c, so freeing joined frees both.
  CriteriaHandle joined = join(16, criterion(18, 3, textValue("x")), c);
  EXPECT_EQ(pmsQueryConvertedFlag(joined), 1) << "either subtree's flag";
  // The order hands the flag out: the server's answer still needs filtering.
  uint8_t flag = 0;
  // Run for the flag alone; the ids found are of no interest here.
  hits(joined, &flag);
  EXPECT_EQ(flag, 1);
  ops_->FreeSearchCriteria(joined);
  // Without conversion the order tells the caller the answer is final.
  c = criterion(18, 3, textValue("x"));
  flag = 9;
  hits(c, &flag);
  EXPECT_EQ(flag, 0);
  ops_->FreeSearchCriteria(c);
  // A value that is no date at all fails as its conversion fails.
  c = nullptr;
  // Only a nonzero status is required, because it is the conversion's own error that comes
  // through.
  const AttrValue date = ref(18), bad = textValue("no date here");
  EXPECT_NE(ops_->NewSearchCriterion(18, &date, &bad, &c, 0), 0);
  EXPECT_EQ(c, nullptr);
}

TEST_F(Search, UnknownCodesAndOldRevisions) {
  CriteriaHandle a = criterion(18, 3, textValue("x"));
  CriteriaHandle b = criterion(18, 3, textValue("y"));
  CriteriaHandle out = nullptr;
  // None of these codes compares: 16 and 17 join criteria, and 24 lies between the accepted 23 and
  // 25. The returned handles can be dropped because a refusal yields null.
  for (uint16_t code : {24, 16, 17, 15, 27, 33, 90}) criterion(code, 3, textValue("x"), kPmsNoSearch);
  // 15 and 18 are the neighbours of the two joining codes. Each refusal must leave a and b whole,
  // since the next round passes them in again.
  for (uint16_t code : {15, 18, 24, 90}) {
    EXPECT_EQ(ops_->CombineSearchCriteria(code, a, b, &out), kPmsNoSearch) << code;
    EXPECT_EQ(out, nullptr);
  }
  // Lowered only now, because a and b could not have been built under revision 8.
  pkoState().mailRevision = 8;
  criterion(18, 3, textValue("x"), kPmsSearchRevision);
  EXPECT_EQ(ops_->CombineSearchCriteria(16, a, b, &out), kPmsSearchRevision);
  EXPECT_EQ(out, nullptr);
  pkoState().mailRevision = 9;
  ops_->FreeSearchCriteria(a);
  ops_->FreeSearchCriteria(b);
}

// An attribute outside the field table is searched under its own name, and the type sent follows
// the type of the value given, not a table row.
TEST_F(Search, UserAttributesAreCustomFields) {
  // The two spaces are deliberate: the identifier is expected with one.
  const uint16_t attr = userAttr("Budget  Code");
  ASSERT_GT(attr, 148);
  const uint16_t longName = userAttr("A very long attribute name of forty chars");
  decimal::DecimalNumber d{};
  AttrValue dec;
  valSetDecimal(&dec, d);
  AttrValue folder;
  folder.type = kValFolderRef;
  // Distinct bytes 1 to 8 show that the payload is carried across unchanged and in order.
  for (int i = 0; i < 8; ++i) folder.payload[size_t(i)] = uint8_t(i + 1);
  ListHandle list = nullptr;
  ASSERT_EQ(lstCreate(kLstRawType, 4, 0, &list), 0);
  AttrValue listValue;
  ASSERT_EQ(valSetList(&listValue, list), 0);
  // Marks the value as a list of longs; the criterion is expected to carry the first four bytes of
  // its payload as they stand.
  listValue.type = uint16_t(kValLong | kValListBit);
  const TimeInterval when = 1798000000;
  // Longs go inline as '5' with the low byte first, booleans inline as '1' with the character "0"
  // or "1". All three time types become 'B', texts '8' and addresses '6'. Types without a
  // counterpart, here the decimal, the folder reference and the list, go as '7' with their raw
  // payload bytes.
  struct Case {
    AttrValue value;
    char type;
    std::string bytes;
    bool inlined;
  } cases[] = {
      {longValue(0x01020304), '5', le32(0x01020304), true},
      {boolValue(true), '1', "1", true},
      {boolValue(false), '1', "0", true},
      {timeValue(kValDateTime, when), 'B', netTime(when), false},
      {timeValue(kValDate, when), 'B', netTime(when), false},
      {timeValue(kValTime, 3600), 'B', netTime(3600), false},
      {textValue("Blue"), '8', "Blue", false},
      {textValue("Blue", kValText2), '8', "Blue", false},
      {textValue("ann@sales", kValAddress), '6', "ann@sales", false},
      {dec, '7', std::string(reinterpret_cast<const char*>(dec.payload.data()), 14), false},
      {folder, '7', std::string(reinterpret_cast<const char*>(folder.payload.data()), size_t(valTypeSize(kValFolderRef))),
       false},
      {listValue, '7', std::string(reinterpret_cast<const char*>(listValue.payload.data()), 4), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("type " + std::to_string(k.value.type));
    CriteriaHandle c = criterion(23, attr, k.value);
    PmsQueryNode* n = node(c);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->tag, kPmsLeafTag);
    EXPECT_EQ(std::string(n->field.data()), "Budget Code") << "normalised, case kept";
    EXPECT_EQ(n->value1.type, uint32_t(uint8_t(k.type)));
    EXPECT_EQ(bytesOf(n->value1), k.bytes);
    EXPECT_EQ(n->value1.block == nullptr, k.inlined);
    EXPECT_EQ(n->converted, 0);
    ops_->FreeSearchCriteria(c);
  }
  // Texts go in the character set the server keeps the field's texts in.
  const uint8_t local[] = {'c', 'a', 'f', 0xE9};
  uint8_t stored[8] = {};
  size_t n = 0;
  // The expected bytes are worked out with the same translation rather than written down, since
  // they depend on the running character set and on whether the attribute counts as an envelope
  // type. Only 0xE9 lies outside ASCII, so that is the byte that can change.
  ASSERT_EQ(intlTranslateBufferCount(mtlRunningCharset(), pmsIsEnvelopeType(attr) ? kIntlSetIso8859 : kIntlSetCp850,
                                     local, 4, stored, sizeof stored, &n),
            0);
  CriteriaHandle c = criterion(18, attr, textValue("caf\xE9"));
  EXPECT_EQ(bytesOf(node(c)->value1), std::string(reinterpret_cast<char*>(stored), n));
  ops_->FreeSearchCriteria(c);
  c = criterion(18, longName, textValue("x"));
  // The cut falls inside a word: the identifier is "A very long attribute name of f".
  EXPECT_EQ(std::string(node(c)->field.data()), std::string("A very long attribute name of forty chars").substr(0, 31));
  ops_->FreeSearchCriteria(c);
  // The list is released only after the loop, because the case table uses the value that refers to
  // it.
  valFree(&listValue);
}

// ---- the flat query -----------------------------------------------------------------------------

// The test's own reading of a flat query: entries, then records, values
// and identifiers where the entries point.
struct Decoded {
  // The four 16-bit words at the end of an entry. word14 is 1 for a leaf and otherwise the
  // operator, 2 for "and" or 3 for "or". A leaf keeps its comparison in word12 and has 0 in
  // word16; an operator has 0 in word12 and its number of operands in word16.
  uint16_t word12 = 0, word14 = 0, word16 = 0, word18 = 0;
  bool leaf = false;
  std::string field;
  char type1 = 0, type2 = 0;
  std::string value1, value2;
};
// Entries of 20 bytes stand at the front of the block, each with three 32-bit offsets followed by
// four 16-bit words. The offsets count from the start of the block and lead to the identifier and
// the two value records. It is written apart from the store's own reader so that the two can be
// compared.
std::vector<Decoded> decode(const uint8_t* b, size_t size, uint16_t count) {
  std::vector<Decoded> out;
  auto record = [&](uint32_t at, char* type, std::string* value) {
    // A record is 12 bytes: type, length, then either the value itself or the offset of its bytes.
    if (at + 12 > size) {
      ADD_FAILURE() << "record outside the block";
      return;
    }
    *type = char(get32(b + at));
    const uint32_t length = get32(b + at + 4);
    // These three types hold their value in the record's third word; the others hold an offset
    // there.
    if (*type == '0' || *type == '1' || *type == '5') {
      value->assign(reinterpret_cast<const char*>(b + at + 8), length);
    } else if (length) {
      const uint32_t where = get32(b + at + 8);
      // For a record at offset 100 the value must therefore start at 112.
      EXPECT_EQ(where, at + 12) << "value bytes follow their record";
      value->assign(reinterpret_cast<const char*>(b + where), length);
    }
  };
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = b + 20 * i;
    Decoded d;
    d.word12 = get16(e + 12);
    d.word14 = get16(e + 14);
    d.word16 = get16(e + 16);
    d.word18 = get16(e + 18);
    d.leaf = d.word14 == 1;
    if (d.leaf) {
      d.field = reinterpret_cast<const char*>(b + get32(e));
      record(get32(e + 4), &d.type1, &d.value1);
      // A leaf without a second value still has a second record, with type 0 and length 0, which
      // leaves type2 zero and value2 empty.
      record(get32(e + 8), &d.type2, &d.value2);
    } else {
      // An operator has neither field nor values, so its three offsets must be zero.
      EXPECT_EQ(get32(e), 0u);
      EXPECT_EQ(get32(e + 4), 0u);
      EXPECT_EQ(get32(e + 8), 0u);
    }
    out.push_back(d);
  }
  return out;
}

TEST_F(Search, ThreeLeavesFlattenToFiveEntriesInPreOrder) {
  // This need not be a local midnight: the span is simply the given time and 86400 seconds after
  // it, and the expected values are made from the same number.
  const TimeInterval day = 1797984000;
  // (subject contains "report" or 29 = 1) and date = day
  CriteriaHandle a = criterion(25, 3, textValue("report"));
  CriteriaHandle b = criterion(18, 29, longValue(1));
  CriteriaHandle c = criterion(18, 18, timeValue(kValDate, day));
  CriteriaHandle left = join(17, a, b);
  CriteriaHandle root = join(16, left, c);
  // Three leaves and two operators.
  ASSERT_EQ(node(root)->nodeCount, 5);
  uint16_t count = 0;
  const uint8_t* first = nullptr;
  MemHandle block = nullptr;
  // The block comes back locked with first pointing into it, so it has to be unlocked before it is
  // disposed of.
  ASSERT_EQ(pmsQueryFlatten(root, &count, &first, &block), 0);
  ASSERT_EQ(count, 5);
  const size_t size = size_t(memGetHandleSizeLong(block));
  // "report" has 6 bytes and rounds up to 8, giving 40; the inlined leaf is 32; the date leaf with
  // two network times is 56.
  const size_t leafA = 24 + 8 + 8, leafB = 24 + 8, leafC = 24 + 8 + 12 + 12;
  // The entries take 5 * 20 = 100, the leaves 128, and the two operators count 20 more each, 268
  // in all.
  EXPECT_EQ(size, 5 * 20 + leafA + leafB + leafC + 2 * 20);
  const auto d = decode(first, size, count);
  ASSERT_EQ(d.size(), 5u);
  // Pre-order puts each operator before its operands: the "and", the "or", then "report",
  // attribute 29 and the date.
  EXPECT_FALSE(d[0].leaf);
  EXPECT_EQ(d[0].word14, 2);
  EXPECT_EQ(d[0].word16, 2);
  EXPECT_EQ(d[0].word12, 0);
  EXPECT_FALSE(d[1].leaf);
  EXPECT_EQ(d[1].word14, 3);
  EXPECT_TRUE(d[2].leaf);
  EXPECT_EQ(d[2].field, "+8S0001");
  EXPECT_EQ(d[2].word12, 7);
  EXPECT_EQ(d[2].type1, '8');
  EXPECT_EQ(d[2].value1, "report");
  EXPECT_EQ(d[2].type2, 0);
  EXPECT_EQ(d[3].field, "##S021F");
  EXPECT_EQ(d[3].word12, 1);
  EXPECT_EQ(d[3].value1, "3");
  EXPECT_EQ(d[4].field, "##S021E");
  EXPECT_EQ(d[4].word12, 6);
  EXPECT_EQ(d[4].type1, 'B');
  EXPECT_EQ(d[4].value1, netTime(day, 86400));
  EXPECT_EQ(d[4].type2, 'B');
  EXPECT_EQ(d[4].value2, netTime(day));
  for (const Decoded& x : d) {
    EXPECT_EQ(x.word18, 0);
    if (x.leaf) { EXPECT_EQ(x.word16, 0); }
  }
  // The terms handed to the service say the same.
  std::vector<pko::QueryTerm> terms;
  // The store's reader must agree with decode() term by term. It gives an operator kind 0 and
  // moves its operator into op, so a caller need not know which word it came from.
  ASSERT_EQ(pmsQueryTermsFromFlat(first, size, count, terms), 0);
  ASSERT_EQ(terms.size(), 5u);
  EXPECT_EQ(terms[0].kind, 0);
  EXPECT_EQ(terms[0].op, 2);
  EXPECT_EQ(terms[1].op, 3);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(terms[i].kind, 1);
    EXPECT_EQ(terms[i].field, d[i].field);
    EXPECT_EQ(terms[i].op, d[i].word12);
    EXPECT_EQ(terms[i].value1.bytes, d[i].value1);
    EXPECT_EQ(terms[i].value2.bytes, d[i].value2);
    EXPECT_EQ(char(terms[i].value1.type), d[i].type1);
  }
  memUnlockHandle(block);
  memDisposeHandle(block);
  ops_->FreeSearchCriteria(root);
}

TEST_F(Search, TheFlatQueryIsCheckedAgainstItsBlock) {
  // A leaf root flattens to one entry.
  CriteriaHandle leaf = criterion(18, 3, textValue("abc"));
  uint16_t count = 0;
  const uint8_t* first = nullptr;
  MemHandle block = nullptr;
  ASSERT_EQ(pmsQueryFlatten(leaf, &count, &first, &block), 0);
  EXPECT_EQ(count, 1);
  // The entry's 20 bytes plus the leaf's own 36.
  EXPECT_EQ(memGetHandleSizeLong(block), 20 + 24 + 8 + 4);
  memUnlockHandle(block);
  memDisposeHandle(block);
  // A leaf that understates what it needs does not write past its block.
  const uint16_t honest = node(leaf)->dataSize;
  // The leaf really needs 36 bytes. At 24 there is no room for the identifier and value, so
  // flattening has to notice while it writes and return neither block nor count.
  node(leaf)->dataSize = 24;
  EXPECT_EQ(pmsQueryFlatten(leaf, &count, &first, &block), kPmsNoMemory);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(count, 0);
  node(leaf)->dataSize = honest;
  // A tree whose node count disagrees with its nodes.
  CriteriaHandle root = join(16, leaf, criterion(18, 4, textValue("x")));
  // Root and two leaves make three nodes. The right count is put back below so that the tree can
  // be freed.
  node(root)->nodeCount = 2;
  EXPECT_EQ(pmsQueryFlatten(root, &count, &first, &block), kPmsBadTreeWalk);
  EXPECT_EQ(block, nullptr);
  node(root)->nodeCount = 3;
  // An unknown node.
  PmsQueryNode stranger;
  // Neither the leaf tag nor the operator tag. The node lives on the stack, so no call may delete
  // it.
  stranger.tag = 1234;
  EXPECT_EQ(pmsQueryFlatten(&stranger, &count, &first, &block), kPmsBadTreeWalk);
  EXPECT_EQ(pmsQueryConvertedFlag(&stranger), 0);
  CriteriaHandle out = nullptr;
  // The refusal leaves root with the test, which frees it below.
  EXPECT_EQ(ops_->CombineSearchCriteria(17, root, &stranger, &out), kPmsBadNode);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ops_->CombineSearchCriteria(17, nullptr, root, &out), kPmsBadNode);
  ops_->FreeSearchCriteria(root);
  // Freeing walks oldest first and stops at a node it does not know; the
  // nodes before it are freed (the sanitizer build sees any leak).
  auto* outer = new PmsQueryNode;
  outer->tag = kPmsOperatorTag;
  outer->nodeCount = 3;
  outer->left = node(criterion(18, 3, textValue("left")));
  outer->right = &stranger;
  // The outer node and its left leaf are gone after this call and must not be touched again,
  // although it reports an error.
  EXPECT_EQ(pmsQueryTreeFree(outer), kPmsBadTreeWalk);
  auto* lonely = new PmsQueryNode;
  lonely->tag = kPmsOperatorTag;
  // Refused before anything is deleted, so the test still owns the node and deletes it itself.
  EXPECT_EQ(pmsQueryTreeFree(lonely), kPmsBadTreeWalk) << "an operator without its operands";
  delete lonely;
  EXPECT_EQ(pmsFreeSearchCriteria(&stranger), 0) << "the store's free has no result";
  EXPECT_EQ(pmsFreeSearchCriteria(nullptr), 0);
}

TEST_F(Search, AQueryTooLargeForItsSizesIsRefused) {
  // Data sizes are 16-bit: joining past them is refused rather than wrapped.
  PmsQueryNode big;
  big.tag = kPmsOperatorTag;
  big.nodeCount = 3;
  // The leaf is 24 + 8 + 8 = 40 bytes and the operator adds 20, so the sum is 65560, past the
  // 16-bit limit of 65535. Wrapped, it would have come out as 24.
  big.dataSize = 65500;
  CriteriaHandle leaf = criterion(18, 3, textValue("abcdefgh"));
  CriteriaHandle out = nullptr;
  EXPECT_EQ(ops_->CombineSearchCriteria(16, &big, leaf, &out), kPmsNoMemory);
  EXPECT_EQ(out, nullptr);
  // Only the leaf is freed: the join was refused, and big is a local variable without operands.
  ops_->FreeSearchCriteria(leaf);
}

TEST_F(Search, BrokenFlatQueriesDoNotDecode) {
  CriteriaHandle root = join(17, criterion(18, 3, textValue("abc")), criterion(18, 29, longValue(0)));
  uint16_t count = 0;
  const uint8_t* first = nullptr;
  MemHandle block = nullptr;
  ASSERT_EQ(pmsQueryFlatten(root, &count, &first, &block), 0);
  const size_t size = size_t(memGetHandleSizeLong(block));
  // Copied out so that each case can damage its own copy after the block and the tree are gone.
  std::vector<uint8_t> bytes(first, first + size);
  memUnlockHandle(block);
  memDisposeHandle(block);
  ops_->FreeSearchCriteria(root);
  std::vector<pko::QueryTerm> terms;
  ASSERT_EQ(pmsQueryTermsFromFlat(bytes.data(), bytes.size(), count, terms), 0);
  // One byte to overwrite. Offset 14 is the root's node word and 16 its operand count. 23 and 27
  // are the high bytes of the first leaf's offsets to its identifier and first record, so the new
  // values point far outside the block.
  struct Case {
    size_t at;
    uint8_t byte;
  } cases[] = {{14, 7}, {20 + 3, 0xFF}, {20 + 7, 0x7F}, {16, 5}};
  for (const Case& k : cases) {
    std::vector<uint8_t> broken = bytes;
    broken[k.at] = k.byte;
    EXPECT_EQ(pmsQueryTermsFromFlat(broken.data(), broken.size(), count, terms), kPmsBadTreeWalk) << k.at;
  }
  // Forty bytes hold two entries while count still says three.
  EXPECT_EQ(pmsQueryTermsFromFlat(bytes.data(), 40, count, terms), kPmsBadTreeWalk);
}

// ---- criteria against the stand-in --------------------------------------------------------------

struct Mail {
  std::string id;
  std::string subject, sender;
  char state = '1';     // "-0S000E"
  char priority = '1';  // "+0S0008": 0, 1, 2 as '1', '3', '9'
  bool urgent = false;  // attribute 10, "+0S0004"
  bool marked = false;  // attribute 92, the custom field "Marked"
  uint32_t budget = 0;  // a user attribute, custom field "Budget"
  uint32_t date = 0;    // "+BS0204" seconds
};

// One comparison, kept twice: value goes to the store, while text or number is what the test's own
// evaluation reads. Text is used for attributes 2 and 3, number for the rest.
struct Leaf {
  uint16_t attr;
  uint16_t code;
  AttrValue value;
  std::string text;
  int64_t number = 0;
};

// c is the result of comparing the message's field with the criterion's value: negative, zero or
// positive. The default stands for 23, "at least".
bool ordered(uint16_t code, int c) {
  switch (code) {
    case 18: return c == 0;
    case 19: return c != 0;
    case 20: return c < 0;
    case 21: return c <= 0;
    case 22: return c > 0;
    default: return c >= 0;
  }
}
int cmp(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }
std::string lowered(std::string s) {
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // can hold.
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Thirty messages get random fields, which are both sent to the server and kept in mails. Each
// round then builds a random tree of criteria together with a predicate that says the same, and
// the ids the server selects must equal those the predicate accepts.
TEST_F(Search, RandomCriteriaSelectWhatTheyDescribe) {
  const uint16_t budgetAttr = userAttr("Budget");
  const uint32_t base = 1797984000 + 28800;  // a local midnight
  // A fixed seed makes a failing round repeat. An added or moved draw changes every later one, so
  // round numbers cannot be compared after such an edit.
  std::mt19937 rng(4207);
  // Gives 0 to n - 1; the distribution includes its upper bound, hence the subtraction.
  auto pick = [&](auto n) { return decltype(n)(std::uniform_int_distribution<int64_t>(0, int64_t(n) - 1)(rng)); };
  const char* const subjects[] = {"Alpha report", "beta note", "Gamma", "alpha", "Report on beta"};
  const char* const senders[] = {"Ann@Sales@Acme", "Bob@Sales@Acme", "Carol@Ops@Acme"};
  std::vector<std::string> ids;
  ASSERT_EQ(pko::adminSeedMessages(kAnn, "General", 30, "Note", &ids), pko::kOk);
  std::vector<Mail> mails;
  for (const std::string& id : ids) {
    Mail m;
    m.id = id;
    m.subject = subjects[pick(5)];
    m.sender = senders[pick(3)];
    m.state = "124"[pick(3)];
    m.priority = "139"[pick(3)];
    m.urgent = pick(2) == 1;
    m.marked = pick(2) == 1;
    // 0 to 400 in steps of 100. The criteria ask for 0 to 500, so both exact hits and a value
    // above every message occur.
    m.budget = uint32_t(pick(5) * 100);
    // One of six days, at 01:00 or later. The latest offset is 3600 + 79999 = 83599, below 86400,
    // so a message stays within its day.
    uint32_t local = uint32_t(base + TimeInterval(pick(6)) * 86400 + 3600 + pick(80000));
    NetTimeRecord t;
    ASSERT_EQ(pnetTimeFromLocal(&local, &t), 0);
    m.date = t.seconds;
    uint8_t tb[kNetTimeRecordSize];
    netTimeToBytes(t, tb);
    auto field = [](const char* ident, char type, std::string value) {
      pko::EnvelopeField e;
      e.ident = ident;
      e.type = uint8_t(type);
      e.value = std::move(value);
      return e;
    };
    // Some fields are stored under other identifiers than the criteria use: the date goes in as
    // "+BS0204" but is searched as "##S021E", the priority as "+0S0008" but searched as "##S021F".
    // The server has to relate the two for the results to agree.
    const std::vector<pko::EnvelopeField> f = {
        field("+8S0001", '8', m.subject + std::string(1, '\0')),
        field("-6S0203", '6', m.sender + std::string(1, '\0')),
        field("-0S000E", '0', std::string(1, m.state)),
        field("+0S0008", '0', std::string(1, m.priority)),
        field("+0S0004", '0', m.urgent ? "Y" : "N"),
        field("Marked", '0', m.marked ? "1" : "0"),
        field("Budget", '5', le32(m.budget)),
        field("+BS0204", 'B', std::string(reinterpret_cast<char*>(tb), kNetTimeRecordSize)),
    };
    setFields(id, f);
    mails.push_back(m);
  }
  // A random leaf and what it says of a message.
  auto randomLeaf = [&]() {
    // The 0 stands for the budget attribute, whose number is not known until run time.
    static const uint16_t attrs[] = {3, 2, 20, 25, 47, 29, 10, 92, 18, 0};
    const uint16_t attr = attrs[pick(10)];
    Leaf l{attr == 0 ? budgetAttr : attr, 18, AttrValue{}, "", 0};
    switch (attr) {
      case 3:
      case 2: {
        static const char* const words[] = {"alpha", "Beta", "report", "gamma", "Alpha report", "bob@sales@acme",
                                            "Ann@Sales@Acme", "ops"};
        // Texts are only tested for equal, not equal and contains. The words differ in case from
        // the stored texts, and some, such as "ops", can match only as a part.
        l.code = uint16_t(std::array<int, 3>{18, 19, 25}[pick(3)]);
        l.text = words[pick(8)];
        l.value = textValue(l.text);
        break;
      }
      case 20:
      case 25:
      case 47:
      case 10:
      case 92:
        l.code = uint16_t(18 + pick(2));
        l.number = pick(2);
        l.value = boolValue(l.number != 0);
        break;
      case 29:
        l.code = uint16_t(18 + pick(6));
        // 2 and 3 both end up as the highest priority code, so numbers above the usual three are
        // covered too.
        l.number = pick(4);
        l.value = longValue(int32_t(l.number));
        break;
      case 18:
        l.code = uint16_t(18 + pick(6));
        // Up to six days after base, while the messages cover only days 0 to 5, so the last choice
        // lies after them all.
        l.number = int64_t(base) + int64_t(pick(7)) * 86400;
        l.value = timeValue(kValDate, l.number);
        break;
      default:
        l.code = uint16_t(18 + pick(6));
        l.number = pick(6) * 100;
        l.value = longValue(int32_t(l.number));
        break;
    }
    return l;
  };
  // States in the test's own terms whether a message meets a leaf. It must follow the store's
  // rules, including its date spans and recoded values, so a change to those has to be repeated
  // here.
  auto holds = [&](const Leaf& l, const Mail& m) -> bool {
    auto textHolds = [&](const std::string& field) {
      if (l.code == 25) return lowered(field).find(lowered(l.text)) != std::string::npos;
      // Texts have no order here: any difference counts as 1, which is enough for codes 18 and 19.
      return ordered(l.code, lowered(field) == lowered(l.text) ? 0 : 1);
    };
    auto flag = [&](bool b) { return ordered(l.code, b == (l.number != 0) ? 0 : 1); };
    switch (l.attr) {
      case 3: return textHolds(m.subject);
      case 2: return textHolds(m.sender);
      // The three states answer three attributes: 20 is true for '2' and '4', 25 for '2' alone, 47
      // for '1' and '4'.
      case 20: return flag(m.state != '1');
      case 25: return flag(m.state == '2');
      case 47: return flag(m.state == '4' || m.state == '1');
      case 10: return flag(m.urgent);
      case 92: return flag(m.marked);
      case 29: {
        // The codes '1', '3' and '9' rise with the priority, so comparing characters gives the
        // right order: "below 1" compares with '3' and holds only for '1'.
        const char code = l.number == 0 ? '1' : l.number == 1 ? '3' : '9';
        return ordered(l.code, cmp(m.priority, code));
      }
      case 18: {
        // The day's start is converted to network time because m.date holds network seconds.
        uint32_t local = uint32_t(l.number);
        NetTimeRecord t;
        pnetTimeFromLocal(&local, &t);
        const int64_t q = t.seconds, d = m.date;
        switch (l.code) {
          // Equal means within the day, the end excluded; "at most" includes the end instant
          // itself, as operator 2 does with the shifted value.
          case 18: return q <= d && d < q + 86400;
          case 21: return d <= q + 86400;
          default: return ordered(l.code, cmp(d, q));
        }
      }
      default: return ordered(l.code, cmp(m.budget, l.number));
    }
  };
  // A criterion in both forms, the store's tree and the predicate that must agree with it.
  struct Tree {
    CriteriaHandle handle = nullptr;
    std::function<bool(const Mail&)> holds;
  };
  std::function<Tree(int)> randomTree = [&](int depth) -> Tree {
    // Above depth 0 a leaf is still chosen one time in three, so shapes vary. Starting from depth
    // 3, a tree has at most 8 leaves and 15 nodes.
    if (depth == 0 || pick(3) == 0) {
      // Shared so that the leaf outlives this call and survives the copying of the predicate.
      auto l = std::make_shared<Leaf>(randomLeaf());
      Tree t;
      t.handle = criterion(l->code, l->attr, l->value);
      t.holds = [&holds, l](const Mail& m) { return holds(*l, m); };
      return t;
    }
    // Separate declarators are evaluated in order, so the random draws keep theirs. As arguments
    // of one call their order would be left to the compiler.
    Tree a = randomTree(depth - 1), b = randomTree(depth - 1);
    const bool both = pick(2) == 0;
    Tree t;
    // The joined tree now owns both operands. The predicate keeps copies of a and b for their
    // holds functions; their handles must not be freed again.
    t.handle = join(both ? 16 : 17, a.handle, b.handle);
    t.holds = [a, b, both](const Mail& m) { return both ? a.holds(m) && b.holds(m) : a.holds(m) || b.holds(m); };
    return t;
  };
  size_t nonEmpty = 0, notAll = 0;
  for (int round = 0; round < 300; ++round) {
    Tree t = randomTree(3);
    ASSERT_NE(t.handle, nullptr);
    std::set<std::string> want;
    for (const Mail& m : mails)
      if (t.holds(m)) want.insert(m.id);
    uint8_t flag = 9;
    const std::set<std::string> got = hits(t.handle, &flag);
    EXPECT_EQ(got, want) << "round " << round;
    // Each random value already has the type its attribute needs, so no conversion takes place and
    // the server's answer is final.
    EXPECT_EQ(flag, 0);
    nonEmpty += !want.empty();
    notAll += want.size() < mails.size();
    // Frees the whole tree through its root, including the operands joined on the way.
    ops_->FreeSearchCriteria(t.handle);
  }
  // The rounds are worth having: some select, some leave out.
  EXPECT_GT(nonEmpty, 100u);
  EXPECT_GT(notAll, 100u);
}

}  // namespace
