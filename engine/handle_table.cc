#include "engine/handle_table.h"

#include <array>

#include "engine/file_layer.h"
#include "engine/lock_layer.h"
#include "host/host_services.h"

namespace sigindex {
namespace {

constexpr uint16_t kControlBlockSize = sizeof(ControlBlock);
static_assert(sizeof(ControlBlock) <= 65520, "a control block must fit one host allocation");

constexpr std::array<HandleSlot, kMaxHandles> initial_slots() {
  std::array<HandleSlot, kMaxHandles> slots{};
  for (auto &s : slots) s = HandleSlot{nullptr, 0, 0, -1};
  return slots;
}

std::array<HandleSlot, kMaxHandles> g_slots = initial_slots();

}  // namespace

HandleSlot &fts_handle_slot(int h) { return g_slots[static_cast<size_t>(h)]; }

ControlBlock *fts_check_handle(int16_t handle) {
  if (handle < 0 || handle >= kMaxHandles) return nullptr;
  HandleSlot &slot = g_slots[static_cast<size_t>(handle)];
  return slot.in_use ? slot.block : nullptr;
}

int16_t fts_alloc_handle(int16_t shared) {
  for (int16_t h = 0; h < kMaxHandles; ++h) {
    HandleSlot &slot = g_slots[static_cast<size_t>(h)];
    if (slot.in_use) continue;
    if (fts_alloc_block(h) != 1) return -2;
    slot.in_use = 1;
    slot.shared = static_cast<uint16_t>(shared);
    return h;
  }
  return -17;
}

int16_t fts_alloc_block(int16_t handle) {
  HandleSlot &slot = g_slots[static_cast<size_t>(handle)];
  slot.block = static_cast<ControlBlock *>(host_alloc(kControlBlockSize));
  if (slot.block == nullptr) return -2;
  fts_mem_fill(slot.block, 0, kControlBlockSize);
  return 1;
}

void fts_release_block(int16_t handle) {
  HandleSlot &slot = g_slots[static_cast<size_t>(handle)];
  ControlBlock *cb = slot.block;
  if (cb == nullptr) return;
  const auto sig = static_cast<uint16_t>(cb->sig_size);
  if (cb->sig_buf) host_free(cb->sig_buf, sig);
  if (cb->block_buf) host_free(cb->block_buf, static_cast<uint16_t>(cb->block_entries * sig));
  if (cb->query_words) host_free(cb->query_words, static_cast<uint16_t>(cb->sig_words * 2));
  if (cb->hitmap) host_free(cb->hitmap, cb->hitmap_size);
  if (cb->query_sig) host_free(cb->query_sig, sig);
  host_free(cb, kControlBlockSize);
}

void fts_free_handle(int16_t handle) {
  HandleSlot &slot = g_slots[static_cast<size_t>(handle)];
  // A region lock left behind by a failed release: its slot in the lock table
  // is freed with the handle, so that the table cannot fill up with orphans.
  if (slot.lock_slot >= 0) fts_free_lock_slot(slot.lock_slot);
  fts_release_block(handle);
  slot = HandleSlot{nullptr, 0, 0, -1};
}

int16_t fts_alloc_buffers(int16_t handle, int16_t buffer_kb) {
  HandleSlot &slot = g_slots[static_cast<size_t>(handle)];
  ControlBlock *cb = slot.block;

  int kb = slot.shared ? 1 : buffer_kb;
  if (kb < 1) kb = 1;
  if (kb > 63) kb = 63;
  const auto block_bytes = static_cast<uint16_t>(kb * 1024);
  const auto sig = static_cast<uint16_t>(cb->sig_size);
  const auto block_entries = static_cast<uint16_t>(block_bytes / sig);
  cb->sig_words = static_cast<uint16_t>(sig / 2);

  int32_t hitmap = cb->entry_count / 4;
  if (hitmap > 8191) {
    hitmap = 8191;
  } else if (8 * hitmap < block_entries) {
    hitmap = block_entries / 8 + 1;
  }
  cb->hitmap_size = static_cast<uint16_t>(hitmap);

  // Every allocation is tried even when an earlier one failed; the caller's
  // failure path releases whatever was allocated.
  cb->sig_buf = static_cast<uint8_t *>(host_alloc(sig));
  cb->block_buf = static_cast<uint8_t *>(host_alloc(block_bytes));
  cb->query_words = static_cast<uint16_t *>(host_alloc(static_cast<uint16_t>(cb->sig_words * 2)));
  cb->hitmap = static_cast<uint8_t *>(host_alloc(cb->hitmap_size));
  cb->query_sig = static_cast<uint8_t *>(host_alloc(sig));
  cb->block_entries = block_entries;

  const bool all = cb->sig_buf && cb->block_buf && cb->query_words && cb->hitmap && cb->query_sig;
  return all ? 1 : -2;
}

}  // namespace sigindex
