// sigindex: builds and searches signature indexes over line files and dBase
// files. Each subcommand adds its own options (cli/command/); main parses the
// arguments and runs the one that was given.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <vector>

#include "cli/command/subcommand.h"
#include "cli/failure.h"

int main(int argc, char **argv) {
  namespace cli = sigindex::cli;
  CLI::App app{"sigindex: signature indexes over line files and dBase files", "sigindex"};
  app.set_version_flag("--version", "sigindex " SIGINDEX_VERSION_TEXT);
  app.require_subcommand(1);
  app.fallthrough(false);
  std::vector<cli::Subcommand> subcommands;
  for (const auto add : cli::kSubcommands) subcommands.push_back(add(app));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : cli::kExitTrouble;
  }

  try {
    for (const cli::Subcommand &s : subcommands) {
      if (s.parsed->parsed()) return s.run();
    }
  } catch (const std::exception &e) {
    // A Failure's text names the file; anything else says what went wrong.
    std::fflush(stdout);
    std::fprintf(stderr, "sigindex: %s\n", e.what());
    return cli::kExitTrouble;
  }
  return cli::kExitTrouble;
}
