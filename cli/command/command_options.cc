/*
 * Registers command-line options that subcommands share and binds them to the caller's option
 * structs. CLI11 writes the values through references while parsing, so those structs must outlive
 * the parse. The character mode alone takes a second step: its two flags land in members, and
 * apply() turns them into a setting afterwards.
 */
#include "cli/command/command_options.h"

#include <cmath>
#include <string>

namespace sigindex::cli {
namespace {

// Seconds from 0 to kMostWaitSeconds. A range check alone lets NaN through
// (every comparison with it is false), and a wait of NaN seconds never ends.
CLI::Validator wait_seconds_check() {
  const std::string range = "0 to " + std::to_string(static_cast<int>(kMostWaitSeconds));
  // The lambda holds its own copy of range because it runs during parsing, after this function has
  // returned.
  return CLI::Validator(
      [range](std::string &text) -> std::string {
        double seconds = 0;
        if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) ||
            seconds < 0 || seconds > kMostWaitSeconds) {
          return "value " + text + " is not a number of seconds from " + range;
        }
        // An empty string tells CLI11 that the value is accepted.
        return {};
      },
      "SECONDS in " + range);
}

}  // namespace

SettingOptions::SettingOptions(CLI::App *sub, IndexOptions &options) : options_(options) {
  size_ = sub->add_option("--size", options.size_code,
                          "signature size: 1, 2 or 3 for 16, 32 or 64 bytes (default 2)")
              ->check(CLI::Range(1, 3));
  // The leading ! makes --no-fold store false in the same field.
  fold_ = sub->add_flag("--fold,!--no-fold", options.fold_case,
                        "fold a-z onto A-Z in signatures and comparisons (default on)");
  CLI::Option *seven = sub->add_flag("--7bit", seven_bit_,
                                     "7-bit text: top bit cleared, control bytes count as blanks");
  CLI::Option *eight =
      sub->add_flag("--8bit", eight_bit_, "8-bit text: bytes used as stored (default)");
  // Giving both flags fails the parse, so apply() need only look at seven_bit_.
  seven->excludes(eight);
}

// Call after parsing. It overwrites char_mode even when neither flag was given: --7bit gives 1,
// --8bit or nothing gives 2.
void SettingOptions::apply() const { options_.char_mode = seven_bit_ ? 1 : 2; }

void add_buffer_option(CLI::App *sub, int &buffer_kb) {
  // The help text takes its default from buffer_kb now, so set that before calling.
  sub->add_option("--buffer", buffer_kb,
                  "block buffer in KB, 1 to 63 (default " + std::to_string(buffer_kb) + ")")
      ->check(CLI::Range(1, kLargestBufferKb));
}

void add_sharing_options(CLI::App *sub, HandleOptions &handle) {
  sub->add_flag(
      "--shared", handle.shared,
      "share the index with other processes: region locks, every change committed at once");
  sub->add_option("--wait", handle.lock_wait_seconds,
                  "seconds to retry a lock that another process holds, 0 to " +
                      std::to_string(static_cast<int>(kMostWaitSeconds)) + " (default 2)")
      ->check(wait_seconds_check());
}

}  // namespace sigindex::cli
