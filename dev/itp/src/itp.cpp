// Infotype management: the registry's life from start-up to shut-down, its
// cache file, aliases and the one-slot definition cache.
#include <cstdio>
#include <cstring>
#include <memory>

#include "env.h"
#include "fstr.h"
#include "intl.h"
#include "itp.h"
#include "log.h"
#include "rdb.h"

namespace {

// Holds the one registry in gRegistry from itpInit to itpTerm. Start-up reads it from the cache
// file, or rebuilds it line by line through gRules when that file cannot be used, and reduces it
// to the current environment. The dirty word in bytes 2 and 3 of the block tells itpTerm whether
// to write the file. Alias and definition lookups search this registry; compiled definitions go
// through the single slot gCache, with gLoose and gSources owning the blocks outside it until
// itpReleaseDefinition or itpTerm.
const char kSrc[] = "\\dev\\itp\\src\\itp.cpp";

StatusCode noSet(bool, uint32_t* setId, uint16_t* count) {
  *setId = 0;
  *count = 0;
  return kItpNotFound;
}
StatusCode noRule(uint32_t, uint16_t, std::string*, uint32_t*) { return kItpNotFound; }
StatusCode noDefinition(uint32_t, std::vector<uint8_t>*) { return kItpNotFound; }
const ItpRuleOps kNoRules{noSet, noRule, noDefinition};
const ItpRuleOps* gRules = itpRdbRuleOps();

ItpEnvironment intlEnvironment() {
  return {intlGetLanguage(), intlGetUserLanguage(), uint16_t(intlGetCountry())};
}
ItpEnvironment (*gEnv)() = intlEnvironment;
uint16_t publicGeneration() { return rdbPublicGeneration(); }
uint16_t (*gGeneration)() = publicGeneration;
void (*gCachePath)(char*, size_t) = nullptr;
bool gPrivate = false;
void productPictures(char* out, size_t size) { envProductPath(66, out, size); }
void (*gPicturePath)(char*, size_t) = productPictures;

std::unique_ptr<ItpRegistry> gRegistry;

// The one-slot definition cache: 0 empty, 1 in use, 2 kept.
struct DefCache {
  // Loading takes the slot from 0 to 1 and releasing from 1 to 2. A compiling load of the same
  // infotype turns 2 back to 1, while one of another infotype frees the kept block first.
  uint16_t state = 0;
  uint16_t id = 0;
  std::string name;
  std::vector<uint8_t> compiled;
};
std::unique_ptr<DefCache> gCache;
// Held by pointer, so the address given to a caller stays valid while the vector grows and can be
// matched again on release.
std::vector<std::unique_ptr<std::vector<uint8_t>>> gLoose;    // compiled blocks outside the cache
std::vector<std::unique_ptr<std::vector<uint8_t>>> gSources;  // source blocks handed out

void cachePath(char* out, size_t size) {
  if (gCachePath) {
    gCachePath(out, size);
  } else {
    itpDefaultCachePath(out, size);
  }
}

bool setInfo(uint32_t* setId, uint16_t* count) {
  return gRules->findSet(gPrivate, setId, count) == 0;
}

void releaseCached() {
  if (gCache && gCache->state != 0) {
    itpReleaseCompiled(&gCache->compiled);
    gCache->state = 0;
  }
}

}  // namespace

void itpSetRuleOps(const ItpRuleOps* ops) { gRules = ops ? ops : itpRdbRuleOps(); }
const ItpRuleOps* itpNoRuleOps() { return &kNoRules; }
void itpSetEnvironmentSource(ItpEnvironment (*env)()) { gEnv = env ? env : intlEnvironment; }
void itpSetGenerationSource(uint16_t (*generation)()) { gGeneration = generation ? generation : publicGeneration; }
void itpSetCachePathSource(void (*path)(char*, size_t)) { gCachePath = path; }
void itpSetPrivateDatabase(bool on) { gPrivate = on; }
void itpSetPicturePathSource(void (*path)(char*, size_t)) { gPicturePath = path; }
const ItpRegistry* itpRegistry() { return gRegistry.get(); }

// The private database has a fixed path. Otherwise the last two characters of the path are
// replaced by the generation modulo 100, so generation 1205 gives a name ending in "05".
void itpDefaultCachePath(char* out, size_t size) {
  if (size == 0) return;
  if (gPrivate) {
    envProductPath(27, out, size);
    return;
  }
  char base[260];
  envProductPath(26, base, sizeof base);
  int keep = int(std::strlen(base));
  keep = keep >= 2 ? keep - 2 : 0;
  std::snprintf(out, size, "%.*s%02u", keep, base, unsigned(gGeneration() % 100));
}

StatusCode itpReadRegistry() {
  uint32_t setId = 0;
  uint16_t rules = 0;
  setInfo(&setId, &rules);
  char path[260];
  cachePath(path, sizeof path);
  StreamHandle s = 0;
  if (fstrOpen(path, "r", "r", &s) != 0) return logErrorAt(kSrc, __LINE__)(kItpCacheMissing, "%s", path);
  uint32_t size = 0;
  StatusCode st = fstrSize(&s, &size);
  std::vector<uint8_t> bytes;
  // fstrRead takes a 16-bit count, so a longer file could not be read in one call; reporting it as
  // stale makes itpInit rebuild it.
  if (!st && size > 0xFFFF) st = logErrorAt(kSrc, __LINE__)(kItpCacheStale, "%s", path);
  if (!st) {
    bytes.resize(size);
    uint16_t got = 0;
    if (size) st = fstrRead(&s, bytes.data(), uint16_t(size), &got);
    if (!st && got != size) st = logErrorAt(kSrc, __LINE__)(kItpCacheStale, "short read");
  }
  fstrClose(&s);
  if (st) return st;
  auto r = std::make_unique<ItpRegistry>();
  if (StatusCode bad = itpRegistryFromBytes(bytes, rules, setId, r.get())) return bad;
  // Replaced only after the bytes passed the check, so a failed read keeps the registry there was.
  gRegistry = std::move(r);
  return 0;
}

StatusCode itpWriteRegistry() {
  if (!gRegistry) return logErrorAt(kSrc, __LINE__)(kItpNotFound, nullptr);
  uint32_t setId = 0;
  uint16_t rules = 0;
  setInfo(&setId, &rules);
  std::vector<uint8_t>& b = gRegistry->block;
  // Cleared before writing, so the file does not carry the dirty mark into the next start.
  b[2] = b[3] = 0;
  b[8] = uint8_t(setId);
  b[9] = uint8_t(setId >> 8);
  b[10] = uint8_t(setId >> 16);
  b[11] = uint8_t(setId >> 24);
  // Size minus free bytes: a block of 4096 with 96 free writes 4000.
  const uint16_t used = uint16_t((b[4] | (b[5] << 8)) - (b[6] | (b[7] << 8)));
  char path[260];
  cachePath(path, sizeof path);
  StreamHandle s = 0;
  if (StatusCode st = fstrOpen(path, "w", nullptr, &s)) return st;
  uint16_t written = 0;
  StatusCode st = fstrWrite(&s, b.data(), used, &written);
  if (!st && written != used) st = logErrorAt(kSrc, __LINE__)(kFstrShortWrite, nullptr);
  StatusCode closed = fstrClose(&s);
  // The stream is closed even after a failed write, and the write's status goes before that of
  // closing.
  return st ? st : closed;
}

StatusCode itpRebuildRegistry() {
  uint32_t setId = 0;
  uint16_t rules = 0;
  const StatusCode failed = gPrivate ? kItpRebuildPrivateFailed : kItpRebuildFailed;
  if (!setInfo(&setId, &rules) || rules == 0) return logErrorAt(kSrc, __LINE__)(kItpEmptySet, nullptr);
  auto r = std::make_unique<ItpRegistry>();
  itpRegistryNew(r.get(), setId);
  for (uint16_t i = 0; i < rules; ++i) {
    std::string name;
    uint32_t ruleId = 0;
    ItpEntry e;
    StatusCode st = gRules->rule(setId, i, &name, &ruleId);
    if (!st) st = itpParseLine(name, &e);
    // Set after parsing, so the rule id replaces whatever reference the line gave.
    e.defRef = ruleId;
    if (!st) st = itpRegistryAdd(r.get(), e);
    if (st) {
      // Running out of memory, status 1024 and a full registry are passed on as they are; other
      // failures become the rebuild status with the rule's index. The old registry stays in place
      // either way.
      if (st == kItpNoMemory || st == 1024 || st == kItpRegistryFull) return st;
      return logErrorAt(kSrc, __LINE__)(failed, "rule %u", unsigned(i));
    }
  }
  const ItpEnvironment env = gEnv();
  itpFilterRegistry(r.get(), env.resourceLanguage, env.userLanguage, env.country);
  r->block[2] = 1;  // the cache file is to be written again
  gRegistry = std::move(r);
  return 0;
}

StatusCode itpInit() {
  if (!gCache) gCache = std::make_unique<DefCache>();
  if (gPicturePath) {
    char pictures[260];
    gPicturePath(pictures, sizeof pictures);
    if (StatusCode st = itpOpenPictures(pictures, false)) return st;
  }
  StatusCode st = itpReadRegistry();
  // The cache is only a copy of the infotype set: a missing, stale or
  // damaged one is built again from its source.
  if (st == kItpCacheMissing || st == kItpCacheStale || st == kItpBadItem) {
    uint32_t setId = 0;
    uint16_t rules = 0;
    if (!setInfo(&setId, &rules) || rules == 0) {
      // A fresh installation has no infotypes yet: start with an empty
      // registry (lookups give "Memo"); the cache is written once it changes.
      gRegistry = std::make_unique<ItpRegistry>();
      itpRegistryNew(gRegistry.get(), setId);
      // With a clean mark itpTerm writes no file for a registry that was not changed.
      gRegistry->block[2] = gRegistry->block[3] = 0;
      return 0;
    }
    return itpRebuildRegistry();
  }
  if (st) return st;
  const ItpEnvironment env = gEnv();
  // itpReadRegistry takes the file's entries as they are, so they are reduced here;
  // itpRebuildRegistry does this itself.
  itpFilterRegistry(gRegistry.get(), env.resourceLanguage, env.userLanguage, env.country);
  return 0;
}

// Compiled blocks can hold picture handles, so they are released before the pictures are closed.
// Pointers from itpLoadDefinition are dead afterwards, and the registry is dropped even if writing
// it fails.
StatusCode itpTerm() {
  releaseCached();
  gCache.reset();
  for (auto& b : gLoose) itpReleaseCompiled(b.get());
  gLoose.clear();
  gSources.clear();
  itpClosePictures();
  StatusCode st = 0;
  if (gRegistry && (gRegistry->block[2] | gRegistry->block[3])) st = itpWriteRegistry();
  gRegistry.reset();
  return st;
}

StatusCode itpGetAlias(const std::string& name, std::string* alias, uint16_t id) {
  ItpEntry q;
  q.name = name;
  q.id = id;
  if (gRegistry && itpRegistryFind(*gRegistry, &q, 1 | 2) == 0) {
    *alias = (q.flags & kItpAliasFlag) ? q.alias : q.name;
    return 0;
  }
  *alias = "Memo";
  return kItpNotFound;
}

StatusCode itpGetNameByAlias(const std::string& alias, std::string* name, uint16_t id) {
  ItpEntry q;
  q.name = alias;
  q.id = id;
  if (gRegistry && itpRegistryFind(*gRegistry, &q, 2 | 8) == 0) {
    *name = q.name;
    return 0;
  }
  *name = itpStandardNames().front();
  return kItpNotFound;
}

StatusCode itpLoadDefinition(const std::string& name, uint16_t id, bool compile, const std::vector<uint8_t>** out) {
  *out = nullptr;
  if (!gCache) gCache = std::make_unique<DefCache>();
  // Only a slot in state 2 can be reused. While its block is in use, loading even the same
  // infotype again compiles a second copy, which goes to gLoose.
  if (compile && gCache->state == 2) {
    if (gCache->id == id && gCache->name == name) {
      gCache->state = 1;
      *out = &gCache->compiled;
      return 0;
    }
    releaseCached();
  }
  ItpEntry q;
  q.name = name;
  q.id = id;
  if (!gRegistry || itpRegistryFind(*gRegistry, &q, 1 | 2) != 0) {
    return logErrorAt(kSrc, __LINE__)(kItpNotFound, "infotype '%s'", name.c_str());
  }
  auto source = std::make_unique<std::vector<uint8_t>>();
  if (StatusCode st = gRules->definition(q.defRef, source.get())) return st;
  if (!compile) {
    gSources.push_back(std::move(source));
    *out = gSources.back().get();
    return 0;
  }
  auto compiled = std::make_unique<std::vector<uint8_t>>();
  StatusCode st = itpCompileDefinition(*source, compiled.get());
  // kItpSkipped still leaves a usable block: *out is set and the status is returned, so a caller
  // must release it as after 0. A later hit in the slot returns 0 instead.
  if (st && st != kItpSkipped) return st;
  if (gCache->state == 0) {
    // Swapping moves the bytes into the slot; the address of gCache->compiled stays the same, and
    // itpReleaseDefinition recognises the slot by it.
    gCache->compiled.swap(*compiled);
    gCache->state = 1;
    gCache->id = id;
    gCache->name = name;
    *out = &gCache->compiled;
  } else {
    gLoose.push_back(std::move(compiled));
    *out = gLoose.back().get();
  }
  return st;
}

StatusCode itpReleaseDefinition(const std::vector<uint8_t>* compiled) {
  if (gCache && compiled == &gCache->compiled) {
    gCache->state = 2;  // kept for the next load of the same infotype
    return 0;
  }
  for (size_t i = 0; i < gLoose.size(); ++i) {
    if (gLoose[i].get() == compiled) {
      // The handles inside are released first, since erasing the entry destroys the block.
      StatusCode st = itpReleaseCompiled(gLoose[i].get());
      gLoose.erase(gLoose.begin() + long(i));
      return st;
    }
  }
  for (size_t i = 0; i < gSources.size(); ++i) {
    if (gSources[i].get() == compiled) {  // a source block holds no handles
      gSources.erase(gSources.begin() + long(i));
      return 0;
    }
  }
  return logErrorAt(kSrc, __LINE__)(kItpNotFound, nullptr);
}
