/*
 * Keeps one process-wide pointer to the allocation table in use; it starts at the malloc table and
 * is never null, because setting null selects that table again.
 */
#include "engine/memory_ops.h"

#include <cstdlib>

namespace sigindex {
namespace {

constexpr uint16_t kLargestBlock = 65520;

void *system_alloc(uint16_t size) {
  // malloc(0) may return a non-null pointer, so zero is refused explicitly.
  if (size == 0 || size > kLargestBlock) return nullptr;
  return std::malloc(size);
}

void system_free(void *block, uint16_t) { std::free(block); }

constexpr MemoryOps kSystemMemory = {system_alloc, system_free};

const MemoryOps *g_memory = &kSystemMemory;

}  // namespace

const MemoryOps &fts_system_memory_ops() { return kSystemMemory; }
const MemoryOps &fts_memory_ops() { return *g_memory; }
void fts_set_memory_ops(const MemoryOps *ops) { g_memory = ops ? ops : &kSystemMemory; }

}  // namespace sigindex
