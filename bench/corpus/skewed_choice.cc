/*
 * Sums integer weights once, then picks by binary search in the sums; count must be at least 1,
 * because pick reads the last sum.
 */
#include "bench/corpus/skewed_choice.h"

#include <algorithm>

namespace sigindex::corpus {

SkewedChoice::SkewedChoice(size_t count, uint32_t offset) {
  cumulative_.reserve(count);
  uint32_t total = 0;
  for (size_t r = 1; r <= count; ++r) {
    // With offset 3 the sums begin 2500000, 4500000, so a draw of 2500000 already picks index 1.
    total += 10000000u / (static_cast<uint32_t>(r) + offset);
    cumulative_.push_back(total);
  }
}

size_t SkewedChoice::pick(RandomSource &random) const {
  const uint32_t x = random.below(cumulative_.back());
  // The first running sum above x: x falls inside that item's weight.
  return static_cast<size_t>(std::upper_bound(cumulative_.begin(), cumulative_.end(), x) -
                             cumulative_.begin());
}

double SkewedChoice::share(size_t i) const {
  const uint32_t before = i == 0 ? 0 : cumulative_[i - 1];
  return static_cast<double>(cumulative_[i] - before) / static_cast<double>(cumulative_.back());
}

}  // namespace sigindex::corpus
