#include "bench/compare/text_store.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sigindex::bench {

TextStore::TextStore(const std::vector<std::string> &texts) {
  size_t total = 0;
  for (const std::string &t : texts) total += t.size() + 1;
  // 32-bit offsets keep the table small enough to stay in the caches.
  if (total > UINT32_MAX) {
    std::fprintf(stderr, "sigindex-compare: the texts exceed 4 GB\n");
    std::exit(2);
  }
  constexpr size_t kHugePage = 2u << 20;
  block_bytes_ = (total + kHugePage - 1) / kHugePage * kHugePage;
  void *p = mmap(nullptr, block_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "sigindex-compare: cannot map %zu bytes for the texts\n", block_bytes_);
    std::exit(2);
  }
  // Fewer page-table misses for the random fetches of candidates; a hint
  // only, so its failure changes nothing.
  madvise(p, block_bytes_, MADV_HUGEPAGE);
  block_ = static_cast<char *>(p);
  starts_.reserve(texts.size() + 1);
  size_t at = 0;
  for (const std::string &t : texts) {
    starts_.push_back(static_cast<uint32_t>(at));
    std::memcpy(block_ + at, t.c_str(), t.size() + 1);
    at += t.size() + 1;
  }
  starts_.push_back(static_cast<uint32_t>(at));
}

TextStore::~TextStore() { munmap(block_, block_bytes_); }

}  // namespace sigindex::bench
