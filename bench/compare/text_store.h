// The records' texts as a caller that keeps them in memory would hold them
// for fetching by entry number: one block of zero-terminated texts (on huge
// pages where the system offers them) and a table of where each starts.
#ifndef SIGINDEX_BENCH_COMPARE_TEXT_STORE_H_
#define SIGINDEX_BENCH_COMPARE_TEXT_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sigindex::bench {

class TextStore {
 public:
  explicit TextStore(const std::vector<std::string> &texts);
  ~TextStore();
  TextStore(const TextStore &) = delete;
  TextStore &operator=(const TextStore &) = delete;

  size_t size() const { return starts_.size() - 1; }
  // Text i (0-based), zero-terminated, and its length.
  const char *text(size_t i) const { return block_ + starts_[i]; }
  size_t length(size_t i) const { return starts_[i + 1] - starts_[i] - 1; }
  // Asks the processor to start fetching where text i starts, and then (once
  // that has arrived) the text itself.
  void prefetch_start(size_t i) const { __builtin_prefetch(&starts_[i]); }
  void prefetch(size_t i) const {
    const char *t = text(i);
    __builtin_prefetch(t);
    __builtin_prefetch(t + 64);
  }

 private:
  char *block_ = nullptr;
  size_t block_bytes_ = 0;
  std::vector<uint32_t> starts_;  // size() + 1 offsets into block_
};

}  // namespace sigindex::bench

#endif  // SIGINDEX_BENCH_COMPARE_TEXT_STORE_H_
