// Candidate verification: does a text really match a query? Bytes are
// compared by their character key (char_key.h) under the index's settings.
// Nothing is written into either string: windows and words are searched by
// length.
#ifndef SIGINDEX_ENGINE_VERIFY_H_
#define SIGINDEX_ENGINE_VERIFY_H_

#include <cstddef>
#include <cstdint>

namespace sigindex {

// Match types.
inline constexpr int16_t kMatchPrefix = 1;
inline constexpr int16_t kMatchSuffix = 2;
inline constexpr int16_t kMatchAllWords = 3;
inline constexpr int16_t kMatchSubstring = 4;

// 1 when the pattern occurs in the text by key, else 0. An empty pattern
// never matches. Patterns of up to 255 bytes use the Horspool search, longer
// ones the plain search; both give the same answer.
int fts_find(const uint8_t *text, size_t text_len, const uint8_t *pattern, size_t pattern_len,
             uint16_t fold_case, uint16_t char_mode);
int fts_find_horspool(const uint8_t *text, size_t text_len, const uint8_t *pattern,
                      size_t pattern_len, uint16_t fold_case, uint16_t char_mode);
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
                        size_t query_len, uint16_t fold_case, uint16_t char_mode);
int fts_match_substring(const uint8_t *text, size_t text_len, const uint8_t *query,
                        size_t query_len, uint16_t fold_case, uint16_t char_mode);

// Dispatches on the type: 1 match, 0 no match or a type outside 1 to 4.
int fts_match(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
              int16_t type, uint16_t fold_case, uint16_t char_mode);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_VERIFY_H_
