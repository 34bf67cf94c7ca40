// Query set-up and the candidate scan (the C API's fts_set_query,
// fts_set_query_fuzzy and fts_next_candidate).
//
// A query is scanned in passes: each pass reads up to blocks_per_pass blocks
// from its own first entry (512 + pass_base * sig_size) and marks one hit-map
// bit per live entry holding every query bit; candidates are then handed out
// from the hit map in ascending order. A pass never covers more entries than
// the hit map has bits.
//
// An approximate query (fts_set_query_fuzzy, k edits) takes the same pass
// plan, hit map and walk; only the test of each entry differs. A text that
// holds the query within k insertions, deletions or substitutions keeps all
// but at most 2k of the query's adjacent pairs (an edit breaks at most two),
// so its signature holds at least max(0, B - 2k) of the query's B signature
// bits: exactly the live entries that do are candidates (fts_count_block).
// At k = 0 they are the containment scan's candidates; when B <= 2k every
// live entry is one. The threshold lives in the control block (query_fuzzy,
// query_min_bits) and nothing is allocated. A containment set-up
// (fts_set_query, fts_set_query_range) clears it.
#ifndef SIGINDEX_ENGINE_QUERY_SCAN_H_
#define SIGINDEX_ENGINE_QUERY_SCAN_H_

#include <cstdint>

#include "engine/control_block.h"

namespace sigindex {

// The pass plan for n entries, e signatures per block and a hit map of h
// bytes: the number of passes and the blocks each reads. The hit map is sized
// at open from the entry count of that time and never grows, so a pass may
// hold a single block; the pass count is 32-bit, so that every count a file
// can hold (up to 2^31 - 1 bytes: over 134 million 16-byte signatures) is
// planned and scanned without wrapping. blocks_per_pass stays within the hit
// map's 65,528 bits.
struct PassPlan {
  int32_t passes;
  uint16_t blocks_per_pass;
};
PassPlan fts_plan_passes(int32_t n, uint16_t e, uint16_t h);

// The threshold of an approximate query of `bits` signature bits and k edits:
// max(0, bits - 2k).
uint16_t fts_fuzzy_min_bits(uint32_t bits, int16_t k);

// Scans the pass that starts at pass_base: the hits set (0 or more), or SIGINDEX_ERR_SEEK,
// SIGINDEX_ERR_READ or a flush code. Appended signatures waiting in the block buffer are
// written first, so the scan never overwrites them.
int32_t fts_scan_pass(int16_t handle);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_QUERY_SCAN_H_
