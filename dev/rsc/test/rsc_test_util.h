// Shared by the resource manager's tests: resource files made with the
// resource compiler in a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mem.h"
#include "rsc.h"
#include "rscc.h"

// The bytes of a resource file compiled from source text.
inline std::vector<uint8_t> compileRsc(const std::string& source) {
  RsccSource s;
  std::vector<std::string> errors;
  std::vector<uint8_t> out;
  bool ok = rsccParse(source, "test.rsrc", s, errors) && rsccResolve(s, errors) &&
            rsccBuildResourceFile(s, out, errors);
  EXPECT_TRUE(ok) << (errors.empty() ? std::string("?") : errors[0]);
  return out;
}

inline std::vector<uint8_t> handleBytes(MemHandle h) {
  std::vector<uint8_t> b;
  if (!h) return b;
  const uint8_t* p = static_cast<const uint8_t*>(memLockHandle(h));
  if (!p) return b;
  b.assign(p, p + memGetHandleSizeLong(h));
  memUnlockHandle(h);
  return b;
}

// Host files in place of the file manager, with a read that can be made
// to fail.
struct FakeFiles {
  std::vector<std::FILE*> open;
  int failReadsAfter = -1;  // reads left before one fails with 1167; -1 never
};
inline FakeFiles gFakeFiles;

inline StatusCode fakeOpen(const char* path, FileNumber* file) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 82;
  std::setvbuf(f, nullptr, _IONBF, 0);  // every read goes to the file, as DOS reads do
  gFakeFiles.open.push_back(f);
  *file = static_cast<FileNumber>(gFakeFiles.open.size());
  return 0;
}
inline std::FILE* fakeFile(FileNumber* file) {
  size_t i = *file;
  return i >= 1 && i <= gFakeFiles.open.size() ? gFakeFiles.open[i - 1] : nullptr;
}
inline StatusCode fakeSeek(FileNumber* file, int32_t offset) {
  std::FILE* f = fakeFile(file);
  return f && std::fseek(f, offset, SEEK_SET) == 0 ? 0 : 111;
}
inline StatusCode fakeRead(FileNumber* file, void* buffer, uint16_t count, uint16_t* got) {
  std::FILE* f = fakeFile(file);
  if (!f) return 111;
  if (gFakeFiles.failReadsAfter == 0) return 1167;
  if (gFakeFiles.failReadsAfter > 0) --gFakeFiles.failReadsAfter;
  *got = static_cast<uint16_t>(std::fread(buffer, 1, count, f));
  return 0;
}
inline StatusCode fakeClose(FileNumber* file) {
  std::FILE* f = fakeFile(file);
  if (!f) return 111;
  std::fclose(f);
  gFakeFiles.open[*file - 1] = nullptr;
  return 0;
}

class RscFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // A short folder name: every component of a path the file manager
    // takes is an 8.3 name.
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/rsXXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    memInit();
    RscFileOps ops;
    ops.open = fakeOpen;
    ops.seek = fakeSeek;
    ops.read = fakeRead;
    ops.close = fakeClose;
    rscSetFileOps(&ops);
    gFakeFiles.failReadsAfter = -1;
    rscInit();
  }
  void TearDown() override {
    rscInit();  // closes what a test left open
    rscSetLanguageSource(nullptr);
    rscSetFileOps(nullptr);
    for (std::FILE* f : gFakeFiles.open)
      if (f) std::fclose(f);
    gFakeFiles.open.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  int16_t open(const std::string& path) {
    int16_t n = -1;
    EXPECT_EQ(rscOpenFile(path.c_str(), &n), 0) << path;
    return n;
  }
  std::string dir_;
};
