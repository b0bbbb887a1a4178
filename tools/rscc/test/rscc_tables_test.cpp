// The program's text tables as compiled from every res/*.rsrc fragment:
// texts that hold double quotes come out whole, and the tables the tools
// check at start have their counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "rscc.h"

namespace {

// Loads the real fragments anew for each test, as the framework makes a fresh fixture object every
// time. A failed assertion in SetUp keeps the test body from running, so the tests can rely on a
// resolved source.
class ProductTables : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(std::string(OMAIL_SOURCE_DIR) + "/res"))
      if (e.path().extension() == ".rsrc") files.push_back(e.path().string());
    // Directory iteration has no fixed order, and sorting makes the parse order, and so any error,
    // repeatable.
    std::sort(files.begin(), files.end());
    // Without this a wrong directory would show up only later, as missing tables.
    ASSERT_FALSE(files.empty());
    std::vector<std::string> errors;
    for (const std::string& f : files) ASSERT_TRUE(rsccParseFile(f, source_, errors)) << errors[0];
    ASSERT_TRUE(rsccResolve(source_, errors)) << errors[0];
  }

  // Null when no table has the name. The pointer leads into source_ and holds as long as the
  // fixture is unchanged. The first match is the only one, since rsccResolve refused repeated
  // names.
  const std::vector<std::string>* table(const std::string& name) const {
    for (const RsccTable& t : source_.tables)
      if (t.name == name) return &t.texts;
    return nullptr;
  }

  RsccSource source_;
};

TEST_F(ProductTables, QuotedTextsAreWhole) {
  struct Case {
    const char* table;
    size_t index;
    const char* text;
  };
  // The index counts from 0, as in the tables. Each row but a few holds double quotes, which would
  // cut the text short if they were taken as its end.
  const Case cases[] = {
      {"OMSNERR", 4, "vavuzo: directory \"%s\" does not exist\n"},
      {"OMSNERR", 6, "vavuzo: unknown option '%c'\nEnter \"vavuzo -h\" for help.\n"},
      {"OMSNSTAT", 10, "Reading messages and tickle rules from file: \"%s\".\n"},
      {"OMSNXERR", 2, "vavuzo: error opening file \"%s\"\n"},
      {"OMSNRPRT", 15, "Retrieve NCDA Pattern: \"%s\"\n"},
      {"EXP_ERR", 3, "export: directory \"%s\" does not exist\n"},
      {"EXP_ERR", 7, "export: \"-u\" must be followed by a login name\n"},
      {"EXP_ERR", 22, "export: Can't get handle for folder \"%s\", skipping\n"},
      {"EXP_MSGS", 15, "Starting export for user: \"%s\"\n"},
      {"IMP_ERR", 0, "Command error: \"-a2\" must be followed by a pathname\n"},
      {"IMP_ERR", 29, "\n  Error opening file \"%s\"...skipped.\n"},
      {"IMP_MSGS", 16, "\r  ...reading attachment file %d, \"%s\"  (\"%s\")"},
      {"DAUERROR", 6, " Error: Cannot delete %s %s: #%d\n"},
      {"OMDIRERR", 21,
       " Are you sure you want to Delete the Address Book?\n Type 'Y' to delete the book and "
       "continue, or 'N' \n to cancel this operation. (y/n)? "},
  };
  for (const Case& c : cases) {
    const std::vector<std::string>* t = table(c.table);
    ASSERT_NE(t, nullptr) << c.table;
    // Checked before indexing, so a table that became too short fails with its name instead of
    // reading past the end.
    ASSERT_LT(c.index, t->size()) << c.table << " " << c.index;
    EXPECT_EQ((*t)[c.index], c.text) << c.table << " " << c.index;
  }
}

TEST_F(ProductTables, CountsTheToolsCheck) {
  struct Case {
    const char* table;
    size_t count;
  };
  // The size is the highest index plus one, so skipped entries count as well. Adding or removing a
  // text at the end of one of these tables means changing its number here.
  const Case cases[] = {
      {"OMAILUTL", 4}, {"EXP_MSGS", 45}, {"EXP_ERR", 41},  {"IMP_MSGS", 20}, {"IMP_ERR", 42},
      {"IMPLKERR", 16}, {"IMPLKCPY", 1}, {"IMPLKHLP", 2},  {"IMPLKPRM", 8},  {"IMPLKKWD", 7},
      {"IMPLKMEM", 5}, {"DAUERROR", 81}, {"DAUKEYW", 42},  {"OMDIRERR", 45}, {"OMDIRINI", 16},
      {"OMDIRTAK", 9}, {"OMDIRHLP", 3},  {"OMDIRCPY", 1},  {"OMDIROWN", 5},
  };
  for (const Case& c : cases) {
    const std::vector<std::string>* t = table(c.table);
    ASSERT_NE(t, nullptr) << c.table;
    EXPECT_EQ(t->size(), c.count) << c.table;
  }
}

}  // namespace
