// Choosing an index from a list with Zipf-like (skewed) frequencies, in
// integers only so that every machine makes the same choices.
#ifndef SIGINDEX_BENCH_CORPUS_SKEWED_CHOICE_H_
#define SIGINDEX_BENCH_CORPUS_SKEWED_CHOICE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/corpus/random_source.h"

namespace sigindex::corpus {

// The item of rank r (counted from 1) has weight 10^7 / (r + offset): a Zipf
// law of exponent 1, flattened at the top by offset. offset 0 makes the first
// item twice as frequent as the second; larger offsets spread the top.
class SkewedChoice {
 public:
  SkewedChoice(size_t count, uint32_t offset);

  // An index in [0, count) drawn with the weights above.
  size_t pick(RandomSource &random) const;

  // The share of index i among all draws, for documentation and tests.
  double share(size_t i) const;

 private:
  std::vector<uint32_t> cumulative_;  // running sums of the weights
};

}  // namespace sigindex::corpus

#endif  // SIGINDEX_BENCH_CORPUS_SKEWED_CHOICE_H_
