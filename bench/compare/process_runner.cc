/*
 * Runs a command with its standard output on a pipe, gathers that output, then waits for the exit
 * and fills in the times and exit code. A failed pipe or spawn returns early with started still
 * false.
 */
#include "bench/compare/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "bench/compare/statistics.h"

extern char **environ;

namespace sigindex::bench {

ProcessResult run_process(const std::vector<std::string> &argv) {
  ProcessResult result;
  int pipe_fds[2];
  // Both ends close on exec in the child; the copy that dup2 makes as its standard output does not
  // carry the flag and stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const Stopwatch watch;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read loop would never see end of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return result;
  }
  result.started = true;
  char buffer[65536];
  // The pipe is drained before the wait, because a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.seconds = watch.seconds();
  const auto secs = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  result.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

long long last_number(const std::string &text) {
  long long value = -1;
  size_t i = 0;
  while (i < text.size()) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      long long v = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        v = v * 10 + (text[i] - '0');
        ++i;
      }
      // Each run of digits replaces the one before: "12 of 345" gives 345. Signs and points only
      // separate runs, so "1.25" gives 25.
      value = v;
    } else {
      ++i;
    }
  }
  return value;
}

}  // namespace sigindex::bench
