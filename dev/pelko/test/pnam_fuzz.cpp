// libFuzzer target: the name routines on any text up to 300 bytes (cut to
// what each routine takes: a 255-character PStr or zero-terminated text),
// with the user's own group and organisation known, and the
// directory-assistance profile setting.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "pelko.h"

namespace {
void pstr(const std::string& text, PStrByte out[256]) {
  const size_t n = text.size() < 255 ? text.size() : 255;
  out[0] = static_cast<PStrByte>(n);
  std::memcpy(out + 1, text.data(), n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 300) size = 300;
  PkoSessionState& s = pkoState();
  s.ownGroup = "Sales";
  s.ownOrg = "Acme";
  s.apiReady = (size & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cText = text.substr(0, text.find('\0'));

  int16_t length = 0;
  pnamValidate(cText.c_str(), 1, &length);
  pnamValidate(cText.c_str(), 0, &length);
  PStrByte p[256];
  pstr(text, p);
  pnamNormalise(p, &length);
  pstr(text, p);
  NameParts parts;
  pnamParseName(p, &parts, &length, 1);
  pnamParseName(p, &parts, &length, 0);
  pnamExpandName(p);
  pstr(text, p);
  pnamFormatFull(p);
  pstr(text, p);
  pnamShortenName(p, 1);
  pstr(text, p);
  pnamShortenNameDefault(p);
  pstr(text, p);
  pnamIsForeignAddress(p);
  PStrByte out[256];
  pnamDisplayName(p, out);
  pnamCheckName(p);
  // Two names from one input: split at the first line break.
  const size_t cut = text.find('\n');
  PStrByte a[256], b[256];
  pstr(text.substr(0, cut), a);
  pstr(cut == std::string::npos ? text : text.substr(cut + 1), b);
  pnamCompareNames(a, b);
  pnamSqueeze(a);
  uint16_t mode = 0;
  char name[kNcdaNameMax + 1];
  pkoNcdaParseSetting(&mode, cText.c_str(), name);
  return 0;
}
