// Progress of a long build, shown on standard error only when it is a
// terminal: records done, rate and time left, redrawn at most four times a
// second on one line that is cleared at the end.
#ifndef SIGINDEX_CLI_IO_PROGRESS_H_
#define SIGINDEX_CLI_IO_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace sigindex::cli {

class Progress {
 public:
  explicit Progress(std::string label);
  ~Progress();
  // records done so far; fraction of the whole work done (0 to 1).
  void update(uint64_t records, double fraction);
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_IO_PROGRESS_H_
