#include "support/fixedfmt.h"

#include <stdint.h>
#include <string.h>

namespace {

// An unsigned integer of up to 36 32-bit limbs, lowest first: room for the
// largest double times 10^6 (below 2^1045).
struct BigNum {
  uint32_t limb[36];
  int n; // limbs in use; the top one is not 0 (none for the value 0)

  explicit BigNum(uint64_t v) : n(0) {
    while (v) {
      limb[n++] = (uint32_t)v;
      v >>= 32;
    }
  }
  void trim() {
    while (n > 0 && limb[n - 1] == 0)
      n--;
  }
  void mul_small(uint32_t f) {
    uint64_t carry = 0;
    for (int i = 0; i < n; i++) {
      const uint64_t p = (uint64_t)limb[i] * f + carry;
      limb[i] = (uint32_t)p;
      carry = p >> 32;
    }
    if (carry) limb[n++] = (uint32_t)carry;
  }
  void shift_left(int bits) {
    if (!n || !bits) return;
    const int words = bits / 32, rest = bits % 32;
    limb[n + words] = 0;
    for (int i = n - 1; i >= 0; i--) {
      const uint64_t v = (uint64_t)limb[i] << rest;
      limb[i + words + 1] |= (uint32_t)(v >> 32);
      limb[i + words] = (uint32_t)v;
    }
    for (int i = 0; i < words; i++)
      limb[i] = 0;
    n += words + 1;
    trim();
  }
  bool bit(int i) const { return i >= 0 && i / 32 < n && ((limb[i / 32] >> (i % 32)) & 1u); }
  bool any_below(int i) const { // a bit under bit i is set
    for (int w = 0; w < n && w * 32 < i; w++) {
      const int top = i - w * 32; // bits of this limb below i
      const uint32_t mask = top >= 32 ? 0xffffffffu : ((1u << top) - 1u);
      if (limb[w] & mask) return true;
    }
    return false;
  }
  void shift_right(int bits) {
    const int words = bits / 32, rest = bits % 32;
    if (words >= n) {
      n = 0;
      return;
    }
    for (int i = 0; i + words < n; i++) {
      uint64_t v = limb[i + words];
      if (i + words + 1 < n) v |= (uint64_t)limb[i + words + 1] << 32;
      limb[i] = (uint32_t)(v >> rest);
    }
    n -= words;
    trim();
  }
  void add_one() {
    for (int i = 0; i < n; i++)
      if (++limb[i] != 0) return;
    limb[n++] = 1;
  }
  // Divides by d and returns the remainder.
  uint32_t div_small(uint32_t d) {
    uint64_t rem = 0;
    for (int i = n - 1; i >= 0; i--) {
      const uint64_t cur = (rem << 32) | limb[i];
      limb[i] = (uint32_t)(cur / d);
      rem = cur % d;
    }
    trim();
    return (uint32_t)rem;
  }
};

int put_text(char *out, bool negative, const char *text) {
  int len = 0;
  if (negative) out[len++] = '-';
  const size_t n = strlen(text);
  memcpy(out + len, text, n);
  return len + (int)n;
}

} // namespace

int ZUB_FormatFixed(char *out, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof(bits));
  const bool negative = (bits >> 63) != 0;
  const int biased = (int)((bits >> 52) & 0x7ff);
  uint64_t mantissa = bits & ((1ull << 52) - 1);
  if (biased == 0x7ff) return put_text(out, negative, mantissa ? "nan" : "inf");
  int exponent; // value = mantissa * 2^exponent
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= 1ull << 52;
    exponent = biased - 1075;
  }

  // The value in millionths, rounded half to even: the exact binary value
  // times 10^6, shifted by the exponent.
  BigNum q(mantissa);
  q.mul_small(1000000);
  if (exponent >= 0) {
    q.shift_left(exponent);
  } else {
    const int k = -exponent;
    const bool half = q.bit(k - 1);
    const bool sticky = q.any_below(k - 1);
    q.shift_right(k);
    if (half && (sticky || q.bit(0))) q.add_one();
  }

  // Decimal digits, lowest first, nine at a time; at least seven, so that
  // there is a digit before the point.
  char digits[320];
  int nd = 0;
  while (q.n > 0) {
    uint32_t chunk = q.div_small(1000000000u);
    for (int i = 0; i < 9; i++) {
      digits[nd++] = (char)('0' + chunk % 10);
      chunk /= 10;
    }
  }
  while (nd > 7 && digits[nd - 1] == '0')
    nd--;
  while (nd < 7)
    digits[nd++] = '0';

  int len = 0;
  if (negative) out[len++] = '-';
  while (nd > 6)
    out[len++] = digits[--nd];
  out[len++] = '.';
  while (nd > 0)
    out[len++] = digits[--nd];
  return len;
}
