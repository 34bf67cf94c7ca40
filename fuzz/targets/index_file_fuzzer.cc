// Fuzz target: an index file's bytes, opened through the file layer, then
// queried, added to, changed and closed, with an optional failing call.
//
// Input: byte 0 = open flags (bits 0-1), buffer size (bits 2-3: 1, 2, 4 or
// 63 KB) and whether the failure persists (bit 4); bytes 1-2 = the file-layer
// call that fails (little-endian, 0 for none); byte 3 = the seed of the
// operations; the rest is the file.
//
// Checks: every result is one the operation may give; candidates ascend and
// never name an entry beyond the file or one marked deleted; without a
// failure, an approximate query's candidates include the containment
// query's and are exactly the entries whose signatures in the file hold
// enough of the query's bits; a refused file
// and a read-only handle leave the bytes unchanged; without a failure, an
// exclusive writer's close leaves the count equal to the whole signatures;
// nothing is left behind.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/handle_table.h"
#include "engine/signature.h"
#include "fuzz/support/engine_checks.h"
#include "fuzz/support/fuzz_check.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/memory_files.h"
#include "sigindex/sigindex.h"
#include "tests/reliability/operation_codes.h"

namespace sigindex::fuzzing {
using sigindex::reliability::allowed_result;
using sigindex::reliability::Kind;
using sigindex::reliability::Op;

namespace {

const char *const kPath = "/fuzz/index.idx";
const char *const kWords[] = {"ab",  "smith", "john", "church",     "1851",
                              "a b", "",      "x",    "\t\x01\xff", "births"};

std::string random_text(std::mt19937 &random) {
  std::string t;
  const int words = static_cast<int>(random() % 4);
  for (int i = 0; i < words; ++i) {
    if (i) t += ' ';
    t += kWords[random() % (sizeof kWords / sizeof kWords[0])];
  }
  return t;
}

// Whole signatures of the file and whether entry n is marked deleted.
struct FileView {
  const std::vector<uint8_t> *bytes;
  int32_t sig_size;
  int32_t whole() const {
    return bytes->size() < 512
               ? 0
               : static_cast<int32_t>((bytes->size() - 512) / static_cast<size_t>(sig_size));
  }
  bool deleted(int32_t n) const {
    return ((*bytes)[512 + static_cast<size_t>(n - 1) * static_cast<size_t>(sig_size)] & 0x80) != 0;
  }
};

// The candidates of the query set on h, until 0 or a failure (its code in
// *error, else 0).
std::vector<int32_t> walk(int16_t h, Kind kind, int32_t *error) {
  std::vector<int32_t> out;
  *error = 0;
  for (int i = 0; i < 100000; ++i) {
    const int32_t c = sigindex_next_candidate(h);
    FUZZ_CHECK(allowed_result(Op::kNextCandidate, kind, c), "next gave %d", c);
    if (c < 0) *error = c;
    if (c <= 0) break;
    FUZZ_CHECK(out.empty() || c > out.back(), "candidate %d after %d", c, out.back());
    out.push_back(c);
  }
  return out;
}

// An approximate query with a random k (some out of range), whole or over a
// range. Without a failure its candidates hold every containment candidate
// and are the entries, up to the handle's count and any beyond it the scan
// read, whose live signatures in the file hold at least max(0, B - 2k) of
// the query's B bits.
void check_fuzzy_query(int16_t h, Kind kind, const FileView &view, const std::string &text,
                       std::mt19937 &random, bool exact) {
  const auto k = static_cast<int16_t>(static_cast<int>(random() % 11) - 1);
  const bool ranged = random() % 3 == 0;
  const int32_t first = ranged ? static_cast<int32_t>(random() % 60) + 1 : 1;
  const int32_t last = ranged ? first + static_cast<int32_t>(random() % 60) : INT32_MAX;
  std::vector<int32_t> contained;
  int32_t contained_error = 0;
  if (exact) {
    const int16_t r = sigindex_set_query_range(h, text.c_str(), first, last);
    FUZZ_CHECK(allowed_result(Op::kSetQueryRange, kind, r), "set_query_range gave %d", r);
    if (r == SIGINDEX_OK) contained = walk(h, kind, &contained_error);
  }
  const int16_t r = ranged ? sigindex_set_query_fuzzy_range(h, text.c_str(), first, last, k)
                           : sigindex_set_query_fuzzy(h, text.c_str(), k);
  if (k < 0 || k > SIGINDEX_FUZZY_MAX_EDITS) {
    FUZZ_CHECK(r == SIGINDEX_ERR_PARAMS, "k %d gave %d", k, r);
    return;
  }
  FUZZ_CHECK(allowed_result(Op::kSetQuery, kind, r), "set_query_fuzzy gave %d", r);
  if (r != SIGINDEX_OK) return;
  int32_t error = 0;
  const std::vector<int32_t> got = walk(h, kind, &error);
  for (int32_t c : got) {
    FUZZ_CHECK(c >= first && c <= last, "candidate %d outside %d to %d", c, first, last);
    FUZZ_CHECK(c <= view.whole(), "candidate %d beyond the %d entries of the file", c,
               view.whole());
  }
  if (!exact || error != 0 || contained_error != 0) return;
  const ControlBlock &cb = *fts_check_handle(h);
  std::vector<uint8_t> query_sig(static_cast<size_t>(view.sig_size));
  fts_make_signature(text.c_str(), cb, query_sig.data());
  int bits = 0;
  for (uint8_t b : query_sig) bits += std::popcount(b);
  const int need = std::max(0, bits - 2 * k);
  auto enough = [&](int32_t n) {
    const uint8_t *e = view.bytes->data() + 512 + static_cast<size_t>(n - 1) * view.sig_size;
    if (e[0] & 0x80) return false;
    int held = 0;
    for (size_t i = 0; i < query_sig.size(); ++i) held += std::popcount(static_cast<uint8_t>(e[i] & query_sig[i]));
    return held >= need;
  };
  for (int32_t c : got) FUZZ_CHECK(enough(c), "candidate %d holds too few of %d bits", c, bits);
  const int32_t end = std::min({last, cb.entry_count, view.whole()});
  for (int32_t n = first; n <= end; ++n) {
    FUZZ_CHECK(!enough(n) || std::binary_search(got.begin(), got.end(), n),
               "entry %d holds enough bits but is no candidate (k %d)", n, k);
  }
  for (int32_t c : contained) {
    FUZZ_CHECK(std::binary_search(got.begin(), got.end(), c),
               "containment candidate %d is no candidate at k %d", c, k);
  }
}

}  // namespace

int fuzz_one_input(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    use_counting_memory();
    return true;
  }();
  (void)ready;
  use_memory_files();
  FuzzInput in(data, size);
  const uint8_t control = in.byte();
  const uint8_t flags = control & 3;
  const int16_t kbs[] = {1, 2, 4, 63};
  const int16_t buffer_kb = kbs[(control >> 2) & 3];
  const bool persist = (control & 0x10) != 0;
  const uint16_t fault = in.u16();
  std::mt19937 random(in.byte());
  put_file(kPath, in.rest(), in.left());
  const std::vector<uint8_t> start(in.rest(), in.rest() + in.left());
  const Kind kind = (flags & SIGINDEX_OPEN_EXCLUSIVE) ? Kind::kExclusive : Kind::kShared;

  fail_call(fault, persist);
  const int16_t h = sigindex_open(kPath, buffer_kb, flags);
  FUZZ_CHECK(allowed_result(Op::kOpen, kind, h), "open gave %d", h);
  check_handle_table();
  const std::vector<uint8_t> *file = find_file(kPath);
  if (h < 0) {
    FUZZ_CHECK(*file == start, "a refused open changed the file");
    fail_call(0, false);
    check_nothing_left();
    return 0;
  }
  const bool shared = fts_handle_slot(h).shared != 0;
  const Kind handle_kind =
      shared ? (flags & SIGINDEX_OPEN_READ_ONLY ? Kind::kReadOnly : Kind::kShared) : Kind::kExclusive;
  FileView view{file, fts_check_handle(h)->sig_size};
  const int steps = static_cast<int>(random() % 24);
  for (int s = 0; s < steps; ++s) {
    const std::string text = random_text(random);
    const int32_t n = static_cast<int32_t>(random() % 70) - 3;
    switch (random() % 7) {
      case 0:
      case 1: {
        const int32_t r = sigindex_add(h, text.c_str());
        FUZZ_CHECK(allowed_result(Op::kAdd, handle_kind, r), "add gave %d", r);
        break;
      }
      case 2: {
        const int16_t r = sigindex_replace(h, text.c_str(), n);
        FUZZ_CHECK(allowed_result(Op::kReplace, handle_kind, r), "replace gave %d", r);
        break;
      }
      case 3: {
        const int16_t r = sigindex_delete(h, n);
        FUZZ_CHECK(allowed_result(Op::kDelete, handle_kind, r), "delete gave %d", r);
        break;
      }
      case 4: {
        const int16_t r =
            sigindex_verify(h, text.c_str(), random_text(random).c_str(), static_cast<int16_t>(n % 6));
        FUZZ_CHECK(r == 0 || r == 1, "verify gave %d", r);
        break;
      }
      case 5: {
        check_fuzzy_query(h, handle_kind, view, text, random, fault == 0);
        break;
      }
      default: {
        // A whole scan, or now and then a range of entries (some of them
        // refused, some beyond the file).
        const bool ranged = random() % 3 == 0;
        const int32_t first = ranged ? static_cast<int32_t>(random() % 80) - 2 : 1;
        const int32_t last = ranged ? first + static_cast<int32_t>(random() % 80) - 3 : INT32_MAX;
        const int16_t r = ranged ? sigindex_set_query_range(h, text.c_str(), first, last)
                                 : sigindex_set_query(h, text.c_str());
        if (ranged && (first < 1 || last < first)) {
          FUZZ_CHECK(r == SIGINDEX_ERR_ENTRY, "a range %d to %d gave %d", first, last, r);
        } else {
          FUZZ_CHECK(allowed_result(Op::kSetQuery, handle_kind, r), "set_query gave %d", r);
        }
        // A refused set-up leaves the previous query; one that was set hands
        // out the range's candidates only.
        const bool in_range = ranged && r == SIGINDEX_OK;
        int32_t previous = in_range ? first - 1 : 0;
        for (int i = 0; i < 100000; ++i) {
          const int32_t c = sigindex_next_candidate(h);
          FUZZ_CHECK(allowed_result(Op::kNextCandidate, handle_kind, c), "next gave %d", c);
          if (c <= 0) break;
          FUZZ_CHECK(c > previous, "candidate %d after %d", c, previous);
          FUZZ_CHECK(!in_range || c <= last, "candidate %d beyond the range's last entry %d", c,
                     last);
          FUZZ_CHECK(c <= view.whole(), "candidate %d beyond the %d entries of the file", c,
                     view.whole());
          if (fault == 0) FUZZ_CHECK(!view.deleted(c), "candidate %d is marked deleted", c);
          previous = c;
        }
        break;
      }
    }
    check_handle_table();
  }
  const int16_t closed = sigindex_close(h);
  FUZZ_CHECK(allowed_result(Op::kClose, handle_kind, closed), "close gave %d", closed);
  if (closed == SIGINDEX_ERR_CLOSE && fts_handle_slot(h).in_use) sigindex_close(h);
  const bool failed = failed_calls() > 0;
  fail_call(0, false);
  check_nothing_left();
  if (flags & SIGINDEX_OPEN_READ_ONLY) FUZZ_CHECK(*file == start, "a read-only handle changed the file");
  if (!failed && flags == SIGINDEX_OPEN_EXCLUSIVE && closed == SIGINDEX_OK) {
    // The exclusive writer repaired the file at open and rewrote the count.
    FUZZ_CHECK((file->size() - 512) % static_cast<size_t>(view.sig_size) == 0,
               "a partial signature is left");
    FUZZ_CHECK(get_le32(file->data()) == static_cast<uint32_t>(view.whole()),
               "count %u for %d entries", get_le32(file->data()), view.whole());
  }
  return 0;
}

}  // namespace sigindex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return sigindex::fuzzing::fuzz_one_input(data, size);
}
