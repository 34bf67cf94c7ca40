// Plain POSIX file access for the command: checks that name a file's problem
// in one line, positioned reads, files written whole under an unpredictable
// temporary name and then renamed into place (so a failed write leaves the
// old file), private temporary folders, and the lock file that keeps a
// second build of an index off while one runs.
#ifndef SIGINDEX_CLI_IO_FILE_ACCESS_H_
#define SIGINDEX_CLI_IO_FILE_ACCESS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
// Whether path names the regular file identity is, itself (no link to it).
bool names_itself(const std::string &path, const FileIdentity &identity);

// What identifies a file's content without reading it, as a version control
// system's index keeps it: the file (device, inode), its size, and its
// modification and change times in nanoseconds. An edit, a rename over it or
// a copy with the old times changes at least one of them (the change time
// cannot be set back).
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp &) const = default;
  FileIdentity identity() const { return {device, inode}; }
};
// The stamp of the open file fd; fails naming path.
FileStamp stamp_of_descriptor(int fd, const std::string &path);
// The stamp of the file that path names now; fails naming path.
FileStamp stamp_of_path(const std::string &path);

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
// The same from done bytes already read on, failing nothing: the bytes read
// in all, or -1 with error set to the read's errno.
int64_t read_rest_at(int fd, uint64_t offset, void *buffer, size_t length, size_t done,
                     int &error);

// A file open for reading (O_CLOEXEC); closed by the destructor.
class InputFile {
 public:
  explicit InputFile(const std::string &path);
  // A file of this program's own, opened only when path names it itself,
  // not through a link (a link planted at the name fails the open).
  struct NoLinks {};
  InputFile(const std::string &path, NoLinks);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // Reads up to length bytes at offset; returns how many were read (fewer only
  // at the end of the file). Fails on a read error.
  size_t read_at(uint64_t offset, void *buffer, size_t length) const;
  uint64_t size() const;
  // The stamp of the open file (not of whatever path names now).
  FileStamp stamp() const { return stamp_of_descriptor(fd_, path_); }
  const std::string &path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A new file (permissions as the umask leaves them) made beside path under
// an unpredictable name "<path>.tmp-XXXXXXXXXXXX" with O_CREAT | O_EXCL |
// O_NOFOLLOW (nothing planted at a name can be written through), or in
// folder when one is given. commit() commits it to disk and renames it onto
// path, then commits the folder; the destructor removes the temporary file
// when commit() was not reached. A write that stores nothing fails as a full
// disk.

class ReplacementFile {
 public:
  explicit ReplacementFile(const std::string &path, const std::string &folder = "");
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile &) = delete;
  ReplacementFile &operator=(const ReplacementFile &) = delete;

  void write(const void *data, size_t length);
  // Commits the bytes to disk and closes the file, which stays under its
  // temporary name; identity() then names the file that rename() puts in
  // place.
  void finish();
  FileIdentity identity() const { return identity_; }
  // The temporary name the file has until commit().
  const std::string &temporary_path() const { return temp_path_; }
  // Renames the finished file onto path (finishing it first if need be) and
  // commits the folder.
  void commit();
  // Whether commit() put the file in place (even when committing the folder
  // failed after that).
  bool in_place() const { return temp_path_.empty(); }

 private:
  int fd_ = -1;
  bool finished_ = false;
  FileIdentity identity_;
  std::string path_;
  std::string temp_path_;
};

// The size of the writes that make the files a search reads again and again
// (an index, a source map). The page cache keeps a file in pieces no larger
// than the writes that made it, and a read or a mapping of it pays per
// piece: a file written in 1 MiB writes is read back with half the work of
// one written in blocks of a few pages.
inline constexpr size_t kLargeWrite = size_t{1} << 20;

// Writes the bytes of the file from (a file of this program's own, never
// read through a link) to to, in writes of kLargeWrite bytes.
// A failure ends the run with one line naming the file.
void copy_in_large_writes(const std::string &from, ReplacementFile &to);

// "<path>.tmp-": the start of every temporary name made for path.
std::string temporary_prefix_for(const std::string &path);

// A folder of this process's own beside path, "<path>.tmp-XXXXXXXXXXXX"
// (mode 0700, made by mkdtemp: an unpredictable name that did not exist), for
// the files a build writes before they are put in place. The destructor
// removes it with the files in it.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string &beside);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder &) = delete;
  TemporaryFolder &operator=(const TemporaryFolder &) = delete;
  const std::string &path() const { return path_; }
  // "<folder>/<name>".
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes what runs killed before their end left beside path: every entry
// named "<path>.tmp-..." (a folder with the files in it, or a file or link,
// never followed). Only for the holder of path's BuildLock, which no live
// run's temporary files outlast. The names removed, for a note.
// Before a folder goes, finish(folder) may take what it needs out of it.
std::vector<std::string> remove_leftovers_of(
    const std::string &path, const std::function<void(const std::string &folder)> &finish);

// Renames from onto to and commits the folder of to; fails naming to.
void put_in_place(const std::string &from, const std::string &to);

// Removes the file at path when it is there; fails naming path otherwise.
void remove_file(const std::string &path);

// The names in folder (no "." or ".."); none when it cannot be read.
std::vector<std::string> names_in_folder(const std::string &folder);

// The lock that makes a build of path one transaction against every other
// build: an open-file-description write lock on the lock file path + ".lock",
// made beside it when missing (O_NOFOLLOW: never a planted link). It is
// retried for wait_seconds while another process holds it, saying once on
// standard error that it waits; then the run fails, having changed nothing.
// The lock file is removed before the lock is released, and a lock taken on
// a file that is no longer at its name is taken again, so that two runs
// never hold locks on two files of the same name.
class BuildLock {
 public:
  BuildLock(const std::string &path, double wait_seconds);
  ~BuildLock();
  BuildLock(const BuildLock &) = delete;
  BuildLock &operator=(const BuildLock &) = delete;

 private:
  int fd_ = -1;
  std::string lock_path_;
};

// Commits to disk the folder that holds path, so that a name just put in
// place there (by rename) stays after a crash. Fails naming the folder.
void sync_folder_of(const std::string &path);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_IO_FILE_ACCESS_H_
