// Number built-ins: sum, average, largest and smallest of numbers and lists
// of numbers, absolute value, sign, remainder, conversion to a number, and
// rounding and cutting to a number of places. All arithmetic is decimal.
#include <cstring>

#include "rulrunint.h"

namespace {

// Passed to the pops below, so that a value arriving from the stack can be read with valDecimalOf.
constexpr TypeMask kDecimalMask = valMask({kValDecimal});

// The library's first error as a status; a failure it did not record
// still fails.
StatusCode libraryStatus() {
  // decStatusToCode can give 0 although the call reported failure, and returning that 0 would turn
  // the failure into success. kValNoConversion takes its place.
  StatusCode st = decStatusToCode();
  return st ? st : StatusCode(kValNoConversion);
}

// Wraps the raw bytes of a list element in a decimal AttrValue so that valDecimalOf can read it
// like a popped argument. At most kStoredSize bytes are copied, so a longer element cannot run
// past the stored form.
decimal::DecimalNumber elementDecimal(const uint8_t* data, uint16_t length) {
  AttrValue v;
  v.type = kValDecimal;
  std::memcpy(v.payload.data(), data, length < decimal::kStoredSize ? length : decimal::kStoredSize);
  return valDecimalOf(v);
}

struct SumState {
  // Holds the failure of addOne, so that rulSumArguments can return it in place of whatever the
  // list walk returned.
  decimal::DecimalNumber sum;
  uint16_t count = 0;
  StatusCode status = 0;
};

// The count goes up only after a successful addition, so it matches the numbers that are in the
// sum.
StatusCode addOne(SumState* s, const decimal::DecimalNumber& d) {
  if (decimal::add(&s->sum, s->sum, d)) {
    s->status = libraryStatus();
    return s->status;
  }
  ++s->count;
  return 0;
}

struct MinMaxState {
  decimal::DecimalNumber largest, smallest;
  bool any = false;
};

// The first number sets both ends, so no starting value can distort the result. With 3, 7, 5 the 3
// becomes both, 7 replaces the largest, and 5 changes neither. Among equal numbers the later one
// is kept.
void meet(MinMaxState* s, const decimal::DecimalNumber& d) {
  if (!s->any) {
    s->largest = s->smallest = d;
    s->any = true;
    return;
  }
  if (decimal::compare(d, s->largest) >= 0) s->largest = d;
  if (decimal::compare(d, s->smallest) <= 0) s->smallest = d;
}

// A decimal result, as a long when it has no places and fits one.
void setNumber(AttrValue* result, const decimal::DecimalNumber& d) {
  valSetDecimal(result, d);
  // The conversion is tried on a copy, so a number that does not fit a long leaves the decimal
  // result as it was.
  AttrValue asLong = *result;
  if (valToLong(&asLong) == 0) *result = asLong;
  // A failed try at a long is no error of the built-in. Clearing it keeps a later libraryStatus
  // from reporting it.
  decimal::clearError();
}

StatusCode popDecimal(decimal::DecimalNumber* out) {
  AttrValue v;
  if (StatusCode st = rulPopTyped(&v, kDecimalMask)) return st;
  *out = valDecimalOf(v);
  valFree(&v);
  return 0;
}

// Strips into a separate number and touches the result only on success.
StatusCode setStripped(AttrValue* result, const decimal::DecimalNumber& d) {
  decimal::DecimalNumber out = decimal::zero();
  if (decimal::stripZeros(&out, d)) return libraryStatus();
  valSetDecimal(result, out);
  return 0;
}

// Shared by rounding and cutting. The result stays a decimal even when it has no places left,
// unlike that of setNumber.
StatusCode roundOrCut(uint16_t argc, AttrValue* result, bool round) {
  int places = 0;
  // The last argument lies on top of the stack, so the places are popped before the number.
  if (argc == 2) {
    int16_t n = 0;
    if (StatusCode st = rulPopLong(&n)) return st;
    places = n;
  } else {
    uint8_t format = 0, negative = 0, digits = 0, symbol[8] = {};
    // With no places given, the digits of the currency format decide. The other outputs are only
    // there to satisfy the call.
    intlCurrencyChars(&format, &negative, &digits, symbol);
    places = digits;
  }
  decimal::DecimalNumber d;
  if (StatusCode st = popDecimal(&d)) return st;
  decimal::clearError();
  decimal::DecimalNumber out = decimal::zero();
  const int16_t e = round ? decimal::round(&out, d, places) : decimal::truncate(&out, d, places);
  if (e) return libraryStatus();
  valSetDecimal(result, out);
  return 0;
}

}  // namespace

// List walks of the sum and of the largest and smallest (user1: the state).
StatusCode rulAddDecimalCb(uint8_t* data, int32_t, uint16_t length, intptr_t user, intptr_t) {
  // The status goes back to the walk and also stays in the state, where rulSumArguments looks for
  // it.
  return addOne(reinterpret_cast<SumState*>(user), elementDecimal(data, length));
}

StatusCode rulMinMaxCb(uint8_t* data, int32_t, uint16_t length, intptr_t user, intptr_t) {
  meet(reinterpret_cast<MinMaxState*>(user), elementDecimal(data, length));
  return 0;
}

// Pops argc arguments, each a number or a list, and adds them all into one state. The outputs are
// written on failure too, so callers must test the status first. Without any numbers the sum is
// zero and the count 0.
StatusCode rulSumArguments(uint16_t argc, decimal::DecimalNumber* sum, uint16_t* elements) {
  SumState s;
  s.sum = decimal::zero();
  // Drops an error left by earlier work, so that libraryStatus reports one from this sum.
  decimal::clearError();
  StatusCode st = 0;
  for (uint16_t i = 0; st == 0 && i < argc; ++i) {
    AttrValue v;
    // A failed pop leaves through the break, past the valFree below, which is for values that did
    // arrive.
    if ((st = rulPopTypedList(&v, kDecimalMask)) != 0) break;
    if (v.type & kValListBit) {
      st = lstForEach(valGetHandle(v.payload.data()), rulAddDecimalCb, reinterpret_cast<intptr_t>(&s), 0);
      // The status kept by addOne takes precedence over the one the walk gives back.
      if (s.status) st = s.status;
    } else {
      st = addOne(&s, valDecimalOf(v));
    }
    valFree(&v);
  }
  *sum = s.sum;
  *elements = s.count;
  return st;
}

StatusCode rulMinMaxArguments(uint16_t argc, decimal::DecimalNumber* largest, decimal::DecimalNumber* smallest) {
  MinMaxState s;
  decimal::clearError();
  StatusCode st = 0;
  for (uint16_t i = 0; st == 0 && i < argc; ++i) {
    AttrValue v;
    if ((st = rulPopTypedList(&v, kDecimalMask)) != 0) break;
    if (v.type & kValListBit) {
      st = lstForEach(valGetHandle(v.payload.data()), rulMinMaxCb, reinterpret_cast<intptr_t>(&s), 0);
    } else {
      meet(&s, valDecimalOf(v));
    }
    valFree(&v);
  }
  if (st) return st;
  // No number was met, because there were no arguments or only empty lists. There is no largest or
  // smallest to give, and the outputs stay untouched.
  if (!s.any) return kRulWrongArgCount;
  *largest = s.largest;
  *smallest = s.smallest;
  return 0;
}

StatusCode rulBiSum(uint16_t argc, AttrValue* result) {
  decimal::DecimalNumber sum;
  uint16_t n = 0;
  if (StatusCode st = rulSumArguments(argc, &sum, &n)) return st;
  valSetDecimal(result, sum);
  return 0;
}

// Divides by the number of elements, not of arguments: for 2 and the list 3, 7 the sum is 12, the
// count 3 and the mean 4.
StatusCode rulBiAverage(uint16_t argc, AttrValue* result) {
  decimal::DecimalNumber sum;
  uint16_t n = 0;
  if (StatusCode st = rulSumArguments(argc, &sum, &n)) return st;
  decimal::DecimalNumber mean = decimal::zero();
  if (decimal::divideLong(&mean, sum, n)) return libraryStatus();
  return setStripped(result, mean);
}

StatusCode rulBiMax(uint16_t argc, AttrValue* result) {
  decimal::DecimalNumber hi, lo;
  if (StatusCode st = rulMinMaxArguments(argc, &hi, &lo)) return st;
  setNumber(result, hi);
  return 0;
}

StatusCode rulBiMin(uint16_t argc, AttrValue* result) {
  decimal::DecimalNumber hi, lo;
  if (StatusCode st = rulMinMaxArguments(argc, &hi, &lo)) return st;
  setNumber(result, lo);
  return 0;
}

StatusCode rulBiAbs(uint16_t, AttrValue* result) {
  decimal::DecimalNumber d;
  if (StatusCode st = popDecimal(&d)) return st;
  decimal::clearError();
  decimal::DecimalNumber out = decimal::zero();
  if (decimal::absolute(&out, d)) return libraryStatus();
  setNumber(result, out);
  return 0;
}

StatusCode rulBiSign(uint16_t, AttrValue* result) {
  decimal::DecimalNumber d;
  if (StatusCode st = popDecimal(&d)) return st;
  valSetLong(result, decimal::isZero(d) ? 0 : decimal::isNegative(d) ? -1 : 1);
  return 0;
}

// The library's remainder is exact for every pair of operands, so a large
// quotient needs no branch of its own; its failures are reported.
StatusCode rulBiMod(uint16_t, AttrValue* result) {
  decimal::DecimalNumber divisor, dividend;
  // The divisor is the last argument and so comes off the stack first. Swapping the two pops would
  // swap the operands.
  if (StatusCode st = popDecimal(&divisor)) return st;
  if (decimal::isZero(divisor)) return 1048;
  if (StatusCode st = popDecimal(&dividend)) return st;
  decimal::clearError();
  decimal::DecimalNumber rest = decimal::zero();
  if (decimal::remainder(&rest, dividend, divisor)) return libraryStatus();
  return setStripped(result, rest);
}

// Tries a long first and a decimal second. The long is tried on a copy, because the decimal
// conversion needs the value as it was popped.
StatusCode rulBiNumber(uint16_t, AttrValue* result) {
  AttrValue v;
  if (StatusCode st = rulPop(&v)) return st;
  AttrValue asLong;
  if (valCopy(&v, &asLong) == 0) {
    if (valToLong(&asLong) == 0) {
      valFree(&v);
      *result = asLong;
      return 0;
    }
    valFree(&asLong);
  }
  StatusCode st = valToDecimal(&v);
  if (st) {
    valFree(&v);
    return st;
  }
  *result = v;
  return 0;
}

StatusCode rulBiRound(uint16_t argc, AttrValue* result) { return roundOrCut(argc, result, true); }
StatusCode rulBiTruncate(uint16_t argc, AttrValue* result) { return roundOrCut(argc, result, false); }
