/*
 * Keeps the benchmark's queries in a constant table and hands it out as a span. The table has
 * static storage, so the span stays valid for the whole run and nothing is copied.
 */
#include "bench/compare/query_set.h"

#include "sigindex/sigindex.h"

namespace sigindex::bench {
namespace {

// The type decides how a blank counts: "st mary" as a substring needs the blank between its parts,
// while "john whitby" as all words needs both words, in either order.
constexpr BenchQuery kQueries[] = {
    {"smith", SIGINDEX_MATCH_SUBSTRING, "common surname"},
    {"hepworth", SIGINDEX_MATCH_SUBSTRING, "rare surname"},
    {"borough", SIGINDEX_MATCH_SUBSTRING, "place fragment"},
    {"mar", SIGINDEX_MATCH_SUBSTRING, "very common three letters"},
    {"zo", SIGINDEX_MATCH_SUBSTRING, "rare two letters"},
    {"jo", SIGINDEX_MATCH_SUBSTRING, "common two letters"},
    {"1843", SIGINDEX_MATCH_SUBSTRING, "digits"},
    {"st mary", SIGINDEX_MATCH_SUBSTRING, "with a blank"},
    {"zzyzx", SIGINDEX_MATCH_SUBSTRING, "matches nothing"},
    {"st john the baptist, stratford upon avon", SIGINDEX_MATCH_SUBSTRING, "long"},
    {"john whitby", SIGINDEX_MATCH_ALL_WORDS, "two words"},
    {"mary baptism 1851", SIGINDEX_MATCH_ALL_WORDS, "three words"},
    {"census ann yorkshire", SIGINDEX_MATCH_ALL_WORDS, "three common words"},
    {"smith, john", SIGINDEX_MATCH_PREFIX, "prefix"},
    {"p. 37", SIGINDEX_MATCH_SUFFIX, "suffix"},
};

}  // namespace

std::span<const BenchQuery> query_set() { return kQueries; }

const char *match_type_name(int16_t type) {
  switch (type) {
    case SIGINDEX_MATCH_PREFIX:
      return "prefix";
    case SIGINDEX_MATCH_SUFFIX:
      return "suffix";
    case SIGINDEX_MATCH_ALL_WORDS:
      return "words";
    case SIGINDEX_MATCH_SUBSTRING:
      return "substring";
    // An unknown code still gives a printable string, never null.
    default:
      return "?";
  }
}

}  // namespace sigindex::bench
