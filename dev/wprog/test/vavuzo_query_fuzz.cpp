// libFuzzer entry: arbitrary bytes as a folder name and a filter string
// (split at the first zero byte, the first byte choosing the flags), made
// into the server query of a download folder. A query is refused or whole:
// it fits its 4096-byte block and ends with the filter in brackets.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vavuzo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t zero = rest.find('\0');
  std::string name = rest.substr(0, zero);
  std::string filter = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
  filter = filter.substr(0, filter.find('\0'));
  if (name.size() > 255) name.resize(255);
  std::string q;
  if (!vavuzoBuildQuery(name.c_str(), flags & 1, flags & 2, static_cast<int32_t>(flags) * 1000 - 1, flags & 4,
                        filter.c_str(), &q)) {
    if (!q.empty()) std::abort();
    return 0;
  }
  if (q.size() > kVavuzoQueryMax) std::abort();
  if (!filter.empty() && q.compare(q.size() - filter.size() - 1, filter.size(), filter) != 0) std::abort();
  return 0;
}
