// Appending, replacing and deleting entries (the C API's fts_add,
// fts_replace and fts_delete), and the flush of appended signatures that
// wait in the block buffer.
//
// Entry numbers always equal positions in the file: a batch is written at
// 512 + entry_count * sig_size, and entry_count only counts signatures that
// reached the file. After any failure the count in memory (and, on a shared
// handle, in the header) equals the whole signatures in the file.
#ifndef SIGINDEX_ENGINE_ENTRIES_H_
#define SIGINDEX_ENGINE_ENTRIES_H_

#include <cstdint>

#include "engine/control_block.h"

namespace sigindex {

// Writes the signatures waiting in the block buffer. Call only while
// append_pending is 1. On an unshared handle: 1, SIGINDEX_ERR_SEEK, SIGINDEX_ERR_WRITE. On a shared
// handle the batch goes to the file under the header lock with the new count, and is committed: 1,
// or SIGINDEX_ERR_SEEK, SIGINDEX_ERR_READ, SIGINDEX_ERR_WRITE, SIGINDEX_ERR_LOCK,
// SIGINDEX_ERR_LOCK_SLOTS, SIGINDEX_ERR_UNLOCK, SIGINDEX_ERR_COMMIT, with every lock the flush took
// released. Signatures that reached the file are counted and leave the buffer; the others stay
// waiting. A batch that would take the file beyond its last position (the count re-read under the
// header lock on a shared handle) is not written at all: SIGINDEX_ERR_WRITE.
int16_t fts_flush_appends(int16_t handle);

// Writes the first `count` waiting signatures at the current position: the
// number of whole signatures written (0 to count), or -1 when the write
// failed before any byte was stored.
int32_t fts_write_pending(int16_t handle, uint16_t count);

// The entry count brought up to date: waiting signatures are flushed first
// (a failed flush is not reported here); on a shared handle the count is
// re-read from the header under the header lock. The count, or SIGINDEX_ERR_HANDLE,
// SIGINDEX_ERR_LOCK, SIGINDEX_ERR_UNLOCK, SIGINDEX_ERR_SEEK, SIGINDEX_ERR_READ.
int32_t fts_entry_count(int16_t handle);
int32_t fts_current_count(int16_t handle);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_ENTRIES_H_
