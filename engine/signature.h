// The entry signature: every pair of adjacent characters of a text sets one
// bit of a sig_size-byte vector. A text holding every pair of a query holds
// every bit of the query's signature.
//
// The pairs are of character keys (engine/char_key.h). For the keys prev
// and cur of adjacent characters, cur the later:
//
//   - a blank on either side sets no bit;
//   - with use_pair_table, 32-byte signatures and both keys letters A to Z,
//     the pair sets table bit v = pair_bit_table[prev - 'A'][cur - 'A']
//     (engine/pair_table.h): byte v / 8 under mask 0x01 << (v % 8);
//   - any other pair sets hash bit m = (78 * cur + prev) mod (8 * sig_size - 1),
//     with m = 0 taken as 1: byte m / 8 under mask 0x80 >> (m % 8).
//
// The top bit of byte 0 is the deleted mark and is never set: hash bit 0 is
// taken as hash bit 1, and the table has no value 7. The modulus leaves the
// lowest bit of the last byte (hash bit 8 * sig_size - 1) always clear.
#ifndef SIGINDEX_ENGINE_SIGNATURE_H_
#define SIGINDEX_ENGINE_SIGNATURE_H_

#include <cstddef>
#include <cstdint>

#include "engine/control_block.h"

namespace sigindex {

// Writes the signature of the zero-terminated text into out (cb.sig_size
// bytes), with cb's fold_case, char_mode and use_pair_table. A text of any
// length is hashed whole. Cannot fail.
void fts_make_signature(const char *text, const ControlBlock &cb, uint8_t *out);

// The same for a text of `length` bytes (which may hold zero bytes).
void fts_make_signature_n(const uint8_t *text, size_t length, const ControlBlock &cb,
                          uint8_t *out);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_SIGNATURE_H_
