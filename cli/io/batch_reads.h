// Many small pieces of one file read at once: the lines of a batch of
// candidates that lie far apart, each a read of its own.
//
// Read one call at a time, each piece costs a system call, and on a machine
// with the usual mitigations the entry and exit cost as much as the copy
// from the page cache. Where the kernel offers an I/O ring (io_uring), the
// pieces of a batch go to it together and come back in one call: pieces the
// page cache holds are copied during the submission itself. The ring is set
// up only once a reader has read enough pieces for it to pay (a ring costs
// about a tenth of a millisecond to set up), or once a read had to wait for
// the disk (the page cache did not hold its piece: a file not read lately,
// or pages the kernel reclaimed), and where it cannot be set up
// at all (an older kernel, a sandbox that forbids it) every piece is read
// with pread, as before. Either way the results are the same.
#ifndef SIGINDEX_CLI_IO_BATCH_READS_H_
#define SIGINDEX_CLI_IO_BATCH_READS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace sigindex::cli {

// One piece: length bytes at offset, into into. A read sets got (fewer than
// length only at the end of the file, as it is now) or error (an errno
// value, got then unset).
struct PieceRead {
  uint64_t offset = 0;
  char *into = nullptr;
  size_t length = 0;
  size_t got = 0;
  int error = 0;
};

class BatchReads {
 public:
  // How the pieces go: by ring once it pays (kRingWhenItPays), by ring from
  // the first piece (kRingAtOnce), or always by pread (kPreadOnly, the
  // fallback). The last two are for tests that hold the ways side by side.
  enum class Way { kRingWhenItPays, kRingAtOnce, kPreadOnly };
  // Reads from fd, which stays the caller's and must outlive this.
  explicit BatchReads(int fd, Way way = Way::kRingWhenItPays);
  ~BatchReads();
  BatchReads(const BatchReads &) = delete;
  BatchReads &operator=(const BatchReads &) = delete;

  // Reads every piece, each fully (interrupted and partial reads go on), and
  // sets its got or error; fails nothing: the caller reports a piece's error
  // when it comes to the piece.
  void read(std::span<PieceRead> pieces);
  // Whether pieces now go through a ring.
  bool uses_ring() const;

  // Pieces read one by one before a ring is set up: below this a query's
  // reads save less than the ring costs. A read that waited for the disk
  // (longer than kSlowRead) sets it up at once: the pieces of a batch then
  // wait for the disk together, not one after another.
  static constexpr uint64_t kPiecesBeforeRing = 512;
  static constexpr std::chrono::microseconds kSlowRead{50};
  // The pieces one submission carries at most.
  static constexpr unsigned kRingEntries = 64;

 private:
  struct Ring;
  void read_one(PieceRead &piece) const;
  bool ring_ready();

  int fd_;
  Way way_;
  uint64_t pieces_read_ = 0;
  bool read_waited_ = false;  // a read one by one took longer than kSlowRead
  bool ring_tried_ = false;
  std::unique_ptr<Ring> ring_;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_IO_BATCH_READS_H_
