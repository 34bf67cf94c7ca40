/*
 * Computes signatures with the engine's own code, without opening an index, and makes random texts
 * that those signatures tell apart. The settings have to match the index under test, or the
 * signatures will not compare equal to the ones in its file.
 */
#include "tests/reliability/entry_texts.h"

#include <cstring>

#include "engine/control_block.h"
#include "engine/index_header.h"
#include "engine/signature.h"

namespace sigindex::reliability {

// Out-of-range arguments are brought into range: size code 0 becomes 1 and 7 becomes 3, while a
// char_mode of 0 or less becomes 1. The pair table is on only for 32-byte signatures with case
// folding.
IndexSettings created_settings(int16_t size_code, int8_t fold_case, int16_t char_mode) {
  if (size_code < 1) size_code = 1;
  if (size_code > 3) size_code = 3;
  IndexSettings s;
  s.sig_size = fts_sig_size_for(size_code);
  s.fold_case = fold_case > 0 ? 1 : 0;
  s.char_mode = static_cast<uint16_t>(char_mode <= 0 ? 1 : char_mode);
  s.use_pair_table = (s.sig_size == 32 && s.fold_case == 1) ? 1 : 0;
  return s;
}

// The zeroed control block carries just the signature settings; it has no file or buffers behind
// it.
std::vector<uint8_t> signature_of(const std::string &text, const IndexSettings &settings) {
  ControlBlock cb;
  std::memset(&cb, 0, sizeof cb);
  cb.sig_size = settings.sig_size;
  cb.sig_shift = fts_sig_shift_for(settings.sig_size);
  cb.fold_case = settings.fold_case;
  cb.char_mode = settings.char_mode;
  cb.use_pair_table = settings.use_pair_table;
  std::vector<uint8_t> sig(static_cast<size_t>(settings.sig_size));
  fts_make_signature(text.c_str(), cb, sig.data());
  return sig;
}

TextSource::TextSource(uint64_t seed, const IndexSettings &settings, std::string prefix)
    : random_(seed), settings_(settings), prefix_(std::move(prefix)) {}

std::string TextSource::next() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    std::string text = prefix_;
    const int words = 2 + static_cast<int>(random_() % 3);
    for (int w = 0; w < words; ++w) {
      if (!text.empty()) text += ' ';
      const int length = 3 + static_cast<int>(random_() % 6);
      // sizeof counts the terminating NUL, so 1 is taken off to draw from the 36 characters alone.
      for (int i = 0; i < length; ++i) text += kLetters[random_() % (sizeof kLetters - 1)];
    }
    const std::vector<uint8_t> signature = signature_of(text, settings_);
    // emplace reports false for a signature already handed out; the text is then dropped and
    // another drawn.
    if (seen_.emplace(signature.begin(), signature.end()).second) return text;
  }
}

}  // namespace sigindex::reliability
