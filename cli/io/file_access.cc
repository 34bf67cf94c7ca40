/*
 * Wraps POSIX file calls so that a failure ends the run through fail() with a line naming the
 * path, apart from a few probes and cleanups that report nothing. Output goes from
 * ReplacementFile's constructor through write() to finish(), which syncs the bytes and records the
 * file's identity, and then commit(), which checks that identity, renames and syncs the folder.
 * TemporaryFolder, put_in_place() and remove_leftovers_of() share the same ".tmp-" naming, so
 * entries left by a killed run can be found by prefix. BuildLock is held around such work, since
 * the leftovers sweep cannot tell a live run's files from dead ones.
 */
#include "cli/io/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "cli/failure.h"

namespace sigindex::cli {
namespace {

// Copied into a string at once, because a later strerror call may overwrite the buffer it returns.
std::string system_reason(int error) { return std::strerror(error); }

// "an index file", "a source file".
std::string a_file(const std::string &role) {
  const bool vowel = !role.empty() && std::string("aeiou").find(role[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + role + " file";
}

// The cast comes before the multiplication so that the product is computed in 64 bits: 5 s and 7
// ns give 5000000007.
int64_t nanoseconds(const struct timespec &t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Both the descriptor and the path variant build their stamps here, so stamps from either can be
// compared with ==.
FileStamp stamp_of(const struct stat &st) {
  FileStamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = nanoseconds(st.st_mtim);
  s.ctime_ns = nanoseconds(st.st_ctim);
  return s;
}

// Twelve characters from [0-9a-z] that no other process can foresee.
std::string unpredictable_suffix() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[12];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from what
  // it has. Zero bytes counts as a failure, or the loop could spin.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("getrandom", "no random bytes for a temporary name");
    got += static_cast<size_t>(n);
  }
  std::string out;
  // The remainder picks the digit: byte 45 gives 45 % 36 = 9, the character '9'; byte 46 gives 10,
  // the character 'a'.
  for (const unsigned char b : bytes) out += kDigits[b % 36];
  return out;
}

// A bare name has an empty parent, which open() would reject, so it becomes ".": "d/x.idx" gives
// "d", "x.idx" gives ".".
std::string folder_of(const std::string &path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::filesystem::path(".").string() : parent.string();
}

// Removes the entries of the folder at fd (files and links; a folder in it is
// left), then the folder at path. Best effort: what cannot go stays.
void remove_folder_and_files(const std::string &path) {
  // With O_NOFOLLOW a link at path fails the open, so the files of the folder it points to are not
  // touched; rmdir then fails on the link too and it stays.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // On success the stream owns fd and closedir closes it; only when fdopendir fails must fd be
    // closed by hand.
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
    } else {
      // The names are gathered before anything is deleted, since readdir does not promise what it
      // returns for a folder that changes during the scan.
      std::vector<std::string> names;
      while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      // Names are resolved against the open folder, so the right entries go even if path is
      // renamed meanwhile. Flag 0 makes unlinkat refuse folders.
      for (const auto &name : names) ::unlinkat(::dirfd(dir), name.c_str(), 0);
      ::closedir(dir);
    }
  }
  ::rmdir(path.c_str());
}

}  // namespace

FileStamp stamp_of_descriptor(int fd, const std::string &path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first, because building the message allocates and may change it. The other
    // failure branches do the same.
    const int error = errno;
    fail(path, "cannot read the file's status: " + system_reason(error));
  }
  return stamp_of(st);
}

// stat follows links, so this is the stamp of a link's target, not of the link.
FileStamp stamp_of_path(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    fail(path, "cannot read the file's status: " + system_reason(error));
  }
  return stamp_of(st);
}

// Any stat failure counts as absence: a link with no target or a folder that may not be searched
// also gives false.
bool path_exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

FileIdentity file_identity(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FileFacts require_readable_file(const std::string &path, const std::string &role) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT) fail(path, "no such " + role + " file");
    fail(path, "cannot read the " + role + " file: " + system_reason(error));
  }
  if (S_ISDIR(st.st_mode)) fail(path, "is a directory, not " + a_file(role));
  if (!S_ISREG(st.st_mode)) fail(path, "is not a regular file, so it cannot be " + a_file(role));
  // access() asks the kernel for this process's real user and group, which the mode bits alone
  // cannot answer.
  if (::access(path.c_str(), R_OK) != 0) {
    const int error = errno;
    fail(path, "cannot read the " + role + " file: " + system_reason(error));
  }
  FileFacts facts;
  facts.size = static_cast<uint64_t>(st.st_size);
  facts.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // One write bit for owner, group or others is enough: 0644 & 0222 is 0200, so true; 0444 & 0222
  // is 0, so false.
  facts.mode_writable = (st.st_mode & 0222) != 0;
  return facts;
}

void require_writable_file(const std::string &path, const std::string &role) {
  const FileFacts facts = require_readable_file(path, role);
  if (!facts.mode_writable || ::access(path.c_str(), W_OK) != 0) {
    fail(path, "the " + role + " file is read-only, so it cannot be changed");
  }
}

namespace {

int open_for_reading(const std::string &path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    const int error = errno;
    fail(path, "cannot open for reading: " + system_reason(error));
  }
  return fd;
}

}  // namespace

// lstat looks at the name itself, so a link fails the S_ISREG test even when it points to the very
// file that identity describes.
bool names_itself(const std::string &path, const FileIdentity &identity) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} ==
             identity;
}

// fd_ is declared before path_ and so initialised first; it must be opened from the parameter, not
// from path_.
InputFile::InputFile(const std::string &path) : fd_(open_for_reading(path, 0)), path_(path) {}

InputFile::InputFile(const std::string &path, NoLinks)
    : fd_(open_for_reading(path, O_NOFOLLOW)), path_(path) {}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// done counts bytes already in buffer, so both the target and the file position are shifted by it:
// with length 100 and done 40, the first pread asks for 60 bytes at offset + 40 and stores them at
// buffer + 40. error is set only when -1 is returned.
int64_t read_rest_at(int fd, uint64_t offset, void *buffer, size_t length, size_t done,
                     int &error) {
  auto *out = static_cast<unsigned char *>(buffer);
  while (done < length) {
    // pread leaves the descriptor's own position alone, so reads at different offsets do not
    // disturb each other.
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

size_t read_fully_at(int fd, const std::string &path, uint64_t offset, void *buffer,
                     size_t length) {
  int error = 0;
  const int64_t done = read_rest_at(fd, offset, buffer, length, 0, error);
  if (done < 0) fail(path, "read failed: " + system_reason(error));
  return static_cast<size_t>(done);
}

size_t InputFile::read_at(uint64_t offset, void *buffer, size_t length) const {
  return read_fully_at(fd_, path_, offset, buffer, length);
}

// Asks the descriptor, so the answer is about the opened file even after another one was renamed
// over its path.
uint64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int error = errno;
    fail(path_, "cannot read the file's size: " + system_reason(error));
  }
  return static_cast<uint64_t>(st.st_size);
}

std::string temporary_prefix_for(const std::string &path) { return path + ".tmp-"; }

// A given folder must be on the same file system as path, because commit() uses rename, which
// cannot cross file systems.
ReplacementFile::ReplacementFile(const std::string &path, const std::string &folder)
    : path_(path) {
  // With path "d/x.idx" and folder "t" the names start with "t/x.idx.tmp-"; without a folder, with
  // "d/x.idx.tmp-".
  const std::string base =
      folder.empty() ? temporary_prefix_for(path)
                     : folder + "/" + std::filesystem::path(path).filename().string() + ".tmp-";
  // A name that exists (whatever it is, a link included) is never opened:
  // another name is drawn.
  for (int attempt = 0; fd_ < 0; ++attempt) {
    temp_path_ = base + unpredictable_suffix();
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name already taken leads to another draw; any other error fails at once. Attempts
    // count from 0, so the 101st taken name ends the run.
    if (fd_ < 0 && (errno != EEXIST || attempt >= 100)) {
      const int error = errno;
      fail(temp_path_, "cannot create: " + system_reason(error));
    }
  }
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  // After commit() the name is empty and nothing is unlinked. The result is ignored, so a
  // temporary file already renamed elsewhere does no harm.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void ReplacementFile::write(const void *data, size_t length) {
  const auto *in = static_cast<const unsigned char *>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd_, in + done, length - done);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      fail(temp_path_, "write failed: " + system_reason(error));
    }
    // A write that stores nothing and reports no error would be retried for
    // ever: the file system takes no more.
    if (n == 0) fail(temp_path_, "write failed: " + system_reason(ENOSPC));
    done += static_cast<size_t>(n);
  }
}

void copy_in_large_writes(const std::string &from, ReplacementFile &to) {
  const InputFile in(from, InputFile::NoLinks{});
  std::vector<unsigned char> buffer(kLargeWrite);
  // The offset grows by what was read, and a read of 0 bytes ends the copy: a file of 2.5 MiB is
  // passed on as 1, 1 and 0.5 MiB.
  for (uint64_t offset = 0;;) {
    const size_t n = in.read_at(offset, buffer.data(), buffer.size());
    if (n == 0) break;
    to.write(buffer.data(), n);
    offset += n;
  }
}

// The sync has to precede the rename, or a crash could leave the final name on incomplete bytes. A
// second call after success does nothing, so commit() can call this unconditionally.
void ReplacementFile::finish() {
  if (finished_) return;
  if (::fsync(fd_) != 0) {
    const int error = errno;
    fail(temp_path_, "cannot commit to disk: " + system_reason(error));
  }
  // Taken while the descriptor is still open, so it describes the file written, whatever the
  // temporary name points to by now.
  identity_ = stamp_of_descriptor(fd_, temp_path_).identity();
  const int fd = fd_;
  // Cleared before close, so that the destructor cannot close the number again after it may have
  // been reused.
  fd_ = -1;
  // Not retried on EINTR: the descriptor is released whatever close says.
  if (::close(fd) != 0) {
    const int error = errno;
    fail(temp_path_, "close failed: " + system_reason(error));
  }
  finished_ = true;
}

void ReplacementFile::commit() {
  finish();
  // The temporary name must still be the file written, or the rename would
  // put whatever replaced it in place.
  if (!names_itself(temp_path_, identity_)) {
    fail(temp_path_, "the file was replaced while it was written; nothing was put in place");
  }
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    fail(path_, "cannot put the new file in place: " + system_reason(error));
  }
  // Cleared before the folder is synced: from here the file is in place, and in_place() must say
  // so even if the sync fails.
  temp_path_.clear();
  sync_folder_of(path_);
}

TemporaryFolder::TemporaryFolder(const std::string &beside) {
  std::string name = temporary_prefix_for(beside) + "XXXXXXXXXXXX";
  // mkdtemp rewrites the trailing X characters inside name's own buffer, so path_ is set only
  // afterwards.
  if (::mkdtemp(name.data()) == nullptr) {
    const int error = errno;
    fail(folder_of(beside), "cannot make a temporary folder: " + system_reason(error));
  }
  path_ = name;
}

TemporaryFolder::~TemporaryFolder() { remove_folder_and_files(path_); }

std::vector<std::string> names_in_folder(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = ::opendir(folder.c_str());
  // An unreadable folder and an empty one give the same empty result.
  if (dir == nullptr) return names;
  while (const dirent *e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Only the folder is synced here; the bytes of from must already be on disk if they are to survive
// a crash.
void put_in_place(const std::string &from, const std::string &to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    fail(to, "cannot put the new file in place: " + system_reason(error));
  }
  sync_folder_of(to);
}

void remove_file(const std::string &path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    fail(path, "cannot remove: " + system_reason(error));
  }
}

std::vector<std::string> remove_leftovers_of(
    const std::string &path, const std::function<void(const std::string &folder)> &finish) {
  const std::string folder = folder_of(path);
  const std::string prefix =
      temporary_prefix_for(std::filesystem::path(path).filename().string());
  std::vector<std::string> names;
  for (const auto &name : names_in_folder(folder)) {
    // For "d/x.idx" the prefix is "x.idx.tmp-", so the index itself and "x.idx.lock" do not match
    // and stay.
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  for (const auto &name : names) {
    const std::string full = folder + "/" + name;
    struct stat st {};
    // An entry that vanished since the listing is skipped, yet its name stays in the returned
    // list. lstat makes a link to a folder count as a link, so only the link is unlinked.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The callback may be empty. It must run before the removal, while the folder's files are
      // still there.
      if (finish) finish(full);
      remove_folder_and_files(full);
    } else {
      ::unlink(full.c_str());
    }
  }
  return names;
}

BuildLock::BuildLock(const std::string &path, double wait_seconds) : lock_path_(path + ".lock") {
  using Clock = std::chrono::steady_clock;
  // Fixed once, on a clock that changes to the system time do not move. A wait of 0 still makes
  // one attempt before failing.
  const auto deadline = Clock::now() + std::chrono::duration<double>(wait_seconds);
  bool announced = false;
  for (;;) {
    // O_NOFOLLOW refuses a link, and O_NONBLOCK and O_NOCTTY limit what opening a special file at
    // this name can do before the type check below rejects it.
    fd_ = ::open(lock_path_.c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const int error = errno;
      fail(lock_path_, "cannot open the build's lock file: " + system_reason(error));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      fail(lock_path_, "is not a regular file, so it cannot be the build's lock file");
    }
    // Zero start and length cover the whole file, however long. The lock belongs to this open file
    // description, so a second BuildLock in the same process conflicts as well.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    int rc;
    while ((rc = ::fcntl(fd_, F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
    }
    const int error = rc != 0 ? errno : 0;
    if (rc == 0) {
      // The holder before may have removed the file after this opened it:
      // the lock counts only on the file that the name still names.
      struct stat now {};
      if (::stat(lock_path_.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
          now.st_ino == st.st_ino) {
        return;
      }
      ::close(fd_);
      fd_ = -1;
      // Starts over at once, without sleeping: the lock was won on a file that lost its name, and
      // the next open finds or creates the current one.
      continue;
    }
    ::close(fd_);
    fd_ = -1;
    // These two codes mean that another holder has the lock; anything else would not be cured by
    // waiting.
    if (error != EAGAIN && error != EACCES) {
      fail(lock_path_, "cannot lock the build's lock file: " + system_reason(error));
    }
    if (Clock::now() >= deadline) {
      // to_string prints six decimals and five characters are kept: 2.5 becomes "2.500000" and
      // then "2.500".
      fail(path, "another build of this index is running (it holds " + lock_path_ +
                     "); still held after waiting " + std::to_string(wait_seconds).substr(0, 5) +
                     " s, so nothing was changed");
    }
    if (!announced) {
      std::fprintf(stderr, "sigindex: %s: waiting for another build of this index\n",
                   path.c_str());
      announced = true;
    }
    // The file is opened afresh on each round, so a lock file recreated during the sleep is the
    // one tried next.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

BuildLock::~BuildLock() {
  if (fd_ < 0) return;
  // Removed while still locked: a run waiting on this file finds it gone
  // from its name once the lock is free, and takes a new one.
  ::unlink(lock_path_.c_str());
  ::close(fd_);
}

void sync_folder_of(const std::string &path) {
  const std::string folder = folder_of(path);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    fail(folder, "cannot open the folder to commit it to disk: " + system_reason(error));
  }
  int rc;
  // Unlike close, an interrupted fsync leaves the descriptor open and can simply be repeated.
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  // A file system that cannot sync a folder (EINVAL) keeps its names as it
  // can; anything else is a failure.
  const int error = rc != 0 ? errno : 0;
  ::close(fd);
  if (rc != 0 && error != EINVAL) {
    fail(folder, "cannot commit the folder to disk: " + system_reason(error));
  }
}

}  // namespace sigindex::cli
