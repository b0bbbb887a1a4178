// The name cache: answers of the naming service and its directory-assistance
// database, kept for an hour. 5 slots at first, 5 more whenever none is
// free, at most 75; then a new entry takes a free slot or the oldest one.
#include <cstring>
#include <memory>
#include <vector>

#include "log.h"
#include "pelkoint.h"

namespace {

// Holds owned entries in one process-wide vector, where an empty pointer is a free slot. Lookups
// scan it from the front, free expired entries on the way and copy the match out; the map calls
// look first and insert on a miss, while an update goes through pnamCacheReplace. New entries meet
// in insertOwned, which picks the slot. pnamCacheCreate has to run before them, since an insert
// into a cache not created returns 0 and stores nothing.
const char kSrc[] = "\\dev\\pelko\\src\\pnamtbl.cpp";

struct Cache {
  // insertOwned tests this flag and not the vector, so that a freed cache stays empty instead of
  // growing again from zero slots.
  bool created = false;
  std::vector<std::unique_ptr<NameCacheEntry>> slots;
};
Cache gCache;

// The sum is made in 64 bits, so a stored time near the top of the 32-bit range cannot wrap. An
// entry exactly kNameCacheLifetime old still counts.
bool expired(const NameCacheEntry& e, uint32_t now) {
  return static_cast<uint64_t>(now) > static_cast<uint64_t>(e.stored) + kNameCacheLifetime;
}

bool keyFits(const char* name) { return name && std::strlen(name) <= kNameCacheKeyMax; }

StatusCode logged(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}

std::unique_ptr<NameCacheEntry> makeEntry(const char* name, const char* text, uint8_t nameClass, uint8_t kind) {
  auto e = std::make_unique<NameCacheEntry>();
  e->name = name;
  e->text = text ? text : "";
  e->stored = pelkoNow();
  e->nameClass = nameClass;
  e->kind = kind;
  // For kind 2 the length is one more than the characters: "ABC" gives 3 for kind 1 and 4 for kind
  // 2. A kind-1 length of 0 makes the lookup leave the caller's buffer alone.
  e->textLength = static_cast<uint16_t>(e->text.size() + (kind == 2 ? 1 : 0));
  return e;
}

StatusCode insertOwned(std::unique_ptr<NameCacheEntry> e) {
  if (!gCache.created) return 0;
  auto& slots = gCache.slots;
  if (slots.size() < kNameCacheMaxSlots) {
    for (auto& s : slots)
      if (!s) {
        s = std::move(e);
        return 0;
      }
    const size_t first = slots.size();
    // The first new slot takes the entry and the others stay empty for later inserts; the minimum
    // keeps the last step within the limit.
    slots.resize(std::min(first + 5, kNameCacheMaxSlots));
    slots[first] = std::move(e);
    return 0;
  }
  // An index equal to the size means that no candidate has been seen yet. Of two equally old
  // entries the one in front goes, because the comparison is strict.
  size_t oldest = slots.size();
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) {
      slots[i] = std::move(e);
      return 0;
    }
    if (oldest == slots.size() || slots[i]->stored < slots[oldest]->stored) oldest = i;
  }
  if (oldest == slots.size()) return logInternalErrorAt(kSrc, __LINE__)(kPkoNotFound, nullptr);
  slots[oldest] = std::move(e);
  return 0;
}

}  // namespace

// Replaces the text and class of a kind-1 entry, or refreshes a kind-2 pair.
StatusCode pnamCacheReplace(const NameCacheEntry& entry) {
  auto e = std::make_unique<NameCacheEntry>(entry);
  const uint32_t now = pelkoNow();
  for (auto& s : gCache.slots) {
    if (!s) continue;
    // A kind-2 entry is matched by name and text, so one name can have several pairs; for kind 1
    // the name alone decides.
    const bool match = s->kind == e->kind && pelkoint::equalNoCase(s->name, e->name) &&
                       (e->kind == 1 || pelkoint::equalNoCase(s->text, e->text));
    if (!match) {
      if (expired(*s, now)) s.reset();
      continue;
    }
    if (e->kind == 2) {
      s->stored = now;
      return 0;
    }
    // Only a strictly shorter text is written in place. With "ABCD" stored, "AB" overwrites it,
    // while another four-character text frees the slot and goes through insertOwned, which then
    // finds a free slot and evicts nothing.
    if (e->text.size() < s->text.size()) {
      s->text = e->text;
      s->textLength = e->textLength;
      s->nameClass = e->nameClass;
      s->stored = now;
      return 0;
    }
    s.reset();
    return insertOwned(std::move(e));
  }
  return logged(kPkoNotFound, __LINE__);
}

StatusCode pnamCacheCreate() {
  gCache.created = true;
  gCache.slots.clear();
  gCache.slots.resize(kNameCacheFirstSlots);
  return 0;
}

StatusCode pnamCacheFreeAll() {
  gCache.slots.clear();
  gCache.created = false;
  return 0;
}

StatusCode pnamCacheInit() {
  pnamCacheFreeAll();
  return pnamCacheCreate();
}

StatusCode pnamCacheTerm() { return pnamCacheFreeAll(); }

// For kind 1 text is the output buffer and must hold the stored text and its zero; for kind 2 it
// is part of the key and is not written.
StatusCode pnamCacheLookup(const char* name, const char* second, char* text, uint8_t* nameClass, uint8_t kind) {
  if (kind != 1 && kind != 2) return logged(22, __LINE__);
  const uint32_t now = pelkoNow();
  bool found = false;
  const bool byName = keyFits(name);
  const bool bySecond = keyFits(second);
  for (auto& s : gCache.slots) {
    if (!s) continue;
    if (expired(*s, now)) {
      s.reset();
      continue;
    }
    // The first match wins; after it the loop goes on only to free expired entries further back.
    if (found || s->kind != kind) continue;
    bool match = false;
    if (kind == 1)
      match = (byName && pelkoint::equalNoCase(s->name, name)) || (bySecond && pelkoint::equalNoCase(s->name, second));
    else
      match = byName && pelkoint::equalNoCase(s->name, name) && text && pelkoint::equalNoCase(s->text, text);
    if (!match) continue;
    found = true;
    if (kind == 1 && s->textLength != 0 && text) std::memcpy(text, s->text.c_str(), s->text.size() + 1);
    if (nameClass) *nameClass = s->nameClass;
  }
  return found ? 0 : kPkoNotFound;
}

StatusCode pnamCacheFindName(const char* name, const char* second, char* text, uint8_t* nameClass) {
  StatusCode st = pnamCacheLookup(name, second, text, nameClass, 1);
  if (st == kPkoNotFound && second) st = pnamCacheLookup(second, nullptr, text, nameClass, 1);
  return st;
}

StatusCode pnamCacheFindPair(const char* name, const char* text, uint8_t* nameClass) {
  // The pair's text is only compared.
  std::string key = text ? text : "";
  return pnamCacheLookup(name, nullptr, key.data(), nameClass, 2);
}

StatusCode pnamCacheClass(const char* name, char* text, uint8_t* nameClass) {
  PStrByte full[256];
  pelkoint::toPStr(name ? name : "", full);
  pnamFormatFull(full);
  const std::string f = pelkoint::fromPStr(full);
  return pnamCacheFindName(name, f.c_str(), text, nameClass);
}

// On a hit the lookup overwrites text with the cached answer and the entry stays as it is. On a
// miss text still holds the caller's value, which is then stored. A name or text too long to cache
// is no error.
StatusCode pnamCacheMapName(const char* name, char* text, uint8_t nameClass) {
  if (pnamCacheLookup(name, nullptr, text, nullptr, 1) == 0) return 0;
  if (!keyFits(name) || (text && std::strlen(text) > kNameCacheTextMax)) return 0;
  return insertOwned(makeEntry(name, text, nameClass, 1));
}

StatusCode pnamCacheMapList(const char* name, const char* text, uint8_t nameClass) {
  if (pnamCacheFindPair(name, text, nullptr) == 0) return 0;
  if (!keyFits(name) || (text && std::strlen(text) > kNameCacheTextMax)) return 0;
  return insertOwned(makeEntry(name, text, nameClass, 2));
}

StatusCode pnamCacheUpdate(const char* name, const char* text, uint8_t nameClass) {
  if (!keyFits(name) || (text && std::strlen(text) > kNameCacheTextMax)) return logged(kPkoNotFound, __LINE__);
  return pnamCacheReplace(*makeEntry(name, text, nameClass, 1));
}

// The entry keeps its own stored time, and no search for an equal key is made; of two equal
// entries the lookup returns the one in front.
StatusCode pnamCacheInsert(const NameCacheEntry& entry) {
  if (entry.name.size() > kNameCacheKeyMax || entry.text.size() > kNameCacheTextMax) return 0;
  return insertOwned(std::make_unique<NameCacheEntry>(entry));
}

size_t pnamCacheSlots() { return gCache.slots.size(); }

// Expired entries count until a lookup or a replace frees them.
size_t pnamCacheEntries() {
  size_t n = 0;
  for (auto& s : gCache.slots) n += s ? 1 : 0;
  return n;
}
