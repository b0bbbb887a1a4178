// Typed values: record helpers, handle words, copy and free, sizes.
#include <cstring>
#include <unordered_map>

#include "valint.h"

namespace {

// Payload bytes by type code, as held in memory. Types whose data sits in a block count just the
// four-byte handle word, and a decimal is 2 + 2 + 5 * 2 = 14 bytes.
const int16_t kSize[kValTypeCount] = {4, 1, 8, 2, 256, 4, 2, 4, 256, 256, 0, 8, 8, 0, 8,
                                      26, 260, 16, 32, 4, 10, 14, 4, 4, 30, 4, 4, 8, 4, 16};
// Rank by type code. Types without a rank hold 0, which is also what valPrecedence gives for a
// code beyond the table.
const uint8_t kPrecedence[kValTypeCount] = {8, 7, 10, 0, 2, 3, 0, 0, 5, 6, 1, 12, 11, 0, 0,
                                            0, 0, 4, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0};

// Handle words: a 32-bit payload field cannot hold an address, so handles
// are numbered here. Word 0 is the nil handle.
struct Handles {
  // Slot 0 is taken from the start, so the first handle gets word 1 and a zeroed payload names no
  // block.
  std::vector<MemHandle> byWord{nullptr};
  std::vector<uint32_t> freeWords;
  // Reverse of byWord; the two must change together, or a handle could end up under two words.
  std::unordered_map<MemHandle, uint32_t> byHandle;
};
Handles& handles() {
  static Handles h;
  return h;
}

}  // namespace

uint16_t valGet16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }
// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches a sign bit.
// Reading bytewise also frees callers from alignment, which payload offsets such as 2 or 26 need.
uint32_t valGet32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
void valPut16(uint8_t* at, uint16_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}
void valPut32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

// A word beyond the table and a word since forgotten both give null, so callers need just one
// check.
MemHandle valGetHandle(const uint8_t* at) {
  const uint32_t w = valGet32(at);
  Handles& h = handles();
  return w < h.byWord.size() ? h.byWord[w] : nullptr;
}

// Stores a word that stands for the handle. The same handle gets the same word each time, so a
// bytewise copy of a payload shares its block, and no count of users is kept.
void valPutHandle(uint8_t* at, MemHandle handle) {
  if (!handle) {
    valPut32(at, 0);
    return;
  }
  Handles& h = handles();
  auto it = h.byHandle.find(handle);
  if (it != h.byHandle.end()) {
    valPut32(at, it->second);
    return;
  }
  uint32_t w;
  // The word freed last is reused first. With words 1 and 2 in use, forgetting the first handle
  // frees 1, and the next new handle gets 1 without the table growing.
  if (!h.freeWords.empty()) {
    w = h.freeWords.back();
    h.freeWords.pop_back();
    h.byWord[w] = handle;
  } else {
    w = uint32_t(h.byWord.size());
    h.byWord.push_back(handle);
  }
  h.byHandle[handle] = w;
  valPut32(at, w);
}

// Drops the number of a handle about to be disposed of. After this a payload still holding the
// word reads null, but only until the word is given to another handle.
void valForgetHandle(MemHandle handle) {
  Handles& h = handles();
  auto it = h.byHandle.find(handle);
  if (it == h.byHandle.end()) return;
  h.byWord[it->second] = nullptr;
  h.freeWords.push_back(it->second);
  h.byHandle.erase(it);
}

namespace {
void dispose(MemHandle handle) {
  if (!handle) return;
  // Forgetting comes first, so that no word still leads to the block once it is gone.
  valForgetHandle(handle);
  memDisposeHandle(handle);
}
}  // namespace

int16_t valTypeSize(AttrType type) { return type < kValTypeCount ? kSize[type] : -1; }
uint8_t valPrecedence(AttrType type) { return type < kValTypeCount ? kPrecedence[type] : 0; }

// Like the other setters here, this overwrites without freeing. A value that owns a block must go
// through valFree first, or its block is left behind.
void valSetEmpty(AttrValue* v) {
  v->type = kValEmpty;
  v->payload.fill(0);
}
void valSetLong(AttrValue* v, int32_t n) {
  v->payload.fill(0);
  v->type = kValLong;
  valPut32(v->payload.data(), uint32_t(n));
}
void valSetBool(AttrValue* v, bool b) {
  v->payload.fill(0);
  v->type = kValBool;
  v->payload[0] = b ? 1 : 0;
}
// Copies the length byte and the characters it counts: "Hi" moves 3 bytes, the longest text 256.
void valSetText(AttrValue* v, const uint8_t* pstr, AttrType type) {
  v->payload.fill(0);
  v->type = type;
  std::memmove(v->payload.data(), pstr, size_t(pstr[0]) + 1);
}
void valSetTime(AttrValue* v, AttrType type, TimeInterval t) {
  v->payload.fill(0);
  v->type = type;
  // The low half goes first, so 0x12345678 is stored as 78 56 34 12 00 00 00 00. Going through
  // unsigned keeps the bits of a negative time for valTimeOf to restore.
  valPut32(v->payload.data(), uint32_t(uint64_t(t)));
  valPut32(v->payload.data() + 4, uint32_t(uint64_t(t) >> 32));
}
void valSetDecimal(AttrValue* v, const decimal::DecimalNumber& d) {
  v->payload.fill(0);
  v->type = kValDecimal;
  valPut16(v->payload.data(), d.flags);
  valPut16(v->payload.data() + 2, d.places);
  for (int i = 0; i < 5; ++i) valPut16(v->payload.data() + 4 + 2 * i, d.mantissa[i]);
}
// The block is allocated and filled before the value is touched, so a failure leaves the value as
// it was. Zero length still gives the value a block, an empty one.
StatusCode valSetLongText(AttrValue* v, const void* chars, size_t length, AttrType type) {
  if (length > size_t(INT32_MAX)) return kValTooLarge;
  MemHandle h = memNewHandleLong(int32_t(length));
  if (!h) return memError();
  if (length) {
    uint8_t* p = memLockHandle(h);
    if (!p) {
      // The handle has no word yet, so it is disposed of directly, with nothing to forget.
      memDisposeHandle(h);
      return memError();
    }
    std::memcpy(p, chars, length);
    memUnlockHandle(h);
  }
  v->payload.fill(0);
  v->type = type;
  valPutHandle(v->payload.data(), h);
  return 0;
}
// The value takes over the list: valFree will dispose of it. The element type goes into the low
// bits of the type, next to the list bit.
StatusCode valSetList(AttrValue* v, ListHandle list) {
  int16_t et = 0;
  if (StatusCode st = lstInfo(list, &et, nullptr, nullptr)) return st;
  v->payload.fill(0);
  v->type = uint16_t(kValListBit | (uint16_t(et) & kValTypeBits));
  valPutHandle(v->payload.data(), list);
  return 0;
}
int32_t valLongOf(const AttrValue& v) { return int32_t(valGet32(v.payload.data())); }
TimeInterval valTimeOf(const AttrValue& v) {
  return TimeInterval(uint64_t(valGet32(v.payload.data())) | uint64_t(valGet32(v.payload.data() + 4)) << 32);
}
decimal::DecimalNumber valDecimalOf(const AttrValue& v) {
  decimal::DecimalNumber d;
  d.flags = valGet16(v.payload.data());
  d.places = valGet16(v.payload.data() + 2);
  for (int i = 0; i < 5; ++i) d.mantissa[i] = valGet16(v.payload.data() + 4 + 2 * i);
  return d;
}
// Copies the block's bytes out. A multi-part text gives slot 1 alone; other types, and values
// without a block, give an empty vector.
std::vector<uint8_t> valBytesOf(const AttrValue& v) {
  std::vector<uint8_t> out;
  MemHandle h = nullptr;
  if (v.type == kValLongText || v.type == kValRaw) h = valGetHandle(v.payload.data());
  if (v.type == kValMultiText && valGet16(v.payload.data()) >= 1) h = valGetHandle(v.payload.data() + 4);
  if (!h) return out;
  const int32_t size = memGetHandleSizeLong(h);
  uint8_t* p = memLockHandle(h);
  if (p && size > 0) out.assign(p, p + size);
  memUnlockHandle(h);
  return out;
}

StatusCode valFree(AttrValue* v) {
  if (v->type == kValIndirect) {
    // An indirect value packs the inner type in its first two bytes and the inner payload behind
    // it. Unpacking both lets the recursion free whatever the inner type owns.
    AttrValue inner;
    inner.type = valGet16(v->payload.data());
    std::memcpy(inner.payload.data(), v->payload.data() + 2, kValPayloadMax - 2);
    valFree(&inner);
  } else if (v->type & kValListBit) {
    dispose(valGetHandle(v->payload.data()));
  } else {
    switch (v->type) {
      case kValLongText: case kValRaw: case kValRawList: dispose(valGetHandle(v->payload.data())); break;
      case kValMultiText: {
        const uint16_t slots = valGet16(v->payload.data());
        // The payload has room for three slot words, at 4, 8 and 12, so a larger count is cut to
        // 3.
        for (uint16_t i = 0; i < slots && i < 3; ++i) dispose(valGetHandle(v->payload.data() + 4 + 4 * i));
        break;
      }
      case kValCriteria: {
        const uint32_t tree = valGet32(v->payload.data());
        if (tree && valint::seams().freeCriteria) valint::seams().freeCriteria(tree);
        break;
      }
      default: break;
    }
  }
  // Clearing the words makes a second valFree of the same value do nothing.
  v->type = 0;
  v->payload.fill(0);
  return 0;
}

namespace {
StatusCode duplicate(const uint8_t* word, uint8_t* out) {
  MemHandle h = valGetHandle(word);
  if (!h) {
    valPut32(out, 0);
    return 0;
  }
  MemHandle copy = h;
  // The call swaps the handle in `copy` for the duplicate. On failure `out` is left alone, which
  // the cleanup in valCopy relies on.
  if (StatusCode st = memHandToHand(&copy)) return st;
  valPutHandle(out, copy);
  return 0;
}
}  // namespace

StatusCode valCopy(const AttrValue* src, AttrValue* dst) {
  // Work goes on in a local value, and dst is assigned only at the end, so a failure leaves dst
  // untouched. What dst held before is not freed.
  AttrValue r = *src;
  StatusCode st = 0;
  if (src->type & kValListBit) {
    ListHandle copy = nullptr;
    st = lstDuplicate(&copy, valGetHandle(src->payload.data()));
    if (st == 0) valPutHandle(r.payload.data(), copy);
  } else {
    switch (src->type) {
      case kValLongText: case kValRaw: case kValRawList: st = duplicate(src->payload.data(), r.payload.data()); break;
      case kValIndirect: {
        AttrValue inner, innerCopy;
        inner.type = valGet16(src->payload.data());
        std::memcpy(inner.payload.data(), src->payload.data() + 2, kValPayloadMax - 2);
        st = valCopy(&inner, &innerCopy);
        if (st == 0) std::memcpy(r.payload.data() + 2, innerCopy.payload.data(), kValPayloadMax - 2);
        break;
      }
      case kValMultiText: {
        const uint16_t slots = std::min<uint16_t>(valGet16(src->payload.data()), 3);
        for (uint16_t i = 0; i < slots && st == 0; ++i) {
          st = duplicate(src->payload.data() + 4 + 4 * i, r.payload.data() + 4 + 4 * i);
          if (st) {
            // Frees only the copies already made. If slot 2 fails (i = 1), slot 1 is disposed of,
            // while the word of slot 2 in r still names the source's block and must stay.
            for (uint16_t j = 0; j < i; ++j) dispose(valGetHandle(r.payload.data() + 4 + 4 * j));
          }
        }
        break;
      }
      default: break;
    }
  }
  if (st) return st;
  *dst = r;
  return 0;
}

// Bytes of the payload in use, with blocks counted as their words. The text "Hi" gives 3, and the
// same text inside an indirect value gives 5 with its type word.
uint16_t valPayloadSize(const AttrValue* v) {
  if (v->type & kValListBit) return 4;
  switch (v->type) {
    case kValText: case kValText2: case kValAddress: return uint16_t(v->payload[0] + 1);
    case kValIndirect: {
      AttrValue inner;
      inner.type = valGet16(v->payload.data());
      std::memcpy(inner.payload.data(), v->payload.data() + 2, kValPayloadMax - 2);
      return uint16_t(valPayloadSize(&inner) + 2);
    }
    default: {
      const int16_t s = valTypeSize(v->type);
      return s < 0 ? 0 : uint16_t(s);
    }
  }
}

// Unlike valPayloadSize, this counts the bytes in the block: a long text "Hello" gives 5 here and
// 4 there. A multi-part text adds up slots 1 and 2, and a typed list stays at 4.
int32_t valDataSize(const AttrValue* v) {
  if (v->type & kValListBit) return 4;
  auto sizeOf = [](const uint8_t* word) {
    MemHandle h = valGetHandle(word);
    return h ? memGetHandleSizeLong(h) : 0;
  };
  switch (v->type) {
    case kValText: case kValText2: case kValAddress: return v->payload[0] + 1;
    case kValLongText: case kValRaw: case kValRawList: return sizeOf(v->payload.data());
    case kValMultiText: {
      const uint16_t slots = valGet16(v->payload.data());
      int32_t n = slots >= 1 ? sizeOf(v->payload.data() + 4) : 0;
      if (slots >= 2) n += sizeOf(v->payload.data() + 8);
      return n;
    }
    default: {
      const int16_t s = valTypeSize(v->type);
      return s < 0 ? 0 : s;
    }
  }
}

namespace {
ValSeams gSeams;
}  // namespace

// The hooks are copied, so the caller's struct need not outlive the call. Null goes back to the
// defaults.
void valSetSeams(const ValSeams* seams) { gSeams = seams ? *seams : ValSeams{}; }

namespace valint {
const ValSeams& seams() { return gSeams; }
}  // namespace valint
