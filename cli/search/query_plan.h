// What a search asks of an index and of each record: the signature queries
// whose scans give the candidates, and the matcher that confirms a candidate
// against its record's text and finds where in it the matches lie.
//
// Candidates are the entries whose signatures hold every bit of at least one
// of the engine queries (their scans' candidates merged in entry order, each
// entry once), or, for an approximate query, the entries whose signatures
// hold at least the threshold of the one query's bits. A plan with no engine
// query (a regular expression with no literal it must contain) makes every
// live entry a candidate. Candidates never miss a match: every record the
// matcher accepts is a candidate.
#ifndef SIGINDEX_CLI_SEARCH_QUERY_PLAN_H_
#define SIGINDEX_CLI_SEARCH_QUERY_PLAN_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sigindex::cli {

// Bytes [begin, end) of a record that match, and for an approximate query the
// edits between them and the query (0 otherwise).
struct MatchSpan {
  size_t begin = 0;
  size_t end = 0;
  int distance = 0;

  friend bool operator==(const MatchSpan &, const MatchSpan &) = default;
};

// Confirms records. Immutable once made: one matcher serves every thread of a
// parallel search, and every function is reentrant.
class RecordMatcher {
 public:
  virtual ~RecordMatcher() = default;

  // True when the record matches.
  virtual bool matches(std::string_view record) const = 0;

  // The first match that begins at byte from or later, for highlighting and
  // --only-matching: the leftmost, then (for an approximate query) the one of
  // fewest edits there. An empty match is allowed; a caller that walks the
  // matches moves on by at least one byte after it. Nothing when there is
  // no match at or after from.
  virtual std::optional<MatchSpan> find(std::string_view record, size_t from) const = 0;

  // The fewest edits of any match in the record (0 for exact queries),
  // for --sort distance and JSON; nothing when the record does not match.
  virtual std::optional<int> distance(std::string_view record) const {
    return matches(record) ? std::optional<int>(0) : std::nullopt;
  }
};

struct QueryPlan {
  // Texts handed to the engine's query scan as they are (signature forms;
  // see cli/index/signature_form.h). Empty: every live entry is a candidate.
  std::vector<std::string> engine_queries;
  // At least 0 for an approximate query: engine_queries then holds its one
  // query, scanned with sigindex_set_query_fuzzy and this many edits.
  int fuzzy_edits = -1;
  std::shared_ptr<const RecordMatcher> matcher;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_QUERY_PLAN_H_
