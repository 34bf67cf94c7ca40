#include "bench/compare/sigindex_runner.h"

#include <cstdio>
#include <cstdlib>

#include "sigindex/sigindex.h"

namespace sigindex::bench {
namespace {

[[noreturn]] void fail(const char *what, int32_t code) {
  std::fprintf(stderr, "sigindex-compare: %s failed: %d (%s)\n", what, static_cast<int>(code),
               sigindex_result_text(code));
  std::exit(2);
}

}  // namespace

SigindexRunner::SigindexRunner(const TextStore &texts, std::string path, int16_t size_code,
                               int16_t buffer_kb)
    : texts_(texts), path_(std::move(path)), size_code_(size_code), buffer_kb_(buffer_kb) {}

SigindexRunner::~SigindexRunner() {
  if (handle_ >= 0) sigindex_close(handle_);
}

void SigindexRunner::build() {
  if (handle_ >= 0) sigindex_close(handle_);
  handle_ = -1;
  const int16_t h = sigindex_create(path_.c_str(), buffer_kb_, size_code_, 1, 1);
  if (h < 0) fail("sigindex_create", h);
  for (size_t i = 0; i < texts_.size(); ++i) {
    const int32_t entry = sigindex_add(h, texts_.text(i));
    if (entry < 0) fail("sigindex_add", entry);
  }
  const int16_t rc = sigindex_close(h);
  if (rc != SIGINDEX_OK) fail("sigindex_close", rc);
}

void SigindexRunner::open() {
  if (handle_ >= 0) sigindex_close(handle_);
  handle_ = sigindex_open(path_.c_str(), buffer_kb_, SIGINDEX_OPEN_EXCLUSIVE);
  if (handle_ < 0) fail("sigindex_open", handle_);
}

SearchCount SigindexRunner::search(const char *query, int16_t type, bool read_ahead) {
  SearchCount count;
  const int16_t rc = sigindex_set_query(handle_, query);
  if (rc != SIGINDEX_OK) fail("sigindex_set_query", rc);
  auto verify = [&](int32_t entry) {
    const int16_t match =
        sigindex_verify(handle_, texts_.text(static_cast<size_t>(entry - 1)), query, type);
    if (match < 0) fail("sigindex_verify", match);
    count.matches += match;
  };
  int32_t ring[kReadAhead];
  size_t head = 0, tail = 0;
  for (;;) {
    const int32_t entry = sigindex_next_candidate(handle_);
    if (entry == 0) break;
    if (entry < 0) fail("sigindex_next_candidate", entry);
    ++count.candidates;
    if (!read_ahead) {
      verify(entry);
      continue;
    }
    texts_.prefetch(static_cast<size_t>(entry - 1));
    ring[head++ % kReadAhead] = entry;
    if (head - tail == kReadAhead) verify(ring[tail++ % kReadAhead]);
  }
  while (tail < head) verify(ring[tail++ % kReadAhead]);
  return count;
}

int64_t SigindexRunner::candidates_only(const char *query) {
  const int16_t rc = sigindex_set_query(handle_, query);
  if (rc != SIGINDEX_OK) fail("sigindex_set_query", rc);
  int64_t candidates = 0;
  for (;;) {
    const int32_t entry = sigindex_next_candidate(handle_);
    if (entry == 0) break;
    if (entry < 0) fail("sigindex_next_candidate", entry);
    ++candidates;
  }
  return candidates;
}

}  // namespace sigindex::bench
