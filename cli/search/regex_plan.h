// A search by regular expressions (RE2 syntax, UTF-8): the plan whose engine
// queries hold the literal text every match must contain, and the matcher
// that runs the expressions on each candidate's record.
//
// The literals come from RE2's prefilter: for each expression, strings with
// an AND/OR structure that every match's text, lowered, must contain. Each
// AND becomes one engine query (the strings' signature forms between single
// blanks, so that no letter pair reaches from one string into the next);
// each OR becomes several queries. A record that matches holds every pair of
// at least one query, so the candidates never miss a match. Where the
// structure needs more than kMostRegexQueries queries, or a string could
// fold differently in a record than on its own (see regex_plan.cc), the plan
// asks for less: fewer strings, fewer queries, or no query at all, when
// every entry is a candidate (".", "\w+", "[0-9]{4}").
#ifndef SIGINDEX_CLI_SEARCH_REGEX_PLAN_H_
#define SIGINDEX_CLI_SEARCH_REGEX_PLAN_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/index/index_options.h"
#include "cli/search/query_plan.h"

namespace re2 {
class RE2;
}

namespace sigindex::cli {

struct RegexOptions {
  bool case_insensitive = false;  // -i: RE2's case folding (simple Unicode folding)
  bool word = false;              // -w: only matches between non-word characters
  bool whole_record = false;      // -x: only a match of the whole record (wins over word)
};

// The most engine queries one plan scans for.
inline constexpr size_t kMostRegexQueries = 16;

// Confirms records with the expressions: a record matches when any of them
// matches (their alternation, earlier ones first at one position).
//   word: a match counts only when no word character (text/word.h) lies
//   just before or just after it; where the leftmost match is not so
//   bounded, the search goes on (another length, a later position).
//   whole_record: the match must span the whole record.
// Records are taken as UTF-8; an invalid byte matches nothing but \C and,
// under word, is no boundary. Immutable; one matcher serves every thread.
class RegexMatcher final : public RecordMatcher {
 public:
  // Fails, naming what, as make_regex_plan does for a pattern it refuses.
  RegexMatcher(const std::string &what, const std::vector<std::string> &patterns,
               const RegexOptions &options);
  ~RegexMatcher() override;

  bool matches(std::string_view record) const override;
  std::optional<MatchSpan> find(std::string_view record, size_t from) const override;

 private:
  std::unique_ptr<re2::RE2> regex_;
  bool word_ = false;
  bool whole_ = false;
};

// The plan of a search of an index with these settings (its case folding and
// character mode) for records matching any of the patterns. Fails, naming
// what, for no pattern, a pattern holding a NUL, one RE2 refuses (with RE2's
// reason), and one that is not ASCII on an index of 7-bit text.
QueryPlan make_regex_plan(const std::string &what, const std::vector<std::string> &patterns,
                          const RegexOptions &options, const IndexOptions &index);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_REGEX_PLAN_H_
