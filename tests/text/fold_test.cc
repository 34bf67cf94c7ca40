// Folding: the forms text takes at each strictness, invalid bytes kept, and
// folding a character at a time agreeing with utf8proc folding the whole text.
#include "text/fold.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "text/options.h"
#include "tests/text/hex_bytes.h"

namespace sigindex::text {
namespace {

std::string utf8(int32_t code_point) {
  utf8proc_uint8_t buffer[4];
  auto length = utf8proc_encode_char(code_point, buffer);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

const char* name(Options o) {
  if (o == kExact) return "exact";
  if (o == kCaseFolded) return "case folded";
  if (o == kAccentsFolded) return "accents folded";
  return "most folded";
}

struct FoldCase {
  const char* input;
  Options options;
  const char* expected;
};

// One row per rule; the inputs are the names and letters genealogists meet.
const FoldCase kFoldCases[] = {
    {"Müller", kExact, "Müller"},
    {"Müller", kCaseFolded, "müller"},
    {"Müller", kAccentsFolded, "Muller"},
    {"Müller", kMostFolded, "muller"},
    {"Mu\u0308ller", kExact, "Müller"},  // NFC composes a typed accent
    {"Ärger", kMostFolded, "arger"},
    {"É", kMostFolded, "e"},
    {"e\u0301", kMostFolded, "e"},
    {"e\u0301", kCaseFolded, "é"},
    {"q\u0308", kExact, "q\u0308"},  // no precomposed letter: stays two code points
    {"q\u0308", kAccentsFolded, "q"},
    {"a\u0302\u0323", kExact, "\u1ead"},  // marks reordered, then composed: ậ
    {"a\u0323\u0302", kExact, "\u1ead"},
    {"straße", kCaseFolded, "strasse"},  // full case folding
    {"STRASSE", kCaseFolded, "strasse"},
    {"İ", kCaseFolded, "i\u0307"},
    {"İ", kMostFolded, "i"},
    {"ΟΔΥΣΣΕΥΣ", kCaseFolded, "οδυσσευσ"},
    {"Ὀδυσσεύς", kMostFolded, "οδυσσευσ"},  // breathing, tonos and final sigma
    {"Άθήνα", kAccentsFolded, "Αθηνα"},
    {"Ϊ", kAccentsFolded, "Ι"},  // dialytika
    {"Ёлкин", kCaseFolded, "ёлкин"},
    {"Ёлкин", kAccentsFolded, "Елкин"},
    {"ЙОРК", kAccentsFolded, "ИОРК"},
    {"ЙОРК", kCaseFolded, "йорк"},
    {"Łódź", kMostFolded, "łodz"},  // Ł has no decomposition
    {"Ørsted", kMostFolded, "ørsted"},
    {"ﬁsher", kAccentsFolded, "fisher"},  // compatibility: ligature
    {"Ĳssel", kAccentsFolded, "IJssel"},
    {"Hauſ", kAccentsFolded, "Haus"},  // long s
    {"x²", kAccentsFolded, "x2"},
    {"\uff21", kAccentsFolded, "A"},  // full-width
    {"ﬁ", kExact, "ﬁ"},              // compatibility only when accents fold
    {"a\r\nB", kCaseFolded, "a\r\nb"},
    {"\u1100\u1161", kExact, "\uac00"},  // Hangul jamo compose
    {"MIXED Ascii 123", kCaseFolded, "mixed ascii 123"},
    {"MIXED Ascii 123", kAccentsFolded, "MIXED Ascii 123"},
    // Invalid bytes pass through, each on its own, and spoil nothing nearby.
    {"Caf\xe9 M\xfcller", kCaseFolded, "caf\xe9 m\xfcller"},
    {"\xc3" "A", kCaseFolded, "\xc3" "a"},                // truncated sequence
    {"\xed\xa0\x80Ä", kMostFolded, "\xed\xa0\x80" "a"},  // surrogate
    {"\xc0\x80Ä", kMostFolded, "\xc0\x80" "a"},          // overlong NUL
    {"\xf4\x90\x80\x80", kCaseFolded, "\xf4\x90\x80\x80"},  // above U+10FFFF
    {"e\u0301\xff\u0301", kExact, "é\xff\u0301"},         // the mark after it stays alone
    {"\xff\xfe\xfd", kMostFolded, "\xff\xfe\xfd"},
};

TEST(Fold, EachRuleAsTabled) {
  for (const FoldCase& c : kFoldCases) {
    EXPECT_EQ(fold(c.input, c.options), c.expected)
        << "fold(\"" << c.input << "\", " << name(c.options) << "), input bytes " << hex(c.input);
  }
}

TEST(Fold, NulIsKept) {
  const std::string text("A\0\xc3\x9c", 4);  // A NUL Ü
  EXPECT_EQ(fold(text, kCaseFolded), std::string("a\0\xc3\xbc", 4));
  EXPECT_EQ(fold(text, kMostFolded), std::string("a\0u", 3));
  EXPECT_EQ(fold(std::string_view("\0", 1), kExact), std::string("\0", 1));
}

TEST(Fold, SignatureTextIsTheMostFoldedForm) {
  for (const char* text : {"Übelacker", "HAUPTSTRAßE", "Ὀδυσσεύς", "Ёлкин", "Caf\xe9"}) {
    EXPECT_EQ(signature_text(text), fold(fold(text, kCaseFolded), kAccentsFolded)) << text;
    EXPECT_EQ(signature_text(text), fold(fold(text, kAccentsFolded), kCaseFolded)) << text;
  }
}

// Random text drawn mostly from the characters that make folding hard:
// combining marks in every order, letters that compose with them, Hangul
// jamo, prepended and joining characters, regional indicators, CR and LF,
// characters whose folding changes length, and any code point at all.
std::string random_valid_text(std::mt19937& random, size_t code_points) {
  static const int32_t kPool[] = {
      'a', 'E', 's', 'S', 'i', 'I', 'k', ' ', '\r', '\n', 0, 0xdf, 0x130, 0x131, 0x17f,
      0x300, 0x301, 0x308, 0x323, 0x327, 0x345, 0x3a3, 0x3c2, 0x390, 0x1f08, 0x401, 0x419,
      0x439, 0x1100, 0x1161, 0x11a8, 0xac00, 0x600, 0x200d, 0x1f1e6, 0x1f1e7, 0x1f468,
      0xfb01, 0x132, 0xff21, 0x2126, 0x212a, 0x212b, 0x0f73, 0x0f71, 0x0f72, 0xff9e,
      0x3099, 0x304b, 0x0b47, 0x0b3e, 0x09c7, 0x09be, 0x1e9e, 0xfdfa, 0x2460};
  std::uniform_int_distribution<size_t> pick(0, std::size(kPool) - 1);
  std::uniform_int_distribution<int32_t> any(0, 0x10ffff);
  std::uniform_int_distribution<int> coin(0, 9);
  std::string out;
  for (size_t i = 0; i < code_points; ++i) {
    int32_t code_point = coin(random) == 0 ? any(random) : kPool[pick(random)];
    if (!utf8proc_codepoint_valid(code_point)) code_point = 'x';
    out += utf8(code_point);
  }
  return out;
}

std::string utf8proc_fold(std::string_view text, Options options) {
  int flags = UTF8PROC_COMPOSE;
  if (options.letter_case == Case::folded) flags |= UTF8PROC_CASEFOLD;
  if (options.accents == Accents::folded) flags |= UTF8PROC_COMPAT | UTF8PROC_STRIPMARK;
  utf8proc_uint8_t* result = nullptr;
  auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                             static_cast<utf8proc_ssize_t>(text.size()), &result,
                             static_cast<utf8proc_option_t>(flags));
  EXPECT_GE(length, 0) << utf8proc_errmsg(length);
  std::string out = length >= 0 ? std::string(reinterpret_cast<char*>(result),
                                              static_cast<size_t>(length))
                                : std::string();
  std::free(result);
  return out;
}

constexpr Options kAllOptions[] = {kExact, kCaseFolded, kAccentsFolded, kMostFolded};

// Folding a character at a time must give what normalising the whole text
// gives: no composition, reordering or folding crosses a character's edge.
TEST(Fold, CharacterAtATimeEqualsWholeText) {
  const uint32_t seed = 20240611;
  std::mt19937 random(seed);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_valid_text(random, 1 + round % 24);
    for (Options options : kAllOptions) {
      ASSERT_EQ(fold(text, options), utf8proc_fold(text, options))
          << "seed " << seed << ", round " << round << ", " << name(options) << ", bytes "
          << hex(text);
    }
  }
}

TEST(Fold, FoldingTwiceChangesNothing) {
  const uint32_t seed = 977;
  std::mt19937 random(seed);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = random_valid_text(random, 1 + round % 16);
    for (Options options : kAllOptions) {
      const std::string once = fold(text, options);
      ASSERT_EQ(fold(once, options), once)
          << "seed " << seed << ", round " << round << ", " << name(options) << ", bytes "
          << hex(text);
    }
  }
}

// Runs of ASCII bytes fold byte for byte, apart from the last byte of a run
// that other text follows, which may begin a character with it (a letter
// and its marks). Texts of runs of every length between other characters:
// the fold is the whole text's normalisation, and each stretch between two
// neighbouring character edges folds to what lies between them.
TEST(Fold, AsciiRunsBetweenOtherCharactersFoldAsTheWholeText) {
  const uint32_t seed = 6060;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> run_length(0, 5);
  std::uniform_int_distribution<size_t> ascii(0, 8);
  std::uniform_int_distribution<size_t> others(1, 3);
  static const char kAscii[] = "aEsSik \r\n";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int piece = round % 5; piece < 6; ++piece) {
      for (int i = run_length(random); i > 0; --i) text += kAscii[ascii(random)];
      if (piece < 5) text += random_valid_text(random, others(random));
    }
    for (Options options : kAllOptions) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", " +
                   name(options) + ", bytes " + hex(text));
      ASSERT_EQ(fold(text, options), utf8proc_fold(text, options));
      const FoldedText folded(text, options);
      ASSERT_EQ(folded.folded(), fold(text, options));
      size_t previous = 0;
      for (size_t f = 1; f <= folded.folded().size(); ++f) {
        if (!folded.is_character_edge(f)) continue;
        const size_t begin = folded.original_begin(previous);
        const size_t end = folded.original_end(f);
        ASSERT_LE(begin, end);
        ASSERT_EQ(fold(std::string_view(text).substr(begin, end - begin), options),
                  folded.folded().substr(previous, f - previous))
            << "folded edges " << previous << " to " << f;
        previous = f;
      }
      ASSERT_EQ(previous, folded.folded().size());
    }
  }
}

// The fold of a character of one code point is remembered per thread: asked
// again, under every set of options in turn and after other code points
// that fall on the same places, it must still be the normalisation's. So
// must a pair of jamo that compose once the mark between them is removed.
TEST(Fold, RememberedFoldsAreThoseOfTheirOwnCodePointAndOptions) {
  std::vector<int32_t> code_points;
  for (int32_t c = 0x80; c < 0x3000; ++c) code_points.push_back(c);
  for (int32_t c = 0x3000; c < 0x110000; c += 97) code_points.push_back(c);
  for (int pass = 0; pass < 2; ++pass) {
    for (const int32_t c : code_points) {
      if (!utf8proc_codepoint_valid(c)) continue;
      const std::string text = utf8(c);
      for (Options options : kAllOptions) {
        ASSERT_EQ(fold(text, options), utf8proc_fold(text, options))
            << "pass " << pass << ", " << name(options) << ", bytes " << hex(text);
      }
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t v = 0x1161; v <= 0x1175; ++v) {
      const std::string text = utf8(0x1100 + v % 19) + utf8(0x0301) + utf8(v) + utf8(0x11a8);
      for (Options options : kAllOptions) {
        ASSERT_EQ(fold(text, options), utf8proc_fold(text, options))
            << "pass " << pass << ", " << name(options) << ", bytes " << hex(text);
      }
    }
  }
}

// Valid text, single invalid bytes and truncated sequences, mixed.
std::string random_bytes(std::mt19937& random, size_t pieces) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out;
  for (size_t i = 0; i < pieces; ++i) {
    switch (kind(random)) {
      case 0:
        out += random_valid_text(random, 1);
        break;
      case 1: {
        std::string valid = random_valid_text(random, 1);
        out += valid.substr(0, valid.size() > 1 ? valid.size() - 1 : 1);  // truncated
        break;
      }
      default:
        out += static_cast<char>(byte(random));
        break;
    }
  }
  return out;
}

// Every ASCII byte, in a text long enough for the vector steps and their
// tail: A-Z and only they change under case folding, accents folding
// changes none; fold_into replaces what its buffer held.
TEST(Fold, EveryAsciiByteFoldsAsCLocaleTolower) {
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int c = 0; c < 128; ++c) all += static_cast<char>(c);
  all += "Z";  // an odd length
  std::string lower = all;
  for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string buffer = "left over from before, longer than nothing";
  for (Options options : kAllOptions) {
    const std::string &want = options.letter_case == Case::folded ? lower : all;
    EXPECT_EQ(fold(all, options), want) << name(options);
    fold_into(all, options, buffer);
    EXPECT_EQ(buffer, want) << name(options);
    fold_into("ABC", options, buffer);
    EXPECT_EQ(buffer, options.letter_case == Case::folded ? "abc" : "ABC") << name(options);
  }
}

TEST(Fold, AnyByteStringFoldsAndKeepsItsInvalidBytes) {
  const uint32_t seed = 4242;
  std::mt19937 random(seed);
  for (int round = 0; round < 3000; ++round) {
    const std::string a = random_bytes(random, static_cast<size_t>(round % 20));
    const std::string b = random_bytes(random, static_cast<size_t>(round % 7));
    for (Options options : kAllOptions) {
      // 0xFF is never part of UTF-8: it passes through and separates the
      // text on either side, which folds as if alone.
      ASSERT_EQ(fold(a + "\xff" + b, options), fold(a, options) + "\xff" + fold(b, options))
          << "seed " << seed << ", round " << round << ", " << name(options) << ", a "
          << hex(a) << ", b " << hex(b);
    }
  }
}

// Between any two character edges of the folded text, the original bytes the
// edges map to fold to exactly the folded bytes between them.
TEST(FoldedText, EdgesMapBackToTheOriginalBytes) {
  const uint32_t seed = 31337;
  std::mt19937 random(seed);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = random_bytes(random, 1 + static_cast<size_t>(round % 12));
    for (Options options : kAllOptions) {
      const FoldedText folded(text, options);
      ASSERT_EQ(folded.folded(), fold(text, options));
      std::vector<size_t> edges;
      for (size_t f = 0; f <= folded.folded().size(); ++f) {
        if (folded.is_character_edge(f)) edges.push_back(f);
      }
      ASSERT_FALSE(edges.empty());
      ASSERT_EQ(edges.front(), 0u);
      ASSERT_EQ(edges.back(), folded.folded().size());
      for (size_t i = 0; i < edges.size(); ++i) {
        for (size_t j = i + 1; j < edges.size(); ++j) {
          const size_t begin = folded.original_begin(edges[i]);
          const size_t end = folded.original_end(edges[j]);
          ASSERT_LE(begin, end);
          ASSERT_LE(end, text.size());
          ASSERT_EQ(fold(std::string_view(text).substr(begin, end - begin), options),
                    folded.folded().substr(edges[i], edges[j] - edges[i]))
              << "seed " << seed << ", round " << round << ", " << name(options)
              << ", folded edges " << edges[i] << " to " << edges[j] << ", bytes " << hex(text);
        }
      }
    }
  }
}

TEST(FoldedText, EdgesFallBetweenCharactersNotInsideThem) {
  // "ß" folds to "ss": offset 1 of its fold is inside it.
  const FoldedText strasse("aß", kCaseFolded);
  ASSERT_EQ(strasse.folded(), "ass");
  EXPECT_TRUE(strasse.is_character_edge(1));
  EXPECT_FALSE(strasse.is_character_edge(2));
  EXPECT_TRUE(strasse.is_character_edge(3));
  EXPECT_EQ(strasse.original_begin(1), 1u);
  EXPECT_EQ(strasse.original_end(3), 3u);
  // "é" as a letter and a combining mark is one character of three bytes.
  const FoldedText e("xe\u0301y", kMostFolded);
  ASSERT_EQ(e.folded(), "xey");
  EXPECT_EQ(e.original_begin(1), 1u);
  EXPECT_EQ(e.original_end(2), 4u);
  EXPECT_EQ(e.folded_at_or_after(2), 2u);  // inside é: the next character, y
  EXPECT_EQ(e.folded_at_or_after(4), 2u);
}

}  // namespace
}  // namespace sigindex::text
