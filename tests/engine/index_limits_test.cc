// Indexes at the far end of what 32-bit file positions allow, served from
// memory: queries over more passes than 16 bits count, and adds that would
// take the file beyond its last position.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/index_header.h"
#include "engine/signature.h"
#include "sigindex/sigindex.h"
#include "tests/support/index_fixture.h"
#include "tests/support/memory_index_files.h"

namespace sigindex {
namespace {

// The most entries a file may hold: its length, 512 + n * size, must stay a
// position (at most 2^31 - 1).
int32_t largest_count(int32_t shift) { return (INT32_MAX - kHeaderSize) >> shift; }

int64_t file_length(int32_t count, int32_t shift) {
  return kHeaderSize + (static_cast<int64_t>(count) << shift);
}

class IndexLimits : public testing::EngineTest {
 protected:
  // The header values create writes for size_code, 7-bit text, folded case.
  static ControlBlock values(int16_t size_code, int32_t count) {
    ControlBlock cb{};
    cb.sig_size = fts_sig_size_for(size_code);
    cb.sig_shift = fts_sig_shift_for(cb.sig_size);
    cb.fold_case = 1;
    cb.char_mode = 1;
    cb.use_pair_table = cb.sig_shift == 5 ? 1 : 0;
    cb.entry_count = count;
    return cb;
  }
  // An index file of cb.entry_count entries, none of them ever written: they
  // read as zero, live entries without a signature bit.
  void put_index(const ControlBlock &cb) {
    uint8_t header[kHeaderSize];
    fts_encode_header(cb, header);
    files_.write(path(), 0, header, kHeaderSize);
    files_.set_length(path(), file_length(cb.entry_count, cb.sig_shift));
  }
  static std::vector<uint8_t> signature(const ControlBlock &cb, const char *text) {
    std::vector<uint8_t> sig(static_cast<size_t>(cb.sig_size));
    fts_make_signature(text, cb, sig.data());
    return sig;
  }
  void put_entry(const ControlBlock &cb, int32_t n, const std::vector<uint8_t> &sig) {
    files_.write(path(), fts_entry_offset(cb, n), sig.data(), sig.size());
  }
  int32_t header_count() const {
    return static_cast<int32_t>(get_le32(files_.read(path(), 0, 4).data()));
  }
  // Every candidate of the query set on h, in the order given; a negative
  // result ends the list and is kept as its last element.
  static std::vector<int32_t> candidates(int16_t h) {
    std::vector<int32_t> out;
    for (int32_t c; (c = sigindex_next_candidate(h)) != 0;) {
      out.push_back(c);
      if (c < 0) break;
    }
    return out;
  }

  testing::MemoryIndexFiles files_;
};

bool holds(const std::vector<uint8_t> &entry, const std::vector<uint8_t> &query) {
  for (size_t i = 0; i < entry.size(); ++i) {
    if ((entry[i] & query[i]) != query[i]) return false;
  }
  return true;
}

// A handle created on an empty index gets the smallest hit map, one block,
// so each pass reads one block; 65,536 blocks make more passes than 16 bits
// count.
TEST_F(IndexLimits, AHandleCreatedEmptyScansMoreThan65535Passes) {
  const int16_t h = sigindex_create(path().c_str(), 1, 3, 1, 1);
  ASSERT_EQ(h, 0);
  const ControlBlock *cb = fts_check_handle(h);
  ASSERT_EQ(cb->block_entries, 16);
  ASSERT_EQ(8 * cb->hitmap_size / cb->block_entries, 1) << "one block per pass";
  constexpr int32_t kEntries = 65536 * 16;
  for (int32_t n = 1; n < kEntries; ++n) ASSERT_EQ(sigindex_add(h, "zz"), n);
  ASSERT_EQ(sigindex_add(h, "needle here"), kEntries);

  ASSERT_EQ(sigindex_set_query(h, "needle"), 1);
  EXPECT_EQ(candidates(h), std::vector<int32_t>{kEntries});
  ASSERT_EQ(sigindex_set_query_range(h, "needle", 1, kEntries), 1);
  EXPECT_EQ(candidates(h), std::vector<int32_t>{kEntries});
  ASSERT_EQ(sigindex_set_query_range(h, "needle", 70, kEntries + 5), 1);
  EXPECT_EQ(candidates(h), std::vector<int32_t>{kEntries});

  // Every entry, in ascending order: none is lost to a wrapped count.
  const bool needle_too = holds(signature(*cb, "needle here"), signature(*cb, "zz"));
  ASSERT_EQ(sigindex_set_query(h, "zz"), 1);
  int32_t count = 0;
  int32_t last = 0;
  int32_t c;
  while ((c = sigindex_next_candidate(h)) > 0) {
    ASSERT_GT(c, last);
    last = c;
    ++count;
  }
  EXPECT_EQ(c, 0);
  EXPECT_EQ(count, kEntries - 1 + (needle_too ? 1 : 0));
  EXPECT_EQ(sigindex_close(h), 1);
}

// A shared handle opened on an empty index keeps its one-block hit map while
// other writers grow the file to the largest count it can hold; each query
// re-reads the count.
TEST_F(IndexLimits, EveryEntryIsFoundUpToTheLargestFile) {
  for (int16_t size_code : {1, 2, 3}) {
    SCOPED_TRACE("size code " + std::to_string(size_code));
    ControlBlock cb = values(size_code, 0);
    put_index(cb);
    const int16_t h = sigindex_open(path().c_str(), 1, 0);
    ASSERT_EQ(h, 0);
    ASSERT_EQ(fts_handle_slot(h).shared, 1);
    const int32_t e = fts_check_handle(h)->block_entries;
    ASSERT_EQ(8 * fts_check_handle(h)->hitmap_size / e, 1) << "one block per pass";

    const int32_t n = largest_count(cb.sig_shift);
    cb.entry_count = n;
    put_index(cb);
    const int32_t range_first = n - 70000 * e + 1;  // a range of 70,000 passes
    const std::vector<int32_t> needles = {1,          2,           65536 * e,     65536 * e + 1,
                                          131072 * e + 5, n / 2,   range_first,   n - 1,
                                          n};
    const auto needle = signature(cb, "needle here");
    for (int32_t at : needles) put_entry(cb, at, needle);
    auto deleted = needle;
    deleted[0] |= kDeletedMark;
    put_entry(cb, 3, deleted);
    put_entry(cb, n - 2, deleted);

    ASSERT_EQ(sigindex_set_query(h, "needle"), 1);
    EXPECT_EQ(candidates(h), needles);
    ASSERT_EQ(sigindex_set_query_range(h, "needle", range_first, n), 1);
    EXPECT_EQ(candidates(h), (std::vector<int32_t>{range_first, n - 1, n}));
    EXPECT_EQ(sigindex_close(h), 1);
    EXPECT_EQ(files_.length(path()), file_length(n, cb.sig_shift));
  }
}

// The last entry a file can hold is added; the one after it is refused at
// once, queues nothing, and the index stays openable with every handle.
TEST_F(IndexLimits, AnAddBeyondTheLargestFileFails) {
  struct Row {
    int16_t size_code;
    uint8_t flags;
    int16_t buffer_kb;
  };
  const Row rows[] = {
      {1, SIGINDEX_OPEN_EXCLUSIVE, 1},  {1, SIGINDEX_OPEN_EXCLUSIVE, 63}, {1, 0, 1},
      {2, SIGINDEX_OPEN_EXCLUSIVE, 1},  {2, SIGINDEX_OPEN_EXCLUSIVE, 63}, {2, 0, 1},
      {3, SIGINDEX_OPEN_EXCLUSIVE, 1},  {3, SIGINDEX_OPEN_EXCLUSIVE, 63}, {3, 0, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE("size code " + std::to_string(row.size_code) + ", flags " +
                 std::to_string(row.flags) + ", " + std::to_string(row.buffer_kb) + " KB");
    const ControlBlock start = values(row.size_code, largest_count(fts_sig_shift_for(
                                                         fts_sig_size_for(row.size_code))) - 3);
    const int32_t n = start.entry_count + 3;
    put_index(start);
    int16_t h = sigindex_open(path().c_str(), row.buffer_kb, row.flags);
    ASSERT_EQ(h, 0);
    ControlBlock *cb = fts_check_handle(h);
    for (int32_t i = 1; i <= 3; ++i) {
      ASSERT_EQ(sigindex_add(h, ("needle " + std::to_string(i)).c_str()), start.entry_count + i);
    }
    const uint16_t waiting = cb->append_pending ? cb->pending_count : 0;
    EXPECT_EQ(waiting, (row.flags & SIGINDEX_OPEN_EXCLUSIVE) ? 3 : 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(sigindex_add(h, "needle too many"), SIGINDEX_ERR_WRITE);
      EXPECT_EQ(cb->append_pending ? cb->pending_count : 0, waiting) << "nothing queued";
      EXPECT_LE(files_.length(path()), file_length(n, start.sig_shift));
    }
    ASSERT_EQ(sigindex_set_query_range(h, "needle", n - 10, n), 1);
    EXPECT_EQ(candidates(h), (std::vector<int32_t>{n - 2, n - 1, n}));
    EXPECT_EQ(sigindex_add(h, "needle after the query"), SIGINDEX_ERR_WRITE);
    EXPECT_EQ(sigindex_close(h), 1);
    EXPECT_EQ(files_.length(path()), file_length(n, start.sig_shift));
    EXPECT_EQ(header_count(), n);

    for (uint8_t flags : {0, 1, 2, 3}) {
      SCOPED_TRACE("reopened with flags " + std::to_string(flags));
      h = sigindex_open(path().c_str(), 1, flags);
      ASSERT_EQ(h, 0);
      EXPECT_EQ(fts_check_handle(h)->entry_count, n);
      EXPECT_EQ(sigindex_add(h, "x"), SIGINDEX_ERR_WRITE);
      ASSERT_EQ(sigindex_set_query_range(h, "needle", n - 10, n), 1);
      EXPECT_EQ(candidates(h), (std::vector<int32_t>{n - 2, n - 1, n}));
      EXPECT_EQ(sigindex_close(h), 1);
    }
    EXPECT_EQ(files_.length(path()), file_length(n, start.sig_shift));
  }
}

// A shared handle whose count is out of date learns at its flush, under the
// header lock, that another writer took the last place: it writes nothing.
TEST_F(IndexLimits, AFlushNeverWritesPastTheLargestFile) {
  const ControlBlock start = values(1, largest_count(4) - 1);
  const int32_t n = start.entry_count + 1;
  put_index(start);
  const int16_t a = sigindex_open(path().c_str(), 1, 0);
  const int16_t b = sigindex_open(path().c_str(), 1, 0);
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 1);
  EXPECT_EQ(sigindex_add(a, "first writer"), n);
  EXPECT_EQ(fts_check_handle(b)->entry_count, n - 1);
  EXPECT_EQ(sigindex_add(b, "second writer"), SIGINDEX_ERR_WRITE);
  EXPECT_EQ(fts_check_handle(b)->append_pending, 0);
  EXPECT_EQ(files_.length(path()), file_length(n, 4));
  EXPECT_EQ(header_count(), n);
  EXPECT_EQ(sigindex_close(a), 1);
  EXPECT_EQ(sigindex_close(b), 1);
  EXPECT_EQ(testing::held_lock_slot_count(), 0);
}

}  // namespace
}  // namespace sigindex
