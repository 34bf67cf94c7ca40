// The subcommands of sigindex. Each takes its parsed arguments and returns
// the exit status; failures are thrown as Failure (exit status 2).
#ifndef SIGINDEX_CLI_COMMANDS_H_
#define SIGINDEX_CLI_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/index_options.h"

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
  bool quiet = false;
};
int run_build(const BuildArgs &args);

struct SearchArgs {
  std::string source;
  std::string query;
  std::string index;
  std::string match = "substring";
  bool count = false;
  int64_t limit = -1;
  bool json = false;
  bool timing = false;
  unsigned threads = 0;  // 0: one per processor (a line file of enough records only)
  HandleOptions handle;
};
int run_search(const SearchArgs &args);

struct CreateArgs {
  std::string index;
  IndexOptions options;
  int buffer_kb = 32;
  bool force = false;  // empty an existing index
};
int run_create(const CreateArgs &args);

struct AddArgs {
  std::string index;
  std::vector<std::string> texts;
  bool from_stdin = false;
  HandleOptions handle;
};
int run_add(const AddArgs &args);

struct ReplaceArgs {
  std::string index;
  int64_t entry = 0;
  std::string text;
  HandleOptions handle;
};
int run_replace(const ReplaceArgs &args);

struct DeleteArgs {
  std::string index;
  std::vector<int64_t> entries;
  HandleOptions handle;
};
int run_delete(const DeleteArgs &args);

struct CandidatesArgs {
  std::string index;
  std::string query;
  bool count = false;
  int64_t limit = -1;
  HandleOptions handle;
};
int run_candidates(const CandidatesArgs &args);

struct InfoArgs {
  std::string index;
  bool json = false;
};
int run_info(const InfoArgs &args);

struct CheckArgs {
  std::string index;
  std::string source;  // empty: the source its map names
  bool no_source = false;
  int64_t show = 10;  // disagreeing entries listed one by one
};
int run_check(const CheckArgs &args);

struct DemoArgs {
  std::string data_dir;  // empty: the bundled sample
  std::string keep_dir;  // empty: a temporary folder, removed afterwards
};
int run_demo(const DemoArgs &args);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_COMMANDS_H_
