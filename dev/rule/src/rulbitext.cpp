// Text built-ins: length, character and code, conversion to text, blank
// squeezing, one-line form, case map and fold, repetition, substring and
// position. Short texts, long texts and multi-part texts are handled alike;
// a transformed text keeps the kind it was given.
#include <cstring>
#include <vector>

#include "rulrunint.h"

namespace {

// Tells the kinds whose payload holds a handle from those whose characters sit in the payload
// itself.
bool inHandle(const AttrValue& v) {
  return (v.type & kValListBit) || v.type == kValLongText || v.type == kValRaw || v.type == kValMultiText;
}

// Text or long text (allowMulti: a multi-part text stays one). A text too
// long for 255 characters becomes a long text.
StatusCode toTextKind(AttrValue* v, bool allowMulti) {
  if (v->type == kValText || v->type == kValLongText) return 0;
  if (v->type == kValMultiText) return allowMulti ? 0 : valToLongText(v);
  if ((v->type & kValListBit) || v->type == kValRaw) return valToLongText(v);
  // Converts a copy, so that when the short form reports kValCut the original is still whole for
  // valToLongText.
  AttrValue copy;
  if (StatusCode st = valCopy(v, &copy)) return st;
  StatusCode st = valToText(&copy);
  if (st == 0) {
    valFree(v);
    *v = copy;
    v->type = kValText;
    return 0;
  }
  valFree(&copy);
  if (st == kValCut) return valToLongText(v);
  return st;
}

// On failure the value is already freed, so a caller returns the status without freeing it again.
StatusCode popTextKind(AttrValue* v, bool allowMulti) {
  if (StatusCode st = rulPop(v)) return st;
  StatusCode st = toTextKind(v, allowMulti);
  if (st) valFree(v);
  return st;
}

// Sets the length of a text or long text whose characters were rewritten.
StatusCode setTextLength(AttrValue* v, MemHandle handle, size_t length) {
  if (!handle) {
    v->payload[0] = uint8_t(length);
    return 0;
  }
  return memSetHandleSizeLong(handle, int32_t(length));
}

// Runs fn over the characters of a text or long text in place; fn gives
// the new length.
template <typename Fn>
StatusCode rewrite(uint16_t, AttrValue* result, bool allowMulti, Fn fn) {
  // The steps are pop, lock, rewrite, unlock, resize. The block is resized only after it is
  // unlocked, and the value becomes the result only when all steps succeeded; otherwise it is
  // freed here.
  AttrValue v;
  if (StatusCode st = popTextKind(&v, allowMulti)) return st;
  MemHandle handle = nullptr;
  uint8_t* chars = nullptr;
  size_t n = 0;
  StatusCode st = rulValueText(&v, true, &handle, &chars, &n);
  size_t length = n;
  // An empty text never reaches fn, so the functions passed in can count on at least one
  // character.
  if (st == 0 && n) length = fn(chars, n);
  if (handle) memUnlockHandle(handle);
  if (st == 0 && length != n) st = setTextLength(&v, handle, length);
  if (st) {
    valFree(&v);
    return st;
  }
  *result = v;
  return 0;
}

}  // namespace

// Gives one view of the characters of any value, converting the value in place where needed. For a
// short text charsOut points into the value itself, so it is good only while that value stays put
// and unfreed. For a locked handle the caller must unlock what comes back in handleOut.
StatusCode rulValueText(AttrValue* value, bool lock, MemHandle* handleOut, uint8_t** charsOut, size_t* lengthOut) {
  // Cleared before anything can fail, so callers may test the handle and unlock it without looking
  // at the status.
  if (handleOut) *handleOut = nullptr;
  if (charsOut) *charsOut = nullptr;
  if (lengthOut) *lengthOut = 0;
  if (StatusCode st = rulResolveValues(value, nullptr)) return st;
  if (inHandle(*value)) {
    MemHandle h = nullptr;
    if (value->type == kValMultiText) {
      // A multi-part text with a count below 1 has no handle to read. It is then given as length 0
      // with null characters.
      if (valGet16(value->payload.data()) >= 1) h = valGetHandle(value->payload.data() + 4);
    } else {
      if (StatusCode st = valToLongText(value)) return st;
      h = valGetHandle(value->payload.data());
    }
    size_t length = h ? size_t(memGetHandleSizeLong(h)) : 0;
    uint8_t* chars = nullptr;
    if (lock && h) {
      chars = memLockHandle(h);
      // When the lock fails, handleOut is still null, so the caller does not unlock a block that
      // was never locked.
      if (!chars) {
        StatusCode st = memError();
        return st ? st : StatusCode(kValNoMemory);
      }
    }
    if (handleOut) *handleOut = h;
    if (charsOut) *charsOut = chars;
    if (lengthOut) *lengthOut = length;
    return 0;
  }
  StatusCode st = valToText(value);
  // A value cut to the short form is accepted, with the length of what was kept.
  if (st && st != kValCut) return st;
  if (charsOut) *charsOut = value->payload.data() + 1;
  if (lengthOut) *lengthOut = value->payload[0];
  return 0;
}

StatusCode rulBiLength(uint16_t, AttrValue* result) {
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  size_t n = 0;
  // Asks for no lock, since the length comes from the handle's size or the length byte.
  StatusCode st = rulValueText(&v, false, nullptr, nullptr, &n);
  valFree(&v);
  if (st) return st;
  valSetLong(result, int32_t(n));
  return 0;
}

StatusCode rulBiChar(uint16_t, AttrValue* result) {
  int16_t code = 0;
  if (StatusCode st = rulPopLong(&code)) return st;
  uint8_t text[2] = {0, 0};
  // A code outside 1 to 255 gives an empty text rather than an error. Code 65 gives the two bytes
  // 1, 65: the length, then the character.
  if (code >= 1 && code <= 255) {
    text[0] = 1;
    text[1] = uint8_t(code);
  }
  valSetText(result, text);
  return 0;
}

StatusCode rulBiCode(uint16_t, AttrValue* result) {
  AttrValue v;
  if (StatusCode st = popTextKind(&v, true)) return st;
  MemHandle h = nullptr;
  uint8_t* chars = nullptr;
  size_t n = 0;
  StatusCode st = rulValueText(&v, true, &h, &chars, &n);
  // The character is read before the unlock and the free, after which chars is no longer valid. An
  // empty text gives 0.
  const int32_t code = st == 0 && n ? chars[0] : 0;
  if (h) memUnlockHandle(h);
  valFree(&v);
  if (st) return st;
  valSetLong(result, code);
  return 0;
}

StatusCode rulBiText(uint16_t, AttrValue* result) {
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  if (v.type == kValText || v.type == kValLongText || v.type == kValMultiText) {
    *result = v;
    return 0;
  }
  StatusCode st = 0;
  // Tries the kinds from the smallest up, each on a fresh copy, since a failed conversion may have
  // changed the one before. If none works, the status of the last try is returned.
  for (AttrType target : {kValText, kValLongText, kValMultiText}) {
    AttrValue copy;
    if ((st = valCopy(&v, &copy)) != 0) break;
    st = target == kValText ? valToText(&copy) : target == kValLongText ? valToLongText(&copy) : valToMultiText(&copy);
    if (st == 0) {
      if (target == kValText) copy.type = kValText;
      valFree(&v);
      *result = copy;
      return 0;
    }
    valFree(&copy);
  }
  valFree(&v);
  return st;
}

StatusCode rulBiSqueeze(uint16_t argc, AttrValue* result) {
  // Squeezes in place, and the length written becomes the new length of the text.
  return rewrite(argc, result, false, [](uint8_t* chars, size_t n) {
    size_t out = 0;
    return intlSqueezeSpaces(chars, n, chars, &out);
  });
}

StatusCode rulBiOneLine(uint16_t argc, AttrValue* result) {
  return rewrite(argc, result, false, [](uint8_t* chars, size_t n) {
    std::vector<uint8_t> out(n);
    // Goes in as the size of the buffer and is read back as the length of the normalized text.
    size_t count = n;
    intlNormalizeSpace(&count, out.data(), kIntlBounded, n, chars);
    std::memcpy(chars, out.data(), count);
    return count;
  });
}

StatusCode rulBiMapCase(uint16_t argc, AttrValue* result) {
  return rewrite(argc, result, true, [](uint8_t* chars, size_t n) {
    size_t capacity = n;
    intlMapCase(chars, n, chars, &capacity);
    // The length is given back unchanged, so rewrite never resizes here. That matters for a
    // multi-part text, which this call lets through and setTextLength does not handle.
    return n;
  });
}

StatusCode rulBiFold(uint16_t argc, AttrValue* result) {
  return rewrite(argc, result, true, [](uint8_t* chars, size_t n) {
    size_t capacity = n;
    intlFoldCase(chars, n, chars, &capacity);
    return n;
  });
}

StatusCode rulBiRepeat(uint16_t, AttrValue* result) {
  int16_t count = 0;
  if (StatusCode st = rulPopLong(&count)) return st;
  AttrValue text;
  if (StatusCode st = rulPopText(&text, false)) return st;
  uint8_t out[256] = {};
  const uint8_t* piece = text.payload.data();
  for (int16_t i = 0; piece[0] && i < count; ++i) {
    // Limits the result to 255 characters, the most a length byte can count. A piece of 100
    // repeated 3 times gives 100, 200, then only 55 more, and the loop ends. An empty piece or a
    // count below 1 gives an empty text.
    const size_t room = 255 - out[0];
    const size_t take = piece[0] < room ? piece[0] : room;
    std::memcpy(out + 1 + out[0], piece + 1, take);
    out[0] = uint8_t(out[0] + take);
    if (take < piece[0]) break;
  }
  valFree(&text);
  valSetText(result, out);
  return 0;
}

StatusCode rulBiSubstring(uint16_t argc, AttrValue* result) {
  const size_t most = size_t(memMaxHandleSize());
  size_t length = most, offset = 0;
  if (argc == 3) {
    int16_t n = 0;
    // Arguments come off the stack from last to first: length, start, text.
    if (StatusCode st = rulPopLong(&n)) return st;
    // A negative length counts as 0. Without a length argument the largest handle size stands for
    // the rest of the text.
    length = n < 0 ? 0 : size_t(n) < most ? size_t(n) : most;
  }
  int16_t start = 0;
  if (StatusCode st = rulPopLong(&start)) return st;
  // Turns the start, counted from 1, into an offset from 0. A start below 1 means the beginning.
  offset = start >= 1 ? (size_t(start) < most ? size_t(start) : most) - 1 : 0;
  AttrValue v;
  if (StatusCode st = popTextKind(&v, false)) return st;
  MemHandle h = nullptr;
  uint8_t* chars = nullptr;
  size_t n = 0;
  StatusCode st = rulValueText(&v, true, &h, &chars, &n);
  if (st == 0) {
    // The offset is limited first, so that n - offset cannot wrap. For "abcdef" with start 3 and
    // length 10, the offset is 2, the length drops to 4, and "cdef" moves to the front.
    if (offset > n) offset = n;
    if (length > n - offset) length = n - offset;
    // Source and target overlap in the same block, which memmove allows and memcpy does not.
    if (offset && length) std::memmove(chars, chars + offset, length);
  }
  if (h) memUnlockHandle(h);
  if (st == 0 && length != n) st = setTextLength(&v, h, length);
  if (st) {
    valFree(&v);
    return st;
  }
  *result = v;
  return 0;
}

StatusCode rulBiPosition(uint16_t argc, AttrValue* result) {
  size_t offset = 0;
  if (argc == 3) {
    int16_t start = 0;
    if (StatusCode st = rulPopLong(&start)) return st;
    offset = start >= 1 ? size_t(start) - 1 : 0;
  }
  AttrValue search;
  if (StatusCode st = rulPopText(&search, false)) return st;
  AttrValue v;
  if (StatusCode st = popTextKind(&v, true)) {
    // popTextKind has already freed its own value, so only the search text is left to free.
    valFree(&search);
    return st;
  }
  MemHandle h = nullptr;
  uint8_t* chars = nullptr;
  size_t n = 0;
  StatusCode st = rulValueText(&v, true, &h, &chars, &n);
  int32_t position = 0;
  // A start beyond the end skips the search and gives 0, the answer for not found. The test also
  // keeps n - offset from wrapping.
  if (st == 0 && n > offset) {
    size_t at = 0;
    // The search reports an offset within the part searched. For "b" in "abcabc" from start 3, the
    // offset is 2, the hit in "cabc" is at 2, and the position is 2 + 2 + 1 = 5.
    if (intlSearch(chars + offset, n - offset, search.payload.data(), &at)) position = int32_t(at + offset + 1);
  }
  if (h) memUnlockHandle(h);
  valFree(&v);
  valFree(&search);
  if (st) return st;
  valSetLong(result, position);
  return 0;
}
