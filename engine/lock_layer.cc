/*
 * Locks byte ranges of an index file so that several handles can share it. A lock starts at the
 * descriptor's current position, so the header functions move to offset 0 and back, while
 * fts_lock_entry locks where the file already stands and records the range for fts_unlock_entry.
 * The records sit in one table for all handles. In fts_open the mode and the probe come before the
 * handle exists, and the probe decides whether it is shared; an unshared handle takes no locks.
 */
#include "engine/lock_layer.h"

#include <algorithm>
#include <array>
#include <climits>

#include "engine/control_block.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

constexpr std::array<LockSlot, kMaxLockSlots> initial_lock_slots() {
  std::array<LockSlot, kMaxLockSlots> slots{};
  for (auto &s : slots) s = LockSlot{kNoLockFd, 0, 0};
  return slots;
}

std::array<LockSlot, kMaxLockSlots> g_lock_slots = initial_lock_slots();

constexpr int16_t kLockCommand = 1;
constexpr int16_t kProbeCommand = 2;
constexpr int16_t kUnlockCommand = 0;
constexpr int kProbeAttempts = 10;

// Locks or unlocks the header region, keeping the file position.
int16_t header_region(int16_t handle, int16_t command, int16_t failure) {
  HandleSlot &slot = fts_handle_slot(handle);
  if (!slot.shared) return SIGINDEX_OK;
  const int16_t fd = slot.block->fd;
  const int32_t pos = fts_dos_tell(fd);
  if (pos == kDosError) return failure;
  if (fts_dos_seek(fd, 0, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  if (fts_dos_lock(fd, command, kHeaderSize) != 0) return failure;
  if (fts_dos_seek(fd, pos, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  return SIGINDEX_OK;
}

}  // namespace

LockSlot &fts_lock_slot(int i) { return g_lock_slots[static_cast<size_t>(i)]; }

// Reserves nothing: the slot stays free until its lock_fd is written, which fts_lock_entry does
// after locking.
int16_t fts_find_lock_slot() {
  for (int16_t i = 0; i < kMaxLockSlots; ++i) {
    if (g_lock_slots[static_cast<size_t>(i)].lock_fd == kNoLockFd) return i;
  }
  return SIGINDEX_ERR_LOCK_SLOTS;
}

// Clears the record only; the range in the file has to be unlocked separately.
void fts_free_lock_slot(int i) { g_lock_slots[static_cast<size_t>(i)] = LockSlot{kNoLockFd, 0, 0}; }

int16_t fts_lock_header(int16_t handle) {
  return header_region(handle, kLockCommand, SIGINDEX_ERR_LOCK);
}

int16_t fts_unlock_header(int16_t handle) {
  return header_region(handle, kUnlockCommand, SIGINDEX_ERR_UNLOCK);
}

// The caller must have placed the file at the entry: at position 576 with 32-byte signatures,
// bytes 576 to 607 are locked.
int16_t fts_lock_entry(int16_t handle) {
  HandleSlot &slot = fts_handle_slot(handle);
  if (!slot.shared) return SIGINDEX_OK;
  if (slot.lock_slot != kNoLockSlot) return SIGINDEX_ERR_LOCK;
  // Looked up before locking, so a full table fails without leaving a locked range that nothing
  // records.
  const int16_t free_slot = fts_find_lock_slot();
  if (free_slot == SIGINDEX_ERR_LOCK_SLOTS) return SIGINDEX_ERR_LOCK_SLOTS;
  const ControlBlock *cb = slot.block;
  const int32_t pos = fts_dos_tell(cb->fd);
  if (pos == kDosError) return SIGINDEX_ERR_LOCK;
  if (fts_dos_lock(cb->fd, kLockCommand, cb->sig_size) != 0) return SIGINDEX_ERR_LOCK;
  g_lock_slots[static_cast<size_t>(free_slot)] = LockSlot{cb->fd, pos, cb->sig_size};
  slot.lock_slot = free_slot;
  return SIGINDEX_OK;
}

int16_t fts_unlock_entry(int16_t handle) {
  HandleSlot &slot = fts_handle_slot(handle);
  // Nothing is held when the number is negative, which lets fts_close call this without asking
  // first.
  if (slot.lock_slot < 0) return SIGINDEX_OK;
  const int16_t fd = slot.block->fd;
  const LockSlot &held = g_lock_slots[static_cast<size_t>(slot.lock_slot)];
  const int32_t pos = fts_dos_tell(fd);
  if (pos == kDosError) return SIGINDEX_ERR_SEEK;
  // The position may have moved since the lock, so the recorded offset names the range. A failure
  // returns with the record kept.
  if (fts_dos_seek(fd, held.lock_offset, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  if (fts_dos_lock(fd, kUnlockCommand, held.lock_length) != 0) return SIGINDEX_ERR_UNLOCK;
  if (fts_dos_seek(fd, pos, kSeekStart) == kDosError) return SIGINDEX_ERR_SEEK;
  fts_free_lock_slot(slot.lock_slot);
  slot.lock_slot = kNoLockSlot;
  return SIGINDEX_OK;
}

// Only a shared handle is committed; an unshared one gets SIGINDEX_OK with nothing forced to disk
// here.
int16_t fts_commit(int16_t handle) {
  HandleSlot &slot = fts_handle_slot(handle);
  if (slot.shared && fts_dos_commit(slot.block->fd) == kDosError) return SIGINDEX_ERR_COMMIT;
  return SIGINDEX_OK;
}

uint16_t fts_open_mode(uint16_t open_flags) {
  uint16_t mode = 0x8000;
  if (!(open_flags & SIGINDEX_OPEN_READ_ONLY)) mode |= kModeReadWrite;
  if (!(open_flags & SIGINDEX_OPEN_EXCLUSIVE)) mode |= kModeDenyNone;
  return mode;
}

int16_t fts_probe_locking(const char *path, uint16_t open_flags, uint16_t mode) {
  if (open_flags & SIGINDEX_OPEN_EXCLUSIVE) return 0;
  const int16_t fd = fts_dos_open(path, mode);
  if (fd == kDosError) return 0;
  // The probe byte lies at three times the file's length: beyond its end, or
  // at offset 0 for an empty file. The probe's handle is a file description of
  // its own, so closing it leaves the locks of every other handle in place.
  // Positions are 32-bit: past 700 MB the byte is put at the last position.
  const int32_t length = fts_dos_seek(fd, 0, kSeekEnd);
  int16_t shared = 0;
  // A length of 1000 gives 3000; 800000000 would give 2400000000 and is held at 2147483646.
  const int64_t far_end = std::min<int64_t>(3 * static_cast<int64_t>(length), INT32_MAX - 1);
  if (length != kDosError &&
      fts_dos_seek(fd, static_cast<int32_t>(far_end), kSeekStart) != kDosError) {
    for (int attempt = 0; attempt < kProbeAttempts && !shared; ++attempt) {
      // Both the lock and its release must work. Another process probing the same file at the same
      // length aims at the same byte, so a single refusal does not prove that locking is missing.
      if (fts_dos_lock(fd, kProbeCommand, 1) == 0 && fts_dos_lock(fd, kUnlockCommand, 1) == 0) {
        shared = 1;
      }
    }
  }
  fts_dos_close(fd);
  return shared;
}

}  // namespace sigindex
