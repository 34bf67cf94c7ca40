// A small pseudo-random source whose output is the same on every machine,
// compiler and standard library: xoshiro256** seeded through splitmix64, and
// integer-only helpers on top of it. The standard distributions are avoided on
// purpose: their output differs between standard libraries.
#ifndef SIGINDEX_BENCH_CORPUS_RANDOM_SOURCE_H_
#define SIGINDEX_BENCH_CORPUS_RANDOM_SOURCE_H_

#include <cstdint>

namespace sigindex::corpus {

// One step of splitmix64: advances state and returns the next output.
inline uint64_t splitmix64(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

class RandomSource {
 public:
  explicit RandomSource(uint64_t seed) {
    uint64_t s = seed;
    for (uint64_t &word : state_) word = splitmix64(s);
  }

  // The next 64 random bits (xoshiro256**).
  uint64_t next() {
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  // A value in [0, bound) for 0 < bound < 2^32: the top 32 bits scaled by
  // multiplication, so no division and the same result everywhere.
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(((next() >> 32) * bound) >> 32); }

  // A value in [low, high], both included; requires low <= high.
  int32_t between(int32_t low, int32_t high) {
    return low + static_cast<int32_t>(below(static_cast<uint32_t>(high - low + 1)));
  }

  // True with probability percent / 100.
  bool percent(uint32_t percent) { return below(100) < percent; }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t state_[4];
};

}  // namespace sigindex::corpus

#endif  // SIGINDEX_BENCH_CORPUS_RANDOM_SOURCE_H_
