/*
 * Runs a callback in a forked child on a tmpfs mounted in the child's own mount namespace, and
 * carries its failures back as text through a pipe. Exit status 77 tells the parent that the setup
 * was refused and the text is the reason; otherwise each line is a failure.
 */
#include "tests/reliability/private_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sigindex::reliability {

void Report::check(bool ok, const std::string &what) {
  if (ok) return;
  failed_ = true;
  const std::string line = what + "\n";
  if (::write(fd_, line.data(), line.size()) < 0) _exit(3);
}

MountOutcome run_on_private_tmpfs(
    const std::string &base, const std::string &size,
    const std::function<void(const std::string &, Report &, const std::function<bool()> &)> &body) {
  MountOutcome out;
  const std::string folder = base + "/tmpfs";
  ::mkdir(folder.c_str(), 0755);
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    out.reason = "no pipe";
    return out;
  }
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    auto refuse = [&](const char *step) {
      const std::string why = std::string("SKIP ") + step + ": " + std::strerror(errno) + "\n";
      if (::write(pipefd[1], why.data(), why.size()) < 0) _exit(3);
      _exit(77);
    };
    if (::unshare(CLONE_NEWNS) != 0) refuse("unshare(CLONE_NEWNS)");
    // Without this, a mount made under a shared mount would spread back to the parent's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      refuse("making mounts private");
    const std::string options = "size=" + size;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
      refuse("mount -t tmpfs");
    Report report(pipefd[1]);
    const std::string mount_point = folder;
    body(folder, report, [mount_point] {
      return ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    });
    // The namespace, and the mount with it, go when the child ends.
    _exit(report.failed() ? 1 : 0);
  }
  ::close(pipefd[1]);
  // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit.
  // Reading ends only once every write end is closed, the parent's own included.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::rmdir(folder.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    // Drops the five characters of "SKIP " and the newline: with the newline at 9, the 4
    // characters from 5 to 8 remain.
    out.reason = text.substr(
        5, text.find('\n') == std::string::npos ? std::string::npos : text.find('\n') - 5);
    return out;
  }
  out.mounted = true;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // Without a closing newline the count is huge, and substr stops at the end of the text.
    out.failures.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!WIFEXITED(status))
    out.failures.push_back("the child died of signal " + std::to_string(WTERMSIG(status)));
  else if (WEXITSTATUS(status) != 0 && out.failures.empty())
    out.failures.push_back("the child failed");
  return out;
}

}  // namespace sigindex::reliability
