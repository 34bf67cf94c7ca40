/*
 * Looks at an index file through the engine's fts_examine calls and turns their return codes into
 * failures that name the path. ExaminedIndex keeps one handle and the facts last read through it;
 * require_usable_index and require_index_file open one for the length of the call and hand back a
 * copy of its facts. repair_count and roll_back_append write instead, each through a repair handle
 * of its own that is closed before an error of the work is reported.
 */
#include "cli/index/index_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cli/failure.h"
#include "cli/io/file_access.h"
#include "engine/control_block.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {

ExaminedIndex::ExaminedIndex(const std::string &path) : path_(path) {
  const FileFacts file = require_readable_file(path, "index");
  if (file.size < static_cast<uint64_t>(kHeaderSize)) {
    fail(path, "not an index: the file is shorter than the 512-byte index header");
  }
  open();
}

ExaminedIndex::~ExaminedIndex() { close(); }

void ExaminedIndex::open() {
  // Cleared first because a call that fails without a system error leaves errno alone, and an old
  // value would then be reported as the cause.
  errno = 0;
  const int16_t h = fts_examine_open(path_.c_str());
  if (h < 0) {
    // The file layer's failed open leaves its errno (too many open files).
    const int error = h == SIGINDEX_ERR_OPEN ? errno : 0;
    fail(path_, "cannot read the index: " + engine_meaning(h) +
                    (error != 0 ? ": " + std::string(std::strerror(error)) : ""));
  }
  handle_ = h;
  const int16_t rc = fts_examine_facts(handle_, 0, facts_);
  if (rc != 1) {
    // The constructor calls open, and an object whose constructor throws never gets its destructor
    // run, so the handle has to be given back here.
    close();
    fail_engine(path_, "cannot read the index", rc);
  }
}

void ExaminedIndex::close() noexcept {
  if (handle_ >= 0) fts_examine_close(handle_);
  // Marks the handle as gone, so that a second close does nothing: when the open in
  // reread_under_header_lock fails, the destructor still calls close afterwards.
  handle_ = -1;
}

void ExaminedIndex::reread_under_header_lock() {
  // The deadline is tested only after an attempt, so the lock is tried at least once, then about
  // every 5 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    errno = 0;
    const int16_t rc = fts_examine_facts(handle_, 1, facts_);
    if (rc == 1) return;
    // Only a lock taken elsewhere (EAGAIN) is waited for.
    const int error = errno;
    if (rc != SIGINDEX_ERR_LOCK) fail_engine(path_, "cannot read the index", rc);
    // An errno of 0 counts as a held lock too and is retried; another system error would not pass
    // with waiting, so it fails at once.
    if (error != 0 && error != EAGAIN && error != EWOULDBLOCK && error != EACCES) {
      fail(path_, "cannot read the index: " + engine_meaning(rc) + ": " + std::strerror(error));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The lock stays held: the header is read again as it can be, without it.
  close();
  // Opens the path afresh, so if the file was replaced during the wait, the facts are now those of
  // the new file.
  open();
}

int32_t ExaminedIndex::read_signatures(int32_t first, int32_t count, uint8_t *out) const {
  const int32_t got = fts_examine_signatures(handle_, first, count, out);
  if (got < 0) fail_engine(path_, "cannot read the index's signatures", got);
  return got;
}

std::string header_problem(const IndexFacts &h) {
  switch (h.fault) {
    case HeaderFault::none:
      return {};
    case HeaderFault::sig_size:
      return "signature size " + std::to_string(h.sig_size) +
             " is not a power of two from 16 to 1024";
    case HeaderFault::sig_shift:
      return "signature shift " + std::to_string(h.sig_shift) + " does not match signature size " +
             std::to_string(h.sig_size);
    case HeaderFault::entry_count:
      return "entry count " + std::to_string(h.entry_count) + " is negative";
    case HeaderFault::pair_table:
      return "pair table flag set does not go with signature size " + std::to_string(h.sig_size);
  }
  // Reached by a fault that has no case above, so an unknown fault still gives a non-empty text
  // and is refused.
  return "header values the engine cannot work with";
}

IndexFacts require_usable_index(const std::string &path) {
  const ExaminedIndex index(path);
  const std::string problem = header_problem(index.facts());
  if (!problem.empty()) fail(path, "not an index: " + problem);
  return index.facts();
}

IndexFacts require_index_file(const std::string &path) {
  ExaminedIndex index(path);
  const std::string problem = header_problem(index.facts());
  if (!problem.empty()) fail(path, "not an index: " + problem);
  // A shared writer raises the count just before it appends: a count ahead
  // of the signatures is read again under the header lock before it counts.
  if (index.facts().whole_entries < index.facts().entry_count) index.reread_under_header_lock();
  const IndexFacts &h = index.facts();
  if (h.whole_entries < h.entry_count) {
    fail(path, "damaged index: the header counts " + std::to_string(h.entry_count) +
                   " entries but the file holds only " + std::to_string(h.whole_entries) +
                   " (run 'sigindex check')");
  }
  return h;
}

std::optional<IndexOptions> options_of(const IndexFacts &h) {
  const int16_t size_code = fts_size_code_of(h.sig_size);
  if (size_code == 0) return std::nullopt;
  IndexOptions o;
  o.size_code = size_code;
  o.fold_case = h.fold_case != 0;
  // Every mode other than 1 is taken as 2, bytes as stored.
  o.char_mode = h.char_mode == 1 ? 1 : 2;
  return o;
}

namespace {

bool count_agrees(const IndexFacts &f) {
  // Stricter than require_index_file: signatures beyond the count, or a partial one at the end,
  // also call for a repair.
  return f.whole_entries == f.entry_count && f.tail_bytes == 0;
}

}  // namespace

CountRepair repair_count(const std::string &path) {
  CountRepair result;
  // The handle of this first look is closed again when require_usable_index returns, so it does
  // not stand in the way of the repair handle opened below.
  if (count_agrees(require_usable_index(path))) return result;
  const std::string action = "cannot repair the index";
  const int16_t h = fts_examine_open_for_repair(path.c_str());
  if (h < 0) {
    fail(path, action + ": " + engine_meaning(h) +
                   (h == SIGINDEX_ERR_OPEN ? "; another process may have it open" : ""));
  }
  IndexFacts facts{};
  int16_t rc = fts_examine_facts(h, 1, facts);
  // A writer may have finished since the first look, so the decision rests on facts read under the
  // lock. For example, a count of 120 over 100 whole signatures and 7 tail bytes is rolled back to
  // 100 and reported as {true, 120, 100, 7}; if the figures agree by now, the result stays
  // unrepaired.
  if (rc == 1 && header_problem(facts).empty() && !count_agrees(facts)) {
    rc = fts_examine_roll_back(h, facts.whole_entries);
    result = CountRepair{true, facts.entry_count, facts.whole_entries, facts.tail_bytes};
  }
  // Closed before either code is tested, so a failure does not leave the handle open; the error of
  // the work is reported ahead of one from closing.
  const int16_t closed = fts_examine_close(h);
  if (rc != 1) fail_engine(path, action, rc);
  if (closed != 1) fail_engine(path, action, closed);
  return result;
}

void roll_back_append(const std::string &path, int32_t count) {
  const int16_t h = fts_examine_open_for_repair(path.c_str());
  if (h < 0) fail_engine(path, "cannot take back the failed append", h);
  // The count is the caller's and is not compared with the header first, unlike in repair_count.
  const int16_t rc = fts_examine_roll_back(h, count);
  const int16_t closed = fts_examine_close(h);
  if (rc != 1) fail_engine(path, "cannot take back the failed append", rc);
  if (closed != 1) fail_engine(path, "cannot take back the failed append", closed);
}

}  // namespace sigindex::cli
