#include "cli/index/engine_index.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "cli/failure.h"
#include "cli/index/sliced_copy.h"
#include "cli/io/file_access.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLockRetryPause = std::chrono::milliseconds(50);

// What a failed engine call was refused for by the system: errno as the
// call left it. The engine's file layer makes POSIX calls, which set errno
// when they fail, and after a failed open or lock it only closes and frees,
// which keep errno; so errno set to 0 before the call and read right after
// a -10 or -20 is the failed call's reason, or 0 when no system call failed.
struct Outcome {
  int32_t code = 0;
  int error = 0;  // errno after a failure; 0: none
};

Outcome call(const std::function<int32_t()> &op) {
  errno = 0;
  Outcome out;
  out.code = op();
  // Only an open or a lock fails on the system call that failed last: other
  // codes may follow a benign failure (a write lock refused on a read-only
  // descriptor, then taken as a read lock) whose errno is still there.
  if (out.code == SIGINDEX_ERR_OPEN || out.code == SIGINDEX_ERR_LOCK) out.error = errno;
  return out;
}

// A lock taken elsewhere: F_OFD_SETLK says EAGAIN on Linux (POSIX also
// allows EACCES, but for an open EACCES means permission denied). A -20
// without a system reason is the engine's own verdict that a lock is held.
bool held_by_another(const Outcome &o, bool retry_open) {
  if (o.code == SIGINDEX_ERR_LOCK)
    return o.error == 0 || o.error == EAGAIN || o.error == EWOULDBLOCK || o.error == EACCES;
  if (retry_open && o.code == SIGINDEX_ERR_OPEN) return o.error == EAGAIN || o.error == EWOULDBLOCK;
  return false;
}

// Runs op until it is refused for something other than a lock that another
// process holds (SIGINDEX_ERR_LOCK, or with retry_open SIGINDEX_ERR_OPEN for
// the sharing lock of an open) or wait_seconds have passed; says once on
// standard error that it is waiting. Any other failure (too many open files,
// no locks available) returns at once, with its errno.
Outcome retry_lock(const std::string &path, double wait_seconds, const std::function<int32_t()> &op,
                   bool retry_open = false) {
  // Most calls find no lock held: the clock is read only once one is.
  Outcome out = call(op);
  if (!held_by_another(out, retry_open)) return out;
  const auto deadline = Clock::now() + std::chrono::duration<double>(wait_seconds);
  bool announced = false;
  for (;;) {
    if (Clock::now() >= deadline) return out;
    if (!announced) {
      std::fprintf(stderr, "sigindex: %s: waiting for a lock held by another process\n",
                   path.c_str());
      announced = true;
    }
    std::this_thread::sleep_for(kLockRetryPause);
    out = call(op);
    if (!held_by_another(out, retry_open)) return out;
  }
}

// The engine's meaning of a code and, when a system call failed, the
// system's reason.
std::string meaning_of(const Outcome &o) {
  std::string text = engine_meaning(o.code);
  if (o.error != 0) text += ": " + std::string(std::strerror(o.error));
  return text;
}

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out.precision(3);
  out << seconds;
  return out.str();
}

}  // namespace

EngineIndex::EngineIndex(std::string path, int16_t handle, const HandleOptions &options)
    : path_(std::move(path)),
      handle_(handle),
      options_(options),
      slices_refused_("no sliced copy was looked for") {}

EngineIndex::EngineIndex(EngineIndex &&other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      options_(other.options_),
      last_error_(other.last_error_),
      slices_refused_(std::move(other.slices_refused_)),
      opened_stamp_(std::move(other.opened_stamp_)),
      grams_(std::move(other.grams_)),
      grams_refused_(std::move(other.grams_refused_)) {}

EngineIndex::~EngineIndex() {
  if (handle_ >= 0) sigindex_close(handle_);
}

EngineIndex EngineIndex::create(const std::string &path, const IndexOptions &options,
                                int buffer_kb) {
  // errno is cleared first, so that only the create's own system failure (a
  // full descriptor table, a folder that cannot be written) is reported.
  errno = 0;
  const int16_t h = sigindex_create(
      path.c_str(), static_cast<int16_t>(buffer_kb), static_cast<int16_t>(options.size_code),
      options.fold_case ? 1 : 0, static_cast<int16_t>(options.char_mode));
  const int error = errno;
  if (h < 0 && error != 0) {
    fail(path, "cannot create the index: " + engine_meaning(h) + ": " + std::strerror(error));
  }
  if (h < 0) fail_engine(path, "cannot create the index", h);
  HandleOptions handle;
  handle.buffer_kb = buffer_kb;
  return EngineIndex(path, h, handle);
}

EngineIndex EngineIndex::open(const std::string &path, const HandleOptions &handle,
                              bool read_only) {
  uint8_t flags = 0;
  if (!handle.shared) flags |= SIGINDEX_OPEN_EXCLUSIVE;
  if (read_only) flags |= SIGINDEX_OPEN_READ_ONLY;
  // The index's identity as the sliced copy names it, read before the open
  // and again after it: a build may rename a new index and then its copy
  // into place at any moment, and only an identity read on both sides of
  // the open is surely the opened file's (a copy of another file is then
  // refused by the engine).
  const bool wants_slices = read_only && !handle.shared && (handle.slices || handle.grams);
  std::optional<FileStamp> before;
  if (wants_slices) {
    try {
      before = stamp_of_path(path);
    } catch (const Failure &) {
      // The open reports what is wrong with the path.
    }
  }
  // An index that another process has open for exclusive use (or that is
  // open here while this asks for exclusive use) cannot be opened: the
  // engine says -10, the system EAGAIN for the sharing lock, and that is
  // retried too.
  const Outcome o = retry_lock(
      path, handle.lock_wait_seconds,
      [&] {
        return static_cast<int32_t>(
            sigindex_open(path.c_str(), static_cast<int16_t>(handle.buffer_kb), flags));
      },
      true);
  const int32_t h = o.code;
  if (held_by_another(o, true)) {
    fail(path,
         "cannot open the index: " + engine_meaning(h) +
             (h == SIGINDEX_ERR_OPEN ? "; another process has it open for exclusive use" : "") +
             "; still held after waiting " + seconds_text(handle.lock_wait_seconds) + " s");
  }
  if (h < 0) fail(path, "cannot open the index: " + meaning_of(o));
  EngineIndex index(path, static_cast<int16_t>(h), handle);
  if (!read_only) {
    index.slices_refused_ = "the index is open for writing";
  } else if (handle.shared) {
    index.slices_refused_ = "a shared handle always reads the signatures themselves";
  } else {
    std::optional<FileStamp> after;
    try {
      after = stamp_of_path(path);
    } catch (const Failure &) {
    }
    if (before && after && *before == *after) {
      index.opened_stamp_ = before;
      if (handle.slices) {
        index.attach_slices(slices_path_for(path));
      } else {
        index.slices_refused_ = "the sliced copy was not asked for";
      }
    } else {
      index.slices_refused_ = "the index file was replaced while it was being opened";
    }
  }
  return index;
}

void EngineIndex::close() {
  const int16_t h = std::exchange(handle_, -1);
  if (h < 0) return;
  // Even a failed close releases the handle: it is never closed twice.
  const int16_t r = sigindex_close(h);
  if (r != SIGINDEX_OK) fail_engine(path_, "cannot close the index", r);
}

int32_t EngineIndex::retry_while_locked(const std::function<int32_t()> &op) {
  const Outcome o = retry_lock(path_, options_.lock_wait_seconds, op);
  last_error_ = o.error;
  return o.code;
}

void EngineIndex::fail_locked_or(const std::string &action, int32_t code) const {
  const Outcome o{code, last_error_};
  if (held_by_another(o, false)) {
    fail(path_, action + ": " + engine_meaning(code) + "; still held after waiting " +
                    seconds_text(options_.lock_wait_seconds) + " s");
  }
  fail(path_, action + ": " + meaning_of(o));
}

int32_t EngineIndex::add(const char *text) {
  // A refused add stores nothing, so the add itself is retried.
  const int32_t entry = retry_while_locked([&] { return sigindex_add(handle_, text); });
  if (entry <= 0) fail_locked_or("cannot add an entry", entry);
  return entry;
}

void EngineIndex::replace(const char *text, int32_t entry) {
  const int32_t r = retry_while_locked(
      [&] { return static_cast<int32_t>(sigindex_replace(handle_, text, entry)); });
  if (r != SIGINDEX_OK) fail_locked_or("cannot replace entry " + std::to_string(entry), r);
}

void EngineIndex::remove(int32_t entry) {
  const int32_t r =
      retry_while_locked([&] { return static_cast<int32_t>(sigindex_delete(handle_, entry)); });
  if (r != SIGINDEX_OK) fail_locked_or("cannot delete entry " + std::to_string(entry), r);
}

bool EngineIndex::set_query(const char *query) { return set_query(query, 1, 0); }

bool EngineIndex::set_query(const char *query, int32_t first, int32_t last) {
  const int32_t r = retry_while_locked([&] {
    return static_cast<int32_t>(last == 0 && first == 1
                                    ? sigindex_set_query(handle_, query)
                                    : sigindex_set_query_range(handle_, query, first, last));
  });
  if (r == SIGINDEX_ERR_EMPTY) return false;
  if (r != SIGINDEX_OK) fail_locked_or("cannot set the query", r);
  count_scan();
  return true;
}

bool EngineIndex::set_query_fuzzy(const char *query, int k, int32_t first, int32_t last) {
  const int32_t r = retry_while_locked([&] {
    const auto edits = static_cast<int16_t>(k);
    return static_cast<int32_t>(first == 1 && last == 0
                                    ? sigindex_set_query_fuzzy(handle_, query, edits)
                                    : sigindex_set_query_fuzzy_range(handle_, query, first,
                                                                     last, edits));
  });
  if (r == SIGINDEX_ERR_EMPTY) return false;
  if (r != SIGINDEX_OK) fail_locked_or("cannot set the approximate query", r);
  count_scan();
  return true;
}

void EngineIndex::count_scan() {
  ++scan_counts_.scans;
  if (uses_slices()) {
    ++scan_counts_.on_copy;
  } else {
    scan_counts_.row_reason = slices_reason();
  }
}

int32_t EngineIndex::next_candidate() {
  const int32_t r = sigindex_next_candidate(handle_);
  if (r < 0) fail_scan(r);
  return r;
}

int32_t EngineIndex::next_candidate_or_code() noexcept { return sigindex_next_candidate(handle_); }

int32_t EngineIndex::next_candidates_or_code(int32_t *out, int32_t n) noexcept {
  return sigindex_next_candidates(handle_, out, n);
}

void EngineIndex::fail_scan(int32_t code) const {
  fail_engine(path_, "cannot scan the index", code);
}

void EngineIndex::attach_slices(const std::string &slices_path) {
  if (!path_exists(slices_path)) {
    sigindex_slices_detach(handle_);
    slices_refused_ = "no sliced copy beside the index (" + slices_path + ")";
    return;
  }
  std::string identity;
  try {
    identity = slices_identity(opened_stamp_ ? *opened_stamp_ : stamp_of_path(path_));
  } catch (const Failure &f) {
    sigindex_slices_detach(handle_);
    slices_refused_ = f.what();
    return;
  }
  const int16_t r = sigindex_slices_attach(handle_, slices_path.c_str(), identity.data(),
                                           static_cast<uint16_t>(identity.size()));
  switch (r) {
    case SIGINDEX_OK:
      slices_refused_.clear();
      break;
    case SIGINDEX_ERR_STALE:
      slices_refused_ =
          "the sliced copy " + slices_path + " was made from another state of the index";
      break;
    case SIGINDEX_ERR_READ:
      slices_refused_ = "the sliced copy " + slices_path + " is damaged or not a sliced copy";
      break;
    default:
      slices_refused_ = "the sliced copy " + slices_path + " cannot be used: " + engine_meaning(r);
  }
}

void EngineIndex::use_grams(const GramKeys &keys) {
  grams_.reset();
  if (!options_.grams) {
    grams_refused_ = "the gram filter was not asked for";
    return;
  }
  if (!opened_stamp_) {
    grams_refused_ = slices_refused_.empty() ? "the index was not checked as it was opened"
                                             : slices_refused_;
    return;
  }
  grams_ = GramFilter::open(grams_path_for(path_), keys, slices_identity(*opened_stamp_),
                            &grams_refused_);
}

void EngineIndex::share_grams(const EngineIndex &other) {
  grams_ = other.grams_;
  grams_refused_ = other.grams_refused_;
}

std::string EngineIndex::grams_reason() const {
  if (grams_ && grams_->damaged()) return "the gram filter " + grams_->path() + " is damaged";
  return grams_ ? "" : grams_refused_;
}

int16_t EngineIndex::build_slices(const std::string &path, const std::string &identity) noexcept {
  return sigindex_slices_build(handle_, path.c_str(), identity.data(),
                               static_cast<uint16_t>(identity.size()));
}

bool EngineIndex::uses_slices() const { return sigindex_slices_used(handle_) == 1; }

bool EngineIndex::slices_let_go() const {
  return sigindex_slices_used(handle_) == SIGINDEX_ERR_READ;
}

std::string EngineIndex::slices_reason() const {
  const int16_t used = sigindex_slices_used(handle_);
  if (used == 1) return "";
  if (!slices_refused_.empty()) return slices_refused_;
  if (used == SIGINDEX_ERR_READ) return "the sliced copy was found damaged and let go";
  if (used == SIGINDEX_ERR_STALE) return "the index changed since its sliced copy was attached";
  return "no query was set on the sliced copy";
}

bool EngineIndex::verify(const char *text, const char *query, MatchType type) const {
  const int16_t r = sigindex_verify(handle_, text, query, static_cast<int16_t>(type));
  if (r < 0) fail_engine(path_, "cannot verify a candidate", r);
  return r == SIGINDEX_OK;
}

}  // namespace sigindex::cli
