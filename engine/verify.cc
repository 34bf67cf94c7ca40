#include "engine/verify.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/char_key.h"
#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/operations.h"
#include "engine/signature_scan.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

// Whether the text's first `length` bytes have, by key, the pattern's keys;
// pattern_key(i) gives the key of the pattern's byte i.
template <typename PatternKey>
bool window_matches_by(const uint8_t *text, size_t length, const uint8_t *keys,
                       PatternKey pattern_key) {
  for (size_t i = 0; i < length; ++i) {
    if (keys[text[i]] != pattern_key(i)) return false;
  }
  return true;
}

// Against a pattern's bytes.
bool window_matches(const uint8_t *text, const uint8_t *pattern, size_t length,
                    const uint8_t *keys) {
  return window_matches_by(text, length, keys, [&](size_t i) { return keys[pattern[i]]; });
}

// Against a pattern's keys, computed once when it was prepared.
bool window_matches_keys(const uint8_t *text, const uint8_t *pattern_keys, size_t length,
                         const uint8_t *keys) {
  return window_matches_by(text, length, keys, [&](size_t i) { return pattern_keys[i]; });
}

// Queries are short: a loop beats a call for them.
inline bool same_bytes(const uint8_t *a, const uint8_t *b, size_t length) {
  if (length > 16) return std::memcmp(a, b, length) == 0;
  for (size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A test c & mask == value that every byte c of the given key passes: of
// the masks that keep all bits, all but the case bit, all but the top bit,
// and all but both, the first that serves (one, two, two or four bytes pass
// it). False when none does.
bool byte_test_for(const uint8_t *keys, uint8_t key, uint8_t &mask, uint8_t &value) {
  for (const uint8_t m : {uint8_t{0xFF}, uint8_t{0xDF}, uint8_t{0x7F}, uint8_t{0x5F}}) {
    int v = -1;
    bool serves = true;
    for (int c = 0; c < 256 && serves; ++c) {
      if (keys[c] != key) continue;
      if (v < 0) {
        v = c & m;
      } else {
        serves = (c & m) == v;
      }
    }
    if (serves && v >= 0) {
      mask = m;
      value = static_cast<uint8_t>(v);
      return true;
    }
  }
  return false;
}

// The next word of query from *at on (words are split at raw blanks and
// tabs): true with [*start, *at) the word, false when none is left.
bool next_word(const uint8_t *query, size_t query_len, size_t *at, size_t *start) {
  const auto separator = [](uint8_t c) { return c == ' ' || c == '\t'; };
  size_t i = *at;
  while (i < query_len && separator(query[i])) ++i;
  if (i == query_len) {
    *at = i;
    return false;
  }
  *start = i;
  while (i < query_len && !separator(query[i])) ++i;
  *at = i;
  return true;
}

// The pattern from the cache, or prepared into it (replacing its oldest
// entry); without a cache, prepared into scratch.
const PreparedPattern &prepare(const uint8_t *pattern, size_t length, uint16_t fold_case,
                               uint16_t char_mode, PatternCache *cache, PreparedPattern &scratch) {
  const uint16_t fold = fold_case != 0 ? 1 : 0;
  const uint16_t seven_bit = char_mode == 1 ? 1 : 0;
  PreparedPattern *slot = &scratch;
  if (cache != nullptr) {
    for (const PreparedPattern &p : cache->patterns) {
      if (p.used && p.length == length && p.fold == fold && p.seven_bit == seven_bit &&
          same_bytes(p.bytes, pattern, length)) {
        return p;
      }
    }
    slot = &cache->patterns[cache->next % kPreparedPatterns];
    cache->next = (cache->next + 1) % kPreparedPatterns;
  }
  PreparedPattern &p = *slot;
  const uint8_t *keys = fts_key_table(fold_case, char_mode);
  p.length = length;
  p.fold = fold;
  p.seven_bit = seven_bit;
  p.used = true;
  std::memcpy(p.bytes, pattern, length);
  for (size_t i = 0; i < length; ++i) p.keys[i] = keys[pattern[i]];
  // The skip table by key: the pattern's length, then for every byte but the
  // last its distance from the end (the rightmost occurrence wins).
  uint8_t skip[256];
  std::memset(skip, static_cast<int>(length), sizeof skip);
  for (size_t i = 0; i + 1 < length; ++i) skip[p.keys[i]] = static_cast<uint8_t>(length - 1 - i);
  const uint8_t last = p.keys[length - 1];
  for (int c = 0; c < 256; ++c) {
    const uint8_t k = keys[c];
    p.step[c] = static_cast<uint16_t>(skip[k] | (k == last ? 0x100 : 0));
  }
  p.by_masks = byte_test_for(keys, p.keys[0], p.first_mask, p.first_value) &&
               byte_test_for(keys, last, p.last_mask, p.last_value);
  return p;
}

#if defined(__x86_64__)
// The keys of 16 bytes at once, as fts_key_table gives them: fold a-z, then
// in 7-bit text clear the top bit and make controls and 0x7F a blank.
template <bool kFold, bool kSevenBit>
inline __m128i keys16(__m128i x) {
  if constexpr (kFold) {
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(0x61));
    const __m128i lower = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(0x19)), d);
    x = _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
  }
  if constexpr (kSevenBit) {
    x = _mm_and_si128(x, _mm_set1_epi8(0x7F));
    const __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x),
                                         _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
    x = _mm_or_si128(_mm_andnot_si128(control, x), _mm_and_si128(control, _mm_set1_epi8(0x20)));
  }
  return x;
}

// Looks at 16 alignments at a time: an alignment can match only where the
// text's key under the pattern's first byte and the one under its last byte
// both agree with the pattern, and only there is the window compared. Returns
// 1 on a match, else 0 with *next the first alignment not yet looked at (the
// loads never reach past the text's last byte).
template <bool kFold, bool kSevenBit>
int find_by_ends(const uint8_t *text, size_t text_len, const PreparedPattern &p,
                 const uint8_t *keys, size_t *next) {
  const size_t last = p.length - 1;
  const __m128i first_key = _mm_set1_epi8(static_cast<char>(p.keys[0]));
  const __m128i last_key = _mm_set1_epi8(static_cast<char>(p.keys[last]));
  size_t s = 0;
  for (; s + last + 16 <= text_len; s += 16) {
    const __m128i a =
        keys16<kFold, kSevenBit>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text + s)));
    const __m128i b = keys16<kFold, kSevenBit>(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + s + last)));
    auto ends = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, first_key), _mm_cmpeq_epi8(b, last_key))));
    while (ends != 0) {
      const auto j = static_cast<size_t>(std::countr_zero(ends));
      if (window_matches_keys(text + s + j, p.keys, p.length, keys)) return SIGINDEX_OK;
      ends &= ends - 1;
    }
  }
  *next = s;
  return 0;
}

// The same search with each end tested on the raw bytes by mask and value
// (PreparedPattern::by_masks), 16 alignments at a time, from alignment
// *next on.
int find_by_masks_sse2(const uint8_t *text, size_t text_len, const PreparedPattern &p,
                       const uint8_t *keys, size_t *next) {
  const size_t last = p.length - 1;
  const __m128i first_mask = _mm_set1_epi8(static_cast<char>(p.first_mask));
  const __m128i first_value = _mm_set1_epi8(static_cast<char>(p.first_value));
  const __m128i last_mask = _mm_set1_epi8(static_cast<char>(p.last_mask));
  const __m128i last_value = _mm_set1_epi8(static_cast<char>(p.last_value));
  const auto match_at = [&](size_t s) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + s + last));
    auto ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(a, first_mask), first_value),
                                        _mm_cmpeq_epi8(_mm_and_si128(b, last_mask), last_value))));
    for (; ends != 0; ends &= ends - 1) {
      const auto j = static_cast<size_t>(std::countr_zero(ends));
      if (window_matches_keys(text + s + j, p.keys, p.length, keys)) return true;
    }
    return false;
  };
  size_t s = *next;
  for (; s + last + 16 <= text_len; s += 16) {
    if (match_at(s)) return SIGINDEX_OK;
  }
  // The alignments left, fewer than 16: the last 16, some looked at again.
  if (s + last < text_len && text_len >= last + 16) {
    if (match_at(text_len - last - 16)) return SIGINDEX_OK;
    s = text_len - last;
  }
  *next = s;
  return 0;
}

// The ends test of find_by_masks_sse2 32 alignments at a time, its vectors
// made once for any number of texts.
struct EndsByMasks256 {
  __m256i first_mask, first_value, last_mask, last_value;

  __attribute__((target("avx2"))) explicit EndsByMasks256(const PreparedPattern &p)
      : first_mask(_mm256_set1_epi8(static_cast<char>(p.first_mask))),
        first_value(_mm256_set1_epi8(static_cast<char>(p.first_value))),
        last_mask(_mm256_set1_epi8(static_cast<char>(p.last_mask))),
        last_value(_mm256_set1_epi8(static_cast<char>(p.last_value))) {}

  // Whether p occurs in a text of at least p.length + 31 bytes: 32
  // alignments at a time, the last ones by one more test of the last 32
  // (some looked at again).
  __attribute__((target("avx2"))) bool find(const uint8_t *text, size_t text_len,
                                            const PreparedPattern &p,
                                            const uint8_t *keys) const {
    const size_t last = p.length - 1;
    size_t s = 0;
    for (bool tail_done = false;;) {
      size_t at;
      if (s + last + 32 <= text_len) {
        at = s;
        s += 32;
      } else if (!tail_done && s + last < text_len) {
        at = text_len - last - 32;
        tail_done = true;
      } else {
        return false;
      }
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + at));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + at + last));
      auto ends = static_cast<uint32_t>(_mm256_movemask_epi8(
          _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(a, first_mask), first_value),
                           _mm256_cmpeq_epi8(_mm256_and_si256(b, last_mask), last_value))));
      for (; ends != 0; ends &= ends - 1) {
        const auto j = static_cast<size_t>(std::countr_zero(ends));
        if (window_matches_keys(text + at + j, p.keys, p.length, keys)) return true;
      }
    }
  }

  // Whether p occurs in a text of any length: the 32-byte test where the
  // text is long enough for it, find_prepared where it is shorter.
  __attribute__((target("avx2"))) bool occurs(const uint8_t *text, size_t text_len,
                                              const PreparedPattern &p,
                                              const uint8_t *keys) const;
};

// A text long enough for the 32-byte test takes it, a shorter one the
// 16-byte search.
__attribute__((target("avx2"))) int find_by_masks_avx2(const uint8_t *text, size_t text_len,
                                                       const PreparedPattern &p,
                                                       const uint8_t *keys, size_t *next) {
  if (text_len < p.length + 31) return find_by_masks_sse2(text, text_len, p, keys, next);
  *next = text_len - (p.length - 1);  // every alignment looked at
  return EndsByMasks256(p).find(text, text_len, p, keys) ? SIGINDEX_OK : 0;
}

int find_by_ends_for(const uint8_t *text, size_t text_len, const PreparedPattern &p,
                     const uint8_t *keys, size_t *next) {
  if (p.by_masks) {
    static const bool avx2 = fts_scan_path_available(ScanPath::kAvx2);
    *next = 0;
    return avx2 ? find_by_masks_avx2(text, text_len, p, keys, next)
                : find_by_masks_sse2(text, text_len, p, keys, next);
  }
  if (p.fold) {
    return p.seven_bit ? find_by_ends<true, true>(text, text_len, p, keys, next)
                       : find_by_ends<true, false>(text, text_len, p, keys, next);
  }
  return p.seven_bit ? find_by_ends<false, true>(text, text_len, p, keys, next)
                     : find_by_ends<false, false>(text, text_len, p, keys, next);
}
#endif  // __x86_64__

// The search for a prepared pattern in a text at least as long; keys: the
// key table of the pattern's setting.
int find_prepared(const uint8_t *text, size_t text_len, const PreparedPattern &p,
                  const uint8_t *keys) {
  const size_t pattern_len = p.length;
  // The alignments from `start` on: where the vector pass stopped, or all.
  size_t start = 0;
#if defined(__x86_64__)
  if (find_by_ends_for(text, text_len, p, keys, &start)) return SIGINDEX_OK;
#endif
  // Horspool: the text byte under the pattern's last byte decides whether the
  // window is compared and how far the pattern moves.
  for (size_t s = start + pattern_len - 1; s < text_len;) {
    const uint16_t step = p.step[text[s]];
    if ((step >> 8) != 0 &&
        window_matches_keys(text + s + 1 - pattern_len, p.keys, pattern_len, keys)) {
      return SIGINDEX_OK;
    }
    s += step & 0xFF;
  }
  return 0;
}

#if defined(__x86_64__)
// find_prepared of each of count texts, for a pattern whose ends the masks
// test: the 32-byte test made once for all of them. Sets matched[k] when
// matched is not null; returns how many match.
__attribute__((target("avx2"))) bool EndsByMasks256::occurs(const uint8_t *text,
                                                             size_t text_len,
                                                             const PreparedPattern &p,
                                                             const uint8_t *keys) const {
  if (text_len >= p.length + 31) return find(text, text_len, p, keys);
  return text_len >= p.length && find_prepared(text, text_len, p, keys) != 0;
}

__attribute__((target("avx2"))) int32_t find_many_by_masks_avx2(
    const char *const *texts, const size_t *lengths, int32_t count, const PreparedPattern &p,
    const uint8_t *keys, uint8_t *matched) {
  const EndsByMasks256 ends(p);
  int32_t matches = 0;
  for (int32_t k = 0; k < count; ++k) {
    const auto *text = reinterpret_cast<const uint8_t *>(texts[k] != nullptr ? texts[k] : "");
    const int m = ends.occurs(text, lengths[k], p, keys) ? 1 : 0;
    if (matched != nullptr) matched[k] = static_cast<uint8_t>(m);
    matches += m;
  }
  return matches;
}

// Of the n texts whose alive[k] is set, clears those in which p (whose ends
// the masks test) does not occur; the 32-byte test made once for all.
__attribute__((target("avx2"))) void keep_texts_with_avx2(const uint8_t *const *texts,
                                                          const size_t *lengths, int32_t n,
                                                          const PreparedPattern &p,
                                                          const uint8_t *keys, uint8_t *alive) {
  const EndsByMasks256 ends(p);
  for (int32_t k = 0; k < n; ++k) {
    if (alive[k] != 0 && !ends.occurs(texts[k], lengths[k], p, keys)) alive[k] = 0;
  }
}
#endif

// fts_match_all_words of each of count texts into matched (which may be
// null): a group of texts at a time, each word prepared once for the group
// and searched for only in the texts that hold every word before it.
int32_t match_words_many(ControlBlock &cb, const char *const *texts, const size_t *lengths,
                         int32_t count, const uint8_t *query, size_t query_len,
                         uint8_t *matched) {
  const uint8_t *keys = fts_key_table(cb.fold_case, cb.char_mode);
#if defined(__x86_64__)
  static const bool avx2 = fts_scan_path_available(ScanPath::kAvx2);
#endif
  constexpr int32_t kGroup = 256;
  int32_t matches = 0;
  for (int32_t from = 0; from < count; from += kGroup) {
    const int32_t n = count - from < kGroup ? count - from : kGroup;
    const uint8_t *text[kGroup];
    uint8_t alive[kGroup];
    for (int32_t k = 0; k < n; ++k) {
      const char *t = texts[from + k];
      text[k] = reinterpret_cast<const uint8_t *>(t != nullptr ? t : "");
      alive[k] = 1;
    }
    const size_t *length = lengths + from;
    bool any_word = false;
    size_t start = 0;
    for (size_t i = 0; next_word(query, query_len, &i, &start);) {
      const uint8_t *word = query + start;
      const size_t word_len = i - start;
      any_word = true;
      if (word_len > kHorspoolLimit) {
        for (int32_t k = 0; k < n; ++k) {
          if (alive[k] != 0 && (length[k] < word_len ||
                                !fts_find_plain(text[k], length[k], word, word_len, cb.fold_case,
                                                cb.char_mode))) {
            alive[k] = 0;
          }
        }
        continue;
      }
      PreparedPattern scratch;
      const PreparedPattern &p =
          prepare(word, word_len, cb.fold_case, cb.char_mode, &cb.patterns, scratch);
#if defined(__x86_64__)
      if (p.by_masks && avx2) {
        keep_texts_with_avx2(text, length, n, p, keys, alive);
        continue;
      }
#endif
      for (int32_t k = 0; k < n; ++k) {
        if (alive[k] != 0 && (length[k] < word_len || !find_prepared(text[k], length[k], p, keys)))
          alive[k] = 0;
      }
    }
    for (int32_t k = 0; k < n; ++k) {
      const uint8_t m = any_word && alive[k] != 0 ? 1 : 0;
      if (matched != nullptr) matched[from + k] = m;
      matches += m;
    }
  }
  return matches;
}

}  // namespace

int fts_find_horspool(const uint8_t *text, size_t text_len, const uint8_t *pattern,
                      size_t pattern_len, uint16_t fold_case, uint16_t char_mode,
                      PatternCache *cache) {
  if (pattern_len == 0 || pattern_len > kHorspoolLimit || text_len < pattern_len) {
    // Outside what the byte-sized skip table serves: the plain search answers.
    return fts_find_plain(text, text_len, pattern, pattern_len, fold_case, char_mode);
  }
  PreparedPattern scratch;
  const PreparedPattern &p = prepare(pattern, pattern_len, fold_case, char_mode, cache, scratch);
  return find_prepared(text, text_len, p, fts_key_table(fold_case, char_mode));
}

int fts_find_plain(const uint8_t *text, size_t text_len, const uint8_t *pattern, size_t pattern_len,
                   uint16_t fold_case, uint16_t char_mode) {
  const uint8_t *keys = fts_key_table(fold_case, char_mode);
  for (size_t s = 0; s + pattern_len <= text_len; ++s) {
    if (window_matches(text + s, pattern, pattern_len, keys)) return SIGINDEX_OK;
  }
  return 0;
}

int fts_find(const uint8_t *text, size_t text_len, const uint8_t *pattern, size_t pattern_len,
             uint16_t fold_case, uint16_t char_mode, PatternCache *cache) {
  if (pattern_len == 0 || text_len < pattern_len) return 0;
  if (pattern_len <= kHorspoolLimit) {
    return fts_find_horspool(text, text_len, pattern, pattern_len, fold_case, char_mode, cache);
  }
  return fts_find_plain(text, text_len, pattern, pattern_len, fold_case, char_mode);
}

int fts_match_prefix(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
                     uint16_t fold_case, uint16_t char_mode) {
  // The window is the text's first min(L, Lt) bytes. It is never longer than
  // the query, so the search finds the query only when the window is the
  // query's whole length and matches it byte for byte: that is compared at
  // once.
  if (query_len == 0 || text_len < query_len) return 0;
  return window_matches(text, query, query_len, fts_key_table(fold_case, char_mode)) ? 1 : 0;
}

int fts_match_suffix(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
                     uint16_t fold_case, uint16_t char_mode) {
  // The window of the text's last L bytes matches only byte for byte.
  if (query_len == 0 || text_len < query_len) return 0;
  return window_matches(text + (text_len - query_len), query, query_len,
                        fts_key_table(fold_case, char_mode))
             ? 1
             : 0;
}

int fts_match_all_words(const uint8_t *text, size_t text_len, const uint8_t *query,
                        size_t query_len, uint16_t fold_case, uint16_t char_mode,
                        PatternCache *cache) {
  bool any = false;
  size_t start = 0;
  for (size_t i = 0; next_word(query, query_len, &i, &start);) {
    if (!fts_find(text, text_len, query + start, i - start, fold_case, char_mode, cache)) return 0;
    any = true;
  }
  return any ? 1 : 0;
}

int fts_match_substring(const uint8_t *text, size_t text_len, const uint8_t *query,
                        size_t query_len, uint16_t fold_case, uint16_t char_mode,
                        PatternCache *cache) {
  return fts_find(text, text_len, query, query_len, fold_case, char_mode, cache);
}

int fts_match(const uint8_t *text, size_t text_len, const uint8_t *query, size_t query_len,
              int16_t type, uint16_t fold_case, uint16_t char_mode, PatternCache *cache) {
  switch (type) {
    case SIGINDEX_MATCH_PREFIX:
      return fts_match_prefix(text, text_len, query, query_len, fold_case, char_mode);
    case SIGINDEX_MATCH_SUFFIX:
      return fts_match_suffix(text, text_len, query, query_len, fold_case, char_mode);
    case SIGINDEX_MATCH_ALL_WORDS:
      return fts_match_all_words(text, text_len, query, query_len, fold_case, char_mode, cache);
    case SIGINDEX_MATCH_SUBSTRING:
      return fts_match_substring(text, text_len, query, query_len, fold_case, char_mode, cache);
    default:
      return 0;
  }
}

int16_t fts_verify(int16_t handle, const char *text, const char *query, int16_t type) {
  // Null strings from a foreign caller count as empty.
  const char *t = text ? text : "";
  return fts_verify_bytes(handle, t, std::strlen(t), query, type);
}

int32_t fts_verify_many(int16_t handle, int32_t count, const char *const *texts,
                        const size_t *lengths, const char *query, int16_t type,
                        uint8_t *matched) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  if (count < 0 || (count > 0 && (texts == nullptr || lengths == nullptr)))
    return SIGINDEX_ERR_PARAMS;
  for (int32_t i = 0; i < count; ++i) {
    if (texts[i] == nullptr && lengths[i] > 0) return SIGINDEX_ERR_PARAMS;
  }
  const auto *q = reinterpret_cast<const uint8_t *>(query ? query : "");
  const size_t q_len = std::strlen(reinterpret_cast<const char *>(q));
  const auto text_of = [&](int32_t i) {
    return reinterpret_cast<const uint8_t *>(texts[i] != nullptr ? texts[i] : "");
  };
  int32_t matches = 0;
  if (type == SIGINDEX_MATCH_SUBSTRING && q_len >= 1 && q_len <= kHorspoolLimit) {
    // One pattern for every text: prepared once, and held here (no other
    // preparation can replace it while the texts are searched).
    PreparedPattern scratch;
    const PreparedPattern &p = prepare(q, q_len, cb->fold_case, cb->char_mode, &cb->patterns,
                                       scratch);
    const uint8_t *keys = fts_key_table(cb->fold_case, cb->char_mode);
#if defined(__x86_64__)
    static const bool avx2 = fts_scan_path_available(ScanPath::kAvx2);
    if (p.by_masks && avx2) return find_many_by_masks_avx2(texts, lengths, count, p, keys, matched);
#endif
    for (int32_t i = 0; i < count; ++i) {
      const int m = lengths[i] >= q_len ? find_prepared(text_of(i), lengths[i], p, keys) : 0;
      if (matched != nullptr) matched[i] = static_cast<uint8_t>(m);
      matches += m;
    }
    return matches;
  }
  if (type == SIGINDEX_MATCH_ALL_WORDS) {
    return match_words_many(*cb, texts, lengths, count, q, q_len, matched);
  }
  for (int32_t i = 0; i < count; ++i) {
    const int m = fts_match(text_of(i), lengths[i], q, q_len, type, cb->fold_case, cb->char_mode,
                            &cb->patterns);
    if (matched != nullptr) matched[i] = static_cast<uint8_t>(m);
    matches += m;
  }
  return matches;
}

int16_t fts_verify_bytes(int16_t handle, const char *text, size_t length, const char *query,
                         int16_t type) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  if (text == nullptr && length > 0) return SIGINDEX_ERR_PARAMS;
  const auto *t = reinterpret_cast<const uint8_t *>(text != nullptr ? text : "");
  const char *q = query ? query : "";
  return static_cast<int16_t>(fts_match(t, length, reinterpret_cast<const uint8_t *>(q),
                                        std::strlen(q), type, cb->fold_case, cb->char_mode,
                                        &cb->patterns));
}

}  // namespace sigindex
