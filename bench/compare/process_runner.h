// Runs a command as a separate process and times it from start to exit.
#ifndef SIGINDEX_BENCH_COMPARE_PROCESS_RUNNER_H_
#define SIGINDEX_BENCH_COMPARE_PROCESS_RUNNER_H_

#include <string>
#include <vector>

namespace sigindex::bench {

struct ProcessResult {
  bool started = false;
  int exit_code = -1;  // -1 when the process did not exit normally
  double seconds = 0;  // wall time from the spawn to the end of the wait
  double cpu_seconds = 0;  // user and system time of the process and its threads
  std::string output;  // everything it wrote to its standard output
};

// Runs argv[0] (looked up in PATH) with the arguments; its standard error
// goes to ours, its standard input is /dev/null.
ProcessResult run_process(const std::vector<std::string> &argv);

// The last decimal number in text, or -1 when there is none.
long long last_number(const std::string &text);

}  // namespace sigindex::bench

#endif  // SIGINDEX_BENCH_COMPARE_PROCESS_RUNNER_H_
