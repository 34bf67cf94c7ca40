/*
 * Checks how handles are given out, sized and given back: buffer sizes against a table of cases,
 * slot numbers as files are opened and closed, the code for a handle that is not open, and the
 * undoing of failed allocations. The tests share one handle table, so they rely on slot 0 being
 * free at the start and on closing what they open. Where an index is needed, it is created and
 * closed first, then opened again for the calls under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "sigindex/sigindex.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

using testing::EngineTest;

// The first four fields are inputs, the last two the expected sizes. A block is what fits the
// buffer: 16 KB of 32-byte signatures give 16384 / 32 = 512 entries.
struct SizingCase {
  int32_t sig_size;
  int16_t buffer_kb;
  int16_t shared;
  int32_t entry_count;
  uint16_t block_entries;
  uint16_t hitmap_size;
};

class HandleTable : public EngineTest {};

TEST_F(HandleTable, BuffersAreSizedFromTheBufferArgumentAndTheHeader) {
  // The buffer argument is held to 1 to 63 KB, so 0 and -5 act as 1 and 100 as 63. The hit map has
  // one block's bits plus a byte (1024 / 8 + 1 = 129), or a quarter of the entry count in bytes
  // where that is more (2000 / 4 = 500), up to 8191: 32768 entries would give 8192.
  const std::vector<SizingCase> cases = {
      {16, 1, 0, 0, 64, 9},       {16, 63, 0, 0, 4032, 505},   {16, 0, 0, 0, 64, 9},
      {16, -5, 0, 0, 64, 9},      {16, 100, 0, 0, 4032, 505},  {64, 1, 0, 0, 16, 3},
      {32, 16, 0, 0, 512, 65},    {16, 16, 0, 100, 1024, 129}, {64, 16, 0, 2000, 256, 500},
      {16, 40, 1, 2000, 64, 500}, {16, 16, 0, 32768, 1024, 8191}, {16, 16, 0, 2000000000, 1024, 8191},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("sig " + std::to_string(c.sig_size) + " kb " + std::to_string(c.buffer_kb) +
                 " shared " + std::to_string(c.shared) + " count " + std::to_string(c.entry_count));
    const int16_t h = fts_alloc_handle(c.shared);
    ASSERT_EQ(h, 0);
    ControlBlock *cb = fts_handle_slot(h).block;
    // Set by hand before the buffers are allocated, since their sizes depend on both; no file is
    // involved.
    cb->sig_size = c.sig_size;
    cb->entry_count = c.entry_count;
    ASSERT_EQ(fts_alloc_buffers(h, c.buffer_kb), 1);
    EXPECT_EQ(cb->block_entries, c.block_entries);
    EXPECT_EQ(cb->hitmap_size, c.hitmap_size);
    EXPECT_EQ(cb->sig_words, c.sig_size / 2);
    // A pass reads at least one whole block, so the map needs a bit for each of its entries.
    EXPECT_GE(8 * cb->hitmap_size, cb->block_entries);
    EXPECT_EQ(fts_handle_slot(h).shared, c.shared);
    fts_free_handle(h);
    EXPECT_EQ(fts_handle_slot(h).in_use, 0);
    EXPECT_EQ(fts_handle_slot(h).block, nullptr);
    EXPECT_EQ(fts_handle_slot(h).lock_slot, -1);
  }
}

TEST_F(HandleTable, TakesTheLowestFreeSlot) {
  const std::string p = path();
  ASSERT_GE(sigindex_create(p.c_str(), 1, 1, 1, 0), 0);
  ASSERT_EQ(sigindex_close(0), 1);
  EXPECT_EQ(sigindex_open(p.c_str(), 1, 2), 0);
  EXPECT_EQ(sigindex_open(p.c_str(), 1, 2), 1);
  EXPECT_EQ(sigindex_open(p.c_str(), 1, 2), 2);
  // Frees a slot between two used ones: the next open must get 1, not 3.
  EXPECT_EQ(sigindex_close(1), 1);
  EXPECT_EQ(sigindex_open(p.c_str(), 1, 2), 1);
  for (int16_t h : {0, 1, 2}) EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(HandleTable, SixtyFourHandlesAtMost) {
  const std::string p = path();
  ASSERT_EQ(sigindex_create(p.c_str(), 1, 1, 1, 0), 0);
  ASSERT_EQ(sigindex_close(0), 1);
  for (int16_t h = 0; h < 64; ++h) ASSERT_EQ(sigindex_open(p.c_str(), 1, 2), h);
  EXPECT_EQ(sigindex_open(p.c_str(), 1, 2), -17);
  EXPECT_EQ(sigindex_create(path("other.idx").c_str(), 1, 1, 1, 0), -1);
  // A size of -1 stands for a missing file: create has to find a slot before it touches the disk.
  EXPECT_EQ(testing::file_size(path("other.idx")), -1) << "create made a file without a handle";
  EXPECT_EQ(sigindex_close(37), 1);
  EXPECT_EQ(sigindex_open(p.c_str(), 1, 2), 37);
  for (int16_t h = 0; h < 64; ++h) ASSERT_EQ(sigindex_close(h), 1);
}

TEST_F(HandleTable, OperationsOnAHandleThatIsNotOpen) {
  const std::string p = path();
  ASSERT_EQ(sigindex_create(p.c_str(), 1, 1, 1, 0), 0);
  ASSERT_EQ(sigindex_add(0, "abc"), 1);
  ASSERT_EQ(sigindex_close(0), 1);
  const auto before = testing::read_file(p);
  // A slot that was used and closed, the numbers just outside 0 to 63, and both ends of int16_t.
  for (int16_t h : {int16_t{0}, int16_t{-1}, int16_t{64}, int16_t{32767}, int16_t{-32768}}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(sigindex_close(h), -18);
    EXPECT_EQ(sigindex_add(h, "x"), -18);
    EXPECT_EQ(sigindex_replace(h, "x", 1), -18);
    EXPECT_EQ(sigindex_delete(h, 1), -18);
    EXPECT_EQ(sigindex_set_query(h, "ab"), -18);
    EXPECT_EQ(sigindex_next_candidate(h), -18);
    EXPECT_EQ(sigindex_verify(h, "abc", "ab", 4), -18);
  }
  EXPECT_EQ(testing::read_file(p), before);
}

// Every allocation of create and open fails in turn: -1 (create, control
// block) or -2, with the slot free and no engine memory left.
TEST_F(HandleTable, EachFailingAllocationIsUndone) {
  const std::string p = path();
  for (int which : {0, 1}) {
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE((which ? "open, allocation " : "create, allocation ") + std::to_string(n));
      if (which == 1) {
        ASSERT_EQ(sigindex_create(p.c_str(), 4, 2, 1, 0), 0);
        ASSERT_EQ(sigindex_close(0), 1);
      }
      // Taken after the set-up above, so that the comparison below covers the failing call alone.
      const auto live = memory_.stats().live_blocks;
      memory_.fail(n);
      const int16_t h = which ? sigindex_open(p.c_str(), 4, 1) : sigindex_create(p.c_str(), 4, 2, 1, 0);
      const int64_t calls = memory_.calls();
      memory_.clear();
      // The injected failure lay beyond the last allocation, so nothing failed: six allocations
      // are made, and the loop ends at n = 7.
      if (n > calls) {
        ASSERT_EQ(h, 0) << "a run without an injected failure must succeed";
        EXPECT_EQ(n, 7) << "a control block and five buffers";
        EXPECT_EQ(sigindex_close(h), 1);
        break;
      }
      EXPECT_EQ(h, which == 0 && n == 1 ? -1 : -2);
      EXPECT_EQ(testing::open_handle_count(), 0);
      EXPECT_EQ(memory_.stats().live_blocks, live);
    }
  }
}

TEST(ResultText, EveryFailureCodeHasAMeaning) {
  for (int32_t code : {-1, -2, -4, -5, -6, -7, -8, -10, -13, -16, -17, -18, -19, -20, -21, -22, -23}) {
    const std::string text = sigindex_result_text(code);
    EXPECT_NE(text, "unknown result code") << code;
  }
  // -3 is a gap in the codes and must not borrow a neighbour's text.
  EXPECT_STREQ(sigindex_result_text(-3), "unknown result code");
  EXPECT_STREQ(sigindex_result_text(1), "success");
}

}  // namespace
}  // namespace sigindex
