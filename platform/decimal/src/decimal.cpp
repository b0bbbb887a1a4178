// Decimal arithmetic layer (see decimal.h).
#include "decimal.h"

#include <utility>

#include "decbig.h"

namespace decimal {

using big::Limbs;

namespace {

// ---- library state ----

struct State {
  ErrorHandler handler = nullptr;
  // Zero doubles as "nothing pending", so only a non-zero code can be kept here.
  int16_t pending = 0;
  bool rounding = true;
  bool trailingSeparator = false;
  int16_t operation = kOpNone;
};

// One set of state serves the whole process: a switch changed by one caller stays in force for
// later operations of other callers until it is set back, which is why the setters return the old
// setting.
State gState;

// Marks an operation as current for as long as it runs.
class OpScope {
 public:
  // A scope opened while another operation is current gets marked_ = false, so its destructor
  // leaves the outer mark in place. Operations open it before their first check, because fail()
  // hands the handler whatever operation is current at that moment.
  explicit OpScope(int16_t op) : marked_(beginOperation(op)) {}
  ~OpScope() { endOperation(marked_); }
  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;

 private:
  bool marked_;
};

int16_t fail(int16_t code) {
  reportError(code);
  return code;
}

// Has to pass before places is used as an exponent: the field is a plain 16-bit word, so an
// unchecked value could ask pow10 for as much as 10^65535.
bool validPlaces(const DecimalNumber& d) { return d.places <= kMaxPlaces; }
bool negativeFlag(const DecimalNumber& d) { return (d.flags & kFlagNegative) != 0; }

// The result of an operation before it is handed out.
struct Candidate {
  DecimalNumber value;
  // While this is 0, value is the result. Otherwise value has no meaning and deliver() does not
  // look at it.
  int16_t error = 0;
};

// Two failures are equal when their codes match, whatever their values hold. Two results must
// agree in sign, places and mantissa, so 1.5 and 1.50 count as different.
bool sameValue(const Candidate& a, const Candidate& b) {
  if (a.error != b.error) return false;
  if (a.error != 0) return true;
  if (a.value.flags != b.value.flags || a.value.places != b.value.places) return false;
  for (int i = 0; i < 5; ++i) {
    if (a.value.mantissa[i] != b.value.mantissa[i]) return false;
  }
  return true;
}

// num / den rounded to `places` places, half up or cut.
Limbs scaledQuotient(const Limbs& num, const Limbs& den, int places, bool halfUp) {
  Limbs n = big::mul(num, big::pow10(static_cast<unsigned>(places)));
  Limbs q, r;
  big::divMod(n, den, q, r);
  if (halfUp && !big::isZero(r) && big::compare(big::shiftLeft(r, 1), den) >= 0) {
    q = big::addSmall(q, 1);
  }
  return q;
}

// num / 10^denPow rounded to `places` places.  Rounding half up looks only
// at the first digit dropped, so the division runs in small steps.
Limbs scaledPow10(const Limbs& num, unsigned denPow, int places, bool halfUp) {
  const unsigned p = static_cast<unsigned>(places);
  // Enough places are asked for to hold every digit, so the value is only padded with zeros and
  // nothing is rounded.
  if (p >= denPow) return big::mul(num, big::pow10(p - denPow));
  Limbs q = num;
  // One digit fewer than the total is dropped here, because the last one decides the rounding. For
  // 1.2350 (num 12350, denPow 4) at 2 places, drop is 1 and leaves 1235; the next division takes
  // off the 5 and leaves 123, which half up turns into 124.
  unsigned drop = denPow - p - 1;
  // Nine digits go at a time because 10^9 is the largest power of ten that fits the 32-bit divisor
  // of divSmall.
  while (drop >= 9) {
    big::divSmall(q, 1000000000u);
    drop -= 9;
  }
  static const uint32_t kSmall[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if (drop > 0) big::divSmall(q, kSmall[drop]);
  uint32_t first = big::divSmall(q, 10);
  if (halfUp && first >= 5) q = big::addSmall(q, 1);
  return q;
}

// Rounds an exact value into a decimal of `places` places; quotient(p)
// gives its magnitude rounded to p places.  Unless the places are fixed,
// places are given up while the mantissa cannot hold the value; each try
// rounds the exact value again.
template <typename Quotient>
Candidate fitWith(Quotient quotient, bool negative, int places, bool fixedPlaces) {
  // The callback must work from the exact value at each call. Rounding an already rounded quotient
  // again could push a digit up twice.
  Candidate c;
  for (int p = places; p >= 0;) {
    Limbs q = quotient(p);
    if (big::toMantissa(q, c.value.mantissa)) {
      c.value.places = static_cast<uint16_t>(p);
      // The sign is judged after rounding, so a value such as -0.4 at 0 places comes out as zero
      // with flags 0 and not as a negative zero.
      c.value.flags = (negative && !big::isZero(q)) ? kFlagNegative : 0;
      return c;
    }
    if (fixedPlaces) break;
    // Each place given up divides the value by 10, so at least
    // (excess bits) x log10(2) places must go; fewer would not fit either.
    int skip = static_cast<int>((big::bitLength(q) - 81) * 30103u / 100000u);
    p -= skip > 1 ? skip : 1;
  }
  c.error = kErrOverflow;
  return c;
}

// The exact value +-(num / den).
Candidate fit(const Limbs& num, const Limbs& den, bool negative, int places, bool halfUp,
              bool fixedPlaces) {
  return fitWith([&](int p) { return scaledQuotient(num, den, p, halfUp); }, negative, places,
                 fixedPlaces);
}

// The exact value +-(num / 10^denPow).
Candidate fitPow10(const Limbs& num, unsigned denPow, bool negative, int places, bool halfUp,
                   bool fixedPlaces) {
  return fitWith([&](int p) { return scaledPow10(num, denPow, p, halfUp); }, negative, places,
                 fixedPlaces);
}

// The single way out for computed results: out is written only on success and only after the
// operands have been read, so out may be the same object as an operand.
int16_t deliver(DecimalNumber* out, const Candidate& c) {
  if (c.error != 0) return fail(c.error);
  *out = c.value;
  return 0;
}

const Limbs& one() {
  static const Limbs kOne = big::fromU64(1);
  return kOne;
}

// The operands at common places: A = |a| x 10^(P - pa), B likewise.
void common(const DecimalNumber& a, const DecimalNumber& b, Limbs& A, Limbs& B, int& places) {
  places = a.places > b.places ? a.places : b.places;
  A = big::mul(big::fromMantissa(a.mantissa), big::pow10(static_cast<unsigned>(places - a.places)));
  B = big::mul(big::fromMantissa(b.mantissa), big::pow10(static_cast<unsigned>(places - b.places)));
}

int16_t addSigned(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b,
                  bool negateB, int16_t op) {
  OpScope scope(op);
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(a) || !validPlaces(b)) return fail(kErrPlaces);
  Limbs A, B;
  int places;
  common(a, b, A, B, places);
  bool na = negativeFlag(a);
  // Subtraction is addition with the sign of b turned round, so both operations share the code
  // below.
  bool nb = negativeFlag(b) != negateB;
  Limbs sum;
  bool negative;
  // Equal signs add the magnitudes. Otherwise the smaller is taken from the larger, as big::sub
  // requires, and the larger one's sign wins: 5 - 7 gives na false, nb true, sum 2 and the result
  // -2.
  if (na == nb) {
    sum = big::add(A, B);
    negative = na;
  } else if (big::compare(A, B) >= 0) {
    sum = big::sub(A, B);
    negative = na;
  } else {
    sum = big::sub(B, A);
    negative = nb;
  }
  // The sum is exact at these places, so the rounding switch matters only when places must be
  // given up to fit the mantissa.
  return deliver(out, fitPow10(sum, static_cast<unsigned>(places), negative, places,
                               gState.rounding, false));
}

int16_t divideExact(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b) {
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(a) || !validPlaces(b)) return fail(kErrPlaces);
  if (isZero(b)) return fail(kErrDivideByZero);
  // Crossing the places over turns the quotient into one of whole numbers: (|a| / 10^pa) / (|b| /
  // 10^pb) equals (|a| x 10^pb) / (|b| x 10^pa). For 1.5 / 0.25 that is 150 / 250 of the scaled
  // mantissas 15 x 100 and 25 x 10, that is 1500 / 250 = 6.
  Limbs num = big::mul(big::fromMantissa(a.mantissa), big::pow10(b.places));
  Limbs den = big::mul(big::fromMantissa(b.mantissa), big::pow10(a.places));
  return deliver(out, fit(num, den, negativeFlag(a) != negativeFlag(b), kWorkPlaces,
                          gState.rounding, false));
}

// ---- power ----

// A power in progress: the value M x 10^-s, M possibly cut short.
struct Scaled {
  Limbs m;
  // May become negative: shorten() lowers it by one for each digit dropped, and below zero it
  // stands for trailing zeros that M no longer carries.
  long s = 0;
  // Once set it is passed on through later products, since a product of a cut value is not exact
  // either.
  bool cut = false;
};

// -1, 0, 1 as M x 10^-s compares with 10^e.
int comparePow10(const Scaled& v, long e) {
  if (big::isZero(v.m)) return -1;
  // M x 10^-s against 10^e is the same question as M against 10^(e + s). For 12345 x 10^-2 and e =
  // 2, k is 4 and 12345 > 10000 gives 1. With k negative the right side is below 1 and any
  // non-zero M is larger.
  long k = e + v.s;
  if (k < 0) return 1;
  return big::compare(v.m, big::pow10(static_cast<unsigned>(k)));
}

// Keeps M under about 2^bits by dropping low decimal digits.
void shorten(Scaled& v, unsigned bits) {
  unsigned have = big::bitLength(v.m);
  if (have <= bits + 4) return;
  // 10^t <= 2^(have - bits): log10(2) ~ 0.30103.
  unsigned t = static_cast<unsigned>((static_cast<unsigned long>(have - bits) * 30103u) / 100000u);
  if (t == 0) return;
  // Dropping t digits divides M by 10^t, and lowering s by t makes up for it. With 1024 bits and a
  // limit of 512, t is 512 x 30103 / 100000 = 154.
  v.s -= static_cast<long>(t);
  static const uint32_t kSmall[10] = {1,      10,      100,      1000,      10000,
                                      100000, 1000000, 10000000, 100000000, 1000000000};
  while (t > 0) {
    unsigned step = t > 9 ? 9 : t;
    // Dropped digits that are all zero lose nothing, so M still counts as exact then.
    if (big::divSmall(v.m, kSmall[step]) != 0) v.cut = true;
    t -= step;
  }
}

Scaled multiplyScaled(const Scaled& x, const Scaled& y, unsigned bits) {
  Scaled r;
  r.m = big::mul(x.m, y.m);
  r.s = x.s + y.s;
  r.cut = x.cut || y.cut;
  shorten(r, bits);
  return r;
}

// The value M x 10^-s, or its reciprocal, rounded into a decimal.
Candidate fitScaled(const Limbs& m, long s, bool reciprocal, bool negative, int places) {
  // Here the denominator is a power of ten and the cheaper fitPow10 will do; a negative s or a
  // reciprocal needs a true fraction num / den.
  if (!reciprocal && s >= 0) {
    return fitPow10(m, static_cast<unsigned>(s), negative, places, gState.rounding, false);
  }
  Limbs num = m;
  Limbs den = one();
  if (s >= 0) {
    den = big::pow10(static_cast<unsigned>(s));
  } else {
    num = big::mul(m, big::pow10(static_cast<unsigned>(-s)));
  }
  // Swapping numerator and denominator forms 1 / value exactly, so the result is still rounded
  // only once. It needs a non-zero m; power() turns away a zero base before it gets here.
  if (reciprocal) std::swap(num, den);
  return fit(num, den, negative, places, gState.rounding, false);
}

// |a|^k worked to about `bits` bits, then rounded to `places`; for a
// reciprocal the result is 1 / |a|^k.  Stops early when the value is known
// to overflow or to round to zero.
Candidate powerTry(const DecimalNumber& a, unsigned k, bool reciprocal, bool negative, int places,
                   unsigned bits) {
  // |a| >= 1 is tested on whole numbers, as mantissa >= 10^places. It tells which way the powers
  // move: they grow from 1 when it holds and shrink when it does not.
  bool atLeastOne = big::compare(big::fromMantissa(a.mantissa), big::pow10(a.places)) >= 0;
  Scaled base{big::fromMantissa(a.mantissa), a.places, false};
  Scaled acc{one(), 0, false};
  Candidate zeroResult;
  zeroResult.value.places = static_cast<uint16_t>(places);
  Candidate overflow;
  overflow.error = kErrOverflow;
  // Square and multiply from the top bit down: acc is squared for each bit and multiplied by the
  // base where the bit is set. Leading zero bits only square 1. Bit 15 is needed because n =
  // -32768 gives k = 32768. For k = 5 (101) acc goes a, a^2, a^4, a^5.
  for (int bit = 15; bit >= 0; --bit) {
    acc = multiplyScaled(acc, acc, bits);
    if ((k >> bit) & 1u) acc = multiplyScaled(acc, base, bits);
    // Every partial power lies between 1 and |a|^k, so it bounds the result.
    if (!reciprocal) {
      // 10^25 is above 2^80, about 1.2 x 10^24, so such a value does not fit even with no places
      // left.
      if (atLeastOne && comparePow10(acc, 25) >= 0) return overflow;
      // Below 10^-(places + 2) the value is far under half a unit of the last place and rounds to
      // zero with rounding on or off.
      if (!atLeastOne && comparePow10(acc, -(places + 2)) < 0) return zeroResult;
    } else {
      // For a reciprocal the bounds turn over: a large power means a result near zero, and a tiny
      // power means one too large for the mantissa.
      if (atLeastOne && comparePow10(acc, places + 2) > 0) return zeroResult;
      if (!atLeastOne && comparePow10(acc, -25) < 0) return overflow;
    }
  }
  Candidate low = fitScaled(acc.m, acc.s, reciprocal, negative, places);
  // Nothing was dropped, so acc is the exact power and this one rounding settles the result.
  if (!acc.cut) return low;
  // The cut value lies below the true one by less than 2^-(bits - 7) of it.
  Limbs upper = big::addSmall(big::add(acc.m, big::shiftRight(acc.m, bits - 7)), 1);
  Candidate high = fitScaled(upper, acc.s, reciprocal, negative, places);
  if (sameValue(low, high)) return low;
  Candidate undecided;
  undecided.error = 1;  // not an error code: asks for more bits
  return undecided;
}

}  // namespace

// ---- library state ----

ErrorHandler setErrorHandler(ErrorHandler handler) {
  ErrorHandler old = gState.handler;
  gState.handler = handler;
  return old;
}

void reportError(int16_t code) {
  // A later error does not replace the pending one, but the handler below is still called for it.
  if (gState.pending == 0) gState.pending = code;
  if (gState.handler != nullptr) gState.handler(code, gState.operation);
}

int16_t pendingError() { return gState.pending; }

int16_t takeError() {
  int16_t code = gState.pending;
  gState.pending = 0;
  return code;
}

void clearError() { gState.pending = 0; }

bool setRounding(bool on) {
  bool old = gState.rounding;
  gState.rounding = on;
  return old;
}

bool rounding() { return gState.rounding; }

bool setTrailingSeparator(bool on) {
  bool old = gState.trailingSeparator;
  gState.trailingSeparator = on;
  return old;
}

bool trailingSeparator() { return gState.trailingSeparator; }

bool beginOperation(int16_t op) {
  // The outermost operation wins, so an operation that calls others is the one named to the
  // handler. The caller must pass the returned flag to endOperation.
  if (gState.operation != kOpNone) return false;
  gState.operation = op;
  return true;
}

void endOperation(bool marked) {
  if (marked) gState.operation = kOpNone;
}

int16_t currentOperation() { return gState.operation; }

void resetState() { gState = State{}; }

// ---- values ----

DecimalNumber zero() { return DecimalNumber{}; }

DecimalNumber fromLong(int32_t v) {
  DecimalNumber d;
  // Negating in unsigned arithmetic also works for the lowest value: -2147483648 gives the
  // magnitude 0x80000000, which a signed negation could not represent.
  uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  d.flags = v < 0 ? kFlagNegative : 0;
  d.mantissa[0] = static_cast<uint16_t>(mag);
  d.mantissa[1] = static_cast<uint16_t>(mag >> 16);
  return d;
}

DecimalNumber fromByte(uint8_t v) {
  DecimalNumber d;
  d.mantissa[0] = v;
  return d;
}

bool isZero(const DecimalNumber& d) { return mantissaIsZero(d.mantissa); }

bool isNegative(const DecimalNumber& d) { return negativeFlag(d) && !isZero(d); }

namespace {

// The integer part of |d|, or false when it needs more than 32 bits.
bool integerPart(const DecimalNumber& d, uint64_t* mag) {
  // Integer division by 10^places cuts the fraction: for 12.75 it is 1275 / 100, so q is 12. The
  // caller must have checked the places.
  Limbs q, r;
  big::divMod(big::fromMantissa(d.mantissa), big::pow10(d.places), q, r);
  if (big::bitLength(q) > 32) return false;
  *mag = q.empty() ? 0 : q[0];
  return true;
}

bool inLongRange(bool negative, uint64_t mag) {
  // The negative side reaches one further, so 2147483648 is accepted with a minus sign and refused
  // without one.
  return negative ? mag <= 0x80000000ull : mag <= 0x7FFFFFFFull;
}

}  // namespace

bool fitsLong(const DecimalNumber& d) {
  // Stricter than toLong: 7.0 is refused for its one place although its value is whole.
  if (d.places != 0) return false;
  uint64_t mag;
  return integerPart(d, &mag) && inLongRange(isNegative(d), mag);
}

int16_t toLong(const DecimalNumber& d, int32_t* out) {
  OpScope scope(kOpToLong);
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(d)) return fail(kErrPlaces);
  uint64_t mag;
  if (!integerPart(d, &mag) || !inLongRange(isNegative(d), mag)) return fail(kErrLongOverflow);
  // The sign is applied in 64 bits, because 2147483648 has to exist as a positive number before it
  // is negated.
  int64_t v = isNegative(d) ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  *out = static_cast<int32_t>(v);
  return 0;
}

int compare(const DecimalNumber& a, const DecimalNumber& b) {
  OpScope scope(kOpCompare);
  if (!validPlaces(a) || !validPlaces(b)) {
    reportError(kErrPlaces);
    return 0;
  }
  // isNegative ignores the sign of a zero, so a zero with its negative flag set compares equal to
  // a plain one.
  bool na = isNegative(a);
  bool nb = isNegative(b);
  if (na != nb) return na ? -1 : 1;
  Limbs A, B;
  int places;
  common(a, b, A, B, places);
  int c = big::compare(A, B);
  // With both operands negative the larger magnitude is the smaller number, so the order is turned
  // round.
  return na ? -c : c;
}

// ---- arithmetic ----

int16_t add(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b) {
  return addSigned(out, a, b, false, kOpAdd);
}

int16_t subtract(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b) {
  return addSigned(out, a, b, true, kOpSubtract);
}

int16_t multiply(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b) {
  OpScope scope(kOpMultiply);
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(a) || !validPlaces(b)) return fail(kErrPlaces);
  Limbs num = big::mul(big::fromMantissa(a.mantissa), big::fromMantissa(b.mantissa));
  // The product is exact at the sum of the places, which can be 56. Beyond 28 the extra digits are
  // rounded away in one step from the full product.
  int exact = a.places + b.places;
  int places = exact > kMaxPlaces ? kMaxPlaces : exact;
  return deliver(out, fitPow10(num, static_cast<unsigned>(exact),
                               negativeFlag(a) != negativeFlag(b), places, gState.rounding, false));
}

int16_t divide(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b) {
  OpScope scope(kOpDivide);
  return divideExact(out, a, b);
}

int16_t divideLong(DecimalNumber* out, const DecimalNumber& a, int32_t b) {
  OpScope scope(kOpDivideLong);
  // b becomes a decimal with no places, so b = 0 reaches the zero check in divideExact and reports
  // kErrDivideByZero under kOpDivideLong.
  return divideExact(out, a, fromLong(b));
}

int16_t remainder(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b) {
  OpScope scope(kOpRemainder);
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(a) || !validPlaces(b)) return fail(kErrPlaces);
  if (isZero(b)) return fail(kErrDivideByZero);
  Limbs A, B;
  int places;
  common(a, b, A, B, places);
  Limbs q, r;
  // Only the remainder is used. For 7.5 and -2 the common places are 1, A is 75 and B is 20, so r
  // is 15 and the result is 1.5 with the sign of a.
  big::divMod(A, B, q, r);
  // |r| <= |a| and |r| < |b|, so it always fits at these places.
  return deliver(out, fitPow10(r, static_cast<unsigned>(places), negativeFlag(a), places, false,
                               true));
}

int16_t power(DecimalNumber* out, const DecimalNumber& a, int16_t n) {
  OpScope scope(kOpPower);
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(a)) return fail(kErrPlaces);
  // Comes before the zero test, so 0^0 is 1 as well.
  if (n == 0) return deliver(out, fit(one(), one(), false, 0, false, true));
  // Widened to int before negating, because -32768 has no positive counterpart in 16 bits.
  unsigned k = n < 0 ? static_cast<unsigned>(-static_cast<int>(n)) : static_cast<unsigned>(n);
  bool negative = negativeFlag(a) && (k & 1u) != 0;
  if (isZero(a)) {
    if (n < 0) return fail(kErrDivideByZero);
    // A zero base skips powerTry but still gets the places that a non-zero base would have; its
    // flags stay 0 even when a carries a negative flag.
    unsigned exact = static_cast<unsigned>(a.places) * k;
    Candidate c;
    c.value.places = static_cast<uint16_t>(exact > kMaxPlaces ? kMaxPlaces : exact);
    return deliver(out, c);
  }
  int places = kWorkPlaces;
  if (n > 0) {
    unsigned long exact = static_cast<unsigned long>(a.places) * k;
    places = exact > kMaxPlaces ? kMaxPlaces : static_cast<int>(exact);
  }
  Candidate c;
  // Most of the cost is in the width, so each try doubles it only when the one before could not
  // decide. An overflow counts as decided and is delivered at once.
  for (unsigned bits = 512; bits <= 4096; bits *= 2) {
    c = powerTry(a, k, n < 0, negative, places, bits);
    if (c.error != 1) return deliver(out, c);
  }
  // Undecided even at the widest try: take the lower bound.
  c = powerTry(a, k, n < 0, negative, places, 8192);
  if (c.error == 1) c.error = kErrOverflow;
  return deliver(out, c);
}

namespace {

int16_t toPlaces(DecimalNumber* out, const DecimalNumber& a, int places, int maxPlaces,
                 bool halfUp) {
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(a) || places < 0 || places > maxPlaces) return fail(kErrPlaces);
  // The places are fixed, so a value that no longer fits fails with kErrOverflow instead of losing
  // places: 2^80 - 1 rescaled to 1 place would need a mantissa ten times as large.
  return deliver(out, fitPow10(big::fromMantissa(a.mantissa), a.places, negativeFlag(a), places,
                               halfUp, true));
}

}  // namespace

int16_t round(DecimalNumber* out, const DecimalNumber& a, int places) {
  OpScope scope(kOpRound);
  return toPlaces(out, a, places, kWorkPlaces, true);
}

int16_t truncate(DecimalNumber* out, const DecimalNumber& a, int places) {
  OpScope scope(kOpTruncate);
  return toPlaces(out, a, places, kWorkPlaces, false);
}

int16_t rescale(DecimalNumber* out, const DecimalNumber& a, int places) {
  OpScope scope(kOpRescale);
  return toPlaces(out, a, places, kMaxPlaces, gState.rounding);
}

int16_t absolute(DecimalNumber* out, const DecimalNumber& a) {
  OpScope scope(kOpAbs);
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(a)) return fail(kErrPlaces);
  *out = a;
  out->flags = 0;
  return 0;
}

int16_t negate(DecimalNumber* out, const DecimalNumber& a) {
  OpScope scope(kOpNegate);
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(a)) return fail(kErrPlaces);
  *out = a;
  // Turns the sign round, except that zero gets flags 0 whichever flag it came with.
  out->flags = (!negativeFlag(a) && !isZero(a)) ? kFlagNegative : 0;
  return 0;
}

int16_t stripZeros(DecimalNumber* out, const DecimalNumber& a) {
  OpScope scope(kOpStripZeros);
  if (out == nullptr) return fail(kErrNoText);
  if (!validPlaces(a)) return fail(kErrPlaces);
  // Works on a copy, so 1.500 becomes 1.5 without out being touched on the way. Only fraction
  // digits go: 100 with no places stays 100, and 0.00 runs down to 0 places.
  DecimalNumber d = a;
  while (d.places > 0) {
    uint16_t m[5];
    for (int i = 0; i < 5; ++i) m[i] = d.mantissa[i];
    // The division happens in m because a non-zero remainder means the digit must stay, and d
    // still holds the undivided mantissa then.
    if (mantissaDivide(m, 10) != 0) break;
    for (int i = 0; i < 5; ++i) d.mantissa[i] = m[i];
    --d.places;
  }
  if (isZero(d)) d.flags = 0;
  *out = d;
  return 0;
}

// ---- mantissa steps ----

uint16_t mantissaDivide(uint16_t mant[5], uint16_t d) {
  if (d == 0) return 0;
  uint32_t rem = 0;
  for (int i = 4; i >= 0; --i) {
    // Long division from the most significant word down. rem is below d, so cur / d is below 65536
    // and fits the word it is written to.
    uint32_t cur = (rem << 16) | mant[i];
    mant[i] = static_cast<uint16_t>(cur / d);
    rem = cur % d;
  }
  return static_cast<uint16_t>(rem);
}

bool mantissaMulAdd(uint16_t mant[5], uint16_t m, uint16_t add) {
  uint16_t r[5];
  uint32_t carry = add;
  for (int i = 0; i < 5; ++i) {
    // Cannot overflow: with every input at its largest, 65535 x 65535 + 65535 is 0xFFFF0000, and
    // the carry passed on again fits 16 bits.
    uint32_t t = static_cast<uint32_t>(mant[i]) * m + carry;
    r[i] = static_cast<uint16_t>(t);
    carry = t >> 16;
  }
  // A carry left after the fifth word means more than 80 bits. The result was gathered in r, so
  // mant is still unchanged here.
  if (carry != 0) return false;
  for (int i = 0; i < 5; ++i) mant[i] = r[i];
  return true;
}

bool mantissaIsZero(const uint16_t mant[5]) {
  for (int i = 0; i < 5; ++i) {
    if (mant[i] != 0) return false;
  }
  return true;
}

// ---- stored form ----

namespace {

// Bytes are placed by shifting, so the stored order does not depend on the byte order of the
// machine.
void putU16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t getU16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | (static_cast<uint16_t>(at[1]) << 8));
}

}  // namespace

void toBytes(const DecimalNumber& d, uint8_t out[kStoredSize]) {
  putU16(out, d.flags);
  putU16(out + 2, d.places);
  for (int i = 0; i < 5; ++i) putU16(out + 4 + 2 * i, d.mantissa[i]);
}

// Takes the words as they are, without checking them. Places above 28 are kept here and make the
// arithmetic operations report kErrPlaces later.
DecimalNumber fromBytes(const uint8_t in[kStoredSize]) {
  DecimalNumber d;
  d.flags = getU16(in);
  d.places = getU16(in + 2);
  for (int i = 0; i < 5; ++i) d.mantissa[i] = getU16(in + 4 + 2 * i);
  return d;
}

}  // namespace decimal
