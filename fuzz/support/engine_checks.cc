/*
 * Checks the engine's handle slots, lock slots, memory counters and in-memory descriptors around a
 * fuzz input, and aborts at the first rule that does not hold. check_handle_table accepts open
 * handles, so it fits between engine calls, while check_nothing_left accepts none and belongs
 * after close_every_handle.
 */
#include "fuzz/support/engine_checks.h"

#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/lock_layer.h"
#include "engine/memory_ops.h"
#include "fuzz/support/fuzz_check.h"
#include "fuzz/support/memory_files.h"
#include "host/host_memory.h"
#include "sigindex/sigindex.h"
#include "tests/support/engine_memory.h"

namespace sigindex::fuzzing {

void use_counting_memory() { fts_set_memory_ops(&testing::counting_memory_ops()); }

void close_every_handle() {
  for (int16_t h = 0; h < kMaxHandles; ++h) {
    // The result of the close is ignored here; a slot that stays in use is caught by
    // check_nothing_left.
    if (fts_handle_slot(h).in_use) sigindex_close(h);
  }
}

void check_handle_table() {
  for (int h = 0; h < kMaxHandles; ++h) {
    const HandleSlot &s = fts_handle_slot(h);
    if (!s.in_use) {
      // An empty lock_slot is -1, not 0, because lock slots are numbered from 0.
      FUZZ_CHECK(s.block == nullptr && s.shared == 0 && s.lock_slot == -1,
                 "free handle %d not empty", h);
      continue;
    }
    const ControlBlock *cb = s.block;
    // Has to precede the checks below, which read through cb.
    FUZZ_CHECK(cb != nullptr, "open handle %d without a block", h);
    FUZZ_CHECK(cb->sig_buf && cb->block_buf && cb->query_words && cb->hitmap && cb->query_sig,
               "open handle %d lacks a buffer", h);
    FUZZ_CHECK(cb->entry_count >= 0, "handle %d count %d", h, cb->entry_count);
    // pending_count is compared only while an append is pending, and may equal block_entries: a
    // full block can be waiting.
    FUZZ_CHECK(!cb->append_pending || cb->pending_count <= cb->block_entries,
               "handle %d: %u waiting in %u slots", h, cb->pending_count, cb->block_entries);
    // The hit map needs a bit for each entry of a block: 4,096 entries need at least 512 bytes.
    FUZZ_CHECK(8 * cb->hitmap_size >= cb->block_entries,
               "handle %d: hit map of %u bytes for %u entries", h, cb->hitmap_size,
               cb->block_entries);
  }
}

void check_nothing_left() {
  for (int h = 0; h < kMaxHandles; ++h)
    FUZZ_CHECK(!fts_handle_slot(h).in_use, "handle %d left open", h);
  for (int i = 0; i < kMaxLockSlots; ++i)
    FUZZ_CHECK(fts_lock_slot(i).lock_fd == -1, "lock slot %d held", i);
  const host::MemoryStats m = host::memory_stats();
  FUZZ_CHECK(m.live_blocks == 0, "%lld host blocks live", static_cast<long long>(m.live_blocks));
  FUZZ_CHECK(m.size_mismatches == 0 && m.unknown_frees == 0,
             "host_free with a wrong size or block");
  const testing::EngineMemoryStats e = testing::engine_memory_stats();
  FUZZ_CHECK(e.live_blocks == 0, "%lld engine blocks live", static_cast<long long>(e.live_blocks));
  FUZZ_CHECK(e.size_mismatches == 0 && e.unknown_frees == 0,
             "engine memory freed with a wrong size or block");
  FUZZ_CHECK(open_descriptors() == 0, "%d descriptors left open", open_descriptors());
}

}  // namespace sigindex::fuzzing
