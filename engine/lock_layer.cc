#include "engine/lock_layer.h"

#include <algorithm>
#include <array>
#include <climits>

#include "engine/control_block.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"

namespace sigindex {
namespace {

constexpr std::array<LockSlot, kMaxLockSlots> initial_lock_slots() {
  std::array<LockSlot, kMaxLockSlots> slots{};
  for (auto &s : slots) s = LockSlot{-1, 0, 0};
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
  if (!slot.shared) return 1;
  const int16_t fd = slot.block->fd;
  const int32_t pos = fts_dos_tell(fd);
  if (pos == -1) return failure;
  if (fts_dos_seek(fd, 0, 0) == -1) return -4;
  if (fts_dos_lock(fd, command, kHeaderSize) != 0) return failure;
  if (fts_dos_seek(fd, pos, 0) == -1) return -4;
  return 1;
}

}  // namespace

LockSlot &fts_lock_slot(int i) { return g_lock_slots[static_cast<size_t>(i)]; }

int16_t fts_find_lock_slot() {
  for (int16_t i = 0; i < kMaxLockSlots; ++i) {
    if (g_lock_slots[static_cast<size_t>(i)].lock_fd == -1) return i;
  }
  return -21;
}

void fts_free_lock_slot(int i) { g_lock_slots[static_cast<size_t>(i)] = LockSlot{-1, 0, 0}; }

int16_t fts_lock_header(int16_t handle) { return header_region(handle, kLockCommand, -20); }

int16_t fts_unlock_header(int16_t handle) { return header_region(handle, kUnlockCommand, -22); }

int16_t fts_lock_entry(int16_t handle) {
  HandleSlot &slot = fts_handle_slot(handle);
  if (!slot.shared) return 1;
  if (slot.lock_slot != -1) return -20;
  const int16_t free_slot = fts_find_lock_slot();
  if (free_slot == -21) return -21;
  const ControlBlock *cb = slot.block;
  const int32_t pos = fts_dos_tell(cb->fd);
  if (pos == -1) return -20;
  if (fts_dos_lock(cb->fd, kLockCommand, cb->sig_size) != 0) return -20;
  g_lock_slots[static_cast<size_t>(free_slot)] = LockSlot{cb->fd, pos, cb->sig_size};
  slot.lock_slot = free_slot;
  return 1;
}

int16_t fts_unlock_entry(int16_t handle) {
  HandleSlot &slot = fts_handle_slot(handle);
  if (slot.lock_slot < 0) return 1;
  const int16_t fd = slot.block->fd;
  const LockSlot &held = g_lock_slots[static_cast<size_t>(slot.lock_slot)];
  const int32_t pos = fts_dos_tell(fd);
  if (pos == -1) return -4;
  if (fts_dos_seek(fd, held.lock_offset, 0) == -1) return -4;
  if (fts_dos_lock(fd, kUnlockCommand, held.lock_length) != 0) return -22;
  if (fts_dos_seek(fd, pos, 0) == -1) return -4;
  fts_free_lock_slot(slot.lock_slot);
  slot.lock_slot = -1;
  return 1;
}

int16_t fts_commit(int16_t handle) {
  HandleSlot &slot = fts_handle_slot(handle);
  if (slot.shared && fts_dos_commit(slot.block->fd) == -1) return -23;
  return 1;
}

uint16_t fts_open_mode(uint16_t open_flags) {
  uint16_t mode = 0x8000;
  if (!(open_flags & 2)) mode |= kModeReadWrite;
  if (!(open_flags & 1)) mode |= kModeDenyNone;
  return mode;
}

int16_t fts_probe_locking(const char *path, uint16_t open_flags, uint16_t mode) {
  if (open_flags & 1) return 0;
  const int16_t fd = fts_dos_open(path, mode);
  if (fd == -1) return 0;
  // The probe byte lies at three times the file's length: beyond its end, or
  // at offset 0 for an empty file. The probe's handle is a file description of
  // its own, so closing it leaves the locks of every other handle in place.
  // Positions are 32-bit: past 700 MB the byte is put at the last position.
  const int32_t length = fts_dos_seek(fd, 0, 2);
  int16_t shared = 0;
  const int64_t far_end = std::min<int64_t>(3 * static_cast<int64_t>(length), INT32_MAX - 1);
  if (length != -1 && fts_dos_seek(fd, static_cast<int32_t>(far_end), 0) != -1) {
    for (int attempt = 0; attempt < kProbeAttempts && !shared; ++attempt) {
      if (fts_dos_lock(fd, kProbeCommand, 1) == 0 && fts_dos_lock(fd, kUnlockCommand, 1) == 0) {
        shared = 1;
      }
    }
  }
  fts_dos_close(fd);
  return shared;
}

}  // namespace sigindex
