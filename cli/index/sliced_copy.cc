#include "cli/index/sliced_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/slices_identity.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {

std::string slices_path_for(const std::string &index_path) { return index_path + ".slices"; }

std::string slices_identity(const FileStamp &index) {
  return encode_slices_identity(index.device, index.inode, index.size, index.mtime_ns);
}

std::string write_sliced_copy(const std::string &index_at, const std::string &slices_path,
                              const std::string &folder, std::string *reason) {
  std::string base = slices_path;
  if (!folder.empty()) {
    const size_t slash = slices_path.find_last_of('/');
    base =
        folder + "/" + (slash == std::string::npos ? slices_path : slices_path.substr(slash + 1));
  }
  std::string temp = temporary_prefix_for(base) + "XXXXXXXXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    if (reason) *reason = std::string("cannot make a temporary file: ") + std::strerror(errno);
    return "";
  }
  // Readable by whoever may read the index (mkstemp makes it 0600).
  struct stat index_st;
  if (::stat(index_at.c_str(), &index_st) == 0) ::fchmod(fd, index_st.st_mode & 0777);
  // The engine writes the copy to a file it opens by name. The temporary's
  // own name may meanwhile name something else (another process in the
  // folder can put a link to any file there), so the engine is given the
  // descriptor's name in /proc, which names the file made here whatever
  // becomes of the temporary's name; where the system has no such name, the
  // temporary's. The copy goes in place only while the temporary's name
  // still names that file.
  struct stat made {};
  const bool known = ::fstat(fd, &made) == 0;
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  struct stat named {};
  const bool through_descriptor = known && ::stat(by_descriptor.c_str(), &named) == 0 &&
                                  named.st_dev == made.st_dev && named.st_ino == made.st_ino;
  const FileIdentity made_here{static_cast<uint64_t>(made.st_dev),
                               static_cast<uint64_t>(made.st_ino)};
  const auto still_named = [&] { return known && names_itself(temp, made_here); };
  bool replaced = false;
  try {
    HandleOptions handle;
    handle.buffer_kb = kLargestBufferKb;
    handle.lock_wait_seconds = 0;
    handle.slices = false;
    EngineIndex index = EngineIndex::open(index_at, handle, true);
    const std::string identity = slices_identity(stamp_of_path(index_at));
    errno = 0;
    const int16_t r = index.build_slices(through_descriptor ? by_descriptor : temp, identity);
    // What the system said of the failed call, where it said something.
    const int error = errno;
    index.close();
    replaced = !still_named();
    if (r == SIGINDEX_OK && !replaced) {
      ::close(fd);
      return temp;
    }
    if (reason && replaced) {
      *reason = temp + ": the file was replaced while it was written; nothing was put in place";
    } else if (reason) {
      *reason = error != 0 ? std::string(std::strerror(error)) + " (code " + std::to_string(r) + ")"
                           : engine_meaning(r);
    }
  } catch (const Failure &f) {
    if (reason) *reason = f.what();
    replaced = !still_named();
  }
  ::close(fd);
  // A name that no longer names the file made here is left to whoever put
  // something else there.
  if (!replaced) ::unlink(temp.c_str());
  return "";
}

void put_sliced_copy_in_place(const std::string &written, const std::string &slices_path,
                              std::string *reason) noexcept {
  try {
    if (!written.empty()) {
      put_in_place(written, slices_path);
      return;
    }
  } catch (const Failure &f) {
    if (reason) *reason = f.what();
    ::unlink(written.c_str());
  }
  ::unlink(slices_path.c_str());
}

}  // namespace sigindex::cli
