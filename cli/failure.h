// Failures of a command. Every failure ends the command with one line on
// standard error that names the file concerned and says what went wrong, and
// with exit status 2 (grep's "trouble" status).
#ifndef SIGINDEX_CLI_FAILURE_H_
#define SIGINDEX_CLI_FAILURE_H_

#include <cstdint>
#include <exception>
#include <string>

namespace sigindex::cli {

inline constexpr int kExitFound = 0;
inline constexpr int kExitNone = 1;  // also: check found a problem
inline constexpr int kExitTrouble = 2;

class Failure : public std::exception {
 public:
  Failure(const std::string &file, const std::string &meaning);
  const char *what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Throws a Failure for file with the given meaning.
[[noreturn]] void fail(const std::string &file, const std::string &meaning);

// Throws a Failure for file: "<action>: <meaning of code> (code <code>)".
[[noreturn]] void fail_engine(const std::string &file, const std::string &action, int32_t code);

// "<meaning of code> (code <code>)", the meaning as sigindex_result_text gives it.
std::string engine_meaning(int32_t code);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_FAILURE_H_
