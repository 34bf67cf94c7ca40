// xxh3_of FILE...: prints the XXH3-64 hash of each file's whole content, 16
// hex digits a line, as `sigindex search --time` reports a line file's
// content hash. The command's crash harness (cli_crash_harness.py) keys the
// source versions it writes by it. Exit 0, or 2 with a message when a file
// cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace {

bool hash_file(const char *path, XXH64_hash_t *out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (got == 0) break;
    XXH3_64bits_update(&state, buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  *out = XXH3_64bits_digest(&state);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xxh3_of FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    XXH64_hash_t hash = 0;
    if (!hash_file(argv[i], &hash)) {
      std::fprintf(stderr, "xxh3_of: %s: %s\n", argv[i], std::strerror(errno));
      return 2;
    }
    std::printf("%016llx\n", static_cast<unsigned long long>(hash));
  }
  return 0;
}
