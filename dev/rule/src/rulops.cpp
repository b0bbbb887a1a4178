// The interpreter's literals and operators: decoding of literal
// instructions, arithmetic on numbers, dates and times, comparisons, lists
// as sets, between, text match and concatenation, and membership.
#include <cstring>

#include "intl.h"
#include "rulrunint.h"
#include "tm.h"

namespace {

// Holds the count for the latest longPower call only, since each call resets it.
// rulint::powerMultiplications reads it.
uint32_t gPowerMultiplications = 0;

bool isList(const AttrValue& v) { return (v.type & kValListBit) != 0; }
bool isDateKind(AttrType t) { return t == kValDateTime || t == kValDate || t == kValTime; }

// Longs wrap in two's complement: the 32-bit results the stored programs
// were written against, without undefined overflow.
int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// Square and multiply: the same wrapped result as multiplying the base
// exponent times, in at most 2 x 31 multiplications.
int32_t longPower(int32_t base, int32_t exponent) {
  // The exponent must not be negative: it would be read as a large unsigned number, which is why
  // rulArith sends negative exponents to the decimal path. Exponent 0 gives 1 for every base, 0
  // included.
  gPowerMultiplications = 0;
  uint32_t result = 1, b = uint32_t(base);
  uint32_t e = uint32_t(exponent);
  // Each round looks at the lowest exponent bit, while b holds the base raised to that bit's
  // weight. For exponent 5 (binary 101) the result takes b, skips b squared and takes b to the
  // 4th, which makes 4 multiplications instead of a longer chain.
  while (e) {
    if (e & 1) {
      result *= b;
      ++gPowerMultiplications;
    }
    e >>= 1;
    // The square after the last bit would never be used, so it is left out.
    if (e) {
      b *= b;
      ++gPowerMultiplications;
    }
  }
  return int32_t(result);
}

// The start of the current day as the date and time services keep it.
TimeInterval currentDay() {
  // A zero mark means no stored day start, so the start is worked out from the clock instead. If
  // that fails too the result is 0, and callers then place their times on day zero rather than
  // fail.
  TimeInterval mark = tmStartOfDayMark();
  if (mark) return mark;
  TimeInterval now = 0;
  if (tmNowValue(&now) == 0 && tmStartOfDay(now, &mark) == 0) return mark;
  return 0;
}

StatusCode timeOfDay(TimeInterval t, int32_t* out) {
  *out = 0;
  return tmTimeOfDay(t, out);
}

// A time result: the time of day of `at`, placed on the current day.
StatusCode placeTime(TimeInterval at, AttrValue* out) {
  int32_t tod = 0;
  if (StatusCode st = timeOfDay(at, &tod)) return st;
  valSetTime(out, kValTime, currentDay() + tod);
  return 0;
}

// date +/- days: one hour added first, then cut to the start of the day, so
// that a day of 23 or 25 hours still lands on the next day's start.
StatusCode dateAddDays(TimeInterval date, int64_t days, AttrValue* out) {
  TimeInterval start = 0;
  // Example: after a 25-hour day, start + 86400 is only 23:00 of the same day, and the extra hour
  // reaches 00:00 of the next. After a 23-hour day it gives 02:00 of the next day, which the cut
  // brings back to its start.
  if (StatusCode st = tmStartOfDay(date + days * 86400 + 3600, &start)) return st;
  valSetTime(out, kValDate, start);
  return 0;
}

// A decimal in a date combination counts as a long.
StatusCode asLong(AttrValue* v, int64_t* out) {
  // The conversion happens in the operand itself, so a decimal operand is a long afterwards, even
  // if a later step of the combination fails.
  if (StatusCode st = valToLong(v)) return st;
  *out = valLongOf(*v);
  return 0;
}

// Date and time combinations; *handled false when neither operand is one.
StatusCode dateArith(uint8_t op, AttrValue* l, AttrValue* r, bool* handled) {
  // *handled is set before anything can fail. A date or time operand therefore settles the matter
  // here, and rulArith does not go on to unify the operands after an error. The right operand is
  // not freed here; rulArith does that.
  const AttrType tl = l->type, tr = r->type;
  *handled = isDateKind(tl) || isDateKind(tr);
  if (!*handled) return 0;
  if (op != opAdd && op != opSubtract) return kValDateKind;
  const bool add = op == opAdd;
  const bool numL = tl == kValLong || tl == kValDecimal, numR = tr == kValLong || tr == kValDecimal;
  const TimeInterval a = isDateKind(tl) ? valTimeOf(*l) : 0, b = isDateKind(tr) ? valTimeOf(*r) : 0;
  AttrValue res;
  StatusCode st = 0;
  int64_t n = 0;
  int32_t todA = 0, todB = 0;
  if (tl == kValDateTime && numR) {
    // A plain number next to a date and time, or next to a time, counts seconds; next to a date it
    // counts days.
    if ((st = asLong(r, &n)) == 0) valSetTime(&res, kValDateTime, add ? a + n : a - n);
  } else if (tl == kValDateTime && tr == kValTime) {
    if ((st = timeOfDay(b, &todB)) == 0) valSetTime(&res, kValDateTime, add ? a + todB : a - todB);
  } else if (tl == kValDateTime && tr == kValDateTime && !add) {
    // The difference of two moments is a long number of seconds, negative when the left one is
    // earlier.
    valSetLong(&res, wrap(a - b));
  } else if (tl == kValDate && numR) {
    if ((st = asLong(r, &n)) == 0) st = dateAddDays(a, add ? n : -n, &res);
  } else if (tl == kValDate && tr == kValTime && add) {
    if ((st = timeOfDay(b, &todB)) == 0) valSetTime(&res, kValDateTime, a + todB);
  } else if (tl == kValDate && tr == kValDate && !add) {
    valSetLong(&res, wrap((a + 3600 - b) / 86400));
  } else if (tl == kValTime && numR) {
    // The sum may pass midnight; placeTime keeps only its time of day. 23:00 plus 7200 seconds
    // becomes 01:00 of the current day, not of the next one.
    if ((st = asLong(r, &n)) == 0 && (st = timeOfDay(a, &todA)) == 0)
      st = placeTime(currentDay() + todA + (add ? n : -n), &res);
  } else if (tl == kValTime && (tr == kValDate || tr == kValDateTime) && add) {
    if ((st = timeOfDay(a, &todA)) == 0) valSetTime(&res, kValDateTime, b + todA);
  } else if (tl == kValTime && tr == kValTime) {
    if ((st = timeOfDay(a, &todA)) == 0 && (st = timeOfDay(b, &todB)) == 0) {
      // A sum of two times goes round midnight like a time plus seconds, but a difference stays a
      // signed number of seconds: 08:00 - 10:00 is -7200.
      if (add) st = placeTime(currentDay() + todA + todB, &res);
      else valSetLong(&res, todA - todB);
    }
  } else if (numL && tr == kValTime) {
    // The one combination where a number may stand on the left of a minus. The result is again a
    // time of day, not a number.
    if ((st = asLong(l, &n)) == 0 && (st = timeOfDay(b, &todB)) == 0)
      st = placeTime(currentDay() + (add ? n + todB : n - todB), &res);
  } else if (numL && tr == kValDateTime && add) {
    if ((st = asLong(l, &n)) == 0) valSetTime(&res, kValDateTime, b + n);
  } else if (numL && tr == kValDate && add) {
    if ((st = asLong(l, &n)) == 0) st = dateAddDays(b, n, &res);
  } else {
    // Combinations without a meaning end here, such as a sum of two dates, a date minus a time, a
    // number minus a date, or a date with a text.
    st = kValDateKind;
  }
  if (st) return st;
  // The left operand is replaced only once the result is complete, so after an error it is still a
  // valid value that the caller has to free.
  valFree(l);
  *l = res;
  return 0;
}

// Both operands must be decimals already. The result goes into the left one, and the right one
// stays with the caller.
StatusCode decimalArith(uint8_t op, AttrValue* l, AttrValue* r) {
  const decimal::DecimalNumber a = valDecimalOf(*l), b = valDecimalOf(*r);
  decimal::DecimalNumber out = decimal::zero();
  // The decimal library keeps a pending error besides its return codes. It is cleared here so that
  // the check after the switch sees only errors of this operation.
  decimal::clearError();
  int16_t e = 0;
  switch (op) {
    case opAdd: e = decimal::add(&out, a, b); break;
    case opSubtract: e = decimal::subtract(&out, a, b); break;
    case opMultiply: e = decimal::multiply(&out, a, b); break;
    case opDivide:
      // The same code as for a division of longs by zero, so a program sees one error whichever
      // number type it used.
      if (decimal::isZero(b)) return 1048;
      e = decimal::divide(&out, a, b);
      break;
    case opPower: {
      int32_t n = 0;
      if (decimal::toLong(b, &n)) {
        StatusCode st = decStatusToCode();
        return st ? st : StatusCode(kValNoConversion);
      }
      e = decimal::power(&out, a, int16_t(uint16_t(uint32_t(n) & 0xFFFF)));
      break;
    }
    default: return kRulBadProgram;
  }
  if (e || decimal::pendingError()) {
    // The library's error may translate to 0. The fallback code makes sure that a failed operation
    // is not reported as a success.
    StatusCode st = decStatusToCode();
    return st ? st : StatusCode(kValNoConversion);
  }
  valSetDecimal(l, out);
  return 0;
}

// Two longs (the common case of a loop): the operators worked out directly,
// with the results the general paths give. Division and power take those.
bool longPairOp(uint8_t op) {
  // Only operators that cannot fail on two longs are listed. Division may meet a zero divisor and
  // power may need a decimal result, so neither fits a path that returns a bare int32_t.
  switch (op) {
    case opAdd: case opSubtract: case opMultiply: case opEqual: case opNotEqual: case opLess: case opLessEqual:
    case opGreater: case opGreaterEqual: return true;
    default: return false;
  }
}

// Call this only for operators that longPairOp accepts: whatever is not a comparison, an addition
// or a subtraction falls through to the multiplication at the end.
int32_t wrappedResult(uint8_t op, int32_t a, int32_t b, bool* isBool) {
  *isBool = true;
  switch (op) {
    case opEqual: return a == b;
    case opNotEqual: return a != b;
    case opLess: return a < b;
    case opLessEqual: return a <= b;
    case opGreater: return a > b;
    case opGreaterEqual: return a >= b;
    default: break;
  }
  *isBool = false;
  // Working in 64 bits keeps the exact result until wrap cuts it: 2147483647 + 1 becomes
  // -2147483648. Even the largest product, 2 to the 62nd, fits.
  if (op == opAdd) return wrap(int64_t(a) + b);
  if (op == opSubtract) return wrap(int64_t(a) - b);
  return wrap(int64_t(a) * b);
}

// The result of such an operator, in *out.
bool longPair(uint8_t op, int32_t a, int32_t b, AttrValue* out) {
  // On false, *out is untouched and the caller must take the general path.
  if (!longPairOp(op)) return false;
  bool isBool = false;
  const int32_t r = wrappedResult(op, a, b, &isBool);
  if (isBool) valSetBool(out, r != 0);
  else valSetLong(out, r);
  return true;
}

}  // namespace

namespace rulint {
uint32_t powerMultiplications() { return gPowerMultiplications; }
}  // namespace rulint

int32_t rulLongPower(int32_t base, int32_t exponent) { return longPower(base, exponent); }

// ---- literals ------------------------------------------------------------------------------

StatusCode rulPushLiteral(uint8_t op, const uint8_t* at, const uint8_t* end, AttrValue* out) {
  // The value starts empty, so the null opcodes need only return, and an early error leaves
  // nothing to free.
  valSetEmpty(out);
  StatusCode st = 0;
  // Only the status is wanted. The date, decimal and text cases below index the instruction
  // without a check of their own, so a bad one has to be stopped here.
  rulInstrLength(at, end, false, &st);
  if (st) return st;
  switch (op) {
    case opLong: {
      int32_t n = 0;
      if ((st = rulReadI32(at + 1, end, &n)) == 0) valSetLong(out, n);
      return st;
    }
    case opNamedConst2: case opNamedConst: {
      uint16_t n = 0;
      // The 16 bits are read as signed, so 0xFFFF becomes -1 and not 65535.
      if ((st = rulReadU16(at + 1, end, &n)) == 0) valSetLong(out, int16_t(n));
      return st;
    }
    case opNull: case opKeyNull8: case opKeyNull96: case opKeyNull97: return 0;
    case opDate: case opDateTime: case opTime: {
      uint64_t t = 0;
      // The eight bytes start at offset 2, highest byte first; bytes ending in 01 00 with zeros
      // before them give 256. The byte at offset 1 is not used.
      for (int i = 0; i < 8; ++i) t = (t << 8) | at[2 + i];
      valSetTime(out, op == opDate ? kValDate : op == opTime ? kValTime : kValDateTime, TimeInterval(t));
      return 0;
    }
    case opTrue: case opKeyTrue9: case opKeyTrue98: case opKeyTrue101: case opKeyTrue105: case opKeyTrue107:
    case opKeyTrue108: case opKeyTrue111: case opKeyTrue155: case opKeyTrue157: case opKeyTrue161:
    case opKeyTrue162:
      valSetBool(out, true);
      return 0;
    case opFalse: case opKeyFalse10: case opKeyFalse99: case opKeyFalse100: case opKeyFalse102:
    case opKeyFalse106: case opKeyFalse109: case opKeyFalse110: case opKeyFalse156: case opKeyFalse158:
    case opKeyFalse160:
      valSetBool(out, false);
      return 0;
    case opAttrRef: {
      uint16_t id = 0;
      if ((st = rulReadU16(at + 1, end, &id)) != 0) return st;
      *out = AttrValue{};
      // The reference carries only the 16-bit id in its payload. The attribute's value is not
      // fetched here.
      out->type = kValAttrRef;
      valPut16(out->payload.data(), id);
      return 0;
    }
    case opDecimal:
      *out = AttrValue{};
      out->type = kValDecimal;
      std::memcpy(out->payload.data(), at + 1, 14);
      return 0;
    case opText: {
      // The length byte sits at offset 2 and the characters follow it. With at most 255 characters
      // and the length byte in front, 256 bytes are enough for any instruction.
      uint8_t text[256] = {};
      text[0] = at[2];
      std::memcpy(text + 1, at + 3, at[2]);
      valSetText(out, text);
      return 0;
    }
    case opTypedText: {
      const uint8_t kind = at[1];
      uint8_t name[256] = {};
      name[0] = at[2];
      std::memcpy(name + 1, at + 3, at[2]);
      // Names of other kinds are not looked up; they stay plain texts.
      if (kind != kNmtAttrName && kind != kNmtVariableName) {
        valSetText(out, name);
        return 0;
      }
      // An attribute must exist; a variable name is added when missing.
      NameId id = 0;
      st = nmtLookup(name, kind, kind == kNmtAttrName ? kNmtLookupOnly : 0, 0, &id);
      if (st) return st;
      *out = AttrValue{};
      out->type = kValAttrRef;
      valPut16(out->payload.data(), id);
      return 0;
    }
    default: return kRulBadProgram;
  }
}

// ---- binary and unary operators ----------------------------------------------------------

namespace {

// A binary operator on its two operands, both taken from the stack and
// owned here; the result in *out.
StatusCode binaryValues(uint8_t op, AttrValue& left, AttrValue& right, AttrValue* out) {
  const uint8_t a0 = OpcodeAttributes[op][0];
  // Two longs are by far the most frequent pair and skip all conversion. longPair refuses
  // division, power, match and the rest, which then go on below.
  if (left.type == kValLong && right.type == kValLong && longPair(op, valLongOf(left), valLongOf(right), out)) return 0;
  StatusCode st = 0;
  static constexpr TypeMask kListTypes =
      valMask({kValLong, kValDateTime, kValText, kValText2, kValAddress, kValDecimal});
  if ((a0 & kOpArithmetic) || (a0 & kOpComparison)) {
    // One list operand is enough to make this a set operation, arithmetic included. rulCompareOp
    // handles both groups and leaves its operands to be freed here, unlike the helpers for single
    // values.
    if (isList(left) || isList(right)) {
      st = valUnifyList(&left, &right, kListTypes);
      AttrValue r;
      if (st == 0) st = rulCompareOp(op, &left, &right, &r);
      valFree(&left);
      valFree(&right);
      if (st == 0) *out = r;
      return st;
    }
    st = (a0 & kOpArithmetic) ? rulArith(op, &left, &right) : rulCompareValues(&left, &right, op);
  } else if (op == opIn || op == opContains) {
    bool member = false;
    // "a contains b" is "b in a" with the operands exchanged. rulMemberOp frees both operands, so
    // the left one is free to take the result.
    st = op == opIn ? rulMemberOp(&left, &right, &member) : rulMemberOp(&right, &left, &member);
    if (st == 0) valSetBool(&left, member);
  } else if (op == opMatch || op == opConcat) {
    st = rulMatchOrConcat(&left, &right, op);
  } else {
    st = kRulBadProgram;
  }
  // The helpers for single values have already freed the right operand, so this relies on valFree
  // leaving a value that can be freed again. The same holds for the left one after a failed match
  // or concatenation.
  valFree(&right);
  if (st) {
    valFree(&left);
    return st;
  }
  *out = left;
  return 0;
}

// Pushes the result straight onto the stack without building an AttrValue. The operator must be
// one that longPairOp accepts, as wrappedResult does not check it.
StatusCode pushLongPair(uint8_t op, int32_t a, int32_t b) {
  bool isBool = false;
  const int32_t r = wrappedResult(op, a, b, &isBool);
  const StatusCode st = isBool ? rulPushBoolQuick(r != 0) : rulPushLongQuick(r);
  return st ? kRulCannotPush : 0;
}

}  // namespace

StatusCode rulBinaryOp(uint8_t op, AttrValue* out, bool criteria, RuleCodeRecord* code) {
  valSetEmpty(out);
  const uint8_t a0 = OpcodeAttributes[op][0];
  // Must come before the pops: in criteria mode the operands are still on the stack when
  // rulCriteriaBinary starts. Arithmetic is worked out normally even inside criteria.
  if (criteria && !(a0 & kOpArithmetic)) return rulCriteriaBinary(op, out, code);
  AttrValue right, left;
  // The left operand was pushed first, so the right one comes off first.
  if (StatusCode st = rulPop(&right)) return st;
  if (StatusCode st = rulPop(&left)) {
    valFree(&right);
    return st;
  }
  return binaryValues(op, left, right, out);
}

// On success *pushed tells the caller where the result is: true means it is already on the stack
// and *out was not written, false means it is in *out and still has to be pushed.
StatusCode rulBinaryOpQuick(uint8_t op, AttrValue* out, bool* pushed) {
  *pushed = false;
  uint8_t b[4];
  // When rulPopPlain refuses, rulBinaryOp pops both operands itself, so a refusal must leave the
  // stack as it was.
  if (!longPairOp(op) || !rulPopPlain(kValLong, b, 4)) return rulBinaryOp(op, out, false, nullptr);
  // The right operand is a plain long; the left is most often one too, or a
  // variable holding one.
  const int32_t right = int32_t(valGet32(b));
  uint8_t a[4];
  if (rulPopPlain(kValLong, a, 4)) {
    *pushed = true;
    return pushLongPair(op, int32_t(valGet32(a)), right);
  }
  AttrValue left;
  if (StatusCode st = rulPop(&left)) return st;
  if (left.type == kValLong) {
    *pushed = true;
    return pushLongPair(op, valLongOf(left), right);
  }
  AttrValue r;
  // The right operand was already taken as bare bytes, so it is rebuilt as a value for the general
  // path.
  valSetLong(&r, right);
  return binaryValues(op, left, r, out);
}

StatusCode rulUnaryOp(uint8_t op, AttrValue* out, bool criteria) {
  valSetEmpty(out);
  if (op == opNot && criteria) {
    AttrValue operand;
    // In criteria mode the operand is taken raw and handed to rulCriteriaNot; nothing is freed
    // here.
    if (StatusCode st = rulPopRaw(&operand)) return st;
    return rulCriteriaNot(&operand, out);
  }
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  StatusCode st = 0;
  switch (op) {
    case opPlus: case opNegate:
      // For unary plus this conversion is all that happens: the operand must become a long or a
      // decimal.
      st = valCoerce(valMask({kValLong, kValDecimal}), &v);
      if (st == 0 && op == opNegate) {
        if (v.type == kValDecimal) {
          decimal::DecimalNumber d = decimal::zero();
          decimal::clearError();
          if (decimal::negate(&d, valDecimalOf(v))) {
            st = decStatusToCode();
            if (!st) st = kValNoConversion;
          } else {
            valSetDecimal(&v, d);
          }
        } else {
          // Negating in 64 bits avoids overflow; -2147483648 wraps back to itself.
          valSetLong(&v, wrap(-int64_t(valLongOf(v))));
        }
      }
      break;
    case opNot:
      st = valToBool(&v);
      if (st == 0) valSetBool(&v, v.payload[0] == 0);
      break;
    default: st = kRulBadProgram;
  }
  if (st) {
    valFree(&v);
    return st;
  }
  *out = v;
  return 0;
}

// The result replaces *l, and *r is freed in every case. After an error *l is still the caller's
// to free.
StatusCode rulArith(uint8_t op, AttrValue* l, AttrValue* r) {
  bool handled = false;
  // Dates come before unifying, because a date plus a number needs its two different types; a
  // common type would lose the meaning of the number.
  StatusCode st = dateArith(op, l, r, &handled);
  if (!handled) {
    // Two longs need no unifying (the common case of a loop).
    if (l->type != kValLong || r->type != kValLong) st = valUnify(l, r, valMask({kValLong, kValDateTime, kValDecimal}));
    if (st == 0 && isDateKind(l->type)) {
      // Unifying may have turned both operands into date-times, for example from texts. The second
      // try then gives the seconds between them for a minus, and kValDateKind for the other
      // operators.
      st = dateArith(op, l, r, &handled);
    } else if (st == 0 && l->type == kValDecimal) {
      st = decimalArith(op, l, r);
    } else if (st == 0) {
      const int32_t a = valLongOf(*l), b = valLongOf(*r);
      switch (op) {
        case opAdd: valSetLong(l, wrap(int64_t(a) + b)); break;
        case opSubtract: valSetLong(l, wrap(int64_t(a) - b)); break;
        case opMultiply: valSetLong(l, wrap(int64_t(a) * b)); break;
        case opDivide:
          // Division cuts toward zero, so -7 / 2 is -3.
          if (b == 0) st = 1048;
          else valSetLong(l, wrap(int64_t(a) / b));  // INT32_MIN / -1 wraps to INT32_MIN
          break;
        case opPower:
          if (b >= 0) {
            valSetLong(l, longPower(a, b));
          } else {
            // A long could not hold 2 to the power of -1, so both numbers become decimals, and the
            // result is a decimal although both operands were longs.
            valSetDecimal(l, decimal::fromLong(a));
            AttrValue e;
            valSetDecimal(&e, decimal::fromLong(b));
            st = decimalArith(op, l, &e);
          }
          break;
        default: st = kRulBadProgram;
      }
    }
  }
  valFree(r);
  return st;
}

// The operands were pushed as value, low, high. No failure is reported: a missing operand, a list
// or a failed conversion just gives false with status 0.
StatusCode rulBetween(AttrValue* out) {
  valSetBool(out, false);
  AttrValue high, low, value;
  StatusCode st = rulPop(&high);
  if (st) return 0;
  if ((st = rulPop(&low)) != 0) {
    valFree(&high);
    return 0;
  }
  if ((st = rulPop(&value)) != 0) {
    valFree(&high);
    valFree(&low);
    return 0;
  }
  bool result = false;
  // The two bounds agree on a type first and the value is then converted to it, so the bounds
  // decide how the comparison is made.
  if (!isList(high) && !isList(low) && !isList(value) &&
      valUnify(&low, &high, valMask({kValLong, kValDateTime, kValText, kValDate, kValTime, kValDecimal})) == 0 &&
      valCoerce(TypeMask(1) << low.type, &value) == 0) {
    // Both bounds belong to the range. If low is above high, no value passes.
    result = valCompareSameType(low.type, low.payload.data(), value.payload.data()) <= 0 &&
             valCompareSameType(low.type, value.payload.data(), high.payload.data()) <= 0;
  }
  valFree(&high);
  valFree(&low);
  valFree(&value);
  valSetBool(out, result);
  return 0;
}

StatusCode rulCompareOp(uint8_t op, AttrValue* left, AttrValue* right, AttrValue* out) {
  valSetEmpty(out);
  // A single value becomes a list in place, so a list can be combined or compared with one
  // element. The operands stay the caller's to free.
  if (StatusCode st = valToList(left, 0)) return st;
  if (StatusCode st = valToList(right, 0)) return st;
  ListHandle a = valGetHandle(left->payload.data()), b = valGetHandle(right->payload.data());
  if (op == opAdd || op == opSubtract) {
    ListHandle r = nullptr;
    StatusCode st = op == opAdd ? lstAddList(a, b, kLstAscending, &r) : lstRemoveList(a, b, kLstUnordered, &r);
    if (st) return st;
    AttrValue v;
    if ((st = valSetList(&v, r)) != 0) {
      // Until valSetList succeeds no value owns the new list, so it has to be disposed of here.
      memDisposeHandle(r);
      return st;
    }
    *out = v;
    return 0;
  }
  if (!(OpcodeAttributes[op][0] & kOpComparison)) return kValNoConversion;
  // lstCompareSets(x, y): -1 y is not within x, 0 the same set, 1 x holds more.
  int16_t ab = 0, ba = 0;
  // One direction cannot tell "b holds more" from "neither holds the other", so both are asked.
  // For a = {1,2} and b = {1,2,3}, ab is -1 and ba is 1.
  if (StatusCode st = lstCompareSets(a, b, kLstUnordered, &ab)) return st;
  if (StatusCode st = lstCompareSets(b, a, kLstUnordered, &ba)) return st;
  bool r = false;
  // This is an order by inclusion, not a full one: for {1} and {2} both results are -1, and only
  // "not equal" is true. So a false "less" does not imply "greater or equal".
  switch (op) {
    case opEqual: r = ab == 0; break;
    case opNotEqual: r = ab != 0; break;
    case opLess: r = ba == 1; break;
    case opLessEqual: r = ba >= 0; break;
    case opGreater: r = ab == 1; break;
    case opGreaterEqual: r = ab >= 0; break;
    default: break;
  }
  valSetBool(out, r);
  return 0;
}

// ---- comparison, match, concatenation and membership --------------------------------------

StatusCode rulCompareValues(AttrValue* left, AttrValue* right, uint8_t op) {
  static constexpr TypeMask kCompare = valMask(
      {kValLong, kValBool, kValDateTime, kValText, kValLongText, kValText2, kValAddress, kValMultiText, kValDecimal});
  StatusCode st = 0;
  const AttrType tl = left->type, tr = right->type;
  // An address on the left decides the type first, then a date or time on the left, then the same
  // on the right. The other operand is converted to that type, so a date compared with a date-time
  // is compared as a date.
  if (tl == kValAddress) {
    st = valCoerce(valMask({kValAddress}), right);
  } else if (tl == kValDate || tl == kValTime) {
    if (valCoerce(TypeMask(1) << tl, right)) st = kValDateKind;
  } else if (tr == kValAddress) {
    st = valCoerce(valMask({kValAddress}), left);
  } else if (tr == kValDate || tr == kValTime) {
    if (valCoerce(TypeMask(1) << tr, left)) st = kValDateKind;
  } else if (tl != tr || (tl != kValLong && tl != kValBool)) {
    // Two longs or two booleans skip this step; other pairs, even of equal type, are unified.
    st = valUnify(left, right, kCompare);
  }
  bool result = false;
  if (st == 0) {
    const int c = valCompareSameType(left->type, left->payload.data(), right->payload.data());
    switch (op) {
      case opEqual: result = c == 0; break;
      case opNotEqual: result = c != 0; break;
      case opLess: result = c < 0; break;
      case opLessEqual: result = c <= 0; break;
      case opGreater: result = c > 0; break;
      case opGreaterEqual: result = c >= 0; break;
      default: break;
    }
  }
  // Both operands are consumed whatever the outcome, and the left one becomes a boolean, false
  // after an error. The caller must still check the status.
  valFree(left);
  valFree(right);
  valSetBool(left, result);
  return st;
}

StatusCode rulMatchOrConcat(AttrValue* left, AttrValue* right, uint8_t op) {
  StatusCode st = 0;
  if (op == opMatch) {
    AttrValue text;
    // The conversion to long text is done on a copy, and the left operand is replaced only once
    // the search has an answer.
    st = valCopy(left, &text);
    if (st == 0) st = valToLongText(&text);
    if (st == 0) {
      st = valToText(right);
      // A pattern that had to be cut to a short text is still used in its cut form.
      if (st == kValCut) st = 0;
    }
    if (st == 0) {
      const std::vector<uint8_t> chars = valBytesOf(text);
      size_t at = 0;
      st = intlPatternSearch(chars.data(), chars.size(), right->payload.data(), &at);
      // Must be read before the next line clears kStatusNotFound, or a text without a match would
      // count as found.
      bool found = st == 0;
      if (st == kStatusNotFound) st = 0;
      else if (st == kValCut) st = 1198;
      if (st == 0) {
        valFree(left);
        valSetBool(left, found);
      }
    }
    valFree(&text);
  } else if (op == opConcat) {
    AttrValue joined;
    st = valConcat(left, right, &joined, uint16_t(memMaxHandleSize()));
    if (st == 0) {
      valFree(left);
      *left = joined;
    }
  }
  valFree(right);
  if (st) valFree(left);
  return st;
}

// The consuming form of rulIsMember: that one works on copies and leaves its arguments alone,
// while this one frees both.
StatusCode rulMemberOp(AttrValue* left, AttrValue* right, bool* out) {
  *out = false;
  StatusCode st = rulIsMember(left, right, out);
  valFree(left);
  valFree(right);
  return st;
}

namespace {

// The i-th element of a list value as a value of the element type.
StatusCode element(const AttrValue& list, int32_t i, AttrValue* out) {
  *out = AttrValue{};
  out->type = AttrType(list.type & kValTypeBits);
  ListHandle h = valGetHandle(list.payload.data());
  // Zeroed first, so an element shorter than a payload leaves zeros behind it.
  uint8_t buffer[kValPayloadMax + 2] = {};
  uint16_t full = 0;
  StatusCode st = lstGetEx(h, i, buffer, sizeof buffer, &full);
  if (st) return st;
  std::memcpy(out->payload.data(), buffer, kValPayloadMax);
  AttrValue copy;
  // The bytes read still belong to the list, so the caller gets a copy of its own to free. After a
  // failure *out must not be freed, which is why the loops below leave without valFree.
  if ((st = valCopy(out, &copy)) != 0) return st;
  *out = copy;
  return 0;
}

uint16_t countOf(const AttrValue& list) {
  uint16_t n = 0;
  lstCount(valGetHandle(list.payload.data()), &n);
  return n;
}

StatusCode reachable(const AttrValue& target, const AttrValue& name, bool* out) {
  *out = false;
  // Status 0 means yes and kStatusNotFound an ordinary no; other codes are passed on as errors.
  // Both payloads must already be addresses.
  StatusCode st = rulint::runSeams().isReachable(target.payload.data(), name.payload.data());
  if (st == 0) *out = true;
  return st == kStatusNotFound ? 0 : st;
}

StatusCode sameAddress(AttrValue* a, AttrValue* b, bool* out) {
  *out = false;
  // Both values are converted in place, and rulIsMember relies on that when it calls reachable on
  // the same pair afterwards.
  if (StatusCode st = valCoerce(valMask({kValAddress}), a)) return st;
  if (StatusCode st = valCoerce(valMask({kValAddress}), b)) return st;
  *out = valCompareSameType(kValAddress, a->payload.data(), b->payload.data()) == 0;
  return 0;
}

}  // namespace

StatusCode rulIsMember(const AttrValue* candidateIn, const AttrValue* containerIn, bool* out) {
  *out = false;
  AttrValue candidate, container;
  // The conversions below change values in place, so they run on copies and the caller's operands
  // stay as they were.
  if (StatusCode st = valCopy(candidateIn, &candidate)) return st;
  if (StatusCode st = valCopy(containerIn, &container)) {
    valFree(&candidate);
    return st;
  }
  StatusCode st = 0;
  const AttrType elementType = AttrType(container.type & kValTypeBits);
  if (isList(container)) {
    const uint16_t n = countOf(container);
    if (isList(candidate)) {
      bool all = true;
      const uint16_t m = countOf(candidate);
      // Every element of the candidate must be a member, and the first that is not ends the loop.
      // An empty candidate list is a member of any list. Elements are single values, so the
      // recursion goes one level deep.
      for (uint16_t i = 0; st == 0 && all && i < m; ++i) {
        AttrValue e;
        if ((st = element(candidate, i, &e)) != 0) break;
        bool one = false;
        st = rulIsMember(&e, &container, &one);
        valFree(&e);
        all = one;
      }
      *out = st == 0 && all;
    } else if (candidate.type == kValAddress || elementType == kValAddress) {
      if ((st = valCoerce(valMask({kValAddress}), &candidate)) == 0) {
        // The whole list is first searched for an equal address; only when none matches does the
        // second loop ask reachable for each entry.
        for (uint16_t i = 0; st == 0 && !*out && i < n; ++i) {
          AttrValue e;
          if ((st = element(container, i, &e)) != 0) break;
          bool same = false;
          st = sameAddress(&candidate, &e, &same);
          *out = same;
          valFree(&e);
        }
        for (uint16_t i = 0; st == 0 && !*out && i < n; ++i) {
          AttrValue e;
          if ((st = element(container, i, &e)) != 0) break;
          if ((st = valCoerce(valMask({kValAddress}), &e)) == 0) st = reachable(candidate, e, out);
          valFree(&e);
        }
      }
    } else if ((st = valCoerce(TypeMask(1) << elementType, &candidate)) == 0) {
      // The candidate was converted to the element type once, before the loop, so each element can
      // be compared without converting it.
      for (uint16_t i = 0; st == 0 && !*out && i < n; ++i) {
        AttrValue e;
        if ((st = element(container, i, &e)) != 0) break;
        *out = valCompareSameType(elementType, candidate.payload.data(), e.payload.data()) == 0;
        valFree(&e);
      }
    }
  } else if (isList(candidate) && (container.type == kValAddress || (candidate.type & kValTypeBits) == kValAddress)) {
    if ((st = valCoerce(valMask({kValAddress}), &container)) == 0) {
      const uint16_t m = countOf(candidate);
      bool all = true;
      // Here the container is a single address, and each candidate must be reachable through it.
      // reachable writes its answer into all, so the first no ends the loop.
      for (uint16_t i = 0; st == 0 && all && i < m; ++i) {
        AttrValue e;
        if ((st = element(candidate, i, &e)) != 0) break;
        if ((st = valCoerce(valMask({kValAddress}), &e)) == 0) st = reachable(e, container, &all);
        valFree(&e);
      }
      *out = st == 0 && all;
    }
  } else if (!isList(candidate) && (candidate.type == kValAddress || container.type == kValAddress)) {
    bool same = false;
    st = sameAddress(&candidate, &container, &same);
    if (st == 0) {
      *out = same;
      if (!same) st = reachable(candidate, container, out);
    }
  } else {
    // Text within text, ignoring case.
    st = valToText(&candidate);
    if (st == kValCut) st = 0;
    if (st == 0) st = valToLongText(&container);
    if (st == 0) {
      const std::vector<uint8_t> chars = valBytesOf(container);
      size_t at = 0;
      *out = intlSearch(chars.data(), chars.size(), candidate.payload.data(), &at) != 0;
    }
  }
  valFree(&candidate);
  valFree(&container);
  // An error part way must not leave a true answer behind.
  if (st) *out = false;
  return st;
}
