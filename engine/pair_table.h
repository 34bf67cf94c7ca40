// The letter-pair table of 32-byte signatures: the table bit (0 to 255,
// never 7, counted from the lowest bit of byte 0) that a pair of two letters
// A to Z sets, as pair_bit_table[earlier][later]. When a pair takes the table
// is stated with the rest of the signature's rule in engine/signature.h.
#ifndef SIGINDEX_ENGINE_PAIR_TABLE_H_
#define SIGINDEX_ENGINE_PAIR_TABLE_H_

#include <cstdint>

namespace sigindex {

extern const uint8_t pair_bit_table[26][26];

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_PAIR_TABLE_H_
