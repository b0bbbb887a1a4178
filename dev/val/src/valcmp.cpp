// Typed values: comparison, concatenation, date and time text, lists.
#include <cstring>

#include "intl.h"
#include "valint.h"

namespace {

// Compares typed values, joins them as text, reads dates and times out of text and turns a value
// into a list. valCompare settles type mismatches, lists and raw bytes itself and leaves the rest
// to valCompareSameType, which sees bare payloads. valConcat and valToList coerce to text types
// first, work on copied bytes and build a new value from them. Values own their handles, so the
// order of freeing and overwriting matters there.
template <typename T>
int sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Copies the block out so that the lock ends here and callers hold no pointer into it. A nil
// handle and an empty block both give an empty vector.
std::vector<uint8_t> bytesOfWord(const uint8_t* word) {
  std::vector<uint8_t> out;
  MemHandle h = valGetHandle(word);
  if (!h) return out;
  const int32_t n = memGetHandleSizeLong(h);
  uint8_t* p = memLockHandle(h);
  if (p && n > 0) out.assign(p, p + n);
  memUnlockHandle(h);
  return out;
}

// The common prefix decides first, then the length: "ab" sorts before "abc". An empty side skips
// memcmp, since its data pointer may be null.
int compareBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  if (n) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c) return c < 0 ? -1 : 1;
  }
  return sign(a.size(), b.size());
}

TimeInterval timeAt(const uint8_t* p) {
  return TimeInterval(uint64_t(valGet32(p)) | uint64_t(valGet32(p + 4)) << 32);
}

bool isBlank(uint8_t c) { return intlIsSpace(&c); }

}  // namespace

int valCompareSameType(AttrType type, const uint8_t* a, const uint8_t* b) {
  switch (type) {
    case kValLong: return sign(int32_t(valGet32(a)), int32_t(valGet32(b)));
    case kValBool: return sign(a[0], b[0]);
    case kValAttrRef: return sign(valGet16(a), valGet16(b));
    case kValDateTime: return sign(timeAt(a), timeAt(b));
    case kValText: case kValText2: return intlCompareP(a, b);
    case kValLongText: case kValMultiText: {
      const size_t at = type == kValMultiText ? 4 : 0;
      // Slot 1's handle word sits at offset 4, behind the slot count and format word. With no slot
      // in use it isn't read and the text counts as empty.
      const std::vector<uint8_t> x =
          type == kValMultiText && valGet16(a) < 1 ? std::vector<uint8_t>{} : bytesOfWord(a + at);
      const std::vector<uint8_t> y =
          type == kValMultiText && valGet16(b) < 1 ? std::vector<uint8_t>{} : bytesOfWord(b + at);
      return intlCompare(x.data(), y.data(), x.size(), y.size(), kIntlTieAll, nullptr);
    }
    case kValAddress: {
      uint8_t x[256], y[256];
      intlSqueezeSpacesP(a, x);
      intlSqueezeSpacesP(b, y);
      // An empty address matches nothing, not even another empty one. This case answers only 0 for
      // equal or -1 for different, whichever way round the arguments are.
      if (x[0] == 0 || y[0] == 0) return -1;
      if (x[0] == y[0] && std::memcmp(x + 1, y + 1, x[0]) == 0) return 0;
      if (auto fn = valint::seams().addrCompare) return fn(x, y) == 0 ? 0 : -1;
      return intlCompareP(x, y) == 0 ? 0 : -1;
    }
    case kValDate: {
      TimeInterval x = 0, y = 0;
      tmStartOfDay(timeAt(a), &x);
      tmStartOfDay(timeAt(b), &y);
      return sign(x, y);
    }
    case kValTime: {
      int32_t x = 0, y = 0;
      tmTimeOfDay(timeAt(a), &x);
      tmTimeOfDay(timeAt(b), &y);
      return sign(x, y);
    }
    case kValDecimal: {
      AttrValue x, y;
      std::memcpy(x.payload.data(), a, 14);
      std::memcpy(y.payload.data(), b, 14);
      return decimal::compare(valDecimalOf(x), valDecimalOf(y));
    }
    // Types without a rule here count as equal, so two empty values compare as 0.
    default: return 0;
  }
}

int valCompare(const AttrValue* a, const AttrValue* b) {
  // These pairs are never compared by content: the answer is 1 if b is empty, otherwise -1, even
  // for two identical lists.
  if (a->type != b->type || (a->type & kValListBit) || (b->type & kValListBit) || a->type == kValIndirect)
    return b->type == kValEmpty ? 1 : -1;
  if (a->type == kValRaw || a->type == kValRawList)
    return compareBytes(bytesOfWord(a->payload.data()), bytesOfWord(b->payload.data()));
  return valCompareSameType(a->type, a->payload.data(), b->payload.data());
}

// Writes the result to dst, or over a when dst is null; b is left alone. dst is overwritten
// without being freed, so it must own nothing. kValCut still delivers the shortened text, while a
// failure after both copies are made delivers an empty value.
StatusCode valConcat(AttrValue* a, const AttrValue* b, AttrValue* dst, uint16_t maximum) {
  const TypeMask textual = valMask({kValText, kValLongText, kValMultiText});
  AttrValue ca, cb;
  StatusCode st = valCopyCoerce(a, &ca, textual);
  if (st) return st;
  st = valCopyCoerce(b, &cb, textual);
  if (st) {
    valFree(&ca);
    return st;
  }
  // The type numbers serve as ranks: text 4, long text 5, multi-part 17, so the wider form wins.
  AttrType type = std::max(ca.type, cb.type);
  auto lengthOf = [](const AttrValue& v) -> size_t {
    return v.type == kValText ? v.payload[0] : valBytesOf(v).size();
  };
  // Texts of 200 and 100 characters need 300, more than a length byte can count, and become long
  // text. With a maximum of 255 or less they stay short and are cut.
  if (type == kValText && lengthOf(ca) + lengthOf(cb) > 255 && maximum > 255) type = kValLongText;
  st = valCoerce(TypeMask(1) << type, &ca);
  if (st == 0) st = valCoerce(TypeMask(1) << type, &cb);
  AttrValue r;
  valSetEmpty(&r);
  if (st == 0) {
    std::vector<uint8_t> x, y;
    if (type == kValText) {
      x.assign(ca.payload.begin() + 1, ca.payload.begin() + 1 + ca.payload[0]);
      y.assign(cb.payload.begin() + 1, cb.payload.begin() + 1 + cb.payload[0]);
    } else {
      x = valBytesOf(ca);
      y = valBytesOf(cb);
    }
    const size_t limit = type == kValText ? std::min<size_t>(maximum, 255) : maximum;
    bool cut = false;
    if (x.size() > limit) {
      x.resize(limit);
      cut = true;
    } else {
      // With a limit of 10, 8 characters leave room for 2, so 5 more lose their last 3.
      const size_t room = limit - x.size();
      if (y.size() > room) {
        y.resize(room);
        cut = true;
      }
      x.insert(x.end(), y.begin(), y.end());
    }
    if (type == kValText) {
      uint8_t t[256];
      t[0] = uint8_t(x.size());
      if (!x.empty()) std::memcpy(t + 1, x.data(), x.size());
      valSetText(&r, t);
    } else if (type == kValLongText) {
      st = valSetLongText(&r, x.data(), x.size());
    } else {
      AttrValue lt;
      st = valSetLongText(&lt, x.data(), x.size());
      if (st == 0) {
        r.type = kValMultiText;
        valPut16(r.payload.data(), 1);
        valPut16(r.payload.data() + 2, 0);
        // The handle word moves into slot 1 and lt is not freed, which leaves r as the only owner.
        std::memcpy(r.payload.data() + 4, lt.payload.data(), 4);
      }
    }
    if (st == 0 && cut) st = kValCut;
  }
  valFree(&ca);
  valFree(&cb);
  if (st != 0 && st != kValCut) valSetEmpty(&r);
  if (dst) {
    *dst = r;
  } else {
    valFree(a);
    *a = r;
  }
  return st;
}

StatusCode valParseDateTime(const uint8_t* text, size_t length, uint16_t flags, TimeInterval* out, AttrType* kind,
                            size_t* consumed, uint16_t* resultFlags) {
  *out = 0;
  *kind = kValEmpty;
  if (consumed) *consumed = 0;
  if (resultFlags) *resultFlags = 0;
  // A result counts as found only if it shares no bit with its mask. Flag 1 is stricter: a date
  // result of 0x0020 passes 0x8010 but not 0x8070.
  const uint16_t dateMask = (flags & 1) ? 0x8070 : 0x8010;
  const uint16_t timeMask = (flags & 1) ? 0x8074 : 0x8010;
  const uint16_t kMalformed = 0x8800;
  DateRecord date{}, time{};
  uint16_t acc = 0;
  bool haveDate = false, haveTime = false;
  size_t pos = 0, used = 0;
  uint16_t r = tmParseDate(text, length, &used, &date);
  if (r == kMalformed) return kValBadDateText;
  if (!(r & dateMask)) {
    haveDate = true;
    acc = uint16_t(acc | r);
    pos = used;
  }
  used = 0;
  // The time is sought behind the date, or at the start if no date was found. In that case a date
  // may still follow the time, so both orders are accepted.
  r = tmParseTime(text + pos, length - pos, &used, &time);
  if (r == kMalformed) return kValBadDateText;
  if (!(r & timeMask)) {
    haveTime = true;
    acc = uint16_t((acc & ~0x0002) | r);
    pos += used;
    if (!haveDate) {
      used = 0;
      DateRecord d2{};
      r = tmParseDate(text + pos, length - pos, &used, &d2);
      if (r == kMalformed) return kValBadDateText;
      if (!(r & dateMask)) {
        haveDate = true;
        date = d2;
        acc = uint16_t(acc | r);
        pos += used;
      }
    }
  }
  // Flag 0x80 demands that the whole text is used: anything but blanks left over discards what was
  // found and ends in kValNoDate.
  if (flags & 0x80) {
    size_t rest = pos;
    while (rest < length && isBlank(text[rest])) ++rest;
    if (rest < length) haveDate = haveTime = false;
  }
  if (!haveDate && !haveTime) return kValNoDate;
  DateRecord whole{};
  if (haveDate) {
    whole.f.year = date.f.year;
    whole.f.month = date.f.month;
    whole.f.day = date.f.day;
  } else {
    // A time alone lies on the day the time service started.
    DateRecord mark{};
    if (StatusCode st = tmToDate(tmStartOfDayMark(), &mark)) return st;
    whole.f.year = mark.f.year;
    whole.f.month = mark.f.month;
    whole.f.day = mark.f.day;
  }
  if (haveTime) {
    whole.f.hour = time.f.hour;
    whole.f.minute = time.f.minute;
    whole.f.second = time.f.second;
  }
  if (StatusCode st = tmFromDate(&whole, out)) return st;
  *kind = haveDate && haveTime ? kValDateTime : haveDate ? kValDate : kValTime;
  if (consumed) *consumed = pos;
  if (resultFlags) *resultFlags = acc;
  return 0;
}

StatusCode valParseDateTimeP(const uint8_t* pstr, TimeInterval* out, AttrType* kind) {
  return valParseDateTime(pstr + 1, pstr[0], 0x80, out, kind, nullptr);
}

// Splits text at the list separator; a value that is already a list is only sorted, if asked.
// Every failure frees v, so the caller must not use its old contents afterwards.
StatusCode valToList(AttrValue* v, uint8_t sort) {
  if (!(v->type & kValListBit)) {
    AttrType original = v->type;
    // The type must be noted before valToLongText replaces it. An indirect value keeps it in its
    // first payload word.
    if (original == kValIndirect) original = valGet16(v->payload.data());
    const bool address = original == kValAddress;
    StatusCode st = valToLongText(v);
    ListHandle list = nullptr;
    if (st == 0 && address && valint::seams().addrTextToList) {
      st = valint::seams().addrTextToList(v, &list);
    } else if (st == 0) {
      st = lstCreate(address ? kValAddress : kValText, kLstVariable, 0, &list);
      const std::vector<uint8_t> chars = valBytesOf(*v);
      const uint8_t sep = intlListSeparator();
      size_t start = 0;
      // Runs one step past the end to close the last element. With a comma as separator, "a,b"
      // gives two elements, "a," gives "a" and an empty one, and an empty text gives none.
      for (size_t i = 0; st == 0 && !chars.empty() && i <= chars.size(); ++i) {
        if (i < chars.size() && chars[i] != sep) continue;
        if (i - start > 254) {
          st = kValCut;
          break;
        }
        uint8_t e[256];
        e[0] = uint8_t(i - start);
        std::memcpy(e + 1, chars.data() + start, i - start);
        st = lstInsertPStr(list, -1, e);
        start = i + 1;
      }
    }
    if (st) {
      if (list) memDisposeHandle(list);
      valFree(v);
      return st;
    }
    valFree(v);
    valSetList(v, list);
    // The split yields only text or address elements, so a value of another type, such as 0, has
    // its elements converted back to that type.
    if (original < kValTypeCount && original != (v->type & kValTypeBits)) {
      if (StatusCode c = valCoerceList(TypeMask(1) << original, v)) {
        valFree(v);
        return c;
      }
    }
  }
  if (sort) {
    // The list is sorted in place through its handle, so v needs no update afterwards.
    ListHandle list = valGetHandle(v->payload.data());
    if (!lstIsSorted(list)) {
      if (StatusCode st = lstSort(list, 0x8002)) {
        valFree(v);
        return st;
      }
    }
  }
  return 0;
}
