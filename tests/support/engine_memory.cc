/*
 * Counts the engine's heap blocks and makes chosen allocations fail. An EngineMemory installs the
 * table of counting_alloc and counting_free; both run under g_memory_mutex, enter or remove blocks
 * in one process-wide map from address to size, and keep the totals that engine_memory_stats
 * copies out. The armed failure lives in g_faults, which starts afresh with an EngineMemory, while
 * the accounts carry on.
 */
#include "tests/support/engine_memory.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace sigindex::testing {
namespace {

struct Faults {
  int64_t fail_at = 0;  // 0: no failure armed
  bool persist = false;
  int64_t calls = 0;
  int64_t injected = 0;
};

struct Accounts {
  std::unordered_map<void *, uint16_t> sizes;
  EngineMemoryStats stats;
};

Faults g_faults;
// Handles may be opened and closed on several threads at once.
std::mutex g_memory_mutex;

Accounts &accounts() {
  static Accounts *a = new Accounts;  // kept to the end: handles may outlive any test
  return *a;
}

void *counting_alloc(uint16_t size) {
  const std::lock_guard<std::mutex> lock(g_memory_mutex);
  // Counted before the outcome is known, so a refused size or a failed malloc uses up a number
  // too.
  const int64_t n = ++g_faults.calls;
  const bool inject =
      g_faults.fail_at > 0 && (n == g_faults.fail_at || (g_faults.persist && n > g_faults.fail_at));
  if (inject) {
    ++g_faults.injected;
    return nullptr;
  }
  // Sizes from 1 to 65520 are served; a refusal here does not count as injected.
  void *block = (size == 0 || size > 65520) ? nullptr : std::malloc(size);
  if (block == nullptr) return nullptr;
  Accounts &a = accounts();
  a.sizes.emplace(block, size);
  ++a.stats.live_blocks;
  a.stats.live_bytes += size;
  ++a.stats.allocations;
  return block;
}

void counting_free(void *block, uint16_t size) {
  const std::lock_guard<std::mutex> lock(g_memory_mutex);
  Accounts &a = accounts();
  const auto it = a.sizes.find(block);
  if (it == a.sizes.end()) {
    ++a.stats.unknown_frees;
    return;  // not from this table: freeing it could corrupt the heap
  }
  if (it->second != size) ++a.stats.size_mismatches;
  --a.stats.live_blocks;
  // Falls by the recorded size, not the one passed in, so a mismatch does not skew the total.
  a.stats.live_bytes -= it->second;
  a.sizes.erase(it);
  std::free(block);
}

constexpr MemoryOps kCountingMemory = {counting_alloc, counting_free};

}  // namespace

const MemoryOps &counting_memory_ops() { return kCountingMemory; }
EngineMemoryStats engine_memory_stats() {
  const std::lock_guard<std::mutex> lock(g_memory_mutex);
  return accounts().stats;
}

EngineMemory::EngineMemory() : saved_(&fts_memory_ops()) {
  g_faults = Faults{};
  fts_set_memory_ops(&kCountingMemory);
}

EngineMemory::~EngineMemory() {
  fts_set_memory_ops(saved_);
  g_faults = Faults{};
}

void EngineMemory::fail(int64_t nth, bool persist) {
  g_faults.fail_at = nth;
  g_faults.persist = persist;
  // Numbering starts again at 1 for the new nth, while injected runs on.
  g_faults.calls = 0;
}

int64_t EngineMemory::calls() const { return g_faults.calls; }
int64_t EngineMemory::injected() const { return g_faults.injected; }

}  // namespace sigindex::testing
