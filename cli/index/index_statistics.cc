/*
 * Measures how full the signatures of an examined index are and estimates how often an entry would
 * match a query by chance. One pass reads the signatures block by block, counts the deleted ones
 * and sorts the live ones into a histogram by bits set; the shares are then computed from the
 * histogram alone. The pass takes its limit from s.scanned, so that field must be set before it
 * runs, and the live count is known only after it.
 */
#include "cli/index/index_statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace sigindex::cli {
namespace {

// The bits set in a signature of sig bytes.
uint64_t bits_set(const uint8_t *p, uint64_t sig) {
  // Signature sizes are powers of two from 16 bytes: whole 64-bit words.
  uint64_t k = 0;
  for (uint64_t i = 0; i + 8 <= sig; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    k += static_cast<uint64_t>(std::popcount(word));
  }
  for (uint64_t i = sig / 8 * 8; i < sig; ++i)
    k += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(p[i])));
  return k;
}

// Live entries by the number of bits they have set (the estimates are taken
// from these counts, one power per count rather than per entry); counts the
// deleted ones into s.
std::vector<uint64_t> live_entries_by_bits(const ExaminedIndex &index, IndexStatistics &s) {
  const auto sig = static_cast<uint64_t>(index.facts().sig_size);
  // One slot for each count from 0 to 8 x sig, 129 slots for 16 bytes, so even a signature with
  // every bit set has its own.
  std::vector<uint64_t> entries_with_bits(static_cast<size_t>(8 * sig + 1), 0);
  std::vector<uint8_t> block(static_cast<size_t>(sig * kSignaturesPerRead));
  for (uint64_t done = 0; done < s.scanned;) {
    const auto n = static_cast<int32_t>(std::min<uint64_t>(kSignaturesPerRead, s.scanned - done));
    // Entries are numbered from 1 here, while done counts from 0.
    index.read_signatures(static_cast<int32_t>(done + 1), n, block.data());
    for (int32_t e = 0; e < n; ++e) {
      const uint8_t *p = &block[static_cast<size_t>(static_cast<uint64_t>(e) * sig)];
      if (fts_signature_deleted(p)) {
        ++s.deleted;
        continue;
      }
      ++entries_with_bits[static_cast<size_t>(bits_set(p, sig))];
    }
    done += static_cast<uint64_t>(n);
  }
  return entries_with_bits;
}

}  // namespace

IndexStatistics index_statistics(const ExaminedIndex &index) {
  const IndexFacts &h = index.facts();
  IndexStatistics s;
  s.file_size = static_cast<uint64_t>(h.file_length);
  s.entries_in_file = static_cast<uint64_t>(h.whole_entries);
  s.tail_bytes = static_cast<uint64_t>(h.tail_bytes);
  s.scanned = std::min<uint64_t>(s.entries_in_file, static_cast<uint64_t>(h.entry_count));
  s.usable_bits = static_cast<uint64_t>(fts_usable_signature_bits(h.sig_size));

  const std::vector<uint64_t> entries_with_bits = live_entries_by_bits(index, s);
  std::vector<double> sums(kEstimateQueryLengths.size(), 0.0);
  uint64_t total_bits = 0;
  for (size_t k = 0; k < entries_with_bits.size(); ++k) {
    const uint64_t count = entries_with_bits[k];
    if (count == 0) continue;
    total_bits += k * count;
    const double density = static_cast<double>(k) / static_cast<double>(s.usable_bits);
    for (size_t i = 0; i < kEstimateQueryLengths.size(); ++i) {
      // For k = 32 of 127 usable bits and a query of 3 characters, each entry adds (32 / 127)^2,
      // about 0.063.
      sums[i] += static_cast<double>(count) * std::pow(density, kEstimateQueryLengths[i] - 1);
    }
  }
  s.live = s.scanned - s.deleted;
  s.false_candidate_share.assign(kEstimateQueryLengths.size(), 0.0);
  // With no live entry the shares stay 0, which avoids dividing by zero.
  if (s.live > 0) {
    s.bits_set_share =
        static_cast<double>(total_bits) / static_cast<double>(s.live * s.usable_bits);
    for (size_t i = 0; i < sums.size(); ++i)
      s.false_candidate_share[i] = sums[i] / static_cast<double>(s.live);
  }
  return s;
}

}  // namespace sigindex::cli
