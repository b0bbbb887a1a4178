// The reader against a resource file laid out by an independent script
// (fixtures/make_reader_fixture.py): every item comes back with its bytes,
// the language map picks the ids the script wrote, and what is not there is
// not found.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rsc_host_files.h"
#include "rsc_test_util.h"

namespace {

std::string fixture(const char* name) { return std::string(OMAIL_TEST_DIR) + "/fixtures/" + name; }

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string typeOf(std::string t) {
  for (char& c : t)
    if (c == '_') c = ' ';
  return t;
}

class RscFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    memInit();
    rscSetFileOps(rsctest::hostFileOps());
    rscInit();
  }
  void TearDown() override {
    rscInit();
    rscSetLanguageSource(nullptr);
    rscSetFileOps(nullptr);
    rsctest::closeHostFiles();
  }
};

TEST_F(RscFixture, EveryItemAsLaidOut) {
  int16_t file = -1;
  ASSERT_EQ(rscOpenFile(fixture("reader.rsc").c_str(), &file), 0);
  std::ifstream listing(fixture("reader.txt"));
  ASSERT_TRUE(listing.good());
  std::string line;
  int items = 0, maps = 0;
  while (std::getline(listing, line)) {
    std::istringstream in(line);
    std::string type;
    in >> type;
    if (type == "map") {
      std::string mapped;
      int id = 0, language = 0, use = 0;
      in >> mapped >> id >> language >> use;
      SCOPED_TRACE(line);
      static uint16_t current;
      current = uint16_t(language == 0xFFFF ? 9 : language);  // any language matches every one
      rscSetLanguageSource([] { return current; });
      int16_t used = 0;
      MemHandle h = rscGetMappedResource(typeOf(mapped).c_str(), int16_t(id), &used);
      EXPECT_NE(h, nullptr);
      EXPECT_EQ(used, use);
      ++maps;
      continue;
    }
    int id = 0;
    std::string hex;
    in >> id >> hex;
    SCOPED_TRACE(line);
    std::vector<uint8_t> got;
    ASSERT_EQ(rscCopyResource(typeOf(type).c_str(), int16_t(id), &got), 0);
    EXPECT_EQ(got, fromHex(hex));
    ++items;
  }
  EXPECT_EQ(items, 11);
  EXPECT_EQ(maps, 2);

  // Absent types and ids, next to present ones.
  struct Missing {
    const char* type;
    int16_t id;
  } missing[] = {{"HEXA", 3}, {"HEXA", 0}, {"STR#", 512}, {"STR#", -4}, {"NONE", 1}, {"DSTR", 8}};
  for (const Missing& m : missing) {
    std::vector<uint8_t> got;
    EXPECT_EQ(rscCopyResource(m.type, m.id, &got), kRscNotFound) << m.type << " " << m.id;
  }
  EXPECT_EQ(rscCloseFile(file), 0);
}

}  // namespace
