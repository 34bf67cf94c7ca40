// The block containment and threshold tests on every path, and the hit-map
// walk, against their straightforward references on random inputs.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/corpus/random_source.h"
#include "engine/hitmap_walk.h"
#include "engine/signature_scan.h"
#include "tests/fastpath/reference_kernels.h"

namespace sigindex {
namespace {

constexpr uint64_t kSeed = 0x5ca1ab1e;

const char *path_name(ScanPath p) {
  switch (p) {
    case ScanPath::kPortable:
      return "portable";
    case ScanPath::kSse2:
      return "sse2";
    case ScanPath::kAvx2:
      return "avx2";
    case ScanPath::kAvx512:
      return "avx512";
  }
  return "?";
}

std::vector<ScanPath> available_paths() {
  std::vector<ScanPath> paths;
  for (ScanPath p : {ScanPath::kPortable, ScanPath::kSse2, ScanPath::kAvx2, ScanPath::kAvx512}) {
    if (fts_scan_path_available(p)) paths.push_back(p);
  }
  return paths;
}

TEST(SignatureScan, ThePathInUseIsAvailable) {
  EXPECT_TRUE(fts_scan_path_available(fts_scan_path_in_use()));
  EXPECT_TRUE(fts_scan_path_available(ScanPath::kPortable));
#if defined(__x86_64__)
  EXPECT_TRUE(fts_scan_path_available(ScanPath::kSse2));
  EXPECT_NE(fts_scan_path_in_use(), ScanPath::kPortable);
#endif
}

#if defined(__x86_64__) && defined(__linux__)
// The processor query agrees with the kernel, which lists a vector unit's
// flag only when it saves that unit's registers.
TEST(SignatureScan, ThePathInUseIsTheWidestTheKernelListsFlagsFor) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  std::istringstream words(line);
  std::set<std::string> flags;
  for (std::string w; words >> w;) flags.insert(w);
  const ScanPath expected = flags.count("avx512f") ? ScanPath::kAvx512
                            : flags.count("avx2")  ? ScanPath::kAvx2
                                                   : ScanPath::kSse2;
  EXPECT_STREQ(path_name(fts_scan_path_in_use()), path_name(expected));
}
#endif

// Random blocks and queries: entries are often made supersets of the query
// so that hits occur, some are marked deleted, and the hit map around the
// scanned positions holds random bits that must stay as they are.
TEST(SignatureScan, EveryPathAnswersAsTheWordByWordTest) {
  corpus::RandomSource random(kSeed);
  const uint16_t sizes[] = {16, 32, 64, 128, 256, 1024, 8, 24, 48, 96, 2048, 2};
  const std::vector<ScanPath> paths = available_paths();
  for (uint16_t size : sizes) {
    for (int round = 0; round < 300; ++round) {
      const uint32_t count = random.below(round < 20 ? 20 : 300);
      const uint32_t first_pos = random.below(70);
      // The query: a few random bits, sometimes none, rarely the deleted mark.
      std::vector<uint8_t> sig(size, 0);
      const uint32_t bits = random.below(12);
      for (uint32_t b = 0; b < bits; ++b) {
        const uint32_t bit = random.below(size * 8u);
        if (bit == 7 && random.below(20) != 0) continue;
        sig[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
      std::vector<uint16_t> words;
      for (uint16_t w = 0; w < size / 2; ++w) {
        if (sig[2 * w] | sig[2 * w + 1]) words.push_back(w);
      }
      // Now and then a listed word is left out: the test covers listed words only.
      if (!words.empty() && random.below(10) == 0) {
        words.erase(words.begin() + random.below(static_cast<uint32_t>(words.size())));
      }
      std::vector<uint8_t> block(static_cast<size_t>(count) * size);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t *e = block.data() + static_cast<size_t>(i) * size;
        const uint32_t density = random.below(4);
        for (uint16_t k = 0; k < size; ++k) {
          uint8_t v = static_cast<uint8_t>(random.next());
          if (density == 0) v &= static_cast<uint8_t>(random.next());
          if (density == 3) v |= static_cast<uint8_t>(random.next());
          e[k] = v;
        }
        if (random.below(2) == 0) {
          for (uint16_t k = 0; k < size; ++k) e[k] |= sig[k];
        }
        if (random.below(10) == 0) {
          e[0] |= 0x80;
        } else if (random.below(3) == 0) {
          e[0] &= 0x7F;
        }
      }
      const size_t map_bytes = (first_pos + count + 7) / 8 + 2;
      std::vector<uint8_t> noise(map_bytes);
      for (uint8_t &b : noise) b = static_cast<uint8_t>(random.next());
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = first_pos + i;
        noise[p / 8] &= static_cast<uint8_t>(~(1u << (p % 8)));
      }
      std::vector<uint8_t> expected = noise;
      const uint32_t expected_hits = reference::scan_block(
          block.data(), count, sig.data(), words.data(), static_cast<uint16_t>(words.size()), size,
          expected.data(), first_pos);
      const ScanQuery query{sig.data(), words.data(), static_cast<uint16_t>(words.size()), size};
      for (ScanPath path : paths) {
        std::vector<uint8_t> got = noise;
        const uint32_t hits =
            fts_scan_block_on(path, block.data(), count, query, got.data(), first_pos);
        ASSERT_EQ(hits, expected_hits) << "seed " << kSeed << " size " << size << " round " << round
                                       << " path " << path_name(path);
        ASSERT_EQ(got, expected) << "seed " << kSeed << " size " << size << " round " << round
                                 << " path " << path_name(path);
      }
      std::vector<uint8_t> got = noise;
      ASSERT_EQ(fts_scan_block(block.data(), count, query, got.data(), first_pos), expected_hits);
      ASSERT_EQ(got, expected) << "seed " << kSeed << " size " << size << " round " << round;
    }
  }
}

TEST(ThresholdScan, TheAvx512PathCountsWithVpopcntqWhereTheProcessorHasIt) {
#if defined(__x86_64__) && defined(__linux__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  std::istringstream words(line);
  std::set<std::string> flags;
  for (std::string w; words >> w;) flags.insert(w);
  EXPECT_EQ(fts_count_has_vpopcntq(), flags.count("avx512f") && flags.count("avx512_vpopcntdq"));
#else
  EXPECT_FALSE(fts_count_has_vpopcntq());
#endif
}

// Random blocks as above, every threshold an approximate query of 0 to 8
// edits can set (and one above the query's bits), on every path, against a
// count of one bit at a time; at the query's own bit count the hits are the
// containment test's.
TEST(ThresholdScan, EveryPathAnswersAsTheBitCount) {
  corpus::RandomSource random(kSeed + 1);
  const uint16_t sizes[] = {16, 32, 64, 128, 256, 1024, 8, 24, 48, 96, 2048, 2};
  const std::vector<ScanPath> paths = available_paths();
  for (uint16_t size : sizes) {
    for (int round = 0; round < (size <= 64 ? 120 : 30); ++round) {
      const uint32_t count = random.below(round < 20 ? 20 : 300);
      const uint32_t first_pos = random.below(70);
      // The query: up to 40 bits, sometimes none, now and then the deleted
      // mark (which the threshold test ignores).
      std::vector<uint8_t> sig(size, 0);
      const uint32_t want = random.below(round % 5 == 0 ? 4 : 41);
      for (uint32_t b = 0; b < want; ++b) {
        const uint32_t bit = random.below(size * 8u);
        sig[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
      if (random.below(10) != 0) sig[0] &= 0x7F;
      uint32_t bits = 0;
      for (uint16_t k = 0; k < size; ++k) bits += static_cast<uint32_t>(std::popcount(sig[k]));
      bits -= (sig[0] >> 7);
      // Entries: random, or the query with a few of its bits cleared and
      // others set, so that counts lie near every threshold.
      std::vector<uint8_t> block(static_cast<size_t>(count) * size);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t *e = block.data() + static_cast<size_t>(i) * size;
        const uint32_t shape = random.below(4);
        for (uint16_t k = 0; k < size; ++k) {
          uint8_t v = static_cast<uint8_t>(random.next());
          if (shape == 0) v &= static_cast<uint8_t>(random.next());
          if (shape >= 2) v = static_cast<uint8_t>((v & random.next() & random.next()) | sig[k]);
          e[k] = v;
        }
        if (shape == 3) {
          for (uint32_t c = random.below(18); c > 0; --c) {
            const uint32_t bit = random.below(size * 8u);
            e[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
          }
        }
        if (random.below(8) == 0) {
          e[0] |= 0x80;
        } else if (random.below(3) == 0) {
          e[0] &= 0x7F;
        }
      }
      std::vector<uint16_t> thresholds;
      for (int k = 0; k <= 8; ++k) {
        thresholds.push_back(static_cast<uint16_t>(bits > 2u * k ? bits - 2u * k : 0));
      }
      thresholds.push_back(static_cast<uint16_t>(bits + 1));
      const size_t map_bytes = (first_pos + count + 7) / 8 + 2;
      std::vector<uint8_t> noise(map_bytes);
      for (uint8_t &b : noise) b = static_cast<uint8_t>(random.next());
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = first_pos + i;
        noise[p / 8] &= static_cast<uint8_t>(~(1u << (p % 8)));
      }
      for (uint16_t min_bits : thresholds) {
        std::vector<uint8_t> expected = noise;
        const uint32_t expected_hits = reference::count_block(
            block.data(), count, sig.data(), size, min_bits, expected.data(), first_pos);
        const CountQuery query{sig.data(), size, min_bits};
        const std::string where = "seed " + std::to_string(kSeed + 1) + " size " +
                                  std::to_string(size) + " round " + std::to_string(round) +
                                  " min_bits " + std::to_string(min_bits) + " of " +
                                  std::to_string(bits);
        for (ScanPath path : paths) {
          std::vector<uint8_t> got = noise;
          const uint32_t hits =
              fts_count_block_on(path, block.data(), count, query, got.data(), first_pos);
          ASSERT_EQ(hits, expected_hits) << where << " path " << path_name(path);
          ASSERT_EQ(got, expected) << where << " path " << path_name(path);
        }
        std::vector<uint8_t> got = noise;
        ASSERT_EQ(fts_count_block(block.data(), count, query, got.data(), first_pos),
                  expected_hits);
        ASSERT_EQ(got, expected) << where;
        if (min_bits == bits && (sig[0] & 0x80) == 0) {
          // Every bit held: the containment test's answer.
          std::vector<uint16_t> words;
          for (uint16_t w = 0; w < size / 2; ++w) {
            if (sig[2 * w] | sig[2 * w + 1]) words.push_back(w);
          }
          const ScanQuery all{sig.data(), words.data(), static_cast<uint16_t>(words.size()), size};
          std::vector<uint8_t> contained = noise;
          ASSERT_EQ(fts_scan_block(block.data(), count, all, contained.data(), first_pos),
                    expected_hits)
              << where;
          ASSERT_EQ(contained, expected) << where;
        }
      }
    }
  }
}

// The map is exactly (end + 7) / 8 bytes long, so that a read past it shows
// under the address sanitizer; bits beyond end in its last byte are set now
// and then and must never be reported.
TEST(HitmapWalk, FindsTheSameBitsAsTheBitByBitWalk) {
  corpus::RandomSource random(kSeed);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t end = random.below(round < 100 ? 40 : 65529);
    std::vector<uint8_t> map((end + 7) / 8);
    const uint32_t one_in = 1u + random.below(round % 3 == 0 ? 3 : 3000);
    for (uint32_t p = 0; p < map.size() * 8; ++p) {
      if (random.below(one_in) == 0) map[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
    }
    // A walk from the start, and from random places (also at and past end).
    std::vector<uint32_t> starts = {0, end, end + 5};
    for (int k = 0; k < 20; ++k) starts.push_back(random.below(end + 1));
    for (uint32_t from : starts) {
      const uint8_t *data = map.empty() ? nullptr : map.data();
      if (data == nullptr) {
        EXPECT_EQ(fts_hitmap_next(reinterpret_cast<const uint8_t *>(""), from, end), -1);
        continue;
      }
      ASSERT_EQ(fts_hitmap_next(data, from, end), reference::hitmap_next(data, from, end))
          << "seed " << kSeed << " round " << round << " from " << from << " end " << end;
    }
    // A whole walk visits every set bit below end, in order.
    if (!map.empty()) {
      uint32_t from = 0;
      for (int32_t p; (p = fts_hitmap_next(map.data(), from, end)) >= 0;
           from = static_cast<uint32_t>(p) + 1) {
        ASSERT_EQ(p, reference::hitmap_next(map.data(), from, end)) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace sigindex
