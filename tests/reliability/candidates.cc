/*
 * Drives the C API's candidate loop and gathers its results. A failure ends the walk but keeps the
 * entries found before it.
 */
#include "tests/reliability/candidates.h"

#include "sigindex/sigindex.h"

namespace sigindex::reliability {

bool Candidates::ascending_within(int32_t last) const {
  // Starting from 0 lets one comparison reject both numbers below 1 and repeats: 3, 3 fails at the
  // second 3.
  int32_t previous = 0;
  for (int32_t n : entries) {
    if (n <= previous || n > last) return false;
    previous = n;
  }
  return true;
}

Candidates walk_candidates(int16_t handle, int32_t limit) {
  Candidates c;
  // Reaching the limit leaves error at 0, just as a finished walk does.
  for (int32_t i = 0; i < limit; ++i) {
    const int32_t n = sigindex_next_candidate(handle);
    if (n == 0) break;
    if (n < 0) {
      c.error = n;
      break;
    }
    c.entries.push_back(n);
  }
  return c;
}

Candidates walk_query(int16_t handle, const std::string &query, int32_t limit) {
  const int16_t rc = sigindex_set_query(handle, query.c_str());
  if (rc != SIGINDEX_OK) {
    Candidates c;
    c.error = rc;
    return c;
  }
  return walk_candidates(handle, limit);
}

}  // namespace sigindex::reliability
