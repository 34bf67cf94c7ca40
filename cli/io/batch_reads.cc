#include "cli/io/batch_reads.h"

#include <liburing.h>

#include <cerrno>

#include "cli/io/file_access.h"

namespace sigindex::cli {

struct BatchReads::Ring {
  io_uring ring{};
  bool fixed_file = false;  // the descriptor registered with the ring, as index 0
};

namespace {

// A ring of `entries` for one thread's reads, with the fewest costs the
// kernel offers: one thread submits, and completions need no interrupt of
// it. Null where no ring can be set up.
bool set_up_ring(io_uring &ring, unsigned entries) {
  unsigned flags = 0;
#ifdef IORING_SETUP_SINGLE_ISSUER
  flags |= IORING_SETUP_SINGLE_ISSUER;
#endif
#ifdef IORING_SETUP_COOP_TASKRUN
  flags |= IORING_SETUP_COOP_TASKRUN;
#endif
  if (flags != 0 && io_uring_queue_init(entries, &ring, flags) == 0) return true;
  // A kernel that knows none of those flags refuses them.
  return io_uring_queue_init(entries, &ring, 0) == 0;
}

}  // namespace

BatchReads::BatchReads(int fd, Way way) : fd_(fd), way_(way) {}

BatchReads::~BatchReads() {
  // Nothing is in flight between calls: read() returns only when every
  // piece it submitted has completed.
  if (ring_) io_uring_queue_exit(&ring_->ring);
}

bool BatchReads::uses_ring() const { return ring_ != nullptr; }

void BatchReads::read_one(PieceRead &piece) const {
  const int64_t done =
      read_rest_at(fd_, piece.offset, piece.into, piece.length, piece.got, piece.error);
  piece.got = done < 0 ? 0 : static_cast<size_t>(done);
}

bool BatchReads::ring_ready() {
  if (ring_) return true;
  if (ring_tried_ || way_ == Way::kPreadOnly) return false;
  if (way_ == Way::kRingWhenItPays && pieces_read_ < kPiecesBeforeRing && !read_waited_)
    return false;
  ring_tried_ = true;
  auto ring = std::make_unique<Ring>();
  if (!set_up_ring(ring->ring, kRingEntries)) return false;
  // A registered descriptor spares each read taking and dropping a
  // reference to the file, which the threads of a search share.
  ring->fixed_file = io_uring_register_files(&ring->ring, &fd_, 1) == 0;
  ring_ = std::move(ring);
  return true;
}

void BatchReads::read(std::span<PieceRead> pieces) {
  for (PieceRead &piece : pieces) {
    piece.got = 0;
    piece.error = 0;
  }
  size_t next = 0;
  while (next < pieces.size()) {
    if (pieces[next].length == 0) {
      ++next;  // an empty piece needs no read
      continue;
    }
    if (!ring_ready()) {
      const auto start = std::chrono::steady_clock::now();
      read_one(pieces[next++]);
      ++pieces_read_;
      if (way_ == Way::kRingWhenItPays && std::chrono::steady_clock::now() - start > kSlowRead)
        read_waited_ = true;
      continue;
    }
    io_uring &ring = ring_->ring;
    // One submission of up to kRingEntries pieces (the ring is empty here);
    // an empty piece needs no read.
    size_t end = next;
    unsigned queued = 0;
    for (; end < pieces.size() && queued < kRingEntries; ++end) {
      PieceRead &piece = pieces[end];
      if (piece.length == 0) continue;
      io_uring_sqe *sqe = io_uring_get_sqe(&ring);
      if (sqe == nullptr) break;
      io_uring_prep_read(sqe, ring_->fixed_file ? 0 : fd_, piece.into,
                         static_cast<unsigned>(piece.length), piece.offset);
      if (ring_->fixed_file) sqe->flags |= IOSQE_FIXED_FILE;
      io_uring_sqe_set_data64(sqe, end);
      ++queued;
    }
    // Every queued piece completes before the next submission: none is in
    // flight once this loop ends, whatever the calls say.
    unsigned completed = 0;
    bool broken = false;
    while (completed < queued) {
      const int rc = io_uring_submit_and_wait(&ring, 1);
      if (rc < 0 && rc != -EINTR) {
        // Nothing more can be submitted: wait only for what the kernel took.
        const unsigned taken = queued - io_uring_sq_ready(&ring);
        broken = true;
        while (completed < taken) {
          io_uring_cqe *cqe = nullptr;
          const int wait = io_uring_wait_cqe(&ring, &cqe);
          if (wait == -EINTR) continue;
          if (wait < 0) break;  // cannot happen with completions owed; stop rather than spin
          // A failed read is read again by pread, which says why.
          PieceRead &piece = pieces[io_uring_cqe_get_data64(cqe)];
          piece.got = cqe->res >= 0 ? static_cast<size_t>(cqe->res) : 0;
          io_uring_cqe_seen(&ring, cqe);
          ++completed;
        }
        break;
      }
      io_uring_cqe *cqe = nullptr;
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_for_each_cqe(&ring, head, cqe) {
        PieceRead &piece = pieces[io_uring_cqe_get_data64(cqe)];
        if (cqe->res >= 0) {
          piece.got = static_cast<size_t>(cqe->res);
        } else if (cqe->res != -EINTR && cqe->res != -EAGAIN) {
          piece.error = -cqe->res;
        }
        ++seen;
      }
      io_uring_cq_advance(&ring, seen);
      completed += seen;
    }
    if (broken) {
      // The ring goes: what it still queues is never submitted, and every
      // piece not read in full is read by pread.
      io_uring_queue_exit(&ring);
      ring_.reset();
    }
    // A read the ring cut short (the end of the file, a signal, a piece
    // longer than one read takes) or gave back to be tried again goes on by
    // pread.
    for (size_t i = next; i < end; ++i) {
      PieceRead &piece = pieces[i];
      if (piece.error == 0 && piece.got < piece.length) read_one(piece);
    }
    pieces_read_ += queued;
    next = end;
  }
}

}  // namespace sigindex::cli
