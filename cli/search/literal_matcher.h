// The matcher of a fixed-string query (substring, prefix, suffix, words or
// the whole record): a text::Pattern, with whole words only (find_word) when
// asked. Final, so that a search that knows it has one calls it directly.
#ifndef SIGINDEX_CLI_SEARCH_LITERAL_MATCHER_H_
#define SIGINDEX_CLI_SEARCH_LITERAL_MATCHER_H_

#include <optional>
#include <utility>
#include <string_view>

#include "cli/search/query_plan.h"
#include "text/match.h"

namespace sigindex::cli {

class LiteralMatcher final : public RecordMatcher {
 public:
  // whole_words: a match counts only when no word character (text/word.h)
  // touches it on either side; for Match::all_words each word must so occur.
  LiteralMatcher(text::Pattern pattern, bool whole_words)
      : pattern_(std::move(pattern)), whole_words_(whole_words) {}

  bool matches(std::string_view record) const override {
    return whole_words_ ? pattern_.find_word(record).has_value() : pattern_.matches(record);
  }

  std::optional<MatchSpan> find(std::string_view record, size_t from) const override;

  const text::Pattern &pattern() const { return pattern_; }
  bool whole_words() const { return whole_words_; }

 private:
  text::Pattern pattern_;
  bool whole_words_;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_LITERAL_MATCHER_H_
