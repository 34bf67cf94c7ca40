// Fuzz target: the bytes of a sliced copy (INDEX.slices), attached to a fixed
// index (fuzz/support/sliced_copy_fixture.h: 65,600 entries, two blocks)
// and queried.
//
// Input: byte 0, bit 0 set: every checksum the copy's structure locates is
// put right first (sliced_copy::repair_checksums), so that changed bytes
// reach the checks behind the checksums; bits 1 to 3: how the candidates are
// taken (one a call, or sigindex_next_candidates with one of kBatches'
// capacities); bit 4: the copy is attached from memory
// (sigindex_slices_attach_memory: its bytes exactly, so that a read beyond
// them is caught) instead of from a file; the rest is the copy.
//
// The index lives in an anonymous memory file made once per process, the
// copy in another (fuzz/support/input_file.h); the candidates of the row
// scan for each query are taken once, on a handle without a copy.
//
// Checks: attach gives 1, SIGINDEX_ERR_READ or SIGINDEX_ERR_STALE, and 1 for
// the copy the engine wrote; every candidate ascends and lies in the query's
// range and the index; no walk fails; sigindex_slices_used answers 0 before
// a query, 1 while the copy serves, SIGINDEX_ERR_READ once a query found it
// damaged (and from then on); a copy that served a query to its end gives 0
// again after 0. When the checksums are as the copy came (not
// put right, and not all already right), every byte of it is under some
// checksum: damage must be found, and every query's candidates are the row
// scan's. A copy whose checksums are all right is trusted: its candidates
// may differ, never in order or range.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_check.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/input_file.h"
#include "fuzz/support/sliced_copy_fixture.h"
#include "sigindex/sigindex.h"

namespace sigindex::fuzzing {
namespace {

using sliced_copy::kEntries;
using sliced_copy::kIdentity;

struct Query {
  const char *text;
  int16_t k;      // -1: containment
  int32_t first;  // 0: the whole index
  int32_t last;
};

// Few bits, many bits, one rare pair, no bit at all (a range across the
// blocks' edge), a range of a containment query, approximate ones.
const Query kQueries[] = {
    {"smith", -1, 0, 0},
    {"smith whitby", -1, 0, 0},
    {"qz", -1, 0, 0},
    {"a", -1, 65400, kEntries},
    {"smith york", -1, 65000, 65560},
    {"whitby baptism", 2, 0, 0},
    {"Thornton-le-Dale", 3, 60000, kEntries},
};
constexpr size_t kQueryCount = sizeof kQueries / sizeof kQueries[0];

int16_t set_up(int16_t h, const Query &q) {
  if (q.k < 0) {
    return q.first == 0 ? sigindex_set_query(h, q.text)
                        : sigindex_set_query_range(h, q.text, q.first, q.last);
  }
  return q.first == 0 ? sigindex_set_query_fuzzy(h, q.text, q.k)
                      : sigindex_set_query_fuzzy_range(h, q.text, q.first, q.last, q.k);
}

// Capacities of sigindex_next_candidates; 0: sigindex_next_candidate.
const int32_t kBatches[] = {0, 1, 2, 7, 64, 65, 1000, 70000};

// The next candidates of the query set on h into out (batch 0: one), as
// many as the call gives.
int32_t take(int16_t h, int32_t batch, std::vector<int32_t> &out) {
  if (batch == 0) {
    out.resize(1);
    const int32_t c = sigindex_next_candidate(h);
    if (c > 0) out[0] = c;
    return c > 0 ? 1 : c;
  }
  out.resize(static_cast<size_t>(batch));
  const int32_t got = sigindex_next_candidates(h, out.data(), batch);
  FUZZ_CHECK(got <= batch, "%d candidates in a batch of %d", got, batch);
  return got;
}

// Every candidate of the query set on h, checked for order and range.
std::vector<int32_t> walk(int16_t h, const Query &q, int32_t batch = 0) {
  const int32_t first = q.first == 0 ? 1 : q.first;
  const int32_t last = q.first == 0 ? kEntries : q.last;
  std::vector<int32_t> out;
  std::vector<int32_t> got;
  for (int32_t i = 0; i <= kEntries; ++i) {
    const int32_t n = take(h, batch, got);
    FUZZ_CHECK(n >= 0, "query '%s': next gave %d", q.text, n);
    if (n == 0) break;
    for (int32_t j = 0; j < n; ++j) {
      const int32_t c = got[static_cast<size_t>(j)];
      FUZZ_CHECK(c >= first && c <= last, "query '%s': candidate %d outside %d to %d", q.text, c,
                 first, last);
      FUZZ_CHECK(out.empty() || c > out.back(), "query '%s': candidate %d after %d", q.text, c,
                 out.back());
      out.push_back(c);
    }
  }
  return out;
}

struct Fixture {
  std::string index_path;
  std::vector<uint8_t> good;  // the copy the engine writes
  std::vector<int32_t> expected[kQueryCount];
};

std::string memory_file(const char *name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  return "/proc/self/fd/" + std::to_string(fd);
}

int16_t open_index(const Fixture &f) {
  const int16_t h = sigindex_open(f.index_path.c_str(), 63,
                                  SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  FUZZ_CHECK(h >= 0, "open gave %d", h);
  return h;
}

const Fixture &fixture() {
  static const Fixture f = [] {
    Fixture made;
    made.index_path = memory_file("sigindex-fuzz-index");
    const int32_t r = sliced_copy::make_index(made.index_path.c_str());
    FUZZ_CHECK(r == SIGINDEX_OK, "making the index gave %d", r);
    const std::string copy_path = memory_file("sigindex-fuzz-good-copy");
    int16_t h = open_index(made);
    const int16_t built = sigindex_slices_build(h, copy_path.c_str(), kIdentity.data(),
                                                static_cast<uint16_t>(kIdentity.size()));
    FUZZ_CHECK(built == SIGINDEX_OK, "build gave %d", built);
    for (size_t i = 0; i < kQueryCount; ++i) {
      FUZZ_CHECK(set_up(h, kQueries[i]) == SIGINDEX_OK, "query '%s'", kQueries[i].text);
      made.expected[i] = walk(h, kQueries[i]);
    }
    FUZZ_CHECK(sigindex_close(h) == SIGINDEX_OK, "close");
    // The copy as written, which the checksum repair leaves as it is.
    const int fd = std::stoi(copy_path.substr(copy_path.rfind('/') + 1));
    const off_t size = ::lseek(fd, 0, SEEK_END);
    FUZZ_CHECK(size > 0, "the copy is empty");
    made.good.resize(static_cast<size_t>(size));
    FUZZ_CHECK(::pread(fd, made.good.data(), made.good.size(), 0) == size, "reading the copy");
    ::close(fd);
    std::vector<uint8_t> repaired = made.good;
    sliced_copy::repair_checksums(repaired);
    FUZZ_CHECK(repaired == made.good, "the repair changed the copy the engine wrote");
    return made;
  }();
  return f;
}

}  // namespace

int fuzz_one_input(const uint8_t *data, size_t size) {
  const Fixture &f = fixture();
  FuzzInput in(data, size);
  const uint8_t how = in.byte();
  const bool repair = (how & 1) != 0;
  const int32_t batch = kBatches[(how >> 1) & 7];
  std::vector<uint8_t> bytes(in.rest(), in.rest() + in.left());
  if (repair) sliced_copy::repair_checksums(bytes);
  // Checksums all right, put right here or by the input: the copy is trusted.
  std::vector<uint8_t> repaired = bytes;
  sliced_copy::repair_checksums(repaired);
  const bool sealed = repaired == bytes;
  const bool intact = bytes == f.good;
  const bool in_memory = (how & 16) != 0;
  // Exactly the copy's bytes on the heap (none: a pointer to nothing).
  const std::unique_ptr<uint8_t[]> held(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  if (!bytes.empty()) std::memcpy(held.get(), bytes.data(), bytes.size());

  const int16_t h = open_index(f);
  const int16_t attached =
      in_memory ? sigindex_slices_attach_memory(h, held.get(), bytes.size(), kIdentity.data(),
                                                static_cast<uint16_t>(kIdentity.size()))
                : sigindex_slices_attach(h, input_as_file(bytes.data(), bytes.size()).c_str(),
                                         kIdentity.data(), static_cast<uint16_t>(kIdentity.size()));
  FUZZ_CHECK(attached == SIGINDEX_OK || attached == SIGINDEX_ERR_READ ||
                 attached == SIGINDEX_ERR_STALE,
             "attach gave %d", attached);
  FUZZ_CHECK(!intact || attached == SIGINDEX_OK, "the engine's own copy gave %d", attached);
  FUZZ_CHECK(sigindex_slices_used(h) == 0, "used gave %d before a query", sigindex_slices_used(h));
  if (attached == SIGINDEX_OK) {
    bool damaged = false;
    for (size_t i = 0; i < kQueryCount; ++i) {
      const Query &q = kQueries[i];
      FUZZ_CHECK(set_up(h, q) == SIGINDEX_OK, "query '%s'", q.text);
      const int16_t before = sigindex_slices_used(h);
      FUZZ_CHECK(before == (damaged ? SIGINDEX_ERR_READ : 1), "query '%s': used gave %d", q.text,
                 before);
      const std::vector<int32_t> got = walk(h, q, batch);
      const int16_t after = sigindex_slices_used(h);
      FUZZ_CHECK(after == 1 || after == SIGINDEX_ERR_READ, "query '%s': used gave %d after", q.text,
                 after);
      FUZZ_CHECK(!damaged || after == SIGINDEX_ERR_READ, "query '%s': a damaged copy served",
                 q.text);
      FUZZ_CHECK(!intact || after == 1, "query '%s': the engine's own copy was refused", q.text);
      // A copy that served the query to its end gives 0 again (the row scan
      // would walk its last pass again).
      if (after == 1) {
        std::vector<int32_t> more;
        const int32_t again = take(h, batch, more);
        FUZZ_CHECK(again == 0, "query '%s': %d after 0", q.text, again);
      }
      damaged = after == SIGINDEX_ERR_READ;
      if (!sealed || intact) {
        FUZZ_CHECK(got == f.expected[i],
                   "query '%s': %zu candidates, the row scan's %zu (copy %s)", q.text, got.size(),
                   f.expected[i].size(), damaged ? "found damaged" : "trusted");
      }
    }
  }
  const int16_t closed = sigindex_close(h);
  FUZZ_CHECK(closed == SIGINDEX_OK, "close gave %d", closed);
  return 0;
}

}  // namespace sigindex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return sigindex::fuzzing::fuzz_one_input(data, size);
}
