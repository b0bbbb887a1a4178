// PStr tools, the formatter, message texts, cleaners, resource lists, word
// lists and bit sets.
#include "intl_test_util.h"
#include "log.h"
#include "lst.h"

namespace {

// A PStr is a length byte followed by up to 255 characters, so the buffers here have 256 bytes and
// the limits tested come from that single length byte.
TEST_F(IntlTest, PStrBasics) {
  std::string big(300, 'x');
  uint8_t p[256];
  // The source has 300 characters but the length byte can hold no more than 255, so the rest is
  // cut instead of the length wrapping round to 44.
  pstrFromC(big.c_str(), p);
  EXPECT_EQ(p[0], 255);
  char c[256];
  EXPECT_STREQ(pstrToC(P("abc").data(), c), "abc");
  // in place
  std::vector<uint8_t> q = P("hello");
  // Both conversions are given one buffer as source and target. To C the text moves down one byte
  // over the length, and back to a PStr it moves up one byte, so each copy must cope with overlap.
  pstrToC(q.data(), reinterpret_cast<char*>(q.data()));
  EXPECT_STREQ(reinterpret_cast<char*>(q.data()), "hello");
  pstrFromC(reinterpret_cast<char*>(q.data()), q.data());
  EXPECT_EQ(S(q.data()), "hello");
  // The returned size counts the length byte: 3 characters and 1 make 4.
  EXPECT_EQ(pstrCopy(P("abc").data(), p), 4u);

  // The limit max applies to the whole resulting text, not to the part added, and left is 1 when
  // some of src did not fit. With 250 characters present and a limit of 255, five of the ten
  // digits are taken. A target already longer than max, "abcd" with 3, is not shortened.
  struct Case {
    std::string dst, src;
    size_t max;
    std::string want;
    int left;
  } cases[] = {{"ab", "cd", 255, "abcd", 0}, {"ab", "cde", 4, "abcd", 1}, {"abcd", "x", 3, "abcd", 1},
               {std::string(250, 'a'), "0123456789", 255, std::string(250, 'a') + "01234", 1}};
  for (const Case& k : cases) {
    std::vector<uint8_t> d = P(k.dst);
    EXPECT_EQ(pstrAppendMax(d.data(), P(k.src).data(), k.max), k.left);
    EXPECT_EQ(S(d.data()), k.want);
  }
  std::vector<uint8_t> d = P("ab");
  pstrPad(d.data(), '.', 5);
  EXPECT_EQ(S(d.data()), "ab...");
  // Padding only lengthens: a width of 3 leaves the five characters alone, and a width of 999 is
  // held to 255.
  pstrPad(d.data(), '-', 3);
  EXPECT_EQ(S(d.data()), "ab...");
  pstrPad(d.data(), '-', 999);
  EXPECT_EQ(d[0], 255);
  // Two PStrs packed in a block, each starting at an even offset. The first takes 3 bytes, so the
  // next starts at 4 after a filler byte. The second takes 2 bytes and ends at 6, which is even
  // already and needs no filler.
  uint8_t block[8] = {2, 'a', 'b', 0, 1, 'x', 0, 0};
  EXPECT_EQ(pstrSkip(block, block), block + 4);
  EXPECT_EQ(pstrSkip(block, block + 4), block + 6);
}

TEST_F(IntlTest, NumberText) {
  // Blanks around the number are accepted, blanks within it are not. INT32_MIN must be read
  // although its digits without the sign exceed INT32_MAX, and a number too large is told apart
  // from text that is no number.
  struct Case {
    std::string text;
    StatusCode st;
    int32_t value;
  } cases[] = {{"12", 0, 12},           {"  12  ", 0, 12},     {"-2147483648", 0, INT32_MIN},
               {"2147483647", 0, INT32_MAX}, {"2147483648", kIntlOverflow, 0}, {"99999999999", kIntlOverflow, 0},
               {"12x", kIntlNotNumber, 0}, {"", kIntlNotNumber, 0}, {"  ", kIntlNotNumber, 0},
               {"-", kIntlNotNumber, 0},  {"+7", 0, 7},           {"1 2", kIntlNotNumber, 0}};
  for (const Case& c : cases) {
    // The value is compared only after success, so what a failed call leaves in v is not fixed by
    // this test.
    int32_t v = -99;
    EXPECT_EQ(intlStrToLong(P(c.text).data(), &v), c.st) << c.text;
    if (c.st == 0) { EXPECT_EQ(v, c.value) << c.text; }
  }
  uint8_t out[256];
  // INT32_MIN is in the list because its negation does not fit in an int32_t, so a plain sign
  // change before taking the digits would go wrong.
  for (int32_t v : {0, -12, INT32_MIN, INT32_MAX}) {
    pstrFromLong(v, out);
    EXPECT_EQ(S(out), std::to_string(v));
  }
}

TEST_F(IntlTest, TemplateFormatter) {
  ASSERT_EQ(intlInit(), 0);
  uint8_t x[] = {1, 'x'}, y[] = {1, 'y'};
  int32_t minus12 = -12, big = 123456;
  const char* cs = "zed";
  // The arguments carry no type; the template alone decides how a pointer is read: ^n as a PStr,
  // #n as an int32_t, ^sn as a C string. Numbers count from 0 and may have two digits, so ^10 is
  // the eleventh argument, y. A code that is incomplete, unknown or numbered past the last
  // argument is copied as it stands.
  struct Case {
    std::string tmpl;
    std::vector<const void*> args;
    std::string want;
  } cases[] = {
      {"^1 before ^0", {x, y}, "y before x"},
      {"#0", {&minus12}, "-12"},
      {"end ^", {x}, "end ^"},
      {"end #", {x}, "end #"},
      {"^s0!", {cs}, "zed!"},
      {"^0^0^0", {x}, "xxx"},
      {"^q #q", {x}, "^q #q"},
      {"^2 missing", {x, y}, "^2 missing"},        // no third argument
      {"#5", {}, "#5"},
      {"^10|#11", {x, x, x, x, x, x, x, x, x, x, y, &big}, "y|123456"},
      {"^s", {cs}, "^s"},
  };
  for (const Case& c : cases) {
    uint8_t out[256];
    // The argument count goes along with the pointers because it is what lets "^2 missing" with
    // two arguments stay as text instead of reading beyond the array.
    pstrFormat(out, P(c.tmpl).data(), c.args.data(), c.args.size());
    EXPECT_EQ(S(out), c.want) << c.tmpl;
  }
  std::string long200(200, 'a');
  std::vector<uint8_t> la = P(long200);
  uint8_t out[256];
  // Twice 200 characters would make 400, so the result must stop at 255.
  pstrFormat(out, P("^0^0").data(), {la.data()});
  EXPECT_EQ(out[0], 255);
}

// The three entries of STR# 514 are the texts of codes 1088, 1089 and 1090. Codes 1023 and 1100
// have no text here and give an empty string.
TEST_F(IntlTest, MessageTextsTakeOnlyIntegerConversions) {
  // Texts the message compiler would refuse are written as their list.
  loadSources({"message 1024 \"first\"\n"
               "message 1087 \"code %d here\"\n"
               "resource \"STR#\" 514 { \"%s and %n and %d\" \"%5ld|%-4x|%04u|%%|%d\" \"%08lX %c\" }\n"},
              true);
  ASSERT_EQ(intlInit(), 0);
  // One pending number serves one conversion. For code 1089 the first, %5ld, takes 255 and pads it
  // to five places; the later conversions stay as written, while %% still becomes a single percent
  // sign. String and %n conversions are passed over, so no text can make the formatter follow a
  // pointer that was not given.
  struct Case {
    StatusCode code;
    int32_t sub;
    std::string want;
  } cases[] = {
      {1024, 0, "first"},
      {1087, 0, "code %d here"},        // no pending argument: the text as it stands
      {1087, 42, "code 42 here"},
      {1087, -7, "code -7 here"},
      {1088, 5, "%s and %n and 5"},     // only the integer conversion takes it
      {1089, 255, "  255|%-4x|%04u|%|%d"},
      {1090, 0xBEEF, "0000BEEF %c"},
      {1023, 5, ""},
      {1100, 5, ""},
  };
  for (const Case& c : cases) {
    // The sub code is the pending argument, and 0 means that there is none. It must be set afresh
    // for each case because fetching a text clears it, even when the code has no text.
    shlSetSubCode(c.sub);
    uint8_t out[256];
    intlMessageText(c.code, out);
    EXPECT_EQ(S(out), c.want) << c.code;
    EXPECT_EQ(shlSubCode(), 0);
  }
}

TEST_F(IntlTest, SqueezeAndNormalize) {
  ASSERT_EQ(intlInit(), 0);
  struct Sq {
    std::string in, want;
  } sq[] = {{"  a   b  ", "a b"}, {"", ""}, {"   ", ""}, {"a\t\tb", "a b"}, {"abc", "abc"}};
  for (const Sq& c : sq) {
    std::vector<uint8_t> p = P(c.in);
    // Source and target are the same buffer, which works because squeezing never makes the text
    // longer.
    intlSqueezeSpacesP(p.data(), p.data());
    EXPECT_EQ(S(p.data()), c.want) << c.in;
  }
  // A dropped control character leaves one blank, but none at the start or after a blank already
  // written: CR LF gives one blank, and \x01 between two real blanks adds nothing. Real blanks are
  // not squeezed here, unlike above. The capacity counts only with kIntlBounded, so the other
  // cases can pass 0.
  struct Nm {
    std::string in;
    uint16_t flags;
    size_t capacity;
    std::string want;
    int stopped;
  } nm[] = {
      {"a\tb\r\nc", 0, 0, "a b c", 0},
      {"a\tb\r\nc", kIntlStopAtLine, 0, "a b", 0},
      {"a\tb\r\nc", kIntlKeepTab | kIntlKeepLf, 0, "a\tb \nc", 0},  // the dropped CR leaves a blank
      {"a\tb\r\nc", kIntlKeepCr | kIntlKeepLf, 0, "a b\r\nc", 0},
      {"\x01\x02" "ab", 0, 0, "ab", 0},
      {"a \x01 b", 0, 0, "a  b", 0},
      {"a\x01\x02" "b", kIntlKeepControls, 0, "a\x01\x02" "b", 0},
      {"a\x7f" "b", 0, 0, "a b", 0},
      {"abcdef", kIntlBounded, 4, "abcd", 1},
      {"ab\x01" "cd", kIntlBounded, 3, "ab ", 1},
  };
  for (const Nm& c : nm) {
    uint8_t out[64];
    // This variable goes in as the capacity and comes back as the length written. The output has
    // neither a length byte nor a terminator, so the text can be read only through it.
    size_t count = c.capacity;
    int r = intlNormalizeSpace(&count, out, c.flags, c.in.size(), reinterpret_cast<const uint8_t*>(c.in.data()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), c.want) << c.in;
    EXPECT_EQ(r, c.stopped) << c.in;
  }
}

TEST_F(IntlTest, ResourceListsAndBooleans) {
  loadSources({"resource \"CST#\" 2000 { \"one\" \"two\" \"three\" }\n"
               "resource \"STR#\" 2001 { \"Alpha\" \"Beta\" }\n"},
              true);
  ASSERT_EQ(intlInit(), 0);
  uint8_t out[256];
  // Entries are numbered from 1. Index 0, an index past the end and a missing list all give an
  // empty string, with no error to check.
  intlGetIndString(out, 2001, 2);
  EXPECT_EQ(S(out), "Beta");
  intlGetIndString(out, 2001, 3);
  EXPECT_EQ(S(out), "");
  intlGetIndString(out, 2001, 0);
  EXPECT_EQ(S(out), "");
  intlGetIndString(out, 2999, 1);
  EXPECT_EQ(S(out), "");
  char c[8];
  intlGetIndCString(c, sizeof c, 2000, 3);
  EXPECT_STREQ(c, "three");
  // For C string lists index 0 gives the first entry, the same as index 1, whereas the PStr list
  // above answers 0 with an empty string.
  intlGetIndCString(c, sizeof c, 2000, 0);
  EXPECT_STREQ(c, "one");
  intlGetIndCString(c, sizeof c, 2000, 4);
  EXPECT_STREQ(c, "");
  // The size includes the terminator, so 3 leaves room for "th" only.
  intlGetIndCString(c, 3, 2000, 3);
  EXPECT_STREQ(c, "th");
  // The search ignores case, compares whole entries and returns a position from 1, so 0 can mean
  // not found.
  EXPECT_EQ(intlFindIndString(P("beta").data(), 2001), 2);
  EXPECT_EQ(intlFindIndString(P("gamma").data(), 2001), 0);
  EXPECT_EQ(intlFindIndCString("TWO", 2000), 2);
  EXPECT_EQ(intlFindIndCString("tw", 2000), 0);
  EXPECT_EQ(intlNumberOf(1537, 3), 2u);
  EXPECT_EQ(intlNumberOf(1537, 99), 0u);
  // A damaged list (an entry running past the end) reads as empty.
  const uint8_t damaged[] = {0, 2, 3, 'a', 'b', 'c', 9, 'x'};
  // The first two bytes are the count, high byte first. Entry 1 is "abc"; entry 2 claims 9 bytes
  // where one is left. Damage spoils only what lies at or after it, so entry 1 can still be read,
  // and a search ends with 0 when it gets there.
  intlIndStringFromBlock(out, damaged, sizeof damaged, 2);
  EXPECT_EQ(S(out), "");
  intlIndStringFromBlock(out, damaged, sizeof damaged, 1);
  EXPECT_EQ(S(out), "abc");
  EXPECT_EQ(intlFindIndStringBlock(P("x").data(), damaged, sizeof damaged), 0);

  // Single letters and whole words are accepted in either case, but not other beginnings of a
  // word: "t" and "TRUE" pass, "tr" does not.
  struct B {
    std::string text;
    StatusCode st;
    uint8_t value;
  } bools[] = {{"yes", 0, 1}, {"No", 0, 0}, {"t", 0, 1}, {"f", 0, 0}, {"TRUE", 0, 1}, {"tr", kStatusNotFound, 0},
               {"on", 0, 1},  {"maybe", kStatusNotFound, 0}, {"1", 0, 1}};
  for (const B& b : bools) {
    uint8_t v = 9;
    EXPECT_EQ(intlBooleanFromText(P(b.text).data(), &v), b.st) << b.text;
    if (b.st == 0) { EXPECT_EQ(v, b.value) << b.text; }
  }
  intlBooleanToText(true, out);
  EXPECT_EQ(S(out), "TRUE");
}

TEST_F(IntlTest, SplitAndJoinWords) {
  ASSERT_EQ(intlInit(), 0);
  // Wraps the split so a case can be written with C strings. A null sep is handed on as null and
  // selects the default separator, a comma; the words come back as PStrs, hence S.
  auto split = [](const std::string& text, const char* sep, StatusCode* st) {
    std::vector<std::vector<uint8_t>> words;
    std::vector<uint8_t> s = sep ? P(sep) : std::vector<uint8_t>();
    *st = intlSplitWords(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sep ? s.data() : nullptr, &words);
    std::vector<std::string> out;
    for (auto& w : words) out.push_back(S(w.data()));
    return out;
  };
  // Blanks around a word are trimmed and empty words are dropped, so "red; ;blue" has two. A word
  // over 255 characters is cut and reported by kIntlCut, but splitting goes on after it: "b" is
  // still delivered.
  struct Sp {
    std::string text;
    const char* sep;
    std::vector<std::string> want;
    StatusCode st;
  } sp[] = {
      {"red; ;blue", ";", {"red", "blue"}, 0},
      {"a, b ,c", nullptr, {"a", "b", "c"}, 0},
      {"", nullptr, {}, 0},
      {"x::y:z", "::", {"x", "y", "z"}, 0},  // a second byte counts only after a lead byte
      {std::string(300, 'q') + ",b", nullptr, {std::string(255, 'q'), "b"}, kIntlCut},
  };
  for (const Sp& c : sp) {
    // Starts at a value no case expects, so a status that was never stored shows up.
    StatusCode st = 99;
    EXPECT_EQ(split(c.text, c.sep, &st), c.want) << c.text;
    EXPECT_EQ(st, c.st) << c.text;
  }
  // Words are joined whole or not at all. "a,bb" has 4 characters and ",ccc" would bring it to 8,
  // so limits of 5 and 7 both stop after "bb" and leave no trailing separator.
  struct Jn {
    std::vector<std::string> words;
    size_t max;
    std::string want;
    StatusCode st;
  } jn[] = {
      {{"a", "bb", "ccc"}, 5, "a,bb", kIntlCut},
      {{"a", "bb", "ccc"}, 8, "a,bb,ccc", 0},
      {{"a", "bb", "ccc"}, 7, "a,bb", kIntlCut},
      {{}, 0, "", 0},
      {{"abc"}, 2, "", kIntlCut},
  };
  for (const Jn& c : jn) {
    std::vector<std::vector<uint8_t>> words;
    // The words to join are plain bytes without a length byte, unlike those the split returns.
    for (auto& w : c.words) words.emplace_back(w.begin(), w.end());
    std::vector<uint8_t> out;
    uint8_t sep[] = {1, ','};
    EXPECT_EQ(intlJoinWords(words, c.max, sep, &out), c.st);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
  }
}

TEST_F(IntlTest, SplitAndJoinThroughHandlesAndLists) {
  if (memInit() != 0) GTEST_SKIP() << "the memory manager is not in the tree yet";
  ASSERT_EQ(intlInit(), 0);
  const char text[] = "red; ;blue";
  MemHandle h = nullptr;
  // The size leaves out the terminating NUL, which would otherwise become part of the last word.
  ASSERT_EQ(memPtrToHand(text, &h, sizeof text - 1), 0);
  ListHandle list = nullptr;
  uint8_t semi[] = {1, ';'};
  ASSERT_EQ(intlSplitListSep(h, &list, semi), 0);
  uint16_t count = 0;
  ASSERT_EQ(lstCount(list, &count), 0);
  EXPECT_EQ(count, 2);
  MemHandle joined = nullptr;
  EXPECT_EQ(intlJoinList(list, &joined, 100), 0);
  ASSERT_NE(joined, nullptr);
  // "red,blue" is 8 bytes: the handle holds the bare text, without length byte or terminator.
  EXPECT_EQ(memGetHandleSizeLong(joined), 8);
  // The source handle, the list and the joined text are three separate blocks, and the caller
  // disposes of each.
  memDisposeHandle(joined);
  memDisposeHandle(list);
  memDisposeHandle(h);
}

TEST(IntlBits, SetsAndSearches) {
  uint8_t set[4];
  bitClearAll(set, 27);
  for (int k : {0, 3, 8, 26}) bitSet(set, k);
  EXPECT_EQ(bitFindSet(set, 27, 0), 0);
  // The search includes the starting bit and stops before the bit count in the second argument.
  // From 9 it finds 26 among 27 bits, but among 26 bits that one is out of range and the answer is
  // -1.
  EXPECT_EQ(bitFindSet(set, 27, 1), 3);
  EXPECT_EQ(bitFindSet(set, 27, 9), 26);
  EXPECT_EQ(bitFindSet(set, 26, 9), -1);
  EXPECT_EQ(bitFindClear(set, 27, 0), 1);
  EXPECT_EQ(bitFindClear(set, 27, 8), 9);
  uint8_t full[1] = {0xFF};
  EXPECT_EQ(bitFindClear(full, 8, 0), -1);
}

}  // namespace

namespace {

// With 0x81 a double-byte lead byte, its follower is never a separator, and
// a two-byte separator is a lead byte and its follower.
TEST_F(IntlTest, SplittingKeepsDoubleByteCharactersWhole) {
  // The flags start at offset 514, one per character code. The flag is set before intlInit so that
  // it is in place whenever the module reads the resource.
  gRes.items[{"CHAR", 1536}][514 + 0x81] |= kIntlLeadByte;
  ASSERT_EQ(intlInit(), 0);
  // The last case ends in a lead byte without a follower: it is kept as a word of its own, and
  // nothing past the end may be read to complete it.
  struct Case {
    std::string text;
    std::vector<uint8_t> sep;
    std::vector<std::string> want;
  } cases[] = {
      {"a\x81;b;c", {1, ';'}, {"a\x81;b", "c"}},
      {"a\x81xb\x81yc", {2, 0x81, 'x'}, {"a", "b\x81yc"}},
      {"a;\x81", {1, ';'}, {"a", "\x81"}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> words;
    EXPECT_EQ(intlSplitWords(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), c.sep.data(), &words),
              0);
    std::vector<std::string> got;
    for (auto& w : words) got.push_back(S(w.data()));
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A pair is counted once and never cut in half by the cleaner's capacity.
  const uint8_t text[] = {'a', 0x81, ' ', 'b'};
  uint8_t out[4];
  // With room for 2, 'a' takes one place and the pair 0x81 0x20 needs two, so the cleaner stops at
  // 1. The 0x20 is half of a character here, not a blank.
  size_t count = 2;
  EXPECT_EQ(intlNormalizeSpace(&count, out, kIntlBounded, 4, text), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(intlCharCount(text, 4), 3u);
}

}  // namespace

namespace {

TEST_F(IntlTest, PStrsInHandles) {
  if (memInit() != 0) GTEST_SKIP() << "the memory manager is not in the tree yet";
  MemHandle h = memNewHandle(10);
  ASSERT_NE(h, nullptr);
  // Setting the text resizes the handle from 10 bytes to the 6 needed, length byte included.
  // Below, pstrTextToHandle makes a new handle and stores the characters alone, hence 3.
  ASSERT_EQ(pstrSetHandle(h, P("hello").data()), 0);
  EXPECT_EQ(memGetHandleSizeLong(h), 6);
  uint8_t out[256];
  ASSERT_EQ(pstrFromHandle(h, out), 0);
  EXPECT_EQ(S(out), "hello");
  MemHandle t = nullptr;
  ASSERT_EQ(pstrTextToHandle(P("abc").data(), &t), 0);
  EXPECT_EQ(memGetHandleSizeLong(t), 3);
  // A split whose word was cut still hands back its list.
  std::string text(300, 'w');
  MemHandle th = nullptr;
  ASSERT_EQ(memPtrToHand(text.data(), &th, static_cast<int16_t>(text.size())), 0);
  ListHandle list = nullptr;
  // kIntlCut is a warning rather than a failure: the list exists, holds the shortened word and
  // must be disposed of by the caller.
  EXPECT_EQ(intlSplitList(th, &list), kIntlCut);
  ASSERT_NE(list, nullptr);
  uint16_t count = 0;
  lstCount(list, &count);
  EXPECT_EQ(count, 1);
  memDisposeHandle(list);
  memDisposeHandle(th);
  memDisposeHandle(t);
  memDisposeHandle(h);
}

}  // namespace
