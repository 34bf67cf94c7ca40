#include "host/engine_entry_points.h"

#include "engine/memory_ops.h"
#include "engine/operations.h"
#include "host/host_runtime.h"
#include "host/host_services.h"
#include "sigindex/sigindex.h"

namespace sigindex::host {
namespace {

// The handles the host opens take their control blocks and buffers from host
// memory, as the host expects of the functions it calls. Each handle keeps
// the table it came from, so a handle is freed into host memory also when
// the C API closes it, and a C API handle goes back to the C library when
// CFTSCLOSE closes it.
constexpr MemoryOps kHostMemory = {host_alloc, host_free};

// Whether parameter n has the kind bit. A mask of 0 (missing or undefined)
// fails every test.
bool is(int n, uint16_t kind_bit) { return (host_param_type(n) & kind_bit) != 0; }

bool is_text(int n) { return is(n, kHostCharacter); }
bool is_number(int n) { return is(n, kHostNumeric); }
bool is_logical(int n) { return is(n, kHostLogical); }

}  // namespace

// Every function below checks with one && chain: it asks for the count first
// and the kinds in ascending order, stopping at the first failure. Values are
// fetched in separate statements, so the order of the fetches is fixed too.

void CFTSCREA() {
  int16_t result = SIGINDEX_ERR_PARAMS;
  if (host_param_count() == 5 && is_text(1) && is_number(2) && is_number(3) && is_logical(4) &&
      is_number(5)) {
    const char *path = host_param_text(1);
    int16_t buffer_kb = host_param_int(2);
    int16_t size_code = host_param_int(3);
    auto fold_case = static_cast<int8_t>(static_cast<uint8_t>(host_param_logical(4) & 0xFF));
    int16_t char_mode = host_param_int(5);
    const ScopedMemoryOps host_memory(&kHostMemory);
    result = fts_create(path, buffer_kb, size_code, fold_case, char_mode);
  }
  host_return_int(result);
}

void CFTSOPEN() {
  int16_t result = SIGINDEX_ERR_PARAMS;
  if (host_param_count() == 3 && is_text(1) && is_number(2) && (is_logical(3) || is_number(3))) {
    const char *path = host_param_text(1);
    int16_t buffer_kb = host_param_int(2);
    uint8_t open_flags = is_logical(3) ? static_cast<uint8_t>(host_param_logical(3) & 0xFF)
                                       : static_cast<uint8_t>(host_param_int(3) & 0xFF);
    const ScopedMemoryOps host_memory(&kHostMemory);
    result = fts_open(path, buffer_kb, open_flags);
  }
  host_return_int(result);
}

void CFTSCLOSE() {
  int16_t result = SIGINDEX_ERR_PARAMS;
  if (host_param_count() == 1 && is_number(1)) {
    int16_t handle = host_param_int(1);
    result = fts_close(handle);
  }
  host_return_int(result);
}

void CFTSADD() {
  int32_t result = SIGINDEX_ERR_PARAMS;
  if (host_param_count() == 2 && is_number(1) && is_text(2)) {
    int16_t handle = host_param_int(1);
    const char *text = host_param_text(2);
    result = fts_add(handle, text);
  }
  host_return_long(result);
}

void CFTSREPLAC() {
  int16_t result = SIGINDEX_ERR_PARAMS;
  if (host_param_count() == 3 && is_number(1) && is_text(2) && is_number(3)) {
    int16_t handle = host_param_int(1);
    const char *text = host_param_text(2);
    int32_t entry = host_param_long(3);
    result = fts_replace(handle, text, entry);
  }
  host_return_int(result);
}

void CFTSDELETE() {
  int16_t result = SIGINDEX_ERR_PARAMS;
  if (host_param_count() == 2 && is_number(1) && is_number(2)) {
    int16_t handle = host_param_int(1);
    int32_t entry = host_param_long(2);
    result = fts_delete(handle, entry);
  }
  host_return_int(result);
}

void CFTSSET() {
  int16_t result = SIGINDEX_ERR_PARAMS;
  if (host_param_count() == 2 && is_number(1) && is_text(2)) {
    int16_t handle = host_param_int(1);
    const char *query = host_param_text(2);
    result = fts_set_query(handle, query);
  }
  host_return_int(result);
}

void CFTSNEXT() {
  int32_t result = SIGINDEX_ERR_PARAMS;
  if (host_param_count() == 1 && is_number(1)) {
    int16_t handle = host_param_int(1);
    result = fts_next_candidate(handle);
  }
  host_return_long(result);
}

void CFTSVERI() {
  int16_t result = SIGINDEX_ERR_PARAMS;
  if (host_param_count() == 4 && is_number(1) && is_text(2) && is_text(3) && is_number(4)) {
    int16_t handle = host_param_int(1);
    const char *text = host_param_text(2);
    const char *query = host_param_text(3);
    int16_t type = host_param_int(4);
    result = fts_verify(handle, text, query, type);
  }
  host_return_int(result);
}

bool register_engine_entry_points() {
  struct Entry {
    const char *name;
    HostFunction function;
  };
  static constexpr Entry kEntries[] = {
      {"CFTSCREA", CFTSCREA},     {"CFTSOPEN", CFTSOPEN},     {"CFTSCLOSE", CFTSCLOSE},
      {"CFTSADD", CFTSADD},       {"CFTSREPLAC", CFTSREPLAC}, {"CFTSDELETE", CFTSDELETE},
      {"CFTSSET", CFTSSET},       {"CFTSNEXT", CFTSNEXT},     {"CFTSVERI", CFTSVERI},
  };
  bool all = true;
  for (const Entry &entry : kEntries) {
    all = register_function(entry.name, entry.function) == RegisterStatus::kRegistered && all;
  }
  return all;
}

}  // namespace sigindex::host
