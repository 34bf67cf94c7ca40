/*
 * Finds the next literal match from an offset, under the whole-word rule if set, and reports it
 * with distance 0.
 */
#include "cli/search/literal_matcher.h"

namespace sigindex::cli {

std::optional<MatchSpan> LiteralMatcher::find(std::string_view record, size_t from) const {
  // An offset equal to the record's length still reaches the pattern.
  if (from > record.size()) return std::nullopt;
  const std::optional<text::Span> span =
      whole_words_ ? pattern_.find_word(record, from) : pattern_.find(record, from);
  if (!span) return std::nullopt;
  return MatchSpan{span->begin, span->end, 0};
}

}  // namespace sigindex::cli
