// Candidate verification: does a text really match a query? Bytes are
// compared by their character key (char_key.h) under the index's settings.
// Nothing is written into either string: windows and words are searched by
// length.
#ifndef SIGINDEX_ENGINE_VERIFY_H_
#define SIGINDEX_ENGINE_VERIFY_H_

#include <cstddef>
#include <cstdint>

namespace sigindex {

// A pattern made ready for the Horspool search under one setting.
//
// step[c], indexed by the raw text byte c, is the skip-table entry of c's key
// (1 to 255) in its low byte, and 1 in its high byte when c's key is the key
// of the pattern's last byte: one lookup per alignment gives both the test
// and the shift of the search, exactly as the key, the comparison with the
// last key and the skip-table entry would.
inline constexpr size_t kHorspoolLimit = 255;
struct PreparedPattern {
  size_t length;
  uint16_t fold;       // 0 or 1
  uint16_t seven_bit;  // 0 or 1
  bool used;
  // Where a text byte c can have the key of the pattern's first (last) byte
  // only if c & first_mask == first_value (last_...): a test of raw bytes
  // that lets through every byte of that key and few others. by_masks is
  // false when no such test is narrow enough (the blank's key, which every
  // control character has).
  bool by_masks;
  uint8_t first_mask, first_value, last_mask, last_value;
  uint8_t bytes[kHorspoolLimit];  // the pattern as given: what a search is matched by
  uint8_t keys[kHorspoolLimit];   // the key of each pattern byte
  uint16_t step[256];
};

// Candidates are verified against the same query one after another, so the
// last few patterns are kept, and a search with one of them builds nothing.
// Each handle's control block holds one (see fts_verify); zero-filled, it is
// empty. A search given no cache prepares its pattern on the stack.
inline constexpr size_t kPreparedPatterns = 8;  // more than the words of a typical query
struct PatternCache {
  PreparedPattern patterns[kPreparedPatterns];
  size_t next;  // the entry the next new pattern replaces
};

// 1 when the pattern occurs in the text by key, else 0. An empty pattern
// never matches. Patterns of up to 255 bytes use the Horspool search, longer
// ones the plain search; both give the same answer.
int fts_find(const uint8_t *text, size_t text_len, const uint8_t *pattern, size_t pattern_len,
             uint16_t fold_case, uint16_t char_mode, PatternCache *cache = nullptr);
int fts_find_horspool(const uint8_t *text, size_t text_len, const uint8_t *pattern,
                      size_t pattern_len, uint16_t fold_case, uint16_t char_mode,
                      PatternCache *cache = nullptr);
int fts_find_plain(const uint8_t *text, size_t text_len, const uint8_t *pattern,
                   size_t pattern_len, uint16_t fold_case, uint16_t char_mode);

// The four match types: 1 or 0.
int fts_match_prefix(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
                     uint16_t fold_case, uint16_t char_mode);
int fts_match_suffix(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
                     uint16_t fold_case, uint16_t char_mode);
// Words are split at raw blanks and tabs, before any folding; every word must
// occur somewhere in the text. A query without words never matches.
int fts_match_all_words(const uint8_t *text, size_t text_len, const uint8_t *query,
                        size_t query_len, uint16_t fold_case, uint16_t char_mode,
                        PatternCache *cache = nullptr);
int fts_match_substring(const uint8_t *text, size_t text_len, const uint8_t *query,
                        size_t query_len, uint16_t fold_case, uint16_t char_mode,
                        PatternCache *cache = nullptr);

// Dispatches on the type: 1 match, 0 no match or a type outside 1 to 4.
int fts_match(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
              int16_t type, uint16_t fold_case, uint16_t char_mode,
              PatternCache *cache = nullptr);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_VERIFY_H_
