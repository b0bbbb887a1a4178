// The resource file the compiler lays out, against a fixture built from the
// byte layout alone, and the checks across fragments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rscc.h"

namespace {

// A missing file gives an empty vector, not an error, so callers must check the size themselves.
// The {} is the end-of-stream iterator.
std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(RsccLayout, MatchesTheIndependentFixture) {
  RsccSource s;
  std::vector<std::string> errors;
  // The path is relative, so the test has to run in the directory that holds fixtures. errors[0]
  // is read only when the assertion fails, when there should be a line to show.
  ASSERT_TRUE(rsccParseFile("fixtures/layout.rsrc", s, errors)) << errors[0];
  ASSERT_TRUE(rsccResolve(s, errors)) << errors[0];
  std::vector<uint8_t> out;
  ASSERT_TRUE(rsccBuildResourceFile(s, out, errors)) << errors[0];
  std::vector<uint8_t> expected = readAll("fixtures/layout.rsc");
  // Tells a fixture that could not be read from a real difference in the bytes.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(out, expected);
}

TEST(RsccLayout, DuplicatesNameBothPlaces) {
  struct Case {
    const char* a;
    const char* b;
    const char* error;
  };
  const Case cases[] = {
      {"resource \"HEXA\" 1 { u8 1 }", "\n\nresource \"HEXA\" 1 { u8 2 }",
       "b.rsrc:3: resource \"HEXA\" 1 already defined at a.rsrc:1"},
      {"message 1030 \"x\"", "message 1030 \"y\"", "b.rsrc:1: message 1030 already defined at a.rsrc:1"},
      {"resource \"STR#\" 513 { \"x\" }", "message 1056 \"y\"",
       "b.rsrc:1: resource \"STR#\" 513 already defined at a.rsrc:1"},
      {"table \"T\" { }", "table \"T\" { }", "b.rsrc:1: table \"T\" already defined at a.rsrc:1"},
  };
  for (const Case& c : cases) {
    RsccSource s;
    std::vector<std::string> errors;
    // Both fragments parse without complaint into one source; clashes between them come out only
    // in rsccResolve.
    ASSERT_TRUE(rsccParse(c.a, "a.rsrc", s, errors));
    ASSERT_TRUE(rsccParse(c.b, "b.rsrc", s, errors));
    EXPECT_FALSE(rsccResolve(s, errors));
    // One clash must give one line. A repeated message code, for instance, is dropped after its
    // error and does not clash again as a resource.
    ASSERT_EQ(errors.size(), 1u) << c.error;
    EXPECT_EQ(errors[0], c.error);
  }
}

TEST(RsccLayout, SharedListsMergeAcrossFragments) {
  RsccSource s;
  std::vector<std::string> errors;
  ASSERT_TRUE(rsccParse("resource \"STR#\" 268 shared { 8: \"Title\" }\n"
                        "resource \"NUM#\" 9 shared { 2: 7 }",
                        "a.rsrc", s, errors));
  ASSERT_TRUE(rsccParse("resource \"STR#\" 268 shared { 2: \"b\" 10: \"OK\" }", "b.rsrc", s, errors));
  ASSERT_TRUE(rsccResolve(s, errors)) << errors[0];
  // The two "STR#" 268 parts have become one resource, and "NUM#" 9 is the other.
  ASSERT_EQ(s.resources.size(), 2u);
  // Told apart by type, so the test does not depend on the order in which rsccResolve leaves them.
  for (const RsccResource& r : s.resources) {
    if (r.type[0] == 'N') {
      // Count 2, then entry 1, which nobody gave and which is stored as 0, then entry 2 with 7.
      EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));
      continue;
    }
    // Count 10 from the highest number. Entry 2 comes from the second fragment and entry 8 from
    // the first; 1, 3 to 7 and 9 are single zero length bytes.
    std::vector<uint8_t> want = {0, 10, 0, 1, 'b', 0, 0, 0, 0, 0, 5, 'T', 'i', 't', 'l', 'e', 0, 2, 'O', 'K'};
    EXPECT_EQ(r.data, want);
  }
}

TEST(RsccLayout, SharedListEntriesOnceOnly) {
  struct Case {
    const char* a;
    const char* b;
    const char* error;
  };
  // In the first case entry 1 is new and merges, so only entry 3 is reported. In the second a
  // shared list meets a plain one of the same key, which the merge leaves alone and the later
  // resource check refuses.
  const Case cases[] = {
      {"resource \"CST#\" 5 shared { 3: \"x\" }", "\nresource \"CST#\" 5 shared { 1: \"y\" 3: \"z\" }",
       "b.rsrc:2: entry 3 of \"CST#\" 5 already defined at a.rsrc:1"},
      {"resource \"CST#\" 5 shared { 3: \"x\" }", "resource \"CST#\" 5 { \"y\" }",
       "already defined at"},
  };
  for (const Case& c : cases) {
    RsccSource s;
    std::vector<std::string> errors;
    ASSERT_TRUE(rsccParse(c.a, "a.rsrc", s, errors));
    ASSERT_TRUE(rsccParse(c.b, "b.rsrc", s, errors));
    EXPECT_FALSE(rsccResolve(s, errors));
    ASSERT_EQ(errors.size(), 1u) << c.error;
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  }
  RsccSource s;
  std::vector<std::string> errors;
  // Only list types can be shared; for "HEXA" the parser itself refuses the mark.
  EXPECT_FALSE(rsccParse("resource \"HEXA\" 1 shared { u8 1 }", "a.rsrc", s, errors));
}

TEST(RsccLayout, MessagesFillTheirLists) {
  RsccSource s;
  std::vector<std::string> errors;
  // Given in falling order on purpose of the check: both codes belong to list 513 and must land by
  // code, not by position in the source.
  ASSERT_TRUE(rsccParse("message 1087 \"last\" message 1058 \"c\"", "m.rsrc", s, errors));
  ASSERT_TRUE(rsccResolve(s, errors));
  ASSERT_EQ(s.resources.size(), 1u);
  const RsccResource& r = s.resources[0];
  EXPECT_EQ(r.id, 513);
  // 32 entries: entry 3 is 1058, entry 32 is 1087, the others empty.
  std::vector<uint8_t> want = {0, 32, 0, 0, 1, 'c'};
  // Entries 4 to 31, 28 empty texts of one length byte each.
  for (int i = 3; i < 31; ++i) want.push_back(0);
  want.insert(want.end(), {4, 'l', 'a', 's', 't'});
  EXPECT_EQ(r.data, want);
}

TEST(RsccLayout, LimitsAreErrors) {
  // A map above 32760 bytes: 3300 items of 10 bytes.
  RsccSource s;
  // Built by hand, without the parser. The map would need 48 + 8 + 33000 = 33056 bytes.
  for (int i = 0; i < 3300; ++i) {
    RsccResource r;
    r.type = {'H', 'E', 'X', 'A'};
    r.id = static_cast<int16_t>(i);
    s.resources.push_back(r);
  }
  std::vector<std::string> errors;
  std::vector<uint8_t> out;
  EXPECT_FALSE(rsccBuildResourceFile(s, out, errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("map"), std::string::npos);

  RsccSource empty;
  // Cleared so that the second failure starts from an empty list. A source without resources is
  // refused as well.
  errors.clear();
  EXPECT_FALSE(rsccBuildResourceFile(empty, out, errors));
}

TEST(RsccLayout, TableBytes) {
  RsccTable t;
  t.name = "T";
  t.texts = {"A", "BC", ""};
  // The count 3, then the lengths 2, 3 and 1, which include the NUL, then the texts. The empty
  // text is just its NUL.
  std::vector<uint8_t> want = {3, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 'A', 0, 'B', 'C', 0, 0};
  EXPECT_EQ(rsccBuildTable(t), want);
}

TEST(RsccLayout, TheProductSourcesCompile) {
  // Every fragment of res/ together, as the build compiles them.
  std::vector<uint8_t> built = readAll(std::string(OMAIL_PROGRAM_DIR) + "/OMAILUTL.RSC");
  // The header alone takes 48 bytes. The check also guards the four-byte read below.
  ASSERT_GT(built.size(), 48u);
  EXPECT_EQ(std::string(built.begin(), built.begin() + 4), "RSRC");
}

}  // namespace

namespace {

// A directory of its own for one test, removed with its contents at scope end. path stays empty
// when it could not be made, so tests check that first.
struct TempDir {
  std::string path;
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/rcXXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in NUL.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~TempDir() {
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Takes the strings by value because argv needs writable pointers that live through the call. The
// closing null is not counted in argc, as for a real main.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return rsccMain(static_cast<int>(args.size()), argv.data());
}

TEST(RsccMain, WritesOnlyWhenEverythingCompiles) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string good = dir.path + "/a.rsrc", bad = dir.path + "/b.rsrc", out = dir.path + "/X.RSC";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // rsccMain reads it.
  std::ofstream(good) << "resource \"HEXA\" 1 { u8 1 }\n";
  std::ofstream(bad) << "resource \"HEXA\" 1 { u8 2 }\n";  // the same key again
  EXPECT_EQ(run({"rscc", "-o", out, good, bad}), 1);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(run({"rscc", "-o", out, dir.path + "/missing.rsrc"}), 1);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(run({"rscc", "--bogus", good}), 2);
  EXPECT_EQ(run({"rscc", good}), 2);  // nothing to write
  EXPECT_EQ(run({"rscc", "-o", out, "--tables-cpp", dir.path + "/t.cpp", good}), 0);
  // Header, one type, one resource, and one data byte padded to two: 68 bytes.
  EXPECT_EQ(readAll(out).size(), 48u + 8 + 10 + 2);
  // Written even though the fragment has no table.
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/t.cpp"));
  EXPECT_FALSE(std::filesystem::exists(out + ".new"));
}

}  // namespace
