// Memory sweeps: every allocation an operation makes fails in turn (once, or
// with every later one), until a run passes with no failure. The C API takes
// the engine's memory (here the tests' counting table), the host entry points
// host memory; either way a failure gives -2 (create: -1 when the control
// block itself cannot be had), the process goes on, and nothing is left
// behind: no handle, no live block in either memory, no descriptor, no lock,
// and the file: an open leaves it unchanged; a create whose control block
// failed touches nothing; a create whose buffer failed leaves the new index
// with its whole header and no entry. Operations on an open handle
// either succeed or give -2 with the handle and the file as they were.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/engine_entry_points.h"
#include "host/host_memory.h"
#include "host/host_runtime.h"
#include "host/host_value.h"
#include "sigindex/sigindex.h"
#include "tests/reliability/engine_state.h"
#include "tests/reliability/index_image.h"
#include "tests/support/index_fixture.h"

namespace sigindex::reliability {
namespace {

constexpr int32_t kStartEntries = 300;

// An index of 300 entries; each test starts every run from its bytes.
class Sweep : public sigindex::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    host::reset_memory_faults();
    host::set_out_of_memory(host::OutOfMemory::kReturnNull);
    host_live_at_start_ = host::memory_stats().live_blocks;
    const int16_t h = sigindex_create(path().c_str(), 4, 2, 1, 1);
    ASSERT_GE(h, 0);
    for (int i = 0; i < kStartEntries; ++i)
      ASSERT_GT(sigindex_add(h, ("entry " + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(sigindex_close(h), SIGINDEX_OK);
    start_ = sigindex::testing::read_file(path());
  }
  void TearDown() override {
    host::reset_memory_faults();
    EngineTest::TearDown();
    EXPECT_EQ(host::memory_stats().live_blocks, host_live_at_start_) << "host memory left behind";
  }

  // Nothing of the engine is left, in either memory.
  void expect_nothing_left(const std::string &file, int descriptors) {
    EXPECT_EQ(sigindex::testing::open_handle_count(), 0);
    EXPECT_EQ(sigindex::testing::held_lock_slot_count(), 0);
    EXPECT_TRUE(handle_table_consistent());
    EXPECT_EQ(memory_.stats().live_blocks, live_blocks_at_start_) << "engine memory left behind";
    EXPECT_EQ(memory_.stats().size_mismatches, 0);
    EXPECT_EQ(host::memory_stats().live_blocks, host_live_at_start_) << "host memory left behind";
    EXPECT_EQ(host::memory_stats().size_mismatches, 0);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_TRUE(no_lock_on_file(file));
  }

  std::vector<uint8_t> start_;
  int64_t host_live_at_start_ = 0;
};

// ------------------------------------------------------------ create and open

struct OpenCase {
  const char *name;
  bool host;         // through CFTSCREA / CFTSOPEN and host memory; else the C API
  bool create;       // create; else open
  bool file_exists;  // create over an index that holds entries
  uint8_t flags;     // of the open
  int16_t buffer_kb;
  bool persist;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenSweep : public Sweep, public ::testing::WithParamInterface<OpenCase> {
 protected:
  // Fails the nth allocation of the memory the case uses and makes the call.
  int16_t open_failing(const OpenCase &c, const std::string &file, int64_t n, int64_t *calls) {
    int16_t h = 0;
    if (c.host) {
      using host::Value;
      EXPECT_TRUE(host::register_engine_entry_points());
      host::fail_allocation(n, c.persist);
      const Value r =
          c.create ? host::call("CFTSCREA", {Value::character(file), Value::integer(c.buffer_kb),
                                             Value::integer(2), Value::logical(true),
                                             Value::integer(1)})
                   : host::call("CFTSOPEN", {Value::character(file), Value::integer(c.buffer_kb),
                                             Value::integer(c.flags)});
      *calls = host::allocation_calls();
      host::fail_allocation(0);
      h = static_cast<int16_t>(r.integer_value());
    } else {
      memory_.fail(n, c.persist);
      h = c.create ? sigindex_create(file.c_str(), c.buffer_kb, 2, 1, 1)
                   : sigindex_open(file.c_str(), c.buffer_kb, c.flags);
      *calls = memory_.calls();
      memory_.clear();
    }
    return h;
  }
};

TEST_P(OpenSweep, EveryAllocationFailsInTurn) {
  const OpenCase &c = GetParam();
  const std::string file = c.create && !c.file_exists ? path("new.idx") : path();
  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    sigindex::testing::write_file(path(), start_);
    ::unlink(path("new.idx").c_str());
    const int descriptors = open_descriptor_count();
    const int64_t engine_allocations = memory_.stats().allocations;
    const int64_t host_allocations = host::memory_stats().allocations;
    int64_t calls = 0;
    const int16_t h = open_failing(c, file, n, &calls);
    const bool injected = calls >= n;
    // Each API allocates from its own memory only.
    EXPECT_EQ(c.host ? memory_.stats().allocations : host::memory_stats().allocations,
              c.host ? engine_allocations : host_allocations);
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
    expect_nothing_left(file, descriptors);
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

const OpenCase kOpenCases[] = {
    {"create_new", false, true, false, 0, 4, false},
    {"create_new_persist", false, true, false, 0, 4, true},
    {"create_over_entries", false, true, true, 0, 63, false},
    {"create_over_entries_persist", false, true, true, 0, 63, true},
    {"open_exclusive", false, false, false, SIGINDEX_OPEN_EXCLUSIVE, 16, false},
    {"open_exclusive_persist", false, false, false, SIGINDEX_OPEN_EXCLUSIVE, 16, true},
    {"open_shared", false, false, false, 0, 16, false},
    {"open_shared_persist", false, false, false, 0, 16, true},
    {"open_read_only", false, false, false, SIGINDEX_OPEN_READ_ONLY, 1, false},
    {"open_read_only_persist", false, false, false, SIGINDEX_OPEN_READ_ONLY | SIGINDEX_OPEN_EXCLUSIVE, 1, true},
    {"host_create_new", true, true, false, 0, 4, false},
    {"host_create_over_entries_persist", true, true, true, 0, 63, true},
    {"host_open_exclusive", true, false, false, SIGINDEX_OPEN_EXCLUSIVE, 16, false},
    {"host_open_shared_persist", true, false, false, 0, 16, true},
};

std::string open_case_name(const ::testing::TestParamInfo<OpenCase> &p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Memory, OpenSweep, ::testing::ValuesIn(kOpenCases), open_case_name);

// --------------------------------------------------- operations on a handle

enum class HandleOp {
  kAdd,
  kReplace,
  kDelete,
  kSetQuery,
  kSetQueryRange,
  kSetQueryFuzzy,
  kNext,
  kNextFuzzy,
  kVerify,
  kVerifyFuzzy,
  kClose
};

struct HandleCase {
  const char *name;
  HandleOp op;
  uint8_t flags;  // of the open
};

void PrintTo(const HandleCase &c, std::ostream *os) { *os << c.name; }

class HandleSweep : public Sweep,
                    public ::testing::WithParamInterface<std::tuple<HandleCase, bool>> {};

// The operation on the open handle h.
int32_t run_op(HandleOp op, int16_t h) {
  switch (op) {
    case HandleOp::kAdd:
      return sigindex_add(h, "a new entry");
    case HandleOp::kReplace:
      return sigindex_replace(h, "a replaced entry", 5);
    case HandleOp::kDelete:
      return sigindex_delete(h, 7);
    case HandleOp::kSetQuery:
      return sigindex_set_query(h, "entry 12");
    case HandleOp::kSetQueryRange:
      return sigindex_set_query_range(h, "entry", 10, 20);
    case HandleOp::kSetQueryFuzzy:
      return sigindex_set_query_fuzzy(h, "entyr 12", 2);
    case HandleOp::kNext:
    case HandleOp::kNextFuzzy:
      return sigindex_next_candidate(h);
    case HandleOp::kVerify:
      return sigindex_verify(h, "the entry 12 of many", "entry 12", SIGINDEX_MATCH_SUBSTRING);
    case HandleOp::kVerifyFuzzy:
      // A query beyond 64 bytes takes the banded search: 2 edits away.
      return sigindex_verify_fuzzy(
          h, "the entry 12 of many, and of a great many more than that, in the parish of whitby",
          "entry 12 of many, and of a great many more than that, in the parsh of whitbey", 2) == 3
                 ? SIGINDEX_OK
                 : 0;
    case HandleOp::kClose:
      return sigindex_close(h);
  }
  return 0;
}

// Whether r is the operation's success on the index of 300 entries.
bool succeeded(HandleOp op, int32_t r) {
  switch (op) {
    case HandleOp::kAdd:
      return r == kStartEntries + 1;
    case HandleOp::kNext:
    case HandleOp::kNextFuzzy:
      return r > 0;
    default:
      return r == SIGINDEX_OK;
  }
}

TEST_P(HandleSweep, EachOperationSucceedsOrGivesMinusTwo) {
  const HandleCase &c = std::get<0>(GetParam());
  const bool persist = std::get<1>(GetParam());
  const bool read_only = (c.flags & SIGINDEX_OPEN_READ_ONLY) != 0;
  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails" + (persist ? " and every later one" : ""));
    sigindex::testing::write_file(path(), start_);
    const int descriptors = open_descriptor_count();
    const int16_t h = sigindex_open(path().c_str(), 4, c.flags);
    ASSERT_GE(h, 0);
    // What the operation needs beforehand: a query to walk, an entry waiting.
    if (c.op == HandleOp::kNext) {
      ASSERT_EQ(sigindex_set_query(h, "entry 12"), SIGINDEX_OK);
    }
    if (c.op == HandleOp::kNextFuzzy) {
      ASSERT_EQ(sigindex_set_query_fuzzy(h, "entyr 12", 2), SIGINDEX_OK);
    }
    if (c.op == HandleOp::kClose && !read_only) {
      ASSERT_EQ(sigindex_add(h, "waiting"), kStartEntries + 1);
    }
    const std::vector<uint8_t> before = sigindex::testing::read_file(path());
    const int64_t live_before = memory_.stats().live_blocks;

    memory_.fail(n, persist);
    const int32_t r = run_op(c.op, h);
    const int64_t calls = memory_.calls();
    memory_.clear();
    const bool injected = calls >= n;

    const bool refused_read_only = read_only && r == SIGINDEX_ERR_WRITE &&
                                   (c.op == HandleOp::kAdd || c.op == HandleOp::kReplace ||
                                    c.op == HandleOp::kDelete);
    if (injected) {
      EXPECT_TRUE(succeeded(c.op, r) || r == SIGINDEX_ERR_MEMORY || refused_read_only)
          << "gave " << r;
    } else {
      EXPECT_TRUE(succeeded(c.op, r) || refused_read_only) << "without a failure, gave " << r;
    }
    if (r == SIGINDEX_ERR_MEMORY) {
      EXPECT_EQ(sigindex::testing::read_file(path()), before) << "a failed operation changed the file";
      EXPECT_EQ(memory_.stats().live_blocks, live_before);
    }
    if (c.op != HandleOp::kClose) {
      EXPECT_EQ(sigindex::testing::open_handle_count(), 1);
      EXPECT_TRUE(handle_table_consistent());
      EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
    }
    expect_nothing_left(path(), descriptors);
    const IndexImage image = read_index_image(path());
    EXPECT_TRUE(count_matches_file(image));
    if (HasFailure() || !injected) break;
    ASSERT_LT(n, 100);
  }
  std::printf("[memory] %s%s: %lld allocations failed\n", c.name, persist ? " (persist)" : "",
              static_cast<long long>(n - 1));
}

const HandleCase kHandleCases[] = {
    {"add_exclusive", HandleOp::kAdd, SIGINDEX_OPEN_EXCLUSIVE},
    {"add_shared", HandleOp::kAdd, 0},
    {"replace_exclusive", HandleOp::kReplace, SIGINDEX_OPEN_EXCLUSIVE},
    {"replace_shared", HandleOp::kReplace, 0},
    {"delete_exclusive", HandleOp::kDelete, SIGINDEX_OPEN_EXCLUSIVE},
    {"delete_shared", HandleOp::kDelete, 0},
    {"set_query_exclusive", HandleOp::kSetQuery, SIGINDEX_OPEN_EXCLUSIVE},
    {"set_query_shared", HandleOp::kSetQuery, 0},
    {"set_query_range_read_only", HandleOp::kSetQueryRange, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY},
    {"set_query_range_shared", HandleOp::kSetQueryRange, 0},
    {"set_query_fuzzy_exclusive", HandleOp::kSetQueryFuzzy, SIGINDEX_OPEN_EXCLUSIVE},
    {"set_query_fuzzy_shared", HandleOp::kSetQueryFuzzy, 0},
    {"next_candidate_fuzzy_exclusive", HandleOp::kNextFuzzy, SIGINDEX_OPEN_EXCLUSIVE},
    {"next_candidate_fuzzy_shared", HandleOp::kNextFuzzy, 0},
    {"verify_fuzzy_exclusive", HandleOp::kVerifyFuzzy, SIGINDEX_OPEN_EXCLUSIVE},
    {"next_candidate_exclusive", HandleOp::kNext, SIGINDEX_OPEN_EXCLUSIVE},
    {"next_candidate_shared_read_only", HandleOp::kNext, SIGINDEX_OPEN_READ_ONLY},
    {"verify_exclusive", HandleOp::kVerify, SIGINDEX_OPEN_EXCLUSIVE},
    {"verify_shared", HandleOp::kVerify, 0},
    {"close_with_an_add_waiting", HandleOp::kClose, SIGINDEX_OPEN_EXCLUSIVE},
    {"close_shared", HandleOp::kClose, 0},
    {"close_read_only", HandleOp::kClose, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY},
};

std::string handle_case_name(const ::testing::TestParamInfo<std::tuple<HandleCase, bool>> &p) {
  return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "_persist" : "");
}

INSTANTIATE_TEST_SUITE_P(Memory, HandleSweep,
                         ::testing::Combine(::testing::ValuesIn(kHandleCases), ::testing::Bool()),
                         handle_case_name);

}  // namespace
}  // namespace sigindex::reliability
