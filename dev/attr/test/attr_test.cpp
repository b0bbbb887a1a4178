// Attribute manager: building from "HEXA" 259, sorted insertion, property
// queries, the rule-database merge and the cache file against fixtures made
// by fixtures/make_attr_fixtures.py.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "attr.h"
#include "dosfs.h"
#include "fil.h"
#include "mem.h"
#include "nmt.h"
#include "rscc.h"

namespace {

// Builds a PStr: the length byte, then the characters, zero-filled to 256 bytes so that it can
// stand in wherever a full name buffer is read. The length is stored in one byte, so `s` may have
// at most 255 characters.
std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> v(256, 0);
  v[0] = uint8_t(s.size());
  std::memcpy(v.data() + 1, s.data(), s.size());
  return v;
}
// Reads only the counted bytes, so a PStr compares equal whether it sits in a 256-byte buffer or
// was cut to its length, as rAdd does.
std::string S(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// A file that cannot be opened gives an empty vector, not an error. SetUp therefore checks that
// the resource fixture is not empty before anything is built from it.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
std::string readText(const std::string& path) {
  std::vector<uint8_t> b = readFile(path);
  return std::string(b.begin(), b.end());
}

// Resources served from memory, for the name table and for us.
std::map<std::pair<std::string, int16_t>, std::vector<uint8_t>> gRes;
// Resource types are four characters that need no terminator, hence the explicit length. A key
// that is absent gives 67, which attrBuildTable is expected to hand on unchanged; a key with an
// empty vector counts as found.
StatusCode fakeCopy(const char* type, int16_t id, std::vector<uint8_t>* out) {
  auto it = gRes.find({std::string(type, 4), id});
  if (it == gRes.end()) return 67;
  *out = it->second;
  return 0;
}
void fakeRelease(const char*, int16_t) {}
// Both managers read through the same two functions, so one entry in gRes serves the name table
// and the attribute table alike.
const NmtResourceOps kNmtRes{fakeCopy, fakeRelease};
const AttrResourceOps kAttrRes{fakeCopy, fakeRelease};

// Compiles resource text into gRes. An entry with the same type and id is replaced, so the last
// source added wins. The assertions leave only this helper, not the calling test, which goes on
// with whatever gRes then holds.
void addSource(const std::string& text, const std::string& file) {
  RsccSource src;
  std::vector<std::string> errors;
  ASSERT_TRUE(rsccParse(text, file, src, errors)) << (errors.empty() ? "" : errors[0]);
  ASSERT_TRUE(rsccResolve(src, errors)) << (errors.empty() ? "" : errors[0]);
  for (const RsccResource& r : src.resources) gRes[{std::string(r.type.begin(), r.type.end()), r.id}] = r.data;
}

// The "HEXA" 1536 bytes line up with the name ids: five 5s for ids 1 to 5, twelve 0xFF for 6 to 17
// and a last 5 for 18, where "18:" places Date. Ids 6 to 17 thus have no attribute name, which the
// cases using id 6 and id 9 depend on. "STR " 1536 is the set name passed to findRule.
const char kNames[] =
    "resource \"STR \" 1537 { \"_-.\" }\n"
    "resource \"STR \" 1536 { \"Attributes\" }\n"
    "resource \"STR#\" 1536 { \"To\" \"From\" \"Subject\" \"Cc\" \"Bcc\" 18: \"Date\" }\n"
    "resource \"HEXA\" 1536 { u8 5 5 5 5 5 fill 12 0xFF u8 5 }\n";

// A rule database of one attribute rule, in memory.
struct FakeItem {
  // The name is a PStr, either 256 bytes or just its length; empty data stands for an item without
  // a data block.
  std::vector<uint8_t> name, data;
};
// An item's position in this vector is its database index, so erasing one shifts the indexes of
// those behind it.
std::vector<FakeItem> gItems;
uint32_t gRuleId = 0;  // 0: no rule yet
// Set name and private flag are ignored, as there is a single rule. Without `create` a missing
// rule gives 82 and id 0; with it the rule comes into being as number 42.
StatusCode rFind(const uint8_t*, bool create, bool, uint32_t* id) {
  if (gRuleId == 0 && create) gRuleId = 42;
  *id = gRuleId;
  return gRuleId ? 0 : 82;
}
StatusCode rCount(uint32_t, uint16_t* n) {
  *n = uint16_t(gItems.size());
  return 0;
}
StatusCode rRead(uint32_t, uint16_t i, std::vector<uint8_t>* name, std::vector<uint8_t>* data) {
  if (i >= gItems.size()) return 82;
  *name = gItems[i].name;
  *data = gItems[i].data;
  return 0;
}
// The duplicate check comes before the push, so a refused add leaves the rule as it was. The
// position given back holds only until an item in front of it is deleted.
StatusCode rAdd(uint32_t, const uint8_t* name, const std::vector<uint8_t>& data, uint16_t* pos) {
  for (const FakeItem& it : gItems)
    if (S(it.name.data()) == S(name)) return 17;
  gItems.push_back({std::vector<uint8_t>(name, name + name[0] + 1), data});
  *pos = uint16_t(gItems.size() - 1);
  return 0;
}
// Later items move down by one, so the attribute manager has to lower the database indexes in its
// own records after a delete.
StatusCode rDelete(uint32_t, uint16_t i) {
  if (i >= gItems.size()) return 82;
  gItems.erase(gItems.begin() + i);
  return 0;
}
const AttrRuleOps kRules{rFind, rCount, rRead, rAdd, rDelete};

// Makes the data block of a rule item: the 14 field bytes, then the name PStr padded to an even
// size. "Budget" takes 14 + 1 + 6 = 21 bytes and gets a pad byte; "Project" takes 22 and gets
// none. The id stays 0, because a user-defined name may have another id in the next run.
std::vector<uint8_t> packedItemData(uint16_t type, const std::string& name) {
  std::vector<uint8_t> b(14, 0);
  b[4] = uint8_t(type);
  b[5] = uint8_t(type >> 8);
  b[8] = 1;
  b.push_back(uint8_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  if (b.size() % 2) b.push_back(0);
  return b;
}

std::string gTmp;
// T: is mapped to gTmp in SetUp, so this DOS path and cacheFile() name the same file.
void cachePath(char* out, size_t size) { std::snprintf(out, size, "T:\\ATTRCACH.A00"); }

// Gives each test a temporary drive, fresh resources and a started name table, but no attribute
// table: the test picks attrInit(0), attrInit(1) or a single step itself. There is no rule
// database unless the test installs kRules.
class AttrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    gTmp = std::string(base && *base ? base : "/tmp") + "/attrXXXXXX";
    // mkdtemp writes the final directory name over the X characters in gTmp itself, so this has to
    // precede the drive mapping.
    ASSERT_NE(::mkdtemp(gTmp.data()), nullptr);
    ASSERT_EQ(dos::configure(("T=" + gTmp).c_str(), ""), 0);
    ASSERT_EQ(filInit(), 0);
    ASSERT_EQ(memInit(), 0);
    gRes.clear();
    addSource(kNames, "names.rsrc");
    gRes[{"HEXA", 259}] = readFile("fixtures/hexa259.bin");
    ASSERT_FALSE((gRes[{"HEXA", 259}].empty()));
    // The name table reads its resources when it starts, so gRes must be filled and the seam set
    // before nmtInit; attribute building in turn looks names up in that table.
    nmtSetResourceOps(&kNmtRes);
    ASSERT_EQ(nmtInit(1), 0);
    attrSetResourceOps(&kAttrRes);
    attrSetCachePathSource(cachePath);
    attrSetRuleOps(nullptr);
    gItems.clear();
    gRuleId = 0;
  }
  void TearDown() override {
    // This comes first because attrTerm may still write a changed table to the cache: the cache
    // path, the T: drive and the directory must all still be in place.
    attrTerm();
    attrSetRuleOps(nullptr);
    attrSetCachePathSource(nullptr);
    attrSetResourceOps(nullptr);
    nmtTerm();
    nmtSetResourceOps(nullptr);
    dos::configure("C=/", "");
    std::error_code ec;
    std::filesystem::remove_all(gTmp, ec);
  }
  std::string cacheFile() const { return gTmp + "/ATTRCACH.A00"; }
  // Walks the records of the image from offset 14 and collects the names in table order. The step
  // is the name length plus 18 with the low bit cleared: "Bcc" gives 21, so 20 bytes, and "Date"
  // gives 22.
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    std::vector<uint8_t> t = attrTableImage();
    size_t o = 14;
    while (o < t.size()) {
      out.push_back(S(&t[o + 16]));
      o += (t[o + 16] + 18) & ~1;
    }
    return out;
  }
  // Looks the name up without kNmtLookupOnly, so a name new to the table is entered and given an
  // id. That id depends on what was entered before and may differ after the name table restarts.
  static NameId dynamicId(const std::string& name) {
    NameId id = 0;
    EXPECT_EQ(nmtLookup(P(name).data(), kNmtAttrName, 0, 1, &id), 0);
    return id;
  }
};

// The resource strings start with To and From, so alphabetical order can only come from sorted
// insertion. The byte comparison also pins the header and the fields kept but not read.
TEST_F(AttrTest, BuildSortsByNameAndSavesTheFixtureBytes) {
  ASSERT_EQ(attrInit(0), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"Bcc", "Cc", "Date", "From", "Subject", "To"}));
  ASSERT_EQ(attrSaveCache(), 0);
  EXPECT_EQ(readFile(cacheFile()), readFile("fixtures/cache_built.bin"));
}

// A load followed by a save must not disturb anything, including words 1 and 3 and flags 7 and 8,
// which the manager only carries along.
TEST_F(AttrTest, LoadedCacheRoundTripsByteForByte) {
  writeFile(cacheFile(), readFile("fixtures/cache_loaded.bin"));
  ASSERT_EQ(attrInit(1), 0);
  uint8_t name[256];
  ASSERT_EQ(attrGetProperty(2, kAttrPropName, name), 0);
  EXPECT_EQ(S(name), "From");
  ASSERT_EQ(attrSaveCache(), 0);
  EXPECT_EQ(readFile(cacheFile()), readFile("fixtures/cache_loaded.bin"));
}

TEST_F(AttrTest, StaleMissingAndDamagedCaches) {
  const std::vector<uint8_t> good = readFile("fixtures/cache_loaded.bin");
  std::vector<uint8_t> otherRule = good;
  // Byte 10 is the low byte of the header's u32 rule id.
  otherRule[10] = 7;  // rule id 7, but there is no rule
  std::vector<uint8_t> moreCounted = good;
  moreCounted[0] = 5;  // five records where six are expected
  // 40 bytes are the 14-byte header and 26 bytes of records, too few for the six records the
  // header counts.
  std::vector<uint8_t> cutRecord(good.begin(), good.begin() + 40);
  std::vector<uint8_t> longName = good;
  // Offset 30 is the length byte of the first name. A length of 250 makes the record 268 bytes, so
  // it would end at byte 282.
  longName[14 + 16] = 250;  // first name runs past the end
  std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 14);
  struct Case {
    const char* what;
    bool present;
    std::vector<uint8_t> bytes;
    StatusCode load;  // attrLoadCache
    StatusCode init;  // attrInit(1)
    bool tableAfterLoad;
  } cases[] = {
      {"other rule id", true, otherRule, kAttrCacheStale, kAttrCacheStale, true},
      {"count differs", true, moreCounted, kAttrCacheStale, kAttrCacheStale, true},
      {"missing", false, {}, kAttrCacheMissing, 0, false},
      {"empty", true, {}, kAttrCacheMissing, 0, false},
      {"record cut", true, cutRecord, kAttrCacheDamaged, 0, false},
      {"name past end", true, longName, kAttrCacheDamaged, 0, false},
      {"header only", true, headerOnly, kAttrCacheDamaged, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the file left by the case before, which ended with a valid cache; without this
    // "missing" would find one.
    std::filesystem::remove(cacheFile());
    if (c.present) writeFile(cacheFile(), c.bytes);
    EXPECT_EQ(attrLoadCache(), c.load);
    EXPECT_EQ(attrHasTable(), c.tableAfterLoad);
    // Drops the loaded table so that attrInit starts from nothing. For the stale cases this must
    // leave the file alone, since attrInit has to find it stale a second time.
    attrTerm();
    // Start-up: a stale cache is reported for the caller to rebuild; a
    // missing or damaged one is rebuilt here.
    EXPECT_EQ(attrInit(1), c.init);
    if (c.init == kAttrCacheStale) {
      EXPECT_EQ(attrBuildTable(), 0);
    }
    // The table is now a rebuilt one in each case, and attrTerm writes it because it is changed.
    // The file must then equal a fresh build, with nothing of the bad cache left in it.
    EXPECT_EQ(names().size(), 6u);
    ASSERT_EQ(attrTerm(), 0);
    EXPECT_EQ(readFile(cacheFile()), readFile("fixtures/cache_built.bin"));
    EXPECT_EQ(attrInit(1), 0);  // the rewritten cache is current
    attrTerm();
  }
}

TEST_F(AttrTest, DamagedPredefinedResource) {
  const std::vector<uint8_t> good = gRes[{"HEXA", 259}];
  // Takes away the closing id 0, so the reader reaches the end of the resource while it still
  // expects a definition.
  std::vector<uint8_t> noEnd(good.begin(), good.end() - 2);
  // The first word, 14 field bytes and 3 bytes of the name PStr: its length byte and two
  // characters.
  std::vector<uint8_t> cutName(good.begin(), good.begin() + 2 + 14 + 3);
  std::vector<uint8_t> farStart = good;
  // The first word becomes 0x7FFF, which puts the first definition at byte 65534, far beyond the
  // resource.
  farStart[0] = 0xFF;
  farStart[1] = 0x7F;
  std::vector<uint8_t> unknownId = good;
  // The definitions start at byte 2 here, so this is the low byte of the first id.
  unknownId[2] = 9;  // no name 9 in the name table
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    StatusCode want;
  } cases[] = {
      {"no end item", noEnd, kAttrBadResource},
      {"name cut", cutName, kAttrBadResource},
      {"start past end", farStart, kAttrBadResource},
      {"empty", {}, kAttrBadResource},
      {"unknown id", unknownId, kAttrNoName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gRes[{"HEXA", 259}] = c.bytes;
    EXPECT_EQ(attrBuildTable(), c.want);
    // A build that fails part way must leave no table, not the records read so far.
    EXPECT_FALSE(attrHasTable());
  }
  // The entry is erased rather than emptied: an empty resource is found and gives
  // kAttrBadResource, whereas an absent one must pass on 67 from fakeCopy.
  gRes.erase({"HEXA", 259});
  EXPECT_EQ(attrBuildTable(), 67);
}

// Bcc (id 5) has value type 30 in the fixture, just past the valid range, so the checked calls
// answer 82 and the unchecked ones succeed. Ids 6 and 99 and property 11 fail in both. 0x8009 is
// type 9 with the list bit; `value` is compared only where the unchecked call succeeds.
TEST_F(AttrTest, PropertiesAndTypeCheck) {
  ASSERT_EQ(attrInit(0), 0);
  struct Case {
    AttrId id;
    uint16_t property;
    StatusCode checked, unchecked;
    unsigned value;
  } cases[] = {
      {2, kAttrPropId, 0, 0, 2},          {2, kAttrPropWord1, 0, 0, 7},     {2, kAttrPropType, 0, 0, 9},
      {2, kAttrPropWord3, 0, 0, 9},       {1, kAttrPropFlag7, 0, 0, 2},     {1, kAttrPropFlag8, 0, 0, 3},
      {4, kAttrPropHeaderLine, 0, 0, 0},  {1, kAttrPropType, 0, 0, 0x8009}, {5, kAttrPropSensitive, 82, 0, 1},
      {5, kAttrPropType, 82, 0, 30},      {99, kAttrPropId, 82, 82, 0},     {3, 11, 82, 82, 0},
      {6, kAttrPropId, 82, 82, 0},        {18, kAttrPropType, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << "/" << c.property);
    uint8_t out[256] = {};
    EXPECT_EQ(attrGetProperty(c.id, c.property, out), c.checked);
    // Cleared between the calls so that the unchecked one cannot pass on bytes the checked one
    // left.
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(attrGetPropertyUnchecked(c.id, c.property, out), c.unchecked);
    if (c.unchecked == 0) {
      // Properties 0 to 3 fill two bytes, low byte first; the flags fill one, so the second byte
      // must not be read as part of them.
      unsigned got = c.property <= 3 ? unsigned(out[0] | (out[1] << 8)) : out[0];
      EXPECT_EQ(got, c.value);
    }
  }
  AttrDef d;
  EXPECT_EQ(attrGetDefinition(5, &d), 82);
  ASSERT_EQ(attrGetDefinitionUnchecked(5, &d), 0);
  EXPECT_EQ(d.valueType, 30);
  // The definition comes back without a name although the table record holds "Bcc". For a
  // predefined id the name is fetched with kAttrPropName.
  EXPECT_EQ(d.name[0], 0);
  // The checked walk skips Bcc, the unchecked one does not.
  AttrIterator it;
  int checked = 0, unchecked = 0;
  attrFirstCursor(&it);
  while (attrNextDefinition(&it, &d) == 0) ++checked;
  // Asking again after the end must repeat kAttrEnd and not start over; only attrFirstCursor
  // rewinds the iterator.
  EXPECT_EQ(attrNextDefinition(&it, &d), kAttrEnd);
  attrFirstCursor(&it);
  while (attrNextDefinitionUnchecked(&it, &d) == 0) ++unchecked;
  EXPECT_EQ(checked, 5);
  EXPECT_EQ(unchecked, 6);
}

// A remembered record offset goes wrong when records move or the block is replaced. Both are tried
// here, each after a save and a lookup that make Date the remembered record.
TEST_F(AttrTest, LastHitNeverOutlivesAChange) {
  ASSERT_EQ(attrInit(0), 0);
  ASSERT_EQ(attrSaveCache(), 0);  // changed word 0: the last-hit cache may answer
  uint16_t type = 0;
  ASSERT_EQ(attrGetProperty(18, kAttrPropType, &type), 0);  // Date, now the last hit
  EXPECT_EQ(type, 2);
  // Removing the "Cc" record moves Date down by 20 bytes, so an old offset would read from the
  // middle of another record.
  ASSERT_EQ(attrDeleteDefinition(4, 0), 0);  // Cc, before Date: Date moves down
  ASSERT_EQ(attrGetProperty(18, kAttrPropType, &type), 0);
  EXPECT_EQ(type, 2);
  // The delete set the changed word. Saving clears it, so the next lookup can be remembered again
  // before the rebuild.
  ASSERT_EQ(attrSaveCache(), 0);
  ASSERT_EQ(attrGetProperty(18, kAttrPropType, &type), 0);
  ASSERT_EQ(attrBuildTable(), 0);  // a rebuild replaces the whole block
  ASSERT_EQ(attrGetProperty(18, kAttrPropType, &type), 0);
  EXPECT_EQ(type, 2);
  // Cc is back, because the delete was not persisted and the rebuild reads the resource again.
  EXPECT_EQ(attrGetProperty(4, kAttrPropType, &type), 0);
}

// The order of names exercises the insert hint, the offset of the last inserted record. Bravo,
// Delta, Echoes and Zulu each belong behind the hint, Charly belongs well before it, and Aaron
// goes in front of the first record. "Alpha" gives 5 + 18 = 23, so 22 bytes; "Echoes" gives 24.
TEST_F(AttrTest, RecordSizesAndHintedInsertion) {
  ASSERT_EQ(attrInit(0), 0);
  struct Case {
    std::string name;
    size_t grows;
  } cases[] = {{"Alpha", 22}, {"Bravo", 22}, {"Delta", 22}, {"Echoes", 24}, {"Zulu", 22}, {"Charly", 24},
               {"Aaron", 22}};
  size_t size = attrTableImage().size();
  for (const Case& c : cases) {
    AttrDef d;
    d.id = dynamicId(c.name);
    d.valueType = 4;
    ASSERT_EQ(attrAddDefinition(P(c.name).data(), &d, 0), 0) << c.name;
    EXPECT_EQ(attrTableImage().size() - size, c.grows) << c.name;
    size = attrTableImage().size();
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Aaron", "Alpha", "Bcc", "Bravo", "Cc", "Charly", "Date", "Delta",
                                               "Echoes", "From", "Subject", "To", "Zulu"}));
}

TEST_F(AttrTest, TableHandleIsACopyOfTheWholeBlock) {
  MemHandle h = nullptr;
  // Having no table is not an error: the status is 0 and the handle null, so callers must test the
  // handle.
  ASSERT_EQ(attrGetTableHandle(&h), 0);
  EXPECT_EQ(h, nullptr);  // no table yet
  ASSERT_EQ(attrInit(0), 0);
  AttrDef d;
  d.id = dynamicId("Extra");
  d.valueType = 4;
  ASSERT_EQ(attrAddDefinition(P("Extra").data(), &d, 0), 0);  // leaves free bytes at the end
  const std::vector<uint8_t> image = attrTableImage();
  ASSERT_EQ(attrGetTableHandle(&h), 0);
  ASSERT_NE(h, nullptr);
  const uint8_t* p = memLockHandle(h);
  // The copy carries its own block size and free count at offsets 4 and 6. The block less its free
  // bytes is exactly what attrTableImage returns.
  const size_t block = size_t(p[4] | (p[5] << 8)), freeBytes = size_t(p[6] | (p[7] << 8));
  EXPECT_EQ(size_t(memGetHandleSizeLong(h)), block);
  EXPECT_EQ(block - freeBytes, image.size());
  EXPECT_EQ(std::vector<uint8_t>(p, p + image.size()), image);
  memUnlockHandle(h);
  // The copy is the caller's: changing it leaves the table alone.
  memLockHandle(h)[0] ^= 0xFF;
  memUnlockHandle(h);
  EXPECT_EQ(attrTableImage(), image);
  // The caller owns the copy and has to dispose of it; attrTerm knows nothing of it.
  memDisposeHandle(h);
}

TEST_F(AttrTest, UserDefinitionsLiveInTheRuleDatabase) {
  attrSetRuleOps(&kRules);
  gRuleId = 42;
  gItems.push_back({P("Project"), packedItemData(4, "Project")});
  gItems.push_back({P("Cost Centre"), packedItemData(0, "Cost Centre")});
  gItems.push_back({P("Empty"), {}});  // an item without data adds no record
  ASSERT_EQ(attrInit(1), 0);  // no cache: built with the rule's items
  // Six predefined definitions and the two items that carry data.
  EXPECT_EQ(names().size(), 8u);
  const NameId project = dynamicId("Project");
  uint8_t name[256];
  ASSERT_EQ(attrGetProperty(project, kAttrPropName, name), 0);
  EXPECT_EQ(S(name), "Project");
  gItems.erase(gItems.begin() + 2);  // the dataless item would make every cache stale

  // A persisted addition lands in the rule; a persisted deletion leaves it.
  AttrDef d;
  d.id = dynamicId("Budget");
  d.valueType = 0;
  d.flags[0] = 1;
  ASSERT_EQ(attrAddDefinition(P("Budget").data(), &d, 1), 0);
  ASSERT_EQ(gItems.size(), 3u);
  EXPECT_EQ(S(gItems[2].name.data()), "Budget");
  // The stored data has id 0 although d.id is set: the item is tied to its definition by name, not
  // by this run's id.
  EXPECT_EQ(gItems[2].data, packedItemData(0, "Budget"));
  // The second add must fail without adding an item; the count of 2 after the delete below
  // confirms it.
  EXPECT_EQ(attrAddDefinition(P("Budget").data(), &d, 1), kAttrExists);
  // Project was item 0, so Cost Centre goes from index 1 to 0 and Budget from 2 to 1. The records
  // must follow, or the name queries below would read the wrong item.
  ASSERT_EQ(attrDeleteDefinition(project, 1), 0);
  ASSERT_EQ(gItems.size(), 2u);
  const NameId cost = dynamicId("Cost Centre");
  ASSERT_EQ(attrGetProperty(cost, kAttrPropName, name), 0);  // its index moved down
  EXPECT_EQ(S(name), "Cost Centre");
  ASSERT_EQ(attrGetProperty(d.id, kAttrPropName, name), 0);
  EXPECT_EQ(S(name), "Budget");
  // Writes the cache with eight records, six predefined and two from the rule. The load below
  // accepts it only because the rule still has two items.
  ASSERT_EQ(attrTerm(), 0);

  // Next run: the names get other dynamic ids; the load re-resolves them.
  nmtTerm();
  ASSERT_EQ(nmtInit(1), 0);
  dynamicId("Tsoc Centre");  // same bucket, taken first: "Cost Centre" moves
  ASSERT_EQ(attrInit(1), 0);
  const NameId newCost = dynamicId("Cost Centre");
  EXPECT_NE(newCost, cost);
  uint16_t type = 0;
  // No record may still answer to last run's id, which can belong to another name by now.
  EXPECT_EQ(attrGetProperty(cost, kAttrPropType, &type), 82);
  ASSERT_EQ(attrGetProperty(newCost, kAttrPropName, name), 0);
  EXPECT_EQ(S(name), "Cost Centre");
}

// Offsets and sizes in the header are u16, so the block ends at 65535 bytes and a further add must
// be refused instead of wrapping round.
TEST_F(AttrTest, TheTableCannotOutgrowItsBlock) {
  ASSERT_EQ(attrInit(0), 0);
  StatusCode st = 0;
  int added = 0;
  for (int i = 0; i < 4000 && st == 0; ++i) {
    // Counting from 100000 keeps the number at six digits, so each name has 49 characters and each
    // record 66 bytes. The header takes 14 bytes and the six predefined records 128, so at most
    // 990 such records fit.
    std::string n = "Attribute Number " + std::to_string(100000 + i) + " of a long series of names";
    AttrDef d;
    d.id = dynamicId(n);
    st = attrAddDefinition(P(n).data(), &d, 0);
    if (st == 0) ++added;
  }
  EXPECT_EQ(st, kAttrTableFull);
  EXPECT_GT(added, 900);  // 66-byte records in a block of at most 65535 bytes
  EXPECT_LE(attrTableImage().size(), 0xFFFFu);
  // The refused add must leave no trace: only the successful ones and the six predefined records
  // are there.
  EXPECT_EQ(names().size(), size_t(added) + 6);
}

// Swaps the fixture for the product's own resources. The name table is stopped and started again
// because it still holds the fixture's names.
TEST_F(AttrTest, ProductDefinitionsMatchTheNameTable) {
  nmtTerm();
  gRes.clear();
  addSource(readText(OMAIL_RES_DIR "/nmt.rsrc"), "nmt.rsrc");
  addSource(readText(OMAIL_RES_DIR "/attr.rsrc"), "attr.rsrc");
  ASSERT_EQ(nmtInit(1), 0);
  ASSERT_EQ(attrInit(0), 0);
  AttrIterator it;
  AttrDef d;
  int n = 0;
  attrFirstCursor(&it);
  while (attrNextDefinition(&it, &d) == 0) {
    uint8_t mine[256], theirs[256];
    ASSERT_EQ(attrGetProperty(d.id, kAttrPropName, mine), 0);
    ASSERT_EQ(nmtGetName(d.id, theirs, nullptr), 0);
    EXPECT_EQ(S(mine), S(theirs));
    ++n;
  }
  // The checked walk skips records with an invalid type, so equal counts mean that each predefined
  // attribute name has a definition and that its type is valid.
  EXPECT_EQ(n, nmtPredefinedAttrCount());
}



// The numbers the store, the transport and the synchroniser use carry the
// value types and flags their roles need, and names the system looks up.

TEST_F(AttrTest, ProductDefinitionsFitTheirRoles) {
  nmtTerm();
  gRes.clear();
  addSource(readText(OMAIL_RES_DIR "/nmt.rsrc"), "nmt.rsrc");
  addSource(readText(OMAIL_RES_DIR "/attr.rsrc"), "attr.rsrc");
  addSource(readText(OMAIL_RES_DIR "/msf.rsrc"), "msf.rsrc");
  ASSERT_EQ(nmtInit(1), 0);
  ASSERT_EQ(attrInit(0), 0);
  constexpr uint16_t L = 0x8000;
  // No flag byte can equal -1, so the marker cannot be mistaken for an expected value.
  constexpr int A = -1;  // flag not fixed by the role
  struct Case {
    AttrId id;
    const char* name;  // nullptr: any
    uint16_t type;
    int header, accept, transport, sensitive;
  } cases[] = {
      {1, "To", L | 9, A, 1, 1, 0},         {2, "From", 9, A, 1, 1, 0},
      {3, "Subject", 4, A, 1, 1, 1},        {4, "Cc", L | 9, A, 1, 1, 0},
      {5, "Bcc", L | 9, 0, A, 1, 0},        {8, nullptr, 17, 1, 1, 1, 1},
      {9, nullptr, L | 8, A, 0, 1, 0},      {10, nullptr, 1, A, A, 1, 0},
      {15, nullptr, L | 2, A, A, A, 0},     {16, nullptr, 4, A, A, A, 0},
      {17, nullptr, 9, A, A, A, 0},         {18, "Date", 2, A, 1, 1, 0},
      {19, "Form", 4, A, 1, 1, 0},          {20, "Read", 1, A, 0, 0, 0},
      {24, nullptr, 0, A, 0, A, 0},         {25, nullptr, 1, A, 0, 0, 0},
      {26, nullptr, L | 7, 0, 0, 0, 0},     {27, nullptr, 1, A, 0, A, 0},
      {28, nullptr, 4, A, A, 1, 0},         {29, nullptr, 0, A, A, 1, 0},
      {30, nullptr, 4, A, 0, 0, 0},         {32, nullptr, 4, 0, 0, 0, 0},
      {33, nullptr, 17, 1, 1, A, 1},        {34, nullptr, 0, A, 1, 1, 0},
      {35, nullptr, 1, A, 1, 1, 0},         {36, nullptr, 4, A, A, 1, 0},
      {43, nullptr, 0, A, 0, 0, 0},         {47, nullptr, 1, A, A, A, 0},
      {66, nullptr, 0, A, 0, 0, 0},         {69, nullptr, L | 9, A, A, 1, 0},
      {92, nullptr, 1, A, 0, 0, 0},         {106, nullptr, 9, A, A, 1, 0},
      {110, "Message Copy", 0, A, 0, 0, 0}, {111, "Message Modified", 1, A, 0, 0, 0},
      {112, "Primary Folder Name", 4, A, 0, 0, 0},
      {113, nullptr, 4, A, 0, 0, 0},
      {144, nullptr, 1, A, 0, 0, 0},        {148, nullptr, 0, A, 0, A, 0},
      {149, nullptr, 0, A, 0, 0, 0},        {150, nullptr, 9, A, A, 0, 0},
      {157, nullptr, L | 2, A, A, A, 0},
      {159, "Message Synchronization Flags", 0, A, 0, 0, 0},
      {160, "Attachment Sizes", 0, A, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    uint8_t name[256];
    uint16_t type = 0;
    ASSERT_EQ(attrGetProperty(c.id, kAttrPropName, name), 0);
    if (c.name) {
      EXPECT_EQ(S(name), c.name);
    }
    EXPECT_EQ(attrGetProperty(c.id, kAttrPropType, &type), 0);
    EXPECT_EQ(type, c.type);
    const int want[] = {c.header, c.accept, c.transport, c.sensitive};
    const uint16_t props[] = {kAttrPropHeaderLine, kAttrPropAcceptHeader, kAttrPropTransport, kAttrPropSensitive};
    for (int k = 0; k < 4; ++k) {
      // A filler that is neither 0 nor 1: a call that reports success without storing the flag
      // fails the comparison.
      uint8_t flag = 0xEE;
      ASSERT_EQ(attrGetProperty(c.id, props[k], &flag), 0);
      if (want[k] != A) {
        EXPECT_EQ(flag, want[k]) << "property " << props[k];
      }
    }
  }
  // The rule search finds the form by this name.
  NameId form = 0;
  // kNmtLookupOnly keeps a missing name from being entered, so a wrong or lost entry shows up as a
  // failure and not as a new id.
  ASSERT_EQ(nmtLookup(P("Form").data(), kNmtAttrName, kNmtLookupOnly, 0, &form), 0);
  EXPECT_EQ(form, 19);
  // Every name fits a custom envelope field (at most 31 characters), and
  // the summary list names defined attributes, read and marked among them.
  AttrIterator it;
  AttrDef d;
  attrFirstCursor(&it);
  while (attrNextDefinition(&it, &d) == 0) {
    uint8_t name[256];
    ASSERT_EQ(attrGetProperty(d.id, kAttrPropName, name), 0);
    EXPECT_LT(name[0], 32) << S(name);
  }
  // Each byte of this list is one attribute id. Indexing gRes creates an empty entry when the
  // resource is absent, which the next check catches.
  const std::vector<uint8_t>& summary = gRes[{"HEXA", 1025}];
  ASSERT_FALSE(summary.empty());
  for (uint8_t id : summary) {
    uint16_t type = 0;
    EXPECT_EQ(attrGetProperty(id, kAttrPropType, &type), 0) << unsigned(id);
  }
  // By the table above, 20 is Read, 3 Subject and 18 Date. Their presence is checked, not their
  // order.
  for (uint8_t id : {uint8_t(20), uint8_t(92), uint8_t(3), uint8_t(18), uint8_t(28)})
    EXPECT_NE(std::find(summary.begin(), summary.end(), id), summary.end()) << unsigned(id);
}

}  // namespace
