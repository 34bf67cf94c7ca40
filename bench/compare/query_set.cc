#include "bench/compare/query_set.h"

#include "sigindex/sigindex.h"

namespace sigindex::bench {
namespace {

constexpr BenchQuery kQueries[] = {
    {"smith", FTS_MATCH_SUBSTRING, "common surname"},
    {"hepworth", FTS_MATCH_SUBSTRING, "rare surname"},
    {"borough", FTS_MATCH_SUBSTRING, "place fragment"},
    {"mar", FTS_MATCH_SUBSTRING, "very common three letters"},
    {"zo", FTS_MATCH_SUBSTRING, "rare two letters"},
    {"jo", FTS_MATCH_SUBSTRING, "common two letters"},
    {"1843", FTS_MATCH_SUBSTRING, "digits"},
    {"st mary", FTS_MATCH_SUBSTRING, "with a blank"},
    {"zzyzx", FTS_MATCH_SUBSTRING, "matches nothing"},
    {"st john the baptist, stratford upon avon", FTS_MATCH_SUBSTRING, "long"},
    {"john whitby", FTS_MATCH_ALL_WORDS, "two words"},
    {"mary baptism 1851", FTS_MATCH_ALL_WORDS, "three words"},
    {"census ann yorkshire", FTS_MATCH_ALL_WORDS, "three common words"},
    {"smith, john", FTS_MATCH_PREFIX, "prefix"},
    {"p. 37", FTS_MATCH_SUFFIX, "suffix"},
};

}  // namespace

std::span<const BenchQuery> query_set() { return kQueries; }

const char *match_type_name(int16_t type) {
  switch (type) {
    case FTS_MATCH_PREFIX:
      return "prefix";
    case FTS_MATCH_SUFFIX:
      return "suffix";
    case FTS_MATCH_ALL_WORDS:
      return "words";
    case FTS_MATCH_SUBSTRING:
      return "substring";
    default:
      return "?";
  }
}

}  // namespace sigindex::bench
