#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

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
  void make_index(int entries = 0) {
    const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
    ASSERT_EQ(h, 0);
    for (int i = 0; i < entries; ++i) ASSERT_GT(sigindex_add(h, "some text"), 0);
    ASSERT_EQ(sigindex_close(h), 1);
  }
};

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
  EXPECT_EQ(faults.calls(Call::kAny), 0);
  EXPECT_EQ(fts_dos_lock(fd, 1, 512), 0);
  EXPECT_EQ(fts_dos_lock(fd, 0, 512), 0);
  EXPECT_EQ(fts_dos_tell(fd), 0) << "locking does not move the position";
  EXPECT_EQ(fts_dos_close(fd), 0);
}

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
    off_t seen = -2;
    faults.clear();
    static off_t *seen_ptr;
    seen_ptr = &seen;
    FileOps ops = fts_file_ops();
    static int (*inner)(int, struct flock *);
    inner = ops.lock;
    ops.lock = [](int fd, struct flock *range) {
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
  EXPECT_EQ(sigindex_create(p.c_str(), 1, 1, 1, 0), -1);
  EXPECT_EQ(testing::read_file(p), before) << "create emptied a file another process holds";
  EXPECT_EQ(child.finish(), 0);
}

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
