// List and type-test built-ins: making lists, taking elements, counting,
// finding, set containment, sorting, splitting texts and address texts into
// lists, and the tests of what a value is or converts to.
#include <cstring>

#include "rulrunint.h"

namespace {

// Arguments come off the rule stack with the last one first, and each built-in leaves one value in
// result. A list is a value whose type carries kValListBit beside the element type and whose
// payload holds a list handle. A popped value belongs to the function that popped it, which frees
// it or hands it over to result. Find and containment first coerce the sought value to the list's
// element type, so that the comparison works on one type. Most conversion tests run through
// rulValueConverts, which turns a failed conversion into false instead of an error.
bool isList(const AttrValue& v) { return (v.type & kValListBit) != 0; }
// Masking drops the list bit, so this gives the element type of a list and the plain type of a
// single value alike.
AttrType elementTypeOf(const AttrValue& v) { return AttrType(v.type & kValTypeBits); }
// These types are stored with a length byte in front, so their lists have elements of variable
// size. Long text and multi-part text are not among them.
bool isTextType(AttrType t) { return t == kValText || t == kValText2 || t == kValAddress; }

// The element types a list keeps; any other first argument makes texts.
bool kept(AttrType t) {
  switch (t) {
    case kValLong: case kValBool: case kValDateTime: case kValText: case kValText2: case kValAddress:
    case kValDate: case kValTime: case kValDecimal: return true;
    default: return false;
  }
}

// The list manager's bad index is a bad position to the user.
StatusCode positionStatus(StatusCode st) { return st == kLstBadIndex ? kRulBadPosition : st; }

// Text elements vary in length, other types take the fixed size of the type. The caller owns the
// new handle until valSetList has taken it.
StatusCode newList(AttrType type, ListHandle* out) {
  return lstCreate(int16_t(type), isTextType(type) ? kLstVariable : valTypeSize(type), 0, out);
}

// A value's payload inserted into a list of its type at index.
StatusCode insertValue(ListHandle list, int32_t index, const AttrValue& v) {
  if (isTextType(v.type)) return lstInsertPStr(list, index, v.payload.data());
  // A negative size becomes 0 before the cast; as a uint16_t, -1 would ask for 65535 bytes.
  const int16_t size = valTypeSize(v.type);
  return lstInsert(list, index, v.payload.data(), uint16_t(size < 0 ? 0 : size));
}

// Element i (from 0) of a list value as a value of the element type.
StatusCode elementAt(const AttrValue& list, int32_t i, AttrValue* out) {
  *out = AttrValue{};
  out->type = elementTypeOf(list);
  // The buffer is zeroed because an element shorter than the payload fills only its start, and the
  // whole payload is copied out below.
  uint8_t buffer[kValPayloadMax + 2] = {};
  uint16_t full = 0;
  StatusCode st = lstGetEx(valGetHandle(list.payload.data()), i, buffer, sizeof buffer, &full);
  if (st) {
    valSetEmpty(out);
    return positionStatus(st);
  }
  std::memcpy(out->payload.data(), buffer, kValPayloadMax);
  // The caller gets what valCopy makes of the raw bytes and frees that. If the copy fails, out is
  // emptied without valFree, since the raw bytes were never a value of its own.
  AttrValue copy;
  if ((st = valCopy(out, &copy)) != 0) {
    valSetEmpty(out);
    return st;
  }
  *out = copy;
  return 0;
}

// The status of lstCount is dropped. As n starts at 0, a count that fails without writing n reads
// as an empty list.
uint16_t countOf(const AttrValue& list) {
  uint16_t n = 0;
  lstCount(valGetHandle(list.payload.data()), &n);
  return n;
}

// A value that is no list is freed here, so after a kRulBadArgument the caller has nothing to
// release.
StatusCode popList(AttrValue* out) {
  if (StatusCode st = rulPop(out)) return st;
  if (isList(*out)) return 0;
  valFree(out);
  return kRulBadArgument;
}

StatusCode setBool(AttrValue* result, bool b) {
  valSetBool(result, b);
  return 0;
}

}  // namespace

// Arguments are popped from last to first and single values go in at index 0, which restores the
// written order: for 3, 1, 3 the list grows as {3}, {1,3}, {3,1,3}. The list starts with the type
// of the first argument, but a later argument can change it.
StatusCode rulBiList(uint16_t argc, AttrValue* result) {
  AttrValue first;
  // The first argument lies deepest, argc - 1 below the top. Only its type is needed now; the
  // peeked value is freed and the argument itself is popped in the loop.
  if (StatusCode st = rulPeek(uint16_t(argc - 1), &first)) return st;
  AttrType type = elementTypeOf(first);
  valFree(&first);
  if (!kept(type)) type = kValText;
  ListHandle list = nullptr;
  if (StatusCode st = newList(type, &list)) return st;
  AttrValue gathered;
  // Once valSetList succeeds, the handle belongs to gathered and is released through valFree;
  // before that it has to be disposed directly.
  if (StatusCode st = valSetList(&gathered, list)) {
    memDisposeHandle(list);
    return st;
  }
  StatusCode st = 0;
  for (uint16_t i = 0; st == 0 && i < argc; ++i) {
    AttrValue v;
    if ((st = rulPop(&v)) != 0) break;
    // With the arguments 1 and "a" the list starts as numbers. "a" does not convert, so the still
    // empty list becomes text, and 1 is turned into text when its turn comes. The type is read
    // from v after the failed call, which relies on that call leaving it in place.
    if (valCoerceList(TypeMask(1) << type, &v) != 0) {
      // The gathered list takes the argument's type instead.
      const AttrType own = elementTypeOf(v);
      if ((st = valCoerceList(TypeMask(1) << own, &gathered)) != 0) {
        valFree(&v);
        break;
      }
      type = own;
    }
    // A list argument is merged with everything gathered so far, in ascending order and without
    // duplicates. For 5, {1,2}, 2 the gathered {2} merges to {1,2}, then 5 goes in front and gives
    // {5,1,2}.
    if (isList(v)) {
      ListHandle merged = nullptr;
      st = lstAddList(valGetHandle(v.payload.data()), valGetHandle(gathered.payload.data()),
                      kLstAscending | kLstNoDuplicates, &merged);
      valFree(&v);
      if (st == 0) {
        valFree(&gathered);
        if ((st = valSetList(&gathered, merged)) != 0) memDisposeHandle(merged);
      }
    } else {
      st = insertValue(valGetHandle(gathered.payload.data()), 0, v);
      valFree(&v);
    }
  }
  if (st) {
    valFree(&gathered);
    return st;
  }
  *result = gathered;
  return 0;
}

// Picks by position either an element of a list or one of the arguments that follow the position.
// A list is opened only when it is the sole candidate; among several candidates it counts as one
// value.
StatusCode rulBiItem(uint16_t argc, AttrValue* result) {
  AttrValue first;
  if (StatusCode st = rulPeek(uint16_t(argc - 1), &first)) return st;
  StatusCode st = valToLong(&first);
  // The position is read from a peeked value because it lies below the candidates. The argument
  // itself is popped last, after they are gone.
  const int32_t position = st == 0 ? valLongOf(first) : 0;
  valFree(&first);
  if (st) return st;
  if (position < 1 || position > 32767) return kRulBadPosition;
  AttrValue last;
  if ((st = rulPop(&last)) != 0) return st;
  AttrValue kept;
  if (argc == 2 && isList(last)) {
    st = elementAt(last, position - 1, &kept);
    valFree(&last);
    if (st) return st;
  } else {
    // For position 2 with a, b, c, argc is 4 and candidates is 3: c is popped and freed, k = 2
    // keeps b, k = 1 frees a. With the position alone, candidates is 0 and the call ends in
    // kRulBadPosition.
    const int32_t candidates = argc - 1;
    if (position > candidates) {
      valFree(&last);
      return kRulBadPosition;
    }
    // Emptied first, so that the error paths can free kept before the chosen candidate has been
    // reached.
    valSetEmpty(&kept);
    if (position == candidates) kept = last;
    else valFree(&last);
    for (int32_t k = candidates - 1; k >= 1; --k) {
      AttrValue v;
      if ((st = rulPop(&v)) != 0) {
        valFree(&kept);
        return st;
      }
      if (k == position) kept = v;
      else valFree(&v);
    }
  }
  AttrValue pos;
  if ((st = rulPop(&pos)) != 0) {
    valFree(&kept);
    return st;
  }
  valFree(&pos);
  *result = kept;
  return 0;
}

// A single value is not counted as 1; popList refuses it with kRulBadArgument.
StatusCode rulBiCount(uint16_t, AttrValue* result) {
  AttrValue list;
  if (StatusCode st = popList(&list)) return st;
  valSetLong(result, countOf(list));
  valFree(&list);
  return 0;
}

// Gives the position of the first match counted from 1, or 0 when there is none: 7 in {5,7}
// matches at i = 1 and gives 2.
StatusCode rulBiFind(uint16_t, AttrValue* result) {
  AttrValue list, value;
  if (StatusCode st = popList(&list)) return st;
  if (StatusCode st = rulPop(&value)) {
    valFree(&list);
    return st;
  }
  // Only the sought value is converted, not the elements. If it cannot take the list's type, the
  // call fails with that status rather than answering 0.
  StatusCode st = isList(value) ? kRulBadArgument : valCoerce(TypeMask(1) << elementTypeOf(list), &value);
  int32_t found = 0;
  const uint16_t n = countOf(list);
  for (uint16_t i = 0; st == 0 && !found && i < n; ++i) {
    AttrValue e;
    if ((st = elementAt(list, i, &e)) != 0) break;
    if (valCompareSameType(elementTypeOf(list), value.payload.data(), e.payload.data()) == 0) found = i + 1;
    valFree(&e);
  }
  valFree(&value);
  valFree(&list);
  if (st) return st;
  valSetLong(result, found);
  return 0;
}

StatusCode rulBiContains(uint16_t, AttrValue* result) {
  AttrValue list, values;
  if (StatusCode st = popList(&list)) return st;
  if (StatusCode st = rulPop(&values)) {
    valFree(&list);
    return st;
  }
  const AttrType type = elementTypeOf(list);
  StatusCode st = 0;
  if (isList(values)) {
    st = valCoerceList(TypeMask(1) << type, &values);
  } else if ((st = valCoerce(TypeMask(1) << type, &values)) == 0) {
    // A single value is wrapped in a list of one element, so that both cases go through
    // lstCompareSets. The old value is freed before valSetList writes over it, and the handle is
    // disposed here if values does not take it.
    ListHandle one = nullptr;
    if ((st = newList(type, &one)) == 0 && (st = insertValue(one, 0, values)) == 0) {
      valFree(&values);
      if ((st = valSetList(&values, one)) != 0) memDisposeHandle(one);
    } else if (one) {
      memDisposeHandle(one);
    }
  }
  int16_t compared = -1;
  if (st == 0)
    st = lstCompareSets(valGetHandle(list.payload.data()), valGetHandle(values.payload.data()), kLstUnordered,
                        &compared);
  valFree(&values);
  valFree(&list);
  if (st) return st;
  // Zero and positive results count as contained; the -1 that compared starts with counts as
  // false.
  return setBool(result, compared >= 0);
}

StatusCode rulBiSort(uint16_t argc, AttrValue* result) {
  uint8_t descending = 0;
  if (argc == 2) {
    if (StatusCode st = rulPopBool(&descending)) return st;
  }
  AttrValue list;
  if (StatusCode st = popList(&list)) return st;
  // The popped list is sorted in place and then becomes the result itself. Without a second
  // argument the order is ascending.
  if (StatusCode st = lstSort(valGetHandle(list.payload.data()), descending ? kLstDescending : kLstAscending)) {
    valFree(&list);
    return st;
  }
  *result = list;
  return 0;
}

StatusCode rulBiSplit(uint16_t argc, AttrValue* result) {
  AttrValue separator;
  valSetEmpty(&separator);
  if (argc == 2) {
    if (StatusCode st = rulPopText(&separator, true)) return st;
  }
  AttrValue text;
  if (StatusCode st = rulPop(&text)) return st;
  StatusCode st = valToLongText(&text);
  ListHandle list = nullptr;
  if (st == 0) {
    // An empty separator is treated like an omitted one: the splitter gets a null pointer and uses
    // its own rule.
    const bool given = separator.type == kValText && separator.payload[0] > 0;
    MemHandle chars = valGetHandle(text.payload.data());
    // A null handle stands for a text without characters, which gives an empty text list instead
    // of a call to the splitter.
    if (chars) {
      st = intlSplitListSep(chars, &list, given ? separator.payload.data() : nullptr);
    } else {
      st = lstCreate(kValText, kLstVariable, 0, &list);
    }
  }
  valFree(&text);
  valFree(&separator);
  if (st == 0) st = valSetList(result, list);
  if (st) {
    if (list) memDisposeHandle(list);
    valSetEmpty(result);
  }
  return st;
}

StatusCode rulBiAddressList(uint16_t, AttrValue* result) {
  AttrValue text;
  if (StatusCode st = rulPop(&text)) return st;
  StatusCode st = valToLongText(&text);
  ListHandle list = nullptr;
  if (st == 0) {
    // An installed address parser takes precedence. Without one the text is split like any other
    // and the finished text list is relabelled as addresses.
    if (auto parse = rulint::runSeams().addressTextToList) {
      st = parse(&text, &list);
    } else if (MemHandle chars = valGetHandle(text.payload.data())) {
      st = intlSplitListSep(chars, &list, nullptr);
      if (st == 0) st = lstSetElementType(list, kValAddress);
    } else {
      st = lstCreate(kValAddress, kLstVariable, 0, &list);
    }
  }
  valFree(&text);
  if (st == 0) st = valSetList(result, list);
  if (st) {
    if (list) memDisposeHandle(list);
    valSetEmpty(result);
  }
  return st;
}

// ---- type tests ------------------------------------------------------------------------------

StatusCode rulValueIsEmpty(const AttrValue* value, bool* out) {
  *out = false;
  // The test converts a copy to text, so the caller's value stays unchanged and remains the
  // caller's to free.
  AttrValue copy;
  if (value->type == kValAttrRef) {
    StatusCode st = valResolveAttrRef(valGet16(value->payload.data()), 0, &copy);
    // A reference to an attribute that does not exist counts as empty; other failures to resolve
    // it are passed on.
    if (st == kStatusNotFound) {
      valFree(&copy);
      *out = true;
      return 0;
    }
    if (st) {
      valFree(&copy);
      return st;
    }
  } else if (StatusCode st = valCopy(value, &copy)) {
    return st;
  }
  StatusCode st = valToText(&copy);
  // Only the length byte is looked at, so a text that was cut short is as good as a full one.
  // Status 101 is let through in the same way.
  if (st == kValCut || st == 101) st = 0;
  if (st == 0) *out = copy.payload[0] == 0;
  valFree(&copy);
  return st;
}

StatusCode rulValueConverts(uint16_t argc, AttrValue* result, TypeMask mask) {
  valSetBool(result, false);
  if (argc != 1) return kRulWrongArgCount;
  AttrValue v;
  // The raw pop keeps an attribute reference unresolved, so that a missing attribute is seen as
  // empty and gives false rather than an error.
  if (StatusCode st = rulPopRaw(&v)) return st;
  bool empty = false;
  StatusCode st = rulValueIsEmpty(&v, &empty);
  if (st || empty) {
    valFree(&v);
    return st;
  }
  if ((st = rulResolveAttrValue(&v)) == 0) st = valCoerce(mask, &v);
  valFree(&v);
  // A result that had to be cut still counts as converted. Failure to resolve or convert is the
  // answer false, not an error, so the status returned is 0.
  valSetBool(result, st == 0 || st == kValCut);
  return 0;
}

StatusCode rulBiIsNull(uint16_t, AttrValue* result) {
  AttrValue v;
  if (StatusCode st = rulPopRaw(&v)) return st;
  bool empty = false;
  StatusCode st = rulValueIsEmpty(&v, &empty);
  valFree(&v);
  if (st) return st;
  return setBool(result, empty);
}

StatusCode rulBiIsDate(uint16_t argc, AttrValue* result) { return rulValueConverts(argc, result, valMask({kValDate})); }
StatusCode rulBiIsTime(uint16_t argc, AttrValue* result) { return rulValueConverts(argc, result, valMask({kValTime})); }
StatusCode rulBiIsDateTime(uint16_t argc, AttrValue* result) {
  return rulValueConverts(argc, result, valMask({kValDateTime}));
}
StatusCode rulBiIsNumber(uint16_t argc, AttrValue* result) {
  return rulValueConverts(argc, result, valMask({kValLong, kValDecimal}));
}

StatusCode rulBiIsList(uint16_t, AttrValue* result) {
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  const bool list = isList(v);
  valFree(&v);
  return setBool(result, list);
}

// Looks at the type as it stands and converts nothing: a number is no text, and neither is a list
// of texts.
StatusCode rulBiIsText(uint16_t, AttrValue* result) {
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  const bool text = !isList(v) && (isTextType(v.type) || v.type == kValLongText || v.type == kValMultiText);
  valFree(&v);
  return setBool(result, text);
}

StatusCode rulBiNot(uint16_t, AttrValue* result) {
  uint8_t b = 0;
  if (StatusCode st = rulPopBool(&b)) return st;
  return setBool(result, b == 0);
}
