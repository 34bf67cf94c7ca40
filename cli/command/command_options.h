// Options that several subcommands share: the signature settings of a new
// index, the block buffer, and sharing an index with other processes.
#ifndef SIGINDEX_CLI_COMMAND_COMMAND_OPTIONS_H_
#define SIGINDEX_CLI_COMMAND_COMMAND_OPTIONS_H_

#include <CLI/CLI.hpp>

#include "cli/index/index_options.h"

namespace sigindex::cli {

// --size, --fold/--no-fold, --7bit and --8bit of a subcommand, filling in
// options; the character mode is set by apply() after the parse.
class SettingOptions {
 public:
  SettingOptions(CLI::App *sub, IndexOptions &options);
  // Sets the character mode the flags chose.
  void apply() const;
  bool size_given() const { return size_->count() > 0; }
  bool fold_given() const { return fold_->count() > 0; }
  bool chars_given() const { return seven_bit_ || eight_bit_; }

 private:
  IndexOptions &options_;
  CLI::Option *size_ = nullptr;
  CLI::Option *fold_ = nullptr;
  bool seven_bit_ = false;
  bool eight_bit_ = false;
};

// --buffer; its default is buffer_kb's value when it is added.
void add_buffer_option(CLI::App *sub, int &buffer_kb);

// The longest --wait: an hour.
inline constexpr double kMostWaitSeconds = 3600.0;

// --shared and --wait (seconds, 0 to kMostWaitSeconds; NaN and infinities
// are refused).
void add_sharing_options(CLI::App *sub, HandleOptions &handle);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_COMMAND_COMMAND_OPTIONS_H_
