// What an index file must hold after a run of operations whose results are
// known: the model a fault sweep checks the file against.
//
// Entries 1 to n of the starting file keep their numbers and texts unless a
// replace or delete of them succeeded; a failed one leaves the entry's
// signature or mark uncertain. Added entries follow in the order of their
// adds: every add that returned a number holds its text at that number, and
// an add that failed may still have reached the file later (its signature
// waited for the next flush), but never out of order and never twice.
#ifndef SIGINDEX_TESTS_RELIABILITY_EXPECTED_INDEX_H_
#define SIGINDEX_TESTS_RELIABILITY_EXPECTED_INDEX_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/reliability/entry_texts.h"
#include "tests/reliability/index_image.h"

namespace sigindex::reliability {

class ExpectedIndex {
 public:
  explicit ExpectedIndex(const IndexSettings &settings) : settings_(settings) {}

  // The starting entries: texts[i] is entry i + 1; deleted lists marked ones.
  void start(const std::vector<std::string> &texts, const std::vector<int32_t> &deleted);

  // Results of the operations, in call order.
  void add(const std::string &text, int32_t result);
  void replace(int32_t entry, const std::string &text, int32_t result);
  void remove(int32_t entry, int32_t result);
  // The handle was exclusive and its last flush failed: added entries past
  // the last whole signature in the file may be lost.
  void allow_lost_tail() { lost_tail_allowed_ = true; }

  int32_t start_count() const { return static_cast<int32_t>(start_.size()); }
  // Entries that are live whatever the uncertain results did, given the
  // number of whole signatures in the file.
  std::vector<int32_t> live_entries(int32_t whole) const;
  // The text entry n (from 1) must hold, or empty when it is uncertain.
  std::string text_of(int32_t n, const IndexImage &image) const;

  // The file against the model, bytes only. The count must already match
  // the file (see count_matches_file).
  ::testing::AssertionResult check_file(const IndexImage &image) const;
  // Through the engine: the query of every certain text (of at most about
  // 256 spread over a big file) finds its entry, never a deleted one; the
  // empty query lists every live entry and no deleted one.
  ::testing::AssertionResult check_queries(const std::string &path, const IndexImage &image) const;

 private:
  enum class Mark { kLive, kDeleted, kUnknown };
  struct Start {
    std::string text;
    std::string replaced;    // the text of a replace that succeeded last
    bool uncertain = false;  // a replace failed after the last success: any signature
    Mark mark = Mark::kLive;
  };
  struct Add {
    std::string text;
    int32_t result;
  };
  Mark mark_of(int32_t n) const;

  IndexSettings settings_;
  std::vector<Start> start_;
  std::vector<Add> adds_;
  bool lost_tail_allowed_ = false;
};

}  // namespace sigindex::reliability

#endif  // SIGINDEX_TESTS_RELIABILITY_EXPECTED_INDEX_H_
