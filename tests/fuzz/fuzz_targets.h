// The fuzz entry's pieces: one target per parser, an input reader, checks
// that print the failing input and abort (so libFuzzer and CTest both report
// them), and heap blocks of an exact size, so that AddressSanitizer sees any
// byte written or read past the size a caller passed.
#ifndef WENDAL_TESTS_FUZZ_TARGETS_H
#define WENDAL_TESTS_FUZZ_TARGETS_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// The first input byte picks the target (modulo the count); the names are
// the prefixes of seed files in tests/fuzz/corpus.
enum FuzzTarget {
  FUZZ_HTTP = 0,      // TOV_HTTPServ: request parse, getters, reply
  FUZZ_CODEC = 1,     // URL, Base64, authorization codecs and the expiry date
  FUZZ_COMMAND = 2,   // ProcessCommand on the fake host
  FUZZ_TRACKATTR = 3, // stringToTypedRes / typedResToString
  FUZZ_RING = 4,      // TOV_Connection rings and line reading
  FUZZ_TARGET_COUNT = 5,
};
const char *fuzz_target_name(int target);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Reads the input front to back; past its end every read gives zeros.
class FuzzInput {
public:
  FuzzInput(const uint8_t *data, size_t size) : m_p(data), m_n(size) {}
  size_t left() const { return m_n; }
  uint8_t byte() {
    if (!m_n) return 0;
    m_n--;
    return *m_p++;
  }
  unsigned u16() {
    unsigned lo = byte();
    return lo | ((unsigned)byte() << 8);
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
      v |= (uint64_t)byte() << (8 * i);
    return v;
  }
  std::string take(size_t k) {
    if (k > m_n) k = m_n;
    std::string s((const char *)m_p, k);
    m_p += k;
    m_n -= k;
    return s;
  }
  std::string rest() { return take(m_n); }

private:
  const uint8_t *m_p;
  size_t m_n;
};

// xorshift32: the splits and choices that the input seeds.
struct FuzzRng {
  uint32_t s;
  explicit FuzzRng(uint32_t seed) : s(seed * 2654435761u + 0x9e3779b9u) {
    if (!s) s = 1;
  }
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

// A malloc'd block of exactly n bytes (n may be 0), freed at scope end.
class ExactBlock {
public:
  explicit ExactBlock(size_t n) : m_p((char *)malloc(n ? n : 1)), m_n(n) {
    if (!m_p) abort();
    if (n) memset(m_p, 0x5a, n);
  }
  ExactBlock(const void *data, size_t n) : ExactBlock(n) {
    if (n) memcpy(m_p, data, n);
  }
  ~ExactBlock() { free(m_p); }
  ExactBlock(const ExactBlock &) = delete;
  ExactBlock &operator=(const ExactBlock &) = delete;
  char *get() { return m_p; }
  size_t size() const { return m_n; }
  // True when a NUL lies within the block.
  bool terminated() const { return m_n && memchr(m_p, 0, m_n) != nullptr; }

private:
  char *m_p;
  size_t m_n;
};

// A text in a block of its length plus its NUL.
inline ExactBlock *new_text_block(const std::string &s) {
  ExactBlock *b = new ExactBlock(s.size() + 1);
  memcpy(b->get(), s.c_str(), s.size() + 1);
  return b;
}

[[noreturn]] void fuzz_fail(const char *file, int line, const char *what, const std::string &got,
                            const std::string &want);

#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) fuzz_fail(__FILE__, __LINE__, #cond, std::string(), std::string());               \
  } while (0)
// Compares two values that convert to std::string and prints both.
#define FUZZ_CHECK_EQ(got, want)                                                                   \
  do {                                                                                             \
    const std::string fuzz_got_(got), fuzz_want_(want);                                            \
    if (fuzz_got_ != fuzz_want_)                                                                   \
      fuzz_fail(__FILE__, __LINE__, #got " == " #want, fuzz_got_, fuzz_want_);                     \
  } while (0)

// Text shown for a C string that may be null.
inline std::string text_or_null(const char *s) {
  return s ? "\"" + std::string(s) + "\"" : std::string("(null)");
}

// ASCII lower case, as the parsers compare names.
inline int fuzz_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
inline bool prefix_nocase(const std::string &text, size_t at, const std::string &key) {
  if (at > text.size() || text.size() - at < key.size()) return false;
  for (size_t i = 0; i < key.size(); i++)
    if (fuzz_lower((unsigned char)text[at + i]) != fuzz_lower((unsigned char)key[i])) return false;
  return true;
}

void fuzz_http(FuzzInput &in);
void fuzz_codec(FuzzInput &in);
void fuzz_command(FuzzInput &in);
void fuzz_trackattr(FuzzInput &in);
void fuzz_ring(FuzzInput &in);

#endif
