// Walking a query's candidates through the C API.
#ifndef SIGINDEX_TESTS_RELIABILITY_CANDIDATES_H_
#define SIGINDEX_TESTS_RELIABILITY_CANDIDATES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sigindex::reliability {

struct Candidates {
  std::vector<int32_t> entries;
  int32_t error = 0;  // the first negative result of set-up or a candidate, 0 when none

  // Strictly ascending, every one from 1 to last.
  bool ascending_within(int32_t last) const;
};

// Sets the query and collects candidates until 0 or a failure; at most
// `limit` calls of sigindex_next_candidate.
Candidates walk_query(int16_t handle, const std::string &query, int32_t limit = 1 << 22);
// Collects the remaining candidates of the query already set.
Candidates walk_candidates(int16_t handle, int32_t limit = 1 << 22);

}  // namespace sigindex::reliability

#endif  // SIGINDEX_TESTS_RELIABILITY_CANDIDATES_H_
