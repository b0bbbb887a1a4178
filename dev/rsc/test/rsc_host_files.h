// Resource files read straight from the host file system, for tests that
// open the compiled product resource file without mapping a DOS drive.
#pragma once

#include <cstdio>
#include <vector>

#include "rsc.h"

namespace rsctest {

inline std::vector<std::FILE*>& hostFiles() {
  static std::vector<std::FILE*> files;
  return files;
}
inline std::FILE* hostFile(FileNumber* file) {
  size_t i = *file;
  return i >= 1 && i <= hostFiles().size() ? hostFiles()[i - 1] : nullptr;
}
inline StatusCode hostOpen(const char* path, FileNumber* file) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 82;
  hostFiles().push_back(f);
  *file = static_cast<FileNumber>(hostFiles().size());
  return 0;
}
inline StatusCode hostSeek(FileNumber* file, int32_t offset) {
  std::FILE* f = hostFile(file);
  return f && std::fseek(f, offset, SEEK_SET) == 0 ? 0 : 111;
}
inline StatusCode hostRead(FileNumber* file, void* buffer, uint16_t count, uint16_t* got) {
  std::FILE* f = hostFile(file);
  if (!f) return 111;
  *got = static_cast<uint16_t>(std::fread(buffer, 1, count, f));
  return 0;
}
inline StatusCode hostClose(FileNumber* file) {
  std::FILE* f = hostFile(file);
  if (!f) return 111;
  std::fclose(f);
  hostFiles()[*file - 1] = nullptr;
  return 0;
}
// Closes whatever a test left open.
inline void closeHostFiles() {
  for (std::FILE* f : hostFiles())
    if (f) std::fclose(f);
  hostFiles().clear();
}
// The table to hand to rscSetFileOps.
inline const RscFileOps* hostFileOps() {
  static const RscFileOps ops = {hostOpen, hostSeek, hostRead, hostClose};
  return &ops;
}

}  // namespace rsctest
