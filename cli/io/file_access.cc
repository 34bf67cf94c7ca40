#include "cli/io/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli/failure.h"

namespace sigindex::cli {
namespace {

std::string system_reason(int error) { return std::strerror(error); }

// "an index file", "a source file".
std::string a_file(const std::string &role) {
  const bool vowel = !role.empty() && std::string("aeiou").find(role[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + role + " file";
}

}  // namespace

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
  if (::access(path.c_str(), R_OK) != 0) {
    const int error = errno;
    fail(path, "cannot read the " + role + " file: " + system_reason(error));
  }
  FileFacts facts;
  facts.size = static_cast<uint64_t>(st.st_size);
  facts.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  facts.mode_writable = (st.st_mode & 0222) != 0;
  return facts;
}

void require_writable_file(const std::string &path, const std::string &role) {
  const FileFacts facts = require_readable_file(path, role);
  if (!facts.mode_writable || ::access(path.c_str(), W_OK) != 0) {
    fail(path, "the " + role + " file is read-only, so it cannot be changed");
  }
}

InputFile::InputFile(const std::string &path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    fail(path, "cannot open for reading: " + system_reason(error));
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t read_fully_at(int fd, const std::string &path, uint64_t offset, void *buffer,
                     size_t length) {
  auto *out = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      fail(path, "read failed: " + system_reason(error));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t InputFile::read_at(uint64_t offset, void *buffer, size_t length) const {
  return read_fully_at(fd_, path_, offset, buffer, length);
}

uint64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int error = errno;
    fail(path_, "cannot read the file's size: " + system_reason(error));
  }
  return static_cast<uint64_t>(st.st_size);
}

std::string temporary_name_for(const std::string &path) {
  return path + ".tmp-" + std::to_string(::getpid());
}

ReplacementFile::ReplacementFile(const std::string &path)
    : path_(path), temp_path_(temporary_name_for(path)) {
  fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    const int error = errno;
    fail(temp_path_, "cannot create: " + system_reason(error));
  }
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_path_.c_str());
  }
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
  const InputFile in(from);
  std::vector<unsigned char> buffer(kLargeWrite);
  for (uint64_t offset = 0;;) {
    const size_t n = in.read_at(offset, buffer.data(), buffer.size());
    if (n == 0) break;
    to.write(buffer.data(), n);
    offset += n;
  }
}

void ReplacementFile::commit() {
  if (::fsync(fd_) != 0) {
    const int error = errno;
    fail(temp_path_, "cannot commit to disk: " + system_reason(error));
  }
  const int fd = fd_;
  fd_ = -1;
  // Not retried on EINTR: the descriptor is released whatever close says.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp_path_.c_str());
    fail(temp_path_, "close failed: " + system_reason(error));
  }
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_path_.c_str());
    fail(path_, "cannot put the new file in place: " + system_reason(error));
  }
  sync_folder_of(path_);
}

void sync_folder_of(const std::string &path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    fail(folder, "cannot open the folder to commit it to disk: " + system_reason(error));
  }
  int rc;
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
