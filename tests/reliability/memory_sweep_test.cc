// Host memory sweeps: every allocation that create and open make fails in
// turn (once, or with every later one), until a run passes with no failure.
// Each failure gives -2 (create: -1 when the control block itself cannot be
// had) and leaves nothing behind: no handle, no memory, no descriptor, no
// lock, and the file as the failure table says.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host_memory.h"
#include "sigindex/sigindex.h"
#include "tests/reliability/engine_state.h"
#include "tests/reliability/index_image.h"
#include "tests/reliability/operation_codes.h"
#include "tests/support/index_fixture.h"

namespace sigindex::reliability {
namespace {

struct MemoryCase {
  const char *name;
  bool create;       // create; else open
  bool file_exists;  // create over an index that holds entries
  uint8_t flags;     // of the open
  int16_t buffer_kb;
  bool persist;
};

void PrintTo(const MemoryCase &c, std::ostream *os) { *os << c.name; }

class MemorySweep : public sigindex::testing::EngineTest,
                    public ::testing::WithParamInterface<MemoryCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const int16_t h = sigindex_create(path().c_str(), 4, 2, 1, 1);
    ASSERT_GE(h, 0);
    for (int i = 0; i < 300; ++i) ASSERT_GT(sigindex_add(h, ("entry " + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(sigindex_close(h), SIGINDEX_OK);
    start_ = sigindex::testing::read_file(path());
  }
  std::vector<uint8_t> start_;
};

TEST_P(MemorySweep, EveryAllocationFailsInTurn) {
  const MemoryCase &c = GetParam();
  const std::string file = c.create && !c.file_exists ? path("new.idx") : path();
  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    sigindex::testing::write_file(path(), start_);
    ::unlink(path("new.idx").c_str());
    const int descriptors = open_descriptor_count();
    host::fail_allocation(n, c.persist);
    const int16_t h = c.create ? sigindex_create(file.c_str(), c.buffer_kb, 2, 1, 1)
                               : sigindex_open(file.c_str(), c.buffer_kb, c.flags);
    const int64_t calls = host::allocation_calls();
    host::fail_allocation(0);
    const bool injected = calls >= n;
    if (!injected) {
      // Past the last allocation: the operation succeeds.
      ASSERT_GE(h, 0);
      EXPECT_TRUE(handle_table_consistent());
      EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
    } else if (c.create && n == 1) {
      EXPECT_EQ(h, SIGINDEX_ERR_CREATE) << "no memory for the control block";
    } else {
      EXPECT_EQ(h, SIGINDEX_ERR_MEMORY);
    }
    EXPECT_EQ(sigindex::testing::open_handle_count(), 0);
    EXPECT_EQ(sigindex::testing::held_lock_slot_count(), 0);
    EXPECT_TRUE(handle_table_consistent());
    EXPECT_EQ(host::memory_stats().live_blocks, live_blocks_at_start_) << "host memory left behind";
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_TRUE(no_lock_on_file(file));
    if (!c.create) {
      EXPECT_EQ(sigindex::testing::read_file(file), start_) << "open changed the file";
    } else if (injected && n == 1) {
      // Nothing was touched: an existing index keeps its entries, no new file.
      if (c.file_exists) {
        EXPECT_EQ(sigindex::testing::read_file(file), start_);
      } else {
        EXPECT_EQ(::access(file.c_str(), F_OK), -1);
      }
    } else {
      // A buffer failed (or nothing did): the new file with a complete header.
      const IndexImage image = read_index_image(file);
      EXPECT_EQ(image.size, 512);
      EXPECT_TRUE(count_matches_file(image));
    }
    if (HasFailure() || !injected) break;
    ASSERT_LT(n, 100);
  }
  // The control block and five buffers: the sweep passed every one of them.
  EXPECT_GE(n, 7);
  std::printf("[memory] %s: %lld runs, %lld allocations failed\n", c.name,
              static_cast<long long>(n), static_cast<long long>(n - 1));
}

const MemoryCase kCases[] = {
    {"create_new", true, false, 0, 4, false},
    {"create_new_persist", true, false, 0, 4, true},
    {"create_over_entries", true, true, 0, 63, false},
    {"create_over_entries_persist", true, true, 0, 63, true},
    {"open_exclusive", false, false, SIGINDEX_OPEN_EXCLUSIVE, 16, false},
    {"open_exclusive_persist", false, false, SIGINDEX_OPEN_EXCLUSIVE, 16, true},
    {"open_shared", false, false, 0, 16, false},
    {"open_shared_persist", false, false, 0, 16, true},
    {"open_read_only", false, false, SIGINDEX_OPEN_READ_ONLY, 1, false},
    {"open_read_only_persist", false, false, SIGINDEX_OPEN_READ_ONLY | SIGINDEX_OPEN_EXCLUSIVE, 1, true},
};

std::string memory_case_name(const ::testing::TestParamInfo<MemoryCase> &p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(HostMemory, MemorySweep, ::testing::ValuesIn(kCases), memory_case_name);

}  // namespace
}  // namespace sigindex::reliability
