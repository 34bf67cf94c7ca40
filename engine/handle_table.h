// The table of 64 open indexes, and the allocation of their control blocks
// and buffers. A new handle's blocks come from the memory table in use
// (memory_ops.h: the C library's unless the host entry points or a test put
// another in place); the slot records that table and the control block the
// size of each buffer, so every block goes back to the table it came from
// with the size it was allocated with, whoever closes the handle. No
// allocation ends the process: one that fails is SIGINDEX_ERR_MEMORY.
#ifndef SIGINDEX_ENGINE_HANDLE_TABLE_H_
#define SIGINDEX_ENGINE_HANDLE_TABLE_H_

#include <cstdint>

#include "engine/control_block.h"

namespace sigindex {

// The slot of handle h (0 to 63). For tests and the lock layer.
HandleSlot &fts_handle_slot(int h);

// The control block of an open handle, or null when the handle is outside
// 0 to 63 or not open. Every operation on a handle starts with this check.
ControlBlock *fts_check_handle(int16_t handle);

// Takes the lowest free slot and gives it a zero-filled control block.
// Returns the handle, SIGINDEX_ERR_HANDLES when every slot is in use, SIGINDEX_ERR_MEMORY without
// memory.
int16_t fts_alloc_handle(int16_t shared);

// Releases the handle's buffers and control block and frees the slot. A
// LockSlot the handle still names is freed too (its file must be closed or
// unlocked by the caller). The index file is not touched.
void fts_free_handle(int16_t handle);

// Allocates and zero-fills the slot's control block from the memory table in
// use, and records the table in the slot: 1, or SIGINDEX_ERR_MEMORY.
int16_t fts_alloc_block(int16_t handle);

// Returns the slot's buffers and control block to the table they came from.
void fts_release_block(int16_t handle);

// Sizes and allocates the buffers from the header values already in the
// control block and the caller's buffer size: 1, or SIGINDEX_ERR_MEMORY when any allocation
// failed (what was allocated stays for fts_free_handle to release).
int16_t fts_alloc_buffers(int16_t handle, int16_t buffer_kb);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_HANDLE_TABLE_H_
