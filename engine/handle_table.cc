#include "engine/handle_table.h"

#include <pthread.h>

#include <array>

#include "engine/file_layer.h"
#include "engine/lock_layer.h"
#include "engine/memory_ops.h"
#include "engine/sliced_signatures.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

constexpr uint16_t kControlBlockSize = sizeof(ControlBlock);
static_assert(sizeof(ControlBlock) <= 65520, "a control block must fit one allocation");

constexpr HandleSlot kFreeSlot = {nullptr, 0, 0, kNoLockSlot, nullptr};

constexpr std::array<HandleSlot, kMaxHandles> initial_slots() {
  std::array<HandleSlot, kMaxHandles> slots{};
  for (auto &s : slots) s = kFreeSlot;
  return slots;
}

std::array<HandleSlot, kMaxHandles> g_slots = initial_slots();
// Taking a slot and giving one back: opens and closes on several threads at
// once each get a slot of their own. A call on a handle reads only its own
// slot, which no other thread writes while the handle is open. A mutex of
// the system's threads, whose calls report failures rather than throw (a
// default mutex is not checked for errors, and locking it cannot fail).
pthread_mutex_t g_slots_mutex = PTHREAD_MUTEX_INITIALIZER;
class SlotsLock {
 public:
  SlotsLock() { pthread_mutex_lock(&g_slots_mutex); }
  ~SlotsLock() { pthread_mutex_unlock(&g_slots_mutex); }
  SlotsLock(const SlotsLock &) = delete;
  SlotsLock &operator=(const SlotsLock &) = delete;
};

// One buffer from the slot's table; its size is recorded for its release.
template <typename T>
T *alloc_buffer(const HandleSlot &slot, uint16_t size, uint16_t *recorded) {
  void *block = slot.memory->alloc(size);
  *recorded = block ? size : 0;
  return static_cast<T *>(block);
}

void free_buffer(const HandleSlot &slot, void *block, uint16_t size) {
  if (block != nullptr) slot.memory->free(block, size);
}

}  // namespace

HandleSlot &fts_handle_slot(int h) { return g_slots[static_cast<size_t>(h)]; }

ControlBlock *fts_check_handle(int16_t handle) {
  if (handle < 0 || handle >= kMaxHandles) return nullptr;
  HandleSlot &slot = g_slots[static_cast<size_t>(handle)];
  return slot.in_use ? slot.block : nullptr;
}

int16_t fts_alloc_handle(int16_t shared) {
  const SlotsLock lock;
  for (int16_t h = 0; h < kMaxHandles; ++h) {
    HandleSlot &slot = g_slots[static_cast<size_t>(h)];
    if (slot.in_use) continue;
    if (fts_alloc_block(h) != SIGINDEX_OK) return SIGINDEX_ERR_MEMORY;
    slot.in_use = 1;
    slot.shared = static_cast<uint16_t>(shared);
    return h;
  }
  return SIGINDEX_ERR_HANDLES;
}

int16_t fts_alloc_block(int16_t handle) {
  HandleSlot &slot = g_slots[static_cast<size_t>(handle)];
  const MemoryOps &memory = fts_memory_ops();
  slot.block = static_cast<ControlBlock *>(memory.alloc(kControlBlockSize));
  if (slot.block == nullptr) return SIGINDEX_ERR_MEMORY;
  slot.memory = &memory;
  fts_mem_fill(slot.block, 0, kControlBlockSize);
  return SIGINDEX_OK;
}

void fts_release_block(int16_t handle) {
  HandleSlot &slot = g_slots[static_cast<size_t>(handle)];
  ControlBlock *cb = slot.block;
  if (cb == nullptr) return;
  free_buffer(slot, cb->sig_buf, cb->sig_buf_bytes);
  free_buffer(slot, cb->block_buf, cb->block_buf_bytes);
  free_buffer(slot, cb->query_words, cb->query_words_bytes);
  free_buffer(slot, cb->hitmap, cb->hitmap_bytes);
  free_buffer(slot, cb->query_sig, cb->query_sig_bytes);
  slot.memory->free(cb, kControlBlockSize);
  slot.block = nullptr;
  slot.memory = nullptr;
}

void fts_free_handle(int16_t handle) {
  HandleSlot &slot = g_slots[static_cast<size_t>(handle)];
  // A region lock left behind by a failed release: its slot in the lock table
  // is freed with the handle, so that the table cannot fill up with orphans.
  if (slot.lock_slot >= 0) fts_free_lock_slot(slot.lock_slot);
  // A sliced copy attached to the handle goes with it.
  fts_slices_forget(handle);
  fts_release_block(handle);
  const SlotsLock lock;
  slot = kFreeSlot;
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
  cb->sig_buf = alloc_buffer<uint8_t>(slot, sig, &cb->sig_buf_bytes);
  cb->block_buf = alloc_buffer<uint8_t>(slot, block_bytes, &cb->block_buf_bytes);
  cb->query_words = alloc_buffer<uint16_t>(slot, static_cast<uint16_t>(cb->sig_words * 2),
                                           &cb->query_words_bytes);
  cb->hitmap = alloc_buffer<uint8_t>(slot, cb->hitmap_size, &cb->hitmap_bytes);
  cb->query_sig = alloc_buffer<uint8_t>(slot, sig, &cb->query_sig_bytes);
  cb->block_entries = block_entries;

  const bool all = cb->sig_buf && cb->block_buf && cb->query_words && cb->hitmap && cb->query_sig;
  return all ? SIGINDEX_OK : SIGINDEX_ERR_MEMORY;
}

}  // namespace sigindex
