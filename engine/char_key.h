// The character key: how signatures and verification see a byte. A byte is
// first case-folded (a-z lose 0x20 when fold_case is nonzero; nothing else is
// folded), then normalised by fts_norm_char, always in this order.
#ifndef SIGINDEX_ENGINE_CHAR_KEY_H_
#define SIGINDEX_ENGINE_CHAR_KEY_H_

#include <cstdint>

namespace sigindex {

inline constexpr uint8_t kBlank = 0x20;

// char_mode 1 (7-bit text): the top bit is cleared, then controls and 0x7F
// become a blank. Any other char_mode: the byte as it stands.
constexpr uint8_t fts_norm_char(uint8_t c, uint16_t char_mode) {
  if (char_mode != 1) return c;
  c &= 0x7F;
  return (c < 0x20 || c == 0x7F) ? kBlank : c;
}

constexpr uint8_t fts_char_key(uint8_t c, uint16_t fold_case, uint16_t char_mode) {
  if (fold_case && c >= 0x61 && c <= 0x7A) c = static_cast<uint8_t>(c - 0x20);
  return fts_norm_char(c, char_mode);
}

// The 256 keys of one setting, computed once: table[c] == fts_char_key(c, ...).
const uint8_t *fts_key_table(uint16_t fold_case, uint16_t char_mode);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_CHAR_KEY_H_
