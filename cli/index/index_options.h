// The settings an index is created with, and the handle settings of a run.
#ifndef SIGINDEX_CLI_INDEX_INDEX_OPTIONS_H_
#define SIGINDEX_CLI_INDEX_INDEX_OPTIONS_H_

#include <cstdint>

namespace sigindex::cli {

// The most entries one index holds: entry numbers are the engine's int32_t.
inline constexpr uint64_t kMostEntries = INT32_MAX;

// Signature parameters, fixed when an index is created. The defaults suit
// names and places: 32-byte signatures (which, with case folding, take their
// letter-pair bits from the pair table) and bytes used as stored, so UTF-8
// and other 8-bit text is matched exactly.
struct IndexOptions {
  int size_code = 2;  // 1, 2, 3: 16, 32, 64-byte signatures
  bool fold_case = true;
  int char_mode = 2;  // 1: 7-bit text; 2: bytes as stored

  bool operator==(const IndexOptions &) const = default;
};

// The largest block buffer the engine takes, in KB.
inline constexpr int kLargestBufferKb = 63;

// How a run opens an index: the block buffer of an exclusive handle (a
// search takes the largest unless told otherwise), whether the handle is
// shared with other processes, and how long a lock that another process
// holds is waited for; and whether a read-only handle attaches the sliced
// copy beside the index (cli/index/sliced_copy.h) when it is there.
struct HandleOptions {
  int buffer_kb = 32;
  bool shared = false;
  double lock_wait_seconds = 2.0;
  bool slices = true;
  // Whether a search uses the gram filter beside the index
  // (cli/index/gram_filter.h) when it is there.
  bool grams = true;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_INDEX_OPTIONS_H_
