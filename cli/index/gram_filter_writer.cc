#include "cli/index/gram_filter_writer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "cli/failure.h"
#include "cli/index/gram_format.h"
#include "cli/index/signature_form.h"
#include "engine/byte_order.h"
#include "text/utf8.h"

namespace sigindex::cli {
namespace {

using namespace grams;

// A bucket's state while a filter is made.
enum : uint8_t { kAbsent = 0, kCommon = 1, kIndexed = 2 };

void put_leb128(std::vector<unsigned char> &out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<unsigned char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<unsigned char>(v));
}

// Calls fn(entry, bucket) for every gram of the signature form of every
// live record first..last of records, repeats included.
template <class Fn>
void each_bucket_of_records(RecordReader &records, const uint8_t *key_table, bool fold_case,
                            uint64_t first, uint64_t last, Fn &&fn) {
  std::string form;
  for (uint64_t e = first; e <= last; ++e) {
    if (records.deleted(e)) continue;
    std::string_view text = records.text_view(e);
    // An ASCII text's signature form differs from it only in letter case,
    // which the keys fold as the form would: its grams are the text's own.
    if (!text::is_ascii(text)) {
      form = signature_form(text, fold_case);
      text = form;
    }
    const auto entry = static_cast<uint32_t>(e);
    for_each_gram(text, key_table, [&](uint32_t gram) { fn(entry, bucket_of(gram)); });
  }
}

// The readers of a filter's threads, one each, over consecutive ranges of
// records: records that can be read on several threads (a line file) are,
// others on one.
struct Readers {
  std::vector<std::unique_ptr<RecordReader>> own;
  std::vector<RecordReader *> readers;
  std::vector<uint64_t> first;  // of thread t's range; first[t + 1] - 1 its last

  explicit Readers(RecordReader &records) {
    const uint64_t n = records.count();
    const uint64_t most = std::min<uint64_t>(
        {kMostThreads, std::max(1u, std::thread::hardware_concurrency()),
         std::max<uint64_t>(1, n / kLeastPerThread)});
    readers.push_back(&records);
    while (readers.size() < most) {
      std::unique_ptr<RecordReader> another = records.reader_for_another_thread();
      if (!another) break;
      own.push_back(std::move(another));
      readers.push_back(own.back().get());
    }
    const size_t threads = readers.size();
    for (size_t t = 0; t <= threads; ++t) first.push_back(1 + n * t / threads);
  }
  size_t size() const { return readers.size(); }

  // Runs work(t) for every thread t, on threads of their own but the first.
  template <class Work>
  void run(Work &&work) {
    std::vector<std::exception_ptr> failed(size());
    const auto guarded = [&](size_t t) {
      try {
        work(t);
      } catch (...) {
        failed[t] = std::current_exception();
      }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < size(); ++t) helpers.emplace_back(guarded, t);
    guarded(0);
    for (std::thread &h : helpers) h.join();
    for (const std::exception_ptr &e : failed) {
      if (e) std::rethrow_exception(e);
    }
  }

  static constexpr uint64_t kMostThreads = 8;
  static constexpr uint64_t kLeastPerThread = 65536;
};

}  // namespace

void grams::put_list(std::vector<unsigned char> &out, const uint32_t *values, uint64_t n,
                     uint32_t entries) {
  put_leb128(out, static_cast<uint32_t>(n));
  const uint32_t l = list_low_bits(n, entries);
  const uint64_t low_bytes = (n * l + 7) / 8;
  const uint64_t high_bits = n + ((uint64_t{entries} - 1) >> l) + 1;
  const size_t at = out.size();
  out.resize(at + low_bytes + (high_bits + 7) / 8, 0);
  unsigned char *low = out.data() + at;
  unsigned char *high = low + low_bytes;
  const uint64_t mask = (uint64_t{1} << l) - 1;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t v = uint64_t{values[i]} - 1;
    const uint64_t from = i * l;
    for (uint64_t bits = (v & mask) << (from % 8), k = from / 8; bits != 0; bits >>= 8, ++k) {
      low[k] = static_cast<unsigned char>(low[k] | (bits & 0xFF));
    }
    const uint64_t bit = (v >> l) + i;
    high[bit / 8] = static_cast<unsigned char>(high[bit / 8] | 1u << (bit % 8));
  }
}

std::unique_ptr<ReplacementFile> write_gram_filter(RecordReader &records, const GramKeys &keys,
                                                   const std::string &identity,
                                                   const std::string &grams_path,
                                                   const std::string &folder) {
  const uint64_t n = records.count();
  if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    fail(grams_path, "too many records for a gram filter");
  }
  if (identity.size() > kGramIdentityMax) fail(grams_path, "the index identity is too long");
  const uint8_t *key_table = keys_of(keys);
  Readers readers(records);
  const size_t threads = readers.size();

  // First reading: how many records of each thread's range hold each bucket
  // (last: the last record counted in it, so that a record counts once).
  std::vector<std::vector<uint32_t>> held_by(threads);
  readers.run([&](size_t t) {
    // A bucket's last record and count side by side: one cache line a gram.
    std::vector<uint64_t> seen(kBuckets, 0);
    each_bucket_of_records(*readers.readers[t], key_table, keys.fold_case, readers.first[t],
                           readers.first[t + 1] - 1, [&](uint32_t e, uint32_t b) {
                             // Without a branch: a gram seen again in the same record
                             // is most of them, and which one is no guess.
                             uint64_t &s = seen[b];
                             const uint64_t again = static_cast<uint32_t>(s) == e ? 1 : 0;
                             s = ((s >> 32) + 1 - again) << 32 | e;
                           });
    std::vector<uint32_t> &held = held_by[t];
    held.resize(kBuckets);
    for (uint32_t b = 0; b < kBuckets; ++b) held[b] = static_cast<uint32_t>(seen[b] >> 32);
  });
  std::vector<uint32_t> held = held_by[0];
  for (size_t t = 1; t < threads; ++t) {
    for (uint32_t b = 0; b < kBuckets; ++b) held[b] += held_by[t][b];
  }

  // The buckets listed: rarest first, within the budget.
  const uint64_t most_held = std::max<uint64_t>(1, n / kGramMostShare);
  std::vector<uint64_t> of_count(most_held + 1, 0);
  for (uint32_t b = 0; b < kBuckets; ++b) {
    if (held[b] > 0 && held[b] <= most_held) ++of_count[held[b]];
  }
  uint64_t budget = n * kGramBudgetPerEntry;
  uint64_t limit = 0;  // buckets held by at most limit records are listed
  for (uint64_t c = 1; c <= most_held; ++c) {
    if (of_count[c] * c > budget) break;
    budget -= of_count[c] * c;
    limit = c;
  }
  std::vector<uint8_t> state(kBuckets, kAbsent);
  std::vector<uint64_t> start(kBuckets, 0);
  uint64_t listed = 0;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    if (held[b] == 0) continue;
    state[b] = held[b] <= limit ? kIndexed : kCommon;
    if (state[b] == kIndexed) {
      start[b] = listed;
      listed += held[b];
    }
  }

  // Second reading: the listed buckets' records, each thread's after those
  // of the threads before it. held_by[t] becomes thread t's cursor, relative
  // to the bucket's start, and what it is to write is counted.
  std::vector<uint64_t> to_write(threads, 0);
  {
    std::vector<uint32_t> before(kBuckets, 0);
    for (size_t t = 0; t < threads; ++t) {
      for (uint32_t b = 0; b < kBuckets; ++b) {
        if (state[b] != kIndexed) continue;
        to_write[t] += held_by[t][b];
        const uint32_t mine = held_by[t][b];
        held_by[t][b] = before[b];
        before[b] += mine;
      }
    }
  }
  std::vector<uint32_t> lists(listed);
  std::vector<uint64_t> written(threads, 0);
  readers.run([&](size_t t) {
    std::vector<uint32_t> last(kBuckets, 0);
    std::vector<uint32_t> &cursor = held_by[t];
    each_bucket_of_records(*readers.readers[t], key_table, keys.fold_case, readers.first[t],
                           readers.first[t + 1] - 1, [&](uint32_t e, uint32_t b) {
                             if (state[b] == kIndexed && last[b] != e) {
                               last[b] = e;
                               if (cursor[b] < held[b]) lists[start[b] + cursor[b]++] = e;
                               ++written[t];
                             }
                           });
  });
  // A reader that gave other texts the second time: the filter would not be
  // the records'.
  if (written != to_write) fail(grams_path, "the records changed while the gram filter was made");

  std::vector<unsigned char> dictionary;
  std::vector<unsigned char> bytes;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    if (state[b] == kAbsent) continue;
    uint32_t word = b;
    // The lists' ends are 32-bit.
    if (state[b] == kIndexed &&
        bytes.size() + list_bytes_for(held[b], n) <= std::numeric_limits<uint32_t>::max()) {
      put_list(bytes, lists.data() + start[b], held[b], static_cast<uint32_t>(n));
    } else {
      word |= kCommonBit;
    }
    uint8_t entry[kDictionaryEntryBytes];
    put_le32(entry, word);
    put_le32(entry + 4, static_cast<uint32_t>(bytes.size()));
    dictionary.insert(dictionary.end(), entry, entry + kDictionaryEntryBytes);
  }

  uint8_t header[kGramHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  put_le32(header + 8, kVersion);
  put_le32(header + 12, kGramHeaderSize);
  put_le32(header + 16, static_cast<uint32_t>(n));
  put_le16(header + 20, keys.fold_case ? 1 : 0);
  put_le16(header + 22, keys.char_mode);
  put_le32(header + 24, kGramBucketBits);
  put_le32(header + 28, static_cast<uint32_t>(dictionary.size() / kDictionaryEntryBytes));
  put_le32(header + 32, static_cast<uint32_t>(bytes.size()));
  put_le32(header + 36, kGramChunk);
  put_le16(header + 40, static_cast<uint16_t>(identity.size()));
  std::memcpy(header + 42, identity.data(), identity.size());
  const uint32_t header_crc = fts_crc32c(0, header, 508);
  put_le32(header + 508, header_crc);

  auto out = std::make_unique<ReplacementFile>(grams_path, folder);
  out->write(header, sizeof header);
  out->write(dictionary.data(), dictionary.size());
  uint8_t crc[4];
  put_le32(crc, crc_with_header(header_crc, dictionary.data(), dictionary.size()));
  out->write(crc, 4);
  out->write(bytes.data(), bytes.size());
  std::vector<unsigned char> crcs;
  for (uint64_t at = 0, chunk = 0; at < bytes.size(); at += kGramChunk, ++chunk) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kGramChunk, bytes.size() - at));
    put_le32(crc, chunk_crc(header_crc, static_cast<uint32_t>(chunk), bytes.data() + at, length));
    crcs.insert(crcs.end(), crc, crc + 4);
  }
  out->write(crcs.data(), crcs.size());
  out->finish();
  return out;
}

void put_gram_filter_in_place(std::unique_ptr<ReplacementFile> written,
                              const std::string &grams_path) noexcept {
  try {
    if (written) {
      written->commit();
      return;
    }
  } catch (const Failure &) {
  }
  try {
    if (path_exists(grams_path)) remove_file(grams_path);
  } catch (const Failure &) {
  }
}

}  // namespace sigindex::cli
