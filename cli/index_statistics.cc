/*
 * Reads the signatures of an index file directly and derives from their bit counts how full they
 * are and what share would match a query by chance. The header given supplies the signature size
 * and entry count, and the file's length tells how many whole entries are there. A single pass
 * fills a histogram of live entries, from which the totals and estimates follow. The header's
 * sig_size must not be zero, since the body is divided by it.
 */
#include "cli/index_statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "cli/file_access.h"

namespace sigindex::cli {

IndexStatistics index_statistics(const std::string &path, const IndexHeaderValues &header) {
  IndexStatistics s;
  s.header = header;
  InputFile file(path);
  s.file_size = file.size();
  const auto sig = static_cast<uint64_t>(header.sig_size);
  // The test keeps the unsigned subtraction from wrapping on a file shorter than the header. A
  // 1000-byte file with 16-byte signatures has a body of 488: 30 entries and a tail of 8.
  const uint64_t body = s.file_size > kIndexHeaderBytes ? s.file_size - kIndexHeaderBytes : 0;
  s.entries_in_file = body / sig;
  s.tail_bytes = body % sig;
  // A negative count is taken as 0; converted directly, it would exceed the entries in the file
  // and have them all scanned.
  s.scanned = std::min<uint64_t>(
      s.entries_in_file, header.entry_count < 0 ? 0 : static_cast<uint64_t>(header.entry_count));
  s.usable_bits = 8 * sig - 1;

  // Live entries by the number of bits they have set; the estimates are
  // taken from these counts, one power per count rather than per entry.
  std::vector<uint64_t> entries_with_bits(static_cast<size_t>(8 * sig + 1), 0);
  std::vector<unsigned char> block(static_cast<size_t>(sig * 4096));
  for (uint64_t done = 0; done < s.scanned;) {
    const uint64_t n = std::min<uint64_t>(4096, s.scanned - done);
    file.read_at(kIndexHeaderBytes + done * sig, block.data(), static_cast<size_t>(n * sig));
    for (uint64_t e = 0; e < n; ++e) {
      const unsigned char *p = &block[static_cast<size_t>(e * sig)];
      // The top bit of the first byte marks a deleted entry, so a live one has at most usable_bits
      // set and its density cannot exceed 1.
      if ((p[0] & 0x80) != 0) {
        ++s.deleted;
        continue;
      }
      // Signature sizes are powers of two from 16 bytes: whole 64-bit words.
      uint64_t k = 0;
      for (uint64_t i = 0; i + 8 <= sig; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        k += static_cast<uint64_t>(std::popcount(word));
      }
      for (uint64_t i = sig / 8 * 8; i < sig; ++i)
        k += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(p[i])));
      ++entries_with_bits[static_cast<size_t>(k)];
    }
    done += n;
  }
  std::vector<double> sums(kEstimateQueryLengths.size(), 0.0);
  uint64_t total_bits = 0;
  for (size_t k = 0; k < entries_with_bits.size(); ++k) {
    const uint64_t count = entries_with_bits[k];
    if (count == 0) continue;
    total_bits += k * count;
    const double density = static_cast<double>(k) / static_cast<double>(s.usable_bits);
    for (size_t i = 0; i < kEstimateQueryLengths.size(); ++i) {
      sums[i] += static_cast<double>(count) * std::pow(density, kEstimateQueryLengths[i] - 1);
    }
  }
  s.live = s.scanned - s.deleted;
  s.false_candidate_share.assign(kEstimateQueryLengths.size(), 0.0);
  if (s.live > 0) {
    s.bits_set_share =
        static_cast<double>(total_bits) / static_cast<double>(s.live * s.usable_bits);
    for (size_t i = 0; i < sums.size(); ++i)
      s.false_candidate_share[i] = sums[i] / static_cast<double>(s.live);
  }
  return s;
}

}  // namespace sigindex::cli
