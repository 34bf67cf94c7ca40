// Sizes of the long-running reliability tests, from the command line: after
// GoogleTest has taken its own flags, arguments of the form --name=value are
// kept here, so that CTest runs a short test and one command runs a long one
// (for instance `crash_test --rounds=2000 --seed=7`).
#ifndef SIGINDEX_TESTS_RELIABILITY_TEST_ARGUMENTS_H_
#define SIGINDEX_TESTS_RELIABILITY_TEST_ARGUMENTS_H_

#include <cstdint>
#include <string>

namespace sigindex::reliability {

// Keeps the --name=value arguments; false (with a message) for any other.
bool parse_test_arguments(int argc, char **argv);
// The value of --name, or fallback.
int64_t test_argument(const std::string &name, int64_t fallback);

}  // namespace sigindex::reliability

#endif  // SIGINDEX_TESTS_RELIABILITY_TEST_ARGUMENTS_H_
