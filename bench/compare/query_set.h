// The benchmark's query set: about fifteen queries across the four match
// types and every selectivity, all run with case folding.
#ifndef SIGINDEX_BENCH_COMPARE_QUERY_SET_H_
#define SIGINDEX_BENCH_COMPARE_QUERY_SET_H_

#include <cstdint>
#include <span>

namespace sigindex::bench {

struct BenchQuery {
  const char *text;  // as given to every system; case folding makes case irrelevant
  int16_t type;      // SIGINDEX_MATCH_PREFIX, _SUFFIX, _ALL_WORDS or _SUBSTRING
  const char *what;  // what the query stands for in the set
};

std::span<const BenchQuery> query_set();

// "prefix", "suffix", "words" or "substring".
const char *match_type_name(int16_t type);

}  // namespace sigindex::bench

#endif  // SIGINDEX_BENCH_COMPARE_QUERY_SET_H_
