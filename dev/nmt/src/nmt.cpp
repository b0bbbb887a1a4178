// Name table: buckets of entries keyed by the byte sum of the normalised
// name, and the map from predefined numbers to dynamic ids.
#include "nmt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "intl.h"
#include "rsc.h"

namespace {

// One name. The chain order of a bucket is newest first; a bucket's vector
// holds its chain oldest first, so walks run from the back.
struct Entry {
  // The low byte is the bucket index and the high byte the sequence, so findById can choose the
  // bucket from the id alone.
  NameId id = 0;
  uint16_t useCount = 0;
  // Zero means none. A nonzero value is what nmtLookup hands out for an entry it finds, in place
  // of id.
  uint8_t fixedNumber = 0;
  NameKind kind = 0;
  std::array<uint8_t, 256> name{};  // PStr as the caller spelled it
  std::array<uint8_t, 256> key{};   // PStr: normalised and folded (kind 16: as given)
};

struct Table {
  std::array<std::vector<Entry>, 256> buckets;
  bool haveMap = false;
  // A slot holds the dynamic id for a first listing, the earlier number for a repeated name, or 0
  // for an unused or invalid one.
  std::vector<NameId> predefined;  // id[n-1] for predefined number n
};

std::unique_ptr<Table> gTable;
std::array<uint8_t, 8> gSpecials{};  // PStr of at most 7 characters
uint16_t gPredefinedAttrs = 0;

StatusCode defaultCopy(const char* type, int16_t id, std::vector<uint8_t>* out) {
  return rscCopyResource(type, id, out);
}
void defaultRelease(const char* type, int16_t id) { rscReleaseResource(type, id); }
const NmtResourceOps kDefaultOps{defaultCopy, defaultRelease};
const NmtResourceOps* gOps = &kDefaultOps;

// A null member of the installed ops falls back to the resource manager for that operation alone.
StatusCode copyResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
  return (gOps->copy ? gOps->copy : defaultCopy)(type, id, out);
}
void releaseResource(const char* type, int16_t id) { (gOps->release ? gOps->release : defaultRelease)(type, id); }

// The length byte travels with the text, so dst may need up to 256 bytes. memmove allows
// overlapping buffers.
void copyPStr(const uint8_t* src, uint8_t* dst) { std::memmove(dst, src, size_t(src[0]) + 1); }

bool isSpecial(uint8_t c) {
  for (size_t i = 1; i <= gSpecials[0]; ++i)
    if (gSpecials[i] == c) return true;
  return false;
}

// The key a name is hashed and compared by.
StatusCode keyOf(const uint8_t* name, NameKind kind, uint8_t* key) {
  // An exact name is its own key: no character check runs, and case and blanks count in the
  // comparison.
  if (kind == kNmtExactName) {
    copyPStr(name, key);
    return 0;
  }
  return nmtNormalizeName(name, key, 1);
}

// "To" has the key "TO", 84 + 79 = 163, so it lands in bucket 163 and the first name there gets id
// 0x01A3.
uint8_t bucketOf(const uint8_t* key) {
  unsigned sum = 0;
  for (size_t i = 1; i <= key[0]; ++i) sum += key[i];
  return uint8_t(sum % 256);
}

bool sameKey(const uint8_t* a, const uint8_t* b) {
  return a[0] == b[0] && std::memcmp(a + 1, b + 1, a[0]) == 0;
}

// Needs a live gTable. The pointer goes stale once a push_back in nmtLookup moves the bucket's
// vector.
const Entry* findById(NameId id) {
  for (const Entry& e : gTable->buckets[id & 0xFF])
    if (e.id == id) return &e;
  return nullptr;
}

// Masking with 0x7F drops bit 15: 0x0003 and 0x8003 both count as number 3, while 0x0103 is a
// dynamic id.
bool isPredefinedNumber(NameId id) { return ((id >> 8) & 0x7F) == 0; }

}  // namespace

// The work is done in tmp so that out may be name. out receives the squeezed text even when the
// checks below then reject it.
StatusCode nmtNormalizeName(const uint8_t* name, uint8_t* out, uint8_t caseFold) {
  std::array<uint8_t, 256> tmp{};
  size_t n = 0;
  bool pendingBlank = false;
  uint8_t blank = ' ';
  for (size_t i = 1; i <= name[0]; ++i) {
    uint8_t c = name[i];
    if (intlIsSpace(&name[i])) {
      // With n still 0 the run is leading and is dropped. Otherwise the run is represented by the
      // blank character that began it.
      if (n > 0 && !pendingBlank) {
        pendingBlank = true;
        blank = c;
      }
      continue;
    }
    if (pendingBlank) {
      tmp[++n] = blank;
      pendingBlank = false;
    }
    tmp[++n] = c;
  }
  if (pendingBlank) tmp[++n] = blank;  // a run at the end stays one blank
  // n cannot pass 255, because each blank written stands for at least one blank read.
  tmp[0] = uint8_t(n);
  if (caseFold) intlMapCaseP(tmp.data(), tmp.data());
  copyPStr(tmp.data(), out);

  // Names that are empty or all blanks stop here, before the first character is read.
  if (intlCharCountP(out) == 0) return kNmtBadName;
  const uint8_t* p = out + 1;
  const uint8_t* end = out + 1 + out[0];
  if (!intlIsLetter(p)) return kNmtBadName;
  p = intlNextChar(p);
  while (p < end) {
    // The special list is consulted just for characters classed as other, so with "_-." the name
    // "A_b" passes and "Cost$" fails.
    if (intlIsOther(p) && !isSpecial(*p)) return kNmtBadName;
    p = intlNextChar(p);
  }
  return 0;
}

StatusCode nmtLookup(const uint8_t* name, NameKind kind, uint16_t flags, uint8_t storeSpelling, NameId* id) {
  // Read before *id is cleared, since under kNmtKeepNumber the input carries the fixed number.
  const NameId given = *id;
  *id = 0;
  if (!gTable) return kNmtUnknown;
  std::array<uint8_t, 256> key{};
  if (StatusCode st = keyOf(name, kind, key.data())) return st;
  const uint8_t bucket = bucketOf(key.data());
  std::vector<Entry>& chain = gTable->buckets[bucket];

  // Sequences met during the walk. The marks are complete only when no entry matched, which is the
  // one case that uses them.
  std::array<bool, 128> used{};
  // Walking newest first makes a lookup with kNmtAnyKind return the latest entry added under that
  // key.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    used[(it->id >> 8) & 0x7F] = true;
    if (!sameKey(it->key.data(), key.data())) continue;
    if (kind != kNmtAnyKind && it->kind != kind) continue;
    *id = it->fixedNumber ? it->fixedNumber : it->id;
    // Replacing the spelling leaves key and bucket as they are, because both spellings normalise
    // to the same key.
    if (storeSpelling) copyPStr(name, it->name.data());
    if (!(flags & kNmtLookupOnly)) ++it->useCount;
    return 0;
  }
  if (flags & kNmtLookupOnly) return kNmtUnknown;
  uint16_t seq = 0;
  // Takes the lowest free sequence. It starts at 1 because a high byte of 0 marks a predefined
  // number.
  for (uint16_t s = 1; s <= kNmtBucketLimit; ++s)
    if (!used[s]) {
      seq = s;
      break;
    }
  if (seq == 0) return kNmtBucketFull;

  Entry e;
  // Sequence 2 in bucket 163 gives 2 * 256 + 163 = 675.
  e.id = NameId(seq * 256 + bucket);
  e.useCount = 1;
  e.fixedNumber = (flags & kNmtKeepNumber) ? uint8_t(given & 0xFF) : 0;
  e.kind = kind;
  copyPStr(name, e.name.data());
  e.key = key;
  // The adding call reports the dynamic id even if a fixed number was stored; nmtInit needs that
  // id for its map. Later lookups get the fixed number.
  chain.push_back(e);
  *id = e.id;
  return 0;
}

StatusCode nmtGetName(NameId id, uint8_t* name, NameKind* kind) {
  // Cleared first so that each failure path below leaves an empty name.
  if (name) name[0] = 0;
  if (id == 0 || !gTable) return kNmtUnknown;
  // A predefined number goes through the map; a name listed twice maps to
  // the earlier number, which is followed once more.
  for (int hop = 0; hop < 2 && isPredefinedNumber(id); ++hop) {
    // Without a map the number is searched as a plain id and not found, since entries have a high
    // byte of at least 1.
    if (!gTable->haveMap) break;
    const uint16_t n = id & 0xFF;
    if (n == 0 || n > gTable->predefined.size()) return kNmtUnknown;
    // With "Alpha" listed as 1 and again as 3 under one kind, 3 leads to 1 and 1 to the dynamic
    // id.
    id = gTable->predefined[n - 1];
    if (id == 0) return kNmtUnknown;
  }
  const Entry* e = findById(id);
  if (!e) return kNmtUnknown;
  if (name) copyPStr(e->name.data(), name);
  if (kind) *kind = e->kind;
  return 0;
}

StatusCode nmtInit(uint16_t loadPredefined) {
  gPredefinedAttrs = 0;
  // Replaces an existing table, which ends the validity of its dynamic ids.
  gTable = std::make_unique<Table>();
  gSpecials.fill(0);

  std::vector<uint8_t> bytes;
  if (StatusCode st = copyResource("STR ", 1537, &bytes)) {
    gTable.reset();
    return st;
  }
  releaseResource("STR ", 1537);
  if (!bytes.empty()) {
    // The length is capped by the 7 characters gSpecials can hold and by the bytes really present
    // after the length byte.
    size_t len = std::min<size_t>({size_t(bytes[0]), size_t(7), bytes.size() - 1});
    gSpecials[0] = uint8_t(len);
    std::memcpy(gSpecials.data() + 1, bytes.data() + 1, len);
  }
  if (!loadPredefined) return 0;

  std::vector<uint8_t> kinds, names;
  StatusCode st = copyResource("HEXA", 1536, &kinds);
  if (st == 0) st = copyResource("STR#", 1536, &names);
  // Both are released whether or not the copies succeeded.
  releaseResource("HEXA", 1536);
  releaseResource("STR#", 1536);
  if (st == 0 && names.size() < 2) st = kRscBadFile;
  if (st) {
    gTable.reset();
    return st;
  }

  const uint16_t count = uint16_t(names[0] << 8 | names[1]);
  std::vector<NameId> map;
  size_t at = 2;
  for (uint16_t n = 1; n <= count; ++n) {
    if (n > kNmtMaxPredefined) {
      st = kNmtTooManyPredefined;
      break;
    }
    // A list cut short is a damaged resource, not a shorter list.
    if (at >= names.size() || at + 1 + names[at] > names.size()) {
      st = kRscBadFile;
      break;
    }
    std::array<uint8_t, 256> name{};
    std::memcpy(name.data(), names.data() + at, size_t(names[at]) + 1);
    at += size_t(names[at]) + 1;
    // A kind list shorter than the names leaves the rest unused.
    const uint8_t k = n <= kinds.size() ? kinds[n - 1] : kNmtNoEntry;
    NameId word = 0;
    if (k != kNmtNoEntry) {
      // word goes in as the number to keep. It comes back as the new dynamic id, or as the earlier
      // number when the name is a repeat.
      word = n;
      StatusCode r = nmtLookup(name.data(), k, kNmtKeepNumber, 1, &word);
      // An invalid name does not stop the start-up; its number just stays unmapped.
      if (r == kNmtBadName) {
        word = 0;
      } else if (r) {
        st = r;
        break;
      } else if (k == kNmtAttrName) {
        // Counts listings, not distinct names: a repeated kind 5 name adds one each time.
        ++gPredefinedAttrs;
      }
    }
    // Pushed even when 0, so that index n - 1 keeps matching number n.
    map.push_back(word);
  }
  if (st) {
    // A failure part way discards the names already added as well, and later lookups return
    // kNmtUnknown.
    gTable.reset();
    gPredefinedAttrs = 0;
    return st;
  }
  gTable->predefined = std::move(map);
  gTable->haveMap = true;
  return 0;
}

// Calling it again, or after a failed nmtInit, changes nothing further.
StatusCode nmtTerm() {
  gTable.reset();
  gPredefinedAttrs = 0;
  return 0;
}

uint16_t nmtPredefinedAttrCount() { return gPredefinedAttrs; }

// The pointer is kept, not a copy, so the struct must outlive its use here.
void nmtSetResourceOps(const NmtResourceOps* ops) { gOps = ops ? ops : &kDefaultOps; }

StatusCode nmtConvertList(ListHandle list, NameKind kind, uint16_t targetType, ListHandle* out) {
  int16_t type = 0, size = 0;
  uint16_t count = 0;
  if (StatusCode st = lstInfo(list, &type, &size, &count)) return st;
  if (uint16_t(type) == targetType) return 0;
  ListHandle made = nullptr;
  if (StatusCode st = lstCreate(int16_t(targetType), targetType == 3 ? 2 : kLstVariable, 0, &made)) return st;
  for (uint16_t i = 0; i < count; ++i) {
    std::array<uint8_t, 256> buf{};
    uint16_t full = 0;
    StatusCode st = lstGetEx(list, i, buf.data(), uint16_t(buf.size()), &full);
    if (st == 0) {
      if (targetType == 3) {
        // The element is a name: a PStr no longer than its data.
        if (full == 0 || size_t(buf[0]) + 1 > full) buf[0] = 0;
        NameId id = 0;
        st = nmtLookup(buf.data(), kind, kNmtLookupOnly, 0, &id);
        if (st == 0) {
          // Stored low byte first whatever the host order; the other direction reads it back the
          // same way.
          const uint8_t word[2] = {uint8_t(id & 0xFF), uint8_t(id >> 8)};
          st = lstInsert(made, -1, word, 2);
        }
      } else {
        const NameId id = NameId(buf[0] | buf[1] << 8);
        std::array<uint8_t, 256> name{};
        st = nmtGetName(id, name.data(), nullptr);
        if (st == 0) st = lstInsertPStr(made, -1, name.data());
      }
    }
    if (st) {
      // One failing element abandons the whole conversion. The partial list is freed and *out
      // stays as the caller set it.
      memDisposeHandle(made);
      return st;
    }
  }
  *out = made;
  return 0;
}
