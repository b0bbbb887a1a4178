// Unsigned integers of any length for the decimal layer's exact arithmetic.
//
// Every decimal operation is worked out exactly on these numbers and only
// the final result is rounded into the 80-bit mantissa, so no operation
// rounds twice.  Limbs are 32 bits, least significant first, with no
// leading zero limbs (zero is the empty vector).
#pragma once

#include <cstdint>
#include <vector>

namespace decimal::big {

using Limbs = std::vector<uint32_t>;

Limbs fromU64(uint64_t v);
Limbs fromMantissa(const uint16_t mant[5]);
// False when v needs more than 80 bits; mant is then left alone.
bool toMantissa(const Limbs& v, uint16_t mant[5]);

bool isZero(const Limbs& v);
unsigned bitLength(const Limbs& v);
int compare(const Limbs& a, const Limbs& b);

Limbs add(const Limbs& a, const Limbs& b);
// a - b; the caller guarantees a >= b.
Limbs sub(const Limbs& a, const Limbs& b);
Limbs mul(const Limbs& a, const Limbs& b);
Limbs mulSmall(const Limbs& a, uint32_t m);
Limbs addSmall(const Limbs& a, uint32_t m);
// Quotient in place, remainder returned.
uint32_t divSmall(Limbs& a, uint32_t d);
// q = a / b, r = a % b; b must not be zero.
void divMod(const Limbs& a, const Limbs& b, Limbs& q, Limbs& r);
Limbs pow10(unsigned k);
Limbs shiftLeft(const Limbs& a, unsigned bits);
Limbs shiftRight(const Limbs& a, unsigned bits);

}  // namespace decimal::big
