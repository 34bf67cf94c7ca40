// The candidates of a plan with several engine queries: the union of each
// query's own candidates, in ascending order, each entry once, within the
// range asked for, across windows of kMergeWindow entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/index/engine_index.h"
#include "cli/search/literal_matcher.h"
#include "cli/search/record_search.h"

namespace sigindex::cli {
namespace {

class CandidateScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/candidate-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/i.sigx";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    ::rmdir(folder_.c_str());
  }

  std::vector<int32_t> scan(EngineIndex &index, const std::vector<std::string> &queries,
                            int32_t first, int32_t last, uint64_t count,
                            const GramEntries *gram_entries = nullptr) {
    QueryPlan plan;
    plan.engine_queries = queries;
    plan.matcher = std::make_shared<LiteralMatcher>(text::Pattern("x", text::kExact), false);
    CandidateScan candidates(index, plan, first, last, count, gram_entries);
    std::vector<int32_t> out;
    int32_t batch[7];  // an odd size, so that batches end inside words of bits
    for (size_t n; (n = candidates.take(batch, 7)) > 0;) out.insert(out.end(), batch, batch + n);
    EXPECT_EQ(candidates.failure(), 0);
    return out;
  }

  std::string folder_;
  std::string path_;
};

TEST_F(CandidateScanTest, SeveralQueriesGiveTheUnionInOrderOnce) {
  const uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  const char *words[] = {"SMITH", "JONES", "WHITBY", "YORK", "HULL", "MARY"};
  IndexOptions options;
  EngineIndex index = EngineIndex::create(path_, options, 32);
  // More entries than one window, so that the merge crosses windows.
  const int32_t count = kMergeWindow + 3000;
  for (int32_t n = 1; n <= count; ++n) {
    std::string text = words[rng() % 6];
    if (rng() % 3 == 0) text += std::string(" ") + words[rng() % 6];
    // Candidates on both sides of the first windows' edge (entry 1 + kMergeWindow).
    if (n >= kMergeWindow - 1 && n <= kMergeWindow + 3) text = n % 2 ? "YORK" : "HULL";
    index.add(text.c_str());
  }
  const std::vector<std::string> queries = {"SMITH", "YORK", "HULL"};
  std::set<int32_t> expected;
  for (const std::string &q : queries) {
    for (int32_t c : scan(index, {q}, 1, 0, count)) expected.insert(c);
  }
  ASSERT_FALSE(expected.empty());
  const std::vector<int32_t> merged = scan(index, queries, 1, 0, count);
  EXPECT_EQ(merged, std::vector<int32_t>(expected.begin(), expected.end())) << "seed " << seed;
  // A range inside the second window, and one across the windows' edge.
  for (const auto &[first, last] : {std::pair{kMergeWindow + 10, kMergeWindow + 900},
                                    std::pair{kMergeWindow - 50, kMergeWindow + 50}}) {
    std::vector<int32_t> in_range;
    for (int32_t c : expected)
      if (c >= first && c <= last) in_range.push_back(c);
    EXPECT_EQ(scan(index, queries, first, last, count), in_range) << first << ".." << last;
  }
  index.close();
}

// Entries a gram filter left, worked out once and handed to every scan of a
// search: each scan keeps only those of its candidates, within its own range.
TEST_F(CandidateScanTest, SharedFilterEntriesLeaveOnlyTheirCandidatesInRange) {
  IndexOptions options;
  EngineIndex index = EngineIndex::create(path_, options, 32);
  const int32_t count = kMergeWindow + 500;
  for (int32_t n = 1; n <= count; ++n) index.add(n % 3 == 0 ? "YORK" : n % 3 == 1 ? "HULL" : "ELY");
  std::vector<int32_t> left;  // every seventh entry, and both ends
  for (int32_t n = 1; n <= count; n += 7) left.push_back(n);
  left.push_back(count);
  const GramEntries entries = left;
  const GramEntries none = std::vector<int32_t>{};
  for (const std::vector<std::string> &queries :
       {std::vector<std::string>{"YORK"}, std::vector<std::string>{"YORK", "HULL"}}) {
    const std::vector<int32_t> all = scan(index, queries, 1, 0, count);
    for (const auto &[first, last] : {std::pair{1, 0}, std::pair{8, 8}, std::pair{9, 13},
                                      std::pair{kMergeWindow - 20, count}}) {
      SCOPED_TRACE(queries.size() == 1 ? "one query" : "two queries");
      SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(last));
      std::vector<int32_t> expected;
      for (int32_t c : all) {
        if (c >= first && (last == 0 || c <= last) &&
            std::binary_search(left.begin(), left.end(), c))
          expected.push_back(c);
      }
      EXPECT_EQ(scan(index, queries, first, last, count, &entries), expected);
      EXPECT_TRUE(scan(index, queries, first, last, count, &none).empty());
    }
  }
}

}  // namespace
}  // namespace sigindex::cli
