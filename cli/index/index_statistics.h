// Figures of an index file read directly: entries, deleted entries, the share
// of signature bits set, and from it the expected share of false candidates.
//
// The estimate: a query of L characters without blanks has L - 1 letter
// pairs, taken as q = L - 1 distinct bits (repeated pairs and shared bits
// make it fewer). A live entry whose signature has k of its B usable bits set
// (B = 8 x signature size - 1, the deleted mark excluded) holds q given bits
// by chance with probability about (k / B)^q; the expected share of false
// candidates is the mean of that over the live entries.
#ifndef SIGINDEX_CLI_INDEX_INDEX_STATISTICS_H_
#define SIGINDEX_CLI_INDEX_INDEX_STATISTICS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/index/index_file.h"

namespace sigindex::cli {

// Query lengths (in characters) that info estimates false candidates for.
inline const std::vector<int> kEstimateQueryLengths = {3, 4, 6, 8};

struct IndexStatistics {
  uint64_t file_size = 0;
  uint64_t entries_in_file = 0;  // whole signatures after the header
  uint64_t tail_bytes = 0;       // bytes of a torn signature at the end
  uint64_t scanned = 0;          // entries counted below: min(header count, entries in file)
  uint64_t deleted = 0;
  uint64_t live = 0;
  uint64_t usable_bits = 0;                   // per signature
  double bits_set_share = 0;                  // over all live signatures
  std::vector<double> false_candidate_share;  // one per kEstimateQueryLengths
};

// The figures of an index whose header the engine can work with.
IndexStatistics index_statistics(const ExaminedIndex &index);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_INDEX_STATISTICS_H_
