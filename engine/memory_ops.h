// The engine's memory: every control block and buffer comes from one table
// of operations, MemoryOps, in the way the file layer reaches the system
// through FileOps. The default table is the C library's; the host entry
// points put host memory in its place for the handles they open, and tests
// put in a table that counts and fails allocations.
//
// A table never ends the process and never throws: alloc returns null when
// it cannot serve a request, and the engine turns that into -2. Each handle
// records the table its control block came from, and its buffers and block
// go back to that table with the sizes they were allocated with, whichever
// API closes it.
#ifndef SIGINDEX_ENGINE_MEMORY_OPS_H_
#define SIGINDEX_ENGINE_MEMORY_OPS_H_

#include <cstdint>

namespace sigindex {

struct MemoryOps {
  void *(*alloc)(uint16_t size);           // at least size bytes (1 to 65520), or null
  void (*free)(void *block, uint16_t size);  // size: the one the block was allocated with
};

// malloc and free. A request of 0 or above 65520 bytes gives null.
const MemoryOps &fts_system_memory_ops();
// The table create and open allocate new handles from. fts_set_memory_ops
// keeps the pointer, not a copy: the table must live as long as any handle
// allocated from it (a constant at namespace scope does); null puts the
// system table back. Like create and open themselves, it must not be
// changed while another call runs.
const MemoryOps &fts_memory_ops();
void fts_set_memory_ops(const MemoryOps *ops);

// Puts ops in use for the lifetime of the object and then restores the
// table that was in use before.
class ScopedMemoryOps {
 public:
  explicit ScopedMemoryOps(const MemoryOps *ops) : saved_(&fts_memory_ops()) {
    fts_set_memory_ops(ops);
  }
  ~ScopedMemoryOps() { fts_set_memory_ops(saved_); }
  ScopedMemoryOps(const ScopedMemoryOps &) = delete;
  ScopedMemoryOps &operator=(const ScopedMemoryOps &) = delete;

 private:
  const MemoryOps *saved_;
};

}  // namespace sigindex

#endif  // SIGINDEX_ENGINE_MEMORY_OPS_H_
