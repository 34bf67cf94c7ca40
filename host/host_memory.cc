/*
 * Serves host_alloc and host_free from the C heap while recording each live block's size in one
 * process-wide state. Frees are checked against that record, and the fault settings in the same
 * state decide which allocations fail and whether a failure ends the program or returns null.
 */
#include "host/host_memory.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "host/host_services.h"

namespace sigindex::host {
namespace {

struct MemoryState {
  std::unordered_map<void *, uint16_t> sizes;
  MemoryStats stats;
  OutOfMemory mode = OutOfMemory::kAbort;
  int64_t fail_at = 0;  // 0: never
  bool persist = false;
  int64_t calls = 0;
};

MemoryState &state() {
  static MemoryState s;
  return s;
}

[[noreturn]] void out_of_memory(uint16_t size) {
  std::fprintf(stderr, "sigindex host: out of memory (%u bytes requested)\n",
               static_cast<unsigned>(size));
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

MemoryStats memory_stats() { return state().stats; }

void set_out_of_memory(OutOfMemory mode) { state().mode = mode; }

void fail_allocation(int64_t n, bool persist) {
  state().fail_at = n;
  state().persist = persist;
  // Restarting the count makes n relative to this call.
  state().calls = 0;
}

int64_t allocation_calls() { return state().calls; }

void reset_memory_faults() {
  state().fail_at = 0;
  state().persist = false;
  state().calls = 0;
  state().mode = OutOfMemory::kAbort;
}

}  // namespace sigindex::host

using sigindex::host::OutOfMemory;

void *host_alloc(uint16_t size) {
  auto &s = sigindex::host::state();
  ++s.calls;
  // The call is already counted, so with fail_at 3 the third call fails, and with persist the
  // fourth and later ones too.
  bool inject = s.fail_at > 0 && (s.calls == s.fail_at || (s.persist && s.calls > s.fail_at));
  // Size 0 and sizes above 65520 take the same failure path as an exhausted heap, so under kAbort
  // they end the program.
  void *block = (inject || size == 0 || size > 65520) ? nullptr : std::malloc(size);
  if (block == nullptr) {
    if (s.mode == OutOfMemory::kAbort) sigindex::host::out_of_memory(size);
    return nullptr;
  }
  s.sizes.emplace(block, size);
  ++s.stats.live_blocks;
  s.stats.live_bytes += size;
  ++s.stats.allocations;
  return block;
}

void host_free(void *block, uint16_t size) {
  if (block == nullptr) return;
  auto &s = sigindex::host::state();
  auto it = s.sizes.find(block);
  if (it == s.sizes.end()) {
    ++s.stats.unknown_frees;
    return;  // not ours: freeing it could corrupt the heap
  }
  if (it->second != size) ++s.stats.size_mismatches;
  --s.stats.live_blocks;
  // Subtracts the recorded size, not the caller's, so a mismatch cannot skew live_bytes.
  s.stats.live_bytes -= it->second;
  s.sizes.erase(it);
  std::free(block);
}
