#include "bench/compare/sigindex_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cli/failure.h"
#include "cli/index/gram_filter_writer.h"
#include "cli/source/record_reader.h"
#include "sigindex/sigindex.h"

namespace sigindex::bench {
namespace {

[[noreturn]] void fail(const char *what, int32_t code) {
  std::fprintf(stderr, "sigindex-compare: %s failed: %d (%s)\n", what, static_cast<int>(code),
               sigindex_result_text(code));
  std::exit(2);
}

// The texts in memory as records, entry n being text n - 1; read on as many
// threads as the gram filter's writer asks for.
class StoreRecords final : public cli::RecordReader {
 public:
  explicit StoreRecords(const TextStore &texts) : texts_(texts) {}
  uint64_t count() const override { return texts_.size(); }
  std::string text(uint64_t n) override { return texts_.text(static_cast<size_t>(n - 1)); }
  std::string_view text_view(uint64_t n) override {
    return texts_.text(static_cast<size_t>(n - 1));
  }
  bool deleted(uint64_t) override { return false; }
  std::vector<std::pair<std::string, std::string>> fields(uint64_t) override { return {}; }
  std::unique_ptr<cli::RecordReader> reader_for_another_thread() const override {
    return std::make_unique<StoreRecords>(texts_);
  }

 private:
  const TextStore &texts_;
};

}  // namespace

SigindexRunner::SigindexRunner(const TextStore &texts, std::string path, int16_t size_code,
                               int16_t buffer_kb)
    : texts_(texts), path_(std::move(path)), size_code_(size_code), buffer_kb_(buffer_kb) {}

SigindexRunner::~SigindexRunner() {
  if (handle_ >= 0) sigindex_close(handle_);
  if (sliced_handle_ >= 0) sigindex_close(sliced_handle_);
  unmap_slices();
}

void SigindexRunner::unmap_slices() {
  if (slices_map_ != nullptr) ::munmap(slices_map_, slices_map_size_);
  slices_map_ = nullptr;
  slices_map_size_ = 0;
}

void SigindexRunner::build() {
  if (handle_ >= 0) sigindex_close(handle_);
  if (sliced_handle_ >= 0) sigindex_close(sliced_handle_);
  handle_ = sliced_handle_ = -1;
  const int16_t h = sigindex_create(path_.c_str(), buffer_kb_, size_code_, 1, 1);
  if (h < 0) fail("sigindex_create", h);
  for (size_t i = 0; i < texts_.size(); ++i) {
    const int32_t entry = sigindex_add(h, texts_.text(i));
    if (entry < 0) fail("sigindex_add", entry);
  }
  const int16_t rc = sigindex_close(h);
  if (rc != SIGINDEX_OK) fail("sigindex_close", rc);
  // Committed to disk, as the command commits the index it builds and as
  // the sliced copy and the gram filter are committed by their writers: a
  // build with them and one without wait for the disk alike.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0) fail("fdatasync of the index", -1);
  ::close(fd);
}

double SigindexRunner::build_with_both() {
  if (handle_ >= 0) sigindex_close(handle_);
  if (sliced_handle_ >= 0) sigindex_close(sliced_handle_);
  handle_ = sliced_handle_ = -1;
  const std::string slices = path_ + ".slices";
  const std::string grams = path_ + ".grams";
  const auto identity_length = static_cast<uint16_t>(std::min<size_t>(path_.size(), 64));
  const std::string identity(path_.data(), identity_length);
  const auto start = std::chrono::steady_clock::now();
  std::optional<cli::GramLists> lists;
  const unsigned processors = std::max(2u, std::thread::hardware_concurrency());
  std::thread maker([&] {
    try {
      StoreRecords records(texts_);
      lists = cli::make_gram_lists(records, cli::GramKeys{true, 1}, grams, processors - 1);
    } catch (const cli::Failure &f) {
      std::fprintf(stderr, "sigindex-compare: no gram filter: %s\n", f.what());
    }
  });
  build();
  maker.join();
  const int16_t h = sigindex_open(path_.c_str(), buffer_kb_,
                                  SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  if (h < 0) fail("sigindex_open", h);
  std::thread writer([&] {
    try {
      if (lists) {
        cli::put_gram_filter_in_place(cli::write_gram_lists(*lists, identity, grams), grams);
      }
    } catch (const cli::Failure &f) {
      std::fprintf(stderr, "sigindex-compare: no gram filter: %s\n", f.what());
    }
  });
  const int16_t rc = sigindex_slices_build(h, slices.c_str(), path_.data(), identity_length);
  writer.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 1) fail("sigindex_slices_build", rc);
  sigindex_close(h);
  return seconds;
}

void SigindexRunner::open() {
  if (handle_ >= 0) sigindex_close(handle_);
  if (sliced_handle_ >= 0) sigindex_close(sliced_handle_);
  handle_ = sigindex_open(path_.c_str(), buffer_kb_,
                          SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  if (handle_ < 0) fail("sigindex_open", handle_);
  // The copy names the index by any bytes its writer chooses; nothing else
  // writes this index, so its path will do.
  const std::string slices = path_ + ".slices";
  const auto identity_length = static_cast<uint16_t>(std::min<size_t>(path_.size(), 64));
  // The gram filter of the texts, over the keys of this index (case folded,
  // 7-bit text).
  const std::string grams = path_ + ".grams";
  const cli::GramKeys keys{true, 1};
  const std::string identity(path_.data(), identity_length);
  std::string reason;
  const auto start = std::chrono::steady_clock::now();
  int16_t rc = sigindex_slices_build(handle_, slices.c_str(), path_.data(), identity_length);
  if (rc != 1) fail("sigindex_slices_build", rc);
  slices_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  try {
    StoreRecords records(texts_);
    cli::put_gram_filter_in_place(cli::write_gram_filter(records, keys, identity, grams), grams);
  } catch (const cli::Failure &f) {
    reason = f.what();
  }
  slices_size_ = static_cast<int64_t>(std::filesystem::file_size(slices));
  // A second exclusive handle on the same file in this process: both read
  // only, as the command's parallel search opens its own.
  sliced_handle_ = sigindex_open(path_.c_str(), buffer_kb_,
                                 SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  if (sliced_handle_ < 0) fail("sigindex_open (a second handle)", sliced_handle_);
  // The copy mapped and read in place, with no call into the system per
  // slice (the command, one query a process, reads it through the file,
  // where mapping saves nothing). Nothing else writes it while it is mapped.
  unmap_slices();
  const int fd = ::open(slices.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open of the sliced copy", -1);
  slices_map_size_ = static_cast<size_t>(slices_size_);
  slices_map_ = ::mmap(nullptr, slices_map_size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (slices_map_ == MAP_FAILED) {
    slices_map_ = nullptr;
    fail("mmap of the sliced copy", -1);
  }
  rc = sigindex_slices_attach_memory(sliced_handle_, slices_map_, slices_map_size_, path_.data(),
                                     identity_length);
  if (rc != 1) fail("sigindex_slices_attach_memory", rc);
  if (reason.empty()) {
    try {
      grams_size_ = static_cast<int64_t>(std::filesystem::file_size(grams));
      grams_ = cli::GramFilter::open(grams, keys, identity, &reason);
    } catch (const cli::Failure &f) {
      reason = f.what();
    }
  }
  if (!grams_) {
    std::fprintf(stderr, "sigindex-compare: no gram filter: %s\n", reason.c_str());
    std::exit(2);
  }
}

SearchCount SigindexRunner::search(const char *query, int16_t type, bool read_ahead,
                                   bool sliced, bool grams) {
  SearchCount count;
  // The filter's entries, ascending; a candidate outside them is passed over.
  std::optional<std::vector<int32_t>> left;
  if (grams) {
    left = grams_->entries_for(query);
    if (left && left->empty()) return count;  // no entry can match: no scan
  }
  size_t next_left = 0;
  const int16_t handle = sliced ? sliced_handle_ : handle_;
  const int16_t rc = sigindex_set_query(handle, query);
  if (rc != SIGINDEX_OK) fail("sigindex_set_query", rc);
  if (sliced && sigindex_slices_used(handle) != 1) fail("sigindex_slices_used", 0);
  // Verifies candidates [from, to) of the batch, whose texts fill() found.
  const char *texts[kBatch];
  size_t lengths[kBatch];
  int32_t batch[kBatch];
  const auto text_of = [&](int32_t i) { return static_cast<size_t>(batch[i] - 1); };
  const auto fill = [&](int32_t from, int32_t to, bool prefetch) {
    for (int32_t i = from; i < to; ++i) {
      texts[i] = texts_.text(text_of(i));
      lengths[i] = texts_.length(text_of(i));
      if (prefetch) {
        __builtin_prefetch(texts[i]);
        if (lengths[i] > 64) __builtin_prefetch(texts[i] + 64);
      }
    }
  };
  const auto verify = [&](int32_t from, int32_t to) {
    if (to <= from) return;
    const int32_t matches =
        sigindex_verify_many(handle, to - from, texts + from, lengths + from, query, type, nullptr);
    if (matches < 0) fail("sigindex_verify_many", matches);
    count.matches += matches;
  };
  for (bool left_spent = false; !left_spent;) {
    const int32_t got = sigindex_next_candidates(handle, batch, kBatch);
    if (got == 0) break;
    if (got < 0) fail("sigindex_next_candidates", got);
    // Of the batch, those the filter leaves.
    int32_t n = got;
    if (left) {
      n = 0;
      for (int32_t i = 0; i < got; ++i) {
        while (next_left < left->size() && (*left)[next_left] < batch[i]) ++next_left;
        if (next_left == left->size()) {
          left_spent = true;
          break;
        }
        if ((*left)[next_left] == batch[i]) batch[n++] = batch[i];
      }
    }
    count.candidates += n;
    if (!read_ahead) {
      fill(0, n, false);
      verify(0, n);
      continue;
    }
    // In groups of kReadAhead: where the texts start is asked for two groups
    // ahead, the texts themselves one group ahead.
    constexpr int32_t kGroup = kReadAhead;
    for (int32_t i = 0; i < std::min(n, 2 * kGroup); ++i) texts_.prefetch_start(text_of(i));
    fill(0, std::min(n, kGroup), true);
    for (int32_t g = 0; g < n; g += kGroup) {
      const int32_t next = std::min(n, g + kGroup);
      const int32_t after = std::min(n, g + 2 * kGroup);
      for (int32_t i = after; i < std::min(n, g + 3 * kGroup); ++i)
        texts_.prefetch_start(text_of(i));
      fill(next, after, true);
      verify(g, next);
    }
  }
  return count;
}

int64_t SigindexRunner::candidates_only(const char *query) {
  const int16_t rc = sigindex_set_query(handle_, query);
  if (rc != SIGINDEX_OK) fail("sigindex_set_query", rc);
  int64_t candidates = 0;
  int32_t batch[kBatch];
  for (;;) {
    const int32_t got = sigindex_next_candidates(handle_, batch, kBatch);
    if (got == 0) break;
    if (got < 0) fail("sigindex_next_candidates", got);
    candidates += got;
  }
  return candidates;
}

}  // namespace sigindex::bench
