#include "cli/io/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "cli/failure.h"
#include "cli/io/file_access.h"

namespace sigindex::cli {
namespace {

// The mappings whose faults end the run with their own line. The handler
// only reads a slot whose begin is set; a slot's line is written before its
// begin is published and its begin cleared before the line goes.
struct BusGuard {
  std::atomic<uintptr_t> begin{0};
  uintptr_t end = 0;
  std::string line;
};

constexpr int kGuardSlots = 8;
BusGuard g_guards[kGuardSlots];
struct sigaction g_previous_action {};
bool g_handler_installed = false;

void write_line(const std::string &line) {
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void on_bus_error(int, siginfo_t *info, void *) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (BusGuard &guard : g_guards) {
    const uintptr_t begin = guard.begin.load(std::memory_order_acquire);
    if (begin != 0 && address >= begin && address < guard.end) {
      write_line(guard.line);
      ::_exit(kExitTrouble);
    }
  }
  // Not a page of a guarded mapping: whatever handled SIGBUS before takes
  // it. A fault repeats at the same instruction on return; a signal sent by
  // a process is raised again, to be delivered once this handler returns.
  ::sigaction(SIGBUS, &g_previous_action, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

void install_handler() {
  if (g_handler_installed) return;
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, &g_previous_action) == 0) g_handler_installed = true;
}

// Takes a free slot for [begin, begin + size); -1 when every slot is taken
// (the mapping then keeps the default action of SIGBUS).
int guard_mapping(const unsigned char *begin, uint64_t size, const std::string &line) {
  install_handler();
  if (!g_handler_installed) return -1;
  for (int i = 0; i < kGuardSlots; ++i) {
    BusGuard &guard = g_guards[i];
    if (guard.begin.load(std::memory_order_relaxed) != 0) continue;
    guard.line = line;
    guard.end = reinterpret_cast<uintptr_t>(begin) + size;
    guard.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
    return i;
  }
  return -1;
}

void release_guard(int slot) {
  if (slot >= 0) g_guards[slot].begin.store(0, std::memory_order_release);
}

}  // namespace

MappedFile::MappedFile(const std::string &path, const std::string &cut_short_meaning)
    : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    fail(path, std::string("cannot open for reading: ") + std::strerror(error));
  }
  // From here a failure closes the descriptor again.
  const auto give_up = [this](const char *what) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    fail(path_, std::string(what) + std::strerror(error));
  };
  struct stat st {};
  if (::fstat(fd_, &st) != 0) give_up("cannot read the file's size: ");
  stamp_ = stamp_of_descriptor(fd_, path_);
  size_ = stamp_.size;
  if (size_ > 0) {
    void *p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) give_up("cannot map for reading: ");
    data_ = static_cast<const unsigned char *>(p);
    guard_slot_ =
        guard_mapping(data_, size_, "sigindex: " + path + ": " + cut_short_meaning + "\n");
  }
}

size_t MappedFile::read_at(uint64_t offset, void *buffer, size_t length) const {
  return read_fully_at(fd_, path_, offset, buffer, length);
}

void MappedFile::expect_reads_far_apart() const {
  if (fd_ >= 0) static_cast<void>(::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM));
}

bool MappedFile::held_in_large_runs(uint64_t offset) const {
  if (offset >= size_) return false;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return false;
  const auto page = static_cast<uint64_t>(page_size);
  // Faults the page in (a file cut short ends the run as every fetch does).
  static_cast<void>(*static_cast<const volatile unsigned char *>(data_ + offset));
  // The entries of the pages of the mapping in the run of 128 around it: bit
  // 63 of each says that the page is mapped. A fault on small pages maps at
  // most 16, in one aligned run; a fault on a large run maps the run (64 and
  // more here).
  constexpr uint64_t kWindow = 128;
  constexpr uint64_t kManyMapped = 32;
  const uint64_t begin_page = reinterpret_cast<uintptr_t>(data_) / page;
  const uint64_t end_page = (reinterpret_cast<uintptr_t>(data_) + size_ + page - 1) / page;
  const uint64_t address_page = reinterpret_cast<uintptr_t>(data_ + offset) / page;
  const uint64_t first_page = std::max(address_page / kWindow * kWindow, begin_page);
  const uint64_t pages =
      std::min(address_page / kWindow * kWindow + kWindow, end_page) - first_page;
  if (pages <= kManyMapped) return false;
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t entries[kWindow];  // the kernel's own words, in the machine's order
  const auto want = static_cast<ssize_t>(pages * sizeof entries[0]);
  const ssize_t got = ::pread(fd, entries, static_cast<size_t>(want),
                              static_cast<off_t>(first_page * sizeof entries[0]));
  ::close(fd);
  if (got != want) return false;
  uint64_t mapped = 0;
  for (uint64_t i = 0; i < pages; ++i) mapped += entries[i] >> 63;
  return mapped > kManyMapped;
}

MappedFile::~MappedFile() {
  release_guard(guard_slot_);
  if (data_ != nullptr) ::munmap(const_cast<unsigned char *>(data_), static_cast<size_t>(size_));
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace sigindex::cli
