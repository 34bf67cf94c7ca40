#include "cli/search/record_search.h"

#include <utility>
#include <vector>

#include "cli/failure.h"
#include "cli/index/signature_form.h"
#include "text/utf8.h"

namespace sigindex::cli {

MatchType match_type_named(const std::string &name) {
  if (name == "substring") return MatchType::substring;
  if (name == "prefix") return MatchType::prefix;
  if (name == "suffix") return MatchType::suffix;
  if (name == "words") return MatchType::words;
  fail("", "unknown match type '" + name + "' (substring, prefix, suffix or words)");
}

text::Match text_match_of(MatchType type) {
  switch (type) {
    case MatchType::prefix:
      return text::Match::prefix;
    case MatchType::suffix:
      return text::Match::suffix;
    case MatchType::words:
      return text::Match::all_words;
    case MatchType::substring:
      break;
  }
  return text::Match::substring;
}

SearchQuery make_search_query(const std::string &what, const std::string &query, MatchType type,
                              const IndexOptions &index, const Strictness &strictness) {
  if (query.empty()) fail(what, "cannot search: the query is empty");
  if (query.find('\0') != std::string::npos)
    fail(what, "cannot search: the query holds a NUL byte");
  if (index.char_mode == 1 && !text::is_ascii(query)) {
    fail(what,
         "cannot search for a query that is not ASCII: the index holds 7-bit text (built with "
         "--7bit); build it again with --8bit");
  }
  text::Options options;
  options.letter_case =
      index.fold_case && !strictness.case_sensitive ? text::Case::folded : text::Case::exact;
  options.accents = strictness.fold_accents ? text::Accents::folded : text::Accents::kept;
  std::string engine_query;
  if (type == MatchType::words) {
    // Each word's form on its own, one blank between them: a blank sets no
    // signature bit, so no pair reaches from one word into the next (the
    // record need not hold the words side by side).
    const std::vector<std::string_view> words = text::split_words(query);
    if (words.empty()) fail(what, "cannot search: the query holds no words");
    for (const std::string_view word : words) {
      if (!engine_query.empty()) engine_query += ' ';
      engine_query += signature_form(word, index.fold_case);
    }
  } else {
    engine_query = signature_form(query, index.fold_case);
  }
  // A query whose form is empty (marks only, with accents folded away) gives
  // no signature bit, as a single blank does: every entry is a candidate.
  if (engine_query.empty()) engine_query.push_back(' ');
  return SearchQuery{std::move(engine_query), text::Pattern(query, options, text_match_of(type))};
}

void fail_entry_beyond_records(const EngineIndex &index, int32_t n) {
  fail(index.path(),
       "the engine returned entry " + std::to_string(n) + ", beyond the source's records");
}

}  // namespace sigindex::cli
