// The synchroniser's partners: the rule language's folder search for the
// download's server query, and the directory administration library for
// the directory-assistance names phase.
#include <cstring>

#include "dau.h"
#include "dir.h"
#include "rule.h"
#include "vavuzo.h"

namespace {

// The phase counts the private book's records for the library's size
// hint; the book gives the block size of its main file, which is what the
// library's temporary database takes.
StatusCode namesCount(uint32_t* count) {
  uint16_t blockSize = 0;
  StatusCode st = dirCount(&blockSize);
  *count = blockSize;
  return st;
}

StatusCode namesInit(uint32_t records) {
  return dauInit(static_cast<uint16_t>(records > 0xFFFF ? 0xFFFF : records));
}

StatusCode namesTempName(char* path, size_t size) {
  dauTempName(path, size);
  return 0;
}

// Texts of at most 255 bytes as length-prefixed strings; a longer path
// cannot be named to the library.
bool toPStr(const char* text, PStrByte* out) {
  const size_t n = std::strlen(text);
  if (n > 255) return false;
  out[0] = static_cast<PStrByte>(n);
  std::memcpy(out + 1, text, n);
  return true;
}

StatusCode namesNcdaToQvd(const uint8_t* pattern, const char* qvdPath, uint16_t mode, uint16_t kinds) {
  PStrByte path[256];
  if (!toPStr(qvdPath, path)) return 87;
  return dauNcdaToQvd(pattern, path, mode != 0, kinds);
}

StatusCode namesQvdImport(const char* qvdPath) {
  PStrByte path[256];
  if (!toPStr(qvdPath, path)) return 87;
  return dauQvdImport(path);
}

void namesSetRun(uint16_t options, uint16_t kinds) {
  DauOptions& s = dauState();
  s.options = options;
  s.selection = kinds;
}

void namesClearCounters() {
  DauOptions& s = dauState();
  s.successes = s.failures = 0;
}

void namesCounters(uint32_t* succeeded, uint32_t* failed) {
  const DauOptions& s = dauState();
  *succeeded = s.successes;
  *failed = s.failures;
}

const VavuzoNamesOps kNamesOps = {namesCount,     namesInit,   dauEnd,          namesTempName,     namesNcdaToQvd,
                                  namesQvdImport, namesSetRun, namesClearCounters, namesCounters};

}  // namespace

void vavuzoInstallPartners() {
  vavuzoSetRuleSearch(rulSearchFolders);
  vavuzoSetNamesOps(&kNamesOps);
}
