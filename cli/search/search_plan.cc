/*
 * Turns a search's options into a QueryPlan. make_query_plan first rejects option combinations
 * that cannot be served, then takes one of three routes: approximate, fixed string or regular
 * expression. The fixed-string plan is put together here, from an engine query that narrows the
 * entries to candidates and a matcher that compares their text; the other two routes settle letter
 * case and leave the rest to make_fuzzy_plan and make_regex_plan. Each route asks letter_case_of,
 * passing its own finding on upper-case letters. Bad input ends in fail, which does not return.
 */
#include "cli/search/search_plan.h"

#include <utf8proc.h>

#include <memory>
#include <utility>
#include <vector>

#include "cli/failure.h"
#include "cli/index/signature_form.h"
#include "cli/search/fuzzy_plan.h"
#include "cli/search/literal_matcher.h"
#include "cli/search/regex_plan.h"
#include "sigindex/sigindex.h"
#include "text/match.h"
#include "text/utf8.h"

namespace sigindex::cli {
namespace {

// upper: the query holds an upper-case letter, for smart case.
text::Case letter_case_of(const std::string &what, const PlanOptions &options,
                          const IndexOptions &index, bool upper) {
  // Without folding in the index, smart and index_default both come out as exact and upper plays
  // no part. An explicit -i is refused rather than quietly compared as written.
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
      return upper ? text::Case::exact : text::Case::folded;
    case CaseMode::ignore:
    case CaseMode::index_default:
      break;
  }
  return text::Case::folded;
}

// Called from literal_plan alone, which a regex match never reaches, so regex shares the substring
// fallback just to complete the switch.
text::Match text_match_of(SearchMatch match) {
  switch (match) {
    case SearchMatch::prefix:
      return text::Match::prefix;
    case SearchMatch::suffix:
      return text::Match::suffix;
    case SearchMatch::words:
      return text::Match::all_words;
    case SearchMatch::substring:
    case SearchMatch::regex:
      break;
  }
  return text::Match::substring;
}

// A fixed-string query: one engine query, the query's signature form (for
// a words query its words' forms between single blanks), and a
// LiteralMatcher.
QueryPlan literal_plan(const std::string &what, const PlanOptions &options,
                       const IndexOptions &index) {
  check_search_query(what, options.query, index);
  // Tested here and not in check_plan_options because a regular expression does accept -x; the
  // limit holds for fixed strings only.
  if (options.whole_record && options.match != SearchMatch::substring) {
    fail(what, "-x (--line-regexp) compares the whole record: it takes no --match");
  }
  text::Options compare;
  compare.letter_case = letter_case_of(what, options, index, has_upper_case(options.query));
  compare.accents = options.fold_accents ? text::Accents::folded : text::Accents::kept;
  std::string engine_query;
  if (options.match == SearchMatch::words) {
    // Each word's form on its own, one blank between them: a blank sets no
    // signature bit, so no pair reaches from one word into the next (the
    // record need not hold the words side by side).
    const std::vector<std::string_view> words = text::split_words(options.query);
    if (words.empty()) fail(what, "cannot search: the query holds no words");
    for (const std::string_view word : words) {
      // The test looks at the text built so far, so words with an empty form at the front add no
      // blank. If every word's form is empty the result stays empty, and no engine query is made
      // below.
      if (!engine_query.empty()) engine_query += ' ';
      engine_query += signature_form(word, index.fold_case);
    }
  } else {
    // The form follows the index's folding, not the query's letter case, because it has to agree
    // with the stored signatures. With -s and the query "Fox" on a folding index, "fox" may still
    // be a candidate; the matcher, which gets the original query and compare, turns it down.
    engine_query = signature_form(options.query, index.fold_case);
  }
  QueryPlan plan;
  // A query whose form is empty (marks only, with accents folded away) gives
  // no signature bit: no engine query, every live entry is a candidate.
  if (!engine_query.empty()) plan.engine_queries.push_back(std::move(engine_query));
  // The check above let -x through with a substring match only, so replacing the match type by
  // whole loses no other request.
  const text::Match match =
      options.whole_record ? text::Match::whole : text_match_of(options.match);
  // A whole record is bounded by its ends: -w adds nothing to -x.
  plan.matcher = std::make_shared<LiteralMatcher>(text::Pattern(options.query, compare, match),
                                                  options.whole_words && !options.whole_record);
  return plan;
}

// Regular expressions: RE2's case folding for a folded case, the index's
// literals from RE2's prefilter.
QueryPlan regex_search_plan(const std::string &what, const PlanOptions &options,
                            const IndexOptions &index) {
  // Once patterns holds anything, query is ignored; otherwise query is the single expression.
  const std::vector<std::string> patterns =
      options.patterns.empty() ? std::vector<std::string>{options.query} : options.patterns;
  bool upper = false;
  // One flag serves the whole set, so a single exact pattern makes them all exact: under -S, "foo"
  // together with "Bar" compares "foo" as written too.
  for (const std::string &p : patterns) upper = upper || regex_smart_case_exact(p);
  RegexOptions regex;
  regex.case_insensitive = letter_case_of(what, options, index, upper) == text::Case::folded;
  regex.word = options.whole_words;
  regex.whole_record = options.whole_record;
  return make_regex_plan(what, patterns, regex, index);
}

// An approximate query: the engine's threshold scan and a FuzzyMatcher.
QueryPlan fuzzy_search_plan(const std::string &what, const PlanOptions &options,
                            const IndexOptions &index) {
  text::Options compare;
  compare.letter_case = letter_case_of(what, options, index, has_upper_case(options.query));
  compare.accents = options.fold_accents ? text::Accents::folded : text::Accents::kept;
  return make_fuzzy_plan(what, options.query, options.fuzzy_edits, compare, options.whole_words,
                         index);
}

const char *match_name(SearchMatch match) {
  switch (match) {
    case SearchMatch::prefix:
      return "prefix";
    case SearchMatch::suffix:
      return "suffix";
    case SearchMatch::words:
      return "words";
    case SearchMatch::regex:
      return "regex";
    case SearchMatch::substring:
      break;
  }
  return "substring";
}

}  // namespace

// A negative fuzzy_edits means no approximate query. 0 is a valid distance and brings the same
// restrictions as a higher one.
void check_plan_options(const std::string &what, const PlanOptions &options) {
  if (options.fuzzy_edits >= 0) {
    if (options.fuzzy_edits > SIGINDEX_FUZZY_MAX_EDITS) {
      fail(what, "--fuzzy takes 0 to " + std::to_string(SIGINDEX_FUZZY_MAX_EDITS) +
                     " edits, not " + std::to_string(options.fuzzy_edits));
    }
    // A regex match gets its own wording because -e can ask for it without --match being typed.
    if (options.match != SearchMatch::substring) {
      fail(what, std::string("an approximate query (--fuzzy) is a substring match: it cannot be "
                             "a ") +
                     (options.match == SearchMatch::regex ? "regular expression (--match regex, -e)"
                                                          : std::string("--match ") +
                                                                match_name(options.match) +
                                                                " query"));
    }
    if (options.whole_record) {
      fail(what, "an approximate query (--fuzzy) finds substrings: it takes no -x (--line-regexp)");
    }
  }
  if (options.match == SearchMatch::regex && options.fold_accents) {
    fail(what,
         "cannot fold accents (--fold-accents) in a regular expression: it compares a record's "
         "accents as written; name the variants in the expression instead (as in 'm[uü]ller')");
  }
}

// Works in two passes: the scan copies into literal what the pattern matches as written, then that
// text is searched for letters. "\p{Lu}{4}" leaves "{4}", which has no letter, so the answer is
// true; "\Sfoo" leaves "foo", a letter but no upper case, so false; "\SFoo" leaves "Foo", so true.
bool regex_smart_case_exact(std::string_view p) {
  std::string literal;  // the pattern's text that is matched as written
  bool quoted = false;  // between \Q and \E
  size_t i = 0;
  // Moves i just past the next close. If there is none, i goes to the end of the pattern, which
  // ends the scan.
  const auto skip_past = [&](char close) {
    const size_t at = p.find(close, i);
    i = at == std::string_view::npos ? p.size() : at + 1;
  };
  while (i < p.size()) {
    // Inside a quotation a backslash is plain text unless an E follows, so this comes before the
    // escape handling. A \Q without its \E runs to the end.
    if (quoted) {
      if (p.substr(i, 2) == "\\E") {
        quoted = false;
        i += 2;
      } else {
        literal += p[i++];
      }
      continue;
    }
    // Escapes are taken before "[:" and "(?" so that an escaped bracket cannot open either: in
    // "\(?P" the "\(" is consumed first. A backslash at the very end falls through to the last
    // line as ordinary text.
    if (p[i] == '\\' && i + 1 < p.size()) {
      const char escape = p[i + 1];
      i += 2;
      if (escape == 'Q') {
        quoted = true;
      } else if (escape == 'p' || escape == 'P' || escape == 'x') {
        if (i < p.size() && p[i] == '{') {
          skip_past('}');
        } else {
          // Without braces \x is followed by two hex digits and \p by a one-letter class: "\x4Ab"
          // leaves "b", "\pLu" leaves "u". The minimum keeps i within a pattern that is cut short.
          i = std::min(p.size(), i + (escape == 'x' ? 2 : 1));
        }
      } else if (!(escape >= 'a' && escape <= 'z') && !(escape >= 'A' && escape <= 'Z')) {
        // For a character outside ASCII this adds the first byte, and the rest follow through the
        // last line of the loop, so the character is whole again in literal.
        literal += escape;  // \. \( \\: the character itself
      }
      continue;
    }
    if (p.substr(i, 2) == "[:") {
      // A class name, [:upper:] or [:^alpha:], inside a bracket expression.
      const size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        i = end + 2;
        continue;
      }
    }
    if (p.substr(i, 2) == "(?") {
      i += 2;
      if (p.substr(i, 2) == "P<") {
        skip_past('>');
      } else {
        // Flags end at the first character that is neither a letter nor '-'. "(?i:Foo)" drops the
        // "i" and keeps ":Foo)", whose F still asks for an exact comparison.
        while (i < p.size() && ((p[i] >= 'a' && p[i] <= 'z') || (p[i] >= 'A' && p[i] <= 'Z') ||
                                p[i] == '-')) {
          ++i;
        }
      }
      continue;
    }
    literal += p[i++];
  }
  bool letter = false;
  for (size_t at = 0; at < literal.size() && !letter;) {
    int32_t code_point = -1;
    const int n = text::decode_at(literal, at, &code_point);
    at += n > 0 ? static_cast<size_t>(n) : 1;
    // Relies on utf8proc numbering the letter categories Lu, Ll, Lt, Lm and Lo in a row. Letters
    // without case count as well, so a pattern made of them is not taken for one without letters.
    letter = n > 0 && code_point >= 0 && utf8proc_category(code_point) >= UTF8PROC_CATEGORY_LU &&
             utf8proc_category(code_point) <= UTF8PROC_CATEGORY_LO;
  }
  return !letter || has_upper_case(literal);
}

// Names are compared exactly, so "Prefix" is unknown. The function has no return after fail
// because fail never comes back.
SearchMatch search_match_named(const std::string &name) {
  if (name == "substring") return SearchMatch::substring;
  if (name == "prefix") return SearchMatch::prefix;
  if (name == "suffix") return SearchMatch::suffix;
  if (name == "words") return SearchMatch::words;
  if (name == "regex") return SearchMatch::regex;
  fail("", "unknown match type '" + name + "' (substring, prefix, suffix, words or regex)");
}

bool has_upper_case(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    int32_t code_point = -1;
    const int n = text::decode_at(text, i, &code_point);
    // A byte that does not decode is stepped over singly, so the loop moves on through invalid
    // UTF-8 and still finds a capital after it.
    i += n > 0 ? static_cast<size_t>(n) : 1;
    if (n <= 0 || code_point < 0) continue;
    const utf8proc_category_t category = utf8proc_category(code_point);
    if (category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LT) return true;
  }
  return false;
}

void check_search_query(const std::string &what, const std::string &query,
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

// The approximate route is chosen before the switch because its match type is substring, which
// would otherwise lead to literal_plan. The switch has no default; a value outside the enumeration
// drops to the final fail.
QueryPlan make_query_plan(const std::string &what, const PlanOptions &options,
                          const IndexOptions &index) {
  check_plan_options(what, options);
  if (options.fuzzy_edits >= 0) return fuzzy_search_plan(what, options, index);
  switch (options.match) {
    case SearchMatch::substring:
    case SearchMatch::prefix:
    case SearchMatch::suffix:
    case SearchMatch::words:
      return literal_plan(what, options, index);
    case SearchMatch::regex:
      return regex_search_plan(what, options, index);
  }
  fail(what, "unknown match type");
}

}  // namespace sigindex::cli
