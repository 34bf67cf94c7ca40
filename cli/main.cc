// sigindex: builds and searches signature indexes over line files and dBase
// files. Each subcommand adds its own options (cli/command/); main parses the
// arguments and runs the one that was given.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command/subcommand.h"
#include "cli/failure.h"

namespace {

// The edits (characters inserted, deleted or replaced) between a and b.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// When the first argument is a word that names no subcommand, says so on
// standard error, with the nearest subcommand when one is close (at most
// two edits, or a third of the word's length), and returns true.
bool refused_unknown_subcommand(const CLI::App &app, int argc, char **argv) {
  if (argc < 2 || argv[1][0] == '-' || argv[1][0] == '\0') return false;
  const std::string word = argv[1];
  std::string nearest;
  size_t best = SIZE_MAX;
  std::string names;
  for (const CLI::App *sub : app.get_subcommands({})) {
    const std::string &name = sub->get_name();
    if (name == word) return false;
    const size_t d = edit_distance(word, name);
    if (d < best) {
      best = d;
      nearest = name;
    }
    names += (names.empty() ? "" : ", ") + name;
  }
  if (!nearest.empty() && best <= std::max<size_t>(2, word.size() / 3)) {
    std::fprintf(stderr, "sigindex: no subcommand '%s'; did you mean '%s'?\n", word.c_str(),
                 nearest.c_str());
  } else {
    std::fprintf(stderr, "sigindex: no subcommand '%s'; the subcommands are %s\n", word.c_str(),
                 names.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  namespace cli = sigindex::cli;
  CLI::App app{"sigindex: signature indexes over line files and dBase files", "sigindex"};
  app.set_version_flag("--version", "sigindex " SIGINDEX_VERSION_TEXT);
  app.require_subcommand(1);
  app.fallthrough(false);
  // A search named first needs only its own parser: making the others'
  // options would cost every run a good part of its start. Anything else
  // (help, a version, a word that names no subcommand) gets them all.
  std::vector<cli::Subcommand> subcommands;
  for (const cli::SubcommandEntry &entry : cli::kSubcommands) {
    if (argc >= 2 && std::string_view(argv[1]) == entry.name) {
      subcommands.push_back(entry.add(app));
      break;
    }
  }
  if (subcommands.empty()) {
    for (const cli::SubcommandEntry &entry : cli::kSubcommands)
      subcommands.push_back(entry.add(app));
  }

  if (refused_unknown_subcommand(app, argc, argv)) return cli::kExitTrouble;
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
