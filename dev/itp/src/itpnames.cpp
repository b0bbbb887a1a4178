// Name lists derived from the registry for the infotype choosers. They are
// built on each request from the registry as it stands, so a change of the
// registry never leaves a stale list behind.
#include <algorithm>

#include "intl.h"
#include "itp.h"
#include "log.h"

namespace {

const char kSrc[] = "\\dev\\itp\\src\\itpnames.cpp";

std::vector<std::string> gStandard;  // empty: the standard text list

}  // namespace

std::vector<std::string> itpStandardNames() {
  if (!gStandard.empty()) return gStandard;
  std::vector<std::string> names;
  for (int n = 1; n <= 64; ++n) {
    uint8_t p[256] = {};
    intlGetStdText(n, p);
    if (p[0] == 0) break;
    names.emplace_back(reinterpret_cast<const char*>(p + 1), p[0]);
  }
  if (names.empty()) names.push_back("Memo");
  return names;
}

void itpSetStandardNames(const std::vector<std::string>& names) { gStandard = names; }

StatusCode itpNameList(bool withoutFlag0, bool byAlias, std::vector<std::string>* out) {
  out->clear();
  const ItpRegistry* r = itpRegistry();
  std::vector<std::string> names;
  if (r) {
    for (const ItpEntry& e : itpRegistryEntries(*r)) {
      if (e.id != 0) continue;
      if (withoutFlag0 && (e.flags & 1)) continue;
      names.push_back(byAlias && (e.flags & kItpAliasFlag) ? e.alias : e.name);
    }
  }
  for (const std::string& s : itpStandardNames()) {
    const bool present = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return intlCompareC(n.c_str(), s.c_str()) == 0;
    });
    if (!present) return logErrorAt(kSrc, __LINE__)(kItpEmptySet, "standard infotype '%s'", s.c_str());
  }
  *out = std::move(names);
  return 0;
}

std::vector<uint8_t> itpStrListBytes(const std::vector<std::string>& names) {
  const size_t count = std::min<size_t>(names.size(), 0xFFFF);
  std::vector<uint8_t> b{uint8_t(count >> 8), uint8_t(count)};  // big-endian, as in the resource file
  for (size_t i = 0; i < count; ++i) {
    const size_t n = std::min<size_t>(names[i].size(), 255);
    b.push_back(uint8_t(n));
    b.insert(b.end(), names[i].begin(), names[i].begin() + long(n));
  }
  return b;
}
