// Character-set tags: the table, a message's tag, and retagging checked
// against the code pages as Python's codecs translate them and, with the
// product resource file's own tables, as the C library's iconv does.
#include <iconv.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "intl.h"
#include "mtl_test_util.h"
#include "rsc_host_files.h"

namespace {

// One direction of translation between two sets. The same map has two roles: serveResource builds
// the module's table from it, and the tests take from it the byte they expect. A byte with no row
// is left unjudged.
struct Pair {
  uint16_t from, to;
  std::map<uint8_t, uint8_t> bytes;  // every byte 14..255 both sets hold
};

// The fixture is a 16-bit count of pairs, then for each pair its two set numbers, a row count and
// that many two-byte rows. Reading goes through at(), so a missing or short file throws instead of
// giving a shorter list.
std::vector<Pair> loadPairs() {
  std::ifstream f("fixtures/charsets.bin", std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), {});
  std::vector<Pair> out;
  size_t at = 0;
  auto u16 = [&]() {
    // Numbers are stored low byte first: the bytes B5 01 give 0x01B5, which is 437.
    uint16_t v = uint16_t(d.at(at) | d.at(at + 1) << 8);
    at += 2;
    return v;
  };
  for (uint16_t n = u16(); n > 0; --n) {
    Pair p;
    p.from = u16();
    p.to = u16();
    // The row count is read once, in the loop's initialiser; the step then moves past the two
    // bytes just stored.
    for (uint16_t rows = u16(); rows > 0; --rows, at += 2) p.bytes[d.at(at)] = d.at(at + 1);
    out.push_back(std::move(p));
  }
  return out;
}

// The translation map and tables the international module reads.
std::vector<Pair>* gPairs = nullptr;
// Resource 1600 is the map: three little-endian words per pair, the last naming the pair's table.
// Pair 3 is listed with table 2003, and a later request for 2003 comes back to index 3. Other
// types and ids get status 67.
StatusCode serveResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
  // A resource type is four characters without a terminator, hence memcmp. With gPairs null
  // nothing is served, so a test that needs conversions has to set it first.
  if (std::memcmp(type, "HEXA", 4) != 0 || !gPairs) return 67;
  if (id == 1600) {
    out->clear();
    for (size_t i = 0; i < gPairs->size(); ++i) {
      const Pair& p = (*gPairs)[i];
      const uint16_t table = uint16_t(2000 + i);
      for (uint16_t w : {p.from, p.to, table}) {
        out->push_back(uint8_t(w));
        out->push_back(uint8_t(w >> 8));
      }
    }
    return 0;
  }
  // An id below 2000 turns into a huge index here, so i may be used only after the range test that
  // follows.
  size_t i = size_t(id - 2000);
  if (id < 2000 || i >= gPairs->size()) return 67;
  // The table is built in layers: '?' everywhere, then bytes 0 to 13 as themselves, then the
  // pair's rows. A byte that lacks a counterpart therefore comes out as '?'.
  out->assign(256, '?');
  for (size_t b = 0; b < 14; ++b) (*out)[b] = uint8_t(b);
  for (auto [s, t] : (*gPairs)[i].bytes) (*out)[s] = t;
  return 0;
}
const IntlResourceOps kResources = {serveResource, nullptr};

// An open message: its attribute list.
struct Message {
  // The position in this vector is the attribute index handed to the library, so the tests can
  // address entries by the order in which they pushed them.
  std::vector<MtlAttrEntry> entries;
  // Set by msgMark and cleared by the tests themselves; it is separate from the changed mark of a
  // single entry.
  bool changed = false;
};
StatusCode msgCount(void* m, uint16_t* n) {
  *n = uint16_t(static_cast<Message*>(m)->entries.size());
  return 0;
}
// Hands out a copy: a converted value reaches the message when it is stored with msgPut. A bad
// index throws from at() rather than returning a status.
StatusCode msgGet(void* m, uint16_t i, MtlAttrEntry* e) {
  *e = static_cast<Message*>(m)->entries.at(i);
  return 0;
}
StatusCode msgPut(void* m, uint16_t i, const MtlAttrEntry* e) {
  static_cast<Message*>(m)->entries.at(i) = *e;
  return 0;
}
// A new entry goes to the end, so a tag that is added leaves the earlier indexes as they were.
StatusCode msgAppend(void* m, const MtlAttrEntry* e) {
  static_cast<Message*>(m)->entries.push_back(*e);
  return 0;
}
void msgMark(void* m) { static_cast<Message*>(m)->changed = true; }
const MtlMsgAccess kMessages = {msgCount, msgGet, msgPut, msgAppend, msgMark};

// Sets the number and the value and leaves the rest of the entry at its initial state; tests later
// expect changed to be 0 where nothing was marked.
MtlAttrEntry entry(uint16_t attr, const AttrValue& v) {
  MtlAttrEntry e;
  e.attr = attr;
  e.value = v;
  return e;
}

// Puts the in-memory message and the fixture's tables behind the library's hooks for one test.
// Conversions work once the test has pointed gPairs at its loaded pairs; tag look-ups need no
// pairs.
class MtlTag : public MtlValues {
 protected:
  void SetUp() override {
    MtlValues::SetUp();
    intlReset();
    intlSetResourceOps(&kResources);
    mtlSetMsgAccess(&kMessages);
  }
  void TearDown() override {
    // Lists, long texts and addresses made by the tests are released here. It has to happen before
    // the next SetUp calls memInit again.
    for (MtlAttrEntry& e : msg.entries)
      if (e.value.type != kValText) valFree(&e.value);
    // The pairs are a local of the test body and are already destroyed at this point, so the
    // pointer must not stay behind.
    gPairs = nullptr;
    mtlSetMsgAccess(nullptr);
    intlSetResourceOps(nullptr);
    intlReset();
    MtlValues::TearDown();
  }
  // Use it with sets that have a tag; for another set the status check fails the test.
  std::string tagOf(uint16_t charset) {
    PStrByte t[256];
    EXPECT_EQ(mtlCharsetToTag(charset, t), 0);
    return std::string(reinterpret_cast<char*>(t + 1), t[0]);
  }
  Message msg;
};

// Goes from set to tag and back, so it holds whatever the tag names are. 1252 stands for a set
// without a tag and must give kMtlNotFound, as an unknown name does.
TEST_F(MtlTag, TableLookUps) {
  uint16_t n = 0;
  for (uint16_t cs : {437, 850, 860, 863, 865, 265, 8859, 65533}) {
    // The vector made by P is a temporary, but it lives until the end of the full expression, so
    // its data stays valid during the call.
    EXPECT_EQ(mtlTagToCharset(P(tagOf(cs)).data(), &n), 0);
    EXPECT_EQ(n, cs);
  }
  PStrByte t[256];
  EXPECT_EQ(mtlCharsetToTag(1252, t), kMtlNotFound);
  EXPECT_EQ(mtlTagToCharset(P("no such set").data(), &n), kMtlNotFound);
}

// The index tells two cases apart that both read as 437: -1 means there is no tag entry, while 1
// here means an entry exists whose text is not a known tag.
TEST_F(MtlTag, MessageWithoutTagReadsAs437) {
  uint16_t n = 0;
  int16_t index = 0;
  msg.entries.push_back(entry(4, textValue("Hello")));
  EXPECT_EQ(mtlGetCharsetTag(&msg, &n, &index), 0);
  EXPECT_EQ(n, 437);
  EXPECT_EQ(index, -1);
  msg.entries.push_back(entry(kMtlAttrCharsetTag, textValue("not a tag")));
  EXPECT_EQ(mtlGetCharsetTag(&msg, &n, &index), 0);
  EXPECT_EQ(n, 437);
  EXPECT_EQ(index, 1);
  msg.entries[1] = entry(kMtlAttrCharsetTag, textValue(tagOf(865)));
  EXPECT_EQ(mtlGetCharsetTag(&msg, &n, &index), 0);
  EXPECT_EQ(n, 865);
}

// For every pair, one message carries each kind of value the walk meets: short text in the
// envelope, long text, a list, a number and the tag. The texts are compared byte by byte, and the
// number must come through as it was.
TEST_F(MtlTag, RetagAgreesWithTheCodePages) {
  std::vector<Pair> pairs = loadPairs();
  // Stops here on a wrong count; an empty list would otherwise let the loop below pass without
  // checking anything.
  ASSERT_EQ(pairs.size(), 30u);
  gPairs = &pairs;
  std::string all;
  // Gives 242 bytes in which position i holds byte 14 + i, so a failure at position 100 concerns
  // byte 114.
  for (int b = 14; b < 256; ++b) all += char(b);
  for (const Pair& p : pairs) {
    for (MtlAttrEntry& e : msg.entries)
      if (e.value.type != kValText) valFree(&e.value);
    msg.entries.clear();
    msg.changed = false;
    AttrValue number;
    // The low bytes E4 and C4 lie in the range that text conversion changes, so the number would
    // show it if it were converted like text.
    valSetLong(&number, 0x0000E4C4);
    msg.entries.push_back(entry(2, textValue(all.substr(0, 255), kValAddress)));  // envelope
    msg.entries.push_back(entry(8, longText(all)));                              // body text
    // The first element takes positions 100 to 241, which are bytes 114 to 255; the second takes
    // bytes 14 to 33.
    msg.entries.push_back(entry(40, textList({all.substr(100, 142), all.substr(0, 20)}, kValText)));
    msg.entries.push_back(entry(41, number));
    msg.entries.push_back(entry(kMtlAttrCharsetTag, textValue(tagOf(p.from))));
    // The first pair of sets applies to envelope attributes and the second to the others; both are
    // active here. The checks below expect the tag to follow the target and both changed marks to
    // be set.
    ASSERT_EQ(mtlRetag(&msg, p.from, p.to, p.from, p.to, true, true, nullptr), 0) << p.from << "->" << p.to;
    // A failed ASSERT leaves just this lambda, which is enough to keep the loop from indexing a
    // result of another length.
    auto check = [&](const std::string& source, const std::string& result, const char* what) {
      ASSERT_EQ(source.size(), result.size()) << what;
      for (size_t i = 0; i < source.size(); ++i) {
        auto it = p.bytes.find(uint8_t(source[i]));
        if (it == p.bytes.end()) continue;
        EXPECT_EQ(uint8_t(result[i]), it->second) << what << " " << p.from << "->" << p.to << " byte " << i;
      }
    };
    check(all.substr(0, 255), bytesOf(msg.entries[0].value), "envelope text");
    check(all, bytesOf(msg.entries[1].value), "long text");
    std::vector<std::string> items = listItems(msg.entries[2].value);
    ASSERT_EQ(items.size(), 2u);
    check(all.substr(100, 142), items[0], "list element 1");
    check(all.substr(0, 20), items[1], "list element 2");
    EXPECT_EQ(valLongOf(msg.entries[3].value), 0x0000E4C4);
    EXPECT_EQ(bytesOf(msg.entries[4].value), tagOf(p.to));
    EXPECT_EQ(msg.entries[4].changed, 1);
    EXPECT_TRUE(msg.changed);
  }
}

// Shows where an added tag comes from when nothing is converted: no target gives 437, and an
// envelope target of 8859 is enough even when the other is 0. A tag that is already there, 865,
// stays.
TEST_F(MtlTag, InactivePairsOnlySetAMissingTag) {
  struct Case {
    bool hadTag;
    uint16_t envTo, otherTo;
    std::string expected;  // tag afterwards, by charset
    uint16_t expectedSet;
  } cases[] = {
      {false, 0, 0, "", 437}, {false, 850, 850, "", 850}, {false, 8859, 0, "", 8859}, {true, 0, 0, "", 865}};
  for (const Case& c : cases) {
    msg.entries.clear();
    if (c.hadTag) msg.entries.push_back(entry(kMtlAttrCharsetTag, textValue(tagOf(865))));
    // Pairs with equal ends are inactive: nothing is converted.
    ASSERT_EQ(mtlRetag(&msg, c.envTo, c.envTo, c.otherTo, c.otherTo, false, true, nullptr), 0);
    ASSERT_EQ(msg.entries.size(), 1u);
    EXPECT_EQ(bytesOf(msg.entries[0].value), tagOf(c.expectedSet));
    EXPECT_EQ(msg.entries[0].changed, 0);
    EXPECT_FALSE(msg.changed);
  }
}

// One message goes through three calls in a row, so the later checks rely on what the first call
// left: attribute 40 is converted and the other two are not.
TEST_F(MtlTag, SkipListAndMissingTableStopTheWalk) {
  std::vector<Pair> pairs = loadPairs();
  gPairs = &pairs;
  msg.entries.push_back(entry(40, textValue("\x84")));  // a-umlaut in 850
  msg.entries.push_back(entry(41, textValue("\x84")));
  msg.entries.push_back(entry(4, textValue("\x84")));  // envelope: its pair is inactive
  // The list ends at 0. Attribute 41 is on it and keeps 84, while attribute 40 with the same text
  // becomes E4.
  const uint16_t skip[] = {41, 0};
  ASSERT_EQ(mtlRetag(&msg, 0, 0, 850, 8859, false, false, skip), 0);
  EXPECT_EQ(bytesOf(msg.entries[0].value), "\xE4");
  EXPECT_EQ(bytesOf(msg.entries[1].value), "\x84");
  EXPECT_EQ(bytesOf(msg.entries[2].value), "\x84");
  // No table for the pair: the failure is returned and nothing is tagged.
  EXPECT_NE(mtlRetag(&msg, 0, 0, 850, 65533, false, true, nullptr), 0);
  // Still three entries: the failing call, although asked to tag, did not append one.
  EXPECT_EQ(msg.entries.size(), 3u);
  EXPECT_EQ(bytesOf(msg.entries[0].value), "\xE4");
  EXPECT_EQ(bytesOf(msg.entries[2].value), "\x84");
  // A target without a tag is refused before anything is converted.
  EXPECT_EQ(mtlRetag(&msg, 0, 0, 8859, 1252, false, true, nullptr), kMtlNotFound);
  EXPECT_EQ(bytesOf(msg.entries[0].value), "\xE4");
}

}  // namespace

namespace {

// The cases vary one thing at a time. Listing 41 before 40 shows that the list need not follow the
// order of the entries, and the last three show that the message stays unmarked when nothing was
// converted, even with mark set.
TEST_F(MtlTag, RetagSomeConvertsOnlyTheListed) {
  std::vector<Pair> pairs = loadPairs();
  gPairs = &pairs;
  struct Case {
    uint16_t from, to;
    std::vector<uint16_t> attrs;  // 0-terminated below
    bool mark;
    const char* a40;
    const char* a41;
    bool changed;
  } cases[] = {
      {850, 8859, {40}, true, "\xE4", "\x84", true},
      {850, 8859, {41, 40}, false, "\xE4", "\xE4", false},
      {850, 8859, {}, true, "\x84", "\x84", false},
      {850, 850, {40, 41}, true, "\x84", "\x84", false},
      {0, 8859, {40}, true, "\x84", "\x84", false},
  };
  for (const Case& c : cases) {
    msg.entries.clear();
    msg.changed = false;
    msg.entries.push_back(entry(40, textValue("\x84")));
    msg.entries.push_back(entry(41, textValue("\x84")));
    msg.entries.push_back(entry(kMtlAttrCharsetTag, textValue(tagOf(850))));
    // The case is const, so a copy takes the closing 0; an empty list becomes a lone 0.
    std::vector<uint16_t> list = c.attrs;
    list.push_back(0);
    ASSERT_EQ(mtlRetagSome(&msg, c.from, c.to, list.data(), c.mark), 0);
    EXPECT_EQ(bytesOf(msg.entries[0].value), c.a40);
    EXPECT_EQ(bytesOf(msg.entries[1].value), c.a41);
    EXPECT_EQ(bytesOf(msg.entries[2].value), tagOf(850));  // the tag stays
    EXPECT_EQ(msg.changed, c.changed);
  }
  // No table for the pair: the failure is returned; no message gives 22.
  const uint16_t list[] = {40, 0};
  EXPECT_NE(mtlRetagSome(&msg, 850, 65533, list, false), 0);
  EXPECT_EQ(mtlRetagSome(nullptr, 850, 8859, list, false), kMtlBadArgument);
}

// The outcome depends on what intlGetLanguage returns where the test runs, so both are accepted: a
// tag appended at the end, or kMtlNotFound and an untouched message.
TEST_F(MtlTag, DefaultTagOfNewMessages) {
  PStrByte tag[256];
  const bool known = mtlCharsetToTag(intlGetLanguage(), tag) == 0;
  msg.entries.push_back(entry(4, textValue("x")));
  StatusCode st = mtlSetDefaultTag(&msg);
  if (known) {
    ASSERT_EQ(st, 0);
    ASSERT_EQ(msg.entries.size(), 2u);
    EXPECT_EQ(msg.entries[1].attr, kMtlAttrCharsetTag);
  } else {
    EXPECT_EQ(st, kMtlNotFound);
    EXPECT_EQ(msg.entries.size(), 1u);
  }
}

TEST_F(MtlTag, TagNamesFromTheTextTable) {
  // Entries are counted from 1 in table order: 437 is entry 1, 850 is entry 2 and 65533 is entry
  // 8. The 16-character name for entry 2 comes back as its first 11 characters, "Latin One T".
  mtlSetTagNameSource([](uint16_t entry, PStrByte out[256]) -> StatusCode {
    std::string n = entry == 2 ? "Latin One Twelve" : "T" + std::to_string(entry);  // cut to 11
    out[0] = uint8_t(n.size());
    std::memcpy(out + 1, n.data(), n.size());
    return 0;
  });
  EXPECT_EQ(tagOf(850), "Latin One T");
  EXPECT_EQ(tagOf(437), "T1");
  uint16_t n = 0;
  // The supplied names serve the reverse look-up too.
  EXPECT_EQ(mtlTagToCharset(P("T8").data(), &n), 0);
  EXPECT_EQ(n, 65533);
  // The name source is global and TearDown does not remove it, so later tests would otherwise see
  // these names.
  mtlSetTagNameSource(nullptr);
}

// The source set is taken from the message's own tag, 850, and the target from the running-set
// callback. Text and tag have to move together, or the next reading would convert the text a
// second time.
TEST_F(MtlTag, MessagesReadAreRetaggedToTheRunningSet) {
  std::vector<Pair> pairs = loadPairs();
  gPairs = &pairs;
  msg.entries.push_back(entry(40, textValue("\x84")));
  msg.entries.push_back(entry(kMtlAttrCharsetTag, textValue(tagOf(850))));
  mtlSetRunningCharsetSource([]() -> uint16_t { return 8859; });
  ASSERT_EQ(mtlRetagToRunning(&msg), 0);
  EXPECT_EQ(bytesOf(msg.entries[0].value), "\xE4");
  EXPECT_EQ(bytesOf(msg.entries[1].value), tagOf(8859));
  // Read, not changed: nothing is marked for writing back.
  EXPECT_EQ(msg.entries[1].changed, 0);
  EXPECT_FALSE(msg.changed);
  // A running set outside the table converts nothing.
  mtlSetRunningCharsetSource([]() -> uint16_t { return 1252; });
  ASSERT_EQ(mtlRetagToRunning(&msg), 0);
  EXPECT_EQ(bytesOf(msg.entries[0].value), "\xE4");
  EXPECT_EQ(bytesOf(msg.entries[1].value), tagOf(8859));
  mtlSetRunningCharsetSource(nullptr);
}

}  // namespace

namespace {

// The byte of set `to` that iconv gives for byte b of set `from`; -1 when it
// cannot convert the byte without loss, -2 when it has no such converter.
int iconvByte(const char* from, const char* to, uint8_t b) {
  // iconv_open takes the target set first, the reverse of this function's own order.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -2;
  // The output has room for four bytes so that a character needing more than one is caught by the
  // count below rather than by a full buffer.
  char in[1] = {char(b)}, out[4] = {};
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = sizeof out;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // iconv returns the number of irreversible conversions, or the largest size_t on error, so
  // anything but 0 is a loss. One byte written leaves ol at 3, and 4 - 3 = 1.
  if (r != 0 || il != 0 || sizeof out - ol != 1) return -1;
  return uint8_t(out[0]);
}

// The product resource file as the build compiled it, read through the
// resource manager from the host file system.
class MtlTagProduct : public MtlTag {
 protected:
  void SetUp() override {
    MtlTag::SetUp();
    // The file operations must be in place before the resource manager starts and opens the file
    // through them.
    rscSetFileOps(rsctest::hostFileOps());
    rscInit();
    ASSERT_EQ(rscOpenFile((std::string(OMAIL_PROGRAM_DIR) + "/OMAILUTL.RSC").c_str(), &file_), 0);
    // Has to follow MtlTag::SetUp, which installed the fixture's server; removing it makes the
    // module read through the resource manager.
    intlSetResourceOps(nullptr);  // the tables come from the product file
  }
  void TearDown() override {
    // The base class goes first, while the resource file is still open. The file is then closed
    // before its operations are removed.
    MtlTag::TearDown();
    if (file_ >= 0) rscCloseFile(file_);
    rscInit();
    rscSetFileOps(nullptr);
    rsctest::closeHostFiles();
  }
  void clearMessage() {
    for (MtlAttrEntry& e : msg.entries)
      if (e.value.type != kValText) valFree(&e.value);
    msg.entries.clear();
    msg.changed = false;
  }
  // Stays -1 until the file is open, which is how TearDown knows whether there is one to close.
  int16_t file_ = -1;
};

struct TagSet {
  uint16_t number;
  const char* iconvName;
};
const TagSet kTagSets[] = {{437, "IBM437"}, {850, "IBM850"}, {860, "IBM860"},
                           {863, "IBM863"}, {865, "IBM865"}, {8859, "ISO-8859-1"}};

// Runs through the 30 ordered pairs of the six sets. The way there is compared with iconv, and the
// way back with the original text, each for the bytes that iconv converts without loss.
TEST_F(MtlTagProduct, RetagThereAndBackAgreesWithIconv) {
  std::string upper, all;
  for (int b = 128; b < 256; ++b) upper += char(b);
  for (int b = 14; b < 256; ++b) all += char(b);
  for (const TagSet& from : kTagSets)
    for (const TagSet& to : kTagSets) {
      if (from.number == to.number) continue;
      // The checks below pass over negative results, so a missing converter would make them pass
      // without comparing anything; this probe makes it a failure.
      ASSERT_NE(iconvByte(from.iconvName, to.iconvName, 'A'), -2) << "no converter " << from.iconvName;
      clearMessage();
      msg.entries.push_back(entry(2, textValue(upper, kValAddress)));  // envelope
      msg.entries.push_back(entry(8, longText(all)));                 // body text
      msg.entries.push_back(entry(40, textList({upper, all.substr(0, 20)}, kValText)));
      msg.entries.push_back(entry(kMtlAttrCharsetTag, textValue(tagOf(from.number))));
      ASSERT_EQ(mtlRetag(&msg, from.number, to.number, from.number, to.number, true, true, nullptr), 0)
          << from.number << "->" << to.number;
      EXPECT_EQ(bytesOf(msg.entries[3].value), tagOf(to.number));
      EXPECT_TRUE(msg.changed);
      auto there = [&](const std::string& source, const std::string& result, const char* what) {
        ASSERT_EQ(source.size(), result.size()) << what;
        for (size_t i = 0; i < source.size(); ++i) {
          int want = iconvByte(from.iconvName, to.iconvName, uint8_t(source[i]));
          if (want >= 0) {
            EXPECT_EQ(uint8_t(result[i]), want)
                << what << " " << from.number << "->" << to.number << " byte " << int(uint8_t(source[i]));
          }
        }
      };
      there(upper, bytesOf(msg.entries[0].value), "envelope text");
      there(all, bytesOf(msg.entries[1].value), "long text");
      std::vector<std::string> items = listItems(msg.entries[2].value);
      ASSERT_EQ(items.size(), 2u);
      there(upper, items[0], "list element");

      // And back: every character both sets hold is as it was.
      ASSERT_EQ(mtlRetag(&msg, to.number, from.number, to.number, from.number, true, true, nullptr), 0);
      EXPECT_EQ(bytesOf(msg.entries[3].value), tagOf(from.number));
      auto back = [&](const std::string& source, const std::string& result, const char* what) {
        ASSERT_EQ(source.size(), result.size()) << what;
        for (size_t i = 0; i < source.size(); ++i)
          if (iconvByte(from.iconvName, to.iconvName, uint8_t(source[i])) >= 0) {
            EXPECT_EQ(result[i], source[i])
                << what << " " << from.number << "->" << to.number << " and back, byte " << int(uint8_t(source[i]));
          }
      };
      back(upper, bytesOf(msg.entries[0].value), "envelope text");
      back(all, bytesOf(msg.entries[1].value), "long text");
      items = listItems(msg.entries[2].value);
      ASSERT_EQ(items.size(), 2u);
      back(upper, items[0], "list element");
      back(all.substr(0, 20), items[1], "list element 2");
    }
}

// The cent sign moves from 9B to BD, which proves that a conversion ran; a-umlaut is 84 in both
// pages and could not show it. The missing tag is then added as 850.
TEST_F(MtlTagProduct, MessageWithoutATagIsReadAsCodePage437) {
  // Cent sign and a-umlaut of code page 437; the running set is 850.
  msg.entries.push_back(entry(40, textValue("\x9B\x84")));
  mtlSetRunningCharsetSource([]() -> uint16_t { return 850; });
  ASSERT_EQ(mtlRetagToRunning(&msg), 0);
  EXPECT_EQ(bytesOf(msg.entries[0].value), "\xBD\x84");
  ASSERT_EQ(msg.entries.size(), 2u);
  EXPECT_EQ(bytesOf(msg.entries[1].value), tagOf(850));
  mtlSetRunningCharsetSource(nullptr);
}

// 265 and 65533 have tags but are no code pages: there is no table to or
// from them, so retagging fails with the translator's status and leaves the
// texts, the tag and the changed mark as they were.
TEST_F(MtlTagProduct, TagsWithoutCodePagesConvertNothing) {
  struct Case {
    uint16_t from, to;
  } cases[] = {{265, 850}, {850, 265}, {65533, 437}, {8859, 65533}, {265, 65533}};
  for (const Case& c : cases) {
    clearMessage();
    // A hex escape takes in every hex digit that follows, so the letter after \x84 must lie
    // outside a to f; x and y do.
    msg.entries.push_back(entry(40, textValue("\x84x")));
    msg.entries.push_back(entry(8, longText("\x84y")));
    msg.entries.push_back(entry(kMtlAttrCharsetTag, textValue(tagOf(c.from))));
    EXPECT_EQ(mtlRetag(&msg, c.from, c.to, c.from, c.to, true, true, nullptr), kIntlNoTranslation)
        << c.from << "->" << c.to;
    EXPECT_EQ(bytesOf(msg.entries[0].value), "\x84x");
    EXPECT_EQ(bytesOf(msg.entries[1].value), "\x84y");
    EXPECT_EQ(bytesOf(msg.entries[2].value), tagOf(c.from));
    EXPECT_FALSE(msg.changed);
  }
}

}  // namespace
