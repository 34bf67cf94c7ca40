// Fuzz target: the command's source map reader, on a whole map file.
//
// Input: the bytes of a map file (<index>.map), as the command writes it.
//
// Checks: a map that read_source_map accepts has a line table (for a line
// file) that fills the file exactly from its offset on; read_line_table,
// the mapped LineTable and its reads through the descriptor then give the
// same offsets without failing, and refuse a line outside the table. The
// map file also stands in as a line file read through that table, whose
// fetches either give a line that lies where the table says or fail with
// the command's one-line failure, never a fault.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/source/line_file.h"
#include "cli/source/source_map.h"
#include "fuzz/support/fuzz_check.h"
#include "fuzz/support/input_file.h"

namespace sigindex::cli {
using sigindex::fuzzing::input_as_file;

namespace {

constexpr uint64_t kMostLines = 2048;  // lines looked at per input
constexpr uint64_t kMostFetches = 64;  // lines fetched per way of fetching

bool refused(const LineTable &table, uint64_t n) {
  try {
    table.bounds(n);
  } catch (const Failure &) {
    return true;
  }
  return false;
}

void fetch_lines(const std::string &path, const SourceMap &map,
                 const std::vector<uint64_t> &starts, size_t size) {
  LineRecords records(path, path, map);
  FUZZ_CHECK(records.count() == map.record_count, "count %llu",
             static_cast<unsigned long long>(records.count()));
  const uint64_t last = std::min(map.record_count, kMostLines);
  std::vector<int32_t> entries;
  for (uint64_t n = 1; n <= last; ++n) entries.push_back(static_cast<int32_t>(n));
  // Both ways of fetching: copied from the mapping after a plan of close
  // entries, and read one by one after a plan of entries far apart.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0) {
      records.prepare(entries.data(), entries.size());
      records.plan(entries.data(), entries.size());
    } else {
      const int32_t far[2] = {1, static_cast<int32_t>(std::min<uint64_t>(map.record_count, INT32_MAX))};
      records.plan(far, 2);
    }
    // A map of another file makes every fetch fail: a few show that as well
    // as all would.
    for (uint64_t n = 1; n <= std::min(last, kMostFetches); ++n) {
      records.prefetch(static_cast<int32_t>(n));
      try {
        const std::string text(records.text_view(n));
        const uint64_t start = starts[n - 1], end = starts[n];
        FUZZ_CHECK(start <= end && end <= size && text.size() <= end - start,
                   "line %llu of %zu bytes from [%llu, %llu) in %zu", static_cast<unsigned long long>(n),
                   text.size(), static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(end), size);
      } catch (const Failure &) {
        // Not a line where the table says: the one-line failure.
      }
    }
  }
}

}  // namespace

int fuzz_one_input(const uint8_t *data, size_t size) {
  const std::string &path = input_as_file(data, size);
  SourceMap map;
  try {
    map = read_source_map(path);
  } catch (const Failure &) {
    return 0;
  }
  if (map.format != SourceFormat::lines) return 0;
  FUZZ_CHECK(map.table_offset <= size && (size - map.table_offset) % 8 == 0 &&
                 (size - map.table_offset) / 8 == map.record_count + 1,
             "table at %llu of %llu records in %zu bytes",
             static_cast<unsigned long long>(map.table_offset),
             static_cast<unsigned long long>(map.record_count), size);
  // Neither fails on a map that was accepted: a Failure here is a fault.
  const std::vector<uint64_t> starts = read_line_table(path, map);
  FUZZ_CHECK(starts.size() == map.record_count + 1, "%zu offsets", starts.size());
  const LineTable table(path, map);
  FUZZ_CHECK(table.record_count() == map.record_count, "table count");
  FUZZ_CHECK(refused(table, 0) && refused(table, map.record_count + 1), "a line outside the table");
  const uint64_t last = std::min(map.record_count, kMostLines);
  for (uint64_t n = 1; n <= last; ++n) {
    const auto mapped = table.bounds(n);
    const auto read = table.read_bounds(n);
    FUZZ_CHECK(mapped.first == starts[n - 1] && mapped.second == starts[n] && read == mapped,
               "line %llu", static_cast<unsigned long long>(n));
  }
  if (map.record_count > 0 && map.record_count <= INT32_MAX) fetch_lines(path, map, starts, size);
  return 0;
}

}  // namespace sigindex::cli

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return sigindex::cli::fuzz_one_input(data, size);
}
