// The letter-pair table of 32-byte signatures with case folding: a pair of
// two letters A to Z takes table bit pair_bit_table[earlier][later] (0 to 255,
// never 7), counted from the lowest bit of byte 0.
#ifndef SIGINDEX_ENGINE_PAIR_TABLE_H_
#define SIGINDEX_ENGINE_PAIR_TABLE_H_

#include <cstdint>

namespace sigindex {

extern const uint8_t pair_bit_table[26][26];

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_PAIR_TABLE_H_
