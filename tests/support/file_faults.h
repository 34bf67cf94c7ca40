// Fault injection for the file layer: replaces its table of operations with
// counting wrappers that fail the nth call of a kind, or make a write store
// fewer bytes than asked. The system table is restored on destruction.
#ifndef SIGINDEX_TESTS_SUPPORT_FILE_FAULTS_H_
#define SIGINDEX_TESTS_SUPPORT_FILE_FAULTS_H_

#include <cerrno>
#include <cstdint>

namespace sigindex::testing {

enum class Call { kOpen, kClose, kSync, kSeek, kRead, kWrite, kLock, kTruncate, kAny };
inline constexpr int kCallKinds = 9;

class FileFaults {
 public:
  FileFaults();
  ~FileFaults();
  FileFaults(const FileFaults &) = delete;
  FileFaults &operator=(const FileFaults &) = delete;

  // The nth call (from 1, counted from now) of the kind fails with err;
  // with persist every later call of the kind fails too. kAny counts every
  // call. A failed close still releases the descriptor, as Linux does.
  void fail(Call kind, int64_t nth, bool persist = false, int err = EIO);

  // The nth write stores half of its bytes (rounded down) and reports that
  // count. With persist the disk is full from then on: every later write that
  // would make the file longer fails with ENOSPC (overwrites still succeed).
  void short_write(int64_t nth, bool persist = false);

  // Stops injecting; the counts go on.
  void clear();

  int64_t calls(Call kind) const;
  int64_t injected() const;
};

}  // namespace sigindex::testing

#endif  // SIGINDEX_TESTS_SUPPORT_FILE_FAULTS_H_
