/*
 * Runs real processes against one index file opened in shared mode and checks that their changes
 * neither collide nor stay hidden. Forked children report through exit codes and, for the writers,
 * through side files of entry numbers. The parent waits for them, then compares those reports with
 * the raw file and with query results.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/handle_table.h"
#include "sigindex/sigindex.h"
#include "tests/support/child_process.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

class SharedIndex : public testing::EngineTest {};

// The text follows from writer and sequence alone, so the parent can rebuild what a child added
// from the two numbers.
std::string text_for(int writer, int seq) {
  return "writer" + std::to_string(writer) + " record" + std::to_string(seq) + " end";
}

// Several processes add at once, retrying on -20: every entry is present
// once, numbers are unique and equal positions, the header counts them all.
TEST_F(SharedIndex, WritersInSeveralProcesses) {
  const std::string p = path();
  ASSERT_EQ(sigindex_create(p.c_str(), 1, 2, 1, 0), 0);
  ASSERT_EQ(sigindex_close(0), 1);
  constexpr int kWriters = 4;
  constexpr int kAdds = 250;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      int16_t h;
      while ((h = sigindex_open(p.c_str(), 1, 0)) == -20) {
      }
      // Without a shared handle the run would prove nothing about writers competing, so the child
      // stops with its own code.
      if (h < 0 || fts_handle_slot(h).shared != 1) _exit(10);
      std::ofstream out(p + ".numbers" + std::to_string(w));
      for (int i = 0; i < kAdds; ++i) {
        int32_t n;
        while ((n = sigindex_add(h, text_for(w, i).c_str())) == -20) {
          sched_yield();
        }
        if (n <= 0) _exit(11);
        out << n << ' ' << i << '\n';
      }
      // _exit runs no destructors, so the numbers still buffered in the stream would be lost
      // without this close.
      out.close();
      _exit(sigindex_close(h) == 1 ? 0 : 12);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  std::map<int32_t, std::string> by_number;
  for (int w = 0; w < kWriters; ++w) {
    std::ifstream in(p + ".numbers" + std::to_string(w));
    int32_t n;
    int i;
    // Starting at 0 also rejects a first number below 1.
    int last = 0;
    while (in >> n >> i) {
      EXPECT_GT(n, last) << "one process's numbers ascend";
      last = n;
      EXPECT_TRUE(by_number.emplace(n, text_for(w, i)).second) << "number " << n << " given twice";
    }
  }
  // With 1000 distinct keys, the lowest 1 and the highest 1000, the numbers can have no gap.
  ASSERT_EQ(by_number.size(), static_cast<size_t>(kWriters * kAdds));
  EXPECT_EQ(by_number.begin()->first, 1);
  EXPECT_EQ(by_number.rbegin()->first, kWriters * kAdds);
  const auto bytes = testing::read_file(p);
  // A 512-byte header and 32 bytes for each of 1000 entries make 32512.
  EXPECT_EQ(bytes.size(), 512u + 32u * kWriters * kAdds);
  EXPECT_EQ(bytes[0] | bytes[1] << 8, kWriters * kAdds);

  const int16_t h = sigindex_open(p.c_str(), 16, 3);
  ASSERT_EQ(h, 0);
  for (const auto &[n, text] : by_number) {
    ASSERT_EQ(sigindex_set_query(h, text.c_str()), 1);
    bool found = false;
    // Other entries may be candidates too: "writer1 record10 end" holds every pair of "writer1
    // record1 end". The test is therefore that n is among them.
    for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) found |= c == n;
    ASSERT_TRUE(found) << "entry " << n << " is not at its number";
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

// A shared reader sees what another process added, replaced and deleted.
TEST_F(SharedIndex, ReadersSeeOtherProcessesChanges) {
  const std::string p = path();
  int16_t h = sigindex_create(p.c_str(), 1, 1, 1, 0);
  for (int i = 1; i <= 10; ++i) sigindex_add(h, "old record");
  ASSERT_EQ(sigindex_close(h), 1);
  h = sigindex_open(p.c_str(), 1, 0);
  ASSERT_EQ(h, 0);
  ASSERT_EQ(sigindex_set_query(h, "old record"), 1);
  while (sigindex_next_candidate(h) > 0) {
  }
  EXPECT_EQ(testing::run_in_child([&] {
              const int16_t w = sigindex_open(p.c_str(), 1, 0);
              if (w < 0) return 10;
              // The first 11 is the expected entry number, the returned 11 a failure code.
              if (sigindex_add(w, "new record") != 11) return 11;
              if (sigindex_delete(w, 2) != 1) return 12;
              if (sigindex_replace(w, "changed", 3) != 1) return 13;
              return sigindex_close(w) == 1 ? 0 : 14;
            }),
            0);
  ASSERT_EQ(sigindex_set_query(h, "record"), 1);
  std::vector<int32_t> got;
  for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) got.push_back(c);
  // Entry 2 is deleted, entry 3 now reads "changed", and 11 is the child's addition.
  EXPECT_EQ(got, (std::vector<int32_t>{1, 4, 5, 6, 7, 8, 9, 10, 11}));
  // The handle was opened at ten entries, so 12 shows that it counts the child's addition before
  // numbering its own.
  EXPECT_EQ(sigindex_add(h, "mine"), 12);
  EXPECT_EQ(sigindex_close(h), 1);
}

}  // namespace
}  // namespace sigindex
