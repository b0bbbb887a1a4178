// The international settings read through the real resource manager from a
// resource file compiled from res/intl.rsrc (the language map included) and
// the translation tables of res/xlat.rsrc.
#include <cstdio>

#include "intl_test_util.h"
#include "rsc.h"
#include "rsc_host_files.h"

namespace {

TEST_F(IntlTest, LoadsThroughTheResourceManager) {
  if (memInit() != 0) GTEST_SKIP() << "the memory manager is not in the tree yet";
  RsccSource s;
  std::vector<std::string> errors;
  for (const char* fragment : {"/res/intl.rsrc", "/res/xlat.rsrc"}) {
    ASSERT_TRUE(rsccParseFile(std::string(OMAIL_SOURCE_DIR) + fragment, s, errors));
  }
  ASSERT_TRUE(rsccResolve(s, errors));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(rsccBuildResourceFile(s, bytes, errors));
  std::string path = dir_ + "/INTL.RSC";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  rscSetFileOps(rsctest::hostFileOps());
  rscInit();
  int16_t number = -1;
  ASSERT_EQ(rscOpenFile(path.c_str(), &number), 0);
  intlSetResourceOps(nullptr);

  EXPECT_EQ(intlInit(), 0);  // every table found through the language map
  EXPECT_EQ(intlGetLanguage(), 437);  // the resource file's character set
  EXPECT_EQ(intlCompareC("\x82t\x82", "\x90T\x90"), 0);
  uint8_t table[256];
  EXPECT_EQ(intlLoadTranslation(850, 8859, table), 0);
  size_t off = 0;
  const uint8_t text[] = {'a', 'b', 'c'};
  EXPECT_EQ(intlPatternSearch(text, 3, P("?c").data(), &off), 0);
  EXPECT_EQ(off, 1u);

  rscInit();
  rscSetLanguageSource(nullptr);
  rscSetFileOps(nullptr);
  rsctest::closeHostFiles();
}

}  // namespace
