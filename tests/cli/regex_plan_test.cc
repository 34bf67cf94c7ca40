// Regular expression plans: the engine queries of a plan never lose a match
// (checked on a real index over a random corpus of Unicode records, built as
// the command builds, and code point by code point against the signature
// forms), the index serves a pattern with a rare literal, and the matcher
// finds what grep-like -w, -x and several -e ask for.
#include "cli/search/regex_plan.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/signature_form.h"

namespace sigindex::cli {
namespace {

constexpr uint32_t kSeed = 20240611;

std::string utf8(int32_t c) {
  utf8proc_uint8_t buffer[4];
  const auto n = utf8proc_encode_char(c, buffer);
  return std::string(reinterpret_cast<const char *>(buffer), static_cast<size_t>(n));
}

// Pieces records are made of: ASCII, letters with other cases and other
// folds, decomposed accents, an invalid byte, Hangul.
const std::vector<std::string> kPieces = {
    "a", "b", "c", "d", "e", "k", "s", "t", "x", "z", "q", "y", "A", "B", "S", "K", "1", "2",
    "3", " ", " ", "-", "_", "é", "É", "e\xCC\x81", "ß", "\xE1\xBA\x9E" /* ẞ */, "Ö", "ö",
    "\xE2\x84\xAA" /* Kelvin */, "\xC5\xBF" /* long s */, "ı", "İ", "Σ", "σ", "ς", "α", "Α",
    "β", "\xEF\xAC\x81" /* fi */, "\xE9" /* invalid */, "한", "\xE1\x84\x80" /* jamo */,
    "\xCC\x88" /* diaeresis */, "ab", "ss", "st", "ka"};

std::vector<std::string> random_corpus(std::mt19937 &random, size_t count) {
  std::vector<std::string> records;
  std::uniform_int_distribution<size_t> length(3, 24);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  for (size_t i = 0; i < count; ++i) {
    std::string r;
    const size_t n = length(random);
    for (size_t k = 0; k < n; ++k) r += kPieces[piece(random)];
    if (percent(random) == 0) r += "zyx" + std::to_string(i) + "qq=#";
    records.push_back(r);
  }
  return records;
}

class IndexedCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "sigindex-regex-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // An index over the records as the build makes it: each entry the
  // signature of the record's signature form.
  EngineIndex build(const std::vector<std::string> &records, const IndexOptions &options) {
    EngineIndex index = EngineIndex::create(folder_ + "/corpus.idx", options, 32);
    for (const std::string &r : records) index.add(signature_form(r, options.fold_case).c_str());
    return index;
  }

  // The entries the plan's scans give (every entry with no query).
  static std::set<int32_t> candidates(EngineIndex &index, const QueryPlan &plan, size_t count) {
    std::set<int32_t> out;
    if (plan.engine_queries.empty()) {
      for (size_t e = 1; e <= count; ++e) out.insert(static_cast<int32_t>(e));
      return out;
    }
    for (const std::string &q : plan.engine_queries) {
      if (!index.set_query(q.c_str())) continue;
      for (int32_t e = index.next_candidate(); e > 0; e = index.next_candidate()) out.insert(e);
    }
    return out;
  }

  std::string folder_;
};

struct PlanCase {
  std::vector<std::string> patterns;
  RegexOptions options;
};

RegexOptions opts(bool i, bool w = false, bool x = false) { return RegexOptions{i, w, x}; }

const std::vector<PlanCase> kPlanCases = {
    {{"abc"}, {}},
    {{"ab|st"}, {}},
    {{"(ab|cd)(ss|ka)"}, {}},
    {{"(a|b|c|d|e)(a|b|s|t|k)(x|z|q)"}, {}},
    {{"[a-c]x[d-f]"}, {}},
    {{"ab+c"}, {}},
    {{"a(bc)*d"}, {}},
    {{"^ab"}, {}},
    {{"ka$"}, {}},
    {{"\\pL{2}ss"}, {}},
    {{"."}, {}},
    {{"\\w+"}, {}},
    {{"[0-9]{2}"}, {}},
    {{"stra(ß|ss)e"}, opts(true)},
    {{"ßa"}, {}},
    {{"ßa"}, opts(true)},
    {{"Öa"}, {}},
    {{"öa|Öb"}, opts(true)},
    {{"ſt"}, {}},
    {{"ſt"}, opts(true)},
    {{"st"}, opts(true)},
    {{"ka"}, opts(true)},
    {{"\\x{212A}a"}, {}},
    {{"σς"}, opts(true)},
    {{"Σa"}, opts(true)},
    {{"ςs"}, {}},
    {{"αβ"}, opts(true)},
    {{"Αβ"}, {}},
    {{"ﬁx"}, {}},
    {{"İs"}, {}},
    {{"ıs"}, opts(true)},
    {{"éa"}, {}},
    {{"e\\x{301}a"}, {}},
    {{"\\x{301}ab"}, {}},
    {{"한a"}, {}},
    {{"\\x{1100}a"}, {}},
    {{"ab", "zz[0-9]", "st"}, {}},
    {{"ab", "."}, {}},
    {{"ab"}, opts(false, true)},
    {{"s+t"}, opts(true, true)},
    {{"a.*s"}, opts(false, false, true)},
    {{"zyx[0-9]+qq"}, {}},
    {{"ZYX"}, opts(true)},
    {{"x*"}, {}},
    {{"ab\\xe9"}, {}},
};

TEST_F(IndexedCorpus, EveryMatchingRecordIsACandidate) {
  std::mt19937 random(kSeed);
  const std::vector<std::string> records = random_corpus(random, 3000);
  for (const bool fold : {true, false}) {
    IndexOptions options;
    options.fold_case = fold;
    EngineIndex index = build(records, options);
    size_t served = 0;  // cases whose plan scans, and matches something
    for (const PlanCase &c : kPlanCases) {
      const QueryPlan plan = make_regex_plan("test", c.patterns, c.options, options);
      ASSERT_LE(plan.engine_queries.size(), kMostRegexQueries);
      const std::set<int32_t> found = candidates(index, plan, records.size());
      size_t matched = 0;
      for (size_t e = 1; e <= records.size(); ++e) {
        if (!plan.matcher->matches(records[e - 1])) continue;
        ++matched;
        ASSERT_TRUE(found.count(static_cast<int32_t>(e)))
            << "seed " << kSeed << " fold " << fold << " pattern " << c.patterns[0] << " (i "
            << c.options.case_insensitive << ") record " << e << ": " << records[e - 1]
            << " queries: " << ::testing::PrintToString(plan.engine_queries);
      }
      if (!plan.engine_queries.empty() && matched > 0 && found.size() < records.size()) ++served;
    }
    // The index narrows most of the table's searches when it folds case.
    if (fold) {
      EXPECT_GT(served, kPlanCases.size() / 2);
    }
    index.close();
  }
}

TEST_F(IndexedCorpus, ARareLiteralKeepsTheCandidatesFew) {
  std::mt19937 random(kSeed + 1);
  const std::vector<std::string> records = random_corpus(random, 4000);
  for (const bool fold : {true, false}) {
    IndexOptions options;
    options.fold_case = fold;
    EngineIndex index = build(records, options);
    // Without case folding only what has no case can serve (RE2's strings
    // are lowered): the "=#" after the digits.
    const std::vector<PlanCase> cases =
        fold ? std::vector<PlanCase>{{{"zyx[0-9]+qq"}, {}},
                                     {{"ZYX\\d+"}, opts(true)},
                                     {{"zyx1\\d*qq", "zyx2\\d*qq"}, {}}}
             : std::vector<PlanCase>{{{"[0-9]qq=#"}, {}}, {{"[0-9]QQ=#"}, opts(true)}};
    for (const PlanCase &c : cases) {
      const QueryPlan plan = make_regex_plan("test", c.patterns, c.options, options);
      ASSERT_FALSE(plan.engine_queries.empty()) << c.patterns[0];
      const std::set<int32_t> found = candidates(index, plan, records.size());
      size_t matched = 0;
      for (const std::string &r : records) matched += plan.matcher->matches(r) ? 1 : 0;
      EXPECT_GT(matched, 0U) << c.patterns[0];
      EXPECT_GE(found.size(), matched);
      EXPECT_LT(found.size(), records.size() / 20)
          << "seed " << kSeed + 1 << " fold " << fold << " pattern " << c.patterns[0];
    }
    index.close();
  }
}

TEST(RegexPlan, PatternsWithoutALiteralScanEveryEntryAndOrsStayBounded) {
  IndexOptions index;
  for (const std::string p : {".", "\\w+", "[0-9]{4}", "a?", "x*", "(ab)?"})
    EXPECT_TRUE(make_regex_plan("t", {p}, {}, index).engine_queries.empty()) << p;
  // One query per alternative, one for an AND of strings.
  EXPECT_EQ(make_regex_plan("t", {"foo|bar|baz"}, {}, index).engine_queries.size(), 3U);
  EXPECT_EQ(make_regex_plan("t", {"foo.*bar"}, {}, index).engine_queries.size(), 1U);
  // A wide OR of ANDs, and many patterns, are served by at most the bound.
  std::string wide;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) wide += '|';
    wide += 'w';
    wide += std::to_string(i + 10);
    wide += 'x';
  }
  EXPECT_LE(make_regex_plan("t", {wide}, {}, index).engine_queries.size(), kMostRegexQueries);
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) {
    std::string pattern = "pat";
    pattern += std::to_string(i + 10);
    many.push_back(pattern);
  }
  EXPECT_LE(make_regex_plan("t", many, {}, index).engine_queries.size(), kMostRegexQueries);
  // One pattern with no literal makes every entry a candidate.
  EXPECT_TRUE(make_regex_plan("t", {"foo", "."}, {}, index).engine_queries.empty());
}

// The engine's test, stronger than it: every blank-separated piece of some
// query occurs in the record's signature form (on an index that does not
// fold case, after the engine's own folding of a-z onto A-Z).
bool covered(const QueryPlan &plan, const std::string &record, bool fold) {
  if (plan.engine_queries.empty()) return true;
  const auto engine_fold = [&](std::string s) {
    if (!fold) {
      for (char &ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    return s;
  };
  const std::string form = engine_fold(signature_form(record, fold));
  for (const std::string &q : plan.engine_queries) {
    bool all = true;
    size_t start = 0;
    while (start <= q.size() && all) {
      size_t blank = q.find(' ', start);
      if (blank == std::string::npos) blank = q.size();
      const std::string piece = engine_fold(q.substr(start, blank - start));
      if (!piece.empty() && form.find(piece) == std::string::npos) all = false;
      start = blank + 1;
    }
    if (all) return true;
  }
  return false;
}

bool usable_code_point(int32_t c) {
  return utf8proc_codepoint_valid(c) && !(c >= 0xD800 && c <= 0xDFFF);
}

// For each letter-like code point, a record holding any character that its
// case relatives could match is still covered by the plan of the code point
// as a literal between ASCII letters.
TEST(RegexPlan, NoCodePointOrItsCaseRelativesFallOutOfTheQueries) {
  // The code points that lower, upper or title-case to each code point.
  std::map<int32_t, std::vector<int32_t>> mapped_from;
  for (int32_t x = 0x80; x < 0x20000; ++x) {
    if (!usable_code_point(x)) continue;
    for (const int32_t y : {utf8proc_tolower(x), utf8proc_toupper(x), utf8proc_totitle(x)})
      if (y != x) mapped_from[y].push_back(x);
  }
  const auto relatives = [&](int32_t p) {
    std::set<int32_t> out = {p};
    for (int round = 0; round < 3; ++round) {
      std::set<int32_t> next = out;
      for (const int32_t c : out) {
        next.insert(utf8proc_tolower(c));
        next.insert(utf8proc_toupper(c));
        next.insert(utf8proc_totitle(c));
        if (const auto it = mapped_from.find(c); it != mapped_from.end())
          next.insert(it->second.begin(), it->second.end());
      }
      out = next;
    }
    return out;
  };
  size_t checked = 0;
  for (int32_t p = 0x80; p < 0x20000; ++p) {
    if (!usable_code_point(p)) continue;
    const auto category = utf8proc_category(p);
    const bool cased = utf8proc_tolower(p) != p || utf8proc_toupper(p) != p ||
                       mapped_from.count(p) != 0;
    const bool letter_like = category <= UTF8PROC_CATEGORY_ME || cased;
    if (!letter_like && p > 0x3000) continue;
    const std::string pattern =
        "ab" + RE2::QuoteMeta(utf8(p)) + "cd" + RE2::QuoteMeta(utf8(p)) + "ef";
    for (const bool fold : {true, false}) {
      IndexOptions index;
      index.fold_case = fold;
      for (const bool insensitive : {false, true}) {
        const QueryPlan plan = make_regex_plan("t", {pattern}, opts(insensitive), index);
        for (const int32_t x : relatives(p)) {
          if (!usable_code_point(x) || x < 0x80) continue;
          for (const std::string &around : {std::string(), std::string("\xCC\x81"), std::string("\xE1\x85\xA1")}) {
            const std::string record =
                "Zab" + utf8(x) + around + "cd" + utf8(x) + "efZ";
            if (!plan.matcher->matches(record)) continue;
            ++checked;
            ASSERT_TRUE(covered(plan, record, fold))
                << "U+" << std::hex << p << " record char U+" << x << " fold " << fold << " i "
                << insensitive << " queries " << ::testing::PrintToString(plan.engine_queries);
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10000U);
}

struct FindCase {
  std::vector<std::string> patterns;
  RegexOptions options;
  std::string record;
  std::vector<MatchSpan> spans;  // every match, walking from 0
};

std::vector<MatchSpan> walk(const RecordMatcher &m, const std::string &record) {
  std::vector<MatchSpan> out;
  size_t from = 0;
  while (from <= record.size()) {
    const auto span = m.find(record, from);
    if (!span) break;
    out.push_back(*span);
    from = span->end > span->begin ? span->end : span->end + 1;
    if (out.size() > record.size() + 2) break;
  }
  return out;
}

MatchSpan sp(size_t b, size_t e) { return MatchSpan{b, e, 0}; }

TEST(RegexMatcher, FindsTheMatchesAGrepWouldShow) {
  const std::vector<FindCase> cases = {
      {{"ab"}, {}, "xaby ab", {sp(1, 3), sp(5, 7)}},
      {{"a+"}, {}, "aa ba a", {sp(0, 2), sp(4, 5), sp(6, 7)}},
      {{"x*"}, {}, "ab", {sp(0, 0), sp(1, 1), sp(2, 2)}},
      {{"b", "a"}, {}, "xab", {sp(1, 2), sp(2, 3)}},
      {{"ab", "abc"}, {}, "abc", {sp(0, 2)}},
      {{"^ab"}, {}, "abab", {sp(0, 2)}},
      // -w: bounded by non-word characters of any script; the search goes on
      // past an unbounded leftmost match, and tries another length.
      {{"ab"}, opts(false, true), "ab abc xab ab_ ab-ab", {sp(0, 2), sp(15, 17), sp(18, 20)}},
      {{"ab"}, opts(false, true), "éab ab", {sp(5, 7)}},
      {{"ab"}, opts(false, true), "ab\xCC\x81 ab", {sp(5, 7)}},
      {{"ab"}, opts(false, true), "\xD9\xA3" "ab ab\xD9\xA3", {}},  // Arabic-Indic digit three
      {{"a|ab"}, opts(false, true), "ab", {sp(0, 2)}},
      {{"ab", "b"}, opts(false, true), "xab b", {sp(4, 5)}},
      {{"\\pL+"}, opts(false, true), "Müller und", {sp(0, 7), sp(8, 11)}},
      {{"^ab"}, opts(false, true), "ab ab", {sp(0, 2)}},
      // -x: the whole record only, and it wins over -w.
      {{"a.c"}, opts(false, false, true), "abc", {sp(0, 3)}},
      {{"a.c"}, opts(false, false, true), "abcd", {}},
      {{"b", "ab"}, opts(false, false, true), "ab", {sp(0, 2)}},
      {{"ab"}, opts(false, true, true), "ab", {sp(0, 2)}},
      {{""}, opts(false, false, true), "", {sp(0, 0)}},
      // Case folding is simple Unicode folding.
      {{"straße"}, opts(true), "STRAẞE STRASSE", {sp(0, 8)}},
      {{"k"}, opts(true), "\xE2\x84\xAA", {sp(0, 3)}},
      {{"σ"}, opts(true), "ΣΣς", {sp(0, 2), sp(2, 4), sp(4, 6)}},
      {{"é"}, {}, "e\xCC\x81 é", {sp(4, 6)}},
      // Invalid bytes match only themselves (\C), never a class or dot.
      {{"caf"}, {}, "caf\xE9", {sp(0, 3)}},
      {{"caf."}, {}, "caf\xE9", {}},
      {{"é"}, {}, "caf\xE9", {}},
      {{"[^a]"}, {}, "\xE9" "a", {}},
      {{"a\\C"}, {}, "a\xE9", {sp(0, 2)}},
  };
  for (const FindCase &c : cases) {
    const RegexMatcher m("t", c.patterns, c.options);
    EXPECT_EQ(walk(m, c.record), c.spans) << c.patterns[0] << " on " << c.record;
    EXPECT_EQ(m.matches(c.record), !c.spans.empty()) << c.patterns[0] << " on " << c.record;
  }
}

TEST(RegexMatcher, FindFromInsideARecordSeesTheCharacterBefore) {
  const RegexMatcher word("t", {"ab"}, opts(false, true));
  EXPECT_EQ(word.find("x ab", 2), sp(2, 4));
  EXPECT_EQ(word.find("xab ab", 1), sp(4, 6));
  EXPECT_EQ(word.find("é ab", 3), sp(3, 5));
  EXPECT_EQ(word.find("ab", 3), std::nullopt);
  const RegexMatcher anchored("t", {"^ab"}, {});
  EXPECT_EQ(anchored.find("abab", 2), std::nullopt);
  const RegexMatcher whole("t", {"ab"}, opts(false, false, true));
  EXPECT_EQ(whole.find("ab", 1), std::nullopt);
}

TEST(RegexPlan, RefusesWhatItCannotSearch) {
  IndexOptions eight_bit;
  IndexOptions seven_bit;
  seven_bit.char_mode = 1;
  const auto message = [](auto &&make) {
    try {
      make();
    } catch (const Failure &f) {
      return std::string(f.what());
    }
    return std::string("no failure");
  };
  EXPECT_NE(message([&] { make_regex_plan("idx", {"a("}, {}, eight_bit); }).find("missing )"),
            std::string::npos);
  EXPECT_NE(message([&] { make_regex_plan("idx", {"ok", "[z-a]"}, {}, eight_bit); })
                .find("is not valid"),
            std::string::npos);
  EXPECT_NE(message([&] { make_regex_plan("idx", {std::string("a\0b", 3)}, {}, eight_bit); })
                .find("NUL"),
            std::string::npos);
  EXPECT_NE(message([&] { make_regex_plan("idx", {"é"}, {}, seven_bit); }).find("7-bit"),
            std::string::npos);
  EXPECT_NE(message([&] { make_regex_plan("idx", {}, {}, eight_bit); }).find("no regular"),
            std::string::npos);
  EXPECT_EQ(message([&] { make_regex_plan("idx", {"abc"}, {}, seven_bit); }), "no failure");
}

}  // namespace
}  // namespace sigindex::cli
