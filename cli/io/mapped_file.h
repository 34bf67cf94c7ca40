// A whole file mapped read-only for a run: a private mapping of the bytes it
// had when it was opened, read in place without a call per access.
//
// A mapped file that another process cuts short while it is mapped makes the
// kernel raise SIGBUS on a page past its new end. While a MappedFile lives,
// such a fault on its bytes ends the process with the one line given at
// construction on standard error and exit status 2, as every other failure
// of the command does (output still buffered by the process is lost then).
// A fault anywhere else keeps the signal's default action.
#ifndef SIGINDEX_CLI_IO_MAPPED_FILE_H_
#define SIGINDEX_CLI_IO_MAPPED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/io/file_access.h"

namespace sigindex::cli {

class MappedFile {
 public:
  // Opens and maps path (O_CLOEXEC; the descriptor stays open for reads).
  // cut_short_meaning is what the line says after "sigindex: <path>: " when
  // the file shrinks under the mapping. Fails naming path when it cannot be
  // opened or mapped. An empty file maps to no bytes.
  MappedFile(const std::string &path, const std::string &cut_short_meaning);
  ~MappedFile();
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  // The bytes, valid while the MappedFile lives; nullptr when size() is 0.
  const unsigned char *data() const { return data_; }
  uint64_t size() const { return size_; }
  // The modification time of the file that was mapped, in nanoseconds.
  int64_t mtime_ns() const { return stamp_.mtime_ns; }
  // The stamp of the file that was mapped, taken from its descriptor.
  const FileStamp &stamp() const { return stamp_; }
  // Whether the file that was mapped has been written to since (its stamp,
  // taken again from the descriptor, differs). A mapping shows such writes.
  bool changed_since_mapped() const { return !(stamp_of_descriptor(fd_, path_) == stamp_); }
  const std::string &path() const { return path_; }

  // Reads up to length bytes at offset through the descriptor, which maps
  // nothing: for bytes read once, far apart, a read costs less than mapping
  // their pages. Returns how many were read (fewer past the end of the file
  // as it is now); fails on a read error.
  size_t read_at(uint64_t offset, void *buffer, size_t length) const;
  // The descriptor read_at reads from, open while the MappedFile lives: for
  // reads of many pieces at once (BatchReads).
  int descriptor() const { return fd_; }
  // Says that the descriptor's reads will be of pieces far apart: a read of
  // a page the page cache does not hold then reads that page, not the run
  // after it that the kernel reads ahead for a file read in order. A hint;
  // the mapping's faults keep their own reading around.
  void expect_reads_far_apart() const;

  // Whether the page cache holds the file in large runs of pages around
  // offset, as a copy or a read from the disk leaves a file (a file written
  // in small writes is held in small ones): faults in the page at offset and
  // says whether the fault mapped more pages around it than the kernel maps
  // around a fault on small ones (16), as /proc/self/pagemap shows. Where it
  // does, a page mapped costs less than a read of it; elsewhere more. False
  // where it cannot be told (no pagemap, offset past the end).
  bool held_in_large_runs(uint64_t offset) const;

 private:
  std::string path_;
  int fd_ = -1;
  const unsigned char *data_ = nullptr;
  uint64_t size_ = 0;
  FileStamp stamp_;
  int guard_slot_ = -1;  // the slot of the SIGBUS guard that names this file
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_IO_MAPPED_FILE_H_
