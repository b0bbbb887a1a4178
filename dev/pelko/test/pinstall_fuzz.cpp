// libFuzzer target: OMAIL.INI text, line by line, read as the mail
// directory search reads it; each line must read as the C library reads
// the same format.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pelko.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) size = 4096;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    std::string key, value;
    const int got = pinstallParseIniLine(line.c_str(), &key, &value);
    char k[100] = {}, v[100] = {};
    const int want = std::sscanf(line.c_str(), " %80[^ \t=] = %80[^\n]", k, v);
    if (got != want || (want >= 1 && key != k) || (want == 2 && value != v)) std::abort();
  }
  return 0;
}
