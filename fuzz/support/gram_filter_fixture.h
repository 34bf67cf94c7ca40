// The fixed records of the gram filter target (fuzz/targets/gram_filter_fuzzer.cc)
// and its seeds (fuzz/make_corpus.cc): a few thousand short texts of skewed
// letters, so that some pairs and triples are rare and some common, with
// blanks, punctuation and multi-byte letters; some records deleted. Their
// filter, written by the command's writer, and the repair of every checksum
// of a filter that can be located.
#ifndef SIGINDEX_FUZZ_SUPPORT_GRAM_FILTER_FIXTURE_H_
#define SIGINDEX_FUZZ_SUPPORT_GRAM_FILTER_FIXTURE_H_

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/index/gram_filter.h"
#include "cli/index/gram_filter_writer.h"
#include "cli/index/gram_format.h"
#include "cli/source/record_reader.h"
#include "engine/byte_order.h"

namespace sigindex::fuzzing::gram_filter {

inline constexpr int kRecords = 3000;
inline const cli::GramKeys kKeys{true, 2};
inline const std::string kIdentity = "fuzz records, 3,000 of them";

class Records final : public cli::RecordReader {
 public:
  Records() {
    static const std::vector<std::string> pieces = {
        "a", "e", "n", "s", "t", "r", " ", " ", "h", "l", "y", "q", "z", "J", ",", "1", "é", "ß",
        "Σ", "中"};
    std::mt19937 rng(20261222);
    for (int n = 0; n < kRecords; ++n) {
      std::string t;
      const int length = 4 + static_cast<int>(rng() % 16);
      for (int i = 0; i < length; ++i) {
        // Low indexes far more often: a skewed frequency.
        const size_t r = rng() % pieces.size();
        t += pieces[std::min(r, static_cast<size_t>(rng() % pieces.size()))];
      }
      texts_.push_back(t);
      deleted_.push_back(rng() % 40 == 0);
    }
  }
  uint64_t count() const override { return texts_.size(); }
  std::string text(uint64_t n) override { return texts_[n - 1]; }
  bool deleted(uint64_t n) override { return deleted_[n - 1]; }
  std::vector<std::pair<std::string, std::string>> fields(uint64_t) override { return {}; }

 private:
  std::vector<std::string> texts_;
  std::vector<bool> deleted_;
};

// The filter the writer makes of the records, written in a folder of its own
// under the system's temporary folder and read back; the folder is removed.
inline std::vector<uint8_t> good_filter() {
  char pattern[] = "/tmp/sigindex-fuzz-grams-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  const std::string folder = pattern;
  const std::string path = folder + "/records.sigx.grams";
  std::vector<uint8_t> bytes;
  {
    Records records;
    const std::unique_ptr<cli::ReplacementFile> written =
        cli::write_gram_filter(records, kKeys, kIdentity, path, folder);
    std::ifstream in(written->temporary_path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }  // the written file is let go, and its temporary name removed
  ::unlink(path.c_str());
  ::rmdir(folder.c_str());
  return bytes;
}

// Puts right every checksum of the filter in f that its header locates: the
// header's, the dictionary's and every chunk's that lies in the file.
inline void repair_checksums(std::vector<uint8_t> &f) {
  using namespace cli::grams;
  if (f.size() < cli::kGramHeaderSize) return;
  put_le32(f.data() + 508, fts_crc32c(0, f.data(), 508));
  const uint32_t header_crc = get_le32(f.data() + 508);
  const uint64_t dictionary_bytes = uint64_t{get_le32(f.data() + 28)} * kDictionaryEntryBytes;
  const uint64_t list_bytes = get_le32(f.data() + 32);
  const uint64_t size = f.size();
  if (dictionary_bytes + 4 > size - cli::kGramHeaderSize) return;
  put_le32(f.data() + cli::kGramHeaderSize + dictionary_bytes,
           crc_with_header(header_crc, f.data() + cli::kGramHeaderSize, dictionary_bytes));
  const uint64_t lists_at = cli::kGramHeaderSize + dictionary_bytes + 4;
  const uint64_t crcs_at = lists_at + list_bytes;
  for (uint64_t at = 0, chunk = 0; at < list_bytes; at += cli::kGramChunk, ++chunk) {
    const uint64_t length = std::min<uint64_t>(cli::kGramChunk, list_bytes - at);
    if (lists_at + at + length > size || crcs_at + 4 * chunk + 4 > size) break;
    put_le32(f.data() + crcs_at + 4 * chunk,
             chunk_crc(header_crc, static_cast<uint32_t>(chunk), f.data() + lists_at + at,
                       static_cast<size_t>(length)));
  }
}

}  // namespace sigindex::fuzzing::gram_filter

#endif  // SIGINDEX_FUZZ_SUPPORT_GRAM_FILTER_FIXTURE_H_
