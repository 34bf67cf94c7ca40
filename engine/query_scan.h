// Query set-up and the candidate scan (the C API's fts_set_query and
// fts_next_candidate).
//
// A query is scanned in passes: each pass reads up to blocks_per_pass blocks
// from its own first entry (512 + pass_base * sig_size) and marks one hit-map
// bit per live entry holding every query bit; candidates are then handed out
// from the hit map in ascending order. A pass never covers more entries than
// the hit map has bits.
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

// Scans the pass that starts at pass_base: the hits set (0 or more), or SIGINDEX_ERR_SEEK,
// SIGINDEX_ERR_READ or a flush code. Appended signatures waiting in the block buffer are
// written first, so the scan never overwrites them.
int32_t fts_scan_pass(int16_t handle);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_QUERY_SCAN_H_
