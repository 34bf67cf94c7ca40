/*
 * Checks how entries are added, replaced and deleted in an index file, on shared and unshared
 * handles, and what a failed seek, read, write, lock or commit leaves behind. The tests compare
 * return codes with the raw file: a 512-byte header that starts with the entry count, then 16
 * bytes per entry, so entry n begins at 512 + (n - 1) * 16. On an unshared handle adds wait in a
 * buffer and the header count is written at close, while a shared add puts batch and count in the
 * file before it returns.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "sigindex/sigindex.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"
#include "tests/support/memory_index_files.h"

namespace sigindex {
namespace {

using testing::Call;
using testing::FileFaults;

// Assembles the first four bytes as a little-endian number: 41 00 00 00 in hex gives 65. The top
// byte is made unsigned so that its shift cannot run into the sign bit of int.
int32_t header_count(const std::string &p) {
  const auto b = testing::read_file(p);
  return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

std::string text_of(int n) { return "record number " + std::to_string(n) + " of the test"; }

class Entries : public testing::EngineTest {
 protected:
  // A new index of n entries with 16-byte signatures, opened with flags.
  int16_t open_index(int n, uint8_t flags, int16_t buffer_kb = 1) {
    // Closing writes the waiting adds and the header count, so the handle opened next finds n
    // entries in the file and calls counted later belong to the operation under test.
    int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
    for (int i = 1; i <= n; ++i) sigindex_add(h, text_of(i).c_str());
    sigindex_close(h);
    h = sigindex_open(path().c_str(), buffer_kb, flags);
    EXPECT_GE(h, 0);
    if (!(flags & 1)) {
      EXPECT_EQ(fts_handle_slot(h).shared, 1);
    }
    return h;
  }
  // The division drops a torn tail: a file of 568 bytes has 56 after the header, which is 3 whole
  // entries and 8 bytes left over.
  int32_t whole_entries() const { return static_cast<int32_t>((testing::file_size(path()) - 512) / 16); }
  // Every live entry is found by its own text at its own number.
  void expect_entries_at_their_numbers(int16_t h, int32_t last) {
    // Holds only while no entry from 1 to last has been deleted or given another text. Other
    // entries may turn up as candidates too, so the loop asks just that n is among them.
    for (int n = 1; n <= last; ++n) {
      ASSERT_GE(sigindex_set_query(h, text_of(n).c_str()), 1);
      bool found = false;
      for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) found |= c == n;
      EXPECT_TRUE(found) << "entry " << n << " lost its number";
    }
  }
};

// The buffer holds 64 signatures of 16 bytes. The first 63 adds therefore leave just the header in
// the file, and the 64th writes the full batch: 512 + 1024 = 1536 bytes.
TEST_F(Entries, AppendsWaitUntilTheBlockBufferIsFull) {
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
  ASSERT_EQ(h, 0);
  for (int i = 1; i <= 63; ++i) ASSERT_EQ(sigindex_add(h, text_of(i).c_str()), i);
  EXPECT_EQ(testing::file_size(path()), 512);
  EXPECT_EQ(sigindex_add(h, text_of(64).c_str()), 64);
  EXPECT_EQ(testing::file_size(path()), 1536);
  // The entries are in the file but the header still says 0; this handle brings the count up to
  // date at close.
  EXPECT_EQ(header_count(path()), 0);
  EXPECT_EQ(sigindex_add(h, text_of(65).c_str()), 65);
  EXPECT_EQ(testing::file_size(path()), 1536);
  const auto before = testing::read_file(path());
  // Entry 65 is still waiting, so delete must write it before it can mark it. It lands at 512 + 64
  // * 16 = 1536, and the earlier bytes, header included, stay as they were.
  EXPECT_EQ(sigindex_delete(h, 65), 1);
  const auto after = testing::read_file(path());
  ASSERT_EQ(after.size(), 1552u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_EQ(after[1536] & 0x80, 0x80);
  EXPECT_EQ(sigindex_delete(h, 66), -7);
  EXPECT_EQ(testing::read_file(path()), after);
  EXPECT_EQ(sigindex_close(h), 1);
  EXPECT_EQ(header_count(path()), 65);
}

// Deleting sets the top bit of the entry's first byte and leaves its other 15 bytes alone;
// replacing puts a new signature in place, and the entry is found again under its old number.
TEST_F(Entries, DeleteChangesOnlyTheMarkAndReplaceRevives) {
  const int16_t h = open_index(5, 1);
  const auto before = testing::read_file(path());
  EXPECT_EQ(sigindex_delete(h, 3), 1);
  auto after = testing::read_file(path());
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (i == 512 + 2 * 16) {
      EXPECT_EQ(after[i], before[i] | 0x80);
    } else {
      ASSERT_EQ(after[i], before[i]) << i;
    }
  }
  EXPECT_EQ(sigindex_delete(h, 3), -8);
  EXPECT_EQ(testing::read_file(path()), after);
  ASSERT_EQ(sigindex_set_query(h, text_of(3).c_str()), 1);
  for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) EXPECT_NE(c, 3);
  EXPECT_EQ(sigindex_replace(h, "a new text for three", 3), 1);
  ASSERT_EQ(sigindex_set_query(h, "a new text for three"), 1);
  EXPECT_EQ(sigindex_next_candidate(h), 3) << "a replaced entry is live again";
  // With five entries the valid numbers are 1 to 5. The two extremes would overflow if the file
  // offset were worked out in 32 bits before the range check.
  for (int32_t bad : {0, -1, 6, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(sigindex_delete(h, bad), -7) << bad;
    EXPECT_EQ(sigindex_replace(h, "x", bad), -7) << bad;
  }
  EXPECT_EQ(sigindex_close(h), 1);
  const int16_t empty = sigindex_create(path("e.idx").c_str(), 1, 1, 1, 0);
  EXPECT_EQ(sigindex_delete(empty, 1), -7);
  EXPECT_EQ(sigindex_replace(empty, "x", 1), -7);
  EXPECT_EQ(sigindex_close(empty), 1);
}

// Replace and delete work on the file, so both first write what is waiting: the replace sends out
// ten entries, and the delete of entry 11 sends out the one added since.
TEST_F(Entries, WaitingEntriesCanBeReplacedAndDeleted) {
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(sigindex_add(h, text_of(i).c_str()), i);
  EXPECT_EQ(sigindex_replace(h, "replacement", 7), 1);
  EXPECT_EQ(testing::file_size(path()), 512 + 160) << "the entry-count step wrote the batch";
  EXPECT_EQ(sigindex_add(h, text_of(11).c_str()), 11);
  EXPECT_EQ(sigindex_delete(h, 11), 1);
  EXPECT_EQ(sigindex_set_query(h, "replacement"), 1);
  EXPECT_EQ(sigindex_next_candidate(h), 7);
  EXPECT_EQ(sigindex_close(h), 1);
}

// With 63 entries waiting, the 64th add fills the buffer and triggers the flush that is made to
// fail. The add must then withdraw only its own signature. After a half write, 1024 / 2 = 512
// bytes or 32 signatures are in the file and 63 - 32 = 31 still wait; after the other two faults
// all 63 do.
TEST_F(Entries, UnsharedFlushFailures) {
  struct Row {
    const char *what;
    Call kind;
    bool short_write;
    int32_t count_after;  // whole entries counted after the failed add
  };
  const Row rows[] = {
      {"seek to the end", Call::kSeek, false, 0},
      {"write of the batch", Call::kWrite, false, 0},
      {"a batch written in part (disk full)", Call::kWrite, true, 32},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
    for (int i = 1; i <= 63; ++i) ASSERT_EQ(sigindex_add(h, text_of(i).c_str()), i);
    {
      FileFaults faults;
      if (row.short_write) {
        faults.short_write(1, true);
      } else {
        faults.fail(row.kind, 1, true);
      }
      EXPECT_EQ(sigindex_add(h, text_of(64).c_str()), row.kind == Call::kSeek ? -4 : -6);
      EXPECT_EQ(fts_check_handle(h)->entry_count, row.count_after);
      EXPECT_EQ(whole_entries(), row.count_after) << "the count equals the whole signatures";
      EXPECT_EQ(fts_check_handle(h)->pending_count, 63 - row.count_after)
          << "the failed add took its signature back; the earlier ones wait";
    }
    // The fault is gone: the add is retried and the waiting entries go to
    // the file at their numbers.
    EXPECT_EQ(sigindex_add(h, text_of(64).c_str()), 64);
    EXPECT_EQ(sigindex_add(h, text_of(65).c_str()), 65);
    expect_entries_at_their_numbers(h, 65);
    EXPECT_EQ(sigindex_close(h), 1);
    EXPECT_EQ(header_count(path()), 65);
    EXPECT_EQ(whole_entries(), 65);
  }
}

TEST_F(Entries, SharedAddsAreWrittenCountedAndCommittedAtOnce) {
  const int16_t h = open_index(3, 0);
  FileFaults faults;
  EXPECT_EQ(sigindex_add(h, text_of(4).c_str()), 4);
  EXPECT_EQ(header_count(path()), 4);
  EXPECT_EQ(whole_entries(), 4);
  EXPECT_EQ(faults.calls(Call::kSync), 1);
  EXPECT_EQ(testing::held_lock_slot_count(), 0);
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(Entries, SharedFlushFailures) {
  // The calls of one shared add, by kind: locks 1 header, 2 entry, 3 header
  // release, 4 entry release; reads 1 the count; writes 1 the count, 2 the
  // batch, 3 the count taken back; sync 1 the commit.
  struct Row {
    const char *what;
    Call kind;
    int64_t nth;
    int32_t expected;
    bool written;   // the new entry is in the file
  };
  // The order of the calls explains the last column: a fault up to the batch write leaves the
  // entry out, whereas from the commit on the entry is already in the file and the error reports
  // only the missing commit or release.
  const Row rows[] = {
      {"header lock refused", Call::kLock, 1, -20, false},
      {"entry lock refused", Call::kLock, 2, -20, false},
      {"count unreadable", Call::kRead, 1, -5, false},
      {"count not written", Call::kWrite, 1, -6, false},
      {"batch not written", Call::kWrite, 2, -6, false},
      {"commit failed", Call::kSync, 1, -23, true},
      {"header lock not released", Call::kLock, 3, -22, true},
      {"entry lock not released", Call::kLock, 4, -22, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const int16_t h = open_index(3, 0);
    {
      FileFaults faults;
      // EAGAIN is what a lock held elsewhere gives. The value matters, because EINVAL from a lock
      // counts as a file system without locking and would let the add go on.
      faults.fail(row.kind, row.nth, false, row.kind == Call::kLock ? EAGAIN : EIO);
      EXPECT_EQ(sigindex_add(h, text_of(4).c_str()), row.expected);
      EXPECT_EQ(faults.injected(), 1);
    }
    EXPECT_EQ(whole_entries(), row.written ? 4 : 3);
    EXPECT_EQ(header_count(path()), whole_entries()) << "the header counts what the file holds";
    EXPECT_EQ(fts_check_handle(h)->entry_count, whole_entries());
    EXPECT_EQ(fts_check_handle(h)->append_pending, 0) << "a failed shared add leaves nothing waiting";
    // Lock call 4 releases the entry. When it fails, the handle keeps slot 0 as its own, and that
    // record is what lets close give the lock back.
    if (row.nth == 4 && row.kind == Call::kLock) {
      EXPECT_EQ(fts_handle_slot(h).lock_slot, 0) << "a failed release stays recorded";
    } else {
      EXPECT_EQ(testing::held_lock_slot_count(), 0);
    }
    EXPECT_EQ(sigindex_close(h), 1);
    EXPECT_EQ(testing::held_lock_slot_count(), 0) << "close releases what the handle held";
    EXPECT_EQ(whole_entries(), row.written ? 4 : 3);
    EXPECT_EQ(header_count(path()), whole_entries());
  }
  // A batch that reaches the file only in part: the count is taken back.
  const int16_t h = open_index(3, 0);
  {
    FileFaults faults;
    faults.short_write(2, true);
    EXPECT_EQ(sigindex_add(h, text_of(4).c_str()), -6);
  }
  EXPECT_EQ(header_count(path()), 3);
  EXPECT_EQ(testing::file_size(path()), 512 + 3 * 16 + 8) << "a torn half signature";
  // Adding again starts at 512 + 3 * 16 = 560 and not at the end of the file, 568, which would put
  // entry 4 half a signature out of step.
  EXPECT_EQ(sigindex_add(h, text_of(4).c_str()), 4) << "retried, at its position over the torn half";
  EXPECT_EQ(testing::file_size(path()), 512 + 4 * 16);
  expect_entries_at_their_numbers(h, 4);
  EXPECT_EQ(sigindex_close(h), 1);
}

// A replace or delete that fails before its write must leave the whole file as it was. A failed
// commit or entry release comes after the write, so the change stays although the call returns an
// error.
TEST_F(Entries, ReplaceAndDeleteFailures) {
  struct Row {
    const char *what;
    bool shared;
    bool is_delete;
    Call kind;
    int64_t nth;
    int16_t expected;
    bool changed;
  };
  // Unshared: replace seeks once and writes once; delete seeks, reads a
  // byte, seeks back and writes it. Shared: the entry-count step takes lock
  // 1 and releases with lock 2 and reads the count first; the entry lock is
  // lock 3 and its release lock 4.
  const Row rows[] = {
      {"replace: seek", false, false, Call::kSeek, 1, -4, false},
      {"replace: write", false, false, Call::kWrite, 1, -6, false},
      {"delete: seek", false, true, Call::kSeek, 1, -4, false},
      {"delete: read", false, true, Call::kRead, 1, -5, false},
      {"delete: seek back", false, true, Call::kSeek, 2, -4, false},
      {"delete: write", false, true, Call::kWrite, 1, -6, false},
      {"shared replace: count lock", true, false, Call::kLock, 1, -20, false},
      {"shared replace: count read", true, false, Call::kRead, 1, -5, false},
      {"shared replace: count unlock", true, false, Call::kLock, 2, -22, false},
      {"shared replace: entry lock", true, false, Call::kLock, 3, -20, false},
      {"shared replace: write", true, false, Call::kWrite, 1, -6, false},
      {"shared replace: commit", true, false, Call::kSync, 1, -23, true},
      {"shared replace: entry unlock", true, false, Call::kLock, 4, -22, true},
      {"shared delete: entry lock", true, true, Call::kLock, 3, -20, false},
      {"shared delete: read", true, true, Call::kRead, 2, -5, false},
      {"shared delete: write", true, true, Call::kWrite, 1, -6, false},
      {"shared delete: commit", true, true, Call::kSync, 1, -23, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const int16_t h = open_index(4, row.shared ? 0 : 1);
    const auto before = testing::read_file(path());
    {
      FileFaults faults;
      faults.fail(row.kind, row.nth, false, row.kind == Call::kLock ? EAGAIN : EIO);
      EXPECT_EQ(row.is_delete ? sigindex_delete(h, 2) : sigindex_replace(h, "other", 2), row.expected);
      EXPECT_EQ(faults.injected(), 1);
    }
    EXPECT_EQ(testing::read_file(path()) != before, row.changed);
    EXPECT_EQ(sigindex_close(h), 1);
    EXPECT_EQ(testing::held_lock_slot_count(), 0);
  }
}

// On a shared handle delete takes the entry's region lock before it reads
// the entry's first byte, so no other process can replace the entry between
// the read and the write of its mark; and it releases the lock on every path.
TEST_F(Entries, DeleteReadsTheMarkUnderTheEntryLock) {
  constexpr int64_t kLive = 512 + 16;     // entry 2
  constexpr int64_t kDeleted = 512 + 32;  // entry 3
  struct Row {
    const char *what;
    uint8_t flags;
    int32_t entry;
    std::function<bool(const testing::FileEvent &)> fail;
    int16_t expected;
  };
  // Matches the one-byte read of an entry's mark. It serves twice, to choose the read that fails
  // and to find that read in the recorded events.
  auto read_of = [](int64_t at) {
    return [at](const testing::FileEvent &e) { return e.kind == Call::kRead && e.offset == at && e.length == 1; };
  };
  // The mark is read before a write is tried, which is why a read-only handle answers -8 for the
  // deleted entry but -6 for the live one, where the write is refused.
  const Row rows[] = {
      {"a live entry", 0, 2, nullptr, 1},
      {"a deleted entry", 0, 3, nullptr, -8},
      {"the read fails", 0, 2, read_of(kLive), -5},
      {"the seek back fails", 0, 2,
       [](const testing::FileEvent &e) { return e.kind == Call::kSeek && e.detail == SEEK_CUR && e.offset == -1; },
       -4},
      {"the write fails", 0, 2,
       [](const testing::FileEvent &e) { return e.kind == Call::kWrite && e.offset == kLive; }, -6},
      {"read only, a live entry", SIGINDEX_OPEN_READ_ONLY, 2, nullptr, -6},
      {"read only, a deleted entry", SIGINDEX_OPEN_READ_ONLY, 3, nullptr, -8},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    testing::MemoryIndexFiles files;
    int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(sigindex_add(h, text_of(i).c_str()), i);
    ASSERT_EQ(sigindex_delete(h, 3), 1);
    ASSERT_EQ(sigindex_close(h), 1);
    const auto before = files.read(path(), 0, 512 + 4 * 16);

    h = sigindex_open(path().c_str(), 1, row.flags);
    ASSERT_EQ(h, 0);
    ASSERT_EQ(fts_handle_slot(h).shared, 1);
    const int64_t at = row.entry == 2 ? kLive : kDeleted;
    // Recording covers just this delete, so locks taken by the open and by the later delete of
    // entry 1 stay out of the events.
    files.record(true);
    if (row.fail) files.fail_first(row.fail);
    EXPECT_EQ(sigindex_delete(h, row.entry), row.expected);
    files.record(false);
    EXPECT_EQ(fts_handle_slot(h).lock_slot, -1) << "the entry lock is released";
    EXPECT_EQ(testing::held_lock_slot_count(), 0);

    const auto &events = files.events();
    auto first = [&](const std::function<bool(const testing::FileEvent &)> &match) {
      for (size_t i = 0; i < events.size(); ++i) {
        if (match(events[i])) return static_cast<int64_t>(i);
      }
      return int64_t{-1};
    };
    // Offset and length tell the entry's lock from the header lock that the entry-count step takes
    // as well.
    const int64_t lock = first([at](const testing::FileEvent &e) {
      return e.kind == Call::kLock && e.offset == at && e.length == 16 && e.detail != F_UNLCK;
    });
    const int64_t read = first(read_of(at));
    const int64_t unlock = first([at](const testing::FileEvent &e) {
      return e.kind == Call::kLock && e.offset == at && e.length == 16 && e.detail == F_UNLCK;
    });
    // With lock at 0 or above, the two comparisons also rule out a missing read or unlock, as -1
    // could not be the greater number.
    EXPECT_GE(lock, 0);
    EXPECT_LT(lock, read) << "the mark is read under the entry lock";
    EXPECT_LT(read, unlock);

    auto expected = before;
    if (row.expected == 1) expected[static_cast<size_t>(at)] |= 0x80;
    EXPECT_EQ(files.read(path(), 0, 512 + 4 * 16), expected);
    EXPECT_EQ(files.length(path()), 512 + 4 * 16);
    if (!(row.flags & SIGINDEX_OPEN_READ_ONLY)) {
      // Nothing is left behind that would refuse the next change.
      EXPECT_EQ(sigindex_delete(h, 1), 1);
    }
    EXPECT_EQ(sigindex_close(h), 1);
  }
}

}  // namespace
}  // namespace sigindex
