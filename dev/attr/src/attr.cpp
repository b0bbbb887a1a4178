// Attribute manager: the table of definitions, its queries and changes, the
// predefined definitions of "HEXA" 259, the rule-database merge and the
// cache file. The layouts are drawn in attr.h.
#include "attr.h"

#include <cstdio>
#include <cstring>

#include "env.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "nmt.h"
#include "rsc.h"

namespace {

// Attribute definitions live in one byte block: a header followed by variable-length records, kept
// in the order of their names in the name table. The block is filled from the resource or from the
// cache file, then matched with the rule database, which holds the user-defined definitions.
// Lookups walk the records by offset and remember the last hit. Changes set a flag in the header,
// and shutdown writes the cache again when that flag is set. The state is global and unlocked, and
// the header may be read only while a table exists.
const char kSrc[] = "\\dev\\attr\\src\\attr.cpp";

constexpr uint32_t kBlockLimit = 0xFFFF;  // the block size is a stored u16
// The size of the largest record: a name of 255 characters takes (255 + 18) & ~1 = 272 bytes.
constexpr uint16_t kLoadSlack = 272;
// Room for five of the largest records, 5 * 272.
constexpr uint16_t kLoadGrow = 1360;

std::vector<uint8_t> gTab;
bool gHave = false;
// Kept from attrInit so that a rebuild knows whether to merge the rule items.
uint8_t gLoadFlag = 0;
bool gPrivate = false;
// Last hit of a find by id: an offset, never an address, and cleared on every
// change so a rebuilt or shifted table cannot answer from stale memory.
uint16_t gHitOffset = 0;
AttrId gHitId = 0;

// ---- seams --------------------------------------------------------------------------------
StatusCode noFind(const uint8_t*, bool, bool, uint32_t* ruleId) {
  *ruleId = 0;
  return kAttrNotFound;
}
StatusCode noCount(uint32_t, uint16_t* count) {
  *count = 0;
  return kAttrNotFound;
}
StatusCode noRead(uint32_t, uint16_t, std::vector<uint8_t>*, std::vector<uint8_t>*) { return kAttrNotFound; }
StatusCode noAdd(uint32_t, const uint8_t*, const std::vector<uint8_t>&, uint16_t*) { return kAttrNotFound; }
StatusCode noDelete(uint32_t, uint16_t) { return kAttrNotFound; }
// With these defaults every rule call answers "not found", which the synchronisation accepts as a
// database without a rule.
const AttrRuleOps kNoRules{noFind, noCount, noRead, noAdd, noDelete};
const AttrRuleOps* gRules = &kNoRules;

StatusCode rscCopyDefault(const char* type, int16_t id, std::vector<uint8_t>* out) {
  return rscCopyResource(type, id, out);
}
void rscReleaseDefault(const char* type, int16_t id) { rscReleaseResource(type, id); }
const AttrResourceOps kRscOps{rscCopyDefault, rscReleaseDefault};
const AttrResourceOps* gRes = &kRscOps;

uint16_t noGeneration() { return 0; }
uint16_t (*gGeneration)() = noGeneration;
void (*gCachePath)(char*, size_t) = nullptr;

// ---- table words ------------------------------------------------------------------------------
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Words are stored low byte first whatever the machine, since the same bytes go to the cache file.
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t rd32(const uint8_t* p) { return uint32_t(rd16(p)) | (uint32_t(rd16(p + 2)) << 16); }
void wr32(uint8_t* p, uint32_t v) {
  wr16(p, uint16_t(v));
  wr16(p + 2, uint16_t(v >> 16));
}

// These readers index the block directly, so callers must have checked gHave: an empty vector has
// no header.
uint16_t hCount() { return rd16(&gTab[0]); }
uint16_t hChanged() { return rd16(&gTab[2]); }
uint16_t hBlock() { return rd16(&gTab[4]); }
uint16_t hFree() { return rd16(&gTab[6]); }
uint16_t hHint() { return rd16(&gTab[8]); }
uint32_t hRule() { return rd32(&gTab[10]); }
// Offset just past the last record; the free bytes all lie at the end of the block.
uint16_t usedEnd() { return uint16_t(hBlock() - hFree()); }

void forgetHit() {
  gHitOffset = 0;
  gHitId = 0;
}
void markChanged() {
  wr16(&gTab[2], 1);
  forgetHit();
}

// 14 field bytes, a 2-byte item index, the length byte and the name, rounded up to even. Names of
// 4 and of 5 characters both take 22 bytes.
uint16_t recordSize(uint8_t nameLength) { return uint16_t((nameLength + 18) & ~1); }
uint16_t recordSizeAt(uint16_t off) { return recordSize(gTab[off + 16]); }

void freeTable() {
  gTab.clear();
  gHave = false;
  forgetHit();
}

// Drops any earlier contents. The zero fill also sets the count, the changed flag, the hint and
// the rule id to 0.
void newTable() {
  gTab.assign(kAttrGrowStep, 0);
  wr16(&gTab[4], kAttrGrowStep);
  wr16(&gTab[6], kAttrGrowStep - kAttrHeaderSize);
  gHave = true;
  forgetHit();
}

// The 14 field bytes of a definition from `p`.
void fieldsFromBytes(const uint8_t* p, AttrDef* d) {
  d->id = rd16(p);
  d->word1 = rd16(p + 2);
  d->valueType = rd16(p + 4);
  d->word3 = rd16(p + 6);
  std::memcpy(d->flags, p + 8, 6);
}
void fieldsToBytes(const AttrDef& d, uint8_t* p) {
  wr16(p, d.id);
  wr16(p + 2, d.word1);
  wr16(p + 4, d.valueType);
  wr16(p + 6, d.word3);
  std::memcpy(p + 8, d.flags, 6);
}

// Bits 0-13 of the value type are the AttrType; 30 and up is no type.
bool typeValid(uint16_t valueType) { return (valueType & 0x3FFF) < 30; }

// Walks the records from the first one, because they are ordered by name and not by id. The offset
// it returns holds only until the next insert or delete.
StatusCode findById(AttrId id, uint16_t* off) {
  if (!gHave) return logErrorAt(kSrc, __LINE__)(kAttrNotFound, nullptr);
  // Id 0 marks an empty hit, so it must not be answered from here.
  if (id != 0 && gHitId == id && gHitOffset != 0 && hChanged() == 0) {
    *off = gHitOffset;
    return 0;
  }
  uint16_t o = kAttrHeaderSize;
  const uint16_t end = usedEnd();
  for (uint16_t i = 0, n = hCount(); i < n && o < end; ++i) {
    if (rd16(&gTab[o]) == id) {
      *off = o;
      gHitOffset = o;
      gHitId = hChanged() ? 0 : id;  // a changed table never answers from the cache
      return 0;
    }
    o = uint16_t(o + recordSizeAt(o));
  }
  return logErrorAt(kSrc, __LINE__)(kAttrNotFound, "attribute %u", unsigned(id));
}

// Name (PStr) of the set that holds the user-defined definitions.
StatusCode setName(uint8_t out[256]) {
  std::vector<uint8_t> bytes;
  out[0] = 0;
  if (StatusCode st = gRes->copy("STR ", 1536, &bytes)) return st;
  // The length byte is cut to what the resource really holds: 4 bytes that claim a length of 10
  // give 3.
  size_t n = bytes.empty() ? 0 : std::min<size_t>(bytes[0], bytes.size() - 1);
  out[0] = uint8_t(n);
  if (n) std::memcpy(out + 1, bytes.data() + 1, n);
  gRes->release("STR ", 1536);
  return 0;
}

StatusCode findRule(bool create, uint32_t* ruleId) {
  uint8_t name[256];
  *ruleId = 0;
  if (StatusCode st = setName(name)) return st;
  StatusCode st = gRules->findRule(name, create, gPrivate, ruleId);
  if (st) return st;
  // Looking the rule up also stores its id in the header and marks the table changed.
  // attrSaveCache relies on this to write the current id.
  if (gHave && hRule() != *ruleId) {
    wr32(&gTab[10], *ruleId);
    markChanged();
  }
  return 0;
}

// Packed definition of a rule item: 14 field bytes, PStr name, even length.
std::vector<uint8_t> packDefinition(const AttrDef& d, const uint8_t* name) {
  // 15 bytes plus the name, rounded up to even: a name of 4 characters takes 20 bytes, the last
  // one a zero pad.
  std::vector<uint8_t> b(size_t((name[0] + 16) & ~1), 0);
  AttrDef copy = d;
  copy.id = 0;  // the id is re-resolved by name at every load
  fieldsToBytes(copy, b.data());
  b[14] = name[0];
  std::memcpy(&b[15], name + 1, name[0]);
  return b;
}

// Both the fixed part and the name must lie within the item. The item index is not part of the
// packed form, so callers that need it set it themselves.
bool unpackDefinition(const std::vector<uint8_t>& b, AttrDef* d) {
  if (b.size() < 15 || size_t(15) + b[14] > b.size()) return false;
  fieldsFromBytes(b.data(), d);
  d->name[0] = b[14];
  std::memcpy(d->name + 1, &b[15], b[14]);
  return true;
}

// The order follows the name table and not the name stored in the record, so an id without a name
// there cannot be inserted.
StatusCode nameForSort(AttrId id, uint8_t out[256]) { return nmtGetName(id, out, nullptr); }

// Finds the first record whose name sorts after the new one, so equal names go behind those
// already present. The hint is the place of the last insert; names that arrive in order therefore
// need no walk from the start.
StatusCode insertionPoint(const uint8_t* newName, uint16_t* at) {
  uint8_t name[256];
  const uint16_t end = usedEnd();
  uint16_t o = kAttrHeaderSize;
  uint16_t hint = hHint();
  if (hint >= kAttrHeaderSize && hint < end) {
    if (StatusCode st = nameForSort(rd16(&gTab[hint]), name)) return st;
    if (intlCompareP(newName, name) >= 0) o = hint;  // else drop the hint, start at the first
  }
  while (o < end) {
    if (StatusCode st = nameForSort(rd16(&gTab[o]), name)) return st;
    if (intlCompareP(newName, name) < 0) break;
    o = uint16_t(o + recordSizeAt(o));
  }
  *at = o;
  return 0;
}

// Makes room for `size` more bytes at the end of the block.
StatusCode growFor(uint16_t size) {
  if (hFree() >= size) return 0;
  uint32_t want = uint32_t(hBlock()) + kAttrGrowStep;
  // Near the 65535 limit a full step no longer fits, so the block grows by just the bytes asked
  // for before giving up.
  if (want > kBlockLimit) want = uint32_t(hBlock()) + size;
  if (want > kBlockLimit) return logErrorAt(kSrc, __LINE__)(kAttrTableFull, nullptr);
  // Must be computed before the block size in the header is overwritten.
  uint16_t grown = uint16_t(want - hBlock());
  gTab.resize(want, 0);
  wr16(&gTab[4], uint16_t(want));
  wr16(&gTab[6], uint16_t(hFree() + grown));
  return 0;
}

// Sort name, position and room are settled before the rule database is touched, so a full table
// fails without leaving an item behind. Offsets are used throughout because growing may move the
// block.
StatusCode insertRecord(const uint8_t* givenName, const AttrDef& def, bool persist) {
  uint8_t sortName[256];
  if (StatusCode st = nameForSort(def.id, sortName)) return st;
  uint16_t at = 0;
  if (StatusCode st = insertionPoint(sortName, &at)) return st;
  const bool predefined = attrIsPredefined(def.id);
  // Predefined records keep the name from their definition; others take the name given by the
  // caller.
  const uint8_t* ownName = predefined ? def.name : givenName;
  const uint16_t size = recordSize(ownName[0]);
  if (StatusCode st = growFor(size)) return st;

  uint16_t dbIndex = def.dbIndex;
  if (persist) {
    uint32_t rule = 0;
    if (StatusCode st = findRule(true, &rule)) return st;
    uint16_t position = 0;
    if (StatusCode st = gRules->addItem(rule, givenName, packDefinition(def, givenName), &position)) {
      return logErrorAt(kSrc, __LINE__)(st, nullptr);
    }
    dbIndex = position;
    // Later items moved up one place. Predefined records keep index 0: they
    // have no item, so a shift would give them one that is not theirs.
    const uint16_t end = usedEnd();
    for (uint16_t o = kAttrHeaderSize; o < end; o = uint16_t(o + recordSizeAt(o))) {
      // If the new item landed at 2, the records at 2 and 3 now refer to items 3 and 4. The new
      // record is not in the table yet, so it is not shifted.
      if (!attrIsPredefined(rd16(&gTab[o])) && rd16(&gTab[o + 14]) >= dbIndex) {
        wr16(&gTab[o + 14], uint16_t(rd16(&gTab[o + 14]) + 1));
      }
    }
  }

  const uint16_t end = usedEnd();
  // The ranges overlap, hence memmove; growFor has already made sure that the shifted tail fits.
  std::memmove(&gTab[at + size], &gTab[at], end - at);
  std::memset(&gTab[at], 0, size);
  fieldsToBytes(def, &gTab[at]);
  wr16(&gTab[at + 14], dbIndex);
  gTab[at + 16] = ownName[0];
  std::memcpy(&gTab[at + 17], ownName + 1, ownName[0]);
  wr16(&gTab[6], uint16_t(hFree() - size));
  wr16(&gTab[0], uint16_t(hCount() + 1));
  wr16(&gTab[8], at);
  markChanged();
  return 0;
}

// The name is left empty; callers get it through the name property.
void copyOut(uint16_t off, AttrDef* out) {
  fieldsFromBytes(&gTab[off], out);
  out->dbIndex = rd16(&gTab[off + 14]);
  out->name[0] = 0;
}

// The buffer must hold 256 bytes. A user-defined name comes from its rule item; an item without
// usable data yields an empty name and still status 0.
StatusCode nameProperty(uint16_t off, uint8_t* out) {
  const AttrId id = rd16(&gTab[off]);
  out[0] = 0;
  if (id == 0 || attrIsPredefined(id) || hRule() == 0) {
    // Without a known rule the record's own copy of the name is all there is.
    std::memcpy(out, &gTab[off + 16], size_t(gTab[off + 16]) + 1);
    return 0;
  }
  std::vector<uint8_t> name, data;
  if (StatusCode st = gRules->readItem(hRule(), rd16(&gTab[off + 14]), &name, &data)) return st;
  AttrDef d;
  if (!data.empty() && unpackDefinition(data, &d)) std::memcpy(out, d.name, size_t(d.name[0]) + 1);
  return 0;
}

// The size written depends on the property: two bytes for 0 to 3, one byte for 4 to 9, and a
// length-prefixed name for the name property.
StatusCode getProperty(AttrId id, uint16_t property, void* out, bool checked) {
  uint16_t off = 0;
  if (StatusCode st = findById(id, &off)) return st;
  if (checked && !typeValid(rd16(&gTab[off + 4]))) return logErrorAt(kSrc, __LINE__)(kAttrNotFound, nullptr);
  if (property <= 3) {
    // Property 2, for example, is the word at offset 4 of the record, the value type.
    uint16_t v = rd16(&gTab[off + 2 * property]);
    std::memcpy(out, &v, 2);
    return 0;
  }
  if (property <= 9) {
    *static_cast<uint8_t*>(out) = gTab[off + 8 + (property - 4)];
    return 0;
  }
  if (property == kAttrPropName) return nameProperty(off, static_cast<uint8_t*>(out));
  return logErrorAt(kSrc, __LINE__)(kAttrNotFound, "property %u", unsigned(property));
}

StatusCode nextDefinition(AttrIterator* it, AttrDef* out, bool checked) {
  if (!gHave) return kAttrNotFound;
  const uint16_t end = usedEnd();
  while (it->offset >= kAttrHeaderSize && it->offset < end) {
    uint16_t off = it->offset;
    // The cursor moves on before the type check, so a skipped record cannot stop the walk. It is a
    // byte offset, so inserting or deleting during a walk can leave it inside a record.
    it->offset = uint16_t(off + recordSizeAt(off));
    if (checked && !typeValid(rd16(&gTab[off + 4]))) continue;
    copyOut(off, out);
    return 0;
  }
  return kAttrEnd;
}

// ---- cache file -----------------------------------------------------------------------------
void cachePath(char* out, size_t size) {
  if (gCachePath) {
    gCachePath(out, size);
  } else {
    attrDefaultCachePath(out, size);
  }
}

StatusCode readWhole(StreamHandle* s, uint32_t size, std::vector<uint8_t>* bytes) {
  bytes->assign(size, 0);
  uint32_t done = 0;
  while (done < size) {
    // The read length is 16 bits wide, so larger files come in pieces: 70000 bytes are read as
    // 32768, 32768 and 4464.
    uint16_t want = uint16_t(std::min<uint32_t>(size - done, 0x8000));
    uint16_t got = 0;
    if (StatusCode st = fstrRead(s, bytes->data() + done, want, &got)) return st;
    if (got != want) return logErrorAt(kSrc, __LINE__)(kAttrCacheDamaged, "short read");
    done += got;
  }
  return 0;
}

// The table from the cache file's bytes; every length is checked against
// the bytes read.
StatusCode parseCache(const std::vector<uint8_t>& f) {
  if (f.size() < kAttrHeaderSize || f.size() > kBlockLimit) {
    return logErrorAt(kSrc, __LINE__)(kAttrCacheDamaged, "cache size %u", unsigned(f.size()));
  }
  const uint16_t count = rd16(&f[0]);
  uint32_t alloc = uint32_t(f.size());
  // Only the header is copied here, including the rule id, which attrLoadCache compares later.
  // Records are appended one by one after their checks.
  std::vector<uint8_t> t(f.begin(), f.begin() + kAttrHeaderSize);
  size_t in = kAttrHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    // Keeps room for the largest record before each append. The table therefore never outgrows
    // alloc, and the unsigned subtraction cannot wrap.
    if (alloc - t.size() < kLoadSlack) alloc += kLoadGrow;
    // The fixed part has to be present before its length byte at offset 16 is read.
    if (in + 17 > f.size()) return logErrorAt(kSrc, __LINE__)(kAttrCacheDamaged, "record %u", unsigned(i));
    const uint8_t len = f[in + 16];
    size_t body = size_t(17) + len;
    size_t stored = (body & 1) ? body + 1 : body;
    if (in + body > f.size()) return logErrorAt(kSrc, __LINE__)(kAttrCacheDamaged, "record %u", unsigned(i));
    size_t at = t.size();
    t.resize(at + recordSize(len), 0);
    std::memcpy(&t[at], &f[in], body);
    in += std::min(stored, f.size() - in);  // a last pad byte may be missing
  }
  if (alloc > kBlockLimit) return logErrorAt(kSrc, __LINE__)(kAttrTableFull, nullptr);
  const uint16_t used = uint16_t(t.size());
  t.resize(alloc, 0);
  // Sizes, hint and changed flag are set anew, because the file's values describe the block it was
  // written from.
  wr16(&t[2], 0);
  wr16(&t[4], uint16_t(alloc));
  wr16(&t[6], uint16_t(alloc - used));
  wr16(&t[8], 0);
  // The live table is replaced only once the whole file has passed.
  gTab.swap(t);
  gHave = true;
  forgetHit();
  return 0;
}

// The length is cut to 16 bits, which suffices because a block never exceeds 65535 bytes.
StatusCode writeAll(StreamHandle* s, const uint8_t* p, size_t n) {
  uint16_t written = 0;
  if (StatusCode st = fstrWrite(s, p, uint16_t(n), &written)) return st;
  if (written != n) return logErrorAt(kSrc, __LINE__)(kFstrShortWrite, nullptr);
  return 0;
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------------
void attrSetRuleOps(const AttrRuleOps* ops) { gRules = ops ? ops : &kNoRules; }
// Null brings the built-in resource functions back.
void attrSetResourceOps(const AttrResourceOps* ops) { gRes = ops ? ops : &kRscOps; }
void attrSetGenerationSource(uint16_t (*generation)()) { gGeneration = generation ? generation : noGeneration; }
void attrSetCachePathSource(void (*path)(char*, size_t)) { gCachePath = path; }
void attrSetPrivateDatabase(bool on) { gPrivate = on; }

void attrDefaultCachePath(char* out, size_t size) {
  if (size == 0) return;
  if (gPrivate) {
    envProductPath(29, out, size);
    return;
  }
  char base[260];
  envProductPath(28, base, sizeof base);
  int keep = int(std::strlen(base));
  keep = keep >= 2 ? keep - 2 : 0;
  // The last two characters of the base path give way to the generation modulo 100: "CACHE.X00"
  // with generation 107 becomes "CACHE.X07".
  std::snprintf(out, size, "%.*s%02u", keep, base, unsigned(gGeneration() % 100));
}

bool attrHasTable() { return gHave; }

std::vector<uint8_t> attrTableImage() {
  if (!gHave) return {};
  // Only the header and the records; the free tail is left out.
  return std::vector<uint8_t>(gTab.begin(), gTab.begin() + usedEnd());
}

StatusCode attrGetTableHandle(MemHandle* out) {
  *out = nullptr;
  // No table is not an error: the caller gets status 0 and a null handle.
  if (!gHave) return 0;
  // The live table stays private: the caller gets the block's bytes in a
  // handle of its own and disposes of it.
  MemHandle h = memNewHandleLong(int32_t(gTab.size()));
  if (!h) return memError();
  std::memcpy(memLockHandle(h), gTab.data(), gTab.size());
  memUnlockHandle(h);
  *out = h;
  return 0;
}

StatusCode attrGetProperty(AttrId id, uint16_t property, void* out) { return getProperty(id, property, out, true); }
StatusCode attrGetPropertyUnchecked(AttrId id, uint16_t property, void* out) {
  return getProperty(id, property, out, false);
}

StatusCode attrGetDefinition(AttrId id, AttrDef* out) {
  uint16_t off = 0;
  if (StatusCode st = findById(id, &off)) return st;
  if (!typeValid(rd16(&gTab[off + 4]))) return logErrorAt(kSrc, __LINE__)(kAttrNotFound, nullptr);
  copyOut(off, out);
  return 0;
}

StatusCode attrGetDefinitionUnchecked(AttrId id, AttrDef* out) {
  uint16_t off = 0;
  if (StatusCode st = findById(id, &off)) return st;
  copyOut(off, out);
  return 0;
}

StatusCode attrFirstCursor(AttrIterator* it) {
  it->offset = kAttrHeaderSize;
  it->unused = 0;
  return 0;
}

StatusCode attrNextDefinition(AttrIterator* it, AttrDef* out) { return nextDefinition(it, out, true); }
StatusCode attrNextDefinitionUnchecked(AttrIterator* it, AttrDef* out) { return nextDefinition(it, out, false); }

StatusCode attrAddDefinition(const uint8_t* name, const AttrDef* def, uint8_t persist) {
  if (!gHave) return logErrorAt(kSrc, __LINE__)(kAttrNotFound, nullptr);
  return insertRecord(name ? name : def->name, *def, persist != 0);
}

// The rule item goes first, so a failure there leaves the table as it was. Without persist only
// the record in memory goes, and the other records keep their item indexes.
StatusCode attrDeleteDefinition(AttrId id, uint8_t persist) {
  uint16_t off = 0;
  if (StatusCode st = findById(id, &off)) return st;
  const uint16_t index = rd16(&gTab[off + 14]);
  if (hRule() != 0 && persist && !attrIsPredefined(id)) {
    if (StatusCode st = gRules->deleteItem(hRule(), index)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    const uint16_t end = usedEnd();
    for (uint16_t o = kAttrHeaderSize; o < end; o = uint16_t(o + recordSizeAt(o))) {
      // The items behind the deleted one moved down a place: after deleting item 1, records with 2
      // and 3 get 1 and 2. Predefined records have no item and stay at 0.
      if (o != off && !attrIsPredefined(rd16(&gTab[o])) && rd16(&gTab[o + 14]) >= index && rd16(&gTab[o + 14]) > 0) {
        wr16(&gTab[o + 14], uint16_t(rd16(&gTab[o + 14]) - 1));
      }
    }
  }
  const uint16_t size = recordSizeAt(off);
  const uint16_t end = usedEnd();
  std::memmove(&gTab[off], &gTab[off + size], end - off - size);
  std::memset(&gTab[end - size], 0, size);
  wr16(&gTab[6], uint16_t(hFree() + size));
  // The hint may point into or behind the removed bytes, so the next insert starts at the first
  // record.
  wr16(&gTab[8], 0);
  wr16(&gTab[0], uint16_t(hCount() - 1));
  markChanged();
  return 0;
}

// With flag 1 the rule's items are added as records; with another flag the existing user-defined
// records only get their ids resolved again by name. Running it with flag 1 on a table that
// already holds the items would add them a second time.
StatusCode attrSyncDatabase(uint8_t loadFlag) {
  if (!gHave) return logErrorAt(kSrc, __LINE__)(kAttrNotFound, nullptr);
  uint32_t rule = 0;
  StatusCode found = findRule(false, &rule);
  // A missing rule just means there are no user-defined definitions; other errors end the call.
  if (found && found != kAttrNotFound) return found;
  if (loadFlag == 1) {
    uint16_t n = 0;
    if (!found) {
      if (StatusCode st = gRules->itemCount(rule, &n)) return st;
    }
    for (uint16_t i = 0; i < n; ++i) {
      std::vector<uint8_t> name, data;
      if (StatusCode st = gRules->readItem(rule, i, &name, &data)) return st;
      if (name.empty() || size_t(name[0]) + 1 > name.size()) {
        return logErrorAt(kSrc, __LINE__)(kAttrCacheDamaged, "item %u", unsigned(i));
      }
      NameId id = 0;
      if (StatusCode st = nmtLookup(name.data(), kNmtAttrName, 0, 1, &id)) return st;
      // The name has been looked up by now, but an item without data gets no record.
      if (data.empty()) continue;
      AttrDef d;
      if (!unpackDefinition(data, &d)) return logErrorAt(kSrc, __LINE__)(kAttrCacheDamaged, "item %u", unsigned(i));
      d.id = id;
      d.dbIndex = i;
      // Not persisted, since the definition was just read from the database.
      if (StatusCode st = insertRecord(name.data(), d, false)) return st;
    }
  } else {
    const uint16_t end = usedEnd();
    for (uint16_t o = kAttrHeaderSize; o < end; o = uint16_t(o + recordSizeAt(o))) {
      if (attrIsPredefined(rd16(&gTab[o]))) continue;
      uint8_t name[256];
      std::memcpy(name, &gTab[o + 16], size_t(gTab[o + 16]) + 1);
      NameId id = 0;
      if (StatusCode st = nmtLookup(name, kNmtAttrName, 0, 1, &id)) return st;
      if (id != rd16(&gTab[o])) {
        // Ids can differ from those stored in a cache, while the names stay the link between the
        // two.
        wr16(&gTab[o], id);
        forgetHit();
      }
    }
  }
  if (!found && hRule() != rule) {
    wr32(&gTab[10], rule);
    markChanged();
  }
  // The block is trimmed to its contents, so the next insert has to grow it again.
  gTab.resize(usedEnd());
  wr16(&gTab[4], uint16_t(gTab.size()));
  wr16(&gTab[6], 0);
  return 0;
}

// Ends with either a complete, synchronised table or none: any failure frees what was built.
StatusCode attrBuildTable() {
  std::vector<uint8_t> r;
  if (StatusCode st = gRes->copy("HEXA", 259, &r)) {
    freeTable();
    return st;
  }
  newTable();
  StatusCode st = 0;
  // The first word counts the words before the first definition, so 3 means byte 6. A resource too
  // short for that word starts at its end and fails the check below.
  size_t off = r.size() >= 2 ? size_t(rd16(&r[0])) * 2 : r.size();
  for (;;) {
    if (off + 2 > r.size()) {  // the list must end with id 0
      st = logErrorAt(kSrc, __LINE__)(kAttrBadResource, "\"HEXA\" 259 has no end");
      break;
    }
    AttrId id = rd16(&r[off]);
    if (id == 0) break;
    if (off + 15 > r.size() || off + 15 + r[off + 14] > r.size()) {
      st = logErrorAt(kSrc, __LINE__)(kAttrBadResource, "\"HEXA\" 259 attribute %u", unsigned(id));
      break;
    }
    uint8_t known[256];
    // The name table must already know the id, because sorting takes the name from there.
    if (nmtGetName(id, known, nullptr) != 0) {
      st = logErrorAt(kSrc, __LINE__)(kAttrNoName, "attribute %u", unsigned(id));
      break;
    }
    AttrDef d;
    fieldsFromBytes(&r[off], &d);
    d.dbIndex = 0;
    d.name[0] = r[off + 14];
    std::memcpy(d.name + 1, &r[off + 15], d.name[0]);
    if ((st = insertRecord(d.name, d, false)) != 0) break;
    // Definitions are padded to even length and carry no item index: a name of 7 characters
    // advances by 22 bytes, while its record in the table takes 24.
    off += size_t((d.name[0] + 16) & ~1);
  }
  gRes->release("HEXA", 259);
  if (!st) st = attrSyncDatabase(gLoadFlag);
  if (st) freeTable();
  return st;
}

// A missing or damaged file leaves no table, but a stale one keeps what was loaded so that the
// caller can synchronise it.
StatusCode attrLoadCache() {
  uint32_t rule = 0;
  // The cache should hold one record for each predefined attribute and one for each rule item;
  // another count makes it stale.
  uint32_t expected = nmtPredefinedAttrCount();
  if (findRule(false, &rule) == 0) {
    uint16_t n = 0;
    if (gRules->itemCount(rule, &n) == 0) expected += n;
  }
  char path[260];
  cachePath(path, sizeof path);
  StreamHandle s = 0;
  if (fstrOpen(path, "r", "r", &s) != 0) return logErrorAt(kSrc, __LINE__)(kAttrCacheMissing, "%s", path);
  uint32_t size = 0;
  std::vector<uint8_t> bytes;
  StatusCode st = fstrSize(&s, &size);
  if (st || size == 0) st = logErrorAt(kSrc, __LINE__)(kAttrCacheMissing, "%s", path);
  if (!st) st = readWhole(&s, size, &bytes);
  fstrClose(&s);
  if (!st) st = parseCache(bytes);
  if (st) {
    freeTable();
    return st;
  }
  if (hCount() != expected || hRule() != rule) return logErrorAt(kSrc, __LINE__)(kAttrCacheStale, "%s", path);
  return 0;
}

StatusCode attrSaveCache() {
  if (!gHave) return logErrorAt(kSrc, __LINE__)(kAttrNotFound, nullptr);
  uint32_t rule = 0;
  // Called for its effect on the header. A failure is ignored, and the id already stored is
  // written.
  findRule(false, &rule);
  char path[260];
  cachePath(path, sizeof path);
  StreamHandle s = 0;
  if (StatusCode st = fstrOpen(path, "w", nullptr, &s)) return st;
  // Cleared before writing, so that the header in the file says unchanged.
  wr16(&gTab[2], 0);
  forgetHit();
  StatusCode st = writeAll(&s, gTab.data(), kAttrHeaderSize);
  const uint16_t end = usedEnd();
  if (!st && end > kAttrHeaderSize) st = writeAll(&s, &gTab[kAttrHeaderSize], end - kAttrHeaderSize);
  StatusCode closed = fstrClose(&s);
  // A write error takes precedence over an error on closing.
  return st ? st : closed;
}

StatusCode attrInit(uint16_t loadFlag) {
  if (gHave) return 0;
  gLoadFlag = uint8_t(loadFlag);
  // Flag 0 skips the cache and builds from the resource.
  if (loadFlag == 0) return attrBuildTable();
  StatusCode st = attrLoadCache();
  // A missing or damaged cache is only a copy: build it again from its source.
  if (st == kAttrCacheMissing || st == kAttrCacheDamaged) return attrBuildTable();
  if (st && st != kAttrCacheStale) return st;
  StatusCode synced = attrSyncDatabase(0);
  // A stale cache is reported even when the synchronisation worked, so the caller sees
  // kAttrCacheStale with a table in place.
  return st ? st : synced;
}

StatusCode attrTerm() {
  if (!gHave) return 0;
  StatusCode st = hChanged() ? attrSaveCache() : 0;
  // The table is freed even if saving failed; the status still tells the caller.
  freeTable();
  return st;
}
