#include "engine/query_scan.h"

#include <bit>

#include "engine/byte_order.h"
#include "engine/entries.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "engine/hitmap_walk.h"
#include "engine/index_header.h"
#include "engine/operations.h"
#include "engine/signature.h"
#include "engine/signature_scan.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

int32_t ceil_div(int32_t x, int32_t y) { return x / y + (x % y != 0 ? 1 : 0); }

}  // namespace

PassPlan fts_plan_passes(int32_t n, uint16_t e, uint16_t h) {
  const int32_t bits = 8 * static_cast<int32_t>(h);
  int32_t passes = ceil_div(n, bits);
  const int32_t blocks = ceil_div(n, e);
  int32_t per_pass = ceil_div(blocks, passes);
  // A pass never covers more entries than the hit map has bits; the hit map
  // always holds at least one block.
  int32_t fit = bits / e;
  if (fit < 1) fit = 1;
  if (per_pass > fit) per_pass = fit;
  passes = ceil_div(blocks, per_pass);
  return PassPlan{passes, static_cast<uint16_t>(per_pass)};
}

uint16_t fts_fuzzy_min_bits(uint32_t bits, int16_t k) {
  const uint32_t lost = 2u * static_cast<uint32_t>(k < 0 ? 0 : k);
  return static_cast<uint16_t>(bits > lost ? bits - lost : 0);
}

int32_t fts_scan_pass(int16_t handle) {
  ControlBlock *cb = fts_handle_slot(handle).block;
  const bool shared = fts_handle_slot(handle).shared;
  fts_mem_fill(cb->hitmap, 0, cb->hitmap_size);
  cb->hit_pos = 0;
  cb->hit_end = 0;
  // Signatures appended since set-up wait in the block buffer that the scan
  // reads into: they go to the file first.
  if (cb->append_pending) {
    const int16_t rc = fts_flush_appends(handle);
    if (rc != SIGINDEX_OK) return rc;
  }
  const ScanQuery query{cb->query_sig, cb->query_words, cb->query_word_count,
                        static_cast<uint16_t>(cb->sig_size)};
  const CountQuery fuzzy{cb->query_sig, static_cast<uint16_t>(cb->sig_size), cb->query_min_bits};
  auto scan_block = [&](uint32_t n, uint32_t first_pos) {
    return cb->query_fuzzy ? fts_count_block(cb->block_buf, n, fuzzy, cb->hitmap, first_pos)
                           : fts_scan_block(cb->block_buf, n, query, cb->hitmap, first_pos);
  };
  if (cb->buffer_holds_all) {
    const auto n = static_cast<uint32_t>(cb->entry_count);
    cb->hit_end = static_cast<uint16_t>(n);
    return static_cast<int32_t>(scan_block(n, 0));
  }
  if (cb->blocks_per_pass == 0) return 0;
  const int32_t start = fts_entry_offset(*cb, cb->pass_base + 1);
  if (start == kBeyondPositions || fts_dos_seek(cb->fd, start, kSeekStart) == kDosError)
    return SIGINDEX_ERR_SEEK;
  uint32_t hits = 0;
  uint16_t blocks = 0;
  while (blocks < cb->blocks_per_pass) {
    // A ranged query reads no signature beyond its last entry.
    uint16_t want = cb->block_bytes;
    if (cb->scan_last != 0) {
      const int32_t left = cb->scan_last - cb->pass_base - cb->hit_end;
      if (left <= 0) break;
      if (left < cb->block_entries) want = static_cast<uint16_t>(left << cb->sig_shift);
    }
    const int32_t got = fts_dos_read(cb->fd, cb->block_buf, want);
    if (got == kDosError) return SIGINDEX_ERR_READ;
    if (got == 0) break;
    ++blocks;
    // A trailing partial signature is ignored.
    const auto n = static_cast<uint32_t>(got >> cb->sig_shift);
    hits += scan_block(n, cb->hit_end);
    cb->hit_end = static_cast<uint16_t>(cb->hit_end + n);
    if (got < want) break;  // the end of the file, or of the range
  }
  // A file that fits one block stays in the buffer for later queries. Not on
  // a shared handle: other processes may change the file at any time.
  if (!shared && blocks == 1 && cb->pass_base == 0 && cb->block_entries >= cb->entry_count &&
      cb->hit_end >= cb->entry_count) {
    cb->buffer_holds_all = 1;
  }
  return static_cast<int32_t>(hits);
}

}  // namespace sigindex

namespace sigindex {

namespace {

// Set-up of a query over entries first to last (last 0: to the end of the
// file, entries appended since set-up included): a containment query for
// edits < 0, else an approximate one within that many edits.
int16_t set_query(int16_t handle, const char *query, int32_t first, int32_t last,
                  int16_t edits) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  const bool shared = fts_handle_slot(handle).shared;
  int16_t r = 1;
  if (cb->append_pending) r = fts_flush_appends(handle);
  if (shared) {
    // Another process may have added entries since this handle last looked.
    const int32_t count = fts_current_count(handle);
    if (count < 0) return static_cast<int16_t>(count);
  }
  if (cb->entry_count == 0) return SIGINDEX_ERR_EMPTY;
  const bool ranged = last != 0;
  if (ranged && last > cb->entry_count) last = cb->entry_count;
  const int32_t entries = !ranged ? cb->entry_count : (first <= last ? last - first + 1 : 0);

  const PassPlan plan =
      entries > 0 ? fts_plan_passes(entries, cb->block_entries, cb->hitmap_size) : PassPlan{0, 0};
  cb->blocks_per_pass = plan.blocks_per_pass;
  cb->block_bytes = static_cast<uint16_t>(cb->sig_size * cb->block_entries);

  fts_make_signature(query ? query : "", *cb, cb->query_sig);
  cb->query_word_count = 0;
  uint32_t bits = 0;
  for (uint16_t w = 0; w < cb->sig_words; ++w) {
    const uint16_t word = get_le16(cb->query_sig + 2 * w);
    if (word != 0) cb->query_words[cb->query_word_count++] = w;
    bits += static_cast<uint32_t>(std::popcount(word));
  }
  cb->query_fuzzy = edits >= 0 ? 1 : 0;
  cb->query_min_bits = edits >= 0 ? fts_fuzzy_min_bits(bits, edits) : 0;
  cb->passes_planned = plan.passes;
  cb->passes_done = 0;
  cb->pass_base = first - 1;
  cb->scan_last = ranged ? last : 0;
  cb->hit_pos = 0;
  cb->hit_end = 0;
  cb->scan_pending = 1;
  // Signatures held in the buffer serve a scan of the whole file only.
  const bool whole = !ranged || (first == 1 && last == cb->entry_count);
  if (shared || !whole || (cb->buffer_holds_all && cb->block_entries < cb->entry_count)) {
    cb->buffer_holds_all = 0;
  }
  const int32_t start = entries > 0 ? fts_entry_offset(*cb, first) : kHeaderSize;
  if (start == kBeyondPositions || fts_dos_seek(cb->fd, start, kSeekStart) == kDosError)
    return SIGINDEX_ERR_SEEK;
  return r;
}

}  // namespace

int16_t fts_set_query(int16_t handle, const char *query) {
  return set_query(handle, query, 1, 0, -1);
}

int16_t fts_set_query_range(int16_t handle, const char *query, int32_t first, int32_t last) {
  if (fts_check_handle(handle) == nullptr) return SIGINDEX_ERR_HANDLE;
  if (first < 1 || last < first) return SIGINDEX_ERR_ENTRY;
  return set_query(handle, query, first, last, -1);
}

int16_t fts_set_query_fuzzy(int16_t handle, const char *query, int16_t k) {
  if (fts_check_handle(handle) == nullptr) return SIGINDEX_ERR_HANDLE;
  if (k < 0 || k > SIGINDEX_FUZZY_MAX_EDITS) return SIGINDEX_ERR_PARAMS;
  return set_query(handle, query, 1, 0, k);
}

int16_t fts_set_query_fuzzy_range(int16_t handle, const char *query, int32_t first, int32_t last,
                                  int16_t k) {
  if (fts_check_handle(handle) == nullptr) return SIGINDEX_ERR_HANDLE;
  if (k < 0 || k > SIGINDEX_FUZZY_MAX_EDITS) return SIGINDEX_ERR_PARAMS;
  if (first < 1 || last < first) return SIGINDEX_ERR_ENTRY;
  return set_query(handle, query, first, last, k);
}

int32_t fts_next_candidate(int16_t handle) {
  int32_t entry = 0;
  const int32_t got = fts_next_candidates(handle, &entry, 1);
  return got == 1 ? entry : got;
}

int32_t fts_next_candidates(int16_t handle, int32_t *out, int32_t capacity) {
  ControlBlock *cb = fts_check_handle(handle);
  if (cb == nullptr) return SIGINDEX_ERR_HANDLE;
  if (cb->passes_planned == 0) return 0;
  int32_t k = 0;
  for (;;) {
    if (cb->scan_pending) {
      const int32_t rc = fts_scan_pass(handle);
      if (rc < 0) return k > 0 ? k : rc;  // the next call scans the pass again
      cb->scan_pending = 0;
      ++cb->passes_done;
    }
    while (k < capacity) {
      const int32_t hit = fts_hitmap_next(cb->hitmap, cb->hit_pos, cb->hit_end);
      if (hit < 0) break;
      cb->hit_pos = static_cast<uint16_t>(hit + 1);
      out[k++] = cb->pass_base + hit + 1;
    }
    if (k == capacity) return k;
    if (cb->passes_done >= cb->passes_planned) {
      // Spent. After candidates, the next call says so; then, as one at a
      // time, a further call walks the last pass's hit map again.
      if (k > 0) return k;
      cb->hit_pos = 0;
      return 0;
    }
    cb->pass_base += cb->hit_end;
    cb->scan_pending = 1;
  }
}

}  // namespace sigindex
