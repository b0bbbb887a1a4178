// The international settings read through the real resource manager from a
// resource file compiled from res/intl.rsrc (the language map included) and
// the translation tables of res/xlat.rsrc.
#include <cstdio>

#include "intl_test_util.h"
#include "rsc.h"

namespace {

std::vector<std::FILE*> gOpen;

StatusCode hostOpen(const char* path, FileNumber* file) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 82;
  gOpen.push_back(f);
  *file = static_cast<FileNumber>(gOpen.size());
  return 0;
}
std::FILE* hostFile(FileNumber* file) {
  size_t i = *file;
  return i >= 1 && i <= gOpen.size() ? gOpen[i - 1] : nullptr;
}
StatusCode hostSeek(FileNumber* file, int32_t offset) {
  std::FILE* f = hostFile(file);
  return f && std::fseek(f, offset, SEEK_SET) == 0 ? 0 : 111;
}
StatusCode hostRead(FileNumber* file, void* buffer, uint16_t count, uint16_t* got) {
  std::FILE* f = hostFile(file);
  if (!f) return 111;
  *got = static_cast<uint16_t>(std::fread(buffer, 1, count, f));
  return 0;
}
StatusCode hostClose(FileNumber* file) {
  std::FILE* f = hostFile(file);
  if (!f) return 111;
  std::fclose(f);
  gOpen[*file - 1] = nullptr;
  return 0;
}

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
  RscFileOps ops;
  ops.open = hostOpen;
  ops.seek = hostSeek;
  ops.read = hostRead;
  ops.close = hostClose;
  rscSetFileOps(&ops);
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
  for (std::FILE* f : gOpen)
    if (f) std::fclose(f);
  gOpen.clear();
}

}  // namespace
