// Unsigned integers of any length (see decbig.h).
#include "decbig.h"

#include <algorithm>

namespace decimal::big {

namespace {

// Arithmetic on unsigned integers held as 32-bit limbs, lowest first. Results drop their zero top
// limbs through this helper, so zero is the empty vector and each value has one form. Comparison,
// bit length and the zero test rely on that form and give wrong answers for untrimmed input.
// Carries and borrows pass through 64-bit intermediates. Conversions to and from five 16-bit
// mantissa words, and powers of ten, build on the same routines.
void trim(Limbs& v) {
  while (!v.empty() && v.back() == 0) v.pop_back();
}

}  // namespace

Limbs fromU64(uint64_t v) {
  Limbs r;
  while (v != 0) {
    r.push_back(static_cast<uint32_t>(v));
    v >>= 32;
  }
  return r;
}

// Word 0 is the lowest. Two words share a limb, so word 3 goes to the upper half of limb 1 and
// word 4 to the lower half of limb 2.
Limbs fromMantissa(const uint16_t mant[5]) {
  Limbs r(3, 0);
  for (int i = 0; i < 5; ++i) {
    r[static_cast<size_t>(i / 2)] |= static_cast<uint32_t>(mant[i]) << (16 * (i % 2));
  }
  trim(r);
  return r;
}

// A value over 80 bits is refused before mant is touched; shorter values are filled up with zero
// words.
bool toMantissa(const Limbs& v, uint16_t mant[5]) {
  if (bitLength(v) > 80) return false;
  for (int i = 0; i < 5; ++i) {
    size_t limb = static_cast<size_t>(i / 2);
    uint32_t word = limb < v.size() ? v[limb] : 0;
    mant[i] = static_cast<uint16_t>(word >> (16 * (i % 2)));
  }
  return true;
}

bool isZero(const Limbs& v) { return v.empty(); }

unsigned bitLength(const Limbs& v) {
  if (v.empty()) return 0;
  unsigned bits = static_cast<unsigned>(v.size() - 1) * 32;
  uint32_t top = v.back();
  while (top != 0) {
    ++bits;
    top >>= 1;
  }
  return bits;
}

int compare(const Limbs& a, const Limbs& b) {
  // With no zero top limbs, more limbs means a larger value.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Limbs add(const Limbs& a, const Limbs& b) {
  const Limbs& lo = a.size() < b.size() ? a : b;
  const Limbs& hi = a.size() < b.size() ? b : a;
  Limbs r(hi.size() + 1, 0);
  uint64_t carry = 0;
  for (size_t i = 0; i < hi.size(); ++i) {
    uint64_t s = carry + hi[i] + (i < lo.size() ? lo[i] : 0);
    r[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  r[hi.size()] = static_cast<uint32_t>(carry);
  trim(r);
  return r;
}

// Requires a >= b: the result has only a's limbs and a borrow out of the top is dropped. For 2^32
// - 1, limb 0 gives -1, becomes 0xFFFFFFFF and borrows the 1 from limb 1, which is then trimmed.
Limbs sub(const Limbs& a, const Limbs& b) {
  Limbs r(a.size(), 0);
  int64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int64_t d = static_cast<int64_t>(a[i]) - borrow - (i < b.size() ? b[i] : 0);
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += (int64_t{1} << 32);
    r[i] = static_cast<uint32_t>(d);
  }
  trim(r);
  return r;
}

Limbs mul(const Limbs& a, const Limbs& b) {
  if (a.empty() || b.empty()) return {};
  Limbs r(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      // Cannot overflow: the largest product plus two full limbs is exactly 2^64 - 1.
      uint64_t t = static_cast<uint64_t>(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    size_t k = i + b.size();
    // The partial product always fits in r, so the carry dies out before k passes the end.
    while (carry != 0) {
      uint64_t t = static_cast<uint64_t>(r[k]) + carry;
      r[k] = static_cast<uint32_t>(t);
      carry = t >> 32;
      ++k;
    }
  }
  trim(r);
  return r;
}

Limbs mulSmall(const Limbs& a, uint32_t m) {
  Limbs r(a.size() + 1, 0);
  uint64_t carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t t = static_cast<uint64_t>(a[i]) * m + carry;
    r[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  r[a.size()] = static_cast<uint32_t>(carry);
  trim(r);
  return r;
}

Limbs addSmall(const Limbs& a, uint32_t m) { return add(a, fromU64(m)); }

// Divides a in place and returns the remainder; d must not be zero. As rem stays below d, each
// quotient digit fits 32 bits. For 2^32 / 10 the top limb leaves 1, then the low limb gives
// 429496729 with remainder 6.
uint32_t divSmall(Limbs& a, uint32_t d) {
  uint64_t rem = 0;
  for (size_t i = a.size(); i-- > 0;) {
    uint64_t cur = (rem << 32) | a[i];
    a[i] = static_cast<uint32_t>(cur / d);
    rem = cur % d;
  }
  trim(a);
  return static_cast<uint32_t>(rem);
}

// A shift by 33 moves one whole limb and one bit; the extra top limb takes the bits pushed out.
Limbs shiftLeft(const Limbs& a, unsigned bits) {
  if (a.empty()) return {};
  size_t words = bits / 32;
  unsigned rest = bits % 32;
  Limbs r(a.size() + words + 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t v = static_cast<uint64_t>(a[i]) << rest;
    r[i + words] |= static_cast<uint32_t>(v);
    r[i + words + 1] |= static_cast<uint32_t>(v >> 32);
  }
  trim(r);
  return r;
}

Limbs shiftRight(const Limbs& a, unsigned bits) {
  size_t words = bits / 32;
  if (words >= a.size()) return {};
  unsigned rest = bits % 32;
  Limbs r(a.size() - words, 0);
  for (size_t i = 0; i < r.size(); ++i) {
    uint64_t v = a[i + words];
    // Pairing each limb with the next in 64 bits supplies the incoming high bits without a shift
    // by 32 when rest is 0.
    if (i + words + 1 < a.size()) v |= static_cast<uint64_t>(a[i + words + 1]) << 32;
    r[i] = static_cast<uint32_t>(v >> rest);
  }
  trim(r);
  return r;
}

// Requires b nonzero, and q and r must be separate from a and b, which are still read after q and
// r are written. A one-limb divisor takes the faster limb-wise route.
void divMod(const Limbs& a, const Limbs& b, Limbs& q, Limbs& r) {
  if (b.size() == 1) {
    q = a;
    r = fromU64(divSmall(q, b[0]));
    return;
  }
  q.clear();
  r = a;
  if (compare(a, b) < 0) return;
  // Restoring binary division, worked in place: the remainder takes the
  // dividend's bits one by one from the top and never grows past b + 1 limbs.
  const size_t n = b.size() + 1;
  Limbs rem(n, 0);
  q.assign(a.size(), 0);
  for (size_t bit = static_cast<size_t>(bitLength(a)); bit-- > 0;) {
    uint32_t carry = (a[bit / 32] >> (bit % 32)) & 1u;
    for (size_t i = 0; i < n; ++i) {
      uint32_t next = rem[i] >> 31;
      rem[i] = (rem[i] << 1) | carry;
      carry = next;
    }
    // rem >= b ?
    bool ge = rem[n - 1] != 0;
    if (!ge) {
      // Equality counts as fitting, so this stands unless a differing limb, sought from the top,
      // decides otherwise.
      ge = true;
      for (size_t i = b.size(); i-- > 0;) {
        if (rem[i] != b[i]) {
          ge = rem[i] > b[i];
          break;
        }
      }
    }
    // Before the shift rem was below b, so now it is below 2b and one subtraction is enough; the
    // quotient bit is 1 exactly when it happens.
    if (ge) {
      int64_t borrow = 0;
      for (size_t i = 0; i < n; ++i) {
        int64_t d = static_cast<int64_t>(rem[i]) - borrow - (i < b.size() ? b[i] : 0);
        borrow = d < 0 ? 1 : 0;
        if (d < 0) d += (int64_t{1} << 32);
        rem[i] = static_cast<uint32_t>(d);
      }
      q[bit / 32] |= uint32_t{1} << (bit % 32);
    }
  }
  trim(q);
  trim(rem);
  r = rem;
}

// Multiplies by 10^9, the largest power of ten that fits a limb, while k allows. For k = 20 two
// rounds leave 2, and the table supplies the last factor 100.
Limbs pow10(unsigned k) {
  Limbs r = fromU64(1);
  while (k >= 9) {
    r = mulSmall(r, 1000000000u);
    k -= 9;
  }
  static const uint32_t kSmall[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  return mulSmall(r, kSmall[k]);
}

}  // namespace decimal::big
