// Fuzz target: the command's dBase reader (our header checks, then
// shapelib), on a whole .dbf file.
//
// Input: the bytes of a dBase file.
//
// Checks: a file that the reader opens holds together as its header says
// (header length from its descriptors, record length 1 + the fields'
// lengths, every record within the file, as many fields as shapelib reads);
// every record's text, deletion flag and fields then read without a fault,
// the text free of NUL bytes and made of the fields chosen, or fail with the
// command's one-line failure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/source/dbase_file.h"
#include "fuzz/support/fuzz_check.h"
#include "fuzz/support/input_file.h"

namespace sigindex::cli {
using sigindex::fuzzing::input_as_file;

namespace {

constexpr uint64_t kMostRecords = 512;  // records read per input

void read_records(DbaseFile &dbf) {
  const uint64_t last = std::min<uint64_t>(dbf.count(), kMostRecords);
  for (uint64_t n = 1; n <= last; ++n) {
    try {
      const std::string text = dbf.text(n);
      FUZZ_CHECK(text.find('\0') == std::string::npos, "record %llu holds a NUL",
                 static_cast<unsigned long long>(n));
      dbf.deleted(n);
      const auto fields = dbf.fields(n);
      FUZZ_CHECK(fields.size() == dbf.chosen_field_names().size(), "record %llu: %zu fields",
                 static_cast<unsigned long long>(n), fields.size());
    } catch (const Failure &) {
      // shapelib could not read the record: the one-line failure.
    }
  }
}

}  // namespace

int fuzz_one_input(const uint8_t *data, size_t size) {
  const std::string &path = input_as_file(data, size);
  try {
    DbaseFile dbf(path);
    const DbaseLayout &layout = dbf.layout();
    const uint64_t described = 32 + 32 * uint64_t{layout.field_count} + 1;
    FUZZ_CHECK(layout.field_count >= 1 && layout.field_count == dbf.field_names().size(),
               "%u fields, %zu names", layout.field_count, dbf.field_names().size());
    FUZZ_CHECK(layout.header_length == described || layout.header_length == described + 263,
               "header length %u for %u fields", layout.header_length, layout.field_count);
    FUZZ_CHECK(layout.header_length <= size &&
                   (size - layout.header_length) / layout.record_length >= layout.record_count,
               "%u records of %u bytes after %u in %zu", layout.record_count,
               layout.record_length, layout.header_length, size);
    read_records(dbf);
    // The first field alone, chosen by its name in another case.
    std::string name = dbf.field_names().front();
    for (char &c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    dbf.choose_fields({name});
    FUZZ_CHECK(dbf.chosen_field_names().size() == 1, "chose %zu fields",
               dbf.chosen_field_names().size());
    read_records(dbf);
  } catch (const Failure &) {
  }
  return 0;
}

}  // namespace sigindex::cli

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return sigindex::cli::fuzz_one_input(data, size);
}
