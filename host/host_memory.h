// Accounting and fault injection for host_alloc and host_free.
#ifndef SIGINDEX_HOST_HOST_MEMORY_H_
#define SIGINDEX_HOST_HOST_MEMORY_H_

#include <cstdint>

namespace sigindex::host {

struct MemoryStats {
  int64_t live_blocks = 0;
  int64_t live_bytes = 0;
  int64_t allocations = 0;      // successful host_alloc calls since start
  int64_t size_mismatches = 0;  // host_free calls whose size differs from the allocation's
  int64_t unknown_frees = 0;    // host_free of a block host_alloc did not give out
};

MemoryStats memory_stats();

// What host_alloc does when it cannot serve a request.
enum class OutOfMemory {
  kAbort,       // print the host's out-of-memory message and end the program
  kReturnNull,  // return null, so that callers' -2 paths can be tested
};
void set_out_of_memory(OutOfMemory mode);

// Makes the nth host_alloc call from now fail (1 = the next one), and every
// later call too when persist is set. n = 0 turns the injection off.
void fail_allocation(int64_t n, bool persist = false);

// Calls of host_alloc since the last fail_allocation or reset; a sweep uses it
// to know how many allocations an operation makes.
int64_t allocation_calls();

// Turns injection off and restores kAbort. Live blocks are kept.
void reset_memory_faults();

}  // namespace sigindex::host

#endif  // SIGINDEX_HOST_HOST_MEMORY_H_
