#include "engine/fuzzy_verify.h"

#include <algorithm>
#include <cstring>

#include "engine/char_key.h"
#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/operations.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

constexpr int kMaxBand = 2 * SIGINDEX_FUZZY_MAX_EDITS + 1;

// The banded search around diagonal `diagonal` (text position minus query
// position) with half-width w: the smallest cost of an alignment of the whole
// query to a substring that keeps within w diagonals of it, or a value above
// w when there is none. Cell x of a row is diagonal diagonal - w + x.
int banded_distance(const uint8_t *text, size_t text_len, const uint8_t *query_keys_source,
                    size_t query_len, const uint8_t *keys, std::ptrdiff_t diagonal, int w) {
  const int cap = w + 1;
  const int cells = 2 * w + 1;
  const auto n = static_cast<std::ptrdiff_t>(text_len);
  int prev[kMaxBand];
  int cur[kMaxBand];
  // Row 0: the empty prefix of the query costs nothing at any column.
  for (int x = 0; x < cells; ++x) {
    const std::ptrdiff_t j = diagonal - w + x;
    prev[x] = (j >= 0 && j <= n) ? 0 : cap;
  }
  for (size_t i = 1; i <= query_len; ++i) {
    const uint8_t qk = keys[query_keys_source[i - 1]];
    int row_min = cap;
    for (int x = 0; x < cells; ++x) {
      const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + diagonal - w + x;
      int v = cap;
      if (j >= 0 && j <= n) {
        if (j >= 1) v = prev[x] + (keys[text[j - 1]] != qk ? 1 : 0);  // match or substitute
        if (x + 1 < cells) v = std::min(v, prev[x + 1] + 1);           // the query byte deleted
        if (x >= 1) v = std::min(v, cur[x - 1] + 1);                   // a text byte inserted
        v = std::min(v, cap);
      }
      cur[x] = v;
      row_min = std::min(row_min, v);
    }
    // Costs never fall from one row to the next: a row beyond w ends it.
    if (row_min >= cap) return cap;
    std::memcpy(prev, cur, sizeof(int) * static_cast<size_t>(cells));
  }
  int best = cap;
  for (int x = 0; x < cells; ++x) best = std::min(best, prev[x]);
  return best;
}

}  // namespace

int fts_fuzzy_distance_myers(const uint8_t *text, size_t text_len, const uint8_t *query,
                             size_t query_len, int k, uint16_t fold_case, uint16_t char_mode) {
  if (k < 0) return kBeyondEdits;
  if (query_len == 0) return 0;
  const uint8_t *keys = fts_key_table(fold_case, char_mode);
  // Bit i of peq[c]: query byte i has key c.
  uint64_t peq[256] = {};
  for (size_t i = 0; i < query_len; ++i) peq[keys[query[i]]] |= uint64_t{1} << i;
  const uint64_t last = uint64_t{1} << (query_len - 1);
  // The column of differences down the table: pv (+1), mv (-1). The top row
  // is all zeros (a match may start anywhere), so nothing is shifted in.
  uint64_t pv = ~uint64_t{0};
  uint64_t mv = 0;
  auto score = static_cast<int>(query_len);
  int best = score;
  for (size_t j = 0; j < text_len && best > 0; ++j) {
    const uint64_t eq = peq[keys[text[j]]];
    const uint64_t xv = eq | mv;
    const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    uint64_t ph = mv | ~(xh | pv);
    uint64_t mh = pv & xh;
    if (ph & last) {
      ++score;
    } else if (mh & last) {
      --score;
    }
    ph <<= 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
    best = std::min(best, score);
  }
  return best <= k ? best : kBeyondEdits;
}

int fts_fuzzy_distance_anchored(const uint8_t *text, size_t text_len, const uint8_t *query,
                                size_t query_len, int k, uint16_t fold_case, uint16_t char_mode) {
  if (k < 0 || k > SIGINDEX_FUZZY_MAX_EDITS) return kBeyondEdits;
  const uint8_t *keys = fts_key_table(fold_case, char_mode);
  const auto pieces = static_cast<size_t>(k) + 1;
  int best = k + 1;  // nothing found yet
  for (size_t r = 0; r < pieces && best > 0; ++r) {
    const size_t from = r * query_len / pieces;
    const size_t to = (r + 1) * query_len / pieces;
    const size_t len = to - from;
    for (size_t t = 0; len <= text_len && t + len <= text_len && best > 0; ++t) {
      size_t i = 0;
      while (i < len && keys[text[t + i]] == keys[query[from + i]]) ++i;
      if (i < len) continue;
      // Only alignments better than the best so far matter: within best - 1
      // edits, so within best - 1 diagonals.
      const int w = best - 1;
      const int d = banded_distance(text, text_len, query, query_len, keys,
                                    static_cast<std::ptrdiff_t>(t) -
                                        static_cast<std::ptrdiff_t>(from),
                                    w);
      if (d <= w) best = d;
    }
  }
  return best <= k ? best : kBeyondEdits;
}

int fts_fuzzy_distance(const uint8_t *text, size_t text_len, const uint8_t *query,
                       size_t query_len, int k, uint16_t fold_case, uint16_t char_mode) {
  if (k < 0) return kBeyondEdits;
  if (query_len <= kMyersLimit) {
    return fts_fuzzy_distance_myers(text, text_len, query, query_len, k, fold_case, char_mode);
  }
  return fts_fuzzy_distance_anchored(text, text_len, query, query_len, k, fold_case, char_mode);
}

int16_t fts_verify_fuzzy(int16_t handle, const char *text, const char *query, int16_t k) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  if (k < 0 || k > SIGINDEX_FUZZY_MAX_EDITS) return SIGINDEX_ERR_PARAMS;
  // Null strings from a foreign caller count as empty.
  const char *t = text ? text : "";
  const char *q = query ? query : "";
  const int d = fts_fuzzy_distance(reinterpret_cast<const uint8_t *>(t), std::strlen(t),
                                   reinterpret_cast<const uint8_t *>(q), std::strlen(q), k,
                                   cb->fold_case, cb->char_mode);
  return static_cast<int16_t>(d == kBeyondEdits ? 0 : d + 1);
}

}  // namespace sigindex
