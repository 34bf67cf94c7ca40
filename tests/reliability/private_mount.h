// Runs a test body in a forked child with a private mount namespace and a
// small tmpfs of its own, for a full disk or a read-only file system without
// touching the machine's mounts. The body reports failures as lines of text;
// the parent turns them into test failures.
#ifndef SIGINDEX_TESTS_RELIABILITY_PRIVATE_MOUNT_H_
#define SIGINDEX_TESTS_RELIABILITY_PRIVATE_MOUNT_H_

#include <functional>
#include <string>
#include <vector>

namespace sigindex::reliability {

class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  // Records a failure unless ok.
  void check(bool ok, const std::string &what);
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
};

struct MountOutcome {
  bool mounted = false;  // false: the machine does not allow it (reason says why)
  std::string reason;
  std::vector<std::string> failures;
};

// Mounts a tmpfs of `size` (for instance "64k") at a folder under base in a
// private mount namespace of a child, and runs body(folder, report,
// make_read_only) there; make_read_only remounts the tmpfs read-only.
MountOutcome run_on_private_tmpfs(
    const std::string &base, const std::string &size,
    const std::function<void(const std::string &, Report &,
                             const std::function<bool()> &make_read_only)> &body);

}  // namespace sigindex::reliability

#endif  // SIGINDEX_TESTS_RELIABILITY_PRIVATE_MOUNT_H_
