// The fuzz entry as a regression suite: per target, every seed of the
// committed corpus (tests/fuzz/corpus/<target>-*), then a fixed number of
// inputs made from those seeds by a seeded mutator, the same ones on every
// run. A failing check prints its input in hex and aborts the suite.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_targets.h"

namespace {

namespace fs = std::filesystem;

typedef std::vector<uint8_t> Bytes;

const int kSweepInputs = 4000; // per target

Bytes read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<Bytes> seeds_of(const std::string &target) {
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(fs::path(WENDAL_FUZZ_DIR) / "corpus"))
    if (e.path().filename().string().rfind(target + "-", 0) == 0) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Bytes> seeds;
  for (const fs::path &p : files)
    seeds.push_back(read_file(p));
  return seeds;
}

// The tokens of the libFuzzer dictionary: name="text" with \xNN, \\ and \".
std::vector<std::string> dictionary() {
  std::vector<std::string> tokens;
  std::ifstream f(fs::path(WENDAL_FUZZ_DIR) / "fuzz.dict");
  std::string line;
  while (std::getline(f, line)) {
    const size_t a = line.find('"'), b = line.rfind('"');
    if (line.empty() || line[0] == '#' || a == std::string::npos || b <= a) continue;
    std::string t;
    for (size_t i = a + 1; i < b; i++) {
      if (line[i] == '\\' && i + 1 < b && line[i + 1] == 'x' && i + 3 < b) {
        t += (char)std::stoi(line.substr(i + 2, 2), nullptr, 16);
        i += 3;
      } else if (line[i] == '\\' && i + 1 < b) {
        t += line[++i];
      } else {
        t += line[i];
      }
    }
    tokens.push_back(t);
  }
  return tokens;
}

// A few random edits of a seed; the first byte (the target) is kept.
Bytes mutate(const Bytes &seed, FuzzRng &rng, const std::vector<std::string> &tokens) {
  Bytes b = seed;
  const int edits = 1 + (int)rng.below(8);
  for (int k = 0; k < edits; k++) {
    const size_t n = b.size();
    const size_t at = 1 + rng.below((uint32_t)n);
    switch (rng.below(8)) {
    case 0: // flip a bit
      if (at < n) b[at] ^= (uint8_t)(1u << rng.below(8));
      break;
    case 1: // any byte
      if (at < n) b[at] = (uint8_t)rng.next();
      break;
    case 2: // a line end, a NUL or a separator
      if (at < n) b[at] = (uint8_t) "\r\n\0;&?=%/ "[rng.below(10)];
      break;
    case 3: // a token
      if (!tokens.empty()) {
        const std::string &t = tokens[rng.below((uint32_t)tokens.size())];
        b.insert(b.begin() + (long)std::min(at, n), t.begin(), t.end());
      }
      break;
    case 4: // cut a range
      if (at < n)
        b.erase(b.begin() + (long)at, b.begin() + (long)std::min(n, at + 1 + rng.below(16)));
      break;
    case 5: { // repeat a range, sometimes many times (long lines, long commands)
      if (at >= n) break;
      const size_t len = std::min(n - at, (size_t)1 + rng.below(32));
      const Bytes piece(b.begin() + (long)at, b.begin() + (long)(at + len));
      const int times = rng.below(4) ? 1 : 1 + (int)rng.below(200);
      for (int i = 0; i < times; i++)
        b.insert(b.begin() + (long)at, piece.begin(), piece.end());
      break;
    }
    case 6: // truncate
      if (at < n) b.resize(at);
      break;
    case 7: // random bytes at the end
      for (uint32_t i = rng.below(24); i; i--)
        b.push_back((uint8_t)rng.next());
      break;
    }
  }
  return b;
}

class FuzzReplay : public ::testing::TestWithParam<int> {};

TEST_P(FuzzReplay, SeedCorpus) {
  const std::vector<Bytes> seeds = seeds_of(fuzz_target_name(GetParam()));
  ASSERT_FALSE(seeds.empty()) << "no seeds for " << fuzz_target_name(GetParam());
  for (const Bytes &s : seeds) {
    ASSERT_FALSE(s.empty());
    ASSERT_EQ(GetParam(), s[0] % FUZZ_TARGET_COUNT) << "a seed names another target";
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
}

TEST_P(FuzzReplay, SeededSweep) {
  const std::vector<Bytes> seeds = seeds_of(fuzz_target_name(GetParam()));
  ASSERT_FALSE(seeds.empty());
  const std::vector<std::string> tokens = dictionary();
  ASSERT_FALSE(tokens.empty());
  FuzzRng rng(0x5eed0000u + (uint32_t)GetParam());
  for (int i = 0; i < kSweepInputs; i++) {
    Bytes b = mutate(seeds[rng.below((uint32_t)seeds.size())], rng, tokens);
    if (rng.below(4) == 0) { // now and then: an edit of an edit
      Bytes again = mutate(b, rng, tokens);
      b.swap(again);
    }
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::Range(0, (int)FUZZ_TARGET_COUNT),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string(fuzz_target_name(info.param));
                         });

} // namespace
