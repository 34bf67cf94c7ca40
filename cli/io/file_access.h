// Plain POSIX file access for the command: checks that name a file's problem
// in one line, positioned reads, and files written whole under a temporary
// name and then renamed into place, so a failed write leaves the old file.
#ifndef SIGINDEX_CLI_IO_FILE_ACCESS_H_
#define SIGINDEX_CLI_IO_FILE_ACCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace sigindex::cli {

struct FileFacts {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool mode_writable = false;  // some write permission bit is set
};

bool path_exists(const std::string &path);

// Which file a path names now (device and inode); zeros when it names none.
// Two equal identities taken around a step mean no rename replaced the file
// in between.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity &) const = default;
};
FileIdentity file_identity(const std::string &path);

// Facts of an existing regular file that this process may read. Fails with
// one line when the path is missing, a directory, not a regular file or
// unreadable; role ("source", "index") goes into the line.
FileFacts require_readable_file(const std::string &path, const std::string &role);

// Fails unless the file may be written: its mode has a write bit (honoured
// even for root, so a read-only index stays unchanged) and access() agrees.
void require_writable_file(const std::string &path, const std::string &role);

// Reads up to length bytes at offset, retrying interrupted and partial reads;
// fewer only at the end of the file. A read error ends the run with one line
// naming path.
size_t read_fully_at(int fd, const std::string &path, uint64_t offset, void *buffer, size_t length);

// A file open for reading (O_CLOEXEC); closed by the destructor.
class InputFile {
 public:
  explicit InputFile(const std::string &path);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // Reads up to length bytes at offset; returns how many were read (fewer only
  // at the end of the file). Fails on a read error.
  size_t read_at(uint64_t offset, void *buffer, size_t length) const;
  uint64_t size() const;
  const std::string &path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A new file (permissions as the umask leaves them) written under
// "<path>.tmp-<pid>", and committed to disk and renamed onto path by
// commit(), which then commits the folder too; the destructor removes the
// temporary file when commit() was not reached. A write that stores nothing
// fails as a full disk.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::string &path);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile &) = delete;
  ReplacementFile &operator=(const ReplacementFile &) = delete;

  void write(const void *data, size_t length);
  void commit();

 private:
  int fd_ = -1;
  std::string path_;
  std::string temp_path_;
};

// The size of the writes that make the files a search reads again and again
// (an index, a source map). The page cache keeps a file in pieces no larger
// than the writes that made it, and a read or a mapping of it pays per
// piece: a file written in 1 MiB writes is read back with half the work of
// one written in blocks of a few pages.
inline constexpr size_t kLargeWrite = size_t{1} << 20;

// Writes the bytes of the file from to to, in writes of kLargeWrite bytes.
// A failure ends the run with one line naming the file.
void copy_in_large_writes(const std::string &from, ReplacementFile &to);

// "<path>.tmp-<pid>": where a file that replaces path is made.
std::string temporary_name_for(const std::string &path);

// Commits to disk the folder that holds path, so that a name just put in
// place there (by rename) stays after a crash. Fails naming the folder.
void sync_folder_of(const std::string &path);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_IO_FILE_ACCESS_H_
