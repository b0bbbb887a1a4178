// Locale records, WIN.INI overrides, the character table and the comparison.
#include <cstring>

#include "intl_test_util.h"
#include "tm.h"

namespace {

// Exercises the international settings from their resources up to the comparison functions. Most
// tests put resources or a WIN.INI text in place, call intlInit to read them, and then query the
// result, so changes to either must come before that call. The format records are checked by byte
// offset, which ties these tests to the record layout. Later tests replace the character table
// with a small one whose weights and folds are known, so that each comparison flag can be seen on
// its own.
TEST_F(IntlTest, RecordsMatchTheTimeModulesBuiltInLocale) {
  ASSERT_EQ(intlInit(), 0);
  for (int k = 0; k < 2; ++k) {
    size_t ours = 0, theirs = 0;
    const uint8_t* a = intlFormatRecord(k, &ours);
    const uint8_t* b = tmDefaultFormatRecord(k, &theirs);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ours, theirs) << "record " << k;
    EXPECT_EQ(std::vector<uint8_t>(a, a + ours), std::vector<uint8_t>(b, b + theirs)) << "record " << k;
  }
  // Only records 0 and 1 exist; other indexes give null, and the size pointer may be null as well.
  EXPECT_EQ(intlFormatRecord(2, nullptr), nullptr);
  EXPECT_EQ(intlFormatRecord(-1, nullptr), nullptr);
  EXPECT_EQ(intlListSeparator(), ',');
  EXPECT_EQ(intlZeroDigit(), '0');
  EXPECT_EQ(intlBlankChar(), ' ');
  EXPECT_EQ(intlGetLanguage(), 437);
  EXPECT_EQ(intlGetSystemKind(), 2);
}

TEST_F(IntlTest, MissingResourcesFailAndAnUnmappedTableGives1154) {
  struct Case {
    const char* type;
    int16_t id;
    StatusCode want;
  } cases[] = {{"INTL", 1536, 67}, {"INTL", 1537, 67}, {"CHAR", 1536, 67}, {"HEXA", 1538, 67},
               {"HEXA", 1539, 67}, {"CST#", 1536, 67}, {"NUM#", 1537, 67}};
  for (const Case& c : cases) {
    // Everything is restored before one item is removed, so each failure comes from that item
    // alone.
    loadSources({}, true);
    gRes.items.erase({c.type, c.id});
    EXPECT_EQ(intlInit(), c.want) << c.type << " " << c.id;
  }
  loadSources({}, true);
  gRes.mapped = false;
  EXPECT_EQ(intlInit(), kIntlUnmappedTable);
  loadSources({}, true);
  // A table that is present but too short is a different error from a missing one: the full size
  // is 1026 bytes, as in loadSmallTable.
  gRes.items[{"CHAR", 1536}].resize(100);
  EXPECT_EQ(intlInit(), kIntlBadResource);
}

// Each row names one setting, the record it changes, and the bytes expected at an offset in that
// record. Values outside the accepted range leave the resource's bytes in place, and long texts
// are cut to their field: "vorm" keeps three characters, and a currency symbol keeps seven after
// its length byte.
TEST_F(IntlTest, WinIniOverridesTheRecords) {
  struct Case {
    const char* line;
    int record;
    size_t offset;
    std::vector<uint8_t> want;
  } cases[] = {
      {"sDecimal=,", 0, 0, {','}},
      {"sThousand=.", 0, 1, {'.'}},
      {"sList=;", 0, 2, {';'}},
      {"iDate=1", 0, 7, {1}},
      {"iDate=2", 1, 305, {0x2D}},
      {"iDate=7", 0, 7, {0}},        // outside the order table: ignored
      {"iDate=7", 1, 305, {0xC9}},
      {"iDate=-3", 1, 305, {0xC9}},
      {"sDate=.", 0, 9, {'.'}},
      {"iTime=0", 0, 10, {0xFF}},    // 12-hour, hour 0 shown as 12
      {"iTime=1", 0, 10, {0}},       // 24-hour
      {"iTLZero=1", 0, 11, {0xE0}},
      {"iTLZero=0", 0, 11, {0x60}},
      {"s1159=vorm", 0, 13, {'v', 'o', 'r'}},
      {"s2359=nm", 0, 17, {'n', 'm', 0}},
      {"s2359=Uhr", 0, 22, {'U', 'h', 'r', 0, 0, 0, 0}},
      {"sTime=.", 0, 20, {'.'}},
      {"iMeasure=1", 0, 29, {0}},
      {"sShortDate=dd.MM.yyyy", 0, 41, {'d', 'd', '.', 'M', 'M', '.', 'y', 'y', 'y', 'y', 0}},
      {"sCurrency=DM", 0, 73, {2, 'D', 'M', 0}},
      {"sCurrency=ABCDEFGHI", 0, 73, {7, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 0}},
      {"iNegCurr=8", 0, 6, {8}},
      {"iCurrency=3", 0, 81, {3}},
      {"iCurrDigits=0", 0, 82, {0}},
      {"iDigits=3", 0, 83, {3}},
      {"iLzero=0", 0, 84, {0}},
      {"sLongDate=d. MMMM yyyy", 1, 330, {'d', '.', ' ', 'M'}},
      {"sList=", 0, 2, {','}},  // an empty text changes nothing
  };
  for (const Case& c : cases) {
    // The sList line under [windows] is a decoy that must not be picked up. The section is spelled
    // [Intl] here and [intl] elsewhere, so its case must not matter.
    writeWinIni(std::string("[windows]\nsList=!\n[Intl]\n") + c.line + "\n");
    ASSERT_EQ(intlInit(), 0) << c.line;
    size_t size = 0;
    const uint8_t* r = intlFormatRecord(c.record, &size);
    // Guards the read below against running past the record. In the nine-letter currency case the
    // last expected zero is at 73 + 8 = 81, the byte that iCurrency sets, so the symbol must not
    // spill into it.
    ASSERT_LE(c.offset + c.want.size(), size);
    EXPECT_EQ(std::vector<uint8_t>(r + c.offset, r + c.offset + c.want.size()), c.want) << c.line;
  }
  writeWinIni("[intl]\nsList=;\nsDecimal=,\n");
  ASSERT_EQ(intlInit(), 0);
  // The kept separators must agree with the value that went into the record.
  EXPECT_EQ(intlKeptListSeparator(), ';');
  EXPECT_EQ(intlKeptDecimalSeparator(), ',');
  EXPECT_EQ(intlListSeparator(), ';');
}

// iCountry holds a country code, while intlGetCountry returns an index: code 49 is entry 19, and
// an unknown code such as 50 gives -1. Language codes match in either case, and one that is too
// short or unknown leaves the user language at 1.
TEST_F(IntlTest, CountryAndLanguageComeFromWinIni) {
  struct Case {
    const char* ini;
    int16_t country;
    uint16_t userLanguage;
  } cases[] = {
      {"[intl]\niCountry=49\n", 19, 1},
      {"[intl]\niCountry=1\n", 1, 1},
      {"[intl]\niCountry=50\n", -1, 1},
      {"[intl]\niCountry=1\nsLanguage=deu\n", 1, 2},  // third code: entry 3 of NUM# 1537
      {"[intl]\nsLanguage=DEU\n", 1, 2},
      {"[intl]\nsLanguage=de\n", 1, 1},              // two characters: ignored
      {"[intl]\nsLanguage=xyz\n", 1, 1},
  };
  for (const Case& c : cases) {
    // Starting each case from country 1 keeps a 19 or -1 from an earlier case out of the rows that
    // set no iCountry.
    writeWinIni("[intl]\niCountry=1\n");
    ASSERT_EQ(intlInit(), 0);
    writeWinIni(c.ini);
    ASSERT_EQ(intlInit(), 0) << c.ini;
    EXPECT_EQ(intlGetCountry(), c.country) << c.ini;
    EXPECT_EQ(intlGetUserLanguage(), c.userLanguage) << c.ini;
  }
  EXPECT_EQ(intlCountryCode(19), 49);
  // Valid indexes run from 0 to 29, so 30 is the first one past the end.
  EXPECT_EQ(intlCountryCode(30), -1);
  EXPECT_EQ(intlCountryCode(-1), -1);
  EXPECT_EQ(intlCountryIndex(972), 29);
  EXPECT_EQ(intlCountryIndex(7), -1);
}

TEST_F(IntlTest, NamesAndNumberCharacters) {
  ASSERT_EQ(intlInit(), 0);
  uint8_t out[256];
  intlMonthName(out, 11);
  EXPECT_EQ(S(out), "December");
  intlDayName(out, 0);
  EXPECT_EQ(S(out), "Sunday");
  intlCountryName(out, 19);
  EXPECT_EQ(S(out), "Germany");
  // Indexes count from 0, so 12 is past December and gives an empty string.
  intlMonthName(out, 12);
  EXPECT_EQ(S(out), "");
  EXPECT_EQ(intlMonthFromName(P("MARCH").data()), 2);
  // The whole name has to match. An unknown month gives 0, which is also the index of January,
  // while an unknown country gives -1.
  EXPECT_EQ(intlMonthFromName(P("Marchx").data()), 0);
  EXPECT_EQ(intlDayFromName(P("friday").data()), 5);
  EXPECT_EQ(intlCountryFromName(P("germany").data()), 19);
  EXPECT_EQ(intlCountryFromName(P("Atlantis").data()), -1);
  uint8_t digits, lz, dec, th;
  intlNumberChars(&digits, &lz, &dec, &th);
  EXPECT_EQ(std::vector<int>({digits, lz, dec, th}), std::vector<int>({2, 1, '.', ','}));
  uint8_t fmt, neg, cd, sym[8];
  intlCurrencyChars(&fmt, &neg, &cd, sym);
  // The symbol is a counted string: sym[0] is the length 1 and sym[1] the dollar sign.
  EXPECT_EQ(std::vector<int>({fmt, neg, cd, sym[0], sym[1]}), std::vector<int>({0, 0, 2, 1, '$'}));
}

TEST_F(IntlTest, CaseMapOfCodePage850AgreesWithCharacterNames) {
  ASSERT_EQ(intlInit(), 0);
  std::vector<uint8_t> f = readFile("fixtures/case850.bin");
  // The fixture holds one little-endian 16-bit value for each of the 256 bytes, so the size must
  // be right before the loop indexes it.
  ASSERT_EQ(f.size(), 512u);
  for (int b = 0; b < 256; ++b) {
    uint16_t want = static_cast<uint16_t>(f[2 * b] | f[2 * b + 1] << 8);
    uint8_t c = static_cast<uint8_t>(b);
    // 0xFFFF marks a byte for which the fixture gives no expectation.
    if (want == 0xFFFF) continue;
    EXPECT_EQ(intlCaseOf(c), want) << "byte " << b;
    EXPECT_EQ(intlFoldOf(c), want) << "byte " << b;
    // A byte that maps to another one must be a letter that is not upper case, and its target must
    // count as upper case.
    if (want != b) {
      EXPECT_TRUE(intlIsLetter(&c)) << b;
      EXPECT_TRUE(intlIsNotUpper(&c)) << b;
      uint8_t up = static_cast<uint8_t>(want);
      EXPECT_TRUE(intlIsUpper(&up)) << b;
    }
  }
  const uint8_t text[] = {'a', 0x82, 'Z', 0x99};  // a, e acute, Z, O diaeresis
  uint8_t out[4];
  // The capacity goes in and the number of bytes written comes back, so the four-byte text stops
  // after three.
  size_t cap = 3;
  EXPECT_EQ(intlMapCase(text, 4, out, &cap), kIntlCut);
  EXPECT_EQ(cap, 3u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>({'A', 0x90, 'Z'}));
}

// Each row sets exactly one of space, letter, digit and other; printable is independent of them.
// Tab and 0xFF are spaces that do not print, and 0x01 is an unprintable other.
TEST_F(IntlTest, CharacterClasses) {
  ASSERT_EQ(intlInit(), 0);
  struct Case {
    uint8_t c;
    bool space, letter, digit, other, printable;
  } cases[] = {{' ', 1, 0, 0, 0, 1},  {'\t', 1, 0, 0, 0, 0}, {'a', 0, 1, 0, 0, 1}, {0x81, 0, 1, 0, 0, 1},
               {'7', 0, 0, 1, 0, 1},  {'-', 0, 0, 0, 1, 1},  {0x01, 0, 0, 0, 1, 0}, {0xFF, 1, 0, 0, 0, 0},
               {0xC4, 0, 0, 0, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(intlIsSpace(&c.c), c.space) << int(c.c);
    EXPECT_EQ(intlIsLetter(&c.c), c.letter) << int(c.c);
    EXPECT_EQ(intlIsDigit(&c.c), c.digit) << int(c.c);
    EXPECT_EQ(intlIsOther(&c.c), c.other) << int(c.c);
    EXPECT_EQ(intlIsPrintable(&c.c), c.printable) << int(c.c);
  }
}

// A small table: 'a' folds to 'A' with equal weights; 'b' and 'B' fold
// apart; the double-byte lead 0x81 for the character counts.
void loadSmallTable() {
  // The table is two bytes followed by four blocks of 256, at offsets 2, 258, 514 and 770, which
  // makes 1026 bytes. The block at 258 holds the primary weights and the one at 514 the class
  // flags. The others start as identity maps, so characters differ unless changed below.
  std::vector<uint8_t>& t = gRes.items[{"CHAR", 1536}];
  t.assign(1026, 0);
  for (int b = 0; b < 256; ++b) {
    t[2 + b] = static_cast<uint8_t>(b);
    t[258 + b] = static_cast<uint8_t>(b);
    t[514 + b] = 3 | kIntlPrintable;
    t[770 + b] = static_cast<uint8_t>(b);
  }
  t[2 + 'a'] = 'A';
  t[770 + 'a'] = 'A';
  t[258 + 'a'] = 'A';
  t[258 + 'b'] = 'b';
  t[258 + 'B'] = 'b';   // same primary weight, different folds
  t[258 + 'c'] = 'C';   // c and C: folds differ, unfolded weights equal
  // The flag is added with an or so that the class bits set in the loop stay.
  t[514 + 0x81] |= kIntlLeadByte;
}

// Without flags only the weights count, so "abC" equals "ABC". Flag 2 breaks ties by fold, and b
// (98) then comes after B (66), which gives 1. Flag 1 alone leaves those ties equal.
TEST_F(IntlTest, ComparisonFlagsAndPrefix) {
  loadSmallTable();
  ASSERT_EQ(intlInit(), 0);
  struct Case {
    const char* a;
    const char* b;
    int flags;
    int want;
    bool prefix;
  } cases[] = {
      {"abc", "ABC", 0, 0, true},
      {"aBC", "ABC", 2, 0, true},   // a and A fold alike
      {"abC", "ABC", 2, 1, false},  // b folds apart from B
      {"abC", "ABC", 1, 0, true},   // ... but their weights are equal
      {"Cx", "cx", 1, 0, true},
      {"Cx", "cx", 2, -1, false},
      {"ab", "abc", 2, -1, true},
      {"abc", "ab", 2, 1, false},
      {"abd", "abc", 7, 1, false},
      {"", "", 7, 0, true},
      {"x", "", 0, 1, false},
      {"B", "a", 0, 1, false},      // primary difference first
  };
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value shows that intlCompare really writes the
    // prefix result.
    bool prefix = !c.prefix;
    int r = intlCompare(reinterpret_cast<const uint8_t*>(c.a), reinterpret_cast<const uint8_t*>(c.b),
                        std::strlen(c.a), std::strlen(c.b), c.flags, &prefix);
    EXPECT_EQ(r, c.want) << c.a << " / " << c.b << " flags " << c.flags;
    EXPECT_EQ(prefix, c.prefix) << c.a << " / " << c.b << " flags " << c.flags;
  }
  EXPECT_EQ(intlCompareAbs(P("abC").data(), P("ABC").data()), 0);
  EXPECT_EQ(intlEqualPExact(P("abC").data(), P("ABC").data()), 1);
  EXPECT_TRUE(intlIsPrefixP(P("aB").data(), P("ABx").data()));
  EXPECT_FALSE(intlIsPrefixP(P("ab").data(), P("ABx").data()));  // b and B fold apart
  // The order is in the high byte and the prefix answer in the low byte: -1 with a prefix is
  // 0xFF01, and 1 without one is 0x0100.
  EXPECT_EQ(intlComparePrefixP(P("ab").data(), P("abc").data(), true), 0xFF01);
  EXPECT_EQ(intlComparePrefixP(P("b").data(), P("a").data(), false), 0x0100);
  const uint8_t dbcs[] = {'x', 0x81, 'y', 'z', 0x81};
  EXPECT_EQ(intlCharCount(dbcs, 5), 3u);  // the last lead byte has no follower
  // A lead byte and its follower are stepped over together.
  EXPECT_EQ(intlNextChar(dbcs + 1), dbcs + 3);
}

TEST_F(IntlTest, ProductTableSortsAccentsWithTheirLetters) {
  ASSERT_EQ(intlInit(), 0);
  // e acute (0x82) sorts with e, before f; case and accents tie-break.
  EXPECT_EQ(intlCompareC("\x82t\x82", "ETE"), 1);   // accents differ under the fold
  // With the last argument false, equal weights are enough and accents do not count; with true,
  // even the case difference between Mail and MAIL does.
  EXPECT_EQ(intlCompareFlagsC("\x82t\x82", "ETE", false), 0);
  EXPECT_EQ(intlCompareC("\x82z", "f"), -1);
  EXPECT_EQ(intlCompareC("Mail", "MAIL"), 0);
  EXPECT_NE(intlCompareFlagsC("Mail", "MAIL", true), 0);
  // Digits compare character by character, not as numbers, so "10" comes before "9".
  EXPECT_EQ(intlCompareC("10", "9"), -1);
  EXPECT_EQ(intlCompareC(" z", "a"), -1);
}

}  // namespace

namespace {

// Short records and tables are read only as far as they go.
TEST_F(IntlTest, ShortRecordsAreReadSafely) {
  gRes.items[{"INTL", 1536}] = {','};
  gRes.items[{"INTL", 1537}] = {};
  gRes.items[{"HEXA", 1539}] = {'0'};
  gRes.items[{"NUM#", 1536}] = {0, 9};
  writeWinIni("[intl]\nsList=;\niDate=1\nsCurrency=EUR\nsLongDate=x\niLzero=1\n");
  // Unlike missing resources, these short ones do not make intlInit fail. The overrides that point
  // past the end of a record are dropped, so record 0 stays one byte long.
  ASSERT_EQ(intlInit(), 0);
  size_t size = 0;
  ASSERT_NE(intlFormatRecord(0, &size), nullptr);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(intlListSeparator(), ',');  // absent byte: the default
  uint8_t digits, lz, dec, th;
  intlNumberChars(&digits, &lz, &dec, &th);
  // The decimal separator is byte 0, the only one the shortened record still has.
  EXPECT_EQ(dec, ',');
  // An empty record is reported as null, just like an index that does not exist.
  EXPECT_EQ(intlFormatRecord(1, &size), nullptr);
  EXPECT_EQ(intlGetLanguage(), 0);
  EXPECT_EQ(intlZeroDigit(), '0');
}

}  // namespace
