// The one fuzz entry: the first byte picks the parser, the rest is its input.
// Built with libFuzzer when WENDAL_FUZZ is on (clang), and always linked into
// the regression suite that replays its corpus of seeds.
#include "tests/fuzz/fuzz_targets.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// The input under test, printed by a failing check as its reproducer.
const uint8_t *s_data = nullptr;
size_t s_size = 0;

// WENDAL_FUZZ_ONLY=<name> makes a fuzzing run stay on one target: inputs for
// the others do nothing, so they add no coverage and stay out of its corpus.
// The input format is unchanged, so every reproducer replays as it is.
int only_target() {
  static int only = -2;
  if (only == -2) {
    only = -1;
    const char *name = getenv("WENDAL_FUZZ_ONLY");
    for (int t = 0; name && t < FUZZ_TARGET_COUNT; t++)
      if (!strcmp(name, fuzz_target_name(t))) only = t;
  }
  return only;
}

} // namespace

const char *fuzz_target_name(int target) {
  static const char *const names[FUZZ_TARGET_COUNT] = {"http", "codec", "command", "trackattr",
                                                       "ring"};
  return target >= 0 && target < FUZZ_TARGET_COUNT ? names[target] : "?";
}

void fuzz_fail(const char *file, int line, const char *what, const std::string &got,
               const std::string &want) {
  fprintf(stderr, "\n%s:%d: fuzz check failed: %s\n", file, line, what);
  if (!got.empty() || !want.empty())
    fprintf(stderr, "  got  (%zu) \"%.2000s\"\n  want (%zu) \"%.2000s\"\n", got.size(), got.c_str(),
            want.size(), want.c_str());
  if (s_data) {
    fprintf(stderr, "  target %s, input of %zu bytes (hex):\n  ",
            fuzz_target_name(s_data[0] % FUZZ_TARGET_COUNT), s_size);
    for (size_t i = 0; i < s_size && i < 4096; i++)
      fprintf(stderr, "%02x", s_data[i]);
    fprintf(stderr, "%s\n", s_size > 4096 ? "..." : "");
  }
  fflush(stderr);
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int only = only_target();
  if (only >= 0 && data[0] % FUZZ_TARGET_COUNT != only) return 0;
  s_data = data;
  s_size = size;
  FuzzInput in(data + 1, size - 1);
  switch (data[0] % FUZZ_TARGET_COUNT) {
  case FUZZ_HTTP:
    fuzz_http(in);
    break;
  case FUZZ_CODEC:
    fuzz_codec(in);
    break;
  case FUZZ_COMMAND:
    fuzz_command(in);
    break;
  case FUZZ_TRACKATTR:
    fuzz_trackattr(in);
    break;
  case FUZZ_RING:
    fuzz_ring(in);
    break;
  }
  s_data = nullptr;
  s_size = 0;
  return 0;
}
