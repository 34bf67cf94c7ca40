// Texts for test entries, and their signatures under an index's settings.
//
// The texts a TextSource gives are seeded, and every one has a signature that
// no earlier text of the same source has: an entry's signature in the file
// therefore tells which text the entry holds.
#ifndef SIGINDEX_TESTS_RELIABILITY_ENTRY_TEXTS_H_
#define SIGINDEX_TESTS_RELIABILITY_ENTRY_TEXTS_H_

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace sigindex::reliability {

// The signature parameters of an index, as its header holds them.
struct IndexSettings {
  int32_t sig_size = 16;
  uint16_t fold_case = 1;
  uint16_t char_mode = 1;
  uint16_t use_pair_table = 0;
  friend bool operator==(const IndexSettings &, const IndexSettings &) = default;
};

// The settings sigindex_create writes for these arguments.
IndexSettings created_settings(int16_t size_code, int8_t fold_case, int16_t char_mode);

// The signature of text, with the deleted mark clear.
std::vector<uint8_t> signature_of(const std::string &text, const IndexSettings &settings);

class TextSource {
 public:
  TextSource(uint64_t seed, const IndexSettings &settings, std::string prefix = "");
  // A new text of lower-case words, whose signature is new to this source.
  std::string next();

 private:
  std::mt19937_64 random_;
  IndexSettings settings_;
  std::string prefix_;
  std::set<std::string> seen_;  // signatures handed out, as byte strings
};

}  // namespace sigindex::reliability

#endif  // SIGINDEX_TESTS_RELIABILITY_ENTRY_TEXTS_H_
