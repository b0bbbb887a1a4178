// Decimal arithmetic layer: exact decimal numbers of 14 bytes.
//
// A DecimalNumber is a sign, a count of decimal places and an unsigned
// 80-bit mantissa; its value is mantissa / 10^places.  The stored form (typed
// values, rule programs, streams, network envelopes) is 14 bytes:
//
//   offset  size  field
//   0       2     flags     bit 0 = negative; other bits 0
//   2       2     places    0..28
//   4       10    mantissa  five u16 words, least significant word first
//
// every word little-endian.  Zero has an all-zero mantissa; a zero result is
// always given with flags 0.
//
// Every operation works out its exact result and rounds it once into the
// result's places: half up on the magnitude while the rounding switch is on
// (the default), cut toward zero while it is off.  When the mantissa does
// not hold the result at those places, places are given up (again rounding
// the exact value) until it does; with no places left the result overflows.
//
// Failures go to the error handler as (error code, current operation) and
// are kept: the first error since the last clear stays until it is taken.
// A failed operation leaves its result untouched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace decimal {

inline constexpr int kMaxPlaces = 28;
inline constexpr size_t kStoredSize = 14;
inline constexpr uint16_t kFlagNegative = 0x0001;
// Places that rounding, cutting and quotients work to.
inline constexpr int kWorkPlaces = 18;

struct DecimalNumber {
  uint16_t flags = 0;
  uint16_t places = 0;
  uint16_t mantissa[5] = {0, 0, 0, 0, 0};
};

// Error codes handed to the error handler.
inline constexpr int16_t kErrNoNumber = -301;       // no number given
inline constexpr int16_t kErrNoText = -302;         // no text or no output
inline constexpr int16_t kErrPlaces = -303;         // places outside the allowed range
inline constexpr int16_t kErrOverflow = -304;       // the result does not fit a decimal
inline constexpr int16_t kErrOutputShort = -305;    // the output cannot hold the text
inline constexpr int16_t kErrBadChar = -306;        // not a digit or separator, or a second separator
inline constexpr int16_t kErrNoFit = -307;          // text value does not fit
inline constexpr int16_t kErrDigitsDropped = -308;  // digits were dropped; the result stands
inline constexpr int16_t kErrDivideByZero = -309;   // division by zero (also zero to a negative power)
inline constexpr int16_t kErrLongOverflow = -311;   // the value does not fit the integer asked for
// -310 and -315 belong to operations this layer does not have; they are
// never raised.

// Operation codes that the error handler receives.
inline constexpr int16_t kOpNone = 0;
inline constexpr int16_t kOpAdd = 1;
inline constexpr int16_t kOpSubtract = 2;
inline constexpr int16_t kOpMultiply = 3;
inline constexpr int16_t kOpDivide = 4;
inline constexpr int16_t kOpDivideLong = 5;
inline constexpr int16_t kOpRemainder = 6;
inline constexpr int16_t kOpPower = 7;
inline constexpr int16_t kOpRound = 8;
inline constexpr int16_t kOpTruncate = 9;
inline constexpr int16_t kOpToLong = 10;
inline constexpr int16_t kOpCompare = 11;
inline constexpr int16_t kOpAbs = 12;
inline constexpr int16_t kOpNegate = 13;
inline constexpr int16_t kOpTextIn = 14;
inline constexpr int16_t kOpStripZeros = 16;
inline constexpr int16_t kOpRescale = 17;
inline constexpr int16_t kOpTextOut = 115;

// ---- library state -------------------------------------------------------

using ErrorHandler = void (*)(int16_t code, int16_t operation);

// Installs the handler (null: errors are only kept) and returns the old one.
ErrorHandler setErrorHandler(ErrorHandler handler);
// Keeps the error when none is pending, then calls the handler.
void reportError(int16_t code);
// The pending first error (0 = none); take also clears it.
int16_t pendingError();
int16_t takeError();
void clearError();

// Rounding switch: on = half up, off = cut.  Both return the old setting.
bool setRounding(bool on);
bool rounding();
// Trailing-separator switch for text output of whole numbers (off by default).
bool setTrailingSeparator(bool on);
bool trailingSeparator();

// The current operation: begin marks op unless another operation already is
// current and returns whether it did; end clears the mark when begin set it.
bool beginOperation(int16_t op);
void endOperation(bool marked);
int16_t currentOperation();

// Puts every switch, the handler, the pending error and the mark back to
// their start values.  For tests.
void resetState();

// ---- values ----------------------------------------------------------------

DecimalNumber zero();
DecimalNumber fromLong(int32_t v);
DecimalNumber fromByte(uint8_t v);
bool isZero(const DecimalNumber& d);
// Negative and not zero.
bool isNegative(const DecimalNumber& d);
// True when d has no places and its value lies in the signed 32-bit range.
bool fitsLong(const DecimalNumber& d);
// The integer part (cut toward zero); kErrLongOverflow when it does not fit.
int16_t toLong(const DecimalNumber& d, int32_t* out);
// -1, 0 or 1 by value (places do not matter); an operand with more than 28
// places reports kErrPlaces and the result is 0.
int compare(const DecimalNumber& a, const DecimalNumber& b);

// ---- arithmetic (0 or the error code, which was also reported) -------------

// Places of the result: the larger of the operands'.
int16_t add(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b);
int16_t subtract(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b);
// Places: the sum of the operands', at most 28.
int16_t multiply(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b);
// Quotients carry kWorkPlaces places (fewer when the mantissa cannot hold them).
int16_t divide(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b);
int16_t divideLong(DecimalNumber* out, const DecimalNumber& a, int32_t b);
// a - q * b with q the quotient cut to a whole number: the sign of a,
// the larger of the operands' places.  Always exact.
int16_t remainder(DecimalNumber* out, const DecimalNumber& a, const DecimalNumber& b);
// a to a whole power.  n >= 0: places n x a's places, at most 28;
// n < 0: 1 / a^-n with kWorkPlaces places.  a^0 is 1.
int16_t power(DecimalNumber* out, const DecimalNumber& a, int16_t n);
// Exactly `places` places (0..kWorkPlaces, else kErrPlaces): more places add
// zeros, fewer round half up (round) or cut toward zero (truncate),
// whatever the rounding switch says.
int16_t round(DecimalNumber* out, const DecimalNumber& a, int places);
int16_t truncate(DecimalNumber* out, const DecimalNumber& a, int places);
// Exactly `places` places (0..28) by the rounding switch.
int16_t rescale(DecimalNumber* out, const DecimalNumber& a, int places);
int16_t absolute(DecimalNumber* out, const DecimalNumber& a);
int16_t negate(DecimalNumber* out, const DecimalNumber& a);
// Lowers the places while the last fraction digit is 0.
int16_t stripZeros(DecimalNumber* out, const DecimalNumber& a);

// ---- mantissa steps for text conversion -------------------------------------

// Divides the mantissa by d (1..65535) in place and returns the remainder.
uint16_t mantissaDivide(uint16_t mant[5], uint16_t d);
// mant = mant x m + add; false (mant unchanged) when the result needs more
// than 80 bits.
bool mantissaMulAdd(uint16_t mant[5], uint16_t m, uint16_t add);
bool mantissaIsZero(const uint16_t mant[5]);

// ---- stored form -------------------------------------------------------------

// The 14 stored bytes, field by field, little-endian.
void toBytes(const DecimalNumber& d, uint8_t out[kStoredSize]);
DecimalNumber fromBytes(const uint8_t in[kStoredSize]);

}  // namespace decimal
