// Approximate verification: the fewest edits (single bytes inserted, deleted
// or substituted) that turn a query into some substring of a text, bytes
// compared by their character key (char_key.h). Nothing is allocated: the
// state of every search lives on the stack.
#ifndef SIGINDEX_ENGINE_FUZZY_VERIFY_H_
#define SIGINDEX_ENGINE_FUZZY_VERIFY_H_

#include <cstddef>
#include <cstdint>

namespace sigindex {

// What the searches give when no substring is within k edits.
inline constexpr int kBeyondEdits = -1;

// The smallest edit distance d of the query to a substring of the text (the
// empty substring included, so d <= query_len) when d <= k, else
// kBeyondEdits; k below 0 gives kBeyondEdits. Queries of up to 64 bytes take
// fts_fuzzy_distance_myers, longer ones fts_fuzzy_distance_anchored.
int fts_fuzzy_distance(const uint8_t *text, size_t text_len, const uint8_t *query,
                       size_t query_len, int k, uint16_t fold_case, uint16_t char_mode);

// Myers' bit-parallel search: one 64-bit column of the distance table per
// text byte. Requires query_len <= 64.
inline constexpr size_t kMyersLimit = 64;
int fts_fuzzy_distance_myers(const uint8_t *text, size_t text_len, const uint8_t *query,
                             size_t query_len, int k, uint16_t fold_case, uint16_t char_mode);

// For a query longer than k: cut into k + 1 pieces, one of which every
// alignment within k edits matches exactly (an edit touches at most one
// piece); each exact occurrence of a piece fixes a diagonal, and the
// alignments within k edits through it stay within k diagonals of it, so a
// band of 2k + 1 cells per query byte is searched around it. The band
// narrows as better matches are found. Memory: two rows of at most 17
// cells, whatever the lengths. Requires query_len > k (and k <= 8).
int fts_fuzzy_distance_anchored(const uint8_t *text, size_t text_len, const uint8_t *query,
                                size_t query_len, int k, uint16_t fold_case, uint16_t char_mode);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_FUZZY_VERIFY_H_
