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

// Every subcommand, in the order that sigindex --help lists them.
inline constexpr Subcommand (*kSubcommands[])(CLI::App &) = {
    add_build_command,  add_search_command,     add_create_command, add_add_command,
    add_replace_command, add_delete_command,    add_candidates_command, add_info_command,
    add_check_command,  add_demo_command,
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_COMMAND_SUBCOMMAND_H_
