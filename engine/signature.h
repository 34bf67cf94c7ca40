// The entry signature: every pair of adjacent characters of a text sets one
// bit of a sig_size-byte vector. A text holding every pair of a query holds
// every bit of the query's signature.
//
// Two bit numberings meet here. Hash bit m (the general formula) is byte m / 8
// under mask 0x80 >> (m % 8); table bit v (the pair table) is byte v / 8 under
// mask 0x01 << (v % 8). The top bit of byte 0 is the deleted mark and is never
// set: hash bit 0 is taken as hash bit 1, and the table has no value 7.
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
