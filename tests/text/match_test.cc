// Matching: a table of queries against the names fixture at every strictness,
// compared with ripgrep where it agrees; whole characters only; invalid bytes
// matching only themselves; spans in the original bytes; threads.
#include "text/match.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text/fold.h"
#include "text/options.h"
#include "text/utf8.h"
#include "tests/text/hex_bytes.h"

namespace sigindex::text {
namespace {

const std::string kNames = std::string(SIGINDEX_TEXT_FIXTURES) + "/names.txt";

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end; (end = all.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(all.substr(begin, end - begin));
  }
  return lines;
}

constexpr Options kAllOptions[] = {kExact, kCaseFolded, kAccentsFolded, kMostFolded};
const char* const kOptionNames[] = {"exact", "case folded", "accents folded", "most folded"};

// Which of our results ripgrep must reproduce: `rg -F -c` for exact, `rg -F
// -i -c` for case folded. Rows where we go beyond it (NFC, full case
// folding, accents) compare only with their own expected lines.
enum Rg { kRgNone, kRgExact, kRgBoth };

struct QueryCase {
  std::string query;
  Match match;
  std::vector<int> lines[4];  // expected line numbers per kAllOptions
  Rg rg;
};

std::vector<int> all_lines() {
  std::vector<int> lines;
  for (int i = 1; i <= 25; ++i) lines.push_back(i);
  return lines;
}

// Lines of fixtures/names.txt: 1 Étienne Dupont, 2 Martin-Éric Lefèvre,
// 3 Übelacker, 4 Müller, Anna, 5 MULLER, ANNA, 6 Ärger, 7 São Paulo, 8 Łódź,
// 9 Ørsted, 10 Hauptstraße 5, 11 HAUPTSTRASSE 5, 12 Άθήνα, 13 ΟΔΥΣΣΕΥΣ,
// 14 Ὀδυσσεύς, 15 Ёлкин, 16 ЙОРК, 17 Москва, 18 Etienne Dupont, 19 the same
// with É as E U+0301, 20 Müller, Hans with ü as u U+0308, 21 Céline Lefèvre
// with combining accents, 22 müller, 23 Latin-1 bytes (invalid UTF-8),
// 24 Anna NUL Müller, 25 İstanbul.
const std::vector<QueryCase>& query_cases() {
  static const std::vector<QueryCase> cases = {
      {"Müller", Match::substring, {{4, 20, 24}, {4, 20, 22, 24}, {4, 20, 24}, {4, 5, 20, 22, 24}}, kRgNone},
      {"MULLER", Match::substring, {{5}, {5}, {5}, {4, 5, 20, 22, 24}}, kRgBoth},
      {"Etienne", Match::substring, {{18}, {18}, {1, 18, 19}, {1, 18, 19}}, kRgBoth},
      {"étienne", Match::substring, {{}, {1, 19}, {}, {1, 18, 19}}, kRgNone},
      {"E\u0301tienne", Match::substring, {{1, 19}, {1, 19}, {1, 18, 19}, {1, 18, 19}}, kRgNone},
      {"dupont", Match::substring, {{}, {1, 18, 19}, {}, {1, 18, 19}}, kRgBoth},
      {"straße", Match::substring, {{10}, {10, 11}, {10}, {10, 11}}, kRgExact},
      {"STRASSE", Match::substring, {{11}, {10, 11}, {11}, {10, 11}}, kRgExact},
      {"ss", Match::substring, {{}, {10, 11}, {}, {10, 11}}, kRgExact},
      {"as", Match::substring, {{}, {11}, {}, {11}}, kRgBoth},  // not inside ß
      {"ΟΔΥΣΣΕΥΣ", Match::substring, {{13}, {13}, {13}, {13, 14}}, kRgBoth},
      {"ὀδυσσεύς", Match::substring, {{}, {14}, {}, {13, 14}}, kRgBoth},
      {"οδυσσευς", Match::substring, {{}, {13}, {}, {13, 14}}, kRgBoth},
      {"αθηνα", Match::substring, {{}, {}, {}, {12}}, kRgBoth},
      {"Αθήνα", Match::substring, {{}, {}, {12}, {12}}, kRgBoth},
      {"ёлкин", Match::substring, {{}, {15}, {}, {15}}, kRgBoth},
      {"елкин", Match::substring, {{}, {}, {}, {15}}, kRgBoth},
      {"йорк", Match::substring, {{}, {16}, {}, {16}}, kRgBoth},
      {"иорк", Match::substring, {{}, {}, {}, {16}}, kRgBoth},
      {"МОСКВА", Match::substring, {{}, {17}, {}, {17}}, kRgBoth},
      {"łódź", Match::substring, {{}, {8}, {}, {8}}, kRgBoth},
      {"lodz", Match::substring, {{}, {}, {}, {}}, kRgBoth},  // Ł does not decompose
      {"ørsted", Match::substring, {{}, {9}, {}, {9}}, kRgBoth},
      {"orsted", Match::substring, {{}, {}, {}, {}}, kRgBoth},
      {"sao", Match::substring, {{}, {}, {}, {7}}, kRgBoth},
      {"efèvre", Match::substring, {{2, 21}, {2, 21}, {2, 21}, {2, 21}}, kRgNone},
      {"efevre", Match::substring, {{}, {}, {2, 21}, {2, 21}}, kRgBoth},
      {"ANNA", Match::substring, {{5}, {4, 5, 24}, {5}, {4, 5, 24}}, kRgBoth},
      {"İstanbul", Match::substring, {{25}, {25}, {25}, {25}}, kRgBoth},
      {"istanbul", Match::substring, {{}, {}, {}, {25}}, kRgBoth},  // İ folds to i U+0307
      {"\xe9", Match::substring, {{23}, {23}, {23}, {23}}, kRgNone},
      {"\xc3", Match::substring, {{}, {}, {}, {}}, kRgNone},  // not inside a valid ü
      {"Caf\xe9 m", Match::substring, {{}, {23}, {}, {23}}, kRgNone},
      {std::string("\0", 1), Match::substring, {{24}, {24}, {24}, {24}}, kRgNone},
      {std::string("a\0m", 3), Match::substring, {{}, {24}, {}, {24}}, kRgNone},
      {"", Match::substring, {all_lines(), all_lines(), all_lines(), all_lines()}, kRgBoth},
      {"muller", Match::prefix, {{}, {5}, {22}, {4, 5, 20, 22}}, kRgNone},
      {"Mu\u0308", Match::prefix, {{4, 20}, {4, 20, 22}, {4, 20}, {4, 5, 20, 22}}, kRgNone},
      {"ANNA", Match::suffix, {{5}, {4, 5}, {5}, {4, 5}}, kRgNone},
      {"sse 5", Match::suffix, {{}, {10, 11}, {}, {10, 11}}, kRgNone},
      {"se 5", Match::suffix, {{}, {11}, {}, {11}}, kRgNone},  // not from inside ß
      {"anna müller", Match::all_words, {{}, {4, 24}, {}, {4, 5, 24}}, kRgNone},
      {"Paulo\u00a0São", Match::all_words, {{7}, {7}, {7}, {7}}, kRgNone},  // NBSP is a blank
      {" \t", Match::all_words, {all_lines(), all_lines(), all_lines(), all_lines()}, kRgNone},
      {"müller", Match::whole, {{22}, {22}, {22}, {22}}, kRgNone},
      {"ЙОРК", Match::whole, {{16}, {16}, {16}, {16}}, kRgNone},
      {"MÜLLER", Match::whole, {{}, {22}, {}, {22}}, kRgNone},
  };
  return cases;
}

std::string describe(const QueryCase& c, size_t strictness) {
  static const char* const kMatchNames[] = {"substring", "prefix", "suffix", "all words",
                                            "whole"};
  return "query \"" + c.query + "\" (" + hex(c.query) + "), " +
         kMatchNames[static_cast<int>(c.match)] + ", " + kOptionNames[strictness];
}

std::vector<int> matching_lines(const std::vector<std::string>& lines, const Pattern& pattern) {
  std::vector<int> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (pattern.matches(lines[i])) found.push_back(static_cast<int>(i) + 1);
  }
  return found;
}

class NamesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = read_lines(kNames);
    ASSERT_EQ(lines_.size(), 25u) << "the fixture " << kNames << " has changed";
  }
  std::vector<std::string> lines_;
};

TEST_F(NamesFixture, EachQueryMatchesTheExpectedLines) {
  for (const QueryCase& c : query_cases()) {
    for (size_t s = 0; s < 4; ++s) {
      const Pattern pattern(c.query, kAllOptions[s], c.match);
      EXPECT_EQ(matching_lines(lines_, pattern), c.lines[s]) << describe(c, s);
    }
  }
}

// matches() takes the ASCII path for ASCII lines; find() always folds. They
// must agree, and a found span folds to the folded query.
TEST_F(NamesFixture, FindAgreesWithMatchesAndItsSpanFoldsToTheQuery) {
  for (const QueryCase& c : query_cases()) {
    for (size_t s = 0; s < 4; ++s) {
      const Pattern pattern(c.query, kAllOptions[s], c.match);
      for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string& line = lines_[i];
        std::optional<Span> span = pattern.find(line);
        ASSERT_EQ(span.has_value(), pattern.matches(line)) << describe(c, s) << ", line " << i + 1;
        if (!span || c.match == Match::all_words) continue;
        ASSERT_LE(span->begin, span->end);
        ASSERT_LE(span->end, line.size());
        EXPECT_EQ(fold(std::string_view(line).substr(span->begin, span->end - span->begin),
                       kAllOptions[s]),
                  pattern.folded_needles()[0])
            << describe(c, s) << ", line " << i + 1 << ", span " << span->begin << " to "
            << span->end;
      }
    }
  }
}

// The index stores signature_text(record): whatever matches at any
// strictness must occur in it as signature_text(query).
TEST_F(NamesFixture, AMatchAtAnyStrictnessOccursInTheSignatureText) {
  for (const QueryCase& c : query_cases()) {
    for (size_t s = 0; s < 4; ++s) {
      const Pattern pattern(c.query, kAllOptions[s], c.match);
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (!pattern.matches(lines_[i])) continue;
        const std::string record = signature_text(lines_[i]);
        std::vector<std::string_view> words;
        if (c.match == Match::all_words) {
          words = split_words(c.query);
        } else {
          words.push_back(c.query);
        }
        for (std::string_view word : words) {
          EXPECT_NE(record.find(signature_text(word)), std::string::npos)
              << describe(c, s) << ", line " << i + 1;
        }
      }
    }
  }
}

// Returns the path of rg on PATH, or an empty string.
std::string find_rg() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/rg";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs rg with the arguments and returns what it wrote on standard output.
std::string run(const std::vector<std::string>& args) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], 1);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}

int rg_count(const std::string& rg, const std::string& query, bool ignore_case) {
  // --text: the NUL line is text, as it is here; -c prints nothing for no match.
  std::vector<std::string> args = {rg, "--no-config", "--text", "--fixed-strings", "--count"};
  if (ignore_case) args.push_back("--ignore-case");
  args.insert(args.end(), {"--regexp", query, kNames});
  const std::string out = run(args);
  return out.empty() ? 0 : std::atoi(out.c_str());
}

TEST_F(NamesFixture, RipgrepCountsTheSameLinesWhereItAgrees) {
  const std::string rg = find_rg();
  if (rg.empty()) GTEST_SKIP() << "rg is not on PATH: the comparison with ripgrep is skipped";
  int compared = 0;
  for (const QueryCase& c : query_cases()) {
    if (c.rg == kRgNone) continue;
    ASSERT_EQ(c.match, Match::substring);
    EXPECT_EQ(rg_count(rg, c.query, false), static_cast<int>(c.lines[0].size()))
        << "rg -F -c, " << describe(c, 0);
    ++compared;
    if (c.rg == kRgBoth) {
      EXPECT_EQ(rg_count(rg, c.query, true), static_cast<int>(c.lines[1].size()))
          << "rg -F -i -c, " << describe(c, 1);
      ++compared;
    }
  }
  EXPECT_GT(compared, 40);
}

struct WholeCharacterCase {
  std::string record;
  std::string query;
  Options options;
  bool expected;
};

TEST(Contains, MatchesCoverWholeCharacters) {
  const WholeCharacterCase cases[] = {
      {"q\u0308", "q", kExact, false},  // q with a mark that has no precomposed form
      {"q\u0308", "q", kAccentsFolded, true},
      {"q\u0308", "q\u0308", kExact, true},
      {"aß", "s", kCaseFolded, false},  // inside ß's "ss"
      {"aß", "ss", kCaseFolded, true},
      {"aß", "as", kCaseFolded, false},
      {"aß", "ASS", kCaseFolded, true},
      {"aİb", "i", kCaseFolded, false},  // İ folds to i U+0307
      {"aİb", "i", kMostFolded, true},
      {"x\u0301", "\u0301", kExact, false},  // a mark belongs to its letter
      {"\u1100\u1161", "\u1100", kExact, false},  // jamo make one syllable
      {"\uac00", "\u1100\u1161", kExact, true},
      {"a\r\nb", "\n", kExact, true},  // CR and LF are characters of their own
  };
  for (const WholeCharacterCase& c : cases) {
    EXPECT_EQ(contains(c.record, c.query, c.options), c.expected)
        << "record " << hex(c.record) << ", query " << hex(c.query);
  }
}

TEST(Contains, OneOffFormsAgreeWithPattern) {
  EXPECT_TRUE(starts_with("Übelacker", "ube", kMostFolded));
  EXPECT_FALSE(starts_with("Übelacker", "ube", kCaseFolded));
  EXPECT_TRUE(ends_with("Ὀδυσσεύς", "ΕΥΣ", kMostFolded));
  EXPECT_TRUE(contains_all_words("Martin-Éric Lefèvre", "eric lefevre", kMostFolded));
  EXPECT_FALSE(contains_all_words("Martin-Éric Lefèvre", "eric lefevre", kCaseFolded));
  EXPECT_TRUE(equals("STRASSE", "straße", kCaseFolded));
  EXPECT_FALSE(equals("STRASSE", "straße", kExact));
}

// A byte that starts no UTF-8 sequence matches where the record has the same
// invalid byte, and nowhere else: not as part of a valid character.
TEST(Contains, InvalidBytesMatchOnlyThemselves) {
  const uint32_t seed = 8086;
  std::mt19937 random(seed);
  const std::string pieces[] = {"a", "Z", "é", "ü", "Ü", "ß", "\u0301", "ё", "€", "😀",
                                "\xc3", "\xbc", "\xa9", "\xe2\x82", "\xf0\x9f", "\xff", " "};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> high(0x80, 0xff);
  for (int round = 0; round < 3000; ++round) {
    std::string record;
    for (int i = 0; i < round % 12; ++i) record += pieces[pick(random)];
    const char byte = static_cast<char>(high(random));
    // Where the record holds the byte as an invalid byte of its own.
    bool expected = false;
    for (size_t pos = 0; pos < record.size();) {
      int32_t code_point = 0;
      int length = decode_at(record, pos, &code_point);
      if (length == 0 && record[pos] == byte) expected = true;
      pos += length == 0 ? 1 : static_cast<size_t>(length);
    }
    for (size_t s = 0; s < 4; ++s) {
      ASSERT_EQ(contains(record, std::string(1, byte), kAllOptions[s]), expected)
          << "seed " << seed << ", round " << round << ", " << kOptionNames[s] << ", record "
          << hex(record) << ", byte " << hex(std::string(1, byte));
    }
  }
}

// ASCII records take a path of their own in matches(); find() folds them
// like any text. Both must give the same answer, which must be the plain
// (lowered) byte comparison. Records up to 75 bytes reach the path's tests
// of 16 places at a time and its tail; '@' '[' '`' '{' differ from each
// other in the bit that tells a capital from a small letter.
TEST(Contains, AsciiPathAgreesWithFolding) {
  const uint32_t seed = 65;
  std::mt19937 random(seed);
  const char alphabet[] = "aAbB -\r\n@[`{";
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  auto random_text = [&](int length) {
    std::string s;
    for (int i = 0; i < length; ++i) s += alphabet[pick(random)];
    return s;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return s;
  };
  const Match kinds[] = {Match::substring, Match::prefix, Match::suffix, Match::whole};
  for (int round = 0; round < 6000; ++round) {
    const std::string record = random_text(round % 2 == 0 ? round % 9 : 16 + round % 60);
    std::string query = random_text(round % 4);
    if (round % 3 == 0 && record.size() >= 3) {
      // A piece of the record with the case of its letters changed: met
      // often, and one changed byte short of it when the piece is ended
      // by a character that differs in the capital bit alone.
      const size_t length = 3 + round % 5;
      const size_t from = static_cast<size_t>(round) % (record.size() - 2);
      query = record.substr(from, length);
      for (char &c : query) {
        if (c == 'a' || c == 'b') c = static_cast<char>(c - 32);
        else if (c == '@') c = '`';
      }
    }
    for (size_t s = 0; s < 4; ++s) {
      const Options options = kAllOptions[s];
      const bool folded = options.letter_case == Case::folded;
      const std::string r = folded ? lower(record) : record;
      const std::string q = folded ? lower(query) : query;
      const bool expected[] = {
          r.find(q) != std::string::npos, r.compare(0, q.size(), q) == 0,
          r.size() >= q.size() && r.compare(r.size() - q.size(), q.size(), q) == 0, r == q};
      for (size_t k = 0; k < std::size(kinds); ++k) {
        const Pattern pattern(query, options, kinds[k]);
        ASSERT_EQ(pattern.matches(record), expected[k])
            << "seed " << seed << ", round " << round << ", record \"" << record
            << "\", query \"" << query << "\", kind " << k << ", " << kOptionNames[s];
        ASSERT_EQ(pattern.find(record).has_value(), expected[k])
            << "seed " << seed << ", round " << round << ", record \"" << record
            << "\", query \"" << query << "\", kind " << k << ", " << kOptionNames[s];
      }
    }
  }
}

struct FindCase {
  std::string record;
  std::string query;
  Options options;
  Match match;
  size_t from;
  std::optional<Span> expected;
};

TEST(Find, SpansAreInTheOriginalBytes) {
  const FindCase cases[] = {
      {"xMüller", "muller", kMostFolded, Match::substring, 0, Span{1, 8}},
      {"Hauptstraße 5", "SS", kCaseFolded, Match::substring, 0, Span{9, 11}},
      {"E\u0301tienne", "é", kCaseFolded, Match::substring, 0, Span{0, 3}},
      {"Ὀδυσσεύς", "ευς", kMostFolded, Match::substring, 0, Span{11, 17}},
      {"aİb", "i", kMostFolded, Match::substring, 0, Span{1, 3}},
      {"aİb", "i", kCaseFolded, Match::substring, 0, std::nullopt},
      {"a\u0301b", "b", kMostFolded, Match::substring, 0, Span{3, 4}},  // the mark is not in it
      {"anna anna", "ANNA", kCaseFolded, Match::substring, 0, Span{0, 4}},
      {"anna anna", "ANNA", kCaseFolded, Match::substring, 1, Span{5, 9}},
      {"aaa", "aa", kExact, Match::substring, 1, Span{1, 3}},  // overlapping
      {"aaa", "aa", kExact, Match::substring, 2, std::nullopt},
      {"Müller", "", kExact, Match::substring, 2, Span{3, 3}},  // the next character's start
      {"Caf\xe9 M\xfcller", "\xfcLLER", kCaseFolded, Match::substring, 0, Span{6, 11}},
      {"HAUPTSTRASSE 5", "straße 5", kCaseFolded, Match::suffix, 0, Span{5, 14}},
      {"Übelacker", "ube", kMostFolded, Match::prefix, 0, Span{0, 4}},
      {"São Paulo", "paulo são", kCaseFolded, Match::all_words, 0, Span{0, 4}},
      {"São Paulo", "paulo são", kCaseFolded, Match::all_words, 1, Span{5, 10}},
      {"São Paulo", "paulo lima", kCaseFolded, Match::all_words, 0, std::nullopt},
      {"ЙОРК", "йорк", kCaseFolded, Match::whole, 0, Span{0, 8}},
  };
  for (const FindCase& c : cases) {
    const Pattern pattern(c.query, c.options, c.match);
    std::optional<Span> found = pattern.find(c.record, c.from);
    EXPECT_EQ(found, c.expected) << "record \"" << c.record << "\", query \"" << c.query
                                 << "\", from " << c.from << (found ? ", found " : ", none ")
                                 << (found ? found->begin : 0) << " to " << (found ? found->end : 0);
  }
}

TEST(Find, WholeWordsOnly) {
  const FindCase cases[] = {
      {"Müller-Lüdenscheidt", "müller", kCaseFolded, Match::substring, 0, Span{0, 7}},
      {"Müllers", "müller", kCaseFolded, Match::substring, 0, std::nullopt},
      {"ba-a-a", "a-a", kExact, Match::substring, 0, Span{3, 6}},  // a later, overlapping one
      {"Étienne", "tienne", kMostFolded, Match::substring, 0, std::nullopt},
      {"E\u0301tienne", "tienne", kMostFolded, Match::substring, 0, std::nullopt},  // mark is a word character
      {"Anna\xe9Lena", "lena", kCaseFolded, Match::substring, 0, Span{5, 9}},  // invalid byte separates
      {"snake_case case", "case", kExact, Match::substring, 0, Span{11, 15}},
      {"Anna Müller", "müller anna", kCaseFolded, Match::all_words, 0, Span{0, 4}},
      {"Annas Müller", "müller anna", kCaseFolded, Match::all_words, 0, std::nullopt},
  };
  for (const FindCase& c : cases) {
    const Pattern pattern(c.query, c.options, c.match);
    std::optional<Span> found = pattern.find_word(c.record, c.from);
    EXPECT_EQ(found, c.expected) << "record \"" << c.record << "\", query \"" << c.query
                                 << (found ? "\", found " : "\", none ")
                                 << (found ? found->begin : 0) << " to " << (found ? found->end : 0);
  }
}

// One Pattern serves many threads: each gets the answers a single thread gets.
TEST_F(NamesFixture, PatternsServeManyThreadsAtOnce) {
  std::vector<Pattern> patterns;
  for (const QueryCase& c : query_cases()) {
    for (Options options : kAllOptions) patterns.emplace_back(c.query, options, c.match);
  }
  std::vector<std::vector<int>> serial;
  for (const Pattern& p : patterns) serial.push_back(matching_lines(lines_, p));
  std::vector<std::vector<std::vector<int>>> results(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 20; ++repeat) {
        results[t].clear();
        for (const Pattern& p : patterns) results[t].push_back(matching_lines(lines_, p));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, serial);
}

// is_ascii reads 32 bytes at a time, then 8, then one: a byte of 0x80 or
// more at any place of any length up to past two rounds of each is seen.
TEST(IsAscii, SeesAHighByteAtEveryPlace) {
  for (size_t length = 0; length <= 80; ++length) {
    std::string text(length, 'a');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(0x20 + (i * 7) % 95);
    ASSERT_TRUE(is_ascii(text)) << "length " << length;
    for (size_t at = 0; at < length; ++at) {
      for (const char high : {'\x80', '\xff'}) {
        std::string marked = text;
        marked[at] = high;
        ASSERT_FALSE(is_ascii(marked)) << "length " << length << ", place " << at;
      }
    }
  }
}

}  // namespace
}  // namespace sigindex::text
