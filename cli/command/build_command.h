// sigindex build: indexes a source, or brings its index up to date. Also run
// by sigindex demo.
#ifndef SIGINDEX_CLI_COMMAND_BUILD_COMMAND_H_
#define SIGINDEX_CLI_COMMAND_BUILD_COMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/index/index_options.h"

namespace sigindex::cli {

struct BuildArgs {
  std::string source;
  std::string index;            // empty: "<source>.sigx"
  std::string format = "auto";  // auto, lines, dbf
  std::vector<std::string> fields;
  IndexOptions options;
  bool size_given = false;  // settings given on the command line win;
  bool fold_given = false;  // the others come from the existing index
  bool chars_given = false;
  HandleOptions handle;
  bool rebuild = false;
  bool force = false;  // replace an index without a source map (made by create)
  bool quiet = false;
};

// What a build did: made the index (built), appended a grown source's new
// records, built it again (rebuilt, for reason), or found it up to date.
struct BuildReport {
  enum class Outcome { built, appended, rebuilt, up_to_date };
  Outcome outcome = Outcome::built;
  std::string index_path;
  std::string reason;    // rebuilt: why
  uint64_t entries = 0;  // the entries that stand for records now
  uint64_t added = 0;    // the entries this build added
};

// Builds or brings up to date as args say; the exit status. Without
// args.index the index goes where default_index_path puts it (beside the
// source, or in the cache folder when the source's folder cannot be
// written). report, when given, gets what the build did.
int run_build(const BuildArgs &args, BuildReport *report = nullptr);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_COMMAND_BUILD_COMMAND_H_
