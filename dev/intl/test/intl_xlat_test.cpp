// Character-set translation: the product tables against the code pages, the
// expansion rules and the OEM/ANSI conversions.
#include <iconv.h>

#include "intl_test_util.h"
#include "winkbd.h"

namespace {

// The byte of set `to` that the C library's converter gives for byte b of set
// `from`; -1 when it cannot convert the byte without loss.
int iconvByte(const char* from, const char* to, uint8_t b) {
  iconv_t cd = iconv_open(to, from);
  // A missing converter gets its own result, -2, so that a test can tell it from a byte that has
  // no exact counterpart.
  if (cd == reinterpret_cast<iconv_t>(-1)) return -2;
  char in[1] = {static_cast<char>(b)}, out[4] = {};
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = sizeof out;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // iconv returns the number of inexact conversions, or -1 as a size_t on failure, so any nonzero
  // r is refused. The byte must also be used up and give exactly one byte.
  if (r != 0 || il != 0 || sizeof out - ol != 1) return -1;
  return static_cast<uint8_t>(out[0]);
}

struct CodePage {
  uint16_t number;
  const char* iconvName;
};
const CodePage kCodePages[] = {{437, "IBM437"}, {850, "IBM850"},         {860, "IBM860"}, {863, "IBM863"},
                               {865, "IBM865"}, {8859, "ISO-8859-1"}, {1252, "CP1252"}};

TEST_F(IntlTest, ProductTablesAgreeWithIconv) {
  uint8_t all[256];
  for (int b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
  for (const CodePage& from : kCodePages)
    for (const CodePage& to : kCodePages) {
      if (from.number == to.number) continue;
      ASSERT_NE(iconvByte(from.iconvName, to.iconvName, 'A'), -2) << "no converter " << from.iconvName;
      uint8_t out[256];
      // Same length: no table uses expansions.
      ASSERT_EQ(intlTranslateBuffer(from.number, to.number, all, out, 256), 0) << from.number << "->" << to.number;
      int agreed = 0;
      for (int b = 0; b < 256; ++b) {
        // Bytes below 14 pass through unchanged, because those values have a special role in the
        // tables.
        if (b < 14) {
          EXPECT_EQ(out[b], b);
          continue;
        }
        int want = iconvByte(from.iconvName, to.iconvName, static_cast<uint8_t>(b));
        if (want >= 0) {
          EXPECT_EQ(out[b], want) << from.number << "->" << to.number << " byte " << b;
          ++agreed;
        } else {
          // A stand-in: printable ASCII.
          EXPECT_TRUE(out[b] >= 0x20 && out[b] < 0x7F) << from.number << "->" << to.number << " byte " << b;
        }
      }
      EXPECT_GT(agreed, 128 + 30) << from.number << "->" << to.number;
    }
}

TEST_F(IntlTest, StandInsForMissingCharacters) {
  struct Case {
    uint16_t from, to;
    uint8_t byte, expected;
  } cases[] = {
      {8859, 437, 0xC0, 'A'},  // A grave: its base letter
      {1252, 850, 0x8A, 'S'},  // S caron
      {850, 437, 0xB7, 'A'},   // A grave
      {8859, 437, 0xD8, '?'},  // O stroke has no decomposition
      {437, 8859, 0xB3, '|'},  // box drawing, vertical
      {437, 8859, 0xCD, '-'},  // box drawing, double horizontal
      {437, 1252, 0xC5, '+'},  // box drawing, cross
      {860, 8859, 0xB0, '#'},  // light shade
      {865, 1252, 0xDB, '#'},  // full block
      {8859, 850, 0x80, '?'},  // a control character
      {1252, 437, 0x81, '?'},  // no character in the source set
      {1252, 850, 0x93, '?'},  // left double quotation mark
  };
  for (const Case& c : cases) {
    uint8_t b = c.byte;
    // Translates a single byte onto itself, which a table without expansions allows.
    ASSERT_EQ(intlTranslateBuffer(c.from, c.to, &b, &b, 1), 0);
    EXPECT_EQ(b, c.expected) << c.from << "->" << c.to << " byte " << int(c.byte);
  }
}

// The tags 265 and 65533 have no table, whether they stand as source or as target.
TEST_F(IntlTest, NoTablesForTheNonCodePageTags) {
  uint8_t table[256];
  for (auto [from, to] : {std::pair<uint16_t, uint16_t>{265, 850}, {850, 265}, {65533, 437}, {8859, 65533}})
    EXPECT_EQ(intlLoadTranslation(from, to, table), kIntlNoTranslation) << from << "->" << to;
}

// Reads a fixture of 256 16-bit words, low byte first, so the bytes FC 00 give 0x00FC. The value
// 0xFFFF marks a byte with no counterpart. The path is relative, so the test must run in the
// folder that holds fixtures.
std::vector<uint16_t> expected(uint16_t from, uint16_t to) {
  std::vector<uint8_t> f = readFile("fixtures/xlat_" + std::to_string(from) + "_" + std::to_string(to) + ".bin");
  std::vector<uint16_t> v;
  for (size_t i = 0; i + 1 < f.size(); i += 2) v.push_back(static_cast<uint16_t>(f[i] | f[i + 1] << 8));
  return v;
}

const std::pair<uint16_t, uint16_t> kPairs[] = {{850, 8859}, {8859, 850}, {850, 1252}, {1252, 850}, {437, 8859},
                                                {8859, 437}, {437, 1252}, {1252, 437}, {850, 437},  {437, 850}};

TEST_F(IntlTest, ProductTablesAgreeWithTheCodePages) {
  for (auto [from, to] : kPairs) {
    std::vector<uint16_t> want = expected(from, to);
    ASSERT_EQ(want.size(), 256u) << from << "->" << to;
    uint8_t all[256], out[256];
    for (int b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
    ASSERT_EQ(intlTranslateBuffer(from, to, all, out, 256), 0) << from << "->" << to;
    int checked = 0;
    for (int b = 0; b < 256; ++b) {
      if (want[b] == 0xFFFF) {
        EXPECT_GE(out[b], 14) << "stand-in of " << b;
        continue;
      }
      ++checked;
      EXPECT_EQ(out[b], want[b]) << from << "->" << to << " byte " << b;
    }
    // Guards against a fixture consisting mostly of 0xFFFF, with which the loop would compare next
    // to nothing.
    EXPECT_GT(checked, 160) << from << "->" << to;
  }
}

TEST_F(IntlTest, KeyboardTablesAgreeWithTheCodePages) {
  struct Case {
    int16_t cp;
    uint16_t oem;
  } cases[] = {{850, 850}, {437, 437}};
  for (const Case& c : cases) {
    // The keyboard code page selects the OEM side of the conversions. It is global and TearDown
    // does not restore it, so the test sets it back to 0 at the end.
    win::test::SetKBCodePage(c.cp);
    EXPECT_EQ(win::GetKBCodePage(), c.cp);
    std::vector<uint16_t> toOem = expected(1252, c.oem), toAnsi = expected(c.oem, 1252);
    char all[256], out[256];
    for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
    // The Buff calls take a length, so the NUL at index 0 is converted like any other byte and
    // does not end the run.
    win::AnsiToOemBuff(all, out, 256);
    for (int b = 0; b < 256; ++b)
      if (toOem[b] != 0xFFFF) { EXPECT_EQ(static_cast<uint8_t>(out[b]), toOem[b]) << c.cp << " ansi " << b; }
    win::OemToAnsiBuff(all, out, 256);
    for (int b = 0; b < 256; ++b)
      if (toAnsi[b] != 0xFFFF) { EXPECT_EQ(static_cast<uint8_t>(out[b]), toAnsi[b]) << c.cp << " oem " << b; }
  }
  win::test::SetKBCodePage(0);
}

// With store character set 0 the conversions work: 0x81 becomes 0xFC and 0xE1 becomes 0xDF, and
// back again. Once a store set is chosen, the same calls leave the text alone.
TEST_F(IntlTest, OemAnsiOnlyWithoutAStoreCharacterSet) {
  ASSERT_EQ(intlInit(), 0);
  win::test::SetKBCodePage(850);
  // The literal is split before "e" because a hex escape would otherwise take it in as another
  // digit.
  char text[] = "Gr\x81\xE1" "e";  // Gruesse in code page 850
  intlSetStoreCharSet(0);
  intlOemToAnsiC(text);
  EXPECT_STREQ(text, "Gr\xFC\xDF" "e");
  intlAnsiToOemC(text);
  EXPECT_STREQ(text, "Gr\x81\xE1" "e");
  intlSetStoreCharSet(850);
  intlOemToAnsiC(text);
  EXPECT_STREQ(text, "Gr\x81\xE1" "e");
  EXPECT_EQ(intlOemToAnsiC(nullptr), nullptr);
  intlSetStoreCharSet(0);
  uint8_t p[] = {3, 0x81, 0, 0x82};  // a NUL inside a PStr is kept
  // Only the three bytes after the length are converted. The NUL stays and does not stop the work,
  // so 0x82 behind it still becomes 0xE9.
  intlOemToAnsiP(p);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>({3, 0xFC, 0, 0xE9}));
  win::test::SetKBCodePage(0);
}

// A test map: 1 -> 2 through table 1700 with the expansion 0xE4 -> "ae",
// 3 -> 4 through the plain table 1701.
void loadTestTables() {
  std::vector<uint8_t> ex(256), plain(256);
  // Entries 0 to 13 are not translations but room for expansion text. An entry whose value is
  // below 14 points there: ex[0xE4] is 1, so reading starts at entry 1, gives "ae" and ends before
  // the zero in entry 3.
  for (int b = 0; b < 256; ++b) ex[b] = plain[b] = static_cast<uint8_t>(b < 14 ? 0 : b);
  ex[1] = 'a';
  ex[2] = 'e';
  ex[0xE4] = 1;
  plain['x'] = 'y';
  gRes.items[{"HEXA", 1700}] = ex;
  gRes.items[{"HEXA", 1701}] = plain;
  // The map is a row of three 16-bit numbers, low byte first: source set, target set, table ID. A4
  // 06 is 0x06A4, or 1700; 99 06 is 1689, an ID that has no table.
  gRes.items[{"HEXA", 1600}] = {1, 0, 2, 0, 0xA4, 0x06, 3, 0, 4, 0, 0xA5, 0x06, 5, 0, 6, 0, 0x99, 0x06};
}

TEST_F(IntlTest, TranslationRules) {
  loadTestTables();
  uint8_t table[256];
  EXPECT_EQ(intlLoadTranslation(1, 2, table), 0);
  // A map entry works in one direction only, so 2 to 1 has no translation.
  EXPECT_EQ(intlLoadTranslation(2, 1, table), kIntlNoTranslation);
  EXPECT_EQ(intlLoadTranslation(5, 6, table), kIntlBadResource);  // table 1689 missing

  // The byte 5 is below 14 and is copied as it is, although its table entry is 0. The four source
  // bytes become five.
  const uint8_t src[] = {'b', 0xE4, 5, 'c'};
  uint8_t out[8];
  size_t written = 0;
  // Loads the table again, since the failed calls above were given the same buffer.
  intlLoadTranslation(1, 2, table);
  EXPECT_EQ(intlTranslate(src, 4, out, 8, table, &written), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), "bae\x05" "c");
  // With room for two bytes, the cut falls inside the expansion, after 'b' and 'a'.
  EXPECT_EQ(intlTranslate(src, 4, out, 2, table, &written), kIntlCut);
  EXPECT_EQ(written, 2u);

  char text[] = "x\xE4y";
  // Translation in place cannot lengthen the text. "x\xE4y" would need four characters, so the
  // call refuses before it changes anything.
  EXPECT_EQ(intlTranslateC(1, 2, text), kIntlNoFit);
  EXPECT_STREQ(text, "x\xE4y");  // refused: unchanged
  EXPECT_EQ(intlTranslateBufferCount(1, 2, reinterpret_cast<uint8_t*>(text), 3, out, 8, &written), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), "xaey");
  // Here too a result of four bytes does not go into three, but this call reports kIntlNoFit where
  // intlTranslate delivers what fits and reports kIntlCut.
  EXPECT_EQ(intlTranslateBufferCount(1, 2, reinterpret_cast<uint8_t*>(text), 3, out, 3, &written), kIntlNoFit);
  EXPECT_EQ(intlTranslateC(3, 4, text), 0);
  EXPECT_STREQ(text, "y\xE4y");
  uint8_t low[] = {3, 1, 9, 13};
  EXPECT_EQ(intlTranslateP(3, 4, low), 0);
  EXPECT_EQ(std::vector<uint8_t>(low, low + 4), std::vector<uint8_t>({3, 1, 9, 13}));
  // A null source succeeds even with a count of 3.
  EXPECT_EQ(intlTranslateBuffer(3, 4, nullptr, out, 3), 0);
  EXPECT_EQ(intlTranslateC(7, 8, text), kIntlNoTranslation);
}

TEST_F(IntlTest, DamagedMapIsRefusedAndNotKept) {
  loadTestTables();
  // Thirteen bytes are two whole 6-byte entries and one stray byte. The map is refused as a whole,
  // although the entry for 1 to 2 is intact.
  gRes.items[{"HEXA", 1600}].resize(13);
  uint8_t table[256];
  EXPECT_EQ(intlLoadTranslation(1, 2, table), kIntlBadResource);
  loadTestTables();  // a good map now: it was not kept, so it is read again
  EXPECT_EQ(intlLoadTranslation(1, 2, table), 0);
  gRes.items[{"HEXA", 1700}].resize(255);
  // The load just above succeeded, so the reset is needed to make the module read the shortened
  // table and not answer from what it kept.
  intlReset();
  EXPECT_EQ(intlLoadTranslation(1, 2, table), kIntlBadResource);
  gRes.items.erase({"HEXA", 1600});
  intlReset();
  EXPECT_EQ(intlLoadTranslation(1, 2, table), kIntlBadResource);
}

TEST_F(IntlTest, TranslatingHandles) {
  if (memInit() != 0) GTEST_SKIP() << "the memory manager is not in the tree yet";
  loadTestTables();
  const uint8_t text[] = {0xE4, 0xE4, 0xE4, 'x'};
  MemHandle h = nullptr, out = nullptr;
  ASSERT_EQ(memPtrToHand(text, &h, 4), 0);
  EXPECT_EQ(intlTranslateHandle(1, 2, h, &out), 0);
  ASSERT_NE(out, nullptr);
  // Each of the three 0xE4 bytes becomes two and 'x' stays one: 7 bytes. The result is a new
  // handle, and the source remains the caller's.
  EXPECT_EQ(memGetHandleSizeLong(out), 7);
  memDisposeHandle(out);
  // The variable still holds the handle just disposed of, so the null expected next shows that the
  // call stores a result for a null source too.
  EXPECT_EQ(intlTranslateHandle(1, 2, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  memDisposeHandle(h);
}

}  // namespace
