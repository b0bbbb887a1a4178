// Envelope fields both ways: attributes written into the fields of a
// message on the stand-in network, the raw fields the service then holds,
// and the attributes read back from them into a fresh message.
#include <cstring>
#include <set>

#include "attr.h"
#include "deroz.h"
#include "ms.h"
#include "nmt.h"
#include "pms_test_util.h"
#include "val.h"

using namespace pelkotest;

namespace {

// The builders below return a value that the caller owns. put() frees the one it is given, so a
// value needed after a put() has to be duplicated with valCopy first.
AttrValue longValue(int32_t n) {
  AttrValue v;
  valSetLong(&v, n);
  return v;
}
AttrValue boolValue(bool b) {
  AttrValue v;
  valSetBool(&v, b);
  return v;
}
AttrValue textValue(const std::string& s, AttrType type = kValText) {
  AttrValue v;
  auto p = pstr(s);
  valSetText(&v, p.data(), type);
  return v;
}
// The same count of seconds serves dates, clock times and both together; just the type tag tells
// them apart.
AttrValue timeValue(uint32_t seconds, AttrType type = kValDateTime) {
  AttrValue v;
  valSetTime(&v, type, TimeInterval(seconds));
  return v;
}
// As the argument of put(), an empty value means "clear the field", not "store an empty text".
AttrValue emptyValue() {
  AttrValue v;
  valSetEmpty(&v);
  return v;
}
// An empty vector gives a list without elements, which the shrinking test uses to clear a custom
// field. A failure is recorded by EXPECT_EQ but does not stop the caller.
AttrValue textList(const std::vector<std::string>& items, AttrType type = kValAddress) {
  AttrValue v;
  EXPECT_EQ(pmsenv::makeAddressList(items, type, &v), 0);
  return v;
}
std::vector<std::string> listTexts(const AttrValue& v) {
  std::vector<AttrValue> e;
  EXPECT_EQ(pmsenv::listElements(v, e), 0);
  std::vector<std::string> out;
  for (auto& x : e) out.push_back(pmsenv::textOf(x));
  return out;
}

// Fixture for one message on the network, named by id_, and any number of local message blocks.
// put(), raw(), setRaw() and readBack() all work on the envelope of id_, whatever block is passed
// in, so a test that wants an envelope without earlier fields assigns id_ a new message first.
class Envelope : public Folders {
 protected:
  // The base class comes first because the login and session copied here are taken from the state
  // after it has run. newNetMessage() must be last: it files the message with session_ and user_.
  void SetUp() override {
    Folders::SetUp();
    ASSERT_EQ(valInit(), 0);
    ASSERT_EQ(nmtInit(1), 0);
    ASSERT_EQ(attrInit(0), 0);
    ASSERT_EQ(msgTableCreate(), 0);
    pkoState().extended = true;
    user_ = pkoState().savedLogin;
    session_ = pkoState().session;
    id_ = newNetMessage();
  }
  // Message blocks are released while the message table still exists, then the modules end in the
  // reverse order of their start. Clearing the faults keeps one that a failed test left unused
  // from hitting a call of the next test.
  void TearDown() override {
    for (MsgHandle m : messages_) msgReleaseEx(m, kMsgReleaseFree, nullptr);
    msgTerm();
    attrTerm();
    nmtTerm();
    std::filesystem::remove("ATTRIBS.C00");  // the attribute table's cache, written beside the test
    pko::adminClearFaults();
    Folders::TearDown();
  }

  // A message filed in "General", with no fields yet but those the service sets.
  std::string newNetMessage() {
    // Two steps are needed: the first call yields the identifier, the second files the message
    // under it in the folder. The identifier is returned even if a step failed, with the failure
    // recorded.
    std::string id;
    EXPECT_EQ(pko::PkoInitImportMailEnvelope(session_, id, -1), pko::kOk);
    uint16_t flag = 0;
    EXPECT_EQ(pko::PkoStoreNewMailEnvelope(session_, user_, "General", id, flag), pko::kOk);
    return id;
  }
  // Makes a new local block on each call, even for an identifier used before, which is what lets
  // readBack() start without attributes. At most 13 bytes of the identifier are copied; the kind
  // goes low byte first into bytes 16 and 17, so 3 becomes 03 00. The block is listed in messages_
  // and released by TearDown, so tests must not release it themselves.
  MsgHandle message(const std::string& id, uint16_t kind = 3) {
    MsgId mid;
    std::memcpy(mid.bytes.data(), id.data(), std::min<size_t>(id.size(), 13));
    mid.bytes[16] = uint8_t(kind);
    mid.bytes[17] = uint8_t(kind >> 8);
    MsgHandle m = nullptr;
    EXPECT_EQ(msgNewBlock(FolderRef{1, 3}, &m, mid), 0);
    messages_.push_back(m);
    return m;
  }
  // Frees the value whether or not the write succeeded. As v is a plain copy, a value holding a
  // memory handle shares that handle with the caller's original, which must not be used or freed
  // afterwards.
  StatusCode put(MsgHandle m, uint16_t attr, AttrValue v, uint8_t transmit = 0) {
    const StatusCode st = pmsPutEnvelope(m, attr, &v, transmit, session_, user_, "General", id_);
    valFree(&v);
    return st;
  }
  void set(MsgHandle m, uint16_t attr, AttrValue v) { ASSERT_EQ(msgSetReplace(m, attr, &v), 0); }

  // The raw values the service holds for a field, index by index.
  struct Raw {
    uint8_t type = 0;
    std::string value;
  };
  // Asks for one index at a time, starting at 1, and stops at the first that has a result code.
  // The call itself succeeds even when the value does not exist, so an absent field gives an empty
  // vector. At most 19 values are returned.
  std::vector<Raw> raw(const std::string& ident) {
    std::vector<Raw> out;
    for (uint16_t i = 1; i < 20; ++i) {
      std::vector<pko::EnvelopeField> f(1);
      f[0].ident = ident;
      f[0].index = i;
      uint16_t word = 0;
      EXPECT_EQ(pko::PkoGetMailEnvelopeFields(session_, user_, "General", id_, f, 1, word), pko::kOk);
      if (f[0].result) break;
      out.push_back({f[0].type, f[0].value});
    }
    return out;
  }
  // Stores bytes directly, past the conversion rules of pmsPutEnvelope, so tests can plant content
  // those rules would not produce. The value goes out exactly as given: a text must bring its own
  // final NUL. The first 0 after the index is the operation; 2 in that place removes a value.
  void setRaw(const std::string& ident, uint8_t type, const std::string& value, uint16_t index = 1) {
    std::vector<pko::EnvelopeField> f(1);
    f[0] = {ident, type, value, index, 0, 0};
    uint16_t err = 0;
    ASSERT_EQ(pko::PkoSetMailEnvelopeFields(session_, user_, "General", id_, f, 1, err), pko::kOk);
    ASSERT_EQ(err, 0);
  }
  // The envelope read into a fresh message.
  MsgHandle readBack(uint8_t* notice = nullptr, MemHandle* kept = nullptr, bool parts = false) {
    // Reading into a new block proves that each attribute found came from the stored fields and
    // not from an earlier set(). The handle with the kept lines passes to the caller if kept is
    // given; otherwise it is disposed of here.
    MsgHandle m = message(id_);
    MemHandle k = nullptr;
    uint8_t n = 0;
    EXPECT_EQ(pmsGetEnvelope(m, &k, session_, user_, "General", id_, parts, &n), 0);
    if (notice) *notice = n;
    if (kept) *kept = k;
    else if (k) memDisposeHandle(k);
    return m;
  }
  static bool has(MsgHandle m, uint16_t attr) { return msgFind(m, attr, nullptr, nullptr, 0) == 0; }
  // Returns -999 for an absent attribute, so the tables can expect absence in the same column as a
  // value. No test may use -999 as a real value.
  static int32_t longOf(MsgHandle m, uint16_t attr) {
    AttrValue v;
    if (msgGetRaw(m, attr, &v) != 0) return -999;
    return valLongOf(v);
  }
  static std::string textAttr(MsgHandle m, uint16_t attr) {
    AttrValue v;
    if (msgGetRaw(m, attr, &v) != 0) return "<none>";
    return pmsenv::textOf(v);
  }
  // A user-defined attribute of a value type.
  static uint16_t defineAttr(const std::string& name, uint16_t type) {
    // The identifier has to come from the name table first, because the definition is registered
    // under it.
    auto p = pstr(name);
    NameId id = 0;
    EXPECT_EQ(nmtLookup(p.data(), kNmtAttrName, 0, 1, &id), 0);
    AttrDef def;
    def.id = id;
    def.valueType = type;
    EXPECT_EQ(attrAddDefinition(p.data(), &def, 0), 0);
    return id;
  }

  std::string user_, id_;
  uint16_t session_ = 0;
  std::vector<MsgHandle> messages_;
};

// Each row writes one attribute, checks the single character stored, then checks what that
// character means when read. The trip is lossy for values outside the known range: priority 7 is
// stored as '9' and returns as 2, and sensitivity 9 is stored as '3' and returns as 0.
TEST_F(Envelope, CodedFieldsTravelAsTheirCharactersAndReadBack) {
  struct Case {
    const char* what;
    uint16_t attr;
    AttrValue value;
    std::vector<std::pair<uint16_t, AttrValue>> also;  // attributes of the message beside it
    const char* ident;
    char code;
    std::vector<std::pair<uint16_t, int32_t>> back;  // attribute, value read back (-999: absent)
  };
  // The four codes of "-0S000E" combine attributes 20, 25 and 47. Unread gives '1' whatever 25
  // says. Once read, 25 wins over 47: both set give '2', after which 47 reads as false; 47 alone
  // gives '4' and neither gives '3'.
  std::vector<Case> cases = {
      {"receipt true", 10, boolValue(true), {}, "+0S0004", 'Y', {{10, 1}}},
      {"receipt false", 10, boolValue(false), {}, "+0S0004", 'N', {{10, -999}}},
      {"priority 0", 29, longValue(0), {}, "+0S0008", '1', {{29, 0}}},
      {"priority 1", 29, longValue(1), {}, "+0S0008", '3', {{29, 1}}},
      {"priority 7", 29, longValue(7), {}, "+0S0008", '9', {{29, 2}}},
      {"unread", 20, boolValue(false), {{25, boolValue(true)}, {47, boolValue(true)}}, "-0S000E", '1',
       {{20, 0}, {25, 0}, {47, 1}}},
      {"read, 25", 20, boolValue(true), {{25, boolValue(true)}, {47, boolValue(true)}}, "-0S000E", '2',
       {{20, 1}, {25, 1}, {47, 0}}},
      {"read, 47", 20, boolValue(true), {{47, boolValue(true)}}, "-0S000E", '4', {{20, 1}, {25, 0}, {47, 1}}},
      {"read", 20, boolValue(true), {}, "-0S000E", '3', {{20, 1}, {25, 0}, {47, 0}}},
      {"sensitivity 0", 121, longValue(0), {}, "+0S0213", '3', {{121, 0}}},
      {"sensitivity 1", 121, longValue(1), {}, "+0S0213", '2', {{121, 1}}},
      {"sensitivity 2", 121, longValue(2), {}, "+0S0213", '4', {{121, 2}}},
      {"sensitivity 3", 121, longValue(3), {}, "+0S0213", '1', {{121, 3}}},
      {"sensitivity 9", 121, longValue(9), {}, "+0S0213", '3', {{121, 0}}},
      {"notice S", 148, longValue(3), {}, "+0S0007", 'S', {{148, 3}}},
      {"notice U", 148, longValue(85), {}, "+0S0007", 'U', {{148, 1}}},
      {"notice M", 148, longValue(0), {}, "+0S0007", 'M', {{148, -999}}},
  };
  for (Case& c : cases) {
    // A new network message per row keeps the fields of earlier rows out of the single-value check
    // and out of the read.
    id_ = newNetMessage();
    MsgHandle m = message(id_);
    // The neighbouring attributes must be in the message before put(), since the code chosen for
    // attribute 20 depends on them.
    for (auto& [a, v] : c.also) set(m, a, v);
    ASSERT_EQ(put(m, c.attr, c.value), 0) << c.what;
    const auto r = raw(c.ident);
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_EQ(r[0].type, '0') << c.what;
    EXPECT_EQ(r[0].value, std::string(1, c.code)) << c.what;
    uint8_t notice = 9;
    MsgHandle back = readBack(&notice);
    for (auto& [a, want] : c.back) {
      // These four are compared as booleans, so 0 and -999 both ask for "not true"; the others go
      // through longOf(), where absence and 0 differ.
      if (a == 10 || a == 20 || a == 25 || a == 47) {
        EXPECT_EQ(msgGetBoolRaw(back, a), want == 1) << c.what << " attribute " << a;
      } else {
        EXPECT_EQ(longOf(back, a), want) << c.what << " attribute " << a;
      }
    }
    // The notice is also reported beside the attributes: 3 for 'S', 1 for 'U' and 0 for 'M'. With
    // 'M' attribute 148 itself stays absent.
    if (c.attr == 148) {
      EXPECT_EQ(notice, c.code == 'S' ? 3 : c.code == 'U' ? 1 : 0) << c.what;
    }
    EXPECT_FALSE(pmsScratchInUse());
  }
}

// A new envelope stores the priority in "+0S0006" as the digit priority + 2, cut to the user's
// limit, and it returns as attribute 153. An absent priority counts as 1. With priority 2 and
// limit '3', '4' is cut to '3' and reads as 1; an absent one under limit '2' gives '2' and reads
// as 0.
TEST_F(Envelope, ANewEnvelopeCarriesItsPriorityBelowTheUsersLimit) {
  struct Case {
    int32_t priority;  // -1: absent
    char limit;
    char code;
    int32_t back;
  };
  const Case cases[] = {{-1, '4', '3', 1}, {0, '4', '2', 0}, {1, '4', '3', 1}, {2, '4', '4', 2},
                        {2, '3', '3', 1},  {-1, '2', '2', 0}};
  for (const Case& c : cases) {
    id_ = newNetMessage();
    MsgHandle m = message(id_);
    if (c.priority >= 0) set(m, 29, longValue(c.priority));
    pkoState().limitChar = c.limit;
    ASSERT_EQ(pmsPutNewEnvelope(m, session_, user_, "General", id_), 0);
    auto r = raw("+0S0006");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value, std::string(1, c.code)) << c.priority << " " << c.limit;
    r = raw("+4S0219");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, '4');
    // Four bytes, low byte first, holding 1; attribute 27 is read from them below.
    EXPECT_EQ(r[0].value, std::string("\x01\0\0\0", 4));
    MsgHandle back = readBack();
    EXPECT_EQ(longOf(back, 153), c.back);
    EXPECT_EQ(longOf(back, 27), 1) << "written by this product";
  }
  // The limit sits in the shared state, so the last row's '2' is replaced before the test ends.
  pkoState().limitChar = '4';
}

// Shows which types carry a final NUL on the wire. Types '8' and '6' do: a subject of 100
// characters is cut to 64 and stored as 65 bytes, and the 14-character address takes 15. Type '7'
// does not, so "ref-1" is 5 bytes. A time takes 10 bytes and returns to the exact second.
TEST_F(Envelope, TextsAndTimesOfTheFixedMapping) {
  MsgHandle m = message(id_);
  const std::string subject(100, 's');
  ASSERT_EQ(put(m, 3, textValue(subject)), 0);
  auto r = raw("+8S0001");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].value.size(), 65u) << "64 characters and the NUL";
  EXPECT_EQ(r[0].value, std::string(64, 's') + '\0');
  ASSERT_EQ(put(m, 2, textValue("Ann@Sales@Acme", kValAddress)), 0);
  r = raw("-6S0203");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].value, std::string("Ann@Sales@Acme\0", 15));
  ASSERT_EQ(put(m, 16, textValue("ref-1")), 0);
  r = raw("+7M020D");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, '7');
  EXPECT_EQ(r[0].value, "ref-1");
  ASSERT_EQ(put(m, 18, timeValue(900000000)), 0);
  r = raw("+BS0204");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, 'B');
  EXPECT_EQ(r[0].value.size(), 10u);
  MsgHandle back = readBack();
  EXPECT_EQ(textAttr(back, 3), std::string(64, 's'));
  EXPECT_EQ(textAttr(back, 2), "Ann@Sales@Acme");
  EXPECT_EQ(textAttr(back, 16), "ref-1");
  AttrValue t;
  ASSERT_EQ(msgGetRaw(back, 18, &t), 0);
  EXPECT_EQ(valTimeOf(t), TimeInterval(900000000));
  EXPECT_FALSE(pmsScratchInUse());
  // Attribute 150 has no rule for writing.
  EXPECT_EQ(put(m, 150, textValue("x")), kPmsBadArgument);
}

// Attributes 1 and 4 are two kinds of recipient in one envelope. Writing one kind must leave the
// other alone, so emptying 1 still leaves 4, and a kind without recipients gives no attribute at
// all rather than an empty list.
TEST_F(Envelope, RecipientsReplaceThoseOfTheirKind) {
  MsgHandle m = message(id_);
  ASSERT_EQ(put(m, 1, textList({kBob, kCarol})), 0);
  ASSERT_EQ(put(m, 4, textValue(kAnn, kValAddress)), 0);
  MsgHandle back = readBack();
  AttrValue v;
  ASSERT_EQ(msgGetRaw(back, 1, &v), 0);
  EXPECT_EQ(listTexts(v), (std::vector<std::string>{kBob, kCarol}));
  ASSERT_EQ(msgGetRaw(back, 4, &v), 0);
  EXPECT_EQ(listTexts(v), (std::vector<std::string>{kAnn}));
  EXPECT_FALSE(has(back, 5));
  // An empty value removes every To recipient and stores none.
  ASSERT_EQ(put(m, 1, emptyValue()), 0);
  back = readBack();
  EXPECT_FALSE(has(back, 1));
  EXPECT_TRUE(has(back, 4));
  // Only address texts and texts are recipients.
  EXPECT_EQ(put(m, 1, longValue(3)), kPmsBadArgument);
}

// Custom fields are stored under the attribute's name, with a wire type taken from the value type.
// Lengths follow the same NUL rule as the mapped fields: "hello" takes 6 bytes as type '8', while
// the 5 raw bytes stay 5 as type '7'.
TEST_F(Envelope, EveryCustomTypeRoundTrips) {
  struct Case {
    const char* name;
    uint16_t type;
    AttrValue value;
    uint8_t wire;
    size_t length;
  };
  decimal::DecimalNumber d{};
  d.places = 2;
  d.mantissa[0] = 12345;
  AttrValue dec;
  valSetDecimal(&dec, d);
  AttrValue raw13;
  {
    // The raw list is put together by hand: the payload holds the memory handle, not the five
    // bytes, so the value owns that block until valFree.
    MemHandle h = nullptr;
    ASSERT_EQ(memPtrToHand("\x01\x02\x03\x04\x05", &h, 5), 0);
    raw13.type = kValRawList;
    valPutHandle(raw13.payload.data(), h);
  }
  AttrValue ref3;
  ref3.type = kValAttrRef;
  valPut16(ref3.payload.data(), 0x1234);
  std::vector<Case> cases = {
      {"Test Long", kValLong, longValue(-42), '5', 4},
      {"Test Bool", kValBool, boolValue(true), '1', 1},
      {"Test Time", kValDateTime, timeValue(950000000), 'B', 10},
      {"Test Date", kValDate, timeValue(950000000, kValDate), 'B', 10},
      {"Test Clock", kValTime, timeValue(950000000, kValTime), 'B', 10},
      {"Test Text", kValText, textValue("hello"), '8', 6},
      {"Test Text2", kValText2, textValue("hello too", kValText2), '8', 10},
      {"Test Addr", kValAddress, textValue(kBob, kValAddress), '6', std::strlen(kBob) + 1},
      {"Test Decimal", kValDecimal, dec, '7', 14},
      {"Test Handle", kValRawList, raw13, '7', 5},
      {"Test Ref", kValAttrRef, ref3, '7', size_t(valTypeSize(kValAttrRef))},
  };
  MsgHandle m = message(id_);
  std::vector<uint16_t> ids;
  for (Case& c : cases) {
    const uint16_t a = defineAttr(c.name, c.type);
    ids.push_back(a);
    // put() frees what it receives, while the original is still needed for the comparison after
    // the read and is freed at the end. Without the copy the raw list's block would be released
    // twice.
    AttrValue copy;
    ASSERT_EQ(valCopy(&c.value, &copy), 0);
    ASSERT_EQ(put(m, a, copy), 0) << c.name;
    const auto r = raw(c.name);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].type, c.wire) << c.name;
    EXPECT_EQ(r[0].value.size(), c.length) << c.name;
  }
  // One read brings back all the fields written above, so the rows must also not disturb each
  // other.
  MsgHandle back = readBack();
  for (size_t i = 0; i < cases.size(); ++i) {
    AttrValue got;
    ASSERT_EQ(msgGetRaw(back, ids[i], &got), 0) << cases[i].name;
    EXPECT_EQ(got.type, cases[i].type) << cases[i].name;
    // For a raw list the payload holds a handle, which differs between two equal values, so the
    // size is checked instead.
    if (cases[i].type == kValRawList) {
      EXPECT_EQ(valBytesOf(got).size() == 5 || memGetHandleSize(valGetHandle(got.payload.data())) == 5, true);
    } else {
      EXPECT_EQ(valCompare(&got, &cases[i].value), 0) << cases[i].name;
    }
  }
  for (Case& c : cases) valFree(&c.value);
  EXPECT_FALSE(pmsScratchInUse());
}

// Each element costs one field call, and an empty list still needs one to clear the field.
// Shrinking must leave no old tail: going from three items to two takes just two calls, yet the
// service then holds two values, not three.
TEST_F(Envelope, ACustomListShrinksAndEmpties) {
  const uint16_t a = defineAttr("Test Names", kValListBit | kValAddress);
  MsgHandle m = message(id_);
  struct Step {
    std::vector<std::string> items;
    size_t calls;  // field calls made for it
  };
  const Step steps[] = {{{kAnn, kBob, kCarol}, 3}, {{kAnn, kBob}, 2}, {{}, 1}};
  for (const Step& s : steps) {
    // Counts are reset for each step, so the expected number covers this put() alone.
    pko::resetCallCounts();
    ASSERT_EQ(put(m, a, textList(s.items)), 0);
    EXPECT_EQ(pko::callCount("PkoSetMailEnvelopeFields"), s.calls);
    const auto r = raw("Test Names");
    EXPECT_EQ(r.size(), s.items.size());
    // The extra bound on i matters because the size check above does not stop the test when it
    // fails.
    for (size_t i = 0; i < r.size() && i < s.items.size(); ++i) EXPECT_EQ(r[i].value, s.items[i] + '\0');
    MsgHandle back = readBack();
    AttrValue v;
    if (s.items.empty()) {
      EXPECT_NE(msgGetRaw(back, a, &v), 0) << "the old values do not come back";
    } else {
      ASSERT_EQ(msgGetRaw(back, a, &v), 0);
      EXPECT_EQ(listTexts(v), s.items);
    }
  }
  // Below revision 9 the field is cleared by an empty first value.
  pkoState().mailRevision = 8;
  // A value is stored first so that there is something to clear. What remains is one zero-length
  // value of type '7', which the reader must take as "no attribute".
  ASSERT_EQ(put(m, a, textList({kAnn})), 0);
  ASSERT_EQ(put(m, a, textList({})), 0);
  const auto r = raw("Test Names");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, '7');
  EXPECT_EQ(r[0].value, "");
  MsgHandle back = readBack();
  EXPECT_FALSE(has(back, a));
}

// The limit is enforced before anything is sent: with 32 characters put() reports a bad argument
// and the count of field calls stays 0.
TEST_F(Envelope, NamesOfThirtyOneCharactersAreTheLongest) {
  const std::string n31(31, 'q'), n32(32, 'r');
  const uint16_t a31 = defineAttr(n31, kValText);
  const uint16_t a32 = defineAttr(n32, kValText);
  MsgHandle m = message(id_);
  ASSERT_EQ(put(m, a31, textValue("ok")), 0);
  EXPECT_EQ(raw(n31).size(), 1u);
  pko::resetCallCounts();
  EXPECT_EQ(put(m, a32, textValue("no")), kPmsBadArgument);
  EXPECT_EQ(pko::callCount("PkoSetMailEnvelopeFields"), 0u);
  MsgHandle back = readBack();
  EXPECT_EQ(textAttr(back, a31), "ok");
}

// Revision 9 removes the field, so raw() finds nothing. Revision 8 stores a zero-length value of
// type '7' in its place, even though the first pass has already removed the field. Both states
// must read as an absent attribute.
TEST_F(Envelope, EmptyValuesClearTheirMappedField) {
  MsgHandle m = message(id_);
  ASSERT_EQ(put(m, 121, longValue(2)), 0);
  ASSERT_EQ(put(m, 29, longValue(0)), 0);
  for (uint16_t rev : {9, 8}) {
    pkoState().mailRevision = rev;
    ASSERT_EQ(put(m, 121, emptyValue()), 0);
    ASSERT_EQ(put(m, 29, emptyValue()), 0);
    for (const char* f : {"+0S0213", "+0S0008"}) {
      const auto r = raw(f);
      if (rev >= 9) {
        EXPECT_TRUE(r.empty()) << f;
      } else {
        ASSERT_EQ(r.size(), 1u) << f;
        EXPECT_EQ(r[0].type, '7');
        EXPECT_EQ(r[0].value, "");
      }
    }
    MsgHandle back = readBack();
    EXPECT_FALSE(has(back, 121));
    EXPECT_FALSE(has(back, 29));
  }
}

TEST_F(Envelope, ReadingEdgeCases) {
  // No fields at all: 82 and the message untouched.
  {
    std::string bare;
    ASSERT_EQ(pko::PkoInitImportMailEnvelope(session_, bare, -1), pko::kOk);
    uint16_t flag = 0;
    ASSERT_EQ(pko::PkoStoreNewMailEnvelope(session_, user_, "General", bare, flag), pko::kOk);
    // The service stamps the filing time; take it away again.
    std::vector<pko::EnvelopeField> rm = {{"+BS0204", 'B', "", 1, 2, 0}};
    uint16_t err = 0;
    // With its last field gone, the envelope is truly empty. Reading it must report "not found"
    // and leave both the message and the kept handle as they were.
    ASSERT_EQ(pko::PkoSetMailEnvelopeFields(session_, user_, "General", bare, rm, 1, err), pko::kOk);
    MsgHandle m = message(bare);
    set(m, 3, textValue("kept"));
    MemHandle kept = nullptr;
    uint8_t notice = 7;
    EXPECT_EQ(pmsGetEnvelope(m, &kept, session_, user_, "General", bare, false, &notice), kPkoNotFound);
    EXPECT_EQ(textAttr(m, 3), "kept");
    EXPECT_EQ(kept, nullptr);
  }
  // Unknown custom names: a text becomes a kept line, raw bytes are dropped.
  setRaw("No Such Attribute", '8', std::string("line text\0", 10));
  setRaw("No Such Raw", '7', "bytes");
  // A time list whose count says 2 but that holds only 10 characters.
  setRaw("$8S000F", '8', std::string("\x02" "0123456789", 11) + '\0');
  // Texts of 300 and of 200 bytes.
  const uint16_t big = defineAttr("Test Big", kValLongText);
  // The two lengths lie on either side of 255, the most that a one-byte length can express.
  const uint16_t mid = defineAttr("Test Mid", kValText);
  setRaw("Test Big", '8', std::string(299, 'b') + '\0');
  setRaw("Test Mid", '8', std::string(199, 'm') + '\0');
  // An identifier in lower case is found like its upper-case form.
  setRaw("+8s0001", '8', std::string("lower\0", 6));
  // A custom field with three values becomes one list of three.
  const uint16_t three = defineAttr("Test Three", kValListBit | kValText);
  setRaw("Test Three", '8', std::string("a\0", 2), 1);
  setRaw("Test Three", '8', std::string("b\0", 2), 2);
  setRaw("Test Three", '8', std::string("c\0", 2), 3);
  MemHandle kept = nullptr;
  MsgHandle back = readBack(nullptr, &kept);
  // Stops here if nothing was kept, as the handle is locked next. This test asked for the handle,
  // so it must dispose of it.
  ASSERT_NE(kept, nullptr);
  {
    const int16_t n = memGetHandleSize(kept);
    const uint8_t* p = memLockHandle(kept);
    // The bytes are copied out with an explicit length while the block is locked; the pointer must
    // not be used after the unlock.
    const std::string lines(reinterpret_cast<const char*>(p), size_t(n));
    memUnlockHandle(kept);
    EXPECT_NE(lines.find("No Such Attribute: line text"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("No Such Raw"), std::string::npos) << lines;
    memDisposeHandle(kept);
  }
  AttrValue v;
  // The count byte alone fixes the number of elements: it says 2, so there are two, each with the
  // no-date value -1 because the 10 characters cannot fill an entry.
  ASSERT_EQ(msgGetRaw(back, 157, &v), 0);
  ASSERT_TRUE(v.type & kValListBit);
  {
    std::vector<AttrValue> e;
    ASSERT_EQ(pmsenv::listElements(v, e), 0);
    ASSERT_EQ(e.size(), 2u);
    for (auto& x : e) EXPECT_EQ(valTimeOf(x), TimeInterval(-1));
  }
  ASSERT_EQ(msgGetRaw(back, big, &v), 0);
  // The long text keeps 299 of its 300 stored bytes, the final NUL being dropped. The shorter text
  // holds its length, 199, in the first payload byte.
  EXPECT_EQ(v.type, kValLongText);
  EXPECT_EQ(valBytesOf(v).size(), 299u);
  ASSERT_EQ(msgGetRaw(back, mid, &v), 0);
  EXPECT_EQ(v.type, kValText);
  EXPECT_EQ(v.payload[0], 199) << "without its final NUL";
  EXPECT_EQ(textAttr(back, 3), "lower");
  ASSERT_EQ(msgGetRaw(back, three, &v), 0);
  EXPECT_EQ(listTexts(v), (std::vector<std::string>{"a", "b", "c"}));
}

// Calls the parser directly, without the service. Bad content is not an error: the call still
// returns 0 and the doubtful elements carry the no-date value.
TEST_F(Envelope, TheTimeListTakesEntriesNumberedThree) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<bool> dated;  // per element: a date (true) or the no-date value
  };
  // One entry is 20 characters: a two-digit number, eight characters of filling and ten digits of
  // seconds.
  auto entry = [](const char* number, const char* seconds) {
    return std::string(number) + "........" + seconds;
  };
  // In the second row the count says 3, but one entry is numbered 01 and just two elements result,
  // the first dated and the second not. In the last row a single 'x' among the digits costs the
  // element its date but not its place in the list.
  const Case cases[] = {
      {"short", std::string("\x02" "0123456789") + '\0', {false, false}},
      {"two of three", "\x03" + entry("03", "0900000000") + entry("01", "0900000000") + entry("03", "0600000000") + '\0',
       {true, false}},
      {"not digits", "\x01" + entry("03", "09000x0000") + '\0', {false}},
  };
  for (const Case& c : cases) {
    pko::EnvelopeField rec;
    rec.ident = "$8S000F";
    rec.type = '8';
    rec.value = c.text;
    AttrValue v;
    ASSERT_EQ(pmsTimeListFromText(rec, &v), 0) << c.what;
    std::vector<AttrValue> e;
    ASSERT_EQ(pmsenv::listElements(v, e), 0);
    ASSERT_EQ(e.size(), c.dated.size()) << c.what;
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(valTimeOf(e[i]) != TimeInterval(-1), c.dated[i]) << c.what << i;
    valFree(&v);
  }
}

// At 100 entries a page, the 250 names need three calls. They are compared as a set, so their
// order does not matter, except that the last entry must be "$8S000F" with size 1024, a field this
// test never wrote.
TEST_F(Envelope, TheListingPagesThroughManyFields) {
  // 250 fields: three pages of at most 100, none left out.
  std::vector<pko::EnvelopeField> f;
  for (int i = 0; i < 250; ++i) f.push_back({"X" + std::to_string(i), '8', std::string("v\0", 2), 1, 0, 0});
  uint16_t err = 0;
  ASSERT_EQ(pko::PkoSetMailEnvelopeFields(session_, user_, "General", id_, f, uint16_t(f.size()), err), pko::kOk);
  // Reset after the fields are stored, so that the count covers the listing alone.
  pko::resetCallCounts();
  std::vector<pko::EnvelopeFieldEntry> list;
  ASSERT_EQ(pmsListEnvelopeFields(session_, user_, "General", id_, list), 0);
  EXPECT_EQ(pko::callCount("PkoListMailEnvelopeFields"), 3u);
  std::set<std::string> names;
  for (auto& e : list) names.insert(e.ident);
  for (int i = 0; i < 250; ++i) EXPECT_TRUE(names.count("X" + std::to_string(i))) << i;
  EXPECT_EQ(list.back().ident, "$8S000F");
  EXPECT_EQ(list.back().size, 1024u);
}

// A fault answers one call with 3004 and is then used up, which is why the same put() succeeds
// right after it. On the failed path the scratch block must still be given back, and a failed read
// must leave the kept handle null.
TEST_F(Envelope, AFailedFieldCallIsReturnedAndFreesTheScratchBlock) {
  MsgHandle m = message(id_);
  ASSERT_EQ(pko::adminAddFault("fail PkoSetMailEnvelopeFields 3004"), pko::kOk);
  EXPECT_NE(put(m, 18, timeValue(900000000)), 0);
  EXPECT_FALSE(pmsScratchInUse());
  ASSERT_EQ(put(m, 18, timeValue(900000000)), 0) << "a repeat succeeds";
  ASSERT_EQ(pko::adminAddFault("fail PkoGetMailEnvelopeFields 3004"), pko::kOk);
  MsgHandle back = message(id_);
  MemHandle kept = nullptr;
  uint8_t notice = 0;
  EXPECT_NE(pmsGetEnvelope(back, &kept, session_, user_, "General", id_, false, &notice), 0);
  EXPECT_EQ(kept, nullptr);
}

// Checks the mapping in both directions: attribute to field name, type and longest length, then
// field name back to attribute.
TEST_F(Envelope, LookupsForQueries) {
  struct Case {
    uint16_t attr;
    const char* ident;
    uint16_t type;
    uint16_t maxLength;
  };
  // The type cannot be derived from the field name: attribute 27 maps to "+4S0219" but is looked
  // up as type '5'.
  const Case cases[] = {
      {1, "-8S0009", '8', 64}, {10, "+0S0004", '0', 65535}, {24, "*8S0202", '8', 64},
      {122, "+8M0209", '8', 65535}, {27, "+4S0219", '5', 65535}, {154, "-BS0205", 'B', 65535},
  };
  for (const Case& c : cases) {
    std::string ident;
    uint16_t type = 0, maxLength = 0;
    ASSERT_EQ(pmsAttrToField(c.attr, &ident, &type, &maxLength), 0) << c.attr;
    EXPECT_EQ(ident, c.ident);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(maxLength, c.maxLength);
    uint16_t attr = 0, valueType = 0;
    ASSERT_EQ(pmsFieldToAttr(c.ident, &attr, &valueType), 0);
    // Attributes 9 and 24 share the field "*8S0202", so the way back is not unique and yields 9.
    EXPECT_EQ(attr, c.attr == 24 ? 9 : c.attr);
  }
  // Custom columns take their type from the value type.
  const uint16_t a = defineAttr("Test Column", kValAddress);
  std::string ident;
  uint16_t type = 0, maxLength = 0;
  ASSERT_EQ(pmsAttrToField(a, &ident, &type, &maxLength), 0);
  EXPECT_EQ(ident, "Test Column");
  EXPECT_EQ(type, '6');
  EXPECT_EQ(maxLength, 255);
  uint16_t attr = 0, valueType = 0;
  ASSERT_EQ(pmsFieldToAttr("Test Column", &attr, &valueType), 0);
  EXPECT_EQ(attr, a);
  EXPECT_EQ(valueType, kValAddress);
  EXPECT_EQ(pmsFieldToAttr("No Such Column", &attr, &valueType), kPkoNotFound);
}

// An attribute counts towards the size only if its definition says it travels with the message.
// With the last argument true it must also be a header line. The subject adds nothing, as the
// envelope already carries it.
TEST_F(Envelope, TheSizeOfTheAttributesTheTextPartCarries) {
  pkoState().extended = false;
  // Defines the attribute, then deletes the definition and adds it again from a copy with changed
  // flags. The copy keeps the identifier, so the value returned stays valid.
  auto define = [](const std::string& name, uint16_t type, bool transport, bool line) {
    const uint16_t a = defineAttr(name, type);
    AttrDef def;
    EXPECT_EQ(attrGetDefinition(a, &def), 0);
    def.flags[0] = line ? 1 : 0;       // flag 4: a header line
    def.flags[2] = transport ? 1 : 0;  // flag 6: travels with the message
    EXPECT_EQ(attrDeleteDefinition(a, 0), 0);
    auto p = pstr(name);
    EXPECT_EQ(attrAddDefinition(p.data(), &def, 0), 0);
    return a;
  };
  const uint16_t yes = define("Size Yes", kValBool, true, true);
  const uint16_t no = define("Size No", kValBool, true, true);
  const uint16_t list = define("Size List", kValListBit | kValText, true, true);
  const uint16_t quiet = define("Size Quiet", kValLong, false, true);
  const uint16_t bodyOnly = define("Size Body", kValLong, true, false);
  const uint16_t when = define("Size When", kValDateTime, true, true);
  MsgHandle m = message(id_);
  m->flags = kMsgNew | kMsgAllLoaded;
  // Starts at 99 so that the 0 expected below has to be written by the call.
  uint32_t size = 99;
  ASSERT_EQ(pmsMsgSize(m, &size, false), 0);
  EXPECT_EQ(size, 0u) << "no attributes";
  set(m, 3, textValue("only the envelope carries this"));
  ASSERT_EQ(pmsMsgSize(m, &size, false), 0);
  EXPECT_EQ(size, 0u) << "the subject travels in the envelope";
  struct Case {
    uint16_t attr;
    AttrValue value;
    uint32_t adds;       // header flag clear
    uint32_t addsLines;  // header flag set
  };
  // Most rows are the name's length plus 4 plus the value: "Size Body" gives 9 + 4 + 4 = 17. The
  // list adds both texts and 2 more, 21 in all. A true boolean adds its name plus 9, a false one
  // nothing.
  std::vector<Case> cases = {
      {no, boolValue(false), 0, 0},
      {yes, boolValue(true), 8 + 9, 8 + 9},
      {list, textList({"abc", "def"}, kValText), 9 + 4 + 3 + 3 + 2, 9 + 4 + 3 + 3 + 2},
      {quiet, longValue(5), 0, 0},
      {bodyOnly, longValue(5), 9 + 4 + 4, 0},
      {when, timeValue(900000000), 9 + 4 + 17, 9 + 4 + 17},
  };
  // The attributes pile up in one message, so the sums run on: 0, 17, 38, 38, 55, 85 without the
  // header flag and 0, 17, 38, 38, 38, 68 with it. They part at "Size Body", which is not a header
  // line.
  uint32_t total = 0, totalLines = 0;
  for (Case& c : cases) {
    set(m, c.attr, c.value);
    total += c.adds;
    totalLines += c.addsLines;
    ASSERT_EQ(pmsMsgSize(m, &size, false), 0);
    EXPECT_EQ(size, total) << c.attr;
    ASSERT_EQ(pmsMsgSize(m, &size, true), 0);
    EXPECT_EQ(size, totalLines) << c.attr;
  }
}

// Trimming works in place and removes just the spaces directly before the first bracket: "A [b]
// [c]" becomes "A[b] [c]". A text with nothing but spaces before the bracket stays as it is, as
// does one without a bracket.
TEST(RecipientNames, TrimAndQuote) {
  struct Case {
    const char* in;
    const char* trimmed;
  };
  const Case trims[] = {{"Ann@Sales@Acme  [x]", "Ann@Sales@Acme[x]"}, {"   [x]", "   [x]"}, {"Ann", "Ann"},
                        {"A [b] [c]", "A[b] [c]"}};
  for (const Case& c : trims) {
    std::string s = c.in;
    pkoxmitTrimBeforeBracket(s);
    EXPECT_EQ(s, c.trimmed) << c.in;
  }
}

}  // namespace
