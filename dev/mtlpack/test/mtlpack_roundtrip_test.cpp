// Lists and messages through the packer and back through the unpacker: every
// form of list the list manager can build either comes back byte for byte or
// is refused at packing, and random messages of every value kind come back
// equal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fake_message.h"

namespace {

// packInto gives both messages the same reference, so the comparison of the random messages passes
// over it.
constexpr AttrId kRef = kMtlAttrReference;

// One attribute per value kind, each defined with the type it is given, so
// nothing is coerced on the way in.
enum : AttrId {
  // The single kinds run from 40 to 56 and the lists from 60 to 73. More than three new single
  // kinds would reach 60 and share an id with a list without any compiler error, and 2 and 36 are
  // taken by kindAttrs.
  kLong = 40, kBool, kDateTime, kAttrRef, kText, kLongText, kRaw, kText2, kAddress, kEmpty, kDate, kTime,
  kDecimal, kRecord18, kMulti, kFolderRef, kMessageRef,
  kTextList = 60, kText2List, kAddressList, kLongList, kBoolList, kDateTimeList, kDateList, kTimeList,
  kDecimalList, kRecord18List, kRawList, kIndirectList, kEmptyList, kLongTextList,
};

struct Kind {
  AttrId id;
  AttrType type;  // with the list bit for lists
};

// RandomMessagesComeBackEqual draws its random numbers in this order, so adding or moving an entry
// changes the values that its fixed seed produces.
const Kind kKinds[] = {
    {kLong, kValLong}, {kBool, kValBool}, {kDateTime, kValDateTime}, {kAttrRef, kValAttrRef},
    {kText, kValText}, {kLongText, kValLongText}, {kRaw, kValRaw}, {kText2, kValText2},
    {kAddress, kValAddress}, {kEmpty, kValEmpty}, {kDate, kValDate}, {kTime, kValTime},
    {kDecimal, kValDecimal}, {kRecord18, kValRecord18}, {kMulti, kValMultiText},
    {kFolderRef, kValFolderRef}, {kMessageRef, kValMessageRef},
    {kTextList, kValListBit | kValText}, {kText2List, kValListBit | kValText2},
    {kAddressList, kValListBit | kValAddress}, {kLongList, kValListBit | kValLong},
    {kBoolList, kValListBit | kValBool}, {kDateTimeList, kValListBit | kValDateTime},
    {kDateList, kValListBit | kValDate}, {kTimeList, kValListBit | kValTime},
    {kDecimalList, kValListBit | kValDecimal}, {kRecord18List, kValListBit | kValRecord18},
    {kRawList, kValListBit | kValRaw}, {kIndirectList, kValListBit | kValIndirect},
    {kEmptyList, kValListBit | kValEmpty}, {kLongTextList, kValListBit | kValLongText},
};

// FakeAttr holds a bare char pointer, so the names are kept in a static vector that outlives this
// call. They are all added before the first c_str() is taken, because a growing vector moves its
// strings and would leave earlier pointers dangling.
const std::vector<FakeAttr>& kindAttrs() {
  static std::vector<FakeAttr> attrs = [] {
    static std::vector<std::string> names;
    names.clear();
    for (const Kind& k : kKinds) names.push_back("Kind" + std::to_string(k.id));
    std::vector<FakeAttr> a = {{2, "From", kValAddress, true}, {36, "Reference", kValText, true}};
    for (size_t i = 0; i < std::size(kKinds); ++i)
      a.push_back({kKinds[i].id, names[i].c_str(), kKinds[i].type, true});
    return a;
  }();
  return attrs;
}

// Works for values whose payload starts with a handle: lists, long texts and raw. In other kinds
// those bytes are data and would be taken for a handle.
std::vector<uint8_t> blockOf(const AttrValue& v) { return fakeBytes(valGetHandle(v.payload.data())); }

AttrValue listValue(ListHandle l) {
  AttrValue v;
  valSetList(&v, l);
  return v;
}

ListHandle newList(int16_t type, int16_t size = 0) {
  ListHandle l = nullptr;
  EXPECT_EQ(lstCreate(type, size, 0, &l), 0);
  return l;
}

// The bytes go in as given, with no length byte added: pstr("bc") inserts 2, 'b', 'c', a plain
// "bc" just the two letters. The cases with bare characters rest on that difference. A failed
// ASSERT leaves this function but not the test that called it.
void put(ListHandle l, const std::string& bytes) {
  ASSERT_EQ(lstInsert(l, -1, bytes.data(), uint16_t(bytes.size())), 0);
}

std::string pstr(const std::string& text) { return std::string(1, char(text.size())) + text; }

class PackRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { fakeSetUp(kindAttrs()); }
  void TearDown() override { fakeTearDown(); }

  // Packs a as its own attachment and unpacks it into a fresh message.
  StatusCode packInto(FakeMessage& a, FakeMessage& b) {
    a.setText(kRef, "REF-7");
    if (StatusCode st = mtlPack(&a, 0, 1)) return st;
    b.setText(kRef, "REF-7");
    const std::vector<uint8_t>* file = a.attachment(kMtlPackedName);
    // A pack that succeeds without writing the file leaves b without the attributes, so the
    // callers notice it at their b.has() checks.
    if (!file) return 0;
    b.attachments.emplace_back(kMtlPackedName, *file);
    return mtlUnpack(&b);
  }
};

// ---- lists -------------------------------------------------------------------------

TEST_F(PackRoundTrip, EveryFormOfListComesBackOrIsRefused) {
  // make is called inside the loop, under the trace with the case's name, so a list call that
  // fails while building is reported with it. The list it returns then belongs to the message.
  struct Case {
    const char* what;
    AttrId id;
    std::function<ListHandle()> make;
    StatusCode pack;  // 0: packs and comes back byte for byte
  };
  const std::string big(300, 'x');
  const Case cases[] = {
      {"texts inserted as length-prefixed texts", kTextList,
       [] {
         ListHandle l = newList(kValText, kLstVariable);
         put(l, pstr("a"));
         put(l, pstr("bc"));
         put(l, pstr(""));
         return l;
       },
       0},
      {"second text type", kText2List,
       [] {
         ListHandle l = newList(kValText2, kLstVariable);
         put(l, pstr("kw"));
         return l;
       },
       0},
      {"addresses", kAddressList,
       [] {
         ListHandle l = newList(kValAddress, kLstVariable);
         put(l, pstr("bob@sales@acme"));
         put(l, pstr("amy@sales@acme"));
         return l;
       },
       0},
      {"no elements", kTextList, [] { return newList(kValText, kLstVariable); }, 0},
      {"texts with bytes after the text", kTextList,
       [] {
         ListHandle l = newList(kValText, kLstVariable);
         // The literal is in two pieces because the hex escape would otherwise take in a and b as
         // digits. The length byte says 1, so a is the text and b is the byte after it.
         put(l, std::string("\x01" "ab", 3));
         return l;
       },
       0},
      {"an element longer than a text", kTextList,
       [&] {
         ListHandle l = newList(kValText, kLstVariable);
         // 301 bytes in all: the length byte claims 255, which leaves 45 bytes past the end of the
         // text.
         put(l, std::string(1, '\xff') + big);
         return l;
       },
       0},
      {"after a delete the copy limit stays above the elements", kTextList,
       [&] {
         ListHandle l = newList(kValText, kLstVariable);
         put(l, pstr(std::string(200, 'l')));
         put(l, pstr("s"));
         EXPECT_EQ(lstDelete(l, 0), 0);
         return l;
       },
       0},
      {"replaced and sorted", kTextList,
       [] {
         ListHandle l = newList(kValText, kLstVariable);
         put(l, pstr("zz"));
         put(l, pstr("aa"));
         EXPECT_EQ(lstReplacePStr(l, 0, reinterpret_cast<const uint8_t*>("\x03mmm")), 0);
         EXPECT_EQ(lstSort(l, kLstAscending), 0);
         return l;
       },
       0},
      {"texts inserted as bare characters", kTextList,
       [] {
         ListHandle l = newList(kValText, kLstVariable);
         // Read as a length byte, the a of abc claims 97 bytes where two follow, so the element is
         // not a valid text and packing refuses the list.
         put(l, "abc");
         put(l, "de");
         return l;
       },
       kMtlBadRequest},
      {"addresses inserted as bare characters", kAddressList,
       [] {
         ListHandle l = newList(kValAddress, kLstVariable);
         put(l, "bob@sales@acme");
         return l;
       },
       kMtlBadRequest},
      {"one bare element after a text", kText2List,
       [] {
         ListHandle l = newList(kValText2, kLstVariable);
         put(l, pstr("ok"));
         put(l, "bare");
         return l;
       },
       kMtlBadRequest},
      {"an element of no bytes", kTextList,
       [] {
         ListHandle l = newList(kValText, kLstVariable);
         // Not even a length byte, unlike the empty text pstr("") in the first case, which is one
         // zero byte and packs.
         put(l, "");
         return l;
       },
       kMtlBadRequest},
      {"a text list past the stream limit", kTextList,
       [] {
         ListHandle l = newList(kValText, kLstVariable);
         // Each element is valid by itself, but 130 of 255 bytes come to 33,150 bytes.
         for (int i = 0; i < 130; ++i) put(l, pstr(std::string(254, char('a' + i % 26))));
         return l;
       },
       kMtlBadRequest},
      {"longs relabelled as texts", kTextList,
       [] {
         ListHandle l = newList(kValLong);
         // Relabelling changes the type and not the bytes: the first element now claims a text of
         // 5 bytes with 3 left.
         put(l, std::string("\x05\x00\x00\x00", 4));
         put(l, std::string("\x06\x00\x00\x00", 4));
         EXPECT_EQ(lstSetElementType(l, kValText), 0);
         return l;
       },
       kMtlBadRequest},
      {"longs", kLongList,
       [] {
         ListHandle l = newList(kValLong);
         put(l, std::string("\x01\x02\x03\x04", 4));
         return l;
       },
       0},
      {"raw elements of a given size", kRawList,
       [] {
         ListHandle l = newList(kValRaw, 3);
         put(l, "xyz");
         return l;
       },
       0},
      {"indirect values", kIndirectList,
       [] {
         ListHandle l = newList(kValIndirect, kLstVariable);
         // The length 5 is given because the literal holds a zero byte, where a plain conversion
         // to a string would stop.
         put(l, std::string("\x04\x00\x02hi", 5));
         return l;
       },
       0},
      {"empty values", kEmptyList,
       [] {
         ListHandle l = newList(kValEmpty);
         put(l, "");
         return l;
       },
       kMtlBadRequest},
      {"long texts (handles)", kLongTextList,
       [] {
         ListHandle l = newList(kValLongText);
         put(l, std::string("\x01\x00\x00\x00", 4));
         return l;
       },
       kMtlBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMessage a, b;
    a.set(c.id, listValue(c.make()));
    // Taken before packing, so it can show both that packing left the list alone and that the copy
    // in b is the same.
    const std::vector<uint8_t> before = blockOf(a.attrs[c.id]);
    const StatusCode st = packInto(a, b);
    EXPECT_EQ(blockOf(a.attrs[c.id]), before);  // packed from a copy
    if (c.pack) {
      EXPECT_EQ(st, c.pack);
      EXPECT_TRUE(a.attachments.empty());  // nothing the reader would refuse is written
      continue;
    }
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(b.has(c.id));
    EXPECT_EQ(b.attrs[c.id].type, a.attrs[c.id].type);
    EXPECT_EQ(blockOf(b.attrs[c.id]), before);
  }
}

// ---- random messages ---------------------------------------------------------------

// A deterministic source: the raw output of mt19937 is fixed by the standard.
struct Source {
  std::mt19937 g;
  explicit Source(uint32_t seed) : g(seed) {}
  // Gives 0 to n - 1 and, for n of 0, returns 0 without using up a draw. The std distributions may
  // give different numbers from one library to another, so the remainder is taken here directly.
  uint32_t below(uint32_t n) { return n ? uint32_t(g() % n) : 0; }
  bool chance(uint32_t percent) { return below(100) < percent; }
  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(g() & 0xFF);
    return s;
  }
};

MemHandle handleOf(const std::string& s) {
  MemHandle h = memNewHandleLong(int32_t(s.size()));
  if (!s.empty()) {
    std::memcpy(memLockHandle(h), s.data(), s.size());
    memUnlockHandle(h);
  }
  return h;
}

// A fixed-size payload as the packer carries it: type 18 carries bytes 0-3,
// 8-11 and 26-31 only, so the others are left 0.
void fillFixed(Source& r, AttrType type, uint8_t* p) {
  const int16_t n = valTypeSize(type);
  const std::string b = r.bytes(size_t(n));
  std::memcpy(p, b.data(), size_t(n));
  if (type == kValBool) p[0] = 1;  // a false boolean is a default and does not travel
  if (type == kValRecord18)
    for (int i : {4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}) p[i] = 0;
}

// Which list forms the generator makes; bare texts are the one the packer refuses.
ListHandle randomList(Source& r, AttrType element, bool* refused) {
  const bool variable = element == kValText || element == kValText2 || element == kValAddress ||
                        element == kValIndirect;
  ListHandle l = newList(int16_t(element), element == kValRaw ? int16_t(1 + r.below(12)) : int16_t(0));
  int16_t type = 0, size = 0;
  uint16_t count = 0;
  // The fixed-size branch below needs the element size the list settled on, as 0 was passed for
  // the kinds other than raw.
  lstInfo(l, &type, &size, &count);
  const uint32_t n = r.below(12);
  // n > 0 matters: an empty list has no bare element and packs, so it must not be reported as
  // refused.
  const bool bare = variable && element != kValIndirect && n > 0 && r.chance(10);
  for (uint32_t i = 0; i < n; ++i) {
    std::string e;
    if (!variable) {
      e = r.bytes(size_t(size));
    } else if (element == kValIndirect) {
      e = std::string("\x00\x00", 2) + r.bytes(4);  // a nested long
    } else if (bare) {
      // Letters only, at most 40: the first is never a length byte that fits.
      for (uint32_t k = 0, len = 1 + r.below(40); k < len; ++k) e += char('a' + r.below(26));
    } else {
      e = pstr(r.bytes(r.below(256)));
      if (r.chance(10)) e += r.bytes(1 + r.below(5));  // bytes after the text
    }
    put(l, e);
  }
  // Deleting needs two elements or more, so a bare list keeps at least one bare element and
  // refused stays true to what the packer does.
  if (n > 1 && r.chance(20)) lstDelete(l, int32_t(r.below(n)));
  if (r.chance(20)) lstSort(l, kLstAscending);
  // Set but not cleared, as one bare list refuses the whole message whatever the later values are.
  if (bare) *refused = true;
  return l;
}

// Fills v with a fresh value that the caller has to pass on to a message. Embedded objects go
// straight into m, since v holds just their numbers. refused is passed through to randomList.
void randomValue(Source& r, AttrType type, FakeMessage& m, AttrValue* v, bool* refused) {
  *v = AttrValue{};
  if (type & kValListBit) {
    valSetList(v, randomList(r, AttrType(type & kValTypeBits), refused));
    return;
  }
  switch (type) {
    case kValText:
    case kValText2:
    case kValAddress: {
      const std::string p = pstr(r.bytes(r.below(256)));
      valSetText(v, reinterpret_cast<const uint8_t*>(p.data()), type);
      return;
    }
    case kValLongText:
    case kValRaw: {
      const std::string b = r.bytes(r.below(700));
      valSetLongText(v, b.data(), b.size(), type);
      return;
    }
    case kValEmpty: valSetEmpty(v); return;
    case kValFolderRef:
    case kValMessageRef: v->type = type; return;  // their payload does not travel
    case kValMultiText: {
      const std::string part1 = r.bytes(r.below(300));
      const std::string part2 = r.chance(70) ? r.bytes(1 + r.below(50)) : std::string();
      ListHandle objects = nullptr;
      if (r.chance(50)) {
        objects = newList(kValRecord18, 32);
        for (uint32_t i = 0, n = 1 + r.below(3); i < n; ++i) {
          uint8_t ref[32] = {};
          // The number goes where objectRead looks for it, and before nextObject is stepped on the
          // next line, so that reference and stored object agree.
          lePutU32(ref + 28, m.nextObject);
          m.objects[m.nextObject++] = [&] {
            const std::string d = r.bytes(r.below(5000));
            return std::vector<uint8_t>(d.begin(), d.end());
          }();
          lstInsert(objects, -1, ref, sizeof ref);
        }
      }
      v->type = kValMultiText;
      // An empty part2 still takes slot 2 when there are objects, because these have to be in slot
      // 3.
      const uint16_t slots = objects ? 3 : part2.empty() ? 1 : 2;
      valPut16(v->payload.data(), slots);
      valPutHandle(v->payload.data() + 4, handleOf(part1));
      if (slots > 1) valPutHandle(v->payload.data() + 8, handleOf(part2));
      if (objects) valPutHandle(v->payload.data() + 12, objects);
      return;
    }
    default:
      v->type = type;
      fillFixed(r, type, v->payload.data());
      return;
  }
}

std::string describe(const AttrValue& v) { return "type " + std::to_string(v.type); }

// Equal as values: the bytes each kind carries, objects by their data.
bool sameAs(FakeMessage& a, const AttrValue& x, FakeMessage& b, const AttrValue& y) {
  if (x.type != y.type) return false;
  if (x.type & kValListBit) return blockOf(x) == blockOf(y);
  switch (x.type) {
    case kValText:
    case kValText2:
    case kValAddress: return fakeText(x) == fakeText(y);
    case kValLongText:
    case kValRaw: return blockOf(x) == blockOf(y);
    case kValFolderRef:
    case kValMessageRef:
    case kValEmpty: return true;
    case kValMultiText: {
      const uint8_t* px = x.payload.data();
      const uint8_t* py = y.payload.data();
      const uint16_t sx = valGet16(px), sy = valGet16(py);
      // Slots count from 1, with handle n at offset 4 * n. A slot that is not there reads as
      // empty, so one slot and two slots with an empty second part are equal.
      auto part = [](const uint8_t* p, uint16_t slots, int slot) {
        return slots >= slot ? fakeBytes(valGetHandle(p + 4 * slot)) : std::vector<uint8_t>();
      };
      if (part(px, sx, 1) != part(py, sy, 1) || part(px, sx, 2) != part(py, sy, 2)) return false;
      ListHandle ox = sx > 2 ? valGetHandle(px + 12) : nullptr, oy = sy > 2 ? valGetHandle(py + 12) : nullptr;
      uint16_t nx = 0, ny = 0;
      if (ox) lstCount(ox, &nx);
      if (oy) lstCount(oy, &ny);
      if (nx != ny) return false;
      for (uint16_t i = 0; i < nx; ++i) {
        uint8_t rx[32], ry[32];
        lstGet(ox, i, rx);
        lstGet(oy, i, ry);
        // The two messages number their objects separately, so the numbers may differ and the data
        // is compared.
        if (a.objects[leGetU32(rx + 28)] != b.objects[leGetU32(ry + 28)]) return false;
      }
      return true;
    }
    default: return std::memcmp(x.payload.data(), y.payload.data(), size_t(valTypeSize(x.type))) == 0;
  }
}

TEST_F(PackRoundTrip, RandomMessagesComeBackEqual) {
  // The seed is fixed, so a failing round comes up again on each run.
  Source r(0x5EED0062);
  // Three kinds of text list, each present 60% of the time, non-empty in 11 of 12 and bare in 10%
  // of those, refuse about 16% of the rounds: some 47 of 300, which leaves around 250 packed.
  int packed = 0, refusedPacks = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FakeMessage a, b;
    bool refused = false;
    for (const Kind& k : kKinds) {
      if (!r.chance(60)) continue;
      if (k.id == kEmptyList || k.id == kLongTextList) continue;  // refused whole: the list test has them
      AttrValue v;
      randomValue(r, k.type, a, &v, &refused);
      a.set(k.id, v);
    }
    const StatusCode st = packInto(a, b);
    if (refused) {
      ++refusedPacks;
      EXPECT_EQ(st, kMtlBadRequest);
      // One refused value stops the whole message, and nothing may be left attached from the
      // values before it.
      EXPECT_TRUE(a.attachments.empty());
      continue;
    }
    ASSERT_EQ(st, 0);
    ++packed;
    for (auto& [id, v] : a.attrs) {
      if (id == kRef) continue;
      ASSERT_TRUE(b.has(id)) << id << " " << describe(v);
      EXPECT_TRUE(sameAs(a, v, b, b.attrs[id])) << id << " " << describe(v);
    }
    // The other direction: the unpacker may add its own mark, but no attribute that a did not
    // have.
    for (auto& [id, v] : b.attrs)
      EXPECT_TRUE(a.has(id) || id == kMtlAttrFromPacked) << "unexpected attribute " << id;
  }
  // Both outcomes were exercised.
  EXPECT_GT(packed, 100);
  EXPECT_GT(refusedPacks, 5);
}

}  // namespace
