// Fuzz target: the bytes of a gram filter (INDEX.grams), opened for fixed
// records (fuzz/support/gram_filter_fixture.h) and asked for the entries of
// a fixed list of queries.
//
// Input: byte 0, bit 0 set: every checksum the header locates (header,
// dictionary, chunks) is put right first (gram_filter::repair_checksums), so
// that changed bytes reach the checks behind the checksums; the rest is the
// filter, read as a file (fuzz/support/input_file.h).
//
// Checks: the filter the writer made opens and answers as it did when made
// (and every answer of it holds every record that holds the query); a
// filter that is refused says why; every list an opened filter gives
// ascends strictly and lies within 1 to its entry count; once a query found
// it damaged, it says nothing to any later query. When the checksums are as
// the filter came (not put right, and not all already right), every query is
// answered as the good filter answers it or not at all: never a list that
// leaves out an entry the good one gives.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/index/gram_filter.h"
#include "cli/index/signature_form.h"
#include "fuzz/support/fuzz_check.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/gram_filter_fixture.h"
#include "fuzz/support/input_file.h"

namespace sigindex::fuzzing {
namespace {

using Answer = std::optional<std::vector<int32_t>>;
using gram_filter::kIdentity;
using gram_filter::kKeys;

struct Fixture {
  std::vector<uint8_t> good;
  std::vector<std::string> queries;  // as the engine takes them: signature forms
  std::vector<Answer> answers;       // of the good filter
};

std::string form_of(const std::string &text) {
  const std::string form = cli::signature_form(text, kKeys.fold_case);
  return form.substr(0, form.find('\0'));
}

const Fixture &fixture() {
  static const Fixture f = [] {
    Fixture made;
    made.good = gram_filter::good_filter();
    FUZZ_CHECK(!made.good.empty(), "no filter was written");
    std::vector<uint8_t> repaired = made.good;
    gram_filter::repair_checksums(repaired);
    FUZZ_CHECK(repaired == made.good, "the repair changed the filter the writer made");
    gram_filter::Records records;
    std::vector<std::string> forms;
    for (uint64_t n = 1; n <= records.count(); ++n) forms.push_back(form_of(records.text(n)));
    // Common, rare, absent, with blanks, non-ASCII; and pieces of records,
    // of which the rarer are listed.
    std::vector<std::string> texts = {"an",     "ens",       "ton",   "qzx",     "vvvbbb",
                                      "a n e",  "  sh  rt ", "éß",    "Σς",      "中文",
                                      "x1,8",   "JKW",       "e",     "",        "zzq xxj"};
    for (const int n : {7, 123, 999, 1500, 2222, 2999}) {
      const std::string &t = records.text(static_cast<uint64_t>(n));
      texts.push_back(t.substr(t.size() / 3, 5));
      texts.push_back(t.substr(0, 9));
    }
    const auto written = input_as_file(made.good.data(), made.good.size());
    std::string reason;
    const auto filter = cli::GramFilter::open(written, kKeys, kIdentity, &reason);
    FUZZ_CHECK(filter != nullptr, "the good filter was refused: %s", reason.c_str());
    for (const std::string &t : texts) {
      const std::string query = form_of(t);
      made.queries.push_back(query);
      made.answers.push_back(filter->entries_for(query));
      const Answer &a = made.answers.back();
      if (!a) continue;
      for (uint64_t n = 1; n <= records.count(); ++n) {
        if (records.deleted(n) || forms[n - 1].find(query) == std::string::npos) continue;
        FUZZ_CHECK(std::binary_search(a->begin(), a->end(), static_cast<int32_t>(n)),
                   "record %llu holds '%s' and is left out", static_cast<unsigned long long>(n),
                   query.c_str());
      }
    }
    return made;
  }();
  return f;
}

}  // namespace

int fuzz_one_input(const uint8_t *data, size_t size) {
  const Fixture &f = fixture();
  FuzzInput in(data, size);
  const bool repair = (in.byte() & 1) != 0;
  std::vector<uint8_t> bytes(in.rest(), in.rest() + in.left());
  if (repair) gram_filter::repair_checksums(bytes);
  // Checksums all right, put right here or by the input: the filter is trusted.
  std::vector<uint8_t> repaired = bytes;
  gram_filter::repair_checksums(repaired);
  const bool sealed = repaired == bytes;
  const bool intact = bytes == f.good;
  const std::string &path = input_as_file(bytes.data(), bytes.size());

  std::string reason;
  const auto filter = cli::GramFilter::open(path, kKeys, kIdentity, &reason);
  FUZZ_CHECK(!intact || filter != nullptr, "the good filter was refused: %s", reason.c_str());
  if (filter == nullptr) {
    FUZZ_CHECK(!reason.empty(), "refused without a reason");
    return 0;
  }
  FUZZ_CHECK(filter->entries() >= 0 && filter->buckets_listed() <= filter->buckets_held(),
             "%d entries, %u of %u buckets listed", filter->entries(), filter->buckets_listed(),
             filter->buckets_held());
  for (size_t i = 0; i < f.queries.size(); ++i) {
    const std::string &q = f.queries[i];
    const bool damaged_before = filter->damaged();
    const Answer got = filter->entries_for(q);
    FUZZ_CHECK(!damaged_before || !got, "query '%s': a damaged filter answered", q.c_str());
    FUZZ_CHECK(!got || !filter->damaged(), "query '%s': damaged but answered", q.c_str());
    if (got) {
      for (size_t j = 0; j < got->size(); ++j) {
        const int32_t e = (*got)[j];
        FUZZ_CHECK(e >= 1 && e <= filter->entries(), "query '%s': entry %d of %d", q.c_str(), e,
                   filter->entries());
        FUZZ_CHECK(j == 0 || e > (*got)[j - 1], "query '%s': entry %d after %d", q.c_str(), e,
                   (*got)[j - 1]);
      }
    }
    if (intact) {
      FUZZ_CHECK(got == f.answers[i], "query '%s': the good filter answered otherwise", q.c_str());
    } else if (!sealed && got) {
      FUZZ_CHECK(f.answers[i] && *got == *f.answers[i],
                 "query '%s': %zu entries from a filter with a wrong checksum, %s", q.c_str(),
                 got->size(), f.answers[i] ? "other entries when good" : "none when good");
    }
  }
  return 0;
}

}  // namespace sigindex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return sigindex::fuzzing::fuzz_one_input(data, size);
}
