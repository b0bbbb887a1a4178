// Opening resource files: the checks of the header and the map, the
// language map, and the product's own resource file.
#include "rsc_test_util.h"

namespace {

// Writes compiled or deliberately spoiled resource files to a temporary folder, opens them through
// the resource manager and checks what lookups give. The small set below is the one the damage
// cases patch at fixed byte offsets, so a change to it moves those offsets. The other tests
// compile their own sources for the language map, ask for a missing file or open the product's
// file. The manager's state is global, and the fixture resets it around each test.
const char kSource[] = R"(
resource "HEXA" 1 preload { hex 0102 }
resource "HEXA" 2 { hex 030405 }
resource "STR#" 5 { "x" }
)";
// Map: 48 bytes of head, 2 type entries, 3 item entries = 94 bytes.
// Types: "STR#" at 48, "HEXA" at 56 ("STR#" read little-endian is the
// smaller); items at 64 ("STR#" 5), 74 ("HEXA" 1), 84 ("HEXA" 2).
// Data: "HEXA" 1 preloaded at 0..1; "STR#" 5 at 2..5; "HEXA" 2 at 6..8 + pad.

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// Numbers in the file are big-endian: 0x100 is stored as 0, 0, 1, 0. The four bytes must already
// exist, since nothing here grows the vector.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}

// One way to spoil a good file. The lambdas below capture nothing, which lets them convert to this
// plain function pointer.
struct Damage {
  const char* what;
  void (*apply)(std::vector<uint8_t>&);
};

TEST_F(RscFileTest, DamagedFilesAreRefusedAndNotChained) {
  // The offsets follow the layout above. A map size of 93 leaves 93 - 48 - 16 = 29 bytes, no
  // multiple of the 10-byte item entry. Item lists are counted from byte 46, so 74 + 5 - 46 = 33
  // points into the middle of an entry. A file of 95 bytes has the whole map but only one of the
  // two preloaded bytes.
  const Damage cases[] = {
      {"version 2", [](std::vector<uint8_t>& b) { put16(b, 4, 2); }},
      {"version 4", [](std::vector<uint8_t>& b) { put16(b, 4, 4); }},
      {"wrong tag", [](std::vector<uint8_t>& b) { b[3] = 'X'; }},
      {"45 bytes", [](std::vector<uint8_t>& b) { b.resize(45); }},
      {"map size 0", [](std::vector<uint8_t>& b) { put32(b, 14, 0); }},
      {"map size 32761", [](std::vector<uint8_t>& b) { put32(b, 14, 32761); }},
      {"map size below the head", [](std::vector<uint8_t>& b) { put32(b, 14, 47); }},
      {"map longer than the file", [](std::vector<uint8_t>& b) { put32(b, 14, 2000); }},
      {"map cut short", [](std::vector<uint8_t>& b) { b.resize(90); }},
      {"map not whole item entries", [](std::vector<uint8_t>& b) { put32(b, 14, 93); }},
      {"type count past the map", [](std::vector<uint8_t>& b) { put16(b, 46, 0x00FF); }},
      {"item count past the map", [](std::vector<uint8_t>& b) { put16(b, 48 + 4, 7); }},
      {"item list outside the map", [](std::vector<uint8_t>& b) { put16(b, 48 + 6, 0x7000); }},
      {"item list between entries", [](std::vector<uint8_t>& b) { put16(b, 56 + 6, 74 + 5 - 46); }},
      {"types out of order",
       [](std::vector<uint8_t>& b) {
         // Only the four tag bytes change places; counts and list offsets stay valid, so the order
         // is what must be caught.
         for (int i = 0; i < 4; ++i) std::swap(b[48 + i], b[56 + i]);
       }},
      {"ids out of order", [](std::vector<uint8_t>& b) { put16(b, 74, 9); }},
      {"data offset past the data end", [](std::vector<uint8_t>& b) { b[74 + 5] = 0x70; }},
      {"preload area past the data end", [](std::vector<uint8_t>& b) { put32(b, 22, 0x100); }},
      {"data end before an item", [](std::vector<uint8_t>& b) { put32(b, 18, 3); }},
      {"odd mark on an empty item",
       [](std::vector<uint8_t>& b) {
         // "STR#" 5 moved onto the offset of "HEXA" 2, with the odd mark.
         b[64 + 5] = b[84 + 5];
         b[64 + 2] |= 0x80;
       }},
      {"preload area cut short", [](std::vector<uint8_t>& b) { b.resize(95); }},
  };
  const std::vector<uint8_t> good = compileRsc(kSource);
  // The patches rely on this exact layout: the map, two preloaded bytes, four of "STR#" 5, then
  // three of "HEXA" 2 with a pad byte.
  ASSERT_EQ(good.size(), 94u + 2 + 4 + 4);
  for (const Damage& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.apply(bytes);
    // Starts at a value other than -1, so the check below proves that a refused open writes the
    // number.
    int16_t n = 5;
    EXPECT_EQ(rscOpenFile(write("BAD.RSC", bytes).c_str(), &n), kRscBadFile) << c.what;
    EXPECT_EQ(n, -1) << c.what;
    // The good file has this item, so finding it would mean the refused map had joined the search.
    EXPECT_EQ(rscGetResource("HEXA", 1), nullptr) << c.what;
    EXPECT_EQ(rscLastError(), kRscNotFound) << c.what;
  }
  // The undamaged file opens.
  int16_t n = open(write("GOOD.RSC", good));
  // Three bytes come back, not four: the pad byte is no part of the item.
  EXPECT_EQ(handleBytes(rscGetResource("HEXA", 2)), (std::vector<uint8_t>{3, 4, 5}));
  rscCloseFile(n);
}

TEST_F(RscFileTest, MissingFileGivesTheFileManagersStatus) {
  int16_t n = 5;
  StatusCode s = rscOpenFile((dir_ + "/NONE.RSC").c_str(), &n);
  EXPECT_NE(s, 0);
  // A file that cannot be opened must stay distinguishable from one with bad contents.
  EXPECT_NE(s, kRscBadFile);
  EXPECT_EQ(n, -1);
}

uint16_t gLanguage = 0;
// Asked for the language through a plain function, the manager sees a change of gLanguage without
// a new registration.
uint16_t language() { return gLanguage; }

TEST_F(RscFileTest, TheLanguageMapPicksTheId) {
  int16_t n = open(write("A.RSC", compileRsc(R"(
      resource "LMAP" 128 {
          u32 3
          text "CHAR" u16 1536 u16 2 u16 1537 u16 0
          text "CHAR" u16 1536 u16 0xFFFF u16 1538 u16 0
          text "HEXA" u16 7 u16 2 u16 9 u16 0
      }
      resource "CHAR" 1536 { u8 0 }
      resource "CHAR" 1537 { u8 37 }
      resource "CHAR" 1538 { u8 38 }
      resource "HEXA" 7 { u8 7 })")));
  rscSetLanguageSource(language);
  struct Case {
    uint16_t lang;
    const char* type;
    int16_t id;
    int16_t used;
    std::vector<uint8_t> data;
  };
  // Language 2 also fits the 0xFFFF entry for "CHAR" 1536, but the earlier entry wins and gives
  // 1537.
  const Case cases[] = {
      {2, "CHAR", 1536, 1537, {37}},  // the first entry for the language
      {3, "CHAR", 1536, 1538, {38}},  // any language
      {3, "HEXA", 7, 7, {7}},         // no entry: the id stays
      {2, "HEXA", 7, 9, {}},          // mapped to an id that is not there
  };
  for (const Case& c : cases) {
    gLanguage = c.lang;
    int16_t used = -1;
    MemHandle h = rscGetMappedResource(c.type, c.id, &used);
    EXPECT_EQ(used, c.used) << c.type << c.id << " " << c.lang;
    EXPECT_EQ(handleBytes(h), c.data) << c.type << c.id << " " << c.lang;
    // Empty data stands for a nil handle here, as handleBytes gives no bytes for one; no resource
    // in this source is empty.
    EXPECT_EQ(rscLastError(), c.data.empty() ? kRscNotFound : 0);
  }
  rscCloseFile(n);
}

TEST_F(RscFileTest, NoLanguageMapGivesNilAndIdZero) {
  int16_t n = open(write("A.RSC", compileRsc(R"(resource "CHAR" 1536 { u8 0 })")));
  int16_t used = -1;
  EXPECT_EQ(rscGetMappedResource("CHAR", 1536, &used), nullptr);
  // Starting from -1 shows that the id is set to zero, unlike the case above where a map exists
  // but has no entry and the id stays.
  EXPECT_EQ(used, 0);
  EXPECT_EQ(rscLastError(), kRscNotFound);
  rscCloseFile(n);
}

TEST_F(RscFileTest, ALanguageMapWithTooLargeACountIsReadOnlyAsFarAsItGoes) {
  int16_t n = open(write("A.RSC", compileRsc(R"(
      resource "LMAP" 128 { u32 1000  text "CHAR" u16 1 u16 0xFFFF u16 2 u16 0 }
      resource "CHAR" 2 { u8 2 })")));
  int16_t used = 0;
  // The map holds 4 + 12 bytes, so one entry is there despite the count of 1000. It fits any
  // language, so no language source is needed.
  EXPECT_EQ(handleBytes(rscGetMappedResource("CHAR", 1, &used)), std::vector<uint8_t>{2});
  EXPECT_EQ(used, 2);
  rscCloseFile(n);
}

TEST_F(RscFileTest, TheProductResourceFileOpens) {
  int16_t n = open(std::string(OMAIL_PROGRAM_DIR) + "/OMAILUTL.RSC");
  ASSERT_GE(n, 0);
  // Product file 4, the private rule database, in the user mail directory.
  std::vector<uint8_t> files = handleBytes(rscGetResource("CST#", 1792));
  ASSERT_GT(files.size(), 2u);
  // Skips the two bytes ahead of the strings; each round below then stops just past a terminating
  // zero, so three rounds reach the fourth string.
  size_t at = 2;
  for (int entry = 1; entry < 4 && at < files.size(); ++entry)
    while (at < files.size() && files[at++] != 0) {
    }
  ASSERT_LT(at, files.size());
  EXPECT_EQ(files[at], 1);
  // The user message lists start at "STR#" 512 (code 1024).
  EXPECT_NE(rscGetResource("STR#", 512), nullptr);
  rscCloseFile(n);
}

}  // namespace
