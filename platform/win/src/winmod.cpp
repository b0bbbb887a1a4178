// The running program's file name.
#include <cstring>
#include <string>

#include "win.h"

#if defined(__linux__)
#include <unistd.h>
#endif

namespace win {
namespace {
// Copies the program's path into the caller's buffer: one set through SetModuleFileName wins,
// otherwise Linux supplies it, and failing both the result is empty.
std::string& overridePath() {
  static std::string s;
  return s;
}
}  // namespace

int16_t GetModuleFileName(uint16_t, char* out, int16_t capacity) {
  if (!out || capacity <= 0) return 0;
  std::string path = overridePath();
#if defined(__linux__)
  if (path.empty()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  }
#endif
  size_t n = path.size();
  // Leaves room for the NUL: 20 characters in a buffer of 8 are cut to 7, and 7 is returned.
  if (n >= static_cast<size_t>(capacity)) n = static_cast<size_t>(capacity) - 1;
  std::memcpy(out, path.data(), n);
  out[n] = '\0';
  return static_cast<int16_t>(n);
}

namespace test {
void SetModuleFileName(const std::string& path) { overridePath() = path; }
}  // namespace test

}  // namespace win
