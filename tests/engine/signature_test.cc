/*
 * Checks how a text becomes a signature: characters pass through a key table, and adjacent pairs
 * set bits chosen by a hash or by the pair table. Most tests build settings, make a signature and
 * compare either whole signatures or just their nonzero bytes. Fixed expected bits pin the mapping
 * itself, while the broader tests cover reserved bits, long texts and the key table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/char_key.h"
#include "engine/control_block.h"
#include "engine/pair_table.h"
#include "engine/signature.h"

namespace sigindex {
namespace {

ControlBlock settings(int32_t size, uint16_t fold, uint16_t mode, uint16_t table) {
  ControlBlock cb{};
  cb.sig_size = size;
  cb.fold_case = fold;
  cb.char_mode = mode;
  cb.use_pair_table = table;
  return cb;
}

// Keeps byte position and value for nonzero bytes, so comparing the map with an expected one also
// proves that every unlisted byte is zero.
std::map<int, uint8_t> nonzero_bytes(const std::vector<uint8_t> &sig) {
  std::map<int, uint8_t> out;
  for (size_t i = 0; i < sig.size(); ++i) {
    if (sig[i]) out[static_cast<int>(i)] = sig[i];
  }
  return out;
}

// The length is passed separately, so a text may hold any byte and needs no terminator.
std::vector<uint8_t> signature(const std::string &text, const ControlBlock &cb) {
  std::vector<uint8_t> out(static_cast<size_t>(cb.sig_size), 0xEE);  // stale bytes must be cleared
  fts_make_signature_n(reinterpret_cast<const uint8_t *>(text.data()), text.size(), cb, out.data());
  return out;
}

TEST(PairTable, FillsCellsZeroToThreeMostOftenAndNeverSetsTheDeletedMark) {
  int small = 0;
  std::set<int> distinct;
  for (const auto &row : pair_bit_table) {
    for (uint8_t v : row) {
      small += v <= 3 ? 1 : 0;
      distinct.insert(v);
    }
  }
  EXPECT_EQ(small, 356);
  EXPECT_EQ(distinct.size(), 244u);
  EXPECT_EQ(distinct.count(7), 0u) << "table bit 7 is the deleted mark";
  // The first letter picks the row and the second the column, so TH and HT have different cells.
  EXPECT_EQ(pair_bit_table['T' - 'A']['H' - 'A'], 0xDA);
  EXPECT_EQ(pair_bit_table['H' - 'A']['T' - 'A'], 0x39);
}

struct SignatureCase {
  const char *text;
  int32_t size;
  uint16_t fold, mode, table;
  std::map<int, uint8_t> bytes;
};

TEST(Signature, SetsThesePairBitsForTheseTexts) {
  // Without the pair table, AB lands in a different place for each signature size: byte 0, 14 or
  // 12. With it, ABAB gives two bits, byte 12 for AB and byte 19 for BA, since the repeated AB
  // adds nothing. A lone character or letters parted by spaces form no pair that sets a bit.
  const std::vector<SignatureCase> cases = {
      {"AB", 16, 1, 1, 0, {{0, 0x02}}},
      {"AB", 32, 1, 1, 0, {{14, 0x40}}},
      {"AB", 64, 1, 1, 0, {{12, 0x01}}},
      {"abc", 32, 1, 1, 0, {{14, 0x40}, {24, 0x80}}},
      {"abc", 32, 1, 1, 1, {{0, 0x01}, {12, 0x02}}},
      {"ab 1x", 32, 1, 1, 1, {{3, 0x08}, {12, 0x02}}},
      {"ABAB", 32, 1, 1, 1, {{12, 0x02}, {19, 0x08}}},
      {"NT", 32, 0, 1, 0, {{0, 0x40}}},
      {"a b", 32, 1, 1, 1, {}},
      {"A", 16, 0, 2, 0, {}},
      {"", 64, 1, 1, 0, {}},
      {"a b c", 16, 1, 1, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' size " + std::to_string(c.size));
    EXPECT_EQ(nonzero_bytes(signature(c.text, settings(c.size, c.fold, c.mode, c.table))), c.bytes);
  }
}

TEST(Signature, FoldingAndCharacterModes) {
  const auto fold7 = settings(32, 1, 1, 0);
  const auto exact7 = settings(32, 0, 1, 0);
  const auto exact8 = settings(32, 0, 2, 0);
  EXPECT_EQ(signature("ab", fold7), signature("AB", fold7));
  EXPECT_NE(signature("ab", exact7), signature("AB", exact7));
  // 7-bit: a tab, 0x7F or 0x80 next to a letter sets no bit; 0xC1 counts as 'A'.
  EXPECT_EQ(nonzero_bytes(signature("a\tb", exact7)), (std::map<int, uint8_t>{}));
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(nonzero_bytes(signature("a\x7f" "b", exact7)), (std::map<int, uint8_t>{}));
  EXPECT_EQ(nonzero_bytes(signature("a\x80" "b", exact7)), (std::map<int, uint8_t>{}));
  EXPECT_EQ(signature("\xc1" "B", exact7), signature("AB", exact7));
  // With folding, 0xE1 is not folded (it lies above 'z') and becomes 'a'.
  EXPECT_EQ(signature("\xe1" "B", fold7), signature("aB", exact7));
  // Folding comes before the high bit is dropped. 0xE1 is outside a to z when folding looks at it,
  // and masking then leaves 0x61, a lowercase a that stays lowercase.
  EXPECT_NE(signature("\xe1" "B", fold7), signature("AB", fold7));
  // 8-bit: a tab is an ordinary character forming two pairs.
  auto tab = nonzero_bytes(signature("a\tb", exact8));
  // The two pairs may fall in the same byte, so one nonzero byte is enough here; the count of bits
  // below is the exact check.
  EXPECT_EQ(tab.size() >= 1, true);
  int bits = 0;
  for (auto &[i, b] : tab) bits += __builtin_popcount(b);
  EXPECT_EQ(bits, 2);
}

TEST(Signature, DependsOnlyOnTheSetOfPairs) {
  const auto cb = settings(32, 1, 1, 1);
  // Both texts hold just the pairs ab and ba; order, repeats and the spaces between words leave no
  // trace.
  EXPECT_EQ(signature("abab", cb), signature("ab ab ba", cb));
  EXPECT_EQ(signature("whitby whitby", cb), signature("whitby", cb));
}

TEST(Signature, NeverSetsTheDeletedMarkNorTheLastHashBit) {
  std::mt19937 rng(20261220);
  const ControlBlock all[] = {settings(16, 0, 2, 0), settings(32, 0, 2, 0), settings(64, 0, 2, 0),
                              settings(32, 1, 1, 1), settings(32, 1, 2, 1), settings(16, 1, 1, 0)};
  for (const auto &cb : all) {
    // Gathers by OR every bit that any of the 2000 random texts sets, so one check after the loop
    // covers them all.
    std::vector<uint8_t> acc(static_cast<size_t>(cb.sig_size), 0);
    for (int round = 0; round < 2000; ++round) {
      std::string text(16, '\0');
      for (auto &ch : text) ch = static_cast<char>(rng() % 255 + 1);
      auto sig = signature(text, cb);
      for (size_t i = 0; i < sig.size(); ++i) acc[i] |= sig[i];
    }
    SCOPED_TRACE(cb.sig_size);
    EXPECT_EQ(acc[0] & 0x80, 0);
    // The last byte's lowest bit is checked just for hashed settings; with the pair table this
    // test makes no claim about it.
    if (!cb.use_pair_table) {
      EXPECT_EQ(acc.back() & 0x01, 0);
    }
  }
  // Every pair of bytes, exhaustively, hashed to its bit without the pair table.
  for (int32_t size : {16, 32, 64}) {
    // Mode 2 without folding keeps all byte values distinct, so no pair is merged with another
    // before hashing.
    const auto cb = settings(size, 0, 2, 0);
    for (int a = 1; a < 256; ++a) {
      for (int b = 1; b < 256; ++b) {
        // A pair with a space sets no bit. The 254 other values give 64516 pairs for each size.
        if (a == ' ' || b == ' ') continue;
        const char text[3] = {static_cast<char>(a), static_cast<char>(b), 0};
        const auto sig = signature(std::string(text, 2), cb);
        ASSERT_EQ(sig[0] & 0x80, 0) << a << "," << b;
        ASSERT_EQ(sig.back() & 0x01, 0) << a << "," << b;
      }
    }
  }
}

TEST(Signature, LongTextsAreHashedWhole) {
  const auto cb = settings(64, 1, 1, 0);
  // The full length is 70002. Cut to 16 bits it would be 4466, which ends among the x characters
  // and would miss the last two pairs.
  std::string text(70000, 'x');
  text += "QZ";  // a pair beyond 65,535 bytes
  const auto whole = signature(text, cb);
  const auto tail = signature("xQZ", cb);
  // Tests for a subset: every bit of xQ and QZ must be in the long text's signature, which also
  // has the bit for xx.
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i] & tail[i], tail[i]);
}

// Restates the rule independently for all 256 bytes. Folding comes first, then mode 1 clears the
// high bit and turns control characters into spaces: 0x9F becomes 0x1F and then 0x20. Modes 0, 2
// and 5 change nothing beyond the folding.
TEST(CharKey, TableAgreesWithTheRule) {
  for (uint16_t fold : {0, 1}) {
    for (uint16_t mode : {0, 1, 2, 5}) {
      const uint8_t *table = fts_key_table(fold, mode);
      for (int c = 0; c < 256; ++c) {
        uint8_t x = static_cast<uint8_t>(c);
        if (fold && x >= 'a' && x <= 'z') x = static_cast<uint8_t>(x - 0x20);
        if (mode == 1) {
          x &= 0x7F;
          if (x < 0x20 || x == 0x7F) x = 0x20;
        }
        ASSERT_EQ(table[c], x) << "fold " << fold << " mode " << mode << " byte " << c;
      }
    }
  }
}

}  // namespace
}  // namespace sigindex
