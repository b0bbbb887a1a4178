// The value stack of a run: pushes and pops copy a value's bytes into the
// run's own area (no allocation), pops resolve attribute references, and
// the typed pops convert what they take.
#include <algorithm>
#include <cstring>

#include "rulrunint.h"

namespace {

RuleEngineContext* ctx() { return rulint::gCurrent; }

// An entry on the stack is a value's first n bytes (type word, little-endian,
// then the payload) in reverse order, the last byte lowest, followed by the
// size word n. The moves below work on the run's own memory, a whole range
// at a time.

// Bottom of the current stack; null without one.
uint8_t* stackBase(const RuleEngineContext* c) {
  if (!c || !c->stackTop || c->stackFree > kRulStackBytes) return nullptr;
  return c->stackTop - (kRulStackBytes - c->stackFree);
}

// The size word of the entry ending at `top` and the entry's start in
// *below; 93 when it does not lie whole above base.
inline StatusCode entryBounds(const uint8_t* base, const uint8_t* top, uint16_t* size, const uint8_t** below) {
  if (!base || top < base || size_t(top - base) < 2) return kRulBadProgram;
  const uint8_t* p = top - 2;
  const uint16_t n = uint16_t(p[0] | (p[1] << 8));
  if (n > kRulSlotBytes || size_t(p - base) < n) return kRulBadProgram;
  *size = n;
  *below = p - n;
  return 0;
}

// The value of an entry of n bytes whose size word starts at p.
inline void entryValue(const uint8_t* p, uint16_t n, AttrValue* out) {
  uint8_t* payload = out->payload.data();
  if (n < 2) {
    // No type word: a value of all zero bytes.
    out->type = 0;
    std::memset(payload, 0, kValPayloadMax);
    return;
  }
  out->type = uint16_t(p[-1] | (p[-2] << 8));
  const size_t m = size_t(n) - 2;
  std::reverse_copy(p - n, p - 2, payload);
  std::memset(payload + m, 0, kValPayloadMax - m);
}

// Copies the entry whose size word ends at `top` into out; the start of the
// entry in *below. 93 when it does not lie whole above base.
StatusCode readEntry(const uint8_t* base, const uint8_t* top, AttrValue* out, const uint8_t** below) {
  uint16_t n = 0;
  const uint8_t* start = nullptr;
  if (StatusCode st = entryBounds(base, top, &n, &start)) {
    valSetEmpty(out);
    return st;
  }
  entryValue(top - 2, n, out);
  if (below) *below = start;
  return 0;
}

}  // namespace

void rulStackBegin(RuleValueStack* stack, RuleStackSave* save) {
  RuleEngineContext* c = ctx();
  if (!c) return;
  save->top = c->stackTop;
  save->freeBytes = c->stackFree;
  c->stackTop = stack->bytes;
  c->stackFree = kRulStackBytes;
}

void rulStackEnd(const RuleStackSave* save) {
  RuleEngineContext* c = ctx();
  if (!c) return;
  while (c->stackTop && c->stackFree < kRulStackBytes) {
    AttrValue v;
    if (rulPopRaw(&v)) break;
    valFree(&v);
  }
  c->stackTop = save->top;
  c->stackFree = save->freeBytes;
}

uint16_t rulStackFree() { return ctx() && ctx()->stackTop ? ctx()->stackFree : 0; }

StatusCode rulPush(const AttrValue* value, uint16_t size) {
  RuleEngineContext* c = ctx();
  if (!c || !c->stackTop) return kRulStackFull;
  if (size > kRulSlotBytes) size = kRulSlotBytes;
  const uint16_t n = uint16_t((size + 1) & ~1u);
  if (c->stackFree <= n + 2) return kRulStackFull;
  uint8_t* p = c->stackTop;
  if (n >= 2) {
    // Payload bytes n-3 .. 0, then the type word's high and low bytes.
    std::reverse_copy(value->payload.data(), value->payload.data() + (n - 2), p);
    p[n - 2] = uint8_t(value->type >> 8);
    p[n - 1] = uint8_t(value->type & 0xFF);
  }
  p += n;
  p[0] = uint8_t(n & 0xFF);
  p[1] = uint8_t(n >> 8);
  c->stackTop = p + 2;
  c->stackFree = uint16_t(c->stackFree - n - 2);
  return 0;
}

namespace {

// The entry size n of a value of each type pushed at its type's size,
// worked out from the value types' sizes on first use.
uint16_t gPlainEntryBytes[kValTypeCount] = {};
bool gPlainEntryReady = false;

inline uint16_t plainEntryBytes(uint16_t type) {
  if (!gPlainEntryReady) {
    for (uint16_t i = 0; i < kValTypeCount; ++i) {
      const int16_t size = valTypeSize(i);
      gPlainEntryBytes[i] = size < 0 ? 0 : uint16_t((size + 2 + 1) & ~1u);
    }
    gPlainEntryReady = true;
  }
  return type < kValTypeCount ? gPlainEntryBytes[type] : 0;
}

}  // namespace

StatusCode rulPushSmall(uint16_t type, const uint8_t* payload, uint16_t have) {
  RuleEngineContext* c = ctx();
  if (!c || !c->stackTop) return kRulStackFull;
  const uint16_t n = type < kValTypeCount ? plainEntryBytes(type) : uint16_t(2);
  if (n < 2 || n > kRulSlotBytes || have > n - 2 || c->stackFree <= n + 2) return kRulStackFull;
  uint8_t* p = c->stackTop;
  const uint16_t m = uint16_t(n - 2);
  const uint16_t zeros = uint16_t(m - have);
  for (uint16_t i = 0; i < zeros; ++i) p[i] = 0;
  for (uint16_t i = 0; i < have; ++i) p[m - 1 - i] = payload[i];
  p[m] = uint8_t(type >> 8);
  p[m + 1] = uint8_t(type & 0xFF);
  p += n;
  p[0] = uint8_t(n & 0xFF);
  p[1] = uint8_t(n >> 8);
  c->stackTop = p + 2;
  c->stackFree = uint16_t(c->stackFree - n - 2);
  return 0;
}

bool rulPopPlain(uint16_t type, uint8_t* payload, uint16_t count) {
  RuleEngineContext* c = ctx();
  const uint16_t expected = plainEntryBytes(type);
  if (!c || expected < 2 || count > expected - 2) return false;
  uint16_t n = 0;
  const uint8_t* below = nullptr;
  if (entryBounds(stackBase(c), c->stackTop, &n, &below) || n != expected) return false;
  const uint8_t* p = c->stackTop - 2;
  if (uint16_t(p[-1] | (p[-2] << 8)) != type) return false;
  for (uint16_t i = 0; i < count; ++i) payload[i] = p[-3 - i];
  c->stackFree = uint16_t(c->stackFree + n + 2);
  c->stackTop = const_cast<uint8_t*>(below);
  return true;
}

StatusCode rulPushValue(const AttrValue* value) { return rulPush(value, uint16_t(valPayloadSize(value) + 2)); }

StatusCode rulPopRaw(AttrValue* out) {
  RuleEngineContext* c = ctx();
  const uint8_t* below = nullptr;
  if (!c) {
    valSetEmpty(out);
    return kRulBadProgram;
  }
  if (StatusCode st = readEntry(stackBase(c), c->stackTop, out, &below)) return st;
  c->stackFree = uint16_t(c->stackFree + (c->stackTop - below));
  c->stackTop = const_cast<uint8_t*>(below);
  return 0;
}

namespace {

// The empty value of the attribute's declared type, for an attribute or
// variable that has no value.
StatusCode emptyOfDeclaredType(NameId id, AttrValue* value) {
  uint16_t type = kValEmpty;
  StatusCode st = rulint::seams().attrType(id, &type);
  if (st == kStatusNotFound || st == 1073) {
    type = kValEmpty;
  } else if (st) {
    return st;
  }
  if (type & kValListBit) {
    ListHandle list = nullptr;
    if (StatusCode made = lstCreate(int16_t(type & kValTypeBits), valTypeSize(type & kValTypeBits), 0, &list))
      return made;
    *value = AttrValue{};
    value->type = type;
    valPutHandle(value->payload.data(), list);
    return 0;
  }
  valSetEmpty(value);
  const TypeMask mask = type == kValMultiText ? valMask({kValLongText}) : type < 32 ? TypeMask(1) << type : 0;
  if (valCoerce(mask, value)) {
    valFree(value);
    return kRulNoEmptyValue;
  }
  return 0;
}

}  // namespace

StatusCode rulPop(AttrValue* out) {
  uint8_t ref[2];
  if (rulPopPlain(kValAttrRef, ref, 2)) {
    // A reference as a name instruction pushed it, resolved straight into
    // out (what rulResolveAttrValue gives, without the copies).
    const NameId id = valGet16(ref);
    StatusCode st = valResolveAttrRef(id, 0, out);
    if (st == 0 && out->type != kValEmpty) return 0;
    valFree(out);
    if (st && st != kStatusNotFound) return st;
    st = emptyOfDeclaredType(id, out);
    if (st) valFree(out);
    return st;
  }
  if (StatusCode st = rulPopRaw(out)) return st;
  StatusCode st = rulResolveAttrValue(out);
  if (st) valFree(out);
  return st;
}

StatusCode rulResolveValues(AttrValue* first, AttrValue* second) {
  StatusCode st = rulResolveAttrValue(first);
  if (st == 0 && second) st = rulResolveAttrValue(second);
  return st;
}

StatusCode rulResolveAttrValue(AttrValue* value) {
  if (value->type != kValAttrRef) return 0;
  const NameId id = valGet16(value->payload.data());
  AttrValue r;
  StatusCode st = valResolveAttrRef(id, 0, &r);
  if (st == 0 && r.type != kValEmpty) {
    *value = r;
    return 0;
  }
  if (st && st != kStatusNotFound) {
    valFree(&r);
    return st;
  }
  valFree(&r);
  return emptyOfDeclaredType(id, value);
}

StatusCode rulPeekAt(uint16_t depth, AttrValue* out, const uint8_t* top) {
  const uint8_t* base = stackBase(ctx());
  valSetEmpty(out);
  if (!base || top < base || top > ctx()->stackTop) return kRulBadProgram;
  // Entries above the one asked for are only stepped over.
  uint16_t n = 0;
  for (uint16_t k = 0;; ++k) {
    const uint8_t* below = nullptr;
    if (StatusCode st = entryBounds(base, top, &n, &below)) return st;
    if (k == depth) break;
    top = below;
  }
  AttrValue raw;
  entryValue(top - 2, n, &raw);
  StatusCode st = valCopy(&raw, out);
  if (st) valSetEmpty(out);
  return st;
}

StatusCode rulPeek(uint16_t depth, AttrValue* out) {
  return rulPeekAt(depth, out, ctx() ? ctx()->stackTop : nullptr);
}

StatusCode rulPopTyped(AttrValue* out, TypeMask mask) {
  if (StatusCode st = rulPop(out)) return st;
  StatusCode st = valCoerce(mask, out);
  if (st) valFree(out);
  return st;
}

StatusCode rulPopTypedList(AttrValue* out, TypeMask mask) {
  if (StatusCode st = rulPop(out)) return st;
  StatusCode st = valCoerceList(mask, out);
  if (st) valFree(out);
  return st;
}

StatusCode rulPopLong(int16_t* out) {
  *out = 0;
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  if (StatusCode st = valToLong(&v)) {
    valFree(&v);
    return st;
  }
  *out = int16_t(uint16_t(uint32_t(valLongOf(v)) & 0xFFFF));
  valFree(&v);
  return 0;
}

StatusCode rulPopBool(uint8_t* out) {
  *out = 0;
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  if (StatusCode st = valToBool(&v)) {
    valFree(&v);
    return st;
  }
  *out = v.payload[0] ? 1 : 0;
  valFree(&v);
  return 0;
}

StatusCode rulPopText(AttrValue* out, bool tolerateCut) {
  if (StatusCode st = rulPop(out)) return st;
  StatusCode st = valToText(out);
  if (st == kValCut && tolerateCut && out->type == kValText) return 0;
  if (st) valFree(out);
  return st;
}

StatusCode rulPopFolderRef(FolderRef* out, FolderHandle* folder) {
  *out = FolderRef{};
  if (folder) *folder = nullptr;
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  if (v.type == kValEmpty) return 0;
  void* handle = nullptr;
  StatusCode st = valToFolderRef(&v, folder ? &handle : nullptr);
  if (st) {
    valFree(&v);
    return st;
  }
  out->id = valGet32(v.payload.data());
  out->second = valGet32(v.payload.data() + 4);
  if (folder) *folder = static_cast<FolderHandle>(handle);
  valFree(&v);
  return 0;
}

StatusCode rulValueToPlainText(AttrValue* value) {
  if (StatusCode st = valToText(value)) return st;
  uint8_t squeezed[256] = {};
  intlSqueezeSpacesP(value->payload.data(), squeezed);
  std::memcpy(value->payload.data(), squeezed, size_t(squeezed[0]) + 1);
  return 0;
}

void rulSetErrorValue(AttrValue* value, StatusCode status) {
  *value = AttrValue{};
  value->type = kRulErrorValue;
  valPut16(value->payload.data(), status);
}
