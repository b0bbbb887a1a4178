// Decimal numbers as locale text and as stream fields (see dec.h).
#include "dec.h"

#include <cstring>

namespace {

constexpr StatusCode kShortWrite = 28;
constexpr StatusCode kShortRead = 139;
// Text input keeps the mantissa below 2^63: a digit is taken only while
// mantissa word 3 is at most this.
constexpr uint16_t kInputWord3Limit = 3275;
constexpr int kInputMaxFraction = 18;

char defaultSeparator() { return '.'; }

// A null stream counts two bytes per field, so decXfer reports 14 for its seven words even before
// a transfer is set.
StatusCode defaultXfer16(uint16_t* stream, uint16_t*, int16_t direction, uint16_t* count) {
  if (stream == nullptr) {
    if (count != nullptr) *count = 2;
    return kStatusOk;
  }
  if (count != nullptr) *count = 0;
  return direction == 1 ? kShortWrite : kShortRead;
}

DecSeparatorFn gSeparator = defaultSeparator;
DecXfer16Fn gXfer16 = defaultXfer16;

// Keeps what beginOperation returned for endOperation. As the destructor runs on every return
// path, reportError is still called inside the operation. A copy would end the operation twice, so
// copying is deleted.
class OpScope {
 public:
  explicit OpScope(int16_t op) : marked_(decimal::beginOperation(op)) {}
  ~OpScope() { decimal::endOperation(marked_); }
  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;

 private:
  bool marked_;
};

void putNull(char* out, size_t size) {
  static const char kNull[] = "(null)";
  // The text with its NUL needs 7 bytes; a buffer of 1 to 6 gets an empty string instead.
  if (size >= sizeof kNull) {
    std::memcpy(out, kNull, sizeof kNull);
  } else if (size > 0) {
    out[0] = '\0';
  }
}

}  // namespace

char* decToText(char* out, size_t size, const DecimalNumber* number) {
  OpScope scope(decimal::kOpTextOut);
  if (out == nullptr || size == 0) {
    decimal::reportError(decimal::kErrNoText);
    return nullptr;
  }
  if (number == nullptr) {
    putNull(out, size);
    decimal::reportError(decimal::kErrNoNumber);
    return nullptr;
  }
  // The bound also keeps the arrays below large enough: an 80-bit mantissa has at most 25 digits,
  // and zero padding brings the count to at most 29.
  if (number->places > decimal::kMaxPlaces) {
    putNull(out, size);
    decimal::reportError(decimal::kErrPlaces);
    return nullptr;
  }
  const char separator = gSeparator();
  // Digits, least significant first.
  char digits[kDecTextMax];
  size_t count = 0;
  uint16_t mant[5];
  for (int i = 0; i < 5; ++i) mant[i] = number->mantissa[i];
  // Taken before the loop, because the divisions use up mant.
  const bool zero = decimal::mantissaIsZero(mant);
  while (!decimal::mantissaIsZero(mant)) {
    digits[count++] = static_cast<char>('0' + decimal::mantissaDivide(mant, 10));
  }
  while (count < static_cast<size_t>(number->places) + 1) digits[count++] = '0';

  char text[kDecTextMax + 2];
  size_t len = 0;
  // A zero with the negative flag, which decFromText makes from "-0.0", is written without its
  // sign.
  if ((number->flags & decimal::kFlagNegative) != 0 && !zero) text[len++] = '-';
  // Runs from the most significant digit down; the separator follows the digit at index places.
  // Mantissa 5 with 2 places was padded to three digits and comes out as 0.05.
  for (size_t i = count; i-- > 0;) {
    text[len++] = digits[i];
    if (i == number->places && i != 0) text[len++] = separator;
  }
  if (number->places == 0 && decimal::trailingSeparator()) text[len++] = separator;
  if (len + 1 > size) {
    out[0] = '\0';
    decimal::reportError(decimal::kErrOutputShort);
    return nullptr;
  }
  std::memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

DecimalNumber* decFromText(const char* text, DecimalNumber* out) {
  OpScope scope(decimal::kOpTextIn);
  if (text == nullptr) {
    decimal::reportError(decimal::kErrNoText);
    return nullptr;
  }
  if (out == nullptr) {
    decimal::reportError(decimal::kErrNoNumber);
    return nullptr;
  }
  const char separator = gSeparator();
  const char* p = text;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    decimal::reportError(decimal::kErrNoText);
    return nullptr;
  }
  bool negative = false;
  // A run of signs is accepted, and a single minus in it makes the number negative.
  while (*p == '+' || *p == '-') {
    if (*p == '-') negative = true;
    ++p;
  }
  while (*p == '0') ++p;
  // Checks the characters before any is converted. A second separator passes here and is caught in
  // the fraction loop.
  for (const char* q = p; *q != '\0'; ++q) {
    if ((*q < '0' || *q > '9') && *q != separator) {
      decimal::reportError(decimal::kErrBadChar);
      return nullptr;
    }
  }
  DecimalNumber d;
  if (*p == '\0') {
    *out = d;
    return out;
  }
  for (; *p != '\0' && *p != separator; ++p) {
    // With 3275 in word 3 the mantissa is below 3276 * 2^48, so ten times it plus a digit stays
    // below 2^63, which is 32768 * 2^48. From 3276 on the product could pass that.
    if (d.mantissa[3] > kInputWord3Limit || d.mantissa[4] != 0 ||
        !decimal::mantissaMulAdd(d.mantissa, 10, static_cast<uint16_t>(*p - '0'))) {
      decimal::reportError(decimal::kErrNoFit);
      return nullptr;
    }
  }
  bool dropped = false;
  if (*p == separator) {
    ++p;
    int taken = 0;
    bool roundedIn = false;
    for (; *p != '\0'; ++p) {
      if (*p == separator) {
        decimal::reportError(decimal::kErrBadChar);
        return nullptr;
      }
      const uint16_t digit = static_cast<uint16_t>(*p - '0');
      // Once a digit is dropped no later one is taken, so the kept digits stay consecutive. Fewer
      // than 18 may fit: 922337203685477579.5 already has 3276 in word 3, so its 5 is dropped and,
      // with rounding on, the result is 922337203685477580 with 0 places.
      if (!dropped && taken < kInputMaxFraction && d.mantissa[3] <= kInputWord3Limit &&
          decimal::mantissaMulAdd(d.mantissa, 10, digit)) {
        ++taken;
        continue;
      }
      // Only the first dropped digit decides the rounding; later ones are just checked for a
      // second separator.
      if (!roundedIn) {
        roundedIn = true;
        if (decimal::rounding() && digit >= 5) decimal::mantissaMulAdd(d.mantissa, 1, 1);
      }
      dropped = true;
    }
    d.places = static_cast<uint16_t>(taken);
  }
  if (negative) d.flags = decimal::kFlagNegative;
  *out = d;
  if (dropped) decimal::reportError(decimal::kErrDigitsDropped);
  return out;
}

StatusCode decXfer(uint16_t* stream, DecimalNumber* number, int16_t direction, uint16_t* count) {
  if (count != nullptr) *count = 0;
  if (number == nullptr) {
    decimal::reportError(decimal::kErrNoNumber);
    return direction == 1 ? kShortWrite : kShortRead;
  }
  // Fields pass through this copy, so a read that fails midway leaves number as it was.
  uint16_t words[7];
  if (direction == 1) {
    words[0] = number->flags;
    words[1] = number->places;
    for (int i = 0; i < 5; ++i) words[2 + i] = number->mantissa[i];
  } else {
    for (uint16_t& w : words) w = 0;
  }
  uint16_t total = 0;
  for (uint16_t& w : words) {
    uint16_t moved = 0;
    StatusCode st = gXfer16(stream, &w, direction, &moved);
    total = static_cast<uint16_t>(total + moved);
    if (st != kStatusOk) {
      if (count != nullptr) *count = total;
      return st;
    }
  }
  // With a null stream nothing was read, and storing the zeroed words would wipe the number.
  if (direction != 1 && stream != nullptr) {
    number->flags = words[0];
    number->places = words[1];
    for (int i = 0; i < 5; ++i) number->mantissa[i] = words[2 + i];
  }
  if (count != nullptr) *count = total;
  return kStatusOk;
}

void decSwapHook(void*, int16_t) {}

DecSeparatorFn decSetSeparatorSource(DecSeparatorFn fn) {
  DecSeparatorFn old = gSeparator;
  gSeparator = fn != nullptr ? fn : defaultSeparator;
  return old;
}

DecXfer16Fn decSetStreamXfer(DecXfer16Fn fn) {
  DecXfer16Fn old = gXfer16;
  gXfer16 = fn != nullptr ? fn : defaultXfer16;
  return old;
}
