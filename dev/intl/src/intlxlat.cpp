// Character-set translation through the 256-byte tables of the resource
// file, and the OEM/ANSI conversions of the keyboard layer.
#include <cstring>

#include "intlint.h"
#include "log.h"
#include "winkbd.h"

// Converts text between character sets through a 256-byte table, picked by a from/to pair in a map
// that is read once and kept in gMap until resetTranslation. Table-based entry points load the
// table with intlLoadTranslation and then take one of two paths: intlTranslateBuffer goes byte for
// byte and can work in place, while intlTranslate can grow the text and needs a separate
// destination. The OEM/ANSI helpers use no table; they call the Windows conversions, and only
// while the store character set is 0.
static const char kSrc[] = "\\dev\\intl\\src\\intlxlat.cpp";

using namespace intlint;

namespace {

bool gMapLoaded = false;
std::vector<uint8_t> gMap;  // "HEXA" 1600 rows

// Bytes below 14 are copied untranslated, which frees their entries for other uses; a nonzero
// entry 1 or 2 marks a table that can turn one byte into two.
bool hasExpansions(const uint8_t* table) { return table[1] != 0 || table[2] != 0; }

}  // namespace

namespace intlint {
void resetTranslation() {
  gMapLoaded = false;
  gMap.clear();
}
}  // namespace intlint

void intlSetStoreCharSet(uint16_t set) { state().storeCharSet = set; }
uint16_t intlStoreCharSet() { return state().storeCharSet; }

StatusCode intlLoadTranslation(uint16_t fromSet, uint16_t toSet, uint8_t* table) {
  // A failed read leaves gMapLoaded false, so the next call tries again, and the local vector
  // keeps a bad map out of gMap.
  if (!gMapLoaded) {
    std::vector<uint8_t> map;
    if (loadResource("HEXA", 1600, &map) || map.empty() || map.size() % 6 != 0)
      return logErrorAt(kSrc, __LINE__)(kIntlBadResource, "translation map");
    gMap = std::move(map);
    gMapLoaded = true;
  }
  for (size_t at = 0; at + 6 <= gMap.size(); at += 6) {
    // A row is three little-endian 16-bit values: from, to and table id. Bytes 0x52 0x03 give
    // 0x0352, which is 850. The first matching row decides.
    uint16_t from = static_cast<uint16_t>(gMap[at] | gMap[at + 1] << 8);
    uint16_t to = static_cast<uint16_t>(gMap[at + 2] | gMap[at + 3] << 8);
    if (from != fromSet || to != toSet) continue;
    int16_t id = static_cast<int16_t>(gMap[at + 4] | gMap[at + 5] << 8);
    std::vector<uint8_t> t;
    if (loadResource("HEXA", id, &t) || t.size() != 256)
      return logErrorAt(kSrc, __LINE__)(kIntlBadResource, "translation table %d", id);
    std::memcpy(table, t.data(), 256);
    return 0;
  }
  return logErrorAt(kSrc, __LINE__)(kIntlNoTranslation, "from %u to %u", fromSet, toSet);
}

// Returns kIntlCut once dst is full; written then counts the bytes already stored, which can end
// with the first half of a two-byte expansion.
StatusCode intlTranslate(const uint8_t* src, size_t length, uint8_t* dst, size_t capacity, const uint8_t* table,
                         size_t* written) {
  size_t w = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = src[i];
    uint8_t out[2];
    size_t n = 1;
    if (b < 14) {
      out[0] = b;
    } else if (table[b] >= 14) {
      out[0] = table[b];
    } else {
      // An entry below 14 is an index back into the table. If table[200] is 3, table[3] is 65 and
      // table[4] is 66, byte 200 becomes 65 66; with table[4] zero it becomes 65 alone.
      uint8_t t = table[b];
      out[0] = table[t];
      out[1] = table[t + 1];
      n = out[1] ? 2 : 1;
    }
    for (size_t k = 0; k < n; ++k) {
      if (w >= capacity) {
        *written = w;
        return kIntlCut;
      }
      dst[w++] = out[k];
    }
  }
  *written = w;
  return 0;
}

// src and dst may be the same buffer, since one byte in gives exactly one byte out. A null pointer
// or zero length succeeds without loading a table.
StatusCode intlTranslateBuffer(uint16_t fromSet, uint16_t toSet, const uint8_t* src, uint8_t* dst, size_t length) {
  if (!src || !dst || length == 0) return 0;
  uint8_t table[256];
  if (StatusCode st = intlLoadTranslation(fromSet, toSet, table)) return st;
  if (hasExpansions(table)) return logErrorAt(kSrc, __LINE__)(kIntlNoFit, "table with expansions");
  // A table without the expansion mark may still name a slot: check first so
  // that a refusal leaves the text as it was.
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = src[i];
    if (b >= 14 && table[b] < 14 && table[table[b] + 1] != 0)
      return logErrorAt(kSrc, __LINE__)(kIntlNoFit, "translation grows");
  }
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = src[i];
    dst[i] = b < 14 ? b : (table[b] >= 14 ? table[b] : table[table[b]]);
  }
  return 0;
}

StatusCode intlTranslateBufferCount(uint16_t fromSet, uint16_t toSet, const uint8_t* src, size_t length, uint8_t* dst,
                                    size_t capacity, size_t* written) {
  *written = 0;
  if (!src || length == 0) return 0;
  uint8_t table[256];
  if (StatusCode st = intlLoadTranslation(fromSet, toSet, table)) return st;
  // On overflow the caller sees kIntlNoFit instead of kIntlCut, but written still holds the number
  // of bytes that reached dst.
  if (intlTranslate(src, length, dst, capacity, table, written))
    return logErrorAt(kSrc, __LINE__)(kIntlNoFit, "translation does not fit");
  return 0;
}

StatusCode intlTranslateP(uint16_t fromSet, uint16_t toSet, uint8_t* pstr) {
  // The length byte needs no update because this path keeps the length.
  return intlTranslateBuffer(fromSet, toSet, pstr + 1, pstr + 1, pstr[0]);
}

StatusCode intlTranslateC(uint16_t fromSet, uint16_t toSet, char* text) {
  if (!text) return 0;
  uint8_t* p = reinterpret_cast<uint8_t*>(text);
  return intlTranslateBuffer(fromSet, toSet, p, p, std::strlen(text));
}

StatusCode intlTranslateHandle(uint16_t fromSet, uint16_t toSet, MemHandle source, MemHandle* result) {
  *result = nullptr;
  if (!source) return 0;
  int32_t size = memGetHandleSizeLong(source);
  if (size <= 0) {
    *result = memNewHandle(0);
    return *result ? 0 : logErrorAt(kSrc, __LINE__)(memError(), nullptr);
  }
  uint8_t table[256];
  if (StatusCode st = intlLoadTranslation(fromSet, toSet, table)) return st;
  std::vector<uint8_t> src;
  {
    // The text is copied out so that the source can be unlocked before the result is allocated.
    uint8_t* p = memLockHandle(source);
    if (!p) return logErrorAt(kSrc, __LINE__)(memError(), nullptr);
    src.assign(p, p + size);
    memUnlockHandle(source);
  }
  const int32_t largest = kMemMaxHandleSize;
  std::vector<uint8_t> out;
  size_t written = 0;
  bool fitted = false;
  // The second try covers the worst case of two bytes for one: 100 bytes try 150, then 200. Each
  // try starts again from the first source byte, and the cap below can make both fail for a large
  // text.
  for (int32_t want : {size + 50, size * 2}) {
    if (want > largest) want = largest;
    out.assign(static_cast<size_t>(want), 0);
    if (intlTranslate(src.data(), src.size(), out.data(), out.size(), table, &written) == 0) {
      fitted = true;
      break;
    }
  }
  if (!fitted) return logErrorAt(kSrc, __LINE__)(kIntlNoFit, "translation of %ld bytes", long(size));
  MemHandle h = nullptr;
  if (StatusCode st = memPtrToHand(out.data(), &h, static_cast<int16_t>(written)))
    return logErrorAt(kSrc, __LINE__)(st, nullptr);
  *result = h;
  return 0;
}

StatusCode intlTranslateHandleInPlace(uint16_t fromSet, uint16_t toSet, MemHandle handle) {
  if (!handle) return 0;
  int32_t size = memGetHandleSizeLong(handle);
  if (size <= 0) return 0;
  uint8_t* p = memLockHandle(handle);
  if (!p) return logErrorAt(kSrc, __LINE__)(memError(), nullptr);
  StatusCode st = intlTranslateBuffer(fromSet, toSet, p, p, static_cast<size_t>(size));
  // Unlock before passing on st, so that a refused translation does not leave the handle locked.
  memUnlockHandle(handle);
  return st;
}

char* intlOemToAnsiC(char* text) {
  if (text && state().storeCharSet == 0) win::OemToAnsi(text, text);
  return text;
}

char* intlAnsiToOemC(char* text) {
  if (text && state().storeCharSet == 0) win::AnsiToOem(text, text);
  return text;
}

uint8_t* intlOemToAnsiP(uint8_t* pstr) {
  // A counted string has no terminator, so the variant that takes a length is used here.
  if (pstr && state().storeCharSet == 0)
    win::OemToAnsiBuff(reinterpret_cast<char*>(pstr + 1), reinterpret_cast<char*>(pstr + 1), pstr[0]);
  return pstr;
}

uint8_t* intlAnsiToOemP(uint8_t* pstr) {
  if (pstr && state().storeCharSet == 0)
    win::AnsiToOemBuff(reinterpret_cast<char*>(pstr + 1), reinterpret_cast<char*>(pstr + 1), pstr[0]);
  return pstr;
}
