#include "cli/search/parallel_search.h"

#include <sched.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/failure.h"

namespace sigindex::cli {
namespace {

constexpr unsigned kMostThreads = 8;

// One slice of the entries and what its search found. Everything but done
// belongs to the thread that searches the slice until done is set.
struct Slice {
  int32_t first = 0;
  int32_t last = 0;
  std::string output;
  std::vector<size_t> match_ends;  // with a limit: where each match's output ends
  uint64_t matches = 0;            // the matches in output, also when the search failed
  uint64_t candidates = 0;
  std::exception_ptr failure;
  bool done = false;  // guarded by Slices::mutex
};

class Slices {
 public:
  Slices(uint64_t count, size_t n) : slices_(n) {
    for (size_t i = 0; i < n; ++i) {
      slices_[i].first = static_cast<int32_t>(count * i / n + 1);
      slices_[i].last = static_cast<int32_t>(count * (i + 1) / n);
    }
  }
  size_t size() const { return slices_.size(); }
  Slice &operator[](size_t i) { return slices_[i]; }

  // The next slice for a thread to search; size() when none is left.
  size_t take() {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    return i < slices_.size() && !beyond_last_needed(i) ? i : slices_.size();
  }
  // No slice after i is needed any more: a failure in i, or the limit
  // reached with it.
  void last_needed(size_t i) {
    size_t was = last_needed_.load();
    while (i < was && !last_needed_.compare_exchange_weak(was, i)) {
    }
  }
  bool beyond_last_needed(size_t i) const {
    return i > last_needed_.load(std::memory_order_relaxed);
  }

  void finish(size_t i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slices_[i].done = true;
    }
    finished_.notify_all();
  }
  bool done(size_t i, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) finished_.wait(lock, [&] { return slices_[i].done; });
    return slices_[i].done;
  }

 private:
  std::vector<Slice> slices_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> last_needed_{SIZE_MAX};
  std::mutex mutex_;
  std::condition_variable finished_;
};

// Searches slices until none is left, on one handle and reader; after_each
// (when given) runs after each slice.
void search_slices(Slices &slices, EngineIndex &index, LineRecords &records,
                   const QueryPlan &plan, const GramEntries &gram_entries, int64_t limit,
                   const MatchFormatter &format, const std::function<void()> &after_each = {}) {
  for (size_t i; (i = slices.take()) < slices.size();) {
    Slice &slice = slices[i];
    try {
      const auto on_match = [&](uint64_t entry, std::string_view text) {
        format(slice.output, entry, text);
        ++slice.matches;
        if (limit > 0) slice.match_ends.push_back(slice.output.size());
      };
      const SearchRange range{slice.first, slice.last,
                              [&slices, i] { return slices.beyond_last_needed(i); },
                              &gram_entries};
      const SearchTotals found =
          search_records(index, records, plan, limit, on_match, range);
      slice.candidates = found.candidates;
    } catch (...) {
      slice.failure = std::current_exception();
      slices.last_needed(i);
    }
    slices.finish(i);
    if (after_each) after_each();
  }
}

// The other threads, each with its handle and reader; joined (after every
// slice beyond the first is called off) when it goes, however it goes.
class Helpers {
 public:
  explicit Helpers(Slices &slices) : slices_(slices) {}
  ~Helpers() {
    if (!finished_) slices_.last_needed(0);
    for (std::thread &t : threads_) t.join();
  }
  void start(std::function<void()> work) { threads_.emplace_back(std::move(work)); }
  void finished() { finished_ = true; }

 private:
  Slices &slices_;
  std::vector<std::thread> threads_;
  bool finished_ = false;
};

// The helpers' opens of their handles, each into its slot, on the helpers'
// own threads at once; done once every helper has opened its handle or
// failed to.
class HelperOpens {
 public:
  explicit HelperOpens(size_t helpers) : left_(helpers) {}
  // Opens a handle into slot by open() unless an open failed before; true
  // when the slot holds it. A failure is kept for the search to report.
  template <class Open>
  bool open(std::optional<EngineIndex> &slot, const Open &open) {
    std::exception_ptr failure;
    if (!failed_.load()) {
      try {
        slot.emplace(open());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure && !failure_) {
      failure_ = failure;
      failed_.store(true);
    }
    if (--left_ == 0) all_done_.notify_all();
    return slot.has_value() && !failed_.load();
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_ == 0;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    all_done_.wait(lock, [&] { return left_ == 0; });
  }
  // The first failure; read once done.
  std::exception_ptr failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_done_;
  size_t left_;
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
};

// Writes the output of finished slices in entry order as they finish, up to
// the limit, and keeps the failure of the first failed slice it reaches.
class InOrderWriter {
 public:
  InOrderWriter(Slices &slices, int64_t limit, OutputBuffer &out, SearchTotals &totals)
      : slices_(slices), limit_(limit), out_(out), totals_(totals) {}

  // Writes the finished slices from the next one on; with wait, waits for
  // each of them to finish.
  void write_finished(bool wait) {
    while (written_ < slices_.size() && slices_.done(written_, wait)) {
      Slice &slice = slices_[written_];
      // A failed slice holds the matches before its failure.
      uint64_t take = slice.matches;
      if (limit_ > 0)
        take = std::min<uint64_t>(take, static_cast<uint64_t>(limit_) - totals_.matches);
      out_.append(take == slice.matches
                      ? std::string_view(slice.output)
                      : std::string_view(slice.output)
                            .substr(0, take == 0 ? 0 : slice.match_ends[take - 1]));
      totals_.matches += take;
      totals_.candidates += slice.candidates;
      std::string().swap(slice.output);
      if (slice.failure && (limit_ < 0 || totals_.matches < static_cast<uint64_t>(limit_))) {
        failure_ = slice.failure;
        written_ = slices_.size();
        return;
      }
      if (limit_ > 0 && totals_.matches >= static_cast<uint64_t>(limit_)) {
        slices_.last_needed(written_);
        written_ = slices_.size();
        return;
      }
      ++written_;
    }
  }
  const std::exception_ptr &failure() const { return failure_; }

 private:
  Slices &slices_;
  const int64_t limit_;
  OutputBuffer &out_;
  SearchTotals &totals_;
  size_t written_ = 0;
  std::exception_ptr failure_;
};

// One arena of the C library's allocator for the whole process. The threads
// allocate little (a query's state, a slice's output); the library would give
// each thread that allocates an arena of its own, set up by four mapping
// calls and served from fresh pages, where one arena for this short-lived
// process serves them from pages it already has (a search of a million
// records: half a millisecond less). Blocks of any size come from that
// arena and stay there once freed: a block mapped for itself (the library
// maps those of 128 KiB and more: a window of merged candidates, a span of
// records read at once) would be unmapped when freed, and in a process with
// several threads every unmapping interrupts each processor they ran on to
// flush its translations. Harmless where the library has no such setting.
void use_one_allocator_arena() {
#if defined(M_ARENA_MAX)
  ::mallopt(M_ARENA_MAX, 1);
#endif
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

// The processors this process may run on (its affinity mask, which a
// container or taskset narrows), at least 1.
unsigned processors_to_run_on() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned search_threads(uint64_t count, unsigned threads) {
  if (threads == 0) threads = std::min(kMostThreads, processors_to_run_on());
  const uint64_t worth = count / kMinSliceEntries;
  return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, worth)));
}

SearchTotals search_lines_in_parallel(EngineIndex &index, const FileIdentity &index_file,
                                      const HandleOptions &handle, LineRecords &records,
                                      const QueryPlan &plan, int64_t limit,
                                      unsigned threads, const MatchFormatter &format,
                                      OutputBuffer &out, const GramEntries *gram_entries) {
  const auto start = std::chrono::steady_clock::now();
  use_one_allocator_arena();
  GramEntries own_gram_entries;
  if (gram_entries == nullptr) {
    own_gram_entries = gram_filter_entries(index, plan);
    gram_entries = &own_gram_entries;
  }
  const uint64_t count = records.count();
  const size_t slice_count = static_cast<size_t>(std::max<uint64_t>(
      1, std::min<uint64_t>(uint64_t{threads} * kSlicesPerThread, count / kMinSliceEntries)));
  Slices slices(count, slice_count);
  // Each helper opens its own handle on its own thread, while this thread
  // and the helpers already open search: an open is some twenty calls into
  // the system, a tenth to a quarter of a millisecond here, and seven of
  // them one after another held every helper back by a millisecond. The
  // engine takes each handle's slot under a lock of its own; a search on
  // one handle never touches another's. Every handle is closed here, once
  // the helpers are joined.
  std::vector<std::optional<EngineIndex>> indexes(threads > 0 ? threads - 1 : 0);
  std::vector<std::unique_ptr<LineRecords>> readers;
  for (unsigned t = 1; t < threads; ++t) readers.push_back(records.another_reader());
  HelperOpens opens(indexes.size());
  SearchTotals totals;
  InOrderWriter writer(slices, limit, out, totals);
  {
    Helpers helpers(slices);
    for (size_t t = 0; t < indexes.size(); ++t) {
      helpers.start([&, t] {
        if (!opens.open(indexes[t], [&] {
              EngineIndex helper = EngineIndex::open(index.path(), handle, true);
              helper.share_grams(index);
              return helper;
            }))
          return;
        search_slices(slices, *indexes[t], *readers[t], plan, *gram_entries, limit, format);
      });
    }
    // Nothing is written before every handle is open, and the index is
    // still the file that was opened: a failed open, or an index replaced
    // meanwhile, fails the search before its first line.
    bool checked = false;
    const auto may_write = [&] {
      if (!checked && opens.done()) {
        if (opens.failure()) std::rethrow_exception(opens.failure());
        if (!(file_identity(index.path()) == index_file)) {
          fail(index.path(),
               "the index was replaced while the search opened it; run the search again");
        }
        checked = true;
      }
      return checked;
    };
    // This thread searches slices too, and writes out the finished ones in
    // order as it goes.
    search_slices(slices, index, records, plan, *gram_entries, limit, format, [&] {
      if (may_write()) writer.write_finished(false);
    });
    opens.wait();
    may_write();
    writer.write_finished(true);
    helpers.finished();
  }
  if (writer.failure()) std::rethrow_exception(writer.failure());
  for (const std::optional<EngineIndex> &helper_index : indexes) {
    if (helper_index) totals.add_scans(*helper_index);
  }
  totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return totals;
}

}  // namespace sigindex::cli
