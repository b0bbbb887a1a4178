// The value stack of a run: pushes and pops copy a value's bytes into the
// run's own area (no allocation), pops resolve attribute references, and
// the typed pops convert what they take.
#include <cstring>

#include "ruleint.h"

namespace {

RuleEngineContext* ctx() { return rulint::gCurrent; }

// The bytes of a value as the stack keeps them: type word (little-endian),
// then the payload.
void valueBytes(const AttrValue& v, uint8_t* out) {
  out[0] = uint8_t(v.type & 0xFF);
  out[1] = uint8_t(v.type >> 8);
  std::memcpy(out + 2, v.payload.data(), kValPayloadMax);
}

void bytesValue(const uint8_t* in, size_t n, AttrValue* v) {
  *v = AttrValue{};
  if (n >= 2) v->type = uint16_t(in[0] | (in[1] << 8));
  if (n > 2) std::memcpy(v->payload.data(), in + 2, n - 2);
}

// Bottom of the current stack; null without one.
uint8_t* stackBase(const RuleEngineContext* c) {
  if (!c || !c->stackTop || c->stackFree > kRulStackBytes) return nullptr;
  return c->stackTop - (kRulStackBytes - c->stackFree);
}

// Copies the entry whose size word ends at `top` into out; the start of the
// entry in *below. 93 when it does not lie whole above base.
StatusCode readEntry(const uint8_t* base, const uint8_t* top, AttrValue* out, const uint8_t** below) {
  valSetEmpty(out);
  if (!base || top < base || size_t(top - base) < 2) return kRulBadProgram;
  const uint8_t* p = top - 2;
  const uint16_t n = uint16_t(p[0] | (p[1] << 8));
  if (n > kRulSlotBytes || size_t(p - base) < n) return kRulBadProgram;
  uint8_t bytes[kRulSlotBytes] = {};
  for (uint16_t i = 0; i < n; ++i) bytes[i] = *--p;
  bytesValue(bytes, n, out);
  if (below) *below = p;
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
  uint8_t bytes[kRulSlotBytes];
  valueBytes(*value, bytes);
  for (int i = n - 1; i >= 0; --i) {
    *c->stackTop++ = bytes[i];
    --c->stackFree;
  }
  c->stackTop[0] = uint8_t(n & 0xFF);
  c->stackTop[1] = uint8_t(n >> 8);
  c->stackTop += 2;
  c->stackFree -= 2;
  return 0;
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

StatusCode rulPop(AttrValue* out) {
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
  // Absent: the empty value of the attribute's declared type.
  uint16_t type = kValEmpty;
  st = rulint::seams().attrType(id, &type);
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

StatusCode rulPeekAt(uint16_t depth, AttrValue* out, const uint8_t* top) {
  const uint8_t* base = stackBase(ctx());
  valSetEmpty(out);
  if (!base || top < base || top > ctx()->stackTop) return kRulBadProgram;
  AttrValue raw;
  for (uint16_t k = 0;; ++k) {
    const uint8_t* below = nullptr;
    if (StatusCode st = readEntry(base, top, &raw, &below)) return st;
    if (k == depth) break;
    top = below;
  }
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
