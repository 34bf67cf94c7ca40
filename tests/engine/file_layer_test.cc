/*
 * Tests the calls that open, lock, seek, write and commit an index file, first on their own and
 * then with several handles or processes on one file. Faults come from FileFaults or from a
 * changed table of file operations, so a test can make a chosen system call fail or count the
 * calls made. That table and the lock slots belong to the whole process, so a change to them
 * outlasts the call that made it. Between processes, HeldChild keeps a handle or lock in a child
 * while the parent tries the same file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "engine/lock_layer.h"
#include "sigindex/sigindex.h"
#include "tests/support/child_process.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

using testing::Call;
using testing::FileFaults;
using testing::HeldChild;

class FileLayer : public testing::EngineTest {
 protected:
  // With no argument the index is just its 512-byte header. An ASSERT that fails in here ends only
  // this helper, so the calling test still goes on.
  void make_index(int entries = 0) {
    const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
    ASSERT_EQ(h, 0);
    for (int i = 0; i < entries; ++i) ASSERT_GT(sigindex_add(h, "some text"), 0);
    ASSERT_EQ(sigindex_close(h), 1);
  }
};

// The two flag bits each take something out of 0x8042: bit 0 removes 0x40 and leaves 0x8002, bit 1
// removes 0x02 and leaves 0x8040, and both together leave 0x8000.
TEST_F(FileLayer, OpenModeFromFlags) {
  EXPECT_EQ(fts_open_mode(0), 0x8042);
  EXPECT_EQ(fts_open_mode(1), 0x8002);
  EXPECT_EQ(fts_open_mode(2), 0x8040);
  EXPECT_EQ(fts_open_mode(3), 0x8000);
}

TEST_F(FileLayer, CreateEmptiesOnlyWhenAskedAndCreateNewRefusesAnExistingFile) {
  const std::string p = path("plain.bin");
  testing::write_file(p, std::vector<uint8_t>(100, 7));
  EXPECT_EQ(fts_dos_open(p.c_str(), 0x8302 | kModeCreateNew), -1);
  EXPECT_EQ(testing::file_size(p), 100);
  const int16_t fd = fts_dos_open(p.c_str(), 0x8302);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(testing::file_size(p), 0);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put straight back. A mask of
  // 022 gives 0644 as the expected permissions.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(fts_dos_close(fd), 0);
  EXPECT_EQ(fts_dos_open(path("missing/x").c_str(), 0x8042), -1);
}

TEST_F(FileLayer, LockRejectsUnknownCommandsWithoutASystemCall) {
  make_index();
  const int16_t fd = fts_dos_open(path().c_str(), 0x8042);
  ASSERT_GE(fd, 0);
  FileFaults faults;
  for (int16_t command : {int16_t{5}, int16_t{-1}, int16_t{100}}) {
    EXPECT_EQ(fts_dos_lock(fd, command, 1), -1);
  }
  // Has to come before the two accepted commands below, whose own system calls would be counted
  // too.
  EXPECT_EQ(faults.calls(Call::kAny), 0);
  EXPECT_EQ(fts_dos_lock(fd, 1, 512), 0);
  EXPECT_EQ(fts_dos_lock(fd, 0, 512), 0);
  EXPECT_EQ(fts_dos_tell(fd), 0) << "locking does not move the position";
  EXPECT_EQ(fts_dos_close(fd), 0);
}

// EINVAL from a lock call is taken as a file system without locking: opens and adds go on, and an
// exclusive handle is given out beside a shared one. EIO at the end is a failure, so the same open
// returns -10.
TEST_F(FileLayer, WithoutLockingInTheFileSystemEveryLockSucceeds) {
  make_index();
  FileFaults faults;
  faults.fail(Call::kLock, 1, true, EINVAL);
  const int16_t a = sigindex_open(path().c_str(), 1, 0);
  ASSERT_EQ(a, 0);
  EXPECT_EQ(fts_handle_slot(a).shared, 1) << "the probe succeeds without locking";
  const int16_t b = sigindex_open(path().c_str(), 1, 1);
  EXPECT_EQ(b, 1) << "no sharing mode is enforced either";
  EXPECT_EQ(sigindex_add(a, "abc"), 1);
  EXPECT_EQ(sigindex_close(a), 1);
  EXPECT_EQ(sigindex_close(b), 1);
  faults.fail(Call::kLock, 1, true, EIO);
  EXPECT_EQ(sigindex_open(path().c_str(), 1, 0), -10) << "a real lock failure refuses the open";
}

TEST_F(FileLayer, UnsharedHandlesNeverLockNorCommit) {
  make_index(3);
  const int16_t h = sigindex_open(path().c_str(), 1, 1);
  ASSERT_EQ(h, 0);
  // Created after the open, which makes system calls of its own, so a count of 0 speaks for the
  // five calls below alone.
  FileFaults faults;
  EXPECT_EQ(fts_lock_header(h), 1);
  EXPECT_EQ(fts_unlock_header(h), 1);
  EXPECT_EQ(fts_lock_entry(h), 1);
  EXPECT_EQ(fts_unlock_entry(h), 1);
  EXPECT_EQ(fts_commit(h), 1);
  EXPECT_EQ(faults.calls(Call::kAny), 0);
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(FileLayer, EntryLocksOfASharedHandle) {
  make_index(3);
  const int16_t h = sigindex_open(path().c_str(), 1, 0);
  ASSERT_EQ(h, 0);
  ASSERT_EQ(fts_handle_slot(h).shared, 1);
  ASSERT_EQ(fts_dos_seek(fts_handle_slot(h).block->fd, 528, 0), 528);
  EXPECT_EQ(fts_lock_entry(h), 1);
  EXPECT_EQ(fts_handle_slot(h).lock_slot, 0);
  EXPECT_EQ(fts_lock_slot(0).lock_offset, 528);
  EXPECT_EQ(fts_lock_slot(0).lock_length, 16);
  EXPECT_EQ(fts_lock_entry(h), -20) << "one entry lock at a time";
  EXPECT_EQ(fts_lock_slot(0).lock_offset, 528);
  // Moving away from 528 before the release shows that the release goes by the offset kept in the
  // slot, not by the current position, and that it comes back to 100 afterwards.
  ASSERT_EQ(fts_dos_seek(fts_handle_slot(h).block->fd, 100, 0), 100);
  EXPECT_EQ(fts_unlock_entry(h), 1);
  EXPECT_EQ(fts_dos_tell(fts_handle_slot(h).block->fd), 100) << "the position is kept";
  EXPECT_EQ(fts_handle_slot(h).lock_slot, -1);
  EXPECT_EQ(fts_lock_slot(0).lock_fd, -1);
  EXPECT_EQ(fts_unlock_entry(h), 1) << "nothing held";

  // All 64 lock slots taken by orphans.
  for (int i = 0; i < kMaxLockSlots; ++i) fts_lock_slot(i) = LockSlot{99, 0, 1};
  EXPECT_EQ(fts_find_lock_slot(), -21);
  EXPECT_EQ(fts_lock_entry(h), -21);
  // No handle owns these slots, so closing h would not free them.
  for (int i = 0; i < kMaxLockSlots; ++i) fts_free_lock_slot(i);
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(FileLayer, HeaderLockFailureLeavesThePositionAtZero) {
  make_index(2);
  const int16_t h = sigindex_open(path().c_str(), 1, 0);
  ASSERT_EQ(h, 0);
  const int16_t fd = fts_handle_slot(h).block->fd;
  ASSERT_EQ(fts_dos_seek(fd, 530, 0), 530);
  {
    FileFaults faults;
    faults.fail(Call::kLock, 1);
    EXPECT_EQ(fts_lock_header(h), -20);
    EXPECT_EQ(fts_dos_tell(fd), 0);
    faults.fail(Call::kSeek, 1);
    EXPECT_EQ(fts_lock_header(h), -20) << "the position could not be read";
    // Reading the position counts as the first seek and moving to the start as the second, and
    // each fail call starts counting anew. Taking the lock tells the two apart, -20 and -4, while
    // the release gives -22 for a failed seek as for a failed lock call.
    faults.fail(Call::kSeek, 2);
    EXPECT_EQ(fts_lock_header(h), -4);
    faults.fail(Call::kSeek, 1);
    EXPECT_EQ(fts_unlock_header(h), -22);
    faults.fail(Call::kLock, 1);
    EXPECT_EQ(fts_unlock_header(h), -22);
    faults.fail(Call::kSync, 1);
    EXPECT_EQ(fts_commit(h), -23);
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

// The probe locks one byte at three times the file's length.
TEST_F(FileLayer, ProbeLocksAByteAtThreeTimesTheLength) {
  for (int entries : {-1, 0}) {
    SCOPED_TRACE(entries);
    const std::string p = path("probe.bin");
    if (entries < 0) {
      testing::write_file(p, {});
    } else {
      testing::write_file(p, std::vector<uint8_t>(512, 0));
    }
    FileFaults faults;
    // No lock can start at -2, so a probe that does not happen is not mistaken for one at offset
    // 0, the value expected for the empty file.
    off_t seen = -2;
    faults.clear();
    // The table holds plain function pointers, so the replacement lambda may capture nothing and
    // reaches seen and the former lock call through statics.
    static off_t *seen_ptr;
    seen_ptr = &seen;
    FileOps ops = fts_file_ops();
    static int (*inner)(int, struct flock *);
    inner = ops.lock;
    ops.lock = [](int fd, struct flock *range) {
      // Passes over releases, locks of other lengths and one-byte locks at 1 MiB or beyond, so
      // that only the probe's low offset is kept.
      if (range->l_len == 1 && range->l_type != F_UNLCK && range->l_start < 1 << 20) {
        *seen_ptr = range->l_start;
      }
      return inner(fd, range);
    };
    fts_set_file_ops(ops);
    EXPECT_EQ(fts_probe_locking(p.c_str(), 0, 0x8042), 1);
    EXPECT_EQ(seen, entries < 0 ? 0 : 1536);
    EXPECT_EQ(fts_probe_locking(p.c_str(), 1, 0x8002), 0) << "an exclusive open does not probe";
  }
}

TEST_F(FileLayer, ShortWritesAreReportedAsTheirCount) {
  const std::string p = path("w.bin");
  const int16_t fd = fts_dos_open(p.c_str(), 0x8302);
  ASSERT_GE(fd, 0);
  uint8_t buf[100] = {};
  FileFaults faults;
  faults.short_write(1, true);
  EXPECT_EQ(fts_dos_write(fd, buf, 100), 50);
  EXPECT_EQ(fts_dos_write(fd, buf, 100), -1) << "the disk is full";
  faults.short_write(1, false);
  EXPECT_EQ(fts_dos_write(fd, buf, 100), 100) << "a partial write is finished by the next call";
  faults.clear();
  EXPECT_EQ(fts_dos_close(fd), 0);
}


// A gathered write's pieces land one after another whatever the system
// takes per call: a few bytes, a call interrupted, a call that stops within
// a piece or on its boundary; a table without the call writes piece by
// piece; a full disk is the count written, or -1 when nothing was.
namespace gather {
int g_calls = 0;
int g_interrupted = 0;
size_t g_most = 0;     // bytes one call takes at most
size_t g_full_at = 0;  // the file's size at which the disk is full (0: never)
ssize_t write_some(int fd, const struct iovec *pieces, int count) {
  ++g_calls;
  // Interrupts calls 5, 10 and 15 before they write a byte; the caller has to repeat them.
  if (g_calls % 5 == 0 && g_interrupted < 3) {
    ++g_interrupted;
    errno = EINTR;
    return -1;
  }
  size_t want = 0;
  for (int i = 0; i < count; ++i) want += pieces[i].iov_len;
  // The allowance varies with the call number so that calls stop at changing places. With g_most
  // at 3 the first call takes 4 bytes; if its pieces have 1 and 38 bytes, that is the whole first
  // piece and 3 bytes of the second.
  want = std::min(want, g_most + static_cast<size_t>(g_calls % 3));
  if (g_full_at > 0) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    if (static_cast<size_t>(at) >= g_full_at) {
      errno = ENOSPC;
      return -1;
    }
    want = std::min(want, g_full_at - static_cast<size_t>(at));
  }
  // The pieces are copied because the last one may have to be shortened and the caller's table is
  // const. There is room for 64, so a call must not pass more.
  struct iovec cut[64];
  int n = 0;
  for (size_t left = want; left > 0 && n < count; ++n) {
    cut[n] = pieces[n];
    cut[n].iov_len = std::min(left, pieces[n].iov_len);
    left -= cut[n].iov_len;
  }
  return writev(fd, cut, n);
}
}  // namespace gather

TEST_F(FileLayer, GatheredWritesPutEveryPieceInOrder) {
  // 70 pieces (more than one call's batch), some empty, of distinct bytes.
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 70; ++i) {
    // Pieces 3, 10, 17 and so on are empty; the others have 1 to 200 bytes, for example 1 + 222 %
    // 200 = 23 for piece 6. The first 15 pieces already make 1017 bytes, enough for the full disk
    // at 1000 further down.
    bytes.emplace_back(static_cast<size_t>(i % 7 == 3 ? 0 : 1 + (i * 37) % 200));
    for (size_t j = 0; j < bytes.back().size(); ++j)
      bytes.back()[j] = static_cast<uint8_t>(i * 11 + j);
    expected.insert(expected.end(), bytes.back().begin(), bytes.back().end());
  }
  std::vector<struct iovec> pieces;
  for (auto &b : bytes) pieces.push_back({b.data(), b.size()});
  const auto total = static_cast<int64_t>(expected.size());
  struct Case {
    const char *what;
    bool gather;  // the table has the call
    size_t most;
  };
  const Case cases[] = {
      {"the system's own call", true, 0},
      {"a few bytes a call", true, 3},
      {"a piece's worth a call", true, 150},
      {"piece by piece through write", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("g.bin");
    const int16_t fd = fts_dos_open(p.c_str(), 0x8302);
    ASSERT_GE(fd, 0);
    FileOps ops = fts_system_file_ops();
    // Without write_gather the pieces must go through the plain write, and fts_start_writeback
    // must cope with a missing entry as well.
    if (!c.gather) {
      ops.write_gather = nullptr;
      ops.start_writeback = nullptr;
    } else if (c.most > 0) {
      gather::g_calls = gather::g_interrupted = 0;
      gather::g_most = c.most;
      gather::g_full_at = 0;
      ops.write_gather = gather::write_some;
    }
    fts_set_file_ops(ops);
    EXPECT_EQ(fts_write_gather(fd, pieces.data(), static_cast<uint32_t>(pieces.size())), total);
    fts_start_writeback(fd, 0, total);
    fts_set_file_ops(fts_system_file_ops());
    EXPECT_EQ(fts_dos_close(fd), 0);
    EXPECT_EQ(testing::read_file(p), expected);
  }

  // The disk full part way: the count written, the bytes before it in place;
  // then nothing more at all: -1.
  const std::string p = path("full.bin");
  const int16_t fd = fts_dos_open(p.c_str(), 0x8302);
  ASSERT_GE(fd, 0);
  FileOps ops = fts_system_file_ops();
  gather::g_calls = gather::g_interrupted = 0;
  gather::g_most = 40;
  // The limit falls inside piece 14, after 898 bytes of earlier pieces and 102 of its own, so the
  // write has to stop within a piece. The second call starts at the limit and can store nothing,
  // hence -1 instead of 0.
  gather::g_full_at = 1000;
  ops.write_gather = gather::write_some;
  fts_set_file_ops(ops);
  EXPECT_EQ(fts_write_gather(fd, pieces.data(), static_cast<uint32_t>(pieces.size())), 1000);
  EXPECT_EQ(fts_write_gather(fd, pieces.data(), static_cast<uint32_t>(pieces.size())), -1);
  fts_set_file_ops(fts_system_file_ops());
  EXPECT_EQ(fts_dos_close(fd), 0);
  EXPECT_EQ(testing::read_file(p), std::vector<uint8_t>(expected.begin(), expected.begin() + 1000));
  // Nothing to write is no failure.
  EXPECT_EQ(fts_write_gather(fd, pieces.data(), 0), 0);
}
// Sharing modes and locks between processes and between handles of one process.
class Sharing : public FileLayer {};

TEST_F(Sharing, ExclusiveAndSharedHandlesExcludeEachOther) {
  make_index(2);
  const std::string p = path();
  struct Row {
    uint8_t held;  // flags of the handle another process holds
    uint8_t asked;
    bool opens;
  };
  // Bit 0 on either side, holder or asker, refuses the second open; combinations of 0 and 2 go
  // together.
  const Row rows[] = {
      {1, 0, false}, {1, 1, false}, {1, 2, false}, {1, 3, false},
      {0, 1, false}, {2, 1, false}, {0, 0, true},  {0, 2, true}, {2, 2, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE("held " + std::to_string(row.held) + " asked " + std::to_string(row.asked));
    HeldChild child([&](HeldChild &self) {
      const int16_t h = sigindex_open(p.c_str(), 1, row.held);
      if (h < 0) return 10;
      self.ready();
      return sigindex_close(h) == 1 ? 0 : 11;
    });
    // The parent may ask only once the child holds its handle, otherwise the result would depend
    // on which process is faster.
    child.start();
    ASSERT_TRUE(child.is_ready());
    const int16_t h = sigindex_open(p.c_str(), 1, row.asked);
    EXPECT_EQ(h >= 0, row.opens) << h;
    if (h >= 0) {
      EXPECT_EQ(sigindex_close(h), 1);
    }
    if (!row.opens) {
      EXPECT_EQ(h, -10);
    }
    EXPECT_EQ(child.finish(), 0);
  }
  // Create, too, keeps off a file that another process holds.
  HeldChild child([&](HeldChild &self) {
    const int16_t h = sigindex_open(p.c_str(), 1, 0);
    if (h < 0) return 10;
    self.ready();
    return sigindex_close(h) == 1 ? 0 : 11;
  });
  child.start();
  ASSERT_TRUE(child.is_ready());
  const auto before = testing::read_file(p);
  // The return code alone would not do: the bytes compared next show that create was refused
  // before it emptied the file.
  EXPECT_EQ(sigindex_create(p.c_str(), 1, 1, 1, 0), -1);
  EXPECT_EQ(testing::read_file(p), before) << "create emptied a file another process holds";
  EXPECT_EQ(child.finish(), 0);
}

// Ordinary POSIX record locks belong to the process: two handles in it would not conflict, and
// closing any descriptor of the file would drop them all. This test requires locks that count per
// handle and survive the close of another descriptor.
TEST_F(Sharing, TwoHandlesOfOneProcessExcludeEachOther) {
  make_index(2);
  const int16_t exclusive = sigindex_open(path().c_str(), 1, 1);
  ASSERT_EQ(exclusive, 0);
  EXPECT_EQ(sigindex_open(path().c_str(), 1, 0), -10);
  EXPECT_EQ(sigindex_close(exclusive), 1);

  const int16_t a = sigindex_open(path().c_str(), 1, 0);
  const int16_t b = sigindex_open(path().c_str(), 1, 0);
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 1);
  ASSERT_EQ(fts_handle_slot(b).shared, 1) << "the probe of b is not disturbed by a";
  EXPECT_EQ(fts_lock_header(a), 1);
  EXPECT_EQ(fts_lock_header(b), -20);
  EXPECT_EQ(sigindex_add(b, "blocked"), -20);
  // A third handle's probe opens and closes a descriptor of its own: a's lock stays.
  const int16_t c = sigindex_open(path().c_str(), 1, 2);
  EXPECT_EQ(c, -20) << "c's open reads the header under the header lock";
  EXPECT_EQ(fts_lock_header(b), -20);
  EXPECT_EQ(fts_unlock_header(a), 1);
  EXPECT_EQ(sigindex_add(b, "now"), 3) << "the refused add stored nothing";
  EXPECT_EQ(sigindex_close(a), 1);
  EXPECT_EQ(sigindex_close(b), 1);
}

TEST_F(Sharing, LocksHeldByAnotherProcessFailAtOnce) {
  make_index(4);
  const std::string p = path();
  // Region 0 is the header and 528 = 512 + 16 is entry 2. An entry lock is taken at the current
  // position, hence the seek in the child.
  for (int32_t region : {0, 528}) {
    SCOPED_TRACE(region);
    HeldChild child([&](HeldChild &self) {
      const int16_t h = sigindex_open(p.c_str(), 1, 0);
      if (h < 0 || fts_handle_slot(h).shared != 1) return 10;
      const int16_t fd = fts_handle_slot(h).block->fd;
      if (region == 0) {
        if (fts_lock_header(h) != 1) return 11;
      } else {
        if (fts_dos_seek(fd, region, 0) != region || fts_lock_entry(h) != 1) return 12;
      }
      // The child must stay here until the parent calls finish, because its locks go when it ends.
      self.ready();
      return 0;  // exiting releases the locks
    });
    child.start();
    ASSERT_TRUE(child.is_ready());
    const int16_t h = sigindex_open(p.c_str(), 1, region == 0 ? 1 : 0);
    if (region == 0) {
      // An exclusive open is refused by the sharing lock already.
      EXPECT_EQ(h, -10);
      const int16_t s = sigindex_open(p.c_str(), 1, 0);
      EXPECT_EQ(s, -20) << "the header is locked while open reads it";
    } else {
      ASSERT_EQ(h, 0);
      // Only the 16 bytes of entry 2 are locked, so delete and replace of that entry fail, while
      // the delete of entry 3 and an add as entry 5 go through.
      EXPECT_EQ(sigindex_delete(h, 2), -20);
      EXPECT_EQ(sigindex_replace(h, "x", 2), -20);
      EXPECT_EQ(sigindex_delete(h, 3), 1);
      EXPECT_EQ(sigindex_add(h, "more"), 5);
      EXPECT_EQ(sigindex_close(h), 1);
    }
    EXPECT_EQ(child.finish(), 0);
  }
}

}  // namespace
}  // namespace sigindex
