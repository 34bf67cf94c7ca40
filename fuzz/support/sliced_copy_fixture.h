// The fixed index of the sliced copy target (fuzz/targets/sliced_copy_fuzzer.cc)
// and its seeds (fuzz/make_corpus.cc): 65,600 entries of 16-byte signatures,
// so two blocks. Block 0 is mostly empty texts with a few hundred real ones,
// so that its stored slices are short lists; block 1 holds 64 entries, every
// one with "smith", so that its slices are single words, some of them with
// every bit set. Some entries of both blocks are deleted. And the repair of
// every checksum of a copy that can be located, so that changed bytes reach
// the checks behind the checksums.
#ifndef SIGINDEX_FUZZ_SUPPORT_SLICED_COPY_FIXTURE_H_
#define SIGINDEX_FUZZ_SUPPORT_SLICED_COPY_FIXTURE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/sliced_signatures.h"
#include "sigindex/sigindex.h"

namespace sigindex::fuzzing::sliced_copy {

inline constexpr int32_t kEntries = static_cast<int32_t>(kSliceBlockEntries) + 64;
inline constexpr int16_t kSizeCode = 1;  // 16-byte signatures
inline const std::string kIdentity = "fuzz index of 65,600 entries";

// The text of every entry, 1 to kEntries (index 0 unused).
inline std::vector<std::string> entry_texts() {
  static const char *const words[] = {"Smith", "JONES", "whitby",  "York", "baptism", "burial",
                                      "of",    "St",    "Mary",    "ann",  "1843",    "Leeds",
                                      "marriage", "Thornton-le-Dale", "Smyth", "qz", "Xu"};
  std::mt19937 rng(20261221);
  const auto some_words = [&](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) {
      if (i) t += ' ';
      t += words[rng() % (sizeof words / sizeof *words)];
    }
    return t;
  };
  std::vector<std::string> texts(static_cast<size_t>(kEntries) + 1);
  for (int32_t n = 331; n <= static_cast<int32_t>(kSliceBlockEntries); n += 331)
    texts[static_cast<size_t>(n)] = some_words(1 + static_cast<int>(rng() % 4));
  for (int32_t n = static_cast<int32_t>(kSliceBlockEntries) + 1; n <= kEntries; ++n)
    texts[static_cast<size_t>(n)] = "smith " + some_words(static_cast<int>(rng() % 3));
  return texts;
}

inline std::vector<int32_t> deleted_entries() {
  return {1, 662, 3310, 33100, 65536, 65537, 65570, kEntries};
}

// Makes the index at path: 1, or the first failing call's code.
inline int32_t make_index(const char *path) {
  const int16_t h = sigindex_create(path, 63, kSizeCode, 1, 1);
  if (h < 0) return h;
  const std::vector<std::string> texts = entry_texts();
  for (int32_t n = 1; n <= kEntries; ++n) {
    const int32_t r = sigindex_add(h, texts[static_cast<size_t>(n)].c_str());
    if (r != n) {
      sigindex_close(h);
      return r < 0 ? r : SIGINDEX_ERR_WRITE;
    }
  }
  for (int32_t n : deleted_entries()) {
    const int16_t r = sigindex_delete(h, n);
    if (r != SIGINDEX_OK) {
      sigindex_close(h);
      return r;
    }
  }
  return sigindex_close(h);
}

// Puts right every checksum of the copy in f that its header, directory and
// tables locate, as far as they are sound: the header's, the directory's,
// and in each block the CRC of every stored slice that lies in the file and
// then the table's own.
inline void repair_checksums(std::vector<uint8_t> &f) {
  if (f.size() < kSliceHeaderSize) return;
  put_le32(f.data() + 508, fts_crc32c(0, f.data(), 508));
  const uint32_t header_crc = get_le32(f.data() + 508);
  const uint32_t blocks = get_le32(f.data() + 32);
  const uint32_t bits = get_le32(f.data() + 24);
  const uint32_t count = get_le32(f.data() + 16);
  if (blocks > 1024) return;
  const size_t directory_crc_at = kSliceHeaderSize + 4 * (size_t{blocks} + 1);
  if (directory_crc_at + 4 > f.size()) return;
  uint8_t seed[8];
  put_le32(seed, header_crc);
  const uint32_t directory_crc =
      fts_crc32c(fts_crc32c(0, seed, 4), f.data() + kSliceHeaderSize, 4 * (size_t{blocks} + 1));
  put_le32(f.data() + directory_crc_at, directory_crc);
  if (bits == 0 || bits % 8 != 0 || bits > 8u * kSliceLargestSignature) return;
  const size_t map = bits / 8;
  for (uint32_t k = 0; k < blocks; ++k) {
    const size_t start = get_le32(f.data() + kSliceHeaderSize + 4 * k);
    const size_t stop = get_le32(f.data() + kSliceHeaderSize + 4 * (k + 1));
    if (start > f.size() || 3 * map > f.size() - start) continue;
    const uint8_t *table = f.data() + start;
    size_t stored = 0;
    for (size_t i = 0; i < map; ++i) stored += static_cast<size_t>(std::popcount(table[i]));
    const size_t table_length = 3 * map + 6 * stored + 4;
    if (table_length > f.size() - start) continue;
    const uint32_t left = count - k * kSliceBlockEntries;
    const uint32_t entries = left < kSliceBlockEntries ? left : kSliceBlockEntries;
    const size_t slice_bytes = (size_t{entries} + 63) / 64 * 8;
    size_t at = start + table_length;
    size_t rank = 0;
    for (uint32_t b = 0; b < bits; ++b) {
      if (((table[b / 8] >> (b % 8)) & 1) == 0) continue;
      const bool listed = (table[2 * map + b / 8] >> (b % 8)) & 1;
      const size_t bytes =
          listed ? 2 * size_t{get_le16(table + 3 * map + 4 * stored + 2 * rank)} : slice_bytes;
      if (at + bytes > stop || at + bytes > f.size()) break;
      put_le32(f.data() + start + 3 * map + 4 * rank, fts_crc32c(0, f.data() + at, bytes));
      at += bytes;
      ++rank;
    }
    put_le32(seed, header_crc);
    put_le32(seed + 4, k);
    put_le32(f.data() + start + table_length - 4,
             fts_crc32c(fts_crc32c(0, seed, 8), table, table_length - 4));
  }
}

}  // namespace sigindex::fuzzing::sliced_copy

#endif  // SIGINDEX_FUZZ_SUPPORT_SLICED_COPY_FIXTURE_H_
