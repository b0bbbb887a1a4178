// Infotype registry: text lines, the registry block and its checks, the
// environment filter. The layouts are drawn in itp.h.
#include <cstdio>
#include <cstring>

#include "intl.h"
#include "itp.h"
#include "log.h"

namespace {

// Keeps the registry as one block of bytes: a 12-byte header followed by packed entries and free
// space. entryBytes and entryAt convert between an entry and its bytes, and the other functions
// walk the block from the header on, guided by the count, the block size and the free size. Adding
// and removing must keep those three in step, because the end of the used part is worked out as
// size minus free. Rule names are read and written by itpParseLine and itpFormatLine, and
// itpFilterRegistry reduces the block to the entries for one environment.
const char kSrc[] = "\\dev\\itp\\src\\itpreg.cpp";

constexpr uint16_t kHeader = 12;
// Size and free space are 16-bit words in the header, so the block cannot grow beyond what they
// can express.
constexpr uint32_t kBlockLimit = 0xFFFF;

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) { return uint32_t(rd16(p)) | (uint32_t(rd16(p + 2)) << 16); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void wr32(uint8_t* p, uint32_t v) {
  wr16(p, uint16_t(v));
  wr16(p + 2, uint16_t(v >> 16));
}

// Sixteen fixed bytes, the name, the alias only if its flag is set, and padding to an even length.
// A name "Memo" without alias takes 16 + 1 + 4 = 21, padded to 22. Names are cut at 255 bytes to
// fit their length byte.
std::vector<uint8_t> entryBytes(const ItpEntry& e) {
  std::vector<uint8_t> b(16, 0);
  wr32(&b[0], e.defRef);
  for (int i = 0; i < 4; ++i) wr16(&b[4 + 2 * i], e.key[i]);
  wr16(&b[12], e.id);
  wr16(&b[14], e.flags);
  const size_t nl = std::min<size_t>(e.name.size(), 255);
  b.push_back(uint8_t(nl));
  b.insert(b.end(), e.name.begin(), e.name.begin() + long(nl));
  if (e.flags & kItpAliasFlag) {
    const size_t al = std::min<size_t>(e.alias.size(), 255);
    b.push_back(uint8_t(al));
    b.insert(b.end(), e.alias.begin(), e.alias.begin() + long(al));
  }
  if (b.size() % 2) b.push_back(0);
  return b;
}

// Decodes the entry at `at` of a block of `end` bytes; its length, 0 when damaged.
size_t entryAt(const uint8_t* b, size_t at, size_t end, ItpEntry* e) {
  // 17 is the fixed part plus the name's length byte, the least an entry can take. Each later
  // length is checked the same way before it is used. With a null e the entry is only checked and
  // measured.
  if (at + 17 > end) return 0;
  const uint8_t* p = b + at;
  size_t n = 17 + size_t(p[16]);
  if (at + n > end) return 0;
  const uint16_t flags = rd16(p + 14);
  if (flags & kItpAliasFlag) {
    if (at + n + 1 > end) return 0;
    size_t al = p[n];
    if (at + n + 1 + al > end) return 0;
    if (e) e->alias.assign(reinterpret_cast<const char*>(p + n + 1), al);
    n += 1 + al;
  } else if (e) {
    e->alias.clear();
  }
  if (e) {
    e->defRef = rd32(p);
    for (int i = 0; i < 4; ++i) e->key[i] = rd16(p + 4 + 2 * i);
    e->id = rd16(p + 12);
    e->flags = flags;
    e->name.assign(reinterpret_cast<const char*>(p + 17), p[16]);
  }
  // The padding byte is not checked against the end, so the result can reach one byte past it.
  return (n + 1) & ~size_t(1);
}

std::vector<uint8_t> pstr(const std::string& s) {
  std::vector<uint8_t> p(1, uint8_t(std::min<size_t>(s.size(), 255)));
  p.insert(p.end(), s.begin(), s.begin() + p[0]);
  return p;
}

const std::string& aliasOrName(const ItpEntry& e) { return (e.flags & kItpAliasFlag) ? e.alias : e.name; }

// Each mode bit adds a condition: 1 the name, 2 the id, 4 the four key words, 8 the alias or,
// without one, the name. Bit 8 overrides bit 1, and with no bits set any entry matches.
bool matches(const ItpEntry& e, const ItpEntry& q, uint16_t modes) {
  if ((modes & 1) && !(modes & 8) && intlCompareP(pstr(e.name).data(), pstr(q.name).data()) != 0) return false;
  if ((modes & 2) && e.id != q.id) return false;
  if ((modes & 4) && std::memcmp(e.key, q.key, sizeof e.key) != 0) return false;
  if ((modes & 8) && intlCompareP(pstr(aliasOrName(e)).data(), pstr(aliasOrName(q)).data()) != 0) return false;
  return true;
}

// Offset just past the last entry: a new block of 8192 with 8180 free gives 12, the end of the
// header.
uint16_t usedEnd(const ItpRegistry& r) { return uint16_t(rd16(&r.block[4]) - rd16(&r.block[6])); }

}  // namespace

// A long-form line is what sscanf("%lu,%lu,%lu,%lu,%lu,%lu,%s") takes: each
// number after optional white space, a comma right after it, and a name of
// non-blank characters after optional white space.
StatusCode itpParseLine(const std::string& line, ItpEntry* e) {
  unsigned long v[6] = {};
  char name[256] = {};
  *e = ItpEntry();
  // A line is a rule name, so at most 255 characters: %255s cannot cut it.
  if (line.size() > 255) return logErrorAt(kSrc, __LINE__)(kItpBadLine, "line of %u characters", unsigned(line.size()));
  const int got =
      std::sscanf(line.c_str(), "%lu,%lu,%lu,%lu,%lu,%lu,%255s", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], name);
  if (got == 7) {
    for (int i = 0; i < 4; ++i) e->key[i] = uint16_t(v[i]);
    e->id = uint16_t(v[4]);
    e->flags = uint16_t(v[5]);
    e->name = name;
    // The text after the tilde becomes the alias: "Memo~Note" splits into "Memo" and "Note".
    // Without a tilde the flag is dropped, so a set flag goes with an alias field that was really
    // given.
    if (e->flags & kItpAliasFlag) {
      size_t tilde = e->name.find('~');
      if (tilde == std::string::npos) {
        e->flags = uint16_t(e->flags & ~kItpAliasFlag);
      } else {
        e->alias = e->name.substr(tilde + 1);
        e->name.resize(tilde);
      }
    }
    return 0;
  }
  // Anything that is not a full long form is tried as the short form, a name followed by one digit
  // for the id and one letter for the flags: "Memo0A" gives name "Memo", id 0 and flags 2. The key
  // words, which this form lacks, get fixed values.
  if (line.size() < 2) return logErrorAt(kSrc, __LINE__)(kItpBadLine, "'%s'", line.c_str());
  const char flag = line.back(), digit = line[line.size() - 2];
  switch (flag) {
    case 'A': e->flags = 2; break;
    case 'D': e->flags = 1; break;
    case 'N': e->flags = 0; break;
    default: return logErrorAt(kSrc, __LINE__)(kItpBadLine, "'%s'", line.c_str());
  }
  if (digit < '0' || digit > '9') return logErrorAt(kSrc, __LINE__)(kItpBadLine, "'%s'", line.c_str());
  e->id = uint16_t(digit - '0');
  e->name = line.substr(0, line.size() - 2);
  e->key[0] = 1;
  e->key[1] = 1;
  e->key[2] = 437;
  e->key[3] = 1;
  return 0;
}

// Writes the long form whatever form the entry was read from. The six numbers and their commas
// take at most 36 characters, which leaves ample room for a name of 255; the alias is appended
// outside the buffer.
std::string itpFormatLine(const ItpEntry& e) {
  char buf[600];
  std::snprintf(buf, sizeof buf, "%u,%u,%u,%u,%u,%u,%s", unsigned(e.key[0]), unsigned(e.key[1]), unsigned(e.key[2]),
                unsigned(e.key[3]), unsigned(e.id), unsigned(e.flags), e.name.c_str());
  std::string s = buf;
  if (e.flags & kItpAliasFlag) s += "~" + e.alias;
  return s;
}

// Starts with no entries and the word at offset 2 set to 1. Adding, removing and this call set
// that word, while loading and filtering clear it.
void itpRegistryNew(ItpRegistry* r, uint32_t setId) {
  r->block.assign(8192, 0);
  wr16(&r->block[2], 1);
  wr16(&r->block[4], 8192);
  wr16(&r->block[6], 8192 - kHeader);
  wr32(&r->block[8], setId);
}

StatusCode itpRegistryAdd(ItpRegistry* r, const ItpEntry& e) {
  const std::vector<uint8_t> b = entryBytes(e);
  uint16_t size = rd16(&r->block[4]), free = rd16(&r->block[6]);
  if (free < b.size()) {
    // Grows by 8192, which exceeds the largest entry of 528 bytes. At a size of 57344 that would
    // give 65536, one over the limit, so only the missing bytes are added. If even that is too
    // much, the call fails before anything is written.
    uint32_t want = uint32_t(size) + 8192;
    if (want > kBlockLimit) want = uint32_t(size) + (b.size() - free);
    if (want > kBlockLimit) return logErrorAt(kSrc, __LINE__)(kItpRegistryFull, nullptr);
    free = uint16_t(free + (want - size));
    size = uint16_t(want);
    r->block.resize(size, 0);
  }
  // Worked out after the growth, which raised size and free by the same amount and so left the end
  // where it was.
  const uint16_t end = uint16_t(size - free);
  std::memcpy(&r->block[end], b.data(), b.size());
  wr16(&r->block[4], size);
  wr16(&r->block[6], uint16_t(free - b.size()));
  wr16(&r->block[0], uint16_t(rd16(&r->block[0]) + 1));
  wr16(&r->block[2], 1);
  return 0;
}

// Returns copies in block order. A damaged entry ends the list, as the place of the next one is
// then unknown, so the result can be shorter than the header's count.
std::vector<ItpEntry> itpRegistryEntries(const ItpRegistry& r) {
  std::vector<ItpEntry> out;
  const size_t end = usedEnd(r);
  size_t at = kHeader;
  for (uint16_t i = 0, n = rd16(&r.block[0]); i < n; ++i) {
    ItpEntry e;
    size_t len = entryAt(r.block.data(), at, end, &e);
    if (!len) break;
    out.push_back(e);
    at += len;
  }
  return out;
}

// The first match in block order wins and overwrites the whole query, including fields the modes
// did not compare. Without a match the query is unchanged.
StatusCode itpRegistryFind(const ItpRegistry& r, ItpEntry* query, uint16_t modes) {
  for (const ItpEntry& e : itpRegistryEntries(r)) {
    if (matches(e, *query, modes)) {
      *query = e;
      return 0;
    }
  }
  return kItpNotFound;
}

StatusCode itpRegistryRemove(ItpRegistry* r, const ItpEntry& e) {
  const size_t end = usedEnd(*r);
  size_t at = kHeader;
  for (uint16_t i = 0, n = rd16(&r->block[0]); i < n; ++i) {
    ItpEntry x;
    size_t len = entryAt(r->block.data(), at, end, &x);
    if (!len) break;
    // All fields but defRef must agree, so an entry can be removed without knowing its definition
    // reference.
    if (std::memcmp(x.key, e.key, sizeof x.key) == 0 && x.id == e.id && x.flags == e.flags && x.name == e.name &&
        x.alias == e.alias) {
      // Closes the gap by moving later entries down, so the free space stays in one piece at the
      // end, where itpRegistryAdd expects it. The freed tail is zeroed.
      std::memmove(&r->block[at], &r->block[at + len], end - at - len);
      std::memset(&r->block[end - len], 0, len);
      wr16(&r->block[6], uint16_t(rd16(&r->block[6]) + len));
      wr16(&r->block[0], uint16_t(n - 1));
      wr16(&r->block[2], 1);
      return 0;
    }
    at += len;
  }
  return kItpNotFound;
}

// The old entry's place is given up only when the new one fits: a failed
// add leaves the registry as it was.
StatusCode itpRegistryReplace(ItpRegistry* r, const ItpEntry& old, const ItpEntry& e) {
  // The copy also restores the header, including the change word. After a success the new entry
  // stands last, which matters to itpRegistryFind since it takes the first match.
  const std::vector<uint8_t> before = r->block;
  if (StatusCode st = itpRegistryRemove(r, old)) return st;
  if (StatusCode st = itpRegistryAdd(r, e)) {
    r->block = before;
    return st;
  }
  return 0;
}

// Accepts saved bytes only if they belong to this set and rule count; *r is not touched until
// every check has passed. The status tells empty input, a header that does not fit and damaged
// entries apart.
StatusCode itpRegistryFromBytes(const std::vector<uint8_t>& bytes, uint16_t ruleCount, uint32_t setId,
                                ItpRegistry* r) {
  if (bytes.empty()) return logErrorAt(kSrc, __LINE__)(kItpCacheMissing, nullptr);
  if (bytes.size() < kHeader || bytes.size() > kBlockLimit) {
    return logErrorAt(kSrc, __LINE__)(kItpCacheStale, "cache of %u bytes", unsigned(bytes.size()));
  }
  const uint16_t count = rd16(&bytes[0]);
  // The saved bytes hold only the used part, while the header still gives the full block: size
  // 8192 with 8148 free must come as 44 bytes. If free exceeds size, the unsigned difference wraps
  // to a huge value and fails as well.
  if (uint32_t(rd16(&bytes[4])) - rd16(&bytes[6]) != bytes.size() || count != ruleCount || rd32(&bytes[8]) != setId) {
    return logErrorAt(kSrc, __LINE__)(kItpCacheStale, nullptr);
  }
  // Every entry must lie inside the bytes read, and they must fill them.
  size_t at = kHeader;
  for (uint16_t i = 0; i < count; ++i) {
    size_t len = entryAt(bytes.data(), at, bytes.size(), nullptr);
    // One byte of excess is allowed, because the padding of the last entry may not have been
    // saved.
    if (!len || at + len > bytes.size() + 1) return logErrorAt(kSrc, __LINE__)(kItpBadItem, "entry %u", unsigned(i));
    at += len;
  }
  if (at < bytes.size()) return logErrorAt(kSrc, __LINE__)(kItpBadItem, "bytes after the last entry");
  r->block = bytes;
  // Adds that missing padding byte, so the next entry added starts at an even offset.
  if (at > r->block.size()) r->block.resize(at, 0);
  wr16(&r->block[4], uint16_t(r->block.size()));
  // The block is now exactly as long as its contents, so the first add has to grow it.
  wr16(&r->block[6], 0);
  wr16(&r->block[2], 0);
  return 0;
}

// Keeps entries of the system kind in the resource language, and of those sharing an id and an
// alias or name only the best one. A match of the user language counts 2 and a match of the
// country 1, so language outweighs country.
void itpFilterRegistry(ItpRegistry* r, uint16_t resourceLanguage, uint16_t userLanguage, uint16_t country) {
  std::vector<ItpEntry> kept;
  auto score = [&](const ItpEntry& e) { return (e.key[3] == userLanguage ? 2 : 0) + (e.key[1] == country ? 1 : 0); };
  for (const ItpEntry& e : itpRegistryEntries(*r)) {
    if (e.key[0] != kItpSystemKind || e.key[2] != resourceLanguage) continue;
    ItpEntry* x = nullptr;
    for (ItpEntry& k : kept) {
      if (matches(k, e, 2 | 8)) {
        x = &k;
        break;
      }
    }
    if (!x) {
      kept.push_back(e);
      continue;
    }
    const int se = score(e), sx = score(*x);
    // A better score replaces the kept entry, and on a tie the earlier one stays. The exception is
    // a kept entry matching neither language nor country: it gives way to one with country 1. With
    // country 44, a kept entry for 33 scoring 0 is replaced by one for 1 that also scores 0.
    if (se > sx || (sx == 0 && e.key[1] == 1) || (e.key[0] == kItpSystemKind && x->key[0] != kItpSystemKind)) *x = e;
  }
  ItpRegistry fresh;
  itpRegistryNew(&fresh, rd32(&r->block[8]));
  for (const ItpEntry& e : kept) itpRegistryAdd(&fresh, e);
  // The block is cut while the header still holds the old size and free values, as usedEnd depends
  // on them; only then are they rewritten to the trimmed size and 0.
  fresh.block.resize(usedEnd(fresh));
  wr16(&fresh.block[4], uint16_t(fresh.block.size()));
  wr16(&fresh.block[6], 0);
  wr16(&fresh.block[2], 0);
  r->block.swap(fresh.block);
}
