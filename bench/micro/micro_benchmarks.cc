// Micro-benchmarks of the engine's inner loops, on records of the corpus
// generator: the signature computation, the containment scan of a block
// and the threshold scan of approximate queries beside a plain read of the
// same bytes, verification per match type and within k edits, and the walk
// of the hit map; and a whole query of a million entries through the row
// scan beside the same query served by the index's sliced copy, and the
// making of that copy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/corpus/random_source.h"
#include "bench/corpus/record_generator.h"
#include "engine/byte_order.h"
#include "engine/control_block.h"
#include "engine/fuzzy_verify.h"
#include "engine/hitmap_walk.h"
#include "engine/signature.h"
#include "engine/signature_scan.h"
#include "engine/sliced_signatures.h"
#include "engine/verify.h"
#include "sigindex/sigindex.h"

namespace sigindex {
namespace {

constexpr uint64_t kSeed = 1;

const std::vector<std::string> &texts() {
  static const std::vector<std::string> t = corpus::generate_records(1 << 20, kSeed);
  return t;
}

ControlBlock settings(int sig_size, bool pair_table) {
  ControlBlock cb{};
  cb.sig_size = sig_size;
  cb.fold_case = 1;
  cb.char_mode = 1;
  cb.use_pair_table = pair_table ? 1 : 0;
  return cb;
}

// The signatures of the first n records, one after another.
std::vector<uint8_t> signatures(size_t n, int sig_size) {
  const ControlBlock cb = settings(sig_size, sig_size == 32);
  std::vector<uint8_t> out(n * static_cast<size_t>(sig_size));
  for (size_t i = 0; i < n; ++i) {
    fts_make_signature(texts()[i % texts().size()].c_str(), cb, out.data() + i * sig_size);
  }
  return out;
}

// A query's signature and its nonzero words, as sigindex_set_query prepares them.
struct PreparedQuery {
  std::vector<uint8_t> sig;
  std::vector<uint16_t> words;
  ScanQuery scan() const {
    return ScanQuery{sig.data(), words.data(), static_cast<uint16_t>(words.size()),
                     static_cast<uint16_t>(sig.size())};
  }
};

PreparedQuery prepare(const char *query, int sig_size) {
  PreparedQuery q;
  q.sig.resize(static_cast<size_t>(sig_size));
  const ControlBlock cb = settings(sig_size, sig_size == 32);
  fts_make_signature(query, cb, q.sig.data());
  for (uint16_t w = 0; w < sig_size / 2; ++w) {
    if (get_le16(q.sig.data() + 2 * w) != 0) q.words.push_back(w);
  }
  return q;
}

const char *const kScanQueries[] = {"zzyzx", "smith", "st mary", "mar", ""};

// Signature computation: text bytes per second.
void BM_Signature(benchmark::State &state) {
  const int sig_size = static_cast<int>(state.range(0));
  const ControlBlock cb = settings(sig_size, state.range(1) != 0);
  std::vector<uint8_t> out(static_cast<size_t>(sig_size));
  size_t i = 0, bytes = 0;
  const auto &t = texts();
  for (auto _ : state) {
    const std::string &text = t[i++ & (t.size() - 1)];
    fts_make_signature_n(reinterpret_cast<const uint8_t *>(text.data()), text.size(), cb,
                         out.data());
    benchmark::DoNotOptimize(out.data());
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Signature)
    ->ArgNames({"sig_size", "pair_table"})
    ->Args({16, 0})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Args({64, 0});

// The scan of signatures held in memory: signature bytes per second. Range
// 0 is the number of entries (2016: one 63 KB block; 1 << 20: a million
// entries, beyond the caches), range 1 the query of kScanQueries.
void BM_ScanBlock(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> block = signatures(n, 32);
  const PreparedQuery q = prepare(kScanQueries[state.range(1)], 32);
  std::vector<uint8_t> hitmap((n + 7) / 8 + 8);
  const ScanQuery scan = q.scan();
  uint32_t hits = 0;
  for (auto _ : state) {
    std::memset(hitmap.data(), 0, hitmap.size());
    hits = fts_scan_block(block.data(), static_cast<uint32_t>(n), scan, hitmap.data(), 0);
    benchmark::DoNotOptimize(hitmap.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
  state.SetLabel(std::string("query '") + kScanQueries[state.range(1)] + "', " +
                 std::to_string(hits) + " hits");
}
BENCHMARK(BM_ScanBlock)
    ->ArgNames({"entries", "query"})
    ->ArgsProduct({{2016, 1 << 20}, {0, 1, 2, 3, 4}});

// One 63 KB block of each signature size, for the query 'smith': signature
// bytes and entries per second.
void BM_ScanBlockSizes(benchmark::State &state) {
  const int size = static_cast<int>(state.range(0));
  const size_t n = 64512 / static_cast<size_t>(size);
  const std::vector<uint8_t> block = signatures(n, size);
  const PreparedQuery q = prepare("smith", size);
  std::vector<uint8_t> hitmap((n + 7) / 8 + 8);
  const ScanQuery scan = q.scan();
  for (auto _ : state) {
    std::memset(hitmap.data(), 0, hitmap.size());
    benchmark::DoNotOptimize(
        fts_scan_block(block.data(), static_cast<uint32_t>(n), scan, hitmap.data(), 0));
    benchmark::DoNotOptimize(hitmap.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ScanBlockSizes)->ArgName("sig_size")->Arg(16)->Arg(32)->Arg(64);

// The threshold scan of an approximate query over the same signatures as
// BM_ScanBlock: signature bytes per second. Range 1 is the query of
// kScanQueries, range 2 the edits k (the threshold is max(0, bits - 2k)).
void BM_ThresholdScanBlock(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> block = signatures(n, 32);
  const PreparedQuery q = prepare(kScanQueries[state.range(1)], 32);
  uint32_t bits = 0;
  for (uint8_t b : q.sig) bits += static_cast<uint32_t>(std::popcount(b));
  const auto lost = static_cast<uint32_t>(2 * state.range(2));
  const CountQuery count{q.sig.data(), 32, static_cast<uint16_t>(bits > lost ? bits - lost : 0)};
  std::vector<uint8_t> hitmap((n + 7) / 8 + 8);
  uint32_t hits = 0;
  for (auto _ : state) {
    std::memset(hitmap.data(), 0, hitmap.size());
    hits = fts_count_block(block.data(), static_cast<uint32_t>(n), count, hitmap.data(), 0);
    benchmark::DoNotOptimize(hitmap.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
  state.SetLabel(std::string("query '") + kScanQueries[state.range(1)] + "', k " +
                 std::to_string(state.range(2)) + ", " + std::to_string(hits) + " hits" +
                 (fts_count_has_vpopcntq() ? ", vpopcntq" : ""));
}
BENCHMARK(BM_ThresholdScanBlock)
    ->ArgNames({"entries", "query", "k"})
    ->ArgsProduct({{2016, 1 << 20}, {1, 2}, {0, 1, 2}});

// A plain read of the same bytes (every 64-bit word ORed together): the
// memory-bandwidth limit of the scan, in the same run.
void BM_ReadBlock(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> block = signatures(n, 32);
  for (auto _ : state) {
    uint64_t acc = 0;
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, block.data() + i, 8);
      acc |= w;
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_ReadBlock)->ArgName("entries")->Arg(2016)->Arg(1 << 20);

// Verification of the candidates of a query: candidates per second (the
// inverse is the time per candidate of about 95 bytes).
struct VerifyCase {
  const char *query;
  int16_t type;
};
const VerifyCase kVerifyCases[] = {
    {"smith, john", SIGINDEX_MATCH_PREFIX},          {"p. 37", SIGINDEX_MATCH_SUFFIX},
    {"mary baptism 1851", SIGINDEX_MATCH_ALL_WORDS}, {"smith", SIGINDEX_MATCH_SUBSTRING},
    {"st mary", SIGINDEX_MATCH_SUBSTRING},
};

void BM_Verify(benchmark::State &state) {
  const VerifyCase &c = kVerifyCases[state.range(0)];
  // The candidates: records whose signature holds the query's bits.
  const PreparedQuery q = prepare(c.query, 32);
  const ControlBlock cb = settings(32, true);
  std::vector<const std::string *> candidates;
  std::vector<uint8_t> sig(32);
  for (size_t i = 0; i < texts().size() && candidates.size() < 4096; ++i) {
    fts_make_signature(texts()[i].c_str(), cb, sig.data());
    bool holds = true;
    for (size_t k = 0; k < q.sig.size(); ++k) holds &= (sig[k] & q.sig[k]) == q.sig[k];
    if (holds) candidates.push_back(&texts()[i]);
  }
  const auto *query = reinterpret_cast<const uint8_t *>(c.query);
  const size_t query_len = std::strlen(c.query);
  size_t i = 0;
  int64_t matches = 0;
  // Kept across candidates, as a handle keeps it for sigindex_verify.
  static PatternCache patterns;
  for (auto _ : state) {
    const std::string &text = *candidates[i];
    i = i + 1 == candidates.size() ? 0 : i + 1;
    matches += fts_match(reinterpret_cast<const uint8_t *>(text.data()), text.size(), query,
                         query_len, c.type, 1, 1, &patterns);
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations());
  static const char *const kTypes[] = {"", "prefix", "suffix", "words", "substring"};
  state.SetLabel(std::string(kTypes[c.type]) + " '" + c.query + "'");
}
BENCHMARK(BM_Verify)->ArgName("case")->DenseRange(0, 4);

// Approximate verification of the candidates of 'smith' within k edits:
// candidates per second.
void BM_VerifyFuzzy(benchmark::State &state) {
  const char *query = state.range(1) ? "st mary the virgin, whitby, yorkshire: baptisms of the "
                                       "parish, 1843 to 1851"
                                     : "smith";
  const auto k = static_cast<int>(state.range(0));
  const size_t query_len = std::strlen(query);
  size_t i = 0;
  int64_t matches = 0;
  const auto &t = texts();
  for (auto _ : state) {
    const std::string &text = t[i++ & 4095];
    matches +=
        fts_fuzzy_distance(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                           reinterpret_cast<const uint8_t *>(query), query_len, k, 1, 1) >= 0;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(query_len > kMyersLimit ? "banded" : "bit-parallel") + ", k " +
                 std::to_string(k));
}
BENCHMARK(BM_VerifyFuzzy)->ArgNames({"k", "long"})->ArgsProduct({{0, 2, 8}, {0, 1}});

// The walk of a full hit map (8191 bytes) with one bit in `range(0)` set at
// random: hit-map bytes per second and set bits per second.
void BM_HitmapWalk(benchmark::State &state) {
  constexpr uint32_t kBits = 8191 * 8;
  std::vector<uint8_t> hitmap(8191);
  corpus::RandomSource random(kSeed);
  int64_t set = 0;
  for (uint32_t p = 0; p < kBits; ++p) {
    if (random.below(static_cast<uint32_t>(state.range(0))) == 0) {
      hitmap[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
      ++set;
    }
  }
  for (auto _ : state) {
    int64_t found = 0;
    for (int32_t p = fts_hitmap_next(hitmap.data(), 0, kBits); p >= 0;
         p = fts_hitmap_next(hitmap.data(), static_cast<uint32_t>(p) + 1, kBits)) {
      ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hitmap.size()));
  state.SetItemsProcessed(state.iterations() * set);
}
BENCHMARK(BM_HitmapWalk)->ArgName("one_in")->Arg(2)->Arg(20)->Arg(1000)->Arg(100000);

// A whole query (set-up and every candidate) on an index of 1,048,576
// corpus records with 32-byte signatures, made once in a temporary folder:
// through the row scan (slices 0), which reads all 32 MB of signatures from
// the page cache, or served by the sliced copy (slices 1), which reads the
// slices of the query's bits and the deleted marks. k -1 is a containment
// query, k 1 an approximate one within one edit. Candidates per query are
// the same either way (counted as items).
struct QueryIndex {
  std::string folder;
  int16_t rows = -1;
  int16_t sliced = -1;
  QueryIndex() {
    char name[] = "/tmp/sigindex-micro-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    folder = name;
    const std::string index = folder + "/index.sigx";
    const std::string slices = index + ".slices";
    const int16_t h = sigindex_create(index.c_str(), 63, 2, 1, 1);
    for (const std::string &t : texts()) sigindex_add(h, t.c_str());
    sigindex_close(h);
    rows = sigindex_open(index.c_str(), 63, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
    sliced = sigindex_open(index.c_str(), 63, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
    const char identity[] = "micro";
    if (sigindex_slices_build(sliced, slices.c_str(), identity, 5) != SIGINDEX_OK ||
        sigindex_slices_attach(sliced, slices.c_str(), identity, 5) != SIGINDEX_OK)
      std::abort();
  }
  ~QueryIndex() {
    sigindex_close(rows);
    sigindex_close(sliced);
    std::remove((folder + "/index.sigx.slices").c_str());
    std::remove((folder + "/built.slices").c_str());
    std::remove((folder + "/index.sigx").c_str());
    ::rmdir(folder.c_str());
  }
};

// Made at the first benchmark that needs it, for all of them.
QueryIndex &query_index() {
  static QueryIndex index;
  return index;
}

void BM_SlicedQuery(benchmark::State &state) {
  QueryIndex &index = query_index();
  const bool use_slices = state.range(0) != 0;
  const auto k = static_cast<int16_t>(state.range(1));
  const int16_t h = use_slices ? index.sliced : index.rows;
  const char *query = "smith";  // 5 characters, 4 pairs
  int64_t found = 0;
  for (auto _ : state) {
    const int16_t r = k < 0 ? sigindex_set_query(h, query) : sigindex_set_query_fuzzy(h, query, k);
    if (r != SIGINDEX_OK || sigindex_slices_used(h) != (use_slices ? 1 : 0)) {
      state.SkipWithError("the query was not set as asked");
      break;
    }
    int64_t n = 0;
    for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) ++n;
    found += n;
  }
  state.SetItemsProcessed(found);
  state.counters["candidates"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SlicedQuery)
    ->ArgNames({"slices", "k"})
    ->ArgsProduct({{0, 1}, {-1, 1}})
    ->Unit(benchmark::kMicrosecond);

// Making the sliced copy of the same index (1,048,576 entries of 32 bytes):
// every signature read from the page cache, transposed, and the copy written
// and committed to disk; with as many threads as the build chooses
// (threads 0) or on the calling thread alone (threads 1). Bytes are the
// signatures read.
void BM_SliceBuild(benchmark::State &state) {
  QueryIndex &index = query_index();
  const std::string built = index.folder + "/built.slices";
  const char identity[] = "micro";
  fts_slices_set_build_threads(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    if (sigindex_slices_build(index.rows, built.c_str(), identity, 5) != SIGINDEX_OK) {
      state.SkipWithError("the copy was not made");
      break;
    }
  }
  fts_slices_set_build_threads(0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(texts().size()) * 32);
}
BENCHMARK(BM_SliceBuild)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace sigindex

BENCHMARK_MAIN();
