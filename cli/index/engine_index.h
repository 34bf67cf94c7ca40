// An index handle of the engine's C API, owned: the destructor closes a handle
// that a failure left open. Every engine failure becomes a Failure naming the
// index file, the meaning of the code and, when a system call failed, the
// system's reason. A lock that another process holds (-20, or -10 when its
// sharing lock keeps an open off) is retried for the handle's bounded wait,
// then reported; every other failure is reported at once.
#ifndef SIGINDEX_CLI_INDEX_ENGINE_INDEX_H_
#define SIGINDEX_CLI_INDEX_ENGINE_INDEX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/index/gram_filter.h"
#include "cli/index/index_options.h"
#include "cli/io/file_access.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {

// The match types of a search: sigindex_verify's numbers.
enum class MatchType : int16_t {
  prefix = SIGINDEX_MATCH_PREFIX,
  suffix = SIGINDEX_MATCH_SUFFIX,
  words = SIGINDEX_MATCH_ALL_WORDS,
  substring = SIGINDEX_MATCH_SUBSTRING,
};

class EngineIndex {
 public:
  // Creates (or empties) the index file at path; the handle is exclusive.
  static EngineIndex create(const std::string &path, const IndexOptions &options, int buffer_kb);
  // Opens an existing index: exclusive unless handle.shared, read only when asked.
  static EngineIndex open(const std::string &path, const HandleOptions &handle, bool read_only);

  EngineIndex(EngineIndex &&other) noexcept;
  EngineIndex &operator=(EngineIndex &&) = delete;
  EngineIndex(const EngineIndex &) = delete;
  ~EngineIndex();

  // Closes the handle; appended entries still waiting are written first.
  void close();

  // Appends an entry and returns its number.
  int32_t add(const char *text);
  void replace(const char *text, int32_t entry);
  void remove(int32_t entry);

  // Sets the query; false when the index has no entries (nothing can match).
  bool set_query(const char *query);
  // The same for entries first to last only (last 0: to the end).
  bool set_query(const char *query, int32_t first, int32_t last);
  // An approximate query of k edits (0 to SIGINDEX_FUZZY_MAX_EDITS) for
  // entries first to last (last 0: to the end): its candidates are the
  // entries whose signatures hold enough of its bits (see
  // sigindex_set_query_fuzzy). False when the index has no entries.
  bool set_query_fuzzy(const char *query, int k, int32_t first = 1, int32_t last = 0);
  // The next candidate, 0 when none is left.
  int32_t next_candidate();
  // The same as the engine answers it: a negative code is not reported, so
  // that a caller that reads candidates ahead reports it in its turn, with
  // fail_scan. After 0 or a code, call neither again for this query.
  int32_t next_candidate_or_code() noexcept;
  // Up to n (at least 1) candidates into out: how many, 0 when none is left,
  // or the engine's code of a failure met before any.
  int32_t next_candidates_or_code(int32_t *out, int32_t n) noexcept;
  [[noreturn]] void fail_scan(int32_t code) const;
  bool verify(const char *text, const char *query, MatchType type) const;

  const std::string &path() const { return path_; }

  // The sliced copy of the signatures (cli/index/sliced_copy.h). open()
  // attaches the copy beside a read-only, unshared handle's index by itself
  // (unless handle.slices is false); attach_slices does it for another path.
  // A copy that is missing, damaged or made from another state of the index
  // is not used and not a failure: the queries run the row scan, and
  // slices_reason says why.
  // The copy is bound to the index by the identity open() read on both
  // sides of the open, or, for a handle open() did not check so, by the
  // path's identity now.
  void attach_slices(const std::string &slices_path);
  // Writes the copy of this handle's index to path: the engine's code (1 on
  // success); never fails.
  int16_t build_slices(const std::string &path, const std::string &identity) noexcept;
  // Whether the query set last is served by the sliced copy.
  bool uses_slices() const;
  // Empty when uses_slices(); otherwise why the query runs the row scan.
  std::string slices_reason() const;
  // Whether a sliced copy is attached (queries use it while it holds); why
  // not when it is not.
  bool slices_attached() const { return slices_refused_.empty(); }
  const std::string &slices_refusal() const { return slices_refused_; }

  // The gram filter beside the index (cli/index/gram_filter.h), for an
  // index whose keys are keys: opened for a handle whose sliced copy open()
  // looked for (and handle.grams), bound to the identity open() read. A
  // filter that is missing, damaged or made from another state is not used
  // and not a failure: grams() is null then, and grams_reason says why.
  void use_grams(const GramKeys &keys);
  // Uses the filter other opened (the handles of one search share one).
  void share_grams(const EngineIndex &other);
  const GramFilter *grams() const { return grams_.get(); }
  // Why grams() is null, or, once a query found it damaged, that.
  std::string grams_reason() const;

  // The queries set on this handle since it was opened, and of them those
  // that its sliced copy took over; why the last one it did not take was
  // left to the row scan.
  struct ScanCounts {
    uint32_t scans = 0;
    uint32_t on_copy = 0;
    std::string row_reason;
  };
  const ScanCounts &scan_counts() const { return scan_counts_; }
  // Whether a query found the sliced copy damaged (and let it go).
  bool slices_let_go() const;

 private:
  EngineIndex(std::string path, int16_t handle, const HandleOptions &options);
  // Calls op until it gives something other than -20 for a lock that
  // another process holds, or the wait is over; keeps the errno of a failure.
  int32_t retry_while_locked(const std::function<int32_t()> &op);
  [[noreturn]] void fail_locked_or(const std::string &action, int32_t code) const;

  std::string path_;
  int16_t handle_ = -1;
  HandleOptions options_;
  int last_error_ = 0;          // errno of the last failure that retry_while_locked saw
  std::string slices_refused_;  // why no sliced copy is attached; empty when one is
  std::optional<FileStamp> opened_stamp_;  // the index's identity around the open
  std::shared_ptr<const GramFilter> grams_;
  std::string grams_refused_ = "no gram filter was looked for";
  ScanCounts scan_counts_;
  void count_scan();
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_ENGINE_INDEX_H_
