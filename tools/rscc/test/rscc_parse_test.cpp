// Resource sources: what each body form stores, and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rscc.h"

namespace {

// One source text and the exact bytes its single resource must hold.
struct BodyCase {
  const char* source;
  std::vector<uint8_t> data;
};

TEST(RsccParse, BodiesStoreTheirBytes) {
  // Lists start with a two-byte count, and an explicit number such as 3: leaves empty entries
  // before it. In "HEXA" bodies u16 0x102 stores 1, 2 while le16 stores 2, 1. text adds nothing to
  // its bytes, cstr adds a NUL, pstr puts the length in front, and fill 2 9 gives two bytes of 9.
  const BodyCase cases[] = {
      {R"(resource "STR#" 1 { "a" "bc" })", {0, 2, 1, 'a', 2, 'b', 'c'}},
      {R"(resource "STR#" 1 { 3: "c" })", {0, 3, 0, 0, 1, 'c'}},
      {R"(resource "CST#" 1 { "\x01X" "" })", {0, 2, 1, 'X', 0, 0}},
      {R"(resource "NUM#" 1 { 1 2: 0x01020304 })", {0, 2, 0, 0, 0, 1, 1, 2, 3, 4}},
      {R"(resource "NUM#" 1 { -1 })", {0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
      {R"(resource "STR " 1 { "x\ty" + "\"" })", {4, 'x', '\t', 'y', '"'}},
      {R"(resource "HEXA" 1 { u8 1 255 i8 -1 u16 0x102 i16 -2 u32 7 })",
       {1, 255, 255, 1, 2, 0xFF, 0xFE, 0, 0, 0, 7}},
      {R"(resource "HEXA" 1 { le16 0x102 le32 0x01020304 i32 -1 })",
       {2, 1, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
      {R"(resource "HEXA" 1 { hex 00ff 1A b2 text "ab" cstr "c" pstr "de" fill 2 9 })",
       {0, 0xFF, 0x1A, 0xB2, 'a', 'b', 'c', 0, 2, 'd', 'e', 9, 9}},
      {"resource \"HEXA\" 1 { # a comment \"with quotes\"\n u8 'A' }", {65}},
      {R"(resource "HEXA" 1 { text "\\\n\r\0" })", {'\\', '\n', '\r', 0}},
  };
  for (const BodyCase& c : cases) {
    // A fresh source per case, since the cases reuse the same keys and exactly one resource is
    // expected in each.
    RsccSource s;
    std::vector<std::string> errors;
    ASSERT_TRUE(rsccParse(c.source, "t.rsrc", s, errors)) << c.source << ": " << errors[0];
    ASSERT_EQ(s.resources.size(), 1u) << c.source;
    EXPECT_EQ(s.resources[0].data, c.data) << c.source;
  }
}

TEST(RsccParse, MessageFormats) {
  // At most one numeric conversion is allowed, with flags, width and l accepted. %% is a plain
  // percent sign and does not count, so "%lu%%" passes.
  const char* good[] = {"plain", "code %d", "code %ld", "%lu%%", "%08lX", "100%% sure"};
  for (const char* t : good) {
    RsccSource s;
    std::vector<std::string> errors;
    // 1024 is the lowest message code the parser takes; 1023 is among the refused sources below.
    EXPECT_TRUE(rsccParse(std::string("message 1024 \"") + t + "\"", "t.rsrc", s, errors)) << t;
  }
}

TEST(RsccParse, AttributesAndTables) {
  RsccSource s;
  std::vector<std::string> errors;
  ASSERT_TRUE(rsccParse("resource \"HEXA\" -5 preload flags 0x41 { u8 1 }\n"
                        "table \"INITMSG\" { \"a\" 3: \"d\" }\n"
                        "message 1100 \"m\"\n",
                        "t.rsrc", s, errors));
  ASSERT_EQ(s.resources.size(), 1u);
  // Ids are signed, so a negative one is kept as written.
  EXPECT_EQ(s.resources[0].id, -5);
  EXPECT_TRUE(s.resources[0].preload);
  // The preload mark is kept in its own field and does not show in the flags.
  EXPECT_EQ(s.resources[0].flags, 0x41);
  ASSERT_EQ(s.tables.size(), 1u);
  // Table entries count from 0, unlike resource lists, which count from 1: 3: "d" is the fourth
  // text, and the two skipped ones are empty.
  EXPECT_EQ(s.tables[0].texts, (std::vector<std::string>{"a", "", "", "d"}));
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].code, 1100);
  EXPECT_EQ(s.messages[0].place.line, 3);
}

struct BadCase {
  const char* source;
  const char* error;  // expected in the first error line
};

TEST(RsccParse, BadSourcesAreRefusedWithTheirLine) {
  const BadCase cases[] = {
      {"resource \"STR\" 1 { }", "t.rsrc:1: a resource type has exactly four characters"},
      {"resource \"HEXA\" 40000 { }", "t.rsrc:1: resource id 40000 out of range"},
      {"\nresource \"HEXA\" 1 { u8 300 }", "t.rsrc:2: u8 300 out of range"},
      {"resource \"HEXA\" 1 { u16 -1 }", "u16 -1 out of range"},
      {"resource \"HEXA\" 1 { hex 123 }", "even number of hex digits"},
      {"resource \"HEXA\" 1 { bogus 1 }", "unknown field 'bogus'"},
      {"resource \"HEXA\" 1 flags 4 { }", "preload mark"},
      {"resource \"STR#\" 1 { 2: \"a\" 1: \"b\" }", "entry number 1 must be 3 or more"},
      {"resource \"STR#\" 1 { \"a\"", "list not closed"},
      {"resource \"CST#\" 1 { \"a\\0b\" }", "NUL byte"},
      {"resource \"STR \" 1 { \"caf\xC3\xA9\" }", "write it as \\xHH"},
      {"resource \"STR \" 1 { \"open }", "text not closed"},
      {"resource \"STR \" 1 { \"\\q\" }", "unknown escape \\q"},
      {"resource \"STR \" 1 { \"\\x4\" }", "exactly two hex digits"},
      {"message 1023 \"low\"", "message code 1023 out of range"},
      {"message 1024 \"%s\"", "at most one numeric conversion"},
      {"message 1024 \"%d and %d\"", "at most one numeric conversion"},
      {"message 1024 \"100%\"", "at most one numeric conversion"},
      {"table \"TOOLONGNAME\" { }", "1 to 8 characters"},
      {"tabel \"X\" { }", "unknown statement 'tabel'"},
      {"table \"T\" { 3: \"export: directory \"%s\" does not exist\" }",
       "t.rsrc:1: a text ends right before '%': write a double quote inside a text as \\\""},
      {"table \"T\" {\n \"say \"\" now\" }", "t.rsrc:2: a text ends right before '\"'"},
      {"table \"T\" { \"a \"-u\" b\" }", "a text ends right before '-'"},
  };
  for (const BadCase& c : cases) {
    RsccSource s;
    std::vector<std::string> errors;
    EXPECT_FALSE(rsccParse(c.source, "t.rsrc", s, errors)) << c.source;
    // Stops here when no line was given, since errors[0] is read next.
    ASSERT_FALSE(errors.empty()) << c.source;
    // Only the first line is compared, and only in part, so further errors from the same source do
    // not matter.
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << c.source << " gave " << errors[0];
  }
  // A long "STR#" entry is refused rather than cut.
  RsccSource s;
  std::vector<std::string> errors;
  // One more than 255, the largest length that fits in the single length byte of a "STR#" entry.
  std::string longText(256, 'x');
  EXPECT_FALSE(rsccParse("resource \"STR#\" 1 { \"" + longText + "\" }", "t.rsrc", s, errors));
}

}  // namespace
