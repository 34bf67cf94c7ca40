// Text for a terminal. A record or a file name printed as it is can hold
// control sequences that a terminal obeys: a carriage return that writes over
// the line, ESC ] 0 ; ... BEL that sets the window title, a C1 CSI. Printed to
// a terminal, control characters are shown escaped instead: \a \b \n \v \f \r
// by name, every other one as \xHH for each of its bytes (ESC \x1b, DEL \x7f,
// U+0085 in UTF-8 \xc2\x85, a lone byte 0x9b \x9b). A tab stays a tab, and
// every other byte, valid UTF-8 or not, is written as it is. Written to a
// pipe or a file, text goes out byte for byte.
#ifndef SIGINDEX_CLI_SEARCH_TERMINAL_TEXT_H_
#define SIGINDEX_CLI_SEARCH_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace sigindex::cli {

// Whether standard output is a terminal (asked once).
bool output_is_terminal();

// Appends text to out with its control characters escaped as above.
void append_escaped_for_terminal(std::string &out, std::string_view text);

// text as it is printed on standard output: escaped when that is a terminal.
std::string shown(std::string_view text);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_TERMINAL_TEXT_H_
