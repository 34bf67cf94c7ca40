// sigindex as a user of the C API runs it: build an index over texts held in
// memory, then for a query take every candidate and verify it against its
// text.
#ifndef SIGINDEX_BENCH_COMPARE_SIGINDEX_RUNNER_H_
#define SIGINDEX_BENCH_COMPARE_SIGINDEX_RUNNER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/index/gram_filter.h"
#include "bench/compare/text_store.h"

namespace sigindex::bench {

struct SearchCount {
  int64_t matches = 0;
  int64_t candidates = 0;
};

class SigindexRunner {
 public:
  SigindexRunner(const TextStore &texts, std::string path, int16_t size_code, int16_t buffer_kb);
  ~SigindexRunner();
  SigindexRunner(const SigindexRunner &) = delete;
  SigindexRunner &operator=(const SigindexRunner &) = delete;

  // Creates the index file and adds every text; closes it. Exits the process
  // with a message on any failure code.
  void build();

  // Builds the index as the command's build of a line file does with its
  // sliced copy and gram filter: the filter's lists made from the texts on
  // the other processors while the index is built, then the copy made from
  // the finished index while the filter is written. Its seconds, from the
  // start to the last file written.
  double build_with_both();

  // Opens the built index for the queries (exclusive and read only, the block buffer of
  // the constructor), and a second handle with the index's sliced copy
  // ("<path>.slices", written here) attached, for search(..., sliced).
  void open();

  // Bytes of the sliced copy, and seconds its writing took.
  int64_t slices_size() const { return slices_size_; }
  double slices_seconds() const { return slices_seconds_; }
  // Bytes of the gram filter ("<path>.grams", written by open() from the
  // texts, as the command's build writes it).
  int64_t grams_size() const { return grams_size_; }

  // Sets the query, takes the candidates kBatch at a time and verifies them
  // against their texts (of known length) kReadAhead at a time. With
  // read_ahead, where a candidate's text starts is prefetched two groups of
  // kReadAhead before it is verified and the text itself one group before,
  // so that fetches from memory overlap; without it a batch is verified as
  // it comes.
  static constexpr int kBatch = 256;
  static constexpr int kReadAhead = 16;
  // With sliced, the candidates come from the handle with the sliced copy;
  // with grams too, only those that the gram filter leaves are verified.
  SearchCount search(const char *query, int16_t type, bool read_ahead = true,
                     bool sliced = false, bool grams = false);

  // Sets the query and walks every candidate without verifying: the scan
  // alone (plus the walk of the hit map).
  int64_t candidates_only(const char *query);

  const std::string &path() const { return path_; }

 private:
  void unmap_slices();

  const TextStore &texts_;
  std::string path_;
  int16_t size_code_;
  int16_t buffer_kb_;
  int16_t handle_ = -1;
  int16_t sliced_handle_ = -1;
  int64_t slices_size_ = 0;
  // The sliced copy mapped, which the sliced handle reads in place.
  void *slices_map_ = nullptr;
  size_t slices_map_size_ = 0;
  double slices_seconds_ = 0;
  std::shared_ptr<const cli::GramFilter> grams_;
  int64_t grams_size_ = 0;
};

}  // namespace sigindex::bench

#endif  // SIGINDEX_BENCH_COMPARE_SIGINDEX_RUNNER_H_
