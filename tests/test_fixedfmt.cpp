// ZUB_FormatFixed against the C library's "%f" (in the "C" locale): named
// edge cases, and sweeps over bit patterns, decimal steps and exact ties.
#include "support/fixedfmt.h"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <limits>
#include <string>
#include <vector>

namespace {

std::string with_printf(double v) {
  char buf[400];
  const int n = snprintf(buf, sizeof(buf), "%f", v);
  return std::string(buf, (size_t)(n > 0 ? n : 0));
}

// The output buffer is exactly ZUB_FIXED_MAX bytes on the heap, so that a
// write past it is caught by AddressSanitizer.
std::string with_ours(double v) {
  std::vector<char> buf(ZUB_FIXED_MAX);
  const int n = ZUB_FormatFixed(buf.data(), v);
  EXPECT_GE(n, 3);
  EXPECT_LE(n, (int)ZUB_FIXED_MAX);
  return std::string(buf.data(), (size_t)n);
}

double from_bits(uint64_t bits) {
  double v;
  memcpy(&v, &bits, sizeof(v));
  return v;
}

// Checks a run of values and reports the first few that differ.
class Sweep {
public:
  void check(double v) {
    ++m_count;
    const std::string want = with_printf(v), got = with_ours(v);
    if (want != got && ++m_failures <= 5) {
      char hex[64];
      snprintf(hex, sizeof(hex), "%a", v);
      ADD_FAILURE() << hex << ": printf \"" << want << "\", ours \"" << got << "\"";
    }
  }
  ~Sweep() { EXPECT_EQ(0, m_failures) << "of " << m_count << " values"; }

private:
  long m_count = 0;
  int m_failures = 0;
};

struct Named {
  const char *text; // printf's output, written out
  double value;
};

TEST(ZUB_FormatFixed, NamedCases) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Named cases[] = {
      {"0.000000", 0.0},
      {"-0.000000", -0.0},
      {"1.000000", 1.0},
      {"-1.000000", -1.0},
      {"12.500000", 12.5},
      {"0.707946", 0.70794578438413791}, // -3 dB as a volume factor
      {"-0.250000", -0.25},              // a pan
      {"0.000000", 1e-7},
      {"-0.000000", -1e-7},    // rounds to zero, keeps its sign
      {"0.000000", 5e-7},      // just below the tie in binary
      {"0.007812", 0.0078125}, // exact tie: to the even 7812
      {"0.023438", 0.0234375}, // exact tie: to the even 23438
      {"1.000000", 0.9999995}, // just above the tie in binary
      {"4294967295.500000", 4294967295.5},
      {"9007199254740992.000000", 9007199254740992.0},
      {"18446744073709551616.000000", 18446744073709551616.0},
      {"999999999999999983222784.000000", 1e24}, // the binary value, exactly
      {"100000000000000007629769841091887003294964970946560.000000", 1e50},
      {"0.000000", DBL_MIN},
      {"0.000000", 4.9406564584124654e-324}, // the smallest subnormal
      {"inf", inf},
      {"-inf", -inf},
      {"nan", nan},
      {"-nan", -nan},
  };
  for (const Named &c : cases) {
    const std::string ours = with_ours(c.value);
    EXPECT_EQ(c.text, ours);
    EXPECT_EQ(with_printf(c.value), ours);
  }
}

TEST(ZUB_FormatFixed, LargestValuesFillTheBound) {
  const std::string max = with_ours(DBL_MAX);
  EXPECT_EQ(with_printf(DBL_MAX), max);
  EXPECT_EQ(316u, max.size()); // 309 digits, the point, 6 decimals
  const std::string min = with_ours(-DBL_MAX);
  EXPECT_EQ(with_printf(-DBL_MAX), min);
  EXPECT_EQ((size_t)ZUB_FIXED_MAX, min.size());
  Sweep s;
  for (double v = 1.0; v < DBL_MAX / 3; v *= 3) { // every power of 3 up to the top
    s.check(v);
    s.check(-v);
  }
  for (int e = 0; e <= 1023; e++)
    s.check(ldexp(1.0, e));
}

TEST(ZUB_FormatFixed, RandomBitPatterns) {
  Sweep s;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s.check(from_bits(x)); // any exponent, NaN and infinity included
    // The exponents of volumes, pans, positions and sample counts: 2^-30 to 2^40.
    const uint64_t mid = (x & 0x800fffffffffffffull) | ((uint64_t)(993 + (x >> 52) % 70) << 52);
    s.check(from_bits(mid));
    s.check(from_bits(mid ^ 1)); // the neighbour
  }
}

TEST(ZUB_FormatFixed, DecimalStepsAndTheirNeighbours) {
  Sweep s;
  for (int i = 0; i < 30000; i++) {
    const double steps[] = {i * 1e-7, i * 0.5e-6, i * 1.5e-6 + 0.5, i * 0.001 - 15.0, i * 3600.25};
    for (double v : steps) {
      s.check(v);
      s.check(-v);
      s.check(nextafter(v, INFINITY));
      s.check(nextafter(v, -INFINITY));
    }
  }
}

TEST(ZUB_FormatFixed, ExactTiesRoundHalfToEven) {
  // k / 2^7 has a 5 in its seventh decimal for every odd k: an exact tie.
  Sweep s;
  for (int k = 1; k < 40000; k += 2) {
    s.check(k / 128.0);
    s.check(-k / 128.0);
    s.check(k / 1024.0 + 1e6);
  }
}

} // namespace
