#include "cli/search/search_plan.h"

#include <utf8proc.h>

#include <memory>
#include <utility>
#include <vector>

#include "cli/failure.h"
#include "cli/index/signature_form.h"
#include "cli/search/literal_matcher.h"
#include "text/match.h"
#include "text/utf8.h"

namespace sigindex::cli {
namespace {

// The checks every query of the signature forms passes.
void check_literal_query(const std::string &what, const std::string &query,
                         const IndexOptions &index) {
  if (query.empty()) fail(what, "cannot search: the query is empty");
  if (query.find('\0') != std::string::npos)
    fail(what, "cannot search: the query holds a NUL byte");
  if (index.char_mode == 1 && !text::is_ascii(query)) {
    fail(what,
         "cannot search for a query that is not ASCII: the index holds 7-bit text (built with "
         "--7bit); build it again with --8bit");
  }
}

text::Case letter_case_of(const std::string &what, const PlanOptions &options,
                          const IndexOptions &index) {
  if (!index.fold_case) {
    if (options.letter_case == CaseMode::ignore) {
      fail(what,
           "cannot ignore case (-i): the index does not fold case (built with --no-fold); "
           "build it again with --fold");
    }
    return text::Case::exact;
  }
  switch (options.letter_case) {
    case CaseMode::sensitive:
      return text::Case::exact;
    case CaseMode::smart:
      return has_upper_case(options.query) ? text::Case::exact : text::Case::folded;
    case CaseMode::ignore:
    case CaseMode::index_default:
      break;
  }
  return text::Case::folded;
}

text::Match text_match_of(SearchMatch match) {
  switch (match) {
    case SearchMatch::prefix:
      return text::Match::prefix;
    case SearchMatch::suffix:
      return text::Match::suffix;
    case SearchMatch::words:
      return text::Match::all_words;
    case SearchMatch::substring:
      break;
  }
  return text::Match::substring;
}

// A fixed-string query: one engine query, the query's signature form (for
// a words query its words' forms between single blanks), and a
// LiteralMatcher.
QueryPlan literal_plan(const std::string &what, const PlanOptions &options,
                       const IndexOptions &index) {
  check_literal_query(what, options.query, index);
  if (options.whole_record && options.match != SearchMatch::substring) {
    fail(what, "-x (--line-regexp) compares the whole record: it takes no --match");
  }
  text::Options compare;
  compare.letter_case = letter_case_of(what, options, index);
  compare.accents = options.fold_accents ? text::Accents::folded : text::Accents::kept;
  std::string engine_query;
  if (options.match == SearchMatch::words) {
    // Each word's form on its own, one blank between them: a blank sets no
    // signature bit, so no pair reaches from one word into the next (the
    // record need not hold the words side by side).
    const std::vector<std::string_view> words = text::split_words(options.query);
    if (words.empty()) fail(what, "cannot search: the query holds no words");
    for (const std::string_view word : words) {
      if (!engine_query.empty()) engine_query += ' ';
      engine_query += signature_form(word, index.fold_case);
    }
  } else {
    engine_query = signature_form(options.query, index.fold_case);
  }
  QueryPlan plan;
  // A query whose form is empty (marks only, with accents folded away) gives
  // no signature bit: no engine query, every live entry is a candidate.
  if (!engine_query.empty()) plan.engine_queries.push_back(std::move(engine_query));
  const text::Match match =
      options.whole_record ? text::Match::whole : text_match_of(options.match);
  // A whole record is bounded by its ends: -w adds nothing to -x.
  plan.matcher = std::make_shared<LiteralMatcher>(text::Pattern(options.query, compare, match),
                                                  options.whole_words && !options.whole_record);
  return plan;
}

}  // namespace

SearchMatch search_match_named(const std::string &name) {
  if (name == "substring") return SearchMatch::substring;
  if (name == "prefix") return SearchMatch::prefix;
  if (name == "suffix") return SearchMatch::suffix;
  if (name == "words") return SearchMatch::words;
  fail("", "unknown match type '" + name + "' (substring, prefix, suffix or words)");
}

bool has_upper_case(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    int32_t code_point = -1;
    const int n = text::decode_at(text, i, &code_point);
    i += n > 0 ? static_cast<size_t>(n) : 1;
    if (n <= 0 || code_point < 0) continue;
    const utf8proc_category_t category = utf8proc_category(code_point);
    if (category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LT) return true;
  }
  return false;
}

QueryPlan make_query_plan(const std::string &what, const PlanOptions &options,
                          const IndexOptions &index) {
  // One case per kind of query. A regular expression (--match regex, -e)
  // and an approximate query (--fuzzy) each get a case of their own here,
  // making their plan from the same options.
  switch (options.match) {
    case SearchMatch::substring:
    case SearchMatch::prefix:
    case SearchMatch::suffix:
    case SearchMatch::words:
      return literal_plan(what, options, index);
  }
  fail(what, "unknown match type");
}

}  // namespace sigindex::cli
