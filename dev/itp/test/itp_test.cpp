// Infotypes: compiled sizes and fix-ups per item type against a stored
// definition made by fixtures/make_itp_fixtures.py, damaged definitions,
// registry lines, the registry cache file, the environment filter and the
// module's start-up and definition cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dosfs.h"
#include "log.h"
#include "rdb.h"
#include "tdb.h"
#include "fil.h"
#include "itp.h"
#include "lst.h"
#include "mem.h"
#include "val.h"

namespace {

// A file that can't be opened gives an empty vector, not an error, so tests that depend on a
// fixture check for emptiness first. Paths are relative to the working directory.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// Low byte first, as in compiled items: 2C 01 reads as 300. Stored items keep their length high
// byte first, so this does not fit them.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// "To" (1) is left out: a stored predefined id is kept without a lookup.
std::map<std::string, uint16_t> gAttrs = {{"Subject", 3}, {"Cc", 4}, {"Date", 18}};
// Takes a name with a length byte in front. A name outside gAttrs returns 1073 and leaves *id
// alone; the compile tests see that as kItpUnknownName.
StatusCode fakeLookup(const uint8_t* p, uint16_t* id) {
  auto it = gAttrs.find(std::string(reinterpret_cast<const char*>(p + 1), p[0]));
  if (it == gAttrs.end()) return 1073;
  *id = it->second;
  return 0;
}
// Balance of pictures handed out and given back. It shows that a release returned as many as were
// taken, not which ones.
int gPicturesOut = 0;
// Only library pictures other than 999 exist. The 1000 added to the id makes a handle
// distinguishable from the id it came from: 301 becomes 1301.
uint16_t fakePicture(bool fromLibrary, uint16_t id) {
  if (!fromLibrary || id == 999) return 0;
  ++gPicturesOut;
  return uint16_t(1000 + id);
}
void fakeRelease(uint16_t) { --gPicturesOut; }
const ItpPictureOps kPictures{fakePicture, fakeRelease};

// Compiled items hold a handle where the stored form had the text. Handle 0 stands for an empty
// text and must not be locked; otherwise the length byte and characters are copied out before the
// unlock.
std::string textAt(const uint8_t* item, size_t off) {
  MemHandle h = valGetHandle(item + off);
  if (!h) return "";
  const uint8_t* p = memLockHandle(h);
  std::string s(reinterpret_cast<const char*>(p + 1), p[0]);
  memUnlockHandle(h);
  return s;
}

// The compiled items of a block, by offset.
std::vector<const uint8_t*> items(const std::vector<uint8_t>& b) {
  // The pointers lead into b itself, so they hold only while the block is neither changed nor
  // released.
  std::vector<const uint8_t*> out;
  size_t at = 0;
  while (at + 4 <= b.size()) {
    out.push_back(&b[at]);
    // The end item, type 0, is included in the result before the walk stops, so callers count it
    // too.
    if (b[at] == 0) break;
    at += rd16(&b[at + 2]);
  }
  return out;
}

// Installs the fake attribute and picture sources for the compile tests and takes them out again,
// since they are module state that later tests in the same process would otherwise inherit.
class ItpCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memInit(), 0);
    itpSetAttrLookup(fakeLookup);
    itpSetPictureOps(&kPictures);
    gPicturesOut = 0;
  }
  void TearDown() override {
    itpSetAttrLookup(nullptr);
    itpSetPictureOps(nullptr);
  }
};

TEST_F(ItpCompile, SizesAndFixUpsPerType) {
  const std::vector<uint8_t> src = readFile("fixtures/definition.bin");
  ASSERT_FALSE(src.empty());
  std::vector<uint8_t> out;
  // Skipping an item is not a failure: the status reports it, and the other items are still
  // compiled and checked below.
  ASSERT_EQ(itpCompileDefinition(src, &out), kItpSkipped);  // the type-20 item
  const auto it = items(out);
  struct Case {
    uint8_t type;
    uint16_t size;
    // Offset of each text handle within the compiled item, with the text expected there. Handles
    // take four bytes, so three texts from offset 34 end at 46, the size of the first type-5 item.
    std::vector<std::pair<size_t, std::string>> texts;
  } cases[] = {
      {1, 12, {{8, "Label"}}},
      {2, 12, {}},
      {4, 32, {{28, "Caption"}}},
      {4, 32, {}},
      {5, 46, {{34, "One"}, {38, ""}, {42, "Three"}}},
      {5, 50, {{38, "A"}, {42, "B"}, {46, "C"}}},
      {10, 8, {{4, "Tab"}}},
      {12, 18, {}},
      {13, 10, {}},
      {17, 50, {{38, "X"}, {42, "Yy"}, {46, ""}}},
      {0, 4, {}},
  };
  ASSERT_EQ(it.size(), std::size(cases));
  for (size_t i = 0; i < it.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(it[i][0], cases[i].type);
    EXPECT_EQ(rd16(it[i] + 2), cases[i].size);
    for (const auto& [off, text] : cases[i].texts) EXPECT_EQ(textAt(it[i], off), text) << off;
  }
  EXPECT_EQ(rd16(it[3] + 30), 1301);  // picture 301 of the library
  EXPECT_EQ(rd16(it[4] + 32), 3);     // "Subject"
  // This type-5 item has a list of ids instead of a single one. The list handle at 34 pushes the
  // texts to 38, which makes the item 50 bytes, four more than the one before it.
  ListHandle ids = valGetHandle(it[5] + 34);
  uint16_t n = 0;
  ASSERT_EQ(lstCount(ids, &n), 0);
  ASSERT_EQ(n, 2);
  uint8_t word[2];
  lstGet(ids, 0, word);
  EXPECT_EQ(rd16(word), 1);  // kept: a valid stored id
  lstGet(ids, 1, word);
  EXPECT_EQ(rd16(word), 4);  // resolved: "Cc"
  EXPECT_EQ(std::memcmp(it[7] + 4, "variable body!", 14), 0);
  // The list handle sits at 6 in a ten-byte item. Each list element is four bytes with its id in
  // the last two; the first was resolved by name, the second keeps its stored number.
  ListHandle refs = valGetHandle(it[8] + 6);
  uint8_t e[4];
  lstGet(refs, 0, e);
  EXPECT_EQ(rd16(e + 2), 18);  // kind 0: "Date"
  lstGet(refs, 1, e);
  EXPECT_EQ(rd16(e + 2), 0x1234);
  EXPECT_EQ(rd16(it[9] + 4), 7);
  EXPECT_EQ(rd16(it[9] + 6), 8);

  // Walks: every item but the end; a mask of text types only.
  auto count = [](const uint8_t*, uint16_t, uint8_t, uint32_t) -> uint8_t { return 0; };
  // Eleven items were compiled, and the end item is not counted, which leaves ten.
  EXPECT_EQ(itpForEachItem(out, 0xFFFFFFFFu, 1, count, 0), 10);
  // Bits 1 and 10 select one label and one tab item.
  EXPECT_EQ(itpForEachItem(out, (1u << 1) | (1u << 10), 1, count, 0), 2);
  EXPECT_EQ(itpForEachItem(src, 1u << 20, 0, count, 0), 1);  // the stored form, skipped item included
  // Of the two type-4 items only the second took a picture. The release must bring the balance
  // back to 0 and empty the block.
  EXPECT_EQ(gPicturesOut, 1);
  EXPECT_EQ(itpReleaseCompiled(&out), 0);
  EXPECT_EQ(gPicturesOut, 0);
  EXPECT_TRUE(out.empty());
}

// Builds a stored item: type, version, then a length with the high byte first that includes the
// four header bytes. lengthDelta falsifies only the length word, never the body: eight body bytes
// with -12 give length 0, with 40 they give 52.
std::vector<uint8_t> item(uint8_t type, uint8_t version, std::vector<uint8_t> body, int lengthDelta = 0) {
  const int len = int(body.size()) + 4 + lengthDelta;
  std::vector<uint8_t> b(4 + body.size(), 0);
  b[0] = type;
  b[1] = version;
  b[2] = uint8_t(len >> 8);
  b[3] = uint8_t(len);
  for (size_t i = 0; i < body.size(); ++i) b[4 + i] = body[i];
  return b;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(ItpCompile, DamagedDefinitionsGiveStatuses) {
  const std::vector<uint8_t> end = item(0, 0, {});
  // Body offsets are four less than item offsets, because item() puts the header in front:
  // label[4] lands at 8, sub[22] at 26 and unknownAttr[32] at 36.
  std::vector<uint8_t> label(8, 0);
  label[4] = 5;  // PStr at 8 of five characters, none there
  std::vector<uint8_t> sub(28, 0);
  sub[22] = 5;  // type-4 sub-kind at 26
  std::vector<uint8_t> unknownAttr(40, 0);
  unknownAttr[32] = 4;  // the name PStr at 36
  std::memcpy(&unknownAttr[33], "Nope", 4);
  // The size is that of the whole compiled block. A skipped item leaves just the four-byte end
  // item, while the empty text gives 12 + 4 = 16. The last case fails after one text has already
  // been compiled, and must still leave nothing.
  struct Case {
    const char* what;
    std::vector<uint8_t> source;
    StatusCode want;
    size_t size;
  } cases[] = {
      {"end only", end, 0, 4},
      {"empty", {}, kItpBadItem, 0},
      {"zero length", cat({item(1, 0, std::vector<uint8_t>(8, 0), -12), end}), kItpBadItem, 0},
      {"length past end", cat({item(1, 0, std::vector<uint8_t>(8, 0), 40), end}), kItpBadItem, 0},
      {"no end item", item(2, 0, std::vector<uint8_t>(8, 0)), kItpBadItem, 0},
      {"text past item", cat({item(1, 0, label), end}), kItpBadItem, 0},
      {"bad sub-kind", cat({item(4, 0, sub), end}), kItpBadItem, 0},
      {"unknown attribute", cat({item(9, 0, unknownAttr), end}), kItpUnknownName, 0},
      {"bad version", cat({item(1, 3, std::vector<uint8_t>(8, 0)), end}), kItpSkipped, 4},
      {"empty text", cat({item(1, 0, std::vector<uint8_t>(6, 0)), end}), 0, 16},
      {"a text, then damage", cat({item(10, 0, {3, 'a', 'b', 'c'}), item(1, 0, label), end}), kItpBadItem, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    EXPECT_EQ(itpCompileDefinition(c.source, &out), c.want);
    EXPECT_EQ(out.size(), c.size);
    if (c.size == 16) {
      EXPECT_EQ(textAt(out.data(), 8), "");  // an empty text gets handle 0
    }
    // Runs after failed compiles as well, where the block is empty.
    itpReleaseCompiled(&out);
  }
  // Compiled form, low byte first: the item claims 12 bytes but the block has four.
  std::vector<uint8_t> broken = {1, 0, 12, 0};
  EXPECT_EQ(itpReleaseCompiled(&broken), kItpBadItem);
  // Here the size of 4 does fit the block, but type 30 is refused all the same.
  std::vector<uint8_t> unknown = {30, 0, 4, 0};
  EXPECT_EQ(itpReleaseCompiled(&unknown), kItpBadItem);
}

// Uses sscanf as the reference for the long form: both must agree on the numbers cut to 16 bits
// and on where the name ends. The short form has no such reference and is checked against a table.
TEST(ItpRegistry, LinesParseAsTheCLibraryWould) {
  const char* longLines[] = {"2,1,437,1,3,0,Phone", " 2, 49,437,1,3,256,Phone~PHONEMSG", "2,1,437,1,5,256,NoTilde",
                             "2,1,437,1,4,2,Two Words", "4294967297,1,437,1,4,2,Wide"};
  for (const char* line : longLines) {
    SCOPED_TRACE(line);
    unsigned long v[6];
    char name[256];
    // %255s stops at white space, so "Two Words" must parse to the name "Two". With a 64-bit long,
    // 4294967297 is read whole and its low 16 bits are 1.
    int got = std::sscanf(line, "%lu,%lu,%lu,%lu,%lu,%lu,%255s", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], name);
    ItpEntry e;
    ASSERT_EQ(itpParseLine(line, &e), 0);
    ASSERT_EQ(got, 7);
    EXPECT_EQ(e.key[0], uint16_t(v[0]));
    EXPECT_EQ(e.key[1], uint16_t(v[1]));
    EXPECT_EQ(e.id, uint16_t(v[4]));
    std::string n = name;
    // Flag 256 splits the name at the tilde only if there is one. "NoTilde" has the flag but no
    // tilde, so the whole text is the name and the alias flag must be cleared.
    if ((v[5] & 0x100) && n.find('~') != std::string::npos) {
      EXPECT_EQ(e.name + "~" + e.alias, n);
    } else {
      EXPECT_EQ(e.name, n);
      EXPECT_EQ(e.flags & kItpAliasFlag, 0);
    }
  }
  // Short lines are a name, a digit for the id and a closing letter that sets the flags: A gives
  // 2, D gives 1, N gives 0. Another letter, a missing digit or a single character is refused.
  // Spaces in the name are kept here, unlike in the long form.
  struct Short {
    const char* line;
    StatusCode st;
    const char* name;
    uint16_t id, flags;
  } shorts[] = {{"Memo0A", 0, "Memo", 0, 2}, {"Fax Note7D", 0, "Fax Note", 7, 1}, {"Plain1N", 0, "Plain", 1, 0},
                {"Bad1Q", kItpBadLine, "", 0, 0}, {"X", kItpBadLine, "", 0, 0}, {"NoDigitA", kItpBadLine, "", 0, 0}};
  for (const Short& s : shorts) {
    SCOPED_TRACE(s.line);
    ItpEntry e;
    ASSERT_EQ(itpParseLine(s.line, &e), s.st);
    if (s.st) continue;
    EXPECT_EQ(e.name, s.name);
    EXPECT_EQ(e.id, s.id);
    EXPECT_EQ(e.flags, s.flags);
    // The short form has no key fields, so the parser fills this one in.
    EXPECT_EQ(e.key[2], 437);
  }
  ItpEntry e;
  ASSERT_EQ(itpParseLine("2,49,437,1,3,256,Phone~PHONEMSG", &e), 0);
  EXPECT_EQ(itpFormatLine(e), "2,49,437,1,3,256,Phone~PHONEMSG");
  EXPECT_EQ(itpParseLine(std::string(300, 'a'), &e), kItpBadLine);
}

TEST(ItpRegistry, CacheBytesAreChecked) {
  const std::vector<uint8_t> good = readFile("fixtures/registry.bin");
  ASSERT_FALSE(good.empty());
  ItpRegistry r;
  ASSERT_EQ(itpRegistryFromBytes(good, 3, 77, &r), 0);
  auto es = itpRegistryEntries(r);
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[1].name, "Phone");
  EXPECT_EQ(es[1].alias, "PHONEMSG");
  EXPECT_EQ(es[2].defRef, 3u);
  std::vector<uint8_t> longName = good;
  // The entries start after a 12-byte header, and the first entry's name length is at 16 within
  // it. A length of 200 runs past the end of the data.
  longName[12 + 16] = 200;
  std::vector<uint8_t> shortUsed = good;
  // The size word at 4 no longer matches the number of bytes, which counts as stale rather than
  // damaged.
  shortUsed[4] = uint8_t(shortUsed[4] + 2);
  std::vector<uint8_t> cut(good.begin(), good.end() - 6);
  // The size word is set to the shortened length so that the size check passes and the cut entry
  // itself is what gets refused. Only the low byte is written, so the high byte has to be the same
  // for both lengths.
  cut[4] = uint8_t(cut.size());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint16_t rules;
    uint32_t set;
    StatusCode want;
  } cases[] = {
      {"count differs", good, 4, 77, kItpCacheStale}, {"other set", good, 3, 78, kItpCacheStale},
      {"empty", {}, 3, 77, kItpCacheMissing},         {"size word", shortUsed, 3, 77, kItpCacheStale},
      {"name past end", longName, 3, 77, kItpBadItem}, {"last entry cut", cut, 3, 77, kItpBadItem},
  };
  for (const Case& c : cases) {
    ItpRegistry x;
    EXPECT_EQ(itpRegistryFromBytes(c.bytes, c.rules, c.set, &x), c.want) << c.what;
  }
  // Add, find and remove.
  ItpEntry q;
  // Case does not matter in the search: "phonemsg" finds the alias PHONEMSG. The query is
  // overwritten with the full entry, which is why q can be passed to the remove afterwards.
  q.name = "phonemsg";
  q.id = 3;
  ASSERT_EQ(itpRegistryFind(r, &q, 1 | 2 | 8), 0);  // 1 with 8: the alias is compared
  EXPECT_EQ(q.name, "Phone");
  ASSERT_EQ(itpRegistryRemove(&r, q), 0);
  EXPECT_EQ(itpRegistryRemove(&r, q), kItpNotFound);
  EXPECT_EQ(itpRegistryEntries(r).size(), 2u);
}

TEST(ItpRegistry, ReplaceKeepsTheOldEntryWhenTheNewOneCannotGoIn) {
  ItpRegistry r;
  itpRegistryNew(&r, 5);
  auto entry = [](uint16_t id, const std::string& name) {
    ItpEntry e;
    e.id = id;
    e.name = name;
    return e;
  };
  ASSERT_EQ(itpRegistryAdd(&r, entry(1, "A")), 0);
  // An absent old entry: nothing is added.
  EXPECT_EQ(itpRegistryReplace(&r, entry(9, "Z"), entry(2, "B")), kItpNotFound);
  EXPECT_EQ(itpRegistryEntries(r).size(), 1u);
  ASSERT_EQ(itpRegistryReplace(&r, entry(1, "A"), entry(2, "B")), 0);
  ItpEntry q = entry(2, "");
  // Mask 2 compares the id alone, so the empty name in the query does not prevent a match.
  EXPECT_EQ(itpRegistryFind(r, &q, 2), 0);
  EXPECT_EQ(q.name, "B");
  q = entry(1, "");
  EXPECT_EQ(itpRegistryFind(r, &q, 2), kItpNotFound);
  // Fill the block to its limit, then replace a short entry by a longer one.
  StatusCode st = 0;
  // Adds until the block refuses one; st then holds that refusal, which both ends the loop and is
  // checked next.
  for (uint16_t id = 100; st == 0; ++id) st = itpRegistryAdd(&r, entry(id, "Name"));
  ASSERT_EQ(st, kItpRegistryFull);
  const std::vector<uint8_t> full = r.block;
  // Taking out the short "B" frees too little room for a 200-character name. The comparison of
  // whole blocks would show a removal that was not undone, or entries put back in another order.
  EXPECT_EQ(itpRegistryReplace(&r, entry(2, "B"), entry(3, std::string(200, 'L'))), kItpRegistryFull);
  EXPECT_EQ(r.block, full);
}

TEST(ItpRegistry, FilterKeepsTheBestVariant) {
  ItpRegistry r;
  itpRegistryNew(&r, 5);
  auto add = [&](uint16_t kind, uint16_t country, uint16_t rlang, uint16_t ulang, uint16_t id, const char* name) {
    ItpEntry e;
    e.key[0] = kind;
    e.key[1] = country;
    e.key[2] = rlang;
    e.key[3] = ulang;
    e.id = id;
    e.name = name;
    // Numbers the entries from 1 in the order they are added, so the survivors can be matched with
    // the numbered lines below.
    e.defRef = uint32_t(itpRegistryEntries(r).size() + 1);
    ASSERT_EQ(itpRegistryAdd(&r, e), 0);
  };
  add(2, 1, 437, 1, 3, "Phone");    // 1: country 1
  add(2, 49, 437, 1, 3, "Phone");   // 2: the user's country: replaces 1
  add(1, 49, 437, 1, 4, "Task");    // 3: another system: dropped
  add(2, 49, 850, 1, 5, "Fax");     // 4: another resource language: dropped
  add(2, 1, 437, 7, 6, "Memo");     // 5: kept, alone
  // The arguments are resource language 437, user language 1 and country 49. The two Phone entries
  // differ only in country, so 49 wins over 1. Memo has user language 7 but no rival with the same
  // name and id, so it stays.
  itpFilterRegistry(&r, 437, 1, 49);
  auto es = itpRegistryEntries(r);
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].defRef, 2u);
  EXPECT_EQ(es[1].defRef, 5u);
  EXPECT_EQ(rd16(&r.block[6]), 0);
}

// ---- module state with a fake infotype set ---------------------------------------------------
std::vector<std::string> gRuleNames;
uint32_t gSetId = 77;
// An empty rule list returns 82, which is how tests present a system without infotypes. The id and
// count are written in both cases.
StatusCode fSet(bool, uint32_t* id, uint16_t* n) {
  *id = gSetId;
  *n = uint16_t(gRuleNames.size());
  return gRuleNames.empty() ? 82 : 0;
}
StatusCode fRule(uint32_t, uint16_t i, std::string* name, uint32_t* ruleId) {
  if (i >= gRuleNames.size()) return 82;
  *name = gRuleNames[i];
  *ruleId = 100u + i;
  return 0;
}
// Counts calls of fDefinition, so a test can tell a cached definition from one that was read
// again.
int gDefinitionReads = 0;
StatusCode fDefinition(uint32_t, std::vector<uint8_t>* bytes) {
  ++gDefinitionReads;
  *bytes = {10, 0, 0, 7, 2, 'T', 'a', 0, 0, 0, 4};  // one type-10 item and the end item
  return 0;
}
const ItpRuleOps kRules{fSet, fRule, fDefinition};
ItpEnvironment env() { return {437, 1, 1}; }
std::string gTmp;
void cachePath(char* out, size_t size) { std::snprintf(out, size, "T:\\INFOTYPE.R00"); }
void picturePath(char* out, size_t size) { std::snprintf(out, size, "T:\\PICTURES.BIN"); }

// Gives each test its own temporary directory as drive T: and a module fed by the fake rules, so a
// cache file from one test can't reach another.
class ItpModule : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX inside gTmp itself, so T: can only be mapped after that call.
    gTmp = std::string(base && *base ? base : "/tmp") + "/itpXXXXXX";
    ASSERT_NE(::mkdtemp(gTmp.data()), nullptr);
    ASSERT_EQ(dos::configure(("T=" + gTmp).c_str(), ""), 0);
    ASSERT_EQ(filInit(), 0);
    ASSERT_EQ(memInit(), 0);
    itpSetRuleOps(&kRules);
    itpSetEnvironmentSource(env);
    itpSetCachePathSource(cachePath);
    itpSetPicturePathSource(picturePath);
    gRuleNames = {"2,1,437,1,0,0,Memo", "2,1,437,1,3,256,Phone~PHONEMSG", "2,1,437,1,4,2,Task"};
    gDefinitionReads = 0;
  }
  void TearDown() override {
    // Shuts the module down while its sources and drive still exist, and only then removes them.
    // Tests that have already called itpTerm reach it a second time, so the status is not checked.
    itpTerm();
    itpSetRuleOps(nullptr);
    itpSetEnvironmentSource(nullptr);
    itpSetCachePathSource(nullptr);
    itpSetPicturePathSource(nullptr);
    dos::configure("C=/", "");
    // With an error code, remove_all reports a failed clean-up there instead of throwing out of
    // the teardown.
    std::error_code ec;
    std::filesystem::remove_all(gTmp, ec);
  }
  std::string cacheFile() const { return gTmp + "/INFOTYPE.R00"; }
};

TEST_F(ItpModule, MissingStaleOrDamagedCacheIsRebuilt) {
  std::vector<uint8_t> damaged = readFile("fixtures/registry.bin");
  damaged[12 + 16] = 200;
  struct Case {
    const char* what;
    bool present;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"missing", false, {}},
      {"stale", true, readFile("fixtures/registry.bin")},  // set 77 but other rule ids
      {"damaged", true, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(cacheFile());
    if (c.present) writeFile(cacheFile(), c.bytes);
    // The fixture was written for three rules of set 77. A fourth rule makes the count differ
    // while the set number still agrees, so the file is stale.
    if (std::string(c.what) == "stale") gRuleNames.push_back("2,1,437,1,9,0,Extra");
    ASSERT_EQ(itpInit(), 0);
    ASSERT_NE(itpRegistry(), nullptr);
    // Whatever state the file was in, the registry must end up with one entry per rule, as the
    // rules say and not as the file does.
    EXPECT_EQ(itpRegistryEntries(*itpRegistry()).size(), gRuleNames.size());
    ASSERT_EQ(itpTerm(), 0);
    // The rewritten cache is read as it stands next time.
    ItpRegistry again;
    EXPECT_EQ(itpRegistryFromBytes(readFile(cacheFile()), uint16_t(gRuleNames.size()), gSetId, &again), 0);
    // Back to three rules before the damaged file is tried: with four it would be turned down as
    // stale, and its overlong name would not be reached.
    if (gRuleNames.size() > 3) gRuleNames.pop_back();
  }
  // No infotypes yet: start-up gives an empty registry, a rebuild says why.
  gRuleNames.clear();
  std::filesystem::remove(cacheFile());
  EXPECT_EQ(itpInit(), 0);
  ASSERT_NE(itpRegistry(), nullptr);
  EXPECT_TRUE(itpRegistryEntries(*itpRegistry()).empty());
  EXPECT_EQ(itpRebuildRegistry(), kItpEmptySet);
}

TEST_F(ItpModule, AliasesAndTheDefinitionCache) {
  ASSERT_EQ(itpInit(), 0);
  std::string s;
  // An entry with an alias gives the alias, one without gives its own name. The third lookup
  // fails, yet still fills in a usable name, "Memo", next to the kItpNotFound status.
  EXPECT_EQ(itpGetAlias("Phone", &s, 3), 0);
  EXPECT_EQ(s, "PHONEMSG");
  EXPECT_EQ(itpGetAlias("Task", &s, 4), 0);
  EXPECT_EQ(s, "Task");
  EXPECT_EQ(itpGetAlias("Nothing", &s, 1), kItpNotFound);
  EXPECT_EQ(s, "Memo");
  EXPECT_EQ(itpGetNameByAlias("phonemsg", &s, 3), 0);
  EXPECT_EQ(s, "Phone");
  // The alias exists but belongs to id 3, so asking with id 9 finds nothing: name and id must both
  // fit.
  EXPECT_EQ(itpGetNameByAlias("PHONEMSG", &s, 9), kItpNotFound);

  const std::vector<uint8_t>* first = nullptr;
  const std::vector<uint8_t>* second = nullptr;
  ASSERT_EQ(itpLoadDefinition("Phone", 3, true, &first), 0);
  // The compiled form is 12 bytes: eight for the type-10 item with its text handle, four for the
  // end item. The raw form read further down is 11.
  ASSERT_EQ(first->size(), 12u);
  EXPECT_EQ(textAt(first->data(), 4), "Ta");
  ASSERT_EQ(itpReleaseDefinition(first), 0);
  ASSERT_EQ(itpLoadDefinition("Phone", 3, true, &second), 0);
  // The same pointer and a single read show that a released definition stays in the slot and is
  // handed out again.
  EXPECT_EQ(first, second);
  EXPECT_EQ(gDefinitionReads, 1);
  const std::vector<uint8_t>* other = nullptr;
  // second is still held at this point, so Task has to get a block of its own instead of replacing
  // the one in the slot.
  ASSERT_EQ(itpLoadDefinition("Task", 4, true, &other), 0);  // the slot is in use
  EXPECT_NE(other, second);
  EXPECT_EQ(itpReleaseDefinition(other), 0);
  const std::vector<uint8_t>* raw = nullptr;
  ASSERT_EQ(itpLoadDefinition("Memo", 0, false, &raw), 0);
  EXPECT_EQ(raw->size(), 11u);
  EXPECT_EQ(itpReleaseDefinition(raw), 0);
  EXPECT_EQ(itpLoadDefinition("Memo", 5, true, &raw), kItpNotFound);
}

}  // namespace

namespace {

TEST_F(ItpModule, PicturesComeFromTheDataFile) {
  writeFile(gTmp + "/PICTURES.BIN", readFile("fixtures/pictures.bin"));
  ASSERT_EQ(itpInit(), 0);
  ASSERT_EQ(itpOpenPictures("T:\\PICTURES.BIN", true), 0);  // the program's own, here the same file
  struct Case {
    const char* name;
    const char* first;
    const char* second;
  } cases[] = {
      {"Phone Msg", "BM-phone-1", "BM-phone-2"},
      {"Ta sk", "BM-task", nullptr},  // found as "TASK1" on the second try
      {"Memo", "BM-fallback", nullptr},
      {"Fax", "BM-fallback", nullptr},
  };
  // Handle of the first fallback picture. Memo sets it, and Fax must then get the same handle
  // rather than a second copy.
  uint16_t fallback = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t a = 0, b = 0;
    ASSERT_EQ(itpGetPictures(c.name, &a, &b), 0);
    ASSERT_NE(itpPictureBytes(a), nullptr);
    EXPECT_EQ(std::string(itpPictureBytes(a)->begin(), itpPictureBytes(a)->end()), c.first);
    if (c.second) {
      ASSERT_NE(itpPictureBytes(b), nullptr);
      EXPECT_EQ(std::string(itpPictureBytes(b)->begin(), itpPictureBytes(b)->end()), c.second);
    } else {
      // Without a second picture the handle must be 0.
      EXPECT_EQ(b, 0);
    }
    uint16_t again = 0, again2 = 0;
    itpGetPictures(c.name, &again, &again2);
    EXPECT_EQ(again, a);  // cached
    if (std::string(c.first) == "BM-fallback") {
      if (fallback) {
        EXPECT_EQ(a, fallback);  // shared
      }
      fallback = a;
    }
  }
  // Two for Phone Msg, one for Ta sk and one fallback shared by Memo and Fax make four; the
  // repeated calls added none.
  EXPECT_EQ(itpLivePictures(), 4u);
  ASSERT_EQ(itpTerm(), 0);
  EXPECT_EQ(itpLivePictures(), 0u);
}

TEST_F(ItpModule, DamagedPictureFiles) {
  std::vector<uint8_t> good = readFile("fixtures/pictures.bin");
  std::vector<uint8_t> badMagic = good;
  badMagic[0] = 'X';
  // Twenty bytes end before the first bitmap's length, which starts at 6 + 14 + 4 = 24.
  std::vector<uint8_t> cutTable(good.begin(), good.begin() + 20);
  std::vector<uint8_t> longLength = good;
  longLength[6 + 14 + 4] = 0xFF;  // first bitmap's length
  longLength[6 + 14 + 5] = 0xFF;
  for (const auto& bytes : {badMagic, cutTable, longLength}) {
    writeFile(gTmp + "/PICTURES.BIN", bytes);
    EXPECT_EQ(itpOpenPictures("T:\\PICTURES.BIN", false), kItpPictureFileBad);
    // After a refused open, a lookup must give 0 and not a picture from the bad file.
    EXPECT_EQ(itpLoadPictureByName("PHONE MSG1"), 0);
  }
  EXPECT_EQ(itpOpenPictures("T:\\NONE.BIN", false), 0);  // missing: no pictures
  itpClosePictures();
}

}  // namespace

namespace {

std::vector<ItpFolder> twoFolders() { return {{1, "Inbox"}, {7, "Sent mail"}}; }

TEST_F(ItpModule, NameListsAndTheStandardNames) {
  // Only entries with id 0 are listed, so Task with id 3 appears in none of the results. Draft has
  // flag bit 0 set and Phone has an alias, which is what the two switches act on.
  gRuleNames = {"2,1,437,1,0,0,Memo", "2,1,437,1,0,1,Draft", "2,1,437,1,0,256,Phone~PHONEMSG",
                "2,1,437,1,3,0,Task"};
  ASSERT_EQ(itpInit(), 0);
  // A standard name missing from the list empties the whole result: Fax is not there at all, and
  // Draft is gone once flag-0 entries are left out. Upper and lower case count as equal, so "memo"
  // is found.
  struct Case {
    bool withoutFlag0, byAlias;
    std::vector<std::string> standard;
    StatusCode status;
    std::vector<std::string> names;
  } cases[] = {
      {false, false, {}, 0, {"Memo", "Draft", "Phone"}},
      {true, false, {}, 0, {"Memo", "Phone"}},
      {false, true, {}, 0, {"Memo", "Draft", "PHONEMSG"}},
      {false, false, {"memo", "Draft"}, 0, {"Memo", "Draft", "Phone"}},
      {true, false, {"Memo", "Draft"}, kItpEmptySet, {}},
      {false, false, {"Fax"}, kItpEmptySet, {}},
  };
  for (const Case& c : cases) {
    itpSetStandardNames(c.standard);
    // Starts with old content to show that the list is replaced, and cleared on failure too.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(itpNameList(c.withoutFlag0, c.byAlias, &names), c.status);
    EXPECT_EQ(names, c.names);
  }
  // Standard names are module state and would otherwise carry over into later tests.
  itpSetStandardNames({});
  EXPECT_EQ(itpStrListBytes({"Memo", "Phone"}), readFile("fixtures/strlist.bin"));
  EXPECT_TRUE(itpFolderNameList().empty());
  itpSetFolderSource(twoFolders);
  EXPECT_EQ(itpFolderNameList(), (std::vector<std::string>{"Inbox", "Sent mail"}));
  itpSetFolderSource(nullptr);
}

void rulesPath(char* out, size_t size) { std::snprintf(out, size, "T:\\RULES.DB"); }
void publicPath(char* out, size_t size) { std::snprintf(out, size, "T:\\PUBLIC.R??"); }

// Writes a length byte and the characters, without a closing zero. The target needs s.size() + 1
// bytes, and the length must fit one byte.
void pstr(uint8_t* out, const std::string& s) {
  out[0] = uint8_t(s.size());
  std::memcpy(out + 1, s.data(), s.size());
}

// Start-up against the rule database itself: its standard contents have no
// infotype set, and a set added later is read rule by rule.
TEST_F(ItpModule, StartUpFromTheRuleDatabase) {
  logSetEnabled(false);
  tdbTerm();
  ASSERT_EQ(tdbInit(), 0);
  RdbSeams seams;
  seams.privatePath = rulesPath;
  seams.publicSetPath = publicPath;
  // Set before the databases are created, so that their files land on the temporary T: drive.
  rdbSetSeams(&seams);
  ASSERT_EQ(rdbCreate(), 0);
  ASSERT_EQ(rdbCreatePublic(), 0);
  ASSERT_EQ(rdbClose(), 0);
  ASSERT_EQ(rdbOpen(), 0);
  ASSERT_EQ(rdbCreateDefaults(false), 0);
  itpSetRuleOps(nullptr);  // the rule database's infotype set

  EXPECT_EQ(itpInit(), 0);
  ASSERT_NE(itpRegistry(), nullptr);
  EXPECT_TRUE(itpRegistryEntries(*itpRegistry()).empty());
  std::string alias;
  // With an empty registry the lookup reports kItpNotFound but still hands back the name it was
  // asked for.
  EXPECT_EQ(itpGetAlias("Memo", &alias, 0), kItpNotFound);
  EXPECT_EQ(alias, "Memo");
  EXPECT_EQ(itpTerm(), 0);

  // An infotype set in the public database, one rule with two items whose
  // data blocks are the definition; the administrator writes the public one.
  ASSERT_EQ(rdbClose(), 0);
  ASSERT_EQ(rdbOpenAdmin(), 0);
  ASSERT_EQ(rdbSelect(kRdbPublic), 0);
  RuleSetHeader h;
  pstr(h.name, "Infotypes");
  uint32_t setId = 0, ruleId = 0;
  ASSERT_EQ(rdbAddSet(kRdbAppend, &h, &setId), 0);
  RuleRecord rule;
  // The rule's name is itself a registry line. Flag 256 splits "Memo~MEMO" into name and alias,
  // and the key fields suit the environment that env() reports.
  pstr(rule.name, "2,1,437,1,0,256,Memo~MEMO");
  ASSERT_EQ(rdbAddRule(setId, &rule, &ruleId), 0);
  // The same 11 bytes that fDefinition returns, divided after the first item, so loading has to
  // join the data blocks in item order.
  const uint8_t part1[] = {10, 0, 0, 7, 2, 'T', 'a'};
  const uint8_t part2[] = {0, 0, 0, 4};
  char itemName[2] = {'1', 0};
  for (const auto& part : {std::vector<uint8_t>(part1, part1 + 7), std::vector<uint8_t>(part2, part2 + 4)}) {
    RuleItem item;
    pstr(item.name, itemName);
    // Names the two items "1" and "2".
    ++itemName[0];
    ASSERT_EQ(memPtrToHand(part.data(), &item.data, int16_t(part.size())), 0);
    ASSERT_EQ(rdbAddItem(ruleId, &item), 0);
    rdbFreeItem(&item);
  }
  // The rules are in the public database, but the private one is selected before the start. Only
  // so does the check after itpInit show that the selection was restored.
  ASSERT_EQ(rdbSelect(kRdbPrivate), 0);
  // Removes any cache from the first start, so the new set has to be read from the rule database.
  std::filesystem::remove(cacheFile());
  ASSERT_EQ(itpInit(), 0);
  EXPECT_EQ(rdbCurrent(), kRdbPrivate);  // the selection is put back
  ASSERT_EQ(itpRegistryEntries(*itpRegistry()).size(), 1u);
  EXPECT_EQ(itpGetAlias("Memo", &alias, 0), 0);
  EXPECT_EQ(alias, "MEMO");
  const std::vector<uint8_t>* raw = nullptr;
  ASSERT_EQ(itpLoadDefinition("Memo", 0, false, &raw), 0);
  EXPECT_EQ(*raw, (std::vector<uint8_t>{10, 0, 0, 7, 2, 'T', 'a', 0, 0, 0, 4}));
  EXPECT_EQ(itpReleaseDefinition(raw), 0);
  std::vector<std::string> names;
  EXPECT_EQ(itpNameList(false, false, &names), 0);
  EXPECT_EQ(itpTerm(), 0);

  rdbClose();
  // The seams object is local to this test, so it is detached before the test returns.
  rdbSetSeams(nullptr);
  itpSetRuleOps(&kRules);
  tdbTerm();
  logSetEnabled(true);
}

}  // namespace
