// Tables appended behind a program file's executable image.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "zavint.h"
#include "zavurav.h"

namespace {

// Finds a named table of texts in the blocks appended behind an executable image and loads it into
// memory. zavuravLoadFromExe opens the program file; zavuravFindTable works out where the image
// ends, looks for a trailer at the end of the file and steps back block by block until a name
// matches. loadBlockTable then reads and checks that table and hands it to zavKeep. The path is
// shared state that decides which file later loads open.
std::string gProgramPath;  // empty: the running program

constexpr long kMaxTable = 65520;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads exactly `n` bytes at `at`; reports 9 or 8 on failure.
bool readAt(std::FILE* f, long at, void* buf, size_t n) {
  if (at < 0 || std::fseek(f, at, SEEK_SET) != 0) {
    zavuravInternalError(kZavuravSeekFailed);
    return false;
  }
  if (std::fread(buf, 1, n, f) != n) {
    zavuravInternalError(kZavuravReadFailed);
    return false;
  }
  return true;
}

// The table of a matching block, turned into text pointers. Offsets that
// point outside the table, or texts without their NUL, make it damaged.
const char* const* loadBlockTable(std::FILE* f, long at, uint32_t size, uint16_t* count) {
  auto table = std::make_unique<ZavLoadedTable>();
  table->block.assign(size, 0);
  if (size && !readAt(f, at, table->block.data(), size)) return nullptr;
  const uint8_t* b = table->block.data();
  if (size < 2) {
    zavuravInternalError(kZavuravDamagedTable);
    return nullptr;
  }
  size_t n = le16(b);
  // The table starts with a 16-bit count and one 32-bit offset per text, so two texts need at
  // least 10 bytes.
  if (2 + 4 * n > size) {
    zavuravInternalError(kZavuravDamagedTable);
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    uint32_t off = le32(b + 2 + 4 * i);
    // The range test comes first so that size - off cannot wrap in the search for the NUL.
    if (off >= size || !std::memchr(b + off, 0, size - off)) {
      zavuravInternalError(kZavuravDamagedTable);
      return nullptr;
    }
    // The pointers lead into the block itself, so it must not be resized and must live as long as
    // the texts.
    table->texts.push_back(reinterpret_cast<const char*>(b + off));
  }
  return zavKeep(std::move(table), count);
}

}  // namespace

void zavuravSetProgramPath(const char* path) { gProgramPath = path ? path : ""; }

const char* const* zavuravFindTable(std::FILE* f, const char* name, uint16_t* count) {
  if (count) *count = 0;
  if (!f || !name) return nullptr;
  size_t nameLen = std::strlen(name);
  if (nameLen > 8) {
    zavuravInternalError(kZavuravNameTooLong);
    return nullptr;
  }
  char padded[8];
  std::memset(padded, ' ', sizeof padded);
  // Names are stored padded with blanks, so ABC is compared as ABC and five spaces.
  std::memcpy(padded, name, nameLen);

  uint8_t head[6];
  if (!readAt(f, 0, head, sizeof head)) return nullptr;
  if (!((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'))) {
    zavuravInternalError(kZavuravNotExecutable);
    return nullptr;
  }
  long lastPage = le16(head + 2), pages = le16(head + 4);
  if (lastPage == 0 && pages == 0) {
    zavuravInternalError(kZavuravEmptyImage);
    return nullptr;
  }
  // The header counts 512-byte pages and the bytes used in the last one: 3 pages with 100 give
  // 1124 bytes, while 0 means a full last page and gives 1536.
  long image = lastPage ? (pages - 1) * 512 + lastPage : pages * 512;
  if (std::fseek(f, 0, SEEK_END) != 0) {
    zavuravInternalError(kZavuravSeekFailed);
    return nullptr;
  }
  long end = std::ftell(f);
  if (end < 0) {
    zavuravInternalError(kZavuravSeekFailed);
    return nullptr;
  }
  if (image > end) {
    zavuravInternalError(kZavuravImageTooLarge);
    return nullptr;
  }
  // A file with no room for a trailer behind the image simply has no tables, so no error is
  // reported.
  if (image == end || end - image < 8) return nullptr;

  uint8_t tag[8];
  long trailer = end - 8;
  if (!readAt(f, trailer, tag, 4)) return nullptr;
  if (std::memcmp(tag, "NB", 2) == 0) {
    // The end of the file carries another 8-byte signature here, so the trailer is expected just
    // before it.
    trailer = end - 16;
    if (trailer < image || !readAt(f, trailer, tag, 4)) return nullptr;
  }
  if (std::memcmp(tag, "MR01", 4) != 0) return nullptr;

  // Walk the blocks backwards from trailer to trailer. Each step must stay
  // behind the image and move towards the front, so a damaged distance can
  // neither leave the file nor loop.
  while (true) {
    if (!readAt(f, trailer, tag, 8)) return nullptr;
    uint32_t distance = le32(tag + 4);
    // The distance spans the whole block, 16 bytes of head and 8 of trailer included, hence the
    // minimum of 24. A trailer at 5000 with distance 108 puts the start at 4900.
    long start = trailer + 8 - static_cast<long>(distance);
    if (distance < 24 || start < image) return nullptr;
    uint8_t blockHead[16];
    if (!readAt(f, start, blockHead, sizeof blockHead)) return nullptr;
    if (std::memcmp(blockHead, "MR01", 4) != 0) return nullptr;
    uint32_t size = le32(blockHead + 4);
    // An oversized table is reported, but the walk goes on to earlier blocks.
    if (size > kMaxTable) {
      zavuravInternalError(kZavuravTableTooLarge);
    } else if (std::memcmp(blockHead + 8, padded, 8) == 0) {
      if (start + 16 + static_cast<long>(size) > trailer) {
        zavuravInternalError(kZavuravDamagedTable);
        return nullptr;
      }
      try {
        return loadBlockTable(f, start + 16, size, count);
      } catch (const std::bad_alloc&) {
        if (count) *count = 0;
        return nullptr;
      }
    }
    trailer = start - 8;
    if (trailer < image) return nullptr;
    if (!readAt(f, trailer, tag, 4) || std::memcmp(tag, "MR01", 4) != 0) return nullptr;
  }
}

const char* const* zavuravLoadFromExe(const char* name, uint16_t* count) {
  if (count) *count = 0;
  std::string path = gProgramPath.empty() ? std::string("/proc/self/exe") : gProgramPath;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    zavReport("Unable to open file '" + path + "'\n");
    return nullptr;
  }
  const char* const* texts = zavuravFindTable(f, name, count);
  // A failed close is only reported; the texts are already in memory and are still returned.
  if (std::fclose(f) != 0) zavuravInternalError(kZavuravCloseFailed);
  return texts;
}
