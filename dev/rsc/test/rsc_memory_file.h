// A resource file held in memory (bytes the resource compiler built), for
// the fuzz targets and benchmarks that start the engine without a file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rsc.h"

namespace rscmem {

inline std::vector<uint8_t>& bytes() {
  static std::vector<uint8_t> b;
  return b;
}
inline size_t& position() {
  static size_t at = 0;
  return at;
}
inline StatusCode open(const char*, FileNumber* file) {
  position() = 0;
  *file = 1;
  return 0;
}
inline StatusCode seek(FileNumber*, int32_t offset) {
  position() = size_t(offset);
  return 0;
}
inline StatusCode read(FileNumber*, void* buffer, uint16_t count, uint16_t* got) {
  const std::vector<uint8_t>& b = bytes();
  const size_t at = position();
  const size_t n = at < b.size() ? std::min<size_t>(count, b.size() - at) : 0;
  if (n) std::memcpy(buffer, b.data() + at, n);
  position() = at + n;
  *got = uint16_t(n);
  return 0;
}
inline StatusCode close(FileNumber*) { return 0; }
inline const RscFileOps kOps = {open, seek, read, close};

}  // namespace rscmem
