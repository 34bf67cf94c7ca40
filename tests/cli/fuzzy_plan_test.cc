// The approximate search's plan: its candidates never miss a record that
// its matcher accepts, on real indexes built as the command builds them
// (the signature of each record's signature form) from seeded random
// corpora of UTF-8 names, for k 0 to 3, every signature size and both case
// foldings; and the queries it refuses.
#include "cli/search/fuzzy_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/signature_form.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {
namespace {

// Pieces of the random records: ASCII, accented Latin (precomposed and
// combining), letters that fold to two ("ß", "ﬁ", "ﬃ"), Greek, Cyrillic,
// CJK, Hangul and an emoji (two to four bytes each), blanks.
const std::vector<std::string> kPieces = {
    "a", "e", "n", "r", "s", "t", "M", "S", " ", " ",
    "\xC3\x9F",              // ß
    "\xC3\xBC",              // ü
    "u\xCC\x88",             // u + combining diaeresis
    "\xEF\xAC\x81",          // ﬁ
    "\xEF\xAC\x83",          // ﬃ
    "\xCE\xB1", "\xCE\xB2", "\xCE\x91",  // α β Α
    "\xCF\x83", "\xCF\x82",  // σ ς
    "\xD0\xB6", "\xD0\x96",  // ж Ж
    "\xE4\xB8\xAD", "\xE6\x96\x87",  // 中 文
    "\xED\x95\x9C",          // 한
    "\xF0\x9F\x98\x80",      // an emoji
};

std::string random_text(std::mt19937 &rng, int least, int most) {
  std::uniform_int_distribution<int> count(least, most);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  std::string out;
  for (int n = count(rng); n > 0; --n) out += kPieces[piece(rng)];
  return out;
}

// A record near the query: the query with up to k pieces put in, taken out
// (a whole piece) or swapped, between random text.
std::string record_near(std::mt19937 &rng, const std::string &query, int k) {
  std::vector<std::string> parts;
  // Cut the query into its pieces by greedy longest match.
  for (size_t at = 0; at < query.size();) {
    size_t best = 1;
    for (const std::string &p : kPieces) {
      if (p.size() > best && query.compare(at, p.size(), p) == 0) best = p.size();
    }
    parts.push_back(query.substr(at, best));
    at += best;
  }
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  for (int e = static_cast<int>(rng() % static_cast<uint32_t>(k + 1)); e > 0; --e) {
    const size_t at = rng() % (parts.size() + 1);
    switch (rng() % 3) {
      case 0:
        parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), kPieces[piece(rng)]);
        break;
      case 1:
        if (at < parts.size()) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        if (at < parts.size()) parts[at] = kPieces[piece(rng)];
        break;
    }
  }
  std::string out = random_text(rng, 0, 3);
  for (const std::string &p : parts) out += p;
  return out + random_text(rng, 0, 3);
}

class FuzzyPlanIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "sigindex-fuzzy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The candidates of plan over records, from an index built of them with
  // these settings.
  std::set<int32_t> candidates(const std::vector<std::string> &records, const IndexOptions &index,
                               const QueryPlan &plan) {
    EngineIndex engine = EngineIndex::create(folder_ + "/records.sigx", index, 32);
    for (const std::string &r : records) engine.add(signature_form(r, index.fold_case).c_str());
    std::set<int32_t> out;
    if (engine.set_query_fuzzy(plan.engine_queries.at(0).c_str(),
                               static_cast<int16_t>(plan.fuzzy_edits))) {
      for (int32_t n; (n = engine.next_candidate()) > 0;) out.insert(n);
    }
    engine.close();
    return out;
  }

  std::string folder_;
};

TEST_F(FuzzyPlanIndex, CandidatesNeverMissAMatch) {
  int matched = 0;
  for (uint32_t seed = 1; seed <= 240; ++seed) {
    std::mt19937 rng(seed);
    IndexOptions index;
    index.size_code = 1 + static_cast<int>(seed % 3);
    index.fold_case = (seed / 3) % 2 == 0;
    const int k = static_cast<int>((seed / 6) % 4);
    text::Options options;
    options.letter_case =
        index.fold_case && rng() % 2 == 0 ? text::Case::folded : text::Case::exact;
    options.accents = rng() % 2 == 0 ? text::Accents::folded : text::Accents::kept;
    const bool word = rng() % 4 == 0;
    const std::string query = random_text(rng, 3, 8);
    if (query.find_first_not_of(' ') == std::string::npos) continue;
    std::vector<std::string> records;
    for (int i = 0; i < 150; ++i) {
      records.push_back(i % 3 == 0 ? random_text(rng, 2, 14) : record_near(rng, query, k + 1));
    }
    const QueryPlan plan = make_fuzzy_plan("test", query, k, options, word, index);
    ASSERT_EQ(plan.engine_queries.size(), 1u);
    ASSERT_GE(plan.fuzzy_edits, 0);
    const std::set<int32_t> found = candidates(records, index, plan);
    for (size_t i = 0; i < records.size(); ++i) {
      if (!plan.matcher->matches(records[i])) continue;
      ++matched;
      EXPECT_TRUE(found.count(static_cast<int32_t>(i + 1)))
          << "seed " << seed << ": record " << i + 1 << " '" << records[i] << "' matches '"
          << query << "' within " << k << " but is no candidate (engine edits "
          << plan.fuzzy_edits << ")";
    }
  }
  EXPECT_GT(matched, 5000);
}

// The reason for the slack: asked for the query's own k, the engine misses
// records that are within k code point edits.
TEST_F(FuzzyPlanIndex, TheEnginesOwnEditsWouldMissMultiByteLetters) {
  int missed = 0;
  for (uint32_t seed = 1; seed <= 40 && missed == 0; ++seed) {
    std::mt19937 rng(seed);
    IndexOptions index;
    const int k = 1 + static_cast<int>(seed % 2);
    const std::string query = "\xCE\xB1\xCE\xB2\xCF\x83\xD0\xB6\xE4\xB8\xAD\xE6\x96\x87";
    std::vector<std::string> records;
    for (int i = 0; i < 100; ++i) records.push_back(record_near(rng, query, k));
    QueryPlan plan = make_fuzzy_plan("test", query, k, text::kCaseFolded, false, index);
    ASSERT_GT(plan.fuzzy_edits, k);
    plan.fuzzy_edits = k;
    const std::set<int32_t> found = candidates(records, index, plan);
    for (size_t i = 0; i < records.size(); ++i) {
      if (plan.matcher->matches(records[i]) && !found.count(static_cast<int32_t>(i + 1))) ++missed;
    }
  }
  EXPECT_GT(missed, 0);
}

TEST(FuzzyPlan, EngineEditsFollowTheLongestLetters) {
  IndexOptions folding;
  struct Case {
    const char *query;
    int k;
    bool fold_case;
    int engine_edits;
  };
  const Case cases[] = {
      {"Meyer", 0, true, 0},
      {"Meyer", 2, true, 2},            // ASCII: two pairs an edit
      {"M\xC3\xBCller", 2, true, 2},    // ü folds to u in the signature form
      {"\xCE\xB1\xCE\xB2", 1, true, 2}, // Greek: 2 bytes, 3 pairs an edit
      {"\xE4\xB8\xAD\xE6\x96\x87", 2, true, 4},  // CJK: 3 bytes, 4 pairs each
      {"Stra\xC3\x9F" "e", 1, true, 2},  // ß is "ss" with case folded ...
      {"ab", 3, true, 3},               // edits beyond the query's letters: one pair each
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const text::FuzzyPattern pattern(c.query, c.k, text::kExact);
    EXPECT_EQ(fuzzy_engine_edits(pattern, c.fold_case), c.engine_edits);
  }
  // Beyond the engine: a blank, which every live entry's signature holds.
  const QueryPlan wide = make_fuzzy_plan("q", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82"
                                              "\xF0\x9F\x98\x83",
                                         4, text::kCaseFolded, false, folding);
  EXPECT_EQ(wide.engine_queries, std::vector<std::string>{" "});
  EXPECT_EQ(wide.fuzzy_edits, 0);
  const QueryPlan ascii = make_fuzzy_plan("q", "Meyer", 2, text::kCaseFolded, false, folding);
  EXPECT_EQ(ascii.engine_queries, std::vector<std::string>{"meyer"});
  EXPECT_EQ(ascii.fuzzy_edits, 2);
  const auto span = ascii.matcher->find("Hans Maier", 0);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(*span, (MatchSpan{5, 10, 2}));
  EXPECT_EQ(ascii.matcher->distance("Hans Maier"), 2);
  EXPECT_EQ(ascii.matcher->distance("Hans Schulz"), std::nullopt);
}

TEST(FuzzyPlan, RefusesWhatCannotBeSearched) {
  IndexOptions eight_bit;
  IndexOptions seven_bit;
  seven_bit.char_mode = 1;
  struct Case {
    std::string query;
    int k;
    IndexOptions index;
  };
  const Case cases[] = {
      {"", 1, eight_bit},
      {std::string("a\0b", 3), 1, eight_bit},
      {"M\xC3\xBCller", 1, seven_bit},
      {"Meyer", -1, eight_bit},
      {"Meyer", SIGINDEX_FUZZY_MAX_EDITS + 1, eight_bit},
  };
  for (const Case &c : cases) {
    EXPECT_THROW(make_fuzzy_plan("names.txt", c.query, c.k, text::kCaseFolded, false, c.index),
                 Failure)
        << c.query << " k " << c.k;
  }
  EXPECT_NO_THROW(make_fuzzy_plan("names.txt", "Meyer", SIGINDEX_FUZZY_MAX_EDITS,
                                  text::kCaseFolded, false, seven_bit));
}

}  // namespace
}  // namespace sigindex::cli
