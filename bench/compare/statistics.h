// Medians, geometric means and the stopwatch of the benchmark.
#ifndef SIGINDEX_BENCH_COMPARE_STATISTICS_H_
#define SIGINDEX_BENCH_COMPARE_STATISTICS_H_

#include <chrono>
#include <vector>

namespace sigindex::bench {

// The median of the values (the mean of the middle two for an even count);
// 0 for none.
double median(std::vector<double> values);

// The geometric mean of positive values; 0 for none.
double geometric_mean(const std::vector<double> &values);

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace sigindex::bench

#endif  // SIGINDEX_BENCH_COMPARE_STATISTICS_H_
