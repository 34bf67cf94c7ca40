// Word boundaries: Unicode letters, marks, numbers and connectors make words;
// offsets inside a code point are never boundaries.
#include "text/word.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/utf8.h"

namespace sigindex::text {
namespace {

struct BoundaryCase {
  std::string text;
  size_t offset;
  bool expected;
};

TEST(WordBoundary, AsTabled) {
  const BoundaryCase cases[] = {
      {"Müller", 0, true},
      {"Müller", 1, false},  // M | ü
      {"Müller", 2, false},  // inside ü
      {"Müller", 7, true},   // the end
      {"Müller", 8, false},  // beyond the end
      {"a b", 1, true},
      {"a b", 2, true},
      {"e\u0301x", 1, false},  // a mark belongs to the word
      {"e\u0301 x", 3, true},
      {"snake_case", 5, false},
      {"Martin-Éric", 6, true},
      {"Martin-Éric", 7, true},
      {"a\xff" "b", 1, true},  // invalid bytes separate words
      {"a\xff" "b", 2, true},
      {"Ὀδυσσεύς", 3, false},
      {"Ὀδυσσεύς", 1, false},  // inside Ὀ
      {"\u0661\u0662", 2, false},  // Arabic-Indic digits
      {"x\u00b2", 1, false},  // superscript two is a number
      {std::string("a\0b", 3), 1, true},
      {"", 0, false},
      {"-", 0, false},
      {"--", 1, false},
      {"Ёлкин", 0, true},
  };
  for (const BoundaryCase& c : cases) {
    EXPECT_EQ(is_word_boundary(c.text, c.offset), c.expected)
        << "\"" << c.text << "\" at " << c.offset;
  }
}

TEST(WordBoundary, NeighboursOfAnOffset) {
  EXPECT_TRUE(word_character_before("Mü", 3));
  EXPECT_FALSE(word_character_before("Mü", 2));  // inside ü: no whole character ends there
  EXPECT_FALSE(word_character_before("a\xbc", 2));  // a lone continuation byte
  EXPECT_TRUE(word_character_at("-Ü", 1));
  EXPECT_FALSE(word_character_at("-Ü", 2));
  EXPECT_FALSE(word_character_at("ab", 2));
}

// Over random text, a boundary is exactly where word-ness changes between
// the characters a forward scan decodes, and never inside one.
TEST(WordBoundary, AgreesWithAForwardScan) {
  const uint32_t seed = 1234;
  std::mt19937 random(seed);
  const std::string pieces[] = {"a", "Z", "7", "_", " ", "-", "é", "\u0301", "ß", "Ё", "€",
                                "😀", "\u00a0", "\xc3", "\xbc", "\xe2\x82", "\xff", "\u0661"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0; i < round % 10; ++i) text += pieces[pick(random)];
    // Word-ness of each decoded unit, and which offsets start one.
    std::vector<int> starts_word(text.size() + 1, -1);  // -1: inside a code point
    std::vector<bool> ends_word(text.size() + 1, false);
    for (size_t pos = 0; pos < text.size();) {
      int32_t code_point = 0;
      int length = decode_at(text, pos, &code_point);
      const bool word = length > 0 && is_word_code_point(code_point);
      const size_t next = pos + (length > 0 ? static_cast<size_t>(length) : 1);
      starts_word[pos] = word ? 1 : 0;
      ends_word[next] = word;
      pos = next;
    }
    starts_word[text.size()] = 0;
    for (size_t pos = 0; pos <= text.size(); ++pos) {
      const bool expected = starts_word[pos] >= 0 && (starts_word[pos] == 1) != ends_word[pos];
      ASSERT_EQ(is_word_boundary(text, pos), expected)
          << "seed " << seed << ", round " << round << ", offset " << pos;
    }
  }
}

}  // namespace
}  // namespace sigindex::text
