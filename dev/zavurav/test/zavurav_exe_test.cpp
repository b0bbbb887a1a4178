// Tables appended behind a program image.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zavurav.h"

namespace {

// Exercises the search for text tables appended behind a DOS program image, both by path through
// zavuravLoadFromExe and on an open stream through zavuravFindTable. The fixture class routes
// reports into this shared list, so a test can check the returned table, the count and the
// reported texts together. The damage cases alter a copy of one good program file in memory and
// write it to a temporary file before searching it. The list must be emptied before each check
// that counts reports.
std::vector<std::string> gReports;
// The push builds a std::string from the text, so the list stays valid after the reporter's buffer
// is gone.
void record(const char* text) { gReports.push_back(text); }

class ZavuravExe : public ::testing::Test {
 protected:
  void SetUp() override {
    gReports.clear();
    zavuravSetReportHook(record);
  }
  // Hook and path outlive a test, so both go back to their defaults here; a later test may rely on
  // the running program's own path.
  void TearDown() override {
    zavuravSetReportHook(nullptr);
    zavuravSetProgramPath(nullptr);
  }
};

TEST_F(ZavuravExe, FindsEachAppendedTable) {
  zavuravSetProgramPath("fixtures/appended.exe");
  uint16_t count = 0;
  const char* const* help = zavuravLoadFromExe("HELP", &count);
  ASSERT_NE(help, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(help[0], "usage");
  EXPECT_STREQ(help[1], "");
  EXPECT_STREQ(help[2], "end");
  const char* const* last = zavuravLoadFromExe("OMAILUTL", &count);
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(last[0], "one");
  // The count still holds 1 from the previous load, so the zero below shows that a failed search
  // clears it.
  EXPECT_EQ(zavuravLoadFromExe("NONE", &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(gReports.empty());
}

TEST_F(ZavuravExe, MissingProgramFileIsReported) {
  zavuravSetProgramPath("fixtures/no-such.exe");
  uint16_t count = 5;
  EXPECT_EQ(zavuravLoadFromExe("HELP", &count), nullptr);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0], "Unable to open file 'fixtures/no-such.exe'\n");
}

TEST_F(ZavuravExe, TheRunningProgramHasNoTables) {
  // Our program files are not DOS images: nothing is found, as with a
  // program that has no tables appended.
  uint16_t count = 5;
  EXPECT_EQ(zavuravLoadFromExe("HELP", &count), nullptr);
  EXPECT_EQ(count, 0);
}

// Returns the whole file, or an empty vector when it cannot be opened. Each call reads afresh, so
// damage done by one case does not reach the next.
std::vector<uint8_t> fixture() {
  std::FILE* f = std::fopen("fixtures/appended.exe", "rb");
  std::vector<uint8_t> b;
  if (!f) return b;
  // An int keeps EOF distinct from the byte 0xFF.
  int c;
  while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return b;
}

// The make member is a plain function pointer, so the lambdas in the case list cannot capture
// anything.
struct BadCase {
  const char* what;
  std::vector<uint8_t> (*make)(std::vector<uint8_t>);
  const char* name;
  const char* report;  // expected report, or "" for none
};

TEST_F(ZavuravExe, BadFilesGiveNullAndTheirInternalError) {
  const BadCase cases[] = {
      {"not a DOS image", [](std::vector<uint8_t> b) { b[0] = 'X'; return b; }, "HELP",
       "Internal error 11"},
      {"ZM is a DOS image too", [](std::vector<uint8_t> b) { b[0] = 'Z'; b[1] = 'M'; return b; },
       "HELP", ""},
      {"empty image", [](std::vector<uint8_t> b) { b[2] = b[3] = b[4] = b[5] = 0; return b; },
       "HELP", "Internal error 12"},
      {"image larger than the file", [](std::vector<uint8_t> b) { b[4] = 50; return b; }, "HELP",
       "Internal error 13"},
      {"image exactly the file", [](std::vector<uint8_t> b) { b.resize(612); return b; }, "HELP", ""},
      {"name too long", [](std::vector<uint8_t> b) { return b; }, "TOOLONGNAME", "Internal error 15"},
      {"distance past the image",
       [](std::vector<uint8_t> b) {
         // An 8-byte debug trailer ends the file, with the block's 8-byte trailer before it; the
         // distance is that trailer's second half and so starts 12 bytes from the end.
         b[b.size() - 12] = 0xFF;  // last block's distance
         b[b.size() - 11] = 0xFF;
         return b;
       },
       "OMAILUTL", ""},
      {"table size above 65520",
       [](std::vector<uint8_t> b) {
         // HELP block is the first one, at 612: its size field.
         b[612 + 4] = 0xF1; b[612 + 5] = 0xFF;
         return b;
       },
       "HELP", "Internal error 14"},
      {"text offset outside the table",
       [](std::vector<uint8_t> b) {
         // The block header takes 16 bytes and the count 2, so the first offset starts at byte
         // 630. Its low byte 0xF0 makes the offset at least 240.
         b[612 + 16 + 2] = 0xF0;  // first offset of HELP
         return b;
       },
       "HELP", "Internal error 16"},
  };
  for (const BadCase& c : cases) {
    gReports.clear();
    std::vector<uint8_t> bytes = c.make(fixture());
    ASSERT_GE(bytes.size(), 612u);
    // The stream is handed over positioned behind the written bytes, so the search must seek
    // before it reads.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    uint16_t count = 9;
    const char* const* t = zavuravFindTable(f, c.name, &count);
    std::fclose(f);
    // This case has the same empty report as some failing ones, so it is told apart by its label;
    // the two texts must stay identical.
    if (std::string(c.what) == "ZM is a DOS image too") {
      EXPECT_NE(t, nullptr) << c.what;
      continue;
    }
    EXPECT_EQ(t, nullptr) << c.what;
    EXPECT_EQ(count, 0) << c.what;
    if (*c.report) {
      ASSERT_EQ(gReports.size(), 1u) << c.what;
      EXPECT_EQ(gReports[0], c.report) << c.what;
    } else {
      // The streamed gReports[0] is evaluated only if the check fails, when the list has an
      // element.
      EXPECT_TRUE(gReports.empty()) << c.what << ": " << gReports[0];
    }
  }
}

}  // namespace
