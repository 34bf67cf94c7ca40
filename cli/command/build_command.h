// sigindex build: indexes a source, or brings its index up to date. Also run
// by sigindex demo.
#ifndef SIGINDEX_CLI_COMMAND_BUILD_COMMAND_H_
#define SIGINDEX_CLI_COMMAND_BUILD_COMMAND_H_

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

// Builds or brings up to date as args say; the exit status.
int run_build(const BuildArgs &args);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_COMMAND_BUILD_COMMAND_H_
