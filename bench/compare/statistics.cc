/*
 * Averages doubles in two ways: the median sorts its own by-value copy, and the geometric mean
 * sums logarithms so that a long product cannot overflow.
 */
#include "bench/compare/statistics.h"

#include <algorithm>
#include <cmath>

namespace sigindex::bench {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // Four values average indexes 1 and 2; five take index 2.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double geometric_mean(const std::vector<double> &values) {
  if (values.empty()) return 0;
  double log_sum = 0;
  for (double v : values) log_sum += std::log(v);
  return std::exp(log_sum / static_cast<double>(values.size()));
}

}  // namespace sigindex::bench
