// sigindex-corpus: writes synthetic genealogy records, one per line, and
// optionally the same records as a dBase table.
//   sigindex-corpus --records N --seed S --lines OUT.txt [--dbf OUT.dbf]
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "bench/corpus/dbf_writer.h"
#include "bench/corpus/record_generator.h"

// Writes each record to both outputs in step, so line n and table row n hold the same record.
// Failures to create or write an output return 1; --help and option errors return from inside the
// CLI11 macro, before a file is touched.
int main(int argc, char **argv) {
  CLI::App app{"Writes synthetic genealogy records with a fixed seed."};
  size_t records = 100000;
  uint64_t seed = 1;
  std::string lines_path;
  std::string dbf_path;
  app.add_option("--records", records, "number of records")->capture_default_str();
  app.add_option("--seed", seed, "seed; the same seed gives the same records")
      ->capture_default_str();
  app.add_option("--lines", lines_path, "text file, one record per line")->required();
  app.add_option("--dbf", dbf_path, "dBase file with the same records");
  CLI11_PARSE(app, argc, argv);

  // Binary mode keeps each line end a single '\n' byte on platforms that would translate it.
  std::FILE *lines = std::fopen(lines_path.c_str(), "wb");
  if (lines == nullptr) {
    std::fprintf(stderr, "sigindex-corpus: cannot create %s\n", lines_path.c_str());
    return 1;
  }
  sigindex::corpus::DbfWriter dbf;
  std::string error;
  // An empty path means that no table was asked for; dbf then stays closed.
  if (!dbf_path.empty() && !dbf.create(dbf_path, &error)) {
    std::fprintf(stderr, "sigindex-corpus: %s\n", error.c_str());
    std::fclose(lines);
    return 1;
  }

  sigindex::corpus::RecordGenerator generator(seed);
  for (size_t i = 0; i < records; ++i) {
    const sigindex::corpus::Record record = generator.next();
    std::string line = sigindex::corpus::format_line(record);
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), lines) != line.size()) {
      std::fprintf(stderr, "sigindex-corpus: cannot write %s\n", lines_path.c_str());
      std::fclose(lines);
      return 1;
    }
    // On this early return the writer's destructor closes the table.
    if (!dbf_path.empty() && !dbf.append(record, &error)) {
      std::fprintf(stderr, "sigindex-corpus: %s\n", error.c_str());
      std::fclose(lines);
      return 1;
    }
  }
  // Does nothing if no table was created.
  dbf.close();
  // Buffered lines may reach the file only now, so a full disk can first show here.
  if (std::fclose(lines) != 0) {
    std::fprintf(stderr, "sigindex-corpus: cannot write %s\n", lines_path.c_str());
    return 1;
  }
  return 0;
}
