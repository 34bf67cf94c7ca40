// Several exclusive read-only handles on one index, each scanning a range of
// its entries on a thread of its own, answer together exactly as one scan.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sigindex/sigindex.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

std::string record(std::mt19937 &rng) {
  static const char *words[] = {
      "Smith", "JONES",   "whitby", "York",     "baptism",          "burial",
      "1843",  "St Mary", "Leeds",  "marriage", "Thornton-le-Dale", "p. 37"};
  std::string t;
  for (int i = 0, n = 2 + static_cast<int>(rng() % 6); i < n; ++i) {
    if (i) t += ' ';
    t += words[rng() % (sizeof words / sizeof *words)];
  }
  return t;
}

class ParallelScan : public testing::EngineTest {
 protected:
  // An index of count records (texts), then `deletions` of them deleted at
  // random, closed.
  void make_index(std::mt19937 &rng, int count, int deletions, std::vector<std::string> &texts) {
    const int16_t h = sigindex_create(path().c_str(), 4, 2, 1, 1);
    ASSERT_EQ(h, 0);
    for (int i = 0; i < count; ++i) {
      texts.push_back(record(rng));
      ASSERT_EQ(sigindex_add(h, texts.back().c_str()), i + 1);
    }
    for (int i = 0; i < deletions; ++i)
      sigindex_delete(h, static_cast<int32_t>(1 + rng() % texts.size()));
    ASSERT_EQ(sigindex_close(h), 1);
  }
};

TEST_F(ParallelScan, RangesOnThreadsAnswerAsOneScan) {
  const uint32_t seed = 4242;
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  ASSERT_NO_FATAL_FAILURE(make_index(rng, 20000, 500, texts));

  constexpr int kThreads = 4;
  std::vector<int16_t> handles;
  for (int t = 0; t < kThreads; ++t) {
    handles.push_back(sigindex_open(path().c_str(), 63, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY));
    ASSERT_GE(handles.back(), 0) << "exclusive read-only handles share the file";
  }
  const char *queries[][2] = {{"smith", "4"}, {"st mary 1843", "3"}, {"jones, ", "1"},
                              {"p. 37", "2"}, {"zzyzx", "4"},        {"a", "4"}};
  for (const auto &q : queries) {
    const int16_t type = static_cast<int16_t>(std::stoi(q[1]));
    SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + " query '" + q[0] + "'");
    // One scan, matches verified.
    ASSERT_EQ(sigindex_set_query(handles[0], q[0]), 1);
    std::vector<int32_t> expected;
    for (int32_t c; (c = sigindex_next_candidate(handles[0])) > 0;) {
      if (sigindex_verify(handles[0], texts[static_cast<size_t>(c - 1)].c_str(), q[0], type) == 1)
        expected.push_back(c);
    }
    // The same over ranges of uneven size, every thread at once.
    std::vector<std::vector<int32_t>> found(kThreads);
    std::vector<std::thread> threads;
    const int32_t cuts[kThreads + 1] = {1, 3001, 3002, 11000, 20001};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int16_t mine = handles[static_cast<size_t>(t)];
        // A second word verified in between keeps the thread's patterns busy.
        if (sigindex_set_query_range(mine, q[0], cuts[t], cuts[t + 1] - 1) != 1) return;
        for (int32_t c; (c = sigindex_next_candidate(mine)) > 0;) {
          sigindex_verify(mine, "whitby york", "york", 4);
          if (sigindex_verify(mine, texts[static_cast<size_t>(c - 1)].c_str(), q[0], type) == 1)
            found[static_cast<size_t>(t)].push_back(c);
        }
      });
    }
    for (std::thread &t : threads) t.join();
    std::vector<int32_t> joined;
    for (const auto &f : found) joined.insert(joined.end(), f.begin(), f.end());
    EXPECT_EQ(joined, expected);
  }
  for (int16_t handle : handles) EXPECT_EQ(sigindex_close(handle), 1);
}

// Threads that open and close exclusive handles while others scan on theirs
// each get a handle of their own, and every scan answers as one scan does.
TEST_F(ParallelScan, OpensAndClosesOnThreadsBesideScansGiveEachItsOwnHandle) {
  const uint32_t seed = 777;
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  ASSERT_NO_FATAL_FAILURE(make_index(rng, 5000, 0, texts));
  const char *query = "st mary";
  const uint8_t flags = SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY;
  const int16_t first = sigindex_open(path().c_str(), 63, flags);
  ASSERT_GE(first, 0);
  ASSERT_EQ(sigindex_set_query(first, query), 1);
  std::vector<int32_t> expected;
  for (int32_t c; (c = sigindex_next_candidate(first)) > 0;) expected.push_back(c);
  ASSERT_FALSE(expected.empty());

  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::vector<int16_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int16_t mine = sigindex_open(path().c_str(), 4, flags);
        if (mine < 0) {
          ++wrong[static_cast<size_t>(t)];
          continue;
        }
        taken[static_cast<size_t>(t)].push_back(mine);
        std::vector<int32_t> got;
        if (sigindex_set_query(mine, query) == 1) {
          for (int32_t c; (c = sigindex_next_candidate(mine)) > 0;) got.push_back(c);
        }
        if (got != expected) ++wrong[static_cast<size_t>(t)];
        if (sigindex_close(mine) != 1) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  // This thread scans on its handle meanwhile.
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(sigindex_set_query(first, query), 1);
    std::vector<int32_t> got;
    for (int32_t c; (c = sigindex_next_candidate(first)) > 0;) got.push_back(c);
    EXPECT_EQ(got, expected);
  }
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " thread " + std::to_string(t));
    EXPECT_EQ(wrong[static_cast<size_t>(t)], 0);
    EXPECT_EQ(taken[static_cast<size_t>(t)].size(), static_cast<size_t>(kRounds));
  }
  EXPECT_EQ(sigindex_close(first), 1);
  // Every handle was given back: the whole table can be taken again.
  std::vector<int16_t> all;
  for (int16_t got; (got = sigindex_open(path().c_str(), 1, flags)) >= 0;) all.push_back(got);
  EXPECT_EQ(all.size(), 64u);
  for (int16_t handle : all) EXPECT_EQ(sigindex_close(handle), 1);
}

}  // namespace
}  // namespace sigindex
