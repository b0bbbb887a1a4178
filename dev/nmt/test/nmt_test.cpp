// Name table: normalised matching, kinds, predefined names from the product
// resource source, bucket limits, id to name, list conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lst.h"
#include "mem.h"
#include "nmt.h"
#include "rscc.h"

namespace {

// Builds a zero-filled 256-byte PStr, the full size the name table's buffers use. The text must
// fit the length byte, so at most 255 characters.
std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> v(256, 0);
  v[0] = uint8_t(s.size());
  std::memcpy(v.data() + 1, s.data(), s.size());
  return v;
}
std::string S(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Resources served from compiled source text.
std::map<std::pair<std::string, int16_t>, std::vector<uint8_t>> gRes;
// Lets a test check that nmtInit gives back each resource it asked for.
int gReleases = 0;
// Takes exactly four characters of the type, so "STR " keeps its trailing blank in the key. A
// missing resource gives 67, which the start-up tests expect nmtInit to pass on unchanged.
StatusCode fakeCopy(const char* type, int16_t id, std::vector<uint8_t>* out) {
  auto it = gRes.find({std::string(type, 4), id});
  if (it == gRes.end()) return 67;
  *out = it->second;
  return 0;
}
void fakeRelease(const char*, int16_t) { ++gReleases; }
const NmtResourceOps kFake{fakeCopy, fakeRelease};

// gRes is replaced only after parsing and resolving succeed. A failed ASSERT here leaves just this
// helper, so the calling test runs on with the old resources.
void loadSource(const std::string& text, const std::string& file) {
  RsccSource src;
  std::vector<std::string> errors;
  ASSERT_TRUE(rsccParse(text, file, src, errors)) << (errors.empty() ? "" : errors[0]);
  ASSERT_TRUE(rsccResolve(src, errors)) << (errors.empty() ? "" : errors[0]);
  gRes.clear();
  for (const RsccResource& r : src.resources)
    gRes[{std::string(r.type.begin(), r.type.end()), r.id}] = r.data;
}

// Returns an empty text when the file cannot be opened; the caller's size check on the name list
// then stops the test.
std::string productSource() {
  FILE* f = std::fopen(OMAIL_SOURCE_DIR "/res/nmt.rsrc", "rb");
  std::string text;
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Each test starts with an empty table, "_-." as the special characters and no predefined map, so
// the ids it sees are dynamic.
class NmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memInit(), 0);
    // The fake source and its text must be in place before nmtInit, which reads the special
    // characters at once.
    nmtSetResourceOps(&kFake);
    loadSource("resource \"STR \" 1537 { \"_-.\" }", "t.rsrc");
    ASSERT_EQ(nmtInit(0), 0);
  }
  void TearDown() override {
    nmtTerm();
    // Puts the default source back so that the fake one does not leak into later tests.
    nmtSetResourceOps(nullptr);
  }
  // Looks the name up, adding it unless the flags forbid that, and expects the status want.
  // Returns the id, which is 0 after a failure.
  NameId add(const std::string& name, NameKind kind, uint16_t flags = 0, uint8_t spell = 0, StatusCode want = 0) {
    NameId id = 0;
    EXPECT_EQ(nmtLookup(P(name).data(), kind, flags, spell, &id), want) << name;
    return id;
  }
};

TEST_F(NmtTest, BlankAndCaseVariantsAreOneName) {
  const NameId first = add("To", kNmtAttrName);
  ASSERT_NE(first, 0);
  struct Case {
    const char* name;
    uint16_t flags;
  } cases[] = {{"to", 0}, {"TO", 0}, {"  TO", 0}, {"tO", kNmtLookupOnly}, {" \t to", kNmtLookupOnly}};
  // The first three cases may add names, so getting the same id back shows they matched instead of
  // making new entries.
  for (const Case& c : cases) EXPECT_EQ(add(c.name, kNmtAttrName, c.flags), first) << c.name;
  // Runs of blanks inside a name collapse to one.
  const NameId reply = add("Reply To", kNmtAttrName);
  EXPECT_EQ(add("reply    to", kNmtAttrName, kNmtLookupOnly), reply);
  EXPECT_EQ(add("  REPLY  TO", kNmtAttrName, kNmtLookupOnly), reply);
  // The bucket is the byte sum of the normalised name.
  EXPECT_EQ(first & 0xFF, ('T' + 'O') % 256);
  // It is the first name in its bucket, hence sequence 1.
  EXPECT_EQ(first >> 8, 1);
}

TEST_F(NmtTest, StoredSpellingChangesOnlyOnRequest) {
  const NameId id = add("To", kNmtAttrName);
  uint8_t name[256];
  // This finds the entry with storeSpelling 0, so the text stored by the first call must survive.
  add("  TO", kNmtAttrName);
  ASSERT_EQ(nmtGetName(id, name, nullptr), 0);
  EXPECT_EQ(S(name), "To");
  // With storeSpelling 1 the caller's text is taken as it stands, leading blanks included,
  // although the key is unchanged.
  add("  TO", kNmtAttrName, 0, 1);
  NameKind kind = 0;
  ASSERT_EQ(nmtGetName(id, name, &kind), 0);
  EXPECT_EQ(S(name), "  TO");
  EXPECT_EQ(kind, kNmtAttrName);
}

TEST_F(NmtTest, KindsAreSeparateNames) {
  const NameId attr = add("Count", kNmtAttrName);
  const NameId var = add("count", kNmtVariableName);
  // Both names have the key "COUNT" and share a bucket; they differ in sequence, 1 and 2.
  EXPECT_NE(attr, var);
  EXPECT_EQ(add("COUNT", kNmtAnyKind, kNmtLookupOnly), var);  // the one added last
  EXPECT_EQ(add("Count", kNmtAttrName, kNmtLookupOnly), attr);
  // Under lookup only, an absent name is reported and not added.
  EXPECT_EQ(add("Nothing", kNmtAttrName, kNmtLookupOnly, 0, kNmtUnknown), 0);
}

TEST_F(NmtTest, NameChecks) {
  // '-' is on the special list, so it passes inside a name, but "-x" fails because the first
  // character must be a letter. Exact names skip both checks.
  struct Case {
    const char* name;
    NameKind kind;
    StatusCode want;
  } cases[] = {
      {"1st", kNmtAttrName, kNmtBadName},       {"Cost$", kNmtAttrName, kNmtBadName},
      {"", kNmtAttrName, kNmtBadName},          {"   ", kNmtAttrName, kNmtBadName},
      {"A_b-c.d 9", kNmtAttrName, 0},           {"1st", kNmtExactName, 0},
      {"Cost$", kNmtExactName, 0},              {"-x", kNmtVariableName, kNmtBadName},
  };
  for (const Case& c : cases) {
    // A nonzero start value proves that a failing lookup writes the 0 itself.
    NameId id = 77;
    EXPECT_EQ(nmtLookup(P(c.name).data(), c.kind, 0, 0, &id), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(id, 0) << c.name;
    }
  }
  // Exact names keep case and blanks as part of the name.
  EXPECT_NE(add("Ab", kNmtExactName), add("AB", kNmtExactName));
  uint8_t out[256];
  EXPECT_EQ(nmtNormalizeName(P("  ab   cd ").data(), out, 0), 0);
  // Leading blanks vanish, while a run at the end shrinks to one blank and stays part of the name.
  EXPECT_EQ(S(out), "ab cd ");
  EXPECT_EQ(nmtNormalizeName(P("  ab   cd").data(), out, 1), 0);
  EXPECT_EQ(S(out), "AB CD");
}

TEST_F(NmtTest, BucketHoldsAtMost127Names) {
  // Three-letter names with one byte sum fall into one bucket.
  std::vector<std::string> names;
  // 'M' is 77, so the wanted sum is 231. 505 of the three-letter combinations reach it, far more
  // than one bucket can hold.
  for (char a = 'A'; a <= 'Z'; ++a)
    for (char b = 'A'; b <= 'Z'; ++b)
      for (char c = 'A'; c <= 'Z'; ++c)
        if (a + b + c == 3 * 'M') names.push_back(std::string{a, b, c});
  ASSERT_GT(names.size(), 128u);
  std::vector<NameId> ids;
  for (int i = 0; i < 127; ++i) ids.push_back(add(names[i], kNmtAttrName));
  // No entry is removed in between, so sequences run 1, 2, 3 and so on: the first id is 0x01E7,
  // the last 0x7FE7.
  for (int i = 0; i < 127; ++i) {
    EXPECT_EQ(ids[i] & 0xFF, (3 * 'M') % 256);
    EXPECT_EQ(ids[i] >> 8, i + 1);
  }
  // The 128th name finds sequences 1 to 127 taken. The failed call must not disturb the entries
  // already there.
  EXPECT_EQ(add(names[127], kNmtAttrName, 0, 0, kNmtBucketFull), 0);
  // Names already present are still found.
  EXPECT_EQ(add(names[5], kNmtAttrName), ids[5]);
  uint8_t name[256];
  ASSERT_EQ(nmtGetName(ids[126], name, nullptr), 0);
  EXPECT_EQ(S(name), names[126]);
}

TEST_F(NmtTest, UnknownIds) {
  // Filled with text beforehand so that the checks below can see the name being emptied on
  // failure.
  uint8_t name[256] = {3, 'x', 'y', 'z'};
  EXPECT_EQ(nmtGetName(0, name, nullptr), kNmtUnknown);
  EXPECT_EQ(name[0], 0);
  name[0] = 3;
  // The high byte is 5, so this goes straight to bucket 5, which is empty, without touching the
  // predefined numbers.
  EXPECT_EQ(nmtGetName(0x0505, name, nullptr), kNmtUnknown);
  EXPECT_EQ(name[0], 0);
  // Without a predefined map a number is looked for as it is.
  EXPECT_EQ(nmtGetName(3, name, nullptr), kNmtUnknown);
}

TEST_F(NmtTest, ListConversion) {
  const NameId a = add("Subject", kNmtAttrName), b = add("From", kNmtAttrName);
  ListHandle texts = nullptr;
  ASSERT_EQ(lstCreate(4, kLstVariable, 0, &texts), 0);
  ASSERT_EQ(lstInsertPStr(texts, -1, P("subject").data()), 0);
  ASSERT_EQ(lstInsertPStr(texts, -1, P(" FROM").data()), 0);
  ListHandle refs = nullptr;
  // The texts differ from the stored names in case and blanks, so the conversion has to go through
  // the normalised key.
  ASSERT_EQ(nmtConvertList(texts, kNmtAttrName, 3, &refs), 0);
  uint16_t count = 0;
  ASSERT_EQ(lstCount(refs, &count), 0);
  ASSERT_EQ(count, 2);
  uint8_t w[2];
  ASSERT_EQ(lstGet(refs, 0, w), 0);
  // The list element holds the id low byte first.
  EXPECT_EQ(NameId(w[0] | w[1] << 8), a);
  ASSERT_EQ(lstGet(refs, 1, w), 0);
  EXPECT_EQ(NameId(w[0] | w[1] << 8), b);

  ListHandle back = nullptr;
  // The kind plays no part in this direction, since an id already determines its entry.
  ASSERT_EQ(nmtConvertList(refs, 0, 4, &back), 0);
  uint8_t name[256];
  ASSERT_EQ(lstGet(back, 1, name), 0);
  // The stored spelling comes back, not the " FROM" that was converted.
  EXPECT_EQ(S(name), "From");
  // Same type: nothing made.
  ListHandle none = nullptr;
  EXPECT_EQ(nmtConvertList(back, 0, 4, &none), 0);
  EXPECT_EQ(none, nullptr);
  // A name that is not there fails and makes nothing.
  ASSERT_EQ(lstInsertPStr(texts, -1, P("Missing").data()), 0);
  // The first two texts convert before the third fails, so this also covers giving up a partly
  // built list.
  EXPECT_EQ(nmtConvertList(texts, kNmtAttrName, 3, &none), kNmtUnknown);
  EXPECT_EQ(none, nullptr);
  for (ListHandle l : {texts, refs, back}) memDisposeHandle(l);
}

// Leaves nmtInit to the tests, because each one loads its own resources first and some expect the
// start to fail.
class NmtPredefinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memInit(), 0);
    nmtSetResourceOps(&kFake);
  }
  void TearDown() override {
    nmtTerm();
    nmtSetResourceOps(nullptr);
  }
};

// The predefined numbers are the entry numbers of the product resource
// source, and survive a take-down and a new start.
TEST_F(NmtPredefinedTest, ProductNamesKeepTheirNumbers) {
  loadSource(productSource(), "nmt.rsrc");
  // References into a std::map stay valid when the next line's operator[] inserts another key.
  const std::vector<uint8_t>& list = gRes[{"STR#", 1536}];
  const std::vector<uint8_t>& kinds = gRes[{"HEXA", 1536}];
  ASSERT_GE(list.size(), 2u);
  const uint16_t count = uint16_t(list[0] << 8 | list[1]);
  ASSERT_EQ(kinds.size(), count);
  std::vector<std::string> names;
  // Each name takes its length byte plus that many characters, so the next one starts list[at] + 1
  // further on.
  for (size_t at = 2; names.size() < count; at += list[at] + 1u)
    names.push_back(std::string(reinterpret_cast<const char*>(&list[at + 1]), list[at]));

  // The second round starts from nothing after nmtTerm, which shows the numbers come from the list
  // order and not from leftover state.
  for (int run = 0; run < 2; ++run) {
    gReleases = 0;
    ASSERT_EQ(nmtInit(1), 0);
    // One release each for "STR " 1537, "HEXA" 1536 and "STR#" 1536.
    EXPECT_EQ(gReleases, 3);
    uint16_t attrs = 0, used = 0;
    for (uint16_t n = 1; n <= count; ++n) {
      const NameKind kind = kinds[n - 1];
      uint8_t name[256];
      if (kind == kNmtNoEntry) {
        // An unused number has an empty entry and no name.
        EXPECT_EQ(names[n - 1], "") << n;
        // A nonzero length byte beforehand makes the later check for 0 meaningful.
        name[0] = 1;
        EXPECT_EQ(nmtGetName(n, name, nullptr), kNmtUnknown) << n;
        EXPECT_EQ(name[0], 0) << n;
        continue;
      }
      ++used;
      if (kind == kNmtAttrName) ++attrs;
      NameId id = 0;
      ASSERT_EQ(nmtLookup(P(names[n - 1]).data(), kind, kNmtLookupOnly, 0, &id), 0) << names[n - 1];
      // An entry that is found reports its fixed number, so the lookup has to give back the list
      // position.
      EXPECT_EQ(id, n) << names[n - 1];
      NameKind got = 0;
      ASSERT_EQ(nmtGetName(n, name, &got), 0);
      EXPECT_EQ(S(name), names[n - 1]);
      EXPECT_EQ(got, kind);
    }
    EXPECT_GT(used, 0);
    EXPECT_EQ(nmtPredefinedAttrCount(), attrs);
    // "Subject" is predefined number 3 in every run.
    NameId id = 0;
    ASSERT_EQ(nmtLookup(P("  SUBJECT").data(), kNmtAttrName, 0, 0, &id), 0);
    EXPECT_EQ(id, 3);
    uint8_t name[256];
    // One past the last listed name lies outside the map and must be refused.
    EXPECT_EQ(nmtGetName(NameId(count + 1), name, nullptr), kNmtUnknown);
    nmtTerm();
    EXPECT_EQ(nmtPredefinedAttrCount(), 0);
  }
}

// Number 2 is unused by its kind, "alpha" repeats number 1, and "9bad" starts with a digit. Number
// 5 shows that loading goes on past all of these.
TEST_F(NmtPredefinedTest, UnusedDuplicateAndInvalidEntries) {
  loadSource(R"(resource "STR " 1537 { "_" }
resource "STR#" 1536 { "Alpha" "Beta" "alpha" "9bad" "Gamma" }
resource "HEXA" 1536 { u8 5 0xFF 5 5 12 })",
             "t.rsrc");
  ASSERT_EQ(nmtInit(1), 0);
  uint8_t name[256];
  EXPECT_EQ(nmtGetName(2, name, nullptr), kNmtUnknown);  // 0xFF: unused
  ASSERT_EQ(nmtGetName(3, name, nullptr), 0);            // listed twice: the first entry
  // Number 3 leads to the entry made for number 1, whose spelling was overwritten when the repeat
  // was loaded.
  EXPECT_EQ(S(name), "alpha");                            // spelling of the later listing
  EXPECT_EQ(nmtGetName(4, name, nullptr), kNmtUnknown);  // invalid name tolerated, unmapped
  NameKind kind = 0;
  ASSERT_EQ(nmtGetName(5, name, &kind), 0);
  EXPECT_EQ(kind, kNmtVariableName);
  NameId id = 0;
  ASSERT_EQ(nmtLookup(P("ALPHA").data(), kNmtAttrName, kNmtLookupOnly, 0, &id), 0);
  // The repeat left the fixed number of the first listing in place, so 1 is reported and not 3.
  EXPECT_EQ(id, 1);
  // Numbers 1 and 3 count, although they share one entry. The invalid number 4 is also kind 5 but
  // is not counted.
  EXPECT_EQ(nmtPredefinedAttrCount(), 2);
}

TEST_F(NmtPredefinedTest, StartUpFailures) {
  std::string many = "resource \"STR \" 1537 { \"\" }\nresource \"STR#\" 1536 {";
  std::string kinds = "resource \"HEXA\" 1536 {";
  // 193 names are one more than kNmtMaxPredefined.
  for (int i = 0; i < 193; ++i) {
    std::string n = "N";
    // Appends i in base 26, lowest digit first, to keep the names distinct: 0 gives "N", 1 gives
    // "NB" and 26 gives "NAB".
    for (int v = i; v; v /= 26) n += char('A' + v % 26);
    many += " \"" + n + "\"";
    kinds += " u8 5";
  }
  loadSource(many + " }\n" + kinds + " }", "t.rsrc");
  EXPECT_EQ(nmtInit(1), kNmtTooManyPredefined);
  nmtTerm();

  loadSource("resource \"STR \" 1537 { \"\" }", "t.rsrc");
  // The special characters load, then the fake source's 67 for the missing lists comes through.
  EXPECT_EQ(nmtInit(1), 67);  // predefined lists missing
  nmtTerm();
  gRes.clear();
  EXPECT_EQ(nmtInit(0), 67);  // special characters missing
  nmtTerm();
  // A name list cut short is damaged.
  gRes[{"STR ", 1537}] = {0};
  gRes[{"HEXA", 1536}] = {5, 5};
  // The count says 2. "Abc" is complete, but the second name claims 9 characters and has one, so
  // the start must fail after the first name was already added.
  gRes[{"STR#", 1536}] = {0, 2, 3, 'A', 'b', 'c', 9, 'x'};
  EXPECT_EQ(nmtInit(1), 66);
  nmtTerm();
}

}  // namespace
