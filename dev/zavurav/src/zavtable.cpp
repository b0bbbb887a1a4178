// Loading the program's named text tables.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zavint.h"
#include "zavurav.h"

namespace {

bool findBuiltin(const char* name, const uint8_t** data, size_t* size) {
  for (const ZavuravBuiltinTable* t = zavuravBuiltinTables(); t && t->name; ++t) {
    // Resource names are looked up without regard to case.
    if (zavNameEquals(t->name, name)) {
      *data = t->data;
      *size = t->size;
      return true;
    }
  }
  return false;
}

ZavuravFindResourceFn gFind = findBuiltin;
ZavuravReportFn gReport = nullptr;

// Loaded tables stay until the end of the run.
std::vector<std::unique_ptr<ZavLoadedTable>>& loadedTables() {
  static std::vector<std::unique_ptr<ZavLoadedTable>> tables;
  return tables;
}

uint32_t getLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool zavNameEquals(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char ca = *a, cb = *b;
    if (ca >= 'a' && ca <= 'z') ca = static_cast<char>(ca - 'a' + 'A');
    if (cb >= 'a' && cb <= 'z') cb = static_cast<char>(cb - 'a' + 'A');
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

const char* const* zavKeep(std::unique_ptr<ZavLoadedTable> table, uint16_t* count) {
  // Never hand out null for a table that exists: an empty table is not a
  // missing one.
  table->texts.reserve(1);
  if (count) *count = static_cast<uint16_t>(table->texts.size());
  const char* const* result = table->texts.data();
  loadedTables().push_back(std::move(table));
  return result;
}

void zavReport(const std::string& text) {
  if (gReport) gReport(text.c_str());
}

void zavuravSetFindResource(ZavuravFindResourceFn find) { gFind = find ? find : findBuiltin; }

void zavuravSetReportHook(ZavuravReportFn hook) { gReport = hook; }

void zavuravInternalError(uint16_t code) { zavReport("Internal error " + std::to_string(code)); }

namespace {

const char* const* loadTable(const char* name, uint16_t* count) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!name || !gFind(name, &data, &size) || !data || size < 2) return nullptr;

  auto table = std::make_unique<ZavLoadedTable>();
  table->block.assign(data, data + size);
  const uint8_t* b = table->block.data();
  const size_t n = static_cast<size_t>(b[0]) | static_cast<size_t>(b[1]) << 8;
  // The lengths say where each text begins; a table whose count or lengths
  // run past its end, or whose text lacks its NUL, is damaged and treated as
  // missing rather than read beyond the block.
  size_t c = 2 + 4 * n;
  if (c > size) return nullptr;
  table->texts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    size_t len = getLE32(b + 2 + 4 * i) & 0xFFFFu;
    if (len == 0 || len > size - c || b[c + len - 1] != 0) return nullptr;
    table->texts.push_back(reinterpret_cast<const char*>(b + c));
    c += len;
  }
  return zavKeep(std::move(table), count);
}

}  // namespace

const char* const* zavuravLoadTable(const char* name, uint16_t* count) {
  if (count) *count = 0;
  // A table that cannot be had in memory counts as missing.
  try {
    return loadTable(name, count);
  } catch (const std::bad_alloc&) {
    if (count) *count = 0;
    return nullptr;
  }
}
