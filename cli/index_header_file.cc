/*
 * Decodes and judges the header of an index file, and can write back its entry count.
 * require_index_file is the strict path: it reads the header, has header_problem check the fields,
 * then compares the entries counted with the file's length, reading both again under a lock if the
 * file seems too short. read_index_header stops after decoding, so its values are still unchecked.
 */
#include "cli/index_header_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/byte_order.h"
#include "cli/failure.h"
#include "cli/file_access.h"

namespace sigindex::cli {

IndexHeaderValues decode_index_header(const unsigned char *bytes) {
  IndexHeaderValues h;
  h.entry_count = static_cast<int32_t>(get_le32(bytes + 0));
  h.sig_size = static_cast<int32_t>(get_le32(bytes + 4));
  h.sig_shift = static_cast<int32_t>(get_le32(bytes + 8));
  h.fold_case = get_le16(bytes + 12);
  h.char_mode = get_le16(bytes + 14);
  h.use_pair_table = get_le16(bytes + 16);
  return h;
}

IndexHeaderValues read_index_header(const std::string &path) {
  require_readable_file(path, "index");
  InputFile file(path);
  unsigned char bytes[kIndexHeaderBytes];
  if (file.read_at(0, bytes, sizeof bytes) != sizeof bytes) {
    fail(path, "not an index: the file is shorter than the 512-byte index header");
  }
  return decode_index_header(bytes);
}

std::string header_problem(const IndexHeaderValues &h) {
  // A header that passes has a nonzero size, which require_index_file relies on when it divides by
  // it.
  if (h.sig_size != 16 && h.sig_size != 32 && h.sig_size != 64) {
    return "signature size " + std::to_string(h.sig_size) + " is not 16, 32 or 64";
  }
  if ((1 << h.sig_shift) != h.sig_size || h.sig_shift < 4 || h.sig_shift > 6) {
    return "signature shift " + std::to_string(h.sig_shift) + " does not match signature size " +
           std::to_string(h.sig_size);
  }
  // A negative count must stop here: the size computation in require_index_file converts it to
  // unsigned, where -1 would become an enormous number.
  if (h.entry_count < 0) return "entry count " + std::to_string(h.entry_count) + " is negative";
  if (h.char_mode == 0) return "character mode 0 is never written";
  // The flag must be set for 32-byte signatures with case folding and clear for every other
  // combination.
  const bool table_expected = h.sig_size == 32 && h.fold_case != 0;
  if ((h.use_pair_table != 0) != table_expected) {
    return std::string("pair table flag ") + (h.use_pair_table != 0 ? "set" : "clear") +
           " does not go with signature size " + std::to_string(h.sig_size) + " and fold case " +
           (h.fold_case != 0 ? "on" : "off");
  }
  return {};
}

namespace {

// The entry count and the file's length, read under a read lock on the
// header (bytes 0 to 511): a shared writer raises the count under its header
// lock just before it appends, so a read without the lock can catch the
// count ahead of the signatures. Waits up to two seconds for the lock; where
// the file system has no locks, or the lock stays held, it reads as it can.
void count_and_size_under_header_lock(const std::string &path, int32_t &count, uint64_t &size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // On failure count and size keep the caller's values, and its second length check decides on
  // those.
  if (fd < 0) return;
  struct flock range;
  // Zeroing also clears l_pid, which the F_OFD_ commands require to be 0.
  std::memset(&range, 0, sizeof range);
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = kIndexHeaderBytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool locked = false;
  // F_OFD_SETLK returns at once, so waiting is done by polling. Only a lock held elsewhere is
  // worth another try; any other error ends the loop and the read goes on unlocked.
  while (!(locked = ::fcntl(fd, F_OFD_SETLK, &range) == 0) && (errno == EAGAIN || errno == EACCES) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  unsigned char bytes[4];
  struct stat st;
  // Both values are replaced together or not at all, so a new count is never compared with an old
  // size.
  if (::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes) &&
      ::fstat(fd, &st) == 0) {
    count = static_cast<int32_t>(get_le32(bytes));
    size = static_cast<uint64_t>(st.st_size);
  }
  if (locked) {
    range.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &range);
  }
  ::close(fd);
}

}  // namespace

IndexHeaderValues require_index_file(const std::string &path) {
  const FileFacts facts = require_readable_file(path, "index");
  IndexHeaderValues h = read_index_header(path);
  const std::string problem = header_problem(h);
  if (!problem.empty()) fail(path, "not an index: " + problem);
  uint64_t size = facts.size;
  // Captures h by reference, so the second check uses the refreshed count. 100 entries of 32 bytes
  // need 512 + 3200 = 3712 bytes.
  auto needed = [&] {
    return kIndexHeaderBytes +
           static_cast<uint64_t>(h.entry_count) * static_cast<uint64_t>(h.sig_size);
  };
  if (size < needed()) count_and_size_under_header_lock(path, h.entry_count, size);
  if (size < needed()) {
    fail(path,
         "damaged index: the header counts " + std::to_string(h.entry_count) +
             " entries but the file holds only " +
             std::to_string((size - kIndexHeaderBytes) / static_cast<uint64_t>(h.sig_size)) +
             " (run 'sigindex check')");
  }
  return h;
}

IndexOptions options_of(const IndexHeaderValues &h) {
  IndexOptions o;
  // Any size other than 16 or 32 gets code 3, so the header should have passed header_problem
  // first.
  o.size_code = h.sig_size == 16 ? 1 : h.sig_size == 32 ? 2 : 3;
  o.fold_case = h.fold_case != 0;
  o.char_mode = h.char_mode == 1 ? 1 : 2;
  return o;
}

void write_index_count(const std::string &path, int32_t count) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    fail(path, std::string("cannot open to restore the entry count: ") + std::strerror(errno));
  unsigned char bytes[4];
  put_le32(bytes, static_cast<uint32_t>(count));
  const ssize_t n = ::pwrite(fd, bytes, sizeof bytes, 0);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    fail(path, std::string("cannot restore the entry count: ") + std::strerror(error));
  }
}

}  // namespace sigindex::cli
