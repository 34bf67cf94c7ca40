#include "engine/verify.h"

#include <cstring>

#include "engine/char_key.h"
#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

constexpr size_t kHorspoolLimit = 255;

// The skip table of the Horspool search: one per program, rebuilt by each
// search, entries 1 to 255.
uint8_t g_skip[256];

bool window_matches(const uint8_t *text, const uint8_t *pattern, size_t length,
                    const uint8_t *keys) {
  for (size_t i = 0; i < length; ++i) {
    if (keys[text[i]] != keys[pattern[i]]) return false;
  }
  return true;
}

}  // namespace

int fts_find_horspool(const uint8_t *text, size_t text_len, const uint8_t *pattern,
                      size_t pattern_len, uint16_t fold_case, uint16_t char_mode) {
  const uint8_t *keys = fts_key_table(fold_case, char_mode);
  const auto lp = static_cast<uint8_t>(pattern_len);
  std::memset(g_skip, lp, sizeof g_skip);
  for (size_t i = 0; i + 1 < pattern_len; ++i) {
    g_skip[keys[pattern[i]]] = static_cast<uint8_t>(pattern_len - 1 - i);
  }
  const uint8_t last = keys[pattern[pattern_len - 1]];
  for (size_t s = pattern_len - 1; s < text_len; s += g_skip[keys[text[s]]]) {
    const uint8_t h = keys[text[s]];
    if (h == last && window_matches(text + s + 1 - pattern_len, pattern, pattern_len, keys)) {
      return 1;
    }
  }
  return 0;
}

int fts_find_plain(const uint8_t *text, size_t text_len, const uint8_t *pattern,
                   size_t pattern_len, uint16_t fold_case, uint16_t char_mode) {
  const uint8_t *keys = fts_key_table(fold_case, char_mode);
  for (size_t s = 0; s + pattern_len <= text_len; ++s) {
    if (window_matches(text + s, pattern, pattern_len, keys)) return 1;
  }
  return 0;
}

int fts_find(const uint8_t *text, size_t text_len, const uint8_t *pattern, size_t pattern_len,
             uint16_t fold_case, uint16_t char_mode) {
  if (pattern_len == 0 || text_len < pattern_len) return 0;
  if (pattern_len <= kHorspoolLimit) {
    return fts_find_horspool(text, text_len, pattern, pattern_len, fold_case, char_mode);
  }
  return fts_find_plain(text, text_len, pattern, pattern_len, fold_case, char_mode);
}

int fts_match_prefix(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
                     uint16_t fold_case, uint16_t char_mode) {
  // The window is never longer than the query, so it matches only when it is
  // the query's whole length.
  const size_t window = text_len < query_len ? text_len : query_len;
  return fts_find(text, window, query, query_len, fold_case, char_mode);
}

int fts_match_suffix(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
                     uint16_t fold_case, uint16_t char_mode) {
  if (text_len < query_len) return 0;
  return fts_find(text + (text_len - query_len), query_len, query, query_len, fold_case,
                  char_mode);
}

int fts_match_all_words(const uint8_t *text, size_t text_len, const uint8_t *query,
                        size_t query_len, uint16_t fold_case, uint16_t char_mode) {
  auto separator = [](uint8_t c) { return c == ' ' || c == '\t'; };
  bool any = false;
  size_t i = 0;
  while (i < query_len) {
    while (i < query_len && separator(query[i])) ++i;
    if (i == query_len) break;
    const size_t start = i;
    while (i < query_len && !separator(query[i])) ++i;
    if (!fts_find(text, text_len, query + start, i - start, fold_case, char_mode)) return 0;
    any = true;
  }
  return any ? 1 : 0;
}

int fts_match_substring(const uint8_t *text, size_t text_len, const uint8_t *query,
                        size_t query_len, uint16_t fold_case, uint16_t char_mode) {
  return fts_find(text, text_len, query, query_len, fold_case, char_mode);
}

int fts_match(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
              int16_t type, uint16_t fold_case, uint16_t char_mode) {
  switch (type) {
    case kMatchPrefix: return fts_match_prefix(text, text_len, query, query_len, fold_case, char_mode);
    case kMatchSuffix: return fts_match_suffix(text, text_len, query, query_len, fold_case, char_mode);
    case kMatchAllWords:
      return fts_match_all_words(text, text_len, query, query_len, fold_case, char_mode);
    case kMatchSubstring:
      return fts_match_substring(text, text_len, query, query_len, fold_case, char_mode);
    default: return 0;
  }
}

}  // namespace sigindex

extern "C" int16_t fts_verify(int16_t handle, const char *text, const char *query, int16_t type) {
  using namespace sigindex;
  const ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return -18;
  // Null strings from a foreign caller count as empty.
  const char *t = text ? text : "";
  const char *q = query ? query : "";
  return static_cast<int16_t>(fts_match(reinterpret_cast<const uint8_t *>(t), std::strlen(t),
                                        reinterpret_cast<const uint8_t *>(q), std::strlen(q), type,
                                        cb->fold_case, cb->char_mode));
}
