/*
 * Inspects the engine's tables and asks the kernel for what a test may have left behind. The table
 * check goes over the handles first, counting which lock slots they name, and then compares those
 * counts with the lock slots themselves. The lock and descriptor checks don't use the engine's
 * tables, so they also see what the tables no longer record.
 */
#include "tests/reliability/engine_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/lock_layer.h"

namespace sigindex::reliability {

::testing::AssertionResult handle_table_consistent() {
  // How many open handles name each lock slot; filled by the first loop and judged by the second.
  int named[kMaxLockSlots] = {};
  for (int h = 0; h < kMaxHandles; ++h) {
    const HandleSlot &s = fts_handle_slot(h);
    if (!s.in_use) {
      if (s.block != nullptr || s.shared != 0 || s.lock_slot != -1 || s.memory != nullptr) {
        return ::testing::AssertionFailure() << "free handle " << h << " is not empty";
      }
      continue;
    }
    const ControlBlock *cb = s.block;
    if (cb == nullptr)
      return ::testing::AssertionFailure() << "open handle " << h << " has no block";
    if (s.memory == nullptr)
      return ::testing::AssertionFailure() << "open handle " << h << " has no memory table";
    if (cb->fd < 0)
      return ::testing::AssertionFailure() << "open handle " << h << " has no descriptor";
    if (!cb->sig_buf || !cb->block_buf || !cb->query_words || !cb->hitmap || !cb->query_sig) {
      return ::testing::AssertionFailure() << "open handle " << h << " lacks a buffer";
    }
    // A full buffer, with pending_count equal to block_entries, still passes; the count is looked
    // at only while append_pending is set.
    if (cb->append_pending && cb->pending_count > cb->block_entries) {
      return ::testing::AssertionFailure()
             << "handle " << h << " has " << cb->pending_count << " signatures waiting in "
             << cb->block_entries << " slots";
    }
    if (cb->entry_count < 0)
      return ::testing::AssertionFailure() << "handle " << h << " has a negative count";
    // An open handle may have no lock slot, which -1 stands for. Any other value is range-checked
    // before it indexes the slot table and named.
    if (s.lock_slot != -1) {
      if (s.lock_slot < 0 || s.lock_slot >= kMaxLockSlots) {
        return ::testing::AssertionFailure()
               << "handle " << h << " names lock slot " << s.lock_slot;
      }
      if (fts_lock_slot(s.lock_slot).lock_fd != cb->fd) {
        return ::testing::AssertionFailure()
               << "handle " << h << " names a lock slot of another descriptor";
      }
      ++named[s.lock_slot];
    }
  }
  for (int i = 0; i < kMaxLockSlots; ++i) {
    const bool held = fts_lock_slot(i).lock_fd != -1;
    // A held slot needs exactly one name: 0 means no open handle owns it, 2 means two handles
    // claim it. A named slot cannot be free here, since its lock_fd has already matched a
    // descriptor that is not negative.
    if (held != (named[i] == 1)) {
      return ::testing::AssertionFailure() << "lock slot " << i << (held ? " is held" : " is free")
                                           << " and named by " << named[i] << " handles";
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult no_lock_on_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return ::testing::AssertionSuccess();  // no file, no lock
  struct flock range;
  // Open file description lock commands require l_pid to be 0, so the whole struct is cleared
  // first.
  std::memset(&range, 0, sizeof range);
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end of every possible offset
  // This only asks and takes no lock. Such locks belong to the open file description, so the fresh
  // descriptor conflicts even with locks held through this process's other descriptors. The kernel
  // sets l_type to F_UNLCK when nothing conflicts, or else describes a conflicting lock in range.
  const int rc = ::fcntl(fd, F_OFD_GETLK, &range);
  ::close(fd);
  if (rc != 0)
    return ::testing::AssertionFailure() << "F_OFD_GETLK failed: " << std::strerror(errno);
  if (range.l_type != F_UNLCK) {
    return ::testing::AssertionFailure() << "a lock is still held from offset " << range.l_start;
  }
  return ::testing::AssertionSuccess();
}

int open_descriptor_count() {
  DIR *d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent *e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  // With descriptors 0, 1 and 2 open, the listing also shows the one opendir uses: 4 names, so the
  // result is 3.
  return n - 1;  // the directory's own descriptor
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace sigindex::reliability
