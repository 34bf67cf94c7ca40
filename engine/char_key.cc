/*
 * Builds the key tables of all four settings at compile time from fts_char_key, so that looking up
 * a byte's key needs no folding or branching.
 */
#include "engine/char_key.h"

#include <array>
#include <cstddef>

namespace sigindex {
namespace {

using KeyTable = std::array<uint8_t, 256>;

constexpr KeyTable make_table(bool fold, bool seven_bit) {
  KeyTable t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] =
        fts_char_key(static_cast<uint8_t>(c), fold ? 1 : 0, seven_bit ? 1 : 0);
  }
  return t;
}

// Indexed by (fold ? 2 : 0) + (seven_bit ? 1 : 0).
constexpr std::array<KeyTable, 4> kTables = {make_table(false, false), make_table(false, true),
                                             make_table(true, false), make_table(true, true)};

}  // namespace

// Any nonzero fold_case folds, but only char_mode 1 means 7-bit: fold_case 5 with char_mode 2
// picks table 2.
const uint8_t *fts_key_table(uint16_t fold_case, uint16_t char_mode) {
  return kTables[(fold_case ? 2u : 0u) + (char_mode == 1 ? 1u : 0u)].data();
}

}  // namespace sigindex
