// Typed value stream forms: payloads by type, the typed and sized forms,
// the multi-part layouts, and the list manager's value table.
#include <algorithm>
#include <cstring>

#include "dec.h"
#include "intl.h"
#include "log.h"
#include "valint.h"
#include "xfer.h"

// The per-element converter of lists between their memory and file forms:
// decimals go through the decimal library's swap hook. Type - 21, so 0 for
// a decimal.
int16_t valDecimalElementTest(int16_t type, uint8_t* element, int16_t direction) {
  if (type == kValDecimal) decSwapHook(element, direction);
  return static_cast<int16_t>(type - kValDecimal);
}

namespace {

const char kSrc[] = "\\dev\\val\\src\\valxfer.cpp";

// Records a failure of this file where it is seen.
StatusCode fail(int line, StatusCode st) { return logErrorAt(kSrc, line)(st, nullptr); }

StatusCode word16(StreamHandle* s, uint16_t* v, int16_t dir, uint16_t* total) {
  uint16_t n = 0;
  StatusCode st = xferStream16(s, v, dir, &n);
  *total = uint16_t(*total + n);
  return st;
}

// Moves `size` bytes between a handle (from `offset`) and the stream, in
// pieces the field transfer takes.
StatusCode blockBytes(StreamHandle* s, MemHandle h, int32_t offset, uint32_t size, int16_t dir, uint16_t* total) {
  if (size == 0) return 0;
  if (!s) {
    *total = uint16_t(*total + size);
    return 0;
  }
  uint8_t* p = memLockHandle(h);
  if (!p) return memError();
  StatusCode st = 0;
  for (uint32_t done = 0; done < size && st == 0;) {
    uint16_t piece = uint16_t(std::min<uint32_t>(size - done, 32768));
    uint16_t n = 0;
    st = xferStreamBytes(s, p + offset + done, piece, dir, &n);
    *total = uint16_t(*total + n);
    done += piece;
  }
  memUnlockHandle(h);
  return st;
}

// u16 length n and n bytes of a handle (types 5 and 7, slot 1).
StatusCode sizedBlock(StreamHandle* s, uint8_t* word, int16_t dir, uint16_t* total) {
  if (dir == kXferWrite) {
    MemHandle h = valGetHandle(word);
    const int32_t size = h ? memGetHandleSizeLong(h) : 0;
    if (size < 0) return memError();
    // A longer block cannot be described by the 16-bit length.
    if (size > 0xFFFF) return fail(__LINE__, kValTooLarge);
    uint16_t n = uint16_t(size);
    if (StatusCode st = word16(s, &n, dir, total)) return st;
    return blockBytes(s, h, 0, n, dir, total);
  }
  uint16_t n = 0;
  if (StatusCode st = word16(s, &n, dir, total)) return st;
  if (!s) return 0;
  MemHandle h = memNewHandleLong(n);
  if (!h) return fail(__LINE__, memError());
  if (StatusCode st = blockBytes(s, h, 0, n, dir, total)) {
    memDisposeHandle(h);
    return st;
  }
  valPutHandle(word, h);
  return 0;
}

StatusCode listField(StreamHandle* s, uint8_t* word, int16_t dir, uint16_t* total) {
  ListHandle list = valGetHandle(word);
  uint16_t n = 0;
  StatusCode st = lstXfer(s, &list, dir, &n);
  *total = uint16_t(*total + n);
  if (dir != kXferWrite && s) {
    if (st && list) {
      memDisposeHandle(list);
      list = nullptr;
    }
    valPutHandle(word, list);
  }
  return st;
}

// Stream sizes of the fixed-size types are the list module's own.
int16_t streamSize(int16_t type) { return lstDefaultValueOps()->streamSize(type); }

int16_t payloadSizeOp(int16_t type) { return type < 0 ? -1 : valTypeSize(AttrType(type)); }

StatusCode xferOp(StreamHandle* s, int16_t type, uint8_t* payload, int16_t dir, uint16_t* count) {
  return valXferPayload(s, AttrType(type), payload, dir, count);
}

int compareOp(int16_t type, const uint8_t* a, const uint8_t* b) { return valCompareSameType(AttrType(type), a, b); }

const LstValueOps kListOps{payloadSizeOp, streamSize, xferOp, compareOp, valDecimalElementTest};

StatusCode decWord(uint16_t* stream, uint16_t* data, int16_t dir, uint16_t* count) {
  return xferStream16(stream, data, dir, count);
}

// Text of a list element for joining lists into text. Only element types
// that hold no handles are converted: a copy of such an element is a value
// of its own.
StatusCode valElementText(int16_t type, const uint8_t* element, uint16_t size, uint8_t* out) {
  switch (type) {
    case 0: case 1: case 2: case 3: case 11: case 12: case 18: case 21: break;
    default: return fail(__LINE__, kLstBadType);
  }
  AttrValue v;
  v.type = uint16_t(type);
  std::memcpy(v.payload.data(), element, std::min<size_t>(size, v.payload.size()));
  if (StatusCode st = valToText(&v)) return st;
  if (v.type != 4 && v.type != 8 && v.type != 9) return fail(__LINE__, kValNoConversion);
  std::memcpy(out, v.payload.data(), size_t(v.payload[0]) + 1);
  return 0;
}

}  // namespace

StatusCode valInit() {
  lstSetValueOps(&kListOps);
  intlSetElementText(valElementText);
  decSetStreamXfer(decWord);
  return 0;
}

StatusCode valXferPayload(StreamHandle* s, AttrType type, uint8_t* p, int16_t dir, uint16_t* count) {
  uint16_t total = 0;
  StatusCode st = 0;
  switch (type) {
    case 5: case 7: st = sizedBlock(s, p, dir, &total); break;
    case 13: st = listField(s, p, dir, &total); break;
    case 17: st = valXferMultiText(s, p, dir, &total); break;
    default:
      // The plain types travel as the list manager's own table moves them.
      return lstDefaultValueOps()->xferPayload(s, int16_t(type), p, dir, count);
  }
  if (count) *count = total;
  return st;
}

StatusCode valXferTyped(StreamHandle* s, AttrValue* v, int16_t dir, uint16_t* count) {
  uint16_t total = 0;
  StatusCode st = 0;
  if (dir == kXferWrite) {
    const bool list = (v->type & kValListBit) != 0;
    uint16_t code = list ? kValRawList : uint16_t(v->type & kValTypeBits);
    // Blocks that may be refused are checked before the type code goes out.
    if (s && (code == kValLongText || code == kValRaw || code == kValMultiText)) {
      uint16_t dry = 0;
      if (StatusCode c = valXferPayload(nullptr, code, v->payload.data(), dir, &dry)) return c;
    }
    st = word16(s, &code, dir, &total);
    if (st == 0) {
      uint16_t n = 0;
      st = valXferPayload(s, code, v->payload.data(), dir, &n);
      total = uint16_t(total + n);
    }
  } else {
    uint16_t code = 0;
    st = word16(s, &code, dir, &total);
    if (st == 0 && code >= kValTypeCount) st = fail(__LINE__, kValBadStreamType);
    if (st == 0) {
      AttrValue r;
      r.type = code;
      uint16_t n = 0;
      st = valXferPayload(s, code, r.payload.data(), dir, &n);
      total = uint16_t(total + n);
      // A list written without a block reads back as the raw-list value it was.
      if (st == 0 && code == kValRawList && s && valGetHandle(r.payload.data())) {
        int16_t et = 0;
        st = lstInfo(valGetHandle(r.payload.data()), &et, nullptr, nullptr);
        r.type = uint16_t(kValListBit | (uint16_t(et) & kValTypeBits));
      }
      if (st == 0 && s) {
        *v = r;
      } else if (s) {
        valFree(&r);
      }
    }
  }
  if (count) *count = uint16_t(*count + total);
  return st;
}

StatusCode valXferSized(StreamHandle* s, uint16_t* typeWord, uint8_t* payload, int16_t dir, uint16_t* count) {
  uint16_t total = 0;
  const bool list = (*typeWord & kValListBit) != 0;
  const AttrType type = AttrType(*typeWord & kValTypeBits);
  if (!list && type >= kValTypeCount) return kValBadStreamType;
  uint16_t size = list ? 4 : uint16_t(valTypeSize(type));
  if (s && dir == kXferWrite && !list && (type == kValLongText || type == kValRaw || type == kValMultiText)) {
    uint16_t dry = 0;
    if (StatusCode c = valXferPayload(nullptr, type, payload, dir, &dry)) return c;
  }
  StatusCode st = word16(s, &size, dir, &total);
  if (st == 0 && !list) {
    uint16_t n = 0;
    st = valXferPayload(s, type, payload, dir, &n);
    total = uint16_t(total + n);
  }
  if (count) *count = uint16_t(*count + total);
  return st;
}

StatusCode valXferMultiText(StreamHandle* s, uint8_t* p, int16_t dir, uint16_t* count) {
  uint16_t total = 0;
  StatusCode st = 0;
  uint16_t slots = valGet16(p);
  if (dir == kXferWrite) {
    uint8_t empty[4] = {0, 0, 0, 0};
    MemHandle h1 = slots >= 1 ? valGetHandle(p + 4) : nullptr;
    MemHandle h2 = slots >= 2 ? valGetHandle(p + 8) : nullptr;
    ListHandle h3 = slots >= 3 ? valGetHandle(p + 12) : nullptr;
    // Every size is checked before the first byte goes out.
    if (h1 && memGetHandleSizeLong(h1) > 0xFFFF) return fail(__LINE__, kValTooLarge);
    if (h2) {
      const int32_t s2 = memGetHandleSizeLong(h2);
      if (s2 < 2) return fail(__LINE__, kValBadMultiPart);
      uint8_t* d = memLockHandle(h2);
      if (!d) return memError();
      const uint16_t f = valGet16(d);
      memUnlockHandle(h2);
      const int32_t l3 = h3 ? memGetHandleSizeLong(h3) : 0;
      if ((f > 2 ? s2 + l3 + 6 : s2) > 0xFFFF) return fail(__LINE__, kValTooLarge);
    }
    st = sizedBlock(s, slots >= 1 ? p + 4 : empty, dir, &total);
    if (st == 0 && h3) {
      uint16_t n = 0;
      st = lstCount(h3, &n);
      if (st == 0 && n == 0) {  // an empty slot 3 is cleared
        valForgetHandle(h3);
        memDisposeHandle(h3);
        valPutHandle(p + 12, nullptr);
        valPut16(p, 2);
        h3 = nullptr;
      }
    }
    int32_t S = 0;
    uint16_t F = 0;
    if (st == 0 && h2) {
      S = memGetHandleSizeLong(h2);
      if (S < 2) return kValBadMultiPart;
      if (S > 0xFFFF) return kValTooLarge;
      uint8_t* d = memLockHandle(h2);
      if (!d) return memError();
      F = valGet16(d);
      memUnlockHandle(h2);
    }
    if (st == 0) {
      if (!h2) {
        uint16_t T = 0;
        st = word16(s, &T, dir, &total);
      } else if (F > 2) {
        const int32_t L3 = h3 ? memGetHandleSizeLong(h3) : 0;
        const int32_t T = S + L3 + 6;
        if (T > 0xFFFF) return kValTooLarge;
        uint16_t t16 = uint16_t(T), s16 = uint16_t(S);
        st = word16(s, &t16, dir, &total);
        if (st == 0) st = word16(s, &F, dir, &total);
        if (st == 0) st = word16(s, &s16, dir, &total);
      } else {
        uint16_t t16 = uint16_t(S);
        st = word16(s, &t16, dir, &total);
      }
    }
    if (st == 0 && h2) st = blockBytes(s, h2, 0, uint32_t(S), dir, &total);
    if (st == 0 && h2 && F > 1) st = listField(s, p + 12, dir, &total);
  } else {
    // Reading builds a new payload; the one given is overwritten.
    uint8_t r[16] = {};
    st = sizedBlock(s, r + 4, dir, &total);
    if (st == 0) valPut16(r, 1);
    uint16_t T = 0;
    if (st == 0) st = word16(s, &T, dir, &total);
    if (st == 0 && T != 0 && s) {
      uint16_t F = 0;
      st = word16(s, &F, dir, &total);
      uint16_t S = T;
      bool haveF = false;
      if (st == 0 && F > 2) {
        st = word16(s, &S, dir, &total);
      } else if (st == 0) {
        // Older layout: the word just read is the start of slot 2.
        haveF = true;
        if (S < 2) st = fail(__LINE__, kXferShortRead);  // too short to hold its own format word
      }
      MemHandle h2 = nullptr;
      if (st == 0) {
        h2 = memNewHandleLong(S);
        if (!h2) st = fail(__LINE__, memError());
      }
      if (st == 0) {
        int32_t from = 0;
        if (haveF) {
          uint8_t* d = memLockHandle(h2);
          if (d && S >= 2) valPut16(d, F);
          memUnlockHandle(h2);
          from = 2;
        }
        st = blockBytes(s, h2, from, uint32_t(S - from), dir, &total);
        if (st == 0) {
          valPutHandle(r + 8, h2);
          valPut16(r, 2);
        } else {
          memDisposeHandle(h2);
        }
      }
      if (st == 0 && S > 0 && F > 1) {
        st = listField(s, r + 12, dir, &total);
        ListHandle h3 = valGetHandle(r + 12);
        uint16_t n = 0;
        if (st == 0 && h3 && lstCount(h3, &n) == 0 && n > 0) {
          valPut16(r, 3);
        } else if (h3) {
          valForgetHandle(h3);
          memDisposeHandle(h3);
          valPutHandle(r + 12, nullptr);
        }
      }
    }
    if (s) {
      if (st == 0) {
        std::memcpy(p, r, sizeof r);
      } else {
        AttrValue tmp;
        tmp.type = kValMultiText;
        std::memcpy(tmp.payload.data(), r, sizeof r);
        valFree(&tmp);
      }
    }
  }
  if (count) *count = uint16_t(*count + total);
  return st;
}
