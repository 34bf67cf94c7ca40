// The signature computation's table-driven path against the pair-by-pair
// rules, on random texts under every setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/corpus/random_source.h"
#include "bench/corpus/record_generator.h"
#include "engine/control_block.h"
#include "engine/signature.h"
#include "tests/fastpath/reference_kernels.h"

namespace sigindex {
namespace {

// Fills a control block from a setting, has the engine write a signature into a buffer of sig_size
// bytes, and requires that buffer to equal reference::signature byte for byte. The random test
// runs each text under the full cross product of settings, once by length and once as a
// zero-terminated string. The corpus test keeps to one setting and also checks the deleted mark.
// The fixed seed makes a failing round repeatable.
constexpr uint64_t kSeed = 0x51647a;

struct Setting {
  int32_t sig_size;
  uint16_t fold, mode, pair_table;
};

// 5 sizes x 3 folds x 3 modes x 2 table flags give 90 settings. Fold 9 must act like 1, since the
// reference tests only for nonzero; modes 0 and 2 both leave bytes unmasked.
std::vector<Setting> all_settings() {
  std::vector<Setting> s;
  for (int32_t size : {16, 32, 64, 128, 1024}) {
    for (uint16_t fold : {0, 1, 9}) {
      for (uint16_t mode : {1, 0, 2}) {
        for (uint16_t table : {0, 1}) s.push_back({size, fold, mode, table});
      }
    }
  }
  return s;
}

ControlBlock block_for(const Setting &s) {
  ControlBlock cb{};
  cb.sig_size = s.sig_size;
  cb.fold_case = s.fold;
  cb.char_mode = s.mode;
  cb.use_pair_table = s.pair_table;
  return cb;
}

// Random bytes of every value (zero bytes too, for the counted form), and
// texts drawn from letters, blanks, digits and controls, which take every
// branch of the signature computation.
TEST(SignatureFastPath, MatchesThePairByPairReference) {
  corpus::RandomSource random(kSeed);
  // In 7-bit mode 0xC1 becomes 'A', while 0xE1 becomes 'a' and stays lower case even when folding,
  // because the reference folds before it clears the top bit.
  const std::string mixed = "aAzZmM qQ\t09,.|\x01\x7f\xc1\xe1\x80\xff";
  const std::vector<Setting> settings = all_settings();
  for (int round = 0; round < 600; ++round) {
    // The first 50 rounds have 0 to 3 bytes, around the two needed to form a pair.
    std::string text(random.below(round < 50 ? 4 : 200), ' ');
    for (char &c : text) {
      c = round % 2 ? static_cast<char>(random.next())
                    : mixed[random.below(static_cast<uint32_t>(mixed.size()))];
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    for (const Setting &s : settings) {
      const ControlBlock cb = block_for(s);
      std::vector<uint8_t> got(static_cast<size_t>(s.sig_size), 0xA5);  // cleared first
      fts_make_signature_n(bytes, text.size(), cb, got.data());
      ASSERT_EQ(got, reference::signature(bytes, text.size(), static_cast<uint32_t>(s.sig_size),
                                          s.fold, s.mode, s.pair_table))
          << "seed " << kSeed << " round " << round << " size " << s.sig_size << " fold " << s.fold
          << " mode " << s.mode << " table " << s.pair_table;
      // The zero-terminated form hashes up to the first zero byte.
      const size_t until_zero =
          text.find('\0') == std::string::npos ? text.size() : text.find('\0');
      // 0x5A is the complement of 0xA5, so across the two calls each bit starts out set once.
      std::fill(got.begin(), got.end(), 0x5A);
      fts_make_signature(text.c_str(), cb, got.data());
      ASSERT_EQ(got, reference::signature(bytes, until_zero, static_cast<uint32_t>(s.sig_size),
                                          s.fold, s.mode, s.pair_table))
          << "seed " << kSeed << " round " << round << " (zero-terminated)";
    }
  }
}

TEST(SignatureFastPath, CorpusRecordsUnderTheDefaultSetting) {
  const Setting s{32, 1, 1, 1};
  const ControlBlock cb = block_for(s);
  for (const std::string &text : corpus::generate_records(2000, kSeed)) {
    std::vector<uint8_t> got(32);
    fts_make_signature(text.c_str(), cb, got.data());
    ASSERT_EQ(got, reference::signature(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                        32, 1, 1, 1))
        << text;
    // Scans skip entries with this bit set. Hashed pairs avoid it by moving remainder 0 to 1, but
    // a table value of 7 would set it.
    EXPECT_EQ(got[0] & 0x80, 0) << "the deleted mark is never set: " << text;
  }
}

}  // namespace
}  // namespace sigindex
