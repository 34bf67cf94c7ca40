// The engine's operations, under their own names: what the C API
// (sigindex_*) and the host entry points (CFTS*) call. Arguments, results
// and codes are those of the C API's functions of the same stem, documented
// in include/sigindex/sigindex.h.
//
// These are C++ functions of the engine, never exported: libsigindex.so
// exports only the sigindex_* wrappers of engine/c_api.cc.
#ifndef SIGINDEX_ENGINE_OPERATIONS_H_
#define SIGINDEX_ENGINE_OPERATIONS_H_

#include <cstddef>
#include <cstdint>

namespace sigindex {

const char *fts_result_text(int32_t code);
int16_t fts_create(const char *path, int16_t buffer_kb, int16_t size_code, int8_t fold_case,
                   int16_t char_mode);
int16_t fts_open(const char *path, int16_t buffer_kb, uint8_t open_flags);
int16_t fts_close(int16_t handle);
int32_t fts_add(int16_t handle, const char *text);
int16_t fts_replace(int16_t handle, const char *text, int32_t entry);
int16_t fts_delete(int16_t handle, int32_t entry);
int16_t fts_set_query(int16_t handle, const char *query);
int16_t fts_set_query_range(int16_t handle, const char *query, int32_t first, int32_t last);
int16_t fts_set_query_fuzzy(int16_t handle, const char *query, int16_t k);
int16_t fts_set_query_fuzzy_range(int16_t handle, const char *query, int32_t first, int32_t last,
                                  int16_t k);
int32_t fts_next_candidate(int16_t handle);
// Up to capacity (at least 1) candidates of the row scan into out, as that
// many fts_next_candidate calls: how many, 0 when none is left, or a
// failure's code when it came before any candidate.
int32_t fts_next_candidates(int16_t handle, int32_t *out, int32_t capacity);
int16_t fts_verify(int16_t handle, const char *text, const char *query, int16_t type);
// fts_verify of length bytes of text (a zero byte among them is a byte
// like any other).
int16_t fts_verify_bytes(int16_t handle, const char *text, size_t length, const char *query,
                         int16_t type);
// fts_verify_bytes of count texts at once, into matched[i] (1 or 0) when
// matched is not null: how many match.
int32_t fts_verify_many(int16_t handle, int32_t count, const char *const *texts,
                        const size_t *lengths, const char *query, int16_t type,
                        uint8_t *matched);
int16_t fts_verify_fuzzy(int16_t handle, const char *text, const char *query, int16_t k);

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_OPERATIONS_H_
