#include "cli/search/regex_plan.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "cli/failure.h"
#include "cli/index/signature_form.h"
#include "text/utf8.h"

namespace sigindex::cli {
namespace {

// Everything but a word character of text/word.h: letters, marks, numbers,
// connector punctuation.
constexpr const char *kNonWord = R"([^\pL\pM\pN\p{Pc}])";

// Strings shorter than a letter pair give no signature bit.
constexpr int kShortestAtom = 2;

// The prefilter's structure is read by asking it which sets of strings pass;
// a structure that takes more questions than this is read more coarsely.
constexpr int kMostProbes = 1 << 14;

RE2::Options regex_options(const RegexOptions &options) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(!options.case_insensitive);
  o.set_log_errors(false);
  o.set_longest_match(false);
  o.set_max_mem(int64_t{64} << 20);
  return o;
}

void check_patterns(const std::string &what, const std::vector<std::string> &patterns,
                    const RegexOptions &options) {
  if (patterns.empty()) fail(what, "cannot search: no regular expression given");
  for (const std::string &p : patterns) {
    if (p.find('\0') != std::string::npos)
      fail(what, "cannot search: the regular expression holds a NUL byte");
    const RE2 re(p, regex_options(options));
    if (!re.ok())
      fail(what, "cannot search: the regular expression '" + p + "' is not valid: " + re.error());
  }
}

// The expression the matcher runs: the patterns' alternation, wrapped for
// words or the whole record. Under word the patterns are capture group 1.
std::string matcher_expression(const std::vector<std::string> &patterns,
                               const RegexOptions &options) {
  std::string any;
  for (const std::string &p : patterns) {
    if (!any.empty()) any += '|';
    any += "(?:" + p + ")";
  }
  if (options.whole_record) return "\\A(?:" + any + ")\\z";
  if (options.word) return std::string("(?:^|") + kNonWord + ")(" + any + ")(?:" + kNonWord + "|$)";
  return any;
}

bool is_hangul(int32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF) ||
         (c >= 0xFFA0 && c <= 0xFFDC);
}

// Hangul jamo, and iota: the one mark with case, U+0345, is in iota's
// orbit (RE2 lowers it to U+03B9), but folds to nothing after a letter.
bool holds_context_dependent(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    int32_t c = 0;
    const int n = text::decode_at(s, pos, &c);
    if (n == 0) {
      ++pos;
      continue;
    }
    if (is_hangul(c) || c == 0x03B9) return true;
    pos += static_cast<size_t>(n);
  }
  return false;
}

bool caseless(int32_t c) {
  return utf8proc_toupper(c) == c && utf8proc_tolower(c) == c && utf8proc_totitle(c) == c;
}

bool holds_cased(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    int32_t c = 0;
    const int n = text::decode_at(s, pos, &c);
    if (n == 0) {
      ++pos;
      continue;
    }
    if (!caseless(c)) return true;
    pos += static_cast<size_t>(n);
  }
  return false;
}

// Whether a character of a prefilter string (c, lowered by RE2; form, its
// signature form) may stand for itself in a query: whether every character
// of a record that the expression matches there has that same form, and
// keeps it beside its neighbours.
//
// The record's character is c, a character that RE2 lowers to c, or (case
// folded) one of c's simple case folding orbit. Signature forms are taken a
// code point at a time (compatibility decomposition, full case folding,
// every mark removed), except Hangul jamo, which compose with their
// neighbours, iota (see holds_context_dependent), and marks, whose folding can depend on the character they
// follow (U+0345 folds to iota on its own): neither is ever used. On an
// index that folds case, an orbit's characters fold alike (K, k and the
// Kelvin sign to "k"; s, S and long s to "s"; ß and ẞ to "ss"). On one that
// does not, the engine compares case as it is, and RE2's strings have lost
// it ("smith" may stand for "Smith"): only a character without case whose
// form has none either, and that case folding leaves alone, is safe (digits,
// punctuation, CJK, Arabic; not "ß", which may stand for "ẞ").
bool reliable(std::string_view character, int32_t c, const std::string &form,
              const IndexOptions &index) {
  const auto category = utf8proc_category(c);
  if (category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC ||
      category == UTF8PROC_CATEGORY_ME)
    return false;
  if (holds_context_dependent(form)) return false;
  if (index.fold_case) return true;
  return caseless(c) && !holds_cased(form) && signature_form(character, true) == form;
}

// The engine text of one prefilter string: the signature forms of its runs
// of reliable characters, between single blanks. Empty when no run gives a
// letter pair.
std::string atom_text(std::string_view atom, const IndexOptions &index) {
  std::string out;
  std::string run;
  const auto end_run = [&] {
    if (run.size() >= 2) {
      if (!out.empty()) out += ' ';
      out += run;
    }
    run.clear();
  };
  for (size_t pos = 0; pos < atom.size();) {
    int32_t c = 0;
    const int n = text::decode_at(atom, pos, &c);
    if (n == 0) {  // not expected of RE2's strings
      end_run();
      ++pos;
      continue;
    }
    const std::string_view character = atom.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    if (c >= 0x80 && index.char_mode == 1) {
      end_run();
      continue;
    }
    const std::string form = signature_form(character, index.fold_case);
    if (!form.empty() && reliable(character, c, form, index)) {
      run += form;
    } else {
      end_run();
    }
  }
  end_run();
  return out;
}

// One pattern's prefilter, as a monotone test of which of its usable strings
// are present; an unusable string counts as always present, which only lets
// more through.
class Prefilter {
 public:
  Prefilter(const std::string &pattern, const RegexOptions &options, const IndexOptions &index)
      : filter_(kShortestAtom) {
    int id = 0;
    filter_.Add(pattern, regex_options(options), &id);
    std::vector<std::string> atoms;
    filter_.Compile(&atoms);
    for (size_t i = 0; i < atoms.size(); ++i) {
      std::string t = atom_text(atoms[i], index);
      if (t.empty()) {
        always_.push_back(static_cast<int>(i));
      } else {
        usable_.push_back(static_cast<int>(i));
        texts_.push_back(std::move(t));
      }
    }
  }

  size_t usable() const { return usable_.size(); }
  const std::string &text(size_t u) const { return texts_[u]; }

  // Whether a record holding the usable strings of set (indices into the
  // usable ones) may match.
  bool passes(const std::vector<size_t> &set) {
    ++probes_;
    std::vector<int> present = always_;
    for (const size_t u : set) present.push_back(usable_[u]);
    std::vector<int> passed;
    filter_.AllPotentials(present, &passed);
    return !passed.empty();
  }

  bool out_of_probes() const { return probes_ > kMostProbes; }

 private:
  re2::FilteredRE2 filter_;
  std::vector<int> always_;
  std::vector<int> usable_;
  std::vector<std::string> texts_;
  int probes_ = 0;
};

using Term = std::vector<size_t>;  // usable strings that a record must all hold

// The minimal sets of usable strings that pass (the structure's OR of ANDs),
// or nothing when there are more than most or the probes run out.
std::optional<std::vector<Term>> minimal_terms(Prefilter &f, size_t most) {
  std::vector<Term> found;
  bool gave_up = false;
  std::vector<size_t> all(f.usable());
  for (size_t u = 0; u < all.size(); ++u) all[u] = u;
  // Every minimal passing set extends chosen with some of rest[0..k).
  const auto walk = [&](auto &self, Term &chosen, size_t k) -> void {
    if (gave_up) return;
    if (f.out_of_probes() || found.size() > most * 4) {
      gave_up = true;
      return;
    }
    if (f.passes(chosen)) {
      found.push_back(chosen);
      return;
    }
    Term everything = chosen;
    everything.insert(everything.end(), all.begin(), all.begin() + static_cast<ptrdiff_t>(k));
    if (k == 0 || !f.passes(everything)) return;
    self(self, chosen, k - 1);
    chosen.push_back(all[k - 1]);
    self(self, chosen, k - 1);
    chosen.pop_back();
  };
  Term chosen;
  walk(walk, chosen, all.size());
  if (gave_up) return std::nullopt;
  for (Term &t : found) std::sort(t.begin(), t.end());
  std::vector<Term> minimal;
  for (const Term &t : found) {
    const bool covered = std::any_of(found.begin(), found.end(), [&](const Term &s) {
      return &s != &t && s.size() < t.size() && std::includes(t.begin(), t.end(), s.begin(), s.end());
    });
    if (!covered) minimal.push_back(t);
  }
  if (minimal.size() > most) return std::nullopt;
  return minimal;
}

std::string query_of(const Prefilter &f, const Term &term) {
  std::string q;
  for (const size_t u : term) {
    if (!q.empty()) q += ' ';
    q += f.text(u);
  }
  return q;
}

// One pattern's ways of serving its candidates, most selective first, each
// with fewer queries than the one before. A cover with no query at all makes
// every entry a candidate; every pattern's list ends with one (all_entries).
struct Cover {
  std::vector<std::string> queries;
  bool all_entries = false;
};

std::vector<Cover> covers_of(const std::string &pattern, const RegexOptions &options,
                             const IndexOptions &index) {
  Prefilter f(pattern, options, index);
  std::vector<Cover> covers;
  const auto offer = [&](std::vector<std::string> queries) {
    std::sort(queries.begin(), queries.end());
    queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
    if (covers.empty() || queries.size() < covers.back().queries.size())
      covers.push_back(Cover{std::move(queries), false});
  };
  const Term none;
  if (!f.passes(none)) {
    Term every(f.usable());
    for (size_t u = 0; u < every.size(); ++u) every[u] = u;
    if (!f.passes(every)) return {Cover{{}, false}};  // the pattern can never match
    if (const auto terms = minimal_terms(f, kMostRegexQueries)) {
      std::vector<std::string> queries;
      for (const Term &t : *terms) queries.push_back(query_of(f, t));
      offer(std::move(queries));
    }
    // Strings every match needs; then a fewest set of strings that every
    // match needs one of (found by leaving out what it can do without),
    // each with the needed ones.
    Term needed;
    for (size_t u = 0; u < every.size(); ++u) {
      Term others;
      for (size_t v = 0; v < every.size(); ++v)
        if (v != u) others.push_back(v);
      if (!f.passes(others)) needed.push_back(u);
    }
    std::vector<size_t> order = every;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return f.text(a).size() < f.text(b).size(); });
    std::vector<bool> in_clause(every.size(), true);
    for (const size_t u : order) {
      in_clause[u] = false;
      Term outside;
      for (size_t v = 0; v < every.size(); ++v)
        if (!in_clause[v]) outside.push_back(v);
      if (f.passes(outside)) in_clause[u] = true;
    }
    std::vector<std::string> clause_queries;
    for (size_t u = 0; u < every.size(); ++u) {
      if (!in_clause[u]) continue;
      Term t = needed;
      if (std::find(t.begin(), t.end(), u) == t.end()) t.push_back(u);
      std::sort(t.begin(), t.end());
      clause_queries.push_back(query_of(f, t));
    }
    if (clause_queries.size() <= kMostRegexQueries) offer(std::move(clause_queries));
    if (!needed.empty()) offer({query_of(f, needed)});
  }
  covers.push_back(Cover{{}, true});
  return covers;
}

size_t offset_in(std::string_view record, const re2::StringPiece &piece) {
  return piece.data() == nullptr ? 0 : static_cast<size_t>(piece.data() - record.data());
}

MatchSpan span_of(std::string_view record, const re2::StringPiece &piece) {
  const size_t begin = offset_in(record, piece);
  return MatchSpan{begin, begin + piece.size(), 0};
}

}  // namespace

RegexMatcher::RegexMatcher(const std::string &what, const std::vector<std::string> &patterns,
                           const RegexOptions &options)
    : word_(options.word && !options.whole_record), whole_(options.whole_record) {
  check_patterns(what, patterns, options);
  regex_ = std::make_unique<RE2>(matcher_expression(patterns, options), regex_options(options));
  if (!regex_->ok()) {
    fail(what, "cannot search: the regular expressions cannot be combined: " + regex_->error());
  }
}

RegexMatcher::~RegexMatcher() = default;

bool RegexMatcher::matches(std::string_view record) const {
  return RE2::PartialMatch(re2::StringPiece(record.data(), record.size()), *regex_);
}

std::optional<MatchSpan> RegexMatcher::find(std::string_view record, size_t from) const {
  if (from > record.size()) return std::nullopt;
  const re2::StringPiece text(record.data(), record.size());
  re2::StringPiece m[2];
  if (whole_) {
    if (from != 0 || !matches(record)) return std::nullopt;
    return MatchSpan{0, record.size(), 0};
  }
  if (!word_) {
    if (!regex_->Match(text, from, record.size(), RE2::UNANCHORED, m, 1)) return std::nullopt;
    return span_of(record, m[0]);
  }
  // The character before from may be the non-word character that bounds a
  // match beginning at from: the search starts at its first byte.
  size_t start = from;
  if (start > 0) {
    --start;
    while (start > 0 && from - start < 4 && (static_cast<unsigned char>(record[start]) & 0xC0) == 0x80)
      --start;
  }
  while (start <= record.size()) {
    if (!regex_->Match(text, start, record.size(), RE2::UNANCHORED, m, 2)) return std::nullopt;
    const MatchSpan span = span_of(record, m[1]);
    if (span.begin >= from) return span;
    start = offset_in(record, m[0]) + 1;
  }
  return std::nullopt;
}

QueryPlan make_regex_plan(const std::string &what, const std::vector<std::string> &patterns,
                          const RegexOptions &options, const IndexOptions &index) {
  auto matcher = std::make_shared<const RegexMatcher>(what, patterns, options);
  if (index.char_mode == 1) {
    for (const std::string &p : patterns) {
      if (!text::is_ascii(p)) {
        fail(what,
             "cannot search for a regular expression that is not ASCII: the index holds 7-bit "
             "text (built with --7bit); build it again with --8bit");
      }
    }
  }
  // Each pattern starts at its most selective cover; while the plan needs
  // more queries than it may scan, the pattern with the most gives way.
  std::vector<std::vector<Cover>> covers;
  std::vector<size_t> chosen;
  for (const std::string &p : patterns) {
    covers.push_back(covers_of(p, options, index));
    chosen.push_back(0);
  }
  const auto total = [&] {
    size_t n = 0;
    for (size_t i = 0; i < covers.size(); ++i) n += covers[i][chosen[i]].queries.size();
    return n;
  };
  while (total() > kMostRegexQueries) {
    size_t widest = 0;
    for (size_t i = 1; i < covers.size(); ++i) {
      if (covers[i][chosen[i]].queries.size() > covers[widest][chosen[widest]].queries.size())
        widest = i;
    }
    ++chosen[widest];
  }
  QueryPlan plan;
  plan.matcher = std::move(matcher);
  for (size_t i = 0; i < covers.size(); ++i) {
    const Cover &c = covers[i][chosen[i]];
    if (c.all_entries) {
      plan.engine_queries.clear();
      return plan;
    }
    for (const std::string &q : c.queries) {
      if (std::find(plan.engine_queries.begin(), plan.engine_queries.end(), q) ==
          plan.engine_queries.end())
        plan.engine_queries.push_back(q);
    }
  }
  return plan;
}

}  // namespace sigindex::cli
