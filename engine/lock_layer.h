// Region locks of shared indexes: the header lock over bytes 0 to 511, one
// entry lock per handle recorded in the LockSlot table, the commit, the
// open-mode rule and the probe that decides whether a handle locks at all.
//
// On an unshared handle every lock operation and the commit succeed at once
// without a system call. No operation waits: a conflict fails at once.
// Every operation that moves the file position puts it back, except on the
// failure paths documented below.
#ifndef SIGINDEX_ENGINE_LOCK_LAYER_H_
#define SIGINDEX_ENGINE_LOCK_LAYER_H_

#include <cstdint>

namespace sigindex {

inline constexpr int kMaxLockSlots = 64;
// HandleSlot::lock_slot of a handle that holds no region lock.
inline constexpr int16_t kNoLockSlot = -1;
// LockSlot::lock_fd of a free slot.
inline constexpr int16_t kNoLockFd = -1;

struct LockSlot {
  int16_t lock_fd;      // handle on which the region is locked; kNoLockFd marks a free slot
  int32_t lock_offset;  // first locked byte
  int32_t lock_length;  // number of locked bytes
};

LockSlot &fts_lock_slot(int i);
// The lowest free slot, or SIGINDEX_ERR_LOCK_SLOTS when all 64 are taken.
int16_t fts_find_lock_slot();
// Marks slot i free.
void fts_free_lock_slot(int i);

// 1, SIGINDEX_ERR_LOCK (position unreadable, or the lock is held elsewhere; the position is
// then 0), SIGINDEX_ERR_SEEK (a seek failed).
int16_t fts_lock_header(int16_t handle);
// 1, SIGINDEX_ERR_UNLOCK (position unreadable or unlock failed), SIGINDEX_ERR_SEEK.
int16_t fts_unlock_header(int16_t handle);
// Locks sig_size bytes from the current position: 1, SIGINDEX_ERR_LOCK (a lock is already
// held, the position unreadable, or a conflict), SIGINDEX_ERR_LOCK_SLOTS (no free LockSlot).
int16_t fts_lock_entry(int16_t handle);
// Releases the handle's entry lock: 1 (also when none is held), SIGINDEX_ERR_SEEK,
// SIGINDEX_ERR_UNLOCK; on failure the lock stays recorded.
int16_t fts_unlock_entry(int16_t handle);
// Forces a shared handle's data to disk: 1, or SIGINDEX_ERR_COMMIT.
int16_t fts_commit(int16_t handle);

// Open flags (bit 0 exclusive, bit 1 read only) to a mode word.
uint16_t fts_open_mode(uint16_t open_flags);
// 1 when a non-exclusive open of path can use region locking, else 0.
int16_t fts_probe_locking(const char *path, uint16_t open_flags, uint16_t mode);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_LOCK_LAYER_H_
