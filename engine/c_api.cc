// The C API: each sigindex_* function calls the engine operation of the same
// stem. The engine reports every failure as a code and throws nothing; the
// guard here is the last line that keeps it so for a foreign caller, since no
// exception may cross into C. An exception that reached it would come from
// an allocation, so it becomes SIGINDEX_ERR_MEMORY.

#include "engine/handle_table.h"
#include "engine/operations.h"
#include "engine/sliced_signatures.h"
#include "sigindex/sigindex.h"

namespace {

// Each caller names Result, the C function's own return type, while Call is deduced from the
// lambda. The lambda runs before guarded returns, so capturing the caller's parameters by
// reference is sound. With noexcept, nothing can unwind past this frame into C.
template <typename Result, typename Call>
Result guarded(Call &&call) noexcept {
  try {
    return call();
  } catch (...) {
    return static_cast<Result>(SIGINDEX_ERR_MEMORY);
  }
}

// A set-up's result, after which a sliced copy takes the query over when it
// serves it.
int16_t after_set_up(int16_t handle, int16_t result) {
  // Called for a failed set-up too, with its code, and only once the engine has finished, since
  // result is evaluated first. The caller gets the engine's code unchanged.
  sigindex::fts_slices_after_set_up(handle, result);
  return result;
}

}  // namespace

extern "C" {

// Not run through guarded: the result is a pointer, which could not carry an error code.
const char *sigindex_result_text(int32_t code) { return sigindex::fts_result_text(code); }

int16_t sigindex_create(const char *path, int16_t buffer_kb, int16_t size_code, int8_t fold_case,
                        int16_t char_mode) {
  return guarded<int16_t>(
      [&] { return sigindex::fts_create(path, buffer_kb, size_code, fold_case, char_mode); });
}

int16_t sigindex_open(const char *path, int16_t buffer_kb, uint8_t open_flags) {
  return guarded<int16_t>([&] { return sigindex::fts_open(path, buffer_kb, open_flags); });
}

int16_t sigindex_close(int16_t handle) {
  return guarded<int16_t>([&] { return sigindex::fts_close(handle); });
}

// Returns the new entry's number or a code. On an unshared handle the number may come before the
// signature is written: with 10 entries in the file and 2 waiting, the next add returns 13.
int32_t sigindex_add(int16_t handle, const char *text) {
  return guarded<int32_t>([&] {
    // Told before the engine runs, so the notice goes out even when the add is then refused.
    sigindex::fts_slices_entries_added(handle);
    return sigindex::fts_add(handle, text);
  });
}

int16_t sigindex_replace(int16_t handle, const char *text, int32_t entry) {
  return guarded<int16_t>([&] {
    // A replace rewrites the signature of an existing entry, so the notice differs from the one
    // for an add, which only appends.
    sigindex::fts_slices_entries_changed(handle);
    return sigindex::fts_replace(handle, text, entry);
  });
}

// Deleting sets a mark in the entry's first byte, so the other entries keep their numbers. A
// second delete of the same entry gives SIGINDEX_ERR_DELETED.
int16_t sigindex_delete(int16_t handle, int32_t entry) {
  return guarded<int16_t>([&] {
    sigindex::fts_slices_entries_changed(handle);
    return sigindex::fts_delete(handle, entry);
  });
}

int16_t sigindex_set_query(int16_t handle, const char *query) {
  return guarded<int16_t>(
      [&] { return after_set_up(handle, sigindex::fts_set_query(handle, query)); });
}

int16_t sigindex_set_query_range(int16_t handle, const char *query, int32_t first, int32_t last) {
  return guarded<int16_t>([&] {
    return after_set_up(handle, sigindex::fts_set_query_range(handle, query, first, last));
  });
}

// Such a query makes the engine's scan accept entries holding at least a minimum number of the
// query's bits, not all of them.
int16_t sigindex_set_query_fuzzy(int16_t handle, const char *query, int16_t k) {
  return guarded<int16_t>(
      [&] { return after_set_up(handle, sigindex::fts_set_query_fuzzy(handle, query, k)); });
}

int16_t sigindex_set_query_fuzzy_range(int16_t handle, const char *query, int32_t first,
                                       int32_t last, int16_t k) {
  return guarded<int16_t>([&] {
    return after_set_up(handle, sigindex::fts_set_query_fuzzy_range(handle, query, first, last, k));
  });
}

int32_t sigindex_next_candidate(int16_t handle) {
  return guarded<int32_t>([&] {
    // Which side serves is asked again at each call, so the choice is never remembered here.
    return sigindex::fts_slices_serve(handle) ? sigindex::fts_slices_next(handle)
                                              : sigindex::fts_next_candidate(handle);
  });
}

int32_t sigindex_next_candidates(int16_t handle, int32_t *entries, int32_t capacity) {
  // The return type is spelled out because the several returns would otherwise have to agree in
  // type exactly.
  return guarded<int32_t>([&]() -> int32_t {
    // The handle is checked first: a bad handle with a null array reports SIGINDEX_ERR_HANDLE, not
    // SIGINDEX_ERR_PARAMS.
    if (sigindex::fts_check_handle(handle) == nullptr) return SIGINDEX_ERR_HANDLE;
    // Checked here once for both paths below. A capacity of 0 is an error, not a request for no
    // entries.
    if (entries == nullptr || capacity < 1) return SIGINDEX_ERR_PARAMS;
    return sigindex::fts_slices_serve(handle)
               ? sigindex::fts_slices_next_many(handle, entries, capacity)
               : sigindex::fts_next_candidates(handle, entries, capacity);
  });
}

int16_t sigindex_verify(int16_t handle, const char *text, const char *query, int16_t type) {
  return guarded<int16_t>([&] { return sigindex::fts_verify(handle, text, query, type); });
}

int16_t sigindex_verify_bytes(int16_t handle, const char *text, size_t length, const char *query,
                              int16_t type) {
  return guarded<int16_t>(
      [&] { return sigindex::fts_verify_bytes(handle, text, length, query, type); });
}

int32_t sigindex_verify_many(int16_t handle, int32_t count, const char *const *texts,
                             const size_t *lengths, const char *query, int16_t type,
                             uint8_t *matched) {
  // One guard covers the whole batch: after SIGINDEX_ERR_MEMORY, no single text's result in
  // matched can be relied on.
  return guarded<int32_t>([&] {
    return sigindex::fts_verify_many(handle, count, texts, lengths, query, type, matched);
  });
}

int16_t sigindex_verify_fuzzy(int16_t handle, const char *text, const char *query, int16_t k) {
  return guarded<int16_t>([&] { return sigindex::fts_verify_fuzzy(handle, text, query, k); });
}

int16_t sigindex_slices_build(int16_t handle, const char *path, const void *identity,
                              uint16_t identity_length) {
  return guarded<int16_t>([&] {
    // The identity comes in as void so that a C caller can pass any object without a cast; the
    // engine gets it as plain bytes, at most 65535 by the width of identity_length.
    return sigindex::fts_slices_build(handle, path, static_cast<const uint8_t *>(identity),
                                      identity_length);
  });
}

int16_t sigindex_slices_attach(int16_t handle, const char *path, const void *identity,
                               uint16_t identity_length) {
  return guarded<int16_t>([&] {
    return sigindex::fts_slices_attach(handle, path, static_cast<const uint8_t *>(identity),
                                       identity_length);
  });
}

int16_t sigindex_slices_attach_memory(int16_t handle, const void *bytes, size_t size,
                                      const void *identity, uint16_t identity_length) {
  return guarded<int16_t>([&] {
    return sigindex::fts_slices_attach_memory(handle, bytes, size,
                                              static_cast<const uint8_t *>(identity),
                                              identity_length);
  });
}

int16_t sigindex_slices_detach(int16_t handle) {
  return guarded<int16_t>([&] { return sigindex::fts_slices_detach(handle); });
}

int16_t sigindex_slices_used(int16_t handle) {
  return guarded<int16_t>([&] { return sigindex::fts_slices_used(handle); });
}

}  // extern "C"
