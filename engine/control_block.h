// The handle table's records: HandleSlot and the per-index ControlBlock.
#ifndef SIGINDEX_ENGINE_CONTROL_BLOCK_H_
#define SIGINDEX_ENGINE_CONTROL_BLOCK_H_

#include <cstdint>

#include "engine/verify.h"

namespace sigindex {

struct MemoryOps;

inline constexpr int kMaxHandles = 64;
inline constexpr int32_t kHeaderSize = 512;

// Per-index state. Allocated zero-filled from the engine's memory table
// (memory_ops.h) at create or open and released at close. The first six fields are the header values, in the
// order and widths of bytes 0 to 17 of the index header.
struct ControlBlock {
  int32_t entry_count;     // entries in the file as this handle knows them, deleted ones included
  int32_t sig_size;        // bytes per signature: a power of two from 16 to 1024
  int32_t sig_shift;       // log2 of sig_size
  uint16_t fold_case;      // nonzero: a-z count as A-Z
  uint16_t char_mode;      // exactly 1: 7-bit text; any other value: bytes as stored
  uint16_t use_pair_table; // nonzero: letter pairs take their bit from the pair table

  int16_t fd;              // file-layer handle of the index file
  uint8_t header_dirty;    // unshared handle: a flush changed entry_count, rewrite the header at close
  uint16_t block_entries;  // signatures per block: block buffer bytes / sig_size
  uint8_t *block_buf;      // waiting appended signatures, or the block being scanned
  uint8_t *sig_buf;        // one signature: the replacement signature of fts_replace
  uint8_t append_pending;  // 1 while block_buf holds appended signatures not yet written
  uint8_t buffer_holds_all;  // 1 while block_buf holds every signature of the file
  uint16_t pending_count;  // appended signatures waiting in block_buf
  uint16_t blocks_per_pass;
  uint16_t hitmap_size;    // bytes, at most 8191
  uint8_t *hitmap;         // one bit per entry of the current pass, least significant bit first
  uint16_t block_bytes;    // bytes asked for by each block read
  uint16_t hit_pos;        // hit-map position where the next walk begins
  uint16_t hit_end;        // entries read in the current pass
  // Passes of the current query (0 while no query is set) and those scanned
  // so far. 32 bits, wider than the 16-bit sizes around them: a handle keeps
  // the hit map it got at open, which may hold a single block, while the file
  // grows to 2^31 bytes, and a pass per block can then number over 2 million
  // (16-byte signatures, 1 KB blocks). In memory only; the file never holds
  // them.
  int32_t passes_planned;
  int32_t passes_done;
  int32_t pass_base;       // entries in the earlier passes: position k is entry pass_base + k + 1
  uint16_t sig_words;      // sig_size / 2
  uint16_t query_word_count;
  uint16_t *query_words;   // indices of the query signature's nonzero 16-bit words, ascending

  // The query's own signature, kept apart from sig_buf so that a replace
  // between two candidates leaves the query intact.
  uint8_t *query_sig;
  // 1 when the next fts_next_candidate must scan the pass that starts at
  // pass_base: after set-up, and after a pass that failed.
  uint8_t scan_pending;
  // The last entry the current query scans, when it was set for a range of
  // entries; 0: the scan goes on to the end of the file.
  int32_t scan_last;
  // The approximate query (fts_set_query_fuzzy): when query_fuzzy is 1 the
  // scan marks the live entries holding at least query_min_bits of the
  // query's bits instead of all of them. Set with the query; in memory only.
  uint8_t query_fuzzy;
  uint16_t query_min_bits;
  // 1 when the file was opened read only: an add, whose signature could
  // never be written, is refused at once instead of waiting in block_buf.
  uint8_t read_only;

  // The sizes the five buffers were allocated with, so that each goes back
  // with its own size.
  uint16_t sig_buf_bytes;
  uint16_t block_buf_bytes;
  uint16_t query_words_bytes;
  uint16_t hitmap_bytes;
  uint16_t query_sig_bytes;

  // The query patterns fts_verify has prepared, kept with the handle so that
  // calls on different handles never share them (zero-filled: empty).
  PatternCache patterns;
};

struct HandleSlot {
  ControlBlock *block;  // null when the slot has none
  uint16_t in_use;      // 1 while the handle is open
  uint16_t shared;      // 1: region locking, immediate committed writes, 1 KB blocks
  int16_t lock_slot;    // LockSlot of the region lock this handle holds, -1 for none
  const MemoryOps *memory;  // the table block and its buffers came from; null with no block
};

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_CONTROL_BLOCK_H_
