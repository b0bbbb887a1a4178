// The resource manager on the file manager itself: the product resource file
// in the program directory, reached through a drive letter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "mem.h"
#include "rsc.h"

namespace {

class RscOnFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rfXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // P: the program directory, T: a scratch folder.
    std::string drives = std::string("P=") + OMAIL_PROGRAM_DIR + ";T=" + tmp_;
    ASSERT_EQ(dos::configure(drives.c_str(), ""), 0);
    ASSERT_EQ(filInit(), 0);
    memInit();
    rscSetFileOps(nullptr);
    rscInit();
  }
  void TearDown() override {
    rscInit();
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
  std::string tmp_;
};

std::vector<uint8_t> bytesOf(MemHandle h) {
  std::vector<uint8_t> b;
  const uint8_t* p = h ? memLockHandle(h) : nullptr;
  if (!p) return b;
  b.assign(p, p + memGetHandleSizeLong(h));
  memUnlockHandle(h);
  return b;
}

TEST_F(RscOnFiles, TheProductFileOpensThroughTheFileManager) {
  int16_t n = -1;
  ASSERT_EQ(rscOpenFile("P:\\OMAILUTL.RSC", &n), 0);
  std::vector<uint8_t> files = bytesOf(rscGetResource("CST#", 1792));
  ASSERT_GT(files.size(), 2u);
  // Message 1167 is entry (1167 mod 32) + 1 of "STR#" 512 + 143 / 32.
  std::vector<uint8_t> list = bytesOf(rscGetResource("STR#", 516));
  ASSERT_GT(list.size(), 2u);
  EXPECT_EQ(filOpenCount(), 1);
  EXPECT_EQ(rscCloseFile(n), 0);
  EXPECT_EQ(filOpenCount(), 0);
}

TEST_F(RscOnFiles, MissingAndForeignFiles) {
  int16_t n = 5;
  EXPECT_EQ(rscOpenFile("T:\\NONE.RSC", &n), kFilMissing);
  EXPECT_EQ(n, -1);
  std::ofstream(tmp_ + "/TEXT.RSC") << "RSRC but not really a resource file at all, no.";
  EXPECT_EQ(rscOpenFile("T:\\TEXT.RSC", &n), kRscBadFile);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(filOpenCount(), 0);  // the refused file was closed again
}

}  // namespace
