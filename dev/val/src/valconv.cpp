// Typed values: conversions, coercion by type mask, common types.
#include <cstring>

#include "dec.h"
#include "intl.h"
#include "rsc.h"
#include "valint.h"

namespace {

bool isText(AttrType t) { return t == kValText || t == kValText2 || t == kValAddress; }
bool isList(const AttrValue* v) { return (v->type & kValListBit) != 0; }
// The bound is tested before the shift, so a tag at or above kValTypeCount is refused instead of
// being used as a shift count.
bool accepts(TypeMask m, AttrType t) { return t < kValTypeCount && (m >> t) & 1; }

// Undoes valToIndirect: the payload starts with the 16-bit inner type and the inner payload
// follows from byte 2. The loop peels nested wrappers until another type is reached.
void unwrap(AttrValue* v) {
  while (v->type == kValIndirect) {
    AttrValue inner;
    inner.type = valGet16(v->payload.data());
    std::memcpy(inner.payload.data(), v->payload.data() + 2, kValPayloadMax - 2);
    *v = inner;
  }
}

// Ownership moves by plain assignment: after the call v holds whatever handle r held, so the
// caller must not free r. Since v is freed first, r must not share a handle with it.
void replace(AttrValue* v, const AttrValue& r) {
  valFree(v);
  *v = r;
}

StatusCode resourceBytes(const char* type, int16_t id, std::vector<uint8_t>* out) {
  // A resource hook set in the seams takes the place of rscCopyResource entirely, with no fall
  // back from one to the other.
  if (valint::seams().resource) return valint::seams().resource(type, id, out);
  return rscCopyResource(type, id, out);
}

// Entry n (from 1) of a "STR#" block; false past its end.
bool listEntry(const std::vector<uint8_t>& b, int n, uint8_t* out) {
  return intlIndStringFromBlock(out, b.data(), b.size(), n);
}

// Makes a text-like value a PStr in `out`, or gives 1090.
bool textOf(const AttrValue* v, uint8_t* out) {
  if (!isText(v->type)) return false;
  // The count includes the length byte, so a payload of length 3 copies 4 bytes. A full string
  // needs 256 bytes in `out`.
  std::memcpy(out, v->payload.data(), size_t(v->payload[0]) + 1);
  return true;
}

// Attribute references, indirect values and lists are first turned into
// what the converters read.
StatusCode prepare(AttrValue* v) {
  // The order matters: a wrapper may hide a reference, and the resolved value may itself be
  // wrapped or a list. When a joined list is cut, this returns kValCut with v already replaced by
  // the cut long text, and the converters that call it stop there.
  unwrap(v);
  if (v->type == kValAttrRef) {
    AttrValue r;
    // On failure v still holds the reference, and r needs no release because valResolveAttrRef
    // frees its output itself.
    if (StatusCode st = valResolveAttrRef(valGet16(v->payload.data()), 0, &r)) return st;
    replace(v, r);
    unwrap(v);
  }
  if (isList(v)) return valToLongText(v);
  return 0;
}

// Long text characters (5 or slot 1 of 17) as a PStr: cut at 255 (103);
// with `clean` tabs, line ends and 0xFF runs become single blanks.
StatusCode longToPStr(const AttrValue* v, bool clean, uint8_t* out) {
  std::vector<uint8_t> bytes = valBytesOf(*v);
  size_t n = 0;
  bool run = false, cut = false;
  for (uint8_t c : bytes) {
    const bool ctl = clean && (c == '\t' || c == '\r' || c == '\n' || c == 0xFF);
    // Later characters of a run are dropped before the length test, so "a\r\n\tb" gives the three
    // characters "a b", and the tail of a run cannot count as a cut.
    if (ctl && run) continue;
    run = ctl;
    // Tested only when one more character is waiting: exactly 255 characters fit and give 0, while
    // 256 plain ones give the first 255 and kValCut.
    if (n == 255) {
      cut = true;
      break;
    }
    out[++n] = ctl ? ' ' : c;
  }
  out[0] = uint8_t(n);
  return cut ? kValCut : 0;
}

// Reads just the 32 bits at the start of the payload, which is what the tmFormat calls in toText
// are given; the other converters use valTimeOf.
TimeValue low32(const AttrValue* v) { return valGet32(v->payload.data()); }

// The first two entries of this list are the words for output, false then true. The entries from 3
// on are the input words that truthOf reads.
StatusCode truthWord(bool b, uint8_t* out) {
  std::vector<uint8_t> words;
  if (StatusCode st = resourceBytes("STR#", 1537, &words)) return st;
  if (!listEntry(words, b ? 2 : 1, out)) return kValNoConversion;
  return 0;
}

// 0 false, 1 true, -1 no truth word matches.
int truthOf(const uint8_t* text) {
  std::vector<uint8_t> words;
  // A list that cannot be loaded looks the same as no match, so valToBool still goes on to read
  // the text as a number.
  if (resourceBytes("STR#", 1537, &words)) return -1;
  uint8_t in[256], w[256];
  intlMapCaseP(text, in);
  for (int n = 3; listEntry(words, n, w); ++n) {
    // An input entry is a marker byte, 1 for false or 2 for true, followed by the word. The bytes
    // 4, 2, 'y', 'e', 's' give value 1 and the three-letter word "yes". Entries without such a
    // marker are passed over.
    if (w[0] < 1 || (w[1] != 1 && w[1] != 2)) continue;
    const int value = w[1] - 1;
    uint8_t word[256];
    word[0] = uint8_t(w[0] - 1);
    std::memcpy(word + 1, w + 2, word[0]);
    intlMapCaseP(word, word);
    if (in[0] == word[0] && std::memcmp(in + 1, word + 1, in[0]) == 0) return value;
    // A single letter matches any word that begins with it. Entries are tested in list order, so
    // where a true and a false word share their first letter the earlier one decides.
    if (in[0] == 1 && word[0] >= 1 && in[1] == word[1]) return value;
  }
  return -1;
}

StatusCode timeOfDay(TimeInterval t, int32_t* out) { return tmTimeOfDay(t, out); }

}  // namespace

// Translates the pending decimal error to a value code; -302 counts as success. Callers run
// decimal::clearError before their own arithmetic, so that an error left by earlier work is not
// reported as theirs.
StatusCode decStatusToCode() {
  switch (decimal::takeError()) {
    case 0: case -302: return 0;
    case -304: case -305: return kValCut;
    case -306: return 1122;
    case -309: return 1048;
    case -310: return 1110;
    case -315: return kValBadMultiPart;
    default: return kValNoConversion;
  }
}

// The result is built apart and put into v only at the end, so a failed conversion leaves v as
// prepare made it, which may already be a resolved or unwrapped form.
StatusCode valToLong(AttrValue* v) {
  if (StatusCode st = prepare(v)) return st;
  int32_t n = 0;
  switch (v->type) {
    case kValLong: return 0;
    case kValBool: n = v->payload[0] ? 1 : 0; break;
    case kValDateTime: case kValDate: return kValDateKind;
    case kValText: case kValText2: case kValAddress:
      if (StatusCode st = intlStrToLong(v->payload.data(), &n)) return st;
      break;
    case kValLongText: case kValMultiText: {
      // Long text is shortened to a PStr on a copy and then parsed by a second call. Text that
      // does not fit in 255 characters therefore fails with kValCut rather than being parsed from
      // its beginning, and v keeps the full text.
      AttrValue t;
      if (StatusCode st = valCopy(v, &t)) return st;
      StatusCode st = valToText(&t);
      if (st == 0) st = valToLong(&t);
      if (st) {
        valFree(&t);
        return st;
      }
      replace(v, t);
      return 0;
    }
    case kValEmpty: n = 0; break;
    case kValTime:
      if (StatusCode st = timeOfDay(valTimeOf(*v), &n)) return st;
      break;
    case kValFolderRef: n = int32_t(valGet32(v->payload.data())); break;
    case kValDecimal: {
      decimal::clearError();
      const decimal::DecimalNumber d = valDecimalOf(*v);
      // The range is checked before toLong, so a decimal too large for 32 bits gives
      // kValNoConversion and n is not used.
      if (!decimal::fitsLong(d)) return kValNoConversion;
      decimal::toLong(d, &n);
      // Every nonzero code stops the conversion here, kValCut included, whereas valToDecimal lets
      // kValCut pass.
      if (StatusCode st = decStatusToCode()) return st;
      break;
    }
    default: return kValNoConversion;
  }
  AttrValue r;
  valSetLong(&r, n);
  replace(v, r);
  return 0;
}

StatusCode valToBool(AttrValue* v) {
  if (StatusCode st = prepare(v)) return st;
  bool b = false;
  switch (v->type) {
    case kValBool: return 0;
    case kValLong: b = valLongOf(*v) != 0; break;
    case kValDateTime: case kValDate: case kValTime: return kValDateKind;
    case kValText: case kValText2: case kValAddress: case kValLongText: case kValMultiText: {
      uint8_t text[256];
      if (isText(v->type)) {
        textOf(v, text);
      } else {
        // The cut result is dropped on purpose of the comparison only: the first 255 cleaned
        // characters decide the truth value.
        longToPStr(v, true, text);
      }
      int t = truthOf(text);
      // Truth words come first and numbers second. If "12" matches no word it is parsed as 12,
      // which is nonzero and so true; text that is neither gives kValNoConversion.
      if (t < 0) {
        int32_t n = 0;
        if (intlStrToLong(text, &n) != 0) return kValNoConversion;
        t = n != 0;
      }
      b = t == 1;
      break;
    }
    case kValEmpty: b = false; break;
    case kValDecimal: b = !decimal::isZero(valDecimalOf(*v)); break;
    default: return kValNoConversion;
  }
  AttrValue r;
  valSetBool(&r, b);
  replace(v, r);
  return 0;
}

namespace {

// Shared by the three date and time converters. It refuses a change that would need a missing
// half: a date cannot become a time, nor a time a date or a date with time.
StatusCode toTimeKind(AttrValue* v, AttrType target) {
  if (StatusCode st = prepare(v)) return st;
  AttrValue r;
  switch (v->type) {
    case kValLong: case kValEmpty: {
      // A plain number is taken as an offset into the day, so it can become a time but not a date.
      // 90 becomes tmStartOfDayMark() + 90, and an empty value becomes the mark itself.
      if (target != kValTime) return kValNoDate;
      const int32_t n = v->type == kValLong ? valLongOf(*v) : 0;
      valSetTime(&r, kValTime, tmStartOfDayMark() + n);
      break;
    }
    case kValDateTime:
      // Going to a date moves the value back to the start of its day. Going to a time changes only
      // the type, and the day stays in the stored value.
      if (target == kValDate) {
        TimeInterval day = 0;
        if (StatusCode st = tmStartOfDay(valTimeOf(*v), &day)) return st;
        valSetTime(&r, kValDate, day);
      } else {
        valSetTime(&r, target, valTimeOf(*v));
      }
      break;
    case kValText: case kValText2: case kValAddress: case kValLongText: case kValMultiText: {
      uint8_t text[256];
      if (isText(v->type)) {
        textOf(v, text);
      } else if (StatusCode st = longToPStr(v, true, text)) {
        // Text too long for a PStr is reported as no date, not as cut, since its first part alone
        // must not be parsed.
        return st == kValCut ? kValNoDate : st;
      }
      TimeInterval t = 0;
      AttrType kind = kValEmpty;
      if (StatusCode st = valParseDateTimeP(text, &t, &kind)) return st;
      // `kind` tells what the text contained. A text with only a time is refused for a date target
      // and the reverse, but a date with time suits every target, and a date-time target takes
      // every kind.
      if (kind != kValDateTime && kind != target && target != kValDateTime) return kValNoDate;
      if (kind == kValDateTime && target == kValDate) {
        if (StatusCode st = tmStartOfDay(t, &t)) return st;
      }
      valSetTime(&r, target, t);
      break;
    }
    case kValDate:
      if (target == kValTime) return kValDateKind;
      valSetTime(&r, target, valTimeOf(*v));
      break;
    case kValTime:
      if (target != kValTime) return kValDateKind;
      return 0;
    // A decimal goes through a long and back into this function, so it ends in the number case
    // above: it can become a time, while the other two targets give kValNoDate.
    case kValDecimal: {
      AttrValue t;
      valCopy(v, &t);
      StatusCode st = valToLong(&t);
      if (st == 0) st = toTimeKind(&t, target);
      if (st) return st;
      replace(v, t);
      return 0;
    }
    default: return kValNoDate;
  }
  replace(v, r);
  return 0;
}

}  // namespace

StatusCode valToDateTime(AttrValue* v) { return toTimeKind(v, kValDateTime); }
StatusCode valToDate(AttrValue* v) { return toTimeKind(v, kValDate); }
StatusCode valToTime(AttrValue* v) { return toTimeKind(v, kValTime); }

StatusCode valToAttrRef(AttrValue* v) {
  // Only unwrap may run before this test. Calling prepare first would replace a reference by the
  // value it refers to, and the reference would be lost.
  unwrap(v);
  if (v->type == kValAttrRef) return 0;
  if (StatusCode st = prepare(v)) return st;
  uint8_t text[256];
  if (v->type == kValEmpty) {
    text[0] = 0;
  } else if (isText(v->type)) {
    textOf(v, text);
  } else if (v->type == kValLongText || v->type == kValMultiText) {
    // The text is taken without cleaning because it must match a stored name exactly. A name
    // longer than 255 characters is refused instead of being looked up in its cut form.
    if (longToPStr(v, false, text)) return kValUnknownName;
  } else {
    return kValNoConversion;
  }
  NameId id = 0;
  // An empty value gives id 0 without a lookup, but a text of length 0 is still looked up.
  if (v->type != kValEmpty) {
    if (nmtLookup(text, kNmtAttrName, kNmtLookupOnly, 0, &id) != 0) {
      // Attribute names take precedence over variable names. The id is reset so that nothing from
      // the first lookup reaches the second.
      id = 0;
      if (nmtLookup(text, kNmtVariableName, 0, 0, &id) != 0) return kValUnknownName;
    }
  }
  AttrValue r;
  r.type = kValAttrRef;
  valPut16(r.payload.data(), id);
  replace(v, r);
  return 0;
}

namespace {

// With `raw` set, tabs, line ends and 0xFF in long text stay as they are; otherwise longToPStr
// turns their runs into blanks. It makes no difference for other types.
StatusCode toText(AttrValue* v, bool raw) {
  if (StatusCode st = prepare(v)) return st;
  uint8_t text[256] = {0};
  StatusCode result = 0;
  switch (v->type) {
    case kValText: return 0;
    // The three text types share one payload form, so a new type tag is all that is needed.
    case kValText2: case kValAddress: v->type = kValText; return 0;
    case kValLong: pstrFromLong(valLongOf(*v), text); break;
    case kValBool:
      if (StatusCode st = truthWord(v->payload[0] != 0, text)) return st;
      break;
    case kValDateTime:
      if (StatusCode st = tmFormatDateTime(low32(v), 0, text)) return st;
      break;
    case kValDate:
      if (StatusCode st = tmFormatDate(low32(v), 0, text)) return st;
      break;
    case kValTime:
      if (StatusCode st = tmFormatTime(low32(v), false, text)) return st;
      break;
    // kValCut is kept in `result` rather than returned at once: v still receives the first 255
    // characters, and the caller learns that some are missing. Callers can thus use the value on
    // kValCut.
    case kValLongText: case kValMultiText: result = longToPStr(v, !raw, text); break;
    case kValEmpty: break;
    case kValFolderRef: {
      auto fn = valint::seams().folderName;
      if (!fn || fn(valGet32(v->payload.data()), text) != 0) return kValNotFound;
      break;
    }
    case kValDecimal: {
      decimal::clearError();
      char buf[kDecTextMax + 8];
      const decimal::DecimalNumber d = valDecimalOf(*v);
      const char* t = decToText(buf, sizeof buf, &d);
      StatusCode st = decStatusToCode();
      // The text pointer decides success. The decimal status matters only when there is no text.
      if (!t) return st ? st : kValNoConversion;
      pstrFromC(t, text);
      break;
    }
    default: return kValNoConversion;
  }
  AttrValue r;
  valSetText(&r, text);
  replace(v, r);
  return result;
}

}  // namespace

StatusCode valToText(AttrValue* v) { return toText(v, false); }
StatusCode valToTextRaw(AttrValue* v) { return toText(v, true); }

namespace {

// Default joining and splitting of address lists: the list separator.
StatusCode joinList(ListHandle list, AttrValue* out) {
  int16_t et = 0;
  uint16_t count = 0;
  if (StatusCode st = lstInfo(list, &et, nullptr, &count)) return st;
  std::vector<uint8_t> chars;
  const size_t maximum = valint::seams().maxJoined;
  const uint8_t sep = intlListSeparator();
  const int16_t size = valTypeSize(AttrType(et));
  bool cut = false;
  for (uint16_t i = 0; i < count; ++i) {
    AttrValue e;
    e.type = uint16_t(et);
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(list, i, e.payload.data(), uint16_t(e.payload.size()), &full)) return st;
    // Elements of these types are bare bytes without a length byte, so they are wrapped as a PStr
    // of at most 255 characters before the common path reads payload[0].
    if (et == kValRaw || et == kValLongText || size < 0) {
      AttrValue t;
      valSetText(&t, (const uint8_t*)"");
      const size_t n = std::min<size_t>(full, 255);
      t.payload[0] = uint8_t(n);
      std::memcpy(t.payload.data() + 1, e.payload.data(), n);
      e = t;
    }
    // An element that was cut is still joined in its short form, and the final code does not
    // report it; only the limit on the whole text does.
    if (StatusCode st = valToText(&e); st && st != kValCut) return st;
    if (i > 0) chars.push_back(sep);
    chars.insert(chars.end(), e.payload.begin() + 1, e.payload.begin() + 1 + e.payload[0]);
    // Separators count towards the limit. With a maximum of 10 and a comma, "abcdef" and "ghijkl"
    // make 13 characters and are cut to "abcdef,ghi".
    if (chars.size() > maximum) {
      chars.resize(maximum);
      cut = true;
      break;
    }
  }
  AttrValue r;
  if (StatusCode st = valSetLongText(&r, chars.data(), chars.size())) return st;
  *out = r;
  return cut ? kValCut : 0;
}

}  // namespace

StatusCode valToLongText(AttrValue* v) {
  unwrap(v);
  if (isList(v)) {
    ListHandle list = valGetHandle(v->payload.data());
    AttrValue r;
    StatusCode st = 0;
    // Address lists go to their own joiner when one is set; without it they are joined like other
    // lists.
    if ((v->type & kValTypeBits) == kValAddress && valint::seams().addrListToText)
      st = valint::seams().addrListToText(list, &r);
    else
      st = joinList(list, &r);
    // A cut list still replaces v, and kValCut is passed on. Other errors leave the list in place.
    if (st && st != kValCut) return st;
    replace(v, r);
    return st;
  }
  if (v->type == kValAttrRef) {
    // This and prepare call each other, but prepare comes back only with a list, which the branch
    // above finishes, so the two do not loop.
    if (StatusCode st = prepare(v)) return st;
    return valToLongText(v);
  }
  switch (v->type) {
    case kValLongText: return 0;
    case kValMultiText: {
      AttrValue r;
      r.type = kValLongText;
      // The payload is a 16-bit slot count, another 16-bit word, then 4-byte handles from offset
      // 4. Slot 0 holds the characters that are kept; the handles of the next two slots are
      // released below.
      const uint16_t slots = valGet16(v->payload.data());
      MemHandle h1 = slots >= 1 ? valGetHandle(v->payload.data() + 4) : nullptr;
      if (!h1) {
        if (StatusCode st = valSetLongText(&r, "", 0)) return st;
      } else {
        // The handle moves without a copy, so v is later overwritten by assignment. Using replace
        // would run valFree on the value whose handle r has just taken.
        valPutHandle(r.payload.data(), h1);
      }
      for (uint16_t i = 1; i < slots && i < 3; ++i) {
        MemHandle h = valGetHandle(v->payload.data() + 4 + 4 * i);
        if (h) {
          valForgetHandle(h);
          memDisposeHandle(h);
        }
      }
      *v = r;
      return 0;
    }
    case kValText: case kValText2: case kValAddress: {
      AttrValue r;
      if (StatusCode st = valSetLongText(&r, v->payload.data() + 1, v->payload[0])) return st;
      *v = r;
      return 0;
    }
    case kValLong: case kValBool: case kValDateTime: case kValEmpty: case kValDate: case kValTime:
    case kValFolderRef: case kValDecimal: {
      // The text step works on t, so v is unchanged if either step fails.
      AttrValue t = *v;
      if (StatusCode st = valToText(&t)) return st;
      AttrValue r;
      if (StatusCode st = valSetLongText(&r, t.payload.data() + 1, t.payload[0])) return st;
      *v = r;
      return 0;
    }
    default: return kValNoConversion;
  }
}

StatusCode valToMultiText(AttrValue* v) {
  unwrap(v);
  if (v->type == kValMultiText) return 0;
  AttrValue t;
  if (StatusCode st = valCopy(v, &t)) return st;
  // kValCut counts as failure here too, so a list too long to join stays a list in v.
  if (StatusCode st = valToLongText(&t)) {
    valFree(&t);
    return st;
  }
  AttrValue r;
  r.type = kValMultiText;
  valPut16(r.payload.data(), 2);
  valPut16(r.payload.data() + 2, 1);
  // Moves the handle of the long text into the first slot. t must not be freed after this, because
  // r now owns that handle.
  std::memcpy(r.payload.data() + 4, t.payload.data(), 4);
  replace(v, r);
  return 0;
}

StatusCode valToFolderRef(AttrValue* v, void** folder) {
  if (StatusCode st = prepare(v)) return st;
  if (v->type == kValFolderRef) {
    if (!folder) return 0;
    auto fn = valint::seams().openFolder;
    return fn && fn(v->payload.data(), folder) == 0 ? 0 : kValNotFound;
  }
  uint8_t text[256];
  if (isText(v->type)) {
    textOf(v, text);
  } else {
    switch (v->type) {
      case kValLong: case kValBool: case kValDateTime: case kValLongText: case kValDate: case kValTime:
      case kValMultiText: case kValDecimal: {
        AttrValue t;
        if (StatusCode st = valCopy(v, &t)) return st;
        StatusCode st = valToText(&t);
        if (st == 0) textOf(&t, text);
        valFree(&t);
        // Every failure to make the text ends here, a cut included, so a folder is never looked up
        // by half a name.
        if (st) return kValNoFolderRef;
        break;
      }
      default: return kValNoFolderRef;
    }
  }
  auto find = valint::seams().folderByName;
  uint32_t id = 0;
  StatusCode st = find ? find(text, &id) : kStatusNotFound;
  // The second try, with spaces squeezed, is made only when the name was not found; other errors
  // are final. Both tries need the lookup hook, and without it the result is kValNotFound.
  if (st == kStatusNotFound || st == 1239) {
    uint8_t squeezed[256];
    intlSqueezeSpacesP(text, squeezed);
    st = find ? find(squeezed, &id) : kStatusNotFound;
  }
  if (st) return kValNotFound;
  AttrValue r;
  r.type = kValFolderRef;
  valPut32(r.payload.data(), id);
  replace(v, r);
  // v is now a folder reference, so this call goes straight to the opening branch at the top. If
  // opening fails, v stays converted.
  if (folder) return valToFolderRef(v, folder);
  return 0;
}

StatusCode valToMessageRef(AttrValue* v, void** message) {
  // Uses unwrap and not prepare, because a reference must stay a reference: the name it stands for
  // is resolved further down.
  unwrap(v);
  if (v->type != kValMessageRef) {
    if (isList(v)) return kValNoMessageRef;
    switch (v->type) {
      case kValLong: case kValBool: case kValDateTime: case kValAttrRef: case kValText: case kValLongText:
      case kValText2: case kValAddress: case kValDate: case kValTime: case kValMultiText: case kValDecimal: break;
      default: return kValNoMessageRef;
    }
    AttrValue ref;
    if (StatusCode st = valCopy(v, &ref)) return st;
    // Text is read as the name of an attribute or variable whose current value must be a message
    // reference. The number, truth and time types pass the switch above but are refused by
    // valToAttrRef, so they end with the same code.
    if (valToAttrRef(&ref) != 0) {
      valFree(&ref);
      return kValNoMessageRef;
    }
    AttrValue cur;
    StatusCode st = valResolveAttrRef(valGet16(ref.payload.data()), 0, &cur);
    valFree(&ref);
    if (st || cur.type != kValMessageRef) {
      valFree(&cur);
      return kValNoMessageRef;
    }
    replace(v, cur);
  }
  if (!message) return 0;
  auto fn = valint::seams().openMessage;
  StatusCode st = fn ? fn(v->payload.data(), message) : kValNotFound;
  return st == 1239 ? kValNotFound : st;
}

StatusCode valToDecimal(AttrValue* v) {
  if (StatusCode st = prepare(v)) return st;
  // Comes after prepare, which can itself run decimal code when it joins a list of decimals.
  decimal::clearError();
  decimal::DecimalNumber d;
  switch (v->type) {
    case kValDecimal: return 0;
    case kValLong: case kValFolderRef: d = decimal::fromLong(int32_t(valGet32(v->payload.data()))); break;
    case kValBool: d = decimal::fromByte(v->payload[0]); break;
    case kValDateTime: case kValDate: return kValDateKind;
    case kValText: case kValText2: case kValAddress: case kValLongText: case kValMultiText: {
      uint8_t text[256];
      if (isText(v->type)) {
        textOf(v, text);
      } else {
        // A cut is ignored here, so the number is read from the first 255 cleaned characters.
        longToPStr(v, true, text);
      }
      char c[257];
      pstrToC(text, c);
      if (!decFromText(c, &d)) {
        StatusCode st = decStatusToCode();
        return st ? st : kValNoConversion;
      }
      break;
    }
    case kValEmpty: d = decimal::zero(); break;
    case kValTime: {
      int32_t n = 0;
      if (StatusCode st = timeOfDay(valTimeOf(*v), &n)) return st;
      d = decimal::fromLong(n);
      break;
    }
    default: return kValNoConversion;
  }
  // kValCut is accepted: the value is stored and 0 returned. Any other decimal error leaves v
  // without the result.
  if (StatusCode st = decStatusToCode(); st && st != kValCut) return st;
  AttrValue r;
  valSetDecimal(&r, d);
  replace(v, r);
  return 0;
}

// The type takes the first two payload bytes and the old payload moves up by two, so its last two
// bytes are not carried. Handles move along with the bytes, which is why v is assigned and not
// freed.
StatusCode valToIndirect(AttrValue* v) {
  if (isList(v)) return kValNoConversion;
  AttrValue r;
  r.type = kValIndirect;
  valPut16(r.payload.data(), v->type);
  std::memcpy(r.payload.data() + 2, v->payload.data(), kValPayloadMax - 2);
  *v = r;
  return 0;
}

// An attribute gives its value in the current message, a variable its stored value, and any other
// kind of name stands for its own text. On failure `out` has been freed, so callers need no
// cleanup.
StatusCode valResolveAttrRef(NameId id, uint8_t flag, AttrValue* out) {
  valSetEmpty(out);
  uint8_t name[256];
  NameKind kind = 0;
  if (StatusCode st = nmtGetName(id, name, &kind)) {
    valFree(out);
    return st;
  }
  StatusCode st = 0;
  if (kind == kNmtAttrName) {
    auto fn = valint::seams().currentMessageAttr;
    st = fn ? fn(id, flag, out) : kValUnknownName;
    if (st == 0 && isList(out) && (out->type & kValTypeBits) == kValAttrRef) {
      ListHandle texts = nullptr;
      // A list of references is turned into a list of their names, so that callers do not receive
      // references again. The old list is freed only after the new one exists.
      st = nmtConvertList(valGetHandle(out->payload.data()), kNmtAttrName, kValText, &texts);
      if (st == 0) {
        valFree(out);
        valSetList(out, texts);
      }
    } else if (st == 0 && out->type == kValAttrRef) {
      valFree(out);
      valSetText(out, name);
    }
  } else if (kind == kNmtVariableName) {
    auto fn = valint::seams().variable;
    st = fn ? fn(id, out) : kValUnknownName;
  } else {
    valSetText(out, name);
  }
  if (st) valFree(out);
  return st;
}

// ---- coercion -----------------------------------------------------------------

namespace {

// `ran` becomes false for a type without a converter. valCoerce then skips it without letting it
// overwrite the error of a type that was really tried.
StatusCode convertTo(AttrType t, AttrValue* v, bool* ran) {
  *ran = true;
  switch (t) {
    case 0: return valToLong(v);
    case 1: return valToBool(v);
    case 2: return valToDateTime(v);
    case 3: return valToAttrRef(v);
    case 4: case 8: case 9: {
      StatusCode st = valToText(v);
      // valToText leaves kValText, so the wanted text type is set afterwards, also on kValCut
      // because valCoerce may keep the cut value.
      if (st == 0 || st == kValCut) v->type = t;
      return st;
    }
    case 5: return valToLongText(v);
    case 11: return valToDate(v);
    case 12: return valToTime(v);
    case 14: return valToFolderRef(v, nullptr);
    case 16: return valToIndirect(v);
    case 17: return valToMultiText(v);
    case 21: return valToDecimal(v);
    default: *ran = false; return kValNoConversion;
  }
}

}  // namespace

StatusCode valCoerce(TypeMask mask, AttrValue* v) {
  mask &= kValAllTypes;
  bool viaText = false;
  if (isList(v)) {
    // If any of these text types is allowed, the list is joined to text by the converters in the
    // loop below. Otherwise it must shrink to a single value.
    if (accepts(mask, kValText) || accepts(mask, kValLongText) || accepts(mask, kValMultiText)) {
      viaText = true;
    } else {
      ListHandle list = valGetHandle(v->payload.data());
      int16_t et = 0;
      uint16_t count = 0;
      if (StatusCode st = lstInfo(list, &et, nullptr, &count)) return st;
      // Only a list of one element whose type is already allowed can stand for that element. Two
      // longs give kValNoConversion even when longs are allowed.
      if (count > 1 || (count == 1 && !accepts(mask, AttrType(et)))) return kValNoConversion;
      AttrValue r;
      if (count == 1) {
        r.type = uint16_t(et);
        uint16_t full = 0;
        if (StatusCode st = lstGetEx(list, 0, r.payload.data(), uint16_t(r.payload.size()), &full)) return st;
        if (et == kValLongText || et == kValRaw) {
          // List elements of these types hold the bytes themselves.
          std::vector<uint8_t> bytes(r.payload.begin(), r.payload.begin() + std::min<size_t>(full, r.payload.size()));
          // The first read was limited to the payload size, so a longer element is read again in
          // full.
          if (full > r.payload.size()) {
            bytes.resize(full);
            lstGetEx(list, 0, bytes.data(), full, nullptr);
          }
          if (StatusCode st = valSetLongText(&r, bytes.data(), bytes.size(), AttrType(et))) return st;
        }
        replace(v, r);
        return 0;
      }
      // A list without elements becomes an empty value and goes through the normal steps, so a
      // mask of longs turns it into 0.
      valSetEmpty(&r);
      replace(v, r);
    }
  }
  if (!viaText) {
    // Tested before unwrapping as well, since the mask may allow the indirect type itself.
    if (accepts(mask, v->type)) return 0;
    unwrap(v);
    if (accepts(mask, v->type)) return 0;
    // These two cases change only the type and keep the stored value. The converters behave
    // differently: they refuse to make a date with time from a time, and they move a date to the
    // start of its day.
    if ((v->type == kValDate || v->type == kValTime) && accepts(mask, kValDateTime)) {
      v->type = kValDateTime;
      return 0;
    }
    if (v->type == kValDateTime && (accepts(mask, kValDate) || accepts(mask, kValTime))) {
      v->type = accepts(mask, kValDate) ? kValDate : kValTime;
      return 0;
    }
    // Long text stays long text if it can: without this, "12" with longs and multi text allowed
    // would become the number 12, because lower types are tried first.
    if ((v->type == kValLongText || v->type == kValMultiText) &&
        (accepts(mask, kValLongText) || accepts(mask, kValMultiText)))
      mask &= valMask({kValLongText, kValMultiText});
  }
  // Each type is tried on a copy of the value as it came, so that a text
  // cut on the way does not become the source of the later types.
  AttrValue cut;
  bool haveCut = false;
  StatusCode last = kValNoConversion;
  // Types are tried in ascending order and the first full success wins. A true boolean with longs
  // and text allowed becomes the number 1, not the truth word.
  for (AttrType t = 0; t < kValTypeCount; ++t) {
    if (!accepts(mask, t)) continue;
    AttrValue trial;
    if (StatusCode st = valCopy(v, &trial)) {
      if (haveCut) valFree(&cut);
      return st;
    }
    bool ran = false;
    StatusCode st = convertTo(t, &trial, &ran);
    if (!ran) continue;
    last = st;
    if (st == 0) {
      if (haveCut) valFree(&cut);
      replace(v, trial);
      return 0;
    }
    // The first cut text is set aside while later types are tried. If a list joins to 300
    // characters and both text and long text are allowed, the text of 255 is held back and the
    // complete long text wins.
    if (st == kValCut && isText(t) && !haveCut) {
      cut = trial;
      haveCut = true;
      continue;
    }
    valFree(&trial);
  }
  if (haveCut) {
    replace(v, cut);
    return kValCut;
  }
  return last;
}

// dst is written only on full success, so kValCut leaves it alone too. Its former content is
// overwritten without being freed.
StatusCode valCopyCoerce(const AttrValue* src, AttrValue* dst, TypeMask mask) {
  AttrValue t;
  if (StatusCode st = valCopy(src, &t)) return st;
  StatusCode st = valCoerce(mask, &t);
  if (st) {
    valFree(&t);
    return st;
  }
  *dst = t;
  return 0;
}

StatusCode valCoerceList(TypeMask mask, AttrValue* v) {
  if (!isList(v)) return valCoerce(mask, v);
  mask &= kValAllTypes;
  const AttrType et = AttrType(v->type & kValTypeBits);
  if (accepts(mask, et)) return 0;
  ListHandle list = valGetHandle(v->payload.data());
  // The element type is stored both in the list and in the tag of v, and the two must agree, so v
  // changes only once the list has accepted the new type.
  auto relabel = [&](AttrType to) {
    if (lstSetElementType(list, int16_t(to)) != 0) return false;
    v->type = uint16_t(kValListBit | to);
    return true;
  };
  // Date, time and text types share their element form within each group, so the list is
  // relabelled in place, in the order of preference given, without touching elements.
  if (et == kValDateTime || et == kValDate || et == kValTime) {
    for (AttrType to : {kValDateTime, kValDate, kValTime})
      if (accepts(mask, to) && relabel(to)) return 0;
  }
  if (isText(et)) {
    for (AttrType to : {kValText, kValAddress, kValText2})
      if (accepts(mask, to) && relabel(to)) return 0;
  }
  uint16_t count = 0;
  if (StatusCode st = lstCount(list, &count)) return st;
  AttrType lowest = 0;
  while (lowest < kValTypeCount && !accepts(mask, lowest)) ++lowest;
  if (lowest == kValTypeCount) return kValNoConversion;
  // There is nothing to convert, so the lowest allowed type is simply put on the list.
  if (et == kValEmpty || count == 0) {
    if (relabel(lowest)) return 0;
  }
  ListHandle made = nullptr;
  TypeMask m = mask;
  for (uint16_t i = 0; i < count; ++i) {
    AttrValue e;
    e.type = et;
    uint16_t full = 0;
    StatusCode st = lstGetEx(list, i, e.payload.data(), uint16_t(e.payload.size()), &full);
    if (st == 0) st = valCoerce(m, &e);
    if (st == 0 && !made) {
      // The first element fixes the type for all others, as a list has one element type. Decimals
      // 5 and 9999999999 with longs and text allowed fail: the first becomes a long, and the
      // second then has no other choice.
      m = TypeMask(1) << e.type;
      st = lstCreate(int16_t(e.type), 0, 0, &made);
    }
    if (st == 0) st = lstInsert(made, -1, e.payload.data(), valPayloadSize(&e));
    valFree(&e);
    if (st) {
      if (made) memDisposeHandle(made);
      return st;
    }
  }
  // The old list is freed only after every element has been converted, so any earlier failure
  // leaves v unchanged.
  valFree(v);
  valSetList(v, made);
  return 0;
}

namespace {

StatusCode unify(AttrValue* a, AttrValue* b, TypeMask mask, bool lists) {
  mask &= kValAllTypes;
  const AttrType ta = AttrType(a->type & kValTypeBits), tb = AttrType(b->type & kValTypeBits);
  // Starts from the type of higher precedence among the two, ignoring list bits; on a tie the type
  // of a is used.
  AttrType t = valPrecedence(tb) > valPrecedence(ta) ? tb : ta;
  StatusCode sa = 0, sb = 0;
  while (mask) {
    // Once the starting type is not allowed or has failed, the allowed type of highest precedence
    // follows, the lowest number winning a tie. Types with precedence of 0 or less are not chosen
    // here.
    if (!accepts(mask, t)) {
      int best = -1;
      for (AttrType c = 0; c < kValTypeCount; ++c)
        if (accepts(mask, c) && valPrecedence(c) > 0 && (best < 0 || valPrecedence(c) > valPrecedence(AttrType(best))))
          best = c;
      if (best < 0) return kValNoConversion;
      t = AttrType(best);
    }
    const TypeMask one = TypeMask(1) << t;
    // Both are tried on copies: a type that suits only one of them leaves
    // the other as it was for the next try.
    AttrValue ca, cb;
    if (StatusCode st = valCopy(a, &ca)) return st == 12 ? kValNoMemory : st;
    if (StatusCode st = valCopy(b, &cb)) {
      valFree(&ca);
      return st == 12 ? kValNoMemory : st;
    }
    sa = lists ? valCoerceList(one, &ca) : valCoerce(one, &ca);
    sb = lists ? valCoerceList(one, &cb) : valCoerce(one, &cb);
    if (sa == 0 && sb == 0) {
      replace(a, ca);
      replace(b, cb);
      return 0;
    }
    valFree(&ca);
    valFree(&cb);
    // Running out of memory ends the search, since it says nothing about whether the type fits.
    if (sa == 12 || sa == kValNoMemory || sb == 12 || sb == kValNoMemory) return kValNoMemory;
    // Each failed type leaves the mask, so the loop must end. If long is tried first for 5 and
    // "abc", the text fails, long is removed and the next best type is tried on fresh copies of
    // both.
    mask &= ~one;
  }
  return sa ? sa : sb;
}

}  // namespace

StatusCode valUnify(AttrValue* a, AttrValue* b, TypeMask mask) { return unify(a, b, mask, false); }
// Here lists are converted element by element and stay lists, while valUnify joins them to text or
// reduces them to one value.
StatusCode valUnifyList(AttrValue* a, AttrValue* b, TypeMask mask) { return unify(a, b, mask, true); }
