// Infotype definition compiler: stored items to run-time items, and their
// release. Every length and every PStr is checked against the item it lies
// in, so a damaged definition gives a status, never a read past its end.
#include <cstring>

#include "itp.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "nmt.h"
#include "val.h"

namespace {

// Turns a stored definition, a run of items with big-endian lengths closed by an item of type 0,
// into a block of items with little-endian lengths in which texts, lists and pictures have become
// handles and attribute names have become ids. itpCompileDefinition sizes an item with
// itpCompiledSize, copies its start and lets fixUp replace the variable parts, while Work records
// what was made so a failed item can be undone. releaseItem must free at the same offsets fixUp
// fills, so the two change together. Attribute lookup, pictures and folders come through
// replaceable pointers shared by the whole file.
const char kSrc[] = "\\dev\\itp\\src\\itpcomp.cpp";

StatusCode nmtAttrLookup(const uint8_t* pstr, uint16_t* id) {
  return nmtLookup(pstr, kNmtAttrName, kNmtLookupOnly, 0, id);
}
StatusCode (*gLookup)(const uint8_t*, uint16_t*) = nmtAttrLookup;

const ItpPictureOps kNoPictures{itpLoadPictureById, itpReleasePicture};  // the picture files
const ItpPictureOps* gPictures = &kNoPictures;

std::vector<ItpFolder> noFolders() { return {}; }
std::vector<ItpFolder> (*gFolders)() = noFolders;

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// One item being compiled: the source item and the handles made so far, so
// that a failure can free exactly those.
struct Work {
  const uint8_t* src;
  uint16_t len;  // source length
  std::vector<uint8_t> out;
  // Holds text and list handles alike, since both are disposed the same way. Once the item is
  // appended to the block, the handles written into its bytes are the only record of them.
  std::vector<MemHandle> made;
  std::vector<uint16_t> pictures;
};

StatusCode bad(int line, const char* what) { return logErrorAt(kSrc, line)(kItpBadItem, "%s", what); }

// The PStr at source offset `at`; *next is the even offset after it.
StatusCode pstrAt(const Work& w, size_t at, const uint8_t** p, size_t* next) {
  // The first test comes first so that the length byte itself is not read beyond the item.
  if (at >= w.len || at + 1 + w.src[at] > w.len) return bad(__LINE__, "text runs past its item");
  *p = w.src + at;
  // Padding is counted from the item's start: a text of 3 at offset 8 ends at 12 and next is 12, a
  // text of 4 ends at 13 and next is 14. In an item of odd length next can lie one past the end,
  // so whoever reads there has to check again.
  size_t n = at + 1 + w.src[at];
  *next = (n + 1) & ~size_t(1);
  return 0;
}

// Puts a copy of the PStr, length byte included, into a new handle and stores that handle in the
// four bytes at outAt. An empty text allocates nothing and is stored as four zero bytes, which
// release passes over.
StatusCode textHandle(Work& w, const uint8_t* pstr, size_t outAt) {
  if (outAt + 4 > w.out.size()) return bad(__LINE__, "handle outside its item");
  if (pstr[0] == 0) {
    std::memset(&w.out[outAt], 0, 4);
    return 0;
  }
  MemHandle h = memNewHandle(int16_t(pstr[0] + 1));
  if (!h) return logErrorAt(kSrc, __LINE__)(kItpNoMemory, nullptr);
  // Recorded before anything else can go wrong, so the cleanup in itpCompileDefinition finds it.
  w.made.push_back(h);
  std::memcpy(memLockHandle(h), pstr, size_t(pstr[0]) + 1);
  memUnlockHandle(h);
  valPutHandle(&w.out[outAt], h);
  return 0;
}

// Texts at outAt, outAt+4, ... from `count` PStrs starting at source `at`.
StatusCode texts(Work& w, size_t at, size_t outAt, int count, size_t* next) {
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = nullptr;
    // `at` is passed by value and also receives the next offset, which moves the loop on to the
    // following text.
    if (StatusCode st = pstrAt(w, at, &p, &at)) return st;
    if (StatusCode st = textHandle(w, p, outAt + 4 * size_t(i))) return st;
  }
  if (next) *next = at;
  return 0;
}

// Keeps a stored id when it is not zero and bits 8 to 14 are clear; otherwise the name decides. So
// 0x0041 and 0x8041 are taken as they are, while 0 and 0x0141 are looked up by name.
StatusCode resolve(uint16_t stored, const uint8_t* name, uint16_t* id) {
  if (stored != 0 && (stored & 0x7F00) == 0) {
    *id = stored;
    return 0;
  }
  StatusCode st = gLookup(name, id);
  if (st == kNmtUnknown) {
    return logErrorAt(kSrc, __LINE__)(kItpUnknownName, "attribute '%.*s'", int(name[0]),
                                      reinterpret_cast<const char*>(name + 1));
  }
  return st;
}

// Attribute id at outAt from the u16 before the name PStr at source `nameAt`.
StatusCode attrAt(Work& w, size_t nameAt, size_t outAt, size_t* next) {
  const uint8_t* name = nullptr;
  if (StatusCode st = pstrAt(w, nameAt, &name, next)) return st;
  uint16_t id = 0;
  // The stored word is read from the output, where the initial copy of the item put it, and is
  // overwritten there by the resolved id.
  if (StatusCode st = resolve(rd16(&w.out[outAt]), name, &id)) return st;
  wr16(&w.out[outAt], id);
  return 0;
}

// Creates an empty list and records it for cleanup. A success status with a null list is treated
// as lack of memory.
StatusCode newList(Work& w, int16_t type, int16_t size, ListHandle* list) {
  if (StatusCode st = lstCreate(type, size, 0, list)) return st;
  if (!*list) return logErrorAt(kSrc, __LINE__)(kItpNoMemory, nullptr);
  w.made.push_back(*list);
  return 0;
}

// Reads a four-byte reference: the first byte chooses library or program file, the word at +2 is
// the picture number. A picture that cannot be loaded is no error; the item then holds handle 0.
StatusCode picture(Work& w, size_t flagAt, size_t outAt) {
  if (flagAt + 4 > w.len) return bad(__LINE__, "picture reference past its item");
  uint16_t h = gPictures->loadById(w.src[flagAt] != 0, rd16(w.src + flagAt + 2));
  if (h) w.pictures.push_back(h);
  wr16(&w.out[outAt], h);
  return 0;
}

// Replaces the variable parts of one item. On entry the output has its full compiled size and
// starts with a copy of the source bytes, zero-filled if the source was shorter. Reads past the
// fixed part go to the source, because stored texts vary in length while the compiled offsets are
// fixed.
StatusCode fixUp(Work& w, uint8_t type, uint8_t version) {
  size_t next = 0;
  switch (type) {
    case 1: return texts(w, 8, 8, 1, nullptr);
    case 4: {
      if (w.len < 28) return bad(__LINE__, "short item");
      // The output starts at the largest size for this type, and each sub-kind cuts it to 32 or 36
      // bytes before filling it, so the length written later is the cut one.
      switch (w.src[26]) {
        case 0:
          w.out.resize(32);
          return picture(w, 30, 30);
        case 2: w.out.resize(32); return 0;
        case 8: w.out.resize(32); return texts(w, 28, 28, 1, nullptr);
        case 10: w.out.resize(36); return texts(w, 32, 32, 1, nullptr);
        default: return logErrorAt(kSrc, __LINE__)(kItpBadItem, "sub-kind %u", unsigned(w.src[26]));
      }
    }
    case 5:
      // Version 0 holds a single attribute whose id stays in the item; version 1 holds a counted
      // series that goes into a list, which moves the three texts from offset 34 to 38.
      if (version == 0) {
        if (StatusCode st = attrAt(w, 34, 32, &next)) return st;
        return texts(w, next, 34, 3, nullptr);
      } else {
        const uint16_t n = rd16(&w.out[32]);
        ListHandle list = nullptr;
        if (StatusCode st = newList(w, 3, 2, &list)) return st;
        // Overwrites copied source bytes from offset 34 on, which is why the loop below reads its
        // entries from the source.
        valPutHandle(&w.out[34], list);
        size_t at = 34;
        for (uint16_t i = 0; i < n; ++i) {
          if (at + 2 > w.len) return bad(__LINE__, "entry past its item");
          const uint16_t stored = rd16(w.src + at);
          const uint8_t* name = nullptr;
          // Moves `at` past the padded name, so it stands on the next entry or, after the last
          // one, on the first of the three texts.
          if (StatusCode st = pstrAt(w, at + 2, &name, &at)) return st;
          uint16_t id = 0;
          if (StatusCode st = resolve(stored, name, &id)) return st;
          uint8_t word[2];
          wr16(word, id);
          if (StatusCode st = lstInsert(list, -1, word, 2)) return st;
        }
        return texts(w, at, 38, 3, nullptr);
      }
    case 6: return texts(w, 32, 32, 1, nullptr);
    case 7: return texts(w, 32, 32, 3, nullptr);
    case 8:
      if (StatusCode st = attrAt(w, 36, 34, &next)) return st;
      return texts(w, next, 36, 3, nullptr);
    case 9:
      if (StatusCode st = attrAt(w, 36, 34, &next)) return st;
      return texts(w, next, 36, 2, nullptr);
    case 10:
    case 11: return texts(w, 4, 4, 1, nullptr);
    case 12:
    case 14: {
      // The limits equal the sizes itpCompiledSize gives for these two types.
      const uint16_t limit = type == 12 ? 1542 : 12806;
      if (w.len > limit) return bad(__LINE__, "variable item too long");
      // Takes the item whole at its own length, replacing the full-size zero-filled buffer.
      w.out.assign(w.src, w.src + w.len);
      return 0;
    }
    case 13: {
      const uint16_t n = rd16(&w.out[4]);
      ListHandle list = nullptr;
      if (StatusCode st = newList(w, 0, 4, &list)) return st;
      valPutHandle(&w.out[6], list);
      size_t at = 6;
      for (uint16_t i = 0; i < n; ++i) {
        if (at + 4 > w.len) return bad(__LINE__, "entry past its item");
        uint8_t entry[4] = {w.src[at], w.src[at + 1], w.src[at + 2], w.src[at + 3]};
        const uint8_t* name = nullptr;
        if (StatusCode st = pstrAt(w, at + 4, &name, &at)) return st;
        // Only entries whose first byte is 0 name an attribute. Passing 0 as the stored id forces
        // the lookup by name, and the result replaces the word at +2; other entries keep their
        // four bytes and their name is only stepped over.
        if (entry[0] == 0) {
          uint16_t id = 0;
          if (StatusCode st = resolve(0, name, &id)) return st;
          wr16(entry + 2, id);
        }
        if (StatusCode st = lstInsert(list, -1, entry, 4)) return st;
      }
      return 0;
    }
    case 15: {
      if (StatusCode st = texts(w, 8, 8, 1, &next)) return st;
      ListHandle list = nullptr;
      if (StatusCode st = newList(w, 0, kLstVariable, &list)) return st;
      valPutHandle(&w.out[12], list);
      // With this bit set the list is filled from the folder source at compile time, and entries
      // stored in the item are ignored.
      if (w.len > 6 && (w.src[6] & 2)) {
        for (const ItpFolder& f : gFolders()) {
          std::vector<uint8_t> e(4, 0);
          wr16(e.data(), f.word);
          const size_t nl = std::min<size_t>(f.name.size(), 255);
          e.push_back(uint8_t(nl));
          e.insert(e.end(), f.name.begin(), f.name.begin() + long(nl));
          // Keeps the same shape as stored entries: four bytes, a PStr, and padding to an even
          // length.
          if (e.size() % 2) e.push_back(0);
          if (StatusCode st = lstInsert(list, -1, e.data(), uint16_t(e.size()))) return st;
        }
        return 0;
      }
      const uint16_t n = rd16(&w.out[4]);
      size_t at = next;
      for (uint16_t i = 0; i < n; ++i) {
        if (at + 5 > w.len) return bad(__LINE__, "entry past its item");
        // Four bytes, the length byte and the text, rounded up to even: a text of 3 gives 6 + 2 =
        // 8, a text of 4 gives 6 + 4 = 10.
        const size_t elen = 6 + 2 * size_t(w.src[at + 4] / 2);
        if (at + elen > w.len) return bad(__LINE__, "entry past its item");
        if (StatusCode st = lstInsert(list, -1, w.src + at, uint16_t(elen))) return st;
        at += elen;
      }
      return 0;
    }
    case 16:
      if (StatusCode st = attrAt(w, 32, 30, &next)) return st;
      if (StatusCode st = texts(w, next, 32, 2, &next)) return st;
      return picture(w, next, 40);
    case 17: {
      uint16_t n = rd16(&w.out[36]);
      // A count of 0 stands for all three texts, and larger counts are held to the three slots the
      // item has.
      if (n == 0) n = 3;
      return texts(w, 38, 38, n > 3 ? 3 : n, nullptr);
    }
    default: return 0;  // 0, 2, 3: nothing to do
  }
}

// Zeroes the slot after freeing, so a second pass over the same bytes finds no handle.
void freeHandleAt(uint8_t* at) {
  MemHandle h = valGetHandle(at);
  if (h) {
    // The handle is forgotten while it still exists, then disposed; the failure path in
    // itpCompileDefinition keeps the same order.
    valForgetHandle(h);
    memDisposeHandle(h);
  }
  std::memset(at, 0, 4);
}

void freePictureAt(uint8_t* at) {
  if (uint16_t h = rd16(at)) gPictures->release(h);
  wr16(at, 0);
}

// Frees what the compiler made in one compiled item.
void releaseItem(uint8_t* item, uint16_t len) {
  auto handles = [&](std::initializer_list<uint16_t> offsets) {
    // A slot that does not lie wholly inside the item is skipped, as compiled items of one type
    // can differ in length.
    for (uint16_t o : offsets)
      if (o + 4u <= len) freeHandleAt(item + o);
  };
  switch (item[0]) {
    case 1: handles({8}); break;
    case 4:
      if (item[26] == 0 && len >= 32) freePictureAt(item + 30);
      if (item[26] == 8) handles({28});
      if (item[26] == 10) handles({32});
      break;
    case 5:
      if (item[1] == 0) {
        handles({34, 38, 42});
      } else {
        // The list at 34 is freed like a text handle, followed by the three texts.
        handles({34, 38, 42, 46});
      }
      break;
    case 6: handles({32}); break;
    case 7: handles({32, 36, 40}); break;
    case 8: handles({36, 40, 44}); break;
    case 9: handles({36, 40}); break;
    case 10:
    case 11: handles({4}); break;
    case 13: handles({6}); break;
    case 15: handles({8, 12}); break;
    case 16:
      handles({32, 36});
      if (len >= 42) freePictureAt(item + 40);
      break;
    case 17: handles({38, 42, 46}); break;
    default: break;
  }
}

}  // namespace

void itpSetAttrLookup(StatusCode (*lookup)(const uint8_t*, uint16_t*)) { gLookup = lookup ? lookup : nmtAttrLookup; }
// Compiled items are released through whichever operations are set at that moment, so change them
// only when no compiled block made with the old ones is left.
void itpSetPictureOps(const ItpPictureOps* ops) { gPictures = ops ? ops : &kNoPictures; }
void itpSetFolderSource(std::vector<ItpFolder> (*folders)()) { gFolders = folders ? folders : noFolders; }

// Gives 0 for a type or version the compiler does not know. The version changes the size of type 5
// only. For types 4, 12 and 14 the value is an upper bound that fixUp replaces with the real size.
uint16_t itpCompiledSize(uint8_t type, uint8_t version) {
  static const uint16_t kSizes[18] = {4, 12, 12, 12, 284, 46, 36, 44, 48, 44, 8, 8, 1542, 10, 12806, 16, 42, 50};
  if (type > kItpMaxType || version > 1) return 0;
  if (type == 5 && version == 1) return 50;
  return kSizes[type];
}

// Frees the handles item by item up to the end item, then empties the block. At a damaged header
// it stops, because the next item cannot be found without a valid length, and the block is emptied
// all the same.
StatusCode itpReleaseCompiled(std::vector<uint8_t>* compiled) {
  std::vector<uint8_t>& b = *compiled;
  size_t at = 0;
  StatusCode st = 0;
  for (;;) {
    if (at + 4 > b.size()) {
      st = logErrorAt(kSrc, __LINE__)(kItpBadItem, "no end item");
      break;
    }
    const uint8_t type = b[at];
    const uint16_t len = rd16(&b[at + 2]);
    if (type > kItpMaxType || len < 4 || at + len > b.size()) {
      st = logErrorAt(kSrc, __LINE__)(kItpBadItem, "item type %u", unsigned(type));
      break;
    }
    if (type == 0) break;
    releaseItem(&b[at], len);
    at += len;
  }
  b.clear();
  return st;
}

// On success *out takes the new block, on failure it is emptied; neither releases handles from an
// earlier result, so pass that to itpReleaseCompiled first. kItpSkipped comes with a filled block
// and means that some items were left out.
StatusCode itpCompileDefinition(const std::vector<uint8_t>& source, std::vector<uint8_t>* out) {
  std::vector<uint8_t> block;
  StatusCode result = 0;
  size_t at = 0;
  for (;;) {
    if (at + 4 > source.size()) {
      result = logErrorAt(kSrc, __LINE__)(kItpBadItem, "definition has no end item");
      break;
    }
    const uint8_t type = source[at], version = source[at + 1];
    const uint16_t len = uint16_t((source[at + 2] << 8) | source[at + 3]);
    // A length below 4 would not cover the header, and a length of 0 would keep the loop on the
    // same item.
    if (len < 4 || at + len > source.size()) {
      result = logErrorAt(kSrc, __LINE__)(kItpBadItem, "item length %u at %u", unsigned(len), unsigned(at));
      break;
    }
    const uint16_t size = itpCompiledSize(type, version);
    if (size == 0) {  // unknown type or version: skipped, the rest still compiles
      result = kItpSkipped;
      at += len;
      continue;
    }
    Work w{source.data() + at, len, std::vector<uint8_t>(size, 0), {}, {}};
    // Longer items lose their tail here, but fixUp still reaches it through the source pointer.
    std::memcpy(w.out.data(), w.src, std::min<size_t>(len, size));
    StatusCode st = fixUp(w, type, version);
    if (st) {
      // This item is not in the block yet, so its handles must be freed from the record; earlier
      // items are freed by walking the block.
      for (MemHandle h : w.made) {
        valForgetHandle(h);
        memDisposeHandle(h);
      }
      for (uint16_t p : w.pictures) gPictures->release(p);
      block.push_back(0);  // close what was compiled so far, then release it
      block.push_back(0);
      block.push_back(4);
      block.push_back(0);
      itpReleaseCompiled(&block);
      out->clear();
      return st;
    }
    // Replaces the copied big-endian length with the compiled one, low byte first, as
    // itpReleaseCompiled and itpForEachItem read it.
    wr16(&w.out[2], uint16_t(w.out.size()));
    block.insert(block.end(), w.out.begin(), w.out.end());
    at += len;
    if (type == 0) {
      out->swap(block);
      return result;
    }
  }
  block.insert(block.end(), {0, 0, 4, 0});
  itpReleaseCompiled(&block);
  out->clear();
  return result == kItpSkipped ? kItpBadItem : result;
}

// Calls fn for items whose type bit is set in mask, until fn returns nonzero, the end item is
// reached or a header is damaged. The result counts the calls, including the one that stopped the
// walk.
uint16_t itpForEachItem(const std::vector<uint8_t>& block, uint32_t mask, uint8_t compiled, ItpItemFn fn,
                        uint32_t user) {
  uint16_t calls = 0, index = 0;
  size_t at = 0;
  while (at + 4 <= block.size()) {
    const uint8_t type = block[at];
    // The flag must match the block, since stored and compiled lengths have opposite byte order:
    // bytes 0 and 12 mean 12 in a stored item but 3072 in a compiled one.
    const uint16_t len = compiled ? rd16(&block[at + 2]) : uint16_t((block[at + 2] << 8) | block[at + 3]);
    if (len < 4 || at + len > block.size()) break;
    if (type == 0) break;
    // Stored blocks may carry types of 32 and above, for which the shift would be undefined.
    if (type < 32 && (mask & (uint32_t(1) << type))) {
      ++calls;
      if (fn(&block[at], index, compiled, user)) break;
    }
    // Counts items that the mask passes over too. Items skipped by the compiler are absent from
    // the compiled block, so the indexes of the two forms can differ.
    ++index;
    at += len;
  }
  return calls;
}

std::vector<std::string> itpFolderNameList() {
  std::vector<std::string> names;
  for (const ItpFolder& f : gFolders()) names.push_back(f.name);
  return names;
}
