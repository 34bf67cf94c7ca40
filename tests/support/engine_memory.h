// The engine's memory for tests: a table of memory operations
// (engine/memory_ops.h) that counts what is live, checks the size of every
// free against its allocation, and fails the nth allocation or every one
// from the nth. While an EngineMemory lives, create and open allocate from
// this table; the table in use before is restored on destruction. The
// accounting is the process's: blocks allocated under one EngineMemory and
// freed under another (or after it) are counted and checked all the same.
#ifndef SIGINDEX_TESTS_SUPPORT_ENGINE_MEMORY_H_
#define SIGINDEX_TESTS_SUPPORT_ENGINE_MEMORY_H_

#include <cstdint>

#include "engine/memory_ops.h"

namespace sigindex::testing {

struct EngineMemoryStats {
  int64_t live_blocks = 0;
  int64_t live_bytes = 0;
  int64_t allocations = 0;      // allocations served since the process began
  int64_t size_mismatches = 0;  // frees whose size differs from the allocation's
  int64_t unknown_frees = 0;    // frees of a block this table did not give out
};

// The counting table itself, for code that installs it without the class.
const MemoryOps &counting_memory_ops();
EngineMemoryStats engine_memory_stats();

class EngineMemory {
 public:
  EngineMemory();
  ~EngineMemory();
  EngineMemory(const EngineMemory &) = delete;
  EngineMemory &operator=(const EngineMemory &) = delete;

  // The nth allocation from now (1 = the next) gives null; with persist
  // every later one does too. nth 0 stops the injection.
  void fail(int64_t nth, bool persist = false);
  void clear() { fail(0); }

  // Allocation calls (served or failed) since construction or the last fail.
  int64_t calls() const;
  // Allocations that gave null because of fail.
  int64_t injected() const;
  EngineMemoryStats stats() const { return engine_memory_stats(); }

 private:
  const MemoryOps *saved_;
};

}  // namespace sigindex::testing

#endif  // SIGINDEX_TESTS_SUPPORT_ENGINE_MEMORY_H_
