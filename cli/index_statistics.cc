#include "cli/index_statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "cli/file_access.h"

namespace sigindex::cli {

IndexStatistics index_statistics(const std::string &path, const IndexHeaderValues &header) {
  IndexStatistics s;
  s.header = header;
  InputFile file(path);
  s.file_size = file.size();
  const auto sig = static_cast<uint64_t>(header.sig_size);
  const uint64_t body = s.file_size > kIndexHeaderBytes ? s.file_size - kIndexHeaderBytes : 0;
  s.entries_in_file = body / sig;
  s.tail_bytes = body % sig;
  s.scanned = std::min<uint64_t>(
      s.entries_in_file, header.entry_count < 0 ? 0 : static_cast<uint64_t>(header.entry_count));
  s.usable_bits = 8 * sig - 1;

  std::vector<double> sums(kEstimateQueryLengths.size(), 0.0);
  uint64_t total_bits = 0;
  std::vector<unsigned char> block(static_cast<size_t>(sig * 4096));
  for (uint64_t done = 0; done < s.scanned;) {
    const uint64_t n = std::min<uint64_t>(4096, s.scanned - done);
    file.read_at(kIndexHeaderBytes + done * sig, block.data(), static_cast<size_t>(n * sig));
    for (uint64_t e = 0; e < n; ++e) {
      const unsigned char *p = &block[static_cast<size_t>(e * sig)];
      if ((p[0] & 0x80) != 0) {
        ++s.deleted;
        continue;
      }
      uint64_t k = 0;
      for (uint64_t i = 0; i < sig; ++i)
        k += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(p[i])));
      total_bits += k;
      const double density = static_cast<double>(k) / static_cast<double>(s.usable_bits);
      for (size_t i = 0; i < kEstimateQueryLengths.size(); ++i) {
        sums[i] += std::pow(density, kEstimateQueryLengths[i] - 1);
      }
    }
    done += n;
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
