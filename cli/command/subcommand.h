// The subcommands of sigindex. Each adds itself to the command-line parser
// with its own options and returns the runner that carries it out once the
// arguments are parsed; main only dispatches to the one that was given.
#ifndef SIGINDEX_CLI_COMMAND_SUBCOMMAND_H_
#define SIGINDEX_CLI_COMMAND_SUBCOMMAND_H_

#include <functional>

namespace CLI {
class App;
}  // namespace CLI

namespace sigindex::cli {

// Carries out a parsed subcommand and returns the exit status; failures are
// thrown as Failure (exit status 2).
using Runner = std::function<int()>;

struct Subcommand {
  CLI::App *parsed;  // the subcommand's parser, owned by the app
  Runner run;        // owns the variables that the options fill in
};

Subcommand add_build_command(CLI::App &app);
Subcommand add_search_command(CLI::App &app);
Subcommand add_create_command(CLI::App &app);
Subcommand add_add_command(CLI::App &app);
Subcommand add_replace_command(CLI::App &app);
Subcommand add_delete_command(CLI::App &app);
Subcommand add_candidates_command(CLI::App &app);
Subcommand add_info_command(CLI::App &app);
Subcommand add_check_command(CLI::App &app);
Subcommand add_demo_command(CLI::App &app);

// Every subcommand by its name, in the order that sigindex --help lists them.
struct SubcommandEntry {
  const char *name;
  Subcommand (*add)(CLI::App &);
};
inline constexpr SubcommandEntry kSubcommands[] = {
    {"build", add_build_command},     {"search", add_search_command},
    {"create", add_create_command},   {"add", add_add_command},
    {"replace", add_replace_command}, {"delete", add_delete_command},
    {"candidates", add_candidates_command}, {"info", add_info_command},
    {"check", add_check_command},     {"demo", add_demo_command},
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_COMMAND_SUBCOMMAND_H_
