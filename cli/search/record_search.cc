#include "cli/search/record_search.h"

#include "cli/failure.h"

namespace sigindex::cli {

MatchType match_type_named(const std::string &name) {
  if (name == "substring") return MatchType::substring;
  if (name == "prefix") return MatchType::prefix;
  if (name == "suffix") return MatchType::suffix;
  if (name == "words") return MatchType::words;
  fail("", "unknown match type '" + name + "' (substring, prefix, suffix or words)");
}

std::string prepared_query(const std::string &what, const std::string &query, MatchType type) {
  if (query.empty()) fail(what, "cannot search: the query is empty");
  if (query.find('\0') != std::string::npos)
    fail(what, "cannot search: the query holds a NUL byte");
  std::string q = query;
  if (type == MatchType::words) {
    for (char &c : q) {
      if (c == '\t') c = ' ';
    }
    if (q.find_first_not_of(' ') == std::string::npos)
      fail(what, "cannot search: the query holds no words");
  }
  return q;
}

void fail_entry_beyond_records(const EngineIndex &index, int32_t n) {
  fail(index.path(),
       "the engine returned entry " + std::to_string(n) + ", beyond the source's records");
}

}  // namespace sigindex::cli
