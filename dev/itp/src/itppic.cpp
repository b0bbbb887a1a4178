// Infotype pictures: the picture files (layout in itp.h), the 16-bit picture
// handles and the per-infotype picture cache. No code is loaded for them.
#include <cctype>
#include <memory>

#include "fstr.h"
#include "itp.h"
#include "log.h"

namespace {

// Reads up to two picture files into memory and hands out 16-bit handles to copies of single
// pictures. itpOpenPictures fills a file slot through parse, the two load functions find an entry
// and copy its bytes into a handle slot, and itpGetPictures adds a cache by infotype name with one
// shared fallback. Because loaded pictures are copies, they stay valid when a file is replaced or
// closed. Handles in the cache are freed by itpClosePictures; others belong to whoever loaded
// them.
const char kSrc[] = "\\dev\\itp\\src\\itppic.cpp";

struct PicEntry {
  uint16_t number;
  std::string name;
  uint32_t offset, length;
};
struct PicFile {
  std::vector<uint8_t> bytes;
  std::vector<PicEntry> entries;
};
PicFile gFiles[2];  // 0 the library, 1 the program's own
// The separate allocation keeps a pointer from itpPictureBytes valid while this vector grows; it
// ends when the picture is released. An empty slot is free for reuse.
std::vector<std::unique_ptr<std::vector<uint8_t>>> gLoaded;  // handle n is slot n - 1

struct CacheEntry {
  std::string name;
  uint16_t first, second;
};
std::vector<CacheEntry> gCache;
uint16_t gFallback = 0;

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) { return uint32_t(rd16(p)) | (uint32_t(rd16(p + 2)) << 16); }

// Fills *f only after the whole directory has passed, so a damaged file leaves it as it was.
StatusCode parse(const std::vector<uint8_t>& b, PicFile* f) {
  auto bad = [](int line) { return logErrorAt(kSrc, line)(kItpPictureFileBad, "picture file damaged"); };
  if (b.size() < 6 || b[0] != 'P' || b[1] != 'I' || b[2] != 'C' || b[3] != 'L') return bad(__LINE__);
  const uint16_t n = rd16(&b[4]);
  size_t at = 6;
  std::vector<PicEntry> es;
  for (uint16_t i = 0; i < n; ++i) {
    if (at + 3 > b.size()) return bad(__LINE__);
    PicEntry e;
    e.number = rd16(&b[at]);
    const size_t len = b[at + 2];
    if (at + 3 + len > b.size()) return bad(__LINE__);
    e.name.assign(reinterpret_cast<const char*>(&b[at + 3]), len);
    // Skips the name and its padding: an entry at 6 with a name of 5 ends at 14 and continues
    // there, with a name of 4 it ends at 13 and also continues at 14.
    at = (at + 3 + len + 1) & ~size_t(1);
    if (at + 8 > b.size()) return bad(__LINE__);
    e.offset = rd32(&b[at]);
    e.length = rd32(&b[at + 4]);
    at += 8;
    // Compares with the space left instead of adding offset and length, whose 32-bit sum could
    // wrap.
    if (e.offset > b.size() || e.length > b.size() - e.offset) return bad(__LINE__);
    es.push_back(e);
  }
  f->bytes = b;
  f->entries = std::move(es);
  return 0;
}

// Takes the first free slot before growing the table, so a released handle number can come back
// for another picture. Gives 0 when all 65535 handles are in use.
uint16_t load(const PicFile& f, const PicEntry& e) {
  for (size_t i = 0; i < gLoaded.size(); ++i) {
    if (!gLoaded[i]) {
      gLoaded[i] = std::make_unique<std::vector<uint8_t>>(f.bytes.begin() + e.offset,
                                                          f.bytes.begin() + e.offset + e.length);
      return uint16_t(i + 1);
    }
  }
  if (gLoaded.size() >= 0xFFFF) return 0;
  gLoaded.push_back(
      std::make_unique<std::vector<uint8_t>>(f.bytes.begin() + e.offset, f.bytes.begin() + e.offset + e.length));
  return uint16_t(gLoaded.size());
}

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: toupper is undefined for negative char values.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Blanks dropped and letters upper-cased: the library's second spelling.
std::string squeezed(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c != ' ') out += char(std::toupper(c));
  }
  return out;
}

}  // namespace

StatusCode itpOpenPictures(const char* path, bool program) {
  PicFile& f = gFiles[program ? 1 : 0];
  // Emptied first, so a failed open leaves no entries of the earlier file behind.
  f = PicFile();
  StreamHandle s = 0;
  if (fstrOpen(path, "r", "r", &s) != 0) {
    logErrorAt(kSrc, __LINE__)(82, "no picture file '%s'", path);
    return 0;  // no pictures: every infotype gets the fallback
  }
  uint32_t size = 0;
  StatusCode st = fstrSize(&s, &size);
  std::vector<uint8_t> b;
  // The read below takes a 16-bit count, so a larger file could not be read in one call.
  if (!st && size > 0xFFFF) st = logErrorAt(kSrc, __LINE__)(kItpPictureFileBad, "picture file too large");
  if (!st) {
    b.resize(size);
    uint16_t got = 0;
    if (size) st = fstrRead(&s, b.data(), uint16_t(size), &got);
    if (!st && got != size) st = logErrorAt(kSrc, __LINE__)(kItpPictureFileBad, "short read");
  }
  fstrClose(&s);
  return st ? st : parse(b, &f);
}

void itpClosePictures() {
  for (const CacheEntry& c : gCache) {
    // Entries without a picture of their own hold the shared fallback, which is left for the
    // single release below. The second handle is either 0, which release ignores, or the entry's
    // own.
    if (c.first != gFallback) itpReleasePicture(c.first);
    itpReleasePicture(c.second);
  }
  gCache.clear();
  itpReleasePicture(gFallback);  // shared: released once, last
  gFallback = 0;
  gFiles[0] = PicFile();
  gFiles[1] = PicFile();
}

uint16_t itpLoadPictureByName(const std::string& name) {
  for (const PicEntry& e : gFiles[0].entries) {
    if (!e.name.empty() && sameName(e.name, name)) return load(gFiles[0], e);
  }
  return 0;
}

uint16_t itpLoadPictureById(bool fromLibrary, uint16_t id) {
  const PicFile& f = gFiles[fromLibrary ? 0 : 1];
  for (const PicEntry& e : f.entries) {
    // Number 0 marks no picture, so a reference of 0 finds nothing even if an entry carries it.
    if (e.number != 0 && e.number == id) return load(f, e);
  }
  return 0;
}

const std::vector<uint8_t>* itpPictureBytes(uint16_t handle) {
  if (handle == 0 || handle > gLoaded.size()) return nullptr;
  return gLoaded[handle - 1].get();
}

void itpReleasePicture(uint16_t handle) {
  if (handle != 0 && handle <= gLoaded.size()) gLoaded[handle - 1].reset();
}

size_t itpLivePictures() {
  size_t n = 0;
  for (const auto& p : gLoaded) n += p ? 1 : 0;
  return n;
}

// The handles stay with the cache, so callers must not release them. The second is 0 when only the
// first picture exists.
StatusCode itpGetPictures(const std::string& name, uint16_t* first, uint16_t* second) {
  for (const CacheEntry& c : gCache) {
    if (c.name == name) {
      *first = c.first;
      *second = c.second;
      return 0;
    }
  }
  uint16_t a = itpLoadPictureByName(name + "1"), b = 0;
  if (a) {
    b = itpLoadPictureByName(name + "2");
  } else if ((a = itpLoadPictureByName(squeezed(name) + "1")) != 0) {
    b = itpLoadPictureByName(squeezed(name) + "2");
  } else {
    // Loaded on first need and then shared by all names without a picture.
    if (!gFallback) gFallback = itpLoadPictureById(false, 105);
    a = gFallback;
  }
  // A result of 0 is cached as well, so that name is not searched again until itpClosePictures.
  gCache.push_back({name, a, b});
  *first = a;
  *second = b;
  return 0;
}
