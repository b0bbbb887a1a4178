// The name table started on the product resource file through the resource
// manager, as the core start-up does it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "dosfs.h"
#include "fil.h"
#include "mem.h"
#include "nmt.h"
#include "rsc.h"

namespace {

TEST(NmtProduct, PredefinedNamesFromTheProductFile) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so the path must sit in a writable string.
  std::string tmp = std::string(base && *base ? base : "/tmp") + "/nmXXXXXX";
  ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
  // Drive P serves the product resource file and drive T the scratch directory. This has to be
  // configured before P: is opened below.
  std::string drives = std::string("P=") + OMAIL_PROGRAM_DIR + ";T=" + tmp;
  ASSERT_EQ(dos::configure(drives.c_str(), ""), 0);
  ASSERT_EQ(filInit(), 0);
  ASSERT_EQ(memInit(), 0);
  rscSetFileOps(nullptr);
  rscInit();
  int16_t file = -1;
  ASSERT_EQ(rscOpenFile("P:\\OMAILUTL.RSC", &file), 0);
  // Restores the resource manager as the source, in case another test left its own ops installed.
  nmtSetResourceOps(nullptr);
  ASSERT_EQ(nmtInit(1), 0);
  uint8_t name[256];
  NameKind kind = 0;
  ASSERT_EQ(nmtGetName(3, name, &kind), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "Subject");
  EXPECT_EQ(kind, kNmtAttrName);
  NameId id = 0;
  // The blanks and mixed case normalise to "TO". The lookup finds the predefined entry and returns
  // its fixed number 1, not a dynamic id.
  uint8_t to[] = {4, ' ', ' ', 't', 'O'};
  ASSERT_EQ(nmtLookup(to, kNmtAttrName, kNmtLookupOnly, 0, &id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_GT(nmtPredefinedAttrCount(), 0);
  // The loaded resources were released again.
  EXPECT_EQ(nmtTerm(), 0);
  EXPECT_EQ(rscCloseFile(file), 0);
  rscInit();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
}

}  // namespace
