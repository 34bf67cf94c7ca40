// Runs a function in a forked child process and returns its exit status, for
// tests of locks and sharing between processes. The child never returns into
// the test framework: it ends with _exit.
#ifndef SIGINDEX_TESTS_SUPPORT_CHILD_PROCESS_H_
#define SIGINDEX_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace sigindex::testing {

// A child that holds something until told to let go: start() forks and runs
// body, which calls ready() once it holds what it should and then waits for
// release(). finish() returns the child's exit code (or 128 + signal).
class HeldChild {
 public:
  explicit HeldChild(std::function<int(HeldChild &)> body) : body_(std::move(body)) {}
  ~HeldChild() {
    if (pid_ > 0) finish();
  }
  void start() {
    if (pipe(to_child_) != 0 || pipe(to_parent_) != 0) _exit(99);
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child_[1]);
      close(to_parent_[0]);
      _exit(body_(*this));
    }
    close(to_child_[0]);
    close(to_parent_[1]);
    char c;
    ready_ = read(to_parent_[0], &c, 1) == 1;
  }
  bool is_ready() const { return ready_; }
  // In the child.
  void ready() {
    const char c = 1;
    if (write(to_parent_[1], &c, 1) != 1) _exit(98);
    char r;
    if (read(to_child_[0], &r, 1) < 0) _exit(97);
  }
  void release() {
    if (to_child_[1] >= 0) {
      close(to_child_[1]);
      to_child_[1] = -1;
    }
  }
  int finish() {
    release();
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(to_parent_[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::function<int(HeldChild &)> body_;
  pid_t pid_ = -1;
  int to_child_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
  bool ready_ = false;
};

// Runs body in a child and returns its exit code.
inline int run_in_child(const std::function<int()> &body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace sigindex::testing

#endif  // SIGINDEX_TESTS_SUPPORT_CHILD_PROCESS_H_
