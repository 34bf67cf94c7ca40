// Straightforward reference versions of the engine's fast paths, written as
// written plainly, one step at a time, for the differential tests.
#ifndef SIGINDEX_TESTS_FASTPATH_REFERENCE_KERNELS_H_
#define SIGINDEX_TESTS_FASTPATH_REFERENCE_KERNELS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/pair_table.h"

namespace sigindex::reference {

// The word-by-word containment test of one block.
inline uint32_t scan_block(const uint8_t *block, uint32_t count, const uint8_t *query_sig,
                           const uint16_t *words, uint16_t word_count, uint16_t sig_size,
                           uint8_t *hitmap, uint32_t first_pos) {
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *entry = block + static_cast<size_t>(i) * sig_size;
    if (entry[0] & 0x80) continue;
    bool holds = true;
    for (uint16_t k = 0; k < word_count; ++k) {
      const uint16_t w = words[k];
      const uint16_t q = static_cast<uint16_t>(query_sig[2 * w] | query_sig[2 * w + 1] << 8);
      const uint16_t e = static_cast<uint16_t>(entry[2 * w] | entry[2 * w + 1] << 8);
      if ((e & q) != q) {
        holds = false;
        break;
      }
    }
    if (!holds) continue;
    const uint32_t pos = first_pos + i;
    hitmap[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
    ++hits;
  }
  return hits;
}

// The threshold test of one block: a live entry is a hit when it holds at
// least min_bits of the query's bits, counted one bit at a time (the
// query's deleted mark is not one of them).
inline uint32_t count_block(const uint8_t *block, uint32_t count, const uint8_t *query_sig,
                            uint16_t sig_size, uint32_t min_bits, uint8_t *hitmap,
                            uint32_t first_pos) {
  uint32_t hits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *entry = block + static_cast<size_t>(i) * sig_size;
    if (entry[0] & 0x80) continue;
    uint32_t held = 0;
    for (uint32_t bit = 1; bit < 8u * sig_size; ++bit) {
      const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
      if ((query_sig[bit / 8] & m) && (entry[bit / 8] & m)) ++held;
    }
    if (held < min_bits) continue;
    const uint32_t pos = first_pos + i;
    hitmap[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
    ++hits;
  }
  return hits;
}

// The first set position from `from` up to end - 1, or -1: one bit at a time.
inline int32_t hitmap_next(const uint8_t *hitmap, uint32_t from, uint32_t end) {
  for (uint32_t p = from; p < end; ++p) {
    if (hitmap[p / 8] & (1u << (p % 8))) return static_cast<int32_t>(p);
  }
  return -1;
}

// The character key: fold a-z when fold_case is nonzero, then in 7-bit mode
// clear the top bit and turn controls and 0x7F into a blank.
inline uint8_t key(uint8_t c, uint16_t fold_case, uint16_t char_mode) {
  if (fold_case != 0 && c >= 0x61 && c <= 0x7A) c = static_cast<uint8_t>(c - 0x20);
  if (char_mode == 1) {
    c &= 0x7F;
    if (c < 0x20 || c == 0x7F) c = 0x20;
  }
  return c;
}

// Does the pattern occur in the text, comparing keys? Every start is tried.
inline bool find(const std::string &text, const std::string &pattern, uint16_t fold,
                 uint16_t mode) {
  if (pattern.empty() || text.size() < pattern.size()) return false;
  for (size_t s = 0; s + pattern.size() <= text.size(); ++s) {
    size_t i = 0;
    while (i < pattern.size() && key(static_cast<uint8_t>(text[s + i]), fold, mode) ==
                                     key(static_cast<uint8_t>(pattern[i]), fold, mode)) {
      ++i;
    }
    if (i == pattern.size()) return true;
  }
  return false;
}

// The four match types (1 prefix, 2 suffix, 3 all words, 4 substring).
inline int match(const std::string &text, const std::string &query, int16_t type, uint16_t fold,
                 uint16_t mode) {
  switch (type) {
    case 1:
      return find(text.substr(0, std::min(text.size(), query.size())), query, fold, mode);
    case 2:
      return text.size() >= query.size() &&
             find(text.substr(text.size() - query.size()), query, fold, mode);
    case 3: {
      bool any = false;
      size_t i = 0;
      while (i < query.size()) {
        while (i < query.size() && (query[i] == ' ' || query[i] == '\t')) ++i;
        if (i == query.size()) break;
        const size_t start = i;
        while (i < query.size() && query[i] != ' ' && query[i] != '\t') ++i;
        if (!find(text, query.substr(start, i - start), fold, mode)) return 0;
        any = true;
      }
      return any;
    }
    case 4:
      return find(text, query, fold, mode);
    default:
      return 0;
  }
}

// The fewest edits that turn the query into some substring of the text, by
// key: the whole table of distances, a column per text byte, where row 0 is
// all zeros (a substring may start anywhere) and the answer is the least
// value of the last row (a substring may end anywhere).
inline int fuzzy_distance(const std::string &text, const std::string &query, uint16_t fold,
                          uint16_t mode) {
  const size_t m = query.size();
  std::vector<int> col(m + 1);
  for (size_t i = 0; i <= m; ++i) col[i] = static_cast<int>(i);
  int best = col[m];
  for (char tc : text) {
    std::vector<int> next(m + 1);
    next[0] = 0;
    for (size_t i = 1; i <= m; ++i) {
      const bool same = key(static_cast<uint8_t>(tc), fold, mode) ==
                        key(static_cast<uint8_t>(query[i - 1]), fold, mode);
      next[i] = std::min({col[i - 1] + (same ? 0 : 1), col[i] + 1, next[i - 1] + 1});
    }
    col = next;
    best = std::min(best, col[m]);
  }
  return best;
}

// The signature of a text of `length` bytes, pair by pair.
inline std::vector<uint8_t> signature(const uint8_t *text, size_t length, uint32_t sig_size,
                                      uint16_t fold, uint16_t mode, uint16_t pair_table) {
  std::vector<uint8_t> out(sig_size, 0);
  if (length < 2) return out;
  uint8_t prev = key(text[0], fold, mode);
  for (size_t i = 1; i < length; ++i) {
    const uint8_t cur = key(text[i], fold, mode);
    if (prev != 0x20 && cur != 0x20) {
      const bool letters = prev >= 'A' && prev <= 'Z' && cur >= 'A' && cur <= 'Z';
      if (pair_table != 0 && sig_size == 32 && letters) {
        const uint8_t v = pair_bit_table[prev - 'A'][cur - 'A'];
        out[v / 8] |= static_cast<uint8_t>(0x01 << (v % 8));
      } else {
        uint32_t m = (78u * cur + prev) % (8 * sig_size - 1);
        if (m == 0) m = 1;
        out[m / 8] |= static_cast<uint8_t>(0x80 >> (m % 8));
      }
    }
    prev = cur;
  }
  return out;
}

}  // namespace sigindex::reference

#endif  // SIGINDEX_TESTS_FASTPATH_REFERENCE_KERNELS_H_
