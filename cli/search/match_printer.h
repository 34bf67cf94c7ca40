// What a search prints for a match, a context record, a group separator, a
// file's count and a file's name, as grep prints them: "FILE:ENTRY:TEXT"
// (FILE when several files are searched or -H, ENTRY unless -N), '-' in
// place of ':' after a context record, "--" between groups of context; with
// colour, matches bold red, file names magenta, entry numbers green and
// separators cyan (grep's defaults). Or, with --json, one object per match.
// A printer is immutable once made: the threads of a parallel search share
// one.
#ifndef SIGINDEX_CLI_SEARCH_MATCH_PRINTER_H_
#define SIGINDEX_CLI_SEARCH_MATCH_PRINTER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/search/query_plan.h"

namespace sigindex::cli {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The escape sequences of the colours.
inline constexpr std::string_view kColorMatch = "\x1b[01;31m";
inline constexpr std::string_view kColorFile = "\x1b[35m";
inline constexpr std::string_view kColorEntry = "\x1b[32m";
inline constexpr std::string_view kColorSeparator = "\x1b[36m";
inline constexpr std::string_view kColorEnd = "\x1b[m";

struct PrintOptions {
  bool json = false;
  bool color = false;
  bool escape = false;          // standard output is a terminal: control characters escaped
  bool entry_numbers = true;    // -n (default), -N
  bool only_matching = false;   // -o
  bool with_file = false;       // -H, or several files
  bool distance = false;        // JSON: the record's fewest edits (an approximate query)
  std::string file;             // the file's name as given
};

class MatchPrinter {
 public:
  // matcher finds the spans that colour, -o and JSON show.
  MatchPrinter(PrintOptions options, const RecordMatcher &matcher);

  // A match: one line (with -o one line per match in the record).
  void match(std::string &to, uint64_t entry, std::string_view text, const Fields &fields) const;
  // A record of context around a match.
  void context(std::string &to, uint64_t entry, std::string_view text) const;
  // "--" between groups of context.
  void group_separator(std::string &to) const;
  // A file's count of matches: "FILE:N", or "N" without the file.
  void count(std::string &to, uint64_t matches) const;
  // The file's name on a line of its own (-l).
  void file_line(std::string &to) const;

 private:
  void prefix(std::string &to, uint64_t entry, char separator) const;
  void text(std::string &to, std::string_view text) const;
  void colored(std::string &to, std::string_view color, std::string_view text) const;
  void separator(std::string &to, char c) const;
  void json(std::string &to, uint64_t entry, std::string_view text, const Fields &fields) const;

  PrintOptions options_;
  const RecordMatcher &matcher_;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_MATCH_PRINTER_H_
