// The plain scan a user would write without an index: every text in memory
// is tested with the C library's case-insensitive comparisons.
#ifndef SIGINDEX_BENCH_COMPARE_PLAIN_SCAN_H_
#define SIGINDEX_BENCH_COMPARE_PLAIN_SCAN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "bench/compare/text_store.h"

namespace sigindex::bench {

// A query prepared once for a scan: its text and, for an all-words query,
// its words (split at blanks and tabs).
struct PlainQuery {
  PlainQuery(const char *text, int16_t type);
  std::string text;
  int16_t type;
  std::vector<std::string> words;
};

// True when the text of `length` bytes matches the query under its match
// type, with ASCII case folding.
bool plain_match(const char *text, size_t length, const PlainQuery &query);

// The number of texts that match.
int64_t plain_scan_count(const TextStore &texts, const PlainQuery &query);

}  // namespace sigindex::bench

#endif  // SIGINDEX_BENCH_COMPARE_PLAIN_SCAN_H_
