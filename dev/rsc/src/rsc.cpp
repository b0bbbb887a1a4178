// Resource manager: open files, their maps, lookups and loaded items.
#include "rsc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "log.h"
#include "rscint.h"

namespace {

const char kSrc[] = "\\dev\\rsc\\src\\rsc.cpp";

// The first read takes the header and, for a map of up to 512 bytes, the whole map with it.
constexpr size_t kHeadRead = 512;
constexpr uint32_t kMaxMap = 32760;
constexpr uint32_t kMaxPreload = 32760;
constexpr size_t kMapHead = 46;       // item-list offsets count from here
constexpr size_t kFirstType = 48;
// A type entry is the 4-byte type, the item count less one, and the offset of its item list, the
// last two as 16-bit numbers.
constexpr size_t kTypeEntry = 8;
// Of an item entry the code reads the id at 0, the flags at 2 and the 24-bit data offset at 3; the
// last four bytes are not used.
constexpr size_t kItemEntry = 10;
constexpr uint8_t kFlagPreload = 0x04;
constexpr uint8_t kFlagOdd = 0x80;
// Callers may read and change every flag except kFlagOdd, which describes the stored data and went
// into the length when the map was parsed.
constexpr uint8_t kUserFlags = 0x7F;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// The first character is the lowest byte, so "ABCD" becomes 0x44434241 and types sort by their
// last character first. The map's types must ascend in this order, or the binary search would miss
// them.
uint32_t typeKey(const uint8_t* t) {
  return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
         static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
}

// One item entry of an open file, by its place in the map.
struct Item {
  size_t at = 0;        // offset of the 10-byte entry in the map
  uint32_t offset = 0;  // data offset from M
  uint32_t length = 0;  // stored length
  // Null until the item is loaded, and again after a release or detach. While set, the item owns
  // the handle.
  MemHandle handle = nullptr;
};

struct TypeRun {
  size_t at = 0;       // offset of the 8-byte type entry
  size_t first = 0;    // index of its first item (items are in map byte order)
  size_t count = 0;
};

// Types and items refer to the map by offset and index, not by pointer. The map must keep its size
// after parsing, since those offsets are used without further checks.
struct OpenFile {
  int16_t number = -1;
  FileNumber file{};
  std::vector<uint8_t> map;
  uint32_t mapSize = 0;
  std::vector<TypeRun> types;
  std::vector<Item> items;

  int16_t id(const Item& it) const { return static_cast<int16_t>(be16(&map[it.at])); }
  // A reference into the map in memory: changed flags show in later lookups and enumerations but
  // are not written to the file.
  uint8_t& flags(const Item& it) { return map[it.at + 2]; }
};

struct State {
  // Held by pointer so that an OpenFile keeps its address when the vector shifts its elements.
  std::vector<std::unique_ptr<OpenFile>> chain;  // newest first
  StatusCode lastError = 0;
  bool initialised = false;
  RscLanguageFn language = nullptr;
};

State& st() {
  static State s;
  return s;
}

uint16_t currentLanguage() { return st().language ? st().language() : 0; }

// Detached items have a null handle and are passed over, so what a caller has taken over is not
// freed here.
void freeItems(OpenFile& f) {
  for (Item& it : f.items) {
    if (it.handle) rscMemDispose(it.handle);
    it.handle = nullptr;
  }
}

// Checks the map and derives each item's length. Everything the lookups
// and loads take from the map is checked here, so a damaged map is refused
// at open instead of being read beyond its end.
bool parseMap(OpenFile& f, uint32_t dataEnd, uint32_t preloadSize) {
  const std::vector<uint8_t>& m = f.map;
  const size_t M = m.size();
  if (M < kFirstType) return false;
  // Counts are stored less one, so 0 means one type. The sum is formed in size_t: 0xFFFF gives
  // 65536 types, which no permitted map can hold, instead of wrapping to 0.
  const size_t typeCount = static_cast<size_t>(be16(&m[kMapHead])) + 1;
  const size_t firstItem = kFirstType + kTypeEntry * typeCount;
  if (firstItem > M || (M - firstItem) % kItemEntry) return false;
  if (preloadSize > dataEnd) return false;

  const size_t itemCount = (M - firstItem) / kItemEntry;
  f.items.assign(itemCount, Item{});
  for (size_t i = 0; i < itemCount; ++i) {
    Item& it = f.items[i];
    it.at = firstItem + kItemEntry * i;
    it.offset = be24(&m[it.at + 3]);
  }
  // Lengths: up to the next entry in map order with the same preload bit.
  for (size_t i = 0; i < itemCount; ++i) {
    Item& it = f.items[i];
    const uint8_t fl = m[it.at + 2];
    const bool pre = fl & kFlagPreload;
    // No length is stored; an item ends where the next one of its kind begins, and the last at the
    // end of its area. Preload items at 0 and 100 with a preload size of 160 thus get 100 and 60
    // bytes.
    uint32_t end = pre ? preloadSize : dataEnd;
    for (size_t k = i + 1; k < itemCount; ++k)
      if (static_cast<bool>(m[f.items[k].at + 2] & kFlagPreload) == pre) {
        end = f.items[k].offset;
        break;
      }
    const uint32_t pad = (fl & kFlagOdd) ? 1 : 0;
    // Tested before the subtraction below, which is unsigned and would wrap. It also forces
    // offsets to ascend within each kind.
    if (end < it.offset || end - it.offset < pad) return false;
    if (end > (pre ? preloadSize : dataEnd)) return false;
    it.length = end - it.offset - pad;
  }

  f.types.assign(typeCount, TypeRun{});
  uint32_t prevKey = 0;
  for (size_t t = 0; t < typeCount; ++t) {
    TypeRun& run = f.types[t];
    run.at = kFirstType + kTypeEntry * t;
    const uint32_t key = typeKey(&m[run.at]);
    if (t > 0 && key <= prevKey) return false;  // binary search needs ascending types
    prevKey = key;
    run.count = static_cast<size_t>(be16(&m[run.at + 4])) + 1;
    // With one type the items start at 48 + 8 = 56, so its list offset is 10, counted from 46. The
    // start and the 10-byte alignment are checked before the division.
    const size_t list = kMapHead + be16(&m[run.at + 6]);
    if (list < firstItem || (list - firstItem) % kItemEntry) return false;
    run.first = (list - firstItem) / kItemEntry;
    // Written as a subtraction after run.first is known to be in range, so a large count cannot
    // slip through.
    if (run.first > itemCount || run.count > itemCount - run.first) return false;
    // Ids must rise strictly as signed numbers, the order findItem relies on; duplicates are
    // refused too.
    for (size_t k = 1; k < run.count; ++k)
      if (f.id(f.items[run.first + k]) <= f.id(f.items[run.first + k - 1])) return false;
  }
  return true;
}

// Binary search of the types, then of the type's items.
Item* findItem(OpenFile& f, const char* type, int16_t id) {
  uint8_t tb[4];
  std::memcpy(tb, type, 4);
  const uint32_t key = typeKey(tb);
  size_t lo = 0, hi = f.types.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    uint32_t k = typeKey(&f.map[f.types[mid].at]);
    if (k == key) {
      const TypeRun& run = f.types[mid];
      size_t a = 0, b = run.count;
      while (a < b) {
        size_t c = a + (b - a) / 2;
        Item& it = f.items[run.first + c];
        int16_t cid = f.id(it);
        if (cid == id) return &it;
        if (cid < id) a = c + 1;
        else b = c;
      }
      // Types are unique in a map, so an id missing from this run is missing from the file.
      return nullptr;
    }
    if (k < key) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

OpenFile* findFile(int16_t number) {
  for (auto& f : st().chain)
    if (f->number == number) return f.get();
  return nullptr;
}

// With 0 and 2 open the result is 1. A closed file's number is thus given out again, and callers
// must not keep it after closing.
int16_t freeNumber() {
  // Our own numbers for open resource files: the smallest one not in use.
  for (int16_t n = 0;; ++n)
    if (!findFile(n)) return n;
}

void closeAll() {
  for (auto& f : st().chain) {
    freeItems(*f);
    rscFileClose(f->file);
  }
  st().chain.clear();
}

// Loads the preload area and hands each preload item a copy of its data.
// A preload area that cannot be had is no failure: the items then load on
// first use.
StatusCode preload(OpenFile& f, uint32_t preloadSize) {
  // An area above the limit is read only in part; items beyond the cut load on demand.
  const uint32_t P = std::min(preloadSize, kMaxPreload);
  if (P == 0) return 0;
  std::vector<uint8_t> block;
  try {
    block.resize(P);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  size_t got = 0;
  // Data starts directly after the map, so item offsets count from mapSize.
  StatusCode s = rscFileReadAt(f.file, f.mapSize, block.data(), P, &got);
  if (s) return s;
  // Unlike a lack of memory, a short read means the file is smaller than its header says, so the
  // open fails.
  if (got != P) return logErrorAt(kSrc, __LINE__)(kRscBadFile, "preload area cut short");
  for (size_t t = 0; t < f.types.size(); ++t) {
    const TypeRun& run = f.types[t];
    for (size_t k = 0; k < run.count; ++k) {
      Item& it = f.items[run.first + k];
      // An item that already has a handle, as when two types list the same entries, is not copied
      // again, which would lose the first handle.
      if (!(f.map[it.at + 2] & kFlagPreload) || it.handle) continue;
      if (it.offset > P || it.length > P - it.offset) return 0;  // cut by the 32760 limit
      MemHandle h = rscMemNewCopy(block.data() + it.offset, it.length);
      if (!h) return 0;
      it.handle = h;
    }
  }
  return 0;
}

// Reads an item's data into a new handle.
StatusCode loadItem(OpenFile& f, Item& it, MemHandle* out) {
  *out = nullptr;
  MemHandle h = nullptr;
  uint8_t* data = nullptr;
  StatusCode s = rscMemNew(it.length, &h, &data);
  if (s) return s;
  size_t got = 0;
  s = rscFileReadAt(f.file, f.mapSize + it.offset, data, it.length, &got);
  // The pointer is needed only for the read, so the handle is unlocked on success and failure
  // alike, before it may be disposed of.
  rscMemUnlock(h);
  if (!s && got != it.length)
    s = logErrorAt(kSrc, __LINE__)(kRscBadFile, "resource data cut short");
  if (s) {
    rscMemDispose(h);
    return s;
  }
  *out = h;
  return 0;
}

struct Found {
  OpenFile* file = nullptr;
  Item* item = nullptr;
};

// The item that holds this handle, in the newest file or in every file.
Found findByHandle(MemHandle h, bool allFiles) {
  // Items not loaded hold a null handle, so without this test a null argument would match the
  // first of them.
  if (!h) return {};
  for (auto& f : st().chain) {
    for (Item& it : f->items)
      if (it.handle == h) return {f.get(), &it};
    if (!allFiles) break;
  }
  return {};
}

// The newest item of that key that holds loaded data, else the newest one.
Found findLoaded(const char* type, int16_t id) {
  Found first;
  for (auto& f : st().chain) {
    Item* it = findItem(*f, type, id);
    if (!it) continue;
    if (it->handle) return {f.get(), it};
    // An item found but not loaded is kept as the fallback, so releasing it succeeds with nothing
    // to do instead of reporting kRscNotFound.
    if (!first.item) first = {f.get(), it};
  }
  return first;
}

// Without dispose the handle passes to the caller, who must free it. Either way the item forgets
// it, and the next request loads a fresh copy.
StatusCode dropItem(Found found, bool dispose) {
  if (!found.item) return st().lastError = kRscNotFound;
  if (found.item->handle && dispose) rscMemDispose(found.item->handle);
  found.item->handle = nullptr;
  return st().lastError = 0;
}

}  // namespace

// Also serves as a restart: files still open are closed and their loaded handles disposed of. The
// language source stays set.
StatusCode rscInit() {
  closeAll();
  st().lastError = 0;
  st().initialised = true;
  return 0;
}

StatusCode rscOpenFile(const char* path, int16_t* fileNumber) {
  if (fileNumber) *fileNumber = -1;
  auto f = std::make_unique<OpenFile>();
  StatusCode s = rscFileOpen(path, &f->file);
  if (s) return s;

  // Every failure after the file is open leaves through here, so handles and file are released. A
  // status of 0 becomes kRscBadFile, so a failure cannot be returned as success.
  auto fail = [&](StatusCode status) {
    freeItems(*f);
    rscFileClose(f->file);
    return status ? status : kRscBadFile;
  };

  uint8_t head[kHeadRead];
  size_t got = 0;
  s = rscFileReadAt(f->file, 0, head, sizeof head, &got);
  if (s) return fail(s);
  if (got <= 45 || std::memcmp(head, "RSRC", 4) != 0 || be16(head + 4) != 3)
    return fail(logErrorAt(kSrc, __LINE__)(kRscBadFile, "'%s' is not a resource file", path));
  const uint32_t M = be32(head + 14);
  if (M < 1 || M > kMaxMap)
    return fail(logErrorAt(kSrc, __LINE__)(kRscBadFile, "'%s': map size %lu", path,
                                           static_cast<unsigned long>(M)));
  f->mapSize = M;
  // The map begins at file offset 0 and includes the header. For a map of 1000 bytes, 512 come
  // from the first read and the remaining 488 are read from offset 512.
  f->map.assign(head, head + std::min<size_t>(got, M));
  if (f->map.size() < M) {
    size_t rest = M - f->map.size();
    f->map.resize(M);
    s = rscFileReadAt(f->file, static_cast<uint32_t>(M - rest), f->map.data() + (M - rest), rest, &got);
    if (s) return fail(s);
    if (got != rest)
      return fail(logErrorAt(kSrc, __LINE__)(kRscBadFile, "'%s': map cut short", path));
  }
  const uint32_t dataEnd = be32(head + 18);
  const uint32_t preloadSize = be32(head + 22);
  if (!parseMap(*f, dataEnd, preloadSize))
    return fail(logErrorAt(kSrc, __LINE__)(kRscBadFile, "'%s': damaged map", path));

  f->number = freeNumber();
  s = preload(*f, preloadSize);
  // Preload may already have made copies for some items; fail frees them.
  if (s) return fail(s);
  if (fileNumber) *fileNumber = f->number;
  // Added only when everything has succeeded, and at the front, so its items hide those of the
  // same key in older files.
  st().chain.insert(st().chain.begin(), std::move(f));
  return 0;
}

StatusCode rscCloseFile(int16_t fileNumber) {
  auto& chain = st().chain;
  auto pos = std::find_if(chain.begin(), chain.end(),
                          [&](const std::unique_ptr<OpenFile>& f) { return f->number == fileNumber; });
  if (pos == chain.end()) return logErrorAt(kSrc, __LINE__)(kRscBadNumber, "resource file %d", fileNumber);
  // Taken out of the chain before erase, which would otherwise destroy the OpenFile while its
  // handles and file are still to be released.
  std::unique_ptr<OpenFile> f = std::move(*pos);
  chain.erase(pos);
  freeItems(*f);
  return rscFileClose(f->file);
}

// Searches from the newest file to the oldest. The handle returned stays owned by its item, so
// repeated calls give the same one, and it dies with a release or when its file closes. A null
// type counts as not found.
MemHandle rscGetResource(const char* type, int16_t id) {
  StatusCode failure = 0;
  bool seen = false;
  if (type) {
    for (auto& f : st().chain) {
      Item* it = findItem(*f, type, id);
      if (!it) continue;
      seen = true;
      if (it->handle) {
        st().lastError = 0;
        return it->handle;
      }
      MemHandle h = nullptr;
      StatusCode s = loadItem(*f, *it, &h);
      if (!s) {
        it->handle = h;
        st().lastError = 0;
        return h;
      }
      // Passed over: an older file may still hold the item.
      if (!failure) failure = s;
    }
  }
  // A load error is reported only if no older file supplied the item, and the first error wins.
  st().lastError = seen && failure ? failure : kRscNotFound;
  return nullptr;
}

MemHandle rscGetMappedResource(const char* type, int16_t id, int16_t* idUsed) {
  if (idUsed) *idUsed = 0;
  MemHandle map = rscGetResource("LMAP", kRscLanguageMapId);
  if (!map) return nullptr;
  int16_t use = id;
  {
    std::vector<uint8_t> bytes;
    rscMemCopy(map, &bytes);
    // The entry count is checked against the data actually there.
    size_t count = bytes.size() >= 4 ? be32(bytes.data()) : 0;
    // Entries are 12 bytes after a 4-byte count. If 28 bytes are there, a stated count of 5 is cut
    // to (28 - 4) / 12 = 2.
    count = std::min(count, bytes.size() >= 4 ? (bytes.size() - 4) / 12 : 0);
    const uint16_t lang = currentLanguage();
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* e = bytes.data() + 4 + 12 * i;
      // The first fitting entry decides, so one for any language hides a later entry for the
      // current language.
      if (!type || std::memcmp(e, type, 4) != 0 || static_cast<int16_t>(be16(e + 4)) != id) continue;
      const uint16_t l = be16(e + 6);
      if (l == lang || l == kRscAnyLanguage) {
        use = static_cast<int16_t>(be16(e + 8));
        break;
      }
    }
  }
  // Without a fitting entry the id is used as given. idUsed is set even if this lookup fails.
  MemHandle h = rscGetResource(type, use);
  if (idUsed) *idUsed = use;
  return h;
}

// The item stays loaded in its file after the copy, and a null out only makes sure it is loaded.
StatusCode rscCopyResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
  if (out) out->clear();
  MemHandle h = rscGetResource(type, id);
  if (!h) return st().lastError;
  if (out) rscMemCopy(h, out);
  return 0;
}

StatusCode rscReleaseResource(const char* type, int16_t id) {
  return dropItem(type ? findLoaded(type, id) : Found{}, true);
}

StatusCode rscDetachResource(const char* type, int16_t id) {
  return dropItem(type ? findLoaded(type, id) : Found{}, false);
}

StatusCode rscReleaseHandle(MemHandle handle) { return dropItem(findByHandle(handle, true), true); }

StatusCode rscDetachHandle(MemHandle handle) { return dropItem(findByHandle(handle, true), false); }

StatusCode rscHandleOp(MemHandle handle, bool allFiles, int mode, uint8_t* flags) {
  Found found = findByHandle(handle, allFiles);
  if (!found.item) return st().lastError = kRscNotFound;
  switch (mode) {
    case kRscOpDetach: return dropItem(found, false);
    case kRscOpRelease: return dropItem(found, true);
    case kRscOpGetFlags: {
      uint8_t v = found.file->flags(*found.item) & kUserFlags;
      if (flags) *flags = v;
      // In this mode the return value is the flags themselves, so a nonzero result is not an
      // error.
      return v;
    }
    case kRscOpSetFlags: {
      uint8_t& f = found.file->flags(*found.item);
      // Bit 0x80 survives: flags 0x84 set to 0x01 become 0x81. A null pointer clears the other
      // seven bits.
      f = static_cast<uint8_t>((f & ~kUserFlags) | ((flags ? *flags : 0) & kUserFlags));
      return 0;
    }
  }
  return logErrorAt(kSrc, __LINE__)(kRscBadNumber, "handle operation %d", mode);
}

// Visits files, types and items as levels 0, 1 and 2, handing out pointers into the live maps. The
// callback must not open or close files, since that would change the chain being walked.
int rscEnumerate(RscEnumFn callback, void* context) {
  int r = kRscEnumGoOn;
  if (!callback) return r;
  for (auto& f : st().chain) {
    r = callback(0, RscEnumEntry{f->number, f->map.data(), f->map.size(), nullptr}, context);
    if (r == kRscEnumSkip) continue;
    // At file level there is nothing above to go on with, so both answers end the walk.
    if (r == kRscEnumStopLevel || r == kRscEnumEnd) return r;
    for (const TypeRun& run : f->types) {
      r = callback(1, RscEnumEntry{f->number, &f->map[run.at], kTypeEntry, nullptr}, context);
      if (r == kRscEnumSkip) continue;
      if (r == kRscEnumStopLevel) break;  // on to the next file
      if (r == kRscEnumEnd) return r;
      for (size_t k = 0; k < run.count; ++k) {
        const Item& it = f->items[run.first + k];
        r = callback(2, RscEnumEntry{f->number, &f->map[it.at], kItemEntry, it.handle}, context);
        // Leaves only this type's items; the walk goes on with the next type.
        if (r == kRscEnumStopLevel) break;
        if (r == kRscEnumEnd) return r;
      }
    }
  }
  // The last callback's answer, or kRscEnumGoOn when no file is open.
  return r;
}

// Set by lookups, releases, detaches and rscInit. Opening and closing files report through their
// return values only.
StatusCode rscLastError() { return st().lastError; }

// The source is asked again at each mapped lookup, so a language change takes effect at once. Null
// means language 0.
void rscSetLanguageSource(RscLanguageFn language) { st().language = language; }
